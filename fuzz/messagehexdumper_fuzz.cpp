// Feeds arbitrary bytes to the message dump: the input's first byte picks
// the message type (legacy tick data, one of the decoded protocol types, or
// another), the rest is a prolog image followed by the payload, spread over
// small blob buffers. No crash and no read outside the input (the build runs
// under AddressSanitizer and UndefinedBehaviorSanitizer); a message
// carrying an authorization option never shows its payload bytes in hex.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "groups/api/wire/messagehexdumper.h"
#include "groups/api/wire/messageprolog.h"

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

const std::uint16_t k_TYPES[] = {965, 1213, 1292, 1206, 1999};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    const std::uint16_t type = k_TYPES[data[0] % (sizeof k_TYPES / sizeof *k_TYPES)];
    ++data;
    --size;

    qvlink::api::MessageProlog prolog;
    const int rc = prolog.load(data, size);
    const std::size_t used = rc > 0 ? std::min(std::size_t(rc), size) : 0;
    prolog.setMessageType(type);
    qvlink::foundation::PooledBlobBufferFactory factory(7);
    qvlink::foundation::Blob payload(&factory);
    const std::size_t rest = size - used;
    qvlink::foundation::BlobUtil::append(&payload, reinterpret_cast<const char*>(data + size - rest), 0,
                                 static_cast<int>(rest));

    std::ostringstream stream;
    stream << qvlink::api::MessageUtil::MessageHexDumper(prolog, payload, true);
    const std::string text = stream.str();
    check(text.rfind("\nheader dump:\n", 0) == 0);
    const bool secret = prolog.findOption(4) != prolog.endOptions() ||
                        prolog.findOption(13) != prolog.endOptions();
    if (secret) {
        check(text.find("payload dump:\npayloadLen: " + std::to_string(rest) + "\n\n") !=
              std::string::npos);
        check(text.find("payload contents:") == std::string::npos);
    }
    return 0;
}
