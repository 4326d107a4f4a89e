#ifndef SRC_SESSION_SESSIONEVENTMANAGER_H
#define SRC_SESSION_SESSIONEVENTMANAGER_H

// `SessionEventManager`: the bounded hand-over point between the library
// threads that produce a session's events and the application that takes
// them. Every session owns exactly one.
//
// The manager counts the events queued and not yet taken for delivery. When
// the count reaches the high water mark it marks the session slow and puts
// a SlowConsumerWarning admin event at the front of the main queue; when a
// dequeue brings the count down to the low water mark it marks the session
// no longer slow with a SlowConsumerWarningCleared (carrying
// "eventsDropped" when data was dropped). From the maximum on, subscription
// data published through the bounded publisher is dropped, folded into
// DataLoss events by the queue; every other event is still queued.
//
// Modes, fixed at construction:
//  - polling (no event handler): one `EventImplQueue`, read with
//    `nextEvent`/`tryNextEvent`;
//  - handler: two `ActiveEventImplQueue`s (main, data) that drain on the
//    application's dispatcher when one was given, else on the manager's own
//    one-thread `EventDispatcherImpl`.
//
// Producers publish through three handles: the event publisher (forced,
// main queue), the subscription data publisher (bounded, data queue) and
// the subscription status publisher (forced, data queue); a polling session
// has one queue, and its subscription status publisher is its event
// publisher. A publish returns 0 (queued), 1 (queued, the session has just
// been marked slow), -1 (dropped) or -2 (the manager is stopped; the event
// is released).
//
// The session's final event (`publishFinalEvent`) is delivered after every
// event queued before it, and everything published later is discarded.
// `waitForFinalEventDelivery` blocks a handler session's synchronous stop
// until that event was taken for delivery; called from a thread that is
// draining one of this manager's queues (the event handler stopping its own
// session), or from any job of the dispatcher the queues drain on (the
// handler of another session sharing it, whose thread may be the only one
// that could deliver the event), it returns at once and leaves the queues
// active, so the final event still reaches the handler, last.
//
// Locking: the manager's mutex is taken before a queue's mutex, never the
// other way; dequeue notifications come from the queues outside their own
// lock, and event callbacks run outside the manager's mutex. The publishers
// and queues call back into the manager: they must not be used once it is
// destroyed.

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/condition.h"
#include "foundation/threads/mutex.h"

namespace qvlink {

class ActiveEventImplQueue;
class AdminServiceHolder;
class DataLossEventFactory;
class EventDispatcherImpl;
class EventDispatcherInt;
class EventHandlerImpl;
class EventImpl;
class EventImplQueue;
class EventPublisher;
class SimpleEventList;

class SessionEventManager {
  public:
    // Admin message numbers of the slow-consumer messages.
    static constexpr int k_SLOW_CONSUMER_WARNING = 8;
    static constexpr int k_SLOW_CONSUMER_WARNING_CLEARED = 35;

    // Events handed to a handler are taken in batches of this many before
    // a drain considers yielding its dispatcher thread.
    static constexpr int k_BATCH_LIMIT = 4;

    // `eventHandler` empty: a polling session. `dispatcher`: the
    // application's dispatcher (may be empty; a handler session then gets
    // its own one-thread dispatcher). The water marks are the fractions of
    // `maxPendingEvents`, computed in single precision. Nothing is
    // validated here (see `start`). A null allocator means the default.
    // `dataLossFactory` tells subscription data from other events and
    // counts drops into data-loss events; without one no event counts as
    // subscription data, so nothing is ever dropped.
    SessionEventManager(const std::shared_ptr<EventHandlerImpl>& eventHandler,
                        const std::shared_ptr<EventDispatcherInt>& dispatcher,
                        const std::shared_ptr<const AdminServiceHolder>& adminServiceHolder,
                        std::uint64_t maxPendingEvents, float hiWaterMark, float loWaterMark,
                        int sessionNumber, foundation::Allocator* allocator = nullptr,
                        const std::shared_ptr<DataLossEventFactory>& dataLossFactory = {});

    // `stop`, then stops the own dispatcher when there is one.
    ~SessionEventManager();

    SessionEventManager(const SessionEventManager&) = delete;
    SessionEventManager& operator=(const SessionEventManager&) = delete;

    // trunc(float(maximum) x fraction), in single precision.
    static std::uint64_t waterMark(std::uint64_t maximum, float fraction);

    const std::shared_ptr<EventPublisher>& eventPublisher() const { return d_eventPublisher; }
    const std::shared_ptr<EventPublisher>& subscriptionDataPublisher() const
    {
        return d_subscriptionDataPublisher;
    }
    const std::shared_ptr<EventPublisher>& subscriptionStatusPublisher() const
    {
        return d_subscriptionStatusPublisher;
    }

    // 0; 0x20002 when the high water mark is not above the low one; 0x10009
    // when a handler session's dispatcher cannot start or is not started.
    // The calling thread's last error is set on failure.
    int start();

    // Queues `event` as the session's last event and stops the manager;
    // does nothing once stopped.
    void publishFinalEvent(const std::shared_ptr<EventImpl>& event);

    // Handler session: blocks until the final event was taken for delivery,
    // then empties and deactivates the queues; returns at once on a thread
    // draining one of the queues or running any job of the dispatcher that
    // delivers them, and in a polling session.
    void waitForFinalEventDelivery();

    // Stops the manager and discards every pending event (without running
    // its callbacks).
    void stop();

    // Polling session: the next event that is not internal, waiting without
    // limit (`timeoutMs` 0) or until the time-out, after which a time-out
    // event (type 10, no messages) is returned. Handler session: empty.
    std::shared_ptr<EventImpl> nextEvent(std::int64_t timeoutMs);

    // Polling session: 0 and the next event that is not internal in
    // `*event`, or non-zero when none is queued. Handler session: -1.
    int tryNextEvent(std::shared_ptr<EventImpl>* event);

    // The publishers' and queues' entry points.
    int enqueueEvent(const std::shared_ptr<EventImpl>& event,
                     const std::shared_ptr<EventImplQueue>& queue);
    int enqueueForcedEvent(const std::shared_ptr<EventImpl>& event,
                           const std::shared_ptr<EventImplQueue>& queue);
    void onEventDequeued(const std::shared_ptr<EventImpl>& event);
    void onFinalEventDelivered();

    // The handler given at construction (empty in a polling session).
    const std::shared_ptr<EventHandlerImpl>& eventHandler() const { return d_eventHandler; }

    // Observers for tests and the session.
    std::uint64_t highWaterMark() const { return d_highWaterMark; }
    std::uint64_t lowWaterMark() const { return d_lowWaterMark; }
    std::uint64_t maxPendingEvents() const { return d_maximum; }
    std::uint64_t numPendingEvents() const;
    bool isSlow() const;
    bool isStopped() const;
    bool hasOwnDispatcher() const { return d_ownDispatcher != nullptr; }

  private:
    // Under the mutex.
    void markSlow();
    void markNotSlow();
    void publishSlowConsumerMessage(int type);

    // True when the calling thread is inside a drain of one of the queues.
    bool isDrainingThread() const;

    std::shared_ptr<EventHandlerImpl> d_eventHandler;
    std::shared_ptr<EventDispatcherInt> d_dispatcher;
    std::shared_ptr<EventDispatcherImpl> d_ownDispatcher;
    std::shared_ptr<const AdminServiceHolder> d_adminServiceHolder;
    std::shared_ptr<DataLossEventFactory> d_dataLossFactory;
    std::shared_ptr<EventPublisher> d_eventPublisher;
    std::shared_ptr<EventPublisher> d_subscriptionDataPublisher;
    std::shared_ptr<EventPublisher> d_subscriptionStatusPublisher;
    mutable foundation::Mutex d_mutex;
    foundation::Condition d_finalEventCondition;
    bool d_finalEventDelivered = false;
    std::vector<std::shared_ptr<EventImplQueue>> d_queues;
    std::shared_ptr<EventImplQueue> d_mainQueue;
    std::shared_ptr<EventImplQueue> d_pollingQueue;
    std::shared_ptr<EventImpl> d_heldFinalEvent;
    std::shared_ptr<SimpleEventList> d_lastSlowConsumerEvent;
    bool d_stopped = false;
    bool d_slow = false;
    std::uint64_t d_pendingCount = 0;
    std::uint64_t d_maximum;
    std::uint64_t d_highWaterMark;
    std::uint64_t d_lowWaterMark;
    std::uint64_t d_droppedCount = 0;
    foundation::ComponentCategoryHolder d_logHolder;
    foundation::Allocator* d_allocator_p;
};

}  // namespace qvlink

#endif
