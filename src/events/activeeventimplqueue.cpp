#include "src/events/activeeventimplqueue.h"

#include <thread>

namespace qvlink {

namespace {

// The queue whose drain the calling thread is running, if any.
thread_local const ActiveEventImplQueue* t_drainingQueue = nullptr;

// Takes `flag` when it is free: true when this call changed it from 0 to 1.
bool tryTakeFlag(std::atomic<int>& flag)
{
    return flag.load(std::memory_order_acquire) == 0 &&
           flag.exchange(1, std::memory_order_acq_rel) == 0;
}

}  // namespace

ActiveEventImplQueue::ActiveEventImplQueue(const std::shared_ptr<EventHandlerImpl>& handler,
                                           const DequeueNotification& notification,
                                           const std::shared_ptr<EventDispatcherInt>& dispatcher,
                                           int batchLimit, foundation::Allocator* allocator)
: EventImplQueue(notification, allocator)
, d_handler(handler)
, d_dispatcher(dispatcher)
, d_lock(std::allocate_shared<foundation::QLock>(
      foundation::StlAllocator<foundation::QLock>(dispatcher->allocator())))
, d_drainFlag(std::allocate_shared<std::atomic<int>>(
      foundation::StlAllocator<std::atomic<int>>(dispatcher->allocator()), 0))
, d_batchLimit(batchLimit)
{
}

ActiveEventImplQueue::~ActiveEventImplQueue()
{
    ActiveEventImplQueue::removeAll();
}

bool ActiveEventImplQueue::addWork(int* dispatchResult)
{
    if (d_workCount.fetch_add(1, std::memory_order_acq_rel) != 0) {
        return false;
    }
    *dispatchResult = d_dispatcher->dispatch(makeDrainJob());
    return true;
}

void ActiveEventImplQueue::pushBack(const std::shared_ptr<EventImpl>& event)
{
    EventImplQueue::pushBack(event);
    int ignored;
    addWork(&ignored);
}

int ActiveEventImplQueue::pushFront(const std::shared_ptr<EventImpl>& event)
{
    EventImplQueue::pushFront(event);
    int result;
    if (addWork(&result)) {
        return result;
    }
    // The count after this push's increment, read once more; another
    // thread may have changed it meanwhile, which callers ignore anyway.
    return d_workCount.load(std::memory_order_acquire);
}

int ActiveEventImplQueue::dropEvent(const std::shared_ptr<EventImpl>& event,
                                    DataLossEventFactory& factory)
{
    const int result = EventImplQueue::dropEvent(event, factory);
    for (int i = 0; i < result; ++i) {
        int ignored;
        addWork(&ignored);
    }
    return result;
}

void ActiveEventImplQueue::removeAll()
{
    if (d_active.exchange(0, std::memory_order_acq_rel) == 0) {
        return;
    }
    if (!isDrainingOnThisThread()) {
        // A running drain finishes its current event first; the flag is
        // then kept, so no drain of this queue runs again.
        while (!tryTakeFlag(*d_drainFlag)) {
            std::this_thread::yield();
        }
    }
    EventImplQueue::removeAll();
    d_workCount.store(0, std::memory_order_release);
}

bool ActiveEventImplQueue::isActive() const
{
    return d_active.load(std::memory_order_acquire) != 0;
}

bool ActiveEventImplQueue::isDrainingOnThisThread() const
{
    return t_drainingQueue == this;
}

EventDispatcherInt::Job ActiveEventImplQueue::makeDrainJob()
{
    std::weak_ptr<EventImplQueue> queue = weak_from_this();
    std::shared_ptr<foundation::QLock> lock = d_lock;
    std::shared_ptr<std::atomic<int>> flag = d_drainFlag;
    return [queue, lock, flag] { drainJob(queue, lock, flag); };
}

void ActiveEventImplQueue::drainJob(const std::weak_ptr<EventImplQueue>& queue,
                                    const std::shared_ptr<foundation::QLock>& lock,
                                    const std::shared_ptr<std::atomic<int>>& drainFlag)
{
    // Declared before the guard, so that a queue released here is
    // destroyed after the lock and the flag were given back.
    std::shared_ptr<EventImplQueue> self;
    foundation::QLockGuard guard(lock.get());
    if (!tryTakeFlag(*drainFlag)) {
        return;  // deactivated
    }
    self = queue.lock();
    if (self) {
        const ActiveEventImplQueue* previous = t_drainingQueue;
        auto* active = static_cast<ActiveEventImplQueue*>(self.get());
        t_drainingQueue = active;
        active->drain();
        t_drainingQueue = previous;
    }
    drainFlag->store(0, std::memory_order_release);
}

void ActiveEventImplQueue::drain()
{
    d_batchCount = 0;
    for (;;) {
        if (d_batchCount++ >= d_batchLimit) {
            if (d_dispatcher->numPendingJobs() != 0 &&
                d_dispatcher->dispatch(makeDrainJob()) == 0) {
                return;  // yield; the next job resumes in order
            }
            // Nothing waits, or the dispatcher refused the job: go on.
            d_batchCount = 1;
        }
        if (!isActive()) {
            return;
        }
        std::shared_ptr<EventImpl> event;
        if (tryPopFront(&event) != 0) {
            return;
        }
        if (!event->isInternal()) {
            d_handler->processEvent(event);
        }
        event.reset();
        if (!isActive()) {
            return;  // deactivated by the handler
        }
        if (d_workCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            return;
        }
    }
}

}  // namespace qvlink
