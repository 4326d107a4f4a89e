#ifndef TESTS_FOUNDATION_SCHEDULERS_SCHEDULERTESTHELPERS_H
#define TESTS_FOUNDATION_SCHEDULERS_SCHEDULERTESTHELPERS_H

// Helpers of the scheduler and thread-pool tests: a thread-safe journal of
// what callbacks did, the threads this process started since a baseline
// and time arithmetic; with the shared bounded polling and joinable test thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/threads/threadutil.h"
#include "foundation/time/timeinterval.h"
#include "testing/threadfixtures.h"

namespace qvlink::foundation::testing {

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

// The threads of this process at one moment, to count those a test
// started since. Counting the new ones instead of comparing totals keeps a
// test right when a thread of an earlier test, still on its way out at the
// baseline, ends while the test runs. (Thread ids are handed out in
// rising order and reused only after the whole id range has gone round.)
class ThreadBaseline {
  public:
    // One thread is started and joined first, so that helper threads the
    // runtime starts with the first new thread (a sanitizer's, for one)
    // belong to the baseline.
    ThreadBaseline()
    {
        {
            TestThread warmUp([] {});
        }
        // Every thread seen while the list settles belongs to the baseline:
        // one that a read skipped must not count as new later.
        stableTasks(&d_tasks);
    }

    // The threads listed now that were not listed at the baseline.
    int newThreads() const
    {
        int count = 0;
        for (const std::string& task : stableTasks(nullptr)) {
            count += d_tasks.count(task) == 0 ? 1 : 0;
        }
        return count;
    }

  private:
    // The list of /proc/self/task read until two reads in a row agree (at
    // most 50 reads): a directory read while threads end can skip an entry
    // of a thread that lives on. Each read's ids are added to `seen`.
    static std::set<std::string> stableTasks(std::set<std::string>* seen)
    {
        std::set<std::string> previous = tasks();
        for (int read = 1; read < 50; ++read) {
            if (seen) {
                seen->insert(previous.begin(), previous.end());
            }
            std::set<std::string> current = tasks();
            if (current == previous) {
                break;
            }
            previous = std::move(current);
        }
        if (seen) {
            seen->insert(previous.begin(), previous.end());
        }
        return previous;
    }

    // The ids of this process's threads, read from /proc.
    static std::set<std::string> tasks()
    {
        std::set<std::string> ids;
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            ids.insert(it->path().filename().string());
        }
        return ids;
    }

    std::set<std::string> d_tasks;
};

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

}  // namespace qvlink::foundation::testing

#endif
