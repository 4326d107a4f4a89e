#ifndef SRC_EVENTS_SIMPLEEVENT_H
#define SRC_EVENTS_SIMPLEEVENT_H

// Events that are plain containers of messages the library built itself
// (admin, service status, token status, time-out events):
//  - `SimpleEvent`: one message and an optional callback;
//  - `SimpleEventList`: messages and callbacks in append order (an empty
//    callback is never stored);
//  - `SimpleEventMessageIterator`: walks the messages either held when it
//    was made;
//  - `SimpleEventInternal`: an internal event that only carries callbacks
//    (no messages, event type 0), made by
//    `SimpleEventList::createInternalEvent` for a producer that has
//    callbacks but no messages, so the callbacks still run in queue order
//    while nothing reaches the application.
//
// Every object here is made shared in one allocation from its event's
// allocator. An iterator holds its event and covers the messages present
// when it was made. The events are not synchronised: messages are appended
// only while no consumer can take the event or iterate over it.

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/memory/allocator.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventimpl.h"

namespace qvlink {

class SimpleEventMessageIterator : public MessageIteratorImpl {
  public:
    using Messages =
        std::vector<std::shared_ptr<MessageImpl>,
                    foundation::StlAllocator<std::shared_ptr<MessageImpl>>>;

    // Over the single `message` (which `event` holds).
    SimpleEventMessageIterator(std::shared_ptr<const EventImpl> event,
                               const std::shared_ptr<MessageImpl>* message);

    // Over the messages of `messages` present now (which `event` holds); a
    // null `messages` means none.
    SimpleEventMessageIterator(std::shared_ptr<const EventImpl> event,
                               const Messages* messages);

    ~SimpleEventMessageIterator() override;

    std::shared_ptr<MessageImpl> next() override;

  private:
    // Moves the message at the position into `d_current`; false at the end.
    bool advance();

    std::shared_ptr<const EventImpl> d_event;
    const std::shared_ptr<MessageImpl>* d_single_p = nullptr;
    const Messages* d_messages_p = nullptr;
    std::size_t d_position = 0;
    std::size_t d_end = 0;
    std::shared_ptr<MessageImpl> d_current;
    std::shared_ptr<MessageImpl> d_returned;
};

class SimpleEvent : public EventImpl {
  public:
    using Callback = std::function<void()>;

    // A null allocator means the default.
    SimpleEvent(int eventType, std::shared_ptr<MessageImpl> message,
                const Callback& callback = Callback(),
                foundation::Allocator* allocator = nullptr);
    ~SimpleEvent() override;

    // Over the one message; an event without a message yields none.
    std::shared_ptr<MessageIteratorImpl> createMessageIterator() const override;

    // The callback when set.
    void runCallbacks() override;

    int eventType() const override { return d_eventType; }

    const std::shared_ptr<MessageImpl>& message() const { return d_message; }
    foundation::Allocator* allocator() const { return d_allocator_p; }

  private:
    foundation::Allocator* d_allocator_p;
    std::shared_ptr<MessageImpl> d_message;
    Callback d_callback;
    int d_eventType;
};

class SimpleEventList : public EventImpl {
  public:
    using Callback = std::function<void()>;
    using Messages = SimpleEventMessageIterator::Messages;
    using Callbacks = std::vector<Callback, foundation::StlAllocator<Callback>>;

    // No messages and no callbacks; a null allocator means the default.
    explicit SimpleEventList(int eventType, foundation::Allocator* allocator = nullptr);
    ~SimpleEventList() override;

    // A new shared list made in one allocation from `allocator` (the
    // default when null).
    static std::shared_ptr<SimpleEventList> create(int eventType,
                                                   foundation::Allocator* allocator = nullptr);

    // Appends `message` when it is not null, and `callback` when it is not
    // empty.
    void appendMessage(const std::shared_ptr<MessageImpl>& message,
                       const Callback& callback = Callback());

    // Appends `callback` when it is not empty.
    void addCallback(const Callback& callback);

    // A new internal event holding copies of this list's callbacks, made
    // from this list's allocator.
    std::shared_ptr<EventImpl> createInternalEvent() const;

    // Over the messages appended so far.
    std::shared_ptr<MessageIteratorImpl> createMessageIterator() const override;

    // Every callback in append order.
    void runCallbacks() override;

    int eventType() const override { return d_eventType; }

    const Messages& messages() const { return d_messages; }
    std::size_t numCallbacks() const { return d_callbacks.size(); }
    foundation::Allocator* allocator() const { return d_allocator_p; }

  private:
    foundation::Allocator* d_allocator_p;
    int d_eventType;
    Messages d_messages;
    Callbacks d_callbacks;
};

class SimpleEventInternal : public EventImpl {
  public:
    using Callback = SimpleEventList::Callback;
    using Callbacks = SimpleEventList::Callbacks;

    // No callbacks yet; a null allocator means the default.
    explicit SimpleEventInternal(foundation::Allocator* allocator = nullptr);
    ~SimpleEventInternal() override;

    // The callbacks the event runs, in order; filled by its maker.
    Callbacks& callbacks() { return d_callbacks; }

    // Yields no messages.
    std::shared_ptr<MessageIteratorImpl> createMessageIterator() const override;

    // Every callback in order.
    void runCallbacks() override;

    // 0.
    int eventType() const override { return 0; }

    // True.
    bool isInternal() const override { return true; }

  private:
    foundation::Allocator* d_allocator_p;
    Callbacks d_callbacks;
};

}  // namespace qvlink

#endif
