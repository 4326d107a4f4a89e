// The authorization manager's answers to what the server pushes and to
// failed sends: authorization updates (revocations and entitlement
// changes), the retry decision, the IO-error cache, and the parts of its
// multi-part messages.

#include "src/auth/authorizationmanager.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "foundation/buffers/blobutil.h"
#include "foundation/logging/logmessage.h"
#include "foundation/system/byteorder.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/wire/optiontype.h"
#include "src/common/datetimeutil.h"
#include "src/common/logattributes.h"
#include "src/common/logtext.h"
#include "src/common/userhandleimpl.h"
#include "src/elements/elementberutil.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/simpleevent.h"
#include "src/requests/sessionutil.h"
#include "src/services/serviceimpl.h"

namespace qvlink {

namespace {

// The destination of an authorization update: the first entry of its
// address list is one word of header (its length in words, 3, and its
// kind, 0) and the identity's 8-byte tag.
constexpr int k_UPDATE_DEST_ADDR_ENTRY_WORDS = 3;
constexpr int k_UPDATE_GUID_OPTION_WORDS = RequestGuid::k_NUM_BYTES / 4;

const char k_INVALID_UPDATE[] = "Invalid authorization update response.";
const char k_UNDECODABLE_UPDATE_MESSAGE[] = "Failed to decode authorization update message.";

// What the prolog of an authorization update says: the identity's sequence
// number (from the last valid DEST_ADDR option) and the request identifier
// (from the last GUID option).
struct UpdateAddress {
    std::optional<std::int32_t> d_sequenceNumber;
    std::optional<RequestGuid> d_requestId;
};

// The identity's sequence number from a DEST_ADDR option's value, or none
// when its first entry is not a kind-0 entry of 8 data bytes.
std::optional<std::int32_t> destinationSequenceNumber(const api::OptionIterator& option)
{
    if (option.numWords() < k_UPDATE_DEST_ADDR_ENTRY_WORDS) {
        return std::nullopt;
    }
    const unsigned char* entry = option.value();
    if (foundation::loadBigEndian<std::uint16_t>(entry) != k_UPDATE_DEST_ADDR_ENTRY_WORDS ||
        foundation::loadBigEndian<std::uint16_t>(entry + 2) != 0) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(foundation::loadBigEndian<std::uint32_t>(entry + 4));
}

// The event definition of `service` that carries `eventId`, or null.
const SchemaFieldDefImpl* eventDefinitionById(const ServiceImpl* service, std::int32_t eventId)
{
    if (!service) {
        return nullptr;
    }
    const EventDefinitionMap& events = service->eventDefinitions();
    for (std::size_t i = 0; i < events.size(); ++i) {
        const EventDefinitionEntry* entry = events.at(i);
        const std::vector<std::int64_t>& ids = entry->eventIds();
        if (std::find(ids.begin(), ids.end(), static_cast<std::int64_t>(eventId)) != ids.end()) {
            return entry->definition().get();
        }
    }
    return nullptr;
}

// The message element of an update, with the service that defines it: it
// lives as long as a message made over it.
struct UpdateElement {
    UpdateElement(const std::shared_ptr<ServiceImpl>& service, const SchemaFieldDefImpl* definition,
                  foundation::Allocator* allocator)
    : d_service(service)
    , d_root(definition, true, allocator)
    {
    }

    std::shared_ptr<ServiceImpl> d_service;
    FieldImpl d_root;
};

std::vector<int> updateIntList(const api::List<int>& values)
{
    return std::vector<int>(values.begin(), values.end());
}

}  // namespace

// ---- authorization updates ----

void AuthorizationManager::processAuthorizationUpdate(const api::MessageProlog& prolog,
                                                      const foundation::Blob& payload,
                                                      const ConnectionContext& connection)
{
    QV_LOG_SET_HOLDER(d_logger);
    UpdateAddress address;
    const api::OptionIterator end = prolog.endOptions();
    for (api::OptionIterator option = prolog.begin(); option != end; ++option) {
        if (option.type() == api::OptionType::PROTOCOL_OPTION_DEST_ADDR) {
            const std::optional<std::int32_t> sequenceNumber = destinationSequenceNumber(option);
            if (!sequenceNumber) {
                QV_LOG_ERROR << composeLogText("Invalid destination address",
                                               connectionContextAttribute(connection));
                continue;
            }
            address.d_sequenceNumber = sequenceNumber;
        }
        else if (option.type() == api::OptionType::PROTOCOL_OPTION_GUID &&
                 option.numWords() == k_UPDATE_GUID_OPTION_WORDS) {
            address.d_requestId.emplace(option.value());
        }
    }
    const std::optional<RequestGuid>& requestId = address.d_requestId;
    const foundation::NullableValue<RequestGuid> loggedRequestId =
        requestId ? foundation::NullableValue<RequestGuid>(*requestId)
                  : foundation::NullableValue<RequestGuid>();
    if (!address.d_sequenceNumber) {
        QV_LOG_ERROR << composeLogText("PROTOCOL_OPTION_DEST_ADDR not found",
                                       connectionContextAttribute(connection),
                                       requestIdAttribute(loggedRequestId));
        return;
    }
    const std::vector<MessagePart> parts = splitMessageParts(payload);

    d_mutex.lock();
    const HandlePtr handle = d_handleRegistry.find(*address.d_sequenceNumber, connection);
    if (!handle) {
        std::ostringstream text;
        text << "Ignoring authorization update for identity " << *address.d_sequenceNumber
             << " which does not have an active authorization request";
        QV_LOG_WARN << composeLogText(text.str(), connectionContextAttribute(connection),
                                      requestIdAttribute(loggedRequestId));
        d_mutex.unlock();
        return;
    }
    const std::shared_ptr<UserHandleImpl> identity = handle->d_identity;
    if (parts.empty()) {
        // The one failure published with the mutex held: nothing was
        // changed, and the event goes to the event publisher.
        publishRequestFailure(noticeEventType(*identity, k_REQUEST_STATUS_EVENT),
                              k_REQUEST_FAILURE_ADMIN_MESSAGE, -1, k_INVALID_UPDATE, requestId,
                              CorrelationId(), nullptr, nullptr);
        d_mutex.unlock();
        return;
    }
    api::protocol::AuthorizationUpdate update(d_allocator_p);
    if (SessionUtil::decodeBer(&update, SessionUtil::k_BER_ENCODING, parts.front().d_data) != 0) {
        QV_LOG_ERROR << composeLogText("Failed to decode entitlement update message.",
                                       connectionContextAttribute(connection));
        d_mutex.unlock();
        return;
    }
    const RecordPtr record = d_userRequestRegistry->findByIdentity(identity.get());
    const RequestList copied = record ? record->d_requests : RequestList();

    bool revoked = false;
    RequestList failed;
    const api::protocol::AuthorizationUpdateInfo& data = update.data();
    if (data.isRevokedValue()) {
        handleFailed(handle, &failed);
        handle->d_contextId = 0;
        revoked = true;
        // The revoked request is never answered now: it no longer holds up
        // the completion of the connection it was sent on.
        removeFailoverRequest(handle);
    }
    else if (data.isEidChangedValue()) {
        const api::protocol::AuthorizationEidChangedValue& changed = data.eidChanged();
        const std::vector<int> consumedServices = updateIntList(changed.consumesvcs());
        const std::vector<int> newEids = updateIntList(changed.neweids());
        if (changed.removeall()) {
            identity->setEntitlements({consumedServices, {}, newEids, {}, {}, {}});
        }
        else {
            identity->addEntitlements({consumedServices, {}, newEids, {}, {}, {}});
        }
    }
    runReadyCompletions();
    d_mutex.unlock();

    if (parts.size() >= 2) {
        const std::shared_ptr<ServiceImpl>& service = handle->d_service;
        const SchemaFieldDefImpl* definition = eventDefinitionById(service.get(), update.eventId());
        if (!definition) {
            std::ostringstream text;
            text << "Bad eventId " << update.eventId();
            QV_LOG_ERROR << composeLogText(text.str(), connectionContextAttribute(connection));
            return;
        }
        const auto element = std::allocate_shared<UpdateElement>(
            foundation::StlAllocator<UpdateElement>(d_allocator_p), service, definition,
            d_allocator_p);
        if (SessionUtil::decodeBer(&element->d_root, SessionUtil::k_BER_ENCODING,
                                   parts[1].d_data) != 0) {
            QV_LOG_ERROR << composeLogText(k_UNDECODABLE_UPDATE_MESSAGE,
                                           connectionContextAttribute(connection));
            publishRequestFailure(noticeEventType(*identity, k_REQUEST_STATUS_EVENT),
                                  k_REQUEST_FAILURE_ADMIN_MESSAGE, -1,
                                  k_UNDECODABLE_UPDATE_MESSAGE, requestId, CorrelationId(),
                                  nullptr, nullptr);
            return;
        }
        const std::shared_ptr<IElement> root(element, &element->d_root);
        for (const RequestPtr& request : copied) {
            qvlink_TimePoint received = 0;
            qvlink_HighResolutionClock_now(&received);
            std::shared_ptr<MessageImpl> message =
                createMessageImpl(root, request->d_correlationId, received, requestId);
            message->setService(service);
            const auto event = std::allocate_shared<SimpleEvent>(
                foundation::StlAllocator<SimpleEvent>(d_allocator_p), k_AUTHORIZATION_STATUS_EVENT,
                std::move(message), SimpleEvent::Callback(), d_allocator_p);
            trace(*event, service);
            // Update messages always go to the event publisher, whatever
            // queue the request was sent with.
            deliver(event, nullptr);
        }
    }

    if (revoked) {
        notifyFailureCallbacks(failed, identity, requestId);
        d_mutex.lock();
        sendQueuedRequest(identity);
        d_mutex.unlock();
    }
}

// ---- message parts ----

std::vector<AuthorizationManager::MessagePart> AuthorizationManager::splitMessageParts(
    const foundation::Blob& payload)
{
    std::vector<MessagePart> parts;
    const int length = payload.dataLength();
    int offset = 0;
    while (offset < length) {
        unsigned char header[12] = {};
        const int available = std::min(length - offset, static_cast<int>(sizeof header));
        foundation::BlobUtil::copy(reinterpret_cast<char*>(header), payload, offset, available);
        const std::uint64_t dataLength = foundation::loadBigEndian<std::uint32_t>(header);
        MessagePart part;
        part.d_type = foundation::loadBigEndian<std::uint32_t>(header + 8);
        const std::uint64_t dataStart = static_cast<std::uint64_t>(offset) +
                                        k_MESSAGE_PART_HEADER_LENGTH;
        const std::uint64_t partEnd = dataStart + dataLength;
        if (dataStart < static_cast<std::uint64_t>(length)) {
            const int end = static_cast<int>(std::min<std::uint64_t>(partEnd, length));
            foundation::BlobUtil::append(&part.d_data, payload, static_cast<int>(dataStart),
                                         end - static_cast<int>(dataStart));
        }
        parts.push_back(std::move(part));
        if (partEnd >= static_cast<std::uint64_t>(length)) {
            break;
        }
        offset = static_cast<int>(partEnd);
    }
    return parts;
}

// ---- retry and the IO-error cache ----

int AuthorizationManager::retryOrFail(std::string* reason, const HandlePtr& handle)
{
    QV_LOG_SET_HOLDER(d_logger);
    reason->insert(0, "authorization failed: ");
    const std::shared_ptr<Authorization_RetryStrategy> strategy = handle->d_retryStrategy;
    if (!strategy) {
        QV_LOG_INFO << composeLogText("Error processing: " + *reason + " -- no retry set",
                                      connectionContextAttribute(handle->d_connection));
        return -1;
    }
    int answer = -1;
    if (strategy->retry() != Authorization_RetryStrategy::e_EXHAUSTED) {
        reason->append("; scheduled retry");
        answer = 1;
    }
    QV_LOG_INFO << handle->d_connection << " --> " << *reason << " (retries: "
                << strategy->retryCount() << ")";
    return answer;
}

void AuthorizationManager::cacheIoError(const HandlePtr& handle)
{
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_DEBUG << handle->d_connection
                 << " --> authorization failed with IO_ERROR and is cached.";
    handle->d_identity->removeAuthorizedConnection(handle->d_connection);
    // Back to waiting: the next connection that comes up sends it again.
    // Nothing is delivered and the connection's failover set is left as it
    // is.
    d_handleRegistry.release(handle);
}

}  // namespace qvlink
