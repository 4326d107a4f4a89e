/*
 * Checks a recursive mutex and its scoped guard. A second thread that sleeps in lock() serves as
 * the probe for whether the mutex is still held, and a flag it sets afterwards shows when it got
 * in. The last test uses a plain counter to show that increments from several threads are not
 * lost.
 */
#include "foundation/threads/mutex.h"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "tests/foundation/threads/threadtesthelpers.h"

namespace qvlink::foundation {
namespace {

using testing::eventually;
using testing::eventuallyAsleep;
using testing::TestThread;

TEST(MutexTest, RecursiveForItsOwnerExclusiveForOthers)
{
    Mutex mutex;
    mutex.lock();
    mutex.lock();  // the owner takes it again
    mutex.lock();

    std::atomic<bool> otherHasIt{false};
    TestThread other([&] {
        mutex.lock();
        otherHasIt.store(true);
        mutex.unlock();
    });
    ASSERT_TRUE(eventuallyAsleep(other.id()));
    // Three locks less two unlocks leave a depth of 1, so the other thread must not get in yet.
    mutex.unlock();
    mutex.unlock();
    // Still held once: the other thread keeps waiting.
    ASSERT_TRUE(eventuallyAsleep(other.id()));
    EXPECT_FALSE(otherHasIt.load());
    mutex.unlock();
    EXPECT_TRUE(eventually([&] { return otherHasIt.load(); }));
}

TEST(MutexTest, LockGuard)
{
    Mutex mutex;
    {
        LockGuard guard(&mutex);
        EXPECT_EQ(&mutex, guard.mutex());
        LockGuard again(&mutex);  // recursive
    }
    {
        LockGuard guard(&mutex);
        // release() gives back the pointer and leaves the guard empty, so its destructor unlocks
        // nothing and the test must unlock by hand later.
        EXPECT_EQ(&mutex, guard.release());
        EXPECT_EQ(nullptr, guard.mutex());
    }  // released: still locked here
    std::atomic<bool> otherHasIt{false};
    TestThread other([&] {
        LockGuard guard(&mutex);
        otherHasIt.store(true);
    });
    ASSERT_TRUE(eventuallyAsleep(other.id()));
    EXPECT_FALSE(otherHasIt.load());
    mutex.unlock();
    other.join();
    EXPECT_TRUE(otherHasIt.load());

    LockGuard none(nullptr);
    EXPECT_EQ(nullptr, none.mutex());
}

TEST(MutexTest, GuardsAPlainCounter)
{
    Mutex mutex;
    long counter = 0;
    constexpr int k_THREADS = 4;
    constexpr int k_ROUNDS = 5000;
    {
        // The array's end joins the threads, so the plain counter can be read below: 4 * 5000 =
        // 20000.
        std::unique_ptr<TestThread> threads[k_THREADS];
        for (auto& thread : threads) {
            thread = std::make_unique<TestThread>([&] {
                for (int i = 0; i < k_ROUNDS; ++i) {
                    LockGuard guard(&mutex);
                    ++counter;
                }
            });
        }
    }
    EXPECT_EQ(long(k_THREADS) * k_ROUNDS, counter);
}

}  // namespace
}  // namespace qvlink::foundation
