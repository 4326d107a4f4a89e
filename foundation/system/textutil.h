#ifndef FOUNDATION_SYSTEM_TEXTUTIL_H
#define FOUNDATION_SYSTEM_TEXTUTIL_H

// Stateless text and number helpers shared by the codecs, the
// self-describing data and the wire layer.
//
// White space is the bytes 9 to 13 and 32; case-insensitive comparison
// folds only A to Z. Numbers are produced and read in the C locale whatever
// the process locale is.

#include <cstddef>
#include <cstdint>

namespace qvlink::foundation {

class Allocator;

// The bytes that count as white space: 9..13 and 32.
inline bool isWhitespace(char c)
{
    const unsigned char byte = static_cast<unsigned char>(c);
    return byte == 32 || (byte >= 9 && byte <= 13);
}

// A to Z folded to a to z; every other byte unchanged.
inline char foldCase(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// ---- Strings ----

// Both null-terminated: equal ignoring case.
bool equalsIgnoreCase(const char* string, const char* name);

// True when `name` has exactly `length` bytes and equals `text` ignoring
// case.
bool areEqualCaseless(const char* name, const char* text, std::size_t length);

// Equal lengths and equal ignoring case.
bool equalsIgnoreCaseN(const char* text, std::size_t length, const char* other,
                       std::size_t otherLength);

// -1, 0 or 1 by the folded bytes; a null-terminated `text` longer than
// `other` compares greater.
int compareIgnoreCase(const char* text, const char* other, std::size_t otherLength);

// -1, 0 or 1: the first differing folded byte decides, otherwise the
// shorter text is the smaller.
int lowerCaseCmp(const char* text, std::size_t length, const char* other, std::size_t otherLength);

// Moves the text left over its leading white space and shortens `*length`.
void trimLeadingWhitespace(char* buffer, std::size_t* length);

// Shortens `*length` past trailing white space.
void trimTrailingWhitespace(const char* buffer, std::size_t* length);

// Narrows [*begin, *end) past white space at both ends.
void skipLeadingTrailing(const char** begin, const char** end);

// Passes over the white space and the one optional sign ('+' or '-') that
// the C library's number conversions accept before a number in
// [begin, end): the position after them. `*negative` tells whether the
// sign was '-'.
const char* skipWhitespaceAndSign(const char* begin, const char* end, bool* negative);

// Folds the letters of the buffer in place.
void toLower(char* buffer, std::size_t length);

// The number of bytes before the first null, at most `maximum`.
std::size_t boundedLength(const char* text, std::size_t maximum);

// A new buffer of length + 1 bytes from `allocator` (the default when null)
// holding the text and a null; only the null when `text` is null.
char* copyToAllocatorMemory(const char* text, std::size_t length, Allocator* allocator);

// ---- Numbers ----

// The value of '0'..'9' as 0..9 and of letters (either case) as 10..35;
// -1 for any other character or a value not below `base`.
int digitValue(char character, int base);

// Integer parsing: an optional sign ('-' only for the signed forms), then
// the longest run of digits of `base` whose value stays within the limit.
// The rest starts at the first unconsumed character, which may be a digit.
//
// Range forms return 0 on success, -1 for an empty range, -2 when no digit
// could be read; on failure `*rest` is `begin`.
// Text forms return 0 on success, 1 when no digit was read; on failure
// `*rest` is the position after the optional sign.
// On failure `*result` keeps its value. `rest` may be null.
int parseUnsigned(std::uint64_t* result, const char** rest, const char* begin, const char* end,
                  int base, std::uint64_t maximum);
int parseUnsigned(std::uint64_t* result, const char** rest, const char* text, int base,
                  std::uint64_t maximum);
int parseSigned(std::int64_t* result, const char** rest, const char* begin, const char* end,
                int base, std::int64_t minimum, std::int64_t maximum);
int parseSigned(std::int64_t* result, const char** rest, const char* text, int base,
                std::int64_t minimum, std::int64_t maximum);

int parseInt32(std::int32_t* result, const char** rest, const char* begin, const char* end,
               int base = 10);
int parseInt32(std::int32_t* result, const char** rest, const char* text, int base = 10);
int parseInt64(std::int64_t* result, const char** rest, const char* begin, const char* end,
               int base = 10);
int parseInt64(std::int64_t* result, const char** rest, const char* text, int base = 10);

// The decimal text of `value` ("-" first when negative), without a
// terminating null; returns the number of characters (at most 11 and 20).
int formatInt(char* destination, std::int32_t value);
int formatInt64(char* destination, std::int64_t value);

// The text of the format "%.6g" in the C locale, null-terminated; returns
// its length. `destination` must hold k_FORMAT_DOUBLE_SIZE bytes.
constexpr std::size_t k_FORMAT_DOUBLE_SIZE = 32;
int formatDouble(char* destination, double value);
int formatFloat(char* destination, float value);

// Writes `value` as exactly `count` decimal digits, most significant first,
// zero-padded (`value` must be below 10^count). A failing output iterator
// (such as std::ostreambuf_iterator) records the failure itself; every digit
// is still attempted. Returns the iterator past the digits.
template <class OutputIterator>
OutputIterator writeFixedDigits(OutputIterator out, std::uint64_t value, int count)
{
    std::uint64_t divisor = 1;
    for (int i = 1; i < count; ++i) {
        divisor *= 10;
    }
    for (int i = 0; i < count; ++i) {
        *out = char('0' + (value / divisor) % 10);
        ++out;
        divisor /= 10;
    }
    return out;
}

// Skips white space, "/* ... */" comments and "// ..." comments, repeatedly,
// starting at `text`; `*cursor` ends on the first other character (or the
// terminating null). Returns 0, or 1 when a "/*" comment is not closed (the
// cursor is then on the null).
int skipBlanksAndComments(const char** cursor, const char* text);

// ---- Floating point ----

// The fine classification of a double: 1 zero, 2 normal, 4 subnormal,
// 8 infinite, 0x10 not-a-number; plus 0x8000 for a negative zero,
// subnormal, normal or infinite value and 0x4000 for a signalling NaN.
enum DoubleClass {
    e_DOUBLE_ZERO = 0x1,
    e_DOUBLE_NORMAL = 0x2,
    e_DOUBLE_SUBNORMAL = 0x4,
    e_DOUBLE_INFINITE = 0x8,
    e_DOUBLE_NAN = 0x10,
    e_DOUBLE_SIGNALLING = 0x4000,
    e_DOUBLE_NEGATIVE = 0x8000
};
int classifyDouble(double value);

}  // namespace qvlink::foundation

#endif
