#ifndef FOUNDATION_THREADS_BOUNDEDQUEUE_H
#define FOUNDATION_THREADS_BOUNDEDQUEUE_H

// A blocking first-in first-out queue of values over a `CircularQueue`,
// guarded by a `Mutex` with a not-empty and a not-full `Condition` (both on
// the real-time clock). An optional high-water mark (-1: none) makes the
// pushing operations wait while the queue holds at least that many values.
//
// Every operation takes the mutex itself. A caller that holds the mutex
// (`mutex`) may read `length` and copy `front` directly; since the mutex is
// recursive, it may also push while holding it, provided no high-water mark
// is set (a push would otherwise wait with the mutex held twice).

#include <cstddef>
#include <utility>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/threads/circularqueue.h"
#include "foundation/threads/condition.h"
#include "foundation/threads/mutex.h"
#include "foundation/time/systemtime.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::foundation {

template <class T>
class BoundedQueue {
  public:
    // A queue whose ring holds `capacity` values before it grows, without
    // high-water mark, from `allocator` (null: the default allocator).
    explicit BoundedQueue(std::size_t capacity = 0, Allocator* allocator = nullptr)
    : d_notEmpty(e_REALTIME, allocator)
    , d_notFull(e_REALTIME, allocator)
    , d_queue(capacity, allocator)
    {
    }

    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Sets the high-water mark; -1 removes it. Not to be changed while a
    // thread waits in a push.
    void setHighWaterMark(int mark)
    {
        LockGuard guard(&d_mutex);
        d_highWaterMark = mark;
    }

    int highWaterMark() const
    {
        LockGuard guard(&d_mutex);
        return d_highWaterMark;
    }

    // Appends `value`, first waiting while the queue is at or above the
    // high-water mark when one is set.
    void pushBack(T value) { push(std::move(value), true); }

    // As `pushBack`, but inserts `value` before the first value. Returns 0.
    int pushFront(T value)
    {
        push(std::move(value), false);
        return 0;
    }

    // Waits until a value is queued and moves the first one into `*value`.
    void popFront(T* value)
    {
        bool wake;
        {
            LockGuard guard(&d_mutex);
            while (d_queue.isEmpty()) {
                d_notEmpty.wait(&d_mutex);
            }
            *value = d_queue.popFront();
            wake = belowMark();
        }
        if (wake) {
            d_notFull.signal();
        }
    }

    // Waits until a value is queued, then moves up to `maxValues` values
    // from the front, in order, to the back of `*values`, all under one
    // hold of the mutex. Returns the number moved (0 only when `maxValues`
    // is 0). When a high-water mark is set and the queue held at least that
    // many values, signals not-full once for each place freed below it.
    template <class Alloc>
    std::size_t popFrontBatch(std::size_t maxValues, std::vector<T, Alloc>* values)
    {
        std::size_t moved = 0;
        int signals = 0;
        {
            LockGuard guard(&d_mutex);
            if (maxValues == 0) {
                return 0;
            }
            while (d_queue.isEmpty()) {
                d_notEmpty.wait(&d_mutex);
            }
            const std::size_t before = d_queue.length();
            for (; moved < maxValues && !d_queue.isEmpty(); ++moved) {
                values->push_back(d_queue.popFront());
            }
            if (d_highWaterMark > 0 && before >= static_cast<std::size_t>(d_highWaterMark)) {
                signals = d_highWaterMark - static_cast<int>(d_queue.length());
            }
        }
        for (int i = 0; i < signals; ++i) {
            d_notFull.signal();
        }
        return moved;
    }

    // As `popFront`, but every wait ends at `deadline` (absolute, real-time
    // clock): 0 with the value, or 1 when a wait timed out with the queue
    // still empty (`*value` untouched).
    int timedPopFront(T* value, const TimeInterval& deadline)
    {
        bool wake;
        {
            LockGuard guard(&d_mutex);
            while (d_queue.isEmpty()) {
                if (d_notEmpty.timedWait(&d_mutex, deadline) != 0 && d_queue.isEmpty()) {
                    return 1;
                }
            }
            *value = d_queue.popFront();
            wake = belowMark();
        }
        if (wake) {
            d_notFull.signal();
        }
        return 0;
    }

    // 1 at once when the queue is empty (`*value` untouched); otherwise
    // moves the first value into `*value` and returns 0.
    int tryPopFront(T* value)
    {
        bool wake;
        {
            LockGuard guard(&d_mutex);
            if (d_queue.isEmpty()) {
                return 1;
            }
            *value = d_queue.popFront();
            wake = belowMark();
        }
        if (wake) {
            d_notFull.signal();
        }
        return 0;
    }

    // Empties the queue: the values are moved in order to the back of
    // `*values`, or released when `values` is null. When a high-water mark
    // is set and the queue was at or above it, signals not-full once per
    // unit of the mark.
    template <class Alloc = std::allocator<T>>
    void removeAll(std::vector<T, Alloc>* values = nullptr)
    {
        std::vector<T, StlAllocator<T>> released;  // released outside the lock
        int signals = 0;
        {
            LockGuard guard(&d_mutex);
            const std::size_t count = d_queue.length();
            if (d_highWaterMark >= 0 && count >= static_cast<std::size_t>(d_highWaterMark)) {
                signals = d_highWaterMark;
            }
            for (std::size_t i = 0; i < count; ++i) {
                if (values) {
                    values->push_back(d_queue.popFront());
                }
                else {
                    released.push_back(d_queue.popFront());
                }
            }
        }
        for (int i = 0; i < signals; ++i) {
            d_notFull.signal();
        }
    }

    // The queue's mutex, for callers that read `length` or `front` under it.
    Mutex* mutex() const { return &d_mutex; }

    // The number of values queued.
    int length() const
    {
        LockGuard guard(&d_mutex);
        return static_cast<int>(d_queue.length());
    }

    // A copy of the first value; the caller holds the mutex and knows the
    // queue is not empty.
    T front() const
    {
        LockGuard guard(&d_mutex);
        return d_queue.front();
    }

    // The number of writers waiting for room below the high-water mark.
    int numBlockedWriters() const
    {
        LockGuard guard(&d_mutex);
        return d_numBlockedWriters;
    }

    // The number of values the ring holds before it grows.
    std::size_t capacity() const
    {
        LockGuard guard(&d_mutex);
        return d_queue.capacity();
    }

  private:
    void push(T value, bool atBack)
    {
        {
            LockGuard guard(&d_mutex);
            if (!belowMark()) {
                ++d_numBlockedWriters;
                while (!belowMark()) {
                    d_notFull.wait(&d_mutex);
                }
                --d_numBlockedWriters;
            }
            if (atBack) {
                d_queue.pushBack(std::move(value));
            }
            else {
                d_queue.pushFront(std::move(value));
            }
        }
        d_notEmpty.signal();
    }

    // Under the mutex: whether the queue is below the high-water mark (always
    // when there is none).
    bool belowMark() const
    {
        return d_highWaterMark < 0 || d_queue.length() < static_cast<std::size_t>(d_highWaterMark);
    }

    mutable Mutex d_mutex;
    Condition d_notEmpty;
    Condition d_notFull;
    CircularQueue<T> d_queue;
    int d_highWaterMark = -1;
    int d_numBlockedWriters = 0;  // under d_mutex
};

}  // namespace qvlink::foundation

#endif
