#ifndef GROUPS_API_CONNECTORS_NEGOTIATIONMESSAGE_H
#define GROUPS_API_CONNECTORS_NEGOTIATIONMESSAGE_H

// How the TLS-step negotiators read one server message from the bytes a
// channel read has gathered (all integers big-endian; only the first 1024
// bytes of a message are looked at):
// - a message is complete when at least 24 bytes are there and as many as
//   its packet length;
// - first byte not 0 (a prolog with a version): the message type is the
//   16-bit value at bytes 2-3, the packet length the 32-bit value at bytes
//   4-7, and the payload starts at the 16-bit value at bytes 8-9 times 4;
// - first byte 0 (the legacy V0 layout): the message type is the 32-bit
//   value at bytes 0-3, the packet length the 32-bit value at bytes 4-7,
//   and the payload starts at byte 24.

#include <cstdint>

#include "foundation/socket/datamsg.h"

namespace qvlink::api {

class NegotiationMessage {
  public:
    // The fewest bytes of a message, and the most that are looked at.
    static constexpr int k_MIN_LENGTH = 24;
    static constexpr int k_MAX_INSPECTED = 1024;

    // The message types of the TLS step (STOP_TLS has no printable name).
    static constexpr int k_ALIVE = 984;
    static constexpr int k_START_TLS = 1200;
    static constexpr int k_SSL_AUTH_RESPONSE = 1201;
    static constexpr int k_STOP_TLS = 1202;

    // Looks at the bytes of `data`, the oldest unconsumed one first. True
    // when a whole message is there: its first bytes (at most 1024) are
    // copied and its fields read. Otherwise false, with `*numNeeded` set to
    // the number of bytes the read must gather first (24, or the packet
    // length).
    bool load(const foundation::DataMsg& data, int* numNeeded);

    // The fields of the last message loaded. A packet length beyond the
    // largest `int` reads as the largest `int`.
    int type() const { return d_type; }
    int packetLength() const { return d_packetLength; }
    int payloadOffset() const { return d_payloadOffset; }

    // The message's first bytes as copied, and how many there are.
    const unsigned char* bytes() const { return d_bytes; }
    int numBytes() const { return d_numBytes; }

  private:
    unsigned char d_bytes[k_MAX_INSPECTED] = {};
    int d_numBytes = 0;
    int d_type = 0;
    int d_packetLength = 0;
    int d_payloadOffset = 0;
};

}  // namespace qvlink::api

#endif
