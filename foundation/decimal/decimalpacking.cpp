#include "foundation/decimal/decimalpacking.h"

#include "foundation/decimal/decimaltables.h"
#include "foundation/decimal/wideinteger.h"

#include <climits>

namespace qvlink::foundation {
namespace {

constexpr const DecimalPackingTables& T = decimalPackingTables;

// 10^33 and 10^34, two words each, low first.
const std::uint64_t* const k_TEN_TO_33 = powersOfTen128[33 - 20];
const std::uint64_t* const k_TEN_TO_34 = powersOfTen128[34 - 20];

// 10^k (k = 0..38) as two words, low first.
void powerOfTen128(int k, std::uint64_t* out)
{
    if (k < 20) {
        out[0] = powersOfTen64[k];
        out[1] = 0;
    }
    else {
        out[0] = powersOfTen128[k - 20][0];
        out[1] = powersOfTen128[k - 20][1];
    }
}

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

// Whether the 128-bit low part L of a product is below R_k, and whether
// L + R_k carries out of it.
void readLowPart(const std::uint64_t* product, const std::uint64_t* r, bool* below, bool* carries)
{
    *below = compareWords<2>(product, r) < 0;
    std::uint64_t sum[2] = {product[0], product[1]};
    *carries = addWords<2>(sum, r) != 0;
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
    bool lowBelow;
    bool lowCarries;
    readLowPart(product, r, &lowBelow, &lowCarries);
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
        fractionHalf = f == (std::uint64_t{1} << (t - 1)) && product[2] == 0;  // t >= 2: s_k is never 64
        fractionFull = f == mask && product[2] == ~std::uint64_t{0};
    }
    bool lowBelow;
    bool lowCarries;
    readLowPart(product, r, &lowBelow, &lowCarries);
    *exact = settle(code, &q, (q.low & 1) != 0, fractionZero, fractionHalf, fractionFull, lowBelow, lowCarries);
    c[0] = q.low;
    c[1] = q.high;
}

// What tells the 32- and 64-bit formats apart.
struct Format32 {
    using Word = Bid32;
    static constexpr int k_DIGITS = 7;
    static constexpr int k_TOP = 191;                             // largest biased exponent
    static constexpr std::uint64_t k_LARGEST_COEFFICIENT = 9999999u;
    static constexpr std::uint64_t k_SHORTEST_FULL = 1000000u;   // 10^(digits - 1)
    static constexpr Word k_LARGEST = 0x77F8967Fu;
    static constexpr Word k_INFINITY = 0x78000000u;
    static Word fast(Word sign, int exponent, std::uint64_t c)
    {
        return packBid32Fast(sign, exponent, static_cast<std::uint32_t>(c));
    }
    static std::uint64_t removeDigits(std::uint64_t c, int k, unsigned code, bool* exact)
    {
        return removeDigits32(c, k, code, exact);
    }
};

struct Format64 {
    using Word = Bid64;
    static constexpr int k_DIGITS = 16;
    static constexpr int k_TOP = 767;
    static constexpr std::uint64_t k_LARGEST_COEFFICIENT = 9999999999999999ull;
    static constexpr std::uint64_t k_SHORTEST_FULL = 1000000000000000ull;
    static constexpr Word k_LARGEST = 0x77FB86F26FC0FFFFull;
    static constexpr Word k_INFINITY = 0x7800000000000000ull;
    static Word fast(Word sign, int exponent, std::uint64_t c) { return packBid64Fast(sign, exponent, c); }
    static std::uint64_t removeDigits(std::uint64_t c, int k, unsigned code, bool* exact)
    {
        return removeDigits64(c, k, code, exact);
    }
};

// Below the range (exponent < 0). `extra` is 1 when the coefficient has
// been extended by the sticky digit (k = 1 - e digits go), else 0 (k = -e);
// `isZero` says whether the value, dropped digits included, is zero.
template <typename F>
typename F::Word belowRange(typename F::Word sign,
                            int exponent,
                            std::uint64_t coefficient,
                            bool isZero,
                            int extra,
                            unsigned rounding,
                            int* flags)
{
    using Word = typename F::Word;
    const unsigned code = effectiveCode(sign != 0, rounding);
    if (exponent < -F::k_DIGITS) {
        return sign | static_cast<Word>(deepUnderflow(isZero, code, flags));
    }
    bool exact;
    const std::uint64_t q = F::removeDigits(coefficient, extra - exponent, code, &exact);
    raiseBelowRange(exact, flags);
    return sign | static_cast<Word>(q);
}

template <typename F>
typename F::Word packSmall(typename F::Word sign, int exponent, std::uint64_t coefficient, unsigned rounding,
                           int* flags)
{
    if (coefficient > F::k_LARGEST_COEFFICIENT) {
        coefficient = F::k_SHORTEST_FULL;
        exponent = nextExponent(exponent);
    }
    if (static_cast<unsigned>(exponent) <= static_cast<unsigned>(F::k_TOP)) {
        return F::fast(sign, exponent, coefficient);
    }
    if (exponent < 0) {
        return belowRange<F>(sign, exponent, coefficient, coefficient == 0, 0, rounding, flags);
    }
    if (coefficient == 0) {
        return F::fast(sign, F::k_TOP, 0);
    }
    // Bringing the exponent down by d appends d zeros, which fit when the
    // coefficient has at most digits - d digits; otherwise the value lies
    // above the largest finite magnitude.
    const int d = exponent - F::k_TOP;
    if (d < F::k_DIGITS && coefficient < powersOfTen64[F::k_DIGITS - d]) {
        return F::fast(sign, F::k_TOP, coefficient * powersOfTen64[d]);
    }
    *flags |= DEC_FLAG_OVERFLOW | DEC_FLAG_INEXACT;
    return sign | (overflowsToInfinity(sign != 0, rounding) ? F::k_INFINITY : F::k_LARGEST);
}

}  // namespace

Bid32 packBid32(Bid32 sign, int exponent, std::uint64_t coefficient, unsigned rounding, int* flags)
{
    return packSmall<Format32>(sign, exponent, coefficient, rounding, flags);
}

Bid32 packBid32Underflow(Bid32 sign, int exponent, std::uint64_t coefficient, int sticky, unsigned rounding,
                         int* flags)
{
    if (coefficient > Format32::k_LARGEST_COEFFICIENT) {
        coefficient = Format32::k_SHORTEST_FULL;
        exponent = nextExponent(exponent);
    }
    if (exponent >= 0) {
        return packBid32(sign, exponent, coefficient, rounding, flags);
    }
    const std::uint64_t tail = sticky != 0 ? 1 : 0;
    return belowRange<Format32>(sign, exponent, 10 * coefficient + tail, (coefficient | tail) == 0, 1, rounding,
                                flags);
}

Bid64 packBid64(Bid64 sign, int exponent, std::uint64_t coefficient, unsigned rounding, int* flags)
{
    return packSmall<Format64>(sign, exponent, coefficient, rounding, flags);
}

Bid64 packBid64Underflow(Bid64 sign, int exponent, std::uint64_t coefficient, std::uint64_t sticky,
                         unsigned rounding, int* flags)
{
    const std::uint64_t tail = sticky != 0 ? 1 : 0;
    return belowRange<Format64>(sign, exponent, 10 * coefficient + tail, (coefficient | tail) == 0, 1, rounding,
                                flags);
}

Bid128* packBid128(Bid128* result,
                   std::uint64_t sign,
                   int exponent,
                   std::uint64_t* coefficient,
                   const unsigned* rounding,
                   int* flags)
{
    if (compareWords<2>(coefficient, k_TEN_TO_34) == 0) {
        coefficient[0] = k_TEN_TO_33[0];
        coefficient[1] = k_TEN_TO_33[1];
        exponent = nextExponent(exponent);
    }
    if (static_cast<unsigned>(exponent) <= 12287u) {
        return packBid128Fast(result, sign, exponent, coefficient);
    }
    if (exponent < 0) {
        std::uint64_t copy[2] = {coefficient[0], coefficient[1]};
        return packBid128Underflow(result, sign, exponent, copy, rounding, flags);
    }
    // Above the range: d zeros appended bring the exponent down to the
    // largest when the coefficient has at most 34 - d digits; a zero takes
    // the largest exponent.
    const int d = exponent - 12287;
    if ((coefficient[0] | coefficient[1]) == 0) {
        result->low = 0;
        result->high = sign | 0x5FFE000000000000ull;
        return result;
    }
    if (d < 34) {
        std::uint64_t limit[2];
        std::uint64_t scale[2];
        powerOfTen128(34 - d, limit);
        if (compareWords<2>(coefficient, limit) < 0) {
            powerOfTen128(d, scale);
            std::uint64_t product[4];
            mulWords<2, 2>(coefficient, scale, product);
            coefficient[0] = product[0];
            coefficient[1] = product[1];
            return packBid128Fast(result, sign, 12287, coefficient);
        }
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

}  // namespace qvlink::foundation
