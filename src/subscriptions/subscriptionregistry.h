#ifndef SRC_SUBSCRIPTIONS_SUBSCRIPTIONREGISTRY_H
#define SRC_SUBSCRIPTIONS_SUBSCRIPTIONREGISTRY_H

// `SubscriptionRegistry`: the live tick-delivery index of a subscription
// manager's data sets. Its map (from the base) says which data sets
// receive a stream on a connection; its index, ordered by receiver and
// then by stream, finds every registration of one data set. One
// reader-writer lock guards both: `insert`, `remove`, `removeAll` and
// `tickDeliveryInfo` take it for writing for their whole run, `lock` and
// `unlock` take and release it for reading around a reader's `lookup`.
//
// A snapshot (`tickDeliveryInfo`) is a copy of the map, made at most once
// between two changes and only on demand; every change drops the
// registry's reference to the current snapshot, which stays unchanged for
// whoever still holds it.
//
// The registry also counts its registrations whose service has a logger
// of its own (`serviceLoggerCount`, read under the read lock).

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/threads/readerwriterlock.h"
#include "src/ticks/subscriptionregistrytickdeliveryinfo.h"

namespace qvlink {

class SubscriptionRegistry : public SubscriptionRegistryTickDeliveryInfo {
  public:
    using Receiver = std::shared_ptr<const TickDeliveryInfo>;

    explicit SubscriptionRegistry(foundation::Allocator* allocator = nullptr);
    ~SubscriptionRegistry() override;

    SubscriptionRegistry(const SubscriptionRegistry&) = delete;
    SubscriptionRegistry& operator=(const SubscriptionRegistry&) = delete;

    void lock() const override;
    void unlock() const override;

    // 0: `receiver` now receives `key`'s stream, and `requestId` is the
    // stream's request identifier. 1: it was registered there already;
    // nothing changes.
    int insert(const SubscriptionRegistryStreamId& key, const Receiver& receiver,
               const RequestGuid& requestId);

    // Removes every registration of `receiver`: 0 when there was one; 1
    // when there was none and no later receiver is indexed; 2 when there
    // was none but later receivers are.
    int remove(const TickDeliveryInfo* receiver);

    // `remove` of each, under one hold of the write lock.
    void removeAll(const std::vector<Receiver>& receivers);

    // The entry of `receiver`'s first registration in index order, or
    // null; valid only under the read lock (`lock`).
    const SubscriptionRegistryEntry* find(const TickDeliveryInfo* receiver) const;

    // The current snapshot, made now when there is none.
    std::shared_ptr<const SubscriptionRegistryTickDeliveryInfo> tickDeliveryInfo();

    // The number of registrations whose service has a logger of its own;
    // the caller holds the read lock.
    int serviceLoggerCount() const { return d_serviceLoggerCount; }

  private:
    using IndexKey = std::pair<const TickDeliveryInfo*, SubscriptionRegistryStreamId>;

    struct IndexLess {
        bool operator()(const IndexKey& lhs, const IndexKey& rhs) const
        {
            if (lhs.first != rhs.first) {
                return std::less<const TickDeliveryInfo*>()(lhs.first, rhs.first);
            }
            return lhs.second < rhs.second;
        }
    };

    using Index = std::map<IndexKey, Map::value_type*, IndexLess,
                           foundation::StlAllocator<std::pair<const IndexKey, Map::value_type*>>>;

    // `remove` with the write lock held.
    int removeLocked(const TickDeliveryInfo* receiver);

    static bool hasServiceLogger(const TickDeliveryInfo& receiver);

    mutable foundation::ReaderWriterLock d_lock;
    Index d_index;
    int d_serviceLoggerCount = 0;
    std::shared_ptr<const SubscriptionRegistryTickDeliveryInfo> d_snapshot;
};

}  // namespace qvlink

#endif
