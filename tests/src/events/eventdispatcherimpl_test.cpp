/*
 * Checks how EventDispatcherImpl accepts, orders and drains jobs, both on plain dispatch and on
 * serial queues. Jobs append their number to a log and flag overlaps; tests wait for a count of
 * finished jobs and then compare the order. Plain dispatch works without a start, while serial
 * queues, the default one included, accept jobs only between start and stop. Return codes carry
 * much of the contract: 0 means accepted or done, and 1 is the refusal from a queue call or a stop
 * that had nothing to stop.
 */
#include "src/events/eventdispatcherimpl.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/childprocess.h"
#include "testing/countingallocator.h"
#include "testing/threadfixtures.h"
#include "testing/threadrefusal.h"

namespace qvlink::eventDispatcherImplTest {
namespace {

// Exposes the default queue's id.
class Dispatcher : public EventDispatcherImpl {
  public:
    using EventDispatcherImpl::defaultQueue;
    using EventDispatcherImpl::EventDispatcherImpl;
};

// Numbers of the jobs that ran, in order, and whether two jobs ever
// overlapped.
class JobLog {
  public:
    // A positive holdMs keeps the job running for that long, which gives a wrongly parallel job
    // time to overlap it or overtake it in the log.
    EventDispatcherInt::Job job(int number, int holdMs = 0)
    {
        return [this, number, holdMs] {
            // fetch_add returns the previous value: a job running alone sees 0, and one that
            // starts while another is inside sees at least 1.
            if (d_running.fetch_add(1) != 0) {
                d_overlapped = true;
            }
            if (holdMs > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
            }
            // Leaves the running count before recording the number, so a job that waitForCount has
            // counted is no longer marked as running.
            d_running.fetch_sub(1);
            std::lock_guard<std::mutex> guard(d_mutex);
            d_numbers.push_back(number);
            d_changed.notify_all();
        };
    }

    // Waits (at most 10 s) until `count` jobs ran.
    bool waitForCount(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(d_mutex);
        return d_changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return d_numbers.size() >= count; });
    }

    std::vector<int> numbers()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_numbers;
    }

    // Once set, the flag stays set, so one check after the last job covers the whole run.
    bool overlapped() const { return d_overlapped; }

  private:
    std::mutex d_mutex;
    std::condition_variable d_changed;
    std::vector<int> d_numbers;
    std::atomic<int> d_running{0};
    std::atomic<bool> d_overlapped{false};
};

TEST(EventDispatcherImplTest, NewDispatcherRunsJobsButHasNoSerialQueues)
{
    JobLog log;
    Dispatcher dispatcher(nullptr, 1);
    EXPECT_FALSE(dispatcher.isStarted());
    EXPECT_EQ(0, dispatcher.defaultQueue());
    EXPECT_EQ(0, dispatcher.dispatch(log.job(1)));
    ASSERT_TRUE(log.waitForCount(1));

    const int queue = dispatcher.createQueue();
    EXPECT_GE(queue, 1);
    // The queue id is valid here; the job is refused because the dispatcher was never started. The
    // final check of the log confirms that job 2 did not run.
    EXPECT_EQ(1, dispatcher.dispatchOnQueue(log.job(2), queue));
    EXPECT_EQ(1, dispatcher.stop());
    EXPECT_EQ(std::vector<int>{1}, log.numbers());
}

TEST(EventDispatcherImplTest, SerialQueueRunsItsJobsOneAtATimeInOrder)
{
    JobLog log;
    Dispatcher dispatcher(nullptr, 4);
    ASSERT_EQ(0, dispatcher.start());
    EXPECT_TRUE(dispatcher.isStarted());
    const int queue = dispatcher.createQueue();
    std::vector<int> expected;
    for (int i = 0; i < 20; ++i) {
        // Jobs 0, 5, 10 and 15 hold for 2 ms. With four threads, the short jobs behind them would
        // overtake them if the queue did not serialize.
        ASSERT_EQ(0, dispatcher.dispatchOnQueue(log.job(i, i % 5 == 0 ? 2 : 0), queue));
        expected.push_back(i);
    }
    ASSERT_TRUE(log.waitForCount(expected.size()));
    EXPECT_EQ(expected, log.numbers());
    EXPECT_FALSE(log.overlapped());

    EXPECT_EQ(0, dispatcher.deleteQueue(queue));
    // A deleted id and one that was never created are refused with the same code.
    EXPECT_EQ(1, dispatcher.dispatchOnQueue(log.job(99), queue));
    EXPECT_EQ(1, dispatcher.dispatchOnQueue(log.job(99), 12345));
}

TEST(EventDispatcherImplTest, StopDrainsTheDefaultQueueAndOnlyTheFirstStopCounts)
{
    JobLog log;
    Dispatcher dispatcher(nullptr, 1);
    ASSERT_EQ(0, dispatcher.start());
    const int queue = dispatcher.defaultQueue();
    ASSERT_GE(queue, 1);
    for (int i = 0; i < 5; ++i) {
        // Five jobs of 2 ms on a single thread leave work queued when stop is called, so the drain
        // has something to do.
        ASSERT_EQ(0, dispatcher.dispatchOnQueue(log.job(i, 2), queue));
    }

    // Two threads stop at once: one stops, the other finds it stopped.
    std::atomic<int> stopped{0};
    std::atomic<int> refused{0};
    // The conditional yields the chosen counter itself, so the increment lands on either stopped
    // or refused.
    std::thread other([&] { (dispatcher.stop() == 0 ? stopped : refused)++; });
    (dispatcher.stop() == 0 ? stopped : refused)++;
    other.join();
    EXPECT_EQ(1, stopped.load());
    EXPECT_EQ(1, refused.load());

    // Read without waiting: the successful stop must have run all five jobs before it returned.
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), log.numbers());
    EXPECT_FALSE(dispatcher.isStarted());
    EXPECT_EQ(0, dispatcher.defaultQueue());
    EXPECT_EQ(1, dispatcher.dispatchOnQueue(log.job(9), queue));
    EXPECT_EQ(1, dispatcher.stop());

    // Started again, it has a usable default queue again.
    ASSERT_EQ(0, dispatcher.start());
    // Asks for the default queue's id again, since the one from before the stop was refused above.
    ASSERT_EQ(0, dispatcher.dispatchOnQueue(log.job(5), dispatcher.defaultQueue()));
    // Six is the five drained jobs plus this one, because the log is not cleared between the two
    // runs.
    ASSERT_TRUE(log.waitForCount(6));
}

TEST(EventDispatcherImplTest, DestructionRunsTheJobsAlreadyDispatched)
{
    JobLog log;
    {
        // The inner scope destroys the dispatcher before the log is read, so the check needs no
        // wait. The log is declared outside it because the destructor still runs jobs that write
        // there.
        Dispatcher dispatcher(nullptr, 1);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(0, dispatcher.dispatch(log.job(i, 2)));
        }
    }
    EXPECT_EQ((std::vector<int>{0, 1, 2}), log.numbers());
}

TEST(EventDispatcherImplTest, DefaultQueueTakesJobsOnlyBetweenStartAndStop)
{
    JobLog log;
    Dispatcher dispatcher(nullptr, 4);
    // The refused jobs are numbered -1 and -2, outside the accepted 0 to 11, so either would stand
    // out in the log if it ran.
    EXPECT_EQ(1, dispatcher.dispatchOnDefaultQueue(log.job(-1)));

    ASSERT_EQ(0, dispatcher.start());
    std::vector<int> expected;
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(0, dispatcher.dispatchOnDefaultQueue(log.job(i, i % 4 == 0 ? 2 : 0)));
        expected.push_back(i);
    }
    ASSERT_TRUE(log.waitForCount(expected.size()));
    EXPECT_EQ(expected, log.numbers());
    EXPECT_FALSE(log.overlapped());

    ASSERT_EQ(0, dispatcher.stop());
    EXPECT_EQ(1, dispatcher.dispatchOnDefaultQueue(log.job(-2)));
    EXPECT_EQ(expected, log.numbers());
}

TEST(EventDispatcherImplTest, ReportsItsThreadsAllocatorAndWaitingJobs)
{
    for (const int threads : {1, 2, 5}) {
        testing_support::CountingAllocator allocator;
        Dispatcher dispatcher(&allocator, threads);
        EXPECT_EQ(threads, dispatcher.numThreads());
        EXPECT_EQ(&allocator, dispatcher.allocator());
    }

    // With its one thread held, the jobs dispatched behind it wait.
    Dispatcher dispatcher(nullptr, 1);
    EXPECT_EQ(0, dispatcher.numPendingJobs());
    testing_support::Latch running;
    testing_support::Latch release;
    ASSERT_EQ(0, dispatcher.dispatch([&] {
        running.set();
        release.wait();
    }));
    // The holding job must have started before the others are dispatched; while still waiting
    // itself it could be counted too, giving 4 instead of 3.
    ASSERT_TRUE(running.wait());
    JobLog log;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, dispatcher.dispatch(log.job(i)));
    }
    // Only waiting jobs count; the one being run is not included.
    EXPECT_EQ(3, dispatcher.numPendingJobs());
    release.set();
    ASSERT_TRUE(log.waitForCount(3));
    EXPECT_EQ(0, dispatcher.numPendingJobs());
}

// When no worker thread can be started, a job is refused rather than left
// waiting for a thread that never comes, and a stop does not wait for one.
TEST(EventDispatcherImplTest, WithoutAThreadJobsAreRefusedAndStopReturns)
{
    testing_support::runInChild([] {
        EventDispatcherImpl dispatcher(nullptr, 1);
        ASSERT_EQ(0, dispatcher.start());
        // Threads are refused only after start has succeeded, so the dispatches below are the
        // calls that meet the refusal.
        ASSERT_TRUE(testing_support::refuseNewThreads());
        std::atomic<int> runs{0};
        // Plain dispatch reports the missing thread with -1, whereas the queue calls below report
        // 1.
        EXPECT_EQ(-1, dispatcher.dispatch([&runs] { ++runs; }));
        EXPECT_EQ(1, dispatcher.dispatchOnDefaultQueue([&runs] { ++runs; }));
        const int queue = dispatcher.createQueue();
        EXPECT_EQ(1, dispatcher.dispatchOnQueue([&runs] { ++runs; }, queue));
        EXPECT_EQ(0, dispatcher.deleteQueue(queue));
        // A refused job must not stay behind in the queue, or it would still count as pending
        // here.
        EXPECT_EQ(0, dispatcher.numPendingJobs());
        EXPECT_EQ(0, dispatcher.stop());
        EXPECT_EQ(0, runs.load());
    });
}

TEST(EventDispatcherImplTest, EveryJobTheDefaultQueueAcceptedHasRunWhenStopReturns)
{
    // Threads dispatch onto the default queue until it refuses, while it
    // stops: every job it accepted has run by the time `stop` returns.
    Dispatcher dispatcher(nullptr, 2);
    ASSERT_EQ(0, dispatcher.start());
    std::atomic<int> accepted{0};
    std::atomic<int> ran{0};
    std::atomic<int> refusedThreads{0};
    testing_support::Latch go;
    std::vector<std::unique_ptr<testing_support::TestThread>> threads;
    for (int t = 0; t < 3; ++t) {
        threads.push_back(std::make_unique<testing_support::TestThread>([&] {
            go.wait();
            // The bound ends the loop even if the queue never refuses; refusedThreads would then
            // fall short of 3.
            for (int i = 0; i < 1'000'000; ++i) {
                const int rc = dispatcher.dispatchOnDefaultQueue([&] { ++ran; });
                if (rc != 0) {
                    EXPECT_EQ(1, rc);
                    ++refusedThreads;
                    return;
                }
                ++accepted;
            }
        }));
    }
    go.set();
    // Waiting for 100 accepted jobs makes the stop fall in the middle of traffic rather than
    // before it begins.
    ASSERT_TRUE(testing_support::eventually([&] { return accepted.load() >= 100; }));
    ASSERT_EQ(0, dispatcher.stop());
    // Taken right after stop returns, before the threads are cleaned up, so a job that ran late
    // would make the last check differ.
    const int ranAtStop = ran.load();
    // The threads must be finished before accepted is read: one may have had its job accepted, and
    // even run, without having reached its increment yet.
    threads.clear();
    EXPECT_EQ(3, refusedThreads.load());
    EXPECT_EQ(accepted.load(), ranAtStop);
    EXPECT_EQ(ranAtStop, ran.load());
}

}  // namespace
}  // namespace qvlink::eventDispatcherImplTest
