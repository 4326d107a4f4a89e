#include "foundation/selfdesc/valuestring.h"

#include <cstring>

namespace qvlink::foundation {
namespace selfdesc {

ValueString::ValueString(std::string_view text, Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
{
    assign(text.data(), text.size());
}

ValueString::ValueString(const ValueString& other, Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
{
    assign(other.d_data_p, other.d_length);
}

ValueString& ValueString::operator=(const ValueString& other)
{
    if (this != &other) {
        assign(other.d_data_p, other.d_length);
    }
    return *this;
}

void ValueString::assign(const char* data, std::size_t length)
{
    if (length > d_capacity) {
        char* bytes = static_cast<char*>(d_allocator_p->allocate(length));
        std::memcpy(bytes, data, length);
        d_allocator_p->deallocate(d_data_p);
        d_data_p = bytes;
        d_capacity = length;
    } else if (length) {
        std::memmove(d_data_p, data, length);
    }
    d_length = length;
}

}  // namespace selfdesc
}  // namespace qvlink::foundation
