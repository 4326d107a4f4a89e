#ifndef GROUPS_API_WIRE_APISESSIONUTIL_H
#define GROUPS_API_WIRE_APISESSIONUTIL_H

// Cutting a connection's received bytes into packets.
//
// A delivery is a chain of buffers of one size B whose data starts at byte 0
// of buffer 0; the byte at offset o is byte o mod B of buffer o / B. The
// platform session's read handler calls `parsePacket` once per packet with
// the offset at which the next packet starts, and keeps B and every such
// offset a multiple of 4.
//
// Every packet starts with an 8-byte common header:
//     current framing                     legacy V0 framing
//     0    bits 0-3 major version (not 0)  0-3  legacy message type (BE,
//     1    bit 7 short form; bits 5-6           high byte 0)
//          short-form padding; bits 0-3
//          minor version
//     2-3  message type
//     4-7  packet length (BE)              4-7  packet length (BE)
// Byte 0 decides: its low seven bits all zero mean the legacy framing. The
// packet length counts header, payload and padding and is read as a signed
// 32-bit value, so a length with the top bit set is refused like any below
// 8.
//
// A current-framing packet is loaded into a `MessageProlog` (in place when
// the prolog lies inside one buffer, else through a stream over the chain);
// a legacy packet is converted by the V0 conversion. The payload is handed
// out as a blob whose buffers share the delivery's buffers: nothing is
// copied, and the delivery's buffers live as long as the blob holds them.
//
// The operations are stateless and log under categories named after
// themselves ("ApiSessionUtil::parsePacket", ...).

#include <cstdint>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/socket/datamsg.h"
#include "groups/api/wire/messageprolog.h"

namespace qvlink::api {

struct ApiSessionUtil {
    static constexpr int k_COMMON_HEADER_NUM_BYTES = 8;

    // The address of the 8 common-header bytes of the packet at `offset`:
    // inside the chain when they lie in one buffer, else copied into
    // `scratch` (8 bytes). At least 8 bytes of the chain lie at `offset`.
    static const unsigned char* parseCommonHeader(unsigned char* scratch,
                                                  const foundation::PooledBufferChain& chain,
                                                  int offset);

    // Parses the packet at `*offset` of `delivery`, at least 8 of whose
    // bytes lie at `*offset`; `payload` holds no data. `*result`:
    //  0: `prolog` and `payload` hold the packet; `*numNeeded` = 0 and
    //     `*offset` is advanced past the packet;
    //  1: the packet is not complete: `*numNeeded` = its length, counted
    //     from `*offset`; or (legacy framing) its header does not lie in one
    //     buffer: `*numNeeded` unchanged;
    // -1: the packet is malformed (a length below 8 is logged at WARN as
    //     "Invalid packet length: " and the length); the connection must be
    //     dropped, and prolog and payload are to be discarded.
    static void parsePacket(MessageProlog* prolog, foundation::Blob* payload, int* result,
                            int* numNeeded, int* offset, const foundation::DataMsg& delivery);

    // The current framing: the complete packet at `offset` whose common
    // header is `commonHeader`. 0, or -1 when the prolog cannot be loaded
    // or the payload it announces does not fit the packet.
    static int parsePacketVn(MessageProlog* prolog, foundation::Blob* payload,
                             const foundation::DataMsg& delivery, int offset,
                             const unsigned char* commonHeader);

    // The legacy framing: the complete packet at `offset`. 0; 1 when the
    // legacy header does not end before the last byte of the buffer in
    // which it starts; -1 when the header cannot be read or the conversion
    // fails.
    static int parsePacketV0(MessageProlog* prolog, foundation::Blob* payload,
                             const foundation::DataMsg& delivery, int offset);
};

}  // namespace qvlink::api

#endif
