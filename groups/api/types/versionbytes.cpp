#include "groups/api/types/versionbytes.h"

#include <cstring>
#include <limits>

#include "foundation/system/textutil.h"

namespace qvlink::api {
namespace metadata {

namespace {

// Moves `*position` past white space and /* */ or // comments within
// [*position, end). An unterminated /* comment runs to the end.
void skipBlanksAndComments(const char** position, const char* end)
{
    const char* p = *position;
    while (p < end) {
        if (foundation::isWhitespace(*p)) {
            ++p;
        }
        else if (end - p >= 2 && p[0] == '/' && p[1] == '*') {
            const char* close = p + 2;
            // The `close + 1 < end` test keeps `close[1]` inside the range; without a terminator
            // `close` ends up equal to `end`.
            while (close < end && !(close + 1 < end && close[0] == '*' && close[1] == '/')) {
                ++close;
            }
            p = close < end ? close + 2 : end;
        }
        else if (end - p >= 2 && p[0] == '/' && p[1] == '/') {
            while (p < end && *p != '\n') {
                ++p;
            }
        }
        else {
            break;
        }
    }
    *position = p;
}

// Reads an optional sign and the longest run of decimal digits whose value
// fits a signed 32-bit integer; false when not even one digit is read.
bool readNumber(const char* begin, const char* end, long long* value)
{
    const char* p = begin;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // The limit is 2147483648 after a minus sign and 2147483647 otherwise, held in 64 bits so that
    // the negative bound can be stored as a positive number.
    const long long limit = negative ? -static_cast<long long>(std::numeric_limits<int>::min())
                                     : std::numeric_limits<int>::max();
    long long magnitude = 0;
    int digits = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        const long long next = magnitude * 10 + (*p - '0');
        // The digit that would pass the limit is left unread: "2147483648" yields 214748364, whose
        // low byte is 204.
        if (next > limit) {
            break;
        }
        magnitude = next;
        ++digits;
        ++p;
    }
    if (digits == 0) {
        return false;
    }
    *value = negative ? -magnitude : magnitude;
    return true;
}

}  // namespace

int parseVersionBytes(std::uint8_t* out, const char* text)
{
    if (!out || !text) {
        return -1;
    }
    std::uint8_t bytes[4] = {0, 0, 0, 0};
    const char* p = text;
    const char* const end = text + std::strlen(text);
    int part = 0;
    while (part < 4) {
        while (p < end && *p == '.') {
            ++p;
        }
        if (p == end) {
            break;
        }
        const char* partEnd = p;
        while (partEnd < end && *partEnd != '.') {
            ++partEnd;
        }
        const char* start = p;
        skipBlanksAndComments(&start, partEnd);
        long long value = 0;
        if (!readNumber(start, partEnd, &value)) {
            // Part 0 gives -3 and part 3 gives -6, clear of the -1 and -2 used for other failures.
            return -(3 + part);
        }
        // Keeps the low 8 bits: 300 becomes 44 and -1 becomes 255.
        bytes[part] = static_cast<std::uint8_t>(static_cast<unsigned long long>(value) & 0xFFU);
        ++part;
        p = partEnd;
    }
    if (part == 0) {
        return -2;
    }
    std::memcpy(out, bytes, sizeof bytes);
    return 0;
}

std::ostream& printVersionBytes(std::ostream& stream, const std::uint8_t* bytes)
{
    // Without the casts a `std::uint8_t` would be streamed as a character instead of a number.
    return stream << static_cast<unsigned>(bytes[0]) << '.' << static_cast<unsigned>(bytes[1])
                  << '.' << static_cast<unsigned>(bytes[2]) << '.'
                  << static_cast<unsigned>(bytes[3]);
}

}  // namespace metadata
}  // namespace qvlink::api
