#ifndef SRC_PROVIDER_PROVIDERSESSIONIMPL_H
#define SRC_PROVIDER_PROVIDERSESSIONIMPL_H

// `ProviderSessionImpl`: the publisher side of a session. It is a session
// engine (`SessionImpl`, built through its injecting constructor with the
// publisher's connect text, client code 9 and keep-alive value 30) with a
// publisher layer on top: the topic registry, the tick buffer cache, the
// pending recap requests, the contribution queue with its sender and
// thread, and the subscriber, topic, deferred request and response
// managers (providermanagers.h says how tests give it others).
//
// The engine hands every message of the session's connections to
// `handleMessage`, which answers echo requests itself, passes the
// platform's requests to the managers that own them, refuses the topic
// control messages and gives everything else back to the engine. A
// connection that went down reaches the deferred request manager, the
// subscriber manager and the response manager, in that order; each
// connection's registration response reaches the deferred request manager;
// an identity that lost its authorization has its services deregistered.
//
// Start makes the contribution thread (only when none runs), starts the
// local scheduler, then the engine. Stop ends the contribution thread with
// an end marker (a synchronous stop also joins it) and stops the engine
// synchronously; destruction does the same and joins the thread.
//
// Registration, topic creation, resolution and sendResponse refuse with
// 0x10009 "Session Not Started" unless the engine is started; every failure
// of a public operation stores its code and a text in the calling thread's
// last-error record.
//
// Logs under "qvlink.providersession" numbered with the session's instance
// number (a process-wide counter, first value 1).
//
// Concurrency: every operation may be called from any thread. The session's
// own mutex guards the contribution thread's handle; every component
// guards its own state.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/memory/concurrentmultipoolallocator.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/threadutil.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/connectioncontext.h"
#include "src/common/correlationid.h"
#include "src/common/lifetimeguard.h"
#include "src/common/requestguid.h"
#include "src/common/sharedhandle.h"
#include "src/provider/contributionqueue.h"
#include "src/provider/providermanagers.h"
#include "src/provider/responsemanager.h"
#include "src/provider/tickbuffercache.h"

namespace qvlink {

class AdminServiceHolder;
class ApiTimerEventScheduler;
class ContributionSender;
class EventDispatcherInt;
class EventHandlerImpl;
class EventImpl;
class EventPublisher;
class IAuthorizationManager;
class IPlatformController;
class ISingleStepAuthorizer;
class MessageImpl;
class PendingRecapRequestsMap;
class PlatformProxy;
class PlatformProxyFactory;
class ServiceImpl;
class ServiceManagerImpl;
class ServiceRegistrationOptionsImpl;
class SessionImpl;
class SessionParametersImpl;
class TopicImpl;
class TopicImplRegistry;
class TopicListImpl;
class UserHandleImpl;
struct SubServiceCodeActivation;
struct SubServiceCodeDeactivation;

// What tests may put in the place of the session's own parts; every empty
// member means the session's own.
struct ProviderSessionSeams {
    ProviderManagerMakers d_managers;
    // Not owned: the factory of the engine's platform proxy.
    PlatformProxyFactory* d_proxyFactory_p = nullptr;
    // The local scheduler (not started).
    std::function<std::shared_ptr<ApiTimerEventScheduler>(foundation::Allocator*)>
        d_localScheduler;
    // The engine's platform controller and service manager.
    std::shared_ptr<IPlatformController> d_platformController;
    std::shared_ptr<ServiceManagerImpl> d_serviceManager;
    // The engine's authorization manager and the authorizer of its session
    // identity.
    std::shared_ptr<IAuthorizationManager> d_authorizationManager;
    std::shared_ptr<ISingleStepAuthorizer> d_singleStepAuthorizer;
};

class ProviderSessionImpl : public SharedHandle {
  public:
    using Topics = std::vector<std::shared_ptr<TopicImpl>>;

    static constexpr const char* k_LOG_CATEGORY = "qvlink.providersession";

    // The connect text's feature lines with and without keep-alive; the
    // "ID: " line follows either.
    static constexpr const char* k_CONNECT_TEXT = "FUNCTION: PUBLISH\r\nQUENDO_SUPPORTED:1\r\n";
    static constexpr const char* k_CONNECT_TEXT_NO_KEEP_ALIVE =
        "FUNCTION: PUBLISH\r\nQUENDO_SUPPORTED:1\r\nDisableKeepAlive: 1\r\n";

    // The engine's client code and keep-alive value for a publisher.
    static constexpr int k_CLIENT_CODE = 9;
    static constexpr int k_KEEP_ALIVE_VALUE = 30;

    // A session over a copy of `options`; `eventHandler` and `dispatcher`
    // may be empty; a null allocator means the default.
    ProviderSessionImpl(const SessionParametersImpl& options,
                        const std::shared_ptr<EventHandlerImpl>& eventHandler,
                        const std::shared_ptr<EventDispatcherInt>& dispatcher,
                        foundation::Allocator* allocator = nullptr,
                        const ProviderSessionSeams& seams = ProviderSessionSeams());

    // Stops the contribution thread and the engine, then releases the
    // members in reverse order.
    ~ProviderSessionImpl();

    ProviderSessionImpl(const ProviderSessionImpl&) = delete;
    ProviderSessionImpl& operator=(const ProviderSessionImpl&) = delete;

    // ---- life --------------------------------------------------------------
    int start(bool async);
    int stop(bool async);

    // Polling session: the next event, waiting without limit (0) or up to
    // `timeoutMs`; empty on a session with an event handler.
    std::shared_ptr<EventImpl> nextEvent(int timeoutMs);

    // 0 and an event, non-zero when none is waiting (-1 on a session with
    // an event handler).
    int tryNextEvent(std::shared_ptr<EventImpl>* event);

    bool flushPublishedEvents(int timeoutMs);

    // ---- registration ------------------------------------------------------
    int registerService(const std::string& serviceName,
                        const std::shared_ptr<UserHandleImpl>& identity,
                        const CorrelationId& correlationId,
                        const ServiceRegistrationOptionsImpl& options);
    int registerServiceAsync(const std::string& serviceName,
                             const std::shared_ptr<UserHandleImpl>& identity,
                             const CorrelationId& correlationId,
                             const ServiceRegistrationOptionsImpl& options);
    int deregisterService(const std::string& serviceName);
    int activateSubServiceCodeRange(const std::string& serviceName, int begin, int end,
                                    int priority);
    int deactivateSubServiceCodeRange(const std::string& serviceName, int begin, int end);

    // ---- topics ------------------------------------------------------------
    int createTopic(const MessageImpl& message, std::shared_ptr<TopicImpl>* topic);
    int getTopic(const MessageImpl& message, std::shared_ptr<TopicImpl>* topic);

    // `resolveMode` 1, and only it, asks for auto-registration.
    int createTopics(const std::shared_ptr<TopicListImpl>& list, int resolveMode,
                     const std::shared_ptr<UserHandleImpl>& identity);
    int createTopicsAsync(const std::shared_ptr<TopicListImpl>& list, int resolveMode,
                          const std::shared_ptr<UserHandleImpl>& identity,
                          const TopicManager::Completion& completion = {});
    int resolve(const std::shared_ptr<TopicListImpl>& list, int resolveMode,
                const std::shared_ptr<UserHandleImpl>& identity);
    int resolveAsync(const std::shared_ptr<TopicListImpl>& list, int resolveMode,
                     const std::shared_ptr<UserHandleImpl>& identity,
                     const TopicManager::Completion& completion = {});
    int deleteTopics(const Topics& topics);
    int terminateSubscriptionsOnTopics(const Topics& topics, const std::string& message);

    // ---- publishing and responses ------------------------------------------
    int publish(const std::shared_ptr<EventImpl>& event);
    int sendResponse(const std::shared_ptr<EventImpl>& event, bool isPartial);

    // ---- from the platform -------------------------------------------------
    void handleMessage(const api::MessageProlog& prolog, const foundation::Blob& payload,
                       const ConnectionContext& connection);

    // An identity lost its authorization: deregisters the services it
    // registered, each with the publisher's clean-up.
    void withdrawServicesOfIdentity(const CorrelationId& correlationId,
                                    const std::shared_ptr<UserHandleImpl>& identity,
                                    const std::optional<RequestGuid>& requestId);

    // The publisher's clean-up of a service that goes away: the subscriber
    // manager, the response manager, then the topic manager drop what they
    // hold for it.
    void cleanUpService(const std::shared_ptr<ServiceImpl>& service);

    // ---- prolog readers ----------------------------------------------------
    static ContextIds contextIds(const api::MessageProlog& prolog);
    std::optional<RequestGuid> extractRequestId(const api::MessageProlog& prolog) const;
    static std::optional<std::vector<unsigned char>> extractRequestInfo(
        const api::MessageProlog& prolog);
    static RequestCredentials loadRequestCredentials(const api::MessageProlog& prolog);
    ResolveIdentity extractResolveIdentity(const RequestCredentials& credentials,
                                           const api::MessageProlog& prolog) const;

    // ---- accessors ---------------------------------------------------------
    const std::shared_ptr<SessionImpl>& engine() const { return d_sessionImpl_sp; }
    int instanceNumber() const { return d_instanceNumber; }
    const std::string& connectText() const { return d_connectText; }
    const std::shared_ptr<TopicImplRegistry>& topicRegistry() const
    {
        return d_topicImplRegistry_sp;
    }
    const std::shared_ptr<PendingRecapRequestsMap>& pendingRecapRequests() const
    {
        return d_pendingRecapRequests_sp;
    }
    const std::shared_ptr<SubscriberManager>& subscriberManager() const
    {
        return d_subscriberManager_sp;
    }
    const std::shared_ptr<ContributionQueue>& contributionQueue() const
    {
        return d_contributionQueue;
    }
    // True while a contribution thread is held (started and not joined).
    bool hasContributionThread() const;
    foundation::Allocator* allocator() const { return d_allocator_p; }

  private:
    // 0x10009 "Session Not Started" unless the engine is started.
    int checkStarted() const;

    // The identity a registration or topic list uses: `identity`, else the
    // session identity when the options name one, else none.
    std::shared_ptr<UserHandleImpl> chooseIdentity(
        const std::shared_ptr<UserHandleImpl>& identity) const;

    int topicListAsync(const std::shared_ptr<TopicListImpl>& list, int resolveMode,
                       const std::shared_ptr<UserHandleImpl>& identity,
                       const TopicManager::Completion& completion, bool create);
    int topicListSync(const std::shared_ptr<TopicListImpl>& list, int resolveMode,
                      const std::shared_ptr<UserHandleImpl>& identity, bool create);

    // Under d_mutex: joins the contribution thread when one is held.
    void stopContributionThread();

    void handleEcho(const api::MessageProlog& prolog, const ConnectionContext& connection);
    void handleCancel(const api::MessageProlog& prolog, const ConnectionContext& connection);
    void handleResolveRequest(const api::MessageProlog& prolog, const foundation::Blob& payload,
                              const ConnectionContext& connection);
    void handleSubscriptionRequest(const api::MessageProlog& prolog,
                                   const foundation::Blob& payload,
                                   const ConnectionContext& connection);
    void handleResubscriptionRequest(const api::MessageProlog& prolog,
                                     const foundation::Blob& payload,
                                     const ConnectionContext& connection);
    void handleUnsubscriptionRequest(const api::MessageProlog& prolog,
                                     const foundation::Blob& payload,
                                     const ConnectionContext& connection);
    void handleServiceRequest(const api::MessageProlog& prolog, const foundation::Blob& payload,
                              const ConnectionContext& connection);

    // Members in declaration order; the destructor releases them in reverse.
    foundation::Allocator* d_allocator_p;
    int d_instanceNumber;
    foundation::ConcurrentMultipoolAllocator d_multipoolAllocator;
    std::unique_ptr<SessionParametersImpl> d_sessionParameters;
    mutable foundation::Mutex d_mutex;
    std::shared_ptr<foundation::PooledBlobBufferFactory> d_blobBufferFactory_sp;
    std::shared_ptr<AdminServiceHolder> d_adminServiceHolder_sp;
    std::shared_ptr<ContributionQueue> d_contributionQueue;
    std::shared_ptr<PlatformProxy> d_platformProxy_sp;
    std::shared_ptr<SessionImpl> d_sessionImpl_sp;
    std::shared_ptr<EventPublisher> d_eventPublisher_sp;
    std::shared_ptr<DeferredRequestManagerImpl> d_deferredRequestManager_sp;
    std::shared_ptr<TopicImplRegistry> d_topicImplRegistry_sp;
    std::shared_ptr<PendingRecapRequestsMap> d_pendingRecapRequests_sp;
    // Declared before the subscriber manager, which uses it by address.
    std::unique_ptr<TickBufferCache> d_tickBufferCache;
    std::shared_ptr<SubscriberManager> d_subscriberManager_sp;
    std::shared_ptr<TopicManager> d_topicManager_mp;
    std::shared_ptr<ResponseManager> d_responseManager_mp;
    std::shared_ptr<ContributionSender> d_contributionSender_mp;
    foundation::ThreadHandle d_contributionThread;  // under d_mutex
    std::shared_ptr<ApiTimerEventScheduler> d_scheduler_sp;
    std::shared_ptr<ApiTimerEventScheduler> d_localScheduler_sp;
    std::string d_connectText;
    std::unique_ptr<foundation::ComponentCategoryHolder> d_logger;
    std::shared_ptr<LifetimeGuard> d_lifetime;
};

}  // namespace qvlink

#endif
