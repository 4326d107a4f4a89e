// The subscription manager's routable requests: whether a batch of route
// or resolve-and-route work is sent now, parked until a connection comes up
// or failed; the immediate senders; the OpenRequests of one routing step;
// and the grouping of subscriptions for the next resolve-and-route round.

#include <optional>
#include <string>
#include <utility>

#include "src/common/labelutil.h"
#include "src/events/simpleevent.h"
#include "src/events/eventpublisher.h"
#include "src/platform/endpointselector.h"
#include "src/platform/pointofpresenceid.h"
#include "src/services/admindictionaryutil.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanager.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "src/subscriptions/topicstringutil.h"

namespace qvlink {

namespace {

// The context under which work without a connection is parked.
const ConnectionContext k_NO_CONNECTION(-2, 0);

// A batch filed as pending: an empty map of its subscriptions in the
// request's member `slot`, and the fields it carries besides.
template <class REQUEST, class ENTRIES, class KIND, class IDENTITY, class SERVICE>
REQUEST pendingRequest(std::shared_ptr<ENTRIES> REQUEST::*slot, KIND kind,
                       const IDENTITY& identity, const std::string& label, int operationType,
                       const SERVICE& service)
{
    // The map is created here even though it starts empty, so copies of the returned request share
    // one map through the shared pointer. sendResolveAndRouteRequestsNow relies on this: it files
    // a copy first and fills the map afterwards.
    REQUEST request;
    request.*slot = std::make_shared<ENTRIES>();
    request.d_identity = identity;
    request.d_label = label;
    request.d_operationType = operationType;
    request.d_kind = kind;
    request.d_service = service;
    return request;
}

// A batch parked until a connection is up: a pending request holding the
// entries of `work`, numbered from 1.
template <class REQUEST, class ENTRIES, class WORK, class KIND, class IDENTITY, class SERVICE>
REQUEST parkedRequest(std::shared_ptr<ENTRIES> REQUEST::*slot, KIND kind, const WORK& work,
                      const IDENTITY& identity, const std::string& label, int operationType,
                      const SERVICE& service)
{
    REQUEST request = pendingRequest(slot, kind, identity, label, operationType, service);
    // The keys of `work` are dropped, since for resolve-and-route work they are topics while the
    // parked map is keyed by number. Three entries get the keys 1, 2 and 3, which are placeholders
    // and not result ids; sendPendingRequests works out topics and group keys afresh when it
    // resends.
    std::int64_t index = 0;
    for (const auto& entry : work) {
        (request.*slot)->emplace(++index, entry.second);
    }
    return request;
}

// Takes the low half of the packed handles, the one whose endpoint the batch is sent to. With
// handles = (7 << 32) | 9 this yields 9.
int sendHandleOf(std::uint64_t handles)
{
    return static_cast<int>(static_cast<std::uint32_t>(handles));
}

// Takes the high half, the handle from which the connectivity list is filled. With handles = (7 <<
// 32) | 9 this yields 7. For a batch that needs one handle both halves carry the same number.
int connectivityHandleOf(std::uint64_t handles)
{
    return static_cast<int>(static_cast<std::uint32_t>(handles >> 32));
}

// Used for log text, so a batch without a service gives an empty name instead of a dereferenced
// null pointer.
std::string serviceNameOf(const std::shared_ptr<const ServiceImpl>& service)
{
    return service ? std::string(service->name().view()) : std::string();
}

}  // namespace

// Affects later decisions. Routing and open contexts already made hold their own pointer to the
// selector that was current when they were built, so their handles stay paired with that selector.
void SubscriptionManager::setEndpointSelector(const std::shared_ptr<EndpointSelector>& selector)
{
    foundation::LockGuard guard(&d_mutex);
    d_endpointSelector = selector;
}

// Gives null both for an unknown name and when no service manager is set, and callers treat the
// two alike. It takes no lock itself; the callers here already hold d_mutex.
std::shared_ptr<ServiceImpl> SubscriptionManager::findService(const std::string& name) const
{
    return d_serviceManager ? d_serviceManager->service(name) : nullptr;
}

// The topic under which `subscription` is resolved and routed again for
// `operationType`: its own for subscribe and reresolve, its oldest queued
// resubscription's for resubscribe; none for reroute and failover.
static std::optional<std::string> resendTopic(const SubscriptionInfo& subscription,
                                              int operationType)
{
    // The result becomes the key of the entry handed to resolveAndRoute, which derives the service
    // from it. An empty result means the subscription is left out of the resend.
    switch (operationType) {
      case SubscriptionManager::e_SUBSCRIBE:
      case SubscriptionManager::e_RERESOLVE:
        return subscription.subscriptionString();
      case SubscriptionManager::e_RESUBSCRIBE: {
        const auto& pending = subscription.d_pendingList;
        // The queue, its front entry and that entry's topic may each be missing, so they are
        // tested in this order before the dereference. If one is absent, the subscription's own
        // topic is used.
        return !pending.empty() && pending.front() && pending.front()->d_topic
                   ? *pending.front()->d_topic
                   : subscription.subscriptionString();
      }
      default:
        return std::nullopt;
    }
}

// Decides one batch; `send` sends it now, `fail` fails it, `park` files a
// renumbered copy. Shared by the two kinds of work.
template <class WORK, class SEND, class FAIL, class PARK>
static void decideBatch(EndpointSelector* selector, std::uint64_t handles, const WORK& work,
                        int operationType, const std::shared_ptr<const ServiceImpl>& service,
                        foundation::ComponentCategoryHolder& logger, SEND send, FAIL fail,
                        PARK park)
{
    ConnectionContext connection(-1, 0);
    std::vector<PointOfPresenceId> connectivity;
    // The two halves answer different questions: the send handle picks the connection the request
    // goes out on, the connectivity handle lists the points of presence named in it. They differ
    // when a service is resolved by another service, as set up in resolveAndRoute.
    const int sendHandle = sendHandleOf(handles);
    const int connectivityHandle = connectivityHandleOf(handles);
    // Without a selector both answers become NONE_AVAILABLE, so the batch is failed rather than
    // parked.
    const int selected = selector ? selector->selectConnection(&connection, sendHandle)
                                  : EndpointSelector::NONE_AVAILABLE;
    const int filled = selector ? selector->fillConnectivity(&connectivity, connectivityHandle)
                                : EndpointSelector::NONE_AVAILABLE;
    // Sending needs a selected connection and a usable connectivity list; a list from which
    // endpoints were removed still counts. For example, SELECTED with NONE_ENDPOINTS_REMOVED_BELOW
    // is sent, whereas NONE_ENDPOINTS_REMOVED_BELOW as the answer for the connection itself is
    // not.
    if (selected == EndpointSelector::SELECTED &&
        (filled == EndpointSelector::SELECTED ||
         filled == EndpointSelector::NONE_ENDPOINTS_REMOVED_BELOW)) {
        std::vector<std::string> names;
        names.reserve(connectivity.size());
        for (const PointOfPresenceId& id : connectivity) {
            names.push_back(id.d_id);
        }
        // On this path the handles are not released below, because the sender puts them into the
        // RoutingContext, which must outlive this call. Releasing them here as well would give
        // them back twice.
        send(connection, names);
        return;
    }
    // One NONE_AVAILABLE is enough to fail the batch, even if the other answer was SELECTED. Other
    // combinations that cannot be sent are treated as temporary and parked, for instance a
    // connection not yet selected while the connectivity is filled.
    if (selected == EndpointSelector::NONE_AVAILABLE ||
        filled == EndpointSelector::NONE_AVAILABLE) {
        fail();
    }
    else {
        QV_LOG_SET_HOLDER(logger);
        QV_LOG_DEBUG << work.size() << " new request(s) now pending." << " Optype: "
                     << SubscriptionManager::operationTypeName(operationType)
                     << " Service: " << serviceNameOf(service);
        park();
    }
    // A failed or parked batch keeps no handles. Parked work goes back through resolveAndRoute or
    // routeDataSets when it is resent, and these create new ones.
    if (selector) {
        selector->releaseHandle(sendHandle);
        // Both halves are equal when one handle serves both purposes, as with (4 << 32) | 4. The
        // test keeps that handle from being released a second time.
        if (connectivityHandle != sendHandle) {
            selector->releaseHandle(connectivityHandle);
        }
    }
}

void SubscriptionManager::sendRouteRequests(const RouteWork& work, const Identity& identity,
                                            const std::string& label, int operationType,
                                            const std::shared_ptr<const ServiceImpl>& service,
                                            std::uint64_t handles,
                                            const std::shared_ptr<SimpleEventList>& collector)
{
    // The mutex is taken again in the nested senders while it is held here, so it has to be
    // recursive. Holding it throughout keeps the choice of a connection and the filing or sending
    // of the batch one step for other threads.
    foundation::LockGuard guard(&d_mutex);
    // The three lambdas capture by reference, which works because decideBatch calls at most one of
    // them and does so before it returns. They must not be stored for later use.
    decideBatch(
        d_endpointSelector.get(), handles, work, operationType, service, d_logger,
        [&](const ConnectionContext& connection, const std::vector<std::string>& connectivity) {
            sendRouteRequestsNow(work, identity, label, operationType, service, connection,
                                 connectivity, handles);
        },
        [&] { failRoutableWithoutConnection(work, operationType, collector); },
        [&] {
            // The parked request has a map of its own, so the caller may drop or change `work`
            // afterwards. The pending request records the operation type and service because
            // sendPendingRequests filters by the service and resends under the same operation.
            addPendingRequest(k_NO_CONNECTION,
                              parkedRequest(&PendingRequest::d_routeRequests,
                                            PendingRequest::e_ROUTE, work, identity, label,
                                            operationType, service));
        });
}

void SubscriptionManager::sendResolveAndRouteRequests(
    const SubscriptionMultimap& work, const Identity& identity, const std::string& label,
    int operationType, const std::shared_ptr<const ServiceImpl>& service, std::uint64_t handles,
    const std::shared_ptr<SimpleEventList>& collector)
{
    // Follows the same three outcomes as sendRouteRequests. The difference lies in what is parked:
    // subscriptions still to be resolved, without the topics they were keyed by, instead of data
    // sets that are ready to route.
    foundation::LockGuard guard(&d_mutex);
    decideBatch(
        d_endpointSelector.get(), handles, work, operationType, service, d_logger,
        [&](const ConnectionContext& connection, const std::vector<std::string>& connectivity) {
            sendResolveAndRouteRequestsNow(work, identity, label, operationType, service,
                                           connection, connectivity, handles);
        },
        [&] { failRoutableWithoutConnection(work, operationType, collector); },
        [&] {
            addPendingRequest(k_NO_CONNECTION,
                              parkedRequest(&PendingRequest::d_resolveAndRouteRequests,
                                            PendingRequest::e_RESOLVEANDROUTE, work, identity,
                                            label, operationType, service));
        });
}

// Collects what is needed once answers to a batch arrive. One context is shared by the requests of
// the batch, so the handles in it belong to the batch as a whole and not to a single request.
std::shared_ptr<SubscriptionManager::RoutingContext> SubscriptionManager::makeRoutingContext(
    const Identity& identity, const std::string& label, int operationType,
    const std::shared_ptr<const ServiceImpl>& service, const ConnectionContext& connection,
    const std::vector<std::string>& connectivity, std::optional<std::uint64_t> handles) const
{
    auto routingContext = std::make_shared<RoutingContext>();
    routingContext->d_identity = identity;
    routingContext->d_label = label;
    routingContext->d_connectionContext = connection;
    routingContext->d_connectivity = connectivity;
    routingContext->d_operationType = operationType;
    routingContext->d_service = service;
    // Empty when the caller named the connection itself and no selector handle was created. The
    // selector is stored next to the handles so that they go back to the one that issued them,
    // even if setEndpointSelector has replaced it since.
    routingContext->d_selectorHandles = handles;
    routingContext->d_endpointSelector = d_endpointSelector;
    return routingContext;
}

// Holds the steps common to both immediate senders: build the context, refuse an empty batch, let
// `submit` add the requests, then flush. `submit` receives the shared context and may still
// complete it, as the resolve-and-route sender does.
template <class WORK, class SUBMIT>
void SubscriptionManager::sendBatchNow(const WORK& work, const Identity& identity,
                                       const std::string& label, int operationType,
                                       const std::shared_ptr<const ServiceImpl>& service,
                                       const ConnectionContext& connection,
                                       const std::vector<std::string>& connectivity,
                                       std::optional<std::uint64_t> handles,
                                       const SUBMIT& submit)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    // Made first, so that the handles are released also when nothing is
    // sent.
    const std::shared_ptr<RoutingContext> routingContext = makeRoutingContext(
        identity, label, operationType, service, connection, connectivity, handles);
    if (work.empty()) {
        QV_LOG_WARN << "Empty routable request is not sent.";
        return;
    }
    submit(routingContext);
    QV_LOG_DEBUG << "Send routable request to " << connection;
    // The flush comes once, after `submit` has handed over the whole batch, so a batch of five
    // requests causes one flush here and not five.
    d_bundler->flush();
}

void SubscriptionManager::sendRouteRequestsNow(const RouteWork& work, const Identity& identity,
                                               const std::string& label, int operationType,
                                               const std::shared_ptr<const ServiceImpl>& service,
                                               const ConnectionContext& connection,
                                               const std::vector<std::string>& connectivity,
                                               std::optional<std::uint64_t> handles)
{
    // Route requests file no pending copy under the connection, so the context's
    // d_pendingRequestId and d_subscriptions are left as constructed. The keys of `work` are not
    // used either.
    sendBatchNow(work, identity, label, operationType, service, connection, connectivity, handles,
                 [&](const std::shared_ptr<RoutingContext>& routingContext) {
                     for (const auto& entry : work) {
                         submitRouteRequest(entry.second, identity, label, routingContext,
                                            connection);
                     }
                 });
}

void SubscriptionManager::sendResolveAndRouteRequestsNow(
    const SubscriptionMultimap& work, const Identity& identity, const std::string& label,
    int operationType, const std::shared_ptr<const ServiceImpl>& service,
    const ConnectionContext& connection, const std::vector<std::string>& connectivity,
    std::optional<std::uint64_t> handles)
{
    sendBatchNow(
        work, identity, label, operationType, service, connection, connectivity, handles,
        [&](const std::shared_ptr<RoutingContext>& routingContext) {
            // The copy filed under the connection, kept for a failover of the
            // resolution service, shares its subscriptions map with the
            // routing context: each subscription under the result id of its
            // request.
            const PendingRequest copy = pendingRequest(
                &PendingRequest::d_resolveAndRouteRequests, PendingRequest::e_RESOLVEANDROUTE,
                identity, label, operationType, service);
            // The request is filed while its map is still empty, because its id has to be in the
            // routing context before the first submit. Entries added in the loop below show up in
            // the filed copy too, as both point to the same map.
            routingContext->d_pendingRequestId = addPendingRequest(connection, copy);
            routingContext->d_subscriptions = copy.d_resolveAndRouteRequests;
            for (const auto& entry : work) {
                // The result id becomes the key under which failoverPendingResolveAndRoute later
                // finds and erases the outstanding request. With ids 41 and 42, for example, the
                // filed copy ends up as 41 and 42 mapped to their subscriptions.
                const std::int64_t resultId =
                    submitResolveAndRouteRequest(entry.first, entry.second, identity, label,
                                                 operationType, routingContext, connection);
                (*routingContext->d_subscriptions)[resultId] = entry.second;
            }
        });
}

// Splits the work by identity and label, then by service, since a selector handle is created for
// one identity and one service.
void SubscriptionManager::openDataSets(const OpenGroups& groups, int operationType)
{
    foundation::LockGuard guard(&d_mutex);
    for (const auto& group : groups) {
        const std::string label = group.first.second;
        for (const auto& serviceWork : group.second) {
            // Stays empty when there is no selector. The opens are sent regardless, because their
            // connections are already given in the work and need not be chosen.
            std::optional<int> handle;
            if (d_endpointSelector) {
                handle = d_endpointSelector->createHandle(group.first.first,
                                                          serviceWork.first->serviceId());
            }
            sendOpenRequests(serviceWork.second, group.first.first, label, operationType,
                             serviceWork.first, handle);
        }
    }
}

void SubscriptionManager::sendOpenRequests(const OpenWork& work, const Identity& identity,
                                           const std::string& label, int operationType,
                                           const std::shared_ptr<const ServiceImpl>& service,
                                           std::optional<int> handle)
{
    foundation::LockGuard guard(&d_mutex);
    // One shared context serves the opens of this call, across its connections. The handle lives
    // in it rather than in the individual records, because it was created once for the whole step.
    auto shared = std::make_shared<SharedOpenContext>();
    shared->d_handle = handle;
    shared->d_operationType = operationType;
    shared->d_service = service;
    shared->d_endpointSelector = d_endpointSelector;
    std::string featureUsage;
    LabelUtil::getFeatureUsage(&featureUsage, label);
    bool added = false;
    for (const auto& connectionWork : work) {
        for (const DataSetContext& context : connectionWork.second) {
            BundlerOpenRequestContent item;
            item.uts = context.d_dataSet->d_uts;
            // A context without a subscription counts as not being a snapshot, so the flag stays
            // false for it.
            item.disableSubscriptionData =
                context.d_subscription && context.d_subscription->isSnapshotSubscription();
            const std::int64_t resultId =
                d_bundler->addOpen(item, identity, connectionWork.first, featureUsage);
            // The record is filed under the bundler's result id before the flush, so the
            // connection and data set can be found again when the answer to that id comes in.
            d_openRequests.emplace(resultId,
                                   OpenRequestRecord{connectionWork.first, context, shared});
            added = true;
        }
    }
    // `added` is tested rather than `work`, because the work can list connections whose data set
    // lists are empty. In that case there is nothing to flush.
    if (added) {
        d_bundler->flush();
    }
}

void SubscriptionManager::addToResolutionGroup(
    ResolutionGroups* groupsByServiceName, IdentityLabelGroups* openServiceGroups,
    const std::shared_ptr<SubscriptionInfo>& subscription)
{
    foundation::LockGuard guard(&d_mutex);
    // The group is chosen from the oldest queued request, not from the subscription's current one.
    // With nothing queued there is no topic to resolve, and the subscription joins no group.
    if (subscription->d_pendingList.empty() || !subscription->d_pendingList.front()) {
        return;
    }
    const SubscriptionRequestInfo& request = *subscription->d_pendingList.front();
    const std::string topic = request.d_topic ? *request.d_topic : std::string();
    const std::string serviceName = TopicStringUtil::serviceNameOf(topic.c_str());
    const std::string label = request.d_label ? *request.d_label : std::string();
    // A service that findService already knows goes to the groups that can be resolved at once;
    // others are gathered under their service name. The inner key of identity and label keeps
    // subscriptions apart that cannot share one request, as a request carries one of each.
    IdentityLabelGroups& target =
        findService(serviceName) ? *openServiceGroups : (*groupsByServiceName)[serviceName];
    target[IdentityLabelKey(subscription->d_identity, label)].emplace(topic, subscription);
}

// Adds to both outputs without clearing them, so a caller can collect several rounds. A
// subscription with no current request info counts as unresolved. No lock is taken here, although
// the request info is read.
void SubscriptionManager::partitionByResolved(SubscriptionMultimap* resolved,
                                              SubscriptionMultimap* unresolved,
                                              const SubscriptionMultimap& subscriptions)
{
    for (const auto& entry : subscriptions) {
        const bool isResolved = entry.second->d_requestInfo &&
                                entry.second->d_requestInfo->d_resolved != 0;
        (isResolved ? resolved : unresolved)->emplace(entry.first, entry.second);
    }
}

// ---- Routed and pending requests ----

void SubscriptionManager::resolveAndRoute(const SubscriptionMultimap& subscriptions,
                                          const Identity& identity, const std::string& label,
                                          int operationType, const ConnectionContext& connection)
{
    foundation::LockGuard guard(&d_mutex);
    if (subscriptions.empty()) {
        return;
    }
    // A platform id of 0 or more names the connection to use. A negative one, such as the
    // ConnectionContext(-1, 0) passed by the resend paths, leaves the choice to the endpoint
    // selector.
    if (connection.platformId() >= 0) {
        PointOfPresenceId id;
        // A named connection also needs a point of presence id, because that id is the whole
        // connectivity list of the request. If it cannot be found, the group is failed at once and
        // not parked.
        if (!d_pointOfPresenceIdMap ||
            d_pointOfPresenceIdMap->findPointOfPresenceId(connection, &id) != 0) {
            failSubscriptionGroup(subscriptions,
                                  makeRequestError("No connection to send subscription request"),
                                  std::nullopt);
            return;
        }
        // The first subscription decides the service for the whole batch on this path, whereas the
        // path below splits the batch by service.
        const std::shared_ptr<SubscriptionInfo>& first = subscriptions.begin()->second;
        const std::shared_ptr<const ServiceImpl> service =
            findService(TopicStringUtil::serviceNameOf(first->subscriptionString().c_str()));
        // No selector handles were created for a named connection, so none are passed and the
        // routing context has none to give back.
        sendResolveAndRouteRequestsNow(subscriptions, identity, label, operationType, service,
                                       connection, {id.d_id}, std::nullopt);
        return;
    }

    // Unknown services share the null key, so their subscriptions form one group that is failed as
    // a whole below.
    std::map<std::shared_ptr<const ServiceImpl>, SubscriptionMultimap> byService;
    for (const auto& entry : subscriptions) {
        byService[findService(TopicStringUtil::serviceNameOf(entry.first.c_str()))].emplace(
            entry.first, entry.second);
    }
    // One list collects the failures of the service groups and is published after the loop, so a
    // failing group does not hold up the ones after it.
    const std::shared_ptr<SimpleEventList> list = createStatusEventList(3);
    for (const auto& group : byService) {
        const std::shared_ptr<const ServiceImpl>& service = group.first;
        if (!service || !d_endpointSelector) {
            // No endpoint can be chosen for a service that is not known.
            failRoutableWithoutConnection(group.second, operationType, list);
            continue;
        }
        // The service's own handle supplies the connectivity. The request is sent to the service
        // that does the resolving, so it needs a second handle if that is a different one;
        // otherwise the first handle is used for both.
        const int serviceHandle = d_endpointSelector->createHandle(identity, service->serviceId());
        const int resolutionHandle =
            service->subscriberResolutionServiceId()
                ? d_endpointSelector->createHandle(identity,
                                                   *service->subscriberResolutionServiceId())
                : serviceHandle;
        // The casts to 32 bits come first so that a negative handle is not sign-extended. With a
        // service handle of 3 and a resolution handle of -1 the result is 0x3FFFFFFFF; without the
        // inner cast the -1 would set the upper bits too and wipe out the 3.
        const std::uint64_t handles =
            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(serviceHandle)) << 32) |
            static_cast<std::uint32_t>(resolutionHandle);
        sendResolveAndRouteRequests(group.second, identity, label, operationType, service,
                                    handles, list);
    }
    publishEventList(*d_eventPublisher, list, Actions());
}

void SubscriptionManager::routeDataSets(const RouteGroups& groups, int operationType)
{
    foundation::LockGuard guard(&d_mutex);
    for (const auto& group : groups) {
        // The service is read from the data set's tick delivery info, not from a topic, because
        // routing starts from data that is already resolved. Data sets without that info are
        // grouped under a null service.
        std::map<std::shared_ptr<const ServiceImpl>, RouteWork> byService;
        for (const auto& entry : group.second) {
            const std::shared_ptr<DataSetInfo>& dataSet = entry.second.d_dataSet;
            std::shared_ptr<const ServiceImpl> service;
            if (dataSet && dataSet->d_tickDeliveryInfo) {
                service = dataSet->d_tickDeliveryInfo->service();
            }
            byService[service].emplace(entry.first, entry.second);
        }
        for (const auto& serviceWork : byService) {
            // Without a selector the 0 is never looked up, since decideBatch then fails the batch
            // before using a handle.
            const int handle = d_endpointSelector && serviceWork.first
                                   ? d_endpointSelector->createHandle(
                                         group.first.first, serviceWork.first->serviceId())
                                   : 0;
            routeServiceDataSets(serviceWork.second, group.first.first, group.first.second,
                                 operationType, serviceWork.first, handle);
        }
    }
}

void SubscriptionManager::routeServiceDataSets(const RouteWork& work, const Identity& identity,
                                               const std::string& label, int operationType,
                                               const std::shared_ptr<const ServiceImpl>& service,
                                               int handle)
{
    foundation::LockGuard guard(&d_mutex);
    // Returns before an event list is made, so an empty batch publishes nothing.
    if (work.empty()) {
        return;
    }
    const std::shared_ptr<SimpleEventList> list = createStatusEventList(3);
    // Routing needs no separate resolution service, so the same handle fills both halves: handle 5
    // becomes (5 << 32) | 5. decideBatch recognises the equal halves and releases the handle once.
    const std::uint64_t handles =
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(handle)) << 32) |
        static_cast<std::uint32_t>(handle);
    sendRouteRequests(work, identity, label, operationType, service, handles, list);
    publishEventList(*d_eventPublisher, list, Actions());
}

// Retries the work parked without a connection, for one service or, if `service` is null, for the
// whole catalog. The returned list carries the terminations found here and is left to the caller
// to publish; failures during the resend are published by resolveAndRoute and routeDataSets
// themselves.
std::shared_ptr<SimpleEventList> SubscriptionManager::sendPendingRequests(
    const std::shared_ptr<const ServiceImpl>& service)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_DEBUG << "sendPendingRequests";
    const std::shared_ptr<SimpleEventList> list = createStatusEventList(3);
    const auto found = d_pendingRequests.find(k_NO_CONNECTION);
    if (found == d_pendingRequests.end()) {
        return list;
    }
    // The catalog is read by taking everything out; the requests of other
    // services go back in.
    const std::shared_ptr<PendingCatalog> catalog = found->second;
    PendingCatalog::ValueVector all;
    catalog->removeAll(&all);
    // The requests to resend are moved to a local vector before any is sent, because a resend can
    // be parked again under the same k_NO_CONNECTION key. Sending while walking the catalog would
    // change it underfoot and could pick up the same work again.
    std::vector<PendingRequest> taken;
    for (const PendingRequest& request : all) {
        if (!service || request.d_service == service) {
            taken.push_back(request);
        }
        else {
            catalog->add(request);
        }
    }
    // An emptied catalog is dropped before the resends start, so a batch parked again during them
    // is not erased with it.
    if (catalog->length() == 0) {
        d_pendingRequests.erase(k_NO_CONNECTION);
    }

    std::vector<std::pair<std::shared_ptr<SubscriptionInfo>, std::shared_ptr<const ServiceImpl>>>
        terminated;
    // Subscriptions that must not survive a failover are set aside while the rest is sent again.
    // They are ended after the loop, so the cancellation and its release callback do not run in
    // the middle of a batch.
    for (const PendingRequest& request : taken) {
        if (request.d_kind == PendingRequest::e_RESOLVEANDROUTE) {
            QV_LOG_DEBUG << "Resending resolveAndRouteRequest";
            SubscriptionMultimap resend;
            if (request.d_resolveAndRouteRequests) {
                for (const auto& entry : *request.d_resolveAndRouteRequests) {
                    const std::shared_ptr<SubscriptionInfo>& subscription = entry.second;
                    if (subscription->d_terminateOnFailover) {
                        QV_LOG_DEBUG << "Subscription terminated on failover (CID): "
                                     << subscription->d_correlationId
                                     << " request type: PendingRequest::RESOLVEANDROUTE";
                        terminated.emplace_back(subscription, request.d_service);
                        continue;
                    }
                    const std::optional<std::string> topic =
                        resendTopic(*subscription, request.d_operationType);
                    // The parked map held no topics, so the key is computed now from the
                    // subscription. A topic queued since the batch was parked is therefore the one
                    // used for a resubscribe.
                    if (topic) {
                        resend.emplace(*topic, subscription);
                    }
                }
            }
            // The -1 context asks for a new endpoint choice, which may send, fail or park the
            // batch again. If no entry was left to resend, resolveAndRoute returns at once.
            resolveAndRoute(resend, request.d_identity, request.d_label, request.d_operationType,
                            ConnectionContext(-1, 0));
        }
        else {
            QV_LOG_DEBUG << "Resending routeRequest";
            RouteGroups groups;
            std::map<IdentityLabelKey, std::int64_t> nextKey;
            if (request.d_routeRequests) {
                for (const auto& entry : *request.d_routeRequests) {
                    const DataSetContext& context = entry.second;
                    const std::shared_ptr<SubscriptionInfo>& subscription = context.d_subscription;
                    if (subscription->d_terminateOnFailover) {
                        QV_LOG_DEBUG << "Subscription terminated on failover (CID): "
                                     << subscription->d_correlationId
                                     << " streamId: " << context.d_dataSet->d_streamId
                                     << " streamHandle: " << context.d_dataSet->d_streamHandle
                                     << " request type: PendingRequest::ROUTE";
                        terminated.emplace_back(subscription, request.d_service);
                        continue;
                    }
                    const SubscriptionRequestInfo* info = subscription->d_requestInfo.get();
                    // The key comes from the subscription's current identity and label, not from
                    // the parked request, so one parked batch can split into several groups here.
                    const IdentityLabelKey key(
                        subscription->d_identity,
                        info && info->d_label ? *info->d_label : std::string());
                    // Numbers are counted separately for each group and start at 0. Entries
                    // falling into groups A, A, B get the keys 0 and 1 in A and 0 in B, so no two
                    // entries of a group collide.
                    groups[key].emplace(nextKey[key]++, context);
                }
            }
            routeDataSets(groups, request.d_operationType);
        }
    }
    for (const auto& entry : terminated) {
        terminateOnConnectionDown(list, entry.first, entry.second);
    }
    return list;
}

// Withdraws the resolve-and-route requests outstanding on `connection` when the service that
// resolves them fails over there, and starts them again with a new endpoint choice. Requests that
// resolve through another service stay filed.
void SubscriptionManager::failoverPendingResolveAndRoute(
    const std::shared_ptr<const ServiceImpl>& service, const ConnectionContext& connection,
    int serviceCode, StatusEventCollector* collector)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    // The code compared is that of the resolving service, which may differ from the requested one.
    // A service with id 5 and resolution id 9 matches a serviceCode of 9 and not 5; with no
    // resolution id it matches 5.
    const auto resolutionCode = [](const ServiceImpl& of) {
        return of.subscriberResolutionServiceId() ? *of.subscriberResolutionServiceId()
                                                  : of.serviceId();
    };
    if (!service || resolutionCode(*service) != serviceCode) {
        return;
    }
    const auto found = d_pendingRequests.find(connection);
    if (found == d_pendingRequests.end()) {
        return;
    }
    // Matches are copied out with their catalog handles, because the reissues and
    // finishPendingRequest change the pending requests and must not do so during forEach.
    std::vector<std::pair<int, PendingRequest>> failedOver;
    found->second->forEach([&](int handle, const PendingRequest& request) {
        if (request.d_kind == PendingRequest::e_RESOLVEANDROUTE && request.d_service &&
            resolutionCode(*request.d_service) == serviceCode) {
            failedOver.emplace_back(handle, request);
        }
    });

    struct Reissue {
        SubscriptionMultimap d_subscriptions;
        // Points into `failedOver`, which must therefore not grow, shrink or be destroyed until
        // the reissue loop has run.
        const PendingRequest* d_request;
    };
    std::vector<Reissue> reissues;
    std::vector<std::pair<std::shared_ptr<SubscriptionInfo>, std::shared_ptr<const ServiceImpl>>>
        terminated;
    for (const auto& entry : failedOver) {
        const PendingRequest& request = entry.second;
        if (!request.d_resolveAndRouteRequests) {
            continue;
        }
        for (const auto& idAndSubscription : *request.d_resolveAndRouteRequests) {
            const std::shared_ptr<SubscriptionInfo>& subscription = idAndSubscription.second;
            // A late result of the forgotten request names an unknown id.
            d_resolveAndRouteRequests.erase(idAndSubscription.first);
            // Tested after the erase above, so the outstanding request is forgotten even for a
            // cancelled subscription.
            if (subscription->d_state == SubscriptionInfo::e_CANCELLED) {
                continue;  // ended meanwhile: nothing to resolve again
            }
            if (subscription->d_terminateOnFailover) {
                QV_LOG_DEBUG << "Subscription terminated on failover (CID): "
                             << subscription->d_correlationId << " on ctx: " << connection
                             << " request type: PendingRequest::RESOLVEANDROUTE";
                terminated.emplace_back(subscription, request.d_service);
                continue;
            }
            Reissue reissue{SubscriptionMultimap(), &request};
            if (const std::optional<std::string> topic =
                    resendTopic(*subscription, request.d_operationType)) {
                // For operations without a resend topic the map stays empty, and the later
                // resolveAndRoute call returns without sending.
                reissue.d_subscriptions.emplace(*topic, subscription);
            }
            reissues.push_back(std::move(reissue));
            QV_LOG_DEBUG << "ResolveAndRoute service failover is dropping the request with the "
                            "bundler id: "
                         << idAndSubscription.first;
        }
    }
    // Each subscription gets an endpoint choice of its own.
    for (const Reissue& reissue : reissues) {
        resolveAndRoute(reissue.d_subscriptions, reissue.d_request->d_identity,
                        reissue.d_request->d_label, reissue.d_request->d_operationType,
                        ConnectionContext(-1, 0));
    }
    // The old requests are finished after the reissues, since these still read identity, label and
    // operation type from them. Requests skipped above for having no subscriptions map are
    // finished here as well.
    for (const auto& entry : failedOver) {
        finishPendingRequest(entry.first, connection);
    }
    for (const auto& entry : terminated) {
        terminateOnConnectionDown(collector->d_statusList, entry.first, entry.second);
    }
}

// Ends a subscription that does not survive a failover and reports "Connection Down" for it. The
// unnamed service parameter plays no part.
void SubscriptionManager::terminateOnConnectionDown(
    const std::shared_ptr<SimpleEventList>& list,
    const std::shared_ptr<SubscriptionInfo>& subscription,
    const std::shared_ptr<const ServiceImpl>&)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    // Callers have tested the flag already, but the state can have changed since they gathered the
    // subscription, and the same subscription may be gathered twice. Testing again here keeps it
    // from being reported twice.
    if (!subscription->d_terminateOnFailover ||
        subscription->d_state == SubscriptionInfo::e_CANCELLED) {
        return;
    }
    // A snapshot is reported through terminateSnapshotSubscription, so nothing is added to `list`
    // for it. Other subscriptions get a message that waits in the list until the caller publishes
    // it.
    if (subscription->isSnapshotSubscription()) {
        terminateSnapshotSubscription(*subscription, "SubscriptionManager", "IO_ERROR", nullptr,
                                      -1, "Connection Down", std::nullopt);
    }
    else {
        std::shared_ptr<MessageImpl> message = AdminDictionaryUtil::createMessageWithReason(
            d_adminServiceHolder->adminDictionary(), d_adminServiceHolder->allocator(), 5,
            "SubscriptionManager", "IO_ERROR", nullptr, -1, "Connection Down",
            subscription->d_correlationId);
        if (message) {
            message->setTopicString(subscription->d_requestInfo
                                        ? subscription->d_requestInfo->d_topic
                                        : nullptr);
        }
        list->appendMessage(message);
    }
    // Reported once: a later connection event finds it ended.
    subscription->d_state = SubscriptionInfo::e_CANCELLED;
    // The release callback depends on the result of remove, so an id that was no longer registered
    // is not released again. The callback runs with d_mutex held.
    if (d_subscriptionCorrelation->remove(subscription->d_correlationId)) {
        d_releaseCorrelationCb(subscription->d_correlationId);
    }
}

}  // namespace qvlink
