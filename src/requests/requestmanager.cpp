/*
 * Sends requests through a provider and turns the answers into events. `sendRequest` encodes a
 * request into one or more pieces, registers a `PendingRequest` and hands the pieces over with a
 * callback that leads to `onResult`. A final response, an error, a queue's cancel and a cancel by
 * id compete to end a request: the first to win `claim` does so, which keeps the completion from
 * running twice. `d_mutex` guards the map of pending requests and is released before the queue,
 * the provider or a completion is called. Callbacks go through the lifetime guard, which the
 * destructor closes.
 */
#include "src/requests/requestmanager.h"

#include <cstring>
#include <optional>
#include <sstream>
#include <utility>

#include "foundation/logging/securelogger.h"
#include "foundation/system/byteorder.h"
#include "foundation/system/guid.h"
#include "groups/api/wire/guidoption.h"
#include "groups/api/wire/optiontype.h"
#include "groups/api/wire/serviceidentificationoption.h"
#include "include/qvlink/qvlink.h"
#include "src/common/connectioncontext.h"
#include "src/common/errorutil.h"
#include "src/common/labelutil.h"
#include "src/common/logattributes.h"
#include "src/common/logtext.h"
#include "src/elements/elementberutil.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventpublisher.h"
#include "src/events/eventqueueimpl.h"
#include "src/events/simpleevent.h"
#include "src/requests/bundlerimpl.h"
#include "src/requests/requestimpl.h"
#include "src/requests/sessionutil.h"
#include "src/services/admindictionaryutil.h"
#include "src/services/adminserviceholder.h"
#include "src/services/requestprovider.h"
#include "src/services/responseeventimpl.h"
#include "src/services/serviceimpl.h"

namespace qvlink {

namespace requestManagerDetail {

constexpr char k_INVALID_REQUEST[] = "Invalid Request";
constexpr char k_ENCODE_FAILED[] = "Internal error: failed to encode request";
constexpr char k_ENCODE_IDENT_FAILED[] = "Internal error: failed to encode service ident";
constexpr char k_APPEND_IDENT_FAILED[] = "Internal error: failed to append service ident";
// Used in two places: the error text when the provider refuses a send, and the description in the
// event for a later SEND_FAILURE result.
constexpr char k_SEND_FAILED[] = "Internal error: failed to send request";

// The fixed words of the REQUEST_INFO option before the offset and total.
constexpr unsigned char k_REQUEST_INFO_HEAD[8] = {0, 1, 0, 0, 0, 0, 0, 0};

// Whether `prolog` is an ERRORCOMM telling that the back end timed out:
// service code 9 and an option 2049 whose first word is -2199.
bool isBackendTimeout(const api::MessageProlog& prolog)
{
    if (prolog.messageType() != RequestManager::k_ERRORCOMM_MESSAGE_TYPE ||
        prolog.serviceCode() != RequestManager::k_ERRORCOMM_SERVICE_CODE) {
        return false;
    }
    const api::OptionIterator option =
        prolog.findOption(api::OptionType::APP_V0HDR_OPTIONTYPE_MISCVALUE);
    // The length test comes before the load below, which reads a whole four-byte word from the
    // option's value.
    if (option == prolog.endOptions() || option.numWords() < 1) {
        return false;
    }
    // The word is signed and big endian: the bytes FF FF F7 69 load as -2199.
    return foundation::loadBigEndian<std::int32_t>(option.value()) ==
           RequestManager::k_BACKEND_TIMEOUT;
}

// Null means that the result carried no id. Otherwise the id is copied, so the event made from it
// does not depend on the caller's pointer.
std::optional<RequestGuid> optionalGuid(const RequestGuid* guid)
{
    return guid ? std::optional<RequestGuid>(*guid) : std::nullopt;
}

foundation::NullableValue<RequestGuid> nullableGuid(const RequestGuid* guid)
{
    foundation::NullableValue<RequestGuid> value;
    if (guid) {
        value.makeValue(*guid);
    }
    return value;
}

}  // namespace requestManagerDetail

// The state of one sent request, shared by the map, the event queue and the provider's callback.
// The other fields are filled before the request enters the map and stay unchanged afterwards, so
// they are read without `d_mutex`; only `d_ended` changes later, and it is atomic.
struct RequestManager::PendingRequest {
    CorrelationId d_correlationId;
    std::shared_ptr<ServiceImpl> d_service;
    const ServiceImplOperation* d_operation_p = nullptr;  // kept alive by the service
    // Weak: the queue holds this request among its pending ones, and a queue
    // that is gone has purged (so ended) it.
    std::weak_ptr<EventQueueImpl> d_eventQueue;
    // Tells "never had a queue" from "the queue is gone", which the weak pointer alone cannot do
    // once it has expired. `deliver` depends on the difference.
    bool d_hasEventQueue = false;
    Completion d_completion;
    // Goes from false to true once and is never reset, so a request that has ended cannot be
    // reopened.
    std::atomic<bool> d_ended{false};

    // True for the one caller that ends the request.
    bool claim() { return !d_ended.exchange(true, std::memory_order_acq_rel); }
    bool ended() const { return d_ended.load(std::memory_order_acquire); }

    foundation::SecureLogger* messageLogger() const
    {
        return d_service ? d_service->secureLogger().get() : nullptr;
    }
};

RequestManager::RequestManager(const std::shared_ptr<RequestProvider>& requestProvider,
                               const std::shared_ptr<AdminServiceHolder>& adminServiceHolder,
                               const std::shared_ptr<foundation::BlobBufferFactory>& blobBufferFactory,
                               const std::shared_ptr<EventPublisher>& eventPublisher,
                               int sessionNumber, foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_requestProvider(requestProvider)
, d_adminServiceHolder(adminServiceHolder)
, d_blobBufferFactory(blobBufferFactory)
, d_eventPublisher(eventPublisher)
, d_logger(k_LOG_CATEGORY, sessionNumber)
{
    // The cancel function is shared and may outlive the manager, so it carries a weak reference to
    // the guard beside `this` and reaches `this` only through `runIfOpen`.
    const std::weak_ptr<LifetimeGuard> life = d_lifetime;
    d_canceller = std::make_shared<CancelFunction>(
        [this, life](const std::vector<CorrelationId>& correlationIds) {
            LifetimeGuard::runIfOpen(life, [&] { cancelCorrelationIds(correlationIds); });
        });
}

RequestManager::~RequestManager()
{
    // Runs before any member is destroyed, so the guard is closed while the mutex and the map that
    // the callbacks use still exist.
    d_lifetime->close();
}

std::size_t RequestManager::numPendingRequests() const
{
    // The count is a snapshot: another thread may add or end a request as soon as the lock is
    // released.
    foundation::LockGuard guard(&d_mutex);
    return d_pendingRequests.size();
}

// Fills the two vectors in step, so `prologs[i]` belongs to `payloads[i]`. The request must
// already have an operation and a service, which `sendRequest` checks first. After an error the
// vectors may hold the pieces made so far, so the caller must not send them.
int RequestManager::buildPieces(std::vector<api::MessageProlog>* prologs,
                                std::vector<foundation::Blob>* payloads,
                                const RequestImpl& request, const RequestGuid& guid,
                                const std::string& featureUsage,
                                const std::uint64_t* preferredRoute)
{
    using namespace requestManagerDetail;
    QV_LOG_SET_HOLDER(d_logger);
    const ServiceImplOperation& operation = *request.operation();
    const ServiceImpl& service = *request.service();
    const FieldImpl* root = request.elements();
    const FieldImpl* top = request.requestElement();
    // Both are null before `init`. After an `init` that returned -2 the root exists but the top
    // element is null, so testing the root alone would not be enough.
    if (!root || !top) {
        QV_LOG_ERROR << k_ENCODE_FAILED;
        return ErrorUtil::setError(QVLINK_ERROR_INTERNAL_ERROR, k_ENCODE_FAILED);
    }

    // The pivot: a member of the top element; a non-positive maximum per
    // piece would never finish cutting, so it means no cut.
    bool hasPivot = false;
    const FieldImpl* pivot = nullptr;
    std::uint32_t total = 0;
    const std::int32_t chunk = operation.maxPivotElementsPerRequest();
    // The pivot is looked up in the top element, while encoding below starts from the root. With a
    // request selection these are different elements.
    if (!operation.pivotElementName().isNull() && chunk > 0) {
        FieldImpl* member = nullptr;
        const int found = top->findExistingElement(&member, operation.pivotElementName());
        // A pivot member the request does not hold (never filled) leaves
        // nothing to cut.
        if (found == 0 && member && member->isArray()) {
            hasPivot = true;
            pivot = member;
            total = member->numValues();
        }
    }

    // The options after the GUID and REQUEST_INFO are the same on every
    // piece: made once.
    std::vector<char> identification;
    const std::optional<std::int32_t> catalogId = service.requestedServiceId();
    if (catalogId) {
        api::ServiceIdentificationOption option;
        option.catalogId() = *catalogId;
        if (api::encodeServiceIdentificationOption(&identification, option, d_allocator_p) != 0) {
            QV_LOG_ERROR << k_ENCODE_IDENT_FAILED;
            return ErrorUtil::setError(QVLINK_ERROR_INTERNAL_ERROR, k_ENCODE_IDENT_FAILED);
        }
    }
    // One id serves the whole request: the prolog of each piece gets these same bytes.
    foundation::Guid wireGuid;
    std::memcpy(wireGuid.d_bytes, guid.bytes(), sizeof wireGuid.d_bytes);

    // Zero stands for "no cut". `hasPivot` needs a positive chunk, so the division in the next
    // statement is not reached with a zero step.
    const std::uint32_t step = chunk > 0 ? static_cast<std::uint32_t>(chunk) : 0;
    // Rounds up so that a remainder gets its own piece: 250 values with a step of 100 give (250 +
    // 99) / 100 = 3 pieces. It only sizes the vectors; the loop condition decides how many pieces
    // are made.
    const std::size_t numPieces = hasPivot && total > step ? (total + step - 1) / step : 1;
    prologs->reserve(numPieces);
    payloads->reserve(numPieces);
    std::uint32_t offset = 0;
    // The body runs at least once, so a request without a pivot, or with an empty pivot array,
    // still yields one piece.
    do {
        // With 250 values and a step of 100, the passes have offsets 0, 100 and 200 and counts
        // 100, 100 and 50. The test before the subtraction keeps the unsigned value from wrapping
        // when there is no pivot or the array is empty.
        const std::uint32_t left = total > offset ? total - offset : 0;
        const std::uint32_t count = left < step ? left : step;
        foundation::Blob payload(d_blobBufferFactory.get(), d_allocator_p);
        const ElementBerPiece piece{root, pivot, offset, count};
        // The payload is encoded before the prolog is made because the prolog states its length in
        // bytes.
        const int encoded = pivot ? SessionUtil::encodeBer(&payload, piece)
                                  : SessionUtil::encodeBer(&payload, *root);
        if (encoded != 0) {
            QV_LOG_ERROR << k_ENCODE_FAILED;
            return ErrorUtil::setError(QVLINK_ERROR_INTERNAL_ERROR, k_ENCODE_FAILED);
        }

        api::MessageProlog prolog(k_REQUEST_MESSAGE_TYPE,
                                  static_cast<std::uint32_t>(operation.serviceId()),
                                  d_allocator_p);
        prolog.setPayloadEncoding(SessionUtil::k_BER_ENCODING);
        prolog.setPayloadNumBytes(static_cast<std::uint32_t>(payload.dataLength()));
        (void)api::setGuidOption(&prolog, &wireGuid);
        // Sent whenever there is a pivot array, even if it fits in one piece. Bytes 8 to 11 hold
        // the offset and bytes 12 to 15 the total: offset 100 of 250 gives 00 00 00 64 and 00 00
        // 00 FA. The last argument of `addOption` counts four-byte words, so 16 bytes are passed
        // as 4.
        if (hasPivot) {
            unsigned char info[16];
            std::memcpy(info, k_REQUEST_INFO_HEAD, sizeof k_REQUEST_INFO_HEAD);
            foundation::storeBigEndian<std::uint32_t>(info + 8, offset);
            foundation::storeBigEndian<std::uint32_t>(info + 12, total);
            prolog.addOption(api::OptionType::PROTOCOL_OPTION_REQUEST_INFO, info, 4);
        }
        // Eight bytes make two words. A null pointer means that the caller has no preference, and
        // the option is left out.
        if (preferredRoute) {
            unsigned char route[8];
            foundation::storeBigEndian<std::uint64_t>(route, *preferredRoute);
            prolog.addOption(k_PREFERRED_ROUTE_OPTION, route, 2);
        }
        // A timeout of zero adds no option.
        if (operation.timeout() != 0) {
            unsigned char timeout[4];
            foundation::storeBigEndian<std::int32_t>(timeout, operation.timeout());
            prolog.addOption(api::OptionType::PROTOCOL_OPTION_TIMEOUT, timeout, 1);
        }
        if (!featureUsage.empty()) {
            BundlerImpl::addFeatureUsageOption(&prolog, featureUsage);
        }
        // The encoded size is divided by 4 to get words. Unlike the options above, a failure to
        // add this one fails the whole build, so no piece goes out without the identification that
        // the service asked for.
        if (catalogId &&
            !prolog.addOption(api::OptionType::PROTOCOL_OPTION_SVC_IDENTIFICATION,
                              identification.data(),
                              static_cast<std::uint16_t>(identification.size() / 4))) {
            QV_LOG_ERROR << k_APPEND_IDENT_FAILED;
            return ErrorUtil::setError(QVLINK_ERROR_INTERNAL_ERROR, k_APPEND_IDENT_FAILED);
        }
        prologs->push_back(std::move(prolog));
        payloads->push_back(std::move(payload));

        // `step` is at least 1 whenever the loop can repeat, because `hasPivot` is only set for a
        // positive chunk. Without a pivot it may be zero, and the condition then ends the loop
        // after the first pass.
        offset += step;
    } while (hasPivot && offset < total);
    return 0;
}

// The order of the steps matters. The pieces are built first, so an encoding error returns with
// nothing registered. The request then enters the map and the queue before the send, so that an
// answer or a cancel that arrives during the send already finds it.
int RequestManager::sendRequest(const RequestImpl& request, const CorrelationId& correlationId,
                                const std::shared_ptr<const UserHandleImpl>& identity,
                                const std::shared_ptr<EventQueueImpl>& eventQueue,
                                const std::string& requestLabel, const Completion& completion,
                                const std::uint64_t* preferredRoute)
{
    using namespace requestManagerDetail;
    QV_LOG_SET_HOLDER(d_logger);
    const ServiceImplOperation* operation = request.operation();
    if (!operation || !request.service()) {
        QV_LOG_WARN << "attempt to send an invalid request.";
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, k_INVALID_REQUEST);
    }
    if (operation->isAuthorizationRequest()) {
        return ErrorUtil::setErrorFormat(
            QVLINK_ERROR_ILLEGAL_ARG,
            "Attempt to send non authorization request for a authorization operation '%s' on "
            "service '%s'.",
            operation->name().c_str(), request.service()->name().string());
    }

    std::string featureUsage;
    LabelUtil::getFeatureUsage(&featureUsage, requestLabel);
    // The default-constructed id is used for the pieces only and is not written back, so
    // `request.requestGuid()` stays empty.
    const RequestGuid guid = request.requestGuid() ? *request.requestGuid() : RequestGuid();

    std::vector<api::MessageProlog> prologs;
    std::vector<foundation::Blob> payloads;
    if (const int rc = buildPieces(&prologs, &payloads, request, guid, featureUsage,
                                   preferredRoute);
        rc != 0) {
        return rc;
    }

    const auto pending = std::allocate_shared<PendingRequest>(
        foundation::StlAllocator<PendingRequest>(d_allocator_p));
    pending->d_correlationId = correlationId;
    pending->d_service = request.service();
    pending->d_operation_p = operation;
    pending->d_eventQueue = eventQueue;
    pending->d_hasEventQueue = eventQueue != nullptr;
    pending->d_completion = completion;

    const std::weak_ptr<LifetimeGuard> life = d_lifetime;
    {
        foundation::LockGuard guard(&d_mutex);
        // An id still held by another request (its cancel not processed
        // yet) stays with it; the provider refuses the duplicate.
        d_pendingRequests.emplace(correlationId, pending);
    }
    if (eventQueue) {
        // The queue hands the item back as `shared_ptr<void>`. The static cast is valid because
        // the item registered here is the `PendingRequest` itself.
        eventQueue->addPendingRequest(
            this, pending, [this, life](void*, const std::shared_ptr<void>& item) {
                const auto request = std::static_pointer_cast<PendingRequest>(item);
                LifetimeGuard::runIfOpen(life, [&] { onEventQueueCancel(request); });
            });
    }
    // The callback holds the request strongly, so the request stays alive for a late result even
    // after the map and the queue have let go of it. Whether it has ended is then decided by its
    // flag, not by its presence in the map.
    const ResponseCallback callback = [this, life, pending](RequestResult::Type type,
                                                             const api::MessageProlog& prolog,
                                                             const foundation::Blob& payload,
                                                             const RequestGuid* requestGuid) {
        LifetimeGuard::runIfOpen(life,
                                 [&] { onResult(pending, type, prolog, payload, requestGuid); });
    };
    const int rc = d_requestProvider->sendSplitRequest(prologs, payloads, correlationId, callback,
                                                        identity, true,
                                                        ConnectionContext::defaultContext());
    if (rc != 0) {
        // Never accepted: nothing may wait for it, and a purge must not
        // complete it (its id may be someone else's by then).
        pending->claim();
        {
            foundation::LockGuard guard(&d_mutex);
            // If the id was already taken, the entry in the map belongs to the other request, and
            // `eraseOwn` leaves it there.
            eraseOwn(pending.get());
        }
        if (eventQueue) {
            eventQueue->removePendingRequest(pending.get());
        }
        QV_LOG_ERROR << k_SEND_FAILED;
        return ErrorUtil::setError(QVLINK_ERROR_INTERNAL_ERROR, k_SEND_FAILED);
    }
    // Logged only once the provider has accepted the request, so a refused one does not appear as
    // sent.
    SessionUtil::logRequest(request, correlationId);
    return 0;
}

// Call with `d_mutex` held. The id alone is not enough, since the map may hold another request
// under it. If A holds id 7 and B was refused with the same id, erasing B finds A, returns false
// and leaves A pending.
bool RequestManager::eraseOwn(const PendingRequest* pending)
{
    const auto found = d_pendingRequests.find(pending->d_correlationId);
    if (found == d_pendingRequests.end() || found->second.get() != pending) {
        return false;
    }
    d_pendingRequests.erase(found);
    return true;
}

// The caller must have won `claim` first, or the completion could run twice. The lock covers only
// the map, so the queue and the completion can call back into the manager. The completion comes
// last, when neither the map nor the queue holds the request any more.
void RequestManager::finish(const std::shared_ptr<PendingRequest>& pending)
{
    {
        foundation::LockGuard guard(&d_mutex);
        eraseOwn(pending.get());
    }
    if (const std::shared_ptr<EventQueueImpl> queue = pending->d_eventQueue.lock()) {
        queue->removePendingRequest(pending.get());
    }
    if (pending->d_completion) {
        pending->d_completion(pending->d_correlationId);
    }
}

// Handles responses first and treats every other type as a failure. A partial response leaves the
// request pending; the other results end it.
void RequestManager::onResult(const std::shared_ptr<PendingRequest>& pending,
                              RequestResult::Type type, const api::MessageProlog& prolog,
                              const foundation::Blob& payload, const RequestGuid* requestGuid)
{
    using namespace requestManagerDetail;
    QV_LOG_SET_HOLDER(d_logger);
    if (type == RequestResult::FINAL_RESPONSE || type == RequestResult::PARTIAL_RESPONSE) {
        const bool final = type == RequestResult::FINAL_RESPONSE;
        // A final response must win the flag, while a partial one only reads it, since more
        // responses may follow. Setting the flag for a partial response would make the later ones
        // be dropped here.
        if (final ? !pending->claim() : pending->ended()) {
            return;  // purged or cancelled meanwhile: no event follows
        }
        const auto event = std::allocate_shared<ResponseEventImpl>(
            foundation::StlAllocator<ResponseEventImpl>(d_allocator_p), prolog.payloadEncoding(),
            payload, pending->d_correlationId,
            final ? EventImpl::RESPONSE : EventImpl::PARTIAL_RESPONSE, pending->d_service,
            pending->d_operation_p, optionalGuid(requestGuid), d_allocator_p);
        // As on the error path, the request is released before its last event is delivered, so a
        // reader of that event can send again with the same id.
        if (final) {
            finish(pending);
        }
        SessionUtil::logEventMessages(pending->messageLogger(), *event);
        deliver(pending, event);
        return;
    }

    // Logged before the claim, so an error that arrives after a cancel still leaves a trace
    // although no event follows.
    QV_LOG_DEBUG << composeLogText(std::string("Error response type ") +
                                       RequestResult::toString(type),
                                   requestIdAttribute(nullableGuid(requestGuid)));
    if (!pending->claim()) {
        return;
    }
    // These defaults remain for an ERROR_COMM that is not a back end timeout and for any type that
    // the switch does not name.
    const char* category = "UNCLASSIFIED";
    const char* description = "Unknown request error";
    switch (type) {
      case RequestResult::IO_ERROR:
        category = "IO_ERROR";
        description = "Request failed on lost connection";
        break;
      case RequestResult::ERROR_COMM:
        if (isBackendTimeout(prolog)) {
            category = "TIMEOUT";
            description = "Request timed out at backend";
            QV_LOG_WARN << composeLogText(
                std::string("Request to service ") +
                    (pending->d_service ? pending->d_service->name().string() : "") +
                    " timed out at back end",
                correlationIdAttribute(pending->d_correlationId),
                requestIdAttribute(nullableGuid(requestGuid)));
        }
        break;
      case RequestResult::AUTH_FAILURE:
        category = "NOT_AUTHORIZED";
        description = "Request cancelled due to authorization failure";
        break;
      case RequestResult::SEND_FAILURE:
        category = "SEND_FAILURE";
        description = k_SEND_FAILED;
        break;
      default: break;
    }
    // Ended before the event is seen, so that the id may be used again at
    // once.
    finish(pending);
    deliverRequestFailure(pending, category, description);
}

void RequestManager::deliverRequestFailure(const std::shared_ptr<PendingRequest>& pending,
                                           const char* category, const char* description)
{
    const std::shared_ptr<MessageImpl> message = AdminDictionaryUtil::createMessageWithReason(
        d_adminServiceHolder ? d_adminServiceHolder->adminDictionary() : nullptr, d_allocator_p,
        k_REQUEST_FAILURE, "Session", category, nullptr, -1, description,
        pending->d_correlationId);
    // Without a message there is no event to deliver. The request has ended all the same, because
    // `onResult` calls `finish` before this method.
    if (!message) {
        return;
    }
    SessionUtil::logMessage(pending->messageLogger(), *message, false);
    deliver(pending, std::allocate_shared<SimpleEvent>(
                         foundation::StlAllocator<SimpleEvent>(d_allocator_p),
                         k_REQUEST_STATUS_EVENT, message, SimpleEvent::Callback(), d_allocator_p));
}

void RequestManager::deliver(const std::shared_ptr<PendingRequest>& pending,
                             const std::shared_ptr<EventImpl>& event)
{
    // A request sent with its own queue never falls back to the publisher. If that queue is gone
    // the event is dropped, so it cannot turn up among events published for requests without a
    // queue.
    if (pending->d_hasEventQueue) {
        if (const std::shared_ptr<EventQueueImpl> queue = pending->d_eventQueue.lock()) {
            queue->events().pushBack(event);
        }
        return;
    }
    if (d_eventPublisher) {
        d_eventPublisher->publish(event);
    }
}

// Reached through the function that `sendRequest` registered with the queue. It repeats the steps
// of `finish` with two differences: it does not remove the request from the queue, which started
// the cancel, and it cancels in the provider before the completion runs.
void RequestManager::onEventQueueCancel(const std::shared_ptr<PendingRequest>& pending)
{
    if (!pending->claim()) {
        return;
    }
    {
        QV_LOG_SET_CATEGORY("qvlink.RequestManager");
        QV_LOG_TRACE << "Cancel called";
    }
    {
        foundation::LockGuard guard(&d_mutex);
        eraseOwn(pending.get());
    }
    // Cancelled in the provider before the id is released: until the
    // completion no other request can hold the id there.
    d_requestProvider->cancelRequest(pending->d_correlationId);
    if (foundation::SecureLogger* logger = pending->messageLogger()) {
        std::ostringstream text;
        text << "Correlation ID: " << pending->d_correlationId << " request cancelled";
        logger->log(k_MESSAGE_LOG_SEVERITY, text.str().c_str());
    }
    if (pending->d_completion) {
        pending->d_completion(pending->d_correlationId);
    }
}

// Works in stages: claim and erase under a single lock, then clear the queues and cancel in the
// provider without it, then run the completions. For the ids {5, 5, 9} with only 5 pending, the
// first 5 is taken, the second finds no entry, 9 is skipped, and the provider is asked to cancel
// just 5.
void RequestManager::cancelCorrelationIds(const std::vector<CorrelationId>& correlationIds)
{
    std::vector<std::shared_ptr<PendingRequest>> ended;
    {
        foundation::LockGuard guard(&d_mutex);
        for (const CorrelationId& id : correlationIds) {
            const auto found = d_pendingRequests.find(id);
            // A failed claim means that another thread is already ending this request. The entry
            // is left for that thread to erase and complete.
            if (found == d_pendingRequests.end() || !found->second->claim()) {
                continue;
            }
            ended.push_back(found->second);
            d_pendingRequests.erase(found);
        }
    }
    // Nothing was claimed, so the provider is not called for ids that are unknown or already
    // ending.
    if (ended.empty()) {
        return;
    }
    std::vector<CorrelationId> ids;
    ids.reserve(ended.size());
    for (const std::shared_ptr<PendingRequest>& pending : ended) {
        // A request without a queue, or whose queue is gone, gives null here and needs no removal.
        if (const std::shared_ptr<EventQueueImpl> queue = pending->d_eventQueue.lock()) {
            queue->removePendingRequest(pending.get());
        }
        ids.push_back(pending->d_correlationId);
    }
    const CancelCallback providerCancel = d_requestProvider->cancelFunction();
    // Both the shared pointer and the function inside it may be empty. The completions below run
    // either way, since these requests are already claimed and nothing else would complete them.
    if (providerCancel && *providerCancel) {
        (*providerCancel)(ids);
    }
    // A second pass, so that no completion runs before the provider has been asked to cancel the
    // whole batch. A completion may release its id for reuse, and a cancel sent after that could
    // hit the new request.
    for (const std::shared_ptr<PendingRequest>& pending : ended) {
        if (pending->d_completion) {
            pending->d_completion(pending->d_correlationId);
        }
    }
}

}  // namespace qvlink
