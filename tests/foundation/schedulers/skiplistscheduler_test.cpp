/*
 * Drives a scheduler of one-time and recurring events, mostly with a clock that moves only when a
 * test advances it. Callbacks run on the scheduler's dispatcher thread and write to a journal; a
 * test advances the clock and waits for the journal to reach a size before it moves on, which
 * fixes the time at which a callback can run. The cancel tests tell apart 0 for an event taken out
 * of its list, 1 for one no longer listed and 3 for an empty handle. Other tests cover restarting,
 * concurrent use and the release of queued callbacks.
 */
#include "foundation/threads/skiplistscheduler.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/threads/schedulerclock.h"
#include "foundation/time/systemtime.h"
#include "tests/foundation/schedulers/schedulertesthelpers.h"

namespace qvlink::foundation {
namespace {

using testing::after;
using testing::eventually;
using testing::Journal;
using testing::millisecondsSince;
using testing::TestThread;
using testing::ThreadBaseline;
using testing::yieldMany;

using Strings = std::vector<std::string>;
using EventHandle = SkipListScheduler::EventHandle;
using RecurringHandle = SkipListScheduler::RecurringEventHandle;

// The members stand in dependency order: the clock starts from d_start and the scheduler gets the
// clock's address. Destruction goes the other way, so the scheduler goes first, while the journal
// and the clock its callbacks use still exist.
class SkipListSchedulerTest : public ::testing::Test {
  protected:
    // Times count from 5000 s, so at(-1) is 4999 s and already due without any movement of the
    // clock.
    TimeInterval at(double seconds) const { return after(d_start, seconds); }

    SkipListScheduler::Callback record(const std::string& name)
    {
        return [this, name] { d_journal.add(name); };
    }

    // Records the clock's time in milliseconds from the start.
    SkipListScheduler::Callback recordTime()
    {
        return [this] { d_journal.add(std::to_string(millisecondsSince(d_start, d_clock.now()))); };
    }

    const TimeInterval d_start{5000, 0};
    ManualSchedulerClock d_clock{d_start};
    Journal d_journal;
    SkipListScheduler d_scheduler{&d_clock};
};

TEST_F(SkipListSchedulerTest, EventsRunByDueTimeAndInSchedulingOrderWithinATime)
{
    EventHandle handle;
    d_scheduler.scheduleEvent(&handle, at(2), record("b1"));
    d_scheduler.scheduleEvent(nullptr, at(1), record("a1"));
    d_scheduler.scheduleEvent(nullptr, at(2), record("b2"));
    d_scheduler.scheduleEvent(nullptr, at(1), record("a2"));
    d_scheduler.scheduleEvent(nullptr, at(2), record("b3"));
    ASSERT_EQ(0, d_scheduler.start());
    d_clock.advanceTo(at(1));
    ASSERT_TRUE(d_journal.waitForSize(2));
    d_clock.advanceTo(at(2));
    ASSERT_TRUE(d_journal.waitForSize(5));
    EXPECT_EQ((Strings{"a1", "a2", "b1", "b2", "b3"}), d_journal.entries());
    EXPECT_EQ(SkipListScheduler::e_NOT_QUEUED, d_scheduler.cancelEvent(&handle));  // it ran
}

TEST_F(SkipListSchedulerTest, EarlierEventWakesADispatcherWaitingForALaterOne)
{
    // The clock does not move: only the scheduler's own wake-up can make the
    // new event run.
    ASSERT_EQ(0, d_scheduler.start());
    d_scheduler.scheduleEvent(nullptr, at(100), record("far"));
    yieldMany(100);
    d_scheduler.scheduleEvent(nullptr, at(-1), record("earlier"));
    ASSERT_TRUE(d_journal.waitForSize(1));
    RecurringHandle recurring;
    // With an interval of 10 s the run after the one at -1 s is due at 9 s, so the unmoved clock
    // allows one run.
    d_scheduler.scheduleRecurringEvent(&recurring, TimeInterval(10, 0), record("recurring"),
                                       at(-1));
    ASSERT_TRUE(d_journal.waitForSize(2));
    EXPECT_EQ((Strings{"earlier", "recurring"}), d_journal.entries());
    EXPECT_EQ(0, d_scheduler.cancelRecurringEventAndWait(&recurring));
}

TEST_F(SkipListSchedulerTest, RecurringEventCountsFromItsDueTimes)
{
    RecurringHandle handle;
    ASSERT_EQ(0, d_scheduler.start());
    d_scheduler.scheduleRecurringEvent(&handle, TimeInterval(1, 0), recordTime());
    d_clock.advanceTo(at(0.999));
    d_clock.advanceTo(at(1));  // first run one interval after scheduling
    // Waiting before the next advance matters, because a callback records the clock at its run:
    // had the clock moved on to 2.7 s first, this entry could read 2700 instead of 1000.
    ASSERT_TRUE(d_journal.waitForSize(1));
    d_clock.advanceTo(at(2.7));  // late for 2 s
    ASSERT_TRUE(d_journal.waitForSize(2));
    d_clock.advanceTo(at(3));  // next due at 3 s, not 3.7 s
    ASSERT_TRUE(d_journal.waitForSize(3));
    d_clock.advanceTo(at(5.5));  // 4 s and 5 s are made up at once
    ASSERT_TRUE(d_journal.waitForSize(5));
    EXPECT_EQ(0, d_scheduler.cancelRecurringEventAndWait(&handle));
    EXPECT_EQ((Strings{"1000", "2700", "3000", "5500", "5500"}), d_journal.entries());
}

TEST_F(SkipListSchedulerTest, DueOneTimeEventGoesBeforeALaterRecurringOne)
{
    RecurringHandle recurring;
    // Due at the same time as the second one-time event and scheduled before it, yet expected
    // last: on a tie the one-time event goes first.
    d_scheduler.scheduleRecurringEvent(&recurring, TimeInterval(10, 0), record("recurring"),
                                       at(2));
    d_scheduler.scheduleEvent(nullptr, at(1), record("one-time at 1"));
    d_scheduler.scheduleEvent(nullptr, at(2), record("one-time at 2"));
    ASSERT_EQ(0, d_scheduler.start());
    d_clock.advanceTo(at(2));
    ASSERT_TRUE(d_journal.waitForSize(3));
    d_scheduler.cancelRecurringEventAndWait(&recurring);
    EXPECT_EQ((Strings{"one-time at 1", "one-time at 2", "recurring"}), d_journal.entries());
}

TEST_F(SkipListSchedulerTest, CancelResultCodes)
{
    EventHandle empty;
    RecurringHandle emptyRecurring;
    EXPECT_EQ(3, d_scheduler.cancelEvent(&empty));
    EXPECT_EQ(3, d_scheduler.cancelEventAndWait(&empty));
    EXPECT_EQ(3, d_scheduler.cancelRecurringEvent(&emptyRecurring));
    EXPECT_EQ(3, d_scheduler.cancelRecurringEventAndWait(&emptyRecurring));

    EventHandle handle;
    d_scheduler.scheduleEvent(&handle, at(1), record("cancelled"));
    // The copy refers to the same event and is not emptied by a cancel through the other handle,
    // so it gives 1 where the emptied handle gives 3.
    EventHandle copy = handle;
    EXPECT_EQ(0, d_scheduler.cancelEvent(&handle));
    EXPECT_TRUE(handle.isEmpty());
    EXPECT_EQ(3, d_scheduler.cancelEvent(&handle));
    EXPECT_EQ(1, d_scheduler.cancelEvent(&copy));  // already cancelled

    RecurringHandle recurring;
    d_scheduler.scheduleRecurringEvent(&recurring, TimeInterval(1, 0), record("cancelled"));
    RecurringHandle recurringCopy = recurring;
    EXPECT_EQ(0, d_scheduler.cancelRecurringEvent(&recurring));
    // A cancel that finds the event gone still empties the handle: the first call through the copy
    // gives 1 and the next one 3.
    EXPECT_EQ(1, d_scheduler.cancelRecurringEvent(&recurringCopy));
    EXPECT_EQ(3, d_scheduler.cancelRecurringEvent(&recurringCopy));

    ASSERT_EQ(0, d_scheduler.start());
    // The cancelled events were due at 1 s, before this one; had one stayed queued, it would have
    // run first and stood in the journal before the marker.
    d_scheduler.scheduleEvent(nullptr, at(2), record("marker"));
    d_clock.advanceTo(at(2));
    ASSERT_TRUE(d_journal.waitForSize(1));
    EXPECT_EQ(Strings{"marker"}, d_journal.entries());
}

TEST_F(SkipListSchedulerTest, RescheduleThroughAHandleLeavesTheEarlierEventQueued)
{
    EventHandle handle;
    d_scheduler.scheduleEvent(&handle, at(1), record("first"));
    // Filling the handle again drops its hold on the first event, not the event itself, which
    // stays queued and runs without a handle.
    d_scheduler.scheduleEvent(&handle, at(1), record("second"));
    EXPECT_EQ(0, d_scheduler.cancelEvent(&handle));  // cancels "second"
    ASSERT_EQ(0, d_scheduler.start());
    d_clock.advanceTo(at(1));
    ASSERT_TRUE(d_journal.waitForSize(1));
    d_scheduler.stop();
    EXPECT_EQ(Strings{"first"}, d_journal.entries());
}

TEST_F(SkipListSchedulerTest, CancelEventAndWaitWaitsForTheRunningCallback)
{
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    EventHandle handle;
    d_scheduler.scheduleEvent(&handle, at(0), [&] {
        started = true;
        EXPECT_TRUE(eventually([&] { return release.load(); }));
        // Stretches the time between the release and the end of the callback, so a cancel that
        // returns too early would be likely to find finished still false.
        yieldMany(1000);
        finished = true;
    });
    ASSERT_EQ(0, d_scheduler.start());
    ASSERT_TRUE(eventually([&] { return started.load(); }));

    std::atomic<bool> calling{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> finishedAtReturn{false};
    std::atomic<int> result{99};
    {
        TestThread canceller([&] {
            calling = true;
            result = d_scheduler.cancelEventAndWait(&handle);
            finishedAtReturn = finished.load();
            returned = true;
        });
        ASSERT_TRUE(eventually([&] { return calling.load(); }));
        // calling is set just before the cancel call, not inside it; the yields give that call
        // time to block, or to return too early, before returned is checked.
        yieldMany(2000);
        EXPECT_FALSE(returned.load());
        release = true;
    }
    EXPECT_EQ(1, result.load());  // no longer in its list
    EXPECT_TRUE(finishedAtReturn.load());
}

TEST_F(SkipListSchedulerTest, CancelRecurringEventAndWaitWaitsForTheRunningCallback)
{
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    std::atomic<int> runs{0};
    RecurringHandle handle;
    d_scheduler.scheduleRecurringEvent(&handle, TimeInterval(1, 0), [&] {
        ++runs;
        started = true;
        EXPECT_TRUE(eventually([&] { return release.load(); }));
        yieldMany(1000);
        finished = true;
    }, at(0));
    ASSERT_EQ(0, d_scheduler.start());
    ASSERT_TRUE(eventually([&] { return started.load(); }));

    std::atomic<bool> calling{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> finishedAtReturn{false};
    std::atomic<int> result{99};
    {
        TestThread canceller([&] {
            calling = true;
            result = d_scheduler.cancelRecurringEventAndWait(&handle);
            finishedAtReturn = finished.load();
            returned = true;
        });
        ASSERT_TRUE(eventually([&] { return calling.load(); }));
        yieldMany(2000);
        EXPECT_FALSE(returned.load());
        release = true;
    }
    EXPECT_EQ(0, result.load());  // a running recurring event stays listed
    EXPECT_TRUE(finishedAtReturn.load());
    // By 3 s the recurring event would have been due again at 1 s and 2 s, ahead of this one; a
    // count of one run shows that the cancel ended it.
    d_scheduler.scheduleEvent(nullptr, at(3), record("after"));
    d_clock.advanceTo(at(3));
    ASSERT_TRUE(d_journal.waitForSize(1));
    EXPECT_EQ(1, runs.load());
}

TEST_F(SkipListSchedulerTest, CallbackMayCancelItselfAndWait)
{
    EventHandle oneTime;
    RecurringHandle recurring;
    std::atomic<int> oneTimeResult{99};
    std::atomic<int> recurringResult{99};
    // The callback runs on the dispatcher thread, so waiting for the running callback would mean
    // waiting for itself; the call has to return instead. The handles are filled before start, so
    // the callbacks find them set.
    d_scheduler.scheduleEvent(&oneTime, at(1), [&] {
        oneTimeResult = d_scheduler.cancelEventAndWait(&oneTime);
        d_journal.add("one-time");
    });
    d_scheduler.scheduleRecurringEvent(&recurring, TimeInterval(1, 0), [&] {
        recurringResult = d_scheduler.cancelRecurringEventAndWait(&recurring);
        d_journal.add("recurring");
    }, at(1));
    // Both are due before the dispatcher starts, so the one-time event goes
    // first; advanced later, the clock could pass the tie between the
    // dispatcher's two reads of it and let the recurring event go first.
    d_clock.advanceTo(at(5));
    ASSERT_EQ(0, d_scheduler.start());
    ASSERT_TRUE(d_journal.waitForSize(2));
    EXPECT_EQ(1, oneTimeResult.load());
    EXPECT_EQ(0, recurringResult.load());
    // Shows that the dispatcher still works after both cancels and that the recurring event, which
    // would have runs to make up from 2 s on, does not run again.
    d_scheduler.scheduleEvent(nullptr, at(6), record("after"));
    d_clock.advanceTo(at(6));
    ASSERT_TRUE(d_journal.waitForSize(3));
    EXPECT_EQ((Strings{"one-time", "recurring", "after"}), d_journal.entries());
}

TEST_F(SkipListSchedulerTest, StartTwiceMakesOneThreadAndEventsWaitForStart)
{
    d_scheduler.stop();  // never started
    d_scheduler.scheduleEvent(nullptr, at(-1), record("queued while stopped"));
    const ThreadBaseline baseline;
    ASSERT_EQ(0, d_scheduler.start());
    ASSERT_EQ(0, d_scheduler.start());
    EXPECT_EQ(1, baseline.newThreads());
    ASSERT_TRUE(d_journal.waitForSize(1));
    d_scheduler.stop();
    d_scheduler.stop();
    // A thread that has ended can stay listed by the system for a moment, so the count is polled.
    EXPECT_TRUE(eventually([&] { return baseline.newThreads() == 0; }));
    d_scheduler.scheduleEvent(nullptr, at(-1), record("after restart"));
    ASSERT_EQ(0, d_scheduler.start());
    ASSERT_TRUE(d_journal.waitForSize(2));
    EXPECT_EQ((Strings{"queued while stopped", "after restart"}), d_journal.entries());
}

TEST_F(SkipListSchedulerTest, ManyThreadsScheduleAndCancelWithoutLosingEvents)
{
    ASSERT_EQ(0, d_scheduler.start());
    constexpr int k_THREADS = 4;
    constexpr int k_EVENTS = 500;
    std::atomic<int> runs{0};
    std::atomic<int> cancelled{0};
    {
        std::vector<std::unique_ptr<TestThread>> threads;
        for (int t = 0; t < k_THREADS; ++t) {
            threads.push_back(std::make_unique<TestThread>([&, t] {
                for (int i = 0; i < k_EVENTS; ++i) {
                    EventHandle handle;
                    // Half are due at once, half far ahead.
                    d_scheduler.scheduleEvent(&handle, at(i % 2 == 0 ? -1 : 50 + t),
                                              [&runs] { ++runs; });
                    // A cancel gives 0 only if the event had not started, so an event adds to runs
                    // or to cancelled and not to both; together they reach 4 * 500 = 2000. For odd
                    // i divisible by 3 the event lies ahead of the unmoved clock and its cancel
                    // succeeds; for even i the dispatcher may be faster.
                    if (i % 3 == 0 && d_scheduler.cancelEventAndWait(&handle) == 0) {
                        ++cancelled;
                    }
                }
            }));
        }
    }
    d_clock.advanceTo(at(100));
    EXPECT_TRUE(eventually([&] { return runs.load() + cancelled.load() == k_THREADS * k_EVENTS; }));
}

TEST(SkipListSchedulerDestructionTest, QueuedEventsAreReleasedWithoutRunning)
{
    auto token = std::make_shared<int>(0);
    std::atomic<int> runs{0};
    {
        ManualSchedulerClock clock(TimeInterval(10, 0));
        SkipListScheduler scheduler(&clock);
        ASSERT_EQ(0, scheduler.start());
        scheduler.scheduleEvent(nullptr, TimeInterval(20, 0), [token, &runs] { ++runs; });
        scheduler.scheduleRecurringEvent(nullptr, TimeInterval(5, 0), [token, &runs] { ++runs; });
        // The test's own token and one copy in each of the two queued callbacks, which are due at
        // 20 s and 15 s while the clock stays at 10 s.
        EXPECT_EQ(3, token.use_count());
    }
    EXPECT_EQ(1, token.use_count());
    EXPECT_EQ(0, runs.load());
}

TEST(SkipListSchedulerRealTimeTest, DefaultClockIsTheRealTimeClock)
{
    SkipListScheduler scheduler;
    Journal journal;
    ASSERT_EQ(0, scheduler.start());
    RecurringHandle hourly;
    scheduler.scheduleRecurringEvent(&hourly, TimeInterval(3600, 0), [&] { journal.add("hourly"); });
    // One second in the past by real time, so it runs at once. A scheduler reading a clock that
    // counts from boot would take the same value as far in the future, and the wait below would
    // fail.
    scheduler.scheduleEvent(nullptr, after(SystemTime::now(e_REALTIME), -1),
                            [&] { journal.add("past"); });
    ASSERT_TRUE(journal.waitForSize(1));
    EXPECT_EQ(0, scheduler.cancelRecurringEvent(&hourly));
    // The journal is declared after the scheduler and destroyed before it, so the dispatcher has
    // to end here.
    scheduler.stop();
    EXPECT_EQ(Strings{"past"}, journal.entries());
}

}  // namespace
}  // namespace qvlink::foundation
