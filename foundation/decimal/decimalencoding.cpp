/*
 * Splits the 32-, 64- and 128-bit decimal encodings into sign, biased exponent and coefficient,
 * and assembles them again. The unpack routines absorb non-canonical input: an oversized finite
 * coefficient becomes zero and an oversized NaN payload is cleared. The pack routines check
 * nothing and simply OR the fields together, so a caller must bring exponent and coefficient into
 * range first. The signs stay in place as the top bit, so an unpacked sign can go straight back
 * into a pack of the same width.
 */
#include "foundation/decimal/decimalencoding.h"

namespace qvlink::foundation {

// Each thread has its own copy, starting at nearest-even; a change in one thread does not reach
// the others.
thread_local unsigned decimalRoundingMode = DEC_ROUND_NEAREST_EVEN;

// Returns the coefficient, so 0 means zero, infinity or NaN. The caller then looks at
// `*coefficient`: it is 0 for a zero, while a special value leaves its own upper bits there, sign
// included.
std::uint32_t unpackBid32(Bid32* sign, int* exponent, std::uint32_t* coefficient, Bid32 x)
{
    *sign = x & 0x80000000u;
    // Unless both bits below the sign are set, the coefficient has 23 explicit bits. Its maximum,
    // 8388607, is below 10^7, so no canonical check is needed.
    if ((x & 0x60000000u) != 0x60000000u) {
        *exponent = static_cast<int>((x >> 23) & 0xFFu);
        *coefficient = x & 0x007FFFFFu;
        return *coefficient;
    }
    if ((x & 0x78000000u) == 0x78000000u) {
        *exponent = 0;
        if ((x & 0x7C000000u) == 0x7C000000u) {
            // NaN: bits 24-20 carry nothing; a payload of 10^6 or more reads as 0.
            std::uint32_t nan = x & 0xFE0FFFFFu;
            if ((nan & 0x000FFFFFu) >= 1000000u) {
                // The sign and the signalling bit survive, so the caller can still detect a
                // signalling NaN.
                nan &= 0xFE000000u;
            }
            *coefficient = nan;
        }
        else {
            *coefficient = x & 0xF8000000u;
        }
        return 0;
    }
    *exponent = static_cast<int>((x >> 21) & 0xFFu);
    // The large form implies a leading 2^23, giving 8388608 to 10485759; values from 10^7 up
    // become a zero that keeps its exponent.
    std::uint32_t c = (x & 0x001FFFFFu) | 0x00800000u;
    if (c >= 10000000u) {
        c = 0;
    }
    *coefficient = c;
    return c;
}

std::uint64_t unpackBid64(Bid64* sign, int* exponent, std::uint64_t* coefficient, Bid64 x)
{
    *sign = x & 0x8000000000000000ull;
    if ((x & 0x6000000000000000ull) != 0x6000000000000000ull) {
        *exponent = static_cast<int>((x >> 53) & 0x3FFu);
        *coefficient = x & 0x001FFFFFFFFFFFFFull;
        return *coefficient;
    }
    if ((x & 0x7800000000000000ull) == 0x7800000000000000ull) {
        *exponent = 0;
        if ((x & 0x7C00000000000000ull) == 0x7C00000000000000ull) {
            // NaN: bits 56-50 carry nothing; a payload of 10^15 or more reads as 0.
            std::uint64_t nan = x & 0xFE03FFFFFFFFFFFFull;
            if ((nan & 0x0003FFFFFFFFFFFFull) >= 1000000000000000ull) {
                nan &= 0xFE00000000000000ull;
            }
            *coefficient = nan;
        }
        else {
            *coefficient = x & 0xF800000000000000ull;
        }
        return 0;
    }
    *exponent = static_cast<int>((x >> 51) & 0x3FFu);
    std::uint64_t c = (x & 0x0007FFFFFFFFFFFFull) | 0x0020000000000000ull;
    if (c >= 10000000000000000ull) {
        c = 0;
    }
    *coefficient = c;
    return c;
}

namespace {

// 10^34 and 10^33, high and low words.
constexpr std::uint64_t k_TEN_TO_34_HIGH = 0x0001ED09BEAD87C0ull;
constexpr std::uint64_t k_TEN_TO_34_LOW = 0x378D8E6400000000ull;
constexpr std::uint64_t k_TEN_TO_33_HIGH = 0x0000314DC6448D93ull;
constexpr std::uint64_t k_TEN_TO_33_LOW = 0x38C15B0A00000000ull;

}  // namespace

// Coefficient words are stored low first. For infinity and NaN the identifying bits are in
// `coefficient[1]`, which the caller must test when 0 is returned.
std::uint64_t unpackBid128(std::uint64_t* sign, int* exponent, std::uint64_t* coefficient, const Bid128* x)
{
    const std::uint64_t high = x->high;
    const std::uint64_t low = x->low;
    *sign = high & 0x8000000000000000ull;
    if ((high & 0x6000000000000000ull) != 0x6000000000000000ull) {
        *exponent = static_cast<int>((high >> 49) & 0x3FFFu);
        std::uint64_t cHigh = high & 0x0001FFFFFFFFFFFFull;
        std::uint64_t cLow = low;
        // Unlike the narrower widths, the small form needs this check: 113 bits reach about 1.038
        // * 10^34, past the 34-digit limit.
        if (cHigh > k_TEN_TO_34_HIGH || (cHigh == k_TEN_TO_34_HIGH && cLow >= k_TEN_TO_34_LOW)) {
            cHigh = 0;
            cLow = 0;
        }
        coefficient[0] = cLow;
        coefficient[1] = cHigh;
        return cLow | cHigh;
    }
    if ((high & 0x7800000000000000ull) == 0x7800000000000000ull) {
        *exponent = 0;
        if ((high & 0x7C00000000000000ull) == 0x7C00000000000000ull) {
            // NaN: bits 56-46 carry nothing; a payload of 10^33 or more reads as 0.
            const std::uint64_t payloadHigh = high & 0x00003FFFFFFFFFFFull;
            if (payloadHigh > k_TEN_TO_33_HIGH || (payloadHigh == k_TEN_TO_33_HIGH && low >= k_TEN_TO_33_LOW)) {
                coefficient[1] = high & 0xFE00000000000000ull;
                coefficient[0] = 0;
            }
            else {
                coefficient[1] = high & 0xFE003FFFFFFFFFFFull;
                coefficient[0] = low;
            }
        }
        else {
            coefficient[1] = high & 0xF800000000000000ull;
            coefficient[0] = 0;
        }
        return 0;
    }
    // The large form is never canonical in 128 bits: its coefficient is at
    // least 2^113. The value is a zero with the exponent of bits 60-47.
    *exponent = static_cast<int>((high >> 47) & 0x3FFFu);
    coefficient[0] = 0;
    coefficient[1] = 0;
    return 0;
}

// Needs a coefficient below 10^7 and an exponent from 0 to 191; 192 would set both marker bits.
// Coefficient 1 at exponent 101 gives 0x32800001, and 9999999 at 191 takes the large form,
// 0x77F8967F.
Bid32 packBid32Fast(Bid32 sign, int exponent, std::uint32_t coefficient)
{
    const std::uint32_t e = static_cast<std::uint32_t>(exponent);
    if (coefficient < 0x00800000u) {
        return sign | (e << 23) | coefficient;
    }
    return sign | 0x60000000u | (e << 21) | (coefficient - 0x00800000u);
}

Bid64 packBid64Fast(Bid64 sign, int exponent, std::uint64_t coefficient)
{
    const std::uint64_t e = static_cast<std::uint64_t>(exponent);
    if (coefficient < 0x0020000000000000ull) {
        return sign | (e << 53) | coefficient;
    }
    return sign | 0x6000000000000000ull | (e << 51) | (coefficient - 0x0020000000000000ull);
}

// Valid for coefficients below 2^53; a larger one would run into the exponent bits.
Bid64 packBid64SmallCoefficient(Bid64 sign, int exponent, std::uint64_t coefficient)
{
    return sign | (static_cast<std::uint64_t>(exponent) << 53) | coefficient;
}

Bid128* packBid128Fast(Bid128* result, std::uint64_t sign, int exponent, const std::uint64_t* coefficient)
{
    result->low = coefficient[0];
    // A coefficient below 10^34 fits in 113 bits, so its high word stays under bit 49 and no large
    // form is needed.
    result->high = sign | (static_cast<std::uint64_t>(exponent) << 49) | coefficient[1];
    return result;
}

}  // namespace qvlink::foundation
