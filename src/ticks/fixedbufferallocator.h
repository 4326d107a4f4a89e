#ifndef SRC_TICKS_FIXEDBUFFERALLOCATOR_H
#define SRC_TICKS_FIXEDBUFFERALLOCATOR_H

// `FixedBufferAllocator<SIZE, ALIGNMENT>`: one inline buffer of SIZE bytes
// handed out to one holder at a time, every other request forwarded to a
// backing allocator. A request of at most SIZE bytes gets the inline buffer
// while it is free; a larger request, or any request while the buffer is
// taken, goes to the backing allocator. Giving back the inline buffer frees
// it; any other block goes back to the backing allocator. Destruction gives
// nothing back: every outside block was returned by its owner.
//
// Used where a small container (a list of up to two entries, say) should
// cost no allocation in the common case. Not thread-safe: one owner.

#include <cstddef>
#include <cstdint>

#include "foundation/memory/allocator.h"

namespace qvlink {

template <std::size_t SIZE, std::size_t ALIGNMENT>
class FixedBufferAllocator : public foundation::Allocator {
  public:
    // A null `backing` means the process default.
    explicit FixedBufferAllocator(foundation::Allocator* backing = nullptr)
    : d_backing_p(foundation::AllocatorDefaults::choose(backing))
    {
    }

    void* allocate(std::uint64_t size) override
    {
        if (size == 0) {
            return nullptr;
        }
        if (!d_inUse && size <= SIZE) {
            d_inUse = true;
            return d_buffer;
        }
        return d_backing_p->allocate(size);
    }

    void deallocate(void* address) override
    {
        if (address == nullptr) {
            return;
        }
        if (address == static_cast<void*>(d_buffer)) {
            d_inUse = false;
            return;
        }
        d_backing_p->deallocate(address);
    }

    bool inUse() const { return d_inUse; }
    foundation::Allocator* backingAllocator() const { return d_backing_p; }

  private:
    alignas(ALIGNMENT) unsigned char d_buffer[SIZE];
    bool d_inUse = false;
    foundation::Allocator* d_backing_p;
};

}  // namespace qvlink

#endif
