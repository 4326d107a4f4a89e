#ifndef FOUNDATION_THREADS_QLOCK_H
#define FOUNDATION_THREADS_QLOCK_H

// The queue lock: a first-in first-out lock whose waiting threads hand
// ownership to each other in the order in which they arrived. The lock is
// one atomic pointer, the tail of a queue of `QLockGuard` records that live
// on the stacks of the threads that take it. A waiting thread spins briefly
// and then sleeps on its own `CountedSemaphore`, one per thread for its
// whole life, so a quick hand-over costs no system call.
//
// A `QLock` can be a zero-initialised static object.

#include <atomic>
#include <cstdint>

#include "foundation/threads/countedsemaphore.h"

namespace qvlink::foundation {

class QLockGuard;

class QLock {
  public:
    constexpr QLock() noexcept = default;

    QLock(const QLock&) = delete;
    QLock& operator=(const QLock&) = delete;

    // The calling thread's counted semaphore, made on its first use. It is
    // released when a thread started by `ThreadUtil` ends.
    static CountedSemaphore* threadSemaphore();

  private:
    friend class QLockGuard;

    std::atomic<QLockGuard*> d_tail{nullptr};  // null when the lock is free
};

class QLockGuard {
  public:
    // Takes `qlock` when `lockNow` is true; otherwise only binds to it.
    explicit QLockGuard(QLock* qlock, bool lockNow = true);

    // Releases the lock when this guard holds it.
    ~QLockGuard();

    QLockGuard(const QLockGuard&) = delete;
    QLockGuard& operator=(const QLockGuard&) = delete;

    // Takes the lock, waiting behind every thread that queued before.
    void lock();

    // Releases the lock and hands it to the next thread in the queue.
    void unlock();

    bool isLocked() const { return d_locked; }

  private:
    // A slot holds 0 (empty), all ones (signalled before anybody waited) or
    // the address of the waiting thread's counted semaphore.
    using Slot = std::atomic<std::uintptr_t>;

    static void signalSlot(Slot* slot);
    static void waitOnSlot(Slot* slot, int spinBudget);

    QLock* d_qlock_p;
    QLockGuard* d_next_p = nullptr;  // written by the successor before it
                                     // signals `d_successor`
    Slot d_ready{0};      // signalled by the predecessor when it hands over
    Slot d_successor{0};  // signalled by the successor once it has linked
    bool d_locked = false;
};

}  // namespace qvlink::foundation

#endif
