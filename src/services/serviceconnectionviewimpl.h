#ifndef SRC_SERVICES_SERVICECONNECTIONVIEWIMPL_H
#define SRC_SERVICES_SERVICECONNECTIONVIEWIMPL_H

// Which connection currently serves each service code and each opened
// service, and the session's default connection for requests: the
// connection that serves the most service codes.
//
// Every operation runs under one first-come-first-served queue lock, which
// guards both maps and the cached default connection.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/threads/qlock.h"
#include "src/common/connectioncontext.h"

namespace qvlink {

class ServiceImpl;

class ServiceConnectionView {
  public:
    virtual ~ServiceConnectionView();

    // `context` serves the code from now on; the default connection is
    // chosen again on the next request for it.
    virtual void setConnection(const ConnectionContext& context, std::uint32_t serviceCode) = 0;

    // `context` serves the service from now on (the view keeps a reference
    // to it).
    virtual void setConnectionForService(const ConnectionContext& context,
                                         const std::shared_ptr<ServiceImpl>& service) = 0;

    // 0 and the connection of the code in `*context`, or -1 with `*context`
    // unchanged.
    virtual int connectionForServiceCode(ConnectionContext* context, std::uint32_t serviceCode) = 0;

    // 0 and the connection of the service in `*context`, or -1 with
    // `*context` unchanged.
    virtual int connectionForService(ConnectionContext* context,
                                     const std::shared_ptr<ServiceImpl>& service) = 0;

    // Every code served by `context`, in ascending order.
    virtual void serviceCodesOn(std::vector<std::uint32_t>* serviceCodes,
                                const ConnectionContext& context) = 0;

    // Every service served by `context`, in ascending order of address.
    virtual void servicesOn(std::vector<std::shared_ptr<ServiceImpl>>* services,
                            const ConnectionContext& context) = 0;

    // 0 and the connection that serves the most codes (among equal counts,
    // the one that reached the count first in code order), or -1 when no
    // code has a connection.
    virtual int defaultConnection(ConnectionContext* context) = 0;
};

class ServiceConnectionViewImpl : public ServiceConnectionView {
  public:
    explicit ServiceConnectionViewImpl(foundation::Allocator* allocator = nullptr);
    ~ServiceConnectionViewImpl() override;

    ServiceConnectionViewImpl(const ServiceConnectionViewImpl&) = delete;
    ServiceConnectionViewImpl& operator=(const ServiceConnectionViewImpl&) = delete;

    void setConnection(const ConnectionContext& context, std::uint32_t serviceCode) override;
    void setConnectionForService(const ConnectionContext& context,
                                 const std::shared_ptr<ServiceImpl>& service) override;
    int connectionForServiceCode(ConnectionContext* context, std::uint32_t serviceCode) override;
    int connectionForService(ConnectionContext* context,
                             const std::shared_ptr<ServiceImpl>& service) override;
    void serviceCodesOn(std::vector<std::uint32_t>* serviceCodes,
                        const ConnectionContext& context) override;
    void servicesOn(std::vector<std::shared_ptr<ServiceImpl>>* services,
                    const ConnectionContext& context) override;
    int defaultConnection(ConnectionContext* context) override;

  private:
    // Orders services by the object's address.
    struct ServiceAddressLess {
        bool operator()(const std::shared_ptr<ServiceImpl>& lhs,
                        const std::shared_ptr<ServiceImpl>& rhs) const
        {
            return std::less<const ServiceImpl*>()(lhs.get(), rhs.get());
        }
    };

    using CodeMap = std::map<std::uint32_t, ConnectionContext, std::less<std::uint32_t>,
                             foundation::StlAllocator<std::pair<const std::uint32_t, ConnectionContext>>>;
    using ServiceMap =
        std::map<std::shared_ptr<ServiceImpl>, ConnectionContext, ServiceAddressLess,
                 foundation::StlAllocator<std::pair<const std::shared_ptr<ServiceImpl>, ConnectionContext>>>;

    CodeMap d_codes;
    ServiceMap d_services;
    std::optional<ConnectionContext> d_defaultConnection;
    foundation::QLock d_lock;
};

}  // namespace qvlink

#endif
