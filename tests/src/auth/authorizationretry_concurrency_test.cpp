// The delayed retry on a running timer scheduler driven by a manual clock:
// a strategy dropped while a resend of the same dispatch pass waits for a
// lock that the dropping thread holds (as the authorization manager drops
// strategies under its mutex, which a resend takes) neither waits for that
// pass nor is reached by its own timer afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/threads/schedulerclock.h"
#include "foundation/time/timeinterval.h"
#include "src/auth/authorizationretry.h"
#include "src/events/apitimereventscheduler.h"

namespace qvlink::authorizationRetryConcurrencyTest {
namespace {

constexpr auto k_BOUND = std::chrono::seconds(20);

TEST(DelayedRetryConcurrencyTest, DroppingAStrategyDoesNotWaitForAResendBlockedOnTheDroppersLock)
{
    foundation::ManualSchedulerClock clock(foundation::TimeInterval(1000, 0));
    const auto scheduler = std::make_shared<ApiTimerEventScheduler>(&clock);
    ASSERT_EQ(0, scheduler->start());
    Authorization_DelayedRetryFactory factory(scheduler);

    // The "manager's mutex": A's resend takes it.
    std::mutex managerMutex;
    std::atomic<bool> entered{false};
    std::atomic<bool> resentA{false};
    std::atomic<int> resentB{0};
    auto a = factory.create([&] {
        entered = true;
        std::lock_guard<std::mutex> guard(managerMutex);
        resentA = true;
    });
    ASSERT_EQ(Authorization_RetryStrategy::e_SCHEDULED, a->retry());  // due at 1010
    clock.advance(foundation::TimeInterval(0, 500000000));
    auto b = factory.create([&] { ++resentB; });
    ASSERT_EQ(Authorization_RetryStrategy::e_SCHEDULED, b->retry());  // due at 1010.5

    std::unique_lock<std::mutex> held(managerMutex);
    clock.advanceTo(foundation::TimeInterval(1011, 0));  // one pass: A, then B
    const auto deadline = std::chrono::steady_clock::now() + k_BOUND;
    while (!entered && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(entered);

    // Dropped with the lock held while A's resend waits for it.
    std::future<void> dropped = std::async(std::launch::async, [&] { b.reset(); });
    const bool droppedInTime = dropped.wait_for(k_BOUND) == std::future_status::ready;
    held.unlock();
    dropped.get();
    EXPECT_TRUE(droppedInTime);

    while (!resentA && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(resentA);
    scheduler->stop();
    // B's timer, taken into the pass before B went, reached nothing.
    EXPECT_EQ(0, resentB);
}

}  // namespace
}  // namespace qvlink::authorizationRetryConcurrencyTest
