#include "foundation/decimal/decimalconversion.h"

#include "foundation/decimal/coefficientrounding.h"
#include "foundation/decimal/decimalpacking.h"
#include "foundation/decimal/decimaltables.h"
#include "foundation/decimal/fmaaddandround.h"
#include "foundation/decimal/wideinteger.h"

#include <bit>

namespace qvlink::foundation {
namespace {

constexpr std::uint64_t k_SIGN64 = 0x8000000000000000ull;
constexpr std::uint64_t k_INFINITY64 = 0x7800000000000000ull;
constexpr std::uint64_t k_NAN64 = 0x7C00000000000000ull;
constexpr std::uint64_t k_SIGNALLING64 = 0x0200000000000000ull;  // the bit that makes a NaN signal
constexpr std::uint32_t k_INFINITY32 = 0x78000000u;
constexpr std::uint32_t k_NAN32 = 0x7C000000u;
constexpr std::uint32_t k_SIGNALLING32 = 0x02000000u;

// Differences of the biased exponents: 398 - 101 and 6176 - 398.
constexpr int k_BIAS_32_TO_64 = 297;
constexpr int k_BIAS_64_TO_128 = 5778;
constexpr int k_TOP32 = 191;  // largest biased exponents
constexpr int k_TOP64 = 767;

constexpr std::uint64_t k_TEN_TO_7 = 10000000u;
constexpr std::uint64_t k_TEN_TO_9 = 1000000000u;
constexpr std::uint64_t k_TEN_TO_16 = 10000000000000000ull;
constexpr std::uint64_t k_TEN_TO_18 = 1000000000000000000ull;

// The decimal digit count of v > 0: the bit length and at most one
// comparison. Up to 64 bits the threshold has no high word.
int digitCount64(std::uint64_t v)
{
    const DigitCountEntry& row = digitCountByBitLength[std::bit_width(v) - 1];
    if (row.digits != 0) {
        return row.digits;
    }
    return row.lowerDigits + (v >= row.threshold[1] ? 1 : 0);
}

// The magnitude C / 10^k (C two words, low first; k >= 1) rounded to an
// integer by `rounding` for a value whose sign bit is `sign`, through the
// below-the-range step of the 128-bit pack: that is the value C * 10^-k
// rounded onto the quantum 1, the one multiplication by a reciprocal, with
// every digit lost (a result of 0 or 1) when k exceeds 34. `*exact` says
// whether every removed digit was zero. The quotient must fit one word.
std::uint64_t roundQuotient128(const std::uint64_t* c, int k, std::uint64_t sign, unsigned rounding, bool* exact)
{
    std::uint64_t work[2] = {c[0], c[1]};
    int local = 0;
    Bid128 quotient;
    packBid128Underflow(&quotient, sign, -k, work, &rounding, &local);
    *exact = (local & DEC_FLAG_INEXACT) == 0;
    return quotient.low;
}

// The same for a one-word C below 10^16, through the below-the-range step
// of the 64-bit pack (C extended by a zero digit loses k + 1 digits).
std::uint64_t roundQuotient64(std::uint64_t c, int k, std::uint64_t sign, unsigned rounding, bool* exact)
{
    int local = 0;
    const Bid64 quotient = packBid64Underflow(sign, -k, c, 0, rounding, &local);
    *exact = (local & DEC_FLAG_INEXACT) == 0;
    return quotient & ~k_SIGN64;
}

// The coefficient of q > p digits at the biased exponent `*exponent` rounded
// to p digits by `round(k, &exact)`, which removes k digits. A tiny value
// (its tentative exponent below the range) loses enough more digits to land
// on the smallest exponent, so that it is rounded once. Raises
// DEC_FLAG_INEXACT, with DEC_FLAG_UNDERFLOW when tiny, for a non-zero
// removed digit; `*exponent` receives the quotient's exponent.
template <typename Round>
std::uint64_t narrowCoefficient(int q, int p, int* exponent, int* flags, Round round)
{
    int removed = q - p;
    *exponent += removed;
    const bool tiny = *exponent < 0;
    if (tiny) {
        removed -= *exponent;
        *exponent = 0;
    }
    bool exact;
    const std::uint64_t quotient = round(removed, &exact);
    if (!exact) {
        *flags |= tiny ? DEC_FLAG_INEXACT | DEC_FLAG_UNDERFLOW : DEC_FLAG_INEXACT;
    }
    return quotient;
}

int clampExponent(int exponent, int top)
{
    return exponent < 0 ? 0 : exponent > top ? top : exponent;
}

// An integer magnitude m >= 10^p rounded to p digits (p = 7 or 16) under
// the thread's rounding mode: nearest-even first, then one unit of
// correction for the other modes. Returns the coefficient and writes the
// unbiased exponent.
std::uint64_t roundInteger(std::uint64_t m, bool negative, int p, int* exponent, int* flags)
{
    const int q = digitCount64(m);
    const int x = q - p;
    std::uint64_t c;
    int carry;
    RoundingIndicators r{};
    if (q <= 19) {
        roundCoefficient64(q, x, m, &c, &carry, &r);
    }
    else {
        std::uint64_t words[2] = {m, 0};
        std::uint64_t result[2];
        roundCoefficient128(q, x, words, result, &carry, &r);
        c = result[0];
    }
    *exponent = x + carry;
    if (!fma128::anySet(r)) {
        return c;
    }
    *flags |= DEC_FLAG_INEXACT;
    unsigned mode = decimalRoundingMode;
    if (negative && (mode == DEC_ROUND_DOWNWARD || mode == DEC_ROUND_UPWARD)) {
        mode = DEC_ROUND_DOWNWARD + DEC_ROUND_UPWARD - mode;  // now it speaks of the magnitude
    }
    if ((mode == DEC_ROUND_UPWARD && (r.inexactRoundedDown | r.midpointRoundedDown))
        || (mode == DEC_ROUND_NEAREST_AWAY && r.midpointRoundedDown)) {
        if (++c == powersOfTen64[p]) {
            c = powersOfTen64[p - 1];
            ++*exponent;
        }
    }
    else if ((mode == DEC_ROUND_DOWNWARD || mode == DEC_ROUND_TOWARD_ZERO)
             && (r.midpointRoundedUp | r.inexactRoundedUp)) {
        if (c == powersOfTen64[p - 1]) {
            c = powersOfTen64[p];
            --*exponent;
        }
        --c;
    }
    return c;
}

std::uint64_t magnitude(std::int64_t value)
{
    const std::uint64_t bits = static_cast<std::uint64_t>(value);
    return value < 0 ? 0 - bits : bits;
}

Bid32 fromMagnitude32(std::uint64_t m, bool negative, int* flags)
{
    const Bid32 sign = negative ? 0x80000000u : 0;
    if (m < k_TEN_TO_7) {
        return packBid32Fast(sign, 101, static_cast<std::uint32_t>(m));
    }
    int exponent;
    const std::uint64_t c = roundInteger(m, negative, 7, &exponent, flags);
    return packBid32Fast(sign, 101 + exponent, static_cast<std::uint32_t>(c));
}

Bid64 fromMagnitude64(std::uint64_t m, bool negative, int* flags)
{
    const Bid64 sign = negative ? k_SIGN64 : 0;
    if (m < k_TEN_TO_16) {
        return packBid64Fast(sign, 398, m);
    }
    int exponent;
    const std::uint64_t c = roundInteger(m, negative, 16, &exponent, flags);
    return packBid64Fast(sign, 398 + exponent, c);
}

Bid128* fromMagnitude128(Bid128* result, std::uint64_t m, bool negative)
{
    result->low = m;
    result->high = (negative ? k_SIGN64 : 0) | static_cast<std::uint64_t>(6176) << 49;
    return result;
}

}  // namespace

Bid64 bid32ToBid64(Bid32 x, int* flags)
{
    Bid32 sign;
    int exponent;
    std::uint32_t coefficient;
    const std::uint64_t sign64 = static_cast<std::uint64_t>(x & 0x80000000u) << 32;
    if (unpackBid32(&sign, &exponent, &coefficient, x) != 0 || coefficient == 0) {
        return packBid64SmallCoefficient(sign64, exponent + k_BIAS_32_TO_64, coefficient);
    }
    if ((coefficient & k_NAN32) != k_NAN32) {
        return sign64 | k_INFINITY64;
    }
    if (coefficient & k_SIGNALLING32) {
        *flags |= DEC_FLAG_INVALID;
    }
    return sign64 | k_NAN64 | (coefficient & 0x000FFFFFu) * k_TEN_TO_9;
}

Bid128* bid64ToBid128(Bid128* result, Bid64 x, int* flags)
{
    Bid64 sign;
    int exponent;
    std::uint64_t coefficient;
    if (unpackBid64(&sign, &exponent, &coefficient, x) != 0 || coefficient == 0) {
        const std::uint64_t words[2] = {coefficient, 0};
        return packBid128Fast(result, sign, exponent + k_BIAS_64_TO_128, words);
    }
    if ((coefficient & k_NAN64) != k_NAN64) {
        result->low = 0;
        result->high = sign | k_INFINITY64;
        return result;
    }
    if (coefficient & k_SIGNALLING64) {
        *flags |= DEC_FLAG_INVALID;
    }
    std::uint64_t high;
    mul64x64(coefficient & 0x0003FFFFFFFFFFFFull, k_TEN_TO_18, &result->low, &high);
    result->high = sign | k_NAN64 | high;
    return result;
}

Bid32 bid64ToBid32(Bid64 x, int* flags)
{
    Bid64 sign;
    int exponent;
    std::uint64_t coefficient;
    const Bid32 sign32 = static_cast<Bid32>(x >> 32) & 0x80000000u;
    if (unpackBid64(&sign, &exponent, &coefficient, x) == 0) {
        if (coefficient == 0) {
            return packBid32Fast(sign32, clampExponent(exponent - k_BIAS_32_TO_64, k_TOP32), 0);
        }
        if ((coefficient & k_NAN64) != k_NAN64) {
            return sign32 | k_INFINITY32;
        }
        if (coefficient & k_SIGNALLING64) {
            *flags |= DEC_FLAG_INVALID;
        }
        return sign32 | k_NAN32 | static_cast<Bid32>((coefficient & 0x0003FFFFFFFFFFFFull) / k_TEN_TO_9);
    }
    const unsigned rounding = decimalRoundingMode;
    exponent -= k_BIAS_32_TO_64;
    if (coefficient < k_TEN_TO_7) {
        return packBid32(sign32, exponent, coefficient, rounding, flags);
    }
    const std::uint64_t q = narrowCoefficient(digitCount64(coefficient), 7, &exponent, flags, [&](int k, bool* exact) {
        return roundQuotient64(coefficient, k, sign, rounding, exact);
    });
    return packBid32(sign32, exponent, q, rounding, flags);
}

Bid64 bid128ToBid64(const Bid128* x, int* flags)
{
    std::uint64_t sign;
    int exponent;
    std::uint64_t c[2];
    if (unpackBid128(&sign, &exponent, c, x) == 0) {
        if ((c[1] & k_INFINITY64) != k_INFINITY64) {
            return packBid64SmallCoefficient(sign, clampExponent(exponent - k_BIAS_64_TO_128, k_TOP64), 0);
        }
        if ((c[1] & k_NAN64) != k_NAN64) {
            return sign | k_INFINITY64;
        }
        if (c[1] & k_SIGNALLING64) {
            *flags |= DEC_FLAG_INVALID;
        }
        // The payload (below 10^33) divided by 10^18, truncated.
        const std::uint64_t payload[2] = {c[0], c[1] & 0x00003FFFFFFFFFFFull};
        bool exact;
        return sign | k_NAN64 | roundQuotient128(payload, 18, 0, DEC_ROUND_TOWARD_ZERO, &exact);
    }
    const unsigned rounding = decimalRoundingMode;
    exponent -= k_BIAS_64_TO_128;
    if (c[1] == 0 && c[0] < k_TEN_TO_16) {
        return packBid64(sign, exponent, c[0], rounding, flags);
    }
    const int digits = fma128::digitCount(Uint256{{c[0], c[1], 0, 0}});
    const std::uint64_t q = narrowCoefficient(digits, 16, &exponent, flags, [&](int k, bool* exact) {
        return roundQuotient128(c, k, sign, rounding, exact);
    });
    return packBid64(sign, exponent, q, rounding, flags);
}


Bid32 bid32FromInt32(std::int32_t value, int* flags) { return fromMagnitude32(magnitude(value), value < 0, flags); }

Bid32 bid32FromUint32(std::uint32_t value, int* flags) { return fromMagnitude32(value, false, flags); }

Bid32 bid32FromInt64(std::int64_t value, int* flags) { return fromMagnitude32(magnitude(value), value < 0, flags); }

Bid32 bid32FromUint64(std::uint64_t value, int* flags) { return fromMagnitude32(value, false, flags); }

Bid64 bid64FromInt32(std::int32_t value)
{
    return packBid64SmallCoefficient(value < 0 ? k_SIGN64 : 0, 398, magnitude(value));
}

Bid64 bid64FromUint32(std::uint32_t value) { return packBid64SmallCoefficient(0, 398, value); }

Bid64 bid64FromInt64(std::int64_t value, int* flags) { return fromMagnitude64(magnitude(value), value < 0, flags); }

Bid64 bid64FromUint64(std::uint64_t value, int* flags) { return fromMagnitude64(value, false, flags); }

Bid128* bid128FromInt32(Bid128* result, std::int32_t value)
{
    return fromMagnitude128(result, magnitude(value), value < 0);
}

Bid128* bid128FromUint32(Bid128* result, std::uint32_t value) { return fromMagnitude128(result, value, false); }

Bid128* bid128FromInt64(Bid128* result, std::int64_t value)
{
    return fromMagnitude128(result, magnitude(value), value < 0);
}

Bid128* bid128FromUint64(Bid128* result, std::uint64_t value) { return fromMagnitude128(result, value, false); }

}  // namespace qvlink::foundation
