#ifndef FOUNDATION_PLATFORM_CLOCKS_H
#define FOUNDATION_PLATFORM_CLOCKS_H

// The platform's two clocks, in the units the time components convert from:
// the system time as a count of 100-nanosecond units since 1601-01-01 UTC,
// and a monotonic counter with its frequency in counts per second; and the
// C run time's conversions of a time into broken-down UTC and local time.

#include <cstdint>
#include <ctime>

namespace qvlink::foundation::platform {

// The current system time in 100-nanosecond units since 1601-01-01 00:00 UTC.
std::int64_t systemTimeUnits();

// The current value of the monotonic counter; only differences are meaningful.
std::int64_t monotonicCounter();

// The number of monotonic counter units per second; fixed for the process.
std::int64_t monotonicCounterFrequency();

// Breaks `seconds` since 1970-01-01 UTC down into UTC, or into the local
// time of the process's time zone (as set when the call is made). Both are
// safe to call from any thread; they return false when the conversion fails.
bool utcBrokenDownTime(std::time_t seconds, std::tm* result);
bool localBrokenDownTime(std::time_t seconds, std::tm* result);

}  // namespace qvlink::foundation::platform

#endif
