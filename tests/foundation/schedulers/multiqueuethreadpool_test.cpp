/*
 * Tests a pool of job queues that share one thread pool, from creating queues through enqueuing,
 * draining, disabling, deleting and stopping. The fixture starts the thread pool but leaves the
 * queue pool to the test, which must start it before a queue accepts jobs. Jobs write names to a
 * journal, whose content and order tell what ran and what was dropped. Where timing matters, a job
 * is held on its thread while the test sets up the next state, and is then released. Calls that
 * could hang go through a bounded wait that ends the process instead of blocking the run.
 */
#include "foundation/threads/multiqueuethreadpool.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/threads/threadattributes.h"
#include "foundation/threads/threadpool.h"
#include "tests/foundation/schedulers/schedulertesthelpers.h"

namespace qvlink::foundation {
namespace {

using testing::eventually;
using testing::Journal;
using testing::TestThread;
using testing::yieldMany;

using Strings = std::vector<std::string>;

// Ten minutes in milliseconds, passed to the thread pool as its last argument.
constexpr int k_IDLE_MS = 600000;

// A call made on a detached thread, so that the test can bound its wait for
// it. A call that does not return in time fails the test and ends the
// process at once: the pools it holds could not be torn down.
class BoundedCall {
  public:
    // The thread holds its own reference to the flag, so setting it stays valid whatever happens
    // to this object. The body has no such protection: callers pass lambdas that capture locals by
    // reference, and these must live until the call has returned.
    explicit BoundedCall(std::function<void()> body)
    : d_done(std::make_shared<std::atomic<bool>>(false))
    {
        std::thread([done = d_done, body = std::move(body)] {
            // The flag is set after the body has returned, so a caller that gets past `await` also
            // sees what the body wrote.
            body();
            *done = true;
        }).detach();
    }

    // Waiting here keeps the locals captured by the body alive when a failed assertion leaves the
    // test early. After an explicit `await` it costs nothing, because the flag stays set.
    ~BoundedCall() { await(); }

    BoundedCall(const BoundedCall&) = delete;
    BoundedCall& operator=(const BoundedCall&) = delete;

    void await()
    {
        if (!eventually([this] { return d_done->load(); })) {
            ADD_FAILURE() << "the call did not return";
            std::fprintf(stderr, "FAILED: a call did not return in %lld s; ending the process\n",
                         static_cast<long long>(testing::k_PATIENCE.count()));
            // `_Exit` runs no destructors and no exit handlers. A normal exit would destroy static
            // objects while the stuck thread may still be using them.
            std::_Exit(EXIT_FAILURE);
        }
    }

  private:
    std::shared_ptr<std::atomic<bool>> d_done;
};

// A job that keeps its queue and its pool thread busy until released.
struct HeldJob {
    // Both flags go from false to true once and are not reset, so an object serves a single job.
    // The job sets this one on the pool thread.
    std::atomic<bool> started{false};
    // Set by the test, which thereby decides when the pool thread becomes free.
    std::atomic<bool> released{false};

    // Runs `then` once released.
    MultiQueueThreadPool::Job job(std::function<void()> then)
    {
        // The job refers to this object, which must therefore outlive it. If the release does not
        // come in time, the expectation fails but `then` still runs and the thread is given back,
        // so later steps are not blocked by it.
        return [this, then] {
            started = true;
            EXPECT_TRUE(eventually([this] { return released.load(); }));
            then();
        };
    }

    // Once this returns true the job occupies its pool thread, so what is enqueued next on a
    // single-thread pool has to wait behind it.
    bool waitUntilStarted()
    {
        return eventually([this] { return started.load(); });
    }
};

// A multi-queue pool on a started thread pool of `maxThreads` threads.
class MultiQueueThreadPoolTest : public ::testing::Test {
  protected:
    explicit MultiQueueThreadPoolTest(int maxThreads = 4)
    : d_threadPool(ThreadAttributes(), 0, maxThreads, k_IDLE_MS)
    , d_pool(&d_threadPool)
    {
        // Only the thread pool is started here. Tests start `d_pool` themselves, since several
        // check how it behaves while stopped.
        EXPECT_EQ(0, d_threadPool.start());
    }

    // The name is copied into the job, so a temporary string will do. The journal is reached
    // through the fixture.
    MultiQueueThreadPool::Job record(const std::string& name)
    {
        return [this, name] { d_journal.add(name); };
    }

    // `d_pool` is given the address of this member, so it is declared after it and destroyed
    // before it.
    ThreadPool d_threadPool;
    MultiQueueThreadPool d_pool;
    Journal d_journal;
};

// With one thread a held job blocks the whole thread pool, which makes the order of turns between
// queues predictable and lets a test keep work waiting for as long as it needs.
class SingleThreadMultiQueueTest : public MultiQueueThreadPoolTest {
  protected:
    SingleThreadMultiQueueTest()
    : MultiQueueThreadPoolTest(1)
    {
    }
};

TEST_F(MultiQueueThreadPoolTest, EnqueueFailsBeforeStartAfterStopAndForUnknownIds)
{
    const int id = d_pool.createQueue();  // works while stopped
    EXPECT_EQ(1, id);
    EXPECT_NE(0, d_pool.enqueueJob(id, record("before start")));
    EXPECT_NE(0, d_pool.disableQueue(id));
    EXPECT_NE(0, d_pool.deleteQueue(id));

    ASSERT_EQ(0, d_pool.start());
    EXPECT_EQ(0, d_pool.enqueueJob(id, record("running")));
    // Queue 1 is the only one created, so 0 lies below the first id, 2 is the id not yet given
    // out, and -1 is negative.
    for (int unknown : {0, 2, -1}) {
        EXPECT_NE(0, d_pool.enqueueJob(unknown, record("unknown")));
        EXPECT_NE(0, d_pool.disableQueue(unknown));
        EXPECT_NE(0, d_pool.drainQueue(unknown));
        EXPECT_NE(0, d_pool.deleteQueue(unknown));
    }
    d_pool.stop();
    EXPECT_NE(0, d_pool.enqueueJob(id, record("after stop")));
    EXPECT_EQ(Strings{"running"}, d_journal.entries());  // stop ran it

    ASSERT_EQ(0, d_pool.start());
    EXPECT_EQ(0, d_pool.enqueueJob(id, record("restarted")));
    // Draining also waits for "restarted", which is why the journal can be checked below without
    // draining the queue.
    d_threadPool.drain();  // the thread pool refuses jobs now
    EXPECT_NE(0, d_pool.enqueueJob(id, record("pool drained")));
    EXPECT_NE(0, d_pool.deleteQueue(id));
    EXPECT_EQ((Strings{"running", "restarted"}), d_journal.entries());
    // `d_pool` is still started at this point; with this it is torn down over a thread pool that
    // accepts jobs again.
    ASSERT_EQ(0, d_threadPool.start());
}

TEST_F(MultiQueueThreadPoolTest, JobsOfOneQueueRunInOrderAndNeverOverlap)
{
    ASSERT_EQ(0, d_pool.start());
    const int id = d_pool.createQueue();
    constexpr int k_JOBS = 400;
    std::atomic<int> inFlight{0};
    std::atomic<int> overlaps{0};
    // A plain vector without a lock: it relies on the queue running one job at a time and on each
    // job seeing the writes of the one before.
    std::vector<int> order;  // touched by one job at a time
    for (int i = 0; i < k_JOBS; ++i) {
        ASSERT_EQ(0, d_pool.enqueueJob(id, [&, i] {
            if (++inFlight != 1) {
                ++overlaps;
            }
            order.push_back(i);
            // Gives up the thread between the two counter updates, so that a second job running at
            // the same time would be likely to find the count at 1 and raise it to 2.
            std::this_thread::yield();
            --inFlight;
        }));
    }
    ASSERT_EQ(0, d_pool.drainQueue(id));
    EXPECT_EQ(0, overlaps.load());
    ASSERT_EQ(static_cast<std::size_t>(k_JOBS), order.size());
    // Together with the size check this proves the order 0 to 399, because each job appends its
    // own number once.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST_F(MultiQueueThreadPoolTest, JobsOfTwoQueuesRunAtTheSameTime)
{
    ASSERT_EQ(0, d_pool.start());
    const int first = d_pool.createQueue();
    const int second = d_pool.createQueue();
    std::atomic<bool> secondRan{false};
    std::atomic<bool> firstSawSecond{false};
    // The first job cannot succeed until the second has run. If the queues took turns as wholes,
    // it would wait out its time and store false.
    ASSERT_EQ(0, d_pool.enqueueJob(first, [&] {
        firstSawSecond = eventually([&] { return secondRan.load(); });
    }));
    ASSERT_EQ(0, d_pool.enqueueJob(second, [&] { secondRan = true; }));
    ASSERT_EQ(0, d_pool.drainQueue(first));
    EXPECT_TRUE(firstSawSecond.load());
}

TEST_F(SingleThreadMultiQueueTest, TwoBusyQueuesAlternateJobByJob)
{
    ASSERT_EQ(0, d_pool.start());
    const int a = d_pool.createQueue();
    const int b = d_pool.createQueue();
    // "a1" holds the one thread while the other five jobs are queued, so the outcome does not
    // depend on how fast the test enqueues them.
    HeldJob first;
    ASSERT_EQ(0, d_pool.enqueueJob(a, first.job(record("a1"))));
    ASSERT_TRUE(first.waitUntilStarted());
    ASSERT_EQ(0, d_pool.enqueueJob(a, record("a2")));
    ASSERT_EQ(0, d_pool.enqueueJob(a, record("a3")));
    ASSERT_EQ(0, d_pool.enqueueJob(b, record("b1")));
    ASSERT_EQ(0, d_pool.enqueueJob(b, record("b2")));
    ASSERT_EQ(0, d_pool.enqueueJob(b, record("b3")));
    first.released = true;
    ASSERT_EQ(0, d_pool.drainQueue(a));
    ASSERT_EQ(0, d_pool.drainQueue(b));
    // A queue runs one job per turn and then goes to the back. When "a1" ends, b's turn is already
    // waiting, so "b1" comes next, then "a2" from the turn a took behind it, and so on.
    EXPECT_EQ((Strings{"a1", "b1", "a2", "b2", "a3", "b3"}), d_journal.entries());
}

TEST_F(MultiQueueThreadPoolTest, DeleteQueueWaitsForTheRunningJobAndDropsTheRest)
{
    ASSERT_EQ(0, d_pool.start());
    const int id = d_pool.createQueue();
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    ASSERT_EQ(0, d_pool.enqueueJob(id, [&] {
        started = true;
        EXPECT_TRUE(eventually([&] { return release.load(); }));
        yieldMany(100);
        finished = true;
    }));
    ASSERT_EQ(0, d_pool.enqueueJob(id, record("second")));
    ASSERT_EQ(0, d_pool.enqueueJob(id, record("third")));
    ASSERT_TRUE(eventually([&] { return started.load(); }));

    std::atomic<bool> calling{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> finishedAtReturn{false};
    // 99 differs from the expected 0, so a call that stored no result would be noticed. The later
    // tests use the same start value.
    std::atomic<int> result{99};
    {
        TestThread deleter([&] {
            calling = true;
            result = d_pool.deleteQueue(id);
            // Sampled on the deleting thread right after the call returns. Read after the block,
            // `finished` could be true even if the deletion had not waited.
            finishedAtReturn = finished.load();
            returned = true;
        });
        ASSERT_TRUE(eventually([&] { return calling.load(); }));
        // `calling` shows only that the thread is about to call. The yields give the deletion time
        // to take effect, and to return too early if it failed to wait.
        yieldMany(2000);
        EXPECT_FALSE(returned.load());
        // Must come before the block ends, where the deleting thread is waited for; that thread is
        // itself waiting for this job.
        release = true;
    }
    EXPECT_EQ(0, result.load());
    EXPECT_TRUE(finishedAtReturn.load());
    EXPECT_NE(0, d_pool.enqueueJob(id, record("after delete")));
    EXPECT_NE(0, d_pool.deleteQueue(id));
    // Stopping and draining let whatever is still queued finish, so a "second" or "third" kept by
    // mistake would be in the journal before the check.
    d_pool.stop();
    d_threadPool.drain();
    EXPECT_TRUE(d_journal.entries().empty());
}

TEST_F(MultiQueueThreadPoolTest, DeleteQueueFromItsOwnJobDoesNotWait)
{
    ASSERT_EQ(0, d_pool.start());
    const int id = d_pool.createQueue();
    std::atomic<bool> release{false};
    std::atomic<int> result{99};
    ASSERT_EQ(0, d_pool.enqueueJob(id, [&] {
        // Holds the job back until "behind" is listed, so that the deletion has a job to drop.
        EXPECT_TRUE(eventually([&] { return release.load(); }));
        // The job is part of the queue it deletes. Waiting for the running job here would mean
        // waiting for itself.
        result = d_pool.deleteQueue(id);
        d_journal.add("deleted from own job");
    }));
    ASSERT_EQ(0, d_pool.enqueueJob(id, record("behind")));
    release = true;
    // The entry is added after `result` is stored, so the result can be read as soon as the
    // journal has it.
    ASSERT_TRUE(d_journal.waitForSize(1));
    EXPECT_EQ(0, result.load());
    d_pool.stop();  // waits for the deletion too
    d_threadPool.drain();
    EXPECT_EQ(Strings{"deleted from own job"}, d_journal.entries());
    EXPECT_NE(0, d_pool.drainQueue(id));
}

TEST_F(MultiQueueThreadPoolTest, DisabledQueueRefusesJobsAndDrainsWhatItHolds)
{
    ASSERT_EQ(0, d_pool.start());
    const int id = d_pool.createQueue();
    std::atomic<bool> release{false};
    ASSERT_EQ(0, d_pool.enqueueJob(id, [&] {
        EXPECT_TRUE(eventually([&] { return release.load(); }));
        d_journal.add("first");
    }));
    ASSERT_EQ(0, d_pool.enqueueJob(id, record("second")));
    EXPECT_EQ(0, d_pool.disableQueue(id));
    EXPECT_NE(0, d_pool.enqueueJob(id, record("refused")));

    std::atomic<bool> drained{false};
    std::atomic<std::size_t> sizeAtReturn{0};
    {
        TestThread drainer([&] {
            EXPECT_EQ(0, d_pool.drainQueue(id));
            // Taken on return from the drain: a size of 2 shows that it waited for the listed
            // "second" as well as for the running job.
            sizeAtReturn = d_journal.size();
            drained = true;
        });
        yieldMany(2000);
        EXPECT_FALSE(drained.load());
        release = true;
    }
    EXPECT_EQ(2u, sizeAtReturn.load());
    EXPECT_EQ((Strings{"first", "second"}), d_journal.entries());
    EXPECT_EQ(0, d_pool.drainQueue(id));  // idle: at once
    EXPECT_NE(0, d_pool.enqueueJob(id, record("still refused")));

    // Only a start of a stopped pool enables the queue again.
    EXPECT_EQ(0, d_pool.start());
    // Starting a running pool succeeds but changes nothing for the queue, which stays disabled
    // until the stop and start below.
    EXPECT_NE(0, d_pool.enqueueJob(id, record("refused while running")));
    d_pool.stop();
    EXPECT_EQ(0, d_pool.start());
    EXPECT_EQ(0, d_pool.enqueueJob(id, record("enabled again")));
    EXPECT_EQ(0, d_pool.drainQueue(id));
    EXPECT_EQ((Strings{"first", "second", "enabled again"}), d_journal.entries());
}

TEST_F(MultiQueueThreadPoolTest, ShutdownRunsQueuedJobsDeletesQueuesAndRestartsIds)
{
    EXPECT_EQ(1, d_pool.createQueue());
    EXPECT_EQ(2, d_pool.createQueue());
    EXPECT_EQ(3, d_pool.createQueue());
    ASSERT_EQ(0, d_pool.start());
    for (int id = 1; id <= 3; ++id) {
        ASSERT_EQ(0, d_pool.enqueueJob(id, record("job " + std::to_string(id))));
    }
    d_pool.shutdown();
    // Only the number is checked, since three queues on up to four threads may finish in a
    // different order each time.
    EXPECT_EQ(3u, d_journal.size());
    ASSERT_EQ(0, d_pool.start());
    // Only the new queues made below can use id 2 again; until then it is unknown, although the
    // pool is running.
    EXPECT_NE(0, d_pool.enqueueJob(2, record("gone")));
    EXPECT_EQ(1, d_pool.createQueue());
    EXPECT_EQ(2, d_pool.createQueue());
    EXPECT_EQ(0, d_pool.enqueueJob(1, record("new queue 1")));
    EXPECT_EQ(0, d_pool.drainQueue(1));
    EXPECT_EQ(4u, d_journal.size());

    // Shut down while stopped: the queues are simply given back.
    d_pool.stop();
    d_pool.shutdown();
    EXPECT_EQ(1, d_pool.createQueue());
}

// The thread pool is drained while a queue's job runs: the processing job of
// the queue, enqueued again when that job ends, is refused.
TEST_F(SingleThreadMultiQueueTest, QueueRefusedByTheThreadPoolKeepsItsJobsAndStopReturns)
{
    ASSERT_EQ(0, d_pool.start());
    const int id = d_pool.createQueue();
    HeldJob held;
    ASSERT_EQ(0, d_pool.enqueueJob(id, held.job(record("first"))));
    ASSERT_EQ(0, d_pool.enqueueJob(id, record("second")));
    ASSERT_TRUE(held.waitUntilStarted());
    {
        // The drain blocks until the held job ends, so it needs its own thread. The job is
        // released only after the thread pool reports itself disabled; earlier, the turn for
        // "second" could still be accepted.
        TestThread drainer([&] { d_threadPool.drain(); });
        ASSERT_TRUE(eventually([&] { return !d_threadPool.isEnabled(); }));
        held.released = true;
    }
    // Bounded because a queue that still counted itself as scheduled after the refusal would keep
    // `stop` waiting for a turn that never comes.
    BoundedCall([&] { d_pool.stop(); }).await();
    EXPECT_EQ(Strings{"first"}, d_journal.entries());

    // The job left listed runs once both pools accept jobs again.
    ASSERT_EQ(0, d_threadPool.start());
    ASSERT_EQ(0, d_pool.start());
    ASSERT_EQ(0, d_pool.enqueueJob(id, record("third")));
    ASSERT_EQ(0, d_pool.drainQueue(id));
    EXPECT_EQ((Strings{"first", "second", "third"}), d_journal.entries());
}

// A deletion job the thread pool refuses runs all the same: the waiting
// deletion returns and the jobs still listed are dropped.
TEST_F(SingleThreadMultiQueueTest, DeletionRefusedByTheThreadPoolStillDeletesTheQueue)
{
    struct Case {
        const char* name;
        bool deleteQueue;  // else shutdown, which deletes every queue
    };
    for (const Case& c : {Case{"deleteQueue", true}, Case{"shutdown", false}}) {
        SCOPED_TRACE(c.name);
        // A journal for each case, so that the entries of the first do not show up in the second.
        Journal journal;
        const auto note = [&journal](const char* name) {
            return [&journal, name] { journal.add(name); };
        };
        // The first round finds both pools in the state the fixture left them; the second needs
        // both starts, because the round before ended with a shutdown and a drain.
        ASSERT_EQ(0, d_threadPool.start());
        ASSERT_EQ(0, d_pool.start());
        const int id = d_pool.createQueue();
        HeldJob held;
        ASSERT_EQ(0, d_pool.enqueueJob(id, held.job(note("running"))));
        ASSERT_TRUE(held.waitUntilStarted());

        std::atomic<int> result{99};
        // Declared after the result and the held job it depends on, so it is destroyed, and waits,
        // before they go.
        BoundedCall deletion([&] {
            if (c.deleteQueue) {
                result = d_pool.deleteQueue(id);
            }
            else {
                d_pool.shutdown();
                result = 0;
            }
        });
        // Refused once the queue is gone or the pool stopping, that is once
        // the deletion has passed its check of the thread pool. A deletion
        // puts its job behind the running one; a shutdown waits for the
        // running job and then hands its deletion to the thread pool.
        ASSERT_TRUE(
            eventually([&] { return d_pool.enqueueJob(id, note("listed")) != 0; }));
        {
            TestThread drainer([&] { d_threadPool.drain(); });
            ASSERT_TRUE(eventually([&] { return !d_threadPool.isEnabled(); }));
            held.released = true;
        }
        deletion.await();
        EXPECT_EQ(0, result.load());
        BoundedCall([&] { d_pool.stop(); }).await();
        // Probes accepted before the deletion took hold left "listed" jobs in the queue. They had
        // to be dropped, so none may appear here.
        EXPECT_EQ(Strings{"running"}, journal.entries());

        ASSERT_EQ(0, d_threadPool.start());
        ASSERT_EQ(0, d_pool.start());
        // The id stays unknown after a restart, which shows that the queue was deleted and not
        // just stopped.
        EXPECT_NE(0, d_pool.enqueueJob(id, note("deleted")));
        d_pool.shutdown();
        d_threadPool.drain();
        EXPECT_EQ(Strings{"running"}, journal.entries());
    }
}

// A shutdown of the thread pool destroys its queued jobs without running
// them, among them a queue's next turn or a queue's deletion. The queue
// settles all the same: a dropped turn leaves it unscheduled with its jobs
// kept, so `stop` returns and the jobs run once the pools run again; a
// dropped deletion completes where it was dropped, so `deleteQueue`
// returns.
TEST_F(SingleThreadMultiQueueTest, TurnsAndDeletionsDroppedByAThreadPoolShutdownStillSettle)
{
    for (const bool deletion : {false, true}) {
        SCOPED_TRACE(deletion ? "deletion" : "turn");
        Journal journal;
        const auto note = [&journal](const char* name) {
            return [&journal, name] { journal.add(name); };
        };
        ASSERT_EQ(0, d_threadPool.start());
        ASSERT_EQ(0, d_pool.start());
        const int busy = d_pool.createQueue();
        const int other = d_pool.createQueue();
        HeldJob held;
        ASSERT_EQ(0, d_pool.enqueueJob(busy, held.job(note("held"))));
        ASSERT_TRUE(held.waitUntilStarted());

        // The other queue's turn, or its deletion, waits on the thread pool
        // behind the held job.
        std::atomic<int> deleted{99};
        // A pointer because only the deletion case makes this call. Its destructor waits for the
        // call if an assertion leaves the round early.
        std::unique_ptr<BoundedCall> deleter;
        if (deletion) {
            deleter = std::make_unique<BoundedCall>([&] { deleted = d_pool.deleteQueue(other); });
            ASSERT_TRUE(eventually([&] { return d_pool.enqueueJob(other, note("late")) != 0; }));
        }
        else {
            ASSERT_EQ(0, d_pool.enqueueJob(other, note("listed")));
        }
        // The one thread is taken by the held job and `busy` has nothing more listed, so the
        // single pending job belongs to `other`: its turn or its deletion.
        ASSERT_EQ(1, d_threadPool.numPendingJobs());
        {
            TestThread shutter([&] { d_threadPool.shutdown(); });
            ASSERT_TRUE(eventually([&] { return !d_threadPool.isEnabled(); }));
            // Released only once the thread pool is disabled. Otherwise its thread could take up
            // the pending job, and nothing would be left to drop.
            held.released = true;
        }
        if (deleter) {
            deleter->await();
            EXPECT_EQ(0, deleted.load());
        }
        BoundedCall([&] { d_pool.stop(); }).await();
        EXPECT_EQ(Strings{"held"}, journal.entries());

        ASSERT_EQ(0, d_threadPool.start());
        ASSERT_EQ(0, d_pool.start());
        if (deletion) {
            EXPECT_NE(0, d_pool.enqueueJob(other, note("deleted")));
        }
        else {
            ASSERT_EQ(0, d_pool.enqueueJob(other, note("after")));
            ASSERT_EQ(0, d_pool.drainQueue(other));
            // "listed" runs ahead of "after": the dropped turn neither lost the job nor changed
            // its place.
            EXPECT_EQ((Strings{"held", "listed", "after"}), journal.entries());
        }
        // Deletes the queues before the next round and before the journal that their jobs refer to
        // is destroyed.
        BoundedCall([&] { d_pool.shutdown(); }).await();
    }
}

TEST_F(MultiQueueThreadPoolTest, ManyQueuesAndProducersLoseNoJob)
{
    ASSERT_EQ(0, d_pool.start());
    constexpr int k_QUEUES = 8;
    constexpr int k_JOBS = 300;
    std::vector<int> ids;
    for (int q = 0; q < k_QUEUES; ++q) {
        ids.push_back(d_pool.createQueue());
    }
    // The elements start at 0 and the jobs of a queue count from 1, so the first job finds its
    // expected predecessor too.
    std::vector<std::atomic<int>> lastSeen(k_QUEUES);
    std::atomic<int> outOfOrder{0};
    std::atomic<int> runs{0};
    {
        std::vector<std::unique_ptr<TestThread>> producers;
        for (int q = 0; q < k_QUEUES; ++q) {
            producers.push_back(std::make_unique<TestThread>([&, q] {
                for (int i = 1; i <= k_JOBS; ++i) {
                    EXPECT_EQ(0, d_pool.enqueueJob(ids[q], [&, q, i] {
                        // Each job swaps in its number and expects the one before. If job 5 ran
                        // straight after job 3, it would get 3 instead of 4 and be counted.
                        if (lastSeen[q].exchange(i) != i - 1) {
                            ++outOfOrder;
                        }
                        ++runs;
                    }));
                }
            }));
        }
    }
    // The producers have ended with their block, so no enqueue meets a stopped pool. `stop` then
    // has to run what is still queued, 8 * 300 = 2400 jobs in total.
    d_pool.stop();
    EXPECT_EQ(k_QUEUES * k_JOBS, runs.load());
    EXPECT_EQ(0, outOfOrder.load());
}

}  // namespace
}  // namespace qvlink::foundation
