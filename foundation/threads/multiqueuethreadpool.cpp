#include "foundation/threads/multiqueuethreadpool.h"

#include <atomic>
#include <memory>
#include <utility>

#include "foundation/threads/threadutil.h"

namespace qvlink::foundation {

// ---------------------------------------------------------------------------
// MultiQueueThreadPool_Queue

MultiQueueThreadPool_Queue::MultiQueueThreadPool_Queue(MultiQueueThreadPool* owner,
                                                       Allocator* allocator)
: d_owner_p(owner)
, d_jobs(StlAllocator<Job>(allocator))
, d_processingJob([this] { runFrontJob(); })
{
}

namespace {

// A job handed to the thread pool that notices when the pool destroys it
// without running it (a shutdown of the thread pool discards its queued
// jobs): `onDropped` then runs on the thread that destroys it. Copies share
// one record; a hand-over that the pool refused settles it, so that only a
// job the pool took and then dropped calls `onDropped`.
class HandedOverJob {
  public:
    using Job = std::function<void()>;

    HandedOverJob(const Job& job, const Job& onDropped)
    : d_record(std::make_shared<Record>(job, onDropped))
    {
    }

    void operator()() const
    {
        d_record->d_settled.store(true);
        d_record->d_job();
    }

    void settle() const { d_record->d_settled.store(true); }

  private:
    struct Record {
        Record(const Job& job, const Job& onDropped)
        : d_job(job)
        , d_onDropped(onDropped)
        {
        }

        ~Record()
        {
            if (!d_settled.load() && d_onDropped) {
                d_onDropped();
            }
        }

        Record(const Record&) = delete;
        Record& operator=(const Record&) = delete;

        Job d_job;
        Job d_onDropped;
        std::atomic<bool> d_settled{false};
    };

    std::shared_ptr<Record> d_record;
};

}  // namespace

bool MultiQueueThreadPool_Queue::handOver(const Job& job, const Job& onDropped)
{
    const HandedOverJob handed(job, onDropped);
    if (d_owner_p->d_threadPool_p->enqueueJob(handed) == 0) {
        return true;
    }
    handed.settle();
    return false;
}

bool MultiQueueThreadPool_Queue::handOverTurn()
{
    // A discarded turn leaves the queue as a refused one does: no longer
    // scheduled, its jobs kept (or, when a deletion waits, deleted).
    return handOver(d_processingJob, [this] {
        LockGuard guard(&d_mutex);
        if (d_runState == e_SCHEDULED) {
            d_runState = e_NOT_SCHEDULED;
            d_owner_p->d_numActiveQueues.fetch_sub(1);
        }
        else if (d_runState == e_PAUSING) {
            pause(&guard);
        }
    });
}

bool MultiQueueThreadPool_Queue::handOverDeletion(const Job& deletion)
{
    // A discarded deletion runs where it was dropped, as a refused one runs
    // where it was refused: the deletion always completes.
    return handOver(deletion, deletion);
}

int MultiQueueThreadPool_Queue::pushBack(const Job& job)
{
    LockGuard guard(&d_mutex);
    if (d_enqueueState != e_ENABLED) {
        return 1;
    }
    d_jobs.push_back(job);
    if (d_runState == e_NOT_SCHEDULED) {
        d_runState = e_SCHEDULED;
        d_owner_p->d_numActiveQueues.fetch_add(1);
        if (!handOverTurn()) {
            d_runState = e_NOT_SCHEDULED;
            d_owner_p->d_numActiveQueues.fetch_sub(1);
            d_jobs.pop_back();
            return 1;
        }
    }
    return 0;
}

void MultiQueueThreadPool_Queue::pause(LockGuard* guard)
{
    d_runState = e_PAUSED;
    if (d_enqueueState == e_DELETING) {
        // The deletion job was put at the front by `beginDeletion`.
        Job deletion = std::move(d_jobs.front());
        d_jobs.pop_front();
        if (!handOverDeletion(deletion)) {
            // It runs here instead; it gives the queue back, so without the
            // queue's mutex.
            guard->release()->unlock();
            deletion();
        }
    }
    else {
        d_owner_p->d_numActiveQueues.fetch_sub(1);
    }
}

void MultiQueueThreadPool_Queue::runFrontJob()
{
    Job job;
    {
        LockGuard guard(&d_mutex);
        if (d_runState == e_PAUSING) {
            pause(&guard);
            return;
        }
        job = std::move(d_jobs.front());
        d_jobs.pop_front();
        d_processorId = ThreadUtil::self().d_id;
    }
    job();
    job = nullptr;
    LockGuard guard(&d_mutex);
    d_processorId = 0;
    if (d_runState == e_SCHEDULED) {
        // Behind whatever the thread pool holds: busy queues take turns.
        // When the thread pool refuses, the queue keeps its jobs and is no
        // longer scheduled; the next job pushed schedules it again.
        if (d_jobs.empty() || !handOverTurn()) {
            d_runState = e_NOT_SCHEDULED;
            d_owner_p->d_numActiveQueues.fetch_sub(1);
        }
    }
    else {
        // A deletion set the queue pausing meanwhile.
        pause(&guard);
    }
}

bool MultiQueueThreadPool_Queue::beginDeletion(const Job& cleanup, Latch* latch)
{
    LockGuard guard(&d_mutex);
    d_enqueueState = e_DELETING;
    const bool callerIsProcessor = d_processorId != 0 && d_processorId == ThreadUtil::self().d_id;
    MultiQueueThreadPool* owner = d_owner_p;
    Latch* const deletionLatch = callerIsProcessor ? nullptr : latch;
    Job deletion = [owner, queue = this, cleanup, deletionLatch] {
        owner->finishQueueDeletion(queue, cleanup, deletionLatch);
    };
    if (d_runState == e_SCHEDULED || d_runState == e_PAUSING) {
        // Runs after the job in progress.
        d_runState = e_PAUSING;
        d_jobs.push_front(std::move(deletion));
    }
    else {
        d_owner_p->d_numActiveQueues.fetch_add(1);
        if (!handOverDeletion(deletion)) {
            // The thread pool refuses jobs: the queue is deleted here; the
            // deletion gives it back, so without its mutex.
            guard.release()->unlock();
            deletion();
        }
    }
    return callerIsProcessor;
}

int MultiQueueThreadPool_Queue::disable()
{
    LockGuard guard(&d_mutex);
    if (d_enqueueState == e_DELETING) {
        return 1;
    }
    d_enqueueState = e_DISABLED;
    return 0;
}

void MultiQueueThreadPool_Queue::enable()
{
    LockGuard guard(&d_mutex);
    if (d_enqueueState != e_DELETING) {
        d_enqueueState = e_ENABLED;
    }
}

bool MultiQueueThreadPool_Queue::isIdle()
{
    LockGuard guard(&d_mutex);
    return d_jobs.empty() && d_runState != e_SCHEDULED && d_runState != e_PAUSING;
}

void MultiQueueThreadPool_Queue::reset()
{
    std::deque<Job, StlAllocator<Job>> dropped{d_jobs.get_allocator()};
    {
        LockGuard guard(&d_mutex);
        dropped.swap(d_jobs);
        d_enqueueState = e_ENABLED;
        d_runState = e_NOT_SCHEDULED;
        d_processorId = 0;
    }
    // The dropped jobs are destroyed here, without running.
}

// ---------------------------------------------------------------------------
// MultiQueueThreadPool

MultiQueueThreadPool::MultiQueueThreadPool(ThreadPool* threadPool, Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
, d_threadPool_p(threadPool)
, d_queuePool(QueueCreator{this}, -1, d_allocator_p)
, d_queues(StlAllocator<std::pair<const int, Queue*>>(d_allocator_p))
{
}

MultiQueueThreadPool::~MultiQueueThreadPool()
{
    shutdown();
}

MultiQueueThreadPool::Queue* MultiQueueThreadPool::findQueue(int id) const
{
    const auto it = d_queues.find(id);
    return it == d_queues.end() ? nullptr : it->second;
}

void MultiQueueThreadPool::finishQueueDeletion(Queue* queue, const Job& cleanup, Latch* latch)
{
    if (cleanup) {
        cleanup();
    }
    d_queuePool.releaseObject(queue);
    // Counted before the latch: once the latch is down, the waiter may
    // destroy this pool.
    d_numActiveQueues.fetch_sub(1);
    if (latch) {
        latch->arrive();
    }
}

void MultiQueueThreadPool::waitForIdleQueues()
{
    while (d_numActiveQueues.load() > 0) {
        ThreadUtil::yield();
    }
}

int MultiQueueThreadPool::start()
{
    for (;;) {
        d_lock.lockWrite();
        if (d_state == e_STOPPING) {
            d_lock.unlockWrite();
            ThreadUtil::yield();
            continue;
        }
        if (d_state == e_STOPPED) {
            for (const auto& entry : d_queues) {
                entry.second->enable();
            }
            d_state = e_RUNNING;
        }
        d_lock.unlockWrite();
        return 0;
    }
}

void MultiQueueThreadPool::stop()
{
    d_lock.lockWrite();
    if (d_state != e_STOPPED) {
        d_state = e_STOPPING;
        d_lock.unlockWrite();
        waitForIdleQueues();
        d_lock.lockWrite();
        d_state = e_STOPPED;
    }
    d_lock.unlockWrite();
}

void MultiQueueThreadPool::shutdown()
{
    d_lock.lockWrite();
    if (d_state != e_STOPPED && d_threadPool_p->isEnabled()) {
        d_state = e_STOPPING;
        d_lock.unlockWrite();
        waitForIdleQueues();
        d_lock.lockWrite();
        const int count = static_cast<int>(d_queues.size());
        Latch latch(count);
        for (const auto& entry : d_queues) {
            entry.second->beginDeletion(Job(), &latch);
        }
        d_queues.clear();
        d_nextId = 1;
        d_lock.unlockWrite();
        if (count > 0) {
            latch.wait();
        }
        d_lock.lockWrite();
        d_state = e_STOPPED;
    }
    else {
        for (const auto& entry : d_queues) {
            d_queuePool.releaseObject(entry.second);
        }
        d_queues.clear();
        d_nextId = 1;
        d_state = e_STOPPED;
    }
    d_lock.unlockWrite();
}

int MultiQueueThreadPool::createQueue()
{
    d_lock.lockWrite();
    const int id = d_nextId++;
    try {
        d_queues.emplace(id, d_queuePool.getObject());
    }
    catch (...) {
        d_lock.unlockWrite();
        throw;
    }
    d_lock.unlockWrite();
    return id;
}

int MultiQueueThreadPool::deleteQueue(int id)
{
    Latch latch(1);
    d_lock.lockWrite();
    Queue* queue = nullptr;
    if (d_state == e_RUNNING && d_threadPool_p->isEnabled()) {
        queue = findQueue(id);
    }
    if (!queue) {
        d_lock.unlockWrite();
        return 1;
    }
    d_queues.erase(id);
    const bool callerIsProcessor = queue->beginDeletion(Job(), &latch);
    d_lock.unlockWrite();
    if (!callerIsProcessor) {
        latch.wait();
    }
    return 0;
}

int MultiQueueThreadPool::enqueueJob(int id, const Job& job)
{
    d_lock.lockRead();
    int result = 1;
    if (d_state == e_RUNNING && d_threadPool_p->isEnabled()) {
        if (Queue* queue = findQueue(id)) {
            result = queue->pushBack(job);
        }
    }
    d_lock.unlockRead();
    return result;
}

int MultiQueueThreadPool::disableQueue(int id)
{
    d_lock.lockRead();
    int result = 1;
    if (d_state == e_RUNNING && d_threadPool_p->isEnabled()) {
        if (Queue* queue = findQueue(id)) {
            result = queue->disable();
        }
    }
    d_lock.unlockRead();
    return result;
}

int MultiQueueThreadPool::drainQueue(int id)
{
    for (;;) {
        d_lock.lockRead();
        Queue* queue = findQueue(id);
        if (!queue) {
            d_lock.unlockRead();
            return 1;
        }
        const bool idle = queue->isIdle();
        d_lock.unlockRead();
        if (idle) {
            return 0;
        }
        ThreadUtil::yield();
    }
}

}  // namespace qvlink::foundation
