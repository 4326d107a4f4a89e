/*
 * Puts a header with the full block size before each block, so that `deallocate` can lower the
 * running total without being told the size.
 */
#include "foundation/logging/countingallocator.h"

#include <cstring>
#include <new>

namespace qvlink::foundation {

CountingAllocator::CountingAllocator(Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
{
}

CountingAllocator::~CountingAllocator() = default;

void* CountingAllocator::allocate(std::uint64_t size)
{
    if (size == 0) {
        return nullptr;
    }
    // Keeps the rounding and the header added below from wrapping past 2^64.
    if (size > ~std::uint64_t(0) - 2 * k_HEADER_SIZE) {
        throw std::bad_alloc();
    }
    // 13 bytes round up to 16, and the header makes 24.
    const std::uint64_t blockSize = ((size + 7) & ~std::uint64_t(7)) + k_HEADER_SIZE;
    char* block = static_cast<char*>(d_allocator_p->allocate(blockSize));
    std::memcpy(block, &blockSize, sizeof blockSize);
    d_total += blockSize;
    return block + k_HEADER_SIZE;
}

void CountingAllocator::deallocate(void* address)
{
    if (!address) {
        return;
    }
    char* block = static_cast<char*>(address) - k_HEADER_SIZE;
    std::uint64_t blockSize;
    std::memcpy(&blockSize, block, sizeof blockSize);
    d_total -= blockSize;
    d_allocator_p->deallocate(block);
}

}  // namespace qvlink::foundation
