/*
 * Tests a thread pool by counting the process's threads and recording which jobs ran. Gates and
 * flags hold jobs in place, so that a known number of threads is busy when a test looks at the
 * thread count or the queue. From there the tests follow growth to the maximum, the retirement of
 * idle threads and three ways to end work: drain waits for the jobs and keeps the threads, stop
 * runs the queued jobs and ends the threads, and shutdown discards the queued jobs. After drain or
 * stop the pool is expected to refuse jobs until it is started again.
 */
#include "foundation/threads/threadpool.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/threads/threadutil.h"
#include "testing/childprocess.h"
#include "testing/threadrefusal.h"
#include "tests/foundation/schedulers/schedulertesthelpers.h"

namespace qvlink::foundation {
namespace {

using testing::eventually;
using testing::Journal;
using testing::TestThread;
using testing::ThreadBaseline;
using testing::yieldMany;

using Strings = std::vector<std::string>;

// The idle time of the pools whose threads are meant to retire in a test.
constexpr int k_SHORT_IDLE_MS = 20;
// The idle time of pools whose threads must not retire during a test.
constexpr int k_LONG_IDLE_MS = 600000;

// A job that blocks until the gate opens.
class Gate {
  public:
    // The job keeps pointers to the gate and the counter, so both must outlive its run. It counts
    // itself before it blocks, which lets a test wait until a known number of threads is occupied.
    // Opening is final: a job that starts later passes straight through.
    ThreadPool::Job blocker(std::atomic<int>* started)
    {
        return [this, started] {
            ++*started;
            EXPECT_TRUE(eventually([this] { return d_open.load(); }));
        };
    }

    void open() { d_open = true; }

  private:
    std::atomic<bool> d_open{false};
};

TEST(ThreadPoolTest, GrowsToTheMaximumOnDemandAndIdleThreadsRetire)
{
    const ThreadBaseline baseline;
    ThreadPool pool(ThreadAttributes(), 0, 2, k_SHORT_IDLE_MS);
    EXPECT_EQ(2, pool.maxThreads());
    ASSERT_EQ(0, pool.start());
    EXPECT_EQ(0, baseline.newThreads());  // minimum 0: no thread yet

    Gate gate;
    std::atomic<int> started{0};
    ASSERT_EQ(0, pool.enqueueJob(gate.blocker(&started)));
    // The second job is added only once the first one occupies its thread; otherwise a second
    // thread would not follow from the demand.
    ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
    EXPECT_EQ(1, baseline.newThreads());

    ASSERT_EQ(0, pool.enqueueJob(gate.blocker(&started)));  // the first one runs
    ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
    EXPECT_EQ(2, baseline.newThreads());

    std::atomic<bool> third{false};
    // Both threads are blocked and the maximum is 2, so this job waits in the queue; the two
    // running jobs do not count as pending.
    ASSERT_EQ(0, pool.enqueueJob([&] { third = true; }));
    EXPECT_EQ(2, baseline.newThreads());  // the maximum
    EXPECT_EQ(1, pool.numPendingJobs());

    gate.open();
    ASSERT_TRUE(eventually([&] { return third.load(); }));
    // Both threads end after the idle time without work.
    EXPECT_TRUE(eventually([&] { return baseline.newThreads() == 0; }));
}

TEST(ThreadPoolTest, IdleThreadsBeyondTheMinimumRetire)
{
    const ThreadBaseline baseline;
    ThreadPool pool(ThreadAttributes(), 1, 3, k_SHORT_IDLE_MS);
    ASSERT_EQ(0, pool.start());
    EXPECT_EQ(1, baseline.newThreads());
    Gate gate;
    std::atomic<int> started{0};
    // Three jobs that block at once need three threads, which takes the pool from its minimum of 1
    // to its maximum of 3.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, pool.enqueueJob(gate.blocker(&started)));
    }
    ASSERT_TRUE(eventually([&] { return started.load() == 3; }));
    EXPECT_EQ(3, baseline.newThreads());
    gate.open();
    EXPECT_TRUE(eventually([&] { return baseline.newThreads() == 1; }));
    // The last one stays: it waits without limit.
    std::atomic<bool> ran{false};
    ASSERT_EQ(0, pool.enqueueJob([&] { ran = true; }));
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
    EXPECT_EQ(1, baseline.newThreads());
}

TEST(ThreadPoolTest, OneThreadRunsJobsOneAfterAnotherInOrderOfArrival)
{
    // With the long idle time the single thread does not retire between two jobs and get replaced
    // by one with another id, which would set otherThread.
    ThreadPool pool(ThreadAttributes(), 0, 1, k_LONG_IDLE_MS);
    ASSERT_EQ(0, pool.start());
    Journal journal;
    std::atomic<std::uint32_t> firstThread{0};
    std::atomic<bool> otherThread{false};
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(0, pool.enqueueJob([&, i] {
            std::uint32_t expected = 0;
            const std::uint32_t self = ThreadUtil::self().d_id;
            // The first job swaps its thread id in for 0. In later jobs the exchange fails and
            // loads the stored id into expected, so a job on the same thread finds expected equal
            // to self, and only a different thread sets the flag.
            if (!firstThread.compare_exchange_strong(expected, self) && expected != self) {
                otherThread = true;
            }
            journal.add(std::to_string(i));
        }));
    }
    pool.stop();
    EXPECT_EQ((Strings{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}), journal.entries());
    EXPECT_FALSE(otherThread.load());
}

TEST(ThreadPoolTest, JobsAreRefusedBeforeStartAndAfterDrainUntilStart)
{
    ThreadPool pool(ThreadAttributes(), 0, 2, k_LONG_IDLE_MS);
    std::atomic<int> runs{0};
    EXPECT_EQ(-1, pool.enqueueJob([&] { ++runs; }));
    EXPECT_FALSE(pool.isEnabled());
    ASSERT_EQ(0, pool.start());
    EXPECT_TRUE(pool.isEnabled());
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(0, pool.enqueueJob([&] { ++runs; }));
    }
    pool.drain();
    EXPECT_EQ(5, runs.load());  // drained: nothing queued or running
    EXPECT_EQ(0, pool.numPendingJobs());
    EXPECT_EQ(-1, pool.enqueueJob([&] { ++runs; }));
    EXPECT_EQ(-1, pool.enqueueJob([&] { ++runs; }));
    ASSERT_EQ(0, pool.start());
    EXPECT_EQ(0, pool.enqueueJob([&] { ++runs; }));
    pool.stop();
    // Five jobs before the drain and one after the second start; the jobs refused with -1 never
    // ran.
    EXPECT_EQ(6, runs.load());
    EXPECT_EQ(-1, pool.enqueueJob([&] { ++runs; }));
}

TEST(ThreadPoolTest, StopRunsEveryQueuedJobFirst)
{
    const ThreadBaseline baseline;
    ThreadPool pool(ThreadAttributes(), 0, 1, k_LONG_IDLE_MS);
    ASSERT_EQ(0, pool.start());
    Gate gate;
    std::atomic<int> started{0};
    // Occupies the single thread, so the five jobs and the stop marker stay countable in the
    // queue: 5 + 1 = 6.
    ASSERT_EQ(0, pool.enqueueJob(gate.blocker(&started)));
    ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
    Journal journal;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(0, pool.enqueueJob([&journal, i] { journal.add(std::to_string(i)); }));
    }
    std::atomic<bool> stopped{false};
    {
        TestThread stopper([&] {
            pool.stop();
            stopped = true;
        });
        // The stop marker goes behind the 5 jobs.
        ASSERT_TRUE(eventually([&] { return pool.numPendingJobs() == 6; }));
        EXPECT_FALSE(stopped.load());
        // Has to happen inside the block: its end joins the stopper, which cannot return from stop
        // while the first job blocks.
        gate.open();
    }
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ((Strings{"0", "1", "2", "3", "4"}), journal.entries());
    EXPECT_EQ(-1, pool.enqueueJob([] {}));
    EXPECT_TRUE(eventually([&] { return baseline.newThreads() == 0; }));
}

TEST(ThreadPoolTest, ShutdownDiscardsQueuedJobsAndWaitsForTheRunningOne)
{
    const ThreadBaseline baseline;
    ThreadPool pool(ThreadAttributes(), 0, 1, k_LONG_IDLE_MS);
    ASSERT_EQ(0, pool.start());
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    ASSERT_EQ(0, pool.enqueueJob([&] {
        started = true;
        EXPECT_TRUE(eventually([&] { return release.load(); }));
        yieldMany(100);
        finished = true;
    }));
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    auto token = std::make_shared<int>(0);
    std::atomic<int> runs{0};
    for (int i = 0; i < 5; ++i) {
        // Each queued job holds a copy of the token, so the use count shows when the jobs are
        // destroyed: 1 + 5 = 6 while they are queued, 1 once they are discarded.
        ASSERT_EQ(0, pool.enqueueJob([token, &runs] { ++runs; }));
    }
    EXPECT_EQ(6, token.use_count());
    std::atomic<bool> shutDown{false};
    std::atomic<bool> finishedAtReturn{false};
    {
        TestThread stopper([&] {
            pool.shutdown();
            finishedAtReturn = finished.load();
            shutDown = true;
        });
        // The queued jobs are gone; one stop marker is left.
        ASSERT_TRUE(eventually([&] { return pool.numPendingJobs() == 1; }));
        EXPECT_EQ(1, token.use_count());
        EXPECT_FALSE(shutDown.load());
        release = true;
    }
    EXPECT_TRUE(finishedAtReturn.load());
    EXPECT_EQ(0, runs.load());
    EXPECT_EQ(0, pool.numPendingJobs());
    EXPECT_TRUE(eventually([&] { return baseline.newThreads() == 0; }));

    // Started again, it runs jobs again.
    ASSERT_EQ(0, pool.start());
    ASSERT_EQ(0, pool.enqueueJob([&] { ++runs; }));
    pool.stop();
    EXPECT_EQ(1, runs.load());
}

// A job is either queued with a thread to run it or not queued at all, and
// the result says which refusal it was: a pool left without any thread
// keeps no job that would wait for ever, and its caller still holds it.
TEST(ThreadPoolTest, AJobThatNoThreadCanRunIsNotQueued)
{
    testing_support::runInChild([] {
        // With a minimum of 0, start creates no thread, so it succeeds and the first enqueue is
        // the call that needs one.
        ThreadPool pool(ThreadAttributes(), 0, 2, k_LONG_IDLE_MS);
        ASSERT_EQ(0, pool.start());
        ASSERT_TRUE(testing_support::refuseNewThreads());
        std::atomic<int> runs{0};
        ThreadPool::Job job = [&runs] { ++runs; };
        EXPECT_EQ(ThreadPool::k_NO_THREAD, pool.enqueueJob(std::move(job)));
        // std::move is only a cast, so it is the call that decides whether the job is emptied;
        // after a refusal it must still be callable and can be offered again.
        EXPECT_TRUE(static_cast<bool>(job));
        EXPECT_EQ(ThreadPool::k_NO_THREAD, pool.enqueueJob(job));
        EXPECT_EQ(0, pool.numPendingJobs());
        pool.drain();
        EXPECT_EQ(ThreadPool::k_REFUSED, pool.enqueueJob(job));
        EXPECT_NE(ThreadPool::k_REFUSED, ThreadPool::k_NO_THREAD);
        pool.stop();
        EXPECT_EQ(0, runs.load());
    });
}

TEST(ThreadPoolTest, StartWithAMinimumStartsExactlyThatManyThreads)
{
    const ThreadBaseline baseline;
    {
        ThreadPool pool(ThreadAttributes(), 3, 5, k_LONG_IDLE_MS);
        EXPECT_EQ(0, baseline.newThreads());  // none before start
        ASSERT_EQ(0, pool.start());
        EXPECT_EQ(3, baseline.newThreads());
        ASSERT_EQ(0, pool.start());
        EXPECT_EQ(3, baseline.newThreads());
        std::atomic<int> runs{0};
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(0, pool.enqueueJob([&] { ++runs; }));
        }
        pool.drain();
        EXPECT_EQ(3, runs.load());
        EXPECT_EQ(3, baseline.newThreads());  // drain keeps the threads
    }
    // Destruction shuts the pool down.
    EXPECT_TRUE(eventually([&] { return baseline.newThreads() == 0; }));
}

TEST(ThreadPoolTest, ManyProducersAndThreadsRunEveryJobOnce)
{
    // The short idle time lets threads retire while jobs still arrive, so the end of an idle
    // thread can coincide with a new job.
    ThreadPool pool(ThreadAttributes(), 0, 4, k_SHORT_IDLE_MS);
    ASSERT_EQ(0, pool.start());
    constexpr int k_PRODUCERS = 4;
    constexpr int k_JOBS = 2000;
    std::atomic<int> runs{0};
    {
        std::vector<std::unique_ptr<TestThread>> producers;
        for (int p = 0; p < k_PRODUCERS; ++p) {
            producers.push_back(std::make_unique<TestThread>([&] {
                for (int i = 0; i < k_JOBS; ++i) {
                    EXPECT_EQ(0, pool.enqueueJob([&] { ++runs; }));
                }
            }));
        }
    }
    // The producers have been joined by now; a stop during their loops would make enqueueJob
    // return -1. The expected total is 4 * 2000 = 8000.
    pool.stop();
    EXPECT_EQ(k_PRODUCERS * k_JOBS, runs.load());
}

}  // namespace
}  // namespace qvlink::foundation
