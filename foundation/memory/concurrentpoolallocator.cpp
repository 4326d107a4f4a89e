#include "foundation/memory/concurrentpoolallocator.h"

#include <cstring>
#include <new>

#include "foundation/threads/threadutil.h"

namespace foundation {

namespace {

constexpr std::uint64_t k_HEADER_SIZE = 8;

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

}  // namespace

ConcurrentPoolAllocator::ConcurrentPoolAllocator(Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
{
}

ConcurrentPoolAllocator::~ConcurrentPoolAllocator()
{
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
        new (d_poolStorage) ConcurrentPool((size + 15) & ~std::uint64_t(7),
                                           GrowthStrategy::e_GEOMETRIC,
                                           ConcurrentPool::k_DEFAULT_MAX_BLOCKS_PER_CHUNK,
                                           d_allocator_p);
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
    if (size > ~std::uint64_t(0) - k_HEADER_SIZE) {
        throw std::bad_alloc();
    }
    if (d_state.load(std::memory_order_acquire) != 1) {
        initialise(size);
    }
    char* block;
    if (pool()->blockSize() < size + k_HEADER_SIZE) {
        block = static_cast<char*>(d_allocator_p->allocate(size + k_HEADER_SIZE));
        writeHeader(block, 0);
    } else {
        block = static_cast<char*>(pool()->allocate());
        writeHeader(block, k_POOLED_MAGIC);
    }
    return block + k_HEADER_SIZE;
}

void ConcurrentPoolAllocator::deallocate(void* address)
{
    if (!address) {
        return;
    }
    char* block = static_cast<char*>(address) - k_HEADER_SIZE;
    if (readHeader(block) == k_POOLED_MAGIC) {
        pool()->deallocate(block);
    } else {
        d_allocator_p->deallocate(block);
    }
}

}  // namespace foundation
