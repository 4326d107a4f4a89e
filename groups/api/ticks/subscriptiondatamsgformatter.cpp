#include "groups/api/ticks/subscriptiondatamsgformatter.h"

#include <cstring>

#include "foundation/buffers/blobutil.h"
#include "groups/api/ticks/tickbytes.h"

namespace qvlink::api {

SubscriptionDataMsgFormatter::SubscriptionDataMsgFormatter(foundation::Blob* payload, bool compacted,
                                                           int startOffset,
                                                           foundation::Allocator* allocator)
: d_compacted(compacted)
, d_blob_p(payload)
, d_allocator_p(allocator)
{
    reserveHeader(startOffset);
}

SubscriptionDataMsgFormatter::SubscriptionDataMsgFormatter(bool compacted, int startOffset,
                                                           foundation::BlobBufferFactory* factory,
                                                           foundation::Allocator* allocator)
: d_compacted(compacted)
, d_ownBlob(std::make_unique<foundation::Blob>(factory, allocator))
, d_blob_p(d_ownBlob.get())
, d_allocator_p(allocator)
{
    reserveHeader(startOffset);
}

void SubscriptionDataMsgFormatter::reserveHeader(int startOffset)
{
    d_blob_p->setLength(startOffset + 8);
    const char zeros[8] = {};
    foundation::BlobUtil::copy(d_blob_p, startOffset, zeros, 8);
    d_countOffset = startOffset + 4;
}

void SubscriptionDataMsgFormatter::appendEventWithoutExtension(EventHeader event)
{
    const auto* bytes = reinterpret_cast<const char*>(event.data());
    const int length = int(event.eventLength());
    if (!event.hasExtension()) {
        foundation::BlobUtil::append(d_blob_p, bytes, 0, length);
        return;
    }
    const int fixed = event.fixedHeaderSize();
    const int extensionWords = event.numExtensionWords();
    unsigned char header[EventHeader::k_LONG_HEADER_SIZE];
    std::memcpy(header, event.data(), std::size_t(fixed));
    header[12] = static_cast<unsigned char>(header[12] & ~EventHeader::e_EXTENDED2);
    const std::uint32_t words = event.eventLengthWords() - std::uint32_t(extensionWords);
    header[13] = static_cast<unsigned char>(words);
    if (event.isLongForm()) {
        tick_bytes::put16(header + 16, (words >> 8) & 0xFFFF);
    }
    foundation::BlobUtil::append(d_blob_p, reinterpret_cast<const char*>(header), 0, fixed);
    const int after = event.numWords() * 4;
    foundation::BlobUtil::append(d_blob_p, bytes, after, length - after);
}

}  // namespace qvlink::api
