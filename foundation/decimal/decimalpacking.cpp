#include "foundation/decimal/decimalpacking.h"

#include "foundation/decimal/wideinteger.h"

#include <climits>

namespace foundation {
namespace {

constexpr const DecimalPackingTables& T = decimalPackingTables;

// 10^33 and 10^34, high and low words.
constexpr std::uint64_t k_TEN_TO_33_HIGH = 0x0000314DC6448D93ull;
constexpr std::uint64_t k_TEN_TO_33_LOW = 0x38C15B0A00000000ull;
constexpr std::uint64_t k_TEN_TO_34_HIGH = 0x0001ED09BEAD87C0ull;
constexpr std::uint64_t k_TEN_TO_34_LOW = 0x378D8E6400000000ull;

constexpr std::uint64_t k_SIGN64 = 0x8000000000000000ull;

// The exponent one higher after a carry; an exponent that cannot grow is
// far above the range either way.
int nextExponent(int exponent) { return exponent < INT_MAX ? exponent + 1 : exponent; }

// The rounding code that speaks of the magnitude: for a negative value
// downward and upward change places.
unsigned effectiveCode(bool negative, unsigned rounding)
{
    if (negative && (rounding == DEC_ROUND_DOWNWARD || rounding == DEC_ROUND_UPWARD)) {
        return DEC_ROUND_DOWNWARD + DEC_ROUND_UPWARD - rounding;
    }
    return rounding;
}

// Whether the overflow result is infinity (else the largest finite
// magnitude) for this code and sign.
bool overflowsToInfinity(bool negative, unsigned rounding)
{
    const unsigned code = effectiveCode(negative, rounding);
    return code == DEC_ROUND_NEAREST_EVEN || code == DEC_ROUND_NEAREST_AWAY || code == DEC_ROUND_UPWARD;
}

// The flags of a result rounded below the range: with DEC_FLAG_INEXACT
// already present the result counts as inexact whatever `exact` says.
void raiseBelowRange(bool exact, int* flags)
{
    if (*flags & DEC_FLAG_INEXACT) {
        *flags |= DEC_FLAG_UNDERFLOW;
    }
    else if (!exact) {
        *flags |= DEC_FLAG_INEXACT | DEC_FLAG_UNDERFLOW;
    }
}

// Below a tenth of the smallest non-zero magnitude: 1 (the smallest
// magnitude) when the code rounds the magnitude up, else 0.
std::uint64_t deepUnderflow(bool isZero, unsigned code, int* flags)
{
    if (isZero) {
        raiseBelowRange(true, flags);
        return 0;
    }
    *flags |= DEC_FLAG_UNDERFLOW | DEC_FLAG_INEXACT;
    return code == DEC_ROUND_UPWARD ? 1 : 0;
}

// The quotient of v = C + addend by 10^k, with ties taken back to even and
// the exactness of C mod 10^k, from F (the s bits below the quotient) and
// the low part L of the product with R_k. `fractionZero`, `fractionHalf`
// and `fractionFull` say whether F is 0, 2^(s - 1) or 2^s - 1;
// `lowBelowReciprocal` whether L < R_k and `lowCarries` whether L + R_k
// carries out of the low part.
template <typename Quotient>
bool settle(unsigned code,
            Quotient* quotient,
            bool quotientOdd,
            bool fractionZero,
            bool fractionHalf,
            bool fractionFull,
            bool lowBelowReciprocal,
            bool lowCarries)
{
    switch (code) {
      case DEC_ROUND_NEAREST_EVEN:
        if (fractionZero && lowBelowReciprocal && quotientOdd) {
            quotient->decrement();
            return false;
        }
        return fractionHalf && lowBelowReciprocal;
      case DEC_ROUND_NEAREST_AWAY:
        return fractionHalf && lowBelowReciprocal;
      case DEC_ROUND_UPWARD:
        return fractionFull && lowCarries;
      default:
        return fractionZero && lowBelowReciprocal;
    }
}

struct Quotient64 {
    std::uint64_t value;
    void decrement() { --value; }
};

struct Quotient128 {
    std::uint64_t low;
    std::uint64_t high;
    void decrement()
    {
        high -= low == 0;
        --low;
    }
};

// Removes k = 1..8 digits from c (below 2^63) with the 64-bit reciprocals.
std::uint64_t removeDigits32(std::uint64_t c, int k, unsigned code, bool* exact)
{
    const std::uint64_t v = c + T.addends64[code][k];
    const std::uint64_t r = T.reciprocals64[k - 1];
    const int s = T.shifts64[k - 1];
    std::uint64_t low;
    std::uint64_t high;
    mul64x64(v, r, &low, &high);
    const std::uint64_t mask = (std::uint64_t{1} << s) - 1;
    const std::uint64_t f = high & mask;
    Quotient64 q{high >> s};
    *exact = settle(code, &q, (q.value & 1) != 0, f == 0, f == (std::uint64_t{1} << (s - 1)), f == mask,
                    low < r, low + r < low);
    return q.value;
}

// Removes k = 1..17 digits from c (with its addend below 2^64) with the
// 128-bit reciprocals: a 192-bit product whose top word holds F and Q.
std::uint64_t removeDigits64(std::uint64_t c, int k, unsigned code, bool* exact)
{
    const std::uint64_t v = c + T.addends64[code][k];
    const std::uint64_t* r = T.reciprocals128[k - 1];
    const int s = T.shifts128[k - 1];
    std::uint64_t product[3];
    mulWords<1, 2>(&v, r, product);
    const std::uint64_t mask = (std::uint64_t{1} << s) - 1;
    const std::uint64_t f = product[2] & mask;
    Quotient64 q{product[2] >> s};
    const bool lowBelow = product[1] < r[1] || (product[1] == r[1] && product[0] < r[0]);
    std::uint64_t sum[2] = {product[0], product[1]};
    const bool lowCarries = addWords<2>(sum, r) != 0;
    *exact = settle(code, &q, (q.value & 1) != 0, f == 0, f == (std::uint64_t{1} << (s - 1)), f == mask, lowBelow,
                    lowCarries);
    return q.value;
}

// Removes k = 1..34 digits from the two words of c, which receive the
// quotient: a 256-bit product with F in word 2, or across words 2 and 3
// when s_k is 64 or more.
void removeDigits128(std::uint64_t* c, int k, unsigned code, bool* exact)
{
    addWords<2>(c, T.addends128[code][k]);
    const std::uint64_t* r = T.reciprocals128[k - 1];
    const int s = T.shifts128[k - 1];
    std::uint64_t product[4];
    mulWords<2, 2>(c, r, product);
    Quotient128 q;
    bool fractionZero;
    bool fractionHalf;
    bool fractionFull;
    if (s < 64) {
        const std::uint64_t mask = (std::uint64_t{1} << s) - 1;
        const std::uint64_t f = product[2] & mask;
        q.low = (product[2] >> s) | (product[3] << (64 - s));
        q.high = product[3] >> s;
        fractionZero = f == 0;
        fractionHalf = f == (std::uint64_t{1} << (s - 1));
        fractionFull = f == mask;
    }
    else {
        const int t = s - 64;
        const std::uint64_t mask = (std::uint64_t{1} << t) - 1;
        const std::uint64_t f = product[3] & mask;
        q.low = product[3] >> t;
        q.high = 0;
        fractionZero = f == 0 && product[2] == 0;
        fractionHalf = t == 0 ? f == 0 && product[2] == k_SIGN64 : f == (std::uint64_t{1} << (t - 1)) && product[2] == 0;
        fractionFull = f == mask && product[2] == ~std::uint64_t{0};
    }
    const bool lowBelow = product[1] < r[1] || (product[1] == r[1] && product[0] < r[0]);
    std::uint64_t sum[2] = {product[0], product[1]};
    const bool lowCarries = addWords<2>(sum, r) != 0;
    *exact = settle(code, &q, (q.low & 1) != 0, fractionZero, fractionHalf, fractionFull, lowBelow, lowCarries);
    c[0] = q.low;
    c[1] = q.high;
}

// Below the 32-bit range, with the coefficient already extended when the
// caller has dropped digits: `extra` is 1 for the extension (k = 1 - e),
// 0 without it (k = -e).
Bid32 below32(Bid32 sign, int exponent, std::uint64_t coefficient, int extra, unsigned rounding, int* flags)
{
    const unsigned code = effectiveCode(sign != 0, rounding);
    bool exact;
    const std::uint64_t q = removeDigits32(coefficient, extra - exponent, code, &exact);
    raiseBelowRange(exact, flags);
    return sign | static_cast<Bid32>(q);
}

}  // namespace

Bid32 packBid32(Bid32 sign, int exponent, std::uint64_t coefficient, unsigned rounding, int* flags)
{
    if (coefficient > 9999999u) {
        coefficient = 1000000u;
        exponent = nextExponent(exponent);
    }
    if (static_cast<unsigned>(exponent) <= 191u) {
        return packBid32Fast(sign, exponent, static_cast<std::uint32_t>(coefficient));
    }
    if (exponent < 0) {
        if (exponent < -7) {
            return sign
                   | static_cast<Bid32>(deepUnderflow(coefficient == 0, effectiveCode(sign != 0, rounding), flags));
        }
        return below32(sign, exponent, coefficient, 0, rounding, flags);
    }
    if (coefficient == 0) {
        return packBid32Fast(sign, 191, 0);
    }
    while (coefficient < 1000000u && exponent > 191) {
        coefficient *= 10;
        --exponent;
    }
    if (exponent > 191) {
        *flags |= DEC_FLAG_OVERFLOW | DEC_FLAG_INEXACT;
        return sign | (overflowsToInfinity(sign != 0, rounding) ? 0x78000000u : 0x77F8967Fu);
    }
    return packBid32Fast(sign, exponent, static_cast<std::uint32_t>(coefficient));
}

Bid32 packBid32Underflow(Bid32 sign, int exponent, std::uint64_t coefficient, int sticky, unsigned rounding,
                         int* flags)
{
    if (coefficient > 9999999u) {
        coefficient = 1000000u;
        exponent = nextExponent(exponent);
    }
    if (exponent >= 0) {
        return packBid32(sign, exponent, coefficient, rounding, flags);
    }
    if (exponent < -7) {
        return sign
               | static_cast<Bid32>(
                   deepUnderflow(coefficient == 0 && sticky == 0, effectiveCode(sign != 0, rounding), flags));
    }
    return below32(sign, exponent, 10 * coefficient + (sticky != 0 ? 1 : 0), 1, rounding, flags);
}

Bid64 packBid64(Bid64 sign, int exponent, std::uint64_t coefficient, unsigned rounding, int* flags)
{
    if (coefficient > 9999999999999999ull) {
        coefficient = 1000000000000000ull;
        exponent = nextExponent(exponent);
    }
    if (static_cast<unsigned>(exponent) <= 767u) {
        return packBid64Fast(sign, exponent, coefficient);
    }
    if (exponent < 0) {
        const unsigned code = effectiveCode(sign != 0, rounding);
        if (exponent < -16) {
            return sign | deepUnderflow(coefficient == 0, code, flags);
        }
        bool exact;
        const std::uint64_t q = removeDigits64(coefficient, -exponent, code, &exact);
        raiseBelowRange(exact, flags);
        return sign | q;
    }
    if (coefficient == 0) {
        return packBid64Fast(sign, 767, 0);
    }
    while (coefficient < 1000000000000000ull && exponent > 767) {
        coefficient *= 10;
        --exponent;
    }
    if (exponent > 767) {
        *flags |= DEC_FLAG_OVERFLOW | DEC_FLAG_INEXACT;
        return sign | (overflowsToInfinity(sign != 0, rounding) ? 0x7800000000000000ull : 0x77FB86F26FC0FFFFull);
    }
    return packBid64Fast(sign, exponent, coefficient);
}

Bid64 packBid64Underflow(Bid64 sign, int exponent, std::uint64_t coefficient, std::uint64_t sticky,
                         unsigned rounding, int* flags)
{
    const unsigned code = effectiveCode(sign != 0, rounding);
    if (exponent < -16) {
        return sign | deepUnderflow(coefficient == 0 && sticky == 0, code, flags);
    }
    bool exact;
    const std::uint64_t q = removeDigits64(10 * coefficient + (sticky != 0 ? 1 : 0), 1 - exponent, code, &exact);
    raiseBelowRange(exact, flags);
    return sign | q;
}

Bid128* packBid128(Bid128* result,
                   std::uint64_t sign,
                   int exponent,
                   std::uint64_t* coefficient,
                   const unsigned* rounding,
                   int* flags)
{
    if (coefficient[1] == k_TEN_TO_34_HIGH && coefficient[0] == k_TEN_TO_34_LOW) {
        coefficient[0] = k_TEN_TO_33_LOW;
        coefficient[1] = k_TEN_TO_33_HIGH;
        exponent = nextExponent(exponent);
    }
    if (static_cast<unsigned>(exponent) <= 12287u) {
        return packBid128Fast(result, sign, exponent, coefficient);
    }
    if (exponent < 0) {
        std::uint64_t copy[2] = {coefficient[0], coefficient[1]};
        return packBid128Underflow(result, sign, exponent, copy, rounding, flags);
    }
    if (exponent - 34 <= 12287) {
        while ((coefficient[1] < k_TEN_TO_33_HIGH || (coefficient[1] == k_TEN_TO_33_HIGH && coefficient[0] < k_TEN_TO_33_LOW))
               && exponent > 12287) {
            std::uint64_t low;
            std::uint64_t carry;
            mul64x64(coefficient[0], 10, &low, &carry);
            coefficient[0] = low;
            coefficient[1] = coefficient[1] * 10 + carry;
            --exponent;
        }
    }
    if (exponent > 12287) {
        if ((coefficient[0] | coefficient[1]) == 0) {
            result->low = 0;
            result->high = sign | 0x5FFE000000000000ull;
            return result;
        }
        *flags |= DEC_FLAG_OVERFLOW | DEC_FLAG_INEXACT;
        if (overflowsToInfinity(sign != 0, *rounding)) {
            result->low = 0;
            result->high = sign | 0x7800000000000000ull;
        }
        else {
            result->low = 0x378D8E63FFFFFFFFull;
            result->high = sign | 0x5FFFED09BEAD87C0ull;
        }
        return result;
    }
    return packBid128Fast(result, sign, exponent, coefficient);
}

Bid128* packBid128Underflow(Bid128* result,
                            std::uint64_t sign,
                            int exponent,
                            std::uint64_t* coefficient,
                            const unsigned* rounding,
                            int* flags)
{
    const unsigned code = effectiveCode(sign != 0, *rounding);
    result->high = sign;
    if (exponent < -34) {
        result->low = deepUnderflow((coefficient[0] | coefficient[1]) == 0, code, flags);
        return result;
    }
    bool exact;
    removeDigits128(coefficient, -exponent, code, &exact);
    raiseBelowRange(exact, flags);
    result->low = coefficient[0];
    result->high = sign | coefficient[1];
    return result;
}

}  // namespace foundation
