#ifndef SRC_PLATFORM_AUTHORIZATIONLAYERIMPL_H
#define SRC_PLATFORM_AUTHORIZATIONLAYERIMPL_H

// The routing layer that leaves out the endpoints on which an identity is
// not authorized. It keeps no state beyond the layer below and has no lock.

#include <memory>

#include "foundation/logging/log.h"
#include "src/common/userhandleimpl.h"
#include "src/platform/hostlayer.h"

namespace qvlink {

class AuthorizationLayer {
  public:
    virtual ~AuthorizationLayer();

    // Replaces the contents of `domains` with the domains of the layer
    // below, keeping only the endpoints on which `identity` is authorized
    // (all of them for a null identity): true when this layer or one below
    // left out an endpoint that may serve later.
    virtual bool getDomains(HostLayer::DomainList* domains,
                            const std::shared_ptr<const UserHandleImpl>& identity) = 0;
};

class AuthorizationLayerImpl : public AuthorizationLayer {
  public:
    AuthorizationLayerImpl(const std::shared_ptr<HostLayer>& hostLayer, int sessionInstance);
    ~AuthorizationLayerImpl() override;

    AuthorizationLayerImpl(const AuthorizationLayerImpl&) = delete;
    AuthorizationLayerImpl& operator=(const AuthorizationLayerImpl&) = delete;

    // An identity that was never authorized gets an empty list and false.
    bool getDomains(HostLayer::DomainList* domains,
                    const std::shared_ptr<const UserHandleImpl>& identity) override;

  private:
    std::shared_ptr<HostLayer> d_hostLayer;
    foundation::ComponentCategoryHolder d_logHolder;
};

}  // namespace qvlink

#endif
