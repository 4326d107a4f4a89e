/*
 * Turns platform clock readings into `TimeInterval` values, and a relative interval into a
 * millisecond wait. Real time is a count of 100-nanosecond units moved to the 1970 epoch;
 * monotonic time is a counter divided by its frequency, which is cached in an atomic.
 * `CurrentTime` reads through a function pointer set to the real-time clock, and its UTC form
 * hands that reading to `EpochConversion`.
 */
#include "foundation/time/systemtime.h"

#include <atomic>

#include "foundation/platform/clocks.h"
#include "foundation/system/assert.h"
#include "foundation/time/epochconversion.h"

namespace qvlink::foundation {

namespace {

constexpr std::int64_t k_UNITS_AT_1970 = 116444736000000000LL;
constexpr std::int64_t k_UNITS_PER_SECOND = 10000000;

// The monotonic counter's frequency, read on first use. Concurrent first
// calls store the same value.
std::atomic<std::int64_t> g_monotonicFrequency{0};

// The source of `CurrentTime::now`.
TimeInterval (*const g_currentTimeSource)() = &SystemTime::realtimeNow;

}  // namespace

TimeInterval SystemTime::fromSystemTimeUnits(std::int64_t units)
{
    const std::int64_t t = units - k_UNITS_AT_1970;
    // Quotient and remainder share a sign, so a time before 1970 already obeys the sign rule: t =
    // -15000000 gives -1 s and -500000000 ns.
    return TimeInterval(t / k_UNITS_PER_SECOND,
                        static_cast<std::int32_t>((t % k_UNITS_PER_SECOND) * 100));
}

TimeInterval SystemTime::realtimeNow()
{
    return fromSystemTimeUnits(platform::systemTimeUnits());
}

TimeInterval SystemTime::monotonicNow()
{
    const std::int64_t counter = platform::monotonicCounter();
    std::int64_t frequency = g_monotonicFrequency.load(std::memory_order_relaxed);
    if (frequency == 0) {
        frequency = platform::monotonicCounterFrequency();
        g_monotonicFrequency.store(frequency, std::memory_order_relaxed);
    }
    // Dividing before scaling, in floating point, avoids the 64-bit overflow that counter *
    // 1000000000 would soon reach.
    const auto n = static_cast<std::int64_t>(static_cast<double>(counter) /
                                             static_cast<double>(frequency) * 1e9);
    return TimeInterval(n / 1000000000, static_cast<std::int32_t>(n % 1000000000));
}

TimeInterval SystemTime::now(ClockType clockType)
{
    switch (clockType) {
      case e_REALTIME:
        return realtimeNow();
      case e_MONOTONIC:
        return monotonicNow();
    }
    QV_ASSERT_OPT("Invalid clockType parameter value" && 0);
    return TimeInterval();
}

std::uint32_t toMillisecondTimeout(const TimeInterval& interval)
{
    const std::int64_t s = interval.seconds();
    const std::int64_t n = interval.nanoseconds();
    if (s < 0 || (s == 0 && n <= 0)) {
        return 0;
    }
    constexpr std::int64_t k_UNLIMITED = 0xffffffffLL;
    // Tested before the multiplication below, which could overflow for a huge s.
    if (s > k_UNLIMITED) {
        return 0xffffffffU;
    }
    // (4294967, 295999999) gives exactly 4294967295; anything longer is clamped to that value.
    const std::int64_t m = s * 1000 + n / 1000000;
    if (m > k_UNLIMITED) {
        return 0xffffffffU;
    }
    return static_cast<std::uint32_t>(m);
}

TimeInterval CurrentTime::now()
{
    return g_currentTimeSource();
}

Datetime CurrentTime::utc()
{
    return EpochConversion::fromTimeInterval(now());
}

}  // namespace qvlink::foundation
