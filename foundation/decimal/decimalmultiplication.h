#ifndef FOUNDATION_DECIMAL_DECIMALMULTIPLICATION_H
#define FOUNDATION_DECIMAL_DECIMALMULTIPLICATION_H

// Multiplication of decimals: a 128-bit result rounded once to 34 digits, a
// 64-bit result rounded once to 16 digits, in the calling thread's rounding
// mode. The digits after the name give the operand widths; a 64-bit operand
// is first widened exactly (the left one first).

#include "foundation/decimal/decimalencoding.h"

namespace qvlink::foundation {

// x * y. A zero factor (neither operand a NaN or an infinity) gives the zero
// with the exclusive or of the signs at the sum of the exponents, clamped to
// the exponent range, and no flag. Otherwise y * x + 0E6111 by the fused
// multiply-add: the addend's exponent, the largest there is, leaves the
// product's exponent as the preferred one, and a NaN x wins over a NaN y.
Bid128 bid128Mul(Bid128 x, Bid128 y, int* flags);
Bid128 bid128Mul64x64(Bid64 x, Bid64 y, int* flags);
Bid128 bid128Mul64x128(Bid64 x, Bid128 y, int* flags);
Bid128 bid128Mul128x64(Bid128 x, Bid64 y, int* flags);

// The same with a 64-bit result: the zero product's exponent is clamped to
// the 64-bit range, anything else is y * x + 0E6111 by the 64-bit fused
// multiply-add.
Bid64 bid64Mul128x128(Bid128 x, Bid128 y, int* flags);
Bid64 bid64Mul64x128(Bid64 x, Bid128 y, int* flags);
Bid64 bid64Mul128x64(Bid128 x, Bid64 y, int* flags);

}  // namespace qvlink::foundation

#endif
