/*
 * Stores the delivery data of a stream's receivers and finds a stream's entry by key. Both map
 * constructors choose an allocator first and build the map on it. Here locking does nothing and is
 * virtual, so a derived registry whose map changes can supply a real lock around the same lookup.
 */
#include "src/ticks/subscriptionregistrytickdeliveryinfo.h"

#include <utility>


namespace qvlink {

TickDeliveryInfo::TickDeliveryInfo(const CorrelationId& correlationId,
                                   std::shared_ptr<ServiceImpl> service,
                                   EventFilters eventFilters, ContentTransforms contentTransforms,
                                   PermissionsList permissions)
: d_correlationId(correlationId)
, d_service(std::move(service))
, d_eventFilters(std::move(eventFilters))
, d_contentTransforms(std::move(contentTransforms))
, d_permissions(std::move(permissions))
{
}

SubscriptionRegistryTickDeliveryInfo::SubscriptionRegistryTickDeliveryInfo(
    foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_map(0, SubscriptionRegistryStreamIdHashFunc(), std::equal_to<SubscriptionRegistryStreamId>(),
        Map::allocator_type(d_allocator_p))
{
    d_map.max_load_factor(1.0f);
}

// Copying an entry copies its shared pointers, so the snapshot lists the same TickDeliveryInfo
// objects as `original` and keeps them alive. `original.lock()` is not called here.
SubscriptionRegistryTickDeliveryInfo::SubscriptionRegistryTickDeliveryInfo(
    const SubscriptionRegistryTickDeliveryInfo& original, foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_map(original.d_map, Map::allocator_type(d_allocator_p))
{
    d_map.max_load_factor(1.0f);
}

SubscriptionRegistryTickDeliveryInfo::~SubscriptionRegistryTickDeliveryInfo() = default;

void SubscriptionRegistryTickDeliveryInfo::lock() const {}

void SubscriptionRegistryTickDeliveryInfo::unlock() const {}

const SubscriptionRegistryEntry* SubscriptionRegistryTickDeliveryInfo::lookup(
    const SubscriptionRegistryStreamId& key) const
{
    const Map::const_iterator found = d_map.find(key);
    // Points into the map itself, so erasing the entry leaves the pointer dangling.
    return found == d_map.end() ? nullptr : &found->second;
}

}  // namespace qvlink
