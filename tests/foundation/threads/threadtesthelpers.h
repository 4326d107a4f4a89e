#ifndef TESTS_FOUNDATION_THREADS_THREADTESTHELPERS_H
#define TESTS_FOUNDATION_THREADS_THREADTESTHELPERS_H

// Helpers shared by the lock and thread tests: a joinable thread that runs a
// callable, bounded waits for a condition, and a check that a thread is
// asleep in the kernel (blocked), read from /proc.

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/threads/threadutil.h"

namespace foundation::testing {

// Bound of every wait in these tests; reached only when something is wrong.
inline constexpr std::chrono::seconds k_PATIENCE{20};

// Polls `predicate` until it holds or the patience runs out.
template <class Predicate>
bool eventually(Predicate predicate)
{
    const auto end = std::chrono::steady_clock::now() + k_PATIENCE;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The scheduler state letter of thread `tid` of this process ('R', 'S', ...).
inline char threadState(std::uint32_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

// Waits until thread `tid` sleeps in the kernel, that is blocks.
inline bool eventuallyAsleep(std::uint32_t tid)
{
    return eventually([tid] { return threadState(tid) == 'S'; });
}

// A thread started through `ThreadUtil` that runs a callable and is joined
// when the object goes away.
class TestThread {
  public:
    explicit TestThread(std::function<void()> body)
    {
        EXPECT_EQ(0, ThreadUtil::createFunctorThread(&d_handle, body));
    }

    ~TestThread() { join(); }

    TestThread(const TestThread&) = delete;
    TestThread& operator=(const TestThread&) = delete;

    void join()
    {
        if (d_handle.d_handle != 0) {
            EXPECT_EQ(0, ThreadUtil::join(&d_handle));
        }
    }

    std::uint32_t id() const { return d_handle.d_id; }

  private:
    ThreadHandle d_handle;
};

}  // namespace foundation::testing

#endif
