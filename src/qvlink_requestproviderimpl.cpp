/*
 * Holds a session's request groups, its collaborators and a run state guarded by a mutex. Every
 * send answers k_SEND_STOPPED whatever that state is, and cancelling and failover have empty
 * bodies. Cancels arrive directly or through one shared function, built in the constructor, that
 * forwards each id to cancelRequest.
 */
#include "src/qvlink_requestproviderimpl.h"

#include "src/qvlink_platformproxy.h"
#include "src/qvlink_serviceconnectionviewimpl.h"
#include "src/qvlink_userhandleimpl.h"

namespace qvlink {

// One request group.
class RequestProviderImpl_RequestGroupHandle {
  public:
    // The allocator is kept as given and not owned.
    explicit RequestProviderImpl_RequestGroupHandle(foundation::Allocator* allocator)
    : d_allocator_p(allocator)
    {
    }

    foundation::Allocator* d_allocator_p;
};

// The containers take d_allocator_p and not the argument, so they get the allocator that choose
// returned. This relies on d_allocator_p being declared before them, since members are initialised
// in declaration order.
RequestProviderImpl::RequestProviderImpl(
    const std::shared_ptr<PlatformProxy>& platformProxy,
    const std::shared_ptr<ApiTimerEventScheduler>& timerScheduler,
    const std::shared_ptr<ServiceConnectionView>& serviceConnectionView, int sessionNumber,
    foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_platformProxy(platformProxy)
, d_groupsByCorrelationId(100, std::hash<CorrelationId>(), std::equal_to<CorrelationId>(),
                          d_allocator_p)
, d_groupsByServiceCode(d_allocator_p)
, d_timerScheduler(timerScheduler)
, d_serviceConnectionView(serviceConnectionView)
, d_groups(d_allocator_p)
, d_logger("qvlink.session.requestproviderimpl", sessionNumber)
, d_lifetime(std::make_shared<LifetimeGuard>())
{
    // The function captures a plain this, so holding it does not keep the provider alive, and it
    // must not be called once the provider is gone.
    d_cancelFunction = std::make_shared<CancelFunction>(
        [this](const std::vector<CorrelationId>& ids) {
            // Ids are passed on one by one in list order; an empty list does nothing.
            for (const CorrelationId& id : ids) {
                cancelRequest(id);
            }
        });
}

RequestProviderImpl::~RequestProviderImpl()
{
    // Runs before the members are destroyed, so the guard is closed while they still exist.
    d_lifetime->close();
}

// The response callback is not called, so the return code is all a caller gets; the two other send
// methods answer alike.
int RequestProviderImpl::sendRequest(const api::MessageProlog&, const foundation::Blob&,
                                     const CorrelationId&, const ResponseCallback&,
                                     const Identity&, bool, const ConnectionContext&)
{
    return k_SEND_STOPPED;
}

int RequestProviderImpl::sendRequestWithTimeout(const api::MessageProlog&,
                                                const foundation::Blob&, const CorrelationId&,
                                                const ResponseCallback&,
                                                const foundation::TimeInterval&, const Identity&,
                                                bool, const ConnectionContext&)
{
    return k_SEND_STOPPED;
}

int RequestProviderImpl::sendSplitRequest(const std::vector<api::MessageProlog>&,
                                          const std::vector<foundation::Blob>&,
                                          const CorrelationId&, const ResponseCallback&,
                                          const Identity&, bool, const ConnectionContext&)
{
    return k_SEND_STOPPED;
}

void RequestProviderImpl::cancelRequest(const CorrelationId&) {}

void RequestProviderImpl::failover(std::uint32_t) {}

void RequestProviderImpl::cancelRequestsForIdentity(const Identity&) {}

void RequestProviderImpl::stop()
{
    // Taken because state() reads the same field under this mutex. The groups are left alone, and
    // stopping twice is harmless.
    foundation::LockGuard guard(&d_mutex);
    d_state = e_STOPPED;
}

CancelCallback RequestProviderImpl::cancelFunction()
{
    // Every caller shares the one function made in the constructor.
    return d_cancelFunction;
}

bool RequestProviderImpl::findOutstandingRequestIdentity(Identity*, std::uint32_t)
{
    // The identity is not written, so it means nothing to the caller after false.
    return false;
}

RequestProviderImpl::State RequestProviderImpl::state() const
{
    foundation::LockGuard guard(&d_mutex);
    return d_state;
}

int RequestProviderImpl::numGroups() const
{
    foundation::LockGuard guard(&d_mutex);
    // A snapshot: the count may change as soon as the lock is released.
    return static_cast<int>(d_groups.size());
}

}  // namespace qvlink
