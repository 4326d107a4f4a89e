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
    // Event type numbers.
    enum EventType {
        ADMIN = 1,
        SESSION_STATUS = 2,
        SUBSCRIPTION_STATUS = 3,
        REQUEST_STATUS = 4,
        RESPONSE = 5,
        PARTIAL_RESPONSE = 6,
        SUBSCRIPTION_DATA = 8,
        SERVICE_STATUS = 9,
        TIMEOUT = 10,
        AUTHORIZATION_STATUS = 11,
        RESOLUTION_STATUS = 12,
        TOPIC_STATUS = 13,
        TOKEN_STATUS = 14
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
