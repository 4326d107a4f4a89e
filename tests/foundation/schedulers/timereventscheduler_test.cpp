/*
 * Checks how TimerEventScheduler runs one-time events and repeating clocks as callbacks on its
 * dispatcher thread. The fixture gives it a ManualSchedulerClock, so time passes only when a test
 * advances it, and events can also be made due by scheduling them at or before the present.
 * Callbacks write to a Journal; the test thread waits for the expected number of entries before
 * comparing them, and in several tests stops the scheduler first so that a surplus entry would
 * show. The last two tests build their own scheduler, one to check destruction and one to check
 * the default clock.
 */
#include "foundation/threads/timereventscheduler.h"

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

// A scheduler on a clock that moves only when the test moves it.
class TimerEventSchedulerTest : public ::testing::Test {
  protected:
    TimeInterval at(double seconds) const { return after(d_start, seconds); }

    // Records `name` when run.
    TimerEventScheduler::Callback record(const std::string& name)
    {
        // The name is captured by copy, because the callback runs after the caller's string may be
        // gone.
        return [this, name] { d_journal.add(name); };
    }

    // The order of these members matters: the clock is built from the start time, and the
    // scheduler is given the clock's address, so it has to be built after the clock and destroyed
    // before it.
    const TimeInterval d_start{1000, 0};
    ManualSchedulerClock d_clock{d_start};
    TimerEventScheduler d_scheduler{&d_clock};
    Journal d_journal;
};

TEST_F(TimerEventSchedulerTest, EventInThePastRunsAtTheNextPass)
{
    ASSERT_EQ(0, d_scheduler.start());
    d_scheduler.scheduleEvent(at(-5), record("past"));
    ASSERT_TRUE(d_journal.waitForSize(1));
    EXPECT_EQ(Strings{"past"}, d_journal.entries());
    // The entry is written inside the callback, which may still be returning when this line runs,
    // so an event has to leave the count before its callback starts.
    EXPECT_EQ(0, d_scheduler.numEvents());
}

TEST_F(TimerEventSchedulerTest, EventsRunAtTheirTimeInOrderAndBeforeAClockOfTheSameInstant)
{
    ASSERT_EQ(0, d_scheduler.start());
    // The clock is registered before the events of the same instant, so its place after them in
    // the journal does not come from the order of the calls. Its period of 10 s keeps a second run
    // out of the test.
    d_scheduler.startClock(TimeInterval(10, 0), record("clock"), at(1));
    d_scheduler.scheduleEvent(at(2), record("late"));
    d_scheduler.scheduleEvent(at(1), record("first"));
    d_scheduler.scheduleEvent(at(1), record("second"));
    EXPECT_EQ(3, d_scheduler.numEvents());
    EXPECT_EQ(1, d_scheduler.numClocks());

    d_clock.advanceTo(at(1));
    // Waiting for all three entries of 1 s before moving on keeps "late" from becoming due while
    // they are still running.
    ASSERT_TRUE(d_journal.waitForSize(3));
    d_clock.advanceTo(at(2));
    ASSERT_TRUE(d_journal.waitForSize(4));
    EXPECT_EQ((Strings{"first", "second", "clock", "late"}), d_journal.entries());
    EXPECT_EQ(0, d_scheduler.numEvents());
}

TEST_F(TimerEventSchedulerTest, APassRunsAtMost64Events)
{
    // The first event schedules one more, earlier than the 100: it runs
    // first in the next pass, so it shows where the first pass ended.
    for (int i = 0; i < 100; ++i) {
        d_scheduler.scheduleEvent(at(0), [this, i] {
            if (i == 0) {
                d_scheduler.scheduleEvent(at(-1), record("marker"));
            }
            d_journal.add(std::to_string(i));
        });
    }
    EXPECT_EQ(100, d_scheduler.numEvents());
    // Started only now, so that the first pass finds all 100 events queued. They share one time
    // and therefore run in the order they were added.
    ASSERT_EQ(0, d_scheduler.start());
    ASSERT_TRUE(d_journal.waitForSize(101));

    // Event 0 queues the marker while the first pass is running. Events 0 to 63 belong to that
    // pass already, so the marker comes after them as entry 64, ahead of event 64, whose time is
    // later.
    Strings expected;
    for (int i = 0; i < 64; ++i) {
        expected.push_back(std::to_string(i));
    }
    expected.push_back("marker");
    for (int i = 64; i < 100; ++i) {
        expected.push_back(std::to_string(i));
    }
    EXPECT_EQ(expected, d_journal.entries());
    EXPECT_EQ(0, d_scheduler.numEvents());
}

TEST_F(TimerEventSchedulerTest, CallbackCancelsALaterEventOfItsOwnPass)
{
    std::atomic<int> handleB{-1};
    std::atomic<int> handleA{-1};
    // 99 is not a result the test expects from cancelEvent, so it would show a callback that never
    // made the call.
    std::atomic<int> cancelLater{99};
    std::atomic<int> cancelSelf{99};
    handleA = d_scheduler.scheduleEvent(at(1), [&] {
        // "b" is due at the same instant and may already have been taken for this pass, yet the
        // cancel has to succeed and keep it from running.
        cancelLater = d_scheduler.cancelEvent(handleB.load());
        // An event whose callback is running can no longer be cancelled, hence -1. Waiting for it
        // here would block the dispatcher on itself.
        cancelSelf = d_scheduler.cancelEvent(handleA.load(), true);  // no waiting for itself
        d_journal.add("a");
    });
    handleB = d_scheduler.scheduleEvent(at(1), record("b"));
    d_scheduler.scheduleEvent(at(1), record("c"));
    // Both handles are stored before the dispatcher starts, so the callback cannot read the
    // initial -1.
    ASSERT_EQ(0, d_scheduler.start());
    d_clock.advanceTo(at(1));
    ASSERT_TRUE(d_journal.waitForSize(2));
    EXPECT_EQ(0, cancelLater.load());
    EXPECT_EQ(-1, cancelSelf.load());
    // After the stop no further callback can add an entry, so a "b" that ran late could not slip
    // past the comparison.
    d_scheduler.stop();
    EXPECT_EQ((Strings{"a", "c"}), d_journal.entries());
    EXPECT_EQ(0, d_scheduler.numEvents());
}

TEST_F(TimerEventSchedulerTest, CancelWithWaitReturnsOnlyAfterTheRunningCallback)
{
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    const int handle = d_scheduler.scheduleEvent(at(0), [&] {
        started = true;
        EXPECT_TRUE(eventually([&] { return release.load(); }));
        // Stretches the time between release and finish, so that a cancel returning too early
        // would most likely find finished still false.
        yieldMany(1000);
        finished = true;
    });
    ASSERT_EQ(0, d_scheduler.start());
    ASSERT_TRUE(eventually([&] { return started.load(); }));

    std::atomic<bool> returned{false};
    std::atomic<bool> finishedAtReturn{false};
    std::atomic<int> result{99};
    std::atomic<bool> calling{false};
    {
        TestThread canceller([&] {
            calling = true;
            result = d_scheduler.cancelEvent(handle, true);
            // Read right after the cancel returns, on the same thread: true here means that the
            // callback had already reached its end.
            finishedAtReturn = finished.load();
            returned = true;
        });
        ASSERT_TRUE(eventually([&] { return calling.load(); }));
        yieldMany(2000);  // time for a cancel that does not wait to return
        EXPECT_FALSE(returned.load());
        release = true;
    }
    // The event was already running, so it was not cancelled; the wait does not turn -1 into a
    // success.
    EXPECT_EQ(-1, result.load());
    EXPECT_TRUE(finishedAtReturn.load());
}

TEST_F(TimerEventSchedulerTest, CancelAndRescheduleOfAnEventThatRanFail)
{
    const int handle = d_scheduler.scheduleEvent(at(0), record("ran"));
    ASSERT_EQ(0, d_scheduler.start());
    ASSERT_TRUE(d_journal.waitForSize(1));
    EXPECT_NE(0, d_scheduler.rescheduleEvent(handle, at(5)));
    EXPECT_NE(0, d_scheduler.rescheduleEvent(handle, at(5), true));
    EXPECT_EQ(-1, d_scheduler.cancelEvent(handle));
    EXPECT_EQ(-1, d_scheduler.cancelEvent(handle, true));
    // Asking to wait must not block when the handle names no event at all.
    EXPECT_EQ(-1, d_scheduler.cancelEvent(-1, true));
}

TEST_F(TimerEventSchedulerTest, CancelledEventDoesNotRunAndKeysMustMatch)
{
    int owner = 0;
    int stranger = 0;
    const int keyed = d_scheduler.scheduleEvent(at(1), record("keyed"), &owner);
    const int plain = d_scheduler.scheduleEvent(at(1), record("plain"));
    d_scheduler.scheduleEvent(at(1), record("kept"));
    // A call without a key uses the null key, which does not match &owner, so it fails just like
    // the stranger's.
    EXPECT_EQ(-1, d_scheduler.cancelEvent(keyed));
    EXPECT_EQ(-1, d_scheduler.cancelEvent(keyed, &stranger));
    EXPECT_NE(0, d_scheduler.rescheduleEvent(keyed, at(2)));
    // The handle stays valid after a successful reschedule, and the next line uses it to cancel
    // the event.
    EXPECT_EQ(0, d_scheduler.rescheduleEvent(keyed, &owner, at(2)));
    EXPECT_EQ(0, d_scheduler.cancelEvent(keyed, &owner));
    EXPECT_EQ(0, d_scheduler.cancelEvent(plain));
    EXPECT_EQ(-1, d_scheduler.cancelEvent(plain));
    EXPECT_EQ(1, d_scheduler.numEvents());

    ASSERT_EQ(0, d_scheduler.start());
    // 3 s is past both the first time of "keyed" and the 2 s it was moved to, so either one would
    // run if the cancel had not worked.
    d_clock.advanceTo(at(3));
    ASSERT_TRUE(d_journal.waitForSize(1));
    d_scheduler.stop();
    EXPECT_EQ(Strings{"kept"}, d_journal.entries());
}

TEST_F(TimerEventSchedulerTest, EarlierEventAndRescheduleWakeAWaitingDispatcher)
{
    // The dispatcher waits for an event far ahead; nothing moves the clock,
    // so only the scheduler's own wake-ups can make the new events run.
    ASSERT_EQ(0, d_scheduler.start());
    const int far = d_scheduler.scheduleEvent(at(100), record("far"));
    d_scheduler.scheduleEvent(at(50), record("not due"));
    // Gives the dispatcher time to settle into its wait, so that the next event has to wake it.
    yieldMany(100);
    d_scheduler.scheduleEvent(at(-1), record("earlier"));
    ASSERT_TRUE(d_journal.waitForSize(1));
    EXPECT_EQ(0, d_scheduler.rescheduleEvent(far, at(-1)));
    ASSERT_TRUE(d_journal.waitForSize(2));
    EXPECT_EQ((Strings{"earlier", "far"}), d_journal.entries());
    // Only "not due" at 50 s is left; the far event has run at its new time.
    EXPECT_EQ(1, d_scheduler.numEvents());
}

TEST_F(TimerEventSchedulerTest, CancelAllEventsTakesEveryQueuedEventOut)
{
    d_scheduler.scheduleEvent(at(1), record("a"));
    d_scheduler.scheduleEvent(at(2), record("b"));
    d_scheduler.startClock(TimeInterval(1, 0), record("clock"), at(1));
    ASSERT_EQ(0, d_scheduler.start());
    d_scheduler.cancelAllEvents(true);
    // The clock is not an event: it is not in this count, and it still runs at 1 s.
    EXPECT_EQ(0, d_scheduler.numEvents());
    d_clock.advanceTo(at(1));
    ASSERT_TRUE(d_journal.waitForSize(1));
    d_scheduler.stop();
    // Event "a" was due at the same instant as the clock and events go first, so a surviving "a"
    // would stand before "clock".
    EXPECT_EQ(Strings{"clock"}, d_journal.entries());
}

TEST_F(TimerEventSchedulerTest, ClockThatFellBehindMakesUpEveryRunFromItsScheduledTimes)
{
    // A period of 1 s from the start; the dispatcher is held from 0.9 s to
    // 4.5 s by a callback: the runs for 1, 2, 3 and 4 s follow back to back
    // at 4.5 s, then the clock runs at 5 s and 6 s.
    ASSERT_EQ(0, d_scheduler.start());
    // Each entry is the time the clock showed during the run, not the time the run was due, so
    // late runs can be told apart from punctual ones.
    d_scheduler.startClock(TimeInterval(1, 0), [this] {
        d_journal.add(std::to_string(millisecondsSince(d_start, d_clock.now())));
    });
    d_scheduler.scheduleEvent(at(0.9), [this] {
        // The callback itself moves the time, on the dispatcher thread, so no clock run can come
        // in between.
        d_clock.advanceTo(at(4.5));
        d_journal.add("held until 4500");
    });
    d_clock.advanceTo(at(0.9));
    ASSERT_TRUE(d_journal.waitForSize(5));
    // The next run is due at 5 s because due times advance by whole periods from the start.
    // Counting from the late run at 4.5 s would give 5.5 s.
    d_clock.advanceTo(at(5));
    ASSERT_TRUE(d_journal.waitForSize(6));
    d_clock.advanceTo(at(6));
    ASSERT_TRUE(d_journal.waitForSize(7));
    EXPECT_EQ((Strings{"held until 4500", "4500", "4500", "4500", "4500", "5000", "6000"}),
              d_journal.entries());
}

TEST_F(TimerEventSchedulerTest, ClockWithStartTimeZeroFirstRunsOnePeriodLater)
{
    ASSERT_EQ(0, d_scheduler.start());
    d_scheduler.startClock(TimeInterval(2, 0), [this] {
        d_journal.add(std::to_string(millisecondsSince(d_start, d_clock.now())));
    });
    // One millisecond short of the period, so nothing is due yet.
    d_clock.advanceTo(at(1.999));
    d_clock.advanceTo(at(2));
    ASSERT_TRUE(d_journal.waitForSize(1));
    // The second run was due at 4 s but finds the clock at 4.5 s, so it writes 4500.
    d_clock.advanceTo(at(4.5));
    ASSERT_TRUE(d_journal.waitForSize(2));
    EXPECT_EQ((Strings{"2000", "4500"}), d_journal.entries());
}

TEST_F(TimerEventSchedulerTest, CancelClockFromItsOwnCallbackStopsIt)
{
    std::atomic<int> handle{-1};
    std::atomic<int> result{99};
    ASSERT_EQ(0, d_scheduler.start());
    handle = d_scheduler.startClock(TimeInterval(1, 0), [&] {
        // A clock stays registered while its callback runs, so cancelling it from there returns 0,
        // unlike an event that cancels itself. Asking to wait must not block here either.
        result = d_scheduler.cancelClock(handle.load(), true);
        d_journal.add("tick");
    });
    // The first clock's handle is exactly this bit, which sets clock handles apart. The handle is
    // stored before the time moves, so the callback reads the real one.
    EXPECT_EQ(0x800000, handle.load());
    d_clock.advanceTo(at(1));
    ASSERT_TRUE(d_journal.waitForSize(1));
    EXPECT_EQ(0, result.load());
    EXPECT_EQ(0, d_scheduler.numClocks());
    // A later run would be seen by this event, which runs after it.
    d_clock.advanceTo(at(2));
    d_scheduler.scheduleEvent(at(3), record("after"));
    d_clock.advanceTo(at(3));
    ASSERT_TRUE(d_journal.waitForSize(2));
    d_scheduler.stop();
    EXPECT_EQ((Strings{"tick", "after"}), d_journal.entries());
    EXPECT_EQ(-1, d_scheduler.cancelClock(handle.load()));
}

TEST_F(TimerEventSchedulerTest, CancelledClockDoesNotRunAgain)
{
    const int handle = d_scheduler.startClock(TimeInterval(1, 0), record("tick"), at(1));
    ASSERT_EQ(0, d_scheduler.start());
    d_clock.advanceTo(at(1));
    ASSERT_TRUE(d_journal.waitForSize(1));
    EXPECT_EQ(0, d_scheduler.cancelClock(handle, true));
    EXPECT_EQ(-1, d_scheduler.cancelClock(handle));
    // -1 has every bit set, the clock bit included, and must still be refused.
    EXPECT_EQ(-1, d_scheduler.cancelClock(-1));
    // The same handle without the clock bit must not find the clock.
    EXPECT_EQ(-1, d_scheduler.cancelClock(handle & ~0x800000));
    d_scheduler.scheduleEvent(at(5), record("after"));
    // A clock still alive would have runs due at 2, 3 and 4 s, and they would show in the journal
    // next to "after".
    d_clock.advanceTo(at(5));
    ASSERT_TRUE(d_journal.waitForSize(2));
    d_scheduler.stop();
    EXPECT_EQ((Strings{"tick", "after"}), d_journal.entries());
    EXPECT_EQ(0, d_scheduler.numClocks());
}

TEST_F(TimerEventSchedulerTest, StartTwiceMakesOneThreadAndStopTwiceReturns)
{
    d_scheduler.stop();  // never started
    // Taken before the first start, so that the dispatcher counts as new; the second start returns
    // 0 without adding another thread.
    const ThreadBaseline baseline;
    ASSERT_EQ(0, d_scheduler.start());
    ASSERT_EQ(0, d_scheduler.start());
    EXPECT_EQ(1, baseline.newThreads());
    d_scheduler.stop();
    d_scheduler.stop();
    // Polled, because the thread count may drop a little after stop has returned.
    EXPECT_TRUE(eventually([&] { return baseline.newThreads() == 0; }));
}

TEST_F(TimerEventSchedulerTest, EventsScheduledWhileStoppedRunAfterStart)
{
    ASSERT_EQ(0, d_scheduler.start());
    d_scheduler.stop();
    d_scheduler.scheduleEvent(at(-1), record("queued while stopped"));
    // With no dispatcher running there is nothing to wait for, so the call has to return at once
    // even for an unknown handle.
    EXPECT_EQ(-1, d_scheduler.cancelEvent(12345, true));  // no waiting while stopped
    d_scheduler.cancelAllEvents(false);
    // The cancel above emptied the queue. Had the first event survived, it would run ahead of this
    // one, being a second earlier.
    d_scheduler.scheduleEvent(at(0), record("after start"));
    EXPECT_EQ(1, d_scheduler.numEvents());
    ASSERT_EQ(0, d_scheduler.start());
    ASSERT_TRUE(d_journal.waitForSize(1));
    EXPECT_EQ(Strings{"after start"}, d_journal.entries());
}

TEST(TimerEventSchedulerDestructionTest, QueuedCallbacksAreDestroyedWithoutRunning)
{
    auto token = std::make_shared<int>(0);
    std::atomic<int> runs{0};
    {
        ManualSchedulerClock clock(TimeInterval(10, 0));
        // Declared after the clock, so it is destroyed first, while the clock it was given still
        // exists.
        TimerEventScheduler scheduler(&clock);
        ASSERT_EQ(0, scheduler.start());
        scheduler.scheduleEvent(TimeInterval(20, 0), [token, &runs] { ++runs; });
        scheduler.startClock(TimeInterval(5, 0), [token, &runs] { ++runs; });
        // One reference here and one in each callback. With the time fixed at 10 s, the event at
        // 20 s and the clock's first run at 15 s never come due.
        EXPECT_EQ(3, token.use_count());
    }
    EXPECT_EQ(1, token.use_count());
    EXPECT_EQ(0, runs.load());
}

TEST(TimerEventSchedulerRealTimeTest, DefaultClockIsTheRealTimeClock)
{
    // An event due a second ago runs at once; the clock started with zero
    // runs one period after now, which this test does not wait for.
    TimerEventScheduler scheduler;
    Journal journal;
    ASSERT_EQ(0, scheduler.start());
    const int clock = scheduler.startClock(TimeInterval(3600, 0), [&] { journal.add("clock"); });
    // Shows which time the scheduler goes by: the event counts as past only if the default clock
    // agrees with the real-time clock.
    scheduler.scheduleEvent(after(SystemTime::now(e_REALTIME), -1), [&] { journal.add("event"); });
    ASSERT_TRUE(journal.waitForSize(1));
    EXPECT_EQ(0, scheduler.cancelClock(clock, true));
    // The journal is declared after the scheduler and so destroyed before it; stopping here ends
    // the callbacks that write to it.
    scheduler.stop();
    EXPECT_EQ(Strings{"event"}, journal.entries());
}

}  // namespace
}  // namespace qvlink::foundation
