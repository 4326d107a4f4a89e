#ifndef SRC_MESSAGEBUILDING_WRITABLEGENERICEVENT_H
#define SRC_MESSAGEBUILDING_WRITABLEGENERICEVENT_H

// `WritableGenericEvent`: the event of the test utility: any event type, no
// service, messages built from schema definitions by `appendTestMessage`,
// each with the `MessageProperties` the test wants it to carry (correlation
// ids, recap and fragment type, time received, service, request id). The
// publishing appends and `setResponseMessage` are not supported.
//
// The root elements come, with their shared records, from a process-wide
// pool of their own; their contents from the event's allocator.
//
// `WritableGenericEventIterator` walks the builders and the properties in
// step and yields one message per builder, carrying the properties; it
// holds the event, so it stays usable after the event's release.
//
// Concurrency: filled by one thread; read only after it was handed over.

#include <memory>
#include <optional>
#include <vector>

#include "src/elements/messageproperties.h"
#include "src/events/eventimpl.h"
#include "src/messagebuilding/writableevent.h"

namespace qvlink {

class SchemaFieldDefImpl;

class WritableGenericEvent final : public WritableEvent {
  public:
    // An empty event of `eventType` (any value).
    explicit WritableGenericEvent(int eventType, foundation::Allocator* allocator = nullptr);
    ~WritableGenericEvent() override;

    std::shared_ptr<MessageIteratorImpl> createMessageIterator() const override;


    // Appends a message over a new writable root of `definition` (which
    // must outlive the event's messages) carrying a copy of `properties`;
    // returns 0.
    int appendTestMessage(const SchemaFieldDefImpl* definition,
                          const MessageProperties& properties);

    // One record per message, in the messages' order.
    const std::vector<MessageProperties>& properties() const { return d_properties; }

  private:
    std::vector<MessageProperties> d_properties;
};

class WritableGenericEventIterator final : public MessageIteratorImpl {
  public:
    explicit WritableGenericEventIterator(std::shared_ptr<const WritableGenericEvent> event);
    ~WritableGenericEventIterator() override;

    std::shared_ptr<MessageImpl> next() override;

  private:
    std::shared_ptr<const WritableGenericEvent> d_event;
    std::size_t d_messagePosition = 0;
    std::size_t d_propertiesPosition = 0;
    std::shared_ptr<MessageImpl> d_returned;
};

}  // namespace qvlink

#endif
