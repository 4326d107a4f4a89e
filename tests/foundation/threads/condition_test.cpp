#include "foundation/threads/condition.h"

#include <atomic>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/foundation/threads/threadtesthelpers.h"

namespace qvlink::foundation {
namespace {

using testing::eventually;
using testing::eventuallyAsleep;
using testing::fromNow;
using testing::k_CLOCKS;
using testing::TestThread;

// A condition with its mutex and a count of the threads that have started
// waiting (raised under the mutex just before the wait).
struct Fixture {
    explicit Fixture(ClockType clock = e_REALTIME)
    : condition(clock)
    {
    }

    bool eventuallyWaiting(int count)
    {
        return eventually([&] {
            LockGuard guard(&mutex);
            return waiting == count;
        });
    }

    Mutex mutex;
    Condition condition;
    int waiting = 0;  // under mutex
};

// True when another thread cannot take `mutex` now, that is the caller
// holds it.
bool heldByCaller(Mutex* mutex)
{
    std::atomic<bool> taken{false};
    TestThread probe([&] {
        mutex->lock();
        taken.store(true);
        mutex->unlock();
    });
    const bool blocked = testing::eventuallyAsleep(probe.id()) && !taken.load();
    mutex->unlock();
    probe.join();
    mutex->lock();
    return blocked && taken.load();
}

TEST(ConditionTest, SignalAndBroadcastWithoutWaitersLeaveNothingPending)
{
    for (ClockType clock : k_CLOCKS) {
        SCOPED_TRACE(clock);
        Fixture f(clock);
        EXPECT_EQ(clock, f.condition.clockType());
        f.condition.signal();
        f.condition.broadcast();
        f.condition.signal();
        LockGuard guard(&f.mutex);
        EXPECT_EQ(-1, f.condition.timedWait(&f.mutex, fromNow(clock, 0, 0)));
    }
}

TEST(ConditionTest, TimedWaitOnAPassedDeadlineReturnsWithTheMutexHeld)
{
    for (ClockType clock : k_CLOCKS) {
        SCOPED_TRACE(clock);
        Fixture f(clock);
        f.mutex.lock();
        EXPECT_EQ(-1, f.condition.timedWait(&f.mutex, fromNow(clock, -1, 0)));
        EXPECT_TRUE(heldByCaller(&f.mutex));
        EXPECT_EQ(-1, f.condition.timedWait(&f.mutex, fromNow(clock, 0, 20000000)));
        EXPECT_TRUE(heldByCaller(&f.mutex));
        f.mutex.unlock();
    }
}

TEST(ConditionTest, OneSignalWakesOneWaiterAndNoLaterOne)
{
    Fixture f;
    std::vector<int> woken;  // under f.mutex
    auto waiter = [&](int id) {
        return [&f, &woken, id] {
            LockGuard guard(&f.mutex);
            ++f.waiting;
            EXPECT_EQ(0, f.condition.wait(&f.mutex));
            woken.push_back(id);
        };
    };
    TestThread a(waiter(1));
    TestThread b(waiter(2));
    ASSERT_TRUE(f.eventuallyWaiting(2));

    f.condition.signal();
    ASSERT_TRUE(eventually([&] {
        LockGuard guard(&f.mutex);
        return woken.size() == 1;
    }));

    // A thread that starts waiting after the signal forms a new generation:
    // the next signal goes to the older waiter that is still asleep.
    TestThread c(waiter(3));
    ASSERT_TRUE(f.eventuallyWaiting(3));
    f.condition.signal();
    ASSERT_TRUE(eventually([&] {
        LockGuard guard(&f.mutex);
        return woken.size() == 2;
    }));
    ASSERT_TRUE(eventuallyAsleep(c.id()));
    {
        LockGuard guard(&f.mutex);
        ASSERT_EQ(2u, woken.size());
        EXPECT_EQ(3, woken[0] + woken[1]);  // a and b, not c
    }
    f.condition.signal();
    c.join();
    LockGuard guard(&f.mutex);
    EXPECT_EQ(3, woken.back());
}

TEST(ConditionTest, BroadcastWakesEveryCurrentWaiterOnly)
{
    Fixture f;
    std::atomic<int> woken{0};
    auto waiter = [&] {
        LockGuard guard(&f.mutex);
        ++f.waiting;
        EXPECT_EQ(0, f.condition.wait(&f.mutex));
        woken.fetch_add(1);
    };
    // Two generations: two waiters, a signal that wakes one of them, and
    // two more waiters.
    std::vector<std::unique_ptr<TestThread>> threads;
    threads.push_back(std::make_unique<TestThread>(waiter));
    threads.push_back(std::make_unique<TestThread>(waiter));
    ASSERT_TRUE(f.eventuallyWaiting(2));
    f.condition.signal();
    threads.push_back(std::make_unique<TestThread>(waiter));
    threads.push_back(std::make_unique<TestThread>(waiter));
    ASSERT_TRUE(f.eventuallyWaiting(4));
    f.condition.broadcast();
    for (auto& thread : threads) {
        thread->join();
    }
    EXPECT_EQ(4, woken.load());

    // Nothing is left for a later waiter.
    LockGuard guard(&f.mutex);
    EXPECT_EQ(-1, f.condition.timedWait(&f.mutex, fromNow(e_REALTIME, 0, 0)));
}

TEST(ConditionTest, TimedWaitIsWokenOnItsOwnClock)
{
    // A deadline an hour away on the condition's clock; on the other clock
    // the same value lies in the past or decades ahead.
    for (ClockType clock : k_CLOCKS) {
        SCOPED_TRACE(clock);
        Fixture f(clock);
        std::atomic<int> result{-2};
        TestThread waiter([&] {
            LockGuard guard(&f.mutex);
            ++f.waiting;
            result.store(f.condition.timedWait(&f.mutex, fromNow(clock, 3600, 0)));
        });
        ASSERT_TRUE(f.eventuallyWaiting(1));
        ASSERT_TRUE(eventuallyAsleep(waiter.id()));
        EXPECT_EQ(-2, result.load());
        {
            LockGuard guard(&f.mutex);
            f.condition.signal();
        }
        waiter.join();
        EXPECT_EQ(0, result.load());
    }
}

TEST(ConditionTest, DeadlinesBeyondTheMillisecondRangeWaitUntilSignalled)
{
    for (ClockType clock : k_CLOCKS) {
        SCOPED_TRACE(clock);
        const TimeInterval deadlines[] = {fromNow(clock, 4294967, 296000000),
                                          fromNow(clock, 4294968, 0),
                                          TimeInterval(std::int64_t(1) << 40, 0)};
        for (const TimeInterval& deadline : deadlines) {
            SCOPED_TRACE(deadline);
            Fixture f(clock);
            std::atomic<int> result{-2};
            TestThread waiter([&] {
                LockGuard guard(&f.mutex);
                ++f.waiting;
                result.store(f.condition.timedWait(&f.mutex, deadline));
            });
            ASSERT_TRUE(f.eventuallyWaiting(1));
            ASSERT_TRUE(eventuallyAsleep(waiter.id()));
            EXPECT_EQ(-2, result.load());
            f.condition.broadcast();
            waiter.join();
            EXPECT_EQ(0, result.load());
        }
    }
}

TEST(ConditionTest, WakeUpGrantedAsTheTimeRunsOutCountsAsWoken)
{
    // The signal is given around the waiter's deadline, so that it lands
    // before, during and after the waiter's time-out. Whatever the outcome,
    // no wake-up may be left over for a later waiter, and the condition
    // keeps working.
    Fixture f;
    int woken = 0;
    int timedOut = 0;
    constexpr int k_ROUNDS = 300;
    for (int round = 0; round < k_ROUNDS; ++round) {
        const TimeInterval deadline = fromNow(e_REALTIME, 0, 1000000);
        std::atomic<int> result{-2};
        {
            TestThread waiter([&] {
                LockGuard guard(&f.mutex);
                result.store(f.condition.timedWait(&f.mutex, deadline));
            });
            // Signal from 300 us before to 300 us after the deadline.
            TimeInterval signalAt = deadline;
            signalAt.addInterval(0, (round % 7 - 3) * 100000);
            while (SystemTime::realtimeNow() < signalAt) {
            }
            f.condition.signal();
        }
        (result.load() == 0 ? woken : timedOut) += 1;
        ASSERT_NE(-2, result.load());

        LockGuard guard(&f.mutex);
        ASSERT_EQ(-1, f.condition.timedWait(&f.mutex, fromNow(e_REALTIME, 0, 0)))
            << "a wake-up was left over in round " << round;
    }
    // The condition still wakes a waiter.
    std::atomic<int> result{-2};
    TestThread waiter([&] {
        LockGuard guard(&f.mutex);
        ++f.waiting;
        result.store(f.condition.timedWait(&f.mutex, fromNow(e_REALTIME, 3600, 0)));
    });
    ASSERT_TRUE(f.eventuallyWaiting(1));
    f.condition.signal();
    waiter.join();
    EXPECT_EQ(0, result.load());
    EXPECT_EQ(k_ROUNDS, woken + timedOut);
}

TEST(ConditionTest, ProducerConsumerUnderLoad)
{
    // Several consumers take items one by one from a counter guarded by the
    // mutex; every item is taken exactly once.
    Fixture f;
    int available = 0;
    int taken = 0;
    bool done = false;
    constexpr int k_ITEMS = 3000;
    constexpr int k_CONSUMERS = 4;
    std::atomic<int> consumed{0};
    {
        std::vector<std::unique_ptr<TestThread>> consumers;
        for (int i = 0; i < k_CONSUMERS; ++i) {
            consumers.push_back(std::make_unique<TestThread>([&] {
                LockGuard guard(&f.mutex);
                for (;;) {
                    while (available == 0 && !done) {
                        f.condition.wait(&f.mutex);
                    }
                    if (available == 0) {
                        return;
                    }
                    --available;
                    ++taken;
                    consumed.fetch_add(1);
                }
            }));
        }
        for (int i = 0; i < k_ITEMS; ++i) {
            LockGuard guard(&f.mutex);
            ++available;
            f.condition.signal();
        }
        LockGuard guard(&f.mutex);
        done = true;
        f.condition.broadcast();
    }
    EXPECT_EQ(k_ITEMS, taken);
    EXPECT_EQ(k_ITEMS, consumed.load());
}

TEST(ConditionTest, RecordsComeFromTheGivenAllocator)
{
    struct Counting : Allocator {
        void* allocate(std::uint64_t size) override
        {
            ++allocations;
            return MallocFreeAllocator::singleton().allocate(size);
        }
        void deallocate(void* address) override
        {
            if (address) {
                ++deallocations;
            }
            MallocFreeAllocator::singleton().deallocate(address);
        }
        int allocations = 0;
        int deallocations = 0;
    } counting;
    {
        Condition condition(e_MONOTONIC, &counting);
        Mutex mutex;
        LockGuard guard(&mutex);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(-1, condition.timedWait(&mutex, TimeInterval(0, 0)));
        }
        EXPECT_EQ(1, counting.allocations);  // one record, reused
    }
    EXPECT_EQ(1, counting.deallocations);
}

}  // namespace
}  // namespace qvlink::foundation
