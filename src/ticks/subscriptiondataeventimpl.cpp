/*
 * Walks the events of a subscription-data payload and delivers each to the subscriptions
 * registered for its stream. An iterator copies the event's registry pointer when it is made, then
 * next() alternates between two sources: receivers still pending for the current event, and the
 * next event in the payload. For a new event, makeMessage looks up the stream under a read guard,
 * chooses service and definition, builds the root element and queues the remaining receivers;
 * decoding, where needed, follows after the guard is released. Later receivers share the elements
 * already built, so an event is decoded at most once per iterator.
 */
#include "src/ticks/subscriptiondataeventimpl.h"

#include <string>
#include <utility>

#include "foundation/logging/log.h"
#include "src/common/nameconstants.h"
#include "src/common/requestguid.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "src/ticks/subscriptioneventparser.h"
#include "src/ticks/unorderedindexedselfdescnavigatorelementimpl.h"

namespace qvlink {

namespace subscriptionDataEvent {

// Recap kinds of the extension word's bits 10-11.
constexpr unsigned k_KIND_NONE = 0;
// Kind 2 has no constant; recapInfo reports it as no recap.
constexpr unsigned k_KIND_UNSOLICITED = 1;
constexpr unsigned k_KIND_SOLICITED = 3;

// What a message says about its recap.
struct RecapInfo {
    // These defaults describe an ordinary tick, and recapInfo returns them unchanged for an event
    // with no extension word and no recap id.
    std::uint8_t d_fragmentType = MessageImpl::FRAGMENT_NONE;
    bool d_recap = false;
    bool d_solicited = false;
};

// The recap properties of the event under `header` in `service`, logging
// the inconsistent flag combinations of the recap event ids.
RecapInfo recapInfo(api::EventHeader header, const ServiceImpl& service)
{
    QV_LOG_SET_CATEGORY("qvlink.SubscriptionDataEventImpl_Iterator.next");
    RecapInfo info;
    const std::uint32_t eventId = header.eventId();
    const bool solicitedId = eventId == SubscriptionDataEventImpl::k_SOLICITED_RECAP_EVENT_ID;
    const bool unsolicitedId = eventId == SubscriptionDataEventImpl::k_UNSOLICITED_RECAP_EVENT_ID;
    // Without the extension word the event id alone decides, and the fragment type stays
    // FRAGMENT_NONE.
    if (!header.hasExtension()) {
        if (solicitedId || unsolicitedId) {
            QV_LOG_TRACE << "Received a recap message with eventId: " << eventId
                         << " but no 'extended2' header (and therefore"
                         << " no recap flags).";
            info.d_recap = true;
            info.d_solicited = solicitedId;
        }
        return info;
    }
    // For example, the word 0xD00 gives kind 3 (0xD00 >> 10) and fragment type 1 (0xD & 3), a
    // solicited recap; 0x600 gives kind 1 and fragment type 2, an unsolicited one.
    const std::uint32_t word = header.extensionDescriptor();
    const unsigned kind = (word >> 10) & 3u;
    info.d_fragmentType = static_cast<std::uint8_t>((word >> 8) & 3u);
    info.d_recap = kind == k_KIND_UNSOLICITED || kind == k_KIND_SOLICITED;
    info.d_solicited = kind == k_KIND_SOLICITED;
    // From here on the event id affects logging only; the flags win. Id 9999 with kind 1 is logged
    // and still reported as an unsolicited recap, so makeMessage gives it no request id.
    if (solicitedId && info.d_recap && !info.d_solicited) {
        QV_LOG_DEBUG << "Received a RECAP_TICK_TYPE message"
                     << " (eventId=9999) on service" << service.name().view()
                     << " which has 'extended2' header with"
                     << " 'isSolicited' flag to false.";
    }
    else if (unsolicitedId && info.d_solicited) {
        QV_LOG_DEBUG << "Received a FORCED_RECAP_TICK_TYPE message"
                     << " (eventId=10000) on service" << service.name().view()
                     << " which has 'extended2' header with 'isSolicited'"
                     << " flag to true.";
    }
    else if ((solicitedId || unsolicitedId) && kind == k_KIND_NONE) {
        QV_LOG_DEBUG << "Received a recap message with eventId=" << eventId
                     << " however no init paint flags"
                     << " were set in the 'extended2' header";
    }
    return info;
}

// A message's field element together with the service whose definitions
// and types it reads: the service is released only after the element, so
// the element never outlives what it reads, whichever holder goes last.
struct ElementOfService {
    std::shared_ptr<const ServiceImpl> d_service;
    FieldImpl d_element;

    // The definition must belong to the given service, because holding the service is what keeps
    // the raw pointer valid.
    ElementOfService(std::shared_ptr<const ServiceImpl> service,
                     const SchemaFieldDefImpl* definition, foundation::Allocator* allocator)
    : d_service(std::move(service))
    , d_element(definition, true, allocator)
    {
    }
};

// A message's lazy view together with what it reads: the service (its
// definitions and types) and the payload buffer holding the event. Both
// are released only after the view, so a message kept after its event is
// released still reads live memory.
struct NavigatorOfService {
    std::shared_ptr<const ServiceImpl> d_service;
    std::shared_ptr<const void> d_buffer;
    UnorderedIndexedSelfDescNavigatorElementImpl d_element;

    // The buffer must be the one the header points into, since the view reads the event in place
    // and holds no copy of it.
    NavigatorOfService(std::shared_ptr<const ServiceImpl> service,
                       std::shared_ptr<const void> buffer, api::EventHeader header,
                       const SchemaFieldDefImpl* definition)
    : d_service(std::move(service))
    , d_buffer(std::move(buffer))
    , d_element(header, definition,
                UnorderedIndexedSelfDescNavigatorElementImpl::k_INITIAL_CAPACITY)
    {
    }
};

}  // namespace subscriptionDataEvent

// ---------------------------------------------------------------------------
// SubscriptionDataEventImpl

SubscriptionDataEventImpl::SubscriptionDataEventImpl(
    const foundation::Blob& payload, const ConnectionContext& connection, Registry registry,
    RefreshFunction refresh, bool allowMultipleCorrelatorsPerMsg,
    const std::optional<qvlink_TimePoint>& receiveTime, bool adminMode,
    foundation::Allocator* allocator)
: d_blobListAllocator(d_blobListBuffer, sizeof d_blobListBuffer,
                      foundation::AllocatorDefaults::choose(allocator))
, d_payload(payload, &d_blobListAllocator)
, d_connection(connection)
, d_registry(std::move(registry))
, d_refresh(std::move(refresh))
, d_allowMultipleCorrelatorsPerMsg(allowMultipleCorrelatorsPerMsg)
, d_adminMode(adminMode)
, d_receiveTime(receiveTime)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
}

// Members are destroyed in reverse order of declaration, so the payload gives its buffer list back
// before d_blobListAllocator and the storage inside this object go.
SubscriptionDataEventImpl::~SubscriptionDataEventImpl() = default;

std::shared_ptr<MessageIteratorImpl> SubscriptionDataEventImpl::createMessageIterator() const
{
    // Needs the event to be owned by a shared_ptr already; an event on the stack cannot make
    // iterators.
    auto self = std::static_pointer_cast<const SubscriptionDataEventImpl>(shared_from_this());
    return std::allocate_shared<SubscriptionDataEventImpl_Iterator>(
        foundation::StlAllocator<SubscriptionDataEventImpl_Iterator>(d_allocator_p),
        std::move(self));
}

// Iterators made earlier keep the registry they copied. A refresh function that returns null
// leaves the event without a registry, and iterators made afterwards yield no messages.
void SubscriptionDataEventImpl::runCallbacks()
{
    if (!d_refresh) {
        return;
    }
    // Called before the lock is taken, so a slow refresh does not block registry() on other
    // threads.
    Registry refreshed = d_refresh();
    foundation::LockGuard guard(&d_registryLock);
    // The old registry ends up in the local, which is declared before the guard and therefore
    // released after the lock: if this was the last reference, its destruction runs unlocked.
    d_registry.swap(refreshed);
}

std::shared_ptr<SubscriptionDataLossEventImpl> SubscriptionDataEventImpl::createDataLossEvent(
    const std::shared_ptr<const AdminServiceHolder>& adminServiceHolder,
    foundation::Allocator* allocator) const
{
    foundation::Allocator* chosen = allocator ? allocator : d_allocator_p;
    // The registry is read through registry(), which takes the lock, so the loss event gets the
    // pointer that is current at this moment.
    const std::shared_ptr<SubscriptionDataLossEventImpl> loss =
        std::allocate_shared<SubscriptionDataLossEventImpl>(
            foundation::StlAllocator<SubscriptionDataLossEventImpl>(chosen), registry(), d_refresh,
            d_allowMultipleCorrelatorsPerMsg, adminServiceHolder, chosen);
    loss->addDroppedEvent(d_payload, d_connection);
    return loss;
}

// The pointer is used unchecked and must not be null.
int SubscriptionDataEventImpl::addToDataLossEvent(SubscriptionDataLossEventImpl* dataLoss) const
{
    return dataLoss->addDroppedEvent(d_payload, d_connection);
}

// Returns a copy made under the lock, so the caller's registry stays alive even if runCallbacks
// replaces it right after.
SubscriptionDataEventImpl::Registry SubscriptionDataEventImpl::registry() const
{
    foundation::LockGuard guard(&d_registryLock);
    return d_registry;
}

// ---------------------------------------------------------------------------
// SubscriptionDataEventImpl_Iterator

SubscriptionDataEventImpl_Iterator::SubscriptionDataEventImpl_Iterator(
    std::shared_ptr<const SubscriptionDataEventImpl> event)
: d_event(std::move(event))
, d_allocator_p(d_event->allocator())
, d_pendingAllocator(d_allocator_p)
, d_pending(foundation::StlAllocator<Receiver>(&d_pendingAllocator))
, d_events(d_event->payload(), d_allocator_p)
, d_singleBuffer(d_event->payload().numDataBuffers() == 1)
, d_registry(d_event->registry())
, d_correlationIds(foundation::StlAllocator<CorrelationId>(d_allocator_p))
{
    // The first receiver of an event goes straight into its message, so room for two covers events
    // with up to three receivers without growing the list.
    d_pending.reserve(2);
}

SubscriptionDataEventImpl_Iterator::~SubscriptionDataEventImpl_Iterator()
{
    // The pending list goes back to its allocator before that allocator
    // goes.
    d_pending.clear();
    // Clearing destroys the receivers but keeps the capacity; this asks the vector to return the
    // storage as well.
    d_pending.shrink_to_fit();
}

bool SubscriptionDataEventImpl_Iterator::advance()
{
    return d_singleBuffer ? d_events.nextEvent() : d_events.nextBlobEvent();
}

// Serves the receivers left over from the current event first, and moves on in the payload only
// when there are none.
std::shared_ptr<MessageImpl> SubscriptionDataEventImpl_Iterator::next()
{
    if (!d_pending.empty() && d_current) {
        // Copied before the pop destroys the slot. Taking from the back gives the order A, D, C, B
        // for receivers A, B, C, D, with A already served by makeMessage.
        const Receiver receiver = d_pending.back();
        d_pending.pop_back();
        // A count of one means that only this iterator holds the message, so nobody can see its
        // correlation id change. Otherwise a caller that kept the earlier message would find
        // another subscription's id in it.
        if (d_current.use_count() == 1) {
            d_current->setCorrelationId(receiver->correlationId());
        }
        else {
            std::optional<RequestGuid> noRequestId;
            std::shared_ptr<MessageImpl> copy =
                createMessageImpl(d_current->elements(), receiver->correlationId(),
                                  d_event->receiveTime(), noRequestId);
            // The new message starts with just the elements, the id and the receive time, so the
            // other properties are carried over one by one. A property newly set in makeMessage
            // must be added here too, or later receivers of the event would lose it.
            copy->setService(d_current->service());
            copy->setFragmentType(d_current->fragmentType());
            copy->setIsRecap(d_current->isRecap());
            copy->setIsSolicited(d_current->isSolicited());
            copy->setRequestId(d_current->requestId());
            // The owner travels with the pointer and size, so the copy also holds on to what the
            // bytes lie in.
            copy->setPrivateData(d_current->privateData(), d_current->privateDataSize(),
                                 d_current->privateDataOwner());
            d_current = std::move(copy);
        }
        return d_current;
    }
    // Receivers left without a current message belong to no event that can still be delivered, and
    // must not be paired with the next one.
    d_pending.clear();
    while (true) {
        // Let go before advancing, so the iterator holds no message once the end is reached.
        d_current.reset();
        // A null registry ends the iteration before any event is read.
        if (!d_registry || !advance()) {
            return nullptr;
        }
        // Null means that this event is skipped, not that the payload is finished, so the loop
        // goes on to the next one.
        if (std::shared_ptr<MessageImpl> message = makeMessage(d_events.header())) {
            d_current = std::move(message);
            return d_current;
        }
    }
}

std::shared_ptr<MessageImpl> SubscriptionDataEventImpl_Iterator::makeMessage(
    api::EventHeader header)
{
    QV_LOG_SET_CATEGORY("qvlink.SubscriptionDataEventImpl_Iterator.next");
    // The connection is part of the key, so equal stream ids on two connections find separate
    // entries.
    const SubscriptionRegistryStreamId key(static_cast<std::int64_t>(header.streamId()),
                                           d_event->connection());
    // These outlive the guarded block below, because parsing happens after it.
    std::shared_ptr<MessageImpl> message;
    std::shared_ptr<IElement> root;
    bool decode = true;
    {
        // The entry, its receiver list and the references taken from them are used only while this
        // guard lives. Whatever is needed later is put into the message or d_pending before the
        // block ends, which lets the decoding run without holding up the registry.
        SubscriptionRegistryReadGuard guard(*d_registry);
        const SubscriptionRegistryEntry* entry = d_registry->lookup(key);
        // The check for an empty list also makes front() below valid.
        if (entry == nullptr || entry->d_receivers.empty()) {
            return nullptr;
        }
        const auto& receivers = entry->d_receivers;
        const Receiver& first = receivers.front();

        // The first receiver's service supplies the definitions and is set on the message for all
        // receivers of the event.
        std::shared_ptr<ServiceImpl> service = first->service();
        if (service && d_event->adminMode()) {
            const std::shared_ptr<const AdminServiceHolder>& holder =
                service->adminServiceHolder();
            // Without a holder the service becomes null and the event is skipped below; there is
            // no fallback to the ordinary service.
            service = holder ? holder->adminService() : nullptr;
        }
        if (!service) {
            return nullptr;
        }
        const EventDefinitionEntry* definition = findDefinition(*service, header);
        if (definition == nullptr) {
            QV_LOG_TRACE << "Failed to retrieve SchemaFieldDefImpl for EventID: "
                         << header.eventId() << " on Service " << service->name().view()
                         << ". Dropping Event.";
            return nullptr;
        }
        const subscriptionDataEvent::RecapInfo recap =
            subscriptionDataEvent::recapInfo(header, *service);
        std::optional<RequestGuid> requestId;
        // Ordinary ticks and unsolicited recaps carry no request id, even if the stream's entry
        // has one.
        if (recap.d_solicited) {
            requestId = entry->d_requestId;
        }

        // A self-describing event in one buffer is read in place by a lazy
        // view; everything else is decoded into a field element.
        if (!StartupValues::forceFieldImpl() && d_singleBuffer &&
            header.formatCode() == api::EventFormat::SELF_DESCRIBING) {
            QV_LOG_TRACE << "Create message data using "
                         << "UnorderedIndexedSelfDescNavigatorElementImpl";
            using Holder = subscriptionDataEvent::NavigatorOfService;
            // Index 0 is the whole payload here, since this branch requires exactly one buffer. An
            // event that crossed buffers could not be read in place.
            const foundation::BlobBuffer& buffer = d_event->payload().buffer(0);
            const auto holder = std::allocate_shared<Holder>(
                foundation::StlAllocator<Holder>(d_allocator_p), service,
                std::shared_ptr<const void>(buffer.buffer()), header,
                definition->definition().get());
            // Points at the view but owns the holder, so whoever keeps the root also keeps the
            // service and the buffer.
            root = std::shared_ptr<IElement>(holder, &holder->d_element);
            // The view reads fields when they are asked for, so there is nothing to parse up
            // front.
            decode = false;
        }
        else {
            QV_LOG_TRACE << "Create message data using FieldImpl";
            using Holder = subscriptionDataEvent::ElementOfService;
            const auto holder = std::allocate_shared<Holder>(
                foundation::StlAllocator<Holder>(d_allocator_p), service,
                definition->definition().get(), d_allocator_p);
            root = std::shared_ptr<FieldImpl>(holder, &holder->d_element);
        }

        if (d_event->allowMultipleCorrelatorsPerMsg()) {
            // Reused from event to event to save allocations, hence the clear. In this mode
            // d_pending stays as next() left it, empty, so the following call moves straight to
            // the next event.
            d_correlationIds.clear();
            for (const Receiver& receiver : receivers) {
                d_correlationIds.push_back(receiver->correlationId());
            }
            message = createMessageImpl(root, d_correlationIds.data(),
                                        d_correlationIds.data() + d_correlationIds.size(),
                                        d_event->receiveTime(), requestId, d_allocator_p);
        }
        else {
            message = createMessageImpl(root, first->correlationId(), d_event->receiveTime(),
                                        requestId);
            // With a single receiver the range is empty and the next call advances. The list holds
            // shared pointers, so the receivers remain usable after the guard is gone.
            d_pending.assign(receivers.begin() + 1, receivers.end());
        }
        message->setService(service);
        message->setFragmentType(recap.d_fragmentType);
        message->setIsRecap(recap.d_recap);
        message->setIsSolicited(recap.d_solicited);
    }
    if (decode) {
        // Fills the elements before next() hands the message out; messages made later for other
        // receivers of this event share them already filled.
        SubscriptionEventParser::parseEvent(message.get(), header, &d_event->payload());
    }
    return message;
}

// The mapping is consulted in admin mode only; otherwise the entry found by the header's id is the
// answer.
const EventDefinitionEntry* SubscriptionDataEventImpl_Iterator::findDefinition(
    const ServiceImpl& service, api::EventHeader header) const
{
    const EventDefinitionEntry* entry = service.eventDefinitions().findById(header.eventId());
    if (entry == nullptr || !entry->definition() || !d_event->adminMode()) {
        return entry;
    }
    std::string mapped;
    // An admin event without the property is read with its own definition.
    if (!entry->findProperty("msgTypeMapping", &mapped)) {
        return entry;
    }
    // Followed for one step: a mapping property on the target itself is not looked at. The header
    // keeps its original id, so recapInfo still judges the event by that id and not by the
    // target's.
    const EventDefinitionEntry* target = service.eventDefinitions().find(Name(mapped));
    if (target == nullptr || !target->definition()) {
        QV_LOG_SET_CATEGORY("qvlink.SubscriptionDataEventImpl.admin");
        QV_LOG_ERROR << "Failed to retrieve " << mapped << " event. Dropping received "
                     << entry->definition()->name().view() << " event.";
        // Null makes makeMessage drop the event, rather than read it with the definition that the
        // mapping was meant to replace.
        return nullptr;
    }
    return target;
}

}  // namespace qvlink
