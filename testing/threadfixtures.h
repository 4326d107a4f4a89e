#ifndef TESTING_THREADFIXTURES_H
#define TESTING_THREADFIXTURES_H

// What tests of threads, and of work that runs on other threads, share: the
// bound of every wait, bounded polling, a latch that one thread sets and
// another waits for, a test thread joined when it goes away, and whether a
// thread of the process sleeps.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/threads/threadutil.h"

namespace testing_support {

// Bound of every wait in the tests; reached only when something is wrong.
inline constexpr std::chrono::seconds k_PATIENCE{30};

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

// A flag one thread sets and others wait for.
class Latch {
  public:
    void set()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_set = true;
        d_condition.notify_all();
    }

    // True once set; false when `timeout` passed first.
    bool wait(std::chrono::milliseconds timeout = k_PATIENCE)
    {
        std::unique_lock<std::mutex> lock(d_mutex);
        return d_condition.wait_for(lock, timeout, [this] { return d_set; });
    }

    bool isSet()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_set;
    }

  private:
    std::mutex d_mutex;
    std::condition_variable d_condition;
    bool d_set = false;
};

// A thread started through `ThreadUtil` that runs a callable and is joined
// when the object goes away.
class TestThread {
  public:
    explicit TestThread(std::function<void()> body)
    {
        EXPECT_EQ(0, qvlink::foundation::ThreadUtil::createFunctorThread(&d_handle, body));
    }

    ~TestThread() { join(); }

    TestThread(const TestThread&) = delete;
    TestThread& operator=(const TestThread&) = delete;

    void join()
    {
        if (d_handle.d_handle != 0) {
            EXPECT_EQ(0, qvlink::foundation::ThreadUtil::join(&d_handle));
        }
    }

    // The thread's id (`gettid`).
    std::uint32_t id() const { return d_handle.d_id; }

  private:
    qvlink::foundation::ThreadHandle d_handle;
};

// The scheduler state letter of the thread `id` (a `gettid` of this
// process) as the kernel reports it in /proc ('R' running, 'S' sleeping,
// ...); '?' when it cannot be read.
inline char threadState(std::uint32_t id)
{
    std::ifstream file("/proc/self/task/" + std::to_string(id) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    // The state follows the name, which is in parentheses and may hold any
    // byte: it is the field after the last ')'.
    const std::size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// True while the thread `id` sleeps ('S'): blocked on a lock, a condition
// or a read. A test polls this to know that a thread it started waits
// instead of running on.
inline bool threadSleeps(std::uint32_t id)
{
    return threadState(id) == 'S';
}

}  // namespace testing_support

#endif
