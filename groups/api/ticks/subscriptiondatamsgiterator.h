#ifndef GROUPS_API_TICKS_SUBSCRIPTIONDATAMSGITERATOR_H
#define GROUPS_API_TICKS_SUBSCRIPTIONDATAMSGITERATOR_H

// `SubscriptionDataMsgIterator`: the walker over the events of one
// subscription-data payload held in a blob.
//
// Payload: word 0 (kept, no meaning), the event count (bytes 4-7), then the
// events back to back; a payload under 8 bytes holds no events (count -1).
// Three step functions:
//  - `nextEvent`: the payload lies in one buffer; every event is read in
//    place;
//  - `nextBlobEvent`: the payload spans several buffers; an event that
//    crosses a buffer boundary, or starts in a buffer's last 16 bytes, is
//    gathered into the scratch area (1024 bytes inside the object, larger
//    ones from the allocator);
//  - `nextCompactedEvent`: a compacted payload in one buffer (same 8-byte
//    payload header); each event is rebuilt, in the scratch area or by a
//    builder, from its compact header and the values remembered from the
//    previous event.
// Callers use `nextCompactedEvent` when the compacted-mode flag is set,
// else `nextEvent` when the one-buffer flag is set, else `nextBlobEvent`.
//
// Every step checks the event's size and header against the payload bytes
// left (`EventHeader::validateEventSize`); an event that fails ends the
// walk, and later steps return false. With the validation flag set the
// failure is logged at INFO with its code. With an offset list, an offset
// past the payload, or behind the buffer being read, ends the walk too.
// A step that returns true leaves the current header valid until the next
// step or the iterator's destruction.

#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/memory/allocator.h"
#include "groups/api/ticks/compactedregisters.h"
#include "groups/api/ticks/eventbuilders.h"
#include "groups/api/ticks/eventheader.h"

namespace qvlink::api {

class SubscriptionDataMsgIterator {
  public:
    static constexpr int k_SCRATCH_SIZE = 1024;

    // `payload` (and `offsets`) must outlive the iterator and stay
    // unchanged. With `offsets` (byte offsets from the payload's start)
    // the event count is the list's length and word 1 is not read.
    explicit SubscriptionDataMsgIterator(const foundation::Blob& payload,
                                         foundation::Allocator* allocator = nullptr);
    SubscriptionDataMsgIterator(const foundation::Blob& payload,
                                const std::vector<std::uint32_t>* offsets,
                                foundation::Allocator* allocator = nullptr);
    ~SubscriptionDataMsgIterator();
    SubscriptionDataMsgIterator(const SubscriptionDataMsgIterator&) = delete;
    SubscriptionDataMsgIterator& operator=(const SubscriptionDataMsgIterator&) = delete;

    bool nextEvent();
    bool nextBlobEvent();
    bool nextCompactedEvent();

    std::int64_t numEvents() const { return d_numEvents; }
    EventHeader header() const { return EventHeader(d_header_p); }
    std::uint64_t currentEventOffset() const { return d_currentOffset; }
    std::uint32_t payloadWord0() const { return d_word0; }
    bool isCompacted() const { return d_compacted; }
    bool isOneBuffer() const { return d_oneBuffer; }
    void setCompacted(bool compacted) { d_compacted = compacted; }
    void setValidation(bool validate) { d_validate = validate; }

    // The index of the data buffer being read and the scratch area's
    // capacity (for diagnostics and tests).
    int blobIndex() const { return d_blobIndex; }
    std::uint64_t scratchCapacity() const { return d_scratchCapacity; }

  private:
    void init();
    int bufferDataLength(int index) const;
    void moveToBuffer(int index);
    void leaveUsedBuffer();
    std::uint64_t readOffset() const;
    bool readBytes(unsigned char* target, std::uint64_t count);
    bool seekToEventOffset(std::uint64_t target);
    bool growScratch(std::uint64_t size);
    bool nextOffset(std::uint64_t* offset);
    bool endWalk();
    bool failValidation(int code, const char* step);
    bool readCompactedBody(int format, std::uint64_t bodyBytes, int trailerCode);

    const foundation::Blob& d_blob;
    foundation::Allocator* d_allocator_p;
    int d_blobIndex = 0;
    unsigned char* d_scratch_p;
    std::uint64_t d_scratchCapacity = k_SCRATCH_SIZE;
    bool d_compacted = false;
    bool d_oneBuffer = false;
    bool d_validate = false;
    bool d_ended = false;
    const std::vector<std::uint32_t>* d_offsets_p = nullptr;
    std::size_t d_offsetIndex = 0;
    std::int64_t d_numEvents = -1;
    std::int64_t d_currentEventNum = 0;
    const unsigned char* d_header_p = nullptr;
    std::uint32_t d_word0 = 0;
    // Blob walk: the read position, the current buffer's data end and the
    // payload offset of the current buffer's start.
    const unsigned char* d_readPos_p = nullptr;
    const unsigned char* d_bufferEnd_p = nullptr;
    std::uint64_t d_bufferStart = 0;
    std::uint64_t d_currentOffset = 8;
    std::uint64_t d_previousLength = 0;
    bool d_haveEvent = false;
    // One-buffer mode (and the compacted cursor in d_readPos_p).
    const unsigned char* d_start_p = nullptr;
    const unsigned char* d_end_p = nullptr;
    // The compacted reader's remembered values; its float value starts at
    // -1.0.
    CompactedRegisters d_registers = {.value32 = -1.0f};
    std::uint32_t d_eventId = 0;
    std::uint32_t d_extensionFlags = 0;
    std::uint32_t d_seqno = 0;
    std::optional<SubscriptionDataMsgBuilder> d_builder;
    std::optional<RawEventBuilder> d_rawBuilder;
    unsigned char d_scratch[k_SCRATCH_SIZE];
};

}  // namespace qvlink::api

#endif
