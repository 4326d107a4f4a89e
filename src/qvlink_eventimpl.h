#ifndef SRC_QVLINK_EVENTIMPL_H
#define SRC_QVLINK_EVENTIMPL_H

// Events as the routing components see them: an event's type, the
// callbacks attached to it, its messages read through their element
// interface, and the list event they build and publish. The
// implementations come with the event subsystem.

#include <cstddef>
#include <memory>

#include "src/qvlink_messageimpl.h"
#include "src/qvlink_routingelements.h"

namespace qvlink {

class EventImpl {
  public:
    enum EventType {
        SESSION_STATUS = 2,
        SUBSCRIPTION_STATUS = 3,
        SUBSCRIPTION_DATA = 8,
        SERVICE_STATUS = 9
    };

    virtual ~EventImpl();

    // Runs the callbacks attached to the event (each message's callback of
    // a list event).
    virtual void runCallbacks() = 0;

    // One of `EventType`, or another event type.
    virtual int eventType() const = 0;

    // The event's messages, read through their element interface.
    virtual std::size_t numMessages() const = 0;
    virtual const RoutingElement& message(std::size_t index) const = 0;
};

// An event of a given type holding a list of messages; made shared.
class SimpleEventList : public EventImpl {
  public:
    // Appends `message`; a message that carries a correlation id is also
    // listed for delivery by correlation.
    virtual void appendMessage(const std::shared_ptr<MessageImpl>& message) = 0;
};

}  // namespace qvlink

#endif
