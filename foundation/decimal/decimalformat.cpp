/*
 * Turns 32-, 64- and 128-bit decimal values into text with no terminating null, and holds the
 * digit, normalizing and rounding helpers that this needs. One set of templates serves the three
 * widths and reaches the width-specific routines through a policy type F: Format32, Format64 or
 * Format128. A whole-text call decomposes the value, chooses the sign and the infinity, NaN or
 * style branch, and lets a style body produce the rest. A style body rounds first, then computes
 * the length it needs, and writes only if that length is available; the length is returned either
 * way, so a call with length 0 measures. Scaling and rounding steps report through errno, even in
 * a call that ends up writing nothing.
 */
#include "foundation/decimal/decimalformat.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "foundation/decimal/decimaladdition.h"
#include "foundation/decimal/decimalclassification.h"
#include "foundation/decimal/decimalcomparison.h"
#include "foundation/decimal/decimalconversion.h"
#include "foundation/decimal/decimalmultiplication.h"
#include "foundation/decimal/decimalroundintegral.h"
#include "foundation/decimal/decimalscaling.h"
#include "foundation/decimal/decimalwidthtraits.h"

// Lengths are counted in 64 bits inside this file so that a precision near
// INT_MAX cannot wrap; the public entries clamp the count to INT_MAX, and a
// text that long is never written since no `int` length can hold it.

namespace qvlink::foundation {
namespace {

using Length = std::int64_t;

// The class routines' result for a quiet NaN; wholeText gives a NaN of another class the
// signalling text.
constexpr int k_QUIET_NAN_CLASS = 1;

// A scaling step: EDOM on invalid, then ERANGE on overflow or underflow (so
// ERANGE wins when both are raised).
void setErrnoFromScaling(int flags)
{
    // With no relevant flag raised errno keeps its earlier value, so an error from a previous step
    // of the same call survives.
    if (flags & DEC_FLAG_INVALID) {
        errno = EDOM;
    }
    if (flags & (DEC_FLAG_OVERFLOW | DEC_FLAG_UNDERFLOW)) {
        errno = ERANGE;
    }
}

// A rounding-to-integral step: EDOM on invalid.
void setErrnoFromRounding(int flags)
{
    if (flags & DEC_FLAG_INVALID) {
        errno = EDOM;
    }
}

// Returns the size of the range whether or not it was copied. A negative length, which wholeText
// passes when even the sign has no room, rejects every range.
Length copyRange(char* buffer, Length length, const char* begin, const char* end)
{
    const Length size = end - begin;
    if (size <= length && size > 0) {
        std::memcpy(buffer, begin, static_cast<std::size_t>(size));
    }
    return size;
}

// Returns the position after the filled part. A zero or negative count writes nothing and returns
// `out`, which lets callers pass a plain difference: for digits 12345 with 3 of them before the
// point the count is 3 - 5 = -2.
char* fill(char* out, Length count, char c)
{
    if (count > 0) {
        std::memset(out, c, static_cast<std::size_t>(count));
        return out + count;
    }
    return out;
}

// The raw routines of the 32- and 64-bit widths that the formatters call.
struct Raw32 {
    using Value = Decimal_Type32;
    using Word = std::uint32_t;
    using Width = decimalwidth::Width32;
    static constexpr int k_DIGITS = 7;
    static constexpr int k_BIAS = 101;
    // The largest unbiased exponent, the top biased exponent less the bias: 191 - 101 = 90. The
    // other widths follow the same rule, 767 - 398 = 369 and 12287 - 6176 = 6111.
    static constexpr int k_MAX_EXPONENT = 90;
    static constexpr auto decomposeValue = decompose32;
    static constexpr auto divide = divideByTen32;
    static constexpr auto write = writeDigits32;
    static constexpr auto count = countDigits32;
    static constexpr auto classOf = bid32Class;
    static constexpr auto finite = bid32IsFinite;
    static constexpr auto scale = bid32ScaleB;
    static constexpr auto roundIntegral = bid32RoundIntegralNearestAway;
    static constexpr auto notEqual = bid32QuietNotEqual;
    static constexpr auto negate = bid32Negate;
    // The cast keeps the value because a canonical coefficient is at most 9,999,999, well inside a
    // signed 32-bit integer.
    static Word fromInteger(Word c)
    {
        int flags = 0;
        return bid32FromInt32(static_cast<std::int32_t>(c), &flags);
    }
};

struct Raw64 {
    using Value = Decimal_Type64;
    using Word = std::uint64_t;
    using Width = decimalwidth::Width64;
    static constexpr int k_DIGITS = 16;
    static constexpr int k_BIAS = 398;
    static constexpr int k_MAX_EXPONENT = 369;
    static constexpr auto decomposeValue = decompose64;
    static constexpr auto divide = divideByTen64;
    static constexpr auto write = writeDigits64;
    static constexpr auto count = countDigits64;
    static constexpr auto classOf = bid64Class;
    static constexpr auto finite = bid64IsFinite;
    static constexpr auto scale = bid64ScaleB;
    static constexpr auto roundIntegral = bid64RoundIntegralNearestAway;
    static constexpr auto notEqual = bid64QuietNotEqual;
    static constexpr auto negate = bid64Negate;
    static Word fromInteger(Word c)
    {
        int flags = 0;
        return bid64FromUint64(c, &flags);
    }
};

// What the style formatters need of a 32- or 64-bit width.
template <typename R>
struct NarrowFormat {
    using Value = typename R::Value;
    using Coefficient = typename R::Word;
    using Width = typename R::Width;
    static constexpr int k_DIGITS = R::k_DIGITS;
    static constexpr int k_BIAS = R::k_BIAS;
    static constexpr int k_MAX_EXPONENT = R::k_MAX_EXPONENT;
    static constexpr int k_EXPONENT_SHIFT = Width::k_SMALL_SHIFT;  // of the small form

    static int decompose(int* s, Coefficient* c, int* e, const Value& v) { return R::decomposeValue(s, c, e, v); }
    static bool isZero(const Coefficient& c) { return c == 0; }
    static void setZero(Coefficient* c) { *c = 0; }
    static unsigned divideByTen(Coefficient* c) { return R::divide(c); }
    static int writeDigits(char* b, char* e, const Coefficient& c) { return R::write(b, e, c); }
    static int countDigits(const Coefficient& c) { return R::count(c); }
    static bool isQuietNan(const Value& v) { return R::classOf(v.d_value) == k_QUIET_NAN_CLASS; }
    static bool isFinite(const Value& v) { return R::finite(v.d_value) != 0; }
    static Value zero()
    {
        int flags = 0;
        return {R::scale(R::fromInteger(0), 0, &flags)};
    }
    // Compares by value, so a zero counts as zero whatever its exponent or sign.
    static bool notZero(const Value& v)
    {
        int flags = 0;
        const int result = R::notEqual(v.d_value, zero().d_value, &flags);
        setErrnoFromDecimalFlags(flags);
        return result != 0;
    }
    static Value scaleB(const Value& v, int n)
    {
        int flags = 0;
        const Value result{R::scale(v.d_value, n, &flags)};
        setErrnoFromScaling(flags);
        return result;
    }
    static Value roundAway(const Value& v)
    {
        int flags = 0;
        const Value result{R::roundIntegral(v.d_value, &flags)};
        setErrnoFromRounding(flags);
        return result;
    }
    // Builds c x 10^exponent from a coefficient of at most k_DIGITS digits. The sign goes on last
    // because fromInteger takes the magnitude; the flags stay local and do not reach errno.
    static Value rebuild(const Coefficient& c, int exponent, bool negative)
    {
        int flags = 0;
        const Coefficient magnitude = R::scale(R::fromInteger(c), exponent, &flags);
        return {negative ? R::negate(magnitude) : magnitude};
    }
    // In these widths the top word is the whole encoding; Format128 has to add a zero low word.
    static Value fromTop(typename Width::Top top) { return {top}; }
    static Coefficient coefficientOf(const decimalwidth::Decoded<Coefficient>& d) { return d.coefficient; }
};

using Format32 = NarrowFormat<Raw32>;
using Format64 = NarrowFormat<Raw64>;

// A 128-bit coefficient as one copyable value, two words low first.
struct Words128 {
    std::uint64_t w[2];
};

// The 128-bit counterpart of NarrowFormat, written out because its routines take values by pointer
// and its coefficient spans two words. The templates below are written against either type, so a
// member added or changed in one has to match in the other.
struct Format128 {
    using Value = Decimal_Type128;
    using Coefficient = Words128;
    using Width = decimalwidth::Width128;
    static constexpr int k_DIGITS = 34;
    static constexpr int k_BIAS = 6176;
    static constexpr int k_MAX_EXPONENT = 6111;
    static constexpr int k_EXPONENT_SHIFT = 49;  // of the high word

    static int decompose(int* s, Coefficient* c, int* e, const Value& v) { return decompose128(s, c->w, e, v); }
    static bool isZero(const Coefficient& c) { return (c.w[0] | c.w[1]) == 0; }
    static void setZero(Coefficient* c) { *c = {{0, 0}}; }
    static unsigned divideByTen(Coefficient* c) { return divideByTen128(c->w); }
    static int writeDigits(char* b, char* e, const Coefficient& c) { return writeDigits128(b, e, c.w); }
    static int countDigits(const Coefficient& c) { return countDigits128(c.w); }
    static bool isQuietNan(const Value& v) { return bid128Class(&v.d_value) == k_QUIET_NAN_CLASS; }
    static bool isFinite(const Value& v) { return bid128IsFinite(&v.d_value) != 0; }
    static Value zero()
    {
        Value result;
        bid128FromInt32(&result.d_value, 0);
        int flags = 0;
        bid128ScaleB(&result.d_value, &result.d_value, 0, &flags);
        return result;
    }
    static bool notZero(const Value& v)
    {
        int flags = 0;
        const int result = bid128QuietNotEqual(v.d_value, zero().d_value, &flags);
        setErrnoFromDecimalFlags(flags);
        return result != 0;
    }
    static Value scaleB(const Value& v, int n)
    {
        Value result;
        int flags = 0;
        bid128ScaleB(&result.d_value, &v.d_value, n, &flags);
        setErrnoFromScaling(flags);
        return result;
    }
    static Value roundAway(const Value& v)
    {
        Value result;
        int flags = 0;
        bid128RoundIntegralNearestAway(&result.d_value, &v.d_value, &flags);
        setErrnoFromRounding(flags);
        return result;
    }
    // high x 2^64 + low from integer conversions, a product and a sum (all
    // exact below 10^34), then the exponent.
    static Value rebuild(const Coefficient& c, int exponent, bool negative)
    {
        Bid128 high;
        Bid128 low;
        Bid128 allOnes;
        Bid128 one;
        bid128FromUint64(&high, c.w[1]);
        bid128FromUint64(&low, c.w[0]);
        bid128FromUint64(&allOnes, ~std::uint64_t{0});
        bid128FromUint64(&one, 1);
        int flags = 0;
        // 2^64 does not fit a 64-bit integer, so it is formed as (2^64 - 1) + 1. It has 20 digits
        // and is therefore exact in the 34-digit format.
        const Bid128 twoTo64 = bid128Add(allOnes, one, &flags);
        setErrnoFromDecimalFlags(flags);
        // The arithmetic routines only OR bits in, so the word is cleared before each step to keep
        // one step's flags from being reported again by the next.
        flags = 0;
        // For the coefficient 2^64 + 5 the words are high 1 and low 5: the product gives 2^64 and
        // the sum below adds the 5.
        const Bid128 upper = bid128Mul(high, twoTo64, &flags);
        setErrnoFromDecimalFlags(flags);
        flags = 0;
        const Bid128 sum = bid128Add(upper, low, &flags);
        setErrnoFromDecimalFlags(flags);
        Value result{scaleB({sum}, exponent)};
        if (negative) {
            bid128Negate(&result.d_value, &result.d_value);
        }
        return result;
    }
    static Value fromTop(Width::Top top) { return {{0, top}}; }
    static Coefficient coefficientOf(const decimalwidth::Decoded<Width::Coefficient>& d)
    {
        return {{d.coefficient.w[0], d.coefficient.w[1]}};
    }
};

// Strips trailing zeros from the coefficient and raises the exponent to match, so that equal
// values end up with the same representation. 1200 x 10^-2 becomes 120 x 10^-1, then 12 x 10^0,
// where the remainder 2 stops the loop.
template <typename F>
typename F::Value normalizeValue(const typename F::Value& value)
{
    int sign;
    typename F::Coefficient c;
    int q;
    const int category = F::decompose(&sign, &c, &q, value);
    // Drops the exponent and the sign of a zero; wholeText has already taken the sign from the
    // original value.
    if (category == DEC_CATEGORY_ZERO) {
        return F::zero();
    }
    if (category != DEC_CATEGORY_NORMAL && category != DEC_CATEGORY_SUBNORMAL) {
        return value;
    }
    // The exponent limit keeps the result encodable even if zeros remain. The loop also ends
    // because c is nonzero here and must sooner or later leave a remainder.
    while (q < F::k_MAX_EXPONENT) {
        // Divides a copy, since a division with a remainder must leave c as it was.
        typename F::Coefficient quotient = c;
        if (F::divideByTen(&quotient) != 0) {
            break;
        }
        c = quotient;
        ++q;
    }
    return F::rebuild(c, q, sign < 0);
}

// Rounds to `precision` decimals, ties away from zero, by scaling up, rounding to an integer and
// scaling back. 1.235 at precision 2 becomes 123.5, then 124, then 1.24.
template <typename F>
typename F::Value roundValue(const typename F::Value& value, int precision)
{
    if (precision < 0) {
        precision = 6;
    }
    int sign;
    typename F::Coefficient c;
    int q;
    const int category = F::decompose(&sign, &c, &q, value);
    // With q + precision >= 0 the value has no digit beyond the requested ones. Returning it
    // unchanged keeps its exponent and avoids scaling by a huge precision.
    if ((category != DEC_CATEGORY_NORMAL && category != DEC_CATEGORY_SUBNORMAL)
        || Length{q} + precision >= 0) {
        return value;
    }
    // q + precision < 0 bounds the precision by the smallest exponent here.
    return F::scaleB(F::roundAway(F::scaleB(value, precision)), -precision);
}

// Fixed style: the magnitude with `precision` digits after the point.
template <typename F>
Length fixedBody(char* out, Length available, typename F::Value value, int precision, const DecimalFormatConfig& config)
{
    const Length p = precision < 0 ? 6 : precision;
    // Zeros skip the rounding. After this step a nonzero value has q >= -p, and the padding at the
    // end relies on that: the fraction digits never outnumber p.
    if (F::notZero(value)) {
        value = roundValue<F>(value, static_cast<int>(p));
    }
    int sign;
    typename F::Coefficient c;
    int q;
    if (F::decompose(&sign, &c, &q, value) == DEC_CATEGORY_ZERO) {
        F::setZero(&c);  // a non-canonical coefficient reads as zero
    }
    char digits[F::k_DIGITS];
    const Length n = F::writeDigits(digits, digits + F::k_DIGITS, c);
    // The number of digits before the point, zero or negative for a magnitude below 1. A zero
    // coefficient is forced to 0, otherwise a zero with exponent 5 would print six integer digits.
    const Length integerLength = F::isZero(c) ? 0 : n + q;
    // At least one integer digit is shown, and the point only with a fraction. 123 x 10^-5 at
    // precision 6 has integerLength 3 - 5 = -2 and needs 1 + 7 = 8 characters, 0.001230.
    const Length need = (integerLength > 1 ? integerLength : 1) + (p > 0 ? 1 + p : 0);
    // The check has to follow the rounding, since a carry can lengthen the text: 9.99 at precision
    // 1 becomes 10.0, four characters where the unrounded value would suggest three.
    if (need > available) {
        return need;
    }
    char* o = out;
    Length used = 0;
    if (integerLength <= 0) {
        *o++ = '0';
    }
    else {
        // A positive exponent puts the whole coefficient before the point and the fill supplies
        // the rest: 12 x 10^3 copies 2 digits and adds 3 zeros.
        used = integerLength < n ? integerLength : n;
        std::memcpy(o, digits, static_cast<std::size_t>(used));
        o = fill(o + used, integerLength - n, '0');
    }
    if (p > 0) {
        *o++ = config.d_decimalPoint;
        // Zeros between the point and the first stored digit. In the 0.001230 example there are 2,
        // followed by the 3 stored digits and 6 - 2 - 3 = 1 trailing zero.
        const Length leading = integerLength < 0 ? -integerLength : 0;
        o = fill(o, leading, '0');
        std::memcpy(o, digits + used, static_cast<std::size_t>(n - used));
        o += n - used;
        fill(o, p - leading - (n - used), '0');
    }
    return need;
}

// Scientific style: one digit, the point and `precision` digits, then the
// exponent character and the adjusted exponent with its sign.
template <typename F>
Length scientificBody(char* out, Length available, const typename F::Value& value, int precision,
                      const DecimalFormatConfig& config)
{
    const int p = precision < 0 ? 6 : precision;
    int sign;
    typename F::Coefficient c;
    int q;
    if (F::decompose(&sign, &c, &q, value) == DEC_CATEGORY_ZERO) {
        F::setZero(&c);
    }
    const int digitCount = F::countDigits(c);
    // Rounds only when more digits are stored than will be shown; otherwise the value is used as
    // it is and padded with zeros.
    if (!F::isZero(c) && digitCount - 1 > p) {
        // Round to p + 1 significant digits, ties away from zero. A carry
        // past the largest finite value overflows the scaling back (ERANGE);
        // the rounded integer and the scale then give the digits and the
        // exponent one above the largest.
        const int k = p + 1 - digitCount - q;
        // Scaling by k leaves p + 1 digits before the point. For 99.95 at p = 2, k is 3 - 4 + 2 =
        // 1: 999.5 rounds to 1000 and scales back to 100.0, which prints as 1.00 with exponent +2.
        const typename F::Value rounded = F::roundAway(F::scaleB(value, k));
        const typename F::Value back = F::scaleB(rounded, -k);
        if (F::isFinite(back)) {
            F::decompose(&sign, &c, &q, back);
        }
        else {
            F::decompose(&sign, &c, &q, rounded);
            // The value equals rounded x 10^-k, so taking k off the integer's exponent replaces
            // the scaling that overflowed.
            q -= k;
        }
    }
    char digits[F::k_DIGITS];
    const Length n = F::writeDigits(digits, digits + F::k_DIGITS, c);
    // The exponent of the first digit: 12345 x 10^-2 gives -2 + 5 - 1 = 2. It is computed after
    // the rounding so that a carry is included.
    const Length adjusted = Length{q} + n - 1;
    char exponentText[24];
    // The exponent has a sign even when zero or positive, and its digits are not padded to a fixed
    // width.
    exponentText[0] = adjusted < 0 ? '-' : '+';
    const auto converted =
        std::to_chars(exponentText + 1, exponentText + sizeof exponentText, adjusted < 0 ? -adjusted : adjusted);
    const Length exponentLength = converted.ptr - exponentText;
    const Length need = 1 + (p > 0 ? 1 + Length{p} : 0) + 1 + exponentLength;
    if (need > available) {
        return need;
    }
    char* o = out;
    *o++ = digits[0];
    if (p > 0) {
        *o++ = config.d_decimalPoint;
        // A rounding carry can leave one digit more than p + 1, such as 1000 for p = 2. The
        // surplus digits are zeros, so cutting at p loses nothing.
        const Length shown = n - 1 < p ? n - 1 : p;
        std::memcpy(o, digits + 1, static_cast<std::size_t>(shown));
        o = fill(o + shown, p - shown, '0');
    }
    *o++ = config.d_exponentChar;
    std::memcpy(o, exponentText, static_cast<std::size_t>(exponentLength));
    return need;
}

// Natural style: every stored digit, plain or scientific by the exponent. A
// non-canonical finite encoding is the zero it reads as, with its exponent.
template <typename F>
Length naturalBody(char* out, Length available, const typename F::Value& value, const DecimalFormatConfig& config)
{
    // Decoded directly rather than through decompose, because the choice below needs the
    // `canonical` mark and the stored exponent, also for a zero.
    const decimalwidth::Decoded<typename F::Width::Coefficient> d = F::Width::decodeFinite(value.d_value);
    const typename F::Coefficient c = F::coefficientOf(d);
    const int q = d.exponent - F::k_BIAS;
    typename F::Value shown = value;
    if (!d.canonical) {
        // The zero of that exponent in the small form.
        shown = F::fromTop(static_cast<typename F::Width::Top>(d.exponent) << F::k_EXPONENT_SHIFT);
    }
    const Length n = F::countDigits(c);
    // Scientific when the exponent is positive or the first digit lies below 10^-6. 123 x 10^-8
    // has -8 + 3 - 1 = -6 and prints as 0.00000123, while 123 x 10^-9 gives -7 and becomes 1.23
    // with exponent -7. The precision n - 1 shows every stored digit, so nothing is rounded.
    if (q > 0 || q + n - 1 < -6) {
        return scientificBody<F>(out, available, shown, static_cast<int>(n - 1), config);
    }
    // q is zero or negative here, so -q is exactly the number of stored decimals and cannot be
    // taken for the negative precision that means 6. The configured precision plays no part in
    // this style.
    return fixedBody<F>(out, available, shown, -q, config);
}

// Composes the optional sign and the body. The sign comes from the original value, so negative
// zeros, infinities and NaNs carry it too.
template <typename F>
Length wholeText(char* buffer, int length, const typename F::Value& value, const DecimalFormatConfig& config)
{
    int sign;
    typename F::Coefficient c;
    int q;
    const int category = F::decompose(&sign, &c, &q, value);
    const char signCharacter = sign < 0 ? '-' : config.d_showPositiveSign ? '+' : '\0';
    const int s = signCharacter ? 1 : 0;
    char* body = length > s ? buffer + s : buffer;  // nothing is written when nothing fits
    // May be -1 when the length is 0 and a sign is due; every body then finds its text too long
    // and only reports its size.
    const Length available = Length{length} - s;
    Length bodyLength = 0;
    if (category == DEC_CATEGORY_INFINITE) {
        const char* text = config.d_infinityText;
        bodyLength = copyRange(body, available, text, text + std::strlen(text));
    }
    else if (category == DEC_CATEGORY_NAN) {
        const char* text = F::isQuietNan(value) ? config.d_quietNanText : config.d_signalingNanText;
        bodyLength = copyRange(body, available, text, text + std::strlen(text));
    }
    else if (config.d_style == e_SCIENTIFIC) {
        // Normalized first, so different representations of one value give the same text. The
        // natural style below takes the value as stored, because its trailing zeros are meant to
        // show: 120 x 10^-2 prints as 1.20.
        bodyLength = scientificBody<F>(body, available, normalizeValue<F>(value), config.d_precision, config);
    }
    else if (config.d_style == e_FIXED) {
        bodyLength = fixedBody<F>(body, available, normalizeValue<F>(value), config.d_precision, config);
    }
    else if (config.d_style == e_NATURAL) {
        bodyLength = naturalBody<F>(body, available, value, config);
    }
    const Length need = s + bodyLength;
    // The sign is written last, once the full length is known to fit, so a text that is too long
    // leaves the buffer untouched.
    if (need <= length && s != 0) {
        buffer[0] = signCharacter;
    }
    return need;
}

// A fixed text with precision INT_MAX needs at least two characters more than an `int` can count,
// and is reported as INT_MAX.
int clampLength(Length length) { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }

template <typename Word>
int countNarrow(Word value)
{
    int count = 0;
    // The body runs before the test so that 0 counts as one digit.
    do {
        value /= 10;
        ++count;
    } while (value != 0);
    return count;
}

// Digits least significant first from the end of the range down, then moved
// to its begin.
template <typename Coefficient, typename Divide, typename IsZero>
int writeDigitsDown(char* begin, char* end, Coefficient value, Divide divide, IsZero isZero)
{
    // Digits come out lowest first, so they are written backwards from the end. A zero still
    // yields one '0'. If the range fills up first, the leading digits not yet produced are left
    // out.
    char* p = end;
    do {
        if (p == begin) {
            break;
        }
        *--p = static_cast<char>('0' + divide(&value));
    } while (!isZero(value));
    const int count = static_cast<int>(end - p);
    if (p != begin) {
        // memmove because source and target may overlap: 12345 in a range of 7 sits at offsets 2
        // to 6 and moves to 0 to 4.
        std::memmove(begin, p, static_cast<std::size_t>(count));
    }
    return count;
}

}  // namespace

// Leaves the quotient in *value and returns the remainder, which is the lowest decimal digit. The
// 64- and 128-bit forms keep the same contract, so the digit loops can use any of them.
unsigned divideByTen32(std::uint32_t* value)
{
    const std::uint32_t v = *value;
    *value = v / 10;
    return v % 10;
}

unsigned divideByTen64(std::uint64_t* value)
{
    const std::uint64_t v = *value;
    *value = v / 10;
    return static_cast<unsigned>(v % 10);
}

unsigned divideByTen128(std::uint64_t* value)
{
    const std::uint64_t high = value[1];
    const std::uint64_t low = value[0];
    const std::uint64_t r = high % 10;
    // The remainder r of the high word is worth r x 2^64, and 2^64 = 10 x 0x1999999999999999 + 6.
    // The sixes join the low word's last digit here; t is at most 9 + 54 = 63, so it cannot
    // overflow.
    const std::uint64_t t = low % 10 + 6 * r;  // 2^64 mod 10 is 6
    value[1] = high / 10;
    // Adds the three parts of the low quotient. For 2^64 + 4 (high 1, low 4), r is 1 and t is 10,
    // giving 0 + 0x1999999999999999 + 1 with remainder 0.
    value[0] = low / 10 + r * 0x1999999999999999ull + t / 10;
    return static_cast<unsigned>(t % 10);
}

int countDigits32(std::uint32_t coefficient) { return countNarrow(coefficient); }

int countDigits64(std::uint64_t coefficient) { return countNarrow(coefficient); }

int countDigits128(const std::uint64_t* coefficient)
{
    // Works on a copy because divideByTen128 overwrites its argument.
    std::uint64_t v[2] = {coefficient[0], coefficient[1]};
    int count = 0;
    do {
        divideByTen128(v);
        ++count;
    } while ((v[0] | v[1]) != 0);
    return count;
}

int writeDigits32(char* begin, char* end, std::uint32_t coefficient)
{
    return writeDigitsDown(begin, end, coefficient, divideByTen32, [](std::uint32_t v) { return v == 0; });
}

int writeDigits64(char* begin, char* end, std::uint64_t coefficient)
{
    return writeDigitsDown(begin, end, coefficient, divideByTen64, [](std::uint64_t v) { return v == 0; });
}

int writeDigits128(char* begin, char* end, const std::uint64_t* coefficient)
{
    // The two words are copied into a Words128 so that the shared loop can consume them without
    // changing the caller's coefficient.
    return writeDigitsDown(
        begin, end, Words128{{coefficient[0], coefficient[1]}}, [](Words128* v) { return divideByTen128(v->w); },
        [](const Words128& v) { return (v.w[0] | v.w[1]) == 0; });
}

// Returns the size of the range even when it is larger than `length` and nothing was copied.
int copyIfFits(char* buffer, int length, const char* begin, const char* end)
{
    return clampLength(copyRange(buffer, length, begin, end));
}

Decimal_Type32 normalize32(Decimal_Type32 value) { return normalizeValue<Format32>(value); }
Decimal_Type64 normalize64(Decimal_Type64 value) { return normalizeValue<Format64>(value); }
Decimal_Type128 normalize128(const Decimal_Type128& value) { return normalizeValue<Format128>(value); }

Decimal_Type32 roundToPrecision32(Decimal_Type32 value, int precision) { return roundValue<Format32>(value, precision); }
Decimal_Type64 roundToPrecision64(Decimal_Type64 value, int precision) { return roundValue<Format64>(value, precision); }
Decimal_Type128 roundToPrecision128(const Decimal_Type128& value, int precision)
{
    return roundValue<Format128>(value, precision);
}

// The complete text: sign, infinity and NaN texts, and the style named in the configuration. A
// result above `length` means that the buffer was not written.
int formatDecimal32(char* buffer, int length, Decimal_Type32 value, const DecimalFormatConfig& config)
{
    return clampLength(wholeText<Format32>(buffer, length, value, config));
}

int formatDecimal64(char* buffer, int length, Decimal_Type64 value, const DecimalFormatConfig& config)
{
    return clampLength(wholeText<Format64>(buffer, length, value, config));
}

int formatDecimal128(char* buffer, int length, const Decimal_Type128& value, const DecimalFormatConfig& config)
{
    return clampLength(wholeText<Format128>(buffer, length, value, config));
}

// Goes straight to the style body: no sign character is written, the value is not normalized
// first, and the style in the configuration is ignored. The fixed and natural entries below work
// the same way.
int formatScientific32(char* buffer, int length, Decimal_Type32 value, const DecimalFormatConfig& config)
{
    return clampLength(scientificBody<Format32>(buffer, length, value, config.d_precision, config));
}

int formatScientific64(char* buffer, int length, Decimal_Type64 value, const DecimalFormatConfig& config)
{
    return clampLength(scientificBody<Format64>(buffer, length, value, config.d_precision, config));
}

int formatScientific128(char* buffer, int length, const Decimal_Type128& value, const DecimalFormatConfig& config)
{
    return clampLength(scientificBody<Format128>(buffer, length, value, config.d_precision, config));
}

int formatFixed32(char* buffer, int length, Decimal_Type32 value, const DecimalFormatConfig& config)
{
    return clampLength(fixedBody<Format32>(buffer, length, value, config.d_precision, config));
}

int formatFixed64(char* buffer, int length, Decimal_Type64 value, const DecimalFormatConfig& config)
{
    return clampLength(fixedBody<Format64>(buffer, length, value, config.d_precision, config));
}

int formatFixed128(char* buffer, int length, const Decimal_Type128& value, const DecimalFormatConfig& config)
{
    return clampLength(fixedBody<Format128>(buffer, length, value, config.d_precision, config));
}

// Unlike the scientific and fixed entries it passes no precision, since the stored digits decide
// how many are shown.
int formatNatural32(char* buffer, int length, Decimal_Type32 value, const DecimalFormatConfig& config)
{
    return clampLength(naturalBody<Format32>(buffer, length, value, config));
}

int formatNatural64(char* buffer, int length, Decimal_Type64 value, const DecimalFormatConfig& config)
{
    return clampLength(naturalBody<Format64>(buffer, length, value, config));
}

int formatNatural128(char* buffer, int length, const Decimal_Type128& value, const DecimalFormatConfig& config)
{
    return clampLength(naturalBody<Format128>(buffer, length, value, config));
}

}  // namespace qvlink::foundation
