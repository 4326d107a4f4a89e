/*
 * Decodes a message header from gathered bytes and tells the reader how many bytes to wait for
 * while the message is incomplete.
 */
#include "groups/api/connectors/negotiationmessage.h"

#include <algorithm>
#include <limits>

#include "foundation/system/byteorder.h"

namespace qvlink::api {

using foundation::loadBigEndian;

bool NegotiationMessage::load(const foundation::DataMsg& data, int* numNeeded)
{
    const int length = data.length();
    if (length < k_MIN_LENGTH) {
        *numNeeded = k_MIN_LENGTH;
        return false;
    }
    d_numBytes = std::min(length, k_MAX_INSPECTED);
    data.data()->copyOut(reinterpret_cast<char*>(d_bytes), d_numBytes, 0);

    // Clamping keeps a length such as 0x80000000 from turning negative as an int, which would make
    // the completeness test below pass at once.
    const std::uint32_t packetLength = loadBigEndian<std::uint32_t>(d_bytes + 4);
    d_packetLength = packetLength > std::uint32_t(std::numeric_limits<int>::max())
                         ? std::numeric_limits<int>::max()
                         : static_cast<int>(packetLength);
    if (d_bytes[0] != 0) {
        d_type = static_cast<int>(loadBigEndian<std::uint16_t>(d_bytes + 2));
        // The offset is stored in 4-byte units, so 6 means byte 24.
        d_payloadOffset = static_cast<int>(loadBigEndian<std::uint16_t>(d_bytes + 8) * 4);
    }
    else {
        d_type = static_cast<int>(loadBigEndian<std::uint32_t>(d_bytes));
        d_payloadOffset = k_MIN_LENGTH;
    }
    // The fields are already overwritten here, so they count only after true.
    if (length < d_packetLength) {
        *numNeeded = d_packetLength;
        return false;
    }
    return true;
}

}  // namespace qvlink::api
