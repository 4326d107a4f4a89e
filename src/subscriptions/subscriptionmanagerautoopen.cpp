// The subscription manager's service auto-open: subscriptions and
// resubscriptions of a service that is not open yet wait for the service
// manager to open it. The completion of the open ends or fails them, or
// checks that their service has a schema and sends them, directly when the
// session has no point of presence and resolved and routed otherwise.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/logging/severity.h"
#include "src/common/lifetimeguard.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventimpl.h"
#include "src/events/eventpublisher.h"
#include "src/events/simpleevent.h"
#include "src/services/admindictionaryutil.h"
#include "src/services/adminserviceholder.h"
#include "src/services/servicemanager.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "src/subscriptions/topicstringutil.h"

namespace qvlink {

namespace subscriptionAutoOpen {

// Message type for a subscription that had already reached e_SUBSCRIBED when its service failed to
// open. Such a subscription is told that it ended; any other is told that it failed, with type 7.
constexpr int k_TERMINATED_MESSAGE = 5;
constexpr int k_FAILURE_MESSAGE = 7;

std::string autoOpenFailureText(const std::string& serviceName)
{
    return "Failed to auto-open corresponding service (" + serviceName + ")";
}

std::string noSchemaText(const std::string& serviceName)
{
    return "Failed to get schema for: " + serviceName;
}

// The subcategory of `result`, null when it has none.
const char* subcategoryOf(const DetailedResult& result)
{
    return result.subcategory().empty() ? nullptr : result.subcategory().c_str();
}

// With no point of presence there is nothing to resolve or route, so requests go straight to the
// send step. A null list counts as an empty one.
bool isDirectRoad(const std::shared_ptr<const PointOfPresenceIdList::Ids>& ids)
{
    return !ids || ids->empty();
}

// The request of `subscription` that a resubscription sends: its oldest
// queued one; null when none is queued.
std::shared_ptr<SubscriptionRequestInfo> frontRequest(const SubscriptionInfo& subscription)
{
    return subscription.d_pendingList.empty() ? nullptr : subscription.d_pendingList.front();
}

}  // namespace subscriptionAutoOpen

// Returns a list in each case: a missing d_pointOfPresenceIdList and a null list inside it both
// become a new empty list, so a caller may dereference the result without a check.
std::shared_ptr<const PointOfPresenceIdList::Ids> SubscriptionManager::pointOfPresenceIds() const
{
    std::shared_ptr<const PointOfPresenceIdList::Ids> ids =
        d_pointOfPresenceIdList ? d_pointOfPresenceIdList->ids() : nullptr;
    return ids ? ids : std::make_shared<const PointOfPresenceIdList::Ids>();
}

// Looks among the manager's own services first and asks the service manager only on a miss.
// `created` must not be null: it is written before the first lookup, so it is false on a hit and
// also when there is no service manager.
std::shared_ptr<ServiceImpl> SubscriptionManager::findServiceInstance(const std::string& name,
                                                                     bool* created) const
{
    *created = false;
    if (std::shared_ptr<ServiceImpl> service = findService(name)) {
        return service;
    }
    return d_serviceManager ? d_serviceManager->findServiceInstance(name, created) : nullptr;
}

// ---- Opening a service on behalf of waiting subscriptions ----

template <class WAITING, class COMPLETED>
void SubscriptionManager::openServiceFor(const std::string& serviceName, const WAITING& waiting,
                                         const COMPLETED& completed)
{
    // The three openServiceTo... methods share this step and differ only in the shape of the
    // waiting group and in the completion they pass. The raw pointer is used within this call
    // alone; the callback does not capture it.
    ServiceManager* services = d_serviceManager.get();
    if (!services) {
        return;
    }
    // The completions passed in here capture a raw `this`, and the open may finish late. The
    // callback therefore holds a weak reference to the lifetime guard and enters `completed` only
    // through runIfOpen; calling `completed` directly could touch a destroyed manager.
    const std::weak_ptr<LifetimeGuard> life = d_lifetime;
    // The group is copied because the caller's may be gone when the open completes. It sits behind
    // a shared pointer because the lambda's call operator is const while the completions need a
    // group they can change: the schema checks erase entries from it.
    const std::shared_ptr<WAITING> kept = std::make_shared<WAITING>(waiting);
    services->openService(
        serviceName, makeAutogenCorrelationId(),
        [life, kept, completed](const DetailedResult& result,
                                const std::shared_ptr<ServiceImpl>& service) {
            LifetimeGuard::runIfOpen(life, [&] { completed(result, service, kept.get()); });
        });
}

void SubscriptionManager::openServiceToSubscribe(const std::string& serviceName,
                                                 const SubscriptionMultimap& group,
                                                 const Identity& identity,
                                                 const std::string& label,
                                                 const ConnectionContext& connection)
{
    // Identity, label and connection are captured by value, since the references passed in need
    // not outlive this call. The completion hands them on unchanged to the send step.
    openServiceFor(serviceName, group,
                   [this, serviceName, identity, label, connection](
                       const DetailedResult& result, const std::shared_ptr<ServiceImpl>& service,
                       SubscriptionMultimap* waiting) {
                       openToSubscribeCb(result, service, serviceName, waiting, identity, label,
                                         connection);
                   });
}

// Carries one label for all groups but no identity: the completion reads the identity from the
// subscriptions of each group. openServiceToResubscribePending needs neither, because its groups
// are keyed by both.
void SubscriptionManager::openServiceToResubscribe(const std::string& serviceName,
                                                   const IdentityGroups& groups,
                                                   const std::string& label)
{
    openServiceFor(serviceName, groups,
                   [this, serviceName, label](const DetailedResult& result,
                                              const std::shared_ptr<ServiceImpl>& service,
                                              IdentityGroups* waiting) {
                       openToResubscribeCb(result, service, serviceName, waiting, label);
                   });
}

void SubscriptionManager::openServiceToResubscribePending(const std::string& serviceName,
                                                          const IdentityLabelGroups& groups)
{
    openServiceFor(serviceName, groups,
                   [this, serviceName](const DetailedResult& result,
                                       const std::shared_ptr<ServiceImpl>& service,
                                       IdentityLabelGroups* waiting) {
                       openToResubscribePendingCb(result, service, serviceName, waiting);
                   });
}

// ---- Completions of the opens ----

void SubscriptionManager::openToSubscribeCb(const DetailedResult& result,
                                            const std::shared_ptr<ServiceImpl>&,
                                            const std::string& serviceName,
                                            SubscriptionMultimap* group, const Identity& identity,
                                            const std::string& label,
                                            const ConnectionContext& connection)
{
    // The helpers called from here lock d_mutex again on the same thread, so the mutex has to be a
    // recursive one. Holding it across the whole completion keeps a cancel from another thread
    // from slipping in between the schema check and the send.
    foundation::LockGuard guard(&d_mutex);
    // The manager may have been stopped between the request to open and its completion, so each
    // completion asks again before it touches a subscription.
    if (refuseAfterStop("openToSubscribeCb")) {
        return;
    }
    if (result.errorCode() != 0) {
        failAutoOpenSubscriptions(result, serviceName, *group);
        return;
    }
    subscribeOpened(*group, identity, label, connection);
}

void SubscriptionManager::openToResubscribeCb(const DetailedResult& result,
                                              const std::shared_ptr<ServiceImpl>&,
                                              const std::string& serviceName,
                                              IdentityGroups* groups, const std::string& label)
{
    foundation::LockGuard guard(&d_mutex);
    if (refuseAfterStop("openToResubscribeCb")) {
        return;
    }
    // One open can serve groups of several identities. Each group is judged and sent on its own,
    // so a group left empty by the schema check does not hold back the others.
    for (auto& entry : *groups) {
        SubscriptionMultimap& group = entry.second;
        if (resubscriptionsGoOn(result, serviceName, &group)) {
            // Reading the first entry is valid only because resubscriptionsGoOn returns true for a
            // non-empty group alone. That one identity is used for the whole group, so a group
            // must not mix identities.
            const Identity identity = group.begin()->second->d_identity;
            resubscribeGroup(group, identity, label);
        }
    }
}

// Completes the opens started for requests that were still queued behind an earlier one. Unlike
// openToResubscribeCb it takes the label from each group's key, since the queued requests of one
// service can carry different labels.
void SubscriptionManager::openToResubscribePendingCb(const DetailedResult& result,
                                                     const std::shared_ptr<ServiceImpl>&,
                                                     const std::string& serviceName,
                                                     IdentityLabelGroups* groups)
{
    foundation::LockGuard guard(&d_mutex);
    if (refuseAfterStop("openToResubscribePendingCb")) {
        return;
    }
    for (auto& entry : *groups) {
        // The identity and label under which the group was filed: those of
        // the queued requests it waits to send.
        const Identity identity = entry.first.first;
        const std::string label = entry.first.second;
        if (resubscriptionsGoOn(result, serviceName, &entry.second)) {
            resubscribeGroup(entry.second, identity, label);
        }
    }
}

// Decides whether a group may be sent, and deals with whatever may not. A failed open reports the
// group and returns false. After a successful open, entries without a schema or already cancelled
// are erased from `group`, and the result is true only if something remains.
bool SubscriptionManager::resubscriptionsGoOn(const DetailedResult& result,
                                              const std::string& serviceName,
                                              SubscriptionMultimap* group)
{
    foundation::LockGuard guard(&d_mutex);
    if (result.errorCode() != 0) {
        failAutoOpenResubscriptions(result, serviceName, *group);
        return false;
    }
    dropResubscriptionsWithoutSchema(group);
    return !group->empty();
}

// ---- Failed opens ----

template <class FAIL>
void SubscriptionManager::reportFailedOpen(const DetailedResult& result,
                                           const std::string& serviceName,
                                           const SubscriptionMultimap& group, const FAIL& fail)
{
    // Walks a group after a failed open and lets `fail` treat each entry that is not cancelled.
    // The notices are gathered in one list, so the group's failures go out in a single publish.
    foundation::LockGuard guard(&d_mutex);
    if (group.empty()) {
        return;
    }
    const std::string description = subscriptionAutoOpen::autoOpenFailureText(serviceName);
    // The reason only borrows its strings: they belong to `result` and to the local `description`.
    // It must not be kept beyond this call, and `description` has to stay declared before it and
    // alive through the loop.
    const NoticeReason reason{result.source().c_str(), result.category().c_str(),
                              subscriptionAutoOpen::subcategoryOf(result), result.errorCode(),
                              description.c_str()};
    // Stays null until appendNotice is first called. A group whose entries are all cancelled, or
    // all snapshot subscriptions, therefore publishes nothing from here.
    std::shared_ptr<SimpleEventList> list;
    for (const auto& entry : group) {
        if (entry.second->d_state != SubscriptionInfo::e_CANCELLED) {
            fail(entry.second, reason, &list);
        }
    }
    if (list) {
        d_eventPublisher->publish(list);
    }
}

void SubscriptionManager::failAutoOpenSubscriptions(const DetailedResult& result,
                                                    const std::string& serviceName,
                                                    const SubscriptionMultimap& group)
{
    reportFailedOpen(result, serviceName, group,
                     [&](const std::shared_ptr<SubscriptionInfo>& subscription,
                         const NoticeReason& reason, std::shared_ptr<SimpleEventList>* list) {
                         // One cancelled meanwhile has left the index and was told so.
                         if (!d_subscriptionCorrelation->remove(subscription->d_correlationId)) {
                             return;
                         }
                         // The id is released only after the index gave it up, so a subscription
                         // whose id is no longer indexed is not released a second time from here.
                         d_releaseCorrelationCb(subscription->d_correlationId);
                         // The old state must be read before the next assignment overwrites it,
                         // because it picks the message type below: e_SUBSCRIBED gives 5, any
                         // other state gives 7. Read afterwards, it would give 7 for each one.
                         const int state = subscription->d_state;
                         // Nothing was sent for it; it ends here.
                         subscription->d_state = SubscriptionInfo::e_CANCELLED;
                         // A snapshot subscription is ended through its own termination call and
                         // gets no status message, so it leaves before appendNotice and does not
                         // cause an event list to be created.
                         if (subscription->isSnapshotSubscription()) {
                             terminateSnapshotSubscription(
                                 *subscription, reason.d_source, reason.d_category,
                                 reason.d_subcategory, reason.d_code, reason.d_description,
                                 std::nullopt);
                             return;
                         }
                         appendNotice(list,
                                      state == SubscriptionInfo::e_SUBSCRIBED
                                          ? subscriptionAutoOpen::k_TERMINATED_MESSAGE
                                          : subscriptionAutoOpen::k_FAILURE_MESSAGE,
                                      reason, subscription->d_correlationId,
                                      subscription->d_requestInfo
                                          ? subscription->d_requestInfo->d_topic
                                          : nullptr,
                                      std::nullopt);
                     });
}

// Fails one queued request of each subscription rather than the subscription itself: its state,
// its index entry and its correlation id are left alone. Subscriptions with more requests queued
// are gathered and sent on after the notices are published.
void SubscriptionManager::failAutoOpenResubscriptions(const DetailedResult& result,
                                                      const std::string& serviceName,
                                                      const SubscriptionMultimap& group)
{
    foundation::LockGuard guard(&d_mutex);
    ResolutionGroups groupsByServiceName;
    IdentityLabelGroups openServiceGroups;
    reportFailedOpen(result, serviceName, group,
                     [&](const std::shared_ptr<SubscriptionInfo>& subscription,
                         const NoticeReason& reason, std::shared_ptr<SimpleEventList>* list) {
                         // The entry taken off the queue is the request that failed, so its own
                         // topic and resubscription id go into the notice. With an empty queue
                         // there is no request to report, and the subscription is passed over.
                         const std::shared_ptr<SubscriptionRequestInfo> failed =
                             subscription->takeQueuedEntry();
                         if (!failed) {
                             return;
                         }
                         // With r1 and r2 queued, r1 is failed and r2 is now in front, so the
                         // subscription is filed for another round. With r1 alone the queue is
                         // empty and nothing follows.
                         if (!subscription->d_pendingList.empty()) {
                             addToResolutionGroup(&groupsByServiceName, &openServiceGroups,
                                                  subscription);
                         }
                         appendNotice(list, subscriptionAutoOpen::k_FAILURE_MESSAGE, reason,
                                      subscription->d_correlationId, failed->d_topic,
                                      failed->d_resubscriptionId);
                     });
    // Sent only after reportFailedOpen has published, so the notice for a failed request goes out
    // before the next request of the same subscription is started.
    sendResolutionGroups(groupsByServiceName, openServiceGroups);
}

// Adds one status message to `*list`, creating the list on first use so that callers can pass a
// null one and share it across calls. Returns false when no message could be made; nothing is
// appended then.
bool SubscriptionManager::appendNotice(std::shared_ptr<SimpleEventList>* list, int messageType,
                                       const NoticeReason& reason,
                                       const CorrelationId& correlationId,
                                       const std::shared_ptr<const std::string>& topic,
                                       const std::optional<std::int32_t>& resubscriptionId)
{
    QV_LOG_SET_HOLDER(d_logger);
    if (!*list) {
        *list = createStatusEventList(EventImpl::SUBSCRIPTION_STATUS);
    }
    const std::shared_ptr<MessageImpl> message = AdminDictionaryUtil::createMessageWithReason(
        d_adminServiceHolder->adminDictionary(), d_adminServiceHolder->allocator(), messageType,
        reason.d_source, reason.d_category, reason.d_subcategory, reason.d_code,
        reason.d_description, correlationId, resubscriptionId);
    if (!message) {
        return false;
    }
    message->setTopicString(topic);
    (*list)->appendMessage(message);
    QV_LOG_DEBUG << "Publish message: correlationId=" << correlationId << ' ' << *message;
    return true;
}

// ---- Schema checks ----

template <class TOPIC_OF, class DROP>
void SubscriptionManager::dropWithoutSchema(SubscriptionMultimap* group, const TOPIC_OF& topicOf,
                                            const DROP& drop)
{
    foundation::LockGuard guard(&d_mutex);
    for (SubscriptionMultimap::iterator it = group->begin(); it != group->end();) {
        // A copy of the pointer, not a reference into the map: the entry is erased below while the
        // subscription is still needed for the report.
        const std::shared_ptr<SubscriptionInfo> subscription = it->second;
        // A subscription cancelled while the open was pending is removed without a report, since
        // its cancellation has already been dealt with.
        if (subscription->d_state == SubscriptionInfo::e_CANCELLED) {
            it = group->erase(it);
            continue;
        }
        const std::string serviceName =
            TopicStringUtil::serviceNameOf(topicOf(*subscription, it->first).c_str());
        if (findService(serviceName)) {
            ++it;
            continue;
        }
        // Erasing first leaves `it` on the next entry before `drop` runs, so the callback never
        // sees a group that still holds the dropped entry.
        it = group->erase(it);
        drop(subscription, subscriptionAutoOpen::noSchemaText(serviceName));
    }
}

void SubscriptionManager::dropSubscriptionsWithoutSchema(SubscriptionMultimap* group)
{
    foundation::LockGuard guard(&d_mutex);
    // A new subscription is filed under its topic, so the key itself is what gets checked. Without
    // a schema the whole subscription ends: it is marked cancelled, reported, and taken out of the
    // index.
    dropWithoutSchema(
        group, [](const SubscriptionInfo&, const std::string& key) { return key; },
        [&](const std::shared_ptr<SubscriptionInfo>& subscription,
            const std::string& description) {
            subscription->d_state = SubscriptionInfo::e_CANCELLED;
            reportNoSchema(*subscription, description, subscription->d_requestInfo.get(),
                           std::nullopt);
            // The id is released only if it was still in the index, which ties each release to one
            // successful removal.
            if (d_subscriptionCorrelation->remove(subscription->d_correlationId)) {
                d_releaseCorrelationCb(subscription->d_correlationId);
            }
        });
}

// Unlike the check for new subscriptions, this one drops only the request in front and leaves the
// subscription's state as it is. Subscriptions with requests left are gathered during the walk and
// sent on once it is over.
void SubscriptionManager::dropResubscriptionsWithoutSchema(SubscriptionMultimap* group)
{
    foundation::LockGuard guard(&d_mutex);
    ResolutionGroups groupsByServiceName;
    IdentityLabelGroups openServiceGroups;
    dropWithoutSchema(
        group,
        [](const SubscriptionInfo& subscription, const std::string& key) {
            // The check must follow the topic that would be sent, which is that of the queued
            // request. The key stands in when nothing is queued or the request has no topic.
            const std::shared_ptr<SubscriptionRequestInfo> request =
                subscriptionAutoOpen::frontRequest(subscription);
            return request && request->d_topic ? *request->d_topic : key;
        },
        [&](const std::shared_ptr<SubscriptionInfo>& subscription,
            const std::string& description) {
            const std::shared_ptr<SubscriptionRequestInfo> request =
                subscriptionAutoOpen::frontRequest(*subscription);
            // Reported before the queue is advanced, so the notice names the topic and
            // resubscription id of the request being dropped and not those of the one behind it.
            reportNoSchema(*subscription, description, request.get(),
                           request ? request->d_resubscriptionId : std::nullopt);
            subscription->takeQueuedEntry();
            if (!subscription->d_pendingList.empty()) {
                addToResolutionGroup(&groupsByServiceName, &openServiceGroups, subscription);
            }
        });
    sendResolutionGroups(groupsByServiceName, openServiceGroups);
}

void SubscriptionManager::reportNoSchema(const SubscriptionInfo& subscription,
                                         const std::string& description,
                                         const SubscriptionRequestInfo* request,
                                         const std::optional<std::int32_t>& resubscriptionId)
{
    // These fixed values are used because the open itself succeeded: there is no failed result to
    // copy a source, category or code from. The pointer to `description` is good for this call
    // only.
    const NoticeReason reason{"SubscriptionManager", "UNCLASSIFIED", nullptr, -1,
                              description.c_str()};
    if (subscription.isSnapshotSubscription()) {
        terminateSnapshotSubscription(subscription, reason.d_source, reason.d_category,
                                      reason.d_subcategory, reason.d_code, reason.d_description,
                                      std::nullopt);
        return;
    }
    std::shared_ptr<SimpleEventList> list;
    // The list is local, so each missing schema is published as an event of its own, and only if a
    // message was really made.
    if (appendNotice(&list, subscriptionAutoOpen::k_FAILURE_MESSAGE, reason,
                     subscription.d_correlationId, request ? request->d_topic : nullptr,
                     resubscriptionId)) {
        d_eventPublisher->publish(list);
    }
}

// ---- Continuing once the service is open ----

void SubscriptionManager::subscribeOpened(const SubscriptionMultimap& group,
                                          const Identity& identity, const std::string& label,
                                          const ConnectionContext& connection)
{
    foundation::LockGuard guard(&d_mutex);
    // The schema check erases entries, while `group` is const here, so it works on a copy.
    SubscriptionMultimap remaining(group);
    dropSubscriptionsWithoutSchema(&remaining);
    if (remaining.empty()) {
        return;
    }
    if (subscriptionAutoOpen::isDirectRoad(pointOfPresenceIds())) {
        sendSubscriptionRequests(remaining, identity, label);
    }
    else {
        dispatchSubscriptions(remaining, identity, label, e_SUBSCRIBE, connection);
    }
}

// Splits the group by whether each request is already resolved. Of three subscriptions with
// d_resolved 1, 0 and 0, the first is sent directly and the other two go through resolveAndRoute.
// An entry without a request counts as unresolved.
void SubscriptionManager::dispatchSubscriptions(const SubscriptionMultimap& group,
                                                const Identity& identity,
                                                const std::string& label, int mode,
                                                const ConnectionContext& connection)
{
    foundation::LockGuard guard(&d_mutex);
    SubscriptionMultimap direct;
    SubscriptionMultimap routed;
    for (const auto& entry : group) {
        // A resubscription sends its oldest queued request, whose own mark
        // decides; a subscription its current request.
        const std::shared_ptr<SubscriptionRequestInfo> request =
            mode == e_RESUBSCRIBE ? subscriptionAutoOpen::frontRequest(*entry.second)
                                  : entry.second->d_requestInfo;
        const bool resolved = request && request->d_resolved != 0;
        (resolved ? direct : routed).emplace(entry.first, entry.second);
    }
    // The unresolved part is handed over before the resolved part is sent. `mode` goes along so
    // that the resolution knows whether it is handling subscriptions or resubscriptions.
    resolveAndRoute(routed, identity, label, mode, connection);
    if (mode == e_SUBSCRIBE) {
        if (!direct.empty()) {
            sendSubscriptionRequests(direct, identity, label);
        }
    }
    else if (mode == e_RESUBSCRIBE) {
        sendResubscriptionRequests(direct, identity, label);
    }
}

void SubscriptionManager::resubscribeGroup(const SubscriptionMultimap& group,
                                           const Identity& identity, const std::string& label)
{
    foundation::LockGuard guard(&d_mutex);
    if (subscriptionAutoOpen::isDirectRoad(pointOfPresenceIds())) {
        sendResubscriptionRequests(group, identity, label);
    }
    else {
        // A resubscription group carries no connection of its own, so a fixed context is passed
        // where subscribeOpened passes the caller's.
        dispatchSubscriptions(group, identity, label, e_RESUBSCRIBE, ConnectionContext(-1, 0));
    }
}

// Groups whose service needs no opening are sent at once; the others start an open that ends in
// openToResubscribePendingCb. If that one fails or finds no schema, the next queued request comes
// back here, so a queue is worked off request by request.
void SubscriptionManager::resubscribePending(const ResolutionGroups& servicesToOpen,
                                             const IdentityLabelGroups& groups)
{
    foundation::LockGuard guard(&d_mutex);
    for (const auto& group : groups) {
        resubscribeGroup(group.second, group.first.first, group.first.second);
    }
    for (const auto& service : servicesToOpen) {
        openServiceToResubscribePending(service.first, service.second);
    }
}

void SubscriptionManager::sendResolutionGroups(const ResolutionGroups& groupsByServiceName,
                                               const IdentityLabelGroups& openServiceGroups)
{
    // The names cross over here: `groupsByServiceName` holds the services still to be opened, and
    // `openServiceGroups` the groups that can be sent right away.
    resubscribePending(groupsByServiceName, openServiceGroups);
}

}  // namespace qvlink
