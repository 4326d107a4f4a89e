#ifndef SRC_EVENTS_EVENTIMPL_H
#define SRC_EVENTS_EVENTIMPL_H

// The two interfaces every event of the library is written against:
//  - `EventImpl`: an event: its type, the completion callbacks it carries
//    (run once when the session takes the event for delivery), whether it
//    is internal (it only carries callbacks and never reaches the
//    application), and the iterators over its messages;
//  - `MessageIteratorImpl`: walks the messages of one event.
//
// Events, iterators and messages are always shared objects (made through
// `std::make_shared`/`std::allocate_shared`): an iterator holds its event,
// so it stays valid however long the caller keeps it, and an event finds
// its own owner through `shared_from_this`.
//
// Each `createMessageIterator` makes an independent iterator positioned
// before the first message; iterating never changes the event. One
// iterator is used by one thread at a time; shared ownership counts are
// atomic, so events and messages may be released from any thread.

#include <memory>

#include "include/qvlink/qvlink.h"
#include "src/common/sharedhandle.h"

namespace qvlink {

class MessageImpl;

class MessageIteratorImpl : public SharedHandle {
  public:
    virtual ~MessageIteratorImpl();

    // The next message, or null once the messages are exhausted (and on
    // every later call). The iterator keeps its own reference to the
    // message it returned until the next call or its destruction.
    virtual std::shared_ptr<MessageImpl> next() = 0;
};

class EventImpl : public std::enable_shared_from_this<EventImpl>, public SharedHandle {
  public:
    // Event type numbers: those of the C interface.
    enum EventType {
        ADMIN = QVLINK_EVENTTYPE_ADMIN,
        SESSION_STATUS = QVLINK_EVENTTYPE_SESSION_STATUS,
        SUBSCRIPTION_STATUS = QVLINK_EVENTTYPE_SUBSCRIPTION_STATUS,
        REQUEST_STATUS = QVLINK_EVENTTYPE_REQUEST_STATUS,
        RESPONSE = QVLINK_EVENTTYPE_RESPONSE,
        PARTIAL_RESPONSE = QVLINK_EVENTTYPE_PARTIAL_RESPONSE,
        SUBSCRIPTION_DATA = QVLINK_EVENTTYPE_SUBSCRIPTION_DATA,
        SERVICE_STATUS = QVLINK_EVENTTYPE_SERVICE_STATUS,
        TIMEOUT = QVLINK_EVENTTYPE_TIMEOUT,
        AUTHORIZATION_STATUS = QVLINK_EVENTTYPE_AUTHORIZATION_STATUS,
        RESOLUTION_STATUS = QVLINK_EVENTTYPE_RESOLUTION_STATUS,
        TOPIC_STATUS = QVLINK_EVENTTYPE_TOPIC_STATUS,
        TOKEN_STATUS = QVLINK_EVENTTYPE_TOKEN_STATUS,
        // A request from the platform that a provider session's application
        // answers.
        REQUEST = QVLINK_EVENTTYPE_REQUEST
    };

    virtual ~EventImpl();

    // A new iterator positioned before the event's first message; it holds
    // a reference to this event. The event must be owned by a shared
    // pointer.
    virtual std::shared_ptr<MessageIteratorImpl> createMessageIterator() const = 0;

    // Runs the completion callbacks the event carries; the base does
    // nothing.
    virtual void runCallbacks();

    virtual int eventType() const = 0;

    // True when the event only carries callbacks and is never handed to
    // the application; the base returns false.
    virtual bool isInternal() const;
};

}  // namespace qvlink

#endif
