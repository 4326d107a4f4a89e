/*
 * Builds test messages from schema definitions and reads them back with the properties the test
 * chose. `appendTestMessage` adds one record to the property list and one builder to the base's
 * message list, so equal indexes belong together. The iterator relies on that pairing: it takes
 * the root from the builder and the ids, time and flags from the record.
 */
#include "src/messagebuilding/writablegenericevent.h"

#include <utility>

#include "foundation/memory/allocator.h"
#include "src/elements/messageimpl.h"
#include "src/messagebuilding/publishmessageinfogeneric.h"
#include "src/schema/schemafielddefimpl.h"

namespace qvlink {

WritableGenericEvent::WritableGenericEvent(int eventType, foundation::Allocator* allocator)
: WritableEvent(e_TEST, nullptr, eventType, allocator)
{
}

WritableGenericEvent::~WritableGenericEvent() = default;

std::shared_ptr<MessageIteratorImpl> WritableGenericEvent::createMessageIterator() const
{
    return makeIterator<WritableGenericEventIterator, WritableGenericEvent>();
}

int WritableGenericEvent::appendTestMessage(const SchemaFieldDefImpl* definition,
                                            const MessageProperties& properties)
{
    d_properties.push_back(properties);
    const std::shared_ptr<FieldImpl> root =
        makePooledRoot(definition);
    // The event id comes from the definition, which must therefore not be null. The sequence
    // number stays unset and the topic null, as a test message has neither.
    addMessage(std::allocate_shared<PublishMessageInfoGeneric>(
        foundation::StlAllocator<PublishMessageInfoGeneric>(allocator()), root,
        definition->id(), PublishMessageInfo::SequenceNumber(), nullptr, 0,
        k_PLAIN_OPTIONS_WORD, allocator()));
    return 0;
}

// ----- WritableGenericEventIterator -------------------------------------------

WritableGenericEventIterator::WritableGenericEventIterator(
    std::shared_ptr<const WritableGenericEvent> event)
: d_event(std::move(event))
{
}

WritableGenericEventIterator::~WritableGenericEventIterator() = default;

std::shared_ptr<MessageImpl> WritableGenericEventIterator::next()
{
    // Drops the iterator's hold on the previous message; a caller that kept its own pointer still
    // has it.
    d_returned.reset();
    const auto& messages = d_event->messageArray();
    const std::vector<MessageProperties>& properties = d_event->properties();
    // The positions stay put at the end, so a further call returns null again unless messages were
    // appended meanwhile.
    if (d_messagePosition >= messages.size() || d_propertiesPosition >= properties.size()) {
        return nullptr;
    }
    const MessageProperties& record = properties[d_propertiesPosition];
    const std::vector<CorrelationId>& ids = record.correlationIds();
    std::optional<qvlink_TimePoint> timeReceived;
    if (record.timeReceived()) {
        timeReceived = *record.timeReceived();
    }
    // The ids are passed as a half-open range; a record without ids gives an empty one.
    std::shared_ptr<MessageImpl> message =
        createMessageImpl(messages[d_messagePosition]->element(), ids.data(),
                          ids.data() + ids.size(), timeReceived, std::nullopt,
                          d_event->allocator());
    message->setFragmentType(static_cast<std::uint8_t>(record.fragmentType()));
    message->setIsRecap(record.isRecap());
    message->setIsSolicited(record.isSolicitedRecap());
    message->setService(record.service());
    message->setRequestId(record.requestId());
    // Both positions advance together, and only once the message is complete, which keeps builder
    // and record paired.
    ++d_messagePosition;
    ++d_propertiesPosition;
    d_returned = std::move(message);
    return d_returned;
}

}  // namespace qvlink
