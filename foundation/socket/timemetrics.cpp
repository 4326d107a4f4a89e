/*
 * Splits elapsed time between numbered categories by keeping one start time and one millisecond
 * count for each. Both `switchTo` and `percentage` go through `charge`, which books the time since
 * the current category's start and moves that start to now, so no stretch is counted twice. One
 * mutex guards the counts, the total and the current category.
 */
#include "foundation/socket/timemetrics.h"

#include "foundation/system/assert.h"
#include "foundation/time/systemtime.h"

namespace qvlink::foundation {

TimeMetrics::TimeMetrics(int numCategories, int initialCategory, Allocator* allocator,
                         NowFunction now)
: d_startTimes(StlAllocator<TimeInterval>(allocator))
, d_milliseconds(StlAllocator<std::uint32_t>(allocator))
, d_currentCategory(initialCategory)
, d_now(now ? now : &CurrentTime::now)
{
    QV_ASSERT_OPT(numCategories > 0);
    QV_ASSERT_OPT(initialCategory >= 0 && initialCategory < numCategories);
    const TimeInterval start = d_now();
    d_startTimes.assign(static_cast<std::size_t>(numCategories), start);
    d_milliseconds.assign(static_cast<std::size_t>(numCategories), 0);
}

void TimeMetrics::charge(const TimeInterval& now)
{
    TimeInterval& start = d_startTimes[static_cast<std::size_t>(d_currentCategory)];
    TimeInterval elapsed = now;
    // Adding the negated start subtracts it; an elapsed 1 s and 250000000 ns becomes 1250 ms
    // below.
    elapsed.addInterval(-start.seconds(), -std::int64_t(start.nanoseconds()));
    const std::int64_t milliseconds =
        elapsed.seconds() * 1000 + elapsed.nanoseconds() / 1000000;
    d_milliseconds[static_cast<std::size_t>(d_currentCategory)] +=
        static_cast<std::uint32_t>(milliseconds);
    d_total += static_cast<std::uint32_t>(milliseconds);
    start = now;
}

void TimeMetrics::switchTo(int category)
{
    QV_ASSERT_OPT(category >= 0 && category < static_cast<int>(d_startTimes.size()));
    LockGuard guard(&d_mutex);
    const TimeInterval now = d_now();
    charge(now);
    d_currentCategory = category;
    // The new category starts at the instant the old one was charged, so no gap opens between
    // them.
    d_startTimes[static_cast<std::size_t>(category)] = now;
}

int TimeMetrics::percentage(int category)
{
    QV_ASSERT_OPT(category >= 0 && category < static_cast<int>(d_startTimes.size()));
    LockGuard guard(&d_mutex);
    charge(d_now());
    if (d_total == 0) {
        return 0;
    }
    // The product is formed in 64 bits, since a count above 42949672 ms times 100 exceeds 32 bits.
    // A count of 250 in a total of 1000 gives 25.
    const std::uint64_t share =
        std::uint64_t(d_milliseconds[static_cast<std::size_t>(category)]) * 100 / d_total;
    return share > 100 ? 100 : static_cast<int>(share);
}

void TimeMetrics::resetAll()
{
    LockGuard guard(&d_mutex);
    for (std::uint32_t& count : d_milliseconds) {
        count = 0;
    }
    d_total = 0;
}

int TimeMetrics::currentCategory() const
{
    LockGuard guard(&d_mutex);
    return d_currentCategory;
}

}  // namespace qvlink::foundation
