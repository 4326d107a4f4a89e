#include "foundation/decimal/decimalroundintegral.h"

#include "foundation/decimal/decimalconversion.h"
#include "foundation/decimal/decimaltables.h"
#include "foundation/decimal/wideinteger.h"

#include <bit>
#include <cstdint>

namespace qvlink::foundation {

// Generated once from the rule in the header; the round-to-integral test
// recomputes every entry with Python integers.
const std::uint64_t reciprocalPowersOfTen64[16] = {
    0x199999999999999AULL,  // x = 1
    0x028F5C28F5C28F5DULL,  // x = 2
    0x004189374BC6A7F0ULL,  // x = 3
    0x00346DC5D638865AULL,  // x = 4
    0x0029F16B11C6D1E2ULL,  // x = 5
    0x00218DEF416BDB1BULL,  // x = 6
    0x0035AFE535795E91ULL,  // x = 7
    0x002AF31DC4611874ULL,  // x = 8
    0x00225C17D04DAD2AULL,  // x = 9
    0x0036F9BFB3AF7B76ULL,  // x = 10
    0x002BFAFFC2F2C92BULL,  // x = 11
    0x00232F33025BD423ULL,  // x = 12
    0x00384B84D092ED04ULL,  // x = 13
    0x002D09370D425737ULL,  // x = 14
    0x0024075F3DCEAC2CULL,  // x = 15
    0x0039A5652FB11379ULL,  // x = 16
};

namespace {

constexpr std::uint64_t k_SPECIAL = 0x7800000000000000ull;     // infinity or NaN
constexpr std::uint64_t k_NAN = 0x7C00000000000000ull;
constexpr std::uint64_t k_SIGNALLING = 0x0200000000000000ull;  // the bit that makes a NaN signal
constexpr int k_BIAS64 = 398;
constexpr int k_BIAS128 = 6176;

constexpr bool isNearest(unsigned mode) { return mode == DEC_ROUND_NEAREST_EVEN || mode == DEC_ROUND_NEAREST_AWAY; }

// The coefficient of the result for a non-zero magnitude below one (with
// exponent 0 and the operand's sign): -1 downward, +1 upward, else zero.
template <unsigned MODE>
constexpr std::uint64_t belowOne(bool negative)
{
    return MODE == DEC_ROUND_DOWNWARD ? negative : MODE == DEC_ROUND_UPWARD ? !negative : 0;
}

// The number of decimal digits of a non-zero coefficient of up to 113 bits
// (two words, low first): its bit length picks a row, and at most one
// comparison with the row's power of ten settles a length that spans two
// digit counts.
int digitCount(std::uint64_t low, std::uint64_t high)
{
    const int n = high != 0 ? 64 + static_cast<int>(std::bit_width(high)) : static_cast<int>(std::bit_width(low));
    const DigitCountEntry& entry = digitCountByBitLength[n - 1];
    if (entry.digits != 0) {
        return entry.digits;
    }
    // The threshold is stored high word first.
    const bool atLeast = high != entry.threshold[0] ? high > entry.threshold[0] : low >= entry.threshold[1];
    return entry.lowerDigits + (atLeast ? 1 : 0);
}

// Rounds x in direction MODE; EXACT raises DEC_FLAG_INEXACT when the value
// changes.
template <unsigned MODE, bool EXACT>
Bid64 roundIntegral64(Bid64 x, int* flags)
{
    constexpr bool nearest = isNearest(MODE);
    Bid64 sign;
    int exponent;
    std::uint64_t c;
    if (unpackBid64(&sign, &exponent, &c, x) == 0) {
        if (c == 0) {
            return packBid64SmallCoefficient(sign, exponent < k_BIAS64 ? k_BIAS64 : exponent, 0);
        }
        if ((c & k_NAN) != k_NAN) {
            return c;  // the canonical infinity
        }
        if (c & k_SIGNALLING) {
            *flags |= DEC_FLAG_INVALID;
        }
        return c & ~k_SIGNALLING;
    }
    const int e = exponent - k_BIAS64;
    // With at most 16 digits, e <= -17 means |x| < 0.1 and e <= -16 |x| < 1.
    if (e <= (nearest ? -17 : -16)) {
        if (EXACT) {
            *flags |= DEC_FLAG_INEXACT;
        }
        return packBid64SmallCoefficient(sign, k_BIAS64, belowOne<MODE>(sign != 0));
    }
    if (e >= 0) {
        return x;  // already integral (and canonical)
    }
    const int q = digitCount(c, 0);
    // Below 0.1 rounds to zero in the nearest directions (0.1 to 1 is left
    // to the division, which gives 0 or 1); below 1 in the directed ones.
    if (nearest ? q + e < 0 : q + e <= 0) {
        if (EXACT) {
            *flags |= DEC_FLAG_INEXACT;
        }
        return packBid64SmallCoefficient(sign, k_BIAS64, belowOne<MODE>(sign != 0));
    }

    // Drop x = -e digits (1..16): the dividend times the reciprocal; above
    // bit 64 + s of the product the quotient, below it the fraction F.
    const int i = -e - 1;
    const std::uint64_t reciprocal = reciprocalPowersOfTen64[i];
    const int shift = reciprocalShift128[i];
    const std::uint64_t dividend = nearest ? c + halfPowersOfTen64[i] : c;
    std::uint64_t low;
    std::uint64_t high;
    mul64x64(dividend, reciprocal, &low, &high);
    std::uint64_t n = high >> shift;
    const std::uint64_t fractionHigh = high & fractionMask128[i];
    // F below the reciprocal: 10^x divides the dividend (a tie when the
    // half was added).
    const bool divisible = fractionHigh == 0 && low < reciprocal;
    if (MODE == DEC_ROUND_NEAREST_EVEN && divisible) {
        n &= ~std::uint64_t{1};
    }
    if ((MODE == DEC_ROUND_DOWNWARD && sign != 0) || (MODE == DEC_ROUND_UPWARD && sign == 0)) {
        n += divisible ? 0 : 1;
    }
    if (EXACT) {
        bool integral = divisible;
        if (nearest) {
            // Integral exactly when the half added made F just above one
            // half of its range: H < F < H + reciprocal.
            const std::uint64_t halfHigh = fractionHalf128[i];  // 0 for x <= 3
            const std::uint64_t halfLow = shift == 0 ? 0x8000000000000000ull : 0;
            const bool above = fractionHigh != halfHigh ? fractionHigh > halfHigh : low > halfLow;
            const std::uint64_t differenceLow = low - halfLow;
            const std::uint64_t differenceHigh = fractionHigh - halfHigh - (low < halfLow ? 1 : 0);
            integral = above && differenceHigh == 0 && differenceLow < reciprocal;
        }
        if (!integral) {
            *flags |= DEC_FLAG_INEXACT;
        }
    }
    return packBid64SmallCoefficient(sign, k_BIAS64, n);
}

template <unsigned MODE, bool EXACT>
Bid128* roundIntegral128(Bid128* result, const Bid128* x, int* flags)
{
    constexpr bool nearest = isNearest(MODE);
    const Bid128 operand = *x;  // `result` may be `x`
    std::uint64_t sign;
    int exponent;
    std::uint64_t c[2];
    if (unpackBid128(&sign, &exponent, c, &operand) == 0) {
        if ((c[1] & k_SPECIAL) != k_SPECIAL) {
            return packBid128Fast(result, sign, exponent < k_BIAS128 ? k_BIAS128 : exponent, c);
        }
        if ((c[1] & k_NAN) == k_NAN && (c[1] & k_SIGNALLING)) {
            *flags |= DEC_FLAG_INVALID;
        }
        result->low = c[0];
        result->high = c[1] & ~k_SIGNALLING;
        return result;
    }
    const int e = exponent - k_BIAS128;
    // With at most 34 digits, e <= -35 means |x| < 0.1 and e <= -34 |x| < 1.
    if (e > (nearest ? -35 : -34)) {
        if (e >= 0) {
            *result = operand;  // already integral (and canonical)
            return result;
        }
        const int q = digitCount(c[0], c[1]);
        if (nearest ? q + e >= 0 : q + e > 0) {
            // x = -e digits to drop, 1..34: the dividend times the
            // reciprocal into 256 bits; above bit 128 + s the quotient N,
            // below it the fraction F, whose top word is P1, the masked P2
            // or the masked P3 by x. H is half of F's range.
            const int i = -e - 1;
            std::uint64_t dividend[2] = {c[0], c[1]};
            if (nearest) {
                const std::uint64_t half64[2] = {i < 19 ? halfPowersOfTen64[i] : 0, 0};
                addWords<2>(dividend, i < 19 ? half64 : halfPowersOfTen128[i - 19]);
            }
            std::uint64_t p[4];
            mulWords<2, 2>(dividend, reciprocalPowersOfTen128[i], p);
            const int shift = reciprocalShift128[i];
            std::uint64_t n[2];
            Uint256 fraction = {{p[0], p[1], 0, 0}};
            Uint256 half = {{0, 0, 0, 0}};
            if (shift == 0) {
                n[0] = p[2];
                n[1] = p[3];
                half.w[1] = 0x8000000000000000ull;
            }
            else if (shift < 64) {
                n[0] = p[2] >> shift | p[3] << (64 - shift);
                n[1] = p[3] >> shift;
                fraction.w[2] = p[2] & fractionMask128[i];
                half.w[2] = fractionHalf128[i];
            }
            else {
                n[0] = p[3] >> (shift - 64);
                n[1] = 0;
                fraction.w[2] = p[2];
                fraction.w[3] = p[3] & fractionMask128[i];
                half.w[3] = fractionHalf128[i];
            }
            const Uint256 reciprocal = {{reciprocalPowersOfTen128[i][0], reciprocalPowersOfTen128[i][1], 0, 0}};
            // F below the reciprocal: 10^x divides the dividend (a tie
            // when the half was added).
            const bool divisible = compareWords<4>(fraction.w, reciprocal.w) < 0;
            if (MODE == DEC_ROUND_NEAREST_EVEN && divisible) {
                n[0] &= ~std::uint64_t{1};  // an odd N has a non-zero low word: no borrow
            }
            if (((MODE == DEC_ROUND_DOWNWARD && sign != 0) || (MODE == DEC_ROUND_UPWARD && sign == 0)) && !divisible) {
                n[0] += 1;
                n[1] += n[0] == 0 ? 1 : 0;
            }
            if (EXACT) {
                // Nearest: integral exactly when H < F < H + reciprocal.
                const bool integral = nearest ? compareWords<4>(fraction.w, half.w) > 0
                                                    && compareWords<4>(subUint256(fraction, half).w, reciprocal.w) < 0
                                              : divisible;
                if (!integral) {
                    *flags |= DEC_FLAG_INEXACT;
                }
            }
            return packBid128Fast(result, sign, k_BIAS128, n);
        }
    }
    if (EXACT) {
        *flags |= DEC_FLAG_INEXACT;
    }
    const std::uint64_t one[2] = {belowOne<MODE>(sign != 0), 0};
    return packBid128Fast(result, sign, k_BIAS128, one);
}

// The 32-bit routines: the 64-bit one between the exact widening and the
// narrowing, which is exact for every result.
template <Bid64 (*ROUND64)(Bid64, int*)>
Bid32 roundIntegral32(Bid32 x, int* flags)
{
    return bid64ToBid32(ROUND64(bid32ToBid64(x, flags), flags), flags);
}

}  // namespace

Bid64 bid64RoundIntegralExact(Bid64 x, int* flags)
{
    switch (decimalRoundingMode) {
      case DEC_ROUND_DOWNWARD: return roundIntegral64<DEC_ROUND_DOWNWARD, true>(x, flags);
      case DEC_ROUND_UPWARD: return roundIntegral64<DEC_ROUND_UPWARD, true>(x, flags);
      case DEC_ROUND_TOWARD_ZERO: return roundIntegral64<DEC_ROUND_TOWARD_ZERO, true>(x, flags);
      case DEC_ROUND_NEAREST_AWAY: return roundIntegral64<DEC_ROUND_NEAREST_AWAY, true>(x, flags);
      default: return roundIntegral64<DEC_ROUND_NEAREST_EVEN, true>(x, flags);
    }
}

Bid64 bid64RoundIntegralNearestEven(Bid64 x, int* flags)
{
    return roundIntegral64<DEC_ROUND_NEAREST_EVEN, false>(x, flags);
}

Bid64 bid64RoundIntegralNegative(Bid64 x, int* flags) { return roundIntegral64<DEC_ROUND_DOWNWARD, false>(x, flags); }

Bid64 bid64RoundIntegralPositive(Bid64 x, int* flags) { return roundIntegral64<DEC_ROUND_UPWARD, false>(x, flags); }

Bid64 bid64RoundIntegralZero(Bid64 x, int* flags) { return roundIntegral64<DEC_ROUND_TOWARD_ZERO, false>(x, flags); }

Bid64 bid64RoundIntegralNearestAway(Bid64 x, int* flags)
{
    return roundIntegral64<DEC_ROUND_NEAREST_AWAY, false>(x, flags);
}

Bid32 bid32RoundIntegralExact(Bid32 x, int* flags) { return roundIntegral32<bid64RoundIntegralExact>(x, flags); }

Bid32 bid32RoundIntegralNearestEven(Bid32 x, int* flags)
{
    return roundIntegral32<bid64RoundIntegralNearestEven>(x, flags);
}

Bid32 bid32RoundIntegralNegative(Bid32 x, int* flags) { return roundIntegral32<bid64RoundIntegralNegative>(x, flags); }

Bid32 bid32RoundIntegralPositive(Bid32 x, int* flags) { return roundIntegral32<bid64RoundIntegralPositive>(x, flags); }

Bid32 bid32RoundIntegralZero(Bid32 x, int* flags) { return roundIntegral32<bid64RoundIntegralZero>(x, flags); }

Bid32 bid32RoundIntegralNearestAway(Bid32 x, int* flags)
{
    return roundIntegral32<bid64RoundIntegralNearestAway>(x, flags);
}

Bid128* bid128RoundIntegralExact(Bid128* result, const Bid128* x, int* flags)
{
    switch (decimalRoundingMode) {
      case DEC_ROUND_DOWNWARD: return roundIntegral128<DEC_ROUND_DOWNWARD, true>(result, x, flags);
      case DEC_ROUND_UPWARD: return roundIntegral128<DEC_ROUND_UPWARD, true>(result, x, flags);
      case DEC_ROUND_TOWARD_ZERO: return roundIntegral128<DEC_ROUND_TOWARD_ZERO, true>(result, x, flags);
      case DEC_ROUND_NEAREST_AWAY: return roundIntegral128<DEC_ROUND_NEAREST_AWAY, true>(result, x, flags);
      default: return roundIntegral128<DEC_ROUND_NEAREST_EVEN, true>(result, x, flags);
    }
}

Bid128* bid128RoundIntegralNearestEven(Bid128* result, const Bid128* x, int* flags)
{
    return roundIntegral128<DEC_ROUND_NEAREST_EVEN, false>(result, x, flags);
}

Bid128* bid128RoundIntegralNegative(Bid128* result, const Bid128* x, int* flags)
{
    return roundIntegral128<DEC_ROUND_DOWNWARD, false>(result, x, flags);
}

Bid128* bid128RoundIntegralPositive(Bid128* result, const Bid128* x, int* flags)
{
    return roundIntegral128<DEC_ROUND_UPWARD, false>(result, x, flags);
}

Bid128* bid128RoundIntegralZero(Bid128* result, const Bid128* x, int* flags)
{
    return roundIntegral128<DEC_ROUND_TOWARD_ZERO, false>(result, x, flags);
}

Bid128* bid128RoundIntegralNearestAway(Bid128* result, const Bid128* x, int* flags)
{
    return roundIntegral128<DEC_ROUND_NEAREST_AWAY, false>(result, x, flags);
}

}  // namespace qvlink::foundation
