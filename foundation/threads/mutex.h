#ifndef FOUNDATION_THREADS_MUTEX_H
#define FOUNDATION_THREADS_MUTEX_H

// The lock every long-lived component guards its state with. It has the
// semantics of a critical section: the thread that holds it may lock it
// again and must unlock it as many times. There is no try-lock.

#include "foundation/platform/threads.h"

namespace qvlink::foundation {

class Mutex {
  public:
    Mutex() noexcept = default;

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() noexcept { d_section.lock(); }
    void unlock() noexcept { d_section.unlock(); }

  private:
    platform::CriticalSection d_section;
};

// Holds a locked mutex and unlocks it when destroyed.
class LockGuard {
  public:
    // Locks `mutex`; a null `mutex` makes a guard that holds nothing.
    explicit LockGuard(Mutex* mutex) noexcept
    : d_mutex_p(mutex)
    {
        if (d_mutex_p) {
            d_mutex_p->lock();
        }
    }

    ~LockGuard()
    {
        if (d_mutex_p) {
            d_mutex_p->unlock();
        }
    }

    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

    // Gives the mutex up without unlocking it and returns it; the guard then
    // holds nothing.
    Mutex* release() noexcept
    {
        Mutex* mutex = d_mutex_p;
        d_mutex_p = nullptr;
        return mutex;
    }

    // The held mutex, or null.
    Mutex* mutex() const noexcept { return d_mutex_p; }

  private:
    Mutex* d_mutex_p;
};

}  // namespace qvlink::foundation

#endif
