/*
 * Sets up the allocator a container uses for its contents: the supplied one itself, or a pooled or
 * arena allocator built in memory taken from it.
 */
#include "foundation/selfdesc/containerallocator.h"

#include <new>
#include <type_traits>

#include "foundation/memory/multipoolallocator.h"
#include "foundation/memory/sequentialallocator.h"
#include "foundation/selfdesc/elemtype.h"

namespace qvlink::foundation {
namespace selfdesc {
namespace {

template <class T>
Allocator* createOwned(Allocator* underlying)
{
    void* memory = underlying->allocate(sizeof(T));
    try {
        if constexpr (std::is_same_v<T, MultipoolAllocator>) {
            return ::new (memory) MultipoolAllocator(MultipoolAllocator::k_STANDARD_NUM_POOLS, underlying);
        } else {
            return ::new (memory) T(underlying);
        }
    } catch (...) {
        // The raw memory has no owner until construction succeeds, so it is given back here.
        underlying->deallocate(memory);
        throw;
    }
}

}  // namespace

ContainerAllocator::ContainerAllocator(int mode, Allocator* supplied)
: d_mode(mode), d_underlying_p(AllocatorDefaults::choose(supplied))
{
    if (mode == POOLED) {
        d_effective_p = createOwned<MultipoolAllocator>(d_underlying_p);
    } else if (mode == ARENA) {
        d_effective_p = createOwned<SequentialAllocator>(d_underlying_p);
    } else {
        d_effective_p = d_underlying_p;
    }
}

ContainerAllocator::~ContainerAllocator()
{
    // Bit 0 of the mode marks an allocator created by the constructor. It is destroyed first, then
    // its memory returns to the underlying allocator.
    if (d_mode & 1) {
        d_effective_p->~Allocator();
        d_underlying_p->deallocate(d_effective_p);
    }
}

}  // namespace selfdesc
}  // namespace qvlink::foundation
