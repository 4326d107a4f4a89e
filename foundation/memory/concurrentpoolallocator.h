#ifndef FOUNDATION_MEMORY_CONCURRENTPOOLALLOCATOR_H
#define FOUNDATION_MEMORY_CONCURRENTPOOLALLOCATOR_H

// A thread-safe allocator whose block size is fixed by its first request:
// later requests up to that size come from a `ConcurrentPool`, larger ones
// from the backing allocator. Each block carries an 8-byte header in front
// of the caller's memory that tells the two kinds apart.

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "foundation/memory/allocator.h"
#include "foundation/memory/concurrentpool.h"

namespace qvlink::foundation {

class ConcurrentPoolAllocator : public Allocator {
  public:
    // The header value of a block that came from the pool.
    static constexpr std::int32_t k_POOLED_MAGIC = 0x111902;

    explicit ConcurrentPoolAllocator(Allocator* allocator = nullptr);
    ~ConcurrentPoolAllocator() override;

    void* allocate(std::uint64_t size) override;
    void deallocate(void* address) override;

    // The size of the first request (0 until then).
    std::uint64_t blockSize() const;

    Allocator* allocator() const { return d_allocator_p; }

  private:
    void initialise(std::uint64_t size);
    ConcurrentPool* pool() { return reinterpret_cast<ConcurrentPool*>(d_poolStorage); }

    std::atomic<int> d_state{0};  // 0 not initialised, -1 being initialised, 1 initialised
    alignas(ConcurrentPool) unsigned char d_poolStorage[sizeof(ConcurrentPool)];
    std::uint64_t d_blockSize = 0;
    Allocator* d_allocator_p;
};

// Adapts a shared `ConcurrentPoolAllocator` to the standard library's
// allocator requirements while holding a share of the pool: the ownership
// record of an object made with `std::allocate_shared` keeps a copy of the
// allocator, so the pool lives until the object's block has been given back
// (objects may outlive whoever made the pool).
template <class T>
class SharedPoolStlAllocator {
  public:
    using value_type = T;

    explicit SharedPoolStlAllocator(std::shared_ptr<ConcurrentPoolAllocator> pool) noexcept
    : d_pool(std::move(pool))
    {
    }
    template <class U>
    SharedPoolStlAllocator(const SharedPoolStlAllocator<U>& other) noexcept : d_pool(other.pool())
    {
    }

    T* allocate(std::size_t n)
    {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(d_pool->allocate(std::uint64_t(n) * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { d_pool->deallocate(p); }

    const std::shared_ptr<ConcurrentPoolAllocator>& pool() const noexcept { return d_pool; }

    template <class U>
    bool operator==(const SharedPoolStlAllocator<U>& other) const noexcept
    {
        return d_pool == other.pool();
    }

  private:
    std::shared_ptr<ConcurrentPoolAllocator> d_pool;
};

}  // namespace qvlink::foundation

#endif
