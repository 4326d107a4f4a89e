#include "foundation/memory/concurrentpool.h"

#include <algorithm>
#include <new>

#include "foundation/system/assert.h"

namespace qvlink::foundation {

ConcurrentPool::ConcurrentPool(std::uint64_t blockSize, Allocator* allocator)
: ConcurrentPool(blockSize, GrowthStrategy::e_GEOMETRIC, k_DEFAULT_MAX_BLOCKS_PER_CHUNK, allocator)
{
}

ConcurrentPool::ConcurrentPool(std::uint64_t blockSize, GrowthStrategy growth,
                               int maxBlocksPerChunk, Allocator* allocator)
: d_blockSize(blockSize)
, d_internalBlockSize((blockSize + k_HEADER_SIZE + 7) & ~std::uint64_t(7))
, d_chunkSize(growth == GrowthStrategy::e_GEOMETRIC ? 1 : maxBlocksPerChunk)
, d_maxBlocksPerChunk(maxBlocksPerChunk)
, d_growth(growth)
, d_chunks(allocator)
{
    QV_ASSERT_OPT(maxBlocksPerChunk > 0);
}

ConcurrentPool::~ConcurrentPool()
{
    release();
}

void ConcurrentPool::push(Header* first, Header* last)
{
    Header* head = d_freeList_p.load(std::memory_order_relaxed);
    do {
        last->d_next_p.store(head, std::memory_order_relaxed);
    } while (!d_freeList_p.compare_exchange_weak(head, first, std::memory_order_release,
                                                 std::memory_order_relaxed));
}

void ConcurrentPool::addChunk(int count)
{
    char* chunk = static_cast<char*>(d_chunks.allocate(d_internalBlockSize * count));
    Header* first = nullptr;
    Header* previous = nullptr;
    for (int i = 0; i < count; ++i) {
        Header* block = new (chunk + d_internalBlockSize * i) Header;
        block->d_state.store(0, std::memory_order_relaxed);
        block->d_next_p.store(nullptr, std::memory_order_relaxed);
        if (previous) {
            previous->d_next_p.store(block, std::memory_order_relaxed);
        } else {
            first = block;
        }
        previous = block;
    }
    push(first, previous);
}

void ConcurrentPool::replenish()
{
    addChunk(d_chunkSize);
    if (d_growth == GrowthStrategy::e_GEOMETRIC && d_chunkSize < d_maxBlocksPerChunk) {
        d_chunkSize = std::min(d_maxBlocksPerChunk, 2 * d_chunkSize);
    }
}

void* ConcurrentPool::allocate()
{
    for (;;) {
        Header* block = d_freeList_p.load(std::memory_order_acquire);
        if (!block) {
            LockGuard guard(&d_mutex);
            if (!d_freeList_p.load(std::memory_order_acquire)) {
                replenish();
            }
            continue;
        }
        if (block->d_state.fetch_add(2, std::memory_order_acq_rel) != 0) {
            // Another thread is touching this block: give the head a few
            // chances to move on before competing for it.
            for (int i = 0; i < 3; ++i) {
                if (d_freeList_p.load(std::memory_order_acquire) != block) {
                    break;
                }
            }
        }
        Header* expected = block;
        if (d_freeList_p.load(std::memory_order_acquire) == block &&
            d_freeList_p.compare_exchange_strong(expected,
                                                 block->d_next_p.load(std::memory_order_acquire),
                                                 std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
            return addressOf(block);  // the block keeps the 2 as its owner's reference
        }
        // Drop the transient reference, or take the block over when its owner
        // gave it back meanwhile.
        std::int32_t state = block->d_state.load(std::memory_order_acquire);
        for (;;) {
            if (state & 1) {
                if (block->d_state.compare_exchange_weak(state, state & ~1,
                                                         std::memory_order_acq_rel,
                                                         std::memory_order_acquire)) {
                    return addressOf(block);
                }
            } else if (block->d_state.compare_exchange_weak(state, state - 2,
                                                            std::memory_order_acq_rel,
                                                            std::memory_order_acquire)) {
                break;
            }
        }
    }
}

bool ConcurrentPool::giveBack(Header* block)
{
    std::int32_t state = block->d_state.load(std::memory_order_acquire);
    for (;;) {
        if (state == 2) {
            if (block->d_state.compare_exchange_weak(state, 0, std::memory_order_acq_rel,
                                                     std::memory_order_acquire)) {
                return true;
            }
        } else if (block->d_state.compare_exchange_weak(state, state - 1,
                                                        std::memory_order_acq_rel,
                                                        std::memory_order_acquire)) {
            return false;  // marked given back: the last transient holder takes it over
        }
    }
}

void ConcurrentPool::deallocate(void* address)
{
    if (!address) {
        return;
    }
    Header* block = headerOf(address);
    if (giveBack(block)) {
        push(block, block);
    }
}

void ConcurrentPool::reserveCapacity(int n)
{
    LockGuard guard(&d_mutex);
    // The detached blocks are taken as if popped and given back one by one.
    // A thread that was popping one of them (it holds a transient reference
    // and may have read the block's link already) takes that block over;
    // pushing it back would change the link under that thread, whose pop
    // would then cut off the blocks pushed meanwhile. The others are chained
    // again and pushed back.
    Header* block = d_freeList_p.exchange(nullptr, std::memory_order_acq_rel);
    Header* first = nullptr;
    Header* last = nullptr;
    while (block) {
        Header* const next = block->d_next_p.load(std::memory_order_acquire);
        block->d_state.fetch_add(2, std::memory_order_acq_rel);
        if (giveBack(block)) {
            if (last) {
                last->d_next_p.store(block, std::memory_order_relaxed);
            } else {
                first = block;
            }
            last = block;
            --n;
        }
        block = next;
    }
    if (first) {
        push(first, last);
    }
    if (n > 0) {
        addChunk(n);
    }
}

void ConcurrentPool::release()
{
    LockGuard guard(&d_mutex);
    d_freeList_p.store(nullptr, std::memory_order_release);
    d_chunks.release();
}

}  // namespace qvlink::foundation
