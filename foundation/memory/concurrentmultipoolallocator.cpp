/*
 * Requests are routed by size: small ones to the pool of their class, the rest to a list of large
 * blocks guarded by d_mutex. The pools draw their chunks through d_adapter, which locks the same
 * d_mutex, so both paths take turns at the backing allocator. The class index stamped on
 * allocation is what later leads deallocate back to the right owner.
 */
#include "foundation/memory/concurrentmultipoolallocator.h"

#include <new>

#include "foundation/memory/blockheaderutil.h"
#include "foundation/system/assert.h"

namespace qvlink::foundation {

ConcurrentMultipoolAllocator::ConcurrentMultipoolAllocator(Allocator* allocator)
: ConcurrentMultipoolAllocator(k_DEFAULT_NUM_POOLS, allocator)
{
}

ConcurrentMultipoolAllocator::ConcurrentMultipoolAllocator(int numPools, Allocator* allocator)
: d_numPools(numPools)
, d_maxPooledSize(MultipoolSizeClass::maxPooledSize(numPools))
, d_largeBlocks(AllocatorDefaults::choose(allocator))
, d_adapter(&d_mutex, AllocatorDefaults::choose(allocator))
{
    QV_ASSERT_OPT(numPools >= 1 && numPools <= k_MAX_NUM_POOLS);
    // This is raw storage; the loop constructs each pool in place, and the destructor has to
    // destroy them one by one.
    d_pools_p = static_cast<ConcurrentPool*>(d_adapter.allocate(sizeof(ConcurrentPool) * numPools));
    for (int i = 0; i < numPools; ++i) {
        new (d_pools_p + i) ConcurrentPool(MultipoolSizeClass::poolBlockSize(i),
                                           GrowthStrategy::e_GEOMETRIC,
                                           ConcurrentPool::k_DEFAULT_MAX_BLOCKS_PER_CHUNK,
                                           &d_adapter);
    }
}

ConcurrentMultipoolAllocator::~ConcurrentMultipoolAllocator()
{
    {
        // The inner scope ends the lock before the pools are destroyed, because they return their
        // chunks through the adapter, which locks d_mutex itself.
        LockGuard guard(&d_mutex);
        d_largeBlocks.release();
    }
    for (int i = 0; i < d_numPools; ++i) {
        d_pools_p[i].~ConcurrentPool();
    }
    d_adapter.deallocate(d_pools_p);
}

void* ConcurrentMultipoolAllocator::allocate(std::uint64_t size)
{
    if (size == 0) {
        return nullptr;
    }
    if (size <= d_maxPooledSize) {
        const int index = MultipoolSizeClass::poolIndex(size);
        return BlockHeaderUtil::stamp(d_pools_p[index].allocate(), index);
    }
    const std::uint64_t blockSize = BlockHeaderUtil::sizeWithHeader(size);
    void* block;
    {
        LockGuard guard(&d_mutex);
        block = d_largeBlocks.allocate(blockSize);
    }
    // Stamping needs no lock, as the block already belongs to this thread alone.
    return BlockHeaderUtil::stamp(block, MultipoolSizeClass::k_LARGE_BLOCK);
}

void ConcurrentMultipoolAllocator::deallocate(void* address)
{
    if (!address) {
        return;
    }
    void* block = BlockHeaderUtil::blockOf(address);
    const std::int32_t index = BlockHeaderUtil::read(block);
    if (index == MultipoolSizeClass::k_LARGE_BLOCK) {
        LockGuard guard(&d_mutex);
        d_largeBlocks.deallocate(block);
        return;
    }
    d_pools_p[index].deallocate(block);
}

void ConcurrentMultipoolAllocator::release()
{
    for (int i = 0; i < d_numPools; ++i) {
        d_pools_p[i].release();
    }
    // Locked only after the loop, since each pool's release takes d_mutex through the adapter.
    LockGuard guard(&d_mutex);
    d_largeBlocks.release();
}

}  // namespace qvlink::foundation
