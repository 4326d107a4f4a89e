#ifndef SRC_SUBSCRIPTIONS_SUBSCRIPTIONMANAGER_H
#define SRC_SUBSCRIPTIONS_SUBSCRIPTIONMANAGER_H

// `SubscriptionManager`: owns every subscription of one consumer session
// (or of the cluster service handler's private subscription): the records
// of the subscriptions and their data sets, the indexes through which
// results, stream events and ticks find them (the correlation index, the
// data-set registry, the immediate and the delivery subscription
// registries), the routable requests in flight and those waiting for a
// connection, and the snapshot request templates.
//
// Every entry point runs on its caller's thread and takes `d_mutex` (a
// recursive mutex) for its work; the operations documented as "with the
// mutex held" take it too, so that they may be called either way. After
// `stop` an entry point logs its name followed by " called after stop()"
// at DEBUG and does nothing. Work handed to the bundler, the endpoint
// selector and the correlation registry (result, wake-up and cancel
// callbacks) reaches the manager through a lifetime guard, which the
// destructor closes first: those collaborators may outlive the manager.
//
// Service notices, SubscriptionLost and UpdateStreams messages and the
// failover of a service code move or end streams without dropping one
// that still works: a replacement data set is opened first, and the old
// one is closed only once a replacement has opened.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/objectcatalog.h"
#include "foundation/logging/log.h"
#include "groups/api/messages/protocol.h"
#include "src/common/connectioncontext.h"
#include "src/common/correlationid.h"
#include "src/common/detailedresult.h"
#include "src/common/requestguid.h"
#include "src/platform/pointofpresenceid.h"
#include "src/requests/bundler.h"
#include "src/services/isubscriptionmanager.h"
#include "src/subscriptions/datasetregistry.h"
#include "src/subscriptions/snapshotcontext.h"
#include "src/subscriptions/subscriptioninfo.h"
#include "src/subscriptions/subscriptionlistimpl.h"
#include "src/subscriptions/subscriptionregistry.h"

namespace qvlink {

class AdminServiceHolder;
class EndpointSelector;
class EventPublisher;
class FieldImpl;
class LifetimeGuard;
class MessageImpl;
class PlatformProxy;
class PointOfPresenceIdList;
class PointOfPresenceIdMap;
class RequestProvider;
class RoutingDomainManager;
class ServiceAvailabilityMap;
class ServiceConnectionView;
class ServiceImpl;
class ServiceManager;
class SimpleEventList;
class SubscriptionSummary;
struct RequestContent;

class SubscriptionDataEventImpl;

namespace foundation {
class Blob;
class BlobBufferFactory;
class ThreadPool;
}  // namespace foundation

namespace api {
class SubscriptionDataMsgIterator;
}  // namespace api

// The operations through which the request probe strategy and the service
// connection controller reach a subscription manager.
class SubscriptionManagerProbeInterface {
  public:
    virtual ~SubscriptionManagerProbeInterface();

    virtual void failover(int serviceCode) = 0;
    virtual bool probeQuery(int serviceCode, const std::shared_ptr<const ServiceImpl>& service) = 0;
    virtual int probeSubscription(RequestContent* content,
                                  const std::shared_ptr<const ServiceImpl>& service) = 0;
    virtual int unsubscribe(api::MessageProlog* prolog, foundation::Blob* payload,
                            std::int64_t streamHandle) = 0;
};

// What the manager reads of the session options.
struct SubscriptionManagerOptions {
    std::string d_defaultSubscriptionService = "//kvr/mktdata";
    std::string d_defaultTopicPrefix = "/ticker/";
    bool d_allowMultipleCorrelatorsPerMsg = false;
    bool d_recordSubscriptionDataReceiveTimes = false;
    bool d_bandwidthSaveModeDisabled = false;
};

// What a subscription manager is built from, grouped by role: the
// session's options, the collaborators it routes and sends through, where
// it publishes, and its allocators.
struct SubscriptionManagerComponents {
    SubscriptionManagerOptions d_options;

    // Platform and routing.
    std::shared_ptr<PlatformProxy> d_platformProxy;
    std::shared_ptr<ServiceConnectionView> d_serviceConnectionView;
    std::shared_ptr<PointOfPresenceIdList> d_pointOfPresenceIdList;
    std::shared_ptr<PointOfPresenceIdMap> d_pointOfPresenceIdMap;
    std::shared_ptr<RoutingDomainManager> d_routingDomainManager;
    // Empty: the manager makes no endpoint selector of its own.
    std::shared_ptr<ServiceAvailabilityMap> d_serviceAvailabilityMap;

    // Requests and services.
    std::shared_ptr<AdminServiceHolder> d_adminServiceHolder;
    std::shared_ptr<foundation::BlobBufferFactory> d_blobBufferFactory;
    std::shared_ptr<RequestProvider> d_requestProvider;
    std::shared_ptr<ServiceManager> d_serviceManager;
    std::shared_ptr<Bundler> d_bundler;

    // Publishing: status events, snapshot events, subscription data.
    std::shared_ptr<EventPublisher> d_eventPublisher;
    std::shared_ptr<EventPublisher> d_snapshotEventPublisher;
    std::shared_ptr<EventPublisher> d_dataEventPublisher;
    // Called with each correlation id the manager is done with; by default
    // does nothing.
    std::function<void(const CorrelationId& id)> d_releaseCorrelationCb =
        [](const CorrelationId&) {};

    // Where the events it publishes are allocated, its log instance number
    // and its own allocator (null: the default).
    foundation::Allocator* d_eventAllocator_p = nullptr;
    foundation::Allocator* d_dataEventAllocator_p = nullptr;
    int d_instanceNumber = 0;
    foundation::Allocator* d_allocator_p = nullptr;
};

class SubscriptionManager : public SubscriptionManagerProbeInterface, public ISubscriptionManager {
  public:
    enum OperationType {
        e_SUBSCRIBE = 0,
        e_RESUBSCRIBE = 1,
        e_REROUTE = 2,
        e_FAILOVER = 3,
        e_RERESOLVE = 4
    };

    using Identity = std::shared_ptr<const UserHandleImpl>;
    using ReleaseCorrelationCallback = std::function<void(const CorrelationId& id)>;
    using Actions = std::vector<std::function<void()>>;
    using SubscriptionMultimap = std::multimap<std::string, std::shared_ptr<SubscriptionInfo>>;
    // The subscriptions of one resolve-and-route request: by bundler result
    // id while it is in flight, numbered from 1 while it waits.
    using SubscriptionsById = std::map<std::int64_t, std::shared_ptr<SubscriptionInfo>>;

    // A data set with its subscription and the data sets it replaces.
    struct DataSetContext {
        std::shared_ptr<DataSetInfo> d_dataSet;
        std::shared_ptr<SubscriptionInfo> d_subscription;
        std::vector<std::shared_ptr<DataSetInfo>> d_replacedDataSets;
    };

    // The context of one routable request while its results come in. Its
    // last reference releases its endpoint-selector handles.
    struct RoutingContext {
        Identity d_identity;
        std::string d_label;
        ConnectionContext d_connectionContext{-1, 0};
        std::vector<std::string> d_connectivity;
        int d_operationType = e_SUBSCRIBE;
        std::shared_ptr<const ServiceImpl> d_service;
        // Resolve-and-route only: the catalog handle of the request's copy
        // filed under `d_connectionContext`, and the subscriptions map that
        // copy shares, by result id.
        std::optional<int> d_pendingRequestId;
        std::shared_ptr<SubscriptionsById> d_subscriptions;
        std::optional<std::uint64_t> d_selectorHandles;  // low: send, high: connectivity
        std::shared_ptr<EndpointSelector> d_endpointSelector;

        ~RoutingContext();
    };

    // Shared by the OpenRequests of one routing step; its last reference
    // releases `d_handle`, the endpoint-selector handle it was given (none
    // for a step sent on a named connection).
    struct SharedOpenContext {
        std::optional<int> d_handle;
        int d_operationType = e_SUBSCRIBE;
        std::shared_ptr<const ServiceImpl> d_service;
        std::shared_ptr<EndpointSelector> d_endpointSelector;

        ~SharedOpenContext();
    };

    // One routable request waiting for a connection.
    struct PendingRequest {
        enum Kind { e_ROUTE = 0, e_RESOLVEANDROUTE = 1 };

        std::shared_ptr<std::map<std::int64_t, DataSetContext>> d_routeRequests;
        std::shared_ptr<SubscriptionsById> d_resolveAndRouteRequests;
        Identity d_identity;
        std::string d_label;
        int d_operationType = e_SUBSCRIBE;
        int d_kind = e_ROUTE;
        std::shared_ptr<const ServiceImpl> d_service;
    };

    using PendingCatalog = foundation::ObjectCatalog<PendingRequest>;

    // The delivery parts of a new data set.
    struct DeliveryParts {
        std::shared_ptr<ServiceImpl> d_service;
        TickDeliveryInfo::EventFilters d_eventFilters;
        TickDeliveryInfo::ContentTransforms d_contentTransforms;
        TickDeliveryInfo::PermissionsList d_permissions;
    };

    // Hash and equality of the (identity, label) key of the groupings.
    struct IdentityLabelHash {
        std::uint64_t operator()(const std::pair<Identity, const std::string*>& key) const;
    };
    struct IdentityLabelEq {
        bool operator()(const std::pair<Identity, const std::string*>& lhs,
                        const std::pair<Identity, const std::string*>& rhs) const;
    };
    struct UserHandlePtrHash {
        std::size_t operator()(const Identity& identity) const;
    };

    // The reason a status message reports: its source, category,
    // subcategory (null when none), code and description.
    struct NoticeReason {
        const char* d_source;
        const char* d_category;
        const char* d_subcategory;
        int d_code;
        const char* d_description;
    };

    // Where the field exceptions of a SubscriptionStarted come from: the
    // notes of a resolve-and-route result, or the result code of a
    // subscription or resubscription result (either may be null).
    struct StartedExceptions {
        const api::List<api::protocol::ResolutionNote>* d_notes = nullptr;
        const api::protocol::ResultCode* d_resultCode = nullptr;
    };

    explicit SubscriptionManager(const SubscriptionManagerComponents& components);

    // Closes the lifetime guard, then releases the members; takes no lock,
    // publishes nothing, sends nothing.
    ~SubscriptionManager() override;

    SubscriptionManager(const SubscriptionManager&) = delete;
    SubscriptionManager& operator=(const SubscriptionManager&) = delete;

    // ---- Probe interface (slots 0 to 3) ----
    void failover(int serviceCode) override;
    bool probeQuery(int serviceCode, const std::shared_ptr<const ServiceImpl>& service) override;
    int probeSubscription(RequestContent* content,
                          const std::shared_ptr<const ServiceImpl>& service) override;
    int unsubscribe(api::MessageProlog* prolog, foundation::Blob* payload,
                    std::int64_t streamHandle) override;

    // ---- The session's entry points ----
    int subscribe(OpenedServices* openedServices, const SubscriptionListImpl& list,
                  const std::shared_ptr<const UserHandleImpl>& identity,
                  const std::string& requestLabel, const ConnectionContext& context,
                  CorrelationRegistrations registrations) override;
    int resubscribe(OpenedServices* openedServices, const SubscriptionListImpl& list,
                    const std::string& requestLabel, const int* resubscriptionId) override;
    int subscribeTerminatingOnFailover(OpenedServices* openedServices,
                                       const CorrelationId& correlationId,
                                       const std::string& subscriptionString,
                                       const ConnectionContext& context) override;
    int startSnapshotSubscription(const std::string& subscriptionString,
                                  const CorrelationId& statusCorrelationId,
                                  const Identity& identity,
                                  const std::shared_ptr<SnapshotContext>& snapshotContext,
                                  CorrelationRegistrations registration) override;
    void serviceDown(const ConnectionContext& context, int serviceCode) override;
    void cancelSubscriptionsByIdentity(const Identity& identity) override;
    int requestRecap(const CorrelationId& correlationId) override;
    CancelCallback cancelCallback() const override;
    // The live registry (`subscriptionRegistry`).
    std::shared_ptr<const SubscriptionRegistryTickDeliveryInfo> tickDeliveryRegistry()
        const override;

    void cancelSubscription(const std::vector<CorrelationId>& correlationIds);
    void connectionDown(const ConnectionContext& context) override;
    void connectionUp(const ConnectionContext& context) override;
    void serviceUp(const ConnectionContext& context, int serviceCode) override;
    void processSubscriptionDataMessage(const ConnectionContext& context,
                                        const api::MessageProlog& prolog,
                                        const foundation::Blob& payload) override;
    void processSubscriptionLostMessage(const ConnectionContext& context,
                                        const api::MessageProlog& prolog,
                                        const foundation::Blob& payload) override;
    void processUpdateStreams(const ConnectionContext& context, const api::MessageProlog& prolog,
                              const foundation::Blob& payload) override;

    // Logs that it was invoked (or called after stop) and does nothing
    // else; takes no lock.
    void wakeupHandles(const std::vector<int>& handles) override;

    // The connection property "CLUSTER_INSTANCE_ID" of `context`: the
    // proxy's code, the value copied to `*out` on 0.
    int clusterInstanceId(std::string* out, const ConnectionContext& context) override;

    // Terminates the snapshot context of every live snapshot subscription
    // (the request ids dropped without events) and marks the manager
    // stopped. Publishes nothing, sends nothing.
    void stop() override;

    bool isStopped() const { return d_isStopped.load(std::memory_order_relaxed); }

    // A copy of each live subscription's string, id and state, taken under
    // the mutex.
    void subscriptions(
        std::vector<std::shared_ptr<const SubscriptionSummary>>* subscriptions) const override;

    // ---- Result handlers (given to the bundler) ----
    void handleSubscriptionResult(
        RequestResult::Type type,
        const std::vector<Bundler::ResultIdAndResult<api::protocol::SubscriptionResult>>& results,
        const RequestGuid* requestGuid);
    void handleResubscriptionResult(
        RequestResult::Type type,
        const std::vector<Bundler::ResultIdAndResult<api::protocol::ResubscriptionResult>>&
            results,
        const RequestGuid* requestGuid);
    void handleDesubscriptionResult(
        RequestResult::Type type,
        const std::vector<Bundler::ResultIdAndResult<api::protocol::DesubscriptionResult>>&
            results,
        const RequestGuid* requestGuid);
    void handleResolveAndRouteResult(
        RequestResult::Type type,
        const std::vector<Bundler::ResultIdAndResult<api::protocol::ResolveAndRouteResult>>&
            results,
        const RequestGuid* requestGuid);
    void handleRouteResult(
        RequestResult::Type type,
        const std::vector<Bundler::ResultIdAndResult<api::protocol::RouteResult>>& results,
        const RequestGuid* requestGuid);
    void handleOpenResult(
        RequestResult::Type type,
        const std::vector<Bundler::ResultIdAndResult<api::protocol::OpenResult>>& results,
        const RequestGuid* requestGuid);

    // ---- Routed results: which data sets an open changes ----

    // True when `dataSet` is among `subscription`'s data sets without an
    // ongoing update (or one of type none), or when the ongoing update of
    // one of `replaced` lists it among its new data sets.
    static bool isDataSetStillWanted(const std::shared_ptr<DataSetInfo>& dataSet,
                                     const SubscriptionInfo& subscription,
                                     const std::vector<std::shared_ptr<DataSetInfo>>& replaced);

    // After the open of `opened`'s data set N: the replaced data sets whose
    // ongoing update lists N leave the subscription (replaced by all new
    // data sets of that update) and go to `*toDeactivate` and `*toClose`;
    // N goes to `*toActivate` when it is now one of the subscription's
    // data sets.
    using DataSetsBySubscription =
        std::map<std::shared_ptr<SubscriptionInfo>, std::vector<std::shared_ptr<DataSetInfo>>>;
    static void classifyOpenedDataSet(std::vector<std::shared_ptr<DataSetInfo>>* toClose,
                                      DataSetsBySubscription* toActivate,
                                      DataSetsBySubscription* toDeactivate,
                                      const DataSetContext& opened);

    // ---- Shared helpers ----

    // Adds each subscription's correlation id of [first, last) in order; on
    // the first duplicate removes those added before it and returns -1;
    // else 0. Nothing is released either way: the ids of a registration
    // that fails are still their caller's.
    int registerCorrelations(SubscriptionMultimap::const_iterator first,
                             SubscriptionMultimap::const_iterator last);

    // The subscription of `id`, or null.
    std::shared_ptr<SubscriptionInfo> findSubscription(const CorrelationId& id) const;

    static bool isResolutionRequired(const ServiceImpl& service);
    bool hasPointOfPresence(const ConnectionContext& context) const;

    static bool isValidSubscriptionString(const std::string& text);
    static std::shared_ptr<const std::string> completeSubscriptionString(
        const std::shared_ptr<const std::string>& text, const std::string& defaultService,
        const std::string& defaultTopicPrefix);
    static void appendSubscriptionOption(std::string* text, const std::string& option);

    // Log text helpers; each appends to `*text`.
    static void appendToString(std::string* text, const std::vector<CorrelationId>& ids);
    static void appendTopicString(std::string* text, const std::string& topic);
    static void appendToString(std::string* text, const SubscriptionListImpl& list);
    static void appendPublishMessage(std::string* text, const CorrelationId& id,
                                     const MessageImpl& message);
    static void appendUpdateType(std::string* text, int updateType);

    // The name of an operation type; "unknown" for other values.
    static const char* operationTypeName(int operationType);

    // ---- Registries and data sets ----

    // Registers `dataSets` of `subscription` for tick delivery (not for a
    // snapshot subscription): in the immediate registry now, in the
    // delivery registry through an action appended to `actions`; then
    // every pair in the data-set registry.
    void activateDataSets(Actions* actions, const std::shared_ptr<SubscriptionInfo>& subscription,
                          const std::vector<std::shared_ptr<DataSetInfo>>& dataSets,
                          const RequestGuid& requestId);

    std::shared_ptr<DataSetInfo> makeDataSet(const SubscriptionInfo& subscription,
                                             const DeliveryParts& parts, const std::string& uts,
                                             const ConnectionContext& connection,
                                             std::int64_t streamHandle, std::int64_t streamId);
    std::shared_ptr<DataSetInfo> copyDataSetToConnection(const SubscriptionInfo& subscription,
                                                         const DataSetInfo& dataSet,
                                                         const ConnectionContext& connection);
    std::shared_ptr<DataSetInfo> makeDataSetFromResolution(
        const SubscriptionInfo& subscription, const std::shared_ptr<ServiceImpl>& service,
        const api::protocol::DataSet& record);

    static api::protocol::Error makeRequestError(const char* text);

    // ---- Pending requests ----
    int addPendingRequest(const ConnectionContext& context, const PendingRequest& request);
    void finishPendingRequest(int handle, const ConnectionContext& context);

    std::int64_t submitRouteRequest(const DataSetContext& dataSetContext, const Identity& identity,
                                    const std::string& label,
                                    const std::shared_ptr<RoutingContext>& routingContext,
                                    const ConnectionContext& connection);
    std::int64_t submitResolveAndRouteRequest(
        const std::string& topic, const std::shared_ptr<SubscriptionInfo>& subscription,
        const Identity& identity, const std::string& label, int operationType,
        const std::shared_ptr<RoutingContext>& routingContext,
        const ConnectionContext& connection);

    // ---- Request templates and status messages ----
    void createRequestTemplateAvailableMessage(std::shared_ptr<MessageImpl>* message,
                                               const SnapshotContext& snapshotContext,
                                               const ConnectionContext& connection,
                                               const std::optional<RequestGuid>& requestGuid);
    void terminateSnapshotSubscription(const SubscriptionInfo& subscription, const char* source,
                                       const char* category, const char* subcategory,
                                       int errorCode, const char* description,
                                       const std::optional<RequestGuid>& requestGuid);
    void fillSubscriptionStarted(MessageImpl* message, const StartedExceptions& exceptions,
                                 const std::vector<std::shared_ptr<DataSetInfo>>& dataSets,
                                 const std::string& address, const std::string& reason);
    void fillStreamsElements(MessageImpl* message,
                             const std::vector<std::shared_ptr<DataSetInfo>>& dataSets,
                             const std::string& reason,
                             const std::optional<RequestGuid>& requestGuid);

    // ---- Routable requests ----

    // Route work of one batch, by index.
    using RouteWork = std::map<std::int64_t, DataSetContext>;
    // The subscriptions of one identity and label, by topic.
    using IdentityLabelKey = std::pair<Identity, std::string>;
    using IdentityLabelGroups = std::map<IdentityLabelKey, SubscriptionMultimap>;
    // Groups of services not open yet, by service name.
    using ResolutionGroups = std::map<std::string, IdentityLabelGroups>;
    // Open work of one routing step: per connection, the data sets to open.
    using OpenWork = std::map<ConnectionContext, std::vector<DataSetContext>>;
    // Open work of several services, by identity and label.
    using OpenGroups =
        std::map<IdentityLabelKey, std::map<std::shared_ptr<const ServiceImpl>, OpenWork>>;

    // Decides a batch from the send handle (low half of `handles`) and the
    // connectivity handle (high half): sent now when a connection was
    // chosen and the connectivity is known (1 or 2); failed with "No
    // connection to send routable request" when either has no endpoint at
    // all (3); else parked under the no-connection context. Handles of a
    // parked or failed batch are released here, those of a sent one by its
    // routing context.
    void sendRouteRequests(const RouteWork& work, const Identity& identity,
                           const std::string& label, int operationType,
                           const std::shared_ptr<const ServiceImpl>& service,
                           std::uint64_t handles, const std::shared_ptr<SimpleEventList>& collector);
    void sendResolveAndRouteRequests(const SubscriptionMultimap& work, const Identity& identity,
                                     const std::string& label, int operationType,
                                     const std::shared_ptr<const ServiceImpl>& service,
                                     std::uint64_t handles,
                                     const std::shared_ptr<SimpleEventList>& collector);

    // A routing context for one batch on `connection`, holding the
    // selector's handles and the manager's endpoint selector.
    std::shared_ptr<RoutingContext> makeRoutingContext(
        const Identity& identity, const std::string& label, int operationType,
        const std::shared_ptr<const ServiceImpl>& service, const ConnectionContext& connection,
        const std::vector<std::string>& connectivity, std::optional<std::uint64_t> handles) const;

    // Sends a batch on `connection` now; its routing context holds the
    // handles (an empty batch is not sent, its handles released).
    // `sendBatchNow` does so for each: `submit` submits the entries of
    // `work` under the batch's routing context, then the bundler is
    // flushed.
    template <class WORK, class SUBMIT>
    void sendBatchNow(const WORK& work, const Identity& identity, const std::string& label,
                      int operationType, const std::shared_ptr<const ServiceImpl>& service,
                      const ConnectionContext& connection,
                      const std::vector<std::string>& connectivity,
                      std::optional<std::uint64_t> handles, const SUBMIT& submit);
    void sendRouteRequestsNow(const RouteWork& work, const Identity& identity,
                              const std::string& label, int operationType,
                              const std::shared_ptr<const ServiceImpl>& service,
                              const ConnectionContext& connection,
                              const std::vector<std::string>& connectivity,
                              std::optional<std::uint64_t> handles);
    void sendResolveAndRouteRequestsNow(const SubscriptionMultimap& work,
                                        const Identity& identity, const std::string& label,
                                        int operationType,
                                        const std::shared_ptr<const ServiceImpl>& service,
                                        const ConnectionContext& connection,
                                        const std::vector<std::string>& connectivity,
                                        std::optional<std::uint64_t> handles);

    // One endpoint handle per (identity, label) and service, then
    // `sendOpenRequests` of the service's work.
    void openDataSets(const OpenGroups& groups, int operationType);

    // One OpenRequest per data set, connections in order, sharing one open
    // context that releases `handle`, when there is one, with its last
    // reference; one flush when any was added.
    void sendOpenRequests(const OpenWork& work, const Identity& identity, const std::string& label,
                          int operationType, const std::shared_ptr<const ServiceImpl>& service,
                          std::optional<int> handle);

    // Files `subscription` under the identity and label of its first queued
    // request: in `*groupsByServiceName` under the request's service name
    // when the service is not known, else in `*openServiceGroups`.
    void addToResolutionGroup(ResolutionGroups* groupsByServiceName,
                              IdentityLabelGroups* openServiceGroups,
                              const std::shared_ptr<SubscriptionInfo>& subscription);

    // The subscriptions whose current request is marked resolved, and the
    // others, each in input order.
    static void partitionByResolved(SubscriptionMultimap* resolved,
                                    SubscriptionMultimap* unresolved,
                                    const SubscriptionMultimap& subscriptions);

    // ---- Routed and pending requests ----

    // Route work by identity and label.
    using RouteGroups = std::map<IdentityLabelKey, RouteWork>;

    // Resolves and routes `subscriptions`: on `connection` when it is set
    // (all fail with "No connection to send subscription request" when it
    // has no point of presence), else per service by the endpoint
    // selector's choice; the status list is published.
    void resolveAndRoute(const SubscriptionMultimap& subscriptions, const Identity& identity,
                         const std::string& label, int operationType,
                         const ConnectionContext& connection);

    // Per group and service of the data sets, one endpoint handle and
    // `routeServiceDataSets`.
    void routeDataSets(const RouteGroups& groups, int operationType);
    void routeServiceDataSets(const RouteWork& work, const Identity& identity,
                              const std::string& label, int operationType,
                              const std::shared_ptr<const ServiceImpl>& service, int handle);

    // Takes the requests waiting for an endpoint (of `service` only when
    // given) out and sends them again; subscriptions to be terminated on
    // failover end instead ("Connection Down"). Returns the status list
    // for the caller to publish.
    std::shared_ptr<SimpleEventList> sendPendingRequests(
        const std::shared_ptr<const ServiceImpl>& service);

    // The resolution service `serviceCode` of `service` went down on
    // `connection` (nothing unless it is the service's subscriber-resolution
    // id, or its own code when it has none): every resolve-and-route request
    // of such a service in flight there is forgotten (its result ids are no
    // longer known, its copy leaves the catalog) and each of its live
    // subscriptions is resolved and routed again on its own, or, when it is
    // to be terminated on failover, ends into `collector`.
    struct StatusEventCollector;
    void failoverPendingResolveAndRoute(const std::shared_ptr<const ServiceImpl>& service,
                                        const ConnectionContext& connection, int serviceCode,
                                        StatusEventCollector* collector);

    // For a subscription to be terminated on failover: its template ends,
    // or SubscriptionTerminated ("IO_ERROR", -1, "Connection Down") is
    // appended to `list`; it is then CANCELLED and its id released.
    void terminateOnConnectionDown(const std::shared_ptr<SimpleEventList>& list,
                                   const std::shared_ptr<SubscriptionInfo>& subscription,
                                   const std::shared_ptr<const ServiceImpl>& service);

    // The loaded service named `name`; null when unknown.
    std::shared_ptr<ServiceImpl> findService(const std::string& name) const;

    // Replaces the endpoint selector (tests script its answers).
    void setEndpointSelector(const std::shared_ptr<EndpointSelector>& selector);

    // ---- Status events ----

    // The per-connection stream handles to close, connections in order.
    using CloseMap = std::map<ConnectionContext, std::vector<std::int64_t>>;

    // A new status list of `eventType` (3 subscription status, 1 admin).
    std::shared_ptr<SimpleEventList> createStatusEventList(int eventType) const;

    // Ends `subscription` (nothing when it is CANCELLED already): a
    // snapshot template is terminated with `error`'s texts; another
    // subscription gets SubscriptionTerminated when SUBSCRIBED, else
    // SubscriptionFailure, its reason from `error` or, when that is null,
    // from `errorInfo`, appended to `list`. Then the subscription is
    // CANCELLED, out of the correlation index (its id released) and its
    // data sets are released.
    void terminateSubscription(const std::shared_ptr<SimpleEventList>& list,
                               const std::shared_ptr<SubscriptionInfo>& subscription,
                               const api::protocol::Error* error,
                               const api::protocol::ResultCode* errorInfo,
                               const std::shared_ptr<const ServiceImpl>& service,
                               const std::optional<RequestGuid>& requestId);

    // Appends the status `message` of `subscription` (its topic set) and
    // `actions` to `list`, and logs the message at DEBUG.
    void appendSubscriptionMessage(const std::shared_ptr<SimpleEventList>& list,
                                   const std::shared_ptr<MessageImpl>& message,
                                   const Actions& actions,
                                   const std::shared_ptr<SubscriptionInfo>& subscription);

    // Reports the failure of the oldest queued resubscription (nothing
    // when none is queued); the subscription keeps its state.
    void failPendingResubscription(const std::shared_ptr<SimpleEventList>& list,
                                   const std::shared_ptr<SubscriptionInfo>& subscription,
                                   const api::protocol::Error* error,
                                   const api::protocol::ResultCode* errorInfo,
                                   const std::shared_ptr<const ServiceImpl>& service,
                                   const std::optional<RequestGuid>& requestId);

    // Appends the status message `number` for `correlationId` to `list`
    // (from `error`, with the manager's defaults for its absent texts; else
    // from the platform's `errorInfo`; else from the defaults alone), with
    // the request's topic, and logs it, also to the service's secure logger.
    void appendStatusMessage(const std::shared_ptr<SimpleEventList>& list, int number,
                             const api::protocol::Error* error,
                             const api::protocol::ResultCode* errorInfo,
                             const CorrelationId& correlationId,
                             const std::optional<std::int32_t>& resubscriptionId,
                             const SubscriptionRequestInfo* requestInfo,
                             const std::shared_ptr<const ServiceImpl>& service,
                             const std::optional<RequestGuid>& requestId);

    // The failure of one data set's open or route: ends the subscription
    // for operation types 0, 1, 3 and 4, for a reroute (2) only when the
    // replaced data set's stream was lost.
    void failSubscriptionAfterOpenFailure(const DataSetContext& context,
                                          const std::shared_ptr<SimpleEventList>& list,
                                          const api::protocol::Error& error, int operationType,
                                          const std::optional<RequestGuid>& requestId);
    void failDataSetSubscriptionsAfterRouteFailure(
        const std::map<std::int64_t, DataSetContext>& contexts, int operationType,
        const api::protocol::Error& error, const std::shared_ptr<SimpleEventList>& list);

    // The failure of a resolve-and-route: subscribe and reresolve end the
    // subscription; a resubscribe fails the oldest queued resubscription
    // and, when more are queued, files the subscription in
    // `*resubscriptions` (may be null) to send the next one.
    void failSubscriptionAfterResolveFailure(
        const std::shared_ptr<SubscriptionInfo>& subscription,
        std::vector<std::shared_ptr<SubscriptionInfo>>* resubscriptions,
        const std::shared_ptr<SimpleEventList>& list,
        const std::shared_ptr<const ServiceImpl>& service, const api::protocol::Error& error,
        int operationType, const std::optional<RequestGuid>& requestId);
    void failSubscriptionsAfterResolveFailure(const SubscriptionMultimap& subscriptions,
                                              int operationType,
                                              const api::protocol::Error& error,
                                              const std::shared_ptr<SimpleEventList>& list);

    // The failure of routable requests for want of a connection to send
    // them on (no endpoint selector, no handle, or no endpoint left): the
    // data sets of route work, or the subscriptions of resolve-and-route
    // work, fail with "No connection to send routable request".
    void failRoutableWithoutConnection(const RouteWork& work, int operationType,
                                       const std::shared_ptr<SimpleEventList>& list);
    void failRoutableWithoutConnection(const SubscriptionMultimap& work, int operationType,
                                       const std::shared_ptr<SimpleEventList>& list);

    // Ends every subscription of `group` and publishes the list at once.
    void failSubscriptionGroup(const SubscriptionMultimap& group,
                               const api::protocol::Error& error,
                               const std::optional<RequestGuid>& requestId);

    // Appends each set action of `actions` to `list` and publishes it when
    // it holds messages, or an event of its callbacks alone when it holds
    // only callbacks; nothing for a null list or one holding neither.
    static void publishEventList(EventPublisher& publisher,
                                 const std::shared_ptr<SimpleEventList>& list,
                                 const Actions& actions);

    // ---- Connection events ----

    // The outcome of one operation before it is published: the status
    // list (event type 3) with its post-delivery actions, and the admin
    // list (event type 1) of request templates.
    struct StatusEventCollector {
        Actions d_actions;
        std::shared_ptr<SimpleEventList> d_statusList;
        std::shared_ptr<SimpleEventList> d_adminList;

        // A template's message into the admin list, another into the
        // status list; a null message is ignored.
        void addMessage(const std::shared_ptr<MessageImpl>& message, bool isRequestTemplate);
    };

    StatusEventCollector makeStatusEventCollector() const;

    // The status list with the actions, then the admin list.
    void publishCollector(StatusEventCollector* collector);

    // `activateDataSets`, then the message telling of it:
    // SubscriptionStreamsActivated of the data sets that were inactive (now
    // active), or a pending template's RequestTemplateAvailable; null when
    // nothing changed.
    std::shared_ptr<MessageImpl> activateAndAnnounce(
        Actions* actions, const std::shared_ptr<SubscriptionInfo>& subscription,
        const std::vector<std::shared_ptr<DataSetInfo>>& dataSets, const std::string& reason,
        const RequestGuid& requestId);

    // Per SUBSCRIBED subscription, its data sets on `connection` from the
    // data-set registry; other pairs are skipped with a WARN.
    std::map<std::shared_ptr<SubscriptionInfo>, std::vector<std::shared_ptr<DataSetInfo>>>
    collectSubscribedDataSets(const ConnectionContext& connection) const;

    // The service a notice about `serviceCode` concerns; null, after a WARN,
    // when the service manager has none (or there is no service manager).
    std::shared_ptr<ServiceImpl> noticedService(int serviceCode) const;

    // ---- Route selection ----

    // The connection of a routed data set's `routerId` (empty: no route)
    // into `*connection`, the null connection (-2, 0) when none; true
    // unless the route is empty and the connectivity is no longer
    // reachable through `selectorHandles`.
    bool selectDataSetConnection(ConnectionContext* connection,
                                 const SubscriptionInfo& subscription, const std::string& uts,
                                 const std::string& routerId,
                                 const std::vector<std::string>& connectivity,
                                 const std::optional<std::uint64_t>& selectorHandles,
                                 const std::optional<RequestGuid>& requestGuid);

    // True when an endpoint still available under the connectivity handle
    // is in `connectivity`; false without handles.
    static bool routeReachable(const std::vector<std::string>& connectivity,
                               EndpointSelector* endpointSelector,
                               const std::optional<std::uint64_t>& selectorHandles);

    // The connection of `service` on which `identity` may send; the null
    // connection when none.
    ConnectionContext findConnectionForService(const std::shared_ptr<ServiceImpl>& service,
                                               const Identity& identity) const;

    // The first data set's stream handle of the subscription of
    // `correlationId` into `*handle`: 0, or 1 when there is none.
    int subscriptionStreamHandle(std::int64_t* handle,
                                 const CorrelationId& correlationId) const override;

    // ---- Releasing data sets and closing streams ----

    // Deactivates every data set of `subscription` ("Subscription
    // terminated", the message dropped), takes them out of the data-set
    // registry, appends the delivery-registry removals to `list`, empties
    // the subscription's data sets and closes their streams.
    void releaseDataSets(const std::shared_ptr<SubscriptionInfo>& subscription,
                         const std::shared_ptr<SimpleEventList>& list,
                         const std::optional<RequestGuid>& requestId);

    // Takes each data set out of the immediate registry now and, when it
    // was registered there, out of the delivery registry through an action
    // appended to `actions` (a snapshot template keeps its entries).
    void removeFromDeliveryRegistries(Actions* actions,
                                      const std::shared_ptr<SubscriptionInfo>& subscription,
                                      const std::vector<std::shared_ptr<DataSetInfo>>& dataSets);

    // `removeFromDeliveryRegistries`, then the message telling of it:
    // SubscriptionStreamsDeactivated of the data sets that were active
    // (now inactive), or a template's RequestTemplatePending when it was
    // available; null when nothing changed.
    std::shared_ptr<MessageImpl> deactivateDataSets(
        Actions* actions, const std::shared_ptr<SubscriptionInfo>& subscription,
        const std::vector<std::shared_ptr<DataSetInfo>>& dataSets, const std::string& reason,
        const std::optional<RequestGuid>& requestId);

    // Closes the streams of `dataSets` that have a handle and sets every
    // handle and stream id to -1.
    void closeStreamHandles(const std::vector<std::shared_ptr<DataSetInfo>>& dataSets);

    // Per connection that is up and has handles: a close request to a
    // point of presence, else one desubscription per handle.
    void sendCloseRequests(const CloseMap& closeMap);
    void sendCloseRequests(const std::vector<std::int64_t>& handles,
                           const ConnectionContext& connection);

    // The close requests of `handles` (at most 100,000 a message) sent to
    // `connection`; 10 when one cannot be encoded, the proxy's code when a
    // send is refused (the rest dropped), else 0.
    int sendCloseRequest(const std::vector<std::int64_t>& handles,
                         const ConnectionContext& connection);

    // One desubscription per handle through the bundler (the result ids
    // kept), then one flush, also for no handles. Returns 0.
    int sendDesubscriptionRequests(const std::vector<std::int64_t>& handles,
                                   const ConnectionContext& connection);

    // ---- Cancellation ----

    // Ends `subscriptions` as cancelled: SubscriptionFailure when not yet
    // started, else SubscriptionTerminated ("CANCELLED", 0, "Subscription
    // cancelled"), a template with RequestTemplateTerminated; their data
    // sets leave the registries and their streams are closed; the status
    // list is published.
    void cancelSubscriptions(const std::vector<std::shared_ptr<SubscriptionInfo>>& subscriptions);

    // ---- Direct subscription and resubscription requests ----

    // Per service, the text of the subscriptions sent in one call, for the
    // service's own subscription data log.
    struct SentSubscriptionLogEntry {
        std::shared_ptr<const ServiceImpl> d_service;
        std::string d_text;
    };
    using SentSubscriptionLog = std::vector<SentSubscriptionLogEntry>;

    // Sends a SubscriptionRequest per subscription, in topic order, on the
    // connection chosen once per run of one service; those without an
    // authorized connection end together in one status event ("No
    // authorized connection to send SubscriptionRequest"). Flushes the
    // bundler once when anything was sent. Returns 0.
    int sendSubscriptionRequests(const SubscriptionMultimap& subscriptions,
                                 const Identity& identity, const std::string& label);

    // Sends a ResubscriptionRequest per subscription, keyed by its new
    // topic, on its first data set's stream and connection; subscriptions
    // without a data set, without a queued resubscription or whose first
    // data set is not registered for delivery are skipped silently.
    // Flushes the bundler once unless `subscriptions` is empty. Returns 0.
    int sendResubscriptionRequests(const SubscriptionMultimap& subscriptions,
                                   const Identity& identity, const std::string& label);

    // Adds "Correlation ID: <id> <topic>\n" to the entry of `service`,
    // which starts with "subscription(s) sent:\n" when new.
    static void appendSentSubscription(SentSubscriptionLog* log, const CorrelationId& id,
                                       const std::string& topic,
                                       const std::shared_ptr<const ServiceImpl>& service);
    // Hands the entry's text to its service's subscription data log at INFO.
    static void flushSentSubscriptionLog(const SentSubscriptionLogEntry& entry);

    // The subscription and resubscription requests in flight.
    bool hasSubscriptionRequest(std::int64_t resultId) const;
    bool hasResubscriptionRequest(std::int64_t resultId) const;

    // ---- Results of direct stream requests ----

    // True when the route of `service` is down on `connection`.
    bool isStreamRouteDown(const ConnectionContext& connection,
                           const std::shared_ptr<const ServiceImpl>& service);

    // Sends the next queued resubscriptions: those of open services at once
    // (`resubscribePending`), the others once their service is opened.
    void sendResolutionGroups(const ResolutionGroups& groupsByServiceName,
                              const IdentityLabelGroups& openServiceGroups);

    // ---- Service auto-open ----
    //
    // Subscriptions and resubscriptions of a service that is not open wait
    // for the service manager to open it; its completion reaches the
    // manager through the lifetime guard and runs with the mutex held:
    // after `stop` it only logs "<callback> called after stop()"; a failed
    // open ends the waiting subscriptions (or fails the waiting
    // resubscriptions, sending the next queued ones), a successful one
    // drops those whose service still has no schema and sends the others
    // directly when the session has no point of presence, else resolved
    // and routed. Everything these publish is published with the mutex
    // held.

    // Resubscriptions waiting for a service, by identity.
    using IdentityGroups = std::map<Identity, SubscriptionMultimap>;

    // A copy of the session's current point-of-presence ids, never null;
    // empty when there are none.
    std::shared_ptr<const PointOfPresenceIdList::Ids> pointOfPresenceIds() const;

    // Ask the service manager to open `serviceName` under a new
    // autogenerated correlation id, its completion bound to a copy of the
    // waiting subscriptions. `openServiceFor` does so for each: the open's
    // completion hands its result and the copy of `waiting` to
    // `completed`, unless the manager is gone by then.
    template <class WAITING, class COMPLETED>
    void openServiceFor(const std::string& serviceName, const WAITING& waiting,
                        const COMPLETED& completed);
    void openServiceToSubscribe(const std::string& serviceName, const SubscriptionMultimap& group,
                                const Identity& identity, const std::string& label,
                                const ConnectionContext& connection);
    void openServiceToResubscribe(const std::string& serviceName, const IdentityGroups& groups,
                                  const std::string& label);
    void openServiceToResubscribePending(const std::string& serviceName,
                                         const IdentityLabelGroups& groups);

    // The completions of those opens (`service` is not used).
    void openToSubscribeCb(const DetailedResult& result,
                           const std::shared_ptr<ServiceImpl>& service,
                           const std::string& serviceName, SubscriptionMultimap* group,
                           const Identity& identity, const std::string& label,
                           const ConnectionContext& connection);
    void openToResubscribeCb(const DetailedResult& result,
                             const std::shared_ptr<ServiceImpl>& service,
                             const std::string& serviceName, IdentityGroups* groups,
                             const std::string& label);
    void openToResubscribePendingCb(const DetailedResult& result,
                                    const std::shared_ptr<ServiceImpl>& service,
                                    const std::string& serviceName, IdentityLabelGroups* groups);

    // Whether the resubscriptions of `*group` go on once the open of
    // `serviceName` completed with `result`: not when the open failed (they
    // fail) or when none is left after those without a schema are dropped.
    bool resubscriptionsGoOn(const DetailedResult& result, const std::string& serviceName,
                             SubscriptionMultimap* group);

    // Ends each live subscription of `group` that is still registered
    // (its id released): SubscriptionTerminated when SUBSCRIBED, else
    // SubscriptionFailure, with the open's reason and "Failed to auto-open
    // corresponding service (<name>)", a template with
    // RequestTemplateTerminated; the status list is published.
    void failAutoOpenSubscriptions(const DetailedResult& result, const std::string& serviceName,
                                   const SubscriptionMultimap& group);

    // Fails the oldest queued resubscription of each live subscription of
    // `group` with SubscriptionFailure (its resubscription id, the open's
    // reason and the same text), publishes them, then sends the next
    // queued resubscriptions.
    void failAutoOpenResubscriptions(const DetailedResult& result, const std::string& serviceName,
                                     const SubscriptionMultimap& group);

    // Takes out of `*group` the cancelled subscriptions and those whose
    // service has no schema; each of the latter gets its own event holding
    // SubscriptionFailure ("SubscriptionManager", "UNCLASSIFIED", -1,
    // "Failed to get schema for: <name>") and leaves the correlation index.
    void dropSubscriptionsWithoutSchema(SubscriptionMultimap* group);

    // The same check for the service of each oldest queued resubscription:
    // that resubscription fails (the subscription stays registered), the
    // next queued one is sent.
    void dropResubscriptionsWithoutSchema(SubscriptionMultimap* group);

    // What the failed opens and schema checks share (templates over their
    // callables, defined and used in the auto-open source). `reportFailedOpen`
    // hands each subscription of `group` not cancelled meanwhile to `fail`
    // with the open's reason and "Failed to auto-open corresponding service
    // (<name>)"; `fail` appends its notice to the status list, published at
    // the end when made. `appendNotice` appends to `*list` (made first when
    // null) the status message `messageType` of `correlationId` with
    // `reason`, `topic` and `resubscriptionId`; false when the admin schema
    // cannot make it. `dropWithoutSchema` takes out of `*group` the
    // cancelled subscriptions and those whose service, the service of the
    // topic `topicOf` gives for a subscription and its key, has no schema,
    // handing each of the latter to `drop` with "Failed to get schema for:
    // <name>". `reportNoSchema` tells of such a subscription: a template
    // ends, any other gets its own event holding SubscriptionFailure
    // ("SubscriptionManager", "UNCLASSIFIED", -1) with the topic of
    // `request` (may be null) and `resubscriptionId`.
    template <class FAIL>
    void reportFailedOpen(const DetailedResult& result, const std::string& serviceName,
                          const SubscriptionMultimap& group, const FAIL& fail);
    bool appendNotice(std::shared_ptr<SimpleEventList>* list, int messageType,
                      const NoticeReason& reason, const CorrelationId& correlationId,
                      const std::shared_ptr<const std::string>& topic,
                      const std::optional<std::int32_t>& resubscriptionId);
    template <class TOPIC_OF, class DROP>
    void dropWithoutSchema(SubscriptionMultimap* group, const TOPIC_OF& topicOf,
                           const DROP& drop);
    void reportNoSchema(const SubscriptionInfo& subscription, const std::string& description,
                        const SubscriptionRequestInfo* request,
                        const std::optional<std::int32_t>& resubscriptionId);

    // A subscribe whose service is now open: the schema check, then the
    // direct requests without points of presence, else `dispatchSubscriptions`.
    void subscribeOpened(const SubscriptionMultimap& group, const Identity& identity,
                         const std::string& label, const ConnectionContext& connection);

    // Resolves and routes the subscriptions of `group` whose topic is not
    // marked resolved (on `connection` when set), then sends the others
    // directly: subscriptions for `mode` 0, resubscriptions for 1.
    void dispatchSubscriptions(const SubscriptionMultimap& group, const Identity& identity,
                               const std::string& label, int mode,
                               const ConnectionContext& connection);

    // Sends the oldest queued requests of `group` directly without points
    // of presence, else through `dispatchSubscriptions`.
    void resubscribeGroup(const SubscriptionMultimap& group, const Identity& identity,
                          const std::string& label);

    // The service named `name`: a loaded one, else a numbered instance
    // ("<base>#<number>") of a loaded base derived now, `*created` then set;
    // null when neither.
    std::shared_ptr<ServiceImpl> findServiceInstance(const std::string& name,
                                                     bool* created) const;

    // Resubscribes each group of `groups` (open services) under its key's
    // identity and label, and opens each service of `servicesToOpen` for
    // its waiting groups.
    void resubscribePending(const ResolutionGroups& servicesToOpen,
                            const IdentityLabelGroups& groups);

    // ---- Subscribing: entry checks and list processing ----
    //
    // Each runs with the mutex held (taking it too) and never releases it.

    // Services not open yet, by name, each with its waiting subscriptions.
    using NotOpenServices = std::map<std::string, std::shared_ptr<SubscriptionMultimap>>;
    // Resubscriptions of services not open yet: by service name, then by
    // identity.
    using NotOpenIdentityGroups = std::map<std::string, IdentityGroups>;

    // The check of one list entry: 0x20002 "Invalid subscription string
    // '<string>' specified." for a missing or malformed string; then, when
    // `mustExist` is false, 0x20005 "Duplicate correlation id: <id>" for an
    // id already registered; when it is true, 0x6000f "Correlation not
    // found: <id>" (also logged at WARN) for one that is not, else the
    // registered subscription into `*existing` (may be null). 0 when the
    // entry passes; the last-error record holds the text otherwise.
    int checkCorrelation(std::shared_ptr<SubscriptionInfo>* existing,
                         const SubscriptionListImpl::Entry& entry, bool mustExist);

    // Checks and normalises one entry, refuses a reserved string (0x20002
    // "Trevanix Reserved subscription string: <string>"), makes its
    // subscription and files it under its topic: in `*serviceMap` (its
    // service's name added to `*openedServices`) when the service is open,
    // else in its service's group of `*noServiceMap`; always in
    // `*subInfoList`. 0, or the failing check's code.
    int processSubscription(NotOpenServices* noServiceMap, SubscriptionMultimap* serviceMap,
                            SubscriptionMultimap* subInfoList, OpenedServices* openedServices,
                            const SubscriptionListImpl::Entry& entry, const Identity& identity,
                            const std::shared_ptr<const std::string>& label,
                            const std::shared_ptr<SnapshotContext>& snapshotContext);

    // Processes every entry of `list` (the first failure returned after a
    // WARN "Failed to process subscriptions", nothing registered), registers
    // all their correlation ids or none (6 "Failed to register
    // correlations"), takes over `*registrations` once they are all
    // registered (the manager releases each id from then on), opens each
    // service not open yet for its waiting subscriptions, and sends those
    // of open services that have a schema: directly without points of
    // presence, else through `dispatchSubscriptions` with mode 0 on
    // `connection`.
    int processSubscriptions(OpenedServices* openedServices, const SubscriptionListImpl& list,
                             const Identity& identity, const std::string& label,
                             const std::shared_ptr<SnapshotContext>& snapshotContext,
                             const ConnectionContext& connection,
                             CorrelationRegistrations* registrations);

    // Checks every entry of `list` against its registered subscription
    // before anything changes, then queues each entry's request on its
    // subscription; those to send now (SUBSCRIBED, nothing queued before)
    // are filed by identity in `*serviceMap` when their service is open
    // (its name added to `*openedServices`), else in `*noServiceMap`.
    int processResubscriptions(NotOpenIdentityGroups* noServiceMap, IdentityGroups* serviceMap,
                               OpenedServices* openedServices, const SubscriptionListImpl& list,
                               const std::string& label, const int* resubscriptionId);

    // `text` completed with the options' default subscription service and
    // default topic prefix.
    std::shared_ptr<const std::string> normalizeSubscriptionString(
        const std::shared_ptr<const std::string>& text) const;

    // WARN and 0x20002 "Trevanix Reserved subscription string: <topic>"
    // when `topic` is reserved; else 0.
    int refuseReservedTopic(const std::shared_ptr<const std::string>& topic) const;

    // ---- Read access for the session and tests ----
    const std::shared_ptr<SubscriptionRegistry>& subscriptionRegistry() const
    {
        return d_subscriptionRegistry;
    }
    const std::shared_ptr<SubscriptionRegistry>& deliveryRegistry() const
    {
        return d_deliveryRegistry;
    }
    const std::shared_ptr<SubscriptionManager_DataSetRegistry>& dataSetRegistry() const
    {
        return d_dataSetRegistry;
    }
    const std::shared_ptr<SubscriptionCorrelation>& subscriptionCorrelation() const
    {
        return d_subscriptionCorrelation;
    }
    // The number of pending requests filed under `context` (0: no catalog).
    int numPendingRequests(const ConnectionContext& context) const;
    bool hasPendingCatalog(const ConnectionContext& context) const;
    // Copies of the pending requests filed under `context` with their
    // catalog handles, in catalog order; the catalog is left as it is.
    std::vector<std::pair<int, PendingRequest>> pendingRequests(
        const ConnectionContext& context) const;
    // The route and resolve-and-route requests in flight, by result id.
    bool hasRouteRequest(std::int64_t resultId) const;
    bool hasResolveAndRouteRequest(std::int64_t resultId) const;
    // The routing context of the resolve-and-route in flight under
    // `resultId`; null when there is none.
    std::shared_ptr<const RoutingContext> resolveAndRouteContext(std::int64_t resultId) const;
    // The result ids of the desubscriptions in flight.
    std::set<std::int64_t> desubscriptionRequests() const;

    // ---- Stream changes: service notices, lost and updated streams ----
    //
    // Each runs with the mutex held (taking it too).

    // The subscriptions named by one stream-control message, each with its
    // data sets.
    using AffectedDataSets = DataSetsBySubscription;

    // The outcome of one SubscriptionLost: the subscriptions closed, those
    // whose data set was being replaced, and those already handled.
    struct SubscriptionLostOutcome {
        std::vector<std::shared_ptr<SubscriptionInfo>> d_closed;
        std::vector<std::shared_ptr<SubscriptionInfo>> d_updated;
        std::set<const SubscriptionInfo*> d_handled;
    };

    // One (data set, subscription) entry of a SubscriptionLost with its
    // `reason`: a data set being replaced only loses its stream (handle
    // and id -1, `d_rerouteFlag` set); otherwise the subscription ends
    // once (its data sets leave the registries, their streams close,
    // SubscriptionTerminated with the reason's field exceptions appended
    // to `list`, or its template terminated).
    void applySubscriptionLost(const std::shared_ptr<SimpleEventList>& list,
                               SubscriptionLostOutcome* outcome,
                               const SubscriptionManager_DataSetRegistry::Pair& entry,
                               const api::protocol::ResultCode& reason);

    // The stream notices of `dataSets` of `subscription`, null when nothing
    // changed. Deactivation: a template whose request was available goes
    // pending (RequestTemplatePending); otherwise the active data sets
    // become inactive (SubscriptionStreamsDeactivated). Activation: a
    // pending template becomes available (RequestTemplateAvailable and a
    // recap of `dataSets`); otherwise the inactive data sets become active
    // (SubscriptionStreamsActivated). The registries are not touched.
    std::shared_ptr<MessageImpl> deactivateStreams(
        const std::shared_ptr<SubscriptionInfo>& subscription,
        const std::vector<std::shared_ptr<DataSetInfo>>& dataSets, const std::string& reason,
        const std::optional<RequestGuid>& requestId);
    std::shared_ptr<MessageImpl> activateStreams(
        const std::shared_ptr<SubscriptionInfo>& subscription,
        const std::vector<std::shared_ptr<DataSetInfo>>& dataSets, const std::string& reason,
        const std::optional<RequestGuid>& requestId);

    // A template's notices. Pending: a template whose request was available
    // goes pending (RequestTemplatePending). Available: a pending template
    // becomes available (RequestTemplateAvailable naming the connection of
    // the first of `dataSets`) and a recap of `recapped` is sent. Null when
    // the template was not in the state it leaves.
    std::shared_ptr<MessageImpl> announceTemplatePending(
        const SubscriptionInfo& subscription, const std::optional<RequestGuid>& requestId);
    std::shared_ptr<MessageImpl> announceTemplateAvailable(
        const SubscriptionInfo& subscription,
        const std::vector<std::shared_ptr<DataSetInfo>>& dataSets,
        const std::vector<std::shared_ptr<DataSetInfo>>& recapped,
        const std::optional<RequestGuid>& requestId);

    // The stream notice of a subscription that is not a template: its data
    // sets of `dataSets` that were active (`activate` false) or inactive
    // (`activate` true) change state, and SubscriptionStreamsDeactivated or
    // SubscriptionStreamsActivated names them; null when none changed.
    std::shared_ptr<MessageImpl> announceStreamsChange(
        bool activate, const std::shared_ptr<SubscriptionInfo>& subscription,
        const std::vector<std::shared_ptr<DataSetInfo>>& dataSets, const std::string& reason,
        const std::optional<RequestGuid>& requestId);

    // Whether the subscription of a data-set registry `pair` on
    // `connection` is SUBSCRIBED; a pair whose subscription is not gets a
    // WARN.
    bool isSubscribedPair(const SubscriptionManager_DataSetRegistry::Pair& pair,
                          const ConnectionContext& connection) const;

    // A subscription with `terminateOnFailover` set ends (its request
    // error names `operation`) instead of being moved; true when it did.
    bool terminatedOnFailover(const std::shared_ptr<SimpleEventList>& list,
                              const std::shared_ptr<SubscriptionInfo>& subscription,
                              const char* operation);

    // The SUBSCRIBED subscriptions and their data sets registered on
    // `connection` under `ids`: stream handles when `byHandle`, else
    // stream ids.
    AffectedDataSets affectedDataSets(const ConnectionContext& connection,
                                      const api::List<std::int64_t>& ids, bool byHandle) const;

    // One entry of an UpdateStreams: a route update (no suggested route:
    // rerouted through the endpoint selection; a suggested route that is
    // reachable and new: opened there), or a resolution update (resolved
    // again, or with a new resolution routed and opened).
    void processUpdateRoute(const api::protocol::UpdateRoute& update,
                            const std::vector<std::string>& connectivity,
                            const ConnectionContext& connection);
    void preprocessUpdateRouteForOpen(const ConnectionContext& connection,
                                      const api::List<std::int64_t>& streamIds,
                                      const ConnectionContext& suggested);
    void preprocessUpdateResolutionForResolve(const ConnectionContext& connection,
                                              const api::protocol::UpdateResolution& update);
    void preprocessUpdateResolutionForRouteAndOpen(
        const ConnectionContext& connection, const api::protocol::UpdateResolution& update,
        const api::protocol::TopicRouting& newResolution,
        const std::vector<std::string>& connectivity);

    // Starts a replacement of each affected data set of `subscriptions`
    // (routed subscriptions only) that no other update blocks and routes
    // them; subscriptions to be terminated on failover end ("Failover" for
    // operation type 3, else "Update route"). With `resetStreams` each data
    // set also loses its stream, leaves the registries and is reported
    // deactivated.
    void preprocessReroute(StatusEventCollector* collector,
                           const AffectedDataSets& subscriptions, int operationType,
                           bool resetStreams);

    // ---- Failover by service code ----

    // Collects what a failover of `serviceCode` moves: live subscriptions
    // sent directly (desubscribed where they were, regrouped into
    // `*direct` to be sent again), and routed data sets on connections no
    // longer offering the code (into `*dataSets`).
    void failoverSubscriptions(std::map<IdentityLabelKey, SubscriptionMultimap>* direct,
                               AffectedDataSets* dataSets, int serviceCode);

    // Removed data sets waiting for the delivery registry, and the stream
    // handles to desubscribe by connection.
    using DesubscriptionMap = std::map<ConnectionContext, std::vector<std::int64_t>>;
    void failoverLegacySubscription(std::map<IdentityLabelKey, SubscriptionMultimap>* direct,
                                    DesubscriptionMap* desubscriptions,
                                    std::vector<std::shared_ptr<DataSetInfo>>* removed,
                                    const std::shared_ptr<SubscriptionInfo>& subscription,
                                    const ConnectionContext& chosen);
    static void collectFailoverDataSets(AffectedDataSets* dataSets,
                                        const std::shared_ptr<SubscriptionInfo>& subscription,
                                        const std::vector<ConnectionContext>& offering,
                                        int serviceCode);

  private:
    // Logs "<name> called after stop()" at DEBUG when stopped; true then.
    bool refuseAfterStop(const char* name) const;

    // Finds the sub-element `name` of `element` without setting a
    // last-error text; null when the type has none.
    static FieldImpl* findChild(FieldImpl* element, const char* name);

    struct SubscriptionRequestRecord {
        std::shared_ptr<const ServiceImpl> d_service;
        std::shared_ptr<SubscriptionInfo> d_subscription;
        ConnectionContext d_connection{-1, 0};
    };
    struct ResubscriptionRequestRecord {
        std::shared_ptr<const ServiceImpl> d_service;
        std::shared_ptr<SubscriptionRequestInfo> d_requestInfo;
        std::shared_ptr<SubscriptionInfo> d_subscription;
        ConnectionContext d_connection{-1, 0};
    };
    struct OpenRequestRecord {
        ConnectionContext d_connection{-1, 0};
        DataSetContext d_dataSetContext;
        std::shared_ptr<SharedOpenContext> d_sharedContext;
    };
    struct RouteRequestRecord {
        DataSetContext d_dataSetContext;
        std::shared_ptr<RoutingContext> d_routingContext;
    };
    struct ResolveAndRouteRequestRecord {
        std::shared_ptr<SubscriptionInfo> d_subscription;
        std::shared_ptr<RoutingContext> d_routingContext;
        std::string d_topic;
    };

    foundation::Allocator* d_allocator_p;
    std::atomic<bool> d_isStopped{false};
    SubscriptionManagerOptions d_sessionParameters;
    std::shared_ptr<AdminServiceHolder> d_adminServiceHolder;
    std::shared_ptr<foundation::BlobBufferFactory> d_blobBufferFactory;
    std::shared_ptr<RequestProvider> d_requestProvider;
    std::shared_ptr<PlatformProxy> d_platformProxy;
    std::shared_ptr<ServiceConnectionView> d_serviceConnectionView;
    std::shared_ptr<PointOfPresenceIdList> d_pointOfPresenceIdList;
    std::shared_ptr<PointOfPresenceIdMap> d_pointOfPresenceIdMap;
    std::shared_ptr<ServiceManager> d_serviceManager;
    std::shared_ptr<EventPublisher> d_eventPublisher;
    std::shared_ptr<EventPublisher> d_snapshotEventPublisher;
    std::shared_ptr<EventPublisher> d_dataEventPublisher;
    ReleaseCorrelationCallback d_releaseCorrelationCb;
    foundation::Allocator* d_dataEventAllocator_p;
    foundation::Allocator* d_eventAllocator_p;
    std::shared_ptr<SubscriptionRegistry> d_subscriptionRegistry;
    std::shared_ptr<SubscriptionRegistry> d_deliveryRegistry;
    std::shared_ptr<SubscriptionCorrelation> d_subscriptionCorrelation;
    std::shared_ptr<EndpointSelector> d_endpointSelector;
    std::shared_ptr<ServiceAvailabilityMap> d_serviceAvailabilityMap;
    std::map<std::int64_t, SubscriptionRequestRecord> d_subscriptionRequests;
    std::map<std::int64_t, OpenRequestRecord> d_openRequests;
    std::map<std::int64_t, RouteRequestRecord> d_routeRequests;
    std::map<std::int64_t, ResolveAndRouteRequestRecord> d_resolveAndRouteRequests;
    std::map<std::int64_t, ResubscriptionRequestRecord> d_resubscriptionRequests;
    std::set<std::int64_t> d_desubscriptionRequests;
    std::shared_ptr<SubscriptionManager_DataSetRegistry> d_dataSetRegistry;
    std::map<ConnectionContext, std::shared_ptr<PendingCatalog>> d_pendingRequests;
    CancelCallback d_cancelCallback;
    std::shared_ptr<RoutingDomainManager> d_routingDomainManager;
    std::shared_ptr<Bundler> d_bundler;
    mutable foundation::Mutex d_mutex;
    foundation::ComponentCategoryHolder d_logger;
    // Closed first by the destructor; the callbacks handed out hold it
    // weakly.
    std::shared_ptr<LifetimeGuard> d_lifetime;

    // ---- Subscription data, snapshot responses and recaps ----
    //
    // A received SUBSCRIPTION_DATA payload is walked once under the mutex:
    // recap events of snapshot subscriptions answer their templates'
    // requests; any other event (or a recap of an ordinary subscription)
    // makes the whole payload one SUBSCRIPTION_DATA event, published after
    // the mutex is released. While some registered service keeps a
    // subscription data log, the event also goes, as a job holding only the
    // event, to the manager's logging pool (0 to 1 thread, made on first
    // need); delivery never waits for that pool.
  public:
    // Starts the logging pool: 0 when started. The default calls the
    // pool's `start`.
    using LoggingPoolStarter = std::function<int(foundation::ThreadPool* pool)>;

    // Replaces how the logging pool is started (takes the mutex); for
    // tests of a start that fails.
    void setLoggingPoolStarter(LoggingPoolStarter starter);

    // Answers the requests of `entry`'s snapshot subscription from the
    // recap event under `events`, and ends the template's subscription
    // when it was asked to end and nothing is left; with the mutex held.
    void processRecapTickForSnapshot(const ConnectionContext& context,
                                     const foundation::Blob& payload,
                                     const api::SubscriptionDataMsgIterator& events,
                                     const SubscriptionManager_DataSetRegistry::Pair& entry);

    // Publishes a snapshot response per request that the recap sub-type of
    // the event under `events` answers.
    void publishSnapshotResponses(const foundation::Blob& payload,
                                  const api::SubscriptionDataMsgIterator& events,
                                  const std::shared_ptr<SubscriptionInfo>& subscription);

    // Writes each message of `event` to its service's subscription data
    // log; the logging pool's job.
    static void writeSubscriptionDataLog(const std::shared_ptr<SubscriptionDataEventImpl>& event);

    // `requestRecap` with the mutex held: 0 when the subscription was
    // found (whatever its sends did), -1 when not.
    int requestRecapWhileLocked(const CorrelationId& correlationId);

    // One RecapRequest per data set, in order, each on the data set's own
    // connection: 0 when all were handed to the request provider; -1 at
    // the first that could not be encoded or was refused (the later ones
    // are not sent).
    int sendRecapRequests(const std::vector<std::shared_ptr<DataSetInfo>>& dataSets);

    // The completion of every recap request: the response is logged only.
    void recapRequestCb(RequestResult::Type type, const api::MessageProlog& prolog,
                        const foundation::Blob& payload);

  private:
    LoggingPoolStarter d_loggingPoolStarter;
    // Made once on first need and never again; declared last so that it
    // ends (its queued jobs discarded) before anything else goes.
    std::unique_ptr<foundation::ThreadPool> d_loggingPool;
};

}  // namespace qvlink

#endif
