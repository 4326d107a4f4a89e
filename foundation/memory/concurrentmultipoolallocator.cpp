#include "foundation/memory/concurrentmultipoolallocator.h"

#include <bit>
#include <cstring>
#include <new>

#include "foundation/system/assert.h"

namespace foundation {

namespace {

constexpr std::uint64_t k_HEADER_SIZE = 8;
constexpr std::int32_t k_LARGE_BLOCK = -1;

void writeHeader(void* block, std::int32_t value)
{
    std::memcpy(block, &value, sizeof value);
}

std::int32_t readHeader(const void* block)
{
    std::int32_t value;
    std::memcpy(&value, block, sizeof value);
    return value;
}

// 0 for 1..8 bytes, 1 for 9..16, 2 for 17..32, ...
int poolIndex(std::uint64_t size)
{
    const std::uint32_t k = static_cast<std::uint32_t>((size + 7) / 8);
    return 31 - std::countl_zero(2 * k - 1);
}

}  // namespace

ConcurrentMultipoolAllocator::ConcurrentMultipoolAllocator(Allocator* allocator)
: ConcurrentMultipoolAllocator(k_DEFAULT_NUM_POOLS, allocator)
{
}

ConcurrentMultipoolAllocator::ConcurrentMultipoolAllocator(int numPools, Allocator* allocator)
: d_numPools(numPools)
, d_maxPooledSize(std::uint64_t(8) << (numPools - 1))
, d_largeBlocks(AllocatorDefaults::choose(allocator))
, d_adapter(&d_mutex, AllocatorDefaults::choose(allocator))
{
    QV_ASSERT_OPT(numPools >= 1 && numPools <= k_MAX_NUM_POOLS);
    d_pools_p = static_cast<ConcurrentPool*>(d_adapter.allocate(sizeof(ConcurrentPool) * numPools));
    for (int i = 0; i < numPools; ++i) {
        new (d_pools_p + i) ConcurrentPool((std::uint64_t(8) << i) + k_HEADER_SIZE,
                                           GrowthStrategy::e_GEOMETRIC,
                                           ConcurrentPool::k_DEFAULT_MAX_BLOCKS_PER_CHUNK,
                                           &d_adapter);
    }
}

ConcurrentMultipoolAllocator::~ConcurrentMultipoolAllocator()
{
    {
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
    if (size > ~std::uint64_t(0) - k_HEADER_SIZE) {
        throw std::bad_alloc();
    }
    char* block;
    if (size <= d_maxPooledSize) {
        const int index = poolIndex(size);
        block = static_cast<char*>(d_pools_p[index].allocate());
        writeHeader(block, index);
    } else {
        {
            LockGuard guard(&d_mutex);
            block = static_cast<char*>(d_largeBlocks.allocate(size + k_HEADER_SIZE));
        }
        writeHeader(block, k_LARGE_BLOCK);
    }
    return block + k_HEADER_SIZE;
}

void ConcurrentMultipoolAllocator::deallocate(void* address)
{
    if (!address) {
        return;
    }
    char* block = static_cast<char*>(address) - k_HEADER_SIZE;
    const std::int32_t index = readHeader(block);
    if (index == k_LARGE_BLOCK) {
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
    LockGuard guard(&d_mutex);
    d_largeBlocks.release();
}

}  // namespace foundation
