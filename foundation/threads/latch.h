#ifndef FOUNDATION_THREADS_LATCH_H
#define FOUNDATION_THREADS_LATCH_H

// A count-down latch: waiters block until the count, given at construction,
// has been counted down to 0. The count only decreases; once 0, waiters
// return at once.

#include <atomic>
#include <cstdint>

#include "foundation/threads/condition.h"
#include "foundation/threads/mutex.h"

namespace qvlink::foundation {

class Latch {
  public:
    explicit Latch(std::int32_t count);

    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    // Takes `count` from the count; the step that reaches 0 wakes every
    // waiter. Counting down past 0 stops at 0.
    void countDown(std::int32_t count);

    // `countDown(1)`.
    void arrive() { countDown(1); }

    // Waits until the count is 0.
    void wait();

  private:
    Mutex d_mutex;
    Condition d_condition;
    std::atomic<std::int32_t> d_count;
};

}  // namespace qvlink::foundation

#endif
