#include "foundation/memory/allocator.h"

#include <atomic>
#include <cstdlib>

namespace qvlink::foundation {

namespace {

// The process-wide slots. Nothing in the system installs a default or a
// global allocator; the slots change only from null, by compare-and-swap.
std::atomic<Allocator*> g_installedDefault{nullptr};
std::atomic<Allocator*> g_requestedDefault{nullptr};
std::atomic<Allocator*> g_global{nullptr};

// Sizes that do not fit this process's address space cannot be served.
std::size_t checkedSize(std::uint64_t size)
{
    if (size > std::numeric_limits<std::size_t>::max()) {
        throw std::bad_alloc();
    }
    return static_cast<std::size_t>(size);
}

}  // namespace

Allocator::~Allocator() = default;

NewDeleteAllocator& NewDeleteAllocator::singleton()
{
    // Constructed on first use and never destroyed, so that objects released
    // during static destruction can still give their memory back.
    static NewDeleteAllocator* instance = new NewDeleteAllocator;
    return *instance;
}

void* NewDeleteAllocator::allocate(std::uint64_t size)
{
    return size == 0 ? nullptr : ::operator new(checkedSize(size));
}

void NewDeleteAllocator::deallocate(void* address)
{
    ::operator delete(address);
}

MallocFreeAllocator& MallocFreeAllocator::singleton()
{
    static MallocFreeAllocator* instance = new MallocFreeAllocator;
    return *instance;
}

void* MallocFreeAllocator::allocate(std::uint64_t size)
{
    if (size == 0) {
        return nullptr;
    }
    void* result = std::malloc(checkedSize(size));
    if (!result) {
        throw std::bad_alloc();
    }
    return result;
}

void MallocFreeAllocator::deallocate(void* address)
{
    std::free(address);
}

AligningAllocator::AligningAllocator(std::uint64_t alignment, Allocator* underlying)
: d_alignmentMask((alignment < 8 ? alignment : 8) - 1)
, d_allocator_p(AllocatorDefaults::choose(underlying))
{
}

void* AligningAllocator::allocate(std::uint64_t size)
{
    if (size == 0) {
        return nullptr;
    }
    return d_allocator_p->allocate((size + d_alignmentMask) & ~d_alignmentMask);
}

void AligningAllocator::deallocate(void* address)
{
    d_allocator_p->deallocate(address);
}

Allocator* AllocatorDefaults::defaultAllocator()
{
    Allocator* installed = g_installedDefault.load(std::memory_order_acquire);
    return installed ? installed : resolveDefault();
}

Allocator* AllocatorDefaults::resolveDefault()
{
    Allocator* expected = nullptr;
    g_requestedDefault.compare_exchange_strong(expected, &NewDeleteAllocator::singleton(),
                                               std::memory_order_acq_rel);
    Allocator* requested = g_requestedDefault.load(std::memory_order_acquire);
    expected = nullptr;
    g_installedDefault.compare_exchange_strong(expected, requested, std::memory_order_acq_rel);
    return g_installedDefault.load(std::memory_order_acquire);
}

Allocator* AllocatorDefaults::globalAllocator(Allocator* given)
{
    if (given) {
        return given;
    }
    Allocator* global = g_global.load(std::memory_order_acquire);
    return global ? global : &NewDeleteAllocator::singleton();
}

}  // namespace qvlink::foundation
