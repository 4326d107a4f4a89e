#include "foundation/memory/multipoolallocator.h"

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

// 0 for 1..8 bytes, 1 for 9..16, 2 for 17..32, ...: the highest set bit of
// 2k - 1 with k = ceil(size / 8).
int poolIndex(std::uint64_t size)
{
    const std::uint32_t k = static_cast<std::uint32_t>((size + 7) / 8);
    return 31 - std::countl_zero(2 * k - 1);
}

}  // namespace

Multipool::Multipool(int numPools, Allocator* allocator)
: d_pools_p(nullptr)
, d_numPools(numPools)
, d_maxPooledSize(std::uint64_t(8) << (numPools - 1))
, d_largeBlocks(AllocatorDefaults::choose(allocator))
, d_allocator_p(AllocatorDefaults::choose(allocator))
{
    QV_ASSERT_OPT(numPools >= 1 && numPools <= k_MAX_NUM_POOLS);
    d_pools_p = static_cast<Pool*>(d_allocator_p->allocate(sizeof(Pool) * numPools));
    for (int i = 0; i < numPools; ++i) {
        new (d_pools_p + i) Pool((std::uint64_t(8) << i) + k_HEADER_SIZE,
                                 GrowthStrategy::e_GEOMETRIC, Pool::k_DEFAULT_MAX_BLOCKS_PER_CHUNK,
                                 d_allocator_p);
    }
}

Multipool::~Multipool()
{
    release();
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
    char* block;
    if (size > d_maxPooledSize) {
        if (size > ~std::uint64_t(0) - k_HEADER_SIZE) {
            throw std::bad_alloc();
        }
        block = static_cast<char*>(d_largeBlocks.allocate(size + k_HEADER_SIZE));
        writeHeader(block, k_LARGE_BLOCK);
    } else {
        const int index = poolIndex(size);
        block = static_cast<char*>(d_pools_p[index].allocate());
        writeHeader(block, index);
    }
    return block + k_HEADER_SIZE;
}

void Multipool::deallocate(void* address)
{
    if (!address) {
        return;
    }
    char* block = static_cast<char*>(address) - k_HEADER_SIZE;
    const std::int32_t index = readHeader(block);
    if (index == k_LARGE_BLOCK) {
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
    QV_ASSERT_OPT(size <= d_maxPooledSize);
    d_pools_p[poolIndex(size)].reserveCapacity(numBlocks);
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

}  // namespace foundation
