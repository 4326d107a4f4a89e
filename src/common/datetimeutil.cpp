/*
 * Compares, prints, parses, validates and converts date-time records whose `parts` mask says which
 * fields count, and exports part of this as C functions. Printing, bounded formatting and stream
 * formatting run through a single template writer that differs only in its output iterator.
 * Parsing works the other way: a small cursor reads fields left to right and sets a part's bit
 * only for a field made of digits. The `convertFrom` functions and `parse` start from the empty
 * value and add to it, so fields without a bit keep harmless defaults. Nothing here keeps state
 * between calls.
 */
#include "src/common/datetimeutil.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "foundation/time/systemtime.h"
#include "foundation/time/timeinterval.h"
#include "src/common/errorutil.h"

namespace qvlink {
namespace {

using P = DatetimeParts;

// The instant of a value for the comparison across offsets, in
// microseconds: missing year 2012, month 1, day 15, seconds and
// milliseconds 0.
std::int64_t utcMicroseconds(const ApiDatetime& value)
{
    // Called only for two values with equal masks, so both sides get the same defaults. 2012 is a
    // leap year, which keeps 29 February and 1 March apart when the year is missing.
    const unsigned parts = value.parts;
    const std::int64_t year = (parts & P::k_YEAR) ? value.year : 2012;
    const unsigned month = (parts & P::k_MONTH) ? value.month : 1;
    const unsigned day = (parts & P::k_DAY) ? value.day : 15;
    const std::int64_t seconds = (parts & P::k_SECONDS) ? value.seconds : 0;
    const std::int64_t milliseconds = (parts & P::k_FRACTION) ? value.milliseconds : 0;
    // The offset is minutes east of UTC, so subtracting it gives UTC: 14:00+01:00 becomes 840 - 60
    // = 780 minutes. The result may be negative or exceed a day, which the signed sum below
    // absorbs.
    const std::int64_t minutes = std::int64_t(value.hours) * 60 + value.minutes - value.offset;
    return (DatetimeUtil::daysFromCivil(year, month, day) * 86400 + minutes * 60 + seconds) * 1000000 +
           milliseconds * 1000;
}

// Reduces the 64-bit microsecond difference to -1, 0 or 1, because a plain cast to int could lose
// its sign.
int sign(std::int64_t difference)
{
    return difference < 0 ? -1 : difference > 0 ? 1 : 0;
}

// Exactly `digits` decimal digits of `value`, most significant first.
template <class OUT>
OUT writeDatetimeDigits(OUT out, std::uint64_t value, int digits)
{
    // `digits` must not exceed 20; the callers here ask for at most 12. The digits come out least
    // significant first, so they are gathered here and then copied forward. A value too large for
    // the width loses its leading digits: 12345 in 4 digits gives 2345.
    char buffer[20];
    for (int i = digits - 1; i >= 0; --i) {
        buffer[i] = char('0' + value % 10);
        value /= 10;
    }
    for (int i = 0; i < digits; ++i) {
        *out++ = buffer[i];
    }
    return out;
}

// Writes a NUL-terminated text without its terminator. Like the other writers it returns the
// advanced iterator, which the caller must take over, since `out` is passed by value.
template <class OUT>
OUT writeDatetimeChars(OUT out, const char* text)
{
    while (*text) {
        *out++ = *text++;
    }
    return out;
}

// The fraction in the fewest of 12, 9, 6 and 3 digits that hold it exactly.
template <class OUT>
OUT writeDatetimeFraction(OUT out, std::uint64_t milliseconds, std::uint64_t picoseconds)
{
    // Milliseconds and picoseconds are joined into one count of picoseconds, so trailing zeros can
    // be tested across both. 250 ms with 500000000 ps gives 250500000000: it divides by 1000 and
    // by 1000000 but not by 1000000000, so six digits are written, 250500.
    const std::uint64_t total = milliseconds * 1000000000ULL + picoseconds;
    if (total % 1000 != 0) {
        return writeDatetimeDigits(out, total, 12);
    }
    if (total % 1000000 != 0) {
        return writeDatetimeDigits(out, total / 1000, 9);
    }
    if (total % 1000000000ULL != 0) {
        return writeDatetimeDigits(out, total / 1000000, 6);
    }
    // At least three digits are written, even for a zero fraction, which prints as 000.
    return writeDatetimeDigits(out, total / 1000000000ULL, 3);
}

// The one writer of the text form, through any output iterator of chars.
template <class OUT>
OUT writeDatetimeText(OUT out, const HighPrecisionDatetime& value)
{
    const ApiDatetime& v = value.datetime;
    const unsigned parts = v.parts;
    // True when at least one of year, month and day is present.
    const bool hasDate = parts & P::k_DATE;
    if (hasDate) {
        out = (parts & P::k_YEAR) ? writeDatetimeDigits(out, v.year, 4) : writeDatetimeChars(out, "????");
        if (parts & P::k_MONTH) {
            *out++ = '-';
            out = writeDatetimeDigits(out, v.month, 2);
        } else if (parts & P::k_DAY) {
            out = writeDatetimeChars(out, "-??");
        }
        if (parts & P::k_DAY) {
            *out++ = '-';
            out = writeDatetimeDigits(out, v.day, 2);
        }
        if (parts & (P::k_HOURS | P::k_MINUTES | P::k_SECONDS)) {
            *out++ = 'T';
        }
    }
    if ((parts & P::k_TIME) || ((parts & P::k_OFFSET) && !hasDate)) {
        out = (parts & P::k_HOURS) ? writeDatetimeDigits(out, v.hours, 2) : writeDatetimeChars(out, "??");
        if (parts & P::k_MINUTES) {
            *out++ = ':';
            out = writeDatetimeDigits(out, v.minutes, 2);
        } else if (parts & (P::k_SECONDS | P::k_FRACTION)) {
            out = writeDatetimeChars(out, ":??");
        }
        if (parts & P::k_SECONDS) {
            *out++ = ':';
            out = writeDatetimeDigits(out, v.seconds, 2);
        } else if (parts & P::k_FRACTION) {
            out = writeDatetimeChars(out, ":??");
        }
        if (parts & P::k_FRACTION) {
            *out++ = '.';
            out = writeDatetimeFraction(out, v.milliseconds, value.picoseconds);
        }
    }
    if (parts & P::k_OFFSET) {
        const int offset = v.offset;
        *out++ = offset < 0 ? '-' : '+';
        // The sign is already written, so hours and minutes are split from the magnitude: -90
        // gives 1 and 30, hence -01:30. Dividing the negative number would give two negative
        // fields.
        const unsigned magnitude = unsigned(std::abs(offset));
        out = writeDatetimeDigits(out, magnitude / 60, 2);
        *out++ = ':';
        out = writeDatetimeDigits(out, magnitude % 60, 2);
    }
    return out;
}

// An output iterator into [position, end) that drops what does not fit.
class BoundedDatetimeIterator {
  public:
    // Starts at `position`; `end` is one past the last writable character and may equal
    // `position`, in which case nothing is ever stored.
    BoundedDatetimeIterator(char* position, char* end) : d_position_p(position), d_end_p(end) {}

    // The assignment both stores and advances. Once the range is full the position stays at `end`
    // and further characters vanish silently.
    BoundedDatetimeIterator& operator=(char c)
    {
        if (d_position_p != d_end_p) {
            *d_position_p++ = c;
        }
        return *this;
    }
    BoundedDatetimeIterator& operator*() { return *this; }
    BoundedDatetimeIterator& operator++() { return *this; }
    // Returns the iterator itself, not the usual old copy: in `*out++ = c` the advance happens in
    // the assignment, and on a copy it would be lost.
    BoundedDatetimeIterator& operator++(int) { return *this; }

    char* position() const { return d_position_p; }

  private:
    char* d_position_p;
    char* d_end_p;
};

// Builds the whole text first, so the writer is called exactly once, with a length that excludes
// any terminator. The result is 0 whatever the writer returns.
int writeText(const HighPrecisionDatetime& value, qvlink_StreamWriter writer, void* stream,
              int level, int spacesPerLevel)
{
    const std::string text = DatetimeUtil::printText(value, level, spacesPerLevel);
    writer(text.data(), int(text.size()), stream);
    return 0;
}

}  // namespace

HighPrecisionDatetime DatetimeUtil::emptyValue()
{
    // The braces zero every field and the mask; only the date fields then need a value, since
    // month 0 or day 0 would form no date.
    HighPrecisionDatetime value{};
    value.datetime.month = 1;
    value.datetime.day = 1;
    value.datetime.year = 1;
    return value;
}

int DatetimeUtil::compare(const ApiDatetime& lhs, const ApiDatetime& rhs)
{
    if (lhs.parts != rhs.parts) {
        const unsigned differing = unsigned(lhs.parts ^ rhs.parts);
        // Isolates the lowest set bit: masks 0x07 and 0x05 differ in 0x02, the month, so the value
        // with the month orders after the other, whatever their years are.
        const unsigned lowest = differing & (~differing + 1);
        return (lhs.parts & lowest) ? 1 : -1;
    }
    const unsigned parts = lhs.parts;
    // Fields are compared as instants only when the offsets differ and the time is known to the
    // minute. 14:00+01:00 is 780 UTC minutes and 13:30+00:00 is 810, so the first orders before.
    // Equal instants give 0 despite their different offsets.
    if ((parts & P::k_OFFSET) && lhs.offset != rhs.offset && (parts & P::k_HOURS) &&
        (parts & P::k_MINUTES)) {
        return sign(utcMicroseconds(lhs) - utcMicroseconds(rhs));
    }
    struct Field {
        std::uint8_t part;
        int left;
        int right;
    };
    // The order of the rows is the order of significance. The offset row can decide only when
    // hours or minutes are absent, because differing offsets were otherwise handled above.
    const Field fields[] = {
        {P::k_YEAR, lhs.year, rhs.year},
        {P::k_MONTH, lhs.month, rhs.month},
        {P::k_DAY, lhs.day, rhs.day},
        {P::k_HOURS, lhs.hours, rhs.hours},
        {P::k_MINUTES, lhs.minutes, rhs.minutes},
        {P::k_OFFSET, rhs.offset, lhs.offset},  // the larger offset orders first
        {P::k_SECONDS, lhs.seconds, rhs.seconds},
        {P::k_FRACTION, lhs.milliseconds, rhs.milliseconds},
    };
    for (const Field& field : fields) {
        if ((parts & field.part) && field.left != field.right) {
            // The raw difference is returned, 4 for 2024 against 2020, so callers may rely only on
            // its sign. The operands come from fields of at most 16 bits and cannot overflow it.
            return field.left - field.right;
        }
    }
    return 0;
}

int DatetimeUtil::compare(const HighPrecisionDatetime& lhs, const HighPrecisionDatetime& rhs)
{
    const int result = compare(lhs.datetime, rhs.datetime);
    // A result of 0 implies equal masks, so testing the fraction bit of one side is enough.
    if (result != 0 || !(lhs.datetime.parts & P::k_FRACTION)) {
        return result;
    }
    // Compared rather than subtracted, because a difference of unsigned values would wrap instead
    // of turning negative.
    return lhs.picoseconds < rhs.picoseconds ? -1 : lhs.picoseconds > rhs.picoseconds ? 1 : 0;
}

std::string DatetimeUtil::printText(const HighPrecisionDatetime& value, int level,
                                    int spacesPerLevel)
{
    std::string text;
    // Widened before multiplying so that large arguments do not overflow an int. The test below
    // keeps a negative product from becoming a huge unsigned count.
    const long long indentation = (long long)level * spacesPerLevel;
    if (indentation > 0) {
        text.append(std::size_t(indentation), ' ');
    }
    writeDatetimeText(std::back_inserter(text), value);
    // Depends on the level alone, so level 1 with 0 spaces per level still ends the line.
    if (level > 0) {
        text += '\n';
    }
    return text;
}

char* DatetimeUtil::format(const HighPrecisionDatetime& value, char* buffer, char* end)
{
    // A result equal to `end` means that the text either just fitted or was cut; the two cannot be
    // told apart.
    return writeDatetimeText(BoundedDatetimeIterator(buffer, end), value).position();
}

DatetimeUtil::StreamIterator DatetimeUtil::formatToStream(StreamIterator out,
                                                          const HighPrecisionDatetime& value)
{
    // The iterator travels by value, so a failure shows only in the returned copy, not in the one
    // the caller passed.
    return writeDatetimeText(out, value);
}

namespace {

// The reading position of `DatetimeUtil::parse`.
class DatetimeReader {
  public:
    // Holds two plain pointers into the caller's text, so a copy is a cheap bookmark that `parse`
    // uses for looking ahead.
    DatetimeReader(const char* begin, const char* end) : d_position_p(begin), d_end_p(end) {}

    const char* position() const { return d_position_p; }

    // True, consuming it, when the next character is `c`.
    bool skip(char c)
    {
        if (d_position_p != d_end_p && *d_position_p == c) {
            ++d_position_p;
            return true;
        }
        return false;
    }

    bool nextIsDigit(std::size_t ahead = 0) const
    {
        // The length is tested before the character is read, as the text need not end in a NUL.
        return std::size_t(d_end_p - d_position_p) > ahead && d_position_p[ahead] >= '0' &&
               d_position_p[ahead] <= '9';
    }

    // A field of `width` characters, each a digit or '?': consumed when
    // whole; true with its value in `*value` when it holds digits only.
    bool field(unsigned* value, int width)
    {
        if (d_end_p - d_position_p < width) {
            return false;
        }
        bool unknown = false;
        unsigned number = 0;
        for (int i = 0; i < width; ++i) {
            const char c = d_position_p[i];
            if (c == '?') {
                // Scanning goes on after a question mark, so a mixed field such as 2? is consumed
                // whole and counts as unknown.
                unknown = true;
            } else if (c >= '0' && c <= '9') {
                number = number * 10 + unsigned(c - '0');
            } else {
                // Leaves before the position moves, so the same characters can still be tried as a
                // different field.
                return false;
            }
        }
        d_position_p += width;
        if (unknown) {
            return false;
        }
        *value = number;
        return true;
    }

    // The fraction's digits as picoseconds of the second: the first twelve
    // count, later ones are consumed and ignored.
    std::uint64_t fraction()
    {
        std::uint64_t picoseconds = 0;
        int digits = 0;
        while (nextIsDigit()) {
            if (digits < 12) {
                picoseconds = picoseconds * 10 + std::uint64_t(*d_position_p - '0');
                ++digits;
            }
            ++d_position_p;
        }
        // Scales short fractions up to twelve digits: .25 gives 25 after two digits, then ten
        // multiplications make it 250000000000.
        for (; digits < 12; ++digits) {
            picoseconds *= 10;
        }
        return picoseconds;
    }

    void skipUnknowns()
    {
        while (skip('?')) {
        }
    }

  private:
    const char* d_position_p;
    const char* d_end_p;
};

}  // namespace

const char* DatetimeUtil::parse(const char* begin, const char* end, HighPrecisionDatetime* result)
{
    *result = emptyValue();
    ApiDatetime& v = result->datetime;
    DatetimeReader reader(begin, end);
    // A field of `width` characters into `*field`, setting `part`, when it
    // holds digits.
    auto readField = [&reader, &v](auto* field, std::uint8_t part, int width) {
        unsigned number;
        if (!reader.field(&number, width)) {
            return false;
        }
        *field = std::remove_reference_t<decltype(*field)>(number);
        // Reached only for digits; a field of question marks keeps its default from the empty
        // value and its bit stays clear.
        v.parts |= part;
        return true;
    };

    // A text that holds only a time passes through here unharmed: in 14:07 the third character is
    // no digit, so nothing is consumed and 14 is read as the hours below.
    readField(&v.year, P::k_YEAR, 4);
    if (reader.skip('-')) {
        readField(&v.month, P::k_MONTH, 2);
        if (reader.skip('-')) {
            readField(&v.day, P::k_DAY, 2);
        }
    }
    reader.skip('T');
    readField(&v.hours, P::k_HOURS, 2);
    if (reader.skip(':')) {
        readField(&v.minutes, P::k_MINUTES, 2);
        if (reader.skip(':')) {
            readField(&v.seconds, P::k_SECONDS, 2);
        }
    }
    {
        // Looks ahead on a copy. A point or comma followed by neither a digit nor a question mark
        // is left unread, and the returned position then stands on it.
        DatetimeReader separator = reader;
        if (separator.skip('.') || separator.skip(',')) {
            if (separator.nextIsDigit()) {
                reader = separator;
                const std::uint64_t picoseconds = reader.fraction();
                // Splits the twelve digits: .250500 becomes 250 milliseconds and 500000000
                // picoseconds.
                v.milliseconds = std::uint16_t(picoseconds / 1000000000ULL);
                result->picoseconds = std::uint32_t(picoseconds % 1000000000ULL);
                v.parts |= P::k_FRACTION;
            } else if (separator.skip('?')) {
                reader = separator;
                reader.skipUnknowns();
            }
        }
    }
    const bool positive = reader.skip('+');
    if (positive || reader.skip('-')) {
        unsigned hours;
        if (reader.field(&hours, 2)) {
            // Minutes are optional and stay 0 when absent or unknown: +01 gives 60, -05:30 gives
            // -330. The largest readable value, 99 hours and 99 minutes, is 6039 and fits 16 bits.
            unsigned minutes = 0;
            if (reader.skip(':')) {
                reader.field(&minutes, 2);
            }
            const int offset = int(hours * 60 + minutes);
            v.offset = std::int16_t(positive ? offset : -offset);
            v.parts |= P::k_OFFSET;
        }
    } else if (reader.skip('Z')) {
        // Z sets the offset part with value 0, which `compare` tells apart from a value without an
        // offset.
        v.offset = 0;
        v.parts |= P::k_OFFSET;
    }
    return reader.position();
}

namespace {

// `DatetimeUtil::parse` over the whole text, keeping only `keep` of the
// parts, and valid.
int parseDatetimeKeeping(const char* text, HighPrecisionDatetime* result, std::uint8_t keep)
{
    // Parsed into a local value so that `*result` stays untouched on failure.
    HighPrecisionDatetime value;
    DatetimeUtil::parse(text, text + std::strlen(text), &value);
    // The mask is cut before validation, so a bad time does not spoil a date: 2024-03-05T25:00
    // passes `parseDate`. The dropped fields stay stored without their bits. A text that yields no
    // kept part gives a valid value without parts.
    value.datetime.parts &= keep;
    if (!DatetimeUtil::isValid(value)) {
        return QVLINK_ERROR_INVALID_CONVERSION;
    }
    *result = value;
    return 0;
}

}  // namespace

int DatetimeUtil::parseDate(const char* text, HighPrecisionDatetime* result)
{
    return parseDatetimeKeeping(text, result, P::k_DATE | P::k_OFFSET);
}

int DatetimeUtil::parseTime(const char* text, HighPrecisionDatetime* result)
{
    return parseDatetimeKeeping(text, result, P::k_TIME | P::k_OFFSET);
}

HighPrecisionDatetime DatetimeUtil::fromTimePoint(std::int64_t timePoint, std::int16_t offset)
{
    foundation::TimeInterval sinceEpoch;
    // The whole count goes in as nanoseconds; a negative one leads to an instant before 1970.
    sinceEpoch.addInterval(0, timePoint);
    const foundation::Datetime instant =
        foundation::Datetime::addTimeInterval(foundation::Datetime(1970, 1, 1), sinceEpoch);
    HighPrecisionDatetime result{};
    // Every bit is set up front because `setDate` and `setTime` fill the fields but leave the mask
    // alone.
    result.datetime.parts = 0xFF;
    setDate(&result.datetime, instant.date());
    setTime(&result, instant.time());
    result.datetime.offset = offset;
    return result;
}

void DatetimeUtil::setDate(ApiDatetime* result, const foundation::Date& date)
{
    result->year = std::uint16_t(date.year());
    result->month = std::uint8_t(date.month());
    result->day = std::uint8_t(date.day());
}

void DatetimeUtil::setTime(HighPrecisionDatetime* result, const foundation::Time& time)
{
    result->datetime.hours = std::uint8_t(time.hour());
    result->datetime.minutes = std::uint8_t(time.minute());
    result->datetime.seconds = std::uint8_t(time.second());
    result->datetime.milliseconds = std::uint16_t(time.millisecond());
    // One microsecond is 1000000 picoseconds, so 250 becomes 250000000; anything finer is not
    // carried.
    result->picoseconds = std::uint32_t(time.microsecond()) * 1000000u;
}

namespace {

// Year, month, day and the date parts, unless `date` is 0001-01-01.
void addDatePart(HighPrecisionDatetime* result, const foundation::Date& date)
{
    // The default foundation date stands for no date, so the result keeps no date part.
    if (date != foundation::Date()) {
        DatetimeUtil::setDate(&result->datetime, date);
        result->datetime.parts |= P::k_DATE;
    }
}

// The time fields and the time parts, unless `time` is 24:00.
void addTimePart(HighPrecisionDatetime* result, const foundation::Time& time)
{
    if (!time.isHour24()) {
        DatetimeUtil::setTime(result, time);
        result->datetime.parts |= P::k_TIME;
    }
}

}  // namespace

void DatetimeUtil::convertFromDate(HighPrecisionDatetime* result, const foundation::Date& date)
{
    *result = emptyValue();
    // The helper only adds to the value, so the reset to the empty value must come first.
    addDatePart(result, date);
}

void DatetimeUtil::convertFromTime(HighPrecisionDatetime* result, const foundation::Time& time)
{
    *result = emptyValue();
    addTimePart(result, time);
}

void DatetimeUtil::convertFromDatetime(HighPrecisionDatetime* result,
                                       const foundation::Datetime& value)
{
    *result = emptyValue();
    // Date and time are judged separately: 0001-01-01 at 14:07 yields a value with time parts
    // only.
    addDatePart(result, value.date());
    addTimePart(result, value.time());
}

bool DatetimeUtil::isLeapYear(int year)
{
    if (year % 4 != 0) {
        return false;
    }
    // Makes 1700 a leap year, while 1900 is none and 2000 is one. `daysFromCivil` applies the
    // Gregorian rule to all years instead.
    if (year < 1753) {
        return true;
    }
    return year % 100 != 0 || year % 400 == 0;
}

bool DatetimeUtil::isValidYearMonthDay(int year, int month, int day)
{
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) {
        return false;
    }
    switch (month) {
      case 2:
        return day <= (isLeapYear(year) ? 29 : 28);
      case 4:
      case 6:
      case 9:
      case 11:
        return day <= 30;
      // The remaining months have 31 days, a limit the range check above has already enforced.
      default:
        return true;
    }
}

bool DatetimeUtil::isValid(const HighPrecisionDatetime& value)
{
    const ApiDatetime& fields = value.datetime;
    if ((fields.parts & P::k_DATE) != 0 &&
        !isValidYearMonthDay(fields.year, fields.month, fields.day)) {
        return false;
    }
    if ((fields.parts & P::k_TIME) != 0) {
        if (fields.hours > 23 || fields.minutes > 59 || fields.seconds > 59 ||
            fields.milliseconds > 999) {
            return false;
        }
        // Picoseconds matter only with the fraction part. With 999 ms, a picosecond count of
        // 1000000000 brings the sum to 10^12, a full second, and is refused.
        if ((fields.parts & P::k_FRACTION) != 0 &&
            std::uint64_t(fields.milliseconds) * 1000000000u + value.picoseconds >=
                1000000000000u) {
            return false;
        }
    }
    return true;
}

void DatetimeUtil::convertFromDatetimeTz(HighPrecisionDatetime* result,
                                         const foundation::DatetimeTz& value)
{
    *result = emptyValue();
    // The local fields are copied as they stand and the offset is stored beside them, not applied.
    // The offset part is set even when both date and time are left out.
    const foundation::Datetime& local = value.localDatetime();
    addDatePart(result, local.date());
    addTimePart(result, local.time());
    result->datetime.parts |= P::k_OFFSET;
    result->datetime.offset = std::int16_t(value.offset());
}

namespace {

int offsetOf(const ApiDatetime& value)
{
    // Without its bit the stored offset carries no meaning, so 0 is used in its place.
    return (value.parts & DatetimeParts::k_OFFSET) ? value.offset : 0;
}

// The time of the fields, the picoseconds in whole microseconds; false when
// they form no time of day.
bool timeOf(foundation::Time* result, const HighPrecisionDatetime& value)
{
    const ApiDatetime& v = value.datetime;
    // Digits below a microsecond are cut off, not rounded: 1999999 picoseconds give 1.
    const std::uint32_t microsecond = value.picoseconds / 1000000u;
    if (!foundation::Time::isValid(v.hours, v.minutes, v.seconds, v.milliseconds,
                                   int(microsecond))) {
        return false;
    }
    *result = foundation::Time(v.hours, v.minutes, v.seconds, v.milliseconds, int(microsecond));
    return true;
}

}  // namespace

int DatetimeUtil::convertToDateTz(foundation::DateTz* result, const ApiDatetime& value)
{
    foundation::Date date;
    // A non-zero status means that the fields form no date; `*result` is assigned only after this
    // check.
    if (date.setYearMonthDayIfValid(value.year, value.month, value.day) != 0) {
        return -1;
    }
    *result = foundation::DateTz(date, offsetOf(value));
    return 0;
}

int DatetimeUtil::convertToDatetimeTz(foundation::DatetimeTz* result,
                                      const HighPrecisionDatetime& value)
{
    const ApiDatetime& v = value.datetime;
    const std::uint32_t microsecond = value.picoseconds / 1000000u;
    foundation::Datetime datetime;
    // 1000000000 picoseconds would be 1000 microseconds, which is refused here and not carried
    // into the milliseconds.
    if (microsecond > 999 ||
        datetime.setIfValid(v.year, v.month, v.day, v.hours, v.minutes, v.seconds,
                            v.milliseconds, int(microsecond)) != 0) {
        return -1;
    }
    *result = foundation::DatetimeTz(datetime, offsetOf(v));
    return 0;
}

int DatetimeUtil::convertToTimeTz(foundation::TimeTz* result, const HighPrecisionDatetime& value)
{
    foundation::Time time;
    const int offset = offsetOf(value.datetime);
    // The order matters: `time` holds the converted fields only once `timeOf` has succeeded, and
    // the pair of time and offset is judged after that.
    if (!timeOf(&time, value) || !foundation::TimeTz::isValid(time, offset)) {
        return -1;
    }
    *result = foundation::TimeTz(time, offset);
    return 0;
}

}  // namespace qvlink

extern "C" {

int qvlink_Datetime_compare(const qvlink::ApiDatetime* lhs, const qvlink::ApiDatetime* rhs)
{
    // The result is an ordering and not a status, so the argument checks pass an empty value where
    // the print functions pass an error code.
    QVLINK_REQUIRE_ARGUMENT(lhs, {});
    QVLINK_REQUIRE_ARGUMENT(rhs, {});
    return qvlink::DatetimeUtil::compare(*lhs, *rhs);
}

int qvlink_Datetime_print(const qvlink::ApiDatetime* value, qvlink_StreamWriter writer,
                          void* stream, int level, int spacesPerLevel)
{
    QVLINK_REQUIRE_ARGUMENT(value, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(writer, QVLINK_ERROR_ILLEGAL_ARG);
    // Widening with 0 picoseconds lets both print functions share one path; a fraction printed
    // from here therefore has exactly three digits.
    const qvlink::HighPrecisionDatetime widened{*value, 0};
    return qvlink::writeText(widened, writer, stream, level, spacesPerLevel);
}

int qvlink_HighPrecisionDatetime_compare(const qvlink::HighPrecisionDatetime* lhs,
                                         const qvlink::HighPrecisionDatetime* rhs)
{
    QVLINK_REQUIRE_ARGUMENT(lhs, {});
    QVLINK_REQUIRE_ARGUMENT(rhs, {});
    return qvlink::DatetimeUtil::compare(*lhs, *rhs);
}

int qvlink_HighPrecisionDatetime_print(const qvlink::HighPrecisionDatetime* value,
                                       qvlink_StreamWriter writer, void* stream, int level,
                                       int spacesPerLevel)
{
    QVLINK_REQUIRE_ARGUMENT(value, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(writer, QVLINK_ERROR_ILLEGAL_ARG);
    return qvlink::writeText(*value, writer, stream, level, spacesPerLevel);
}

int qvlink_HighPrecisionDatetime_fromTimePoint(qvlink::HighPrecisionDatetime* result,
                                               const qvlink_TimePoint* timePoint,
                                               std::int16_t offset)
{
    QVLINK_REQUIRE_ARGUMENT(result, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(timePoint, QVLINK_ERROR_ILLEGAL_ARG);
    *result = qvlink::DatetimeUtil::fromTimePoint(*timePoint, offset);
    return 0;
}

int qvlink_HighResolutionClock_now(qvlink_TimePoint* timePoint)
{
    QVLINK_REQUIRE_ARGUMENT(timePoint, QVLINK_ERROR_ILLEGAL_ARG);
    // The clock reading comes in two pieces, whole seconds and nanoseconds, which are folded into
    // the single signed count that a time point is.
    const qvlink::foundation::TimeInterval now = qvlink::foundation::CurrentTime::now();
    *timePoint = now.seconds() * 1000000000LL + now.nanoseconds();
    return 0;
}

std::int64_t qvlink_TimePointUtil_nanosecondsBetween(const qvlink_TimePoint* start,
                                                     const qvlink_TimePoint* end)
{
    QVLINK_REQUIRE_ARGUMENT(start, {});
    QVLINK_REQUIRE_ARGUMENT(end, {});
    // Signed: negative when `end` lies before `start`.
    return *end - *start;
}

}  // extern "C"
