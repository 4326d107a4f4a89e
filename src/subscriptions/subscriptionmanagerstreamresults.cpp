// The results of the subscription manager's direct stream requests:
// SubscriptionResults start a subscription's stream (or desubscribe one not
// wanted), ResubscriptionResults replace its request and stream, and
// DesubscriptionResults are only logged. Each handler holds the mutex for
// its work and publishes after releasing it.

#include <sstream>
#include <string>

#include "foundation/logging/severity.h"
#include "src/common/logattributes.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventimpl.h"
#include "src/events/eventpublisher.h"
#include "src/events/simpleevent.h"
#include "src/platform/platformproxy.h"
#include "src/platform/pointofpresenceid.h"
#include "src/platform/serviceavailabilitymapimpl.h"
#include "src/services/admindictionaryutil.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptioneventtypes.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "src/subscriptions/topicstringutil.h"

namespace qvlink {

using subscriptionEventTypes::k_SUBSCRIPTION_STARTED;

namespace {

// The activation calls take a plain id, so a missing one becomes a default-constructed
// RequestGuid. optionalGuid() serves the calls that can tell a missing id from a given one.
RequestGuid streamRequestGuid(const RequestGuid* requestGuid)
{
    return requestGuid ? *requestGuid : RequestGuid();
}

std::optional<RequestGuid> optionalGuid(const RequestGuid* requestGuid)
{
    return requestGuid ? std::optional<RequestGuid>(*requestGuid) : std::nullopt;
}

// The leading space lets the suffix follow other log text directly. Without a request id the
// result is empty and the log line simply ends earlier.
std::string requestIdSuffix(const RequestGuid* requestGuid)
{
    std::ostringstream text;
    if (requestGuid) {
        text << " RequestId=" << *requestGuid;
    }
    return text.str();
}

// The one-line printed form of a protocol record.
template <class RECORD>
std::string printedStreamRecord(const RECORD& record)
{
    std::ostringstream text;
    record.print(text, 0, -1);
    return text.str();
}

// Used for log lines alone. While a resubscription waits, the topic asked for stands at the front
// of the queue, so that one is printed. An empty queue, a null entry or a missing topic gives an
// empty string.
std::string firstQueuedTopic(const SubscriptionInfo& subscription)
{
    if (!subscription.d_pendingList.empty() && subscription.d_pendingList.front() &&
        subscription.d_pendingList.front()->d_topic) {
        return *subscription.d_pendingList.front()->d_topic;
    }
    return std::string();
}

}  // namespace

// Without an availability map or a service the route counts as up, so results are then handled and
// announced in the normal way.
bool SubscriptionManager::isStreamRouteDown(const ConnectionContext& connection,
                                            const std::shared_ptr<const ServiceImpl>& service)
{
    return d_serviceAvailabilityMap && service &&
           d_serviceAvailabilityMap->isRouteDown(connection,
                                                 static_cast<std::uint32_t>(service->serviceId()));
}

// Each result is matched to its request record and ends in one of three ways: the subscription is
// terminated, the stream is given back, or the stream becomes the subscription's data set.
// Desubscriptions and follow-up resolutions are gathered over the loop and sent together after it.
void SubscriptionManager::handleSubscriptionResult(
    RequestResult::Type type,
    const std::vector<Bundler::ResultIdAndResult<api::protocol::SubscriptionResult>>& results,
    const RequestGuid* requestGuid)
{
    // The list and the actions outlive the locked block, because they are filled under the mutex
    // and published after it.
    std::shared_ptr<SimpleEventList> list;
    Actions actions;
    {
        foundation::LockGuard guard(&d_mutex);
        QV_LOG_SET_HOLDER(d_logger);
        if (isStopped()) {
            QV_LOG_DEBUG << "handleSubscriptionResult called after stop().";
            return;
        }
        list = createStatusEventList(EventImpl::SUBSCRIPTION_STATUS);
        // Handles to give back are grouped by connection, since a desubscription must go to the
        // connection on which the stream was opened.
        CloseMap desubscribe;
        ResolutionGroups groupsByServiceName;
        IdentityLabelGroups openServiceGroups;
        const std::optional<RequestGuid> requestId = optionalGuid(requestGuid);

        for (const auto& entry : results) {
            const auto found = d_subscriptionRequests.find(entry.resultId);
            if (found == d_subscriptionRequests.end()) {
                QV_LOG_ERROR << "Received subscription response for unknown result ID: "
                             << entry.resultId << requestIdSuffix(requestGuid);
                continue;
            }
            // The record is copied because erasing the map entry would leave a reference dangling.
            // Once erased, a second result with the same id is logged as unknown and changes
            // nothing.
            const SubscriptionRequestRecord record = found->second;
            d_subscriptionRequests.erase(found);
            const std::shared_ptr<SubscriptionInfo>& subscription = record.d_subscription;
            // The subscription may have moved to another connection since the request was sent. A
            // failure from the old connection must then not end it, and a stream opened there is
            // no longer wanted.
            const bool onConnection = subscription->d_connectionContext == record.d_connection;

            if (entry.result.isNull()) {
                // An I/O error ends nothing here: the record is gone, but the subscription stays
                // as it is for the failover. A missing result of another type is a bad response
                // and terminates the subscription if it is still on this connection.
                if (type == RequestResult::IO_ERROR) {
                    QV_LOG_DEBUG << "IO Error encountered for SubscriptionRequest, will failover.";
                }
                else if (onConnection) {
                    const char* const text = "Terminating subscription because of bad response";
                    QV_LOG_INFO << text << ". Topic: '" << subscription->subscriptionString()
                                << "' ConnectionContext=" << record.d_connection
                                << " CorrelationId=" << subscription->d_correlationId
                                << requestIdSuffix(requestGuid);
                    const api::protocol::Error error = makeRequestError(text);
                    terminateSubscription(list, subscription, &error, nullptr, record.d_service,
                                          requestId);
                }
                continue;
            }
            const api::protocol::SubscriptionResult& result = entry.result.value();
            QV_LOG_DEBUG << "SubscriptionResult = " << printedStreamRecord(result);
            // Zero means success. On failure the received result code is passed on as the reason,
            // whereas a bad response needs an error made up locally.
            if (result.resultCode().result().toBaseValue() != 0) {
                if (onConnection) {
                    QV_LOG_INFO << "Subscription failed, SubscriptionResult = " << printedStreamRecord(result)
                                << ". Topic: '" << subscription->subscriptionString()
                                << "' ConnectionContext=" << record.d_connection
                                << " CorrelationId=" << subscription->d_correlationId
                                << requestIdSuffix(requestGuid);
                    terminateSubscription(list, subscription, nullptr, &result.resultCode(),
                                          record.d_service, requestId);
                }
                continue;
            }
            // The request succeeded, so a stream is open at the other end although nobody here
            // wants it. Its handle is collected to be desubscribed after the loop.
            if (subscription->d_state == SubscriptionInfo::e_CANCELLED || !onConnection) {
                desubscribe[record.d_connection].push_back(result.subscriptionHandle());
                continue;
            }
            const bool routeDown = isStreamRouteDown(record.d_connection, record.d_service);
            // A subscription that must not fail over cannot wait for the service to come back, so
            // it ends here before the stream is added to it. Others keep the stream and are
            // activated further down without an announcement.
            if (routeDown && subscription->d_terminateOnFailover) {
                const char* const text = "Received ROUTE_DOWN for terminateOnFailover subscription.";
                QV_LOG_DEBUG << text << " topic: " << subscription->subscriptionString();
                const api::protocol::Error error = makeRequestError(text);
                terminateSubscription(list, subscription, &error, nullptr, record.d_service,
                                      requestId);
                continue;
            }
            const std::shared_ptr<ServiceImpl> service =
                findService(TopicStringUtil::serviceNameOf(
                    subscription->subscriptionString().c_str()));
            const std::string uts(result.uts());
            bool reopened = false;
            std::shared_ptr<DataSetInfo> dataSet;
            // Three cases follow. Without a data set the stream becomes the first one; with a
            // front data set in a state other than 3 the new stream is surplus and is given back;
            // with state 3, a closed stream, the new one takes its place.
            if (subscription->d_dataSets.empty()) {
                dataSet = subscription->addDataSet(service, uts, record.d_connection,
                                                   result.subscriptionHandle(),
                                                   result.subscriptionStreamId());
            }
            else if (subscription->d_dataSets.front()->d_state != 3) {
                // The subscription has its stream already.
                desubscribe[record.d_connection].push_back(result.subscriptionHandle());
                continue;
            }
            else {
                // The closed stream is replaced; the new one starts open and
                // inactive, so that its activation is announced, under the
                // closed one's client stream id.
                const std::shared_ptr<DataSetInfo> closed = subscription->d_dataSets.front();
                // The shared pointer taken above keeps the closed data set alive through the
                // clearing, because its client stream id is still read for the replacement.
                subscription->clearDataSets();
                dataSet = subscription->addDataSet(
                    service, uts, record.d_connection, result.subscriptionHandle(),
                    result.subscriptionStreamId(), closed->d_clientStreamId);
                reopened = true;
            }

            const std::shared_ptr<MessageImpl> started = AdminDictionaryUtil::createMessage(
                d_adminServiceHolder->adminDictionary(), d_adminServiceHolder->allocator(),
                k_SUBSCRIPTION_STARTED, subscription->d_correlationId, requestId);
            // The start message can be null, so it is tested before each use of its members. A
            // missing message does not stop the stream from being activated below.
            if (started && subscription->d_requestInfo) {
                started->setTopicString(subscription->d_requestInfo->d_topic);
            }
            StartedExceptions exceptions;
            // This points into the results passed by the caller, which outlive the local
            // exceptions object, so the result code is not copied.
            exceptions.d_resultCode = &result.resultCode();
            fillSubscriptionStarted(started.get(), exceptions, {dataSet},
                                    d_platformProxy->endpointDescription(record.d_connection),
                                    "Subscriber made a subscription");
            // The start is announced once. A subscription that is still e_SUBSCRIBED when its
            // closed stream is replaced gets no second start message and is just reported active
            // again.
            if (subscription->d_state != SubscriptionInfo::e_SUBSCRIBED && started) {
                QV_LOG_DEBUG << "Publish message: correlationId=" << subscription->d_correlationId
                             << ' ' << *started;
                list->appendMessage(started);
                subscription->d_state = SubscriptionInfo::e_SUBSCRIBED;
            }
            // With the route down, the data set is activated for delivery without telling the
            // subscriber that data flows. When the service returns, serviceUp() reports the data
            // sets that are still inactive. Otherwise the activation message follows the start
            // message in the list.
            if (routeDown) {
                activateDataSets(&actions, subscription, {dataSet},
                                 streamRequestGuid(requestGuid));
            }
            else if (const std::shared_ptr<MessageImpl> activated = activateAndAnnounce(
                         &actions, subscription, {dataSet},
                         reopened ? "Subscription failover" : "Subscriber made a subscription",
                         streamRequestGuid(requestGuid))) {
                list->appendMessage(activated);
            }
            // A resubscription may have been queued while this request was outstanding. Now that
            // the stream exists, the subscription joins a resolution group so that the queued
            // request can proceed.
            if (!subscription->d_pendingList.empty()) {
                addToResolutionGroup(&groupsByServiceName, &openServiceGroups, subscription);
            }
        }
        // One call is made for each connection with its collected handles, still under the mutex
        // because sending belongs to the manager's guarded work.
        for (const auto& handles : desubscribe) {
            sendDesubscriptionRequests(handles.second, handles.first);
        }
        sendResolutionGroups(groupsByServiceName, openServiceGroups);
    }
    // The list can be empty if no result led to a message. The actions go along with it, so the
    // delivery changes gathered above are passed on together with the events.
    publishEventList(*d_eventPublisher, list, actions);
}

// A successful result swaps the subscription's request and data set for new ones. A failed one
// fails the queued resubscription and goes on to whatever is queued behind it. An I/O error leaves
// the queue untouched.
void SubscriptionManager::handleResubscriptionResult(
    RequestResult::Type type,
    const std::vector<Bundler::ResultIdAndResult<api::protocol::ResubscriptionResult>>& results,
    const RequestGuid* requestGuid)
{
    std::shared_ptr<SimpleEventList> list;
    Actions actions;
    {
        foundation::LockGuard guard(&d_mutex);
        QV_LOG_SET_HOLDER(d_logger);
        if (refuseAfterStop("handleResubscriptionResult")) {
            return;
        }
        list = createStatusEventList(EventImpl::SUBSCRIPTION_STATUS);
        ResolutionGroups groupsByServiceName;
        IdentityLabelGroups openServiceGroups;
        // Subscriptions to end because of a downed route are collected here and terminated after
        // the loop, when the other results have been applied.
        std::vector<std::shared_ptr<SubscriptionInfo>> terminated;
        const std::optional<RequestGuid> requestId = optionalGuid(requestGuid);

        for (const auto& entry : results) {
            const auto found = d_resubscriptionRequests.find(entry.resultId);
            if (found == d_resubscriptionRequests.end()) {
                QV_LOG_ERROR << "Received resubscription response for unknown result ID: "
                             << entry.resultId << requestIdSuffix(requestGuid);
                continue;
            }
            // As with subscription results, the record is copied before its entry is erased, and a
            // repeated result id is then reported as unknown.
            const ResubscriptionRequestRecord record = found->second;
            d_resubscriptionRequests.erase(found);
            const std::shared_ptr<SubscriptionInfo>& subscription = record.d_subscription;
            // A cancelled subscription has already ended, so neither a success nor a failure of
            // its resubscription is reported or applied.
            if (subscription->d_state == SubscriptionInfo::e_CANCELLED) {
                QV_LOG_WARN << "Subscription has been cancelled";
                continue;
            }
            if (entry.result.isNull()) {
                if (type == RequestResult::IO_ERROR) {
                    QV_LOG_DEBUG << "IO Error encountered for ResubscriptionRequest, will failover";
                    continue;
                }
                const char* const text = "Resubscription failed because of bad response.";
                QV_LOG_INFO << text << ". Topic: '" << firstQueuedTopic(*subscription)
                            << "' ConnectionContext=" << record.d_connection
                            << " CorrelationId=" << subscription->d_correlationId
                            << requestIdSuffix(requestGuid);
                const api::protocol::Error error = makeRequestError(text);
                // The failure is aimed at the queued resubscription: no data set is removed here
                // and the subscription's state is not set.
                failPendingResubscription(list, subscription, &error, nullptr, record.d_service,
                                          requestId);
                // This is checked after the failed entry has been dealt with. Anything still
                // queued is a later resubscription, which now gets its turn to be resolved.
                if (!subscription->d_pendingList.empty()) {
                    addToResolutionGroup(&groupsByServiceName, &openServiceGroups, subscription);
                }
                continue;
            }
            const api::protocol::ResubscriptionResult& result = entry.result.value();
            QV_LOG_DEBUG << "ResubscriptionResult = " << printedStreamRecord(result);
            if (result.resultCode().result().toBaseValue() != 0) {
                // The log line names the topic at the front of the queue, so it is written only
                // while something is queued.
                if (!subscription->d_pendingList.empty()) {
                    QV_LOG_INFO << "Resubscription failed, ResubscriptionResult = " << printedStreamRecord(result)
                                << ".. Topic: '" << firstQueuedTopic(*subscription)
                                << "' ConnectionContext=" << record.d_connection
                                << " CorrelationId=" << subscription->d_correlationId
                                << requestIdSuffix(requestGuid);
                }
                failPendingResubscription(list, subscription, nullptr, &result.resultCode(),
                                          record.d_service, requestId);
                if (!subscription->d_pendingList.empty()) {
                    addToResolutionGroup(&groupsByServiceName, &openServiceGroups, subscription);
                }
                continue;
            }
            // The queued request that this result answers leaves the queue here. Null means that
            // no request is waiting any more, and the result is then dropped without changing the
            // current stream.
            const std::shared_ptr<SubscriptionRequestInfo> taken =
                subscription->takeQueuedEntry();
            if (!taken) {
                continue;
            }
            const bool routeDown = isStreamRouteDown(record.d_connection, record.d_service);
            // The check comes before the old stream is deactivated and the request replaced, so a
            // subscription about to end still has its previous request and data sets when it is
            // terminated.
            if (routeDown && subscription->d_terminateOnFailover) {
                QV_LOG_DEBUG << "Resubscription failed because the service is down for "
                                "terminateOnFailover subscription. Terminating subscription.";
                terminated.push_back(subscription);
                continue;
            }
            if (!subscription->d_pendingList.empty()) {
                addToResolutionGroup(&groupsByServiceName, &openServiceGroups, subscription);
            }
            // The old data sets are deactivated while the subscription still carries its old
            // request. The resulting message is kept back, because it is to follow the start
            // message in the list.
            const std::shared_ptr<MessageImpl> deactivated =
                deactivateDataSets(&actions, subscription, subscription->d_dataSets,
                                   "Subscriber made a resubscription", requestId);
            // The new request is in place before the service is looked up and the data set made,
            // so that both are derived from the subscription as it will be from now on.
            subscription->d_requestInfo = taken;
            const std::shared_ptr<ServiceImpl> service = findService(
                TopicStringUtil::serviceNameOf(subscription->subscriptionString().c_str()));
            DeliveryParts parts;
            parts.d_service = service;
            // The data set is made but not yet attached, unlike with addDataSet() for a first
            // subscription. The old ones must stay in the list until the messages about the change
            // have been put together.
            const std::shared_ptr<DataSetInfo> dataSet = makeDataSet(
                *subscription, parts, std::string(result.uts()), record.d_connection,
                result.subscriptionHandle(), result.subscriptionStreamId());

            // The resubscription id is passed along with the correlation id, so the message can be
            // tied to the particular resubscription it answers.
            const std::shared_ptr<MessageImpl> started = AdminDictionaryUtil::createMessage(
                d_adminServiceHolder->adminDictionary(), d_adminServiceHolder->allocator(),
                k_SUBSCRIPTION_STARTED, subscription->d_correlationId,
                taken->d_resubscriptionId, requestId);
            // Unlike in handleSubscriptionResult(), the state is not tested: a resubscription is
            // announced even though the subscription is normally started already.
            if (started) {
                started->setTopicString(taken->d_topic);
                StartedExceptions exceptions;
                exceptions.d_resultCode = &result.resultCode();
                fillSubscriptionStarted(started.get(), exceptions, {dataSet},
                                        d_platformProxy->endpointDescription(record.d_connection),
                                        "Subscriber made a resubscription");
                list->appendMessage(started);
            }
            // The subscriber sees the change in a fixed order: the start under the new request,
            // the old stream deactivated, then the new stream activated. Either of the first two
            // is left out if its message was not made.
            if (deactivated) {
                list->appendMessage(deactivated);
            }
            // Clearing first means the list holds exactly one data set afterwards. Later code
            // reads the front element as the current stream, so an old one must not stay ahead of
            // it.
            subscription->clearDataSets();
            subscription->d_dataSets.push_back(dataSet);
            // As for a first subscription, a stream on a downed route is prepared for delivery but
            // no activation message is added.
            if (routeDown) {
                activateDataSets(&actions, subscription, {dataSet},
                                 streamRequestGuid(requestGuid));
            }
            else if (const std::shared_ptr<MessageImpl> activated = activateAndAnnounce(
                         &actions, subscription, {dataSet}, "Subscriber made a resubscription",
                         streamRequestGuid(requestGuid))) {
                list->appendMessage(activated);
            }
            subscription->d_state = SubscriptionInfo::e_SUBSCRIBED;
        }
        // The service is looked up again from the subscription's string because the list holds
        // subscriptions alone. The messages land in the same list, behind those of the loop.
        for (const std::shared_ptr<SubscriptionInfo>& subscription : terminated) {
            terminateOnConnectionDown(list, subscription,
                                      findService(TopicStringUtil::serviceNameOf(
                                          subscription->subscriptionString().c_str())));
        }
        // Resolutions go out once the loop is done, so subscriptions that were grouped together
        // are sent together rather than one by one.
        sendResolutionGroups(groupsByServiceName, openServiceGroups);
    }
    publishEventList(*d_eventPublisher, list, actions);
}

// Nothing is published here, so the mutex is held to the end of the method. The outcome changes no
// subscription; forgetting the outstanding request is the one lasting effect.
void SubscriptionManager::handleDesubscriptionResult(
    RequestResult::Type type,
    const std::vector<Bundler::ResultIdAndResult<api::protocol::DesubscriptionResult>>& results,
    const RequestGuid* requestGuid)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    if (refuseAfterStop("handleDesubscriptionResult")) {
        return;
    }
    for (const auto& entry : results) {
        // erase() returns the number of entries removed, so 0 means that the id was never
        // registered or has been answered before. One call thus both tests for the request and
        // drops it.
        if (d_desubscriptionRequests.erase(entry.resultId) == 0) {
            QV_LOG_INFO << "Received desubscription response for unknown result ID: "
                        << entry.resultId << requestIdSuffix(requestGuid);
            continue;
        }
        if (entry.result.isNull()) {
            // The two cases differ in their log text alone. No request is sent again from here, as
            // the record has already been removed.
            if (type == RequestResult::IO_ERROR) {
                QV_LOG_DEBUG << "IO Error encountered for DesubscriptionRequest, will failover";
            }
            else {
                QV_LOG_DEBUG << "Desubscription failed because of bad response";
            }
        }
        else if (entry.result.value().resultCode().result().toBaseValue() != 0) {
            QV_LOG_DEBUG << "Desubscription failed. Result code: "
                         << printedStreamRecord(entry.result.value().resultCode());
        }
    }
}

}  // namespace qvlink
