/*
 * Pairs a blocking queue of results with a map of the requests that may still produce them.
 * Results arrive through the queue and are taken with or without a time limit, while the map lets
 * `purge` cancel what is outstanding. The map's nodes come from a small pool that is used under
 * the same mutex as the map.
 */
#include "src/events/eventqueueimpl.h"

#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "foundation/time/systemtime.h"
#include "foundation/time/timeinterval.h"
#include "src/events/simpleevent.h"

namespace qvlink {

void* EventQueueImpl::NodePool::allocate(std::size_t size, std::size_t count)
{
    if (count == 1) {
        if (!d_pool) {
            d_pool.emplace(
                size, foundation::GrowthStrategy::e_GEOMETRIC,
                foundation::Pool::k_DEFAULT_MAX_BLOCKS_PER_CHUNK, d_allocator_p);
        }
        if (d_pool->blockSize() == size) {
            return d_pool->allocate();
        }
    }
    // Dividing avoids the overflow that multiplying first could cause. With a 64-bit `size_t` and
    // a size of 64, counts up to 2^58 - 1 pass and 2^58 throws.
    if (count > std::numeric_limits<std::size_t>::max() / size) {
        throw std::bad_alloc();
    }
    return d_allocator_p->allocate(std::uint64_t(size) * count);
}

void EventQueueImpl::NodePool::deallocate(void* address, std::size_t size, std::size_t count)
{
    // Must mirror the choice made in `allocate`. The test gives the same answer for a block's
    // whole life, because the first single allocation creates the pool and its block size never
    // changes afterwards.
    if (count == 1 && d_pool && d_pool->blockSize() == size) {
        d_pool->deallocate(address);
    }
    else {
        d_allocator_p->deallocate(address);
    }
}

EventQueueImpl::EventQueueImpl(foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_events(0, d_allocator_p)
, d_nodePool(d_allocator_p)
, d_pendingRequests(NodeAllocator<PendingRequests::value_type>(&d_nodePool))
{
}

EventQueueImpl::~EventQueueImpl()
{
    purge();
}

int EventQueueImpl::nextEvent(std::shared_ptr<EventImpl>* event, int timeoutMs)
{
    if (timeoutMs == 0) {
        d_events.popFront(event);
        return 0;
    }
    // Both parts stay within 32 bits: the remainder's nanoseconds are below
    // one second.
    foundation::TimeInterval deadline = foundation::SystemTime::realtimeNow();
    // Division truncates toward zero, so 2500 ms adds 2 s and 500000000 ns, while -1500 ms adds -1
    // s and -500000000 ns.
    deadline.addInterval(timeoutMs / 1000, (timeoutMs % 1000) * 1000000);
    // A time-out is not an error here: the result is 0 either way, and the caller recognises it by
    // the type of the event.
    if (d_events.timedPopFront(event, deadline) != 0) {
        *event = SimpleEventList::create(EventImpl::TIMEOUT, d_allocator_p);
    }
    return 0;
}

int EventQueueImpl::tryNextEvent(std::shared_ptr<EventImpl>* event)
{
    return d_events.tryPopFront(event) == 0 ? 0 : 1;
}

void EventQueueImpl::purge()
{
    using Requests = std::vector<PendingRequest, foundation::StlAllocator<PendingRequest>>;
    using Discarded =
        std::vector<std::shared_ptr<EventImpl>, foundation::StlAllocator<std::shared_ptr<EventImpl>>>;
    Requests requests(d_allocator_p);
    Discarded discarded(d_allocator_p);
    {
        foundation::LockGuard guard(&d_mutex);
        // Reserving first means that a failed allocation leaves the map untouched, and that the
        // moves below never reallocate.
        requests.reserve(d_pendingRequests.size());
        for (auto& entry : d_pendingRequests) {
            // Moving takes the item's reference out of the map, so clearing the map destroys no
            // item while the mutex is held.
            requests.push_back(std::move(entry.second));
        }
        d_pendingRequests.clear();
        d_events.removeAll(&discarded);
    }
    // The discarded events are released here, outside every lock of the
    // queue, and before the cancel functions, which may deliver anew.
    discarded.clear();
    for (PendingRequest& request : requests) {
        // `requests` still holds the item, so it stays alive during its cancel function. If that
        // function removes its own request, it finds the map entry gone already and nothing
        // happens.
        request.d_cancel(request.d_owner_p, request.d_item);
    }
}

int EventQueueImpl::addPendingRequest(void* owner, const std::shared_ptr<void>& item,
                                      const CancelFunction& cancel)
{
    foundation::LockGuard guard(&d_mutex);
    // The stored item also keeps its address from being reused by another request while the entry
    // exists, so the key stays unique.
    d_pendingRequests.emplace(item.get(), PendingRequest{owner, item, cancel});
    return 0;
}

int EventQueueImpl::removePendingRequest(const void* item)
{
    foundation::LockGuard guard(&d_mutex);
    d_pendingRequests.erase(item);
    return 0;
}

std::size_t EventQueueImpl::numPendingRequests() const
{
    foundation::LockGuard guard(&d_mutex);
    return d_pendingRequests.size();
}

}  // namespace qvlink
