#ifndef FOUNDATION_TIME_EPOCHCONVERSION_H
#define FOUNDATION_TIME_EPOCHCONVERSION_H

// Conversions between `Datetime` and times counted from the epoch
// 1970-01-01T00:00:00 UTC, and the offset of the local time zone.

#include <ctime>

#include "foundation/time/datetime.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::foundation {

struct EpochConversion {
    // 1970-01-01T00:00:00.000000.
    static const Datetime& epoch();

    // The epoch moved by `interval`; the result must lie within 0001-01-01
    // to 9999-12-31.
    static Datetime fromTimeInterval(const TimeInterval& interval);

    // Stores the whole seconds from the epoch to `datetime` and returns 0;
    // returns 1 without touching `result` when the datetime lies before the
    // epoch or the seconds exceed 2,147,483,647.
    static int toTimeT(const Datetime& datetime, std::time_t* result);
};

// The offset of the local time zone from UTC at a UTC datetime, from the C
// run time's UTC and local-time conversions. A datetime outside the range of
// `EpochConversion::toTimeT` gives a zero offset.
struct LocalTimeOffset {
    // Local minus UTC in whole seconds; a broken-down time with a second of
    // 60 or more is not a valid datetime and leaves the default value.
    static int localTimeOffsetInSeconds(const Datetime& utc);

    // Local minus UTC; a second of 60 or more counts as 59 plus one second.
    static TimeInterval localTimeOffset(const Datetime& utc);
};

}  // namespace qvlink::foundation

#endif
