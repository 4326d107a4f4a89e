/*
 * Reads the system and monotonic clocks through clock_gettime and scales them to integer counts,
 * and wraps the reentrant C conversions to calendar time.
 */
#include "foundation/platform/clocks.h"

#include <time.h>

namespace qvlink::foundation::platform {

namespace {

// The count of 100-nanosecond units from 1601-01-01 to 1970-01-01.
constexpr std::int64_t k_UNITS_AT_1970 = 116444736000000000LL;

}  // namespace

std::int64_t systemTimeUnits()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Nanoseconds are cut to whole units: 1 second and 250 ns after 1970 adds 10000002.
    return k_UNITS_AT_1970 + static_cast<std::int64_t>(now.tv_sec) * 10000000 +
           static_cast<std::int64_t>(now.tv_nsec) / 100;
}

std::int64_t monotonicCounter()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 +
           static_cast<std::int64_t>(now.tv_nsec);
}

std::int64_t monotonicCounterFrequency()
{
    // Must match the nanosecond scale of monotonicCounter.
    return 1000000000;
}

}  // namespace qvlink::foundation::platform

namespace qvlink::foundation::platform {

bool utcBrokenDownTime(std::time_t seconds, std::tm* result)
{
    return ::gmtime_r(&seconds, result) != nullptr;
}

// localtime_r is not required to read the time zone setting itself, so tzset runs first.
bool localBrokenDownTime(std::time_t seconds, std::tm* result)
{
    ::tzset();
    return ::localtime_r(&seconds, result) != nullptr;
}

}  // namespace qvlink::foundation::platform
