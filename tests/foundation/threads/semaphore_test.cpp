/*
 * Checks two semaphores: one with timed waits against a chosen clock, and a plain counted one.
 * Posts made before a wait are kept and used up one by one, and a post during a wait wakes the
 * sleeper. Deadlines are absolute times on the semaphore's own clock; timedWait() returns 0 when
 * it took a post and nonzero when time ran out. The cases cover passed, near, distant and extreme
 * deadlines.
 */
#include "foundation/threads/semaphore.h"

#include <atomic>

#include <gtest/gtest.h>

#include "foundation/threads/countedsemaphore.h"
#include "tests/foundation/threads/threadtesthelpers.h"

namespace qvlink::foundation {
namespace {

using testing::eventually;
using testing::eventuallyAsleep;
using testing::fromNow;
using testing::k_CLOCKS;
using testing::TestThread;

TEST(SemaphoreTest, PostBeforeWait)
{
    Semaphore semaphore;
    EXPECT_EQ(e_REALTIME, semaphore.clockType());
    semaphore.post();
    semaphore.wait();
    semaphore.post(3);
    semaphore.wait();
    semaphore.wait();
    semaphore.wait();
    // Empty again: a poll finds nothing.
    EXPECT_NE(0, semaphore.timedWait(fromNow(e_REALTIME, -1, 0)));
}

TEST(SemaphoreTest, TimedWaitOnAPassedDeadlinePolls)
{
    for (ClockType clock : k_CLOCKS) {
        SCOPED_TRACE(clock);
        Semaphore semaphore(clock);
        EXPECT_EQ(clock, semaphore.clockType());
        // One nanosecond ago, an hour ago, the clock's zero and a negative time must all act as a
        // poll. Each pass uses up its own post, so the next deadline starts with an empty
        // semaphore.
        const TimeInterval passed[] = {fromNow(clock, 0, -1), fromNow(clock, -3600, 0),
                                       TimeInterval(0, 0), TimeInterval(-5, -1)};
        for (const TimeInterval& deadline : passed) {
            SCOPED_TRACE(deadline);
            EXPECT_NE(0, semaphore.timedWait(deadline));
            semaphore.post();
            EXPECT_EQ(0, semaphore.timedWait(deadline));  // taken although the time is up
        }
    }
}

TEST(SemaphoreTest, TimedWaitWithAFutureDeadline)
{
    for (ClockType clock : k_CLOCKS) {
        SCOPED_TRACE(clock);
        Semaphore semaphore(clock);

        // Posted while the waiter sleeps.
        std::atomic<int> result{-2};
        // The deadline is an hour away, so a quick return with 0 can come only from the post.
        TestThread waiter([&] { result.store(semaphore.timedWait(fromNow(clock, 3600, 0))); });
        ASSERT_TRUE(eventuallyAsleep(waiter.id()));
        semaphore.post();
        waiter.join();
        EXPECT_EQ(0, result.load());

        // Not posted: the wait ends when the deadline has come, not before.
        const TimeInterval deadline = fromNow(clock, 0, 30000000);
        EXPECT_NE(0, semaphore.timedWait(deadline));
        EXPECT_LE(deadline, SystemTime::now(clock).addInterval(0, 1000));  // 1 us of rounding
    }
}

TEST(SemaphoreTest, DeadlinesBeyondTheMillisecondRangeWaitWithoutLimit)
{
    for (ClockType clock : k_CLOCKS) {
        SCOPED_TRACE(clock);
        // 2^32 milliseconds away, and an absolute value far beyond any clock.
        const TimeInterval deadlines[] = {fromNow(clock, 4294967, 296000000),
                                          TimeInterval(std::int64_t(1) << 40, 0)};
        for (const TimeInterval& deadline : deadlines) {
            SCOPED_TRACE(deadline);
            Semaphore semaphore(clock);
            std::atomic<int> result{-2};
            TestThread waiter([&] { result.store(semaphore.timedWait(deadline)); });
            ASSERT_TRUE(eventuallyAsleep(waiter.id()));
            EXPECT_EQ(-2, result.load());
            semaphore.post();
            waiter.join();
            EXPECT_EQ(0, result.load());
        }
    }
}

TEST(SemaphoreDeathTest, InvalidClockTypeIsAnAssertion)
{
    // The constructor accepts the bad clock value; the assertion comes from timedWait().
    Semaphore semaphore(static_cast<ClockType>(2));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(semaphore.timedWait(TimeInterval(1, 0)),
                 "Assertion failed: \"Invalid clockType parameter value\" && 0");
}

TEST(CountedSemaphoreTest, PostBeforeWaitAndWaitBeforePost)
{
    CountedSemaphore semaphore;
    semaphore.post();
    semaphore.post();
    semaphore.wait();
    semaphore.wait();

    std::atomic<bool> woke{false};
    TestThread waiter([&] {
        semaphore.wait();
        woke.store(true);
    });
    ASSERT_TRUE(eventuallyAsleep(waiter.id()));
    EXPECT_FALSE(woke.load());
    semaphore.post();
    EXPECT_TRUE(eventually([&] { return woke.load(); }));
}

TEST(CountedSemaphoreTest, PingPong)
{
    CountedSemaphore ping;
    CountedSemaphore pong;
    // A plain int is enough because the semaphores let one thread at a time touch it: the partner
    // adds between ping and pong, and this thread adds after pong. 2000 rounds give 4000.
    int exchanged = 0;  // handed back and forth by the two semaphores
    constexpr int k_ROUNDS = 2000;
    TestThread partner([&] {
        for (int i = 0; i < k_ROUNDS; ++i) {
            ping.wait();
            ++exchanged;
            pong.post();
        }
    });
    for (int i = 0; i < k_ROUNDS; ++i) {
        ping.post();
        pong.wait();
        ++exchanged;
    }
    partner.join();
    EXPECT_EQ(2 * k_ROUNDS, exchanged);
}

}  // namespace
}  // namespace qvlink::foundation
