/*
 * Runs queued jobs on detached workers, with the queue, the counters and the list of idle workers
 * all guarded by one mutex. Enqueuing may start a worker, then appends the job and signals the
 * head of the idle list. Workers loop in work, taking jobs in order until they retire or draw an
 * empty job, which serves as the stop marker. Draining and stopping wait on d_drainCondition for
 * the counters that the workers update.
 */
#include "foundation/threads/threadpool.h"

#include <utility>

#include "foundation/system/assert.h"
#include "foundation/threads/threadutil.h"
#include "foundation/time/systemtime.h"

namespace qvlink::foundation {

ThreadPool::ThreadPool(const ThreadAttributes& attributes, int minThreads, int maxThreads,
                       int maxIdleTimeMs, Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
, d_queue(StlAllocator<Job>(d_allocator_p))
, d_drainCondition(e_REALTIME, d_allocator_p)
, d_attributes(attributes, d_allocator_p)
, d_maxThreads(maxThreads)
, d_minThreads(minThreads)
, d_maxIdleTimeMs(maxIdleTimeMs)
{
    QV_ASSERT_OPT(0 <= minThreads && minThreads <= maxThreads && 0 < maxThreads);
    QV_ASSERT_OPT(0 <= maxIdleTimeMs);
    d_attributes.setDetachedState(ThreadAttributes::e_CREATE_DETACHED);
}

ThreadPool::~ThreadPool()
{
    shutdown();
}

// ---------------------------------------------------------------------------
// Threads

void* ThreadPool::workerEntry(void* pool)
{
    static_cast<ThreadPool*>(pool)->work();
    return nullptr;
}

int ThreadPool::startNewThread()
{
    ThreadHandle handle;
    const int result = ThreadUtil::create(&handle, d_attributes, &workerEntry, this);
    if (result == 0) {
        // Counted by the creator while it holds the mutex, so the count includes the worker before
        // that worker can lock the mutex and subtract itself.
        ++d_threadCount;
    }
    else {
        ++d_threadFailures;
    }
    return result;
}

void ThreadPool::unlinkWaiter(WaitRecord* record)
{
    if (record->d_prev_p) {
        record->d_prev_p->d_next_p = record->d_next_p;
    }
    else {
        d_waitingHead_p = record->d_next_p;
    }
    if (record->d_next_p) {
        record->d_next_p->d_prev_p = record->d_prev_p;
    }
    record->d_next_p = nullptr;
    record->d_prev_p = nullptr;
}

template <class JobArg>
void ThreadPool::pushAndWake(JobArg&& job)
{
    d_queue.push_back(std::forward<JobArg>(job));
    if (WaitRecord* record = d_waitingHead_p) {
        // The flag tells a real wake-up from a spurious one. Unlinking the record here, not in the
        // woken worker, makes a second push choose a different worker even if the first has not
        // run yet.
        record->d_signalled = true;
        record->d_condition.signal();
        unlinkWaiter(record);
    }
}

void ThreadPool::work()
{
    Job job;
    bool ran = false;
    WaitRecord record(d_allocator_p);
    for (;;) {
        if (ran) {
            // The finished job is destroyed before the mutex is taken.
            job = nullptr;
        }
        d_mutex.lock();
        if (ran) {
            // Lowered only after the job object is destroyed, so drain also waits for the
            // destruction of what the job owned.
            --d_activeCount;
        }
        while (d_queue.empty()) {
            if (d_activeCount == 0) {
                d_drainCondition.broadcast();
            }
            record.d_signalled = false;
            record.d_prev_p = nullptr;
            record.d_next_p = d_waitingHead_p;
            if (d_waitingHead_p) {
                d_waitingHead_p->d_prev_p = &record;
            }
            d_waitingHead_p = &record;
            ++d_waitingCount;
            if (d_activeCount < d_minThreads) {
                while (!record.d_signalled) {
                    record.d_condition.wait(&d_mutex);
                }
            }
            else {
                // A fixed deadline keeps spurious wake-ups from extending the idle time; 2,500 ms
                // adds 2 s and 500,000,000 ns.
                TimeInterval deadline = SystemTime::now(e_MONOTONIC);
                deadline.addInterval(d_maxIdleTimeMs / 1000,
                                     static_cast<std::int64_t>(d_maxIdleTimeMs % 1000) * 1000000);
                while (!record.d_signalled) {
                    if (record.d_condition.timedWait(&d_mutex, deadline) != 0 ||
                        SystemTime::now(e_MONOTONIC) >= deadline) {
                        break;
                    }
                }
            }
            --d_waitingCount;
            // The flag decides, not the time-out: a worker signalled just as its time ran out
            // still goes back to the queue. It may find the queue empty if a busy worker took the
            // job first, and then it waits again.
            if (record.d_signalled) {
                continue;  // the waker took the record off the list
            }
            unlinkWaiter(&record);
            // With a minimum of 2 and 3 threads, the first worker to time out ends; the next finds
            // 2 and goes back to waiting.
            if (d_threadCount > d_minThreads) {
                // Retirement.
                if (--d_threadCount == 0) {
                    d_drainCondition.broadcast();
                }
                d_mutex.unlock();
                return;
            }
        }
        job = std::move(d_queue.front());
        d_queue.pop_front();
        // Markers are queued behind the jobs, so earlier jobs are taken first. Callers cannot
        // queue one, because enqueue asserts that the job is not empty.
        if (!job) {
            // A stop marker.
            if (--d_threadCount == 0) {
                d_drainCondition.broadcast();
            }
            d_mutex.unlock();
            return;
        }
        // Raised in the same hold of the mutex as the removal, so drain cannot see an empty queue
        // while a job taken from it is still uncounted.
        ++d_activeCount;
        d_mutex.unlock();
        job();
        ran = true;
    }
}

// ---------------------------------------------------------------------------
// Operations

int ThreadPool::start()
{
    d_mutex.lock();
    d_enabled = true;
    while (d_threadCount < d_minThreads) {
        if (startNewThread() != 0) {
            // Released first because shutdown locks the mutex itself; it also ends the workers
            // that did start.
            d_mutex.unlock();
            shutdown();
            return -1;
        }
    }
    d_mutex.unlock();
    return 0;
}

template <class JobArg>
int ThreadPool::enqueue(JobArg&& job)
{
    QV_ASSERT_OPT(job);
    // A thread is wanted for each running job, each queued job and this one: with 2 threads, 1
    // running and none queued, the idle one suffices; with both running, 2 is below 3 and a third
    // is started if the maximum allows.
    LockGuard guard(&d_mutex);
    if (!d_enabled) {
        return k_REFUSED;
    }
    // The thread this job needs is started before the job is queued: when
    // the pool is then left without any thread, the job is not queued at
    // all, rather than waiting for a thread that may never come. The new
    // thread takes the mutex first, so it finds the job queued.
    if (d_threadCount < d_activeCount + static_cast<int>(d_queue.size()) + 1 &&
        d_threadCount < d_maxThreads && startNewThread() != 0 && d_threadCount == 0) {
        return k_NO_THREAD;
    }
    // Also reached when starting a thread failed but others exist; they will get to the job. An
    // rvalue job is moved from only here, so the refusals above leave it intact.
    pushAndWake(std::forward<JobArg>(job));
    return 0;
}

int ThreadPool::enqueueJob(const Job& job)
{
    return enqueue(job);
}

int ThreadPool::enqueueJob(Job&& job)
{
    return enqueue(std::move(job));
}

void ThreadPool::drain()
{
    LockGuard guard(&d_mutex);
    d_enabled = false;
    // Queued jobs count only while there are threads, since without any nobody would empty the
    // queue and the wait would not end.
    while ((d_threadCount != 0 && !d_queue.empty()) || d_activeCount != 0) {
        d_drainCondition.wait(&d_mutex);
    }
}

void ThreadPool::endAllThreads()
{
    // The mutex is held throughout this loop, so the thread count cannot change while one marker
    // per thread is queued.
    for (int i = 0; i < d_threadCount; ++i) {
        pushAndWake(Job());
    }
    while (d_threadCount != 0) {
        d_drainCondition.wait(&d_mutex);
    }
}

void ThreadPool::stop()
{
    LockGuard guard(&d_mutex);
    d_enabled = false;
    endAllThreads();
}

void ThreadPool::shutdown()
{
    // Uses the same allocator as d_queue, so the swap can exchange the contents without copying a
    // job.
    std::deque<Job, StlAllocator<Job>> discarded{StlAllocator<Job>(d_allocator_p)};
    {
        LockGuard guard(&d_mutex);
        d_enabled = false;
        discarded.swap(d_queue);
    }
    // The queued jobs are destroyed without running, and without the mutex:
    // a job's destruction may reach this pool again (and is refused).
    discarded.clear();
    LockGuard guard(&d_mutex);
    // Cleared again because start may have enabled the pool while the mutex was free.
    d_enabled = false;
    endAllThreads();
    d_queue.clear();
    d_queue.shrink_to_fit();
}

int ThreadPool::numPendingJobs() const
{
    LockGuard guard(&d_mutex);
    // While the pool is stopping, this also counts the stop markers not yet taken.
    return static_cast<int>(d_queue.size());
}

bool ThreadPool::isEnabled() const
{
    LockGuard guard(&d_mutex);
    return d_enabled;
}

}  // namespace qvlink::foundation
