#ifndef FOUNDATION_SELFDESC_VALUESTRING_H
#define FOUNDATION_SELFDESC_VALUESTRING_H

// The byte string of self-describing data: its bytes, a length and an
// allocator, with no pointer into the object itself, so that a value can be
// relocated by a plain byte copy (containers move values that way). Up to
// `k_INLINE_CAPACITY` bytes are held in the object; longer texts live in
// memory from the allocator (a pointer and a capacity in the same place),
// which the string keeps until it is destroyed. The bytes are not
// zero-terminated; an empty string holds no memory.

#include <cstddef>
#include <cstring>
#include <string_view>

#include "foundation/memory/allocator.h"

namespace qvlink::foundation {
namespace selfdesc {

class ValueString {
  public:
    // Bytes held in the object itself: the room of a pointer and a capacity.
    static constexpr std::size_t k_INLINE_CAPACITY = sizeof(char*) + sizeof(std::size_t);

    explicit ValueString(Allocator* allocator = nullptr)
    : d_allocator_p(AllocatorDefaults::choose(allocator))
    {
    }
    ValueString(std::string_view text, Allocator* allocator = nullptr);
    ValueString(const ValueString& other, Allocator* allocator = nullptr)
    : d_allocator_p(AllocatorDefaults::choose(allocator))
    {
        if (other.onHeap()) {
            assign(other.d_store.heap.data, other.size());
        } else {
            // Inline bytes: the whole store and the length, as they are.
            d_store = other.d_store;
            d_length = other.d_length;
        }
    }
    ~ValueString()
    {
        if (onHeap()) {
            d_allocator_p->deallocate(d_store.heap.data);
        }
    }

    // Copies the bytes into this string's own memory; nothing changes when
    // the memory cannot be had.
    ValueString& operator=(const ValueString& other);
    ValueString& operator=(std::string_view text)
    {
        assign(text.data(), text.size());
        return *this;
    }
    void assign(const char* data, std::size_t length)
    {
        if (length > capacity()) {
            assignAllocated(data, length);
            return;
        }
        if (length) {
            std::memmove(mutableData(), data, length);
        }
        d_length = length | (d_length & k_ON_HEAP);
    }
    void clear() { d_length &= k_ON_HEAP; }

    const char* data() const { return onHeap() ? d_store.heap.data : d_store.bytes; }
    std::size_t size() const { return d_length & ~k_ON_HEAP; }
    std::size_t capacity() const { return onHeap() ? d_store.heap.capacity : k_INLINE_CAPACITY; }
    bool empty() const { return size() == 0; }
    std::string_view view() const { return std::string_view(data(), size()); }
    Allocator* allocator() const { return d_allocator_p; }

  private:
    // The top bit of `d_length`: the bytes are in allocated memory.
    static constexpr std::size_t k_ON_HEAP = ~(~std::size_t(0) >> 1);

    // Replaces the bytes by `length` > capacity bytes in new memory.
    void assignAllocated(const char* data, std::size_t length);
    bool onHeap() const { return (d_length & k_ON_HEAP) != 0; }
    char* mutableData() { return onHeap() ? d_store.heap.data : d_store.bytes; }

    union Store {
        struct Heap {
            char* data;
            std::size_t capacity;
        } heap;
        char bytes[k_INLINE_CAPACITY];
    } d_store{};
    std::size_t d_length = 0;
    Allocator* d_allocator_p;
};

inline bool operator==(const ValueString& lhs, const ValueString& rhs)
{
    return lhs.view() == rhs.view();
}

inline bool operator!=(const ValueString& lhs, const ValueString& rhs)
{
    return !(lhs == rhs);
}

}  // namespace selfdesc
}  // namespace qvlink::foundation

#endif
