/*
 * Implements the bookkeeping for subscriptions: their data sets, their queue of requests and the
 * lookup by correlation id. Data sets are created through the subscription, which gives them its
 * correlation id and an activation state that depends on whether it has a snapshot context.
 * Requests wait in a first-in, first-out queue whose length is counted separately. Objects are
 * shared by pointer, so removing one from a list or from the index drops only that reference.
 */
#include "src/subscriptions/subscriptioninfo.h"

#include <algorithm>
#include <utility>

namespace qvlink {

// ---- DataSetInfo_OngoingUpdate ----

std::ostream& DataSetInfo_OngoingUpdate::printOperation(std::ostream& stream, int operation)
{
    // The words are indexed by the Operation values, so their order must follow that enumeration:
    // 3 prints "reresolve". The bound comes from the array size, so 6 and -1 print nothing.
    static const char* const k_WORDS[] = {"none",      "failover",         "reroute",
                                          "reresolve", "reresolveWithUTS", "resubscribe"};
    if (operation >= 0 && operation < static_cast<int>(std::size(k_WORDS))) {
        stream << k_WORDS[operation];
    }
    return stream;
}

// ---- DataSetInfo ----

std::string DataSetInfo::nextClientStreamId()
{
    // Relaxed ordering is enough because only the uniqueness of each number matters, not its order
    // relative to other memory. fetch_add returns the old value, hence the added 1.
    static std::atomic<std::uint64_t> s_counter{0};
    return std::to_string(s_counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

DataSetInfo::DataSetInfo(std::shared_ptr<const TickDeliveryInfo> tickDeliveryInfo,
                         std::string uts, std::string clientStreamId,
                         const ConnectionContext& connection, std::int64_t streamHandle,
                         std::int64_t streamId, int activationState)
: d_tickDeliveryInfo(std::move(tickDeliveryInfo))
, d_uts(std::move(uts))
, d_clientStreamId(std::move(clientStreamId))
, d_connectionContext(connection)
, d_streamHandle(streamHandle)
, d_streamId(streamId)
, d_activationState(activationState)
{
}

void DataSetInfo::startUpdate(int operation,
                              const std::vector<std::shared_ptr<DataSetInfo>>& dataSets)
{
    // A new object is made rather than the old one edited, so a holder of the previous update
    // still sees its operation and list unchanged. The update keeps its data sets alive for as
    // long as it exists.
    d_ongoingUpdate = std::make_shared<DataSetInfo_OngoingUpdate>(operation, dataSets);
}

// ---- SubscriptionInfo ----

SubscriptionInfo::SubscriptionInfo(std::shared_ptr<SubscriptionRequestInfo> requestInfo,
                                   const CorrelationId& correlationId,
                                   std::shared_ptr<const UserHandleImpl> identity,
                                   bool terminateOnFailover,
                                   std::shared_ptr<SnapshotContext> snapshotContext)
: d_requestInfo(std::move(requestInfo))
, d_correlationId(correlationId)
, d_terminateOnFailover(terminateOnFailover)
, d_identity(std::move(identity))
, d_snapshotContext(std::move(snapshotContext))
{
}

const std::string& SubscriptionInfo::subscriptionString() const
{
    // The function returns a reference, so the fallback needs static storage to outlive the call.
    // It covers both a missing request and a request without a topic.
    static const std::string k_EMPTY;
    return d_requestInfo && d_requestInfo->d_topic ? *d_requestInfo->d_topic : k_EMPTY;
}

std::shared_ptr<DataSetInfo> SubscriptionInfo::addDataSet(
    const std::shared_ptr<ServiceImpl>& service, const std::string& uts,
    const ConnectionContext& connection, std::int64_t streamHandle, std::int64_t streamId,
    std::optional<std::string> clientStreamId, TickDeliveryInfo::EventFilters eventFilters,
    TickDeliveryInfo::ContentTransforms contentTransforms,
    TickDeliveryInfo::PermissionsList permissions)
{
    // The delivery information carries this subscription's correlation id and is const once built,
    // so different settings need a new data set.
    auto delivery = std::make_shared<const TickDeliveryInfo>(
        d_correlationId, service, std::move(eventFilters), std::move(contentTransforms),
        std::move(permissions));
    // The process-wide counter advances only when no client stream id was passed in; a replacement
    // that keeps its id uses up no number.
    auto dataSet = std::make_shared<DataSetInfo>(
        std::move(delivery), uts,
        clientStreamId ? std::move(*clientStreamId) : DataSetInfo::nextClientStreamId(),
        connection, streamHandle, streamId, isSnapshotSubscription() ? 2 : 1);
    d_dataSets.push_back(dataSet);
    return dataSet;
}

void SubscriptionInfo::removeDataSet(const std::shared_ptr<DataSetInfo>& dataSet)
{
    // Elements are compared by pointer, so a different data set with equal contents stays. Only
    // d_dataSets is changed; d_connectionDataSets is left as it is.
    d_dataSets.erase(std::remove(d_dataSets.begin(), d_dataSets.end(), dataSet),
                     d_dataSets.end());
}

void SubscriptionInfo::removeDataSets(const DataSets& dataSets)
{
    // The argument must be a list other than d_dataSets, because each removal changes that vector
    // and would invalidate this loop.
    for (const std::shared_ptr<DataSetInfo>& dataSet : dataSets) {
        removeDataSet(dataSet);
    }
}

std::shared_ptr<SubscriptionRequestInfo> SubscriptionInfo::enqueueRequest(
    std::shared_ptr<const std::string> topic, unsigned char resolved,
    std::shared_ptr<const std::string> label, std::optional<std::int32_t> resubscriptionId)
{
    auto request = std::make_shared<SubscriptionRequestInfo>();
    request->d_topic = std::move(topic);
    request->d_resolved = resolved;
    request->d_label = std::move(label);
    request->d_resubscriptionId = resubscriptionId;
    // The queue and the caller share the same object, so a later change through the returned
    // pointer shows in the queue. The count must change together with the list here and in
    // takeQueuedEntry. The current request, d_requestInfo, is not touched.
    d_pendingList.push_back(request);
    ++d_pendingCount;
    return request;
}

std::shared_ptr<SubscriptionRequestInfo> SubscriptionInfo::takeQueuedEntry()
{
    if (d_pendingList.empty()) {
        return nullptr;
    }
    // The pointer is moved out first because pop_front destroys the element.
    std::shared_ptr<SubscriptionRequestInfo> front = std::move(d_pendingList.front());
    d_pendingList.pop_front();
    --d_pendingCount;
    return front;
}

const std::shared_ptr<ServiceImpl>& SubscriptionInfo::firstDataSetService() const
{
    // Only the first data set is consulted: if it is null or lacks delivery information, the empty
    // pointer is returned even when later ones have a service.
    if (!d_dataSets.empty() && d_dataSets.front() && d_dataSets.front()->d_tickDeliveryInfo) {
        return d_dataSets.front()->d_tickDeliveryInfo->service();
    }
    // Made once, on first use (a thread-safe local static), destroyed at
    // process exit.
    static const std::shared_ptr<ServiceImpl> s_none;
    return s_none;
}

// ---- SubscriptionCorrelation ----

SubscriptionCorrelation::SubscriptionCorrelation(foundation::Allocator* allocator)
: d_pool(foundation::MultipoolAllocator::k_STANDARD_NUM_POOLS, allocator)
, d_map(0, std::hash<CorrelationId>(), std::equal_to<CorrelationId>(),
        Map::allocator_type(&d_pool))
{
    // The table rehashes when the entries would outnumber the buckets, which keeps the average
    // chain at one entry or less.
    d_map.max_load_factor(1.0f);
}

// Members are destroyed in reverse order of declaration, so d_map gives its nodes back while
// d_pool still exists. Keep d_pool declared before d_map.
SubscriptionCorrelation::~SubscriptionCorrelation() = default;

bool SubscriptionCorrelation::add(const CorrelationId& id,
                                  const std::shared_ptr<SubscriptionInfo>& subscription)
{
    // A present id keeps its first subscription; to replace it, call remove before add.
    return d_map.emplace(id, subscription).second;
}

bool SubscriptionCorrelation::find(std::shared_ptr<SubscriptionInfo>* subscription,
                                   const CorrelationId& id) const
{
    const Map::const_iterator found = d_map.find(id);
    if (found == d_map.end()) {
        // The output pointer keeps its old value when the id is absent.
        return false;
    }
    *subscription = found->second;
    return true;
}

bool SubscriptionCorrelation::remove(const CorrelationId& id,
                                     std::shared_ptr<SubscriptionInfo>* subscription)
{
    const Map::iterator found = d_map.find(id);
    if (found == d_map.end()) {
        return false;
    }
    // The pointer is taken before the erase destroys the entry. Without an output argument, the
    // erase drops the index's share of the subscription.
    if (subscription) {
        *subscription = std::move(found->second);
    }
    d_map.erase(found);
    return true;
}

void SubscriptionCorrelation::collect(
    std::vector<std::shared_ptr<SubscriptionInfo>>* subscriptions) const
{
    // Hash order decides the sequence, so callers cannot rely on insertion order. State is read
    // without a null check, so stored subscriptions must not be null.
    for (const Map::value_type& entry : d_map) {
        if (entry.second->d_state != SubscriptionInfo::e_CANCELLED) {
            subscriptions->push_back(entry.second);
        }
    }
}

}  // namespace qvlink
