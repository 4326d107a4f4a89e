#ifndef FOUNDATION_DECIMAL_DECIMALSCALING_H
#define FOUNDATION_DECIMAL_DECIMALSCALING_H

// Multiplying a decimal by 10^n (scaleB with radix 10): the coefficient
// stays and n is added to the exponent, so the quantum moves by n. The sum
// is formed in 64 bits; no n wraps it.
//
//   - A result exponent in range gives the exact value, no flag.
//   - Above the range, zeros are appended to the coefficient as far as the
//     precision allows; when that reaches the largest exponent the result
//     is exact, otherwise it overflows (DEC_FLAG_OVERFLOW | DEC_FLAG_INEXACT)
//     to infinity or the largest finite magnitude by the thread's
//     `decimalRoundingMode`.
//   - Below the range the full pack rounds the value onto the smallest
//     exponent under `decimalRoundingMode` (see decimalpacking.h: digits
//     lost raise DEC_FLAG_UNDERFLOW | DEC_FLAG_INEXACT, and a
//     DEC_FLAG_INEXACT present on entry makes any result below the range
//     raise DEC_FLAG_UNDERFLOW).
//   - A zero keeps its sign, its exponent clamped into the range; no flag.
//   - An infinity becomes the canonical one; a NaN keeps its sign and its
//     payload (0 when not canonical) with every other trailing bit cleared,
//     and a signalling NaN comes out quiet with DEC_FLAG_INVALID.
//
// Flags are only ORed into `*flags`; scaling never raises DEC_FLAG_INEXACT
// alone.

#include "foundation/decimal/decimalencoding.h"

namespace qvlink::foundation {

Bid32 bid32ScaleB(Bid32 x, int n, int* flags);
Bid64 bid64ScaleB(Bid64 x, int n, int* flags);
// Writes `*result` and returns `result`; `x` may be `result`.
Bid128* bid128ScaleB(Bid128* result, const Bid128* x, int n, int* flags);

}  // namespace qvlink::foundation

#endif
