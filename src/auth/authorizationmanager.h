#ifndef SRC_AUTH_AUTHORIZATIONMANAGER_H
#define SRC_AUTH_AUTHORIZATIONMANAGER_H

// `IAuthorizationManager`: what the session asks of its authorization
// manager. `AuthorizationManager`: the manager that keeps the authorization
// state of every identity on every platform connection of a session.
//
// An application authorization request is encoded once (only "uuid",
// "ipAddress", "requireAsidEquivalence", "token", "authId" and "appName"
// travel; "kadexId" travels as "authId" when the request has no "authId"),
// registered with its identity, and then
//   - answered at once from the identity's cached success when the
//     identity's active request is authorized already;
//   - queued behind the identity's active request when there is one;
//   - otherwise made into one back-end authorization request (message type
//     1227) per platform connection, each sent on the first connection that
//     is up and has no request of that identity yet; the others wait for a
//     connection to come up.
// A request carrying a token is never sent as it is: the token generator
// clones its token once per platform connection, and each clone becomes one
// back-end request carrying only that token (`requestClonedTokens`).
//
// Outcomes reach the application as events on the request's event queue, or
// through the session's event publisher when the request has none, followed
// by the request's success or failure function.
//
// Concurrency: one mutex guards every registry and every record reachable
// from them. It is released around every event delivery and every call of
// an application's success or failure function (these work on copies of the
// lists taken under it), so a delivery that blocks on a full queue, or a
// function that calls back into the manager, never holds it. While it is
// held the manager may take an identity's lock, an event queue's lock, the
// token generator's lock and the platform proxy's locks, never the reverse.
//
// Functions handed to other components (response and resend functions, the
// event-queue cancel hook, the canceller) reach the manager only while it
// lives: destruction closes a lifetime guard first, so none of them runs
// afterwards. Destruction sends nothing and calls no application function.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "groups/api/wire/messageprolog.h"
#include "src/auth/authorizationmanagerrecords.h"
#include "src/auth/authorizationretry.h"
#include "src/common/connectioncontext.h"
#include "src/common/correlationid.h"
#include "src/common/correlationregistry.h"
#include "src/common/lifetimeguard.h"
#include "src/common/requestguid.h"
#include "src/events/apitimereventscheduler.h"
#include "src/platform/platformconnection.h"

namespace qvlink::api {
class UserIdentityData;
namespace protocol {
class AuthorizationResponseControl;
class AuthorizationResponsePrivileges;
}  // namespace protocol
}  // namespace qvlink::api

namespace qvlink {

class AdminServiceHolder;
class EventImpl;
class EventPublisher;
class EventQueueImpl;
class FieldImpl;
class PlatformProxy;
class RequestImpl;
class RequestProvider;
class ResponseEventImpl;
class ServiceImpl;
class TokenGenerator;
struct ErrorRecord;
class UserHandleImpl;

class IAuthorizationManager {
  public:
    // Called when the manager is done with a connection that came up.
    using Continuation = std::function<void()>;
    using OutcomeFunction = AuthorizationOutcomeFunction;

    virtual ~IAuthorizationManager();

    // Sends the authorization `request` of `identity` under `correlationId`:
    // 0, or a refusal code with the last-error text set.
    virtual int sendAuthorizationRequest(const std::shared_ptr<RequestImpl>& request,
                                         const std::shared_ptr<UserHandleImpl>& identity,
                                         const CorrelationId& correlationId,
                                         const OutcomeFunction& onSuccess,
                                         const OutcomeFunction& onFailure,
                                         const std::shared_ptr<EventQueueImpl>& eventQueue) = 0;

    // Withdraws the application request of `correlationId`.
    virtual void cancel(const CorrelationId& correlationId) = 0;

    // A received authorization update.
    virtual void processAuthorizationUpdate(const api::MessageProlog& prolog,
                                            const foundation::Blob& payload,
                                            const ConnectionContext& connection) = 0;

    // The connection came up; `onComplete` runs once the manager is done
    // with it.
    virtual void connectionUp(const ConnectionContext& connection,
                              const Continuation& onComplete) = 0;

    virtual void connectionDown(const ConnectionContext& connection) = 0;

    // The identity of the request registered under `correlationId`, or
    // empty.
    virtual std::shared_ptr<UserHandleImpl> identityFor(const CorrelationId& correlationId) = 0;

    // The function that cancels a list of correlation ids, in list order.
    virtual const CancelCallback& canceller() const = 0;
};

class AuthorizationManager : public IAuthorizationManager {
  public:
    // The manager's collaborators, in this order. The retry-strategy factory
    // is made by the session over the same timer scheduler; without one the
    // manager makes an `Authorization_DelayedRetryFactory` itself.
    struct Collaborators {
        std::shared_ptr<PlatformProxy> d_platformProxy;
        std::shared_ptr<RequestProvider> d_requestProvider;
        std::shared_ptr<TokenGenerator> d_tokenGenerator;
        std::shared_ptr<AdminServiceHolder> d_adminServiceHolder;
        std::shared_ptr<foundation::BlobBufferFactory> d_blobBufferFactory;
        std::shared_ptr<ApiTimerEventScheduler> d_timerScheduler;
        std::shared_ptr<Authorization_RetryStrategyFactory> d_retryStrategyFactory;
    };

    // The back-end requests that `connectionUp` sent on one connection and
    // whose answers are awaited.
    // The set holds the handles themselves, so that a handle's address is
    // never reused while it is still listed.
    struct FailoverRequests {
        std::unordered_set<std::shared_ptr<AuthorizationHandle>> d_handles;
        Continuation d_onComplete;
    };

    using HandlePtr = AuthorizationManager_HandleRegistry::HandlePtr;
    using HandleList = AuthorizationManager_HandleRegistry::HandleList;
    using RequestPtr = AuthorizationManager_UserVisibleRequests::RequestPtr;
    using RequestList = std::vector<RequestPtr>;
    using RecordPtr = AuthorizationManager_UserRequestRegistry::RecordPtr;
    using ResponseFunction = PlatformConnection::RequestCallback;

    // Message types and options of the back-end protocol.
    static constexpr int k_AUTHORIZATION_REQUEST = 1227;
    static constexpr int k_AUTHORIZATION_RESPONSE = 1228;
    static constexpr int k_VC_AUTHORIZATION_RESPONSE = 1058;
    static constexpr int k_SERVICE_REQUEST = 1214;
    static constexpr int k_PERMISSION_SERVICE_CODE = 14871;
    static constexpr int k_NODE_STATUS = 1236;
    static constexpr int k_V2_SERVICE_ID = 99;

    // Event types of the outcomes.
    static constexpr int k_REQUEST_STATUS_EVENT = 4;
    static constexpr int k_RESPONSE_EVENT = 5;
    static constexpr int k_PARTIAL_RESPONSE_EVENT = 6;
    static constexpr int k_AUTHORIZATION_STATUS_EVENT = 11;

    // The admin message of a manager-made request failure.
    static constexpr int k_REQUEST_FAILURE_ADMIN_MESSAGE = 4;

    // `eventPublisher` receives the events of requests without an event
    // queue; a null allocator means the process default.
    AuthorizationManager(const Collaborators& collaborators,
                         const std::shared_ptr<EventPublisher>& eventPublisher, bool compat33x,
                         int sessionNumber, foundation::Allocator* allocator = nullptr);
    ~AuthorizationManager() override;

    AuthorizationManager(const AuthorizationManager&) = delete;
    AuthorizationManager& operator=(const AuthorizationManager&) = delete;

    // ----- IAuthorizationManager ----------------------------------------

    int sendAuthorizationRequest(const std::shared_ptr<RequestImpl>& request,
                                 const std::shared_ptr<UserHandleImpl>& identity,
                                 const CorrelationId& correlationId,
                                 const OutcomeFunction& onSuccess,
                                 const OutcomeFunction& onFailure,
                                 const std::shared_ptr<EventQueueImpl>& eventQueue) override;

    // Withdraws the application request of `correlationId`. A queued
    // request is only removed; the active one, or the identity's last
    // authorized one, also drops the identity's back-end requests (each
    // assigned one cancelled on its connection, with a NODE_STATUS where
    // the identity was authorized over V2), calls its failure function and
    // clears the identity's authorization; after the active one the
    // identity's next queued request starts. An authorized request's id
    // keeps naming its identity (`identityFor`). Nothing is delivered.
    void cancel(const CorrelationId& correlationId) override;

    // Applies an authorization update (message type 1235) that arrived on
    // `connection`: the identity named by the prolog's destination address
    // (its handle on that connection) is revoked there, or its entitlements
    // change; a second part, a message of the authorization service's event
    // of the update's event id, goes to every request of the identity as an
    // authorization status event through the event publisher. A revocation
    // then calls the failure functions of the failed requests and starts
    // the identity's next request.
    void processAuthorizationUpdate(const api::MessageProlog& prolog,
                                    const foundation::Blob& payload,
                                    const ConnectionContext& connection) override;

    // Sends the waiting back-end requests on `connection`. First each
    // identity whose token-based requests hold fewer tokens (cloned or
    // asked for) than there will be connections asks for one more cloned
    // token; when that cannot be asked, the connection is given up there
    // and `onComplete` never runs. Then one more back-end request is made
    // from the first request of an identity whose handles are all assigned
    // and whose requests can be cloned. With nothing to send, `onComplete`
    // runs at once; otherwise it is kept until those requests are answered.
    void connectionUp(const ConnectionContext& connection, const Continuation& onComplete) override;

    // Returns the connection's back-end requests to waiting (its kept
    // `onComplete` is dropped) and completes, with the cached success, the
    // identities whose last pending connection it was.
    void connectionDown(const ConnectionContext& connection) override;

    std::shared_ptr<UserHandleImpl> identityFor(const CorrelationId& correlationId) override;

    const CancelCallback& canceller() const override { return d_canceller; }

    // The session's compat33x option, which the response handling reads.
    bool compat33x() const { return d_compat33x; }

    // ----- the request road ---------------------------------------------

    // Encodes `request` into a new record whose payload comes from
    // `blobBufferFactory`. A failure to build or encode the back-end
    // element is logged and leaves the payload empty.
    static EncodedAuthorizationRequest encodeAuthorizationRequest(
        const RequestImpl& request, foundation::BlobBufferFactory* blobBufferFactory);

    // Writes the BER form of the back-end element of `request` to
    // `*payload`: 0, or non-zero when it cannot be built or encoded.
    static int buildBackEndRequest(foundation::Blob* payload, const RequestImpl& request);

    // Makes one handle with a copy of the encoded payload and the back-end
    // prolog (version 1.6, type 1227, the operation's service code, BER,
    // flags 16, SRC_ADDR, TIMEOUT unless 0, USER_AGENT_INFO unless empty).
    int makeHandle(HandlePtr* handle, const EncodedAuthorizationRequest& encoded,
                   const CorrelationId& requestId, const std::shared_ptr<UserHandleImpl>& identity,
                   const std::shared_ptr<EventQueueImpl>& eventQueue);

    // ----- responses ----------------------------------------------------

    // What a V2 authorization response (message type 1228) holds: the
    // message for the application (the data of its last type-3 part) with a
    // response event over it, and the token data (type 1) and privilege
    // data (type 2) when the response has such parts.
    struct V2Response {
        foundation::Blob d_userResponse;
        std::shared_ptr<ResponseEventImpl> d_event;
        std::shared_ptr<api::protocol::AuthorizationResponseControl> d_control;
        std::shared_ptr<api::protocol::AuthorizationResponsePrivileges> d_privileges;
    };

    // Reads the parts of `payload` into `*decoded`; the event carries
    // `eventType`, `userCorrelationId`, `service` and `operation` and no
    // request id. True when every token and privilege part decoded and a
    // user response was found; a missing token or privilege part is no
    // failure (its record stays null). Needs no lock.
    bool decodeV2Response(V2Response* decoded, const foundation::Blob& payload,
                          const CorrelationId& userCorrelationId,
                          const std::shared_ptr<ServiceImpl>& service,
                          const ServiceImplOperation* operation, int eventType,
                          foundation::Allocator* allocator) const;

    // ----- outcome delivery (called by the response handling) -----------

    // Delivers the success message to every request of `requests`, in
    // order, each followed by its success function. Called without the
    // mutex; the caller has set the requests' state to 1.
    void publishSuccess(const foundation::Blob& message, const std::shared_ptr<ServiceImpl>& service,
                        const ServiceImplOperation* operation, int eventType,
                        const RequestList& requests,
                        const std::shared_ptr<UserHandleImpl>& identity);

    // The whole failure of one handle (called with the mutex held; it is
    // released around the deliveries and held again on return): settles the
    // identity's requests, removes the handle, cancels the identity's other
    // handles, delivers the notices and failure functions and starts the
    // identity's next queued request. `errorInfo` holds the server's failure
    // record {code, source, category, subcategory, message} when it sent
    // one.
    struct ErrorInfo {
        std::int32_t d_code = 0;
        std::string d_source;
        std::string d_category;
        std::string d_subcategory;
        std::string d_message;
    };
    void failHandle(const HandlePtr& handle, bool local, const std::string& reason,
                    const foundation::Blob& receivedPayload,
                    const std::optional<RequestGuid>& requestId,
                    const std::optional<ErrorInfo>& errorInfo);

    // The revocation after a V2 refusal of an identity that was authorized:
    // one "AuthorizationRevoked" (code `status`, "AuthorizationManager",
    // "NO_AUTH", "N/A", `reason`) of event type 11 to each of `requests`,
    // always through the event publisher. Called without the mutex.
    void deliverAuthorizationRevoked(const HandlePtr& handle, const RequestList& requests,
                                     std::int32_t status, const std::string& reason,
                                     const std::optional<RequestGuid>& requestId);

    // ----- responses, updates and retry ---------------------------------

    // One part of a multi-part authorization message (an authorization
    // response or update): a 40-byte header whose bytes 0-3 hold the data
    // length N and bytes 8-11 the part type (both big-endian), then N bytes
    // of data. The next part starts 40 + N bytes after the previous one.
    struct MessagePart {
        std::uint32_t d_type = 0;
        foundation::Blob d_data;
    };
    static constexpr int k_MESSAGE_PART_HEADER_LENGTH = 40;

    // The parts of `payload` in order, read from its start until its end; a
    // part whose data would pass the end is cut there, and a header cut
    // short by the end still makes a part (with the type read as 0 when
    // its bytes are missing, and no data).
    static std::vector<MessagePart> splitMessageParts(const foundation::Blob& payload);

    // ----- for tests ----------------------------------------------------

    // Runs `body` with the mutex held and the registries given.
    template <class BODY>
    void inspect(BODY&& body)
    {
        foundation::LockGuard guard(&d_mutex);
        body(d_handleRegistry, *d_userRequestRegistry, d_failoverRequests);
    }

    // Runs `body` with the mutex held (as the response handling does).
    template <class BODY>
    void underMutex(BODY&& body)
    {
        foundation::LockGuard guard(&d_mutex);
        body();
    }

  private:
    // ----- the request road ---------------------------------------------

    // Registers the request and, when it becomes the identity's active
    // one, sends it (or asks for its token's clones). `fromQueue` tells a
    // request started by `sendQueuedRequest`, whose result no caller hears:
    // a refused clone-token request then fails it rather than withdrawing
    // it silently.
    int startRequest(const EncodedAuthorizationRequest& encoded,
                     const std::shared_ptr<UserHandleImpl>& identity,
                     const CorrelationId& correlationId, const OutcomeFunction& onSuccess,
                     const OutcomeFunction& onFailure,
                     const std::shared_ptr<EventQueueImpl>& eventQueue, bool fromQueue);

    int createHandles(HandleList* handles, int count, const EncodedAuthorizationRequest& encoded,
                      const CorrelationId& correlationId,
                      const std::shared_ptr<UserHandleImpl>& identity,
                      const std::shared_ptr<EventQueueImpl>& eventQueue);

    int sendHandles(const std::shared_ptr<HandleList>& handles,
                    const std::shared_ptr<UserHandleImpl>& identity,
                    const std::shared_ptr<EventQueueImpl>& eventQueue);

    // Sends the handle's request on `connection`: true when sent; a refused
    // handle returns to waiting for a connection.
    bool sendHandle(const HandlePtr& handle, const ResponseFunction& responseFunction,
                    const ConnectionContext& connection);

    // Called with the mutex held; releases it around the start of the
    // identity's next request.
    void sendQueuedRequest(const std::shared_ptr<UserHandleImpl>& identity);

    // The identity's cached success (when there is one) to the new request,
    // then its success function. Called without the mutex.
    void deliverImmediateSuccess(
        const std::optional<AuthorizationManager_UserVisibleRequests::CachedSuccess>& cachedSuccess,
        const RequestPtr& request, const std::shared_ptr<UserHandleImpl>& identity);

    // The response function of `handle` for the identity's protocol.
    ResponseFunction responseFunction(const HandlePtr& handle);

    // Gives `handle`, sent on `connection`, a new retry strategy whose
    // resend sends it again there with `responseFunction`, provided it is
    // still that send when the resend runs (`isCurrentSend`). Called with
    // the mutex held.
    void setRetryStrategy(const HandlePtr& handle, const ResponseFunction& responseFunction,
                          const ConnectionContext& connection);

    // Gives `handle`, sent on `connection` and now in `state`, a new retry
    // strategy whose resend calls `send` with the handle, provided it is
    // still that send when the resend runs (`isCurrentSend`): with the
    // mutex held when `underMutex`, after releasing it otherwise. Called
    // with the mutex held.
    void setResend(const HandlePtr& handle, int state, const ConnectionContext& connection,
                   std::function<void(const HandlePtr&)> send, bool underMutex);

    // Whether a resend scheduled by `strategy` for the send of `handle` on
    // `connection` is still due: the handle is registered, in `state`, on
    // that connection and still holds that strategy. Called with the mutex
    // held.
    bool isCurrentSend(const HandlePtr& handle,
                       const std::weak_ptr<Authorization_RetryStrategy>& strategy, int state,
                       const ConnectionContext& connection) const;

    // The response functions of a sent handle, one per protocol. Each takes
    // the mutex, ignores a response that is not for the handle's current
    // send, and records what the connection granted in the identity. V2 (a
    // 1228): the identity is authorized on the connection, and the
    // application requests complete once no connection of the identity is
    // pending. VC (a 1058): the identity is authorized on the connection and
    // its permission data is asked for; a 1228 is a refusal.
    void processV2Response(const HandlePtr& handle, RequestResult::Type result,
                           const api::MessageProlog& prolog, const foundation::Blob& payload,
                           unsigned int contextId, const RequestGuid* requestId);
    void processVcResponse(const HandlePtr& handle, RequestResult::Type result,
                           const api::MessageProlog& prolog, const foundation::Blob& payload,
                           unsigned int contextId, const RequestGuid* requestId);

    // The permission service's answer for a handle whose VC response
    // succeeded: stores the identity's entitlements and completes as a V2
    // success does, or fails the handle.
    void processPermissionResponse(const HandlePtr& handle, RequestResult::Type result,
                                   const api::MessageProlog& prolog,
                                   const foundation::Blob& payload, const RequestGuid* requestId);

    // Whether the response of `contextId` answers the handle's current
    // send; a response for a handle that was removed, is not sent or was
    // sent again is logged and ignored. Called with the mutex held.
    bool checkResponseContext(unsigned int contextId, const HandlePtr& handle);

    // The common start of the back-end response functions: logs the
    // response (the connection, then `protocolText`), matches it to the
    // handle's send and hands an IO_ERROR to `cacheIoError`. True when the
    // response is to be read on. Called with the mutex held.
    bool acceptResponse(const char* protocolText, const HandlePtr& handle,
                        RequestResult::Type result, unsigned int contextId,
                        const RequestGuid* requestId);

    // 0 to go on with the response; 1 when a resend is scheduled; -1 for a
    // local failure with `*reason` (time-outs and communication failures,
    // after `retryOrFail`; a failed send; a V2 answer of another type than
    // 1228). Called with the mutex held.
    int checkResponseResult(std::string* reason, RequestResult::Type result,
                            const api::MessageProlog& prolog, const HandlePtr& handle);

    // Prepares the request to the permission service (a 1214 of service
    // code 14871, BER) for the permissions of the user and application of
    // `identification`, on the handle's connection through the request
    // provider, and gives the handle a retry strategy that sends the same
    // request again while the handle awaits its permissions. Called with
    // the mutex held; returns the send, which the caller makes once the
    // mutex is released (the provider may report a failure at once, and
    // that report takes the mutex and delivers); empty when there is
    // nothing to send.
    std::function<void()> sendPermissionRequest(const api::UserIdentityData& identification,
                                                const HandlePtr& handle);

    // The failure of a V2 response (local, or the server's refusal with
    // `status` and `userResponse`): the handle fails; an identity that had
    // been answered with success (also when the handle's own request was
    // withdrawn since and others hold that success) gets an
    // "AuthorizationRevoked" for each of its requests, otherwise the active
    // request gets the failure notice and the identity's next request
    // starts. Called with the mutex held; it is
    // released around the deliveries.
    void failV2Response(const HandlePtr& handle, bool local, std::int32_t status,
                        const std::string& reason, const foundation::Blob& userResponse,
                        const std::optional<RequestGuid>& requestId);

    // Publishes the identity's success to all its requests (each marked
    // answered) with the mutex released. Called with the mutex held.
    void publishIdentitySuccess(const RecordPtr& record, const foundation::Blob& message,
                                int eventType, const std::shared_ptr<ServiceImpl>& service,
                                const ServiceImplOperation* operation);

    // Prefixes `*reason` with "authorization failed: " and asks the
    // handle's retry strategy for a resend: 1 when one is scheduled (the
    // reason then ends "; scheduled retry"), -1 when there is none to ask
    // or the retries are exhausted. Called with the mutex held.
    int retryOrFail(std::string* reason, const HandlePtr& handle);

    // An IO_ERROR answer: the identity loses the handle's connection and
    // the handle returns to waiting for a connection; nothing is
    // delivered. Called with the mutex held.
    void cacheIoError(const HandlePtr& handle);

    // ----- outcome delivery ---------------------------------------------

    void handleFailed(const HandlePtr& handle, RequestList* requests);
    // Fails the request of `userCorrelationId` (every request of the
    // identity when it was authorized, or when it was withdrawn after a
    // success that the identity's other requests hold), drops them into
    // `*requests` and cancels `otherHandles`.
    void settleFailedRequest(const CorrelationId& userCorrelationId, const HandleList& otherHandles,
                             const std::shared_ptr<UserHandleImpl>& identity,
                             RequestList* requests);
    void failIdentityByCorrelationId(const CorrelationId& userCorrelationId,
                                     RequestList* requests);

    // The handle is answered: it leaves the back-end requests awaited on
    // its connection, and the connection's kept `onComplete` runs when it
    // was the last. Called with the mutex held; the completions run with
    // it released, and it is held again on return.
    void completeFailoverRequest(const HandlePtr& handle);

    // Takes the handle out of the back-end requests awaited on its
    // connection; when it was the last, the connection's `onComplete` is
    // kept in `d_readyCompletions` to be run outside the mutex.
    void removeFailoverRequest(const HandlePtr& handle);

    // Runs the completions kept by `removeFailoverRequest` with the mutex
    // released; called with the mutex held, returns with it held.
    void runReadyCompletions();
    void deliverRequestFailure(const HandlePtr& handle, bool local, const std::string& reason,
                               const foundation::Blob& receivedPayload,
                               const std::optional<ErrorInfo>& errorInfo,
                               const std::optional<RequestGuid>& requestId);
    void deliverRevocation(const HandlePtr& handle, const RequestList& requests, bool local,
                           const std::string& reason, const foundation::Blob& receivedPayload,
                           const std::optional<ErrorInfo>& errorInfo,
                           const std::optional<RequestGuid>& requestId);
    void publishRequestFailure(int eventType, int adminMessageType, std::int32_t errorCode,
                               const std::string& reason,
                               const std::optional<RequestGuid>& requestId,
                               const CorrelationId& correlationId,
                               const std::shared_ptr<EventQueueImpl>& eventQueue,
                               const std::shared_ptr<ServiceImpl>& service);
    void notifyFailureCallbacks(const RequestList& requests,
                                const std::shared_ptr<UserHandleImpl>& identity,
                                const std::optional<RequestGuid>& requestId);
    static int fillAuthorizationReason(FieldImpl* message, std::int32_t code,
                                       const std::string& source, const std::string& category,
                                       const std::string& subcategory,
                                       const std::string& text);

    // Makes a message event of `eventType` over the notice `name` (a
    // response of the handle's operation, or a message of its service)
    // filled with the reason; empty when the schema lacks it.
    std::shared_ptr<EventImpl> makeNoticeEvent(const HandlePtr& handle, const char* name,
                                               bool isResponse, std::int32_t code,
                                               const std::string& source,
                                               const std::string& category,
                                               const std::string& subcategory,
                                               const std::string& text,
                                               const CorrelationId& correlationId,
                                               const std::optional<RequestGuid>& requestId,
                                               int eventType);

    // Writes `event` to the message trace of `service`.
    static void trace(const EventImpl& event, const std::shared_ptr<ServiceImpl>& service);

    // Puts `event` on `eventQueue` (waiting while it is full), or gives it
    // to the event publisher.
    void deliver(const std::shared_ptr<EventImpl>& event,
                 const std::shared_ptr<EventQueueImpl>& eventQueue);

    // ----- connection events and cancel ---------------------------------

    // Cancels one handle: withdraws it from its event queue and the
    // registry and, when it was assigned, cancels the back-end request and
    // withdraws the identity's authorization on the connection (with a
    // NODE_STATUS message over V2).
    void sendHandleCancel(const HandlePtr& handle);

    // Cancels the identity's outstanding clone-token requests.
    void cancelCloneTokenRequests(const UserHandleImpl* identity);

    // Cancels each id of the list in order.
    void cancelCorrelationIds(const std::vector<CorrelationId>& correlationIds);

    // The event-queue cancel hook of a handle: cancels the handle's
    // application request.
    void cancelHandleFromQueue(const std::shared_ptr<AuthorizationHandle>& handle);

    // Drops every back-end request of the identity of `record` for the
    // cancelled `request` (called with the mutex held): its clone-token
    // requests and handles are cancelled; then, with the mutex released,
    // the request's failure function runs and the identity's
    // authorization is cleared.
    void dropIdentityHandles(const RequestPtr& request, const RecordPtr& record);

    // ----- token cloning --------------------------------------------------

    // The road of a request that carries a token: asks the token generator
    // for `count` clones of `token` for the application request
    // `correlationId`, each to become one back-end request. Returns the
    // generator's result: 0 once asked, else its refusal code (nothing is
    // then awaited from it). Called without the mutex.
    int requestClonedTokens(const std::shared_ptr<UserHandleImpl>& identity, int count,
                            const std::string& token, const CorrelationId& correlationId);

    // Asks for `count` more clones of the token of the identity's active
    // request (called with the mutex held; released around the asking): 0
    // (asked, or no active request), 1 (the identity has no token-based
    // requests), 4 (the active request carries no token) or the token
    // generator's refusal code.
    int requestCloneForNewConnection(const std::shared_ptr<UserHandleImpl>& identity, int count);

    // Withdraws the application request whose token could not be cloned
    // (the generator refused at once) and starts the identity's next
    // queued request; the application's own call returns the refusal code.
    // Called without the mutex.
    void withdrawRefusedRequest(const std::shared_ptr<UserHandleImpl>& identity,
                                const CorrelationId& correlationId);

    // Fails the request `correlationId`, started from the identity's queue,
    // whose token the generator refused at once to clone (`code`, its error
    // `text`): RequestFailure, failure function, then the identity's next
    // queued request, as `failClonedRequest`. Called without the mutex.
    void failRefusedRequest(const CorrelationId& correlationId, int code,
                            const std::string& text);

    // The cloned tokens of the clone-token request `cloneCorrelationId`
    // made for the application request `correlationId`: one back-end
    // request per token, each carrying only its own token, sent where the
    // identity has none yet. A count other than the one asked for fails the
    // application request.
    void onTokensCloned(const CorrelationId& cloneCorrelationId,
                        const std::vector<std::string>& tokens,
                        const std::optional<RequestGuid>& requestId,
                        const CorrelationId& correlationId,
                        const RecordPtr& userVisibleRequests);

    // The clone-token request failed: the application request fails with
    // "Error getting additional tokens for authorization: " and the error's
    // message and code, and the identity's next queued request starts.
    void onTokenCloneError(const CorrelationId& cloneCorrelationId, const ErrorRecord& error,
                           const std::optional<RequestGuid>& requestId,
                           const CorrelationId& correlationId,
                           const RecordPtr& userVisibleRequests);

    // Fails the application request `request` whose clone-token request
    // did not bring its tokens (called with the mutex held, the
    // clone-token request already withdrawn from the identity's registry,
    // and returns with the mutex released): the request is settled with
    // the identity's handles, the RequestFailure (`code`, "Error getting
    // additional tokens for authorization: " + `message`) and failure
    // functions are delivered, and the identity's next queued request
    // starts.
    void failClonedRequest(std::int32_t code, const std::string& message,
                           const std::optional<RequestGuid>& requestId,
                           const RequestPtr& request, const RecordPtr& userVisibleRequests);

    // Moves the retry strategies out of `handles` (their scheduled resends
    // are cancelled when the caller drops them; a strategy's destruction
    // never waits, so it may happen under the mutex).
    static std::vector<std::shared_ptr<Authorization_RetryStrategy>> takeRetryStrategies(
        const HandleList& handles);

    // Event type of a failure notice: 11 for an authorized-identity-mode
    // identity, else `otherwise`.
    static int noticeEventType(const UserHandleImpl& identity, int otherwise);

    foundation::Allocator* d_allocator_p;
    Collaborators d_collaborators;
    std::shared_ptr<EventPublisher> d_eventPublisher;
    AuthorizationManager_HandleRegistry d_handleRegistry;                     // under d_mutex
    std::map<ConnectionContext, std::shared_ptr<FailoverRequests>> d_failoverRequests;  // under d_mutex
    std::vector<Continuation> d_readyCompletions;  // under d_mutex
    std::unordered_map<const UserHandleImpl*,
                       std::shared_ptr<AuthorizationManager_CloneTokenRegistry>,
                       AuthorizationIdentityHash>
        d_cloneTokenRegistries;  // under d_mutex
    std::shared_ptr<AuthorizationManager_UserRequestRegistry> d_userRequestRegistry;  // under d_mutex
    CancelCallback d_canceller;
    bool d_compat33x;
    mutable foundation::Mutex d_mutex;
    foundation::ComponentCategoryHolder d_logger;
    std::shared_ptr<LifetimeGuard> d_lifetime;
};

}  // namespace qvlink

#endif
