#ifndef FOUNDATION_DECIMAL_DECIMALROUNDINTEGRAL_H
#define FOUNDATION_DECIMAL_DECIMALROUNDINTEGRAL_H

// Rounding a decimal to an integral value, in the six ways of IEEE 754-2008
// and for each width: roundToIntegralExact (`...Exact`, in the direction of
// the calling thread's `decimalRoundingMode`), ties to even, toward
// negative infinity, toward positive infinity, toward zero and ties away
// from zero.
//
//   - A non-integral finite operand gives the rounded value with exponent 0
//     and the operand's sign (-0.3 toward zero is -0E0).
//   - An operand that is already integral (exponent 0 or above) comes back
//     unchanged, its encoding included.
//   - A zero keeps its sign and takes the exponent max(e, 0); a
//     non-canonical coefficient reads as zero and gives the canonical zero.
//   - An infinity gives the canonical infinity of its sign; a NaN keeps its
//     sign and its payload (0 when not canonical), comes out quiet with
//     every other trailing bit cleared, and a signalling NaN raises
//     DEC_FLAG_INVALID.
//   - Only the exact routines raise DEC_FLAG_INEXACT, exactly when the
//     value changed; with a `decimalRoundingMode` outside the five codes
//     they round to nearest with ties to even. Nothing raises overflow,
//     underflow or division by zero: every result is representable.
//
// The 32-bit routines are the 64-bit ones between the exact widening
// `bid32ToBid64` and the narrowing `bid64ToBid32`, on the caller's flag
// word (a signalling NaN raises DEC_FLAG_INVALID once, in the widening).
// Flags are only ORed into `*flags`.
//
// Dividing by 10^x takes one multiplication by a reciprocal rounded up and
// a shift; the bits below the quotient tell ties and integral operands
// apart. For every dividend that reaches the division the quotient is exact
// without a correction step.

#include "foundation/decimal/decimalencoding.h"

#include <cstdint>

namespace qvlink::foundation {

// ceil(2^(64 + s_x) / 10^x) for x = 1..16 at index x - 1, s_x being
// `reciprocalShift128[x - 1]`: the 64-bit reciprocals of the 64-bit
// routines.
extern const std::uint64_t reciprocalPowersOfTen64[16];

Bid32 bid32RoundIntegralExact(Bid32 x, int* flags);
Bid32 bid32RoundIntegralNearestEven(Bid32 x, int* flags);
Bid32 bid32RoundIntegralNegative(Bid32 x, int* flags);
Bid32 bid32RoundIntegralPositive(Bid32 x, int* flags);
Bid32 bid32RoundIntegralZero(Bid32 x, int* flags);
Bid32 bid32RoundIntegralNearestAway(Bid32 x, int* flags);

Bid64 bid64RoundIntegralExact(Bid64 x, int* flags);
Bid64 bid64RoundIntegralNearestEven(Bid64 x, int* flags);
Bid64 bid64RoundIntegralNegative(Bid64 x, int* flags);
Bid64 bid64RoundIntegralPositive(Bid64 x, int* flags);
Bid64 bid64RoundIntegralZero(Bid64 x, int* flags);
Bid64 bid64RoundIntegralNearestAway(Bid64 x, int* flags);

// Write `*result` and return `result`; `x` may be `result` (the operand is
// read in full before the result is written).
Bid128* bid128RoundIntegralExact(Bid128* result, const Bid128* x, int* flags);
Bid128* bid128RoundIntegralNearestEven(Bid128* result, const Bid128* x, int* flags);
Bid128* bid128RoundIntegralNegative(Bid128* result, const Bid128* x, int* flags);
Bid128* bid128RoundIntegralPositive(Bid128* result, const Bid128* x, int* flags);
Bid128* bid128RoundIntegralZero(Bid128* result, const Bid128* x, int* flags);
Bid128* bid128RoundIntegralNearestAway(Bid128* result, const Bid128* x, int* flags);

}  // namespace qvlink::foundation

#endif
