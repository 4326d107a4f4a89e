#ifndef FOUNDATION_THREADS_COUNTEDSEMAPHORE_H
#define FOUNDATION_THREADS_COUNTEDSEMAPHORE_H

// A system semaphore behind a signed count, so that the system object is
// touched only when a thread really sleeps: a post that comes before its
// wait costs no system call on either side.

#include <atomic>
#include <cstdint>

#include "foundation/platform/threads.h"

namespace qvlink::foundation {

class CountedSemaphore {
  public:
    CountedSemaphore() noexcept
    : d_semaphore(0)
    {
    }

    CountedSemaphore(const CountedSemaphore&) = delete;
    CountedSemaphore& operator=(const CountedSemaphore&) = delete;

    // Adds one to the count; wakes a sleeping waiter when there is one.
    void post() noexcept
    {
        if (d_count.fetch_add(1) + 1 <= 0) {
            d_semaphore.release(1);
        }
    }

    // Takes one from the count; sleeps when nothing was posted.
    void wait() noexcept
    {
        if (d_count.fetch_sub(1) - 1 < 0) {
            d_semaphore.wait();
        }
    }

  private:
    platform::SystemSemaphore d_semaphore;
    std::atomic<std::int32_t> d_count{0};
};

}  // namespace qvlink::foundation

#endif
