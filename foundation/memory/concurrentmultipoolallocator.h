#ifndef FOUNDATION_MEMORY_CONCURRENTMULTIPOOLALLOCATOR_H
#define FOUNDATION_MEMORY_CONCURRENTMULTIPOOLALLOCATOR_H

// A thread-safe managed allocator with one `ConcurrentPool` per power-of-two
// size class (8, 16, 32, ... bytes) and a list of large blocks for larger
// requests. An 8-byte header in front of the caller's memory names the pool
// of the block (or -1 for a large block), so `deallocate` needs no size.
//
// Lock order: a pool's mutex may be held while the multipool's mutex is
// taken (every chunk of a pool comes through the adapter), never the
// reverse.

#include <cstdint>

#include "foundation/memory/allocator.h"
#include "foundation/memory/blocklist.h"
#include "foundation/memory/concurrentallocatoradapter.h"
#include "foundation/memory/concurrentpool.h"

namespace qvlink::foundation {

class ConcurrentMultipoolAllocator : public ManagedAllocator {
  public:
    static constexpr int k_DEFAULT_NUM_POOLS = 10;
    static constexpr int k_MAX_NUM_POOLS = 28;

    // 10 pools: classes up to 4096 bytes.
    explicit ConcurrentMultipoolAllocator(Allocator* allocator = nullptr);
    // `numPools` from 1 to k_MAX_NUM_POOLS.
    ConcurrentMultipoolAllocator(int numPools, Allocator* allocator);
    ~ConcurrentMultipoolAllocator() override;

    void* allocate(std::uint64_t size) override;
    void deallocate(void* address) override;
    void release() override;

    int numPools() const { return d_numPools; }
    std::uint64_t maxPooledSize() const { return d_maxPooledSize; }
    // The pool of class `index` (for inspection).
    const ConcurrentPool& pool(int index) const { return d_pools_p[index]; }

  private:
    ConcurrentPool* d_pools_p = nullptr;
    int d_numPools;
    std::uint64_t d_maxPooledSize;
    DeletableBlockList d_largeBlocks;
    Mutex d_mutex;
    ConcurrentAllocatorAdapter d_adapter;
};

}  // namespace qvlink::foundation

#endif
