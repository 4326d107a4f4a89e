#include "src/elements/valueconversionutil.h"

#include <locale.h>

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "src/common/errorutil.h"
#include "src/schema/constantlistimpl.h"

namespace qvlink {
namespace {

// White space as the C locale's isspace knows it.
bool isCLocaleBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// True when nothing but white space is left from `p` on.
bool onlyBlanksFrom(const char* p)
{
    while (isCLocaleBlank(*p)) {
        ++p;
    }
    return *p == '\0';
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

// strtol's reading with base 0 of a signed integer whose largest positive
// value is `maximum`: the magnitude (saturated one past what the range
// allows) and its sign. Results as the parsers document.
int parseInteger(std::uint64_t* magnitudeResult, bool* negativeResult, const char* text,
                 std::uint64_t maximum)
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

    // The magnitude, held up to one past the largest the range allows
    // (the most negative value's magnitude) and saturated above it.
    const std::uint64_t limit = maximum + 1;
    std::uint64_t magnitude = 0;
    const char* digits = p;
    for (int digit; (digit = digitOfBase(*p, base)) >= 0; ++p) {
        if (magnitude > (limit - std::uint64_t(digit)) / std::uint64_t(base)) {
            magnitude = limit + 1;
        } else {
            magnitude = magnitude * std::uint64_t(base) + std::uint64_t(digit);
        }
    }
    // Without a digit nothing was read: the whole text must be blank.
    if (!onlyBlanksFrom(p == digits ? text : p)) {
        return 1;
    }
    if (magnitude > (negative ? limit : maximum)) {
        return 2;
    }
    *magnitudeResult = magnitude;
    *negativeResult = negative;
    return 0;
}

// The C locale, made once for the process, so that parsing ignores
// whatever locale the application set.
locale_t cNumericLocale()
{
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
    return locale;
}

// True when `text` equals the lower-case `word` in any case of its ASCII
// letters.
bool equalsIgnoringCase(const char* text, const char* word)
{
    for (; *word; ++text, ++word) {
        const char c = *text >= 'A' && *text <= 'Z' ? char(*text - 'A' + 'a') : *text;
        if (c != *word) {
            return false;
        }
    }
    return *text == '\0';
}

std::size_t finishNumberText(char* buffer, std::size_t size, std::to_chars_result written)
{
    if (written.ec != std::errc() || written.ptr == buffer + size) {
        if (size > 0) {
            buffer[0] = '\0';
        }
        return 0;
    }
    *written.ptr = '\0';
    return std::size_t(written.ptr - buffer);
}

// The owner of the calling thread's scratch buffer: a thread-local object
// whose destructor frees the buffer when the thread ends, whichever way the
// thread was started. `t_scratchState` is trivially destructible, so a
// conversion made by another thread-local destructor after the owner is
// gone finds no buffer instead of a destroyed owner.
enum ScratchState : unsigned char { e_SCRATCH_FRESH, e_SCRATCH_ALIVE, e_SCRATCH_GONE };

struct ScratchOwner {
    char* buffer = nullptr;
    std::size_t size = 0;

    ~ScratchOwner();
};

thread_local ScratchState t_scratchState = e_SCRATCH_FRESH;
thread_local ScratchOwner t_scratchOwner;

ScratchOwner::~ScratchOwner()
{
    t_scratchState = e_SCRATCH_GONE;
    delete[] buffer;
    buffer = nullptr;
}

}  // namespace

char* ValueConversionUtil::scratchBuffer(std::size_t size)
{
    if (t_scratchState == e_SCRATCH_GONE) {
        return nullptr;
    }
    t_scratchState = e_SCRATCH_ALIVE;
    ScratchOwner& owner = t_scratchOwner;
    if (size < k_SCRATCH_BUFFER_SIZE) {
        size = k_SCRATCH_BUFFER_SIZE;
    }
    if (owner.size < size) {
        char* larger = new (std::nothrow) char[size];
        if (!larger) {
            return nullptr;
        }
        delete[] owner.buffer;
        owner.buffer = larger;
        owner.size = size;
    }
    return owner.buffer;
}

namespace {

// strtol's reading of a signed integer of type INT with base 0.
template <class INT>
int parseSigned(INT* result, const char* text)
{
    std::uint64_t magnitude;
    bool negative;
    const int rc = parseInteger(&magnitude, &negative, text,
                                std::uint64_t(std::numeric_limits<INT>::max()));
    if (rc == 0) {
        // Two's complement negation in unsigned arithmetic holds the most
        // negative value too.
        *result = INT(negative ? ~magnitude + 1 : magnitude);
    }
    return rc;
}

}  // namespace

int ValueConversionUtil::parseInt32(std::int32_t* result, const char* text)
{
    return parseSigned(result, text);
}

int ValueConversionUtil::parseInt64(std::int64_t* result, const char* text)
{
    return parseSigned(result, text);
}

int ValueConversionUtil::parseFloat64(double* result, const char* text)
{
    if (*text == '\0') {
        return 1;
    }
    char* end = nullptr;
    errno = 0;
    const double value = ::strtod_l(text, &end, cNumericLocale());
    const bool rangeError = errno == ERANGE;
    // Without a number nothing was read: the whole text must be blank.
    if (!onlyBlanksFrom(end == text ? text : end)) {
        return 1;
    }
    if (rangeError) {
        return 2;
    }
    *result = end == text ? 0.0 : value;
    return 0;
}

int ValueConversionUtil::parseFloat32(float* result, const char* text)
{
    double value;
    const int rc = parseFloat64(&value, text);
    if (rc != 0) {
        return rc;
    }
    if (std::fabs(value) > 3.4028234663852886e38) {
        return 2;
    }
    *result = float(value);
    return 0;
}

int ValueConversionUtil::parseBool(bool* result, const char* text)
{
    static const struct {
        const char* text;
        bool value;
    } k_WORDS[] = {{"true", true}, {"yes", true},  {"y", true},
                   {"false", false}, {"no", false}, {"n", false}};
    for (const auto& word : k_WORDS) {
        if (equalsIgnoringCase(text, word.text)) {
            *result = word.value;
            return 0;
        }
    }
    return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG, "Fail converting to BOOL: %s", text);
}

bool ValueConversionUtil::readCharAsBool(bool* result, char value)
{
    switch (value) {
      case 'T':
      case 'Y':
      case 't':
      case 'y':
        *result = true;
        return true;
      case 'F':
      case 'N':
      case 'f':
      case 'n':
        *result = false;
        return true;
      default:
        return false;
    }
}

int ValueConversionUtil::charToBool(bool* result, char value)
{
    if (readCharAsBool(result, value)) {
        return 0;
    }
    return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                     "Cannot convert to Bool type. Invalid character: %c", value);
}

std::size_t ValueConversionUtil::formatInt32(char* buffer, std::size_t size, std::int32_t value)
{
    return finishNumberText(buffer, size, std::to_chars(buffer, buffer + size, value));
}

std::size_t ValueConversionUtil::formatInt64(char* buffer, std::size_t size, std::int64_t value)
{
    return finishNumberText(buffer, size, std::to_chars(buffer, buffer + size, value));
}

std::size_t ValueConversionUtil::formatFloat32(char* buffer, std::size_t size, float value)
{
    return formatFloat64(buffer, size, double(value));
}

std::size_t ValueConversionUtil::formatFloat64(char* buffer, std::size_t size, double value)
{
    // Fixed notation with 6 digits after the point is "%f" in the C locale.
    return finishNumberText(buffer, size,
                      std::to_chars(buffer, buffer + size, value, std::chars_format::fixed, 6));
}

int ValueConversionUtil::toInt32(std::int32_t* result, const char* text)
{
    return parseInt32(result, text) == 0
               ? 0
               : ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                           "Fail converting to INT32: %s", text);
}

int ValueConversionUtil::toInt64(std::int64_t* result, const char* text)
{
    return parseInt64(result, text) == 0
               ? 0
               : ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                           "Fail converting to INT64: %s", text);
}

int ValueConversionUtil::toFloat32(float* result, const char* text)
{
    return parseFloat32(result, text) == 0
               ? 0
               : ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                           "Fail converting to FLOAT32: %s", text);
}

int ValueConversionUtil::toFloat64(double* result, const char* text)
{
    return parseFloat64(result, text) == 0
               ? 0
               : ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                           "Fail converting to FLOAT64: %s", text);
}

int ValueConversionUtil::enumerationConstantFromName(const ConstantImpl** result, Name name,
                                                     const ConstantListImpl& list)
{
    const ConstantImpl* constant = list.findConstant(name);
    if (!constant) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_INVALID_CONVERSION,
                                         "Enumeration type could not be found for %s",
                                         name.string());
    }
    *result = constant;
    return 0;
}

int ValueConversionUtil::enumerationConstantFromString(const ConstantImpl** result,
                                                       const char* text,
                                                       const ConstantListImpl& list)
{
    const std::pair<bool, Name> found = NameTable::instance().find(text);
    if (!found.first) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ITEM_NOT_FOUND,
                                         "Constant with value '%s' does not exist.", text);
    }
    return enumerationConstantFromName(result, found.second, list);
}

int ValueConversionUtil::enumerationConstantFromInt(const ConstantImpl** result,
                                                    std::int32_t value,
                                                    const ConstantListImpl& list)
{
    const ConstantImpl* constant = list.findConstantByValue(value);
    if (!constant) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_INVALID_CONVERSION,
                                         "Fail converting %d to Enumeration.", value);
    }
    *result = constant;
    return 0;
}

}  // namespace qvlink
