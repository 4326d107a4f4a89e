#ifndef SRC_QVLINK_SERVICEIMPL_H
#define SRC_QVLINK_SERVICEIMPL_H

// The in-memory service object, always handled through a shared pointer.
// This holds the identity and routing fields that connection routing and the
// service connection controller read: the name, the service id (the default
// service code), the optional subscriber- and publisher-resolution service
// ids, the operations with their names and service ids, and whether this
// session registered the service as a publisher.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/qvlink_name.h"

namespace qvlink {

// One operation of a service: its name and the service id its requests use.
class ServiceImplOperation {
  public:
    ServiceImplOperation(std::string_view name, int serviceId);

    const std::string& name() const { return d_name; }
    int serviceId() const { return d_serviceId; }

  private:
    std::string d_name;
    int d_serviceId;
};

class ServiceImpl {
  public:
    // A service of that name (interned unchanged) and service id, with no
    // resolution ids, no operations and not registered.
    ServiceImpl(std::string_view name, int serviceId);

    ServiceImpl(const ServiceImpl&) = delete;
    ServiceImpl& operator=(const ServiceImpl&) = delete;

    Name name() const { return d_name; }
    int serviceId() const { return d_serviceId; }

    const std::optional<int>& subscriberResolutionServiceId() const
    {
        return d_subscriberResolutionServiceId;
    }
    void setSubscriberResolutionServiceId(std::optional<int> id)
    {
        d_subscriberResolutionServiceId = id;
    }

    const std::optional<int>& publisherResolutionServiceId() const
    {
        return d_publisherResolutionServiceId;
    }
    void setPublisherResolutionServiceId(std::optional<int> id)
    {
        d_publisherResolutionServiceId = id;
    }

    // Set while this session has the service registered as a publisher.
    bool isRegistered() const { return d_isRegistered; }
    void setIsRegistered(bool value) { d_isRegistered = value; }

    // The operations in definition order.
    const std::vector<std::shared_ptr<ServiceImplOperation>>& operations() const
    {
        return d_operations;
    }
    int numOperations() const { return int(d_operations.size()); }

    // Appends an operation of that name and service id; the service's own id
    // is used when `serviceId` is 0. Returns the new operation.
    ServiceImplOperation* addOperation(std::string_view name, int serviceId);

    // True when `id` is the service id or the subscriber-resolution id.
    bool hasServiceId(int id) const;

    // Appends the distinct service ids of the operations, each once, in the
    // order in which they first occur (the operation codes).
    void collectOperationServiceIds(std::vector<int>& out) const;

    // Appends the subscription codes: nothing for a service registered as a
    // publisher; otherwise the service id, then the subscriber-resolution id
    // when set.
    void appendServiceIds(std::vector<int>& out) const;

  private:
    Name d_name;
    std::optional<int> d_subscriberResolutionServiceId;
    int d_serviceId;
    std::vector<std::shared_ptr<ServiceImplOperation>> d_operations;
    bool d_isRegistered = false;
    std::optional<int> d_publisherResolutionServiceId;
};

}  // namespace qvlink

#endif
