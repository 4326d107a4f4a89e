#ifndef FOUNDATION_DECIMAL_DECIMALADDITION_H
#define FOUNDATION_DECIMAL_DECIMALADDITION_H

// Addition and subtraction of decimals. A 128-bit result is the exact sum
// rounded once to 34 digits in the calling thread's rounding mode. An exact sum takes the
// smaller of the two exponents (widened toward it as far as 34 digits allow
// when one operand is zero), an inexact one has 34 digits; an exact zero
// sum of non-zero operands is +0, or -0 in DEC_ROUND_DOWNWARD, at the
// smaller exponent. Raises INVALID (a signalling NaN, infinities of
// opposite signs), OVERFLOW and INEXACT; never UNDERFLOW, since a sum of
// values at or above the smallest exponent is exact wherever it is tiny.
// A NaN result is the first NaN operand, quieted; a subtraction leaves the
// sign of a NaN y alone.
//
// The digits after a name give the operand widths; a 64-bit operand is
// first widened exactly (the left one first). A 64-bit result is
// 1 * x + y (1 * x - y) by the 64-bit fused multiply-add: the exact sum
// rounded once to 16 digits, with its flags.

#include "foundation/decimal/decimalencoding.h"

namespace qvlink::foundation {

Bid128 bid128Add(Bid128 x, Bid128 y, int* flags);
Bid128 bid128Sub(Bid128 x, Bid128 y, int* flags);
Bid128 bid128Add64x64(Bid64 x, Bid64 y, int* flags);
Bid128 bid128Add64x128(Bid64 x, Bid128 y, int* flags);
Bid128 bid128Add128x64(Bid128 x, Bid64 y, int* flags);
Bid128 bid128Sub64x64(Bid64 x, Bid64 y, int* flags);
Bid128 bid128Sub64x128(Bid64 x, Bid128 y, int* flags);
Bid128 bid128Sub128x64(Bid128 x, Bid64 y, int* flags);

Bid64 bid64Add128x128(Bid128 x, Bid128 y, int* flags);
Bid64 bid64Add64x128(Bid64 x, Bid128 y, int* flags);
Bid64 bid64Add128x64(Bid128 x, Bid64 y, int* flags);
Bid64 bid64Sub128x128(Bid128 x, Bid128 y, int* flags);
Bid64 bid64Sub64x128(Bid64 x, Bid128 y, int* flags);
Bid64 bid64Sub128x64(Bid128 x, Bid64 y, int* flags);

}  // namespace qvlink::foundation

#endif
