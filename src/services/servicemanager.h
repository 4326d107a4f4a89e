#ifndef SRC_SERVICES_SERVICEMANAGER_H
#define SRC_SERVICES_SERVICEMANAGER_H

// The session's service manager, as the connection routing and the
// subscription manager use it: the lookups of the loaded services by
// service code and by name, and the asynchronous open of a service. A
// service uses a code when its service id, the service id of one of its
// operations, its subscriber-resolution id or its publisher-resolution id
// equals it.
//
// The lookups by name and the open have defaults for a manager that loads
// and opens nothing: no service is found, and an open completes at once
// with a failure.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/common/correlationid.h"
#include "src/common/detailedresult.h"
#include "src/services/serviceimpl.h"

namespace qvlink {

class ServiceManager {
  public:
    // The outcome of an open or a registration: the result and, on
    // success, the service.
    using OpenCallback = std::function<void(const DetailedResult& result,
                                            const std::shared_ptr<ServiceImpl>& service)>;

    virtual ~ServiceManager();

    // The first service, in the manager's order, that uses `serviceCode`;
    // empty when none does.
    virtual std::shared_ptr<ServiceImpl> findServiceById(int serviceCode) = 0;

    // Every service that uses `serviceCode`, in the manager's order.
    virtual std::vector<std::shared_ptr<ServiceImpl>> findServicesById(int serviceCode) = 0;

    // The loaded service named `name`; empty when none (the default).
    virtual std::shared_ptr<ServiceImpl> service(const std::string& name);

    // The service named `name`, else a numbered instance derived from a
    // loaded "<base>#<number>", `*created` telling whether it was derived.
    // The default: `service(name)`, never derived.
    virtual std::shared_ptr<ServiceImpl> findServiceInstance(const std::string& name,
                                                             bool* created);

    // Submits an open of `serviceName` under `correlationId`; `callback`
    // (may be empty) is called exactly once with the outcome. The default
    // calls it at once with the unsupported-operation code and
    // "Service manager opens no services".
    virtual void openService(const std::string& serviceName, const CorrelationId& correlationId,
                             const OpenCallback& callback);
};

}  // namespace qvlink

#endif
