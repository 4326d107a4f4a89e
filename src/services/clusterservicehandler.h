#ifndef SRC_SERVICES_CLUSTERSERVICEHANDLER_H
#define SRC_SERVICES_CLUSTERSERVICEHANDLER_H

// Keeps the routing domain manager and the platform controller in step with
// the membership of the clusters that the session's connections belong to.
//
// When a connection to a server that announced a cluster instance comes up
// and its server reports "CLUSTER_INFO_SUPPORTED", the handler subscribes on
// that connection to the cluster service's topic through a subscription
// manager of its own. The cluster service's `ClusterInfo` (the full member
// list) and `ClusterUpdate` (members added and removed) become endpoints
// added to or removed from the routing domain manager and platforms set or
// deactivated in the platform controller, and are republished to the
// application as `SessionClusterInfo` and `SessionClusterUpdate` in
// session-status events. When the member that carries the subscription goes
// away, the subscription moves to another member.
//
// Threads: connection events arrive on the session's connection callback
// threads; the events of the private subscription manager are handed to the
// session's event dispatcher, where they are processed one job per event.
// One mutex guards the cluster subscriptions; it is never held while the
// handler calls out.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/connectioncontext.h"
#include "src/common/correlationid.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventdispatcherint.h"
#include "src/events/eventimpl.h"
#include "src/events/eventpublisher.h"
#include "src/platform/hostlayer.h"
#include "src/platform/platformcontroller.h"
#include "src/platform/platformproxy.h"
#include "src/platform/pointofpresenceid.h"
#include "src/services/adminmessagefactory.h"
#include "src/services/isubscriptionmanager.h"
#include "src/services/isubscriptionmessagereceiver.h"

namespace qvlink::foundation {
class BlobBufferFactory;
}

namespace qvlink {

class AdminServiceHolder;
class Bundler;
class RequestProvider;
class RoutingDomainManager;
class ServiceAvailabilityMap;
class ServiceConnectionView;
class ServiceManager;

// The session's calls: the subscription messages and connection losses
// (through `ISubscriptionMessageReceiver`, passed on to the private
// subscription manager unchanged), and connections failing and coming up.
class IClusterServiceHandler : public ISubscriptionMessageReceiver {
  public:
    ~IClusterServiceHandler() override;

    virtual void connectionFailed(const ConnectionContext& context) = 0;
    virtual void connectionUp(const ConnectionContext& context) = 0;
};

// The event publisher of the private subscription manager: each published
// event becomes a job on the session's event dispatcher that hands it to
// the bound callback. A job whose publisher is gone, or whose publisher was
// released, does nothing; `release` waits for a callback that runs.
class EventPublisherCallback : public EventPublisher {
  public:
    using Callback = std::function<void(const std::shared_ptr<EventImpl>& event)>;

    // Make it with `create`: jobs hold a weak reference to it.
    static std::shared_ptr<EventPublisherCallback> create(
        const Callback& callback, const std::shared_ptr<EventDispatcherInt>& dispatcher);

    // 0 when the event was handed to the dispatcher, -2 when the
    // dispatcher refused it (the event is discarded).
    int publish(const std::shared_ptr<EventImpl>& event) override;

    // No callback runs after this returns.
    void release();

    ~EventPublisherCallback() override;

  private:
    EventPublisherCallback(const Callback& callback,
                           const std::shared_ptr<EventDispatcherInt>& dispatcher);

    void invoke(const std::shared_ptr<EventImpl>& event);

    foundation::Mutex d_mutex;
    Callback d_callback;
    std::shared_ptr<EventDispatcherInt> d_dispatcher;
    std::weak_ptr<EventPublisherCallback> d_self;
};

// Owns the private subscription manager and the publisher through which it
// publishes.
class ClusterServiceHandler_SubscriptionManager {
  public:
    // What the private subscription manager is made of: the session's
    // collaborators and the publisher for all its publishing roles. The
    // manager keeps its own options at their defaults.
    struct Collaborators {
        std::shared_ptr<AdminServiceHolder> d_adminServiceHolder;
        std::shared_ptr<foundation::BlobBufferFactory> d_blobBufferFactory;
        std::shared_ptr<RequestProvider> d_requestProvider;
        std::shared_ptr<PlatformProxy> d_platformProxy;
        std::shared_ptr<ServiceConnectionView> d_serviceConnectionView;
        std::shared_ptr<ServiceManager> d_serviceManager;
        std::shared_ptr<PointOfPresenceIdList> d_pointOfPresenceIdList;
        std::shared_ptr<PointOfPresenceIdMap> d_pointOfPresenceIdMap;
        std::shared_ptr<Bundler> d_bundler;
        std::shared_ptr<RoutingDomainManager> d_routingDomainManager;
        std::shared_ptr<ServiceAvailabilityMap> d_topRoutingLayer;
        std::shared_ptr<EventPublisher> d_eventPublisher;
        int d_sessionInstance = 0;
        foundation::Allocator* d_allocator_p = nullptr;
    };

    // Makes the private subscription manager.
    using ManagerFactory =
        std::function<std::unique_ptr<ISubscriptionManager>(const Collaborators& collaborators)>;

    // Makes the publisher over `callback` and `dispatcher`, then the
    // manager through `factory` with `collaborators` and that publisher.
    ClusterServiceHandler_SubscriptionManager(
        const ManagerFactory& factory, Collaborators collaborators,
        const EventPublisherCallback::Callback& callback,
        const std::shared_ptr<EventDispatcherInt>& dispatcher);

    // Releases the publisher, then destroys the manager.
    ~ClusterServiceHandler_SubscriptionManager();

    ClusterServiceHandler_SubscriptionManager(const ClusterServiceHandler_SubscriptionManager&) =
        delete;
    ClusterServiceHandler_SubscriptionManager& operator=(
        const ClusterServiceHandler_SubscriptionManager&) = delete;

    // The manager, for as long as this lives.
    ISubscriptionManager& manager() const { return *d_manager; }

  private:
    std::shared_ptr<EventPublisherCallback> d_publisher;
    std::unique_ptr<ISubscriptionManager> d_manager;
};

class ClusterServiceHandler_IPlatformController {
  public:
    virtual ~ClusterServiceHandler_IPlatformController();

    virtual void setPlatformAddress(int master, const ClusterEndpoint& endpoint) = 0;
    virtual void deactivatePlatform(const std::string& pointOfPresenceId) = 0;
    virtual void isolatedSuccess(const ConnectionContext& context) = 0;
    virtual void clusterSuccess(const ConnectionContext& context) = 0;
    virtual std::shared_ptr<PointOfPresenceIdList> pointOfPresenceIdList() = 0;
    virtual std::shared_ptr<PointOfPresenceIdMap> pointOfPresenceIdMap() = 0;
};

// Forwards to the session's platform controller.
class ClusterServiceHandler_PlatformController : public ClusterServiceHandler_IPlatformController {
  public:
    explicit ClusterServiceHandler_PlatformController(
        const std::shared_ptr<IPlatformController>& controller);

    void setPlatformAddress(int master, const ClusterEndpoint& endpoint) override;
    void deactivatePlatform(const std::string& pointOfPresenceId) override;
    void isolatedSuccess(const ConnectionContext& context) override;
    void clusterSuccess(const ConnectionContext& context) override;
    std::shared_ptr<PointOfPresenceIdList> pointOfPresenceIdList() override;
    std::shared_ptr<PointOfPresenceIdMap> pointOfPresenceIdMap() override;

  private:
    std::shared_ptr<IPlatformController> d_controller;
};

class ClusterServiceHandler : public IClusterServiceHandler {
  public:
    // The cluster service's topic.
    static constexpr const char* k_CLUSTER_TOPIC = "//kvr/apiclstr/cluster_update";

    // `eventPublisher` is not owned and must outlive the handler. The
    // private subscription manager is made by `managerFactory`, the
    // published admin messages and events by `adminMessageFactory`.
    ClusterServiceHandler(const std::shared_ptr<AdminServiceHolder>& adminServiceHolder,
                          const std::shared_ptr<foundation::BlobBufferFactory>& blobBufferFactory,
                          const std::shared_ptr<RequestProvider>& requestProvider,
                          const std::shared_ptr<PlatformProxy>& platformProxy,
                          const std::shared_ptr<ServiceConnectionView>& serviceConnectionView,
                          const std::shared_ptr<ServiceManager>& serviceManager,
                          const std::shared_ptr<IPlatformController>& platformController,
                          int sessionInstance, int numServerAddresses,
                          const std::shared_ptr<RoutingDomainManager>& routingDomainManager,
                          EventPublisher* eventPublisher, const std::shared_ptr<Bundler>& bundler,
                          const std::shared_ptr<ServiceAvailabilityMap>& topRoutingLayer,
                          const std::shared_ptr<EventDispatcherInt>& eventDispatcher,
                          const ClusterServiceHandler_SubscriptionManager::ManagerFactory&
                              managerFactory,
                          const std::shared_ptr<IAdminMessageFactory>& adminMessageFactory,
                          foundation::Allocator* allocator = nullptr);

    // Releases the cluster subscriptions, then the private subscription
    // manager (after which no event reaches the handler), then the rest.
    ~ClusterServiceHandler() override;

    ClusterServiceHandler(const ClusterServiceHandler&) = delete;
    ClusterServiceHandler& operator=(const ClusterServiceHandler&) = delete;

    void processSubscriptionDataMessage(const ConnectionContext& context,
                                        const api::MessageProlog& prolog,
                                        const foundation::Blob& payload) override;
    void processSubscriptionLostMessage(const ConnectionContext& context,
                                        const api::MessageProlog& prolog,
                                        const foundation::Blob& payload) override;
    void processUpdateStreams(const ConnectionContext& context, const api::MessageProlog& prolog,
                              const foundation::Blob& payload) override;
    void connectionDown(const ConnectionContext& context) override;
    void connectionFailed(const ConnectionContext& context) override;
    void connectionUp(const ConnectionContext& context) override;

    // Processes one event of the private subscription manager; runs on the
    // session's event dispatcher.
    void handleSubscriptionEvent(const std::shared_ptr<EventImpl>& event);

  private:
    // Orders correlation ids by value type, class id and value, as they
    // compare equal.
    struct CorrelationIdLess {
        bool operator()(const CorrelationId& lhs, const CorrelationId& rhs) const;
    };

    using Subscription = std::pair<std::string, ConnectionContext>;
    using SubscriptionMap =
        std::map<CorrelationId, Subscription, CorrelationIdLess,
                 foundation::StlAllocator<std::pair<const CorrelationId, Subscription>>>;

    // The live subscription `id`, or nothing (logged as unexpected with
    // `messageType` when that is not null); `take` also erases it.
    std::optional<Subscription> findSubscription(const CorrelationId& id,
                                                 const char* messageType, bool erase = false);
    std::optional<Subscription> takeSubscription(const CorrelationId& id,
                                                 const char* messageType);
    // Logs `text` at INFO with the attribute "PointOfPresenceId".
    void logWithPointOfPresenceId(const std::string& text, const std::string& pointOfPresenceId);
    std::string pointOfPresenceIdOf(const ConnectionContext& context);
    std::string routingState() const;
    void subscribe(const std::string& pointOfPresenceId, const ConnectionContext& context);
    void processClusterInfo(const CorrelationId& id, const std::string& name,
                            const std::vector<ClusterEndpoint>& endpoints);
    void processClusterUpdate(const CorrelationId& id, const std::string& name,
                              const std::vector<ClusterEndpoint>& added,
                              const std::vector<ClusterEndpoint>& removed);
    void subscriptionFailure(const CorrelationId& id);
    void subscriptionTerminated(const CorrelationId& id);
    void processSubscriptionData(const MessageImpl& message);
    void publishClusterEvent(int adminMessage, const CorrelationId& id, const std::string& name,
                             const std::vector<std::pair<const char*,
                                                         const std::vector<ClusterEndpoint>*>>&
                                 arrays);

    foundation::Allocator* d_allocator_p;
    std::shared_ptr<AdminServiceHolder> d_adminServiceHolder;
    std::shared_ptr<PlatformProxy> d_platformProxy;
    std::shared_ptr<ClusterServiceHandler_IPlatformController> d_platformController;
    std::shared_ptr<RoutingDomainManager> d_routingDomainManager;
    EventPublisher* d_eventPublisher_p;
    std::shared_ptr<IAdminMessageFactory> d_adminMessageFactory;
    std::shared_ptr<ClusterServiceHandler_SubscriptionManager> d_subscriptionManager;
    mutable foundation::Mutex d_subscriptionsMutex;
    SubscriptionMap d_subscriptions;
    int d_numServerAddresses;
    foundation::ComponentCategoryHolder d_logHolder;
};

}  // namespace qvlink

#endif
