#ifndef FOUNDATION_DECIMAL_DECIMALFMA_H
#define FOUNDATION_DECIMAL_DECIMALFMA_H

// x * y + z with one rounding, for every mix of 64- and 128-bit operands
// and a 128-bit or 64-bit result (all three operands 64-bit only with a
// 128-bit result). The digits after the name give the operand widths in
// operand order. A 64-bit operand is first widened exactly (in operand
// order, on the same flag word: a signalling NaN raises INVALID there and
// arrives quiet with its payload times 10^18).
//
// A 128-bit result is the fused multiply-add core's, rounded to 34 digits in
// the calling thread's rounding mode. A NaN result is y's NaN, else z's,
// else x's, quieted; INVALID for a signalling NaN, zero times infinity, or
// an infinite product plus an infinity of the other sign.
//
// A 64-bit result is the exact value rounded once to 16 digits: in the
// directed modes the core's 34-digit result narrowed in the same direction;
// in the nearest modes the core's result rounded to 16 digits with the
// core's rounding indicators merged in, so that a tie of the second rounding
// is settled by the exact value. Underflow is judged on the exact value
// (tiny before rounding), also when it rounds up to exactly the smallest
// normal magnitude. A NaN result is the 128-bit NaN narrowed (payload
// divided by 10^18). Flags only ever gain bits.

#include "foundation/decimal/decimalconversion.h"
#include "foundation/decimal/decimalencoding.h"

namespace qvlink::foundation {

Bid128 bid128Fma(Bid128 x, Bid128 y, Bid128 z, int* flags);
Bid128 bid128Fma64x64x64(Bid64 x, Bid64 y, Bid64 z, int* flags);
Bid128 bid128Fma64x64x128(Bid64 x, Bid64 y, Bid128 z, int* flags);
Bid128 bid128Fma64x128x64(Bid64 x, Bid128 y, Bid64 z, int* flags);
Bid128 bid128Fma64x128x128(Bid64 x, Bid128 y, Bid128 z, int* flags);
Bid128 bid128Fma128x64x64(Bid128 x, Bid64 y, Bid64 z, int* flags);
Bid128 bid128Fma128x64x128(Bid128 x, Bid64 y, Bid128 z, int* flags);
Bid128 bid128Fma128x128x64(Bid128 x, Bid128 y, Bid64 z, int* flags);

Bid64 bid64Fma128x128x128(Bid128 x, Bid128 y, Bid128 z, int* flags);
Bid64 bid64Fma64x64x128(Bid64 x, Bid64 y, Bid128 z, int* flags);
Bid64 bid64Fma64x128x64(Bid64 x, Bid128 y, Bid64 z, int* flags);
Bid64 bid64Fma64x128x128(Bid64 x, Bid128 y, Bid128 z, int* flags);
Bid64 bid64Fma128x64x64(Bid128 x, Bid64 y, Bid64 z, int* flags);
Bid64 bid64Fma128x64x128(Bid128 x, Bid64 y, Bid128 z, int* flags);
Bid64 bid64Fma128x128x64(Bid128 x, Bid128 y, Bid64 z, int* flags);

// The exact widening and the rounding narrowing by value, for the
// mixed-width entry points of the decimal arithmetic.
inline Bid128 widenBid64(Bid64 x, int* flags)
{
    Bid128 result;
    bid64ToBid128(&result, x, flags);
    return result;
}

inline Bid64 narrowBid128(Bid128 x, int* flags) { return bid128ToBid64(&x, flags); }

}  // namespace qvlink::foundation

#endif
