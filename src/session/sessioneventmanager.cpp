/*
 * Carries a session's events from its publishers to a handler or to a polling caller, limiting how
 * far the consumer may fall behind. Publishers push through a bounded or a forced path that raises
 * a shared pending count, and the queues call back on each dequeue to lower it. That count,
 * guarded by one mutex, decides when the session becomes slow, when data is dropped and when the
 * final event may go out. With a handler, two active queues drain through a dispatcher; without
 * one, a single queue is polled. An orderly end publishes the final event, then waits for its
 * delivery, while stopping discards what is queued.
 */
#include "src/session/sessioneventmanager.h"

#include <functional>

#include "foundation/time/systemtime.h"
#include "foundation/time/timeinterval.h"
#include "src/common/correlationid.h"
#include "src/common/errorutil.h"
#include "src/common/name.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/activeeventimplqueue.h"
#include "src/events/eventdispatcherimpl.h"
#include "src/events/eventhandlerimpl.h"
#include "src/events/eventimpl.h"
#include "src/events/eventimplqueue.h"
#include "src/events/functoreventpublisher.h"
#include "src/events/notifyingeventwrapper.h"
#include "src/events/simpleevent.h"
#include "src/services/adminserviceholder.h"

namespace qvlink {

namespace sessionEventManagerDetail {

constexpr const char k_HI_LO_TEXT[] =
    "Specified slowConsumerHiwatermark should be sufficiently greater than "
    "slowConsumerLoWatermark.";

// The name of the Cleared message's count element, interned once.
Name eventsDroppedName()
{
    static const Name name("eventsDropped");
    return name;
}

// The factory of a manager given none: no event is subscription data.
class NoDataLossEventFactory : public DataLossEventFactory {
  public:
    bool isSubscriptionData(const EventImpl&) const override { return false; }
    int addToDataLossEvent(const std::shared_ptr<EventImpl>&,
                           const std::shared_ptr<EventImpl>&) override
    {
        return 1;
    }
    std::shared_ptr<EventImpl> createDataLossEvent(const std::shared_ptr<EventImpl>&,
                                                   foundation::Allocator*) override
    {
        return {};
    }
};

// The type of `event` for the log texts, -1 for none.
int eventTypeOrNone(const std::shared_ptr<EventImpl>& event)
{
    return event ? event->eventType() : -1;
}

}  // namespace sessionEventManagerDetail

using sessionEventManagerDetail::eventTypeOrNone;
using sessionEventManagerDetail::k_HI_LO_TEXT;

// Turns a fraction of the maximum into an event count: 10000 and 0.75 give 7500. The arithmetic is
// in float, so very large maxima are rounded.
std::uint64_t SessionEventManager::waterMark(std::uint64_t maximum, float fraction)
{
    const float product = static_cast<float>(maximum) * fraction;
    // Truncation toward zero; a negative or NaN product gives no mark.
    if (!(product > 0.0f)) {
        return 0;
    }
    // The literal is 2^64, the first float too large for the result type; converting it or
    // anything above would be undefined.
    if (product >= 18446744073709551616.0f) {
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(product);
}

SessionEventManager::SessionEventManager(
    const std::shared_ptr<EventHandlerImpl>& eventHandler,
    const std::shared_ptr<EventDispatcherInt>& dispatcher,
    const std::shared_ptr<const AdminServiceHolder>& adminServiceHolder,
    std::uint64_t maxPendingEvents, float hiWaterMark, float loWaterMark, int sessionNumber,
    foundation::Allocator* allocator, const std::shared_ptr<DataLossEventFactory>& dataLossFactory)
: d_eventHandler(eventHandler)
, d_dispatcher(dispatcher)
, d_adminServiceHolder(adminServiceHolder)
, d_dataLossFactory(dataLossFactory)
, d_maximum(maxPendingEvents)
, d_highWaterMark(waterMark(maxPendingEvents, hiWaterMark))
, d_lowWaterMark(waterMark(maxPendingEvents, loWaterMark))
, d_logHolder("qvlink.sessioneventmanager", sessionNumber)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
    // enqueueEvent dereferences the factory without a test, so there must be one.
    if (!d_dataLossFactory) {
        d_dataLossFactory = std::allocate_shared<sessionEventManagerDetail::NoDataLossEventFactory>(
            foundation::StlAllocator<sessionEventManagerDetail::NoDataLossEventFactory>(
                d_allocator_p));
    }
    // These functions capture the manager itself, so neither the queues nor the publishers may
    // call them once it is destroyed.
    const auto onDequeued = [this](const std::shared_ptr<EventImpl>& event) {
        onEventDequeued(event);
    };
    const auto bounded = [this](const std::shared_ptr<EventImpl>& event,
                                const std::shared_ptr<EventImplQueue>& queue) {
        return enqueueEvent(event, queue);
    };
    const auto forced = [this](const std::shared_ptr<EventImpl>& event,
                               const std::shared_ptr<EventImplQueue>& queue) {
        return enqueueForcedEvent(event, queue);
    };

    if (d_eventHandler) {
        // A non-null d_ownDispatcher marks the dispatcher this manager must start and stop; one
        // passed in is left to its owner.
        if (!d_dispatcher) {
            d_ownDispatcher = std::allocate_shared<EventDispatcherImpl>(
                foundation::StlAllocator<EventDispatcherImpl>(d_allocator_p), d_allocator_p, 1);
            d_dispatcher = d_ownDispatcher;
        }
        // The main queue takes forced and slow-consumer events, the data queue takes subscription
        // data and status. They drain separately, so nothing orders events of one against events
        // of the other.
        std::shared_ptr<EventImplQueue> main = std::allocate_shared<ActiveEventImplQueue>(
            foundation::StlAllocator<ActiveEventImplQueue>(d_allocator_p), d_eventHandler, onDequeued,
            d_dispatcher, k_BATCH_LIMIT, d_allocator_p);
        std::shared_ptr<EventImplQueue> data = std::allocate_shared<ActiveEventImplQueue>(
            foundation::StlAllocator<ActiveEventImplQueue>(d_allocator_p), d_eventHandler, onDequeued,
            d_dispatcher, k_BATCH_LIMIT, d_allocator_p);
        d_queues.push_back(main);
        d_queues.push_back(data);
        d_mainQueue = main;
        d_eventPublisher = std::allocate_shared<FunctorEventPublisher>(
            foundation::StlAllocator<FunctorEventPublisher>(d_allocator_p), main, forced);
        d_subscriptionDataPublisher = std::allocate_shared<FunctorEventPublisher>(
            foundation::StlAllocator<FunctorEventPublisher>(d_allocator_p), data, bounded);
        // Status shares the data queue to keep its place among the data, but uses the forced path
        // so that a full queue cannot drop it.
        d_subscriptionStatusPublisher = std::allocate_shared<FunctorEventPublisher>(
            foundation::StlAllocator<FunctorEventPublisher>(d_allocator_p), data, forced);
    }
    else {
        std::shared_ptr<EventImplQueue> queue = std::allocate_shared<EventImplQueue>(
            foundation::StlAllocator<EventImplQueue>(d_allocator_p), onDequeued, d_allocator_p);
        d_queues.push_back(queue);
        d_mainQueue = queue;
        d_pollingQueue = queue;
        d_eventPublisher = std::allocate_shared<FunctorEventPublisher>(
            foundation::StlAllocator<FunctorEventPublisher>(d_allocator_p), queue, forced);
        d_subscriptionDataPublisher = std::allocate_shared<FunctorEventPublisher>(
            foundation::StlAllocator<FunctorEventPublisher>(d_allocator_p), queue, bounded);
        d_subscriptionStatusPublisher = d_eventPublisher;
    }
}

// Events are discarded before the manager's own dispatcher stops; a dispatcher passed in keeps
// running.
SessionEventManager::~SessionEventManager()
{
    stop();
    if (d_ownDispatcher) {
        d_ownDispatcher->stop();
    }
}

int SessionEventManager::start()
{
    QV_LOG_SET_HOLDER(d_logHolder);

    // Small maxima can fail here: 1 with fractions 0.75 and 0.5 truncates both marks to 0. Passing
    // this test also means the high mark is at least 1, so the subtraction in enqueueEvent cannot
    // wrap.
    if (d_highWaterMark <= d_lowWaterMark) {
        QV_LOG_WARN << k_HI_LO_TEXT;
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, k_HI_LO_TEXT);
    }
    if (!d_eventHandler) {
        return 0;
    }
    if (d_ownDispatcher && d_ownDispatcher->start() != 0) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, "Could not start Dispatcher");
    }
    // A dispatcher passed in is not started here; it must already be running.
    if (d_dispatcher->isStarted()) {
        return 0;
    }
    return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, "Dispatcher has not been started");
}

// The bounded path. Returns 0 when the event is queued, 1 when it is queued and has just made the
// session slow, -1 when it is dropped and -2 after a stop.
int SessionEventManager::enqueueEvent(const std::shared_ptr<EventImpl>& event,
                                      const std::shared_ptr<EventImplQueue>& queue)
{
    QV_LOG_SET_HOLDER(d_logHolder);

    foundation::LockGuard guard(&d_mutex);
    if (d_stopped) {
        QV_LOG_DEBUG << "Dropping event " << eventTypeOrNone(event)
                     << " because SessionEventManager already stopped.";
        return -2;
    }
    // With a high mark of 7500 this covers counts up to 7498; the event that brings the count to
    // 7500 goes on below and marks the session slow. The mutex spans both count and push, so
    // another thread dequeuing the event at once waits in onEventDequeued.
    if (d_pendingCount < d_highWaterMark - 1) {
        ++d_pendingCount;
        queue->pushBack(event);
        return 0;
    }
    if (d_pendingCount >= d_maximum) {
        // A result of zero or more means the event was dropped, and is added to the pending count.
        // A negative one falls through, and the event is queued even above the maximum.
        const int rc = queue->dropEvent(event, *d_dataLossFactory);
        if (rc >= 0) {
            // Only the first drop is logged as a warning; the counter starts again once a cleared
            // message has been published.
            if (++d_droppedCount == 1) {
                QV_LOG_WARN << "Slow consumer: event queue is full, events are being dropped.";
            }
            QV_LOG_TRACE << "Dropping event " << eventTypeOrNone(event);
            d_pendingCount += static_cast<std::uint64_t>(rc);
            return -1;
        }
    }
    ++d_pendingCount;
    queue->pushBack(event);
    if (!d_slow) {
        markSlow();
        return 1;
    }
    return 0;
}

// The forced path ignores the maximum, so only a stop refuses an event. It still counts towards
// the high mark and can make the session slow.
int SessionEventManager::enqueueForcedEvent(const std::shared_ptr<EventImpl>& event,
                                            const std::shared_ptr<EventImplQueue>& queue)
{
    QV_LOG_SET_HOLDER(d_logHolder);

    foundation::LockGuard guard(&d_mutex);
    if (d_stopped) {
        QV_LOG_DEBUG << "Dropping forced event " << eventTypeOrNone(event)
                     << " because SessionEventManager already stopped.";
        return -2;
    }
    ++d_pendingCount;
    if (d_pendingCount >= d_highWaterMark && !d_slow) {
        markSlow();
    }
    queue->pushBack(event);
    return 0;
}

void SessionEventManager::onEventDequeued(const std::shared_ptr<EventImpl>& event)
{
    // Callbacks run before the mutex is taken, so they may call back into this manager without
    // blocking on it.
    if (event) {
        event->runCallbacks();
    }
    foundation::LockGuard guard(&d_mutex);
    // stop may already have zeroed the count while an event was on its way out; a further
    // decrement would wrap around.
    if (d_pendingCount > 0) {
        --d_pendingCount;
    }
    if (d_pendingCount == 0 && d_stopped) {
        if (d_heldFinalEvent) {
            std::shared_ptr<EventImpl> finalEvent = std::move(d_heldFinalEvent);
            d_heldFinalEvent.reset();
            // The held event is counted and pushed directly, because enqueueForcedEvent would take
            // the same mutex and refuse the event after the stop.
            d_pendingCount = 1;
            d_mainQueue->pushBack(finalEvent);
        }
    }
    else if (d_pendingCount <= d_lowWaterMark && d_slow) {
        // The session recovers at the low mark, not just under the high one: with marks 7500 and
        // 5000 it stays slow until 5000 are left, which prevents a flood of alternating messages.
        markNotSlow();
    }
}

// Must be called with d_mutex held, as must markNotSlow and publishSlowConsumerMessage, which
// change the shared state without locking.
void SessionEventManager::markSlow()
{
    QV_LOG_SET_HOLDER(d_logHolder);

    d_slow = true;
    QV_LOG_WARN << "Marking Session as slow "
                << "because current number of pending events = " << d_pendingCount
                << " exceed the " << "slowConsumerWarningHiThreshold option set to "
                << d_highWaterMark;
    publishSlowConsumerMessage(k_SLOW_CONSUMER_WARNING);
}

void SessionEventManager::markNotSlow()
{
    QV_LOG_SET_HOLDER(d_logHolder);

    d_slow = false;
    QV_LOG_DEBUG << "Session is no longer slow "
                 << "because current number of pending events = " << d_pendingCount
                 << " no longer exceeds the " << "slowConsumerWarningLoThreshold option set to "
                 << d_lowWaterMark;
    QV_LOG_WARN << "Marking Session is no longer slow. Dropped " << d_droppedCount
                << " events when consumer was slow.";
    if (!d_stopped) {
        publishSlowConsumerMessage(k_SLOW_CONSUMER_WARNING_CLEARED);
        // Cleared only after publishing, since the message carries this number.
        d_droppedCount = 0;
    }
    else {
        QV_LOG_DEBUG << "Dropping event " << k_SLOW_CONSUMER_WARNING_CLEARED
                     << " because SessionEventManager already stopped.";
    }
}

void SessionEventManager::publishSlowConsumerMessage(int type)
{
    QV_LOG_SET_HOLDER(d_logHolder);

    std::shared_ptr<MessageImpl> message;
    d_adminServiceHolder->createMessage(&message, type, CorrelationId());
    if (type == k_SLOW_CONSUMER_WARNING_CLEARED && d_droppedCount != 0) {
        // A missing message or a failed set costs only the count and a log line; publishing goes
        // on.
        FieldImpl* root = message ? message->fieldImpl().get() : nullptr;
        const int rc = root ? root->setElementInt64(sessionEventManagerDetail::eventsDroppedName(),
                                                    static_cast<std::int64_t>(d_droppedCount),
                                                    true)
                            : -1;
        if (rc != 0) {
            QV_LOG_WARN << "SlowConsumerWarningCleared schema does not contain '"
                        << "eventsDropped" << "' field";
        }
    }

    // If the previous slow-consumer event is still unread at the front, the message joins it and
    // the pending count stays as it is. The queue's mutex keeps the event from being taken
    // meanwhile. It is acquired after d_mutex, so no code may take d_mutex while holding a queue's
    // mutex.
    if (d_lastSlowConsumerEvent) {
        foundation::LockGuard queueGuard(d_mainQueue->mutex());
        if (d_mainQueue->length() > 0 &&
            d_mainQueue->front().get() == static_cast<EventImpl*>(d_lastSlowConsumerEvent.get())) {
            d_lastSlowConsumerEvent->appendMessage(message);
            return;
        }
    }
    // A new event goes to the front, so the consumer meets it before the main queue's backlog, and
    // it counts as pending like any other.
    d_lastSlowConsumerEvent = SimpleEventList::create(EventImpl::ADMIN, d_allocator_p);
    d_lastSlowConsumerEvent->appendMessage(message);
    ++d_pendingCount;
    d_mainQueue->pushFront(d_lastSlowConsumerEvent);
}

void SessionEventManager::publishFinalEvent(const std::shared_ptr<EventImpl>& event)
{
    QV_LOG_SET_HOLDER(d_logHolder);

    foundation::LockGuard guard(&d_mutex);
    // Only the first final event is accepted, and none after stop.
    if (d_stopped) {
        return;
    }
    QV_LOG_DEBUG << "Final event enqued";
    std::shared_ptr<EventImpl> finalEvent = event;
    // The wrapper reports delivery to the thread in waitForFinalEventDelivery. That method returns
    // at once when polling, so no wrapper is needed there.
    if (d_eventHandler) {
        finalEvent = NotifyingEventWrapper::create(event, [this] { onFinalEventDelivered(); },
                                                   d_allocator_p);
    }
    // Pushed now, the final event could overtake events in the data queue. It is held instead:
    // with three pending, the third dequeue releases it from onEventDequeued.
    if (d_pendingCount != 0) {
        d_heldFinalEvent = finalEvent;
    }
    else {
        d_pendingCount = 1;
        d_mainQueue->pushBack(finalEvent);
    }
    // From here both enqueue paths return -2, so the count can only fall towards the zero that
    // releases a held event.
    d_stopped = true;
}

void SessionEventManager::onFinalEventDelivered()
{
    QV_LOG_SET_HOLDER(d_logHolder);

    QV_LOG_INFO << "Last event delivered";
    foundation::LockGuard guard(&d_mutex);
    // The flag stays set, so a thread that starts waiting after delivery returns straight away.
    d_finalEventDelivered = true;
    d_finalEventCondition.broadcast();
}

// Call only when there is a handler: the cast relies on the constructor having filled d_queues
// with active queues, and the polling queue is not one.
bool SessionEventManager::isDrainingThread() const
{
    for (const std::shared_ptr<EventImplQueue>& queue : d_queues) {
        if (static_cast<const ActiveEventImplQueue&>(*queue).isDrainingOnThisThread()) {
            return true;
        }
    }
    return false;
}

// Needs a final event accepted by publishFinalEvent beforehand, since only its delivery ends the
// wait, which has no time limit.
void SessionEventManager::waitForFinalEventDelivery()
{
    if (!d_eventHandler || isDrainingThread() ||
        (d_dispatcher && d_dispatcher->isDispatcherThread())) {
        // A handler that stops its own session, or a job of the dispatcher
        // that delivers this session's events (another session's handler
        // sharing it): waiting here could wait for this very thread, so the
        // queues stay active and the final event still reaches the handler
        // after this call returns.
        return;
    }
    {
        foundation::LockGuard guard(&d_mutex);
        // The loop tests the flag again because a condition variable may wake without a broadcast.
        while (!d_finalEventDelivered) {
            d_finalEventCondition.wait(&d_mutex);
        }
    }
    for (const std::shared_ptr<EventImplQueue>& queue : d_queues) {
        queue->removeAll();
    }
}

void SessionEventManager::stop()
{
    QV_LOG_SET_HOLDER(d_logHolder);

    {
        // Refusing new events comes first; otherwise a publisher could refill a queue that has
        // just been emptied. The mutex is released before the emptying, so a thread inside
        // onEventDequeued can still finish.
        foundation::LockGuard guard(&d_mutex);
        d_stopped = true;
    }
    for (const std::shared_ptr<EventImplQueue>& queue : d_queues) {
        queue->removeAll();
    }
    int dropped;
    {
        foundation::LockGuard guard(&d_mutex);
        // Whatever is still counted at this point is reported as dropped.
        dropped = static_cast<int>(d_pendingCount);
        d_pendingCount = 0;
    }
    QV_LOG_DEBUG << "Stopped. " << dropped << " pending events from session dropped.";
}

// Yields an empty pointer when a handler is in use, since there is then no polling queue. Internal
// events are taken off the queue but not returned.
std::shared_ptr<EventImpl> SessionEventManager::nextEvent(std::int64_t timeoutMs)
{
    if (!d_pollingQueue) {
        return {};
    }
    std::shared_ptr<EventImpl> event;
    // Zero selects the pop without a deadline, not an immediate return.
    if (timeoutMs == 0) {
        do {
            d_pollingQueue->popFront(&event);
        } while (event && event->isInternal());
        return event;
    }
    // The deadline is fixed once, so skipping internal events does not lengthen the wait. 2500 ms
    // adds 2 s and 500,000,000 ns.
    foundation::TimeInterval deadline = foundation::SystemTime::realtimeNow();
    deadline.addInterval(timeoutMs / 1000, static_cast<int>(timeoutMs % 1000) * 1000000);
    while (d_pollingQueue->timedPopFront(&event, deadline) == 0) {
        if (event && !event->isInternal()) {
            return event;
        }
    }
    // A timeout is reported as an event of its own type rather than as an empty pointer.
    return SimpleEventList::create(EventImpl::TIMEOUT, d_allocator_p);
}

// Returns -1 when a handler is in use, otherwise the queue's own code when nothing could be taken;
// `*event` is written only on 0.
int SessionEventManager::tryNextEvent(std::shared_ptr<EventImpl>* event)
{
    if (!d_pollingQueue) {
        return -1;
    }
    std::shared_ptr<EventImpl> taken;
    for (;;) {
        const int rc = d_pollingQueue->tryPopFront(&taken);
        if (rc != 0) {
            return rc;
        }
        if (taken && !taken->isInternal()) {
            *event = std::move(taken);
            return 0;
        }
    }
}

// Includes slow-consumer events, but not a final event that is still held back.
std::uint64_t SessionEventManager::numPendingEvents() const
{
    foundation::LockGuard guard(&d_mutex);
    return d_pendingCount;
}

bool SessionEventManager::isSlow() const
{
    foundation::LockGuard guard(&d_mutex);
    return d_slow;
}

// Already true once a final event has been accepted, even while earlier events are waiting to be
// consumed.
bool SessionEventManager::isStopped() const
{
    foundation::LockGuard guard(&d_mutex);
    return d_stopped;
}

}  // namespace qvlink
