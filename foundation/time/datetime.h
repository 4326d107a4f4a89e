#ifndef FOUNDATION_TIME_DATETIME_H
#define FOUNDATION_TIME_DATETIME_H

// `Datetime`: a date and a time of day with microsecond resolution, from
// 0001-01-01T00:00:00.000000 to 9999-12-31T24:00:00.000000. The default is
// 0001-01-01T24:00:00.000000.
//
// The value is one 64-bit word: bit 63 is the representation mark, bits 37
// to 62 the day index (serial date - 1), bits 0 to 36 the microseconds since
// midnight (0 to 86,400,000,000). A word without the mark is the old
// representation (serial date in the low and milliseconds in the high 32
// bits); it is reported as a review failure and converted whenever it is
// read.
//
// Ordering compares the words: 24:00:00 of a day orders after every other
// time of that day and before 00:00:00 of the next, although
// `totalMicroseconds` counts it as the start of its day.

#include <cstdint>
#include <iosfwd>

#include "foundation/time/date.h"
#include "foundation/time/timeofday.h"

namespace qvlink::foundation {

class DatetimeInterval;
class TimeInterval;

class Datetime {
  public:
    // 0001-01-01T24:00:00.000000.
    Datetime() = default;

    // A valid datetime (`isValid`); anything else is a precondition failure.
    Datetime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
             int millisecond = 0, int microsecond = 0);

    // The date and the time of day.
    Datetime(const Date& date, const Time& time);

    // A valid date, and either a valid time of day below 24:00 or exactly
    // 24:00:00.000000.
    static bool isValid(int year, int month, int day, int hour, int minute, int second,
                        int millisecond = 0, int microsecond = 0);

    // Sets the value when `isValid` and returns 0; otherwise returns -1 and
    // leaves the value unchanged.
    int setIfValid(int year, int month, int day, int hour, int minute, int second,
                   int millisecond = 0, int microsecond = 0);

    Date date() const;
    Time time() const;
    int hour() const;
    int minute() const;
    int second() const;
    int millisecond() const;
    int microsecond() const;

    // Day index x 86,400,000,000 plus the microseconds of the day, 24:00:00
    // counting as the start of its day.
    std::int64_t totalMicroseconds() const;

    // `datetime` moved by `interval` (the nanoseconds truncated to
    // microseconds). The result must lie within 0001-01-01 to 9999-12-31.
    static Datetime addTimeInterval(const Datetime& datetime, const TimeInterval& interval);

    // Moves the value back by `interval`; the result must lie within
    // 0001-01-01 to 9999-12-31.
    Datetime& operator-=(const DatetimeInterval& interval);

    // "01JAN2020_12:34:56" followed, for a precision p of 1 to 6, by "." and
    // p fraction digits. Returns the length of the whole text (18, or 19 +
    // p); when it does not fit, writes the first length - 1 characters and a
    // null.
    int printToBuffer(char* buffer, int length, int precision) const;

    // The precision-6 text after level x |spacesPerLevel| blanks (when level
    // > 0), followed by a newline unless spacesPerLevel is negative.
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

  private:
    friend bool operator==(const Datetime&, const Datetime&);
    friend bool operator<(const Datetime&, const Datetime&);

    static constexpr std::uint64_t k_REP_MASK = 0x8000000000000000ULL;
    static constexpr std::uint64_t k_MICROSECOND_MASK = 0x1FFFFFFFFFULL;

    // The word in the current representation.
    std::uint64_t word() const;

    static Datetime fromTotalMicroseconds(std::int64_t total);

    std::uint64_t d_value = k_REP_MASK | static_cast<std::uint64_t>(Time::k_MICROSECONDS_PER_DAY);
};

bool operator==(const Datetime& lhs, const Datetime& rhs);
bool operator<(const Datetime& lhs, const Datetime& rhs);

inline bool operator!=(const Datetime& lhs, const Datetime& rhs)
{
    return !(lhs == rhs);
}
inline bool operator>(const Datetime& lhs, const Datetime& rhs)
{
    return rhs < lhs;
}
inline bool operator<=(const Datetime& lhs, const Datetime& rhs)
{
    return !(rhs < lhs);
}
inline bool operator>=(const Datetime& lhs, const Datetime& rhs)
{
    return !(lhs < rhs);
}

// `datetime` moved back by `interval`.
Datetime operator-(const Datetime& datetime, const DatetimeInterval& interval);

// The precision-6 print form on one line.
std::ostream& operator<<(std::ostream& stream, const Datetime& datetime);

}  // namespace qvlink::foundation

#endif
