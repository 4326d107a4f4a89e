#ifndef GROUPS_API_WIRE_LEGACYTICKITERATOR_H
#define GROUPS_API_WIRE_LEGACYTICKITERATOR_H

// Walking the legacy (version 0) tick records of a payload, and the names of
// their field types and formats, which the message dumper prints.
//
// A legacy tick payload is a 4-byte big-endian tick count, then the tick
// headers one after another. A header has 20 bytes; when bit 3 (0x08) of
// its byte 0 is set it has 24 bytes plus 4 x the number in its byte 21.
// Within a tick, a field's descriptor byte holds the format in its top two
// bits and the field type in its low six bits.
//
// The payload may lie in several buffers of a blob: a header that crosses
// a buffer boundary is gathered into a scratch area of 2,048 bytes, so that
// the current header is always one contiguous block. Every read stays
// within the blob's data.

#include <cstdint>

#include "foundation/buffers/blob.h"

namespace qvlink::api {

// "BOOL_TYPE" (1) to "LONG64_TYPE" (21); "UNKNOWN" for any other value,
// 18 included.
const char* legacyFieldTypeName(int fieldType);

// "LARGE_FORMAT" (0), "SMALL_FORMAT" (1), "CUSTOM_FORMAT" (2); "UNKNOWN"
// for any other value.
const char* legacyFormatName(int format);

class LegacyTickIterator {
  public:
    static constexpr int k_SCRATCH_SIZE = 2048;
    static constexpr int k_BASIC_HEADER_SIZE = 20;

    // Iterates over the ticks of `payload`, which must outlive the
    // iterator and stay unchanged. A payload shorter than 4 bytes has no
    // tick count (-1) and no tick.
    explicit LegacyTickIterator(const foundation::Blob* payload);

    LegacyTickIterator(const LegacyTickIterator&) = delete;
    LegacyTickIterator& operator=(const LegacyTickIterator&) = delete;

    // Makes the next tick header current: true. False when the tick count
    // is reached, the payload is used up, or the next header does not fit
    // the payload (or, spread over several buffers, exceeds 2,048 bytes);
    // the iteration then ends.
    bool next();

    // The current header (null before the first step), contiguous, of
    // `headerSize()` bytes.
    const unsigned char* header() const { return d_header_p; }
    int headerSize() const { return d_header_p ? headerSizeOf(d_header_p) : 0; }

    std::int64_t tickCount() const { return d_tickCount; }

    // The size of the header starting at `header` (which has at least 24
    // bytes readable when bit 3 of its byte 0 is set).
    static int headerSizeOf(const unsigned char* header);

  private:
    // The data bytes of buffer `index`.
    int bufferLength(int index) const;
    // Copies `count` bytes from the payload offset `offset` into the
    // scratch area.
    void gather(int offset, int count);
    // Ends the iteration.
    bool finish();

    const foundation::Blob* d_payload_p;
    int d_total;
    std::int64_t d_tickCount = -1;
    std::int64_t d_stepped = 0;
    int d_consumed = 0;     // payload offset of the current (or next) header
    int d_bufferIndex = 0;  // buffer holding d_consumed ...
    int d_bufferStart = 0;  // ... which starts at this payload offset
    const unsigned char* d_header_p = nullptr;
    unsigned char d_scratch[k_SCRATCH_SIZE];
};

}  // namespace qvlink::api

#endif
