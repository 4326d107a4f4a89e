/*
 * Runs jobs on one thread pool, either directly or through serial queues layered over it. Both
 * routes wrap the job first, so the thread-local identity tells whether the caller is inside one
 * of this dispatcher's jobs. Starting creates the default queue before raising the started flag;
 * stopping lowers the flag before taking that queue down.
 */
#include "src/events/eventdispatcherimpl.h"

#include "foundation/threads/threadattributes.h"

namespace qvlink {

namespace {

// The dispatcher whose job the calling thread runs, or null. Used as an
// identity only, never to reach the dispatcher.
thread_local const void* t_currentDispatcher = nullptr;

}  // namespace

// The pool starts in the last initializer. Members initialize in declaration order, so
// `d_poolRunning` must stay declared after `d_threadPool`.
EventDispatcherImpl::EventDispatcherImpl(foundation::Allocator* allocator, int numThreads)
: d_threadPool(foundation::ThreadAttributes(), 0, numThreads, k_MAX_IDLE_TIME_MS, allocator)
, d_multiQueuePool(&d_threadPool, allocator)
, d_allocator_p(allocator)
, d_poolRunning(d_threadPool.start() == 0)
{
}

EventDispatcherImpl::~EventDispatcherImpl()
{
    // The serial queues go first, because draining them needs the pool's threads.
    stop();
    if (d_poolRunning) {
        d_threadPool.stop();
    }
}

int EventDispatcherImpl::start()
{
    if (!d_poolRunning) {
        return -1;
    }
    d_multiQueuePool.start();
    // A second start keeps the default queue it made before.
    if (d_defaultQueue.load(std::memory_order_seq_cst) == 0) {
        d_defaultQueue.store(d_multiQueuePool.createQueue(), std::memory_order_seq_cst);
    }
    d_started.store(1, std::memory_order_seq_cst);
    return 0;
}

int EventDispatcherImpl::stop()
{
    int expected = 1;
    // Of several concurrent stops one changes 1 to 0 and does the teardown; the others return 1 at
    // once, possibly before it has finished.
    if (!d_started.compare_exchange_strong(expected, 0, std::memory_order_seq_cst)) {
        return 1;
    }
    const int queue = d_defaultQueue.load(std::memory_order_seq_cst);
    if (queue != 0) {
        // Disabling comes before draining, so that new jobs are refused and cannot prolong the
        // wait.
        d_multiQueuePool.disableQueue(queue);
        d_multiQueuePool.drainQueue(queue);
        d_multiQueuePool.deleteQueue(queue);
        d_defaultQueue.store(0, std::memory_order_seq_cst);
    }
    d_multiQueuePool.stop();
    return 0;
}

int EventDispatcherImpl::createQueue()
{
    return d_multiQueuePool.createQueue();
}

int EventDispatcherImpl::deleteQueue(int id)
{
    return d_multiQueuePool.deleteQueue(id);
}

int EventDispatcherImpl::dispatch(const Job& job)
{
    return d_threadPool.enqueueJob(marked(job)) == 0 ? 0 : -1;
}

int EventDispatcherImpl::dispatchOnQueue(const Job& job, int id)
{
    return d_multiQueuePool.enqueueJob(id, marked(job)) == 0 ? 0 : 1;
}

int EventDispatcherImpl::dispatchOnDefaultQueue(const Job& job)
{
    // Queue ids start at 1: without a default queue the id 0 is refused.
    return dispatchOnQueue(job, d_defaultQueue.load(std::memory_order_seq_cst));
}

bool EventDispatcherImpl::isStarted() const
{
    return d_started.load(std::memory_order_seq_cst) == 1;
}

int EventDispatcherImpl::numPendingJobs() const
{
    return d_threadPool.numPendingJobs();
}

foundation::Allocator* EventDispatcherImpl::allocator() const
{
    return d_allocator_p;
}

int EventDispatcherImpl::numThreads() const
{
    return d_threadPool.maxThreads();
}

bool EventDispatcherImpl::isDispatcherThread() const
{
    return t_currentDispatcher == this;
}

EventDispatcherImpl::Job EventDispatcherImpl::marked(const Job& job) const
{
    // The job is copied into the wrapper. `mark` saves the previous identity before it is replaced
    // and restores it on leaving, also when the job throws, so a job run inside another
    // dispatcher's job gives that identity back.
    return [identity = static_cast<const void*>(this), job] {
        struct Mark {
            const void* d_outer = t_currentDispatcher;
            ~Mark() { t_currentDispatcher = d_outer; }
        } mark;
        t_currentDispatcher = identity;
        job();
    };
}

}  // namespace qvlink
