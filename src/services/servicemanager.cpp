/*
 * Base-class answers for lookups by name and for opens; findServiceInstance goes through the
 * virtual service(), so overriding that one method changes both lookups.
 */
#include "src/services/servicemanager.h"

#include "include/qvlink/qvlink.h"

namespace qvlink {

ServiceManager::~ServiceManager() = default;

std::shared_ptr<ServiceImpl> ServiceManager::service(const std::string&)
{
    return nullptr;
}

std::shared_ptr<ServiceImpl> ServiceManager::findServiceInstance(const std::string& name,
                                                                 bool* created)
{
    *created = false;
    return service(name);
}

void ServiceManager::openService(const std::string&, const CorrelationId&,
                                 const OpenCallback& callback)
{
    // The callback runs before openService returns, so the caller must be ready for it by then.
    if (callback) {
        callback(DetailedResult(QVLINK_ERROR_UNSUPPORTED_OPERATION,
                                "Service manager opens no services", "ServiceManager",
                                "UNCLASSIFIED", ""),
                 nullptr);
    }
}

}  // namespace qvlink
