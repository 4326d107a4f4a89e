#ifndef FOUNDATION_THREADS_MULTIQUEUETHREADPOOL_H
#define FOUNDATION_THREADS_MULTIQUEUETHREADPOOL_H

// Runs many independent job queues on one `ThreadPool`: jobs of one queue
// run one at a time and in the order in which they were enqueued, while
// different queues run in parallel on the pool's threads.
//
// Each queue with work has exactly one processing job on the thread pool
// (queued or running). The processing job runs the queue's front job and,
// when more are listed, enqueues itself again behind whatever the thread
// pool already holds, so busy queues take turns one job at a time.
//
// A queue is deleted by a deletion job that runs after the queue's job in
// progress; the jobs still listed behind it never run. Queues are taken from
// and given back to an `ObjectPool`.
//
// When the thread pool refuses a queue's processing job (it stopped
// accepting jobs), or takes it and then discards it unrun (its shutdown),
// the queue is no longer scheduled and keeps its listed jobs: they run
// after the next job pushed to it, or are dropped when it is deleted. A
// deletion job the thread pool refuses runs on the thread that had it to
// hand over, and one it discards on the thread that discards it, so a
// deletion always completes.
//
// The thread pool is the caller's: this pool never starts, drains or stops
// it. Jobs may enqueue to their own queue and may delete it (the deletion
// then does not wait); `stop`, `shutdown` and `drainQueue` must not be
// called from a job.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>

#include "foundation/memory/allocator.h"
#include "foundation/threads/latch.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/objectpool.h"
#include "foundation/threads/readerwritermutex.h"
#include "foundation/threads/threadpool.h"

namespace qvlink::foundation {

class MultiQueueThreadPool;

// One queue of a `MultiQueueThreadPool`.
class MultiQueueThreadPool_Queue {
  public:
    using Job = std::function<void()>;

    enum EnqueueState : int { e_ENABLED = 0, e_DISABLED = 1, e_DELETING = 2 };
    enum RunState : int { e_NOT_SCHEDULED = 0, e_SCHEDULED = 1, e_PAUSING = 2, e_PAUSED = 3 };

    MultiQueueThreadPool_Queue(MultiQueueThreadPool* owner, Allocator* allocator);

    MultiQueueThreadPool_Queue(const MultiQueueThreadPool_Queue&) = delete;
    MultiQueueThreadPool_Queue& operator=(const MultiQueueThreadPool_Queue&) = delete;

    // Appends `job` and makes sure the processing job is on the thread
    // pool: 0, or 1 when the queue does not accept jobs.
    int pushBack(const Job& job);

    // The processing job: runs the front job.
    void runFrontJob();

    // Starts deleting the queue: from now on it refuses jobs, and the
    // deletion job runs after the job in progress (at once on this thread
    // when no job is in progress and the thread pool refuses jobs). The
    // deletion runs `cleanup` (when not empty), gives the queue back to the
    // pool and counts `latch` down, unless the caller runs one of the
    // queue's jobs itself. Returns whether it does.
    bool beginDeletion(const Job& cleanup, Latch* latch);

    // Makes the queue refuse jobs: 0, or 1 when it is being deleted.
    int disable();

    // Makes the queue accept jobs again, unless it is being deleted.
    void enable();

    // True when no job is listed and none is running or about to.
    bool isIdle();

    // Destroys the listed jobs without running them and makes the queue
    // new: enabled, not scheduled, no processor. The pool's resetter.
    void reset();

  private:
    // Enqueues `job` on the thread pool: false when the pool refused it.
    // Should the pool later destroy it without running it, `onDropped`
    // runs instead, on the thread that destroys it.
    bool handOver(const Job& job, const Job& onDropped);

    // Hands the processing job, or a deletion job, over to the thread pool.
    bool handOverTurn();
    bool handOverDeletion(const Job& deletion);

    // With the mutex held by `guard`: the queue stops taking turns; a
    // pending deletion job goes to the thread pool, or, when the pool
    // refuses it, runs here after the mutex is released (the guard then
    // holds nothing, and the queue must not be touched any more).
    void pause(LockGuard* guard);

    MultiQueueThreadPool* d_owner_p;
    std::deque<Job, StlAllocator<Job>> d_jobs;
    int d_enqueueState = e_ENABLED;
    int d_runState = e_NOT_SCHEDULED;
    Mutex d_mutex;
    Job d_processingJob;
    std::uint32_t d_processorId = 0;  // thread running one of the jobs, or 0
};

class MultiQueueThreadPool {
  public:
    using Job = std::function<void()>;

    // A stopped pool running its queues on `threadPool`, which must outlive
    // it.
    explicit MultiQueueThreadPool(ThreadPool* threadPool, Allocator* allocator = nullptr);

    // `shutdown`.
    ~MultiQueueThreadPool();

    MultiQueueThreadPool(const MultiQueueThreadPool&) = delete;
    MultiQueueThreadPool& operator=(const MultiQueueThreadPool&) = delete;

    // Accepts jobs, and enables every queue not being deleted. Waits while
    // another thread is stopping the pool. Returns 0.
    int start();

    // Stops accepting jobs and returns when every queued job has run.
    void stop();

    // Stops accepting jobs, lets the queued jobs run and deletes every
    // queue; ids start at 1 again.
    void shutdown();

    // The id of a new, empty, enabled queue; works in every state.
    int createQueue();

    // 0 when the queue existed and has been deleted, after the job of it
    // that was running, if any, has finished (at once when called from that
    // job). Non-zero for an id not registered, a pool not running or a
    // thread pool not accepting jobs.
    int deleteQueue(int id);

    // 0 when `job` was queued; non-zero when the pool is not running, the
    // thread pool does not accept jobs, the id is not registered, or the
    // queue is disabled.
    int enqueueJob(int id, const Job& job);

    // 0 when the queue now refuses new jobs (until `start`); non-zero for an
    // id not registered, a pool not running or a thread pool not accepting
    // jobs.
    int disableQueue(int id);

    // Waits until the queue has no job left and none running: 0; non-zero
    // when the id is not registered.
    int drainQueue(int id);

  private:
    friend class MultiQueueThreadPool_Queue;

    enum State : int { e_RUNNING = 0, e_STOPPING = 1, e_STOPPED = 2 };

    struct QueueCreator {
        MultiQueueThreadPool* d_owner_p;

        void operator()(void* address, Allocator* allocator) const
        {
            new (address) MultiQueueThreadPool_Queue(d_owner_p, allocator);
        }
    };

    using Queue = MultiQueueThreadPool_Queue;
    using QueuePool =
        ObjectPool<Queue, QueueCreator, ObjectPoolFunctors::Reset<MultiQueueThreadPool_Queue>>;
    using Registry =
        std::map<int, Queue*, std::less<int>, StlAllocator<std::pair<const int, Queue*>>>;

    // The deletion job: runs on a pool thread.
    void finishQueueDeletion(Queue* queue, const Job& cleanup, Latch* latch);

    // Yields until no queue has a processing job outstanding.
    void waitForIdleQueues();

    // With the lock held: the queue of `id`, or null.
    Queue* findQueue(int id) const;

    Allocator* d_allocator_p;
    ThreadPool* d_threadPool_p;
    QueuePool d_queuePool;
    Registry d_queues;
    int d_nextId = 1;
    int d_state = e_STOPPED;
    mutable ReaderWriterMutex d_lock;
    std::atomic<int> d_numActiveQueues{0};
};

}  // namespace qvlink::foundation

#endif
