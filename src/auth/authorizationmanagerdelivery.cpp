// The authorization manager's outcome delivery, connection events and
// handle cancels.

#include "src/auth/authorizationmanager.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "foundation/logging/logmessage.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/wire/optiontype.h"
#include "src/auth/tokengenerator.h"
#include "src/common/datetimeutil.h"
#include "src/common/logattributes.h"
#include "src/common/logtext.h"
#include "src/common/name.h"
#include "src/common/userhandleimpl.h"
#include "src/elements/elementberutil.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventpublisher.h"
#include "src/events/eventqueueimpl.h"
#include "src/events/simpleevent.h"
#include "src/platform/platformproxy.h"
#include "src/requests/sessionutil.h"
#include "src/services/adminserviceholder.h"
#include "src/services/responseeventimpl.h"
#include "src/services/serviceimpl.h"

namespace qvlink {

namespace {

// Source given in the reasons that the manager words itself; a reason taken from an ErrorInfo
// keeps the source found there.
constexpr char k_MANAGER_SOURCE[] = "AuthorizationManager";

// A notice element with the service that defines it: the element lives as
// long as a message made over it.
struct NoticeElement {
    // Builds the root only. makeNotice must set d_notice_p before the object is used, either to
    // the root itself or to an element inside it.
    NoticeElement(const std::shared_ptr<ServiceImpl>& service, const SchemaFieldDefImpl* definition,
                  foundation::Allocator* allocator)
    : d_service(service)
    , d_root(definition, false, allocator)
    {
    }

    // Declared before d_root, so it is destroyed after it: the service must outlive the element,
    // which is built over one of the service's definitions.
    std::shared_ptr<ServiceImpl> d_service;
    FieldImpl d_root;
    // Points into this same object, so a copy would still refer to the original's element. The
    // struct is therefore created in place and passed around by shared pointer.
    FieldImpl* d_notice_p = nullptr;  // the notice inside d_root
};

// The notice `name`: the response of that name of `operation` (the root is
// then the whole response, holding it) or the message of that name of
// `service`. Null when the schema lacks it.
std::shared_ptr<NoticeElement> makeNotice(const std::shared_ptr<ServiceImpl>& service,
                                          const ServiceImplOperation* operation, const char* name,
                                          bool isResponse, foundation::Allocator* allocator)
{
    if (!service) {
        return {};
    }
    const Name noticeName(name);
    if (isResponse) {
        if (!operation || !operation->responseDefinition()) {
            return {};
        }
        const std::vector<Name>& selections = operation->responseSelections();
        // Checked before anything is allocated: an operation whose response does not list the
        // notice as a selection gives null, and makeNoticeEvent then falls back to a message
        // without elements.
        if (std::find(selections.begin(), selections.end(), noticeName) == selections.end()) {
            return {};
        }
        auto notice = std::allocate_shared<NoticeElement>(
            foundation::StlAllocator<NoticeElement>(allocator), service,
            operation->responseDefinition(), allocator);
        if (notice->d_root.getElement(&notice->d_notice_p, noticeName) != 0 ||
            !notice->d_notice_p) {
            return {};
        }
        return notice;
    }
    const SchemaFieldDefImpl* definition = service->eventDefinition(noticeName);
    if (!definition) {
        return {};
    }
    auto notice = std::allocate_shared<NoticeElement>(
        foundation::StlAllocator<NoticeElement>(allocator), service, definition, allocator);
    // An event message has no enclosing response, so the root is the notice itself.
    notice->d_notice_p = &notice->d_root;
    return notice;
}

// The value starts at 0, so the result is defined even if the clock call does not set it.
qvlink_TimePoint now()
{
    qvlink_TimePoint timePoint = 0;
    qvlink_HighResolutionClock_now(&timePoint);
    return timePoint;
}

}  // namespace

// ---- delivery helpers ----

int AuthorizationManager::noticeEventType(const UserHandleImpl& identity, int otherwise)
{
    return identity.isSessionGenerated() ? k_AUTHORIZATION_STATUS_EVENT : otherwise;
}

// Logs the event's messages through the service's secure logger. Without a service there is no
// such logger, and nothing is logged.
void AuthorizationManager::trace(const EventImpl& event, const std::shared_ptr<ServiceImpl>& service)
{
    if (service) {
        SessionUtil::logEventMessages(service->secureLogger().get(), event);
    }
}

// An event goes to one place only: the request's own queue if it has one, otherwise the session's
// publisher. With neither, it is dropped without an error.
void AuthorizationManager::deliver(const std::shared_ptr<EventImpl>& event,
                                   const std::shared_ptr<EventQueueImpl>& eventQueue)
{
    if (eventQueue) {
        eventQueue->events().pushBack(event);
    }
    else if (d_eventPublisher) {
        d_eventPublisher->publish(event);
    }
}

// Returns 0 only if the message has a reason element and all five fields could be set. A -1 may
// leave the reason partly filled, so callers discard the element then.
int AuthorizationManager::fillAuthorizationReason(FieldImpl* message, std::int32_t code,
                                                  const std::string& source,
                                                  const std::string& category,
                                                  const std::string& subcategory,
                                                  const std::string& text)
{
    FieldImpl* reason = nullptr;
    if (!message || message->getElement(&reason, Name("reason")) != 0 || !reason) {
        return -1;
    }
    // Joined with | and not ||, so a failed field does not stop the others from being set. The
    // combined number has no meaning of its own: results 0, 0, 2, 0 and 4 would give 6, which is
    // returned as -1.
    const int rc = reason->setElementInt32(Name("code"), code, true) |
                   reason->setElementString(Name("source"), source.c_str(), true) |
                   reason->setElementString(Name("category"), category.c_str(), true) |
                   reason->setElementString(Name("subcategory"), subcategory.c_str(), true) |
                   reason->setElementString(Name("message"), text.c_str(), true);
    return rc == 0 ? 0 : -1;
}

// Always yields an event: if the schema lacks the notice or its reason cannot be filled, the
// message has no elements but keeps its ids. The name must fit isResponse, which selects between a
// part of the operation's response and an event message of the service.
std::shared_ptr<EventImpl> AuthorizationManager::makeNoticeEvent(
    const HandlePtr& handle, const char* name, bool isResponse, std::int32_t code,
    const std::string& source, const std::string& category, const std::string& subcategory,
    const std::string& text, const CorrelationId& correlationId,
    const std::optional<RequestGuid>& requestId, int eventType)
{
    std::shared_ptr<MessageImpl> message;
    const std::shared_ptr<NoticeElement> notice =
        makeNotice(handle->d_service, handle->d_operation_p, name, isResponse, d_allocator_p);
    if (notice &&
        fillAuthorizationReason(notice->d_notice_p, code, source, category, subcategory, text) ==
            0) {
        // The pointer refers to the notice but shares ownership of the whole NoticeElement, so the
        // message keeps the root and the service alive for as long as it needs the element.
        std::shared_ptr<IElement> element(notice, notice->d_notice_p);
        message = createMessageImpl(std::move(element), correlationId, now(), requestId);
    }
    else {
        // A schema without the notice: the event still carries the request's
        // correlation id and type, with a message without elements.
        message = createMessageImpl(std::shared_ptr<IElement>(), correlationId, now(), requestId);
    }
    message->setService(handle->d_service);
    return std::allocate_shared<SimpleEvent>(foundation::StlAllocator<SimpleEvent>(d_allocator_p),
                                             eventType, std::move(message), SimpleEvent::Callback(),
                                             d_allocator_p);
}

// ---- success ----

void AuthorizationManager::publishSuccess(const foundation::Blob& message,
                                          const std::shared_ptr<ServiceImpl>& service,
                                          const ServiceImplOperation* operation, int eventType,
                                          const RequestList& requests,
                                          const std::shared_ptr<UserHandleImpl>& identity)
{
    for (const RequestPtr& request : requests) {
        const auto event = std::allocate_shared<ResponseEventImpl>(
            foundation::StlAllocator<ResponseEventImpl>(d_allocator_p),
            SessionUtil::k_BER_ENCODING, message, request->d_correlationId, eventType, service,
            operation, std::nullopt, d_allocator_p);
        trace(*event, service);
        deliver(event, request->d_eventQueue);
        if (request->d_onSuccess) {
            request->d_onSuccess(request->d_correlationId, identity, std::nullopt);
        }
    }
}

// ---- failure ----

void AuthorizationManager::handleFailed(const HandlePtr& handle, RequestList* requests)
{
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_INFO << composeLogText("Authorization handle failed",
                                  correlationIdAttribute(handle->d_userCorrelationId),
                                  connectionContextAttribute(handle->d_connection));
    HandleList others = d_handleRegistry.allHandles(handle->d_identity.get());
    // The failed handle is left out because settleFailedRequest sends a cancel for each handle in
    // this list; the failed one is removed below without a cancel.
    others.erase(std::remove(others.begin(), others.end(), handle), others.end());
    settleFailedRequest(handle->d_userCorrelationId, others, handle->d_identity, requests);
    // The failed request is settled: purging its event queue has nothing
    // left to cancel for it.
    if (handle->d_eventQueue && handle->d_queueEntry) {
        handle->d_eventQueue->removePendingRequest(handle->d_queueEntry.get());
        handle->d_queueEntry.reset();
    }
    const auto [result, connection] = d_handleRegistry.remove(handle);
    // Only a handle that was assigned to a connection can have authorized the identity there, so
    // only then is an authorization withdrawn.
    if (result == AuthorizationManager_HandleRegistry::e_WAS_ASSIGNED) {
        handle->d_identity->withdrawAuthorization(connection);
    }
}

// Decides who fails along with the request. Suppose an identity has requests A and B and A fails:
// if A was authorized, both end and the identity is dropped; if A was still pending, only A ends
// and B stays. In either case otherHandles are cancelled. Needs the mutex held.
void AuthorizationManager::settleFailedRequest(const CorrelationId& userCorrelationId,
                                               const HandleList& otherHandles,
                                               const std::shared_ptr<UserHandleImpl>& identity,
                                               RequestList* requests)
{
    const RecordPtr record = d_userRequestRegistry->findByCorrelationId(userCorrelationId);
    const RequestPtr request = record ? record->findRequest(userCorrelationId) : RequestPtr();
    if (record && request) {
        if (request->d_state == AuthorizationManager_Request::e_AUTHORIZED) {
            // Copied before dropIdentity, since the caller needs the list to tell these requests
            // about the failure.
            requests->insert(requests->end(), record->d_requests.begin(), record->d_requests.end());
            d_userRequestRegistry->dropIdentity(userCorrelationId);
        }
        else {
            requests->push_back(request);
            d_userRequestRegistry->dropRequest(userCorrelationId);
        }
    }
    else if (record && record->hasAuthorizedRequest()) {
        // The request was withdrawn after its success, which the identity's
        // other requests share; the failure withdraws the identity on every
        // connection (below), so none of them is granted any more.
        requests->insert(requests->end(), record->d_requests.begin(), record->d_requests.end());
        d_userRequestRegistry->dropIdentity(userCorrelationId);
    }
    // Looked up again because the steps above may have dropped the record. Cloned tokens are still
    // wanted while any request of the identity remains, so the pending ones are cancelled only
    // after the last.
    const RecordPtr remaining = d_userRequestRegistry->findByIdentity(identity.get());
    if (!remaining || remaining->d_requests.empty()) {
        cancelCloneTokenRequests(identity.get());
    }
    for (const HandlePtr& other : otherHandles) {
        sendHandleCancel(other);
    }
}

// For failures that come from no single handle, such as a failed token cloning: all of the
// identity's handles are cancelled. If the request has already ended, nothing happens and
// `requests` stays as it was, so a second call does no harm.
void AuthorizationManager::failIdentityByCorrelationId(const CorrelationId& userCorrelationId,
                                                       RequestList* requests)
{
    const RecordPtr record = d_userRequestRegistry->findByCorrelationId(userCorrelationId);
    if (!record || !record->findRequest(userCorrelationId)) {
        return;
    }
    const HandleList handles = d_handleRegistry.allHandles(record->d_identity.get());
    settleFailedRequest(userCorrelationId, handles, record->d_identity, requests);
}

// Strikes a handle off the set its connection waits for. Needs the mutex held, so a completion
// that becomes due is only queued here; runReadyCompletions calls it.
void AuthorizationManager::removeFailoverRequest(const HandlePtr& handle)
{
    QV_LOG_SET_HOLDER(d_logger);
    const auto found = d_failoverRequests.find(handle->d_connection);
    // The erase is part of the test, so the order of the conditions counts. With handles h1 and h2
    // awaited, h1 is erased and the function returns because h2 remains; erasing h2 empties the
    // set and completes the connection. A handle that is not in the set returns too, so no
    // connection completes twice.
    if (found == d_failoverRequests.end() || found->second->d_handles.erase(handle) == 0 ||
        !found->second->d_handles.empty()) {
        return;
    }
    QV_LOG_INFO << composeLogText("Authorization failover or resending on timeout completed",
                                  connectionContextAttribute(found->first));
    // Moved out before the entry is erased below, which would destroy it.
    if (found->second->d_onComplete) {
        d_readyCompletions.push_back(std::move(found->second->d_onComplete));
    }
    d_failoverRequests.erase(found);
}

// Entered and left with the mutex held, but released while the completions run. Callers must not
// rely on registry contents they read before the call.
void AuthorizationManager::runReadyCompletions()
{
    if (d_readyCompletions.empty()) {
        return;
    }
    std::vector<Continuation> ready;
    // Taken over in one step: while the mutex is released other threads may queue further
    // completions, and these must neither disturb the loop nor be run twice.
    ready.swap(d_readyCompletions);
    // A completion tells the session's other components about the
    // connection, and they may call back into this manager.
    d_mutex.unlock();
    for (const Continuation& onComplete : ready) {
        onComplete();
    }
    d_mutex.lock();
}

// May release the mutex for a while, because a completion that becomes due is run at once.
// sendHandleCancel calls only removeFailoverRequest and so leaves the completions to its callers.
void AuthorizationManager::completeFailoverRequest(const HandlePtr& handle)
{
    removeFailoverRequest(handle);
    runReadyCompletions();
}

// Entered and left with the mutex held, and released while the outcome is delivered. The order is
// settle, deliver the events, run the failure callbacks, then send the identity's next queued
// request, which therefore starts after the user has been told of the failure.
void AuthorizationManager::failHandle(const HandlePtr& handle, bool local, const std::string& reason,
                                      const foundation::Blob& receivedPayload,
                                      const std::optional<RequestGuid>& requestId,
                                      const std::optional<ErrorInfo>& errorInfo)
{
    QV_LOG_SET_HOLDER(d_logger);
    const std::shared_ptr<UserHandleImpl> identity = handle->d_identity;
    const RecordPtr record = d_userRequestRegistry->findByIdentity(identity.get());
    // A copy, since handleFailed may drop the whole identity and a revocation must still reach
    // every request that shared the authorization.
    const RequestList copied = record ? record->d_requests : RequestList();
    const RequestPtr request =
        record ? record->findRequest(handle->d_userCorrelationId) : RequestPtr();
    if (!request) {
        std::ostringstream text;
        text << "No such user request" << ", userReqCid: " << handle->d_userCorrelationId
             << ", correlationId: " << handle->d_requestId;
        const foundation::NullableValue<RequestGuid> printedId =
            requestId ? foundation::NullableValue<RequestGuid>(*requestId)
                      : foundation::NullableValue<RequestGuid>();
        QV_LOG_DEBUG << composeLogText(text.str(), requestIdAttribute(printedId));
        return;
    }
    // The state before the failure decides the message: an authorized request is revoked, one
    // still pending is reported as failed.
    const int state = request->d_state;
    RequestList failed;
    handleFailed(handle, &failed);
    completeFailoverRequest(handle);
    handle->d_contextId = 0;

    d_mutex.unlock();
    if (state == AuthorizationManager_Request::e_AUTHORIZED) {
        deliverRevocation(handle, copied, local, reason, receivedPayload, errorInfo, requestId);
    }
    else {
        deliverRequestFailure(handle, local, reason, receivedPayload, errorInfo, requestId);
    }
    notifyFailureCallbacks(failed, identity, requestId);
    d_mutex.lock();
    sendQueuedRequest(identity);
}

// Chooses between three sources, in this order: the details in errorInfo, even for a local
// failure; the local reason text, sent as a request failure; or the back end's answer, passed on
// as it was received.
void AuthorizationManager::deliverRequestFailure(const HandlePtr& handle, bool local,
                                                 const std::string& reason,
                                                 const foundation::Blob& receivedPayload,
                                                 const std::optional<ErrorInfo>& errorInfo,
                                                 const std::optional<RequestGuid>& requestId)
{
    const UserHandleImpl& identity = *handle->d_identity;
    std::shared_ptr<EventImpl> event;
    if (errorInfo) {
        event = makeNoticeEvent(handle, "AuthorizationFailure", true, errorInfo->d_code,
                                errorInfo->d_source, errorInfo->d_category,
                                errorInfo->d_subcategory, errorInfo->d_message,
                                handle->d_userCorrelationId, requestId,
                                noticeEventType(identity, k_RESPONSE_EVENT));
    }
    else if (local) {
        publishRequestFailure(noticeEventType(identity, k_REQUEST_STATUS_EVENT),
                              k_REQUEST_FAILURE_ADMIN_MESSAGE, -1, reason, requestId,
                              handle->d_userCorrelationId, handle->d_eventQueue, handle->d_service);
        // publishRequestFailure has already traced and delivered its event, so falling through
        // would handle it a second time.
        return;
    }
    else {
        event = std::allocate_shared<ResponseEventImpl>(
            foundation::StlAllocator<ResponseEventImpl>(d_allocator_p),
            SessionUtil::k_BER_ENCODING, receivedPayload, handle->d_userCorrelationId,
            noticeEventType(identity, k_RESPONSE_EVENT), handle->d_service, handle->d_operation_p,
            requestId, d_allocator_p);
    }
    trace(*event, handle->d_service);
    deliver(event, handle->d_eventQueue);
}

// Tells every request in the list that the authorization they shared is gone. With errorInfo each
// gets a message built for it; otherwise all share one encoded payload, either the one received or
// one made here for a local failure.
void AuthorizationManager::deliverRevocation(const HandlePtr& handle, const RequestList& requests,
                                             bool local, const std::string& reason,
                                             const foundation::Blob& receivedPayload,
                                             const std::optional<ErrorInfo>& errorInfo,
                                             const std::optional<RequestGuid>& requestId)
{
    const int eventType = noticeEventType(*handle->d_identity, k_RESPONSE_EVENT);
    foundation::Blob message = receivedPayload;
    if (local && !errorInfo) {
        // Starts out empty, so if the notice cannot be found, filled or encoded, the requests
        // still get their events, with an empty payload.
        message = foundation::Blob();
        foundation::Blob encoded(d_collaborators.d_blobBufferFactory.get());
        const std::shared_ptr<NoticeElement> notice = makeNotice(
            handle->d_service, handle->d_operation_p, "AuthorizationFailure", true, d_allocator_p);
        if (notice &&
            fillAuthorizationReason(notice->d_notice_p, 1, k_MANAGER_SOURCE, "NO_AUTH", "N/A",
                                    reason) == 0 &&
            SessionUtil::encodeBer(&encoded, notice->d_root) == 0) {
            message = encoded;
        }
    }
    for (const RequestPtr& request : requests) {
        std::shared_ptr<EventImpl> event;
        if (errorInfo) {
            event = makeNoticeEvent(handle, "AuthorizationRevoked", false, errorInfo->d_code,
                                    errorInfo->d_source, errorInfo->d_category,
                                    errorInfo->d_subcategory, errorInfo->d_message,
                                    request->d_correlationId, requestId, eventType);
        }
        else {
            event = std::allocate_shared<ResponseEventImpl>(
                foundation::StlAllocator<ResponseEventImpl>(d_allocator_p),
                SessionUtil::k_BER_ENCODING, message, request->d_correlationId, eventType,
                handle->d_service, handle->d_operation_p, requestId, d_allocator_p);
        }
        trace(*event, handle->d_service);
        deliver(event, request->d_eventQueue);
    }
}

// Differs from deliverRevocation in where it reports: the event type is authorization status for
// any identity, and the null queue sends each event to the session's publisher, even if the
// request has a queue of its own.
void AuthorizationManager::deliverAuthorizationRevoked(const HandlePtr& handle,
                                                       const RequestList& requests,
                                                       std::int32_t status,
                                                       const std::string& reason,
                                                       const std::optional<RequestGuid>& requestId)
{
    for (const RequestPtr& request : requests) {
        const std::shared_ptr<EventImpl> event = makeNoticeEvent(
            handle, "AuthorizationRevoked", false, status, k_MANAGER_SOURCE, "NO_AUTH", "N/A",
            reason, request->d_correlationId, requestId, k_AUTHORIZATION_STATUS_EVENT);
        trace(*event, handle->d_service);
        deliver(event, nullptr);
    }
}

// Reports a failure with a message of the admin service instead of the request's own schema. It
// uses neither the registries nor the mutex, and the callers shown here release the mutex first.
void AuthorizationManager::publishRequestFailure(int eventType, int adminMessageType,
                                                 std::int32_t errorCode, const std::string& reason,
                                                 const std::optional<RequestGuid>& requestId,
                                                 const CorrelationId& correlationId,
                                                 const std::shared_ptr<EventQueueImpl>& eventQueue,
                                                 const std::shared_ptr<ServiceImpl>& service)
{
    std::shared_ptr<MessageImpl> message;
    if (d_collaborators.d_adminServiceHolder) {
        d_collaborators.d_adminServiceHolder->createMessage(
            &message, adminMessageType, k_MANAGER_SOURCE, "UNCLASSIFIED", nullptr, errorCode,
            reason.c_str(), correlationId);
    }
    // Covers both a missing admin service and a message that could not be created: the user still
    // gets an event with the correlation id, though without elements.
    if (!message) {
        message = createMessageImpl(std::shared_ptr<IElement>(), correlationId, now(), requestId);
    }
    if (requestId) {
        message->setRequestId(requestId->text());
    }
    const auto event = std::allocate_shared<SimpleEvent>(
        foundation::StlAllocator<SimpleEvent>(d_allocator_p), eventType, std::move(message),
        SimpleEvent::Callback(), d_allocator_p);
    trace(*event, service);
    deliver(event, eventQueue);
}

// Runs the callbacks of the requests that ended, skipping those without one. Call it with the
// mutex released, because a callback may call back into the manager, and after the events have
// been delivered.
void AuthorizationManager::notifyFailureCallbacks(const RequestList& requests,
                                                  const std::shared_ptr<UserHandleImpl>& identity,
                                                  const std::optional<RequestGuid>& requestId)
{
    for (const RequestPtr& request : requests) {
        if (request->d_onFailure) {
            request->d_onFailure(request->d_correlationId, identity, requestId);
        }
    }
}

// ---- handle cancels ----

void AuthorizationManager::sendHandleCancel(const HandlePtr& handle)
{
    QV_LOG_SET_HOLDER(d_logger);
    // A cancelled request is never answered: it no longer holds up the
    // completion of the connection it was sent on.
    removeFailoverRequest(handle);
    if (handle->d_eventQueue && handle->d_queueEntry) {
        handle->d_eventQueue->removePendingRequest(handle->d_queueEntry.get());
        handle->d_queueEntry.reset();
    }
    const auto [result, connection] = d_handleRegistry.remove(handle);
    const std::shared_ptr<PlatformProxy>& proxy = d_collaborators.d_platformProxy;
    // A handle that was still waiting has no connection, so there is no back-end request to cancel
    // and no authorization to withdraw.
    if (result != AuthorizationManager_HandleRegistry::e_WAS_ASSIGNED || !proxy) {
        return;
    }
    // d_contextId identifies the request on its connection, so it must still hold the value of
    // that connection here.
    proxy->cancelRequest(handle->d_contextId, connection);
    const std::shared_ptr<UserHandleImpl>& identity = handle->d_identity;
    if (!identity->isAuthorizedOn(connection)) {
        return;
    }
    // Withdrawn before the protocol is looked at: identities on the VC protocol lose the
    // authorization as well, and only the node status message is spared them.
    identity->withdrawAuthorization(connection);
    if (identity->usesVcProtocol()) {
        return;
    }
    api::protocol::NodeStatus nodeStatus;
    nodeStatus.status() = false;
    foundation::Blob payload(d_collaborators.d_blobBufferFactory.get());
    if (SessionUtil::encodeBer(&payload, nodeStatus) != 0) {
        QV_LOG_WARN << "Failed to encode node status for authorization cancel";
        return;
    }
    api::MessageProlog prolog(d_allocator_p);
    prolog.setVersion(1, 6);
    prolog.setMessageType(k_NODE_STATUS);
    prolog.setServiceCode(static_cast<std::uint32_t>(identity->authorizationServiceCode()));
    prolog.setPayloadEncoding(SessionUtil::k_BER_ENCODING);
    prolog.setFlags(api::MessageProlog::e_BUILD_ADDR_STACK);
    prolog.setPayloadNumBytes(static_cast<std::uint32_t>(payload.dataLength()));
    // The tag is copied in behind the first 4 bytes, so it may have at most 12 - 4 = 8 bytes. The
    // rest of the array is zero, which pads a shorter tag.
    unsigned char address[12] = {0x00, 0x03, 0x00, 0x00};
    std::copy(identity->tag().begin(), identity->tag().end(), address + 4);
    prolog.addOption(api::OptionType::PROTOCOL_OPTION_SRC_ADDR, address, 3);
    unsigned int contextId = 0;
    proxy->sendRequest(
        &prolog, payload, nullptr,
        [](RequestResult::Type, const api::MessageProlog&, const foundation::Blob&, unsigned int,
           const ConnectionContext&, const RequestGuid*) {},
        &contextId, connection);
}

// Cancels the identity's pending clone requests with the mutex held. The registry itself stays in
// the map, and an answer that still arrives finds no pending count and is ignored by
// onTokensCloned or onTokenCloneError.
void AuthorizationManager::cancelCloneTokenRequests(const UserHandleImpl* identity)
{
    const auto found = d_cloneTokenRegistries.find(identity);
    if (found == d_cloneTokenRegistries.end() || found->second->d_pendingCount == 0) {
        return;
    }
    AuthorizationManager_CloneTokenRegistry& registry = *found->second;
    // The ids are copied first, because withdraw() changes the map they come from and would upset
    // a loop running over it.
    std::vector<CorrelationId> pending;
    pending.reserve(registry.d_pendingRequests.size());
    for (const auto& [correlationId, count] : registry.d_pendingRequests) {
        pending.push_back(correlationId);
    }
    for (const CorrelationId& correlationId : pending) {
        if (d_collaborators.d_tokenGenerator) {
            d_collaborators.d_tokenGenerator->cancel(correlationId);
        }
        // Done even without a token generator, so that no count stays pending and makes
        // connectionUp believe that tokens are on their way.
        registry.withdraw(correlationId);
    }
}

// ---- connection events ----

void AuthorizationManager::connectionUp(const ConnectionContext& connection,
                                        const Continuation& onComplete)
{
    QV_LOG_SET_HOLDER(d_logger);
    d_mutex.lock();
    QV_LOG_INFO << "Authorization (or failover) starting.";

    // Identities whose requests carry a token need one more cloned token
    // when those received or awaited do not cover every connection. The
    // mutex is released while one is asked for: the registries are walked
    // through a copy (entries are never removed).
    const std::int64_t numConnections =
        static_cast<std::int64_t>(d_handleRegistry.connections().size()) + 1;
    std::vector<std::shared_ptr<AuthorizationManager_CloneTokenRegistry>> tokenRegistries;
    tokenRegistries.reserve(d_cloneTokenRegistries.size());
    for (const auto& entry : d_cloneTokenRegistries) {
        tokenRegistries.push_back(entry.second);
    }
    for (const auto& registry : tokenRegistries) {
        if (!registry->d_userVisibleRequests ||
            registry->d_clonedCount + registry->d_pendingCount >= numConnections) {
            continue;
        }
        const int rc = requestCloneForNewConnection(registry->d_userVisibleRequests->d_identity, 1);
        // 4: the identity's active request carries no token (its token
        // request failed or was withdrawn earlier); logged, and its handles
        // reach the connection as any clonable identity's do. Only a
        // refusal of the token generator gives the connection up.
        if (rc != 0 && rc != 4) {
            QV_LOG_ERROR << composeLogText(
                "Error while sending clone token request, connection may not be usable",
                foundation::LogAttribute("ResultCode", rc));
            d_mutex.unlock();
            return;
        }
    }

    // Identities whose requests can be cloned and which have no handle to
    // spare get one more, made from their first request.
    for (const std::shared_ptr<UserHandleImpl>& identity :
         d_handleRegistry.identitiesNeedingHandle()) {
        const RecordPtr record = d_userRequestRegistry->findByIdentity(identity.get());
        // Only clonable requests can be repeated as they are. Those that carry a token were dealt
        // with above, where each connection needs a token of its own.
        if (!record || record->d_kind != AuthorizationManager_UserVisibleRequests::e_CLONABLE ||
            record->d_requests.empty()) {
            continue;
        }
        const RequestPtr first = record->d_requests.front();
        // Copied because createHandles runs with the mutex released, when the request may end.
        const EncodedAuthorizationRequest encoded = first->d_request;
        const CorrelationId correlationId = first->d_correlationId;
        const std::shared_ptr<EventQueueImpl> eventQueue = first->d_eventQueue;
        HandleList made;
        d_mutex.unlock();
        const int rc = createHandles(&made, 1, encoded, correlationId, identity, eventQueue);
        d_mutex.lock();
        if (rc != 0) {
            QV_LOG_ERROR << composeLogText(
                "Error while creating back end auth requests, connection may not be usable",
                foundation::LogAttribute("ResultCode", rc));
            d_mutex.unlock();
            return;
        }
        // The identity's requests may have failed or been cancelled while
        // the mutex was released; a handle made for a request that is gone
        // would be sent for nothing.
        const RecordPtr current = d_userRequestRegistry->findByIdentity(identity.get());
        // The same request must still be first, both as an object and by its id. Otherwise the new
        // handle is let go and the loop moves on to the next identity.
        if (!current || current->d_requests.empty() || current->d_requests.front() != first ||
            !(current->d_requests.front()->d_correlationId == correlationId)) {
            QV_LOG_DEBUG << composeLogText("Authorization request ended while cloning it",
                                           correlationIdAttribute(correlationId));
            continue;
        }
        // Has to happen before the registry learns of the connection below, since that call picks
        // the handles to send from those available.
        d_handleRegistry.addWaiting(made);
    }

    const HandleList handles = d_handleRegistry.connectionUp(connection);
    if (handles.empty()) {
        QV_LOG_INFO << composeLogText("Session not authorized. Sending authorization is not needed.",
                                      connectionContextAttribute(connection));
        if (onComplete) {
            onComplete();
        }
        d_mutex.unlock();
        return;
    }
    auto failover = std::make_shared<FailoverRequests>();
    failover->d_onComplete = onComplete;
    for (const HandlePtr& handle : handles) {
        // Clears the id left from an earlier connection, which means nothing on this one.
        handle->d_contextId = 0;
        const ResponseFunction response = responseFunction(handle);
        QV_LOG_DEBUG << composeLogText(std::string(connection.description()) + " <-- Auth request",
                                       correlationIdAttribute(handle->d_requestId));
        // Set before sending: removeFailoverRequest finds the connection's wait set through this
        // field.
        handle->d_connection = connection;
        setRetryStrategy(handle, response, connection);
        // A refused handle went back to waiting: it will not be answered
        // here, so the connection's completion does not wait for it.
        if (sendHandle(handle, response, connection)) {
            // Only handles really sent are counted: if 1 of 3 is refused, the connection completes
            // once the other 2 are settled.
            failover->d_handles.insert(handle);
        }
    }
    if (!failover->d_handles.empty()) {
        // Replaces an entry that may be left from an earlier use of the same connection, so that
        // old handles cannot hold up the new completion.
        d_failoverRequests.insert_or_assign(connection, std::move(failover));
        d_mutex.unlock();
        return;
    }
    d_mutex.unlock();
    QV_LOG_INFO << composeLogText("No authorization request could be sent",
                                  connectionContextAttribute(connection));
    if (onComplete) {
        onComplete();
    }
}

// Forgets the connection and then publishes cached successes: an identity returned by the request
// registry that has one is reported to its requests as authorized. Takes the mutex itself and
// releases it around each delivery.
void AuthorizationManager::connectionDown(const ConnectionContext& connection)
{
    d_mutex.lock();
    // Discards the completion along with the wait set and does not run it: a connection that is
    // down has nothing to complete.
    d_failoverRequests.erase(connection);
    d_handleRegistry.connectionDown(connection);
    for (const std::shared_ptr<UserHandleImpl>& identity :
         d_userRequestRegistry->connectionDown(connection)) {
        const RecordPtr record = d_userRequestRegistry->findByIdentity(identity.get());
        if (!record || !record->d_cachedSuccess) {
            continue;
        }
        // The requests and the cached success are copied because the record may change or go while
        // the mutex is released for publishing.
        const RequestList requests = record->d_requests;
        for (const RequestPtr& request : requests) {
            // Set before the mutex is released, so that a handle failing in the meantime is
            // treated as a revocation by failHandle and not as a failed request.
            request->d_state = AuthorizationManager_Request::e_AUTHORIZED;
        }
        const AuthorizationManager_UserVisibleRequests::CachedSuccess success =
            *record->d_cachedSuccess;
        d_mutex.unlock();
        publishSuccess(success.d_message, success.d_service, success.d_operation_p,
                       success.d_eventType, requests, identity);
        d_mutex.lock();
    }
    d_mutex.unlock();
}

}  // namespace qvlink
