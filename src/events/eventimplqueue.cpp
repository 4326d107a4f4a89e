/*
 * Adds two things to a mutex-guarded ring of events: a callback after each successful take, and a
 * remembered data-loss event that absorbs runs of drops. The ring's own mutex also guards that
 * remembered pointer, so the pointer and the ring change in one step.
 */
#include "src/events/eventimplqueue.h"

#include <utility>
#include <vector>

namespace qvlink {

DataLossEventFactory::~DataLossEventFactory() = default;

EventImplQueue::EventImplQueue(const DequeueNotification& notification,
                               foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_events(k_INITIAL_CAPACITY, d_allocator_p)
, d_notification(notification)
{
}

EventImplQueue::~EventImplQueue() = default;

void EventImplQueue::pushBack(const std::shared_ptr<EventImpl>& event)
{
    std::shared_ptr<EventImpl> forgotten;  // released outside the lock
    foundation::LockGuard guard(d_events.mutex());
    // If the pointer stayed set, a later drop would be counted into a data-loss event standing
    // ahead of `event`, and the loss would show up too early in the queue.
    forgotten.swap(d_pendingDataLoss);
    // The queue has no high-water mark, so this push never waits with the
    // mutex held twice.
    d_events.pushBack(event);
}

int EventImplQueue::pushFront(const std::shared_ptr<EventImpl>& event)
{
    return d_events.pushFront(event);
}

int EventImplQueue::dropEvent(const std::shared_ptr<EventImpl>& event,
                              DataLossEventFactory& factory)
{
    if (!factory.isSubscriptionData(*event)) {
        return -1;
    }
    std::shared_ptr<EventImpl> pending;
    {
        foundation::LockGuard guard(d_events.mutex());
        // This copy keeps the data-loss event alive after the mutex is released, even if a
        // consumer takes it out meanwhile.
        pending = d_pendingDataLoss;
    }
    // Drop A with nothing pending returns 1; drop B right after it is counted into the same event
    // and returns 0, unless reading has begun. After a `pushBack`, the next drop returns 1 again.
    if (pending && factory.addToDataLossEvent(pending, event) == 0) {
        return 0;
    }
    std::shared_ptr<EventImpl> dataLoss = factory.createDataLossEvent(event, d_allocator_p);
    std::shared_ptr<EventImpl> replaced;  // released outside the lock
    foundation::LockGuard guard(d_events.mutex());
    replaced = std::exchange(d_pendingDataLoss, dataLoss);
    d_events.pushBack(dataLoss);
    return 1;
}

void EventImplQueue::popFront(std::shared_ptr<EventImpl>* event)
{
    d_events.popFront(event);
    d_notification(*event);
}

int EventImplQueue::timedPopFront(std::shared_ptr<EventImpl>* event,
                                  const foundation::TimeInterval& deadline)
{
    if (d_events.timedPopFront(event, deadline) != 0) {
        return 1;
    }
    d_notification(*event);
    return 0;
}

int EventImplQueue::tryPopFront(std::shared_ptr<EventImpl>* event)
{
    if (d_events.tryPopFront(event) != 0) {
        return 1;
    }
    d_notification(*event);
    return 0;
}

void EventImplQueue::removeAll()
{
    // Declared before the guard: released after the mutex, in queue order.
    std::vector<std::shared_ptr<EventImpl>> removed;
    std::shared_ptr<EventImpl> forgotten;
    foundation::LockGuard guard(d_events.mutex());
    // A data-loss event that has left the queue must not stay pending, or later drops would be
    // counted where no consumer finds them.
    forgotten.swap(d_pendingDataLoss);
    d_events.removeAll(&removed);
}

foundation::Mutex* EventImplQueue::mutex() const
{
    return d_events.mutex();
}

std::shared_ptr<EventImpl> EventImplQueue::front() const
{
    return d_events.front();
}

int EventImplQueue::length() const
{
    return d_events.length();
}

}  // namespace qvlink
