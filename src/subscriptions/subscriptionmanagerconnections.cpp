// The subscription manager's connection events: what a lost connection
// does to the subscriptions and data sets on it, the resending of waiting
// requests when a connection reaches a point of presence, and the
// activation and deactivation of data sets with their stream notices.

#include <sstream>
#include <string>

#include "src/elements/messageimpl.h"
#include "src/events/eventpublisher.h"
#include "src/events/simpleevent.h"
#include "src/platform/endpointselector.h"
#include "src/platform/platformproxy.h"
#include "src/services/admindictionaryutil.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "src/subscriptions/topicstringutil.h"

namespace qvlink {

namespace {

// Two contexts name the same connection when platform id and number both agree; a difference in
// either one is enough to tell them apart.
bool sameConnection(const ConnectionContext& lhs, const ConnectionContext& rhs)
{
    return lhs.platformId() == rhs.platformId() && lhs.number() == rhs.number();
}

}  // namespace

// A null message is ignored, so callers can pass the result of an activation or deactivation
// straight in. The chosen list is used without a null check, so the collector must come from
// makeStatusEventCollector() and not be a default-constructed one.
void SubscriptionManager::StatusEventCollector::addMessage(
    const std::shared_ptr<MessageImpl>& message, bool isRequestTemplate)
{
    if (message) {
        (isRequestTemplate ? d_adminList : d_statusList)->appendMessage(message);
    }
}

SubscriptionManager::StatusEventCollector SubscriptionManager::makeStatusEventCollector() const
{
    StatusEventCollector collector;
    collector.d_statusList = createStatusEventList(3);
    collector.d_adminList = createStatusEventList(1);
    return collector;
}

// The collected actions travel with the status list alone. The admin list goes out with an empty
// Actions object, so the same actions are not handed to the publisher twice.
void SubscriptionManager::publishCollector(StatusEventCollector* collector)
{
    publishEventList(*d_eventPublisher, collector->d_statusList, collector->d_actions);
    publishEventList(*d_eventPublisher, collector->d_adminList, Actions());
}

// Activates the data sets first and then builds the message that announces them. Nothing is
// published here: the message is returned for the caller to publish, and a snapshot template gets
// its own kind of announcement instead of a stream notice.
std::shared_ptr<MessageImpl> SubscriptionManager::activateAndAnnounce(
    Actions* actions, const std::shared_ptr<SubscriptionInfo>& subscription,
    const std::vector<std::shared_ptr<DataSetInfo>>& dataSets, const std::string& reason,
    const RequestGuid& requestId)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    activateDataSets(actions, subscription, dataSets, requestId);

    if (subscription->isSnapshotSubscription()) {
        // The template's first recap: it serves the requests sent while
        // the template was pending.
        return announceTemplateAvailable(*subscription, dataSets, subscription->d_dataSets,
                                         requestId);
    }

    return announceStreamsChange(true, subscription, dataSets, reason, requestId);
}

// Groups the connection's data sets by owning subscription. Pairs (D1, S1), (D2, S1) and (D3, S2)
// give S1 -> {D1, D2} and S2 -> {D3}. The map is ordered by pointer, so callers must not read a
// subscription order into it.
std::map<std::shared_ptr<SubscriptionInfo>, std::vector<std::shared_ptr<DataSetInfo>>>
SubscriptionManager::collectSubscribedDataSets(const ConnectionContext& connection) const
{
    // connectionDown() calls this with d_mutex already held, so the mutex has to let the thread
    // that owns it lock it again.
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    std::map<std::shared_ptr<SubscriptionInfo>, std::vector<std::shared_ptr<DataSetInfo>>> result;
    SubscriptionManager_DataSetRegistry::Pairs pairs;
    d_dataSetRegistry->getDataSets(&pairs, connection);
    for (const SubscriptionManager_DataSetRegistry::Pair& pair : pairs) {
        if (isSubscribedPair(pair, connection)) {
            result[pair.second].push_back(pair.first);
        }
    }
    return result;
}

// A pair in another state is logged and left out of the result, and the remaining pairs are still
// collected.
bool SubscriptionManager::isSubscribedPair(const SubscriptionManager_DataSetRegistry::Pair& pair,
                                           const ConnectionContext& connection) const
{
    QV_LOG_SET_HOLDER(d_logger);
    if (pair.second->d_state == SubscriptionInfo::e_SUBSCRIBED) {
        return true;
    }
    QV_LOG_WARN << "Found subscription not in SUBSCRIBED state in data set registry ["
                << " Topic=" << pair.second->subscriptionString()
                << " State=" << pair.second->d_state << " StreamId=" << pair.first->d_streamId
                << " StreamHandle=" << pair.first->d_streamHandle << " Connection=" << connection
                << "]";
    return false;
}

// Takes one of two paths. A clustered connection has its streams rerouted and published under the
// mutex. For other connections each live subscription is matched against the lost connection, and
// the resulting messages are published once the mutex is released, which is why the collector is
// declared outside the locked block.
void SubscriptionManager::connectionDown(const ConnectionContext& context)
{
    StatusEventCollector collector;
    {
        foundation::LockGuard guard(&d_mutex);
        if (refuseAfterStop("connectionDown")) {
            return;
        }
        QV_LOG_SET_HOLDER(d_logger);
        QV_LOG_DEBUG << "Connection Down: " << context;
        // The selector is told ahead of both paths, so it learns of the loss even when no
        // subscription is live.
        if (d_endpointSelector) {
            d_endpointSelector->connectionDown(context);
        }

        if (clusterInstanceId(nullptr, context) == 0) {
            // A clustered connection: its streams fail over to another
            // instance, published while the mutex is held.
            const auto subscribed = collectSubscribedDataSets(context);
            // The data sets had to be collected before this call, because it removes the
            // connection from the registry that the collection reads.
            d_dataSetRegistry->removeConnection(context);
            StatusEventCollector failover = makeStatusEventCollector();
            preprocessReroute(&failover, subscribed, e_FAILOVER, true);
            publishCollector(&failover);
            return;
        }

        // The loop walks this local list, whose shared pointers keep each subscription alive while
        // it is being terminated.
        std::vector<std::shared_ptr<SubscriptionInfo>> live;
        d_subscriptionCorrelation->collect(&live);
        if (live.empty()) {
            return;
        }
        collector = makeStatusEventCollector();
        for (const std::shared_ptr<SubscriptionInfo>& subscription : live) {
            if (subscription->d_state == SubscriptionInfo::e_SUBSCRIBED &&
                !subscription->d_dataSets.empty()) {
                // The first data set alone decides which connection the subscription is on. The
                // pointer is copied because its service is still needed after deactivateDataSets()
                // has run.
                const std::shared_ptr<DataSetInfo> first = subscription->d_dataSets.front();
                if (!sameConnection(first->d_connectionContext, context)) {
                    continue;
                }
                // The deactivation notice is added before the termination step receives the status
                // list, so for an ordinary subscription the notice comes first in the event.
                collector.addMessage(deactivateDataSets(&collector.d_actions, subscription,
                                                        {first}, "Subscription failover",
                                                        std::nullopt),
                                     subscription->isSnapshotSubscription());
                terminateOnConnectionDown(
                    collector.d_statusList, subscription,
                    first->d_tickDeliveryInfo ? first->d_tickDeliveryInfo->service() : nullptr);
                continue;
            }
            // Any other state, and a SUBSCRIBED subscription left without
            // data sets: its last routable request tells where it was.
            if (sameConnection(subscription->d_connectionContext, context)) {
                // With no data set to supply the service, it is looked up by the service name in
                // the subscription string.
                terminateOnConnectionDown(
                    collector.d_statusList, subscription,
                    findService(
                        TopicStringUtil::serviceNameOf(subscription->subscriptionString().c_str())));
            }
        }
    }
    publishCollector(&collector);
}

// Pending requests are sent only when the connection has a point of presence. The messages that
// sending produces are gathered under the mutex and published after it is released.
void SubscriptionManager::connectionUp(const ConnectionContext& context)
{
    std::shared_ptr<SimpleEventList> list;
    {
        foundation::LockGuard guard(&d_mutex);
        if (refuseAfterStop("connectionUp")) {
            return;
        }
        QV_LOG_SET_HOLDER(d_logger);
        QV_LOG_DEBUG << "Connection Up: " << context;
        if (d_endpointSelector) {
            d_endpointSelector->connectionUp();
        }
        if (!hasPointOfPresence(context)) {
            return;
        }
        list = sendPendingRequests(nullptr);
    }
    // The check covers both a null list and one without messages, so no empty event reaches the
    // publisher.
    if (list && !list->messages().empty()) {
        d_eventPublisher->publish(list);
    }
}

}  // namespace qvlink
