/*
 * Keeps the waiting and served request lists of one snapshot template consistent between threads.
 * A request enters through addWaitingRequest, moves to the served list in startServing, and leaves
 * through finishServing, terminate or removeRequests. The first two exits also release registry
 * entries, while removeRequests only edits the lists. State moves between PENDING and AVAILABLE
 * until terminate makes it final, after which new requests are refused.
 */
#include "src/subscriptions/snapshotcontext.h"

#include <algorithm>

namespace qvlink {

std::shared_ptr<SnapshotContext> SnapshotContext::create(
    const CorrelationId& statusCorrelationId, const std::shared_ptr<CorrelationRegistry>& registry,
    foundation::Allocator* allocator)
{
    // Key is a private type, so outside code cannot name it, yet the constructor stays public
    // because allocate_shared has to call it.
    auto context = std::allocate_shared<SnapshotContext>(
        foundation::StlAllocator<SnapshotContext>(allocator), Key(), statusCorrelationId,
        registry, allocator);
    // The callback can be filled in only once a shared owner exists to make the weak pointer from.
    // Capturing the shared pointer instead would make a cycle, since the context owns the
    // callback, and the context would never be destroyed.
    const std::weak_ptr<SnapshotContext> weak = context;
    *context->d_removeRequestsCb = [weak](const std::vector<CorrelationId>& ids) {
        if (const std::shared_ptr<SnapshotContext> held = weak.lock()) {
            held->removeRequests(ids);
        }
    };
    return context;
}

SnapshotContext::SnapshotContext(Key, const CorrelationId& statusCorrelationId,
                                 const std::shared_ptr<CorrelationRegistry>& registry,
                                 foundation::Allocator*)
: d_statusCorrelationId(statusCorrelationId)
, d_correlationRegistry(registry)
, d_removeRequestsCb(std::make_shared<CancelFunction>())
{
}

SnapshotContext::~SnapshotContext() = default;

bool SnapshotContext::cancel()
{
    foundation::LockGuard guard(&d_mutex);
    d_cancelled = true;
    return d_waitingRequests.empty() && d_servedRequests.empty();
}

int SnapshotContext::state() const
{
    foundation::LockGuard guard(&d_mutex);
    return d_state;
}

CorrelationId SnapshotContext::statusCorrelationId() const
{
    foundation::LockGuard guard(&d_mutex);
    return d_statusCorrelationId;
}

int SnapshotContext::addWaitingRequest(const CorrelationId& id, std::uint64_t generation)
{
    foundation::LockGuard guard(&d_mutex);
    if (d_state == e_TERMINATED) {
        return 2;
    }
    d_waitingRequests.push_back(Request{id, generation});
    // On an AVAILABLE context the first request gives 1 and a second gives 0, as the size is then
    // 2. Once startServing has emptied the list, the next request gives 1 again.
    return d_waitingRequests.size() == 1 && d_state == e_AVAILABLE ? 1 : 0;
}

bool SnapshotContext::isCancelledAndIdle() const
{
    foundation::LockGuard guard(&d_mutex);
    return d_cancelled && d_waitingRequests.empty() && d_servedRequests.empty();
}

int SnapshotContext::markAvailable()
{
    foundation::LockGuard guard(&d_mutex);
    const int before = d_state;
    // Only PENDING changes; a terminated context stays terminated and the caller learns this from
    // the returned 2.
    if (d_state == e_PENDING) {
        d_state = e_AVAILABLE;
    }
    return before;
}

int SnapshotContext::markPending()
{
    foundation::LockGuard guard(&d_mutex);
    const int before = d_state;
    if (d_state == e_AVAILABLE) {
        d_state = e_PENDING;
    }
    return before;
}

SnapshotContext::Ids SnapshotContext::startServing()
{
    foundation::LockGuard guard(&d_mutex);
    // Requests already being served stay in front and are returned again: served A with waiting B
    // and C gives A, B, C.
    d_servedRequests.insert(d_servedRequests.end(), d_waitingRequests.begin(),
                            d_waitingRequests.end());
    d_waitingRequests.clear();
    return idsOf(d_servedRequests);
}

SnapshotContext::Ids SnapshotContext::servedRequests() const
{
    foundation::LockGuard guard(&d_mutex);
    return idsOf(d_servedRequests);
}

SnapshotContext::Ids SnapshotContext::finishServing()
{
    foundation::LockGuard guard(&d_mutex);
    Requests taken;
    // The swap leaves the member list empty, so a second call returns no ids and releases nothing
    // twice.
    taken.swap(d_servedRequests);
    return unregister(taken);
}

SnapshotContext::Ids SnapshotContext::terminate()
{
    foundation::LockGuard guard(&d_mutex);
    d_state = e_TERMINATED;
    Requests taken;
    taken.swap(d_waitingRequests);
    taken.insert(taken.end(), d_servedRequests.begin(), d_servedRequests.end());
    d_servedRequests.clear();
    return unregister(taken);
}

void SnapshotContext::removeRequests(const Ids& ids)
{
    foundation::LockGuard guard(&d_mutex);
    // Matching is by id alone, whatever the generation.
    const auto listed = [&ids](const Request& request) {
        return std::find(ids.begin(), ids.end(), request.d_id) != ids.end();
    };
    d_waitingRequests.erase(
        std::remove_if(d_waitingRequests.begin(), d_waitingRequests.end(), listed),
        d_waitingRequests.end());
    d_servedRequests.erase(
        std::remove_if(d_servedRequests.begin(), d_servedRequests.end(), listed),
        d_servedRequests.end());
}

SnapshotContext::Ids SnapshotContext::unregister(const Requests& requests) const
{
    // The locked pointer keeps the registry alive for the whole loop. Both callers hold d_mutex
    // here, so release runs inside the context's lock.
    if (const std::shared_ptr<CorrelationRegistry> registry = d_correlationRegistry.lock()) {
        for (const Request& request : requests) {
            registry->release(request.d_id, request.d_generation);
        }
    }
    return idsOf(requests);
}

SnapshotContext::Ids SnapshotContext::idsOf(const Requests& requests)
{
    Ids ids;
    ids.reserve(requests.size());
    for (const Request& request : requests) {
        ids.push_back(request.d_id);
    }
    return ids;
}

}  // namespace qvlink
