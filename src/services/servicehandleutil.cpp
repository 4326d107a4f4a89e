/*
 * Counts the references that C callers hold on services, so that a bare handle can keep its
 * `ServiceImpl` alive. The `ServiceHandleUtil` functions turn a handle back into the service's
 * address and pass it to one process-wide table, which maps the address to a shared owner and a
 * count. The first add stores the owner, later adds raise the count, and the release that brings
 * it to zero erases the entry.
 */
#include "src/services/servicehandleutil.h"

#include <unordered_map>
#include <utility>

#include "foundation/threads/mutex.h"
#include "src/common/errorutil.h"
#include "src/services/serviceimpl.h"

namespace qvlink {
namespace serviceHandleUtil {
namespace {

// The references the application holds through the C interface.
class HeldServices {
  public:
    static HeldServices& instance()
    {
        // Never destroyed: services held by the application at process exit
        // are left to the process's end.
        static HeldServices* held = new HeldServices;
        return *held;
    }

    void add(const ServiceImpl* service, std::shared_ptr<ServiceImpl> owner)
    {
        foundation::LockGuard guard(&d_lock);
        Held& held = d_held[service];
        // One shared pointer serves all references to a service: add, add, release, release takes
        // the count through 1, 2, 1, 0 with the same owner held until the end.
        if (!held.d_owner) {
            held.d_owner = std::move(owner);
        }
        ++held.d_count;
    }

    void release(const ServiceImpl* service)
    {
        // Declared ahead of the inner block so that it outlives the guard; a `ServiceImpl`
        // destructor that runs from here does not find `d_lock` held.
        std::shared_ptr<ServiceImpl> last;  // released outside the lock
        {
            foundation::LockGuard guard(&d_lock);
            const auto found = d_held.find(service);
            if (found == d_held.end()) {
                return;
            }
            if (--found->second.d_count == 0) {
                // Moved out before the erase, which would otherwise drop the owner under the lock.
                last = std::move(found->second.d_owner);
                d_held.erase(found);
            }
        }
    }

    int count(const ServiceImpl* service)
    {
        foundation::LockGuard guard(&d_lock);
        const auto found = d_held.find(service);
        return found == d_held.end() ? 0 : found->second.d_count;
    }

  private:
    struct Held {
        std::shared_ptr<ServiceImpl> d_owner;
        int d_count = 0;
    };

    foundation::Mutex d_lock;
    std::unordered_map<const ServiceImpl*, Held> d_held;
};

}  // namespace
}  // namespace serviceHandleUtil

qvlink_Service* ServiceHandleUtil::addReference(const std::shared_ptr<ServiceImpl>& service)
{
    serviceHandleUtil::HeldServices::instance().add(service.get(), service);
    return handleOf(service.get());
}

int ServiceHandleUtil::addRef(const qvlink_Service* handle)
{
    if (!handle) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Null service handle");
    }
    ServiceImpl* service = serviceOf(handle);
    // The handle carries only an address, so the shared owner is recovered from the live object
    // itself.
    serviceHandleUtil::HeldServices::instance().add(service, service->weak_from_this().lock());
    return 0;
}

void ServiceHandleUtil::release(const qvlink_Service* handle)
{
    if (handle) {
        serviceHandleUtil::HeldServices::instance().release(serviceOf(handle));
    }
}

int ServiceHandleUtil::numReferences(const qvlink_Service* handle)
{
    return handle ? serviceHandleUtil::HeldServices::instance().count(serviceOf(handle)) : 0;
}

}  // namespace qvlink
