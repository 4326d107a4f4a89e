#include "foundation/codec/json/jsonparserutil.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include "foundation/decimal/decimalclassification.h"
#include "foundation/decimal/decimalvaluetext.h"
#include "foundation/system/utfconversion.h"

namespace qvlink::foundation {

namespace {

bool isJsonDigit(char c) { return c >= '0' && c <= '9'; }

// True when `text` equals `word` (lower case) with letters in any case.
bool spellsIgnoringCase(std::string_view text, std::string_view word)
{
    if (text.size() != word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != word[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::size_t JsonParserUtil::toUtf8(std::uint32_t codePoint, char* bytes)
{
    std::size_t characters = 0;
    std::size_t written = 0;
    if (Utf32Conversion::toUtf8(bytes, &codePoint, &codePoint + 1, &characters, &written, '?',
                                0) != 0 ||
        written < 2) {
        return 0;
    }
    return written - 1;  // without the terminating 0
}

long JsonParserUtil::hex4(std::string_view text, std::size_t position)
{
    if (position + 4 > text.size()) {
        return -1;
    }
    long value = 0;
    for (std::size_t i = position; i < position + 4; ++i) {
        const char c = text[i];
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        }
        else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        }
        else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        else {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

int JsonParserUtil::getValue(bool* result, std::string_view text)
{
    if (text == "true") {
        *result = true;
        return 0;
    }
    if (text == "false") {
        *result = false;
        return 0;
    }
    return -1;
}

int JsonParserUtil::getValue(std::uint64_t* result, std::string_view text)
{
    // digits [. digits] [(E|e) [+|-] digits]
    std::size_t i = 0;
    const std::size_t intBegin = i;
    while (i < text.size() && isJsonDigit(text[i])) {
        ++i;
    }
    const std::size_t intEnd = i;
    if (intEnd == intBegin) {
        return -1;
    }
    std::size_t fracBegin = i;
    std::size_t fracEnd = i;
    if (i < text.size() && text[i] == '.') {
        ++i;
        fracBegin = i;
        while (i < text.size() && isJsonDigit(text[i])) {
            ++i;
        }
        fracEnd = i;
    }
    // The exponent saturates far beyond any digit count a text can have, so
    // the work below is bounded by the text's length.
    constexpr std::int64_t k_EXPONENT_CAP = std::int64_t(1) << 40;
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            negative = text[i] == '-';
            ++i;
        }
        while (i < text.size() && isJsonDigit(text[i])) {
            if (exponent < k_EXPONENT_CAP) {
                exponent = exponent * 10 + (text[i] - '0');
            }
            ++i;
        }
        if (negative) {
            exponent = -exponent;
        }
    }
    if (i != text.size()) {
        return -1;
    }

    // The digits of integer and fraction as one sequence, with the point
    // moved by the exponent to `point` (counted from the first digit).
    const std::size_t intCount = intEnd - intBegin;
    const std::size_t fracCount = fracEnd - fracBegin;
    const std::size_t count = intCount + fracCount;
    const auto digitAt = [&](std::size_t k) {
        return k < intCount ? text[intBegin + k] : text[fracBegin + (k - intCount)];
    };
    const std::int64_t point = static_cast<std::int64_t>(intCount) + exponent;

    // Digits behind the point must all be 0.
    const std::size_t wholeCount =
        point <= 0 ? 0 : (point >= static_cast<std::int64_t>(count) ? count : std::size_t(point));
    for (std::size_t k = wholeCount; k < count; ++k) {
        if (digitAt(k) != '0') {
            return -1;
        }
    }

    constexpr std::uint64_t k_MAX = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < wholeCount; ++k) {
        const unsigned digit = static_cast<unsigned>(digitAt(k) - '0');
        if (value > k_MAX / 10 || (value == k_MAX / 10 && digit > k_MAX % 10)) {
            return -1;
        }
        value = value * 10 + digit;
    }

    // The rest of a positive exponent: zeros behind the digits.
    std::int64_t remaining = point > static_cast<std::int64_t>(count)
                                 ? point - static_cast<std::int64_t>(count)
                                 : 0;
    if (remaining > 19) {
        return -1;
    }
    if (remaining > 9) {
        constexpr std::uint64_t k_E10 = 10000000000ull;
        if (value > k_MAX / k_E10) {
            return -1;
        }
        value *= k_E10;
        remaining -= 10;
    }
    std::uint64_t scale = 1;
    for (std::int64_t k = 0; k < remaining; ++k) {
        scale *= 10;
    }
    if (value > k_MAX / scale) {
        return -1;
    }
    *result = value * scale;
    return 0;
}

int JsonParserUtil::getValue(double* result, std::string_view text)
{
    if (text.empty() || text[0] == '.' || text[0] == '+' ||
        (text.size() > 1 && text[0] == '-' && text[1] == '.')) {
        return -1;
    }
    if (text[0] == '"') {
        constexpr double k_INFINITY = std::numeric_limits<double>::infinity();
        constexpr double k_NAN = std::numeric_limits<double>::quiet_NaN();
        if (spellsIgnoringCase(text, "\"nan\"") || spellsIgnoringCase(text, "\"+nan\"")) {
            *result = k_NAN;
        }
        else if (spellsIgnoringCase(text, "\"-nan\"")) {
            *result = -k_NAN;
        }
        else if (spellsIgnoringCase(text, "\"inf\"") || spellsIgnoringCase(text, "\"+inf\"") ||
                 spellsIgnoringCase(text, "\"infinity\"") || spellsIgnoringCase(text, "\"+infinity\"")) {
            *result = k_INFINITY;
        }
        else if (spellsIgnoringCase(text, "\"-inf\"") || spellsIgnoringCase(text, "\"-infinity\"")) {
            *result = -k_INFINITY;
        }
        else {
            return -1;
        }
        return 0;
    }
    if (!isJsonDigit(text.back())) {
        return -1;
    }
    // The C conversion of the whole text, independent of the locale. Out of
    // range is refused both ways: an overflow, and an underflow to zero.
    double value = 0;
    const auto converted =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (converted.ec != std::errc() || converted.ptr != text.data() + text.size() ||
        std::isinf(value)) {
        return -1;
    }
    *result = value;
    return 0;
}

int JsonParserUtil::getValue(Decimal_Type64* result, std::string_view text)
{
    std::string_view number = text;
    const bool quoted = !text.empty() && text[0] == '"';
    if (quoted) {
        if (text.size() < 3 || text.back() != '"') {
            return -1;
        }
        number = text.substr(1, text.size() - 2);
    }
    if (parseDecimal64Text(result, number) == 0) {
        return 0;
    }
    if (quoted && spellsIgnoringCase(number, "+nan")) {
        *result = makeQuietNaN64();
        return 0;
    }
    if (quoted && spellsIgnoringCase(number, "-nan")) {
        *result = Decimal_Type64{bid64Negate(makeQuietNaN64().d_value)};
        return 0;
    }
    return -1;
}

}  // namespace qvlink::foundation
