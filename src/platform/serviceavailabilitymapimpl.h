#ifndef SRC_PLATFORM_SERVICEAVAILABILITYMAPIMPL_H
#define SRC_PLATFORM_SERVICEAVAILABILITYMAPIMPL_H

// The top routing layer: it remembers, per connection, the service codes
// whose route is down there, and leaves those connections out of the
// domains listed for such a code.
//
// Locking: one mutex guards the routes-down map. `getDomains` asks the
// layers below first and takes the mutex afterwards; `availableConnections`
// holds it while it asks them, so this mutex comes before the routing
// domain manager's.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "src/common/connectioncontext.h"
#include "src/common/userhandleimpl.h"
#include "src/platform/authorizationlayerimpl.h"
#include "src/platform/hostlayer.h"

namespace qvlink {

class ServiceAvailabilityMap {
  public:
    // Appends to `connections` (not cleared first) the connection of every
    // endpoint the layers below list, with no identity, then removes every
    // connection on which one of `serviceCodes` is down.
    virtual void availableConnections(std::vector<ConnectionContext>* connections,
                                      const std::vector<int>& serviceCodes) = 0;

    virtual ~ServiceAvailabilityMap();

    // Forgets every route down on `context`.
    virtual void removeConnection(const ConnectionContext& context) = 0;

    virtual void setRouteUp(const ConnectionContext& context, std::uint32_t serviceCode) = 0;
    virtual void setRouteDown(const ConnectionContext& context, std::uint32_t serviceCode) = 0;

    // The domains of the layers below for `identity`, without the endpoints
    // whose route for `serviceCode` is down: true when this layer or one
    // below left out an endpoint that may serve later.
    virtual bool getDomains(HostLayer::DomainList* domains, std::uint32_t serviceCode,
                            const std::shared_ptr<const UserHandleImpl>& identity) = 0;

    virtual bool isRouteDown(const ConnectionContext& context, std::uint32_t serviceCode) = 0;
};

class ServiceAvailabilityMapImpl : public ServiceAvailabilityMap {
  public:
    ServiceAvailabilityMapImpl(const std::shared_ptr<AuthorizationLayer>& authorizationLayer,
                               int sessionInstance, foundation::Allocator* allocator = nullptr);
    ~ServiceAvailabilityMapImpl() override;

    ServiceAvailabilityMapImpl(const ServiceAvailabilityMapImpl&) = delete;
    ServiceAvailabilityMapImpl& operator=(const ServiceAvailabilityMapImpl&) = delete;

    void availableConnections(std::vector<ConnectionContext>* connections,
                              const std::vector<int>& serviceCodes) override;
    void removeConnection(const ConnectionContext& context) override;
    void setRouteUp(const ConnectionContext& context, std::uint32_t serviceCode) override;
    void setRouteDown(const ConnectionContext& context, std::uint32_t serviceCode) override;
    bool getDomains(HostLayer::DomainList* domains, std::uint32_t serviceCode,
                    const std::shared_ptr<const UserHandleImpl>& identity) override;
    bool isRouteDown(const ConnectionContext& context, std::uint32_t serviceCode) override;

  private:
    using CodeSet = std::set<std::uint32_t, std::less<std::uint32_t>,
                             foundation::StlAllocator<std::uint32_t>>;
    using RoutesDown = std::map<ConnectionContext, CodeSet, std::less<ConnectionContext>,
                                foundation::StlAllocator<std::pair<const ConnectionContext, CodeSet>>>;

    // True when one of `serviceCodes` is down on `context`.
    bool anyRouteDown(const ConnectionContext& context, const std::vector<int>& serviceCodes) const;

    std::shared_ptr<AuthorizationLayer> d_authorizationLayer;
    foundation::Allocator* d_allocator_p;
    RoutesDown d_routesDown;
    foundation::ComponentCategoryHolder d_logHolder;
    foundation::Mutex d_mutex;
};

}  // namespace qvlink

#endif
