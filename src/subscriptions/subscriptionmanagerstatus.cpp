// The subscription manager's status events and teardown: ending a
// subscription with SubscriptionTerminated or SubscriptionFailure, failing
// a queued resubscription, which request failures end a subscription, the
// publication of a status list with its post-delivery actions, and the
// release of a subscription's data sets with the close requests or
// desubscriptions of their streams.

#include <algorithm>
#include <sstream>
#include <string>

#include "foundation/buffers/blobstreambuf.h"
#include "foundation/logging/securelogger.h"
#include "foundation/logging/severity.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/messageutil.h"
#include "src/common/errorutil.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventimpl.h"
#include "src/events/eventpublisher.h"
#include "src/events/simpleevent.h"
#include "src/platform/platformproxy.h"
#include "src/services/admindictionaryutil.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionmanager.h"

namespace qvlink {

namespace {

// Ends subscriptions, or single queued resubscriptions, and frees what they hold. The failure
// methods decide from the operation type whether a subscription ends; terminateSubscription then
// reports the reason, marks it cancelled, drops its correlation id and calls releaseDataSets,
// which passes the stream handles on to the close methods. Status messages and callbacks are
// gathered on a SimpleEventList and take effect only when that list is published, so whoever
// passes a list in must publish it afterwards. The cancelled state stops a second call from ending
// the same subscription again.
constexpr int k_SUBSCRIPTION_TERMINATED = 5;
constexpr int k_SUBSCRIPTION_FAILURE = 7;

constexpr std::uint16_t k_CLOSE_MESSAGE_TYPE = 1292;
// A Close message is full at whichever of these two limits comes first. With the 4 bytes per
// handle that sendCloseRequest assumes, 100000 handles add 400000 bytes, so the count is normally
// the limit that is reached.
constexpr std::size_t k_MAX_CLOSE_HANDLES = 100000;
constexpr std::size_t k_MAX_CLOSE_BYTES = 11324620;
constexpr int k_CLOSE_ENCODING_FAILURE = 10;

const char k_NO_ROUTABLE_CONNECTION[] = "No connection to send routable request";

// The text of an optional protocol string, or `fallback` when absent.
template <class NULLABLE>
std::string textOr(const NULLABLE& field, const char* fallback)
{
    // The fallback is used only for an absent field; a field that is present but empty yields an
    // empty string.
    if (field.isNull()) {
        return fallback;
    }
    const api::String& text = field.value();
    return std::string(text.data(), text.size());
}

// The text of an optional protocol string; nullopt when absent.
template <class NULLABLE>
std::optional<std::string> optionalText(const NULLABLE& field)
{
    if (field.isNull()) {
        return std::nullopt;
    }
    const api::String& text = field.value();
    return std::string(text.data(), text.size());
}

// The pointer borrows from the optional, which must outlive the call it is passed to. Null keeps
// an absent text distinct from an empty one.
const char* orNull(const std::optional<std::string>& text)
{
    return text ? text->c_str() : nullptr;
}

// The reason texts and code a status message reports.
struct StatusReason {
    // Owns its strings, so the c_str() pointers handed to the message builders stay valid while
    // the object is in scope. The defaults apply when a caller gives neither kind of error.
    std::string d_source = "SubscriptionManager";
    std::string d_category = "UNCLASSIFIED";
    std::optional<std::string> d_subcategory;
    std::optional<std::string> d_description;
    int d_code = 0;
};

StatusReason reasonOf(const api::protocol::Error& error)
{
    StatusReason reason;
    reason.d_source = textOr(error.sourceId(), "SubscriptionManager");
    reason.d_category = textOr(error.category(), "UNCLASSIFIED");
    reason.d_subcategory = optionalText(error.subcategory());
    reason.d_description = optionalText(error.message());
    reason.d_code = static_cast<int>(error.code());
    return reason;
}

// Sets the message's topic from the subscription's current request.
void attachRequestInfo(MessageImpl* message, const SubscriptionRequestInfo* requestInfo)
{
    if (message && requestInfo) {
        message->setTopicString(requestInfo->d_topic);
    }
}

}  // namespace

std::shared_ptr<SimpleEventList> SubscriptionManager::createStatusEventList(int eventType) const
{
    return SimpleEventList::create(eventType, d_eventAllocator_p);
}

void SubscriptionManager::terminateSubscription(
    const std::shared_ptr<SimpleEventList>& list,
    const std::shared_ptr<SubscriptionInfo>& subscription, const api::protocol::Error* error,
    const api::protocol::ResultCode* errorInfo, const std::shared_ptr<const ServiceImpl>& service,
    const std::optional<RequestGuid>& requestId)
{
    // Several callers, such as failSubscriptionGroup, already hold d_mutex when they get here, and
    // releaseDataSets takes it once more below, so the mutex must let its owning thread lock it
    // again.
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    if (!subscription || subscription->d_state == SubscriptionInfo::e_CANCELLED) {
        return;
    }

    // A snapshot subscription reports its end through terminateSnapshotSubscription, and no
    // message is appended to the list here. If both error arguments are given, error wins over
    // errorInfo.
    if (subscription->isSnapshotSubscription()) {
        StatusReason reason;
        if (error) {
            reason = reasonOf(*error);
        }
        else if (errorInfo) {
            reason.d_source = textOr(errorInfo->sourceId(), "SubscriptionManager");
            reason.d_category = textOr(errorInfo->category(), "UNCLASSIFIED");
            reason.d_subcategory = optionalText(errorInfo->subcategory());
            reason.d_description = optionalText(errorInfo->resultText());
            reason.d_code = errorInfo->result().toBaseValue();
        }
        terminateSnapshotSubscription(*subscription, reason.d_source.c_str(),
                                      reason.d_category.c_str(), orNull(reason.d_subcategory),
                                      reason.d_code, orNull(reason.d_description), requestId);
    }
    else {
        // Must be read before the state is overwritten below. SUBSCRIBED gives 5, any other state
        // that gets this far gives 7.
        const int number = subscription->d_state == SubscriptionInfo::e_SUBSCRIBED
                               ? k_SUBSCRIPTION_TERMINATED
                               : k_SUBSCRIPTION_FAILURE;
        appendStatusMessage(list, number, error, errorInfo, subscription->d_correlationId,
                            std::nullopt, subscription->d_requestInfo.get(), service, requestId);
    }

    // Set before the clean-up, so a further call for this subscription returns at the check at the
    // top and neither reports nor releases twice.
    subscription->d_state = SubscriptionInfo::e_CANCELLED;
    // The release callback runs only if the id was really removed, which keeps it to one call per
    // registered correlation id.
    if (d_subscriptionCorrelation->remove(subscription->d_correlationId)) {
        d_releaseCorrelationCb(subscription->d_correlationId);
    }
    // Comes after the status message, and adds its callbacks to the same list, so the receivers
    // are dropped with the event that reports the end.
    releaseDataSets(subscription, list, requestId);
}

// Fails one queued resubscription and leaves the subscription itself alone: its state, correlation
// id and data sets are not touched. The subscription must not be null, as it is used without a
// check.
void SubscriptionManager::failPendingResubscription(
    const std::shared_ptr<SimpleEventList>& list,
    const std::shared_ptr<SubscriptionInfo>& subscription, const api::protocol::Error* error,
    const api::protocol::ResultCode* errorInfo, const std::shared_ptr<const ServiceImpl>& service,
    const std::optional<RequestGuid>& requestId)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    const std::shared_ptr<SubscriptionRequestInfo> pending = subscription->takeQueuedEntry();
    if (!pending) {
        return;
    }
    // The resubscription id comes from the queued request, which lets the application tell this
    // failure from the end of the subscription, where terminateSubscription passes no such id.
    appendStatusMessage(list, k_SUBSCRIPTION_FAILURE, error, errorInfo,
                        subscription->d_correlationId, pending->d_resubscriptionId, pending.get(),
                        service, requestId);
}

// Adds the message to the list without publishing it. It takes no lock itself; both callers here
// already hold d_mutex. The list must not be null.
void SubscriptionManager::appendStatusMessage(
    const std::shared_ptr<SimpleEventList>& list, int number, const api::protocol::Error* error,
    const api::protocol::ResultCode* errorInfo, const CorrelationId& correlationId,
    const std::optional<std::int32_t>& resubscriptionId, const SubscriptionRequestInfo* requestInfo,
    const std::shared_ptr<const ServiceImpl>& service, const std::optional<RequestGuid>& requestId)
{
    QV_LOG_SET_HOLDER(d_logger);
    std::shared_ptr<MessageImpl> message;
    // The first branch covers two cases: an error is given, or neither argument is. In the second
    // case a default Error goes through reasonOf, whose fallbacks fill absent fields. Only
    // errorInfo on its own reaches the other branch.
    if (error || !errorInfo) {
        const StatusReason reason = reasonOf(error ? *error : api::protocol::Error());
        message = AdminDictionaryUtil::createMessageWithReason(
            d_adminServiceHolder->adminDictionary(), d_adminServiceHolder->allocator(), number,
            reason.d_source.c_str(), reason.d_category.c_str(), orNull(reason.d_subcategory),
            reason.d_code, orNull(reason.d_description), correlationId, resubscriptionId,
            requestId);
    }
    else {
        message = AdminDictionaryUtil::createMessageFromError(
            d_adminServiceHolder->adminDictionary(), d_adminServiceHolder->allocator(), number,
            *errorInfo, correlationId, "failureDetails", resubscriptionId, requestId);
    }
    attachRequestInfo(message.get(), requestInfo);
    list->appendMessage(message);
    QV_LOG_DEBUG << "Publish message: correlationId=" << correlationId << ' ' << *message;
    if (service && service->secureLogger()) {
        std::ostringstream text;
        text << "Correlation ID: " << correlationId << ' ' << *message;
        service->secureLogger()->log(foundation::Severity::e_INFO, text.str().c_str());
    }
}

void SubscriptionManager::failSubscriptionAfterOpenFailure(
    const DataSetContext& context, const std::shared_ptr<SimpleEventList>& list,
    const api::protocol::Error& error, int operationType,
    const std::optional<RequestGuid>& requestId)
{
    foundation::LockGuard guard(&d_mutex);
    const std::shared_ptr<SubscriptionInfo>& subscription = context.d_subscription;
    if (!subscription || subscription->d_state == SubscriptionInfo::e_CANCELLED) {
        return;
    }
    bool terminate = false;
    // An operation type that is not listed leaves the subscription running. RESUBSCRIBE ends it
    // here, whereas failSubscriptionAfterResolveFailure only fails the queued request for the same
    // type.
    switch (operationType) {
      case e_SUBSCRIBE:
      case e_RESUBSCRIBE:
      case e_FAILOVER:
      case e_RERESOLVE:
        terminate = true;
        break;
      case e_REROUTE:
        // The subscription keeps its current stream unless that was lost.
        terminate = !context.d_replacedDataSets.empty() && context.d_replacedDataSets.front() &&
                    context.d_replacedDataSets.front()->d_rerouteFlag;
        break;
      default:
        break;
    }
    if (terminate) {
        // The service is fetched as an argument, before the call, because terminateSubscription
        // clears the data sets it is taken from.
        terminateSubscription(list, subscription, &error, nullptr,
                              subscription->firstDataSetService(), requestId);
    }
}

// Applies one error to all contexts of a failed route and gathers the results on the caller's
// list. Contexts whose subscription is null or already cancelled are skipped by the method called.
void SubscriptionManager::failDataSetSubscriptionsAfterRouteFailure(
    const std::map<std::int64_t, DataSetContext>& contexts, int operationType,
    const api::protocol::Error& error, const std::shared_ptr<SimpleEventList>& list)
{
    foundation::LockGuard guard(&d_mutex);
    for (const auto& entry : contexts) {
        failSubscriptionAfterOpenFailure(entry.second, list, error, operationType, std::nullopt);
    }
}

void SubscriptionManager::failSubscriptionAfterResolveFailure(
    const std::shared_ptr<SubscriptionInfo>& subscription,
    std::vector<std::shared_ptr<SubscriptionInfo>>* resubscriptions,
    const std::shared_ptr<SimpleEventList>& list,
    const std::shared_ptr<const ServiceImpl>& service, const api::protocol::Error& error,
    int operationType, const std::optional<RequestGuid>& requestId)
{
    foundation::LockGuard guard(&d_mutex);
    if (!subscription || subscription->d_state == SubscriptionInfo::e_CANCELLED) {
        return;
    }
    // FAILOVER and REROUTE fall to the default, so a failed resolve changes nothing for them.
    switch (operationType) {
      case e_SUBSCRIBE:
      case e_RERESOLVE:
        terminateSubscription(list, subscription, &error, nullptr, service, requestId);
        break;
      case e_RESUBSCRIBE:
        failPendingResubscription(list, subscription, &error, nullptr, service, requestId);
        // Checked after the failed entry was taken: if requests are still queued, the subscription
        // is handed back so that the caller can go on with the next one. A null vector means the
        // caller does not want this.
        if (subscription->pendingCount() > 0 && resubscriptions) {
            resubscriptions->push_back(subscription);
        }
        break;
      default:
        break;
    }
}

void SubscriptionManager::failSubscriptionsAfterResolveFailure(
    const SubscriptionMultimap& subscriptions, int operationType,
    const api::protocol::Error& error, const std::shared_ptr<SimpleEventList>& list)
{
    foundation::LockGuard guard(&d_mutex);
    std::vector<std::shared_ptr<SubscriptionInfo>> resubscriptions;
    // Each entry must hold a subscription, since its service is read before the method called can
    // test it for null.
    for (const auto& entry : subscriptions) {
        failSubscriptionAfterResolveFailure(entry.second, &resubscriptions, list,
                                            entry.second->firstDataSetService(), error,
                                            operationType, std::nullopt);
    }
    // The next queued resubscription of each is sent by the resubscription
    // road, which takes over the subscriptions gathered here.
    (void)resubscriptions;
}

// The two overloads differ in effect, not just in argument type. Work that already has data set
// contexts follows the open failure rules, so RESUBSCRIBE or FAILOVER ends the subscription; the
// overload for plain subscriptions follows the resolve failure rules, where RESUBSCRIBE fails one
// queued request and FAILOVER does nothing.
void SubscriptionManager::failRoutableWithoutConnection(
    const RouteWork& work, int operationType, const std::shared_ptr<SimpleEventList>& list)
{
    failDataSetSubscriptionsAfterRouteFailure(work, operationType,
                                              makeRequestError(k_NO_ROUTABLE_CONNECTION), list);
}

void SubscriptionManager::failRoutableWithoutConnection(
    const SubscriptionMultimap& work, int operationType,
    const std::shared_ptr<SimpleEventList>& list)
{
    failSubscriptionsAfterResolveFailure(work, operationType,
                                         makeRequestError(k_NO_ROUTABLE_CONNECTION), list);
}

void SubscriptionManager::failSubscriptionGroup(const SubscriptionMultimap& group,
                                                const api::protocol::Error& error,
                                                const std::optional<RequestGuid>& requestId)
{
    foundation::LockGuard guard(&d_mutex);
    // One list serves the whole group, so its messages and clean-up callbacks go out in a single
    // publication. No extra actions are passed below because releaseDataSets has already put its
    // own on the list.
    const std::shared_ptr<SimpleEventList> list =
        createStatusEventList(EventImpl::SUBSCRIPTION_STATUS);
    for (const auto& entry : group) {
        terminateSubscription(list, entry.second, &error, nullptr,
                              entry.second->firstDataSetService(), requestId);
    }
    publishEventList(*d_eventPublisher, list, Actions());
}

// The actions are added behind callbacks already on the list, and empty functions are dropped. A
// null list returns at once, and its actions are then neither stored nor run.
void SubscriptionManager::publishEventList(EventPublisher& publisher,
                                           const std::shared_ptr<SimpleEventList>& list,
                                           const Actions& actions)
{
    if (!list) {
        return;
    }
    for (const std::function<void()>& action : actions) {
        if (action) {
            list->addCallback(action);
        }
    }
    if (!list->messages().empty()) {
        // A list with messages is published as it is. One with callbacks only, as after ending a
        // snapshot subscription with actions, goes out as an internal event so that the callbacks
        // still run; one with neither is not published.
        publisher.publish(list);
    }
    else if (list->numCallbacks() != 0) {
        publisher.publish(list->createInternalEvent());
    }
}

// ---- Releasing data sets and closing streams ----

void SubscriptionManager::removeFromDeliveryRegistries(
    Actions* actions, const std::shared_ptr<SubscriptionInfo>& subscription,
    const std::vector<std::shared_ptr<DataSetInfo>>& dataSets)
{
    foundation::LockGuard guard(&d_mutex);
    // Snapshot subscriptions leave both registries untouched, so they contribute no actions.
    if (subscription->isSnapshotSubscription()) {
        return;
    }
    for (const std::shared_ptr<DataSetInfo>& dataSet : dataSets) {
        if (d_subscriptionRegistry->remove(dataSet->d_tickDeliveryInfo.get()) == 0) {
            // Only a result of 0 from the subscription registry queues the second removal. It is
            // deferred to a callback, and the lambda holds shared ownership of registry and
            // receiver, so both still exist when it runs, even if the data set is gone by then.
            actions->push_back(
                [registry = d_deliveryRegistry, receiver = dataSet->d_tickDeliveryInfo] {
                    registry->remove(receiver.get());
                });
        }
    }
}

// Fills in the actions but does not run them. The caller has to attach them to a list that gets
// published, otherwise the receivers stay in the delivery registry.
std::shared_ptr<MessageImpl> SubscriptionManager::deactivateDataSets(
    Actions* actions, const std::shared_ptr<SubscriptionInfo>& subscription,
    const std::vector<std::shared_ptr<DataSetInfo>>& dataSets, const std::string& reason,
    const std::optional<RequestGuid>& requestId)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    removeFromDeliveryRegistries(actions, subscription, dataSets);
    return deactivateStreams(subscription, dataSets, reason, requestId);
}

void SubscriptionManager::releaseDataSets(const std::shared_ptr<SubscriptionInfo>& subscription,
                                          const std::shared_ptr<SimpleEventList>& list,
                                          const std::optional<RequestGuid>& requestId)
{
    foundation::LockGuard guard(&d_mutex);
    // A copy, because clearDataSets() below empties the subscription's own list while
    // closeStreamHandles still needs the data sets. The shared pointers also keep them alive until
    // then.
    const std::vector<std::shared_ptr<DataSetInfo>> dataSets = subscription->d_dataSets;
    Actions actions;
    deactivateDataSets(&actions, subscription, dataSets, "Subscription terminated", requestId);
    for (const std::shared_ptr<DataSetInfo>& dataSet : dataSets) {
        // Entries are keyed by data set and subscription together, so only this subscription's
        // pairing is removed.
        d_dataSetRegistry->remove(SubscriptionManager_DataSetRegistry::Pair(dataSet, subscription));
    }
    for (const std::function<void()>& action : actions) {
        list->addCallback(action);
    }
    subscription->clearDataSets();
    closeStreamHandles(dataSets);
}

void SubscriptionManager::closeStreamHandles(
    const std::vector<std::shared_ptr<DataSetInfo>>& dataSets)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_DEBUG << "Closing stream handles for " << dataSets.size() << " datasets.";
    if (dataSets.empty()) {
        return;
    }
    // Groups the handles by connection. Data sets with handles 11 and 12 on one connection, 20 on
    // another and one with -1 give two groups, {11, 12} and {20}.
    CloseMap closeMap;
    for (const std::shared_ptr<DataSetInfo>& dataSet : dataSets) {
        if (dataSet->d_streamHandle != -1) {
            closeMap[dataSet->d_connectionContext].push_back(dataSet->d_streamHandle);
        }
        // Reset before anything is sent, and whatever the outcome of the sending, so a later call
        // finds -1 and does not close the same stream twice.
        dataSet->d_streamHandle = -1;
        dataSet->d_streamId = -1;
    }
    sendCloseRequests(closeMap);
}

void SubscriptionManager::sendCloseRequests(const CloseMap& closeMap)
{
    foundation::LockGuard guard(&d_mutex);
    for (const auto& entry : closeMap) {
        sendCloseRequests(entry.second, entry.first);
    }
}

void SubscriptionManager::sendCloseRequests(const std::vector<std::int64_t>& handles,
                                            const ConnectionContext& connection)
{
    foundation::LockGuard guard(&d_mutex);
    // Without a live connection nothing is sent and nothing is kept for later, since
    // closeStreamHandles has already cleared the handles.
    if (handles.empty() || !d_platformProxy || !d_platformProxy->isConnected(connection)) {
        return;
    }
    // A connection with a point of presence gets Close messages straight through the platform
    // proxy; any other gets desubscriptions, which go through the bundler and are tracked by id.
    if (hasPointOfPresence(connection)) {
        sendCloseRequest(handles, connection);
    }
    else {
        sendDesubscriptionRequests(handles, connection);
    }
}

// Splits the handles over as many Close messages as the limits require: 250000 handles give
// messages of 100000, 100000 and 50000. Returns 0 when all were sent, otherwise the first failure
// code.
int SubscriptionManager::sendCloseRequest(const std::vector<std::int64_t>& handles,
                                          const ConnectionContext& connection)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    // The encoded size of a Close without handles, measured once as the base for each estimate. If
    // that encoding fails it stays 0 and the estimate counts the handles alone.
    std::size_t emptySize = 0;
    {
        api::protocol::Close empty(d_allocator_p);
        foundation::Blob blob(d_blobBufferFactory.get(), d_allocator_p);
        int rc = 0;
        {
            foundation::OutBlobStreamBuf streamBuf(&blob);
            rc = api::MessageUtil::encodePayload(&streamBuf, api::MessageUtil::e_BER, empty);
        }
        if (rc == 0) {
            emptySize = static_cast<std::size_t>(blob.dataLength());
        }
    }
    std::size_t next = 0;
    while (next < handles.size()) {
        api::protocol::Close request(d_allocator_p);
        std::size_t estimate = emptySize;
        // The first handle is admitted whatever the estimate says. Otherwise a base size near the
        // byte limit would leave the message empty, next would not advance and the outer loop
        // would never end.
        while (next < handles.size() && request.streamHandleList().size() < k_MAX_CLOSE_HANDLES &&
               (request.streamHandleList().empty() || estimate + 4 <= k_MAX_CLOSE_BYTES)) {
            request.streamHandleList().push_back(handles[next++]);
            estimate += 4;
        }
        {
            std::ostringstream text;
            request.print(text, 0, -1);
            QV_LOG_DEBUG << "Close request = " << text.str();
        }
        api::MessageProlog prolog(k_CLOSE_MESSAGE_TYPE, 0, d_allocator_p);
        prolog.setPayloadEncoding(api::MessageUtil::e_BER);
        foundation::Blob blob(d_blobBufferFactory.get(), d_allocator_p);
        int rc = 0;
        {
            // The inner block ends the stream buffer's life before dataLength() is read, so the
            // length is taken from a finished blob.
            foundation::OutBlobStreamBuf streamBuf(&blob);
            rc = api::MessageUtil::encodePayload(&streamBuf, prolog.payloadEncoding(), request);
        }
        // A failure here or in the send below stops the loop. Messages already sent stay sent, and
        // the remaining handles are not tried: if the second of three fails, only the first 100000
        // handles have gone out.
        if (rc != 0) {
            QV_LOG_ERROR << "Internal error: failed to encode close request";
            return ErrorUtil::setError(k_CLOSE_ENCODING_FAILURE, "Error encoding close request");
        }
        // The payload size is known only after encoding, so the prolog is completed here, just
        // before it is sent.
        prolog.setPayloadNumBytes(static_cast<std::uint32_t>(blob.dataLength()));
        if (const int sent = d_platformProxy->sendMessageAsync(prolog, blob, connection);
            sent != 0) {
            QV_LOG_WARN << "Failed to send close request to connection: "
                        << d_platformProxy->endpointDescription(connection);
            return sent;
        }
    }
    return 0;
}

int SubscriptionManager::sendDesubscriptionRequests(const std::vector<std::int64_t>& handles,
                                                    const ConnectionContext& connection)
{
    foundation::LockGuard guard(&d_mutex);
    if (!d_bundler) {
        return 0;
    }
    // Queues one request per handle and keeps its id in d_desubscriptionRequests; the single flush
    // after the loop covers them all.
    for (const std::int64_t handle : handles) {
        d_desubscriptionRequests.insert(
            d_bundler->addDesubscription(handle, nullptr, connection, std::string()));
    }
    d_bundler->flush();
    return 0;
}

// Returns a copy made under the lock, so the caller can go through the ids without holding
// d_mutex; later changes do not show in it.
std::set<std::int64_t> SubscriptionManager::desubscriptionRequests() const
{
    foundation::LockGuard guard(&d_mutex);
    return d_desubscriptionRequests;
}

}  // namespace qvlink
