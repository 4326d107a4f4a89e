#ifndef GROUPS_API_WIRE_MESSAGEPROLOG_H
#define GROUPS_API_WIRE_MESSAGEPROLOG_H

// The message prolog: the framing header in front of every message
// exchanged with the platform, held as its exact wire image.
//
// Wire layout (all integers big-endian; word = 32 bits):
//     0      bits 0-3 major version (1; 0 marks the legacy V0 layout)
//     1      bits 0-3 minor version (6 by default); bits 4-7 leading flags
//            (bit 7 short form, bits 5-6 short-form padding)
//     2-3    message type
//     4-7    packetNumBytes: prolog + payload + payload padding
//     8-9    prologNumWords: header + context-id words + options
//     10     bits 0-5 context-id word count; bits 6-7 payload padding
//     11     headerNumWords (5 here; a received prolog may carry more)
//     12-15  service code
//     16     bits 0-3 payload encoding (0 unset, 1 XML, 2 BER); 4-7 legacy
//     17     legacy byte
//     18-19  flags (1 partial, 2 ackRequested, 4 setupCircuit,
//            8 sourceRoute, 16 buildAddrStack)
//     headerNumWords x 4: the context-id words (numbers, big-endian like
//     the header's), then the options up to
//     prologNumWords x 4. An option is one header word (type, then length
//     in words counting the header, at least 1) and length - 1 value words.
//
// A peer may send the 8-byte short form instead: bytes 0-3 as above with
// byte 1 = 0x80 + padding x 32 + minor version, bytes 4-7 = 8 + payload +
// padding. It carries no service code, context id, encoding, flags or
// options; the loads rebuild a long prolog from it. The system writes only
// the long form.
//
// The image lives in a 1024-byte inline buffer until an edit needs more,
// then in a heap block from the prolog's allocator that only grows (in
// 1024-byte steps); `load` and `reset` go back to the inline buffer. The
// image is always exactly prologNumWords x 4 bytes and always well formed:
//     prologNumWords = headerNumWords + context-id words + option lengths
//     packetNumBytes = prologNumWords x 4 + payload + padding
//     padding        = (4 - payload mod 4) mod 4
// No option of length 0 is ever held, so every walk over options advances.
//
// A prolog has no lock: one thread at a time may change it; readers may
// share a prolog that nobody changes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <streambuf>

#include "foundation/memory/allocator.h"

namespace qvlink::api {

// A position in a prolog's option area: a plain pointer to an option
// header inside the image (null when default-constructed). Valid until the
// prolog is next changed.
class OptionIterator {
  public:
    OptionIterator() = default;
    explicit OptionIterator(const unsigned char* option) : d_option_p(option) {}

    // The option type; 0 for a null position.
    int type() const;
    // The value's length in words (the option length - 1); 0 for a null
    // position.
    int numWords() const;
    // The first value byte, just after the header.
    const unsigned char* value() const { return d_option_p + 4; }
    // The option header.
    const unsigned char* position() const { return d_option_p; }

    // Steps over this option (its length x 4 bytes).
    OptionIterator& operator++();

    friend bool operator==(const OptionIterator& lhs, const OptionIterator& rhs)
    {
        return lhs.d_option_p == rhs.d_option_p;
    }

  private:
    const unsigned char* d_option_p = nullptr;
};

class MessageProlog {
  public:
    static constexpr int k_INLINE_BUFFER_SIZE = 1024;
    static constexpr int k_HEADER_NUM_BYTES = 20;
    static constexpr int k_SHORT_PROLOG_NUM_BYTES = 8;
    static constexpr int k_MAX_PROLOG_NUM_WORDS = 65535;
    static constexpr int k_MAX_CONTEXT_ID_WORDS = 31;

    // The flag bits of bytes 18-19.
    enum Flag {
        e_PARTIAL = 1,
        e_ACK_REQUESTED = 2,
        e_SETUP_CIRCUIT = 4,
        e_SOURCE_ROUTE = 8,
        e_BUILD_ADDR_STACK = 16
    };

    // The leading flag of byte 1 (bits 4-7) that marks the short form.
    static constexpr int k_SHORT_PROLOG_FLAG = 0x8;

    // Prints one option at (level, spaces per level); returns false when it
    // printed nothing, so that the prolog prints its type and size instead.
    using OptionPrinter =
        std::function<bool(std::ostream&, const OptionIterator&, int level, int spacesPerLevel)>;

    // Version 1.6, type 0, service code 0, one context-id word 0, no
    // options, payload 0. A null allocator means the default allocator.
    explicit MessageProlog(foundation::Allocator* allocator = nullptr);
    // As the default, with the given type and service code.
    MessageProlog(std::uint16_t messageType, std::uint32_t serviceCode,
                  foundation::Allocator* allocator = nullptr);
    // As the default, with the given version (1.0 becomes 1.6), type and
    // service code.
    MessageProlog(int majorVersion, int minorVersion, std::uint16_t messageType,
                  std::uint32_t serviceCode, foundation::Allocator* allocator = nullptr);
    MessageProlog(const MessageProlog& original, foundation::Allocator* allocator = nullptr);
    ~MessageProlog();

    MessageProlog& operator=(const MessageProlog& rhs);

    // --- header

    // Rewrites the header: version (4 bits each; 1.0 is written as 1.6),
    // type, service code and payload length; drops every option and every
    // context-id word but one, which becomes 0.
    void setHeader(int majorVersion, int minorVersion, std::uint16_t messageType,
                   std::uint32_t serviceCode, std::uint32_t payloadNumBytes);

    // Frees the heap block, returns to the inline buffer and applies
    // `setHeader(1, 6, 0, 0, 0)`.
    void reset();

    int majorVersion() const { return d_image_p[0] & 0x0F; }
    int minorVersion() const { return d_image_p[1] & 0x0F; }
    // Bits 4-7 of byte 1.
    int leadingFlags() const { return d_image_p[1] >> 4; }
    std::uint16_t messageType() const { return read16(2); }
    std::uint32_t serviceCode() const { return read32(12); }
    std::uint32_t packetNumBytes() const { return read32(4); }
    int prologNumWords() const { return read16(8); }
    int headerNumWords() const { return d_image_p[11]; }
    int contextIdNumWords() const { return d_image_p[10] & 0x3F; }
    int payloadPadding() const { return d_image_p[10] >> 6; }
    // packetNumBytes - padding - prologNumWords x 4.
    std::uint32_t payloadNumBytes() const;
    // Bits 0-3 of byte 16.
    int payloadEncoding() const { return d_image_p[16] & 0x0F; }
    std::uint16_t flags() const { return read16(18); }
    // The first context-id word (at headerNumWords x 4) as a number; 0
    // without a context-id word.
    std::uint32_t contextId() const;
    // Context-id word `index` (0 to the word count - 1) as a number.
    std::uint32_t contextIdWord(int index) const;
    // The context-id words as they stand in the image.
    const unsigned char* contextIdWords() const { return d_image_p + headerNumWords() * 4; }
    int numOptions() const { return d_numOptions; }
    // The wire image: prologNumWords x 4 bytes.
    const unsigned char* data() const { return d_image_p; }
    int numBytes() const { return prologNumWords() * 4; }

    void setMessageType(std::uint16_t messageType) { write16(2, messageType); }
    void setServiceCode(std::uint32_t serviceCode) { write32(12, serviceCode); }
    // Changes bits 0-3 of byte 16 only.
    void setPayloadEncoding(int encoding);
    void setFlags(std::uint16_t flags) { write16(18, flags); }
    // Sets the low nibbles of bytes 0 and 1 exactly as given (no 1.0 to 1.6
    // change); their high nibbles stay. The legacy V0 conversion uses 0.0.
    void setVersion(int majorVersion, int minorVersion);
    // Overwrites bytes 16-19 (the payload encoding with the legacy bits, the
    // legacy byte and the flags) with the 4 bytes at `bytes`; the legacy V0
    // conversion carries them in a tail.
    void setEncodingWord(const void* bytes);
    // packetNumBytes = prologNumWords x 4 + `numBytes` rounded up to whole
    // words; the padding becomes (4 - numBytes mod 4) mod 4. The packet
    // length must fit 32 bits.
    void setPayloadNumBytes(std::uint32_t numBytes);

    // --- context id

    // Replaces the context-id words with the `count` numbers at `words`,
    // each stored big-endian like every other header word, so that
    // `contextId` reads back the first number as given; options move with
    // the change. A count of 0 changes nothing; at most 31 words, and the
    // prolog must stay within 65535 words.
    void setContextId(const std::uint32_t* words, int count);

    // --- options (the payload length is left as it is)

    // Appends an option of `type` with `numWords` value words copied from
    // `value` (zero words when `value` is null). False, with the prolog
    // unchanged, when the prolog would exceed 65535 words.
    bool addOption(std::uint16_t type, const void* value, std::uint16_t numWords);

    OptionIterator begin() const;
    OptionIterator endOptions() const;
    // The first option of `type` in image order, or `endOptions()`.
    OptionIterator findOption(int type) const;
    // Removes the option at `position` and returns the same position, which
    // then holds the option that followed (or is the end). A position that
    // is not an option of this prolog, or an option of length 0, removes
    // nothing and gives the end.
    OptionIterator removeOption(const OptionIterator& position);

    // --- wire

    // Copies the image (prologNumWords x 4 bytes) to `output`, which has
    // room for it; always true.
    bool write(void* output) const;

    // Rebuilds the prolog from received bytes, in the long or the short
    // form: `numBytes` bytes available at `bytes`. Returns the prolog bytes
    // consumed (8 for a short form, else prologNumWords x 4), or -1 with a
    // TRACE message under "MessageProlog::load"; a failed load leaves the
    // default prolog. A short form loads as `setHeader` with its version
    // (1.0 becoming 1.6), type, service code 0 and its payload length.
    int load(const void* bytes, std::size_t numBytes);

    // As above, reading from `stream` positioned at the packet's start. A
    // short form keeps its version and leading flags as received; an
    // extended header is kept in the image.
    int load(std::streambuf& stream);

    // 0 when the 20-byte long header at `header` is consistent, else -1:
    // headerNumWords >= 5, prologNumWords >= headerNumWords, a context-id
    // word count from 1 to headerNumWords - 1, and packetNumBytes at least
    // prologNumWords x 4 + the payload padding. Reads bytes 4-11 only.
    static int validateHeader(const void* header);

    // --- printing

    // The diagnostic text: "MessageProlog = [" and the items "Version = ",
    // "messageType = ", "serviceCode = ", "packetNumBytes = ",
    // "prologNumWords = ", "headerNumWords = ", "payloadNumBytes = ",
    // "contextId = ", "flags = ", "leadingFlags = " (then each option,
    // through `optionPrinter` when one is given), and "]". A negative
    // `spacesPerLevel` prints one line.
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4,
                        const OptionPrinter& optionPrinter = OptionPrinter()) const;

  private:
    std::uint16_t read16(int offset) const;
    std::uint32_t read32(int offset) const;
    void write16(int offset, std::uint16_t value);
    void write32(int offset, std::uint32_t value);

    // Returns to the inline buffer, freeing the heap block.
    void releaseHeapBlock();
    // Makes an image of `numBytes` bytes possible in a fresh (not yet
    // filled) image: a heap block when the inline buffer is too small.
    void reserveFresh(int numBytes);
    // Resizes the region of `oldLength` bytes at `offset` to `newLength`
    // bytes, moving the bytes after it; the image's lengths are left for
    // the caller to update.
    void resizeRegion(int offset, int oldLength, int newLength);
    // Moves prologNumWords and packetNumBytes by `deltaWords`.
    void adjustLengths(int deltaWords);
    // The number of options in a freshly copied image, or -1 when one has
    // length 0 or runs past the end.
    int countOptions() const;

    alignas(8) unsigned char d_inline[k_INLINE_BUFFER_SIZE];
    unsigned char* d_heap_p = nullptr;
    int d_heapCapacity = 0;
    unsigned char* d_image_p;
    foundation::Allocator* d_allocator_p;
    int d_numOptions = 0;
};

// `print(stream, 0, -1)`.
std::ostream& operator<<(std::ostream& stream, const MessageProlog& prolog);

}  // namespace qvlink::api

#endif
