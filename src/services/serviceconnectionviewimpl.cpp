/*
 * Keeps two independent maps, service code to connection and service to connection, and derives
 * the default connection from the code map alone. Setters replace a key's connection and nothing
 * erases an entry, so a connection stays recorded until another one takes over its keys. The
 * default is computed on demand and cached until the next change to the code map.
 */
#include "src/services/serviceconnectionviewimpl.h"

namespace qvlink {

ServiceConnectionView::~ServiceConnectionView() = default;

ServiceConnectionViewImpl::ServiceConnectionViewImpl(foundation::Allocator* allocator)
: d_codes(allocator)
, d_services(allocator)
{
}

ServiceConnectionViewImpl::~ServiceConnectionViewImpl() = default;

void ServiceConnectionViewImpl::setConnection(const ConnectionContext& context,
                                              std::uint32_t serviceCode)
{
    foundation::QLockGuard guard(&d_lock);
    d_codes.insert_or_assign(serviceCode, context);
    // The cached choice depends on the counts in the code map, so it must be dropped under the
    // same lock as the change.
    d_defaultConnection.reset();
}

void ServiceConnectionViewImpl::setConnectionForService(const ConnectionContext& context,
                                                        const std::shared_ptr<ServiceImpl>& service)
{
    foundation::QLockGuard guard(&d_lock);
    // The cached default survives this, since it counts codes and not services.
    d_services.insert_or_assign(service, context);
}

int ServiceConnectionViewImpl::connectionForServiceCode(ConnectionContext* context,
                                                        std::uint32_t serviceCode)
{
    foundation::QLockGuard guard(&d_lock);
    const auto entry = d_codes.find(serviceCode);
    if (entry == d_codes.end()) {
        return -1;
    }
    *context = entry->second;
    return 0;
}

int ServiceConnectionViewImpl::connectionForService(ConnectionContext* context,
                                                    const std::shared_ptr<ServiceImpl>& service)
{
    foundation::QLockGuard guard(&d_lock);
    const auto entry = d_services.find(service);
    if (entry == d_services.end()) {
        return -1;
    }
    *context = entry->second;
    return 0;
}

void ServiceConnectionViewImpl::serviceCodesOn(std::vector<std::uint32_t>* serviceCodes,
                                               const ConnectionContext& context)
{
    std::vector<std::uint32_t> codes;
    {
        foundation::QLockGuard guard(&d_lock);
        for (const auto& [code, connection] : d_codes) {
            if (connection == context) {
                codes.push_back(code);
            }
        }
    }
    *serviceCodes = std::move(codes);
}

void ServiceConnectionViewImpl::servicesOn(std::vector<std::shared_ptr<ServiceImpl>>* services,
                                           const ConnectionContext& context)
{
    std::vector<std::shared_ptr<ServiceImpl>> found;
    {
        // The matches gather in a local vector, so the references the caller's vector held before
        // are released only after the lock is.
        foundation::QLockGuard guard(&d_lock);
        for (const auto& [service, connection] : d_services) {
            if (connection == context) {
                found.push_back(service);
            }
        }
    }
    *services = std::move(found);
}

int ServiceConnectionViewImpl::defaultConnection(ConnectionContext* context)
{
    foundation::QLockGuard guard(&d_lock);
    // With at least one code, the loop below sets the default on its first pass (1 > 0), which
    // makes the later dereference valid.
    if (d_codes.empty()) {
        return -1;
    }
    if (!d_defaultConnection) {
        std::map<ConnectionContext, int> counts;
        int best = 0;
        for (const auto& [code, connection] : d_codes) {
            const int count = ++counts[connection];
            // The strict comparison keeps the earlier leader on a tie: with codes 1 to 4 on A, B,
            // B, A, B reaches 2 at code 3 and A's 2 at code 4 does not replace it.
            if (count > best) {
                best = count;
                d_defaultConnection = connection;
            }
        }
    }
    *context = *d_defaultConnection;
    return 0;
}

}  // namespace qvlink
