#include "groups/api/wire/addressstack.h"

#include <cstring>

namespace qvlink::api {

namespace {

// The largest element the 16-bit word count can describe.
constexpr int k_MAX_ELEMENT_BYTES = 0xFFFF * 4;

}  // namespace

AddressStack::AddressStack(foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_capacity(k_INITIAL_CAPACITY)
, d_used(0)
, d_buffer_p(static_cast<unsigned char*>(d_allocator_p->allocate(k_INITIAL_CAPACITY)))
{
}

AddressStack::AddressStack(const void* bytes, int length, foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_capacity((length > 0 ? length : 0) + k_INITIAL_CAPACITY)
, d_used(length > 0 ? length : 0)
, d_buffer_p(static_cast<unsigned char*>(d_allocator_p->allocate(d_capacity)))
{
    if (d_used > 0) {
        std::memcpy(d_buffer_p + k_INITIAL_CAPACITY, bytes, d_used);
    }
}

AddressStack::~AddressStack()
{
    d_allocator_p->deallocate(d_buffer_p);
}

int AddressStack::push(const AddressElement& element)
{
    if (element.length < 0 || element.length > k_MAX_ELEMENT_BYTES - 4 ||
        (element.length > 0 && !element.data)) {
        return -1;
    }
    const int size = (4 + element.length + 3) & ~3;
    // The value may lie in this stack's own buffer (an element popped
    // before): it is copied before the old buffer is freed, and with
    // memmove, since it may overlap the place it goes to.
    unsigned char* buffer = d_buffer_p;
    int capacity = d_capacity;
    if (capacity - d_used < size) {
        capacity = d_capacity + size;
        buffer = static_cast<unsigned char*>(d_allocator_p->allocate(capacity));
        std::memcpy(buffer + capacity - d_used, bytes(), d_used);
    }
    unsigned char* out = buffer + (capacity - d_used - size);
    if (element.length > 0) {
        std::memmove(out + 4, element.data, element.length);
    }
    const int words = size / 4;
    out[0] = static_cast<unsigned char>(words >> 8);
    out[1] = static_cast<unsigned char>(words);
    out[2] = static_cast<unsigned char>(element.type >> 8);
    out[3] = static_cast<unsigned char>(element.type);
    std::memset(out + 4 + element.length, 0, size - 4 - element.length);
    if (buffer != d_buffer_p) {
        d_allocator_p->deallocate(d_buffer_p);
        d_buffer_p = buffer;
        d_capacity = capacity;
    }
    d_used += size;
    return 0;
}

int AddressStack::pop(AddressElement* element)
{
    if (!element || d_used < 4) {
        return -1;
    }
    const unsigned char* front = bytes();
    const int size = ((front[0] << 8) | front[1]) * 4;
    // An element claiming more than the bytes in use is refused rather than
    // cut short: its value would run past the option.
    if (size == 0 || size > d_used) {
        return -1;
    }
    element->type = static_cast<std::uint16_t>((front[2] << 8) | front[3]);
    element->length = size - 4;
    element->data = front + 4;
    d_used -= size;
    return 0;
}

}  // namespace qvlink::api
