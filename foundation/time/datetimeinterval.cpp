/*
 * Brings day and microsecond counts of any sign mix into the one normal form on which comparing
 * the two fields relies. The constructor and setInterval both end in assign, which alone stores
 * the fields.
 */
#include "foundation/time/datetimeinterval.h"

namespace qvlink::foundation {

DatetimeInterval::DatetimeInterval(std::int32_t days, std::int64_t microseconds)
{
    assign(days, microseconds);
}

void DatetimeInterval::assign(std::int32_t days, std::int64_t microseconds)
{
    std::int64_t d = static_cast<std::int64_t>(days) + microseconds / k_MICROSECONDS_PER_DAY;
    std::int64_t us = microseconds % k_MICROSECONDS_PER_DAY;
    // The remainder is under one day, so a single borrow is enough: 2 days and -90,000,000,000 us
    // give d = 1 and us = -3,600,000,000, then 0 days and 82,800,000,000 us.
    if (d > 0 && us < 0) {
        us += k_MICROSECONDS_PER_DAY;
        --d;
    }
    else if (d < 0 && us > 0) {
        us -= k_MICROSECONDS_PER_DAY;
        ++d;
    }
    d_days = static_cast<std::int32_t>(d);
    d_microseconds = us;
}

void DatetimeInterval::setInterval(std::int32_t days, std::int64_t hours, std::int64_t minutes,
                                   std::int64_t seconds, std::int64_t milliseconds,
                                   std::int64_t microseconds)
{
    const std::int64_t wholeDays = static_cast<std::int64_t>(days) + hours / 24 + minutes / 1440 +
                                   seconds / 86400 + milliseconds / 86400000 +
                                   microseconds / k_MICROSECONDS_PER_DAY;
    // Each of the five units adds less than a day, so the rest can still hold up to four whole
    // days, which assign carries over.
    const std::int64_t rest = ((milliseconds % 86400000) + (minutes % 1440) * 60000 +
                               (hours % 24) * 3600000 + (seconds % 86400) * 1000) *
                                  1000 +
                              microseconds % k_MICROSECONDS_PER_DAY;
    assign(static_cast<std::int32_t>(wholeDays), rest);
}

}  // namespace qvlink::foundation
