#ifndef FOUNDATION_DECIMAL_DECIMALPACKING_H
#define FOUNDATION_DECIMAL_DECIMALPACKING_H

// Packing with rounding: the routines through which the decimal conversions
// deliver a sign, a biased exponent of any value and a coefficient as an
// encoding. They absorb the carry of a preceding rounding (a coefficient one
// digit too long, 10^p, becomes 10^(p-1) with the exponent one higher),
// bring an exponent above the range down by appending zeros to the
// coefficient, give each rounding direction its overflow result, and round
// a value below the smallest exponent to a subnormal or a zero.
//
// Flags are only ever ORed into `*flags`, never cleared, and the word is
// also read: a DEC_FLAG_INEXACT present on entry marks the value being
// packed as already rounded, so a result below the range then raises
// DEC_FLAG_UNDERFLOW whether or not the last step dropped anything (callers
// that rounded first OR DEC_FLAG_INEXACT in, then pack). Nothing is raised
// for a value packed within the exponent range, subnormal or not.
//
// Overflow (DEC_FLAG_OVERFLOW | DEC_FLAG_INEXACT) gives infinity when the
// rounding code takes the magnitude away from zero or to nearest, else the
// largest finite magnitude, with the sign. Below a tenth of the smallest
// non-zero magnitude, a non-zero coefficient gives the smallest magnitude
// when the code rounds that sign away from zero (negative and downward,
// positive and upward) and a zero otherwise, with DEC_FLAG_UNDERFLOW and
// DEC_FLAG_INEXACT.
//
// The callers keep the limits below (rounding codes 0..4); nothing is
// checked. The rounding code arrives as an argument: these routines never
// read the thread's rounding mode.

#include "foundation/decimal/decimalencoding.h"

#include <cstdint>

namespace qvlink::foundation {

// `sign` holds bit 31 alone, the coefficient is at most 10^7.
Bid32 packBid32(Bid32 sign, int exponent, std::uint64_t coefficient, unsigned rounding, int* flags);

// packBid32 for a coefficient that stands in front of dropped digits: when
// `sticky` is non-zero at least one of them was not zero. Below the range
// the coefficient is first extended by one digit (10 * C + (sticky ? 1 : 0)),
// so that the dropped tail breaks ties and makes the result inexact. For a
// non-negative exponent the sticky flag plays no part.
Bid32 packBid32Underflow(Bid32 sign, int exponent, std::uint64_t coefficient, int sticky, unsigned rounding,
                         int* flags);

// `sign` holds bit 63 alone, the coefficient is at most 10^16.
Bid64 packBid64(Bid64 sign, int exponent, std::uint64_t coefficient, unsigned rounding, int* flags);

// The below-the-range step of packBid64 alone, with the sticky extension of
// packBid32Underflow: the exponent must be negative and the coefficient at
// most 10^16 - 1 (the digits kept, truncated, not rounded up).
Bid64 packBid64Underflow(Bid64 sign, int exponent, std::uint64_t coefficient, std::uint64_t sticky,
                         unsigned rounding, int* flags);

// `sign` holds bit 63 of the high word alone; `coefficient` is two words,
// low first, at most 10^34, and is used as scratch (callers pass a copy).
// The rounding code is read through `rounding` and never written. Returns
// `result`.
Bid128* packBid128(Bid128* result,
                   std::uint64_t sign,
                   int exponent,
                   std::uint64_t* coefficient,
                   const unsigned* rounding,
                   int* flags);

// The below-the-range step of packBid128: the exponent must be negative;
// the coefficient is overwritten. Returns `result`.
Bid128* packBid128Underflow(Bid128* result,
                            std::uint64_t sign,
                            int exponent,
                            std::uint64_t* coefficient,
                            const unsigned* rounding,
                            int* flags);

// The constant tables of the routines above. Removing k digits from a
// coefficient C is Q = floor((C + addend) / 10^k), computed as the product
// (C + addend) * R_k shifted right by W + s_k bits, where W is the width of
// the product's low part: 128 bits with the 128-bit reciprocals, 64 with
// the 64-bit ones. The s_k bits just below the quotient and the low part
// tell ties and exact results apart.
struct DecimalPackingTables {
    // Rounding addends by rounding code (0..4, with the directed codes
    // already taken to speak of the magnitude) and by k: 5 * 10^(k - 1) to
    // nearest (0 for k = 0), 10^k - 1 upward, 0 downward and toward zero.
    std::uint64_t addends64[5][19];       // k = 0..18
    std::uint64_t addends128[5][36][2];   // k = 0..35, two words, low first
    // R_k = ceil(2^(128 + s_k) / 10^k) for k = 1..34 at index k - 1, two
    // words, low first; s_k = 1 for k <= 3, floor(log2 10^k) - 10 above.
    std::uint64_t reciprocals128[34][2];
    int shifts128[34];
    // R_k = ceil(2^(64 + s_k) / 10^k) for k = 1..17 at index k - 1.
    std::uint64_t reciprocals64[17];
    int shifts64[17];
};

extern const DecimalPackingTables decimalPackingTables;

}  // namespace qvlink::foundation

#endif
