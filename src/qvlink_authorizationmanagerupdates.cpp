// The authorization manager's answers to failed sends and the parts of its
// multi-part messages.

#include "src/qvlink_authorizationmanager.h"

#include <algorithm>

#include "foundation/buffers/blobutil.h"
#include "foundation/system/byteorder.h"

namespace qvlink {

// Walks the payload part by part: a big-endian data length at byte 0 of the header, the type at
// byte 8, then the data. An empty payload gives no parts. A header cut short reads as if padded
// with zeros, and data cut short is kept up to the payload's end, so the last part may hold less
// than its header announces.
std::vector<AuthorizationManager::MessagePart> AuthorizationManager::splitMessageParts(
    const foundation::Blob& payload)
{
    std::vector<MessagePart> parts;
    const int length = payload.dataLength();
    int offset = 0;
    while (offset < length) {
        unsigned char header[12] = {};
        const int available = std::min(length - offset, static_cast<int>(sizeof header));
        foundation::BlobUtil::copy(reinterpret_cast<char*>(header), payload, offset, available);
        const std::uint64_t dataLength = foundation::loadBigEndian<std::uint32_t>(header);
        MessagePart part;
        part.d_type = foundation::loadBigEndian<std::uint32_t>(header + 8);
        // The sums are made in 64 bits because a length near 4294967295 would wrap in 32; partEnd
        // then stays past the payload and is clamped to it.
        const std::uint64_t dataStart = static_cast<std::uint64_t>(offset) +
                                        k_MESSAGE_PART_HEADER_LENGTH;
        const std::uint64_t partEnd = dataStart + dataLength;
        if (dataStart < static_cast<std::uint64_t>(length)) {
            const int end = static_cast<int>(std::min<std::uint64_t>(partEnd, length));
            foundation::BlobUtil::append(&part.d_data, payload, static_cast<int>(dataStart),
                                         end - static_cast<int>(dataStart));
        }
        parts.push_back(std::move(part));
        // Leaving here first means partEnd is below length whenever it is narrowed to int.
        if (partEnd >= static_cast<std::uint64_t>(length)) {
            break;
        }
        offset = static_cast<int>(partEnd);
    }
    return parts;
}

int AuthorizationManager::retryOrFail(std::string* reason, const HandlePtr&)
{
    reason->insert(0, "authorization failed: ");
    return -1;
}

void AuthorizationManager::cacheIoError(const HandlePtr&) {}

}  // namespace qvlink
