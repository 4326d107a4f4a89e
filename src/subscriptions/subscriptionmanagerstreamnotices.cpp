// The subscription manager's stream notices: a service going down or up on
// a connection (its streams there reported deactivated or activated, the
// resolve-and-route requests waiting on its resolution service issued
// again, the requests waiting for it sent), and the SUBSCRIPTION_LOST
// message, which ends the subscriptions whose streams are gone unless a
// replacement of the stream is already under way.

#include <sstream>
#include <string>
#include <vector>

#include "foundation/buffers/blobstreambuf.h"
#include "foundation/logging/logmessage.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/messageutil.h"
#include "src/common/logattributes.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventimpl.h"
#include "src/events/eventpublisher.h"
#include "src/events/simpleevent.h"
#include "src/platform/endpointselector.h"
#include "src/services/admindictionaryutil.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanager.h"
#include "src/subscriptions/subscriptionmanager.h"

namespace qvlink {

namespace {

// These codes choose which admin message gets built. The first goes to createMessageFromError()
// when a lost stream ends an ordinary subscription, the other three to createMessage() for pending
// templates and for changes of stream activation.
constexpr int k_NOTICE_TERMINATED = 5;
constexpr int k_NOTICE_TEMPLATE_PENDING = 40;
constexpr int k_NOTICE_STREAMS_ACTIVATED = 42;
constexpr int k_NOTICE_STREAMS_DEACTIVATED = 43;

// serviceDown() and serviceUp() both give this text as the reason, so an activation after the
// service's return also reads as a failover. A snapshot subscription's message does not carry it,
// as the template paths take no reason.
const char k_NOTICE_FAILOVER_TEXT[] = "Subscription failover";

// The data sets of `dataSets` whose service has the code `serviceCode`.
std::vector<std::shared_ptr<DataSetInfo>> dataSetsOfServiceCode(
    const std::vector<std::shared_ptr<DataSetInfo>>& dataSets, int serviceCode)
{
    // The order of the input is kept. An empty result is the callers' sign that the subscription
    // has nothing on this service and gets no message.
    std::vector<std::shared_ptr<DataSetInfo>> selected;
    for (const std::shared_ptr<DataSetInfo>& dataSet : dataSets) {
        // A data set without delivery info or without a service cannot be matched to a code. It is
        // passed over here, before either pointer is followed.
        if (dataSet->d_tickDeliveryInfo && dataSet->d_tickDeliveryInfo->service() &&
            dataSet->d_tickDeliveryInfo->service()->serviceId() == serviceCode) {
            selected.push_back(dataSet);
        }
    }
    return selected;
}

// Each entry begins with a line break, so the text can be joined straight onto a log heading, and
// an empty list gives an empty string.
std::string printedSubscriptions(const std::vector<std::shared_ptr<SubscriptionInfo>>& subscriptions)
{
    std::ostringstream text;
    for (const std::shared_ptr<SubscriptionInfo>& subscription : subscriptions) {
        text << "\n    " << subscription->d_correlationId << ' '
             << subscription->subscriptionString();
    }
    return text.str();
}

// Level 0 with -1 for the indentation prints the message on one line, which keeps a log record in
// one piece.
template <class T>
std::string printedLostMessage(const T& message)
{
    std::ostringstream text;
    message.print(text, 0, -1);
    return text.str();
}

}  // namespace

// ---- Service notices ----

std::shared_ptr<ServiceImpl> SubscriptionManager::noticedService(int serviceCode) const
{
    // A manager without a service manager is treated like one that does not know the code: a
    // warning is logged and null returned. Both callers then drop the notice before they tell the
    // endpoint selector or touch a stream.
    QV_LOG_SET_HOLDER(d_logger);
    const std::shared_ptr<ServiceImpl> service =
        d_serviceManager ? d_serviceManager->findServiceById(serviceCode) : nullptr;
    if (!service) {
        QV_LOG_WARN << "Could not find a service for serviceCode: " << serviceCode << ".";
    }
    return service;
}

// The state changes happen under the mutex while the collector gathers the messages, and
// publishing follows once the guard's scope has ended. An unknown service returns from inside that
// scope, so nothing is published for it.
void SubscriptionManager::serviceDown(const ConnectionContext& context, int serviceCode)
{
    if (refuseAfterStop("serviceDown")) {
        return;
    }
    StatusEventCollector collector = makeStatusEventCollector();
    {
        foundation::LockGuard guard(&d_mutex);
        const std::shared_ptr<ServiceImpl> service = noticedService(serviceCode);
        if (!service) {
            return;
        }
        // The selector hears of the change before the waiting requests are issued again, so an
        // endpoint chosen from here on can take the service's new state into account.
        if (d_endpointSelector) {
            d_endpointSelector->serviceStateChanged(context, serviceCode, false);
        }
        // The collector is passed in so that messages arising from the waiting requests are
        // gathered ahead of the deactivations added below.
        failoverPendingResolveAndRoute(service, context, serviceCode, &collector);
        // Each entry pairs a subscription with its data sets on this connection. A subscription
        // can also hold data sets of other services, so the list is narrowed to the service that
        // went down before anything is deactivated.
        for (const auto& entry : collectSubscribedDataSets(context)) {
            const std::vector<std::shared_ptr<DataSetInfo>> dataSets =
                dataSetsOfServiceCode(entry.second, serviceCode);
            if (dataSets.empty()) {
                continue;
            }
            // The message is null when no stream changed state, for instance when the same notice
            // arrives twice. The flag beside it tells the collector whether the message belongs to
            // a snapshot subscription.
            collector.addMessage(
                deactivateStreams(entry.first, dataSets, k_NOTICE_FAILOVER_TEXT, std::nullopt),
                entry.first->isSnapshotSubscription());
        }
    }
    publishCollector(&collector);
}

// This mirrors serviceDown(), with two additions: requests that waited for the service are sent
// first, and failovers still under way for its data sets are dropped before the streams are
// reported active.
void SubscriptionManager::serviceUp(const ConnectionContext& context, int serviceCode)
{
    if (refuseAfterStop("serviceUp")) {
        return;
    }
    const std::shared_ptr<ServiceImpl> service = noticedService(serviceCode);
    if (!service) {
        return;
    }
    StatusEventCollector collector = makeStatusEventCollector();
    // Declared outside the locked block because the list is filled under the mutex but published
    // after its release.
    std::shared_ptr<SimpleEventList> pending;
    {
        foundation::LockGuard guard(&d_mutex);
        if (d_endpointSelector) {
            d_endpointSelector->serviceStateChanged(context, serviceCode, true);
        }
        pending = sendPendingRequests(service);
        for (const auto& entry : collectSubscribedDataSets(context)) {
            const std::vector<std::shared_ptr<DataSetInfo>> dataSets =
                dataSetsOfServiceCode(entry.second, serviceCode);
            if (dataSets.empty()) {
                continue;
            }
            for (const std::shared_ptr<DataSetInfo>& dataSet : dataSets) {
                // A failover that the service's return makes needless.
                if (dataSet->d_ongoingUpdate &&
                    dataSet->d_ongoingUpdate->d_operation ==
                        DataSetInfo_OngoingUpdate::e_FAILOVER) {
                    // Only an update whose operation is a failover is dropped; one of another kind
                    // carries on. This comes before activateStreams(), so the stream is not
                    // announced active while still marked as failing over.
                    dataSet->d_ongoingUpdate.reset();
                }
            }
            collector.addMessage(
                activateStreams(entry.first, dataSets, k_NOTICE_FAILOVER_TEXT, std::nullopt),
                entry.first->isSnapshotSubscription());
        }
    }
    // What came of the pending requests goes out ahead of the activation messages. The list can be
    // null or empty, and then no event is published for it.
    if (pending && !pending->messages().empty()) {
        d_eventPublisher->publish(pending);
    }
    publishCollector(&collector);
}

std::shared_ptr<MessageImpl> SubscriptionManager::deactivateStreams(
    const std::shared_ptr<SubscriptionInfo>& subscription,
    const std::vector<std::shared_ptr<DataSetInfo>>& dataSets, const std::string& reason,
    const std::optional<RequestGuid>& requestId)
{
    // A template has one pending or available state for the whole subscription, so the single data
    // sets and the reason are not used on this path.
    if (subscription->isSnapshotSubscription()) {
        return announceTemplatePending(*subscription, requestId);
    }
    return announceStreamsChange(false, subscription, dataSets, reason, requestId);
}

std::shared_ptr<MessageImpl> SubscriptionManager::activateStreams(
    const std::shared_ptr<SubscriptionInfo>& subscription,
    const std::vector<std::shared_ptr<DataSetInfo>>& dataSets, const std::string& reason,
    const std::optional<RequestGuid>& requestId)
{
    // The data sets are passed twice below: once to name the connection the template is available
    // on, once as the streams to request recaps for.
    if (subscription->isSnapshotSubscription()) {
        // The template's requests missed the data of the gap.
        return announceTemplateAvailable(*subscription, dataSets, dataSets, requestId);
    }
    return announceStreamsChange(true, subscription, dataSets, reason, requestId);
}

std::shared_ptr<MessageImpl> SubscriptionManager::announceTemplatePending(
    const SubscriptionInfo& subscription, const std::optional<RequestGuid>& requestId)
{
    // serviceDown() already holds this mutex when it gets here through deactivateStreams(), so the
    // code depends on a mutex that its owning thread can lock again.
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    // markPending() hands back the state before the call, and only a template that was available
    // is announced. If two services of one template go down in turn, the first notice makes a
    // message and the second returns null.
    if (subscription.d_snapshotContext->markPending() != SnapshotContext::e_AVAILABLE) {
        return nullptr;
    }
    const CorrelationId statusId = subscription.d_snapshotContext->statusCorrelationId();
    std::shared_ptr<MessageImpl> message = AdminDictionaryUtil::createMessage(
        d_adminServiceHolder->adminDictionary(), d_adminServiceHolder->allocator(),
        k_NOTICE_TEMPLATE_PENDING, statusId, requestId);
    foundation::NullableValue<RequestGuid> id;
    if (requestId) {
        id = *requestId;
    }
    // A message without its field is unusable and is turned into null. The template has already
    // been marked pending by now, so a failure here costs the announcement but not the change of
    // state.
    if (!message || !message->fieldImpl()) {
        foundation::LogMessage text;
        text << "Failed to create RequestTemplatePending. Probably received wrong version of "
                "the admin schema."
             << requestIdAttribute(id);
        QV_LOG_ERROR << text;
        message.reset();
    }
    foundation::LogMessage text;
    text << "Request template goes into pending state " << "due to failover. StatusCid: "
         << correlationIdAttribute(statusId) << requestIdAttribute(id);
    QV_LOG_DEBUG << text;
    return message;
}

std::shared_ptr<MessageImpl> SubscriptionManager::announceTemplateAvailable(
    const SubscriptionInfo& subscription,
    const std::vector<std::shared_ptr<DataSetInfo>>& dataSets,
    const std::vector<std::shared_ptr<DataSetInfo>>& recapped,
    const std::optional<RequestGuid>& requestId)
{
    foundation::LockGuard guard(&d_mutex);
    // Only a template that was pending goes on. Otherwise no message is made and no recap is
    // requested either, so a repeated notice does not fetch the same data again.
    if (subscription.d_snapshotContext->markAvailable() != SnapshotContext::e_PENDING) {
        return nullptr;
    }
    std::shared_ptr<MessageImpl> message;
    // The first data set supplies the connection reported in the message. With no data sets, a
    // context built from -1 and 0 stands in, as there is no front element to read.
    createRequestTemplateAvailableMessage(
        &message, *subscription.d_snapshotContext,
        dataSets.empty() ? ConnectionContext(-1, 0) : dataSets.front()->d_connectionContext,
        requestId);
    (void)sendRecapRequests(recapped);
    return message;
}

// Only data sets that really change state are flipped and reported. When activating three data
// sets with states 1, 0 and 1, the first and third become 0 and are listed, while the second is
// left out. If none changes, the result is null.
std::shared_ptr<MessageImpl> SubscriptionManager::announceStreamsChange(
    bool activate, const std::shared_ptr<SubscriptionInfo>& subscription,
    const std::vector<std::shared_ptr<DataSetInfo>>& dataSets, const std::string& reason,
    const std::optional<RequestGuid>& requestId)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    // Activation state 0 is active, 1 inactive.
    const int from = activate ? 1 : 0;
    std::vector<std::shared_ptr<DataSetInfo>> changed;
    for (const std::shared_ptr<DataSetInfo>& dataSet : dataSets) {
        if (dataSet->d_activationState == from) {
            // With two states, 1 - from is the opposite one: 1 becomes 0 on activation, 0 becomes
            // 1 on deactivation. The flip comes before the message is built and stands even if
            // none can be made.
            dataSet->d_activationState = 1 - from;
            changed.push_back(dataSet);
        }
    }
    if (changed.empty()) {
        return nullptr;
    }
    std::shared_ptr<MessageImpl> message = AdminDictionaryUtil::createMessage(
        d_adminServiceHolder->adminDictionary(), d_adminServiceHolder->allocator(),
        activate ? k_NOTICE_STREAMS_ACTIVATED : k_NOTICE_STREAMS_DEACTIVATED,
        subscription->d_correlationId, requestId);
    // The topic comes from the current request. A subscription without request info still gets its
    // message, just without a topic.
    if (message && subscription->d_requestInfo) {
        message->setTopicString(subscription->d_requestInfo->d_topic);
    }
    fillStreamsElements(message.get(), changed, reason, requestId);
    // A schema without the message makes none: there is nothing to publish.
    if (message) {
        QV_LOG_DEBUG << "Publish message: correlationId=" << subscription->d_correlationId << ' '
                     << *message;
    }
    return message;
}

// ---- SubscriptionLost ----

void SubscriptionManager::processSubscriptionLostMessage(const ConnectionContext& context,
                                                         const api::MessageProlog& prolog,
                                                         const foundation::Blob& payload)
{
    if (refuseAfterStop("processSubscriptionLostMessage")) {
        return;
    }
    QV_LOG_SET_HOLDER(d_logger);
    api::protocol::SubscriptionLost lost(d_allocator_p);
    {
        // The stream buffer reads from the payload and is needed for decoding alone, so it lives
        // in its own scope. A nonzero return means failure, and the message is then dropped
        // without touching a subscription.
        foundation::InBlobStreamBuf streamBuf(&payload);
        if (api::MessageUtil::decodePayload(&lost, prolog.payloadEncoding(), &streamBuf) != 0) {
            foundation::LogMessage text;
            text << "Failed to decode SubscriptionLost message"
                 << connectionContextAttribute(context);
            QV_LOG_ERROR << text;
            return;
        }
    }
    {
        foundation::LogMessage text;
        text << "SubscriptionLost = " << printedLostMessage(lost) << connectionContextAttribute(context);
        QV_LOG_DEBUG << text;
    }
    // The message names streams by handle or by stream id, with results in a parallel list. That
    // list must be as long as the longer of the two, which keeps result()[i] in range in both
    // loops below. Three handles, no ids and three results pass; three handles with two results
    // are ignored, as is a message that names no stream.
    const std::size_t numHandles = lost.subscriptionHandles().size();
    const std::size_t numIds = lost.subscriptionStreamId().size();
    const std::size_t longer = numHandles > numIds ? numHandles : numIds;
    if (longer == 0 || lost.result().size() != longer) {
        foundation::LogMessage text;
        text << "Ignoring bad SubscriptionLost message received: " << printedLostMessage(lost)
             << connectionContextAttribute(context);
        QV_LOG_WARN << text;
        return;
    }

    const std::shared_ptr<SimpleEventList> list = createStatusEventList(EventImpl::SUBSCRIPTION_STATUS);
    // One outcome serves the whole message, so a subscription that lost several streams is
    // recognised when it comes up again.
    SubscriptionLostOutcome outcome;
    {
        foundation::LockGuard guard(&d_mutex);
        if (numHandles != 0) {
            // The handles name the streams exactly; the ids are not read.
            for (std::size_t i = 0; i < numHandles; ++i) {
                const std::int64_t handle = lost.subscriptionHandles()[i];
                SubscriptionManager_DataSetRegistry::Pair entry;
                // Handles are looked up together with the connection. An unknown one is logged and
                // skipped, and the remaining entries are still processed, each with the result at
                // its own index.
                if (!d_dataSetRegistry->findByStreamHandle(&entry, context, handle)) {
                    foundation::LogMessage text;
                    text << "SubscriptionLost for unknown data set with stream handle:" << handle
                         << connectionContextAttribute(context);
                    QV_LOG_WARN << text;
                    continue;
                }
                applySubscriptionLost(list, &outcome, entry, lost.result()[i]);
            }
        }
        else {
            for (std::size_t i = 0; i < numIds; ++i) {
                const std::int64_t streamId = lost.subscriptionStreamId()[i];
                // One stream id can match several data sets, and they all get the same result. The
                // matches are held in a local list, which lets applySubscriptionLost() remove
                // registry entries during the loop.
                SubscriptionManager_DataSetRegistry::Pairs entries;
                if (!d_dataSetRegistry->findByStreamId(&entries, context, streamId) ||
                    entries.empty()) {
                    foundation::LogMessage text;
                    text << "SubscriptionLost for unknown data set with " << "stream id "
                         << streamId << connectionContextAttribute(context);
                    QV_LOG_WARN << text;
                    continue;
                }
                for (const SubscriptionManager_DataSetRegistry::Pair& entry : entries) {
                    applySubscriptionLost(list, &outcome, entry, lost.result()[i]);
                }
            }
        }
    }
    // Both summaries are logged after the mutex is released, from lists that belong to this call.
    if (!outcome.d_closed.empty()) {
        QV_LOG_INFO << "SubscriptionLost.Closed" << printedSubscriptions(outcome.d_closed);
    }
    if (!outcome.d_updated.empty()) {
        QV_LOG_INFO << "SubscriptionLost.Updated" << printedSubscriptions(outcome.d_updated);
    }
    // The action list is empty here because the delivery changes of each ended subscription were
    // handed over with its own message in applySubscriptionLost().
    publishEventList(*d_eventPublisher, list, Actions());
}

// A lost stream has one of two effects. If its data set is being replaced, it is merely detached
// and the subscription lives on; otherwise the whole subscription ends, including its streams that
// the message did not name.
void SubscriptionManager::applySubscriptionLost(
    const std::shared_ptr<SimpleEventList>& list, SubscriptionLostOutcome* outcome,
    const SubscriptionManager_DataSetRegistry::Pair& entry, const api::protocol::ResultCode& reason)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    const std::shared_ptr<DataSetInfo>& dataSet = entry.first;
    const std::shared_ptr<SubscriptionInfo>& subscription = entry.second;
    if (dataSet->d_state != 0) {
        // A replacement is under way: it takes over once it opens.
        outcome->d_updated.push_back(subscription);
        // The entry is removed while the data set still carries its handle and id, since the
        // registry finds data sets by these. Afterwards both become -1, so the data set no longer
        // points to the lost stream.
        d_dataSetRegistry->remove(entry);
        dataSet->d_rerouteFlag = true;
        dataSet->d_streamHandle = -1;
        dataSet->d_streamId = -1;
        return;
    }
    // The subscription is noted before the check for repeats. One with two lost streams therefore
    // shows twice in the log but is ended and reported once.
    outcome->d_closed.push_back(subscription);
    if (!outcome->d_handled.insert(subscription.get()).second) {
        return;
    }
    // A copy of the list keeps the steps below on the same data sets even if the subscription's
    // own list changes meanwhile.
    const std::vector<std::shared_ptr<DataSetInfo>> dataSets = subscription->d_dataSets;
    Actions actions;
    removeFromDeliveryRegistries(&actions, subscription, dataSets);
    for (const std::shared_ptr<DataSetInfo>& each : dataSets) {
        d_dataSetRegistry->remove(SubscriptionManager_DataSetRegistry::Pair(each, subscription));
    }
    closeStreamHandles(dataSets);
    // Later results rely on this state: handleSubscriptionResult() desubscribes a stream that
    // opens for a cancelled subscription, and handleResubscriptionResult() skips its entry.
    subscription->d_state = SubscriptionInfo::e_CANCELLED;

    if (subscription->isSnapshotSubscription()) {
        // A template has no delivery entries to remove.
        const auto text = [](const api::Optional<api::String>& field, const char* fallback) {
            return field.isNull() ? std::string(fallback)
                                  : std::string(field.value().data(), field.value().size());
        };
        // Source, category and description get fallback texts when the message leaves them out.
        // The subcategory stays absent instead, so that a missing one can be told from an empty
        // one and is passed on as null.
        const std::string source = text(reason.sourceId(), "SubscriptionManager");
        const std::string category = text(reason.category(), "UNCLASSIFIED");
        const std::string description = text(reason.resultText(), "");
        const std::optional<std::string> subcategory =
            reason.subcategory().isNull() ? std::nullopt
                                          : std::optional<std::string>(text(reason.subcategory(), ""));
        // The pointers passed here refer to the local strings above, which stay alive until the
        // call returns.
        terminateSnapshotSubscription(*subscription, source.c_str(), category.c_str(),
                                      subcategory ? subcategory->c_str() : nullptr,
                                      reason.result().toBaseValue(),
                                      reason.resultText().isNull() ? nullptr : description.c_str(),
                                      std::nullopt);
    }
    else {
        std::shared_ptr<MessageImpl> message = AdminDictionaryUtil::createMessageFromError(
            d_adminServiceHolder->adminDictionary(), d_adminServiceHolder->allocator(),
            k_NOTICE_TERMINATED, reason, subscription->d_correlationId, "exceptions");
        appendSubscriptionMessage(list, message, actions, subscription);
    }
    // The release callback runs only if the correlation id was still registered, so an id removed
    // earlier is not released a second time.
    if (d_subscriptionCorrelation->remove(subscription->d_correlationId)) {
        d_releaseCorrelationCb(subscription->d_correlationId);
    }
}

}  // namespace qvlink
