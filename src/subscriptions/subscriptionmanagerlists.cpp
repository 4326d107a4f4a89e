// The subscription manager's processing of a subscription list: every
// entry is checked and its string completed and refused when reserved
// before anything is registered; the new subscriptions are grouped by
// whether their service is open, their correlation ids registered all or
// none, the services not open yet opened for them, and those of open
// services sent. A resubscription list is checked whole before any
// subscription's queue changes.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/logging/log.h"
#include "foundation/system/assert.h"
#include "include/qvlink/qvlink.h"
#include "src/common/errorutil.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "src/subscriptions/topicstringutil.h"

namespace qvlink {

// Fills in the session's default service and topic prefix. New subscriptions and resubscriptions
// both go through here, so the same input gives the same topic on either path.
std::shared_ptr<const std::string> SubscriptionManager::normalizeSubscriptionString(
    const std::shared_ptr<const std::string>& text) const
{
    return completeSubscriptionString(text, d_sessionParameters.d_defaultSubscriptionService,
                                      d_sessionParameters.d_defaultTopicPrefix);
}

// Expects a completed, non-null string. Because callers complete the string first, a topic that
// becomes reserved only through the session defaults is refused as well. Returns 0 for an allowed
// topic, otherwise the code of the error it sets.
int SubscriptionManager::refuseReservedTopic(const std::shared_ptr<const std::string>& topic) const
{
    if (!TopicStringUtil::isReservedTopic(topic)) {
        return 0;
    }
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_WARN << "Trevanix Reserved subscription string: " << *topic;
    return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                     "Trevanix Reserved subscription string: %s", topic->c_str());
}

// Checks one entry, builds its subscription and files it twice: once by whether its service is
// open, and once in the list of everything processed. No correlation id is registered here, so
// when a later entry fails the caller can simply drop the maps.
int SubscriptionManager::processSubscription(
    NotOpenServices* noServiceMap, SubscriptionMultimap* serviceMap,
    SubscriptionMultimap* subInfoList, OpenedServices* openedServices,
    const SubscriptionListImpl::Entry& entry, const Identity& identity,
    const std::shared_ptr<const std::string>& label,
    const std::shared_ptr<SnapshotContext>& snapshotContext)
{
    QV_ASSERT_OPT(noServiceMap && "noServiceMap");
    QV_ASSERT_OPT(serviceMap && "serviceMap");
    QV_ASSERT_OPT(subInfoList && "subInfoList");
    QV_ASSERT_OPT(openedServices && "openedServices");
    foundation::LockGuard guard(&d_mutex);
    // A new subscription has no predecessor to look up, hence the null output and the false flag;
    // processResubscriptions() passes true and receives the existing subscription.
    int rc = checkCorrelation(nullptr, entry, false);
    if (rc != 0) {
        return rc;
    }
    const std::shared_ptr<const std::string> topic =
        normalizeSubscriptionString(entry.d_subscriptionString);
    rc = refuseReservedTopic(topic);
    if (rc != 0) {
        return rc;
    }
    auto request = std::make_shared<SubscriptionRequestInfo>();
    request->d_topic = topic;
    request->d_resolved = entry.d_isResolved ? 1 : 0;
    request->d_label = label;
    // The internal subscription-failover switch is always on, so only the
    // entry's own flag asks for termination on failover.
    auto subscription = std::allocate_shared<SubscriptionInfo>(
        foundation::StlAllocator<SubscriptionInfo>(d_allocator_p), std::move(request),
        entry.d_correlationId, identity, entry.d_terminateOnFailover, snapshotContext);

    const std::string serviceName = TopicStringUtil::serviceNameOf(topic->c_str());
    // The maps are multimaps, so two entries with the same topic but different correlation ids
    // both survive as separate subscriptions.
    if (findService(serviceName)) {
        serviceMap->emplace(*topic, subscription);
        openedServices->insert(serviceName);
    }
    else {
        // The first topic of an unopened service creates a null pointer under that name, which is
        // then given a map. Further topics of the service join that map, so the service is opened
        // once for all of them.
        std::shared_ptr<SubscriptionMultimap>& waiting = (*noServiceMap)[serviceName];
        if (!waiting) {
            waiting = std::make_shared<SubscriptionMultimap>();
        }
        waiting->emplace(*topic, subscription);
    }
    // This list takes the subscription whichever branch was chosen, since correlation ids are
    // registered for both kinds together.
    subInfoList->emplace(*topic, subscription);
    return 0;
}

// Works in phases: check every entry, register the ids, hand over ownership, then open services
// and send. Until the hand-over a failure returns an error and the ids stay with the caller; after
// it the function returns 0, so no step below may report failure through the result.
int SubscriptionManager::processSubscriptions(OpenedServices* openedServices,
                                              const SubscriptionListImpl& list,
                                              const Identity& identity,
                                              const std::string& label,
                                              const std::shared_ptr<SnapshotContext>& snapshotContext,
                                              const ConnectionContext& connection,
                                              CorrelationRegistrations* registrations)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    NotOpenServices notOpen;
    SubscriptionMultimap open;
    SubscriptionMultimap processed;
    const std::shared_ptr<const std::string> sharedLabel =
        std::make_shared<const std::string>(label);

    // The first refused entry ends the whole list. The subscriptions built so far are held by the
    // local maps alone and go away with them.
    for (const SubscriptionListImpl::Entry& entry : list.entries()) {
        const int rc = processSubscription(&notOpen, &open, &processed, openedServices, entry,
                                           identity, sharedLabel, snapshotContext);
        if (rc != 0) {
            QV_LOG_WARN << "Failed to process subscriptions";
            return rc;
        }
    }

    if (registerCorrelations(processed.begin(), processed.end()) != 0) {
        QV_LOG_WARN << "Failed to register correlations";
        return ErrorUtil::setError(QVLINK_ERROR_INTERNAL_ERROR, "Failed to register correlations");
    }
    // The one place where the ids become the manager's: from here on each
    // is released as its subscription ends, never by the caller.
    registrations->handOver();

    // Each service is opened once with all the subscriptions waiting for it: three topics on one
    // service and one on another make two calls.
    for (const auto& service : notOpen) {
        openServiceToSubscribe(service.first, *service.second, identity, label, connection);
    }

    if (!open.empty()) {
        // This call may remove entries from the map, which is why emptiness is tested a second
        // time before anything is sent.
        dropSubscriptionsWithoutSchema(&open);
        if (!open.empty()) {
            // Without points of presence the requests are sent directly; otherwise they are
            // dispatched with the connection the caller named.
            if (pointOfPresenceIds()->empty()) {
                sendSubscriptionRequests(open, identity, label);
            }
            else {
                dispatchSubscriptions(open, identity, label, e_SUBSCRIBE, connection);
            }
        }
    }
    return 0;
}

// Checks the complete list in a first pass and queues the requests in a second, so a bad entry
// leaves every subscription as it was. Nothing is sent here: the two output maps receive the
// subscriptions whose request can go now, grouped by identity, for the caller to send.
int SubscriptionManager::processResubscriptions(NotOpenIdentityGroups* noServiceMap,
                                                IdentityGroups* serviceMap,
                                                OpenedServices* openedServices,
                                                const SubscriptionListImpl& list,
                                                const std::string& label,
                                                const int* resubscriptionId)
{
    foundation::LockGuard guard(&d_mutex);
    std::vector<std::shared_ptr<SubscriptionInfo>> subscriptions;
    std::vector<std::shared_ptr<const std::string>> topics;
    subscriptions.reserve(list.size());
    topics.reserve(list.size());

    // Every entry is checked before any subscription is touched.
    for (const SubscriptionListImpl::Entry& entry : list.entries()) {
        std::shared_ptr<SubscriptionInfo> existing;
        int rc = checkCorrelation(&existing, entry, true);
        if (rc != 0) {
            return rc;
        }
        std::shared_ptr<const std::string> topic =
            normalizeSubscriptionString(entry.d_subscriptionString);
        rc = refuseReservedTopic(topic);
        if (rc != 0) {
            return rc;
        }
        // Both vectors grow together, one element per entry. The second pass depends on this,
        // using the same index for the subscription, its topic and list.entryAt().
        subscriptions.push_back(std::move(existing));
        topics.push_back(std::move(topic));
    }

    const std::shared_ptr<const std::string> sharedLabel =
        std::make_shared<const std::string>(label);
    // The id is copied, so the caller's pointer is not needed after the call; a null pointer means
    // the requests carry no id.
    const std::optional<std::int32_t> id =
        resubscriptionId ? std::optional<std::int32_t>(*resubscriptionId) : std::nullopt;

    for (std::size_t i = 0; i < subscriptions.size(); ++i) {
        const std::shared_ptr<SubscriptionInfo>& subscription = subscriptions[i];
        const std::shared_ptr<const std::string>& topic = topics[i];
        const SubscriptionListImpl::Entry& entry = list.entryAt(i);
        const std::string serviceName = TopicStringUtil::serviceNameOf(topic->c_str());
        const std::shared_ptr<ServiceImpl> service = findService(serviceName);
        // The request is queued before the count is tested, so a count of 1 means that this
        // request is the only one. If the same idle subscription appears twice in the list, the
        // first entry sees 1 and is grouped to be sent, while the second sees 2 and stays queued.
        subscription->enqueueRequest(topic, entry.d_isResolved ? 1 : 0, sharedLabel, id);
        // Sent now only when SUBSCRIBED and no earlier resubscription is
        // outstanding; otherwise it waits for the one before it.
        if (subscription->d_state != SubscriptionInfo::e_SUBSCRIBED ||
            subscription->pendingCount() != 1) {
            continue;
        }
        IdentityGroups* groups = nullptr;
        if (service) {
            // The service is recorded only for a request that goes out now, as requests that have
            // to wait have already left the loop body.
            openedServices->insert(serviceName);
            groups = serviceMap;
        }
        else {
            groups = &(*noServiceMap)[serviceName];
        }
        (*groups)[subscription->d_identity].emplace(*topic, subscription);
    }
    return 0;
}

}  // namespace qvlink
