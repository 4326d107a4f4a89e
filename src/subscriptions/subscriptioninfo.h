#ifndef SRC_SUBSCRIPTIONS_SUBSCRIPTIONINFO_H
#define SRC_SUBSCRIPTIONS_SUBSCRIPTIONINFO_H

// The records of a subscription manager:
//  - `SubscriptionRequestInfo`: one subscription request (its topic, the
//    already-resolved flag, its label, the optional resubscription id);
//  - `DataSetInfo_OngoingUpdate`: the update running on a data set;
//  - `DataSetInfo`: one data set, the stream through which a topic's
//    ticks arrive on one connection;
//  - `SubscriptionInfo`: one subscription with its data sets, state and
//    request queue;
//  - `SubscriptionCorrelation`: the manager's index from correlation id to
//    subscription.
// None of them locks: the manager's mutex guards them all.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/memory/multipoolallocator.h"
#include "src/common/connectioncontext.h"
#include "src/common/correlationid.h"
#include "src/ticks/subscriptionregistrytickdeliveryinfo.h"

namespace qvlink {

class DataSetInfo;
class ServiceImpl;
class SnapshotContext;
class UserHandleImpl;

struct SubscriptionRequestInfo {
    std::shared_ptr<const std::string> d_topic;  // subscription string with its options
    unsigned char d_resolved = 0;                // the application marked it resolved
    std::shared_ptr<const std::string> d_label;  // null: no label
    std::optional<std::int32_t> d_resubscriptionId;
};

class DataSetInfo_OngoingUpdate {
  public:
    enum Operation {
        e_NONE = 0,
        e_FAILOVER = 1,
        e_REROUTE = 2,
        e_RERESOLVE = 3,
        e_RERESOLVE_WITH_UTS = 4,
        e_RESUBSCRIBE = 5
    };

    DataSetInfo_OngoingUpdate(int operation, std::vector<std::shared_ptr<DataSetInfo>> dataSets)
    : d_operation(operation), d_dataSets(std::move(dataSets))
    {
    }

    // Writes the word of `operation` ("none" ... "resubscribe"); nothing
    // for any other value.
    static std::ostream& printOperation(std::ostream& stream, int operation);

    int d_operation;
    std::vector<std::shared_ptr<DataSetInfo>> d_dataSets;
};

class DataSetInfo {
  public:
    // The next client stream id: the decimal text of a process-wide
    // counter, "1" first.
    static std::string nextClientStreamId();

    DataSetInfo(std::shared_ptr<const TickDeliveryInfo> tickDeliveryInfo, std::string uts,
                std::string clientStreamId, const ConnectionContext& connection,
                std::int64_t streamHandle, std::int64_t streamId, int activationState);

    // Replaces the ongoing update with a new one of `operation` holding a
    // copy of `dataSets`.
    void startUpdate(int operation, const std::vector<std::shared_ptr<DataSetInfo>>& dataSets);

    const std::shared_ptr<const TickDeliveryInfo> d_tickDeliveryInfo;
    std::string d_uts;
    std::string d_clientStreamId;
    ConnectionContext d_connectionContext;
    std::int64_t d_streamHandle;
    std::int64_t d_streamId;
    int d_state = 0;
    bool d_rerouteFlag = false;
    int d_activationState;
    std::shared_ptr<DataSetInfo_OngoingUpdate> d_ongoingUpdate;
};

class SubscriptionInfo {
  public:
    enum State { e_NEW = 0, e_PENDING = 1, e_SUBSCRIBED = 2, e_CANCELLED = 3 };

    using DataSets = std::vector<std::shared_ptr<DataSetInfo>>;

    SubscriptionInfo(std::shared_ptr<SubscriptionRequestInfo> requestInfo,
                     const CorrelationId& correlationId,
                     std::shared_ptr<const UserHandleImpl> identity,
                     bool terminateOnFailover = false,
                     std::shared_ptr<SnapshotContext> snapshotContext = nullptr);

    bool isSnapshotSubscription() const { return d_snapshotContext != nullptr; }

    // The subscription string of the current request ("" when none).
    const std::string& subscriptionString() const;

    // A new data set of this subscription (activation state 1, or 2 for a
    // snapshot subscription), appended to `d_dataSets`; `service` and the
    // lists are its delivery parts. Its client stream id is
    // `clientStreamId` when given (a replacement keeps the id the
    // application knows the stream by), else a fresh one.
    std::shared_ptr<DataSetInfo> addDataSet(
        const std::shared_ptr<ServiceImpl>& service, const std::string& uts,
        const ConnectionContext& connection, std::int64_t streamHandle, std::int64_t streamId,
        std::optional<std::string> clientStreamId = std::nullopt,
        TickDeliveryInfo::EventFilters eventFilters = TickDeliveryInfo::EventFilters(),
        TickDeliveryInfo::ContentTransforms contentTransforms =
            TickDeliveryInfo::ContentTransforms(),
        TickDeliveryInfo::PermissionsList permissions = TickDeliveryInfo::PermissionsList());

    // Removes every element of `d_dataSets` that points to `dataSet`.
    void removeDataSet(const std::shared_ptr<DataSetInfo>& dataSet);
    void removeDataSets(const DataSets& dataSets);
    void clearDataSets() { d_dataSets.clear(); }

    // Appends a request to the back of the queue and returns it.
    std::shared_ptr<SubscriptionRequestInfo> enqueueRequest(
        std::shared_ptr<const std::string> topic, unsigned char resolved,
        std::shared_ptr<const std::string> label,
        std::optional<std::int32_t> resubscriptionId = std::nullopt);

    // Takes the oldest queued request off the queue; null when empty.
    std::shared_ptr<SubscriptionRequestInfo> takeQueuedEntry();

    int pendingCount() const { return d_pendingCount; }

    // The service of the first data set's delivery information; one
    // process-wide empty pointer when there is no data set.
    const std::shared_ptr<ServiceImpl>& firstDataSetService() const;

    std::shared_ptr<SubscriptionRequestInfo> d_requestInfo;
    DataSets d_dataSets;
    int d_state = e_NEW;
    CorrelationId d_correlationId;
    bool d_terminateOnFailover;
    std::shared_ptr<const UserHandleImpl> d_identity;
    std::list<std::shared_ptr<SubscriptionRequestInfo>> d_pendingList;
    int d_pendingCount = 0;
    std::shared_ptr<SnapshotContext> d_snapshotContext;
    std::map<ConnectionContext, DataSets> d_connectionDataSets;
    ConnectionContext d_connectionContext{-1, 0};
    int d_routingMode = 0;
};

// Correlation id to subscription; nodes from a pool of its own, maximum
// load factor 1.0. No lock: the manager's mutex guards it.
class SubscriptionCorrelation {
  public:
    explicit SubscriptionCorrelation(foundation::Allocator* allocator = nullptr);
    ~SubscriptionCorrelation();

    SubscriptionCorrelation(const SubscriptionCorrelation&) = delete;
    SubscriptionCorrelation& operator=(const SubscriptionCorrelation&) = delete;

    // True when added; false (nothing changes) when the id is present.
    bool add(const CorrelationId& id, const std::shared_ptr<SubscriptionInfo>& subscription);

    // True and the subscription when present.
    bool find(std::shared_ptr<SubscriptionInfo>* subscription, const CorrelationId& id) const;

    // True when the id was present; its subscription copied out when
    // `subscription` is not null.
    bool remove(const CorrelationId& id, std::shared_ptr<SubscriptionInfo>* subscription = nullptr);

    // Appends every subscription whose state is not CANCELLED.
    void collect(std::vector<std::shared_ptr<SubscriptionInfo>>* subscriptions) const;

    std::size_t size() const { return d_map.size(); }

  private:
    using Map = std::unordered_map<
        CorrelationId, std::shared_ptr<SubscriptionInfo>, std::hash<CorrelationId>,
        std::equal_to<CorrelationId>,
        foundation::StlAllocator<std::pair<const CorrelationId, std::shared_ptr<SubscriptionInfo>>>>;

    foundation::MultipoolAllocator d_pool;
    Map d_map;
};

}  // namespace qvlink

#endif
