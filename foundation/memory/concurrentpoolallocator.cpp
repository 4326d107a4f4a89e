/*
 * The first non-zero request builds a pool inside the object, with blocks sized for that request.
 * d_state is the gate: one thread moves it from 0 to -1 and builds, while others yield until it
 * reads 1. From then on a request goes to the pool if it fits and to the backing allocator
 * otherwise, and the stamped header tells deallocate which of them to use.
 */
#include "foundation/memory/concurrentpoolallocator.h"

#include <new>

#include "foundation/memory/blockheaderutil.h"
#include "foundation/threads/threadutil.h"

namespace qvlink::foundation {

ConcurrentPoolAllocator::ConcurrentPoolAllocator(Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
{
}

ConcurrentPoolAllocator::~ConcurrentPoolAllocator()
{
    // In any other state d_poolStorage is raw bytes with no pool to destroy.
    if (d_state.load(std::memory_order_acquire) == 1) {
        pool()->~ConcurrentPool();
    }
}

std::uint64_t ConcurrentPoolAllocator::blockSize() const
{
    return d_state.load(std::memory_order_acquire) == 1 ? d_blockSize : 0;
}

void ConcurrentPoolAllocator::initialise(std::uint64_t size)
{
    int expected = 0;
    if (d_state.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
        d_blockSize = size;
        // Adds the 8-byte header and rounds up to 8: a first request of 20 gives blocks of 32.
        new (d_poolStorage) ConcurrentPool((size + 15) & ~std::uint64_t(7),
                                           GrowthStrategy::e_GEOMETRIC,
                                           ConcurrentPool::k_DEFAULT_MAX_BLOCKS_PER_CHUNK,
                                           d_allocator_p);
        // The release store publishes the pool and d_blockSize to threads that load 1 with
        // acquire.
        d_state.store(1, std::memory_order_release);
        return;
    }
    while (d_state.load(std::memory_order_acquire) == -1) {
        ThreadUtil::yield();
    }
}

void* ConcurrentPoolAllocator::allocate(std::uint64_t size)
{
    if (size == 0) {
        return nullptr;
    }
    const std::uint64_t blockSize = BlockHeaderUtil::sizeWithHeader(size);
    if (d_state.load(std::memory_order_acquire) != 1) {
        initialise(size);
    }
    // Checked even after initialise, as another thread's smaller request may have set the block
    // size.
    if (pool()->blockSize() < blockSize) {
        return BlockHeaderUtil::stamp(d_allocator_p->allocate(blockSize), 0);
    }
    return BlockHeaderUtil::stamp(pool()->allocate(), k_POOLED_MAGIC);
}

void ConcurrentPoolAllocator::deallocate(void* address)
{
    if (!address) {
        return;
    }
    void* block = BlockHeaderUtil::blockOf(address);
    if (BlockHeaderUtil::read(block) == k_POOLED_MAGIC) {
        pool()->deallocate(block);
    } else {
        d_allocator_p->deallocate(block);
    }
}

}  // namespace qvlink::foundation
