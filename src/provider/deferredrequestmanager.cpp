/*
 * Parks callbacks for services whose registration is still outstanding and releases them when the
 * outcome arrives. The table maps a lower-cased service name to connections, and each connection
 * to its requests in order of arrival. `executeOrDefer` files into it, while
 * `handleServiceRegistration`, `dropRequests` and `handleConnectionDown` take entries out. The
 * taking methods unlink entries under the mutex but run or destroy the callbacks after releasing
 * it, because a callback, or the destruction of what it captured, may call back into the manager.
 */
#include "src/provider/deferredrequestmanager.h"

#include <sstream>

#include "foundation/logging/logmessage.h"
#include "src/provider/providermanagers.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanagerimpl.h"

namespace qvlink {

namespace {

// Changes ASCII letters only, whatever the locale: "//Ab/Svc" becomes "//ab/svc", and other bytes
// stay as they are. Filing and lookup must both use this function, or the keys would not match.
std::string lowerCase(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The address ties a request's "Deferring" log line to its later "Executing" line, as both print
// the same object.
std::string addressOf(const void* pointer)
{
    std::ostringstream stream;
    stream << pointer;
    return stream.str();
}

// Without an id the attribute is still present, with an empty value.
foundation::LogAttribute requestIdAttribute(const std::optional<RequestGuid>& requestId)
{
    std::ostringstream stream;
    if (requestId) {
        stream << *requestId;
    }
    return foundation::LogAttribute("RequestId", stream.str());
}

}  // namespace

DeferredRequestManager::~DeferredRequestManager() = default;

// `d_table` is built from `d_allocator_p`, not from the argument, which may be null. Members are
// initialized in the order of their declaration, so `d_allocator_p` must stay declared before
// `d_table`.
DeferredRequestManagerImpl::DeferredRequestManagerImpl(
    std::shared_ptr<ServiceManagerImpl> serviceManager, int instanceNumber,
    foundation::Allocator* allocator)
: d_logger(k_LOG_CATEGORY, instanceNumber)
, d_serviceManager(std::move(serviceManager))
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_table(foundation::StlAllocator<std::pair<const std::string, ByConnection>>(d_allocator_p))
{
}

DeferredRequestManagerImpl::DeferredRequestManagerImpl(const ProviderCollaborators& collaborators)
: DeferredRequestManagerImpl(collaborators.d_serviceManager, collaborators.d_instanceNumber,
                             collaborators.d_allocator_p)
{
}

DeferredRequestManagerImpl::~DeferredRequestManagerImpl() = default;

void DeferredRequestManagerImpl::executeOrDefer(const Callback& callback,
                                                const std::string& serviceName,
                                                const ConnectionContext& connection)
{
    QV_LOG_SET_HOLDER(d_logger);
    {
        foundation::LockGuard guard(&d_mutex);
        // The check and the filing share one hold of the mutex. Otherwise
        // `handleServiceRegistration` could empty the entry between them, and the request would be
        // filed too late for the registration it waits for.
        if (isOutstanding(serviceName, connection)) {
            auto request = std::allocate_shared<DeferredRequestManager_Request>(
                foundation::StlAllocator<DeferredRequestManager_Request>(d_allocator_p));
            request->d_serviceName = lowerCase(serviceName);
            request->d_connection = connection;
            request->d_callback = callback;
            QV_LOG_DEBUG << "Deferring request " << addressOf(request.get()) << " because service "
                         << serviceName << " is not fully registered.";
            auto service = d_table.find(request->d_serviceName);
            if (service == d_table.end()) {
                // The allocator is handed on explicitly at each level, so that the inner map and
                // the request vectors also draw on `d_allocator_p`.
                service = d_table
                              .emplace(request->d_serviceName,
                                       ByConnection(foundation::StlAllocator<
                                                    std::pair<const ConnectionContext, Requests>>(
                                           d_allocator_p)))
                              .first;
            }
            auto entry = service->second.find(connection);
            if (entry == service->second.end()) {
                entry = service->second
                            .emplace(connection,
                                     Requests(foundation::StlAllocator<RequestPtr>(d_allocator_p)))
                            .first;
            }
            // Appending keeps the order of arrival, which the replay follows.
            entry->second.push_back(std::move(request));
            return;
        }
    }
    // The guard's scope has ended, so the callback runs without the mutex.
    callback();  // an empty callback throws std::bad_function_call
}

void DeferredRequestManagerImpl::handleServiceRegistration(
    int status, const std::shared_ptr<ServiceImpl>& service, const ConnectionContext& connection,
    const std::optional<RequestGuid>& requestId)
{
    QV_LOG_SET_HOLDER(d_logger);
    // A failed registration leaves its service unregistered: its held
    // requests are still taken and dropped below, or a later registration
    // that succeeds on the connection would replay them.
    if (!service || (status == 0 && !service->isRegistered())) {
        foundation::LogMessage message;
        message << "Received service registration without any service."
                << "Will not be able to find deferred requests if any"
                << requestIdAttribute(requestId);
        QV_LOG_INFO << message;
        return;
    }
    const std::string name(service->name().view());
    // Uses the same allocator as the vectors in the table: swapping vectors with unequal
    // allocators is undefined unless the allocator propagates on swap.
    Requests taken{foundation::StlAllocator<RequestPtr>(d_allocator_p)};
    {
        foundation::LockGuard guard(&d_mutex);
        auto entry = d_table.find(name);
        // The keys are lower case, so the first lookup hits only when the name already is; the
        // second covers names with capitals.
        if (entry == d_table.end()) {
            entry = d_table.find(lowerCase(name));
        }
        if (entry != d_table.end()) {
            auto found = entry->second.find(connection);
            if (found != entry->second.end()) {
                taken.swap(found->second);
                entry->second.erase(found);
                // A service leaves the table with its last connection, so that `numServices`
                // counts only services that still have requests filed.
                if (entry->second.empty()) {
                    d_table.erase(entry);
                }
            }
        }
    }
    if (taken.empty()) {
        foundation::LogMessage message;
        message << "No deferred requests found for service " << name
                << requestIdAttribute(requestId);
        QV_LOG_TRACE << message;
        return;
    }
    if (status != 0) {
        foundation::LogMessage message;
        message << "Ignoring " << taken.size() << " deferred requests for service " << name
                << requestIdAttribute(requestId);
        QV_LOG_TRACE << message;
        return;
    }
    // The loop walks the local vector. A callback that defers again files into a new table entry,
    // which this pass does not visit.
    for (const RequestPtr& request : taken) {
        QV_LOG_DEBUG << "Executing request " << addressOf(request.get());
        request->d_callback();
    }
}

bool DeferredRequestManagerImpl::isOutstanding(const std::string& serviceName,
                                               const ConnectionContext& connection)
{
    // Without a service manager nothing counts as outstanding, so `executeOrDefer` runs each
    // callback at once.
    return d_serviceManager && d_serviceManager->isPartlyRegisteredOn(serviceName, connection);
}

std::shared_ptr<ServiceImpl> DeferredRequestManagerImpl::findService(const std::string& serviceName)
{
    return d_serviceManager ? d_serviceManager->getService(serviceName) : nullptr;
}

void DeferredRequestManagerImpl::dropRequests(const std::string& serviceName)
{
    // Declared before the guard, so destroyed after it. `extract` only unlinks the node; erasing
    // in place would destroy the callbacks under the mutex.
    Table::node_type dropped;  // released after the unlock
    foundation::LockGuard guard(&d_mutex);
    auto entry = d_table.find(lowerCase(serviceName));
    if (entry != d_table.end()) {
        dropped = d_table.extract(entry);
    }
}

void DeferredRequestManagerImpl::handleConnectionDown(const ConnectionContext& connection)
{
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_DEBUG << connection.description() << " --> ConnectionDown";
    // Collects the removed vectors and, being declared before the guard, destroys their callbacks
    // once the mutex is free.
    std::vector<Requests> dropped;
    foundation::LockGuard guard(&d_mutex);
    for (auto service = d_table.begin(); service != d_table.end();) {
        auto found = service->second.find(connection);
        if (found != service->second.end()) {
            dropped.push_back(std::move(found->second));
            service->second.erase(found);
        }
        // `erase` returns the following iterator; `std::next` is evaluated only for a service that
        // stays, since an erased iterator must not be advanced.
        service = service->second.empty() ? d_table.erase(service) : std::next(service);
    }
}

std::size_t DeferredRequestManagerImpl::numDeferred(const std::string& serviceName,
                                                    const ConnectionContext& connection) const
{
    foundation::LockGuard guard(&d_mutex);
    auto entry = d_table.find(lowerCase(serviceName));
    if (entry == d_table.end()) {
        return 0;
    }
    auto found = entry->second.find(connection);
    return found == entry->second.end() ? 0 : found->second.size();
}

std::size_t DeferredRequestManagerImpl::numServices() const
{
    foundation::LockGuard guard(&d_mutex);
    return d_table.size();
}

}  // namespace qvlink
