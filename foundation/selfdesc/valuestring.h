#ifndef FOUNDATION_SELFDESC_VALUESTRING_H
#define FOUNDATION_SELFDESC_VALUESTRING_H

// The byte string of self-describing data: a pointer, a length, a capacity
// and an allocator, with no pointer into the object itself, so that a value
// can be relocated by a plain byte copy (containers move values that way).
// The bytes are not zero-terminated; an empty string holds no memory.

#include <cstddef>
#include <string_view>

#include "foundation/memory/allocator.h"

namespace qvlink::foundation {
namespace selfdesc {

class ValueString {
  public:
    explicit ValueString(Allocator* allocator = nullptr)
    : d_allocator_p(AllocatorDefaults::choose(allocator))
    {
    }
    ValueString(std::string_view text, Allocator* allocator = nullptr);
    ValueString(const ValueString& other, Allocator* allocator = nullptr);
    ~ValueString() { d_allocator_p->deallocate(d_data_p); }

    // Copies the bytes into this string's own memory; nothing changes when
    // the memory cannot be had.
    ValueString& operator=(const ValueString& other);
    ValueString& operator=(std::string_view text)
    {
        assign(text.data(), text.size());
        return *this;
    }
    void assign(const char* data, std::size_t length);
    void clear() { d_length = 0; }

    const char* data() const { return d_data_p; }
    std::size_t size() const { return d_length; }
    std::size_t capacity() const { return d_capacity; }
    bool empty() const { return d_length == 0; }
    std::string_view view() const { return std::string_view(d_data_p, d_length); }
    Allocator* allocator() const { return d_allocator_p; }

  private:
    char* d_data_p = nullptr;
    std::size_t d_length = 0;
    std::size_t d_capacity = 0;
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
