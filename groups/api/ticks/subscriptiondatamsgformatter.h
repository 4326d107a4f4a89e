#ifndef GROUPS_API_TICKS_SUBSCRIPTIONDATAMSGFORMATTER_H
#define GROUPS_API_TICKS_SUBSCRIPTIONDATAMSGFORMATTER_H

// `SubscriptionDataMsgFormatter`: writes subscription-data payloads into a
// blob. Its construction reserves the payload header at the start offset
// s: payload word 0 at s and the event count at s + 4, both 0, so that the
// blob's length becomes s + 8; compacted payloads start with the same 8
// bytes. `appendEventWithoutExtension` copies an event without its
// extension words.
//
// `appendEvent` adds one event in the payload's form and counts it in the
// event-count word. In the compacted form each event becomes a header of 1
// to 4 bytes (flags, format, extension and subtype bytes), the values that
// differ from the previous event of the same payload (varints, floats
// big-endian) and the event's data words; the registers of those previous
// values start afresh with every formatter, so every payload decodes by
// itself (`SubscriptionDataMsgIterator::nextCompactedEvent`). The tick
// flags of a CLASSIC or CLASSIC64 event whose long flags count n extra
// words (bits 16-23) are followed by n zero words, which readers skip.

#include <cstdint>
#include <memory>

#include "foundation/buffers/blob.h"
#include "foundation/memory/allocator.h"
#include "groups/api/ticks/compactedregisters.h"
#include "groups/api/ticks/eventheader.h"

namespace qvlink::api {

class SubscriptionDataMsgFormatter {
  public:
    // Writes into `payload` (not owned; it must outlive the formatter).
    SubscriptionDataMsgFormatter(foundation::Blob* payload, bool compacted, int startOffset,
                                 foundation::Allocator* allocator = nullptr);
    // Writes into a blob of its own over `factory`.
    SubscriptionDataMsgFormatter(bool compacted, int startOffset,
                                 foundation::BlobBufferFactory* factory,
                                 foundation::Allocator* allocator = nullptr);
    SubscriptionDataMsgFormatter(const SubscriptionDataMsgFormatter&) = delete;
    SubscriptionDataMsgFormatter& operator=(const SubscriptionDataMsgFormatter&) = delete;

    // Appends the event whose whole bytes `event` starts: its fixed header
    // with the extension flag cleared and the length lowered by the
    // extension words, then its bytes after the extension. An event
    // without extension is appended unchanged.
    void appendEventWithoutExtension(EventHeader event);

    // Appends the whole event that `event` starts (its words follow the
    // header in memory). `emitTickFlags` carries CLASSIC tick flags in the
    // compacted form; without `emitExtension` the extension words are
    // dropped. With `emitExtension` the event must be SELF_DESCRIBING or
    // SCHEMA_BASED.
    void appendEvent(EventHeader event, bool emitTickFlags, bool emitExtension);
    // The compacted append of an event whose stream id and event id the
    // caller gives.
    void appendEventCompacted(std::uint32_t streamIdHigh, std::uint32_t streamIdLow,
                              std::uint32_t eventId, EventHeader event, bool emitTickFlags,
                              bool emitExtension);

    // The events appended by `appendEvent` and `appendEventCompacted`.
    std::uint32_t eventCount() const { return d_eventCount; }
    // The bytes the compacted events would take in the plain form, and
    // the bytes they take.
    std::int64_t plainSize() const { return d_plainSize; }
    std::int64_t compactedSize() const { return d_compactedSize; }

    foundation::Blob* blob() const { return d_blob_p; }
    bool isCompacted() const { return d_compacted; }
    // The payload offset of the event-count word.
    int eventCountOffset() const { return d_countOffset; }

  private:
    void reserveHeader(int startOffset);
    void countEvent();

    bool d_compacted;
    std::unique_ptr<foundation::Blob> d_ownBlob;
    foundation::Blob* d_blob_p;
    int d_countOffset = 4;
    foundation::Allocator* d_allocator_p;
    std::uint32_t d_eventCount = 0;
    std::int64_t d_plainSize = 0;
    std::int64_t d_compactedSize = 0;
    // The values of the previous compacted event.
    CompactedRegisters d_registers;
};

}  // namespace qvlink::api

#endif
