/*
 * Implements a condition variable by grouping waiting threads into generations, each with its own
 * semaphore. A waiter joins the current generation and sleeps on its semaphore; signal closes that
 * generation to newcomers and grants one wake-up at a time, while broadcast grants one to every
 * waiter still without. The grant counted under d_lock decides who wakes, and the semaphore only
 * prompts a thread to look for it. The last waiter to leave puts its generation on a free list for
 * reuse.
 */
#include "foundation/threads/condition.h"

#include <mutex>
#include <new>

namespace qvlink::foundation {

Condition::Condition(ClockType clockType, Allocator* allocator)
: d_clockType(clockType)
, d_allocator_p(AllocatorDefaults::choose(allocator))
{
}

// Only generations on the free list are released, so no thread may still be waiting.
Condition::~Condition()
{
    Generation* generation = d_freeList_p;
    while (generation) {
        Generation* next = generation->d_next_p;
        generation->~Generation();
        d_allocator_p->deallocate(generation);
        generation = next;
    }
}

// The caller holds d_lock. Counting the waiter here keeps the generation from being recycled until
// that waiter leaves.
Condition::Generation* Condition::joinCurrentGeneration()
{
    Generation* generation = d_currentGeneration_p;
    if (!generation) {
        if (d_freeList_p) {
            generation = d_freeList_p;
            d_freeList_p = generation->d_next_p;
            generation->d_next_p = nullptr;
        }
        else {
            void* memory = d_allocator_p->allocate(sizeof(Generation));
            generation = new (memory) Generation(static_cast<ClockType>(d_clockType));
        }
        d_currentGeneration_p = generation;
    }
    ++generation->d_waiters;
    return generation;
}

void Condition::recycle(Generation* generation)
{
    // When all waiters time out, the generation may still be the one to signal or to join; leaving
    // either pointer set would keep it in use while it is also on the free list.
    if (d_signalGeneration_p == generation) {
        d_signalGeneration_p = nullptr;
    }
    if (d_currentGeneration_p == generation) {
        d_currentGeneration_p = nullptr;
    }
    generation->d_next_p = d_freeList_p;
    d_freeList_p = generation;
}

int Condition::wait(Mutex* mutex)
{
    Generation* generation;
    {
        std::lock_guard<platform::CriticalSection> guard(d_lock);
        generation = joinCurrentGeneration();
    }
    // The waiter is registered before the mutex is released, so a signal sent from here on finds
    // it even if it is not asleep yet.
    mutex->unlock();

    // A semaphore count without a granted wake-up (left over from a timed
    // waiter that took its wake-up without the count) is absorbed.
    for (;;) {
        generation->d_semaphore.wait();
        d_lock.lock();
        if (generation->d_granted > 0) {
            break;
        }
        d_lock.unlock();
    }
    --generation->d_granted;
    if (--generation->d_waiters == 0) {
        recycle(generation);
    }
    // Released before the mutex is taken, so that blocking on the mutex does not hold up
    // signallers.
    d_lock.unlock();

    mutex->lock();
    return 0;
}

int Condition::timedWait(Mutex* mutex, const TimeInterval& deadline)
{
    Generation* generation;
    {
        std::lock_guard<platform::CriticalSection> guard(d_lock);
        generation = joinCurrentGeneration();
    }
    mutex->unlock();

    int result;
    for (;;) {
        const int rc = generation->d_semaphore.timedWait(deadline);
        d_lock.lock();
        if (generation->d_granted > 0) {
            // Woken, even when the semaphore wait itself ran out of time.
            --generation->d_granted;
            result = 0;
            break;
        }
        if (rc != 0) {
            result = -1;
            break;
        }
        d_lock.unlock();
    }
    if (--generation->d_waiters == 0) {
        recycle(generation);
    }
    d_lock.unlock();

    mutex->lock();
    return result;
}

void Condition::signal()
{
    Generation* generation;
    {
        std::lock_guard<platform::CriticalSection> guard(d_lock);
        generation = d_signalGeneration_p;
        if (!generation) {
            generation = d_currentGeneration_p;
            if (!generation) {
                // With nobody waiting the signal is not remembered.
                return;
            }
            // Later waiters form a new generation and cannot take this
            // wake-up.
            d_signalGeneration_p = generation;
            d_currentGeneration_p = nullptr;
        }
        // Once every remaining waiter has a grant, the next signal must move on to the newer
        // generation.
        if (++generation->d_granted == generation->d_waiters) {
            d_signalGeneration_p = nullptr;
        }
    }
    // The generation may already be recycled by a timed waiter that took the grant, but its memory
    // lasts until the destructor, and the waiting loops absorb the extra count.
    generation->d_semaphore.post();
}

void Condition::broadcast()
{
    Generation* older = nullptr;
    Generation* current = nullptr;
    int olderCount = 0;
    int currentCount = 0;
    {
        std::lock_guard<platform::CriticalSection> guard(d_lock);
        older = d_signalGeneration_p;
        if (older) {
            // Waiters already granted have their own post: with 3 waiters and 1 grant, only 2 more
            // are due.
            olderCount = older->d_waiters - older->d_granted;
            older->d_granted = older->d_waiters;
            d_signalGeneration_p = nullptr;
        }
        current = d_currentGeneration_p;
        if (current) {
            currentCount = current->d_waiters - current->d_granted;
            current->d_granted = current->d_waiters;
            d_currentGeneration_p = nullptr;
        }
    }
    if (older && olderCount > 0) {
        older->d_semaphore.post(olderCount);
    }
    if (current && currentCount > 0) {
        current->d_semaphore.post(currentCount);
    }
}

}  // namespace qvlink::foundation
