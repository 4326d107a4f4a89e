/*
 * Implements caseless comparison, trimming, integer parsing, number formatting, comment skipping
 * and floating-point classification as free functions that share no state. The integer parsers
 * check the base, leave the sign to parseSignedImpl or parseUnsignedImpl, and those let accumulate
 * gather the digits. Once a digit has been taken, parsing stops before one that would exceed the
 * limit and still reports success, so a caller that must reject overflow has to look at the rest
 * position. Integer formatting goes through magnitudeOf and formatMagnitude.
 */
#include "foundation/system/textutil.h"

#include "foundation/memory/allocator.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace qvlink::foundation {

bool equalsIgnoreCase(const char* string, const char* name)
{
    for (;; ++string, ++name) {
        if (foldCase(*string) != foldCase(*name)) {
            return false;
        }
        if (*string == '\0') {
            return true;
        }
    }
}

bool areEqualCaseless(const char* name, const char* text, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        // A null in name is tested on its own because text may hold a null byte at the same place;
        // without the test the two would match and the scan would run past name's terminator.
        if (name[i] == '\0' || foldCase(name[i]) != foldCase(text[i])) {
            return false;
        }
    }
    return name[length] == '\0';
}

bool equalsIgnoreCaseN(const char* text, std::size_t length, const char* other,
                       std::size_t otherLength)
{
    if (length != otherLength) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (foldCase(text[i]) != foldCase(other[i])) {
            return false;
        }
    }
    return true;
}

namespace {

int compareFolded(char a, char b)
{
    // Compared as unsigned, so bytes from 128 up sort after ASCII whether or not plain char is
    // signed.
    const unsigned char x = static_cast<unsigned char>(foldCase(a));
    const unsigned char y = static_cast<unsigned char>(foldCase(b));
    return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

int compareIgnoreCase(const char* text, const char* other, std::size_t otherLength)
{
    std::size_t i = 0;
    for (; i < otherLength; ++i) {
        if (text[i] == '\0') {
            return -1;  // text is a proper prefix of (or differs at a null from) other
        }
        const int c = compareFolded(text[i], other[i]);
        if (c != 0) {
            return c;
        }
    }
    return text[i] == '\0' ? 0 : 1;
}

int lowerCaseCmp(const char* text, std::size_t length, const char* other, std::size_t otherLength)
{
    const std::size_t common = length < otherLength ? length : otherLength;
    for (std::size_t i = 0; i < common; ++i) {
        const int c = compareFolded(text[i], other[i]);
        if (c != 0) {
            return c;
        }
    }
    return length < otherLength ? -1 : (length > otherLength ? 1 : 0);
}

void trimLeadingWhitespace(char* buffer, std::size_t* length)
{
    std::size_t skip = 0;
    while (skip < *length && isWhitespace(buffer[skip])) {
        ++skip;
    }
    if (skip > 0) {
        // The ranges can overlap, hence memmove. Only the counted bytes move; a terminating null
        // after them would stay where it was.
        std::memmove(buffer, buffer + skip, *length - skip);
        *length -= skip;
    }
}

void trimTrailingWhitespace(const char* buffer, std::size_t* length)
{
    while (*length > 0 && isWhitespace(buffer[*length - 1])) {
        --*length;
    }
}

void skipLeadingTrailing(const char** begin, const char** end)
{
    while (*begin < *end && isWhitespace(**begin)) {
        ++*begin;
    }
    while (*end > *begin && isWhitespace((*end)[-1])) {
        --*end;
    }
}

const char* skipWhitespaceAndSign(const char* begin, const char* end, bool* negative)
{
    while (begin != end && isWhitespace(*begin)) {
        ++begin;
    }
    *negative = false;
    // One sign at most, and no white space after it: for " -5" the result points at '5', for "- 5"
    // at the space.
    if (begin != end && (*begin == '+' || *begin == '-')) {
        *negative = *begin == '-';
        ++begin;
    }
    return begin;
}

void toLower(char* buffer, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        buffer[i] = foldCase(buffer[i]);
    }
}

std::size_t boundedLength(const char* text, std::size_t maximum)
{
    std::size_t n = 0;
    while (n < maximum && text[n] != '\0') {
        ++n;
    }
    return n;
}

char* copyToAllocatorMemory(const char* text, std::size_t length, Allocator* allocator)
{
    Allocator* a = AllocatorDefaults::choose(allocator);
    if (!text) {
        length = 0;
    }
    char* copy = static_cast<char*>(a->allocate(std::uint64_t(length) + 1));
    // Keeps a null text away from memcpy, which is not required to accept a null pointer even for
    // zero bytes.
    if (length > 0) {
        std::memcpy(copy, text, length);
    }
    copy[length] = '\0';
    return copy;
}

int digitValue(char character, int base)
{
    int value;
    if (character >= '0' && character <= '9') {
        value = character - '0';
    }
    else if (character >= 'a' && character <= 'z') {
        value = character - 'a' + 10;
    }
    else if (character >= 'A' && character <= 'Z') {
        value = character - 'A' + 10;
    }
    else {
        return -1;
    }
    return value < base ? value : -1;
}

namespace {

// Accumulates digits from `p` while the value stays within `limit`; `end`
// null means the text ends at its null. Returns the position after the last
// digit taken; `*digits` tells whether any was taken.
const char* accumulate(std::uint64_t* value, bool* digits, const char* p, const char* end,
                       int base, std::uint64_t limit)
{
    const std::uint64_t b = std::uint64_t(base);
    // Splitting the limit lets overflow be ruled out before multiplying. For limit 255 in base 10
    // the threshold is 25 and the last digit 5.
    const std::uint64_t threshold = limit / b;
    const std::uint64_t lastDigit = limit % b;
    std::uint64_t v = 0;
    *digits = false;
    while (end ? p < end : *p != '\0') {
        const int d = digitValue(*p, base);
        if (d < 0) {
            break;
        }
        // Below the threshold any digit fits. At it, only digits up to lastDigit do: with limit
        // 255, "255" is taken whole, while "256" stops at 25 with the position on '6'. Either way
        // the loop ends here.
        if (v >= threshold) {
            if (v == threshold && std::uint64_t(d) <= lastDigit) {
                v = v * b + std::uint64_t(d);
                ++p;
                *digits = true;
            }
            break;
        }
        v = v * b + std::uint64_t(d);
        ++p;
        *digits = true;
    }
    *value = v;
    return p;
}

bool validBase(int base)
{
    return base >= 2 && base <= 36;
}

// The signed parse over a range (`end` not null) or a null-terminated text
// (`end` null). Returns 0, or 1 when no digit was read.
int parseSignedImpl(std::int64_t* result, const char** rest, const char** afterSign,
                    const char* p, const char* end, int base, std::int64_t minimum,
                    std::int64_t maximum)
{
    bool negative = false;
    if ((end ? p < end : *p != '\0') && (*p == '-' || *p == '+')) {
        negative = *p == '-';
        ++p;
    }
    *afterSign = p;
    // The magnitude of the minimum, computed without overflow.
    const std::uint64_t limit = negative ? (minimum < 0 ? std::uint64_t(-(minimum + 1)) + 1 : 0)
                                         : (maximum > 0 ? std::uint64_t(maximum) : 0);
    // For a negative number with 32-bit limits, limit is 2147483647 + 1 = 2147483648. A minimum of
    // 0 or more gives 0, so "-0" parses and "-5" finds no digit to take.
    std::uint64_t magnitude;
    bool digits;
    const char* stop = accumulate(&magnitude, &digits, p, end, base, limit);
    // Returns before result or rest is written; afterSign is already set, which lets the text
    // forms report where the digits should have begun.
    if (!digits) {
        return 1;
    }
    *result = negative ? std::int64_t(0 - magnitude) : std::int64_t(magnitude);
    if (rest) {
        *rest = stop;
    }
    return 0;
}

int parseUnsignedImpl(std::uint64_t* result, const char** rest, const char** afterSign,
                      const char* p, const char* end, int base, std::uint64_t maximum)
{
    // A '-' is not consumed, so accumulate meets a character that is no digit and the parse fails.
    if ((end ? p < end : *p != '\0') && *p == '+') {
        ++p;
    }
    *afterSign = p;
    std::uint64_t value;
    bool digits;
    const char* stop = accumulate(&value, &digits, p, end, base, maximum);
    if (!digits) {
        return 1;
    }
    *result = value;
    if (rest) {
        *rest = stop;
    }
    return 0;
}

}  // namespace

int parseUnsigned(std::uint64_t* result, const char** rest, const char* begin, const char* end,
                  int base, std::uint64_t maximum)
{
    // This test must come first: a pair of null pointers would otherwise reach the parser with end
    // null, which there means null-terminated text, and be read through.
    if (begin == end) {
        if (rest) {
            *rest = begin;
        }
        return -1;
    }
    const char* afterSign;
    // The base is checked before the parse because accumulate divides by it. A bad base and a lack
    // of digits both give -2.
    if (!validBase(base) || parseUnsignedImpl(result, rest, &afterSign, begin, end, base, maximum)) {
        // Goes back over a consumed sign: for "+x" the rest is at '+', where the text form leaves
        // it at 'x'.
        if (rest) {
            *rest = begin;
        }
        return -2;
    }
    return 0;
}

int parseUnsigned(std::uint64_t* result, const char** rest, const char* text, int base,
                  std::uint64_t maximum)
{
    // Set beforehand because a bad base skips the parse that would set it; the rest is then text
    // itself.
    const char* afterSign = text;
    if (!validBase(base) || parseUnsignedImpl(result, rest, &afterSign, text, nullptr, base, maximum)) {
        if (rest) {
            *rest = afterSign;
        }
        return 1;
    }
    return 0;
}

int parseSigned(std::int64_t* result, const char** rest, const char* begin, const char* end,
                int base, std::int64_t minimum, std::int64_t maximum)
{
    if (begin == end) {
        if (rest) {
            *rest = begin;
        }
        return -1;
    }
    const char* afterSign;
    if (!validBase(base)
        || parseSignedImpl(result, rest, &afterSign, begin, end, base, minimum, maximum)) {
        if (rest) {
            *rest = begin;
        }
        return -2;
    }
    return 0;
}

int parseSigned(std::int64_t* result, const char** rest, const char* text, int base,
                std::int64_t minimum, std::int64_t maximum)
{
    const char* afterSign = text;
    if (!validBase(base)
        || parseSignedImpl(result, rest, &afterSign, text, nullptr, base, minimum, maximum)) {
        if (rest) {
            *rest = afterSign;
        }
        return 1;
    }
    return 0;
}

int parseInt32(std::int32_t* result, const char** rest, const char* begin, const char* end, int base)
{
    // Starts from the current value because the parsed value is stored back whatever the outcome;
    // a failed parse thus keeps *result, which the caller must have initialised. The text
    // "2147483648" gives 214748364 with the rest at '8' and returns 0.
    std::int64_t value = *result;
    const int rc = parseSigned(&value, rest, begin, end, base, std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max());
    *result = std::int32_t(value);
    return rc;
}

int parseInt32(std::int32_t* result, const char** rest, const char* text, int base)
{
    std::int64_t value = *result;
    const int rc = parseSigned(&value, rest, text, base, std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max());
    *result = std::int32_t(value);
    return rc;
}

int parseInt64(std::int64_t* result, const char** rest, const char* begin, const char* end, int base)
{
    return parseSigned(result, rest, begin, end, base, std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::int64_t>::max());
}

int parseInt64(std::int64_t* result, const char** rest, const char* text, int base)
{
    return parseSigned(result, rest, text, base, std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::int64_t>::max());
}

namespace {

// Fills a local buffer from its end, since division yields the lowest digit first, then copies the
// used part. The loop runs at least once, so 0 gives "0". N must have room for the digits and a
// sign.
template <std::size_t N>
int formatMagnitude(char* destination, std::uint64_t magnitude, bool negative)
{
    char buffer[N];
    char* p = buffer + N;
    do {
        *--p = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) {
        *--p = '-';
    }
    const int length = int(buffer + N - p);
    std::memcpy(destination, p, std::size_t(length));
    return length;
}

std::uint64_t magnitudeOf(std::int64_t value)
{
    // Negating as unsigned is defined for the smallest value too, giving 2^63 where signed
    // negation would overflow.
    return value < 0 ? 0 - std::uint64_t(value) : std::uint64_t(value);
}

int formatGeneral(char* destination, double value)
{
    // to_chars writes no null, so one byte is held back for it. Six significant digits need at
    // most 13 characters, as in "-1.23457e+308", so the space is enough and the error code is not
    // consulted.
    const auto result = std::to_chars(destination, destination + k_FORMAT_DOUBLE_SIZE - 1, value,
                                      std::chars_format::general, 6);
    *result.ptr = '\0';
    return int(result.ptr - destination);
}

}  // namespace

int formatInt(char* destination, std::int32_t value)
{
    return formatMagnitude<16>(destination, magnitudeOf(value), value < 0);
}

int formatInt64(char* destination, std::int64_t value)
{
    return formatMagnitude<32>(destination, magnitudeOf(value), value < 0);
}

int formatDouble(char* destination, double value)
{
    return formatGeneral(destination, value);
}

int formatFloat(char* destination, float value)
{
    return formatGeneral(destination, double(value));
}

int skipBlanksAndComments(const char** cursor, const char* text)
{
    const char* p = text;
    for (;;) {
        while (isWhitespace(*p)) {
            ++p;
        }
        if (p[0] == '/' && p[1] == '*') {
            p += 2;
            while (!(p[0] == '*' && p[1] == '/')) {
                if (*p == '\0') {
                    *cursor = p;
                    return 1;
                }
                ++p;
            }
            p += 2;
        }
        else if (p[0] == '/' && p[1] == '/') {
            p += 2;
            while (*p != '\0' && *p != '\n') {
                ++p;
            }
            if (*p == '\n') {
                ++p;
            }
        }
        else {
            break;
        }
    }
    *cursor = p;
    return 0;
}

int classifyDouble(double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const std::uint64_t exponent = (bits >> 52) & 0x7FF;
    const std::uint64_t fraction = bits & 0xFFFFFFFFFFFFFull;
    int code;
    if (exponent == 0x7FF) {
        if (fraction != 0) {
            // The top fraction bit marks a quiet NaN. Returning here leaves out the sign, so a NaN
            // never carries e_DOUBLE_NEGATIVE.
            const bool quiet = (fraction & 0x8000000000000ull) != 0;
            return e_DOUBLE_NAN | (quiet ? 0 : e_DOUBLE_SIGNALLING);
        }
        code = e_DOUBLE_INFINITE;
    }
    else if (exponent == 0) {
        code = fraction == 0 ? e_DOUBLE_ZERO : e_DOUBLE_SUBNORMAL;
    }
    else {
        code = e_DOUBLE_NORMAL;
    }
    // For -0.0 only the sign bit is set, giving 0x1 | 0x8000 = 0x8001; -2.5 gives 0x8002.
    return negative ? code | e_DOUBLE_NEGATIVE : code;
}

}  // namespace qvlink::foundation
