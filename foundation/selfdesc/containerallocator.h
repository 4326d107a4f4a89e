#ifndef FOUNDATION_SELFDESC_CONTAINERALLOCATOR_H
#define FOUNDATION_SELFDESC_CONTAINERALLOCATOR_H

// The allocator management at the head of every self-describing container:
// the container's `AllocationMode`, the effective allocator of its contents
// and the supplied (underlying) allocator. `POOLED` creates a 12-pool
// multipool allocator and `ARENA` a sequential allocator, each allocated
// from the supplied allocator and destroyed with the container, which
// releases everything allocated from it at once.

#include <utility>

#include "foundation/memory/allocator.h"

namespace foundation {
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

}  // namespace selfdesc
}  // namespace foundation

#endif
