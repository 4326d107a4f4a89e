/*
 * Holds the state that a session's subscriptions share and the helpers that change it: wiring,
 * stop, correlation ids, subscription strings, data sets and routable requests. The constructor
 * makes the registries and gives the bundler and the endpoint selector callbacks that pass through
 * a lifetime guard. A routable request is either parked per connection with addPendingRequest
 * until finishPendingRequest takes it out, or submitted to the bundler and recorded under its
 * result id. activateDataSets enters data sets in the registries. Maps and registries are used
 * under d_mutex, while endpoint-selector handles go back when the last holder of a routing or open
 * context lets go.
 */
#include "src/subscriptions/subscriptionmanager.h"

#include <sstream>
#include <utility>

#include "foundation/system/spookyhash.h"
#include "foundation/threads/threadpool.h"
#include "src/common/errorutil.h"
#include "src/common/labelutil.h"
#include "src/common/lifetimeguard.h"
#include "src/elements/messageimpl.h"
#include "src/platform/endpointselector.h"
#include "src/platform/platformproxy.h"
#include "src/platform/pointofpresenceid.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionsummary.h"
#include "src/subscriptions/topicstringutil.h"

namespace qvlink {

namespace {

// The name of the connection property that holds a connection's cluster
// instance id; made once, on first use.
const std::string& clusterInstanceIdPropertyName()
{
    static const std::string s_name("CLUSTER_INSTANCE_ID");
    return s_name;
}

}  // namespace

// ---- SubscriptionManagerProbeInterface ----

SubscriptionManagerProbeInterface::~SubscriptionManagerProbeInterface() = default;

// ---- Routing and open contexts ----

SubscriptionManager::RoutingContext::~RoutingContext()
{
    // Without handles, or without a selector to return them to, there is nothing to release.
    if (!d_selectorHandles || !d_endpointSelector) {
        return;
    }
    // The two 32-bit handles travel in one 64-bit value. For example, 0x0000000500000003 gives
    // send handle 3 and connectivity handle 5. Going through uint32_t drops the upper half before
    // the conversion to int.
    const int sendHandle = static_cast<int>(static_cast<std::uint32_t>(*d_selectorHandles));
    const int connectivityHandle =
        static_cast<int>(static_cast<std::uint32_t>(*d_selectorHandles >> 32));
    d_endpointSelector->releaseHandle(sendHandle);
    // One handle may serve both purposes, and it must then be released once, not twice.
    if (connectivityHandle != sendHandle) {
        d_endpointSelector->releaseHandle(connectivityHandle);
    }
}

// Ties the handle to the lifetime of the context: each request of the step holds a shared
// reference, so the handle stays reserved until the last of them is finished. A step sent on a
// named connection has no handle and releases nothing.
SubscriptionManager::SharedOpenContext::~SharedOpenContext()
{
    if (d_handle && d_endpointSelector) {
        d_endpointSelector->releaseHandle(*d_handle);
    }
}

// ---- Hashes ----

std::uint64_t SubscriptionManager::IdentityLabelHash::operator()(
    const std::pair<Identity, const std::string*>& key) const
{
    // The fixed seeds make equal labels hash alike on each call. A null label feeds no bytes, as
    // an empty one does, because IdentityLabelEq treats the two as equal and equal keys must have
    // equal hashes.
    foundation::SpookyHash hash(1, 2);
    if (key.second) {
        hash.update(key.second->data(), key.second->size());
    }
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    hash.finalize(&first, &second);
    // Identities count by address, as in IdentityLabelEq, so two handle objects for the same user
    // are different keys. Only the first 64 bits of the label hash are used.
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key.first.get())) + first;
}

bool SubscriptionManager::IdentityLabelEq::operator()(
    const std::pair<Identity, const std::string*>& lhs,
    const std::pair<Identity, const std::string*>& rhs) const
{
    // Stands in for a null label, so that (identity, null) and (identity, "") fall into the same
    // group.
    static const std::string k_EMPTY;
    return lhs.first == rhs.first &&
           (lhs.second ? *lhs.second : k_EMPTY) == (rhs.second ? *rhs.second : k_EMPTY);
}

// Hashes the address and not the content, which matches the pointer comparison of shared_ptr used
// as a key.
std::size_t SubscriptionManager::UserHandlePtrHash::operator()(const Identity& identity) const
{
    return std::hash<const void*>()(identity.get());
}

// ---- Construction ----

SubscriptionManager::SubscriptionManager(const SubscriptionManagerComponents& components)
: d_allocator_p(foundation::AllocatorDefaults::choose(components.d_allocator_p))
, d_sessionParameters(components.d_options)
, d_adminServiceHolder(components.d_adminServiceHolder)
, d_blobBufferFactory(components.d_blobBufferFactory)
, d_requestProvider(components.d_requestProvider)
, d_platformProxy(components.d_platformProxy)
, d_serviceConnectionView(components.d_serviceConnectionView)
, d_pointOfPresenceIdList(components.d_pointOfPresenceIdList)
, d_pointOfPresenceIdMap(components.d_pointOfPresenceIdMap)
, d_serviceManager(components.d_serviceManager)
, d_eventPublisher(components.d_eventPublisher)
, d_snapshotEventPublisher(components.d_snapshotEventPublisher)
, d_dataEventPublisher(components.d_dataEventPublisher)
, d_releaseCorrelationCb(components.d_releaseCorrelationCb)
, d_dataEventAllocator_p(components.d_dataEventAllocator_p)
, d_eventAllocator_p(components.d_eventAllocator_p)
, d_serviceAvailabilityMap(components.d_serviceAvailabilityMap)
, d_routingDomainManager(components.d_routingDomainManager)
, d_bundler(components.d_bundler)
, d_logger("qvlink.session.subscriptionmanager", components.d_instanceNumber)
, d_lifetime(std::make_shared<LifetimeGuard>())
{
    // Two registries of the same type are kept because they change at different moments: this one
    // at once under the mutex, the delivery one through actions that run later. See
    // activateDataSets.
    d_subscriptionRegistry = std::allocate_shared<SubscriptionRegistry>(
        foundation::StlAllocator<SubscriptionRegistry>(d_allocator_p), d_allocator_p);
    d_deliveryRegistry = std::allocate_shared<SubscriptionRegistry>(
        foundation::StlAllocator<SubscriptionRegistry>(d_allocator_p), d_allocator_p);
    d_subscriptionCorrelation = std::allocate_shared<SubscriptionCorrelation>(
        foundation::StlAllocator<SubscriptionCorrelation>(d_allocator_p), d_allocator_p);
    d_dataSetRegistry = std::allocate_shared<SubscriptionManager_DataSetRegistry>(
        foundation::StlAllocator<SubscriptionManager_DataSetRegistry>(d_allocator_p),
        d_allocator_p);

    // The callbacks below capture a raw this, so each must go through runIfOpen before touching
    // the manager. They hold the guard weakly, so a callback kept by a collaborator does not
    // prolong the guard's life.
    const std::weak_ptr<LifetimeGuard> life = d_lifetime;
    d_cancelCallback = std::make_shared<CancelFunction>(
        [this, life](const std::vector<CorrelationId>& ids) {
            LifetimeGuard::runIfOpen(life, [&] { cancelSubscription(ids); });
        });

    // Without an availability map d_endpointSelector stays null here, so code that uses it must
    // allow for that, as the context destructors do.
    if (d_serviceAvailabilityMap) {
        d_endpointSelector = std::make_shared<EndpointSelectorImpl>(
            [this, life](const std::vector<int>& handles) {
                LifetimeGuard::runIfOpen(life, [&] { wakeupHandles(handles); });
            },
            d_serviceAvailabilityMap, d_allocator_p);
    }

    Bundler::ResultCallbacks callbacks;
    callbacks.subscriptionCallback = [this, life](RequestResult::Type type, const auto& results,
                                                  const RequestGuid* guid) {
        LifetimeGuard::runIfOpen(life, [&] { handleSubscriptionResult(type, results, guid); });
    };
    callbacks.resubscriptionCallback = [this, life](RequestResult::Type type,
                                                    const auto& results,
                                                    const RequestGuid* guid) {
        LifetimeGuard::runIfOpen(life, [&] { handleResubscriptionResult(type, results, guid); });
    };
    callbacks.desubscriptionCallback = [this, life](RequestResult::Type type,
                                                    const auto& results,
                                                    const RequestGuid* guid) {
        LifetimeGuard::runIfOpen(life, [&] { handleDesubscriptionResult(type, results, guid); });
    };
    callbacks.resolveAndRouteCallback = [this, life](RequestResult::Type type,
                                                     const auto& results,
                                                     const RequestGuid* guid) {
        LifetimeGuard::runIfOpen(life,
                                 [&] { handleResolveAndRouteResult(type, results, guid); });
    };
    callbacks.routeCallback = [this, life](RequestResult::Type type, const auto& results,
                                           const RequestGuid* guid) {
        LifetimeGuard::runIfOpen(life, [&] { handleRouteResult(type, results, guid); });
    };
    callbacks.openCallback = [this, life](RequestResult::Type type, const auto& results,
                                          const RequestGuid* guid) {
        LifetimeGuard::runIfOpen(life, [&] { handleOpenResult(type, results, guid); });
    };
    // The callbacks are installed only when there is a bundler. The submit methods use d_bundler
    // without a check, so they need one to have been supplied.
    if (d_bundler) {
        d_bundler->setResultCallbacks(callbacks);
    }
}

SubscriptionManager::~SubscriptionManager()
{
    // No callback of the bundler, the selector or the correlation registry
    // reaches the manager once this returns.
    d_lifetime->close();
}

// ---- Stop ----

bool SubscriptionManager::refuseAfterStop(const char* name) const
{
    // A true result tells the entry point to return at once; while the manager runs, nothing is
    // logged.
    if (!isStopped()) {
        return false;
    }
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_DEBUG << name << " called after stop()";
    return true;
}

void SubscriptionManager::stop()
{
    // Declared outside the locked block on purpose: these references may be the last ones, and
    // clearing the vector after the block keeps the destruction of a subscription from running
    // under the mutex.
    std::vector<std::shared_ptr<SubscriptionInfo>> live;
    {
        foundation::LockGuard guard(&d_mutex);
        d_subscriptionCorrelation->collect(&live);
        for (const std::shared_ptr<SubscriptionInfo>& subscription : live) {
            if (subscription->isSnapshotSubscription()) {
                // The request ids are dropped: a stopped session publishes
                // nothing.
                subscription->d_snapshotContext->terminate();
            }
        }
        // Set after the snapshot contexts are terminated and still under the mutex, so a thread
        // that takes the mutex afterwards sees both. Relaxed order is enough for the flag itself,
        // as unlocked readers take nothing else from it.
        d_isStopped.store(true, std::memory_order_relaxed);
    }
    live.clear();
}

// Builds a one-entry list and sends it through the ordinary subscribe path with a null identity,
// an empty label and no correlation registrations. When the list refuses the entry, its code is
// returned unchanged and nothing is subscribed.
int SubscriptionManager::subscribeTerminatingOnFailover(OpenedServices* openedServices,
                                                        const CorrelationId& correlationId,
                                                        const std::string& subscriptionString,
                                                        const ConnectionContext& context)
{
    SubscriptionListImpl list(d_allocator_p);
    const int rc = list.add(subscriptionString.c_str(), correlationId, false, true);
    if (rc != 0) {
        return rc;
    }
    return subscribe(openedServices, list, nullptr, std::string(), context,
                     CorrelationRegistrations());
}

std::shared_ptr<const SubscriptionRegistryTickDeliveryInfo>
SubscriptionManager::tickDeliveryRegistry() const
{
    return d_subscriptionRegistry;
}

// The same callback object is shared by its holders. It may be invoked after the manager is gone,
// because it enters cancelSubscription through the lifetime guard.
CancelCallback SubscriptionManager::cancelCallback() const
{
    return d_cancelCallback;
}

void SubscriptionManager::wakeupHandles(const std::vector<int>&)
{
    QV_LOG_SET_HOLDER(d_logger);
    if (isStopped()) {
        QV_LOG_DEBUG << "wakeupHandles called after stop()";
        return;
    }
    QV_LOG_DEBUG << "Invoking SubscriptionManager::wakeupHandles";
}

int SubscriptionManager::clusterInstanceId(std::string* out, const ConnectionContext& context)
{
    // Read into a local first, so that *out keeps its old value when the proxy reports a failure.
    // A null out is allowed and yields the code alone.
    std::string value;
    const int rc = d_platformProxy->getProperty(&value, clusterInstanceIdPropertyName(), context);
    if (rc == 0 && out) {
        *out = value;
    }
    return rc;
}

// Appends to the caller's vector without clearing it, so earlier entries stay. The summaries are
// built under the mutex so that the string, id and state of one entry belong together.
void SubscriptionManager::subscriptions(
    std::vector<std::shared_ptr<const SubscriptionSummary>>* subscriptions) const
{
    foundation::LockGuard guard(&d_mutex);
    std::vector<std::shared_ptr<SubscriptionInfo>> live;
    d_subscriptionCorrelation->collect(&live);
    for (const std::shared_ptr<SubscriptionInfo>& subscription : live) {
        subscriptions->push_back(std::make_shared<const SubscriptionSummary>(
            subscription->subscriptionString(), subscription->d_correlationId,
            subscription->d_state));
    }
}

// ---- Shared helpers ----

int SubscriptionManager::registerCorrelations(SubscriptionMultimap::const_iterator first,
                                              SubscriptionMultimap::const_iterator last)
{
    // Held over the additions and the rollback together, so no thread using the mutex sees half of
    // a batch registered.
    foundation::LockGuard guard(&d_mutex);
    for (SubscriptionMultimap::const_iterator it = first; it != last; ++it) {
        if (d_subscriptionCorrelation->add(it->second->d_correlationId, it->second)) {
            continue;
        }
        // Undoes only the entries before the refused one. If id 8 is already registered elsewhere
        // and the batch holds 7 and 8, then 7 is added, 8 is refused and 7 is removed; 8 must
        // stay, since it still belongs to its earlier subscription.
        for (SubscriptionMultimap::const_iterator back = first; back != it; ++back) {
            d_subscriptionCorrelation->remove(back->second->d_correlationId);
        }
        return -1;
    }
    return 0;
}

std::shared_ptr<SubscriptionInfo> SubscriptionManager::findSubscription(
    const CorrelationId& id) const
{
    foundation::LockGuard guard(&d_mutex);
    std::shared_ptr<SubscriptionInfo> subscription;
    d_subscriptionCorrelation->find(&subscription, id);
    return subscription;
}

bool SubscriptionManager::isResolutionRequired(const ServiceImpl& service)
{
    const Name resolutionService = service.resolutionServiceName();
    // False in one case only: the service has no subscriber resolution id and its resolution
    // service name is set but empty. A null name is not the same as an empty one and still means
    // that resolution is required.
    return !(!service.subscriberResolutionServiceId() && !resolutionService.isNull() &&
             resolutionService.length() == 0);
}

bool SubscriptionManager::hasPointOfPresence(const ConnectionContext& context) const
{
    // Only the success of the lookup matters, so the id found is discarded. Without a map the
    // answer is false.
    PointOfPresenceId id;
    return d_pointOfPresenceIdMap &&
           d_pointOfPresenceIdMap->findPointOfPresenceId(context, &id) == 0;
}

// The leading slashes decide how much must be present. "XYZ" and "/ticker/XYZ" pass, since
// defaults can complete them; "" and "/" fail; a string starting with "//" names its own service
// and must also contain a topic.
bool SubscriptionManager::isValidSubscriptionString(const std::string& text)
{
    if (text.empty()) {
        return false;
    }
    if (text[0] != '/') {
        return true;
    }
    if (text.size() == 1) {
        return false;
    }
    if (text[1] != '/') {
        return true;
    }
    return TopicStringUtil::hasTopic(text.c_str());
}

// With the defaults "//kvr/mktdata" and "/ticker/", "XYZ" becomes "//kvr/mktdata/ticker/XYZ" and
// "/isin/123" becomes "//kvr/mktdata/isin/123". A string starting with "//" is returned as the
// same object, not a copy. No separators are inserted, so the defaults must bring their own
// slashes. The text pointer must not be null.
std::shared_ptr<const std::string> SubscriptionManager::completeSubscriptionString(
    const std::shared_ptr<const std::string>& text, const std::string& defaultService,
    const std::string& defaultTopicPrefix)
{
    if (text->size() >= 2 && (*text)[0] == '/' && (*text)[1] == '/') {
        return text;
    }
    std::string completed(defaultService);
    if (text->empty() || (*text)[0] != '/') {
        completed += defaultTopicPrefix;
    }
    completed += *text;
    return std::make_shared<const std::string>(std::move(completed));
}

// Adds the option with the separator the string needs: for "a=1", "T" becomes "T?a=1", "T?"
// becomes "T?a=1" and "T?b=2" becomes "T?b=2&a=1". Text that already contains the option is left
// as it is, so a repeated call adds nothing.
void SubscriptionManager::appendSubscriptionOption(std::string* text, const std::string& option)
{
    if (text->find(option) != std::string::npos) {
        return;
    }
    const std::string::size_type question = text->find('?');
    if (question == std::string::npos) {
        text->push_back('?');
    }
    else if (question + 1 != text->size()) {
        text->push_back('&');
    }
    text->append(option);
}

void SubscriptionManager::appendToString(std::string* text, const std::vector<CorrelationId>& ids)
{
    std::ostringstream stream;
    stream << "[ ";
    for (const CorrelationId& id : ids) {
        stream << id << ' ';
    }
    stream << "]";
    text->append(stream.str());
}

void SubscriptionManager::appendTopicString(std::string* text, const std::string& topic)
{
    const std::string::size_type question = topic.find('?');
    // Shortens only the options of a long topic, never the part that identifies it. A topic of 120
    // characters with its '?' at index 40 is logged as its first 40 characters and "?...", while
    // one of exactly 100 characters, or one without '?', is logged whole.
    if (topic.size() > 100 && question != std::string::npos) {
        text->append(topic, 0, question);
        text->append("?...");
        return;
    }
    text->append(topic);
}

void SubscriptionManager::appendToString(std::string* text, const SubscriptionListImpl& list)
{
    std::ostringstream stream;
    stream << "[ SubscriptionList=[";
    for (const SubscriptionListImpl::Entry& entry : list.entries()) {
        // An entry may have no string; it is then printed as empty instead of being dereferenced.
        stream << " [ subscription="
               << (entry.d_subscriptionString ? *entry.d_subscriptionString : std::string())
               << " correlationId=" << entry.d_correlationId << " ]";
    }
    stream << " ] ]";
    text->append(stream.str());
}

void SubscriptionManager::appendPublishMessage(std::string* text, const CorrelationId& id,
                                               const MessageImpl& message)
{
    std::ostringstream stream;
    stream << "Publish message: correlationId=" << id << ' ' << message;
    text->append(stream.str());
}

void SubscriptionManager::appendUpdateType(std::string* text, int updateType)
{
    std::ostringstream stream;
    DataSetInfo_OngoingUpdate::printOperation(stream, updateType);
    text->append(stream.str());
}

const char* SubscriptionManager::operationTypeName(int operationType)
{
    // Indexed by the value of OperationType, so the order must follow the enumeration: 2 gives
    // "reroute". A new operation type needs its name added at the same position.
    static const char* const k_NAMES[] = {"subscribe", "resubscribe", "reroute", "failover",
                                          "reresolve"};
    // The bound comes from the array itself, so -1 and 5 both end at "unknown" without reading
    // outside it.
    if (operationType >= 0 && operationType < static_cast<int>(std::size(k_NAMES))) {
        return k_NAMES[operationType];
    }
    return "unknown";
}

// ---- Registries and data sets ----

void SubscriptionManager::activateDataSets(Actions* actions,
                                           const std::shared_ptr<SubscriptionInfo>& subscription,
                                           const std::vector<std::shared_ptr<DataSetInfo>>& dataSets,
                                           const RequestGuid& requestId)
{
    foundation::LockGuard guard(&d_mutex);
    // A snapshot subscription gets no tick delivery entries; its data sets are entered only in the
    // data-set registry below.
    if (!subscription->isSnapshotSubscription()) {
        for (const std::shared_ptr<DataSetInfo>& dataSet : dataSets) {
            // The key is built now and copied into the action. The delivery registry is thus given
            // the stream id and connection of this moment, even if the data set has lost or
            // changed its stream before the action runs.
            const SubscriptionRegistryStreamId key(dataSet->d_streamId,
                                                   dataSet->d_connectionContext);
            d_subscriptionRegistry->insert(key, dataSet->d_tickDeliveryInfo, requestId);
            // The action owns what it needs: the registry, the key, the receiver and the request
            // id. It does not capture the manager, so it can run later on the publishing side
            // without the mutex or a lifetime check.
            actions->push_back([registry = d_deliveryRegistry, key,
                                receiver = dataSet->d_tickDeliveryInfo, requestId] {
                registry->insert(key, receiver, requestId);
            });
        }
    }
    // Done for snapshot subscriptions too, because stream notices and recaps find the subscription
    // of a stream through this registry.
    for (const std::shared_ptr<DataSetInfo>& dataSet : dataSets) {
        d_dataSetRegistry->insert(SubscriptionManager_DataSetRegistry::Pair(dataSet, subscription));
    }
}

// Each call draws a new client stream id, which sets a new data set apart from one made by
// copyDataSetToConnection, where the id is carried over.
std::shared_ptr<DataSetInfo> SubscriptionManager::makeDataSet(const SubscriptionInfo& subscription,
                                                              const DeliveryParts& parts,
                                                              const std::string& uts,
                                                              const ConnectionContext& connection,
                                                              std::int64_t streamHandle,
                                                              std::int64_t streamId)
{
    auto delivery = std::allocate_shared<const TickDeliveryInfo>(
        foundation::StlAllocator<TickDeliveryInfo>(d_allocator_p), subscription.d_correlationId,
        parts.d_service, parts.d_eventFilters, parts.d_contentTransforms, parts.d_permissions);
    return std::allocate_shared<DataSetInfo>(
        foundation::StlAllocator<DataSetInfo>(d_allocator_p), std::move(delivery), uts,
        DataSetInfo::nextClientStreamId(), connection, streamHandle, streamId,
        subscription.isSnapshotSubscription() ? 2 : 1);
}

// Makes the counterpart of a data set for another connection. It shares the delivery information
// and keeps the uts and client stream id. Stream handle and stream id start at -1, the value for
// having no stream, since those of the old connection mean nothing on the new one.
std::shared_ptr<DataSetInfo> SubscriptionManager::copyDataSetToConnection(
    const SubscriptionInfo& subscription, const DataSetInfo& dataSet,
    const ConnectionContext& connection)
{
    return std::allocate_shared<DataSetInfo>(
        foundation::StlAllocator<DataSetInfo>(d_allocator_p), dataSet.d_tickDeliveryInfo,
        dataSet.d_uts, dataSet.d_clientStreamId, connection, -1, -1,
        subscription.isSnapshotSubscription() ? 2 : 1);
}

std::shared_ptr<DataSetInfo> SubscriptionManager::makeDataSetFromResolution(
    const SubscriptionInfo& subscription, const std::shared_ptr<ServiceImpl>& service,
    const api::protocol::DataSet& record)
{
    DeliveryParts parts;
    parts.d_service = service;
    // The record carries at most one filter and one transform, so each list ends up with no entry
    // or one entry.
    if (!record.eventFilter().isNull()) {
        parts.d_eventFilters.push_back(record.eventFilter().value());
    }
    if (!record.contentTransform().isNull()) {
        parts.d_contentTransforms.push_back(record.contentTransform().value());
    }
    parts.d_permissions.assign(record.permissionsList().begin(), record.permissionsList().end());
    const api::String& uts = record.uts().toBaseValue();
    // The data set is not routed or opened yet, so it gets the default connection and -1 for both
    // stream numbers. The uts is copied by its length and does not rely on a terminator.
    return makeDataSet(subscription, parts, std::string(uts.data(), uts.size()),
                       ConnectionContext::defaultContext(), -1, -1);
}

api::protocol::Error SubscriptionManager::makeRequestError(const char* text)
{
    api::protocol::Error error;
    error.code() = -1;
    error.message() = api::String(text);
    return error;
}

// ---- Pending requests ----

int SubscriptionManager::addPendingRequest(const ConnectionContext& context,
                                           const PendingRequest& request)
{
    foundation::LockGuard guard(&d_mutex);
    // The index operator leaves a null entry for a context seen for the first time, and its
    // catalog is made right after. Handles are issued per catalog, so the returned one is
    // meaningful only together with this context and must be passed to finishPendingRequest with
    // the same one.
    std::shared_ptr<PendingCatalog>& catalog = d_pendingRequests[context];
    if (!catalog) {
        catalog = std::allocate_shared<PendingCatalog>(
            foundation::StlAllocator<PendingCatalog>(d_allocator_p), d_allocator_p);
    }
    return catalog->add(request);
}

void SubscriptionManager::finishPendingRequest(int handle, const ConnectionContext& context)
{
    foundation::LockGuard guard(&d_mutex);
    const auto found = d_pendingRequests.find(context);
    // A context without a catalog is accepted silently, so finishing a request whose catalog has
    // already gone does no harm.
    if (found == d_pendingRequests.end()) {
        return;
    }
    found->second->remove(handle);
    // The catalog goes with its last request, which keeps the map from collecting entries for
    // connections that no longer have work waiting.
    if (found->second->length() == 0) {
        d_pendingRequests.erase(found);
    }
}

int SubscriptionManager::numPendingRequests(const ConnectionContext& context) const
{
    foundation::LockGuard guard(&d_mutex);
    const auto found = d_pendingRequests.find(context);
    return found == d_pendingRequests.end() ? 0 : found->second->length();
}

bool SubscriptionManager::hasPendingCatalog(const ConnectionContext& context) const
{
    foundation::LockGuard guard(&d_mutex);
    return d_pendingRequests.count(context) != 0;
}

std::vector<std::pair<int, SubscriptionManager::PendingRequest>>
SubscriptionManager::pendingRequests(const ConnectionContext& context) const
{
    foundation::LockGuard guard(&d_mutex);
    // The copies let the caller walk the requests after the mutex is released. They are shallow:
    // each still shares its maps of route and resolve-and-route work with the record in the
    // catalog.
    std::vector<std::pair<int, PendingRequest>> requests;
    const auto found = d_pendingRequests.find(context);
    if (found != d_pendingRequests.end()) {
        found->second->forEach([&requests](int handle, const PendingRequest& request) {
            requests.emplace_back(handle, request);
        });
    }
    return requests;
}

bool SubscriptionManager::hasRouteRequest(std::int64_t resultId) const
{
    foundation::LockGuard guard(&d_mutex);
    return d_routeRequests.count(resultId) != 0;
}

bool SubscriptionManager::hasResolveAndRouteRequest(std::int64_t resultId) const
{
    foundation::LockGuard guard(&d_mutex);
    return d_resolveAndRouteRequests.count(resultId) != 0;
}

std::shared_ptr<const SubscriptionManager::RoutingContext>
SubscriptionManager::resolveAndRouteContext(std::int64_t resultId) const
{
    foundation::LockGuard guard(&d_mutex);
    const auto found = d_resolveAndRouteRequests.find(resultId);
    // The caller receives a shared reference, so the context's endpoint-selector handles stay
    // reserved for as long as it is kept, even after the request has left the map.
    return found == d_resolveAndRouteRequests.end() ? nullptr : found->second.d_routingContext;
}

std::int64_t SubscriptionManager::submitRouteRequest(
    const DataSetContext& dataSetContext, const Identity& identity, const std::string& label,
    const std::shared_ptr<RoutingContext>& routingContext, const ConnectionContext& connection)
{
    // Held from the submission until the request is recorded. A result arriving on another thread
    // has to wait for the mutex and so finds the record under its id.
    foundation::LockGuard guard(&d_mutex);
    std::string featureUsage;
    LabelUtil::getFeatureUsage(&featureUsage, label);
    RoutingItem item;
    item.topic = dataSetContext.d_dataSet->d_uts;
    // The platform chooses the data's route among these routers.
    item.routerIds = routingContext->d_connectivity;
    const std::int64_t resultId = d_bundler->addRoute(item, identity, connection, featureUsage);
    // The record shares the batch's routing context, so the selector handles are returned only
    // after the last request of the batch is gone. Nothing is flushed here; that is left to the
    // caller once the whole batch is submitted.
    d_routeRequests[resultId] = RouteRequestRecord{dataSetContext, routingContext};
    return resultId;
}

std::int64_t SubscriptionManager::submitResolveAndRouteRequest(
    const std::string& topic, const std::shared_ptr<SubscriptionInfo>& subscription,
    const Identity& identity, const std::string& label, int operationType,
    const std::shared_ptr<RoutingContext>& routingContext, const ConnectionContext& connection)
{
    foundation::LockGuard guard(&d_mutex);
    // Only a first subscribe moves the state to PENDING. With another operation type the
    // subscription keeps the state it had while the new request is under way.
    if (operationType == e_SUBSCRIBE) {
        subscription->d_state = SubscriptionInfo::e_PENDING;
    }
    subscription->d_routingMode = 2;
    // Records where the request goes before it is handed over, so the subscription and the request
    // in flight name the same connection.
    subscription->d_connectionContext = connection;
    std::string featureUsage;
    LabelUtil::getFeatureUsage(&featureUsage, label);
    RoutingItem item;
    item.topic = topic;
    item.routerIds = routingContext->d_connectivity;
    const std::int64_t resultId =
        d_bundler->addResolveAndRoute(item, identity, connection, featureUsage);
    // The topic is stored next to the subscription because it comes from the argument and is not
    // read from the subscription, so the result can be matched to exactly what was sent.
    d_resolveAndRouteRequests[resultId] =
        ResolveAndRouteRequestRecord{subscription, routingContext, topic};
    return resultId;
}

}  // namespace qvlink
