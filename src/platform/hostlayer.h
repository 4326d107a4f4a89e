#ifndef SRC_PLATFORM_HOSTLAYER_H
#define SRC_PLATFORM_HOSTLAYER_H

// The lowest routing layer: it lists the session's routing domains (groups
// of endpoints that serve the same requests) in priority order, each with
// its connected endpoints. The layers above remove from such a list what an
// identity or a service cannot use, and the endpoint selector picks one
// connection from what is left.

#include <string>
#include <utility>
#include <vector>

#include "src/common/connectioncontext.h"

namespace qvlink {

// An endpoint named by its point-of-presence id, with the connection that
// reaches it (the invalid context when none does).
struct RoutingEndpoint {
    std::string d_pointOfPresenceId;
    ConnectionContext d_connection = ConnectionContext::invalidContext();

    RoutingEndpoint() = default;
    RoutingEndpoint(std::string pointOfPresenceId, const ConnectionContext& connection)
    : d_pointOfPresenceId(std::move(pointOfPresenceId))
    , d_connection(connection)
    {
    }
};

inline bool operator==(const RoutingEndpoint& lhs, const RoutingEndpoint& rhs)
{
    return lhs.d_pointOfPresenceId == rhs.d_pointOfPresenceId &&
           lhs.d_connection == rhs.d_connection;
}

class HostLayer {
  public:
    // One routing domain of a list: whether it may carry routed traffic,
    // its name and its usable endpoints in the order to try them.
    struct Domain {
        bool d_routable = false;
        std::string d_name;
        std::vector<RoutingEndpoint> d_endpoints;
    };

    // A list that the caller owns and each layer refills.
    using DomainList = std::vector<Domain>;

    virtual ~HostLayer();

    // Replaces the contents of `domains` with the domains to route over, in
    // priority order: true when an endpoint was left out that may serve
    // again later (it is down but may come back).
    virtual bool getDomains(DomainList* domains) = 0;
};

inline bool operator==(const HostLayer::Domain& lhs, const HostLayer::Domain& rhs)
{
    return lhs.d_routable == rhs.d_routable && lhs.d_name == rhs.d_name &&
           lhs.d_endpoints == rhs.d_endpoints;
}

}  // namespace qvlink

#endif
