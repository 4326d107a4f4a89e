#ifndef SRC_SUBSCRIPTIONS_DATASETREGISTRY_H
#define SRC_SUBSCRIPTIONS_DATASETREGISTRY_H

// `SubscriptionManager_DataSetRegistry`: the subscription manager's index
// from a stream event's connection and stream number to the data sets and
// subscriptions it concerns.
//  - by stream id: per connection, per stream id, the ordered set of
//    (data set, subscription) pairs (several subscriptions sharing a data
//    set, several data sets sharing a stream id);
//  - by stream handle: per connection, per handle, one pair; a data set
//    whose stream id is -1 is not entered here.
// Removing the last entry of a stream id or handle removes it, and the
// last one of a connection removes the connection. Logs at TRACE under
// "qvlink.session.subscriptionmanager.datasetregistry". No lock of its
// own: the manager's mutex guards it.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/memory/allocator.h"
#include "src/common/connectioncontext.h"

namespace qvlink {

class DataSetInfo;
class SubscriptionInfo;

class SubscriptionManager_DataSetRegistry {
  public:
    using Pair = std::pair<std::shared_ptr<DataSetInfo>, std::shared_ptr<SubscriptionInfo>>;
    using Pairs = std::vector<Pair>;

    explicit SubscriptionManager_DataSetRegistry(foundation::Allocator* allocator = nullptr);
    ~SubscriptionManager_DataSetRegistry();

    SubscriptionManager_DataSetRegistry(const SubscriptionManager_DataSetRegistry&) = delete;
    SubscriptionManager_DataSetRegistry& operator=(const SubscriptionManager_DataSetRegistry&) =
        delete;

    void insert(const Pair& pair);

    // Removes `pair`; under the stream handle only an entry that holds this
    // very data set goes (another data set's entry under the same handle
    // stays). Unregistered pairs are ignored.
    void remove(const Pair& pair);

    bool findByStreamHandle(Pair* out, const ConnectionContext& connection,
                            std::int64_t streamHandle) const;
    bool findByStreamId(Pairs* out, const ConnectionContext& connection,
                        std::int64_t streamId) const;
    bool getDataSets(Pairs* out, const ConnectionContext& connection) const;
    void removeConnection(const ConnectionContext& connection);

  private:
    struct PairLess {
        bool operator()(const Pair& lhs, const Pair& rhs) const
        {
            if (lhs.first != rhs.first) {
                return std::less<DataSetInfo*>()(lhs.first.get(), rhs.first.get());
            }
            return std::less<SubscriptionInfo*>()(lhs.second.get(), rhs.second.get());
        }
    };

    using PairSet = std::set<Pair, PairLess>;
    using StreamIdMap = std::unordered_map<std::int64_t, PairSet>;
    using StreamHandleMap = std::unordered_map<std::int64_t, Pair>;

    std::map<ConnectionContext, StreamIdMap> d_streamIdRegistry;
    std::map<ConnectionContext, StreamHandleMap> d_streamHandleRegistry;
};

}  // namespace qvlink

#endif
