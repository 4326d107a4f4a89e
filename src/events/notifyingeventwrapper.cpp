/*
 * Forwards the event interface to a wrapped event and adds one action of its own, a notification
 * that follows the wrapped callbacks. The wrapper shares ownership of that event, so it remains
 * valid for as long as the wrapper does.
 */
#include "src/events/notifyingeventwrapper.h"

namespace qvlink {

std::shared_ptr<NotifyingEventWrapper> NotifyingEventWrapper::create(
    const std::shared_ptr<EventImpl>& event, const Notification& notification,
    foundation::Allocator* allocator)
{
    return std::allocate_shared<NotifyingEventWrapper>(
        foundation::StlAllocator<NotifyingEventWrapper>(allocator), event, notification);
}

NotifyingEventWrapper::NotifyingEventWrapper(const std::shared_ptr<EventImpl>& event,
                                             const Notification& notification)
: d_event(event)
, d_notification(notification)
{
}

NotifyingEventWrapper::~NotifyingEventWrapper() = default;

std::shared_ptr<MessageIteratorImpl> NotifyingEventWrapper::createMessageIterator() const
{
    return d_event->createMessageIterator();
}

int NotifyingEventWrapper::eventType() const
{
    return d_event->eventType();
}

bool NotifyingEventWrapper::isInternal() const
{
    return d_event->isInternal();
}

void NotifyingEventWrapper::runCallbacks()
{
    d_event->runCallbacks();
    // The atomic exchange lets just one caller see false, even when two threads arrive together.
    // The wrapped callbacks above have no such guard and run on each call.
    if (d_notification && !d_notified.exchange(true, std::memory_order_acq_rel)) {
        d_notification();
    }
}

}  // namespace qvlink
