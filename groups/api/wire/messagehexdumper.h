#ifndef GROUPS_API_WIRE_MESSAGEHEXDUMPER_H
#define GROUPS_API_WIRE_MESSAGEHEXDUMPER_H

// `MessageUtil::MessageHexDumper`: one framed message as readable text for
// trace logs. Streaming a dumper writes, in order:
//
//     "\nheader dump:\n"            the hex dump of the prolog's header
//     "\nheader contents:\n----------------\n"   the prolog's one-line print
//     "\noptions dump:\n"           per option "option: <name>(<type>)
//                                   payloadLen: <value bytes>\n", the caption
//                                   "\n optionPayloadHexDump: \n" for types
//                                   5 and 6, the value's hex dump, "\n"
//     "payload dump:\n"             the payload's hex dump, "\n"
//     "payload contents:\n-----------------\n" and the decoded payload, when
//                                   asked for (see below)
//
// Hex dumps are `PrintUtil::hexDump`'s 16-byte lines.
//
// Secrets never reach the text: the value of an encrypted authorization
// option (type 4) prints as "****", and the payload of a message carrying
// option 4 or an authorized-user option (13) prints only as
// "payloadLen: <bytes>\n", never in hex and never decoded.
//
// Decoded payloads by message type: the protocol messages 1206-1212,
// 1216-1224, 1252, 1273 and 1284-1292 through `MessageUtil::printPayload`;
// legacy tick data (965) as its ticks; subscription data (1213) as its
// events with their field records; every other type prints
// "TBD: add message to MessageUtil::MessageHexDumper\n".
//
// Every read stays within the prolog image and the payload's data: a legacy
// tick or field that is too short for what it should hold prints only what
// lies inside it.

#include <ostream>

#include "foundation/buffers/blob.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/messageutil.h"

namespace qvlink::api {

class MessageUtil::MessageHexDumper {
  public:
    // Dumps `prolog` and `payload` (neither owned; both must outlive the
    // dumper), with the decoded payload when `printContents`.
    MessageHexDumper(const MessageProlog& prolog, const foundation::Blob& payload,
                     bool printContents)
    : d_prolog(prolog), d_payload(payload), d_printContents(printContents)
    {
    }

    std::ostream& print(std::ostream& stream) const;

  private:
    const MessageProlog& d_prolog;
    const foundation::Blob& d_payload;
    bool d_printContents;
};

inline std::ostream& operator<<(std::ostream& stream, const MessageUtil::MessageHexDumper& dumper)
{
    return dumper.print(stream);
}

}  // namespace qvlink::api

#endif
