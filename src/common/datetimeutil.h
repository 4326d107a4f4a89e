#ifndef SRC_COMMON_DATETIMEUTIL_H
#define SRC_COMMON_DATETIMEUTIL_H

// The date-time values of the C interface and the functions over them;
// the exported functions over them are declared in include/qvlink/qvlink.h.
//
// `ApiDatetime` (12 bytes) says with its `parts` mask which fields it
// holds; a field whose bit is clear carries no meaning:
//   0x01 year, 0x02 month, 0x04 day, 0x08 offset (minutes east of UTC),
//   0x10 hours, 0x20 minutes, 0x40 seconds, 0x80 fraction of a second.
// `HighPrecisionDatetime` (16 bytes) adds the picoseconds below the
// millisecond, which belong to the fraction.
//
// The empty value, which every conversion starts from, has no parts and
// holds year 1, month 1, day 1 and every other field 0.
//
// Text form: the date as 2024-03-05 (missing parts as "????" and "??"),
// "T" before a time, the time as 14:07:09, the fraction in 3, 6, 9 or 12
// digits (the fewest that hold it exactly), and the offset as +01:00. One
// writer makes it for the print functions, `format` and `formatToStream`.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <streambuf>
#include <string>

#include "foundation/time/datetimetz.h"
#include "include/qvlink/qvlink.h"

namespace qvlink {

// The date-time records of the C interface (include/qvlink/qvlink.h),
// used as they are.
using ApiDatetime = qvlink_Datetime;
using HighPrecisionDatetime = qvlink_HighPrecisionDatetime;

static_assert(sizeof(ApiDatetime) == 12);
static_assert(sizeof(HighPrecisionDatetime) == 16);

struct DatetimeParts {
    static constexpr std::uint8_t k_YEAR = QVLINK_DATETIME_YEAR_PART;
    static constexpr std::uint8_t k_MONTH = QVLINK_DATETIME_MONTH_PART;
    static constexpr std::uint8_t k_DAY = QVLINK_DATETIME_DAY_PART;
    static constexpr std::uint8_t k_OFFSET = QVLINK_DATETIME_OFFSET_PART;
    static constexpr std::uint8_t k_HOURS = QVLINK_DATETIME_HOURS_PART;
    static constexpr std::uint8_t k_MINUTES = QVLINK_DATETIME_MINUTES_PART;
    static constexpr std::uint8_t k_SECONDS = QVLINK_DATETIME_SECONDS_PART;
    static constexpr std::uint8_t k_FRACTION = QVLINK_DATETIME_FRACTION_PART;
    static constexpr std::uint8_t k_DATE = QVLINK_DATETIME_DATE_PART;
    static constexpr std::uint8_t k_TIME = QVLINK_DATETIME_TIME_PART;
};

struct DatetimeUtil {
    // The value with no parts: year, month and day 1, all else 0.
    static HighPrecisionDatetime emptyValue();

    // Negative, 0 or positive as `lhs` orders before, with or after `rhs`:
    // differing masks order by their lowest differing part (the value that
    // has it orders after); equal masks with hours, minutes and two
    // different offsets compare as instants; otherwise field by field
    // (year, month, day, hours, minutes, offset, seconds, milliseconds) over
    // the present parts, the larger offset ordering first.
    static int compare(const ApiDatetime& lhs, const ApiDatetime& rhs);

    // As above, then the picoseconds (unsigned) when the fraction is present.
    static int compare(const HighPrecisionDatetime& lhs, const HighPrecisionDatetime& rhs);

    // True when the value may be stored as a DATE or TIME: with any date
    // part set, the stored year, month and day (whichever bits are set)
    // form a valid date; with any time part set, hours at most 23, minutes
    // and seconds at most 59, milliseconds at most 999 and, with the
    // fraction part, milliseconds x 10^9 + picoseconds below 10^12. The
    // offset is never checked; a value with no parts is valid.
    static bool isValid(const HighPrecisionDatetime& value);

    // Year 1-9999, month 1-12 and a day that exists in that month.
    static bool isValidYearMonthDay(int year, int month, int day);

    // Divisible by 4; from 1753 on also not divisible by 100 unless
    // divisible by 400 (earlier years follow the four-year rule alone).
    static bool isLeapYear(int year);

    // The count of days from 1970-01-01 to a date of the proleptic
    // Gregorian calendar (negative before it), and the date of such a
    // count. Inline: the tick decoders turn every DATETIME_TZ value into a
    // date.
    static constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day);
    static constexpr void civilFromDays(std::int64_t days, int* year, int* month, int* day);

    // The print form after level x spacesPerLevel blanks (when positive),
    // followed by a newline when the level is positive.
    static std::string printText(const HighPrecisionDatetime& value, int level,
                                 int spacesPerLevel);

    // An output iterator that puts characters straight into a stream's
    // buffer, bypassing the stream's formatting (width, fill, flags). Its
    // failed flag is set when there is no buffer or the buffer refused a
    // character; later characters are still offered to the buffer.
    class StreamIterator {
      public:
        using iterator_category = std::output_iterator_tag;
        using value_type = void;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = void;

        explicit StreamIterator(std::ostream& stream) : StreamIterator(stream.rdbuf()) {}
        explicit StreamIterator(std::streambuf* buffer)
        : d_buffer_p(buffer), d_failed(buffer == nullptr)
        {
        }

        StreamIterator& operator=(char c)
        {
            if (d_buffer_p == nullptr ||
                std::streambuf::traits_type::eq_int_type(d_buffer_p->sputc(c),
                                                         std::streambuf::traits_type::eof())) {
                d_failed = true;
            }
            return *this;
        }
        StreamIterator& operator*() { return *this; }
        StreamIterator& operator++() { return *this; }
        StreamIterator& operator++(int) { return *this; }

        bool failed() const { return d_failed; }

      private:
        std::streambuf* d_buffer_p;
        bool d_failed;
    };

    // The text form of `value` (the print form without indentation or line
    // end), written into [buffer, end) and cut short where the room ends;
    // returns the end of what was written. No terminator is written.
    static char* format(const HighPrecisionDatetime& value, char* buffer, char* end);

    // The same text, character for character, put into the stream buffer of
    // `out`; returns the iterator after the text (with its failed flag).
    static StreamIterator formatToStream(StreamIterator out, const HighPrecisionDatetime& value);

    // Reads a value from the text in [begin, end), starting from the empty
    // value: "2024-03-05T14:07:09.25+01:00" and every part of it, each field
    // of fixed width holding digits (sets its part) or '?' (consumed, not
    // set). Never fails: returns where the reading stopped.
    static const char* parse(const char* begin, const char* end, HighPrecisionDatetime* result);

    // `parse` over the whole NUL-terminated `text`, keeping only the date
    // parts and the offset (`parseDate`) or the time parts and the offset
    // (`parseTime`); 0, or 0x4000c (no text stored, `*result` untouched)
    // when what is kept is not valid (`isValid`).
    static int parseDate(const char* text, HighPrecisionDatetime* result);
    static int parseTime(const char* text, HighPrecisionDatetime* result);

    // The instant `timePoint` nanoseconds after 1970-01-01T00:00:00 UTC, at
    // microsecond resolution, with every part; the fields are UTC and
    // `offset` is stored as given, not applied.
    static HighPrecisionDatetime fromTimePoint(std::int64_t timePoint, std::int16_t offset);

    // Sets year, month and day from `date`; the parts are left alone.
    static void setDate(ApiDatetime* result, const foundation::Date& date);

    // Sets hours, minutes, seconds, milliseconds and picoseconds from
    // `time` (below 24:00); the parts are left alone.
    static void setTime(HighPrecisionDatetime* result, const foundation::Time& time);

    // A date: the empty value, with year, month, day and the date parts
    // unless the date is 0001-01-01.
    static void convertFromDate(HighPrecisionDatetime* result, const foundation::Date& date);

    // A time of day: the empty value, with hours, minutes, seconds,
    // milliseconds, picoseconds and the time parts unless the time is 24:00.
    static void convertFromTime(HighPrecisionDatetime* result, const foundation::Time& time);

    // A foundation date-time: the date parts unless the date is 0001-01-01,
    // then the time parts unless the time is 24:00; no offset.
    static void convertFromDatetime(HighPrecisionDatetime* result,
                                    const foundation::Datetime& value);

    // A foundation date-time with offset: the date parts unless the date is
    // 0001-01-01, the time parts unless the time is 24:00, then the offset.
    static void convertFromDatetimeTz(HighPrecisionDatetime* result,
                                      const foundation::DatetimeTz& value);

    // The foundation value of the fields as they stand, whatever the parts
    // say, except that the offset is 0 without the offset part. 0 on
    // success; non-zero, leaving `*result` unchanged, when the fields form
    // no valid foundation value (2019-02-29, hours 25, ...). The time takes
    // the picoseconds in whole microseconds.
    static int convertToDateTz(foundation::DateTz* result, const ApiDatetime& value);
    static int convertToDatetimeTz(foundation::DatetimeTz* result,
                                   const HighPrecisionDatetime& value);
    static int convertToTimeTz(foundation::TimeTz* result, const HighPrecisionDatetime& value);
};

constexpr std::int64_t DatetimeUtil::daysFromCivil(std::int64_t year, unsigned month,
                                                   unsigned day)
{
    // Years counted from March, so that the leap day ends a year, in eras
    // of 400 years (146097 days); 1970-01-01 is day 719468 of era 0.
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = unsigned(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + std::int64_t(dayOfEra) - 719468;
}

constexpr void DatetimeUtil::civilFromDays(std::int64_t days, int* year, int* month, int* day)
{
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    *day = int(dayOfYear - (153 * mp + 2) / 5 + 1);
    *month = int(mp < 10 ? mp + 3 : mp - 9);
    *year = int(yearOfEra + era * 400 + (*month <= 2 ? 1 : 0));
}

}  // namespace qvlink

#endif
