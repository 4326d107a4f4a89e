/*
 * Checks the clock readings and the conversions around them: 100 ns units counted from 1601 become
 * a TimeInterval counted from 1970, and a TimeInterval becomes an unsigned 32-bit count of
 * milliseconds. The fixed tables need no clock. The other tests read the real-time or monotonic
 * clock several times and compare the readings, so the order of the calls is part of each check.
 */
#include "foundation/time/systemtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace qvlink::foundation {
namespace {

TEST(SystemTimeTest, SystemTimeUnitsConvertFrom1601)
{
    // The offset 116444736000000000 is 11644473600 seconds of ten million units each. A unit is
    // 100 ns, so 15000000 units past the offset give 1 s and 500000000 ns. Before 1970 both parts
    // are zero or negative.
    struct Case {
        std::int64_t units;
        std::int64_t seconds;
        std::int32_t nanoseconds;
    } cases[] = {
        {116444736000000000LL, 0, 0},
        {116444736000000001LL, 0, 100},
        {116444736000000000LL + 15000000, 1, 500000000},
        {116444736000000000LL - 1, 0, -100},
        {116444736000000000LL - 15000000, -1, -500000000},
        {0, -11644473600LL, 0},
        // 2038-01-19T03:14:08Z, 2^31 seconds after the epoch.
        {116444736000000000LL + 21474836480000000LL + 9999999, 2147483648LL, 999999900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.units);
        const TimeInterval value = SystemTime::fromSystemTimeUnits(c.units);
        EXPECT_EQ(value.seconds(), c.seconds);
        EXPECT_EQ(value.nanoseconds(), c.nanoseconds);
    }
}

TEST(SystemTimeTest, MillisecondTimeouts)
{
    struct Case {
        std::int64_t seconds;
        std::int32_t nanoseconds;
        std::uint32_t expected;
    } cases[] = {
        {0, 999999, 0},
        {0, 1000000, 1},
        {1, 999999999, 1999},
        {-1, 0, 0},
        {0, 0, 0},
        {0, -1, 0},
        {-5, -999999999, 0},
        {4294967, 296000000, 4294967295U},
        {4294967, 295999999, 4294967295U},  // 4,294,967,295 ms exactly: all bits set
        {4294967, 294000000, 4294967294U},
        {4294967296LL, 0, 4294967295U},
        {9223372036LL, 0, 4294967295U},
    };
    // Parts of a millisecond are dropped, negative intervals give 0 and large ones stop at
    // 4294967295. For 4294967 s and 296000000 ns the count would be 4294967296, one too many for
    // 32 bits, which would wrap to 0 without the limit.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.seconds << ", " << c.nanoseconds);
        EXPECT_EQ(toMillisecondTimeout(TimeInterval(c.seconds, c.nanoseconds)), c.expected);
    }
}

TEST(SystemTimeTest, RealtimeAgreesWithTheSystemClock)
{
    using namespace std::chrono;
    // The system clock's readings, truncated to the 100 ns unit of the
    // real-time clock, bracket every reading of the real-time clock and of
    // the current-time source made between them.
    auto hundredNs = [](system_clock::time_point point) {
        // Rounding down keeps the bracket valid: a reading of 150 ns would otherwise compare
        // greater than a clock value of 100 ns taken just after it.
        const std::int64_t ns = duration_cast<nanoseconds>(point.time_since_epoch()).count();
        return TimeInterval(ns / 1000000000, static_cast<std::int32_t>(ns % 1000000000 / 100 * 100));
    };
    // The readings must stay in this order, and the check assumes that the system clock is not set
    // back between them.
    const TimeInterval before = hundredNs(system_clock::now());
    const TimeInterval realtime = SystemTime::realtimeNow();
    const TimeInterval viaNow = SystemTime::now(e_REALTIME);
    const TimeInterval current = CurrentTime::now();
    const TimeInterval after = hundredNs(system_clock::now());
    EXPECT_LE(before, realtime);
    EXPECT_LE(realtime, viaNow);
    EXPECT_LE(viaNow, current);
    EXPECT_LE(current, after);
    EXPECT_EQ(realtime.nanoseconds() % 100, 0);
}

TEST(SystemTimeTest, MonotonicReadingsNeverDecrease)
{
    TimeInterval previous = SystemTime::monotonicNow();
    for (int i = 0; i < 100000; ++i) {
        // Alternates the two ways to read the clock, so a difference between their origins would
        // also show as a step back.
        const TimeInterval next = (i % 2) ? SystemTime::monotonicNow()
                                          : SystemTime::now(e_MONOTONIC);
        ASSERT_LE(previous, next);
        ASSERT_GE(next.nanoseconds(), 0);
        previous = next;
    }
}

TEST(SystemTimeTest, DeadlineOnANamedClock)
{
    // A deadline is the clock's now plus the relative interval; once formed,
    // the remaining wait never exceeds the interval.
    TimeInterval deadline = SystemTime::now(e_MONOTONIC);
    deadline.addInterval(2, 500000000);
    TimeInterval remaining = deadline;
    // Read after the deadline was formed, so the remainder is 2.5 s less the time passed, at most
    // 2500 ms.
    const TimeInterval now = SystemTime::now(e_MONOTONIC);
    remaining.addInterval(-now.seconds(), -now.nanoseconds());
    EXPECT_LE(toMillisecondTimeout(remaining), 2500U);

    // A deadline already passed gives a zero time-out: the wait only polls.
    TimeInterval past = SystemTime::now(e_MONOTONIC);
    past.addInterval(-1, 0);
    past.addInterval(-now.seconds(), -now.nanoseconds());
    EXPECT_EQ(toMillisecondTimeout(past), 0U);
}

TEST(SystemTimeDeathTest, UnknownClockTypeIsAPreconditionFailure)
{
    // The call runs in a child process, so its abort does not end the test program, and the text
    // is matched against the child's error output.
    EXPECT_DEATH(SystemTime::now(static_cast<ClockType>(2)),
                 "Assertion failed: \"Invalid clockType parameter value\" && 0");
}

}  // namespace
}  // namespace qvlink::foundation
