#ifndef SRC_SERVICES_SERVICEREGISTRATIONOPTIONSIMPL_H
#define SRC_SERVICES_SERVICEREGISTRATIONOPTIONSIMPL_H

// The options with which a provider registers a service: the group the
// registering process belongs to, this provider's priority for the service,
// the parts of the service to register and the sub-service code ranges for
// which it is active, each with its own priority.
//
// `ServiceRegistrationOptionsImplUtil` holds the operations the service
// manager makes on the active ranges (listing, difference of two sets,
// applying a change) and the process-wide maker of unique ids.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "include/qvlink/qvlink.h"
#include "src/common/rangeset.h"

namespace qvlink {

// A range to activate: its codes and its priority.
struct SubServiceCodeActivation {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::int32_t priority = 0;
    bool operator==(const SubServiceCodeActivation&) const = default;
};

// A range to deactivate.
struct SubServiceCodeDeactivation {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    bool operator==(const SubServiceCodeDeactivation&) const = default;
};

using SubServiceCodeRanges = RangeSet<std::int32_t>;

class ServiceRegistrationOptionsImpl {
  public:
    // The bits of `partsToRegister`.
    enum Part {
        // DEFAULT is resolved from the service before use.
        PART_DEFAULT = QVLINK_REGISTRATIONPARTS_DEFAULT,
        PART_PUBLISHING = QVLINK_REGISTRATIONPARTS_PUBLISHING,
        PART_OPERATIONS = QVLINK_REGISTRATIONPARTS_OPERATIONS,
        PART_SUBSCRIBER_RESOLUTION = QVLINK_REGISTRATIONPARTS_SUBSCRIBER_RESOLUTION,
        PART_PUBLISHER_RESOLUTION = QVLINK_REGISTRATIONPARTS_PUBLISHER_RESOLUTION,
    };

    static constexpr std::int32_t k_DEFAULT_SERVICE_PRIORITY =
        std::numeric_limits<std::int32_t>::max();

    // Group id "", priority 2,147,483,647, parts `PART_DEFAULT`, no range.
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

    // The active sub-service code ranges with their priorities.
    const SubServiceCodeRanges& activeSubServiceCodeRanges() const { return d_activeRanges; }
    SubServiceCodeRanges& activeSubServiceCodeRanges() { return d_activeRanges; }
    std::size_t numActiveSubServiceCodeRanges() const { return d_activeRanges.numEntries(); }

  private:
    std::string d_groupId;
    std::int32_t d_servicePriority;
    std::int32_t d_partsToRegister;
    SubServiceCodeRanges d_activeRanges;
};

struct ServiceRegistrationOptionsImplUtil {
    // Every entry of the options' active ranges, ascending.
    static std::vector<SubServiceCodeActivation> activeRangeList(
        const ServiceRegistrationOptionsImpl& options);

    // The activations and deactivations that turn `oldSet` into `newSet`,
    // each ascending; touching pieces with equal priorities merged.
    static void difference(std::vector<SubServiceCodeActivation>* activate,
                           std::vector<SubServiceCodeDeactivation>* deactivate,
                           const SubServiceCodeRanges& oldSet,
                           const SubServiceCodeRanges& newSet);

    // Appends `activate` to `*activated` and `deactivate` to
    // `*deactivated`, then removes the deactivated ranges from the options'
    // active set and inserts the activated ones: a range in both ends up
    // active with its new priority.
    static void applyChange(ServiceRegistrationOptionsImpl* options,
                            std::vector<SubServiceCodeActivation>* activated,
                            std::vector<SubServiceCodeDeactivation>* deactivated,
                            const std::vector<SubServiceCodeActivation>& activate,
                            const std::vector<SubServiceCodeDeactivation>& deactivate);

    // A new id of 32 upper-case hexadecimal digits made of the local host's
    // IPv4 address, the process id and a time value in microseconds that
    // rises strictly across every call of the process. Thread-safe.
    static std::string makeUniqueId();

    // The local host's name as `makeUniqueId` looks it up (the provider
    // session's connect text names it); empty when it cannot be found.
    static std::string localHostName();

    // The 16 bytes `makeUniqueId` writes for `address` (network order),
    // `processId` (big-endian) and `timeValue`, in its fixed order.
    static std::string formatUniqueId(std::uint32_t address, std::uint32_t processId,
                                      std::uint64_t timeValue);

    // Reads the time value back out of an id `formatUniqueId` made; false
    // when `id` is not 32 hexadecimal digits.
    static bool timeValueOfUniqueId(std::uint64_t* timeValue, std::string_view id);
};

}  // namespace qvlink

#endif
