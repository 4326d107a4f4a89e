// The subscription manager's routable requests: whether a batch of route
// or resolve-and-route work is sent now, parked until a connection comes up
// or failed; the immediate senders; the OpenRequests of one routing step;
// and the grouping of subscriptions for the next resolve-and-route round.

#include <string>
#include <utility>

#include "src/common/labelutil.h"
#include "src/events/simpleevent.h"
#include "src/platform/endpointselector.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanagerimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "src/subscriptions/topicstringutil.h"

namespace qvlink {

namespace {

// The context under which work without a connection is parked.
const ConnectionContext k_NO_CONNECTION(-2, 0);

int sendHandleOf(std::uint64_t handles)
{
    return static_cast<int>(static_cast<std::uint32_t>(handles));
}

int connectivityHandleOf(std::uint64_t handles)
{
    return static_cast<int>(static_cast<std::uint32_t>(handles >> 32));
}

std::string serviceNameOf(const std::shared_ptr<const ServiceImpl>& service)
{
    return service ? std::string(service->name().view()) : std::string();
}

}  // namespace

void SubscriptionManager::setEndpointSelector(const std::shared_ptr<EndpointSelector>& selector)
{
    foundation::LockGuard guard(&d_mutex);
    d_endpointSelector = selector;
}

std::shared_ptr<ServiceImpl> SubscriptionManager::findService(const std::string& name) const
{
    ServiceManagerImpl* services = dynamic_cast<ServiceManagerImpl*>(d_serviceManager.get());
    return services ? services->getService(name) : nullptr;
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
    const int sendHandle = sendHandleOf(handles);
    const int connectivityHandle = connectivityHandleOf(handles);
    const int selected = selector ? selector->selectConnection(&connection, sendHandle)
                                  : EndpointSelector::NONE_AVAILABLE;
    const int filled = selector ? selector->fillConnectivity(&connectivity, connectivityHandle)
                                : EndpointSelector::NONE_AVAILABLE;
    if (selected == EndpointSelector::SELECTED &&
        (filled == EndpointSelector::SELECTED ||
         filled == EndpointSelector::NONE_ENDPOINTS_REMOVED_BELOW)) {
        std::vector<std::string> names;
        names.reserve(connectivity.size());
        for (const PointOfPresenceId& id : connectivity) {
            names.push_back(id.d_id);
        }
        send(connection, names);
        return;
    }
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
    if (selector) {
        selector->releaseHandle(sendHandle);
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
    foundation::LockGuard guard(&d_mutex);
    decideBatch(
        d_endpointSelector.get(), handles, work, operationType, service, d_logger,
        [&](const ConnectionContext& connection, const std::vector<std::string>& connectivity) {
            sendRouteRequestsNow(work, identity, label, operationType, service, connection,
                                 connectivity, handles);
        },
        [&] {
            failDataSetSubscriptionsAfterRouteFailure(
                work, operationType, makeRequestError("No connection to send routable request"),
                collector);
        },
        [&] {
            PendingRequest request;
            request.d_routeRequests = std::make_shared<RouteWork>();
            std::int64_t index = 0;
            for (const auto& entry : work) {
                request.d_routeRequests->emplace(++index, entry.second);
            }
            request.d_identity = identity;
            request.d_label = label;
            request.d_operationType = operationType;
            request.d_kind = PendingRequest::e_ROUTE;
            request.d_service = service;
            addPendingRequest(k_NO_CONNECTION, request);
        });
}

void SubscriptionManager::sendResolveAndRouteRequests(
    const SubscriptionMultimap& work, const Identity& identity, const std::string& label,
    int operationType, const std::shared_ptr<const ServiceImpl>& service, std::uint64_t handles,
    const std::shared_ptr<SimpleEventList>& collector)
{
    foundation::LockGuard guard(&d_mutex);
    decideBatch(
        d_endpointSelector.get(), handles, work, operationType, service, d_logger,
        [&](const ConnectionContext& connection, const std::vector<std::string>& connectivity) {
            sendResolveAndRouteRequestsNow(work, identity, label, operationType, service,
                                           connection, connectivity, handles);
        },
        [&] {
            failSubscriptionsAfterResolveFailure(
                work, operationType, makeRequestError("No connection to send routable request"),
                collector);
        },
        [&] {
            PendingRequest request;
            request.d_resolveAndRouteRequests = std::make_shared<SubscriptionMultimap>();
            int index = 0;
            for (const auto& entry : work) {
                request.d_resolveAndRouteRequests->emplace(std::to_string(++index),
                                                           entry.second);
            }
            request.d_identity = identity;
            request.d_label = label;
            request.d_operationType = operationType;
            request.d_kind = PendingRequest::e_RESOLVEANDROUTE;
            request.d_service = service;
            addPendingRequest(k_NO_CONNECTION, request);
        });
}

void SubscriptionManager::sendRouteRequestsNow(const RouteWork& work, const Identity& identity,
                                               const std::string& label, int operationType,
                                               const std::shared_ptr<const ServiceImpl>& service,
                                               const ConnectionContext& connection,
                                               const std::vector<std::string>& connectivity,
                                               std::optional<std::uint64_t> handles)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    // Made first, so that the handles are released also when nothing is
    // sent.
    auto routingContext = std::make_shared<RoutingContext>();
    routingContext->d_identity = identity;
    routingContext->d_label = label;
    routingContext->d_connectionContext = connection;
    routingContext->d_connectivity = connectivity;
    routingContext->d_operationType = operationType;
    routingContext->d_service = service;
    routingContext->d_selectorHandles = handles;
    routingContext->d_endpointSelector = d_endpointSelector;
    if (work.empty()) {
        QV_LOG_WARN << "Empty routable request is not sent.";
        return;
    }
    for (const auto& entry : work) {
        submitRouteRequest(entry.second, identity, label, routingContext, connection);
    }
    QV_LOG_DEBUG << "Send routable request to " << connection;
    d_bundler->flush();
}

void SubscriptionManager::sendResolveAndRouteRequestsNow(
    const SubscriptionMultimap& work, const Identity& identity, const std::string& label,
    int operationType, const std::shared_ptr<const ServiceImpl>& service,
    const ConnectionContext& connection, const std::vector<std::string>& connectivity,
    std::optional<std::uint64_t> handles)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    auto routingContext = std::make_shared<RoutingContext>();
    routingContext->d_identity = identity;
    routingContext->d_label = label;
    routingContext->d_connectionContext = connection;
    routingContext->d_connectivity = connectivity;
    routingContext->d_operationType = operationType;
    routingContext->d_service = service;
    routingContext->d_selectorHandles = handles;
    routingContext->d_endpointSelector = d_endpointSelector;
    if (work.empty()) {
        QV_LOG_WARN << "Empty routable request is not sent.";
        return;
    }
    // The copy kept for a connection loss names each subscription by the
    // result id of its request.
    PendingRequest copy;
    copy.d_resolveAndRouteRequests = std::make_shared<SubscriptionMultimap>();
    copy.d_identity = identity;
    copy.d_label = label;
    copy.d_operationType = operationType;
    copy.d_kind = PendingRequest::e_RESOLVEANDROUTE;
    copy.d_service = service;
    routingContext->d_outstandingResults =
        std::make_shared<std::atomic<int>>(static_cast<int>(work.size()));
    for (const auto& entry : work) {
        const std::int64_t resultId = submitResolveAndRouteRequest(
            entry.first, entry.second, identity, label, operationType, routingContext, connection);
        copy.d_resolveAndRouteRequests->emplace(std::to_string(resultId), entry.second);
    }
    routingContext->d_pendingRequestId = addPendingRequest(connection, copy);
    QV_LOG_DEBUG << "Send routable request to " << connection;
    d_bundler->flush();
}

void SubscriptionManager::openDataSets(const OpenGroups& groups, int operationType)
{
    foundation::LockGuard guard(&d_mutex);
    for (const auto& group : groups) {
        const std::string label = group.first.second;
        for (const auto& serviceWork : group.second) {
            const int handle =
                d_endpointSelector
                    ? d_endpointSelector->createHandle(group.first.first,
                                                       serviceWork.first->serviceId())
                    : 0;
            sendOpenRequests(serviceWork.second, group.first.first, label, operationType,
                             serviceWork.first, handle);
        }
    }
}

void SubscriptionManager::sendOpenRequests(const OpenWork& work, const Identity& identity,
                                           const std::string& label, int operationType,
                                           const std::shared_ptr<const ServiceImpl>& service,
                                           int handle)
{
    foundation::LockGuard guard(&d_mutex);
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
            item.disableSubscriptionData =
                context.d_subscription && context.d_subscription->isSnapshotSubscription();
            const std::int64_t resultId =
                d_bundler->addOpen(item, identity, connectionWork.first, featureUsage);
            d_openRequests.emplace(resultId,
                                   OpenRequestRecord{connectionWork.first, context, shared});
            added = true;
        }
    }
    if (added) {
        d_bundler->flush();
    }
}

void SubscriptionManager::addToResolutionGroup(
    ResolutionGroups* groupsByServiceName, IdentityLabelGroups* openServiceGroups,
    const std::shared_ptr<SubscriptionInfo>& subscription)
{
    foundation::LockGuard guard(&d_mutex);
    if (subscription->d_pendingList.empty() || !subscription->d_pendingList.front()) {
        return;
    }
    const SubscriptionRequestInfo& request = *subscription->d_pendingList.front();
    const std::string topic = request.d_topic ? *request.d_topic : std::string();
    const std::string serviceName = TopicStringUtil::serviceNameOf(topic.c_str());
    const std::string label = request.d_label ? *request.d_label : std::string();
    IdentityLabelGroups& target =
        findService(serviceName) ? *openServiceGroups : (*groupsByServiceName)[serviceName];
    target[IdentityLabelKey(subscription->d_identity, label)].emplace(topic, subscription);
}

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

}  // namespace qvlink
