#ifndef SRC_QVLINK_SERVICEREGISTRATIONOPTIONSIMPL_H
#define SRC_QVLINK_SERVICEREGISTRATIONOPTIONSIMPL_H

// The options with which a provider registers a service: the group the
// registering process belongs to, this provider's priority for the service
// and the parts of the service to register.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace qvlink {

class ServiceRegistrationOptionsImpl {
  public:
    // The bits of `partsToRegister`.
    enum Part {
        PART_DEFAULT = 1,  // resolved from the service before use
        PART_PUBLISHING = 2,
        PART_OPERATIONS = 4,
        PART_SUBSCRIBER_RESOLUTION = 8,
        PART_PUBLISHER_RESOLUTION = 16,
    };

    static constexpr std::int32_t k_DEFAULT_SERVICE_PRIORITY =
        std::numeric_limits<std::int32_t>::max();

    // Group id "", priority 2,147,483,647, parts `PART_DEFAULT`.
    ServiceRegistrationOptionsImpl();

    ServiceRegistrationOptionsImpl(const ServiceRegistrationOptionsImpl& other);

    // Copies every option; assigning a record to itself changes nothing.
    ServiceRegistrationOptionsImpl& operator=(const ServiceRegistrationOptionsImpl& other);

    ~ServiceRegistrationOptionsImpl();

    const std::string& groupId() const { return d_groupId; }
    void setGroupId(std::string_view groupId) { d_groupId.assign(groupId); }

    std::int32_t servicePriority() const { return d_servicePriority; }
    void setServicePriority(std::int32_t priority) { d_servicePriority = priority; }

    // The `Part` bits, not checked here.
    std::int32_t partsToRegister() const { return d_partsToRegister; }
    void setPartsToRegister(std::int32_t parts) { d_partsToRegister = parts; }

  private:
    std::string d_groupId;
    std::int32_t d_servicePriority;
    std::int32_t d_partsToRegister;
};

}  // namespace qvlink

#endif
