#ifndef FOUNDATION_THREADS_SCHEDULERCLOCK_H
#define FOUNDATION_THREADS_SCHEDULERCLOCK_H

// The time source of the event schedulers: it tells the current time and
// makes a dispatcher wait on its condition until an absolute time of the
// same clock.
//
// `RealTimeSchedulerClock` is the real-time clock (time since 1970-01-01
// UTC) and the default of every scheduler. `ManualSchedulerClock` stands
// still until it is moved forward by `advance` or `advanceTo`; moving it
// wakes the dispatchers that wait on it, so that a program (a test above
// all) can drive a scheduler through batches, catch-up runs and orderings
// without waiting for real time to pass.

#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/threads/condition.h"
#include "foundation/threads/mutex.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::foundation {

class ISchedulerClock {
  public:
    virtual ~ISchedulerClock();

    // The current time of this clock.
    virtual TimeInterval now() = 0;

    // Called with `mutex` locked exactly once by the caller: waits on
    // `condition` until it is signalled or this clock has reached
    // `deadline`. Returns 0 when woken, -1 when the deadline was reached.
    // The mutex is locked again on return.
    virtual int waitUntil(Condition* condition, Mutex* mutex, const TimeInterval& deadline) = 0;

    // A scheduler names the condition and mutex its dispatcher waits with
    // for its whole life, so that a clock that moves by other means than
    // the passing of real time can wake the dispatcher. Neither is called
    // with `mutex` held. The default does nothing.
    virtual void attach(Condition* condition, Mutex* mutex);
    virtual void detach(Condition* condition, Mutex* mutex);
};

// The real-time clock; the condition given to `waitUntil` must be bound to
// the real-time clock.
class RealTimeSchedulerClock final : public ISchedulerClock {
  public:
    // The process-wide instance; never destroyed.
    static RealTimeSchedulerClock* singleton();

    TimeInterval now() override;
    int waitUntil(Condition* condition, Mutex* mutex, const TimeInterval& deadline) override;
};

// A clock that moves only when told to.
class ManualSchedulerClock final : public ISchedulerClock {
  public:
    explicit ManualSchedulerClock(const TimeInterval& start = TimeInterval(),
                                  Allocator* allocator = nullptr);

    // Every attached scheduler must have been destroyed.
    ~ManualSchedulerClock() override;

    ManualSchedulerClock(const ManualSchedulerClock&) = delete;
    ManualSchedulerClock& operator=(const ManualSchedulerClock&) = delete;

    TimeInterval now() override;

    // Waits until signalled or until the clock has been moved to `deadline`
    // or beyond; never waits when it is there already.
    int waitUntil(Condition* condition, Mutex* mutex, const TimeInterval& deadline) override;

    void attach(Condition* condition, Mutex* mutex) override;
    void detach(Condition* condition, Mutex* mutex) override;

    // Moves the clock by `delta` and wakes every attached dispatcher. May be
    // called from any thread, a scheduler's callback included, but not while
    // holding an attached scheduler's mutex.
    void advance(const TimeInterval& delta);

    // Sets the clock to `time` and wakes every attached dispatcher.
    void advanceTo(const TimeInterval& time);

  private:
    struct Waiter {
        Condition* d_condition_p;
        Mutex* d_mutex_p;
    };

    void wakeAll();

    Mutex d_timeMutex;  // taken alone, never while taking another lock
    TimeInterval d_now;
    Mutex d_waitersMutex;  // taken before an attached scheduler's mutex
    std::vector<Waiter, StlAllocator<Waiter>> d_waiters;
};

}  // namespace qvlink::foundation

#endif
