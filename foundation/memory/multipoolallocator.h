#ifndef FOUNDATION_MEMORY_MULTIPOOLALLOCATOR_H
#define FOUNDATION_MEMORY_MULTIPOOLALLOCATOR_H

// A single-threaded managed allocator that sorts requests into power-of-two
// size classes (8, 16, 32, ... bytes), each served by a `Pool`, and serves
// larger requests as individually freed large blocks. An 8-byte header in
// front of the caller's memory names the pool of the block (-1 for a large
// block), so `deallocate` needs no size. While a pooled block is free, its
// first 8 bytes (header included) hold the pool's free-list link.

#include <cstdint>

#include "foundation/memory/allocator.h"
#include "foundation/memory/blocklist.h"
#include "foundation/memory/pool.h"

namespace qvlink::foundation {

class Multipool {
  public:
    static constexpr int k_MAX_NUM_POOLS = 28;

    // `numPools` from 1 to k_MAX_NUM_POOLS; pool i serves requests of
    // 8 x 2^(i-1) + 1 up to 8 x 2^i bytes.
    Multipool(int numPools, Allocator* allocator = nullptr);
    ~Multipool();
    Multipool(const Multipool&) = delete;
    Multipool& operator=(const Multipool&) = delete;

    void* allocate(std::uint64_t size);
    void deallocate(void* address);

    // Gives back every block; the chunk size each pool has grown to is kept.
    void release();

    // Makes sure `numBlocks` requests of `size` bytes (at most
    // `maxPooledSize()`) need no backing allocation; nothing for size 0.
    void reserveCapacity(std::uint64_t size, int numBlocks);

    int numPools() const { return d_numPools; }
    std::uint64_t maxPooledSize() const { return d_maxPooledSize; }
    const Pool& pool(int index) const { return d_pools_p[index]; }
    Allocator* allocator() const { return d_allocator_p; }

  private:
    Pool* d_pools_p;
    int d_numPools;
    std::uint64_t d_maxPooledSize;
    DeletableBlockList d_largeBlocks;
    Allocator* d_allocator_p;
};

class MultipoolAllocator : public ManagedAllocator {
  public:
    // The number of pools of every multipool allocator of the system:
    // classes up to 16384 bytes.
    static constexpr int k_STANDARD_NUM_POOLS = 12;

    explicit MultipoolAllocator(int numPools = k_STANDARD_NUM_POOLS, Allocator* allocator = nullptr);
    ~MultipoolAllocator() override;

    void* allocate(std::uint64_t size) override { return d_multipool.allocate(size); }
    void deallocate(void* address) override { d_multipool.deallocate(address); }
    void release() override;

    void reserveCapacity(std::uint64_t size, int numBlocks)
    {
        d_multipool.reserveCapacity(size, numBlocks);
    }

    Multipool& multipool() { return d_multipool; }

  private:
    Multipool d_multipool;
};

}  // namespace qvlink::foundation

#endif
