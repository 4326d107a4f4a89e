/*
 * Keeps endpoints grouped into shared domain objects and turns them into an ordered list for
 * routing. Connection events reach a domain through `d_members`, cluster updates through
 * `d_clusters`; these maps and `d_prioritised` can point at the same object, so a change made
 * through one shows through the others. `getDomains` walks just `d_prioritised` and
 * `d_unclustered`, so a domain is listed once it has a priority or was split off by
 * `removeEndpoint`. The private helpers take no lock: they rely on the calling public method
 * holding `d_mutex`.
 */
#include "src/platform/routingdomainmanager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "foundation/logging/severity.h"
#include "src/platform/platformcontroller.h"

namespace qvlink {

namespace {

// The process-wide counter of generated domain names.
std::atomic<std::uint64_t> s_domainCounter{0};

std::string generatedDomainName()
{
    // fetch_add returns the value before the increment, so the first name is Cluster_0, and two
    // managers in one process do not draw the same number.
    return "Cluster_" + std::to_string(s_domainCounter.fetch_add(1));
}

// The next value, 0 to 32767, of the process-wide pseudo-random sequence,
// seeded with the nanosecond part of the wall-clock time at first use.
std::uint32_t nextPseudoRandom()
{
    // The initialisation of a function-local static runs once even when threads race to it. The
    // remainder is below 1000000000 and so fits 32 bits.
    static std::atomic<std::uint32_t> s_seed{static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count() %
        1000000000)};
    std::uint32_t seed = s_seed.load(std::memory_order_relaxed);
    std::uint32_t next;
    // A failed exchange reloads `seed` with the value another thread stored, so `next` has to be
    // computed again inside the loop; otherwise two callers could take the same step of the
    // sequence.
    do {
        next = seed * 1103515245u + 12345u;
    } while (!s_seed.compare_exchange_weak(seed, next, std::memory_order_relaxed));
    // The low bits of such a generator repeat with short periods, so bits 16 to 30 are used. A
    // seed of 1 gives next = 1103527590 and the result 16838.
    return (next >> 16) & 0x7fffu;
}

// With 3 start attempts the limit is 3, or 1 when automatic restart is off; 500 attempts are cut
// to 100. There is no lower bound: with a limit of 0 a down endpoint does not count as one that
// may come back.
int maxAttemptsOf(int numStartAttempts, bool autoRestartOnDisconnection)
{
    const int attempts = autoRestartOnDisconnection ? numStartAttempts : 1;
    return std::min(attempts, RoutingDomainManager::k_MAX_ATTEMPTS_CAP);
}

bool isConnected(const ConnectionContext& context)
{
    return context != ConnectionContext::invalidContext();
}

}  // namespace

// What is known of one member. The invalid context stands for "not connected", so there is no
// separate flag to keep in step. A default state has a limit of 0, which is why code that creates
// one sets `d_maxAttempts` afterwards.
struct RoutingDomainManager::EndpointState {
    ConnectionContext d_connection = ConnectionContext::invalidContext();
    // Stays true after a disconnection; it tells a lost member from one that a cluster update
    // named but that has not connected yet.
    bool d_connectedBefore = false;
    int d_failedAttempts = 0;
    int d_maxAttempts = 0;
};

// One domain, held by shared pointer from several maps at once. Its members are sorted by id,
// which makes the failover choice and the order before rotation repeatable.
struct RoutingDomainManager::DomainWithConnectivity {
    using Endpoints = std::map<std::string, EndpointState, std::less<std::string>,
                               foundation::StlAllocator<std::pair<const std::string, EndpointState>>>;

    explicit DomainWithConnectivity(foundation::Allocator* allocator)
    : d_endpoints(allocator)
    {
    }

    // Set once the members have been copied into another domain. The object may stay in
    // `d_prioritised`, where `appendDomain` skips it.
    bool d_merged = false;
    bool d_routable = false;
    std::string d_name;
    // Empty when no member is recorded as carrying the cluster service subscription.
    std::string d_subscriptionEndpoint;
    Endpoints d_endpoints;
    std::uint32_t d_rotation = 0;

    // The first member in id order that is connected, or null.
    const Endpoints::value_type* firstConnected() const
    {
        for (const Endpoints::value_type& entry : d_endpoints) {
            if (isConnected(entry.second.d_connection)) {
                return &entry;
            }
        }
        return nullptr;
    }
};

RoutingDomainManager::RoutingDomainManager(int numStartAttempts, bool autoRestartOnDisconnection,
                                           foundation::Allocator* allocator)
: RoutingDomainManager(numStartAttempts, autoRestartOnDisconnection, nextPseudoRandom(), allocator)
{
}

// `d_allocator_p` is declared before the maps and so is initialised before they are built from it.
// The one rotation value is copied into every domain that this manager creates.
RoutingDomainManager::RoutingDomainManager(int numStartAttempts, bool autoRestartOnDisconnection,
                                           std::uint32_t rotation, foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_clusters(d_allocator_p)
, d_members(d_allocator_p)
, d_unclustered(d_allocator_p)
, d_prioritised(d_allocator_p)
, d_logHolder("RoutingDomainManager")
, d_rotation(rotation)
, d_maxAttempts(maxAttemptsOf(numStartAttempts, autoRestartOnDisconnection))
{
}

RoutingDomainManager::~RoutingDomainManager() = default;

// Builds a domain with `endpoint` as its single member and its recorded subscription endpoint. The
// connection in `endpoint` overrides the one in `state`. The caller must enter the result in the
// right map, as nothing is registered here.
RoutingDomainManager::DomainPtr RoutingDomainManager::createDomain(const std::string& name,
                                                                   const RoutingEndpoint& endpoint,
                                                                   const EndpointState& state,
                                                                   bool routable)
{
    // The allocator is passed twice: first for the shared object itself, then as the constructor
    // argument for its member map.
    DomainPtr domain = std::allocate_shared<DomainWithConnectivity>(
        foundation::StlAllocator<DomainWithConnectivity>(d_allocator_p), d_allocator_p);
    domain->d_routable = routable;
    domain->d_name = name;
    domain->d_subscriptionEndpoint = endpoint.d_pointOfPresenceId;
    domain->d_rotation = d_rotation;
    EndpointState member = state;
    member.d_connection = endpoint.d_connection;
    domain->d_endpoints.emplace(endpoint.d_pointOfPresenceId, member);
    return domain;
}

// `routable` matters just for a new domain; an existing one keeps its own setting.
RoutingDomainManager::DomainPtr
RoutingDomainManager::getOrCreateDomainForEndpoint(bool* hasSubscriptionEndpoint, bool routable,
                                                   const RoutingEndpoint& endpoint)
{
    const auto found = d_members.find(endpoint.d_pointOfPresenceId);
    if (found != d_members.end()) {
        const DomainPtr& domain = found->second;
        // try_emplace leaves a listed member untouched, so its limit survives. An inserted one
        // starts with a limit of 0 and needs the manager's limit set.
        const auto [member, inserted] = domain->d_endpoints.try_emplace(endpoint.d_pointOfPresenceId);
        EndpointState& state = member->second;
        if (inserted) {
            state.d_maxAttempts = d_maxAttempts;
        }
        state.d_connection = endpoint.d_connection;
        state.d_connectedBefore = true;
        state.d_failedAttempts = 0;
        *hasSubscriptionEndpoint = !domain->d_subscriptionEndpoint.empty();
        return domain;
    }
    EndpointState state;
    state.d_connectedBefore = true;
    state.d_maxAttempts = d_maxAttempts;
    // The caller is told false although `createDomain` already records this endpoint as the
    // subscription endpoint. A second call for the same id, with no `connectionDown` between,
    // therefore reports true.
    DomainPtr domain = createDomain(generatedDomainName(), endpoint, state, routable);
    d_members.emplace(endpoint.d_pointOfPresenceId, domain);
    *hasSubscriptionEndpoint = false;
    return domain;
}

std::pair<RoutingDomainManager::DomainWithConnectivity*, RoutingDomainManager::EndpointState*>
RoutingDomainManager::findMember(const std::string& pointOfPresenceId)
{
    const auto found = d_members.find(pointOfPresenceId);
    if (found == d_members.end()) {
        return {nullptr, nullptr};
    }
    DomainWithConnectivity* domain = found->second.get();
    const auto member = domain->d_endpoints.find(pointOfPresenceId);
    // The domain can be found while the state is null, so callers test the two separately. Both
    // raw pointers hold only while the mutex is held and the maps are not changed.
    return {domain, member != domain->d_endpoints.end() ? &member->second : nullptr};
}

void RoutingDomainManager::connectionUp(bool* hasSubscriptionEndpoint, bool routed,
                                        const RoutingEndpoint& endpoint)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_DEBUG << "connectionUp for connection: " << endpoint.d_connection
                 << " point of presence id: " << endpoint.d_pointOfPresenceId;
    // The returned domain gets no priority here, so a new one stays out of `getDomains` until it
    // is given a priority or inherits one in a merge.
    getOrCreateDomainForEndpoint(hasSubscriptionEndpoint, routed, endpoint);
}

void RoutingDomainManager::connectionUp(bool* hasSubscriptionEndpoint, bool routed,
                                        const RoutingEndpoint& endpoint, int priority)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_DEBUG << "connectionUp for connection: " << endpoint.d_connection
                 << " point of presence id: " << endpoint.d_pointOfPresenceId
                 << " priority: " << priority;
    // The right side is evaluated before the map is indexed, so a throw while the domain is made
    // leaves no null entry for `getDomains` to dereference.
    d_prioritised[priority] = getOrCreateDomainForEndpoint(hasSubscriptionEndpoint, routed, endpoint);
}

// The member stays in its domain with its failure count, so `getDomains` can still report it as
// one that may come back.
void RoutingDomainManager::connectionDown(const std::string& pointOfPresenceId)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_DEBUG << "connectionDown for " << pointOfPresenceId;
    const auto [domain, state] = findMember(pointOfPresenceId);
    if (state) {
        state->d_connection = ConnectionContext::invalidContext();
    }
    // Clearing the record makes the next `connectionUp` in this domain report that there is no
    // subscription endpoint, and lets `addEndpoint` record the next reporter.
    if (domain && domain->d_subscriptionEndpoint == pointOfPresenceId) {
        domain->d_subscriptionEndpoint.clear();
    }
    d_unclustered.erase(pointOfPresenceId);
}

void RoutingDomainManager::connectionFailed(const std::string& pointOfPresenceId)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_DEBUG << "connectionFailed for " << pointOfPresenceId;
    // An unknown id is ignored. The count grows until `connectionUp` sets it back to 0.
    if (EndpointState* state = findMember(pointOfPresenceId).second) {
        ++state->d_failedAttempts;
    }
}

// Works in three steps: find the reporter's domain, find or adopt the cluster's domain, then place
// the named member in it. If "a" is first to report cluster X, the domain of "a" becomes X; when
// "b", connected in its own domain, later reports itself in X, the domain of "b" is merged into
// that of "a".
void RoutingDomainManager::addEndpoint(const std::string& cluster, const ClusterEndpoint& endpoint,
                                       const RoutingEndpoint& reporter)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    foundation::LockGuard guard(&d_mutex);
    const std::string& id = endpoint.d_pointOfPresenceId;
    QV_LOG_DEBUG << "addEndpoint " << id << " to cluster " << cluster;

    DomainPtr reporting;
    const auto reporterEntry = d_members.find(reporter.d_pointOfPresenceId);
    if (reporterEntry != d_members.end()) {
        reporting = reporterEntry->second;
    }
    else {
        QV_LOG_WARN << "Received cluster update from unknown endpoint: '"
                    << reporter.d_pointOfPresenceId << "'";
        EndpointState state;
        state.d_connectedBefore = true;
        state.d_maxAttempts = d_maxAttempts;
        reporting = createDomain(cluster, reporter, state, true);
        d_members.emplace(reporter.d_pointOfPresenceId, reporting);
    }

    DomainPtr clusterDomain;
    const auto clusterEntry = d_clusters.find(cluster);
    if (clusterEntry != d_clusters.end()) {
        clusterDomain = clusterEntry->second;
    }
    else {
        // The first report of a cluster renames the reporter's domain instead of making a new one,
        // so its members and its priority carry over.
        clusterDomain = reporting;
        clusterDomain->d_name = cluster;
        d_clusters.emplace(cluster, clusterDomain);
    }

    if (clusterDomain->d_subscriptionEndpoint.empty()) {
        clusterDomain->d_subscriptionEndpoint = reporter.d_pointOfPresenceId;
    }

    const auto memberEntry = d_members.find(id);
    if (memberEntry == d_members.end()) {
        addEndpointToDomain(clusterDomain, id);
        d_members.emplace(id, clusterDomain);
    }
    else if (memberEntry->second != clusterDomain) {
        // This must be a copy, not a reference: `mergeDomains` overwrites this very `d_members`
        // entry, and a reference would then name the kept domain.
        const DomainPtr other = memberEntry->second;
        mergeDomains(clusterDomain, other);
    }
}

void RoutingDomainManager::addEndpointToDomain(const DomainPtr& domain,
                                               const std::string& pointOfPresenceId)
{
    // An endpoint that was split off earlier returns with its connection and failure count. Its
    // own domain is then dropped, or `getDomains` would list the endpoint twice.
    const auto unclustered = d_unclustered.find(pointOfPresenceId);
    if (unclustered != d_unclustered.end()) {
        auto& endpoints = unclustered->second->d_endpoints;
        const auto state = endpoints.find(pointOfPresenceId);
        if (state != endpoints.end()) {
            domain->d_endpoints[pointOfPresenceId] = state->second;
        }
        d_unclustered.erase(unclustered);
        return;
    }
    EndpointState state;
    state.d_maxAttempts = d_maxAttempts;
    domain->d_endpoints[pointOfPresenceId] = state;
}

// `keep` and `remove` must differ, or the surviving domain would be marked as merged and vanish
// from the list. For an id in both, the state from `remove` wins; the name, routability and
// subscription endpoint of `keep` stay.
void RoutingDomainManager::mergeDomains(const DomainPtr& keep, const DomainPtr& remove)
{
    for (const auto& [id, state] : remove->d_endpoints) {
        keep->d_endpoints[id] = state;
        d_members[id] = keep;
    }
    remove->d_merged = true;
    adjustPriorities(keep, remove);
}

// Lower numbers come first in the map and are the better priorities. With `keep` at 2 and `remove`
// at 0 the two swap, so `keep` moves to 0; with `keep` at 0 and `remove` at 2 nothing changes; if
// just `remove` has a priority, `keep` takes its place.
void RoutingDomainManager::adjustPriorities(const DomainPtr& keep, const DomainPtr& remove)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    DomainMap<int>::iterator removeEntry = d_prioritised.end();
    for (auto entry = d_prioritised.begin(); entry != d_prioritised.end(); ++entry) {
        if (entry->second == keep) {
            if (removeEntry == d_prioritised.end()) {
                return;  // the kept domain already has the better priority
            }
            std::swap(entry->second, removeEntry->second);
            return;
        }
        if (entry->second == remove && removeEntry == d_prioritised.end()) {
            removeEntry = entry;
        }
    }
    if (removeEntry != d_prioritised.end()) {
        removeEntry->second = keep;
        return;
    }
    QV_LOG_WARN << "Failed to adjust priorities (keeping=" << keep->d_subscriptionEndpoint
                << ", removing=" << remove->d_subscriptionEndpoint << ")";
}

void RoutingDomainManager::removeEndpoint(RoutingEndpoint* failover, const std::string& cluster,
                                          const std::string& pointOfPresenceId)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_DEBUG << "removeEndpoint " << pointOfPresenceId << " from cluster " << cluster;
    const auto found = d_members.find(pointOfPresenceId);
    if (found != d_members.end()) {
        DomainWithConnectivity& domain = *found->second;
        const auto member = domain.d_endpoints.find(pointOfPresenceId);
        if (member != domain.d_endpoints.end()) {
            const RoutingEndpoint endpoint(pointOfPresenceId, member->second.d_connection);
            // The new domain copies the member's state, so it has to be made before the member is
            // erased.
            d_unclustered[pointOfPresenceId] =
                createDomain(generatedDomainName(), endpoint, member->second, true);
            domain.d_endpoints.erase(member);
        }
        if (domain.d_subscriptionEndpoint == pointOfPresenceId) {
            domain.d_subscriptionEndpoint.clear();
            // The member is already erased here, so the failover cannot be the endpoint being
            // removed.
            if (const auto* next = domain.firstConnected()) {
                *failover = RoutingEndpoint(next->first, next->second.d_connection);
            }
        }
    }
    // This may release the last reference to the domain, so it comes after the last use of
    // `domain`.
    d_members.erase(pointOfPresenceId);
}

void RoutingDomainManager::clusterSubscriptionTerminated(RoutingEndpoint* failover,
                                                         const std::string& pointOfPresenceId)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_DEBUG << "Cluster service subscription terminated on " << pointOfPresenceId;
    const auto found = d_members.find(pointOfPresenceId);
    if (found == d_members.end()) {
        return;
    }
    DomainWithConnectivity& domain = *found->second;
    if (domain.d_subscriptionEndpoint == pointOfPresenceId) {
        domain.d_subscriptionEndpoint.clear();
    }
    // The failover is not recorded as the subscription endpoint here; `addEndpoint` does that when
    // an update arrives and the record is empty.
    if (const auto* next = domain.firstConnected()) {
        *failover = RoutingEndpoint(next->first, next->second.d_connection);
    }
}

bool RoutingDomainManager::appendDomain(DomainList* domains,
                                        const DomainWithConnectivity& domain) const
{
    if (domain.d_merged) {
        return false;
    }
    bool removed = false;
    std::vector<RoutingEndpoint> taken;
    for (const auto& [id, state] : domain.d_endpoints) {
        if (isConnected(state.d_connection)) {
            taken.emplace_back(id, state.d_connection);
        }
        else if (state.d_connectedBefore && state.d_failedAttempts < state.d_maxAttempts) {
            removed = true;
        }
    }
    if (!taken.empty()) {
        if (taken.size() > 1) {
            // Taking the remainder by the number of connected members keeps the start in range:
            // rotation 5 over a, b, c starts at index 2 and gives c, a, b.
            std::rotate(taken.begin(), taken.begin() + domain.d_rotation % taken.size(), taken.end());
        }
        domains->push_back(Domain{domain.d_routable, domain.d_name, std::move(taken)});
    }
    return removed;
}

bool RoutingDomainManager::getDomains(DomainList* domains)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    foundation::LockGuard guard(&d_mutex);
    domains->clear();
    bool endpointsRemoved = false;
    for (const auto& entry : d_prioritised) {
        // `appendDomain` stands left of the `||` on purpose: on the right it would be skipped once
        // the flag is true, and later domains would be missing from the list.
        endpointsRemoved = appendDomain(domains, *entry.second) || endpointsRemoved;
    }
    for (const auto& entry : d_unclustered) {
        endpointsRemoved = appendDomain(domains, *entry.second) || endpointsRemoved;
    }
    if (domains->empty()) {
        QV_LOG_INFO << "No routing domains were added. " << (endpointsRemoved ? "E" : "No e")
                    << "ndpoints removed in this layer.";
    }
    return endpointsRemoved;
}

void RoutingDomainManager::printDomain(std::ostream& stream,
                                       const DomainWithConnectivity& domain) const
{
    stream << "[ " << domain.d_subscriptionEndpoint << " ]";
    for (const auto& [id, state] : domain.d_endpoints) {
        stream << " <" << id << ", ";
        if (isConnected(state.d_connection)) {
            stream << state.d_connection;
        }
        else {
            stream << "*";
        }
        stream << "> ";
    }
    stream << (domain.d_routable ? "[Routable]" : "[Not routable]") << std::flush;
}

std::ostream& RoutingDomainManager::print(std::ostream& stream, bool verbose) const
{
    foundation::LockGuard guard(&d_mutex);
    const auto printEntry = [&](const auto& key, const DomainWithConnectivity& domain) {
        if (domain.d_merged && !verbose) {
            return;
        }
        // The object's address lets a reader match this entry with the member and cluster lines
        // that point to the same domain.
        stream << key << ": " << domain.d_name << " @" << static_cast<const void*>(&domain)
               << " - ";
        if (domain.d_merged) {
            stream << "MERGED\n";
        }
        else {
            printDomain(stream, domain);
            stream << "\n";
        }
    };
    stream << "\nPrioritised domain list:\n";
    for (const auto& [priority, domain] : d_prioritised) {
        printEntry(priority, *domain);
    }
    if (!d_unclustered.empty()) {
        stream << "\nUnclustered:\n";
        for (const auto& [id, domain] : d_unclustered) {
            printEntry(id, *domain);
        }
    }
    if (verbose) {
        stream << "\nMembers:\n";
        for (const auto& [id, domain] : d_members) {
            stream << id << ": @" << static_cast<const void*>(domain.get()) << "\n";
        }
        stream << "\nClusters:\n";
        for (const auto& [name, domain] : d_clusters) {
            stream << name << ": @" << static_cast<const void*>(domain.get()) << "\n";
        }
    }
    return stream;
}

std::ostream& operator<<(std::ostream& stream, const RoutingDomainManager& manager)
{
    return manager.print(stream, false);
}

}  // namespace qvlink
