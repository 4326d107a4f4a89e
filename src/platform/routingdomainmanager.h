#ifndef SRC_PLATFORM_ROUTINGDOMAINMANAGER_H
#define SRC_PLATFORM_ROUTINGDOMAINMANAGER_H

// The session's routing domains: which endpoints (points of presence)
// belong to which domain, which of them are connected and how often they
// failed, and the priority of each domain. As the lowest routing layer it
// lists the prioritised domains with their connected endpoints.
//
// A domain is made for every endpoint that connects, named "Cluster_" and
// a process-wide counter; the cluster service's updates name clusters and
// their members, which merges the domains of the members into the
// cluster's domain (the merged one keeps the better priority). An endpoint
// that a cluster update removes keeps its connection state in a domain of
// its own ("unclustered") until its connection goes down.
//
// Every operation holds one mutex for its whole run and calls nothing
// outside the manager except logging; a lock of an upper layer may be
// held while calling in, never the other way round.

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "src/common/connectioncontext.h"
#include "src/platform/hostlayer.h"

namespace qvlink {

struct ClusterEndpoint;

class RoutingDomainManager : public HostLayer {
  public:
    // The largest number of failed attempts after which a down endpoint no
    // longer counts as one that may come back.
    static constexpr int k_MAX_ATTEMPTS_CAP = 100;

    // A down endpoint counts as one that may come back until it failed
    // `numStartAttempts` times (once when `autoRestartOnDisconnection` is
    // off; at most 100). The rotation that spreads sessions over the
    // members of a domain is drawn from the process-wide pseudo-random
    // sequence (0 to 32767).
    RoutingDomainManager(int numStartAttempts, bool autoRestartOnDisconnection,
                         foundation::Allocator* allocator = nullptr);

    // The same with the given rotation.
    RoutingDomainManager(int numStartAttempts, bool autoRestartOnDisconnection,
                         std::uint32_t rotation, foundation::Allocator* allocator = nullptr);

    ~RoutingDomainManager() override;

    RoutingDomainManager(const RoutingDomainManager&) = delete;
    RoutingDomainManager& operator=(const RoutingDomainManager&) = delete;

    // The prioritised domains, then the unclustered ones, each with its
    // connected endpoints rotated by the manager's rotation; merged domains
    // and domains without a connected endpoint are left out. True when a
    // down endpoint that connected before has failed fewer times than the
    // limit.
    bool getDomains(DomainList* domains) override;

    // `endpoint` is connected: its state in the domain that lists it is
    // updated (connected, failures forgotten), or a new domain is made for
    // it (routable as `routed` says). `*hasSubscriptionEndpoint` tells
    // whether that domain has an endpoint carrying its cluster service
    // subscription.
    void connectionUp(bool* hasSubscriptionEndpoint, bool routed, const RoutingEndpoint& endpoint);

    // The same, and the endpoint's domain takes `priority` (replacing the
    // domain held there).
    void connectionUp(bool* hasSubscriptionEndpoint, bool routed, const RoutingEndpoint& endpoint,
                      int priority);

    // The endpoint is no longer connected; it also leaves the unclustered
    // domains.
    void connectionDown(const std::string& pointOfPresenceId);

    // One more failed attempt to connect to the endpoint.
    void connectionFailed(const std::string& pointOfPresenceId);

    // The cluster service, through the subscription on `reporter`, names
    // `endpoint` a member of `cluster`.
    void addEndpoint(const std::string& cluster, const ClusterEndpoint& endpoint,
                     const RoutingEndpoint& reporter);

    // The cluster service removes the endpoint from `cluster`. When it
    // carried the domain's cluster service subscription, `*failover` names
    // the first connected member left (and is untouched when there is
    // none).
    void removeEndpoint(RoutingEndpoint* failover, const std::string& cluster,
                        const std::string& pointOfPresenceId);

    // The cluster service subscription on the endpoint has ended:
    // `*failover` names the first connected member of its domain (possibly
    // the endpoint itself), and is untouched when there is none.
    void clusterSubscriptionTerminated(RoutingEndpoint* failover,
                                       const std::string& pointOfPresenceId);

    // Writes the prioritised and unclustered domains, and with `verbose`
    // the merged ones, the members and the clusters.
    std::ostream& print(std::ostream& stream, bool verbose) const;

  private:
    struct EndpointState;
    struct DomainWithConnectivity;
    using DomainPtr = std::shared_ptr<DomainWithConnectivity>;
    template <class KEY>
    using DomainMap = std::map<KEY, DomainPtr, std::less<KEY>,
                               foundation::StlAllocator<std::pair<const KEY, DomainPtr>>>;

    DomainPtr createDomain(const std::string& name, const RoutingEndpoint& endpoint,
                           const EndpointState& state, bool routable);
    DomainPtr getOrCreateDomainForEndpoint(bool* hasSubscriptionEndpoint, bool routable,
                                           const RoutingEndpoint& endpoint);
    // The domain that lists the member and its state there, or nulls.
    std::pair<DomainWithConnectivity*, EndpointState*> findMember(const std::string& pointOfPresenceId);
    void addEndpointToDomain(const DomainPtr& domain, const std::string& pointOfPresenceId);
    void mergeDomains(const DomainPtr& keep, const DomainPtr& remove);
    void adjustPriorities(const DomainPtr& keep, const DomainPtr& remove);
    bool appendDomain(DomainList* domains, const DomainWithConnectivity& domain) const;
    void printDomain(std::ostream& stream, const DomainWithConnectivity& domain) const;

    foundation::Allocator* d_allocator_p;
    DomainMap<std::string> d_clusters;
    DomainMap<std::string> d_members;
    DomainMap<std::string> d_unclustered;
    DomainMap<int> d_prioritised;
    mutable foundation::Mutex d_mutex;
    foundation::ComponentCategoryHolder d_logHolder;
    std::uint32_t d_rotation;
    int d_maxAttempts;
};

// `manager.print(stream, false)`.
std::ostream& operator<<(std::ostream& stream, const RoutingDomainManager& manager);

}  // namespace qvlink

#endif
