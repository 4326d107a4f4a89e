#ifndef FOUNDATION_DECIMAL_DECIMALWIDTHTRAITS_H
#define FOUNDATION_DECIMAL_DECIMALWIDTHTRAITS_H

// What the non-computational decimal routines (comparisons, classification,
// sign operations, total order) know of each width, so that each of them is
// written once: one inline decoding per width into kind, sign, biased
// exponent, coefficient or payload and canonicity, the masks of the word
// that holds the sign and the combination field (the whole word for 32 and
// 64 bits, the high word for 128), and the comparison of two magnitudes.
// Internal to the decimal code; everything is inline so that a routine
// built from it calls no other routine.
//
//            top word  small-form exponent at  payload bits  digits
//   Width32  32 bits   bit 23                  19-0          7
//   Width64  64 bits   bit 53                  49-0          16
//   Width128 64 bits   bit 49                  45-0 + low    34

#include <cstdint>

#include "foundation/decimal/decimalencoding.h"
#include "foundation/decimal/decimaltables.h"
#include "foundation/decimal/decimaltextparsing.h"
#include "foundation/decimal/wideinteger.h"

namespace qvlink::foundation {

// 10^k for k = 0..6 in 32 bits: the 32-bit comparisons, classification and
// total order scale by them.
inline constexpr std::uint32_t powersOfTen32[7] = {1u, 10u, 100u, 1000u, 10000u, 100000u, 1000000u};

namespace decimalwidth {

enum Kind { e_FINITE, e_INFINITY, e_QUIET_NAN, e_SIGNALING_NAN };

// One operand as the encoding rules read it.
template <typename Coefficient>
struct Decoded {
    Kind kind;
    bool negative;   // the sign bit, for every kind
    bool canonical;  // the encoding is the canonical one of its value
    bool zero;       // finite with a zero or non-canonical coefficient
    int exponent;    // finite: the biased exponent of the form's field
    // Finite: the coefficient (0 when non-canonical); NaN: the payload (0
    // when above the largest canonical payload).
    Coefficient coefficient;
};

// Masks of the top word of a format whose top word has B bits.
template <typename Top, int B>
struct TopMasks {
    static constexpr Top k_SIGN = Top(1) << (B - 1);
    static constexpr Top k_NAN = Top(0x1F) << (B - 6);
    static constexpr Top k_SIGNALING_NAN = Top(0x3F) << (B - 7);
    static constexpr Top k_INFINITY = Top(0x0F) << (B - 5);  // tested after NaN
    static constexpr Top k_LARGE_FORM = Top(0x03) << (B - 3);
    static constexpr Top k_INFINITY_LOWER = (Top(1) << (B - 6)) - 1;  // zero in a canonical infinity
    static constexpr Top k_QUIET_NAN_WORD = Top(0x1F) << (B - 6);
    static constexpr Top k_INFINITY_WORD = Top(0x1E) << (B - 6);
};

// The 32- and 64-bit formats: the operand is one word.
template <typename Word, int EXPONENT_BITS, int PAYLOAD_BITS, int DIGITS>
struct NarrowWidth : TopMasks<Word, sizeof(Word) * 8> {
    using Operand = Word;
    using Top = Word;
    using Coefficient = Word;
    static constexpr int k_BITS = sizeof(Word) * 8;
    static constexpr int k_DIGITS = DIGITS;
    static constexpr int k_SMALL_SHIFT = k_BITS - 1 - EXPONENT_BITS;
    static constexpr Word k_EXPONENT_MASK = (Word(1) << EXPONENT_BITS) - 1;
    static constexpr Word k_PAYLOAD = (Word(1) << PAYLOAD_BITS) - 1;
    static constexpr Word k_NAN_UNUSED = ((Word(1) << (k_BITS - 7)) - 1) & ~k_PAYLOAD;

    static Top top(Operand x) { return x; }
    static Operand withTop(Operand, Top top) { return top; }
    static Operand fromTop(Top top) { return top; }
    static bool identical(Operand x, Operand y) { return x == y; }
    static bool lowWordZero(Operand) { return true; }

    static Decoded<Word> decode(Operand x)
    {
        using M = TopMasks<Word, k_BITS>;
        if ((x & M::k_NAN) == M::k_NAN) {
            Decoded<Word> d;
            d.kind = (x & M::k_SIGNALING_NAN) == M::k_SIGNALING_NAN ? e_SIGNALING_NAN : e_QUIET_NAN;
            d.negative = (x & M::k_SIGN) != 0;
            d.exponent = 0;
            d.coefficient = x & k_PAYLOAD;
            const bool payloadCanonical = d.coefficient <= largestCoefficient() / 10;
            d.canonical = payloadCanonical && (x & k_NAN_UNUSED) == 0;
            d.coefficient = payloadCanonical ? d.coefficient : 0;
            d.zero = false;
            return d;
        }
        if ((x & M::k_INFINITY) == M::k_INFINITY) {
            Decoded<Word> d;
            d.kind = e_INFINITY;
            d.negative = (x & M::k_SIGN) != 0;
            d.exponent = 0;
            d.canonical = (x & M::k_INFINITY_LOWER) == 0;
            d.coefficient = 0;
            d.zero = false;
            return d;
        }
        return decodeFinite(x);
    }

    // An operand known to be neither infinity nor NaN.
    static Decoded<Word> decodeFinite(Operand x)
    {
        using M = TopMasks<Word, k_BITS>;
        Decoded<Word> d;
        d.kind = e_FINITE;
        d.negative = (x & M::k_SIGN) != 0;
        if ((x & M::k_LARGE_FORM) != M::k_LARGE_FORM) {
            d.canonical = true;
            d.exponent = static_cast<int>((x >> k_SMALL_SHIFT) & k_EXPONENT_MASK);
            d.coefficient = x & ((Word(1) << k_SMALL_SHIFT) - 1);
            d.zero = d.coefficient == 0;
            return d;
        }
        d.exponent = static_cast<int>((x >> (k_SMALL_SHIFT - 2)) & k_EXPONENT_MASK);
        d.coefficient = (Word(1) << k_SMALL_SHIFT) | (x & ((Word(1) << (k_SMALL_SHIFT - 2)) - 1));
        d.canonical = d.coefficient <= largestCoefficient();
        d.coefficient = d.canonical ? d.coefficient : 0;
        d.zero = !d.canonical;
        return d;
    }

    // 10^DIGITS - 1.
    static constexpr Word largestCoefficient()
    {
        Word p = 1;
        for (int i = 0; i < DIGITS; ++i) {
            p *= 10;
        }
        return p - 1;
    }

    static int compareCoefficients(Word a, Word b) { return a < b ? -1 : a > b ? 1 : 0; }

    // c >= 10^k, 0 <= k < DIGITS.
    static bool atLeastPowerOfTen(Word c, int k);

    // Compares c * 10^d (1 <= d < DIGITS) with `other`: -1, 0 or 1.
    static int compareScaled(Word c, int d, Word other);

    static Operand fromString(const char* text, int* flags);
};

using Width32 = NarrowWidth<std::uint32_t, 8, 20, 7>;
using Width64 = NarrowWidth<std::uint64_t, 10, 50, 16>;

template <>
inline bool Width32::atLeastPowerOfTen(std::uint32_t c, int k)
{
    return c >= powersOfTen32[k];
}

template <>
inline bool Width64::atLeastPowerOfTen(std::uint64_t c, int k)
{
    return c >= powersOfTen64[k];
}

template <>
inline std::uint32_t Width32::fromString(const char* text, int* flags)
{
    return bid32FromString(text, flags);
}

template <>
inline std::uint64_t Width64::fromString(const char* text, int* flags)
{
    return bid64FromString(text, flags);
}

// The product needs at most 24 + 20 bits: exact in 64.
template <>
inline int Width32::compareScaled(std::uint32_t c, int d, std::uint32_t other)
{
    const std::uint64_t product = static_cast<std::uint64_t>(c) * powersOfTen32[d];
    return product < other ? -1 : product > other ? 1 : 0;
}

template <>
inline int Width64::compareScaled(std::uint64_t c, int d, std::uint64_t other)
{
    std::uint64_t low;
    std::uint64_t high;
    mul64x64(c, powersOfTen64[d], &low, &high);
    if (high != 0) {
        return 1;
    }
    return low < other ? -1 : low > other ? 1 : 0;
}

// A 128-bit coefficient or payload: two words, low first.
struct Coefficient128 {
    std::uint64_t w[2];
};

// The 128-bit format: the top word is the high word; the low word holds
// coefficient or payload bits only.
struct Width128 : TopMasks<std::uint64_t, 64> {
    using Operand = Bid128;
    using Top = std::uint64_t;
    using Coefficient = Coefficient128;
    static constexpr int k_DIGITS = 34;
    static constexpr std::uint64_t k_COEFFICIENT_HIGH = 0x0001FFFFFFFFFFFFull;
    static constexpr std::uint64_t k_PAYLOAD = 0x00003FFFFFFFFFFFull;  // of the high word
    static constexpr std::uint64_t k_NAN_UNUSED = 0x01FFC00000000000ull;
    static constexpr std::uint64_t k_TEN_TO_34[2] = {0x378D8E6400000000ull, 0x0001ED09BEAD87C0ull};
    static constexpr std::uint64_t k_TEN_TO_33[2] = {0x38C15B0A00000000ull, 0x0000314DC6448D93ull};

    static Top top(const Operand& x) { return x.high; }
    static Operand withTop(const Operand& x, Top top) { return {x.low, top}; }
    static Operand fromTop(Top top) { return {0, top}; }
    static bool identical(const Operand& x, const Operand& y) { return x.low == y.low && x.high == y.high; }
    static bool lowWordZero(const Operand& x) { return x.low == 0; }

    static Decoded<Coefficient128> decode(const Operand& x)
    {
        if ((x.high & k_NAN) == k_NAN) {
            Decoded<Coefficient128> d;
            d.kind = (x.high & k_SIGNALING_NAN) == k_SIGNALING_NAN ? e_SIGNALING_NAN : e_QUIET_NAN;
            d.negative = (x.high & k_SIGN) != 0;
            d.exponent = 0;
            d.coefficient = {{x.low, x.high & k_PAYLOAD}};
            const bool payloadCanonical = compareWords<2>(d.coefficient.w, k_TEN_TO_33) < 0;
            d.canonical = payloadCanonical && (x.high & k_NAN_UNUSED) == 0;
            if (!payloadCanonical) {
                d.coefficient = {{0, 0}};
            }
            d.zero = false;
            return d;
        }
        if ((x.high & k_INFINITY) == k_INFINITY) {
            Decoded<Coefficient128> d;
            d.kind = e_INFINITY;
            d.negative = (x.high & k_SIGN) != 0;
            d.exponent = 0;
            d.coefficient = {{0, 0}};
            d.canonical = (x.high & k_INFINITY_LOWER) == 0 && x.low == 0;
            d.zero = false;
            return d;
        }
        return decodeFinite(x);
    }

    // An operand known to be neither infinity nor NaN. The large form is
    // never canonical in 128 bits (its coefficient is at least 2^113): a
    // zero with the exponent of bits 60-47.
    static Decoded<Coefficient128> decodeFinite(const Operand& x)
    {
        Decoded<Coefficient128> d;
        d.kind = e_FINITE;
        d.negative = (x.high & k_SIGN) != 0;
        if ((x.high & k_LARGE_FORM) == k_LARGE_FORM) {
            d.exponent = static_cast<int>((x.high >> 47) & 0x3FFFu);
            d.coefficient = {{0, 0}};
            d.canonical = false;
            d.zero = true;
            return d;
        }
        d.exponent = static_cast<int>((x.high >> 49) & 0x3FFFu);
        d.coefficient = {{x.low, x.high & k_COEFFICIENT_HIGH}};
        d.canonical = d.coefficient.w[1] < k_TEN_TO_34[1]
                      || (d.coefficient.w[1] == k_TEN_TO_34[1] && d.coefficient.w[0] < k_TEN_TO_34[0]);
        if (!d.canonical) {
            d.coefficient = {{0, 0}};
        }
        d.zero = (d.coefficient.w[0] | d.coefficient.w[1]) == 0;
        return d;
    }

    static int compareCoefficients(const Coefficient128& a, const Coefficient128& b)
    {
        return compareWords<2>(a.w, b.w);
    }

    // c >= 10^k, 0 <= k < 34.
    static bool atLeastPowerOfTen(const Coefficient128& c, int k)
    {
        if (k < 20) {
            return c.w[1] != 0 || c.w[0] >= powersOfTen64[k];
        }
        return compareWords<2>(c.w, powersOfTen128[k - 20]) >= 0;
    }

    // Compares c * 10^d (1 <= d <= 33) with `other`: the product is exact in
    // three words up to 10^19 and in four beyond.
    static int compareScaled(const Coefficient128& c, int d, const Coefficient128& other)
    {
        if (d <= 19) {
            std::uint64_t product[3];
            mulWords<2, 1>(c.w, &powersOfTen64[d], product);
            if (product[2] != 0) {
                return 1;
            }
            return compareWords<2>(product, other.w);
        }
        std::uint64_t product[4];
        mulWords<2, 2>(c.w, powersOfTen128[d - 20], product);
        if ((product[2] | product[3]) != 0) {
            return 1;
        }
        return compareWords<2>(product, other.w);
    }

    static Operand fromString(const char* text, int* flags) { return bid128FromString(text, flags); }
};

template <typename C>
inline bool isNan(const Decoded<C>& d)
{
    return d.kind >= e_QUIET_NAN;
}

// The magnitudes of two non-zero canonical finite operands: -1, 0 or 1.
// Most pairs are decided without a multiplication.
template <typename W>
inline int compareMagnitudes(const Decoded<typename W::Coefficient>& a, const Decoded<typename W::Coefficient>& b)
{
    const int coefficients = W::compareCoefficients(a.coefficient, b.coefficient);
    if (a.exponent == b.exponent) {
        return coefficients;
    }
    if (a.exponent > b.exponent) {
        if (coefficients > 0) {
            return 1;
        }
        const int d = a.exponent - b.exponent;
        return d >= W::k_DIGITS ? 1 : W::compareScaled(a.coefficient, d, b.coefficient);
    }
    if (coefficients < 0) {
        return -1;
    }
    const int d = b.exponent - a.exponent;
    return d >= W::k_DIGITS ? -1 : -W::compareScaled(b.coefficient, d, a.coefficient);
}

// A non-zero canonical finite value is normal when coefficient *
// 10^exponent reaches 10^(DIGITS - 1), that is from biased exponent
// DIGITS - 1 on, and below it when the coefficient is at least
// 10^(DIGITS - 1 - exponent).
template <typename W>
inline bool isNormalMagnitude(const Decoded<typename W::Coefficient>& d)
{
    return d.exponent >= W::k_DIGITS - 1 || W::atLeastPowerOfTen(d.coefficient, W::k_DIGITS - 1 - d.exponent);
}

}  // namespace decimalwidth
}  // namespace qvlink::foundation

#endif
