#include "foundation/decimal/decimaladdition.h"

#include "foundation/decimal/coefficientrounding.h"
#include "foundation/decimal/decimalfma.h"
#include "foundation/decimal/decimaltables.h"
#include "foundation/decimal/directedrounding.h"
#include "foundation/decimal/fmaaddandround.h"
#include "foundation/decimal/wideinteger.h"

namespace qvlink::foundation {

using namespace fma128;

namespace {

constexpr std::uint64_t k_NAN = 0x7C00000000000000ull;
constexpr std::uint64_t k_INFINITY = 0x7800000000000000ull;
// 1E0, the factor that turns the fused multiply-add into a sum.
constexpr Bid128 k_ONE = {1, 0x3040000000000000ull};

// At least one operand is a NaN or an infinity.
Bid128 addSpecial(const Bid128& x, const Bid128& y, int* flags)
{
    if (isNan(x)) {
        if (isSignaling(x) || isSignaling(y)) {
            *flags |= DEC_FLAG_INVALID;
        }
        return quietNan(x);
    }
    if (isNan(y)) {
        if (isSignaling(y)) {
            *flags |= DEC_FLAG_INVALID;
        }
        return quietNan(y);
    }
    const bool xInfinite = isInfinite(x);
    const bool yInfinite = isInfinite(y);
    if (xInfinite && yInfinite && ((x.high ^ y.high) & k_SIGN) != 0) {
        *flags |= DEC_FLAG_INVALID;
        return {0, k_NAN};
    }
    return {0, ((xInfinite ? x.high : y.high) & k_SIGN) | k_INFINITY};
}

// One operand or both are zero: the exact sum, as close to the smaller
// exponent as 34 digits allow.
Bid128 addZero(const Finite& a, const Finite& b, bool aZero, bool bZero)
{
    const int smaller = a.exponent < b.exponent ? a.exponent : b.exponent;
    if (aZero && bZero) {
        std::uint64_t sign = a.sign & b.sign;
        if (a.sign != b.sign && decimalRoundingMode == DEC_ROUND_DOWNWARD) {
            sign = k_SIGN;
        }
        return packFinite(sign, smaller, Uint256{});
    }
    const Finite& n = aZero ? b : a;
    const int room = k_PRECISION - digitCount(n.coefficient);
    const int k = room < n.exponent - smaller ? room : n.exponent - smaller;
    return packFinite(n.sign, n.exponent - k, mulPowerOfTen(n.coefficient, k));
}

// b lies entirely below half a unit of the last place of a padded to 34
// digits (delta >= 35): the result is the padded a or a neighbour, always
// inexact. Worked out to nearest-even with its indicator, then corrected for
// the mode. `a` sits at the larger exponent.
Bid128 addFarBelow(const Finite& a, const Finite& b, int q1, int q2, int delta, int* flags)
{
    const int k = k_PRECISION - q1;
    Uint256 c = mulPowerOfTen(a.coefficient, k);
    int e = a.exponent - k;
    RoundingIndicators r{};
    if (a.sign == b.sign) {
        r.inexactRoundedDown = 1;
    }
    else if (delta == k_PRECISION + 1 && c.w[1] == powersOfTen128[33 - 20][1] && c.w[0] == powersOfTen128[33 - 20][0]) {
        // Just below a power of ten: the exact difference may lie nearer
        // to 34 nines one exponent lower. b's leading digit is then the
        // first digit below that finer last place.
        const int side = compareWithHalf(b.coefficient, q2);
        if (side > 0) {
            c = {{powersOfTen128[34 - 20][0] - 1, powersOfTen128[34 - 20][1], 0, 0}};
            --e;
            r.inexactRoundedDown = 1;
        }
        else if (side == 0) {
            r.midpointRoundedUp = 1;
        }
        else {
            r.inexactRoundedUp = 1;
        }
    }
    else {
        r.inexactRoundedUp = 1;
    }

    const unsigned mode = decimalRoundingMode;
    if (mode == DEC_ROUND_NEAREST_EVEN) {
        // No carry to nearest-even, so the exponent stays in range.
        *flags |= DEC_FLAG_INEXACT;
        return packFinite(a.sign, e, c);
    }
    Bid128 result = {c.w[0], a.sign | c.w[1]};
    fixDirectedRounding128(mode, r, e, &result, flags);
    return result;
}

// The exact sum `c` of q = 35..38 digits (two words) at the unbiased
// exponent e, rounded to 34 digits in the mode: one reciprocal
// multiplication, then the correction for the mode or the overflow. Such a
// sum is never tiny, and its rounded coefficient has 34 digits, so no
// exponent is nearer the preferred one.
Bid128 roundLongSum(std::uint64_t sign, int e, int q, std::uint64_t* c, int* flags)
{
    RoundingIndicators r{};
    std::uint64_t rounded[2];
    int carry;
    const int x = q - k_PRECISION;
    roundCoefficient128(q, x, c, rounded, &carry, &r);
    e += x + carry;
    const unsigned mode = decimalRoundingMode;
    if (mode != DEC_ROUND_NEAREST_EVEN) {
        Bid128 result = {rounded[0], sign | rounded[1]};
        fixDirectedRounding128(mode, r, e, &result, flags);
        return result;
    }
    if (anySet(r)) {
        *flags |= DEC_FLAG_INEXACT;
    }
    if (e > k_MAX_EXPONENT) {
        *flags |= DEC_FLAG_OVERFLOW | DEC_FLAG_INEXACT;
        return {0, sign | k_INFINITY};
    }
    Bid128 result;
    packBid128Fast(&result, sign, e + k_BIAS, rounded);
    return result;
}

}  // namespace

Bid128 bid128Add(Bid128 x, Bid128 y, int* flags)
{
    if ((x.high & k_INFINITY) == k_INFINITY || (y.high & k_INFINITY) == k_INFINITY) {
        return addSpecial(x, y, flags);
    }
    Finite a = unpackFinite(x);
    Finite b = unpackFinite(y);
    const bool aZero = isZero(a.coefficient);
    const bool bZero = isZero(b.coefficient);
    if (aZero || bZero) {
        return addZero(a, b, aZero, bZero);
    }

    // From here a has the larger exponent (equal exponents keep the order).
    if (a.exponent < b.exponent) {
        const Finite t = a;
        a = b;
        b = t;
    }
    const int distance = a.exponent - b.exponent;
    const std::uint64_t* largest = powersOfTen128[34 - 20];

    std::uint64_t low = 0;
    std::uint64_t high = 0;
    bool narrow = false;
    if (distance < 20) {
        // a * 10^distance; with a < 2^113 the third word is small.
        std::uint64_t middle;
        std::uint64_t top;
        mul64x64(a.coefficient.w[0], powersOfTen64[distance], &low, &high);
        mul64x64(a.coefficient.w[1], powersOfTen64[distance], &middle, &top);
        high += middle;
        top += high < middle;
        narrow = top == 0 && (a.sign != b.sign || high + b.coefficient.w[1] + 1 > high);
    }
    if (narrow) {
        // The common case in two words: the sum cannot carry out of them.
        std::uint64_t sign = a.sign;
        if (a.sign == b.sign) {
            const std::uint64_t sumLow = low + b.coefficient.w[0];
            high += b.coefficient.w[1] + (sumLow < low);
            low = sumLow;
        }
        else if (high > b.coefficient.w[1] || (high == b.coefficient.w[1] && low >= b.coefficient.w[0])) {
            high -= b.coefficient.w[1] + (low < b.coefficient.w[0]);
            low -= b.coefficient.w[0];
        }
        else {
            sign = b.sign;
            high = b.coefficient.w[1] - high - (b.coefficient.w[0] < low);
            low = b.coefficient.w[0] - low;
        }
        if ((low | high) == 0) {
            return cancellationZero(b.exponent, decimalRoundingMode);
        }
        if (high < largest[1] || (high == largest[1] && low < largest[0])) {
            // Exact, at the preferred exponent.
            return {low, sign | (static_cast<std::uint64_t>(b.exponent + k_BIAS) << 49) | high};
        }
        const int q = digitCount({{low, high, 0, 0}});
        if (q <= 38) {
            std::uint64_t c[2] = {low, high};
            return roundLongSum(sign, b.exponent, q, c, flags);
        }
    }

    // Up to 36 places apart a scaled to b's exponent has at most 70 digits,
    // and so has the exact sum. Farther apart the leading digits decide:
    // within 34 places the sum still has at most 68 digits; beyond, b lies
    // below half a unit of a padded to 34 digits.
    if (distance > 36) {
        const int q1 = digitCount(a.coefficient);
        const int q2 = digitCount(b.coefficient);
        const int delta = (q1 + a.exponent) - (q2 + b.exponent);
        if (delta > k_PRECISION) {
            return addFarBelow(a, b, q1, q2, delta, flags);
        }
    }
    Uint256 sum;
    const std::uint64_t sign = addSigned(mulPowerOfTen(a.coefficient, distance), a.sign, b.coefficient, b.sign, &sum);
    if (isZero(sum)) {
        return cancellationZero(b.exponent, decimalRoundingMode);
    }
    if ((sum.w[2] | sum.w[3]) == 0) {
        if (sum.w[1] < largest[1] || (sum.w[1] == largest[1] && sum.w[0] < largest[0])) {
            return packFinite(sign, b.exponent, sum);
        }
        const int q = digitCount(sum);
        if (q <= 38) {
            return roundLongSum(sign, b.exponent, q, sum.w, flags);
        }
    }
    // Too long for 34 digits: one rounding of the exact sum (never tiny:
    // its last digit is at or above the smallest exponent).
    RoundingIndicators r{};
    Bid128 result;
    roundSum128(sum, sign, b.exponent, b.exponent, decimalRoundingMode, &r, flags, &result);
    return result;
}

namespace {

// The caller's copy of y changes sign, unless it is a NaN.
Bid128 negated(Bid128 y)
{
    if ((y.high & k_NAN) != k_NAN) {
        y.high ^= k_SIGN;
    }
    return y;
}

}  // namespace

Bid128 bid128Sub(Bid128 x, Bid128 y, int* flags) { return bid128Add(x, negated(y), flags); }

Bid128 bid128Add64x64(Bid64 x, Bid64 y, int* flags)
{
    const Bid128 wx = widenBid64(x, flags);
    return bid128Add(wx, widenBid64(y, flags), flags);
}

Bid128 bid128Add64x128(Bid64 x, Bid128 y, int* flags) { return bid128Add(widenBid64(x, flags), y, flags); }

Bid128 bid128Add128x64(Bid128 x, Bid64 y, int* flags) { return bid128Add(x, widenBid64(y, flags), flags); }

Bid128 bid128Sub64x64(Bid64 x, Bid64 y, int* flags)
{
    const Bid128 wx = widenBid64(x, flags);
    return bid128Sub(wx, widenBid64(y, flags), flags);
}

Bid128 bid128Sub64x128(Bid64 x, Bid128 y, int* flags) { return bid128Sub(widenBid64(x, flags), y, flags); }

Bid128 bid128Sub128x64(Bid128 x, Bid64 y, int* flags) { return bid128Sub(x, widenBid64(y, flags), flags); }

Bid64 bid64Add128x128(Bid128 x, Bid128 y, int* flags) { return bid64Fma128x128x128(k_ONE, x, y, flags); }

Bid64 bid64Add64x128(Bid64 x, Bid128 y, int* flags) { return bid64Add128x128(widenBid64(x, flags), y, flags); }

Bid64 bid64Add128x64(Bid128 x, Bid64 y, int* flags) { return bid64Add128x128(x, widenBid64(y, flags), flags); }

Bid64 bid64Sub128x128(Bid128 x, Bid128 y, int* flags) { return bid64Fma128x128x128(k_ONE, x, negated(y), flags); }

Bid64 bid64Sub64x128(Bid64 x, Bid128 y, int* flags) { return bid64Sub128x128(widenBid64(x, flags), y, flags); }

Bid64 bid64Sub128x64(Bid128 x, Bid64 y, int* flags) { return bid64Sub128x128(x, widenBid64(y, flags), flags); }

}  // namespace qvlink::foundation
