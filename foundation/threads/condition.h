#ifndef FOUNDATION_THREADS_CONDITION_H
#define FOUNDATION_THREADS_CONDITION_H

// A condition variable built from generations of waiters, each with a
// semaphore of its own. A signal or broadcast wakes only threads that were
// waiting when it was given: later waiters form a new generation and cannot
// take an earlier wake-up, and a signal with no waiter leaves nothing behind.
// A wait returns only for a wake-up granted to its generation (there are no
// spurious wake-ups) or, for a timed wait, when its deadline has passed.
//
// Every waiting operation takes the caller's `Mutex`, locked exactly once by
// the caller; it is unlocked while waiting and locked again before return.

#include <cstdint>

#include "foundation/memory/allocator.h"
#include "foundation/platform/threads.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/semaphore.h"
#include "foundation/time/systemtime.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::foundation {

class Condition {
  public:
    // Timed waits take their deadlines on `clockType`; the generation
    // records come from `allocator` (null means the default allocator).
    explicit Condition(ClockType clockType = e_REALTIME, Allocator* allocator = nullptr);

    // No thread may be waiting.
    ~Condition();

    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    // Waits until woken by `signal` or `broadcast`. Returns 0.
    int wait(Mutex* mutex);

    // Waits until woken or until `deadline` (absolute, on this condition's
    // clock) has passed: 0 when woken, -1 after the time ran out. A waiter
    // granted a wake-up as its time runs out counts as woken.
    int timedWait(Mutex* mutex, const TimeInterval& deadline);

    // Wakes at most one waiting thread.
    void signal();

    // Wakes every thread waiting at the time of the call.
    void broadcast();

    ClockType clockType() const { return static_cast<ClockType>(d_clockType); }

  private:
    struct Generation {
        explicit Generation(ClockType clockType)
        : d_semaphore(clockType)
        {
        }

        std::int32_t d_waiters = 0;
        std::int32_t d_granted = 0;  // wake-ups granted and not yet taken
        Semaphore d_semaphore;
        Generation* d_next_p = nullptr;
    };

    // Under `d_lock`: the generation new waiters join, made when needed.
    Generation* joinCurrentGeneration();

    // Under `d_lock`: keeps a generation whose last waiter has left.
    void recycle(Generation* generation);

    platform::CriticalSection d_lock;
    Generation* d_signalGeneration_p = nullptr;   // oldest with waiters to wake
    Generation* d_currentGeneration_p = nullptr;  // the one new waiters join
    Generation* d_freeList_p = nullptr;
    std::int32_t d_clockType;
    Allocator* d_allocator_p;
};

}  // namespace qvlink::foundation

#endif
