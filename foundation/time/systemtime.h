#ifndef FOUNDATION_TIME_SYSTEMTIME_H
#define FOUNDATION_TIME_SYSTEMTIME_H

// The system's two clocks as `TimeInterval` values, and the conversion of a
// relative interval into the millisecond time-out that a platform wait
// takes.
//
// Every timed wait takes an absolute deadline on a named clock: the clock's
// `SystemTime::now` plus the relative interval (`TimeInterval::addInterval`).

#include <cstdint>

#include "foundation/time/timeinterval.h"

namespace qvlink::foundation {

class Datetime;

// Which clock a deadline refers to; stored as a 32-bit integer.
enum ClockType : std::int32_t {
    e_REALTIME = 0,   // time since 1970-01-01 00:00:00 UTC
    e_MONOTONIC = 1,  // unspecified epoch; only differences are meaningful
};

struct SystemTime {
    // The current real time since 1970-01-01 00:00:00 UTC.
    static TimeInterval realtimeNow();

    // The current monotonic time.
    static TimeInterval monotonicNow();

    // The current time of `clockType`; any value other than the two clocks is
    // a precondition failure.
    static TimeInterval now(ClockType clockType);

    // The time since 1970-01-01 UTC of a system time given as a count of
    // 100-nanosecond units since 1601-01-01 UTC.
    static TimeInterval fromSystemTimeUnits(std::int64_t units);
};

// The relative wait time of `interval` in whole milliseconds (a partial
// millisecond is dropped): 0 for an interval that is not positive, and
// 4,294,967,295, an unlimited wait, from 2^32 milliseconds on.
std::uint32_t toMillisecondTimeout(const TimeInterval& interval);

struct CurrentTime {
    // The current time since 1970-01-01 00:00:00 UTC.
    static TimeInterval now();

    // The current time as a UTC datetime.
    static Datetime utc();
};

}  // namespace qvlink::foundation

#endif
