/*
 * Forwards each call to the chosen allocator with the mutex held until the call has returned, so
 * everything that locks the same mutex takes turns at that allocator.
 */
#include "foundation/memory/concurrentallocatoradapter.h"

namespace qvlink::foundation {

ConcurrentAllocatorAdapter::ConcurrentAllocatorAdapter(Mutex* mutex, Allocator* allocator)
: d_mutex_p(mutex)
, d_allocator_p(AllocatorDefaults::choose(allocator))
{
}

ConcurrentAllocatorAdapter::~ConcurrentAllocatorAdapter() = default;

void* ConcurrentAllocatorAdapter::allocate(std::uint64_t size)
{
    LockGuard guard(d_mutex_p);
    return d_allocator_p->allocate(size);
}

void ConcurrentAllocatorAdapter::deallocate(void* address)
{
    LockGuard guard(d_mutex_p);
    d_allocator_p->deallocate(address);
}

}  // namespace qvlink::foundation
