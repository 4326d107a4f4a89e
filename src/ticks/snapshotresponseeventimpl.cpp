/*
 * Answers a snapshot request by decoding a single event out of a shared payload, on demand. The
 * event object just stores its inputs, and each iterator takes copies of them, so the work happens
 * in the first next() call. There the stored offset leads to an event header, the header's id to a
 * definition in the service, and the definition to an empty root element that the parser fills. A
 * failure at one of these steps ends the iteration with null instead of a message.
 */
#include "src/ticks/snapshotresponseeventimpl.h"

#include <vector>

#include "foundation/logging/log.h"
#include "foundation/logging/logmessage.h"
#include "groups/api/ticks/subscriptiondatamsgiterator.h"
#include "src/common/logattributes.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/services/serviceimpl.h"
#include "src/ticks/subscriptioneventparser.h"

namespace qvlink {

namespace snapshotResponseDetail {

// The root of a snapshot message with the service whose dictionary owns
// its definition.
struct Root {
    // Declared before the element so that it is destroyed after it: the element is built on a raw
    // definition pointer that this service keeps alive.
    std::shared_ptr<ServiceImpl> service;
    FieldImpl element;

    Root(std::shared_ptr<ServiceImpl> owner, const SchemaFieldDefImpl* definition,
         foundation::Allocator* allocator)
    : service(std::move(owner)), element(definition, true, allocator)
    {
    }
};

}  // namespace snapshotResponseDetail

// --- SnapshotResponseEventImpl -----------------------------------------------

SnapshotResponseEventImpl::SnapshotResponseEventImpl(const foundation::Blob& payload,
                                                     int eventPosition,
                                                     const CorrelationId& correlationId,
                                                     int isFinal,
                                                     const std::shared_ptr<ServiceImpl>& service,
                                                     foundation::Allocator* allocator)
: d_payload(payload, foundation::AllocatorDefaults::choose(allocator))
, d_eventPosition(eventPosition)
, d_correlationId(correlationId)
, d_isFinal(isFinal)
, d_service(service)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
}

SnapshotResponseEventImpl::~SnapshotResponseEventImpl() = default;

// The iterator's memory comes from d_allocator_p, so that allocator must outlive the last
// reference to the iterator, even when the event itself is already gone.
std::shared_ptr<MessageIteratorImpl> SnapshotResponseEventImpl::createMessageIterator() const
{
    return std::allocate_shared<SnapshotResponseEventImpl_Iterator>(
        foundation::StlAllocator<SnapshotResponseEventImpl_Iterator>(d_allocator_p), d_payload,
        d_eventPosition, d_correlationId, d_service, d_allocator_p);
}

// Nothing to refresh here: the service and the correlation id are fixed at construction.
void SnapshotResponseEventImpl::runCallbacks()
{
}

// --- SnapshotResponseEventImpl_Iterator --------------------------------------

SnapshotResponseEventImpl_Iterator::SnapshotResponseEventImpl_Iterator(
    const foundation::Blob& payload, int eventPosition, const CorrelationId& correlationId,
    const std::shared_ptr<ServiceImpl>& service, foundation::Allocator* allocator)
: d_payload(payload, foundation::AllocatorDefaults::choose(allocator))
, d_eventPosition(eventPosition)
, d_correlationId(correlationId)
, d_service(service)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
}

SnapshotResponseEventImpl_Iterator::~SnapshotResponseEventImpl_Iterator() = default;

std::shared_ptr<MessageImpl> SnapshotResponseEventImpl_Iterator::makeMessage()
{
    QV_LOG_SET_CATEGORY("qvlink.SubscriptionDataEventImpl.admin");

    // An offset before the first event can name no event.
    if (d_eventPosition < 8) {
        return {};
    }
    // The check above has ruled out negative positions, so the cast keeps the value: 7 has already
    // returned null, while 8 arrives here as 8. The list is declared before the walker that
    // receives its address, and so outlives it.
    const std::vector<std::uint32_t> offsets{static_cast<std::uint32_t>(d_eventPosition)};
    api::SubscriptionDataMsgIterator events(d_payload, &offsets, d_allocator_p);
    const bool found = events.isOneBuffer() ? events.nextEvent() : events.nextBlobEvent();
    if (!found) {
        return {};
    }
    const api::EventHeader header = events.header();
    const std::uint32_t eventId = header.eventId();
    // A null service gives a null entry and so takes the same logged path as an unknown event id.
    const EventDefinitionEntry* entry =
        d_service ? d_service->eventDefinitions().findById(eventId) : nullptr;
    if (!entry || !entry->definition()) {
        foundation::LogMessage message;
        message << "Cannot find the message definition for event Id: " << eventId
                << " in the service schema. "
                << "Dropping the snapshot response for correlation id: "
                << correlationIdAttribute(d_correlationId);
        QV_LOG_ERROR << message;
        return {};
    }

    using snapshotResponseDetail::Root;
    const std::shared_ptr<Root> root =
        std::allocate_shared<Root>(foundation::StlAllocator<Root>(d_allocator_p), d_service,
                                   entry->definition().get(), d_allocator_p);
    // The pointer handed over addresses the element but shares ownership of the whole Root, so a
    // message that outlives this iterator still keeps the service and its definitions alive.
    std::shared_ptr<MessageImpl> message =
        createMessageImpl(std::shared_ptr<IElement>(root, &root->element), d_correlationId);
    // The walker (and any scratch copy of an event that crossed buffers)
    // lives until the parse is done; private data the message keeps shares
    // the payload buffer it lies in, or is copied.
    SubscriptionEventParser::parseEvent(message.get(), header, &d_payload);
    return message;
}

std::shared_ptr<MessageImpl> SnapshotResponseEventImpl_Iterator::next()
{
    if (d_done) {
        // Drops the iterator's own reference; a caller that kept the message still has it.
        d_message.reset();
        return {};
    }
    // Set before the attempt, so a failed one is not repeated and its error is logged once per
    // iterator.
    d_done = true;
    d_message = makeMessage();
    return d_message;
}

}  // namespace qvlink
