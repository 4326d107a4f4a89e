#ifndef GROUPS_API_WIRE_LEGACYMESSAGE_H
#define GROUPS_API_WIRE_LEGACYMESSAGE_H

// Conversion between the legacy V0 framing and the message prolog.
//
// Peers that do not speak the message prolog frame every message with a
// fixed V0 header, the payload and, for some message types, a block of
// tails after the payload. Inside the system every message carries a
// `MessageProlog`, so the framing is converted at the edge: a received V0
// message becomes a prolog of version 0.0 and a payload blob that shares the
// received buffers, and a prolog of major version 0 is turned back into a V0
// message when it is sent.
//
// V0 header (integers big-endian unless marked LE):
//     bytes   short form (24 bytes)          long form (88 bytes)
//     0-3     message type (high 16 bits 0)  same
//     4-7     message length, header incl.   same
//     8-11    context id (one word)          same
//     13      time-out in units of 4 s       same
//     14      bit 0 set: short form          bit 0 clear
//     16-19   misc value / tail offset       address word A (LE)
//     20-23   service code                   address word B
//     28-31   -                              address word C (LE)
//     32-35   -                              address word D
//     36-39   -                              misc value / tail offset
//     40-43   -                              CPU user id (0 = none)
//     52-55   -                              service code
//     56-87   -                              service key (32 bytes)
// Other bytes are neither read nor written.
//
// The tail-carrying types (950, 1037, 1038, 1058, 1059, 1214, 1215) use the
// misc field as the byte offset of a tail block from the message's start:
//     0-3  block length d: the bytes after this word (1 to 2048 accepted)
//     4-7  entry count (0: every entry); bit 31 set: ignore the block
//     8..  entries: 16-bit tail type, 16-bit data length, the data
// Tail t travels in the prolog as option 1025 + t, except tail 21, which
// carries prolog bytes 16-19.
//
// A short-form client request (type 950 or 1214) starts its payload with the
// CPU user id (LE) and, for the service codes 3, 7, 8, 28, 30 and 46, the
// 32-byte service key; the rest is the payload proper.
//
// Address words (prolog option 1 word index <-> V0 bytes): word 0 <-> bytes
// 28-31 reversed; word 1 <-> bytes 16-19 reversed; word 2 <-> bytes 32-35;
// word 3 <-> bytes 20-23.

#include <cstdint>
#include <memory>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/memory/allocator.h"
#include "groups/api/wire/messageprolog.h"

namespace qvlink::api {

// A V0 message inside a pooled buffer chain: the chain (kept alive by the
// view) and the byte offset at which the message's header starts. The
// header's fields are read from and written to the chain, across buffer
// boundaries when needed.
class LegacyMessageView {
  public:
    LegacyMessageView() = default;
    // The message that starts `offset` bytes into `chain`.
    LegacyMessageView(std::shared_ptr<foundation::PooledBufferChain> chain, int offset);

    // Makes `chain` hold exactly a 24-byte short-form header (length field
    // 24, short-form bit set, every other byte 0) and returns the view on
    // it; `convertToV0` fills the rest.
    static LegacyMessageView makeShortHeader(std::shared_ptr<foundation::PooledBufferChain> chain);

    const std::shared_ptr<foundation::PooledBufferChain>& chain() const { return d_chain; }
    int offset() const { return d_offset; }

    // The header fields; a view whose chain holds fewer than 24 bytes from
    // its offset reads them as 0.
    std::uint32_t messageType() const;
    std::uint32_t messageLength() const;
    bool isShortForm() const;
    // 24 for the short form, else 88.
    int headerNumBytes() const { return isShortForm() ? 24 : 88; }

    // Writes the message type into bytes 0-3.
    void setMessageType(std::uint32_t type);

    // Drops the view's reference to the chain.
    void release();

  private:
    std::uint32_t word(int byteOffset) const;

    std::shared_ptr<foundation::PooledBufferChain> d_chain;
    int d_offset = 0;
};

// The conversions. They log under "MessageUtil::convertFromV0" and
// "MessageUtil::convertToV0" and report 0 or -1.
struct LegacyMessageUtil {
    static constexpr int k_SHORT_HEADER_NUM_BYTES = 24;
    static constexpr int k_LONG_HEADER_NUM_BYTES = 88;
    // The largest tail block length accepted on receipt.
    static constexpr int k_MAX_TAIL_BLOCK_NUM_BYTES = 2048;

    // True exactly for the tail-carrying types 950, 1037, 1038, 1058, 1059,
    // 1214 and 1215.
    static bool needsFullV0Conversion(unsigned int messageType);

    // Converts the received V0 message of `view` (whose whole message lies
    // in the view's chain) into `prolog`, which should be freshly reset, and
    // `payload`, which must hold no data and receives the payload bytes as
    // buffers shared with the chain. The prolog gets version 0.0, the V0
    // type, service code and context id, the tails as options (tail 21 as
    // bytes 16-19) and the header fields as options 1, 2, 3, 2049 and 2050.
    // Returns 0, or -1 with a warning for a negative payload length, a tail
    // offset beyond the message, or a short client request; -1 without a
    // message when the message does not lie in the chain. Unreadable tail
    // blocks are ignored. `allocator` (the default when null) holds the
    // copy of the tail entries.
    static int convertFromV0(MessageProlog* prolog, foundation::Blob* payload,
                             const LegacyMessageView& view,
                             foundation::Allocator* allocator = nullptr);

    // As `convertFromV0`'s first step (version 0.0, type, service code,
    // context id) with everything after the header as the payload and no
    // option. -1, without a message, when there is no payload or the
    // message does not lie in the chain.
    static int convertTickFromV0(MessageProlog* prolog, foundation::Blob* payload,
                                 const LegacyMessageView& view);

    // Fills the V0 message of `view` (its header's form decides short or
    // long; the message must end at the end of the chain) from `prolog` and
    // `payload`: header fields from the prolog and its options 1, 2, 3,
    // 2049 and 2050; for a short client request the CPU user id word and
    // the service key in front of the payload; then the payload; for a
    // tail-carrying type the tail block with tail 21 and the options
    // 1025-2048 as tails. Every append raises the message length. Returns 0,
    // or -1 with a warning when the prolog has not exactly one context-id
    // word or a tail option's value exceeds 65535 bytes.
    static int convertToV0(LegacyMessageView* view, const MessageProlog& prolog,
                           const foundation::Blob& payload);
};

}  // namespace qvlink::api

#endif
