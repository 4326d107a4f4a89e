#ifndef FOUNDATION_SELFDESC_VALUEVECTOR_H
#define FOUNDATION_SELFDESC_VALUEVECTOR_H

// The vector of the self-describing array types: a pointer, a length, a
// capacity and an allocator, with no pointer into the object itself, so
// that it can be relocated by a plain byte copy. Its elements are values
// that are themselves relocatable by a byte copy (scalars, calendar values,
// decimals, `ValueString`), so growing moves them with memcpy. Elements that
// allocate (strings) are given the vector's allocator.

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>

#include "foundation/memory/allocator.h"
#include "foundation/selfdesc/valuestring.h"

namespace qvlink::foundation {
namespace selfdesc {

template <class T>
class ValueVector {
  public:
    using value_type = T;

    explicit ValueVector(Allocator* allocator = nullptr)
    : d_allocator_p(AllocatorDefaults::choose(allocator))
    {
    }
    ValueVector(std::initializer_list<T> values, Allocator* allocator = nullptr)
    : ValueVector(allocator)
    {
        reserve(values.size());
        for (const T& value : values) {
            push_back(value);
        }
    }
    ValueVector(const ValueVector& other, Allocator* allocator = nullptr) : ValueVector(allocator)
    {
        reserve(other.d_size);
        for (std::size_t i = 0; i < other.d_size; ++i) {
            push_back(other.d_data_p[i]);
        }
    }
    ~ValueVector()
    {
        clear();
        d_allocator_p->deallocate(d_data_p);
    }

    // Copy and exchange: nothing changes when the copy fails.
    ValueVector& operator=(const ValueVector& other)
    {
        if (this != &other) {
            ValueVector copy(other, d_allocator_p);
            swap(copy);
        }
        return *this;
    }

    // Exchanges the contents of two vectors on the same allocator.
    void swap(ValueVector& other) noexcept
    {
        std::swap(d_data_p, other.d_data_p);
        std::swap(d_size, other.d_size);
        std::swap(d_capacity, other.d_capacity);
    }

    // Exchanges everything, allocators included.
    void swapAll(ValueVector& other) noexcept
    {
        swap(other);
        std::swap(d_allocator_p, other.d_allocator_p);
    }

    // Inserts `count` copies of `value` at `index` (trivially copyable
    // elements only).
    void insert(std::size_t index, std::size_t count, const T& value)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        const T copy = value;
        if (d_size + count > d_capacity) {
            std::size_t capacity = d_capacity ? 2 * d_capacity : 4;
            reserve(capacity < d_size + count ? d_size + count : capacity);
        }
        std::memmove(static_cast<void*>(d_data_p + index + count), d_data_p + index,
                     (d_size - index) * sizeof(T));
        for (std::size_t i = 0; i < count; ++i) {
            d_data_p[index + i] = copy;
        }
        d_size += count;
    }

    // Removes `count` elements from `index`, moving the later ones down.
    void erase(std::size_t index, std::size_t count)
    {
        if constexpr (!std::is_trivially_destructible_v<T>) {
            for (std::size_t i = index; i < index + count; ++i) {
                d_data_p[i].~T();
            }
        }
        std::memmove(static_cast<void*>(d_data_p + index), d_data_p + index + count,
                     (d_size - index - count) * sizeof(T));
        d_size -= count;
    }

    // Grows with copies of `value` or shrinks to `size` (trivially copyable
    // elements only).
    void resize(std::size_t size, const T& value)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        if (size > d_size) {
            insert(d_size, size - d_size, value);
        } else {
            d_size = size;
        }
    }

    void reserve(std::size_t capacity)
    {
        if (capacity <= d_capacity) {
            return;
        }
        if (capacity > std::size_t(-1) / sizeof(T)) {
            throw std::bad_alloc();
        }
        T* data = static_cast<T*>(d_allocator_p->allocate(capacity * sizeof(T)));
        if (d_size) {
            std::memcpy(static_cast<void*>(data), static_cast<const void*>(d_data_p), d_size * sizeof(T));
        }
        d_allocator_p->deallocate(d_data_p);
        d_data_p = data;
        d_capacity = capacity;
    }

    void push_back(const T& value)
    {
        if (d_size == d_capacity) {
            // Copy first: `value` may lie inside this vector.
            alignas(T) unsigned char temporary[sizeof(T)];
            construct(temporary, value);
            try {
                reserve(d_capacity ? 2 * d_capacity : 4);
            } catch (...) {
                std::launder(reinterpret_cast<T*>(temporary))->~T();
                throw;
            }
            std::memcpy(static_cast<void*>(d_data_p + d_size), temporary, sizeof(T));
        } else {
            construct(d_data_p + d_size, value);
        }
        ++d_size;
    }

    void clear()
    {
        if constexpr (!std::is_trivially_destructible_v<T>) {
            for (std::size_t i = 0; i < d_size; ++i) {
                d_data_p[i].~T();
            }
        }
        d_size = 0;
    }

    std::size_t size() const { return d_size; }
    bool empty() const { return d_size == 0; }
    T* data() { return d_data_p; }
    const T* data() const { return d_data_p; }
    T& operator[](std::size_t i) { return d_data_p[i]; }
    const T& operator[](std::size_t i) const { return d_data_p[i]; }
    T* begin() { return d_data_p; }
    T* end() { return d_data_p + d_size; }
    const T* begin() const { return d_data_p; }
    const T* end() const { return d_data_p + d_size; }
    Allocator* allocator() const { return d_allocator_p; }

  private:
    void construct(void* address, const T& value)
    {
        if constexpr (std::is_same_v<T, ValueString>) {
            ::new (address) ValueString(value, d_allocator_p);
        } else {
            ::new (address) T(value);
        }
    }

    T* d_data_p = nullptr;
    std::size_t d_size = 0;
    std::size_t d_capacity = 0;
    Allocator* d_allocator_p;
};

}  // namespace selfdesc
}  // namespace qvlink::foundation

#endif
