#ifndef GROUPS_API_WIRE_CONNECTMSG_H
#define GROUPS_API_WIRE_CONNECTMSG_H

// The pieces of the session negotiation's messages that other layers share:
//
//  - `ConnectMsg`: the payload of CONNECTASK and CONNECTGRANT, in both
//    framings (integers big-endian):
//        0-3    reserved (0)
//        4-7    process id of the sender
//        8-11   message kind: 1 in a CONNECTASK, 16 in a CONNECTGRANT
//        12-15  reserved (0)
//        16-19  serial number
//        20-23  product type
//        24-27  feature text length N (present only when a text follows in
//               the prolog framing; always present in the legacy framing)
//        28..   N bytes of feature text, no terminator
//  - the version text, "Version " and the four bytes of a software version
//    joined by "." (for example "Version 3.16.0.1"), sent zero-filled in a
//    32-byte field;
//  - `parseMsgHeader`: reads the legacy (V0) header at the start of a
//    received message, 24 bytes in the short form (byte 14 bit 0 set) or 88
//    in the long form; bytes 0-3 hold the message type and 4-7 the message
//    length, header included.

#include <cstdint>
#include <string_view>

#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/memory/allocator.h"
#include "groups/api/types/membertypes.h"

namespace qvlink::api {

class ConnectMsg {
  public:
    // The bytes before the feature text length.
    static constexpr int k_FIXED_NUM_BYTES = 24;
    // The bytes before the feature text.
    static constexpr int k_HEADER_NUM_BYTES = 28;

    // The message kinds of bytes 8-11.
    enum Kind { e_CONNECTASK = 1, e_CONNECTGRANT = 16 };

    // Every field 0, no text. A null allocator means the default allocator.
    explicit ConnectMsg(foundation::Allocator* allocator = nullptr);
    ConnectMsg(const ConnectMsg& original, foundation::Allocator* allocator = nullptr);
    ConnectMsg& operator=(const ConnectMsg& rhs) = default;

    std::uint32_t processId() const { return field(1); }
    std::uint32_t messageKind() const { return field(2); }
    std::uint32_t serialNumber() const { return field(4); }
    std::uint32_t productType() const { return field(5); }
    const String& featureText() const { return d_featureText; }
    // Bytes 0-23 as they lie on the wire.
    const unsigned char* fixedBytes() const { return d_fixed; }

    void setProcessId(std::uint32_t value) { setField(1, value); }
    void setMessageKind(std::uint32_t value) { setField(2, value); }
    void setSerialNumber(std::uint32_t value) { setField(4, value); }
    void setProductType(std::uint32_t value) { setField(5, value); }
    void setFeatureText(std::string_view text) { d_featureText.assign(text.data(), text.size()); }

    // 24 without a feature text, else 28 + N.
    int encodedLength() const;

    // Writes the message into `buffer` when `capacity` holds its encoded
    // length, and returns that length; 0, with nothing written, otherwise.
    int write(void* buffer, int capacity) const;

    // Reads a message of `length` bytes at `bytes`: 0 on success; -1 when
    // 1 to 23 bytes are given; -2 for 25 to 27; -3 when the bytes end before
    // the announced text does. Length 0 gives the empty message, 24 a
    // message without text; bytes after 28 + N are ignored. On failure the
    // message is left empty.
    int load(const void* bytes, int length);

  private:
    std::uint32_t field(int index) const;
    void setField(int index, std::uint32_t value);

    unsigned char d_fixed[k_FIXED_NUM_BYTES];
    String d_featureText;
};

// The size of the version text field: the text, then zero bytes.
constexpr int k_VERSION_TEXT_NUM_BYTES = 32;

// Writes "Version " and the four `version` bytes as unsigned decimal
// numbers joined by "." into `buffer`, zero-filled to 32 bytes.
void formatVersionText(char* buffer, const std::uint8_t* version);

// Reads a version text back into `version` (four bytes). A null `text`
// gives 0.0.0.0; a `length` of 0 means the text runs to its zero byte. The
// first eight characters are skipped by count (not compared); a text of 8
// characters or fewer gives 0.0.0.0. The rest is split at each "." into at
// most four fields, each read (after leading white space) as a decimal
// number with an optional sign, whose low byte is taken; a field that does
// not begin with a number, and a missing field, give 0.
void parseVersionText(std::uint8_t* version, const char* text, int length);

// The legacy header sizes and the short-form marker (byte 14, bit 0).
constexpr int k_LEGACY_SHORT_HEADER_NUM_BYTES = 24;
constexpr int k_LEGACY_LONG_HEADER_NUM_BYTES = 88;

// Reads the legacy header that starts `offset` bytes into `chain`:
//  - the number of bytes missing when fewer than 24 bytes follow `offset`,
//    or, for a long-form header, fewer than 88;
//  - -1 when the message length (bytes 4-7) is below 24, or, for the long
//    form, below 88;
//  - otherwise 0, with the header's 24 or 88 bytes copied to `header`
//    (room for 88 bytes; may be null).
int parseMsgHeader(void* header, const foundation::PooledBufferChain& chain, int offset);

}  // namespace qvlink::api

#endif
