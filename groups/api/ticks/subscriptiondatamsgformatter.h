#ifndef GROUPS_API_TICKS_SUBSCRIPTIONDATAMSGFORMATTER_H
#define GROUPS_API_TICKS_SUBSCRIPTIONDATAMSGFORMATTER_H

// `SubscriptionDataMsgFormatter`: writes subscription-data payloads into a
// blob. Its construction reserves the payload header at the start offset
// s: payload word 0 at s and the event count at s + 4, both 0, so that the
// blob's length becomes s + 8; compacted payloads start with the same 8
// bytes. `appendEventWithoutExtension` copies an event without its
// extension words.

#include <memory>

#include "foundation/buffers/blob.h"
#include "foundation/memory/allocator.h"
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

    foundation::Blob* blob() const { return d_blob_p; }
    bool isCompacted() const { return d_compacted; }
    // The payload offset of the event-count word.
    int eventCountOffset() const { return d_countOffset; }

  private:
    void reserveHeader(int startOffset);

    bool d_compacted;
    std::unique_ptr<foundation::Blob> d_ownBlob;
    foundation::Blob* d_blob_p;
    int d_countOffset = 4;
    foundation::Allocator* d_allocator_p;
};

}  // namespace qvlink::api

#endif
