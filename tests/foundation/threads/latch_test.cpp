/*
 * Checks a count-down latch from both sides: at 0 it lets callers through, above 0 it keeps them
 * asleep, and reaching 0 wakes every waiter. startWaiters first puts threads to sleep on the
 * latch, so a test knows they were blocked before the count moves. Destroying a TestThread is
 * relied on to join it, so the released counter is read after the vector is cleared.
 */
#include "foundation/threads/latch.h"

#include <atomic>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/foundation/threads/threadtesthelpers.h"

namespace qvlink::foundation {
namespace {

using testing::eventually;
using testing::eventuallyAsleep;
using testing::TestThread;

TEST(LatchTest, ZeroNeverBlocks)
{
    Latch latch(0);
    latch.wait();
    latch.countDown(1);
    latch.wait();
}

// Starts `count` threads that wait on `latch`, and waits until all sleep.
std::vector<std::unique_ptr<TestThread>> startWaiters(Latch* latch, int count,
                                                      std::atomic<int>* released)
{
    std::vector<std::unique_ptr<TestThread>> waiters;
    for (int i = 0; i < count; ++i) {
        waiters.push_back(std::make_unique<TestThread>([latch, released] {
            latch->wait();
            released->fetch_add(1);
        }));
    }
    for (auto& waiter : waiters) {
        EXPECT_TRUE(eventuallyAsleep(waiter->id()));
    }
    return waiters;
}

TEST(LatchTest, CountDownByTheFullCountWakesAllWaiters)
{
    struct Case {
        int count;
        std::vector<int> steps;  // the last step reaches 0
    };
    const Case cases[] = {
        {3, {3}},
        {3, {1, 1, 1}},
        {5, {2, 3}},
        {2, {5}},  // past 0: stops at 0 and wakes the waiters all the same
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        Latch latch(c.count);
        std::atomic<int> released{0};
        auto waiters = startWaiters(&latch, 3, &released);
        // Runs all steps but the last. With {5, {2, 3}} it counts down 2, 3 are left, and the
        // waiters must still sleep. A one-step case skips the loop.
        for (std::size_t i = 0; i + 1 < c.steps.size(); ++i) {
            latch.countDown(c.steps[i]);
        }
        for (auto& waiter : waiters) {
            EXPECT_TRUE(eventuallyAsleep(waiter->id()));
        }
        EXPECT_EQ(0, released.load());
        latch.countDown(c.steps.back());
        waiters.clear();
        EXPECT_EQ(3, released.load());
        latch.wait();  // once 0, waiters return at once
    }
}

TEST(LatchTest, ConcurrentArrivals)
{
    constexpr int k_THREADS = 8;
    Latch latch(k_THREADS);
    std::atomic<int> released{0};
    auto waiters = startWaiters(&latch, 2, &released);
    {
        // Leaving this block joins the eight arrivals, so the count has reached 0 before the
        // waiters are joined below.
        std::vector<std::unique_ptr<TestThread>> arrivals;
        for (int i = 0; i < k_THREADS; ++i) {
            arrivals.push_back(std::make_unique<TestThread>([&] { latch.arrive(); }));
        }
    }
    waiters.clear();
    EXPECT_EQ(2, released.load());
}

}  // namespace
}  // namespace qvlink::foundation
