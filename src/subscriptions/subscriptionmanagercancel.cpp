// The subscription manager's cancellation: the cancel of correlation ids
// and of every subscription of an identity, the teardown they share, and
// the encoded desubscription request of one stream handle.

#include <sstream>
#include <string>

#include "foundation/logging/securelogger.h"
#include "foundation/logging/severity.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/errorutil.h"
#include "src/elements/messageimpl.h"
#include "src/events/simpleevent.h"
#include "src/requests/sessionutil.h"
#include "src/services/admindictionaryutil.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionmanager.h"

namespace qvlink {

namespace {

// The state before the cancel picks the message type: 5 for a subscription that had reached
// e_SUBSCRIBED, 7 for one that had not.
constexpr int k_CANCELLED_STARTED = 5;
constexpr int k_CANCELLED_NOT_STARTED = 7;
constexpr std::uint16_t k_UNSUBSCRIPTION_MESSAGE_TYPE = 1210;
constexpr int k_UNSUBSCRIPTION_ENCODING_FAILURE = 10;

}  // namespace

// Turns ids into subscriptions by taking them out of the index, then leaves the teardown to
// cancelSubscriptions. Unknown ids are skipped.
void SubscriptionManager::cancelSubscription(const std::vector<CorrelationId>& correlationIds)
{
    foundation::LockGuard guard(&d_mutex);
    if (refuseAfterStop("cancelSubscription")) {
        return;
    }
    QV_LOG_SET_HOLDER(d_logger);
    std::string text("Unsubscribe ");
    appendToString(&text, correlationIds);
    QV_LOG_DEBUG << text;
    // The session took the ids out of its own registry before calling: they
    // are not released here.
    std::vector<std::shared_ptr<SubscriptionInfo>> subscriptions;
    for (const CorrelationId& id : correlationIds) {
        std::shared_ptr<SubscriptionInfo> subscription;
        // Removing while looking up makes a repeated id harmless: for the ids 4, 4 the second
        // lookup finds nothing, so the subscription is torn down once.
        if (d_subscriptionCorrelation->remove(id, &subscription) && subscription) {
            subscriptions.push_back(subscription);
        }
    }
    cancelSubscriptions(subscriptions);
}

void SubscriptionManager::cancelSubscriptionsByIdentity(const Identity& identity)
{
    foundation::LockGuard guard(&d_mutex);
    if (refuseAfterStop("cancelSubscriptionsByIdentity")) {
        return;
    }
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_TRACE << "cancelSubscriptionsByIdentity";
    // The matches are copied out of the index first, because cancelSubscriptions removes entries
    // from it while it works.
    std::vector<std::shared_ptr<SubscriptionInfo>> live;
    d_subscriptionCorrelation->collect(&live);
    std::vector<std::shared_ptr<SubscriptionInfo>> subscriptions;
    for (const std::shared_ptr<SubscriptionInfo>& subscription : live) {
        if (subscription->d_identity == identity) {
            subscriptions.push_back(subscription);
        }
    }
    cancelSubscriptions(subscriptions);
    for (const std::shared_ptr<SubscriptionInfo>& subscription : subscriptions) {
        // Here the ids are released by the manager, as the caller named an identity and not the
        // ids. It comes after the teardown, which still uses the ids in its messages.
        d_releaseCorrelationCb(subscription->d_correlationId);
    }
}

// The shared teardown. Each subscription is marked cancelled, parted from its data sets and given
// its final message. Stream handles to close are gathered per connection, so the close requests
// can be sent together after the loop.
void SubscriptionManager::cancelSubscriptions(
    const std::vector<std::shared_ptr<SubscriptionInfo>>& subscriptions)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    CloseMap closeMap;
    const std::shared_ptr<SimpleEventList> list = createStatusEventList(3);
    for (const std::shared_ptr<SubscriptionInfo>& subscription : subscriptions) {
        QV_LOG_DEBUG << "Canceling subscription with topic: '"
                     << subscription->subscriptionString()
                     << "' and correlation id: " << subscription->d_correlationId;
        // Already done when the call comes from cancelSubscription, but needed for
        // cancelSubscriptionsByIdentity, which only collects from the index.
        d_subscriptionCorrelation->remove(subscription->d_correlationId);
        if (subscription->d_state == SubscriptionInfo::e_CANCELLED) {
            QV_LOG_DEBUG << "The subscription is already cancelled.";
            continue;
        }
        // Must be read before the state is overwritten on the next line; the message type depends
        // on it.
        const bool started = subscription->d_state == SubscriptionInfo::e_SUBSCRIBED;
        subscription->d_state = SubscriptionInfo::e_CANCELLED;

        Actions actions;
        for (const std::shared_ptr<DataSetInfo>& dataSet : subscription->d_dataSets) {
            // A snapshot's streams are closed without asking the registry. For other subscriptions
            // the stream is closed only when the registry's remove returns 0; any other result
            // leaves the stream and its receiver in place.
            if (subscription->isSnapshotSubscription()) {
                closeMap[dataSet->d_connectionContext].push_back(dataSet->d_streamHandle);
            }
            else if (d_subscriptionRegistry->remove(dataSet->d_tickDeliveryInfo.get()) == 0) {
                closeMap[dataSet->d_connectionContext].push_back(dataSet->d_streamHandle);
                // Removal of the receiver is not done here but attached to the event list as a
                // callback. The lambda holds its own copy of the receiver pointer, since the data
                // sets are cleared before it runs.
                actions.push_back(
                    [registry = d_deliveryRegistry, receiver = dataSet->d_tickDeliveryInfo] {
                        registry->remove(receiver.get());
                    });
            }
            d_dataSetRegistry->remove(
                SubscriptionManager_DataSetRegistry::Pair(dataSet, subscription));
        }
        // Copied before the clear, because the secure log below still has to go through the stream
        // handles and services.
        const SubscriptionInfo::DataSets dataSets = subscription->d_dataSets;
        subscription->clearDataSets();

        // A snapshot is ended through its own termination call, so it gets no status message and
        // the secure log step is skipped.
        if (subscription->isSnapshotSubscription()) {
            terminateSnapshotSubscription(*subscription, "SubscriptionManager", "CANCELLED",
                                          nullptr, 0, "Snapshot request template is cancelled",
                                          std::nullopt);
            continue;
        }
        const std::shared_ptr<MessageImpl> message = AdminDictionaryUtil::createMessageWithReason(
            d_adminServiceHolder->adminDictionary(), d_adminServiceHolder->allocator(),
            started ? k_CANCELLED_STARTED : k_CANCELLED_NOT_STARTED, "SubscriptionManager",
            "CANCELLED", nullptr, 0, "Subscription cancelled", subscription->d_correlationId);
        appendSubscriptionMessage(list, message, actions, subscription);
        for (const std::shared_ptr<DataSetInfo>& dataSet : dataSets) {
            const std::shared_ptr<ServiceImpl> service =
                dataSet->d_tickDeliveryInfo ? dataSet->d_tickDeliveryInfo->service() : nullptr;
            // Only data sets with a non-zero stream handle and a service that has a secure logger
            // are recorded, one line each. A subscription with two such data sets is logged twice.
            if (dataSet->d_streamHandle != 0 && service && service->secureLogger()) {
                std::ostringstream text;
                text << "Correlation ID: " << subscription->d_correlationId
                     << " subscription cancelled";
                service->secureLogger()->log(foundation::Severity::e_INFO, text.str().c_str());
            }
        }
    }
    // The close requests go out before the events are published. The receivers' callbacks were
    // already added to the list by appendSubscriptionMessage, so no further actions are passed.
    sendCloseRequests(closeMap);
    publishEventList(*d_eventPublisher, list, Actions());
}

// Builds the request and fills in `prolog` and `payload`, but does not send them. Returns 0 on
// success and otherwise what setError returns.
int SubscriptionManager::unsubscribe(api::MessageProlog* prolog, foundation::Blob* payload,
                                     std::int64_t streamHandle)
{
    QV_LOG_SET_HOLDER(d_logger);
    // Encoding goes into a local blob, so a failure returns before either output has been touched.
    foundation::Blob blob(d_blobBufferFactory.get(), d_allocator_p);
    api::protocol::DesubscriptionRequest request(d_allocator_p);
    {
        std::ostringstream text;
        request.print(text, 0, -1);
        QV_LOG_DEBUG << "UnsubscriptionRequest = " << text.str();
    }
    request.subscriptionHandle().push_back(streamHandle);
    if (SessionUtil::encodeBer(&blob, request) != 0) {
        QV_LOG_ERROR << "Internal error: failed to encode unsubscription request";
        return ErrorUtil::setError(k_UNSUBSCRIPTION_ENCODING_FAILURE, "Error encoding unsubscription request");
    }
    *payload = blob;
    prolog->setMessageType(k_UNSUBSCRIPTION_MESSAGE_TYPE);
    prolog->setPayloadEncoding(SessionUtil::k_BER_ENCODING);
    // The prolog must announce the exact length of the encoded request, so this is set only once
    // encoding has succeeded.
    prolog->setPayloadNumBytes(static_cast<std::uint32_t>(blob.dataLength()));
    return 0;
}

// Adds a subscription's final message and its follow-up actions to the list. The topic is set only
// if there is both a message and a request to take it from.
void SubscriptionManager::appendSubscriptionMessage(
    const std::shared_ptr<SimpleEventList>& list, const std::shared_ptr<MessageImpl>& message,
    const Actions& actions, const std::shared_ptr<SubscriptionInfo>& subscription)
{
    QV_LOG_SET_HOLDER(d_logger);
    if (message && subscription->d_requestInfo) {
        message->setTopicString(subscription->d_requestInfo->d_topic);
    }
    list->appendMessage(message);
    for (const std::function<void()>& action : actions) {
        list->addCallback(action);
    }
    // A schema without the message makes none: the actions still run.
    if (message) {
        QV_LOG_DEBUG << "Publish message: correlationId=" << subscription->d_correlationId << ' '
                     << *message;
    }
}

}  // namespace qvlink
