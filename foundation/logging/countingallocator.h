#ifndef FOUNDATION_LOGGING_COUNTINGALLOCATOR_H
#define FOUNDATION_LOGGING_COUNTINGALLOCATOR_H

// An allocator that measures the memory it hands out: every block carries
// an 8-byte header holding its size, and the running total counts the
// blocks with their headers. Log records allocate through one so that the
// record buffer can bound its total size. Not synchronised: only the thread
// that owns the record at the time allocates through it.

#include <cstdint>

#include "foundation/memory/allocator.h"

namespace qvlink::foundation {

class CountingAllocator : public Allocator {
  public:
    static constexpr std::uint64_t k_HEADER_SIZE = 8;

    // Over `allocator`, or the default allocator when null.
    explicit CountingAllocator(Allocator* allocator = nullptr);
    ~CountingAllocator() override;

    // Rounds `size` up to a multiple of 8, adds the header, takes that many
    // bytes from the underlying allocator and adds them to the total. Null
    // for 0.
    void* allocate(std::uint64_t size) override;

    // Subtracts the block's size (header included) from the total and gives
    // the block back. Null is ignored.
    void deallocate(void* address) override;

    // The bytes currently allocated through this allocator, headers included.
    std::uint64_t numBytesTotal() const { return d_total; }

    Allocator* underlying() const { return d_allocator_p; }

  private:
    Allocator* d_allocator_p;
    std::uint64_t d_total = 0;
};

}  // namespace qvlink::foundation

#endif
