#include "src/qvlink_valueconversionutil.h"

#include <limits>

namespace qvlink {
namespace {

// White space as the C locale's isspace knows it.
bool isCLocaleBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value of `c` as a digit of `base`, or -1.
int digitOfBase(char c, int base)
{
    int value = -1;
    if (c >= '0' && c <= '9') {
        value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        value = c - 'A' + 10;
    }
    return value < base ? value : -1;
}

}  // namespace

int ValueConversionUtil::parseInt32(std::int32_t* result, const char* text)
{
    if (*text == '\0') {
        return 1;
    }
    const char* p = text;
    while (isCLocaleBlank(*p)) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digitOfBase(p[2], 16) >= 0) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }

    // The magnitude, held up to one past the largest the range allows.
    const std::uint64_t limit = std::uint64_t(std::numeric_limits<std::int32_t>::max()) + 1;
    std::uint64_t magnitude = 0;
    const char* digits = p;
    for (int digit; (digit = digitOfBase(*p, base)) >= 0; ++p) {
        magnitude = magnitude * std::uint64_t(base) + std::uint64_t(digit);
        if (magnitude > limit) {
            magnitude = limit + 1;
        }
    }
    // Without a digit nothing was read: the whole text must be blank.
    const char* end = p == digits ? text : p;
    while (isCLocaleBlank(*end)) {
        ++end;
    }
    if (*end != '\0') {
        return 1;
    }
    if (magnitude > (negative ? limit : limit - 1)) {
        return 2;
    }
    *result = negative ? std::int32_t(-std::int64_t(magnitude)) : std::int32_t(magnitude);
    return 0;
}

}  // namespace qvlink
