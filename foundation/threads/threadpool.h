#ifndef FOUNDATION_THREADS_THREADPOOL_H
#define FOUNDATION_THREADS_THREADPOOL_H

// Runs queued jobs (callables without arguments or result) on worker
// threads whose number floats between a minimum and a maximum. A worker is
// started when jobs wait and no idle worker can take them; an idle worker
// beyond the minimum ends after the maximum idle time without work.
//
// Idle workers are woken one per queued job, the most recently idle first.
// An idle worker waits with the idle time-out only while at least the
// minimum number of workers are busy; while fewer are, it waits without
// limit. When its time-limited wait ends without work, the worker ends if
// the pool then has more threads than the minimum.
//
// Workers are detached: the pool knows they have ended through its thread
// count. `drain`, `stop` and `shutdown` must not be called from a job of the
// same pool, and a job must not let an exception escape.

#include <cstdint>
#include <deque>
#include <functional>

#include "foundation/memory/allocator.h"
#include "foundation/threads/condition.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/threadattributes.h"

namespace qvlink::foundation {

class ThreadPool {
  public:
    using Job = std::function<void()>;

    // A pool that has no thread and does not accept jobs yet. Workers are
    // created with `attributes`, detached whatever they say.
    ThreadPool(const ThreadAttributes& attributes, int minThreads, int maxThreads,
               int maxIdleTimeMs, Allocator* allocator = nullptr);

    // `shutdown`.
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Accepts jobs and starts workers up to the minimum. 0, or -1 when a
    // worker could not be started, in which case the pool has been shut
    // down. May be called again after `drain`, `stop` or `shutdown`.
    int start();

    // Results of `enqueueJob` that queued nothing.
    static constexpr int k_REFUSED = -1;    // the pool does not accept jobs
    static constexpr int k_NO_THREAD = -2;  // the pool has no thread and none could start

    // Queues a job at the back: 0 when it was queued (the pool then has a
    // thread that will run it). `k_REFUSED` when the pool does not accept
    // jobs; `k_NO_THREAD` when the pool has no thread and starting one
    // failed: a job that no thread could run is not kept. On a non-zero
    // result nothing was queued and `job` is left as it was. `job` must not
    // be empty.
    int enqueueJob(const Job& job);
    int enqueueJob(Job&& job);

    // Stops accepting jobs and returns once the queue is empty and no job
    // runs. The threads stay.
    void drain();

    // Stops accepting jobs, lets every queued job run, then ends every
    // thread.
    void stop();

    // Stops accepting jobs, destroys the queued jobs without running them,
    // ends every thread after the job it is running, and gives the queue's
    // memory back. The discarded jobs are destroyed without the pool's
    // mutex held, so that what they own may notice it and act (the
    // multi-queue pool settles a queue whose turn was discarded).
    void shutdown();

    // The number of queued jobs.
    int numPendingJobs() const;

    // True while the pool accepts jobs.
    bool isEnabled() const;

    int maxThreads() const { return d_maxThreads; }
    int minThreads() const { return d_minThreads; }
    int maxIdleTimeMs() const { return d_maxIdleTimeMs; }

  private:
    // An idle worker's place in the waiting list; on the worker's stack.
    struct WaitRecord {
        explicit WaitRecord(Allocator* allocator)
        : d_condition(e_MONOTONIC, allocator)
        {
        }

        Condition d_condition;
        WaitRecord* d_next_p = nullptr;
        WaitRecord* d_prev_p = nullptr;
        bool d_signalled = false;
    };

    static void* workerEntry(void* pool);

    // The worker loop.
    void work();

    // With the mutex held: queues `job` (an empty one is the stop marker)
    // and wakes the most recently idle worker.
    template <class JobArg>
    void pushAndWake(JobArg&& job);

    // With the mutex held: starts one worker; 0 on success.
    int startNewThread();

    // With the mutex held: takes `record` off the waiting list.
    void unlinkWaiter(WaitRecord* record);

    // With the mutex held: puts one stop marker per thread behind the queue
    // and waits until every thread has ended.
    void endAllThreads();

    template <class JobArg>
    int enqueue(JobArg&& job);

    Allocator* d_allocator_p;
    std::deque<Job, StlAllocator<Job>> d_queue;
    mutable Mutex d_mutex;
    Condition d_drainCondition;
    ThreadAttributes d_attributes;
    const int d_maxThreads;
    const int d_minThreads;
    const int d_maxIdleTimeMs;
    int d_threadCount = 0;
    int d_threadFailures = 0;
    int d_activeCount = 0;
    int d_waitingCount = 0;
    bool d_enabled = false;
    WaitRecord* d_waitingHead_p = nullptr;  // most recently idle first
};

}  // namespace qvlink::foundation

#endif
