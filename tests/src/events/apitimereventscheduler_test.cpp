/*
 * Drives ApiTimerEventScheduler through a manual clock, so an event falls due only when a test
 * moves the time or schedules it in the past. Each scheduled callback appends its name to a shared
 * log, and the tests compare that log with the expected order. The log and clock belong to the
 * fixture while each scheduler is local to its test, so both outlive the scheduler that uses them.
 */
#include "src/events/apitimereventscheduler.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/threads/schedulerclock.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::apiTimerEventSchedulerTest {
namespace {

using foundation::TimeInterval;

// Names of the callbacks that ran, in order.
class RunLog {
  public:
    // The callback keeps a pointer to this log, so the log must outlive any scheduler that may
    // still run it.
    ApiTimerEventScheduler::Callback entry(const std::string& name)
    {
        return [this, name] {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_names.push_back(name);
            d_changed.notify_all();
        };
    }

    // Waits (at most 10 s) until `count` callbacks ran.
    bool waitForCount(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(d_mutex);
        // The count is tested before any wait, so callbacks that ran earlier are not missed. On a
        // time-out the result is false.
        return d_changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return d_names.size() >= count; });
    }

    std::vector<std::string> names()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_names;
    }

  private:
    std::mutex d_mutex;
    std::condition_variable d_changed;
    std::vector<std::string> d_names;
};

class ApiTimerEventSchedulerTest : public ::testing::Test {
  protected:
    // Times are offsets from the clock's start: at(5) is 1005 s, and at(0) is the start itself.
    TimeInterval at(int seconds) const { return TimeInterval(1000 + seconds, 0); }

    foundation::ManualSchedulerClock d_clock{TimeInterval(1000, 0)};
    RunLog d_log;
};

TEST_F(ApiTimerEventSchedulerTest, OperationsReachTheSchedulerThroughTheInterface)
{
    std::unique_ptr<ApiTimerEventScheduler> scheduler =
        std::make_unique<ApiTimerEventScheduler>(&d_clock);
    EXPECT_EQ(&d_clock, scheduler->clock());
    ASSERT_EQ(0, scheduler->start());

    // Starting from -1 lets the check below show that scheduling wrote a handle.
    ApiTimerEventScheduler::Handle moved = -1;
    ApiTimerEventScheduler::Handle cancelled = -1;
    ApiTimerEventScheduler::Handle keyed = -1;
    ASSERT_EQ(0, scheduler->scheduleEvent(at(5), d_log.entry("moved"), &moved));
    ASSERT_EQ(0, scheduler->scheduleEvent(at(2), d_log.entry("cancelled"), &cancelled));
    ASSERT_EQ(0, scheduler->scheduleEvent(at(3), d_log.entry("kept"), &keyed));
    EXPECT_NE(-1, moved);
    EXPECT_EQ(3, scheduler->numEvents());
    EXPECT_EQ(0, scheduler->numClocks());

    // Moves the event from 1005 to 1001, ahead of "kept" at 1003, which reverses the order in
    // which the two were scheduled.
    EXPECT_EQ(0, scheduler->rescheduleEvent(moved, at(1), false));
    EXPECT_EQ(0, scheduler->cancelEvent(cancelled, false));
    EXPECT_NE(0, scheduler->cancelEvent(cancelled, false));
    // The default key is null: another key names no event.
    static const int otherKey = 0;
    // The address of otherKey is what matters, not its value. Both refused calls must leave "kept"
    // at 1003; had it moved to 1009, the wait below would fail.
    EXPECT_NE(0, scheduler->cancelEvent(keyed, &otherKey, false));
    EXPECT_NE(0, scheduler->rescheduleEvent(keyed, &otherKey, at(9), false));
    EXPECT_EQ(2, scheduler->numEvents());

    // The clock stops exactly at 1003, so this also checks that an event is due at its own time
    // and not just after it.
    d_clock.advanceTo(at(3));
    ASSERT_TRUE(d_log.waitForCount(2));
    EXPECT_EQ((std::vector<std::string>{"moved", "kept"}), d_log.names());
    EXPECT_EQ(0, scheduler->numEvents());
    scheduler->stop();
}

TEST_F(ApiTimerEventSchedulerTest, ZeroTimeIsDueAtOnceAndCancelAllEmptiesTheQueue)
{
    ApiTimerEventScheduler scheduler(&d_clock);
    ApiTimerEventScheduler::Handle handle = -1;
    ASSERT_EQ(0, scheduler.scheduleEvent(at(60), d_log.entry("later"), &handle));
    ASSERT_EQ(0, scheduler.scheduleEvent(at(61), d_log.entry("later too"), &handle));
    scheduler.cancelAllEvents(true);
    EXPECT_EQ(0, scheduler.numEvents());

    ASSERT_EQ(0, scheduler.start(foundation::ThreadAttributes()));
    // Zero lies far before the clock's 1000 s, so the callback runs without the clock being
    // advanced.
    ASSERT_EQ(0, scheduler.scheduleEvent(TimeInterval(), d_log.entry("now"), &handle));
    ASSERT_TRUE(d_log.waitForCount(1));
    // Passes 1060 and 1061, so an event that had survived the cancel would fall due and could
    // appear in the log.
    d_clock.advanceTo(at(100));
    scheduler.stop();
    EXPECT_EQ(std::vector<std::string>{"now"}, d_log.names());
}

}  // namespace
}  // namespace qvlink::apiTimerEventSchedulerTest
