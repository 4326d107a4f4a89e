#ifndef TESTS_FOUNDATION_SCHEDULERS_SCHEDULERTESTHELPERS_H
#define TESTS_FOUNDATION_SCHEDULERS_SCHEDULERTESTHELPERS_H

// Helpers of the scheduler and thread-pool tests: a thread-safe journal of
// what callbacks did, the number of threads of this process and time
// arithmetic; with the shared bounded polling and joinable test thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/threads/threadutil.h"
#include "foundation/time/timeinterval.h"
#include "testing/threadfixtures.h"

namespace foundation::testing {

using testing_support::eventually;
using testing_support::k_PATIENCE;
using testing_support::TestThread;

// Gives other threads a chance to run, a fixed number of times.
inline void yieldMany(int count)
{
    for (int i = 0; i < count; ++i) {
        std::this_thread::yield();
    }
}

// What callbacks did, in order.
class Journal {
  public:
    void add(std::string entry)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_entries.push_back(std::move(entry));
    }

    std::vector<std::string> entries() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_entries;
    }

    std::size_t size() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_entries.size();
    }

    // Waits until the journal holds at least `count` entries.
    bool waitForSize(std::size_t count) const
    {
        return eventually([&] { return size() >= count; });
    }

  private:
    mutable std::mutex d_mutex;
    std::vector<std::string> d_entries;
};

// The number of threads of this process, read from /proc.
inline int countThreads()
{
    int count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

// The number of threads of this process before a test starts its own. One
// thread is started and joined first, so that helper threads the runtime
// starts with the first new thread (a sanitizer's, for one) are counted.
inline int baselineThreadCount()
{
    std::atomic<std::uint32_t> id{0};
    {
        TestThread warmUp([&id] { id = ThreadUtil::self().d_id; });
    }
    // A joined thread may still be listed for a moment.
    const std::string task = "/proc/self/task/" + std::to_string(id.load());
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(task); }));
    return countThreads();
}

// `base` plus `seconds`.
inline TimeInterval after(const TimeInterval& base, double seconds)
{
    TimeInterval delta(seconds);
    TimeInterval result = base;
    result.addInterval(delta.seconds(), delta.nanoseconds());
    return result;
}

// Whole milliseconds from `base` to `time`.
inline std::int64_t millisecondsSince(const TimeInterval& base, const TimeInterval& time)
{
    TimeInterval difference = time;
    difference.addInterval(-base.seconds(), -static_cast<std::int64_t>(base.nanoseconds()));
    return difference.seconds() * 1000 + difference.nanoseconds() / 1000000;
}

}  // namespace foundation::testing

#endif
