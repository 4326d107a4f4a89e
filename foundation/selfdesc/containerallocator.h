#ifndef FOUNDATION_SELFDESC_CONTAINERALLOCATOR_H
#define FOUNDATION_SELFDESC_CONTAINERALLOCATOR_H

// The allocator management at the head of every self-describing container:
// the container's `AllocationMode`, the effective allocator of its contents
// and the supplied (underlying) allocator. `POOLED` creates a 12-pool
// multipool allocator and `ARENA` a sequential allocator, each allocated
// from the supplied allocator and destroyed with the container, which
// releases everything allocated from it at once.

#include <cstddef>
#include <new>
#include <utility>

#include "foundation/memory/allocator.h"

namespace qvlink::foundation {
namespace selfdesc {

class ContainerAllocator {
  public:
    ContainerAllocator(int mode, Allocator* supplied);
    ~ContainerAllocator();
    ContainerAllocator(const ContainerAllocator&) = delete;
    ContainerAllocator& operator=(const ContainerAllocator&) = delete;

    int mode() const { return d_mode; }
    Allocator* effective() const { return d_effective_p; }
    Allocator* underlying() const { return d_underlying_p; }

    void swap(ContainerAllocator& other) noexcept
    {
        std::swap(d_mode, other.d_mode);
        std::swap(d_effective_p, other.d_effective_p);
        std::swap(d_underlying_p, other.d_underlying_p);
    }

  private:
    int d_mode;
    Allocator* d_effective_p;
    Allocator* d_underlying_p;
};

// A T constructed in memory from `allocator` (the memory goes back when the
// constructor throws), and its destruction.
template <class T, class... Args>
T* createObject(Allocator* allocator, Args&&... args)
{
    void* memory = allocator->allocate(sizeof(T));
    try {
        return ::new (memory) T(std::forward<Args>(args)...);
    } catch (...) {
        allocator->deallocate(memory);
        throw;
    }
}

// Assignment by copy and exchange: the copy takes the target's mode and
// underlying allocator, so a failed copy leaves the target unchanged.
template <class C>
C& assignByCopy(C& target, const C& source)
{
    if (&target != &source) {
        C copy(source, target.mode(), target.underlyingAllocator());
        target.swap(copy);
    }
    return target;
}

// The words of a nullness-bit vector for `count` elements: one per started
// 32, never fewer than one.
inline std::size_t bitWordsFor(std::size_t count)
{
    const std::size_t words = (count + 31) / 32;
    return words ? words : 1;
}

template <class T>
void deleteObject(Allocator* allocator, T* object)
{
    if (object) {
        object->~T();
        allocator->deallocate(object);
    }
}

}  // namespace selfdesc
}  // namespace qvlink::foundation

#endif
