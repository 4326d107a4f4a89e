#ifndef GROUPS_API_TICKS_EVENTHEADER_H
#define GROUPS_API_TICKS_EVENTHEADER_H

// The header of one subscription-data event, read in place (all integers
// big-endian):
//
//     bytes 0-7    streamID (word 0 the high half)
//     bytes 8-11   eventTime
//     byte 12      flags: bits 4-7 the format code, bit 0 long form, bit 1
//                  trailer present, bit 2 extension words present, bit 3
//                  traceFlag
//     byte 13      event length in words, bits 0-7 (the whole event)
//     bytes 14-15  eventId, bits 0-15
//     bytes 16-17  long form only: event length, bits 8-23
//     bytes 18-19  long form only: eventId, bits 16-31
//
// The extension (bit 2) starts right after the fixed header with its
// descriptor word: bits 0-3 the number of extension words (descriptor
// included), bits 4-7 which of seqno (0x10), publisherId (0x20),
// dataSourceId (0x40) and groupId (0x80) follow, bits 8-9 eventSubType,
// bits 10-11 initpaintType.
//
// A view reads only what the caller guarantees to be there: the 16 fixed
// bytes, bytes 16-19 in the long form, the descriptor word when the
// extension flag is set, and the extension words. `validateEventSize`
// checks those guarantees against the bytes available.

#include <cstdint>

namespace qvlink::api {

struct EventFormat {
    enum Value {
        SELF_DESCRIBING = 0,
        CLASSIC = 1,
        CLASSIC_HYBRID = 2,
        SCHEMA_BASED = 3,
        RAW = 4,
        CLASSIC64 = 5,
        CLASSIC64_HYBRID = 6
    };
};

// The printed name of an event format code, "(* UNKNOWN *)" for others.
const char* eventFormatName(int code);

class EventHeader {
  public:
    enum Flag { e_LONG_FORM = 0x01, e_TRAILER = 0x02, e_EXTENDED2 = 0x04, e_TRACE = 0x08 };
    enum ExtensionBit { e_SEQNO = 0x10, e_PUBLISHER_ID = 0x20, e_DATA_SOURCE_ID = 0x40, e_GROUP_ID = 0x80 };

    static constexpr int k_SHORT_HEADER_SIZE = 16;
    static constexpr int k_LONG_HEADER_SIZE = 20;

    EventHeader() = default;
    explicit EventHeader(const unsigned char* bytes) : d_bytes_p(bytes) {}

    const unsigned char* data() const { return d_bytes_p; }
    bool isNull() const { return d_bytes_p == nullptr; }

    std::uint64_t streamId() const;
    std::uint32_t eventTime() const;
    int flags() const { return d_bytes_p[12]; }
    int formatCode() const { return d_bytes_p[12] >> 4; }
    bool isLongForm() const { return (d_bytes_p[12] & e_LONG_FORM) != 0; }
    bool hasTrailer() const { return (d_bytes_p[12] & e_TRAILER) != 0; }
    bool hasExtension() const { return (d_bytes_p[12] & e_EXTENDED2) != 0; }
    bool traceFlag() const { return (d_bytes_p[12] & e_TRACE) != 0; }

    // The event's length in words (24 bits in the long form) and in bytes.
    std::uint32_t eventLengthWords() const;
    std::uint32_t eventLength() const { return eventLengthWords() * 4; }
    std::uint32_t eventId() const;

    // The fixed header's size: 16, or 20 in the long form.
    int fixedHeaderSize() const { return isLongForm() ? k_LONG_HEADER_SIZE : k_SHORT_HEADER_SIZE; }
    // The extension descriptor word (0 without extension).
    std::uint32_t extensionDescriptor() const;
    // Descriptor bits 0-3, 0 without extension.
    int numExtensionWords() const;
    // The header's length in words: 4, +1 in the long form, + the
    // extension words.
    int numWords() const;
    // The extension word of one of the bits 0x10-0x80, or null when the
    // event has no such word.
    const unsigned char* extensionWord(int bit) const;

    // 0 when `available` bytes from the header's start hold the event and
    // its header is consistent, else the first failing check:
    //   1 available < 16;  2 event length < 16;  3 available < event length;
    //   4 extension and available < 20 (short) or 24 (long form);
    //   5 no extension, long form and available < 20;
    //   6 available < header length;  7 event length < header length;
    //   8 extension with fewer words than 1 + its optional-word bits.
    // Reads only bytes below `available`.
    int validateEventSize(std::uint64_t available) const;

  private:
    const unsigned char* d_bytes_p = nullptr;
};

}  // namespace qvlink::api

#endif
