/*
 * Holds the non-template helpers behind request building: filling a content from an encoded
 * payload, and deriving a group's key and its router list.
 */
#include "src/requests/requestcontentmanagerutil.h"

#include <algorithm>

namespace qvlink {

// The payload must be completely encoded beforehand, because its length is written into the prolog
// here.
void RequestContentManagerUtil::fillContent(RequestContent* content,
                                            const foundation::Blob& payload,
                                            const ResponseCallback& callback,
                                            std::uint16_t messageType)
{
    api::MessageProlog prolog;
    prolog.setMessageType(messageType);
    prolog.setPayloadEncoding(SessionUtil::k_BER_ENCODING);
    prolog.setPayloadNumBytes(static_cast<std::uint32_t>(payload.dataLength()));
    content->payload = payload;
    content->prolog = prolog;
    content->responseCallback = callback;
}

// Sorting a copy makes {b, a} and {a, b} share the key {a, b}, and so one group. Duplicates are
// kept, so {a, a} is a different key from {a}.
std::vector<std::string> RequestContentManagerUtil::makeGroupKey(
    const std::vector<std::string>& routerIds)
{
    std::vector<std::string> key(routerIds);
    std::sort(key.begin(), key.end());
    return key;
}

void RequestContentManagerUtil::fillConnectivity(api::protocol::Connectivity* connectivity,
                                                 const std::vector<std::string>& routerIds)
{
    // Clearing first makes the list mirror routerIds exactly, whatever it held before; no ids give
    // an empty list.
    connectivity->reachableList().clear();
    for (const std::string& routerId : routerIds) {
        connectivity->reachableList().emplace_back();
        connectivity->reachableList().back().choice().makeRouterId(
            api::String(routerId.data(), routerId.size()));
    }
}

}  // namespace qvlink
