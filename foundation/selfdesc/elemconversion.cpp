#include "foundation/selfdesc/elemconversion.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string_view>

#include "foundation/decimal/decimalformat.h"
#include "foundation/selfdesc/elemtype.h"
#include "foundation/selfdesc/typedescriptor.h"
#include "foundation/system/assert.h"
#include "foundation/system/textutil.h"
#include "foundation/time/datetimetz.h"
#include "foundation/time/iso8601millisecondutil.h"

namespace qvlink::foundation {
namespace selfdesc {
namespace {

constexpr std::int16_t k_UNSET_SHORT = std::numeric_limits<std::int16_t>::min();
constexpr std::int32_t k_UNSET_INT = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t k_UNSET_INT64 = std::numeric_limits<std::int64_t>::min();

template <class T>
const T& valueAt(const void* source)
{
    return *static_cast<const T*>(source);
}

// The conversions to BOOL, INT and INT64 must not read through a null
// source address; VOID has no value to read.
void requireSource(const void* source, int sourceType)
{
    if (!source && sourceType != ElemType::VOID) {
        Assert::reportViolation(
            AssertionRecord{"source address is not null", __FILE__, __LINE__, "DBG"});
    }
}

// Keeps errno as the caller had it: the C library's number readers and the
// decimal comparison set it, and a conversion reports nothing.
class ErrnoGuard {
  public:
    ErrnoGuard() : d_saved(errno) {}
    ~ErrnoGuard() { errno = d_saved; }
    ErrnoGuard(const ErrnoGuard&) = delete;
    ErrnoGuard& operator=(const ErrnoGuard&) = delete;

  private:
    int d_saved;
};

// A STRING's bytes with a terminating null, for the C library's readers
// (the string itself holds none); short texts stay on the stack.
class TerminatedText {
  public:
    explicit TerminatedText(const ValueString& text)
    {
        if (text.size() < sizeof d_small) {
            std::memcpy(d_small, text.data(), text.size());
            d_small[text.size()] = '\0';
            d_text_p = d_small;
        } else {
            d_large.assign(text.data(), text.size());
            d_text_p = d_large.c_str();
        }
    }
    TerminatedText(const TerminatedText&) = delete;
    TerminatedText& operator=(const TerminatedText&) = delete;

    const char* c_str() const { return d_text_p; }

  private:
    char d_small[64];
    std::string d_large;
    const char* d_text_p;
};

// The first token: leading white space skipped, ending at the next white
// space or at the end of the text.
std::string_view firstToken(const ValueString& text)
{
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end && isWhitespace(*p)) {
        ++p;
    }
    const char* begin = p;
    while (p < end && !isWhitespace(*p)) {
        ++p;
    }
    return std::string_view(begin, std::size_t(p - begin));
}

// Whether truncation toward zero leaves a value in the 32- or 64-bit range
// (false for a NaN).
bool truncatesIntoInt32(double value)
{
    return value > -2147483649.0 && value < 2147483648.0;
}

bool truncatesIntoInt64(double value)
{
    return value >= -9223372036854775808.0 && value < 9223372036854775808.0;
}

// A double rounded to the nearest float, with the infinities beyond the
// float range that IEEE rounding gives (the plain conversion of a finite
// value past that range is undefined in C++).
float roundToFloat(double value)
{
    if (std::isfinite(value) && std::fabs(value) > double(FLT_MAX)) {
        // Half a unit in the last place above FLT_MAX rounds up, to even.
        const float magnitude = std::fabs(value) >= 0x1.ffffffp127
                                    ? std::numeric_limits<float>::infinity()
                                    : FLT_MAX;
        return value < 0 ? -magnitude : magnitude;
    }
    return static_cast<float>(value);
}

// A numeric source: CHAR (a signed byte), BOOL (0 or 1), SHORT, INT and
// INT64 widened to 64 bits, FLOAT and DOUBLE widened to double, with the
// unset test of the source type (CHAR and BOOL have no unset value here).
struct Number {
    bool isFloating;
    bool isUnset;
    double floating;
    std::int64_t integral;
};

bool readNumber(Number* number, const void* source, int sourceType)
{
    *number = Number{false, false, 0.0, 0};
    switch (sourceType) {
      case ElemType::CHAR:
        number->integral = static_cast<signed char>(valueAt<char>(source));
        return true;
      case ElemType::BOOL:
        number->integral = valueAt<bool>(source) ? 1 : 0;
        return true;
      case ElemType::SHORT:
        number->integral = valueAt<std::int16_t>(source);
        number->isUnset = number->integral == k_UNSET_SHORT;
        return true;
      case ElemType::INT:
        number->integral = valueAt<std::int32_t>(source);
        number->isUnset = number->integral == k_UNSET_INT;
        return true;
      case ElemType::INT64:
        number->integral = valueAt<std::int64_t>(source);
        number->isUnset = number->integral == k_UNSET_INT64;
        return true;
      case ElemType::FLOAT: {
        const float value = valueAt<float>(source);
        number->isFloating = true;
        number->floating = value;
        number->isUnset = value == unsetFloat();
        return true;
      }
      case ElemType::DOUBLE:
        number->isFloating = true;
        number->floating = valueAt<double>(source);
        number->isUnset = number->floating == unsetDouble();
        return true;
      default:
        return false;
    }
}

// The rules every numeric target shares: a numeric source goes through
// `fromNumber`; an empty STRING gives `empty` and any other goes through
// `fromText`, which stores the value and returns 0, or returns -1; any
// other source type fails with -1.
template <class T, class FromNumber, class FromText>
int convertNumeric(T* destination,
                   const void* source,
                   int sourceType,
                   T empty,
                   FromNumber fromNumber,
                   FromText fromText)
{
    Number number;
    if (readNumber(&number, source, sourceType)) {
        *destination = fromNumber(number);
        return 0;
    }
    if (sourceType != ElemType::STRING) {
        return -1;
    }
    const ValueString& text = valueAt<ValueString>(source);
    if (text.empty()) {
        *destination = empty;
        return 0;
    }
    return fromText(destination, text);
}

// FLOAT and DOUBLE targets share their rules; `unset` is the target's unset
// value and `narrow` rounds a double to the target.
template <class T, class Narrow>
int convertToFloating(T* destination, const void* source, int sourceType, T unset, Narrow narrow)
{
    return convertNumeric(
        destination, source, sourceType, unset,
        [&](const Number& number) {
            return number.isUnset      ? unset
                   : number.isFloating ? narrow(number.floating)
                                       : static_cast<T>(number.integral);
        },
        [&](T* target, const ValueString& text) {
            const ErrnoGuard guard;
            const TerminatedText terminated(text);
            char* end;
            const double value = std::strtod(terminated.c_str(), &end);
            if (end == terminated.c_str()) {
                return -1;
            }
            *target = narrow(value);
            return 0;
        });
}

// The one-token calendar readers of DATE, DATETIME and TIME.
template <class T>
int parseToken(T* destination, const void* source)
{
    const ValueString& text = valueAt<ValueString>(source);
    if (text.empty()) {
        *destination = T();
        return 0;
    }
    const std::string_view token = firstToken(text);
    return Iso8601MillisecondUtil::parse(destination, token.data(), int(token.size())) == 0 ? 0
                                                                                             : -1;
}

// The fixed-millisecond ISO 8601 text of a calendar value, empty for its
// unset value.
template <class T>
int writeCalendar(std::string* destination, const void* source)
{
    const T& value = valueAt<T>(source);
    if (value == T()) {
        destination->clear();
        return 0;
    }
    char buffer[Iso8601MillisecondUtil::k_DATETIMETZ_LENGTH];
    const int length = Iso8601MillisecondUtil::generate(buffer, int(sizeof buffer), value);
    destination->assign(buffer, std::size_t(length));
    return 0;
}

int writeDecimal(std::string* destination, Decimal_Type64 value)
{
    const ErrnoGuard guard;
    if (areDecimal64Equal(value, unsetDecimal64())) {
        destination->clear();
        return 0;
    }
    static const DecimalFormatConfig k_CONFIG = {0, e_NATURAL, 0, "INF", "NaN", "NaN", '.', 'e'};
    char buffer[24];
    const int length = formatDecimal64(buffer, int(sizeof buffer), value, k_CONFIG);
    if (length > int(sizeof buffer)) {
        return -1;
    }
    destination->assign(buffer, std::size_t(length));
    return 0;
}

}  // namespace

int convertToBool(bool* destination, const void* source, int sourceType)
{
    requireSource(source, sourceType);
    return convertNumeric(
        destination, source, sourceType, false,
        [](const Number& number) {
            // A NaN is not zero: true.
            return !number.isUnset &&
                   (number.isFloating ? number.floating != 0.0 : number.integral != 0);
        },
        [](bool* target, const ValueString& text) {
            const std::string_view token = firstToken(text);
            if (token == "1" || areEqualCaseless("true", token.data(), token.size())) {
                *target = true;
                return 0;
            }
            if (token == "0" || areEqualCaseless("false", token.data(), token.size())) {
                *target = false;
                return 0;
            }
            return -1;
        });
}

int convertToChar(char* destination, const void* source, int sourceType)
{
    return convertNumeric(
        destination, source, sourceType, '\0',
        [](const Number& number) {
            // Floating-point values: the low byte of the value truncated to
            // 32 bits; a NaN or a value past the 32-bit range counts as the
            // least int, whose low byte is 0.
            const std::int64_t integral =
                !number.isFloating                   ? number.integral
                : truncatesIntoInt32(number.floating) ? std::int64_t(number.floating)
                                                      : 0;
            return number.isUnset ? '\0'
                                  : static_cast<char>(static_cast<unsigned char>(integral & 0xFF));
        },
        [](char* target, const ValueString& text) {
            *target = text.data()[0];
            return 0;
        });
}

int convertToInt(std::int32_t* destination, const void* source, int sourceType)
{
    requireSource(source, sourceType);
    return convertNumeric(
        destination, source, sourceType, k_UNSET_INT,
        [](const Number& number) {
            if (number.isUnset || (number.isFloating && !truncatesIntoInt32(number.floating))) {
                return k_UNSET_INT;
            }
            if (number.isFloating) {
                return std::int32_t(number.floating);
            }
            // INT64 keeps its low 32 bits.
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(number.integral));
        },
        [](std::int32_t* target, const ValueString& text) {
            const ErrnoGuard guard;
            const TerminatedText terminated(text);
            char* end;
            // `long` is 32 bits in some builds and 64 in others: clamp to the
            // 32-bit range in both.
            const long value = std::strtol(terminated.c_str(), &end, 10);
            if (end == terminated.c_str()) {
                return -1;
            }
            std::int64_t clamped = value;
            if (clamped < INT32_MIN) {
                clamped = INT32_MIN;
            } else if (clamped > INT32_MAX) {
                clamped = INT32_MAX;
            }
            *target = std::int32_t(clamped);
            return 0;
        });
}

int convertToInt64(std::int64_t* destination, const void* source, int sourceType)
{
    requireSource(source, sourceType);
    return convertNumeric(
        destination, source, sourceType, k_UNSET_INT64,
        [](const Number& number) {
            if (number.isUnset || (number.isFloating && !truncatesIntoInt64(number.floating))) {
                return k_UNSET_INT64;
            }
            return number.isFloating ? std::int64_t(number.floating) : number.integral;
        },
        [](std::int64_t* target, const ValueString& text) {
            const TerminatedText terminated(text);
            const char* cursor;
            if (skipBlanksAndComments(&cursor, terminated.c_str()) != 0) {
                return -1;  // an unclosed comment leaves nothing to read
            }
            std::int64_t value;
            const char* rest;
            if (parseInt64(&value, &rest, cursor) != 0) {
                return -1;
            }
            // The parser stops at the digit that would leave the range: a
            // number that goes on past it gives the nearest limit.
            if (digitValue(*rest, 10) >= 0) {
                value = value < 0 ? std::numeric_limits<std::int64_t>::min()
                                  : std::numeric_limits<std::int64_t>::max();
            }
            *target = value;
            return 0;
        });
}

int convertToFloat(float* destination, const void* source, int sourceType)
{
    return convertToFloating(destination, source, sourceType, unsetFloat(), &roundToFloat);
}

int convertToDouble(double* destination, const void* source, int sourceType)
{
    return convertToFloating(destination, source, sourceType, unsetDouble(),
                             [](double value) { return value; });
}

int convertToDate(Date* destination, const void* source, int sourceType)
{
    switch (sourceType) {
      case ElemType::DATE:
        *destination = valueAt<Date>(source);
        return 0;
      case ElemType::STRING:
        return parseToken(destination, source);
      default:
        return -1;
    }
}

int convertToDatetime(Datetime* destination, const void* source, int sourceType)
{
    switch (sourceType) {
      case ElemType::DATETIME: {
        // Rebuilt from its parts, so that an old-representation word comes
        // out in the current one.
        const Datetime& value = valueAt<Datetime>(source);
        *destination = Datetime(value.date(), value.time());
        return 0;
      }
      case ElemType::DATE: {
        const Date& date = valueAt<Date>(source);
        *destination = date == Date() ? Datetime() : Datetime(date, Time(0, 0, 0));
        return 0;
      }
      case ElemType::STRING:
        return parseToken(destination, source);
      default:
        return -1;
    }
}

int convertToTime(Time* destination, const void* source, int sourceType)
{
    switch (sourceType) {
      case ElemType::TIME: {
        // Rebuilt from its parts, as a datetime is.
        int hour, minute, second, millisecond, microsecond;
        valueAt<Time>(source).getTime(&hour, &minute, &second, &millisecond, &microsecond);
        *destination = Time(hour, minute, second, millisecond, microsecond);
        return 0;
      }
      case ElemType::STRING:
        return parseToken(destination, source);
      default:
        return -1;
    }
}

int convertToString(std::string* destination, const void* source, int sourceType)
{
    if (sourceType == ElemType::CHAR) {
        const char c = valueAt<char>(source);
        destination->assign(c == '\0' ? 0 : 1, c);
        return 0;
    }
    Number number;
    if (readNumber(&number, source, sourceType)) {
        // BOOL as the integer 1 or 0.
        char buffer[k_FORMAT_DOUBLE_SIZE];
        if (number.isUnset) {
            destination->clear();
        } else if (number.isFloating) {
            destination->assign(buffer, std::size_t(formatDouble(buffer, number.floating)));
        } else {
            destination->assign(buffer, std::size_t(formatInt64(buffer, number.integral)));
        }
        return 0;
    }
    switch (sourceType) {
      case ElemType::STRING: {
        const ValueString& text = valueAt<ValueString>(source);
        destination->assign(text.data(), text.size());
        return 0;
      }
      case ElemType::DATE:
        return writeCalendar<Date>(destination, source);
      case ElemType::TIME:
        return writeCalendar<Time>(destination, source);
      case ElemType::DATETIME:
        return writeCalendar<Datetime>(destination, source);
      case ElemType::DATETZ:
        return writeCalendar<DateTz>(destination, source);
      case ElemType::TIMETZ:
        return writeCalendar<TimeTz>(destination, source);
      case ElemType::DATETIMETZ:
        return writeCalendar<DatetimeTz>(destination, source);
      case ElemType::DECIMAL64:
        return writeDecimal(destination, valueAt<Decimal_Type64>(source));
      default:
        break;
    }
    if (ElemType::isArrayType(sourceType) || ElemType::isAggregateType(sourceType)) {
        std::ostringstream stream;
        descriptorFor(sourceType)->print(source, stream, 0, -1);
        *destination = stream.str();
        return 0;
    }
    return -1;
}

}  // namespace selfdesc
}  // namespace qvlink::foundation
