/*
 * Turns an application's authorization request into one handle per platform, or into a clone-token
 * request when it carries a token, and keeps a single active request per identity. startRequest
 * registers a request, which is then answered at once, left waiting or sent; sendHandles puts
 * handles on connections, and cancel drops them and starts the next waiting request. The
 * registries are shared state under d_mutex. Application functions and event delivery run with it
 * released, so several methods unlock and relock midway. Callbacks that can outlive the manager
 * hold its LifetimeGuard weakly and do nothing once it is closed.
 */
#include "src/auth/authorizationmanager.h"

#include <sstream>
#include <utility>

#include "foundation/logging/logmessage.h"
#include "foundation/system/byteorder.h"
#include "groups/api/wire/optiontype.h"
#include "src/auth/tokengenerator.h"
#include "src/common/errorutil.h"
#include "src/common/logattributes.h"
#include "src/common/logtext.h"
#include "src/common/name.h"
#include "src/common/userhandleimpl.h"
#include "src/elements/elementberutil.h"
#include "src/elements/fieldimpl.h"
#include "src/events/eventpublisher.h"
#include "src/events/eventqueueimpl.h"
#include "src/platform/platformproxy.h"
#include "src/platform/useragentinfo.h"
#include "src/requests/requestimpl.h"
#include "src/requests/sessionutil.h"
#include "src/services/responseeventimpl.h"
#include "src/services/serviceimpl.h"

namespace qvlink {

namespace {

constexpr char k_CATEGORY[] = "qvlink.session.authorizationmanager";

// The elements that travel from the application's request to the back-end
// request, in this order.
enum class Kind { e_INT32, e_STRING, e_BOOL };
// One row of the copy table: d_taken is looked up in the application's request, d_written is the
// child set in the back-end request, and d_kind picks the getter and setter pair in copyValue.
struct CopiedElement {
    const char* d_written;
    const char* d_taken;
    Kind d_kind;
};
// A row takes effect only if the application set the element and the target type defines it, so an
// element can be listed here even if some operations lack it. kadexId is absent because
// buildBackEndRequest maps it to authId under its own condition.
constexpr CopiedElement k_COPIED[] = {
    {"uuid", "uuid", Kind::e_INT32},
    {"ipAddress", "ipAddress", Kind::e_STRING},
    {"requireAsidEquivalence", "requireAsidEquivalence", Kind::e_BOOL},
    {"token", "token", Kind::e_STRING},
    {"authId", "authId", Kind::e_STRING},
    {"appName", "appName", Kind::e_STRING},
};

// The child `name` of `element` when it exists and holds a value.
FieldImpl* setChild(const FieldImpl& element, const char* name)
{
    FieldImpl* child = nullptr;
    // A failed lookup, a missing child and a null child all give nullptr, so callers need a single
    // test for "not set".
    if (element.findExistingElement(&child, Name(name)) != 0 || !child || child->isNull()) {
        return nullptr;
    }
    return child;
}

// Whether the type of `element` defines a child `name`.
bool defines(const FieldImpl& element, const char* name)
{
    FieldImpl* child = nullptr;
    const int rc = element.findExistingElement(&child, Name(name));
    // A result of -1 counts as defined although no child came back. If it were read as undefined,
    // buildBackEndRequest would silently skip that element instead of writing it to the fresh
    // target.
    return rc == -1 || (rc == 0 && child);
}

// Copies the value of `source` into the child `name` of `target`.
int copyValue(FieldImpl* target, const char* name, const FieldImpl& source, Kind kind)
{
    // Reading and writing use the same type, and a failed read returns -1 before the target is
    // touched.
    switch (kind) {
      case Kind::e_INT32: {
        std::int32_t value = 0;
        return source.getValueAsInt32(&value, 0) != 0
                   ? -1
                   : target->setElementInt32(Name(name), value, true);
      }
      case Kind::e_BOOL: {
        bool value = false;
        return source.getValueAsBool(&value, 0) != 0
                   ? -1
                   : target->setElementBool(Name(name), value, true);
      }
      case Kind::e_STRING: {
        const char* text = nullptr;
        std::size_t length = 0;
        if (source.getValueAsString(&text, &length, 0) != 0) {
            return -1;
        }
        // The getter yields a pointer and a length, while the setter takes a C string; the copy
        // supplies the terminator. Null text becomes an empty string.
        const std::string value(text ? text : "", text ? length : 0);
        return target->setElementString(Name(name), value.c_str(), true);
      }
    }
    return -1;
}

// The text of the child `name` of `element`, when it is set.
std::optional<std::string> stringChild(const FieldImpl* element, const char* name)
{
    if (!element) {
        return std::nullopt;
    }
    const FieldImpl* child = setChild(*element, name);
    const char* text = nullptr;
    std::size_t length = 0;
    if (!child || child->getValueAsString(&text, &length, 0) != 0) {
        return std::nullopt;
    }
    // A child that is set but empty still gives an engaged optional. For the token this matters:
    // startRequest tests whether the optional is engaged, not whether the text has content, so an
    // empty token also takes the clone-token path.
    return std::string(text ? text : "", text ? length : 0);
}


}  // namespace

IAuthorizationManager::~IAuthorizationManager() = default;

// ---- construction and destruction ----

AuthorizationManager::AuthorizationManager(const Collaborators& collaborators,
                                           const std::shared_ptr<EventPublisher>& eventPublisher,
                                           bool compat33x, int sessionNumber,
                                           foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_collaborators(collaborators)
, d_eventPublisher(eventPublisher)
, d_handleRegistry(d_allocator_p)
, d_compat33x(compat33x)
, d_logger(k_CATEGORY, sessionNumber)
, d_lifetime(std::make_shared<LifetimeGuard>())
{
    // Filled in on the manager's own copy of the collaborators, so setResend can use the factory
    // without a null test.
    if (!d_collaborators.d_retryStrategyFactory) {
        d_collaborators.d_retryStrategyFactory =
            std::make_shared<Authorization_DelayedRetryFactory>(d_collaborators.d_timerScheduler,
                                                                d_allocator_p);
    }
    d_cloneTokenRegistries.reserve(100);
    // The function is shared and may be kept by others after the manager is gone. It captures the
    // raw manager pointer, so the call has to go through runIfOpen, which skips it once the
    // destructor has closed the guard.
    d_canceller = std::make_shared<CancelFunction>(
        [this, life = std::weak_ptr<LifetimeGuard>(d_lifetime)](
            const std::vector<CorrelationId>& correlationIds) {
            LifetimeGuard::runIfOpen(life, [&] { cancelCorrelationIds(correlationIds); });
        });
    d_userRequestRegistry =
        std::make_shared<AuthorizationManager_UserRequestRegistry>(d_collaborators.d_platformProxy,
                                                                   d_allocator_p);
}

AuthorizationManager::~AuthorizationManager()
{
    // No bound function reaches the manager from here on; the members go in
    // the reverse order of their declaration, and nothing is sent or called.
    d_lifetime->close();
}

// ---- identity lookup, cancel hooks ----

std::shared_ptr<UserHandleImpl> AuthorizationManager::identityFor(const CorrelationId& correlationId)
{
    // Takes d_mutex itself, so it must be called without it. An unknown id gives an empty pointer.
    // An id cancelled after its request was authorized can still resolve, because cancel forgets
    // only ids whose request was not yet authorized.
    foundation::LockGuard guard(&d_mutex);
    const RecordPtr record = d_userRequestRegistry->findByCorrelationId(correlationId);
    return record ? record->d_identity : std::shared_ptr<UserHandleImpl>();
}

// The mutex is taken and released once per id, so the batch is not atomic: other requests can be
// registered or answered between two cancellations.
void AuthorizationManager::cancelCorrelationIds(const std::vector<CorrelationId>& correlationIds)
{
    for (const CorrelationId& correlationId : correlationIds) {
        cancel(correlationId);
    }
}

// What happens depends on the request's state. A waiting request is removed and forgotten without
// calling its failure function. The active, unauthorized one also drops the identity's handles and
// lets the next request start. For authorized requests A and B of one identity, cancelling A only
// removes it; cancelling B then empties the record and drops the identity's authorization.
void AuthorizationManager::cancel(const CorrelationId& correlationId)
{
    QV_LOG_SET_HOLDER(d_logger);
    // Locked by hand because dropIdentityHandles and sendQueuedRequest release the mutex and take
    // it again. Both return with it held, so each path here must unlock exactly once before it
    // returns.
    d_mutex.lock();
    const RecordPtr record = d_userRequestRegistry->findByCorrelationId(correlationId);
    if (!record) {
        QV_LOG_DEBUG << "Called cancel on unknown correlation id: " << correlationId;
        d_mutex.unlock();
        return;
    }
    // Fetched before the removal: the record gives the request up in the next step, and this
    // pointer keeps it alive for its state test and its failure function.
    const RequestPtr request = record->findRequest(correlationId);
    if (record->removeRequest(correlationId) != 0) {
        d_mutex.unlock();
        return;
    }
    const std::shared_ptr<UserHandleImpl> identity = record->d_identity;
    // Decided before anything releases the mutex. An empty active id is tested first, since
    // dereferencing an empty optional is undefined.
    const bool active =
        record->d_activeCorrelationId && *record->d_activeCorrelationId == correlationId;
    if (request->d_state == AuthorizationManager_Request::e_AUTHORIZED) {
        // The id keeps naming its identity. The last authorized request
        // takes the identity's authorization with it.
        if (record->d_requests.empty() && record->d_activeCorrelationId) {
            dropIdentityHandles(request, record);
            // Emptied only now: a request that arrived while the mutex was
            // released waited behind the cancelled one and starts here.
            record->d_activeCorrelationId.reset();
            sendQueuedRequest(identity);
        }
    }
    else {
        d_userRequestRegistry->forget(correlationId);
        if (active) {
            // Kept until the mutex is taken again: a request arriving while
            // the failure function runs and the identity's authorization is
            // cleared must wait, not be sent and answered before the
            // clearing wipes its authorization. It starts here.
            dropIdentityHandles(request, record);
            record->d_activeCorrelationId.reset();
            sendQueuedRequest(identity);
        }
    }
    d_mutex.unlock();
}

// Must be entered with d_mutex held and returns with it held, but releases it in between, so
// callers cannot rely on what they read from the registries before the call. The identity's
// handles are cancelled under the mutex; the application is told, and the authorization cleared,
// outside it. The caller resets the active id afterwards.
void AuthorizationManager::dropIdentityHandles(const RequestPtr& request, const RecordPtr& record)
{
    const std::shared_ptr<UserHandleImpl> identity = record->d_identity;
    cancelCloneTokenRequests(identity.get());
    const HandleList handles = d_handleRegistry.allHandles(identity.get());
    // The strategies are moved out under the mutex but destroyed after it is released. A due
    // resend takes d_mutex, so a strategy whose destruction waited for a running resend would
    // deadlock if it were destroyed while the mutex is held.
    std::vector<std::shared_ptr<Authorization_RetryStrategy>> strategies =
        takeRetryStrategies(handles);
    for (const HandlePtr& handle : handles) {
        sendHandleCancel(handle);
    }
    // Connections that waited only for these handles are complete now.
    runReadyCompletions();
    d_mutex.unlock();
    strategies.clear();
    // Runs without the mutex, so the application's function may call back into the manager, for
    // instance into identityFor or cancel, which lock it themselves.
    if (request->d_onFailure) {
        request->d_onFailure(request->d_correlationId, identity, std::nullopt);
    }
    // Comes after the failure function, which therefore still receives the identity with its
    // authorization in place.
    identity->clearAuthorization();
    d_mutex.lock();
}

// Purging one handle cancels the whole user request it belongs to, not just that handle. When
// several handles of one request are purged, the later calls end early in cancel, where an unknown
// id or a failed removal returns at once.
void AuthorizationManager::cancelHandleFromQueue(const std::shared_ptr<AuthorizationHandle>& handle)
{
    QV_LOG_SET_CATEGORY(k_CATEGORY);
    QV_LOG_TRACE << "Cancel called";
    CorrelationId userCorrelationId;
    {
        // The guard's scope ends before cancel is called, because cancel locks the same mutex.
        foundation::LockGuard guard(&d_mutex);
        userCorrelationId = handle->d_userCorrelationId;
    }
    cancel(userCorrelationId);
}

// ---- the request road ----

int AuthorizationManager::sendAuthorizationRequest(
    const std::shared_ptr<RequestImpl>& request, const std::shared_ptr<UserHandleImpl>& identity,
    const CorrelationId& correlationId, const OutcomeFunction& onSuccess,
    const OutcomeFunction& onFailure, const std::shared_ptr<EventQueueImpl>& eventQueue)
{
    // A missing request or operation is passed on as an empty encoding, whose null operation makes
    // startRequest log and set the error. The checks and their messages thus stay in one place.
    if (!request || !request->operation()) {
        return startRequest(EncodedAuthorizationRequest(), identity, correlationId, onSuccess,
                            onFailure, eventQueue, false);
    }
    const EncodedAuthorizationRequest encoded =
        encodeAuthorizationRequest(*request, d_collaborators.d_blobBufferFactory.get());
    return startRequest(encoded, identity, correlationId, onSuccess, onFailure, eventQueue, false);
}

// Captures what later sends need, so that neither a queued request nor a resend goes back to the
// application's request object. An encoding failure is logged but not returned: the result then
// has an empty payload and is still passed to startRequest.
EncodedAuthorizationRequest AuthorizationManager::encodeAuthorizationRequest(
    const RequestImpl& request, foundation::BlobBufferFactory* blobBufferFactory)
{
    QV_LOG_SET_CATEGORY(k_CATEGORY);
    EncodedAuthorizationRequest encoded;
    encoded.d_service = request.service();
    encoded.d_operation_p = request.operation();
    foundation::Blob payload(blobBufferFactory);
    if (buildBackEndRequest(&payload, request) == 0) {
        encoded.d_payload = payload;
    }
    else {
        // What a failed encoding wrote is never sent: the payload stays
        // empty.
        QV_LOG_ERROR << "Error encoding request for service '"
                     << (encoded.d_service ? encoded.d_service->name().string() : "")
                     << "' operation '" << request.operationName() << "'.";
    }
    // Read from the application's request rather than from the encoded payload, so the choice
    // between cloning and handles does not depend on whether the encoding succeeded.
    encoded.d_token = stringChild(request.requestElement(), "token");
    if (const FieldImpl* root = request.elements()) {
        std::ostringstream printed;
        root->print(printed, 0, 4);
        encoded.d_requestText = printed.str();
    }
    return encoded;
}

// Builds a new message from the operation's own definition instead of encoding the application's
// elements as they are. Elements outside k_COPIED and kadexId therefore do not travel. Returns -1
// when a definition or the source is missing or a copy fails; otherwise the encoder's result.
int AuthorizationManager::buildBackEndRequest(foundation::Blob* payload, const RequestImpl& request)
{
    const ServiceImplOperation* operation = request.operation();
    const FieldImpl* source = request.requestElement();
    if (!operation || !operation->requestDefinitionHolder() || !source) {
        return -1;
    }
    FieldImpl root(operation->requestDefinitionHolder(), false, request.allocator());
    FieldImpl* target = &root;
    // When the operation names a selection, the children belong to that selected element and
    // target moves down to it; otherwise they go directly into the root. The root is encoded in
    // both cases.
    if (const Name selection = operation->requestSelection()) {
        if (root.getElement(&target, selection) != 0 || !target) {
            return -1;
        }
    }
    for (const CopiedElement& copied : k_COPIED) {
        const FieldImpl* value = setChild(*source, copied.d_taken);
        // Not an error: an element that is unset, or that this operation does not define, is left
        // out. Only a value that should be copied and cannot be fails the encoding.
        if (!value || !defines(*target, copied.d_written)) {
            continue;
        }
        if (copyValue(target, copied.d_written, *value, copied.d_kind) != 0) {
            return -1;
        }
    }
    // authId wins over kadexId. With kadexId "77" and no authId, the back end receives authId
    // "77"; with both set, the loop above has dealt with authId and kadexId is ignored.
    if (!setChild(*source, "authId")) {
        const FieldImpl* kadexId = setChild(*source, "kadexId");
        if (kadexId && defines(*target, "authId") &&
            copyValue(target, "authId", *kadexId, Kind::e_STRING) != 0) {
            return -1;
        }
    }
    return SessionUtil::encodeBer(payload, root);
}

// Call without d_mutex. The argument checks come before the registration, so a request refused by
// them leaves no record behind. A return of 0 means accepted, not authorized: the request may have
// been answered from the cache, may be waiting behind another one, or may have been handed to
// sendHandles. fromQueue only changes how a refused token request is reported.
int AuthorizationManager::startRequest(const EncodedAuthorizationRequest& encoded,
                                       const std::shared_ptr<UserHandleImpl>& identity,
                                       const CorrelationId& correlationId,
                                       const OutcomeFunction& onSuccess,
                                       const OutcomeFunction& onFailure,
                                       const std::shared_ptr<EventQueueImpl>& eventQueue,
                                       bool fromQueue)
{
    QV_LOG_SET_HOLDER(d_logger);
    if (!encoded.d_operation_p) {
        QV_LOG_WARN << composeLogText("Attempt to send an invalid request",
                                      correlationIdAttribute(correlationId));
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Attempt to send an invalid request.");
    }
    if (!encoded.d_operation_p->isAuthorizationRequest()) {
        return ErrorUtil::setErrorFormat(
            QVLINK_ERROR_ILLEGAL_ARG,
            "Attempt to send authorization request for non authorization operation '%s' on "
            "service '%s'.",
            encoded.d_operation_p->name().c_str(),
            encoded.d_service ? encoded.d_service->name().string() : "");
    }
    if (!identity) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG,
                                   "Attempt to send authorization request with an invalid user "
                                   "handle");
    }
    // The service of the operation decides the protocol: k_V2_SERVICE_ID gives V2, another id
    // gives VC. It has to be set before the handles are sent, because responseFunction reads it to
    // choose the response processing.
    identity->setVcProtocol(encoded.d_operation_p->serviceId() != k_V2_SERVICE_ID);

    d_mutex.lock();
    RequestPtr request = std::allocate_shared<AuthorizationManager_Request>(
        foundation::StlAllocator<AuthorizationManager_Request>(d_allocator_p));
    request->d_request = encoded;
    request->d_correlationId = correlationId;
    request->d_eventQueue = eventQueue;
    request->d_onSuccess = onSuccess;
    request->d_onFailure = onFailure;
    // Zero means this request became the identity's active one and has to be sent from here.
    // Otherwise it stays registered and waits for sendQueuedRequest.
    const bool becameActive = d_userRequestRegistry->add(identity, request) == 0;
    const RecordPtr record = d_userRequestRegistry->findByIdentity(identity.get());
    const RequestPtr active = record->activeRequest();
    // An authorized active request answers for the whole identity, so nothing is sent. If A is
    // authorized and B arrives for the same identity, B is marked authorized and gets A's cached
    // success under its own correlation id.
    if (active && active->d_state == AuthorizationManager_Request::e_AUTHORIZED) {
        QV_LOG_INFO << composeLogText("Immediate success delivered for authorization"
                                      " (identity already authorized)",
                                      correlationIdAttribute(correlationId));
        // The registered record is the one the identity keeps.
        const RequestPtr registered = record->findRequest(correlationId);
        const RequestPtr answered = registered ? registered : request;
        answered->d_state = AuthorizationManager_Request::e_AUTHORIZED;
        // Copied while the mutex is held, since the delivery below runs without it and the record
        // may change meanwhile.
        const auto cachedSuccess = record->d_cachedSuccess;
        d_mutex.unlock();
        deliverImmediateSuccess(cachedSuccess, answered, identity);
        return 0;
    }
    d_mutex.unlock();
    if (!becameActive) {
        // Sent by sendQueuedRequest once the active request ends.
        return 0;
    }
    const std::shared_ptr<PlatformProxy>& proxy = d_collaborators.d_platformProxy;
    const int numConnections = proxy ? proxy->numPlatforms() : 0;
    // A request with a token takes a separate path and must not reach createHandles, which refuses
    // it.
    if (encoded.d_token) {
        const int rc =
            requestClonedTokens(identity, numConnections, *encoded.d_token, correlationId);
        if (rc != 0) {
            if (fromQueue) {
                // No caller hears the code of a request started from the
                // queue: it fails as a clone-token request that brought no
                // tokens does.
                failRefusedRequest(correlationId, rc, qvlink_getLastErrorDescription(rc));
            }
            else {
                // The direct caller learns of the refusal from the returned code, so the request
                // is withdrawn instead of being failed as a queued one is.
                withdrawRefusedRequest(identity, correlationId);
            }
        }
        return rc;
    }
    const auto handles = std::make_shared<HandleList>();
    int rc = createHandles(handles.get(), numConnections, encoded, correlationId, identity,
                           eventQueue);
    if (rc == 0) {
        rc = sendHandles(handles, identity, eventQueue);
    }
    return rc;
}

// Only builds the handles; they are neither registered nor sent until sendHandles. The handles
// share the encoding but each one gets its own prolog and request id.
int AuthorizationManager::createHandles(HandleList* handles, int count,
                                        const EncodedAuthorizationRequest& encoded,
                                        const CorrelationId& correlationId,
                                        const std::shared_ptr<UserHandleImpl>& identity,
                                        const std::shared_ptr<EventQueueImpl>& eventQueue)
{
    QV_LOG_SET_HOLDER(d_logger);
    if (encoded.d_token) {
        QV_LOG_ERROR << "Cannot clone authorization request that contains "
                     << "a token:" << encoded.d_requestText;
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        HandlePtr handle;
        makeHandle(&handle, encoded, makeAutogenCorrelationId(), identity, eventQueue);
        // Links the handle back to the application's request. With two platforms, request U yields
        // handles with generated ids R1 and R2, both carrying U here; purging either from the
        // event queue cancels U.
        handle->d_userCorrelationId = correlationId;
        handles->push_back(handle);
        QV_LOG_DEBUG << composeLogText("Created request " + encoded.d_requestText,
                                       correlationIdAttribute(handle->d_requestId));
    }
    return 0;
}

// Fills in the prolog once, so that a resend can reuse the same handle. Option lengths passed to
// addOption count 4-byte words, not bytes. Sending and registration are left to the caller.
int AuthorizationManager::makeHandle(HandlePtr* handle, const EncodedAuthorizationRequest& encoded,
                                     const CorrelationId& requestId,
                                     const std::shared_ptr<UserHandleImpl>& identity,
                                     const std::shared_ptr<EventQueueImpl>& eventQueue)
{
    HandlePtr made = std::allocate_shared<AuthorizationHandle>(
        foundation::StlAllocator<AuthorizationHandle>(d_allocator_p));
    made->d_requestId = requestId;
    made->d_service = encoded.d_service;
    made->d_operation_p = encoded.d_operation_p;
    made->d_identity = identity;
    made->d_eventQueue = eventQueue;
    made->d_payload = encoded.d_payload;

    api::MessageProlog& prolog = made->d_prolog;
    prolog.setVersion(1, 6);
    prolog.setMessageType(k_AUTHORIZATION_REQUEST);
    prolog.setServiceCode(
        static_cast<std::uint32_t>(encoded.d_operation_p ? encoded.d_operation_p->serviceId() : 0));
    prolog.setPayloadEncoding(SessionUtil::k_BER_ENCODING);
    prolog.setFlags(api::MessageProlog::e_BUILD_ADDR_STACK);
    // Taken from the handle's own copy of the payload, so length and content agree; a request
    // whose encoding failed announces 0 bytes.
    prolog.setPayloadNumBytes(static_cast<std::uint32_t>(made->d_payload.dataLength()));

    // One address element: its length in words with its header (3), its
    // kind (0) and the identity's tag.
    unsigned char address[12] = {0x00, 0x03, 0x00, 0x00};
    // The buffer has 12 bytes, which is the 3 words announced in its header. Four of them are the
    // header, so the tag must not exceed 8 bytes, or the copy would run past the end.
    const auto& tag = identity->tag();
    std::copy(tag.begin(), tag.end(), address + 4);
    prolog.addOption(api::OptionType::PROTOCOL_OPTION_SRC_ADDR, address, 3);

    const std::int32_t timeout = encoded.d_operation_p ? encoded.d_operation_p->timeout() : 0;
    // Zero means that the operation sets no timeout, and the option is left out. Otherwise the
    // value fills one word in network byte order: 30 becomes 00 00 00 1E.
    if (timeout != 0) {
        unsigned char value[4];
        foundation::storeBigEndian<std::uint32_t>(value, static_cast<std::uint32_t>(timeout));
        prolog.addOption(api::OptionType::PROTOCOL_OPTION_TIMEOUT, value, 1);
    }
    const std::string& userAgent = UserAgentUtil::userAgent();
    if (!userAgent.empty()) {
        // The length is counted in whole words, so a text of 40 bytes is passed as 10.
        prolog.addOption(api::OptionType::PROTOCOL_OPTION_USER_AGENT_INFO, userAgent.data(),
                         static_cast<std::uint16_t>(userAgent.size() / 4));
    }
    *handle = std::move(made);
    return 0;
}

// The returned function holds the handle weakly. The handle owns its retry strategy, whose resend
// function holds this response function, so a strong pointer would form a cycle and keep the
// handle alive. The protocol is read once here, not when the response arrives.
AuthorizationManager::ResponseFunction AuthorizationManager::responseFunction(const HandlePtr& handle)
{
    const bool vc = handle->d_identity->usesVcProtocol();
    return [this, vc, life = std::weak_ptr<LifetimeGuard>(d_lifetime),
            weakHandle = std::weak_ptr<AuthorizationHandle>(handle)](
               RequestResult::Type result, const api::MessageProlog& prolog,
               const foundation::Blob& payload, unsigned int contextId, const ConnectionContext&,
               const RequestGuid* requestId) {
        const HandlePtr answered = weakHandle.lock();
        // The handle was dropped before its response came, so there is nothing left to update and
        // the response is ignored.
        if (!answered) {
            return;
        }
        LifetimeGuard::runIfOpen(life, [&] {
            if (vc) {
                processVcResponse(answered, result, prolog, payload, contextId, requestId);
            }
            else {
                processV2Response(answered, result, prolog, payload, contextId, requestId);
            }
        });
    };
}

// A retry repeats the same send: same connection, same response function. It runs under the mutex
// because sendHandle may release the handle in the registry.
void AuthorizationManager::setRetryStrategy(const HandlePtr& handle,
                                            const ResponseFunction& responseFunction,
                                            const ConnectionContext& connection)
{
    setResend(
        handle, AuthorizationHandle::e_SENT, connection,
        [this, responseFunction, connection](const HandlePtr& resent) {
            sendHandle(resent, responseFunction, connection);
        },
        true);
}

// Gives the handle a new strategy whose resend fires only if the handle still has the given state
// and connection. With underMutex, send is called with d_mutex held and must not lock it; without
// it, send runs unlocked and has to take the mutex for any shared state.
void AuthorizationManager::setResend(const HandlePtr& handle, int state,
                                     const ConnectionContext& connection,
                                     std::function<void(const HandlePtr&)> send, bool underMutex)
{
    // The handle owns its strategy, which owns the resend function: the
    // function holds the handle and its strategy weakly.
    const auto scheduledBy = std::make_shared<std::weak_ptr<Authorization_RetryStrategy>>();
    auto resend = [this, send = std::move(send), state, connection, scheduledBy, underMutex,
                   life = std::weak_ptr<LifetimeGuard>(d_lifetime),
                   weakHandle = std::weak_ptr<AuthorizationHandle>(handle)]() {
        const HandlePtr resent = weakHandle.lock();
        if (!resent) {
            return;
        }
        LifetimeGuard::runIfOpen(life, [&] {
            {
                foundation::LockGuard guard(&d_mutex);
                // A resend that was due when its handle was cancelled,
                // failed, returned to waiting or sent elsewhere finds it
                // changed: only the send that scheduled it is ever sent
                // again.
                if (!isCurrentSend(resent, *scheduledBy, state, connection)) {
                    return;
                }
                // The return leaves while the guard is still in scope, so the whole send is
                // covered by the check just made. In the other case the guard ends first, and the
                // handle may change between check and send.
                if (underMutex) {
                    send(resent);
                    return;
                }
            }
            send(resent);
        });
    };
    // The strategy exists only once create returns, so the resend reaches it through the shared
    // scheduledBy slot, filled right after. sendHandles holds d_mutex here and the resend reads
    // the slot under that mutex, so a timer that fires early waits until the slot is filled.
    handle->d_retryStrategy = d_collaborators.d_retryStrategyFactory->create(std::move(resend));
    *scheduledBy = handle->d_retryStrategy;
}

// Call with d_mutex held. State and connection alone do not suffice: a handle sent on connection
// X, put back to waiting and sent on X again matches both, but carries a new strategy, so the old
// timer finds a different pointer and does nothing.
bool AuthorizationManager::isCurrentSend(const HandlePtr& handle,
                                         const std::weak_ptr<Authorization_RetryStrategy>& strategy,
                                         int state, const ConnectionContext& connection) const
{
    const std::shared_ptr<Authorization_RetryStrategy> scheduler = strategy.lock();
    return d_handleRegistry.findHandle(handle) == handle && handle->d_state == state &&
           handle->d_connection == connection && scheduler &&
           handle->d_retryStrategy == scheduler;
}

// Holds d_mutex for the whole loop, so no handle can be cancelled or answered under the lock
// halfway through. It returns 0 even if a send fails, because sendHandle deals with that by
// releasing the handle.
int AuthorizationManager::sendHandles(const std::shared_ptr<HandleList>& handles,
                                      const std::shared_ptr<UserHandleImpl>& identity,
                                      const std::shared_ptr<EventQueueImpl>& eventQueue)
{
    QV_LOG_SET_HOLDER(d_logger);
    foundation::LockGuard guard(&d_mutex);
    const char* protocol = identity->usesVcProtocol() ? "VC" : "V2";
    const std::size_t count = handles->size();
    QV_LOG_DEBUG << "Sending " << count << protocol << " authorization protocol request"
                 << (count >= 2 ? "s" : "");
    for (const HandlePtr& handle : *handles) {
        // Requests with their own event queue are registered there, so that purging the queue
        // cancels them. The entry refers to its handle weakly, as the handle itself owns the
        // entry.
        if (eventQueue) {
            handle->d_queueEntry = std::make_shared<AuthorizationHandle::QueueEntry>();
            handle->d_queueEntry->d_handle = handle;
            eventQueue->addPendingRequest(
                this, handle->d_queueEntry,
                [life = std::weak_ptr<LifetimeGuard>(d_lifetime)](
                    void* owner, const std::shared_ptr<void>& item) {
                    const auto entry =
                        std::static_pointer_cast<AuthorizationHandle::QueueEntry>(item);
                    const HandlePtr purged = entry->d_handle.lock();
                    if (!purged) {
                        return;
                    }
                    LifetimeGuard::runIfOpen(life, [&] {
                        // owner is the manager's raw pointer and may dangle once the manager is
                        // destroyed; it is used only inside runIfOpen for that reason.
                        static_cast<AuthorizationManager*>(owner)->cancelHandleFromQueue(purged);
                    });
                });
        }
        // A waiting handle gets neither a connection nor a retry strategy, and the loop goes on
        // with the next one; waiting is a normal outcome, not a failure.
        const auto [waiting, connection] = d_handleRegistry.assign(handle);
        if (waiting) {
            QV_LOG_DEBUG << "No connection is available for this authorization request."
                         << " It may be because there are no connections"
                         << " or all connections are authorized for this identity.";
            continue;
        }
        // Must equal the connection given to setRetryStrategy: isCurrentSend compares the two and
        // would drop every resend if they differed.
        handle->d_connection = connection;
        const ResponseFunction response = responseFunction(handle);
        setRetryStrategy(handle, response, connection);
        QV_LOG_DEBUG << composeLogText(std::string(connection.description()) + " <-- Auth request",
                                       correlationIdAttribute(handle->d_requestId));
        sendHandle(handle, response, connection);
    }
    return 0;
}

// Needs d_mutex held, as both the first send and a resend do, since it changes the handle registry
// on failure. A missing proxy is treated as an I/O error. The same prolog and payload are used for
// each attempt, and the proxy writes the handle's context id.
bool AuthorizationManager::sendHandle(const HandlePtr& handle,
                                      const ResponseFunction& responseFunction,
                                      const ConnectionContext& connection)
{
    QV_LOG_SET_HOLDER(d_logger);
    const std::shared_ptr<PlatformProxy>& proxy = d_collaborators.d_platformProxy;
    const int rc = proxy ? proxy->sendRequest(&handle->d_prolog, handle->d_payload, nullptr,
                                              responseFunction, &handle->d_contextId, connection)
                         : static_cast<int>(SendStatus::IO_ERROR);
    if (rc == 0) {
        return true;
    }
    QV_LOG_ERROR << composeLogText("Failed to send request",
                                   foundation::LogAttribute("RequestStatus",
                                                            SendStatus::toString(rc)));
    d_handleRegistry.release(handle);
    return false;
}

// Enter with d_mutex held; it is held again on return but released while the request starts. Does
// nothing when no request is left or one is already active, so callers reset the active id first.
void AuthorizationManager::sendQueuedRequest(const std::shared_ptr<UserHandleImpl>& identity)
{
    QV_LOG_SET_HOLDER(d_logger);
    const RequestPtr first = d_userRequestRegistry->firstRequest(identity.get());
    if (!first) {
        return;
    }
    const RecordPtr record = d_userRequestRegistry->findByIdentity(identity.get());
    if (record->d_activeCorrelationId) {
        return;
    }
    QV_LOG_INFO << composeLogText("Sending queued user request",
                                  correlationIdAttribute(first->d_correlationId));
    // Copies, not references: once the mutex is released the request may be cancelled and removed
    // while startRequest still uses these values.
    const EncodedAuthorizationRequest encoded = first->d_request;
    const CorrelationId correlationId = first->d_correlationId;
    const OutcomeFunction onSuccess = first->d_onSuccess;
    const OutcomeFunction onFailure = first->d_onFailure;
    const std::shared_ptr<EventQueueImpl> eventQueue = first->d_eventQueue;
    d_mutex.unlock();
    // startRequest locks d_mutex itself, hence the unlock before it. Its result is dropped here;
    // the last argument makes it report a refused token request through the failure path.
    startRequest(encoded, identity, correlationId, onSuccess, onFailure, eventQueue, true);
    d_mutex.lock();
}

// Call without d_mutex, since it runs the application's function. The event is built anew from the
// cached message with this request's correlation id, so the application sees its own id and not
// that of the request first authorized. The event goes out before the success function is called;
// without a cached success, only the function runs.
void AuthorizationManager::deliverImmediateSuccess(
    const std::optional<AuthorizationManager_UserVisibleRequests::CachedSuccess>& cachedSuccess,
    const RequestPtr& request, const std::shared_ptr<UserHandleImpl>& identity)
{
    if (cachedSuccess) {
        const auto event = std::allocate_shared<ResponseEventImpl>(
            foundation::StlAllocator<ResponseEventImpl>(d_allocator_p),
            SessionUtil::k_BER_ENCODING, cachedSuccess->d_message, request->d_correlationId,
            cachedSuccess->d_eventType, cachedSuccess->d_service, cachedSuccess->d_operation_p,
            std::nullopt, d_allocator_p);
        trace(*event, cachedSuccess->d_service);
        deliver(event, request->d_eventQueue);
    }
    if (request->d_onSuccess) {
        request->d_onSuccess(request->d_correlationId, identity, std::nullopt);
    }
}

}  // namespace qvlink
