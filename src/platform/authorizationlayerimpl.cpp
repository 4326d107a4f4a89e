/*
 * Narrows the host layer's domains to the endpoints an identity may use, first dropping endpoints,
 * then the domains left without any.
 */
#include "src/platform/authorizationlayerimpl.h"

#include <algorithm>

namespace qvlink {

AuthorizationLayer::~AuthorizationLayer() = default;

AuthorizationLayerImpl::AuthorizationLayerImpl(const std::shared_ptr<HostLayer>& hostLayer,
                                               int sessionInstance)
: d_hostLayer(hostLayer)
, d_logHolder("qvlink.authorizationlayer", sessionInstance)
{
}

AuthorizationLayerImpl::~AuthorizationLayerImpl() = default;

bool AuthorizationLayerImpl::getDomains(HostLayer::DomainList* domains,
                                        const std::shared_ptr<const UserHandleImpl>& identity)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    domains->clear();
    const bool removedBelow = d_hostLayer->getDomains(domains);
    // With nobody to check or nothing to filter, the lower layer's answer passes through
    // unchanged.
    if (!identity || domains->empty()) {
        return removedBelow;
    }
    if (!identity->isAuthorized()) {
        domains->clear();
        QV_LOG_INFO << "Identity is not authorized, returning empty domain";
        // False even if `removedBelow` is true.
        return false;
    }
    bool removed = false;
    for (HostLayer::Domain& domain : *domains) {
        auto& endpoints = domain.d_endpoints;
        const auto kept = std::remove_if(endpoints.begin(), endpoints.end(),
                                         [&identity](const RoutingEndpoint& endpoint) {
                                             return !identity->isAuthorizedOn(endpoint.d_connection);
                                         });
        // `remove_if` only moves the kept endpoints forward; `kept` differs from the end exactly
        // when one was refused. The test must precede the erase, which invalidates `kept`.
        removed = removed || kept != endpoints.end();
        endpoints.erase(kept, endpoints.end());
    }
    std::erase_if(*domains, [](const HostLayer::Domain& domain) { return domain.d_endpoints.empty(); });
    if (domains->empty()) {
        // "No endpoints removed" appears when the domains from below held no endpoints to begin
        // with.
        QV_LOG_WARN << "The identity is not authorized for any of the connections. "
                    << (removed ? "E" : "No e") << "ndpoints removed in this layer.";
    }
    return removed || removedBelow;
}

}  // namespace qvlink
