#ifndef FOUNDATION_DECIMAL_DECIMALTABLES_H
#define FOUNDATION_DECIMAL_DECIMALTABLES_H

// Constant tables of the decimal code: powers of ten and their halves, the
// digit count of a coefficient by its bit length, and the reciprocals that
// turn a division of a coefficient of up to 128 bits by 10^x into one
// multiplication and a shift. Entries wider than 64 bits are arrays of
// 64-bit words, least significant word first, unless said otherwise.

#include <cstdint>

namespace qvlink::foundation {

// 10^k for k = 0..19.
extern const std::uint64_t powersOfTen64[20];
// 10^k for k = 20..38, at index k - 20.
extern const std::uint64_t powersOfTen128[19][2];
// 10^k for k = 39..77, at index k - 39.
extern const std::uint64_t powersOfTen256[39][4];

// 10^k for k = 0..77 as four words, low first, from the three tables above.
void powerOfTenWords(int k, std::uint64_t* out);

// 5 * 10^(k - 1), half of 10^k, for k = 1..19 at index k - 1.
extern const std::uint64_t halfPowersOfTen64[19];
// The same for k = 20..38, at index k - 20.
extern const std::uint64_t halfPowersOfTen128[19][2];
// The same for k = 39..58, at index k - 39.
extern const std::uint64_t halfPowersOfTen192[20][3];
// The same for k = 59..77, at index k - 59.
extern const std::uint64_t halfPowersOfTen256[19][4];

// One row per bit length n = 1..113 (index n - 1) of a coefficient. A
// coefficient of n bits has `digits` digits when that is not 0; otherwise it
// has `lowerDigits` digits, plus one when it is at least `threshold`
// (10^lowerDigits, stored high word first).
struct DigitCountEntry {
    int digits;
    std::uint64_t threshold[2];
    int lowerDigits;
};
extern const DigitCountEntry digitCountByBitLength[113];

// Dropping x = 1..34 digits (index x - 1) from a coefficient of up to 128
// bits: the shift s_x = max(0, bitLength(10^x) - 11), the reciprocal
// ceil(2^(128 + s_x) / 10^x) (two words, low first), and, in the product
// word that holds both quotient and fraction bits, the mask of the fraction
// bits and the bit that marks half of the fraction's range (both 0 for
// x <= 3, where the fraction is the whole of the low 128 bits).
extern const int reciprocalShift128[34];
extern const std::uint64_t reciprocalPowersOfTen128[34][2];
extern const std::uint64_t fractionMask128[34];
extern const std::uint64_t fractionHalf128[34];

}  // namespace qvlink::foundation

#endif
