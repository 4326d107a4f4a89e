/*
 * Builds up a service's list of operations and answers which service ids it uses. `addOperation`
 * settles each operation's id on entry, so the collecting methods read finished values. Both
 * collectors append to the caller's vector without clearing it.
 */
#include "src/qvlink_serviceimpl.h"

#include <algorithm>

namespace qvlink {

ServiceImplOperation::ServiceImplOperation(std::string_view name, int serviceId)
: d_name(name)
, d_serviceId(serviceId)
{
}

ServiceImpl::ServiceImpl(std::string_view name, int serviceId)
: d_name(name)
, d_serviceId(serviceId)
{
}

ServiceImplOperation* ServiceImpl::addOperation(std::string_view name, int serviceId)
{
    // With a service id of 7, passing 0 stores 7 and passing 9 stores 9.
    d_operations.push_back(
        std::make_shared<ServiceImplOperation>(name, serviceId == 0 ? d_serviceId : serviceId));
    return d_operations.back().get();
}

bool ServiceImpl::hasServiceId(int id) const
{
    return id == d_serviceId ||
           (d_subscriberResolutionServiceId && *d_subscriberResolutionServiceId == id);
}

void ServiceImpl::collectOperationServiceIds(std::vector<int>& out) const
{
    // Duplicates are judged within this call only; ids already in `out` may be appended again.
    std::vector<int> seen;
    for (const auto& operation : d_operations) {
        const int id = operation->serviceId();
        if (std::find(seen.begin(), seen.end(), id) == seen.end()) {
            seen.push_back(id);
            out.push_back(id);
        }
    }
}

void ServiceImpl::appendServiceIds(std::vector<int>& out) const
{
    if (d_isRegistered) {
        return;
    }
    out.push_back(d_serviceId);
    if (d_subscriberResolutionServiceId) {
        out.push_back(*d_subscriberResolutionServiceId);
    }
}

}  // namespace qvlink
