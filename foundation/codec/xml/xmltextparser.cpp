/*
 * Converts text given as a pointer and a length into booleans, integers, doubles and dates or
 * times. `XmlTextParser::parse` reaches these functions through `parseSimple`, and for enumeration
 * numbers directly. Narrow integers are read leniently and then checked against a range, 64-bit
 * integers go through the strict `parseMagnitude`, and doubles through `std::from_chars` with
 * extra handling of signs and range errors. Dates and times are handed to `Iso8601Parser`.
 * Booleans and numbers are stored only after every check has passed.
 */
#include "foundation/codec/xml/xmltextparser.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/time/iso8601.h"

namespace qvlink::foundation {

namespace {

// Independent of the locale, and defined for negative `char` values too.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool equalsText(const char* text, std::size_t length, const char* literal)
{
    // The lengths are compared first, so `memcmp` stays within a text that need not end in a null.
    return std::strlen(literal) == length && std::memcmp(text, literal, length) == 0;
}

// The decimal order of magnitude of the number in [begin, end) (digits, an
// optional point and an optional exponent): negative when its magnitude is
// below 1. Used only to tell an underflow from an overflow.
long long orderOfMagnitude(const char* begin, const char* end)
{
    long long order = 0;
    bool found = false;
    long long integerDigits = 0;
    const char* p = begin;
    for (; p != end && isDigit(*p); ++p, ++integerDigits) {
        // Leading zeros don't count; the first other digit sets order 0 and each later one adds 1,
        // so "250" gives 2.
        if (!found && *p != '0') {
            found = true;
            order = 0;
        }
        else if (found) {
            ++order;
        }
    }
    if (p != end && *p == '.') {
        ++p;
        long long position = 0;
        for (; p != end && isDigit(*p); ++p) {
            ++position;
            if (!found && *p != '0') {
                found = true;
                // In "0.004" the 4 is at position 3, which gives order -3.
                order = -position;
            }
        }
    }
    if (!found) {
        // Returned before the exponent is read, so a zero counts as tiny whatever its exponent.
        return std::numeric_limits<long long>::min() / 2;  // zero
    }
    long long exponent = 0;
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negative = false;
        if (p != end && (*p == '+' || *p == '-')) {
            negative = *p == '-';
            ++p;
        }
        for (; p != end && isDigit(*p); ++p) {
            // Later digits are consumed but ignored, which keeps the exponent below 10 billion and
            // the sum from overflowing.
            if (exponent < 1000000000LL) {
                exponent = exponent * 10 + (*p - '0');
            }
        }
        exponent = negative ? -exponent : exponent;
    }
    return order + exponent;
}

// An optional "-" and at least one digit, nothing else, whose value is at
// most `positiveLimit`, or `negativeLimit` after a "-": 0, or -1.
int parseMagnitude(bool* negative, std::uint64_t* magnitude, const char* text,
                   std::size_t length, std::uint64_t positiveLimit, std::uint64_t negativeLimit)
{
    const char* p = text;
    const char* end = text + length;
    *negative = p != end && *p == '-';
    if (*negative) {
        ++p;
    }
    // Refuses both an empty text and a lone "-".
    if (p == end) {
        return -1;
    }
    const std::uint64_t limit = *negative ? negativeLimit : positiveLimit;
    std::uint64_t value = 0;
    for (; p != end; ++p) {
        if (!isDigit(*p)) {
            return -1;
        }
        const std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
        // Tests value * 10 + digit against the limit without overflowing. With limit 127 and value
        // 12, digit 7 passes (120 / 10 = 12) and digit 8 fails (119 / 10 = 11). The limit must be
        // at least 9, or the subtraction would wrap.
        if (value > (limit - digit) / 10) {
            return -1;
        }
        value = value * 10 + digit;
    }
    *magnitude = value;
    return 0;
}

}  // namespace

int XmlTextParser::parseBool(bool* result, const char* text, std::size_t length)
{
    // The length picks the candidate spellings, so "01" or a "true" with surrounding blanks is
    // refused.
    if (length == 1) {
        if (text[0] == '1' || text[0] == '0') {
            *result = text[0] == '1';
            return 0;
        }
        return -1;
    }
    if (length == 4 && areEqualCaseless("true", text, 4)) {
        *result = true;
        return 0;
    }
    if (length == 5 && areEqualCaseless("false", text, 5)) {
        *result = false;
        return 0;
    }
    return -1;
}

int XmlTextParser::parseCInteger(std::int64_t* result, const char* text, std::size_t length,
                                 std::int64_t minimum, std::int64_t maximum)
{
    const char* end = text + length;
    bool negative = false;
    const char* p = skipWhitespaceAndSign(text, end, &negative);
    // At least one digit must follow the sign, so "" and "+" fail here.
    if (p == end || !isDigit(*p)) {
        return -1;
    }
    // Saturates far above every range checked here.
    constexpr std::uint64_t k_CAP = std::uint64_t(1) << 62;
    std::uint64_t magnitude = 0;
    for (; p != end && isDigit(*p); ++p) {
        // Once at the cap the magnitude stays there, while the loop goes on to the end of the
        // digits so that trailing characters are still noticed.
        magnitude = magnitude >= k_CAP / 10 ? k_CAP
                                            : magnitude * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    // Anything after the digits, even white space, is refused, and so is a saturated magnitude.
    if (p != end || magnitude >= k_CAP) {
        return -1;
    }
    // The magnitude is below 2^62 here, so neither the cast nor the negation can overflow.
    const std::int64_t value =
        negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    if (value < minimum || value > maximum) {
        return -1;
    }
    *result = value;
    return 0;
}

int XmlTextParser::parseInt64(std::int64_t* result, const char* text, std::size_t length)
{
    bool negative = false;
    std::uint64_t magnitude = 0;
    // The negative limit is one larger, which admits -9223372036854775808. Its magnitude, 2^63,
    // doesn't fit a signed 64-bit integer, so the negation below is done in unsigned arithmetic
    // before the cast.
    if (parseMagnitude(&negative, &magnitude, text, length, (std::uint64_t(1) << 63) - 1,
                       std::uint64_t(1) << 63) != 0) {
        return -1;
    }
    *result = negative ? static_cast<std::int64_t>(0 - magnitude)
                       : static_cast<std::int64_t>(magnitude);
    return 0;
}

int XmlTextParser::parseUint64(std::uint64_t* result, const char* text, std::size_t length)
{
    constexpr std::uint64_t k_LIMIT = std::numeric_limits<std::uint64_t>::max();
    bool negative = false;
    std::uint64_t magnitude = 0;
    // The sign is judged after parsing: "-0" gives 0, "-1" is refused.
    if (parseMagnitude(&negative, &magnitude, text, length, k_LIMIT, k_LIMIT) != 0 ||
        (negative && magnitude != 0)) {
        return -1;
    }
    *result = magnitude;
    return 0;
}

int XmlTextParser::parseDouble(double* result, const char* text, std::size_t length, int form)
{
    if (length == 0) {
        return -1;
    }
    if (form == FormattingMode::DEC) {
        for (std::size_t i = 0; i < length; ++i) {
            // `strchr` also finds the terminating null of its string, so a null byte in the text
            // needs the second test.
            if (!std::strchr("+-.0123456789", text[i]) || text[i] == '\0') {
                return -1;
            }
        }
    }
    else {
        if (equalsText(text, length, "+INF") || equalsText(text, length, "INF")) {
            *result = std::numeric_limits<double>::infinity();
            return 0;
        }
        if (equalsText(text, length, "-INF")) {
            *result = -std::numeric_limits<double>::infinity();
            return 0;
        }
        if (equalsText(text, length, "NaN")) {
            *result = std::numeric_limits<double>::quiet_NaN();
            return 0;
        }
    }
    // The C library's conversion of the whole text, in the C locale:
    // leading white space and one sign, then the number.
    const char* end = text + length;
    // `std::from_chars` accepts neither leading white space nor a "+", so both are skipped first
    // and the sign is applied at the end.
    bool negative = false;
    const char* p = skipWhitespaceAndSign(text, end, &negative);
    // `std::from_chars` would itself read a "-", so without this test "--5" would pass as 5.
    if (p == end || *p == '+' || *p == '-') {
        return -1;
    }
    double value = 0;
    const auto converted = std::from_chars(p, end, value, std::chars_format::general);
    // The number must reach the end of the text, so "1.5x" fails. A text with no number also stops
    // here, because the pointer then stays at the start.
    if (converted.ptr != end) {
        return -1;
    }
    // The same error reports too large and too small, and `value` is left unset. "1e400" has order
    // 400 and is refused; "1e-400" has order -400 and becomes zero.
    if (converted.ec == std::errc::result_out_of_range) {
        // Only an underflow (a result between -1 and 1) is accepted.
        if (orderOfMagnitude(p, end) >= 0) {
            return -1;
        }
        // The sign is still applied below, so "-1e-400" gives negative zero.
        value = 0;
    }
    else if (converted.ec != std::errc()) {
        return -1;
    }
    *result = negative ? -value : value;
    return 0;
}

namespace {

template <class T>
int parseIso(T* result, const char* text, std::size_t length)
{
    // The ISO parser takes an `int` length, so a longer text is refused before the cast could
    // change its value.
    if (length > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return -1;
    }
    return Iso8601Parser::parse(result, text, static_cast<int>(length)) == 0 ? 0 : -1;
}

}  // namespace

// The date and time overloads differ only in the result type, from which `parseIso` deduces `T`.
// They take no form, since `parseSimple` refuses all but DEFAULT before calling them.
int XmlTextParser::parseDateTime(Date* result, const char* text, std::size_t length)
{
    return parseIso(result, text, length);
}

int XmlTextParser::parseDateTime(DateTz* result, const char* text, std::size_t length)
{
    return parseIso(result, text, length);
}

int XmlTextParser::parseDateTime(Time* result, const char* text, std::size_t length)
{
    return parseIso(result, text, length);
}

int XmlTextParser::parseDateTime(TimeTz* result, const char* text, std::size_t length)
{
    return parseIso(result, text, length);
}

int XmlTextParser::parseDateTime(Datetime* result, const char* text, std::size_t length)
{
    return parseIso(result, text, length);
}

int XmlTextParser::parseDateTime(DatetimeTz* result, const char* text, std::size_t length)
{
    return parseIso(result, text, length);
}

}  // namespace qvlink::foundation
