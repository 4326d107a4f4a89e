/*
 * Builds events from ready-made messages and callbacks, and walks their messages through one
 * iterator type. Each event hands the iterator a shared pointer to itself plus a raw pointer to
 * its message storage, so the first keeps the second valid. This requires the event to be owned by
 * a shared pointer before `createMessageIterator` is called. Callbacks are stored separately from
 * messages and run only through `runCallbacks`.
 */
#include "src/events/simpleevent.h"

#include <utility>

namespace qvlink {

// SimpleEventMessageIterator

SimpleEventMessageIterator::SimpleEventMessageIterator(std::shared_ptr<const EventImpl> event,
                                                       const std::shared_ptr<MessageImpl>* message)
: d_event(std::move(event))
, d_single_p(message)
, d_end(message ? 1 : 0)
{
    // Loads the first message ahead of time, since `next` hands out what is already in
    // `d_current`.
    advance();
}

SimpleEventMessageIterator::SimpleEventMessageIterator(std::shared_ptr<const EventImpl> event,
                                                       const Messages* messages)
: d_event(std::move(event))
, d_messages_p(messages)
, d_end(messages ? messages->size() : 0)
{
    advance();
}

SimpleEventMessageIterator::~SimpleEventMessageIterator() = default;

bool SimpleEventMessageIterator::advance()
{
    d_current.reset();
    if (d_position == d_end) {
        return false;
    }
    // Positions are indices, not addresses: the covered messages stay put
    // even when the event's vector grows after the iterator was made.
    d_current = d_single_p ? *d_single_p : (*d_messages_p)[d_position];
    ++d_position;
    return true;
}

std::shared_ptr<MessageImpl> SimpleEventMessageIterator::next()
{
    if (d_returned != d_current) {
        d_returned = d_current;
    }
    // With messages M1 and M2, the constructor loads M1. The first `next` returns M1 and loads M2,
    // the second returns M2 and clears `d_current`, and later calls return null.
    advance();
    return d_returned;
}

// SimpleEvent

SimpleEvent::SimpleEvent(int eventType, std::shared_ptr<MessageImpl> message,
                         const Callback& callback, foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_message(std::move(message))
, d_callback(callback)
, d_eventType(eventType)
{
}

SimpleEvent::~SimpleEvent() = default;

std::shared_ptr<MessageIteratorImpl> SimpleEvent::createMessageIterator() const
{
    // The address of `d_message` is never null, so the iterator has one position even for an event
    // without a message. That position then holds a null pointer, which `next` returns just as it
    // does at the end.
    return std::allocate_shared<SimpleEventMessageIterator>(
        foundation::StlAllocator<SimpleEventMessageIterator>(d_allocator_p), shared_from_this(),
        &d_message);
}

void SimpleEvent::runCallbacks()
{
    // Calling an empty `std::function` would throw, and the callback is optional.
    if (d_callback) {
        d_callback();
    }
}

// SimpleEventList

SimpleEventList::SimpleEventList(int eventType, foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_eventType(eventType)
, d_messages(d_allocator_p)
, d_callbacks(d_allocator_p)
{
}

SimpleEventList::~SimpleEventList() = default;

std::shared_ptr<SimpleEventList> SimpleEventList::create(int eventType,
                                                         foundation::Allocator* allocator)
{
    // Resolved once, so that the shared allocation and the list's own vectors use the same
    // allocator.
    foundation::Allocator* const chosen = foundation::AllocatorDefaults::choose(allocator);
    return std::allocate_shared<SimpleEventList>(foundation::StlAllocator<SimpleEventList>(chosen),
                                                 eventType, chosen);
}

void SimpleEventList::appendMessage(const std::shared_ptr<MessageImpl>& message,
                                    const Callback& callback)
{
    // A message that could not be made (its schema lacks it) is left out,
    // so that the event's readers never meet a null message.
    if (message) {
        d_messages.push_back(message);
    }
    // Independent of the message test: a callback given with a null message is still stored and
    // will run.
    if (callback) {
        d_callbacks.push_back(callback);
    }
}

void SimpleEventList::addCallback(const Callback& callback)
{
    if (callback) {
        d_callbacks.push_back(callback);
    }
}

std::shared_ptr<EventImpl> SimpleEventList::createInternalEvent() const
{
    std::shared_ptr<SimpleEventInternal> event = std::allocate_shared<SimpleEventInternal>(
        foundation::StlAllocator<SimpleEventInternal>(d_allocator_p), d_allocator_p);
    // These are copies, and this list keeps its own. Running both events would call each callback
    // twice, so a producer should queue just one of them.
    event->callbacks().assign(d_callbacks.begin(), d_callbacks.end());
    return event;
}

std::shared_ptr<MessageIteratorImpl> SimpleEventList::createMessageIterator() const
{
    return std::allocate_shared<SimpleEventMessageIterator>(
        foundation::StlAllocator<SimpleEventMessageIterator>(d_allocator_p), shared_from_this(),
        &d_messages);
}

void SimpleEventList::runCallbacks()
{
    // A callback must not add another to this same list, because growing the vector would
    // invalidate the loop's iterators.
    for (const Callback& callback : d_callbacks) {
        callback();
    }
}

// SimpleEventInternal

SimpleEventInternal::SimpleEventInternal(foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_callbacks(d_allocator_p)
{
}

SimpleEventInternal::~SimpleEventInternal() = default;

std::shared_ptr<MessageIteratorImpl> SimpleEventInternal::createMessageIterator() const
{
    // A bare `nullptr` would fit both iterator constructors. The cast selects the one for message
    // lists, which sets the end to 0.
    return std::allocate_shared<SimpleEventMessageIterator>(
        foundation::StlAllocator<SimpleEventMessageIterator>(d_allocator_p), shared_from_this(),
        static_cast<const SimpleEventMessageIterator::Messages*>(nullptr));
}

void SimpleEventInternal::runCallbacks()
{
    for (const Callback& callback : d_callbacks) {
        // Called without a test for emptiness, so whoever fills `callbacks()` must leave empty
        // ones out. `createInternalEvent` does, as its list never stores any.
        callback();
    }
}

}  // namespace qvlink
