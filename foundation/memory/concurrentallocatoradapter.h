#ifndef FOUNDATION_MEMORY_CONCURRENTALLOCATORADAPTER_H
#define FOUNDATION_MEMORY_CONCURRENTALLOCATORADAPTER_H

// Serialises an allocator with a mutex, so that an allocator that is not
// thread-safe can serve several threads.

#include <cstdint>

#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"

namespace qvlink::foundation {

class ConcurrentAllocatorAdapter : public Allocator {
  public:
    // A null `mutex` means no locking; a null `allocator` the default.
    explicit ConcurrentAllocatorAdapter(Mutex* mutex, Allocator* allocator = nullptr);
    ~ConcurrentAllocatorAdapter() override;

    void* allocate(std::uint64_t size) override;
    void deallocate(void* address) override;

    Mutex* mutex() const { return d_mutex_p; }
    Allocator* allocator() const { return d_allocator_p; }

  private:
    Mutex* d_mutex_p;
    Allocator* d_allocator_p;
};

}  // namespace qvlink::foundation

#endif
