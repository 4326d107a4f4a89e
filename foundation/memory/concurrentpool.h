#ifndef FOUNDATION_MEMORY_CONCURRENTPOOL_H
#define FOUNDATION_MEMORY_CONCURRENTPOOL_H

// A thread-safe pool of equally sized blocks with a lock-free free list.
//
// Every block starts with a 16-byte header owned by the pool: a state word
// and the link to the next free block, both atomic. The caller's memory
// follows the header and is never touched by the pool, so a thread that
// loses a race on the free list never reads memory another thread owns.
//
// The state word counts transient references in steps of 2: a thread that
// is about to pop a block adds 2 first, and the winner keeps its 2 as the
// owner's reference. A block given back while other threads still hold a
// transient reference is only marked (low bit set); the last of those
// threads takes it over instead of pushing it, so a block is never back on
// the free list while a thread may still pop it with a stale link.
//
// The mutex is taken only to replenish, reserve and release.

#include <atomic>
#include <cstdint>

#include "foundation/memory/allocator.h"
#include "foundation/memory/blocklist.h"
#include "foundation/memory/sequentialallocator.h"  // GrowthStrategy
#include "foundation/threads/mutex.h"

namespace qvlink::foundation {

class ConcurrentPool {
  public:
    static constexpr int k_DEFAULT_MAX_BLOCKS_PER_CHUNK = 32;
    static constexpr std::uint64_t k_HEADER_SIZE = 16;

    explicit ConcurrentPool(std::uint64_t blockSize, Allocator* allocator = nullptr);
    ConcurrentPool(std::uint64_t blockSize, GrowthStrategy growth, int maxBlocksPerChunk,
                   Allocator* allocator = nullptr);
    ~ConcurrentPool();
    ConcurrentPool(const ConcurrentPool&) = delete;
    ConcurrentPool& operator=(const ConcurrentPool&) = delete;

    // A block of `blockSize()` bytes, aligned to 8.
    void* allocate();

    // Gives back a block of this pool (null is ignored).
    void deallocate(void* address);

    // Makes sure `n` blocks are on the free list, taking one chunk for
    // exactly the shortfall.
    void reserveCapacity(int n);

    // Empties the free list and gives back every chunk; the chunk size the
    // pool has grown to is kept. No other thread may use the pool meanwhile.
    void release();

    std::uint64_t blockSize() const { return d_blockSize; }
    std::uint64_t internalBlockSize() const { return d_internalBlockSize; }
    int chunkSize() const { return d_chunkSize; }
    Allocator* allocator() const { return d_chunks.allocator(); }

  private:
    struct alignas(8) Header {
        std::atomic<std::int32_t> d_state;
        std::atomic<Header*> d_next_p;
    };
    static_assert(sizeof(Header) <= k_HEADER_SIZE);

    static Header* headerOf(void* address)
    {
        return reinterpret_cast<Header*>(static_cast<char*>(address) - k_HEADER_SIZE);
    }
    static void* addressOf(Header* block) { return reinterpret_cast<char*>(block) + k_HEADER_SIZE; }

    // Takes a chunk of `count` blocks and pushes them all on the free list.
    // The caller holds the mutex.
    void addChunk(int count);
    void replenish();
    void push(Header* first, Header* last);

    // Drops the owner's reference of `block`: true when the block is to be
    // pushed on the free list, false when a thread still holding a transient
    // reference takes it over.
    static bool giveBack(Header* block);

    std::uint64_t d_blockSize;
    std::uint64_t d_internalBlockSize;
    int d_chunkSize;
    int d_maxBlocksPerChunk;
    GrowthStrategy d_growth;
    std::atomic<Header*> d_freeList_p{nullptr};
    BlockList d_chunks;
    Mutex d_mutex;
};

}  // namespace qvlink::foundation

#endif
