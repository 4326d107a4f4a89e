#ifndef FOUNDATION_DECIMAL_DECIMALMULTIPLICATION_H
#define FOUNDATION_DECIMAL_DECIMALMULTIPLICATION_H

// Multiplication and fused multiply-add of 128-bit decimals, rounded once to
// 34 digits in the calling thread's rounding mode.

#include "foundation/decimal/decimalencoding.h"

namespace foundation {

// x * y + z through the fused multiply-add core, its rounding indicators
// dropped. A NaN result is y's NaN, else z's, else x's, quieted; INVALID for
// a signalling NaN, zero times infinity, or an infinite product plus an
// infinity of the other sign.
Bid128 bid128Fma(Bid128 x, Bid128 y, Bid128 z, int* flags);

// x * y. A zero factor (neither operand a NaN or an infinity) gives the zero
// with the exclusive or of the signs at the sum of the exponents, clamped to
// the exponent range, and no flag. Otherwise y * x + 0E6111 by the fused
// multiply-add: the addend's exponent, the largest there is, leaves the
// product's exponent as the preferred one, and a NaN x wins over a NaN y.
Bid128 bid128Mul(Bid128 x, Bid128 y, int* flags);

}  // namespace foundation

#endif
