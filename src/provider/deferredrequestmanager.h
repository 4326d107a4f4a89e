#ifndef SRC_PROVIDER_DEFERREDREQUESTMANAGER_H
#define SRC_PROVIDER_DEFERREDREQUESTMANAGER_H

// `DeferredRequestManager`: holds the platform's requests for a service
// whose registration is still outstanding on the connection they came
// over, and runs them, in their order of arrival, once that registration
// completes there. A request is a callback that does the request's work;
// the manager never looks inside it.
//
// `executeOrDefer` asks the service manager (with the name as given)
// whether a registration of the service is outstanding on the connection:
// if not, the callback runs at once on the calling thread; otherwise it is
// filed under the lower-cased name and the connection, with DEBUG
// "Deferring request <address> because service <name> is not fully
// registered.".
//
// `handleServiceRegistration` takes the requests filed for the service
// and the connection: on status 0 each runs (DEBUG "Executing request
// <address>"), otherwise they are dropped (TRACE "Ignoring <n> deferred
// requests for service <name>"); TRACE "No deferred requests found for
// service <name>" when none were filed. A service that is empty or not
// marked registered leaves the table as it is (INFO "Received service
// registration without any service.Will not be able to find deferred
// requests if any").
//
// `dropRequests` forgets a service's requests; `handleConnectionDown` a
// connection's, in every service. Dropped callbacks never run.
//
// Concurrency: one mutex guards the table; callbacks never run under it,
// so a callback may call back into the manager. Lock order: this
// manager's mutex, then the service manager's.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "src/common/connectioncontext.h"
#include "src/common/requestguid.h"

namespace qvlink {

class ServiceImpl;
class ServiceManagerImpl;
struct ProviderCollaborators;

// One deferred request.
struct DeferredRequestManager_Request {
    std::string d_serviceName;  // lower case
    ConnectionContext d_connection = ConnectionContext::invalidContext();
    std::function<void()> d_callback;
};

class DeferredRequestManager {
  public:
    using Callback = std::function<void()>;

    virtual ~DeferredRequestManager();

    virtual void handleServiceRegistration(int status, const std::shared_ptr<ServiceImpl>& service,
                                           const ConnectionContext& connection,
                                           const std::optional<RequestGuid>& requestId) = 0;
    virtual std::shared_ptr<ServiceImpl> findService(const std::string& serviceName) = 0;
    virtual void executeOrDefer(const Callback& callback, const std::string& serviceName,
                                const ConnectionContext& connection) = 0;
    virtual void dropRequests(const std::string& serviceName) = 0;
    virtual void handleConnectionDown(const ConnectionContext& connection) = 0;
};

class DeferredRequestManagerImpl : public DeferredRequestManager {
  public:
    static constexpr const char* k_LOG_CATEGORY = "qvlink.deferredrequestmanager";

    // A null allocator means the default.
    DeferredRequestManagerImpl(std::shared_ptr<ServiceManagerImpl> serviceManager,
                               int instanceNumber, foundation::Allocator* allocator = nullptr);
    explicit DeferredRequestManagerImpl(const ProviderCollaborators& collaborators);
    ~DeferredRequestManagerImpl() override;

    DeferredRequestManagerImpl(const DeferredRequestManagerImpl&) = delete;
    DeferredRequestManagerImpl& operator=(const DeferredRequestManagerImpl&) = delete;

    void handleServiceRegistration(int status, const std::shared_ptr<ServiceImpl>& service,
                                   const ConnectionContext& connection,
                                   const std::optional<RequestGuid>& requestId) override;
    std::shared_ptr<ServiceImpl> findService(const std::string& serviceName) override;
    void executeOrDefer(const Callback& callback, const std::string& serviceName,
                        const ConnectionContext& connection) override;
    void dropRequests(const std::string& serviceName) override;
    void handleConnectionDown(const ConnectionContext& connection) override;

    // For tests: the number of requests filed for `serviceName` (any case)
    // on `connection`, and the number of services with filed requests.
    std::size_t numDeferred(const std::string& serviceName,
                            const ConnectionContext& connection) const;
    std::size_t numServices() const;

  protected:
    // Whether a registration of `serviceName` is outstanding on
    // `connection`: the service manager's answer (tests may answer
    // themselves). Called under the mutex.
    virtual bool isOutstanding(const std::string& serviceName,
                               const ConnectionContext& connection);

    foundation::ComponentCategoryHolder d_logger;

  private:
    using RequestPtr = std::shared_ptr<DeferredRequestManager_Request>;
    using Requests = std::vector<RequestPtr, foundation::StlAllocator<RequestPtr>>;
    using ByConnection =
        std::map<ConnectionContext, Requests, std::less<ConnectionContext>,
                 foundation::StlAllocator<std::pair<const ConnectionContext, Requests>>>;
    using Table = std::map<std::string, ByConnection, std::less<std::string>,
                           foundation::StlAllocator<std::pair<const std::string, ByConnection>>>;

    std::shared_ptr<ServiceManagerImpl> d_serviceManager;
    foundation::Allocator* d_allocator_p;
    mutable foundation::Mutex d_mutex;
    Table d_table;  // under d_mutex
};

}  // namespace qvlink

#endif
