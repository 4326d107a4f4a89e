/*
 * Builds and orders the keys of pending requests. A key's number comes from the first four
 * context-id bytes, so 00 00 01 02 gives 258, and further bytes are ignored.
 */
#include "src/provider/pendingrequestkey.h"

#include <cstdint>

#include "foundation/system/byteorder.h"

namespace qvlink {

PendingRequestKey::PendingRequestKey(int platformId, int connectionId,
                                     std::string_view description, int contextId)
: d_platformId(platformId)
, d_connectionId(connectionId)
, d_description(description)
, d_contextId(contextId)
{
}

std::optional<PendingRequestKey> PendingRequestKey::make(const ConnectionContext& context,
                                                         const unsigned char* contextIdBytes,
                                                         std::size_t count)
{
    if (contextIdBytes == nullptr || count < 4) {
        return std::nullopt;
    }
    return PendingRequestKey(context.platformId(), context.number(), context.description(),
                             foundation::loadBigEndian<std::int32_t>(contextIdBytes));
}

// The first differing field decides: platform 1, connection 5, context 9 sorts before 1, 6, 2. The
// description must stay out, or one request could be filed under two keys.
bool operator<(const PendingRequestKey& lhs, const PendingRequestKey& rhs)
{
    if (lhs.platformId() != rhs.platformId()) {
        return lhs.platformId() < rhs.platformId();
    }
    if (lhs.connectionId() != rhs.connectionId()) {
        return lhs.connectionId() < rhs.connectionId();
    }
    return lhs.contextId() < rhs.contextId();
}

}  // namespace qvlink
