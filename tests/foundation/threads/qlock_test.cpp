/*
 * Checks the queue lock and the once-only sections. The lock tests line threads up behind a
 * holder, then look at the order of entry and at a plain counter. The once tests run a builder
 * under OnceGuard: enter() returns true to the thread that must build, leave() marks the section
 * done, and later calls to enter() return false. A guard destroyed without leave(), as when the
 * builder throws, opens the section again for a waiter or a later caller.
 */
#include "foundation/threads/qlock.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/threads/latch.h"
#include "foundation/threads/once.h"
#include "tests/foundation/threads/threadtesthelpers.h"

namespace qvlink::foundation {
namespace {

using testing::eventually;
using testing::eventuallyAsleep;
using testing::TestThread;

TEST(QLockTest, GrantsInArrivalOrder)
{
    QLock qlock;
    std::mutex orderMutex;
    std::vector<int> order;
    // Taken before any thread starts, so each of them has to queue and none can slip in early.
    QLockGuard holder(&qlock);
    EXPECT_TRUE(holder.isLocked());

    constexpr int k_THREADS = 4;
    std::vector<std::unique_ptr<TestThread>> threads;
    for (int i = 1; i <= k_THREADS; ++i) {
        // Lives for one pass of the loop, though the thread holds a reference to it. Waiting below
        // until it is true keeps it alive past the thread's store.
        std::atomic<bool> arrived{false};
        threads.push_back(std::make_unique<TestThread>([&, i] {
            arrived.store(true);
            QLockGuard guard(&qlock);
            std::lock_guard<std::mutex> lock(orderMutex);
            order.push_back(i);
        }));
        // Queued (asleep behind the holder) before the next one starts.
        ASSERT_TRUE(eventually([&] { return arrived.load(); }));
        ASSERT_TRUE(eventuallyAsleep(threads.back()->id()));
    }
    // Starts the chain: thread 1 gets the lock, and each guard's destructor then passes it to the
    // next in the queue.
    holder.unlock();
    EXPECT_FALSE(holder.isLocked());
    threads.clear();
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), order);
}

TEST(QLockTest, ExcludesAndHandsOver)
{
    QLock qlock;
    long counter = 0;  // guarded by the queue lock only
    constexpr int k_THREADS = 6;
    constexpr int k_ROUNDS = 2000;
    {
        std::vector<std::unique_ptr<TestThread>> threads;
        for (int t = 0; t < k_THREADS; ++t) {
            threads.push_back(std::make_unique<TestThread>([&] {
                // With false the guard starts without the lock, so the loop can take and give back
                // the lock through the same guard object.
                QLockGuard guard(&qlock, false);
                EXPECT_FALSE(guard.isLocked());
                for (int i = 0; i < k_ROUNDS; ++i) {
                    guard.lock();  // one guard, taken again and again
                    ++counter;
                    guard.unlock();
                }
            }));
        }
    }
    EXPECT_EQ(long(k_THREADS) * k_ROUNDS, counter);
}

TEST(QLockTest, ThreadSemaphoreIsPerThread)
{
    CountedSemaphore* mine = QLock::threadSemaphore();
    EXPECT_EQ(mine, QLock::threadSemaphore());
    CountedSemaphore* other = nullptr;
    // The pointer is compared after the join but not followed, as its thread has ended by then.
    TestThread thread([&] { other = QLock::threadSemaphore(); });
    thread.join();
    EXPECT_NE(nullptr, other);
    EXPECT_NE(mine, other);
}

// ---------------------------------------------------------------------------
// Once-only sections

struct Built {
    int value;
};

// A once-only section is a zero-initialised static object.
constinit Once g_constantInitialised;

// The singleton pattern over a section of the test's own.
struct LazySingleton {
    // The builder goes round the loop twice: enter() returns true, it builds and calls leave(),
    // then enter() returns false and ends the loop. A thread that comes during the build waits
    // inside enter() and gets false once the section is done.
    Built* get()
    {
        OnceGuard guard(&once);
        while (guard.enter()) {
            builds.fetch_add(1);
            for (int i = 0; i < 100; ++i) {
                ThreadUtil::yield();  // keep the others waiting a little
            }
            // A plain pointer is enough because it is written before leave() and read after
            // enter() has returned false. Setting it after leave() could let another thread return
            // null.
            built = new Built{42};
            guard.leave();
        }
        return built;
    }

    Once once;
    std::atomic<int> builds{0};
    Built* built = nullptr;
};

TEST(OnceTest, SixteenThreadsBuildOnceAndAllSeeTheResult)
{
    constexpr int k_THREADS = 16;
    LazySingleton singleton;
    // Each thread arrives and then waits for the other 15, so the calls to get() start close
    // together and compete for the section.
    Latch start(k_THREADS);
    Built* seen[k_THREADS] = {};
    {
        std::vector<std::unique_ptr<TestThread>> threads;
        for (int i = 0; i < k_THREADS; ++i) {
            threads.push_back(std::make_unique<TestThread>([&, i] {
                start.arrive();
                start.wait();
                seen[i] = singleton.get();
            }));
        }
    }
    EXPECT_EQ(1, singleton.builds.load());
    ASSERT_NE(nullptr, singleton.built);
    for (Built* result : seen) {
        EXPECT_EQ(singleton.built, result);
        EXPECT_EQ(42, result->value);
    }
    // A call after the section is done returns the same object and leaves the build count at 1.
    EXPECT_EQ(singleton.built, singleton.get());
    EXPECT_EQ(1, singleton.builds.load());
    delete singleton.built;
}

TEST(OnceTest, StaticEnterAndLeave)
{
    Once once;
    int runs = 0;
    for (int i = 0; i < 3; ++i) {
        OnceGuard guard(&once);
        // The static calls work with an if as well: the first pass enters and leaves, and the next
        // two passes get false, so runs ends at 1.
        if (Once::enter(&once, &guard)) {
            ++runs;
            Once::leave(&once, &guard);
        }
    }
    EXPECT_EQ(1, runs);
}

TEST(OnceDeathTest, StaticSectionRunsOncePerProcess)
{
    // A fresh process, where the static section has never been entered.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int runs = 0;
            for (int i = 0; i < 3; ++i) {
                OnceGuard guard(&g_constantInitialised);
                while (guard.enter()) {
                    ++runs;
                    guard.leave();
                }
            }
            std::exit(runs == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(OnceTest, BuilderThatThrowsReopensTheSection)
{
    Once once;
    int attempts = 0;
    int* instance = nullptr;
    int storage = 7;
    auto get = [&](bool fail) {
        OnceGuard guard(&once);
        while (guard.enter()) {
            ++attempts;
            if (fail) {
                // Leaves the loop without leave(), so the guard's destructor is what reopens the
                // section during unwinding.
                throw std::runtime_error("build failed");
            }
            instance = &storage;
            guard.leave();
        }
        return instance;
    };
    EXPECT_THROW(get(true), std::runtime_error);
    EXPECT_EQ(1, attempts);
    EXPECT_EQ(&storage, get(false));  // the next caller tries again
    EXPECT_EQ(2, attempts);
    // Even with fail set nothing is thrown, because enter() returns false and the loop body is
    // skipped.
    EXPECT_EQ(&storage, get(true));   // done: the builder does not run again
    EXPECT_EQ(2, attempts);
}

TEST(OnceTest, WaiterBuildsWhenTheBuilderThrows)
{
    Once once;
    std::atomic<bool> builderInside{false};
    std::atomic<bool> mayFail{false};
    std::atomic<int> builtBy{0};
    auto get = [&](int who) {
        OnceGuard guard(&once);
        while (guard.enter()) {
            if (who == 1) {
                builderInside.store(true);
                // Keeps the section occupied until the test has seen the second thread asleep
                // behind it.
                while (!mayFail.load()) {
                    ThreadUtil::yield();
                }
                throw std::runtime_error("build failed");
            }
            builtBy.store(who);
            guard.leave();
        }
    };
    TestThread first([&] { EXPECT_THROW(get(1), std::runtime_error); });
    ASSERT_TRUE(eventually([&] { return builderInside.load(); }));
    // Started after the first thread reports being inside, so it must queue and cannot become the
    // first builder.
    TestThread second([&] { get(2); });
    ASSERT_TRUE(eventuallyAsleep(second.id()));  // queued behind the builder
    EXPECT_EQ(0, builtBy.load());
    // The first builder now throws, its guard gives up the section, and the sleeping thread's
    // enter() returns true, so builtBy becomes 2.
    mayFail.store(true);
    first.join();
    second.join();
    EXPECT_EQ(2, builtBy.load());
}

}  // namespace
}  // namespace qvlink::foundation
