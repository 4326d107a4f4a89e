// The guard through which work handed to other threads reaches an object:
// bodies run while it is open, never after it closed, and closing waits for
// a body in progress on another thread.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "src/common/lifetimeguard.h"

namespace qvlink::lifetimeGuardTest {
namespace {

TEST(LifetimeGuard, RunsBodiesWhileOpenAndNoneOnceClosedOrGone)
{
    auto guard = std::make_shared<LifetimeGuard>();
    const std::weak_ptr<LifetimeGuard> weak = guard;

    int runs = 0;
    EXPECT_TRUE(LifetimeGuard::runIfOpen(weak, [&] {
        ++runs;
        // A body may hand work on that runs under the same guard at once.
        EXPECT_TRUE(LifetimeGuard::runIfOpen(weak, [&] { ++runs; }));
    }));
    EXPECT_EQ(runs, 2);

    guard->close();
    EXPECT_FALSE(LifetimeGuard::runIfOpen(weak, [&] { ++runs; }));
    EXPECT_EQ(runs, 2);

    guard.reset();
    EXPECT_FALSE(LifetimeGuard::runIfOpen(weak, [&] { ++runs; }));
    EXPECT_EQ(runs, 2);
}

TEST(LifetimeGuard, CloseWaitsForABodyInProgressOnAnotherThread)
{
    auto guard = std::make_shared<LifetimeGuard>();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> bodyFinished{false};

    std::thread worker([weak = std::weak_ptr<LifetimeGuard>(guard), &entered, released,
                        &bodyFinished] {
        LifetimeGuard::runIfOpen(weak, [&] {
            entered.set_value();
            released.wait();
            bodyFinished = true;
        });
    });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)),
              std::future_status::ready);

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        guard->close();
        closed = true;
        // Whatever ran under the guard has finished once close returns.
        EXPECT_TRUE(bodyFinished.load());
    });
    // The closer cannot get past the body that is still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(closed.load());

    release.set_value();
    closer.join();
    worker.join();
    EXPECT_TRUE(closed.load());
}

}  // namespace
}  // namespace qvlink::lifetimeGuardTest
