// The authorization manager's responses: the back-end answers of V2 (1228)
// and VC (1058, then the permission service's answer), matched to their
// handle, checked, decoded and recorded in the identity, and the
// application requests completed once every connection has answered.

#include "src/auth/authorizationmanager.h"

#include <sstream>
#include <utility>

#include "foundation/buffers/blobstreambuf.h"
#include "foundation/logging/logmessage.h"
#include "groups/api/messages/permission.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/wire/messageutil.h"
#include "groups/api/wire/useridentitydata.h"
#include "src/common/logattributes.h"
#include "src/common/logtext.h"
#include "src/common/userhandleimpl.h"
#include "src/requests/sessionutil.h"
#include "src/services/requestprovider.h"
#include "src/services/responseeventimpl.h"

namespace qvlink {
namespace authorizationResponsesDetail {
namespace {

using api::message_util_detail::OneLine;

// The types of the parts of a V2 authorization response.
constexpr std::uint32_t k_TOKEN_PART = 1;
constexpr std::uint32_t k_PRIVILEGE_PART = 2;
constexpr std::uint32_t k_USER_RESPONSE_PART = 3;

// A null pointer means the response carried no request id. The copy lets the id be used later in
// the failure path without depending on how long the caller's pointer stays valid.
std::optional<RequestGuid> optionalGuid(const RequestGuid* requestId)
{
    return requestId ? std::optional<RequestGuid>(*requestId) : std::nullopt;
}

// A missing id is logged as a null value, so the attribute is present in the log line whether or
// not the response had an id.
foundation::LogAttribute requestIdOf(const RequestGuid* requestId)
{
    return requestIdAttribute(requestId ? foundation::NullableValue<RequestGuid>(*requestId)
                                        : foundation::NullableValue<RequestGuid>());
}

foundation::LogAttribute resultAttribute(RequestResult::Type result)
{
    return foundation::LogAttribute("RequestResult", RequestResult::toString(result));
}

foundation::LogAttribute contextIdAttribute(unsigned int contextId)
{
    return foundation::LogAttribute("ContextId", static_cast<int>(contextId));
}

// Copies element by element because the message list and the identity's list are different types.
// An empty input gives an empty list, which the callers rely on for absent privileges.
UserHandleImpl::IntList intList(const api::List<int>& values)
{
    return UserHandleImpl::IntList(values.begin(), values.end());
}

// Builds from pointer and length, so no terminating null is needed and embedded nulls are kept.
std::string text(const api::String& value)
{
    return std::string(value.data(), value.size());
}

// Renders a message through the OneLine wrapper, so that a decoded response can be used as a
// string both in log text and as a failure reason.
template <class T>
std::string oneLine(const T& value)
{
    std::ostringstream stream;
    stream << OneLine<T>{value};
    return stream.str();
}

}  // namespace
}  // namespace authorizationResponsesDetail

// ---- matching and checking ----

bool AuthorizationManager::checkResponseContext(unsigned int contextId, const HandlePtr& handle)
{
    using namespace authorizationResponsesDetail;
    // Returns true when the response belongs to the request the handle has outstanding. The three
    // tests run in order: the handle must still be registered, must have left the waiting state,
    // and must hold the same context id. If the handle holds 7 and the response says 6, the
    // response is logged and dropped with no change to the handle.
    QV_LOG_SET_HOLDER(d_logger);
    if (!d_handleRegistry.findHandle(handle)) {
        QV_LOG_INFO << handle->d_connection.description()
                    << " --> response on non-existing authorization";
        return false;
    }
    // A waiting handle has no response due, so its stored context id is not compared; even an
    // equal number would be rejected here.
    if (handle->d_state == AuthorizationHandle::e_WAITING) {
        QV_LOG_WARN << composeLogText("Authorization response was not expected for this request ID",
                                      contextIdAttribute(contextId));
        return false;
    }
    if (contextId == handle->d_contextId) {
        return true;
    }
    QV_LOG_WARN << composeLogText("Authorization response ID did not match expected ID",
                                  contextIdAttribute(handle->d_contextId),
                                  contextIdAttribute(contextId));
    return false;
}

// Sorts a response into three outcomes that the callers depend on: 0 means carry on and decode, 1
// means retryOrFail has taken over and the caller must return without touching the handle further,
// and another value means fail the handle with the text left in reason.
int AuthorizationManager::checkResponseResult(std::string* reason, RequestResult::Type result,
                                              const api::MessageProlog& prolog,
                                              const HandlePtr& handle)
{
    using namespace authorizationResponsesDetail;
    QV_LOG_SET_HOLDER(d_logger);
    switch (result) {
      // These results are treated alike as communication trouble and may be retried, so the reason
      // is set first for the case where no retry follows. AUTH_FAILURE takes this route too, which
      // differs from a refusal that arrives as a decoded answer.
      case RequestResult::TIMEOUT:
      case RequestResult::IO_ERROR:
      case RequestResult::ERROR_COMM:
      case RequestResult::AUTH_FAILURE:
        *reason = "ERROR_COMM (timeout?)";
        return retryOrFail(reason, handle);
      case RequestResult::SEND_FAILURE:
        QV_LOG_WARN << "Failed to send request";
        // A send failure is not retried here, and the empty reason means the failure goes on
        // without explanatory text.
        reason->clear();
        return -1;
      default:
        break;
    }
    // With V2 a single message type is acceptable. With VC every type passes, because
    // processVcResponse sorts the types itself and the permission service's answer also comes
    // through this check.
    if (handle->d_identity->usesVcProtocol() ||
        prolog.messageType() == k_AUTHORIZATION_RESPONSE) {
        return 0;
    }
    *reason = "Wrong message type for V2 authorization response";
    const int messageType = prolog.messageType();
    QV_LOG_ERROR << composeLogText(std::string(handle->d_connection.description()) + " --> " +
                                       *reason,
                                   foundation::LogAttribute("PrologMessageType", messageType));
    return -1;
}

// Common gate for the first answer of both protocols; both callers hold d_mutex. False means the
// caller has nothing more to do: either the response did not match the handle, or it was an I/O
// error that has been handed to cacheIoError. The context is checked first so that a stale I/O
// error is not recorded against the current request.
bool AuthorizationManager::acceptResponse(const char* protocolText, const HandlePtr& handle,
                                          RequestResult::Type result, unsigned int contextId,
                                          const RequestGuid* requestId)
{
    using namespace authorizationResponsesDetail;
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_DEBUG << composeLogText(std::string(handle->d_connection.description()) + protocolText,
                                   resultAttribute(result),
                                   correlationIdAttribute(handle->d_requestId),
                                   requestIdOf(requestId));
    if (!checkResponseContext(contextId, handle)) {
        return false;
    }
    if (result == RequestResult::IO_ERROR) {
        cacheIoError(handle);
        return false;
    }
    return true;
}

// ---- V2 ----

bool AuthorizationManager::decodeV2Response(V2Response* decoded, const foundation::Blob& payload,
                                            const CorrelationId& userCorrelationId,
                                            const std::shared_ptr<ServiceImpl>& service,
                                            const ServiceImplOperation* operation, int eventType,
                                            foundation::Allocator* allocator) const
{
    using namespace authorizationResponsesDetail;
    // Splits the payload into typed parts and fills decoded from them in the order they appear.
    // Success requires at least one user response part, while the token and privilege parts are
    // optional. On false, decoded may be partly filled, so the caller must not use it; on true,
    // d_event is set.
    QV_LOG_SET_HOLDER(d_logger);
    const std::vector<MessagePart> parts = splitMessageParts(payload);
    if (parts.empty()) {
        return false;
    }
    bool foundUserResponse = false;
    for (const MessagePart& part : parts) {
        switch (part.d_type) {
          case k_TOKEN_PART: {
            auto control = std::allocate_shared<api::protocol::AuthorizationResponseControl>(
                foundation::StlAllocator<api::protocol::AuthorizationResponseControl>(allocator),
                allocator);
            // One undecodable part rejects the whole response, even if a user response was already
            // found, because the caller would otherwise grant access with an unread status.
            if (SessionUtil::decodeBer(control.get(), SessionUtil::k_BER_ENCODING, part.d_data) !=
                0) {
                QV_LOG_ERROR << "Failed to decode auth token data.";
                return false;
            }
            decoded->d_control = std::move(control);
          } break;
          case k_PRIVILEGE_PART: {
            auto privileges = std::allocate_shared<api::protocol::AuthorizationResponsePrivileges>(
                foundation::StlAllocator<api::protocol::AuthorizationResponsePrivileges>(allocator),
                allocator);
            if (SessionUtil::decodeBer(privileges.get(), SessionUtil::k_BER_ENCODING,
                                       part.d_data) != 0) {
                QV_LOG_ERROR << "Failed to decode privilege data.";
                return false;
            }
            decoded->d_privileges = std::move(privileges);
          } break;
          case k_USER_RESPONSE_PART:
            // A later user response replaces an earlier one.
            decoded->d_userResponse = part.d_data;
            decoded->d_event = std::allocate_shared<ResponseEventImpl>(
                foundation::StlAllocator<ResponseEventImpl>(allocator),
                SessionUtil::k_BER_ENCODING, part.d_data, userCorrelationId, eventType, service,
                operation, std::nullopt, allocator);
            foundUserResponse = true;
            break;
          // Parts of unknown type are skipped, so a payload with types 1, 9 and 3 is still
          // accepted on the strength of parts 1 and 3.
          default:
            break;
        }
    }
    return foundUserResponse;
}

// Handles the single back-end answer of V2. The answer passes the context, result and decode
// checks, then its status decides between failV2Response and recording the authorization. d_mutex
// is held on entry to the helpers, but failV2Response and publishIdentitySuccess release it for a
// time, so state read before such a call may be out of date after it.
void AuthorizationManager::processV2Response(const HandlePtr& handle, RequestResult::Type result,
                                             const api::MessageProlog& prolog,
                                             const foundation::Blob& payload,
                                             unsigned int contextId, const RequestGuid* requestId)
{
    using namespace authorizationResponsesDetail;
    QV_LOG_SET_HOLDER(d_logger);
    const std::optional<RequestGuid> guid = optionalGuid(requestId);
    foundation::LockGuard guard(&d_mutex);
    if (!acceptResponse(" --> response AUTHv2", handle, result, contextId, requestId)) {
        return;
    }
    // Holding the identity by shared pointer keeps it alive through the stretches in which the
    // mutex is released.
    const std::shared_ptr<UserHandleImpl> identity = handle->d_identity;
    const RecordPtr record = d_userRequestRegistry->findByIdentity(identity.get());
    // The active request is remembered now and compared again after the completions, which is how
    // a request that was answered or replaced meanwhile is noticed.
    const RequestPtr active = record ? record->activeRequest() : RequestPtr();

    std::string reason;
    const int checked = checkResponseResult(&reason, result, prolog, handle);
    // A retry is under way, so the retry strategy must stay in place; resetting it here would
    // cancel the resend.
    if (checked == 1) {
        return;
    }
    if (checked != 0) {
        // No further attempt is wanted once the failure is reported, so the retry state is dropped
        // before anything is delivered.
        handle->d_retryStrategy.reset();
        failV2Response(handle, true, -1, reason, foundation::Blob(), guid);
        return;
    }

    // The event type follows who began the authorization: a session-generated identity gets a
    // status event, others get an ordinary response event.
    const int eventType = identity->isSessionGenerated() ? k_AUTHORIZATION_STATUS_EVENT
                                                         : k_RESPONSE_EVENT;
    V2Response decoded;
    if (!decodeV2Response(&decoded, payload, handle->d_userCorrelationId, handle->d_service,
                          handle->d_operation_p, eventType, d_allocator_p)) {
        reason = "Failed to decode V2 auth response";
        // An undecodable payload gets the same chance of a retry as a communication failure.
        // Unless retryOrFail returns 1, it becomes a local failure with status -1 and an empty
        // user response.
        if (retryOrFail(&reason, handle) == 1) {
            return;
        }
        handle->d_retryStrategy.reset();
        failV2Response(handle, true, -1, reason, foundation::Blob(), guid);
        return;
    }

    trace(*decoded.d_event, handle->d_service);
    handle->d_retryStrategy.reset();
    // A response without a token part has no status to read and counts as 0, which is success.
    // With a token part, a nonzero status means the back end refused.
    const std::int32_t status = decoded.d_control ? decoded.d_control->status() : 0;
    if (status != 0) {
        reason = "Authorization request failed for connection " +
                 std::string(handle->d_connection.description());
        QV_LOG_INFO << composeLogText("Authorization request failed",
                                      correlationIdAttribute(handle->d_userCorrelationId),
                                      requestIdOf(requestId),
                                      connectionContextAttribute(handle->d_connection));
        // This refusal is passed on as non-local, together with the back end's own user response,
        // so that the application receives that message and not a locally made notice.
        failV2Response(handle, false, status, reason, decoded.d_userResponse, guid);
        return;
    }

    const ConnectionContext connection = handle->d_connection;
    // State, record and identity are updated together under the mutex before any completion runs,
    // so code that takes the lock later sees this connection as finished.
    handle->d_state = AuthorizationHandle::e_DONE;
    QV_LOG_DEBUG << composeLogText("Authorization completed",
                                   correlationIdAttribute(handle->d_userCorrelationId),
                                   requestIdOf(requestId), connectionContextAttribute(connection));
    if (record) {
        record->markConnectionDone(connection);
    }
    identity->setAuthorization(connection, prolog);
    // The token itself may be null even when the control part is present; the identity's stored
    // blob is then left as it was.
    if (decoded.d_control && !decoded.d_control->token().isNull()) {
        const api::ByteArray& token = decoded.d_control->token().value();
        identity->setAuthorizationBlob(decoded.d_control->tokenType(), token.data(),
                                       static_cast<int>(token.size()));
    }
    // Stands in when there was no privilege part. The identity's entitlements are then set to
    // empty lists and do not keep values from an earlier answer.
    const api::protocol::AuthorizationResponsePrivileges noPrivileges(d_allocator_p);
    const api::protocol::AuthorizationResponsePrivileges& privileges =
        decoded.d_privileges ? *decoded.d_privileges : noPrivileges;
    QV_LOG_DEBUG << connection.description() << " --> response privileges: "
                 << OneLine<api::protocol::AuthorizationResponsePrivileges>{privileges};
    // The six lists are consumed services, consumed catalogs, consumed EIDs, then the same three
    // for publishing. V2 privileges supply the first and third, so the others stay empty.
    identity->setEntitlements(
        {intList(privileges.consumesvcs()), {}, intList(privileges.eids()), {}, {}, {}});

    // The success is cached before the completions run without the mutex:
    // a connection of the identity that goes down meanwhile completes the
    // requests with it.
    const auto answered = [&] {
        // True when there is nobody left to tell: no record exists, or the request that was active
        // at the start is authorized or is no longer the active one. With a record but no active
        // request it is false, so the success is still cached although it cannot be published
        // below.
        return !record ||
               (active && (active->d_state == AuthorizationManager_Request::e_AUTHORIZED ||
                           record->activeRequest() != active));
    };
    if (!answered()) {
        AuthorizationManager_UserVisibleRequests::CachedSuccess success;
        success.d_message = decoded.d_userResponse;
        success.d_eventType = eventType;
        success.d_service = handle->d_service;
        success.d_operation_p = handle->d_operation_p;
        record->d_cachedSuccess = success;
    }
    completeFailoverRequest(handle);
    // Read after the completions: another connection's success, or a
    // connection going down, may have answered the requests meanwhile.
    if (active && !answered() && record->nothingPending()) {
        publishIdentitySuccess(record, decoded.d_userResponse, eventType, handle->d_service,
                               handle->d_operation_p);
    }
}

// Fails the handle and chooses who is told. It must be entered with d_mutex held, releases it
// while the notices and callbacks run, and takes it again before returning because the caller's
// guard will unlock it. The flag local separates failures found on this side from a refusal sent
// by the back end.
void AuthorizationManager::failV2Response(const HandlePtr& handle, bool local,
                                          std::int32_t status, const std::string& reason,
                                          const foundation::Blob& userResponse,
                                          const std::optional<RequestGuid>& requestId)
{
    using namespace authorizationResponsesDetail;
    const std::shared_ptr<UserHandleImpl> identity = handle->d_identity;
    const RecordPtr record = d_userRequestRegistry->findByIdentity(identity.get());
    // The list and the two requests are captured before handleFailed and completeFailoverRequest
    // run, so the choice below rests on the record as it was when the failure arrived.
    const RequestList copied = record ? record->d_requests : RequestList();
    const RequestPtr active = record ? record->activeRequest() : RequestPtr();
    const RequestPtr own = record ? record->findRequest(handle->d_userCorrelationId) : RequestPtr();
    // The identity was answered with success: its active request is
    // authorized, or the handle's own request was withdrawn after a success
    // that the identity's other requests still hold. The failure withdraws
    // the identity everywhere, so each of them is revoked.
    const bool answered =
        (active && active->d_state == AuthorizationManager_Request::e_AUTHORIZED) ||
        (!active && !own && record && record->hasAuthorizedRequest());
    // A local failure is told to the active request, else to the handle's
    // own request while it is still there.
    const RequestPtr notified = active ? active : own;
    const ConnectionContext connection = handle->d_connection;

    RequestList failed;
    handleFailed(handle, &failed);
    completeFailoverRequest(handle);
    // If the handle is still registered, a late answer with the old nonzero id no longer matches
    // in checkResponseContext and is dropped.
    handle->d_contextId = 0;

    d_mutex.unlock();
    if (answered) {
        std::ostringstream revoked;
        revoked << "Authorization request " << handle->d_requestId << " failed for connection "
                << connection.description();
        // Requests that had already been told of success need a revocation, not a request failure.
        // A back-end refusal with status 5 is passed on as 5, while a local failure is passed on
        // as -1.
        deliverAuthorizationRevoked(handle, copied, local ? -1 : status, revoked.str(),
                                    requestId);
    }
    else if (local && notified) {
        // A local failure has no back-end message to forward, so an admin message is made here and
        // put on the notified request's own event queue under its own correlation id.
        publishRequestFailure(noticeEventType(*identity, k_REQUEST_STATUS_EVENT),
                              k_REQUEST_FAILURE_ADMIN_MESSAGE, -1, reason, requestId,
                              notified->d_correlationId, notified->d_eventQueue,
                              handle->d_service);
    }
    else if (local) {
        // The request was withdrawn: no failure function follows, so no
        // failure notice either.
        QV_LOG_SET_HOLDER(d_logger);
        std::ostringstream text;
        text << "No such user request" << ", userReqCid: " << handle->d_userCorrelationId
             << ", correlationId: " << handle->d_requestId;
        QV_LOG_DEBUG << composeLogText(text.str(),
                                       requestIdOf(requestId ? &*requestId : nullptr));
    }
    else {
        deliverRequestFailure(handle, false, reason, userResponse, std::nullopt, requestId);
    }
    // Runs with the mutex free and after the notice above, using the list that handleFailed
    // filled, so callbacks do not execute under d_mutex.
    notifyFailureCallbacks(failed, identity, requestId);
    d_mutex.lock();
    // A queued request is started only if the identity had not been answered with success; after a
    // revocation none is sent from here.
    if (!answered) {
        sendQueuedRequest(identity);
    }
}

// Tells the record's requests that the identity is authorized. It must be entered with d_mutex
// held and returns with it held, but releases it while publishing, so callers should not rely
// afterwards on record state they read before.
void AuthorizationManager::publishIdentitySuccess(const RecordPtr& record,
                                                  const foundation::Blob& message, int eventType,
                                                  const std::shared_ptr<ServiceImpl>& service,
                                                  const ServiceImplOperation* operation)
{
    using namespace authorizationResponsesDetail;
    QV_LOG_SET_HOLDER(d_logger);
    const RequestPtr active = record->activeRequest();
    QV_LOG_INFO << composeLogText("Publishing Authorization Success for cid: ",
                                  correlationIdAttribute(active ? active->d_correlationId
                                                                : CorrelationId()));
    // The list is copied because the record may change while the mutex is released; the same
    // requests that are marked below are the ones published to.
    const RequestList requests = record->d_requests;
    for (const RequestPtr& request : requests) {
        // Marking comes before the unlock. Another connection's answer that gets the mutex during
        // publishing then finds the active request authorized and does not publish a second
        // success.
        request->d_state = AuthorizationManager_Request::e_AUTHORIZED;
    }
    const std::shared_ptr<UserHandleImpl> identity = record->d_identity;
    d_mutex.unlock();
    publishSuccess(message, service, operation, eventType, requests, identity);
    d_mutex.lock();
}

// ---- VC ----

void AuthorizationManager::processVcResponse(const HandlePtr& handle, RequestResult::Type result,
                                             const api::MessageProlog& prolog,
                                             const foundation::Blob& payload,
                                             unsigned int contextId, const RequestGuid* requestId)
{
    using namespace authorizationResponsesDetail;
    // Handles the first of the two VC answers. A VC authorization response moves the handle on to
    // wait for its permissions and does not yet complete anything; processPermissionResponse does
    // that. A V2-type authorization response here is treated as a refusal, and so ends in
    // failHandle with its payload.
    QV_LOG_SET_HOLDER(d_logger);
    // The permission request goes out once the mutex is released: declared
    // before the guard, this is destroyed after it.
    struct SendOnExit {
        std::function<void()> d_send;
        ~SendOnExit()
        {
            if (d_send) {
                d_send();
            }
        }
    } permissionRequest;
    foundation::LockGuard guard(&d_mutex);
    if (!acceptResponse(" --> response VC", handle, result, contextId, requestId)) {
        return;
    }
    std::string reason;
    const int checked = checkResponseResult(&reason, result, prolog, handle);
    if (checked == 1) {
        return;
    }
    // A failed check is local; a message that passed the check but carries the plain authorization
    // response type came from the back end, so it stays non-local.
    bool local = checked != 0;
    if (!local && prolog.messageType() != k_AUTHORIZATION_RESPONSE) {
        if (prolog.messageType() != k_VC_AUTHORIZATION_RESPONSE) {
            // Left sent: nothing is delivered and nothing is retried.
            QV_LOG_INFO << composeLogText("Message of unknown type received",
                                          requestIdOf(requestId),
                                          foundation::LogAttribute(
                                              "PrologMessageType",
                                              static_cast<int>(prolog.messageType())));
            handle->d_retryStrategy.reset();
            return;
        }
        handle->d_retryStrategy.reset();
        // The state changes before the permission request is sent, since processPermissionResponse
        // ignores an answer for a handle that is neither awaiting permissions nor done.
        handle->d_state = AuthorizationHandle::e_PERMISSIONS_AWAITED;
        const std::shared_ptr<UserHandleImpl>& identity = handle->d_identity;
        const RecordPtr record = d_userRequestRegistry->findByIdentity(identity.get());
        // The first connection's payload is kept and later ones do not replace it. The cached copy
        // is needed because the application's message comes from this answer, while the moment to
        // publish it comes with the permission answer.
        if (record && !record->d_cachedSuccess) {
            AuthorizationManager_UserVisibleRequests::CachedSuccess success;
            success.d_message = payload;
            // A session-generated identity gets a status event whatever the compatibility setting.
            // Otherwise d_compat33x selects a full response event, and without it the answer is
            // marked partial.
            success.d_eventType = identity->isSessionGenerated() ? k_AUTHORIZATION_STATUS_EVENT
                                  : d_compat33x                  ? k_RESPONSE_EVENT
                                                                 : k_PARTIAL_RESPONSE_EVENT;
            success.d_service = handle->d_service;
            success.d_operation_p = handle->d_operation_p;
            record->d_cachedSuccess = success;
        }
        identity->setAuthorization(handle->d_connection, prolog);
        const api::ScopedUserId identification = identity->userIdentity();
        // The send is only stored here; leaving the function releases the guard and then runs it.
        permissionRequest.d_send =
            sendPermissionRequest(identification.userIdentityData(), handle);
        return;
    }
    QV_LOG_INFO << composeLogText("Authorization request failed",
                                  correlationIdAttribute(handle->d_userCorrelationId),
                                  requestIdOf(requestId),
                                  connectionContextAttribute(handle->d_connection));
    handle->d_retryStrategy.reset();
    failHandle(handle, local, reason, payload, optionalGuid(requestId), std::nullopt);
}

// Builds the permission request for the identity and returns the function that sends it, leaving
// the caller to run it without the mutex. An empty function is returned when encoding fails or
// there is no provider, and SendOnExit then sends nothing.
std::function<void()> AuthorizationManager::sendPermissionRequest(
    const api::UserIdentityData& identification, const HandlePtr& handle)
{
    using namespace authorizationResponsesDetail;
    QV_LOG_SET_HOLDER(d_logger);
    api::MessageProlog prolog(k_SERVICE_REQUEST, k_PERMISSION_SERVICE_CODE, d_allocator_p);
    prolog.setPayloadEncoding(api::MessageUtil::e_BER);

    api::permission::Request request(d_allocator_p);
    api::permission::PermissionRequest& permissionRequest = request.makePermissionRequest();
    // A null field is left unset in the request and is not sent as an empty string.
    if (!identification.nu().isNull()) {
        permissionRequest.userName().makeValue(identification.nu().value());
    }
    if (!identification.na().isNull()) {
        permissionRequest.appName().makeValue(identification.na().value());
    }

    foundation::Blob payload(d_collaborators.d_blobBufferFactory.get());
    int rc = 0;
    {
        // The inner scope destroys the stream buffer before the payload's length is read for the
        // prolog.
        foundation::OutBlobStreamBuf streamBuf(&payload);
        rc = api::MessageUtil::encodePayload(&streamBuf, prolog.payloadEncoding(), request);
    }
    if (rc != 0) {
        QV_LOG_WARN << "Failed to encode permission request.";
        return {};
    }
    // The size can be set only now, since it is known only after encoding.
    prolog.setPayloadNumBytes(static_cast<std::uint32_t>(payload.dataLength()));
    QV_LOG_DEBUG << handle->d_connection.description() << " <-- V3 Permission Request: "
                 << OneLine<api::permission::Request>{request};

    const std::shared_ptr<RequestProvider> requestProvider = d_collaborators.d_requestProvider;
    if (!requestProvider) {
        return {};
    }
    // The callback holds the handle weakly, so an outstanding request does not keep it alive, and
    // an answer for a handle that is gone is dropped. It also carries a raw this, which is why the
    // call goes through runIfOpen and the lifetime guard.
    const ResponseCallback callback =
        [this, life = std::weak_ptr<LifetimeGuard>(d_lifetime),
         weakHandle = std::weak_ptr<AuthorizationHandle>(handle)](
            RequestResult::Type result, const api::MessageProlog& responseProlog,
            const foundation::Blob& responsePayload, const RequestGuid* requestId) {
            const HandlePtr answered = weakHandle.lock();
            if (!answered) {
                return;
            }
            LifetimeGuard::runIfOpen(life, [&] {
                processPermissionResponse(answered, result, responseProlog, responsePayload,
                                          requestId);
            });
        };
    const RequestProvider::Identity identity = handle->d_identity;
    const ConnectionContext connection = handle->d_connection;
    // Each send goes under a new correlation id. It holds the provider and
    // the identity, never the handle.
    const std::function<void()> send = [requestProvider, prolog, payload, callback, identity,
                                        connection]() {
        requestProvider->sendRequest(prolog, payload, makeAutogenCorrelationId(), callback,
                                     identity, false, connection);
    };
    // Resent only while the handle still awaits the permissions of this
    // request; the send runs after the mutex is released.
    setResend(
        handle, AuthorizationHandle::e_PERMISSIONS_AWAITED, connection,
        [send](const HandlePtr&) { send(); }, false);
    return send;
}

// Handles the second VC answer, which turns the permissions into entitlements and completes the
// connection. There is no context id to compare, so the handle's state decides whether the answer
// is expected.
void AuthorizationManager::processPermissionResponse(const HandlePtr& handle,
                                                     RequestResult::Type result,
                                                     const api::MessageProlog& prolog,
                                                     const foundation::Blob& payload,
                                                     const RequestGuid* requestId)
{
    using namespace authorizationResponsesDetail;
    QV_LOG_SET_HOLDER(d_logger);
    foundation::LockGuard guard(&d_mutex);
    const ConnectionContext connection = handle->d_connection;
    // A finished handle is accepted as well as an awaiting one: a further answer then refreshes
    // the entitlements, and the check on the active request at the end prevents a second
    // publication.
    if (handle->d_state != AuthorizationHandle::e_PERMISSIONS_AWAITED &&
        handle->d_state != AuthorizationHandle::e_DONE) {
        QV_LOG_WARN << composeLogText("Received an unexpected permission response, ignored.",
                                      connectionContextAttribute(connection),
                                      requestIdOf(requestId));
        return;
    }
    if (result == RequestResult::IO_ERROR) {
        cacheIoError(handle);
        return;
    }

    std::string reason;
    // Failure is assumed to be local until the permission service itself reports an error; the
    // remaining failure paths leave this flag as it is.
    bool local = true;
    std::optional<ErrorInfo> errorInfo;
    bool succeeded = false;
    const int checked = checkResponseResult(&reason, result, prolog, handle);
    if (checked == 1) {
        return;
    }
    api::permission::Response response(d_allocator_p);
    if (checked == 0) {
        foundation::InBlobStreamBuf streamBuf(&payload);
        // Only the low four bits of the encoding value choose the decoder, so 0x12 would be
        // decoded as 2.
        if (api::MessageUtil::decodePayload(&response, prolog.payloadEncoding() & 0x0F,
                                            &streamBuf) != 0) {
            QV_LOG_ERROR << composeLogText("Failed to decode permission response!",
                                           connectionContextAttribute(connection));
            reason = "Failed to decode permission response";
            // Without a retry, control falls through with succeeded still false and reaches the
            // common failure code below.
            if (retryOrFail(&reason, handle) == 1) {
                return;
            }
        }
        else {
            QV_LOG_DEBUG << composeLogText(std::string(connection.description()) +
                                               " --> V3 Permission Response: " +
                                               oneLine(response),
                                           requestIdOf(requestId));
            const std::shared_ptr<UserHandleImpl>& identity = handle->d_identity;
            if (response.isPermissionResponseValue()) {
                const auto& permissions = response.permissionResponse().permissions();
                // An empty answer still counts as success: the user is authorized, but with no
                // entitlements.
                if (permissions.empty()) {
                    QV_LOG_WARN << composeLogText("Empty permission response",
                                                  connectionContextAttribute(connection),
                                                  requestIdOf(requestId));
                    identity->setEntitlements({});
                }
                else if (const api::permission::UserPermissions& first = permissions.front();
                         !first.serviceInfos().empty()) {
                    QV_LOG_DEBUG << "Catalog IDs present in permissionresponse. ";
                    // Catalog and service lists are filled in step, so equal positions belong
                    // together. Infos (catalog 7, service 100, consume and publish) and (8, 200,
                    // consume only) give consumed services {100, 200} with catalogs {7, 8}, and
                    // published services {100} with catalogs {7}.
                    UserHandleImpl::IntList consumedServices, consumedCatalogs;
                    UserHandleImpl::IntList publishedServices, publishedCatalogs;
                    for (const api::permission::ServiceInformation& info : first.serviceInfos()) {
                        if (info.canConsume()) {
                            consumedCatalogs.push_back(info.catalogId());
                            consumedServices.push_back(info.serviceCode());
                            QV_LOG_TRACE << "Appending catalog ID: " << info.catalogId()
                                         << " with service code: " << info.serviceCode()
                                         << " and canConsume = true";
                        }
                        if (info.canPublish()) {
                            publishedCatalogs.push_back(info.catalogId());
                            publishedServices.push_back(info.serviceCode());
                            QV_LOG_TRACE << "Appending catalog ID: " << info.catalogId()
                                         << " with service code: " << info.serviceCode()
                                         << " and canPublish = true";
                        }
                    }
                    identity->setEntitlements({consumedServices, consumedCatalogs,
                                               intList(first.consumeEids()), publishedServices,
                                               publishedCatalogs, intList(first.publishEids())});
                }
                else {
                    QV_LOG_DEBUG
                        << "No catalog IDs in permission response. Original protocol assumed.";
                    // Without service infos the catalog lists are left empty, so the services here
                    // have no catalog partner at the same position.
                    identity->setEntitlements({intList(first.consumeServices()), {},
                                               intList(first.consumeEids()),
                                               intList(first.publishServices()), {},
                                               intList(first.publishEids())});
                }
                succeeded = true;
            }
            else if (response.isErrorInfoValue()) {
                reason = oneLine(response);
                QV_LOG_WARN << reason;
                const api::permission::ErrorInfo& error = response.errorInfo();
                // The error's fields are copied into strings of their own, so the details passed
                // to failHandle do not depend on the decoded message.
                errorInfo = ErrorInfo{error.code(), text(error.source()), text(error.category()),
                                      text(error.subcategory()), text(error.message())};
                local = false;
            }
            else {
                // A decoded response that holds neither choice is a local failure and is not
                // retried, unlike one that could not be decoded.
                reason = "Wrong permission response! selection = " +
                         std::to_string(response.selectionId());
                QV_LOG_ERROR << reason;
            }
        }
    }

    // Both success and final failure pass here; the paths on which a retry is pending have already
    // returned and keep their strategy.
    handle->d_retryStrategy.reset();
    if (!succeeded) {
        QV_LOG_INFO << composeLogText("Permission request failed: " + reason,
                                      correlationIdAttribute(handle->d_userCorrelationId),
                                      requestIdOf(requestId),
                                      connectionContextAttribute(connection));
        failHandle(handle, local, reason, payload, optionalGuid(requestId), errorInfo);
        return;
    }

    handle->d_state = AuthorizationHandle::e_DONE;
    const RecordPtr record = d_userRequestRegistry->findByIdentity(handle->d_identity.get());
    if (record) {
        record->markConnectionDone(connection);
    }
    QV_LOG_DEBUG << composeLogText("Authorization completed",
                                   correlationIdAttribute(handle->d_userCorrelationId),
                                   connectionContextAttribute(connection), requestIdOf(requestId));
    completeFailoverRequest(handle);
    // Read after completeFailoverRequest, because the completions may have changed which request
    // is active.
    const RequestPtr active = record ? record->activeRequest() : RequestPtr();
    // The success is published once: the active request must not be authorized yet, no connection
    // may be pending, and a VC answer must have been cached. With two connections, the first
    // permission answer stops at nothingPending and the second goes on.
    if (active && active->d_state != AuthorizationManager_Request::e_AUTHORIZED &&
        record->nothingPending() && record->d_cachedSuccess) {
        // The cached success is copied because the record may change while publishIdentitySuccess
        // has the mutex released. The message and event type come from the cache, the service and
        // operation from this handle.
        const AuthorizationManager_UserVisibleRequests::CachedSuccess success =
            *record->d_cachedSuccess;
        publishIdentitySuccess(record, success.d_message, success.d_eventType, handle->d_service,
                               handle->d_operation_p);
    }
}

}  // namespace qvlink
