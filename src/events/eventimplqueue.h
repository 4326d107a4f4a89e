#ifndef SRC_EVENTS_EVENTIMPLQUEUE_H
#define SRC_EVENTS_EVENTIMPLQUEUE_H

// `EventImplQueue`: a session's queue of events waiting for delivery, over
// a `BoundedQueue` of 512 events that doubles when full (no high-water
// mark). Taking an event out (`popFront`, `timedPopFront`, `tryPopFront`)
// calls the dequeue notification with it after the queue's mutex has been
// released, so the notified session may take its own mutex there.
//
// When the session's queue is full, subscription data is not queued but
// counted into a data-loss event (`dropEvent`). Consecutive drops with no
// other event appended at the back in between are counted in one data-loss
// event, which stands in the queue where the drops happened; `pushBack` of
// any other event starts a new one for the next drop, while `pushFront`
// (slow-consumer events) does not.
//
// `DataLossEventFactory` is how the queue tells subscription data from
// other events and counts drops into data-loss events.
//
// Queues are shared objects (`std::allocate_shared`): an active queue's
// jobs find their queue through a weak reference. Any thread may use them.

#include <functional>
#include <memory>

#include "foundation/memory/allocator.h"
#include "foundation/threads/boundedqueue.h"
#include "foundation/threads/mutex.h"
#include "foundation/time/timeinterval.h"
#include "src/events/eventimpl.h"

namespace qvlink {

// Recognises the events that may be dropped and counts drops into
// data-loss events. Called from any publishing thread.
class DataLossEventFactory {
  public:
    virtual ~DataLossEventFactory();

    // True when `event` is subscription data, the only kind that may be
    // dropped.
    virtual bool isSubscriptionData(const EventImpl& event) const = 0;

    // Counts `event` into `dataLoss` (a data-loss event this factory made):
    // 0 when counted, non-zero when `dataLoss` no longer takes drops (the
    // application has started reading it).
    virtual int addToDataLossEvent(const std::shared_ptr<EventImpl>& dataLoss,
                                   const std::shared_ptr<EventImpl>& event) = 0;

    // A new data-loss event, allocated from `allocator`, that already
    // counts `event`.
    virtual std::shared_ptr<EventImpl> createDataLossEvent(
        const std::shared_ptr<EventImpl>& event, foundation::Allocator* allocator) = 0;
};

class EventImplQueue : public std::enable_shared_from_this<EventImplQueue> {
  public:
    using DequeueNotification = std::function<void(const std::shared_ptr<EventImpl>& event)>;

    // Events the ring holds before it first grows.
    static constexpr int k_INITIAL_CAPACITY = 512;

    // `notification` must be set. A null allocator means the default.
    EventImplQueue(const DequeueNotification& notification, foundation::Allocator* allocator);

    // Releases the queued events without notification.
    virtual ~EventImplQueue();

    EventImplQueue(const EventImplQueue&) = delete;
    EventImplQueue& operator=(const EventImplQueue&) = delete;

    // Under the queue mutex: forgets the pending data-loss event and
    // appends `event`.
    virtual void pushBack(const std::shared_ptr<EventImpl>& event);

    // Inserts `event` before every queued event. Returns 0.
    virtual int pushFront(const std::shared_ptr<EventImpl>& event);

    // Drops `event`, which the session cannot queue because its queue is
    // full: -1 when it is not subscription data (nothing happened; the
    // caller queues it anyway); 0 when it was counted into the pending
    // data-loss event; 1 when a new data-loss event counting it was
    // appended at the back (and is now the pending one).
    virtual int dropEvent(const std::shared_ptr<EventImpl>& event,
                          DataLossEventFactory& factory);

    // Waits until an event is queued, moves the first into `*event`, then
    // notifies.
    void popFront(std::shared_ptr<EventImpl>* event);

    // As `popFront`, waiting at most until `deadline` (absolute, real-time
    // clock): 0 with the event, non-zero on time-out (no notification,
    // `*event` untouched).
    int timedPopFront(std::shared_ptr<EventImpl>* event, const foundation::TimeInterval& deadline);

    // 0 with the first event, notified; non-zero at once when empty.
    int tryPopFront(std::shared_ptr<EventImpl>* event);

    // Discards every queued event, without notification, and forgets the
    // pending data-loss event.
    virtual void removeAll();

    // The queue's mutex, for callers that inspect the queue under it.
    foundation::Mutex* mutex() const;

    // A copy of the first event; the caller holds the mutex and knows the
    // queue is not empty.
    std::shared_ptr<EventImpl> front() const;

    // The number of queued events; the caller holds the mutex.
    int length() const;

    foundation::Allocator* allocator() const { return d_allocator_p; }

  private:
    foundation::Allocator* d_allocator_p;
    foundation::BoundedQueue<std::shared_ptr<EventImpl>> d_events;
    DequeueNotification d_notification;
    std::shared_ptr<EventImpl> d_pendingDataLoss;  // under d_events' mutex
};

}  // namespace qvlink

#endif
