// The subscription manager's reroute preparation and failover by service
// code: which data sets get a replacement routed anew (and which are left
// to the update already running on them), and what a service code's
// failover moves: subscriptions sent directly are desubscribed where they
// were and sent again; routed data sets on connections that no longer
// offer the code are rerouted.

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "src/events/eventimpl.h"
#include "src/events/eventpublisher.h"
#include "src/events/simpleevent.h"
#include "src/platform/platformproxy.h"
#include "src/platform/serviceavailabilitymapimpl.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanager.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "src/subscriptions/topicstringutil.h"

namespace qvlink {

namespace {

// Only the platform id and the number count, so two contexts that differ in anything else are
// still treated as the same connection.
bool sameRerouteConnection(const ConnectionContext& lhs, const ConnectionContext& rhs)
{
    return lhs.platformId() == rhs.platformId() && lhs.number() == rhs.number();
}

// A data set without delivery info or service yields -1, so collectFailoverDataSets does not match
// it to an ordinary service code.
int rerouteServiceCode(const DataSetInfo& dataSet)
{
    return dataSet.d_tickDeliveryInfo && dataSet.d_tickDeliveryInfo->service()
               ? dataSet.d_tickDeliveryInfo->service()->serviceId()
               : -1;
}

// A missing label and an empty one both give an empty string, so such subscriptions share a group
// when their identities are equal.
std::string rerouteLabel(const SubscriptionInfo& subscription)
{
    return subscription.d_requestInfo && subscription.d_requestInfo->d_label
               ? *subscription.d_requestInfo->d_label
               : std::string();
}

}  // namespace

// ---- Reroute preparation ----

void SubscriptionManager::preprocessReroute(StatusEventCollector* collector,
                                            const AffectedDataSets& subscriptions,
                                            int operationType, bool resetStreams)
{
    // The loop only prepares: it builds replacements and sorts them by identity and label. Routing
    // happens once at the end, for all groups together, with the mutex still held.
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_DEBUG << "Preprocess reroute. Operation type: " << operationType;
    const int kind = operationType == e_FAILOVER ? DataSetInfo_OngoingUpdate::e_FAILOVER
                                                 : DataSetInfo_OngoingUpdate::e_REROUTE;
    RouteGroups work;
    // Numbers every replacement of this call.
    std::int64_t index = 0;
    for (const auto& entry : subscriptions) {
        const std::shared_ptr<SubscriptionInfo>& subscription = entry.first;
        const std::vector<std::shared_ptr<DataSetInfo>>& dataSets = entry.second;
        if (subscription->d_routingMode == 1) {
            continue;  // sent directly: its failover is by service code
        }
        // A subscription reported as terminated here gets no replacements, and the stream reset
        // further down is skipped for it too.
        if (terminatedOnFailover(collector->d_statusList, subscription,
                                 operationType == e_FAILOVER ? "Failover" : "Update route")) {
            continue;
        }
        // The lookup creates the group if it is new, even when no data set ends up in it; the
        // erase at the end of the loop body undoes that. A group may already hold entries from an
        // earlier subscription with the same key.
        RouteWork& group = work[IdentityLabelKey(subscription->d_identity, rerouteLabel(*subscription))];
        for (const std::shared_ptr<DataSetInfo>& dataSet : dataSets) {
            const int current =
                dataSet->d_ongoingUpdate ? dataSet->d_ongoingUpdate->d_operation : 0;
            if (current == DataSetInfo_OngoingUpdate::e_NONE) {
                // Leaving state 0 keeps a later failover from picking this data set again, since
                // collectFailoverDataSets takes only data sets in state 0.
                dataSet->d_state = 1;
                const TickDeliveryInfo* old = dataSet->d_tickDeliveryInfo.get();
                // The replacement gets its own delivery info with the old one's contents, because
                // the registries remove entries by the object's address and the old and new
                // streams must be told apart. With no old info, the subscription's correlation id
                // and empty lists are used.
                auto delivery = std::allocate_shared<const TickDeliveryInfo>(
                    foundation::StlAllocator<TickDeliveryInfo>(d_allocator_p),
                    old ? old->correlationId() : subscription->d_correlationId,
                    old ? old->service() : nullptr,
                    old ? old->eventFilters() : TickDeliveryInfo::EventFilters(),
                    old ? old->contentTransforms() : TickDeliveryInfo::ContentTransforms(),
                    old ? old->permissions() : TickDeliveryInfo::PermissionsList());
                // The replacement keeps the UTS and the client stream id but not the connection,
                // which starts as a placeholder because the new route is not known yet.
                std::shared_ptr<DataSetInfo> replacement = std::allocate_shared<DataSetInfo>(
                    foundation::StlAllocator<DataSetInfo>(d_allocator_p), std::move(delivery),
                    dataSet->d_uts, dataSet->d_clientStreamId, ConnectionContext(-1, 0), -1, -1,
                    subscription->isSnapshotSubscription() ? 2 : 1);
                // The link runs both ways: the old data set records its replacement, and the group
                // entry names the data set being replaced. The index runs on across groups, so two
                // subscriptions with two data sets each use 0 to 3 even when their groups differ.
                dataSet->startUpdate(kind, {replacement});
                group.emplace(index++, DataSetContext{replacement, subscription, {dataSet}});
            }
            else {
                std::ostringstream name;
                DataSetInfo_OngoingUpdate::printOperation(name, current);
                QV_LOG_DEBUG << "Ignore reroute for DataSet (UTS: " << dataSet->d_uts << "). "
                             << "Current ongoing operation: " << name.str();
            }
        }
        // The reset covers the whole list passed in for the subscription, including data sets
        // skipped above because an update was already running on them.
        if (resetStreams) {
            // The streams are gone with their connection: out of every
            // registry (before their ids are forgotten), then reported.
            removeFromDeliveryRegistries(&collector->d_actions, subscription, dataSets);
            for (const std::shared_ptr<DataSetInfo>& dataSet : dataSets) {
                d_dataSetRegistry->remove(
                    SubscriptionManager_DataSetRegistry::Pair(dataSet, subscription));
                dataSet->d_streamId = -1;
                dataSet->d_streamHandle = -1;
            }
            collector->addMessage(
                deactivateStreams(subscription, dataSets, "Subscription failover", std::nullopt),
                subscription->isSnapshotSubscription());
        }
        if (group.empty()) {
            work.erase(IdentityLabelKey(subscription->d_identity, rerouteLabel(*subscription)));
        }
    }
    routeDataSets(work, operationType);
}

// ---- Failover by service code ----

void SubscriptionManager::failoverSubscriptions(
    std::map<IdentityLabelKey, SubscriptionMultimap>* direct, AffectedDataSets* dataSets,
    int serviceCode)
{
    // Returning early leaves both outputs as the caller passed them. Direct subscriptions are
    // judged by the service named in their topic, routed ones by the service of each data set.
    foundation::LockGuard guard(&d_mutex);
    std::vector<std::shared_ptr<SubscriptionInfo>> live;
    d_subscriptionCorrelation->collect(&live);
    if (live.empty()) {
        return;
    }
    // Without an availability map this list stays empty, and each active routed data set of the
    // service code then counts as no longer offered and is rerouted.
    std::vector<ConnectionContext> offering;
    if (d_serviceAvailabilityMap) {
        d_serviceAvailabilityMap->availableConnections(&offering, {serviceCode});
    }
    const std::shared_ptr<ServiceImpl> service =
        d_serviceManager ? d_serviceManager->findServiceById(serviceCode) : nullptr;
    // Stays (-1, 0) when the service is unknown and becomes the null connection when the service
    // has none. Either way a subscription on a real connection differs from it and is moved.
    ConnectionContext chosen(-1, 0);
    if (service) {
        chosen = findConnectionForService(service, nullptr);
    }

    DesubscriptionMap desubscriptions;
    std::vector<std::shared_ptr<DataSetInfo>> removed;
    for (const std::shared_ptr<SubscriptionInfo>& subscription : live) {
        if (subscription->d_state == SubscriptionInfo::e_NEW) {
            continue;
        }
        if (subscription->d_routingMode == 1) {
            const std::shared_ptr<ServiceImpl> own = findService(
                TopicStringUtil::serviceNameOf(subscription->subscriptionString().c_str()));
            if (own && own->serviceId() == serviceCode) {
                failoverLegacySubscription(direct, &desubscriptions, &removed, subscription,
                                           chosen);
            }
            continue;
        }
        collectFailoverDataSets(dataSets, subscription, offering, serviceCode);
    }
    // Desubscriptions leave before failover sends the same topics again, as that happens only
    // after this method returns. Connections already down are skipped, since nothing can be sent
    // on them.
    for (const auto& entry : desubscriptions) {
        if (d_platformProxy && d_platformProxy->isConnected(entry.first)) {
            sendDesubscriptionRequests(entry.second, entry.first);
        }
    }
    if (!removed.empty()) {
        // Ticks already queued are matched before the removal applies.
        std::vector<std::shared_ptr<const TickDeliveryInfo>> receivers;
        // Holding shared pointers in the queued action keeps each delivery info alive until the
        // action runs, so the raw pointers used as registry keys stay valid.
        for (const std::shared_ptr<DataSetInfo>& dataSet : removed) {
            receivers.push_back(dataSet->d_tickDeliveryInfo);
        }
        Actions actions{[registry = d_deliveryRegistry, receivers] {
            for (const std::shared_ptr<const TickDeliveryInfo>& receiver : receivers) {
                registry->remove(receiver.get());
            }
        }};
        // No status message is added to this event list; it serves to carry the removal through
        // the event queue in order.
        publishEventList(*d_eventPublisher,
                         createStatusEventList(EventImpl::SUBSCRIPTION_STATUS), actions);
    }
}

void SubscriptionManager::failoverLegacySubscription(
    std::map<IdentityLabelKey, SubscriptionMultimap>* direct, DesubscriptionMap* desubscriptions,
    std::vector<std::shared_ptr<DataSetInfo>>* removed,
    const std::shared_ptr<SubscriptionInfo>& subscription, const ConnectionContext& chosen)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    // A subscription already on the chosen connection is left alone, with neither a desubscription
    // nor a new request.
    if (sameRerouteConnection(subscription->d_connectionContext, chosen)) {
        return;
    }
    // A subscription in another state skips this block: it is only queued to be sent again, with
    // no stream to close.
    if (subscription->d_state == SubscriptionInfo::e_SUBSCRIBED) {
        if (subscription->d_dataSets.size() != 1) {
            QV_LOG_WARN << "Unexpected number of datasets (" << subscription->d_dataSets.size()
                        << ") in legacy subscription to " << subscription->subscriptionString();
            // With no data set there is no stream to close, and the return also means the
            // subscription is not queued to be sent again.
            if (subscription->d_dataSets.empty()) {
                return;
            }
        }
        const std::shared_ptr<DataSetInfo> dataSet = subscription->d_dataSets.front();
        (*desubscriptions)[dataSet->d_connectionContext].push_back(dataSet->d_streamHandle);
        // Only a data set that was really taken out of the subscription registry is passed on, so
        // the delayed delivery removal covers just those.
        if (d_subscriptionRegistry->remove(dataSet->d_tickDeliveryInfo.get()) == 0) {
            removed->push_back(dataSet);
        }
        d_dataSetRegistry->remove(SubscriptionManager_DataSetRegistry::Pair(dataSet, subscription));
        dataSet->d_state = 3;
    }
    (*direct)[IdentityLabelKey(subscription->d_identity, rerouteLabel(*subscription))].emplace(
        subscription->subscriptionString(), subscription);
}

// Suppose the code is offered on connections A and B: a data set on B stays where it is, while one
// on C is collected. The map entry is created only when a data set qualifies, so an empty map
// tells failover that there is nothing to reroute.
void SubscriptionManager::collectFailoverDataSets(
    AffectedDataSets* dataSets, const std::shared_ptr<SubscriptionInfo>& subscription,
    const std::vector<ConnectionContext>& offering, int serviceCode)
{
    if (subscription->d_state != SubscriptionInfo::e_SUBSCRIBED) {
        return;
    }
    for (const std::shared_ptr<DataSetInfo>& dataSet : subscription->d_dataSets) {
        if (dataSet->d_state != 0 || rerouteServiceCode(*dataSet) != serviceCode) {
            continue;
        }
        const bool stillOffered =
            std::any_of(offering.begin(), offering.end(), [&](const ConnectionContext& each) {
                return sameRerouteConnection(each, dataSet->d_connectionContext);
            });
        if (!stillOffered) {
            (*dataSets)[subscription].push_back(dataSet);
        }
    }
}

}  // namespace qvlink
