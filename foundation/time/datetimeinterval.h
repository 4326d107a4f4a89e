#ifndef FOUNDATION_TIME_DATETIMEINTERVAL_H
#define FOUNDATION_TIME_DATETIMEINTERVAL_H

// A signed interval between datetimes: whole days and microseconds. Both
// parts have the same sign (or are zero) and the microseconds are less than
// one day in magnitude.

#include <cstdint>

namespace qvlink::foundation {

class DatetimeInterval {
  public:
    static constexpr std::int64_t k_MICROSECONDS_PER_DAY = 86400000000LL;

    DatetimeInterval() = default;

    // As `assign`.
    DatetimeInterval(std::int32_t days, std::int64_t microseconds);

    // Carries whole days out of the microseconds and gives both parts the
    // same sign: (1 day, -1 us) becomes (0, 86,399,999,999).
    void assign(std::int32_t days, std::int64_t microseconds);

    // `assign` of the sum of the parts, each split into whole days and the
    // rest by truncating division.
    void setInterval(std::int32_t days, std::int64_t hours = 0, std::int64_t minutes = 0,
                     std::int64_t seconds = 0, std::int64_t milliseconds = 0,
                     std::int64_t microseconds = 0);

    std::int32_t days() const { return d_days; }
    std::int64_t microseconds() const { return d_microseconds; }

  private:
    std::int32_t d_days = 0;
    std::int64_t d_microseconds = 0;
};

inline bool operator==(const DatetimeInterval& lhs, const DatetimeInterval& rhs)
{
    return lhs.days() == rhs.days() && lhs.microseconds() == rhs.microseconds();
}

inline bool operator!=(const DatetimeInterval& lhs, const DatetimeInterval& rhs)
{
    return !(lhs == rhs);
}

}  // namespace qvlink::foundation

#endif
