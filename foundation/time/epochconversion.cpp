#include "foundation/time/epochconversion.h"

#include <cstdint>

#include "foundation/platform/clocks.h"

namespace qvlink::foundation {

namespace {

// The start of 1970-01-01 (day index 719,164) in microseconds.
constexpr std::int64_t k_EPOCH_TOTAL_MICROSECONDS = 719164LL * 86400000000LL;

// A datetime from a broken-down time; the default value when the fields do
// not form a valid datetime. With `acceptLeapSecond`, a second of 60 or more
// is read as 59 and one second is added.
Datetime fromBrokenDownTime(const std::tm& parts, bool acceptLeapSecond)
{
    Datetime result;
    int second = parts.tm_sec;
    int extraSeconds = 0;
    if (acceptLeapSecond && second >= 60) {
        extraSeconds = second - 59;
        second = 59;
    }
    if (result.setIfValid(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                          parts.tm_min, second) != 0) {
        return Datetime();
    }
    if (extraSeconds != 0) {
        result = Datetime::addTimeInterval(result, TimeInterval(extraSeconds, 0));
    }
    return result;
}

// Local minus UTC in microseconds, or 0 when the datetime cannot be
// converted.
std::int64_t offsetMicroseconds(const Datetime& utc, bool acceptLeapSecond)
{
    std::time_t seconds = 0;
    if (EpochConversion::toTimeT(utc, &seconds) != 0) {
        return 0;
    }
    std::tm utcParts{};
    std::tm localParts{};
    if (!platform::utcBrokenDownTime(seconds, &utcParts) ||
        !platform::localBrokenDownTime(seconds, &localParts)) {
        return 0;
    }
    return fromBrokenDownTime(localParts, acceptLeapSecond).totalMicroseconds() -
           fromBrokenDownTime(utcParts, acceptLeapSecond).totalMicroseconds();
}

}  // namespace

const Datetime& EpochConversion::epoch()
{
    static const Datetime k_EPOCH(1970, 1, 1, 0, 0, 0, 0, 0);
    return k_EPOCH;
}

Datetime EpochConversion::fromTimeInterval(const TimeInterval& interval)
{
    return Datetime::addTimeInterval(epoch(), interval);
}

int EpochConversion::toTimeT(const Datetime& datetime, std::time_t* result)
{
    const std::int64_t microseconds = datetime.totalMicroseconds() - k_EPOCH_TOTAL_MICROSECONDS;
    if (microseconds < 0) {
        return 1;
    }
    const std::int64_t seconds = microseconds / 1000000;
    if (seconds > 2147483647) {
        return 1;
    }
    *result = static_cast<std::time_t>(seconds);
    return 0;
}

int LocalTimeOffset::localTimeOffsetInSeconds(const Datetime& utc)
{
    return static_cast<int>(offsetMicroseconds(utc, false) / 1000000);
}

TimeInterval LocalTimeOffset::localTimeOffset(const Datetime& utc)
{
    const std::int64_t microseconds = offsetMicroseconds(utc, true);
    return TimeInterval(microseconds / 1000000,
                        static_cast<std::int32_t>(microseconds % 1000000 * 1000));
}

}  // namespace qvlink::foundation
