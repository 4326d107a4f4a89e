/*
 * Hands out equally sized blocks by moving a cursor through the newest chunk, then from a free
 * list threaded through the first bytes of returned blocks. replenish takes a new chunk when both
 * are empty, and reserveCapacity takes one ahead of need. The chunks come from d_chunks, so
 * release must also clear the cursor and free list that point into them.
 */
#include "foundation/memory/pool.h"

#include <algorithm>

#include "foundation/system/assert.h"

namespace qvlink::foundation {

Pool::Pool(std::uint64_t blockSize, Allocator* allocator)
: Pool(blockSize, GrowthStrategy::e_GEOMETRIC, k_DEFAULT_MAX_BLOCKS_PER_CHUNK, allocator)
{
}

// The size is rounded up to a multiple of 8, with a minimum of 8, so a free block has room for its
// link: 20 becomes 24 and 0 becomes 8.
Pool::Pool(std::uint64_t blockSize, GrowthStrategy growth, int maxBlocksPerChunk,
           Allocator* allocator)
: d_blockSize(blockSize)
, d_internalBlockSize(std::max<std::uint64_t>((blockSize + 7) & ~std::uint64_t(7), 8))
, d_chunkSize(growth == GrowthStrategy::e_GEOMETRIC ? 1 : maxBlocksPerChunk)
, d_maxBlocksPerChunk(maxBlocksPerChunk)
, d_growth(growth)
, d_chunks(allocator)
{
    QV_ASSERT_OPT(maxBlocksPerChunk > 0);
}

Pool::~Pool() = default;

void* Pool::replenish()
{
    char* chunk = static_cast<char*>(d_chunks.allocate(d_internalBlockSize * d_chunkSize));
    // The first block goes to the caller, so a one-block chunk leaves cursor and end equal.
    d_cursor_p = chunk + d_internalBlockSize;
    d_end_p = chunk + d_internalBlockSize * d_chunkSize;
    if (d_growth == GrowthStrategy::e_GEOMETRIC && d_chunkSize < d_maxBlocksPerChunk) {
        d_chunkSize = std::min(d_maxBlocksPerChunk, 2 * d_chunkSize);
    }
    return chunk;
}

void Pool::reserveCapacity(int n)
{
    int available = 0;
    for (void* block = d_freeList_p; block && available < n; block = *static_cast<void**>(block)) {
        ++available;
    }
    available += static_cast<int>(
        std::min<std::uint64_t>((d_end_p - d_cursor_p) / d_internalBlockSize, std::uint64_t(n)));
    if (available >= n) {
        return;
    }
    const int shortfall = n - available;
    char* chunk = static_cast<char*>(d_chunks.allocate(d_internalBlockSize * shortfall));
    // Moving the cursor while blocks remain in its chunk would lose them, so the new blocks then
    // join the free list, last one first, to be popped in address order.
    if (!d_freeList_p && d_cursor_p == d_end_p) {
        d_cursor_p = chunk;
        d_end_p = chunk + d_internalBlockSize * shortfall;
        return;
    }
    for (int i = shortfall - 1; i >= 0; --i) {
        deallocate(chunk + d_internalBlockSize * i);
    }
}

void Pool::release()
{
    d_chunks.release();
    d_freeList_p = nullptr;
    d_cursor_p = nullptr;
    d_end_p = nullptr;
}

}  // namespace qvlink::foundation
