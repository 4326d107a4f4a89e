#ifndef FOUNDATION_THREADS_CIRCULARQUEUE_H
#define FOUNDATION_THREADS_CIRCULARQUEUE_H

// A growable ring of values. The front index names the slot before the
// first value and the back index the slot after the last, so a ring of n
// slots holds n - 2 values and its length is (back - front - 1) modulo n.
// Appending at the back or inserting at the front when the ring is full
// first replaces it by a ring of twice as many slots, the values copied in
// order; the ring never shrinks. Not synchronised.

#include <cstddef>
#include <utility>
#include <vector>

#include "foundation/memory/allocator.h"

namespace qvlink::foundation {

template <class T>
class CircularQueue {
  public:
    // A ring of `capacity` + 2 slots (so it holds `capacity` values before
    // it grows) from `allocator` (null: the default allocator).
    explicit CircularQueue(std::size_t capacity = 0, Allocator* allocator = nullptr)
    : d_slots(capacity + 2, T(), StlAllocator<T>(allocator))
    , d_front(0)
    , d_back(1)
    {
    }

    CircularQueue(const CircularQueue&) = delete;
    CircularQueue& operator=(const CircularQueue&) = delete;

    // The number of values held.
    std::size_t length() const
    {
        const std::size_t n = d_slots.size();
        return (d_back + n - d_front - 1) % n;
    }

    bool isEmpty() const { return length() == 0; }

    // The number of values the ring holds before it must grow.
    std::size_t capacity() const { return d_slots.size() - 2; }

    // Appends `value` after the last value.
    void pushBack(T value)
    {
        growIfFull();
        d_slots[d_back] = std::move(value);
        d_back = next(d_back);
    }

    // Inserts `value` before the first value.
    void pushFront(T value)
    {
        growIfFull();
        d_slots[d_front] = std::move(value);
        d_front = previous(d_front);
    }

    // The first value; the queue must not be empty.
    T& front() { return d_slots[next(d_front)]; }
    const T& front() const { return d_slots[next(d_front)]; }

    // Moves the first value out; the queue must not be empty. The slot is
    // left holding a default value, so nothing stays referenced.
    T popFront()
    {
        d_front = next(d_front);
        T value = std::move(d_slots[d_front]);
        d_slots[d_front] = T();
        return value;
    }

  private:
    std::size_t next(std::size_t index) const { return (index + 1) % d_slots.size(); }
    std::size_t previous(std::size_t index) const
    {
        return (index + d_slots.size() - 1) % d_slots.size();
    }

    // Replaces a full ring by one of twice as many slots, values in order.
    void growIfFull()
    {
        if (length() < capacity()) {
            return;
        }
        const std::size_t count = length();
        std::vector<T, StlAllocator<T>> slots(d_slots.size() * 2, T(), d_slots.get_allocator());
        std::size_t from = next(d_front);
        for (std::size_t i = 0; i < count; ++i) {
            slots[i + 1] = std::move(d_slots[from]);
            from = next(from);
        }
        d_slots.swap(slots);
        d_front = 0;
        d_back = count + 1;
    }

    std::vector<T, StlAllocator<T>> d_slots;
    std::size_t d_front;
    std::size_t d_back;
};

}  // namespace qvlink::foundation

#endif
