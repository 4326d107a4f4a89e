#ifndef TESTS_FOUNDATION_POOLS_POOLSTESTHELPERS_H
#define TESTS_FOUNDATION_POOLS_POOLSTESTHELPERS_H

// Helpers of the pool and allocator tests: the chunk sizes a pool took from
// its backing allocator, and the header in front of a block handed out by a
// pool-based allocator.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "testing/countingallocator.h"

namespace qvlink::foundation::testing {

// The chunk sizes taken from `backing`, in blocks: every chunk is an 8-byte
// list link followed by its blocks, and the first chunk of a fresh
// geometric pool holds one block.
inline std::vector<std::uint64_t> chunkBlocks(const testing_support::CountingAllocator& backing,
                                              std::size_t from = 0)
{
    const std::vector<std::uint64_t> sizes = backing.requests();
    std::vector<std::uint64_t> blocks;
    for (std::size_t i = from; i < sizes.size(); ++i) {
        blocks.push_back((sizes[i] - 8) / (sizes[from] - 8));
    }
    return blocks;
}

// The 32-bit header value in the 8 bytes before `address`.
inline std::int32_t headerOf(const void* address)
{
    std::int32_t value;
    std::memcpy(&value, static_cast<const char*>(address) - 8, sizeof value);
    return value;
}

}  // namespace qvlink::foundation::testing

#endif
