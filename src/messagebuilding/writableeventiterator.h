#ifndef SRC_MESSAGEBUILDING_WRITABLEEVENTITERATOR_H
#define SRC_MESSAGEBUILDING_WRITABLEEVENTITERATOR_H

// `WritableEventIterator`: reads back the messages an application put into
// a writable event before the event is published: for each message builder
// of the event, in the order the messages were appended, a new message over
// the builder's root element (a flat builder decodes what it wrote into a
// fresh element tree each time) with an unset correlation id, no request id
// and the builder's fragment type; then null, on every later call too.
//
// The iterator holds its event, so the builders it walks stay alive for as
// long as the iterator does, however early the application releases the
// event; each message's root holds the event too, so a message stays
// readable for as long as it is kept. It keeps the message it returned last until the next call or its
// destruction. One thread at a time; no lock.

#include <cstddef>
#include <memory>

#include "src/events/eventimpl.h"

namespace qvlink {

class MessageImpl;
class WritableEvent;

class WritableEventIterator final : public MessageIteratorImpl {
  public:
    // An iterator over the messages of `event`, positioned before the
    // first.
    explicit WritableEventIterator(std::shared_ptr<const WritableEvent> event);
    ~WritableEventIterator() override;

    WritableEventIterator(const WritableEventIterator&) = delete;
    WritableEventIterator& operator=(const WritableEventIterator&) = delete;

    std::shared_ptr<MessageImpl> next() override;

  private:
    std::shared_ptr<const WritableEvent> d_event;
    bool d_started = false;
    std::size_t d_position = 0;
    std::shared_ptr<MessageImpl> d_current;
};

}  // namespace qvlink

#endif
