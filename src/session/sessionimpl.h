#ifndef SRC_SESSION_SESSIONIMPL_H
#define SRC_SESSION_SESSIONIMPL_H

// The consumer session engine. One object exists for every session; it owns
// every manager of the session for its whole life, keeps its own copy of
// the session options, holds the session state word and the session mutex,
// and receives the platform's messages and connection status changes.
//
// Construction builds and wires the managers (nothing runs yet); start and
// stop drive the state word (CREATED, STARTING, STARTED, CANCELLING,
// STOPPING, TERMINATED); the platform side reaches the session through the
// start completion, the connection status handler and the received-message
// handler; the application's operations (identities, tokens, services) are
// carried to the managers that perform them.
//
// Lock order: the session mutex before the session event manager's mutex,
// that before a queue's mutex; the correlation registry's mutex is taken
// last.

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/memory/concurrentpoolallocator.h"
#include "foundation/threads/condition.h"
#include "foundation/threads/mutex.h"
#include "foundation/time/timeinterval.h"
#include "groups/api/wire/messageprolog.h"
#include "src/auth/authorizationmanager.h"
#include "src/auth/tokengenerator.h"
#include "src/common/connectioncontext.h"
#include "src/common/correlationid.h"
#include "src/common/correlationregistry.h"
#include "src/common/lifetimeguard.h"
#include "src/common/requestguid.h"
#include "src/common/sharedhandle.h"
#include "src/events/apitimereventscheduler.h"
#include "src/events/eventdispatcherimpl.h"
#include "src/events/eventdispatcherint.h"
#include "src/platform/apiinterfaceimpl.h"
#include "src/platform/platformcontroller.h"
#include "src/platform/platformproxy.h"
#include "src/platform/platformproxyimpl.h"
#include "src/platform/routingdomainmanager.h"
#include "src/requests/requestmanager.h"
#include "src/services/clusterservicehandler.h"
#include "src/services/serviceconnectioncontroller.h"
#include "src/services/serviceconnectionviewimpl.h"
#include "src/services/isubscriptionmanager.h"
#include "src/services/metadatamanagerimpl.h"
#include "src/services/requestproviderimpl.h"
#include "src/services/servicemanagerimpl.h"
#include "src/session/sessionparametersimpl.h"
#include "src/session/singlestepauthorizer.h"

namespace qvlink::api {
class TimeCache;
}

namespace qvlink {

class AdminServiceHolder;
class AuthOptionsImpl;
class EventHandlerImpl;
class EventImpl;
class EventPublisher;
class EventQueueImpl;
class MessageImpl;
class RequestImpl;
class RequestTemplateImpl;
class ServiceImpl;
class SessionEventManager;
class SimpleEvent;
class SubscriptionListImpl;
class UserHandleImpl;

// How a constructor tells `SessionImpl::init` to build the platform proxy.
struct PlatformProxyConfig {
    // Not owned; null means the default factory (consumer constructor).
    PlatformProxyFactory* d_factory_p = nullptr;

    // The connection settings the factory receives: maximum pending
    // requests, client code (11 for a consumer session), connect header
    // (the settings' feature text) and client mode.
    PlatformProxySettings d_settings;

    int d_providerKeepAlive = 0;      // 0 in a consumer session
    int d_deadPeerTimeout = 0;        // seconds, 0 meaning none
    std::array<unsigned char, 16> d_furtherSettings{};  // zeros in a consumer session

    // The session's received-message handler.
    PlatformConnection::MessageCallback d_messageCallback;

    // Called after the session's own handling of a connection that went
    // down; empty in a consumer session.
    std::function<void(const ConnectionContext& context)> d_connectionDownObserver;
};

// What the injecting constructor is given in place of what a session makes
// for itself (the provider session and tests supply them): every shared
// member may be empty, and `SessionImpl::init` then builds its own. The
// consumer constructor hands `init` only a session number.
struct SessionComponents {
    // Called with each service the session loads, after the service
    // connection controller has it.
    ServiceManagerImpl::ServiceCallback d_serviceCallback;
    std::shared_ptr<foundation::BlobBufferFactory> d_blobBufferFactory;
    std::shared_ptr<ApiTimerEventScheduler> d_timerScheduler;
    std::shared_ptr<AdminServiceHolder> d_adminServiceHolder;
    // Used only when it has one thread.
    std::shared_ptr<EventDispatcherInt> d_internalDispatcher;
    std::shared_ptr<ISubscriptionManager> d_subscriptionManager;
    std::shared_ptr<IClusterServiceHandler> d_clusterServiceHandler;
    std::shared_ptr<IPlatformController> d_platformController;
    std::shared_ptr<ServiceManagerImpl> d_serviceManager;
    // Not owned; null: the default factory.
    ServiceConnectionControllerFactory* d_serviceConnectionControllerFactory_p = nullptr;
    std::shared_ptr<RequestProviderImpl> d_requestProvider;
    std::shared_ptr<RequestManager> d_requestManager;
    std::shared_ptr<IAuthorizationManager> d_authorizationManager;
    std::shared_ptr<ISingleStepAuthorizer> d_singleStepAuthorizer;
    int d_sessionNumber = 0;
    // Not owned, and outliving everything the session hands out; null: the
    // process-wide message pool.
    foundation::Allocator* d_messageAllocator_p = nullptr;
};

class SessionImpl : public SharedHandle {
  public:
    enum State {
        CREATED = 0,     // constructed; start never accepted
        STARTING = 1,    // start accepted; connections or the default identity pending
        STARTED = 2,     // SessionStarted was published
        CANCELLING = 3,  // stop while STARTING; the start's outcome is still to come
        STOPPING = 4,    // stop while STARTED; the last connection has not dropped yet
        TERMINATED = 5   // final
    };

    // The category of the session's log, numbered with the session number.
    static constexpr const char* k_LOG_CATEGORY = "qvlink.session";

    // The connect header of a consumer session with and without keep-alive.
    static constexpr const char* k_CONNECT_HEADER = "FUNCTION: CONSUME\r\nQUENDO_SUPPORTED:1\r\n";
    static constexpr const char* k_CONNECT_HEADER_NO_KEEP_ALIVE =
        "FUNCTION: CONSUME\r\nQUENDO_SUPPORTED: 1\r\nDisableKeepAlive: 1\r\n";

    // The client code of a consumer session.
    static constexpr int k_CONSUMER_CLIENT_CODE = 11;

    // The service codes that the service connection controller watches.
    static constexpr std::uint32_t k_WATCHED_SERVICE_CODES[] = {90, 0, 113};

    // The code of a start that the platform controller gave up because it
    // was stopped.
    static constexpr int k_START_CANCELLED = -1000000;

    // The code of a start whose last connection dropped while the default
    // identity's authorization was pending (the controller's own code for
    // a lost connection).
    static constexpr int k_CONNECTION_LOST = -1;

    // The session's own completion of a start, called with the outcome.
    using StartCompletion = std::function<void(int result)>;

    using ServiceCallback = ServiceManagerImpl::ServiceCallback;

    // Consumer constructor: copies `options` (its session copy, with its
    // own identity holder); `eventHandler` and `dispatcher` may be empty
    // and are passed on to the event manager; a null `factory` means the
    // default platform proxy factory; a null allocator the default one.
    // Takes the next session number and configures the library logging
    // from the environment (once per process).
    SessionImpl(const SessionParametersImpl& options,
                const std::shared_ptr<EventHandlerImpl>& eventHandler,
                const std::shared_ptr<EventDispatcherInt>& dispatcher,
                PlatformProxyFactory* factory = nullptr,
                foundation::Allocator* allocator = nullptr);

    // Injecting constructor: over what `components` supplies, `init`
    // building what it leaves empty; a `proxyConfig` without a factory
    // means the default one. Neither reads the session counter nor
    // configures logging.
    SessionImpl(const SessionParametersImpl& options,
                const std::shared_ptr<EventHandlerImpl>& eventHandler,
                const std::shared_ptr<EventDispatcherInt>& dispatcher,
                const PlatformProxyConfig& proxyConfig, const SessionComponents& components,
                foundation::Allocator* allocator = nullptr);

    // Logs "In destructor", stops the session synchronously, stops the
    // event manager under the session mutex, then releases the members in
    // the reverse of their declaration order.
    virtual ~SessionImpl();

    SessionImpl(const SessionImpl&) = delete;
    SessionImpl& operator=(const SessionImpl&) = delete;

    // The session's service manager.
    virtual std::shared_ptr<ServiceManagerImpl> serviceManager();

    // ---- start, stop and state ----

    // 0 when the start was accepted (async) or succeeded (sync); otherwise
    // the failure code.
    int start(bool async);

    // Always 0.
    int stop(bool async);

    // The platform controller's completion of a start, bound to `inner`.
    void startCompleted(int result, const StartCompletion& inner);

    // Cancels the registered ones of `count` correlation ids: 0, or 0x10009
    // "Session Not Started" unless STARTED.
    int cancel(const CorrelationId* correlationIds, std::size_t count);
    int cancel(const CorrelationId& correlationId);

    // True when no published event is left to be handed to the network,
    // false when `timeoutMs` passed first.
    bool flushPublishedEvents(int timeoutMs);

    State state() const { return static_cast<State>(d_state.load()); }

    // ---- status and admin events ----

    // The platform controller's connection status handler: 0 up, 1 down,
    // 2 attempt failed, 3 last connection dropped.
    void connectionStatusChanged(const ConnectionContext& context, int status, int extra);

    // The platform proxy's received-message handler.
    void messageReceived(const api::MessageProlog& prolog, const foundation::Blob& payload,
                         const ConnectionContext& context);

    // Publishes SessionStartupFailure as the final event.
    void reportStartFailure(const std::string& category, const std::string& description,
                            int code);

    // The single-step authorizer's completion for identities the session
    // authorizes itself, bound to `inner`.
    // `generation` is that of the id's entry in the correlation registry:
    // a failure releases that entry only, never one of a later request
    // that reuses the id.
    void authorizationOutcome(const StartCompletion& inner, int result,
                              const CorrelationId& correlationId,
                              const std::shared_ptr<UserHandleImpl>& identity,
                              const std::optional<RequestGuid>& requestId,
                              std::uint64_t generation);
    void authorizationSucceeded(const StartCompletion& inner, const CorrelationId& correlationId,
                                const std::shared_ptr<UserHandleImpl>& identity,
                                const std::optional<RequestGuid>& requestId);
    void identityAuthorizationFailed(const CorrelationId& correlationId,
                                     const std::shared_ptr<UserHandleImpl>& identity,
                                     const std::optional<RequestGuid>& requestId,
                                     std::uint64_t generation);

    // Called first, with the identity's correlation id, the identity and
    // the request id, when an identity's authorization is revoked or fails
    // (a provider session withdraws the identity's services). Set before
    // start.
    using IdentityWithdrawalHandler =
        std::function<void(const CorrelationId& correlationId,
                           const std::shared_ptr<UserHandleImpl>& identity,
                           const std::optional<RequestGuid>& requestId)>;
    void setIdentityWithdrawalHandler(const IdentityWithdrawalHandler& handler)
    {
        d_identityWithdrawalHandler = handler;
    }

    // The event type of an admin category text ("1", "AdminEvents", ...);
    // 1 (admin) when the text is not in the table.
    static int adminCategoryEventType(const std::string& category);

    // ---- identities, authorization and tokens ----

    std::shared_ptr<UserHandleImpl> createIdentity();
    std::shared_ptr<UserHandleImpl> getAuthorizedIdentity(const CorrelationId& correlationId);
    int generateAuthorizedIdentityAsync(const CorrelationId& correlationId,
                                        const AuthOptionsImpl& options);
    int sendAuthorizationRequest(const std::shared_ptr<RequestImpl>& request,
                                 const std::shared_ptr<UserHandleImpl>& identity,
                                 const CorrelationId& correlationId,
                                 const std::shared_ptr<EventQueueImpl>& queue);

    // `userId` and `ipAddress` are null unless the token is manual.
    int generateToken(const CorrelationId& correlationId, const char* userId,
                      const char* ipAddress, const std::shared_ptr<EventQueueImpl>& queue);

    std::string tokenAddressHint();

    // Empty when `service` is empty.
    static std::shared_ptr<EventImpl>
    buildAuthorizationFailureEvent(const std::shared_ptr<ServiceImpl>& service, int code,
                                   const std::string& description,
                                   const CorrelationId& correlationId,
                                   const std::optional<RequestGuid>& requestId,
                                   foundation::Allocator* allocator);

    // ---- service opening and status events ----

    int openService(const char* name);
    int openServiceAsync(const char* name, const CorrelationId& correlationId);

    // 0, or -1 for a number other than 32 and 33.
    int publishConnectionStatus(int messageNumber, const ConnectionContext& context);
    void publishSessionStarted();

    static std::shared_ptr<SimpleEvent> makeStatusEvent(int eventType,
                                                        const std::shared_ptr<MessageImpl>& message,
                                                        foundation::Allocator* allocator);

    // ---- subscriptions, requests and request templates ----

    // Sends an application request through the request manager: 0, or
    // 0x10009 "Session Not Started" before any other check, 0x20002 for a
    // request of a test service (nothing registered), 0x20005 "Duplicate
    // correlation id: <id>" for an id already registered, or the request
    // manager's refusal (the id released again). The id stays registered
    // until the request ends or is cancelled. Without an identity the
    // session identity is used when the options name one. A request whose
    // preferred route names a subscription with streams carries the first
    // stream's handle as its route; otherwise it goes without one.
    int sendRequest(const RequestImpl& request, const CorrelationId& correlationId,
                    const std::shared_ptr<UserHandleImpl>& identity,
                    const std::shared_ptr<EventQueueImpl>& queue,
                    const std::string& requestLabel);

    // Sends one request straight through the request provider, with no
    // identity, retrying on failover, on the default context; the provider's
    // result. Neither the state is checked nor the id registered.
    int sendRawRequest(const api::MessageProlog& prolog, const foundation::Blob& payload,
                       const CorrelationId& correlationId, const ResponseCallback& callback,
                       const foundation::TimeInterval& timeout);

    // Subscribes the entries of `list` through the subscription manager,
    // on no particular connection, with `requestLabel`: logs "Subscribe
    // for <n> subscriptions." at DEBUG, then refuses with 0x10009 "Session
    // Not Started" unless started, with 0x20002 "No subscriptions
    // specified" (WARN first) for an empty list, and with 0x20005
    // "Duplicate correlation id: <id>" (WARN "Duplicate correlation id"
    // first) for an id that is registered already (earlier entries'
    // included), the ids this call registered released again. Each id is
    // registered under the manager's cancel callback. Without `identity`
    // the session identity is used when the options name one, else none.
    // A refusal of the manager releases every id of the list; its result
    // is returned either way.
    int subscribe(const SubscriptionListImpl& list,
                  const std::shared_ptr<UserHandleImpl>& identity,
                  const std::string& requestLabel);
    // 0x10009 "Session Not Started" unless started; otherwise the
    // subscription manager's resubscribe of `list` (no id is registered:
    // the entries name existing subscriptions).
    int resubscribe(const SubscriptionListImpl& list, const std::string& requestLabel,
                    const std::optional<int>& resubscriptionId);
    // 0x10009 "Session Not Started" unless started; 0 for an empty list;
    // otherwise `cancel` of the entries' ids in list order.
    int unsubscribe(const SubscriptionListImpl& list);
    // Subscribes "<service name>/__SERVICE_STATUS__" under `correlationId`
    // for `identity`, with no label: `subscribe` of a one-entry list (an
    // empty one when the list refuses the topic).
    int setStatusCorrelationId(const ServiceImpl& service,
                               const std::shared_ptr<UserHandleImpl>& identity,
                               const CorrelationId& correlationId);

    // Sends a request through a snapshot request template this session
    // made (the state is not tested): registers `correlationId` with the
    // template's context (0x20005 "Duplicate correlation id: <id>" when it
    // is registered already) and queues it there; the first request of an
    // available template asks the subscription manager for a recap. 0, or
    // 0x20002 "Request template is in 'Terminated' state" (the id released
    // again).
    int sendRequestTemplate(const std::shared_ptr<RequestTemplateImpl>& requestTemplate,
                            const CorrelationId& correlationId);

    // Makes a snapshot request template of `subscriptionString` under
    // `correlationId` (its status id) into `*requestTemplate`: 0, or
    // 0x20002 "No subscription string specified" for an empty string (also
    // when not started), 0x10009 "Session Not Started", 0x20002 "Wrong admin
    // schema" while the admin schema lacks a template message, 0x20005 for
    // a registered id, or the subscription manager's refusal of the
    // snapshot subscription (the id released again, no template made).
    // Releasing the template's last handle cancels the status id through
    // this session unless a request still waits on the template or it is
    // terminated; after the session is gone it does nothing.
    int createSnapshotRequestTemplate(std::shared_ptr<RequestTemplateImpl>* requestTemplate,
                                      const std::string& subscriptionString,
                                      const CorrelationId& correlationId,
                                      const std::shared_ptr<UserHandleImpl>& identity);

    // ---- accessors ----

    int sessionNumber() const { return d_sessionNumber; }
    const SessionParametersImpl& parameters() const { return d_parameters; }
    SessionEventManager& eventManager() { return *d_eventManager_mp; }
    const std::shared_ptr<EventPublisher>& eventPublisher() const { return d_eventPublisher; }
    const std::shared_ptr<CorrelationRegistry>& correlationRegistry() const
    {
        return d_correlationRegistry;
    }
    const std::shared_ptr<PlatformProxy>& platformProxy() const { return d_platformProxy; }
    // The session's one request provider.
    const std::shared_ptr<RequestProviderImpl>& requestProvider() const
    {
        return d_requestProvider;
    }
    // The session's metadata manager (it lives as long as the session).
    MetadataManagerImpl* metadataManager() const { return d_metadataManager_mp.get(); }
    const std::shared_ptr<IPlatformController>& platformController() const
    {
        return d_platformController;
    }
    const std::shared_ptr<IAuthorizationManager>& authorizationManager() const
    {
        return d_authorizationManager;
    }
    const std::shared_ptr<ISubscriptionManager>& subscriptionManager() const
    {
        return d_subscriptionManager;
    }
    const std::shared_ptr<ApiTimerEventScheduler>& timerScheduler() const
    {
        return d_timerScheduler;
    }
    foundation::Allocator* messageAllocator() const { return d_messageAllocator_p; }
    foundation::Allocator* allocator() const { return d_allocator_p; }
    foundation::Mutex& mutex() { return d_mutex; }

  private:
    // One wait for published events, on the stopping thread's stack.
    struct FlushContext {
        // Weak: the checks are queued on the scheduler, so strong handles
        // here would keep the scheduler (and what holds it) alive for ever
        // when a check is never run.
        std::weak_ptr<PlatformProxy> d_platformProxy;
        std::weak_ptr<ApiTimerEventScheduler> d_timerScheduler;
        bool d_outcome = false;
        bool d_done = false;
        foundation::TimeInterval d_deadline;
        foundation::Mutex d_mutex;
        foundation::Condition d_condition;
    };

    // Builds the members the constructors leave empty and wires them, with
    // the session number, service callback, internal dispatcher, controller
    // factory and authorizers of `components`.
    void init(const PlatformProxyConfig& proxyConfig, const SessionComponents& components,
              const std::shared_ptr<EventHandlerImpl>& eventHandler,
              const std::shared_ptr<EventDispatcherInt>& dispatcher);

    // The consumer constructor's record for `init`, its message callback
    // bound to this session.
    PlatformProxyConfig consumerProxyConfig(const SessionParametersImpl& options,
                                            PlatformProxyFactory* factory);

    // One flush check; schedules the next one while events wait. The
    // scheduled checks share the context with the waiting caller, so one
    // that runs after the caller gave up waiting finds it still alive.
    static void flushCheck(const std::shared_ptr<FlushContext>& context);

    // Stops the managers in stop order (subscription, controller, service,
    // metadata, request provider), passing `async` where the stop takes one.
    void stopManagers(bool async);

    // Begins the default identity's authorization (under the session mutex).
    void authorizeDefaultIdentity(const StartCompletion& inner);

    // The termination job after the last connection dropped.
    int terminationJob();

    void handleErrorComm(const api::MessageProlog& prolog, const foundation::Blob& payload,
                         const ConnectionContext& context);
    void handleAdminData(const foundation::Blob& payload, const ConnectionContext& context);

    // Whether the admin schema makes each message a request template
    // reports its state with (RequestTemplateAvailable, ...Pending and
    // ...Terminated), each with a body.
    bool adminSchemaHasTemplateMessages() const;

    // Whether `correlationId` is the session identity's (mode not 0).
    bool isSessionIdentity(const CorrelationId& correlationId) const;

    foundation::Allocator* d_allocator_p;
    int d_sessionNumber = 0;

    // Members in declaration order; the destructor releases them in the
    // reverse order.
    std::shared_ptr<foundation::BlobBufferFactory> d_blobBufferFactory;
    foundation::ConcurrentPoolAllocator d_pool;
    foundation::Allocator* d_messageAllocator_p = nullptr;
    std::shared_ptr<ApiTimerEventScheduler> d_ownTimerScheduler;
    std::shared_ptr<ApiTimerEventScheduler> d_timerScheduler;
    std::shared_ptr<AdminServiceHolder> d_adminServiceHolder;
    std::shared_ptr<PlatformProxy> d_platformProxy;
    std::shared_ptr<IPlatformController> d_platformController;
    std::shared_ptr<CorrelationRegistry> d_correlationRegistry;
    // The registry generation of the session identity's id (0: none).
    std::uint64_t d_sessionIdentityGeneration = 0;
    std::unique_ptr<SessionEventManager> d_eventManager_mp;
    std::shared_ptr<EventPublisher> d_eventPublisher;
    std::shared_ptr<EventPublisher> d_subscriptionDataPublisher;
    std::shared_ptr<EventPublisher> d_subscriptionStatusPublisher;
    foundation::Mutex d_mutex;
    SessionParametersImpl d_parameters;
    std::unique_ptr<MetadataManagerImpl> d_metadataManager_mp;
    std::shared_ptr<ServiceManagerImpl> d_serviceManager;
    std::shared_ptr<TokenGenerator> d_tokenGenerator;
    std::shared_ptr<IAuthorizationManager> d_authorizationManager;
    std::shared_ptr<ISingleStepAuthorizer> d_singleStepAuthorizer;
    std::shared_ptr<IServiceConnectionController> d_serviceConnectionController;
    std::shared_ptr<ServiceConnectionViewImpl> d_serviceConnectionView;
    std::shared_ptr<RequestManager> d_requestManager;
    std::shared_ptr<RequestProviderImpl> d_requestProvider;
    std::shared_ptr<ISubscriptionManager> d_subscriptionManager;
    std::shared_ptr<IClusterServiceHandler> d_clusterServiceHandler;
    std::shared_ptr<RoutingDomainManager> d_routingDomainManager;
    std::function<void(const ConnectionContext& context)> d_connectionDownObserver;
    IdentityWithdrawalHandler d_identityWithdrawalHandler;
    std::atomic<int> d_state{CREATED};
    // Set once `start` started the event manager: a handler session whose
    // event manager never ran cannot deliver a final event to wait for.
    std::atomic<bool> d_eventManagerStarted{false};
    std::unique_ptr<foundation::ComponentCategoryHolder> d_logger;
    std::shared_ptr<api::TimeCache> d_timeCache;
    std::shared_ptr<EventDispatcherImpl> d_ownDispatcher;
    // Set once the admin schema was found to hold the request template
    // messages; a relaxed flag: two first calls may both check.
    std::atomic<bool> d_requestTemplatesSupported{false};
    std::optional<RequestGuid> d_defaultIdentityRequestId;
    // Set when the platform controller reported it terminated while the
    // start waited for the default identity's authorization: a success
    // that arrives afterwards cannot start the session.
    bool d_controllerTerminatedWhileStarting = false;
    // Work handed to other threads (the platform layer's callbacks, the
    // managers' completions, timer jobs) reaches the session through this
    // guard, which the destructor closes after its stop: components handed
    // in by the caller may outlive the session.
    std::shared_ptr<LifetimeGuard> d_lifetime = std::make_shared<LifetimeGuard>();
};

}  // namespace qvlink

#endif
