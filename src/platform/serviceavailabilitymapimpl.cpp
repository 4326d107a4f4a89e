/*
 * Keeps, per connection, the set of service codes reported down, and uses it to filter what the
 * authorization layer lists. setRouteDown and setRouteUp edit the map, removeConnection drops a
 * connection's whole entry, and the queries read it. A connection with no entry counts as up for
 * every code, so a new connection needs no registration. Filtering works on the caller's lists and
 * leaves the map unchanged, so an endpoint reappears in the next listing once its route is up
 * again.
 */
#include "src/platform/serviceavailabilitymapimpl.h"

#include <algorithm>

namespace qvlink {

ServiceAvailabilityMap::~ServiceAvailabilityMap() = default;

// The map is built with d_allocator_p, so that member has to stay declared ahead of d_routesDown
// in the class.
ServiceAvailabilityMapImpl::ServiceAvailabilityMapImpl(
    const std::shared_ptr<AuthorizationLayer>& authorizationLayer, int sessionInstance,
    foundation::Allocator* allocator)
: d_authorizationLayer(authorizationLayer)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_routesDown(d_allocator_p)
, d_logHolder("qvlink.serviceavailabilitymapimpl", sessionInstance)
{
}

ServiceAvailabilityMapImpl::~ServiceAvailabilityMapImpl() = default;

// Takes no lock itself: the caller must hold d_mutex, as availableConnections does. An empty code
// list gives false even for a connection with routes down.
bool ServiceAvailabilityMapImpl::anyRouteDown(const ConnectionContext& context,
                                              const std::vector<int>& serviceCodes) const
{
    const auto entry = d_routesDown.find(context);
    if (entry == d_routesDown.end()) {
        return false;
    }
    return std::any_of(serviceCodes.begin(), serviceCodes.end(), [&entry](int code) {
        // The codes are stored unsigned, so a negative code wraps before the lookup: -1 is
        // searched as 4294967295.
        return entry->second.count(static_cast<std::uint32_t>(code)) != 0;
    });
}

void ServiceAvailabilityMapImpl::availableConnections(std::vector<ConnectionContext>* connections,
                                                      const std::vector<int>& serviceCodes)
{
    foundation::LockGuard guard(&d_mutex);
    HostLayer::DomainList domains;
    d_authorizationLayer->getDomains(&domains, nullptr);
    for (const HostLayer::Domain& domain : domains) {
        for (const RoutingEndpoint& endpoint : domain.d_endpoints) {
            connections->push_back(endpoint.d_connection);
        }
    }
    // The filter runs over the whole vector, so connections the caller had put there before the
    // call can be removed too. Duplicates are not collapsed.
    std::erase_if(*connections, [&](const ConnectionContext& context) {
        return anyRouteDown(context, serviceCodes);
    });
}

void ServiceAvailabilityMapImpl::removeConnection(const ConnectionContext& context)
{
    foundation::LockGuard guard(&d_mutex);
    d_routesDown.erase(context);
}

void ServiceAvailabilityMapImpl::setRouteUp(const ConnectionContext& context,
                                            std::uint32_t serviceCode)
{
    foundation::LockGuard guard(&d_mutex);
    const auto entry = d_routesDown.find(context);
    if (entry == d_routesDown.end()) {
        return;
    }
    entry->second.erase(serviceCode);
    // Dropping an emptied set keeps the rule that each entry has at least one code down, so the
    // map doesn't grow with connections that have recovered.
    if (entry->second.empty()) {
        d_routesDown.erase(entry);
    }
}

void ServiceAvailabilityMapImpl::setRouteDown(const ConnectionContext& context,
                                              std::uint32_t serviceCode)
{
    foundation::LockGuard guard(&d_mutex);
    auto entry = d_routesDown.find(context);
    if (entry == d_routesDown.end()) {
        entry = d_routesDown.emplace(context, CodeSet(d_allocator_p)).first;
    }
    entry->second.insert(serviceCode);
}

bool ServiceAvailabilityMapImpl::getDomains(HostLayer::DomainList* domains,
                                            std::uint32_t serviceCode,
                                            const std::shared_ptr<const UserHandleImpl>& identity)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    domains->clear();
    const bool removedBelow = d_authorizationLayer->getDomains(domains, identity);
    bool removed = false;
    foundation::LockGuard guard(&d_mutex);
    // With nothing listed below there is nothing to filter, and leaving here avoids the later
    // message that would blame a route being down.
    if (domains->empty()) {
        return removedBelow;
    }
    for (HostLayer::Domain& domain : *domains) {
        const std::size_t before = domain.d_endpoints.size();
        std::erase_if(domain.d_endpoints, [&](const RoutingEndpoint& endpoint) {
            const auto entry = d_routesDown.find(endpoint.d_connection);
            return entry != d_routesDown.end() && entry->second.count(serviceCode) != 0;
        });
        // A shorter list means this layer took something out: 3 endpoints before and 2 after sets
        // the flag, even though the domain itself stays.
        if (domain.d_endpoints.size() != before) {
            QV_LOG_DEBUG << "Removing unavailable domain from routing domains.";
            removed = true;
        }
    }
    // Runs after the loop so that domains are not erased while being iterated. It also drops
    // domains that arrived without endpoints, and those do not set the flag.
    std::erase_if(*domains, [](const HostLayer::Domain& domain) { return domain.d_endpoints.empty(); });
    if (domains->empty()) {
        QV_LOG_INFO << "Candidate domains have a route down for service code " << serviceCode
                    << ". " << (removed ? "E" : "No e") << "ndpoints removed in this layer.";
    }
    return removed || removedBelow;
}

bool ServiceAvailabilityMapImpl::isRouteDown(const ConnectionContext& context,
                                             std::uint32_t serviceCode)
{
    foundation::LockGuard guard(&d_mutex);
    const auto entry = d_routesDown.find(context);
    return entry != d_routesDown.end() && entry->second.count(serviceCode) != 0;
}

}  // namespace qvlink
