/*
 * Constructs and copies thread attributes, keeping the memory of the name tied to the allocator of
 * each object rather than to that of the source.
 */
#include "foundation/threads/threadattributes.h"

namespace qvlink::foundation {

ThreadAttributes::ThreadAttributes(Allocator* allocator)
: d_threadName(StlAllocator<char>(allocator))
{
}

// The source's allocator is not taken over: without an argument the copy's name gets a null
// allocator, meaning the default.
ThreadAttributes::ThreadAttributes(const ThreadAttributes& other, Allocator* allocator)
: d_detachedState(other.d_detachedState)
, d_guardSize(other.d_guardSize)
, d_inheritSchedule(other.d_inheritSchedule)
, d_schedulingPolicy(other.d_schedulingPolicy)
, d_schedulingPriority(other.d_schedulingPriority)
, d_stackSize(other.d_stackSize)
, d_threadName(other.d_threadName, StlAllocator<char>(allocator))
{
}

ThreadAttributes& ThreadAttributes::operator=(const ThreadAttributes& other)
{
    if (this != &other) {
        d_detachedState = other.d_detachedState;
        d_guardSize = other.d_guardSize;
        d_inheritSchedule = other.d_inheritSchedule;
        d_schedulingPolicy = other.d_schedulingPolicy;
        d_schedulingPriority = other.d_schedulingPriority;
        d_stackSize = other.d_stackSize;
        // Copies characters only, so the target keeps its own allocator.
        d_threadName.assign(other.d_threadName.data(), other.d_threadName.size());
    }
    return *this;
}

}  // namespace qvlink::foundation
