#ifndef FOUNDATION_DECIMAL_DIRECTEDROUNDING_H
#define FOUNDATION_DECIMAL_DIRECTEDROUNDING_H

// Turns a 128-bit result rounded to nearest-even into the result of another
// rounding direction, from the rounding indicators of the step that rounded
// it, and packs it.

#include "foundation/decimal/decimalencoding.h"

namespace qvlink::foundation {

// `result` holds on entry the sign (high word bit 63) and a 34-digit
// coefficient C rounded to nearest-even (high word bits 48-0 and the low
// word); any exponent bits in it are ignored. `exponent` is the unbiased
// exponent, which may exceed 6111. Steps:
//   - any indicator raises DEC_FLAG_INEXACT;
//   - C grows by one unit when the mode rounds the magnitude away from zero
//     and the nearest-even step rounded it down (DEC_ROUND_UPWARD for a
//     positive, DEC_ROUND_DOWNWARD for a negative result, after
//     `inexactRoundedDown` or `midpointRoundedDown`; DEC_ROUND_NEAREST_AWAY
//     after `midpointRoundedDown`); 10^34 becomes 10^33 with the exponent
//     one higher;
//   - otherwise C loses one unit when the mode rounds toward zero and the
//     step rounded up (DEC_ROUND_TOWARD_ZERO, DEC_ROUND_DOWNWARD for a
//     positive and DEC_ROUND_UPWARD for a negative result, after
//     `midpointRoundedUp` or `inexactRoundedUp`); 10^33 - 1 becomes
//     10^34 - 1 with the exponent one lower, except at the smallest exponent,
//     where it stays and DEC_FLAG_UNDERFLOW is raised;
//   - an exponent above 6111 overflows (DEC_FLAG_OVERFLOW and
//     DEC_FLAG_INEXACT) into the infinity of the sign when the mode rounds
//     that sign's magnitude up or to nearest, else the largest finite
//     magnitude with the sign;
//   - otherwise the result is packed with the biased exponent.
void fixDirectedRounding128(unsigned mode, const RoundingIndicators& indicators, int exponent, Bid128* result,
                            int* flags);

}  // namespace qvlink::foundation

#endif
