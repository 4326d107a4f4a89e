/*
 * Gives the registration options plain value behaviour: a new record starts from the defaults, and
 * a copy carries over every option.
 */
#include "src/qvlink_serviceregistrationoptionsimpl.h"

namespace qvlink {

ServiceRegistrationOptionsImpl::ServiceRegistrationOptionsImpl()
: d_servicePriority(k_DEFAULT_SERVICE_PRIORITY)
, d_partsToRegister(PART_DEFAULT)
{
}

ServiceRegistrationOptionsImpl::ServiceRegistrationOptionsImpl(
    const ServiceRegistrationOptionsImpl& other) = default;

ServiceRegistrationOptionsImpl& ServiceRegistrationOptionsImpl::operator=(
    const ServiceRegistrationOptionsImpl& other)
{
    // A new field must be added to this list by hand, while the defaulted copy constructor picks
    // it up itself.
    if (this != &other) {
        d_groupId = other.d_groupId;
        d_servicePriority = other.d_servicePriority;
        d_partsToRegister = other.d_partsToRegister;
    }
    return *this;
}

ServiceRegistrationOptionsImpl::~ServiceRegistrationOptionsImpl() = default;

}  // namespace qvlink
