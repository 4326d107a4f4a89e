/*
 * Supplies the time and a wait with a deadline, either from the system or from a stored value
 * moved by hand. For the manual clock, `attach` registers a condition with its mutex; a change of
 * time is stored first, and `wakeAll` then broadcasts to each registered pair so that `waitUntil`
 * compares again.
 */
#include "foundation/threads/schedulerclock.h"

#include <algorithm>
#include <new>

#include "foundation/system/assert.h"
#include "foundation/time/systemtime.h"

namespace qvlink::foundation {

// ---------------------------------------------------------------------------
// ISchedulerClock

ISchedulerClock::~ISchedulerClock() = default;

void ISchedulerClock::attach(Condition*, Mutex*)
{
}

void ISchedulerClock::detach(Condition*, Mutex*)
{
}

// ---------------------------------------------------------------------------
// RealTimeSchedulerClock

RealTimeSchedulerClock* RealTimeSchedulerClock::singleton()
{
    alignas(RealTimeSchedulerClock) static unsigned char storage[sizeof(RealTimeSchedulerClock)];
    // Placement into static storage means no destructor runs at exit; the pointer is initialised
    // once even when several threads make the first call together.
    static RealTimeSchedulerClock* const instance = new (storage) RealTimeSchedulerClock();
    return instance;
}

TimeInterval RealTimeSchedulerClock::now()
{
    return SystemTime::now(e_REALTIME);
}

int RealTimeSchedulerClock::waitUntil(Condition* condition, Mutex* mutex,
                                      const TimeInterval& deadline)
{
    QV_ASSERT_OPT(condition->clockType() == e_REALTIME);
    return condition->timedWait(mutex, deadline);
}

// ---------------------------------------------------------------------------
// ManualSchedulerClock

ManualSchedulerClock::ManualSchedulerClock(const TimeInterval& start, Allocator* allocator)
: d_now(start)
, d_waiters(StlAllocator<Waiter>(allocator))
{
}

ManualSchedulerClock::~ManualSchedulerClock()
{
    QV_ASSERT_OPT(d_waiters.empty());
}

TimeInterval ManualSchedulerClock::now()
{
    LockGuard guard(&d_timeMutex);
    return d_now;
}

int ManualSchedulerClock::waitUntil(Condition* condition, Mutex* mutex,
                                    const TimeInterval& deadline)
{
    // The caller holds `mutex`, and `advance` moves the time before it takes
    // that mutex to wake the waiters: either the move is seen here, or the
    // caller is waiting on the condition by the time the wake-up comes.
    if (now() >= deadline) {
        return -1;
    }
    condition->wait(mutex);
    // The time decides, not the cause of the wake-up: at time 5 with deadline 10, advancing by 3
    // gives 0 and advancing by 5 gives -1.
    return now() >= deadline ? -1 : 0;
}

void ManualSchedulerClock::attach(Condition* condition, Mutex* mutex)
{
    LockGuard guard(&d_waitersMutex);
    d_waiters.push_back(Waiter{condition, mutex});
}

void ManualSchedulerClock::detach(Condition* condition, Mutex* mutex)
{
    LockGuard guard(&d_waitersMutex);
    const auto it = std::find_if(d_waiters.begin(), d_waiters.end(), [&](const Waiter& waiter) {
        return waiter.d_condition_p == condition && waiter.d_mutex_p == mutex;
    });
    // An unknown pair is ignored; a pair attached twice needs two detaches.
    if (it != d_waiters.end()) {
        d_waiters.erase(it);
    }
}

void ManualSchedulerClock::advance(const TimeInterval& delta)
{
    {
        // The time mutex is released before `wakeAll`, because `waitUntil` takes it through `now`
        // while holding the waiter's mutex; keeping it here could deadlock.
        LockGuard guard(&d_timeMutex);
        d_now.addInterval(delta.seconds(), delta.nanoseconds());
    }
    wakeAll();
}

void ManualSchedulerClock::advanceTo(const TimeInterval& time)
{
    {
        LockGuard guard(&d_timeMutex);
        // An earlier time is stored as well and moves the clock back.
        d_now = time;
    }
    wakeAll();
}

void ManualSchedulerClock::wakeAll()
{
    // Held for the whole loop, so `detach` cannot return while its condition is still being
    // broadcast to.
    LockGuard guard(&d_waitersMutex);
    for (const Waiter& waiter : d_waiters) {
        LockGuard waiterGuard(waiter.d_mutex_p);
        waiter.d_condition_p->broadcast();
    }
}

}  // namespace qvlink::foundation
