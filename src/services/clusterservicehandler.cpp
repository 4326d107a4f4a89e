/*
 * Keeps a session's routing state in step with the clusters that its connections report. A new
 * cluster connection may lead to a subscription to the cluster topic. The subscription manager's
 * events come back through a dispatcher to `handleSubscriptionEvent`, which reads instances from
 * the messages, passes them to the platform controller and the routing domain manager, and
 * publishes an admin message to the session. `d_subscriptions`, guarded by its own mutex, ties
 * each subscription's correlation id to its point of presence and connection. When the subscribed
 * instance is removed or its subscription ends, the routing domain manager may name another, which
 * is then subscribed to.
 */
#include "src/services/clusterservicehandler.h"

#include <optional>
#include <sstream>

#include "foundation/logging/logmessage.h"
#include "src/common/logattributes.h"
#include "src/common/name.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/ielement.h"
#include "src/platform/routingdomainmanager.h"

namespace qvlink {
namespace {

// Element names and message types, gathered in one object so that each `Name` is built once
// instead of for every message.
struct ClusterElementNames {
    Name d_instances{"instances"};
    Name d_instancesAdded{"instancesAdded"};
    Name d_instancesRemoved{"instancesRemoved"};
    Name d_name{"name"};
    Name d_id{"id"};
    Name d_ipaddress{"ipaddress"};
    Name d_port{"port"};
    Name d_address{"address"};
    // From here on these are message types, compared with `messageType()`, and not elements looked
    // up inside a message.
    Name d_clusterInfo{"ClusterInfo"};
    Name d_clusterUpdate{"ClusterUpdate"};
    Name d_subscriptionFailure{"SubscriptionFailure"};
    Name d_subscriptionTerminated{"SubscriptionTerminated"};
};

const ClusterElementNames& clusterElementNames()
{
    // Built on the first call, and the language makes that initialization safe against concurrent
    // first callers. No other static object has to be constructed before it is used.
    static const ClusterElementNames s_names;
    return s_names;
}

foundation::LogAttribute clusterPointOfPresenceAttribute(const std::string& id)
{
    return foundation::LogAttribute("PointOfPresenceId", id);
}

// The sub-element `name` of `element` when it is present and not null;
// null otherwise (also for a null `element`).
const IElement* presentChild(const IElement* element, const Name& name)
{
    const IElement* child = element ? element->findElement(name) : nullptr;
    return child && !child->isNull() ? child : nullptr;
}

// The first value of `element` as text or as a 32-bit integer; nothing when
// it cannot be read so.
std::optional<std::string> textValue(const IElement& element)
{
    const char* text = nullptr;
    std::size_t length = 0;
    // A nonzero result means that the value at index 0 cannot be given as text. The text is copied
    // by its length, so the returned string does not depend on the element afterwards.
    if (element.getValueAsString(&text, &length, 0) != 0) {
        return std::nullopt;
    }
    return std::string(text, length);
}

std::optional<int> int32Value(const IElement& element)
{
    std::int32_t value = 0;
    if (element.getValueAsInt32(&value, 0) != 0) {
        return std::nullopt;
    }
    return value;
}

// How an instance's "port" is checked: an added or listed instance needs a
// port the platform controller can connect to; a removed one is matched by
// its id only.
enum class InstancePortRule { e_CONNECTABLE, e_ANY };

// The instance of `element`, or nothing when it lacks a field (or, for a
// connectable one, a usable port).
std::optional<ClusterEndpoint> readClusterInstance(const IElement& element, InstancePortRule rule)
{
    const ClusterElementNames& n = clusterElementNames();
    const IElement* id = presentChild(&element, n.d_id);
    const IElement* ipaddress = presentChild(&element, n.d_ipaddress);
    const IElement* port = presentChild(&element, n.d_port);
    // All three elements must be present under either rule. The rule decides only how the value of
    // the port is judged.
    if (!id || !ipaddress || !port) {
        return std::nullopt;
    }
    std::optional<std::string> idText = textValue(*id);
    std::optional<std::string> host = textValue(*ipaddress);
    if (!idText || !host) {
        return std::nullopt;
    }
    ClusterEndpoint endpoint;
    endpoint.d_pointOfPresenceId = std::move(*idText);
    endpoint.d_host = std::move(*host);
    const std::optional<int> portValue = int32Value(*port);
    // A connectable port is 1 to 65535, so 0, 70000 or an unreadable value drops the instance.
    // Under `e_ANY` the value is not judged: 70000 is kept as it is, and an unreadable port
    // becomes 0 below.
    if (rule == InstancePortRule::e_CONNECTABLE &&
        (!portValue || *portValue < 1 || *portValue > 65535)) {
        return std::nullopt;
    }
    endpoint.d_port = portValue.value_or(0);
    return endpoint;
}

// The instances of the array `name` of `message`: none when it is absent or
// null.
std::vector<ClusterEndpoint> readClusterInstances(const IElement* message, const Name& name,
                                                  InstancePortRule rule)
{
    std::vector<ClusterEndpoint> endpoints;
    const IElement* array = presentChild(message, name);
    if (!array) {
        return endpoints;
    }
    const std::uint32_t count = array->numValues();
    for (std::uint32_t i = 0; i < count; ++i) {
        IElement* element = nullptr;
        // An entry that cannot be read is left out without failing the whole list. Of three
        // connectable entries whose second has port 0, the first and third are returned, in
        // message order.
        if (array->getValueAsElement(&element, i) != 0 || !element) {
            continue;
        }
        if (std::optional<ClusterEndpoint> endpoint = readClusterInstance(*element, rule)) {
            endpoints.push_back(*endpoint);
        }
    }
    return endpoints;
}

// The cluster's name, or nothing when the message has none that can be
// read.
std::optional<std::string> readClusterName(const IElement* message)
{
    const IElement* name = presentChild(message, clusterElementNames().d_name);
    return name ? textValue(*name) : std::nullopt;
}

// Writes `title`, then each endpoint followed by a newline.
void printClusterEndpoints(std::ostream& stream, const char* title,
                           const std::vector<ClusterEndpoint>& endpoints)
{
    stream << title;
    for (const ClusterEndpoint& endpoint : endpoints) {
        stream << endpoint << "\n";
    }
}

}  // namespace

// ----------------------------------------------------------------------------
// IClusterServiceHandler, ClusterServiceHandler_IPlatformController

IClusterServiceHandler::~IClusterServiceHandler() = default;
ClusterServiceHandler_IPlatformController::~ClusterServiceHandler_IPlatformController() = default;

// ----------------------------------------------------------------------------
// EventPublisherCallback

std::shared_ptr<EventPublisherCallback> EventPublisherCallback::create(
    const Callback& callback, const std::shared_ptr<EventDispatcherInt>& dispatcher)
{
    std::shared_ptr<EventPublisherCallback> publisher(
        new EventPublisherCallback(callback, dispatcher));
    // `d_self` can be set only once a `shared_ptr` owns the object, which is why this is done here
    // and not in the constructor. `publish` depends on it, so a publisher has to be made through
    // `create`.
    publisher->d_self = publisher;
    return publisher;
}

EventPublisherCallback::EventPublisherCallback(
    const Callback& callback, const std::shared_ptr<EventDispatcherInt>& dispatcher)
: d_callback(callback)
, d_dispatcher(dispatcher)
{
}

EventPublisherCallback::~EventPublisherCallback() = default;

// Queues `event` for the callback and returns without waiting for it. The queued work holds the
// event strongly but the publisher weakly, so pending events do not keep the publisher alive, and
// an event whose publisher is gone is dropped. The result is 0 when the dispatcher took the work
// and -2 for any dispatcher error; 0 therefore does not promise that the callback will run.
int EventPublisherCallback::publish(const std::shared_ptr<EventImpl>& event)
{
    std::weak_ptr<EventPublisherCallback> weak = d_self;
    const int rc = d_dispatcher->dispatch([weak, event] {
        if (std::shared_ptr<EventPublisherCallback> self = weak.lock()) {
            self->invoke(event);
        }
    });
    return rc == 0 ? 0 : -2;
}

// Takes the mutex that `invoke` holds during the callback, so it returns only after a running
// callback has finished, and no callback starts after that. Do not call it from inside the
// callback: the same thread would then take the same mutex twice.
void EventPublisherCallback::release()
{
    foundation::LockGuard guard(&d_mutex);
    d_callback = Callback();
}

void EventPublisherCallback::invoke(const std::shared_ptr<EventImpl>& event)
{
    // Held while the callback runs, so that `release` waits for it.
    foundation::LockGuard guard(&d_mutex);
    // Empty after `release`: an event queued earlier may still arrive here and must then do
    // nothing.
    if (d_callback) {
        d_callback(event);
    }
}

// ----------------------------------------------------------------------------
// ClusterServiceHandler_SubscriptionManager

ClusterServiceHandler_SubscriptionManager::ClusterServiceHandler_SubscriptionManager(
    const ManagerFactory& factory, Collaborators collaborators,
    const EventPublisherCallback::Callback& callback,
    const std::shared_ptr<EventDispatcherInt>& dispatcher)
: d_publisher(EventPublisherCallback::create(callback, dispatcher))
{
    // The publisher has to be in place before the factory runs, since the manager receives it
    // through the collaborators. `collaborators` is this constructor's own copy, so the caller's
    // structure is not changed.
    collaborators.d_eventPublisher = d_publisher;
    d_manager = factory(collaborators);
}

ClusterServiceHandler_SubscriptionManager::~ClusterServiceHandler_SubscriptionManager()
{
    // The order matters. Releasing the publisher first waits for a running callback, which may
    // still be using the manager. Only then is the manager destroyed, and anything it publishes
    // while going down meets an empty callback. The publisher is let go last.
    d_publisher->release();
    d_manager.reset();
    d_publisher.reset();
}

// ----------------------------------------------------------------------------
// ClusterServiceHandler_PlatformController

ClusterServiceHandler_PlatformController::ClusterServiceHandler_PlatformController(
    const std::shared_ptr<IPlatformController>& controller)
: d_controller(controller)
{
}

// Passes the call on, like the other methods of this class. `processClusterInfo` gives the
// platform id of the reporting connection as `master`, while `processClusterUpdate` gives -1 for
// added instances.
void ClusterServiceHandler_PlatformController::setPlatformAddress(int master,
                                                                  const ClusterEndpoint& endpoint)
{
    d_controller->setPlatformAddress(master, endpoint);
}

void ClusterServiceHandler_PlatformController::deactivatePlatform(
    const std::string& pointOfPresenceId)
{
    d_controller->deactivatePlatform(pointOfPresenceId);
}

void ClusterServiceHandler_PlatformController::isolatedSuccess(const ConnectionContext& context)
{
    d_controller->isolatedSuccess(context);
}

void ClusterServiceHandler_PlatformController::clusterSuccess(const ConnectionContext& context)
{
    d_controller->clusterSuccess(context);
}

std::shared_ptr<PointOfPresenceIdList>
ClusterServiceHandler_PlatformController::pointOfPresenceIdList()
{
    return d_controller->pointOfPresenceIdList();
}

std::shared_ptr<PointOfPresenceIdMap>
ClusterServiceHandler_PlatformController::pointOfPresenceIdMap()
{
    return d_controller->pointOfPresenceIdMap();
}

// ----------------------------------------------------------------------------
// ClusterServiceHandler

bool ClusterServiceHandler::CorrelationIdLess::operator()(const CorrelationId& lhs,
                                                          const CorrelationId& rhs) const
{
    // Orders by value type, then class id, then integer value, so the integers are compared only
    // between ids of the same type and class. With those equal, 7 sorts before 9. Two ids that
    // agree in all three are one key of the subscription map.
    if (lhs.valueType() != rhs.valueType()) {
        return lhs.valueType() < rhs.valueType();
    }
    if (lhs.classId() != rhs.classId()) {
        return lhs.classId() < rhs.classId();
    }
    return lhs.data().value.intValue < rhs.data().value.intValue;
}

// `eventPublisher` is kept as a plain pointer that this class never deletes, so it must stay valid
// for as long as cluster events can be handled. The subscription manager is made last, in the
// body, because its callback captures `this` and uses the members set up before it.
ClusterServiceHandler::ClusterServiceHandler(
    const std::shared_ptr<AdminServiceHolder>& adminServiceHolder,
    const std::shared_ptr<foundation::BlobBufferFactory>& blobBufferFactory,
    const std::shared_ptr<RequestProvider>& requestProvider,
    const std::shared_ptr<PlatformProxy>& platformProxy,
    const std::shared_ptr<ServiceConnectionView>& serviceConnectionView,
    const std::shared_ptr<ServiceManager>& serviceManager,
    const std::shared_ptr<IPlatformController>& platformController, int sessionInstance,
    int numServerAddresses, const std::shared_ptr<RoutingDomainManager>& routingDomainManager,
    EventPublisher* eventPublisher, const std::shared_ptr<Bundler>& bundler,
    const std::shared_ptr<ServiceAvailabilityMap>& topRoutingLayer,
    const std::shared_ptr<EventDispatcherInt>& eventDispatcher,
    const ClusterServiceHandler_SubscriptionManager::ManagerFactory& managerFactory,
    const std::shared_ptr<IAdminMessageFactory>& adminMessageFactory,
    foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_adminServiceHolder(adminServiceHolder)
, d_platformProxy(platformProxy)
, d_platformController(
      std::make_shared<ClusterServiceHandler_PlatformController>(platformController))
, d_routingDomainManager(routingDomainManager)
, d_eventPublisher_p(eventPublisher)
, d_adminMessageFactory(adminMessageFactory)
, d_subscriptions(foundation::StlAllocator<std::pair<const CorrelationId, Subscription>>(
      d_allocator_p))
, d_numServerAddresses(numServerAddresses)
, d_logHolder("qvlink.session.clusterServiceHandler", sessionInstance)
{
    ClusterServiceHandler_SubscriptionManager::Collaborators collaborators;
    collaborators.d_adminServiceHolder = adminServiceHolder;
    collaborators.d_blobBufferFactory = blobBufferFactory;
    collaborators.d_requestProvider = requestProvider;
    collaborators.d_platformProxy = platformProxy;
    collaborators.d_serviceConnectionView = serviceConnectionView;
    collaborators.d_serviceManager = serviceManager;
    // Read through the wrapper, which the initializer list has already made from
    // `platformController`.
    collaborators.d_pointOfPresenceIdList = d_platformController->pointOfPresenceIdList();
    collaborators.d_pointOfPresenceIdMap = d_platformController->pointOfPresenceIdMap();
    collaborators.d_bundler = bundler;
    collaborators.d_routingDomainManager = routingDomainManager;
    collaborators.d_topRoutingLayer = topRoutingLayer;
    collaborators.d_sessionInstance = sessionInstance;
    collaborators.d_allocator_p = d_allocator_p;
    // From here on, an event that the manager publishes can reach `handleSubscriptionEvent` on the
    // dispatcher, so nothing the handlers need may be set up after this statement.
    d_subscriptionManager = std::make_shared<ClusterServiceHandler_SubscriptionManager>(
        managerFactory, collaborators,
        [this](const std::shared_ptr<EventImpl>& event) { handleSubscriptionEvent(event); },
        eventDispatcher);
}

ClusterServiceHandler::~ClusterServiceHandler()
{
    {
        // Emptying the map first makes an event that is still being handled find no subscription
        // for its id and stop early. The lock must be given up before the manager is reset below:
        // that waits for the running event, which may itself need this mutex, and holding it would
        // deadlock.
        foundation::LockGuard guard(&d_subscriptionsMutex);
        d_subscriptions.clear();
    }
    // Waits for an event being processed; later events are dropped.
    d_subscriptionManager.reset();
    // The remaining members are released only now, because an event handler may use them until the
    // subscription manager is gone.
    d_routingDomainManager.reset();
    d_platformController.reset();
    d_platformProxy.reset();
    d_adminServiceHolder.reset();
}

// Handed on without being read, as are the two kinds of message below. This class sees their
// outcome only as events that the subscription manager publishes through its
// `EventPublisherCallback`.
void ClusterServiceHandler::processSubscriptionDataMessage(const ConnectionContext& context,
                                                           const api::MessageProlog& prolog,
                                                           const foundation::Blob& payload)
{
    d_subscriptionManager->manager().processSubscriptionDataMessage(context, prolog, payload);
}

void ClusterServiceHandler::processSubscriptionLostMessage(const ConnectionContext& context,
                                                           const api::MessageProlog& prolog,
                                                           const foundation::Blob& payload)
{
    d_subscriptionManager->manager().processSubscriptionLostMessage(context, prolog, payload);
}

void ClusterServiceHandler::processUpdateStreams(const ConnectionContext& context,
                                                 const api::MessageProlog& prolog,
                                                 const foundation::Blob& payload)
{
    d_subscriptionManager->manager().processUpdateStreams(context, prolog, payload);
}

std::string ClusterServiceHandler::pointOfPresenceIdOf(const ConnectionContext& context)
{
    // Starts empty and stays so if the proxy writes nothing.
    std::string id;
    d_platformProxy->pointOfPresenceId(&id, context);
    return id;
}

std::string ClusterServiceHandler::routingState() const
{
    std::ostringstream state;
    d_routingDomainManager->print(state, false);
    return state.str();
}

// Registers the connection with the routing domain manager whatever its kind, then subscribes to
// the cluster topic if three things hold: the connection is of the cluster kind, it reports
// `CLUSTER_INFO_SUPPORTED`, and the routing domain manager has not reported a subscription
// endpoint already.
void ClusterServiceHandler::connectionUp(const ConnectionContext& context)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    const std::string pointOfPresenceId = pointOfPresenceIdOf(context);
    const int kind = d_platformProxy->connectionKind(context);
    const bool routed = kind == PlatformConnection::k_KIND_CLUSTER;
    const RoutingEndpoint endpoint(pointOfPresenceId, context);
    bool hasSubscriptionEndpoint = false;
    // Platform ids below the number of server addresses are passed along and the others are not.
    // With two addresses, ids 0 and 1 take this branch and id 2 takes the other.
    if (context.platformId() < d_numServerAddresses) {
        d_routingDomainManager->connectionUp(&hasSubscriptionEndpoint, routed, endpoint,
                                             context.platformId());
    }
    else {
        d_routingDomainManager->connectionUp(&hasSubscriptionEndpoint, routed, endpoint);
    }
    {
        foundation::LogMessage message;
        message << "Connection up, new state of the routing domain manager:" << routingState()
                << "Up connection: " << connectionContextAttribute(context)
                << clusterPointOfPresenceAttribute(pointOfPresenceId);
        QV_LOG_INFO << message;
    }
    if (!routed) {
        return;
    }
    std::string value;
    // Only the presence of the property counts, shown by a result of 0; its value is not looked
    // at.
    if (d_platformProxy->connectionProperty(&value, PlatformProxy::CLUSTER_INFO_SUPPORTED,
                                            context) == 0) {
        // Still false unless the routing domain manager set it. The check keeps a further
        // connection from adding a subscription where one is already placed.
        if (!hasSubscriptionEndpoint) {
            subscribe(pointOfPresenceId, context);
        }
    }
    else {
        QV_LOG_DEBUG << "CLUSTER_INFO_SUPPORTED not reported, so cluster service "
                     << "not available on " << context;
    }
}

// The routing domain manager is told first, so if the subscription manager ends a subscription in
// response, the search for a failover works on a state that already knows of the loss. The entry
// in `d_subscriptions` is not erased here; that happens when a failure or termination message for
// its id is handled.
void ClusterServiceHandler::connectionDown(const ConnectionContext& context)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    const std::string pointOfPresenceId = pointOfPresenceIdOf(context);
    d_routingDomainManager->connectionDown(pointOfPresenceId);
    d_subscriptionManager->manager().connectionDown(context);
    foundation::LogMessage message;
    message << "Connection down, new state of the routing domain manager:" << routingState()
            << "Down connection: " << connectionContextAttribute(context)
            << clusterPointOfPresenceAttribute(pointOfPresenceId);
    QV_LOG_INFO << message;
}

// Only the routing domain manager is told; the subscriptions are left as they are.
void ClusterServiceHandler::connectionFailed(const ConnectionContext& context)
{
    d_routingDomainManager->connectionFailed(pointOfPresenceIdOf(context));
}

void ClusterServiceHandler::subscribe(const std::string& pointOfPresenceId,
                                      const ConnectionContext& context)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    const CorrelationId id = makeAutogenCorrelationId();
    {
        // The entry must be stored before the manager is called, because an event for this id may
        // be handled on another thread before that call returns, and would be ignored if the id
        // were unknown. The lock covers only the insertion and is not held during the call. A new
        // id is generated each time, so a failover gets its own entry beside the old one.
        foundation::LockGuard guard(&d_subscriptionsMutex);
        d_subscriptions.insert_or_assign(id, Subscription(pointOfPresenceId, context));
    }
    QV_LOG_DEBUG << "Subscribing to cluster service on " << pointOfPresenceId << " " << context
                 << " (the correlation ID for this subscription is " << id << ")";
    // Needed by the call below; its contents are not used here.
    ISubscriptionManager::OpenedServices openedServices;
    d_subscriptionManager->manager().subscribeTerminatingOnFailover(&openedServices, id,
                                                                    k_CLUSTER_TOPIC, context);
}

// Runs as the publisher's callback, with the publisher's mutex held, so events are handled one at
// a time and destroying the subscription manager waits for this method. The event's type is read
// once and decides how each of its messages is treated.
void ClusterServiceHandler::handleSubscriptionEvent(const std::shared_ptr<EventImpl>& event)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    QV_LOG_DEBUG << "ClusterServiceHandler::handleSubscriptionEvent";
    event->runCallbacks();
    const ClusterElementNames& n = clusterElementNames();
    const int type = event->eventType();
    const std::shared_ptr<MessageIteratorImpl> iterator = event->createMessageIterator();
    while (const std::shared_ptr<MessageImpl> message = iterator->next()) {
        switch (type) {
          case EventImpl::SUBSCRIPTION_STATUS: {
            // Other status messages have no effect here.
            if (message->messageType() == n.d_subscriptionFailure) {
                subscriptionFailure(message->correlationId());
            }
            else if (message->messageType() == n.d_subscriptionTerminated) {
                subscriptionTerminated(message->correlationId());
            }
          } break;
          case EventImpl::SUBSCRIPTION_DATA: {
            processSubscriptionData(*message);
          } break;
          default: {
            QV_LOG_INFO << *message;
          }
        }
    }
}

void ClusterServiceHandler::processSubscriptionData(const MessageImpl& message)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    const ClusterElementNames& n = clusterElementNames();
    const CorrelationId id = message.correlationId();
    {
        std::ostringstream printed;
        printed << message;
        foundation::LogMessage text;
        text << "Cluster service handler received cluster subscription data: "
             << foundation::LogAttribute("Message", printed.str()) << correlationIdAttribute(id);
        QV_LOG_DEBUG << text;
    }
    const Name type = message.messageType();
    const IElement* root = message.elements().get();
    if (type == n.d_clusterInfo) {
        // Such a message is dropped before its name is looked at: there is no warning, no report
        // of success to the platform controller and no published event.
        if (!presentChild(root, n.d_instances)) {
            return;
        }
        const std::optional<std::string> name = readClusterName(root);
        if (!name) {
            QV_LOG_WARN << "Ignoring ClusterInfo without a cluster name";
            return;
        }
        processClusterInfo(
            id, *name,
            readClusterInstances(root, n.d_instances, InstancePortRule::e_CONNECTABLE));
    }
    else if (type == n.d_clusterUpdate) {
        const std::optional<std::string> name = readClusterName(root);
        if (!name) {
            QV_LOG_WARN << "Ignoring ClusterUpdate without a cluster name";
            return;
        }
        // Either array may be missing, which gives an empty list, so an update may carry only
        // additions or only removals.
        processClusterUpdate(
            id, *name,
            readClusterInstances(root, n.d_instancesAdded, InstancePortRule::e_CONNECTABLE),
            readClusterInstances(root, n.d_instancesRemoved, InstancePortRule::e_ANY));
    }
    else {
        return;
    }
    QV_LOG_DEBUG << routingState();
}

void ClusterServiceHandler::processClusterInfo(const CorrelationId& id, const std::string& name,
                                               const std::vector<ClusterEndpoint>& endpoints)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    // This lookup does not ask for the entry to be erased, since later updates arrive under the
    // same id. An id that is no longer in the map, for instance after its termination was handled,
    // makes the message be ignored.
    const std::optional<Subscription> subscription = findSubscription(id, "ClusterInfo");
    if (!subscription) {
        return;
    }
    // Both references point into the local copy, so they stay valid even if another thread erases
    // the map entry meanwhile.
    const std::string& pointOfPresenceId = subscription->first;
    const ConnectionContext& context = subscription->second;
    {
        std::ostringstream text;
        text << "Cluster Info from updater:\n"
             << "Cluster name: '" << name << "'\n";
        printClusterEndpoints(text, "Cluster endpoints:\n", endpoints);
        logWithPointOfPresenceId(text.str(), pointOfPresenceId);
    }
    const RoutingEndpoint reporter(pointOfPresenceId, context);
    for (const ClusterEndpoint& endpoint : endpoints) {
        d_platformController->setPlatformAddress(context.platformId(), endpoint);
        d_routingDomainManager->addEndpoint(name, endpoint, reporter);
    }
    // Reported once, after all endpoints are in place, and also when the list is empty.
    // `subscriptionFailure` reports `isolatedSuccess` for its connection instead.
    d_platformController->clusterSuccess(context);
    QV_LOG_INFO << "Processed cluster info for cluster '" << name << "'."
                << " New state of the routing domain manager:" << routingState();
    // The array is passed by address and is read only during the call.
    publishClusterEvent(IAdminMessageFactory::SESSION_CLUSTER_INFO, id, name,
                        {{"endpoints", &endpoints}});
}

void ClusterServiceHandler::processClusterUpdate(const CorrelationId& id, const std::string& name,
                                                 const std::vector<ClusterEndpoint>& added,
                                                 const std::vector<ClusterEndpoint>& removed)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    const std::optional<Subscription> subscription = findSubscription(id, "ClusterUpdate");
    if (!subscription) {
        return;
    }
    const std::string& pointOfPresenceId = subscription->first;
    const ConnectionContext& context = subscription->second;
    {
        std::ostringstream text;
        text << "Cluster Update from updater:\n"
             << "Cluster name: '" << name << "'\n";
        printClusterEndpoints(text, "Added:\n", added);
        printClusterEndpoints(text, "Removed:\n", removed);
        logWithPointOfPresenceId(text.str(), pointOfPresenceId);
    }
    const RoutingEndpoint reporter(pointOfPresenceId, context);
    // Additions come before removals, so when a removal below needs a failover, the routing domain
    // manager already knows the instances this same update added.
    for (const ClusterEndpoint& endpoint : added) {
        d_platformController->setPlatformAddress(-1, endpoint);
        d_routingDomainManager->addEndpoint(name, endpoint, reporter);
    }
    for (const ClusterEndpoint& endpoint : removed) {
        d_platformController->deactivatePlatform(endpoint.d_pointOfPresenceId);
        // Made anew for each removed instance, so that one removal's answer cannot be mistaken for
        // the next one's. An empty id afterwards means that there is nothing to fail over to.
        RoutingEndpoint failover;
        d_routingDomainManager->removeEndpoint(&failover, name, endpoint.d_pointOfPresenceId);
        if (!failover.d_pointOfPresenceId.empty()) {
            QV_LOG_DEBUG << "Removed instance: " << endpoint.d_pointOfPresenceId
                         << " which had the cluster service subscription for " << name
                         << ".  Failing over cluster service subscription to "
                         << failover.d_pointOfPresenceId;
            // Subscribes under a new correlation id. The removed instance's entry stays in the map
            // until a failure or termination message for its own id arrives.
            subscribe(failover.d_pointOfPresenceId, failover.d_connection);
        }
    }
    QV_LOG_INFO << "Cluster '" << name << "' updated."
                << " New state of the routing domain manager:" << routingState();
    publishClusterEvent(IAdminMessageFactory::SESSION_CLUSTER_UPDATE, id, name,
                        {{"endpointsAdded", &added}, {"endpointsRemoved", &removed}});
}

// Returns a copy, so callers work without the lock. With `erase`, finding and erasing happen under
// one lock, and two threads cannot both take the same entry. A null `messageType` keeps a miss out
// of the log.
std::optional<ClusterServiceHandler::Subscription> ClusterServiceHandler::findSubscription(
    const CorrelationId& id, const char* messageType, bool erase)
{
    std::optional<Subscription> subscription;
    {
        foundation::LockGuard guard(&d_subscriptionsMutex);
        const SubscriptionMap::iterator found = d_subscriptions.find(id);
        if (found != d_subscriptions.end()) {
            subscription = found->second;
            if (erase) {
                d_subscriptions.erase(found);
            }
        }
    }
    // Logged after the lock is released, so that writing the log does not hold up other users of
    // the map.
    if (!subscription && messageType) {
        QV_LOG_SET_HOLDER(d_logHolder);
        QV_LOG_DEBUG << "Unexpected " << messageType << " with correlation ID: " << id;
    }
    return subscription;
}

// A second call for the same id returns nothing, so the end of a subscription is acted on once
// even if it is reported twice.
std::optional<ClusterServiceHandler::Subscription> ClusterServiceHandler::takeSubscription(
    const CorrelationId& id, const char* messageType)
{
    return findSubscription(id, messageType, true);
}

void ClusterServiceHandler::logWithPointOfPresenceId(const std::string& text,
                                                     const std::string& pointOfPresenceId)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    foundation::LogMessage message;
    message << text << clusterPointOfPresenceAttribute(pointOfPresenceId);
    QV_LOG_INFO << message;
}

void ClusterServiceHandler::subscriptionFailure(const CorrelationId& id)
{
    // Without a cluster subscription, the connection is reported to the platform controller as an
    // isolated one. Unlike a termination, a failure does not look for another instance. The null
    // message type means an unknown id is passed over silently.
    if (const std::optional<Subscription> subscription = takeSubscription(id, nullptr)) {
        d_platformController->isolatedSuccess(subscription->second);
    }
}

void ClusterServiceHandler::subscriptionTerminated(const CorrelationId& id)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    // Taking the entry removes the old id before a failover is chosen, so later messages for it
    // are ignored while the new subscription goes by its own id.
    const std::optional<Subscription> subscription = takeSubscription(id, "SubscriptionTerminated");
    if (!subscription) {
        return;
    }
    const std::string& pointOfPresenceId = subscription->first;
    QV_LOG_DEBUG << "Cluster service subscription terminated on " << pointOfPresenceId;
    RoutingEndpoint failover;
    d_routingDomainManager->clusterSubscriptionTerminated(&failover, pointOfPresenceId);
    if (!failover.d_pointOfPresenceId.empty()) {
        QV_LOG_DEBUG << "Failing over cluster service subscription to "
                     << failover.d_pointOfPresenceId;
        subscribe(failover.d_pointOfPresenceId, failover.d_connection);
    }
    else {
        // Nothing is retried from here; a later `connectionUp` can subscribe again.
        QV_LOG_WARN << "No instance to fail over cluster service subscription to.";
    }
}

// Builds one session status event with one admin message and gives it to the session's publisher.
// `arrays` pairs the name of an array element with the endpoints to write into it; the vectors are
// borrowed for the call. If the event or message cannot be created, nothing is published. An
// element that cannot be written is logged, and the message still goes out with what was filled
// in.
void ClusterServiceHandler::publishClusterEvent(
    int adminMessage, const CorrelationId& id, const std::string& name,
    const std::vector<std::pair<const char*, const std::vector<ClusterEndpoint>*>>& arrays)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    // Used only in log texts.
    const char* const kind = adminMessage == IAdminMessageFactory::SESSION_CLUSTER_INFO
                                 ? "ClusterInfo"
                                 : "ClusterUpdate";
    const std::shared_ptr<SimpleEventList> event =
        d_adminMessageFactory->createEventList(EventImpl::SESSION_STATUS);
    const std::shared_ptr<MessageImpl> message =
        d_adminMessageFactory->createMessage(adminMessage, id);
    if (!event || !message) {
        QV_LOG_ERROR << "Failed to create the '" << kind << "' admin message; nothing published";
        return;
    }
    // A message whose schema the admin service lacks has no root: every
    // element of it is missing.
    FieldImpl* const root = message->fieldImpl().get();
    const ClusterElementNames& n = clusterElementNames();
    FieldImpl* nameElement = nullptr;
    // The order of the tests matters: `nameElement` is used only after `getElement` has succeeded,
    // and `getElement` is called only on a root that exists.
    if (!root || root->getElement(&nameElement, n.d_name) != 0 ||
        nameElement->setValueString(name.c_str(), 0) != 0) {
        QV_LOG_ERROR << message->messageType().string() << " schema does not contain '"
                     << "name" << "' field";
    }
    for (const auto& [arrayName, endpoints] : arrays) {
        FieldImpl* array = nullptr;
        if (!root || root->getElement(&array, Name(arrayName)) != 0) {
            QV_LOG_ERROR << "ClusterInfo schema does not contain '" << arrayName << "' field";
            continue;
        }
        for (const ClusterEndpoint& endpoint : *endpoints) {
            FieldImpl* element = nullptr;
            if (array->appendElement(&element) != 0) {
                QV_LOG_ERROR << "Failed to append element for endpoint to '" << arrayName
                             << "' field";
                // Ends this array only: the elements already appended stay, and the loop goes on
                // with the next array.
                break;
            }
            // Host "host1" with port 9000 is written as "host1:9000".
            const std::string address = endpoint.d_host + ":" + std::to_string(endpoint.d_port);
            FieldImpl* addressElement = nullptr;
            if (element->getElement(&addressElement, n.d_address) != 0 ||
                addressElement->setValueString(address.c_str(), 0) != 0) {
                QV_LOG_ERROR << "Endpoint schema does not contain '" << "address" << "' field";
                break;
            }
        }
    }
    // The message is appended once its elements have been written.
    event->appendMessage(message);
    QV_LOG_TRACE << "Publishing '" << kind << "' message: " << *message;
    d_eventPublisher_p->publish(event);
}

}  // namespace qvlink
