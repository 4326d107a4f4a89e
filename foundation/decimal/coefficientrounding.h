#ifndef FOUNDATION_DECIMAL_COEFFICIENTROUNDING_H
#define FOUNDATION_DECIMAL_COEFFICIENTROUNDING_H

// Dropping the x lowest decimal digits of a q-digit coefficient C, rounding
// C / 10^x to nearest with ties to even, without a division: C + 10^x / 2 is
// multiplied by a stored reciprocal of 10^x and shifted, and the discarded
// bits of the product tell exact results, ties and the side of the midpoint
// apart. One routine per working width:
//
//   form                   words  q up to  x
//   roundCoefficient64     1      19       1..17
//   roundCoefficient128    2      38       1..37
//   roundCoefficient192    3      57       1..56
//   roundCoefficient256    4      76       1..75
//
// The caller keeps 1 <= x <= q - 1 and C < 10^q; nothing is checked.
//
// Results: the rounded coefficient C* in the result words (the form's full
// width); `incrementExponent`, always written, is 1 when the rounding
// carried into a new digit (C* was 10^(q - x) and is returned as
// 10^(q - x - 1)), else 0. With y = C / 10^x and R = C* (times ten after a
// carry), at most one of the indicators is set to 1, and those that are not
// set keep the caller's values (the caller clears them first):
//   inexactRoundedDown   R < y < R + 1/2
//   inexactRoundedUp     R - 1/2 < y < R
//   midpointRoundedUp    y = R - 1/2, R even (the midpoint below the even R)
//   midpointRoundedDown  y = R + 1/2, R even (the midpoint above the even R)
// On a tie both inexact indicators are written 0. No flag is raised and no
// rounding mode is read.
//
// The wider forms take C by address and leave C + 5 * 10^(x - 1) in its
// words; a caller that needs C afterwards passes a copy. `coefficient` and
// `result` are two, three or four words, low first.

#include "foundation/decimal/decimalencoding.h"

#include <cstdint>

namespace qvlink::foundation {

void roundCoefficient64(int q, int x, std::uint64_t coefficient, std::uint64_t* result,
                        int* incrementExponent, RoundingIndicators* indicators);
void roundCoefficient128(int q, int x, std::uint64_t* coefficient, std::uint64_t* result,
                         int* incrementExponent, RoundingIndicators* indicators);
void roundCoefficient192(int q, int x, std::uint64_t* coefficient, std::uint64_t* result,
                         int* incrementExponent, RoundingIndicators* indicators);
void roundCoefficient256(int q, int x, std::uint64_t* coefficient, std::uint64_t* result,
                         int* incrementExponent, RoundingIndicators* indicators);

// The reciprocals, x = 1.. at index x - 1: K = ceil(2^E / 10^x) in n words
// with E = 64n - 1 + bitLength(10^x), so that K has exactly 64n bits. The
// truncated reciprocal floor(2^E / 10^x) is K - 1.
extern const std::uint64_t roundCoefficientReciprocals64[17][1];
extern const std::uint64_t roundCoefficientReciprocals128[37][2];
extern const std::uint64_t roundCoefficientReciprocals192[56][3];
extern const std::uint64_t roundCoefficientReciprocals256[75][4];
// The residual shift E mod 64 for x = 1..75 (index x - 1); it depends on x
// alone, the same for every form.
extern const int roundCoefficientShift[75];

}  // namespace qvlink::foundation

#endif
