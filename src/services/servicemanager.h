#ifndef SRC_SERVICES_SERVICEMANAGER_H
#define SRC_SERVICES_SERVICEMANAGER_H

// The session's service manager, as the connection routing uses it: the
// lookups of the loaded services by service code. A service uses a code
// when its service id, the service id of one of its operations, its
// subscriber-resolution id or its publisher-resolution id equals it.

#include <memory>
#include <vector>

#include "src/services/serviceimpl.h"

namespace qvlink {

class ServiceManager {
  public:
    virtual ~ServiceManager();

    // The first service, in the manager's order, that uses `serviceCode`;
    // empty when none does.
    virtual std::shared_ptr<ServiceImpl> findServiceById(int serviceCode) = 0;

    // Every service that uses `serviceCode`, in the manager's order.
    virtual std::vector<std::shared_ptr<ServiceImpl>> findServicesById(int serviceCode) = 0;
};

}  // namespace qvlink

#endif
