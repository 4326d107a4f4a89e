/*
 * Holds the longer members of ValueString, among them the step to new allocator memory when a text
 * exceeds the current capacity.
 */
#include "foundation/selfdesc/valuestring.h"

#include <cstring>

namespace qvlink::foundation {
namespace selfdesc {

ValueString::ValueString(std::string_view text, Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
{
    assign(text.data(), text.size());
}

ValueString& ValueString::operator=(const ValueString& other)
{
    if (this != &other) {
        assign(other.data(), other.size());
    }
    return *this;
}

void ValueString::assignAllocated(const char* data, std::size_t length)
{
    // The new block is filled before the old one is freed, so a throwing allocation changes
    // nothing and data may point into the old bytes.
    char* bytes = static_cast<char*>(d_allocator_p->allocate(length));
    std::memcpy(bytes, data, length);
    if (onHeap()) {
        d_allocator_p->deallocate(d_store.heap.data);
    }
    d_store.heap.data = bytes;
    d_store.heap.capacity = length;
    d_length = length | k_ON_HEAP;
}

}  // namespace selfdesc
}  // namespace qvlink::foundation
