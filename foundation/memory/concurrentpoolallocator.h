#ifndef FOUNDATION_MEMORY_CONCURRENTPOOLALLOCATOR_H
#define FOUNDATION_MEMORY_CONCURRENTPOOLALLOCATOR_H

// A thread-safe allocator whose block size is fixed by its first request:
// later requests up to that size come from a `ConcurrentPool`, larger ones
// from the backing allocator. Each block carries an 8-byte header in front
// of the caller's memory that tells the two kinds apart.

#include <atomic>
#include <cstdint>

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

}  // namespace qvlink::foundation

#endif
