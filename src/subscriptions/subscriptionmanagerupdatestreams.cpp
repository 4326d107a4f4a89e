// The subscription manager's UPDATE_STREAMS handling: streams that the
// platform moves to another route or asks to be resolved again. A working
// stream is never dropped for it: each affected data set gets replacement
// data sets and an ongoing update naming them, the replacements are routed
// or opened, and the old data set is closed only once one of them opens.

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/buffers/blobstreambuf.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/messageutil.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventimpl.h"
#include "src/events/eventpublisher.h"
#include "src/events/simpleevent.h"
#include "src/platform/pointofpresenceid.h"
#include "src/services/serviceconnectionviewimpl.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "src/subscriptions/topicstringutil.h"

namespace qvlink {

namespace {

// Copies by explicit length, so the source need not end in a null character.
std::string updateStreamsText(const api::String& text)
{
    return std::string(text.data(), text.size());
}

// The label becomes part of the IdentityLabelKey by which requests are grouped. A subscription
// without request info or without a label yields an empty string, so it shares a group with others
// of the same identity that have no label.
std::string updateStreamsLabel(const SubscriptionInfo& subscription)
{
    return subscription.d_requestInfo && subscription.d_requestInfo->d_label
               ? *subscription.d_requestInfo->d_label
               : std::string();
}

// Turns an operation code into text for the log lines that explain why an update was ignored.
std::string operationName(int operation)
{
    std::ostringstream text;
    DataSetInfo_OngoingUpdate::printOperation(text, operation);
    return text.str();
}

// One line per affected data set: correlation id, topic, UTS, stream id
// and handle.
std::string printedAffected(const SubscriptionManager::AffectedDataSets& affected)
{
    std::ostringstream text;
    for (const auto& entry : affected) {
        for (const std::shared_ptr<DataSetInfo>& dataSet : entry.second) {
            text << "\n    CID: " << entry.first->d_correlationId
                 << " Topic: " << entry.first->subscriptionString()
                 << " UTS: " << dataSet->d_uts << " StreamId: " << dataSet->d_streamId
                 << " StreamHandle: " << dataSet->d_streamHandle;
        }
    }
    return text.str();
}

template <class T>
std::string printedUpdate(const T& message)
{
    std::ostringstream text;
    message.print(text, 0, -1);
    return text.str();
}

}  // namespace

// Decodes the message and hands each of its entries to a handler, reroutes first and new
// resolutions second. This method does not take the mutex: the handlers lock around their own
// changes and publish their events after that lock's scope has ended, so the entries of one
// message are not processed as one atomic step.
void SubscriptionManager::processUpdateStreams(const ConnectionContext& context,
                                               const api::MessageProlog& prolog,
                                               const foundation::Blob& payload)
{
    if (refuseAfterStop("processUpdateStreams")) {
        return;
    }
    QV_LOG_SET_HOLDER(d_logger);
    api::protocol::UpdateStreams update(d_allocator_p);
    {
        foundation::InBlobStreamBuf streamBuf(&payload);
        // A payload that cannot be decoded is dropped whole, before any data set has been looked
        // up or changed.
        if (api::MessageUtil::decodePayload(&update, prolog.payloadEncoding(), &streamBuf) != 0) {
            QV_LOG_ERROR << "Failed to decode UpdateStreams message";
            return;
        }
    }
    QV_LOG_DEBUG << "UpdateStreams = " << printedUpdate(update);

    // Only routers count: a multicast range is no route.
    std::vector<std::string> connectivity;
    for (const api::protocol::Reachable& reachable : update.connectivity().reachableList()) {
        // The choice holds one alternative at a time, so its kind is tested before routerId() is
        // read. The resulting list is used by both loops below.
        if (reachable.choice().isRouterIdValue()) {
            connectivity.push_back(updateStreamsText(reachable.choice().routerId()));
        }
    }
    for (const api::protocol::UpdateRoute& route : update.rerouteList()) {
        processUpdateRoute(route, connectivity, context);
    }
    for (const api::protocol::UpdateResolution& resolution : update.reresolveList()) {
        // With a resolution in the message, replacement data sets can be built from it directly.
        // Without one, the topic has to be resolved again first.
        if (!resolution.newResolution().isNull()) {
            preprocessUpdateResolutionForRouteAndOpen(context, resolution,
                                                      resolution.newResolution().value(),
                                                      connectivity);
        }
        else {
            preprocessUpdateResolutionForResolve(context, resolution);
        }
    }
}

// Ends a subscription that asked not to survive a failover and returns true, in which case the
// caller must skip its data sets. The callers ask this before they touch any data set of the
// subscription, so no replacement is created for one that has just been terminated. The
// termination uses the caller's event list, which the caller publishes after its locked block.
bool SubscriptionManager::terminatedOnFailover(const std::shared_ptr<SimpleEventList>& list,
                                               const std::shared_ptr<SubscriptionInfo>& subscription,
                                               const char* operation)
{
    if (!subscription->d_terminateOnFailover) {
        return false;
    }
    const api::protocol::Error error = makeRequestError(operation);
    terminateSubscription(list, subscription, &error, nullptr, subscription->firstDataSetService(),
                          std::nullopt);
    return true;
}

// Maps each subscription to its distinct data sets that the ids name on this connection. If stream
// ids 5 and 8 both lead to data set A of one subscription, the result has one entry holding A
// once. The callers already hold d_mutex when the guard here takes it again, so the mutex has to
// be recursive.
SubscriptionManager::AffectedDataSets SubscriptionManager::affectedDataSets(
    const ConnectionContext& connection, const api::List<std::int64_t>& ids, bool byHandle) const
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    AffectedDataSets affected;
    const auto add = [&](const SubscriptionManager_DataSetRegistry::Pair& pair) {
        // Filtering comes before the map access, because operator[] creates an entry. No
        // subscription therefore appears with an empty list of data sets.
        if (!isSubscribedPair(pair, connection)) {
            return;
        }
        std::vector<std::shared_ptr<DataSetInfo>>& dataSets = affected[pair.second];
        // A data set listed twice would be handled twice by the callers, so repeated ids in the
        // message are absorbed here.
        if (std::find(dataSets.begin(), dataSets.end(), pair.first) == dataSets.end()) {
            dataSets.push_back(pair.first);
        }
    };
    for (const std::int64_t id : ids) {
        // A stream handle yields at most one pair, while a stream id can yield several. Route
        // updates carry ids and resolution updates carry handles. An id that finds nothing is
        // skipped without an error.
        if (byHandle) {
            SubscriptionManager_DataSetRegistry::Pair pair;
            if (d_dataSetRegistry->findByStreamHandle(&pair, connection, id)) {
                add(pair);
            }
            continue;
        }
        SubscriptionManager_DataSetRegistry::Pairs pairs;
        d_dataSetRegistry->findByStreamId(&pairs, connection, id);
        for (const SubscriptionManager_DataSetRegistry::Pair& pair : pairs) {
            add(pair);
        }
    }
    return affected;
}

// Chooses between asking for a new route and moving straight to the suggested one. A suggestion is
// followed only if its router is listed in the connectivity, maps to a known connection and
// differs from the current connection; otherwise the method returns and the streams stay where
// they are.
void SubscriptionManager::processUpdateRoute(const api::protocol::UpdateRoute& update,
                                             const std::vector<std::string>& connectivity,
                                             const ConnectionContext& connection)
{
    QV_LOG_SET_HOLDER(d_logger);
    // An absent new route and a new route without a route inside are treated alike. The order of
    // the tests matters, since value() may be read only after the outer null test.
    if (update.newRoute().isNull() || update.newRoute().value().route().isNull()) {
        // The collector is declared outside the locked block so that preprocessReroute can fill it
        // under the mutex and it can be published after the mutex is released.
        StatusEventCollector collector = makeStatusEventCollector();
        {
            foundation::LockGuard guard(&d_mutex);
            const AffectedDataSets affected =
                affectedDataSets(connection, update.streamIdList(), false);
            QV_LOG_INFO << "Data sets for reroute" << printedAffected(affected);
            preprocessReroute(&collector, affected, e_REROUTE, false);
        }
        publishCollector(&collector);
        return;
    }
    const std::string routerId =
        updateStreamsText(update.newRoute().value().route().value().routerId());
    // With routers r1 and r2 in the connectivity, a suggestion of r3 ends here. An empty
    // connectivity list rejects every suggestion.
    if (std::find(connectivity.begin(), connectivity.end(), routerId) == connectivity.end()) {
        QV_LOG_WARN << "Suggested route in UpdateRoute is not in connectivity.";
        return;
    }
    ConnectionContext suggested(-1, 0);
    // A missing map counts as no connection found. The short-circuit keeps it from being
    // dereferenced, and suggested is used only after findConnection has returned 0.
    if (!d_pointOfPresenceIdMap ||
        d_pointOfPresenceIdMap->findConnection(PointOfPresenceId(routerId), &suggested) != 0) {
        QV_LOG_WARN << "No connection found for suggested route in UpdateRoute.";
        return;
    }
    // Both parts have to match. Going from platform 0, number 2 to platform 0, number 3 is a
    // change and continues, while the same pair again would only replace a stream with a copy on
    // its own connection.
    if (suggested.platformId() == connection.platformId() &&
        suggested.number() == connection.number()) {
        QV_LOG_INFO << "Suggested route in UpdateRoute has not changed.";
        return;
    }
    preprocessUpdateRouteForOpen(connection, update.streamIdList(), suggested);
}

// Gives each eligible data set a copy on the suggested connection and opens the copies, leaving
// the originals in place. The lookup, the recorded updates and the open requests form one step
// under the mutex; status events from terminated subscriptions wait in the list until it is
// released.
void SubscriptionManager::preprocessUpdateRouteForOpen(const ConnectionContext& connection,
                                                       const api::List<std::int64_t>& streamIds,
                                                       const ConnectionContext& suggested)
{
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_DEBUG << "Preprocess UpdateRoute for open";
    std::shared_ptr<SimpleEventList> list;
    {
        foundation::LockGuard guard(&d_mutex);
        const AffectedDataSets affected = affectedDataSets(connection, streamIds, false);
        QV_LOG_INFO << "Open data sets for updated route" << printedAffected(affected);
        list = createStatusEventList(EventImpl::SUBSCRIPTION_STATUS);
        OpenGroups groups;
        for (const auto& entry : affected) {
            const std::shared_ptr<SubscriptionInfo>& subscription = entry.first;
            if (terminatedOnFailover(list, subscription, "Reroute")) {
                continue;
            }
            for (const std::shared_ptr<DataSetInfo>& dataSet : entry.second) {
                // A data set that has no update object counts as operation 0. Unlike the
                // resolution path below, any operation other than e_NONE makes the route update be
                // ignored, so a second message for the same data set does not create a second copy
                // while the first is still pending.
                const int current =
                    dataSet->d_ongoingUpdate ? dataSet->d_ongoingUpdate->d_operation : 0;
                if (current != DataSetInfo_OngoingUpdate::e_NONE) {
                    QV_LOG_DEBUG << "Ignore UpdateRoute for DataSet (UTS: " << dataSet->d_uts
                                 << "). " << "Current ongoing operation: "
                                 << operationName(current);
                    continue;
                }
                // Tested before the state changes and the copy is made, so a data set skipped here
                // keeps its state and gets no ongoing update.
                const std::shared_ptr<const ServiceImpl> service =
                    dataSet->d_tickDeliveryInfo ? dataSet->d_tickDeliveryInfo->service()
                                                : nullptr;
                if (!service) {
                    continue;  // no endpoint can be chosen without a service
                }
                dataSet->d_state = 1;
                std::shared_ptr<DataSetInfo> copy =
                    copyDataSetToConnection(*subscription, *dataSet, suggested);
                // The update is recorded before openDataSets runs, so the old data set already
                // names its replacement when the open request goes out.
                dataSet->startUpdate(DataSetInfo_OngoingUpdate::e_REROUTE, {copy});
                // Groups by identity and label, then service, then connection. Two data sets of
                // one subscription with the same service end up in one vector, since the
                // connection is the same for the whole call. The last member of the context links
                // the copy back to the data set it replaces.
                groups[IdentityLabelKey(subscription->d_identity,
                                        updateStreamsLabel(*subscription))][service][suggested]
                    .push_back(DataSetContext{copy, subscription, {dataSet}});
            }
        }
        openDataSets(groups, e_REROUTE);
    }
    // The mutex guard's scope has ended, so the events are published without this method's lock.
    // Each of the three publishing paths in this group keeps to that order.
    publishEventList(*d_eventPublisher, list, Actions());
}

// Used when the message names streams but brings no new resolution. It creates no data sets
// itself: it marks the affected ones and passes their subscriptions to resolveAndRoute, which
// works per subscription and not per stream.
void SubscriptionManager::preprocessUpdateResolutionForResolve(
    const ConnectionContext& connection, const api::protocol::UpdateResolution& update)
{
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_DEBUG << "Preprocess UpdateResolution for resolve";
    std::shared_ptr<SimpleEventList> list;
    {
        foundation::LockGuard guard(&d_mutex);
        const AffectedDataSets affected =
            affectedDataSets(connection, update.streamHandleList(), true);
        QV_LOG_INFO << "Resolve data sets for updated resolution" << printedAffected(affected);
        list = createStatusEventList(EventImpl::SUBSCRIPTION_STATUS);
        IdentityLabelGroups groups;
        for (const auto& entry : affected) {
            const std::shared_ptr<SubscriptionInfo>& subscription = entry.first;
            if (terminatedOnFailover(list, subscription, "Reresolve")) {
                continue;
            }
            // The same state value that the path with a supplied resolution sets on the data sets
            // it replaces.
            for (const std::shared_ptr<DataSetInfo>& dataSet : entry.second) {
                dataSet->d_state = 2;
            }
            groups[IdentityLabelKey(subscription->d_identity, updateStreamsLabel(*subscription))]
                .emplace(subscription->subscriptionString(), subscription);
        }
        // One call is made per identity and label, since resolveAndRoute takes a single value of
        // each for all the subscriptions it is given.
        for (const auto& group : groups) {
            resolveAndRoute(group.second, group.first.first, group.first.second, e_RERESOLVE,
                            ConnectionContext(-1, 0));
        }
    }
    publishEventList(*d_eventPublisher, list, Actions());
}

// Builds replacements from the resolution in the message. Each subscription gets one new data set
// per routed stream, and these jointly replace all its accepted old ones: with two routed streams
// and three accepted data sets, two new ones are made, each old one's update names both, and each
// new one's context lists all three. New data sets with a connection are opened, the others are
// routed first.
void SubscriptionManager::preprocessUpdateResolutionForRouteAndOpen(
    const ConnectionContext& connection, const api::protocol::UpdateResolution& update,
    const api::protocol::TopicRouting& newResolution,
    const std::vector<std::string>& connectivity)
{
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_DEBUG << "Preprocess UpdateResolution for route and open";
    // Without any routed stream there is nothing to replace the old data sets with, so they are
    // left untouched.
    if (newResolution.routedStreamList().empty()) {
        return;
    }
    std::shared_ptr<SimpleEventList> list;
    {
        foundation::LockGuard guard(&d_mutex);
        const AffectedDataSets affected =
            affectedDataSets(connection, update.streamHandleList(), true);
        QV_LOG_INFO << "Open and route data sets for updated resolution"
                    << printedAffected(affected);
        list = createStatusEventList(EventImpl::SUBSCRIPTION_STATUS);
        RouteGroups routeGroups;
        OpenGroups openGroups;
        // Runs on across all subscriptions and groups, so no two contexts get the same key. Within
        // one group the numbers may therefore have gaps.
        std::int64_t index = 0;
        for (const auto& entry : affected) {
            const std::shared_ptr<SubscriptionInfo>& subscription = entry.first;
            if (terminatedOnFailover(list, subscription, "Reresolve")) {
                continue;
            }
            // The new data sets, one per resolution entry, each with its
            // connection and service.
            struct NewDataSet {
                std::shared_ptr<DataSetInfo> d_dataSet;
                std::shared_ptr<const ServiceImpl> d_service;
                // Decides the later path: a value equal to invalidContext() sends the data set to
                // routing, any other value to opening.
                ConnectionContext d_connection;
            };
            std::vector<NewDataSet> created;
            // Holds the same data sets as created, in the form that startUpdate takes.
            std::vector<std::shared_ptr<DataSetInfo>> newDataSets;
            for (const api::protocol::RoutedStream& stream : newResolution.routedStreamList()) {
                const api::protocol::DataSet& record = stream.dataSet();
                const std::string uts = updateStreamsText(record.uts().toBaseValue());
                std::string routerId;
                // The route result and the route inside it can each be null, so both are tested in
                // turn before the router id is read. Without them the id stays empty and the
                // choice of connection is left to selectDataSetConnection.
                if (!stream.routeResult().isNull() &&
                    !stream.routeResult().value().route().isNull()) {
                    routerId =
                        updateStreamsText(stream.routeResult().value().route().value().routerId());
                }
                ConnectionContext chosen(-1, 0);
                selectDataSetConnection(&chosen, *subscription, uts, routerId, connectivity,
                                        std::nullopt, std::nullopt);
                bool isNew = false;
                std::shared_ptr<ServiceImpl> service =
                    findServiceInstance(TopicStringUtil::serviceNameOf(uts.c_str()), &isNew);
                // Only a service instance that findServiceInstance reports as new is tied to the
                // chosen connection; one that already existed is not changed here. Without a
                // chosen connection there is nothing to tie it to.
                if (service && isNew && d_serviceConnectionView &&
                    chosen != ConnectionContext::invalidContext()) {
                    d_serviceConnectionView->setConnectionForService(chosen, service);
                }
                // When the topic's own service cannot be found, the service of the subscription's
                // first data set takes its place. If that is missing too, this routed stream is
                // skipped and the others are still processed.
                if (!service) {
                    service = subscription->firstDataSetService();
                }
                if (!service) {
                    continue;  // no endpoint can be chosen without a service
                }
                std::shared_ptr<DataSetInfo> dataSet =
                    makeDataSetFromResolution(*subscription, service, record);
                // The context is overwritten only by a real choice, so otherwise the data set
                // keeps what makeDataSetFromResolution gave it.
                if (chosen != ConnectionContext::invalidContext()) {
                    dataSet->d_connectionContext = chosen;
                }
                created.push_back(NewDataSet{dataSet, service, chosen});
                newDataSets.push_back(dataSet);
            }
            // This must come before the old data sets are marked below, or they would enter an
            // update that names no replacement.
            if (newDataSets.empty()) {
                continue;
            }

            // The old data sets that take part in this update; the contexts below refer to these
            // and not to the ones skipped as busy.
            std::vector<std::shared_ptr<DataSetInfo>> accepted;
            for (const std::shared_ptr<DataSetInfo>& dataSet : entry.second) {
                const int current =
                    dataSet->d_ongoingUpdate ? dataSet->d_ongoingUpdate->d_operation : 0;
                // Only these two operations make the new resolution be ignored. A reroute in
                // progress does not, because the routes supplied here come from a newer resolution
                // of the topic.
                if (current == DataSetInfo_OngoingUpdate::e_RERESOLVE ||
                    current == DataSetInfo_OngoingUpdate::e_RESUBSCRIBE) {
                    QV_LOG_DEBUG << "Ignore UpdateResolution for DataSet (UTS:" << dataSet->d_uts
                                 << "). " << "Current ongoing operation: "
                                 << operationName(current);
                    continue;
                }
                dataSet->d_state = 2;
                dataSet->startUpdate(DataSetInfo_OngoingUpdate::e_RERESOLVE_WITH_UTS, newDataSets);
                accepted.push_back(dataSet);
            }
            // When every old data set was busy, the new ones are neither routed nor opened, since
            // they would replace nothing.
            if (accepted.empty()) {
                continue;
            }
            const IdentityLabelKey key(subscription->d_identity,
                                       updateStreamsLabel(*subscription));
            // Each context carries the full accepted list, so whichever new data set is handled
            // later, the old ones it stands for are known.
            for (const NewDataSet& each : created) {
                DataSetContext context{each.d_dataSet, subscription, accepted};
                if (each.d_connection == ConnectionContext::invalidContext()) {
                    routeGroups[key].emplace(index++, context);
                }
                else {
                    openGroups[key][each.d_service][each.d_connection].push_back(context);
                }
            }
        }
        // Data sets with a known connection are opened before the rest are sent for routing. Both
        // calls run under the mutex, after every old data set involved has its update recorded.
        openDataSets(openGroups, e_RERESOLVE);
        routeDataSets(routeGroups, e_RERESOLVE);
    }
    publishEventList(*d_eventPublisher, list, Actions());
}

}  // namespace qvlink
