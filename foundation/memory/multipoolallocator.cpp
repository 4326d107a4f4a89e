/*
 * Multipool does the work, and MultipoolAllocator wraps it in the managed allocator interface. A
 * request is matched to a pool or to the large-block list by its size, and the index stamped in
 * front of the memory sends it back the same way. Nothing here locks. Releasing keeps the pools
 * themselves constructed, so the object can go on serving requests.
 */
#include "foundation/memory/multipoolallocator.h"

#include <new>

#include "foundation/memory/blockheaderutil.h"
#include "foundation/system/assert.h"

namespace qvlink::foundation {

Multipool::Multipool(int numPools, Allocator* allocator)
: d_pools_p(nullptr)
, d_numPools(numPools)
, d_maxPooledSize(MultipoolSizeClass::maxPooledSize(numPools))
, d_largeBlocks(AllocatorDefaults::choose(allocator))
, d_allocator_p(AllocatorDefaults::choose(allocator))
{
    QV_ASSERT_OPT(numPools >= 1 && numPools <= k_MAX_NUM_POOLS);
    d_pools_p = static_cast<Pool*>(d_allocator_p->allocate(sizeof(Pool) * numPools));
    for (int i = 0; i < numPools; ++i) {
        new (d_pools_p + i) Pool(MultipoolSizeClass::poolBlockSize(i), GrowthStrategy::e_GEOMETRIC,
                                 Pool::k_DEFAULT_MAX_BLOCKS_PER_CHUNK, d_allocator_p);
    }
}

Multipool::~Multipool()
{
    release();
    // The pools were built in place in raw storage, so they are destroyed by hand before that
    // storage is given back.
    for (int i = 0; i < d_numPools; ++i) {
        d_pools_p[i].~Pool();
    }
    d_allocator_p->deallocate(d_pools_p);
}

void* Multipool::allocate(std::uint64_t size)
{
    if (size == 0) {
        return nullptr;
    }
    if (size > d_maxPooledSize) {
        void* block = d_largeBlocks.allocate(BlockHeaderUtil::sizeWithHeader(size));
        return BlockHeaderUtil::stamp(block, MultipoolSizeClass::k_LARGE_BLOCK);
    }
    // Sizes 9 to 16 give index 1, and 17 to 32 give index 2.
    const int index = MultipoolSizeClass::poolIndex(size);
    return BlockHeaderUtil::stamp(d_pools_p[index].allocate(), index);
}

void Multipool::deallocate(void* address)
{
    if (!address) {
        return;
    }
    void* block = BlockHeaderUtil::blockOf(address);
    // Read before the block is given back, because the pool's free-list link then overwrites the
    // header.
    const std::int32_t index = BlockHeaderUtil::read(block);
    if (index == MultipoolSizeClass::k_LARGE_BLOCK) {
        d_largeBlocks.deallocate(block);
    } else {
        d_pools_p[index].deallocate(block);
    }
}

void Multipool::release()
{
    for (int i = 0; i < d_numPools; ++i) {
        d_pools_p[i].release();
    }
    d_largeBlocks.release();
}

void Multipool::reserveCapacity(std::uint64_t size, int numBlocks)
{
    if (size == 0) {
        return;
    }
    // Larger sizes have no pool to reserve in.
    QV_ASSERT_OPT(size <= d_maxPooledSize);
    // The reserve belongs to the whole class: blocks reserved for size 20 also serve any request
    // from 17 to 32.
    d_pools_p[MultipoolSizeClass::poolIndex(size)].reserveCapacity(numBlocks);
}

MultipoolAllocator::MultipoolAllocator(int numPools, Allocator* allocator)
: d_multipool(numPools, allocator)
{
}

MultipoolAllocator::~MultipoolAllocator() = default;

void MultipoolAllocator::release()
{
    d_multipool.release();
}

}  // namespace qvlink::foundation
