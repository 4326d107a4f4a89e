#ifndef GROUPS_API_WIRE_PAYLOADBLOB_H
#define GROUPS_API_WIRE_PAYLOADBLOB_H

// Two helpers beside the payload drivers of `MessageUtil`:
//
// `encodePayloadToBlob` encodes a message into an empty blob with the
// payload encoding of a prolog and then completes that prolog's lengths:
// packetNumBytes = prologNumWords x 4 + the payload rounded up to whole
// words, and the padding (0 to 3) in bits 6-7 of byte 10 (bits 0-5, the
// context-id word count, stay). The padding bytes themselves are left to
// the writer of the packet. The packet length counts the whole blob, so a
// blob that already holds data is refused (-1) rather than given a wrong
// length; a failed encoding (or a refusal) leaves the prolog as it was.
//
// `appendToString` appends the one-line print form of a value to a string:
// a generated message by `print(stream, 0, -1)`, a message reached through
// a pointer by the message it points to, an int in decimal.

#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobstreambuf.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/messageutil.h"

namespace qvlink::api {

// Returns 0, or -1 when the blob is not empty or the encoding fails.
template <class T>
int encodePayloadToBlob(foundation::Blob* blob, MessageProlog* prolog, const T& message)
{
    if (blob->dataLength() != 0) {
        return -1;
    }
    int rc = 0;
    {
        foundation::OutBlobStreamBuf streamBuf(blob);
        rc = MessageUtil::encodePayload(&streamBuf, prolog->payloadEncoding(), message);
    }
    if (rc != 0) {
        return rc;
    }
    prolog->setPayloadNumBytes(static_cast<std::uint32_t>(blob->dataLength()));
    return 0;
}

template <class T>
std::string& appendToString(std::string& target, const T& value)
{
    std::ostringstream stream;
    if constexpr (std::is_pointer_v<T>) {
        value->print(stream, 0, -1);
    }
    else if constexpr (std::is_integral_v<T>) {
        stream << value;
    }
    else {
        value.print(stream, 0, -1);
    }
    target += stream.str();
    return target;
}

}  // namespace qvlink::api

#endif
