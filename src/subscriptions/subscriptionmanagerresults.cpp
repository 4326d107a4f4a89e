// The subscription manager's result handlers: the frame common to the six
// kinds of routable results (nothing after stop, unknown result ids logged
// and ignored, each entry taken out of its pending map, events published
// after the mutex is released) and the handling of the routed road's
// results: resolve-and-route, route and open.

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/logging/logmessage.h"
#include "foundation/logging/securelogger.h"
#include "foundation/system/assert.h"
#include "src/common/logattributes.h"
#include "src/common/nameconstants.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventimpl.h"
#include "src/events/eventpublisher.h"
#include "src/events/simpleevent.h"
#include "src/platform/endpointselector.h"
#include "src/platform/platformproxy.h"
#include "src/platform/serviceavailabilitymapimpl.h"
#include "src/platform/platformconnection.h"
#include "src/services/admindictionaryutil.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceconnectionviewimpl.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptioneventtypes.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "src/subscriptions/topicstringutil.h"

namespace qvlink {

using subscriptionEventTypes::k_SUBSCRIPTION_STARTED;

namespace {

// Turns the optional pointer handed to the result handlers into a value of its own, so that
// messages and follow-up calls can take it without a pointer test. A null pointer, a result that
// came without a request id, becomes nullopt.
std::optional<RequestGuid> resultGuid(const RequestGuid* guid)
{
    return guid ? std::optional<RequestGuid>(*guid) : std::nullopt;
}

// The same pointer in its form for log lines. The nullable stays null when there is no id, so
// callers can append the attribute to a log text without testing the pointer first.
foundation::LogAttribute resultRequestId(const RequestGuid* guid)
{
    foundation::NullableValue<RequestGuid> id;
    if (guid) {
        id = *guid;
    }
    return requestIdAttribute(id);
}

// Builds the string from pointer and length, so the text needs no terminating zero and is not cut
// at an embedded one. The result is a copy that does not depend on the protocol message it was
// read from.
std::string resultText(const api::String& text)
{
    return std::string(text.data(), text.size());
}

// The update type that an operation starts on the data sets it changes.
int updateTypeOfOperation(int operationType)
{
    // A first subscribe has no case of its own and ends in e_NONE, because it starts without older
    // data sets to replace. The result feeds both acceptsUpdateType and startUpdate, so a new
    // operation that replaces data sets needs a case here.
    switch (operationType) {
      case SubscriptionManager::e_RESUBSCRIBE:
        return DataSetInfo_OngoingUpdate::e_RESUBSCRIBE;
      case SubscriptionManager::e_REROUTE:
        return DataSetInfo_OngoingUpdate::e_REROUTE;
      case SubscriptionManager::e_FAILOVER:
        return DataSetInfo_OngoingUpdate::e_FAILOVER;
      case SubscriptionManager::e_RERESOLVE:
        return DataSetInfo_OngoingUpdate::e_RERESOLVE;
      default:
        return DataSetInfo_OngoingUpdate::e_NONE;
    }
}

// Whether a data set whose ongoing update is `current` accepts an update of
// type `update`.
bool acceptsUpdateType(const DataSetInfo& dataSet, int update)
{
    // With no update under way there is nothing to conflict with. This early return also means
    // that a refusal implies a present d_ongoingUpdate, which the refusal log in
    // handleResolveAndRouteResult relies on when it dereferences it.
    if (!dataSet.d_ongoingUpdate) {
        return true;
    }
    const int current = dataSet.d_ongoingUpdate->d_operation;
    using U = DataSetInfo_OngoingUpdate;
    // Updates are ranked. A resubscribe overrides whatever is running, and a re-resolve overrides
    // all but a resubscribe, even another re-resolve. A re-resolve with UTS yields to both of
    // these. Reroute and failover are accepted only when the current operation is e_NONE. Example:
    // a re-resolve arriving during a failover is accepted, while a failover arriving during a
    // re-resolve is refused.
    return current == U::e_NONE || update == U::e_RESUBSCRIBE ||
           (update == U::e_RERESOLVE && current != U::e_RESUBSCRIBE) ||
           (update == U::e_RERESOLVE_WITH_UTS && current != U::e_RERESOLVE &&
            current != U::e_RESUBSCRIBE);
}

const char* reasonTextOf(int operationType)
{
    using namespace SubscriptionStrings;
    // The text goes into the started message and into the activation and deactivation messages. An
    // unlisted operation must still give a non-null pointer, because handleOpenResult builds a
    // std::string straight from the result.
    switch (operationType) {
      case SubscriptionManager::e_SUBSCRIBE:
        return k_SUBSCRIBER_MADE_SUBSCRIPTION;
      case SubscriptionManager::e_RESUBSCRIBE:
        return k_SUBSCRIBER_MADE_RESUBSCRIPTION;
      case SubscriptionManager::e_REROUTE:
        return k_BACKEND_REQUESTED_REROUTE;
      case SubscriptionManager::e_FAILOVER:
        return k_SUBSCRIPTION_FAILOVER;
      case SubscriptionManager::e_RERESOLVE:
        return k_BACKEND_REQUESTED_RERESOLUTION;
      default:
        return "";
    }
}

// The subscriptions to end and the first failure of each, in the order in
// which they failed.
class ResolveTerminateSet {
  public:
    // Inserting the raw pointer tells whether the subscription is new to the set; only then is the
    // error stored. Example: if a subscription is added with "TIMEOUT" and later with "Empty
    // route", entries() holds one pair, with "TIMEOUT".
    void add(const std::shared_ptr<SubscriptionInfo>& subscription,
             const api::protocol::Error& error)
    {
        if (d_members.insert(subscription.get()).second) {
            d_entries.emplace_back(subscription, error);
        }
    }
    bool has(const std::shared_ptr<SubscriptionInfo>& subscription) const
    {
        return d_members.count(subscription.get()) != 0;
    }
    const std::vector<std::pair<std::shared_ptr<SubscriptionInfo>, api::protocol::Error>>&
    entries() const
    {
        return d_entries;
    }

  private:
    // Serves only for membership tests. The shared pointers kept in d_entries keep these objects
    // alive, so a raw pointer here cannot dangle or be reused for another subscription while the
    // set exists.
    std::set<const SubscriptionInfo*> d_members;
    std::vector<std::pair<std::shared_ptr<SubscriptionInfo>, api::protocol::Error>> d_entries;
};

}  // namespace

// ---- Resolve-and-route results ----

void SubscriptionManager::handleResolveAndRouteResult(
    RequestResult::Type type,
    const std::vector<Bundler::ResultIdAndResult<api::protocol::ResolveAndRouteResult>>& results,
    const RequestGuid* requestGuid)
{
    // Works in two passes under one lock. The loop sorts each result into work lists (end, retry,
    // re-route, open), and the part after it sends the follow-up requests per list. The list of
    // events lives outside the locked block so that it can still be published once the lock is
    // gone.
    std::shared_ptr<SimpleEventList> list;
    {
        foundation::LockGuard guard(&d_mutex);
        QV_LOG_SET_HOLDER(d_logger);
        // Leaves before a pending record is touched and before the list is created, so nothing is
        // published on this path.
        if (isStopped()) {
            QV_LOG_DEBUG << "handleResolveAndRouteResult called after stop()";
            return;
        }
        const std::optional<RequestGuid> requestId = resultGuid(requestGuid);
        list = createStatusEventList(EventImpl::SUBSCRIPTION_STATUS);

        // Taken from the first result whose id is known and then used for the whole delivery:
        // operation type, service, identity, label, connection and selector handles are read from
        // it. The results of one call must therefore belong to one routing context.
        std::shared_ptr<RoutingContext> context;
        ResolveTerminateSet terminate;
        SubscriptionMultimap ioRetry;
        SubscriptionMultimap timeoutRetry;
        RouteWork rerouteWithDomainElimination;
        RouteWork rerouteWithoutElimination;
        std::map<std::shared_ptr<const ServiceImpl>, OpenWork> openWork;
        ResolutionGroups groupsByServiceName;
        IdentityLabelGroups openServiceGroups;

        for (const auto& entry : results) {
            const auto found = d_resolveAndRouteRequests.find(entry.resultId);
            if (found == d_resolveAndRouteRequests.end()) {
                {
                    foundation::LogMessage text;
                    text << "Received resolve and route response for unknown result ID: "
                             << entry.resultId << resultRequestId(requestGuid);
                    QV_LOG_DEBUG << text;
                }
                continue;
            }
            // A copy, not a reference, because the map entry is erased on the next line. The
            // subscription reference taken below points into this copy and is valid until the end
            // of the iteration.
            const ResolveAndRouteRequestRecord record = found->second;
            d_resolveAndRouteRequests.erase(found);
            // Ticks the result id off the context's outstanding ones before any of the skips
            // below. Even a dropped result therefore counts as answered, and the pending request
            // can finish when the last id is gone.
            if (record.d_routingContext && record.d_routingContext->d_subscriptions) {
                record.d_routingContext->d_subscriptions->erase(entry.resultId);
            }
            if (!context) {
                context = record.d_routingContext;
            }
            const std::shared_ptr<SubscriptionInfo>& subscription = record.d_subscription;
            const int operationType = context->d_operationType;
            // The answer is out of date when the subscription was cancelled, now belongs to
            // another connection context, or, for a re-resolve, has changed its topic since the
            // request was sent. Such a result is dropped without a message, with its bookkeeping
            // already done above.
            if (!subscription || subscription->d_state == SubscriptionInfo::e_CANCELLED ||
                !(subscription->d_connectionContext == context->d_connectionContext) ||
                (operationType == e_RERESOLVE &&
                 subscription->subscriptionString() != record.d_topic)) {
                continue;
            }

            // Without a payload the delivery type alone describes the failure, and it applies to
            // each payload-free entry of this call. Entries that do carry a payload are judged by
            // their own content further down, whatever the type says.
            if (entry.result.isNull()) {
                switch (type) {
                  case RequestResult::TIMEOUT:
                    {
                        foundation::LogMessage text;
                        text << "TIMEOUT encountered for ResolveAndRouteRequest"
                                 << resultRequestId(requestGuid);
                        QV_LOG_DEBUG << text;
                    }
                    // A subscription that must end on failover is not tried elsewhere; the timeout
                    // becomes its final error. Others wait in timeoutRetry, kept apart from
                    // ioRetry because the two retries eliminate the connection from different
                    // handles.
                    if (subscription->d_terminateOnFailover) {
                        terminate.add(subscription, makeRequestError("TIMEOUT"));
                    }
                    else {
                        timeoutRetry.emplace(record.d_topic, subscription);
                    }
                    break;
                  case RequestResult::IO_ERROR:
                  case RequestResult::ERROR_COMM:
                    {
                        foundation::LogMessage text;
                        text << "Recoverable error encountered for ResolveAndRouteRequest: "
                                 << type << resultRequestId(requestGuid);
                        QV_LOG_DEBUG << text;
                    }
                    if (subscription->d_terminateOnFailover) {
                        terminate.add(subscription, makeRequestError("IO_ERROR/ERROR_COMM"));
                    }
                    else {
                        ioRetry.emplace(record.d_topic, subscription);
                    }
                    break;
                  case RequestResult::FINAL_RESPONSE:
                  case RequestResult::PARTIAL_RESPONSE:
                  case RequestResult::AUTH_FAILURE:
                  case RequestResult::SEND_FAILURE:
                    {
                        foundation::LogMessage text;
                        text << "Unrecoverable error encountered for ResolveAndRouteRequest: "
                                << ". Status: " << type
                                << ", Connection: " << context->d_connectionContext
                                << ", Topic: " << record.d_topic << resultRequestId(requestGuid);
                        QV_LOG_WARN << text;
                    }
                    // These types are treated as final: the subscription is put up for ending
                    // whether or not it terminates on failover, and no other endpoint is tried.
                    terminate.add(subscription,
                                  makeRequestError(
                                      "Unrecoverable error encountered for ResolveAndRouteRequest: "));
                    break;
                  default:
                    break;
                }
                continue;
            }

            const api::protocol::ResolveAndRouteResultChoice& choice = entry.result.value().choice();
            if (choice.selectionId() == api::protocol::ResolveAndRouteResultChoice::SELECTION_ID_ERROR) {
                {
                    foundation::LogMessage text;
                    text << "Resolution failed. Topic: " << record.d_topic
                            << resultRequestId(requestGuid);
                    QV_LOG_WARN << text;
                }
                // The peer did answer, so asking another endpoint is not attempted. The received
                // error is passed on as it is, instead of one made here.
                terminate.add(subscription, choice.error());
                continue;
            }
            if (!choice.isTopicRoutingValue()) {
                continue;
            }
            const api::protocol::TopicRouting& routing = choice.topicRouting();

            // Splits the current data sets into those this operation may replace and those busy
            // with an update that outranks it. Example: on a failover, a data set that is idle is
            // accepted, while one being re-resolved keeps its running update and is only logged.
            const int update = updateTypeOfOperation(operationType);
            std::vector<std::shared_ptr<DataSetInfo>> accepting;
            for (const std::shared_ptr<DataSetInfo>& dataSet : subscription->d_dataSets) {
                if (acceptsUpdateType(*dataSet, update)) {
                    accepting.push_back(dataSet);
                }
                else {
                    std::ostringstream current;
                    DataSetInfo_OngoingUpdate::printOperation(
                        current, dataSet->d_ongoingUpdate->d_operation);
                    {
                        foundation::LogMessage text;
                        text << "Ignore ResolveAndRoute response for " << "DataSet (UTS: "
                                 << dataSet->d_uts << ")." << "Current ongoing operation: "
                                 << current.str() << resultRequestId(requestGuid);
                        QV_LOG_DEBUG << text;
                    }
                }
            }
            // If no data set accepts the update, a stronger operation has overtaken this answer
            // and it is ignored. A first subscribe is exempt because it has no data sets yet, so
            // an empty list is its normal case.
            if (accepting.empty() && operationType != e_SUBSCRIBE) {
                continue;
            }

            // The new data sets and where each goes; filed only when the
            // subscription is not ended by one of them.
            std::vector<std::shared_ptr<DataSetInfo>> newDataSets;
            // The flag comes from selectDataSetConnection and later picks the re-route list: true
            // means routing again with the handle unchanged, false means taking out the domain of
            // the answering connection first.
            std::vector<std::pair<DataSetContext, bool>> toReroute;  // second: without elimination
            std::vector<std::pair<std::shared_ptr<const ServiceImpl>, DataSetContext>> toOpen;
            for (const api::protocol::RoutedStream& stream : routing.routedStreamList()) {
                const api::protocol::DataSet& dataSetRecord = stream.dataSet();
                const std::string uts = resultText(dataSetRecord.uts().toBaseValue());
                bool created = false;
                // The service is looked up from the UTS, since a resolved stream can belong to
                // another service than the one the request was made for. If the lookup yields
                // none, the context's service stands in; the cast is needed because the context
                // holds it as const.
                std::shared_ptr<ServiceImpl> service =
                    findServiceInstance(TopicStringUtil::serviceNameOf(uts.c_str()), &created);
                if (!service) {
                    service = std::const_pointer_cast<ServiceImpl>(context->d_service);
                }
                std::shared_ptr<DataSetInfo> dataSet =
                    makeDataSetFromResolution(*subscription, service, dataSetRecord);
                // Stays empty when the stream has no route result or the result has no route. The
                // connection selection below is still called then and decides on the remaining
                // input.
                std::string routerId;
                if (!stream.routeResult().isNull() &&
                    !stream.routeResult().value().route().isNull()) {
                    routerId = resultText(stream.routeResult().value().route().value().routerId());
                }
                // Output of the selection that follows. What counts as "no connection" is equality
                // with invalidContext() after the call, not the start value given here.
                ConnectionContext connection(-1, 0);
                const bool withoutElimination = selectDataSetConnection(
                    &connection, *subscription, uts, routerId, context->d_connectivity,
                    context->d_selectorHandles, requestId);
                DataSetContext dataSetContext{dataSet, subscription, accepting};
                if (connection == ConnectionContext::invalidContext()) {
                    // Ends the subscription but does not leave the stream loop. The remaining
                    // streams are still processed, and the check after the loop discards whatever
                    // was staged for this subscription.
                    if (subscription->d_terminateOnFailover) {
                        terminate.add(subscription, makeRequestError("Empty route"));
                    }
                    else {
                        toReroute.emplace_back(dataSetContext, withoutElimination);
                    }
                }
                else {
                    // Must be set before the data set is filed for opening: the open work is
                    // grouped by this field, and handleOpenResult compares it with the connection
                    // the open request was sent on.
                    dataSet->d_connectionContext = connection;
                    toOpen.emplace_back(service, dataSetContext);
                    // A service instance made by this lookup is served there.
                    if (created && d_serviceConnectionView) {
                        d_serviceConnectionView->setConnectionForService(connection, service);
                    }
                }
                newDataSets.push_back(dataSet);
            }
            // One stream without a route is enough to end a terminate-on-failover subscription, so
            // its other streams are neither opened nor re-routed, its old data sets start no
            // update and no started message is made.
            if (terminate.has(subscription)) {
                continue;
            }
            for (const auto& item : toReroute) {
                RouteWork& work =
                    item.second ? rerouteWithoutElimination : rerouteWithDomainElimination;
                // Keys are running numbers from 1: with two entries in the map, the next gets key
                // 3. They stay unique because entries are only added, never removed, while the
                // work is collected. A repeated key would make emplace drop the data set silently.
                work.emplace(static_cast<std::int64_t>(work.size()) + 1, item.first);
            }
            // Groups first by service and then by connection, because each service later gets one
            // sendOpenRequests call with a selector handle of its own, carrying the lists for its
            // connections.
            for (const auto& item : toOpen) {
                openWork[item.first][item.second.d_dataSet->d_connectionContext].push_back(
                    item.second);
            }

            // Marks the old data sets as being replaced by the new ones. The old ones stay in the
            // subscription until the first replacement opens; isDataSetStillWanted and
            // classifyOpenedDataSet recognise a new data set by finding it in the ongoing update
            // of an old one. This must happen before the open and route requests are sent.
            for (const std::shared_ptr<DataSetInfo>& dataSet : accepting) {
                dataSet->startUpdate(update, newDataSets);
            }
            std::shared_ptr<MessageImpl> message;
            switch (operationType) {
              case e_SUBSCRIBE:
                message = AdminDictionaryUtil::createMessage(
                    d_adminServiceHolder->adminDictionary(), d_adminServiceHolder->allocator(),
                    k_SUBSCRIPTION_STARTED, subscription->d_correlationId, requestId);
                // Only a first subscribe adds its data sets right away. For the other operations
                // they join the subscription in classifyOpenedDataSet, once one of them has
                // opened, so the old streams stay in use until then.
                subscription->d_dataSets.insert(subscription->d_dataSets.end(),
                                                newDataSets.begin(), newDataSets.end());
                break;
              // The queued entry holds the request that this resubscription answers. It supplies
              // the resubscription id and then replaces d_requestInfo, which has to happen before
              // the topic string is set below, or the message would show the previous topic. With
              // no queued entry the message carries no id and the request info stays.
              case e_RESUBSCRIBE: {
                const std::shared_ptr<SubscriptionRequestInfo> queued =
                    subscription->takeQueuedEntry();
                message = AdminDictionaryUtil::createMessage(
                    d_adminServiceHolder->adminDictionary(), d_adminServiceHolder->allocator(),
                    k_SUBSCRIPTION_STARTED, subscription->d_correlationId,
                    queued ? queued->d_resubscriptionId : std::nullopt, requestId);
                if (queued) {
                    subscription->d_requestInfo = queued;
                }
              } break;
              case e_RERESOLVE:
                message = AdminDictionaryUtil::createMessage(
                    d_adminServiceHolder->adminDictionary(), d_adminServiceHolder->allocator(),
                    k_SUBSCRIPTION_STARTED, subscription->d_correlationId, requestId);
                break;
              // Reroute and failover keep the subscription going on other streams, so they produce
              // no started message; the null pointer skips the block below.
              default:
                break;
            }
            // Announces the start once. A resubscribe is announced each time, while the others are
            // announced only if the subscription was not yet subscribed: a re-resolve of a running
            // subscription builds the message but does not publish it. Snapshot subscriptions get
            // none. The test depends on d_state being updated only after this block.
            if (message &&
                (operationType == e_RESUBSCRIBE ||
                 subscription->d_state != SubscriptionInfo::e_SUBSCRIBED) &&
                !subscription->isSnapshotSubscription()) {
                if (subscription->d_requestInfo) {
                    message->setTopicString(subscription->d_requestInfo->d_topic);
                }
                StartedExceptions exceptions;
                // Points into the result being handled, not to a copy. That is enough because the
                // exceptions are used only in the call that follows, while the results are still
                // held by the caller.
                exceptions.d_notes = &routing.resolutionNoteList();
                fillSubscriptionStarted(
                    message.get(), exceptions, newDataSets,
                    d_platformProxy ? d_platformProxy->endpointDescription(
                                          context->d_connectionContext)
                                    : std::string(),
                    reasonTextOf(operationType));
                QV_LOG_DEBUG << "Publish message: correlationId=" << subscription->d_correlationId
                             << ' ' << *message;
                // For a first subscribe this finds a service only because the new data sets were
                // added to the subscription above. The message is written to the service's secure
                // logger in addition to the ordinary debug log.
                const std::shared_ptr<ServiceImpl>& service = subscription->firstDataSetService();
                if (service && service->secureLogger()) {
                    std::ostringstream text;
                    text << "Correlation ID: " << subscription->d_correlationId << ' '
                         << *message;
                    service->secureLogger()->log(foundation::Severity::e_INFO,
                                                 text.str().c_str());
                }
                list->appendMessage(message);
            }
            subscription->d_state = SubscriptionInfo::e_SUBSCRIBED;
            // Entries still waiting in the subscription's pending list need a resolution of their
            // own. They are collected here and sent in one go at the end of the locked block. A
            // re-resolve does not trigger this.
            if (!subscription->d_pendingList.empty() && operationType != e_RERESOLVE) {
                addToResolutionGroup(&groupsByServiceName, &openServiceGroups, subscription);
            }
        }

        // The context is null when no result id was known. Nothing was collected in that case, so
        // there is no follow-up work to send.
        if (context) {
            const int operationType = context->d_operationType;
            // A request can be answered in several deliveries. Example: with three outstanding
            // ids, a delivery of two leaves one and does nothing here; the next empties the set
            // and finishes the request. The reset afterwards keeps the shared context from
            // finishing the same request twice.
            if (context->d_pendingRequestId && context->d_subscriptions &&
                context->d_subscriptions->empty()) {
                finishPendingRequest(*context->d_pendingRequestId, context->d_connectionContext);
                context->d_pendingRequestId.reset();
            }

            // The failure handler receives this list by pointer so that it can hand back
            // subscriptions that need another resolution. They are grouped after both branches
            // below, since the branch without handles can hand back some as well.
            std::vector<std::shared_ptr<SubscriptionInfo>> resubscriptions;
            for (const auto& failed : terminate.entries()) {
                failSubscriptionAfterResolveFailure(
                    failed.first, &resubscriptions, list, context->d_service, failed.second,
                    operationType, requestId);
            }

            EndpointSelector* selector = context->d_endpointSelector.get();
            if (context->d_selectorHandles && selector) {
                // Two handles travel in one 64-bit value: the send handle in the low 32 bits, used
                // to choose where a resolve request goes, and the connectivity handle in the high
                // 32 bits, used for routing and opening data sets.
                const int sendHandle =
                    static_cast<int>(static_cast<std::uint32_t>(*context->d_selectorHandles));
                const int connectivityHandle = static_cast<int>(
                    static_cast<std::uint32_t>(*context->d_selectorHandles >> 32));
                // Packs the two halves back together. Example: send 5 and connectivity 7 give 7 *
                // 2^32 + 5 = 30064771077. The cast through uint32_t matters for a negative handle:
                // without it, sign extension would fill the upper half with ones and destroy the
                // connectivity handle.
                const auto pair = [](int send, int connectivity) {
                    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(send)) |
                           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(connectivity))
                            << 32);
                };
                // The elimination is done on a copy, so that the context's own handle keeps its
                // full choice for the other batches below. The copy fills both halves, since a
                // later route answer continues from the same set of endpoints.
                if (!rerouteWithDomainElimination.empty()) {
                    const int h = selector->copyHandle(connectivityHandle);
                    selector->eliminateDomain(h, context->d_connectionContext);
                    {
                        foundation::LogMessage text;
                        text << "Re-routing data sets after eliminating domain"
                                 << resultRequestId(requestGuid);
                        QV_LOG_DEBUG << text;
                    }
                    sendRouteRequests(rerouteWithDomainElimination, context->d_identity,
                                      context->d_label, operationType, context->d_service,
                                      pair(h, h), list);
                }
                // Same steps but with an unchanged copy: the selection asked for another attempt
                // without ruling out the domain, so each endpoint still available in the
                // connectivity handle remains a candidate.
                if (!rerouteWithoutElimination.empty()) {
                    {
                        foundation::LogMessage text;
                        text << "Re-routing data sets without elimination"
                                 << resultRequestId(requestGuid);
                        QV_LOG_DEBUG << text;
                    }
                    const int h = selector->copyHandle(connectivityHandle);
                    sendRouteRequests(rerouteWithoutElimination, context->d_identity,
                                      context->d_label, operationType, context->d_service,
                                      pair(h, h), list);
                }
                // After a transport failure the connection is taken out of both copies, so it is
                // used neither for sending the request again nor for the data sets that come of
                // it.
                if (!ioRetry.empty()) {
                    {
                        foundation::LogMessage text;
                        text << "Retrying ResolveAndRoute request with elimination"
                                 << resultRequestId(requestGuid);
                        QV_LOG_DEBUG << text;
                    }
                    const int s = selector->copyHandle(sendHandle);
                    selector->eliminateConnection(s, context->d_connectionContext);
                    const int r = selector->copyHandle(connectivityHandle);
                    selector->eliminateConnection(r, context->d_connectionContext);
                    sendResolveAndRouteRequests(ioRetry, context->d_identity, context->d_label,
                                                operationType, context->d_service, pair(s, r),
                                                list);
                }
                // After a timeout the connection is only avoided for sending. It stays in the
                // connectivity half, so data sets can still be opened on it if the next answer
                // leads there.
                if (!timeoutRetry.empty()) {
                    {
                        foundation::LogMessage text;
                        text << "Retrying ResolveAndRoute request with only send handle elimination"
                        << resultRequestId(requestGuid);
                        QV_LOG_DEBUG << text;
                    }
                    const int s = selector->copyHandle(sendHandle);
                    selector->eliminateConnection(s, context->d_connectionContext);
                    const int r = selector->copyHandle(connectivityHandle);
                    sendResolveAndRouteRequests(timeoutRetry, context->d_identity,
                                                context->d_label, operationType,
                                                context->d_service, pair(s, r), list);
                }
            }
            else {
                // Without selector handles (a request sent on a named
                // connection) nothing can be retried or re-routed: the
                // subscriptions end as their failure asks instead of
                // waiting for ever.
                for (const auto& retry : {std::make_pair(&ioRetry, "IO_ERROR/ERROR_COMM"),
                                          std::make_pair(&timeoutRetry, "TIMEOUT")}) {
                    // The packed handles are what a retry would need, so the two retry lists are
                    // failed with the same error texts that a terminate-on-failover subscription
                    // gets in the loop above.
                    for (const auto& item : *retry.first) {
                        failSubscriptionAfterResolveFailure(
                            item.second, &resubscriptions, list, context->d_service,
                            makeRequestError(retry.second), operationType, requestId);
                    }
                }
                for (const RouteWork* work :
                     {&rerouteWithDomainElimination, &rerouteWithoutElimination}) {
                    // These entries already have data sets, made from a successful resolution, so
                    // they go through the failure path for opens, which takes the data set context
                    // and not just the subscription.
                    for (const auto& item : *work) {
                        failSubscriptionAfterOpenFailure(item.second, list,
                                                         makeRequestError("Empty route"),
                                                         operationType, requestId);
                    }
                }
            }
            // Comes after both branches because each of them can have added to the list, and
            // before sendResolutionGroups, which would otherwise go out without these
            // subscriptions.
            for (const std::shared_ptr<SubscriptionInfo>& subscription : resubscriptions) {
                addToResolutionGroup(&groupsByServiceName, &openServiceGroups, subscription);
            }

            for (const auto& serviceWork : openWork) {
                // Stays empty when the context has no selector handles. The opens are still sent,
                // as their connections are already chosen; but handleOpenResult then has no handle
                // to re-route with and fails the data sets it would have re-routed.
                std::optional<int> handle;
                if (context->d_selectorHandles && selector) {
                    const int connectivityHandle = static_cast<int>(
                        static_cast<std::uint32_t>(*context->d_selectorHandles >> 32));
                    // A handle belongs to one service. For the context's own service a copy keeps
                    // the eliminations made so far; for another service, found through a UTS, a
                    // fresh handle is created from its service id.
                    handle = serviceWork.first == context->d_service
                                 ? selector->copyHandle(connectivityHandle)
                                 : selector->createHandle(context->d_identity,
                                                          serviceWork.first->serviceId());
                }
                sendOpenRequests(serviceWork.second, context->d_identity, context->d_label,
                                 operationType, serviceWork.first, handle);
            }
        }
        // Still under the lock but outside the context check. It sends the groups gathered both
        // from pending lists in the loop and from failed subscriptions that asked for another
        // resolution.
        sendResolutionGroups(groupsByServiceName, openServiceGroups);
    }
    // Runs after the guard has been released, so whatever publishing sets off does not run with
    // d_mutex held. The actions are empty because data sets are activated only in
    // handleOpenResult.
    publishEventList(*d_eventPublisher, list, Actions());
}

// ---- Route results ----

bool SubscriptionManager::isDataSetStillWanted(
    const std::shared_ptr<DataSetInfo>& dataSet, const SubscriptionInfo& subscription,
    const std::vector<std::shared_ptr<DataSetInfo>>& replaced)
{
    // Two ways to be wanted. Either the data set is in the subscription and not itself being
    // replaced, or it is a planned replacement in the ongoing update of an old one. Example: old A
    // is updating to B and C, and a result for B arrives: B is found through A. If a resubscribe
    // has meanwhile turned A's update to D, B is found nowhere and the result is stale.
    const auto& current = subscription.d_dataSets;
    if (std::find(current.begin(), current.end(), dataSet) != current.end() &&
        (!dataSet->d_ongoingUpdate ||
         dataSet->d_ongoingUpdate->d_operation == DataSetInfo_OngoingUpdate::e_NONE)) {
        return true;
    }
    for (const std::shared_ptr<DataSetInfo>& old : replaced) {
        if (old && old->d_ongoingUpdate) {
            const auto& newDataSets = old->d_ongoingUpdate->d_dataSets;
            if (std::find(newDataSets.begin(), newDataSets.end(), dataSet) !=
                newDataSets.end()) {
                return true;
            }
        }
    }
    return false;
}

void SubscriptionManager::handleRouteResult(
    RequestResult::Type type,
    const std::vector<Bundler::ResultIdAndResult<api::protocol::RouteResult>>& results,
    const RequestGuid* requestGuid)
{
    // A route answer only tells where one data set can go, so the data set leaves this handler in
    // one of four ways: to an open request, to another route request, to a failure, or dropped
    // because it is no longer needed.
    std::shared_ptr<SimpleEventList> list;
    {
        foundation::LockGuard guard(&d_mutex);
        QV_LOG_SET_HOLDER(d_logger);
        if (isStopped()) {
            QV_LOG_DEBUG << "handleRouteResult called after stop()";
            return;
        }
        const std::optional<RequestGuid> requestId = resultGuid(requestGuid);
        list = createStatusEventList(EventImpl::SUBSCRIPTION_STATUS);

        std::shared_ptr<RoutingContext> context;
        RouteWork rerouteWithDomainElimination;
        RouteWork rerouteWithEndpointElimination;
        // Set only by a transport failure. Data sets can also enter the endpoint list because no
        // connection was chosen; if those are the only ones, it stays empty and they are routed
        // again without an elimination.
        std::optional<ConnectionContext> endpointToEliminate;
        OpenWork openWork;
        // Numbers the entries from 1 in order of arrival. The size is read before the insertion,
        // so the first entry gets key 1 and the second key 2.
        const auto addTo = [](RouteWork* work, const DataSetContext& dataSetContext) {
            work->emplace(static_cast<std::int64_t>(work->size()) + 1, dataSetContext);
        };

        for (const auto& entry : results) {
            const auto found = d_routeRequests.find(entry.resultId);
            if (found == d_routeRequests.end()) {
                {
                    foundation::LogMessage text;
                    text << "Received route response for unknown result ID: " << entry.resultId
                         << resultRequestId(requestGuid);
                    QV_LOG_ERROR << text;
                }
                continue;
            }
            // Copied before the erase, because the references to the context, subscription and
            // data set below all lead into this record.
            const RouteRequestRecord record = found->second;
            d_routeRequests.erase(found);
            if (!context) {
                context = record.d_routingContext;
            }
            const DataSetContext& dataSetContext = record.d_dataSetContext;
            const std::shared_ptr<SubscriptionInfo>& subscription = dataSetContext.d_subscription;
            const std::shared_ptr<DataSetInfo>& dataSet = dataSetContext.d_dataSet;
            if (!subscription || !dataSet) {
                continue;
            }
            // Subscriptions that terminate on failover are ended by the other handlers instead of
            // being re-routed, so an answer for one is not expected. It is logged and dropped,
            // without a change to the data set.
            if (subscription->d_terminateOnFailover) {
                foundation::LogMessage text;
                text << "Unexpected Route response." << " Topic: "
                     << subscription->subscriptionString() << " Dataset UTS: " << dataSet->d_uts
                     << " Connection: " << context->d_connectionContext
                     << resultRequestId(requestGuid);
                QV_LOG_INFO << text;
                continue;
            }
            // A cancelled subscription or a newer update can have made the data set obsolete while
            // the request was on its way. Opening it now would start a stream that nobody uses.
            if (subscription->d_state == SubscriptionInfo::e_CANCELLED ||
                !isDataSetStillWanted(dataSet, *subscription,
                                      dataSetContext.d_replacedDataSets)) {
                continue;
            }

            if (entry.result.isNull()) {
                switch (type) {
                  case RequestResult::TIMEOUT:
                  case RequestResult::IO_ERROR:
                  case RequestResult::ERROR_COMM:
                    // These failures concern the connection the request was sent on and not the
                    // data set. The data set is tried again, and the connection is remembered so
                    // that the next handle excludes it.
                    addTo(&rerouteWithEndpointElimination, dataSetContext);
                    endpointToEliminate = context->d_connectionContext;
                    break;
                  case RequestResult::FINAL_RESPONSE:
                  case RequestResult::PARTIAL_RESPONSE:
                  case RequestResult::AUTH_FAILURE:
                  case RequestResult::SEND_FAILURE: {
                    {
                        foundation::LogMessage text;
                        text << "Unrecoverable error encountered for RouteRequest"
                             << ". Status: " << type
                             << ", Connection: " << context->d_connectionContext
                             << ", Topic: " << subscription->subscriptionString()
                             << ", Dataset UTS: " << dataSet->d_uts
                             << resultRequestId(requestGuid);
                        QV_LOG_WARN << text;
                    }
                    // No retry for these types: the data set's failure is reported at once into
                    // the list, under the lock, and published with the rest at the end.
                    failSubscriptionAfterOpenFailure(
                        dataSetContext, list,
                        makeRequestError("Unrecoverable error encountered for RouteRequest"),
                        context->d_operationType, requestId);
                  } break;
                  default:
                    break;
                }
                continue;
            }

            const api::protocol::RouteResultChoice& choice = entry.result.value().choice();
            if (choice.isErrorValue()) {
                // Here the peer itself answered that it cannot route the data set. Its whole
                // domain is ruled out for the next attempt, not just the one endpoint.
                addTo(&rerouteWithDomainElimination, dataSetContext);
                continue;
            }
            if (!choice.isRouteResultValue()) {
                continue;
            }
            std::string routerId;
            if (!choice.routeResult().route().isNull()) {
                routerId = resultText(choice.routeResult().route().value().routerId());
            }
            ConnectionContext connection(-1, 0);
            const bool withoutDomainElimination = selectDataSetConnection(
                &connection, *subscription, dataSet->d_uts, routerId, context->d_connectivity,
                context->d_selectorHandles, requestId);
            if (connection == ConnectionContext::invalidContext()) {
                // The answer arrived, but no connection could be chosen from it. The flag decides
                // how wide the next elimination is: false rules out the domain of the answering
                // connection, true leaves the domain available.
                addTo(withoutDomainElimination ? &rerouteWithEndpointElimination
                                               : &rerouteWithDomainElimination,
                      dataSetContext);
                continue;
            }
            const auto& replaced = dataSetContext.d_replacedDataSets;
            // A reroute can lead back to the connection the old data set already uses. The old
            // stream then simply carries on: the new data set is taken out and no open is sent.
            // The comparison uses the first replaced data set only.
            if (context->d_operationType == e_REROUTE && !replaced.empty() && replaced.front() &&
                replaced.front()->d_connectionContext == connection) {
                // Already there: the replacement is not needed.
                subscription->removeDataSet(dataSet);
                continue;
            }
            dataSet->d_connectionContext = connection;
            openWork[connection].push_back(dataSetContext);
        }

        if (context) {
            const int operationType = context->d_operationType;
            EndpointSelector* selector = context->d_endpointSelector.get();
            // Both the packed handles and the selector are needed. The flag also guards the
            // dereferences below, where a send handle of 0 is a mere filler that is not used
            // without handles.
            const bool withHandles = context->d_selectorHandles && selector;
            const int sendHandle =
                withHandles ? static_cast<int>(static_cast<std::uint32_t>(
                                  *context->d_selectorHandles))
                            : 0;
            // Puts one handle into both halves. Example: handle 5 gives 5 * 2^32 + 5 =
            // 21474836485. Reading just the low half above is enough, since the route requests
            // sent from these handlers always carry the same handle in both.
            const auto both = [](int handle) {
                const auto half = static_cast<std::uint64_t>(static_cast<std::uint32_t>(handle));
                return half | (half << 32);
            };
            const int serviceCode = context->d_service ? context->d_service->serviceId() : 0;
            if (!withHandles) {
                // Without handles there is nothing to route with: the data
                // sets fail as if no endpoint were left.
                for (const RouteWork* work :
                     {&rerouteWithDomainElimination, &rerouteWithEndpointElimination}) {
                    failRoutableWithoutConnection(*work, operationType, list);
                }
            }
            else {
                if (!rerouteWithDomainElimination.empty()) {
                    // The copy is narrowed, not the context's handle. The endpoint batch and the
                    // opens below copy from the same original, so an elimination made for one
                    // batch does not shrink the choice of the others.
                    const int h = selector->copyHandle(sendHandle);
                    selector->eliminateDomain(h, context->d_connectionContext);
                    {
                        foundation::LogMessage text;
                        text << "Re-routing data sets after eliminating domain."
                             << " Service code: " << serviceCode
                             << " Ctx: " << context->d_connectionContext
                             << resultRequestId(requestGuid);
                        QV_LOG_DEBUG << text;
                    }
                    sendRouteRequests(rerouteWithDomainElimination, context->d_identity,
                                      context->d_label, operationType, context->d_service,
                                      both(h), list);
                }
                if (!rerouteWithEndpointElimination.empty()) {
                    {
                        foundation::LogMessage text;
                        text << "Re-routing data sets after eliminating end point"
                             << " Service code: " << serviceCode
                             << " Ctx: " << context->d_connectionContext
                             << resultRequestId(requestGuid);
                        QV_LOG_DEBUG << text;
                    }
                    const int h = selector->copyHandle(sendHandle);
                    // Skipping the elimination when no endpoint failed is intended to work: the
                    // batch then goes out with a plain copy of the handle.
                    if (endpointToEliminate) {
                        selector->eliminateConnection(h, *endpointToEliminate);
                    }
                    sendRouteRequests(rerouteWithEndpointElimination, context->d_identity,
                                      context->d_label, operationType, context->d_service,
                                      both(h), list);
                }
            }
            // The opens get their own copy, taken from the unnarrowed handle, which becomes the
            // starting point for re-routing should an open fail. Without handles the requests
            // still go out, with an empty optional.
            if (!openWork.empty()) {
                sendOpenRequests(openWork, context->d_identity, context->d_label, operationType,
                                 context->d_service,
                                 withHandles ? std::optional<int>(selector->copyHandle(sendHandle))
                                             : std::nullopt);
            }
        }
    }
    publishEventList(*d_eventPublisher, list, Actions());
}

// ---- Open results ----

void SubscriptionManager::classifyOpenedDataSet(std::vector<std::shared_ptr<DataSetInfo>>* toClose,
                                                DataSetsBySubscription* toActivate,
                                                DataSetsBySubscription* toDeactivate,
                                                const DataSetContext& opened)
{
    QV_ASSERT_OPT(toClose && "dataSetsToClose");
    QV_ASSERT_OPT(toActivate && "dataSetsToActivate");
    QV_ASSERT_OPT(toDeactivate && "dataSetsToDeactivate");
    const std::shared_ptr<SubscriptionInfo>& subscription = opened.d_subscription;
    const std::shared_ptr<DataSetInfo>& dataSet = opened.d_dataSet;
    const auto inSubscription = [&](const std::shared_ptr<DataSetInfo>& candidate) {
        const auto& current = subscription->d_dataSets;
        return std::find(current.begin(), current.end(), candidate) != current.end();
    };

    // The replaced data sets still in service whose update this open
    // completes.
    std::vector<std::shared_ptr<DataSetInfo>> replacedNow;
    // An old data set counts only if it is still in the subscription and its ongoing update names
    // the one just opened. Example: A is being replaced by B and C. When B opens, A qualifies.
    // When C opens, A has already been removed, so nothing is replaced and C is merely activated.
    for (const std::shared_ptr<DataSetInfo>& old : opened.d_replacedDataSets) {
        if (old && inSubscription(old) && old->d_ongoingUpdate) {
            const auto& newDataSets = old->d_ongoingUpdate->d_dataSets;
            if (std::find(newDataSets.begin(), newDataSets.end(), dataSet) !=
                newDataSets.end()) {
                replacedNow.push_back(old);
            }
        }
    }
    if (!replacedNow.empty()) {
        // The first replacement to open swaps in all replacements at once.
        const std::vector<std::shared_ptr<DataSetInfo>> replacements =
            replacedNow.front()->d_ongoingUpdate->d_dataSets;
        // The replacement list was copied beforehand because it belongs to a data set that is
        // removed here. Taking it from the first entry is enough: handleResolveAndRouteResult
        // starts the update of the old data sets with one common list of new ones.
        subscription->removeDataSets(replacedNow);
        subscription->d_dataSets.insert(subscription->d_dataSets.end(), replacements.begin(),
                                        replacements.end());
    }
    for (const std::shared_ptr<DataSetInfo>& old : replacedNow) {
        (*toDeactivate)[subscription].push_back(old);
        toClose->push_back(old);
    }
    // Covers both ways in: a data set of a first subscribe, in the subscription from the start,
    // and a replacement swapped in just above or by an earlier open. Only the opened one is
    // activated; its siblings wait for their own results.
    if (inSubscription(dataSet)) {
        (*toActivate)[subscription].push_back(dataSet);
    }
}

void SubscriptionManager::handleOpenResult(
    RequestResult::Type type,
    const std::vector<Bundler::ResultIdAndResult<api::protocol::OpenResult>>& results,
    const RequestGuid* requestGuid)
{
    // The collector gathers status messages, data set messages and the actions that go with them.
    // It is created before the lock is taken because it is published after the lock is released.
    StatusEventCollector collector = makeStatusEventCollector();
    {
        foundation::LockGuard guard(&d_mutex);
        QV_LOG_SET_HOLDER(d_logger);
        if (isStopped()) {
            QV_LOG_DEBUG << "handleOpenResult called after stop(). ";
            return;
        }
        const std::optional<RequestGuid> requestId = resultGuid(requestGuid);
        // A reference into the collector, so failures written to this list by the helper methods
        // are published together with the activation messages.
        const std::shared_ptr<SimpleEventList>& list = collector.d_statusList;

        std::shared_ptr<SharedOpenContext> shared;
        // One open batch can mix subscriptions of different identities and labels, but
        // sendRouteRequests takes a single pair, so the data sets to re-route are grouped by both.
        std::map<IdentityLabelKey, RouteWork> rerouteGroups;
        std::optional<ConnectionContext> endpointToEliminate;
        std::vector<std::shared_ptr<DataSetInfo>> toClose;
        DataSetsBySubscription toActivate;
        DataSetsBySubscription toDeactivate;
        // Subscriptions for which a failure was handled in this delivery. They are skipped when
        // messages are made at the end. Example: if one data set opens and a sibling is then
        // refused, the opened one is not announced as active.
        std::set<const SubscriptionInfo*> done;

        const auto reroute = [&](const DataSetContext& dataSetContext) {
            const SubscriptionInfo& subscription = *dataSetContext.d_subscription;
            // A missing request info or label gives an empty label, so such subscriptions share
            // one group per identity.
            const std::string label =
                subscription.d_requestInfo && subscription.d_requestInfo->d_label
                    ? *subscription.d_requestInfo->d_label
                    : std::string();
            RouteWork& work = rerouteGroups[IdentityLabelKey(subscription.d_identity, label)];
            work.emplace(static_cast<std::int64_t>(work.size()) + 1, dataSetContext);
        };

        for (const auto& entry : results) {
            const auto found = d_openRequests.find(entry.resultId);
            if (found == d_openRequests.end()) {
                {
                    foundation::LogMessage text;
                    text << "Received open result for unknown result ID: " << entry.resultId
                         << resultRequestId(requestGuid);
                    QV_LOG_ERROR << text;
                }
                continue;
            }
            const OpenRequestRecord record = found->second;
            d_openRequests.erase(found);
            if (!shared) {
                shared = record.d_sharedContext;
            }
            const DataSetContext& dataSetContext = record.d_dataSetContext;
            const std::shared_ptr<SubscriptionInfo>& subscription = dataSetContext.d_subscription;
            const std::shared_ptr<DataSetInfo>& dataSet = dataSetContext.d_dataSet;
            if (!subscription || !dataSet) {
                continue;
            }
            const int operationType = shared->d_operationType;
            const bool opened = !entry.result.isNull() &&
                                entry.result.value().choice().isOpenedValue();
            // The stream ids are stored before the data set is checked for being wanted. An
            // unwanted stream has been opened all the same, and closeStreamHandles is given only
            // the data set, so it must already carry them.
            if (opened) {
                const api::protocol::Opened& stream = entry.result.value().choice().opened();
                dataSet->d_streamId = stream.streamId();
                dataSet->d_streamHandle = stream.streamHandle();
            }
            if (subscription->d_state == SubscriptionInfo::e_CANCELLED ||
                !isDataSetStillWanted(dataSet, *subscription,
                                      dataSetContext.d_replacedDataSets)) {
                toClose.push_back(dataSet);
                continue;
            }

            if (entry.result.isNull()) {
                switch (type) {
                  case RequestResult::TIMEOUT:
                  case RequestResult::IO_ERROR: {
                    {
                        foundation::LogMessage text;
                        text << "Recoverable error (" << type
                             << ") encountered for Open response for topic: "
                             << subscription->subscriptionString()
                             << " and dataset UTS: " << dataSet->d_uts << ","
                             << resultRequestId(requestGuid);
                        QV_LOG_DEBUG << text;
                    }
                    if (subscription->d_terminateOnFailover) {
                        const char* reason =
                            "IO_ERROR or TIMEOUT for terminateOnFailover subscription.";
                        QV_LOG_DEBUG << reason;
                        failSubscriptionAfterOpenFailure(dataSetContext, list,
                                                         makeRequestError(reason),
                                                         operationType, requestId);
                        done.insert(subscription.get());
                    }
                    else {
                        // Routing starts anew for this data set, and the connection that failed is
                        // kept so that the new handle leaves it out. This connection comes from
                        // the record, since one open batch can span several connections.
                        reroute(dataSetContext);
                        endpointToEliminate = record.d_connection;
                    }
                  } break;
                  case RequestResult::FINAL_RESPONSE:
                  case RequestResult::PARTIAL_RESPONSE:
                  // Unlike in the two handlers above, ERROR_COMM is final here and is not tried on
                  // another endpoint.
                  case RequestResult::ERROR_COMM:
                  case RequestResult::AUTH_FAILURE:
                  case RequestResult::SEND_FAILURE: {
                    {
                        foundation::LogMessage text;
                        text << "Unrecoverable error encountered for OpenRequest."
                             << ". Status: " << type << ", Connection: " << record.d_connection
                             << ", Topic: " << subscription->subscriptionString()
                             << ", Dataset UTS: " << dataSet->d_uts
                             << resultRequestId(requestGuid);
                        QV_LOG_WARN << text;
                    }
                    // The failure counts only if the data set is still assigned to the connection
                    // this request went to. If it has been given another one since, the error says
                    // nothing about its present route.
                    if (dataSet->d_connectionContext == record.d_connection) {
                        failSubscriptionAfterOpenFailure(
                            dataSetContext, list,
                            makeRequestError("Unrecoverable error encountered for OpenRequest."),
                            operationType, requestId);
                    }
                    done.insert(subscription.get());
                  } break;
                  default:
                    break;
                }
                continue;
            }

            const api::protocol::OpenResultChoice& choice = entry.result.value().choice();
            if (choice.isErrorValue()) {
                // A refusal by the peer is final for the data set: its own error is passed on and
                // no other endpoint is asked.
                failSubscriptionAfterOpenFailure(dataSetContext, list, choice.error(),
                                                 operationType, requestId);
                done.insert(subscription.get());
                continue;
            }
            if (!opened) {
                QV_LOG_DEBUG << "Unknown choice in OpenResponse.";
                continue;
            }
            const std::shared_ptr<ServiceImpl>& service =
                dataSet->d_tickDeliveryInfo ? dataSet->d_tickDeliveryInfo->service() : nullptr;
            // Prefers the data set's own service, as one resolution can yield data sets of several
            // services. The shared context's service is next and 0 the last resort; the value is
            // needed for the availability lookup that follows.
            const int serviceCode = service ? service->serviceId()
                                            : shared->d_service ? shared->d_service->serviceId()
                                                                : 0;
            // The route can go down between sending the open and receiving its answer. A stream
            // opened on it is not activated: the data set is routed again, or fails if it must end
            // on failover, and in both cases the stream just opened is closed.
            if (d_serviceAvailabilityMap &&
                d_serviceAvailabilityMap->isRouteDown(record.d_connection,
                                                      static_cast<std::uint32_t>(serviceCode))) {
                if (subscription->d_terminateOnFailover) {
                    failSubscriptionAfterOpenFailure(
                        dataSetContext, list,
                        makeRequestError(
                            "ROUTE_DOWN before OpenRequest for terminateOnFailover subscription."),
                        operationType, requestId);
                    done.insert(subscription.get());
                }
                else {
                    reroute(dataSetContext);
                }
                toClose.push_back(dataSet);
                continue;
            }
            // Reached only by a data set that opened, is still wanted and has a live route.
            // Messages are not made yet, so that several data sets of one subscription can share
            // one.
            classifyOpenedDataSet(&toClose, &toActivate, &toDeactivate, dataSetContext);
        }

        if (shared) {
            EndpointSelector* selector = shared->d_endpointSelector.get();
            for (const auto& group : rerouteGroups) {
                if (!shared->d_handle || !selector) {
                    // Opened without a handle, there is nothing to route
                    // with: the data sets fail as if no endpoint were left.
                    failRoutableWithoutConnection(group.second, shared->d_operationType, list);
                    continue;
                }
                // One copy per batch: each batch releases its own handle.
                const int handle = selector->copyHandle(*shared->d_handle);
                // The failed endpoint is taken out of each group's copy separately, since the
                // original handle in the shared context stays unchanged.
                if (endpointToEliminate) {
                    selector->eliminateConnection(handle, *endpointToEliminate);
                }
                const auto half = static_cast<std::uint64_t>(static_cast<std::uint32_t>(handle));
                sendRouteRequests(group.second, group.first.first, group.first.second,
                                  shared->d_operationType, shared->d_service, half | (half << 32),
                                  list);
            }
            const std::string reason = reasonTextOf(shared->d_operationType);
            // The announcement takes a plain id rather than an optional one, so a default-made id
            // is passed when the result came without any.
            const RequestGuid announcementId = requestGuid ? *requestGuid : RequestGuid();
            // Deactivations are collected before activations, so a subscription whose streams are
            // swapped reports the old ones as gone before the new ones as active. The order in the
            // collector depends on the order of these two loops.
            for (const auto& entry : toDeactivate) {
                if (done.count(entry.first.get()) == 0) {
                    collector.addMessage(deactivateDataSets(&collector.d_actions, entry.first,
                                                            entry.second, reason, requestId),
                                         entry.first->isSnapshotSubscription());
                }
            }
            for (const auto& entry : toActivate) {
                if (done.count(entry.first.get()) == 0) {
                    collector.addMessage(activateAndAnnounce(&collector.d_actions, entry.first,
                                                             entry.second, reason,
                                                             announcementId),
                                         entry.first->isSnapshotSubscription());
                }
            }
            // Closing comes last and takes stale streams, streams on a route that is down and
            // replaced ones together. By then the replaced data sets have left the subscription
            // and their deactivation has been recorded.
            closeStreamHandles(toClose);
        }
    }
    // Outside the lock, like the other two handlers, but with the collected actions, which belong
    // to the activations and deactivations recorded above.
    publishCollector(&collector);
}

}  // namespace qvlink
