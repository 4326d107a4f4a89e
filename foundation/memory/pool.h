#ifndef FOUNDATION_MEMORY_POOL_H
#define FOUNDATION_MEMORY_POOL_H

// A single-threaded pool of equally sized blocks carved from chunks. With
// geometric growth the chunks hold 1, 2, 4, 8, 16 and then the maximum
// (32 by default) blocks; with constant growth every chunk holds the
// maximum. Given-back blocks are reused only once the newest chunk is used
// up, and go back to the backing allocator only with `release`.

#include <cstdint>

#include "foundation/memory/allocator.h"
#include "foundation/memory/blocklist.h"
#include "foundation/memory/sequentialallocator.h"  // GrowthStrategy

namespace qvlink::foundation {

class Pool {
  public:
    static constexpr int k_DEFAULT_MAX_BLOCKS_PER_CHUNK = 32;

    explicit Pool(std::uint64_t blockSize, Allocator* allocator = nullptr);
    Pool(std::uint64_t blockSize, GrowthStrategy growth, int maxBlocksPerChunk,
         Allocator* allocator = nullptr);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // A block of `blockSize()` bytes, aligned to 8.
    void* allocate()
    {
        if (d_cursor_p != d_end_p) {
            void* block = d_cursor_p;
            d_cursor_p += d_internalBlockSize;
            return block;
        }
        if (d_freeList_p) {
            void* block = d_freeList_p;
            d_freeList_p = *static_cast<void**>(block);
            return block;
        }
        return replenish();
    }

    // Pushes a block of this pool on the free list (null is ignored).
    void deallocate(void* block)
    {
        if (block) {
            *static_cast<void**>(block) = d_freeList_p;
            d_freeList_p = block;
        }
    }

    // Makes sure that `n` blocks can be handed out without the backing
    // allocator, taking one chunk for exactly the shortfall.
    void reserveCapacity(int n);

    // Gives back every chunk and empties the free list; the chunk size the
    // pool has grown to is kept.
    void release();

    std::uint64_t blockSize() const { return d_blockSize; }
    std::uint64_t internalBlockSize() const { return d_internalBlockSize; }
    int chunkSize() const { return d_chunkSize; }
    int maxBlocksPerChunk() const { return d_maxBlocksPerChunk; }
    Allocator* allocator() const { return d_chunks.allocator(); }

  private:
    void* replenish();

    std::uint64_t d_blockSize;
    std::uint64_t d_internalBlockSize;
    int d_chunkSize;
    int d_maxBlocksPerChunk;
    GrowthStrategy d_growth;
    void* d_freeList_p = nullptr;
    BlockList d_chunks;
    char* d_cursor_p = nullptr;
    char* d_end_p = nullptr;
};

}  // namespace qvlink::foundation

#endif
