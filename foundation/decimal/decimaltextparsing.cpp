#include "foundation/decimal/decimaltextparsing.h"

#include "foundation/decimal/decimalpacking.h"
#include "foundation/decimal/decimaltables.h"
#include "foundation/decimal/decimalwidthtraits.h"
#include "foundation/decimal/wideinteger.h"

#include <cstdint>

namespace qvlink::foundation {
namespace {

enum class TextKind { e_NUMBER, e_INFINITY, e_QUIET_NAN, e_SIGNALING_NAN };

// How a width reads the end of a text: the 32- and 64-bit parsers keep the
// sign in every NaN of a malformed number and want nothing after the
// exponent digits; the 128-bit parser gives +qNaN once the leading zeros
// are behind and ignores what follows at most seven exponent digits.
enum class Grammar { e_NARROW, e_WIDE };

// What one pass over a text found. For a number the first `precision`
// significant digits are kept as an integer in two parts (the first 17 in
// `head`, the rest in `tail`); of the digits beyond, the first one and
// whether any later one is non-zero, which is all that rounding needs.
struct ScannedText {
    TextKind kind;
    bool negative;
    bool exponentPart;
    std::uint64_t head;
    std::uint64_t tail;
    std::int64_t digits;       // significant digits, from the first non-zero one
    int firstDropped;          // the digit after the kept ones (0 when none)
    bool laterNonZero;         // a non-zero digit after that one
    std::int64_t exponent;     // of the kept digits, unbiased
};

ScannedText special(TextKind kind, bool negative)
{
    ScannedText t{};
    t.kind = kind;
    t.negative = negative;
    return t;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Only A..Z are folded.
char lowerLetter(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `s` begins with the lower-case `word`, letters in either case.
bool beginsWith(const char* s, const char* word)
{
    for (; *word != '\0'; ++s, ++word) {
        if (lowerLetter(*s) != *word) {
            return false;  // the text's NUL never matches
        }
    }
    return true;
}

// Exactly "inf" or "infinity" up to the end of the text.
bool isInfinityWord(const char* s)
{
    return (beginsWith(s, "inf") && s[3] == '\0') || (beginsWith(s, "infinity") && s[8] == '\0');
}

constexpr std::int64_t k_EXPONENT_CAP = 1048576;  // 2^20

ScannedText scan(const char* s, int precision, Grammar grammar)
{
    while (*s == ' ' || *s == '\t') {
        ++s;
    }
    const char c0 = *s;
    if (c0 != '+' && c0 != '-' && c0 != '.' && !isDigit(c0)) {
        if (isInfinityWord(s)) {
            return special(TextKind::e_INFINITY, false);
        }
        return special(beginsWith(s, "snan") ? TextKind::e_SIGNALING_NAN : TextKind::e_QUIET_NAN, false);
    }
    if (isInfinityWord(s + 1)) {
        if (c0 == '+' || c0 == '-') {
            return special(TextKind::e_INFINITY, c0 == '-');
        }
        return special(TextKind::e_QUIET_NAN, false);
    }
    if (beginsWith(s + 1, "snan")) {
        return special(TextKind::e_SIGNALING_NAN, c0 == '-');
    }

    const bool negative = c0 == '-';
    if (c0 == '+' || c0 == '-') {
        ++s;
        if (*s != '.' && !isDigit(*s)) {
            return special(TextKind::e_QUIET_NAN, negative);
        }
    }
    const bool lateNanNegative = grammar == Grammar::e_NARROW && negative;

    // Leading zeros, and at most one point among them.
    bool point = false;
    std::int64_t fractionDigits = 0;
    if (*s == '.') {
        point = true;
        ++s;
    }
    bool afterZero = false;
    for (;;) {
        if (*s == '0') {
            fractionDigits += point ? 1 : 0;
            afterZero = true;
            ++s;
        }
        else if (*s == '.' && afterZero) {
            if (point) {
                return special(TextKind::e_QUIET_NAN, negative);
            }
            point = true;
            afterZero = false;
            ++s;
        }
        else {
            break;
        }
    }

    // Significant digits and the point.
    ScannedText t{};
    t.kind = TextKind::e_NUMBER;
    t.negative = negative;
    std::int64_t digits = 0;
    for (;; ++s) {
        const char c = *s;
        if (isDigit(c)) {
            const int d = c - '0';
            if (digits < precision) {
                if (digits < 17) {
                    t.head = t.head * 10 + static_cast<unsigned>(d);
                }
                else {
                    t.tail = t.tail * 10 + static_cast<unsigned>(d);
                }
            }
            else if (digits == precision) {
                t.firstDropped = d;
            }
            else if (d != 0) {
                t.laterNonZero = true;
            }
            ++digits;
            fractionDigits += point ? 1 : 0;
        }
        else if (c == '.' && !point) {
            point = true;
        }
        else {
            break;
        }
    }
    t.digits = digits;

    // The exponent part.
    std::int64_t exponentValue = 0;
    if (*s == 'E' || *s == 'e') {
        t.exponentPart = true;
        ++s;
        bool exponentNegative = false;
        if (grammar == Grammar::e_NARROW) {
            if (*s == '+' || *s == '-') {
                exponentNegative = *s == '-';
                ++s;
            }
            if (!isDigit(*s)) {
                return special(TextKind::e_QUIET_NAN, negative);
            }
            for (; isDigit(*s); ++s) {
                if (exponentValue < k_EXPONENT_CAP) {
                    exponentValue = exponentValue * 10 + (*s - '0');
                }
            }
            if (*s != '\0') {
                return special(TextKind::e_QUIET_NAN, negative);
            }
        }
        else {
            if ((*s == '+' || *s == '-') && isDigit(s[1])) {
                exponentNegative = *s == '-';
                ++s;
            }
            if (!isDigit(*s)) {
                return special(TextKind::e_QUIET_NAN, false);
            }
            // The first digit counts; zeros after a leading zero do not;
            // seven counted digits at most, the rest of the text ignored.
            const bool leadingZero = *s == '0';
            exponentValue = *s - '0';
            ++s;
            if (leadingZero) {
                while (*s == '0') {
                    ++s;
                }
            }
            for (int counted = 1; counted < 7 && isDigit(*s); ++counted, ++s) {
                exponentValue = exponentValue * 10 + (*s - '0');
            }
        }
        if (exponentNegative) {
            exponentValue = -exponentValue;
        }
    }
    else if (*s != '\0') {
        return special(TextKind::e_QUIET_NAN, lateNanNegative);
    }

    const std::int64_t dropped = digits > precision ? digits - precision : 0;
    t.exponent = exponentValue - fractionDigits + dropped;
    return t;
}

// The thread's rounding mode; a code outside 0..4 truncates.
unsigned threadRounding()
{
    const unsigned mode = decimalRoundingMode;
    return mode <= DEC_ROUND_NEAREST_AWAY ? mode : static_cast<unsigned>(DEC_ROUND_TOWARD_ZERO);
}

// Whether dropping digits (the first one `r`, a non-zero one after it
// `later`) raises the kept coefficient by one.
bool roundsUp(unsigned mode, bool negative, bool odd, int r, bool later)
{
    const bool sticky = r != 0 || later;
    switch (mode) {
      case DEC_ROUND_NEAREST_EVEN:
        return r > 5 || (r == 5 && (odd || later));
      case DEC_ROUND_DOWNWARD:
        return negative && sticky;
      case DEC_ROUND_UPWARD:
        return !negative && sticky;
      case DEC_ROUND_NEAREST_AWAY:
        return r >= 5;
      default:
        return false;
    }
}

// Exponents far outside a format's range are brought to a value that
// stays outside it, so that they fit an int.
int clampExponent(std::int64_t e, int low, int high)
{
    return e < low ? low : e > high ? high : static_cast<int>(e);
}

struct Narrow32 : decimalwidth::TopMasks<Bid32, 32> {
    using Word = Bid32;
    static constexpr int k_PRECISION = 7;
    static constexpr int k_BIAS = 101;
    static constexpr int k_TOP = 191;
    static Word zero(Word sign, int exponent) { return packBid32Fast(sign, exponent, 0); }
    static Word pack(Word sign, int exponent, std::uint64_t c, unsigned rounding, int* flags)
    {
        return packBid32(sign, exponent, c, rounding, flags);
    }
    static Word packBelow(Word sign, int exponent, std::uint64_t c, bool sticky, int* flags)
    {
        return packBid32Underflow(sign, exponent, c, sticky ? 1 : 0, DEC_ROUND_NEAREST_EVEN, flags);
    }
};

struct Narrow64 : decimalwidth::TopMasks<Bid64, 64> {
    using Word = Bid64;
    static constexpr int k_PRECISION = 16;
    static constexpr int k_BIAS = 398;
    static constexpr int k_TOP = 767;
    static Word zero(Word sign, int exponent) { return packBid64Fast(sign, exponent, 0); }
    static Word pack(Word sign, int exponent, std::uint64_t c, unsigned rounding, int* flags)
    {
        return packBid64(sign, exponent, c, rounding, flags);
    }
    static Word packBelow(Word sign, int exponent, std::uint64_t c, bool sticky, int* flags)
    {
        return packBid64Underflow(sign, exponent, c, sticky ? 1 : 0, DEC_ROUND_NEAREST_EVEN, flags);
    }
};

// Far enough below zero that every packing gives its deepest result, far
// enough above the largest exponent that every non-zero value overflows.
constexpr int k_FAR_BELOW = -1000;
constexpr int k_FAR_ABOVE = 100000;

template <typename F>
typename F::Word narrowFromText(const char* text, int* flags)
{
    using Word = typename F::Word;
    const ScannedText t = scan(text, F::k_PRECISION, Grammar::e_NARROW);
    const Word sign = t.negative ? F::k_SIGN : 0;
    switch (t.kind) {
      case TextKind::e_INFINITY:
        return sign | F::k_INFINITY;
      case TextKind::e_QUIET_NAN:
        return sign | F::k_QUIET_NAN_WORD;
      case TextKind::e_SIGNALING_NAN:
        return sign | F::k_SIGNALING_NAN;
      case TextKind::e_NUMBER:
        break;
    }
    const std::int64_t e = t.exponent + F::k_BIAS;
    if (t.digits == 0) {
        // A zero keeps its exponent, brought into the range, and is exact.
        return F::zero(sign, clampExponent(e, 0, F::k_TOP));
    }
    const bool sticky = t.firstDropped != 0 || t.laterNonZero;
    if (sticky) {
        *flags |= DEC_FLAG_INEXACT;
    }
    if (e < 0) {
        // Below the smallest exponent the truncated digits and the sticky
        // indication are rounded once, to nearest-even: rounding the kept
        // digits first and the subnormal result again would round twice.
        return F::packBelow(sign, clampExponent(e, k_FAR_BELOW, -1), t.head, sticky, flags);
    }
    const unsigned mode = threadRounding();
    std::uint64_t c = t.head;
    if (t.digits > F::k_PRECISION && roundsUp(mode, t.negative, (c & 1) != 0, t.firstDropped, t.laterNonZero)) {
        ++c;  // 10^p at most: the packing takes the carry
    }
    // Without an exponent part an overflow rounds as nearest-even does.
    const unsigned packing = t.exponentPart ? mode : static_cast<unsigned>(DEC_ROUND_NEAREST_EVEN);
    return F::pack(sign, clampExponent(e, 0, k_FAR_ABOVE), c, packing, flags);
}

constexpr std::uint64_t k_SIGN128 = 0x8000000000000000ull;

Bid128 specialBid128(std::uint64_t high) { return Bid128{0, high}; }

// A value of more than 34 digits whose kept digits C lie at least 34
// places below the smallest exponent: C * 10^e (e <= -34) plus a non-zero
// tail when `sticky`, rounded once to 0 or 1 times the smallest magnitude.
Bid128 roundBelowSmallest(std::uint64_t sign, int e, const std::uint64_t* c, bool sticky, unsigned mode,
                          int* flags)
{
    *flags |= DEC_FLAG_UNDERFLOW | DEC_FLAG_INEXACT;
    const bool negative = sign != 0;
    const std::uint64_t* half = halfPowersOfTen128[34 - 20];  // 5 * 10^33
    bool one = false;
    if ((mode == DEC_ROUND_UPWARD && !negative) || (mode == DEC_ROUND_DOWNWARD && negative)) {
        one = true;
    }
    else if (e == -34) {
        const int versusHalf = compareWords<2>(c, half);
        if (mode == DEC_ROUND_NEAREST_EVEN) {
            one = versusHalf > 0 || (versusHalf == 0 && sticky);
        }
        else if (mode == DEC_ROUND_NEAREST_AWAY) {
            one = versusHalf >= 0;
        }
    }
    return Bid128{one ? 1u : 0u, sign};
}

}  // namespace

Bid32 bid32FromString(const char* text, int* flags)
{
    if (text == nullptr) {
        return Narrow32::k_QUIET_NAN_WORD;
    }
    return narrowFromText<Narrow32>(text, flags);
}

Bid64 bid64FromString(const char* text, int* flags)
{
    if (text == nullptr) {
        return Narrow64::k_QUIET_NAN_WORD;
    }
    return narrowFromText<Narrow64>(text, flags);
}

Bid128 bid128FromString(const char* text, int* flags)
{
    if (text == nullptr) {
        return specialBid128(0x7C00000000000000ull);
    }
    const ScannedText t = scan(text, 34, Grammar::e_WIDE);
    const std::uint64_t sign = t.negative ? k_SIGN128 : 0;
    switch (t.kind) {
      case TextKind::e_INFINITY:
        return specialBid128(sign | 0x7800000000000000ull);
      case TextKind::e_QUIET_NAN:
        return specialBid128(sign | 0x7C00000000000000ull);
      case TextKind::e_SIGNALING_NAN:
        return specialBid128(sign | 0x7E00000000000000ull);
      case TextKind::e_NUMBER:
        break;
    }
    const std::int64_t e = t.exponent + 6176;
    Bid128 result;
    std::uint64_t c[2] = {t.head, 0};
    if (t.digits == 0) {
        packBid128Fast(&result, sign, clampExponent(e, 0, 12287), c);
        return result;
    }
    // The kept digits: the first 17 times 10^(kept - 17) plus the rest.
    const std::int64_t kept = t.digits < 34 ? t.digits : 34;
    if (kept > 17) {
        mul64x64(t.head, powersOfTen64[kept - 17], &c[0], &c[1]);
        const std::uint64_t rest[2] = {t.tail, 0};
        addWords<2>(c, rest);
    }
    unsigned mode = threadRounding();
    if (t.digits > 34) {
        const bool sticky = t.firstDropped != 0 || t.laterNonZero;
        if (sticky) {
            *flags |= DEC_FLAG_INEXACT;
        }
        if (e < 0) {
            if (e <= -34) {
                return roundBelowSmallest(sign, static_cast<int>(e < -35 ? -35 : e), c, sticky, mode, flags);
            }
            // One digit more, standing for the dropped ones: 1 when they
            // are not all zero and the mode may round the magnitude up.
            const bool awayFromZero = mode == DEC_ROUND_NEAREST_EVEN || mode == DEC_ROUND_NEAREST_AWAY
                                      || (mode == DEC_ROUND_UPWARD && !t.negative)
                                      || (mode == DEC_ROUND_DOWNWARD && t.negative);
            const std::uint64_t ten = 10;
            std::uint64_t extended[3];
            mulWords<2, 1>(c, &ten, extended);
            c[0] = extended[0];
            c[1] = extended[1];
            const std::uint64_t increment[2] = {sticky && awayFromZero ? 1u : 0u, 0};
            addWords<2>(c, increment);
            packBid128(&result, sign, static_cast<int>(e) - 1, c, &mode, flags);
            return result;
        }
        if (roundsUp(mode, t.negative, (c[0] & 1) != 0, t.firstDropped, t.laterNonZero)) {
            const std::uint64_t one[2] = {1, 0};
            addWords<2>(c, one);  // 10^34 at most: the packing takes the carry
        }
    }
    packBid128(&result, sign, clampExponent(e, k_FAR_BELOW, k_FAR_ABOVE), c, &mode, flags);
    return result;
}

}  // namespace qvlink::foundation
