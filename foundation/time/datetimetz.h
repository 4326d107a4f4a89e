#ifndef FOUNDATION_TIME_DATETIMETZ_H
#define FOUNDATION_TIME_DATETIMETZ_H

// Local calendar values kept together with their offset from UTC in
// minutes: `DateTz`, `TimeTz` and `DatetimeTz`. Two values are equal when
// both the local values and the offsets are equal, so one instant with two
// different offsets compares unequal.
//
// The print forms write the local value followed by the offset as a sign
// ("+" for zero and positive offsets) and the absolute offset as two-digit
// hours and minutes without a colon, as in 01JAN2020_12:34:56.000000+0100.

#include <cstdint>
#include <iosfwd>

#include "foundation/time/date.h"
#include "foundation/time/datetime.h"
#include "foundation/time/timeofday.h"

namespace qvlink::foundation {

class DateTz {
  public:
    DateTz() = default;
    DateTz(const Date& localDate, int offset);

    const Date& localDate() const { return d_localDate; }
    int offset() const { return d_offset; }

    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

  private:
    Date d_localDate;
    std::int32_t d_offset = 0;
};

class TimeTz {
  public:
    TimeTz() = default;

    // An invalid pair (`isValid`) is reported as a review failure.
    TimeTz(const Time& localTime, int offset);

    // The offset lies in -1,439..1,439 and the time is not 24:00:00 with a
    // non-zero offset.
    static bool isValid(const Time& localTime, int offset);

    const Time& localTime() const { return d_localTime; }
    int offset() const { return d_offset; }

    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

  private:
    Time d_localTime;
    std::int32_t d_offset = 0;
};

class DatetimeTz {
  public:
    DatetimeTz() = default;
    DatetimeTz(const Datetime& localDatetime, int offset);

    const Datetime& localDatetime() const { return d_localDatetime; }
    int offset() const { return d_offset; }

    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

  private:
    Datetime d_localDatetime;
    std::int32_t d_offset = 0;
};

inline bool operator==(const DateTz& lhs, const DateTz& rhs)
{
    return lhs.localDate() == rhs.localDate() && lhs.offset() == rhs.offset();
}
inline bool operator!=(const DateTz& lhs, const DateTz& rhs)
{
    return !(lhs == rhs);
}
inline bool operator==(const TimeTz& lhs, const TimeTz& rhs)
{
    return lhs.localTime() == rhs.localTime() && lhs.offset() == rhs.offset();
}
inline bool operator!=(const TimeTz& lhs, const TimeTz& rhs)
{
    return !(lhs == rhs);
}
inline bool operator==(const DatetimeTz& lhs, const DatetimeTz& rhs)
{
    return lhs.localDatetime() == rhs.localDatetime() && lhs.offset() == rhs.offset();
}
inline bool operator!=(const DatetimeTz& lhs, const DatetimeTz& rhs)
{
    return !(lhs == rhs);
}

// The print forms on one line.
std::ostream& operator<<(std::ostream& stream, const DateTz& value);
std::ostream& operator<<(std::ostream& stream, const TimeTz& value);
std::ostream& operator<<(std::ostream& stream, const DatetimeTz& value);

}  // namespace qvlink::foundation

#endif
