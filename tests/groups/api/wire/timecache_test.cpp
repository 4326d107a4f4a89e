#include "groups/api/wire/timecache.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/threads/latch.h"
#include "foundation/threads/schedulerclock.h"
#include "foundation/threads/timereventscheduler.h"
#include "foundation/time/systemtime.h"
#include "foundation/time/timeinterval.h"
#include "testing/childprocess.h"
#include "testing/threadfixtures.h"

namespace {

using qvlink::api::TimeCache;
using qvlink::foundation::ManualSchedulerClock;
using qvlink::foundation::SystemTime;
using qvlink::foundation::TimeInterval;
using testing_support::eventually;

// The ids of the process's threads, as the kernel lists them.
std::set<int> threadIds()
{
    std::set<int> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.insert(std::stoi(entry.path().filename().string()));
    }
    return ids;
}

// The ids in `now` that are not in `before`.
std::set<int> added(const std::set<int>& before, const std::set<int>& now)
{
    std::set<int> result;
    for (int id : now) {
        if (!before.count(id)) {
            result.insert(id);
        }
    }
    return result;
}

// The thread ids of a process in which a thread has been started and
// joined once, so that a runtime that starts a helper thread of its own
// with the first new thread (as ThreadSanitizer does) has done so.
std::set<int> settledThreadIds()
{
    std::thread([] {}).join();
    return threadIds();
}

// Sets the test time source for its lifetime.
class TestTimeSource {
  public:
    explicit TestTimeSource(qvlink::foundation::ISchedulerClock* source)
    {
        TimeCache::setTimeSourceForTesting(source);
    }
    ~TestTimeSource() { TimeCache::setTimeSourceForTesting(nullptr); }
    TestTimeSource(const TestTimeSource&) = delete;
    TestTimeSource& operator=(const TestTimeSource&) = delete;
};

// ---------------------------------------------------------------------------
// One cache and one thread per process (each test in a fresh process, where
// no cache exists yet)

TEST(TimeCacheTest, HoldersOneAfterAnotherShareOneCacheAndOneThread)
{
    testing_support::runInChild([] {
        const std::set<int> before = settledThreadIds();

        std::shared_ptr<TimeCache> first = TimeCache::sharedInstance();
        const std::set<int> cacheThread = added(before, threadIds());
        EXPECT_EQ(1u, cacheThread.size());

        std::shared_ptr<TimeCache> second = TimeCache::sharedInstance();
        EXPECT_EQ(first.get(), second.get());
        EXPECT_EQ(2, first.use_count());
        EXPECT_EQ(cacheThread, added(before, threadIds()));
    });
}

TEST(TimeCacheTest, HoldersCreatedConcurrentlyShareOneCacheAndOneThread)
{
    testing_support::runInChild([] {
        const std::set<int> before = settledThreadIds();

        constexpr int k_HOLDERS = 8;
        std::vector<std::shared_ptr<TimeCache>> caches(k_HOLDERS);
        {
            qvlink::foundation::Latch ready(k_HOLDERS);
            std::vector<std::thread> threads;
            for (int i = 0; i < k_HOLDERS; ++i) {
                threads.emplace_back([&, i] {
                    ready.arrive();
                    ready.wait();
                    caches[i] = TimeCache::sharedInstance();
                });
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
        }
        for (int i = 1; i < k_HOLDERS; ++i) {
            EXPECT_EQ(caches[0].get(), caches[i].get()) << "holder " << i;
        }
        EXPECT_EQ(k_HOLDERS, caches[0].use_count());
        std::set<int> now;
        EXPECT_TRUE(eventually([&] {
            now = threadIds();
            return added(before, now).size() == 1u;
        })) << added(before, now).size() << " threads added";
    });
}

TEST(TimeCacheTest, ReadRightAfterSharedInstanceIsTakenDuringConstruction)
{
    testing_support::runInChild([] {
        // Every round makes a new cache: the previous one ended with its
        // last reference.
        std::weak_ptr<TimeCache> previous;
        for (int round = 0; round < 20; ++round) {
            const TimeInterval before = SystemTime::realtimeNow();
            std::shared_ptr<TimeCache> cache = TimeCache::sharedInstance();
            const TimeInterval read = cache->now();
            const TimeInterval after = SystemTime::realtimeNow();

            EXPECT_TRUE(previous.expired()) << "round " << round;
            EXPECT_NE(TimeInterval(), read) << "round " << round;
            EXPECT_LE(before, read) << "round " << round;
            EXPECT_GE(after, read) << "round " << round;
            previous = cache;
        }
    });
}

TEST(TimeCacheTest, ThreadEndsAfterLastReleaseAndNextCallMakesNewCache)
{
    testing_support::runInChild([] {
        const std::set<int> before = settledThreadIds();

        std::shared_ptr<TimeCache> first = TimeCache::sharedInstance();
        std::shared_ptr<TimeCache> second = TimeCache::sharedInstance();
        std::weak_ptr<TimeCache> watcher = first;
        const std::set<int> cacheThread = added(before, threadIds());
        ASSERT_EQ(1u, cacheThread.size());

        first.reset();
        EXPECT_FALSE(watcher.expired());
        EXPECT_EQ(1u, threadIds().count(*cacheThread.begin()));

        // The last reference goes on another thread, which then ends the
        // cache's thread and joins it.
        std::thread([held = std::move(second)]() mutable { held.reset(); }).join();
        EXPECT_TRUE(watcher.expired());
        std::set<int> now;
        EXPECT_TRUE(eventually([&] {
            now = threadIds();
            return added(before, now).empty();
        })) << added(before, now).size() << " threads left";

        std::shared_ptr<TimeCache> next = TimeCache::sharedInstance();
        EXPECT_NE(TimeInterval(), next->now());
        EXPECT_EQ(1u, added(before, threadIds()).size());
        next.reset();
        EXPECT_TRUE(eventually([&] { return added(before, threadIds()).empty(); }));
    });
}

// ---------------------------------------------------------------------------
// Reading

TEST(TimeCacheTest, ThreadAdvancesTheCachedValue)
{
    // The update thread runs on the real-time clock; this waits, bounded,
    // for its next refresh and asserts nothing about how long that took.
    std::shared_ptr<TimeCache> cache = TimeCache::sharedInstance();
    const TimeInterval first = cache->now();
    TimeInterval later;
    EXPECT_TRUE(eventually([&] {
        later = cache->now();
        return later > first;
    }));
    EXPECT_GE(SystemTime::realtimeNow(), later);
}

TEST(TimeCacheTest, ConcurrentReadsSeeWholeValuesWhileUpdatesRace)
{
    // Readers copy while a second writer updates back to back alongside the
    // cache's own thread. A torn copy (the seconds of one update with the
    // nanoseconds of another) shows as a value that goes back or runs
    // ahead of the clock; under ThreadSanitizer any unsynchronised access
    // is reported.
    std::shared_ptr<TimeCache> cache = TimeCache::sharedInstance();

    constexpr int k_READERS = 4;
    constexpr int k_UPDATES = 20000;
    constexpr int k_MAX_READS = 2000000;
    std::atomic<bool> writing{true};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < k_READERS; ++r) {
        readers.emplace_back([&] {
            TimeInterval last = cache->now();
            for (int i = 0; i < k_MAX_READS && writing.load(std::memory_order_relaxed); ++i) {
                const TimeInterval read = cache->now();
                const TimeInterval clock = SystemTime::realtimeNow();
                if (read < last || read > clock || read == TimeInterval()) {
                    failures.fetch_add(1);
                }
                last = read;
            }
        });
    }
    for (int i = 0; i < k_UPDATES; ++i) {
        cache->update();
    }
    writing.store(false);
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(0, failures.load());
}

// ---------------------------------------------------------------------------
// The test time source

TEST(TimeCacheTest, TestSourceFeedsEveryCacheUntilReset)
{
    const TimeInterval start(1000, 250);
    ManualSchedulerClock clock(start);
    std::shared_ptr<TimeCache> early = TimeCache::sharedInstance();
    {
        TestTimeSource source(&clock);
        EXPECT_EQ(start, early->now());
        EXPECT_EQ(start, TimeCache::sharedInstance()->now());

        clock.advance(TimeInterval(35, 0));
        EXPECT_EQ(TimeInterval(1035, 250), early->now());

        // Updates keep storing real time underneath; the source still wins.
        early->update();
        EXPECT_EQ(TimeInterval(1035, 250), early->now());
    }
    const TimeInterval real = early->now();
    EXPECT_GT(real, TimeInterval(1035, 250));
    EXPECT_GE(SystemTime::realtimeNow(), real);
}

TEST(TimeCacheTest, TestSourceAlsoDrivingATimerSchedulerIsSeenInItsCallbacks)
{
    // The pattern of a liveness test: one manual clock drives a session's
    // timer scheduler and the time cache, so a check that fires after the
    // clock moved reads exactly the moved time from the cache.
    const TimeInterval start(5000, 0);
    ManualSchedulerClock clock(start);
    TestTimeSource source(&clock);
    std::shared_ptr<TimeCache> cache = TimeCache::sharedInstance();

    TimeInterval seen;
    std::atomic<bool> fired{false};
    {
        qvlink::foundation::TimerEventScheduler scheduler(&clock);
        ASSERT_EQ(0, scheduler.start());
        ASSERT_NE(-1, scheduler.scheduleEvent(TimeInterval(5020, 0), [&] {
            seen = cache->now();
            fired.store(true);
        }));
        clock.advance(TimeInterval(20, 0));
        EXPECT_TRUE(eventually([&] { return fired.load(); }));
        scheduler.stop();
    }
    EXPECT_EQ(TimeInterval(5020, 0), seen);
}

}  // namespace
