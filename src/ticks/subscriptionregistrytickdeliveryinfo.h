#ifndef SRC_TICKS_SUBSCRIPTIONREGISTRYTICKDELIVERYINFO_H
#define SRC_TICKS_SUBSCRIPTIONREGISTRYTICKDELIVERYINFO_H

// What tick delivery reads of the subscription registry:
//  - `TickDeliveryInfo`: the immutable delivery information of one data
//    set (its subscription's correlation id, its service and the three
//    lists the data set was made with), shared by the data set and every
//    registry entry that lists it;
//  - `SubscriptionRegistryStreamId`: one stream on one connection (stream
//    id, platform id, connection number; the description is carried, never
//    compared), with its hash (stream id plus connection number);
//  - `SubscriptionRegistryTickDeliveryInfo`: the map from stream to its
//    receivers and request identifier. A plain object of this class is a
//    snapshot: it never changes, so its `lock` and `unlock` do nothing. The
//    live registry (subscriptions/) derives from it and guards its map with
//    a reader-writer lock that `lock`/`unlock` take for reading.
//
// A reader calls `lock`, then `lookup`, copies what it needs from the
// entry, then `unlock` (`SubscriptionRegistryReadGuard` does both for one
// scope); the entry's address is valid only in between.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "foundation/memory/allocator.h"
#include "groups/api/messages/protocol.h"
#include "src/common/connectioncontext.h"
#include "src/common/correlationid.h"
#include "src/common/requestguid.h"

namespace qvlink {

class ServiceImpl;

class TickDeliveryInfo {
  public:
    using EventFilters = std::vector<api::protocol::EventFilter>;
    using ContentTransforms = std::vector<api::protocol::ContentTransform>;
    using PermissionsList = std::vector<api::protocol::Permissions>;

    TickDeliveryInfo(const CorrelationId& correlationId, std::shared_ptr<ServiceImpl> service,
                     EventFilters eventFilters = EventFilters(),
                     ContentTransforms contentTransforms = ContentTransforms(),
                     PermissionsList permissions = PermissionsList());

    TickDeliveryInfo(const TickDeliveryInfo&) = delete;
    TickDeliveryInfo& operator=(const TickDeliveryInfo&) = delete;

    const CorrelationId& correlationId() const { return d_correlationId; }
    const std::shared_ptr<ServiceImpl>& service() const { return d_service; }
    const EventFilters& eventFilters() const { return d_eventFilters; }
    const ContentTransforms& contentTransforms() const { return d_contentTransforms; }
    const PermissionsList& permissions() const { return d_permissions; }

  private:
    const CorrelationId d_correlationId;
    const std::shared_ptr<ServiceImpl> d_service;
    const EventFilters d_eventFilters;
    const ContentTransforms d_contentTransforms;
    const PermissionsList d_permissions;
};

class SubscriptionRegistryStreamId {
  public:
    SubscriptionRegistryStreamId(std::int64_t streamId, const ConnectionContext& connection)
    : d_streamId(streamId), d_connection(connection)
    {
    }

    std::int64_t streamId() const { return d_streamId; }
    const ConnectionContext& connection() const { return d_connection; }

  private:
    std::int64_t d_streamId;
    ConnectionContext d_connection;
};

// Stream id, platform id and connection number equal; the description is
// not compared.
inline bool operator==(const SubscriptionRegistryStreamId& lhs,
                       const SubscriptionRegistryStreamId& rhs)
{
    return lhs.streamId() == rhs.streamId() &&
           lhs.connection().platformId() == rhs.connection().platformId() &&
           lhs.connection().number() == rhs.connection().number();
}

// By stream id, then platform id, then connection number.
inline bool operator<(const SubscriptionRegistryStreamId& lhs,
                      const SubscriptionRegistryStreamId& rhs)
{
    if (lhs.streamId() != rhs.streamId()) {
        return lhs.streamId() < rhs.streamId();
    }
    if (lhs.connection().platformId() != rhs.connection().platformId()) {
        return lhs.connection().platformId() < rhs.connection().platformId();
    }
    return lhs.connection().number() < rhs.connection().number();
}

struct SubscriptionRegistryStreamIdHashFunc {
    std::size_t operator()(const SubscriptionRegistryStreamId& key) const noexcept
    {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(key.streamId()) +
                                        static_cast<std::uint64_t>(
                                            static_cast<std::int64_t>(key.connection().number())));
    }
};

// The value under one stream: its receivers in order of registration and
// the request identifier of the last registration.
struct SubscriptionRegistryEntry {
    std::vector<std::shared_ptr<const TickDeliveryInfo>> d_receivers;
    RequestGuid d_requestId;
};

class SubscriptionRegistryTickDeliveryInfo {
  public:
    using Map = std::unordered_map<
        SubscriptionRegistryStreamId, SubscriptionRegistryEntry,
        SubscriptionRegistryStreamIdHashFunc, std::equal_to<SubscriptionRegistryStreamId>,
        foundation::StlAllocator<
            std::pair<const SubscriptionRegistryStreamId, SubscriptionRegistryEntry>>>;

    explicit SubscriptionRegistryTickDeliveryInfo(foundation::Allocator* allocator = nullptr);

    // A snapshot: a copy of `original`'s map (keys, receivers, request
    // identifiers) from `allocator` (the default when null).
    SubscriptionRegistryTickDeliveryInfo(const SubscriptionRegistryTickDeliveryInfo& original,
                                         foundation::Allocator* allocator = nullptr);

    SubscriptionRegistryTickDeliveryInfo& operator=(const SubscriptionRegistryTickDeliveryInfo&) =
        delete;

    virtual ~SubscriptionRegistryTickDeliveryInfo();

    // Read access to the map: nothing to do on a snapshot.
    virtual void lock() const;
    virtual void unlock() const;

    // The entry of `key`, or null; valid between `lock` and `unlock`.
    const SubscriptionRegistryEntry* lookup(const SubscriptionRegistryStreamId& key) const;

    std::size_t size() const { return d_map.size(); }

  protected:
    foundation::Allocator* d_allocator_p;
    Map d_map;
};

// Holds a registry's read access (`lock` ... `unlock`) for one scope.
class SubscriptionRegistryReadGuard {
  public:
    explicit SubscriptionRegistryReadGuard(const SubscriptionRegistryTickDeliveryInfo& registry)
    : d_registry(registry)
    {
        d_registry.lock();
    }
    ~SubscriptionRegistryReadGuard() { d_registry.unlock(); }
    SubscriptionRegistryReadGuard(const SubscriptionRegistryReadGuard&) = delete;
    SubscriptionRegistryReadGuard& operator=(const SubscriptionRegistryReadGuard&) = delete;

  private:
    const SubscriptionRegistryTickDeliveryInfo& d_registry;
};

}  // namespace qvlink

#endif
