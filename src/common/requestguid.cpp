/*
 * Fills an identifier's 16 bytes from a random GUID or from the caller and derives the text from
 * them at once, so printing needs no formatting and equality can ignore the text.
 */
#include "src/common/requestguid.h"

#include <cstring>
#include <string>

#include "foundation/system/guid.h"

namespace qvlink {

RequestGuid::RequestGuid()
{
    foundation::Guid guid;
    foundation::Guid::generateRandom(&guid);
    std::memcpy(d_bytes, guid.d_bytes, k_NUM_BYTES);
    makeText();
}

RequestGuid::RequestGuid(const unsigned char* bytes)
{
    std::memcpy(d_bytes, bytes, k_NUM_BYTES);
    makeText();
}

void RequestGuid::makeText()
{
    foundation::Guid guid;
    std::memcpy(guid.d_bytes, d_bytes, k_NUM_BYTES);
    std::string text;
    guid.toString(&text);
    // Zeroing all 37 bytes first provides the terminator after the 36 characters, since the copy
    // below never writes the last byte.
    std::memset(d_text, 0, sizeof d_text);
    std::memcpy(d_text, text.data(), text.size() < std::size_t(k_TEXT_LENGTH) ? text.size()
                                                                              : k_TEXT_LENGTH);
}

std::ostream& RequestGuid::print(std::ostream& stream) const
{
    return stream << text();
}

bool operator==(const RequestGuid& lhs, const RequestGuid& rhs)
{
    return std::memcmp(lhs.bytes(), rhs.bytes(), RequestGuid::k_NUM_BYTES) == 0;
}

}  // namespace qvlink
