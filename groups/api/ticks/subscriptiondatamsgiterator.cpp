/*
 * Steps through the events of a subscription-data payload in one of three ways: in place in a
 * single buffer, across several blob buffers, or by decoding the compacted form. Each successful
 * step leaves `d_header_p` at the current event, which lies in the blob, in the scratch memory or
 * in a builder, so a later step may overwrite or release it. The three walks share the event
 * counter but keep their positions differently, so one payload should be walked with one of them.
 * Malformed input goes through `endWalk`, after which every step returns false.
 */
#include "groups/api/ticks/subscriptiondatamsgiterator.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "foundation/logging/log.h"
#include "groups/api/ticks/fieldrecord.h"
#include "groups/api/ticks/tickbytes.h"
#include "groups/api/ticks/varint.h"

namespace qvlink::api {
namespace subscription_data_msg_iterator_detail {

// Replaces a null allocator by the default one, so growing and freeing the scratch memory need no
// null checks.
foundation::Allocator* orDefault(foundation::Allocator* allocator)
{
    return allocator ? allocator : &foundation::NewDeleteAllocator::singleton();
}

// A cursor over the compacted bytes [position, end).
struct Cursor {
    const unsigned char* d_position_p;
    const unsigned char* d_end_p;

    // At the end it returns false and leaves both the position and `*value` unchanged.
    bool byte(unsigned* value)
    {
        if (d_position_p >= d_end_p) {
            return false;
        }
        *value = *d_position_p++;
        return true;
    }
    bool varint32(std::uint32_t* value) { return decodeVarint32(value, &d_position_p, d_end_p); }
    bool varint64(std::uint64_t* value) { return decodeVarint64(value, &d_position_p, d_end_p); }
    std::uint64_t left() const { return std::uint64_t(d_end_p - d_position_p); }
};

}  // namespace subscription_data_msg_iterator_detail

using subscription_data_msg_iterator_detail::Cursor;

SubscriptionDataMsgIterator::SubscriptionDataMsgIterator(const foundation::Blob& payload,
                                                         foundation::Allocator* allocator)
: d_blob(payload)
, d_allocator_p(subscription_data_msg_iterator_detail::orDefault(allocator))
, d_scratch_p(d_scratch)
{
    init();
}

// Only the pointer to `offsets` is kept, so the vector must outlive the walk. Its size replaces
// the payload's count word, and an empty vector gives a walk of no events; a null pointer leaves
// -1, which makes `init` read the count from the payload.
SubscriptionDataMsgIterator::SubscriptionDataMsgIterator(const foundation::Blob& payload,
                                                         const std::vector<std::uint32_t>* offsets,
                                                         foundation::Allocator* allocator)
: d_blob(payload)
, d_allocator_p(subscription_data_msg_iterator_detail::orDefault(allocator))
, d_scratch_p(d_scratch)
, d_offsets_p(offsets)
, d_numEvents(offsets ? std::int64_t(offsets->size()) : -1)
{
    init();
}

SubscriptionDataMsgIterator::~SubscriptionDataMsgIterator()
{
    d_builder.reset();
    d_rawBuilder.reset();
    // The scratch pointer starts at the inline array; only memory taken by `growScratch` goes back
    // to the allocator.
    if (d_scratch_p != d_scratch) {
        d_allocator_p->deallocate(d_scratch_p);
    }
}

// Reads the 8-byte payload header and leaves the read position just behind it. A payload shorter
// than that is ended at once, so the step methods need no check of their own for it.
void SubscriptionDataMsgIterator::init()
{
    if (d_blob.dataLength() < 8) {
        d_numEvents = -1;
        d_ended = true;
        return;
    }
    d_readPos_p = reinterpret_cast<const unsigned char*>(d_blob.buffer(0).data());
    d_bufferEnd_p = d_readPos_p + bufferDataLength(0);
    // Only this branch sets the single-buffer bounds, which is why `nextEvent` and
    // `nextCompactedEvent` refuse a payload spread over several buffers.
    if (d_blob.numDataBuffers() == 1) {
        d_oneBuffer = true;
        d_start_p = d_readPos_p;
        d_end_p = d_start_p + d_blob.dataLength();
    }
    else if (bufferDataLength(0) < 8) {
        unsigned char head[8];
        // The header is split between buffers: with 5 bytes in the first, 3 come from the
        // following data. The result needs no test, because the payload is known to hold at least
        // 8 bytes.
        readBytes(head, 8);
        leaveUsedBuffer();
        d_word0 = tick_bytes::get32(head);
        if (d_numEvents < 0) {
            d_numEvents = tick_bytes::get32(head + 4);
        }
        return;
    }
    if (d_numEvents < 0) {
        d_numEvents = tick_bytes::get32(d_readPos_p + 4);
    }
    d_word0 = tick_bytes::get32(d_readPos_p);
    d_readPos_p += 8;
}

// Buffers before the last data buffer count as full; the last one may be filled only in part.
int SubscriptionDataMsgIterator::bufferDataLength(int index) const
{
    return index < d_blob.dataIndex() ? d_blob.buffer(index).size() : d_blob.lastDataBufferLength();
}

// Adds the length of the buffer being left before changing the index, so `d_bufferStart` stays the
// payload offset of the current buffer. It adds just one length, so callers must advance one
// buffer at a time. An index past the last buffer changes no pointers; `nextBlobEvent` tests the
// index before using them.
void SubscriptionDataMsgIterator::moveToBuffer(int index)
{
    d_bufferStart += std::uint64_t(bufferDataLength(d_blobIndex));
    d_blobIndex = index;
    if (index < d_blob.numDataBuffers()) {
        d_readPos_p = reinterpret_cast<const unsigned char*>(d_blob.buffer(index).data());
        d_bufferEnd_p = d_readPos_p + bufferDataLength(index);
    }
}

void SubscriptionDataMsgIterator::leaveUsedBuffer()
{
    // A copy that used up its buffer: the next event starts in the next
    // one, where it may be read in place.
    if (d_readPos_p == d_bufferEnd_p && d_blobIndex + 1 < d_blob.numDataBuffers()) {
        moveToBuffer(d_blobIndex + 1);
    }
}

// With buffers of 100 and 50 bytes, a position 20 bytes into the second gives 100 + 20 = 120. The
// current buffer index must be valid.
std::uint64_t SubscriptionDataMsgIterator::readOffset() const
{
    const auto* bufferStart = reinterpret_cast<const unsigned char*>(d_blob.buffer(d_blobIndex).data());
    return d_bufferStart + std::uint64_t(d_readPos_p - bufferStart);
}

// Copies across buffer borders: 16 bytes with 10 left here are taken as 10 and then 6. On failure
// the position has moved and the target is partly filled, so callers end the walk instead of
// trying again.
bool SubscriptionDataMsgIterator::readBytes(unsigned char* target, std::uint64_t count)
{
    if (d_blobIndex >= d_blob.numDataBuffers()) {
        return false;
    }
    for (;;) {
        const std::uint64_t chunk = std::min(count, std::uint64_t(d_bufferEnd_p - d_readPos_p));
        if (chunk) {
            std::memcpy(target, d_readPos_p, static_cast<std::size_t>(chunk));
        }
        d_readPos_p += chunk;
        target += chunk;
        count -= chunk;
        if (count == 0) {
            return true;
        }
        if (d_blobIndex + 1 >= d_blob.numDataBuffers()) {
            return false;
        }
        moveToBuffer(d_blobIndex + 1);
    }
}

// Offsets may go forward freely but backward only within the current buffer. A target equal to the
// payload length is accepted here; the event check that follows then has no bytes to work with.
bool SubscriptionDataMsgIterator::seekToEventOffset(std::uint64_t target)
{
    if (target > std::uint64_t(d_blob.dataLength())) {
        return false;
    }
    const std::uint64_t position = readOffset();
    if (target < position) {
        // Back inside the current buffer only; earlier buffers are behind.
        if (target < d_bufferStart) {
            return false;
        }
        d_readPos_p -= position - target;
        return true;
    }
    std::uint64_t distance = target - position;
    // With buffers of 100, 50 and 80 bytes, going from 90 to 170 is a distance of 80: 10 finish
    // the first buffer, 50 the second, and 20 remain in the third. A target exactly at a buffer's
    // end stays in that buffer.
    while (distance > std::uint64_t(d_bufferEnd_p - d_readPos_p)) {
        distance -= std::uint64_t(d_bufferEnd_p - d_readPos_p);
        if (d_blobIndex + 1 >= d_blob.numDataBuffers()) {
            return false;
        }
        moveToBuffer(d_blobIndex + 1);
    }
    d_readPos_p += distance;
    return true;
}

// An allocator may report failure by throwing `std::bad_alloc` or by returning null; both give
// false and leave the old scratch in use.
bool SubscriptionDataMsgIterator::growScratch(std::uint64_t size)
{
    unsigned char* bytes = nullptr;
    try {
        bytes = static_cast<unsigned char*>(d_allocator_p->allocate(size));
    }
    catch (const std::bad_alloc&) {
        return false;
    }
    if (!bytes) {
        return false;
    }
    // The header gathered so far must survive the growth, so it is copied before the old memory is
    // freed.
    std::memcpy(bytes, d_scratch_p, static_cast<std::size_t>(std::min(size, d_scratchCapacity)));
    if (d_scratch_p != d_scratch) {
        d_allocator_p->deallocate(d_scratch_p);
    }
    d_scratch_p = bytes;
    d_scratchCapacity = size;
    return true;
}

// Hands out the offsets in the caller's order; `d_offsets_p` must not be null.
bool SubscriptionDataMsgIterator::nextOffset(std::uint64_t* offset)
{
    if (d_offsetIndex >= d_offsets_p->size()) {
        return false;
    }
    *offset = (*d_offsets_p)[d_offsetIndex++];
    return true;
}

// Returns false so that callers can end and report in one statement. A walk that merely runs out
// of its event count does not come through here and keeps `d_header_p` at the last event.
bool SubscriptionDataMsgIterator::endWalk()
{
    d_ended = true;
    d_header_p = nullptr;
    return false;
}

// The first letter of `step` selects the log category, 'B' for the blob walk and anything else for
// the single-buffer walk. `d_validate` controls only the logging; the walk ends either way.
bool SubscriptionDataMsgIterator::failValidation(int code, const char* step)
{
    if (d_validate) {
        if (step[0] == 'B') {
            QV_LOG_SET_CATEGORY("SubscriptionDataMsgIterator::nextBlobEvent");
            QV_LOG_INFO << "validateEventSize failed with error: " << code;
        }
        else {
            QV_LOG_SET_CATEGORY("SubscriptionDataMsgIterator::nextEvent");
            QV_LOG_INFO << "validateEventSize failed with error: " << code;
        }
    }
    return endWalk();
}

// The position is an offset from the payload start: the first event is at 8, and a 40-byte event
// there puts the next at 48. A caller's offset list takes precedence over this chaining.
bool SubscriptionDataMsgIterator::nextEvent()
{
    if (d_ended || !d_oneBuffer) {
        return false;
    }
    if (++d_currentEventNum > d_numEvents) {
        return false;
    }
    std::uint64_t offset = 8;
    if (d_offsets_p) {
        if (!nextOffset(&offset)) {
            return endWalk();
        }
    }
    else if (d_haveEvent) {
        offset = d_currentOffset + d_previousLength;
    }
    const std::uint64_t length = std::uint64_t(d_end_p - d_start_p);
    // Must come before the subtraction below, which is unsigned and would wrap for an offset past
    // the end.
    if (offset > length) {
        return endWalk();
    }
    const EventHeader header(d_start_p + offset);
    const int code = header.validateEventSize(length - offset);
    if (code != 0) {
        return failValidation(code, "E");
    }
    d_header_p = header.data();
    d_currentOffset = offset;
    d_previousLength = header.eventLength();
    d_haveEvent = true;
    return true;
}

// Uses the event in place when it lies whole in the current buffer and otherwise assembles it in
// the scratch memory. The read position is left behind the event, so without an offset list the
// next call continues from there.
bool SubscriptionDataMsgIterator::nextBlobEvent()
{
    if (d_ended) {
        return false;
    }
    if (++d_currentEventNum > d_numEvents || d_blobIndex >= d_blob.numDataBuffers()) {
        return false;
    }
    if (d_offsets_p) {
        std::uint64_t offset = 0;
        if (!nextOffset(&offset) || !seekToEventOffset(offset)) {
            return endWalk();
        }
        d_currentOffset = offset;
    }
    else if (d_haveEvent) {
        // Keeps the payload offset in step with the read position, which already stands behind the
        // previous event; it is needed to work out the bytes left in the payload.
        d_currentOffset += d_previousLength;
    }
    const std::uint64_t payloadLeft = std::uint64_t(d_blob.dataLength()) - d_currentOffset;
    const std::uint64_t bufferLeft = std::uint64_t(d_bufferEnd_p - d_readPos_p);
    // More than 16 bytes must be present before the header is examined, and more than 20 for the
    // long form. A failed size check here is not yet an error, since the event may simply continue
    // in the next buffer; the gathering path decides that against the whole payload.
    if (bufferLeft > 16) {
        const EventHeader inPlace(d_readPos_p);
        if ((!inPlace.isLongForm() || bufferLeft > 20) && inPlace.validateEventSize(bufferLeft) == 0) {
            d_header_p = d_readPos_p;
            d_previousLength = inPlace.eventLength();
            d_haveEvent = true;
            d_readPos_p += d_previousLength;
            if (d_readPos_p == d_bufferEnd_p) {
                // After the last buffer this sets the index one past the end, which the next call
                // reads as the end of the payload.
                moveToBuffer(d_blobIndex + 1);
            }
            return true;
        }
    }
    // Gather the header, check the event against the payload, then the rest.
    const EventHeader gathered(d_scratch_p);
    // The header is gathered in stages, because each part tells whether the next exists. A
    // long-form event with 3 extension words takes 16, then 4, then 4 for the descriptor and 8 for
    // the other two, 32 bytes in all.
    std::uint64_t got = 16;
    if (!readBytes(d_scratch_p, 16)) {
        return endWalk();
    }
    if (gathered.isLongForm()) {
        if (!readBytes(d_scratch_p + got, 4)) {
            return endWalk();
        }
        got += 4;
    }
    if (gathered.hasExtension()) {
        if (!readBytes(d_scratch_p + got, 4)) {
            return endWalk();
        }
        got += 4;
        // The count includes the descriptor word just read, hence `words - 1` below.
        const int words = gathered.numExtensionWords();
        if (words > 1) {
            if (!readBytes(d_scratch_p + got, std::uint64_t(words - 1) * 4)) {
                return endWalk();
            }
            got += std::uint64_t(words - 1) * 4;
        }
    }
    const int code = gathered.validateEventSize(payloadLeft);
    if (code != 0) {
        return failValidation(code, "B");
    }
    const std::uint64_t length = gathered.eventLength();
    // Growing comes after validation, so the size asked for has already been checked against the
    // bytes left in the payload.
    if (length > d_scratchCapacity && !growScratch(length)) {
        return endWalk();
    }
    // A new view is needed because growing may have moved the scratch, leaving `gathered` at the
    // old memory.
    const EventHeader header(d_scratch_p);
    const std::uint64_t headerBytes = std::uint64_t(header.numWords()) * 4;
    if (!readBytes(d_scratch_p + headerBytes, length - headerBytes)) {
        return endWalk();
    }
    leaveUsedBuffer();
    d_header_p = d_scratch_p;
    d_previousLength = length;
    d_haveEvent = true;
    return true;
}

// Rebuilds one full event from its compacted form. A value absent from the bytes is taken from the
// registers, which carry over from event to event, so events cannot be skipped or decoded out of
// order. Parsing uses a local cursor, and the read position moves only once the header items have
// been read.
bool SubscriptionDataMsgIterator::nextCompactedEvent()
{
    if (d_ended || !d_oneBuffer) {
        return false;
    }
    if (++d_currentEventNum > d_numEvents || d_readPos_p >= d_end_p) {
        return false;
    }
    // The previous event may live in one of these builders, so its bytes are gone from here on.
    d_builder.reset();
    d_rawBuilder.reset();
    d_header_p = nullptr;
    // Registers may be half updated when a read fails, and later events depend on them, so the
    // rest of the payload is given up.
    const auto fail = [this] {
        d_readPos_p = d_end_p;
        return endWalk();
    };
    Cursor cursor{d_readPos_p, d_end_p};
    unsigned e = 0, b = 0, d = 0, f = 0;
    cursor.byte(&e);
    const bool hasB = (e & 0x80) != 0;
    bool hasD = false;
    // Points at the last header byte consumed, whose bit 7 decides whether further ones follow.
    const unsigned char* last = cursor.d_position_p - 1;
    if (hasB) {
        if (!cursor.byte(&b)) {
            return fail();
        }
        last = cursor.d_position_p - 1;
        if (b & 0x08) {
            hasD = true;
            if (!cursor.byte(&d)) {
                return fail();
            }
            last = cursor.d_position_p - 1;
            if (d & 0x80) {
                if (!cursor.byte(&f)) {
                    return fail();
                }
                last = cursor.d_position_p - 1;
            }
        }
    }
    // Header bytes this reader does not know end at a byte with bit 7 clear.
    while (last < d_end_p && (*last & 0x80)) {
        ++last;
    }
    if (last >= d_end_p) {
        return fail();
    }
    cursor.d_position_p = last + 1;

    int format = hasB ? int(b >> 4) : EventFormat::CLASSIC;
    {
        QV_LOG_SET_CATEGORY("SubscriptionDataMsgIterator::nextCompactedEvent");
        QV_LOG_TRACE << "Format code is:" << format;
    }
    const unsigned idCode = (e >> 5) & 3;
    // Codes 1 to 3 are the event id itself; for 0 the varint overwrites it.
    d_eventId = idCode;
    if (idCode == 0 && !cursor.varint32(&d_eventId)) {
        return fail();
    }
    if ((e & 0x10) && !cursor.varint64(&d_registers.streamId)) {
        return fail();
    }
    if ((e & 0x08) && !cursor.varint32(&d_registers.eventTime)) {
        return fail();
    }
    // Flag 0x04 gives kind 2, an 8-byte double, and flag 0x02 gives kind 1, a 4-byte float. These
    // have a fixed width, so the bytes left are checked before reading. With neither flag the
    // value comes from the register.
    const unsigned valueKind = (e >> 1) & 3;
    if (valueKind == 2) {
        if (cursor.left() < 8) {
            return fail();
        }
        d_registers.value64 = std::bit_cast<double>(tick_bytes::get64(cursor.d_position_p));
        cursor.d_position_p += 8;
        // Without a format byte, a double is what tells CLASSIC64 from CLASSIC.
        if (!hasB) {
            format = EventFormat::CLASSIC64;
        }
    }
    else if (valueKind == 1) {
        if (cursor.left() < 4) {
            return fail();
        }
        d_registers.value32 = std::bit_cast<float>(tick_bytes::get32(cursor.d_position_p));
        cursor.d_position_p += 4;
    }
    if ((e & 0x01) && !cursor.varint32(&d_registers.size)) {
        return fail();
    }
    const int trailerCode = hasB ? int(b & 7) : 0;
    // These sets mirror the formatter's code table. Code 5 carries both varints, short flags
    // first, while code 1 carries none and takes both from the registers.
    const bool newShort = trailerCode == 4 || trailerCode == 5 || trailerCode == 6;
    const bool newLong = trailerCode == 3 || trailerCode == 5;
    if (newShort && !cursor.varint32(&d_registers.shortFlags)) {
        return fail();
    }
    if (newLong && !cursor.varint32(&d_registers.longFlags)) {
        return fail();
    }
    const bool classic = format == EventFormat::CLASSIC || format == EventFormat::CLASSIC64;
    if (classic) {
        if (newLong) {
            // Long flags 0x00020000 announce 2 extra words, so 8 bytes are skipped after checking
            // that they are there.
            const std::uint64_t extra = std::uint64_t((d_registers.longFlags >> 16) & 0xFF) * 4;
            if (extra > cursor.left()) {
                return fail();
            }
            cursor.d_position_p += extra;
        }
        // Lays the event out in the plain big-endian form: stream id, event time, format and
        // trailer bits, length, event id, value, size and flags.
        unsigned char* p = d_scratch_p;
        tick_bytes::put64(p, d_registers.streamId);
        tick_bytes::put32(p + 8, d_registers.eventTime);
        p[12] = static_cast<unsigned char>(format << 4 | (trailerCode ? EventHeader::e_TRAILER : 0));
        tick_bytes::put16(p + 14, d_eventId & 0xFFFF);
        int words = 4;
        if (format == EventFormat::CLASSIC) {
            tick_bytes::put32(p + 16, std::bit_cast<std::uint32_t>(d_registers.value32));
            words += 1;
        }
        else {
            tick_bytes::put64(p + 16, std::bit_cast<std::uint64_t>(d_registers.value64));
            words += 2;
        }
        tick_bytes::put32(p + words * 4, d_registers.size);
        ++words;
        if (trailerCode != 0) {
            tick_bytes::put32(p + words * 4, d_registers.shortFlags);
            ++words;
            // Codes 2 and 4 stand for short flags alone, so no long word is written for them.
            if (trailerCode != 2 && trailerCode != 4) {
                tick_bytes::put32(p + words * 4, d_registers.longFlags);
                ++words;
            }
        }
        // The length is known only now: a CLASSIC event with code 5 has 4 header words, 1 value, 1
        // size and 2 flag words, 8 in all.
        p[13] = static_cast<unsigned char>(words);
        d_readPos_p = cursor.d_position_p;
        d_header_p = p;
        return true;
    }

    // Collects the extension's flag bits for the builders. The extension byte 0x25 has group code
    // 1, data source code 0, publisher code 2 and the seqno bit, which gives 0x80 | 0x20 | 0x10 =
    // 0xB0.
    d_extensionFlags = 0;
    if (hasD) {
        const struct {
            unsigned d_shift;
            std::uint32_t* d_value_p;
            std::uint32_t d_bit;
        } ids[] = {{5, &d_registers.groupId, 0x80},
                   {3, &d_registers.dataSourceId, 0x40},
                   {1, &d_registers.publisherId, 0x20}};
        for (const auto& id : ids) {
            const unsigned code = (d >> id.d_shift) & 3;
            if (code == 0) {
                continue;
            }
            // Only code 2 has a varint in the stream; another non-zero code marks the id as
            // present with its register value.
            if (code == 2 && !cursor.varint32(id.d_value_p)) {
                return fail();
            }
            d_extensionFlags |= id.d_bit;
        }
        if (d & 1) {
            if (!cursor.varint32(&d_seqno)) {
                return fail();
            }
            d_extensionFlags |= 0x10;
        }
        d_extensionFlags |= std::uint32_t(f & 0x0F) << 8;
    }
    std::uint32_t words = 0;
    if (!cursor.varint32(&words)) {
        return fail();
    }
    // Computed in 64 bits so that a large word count cannot wrap and slip past the check against
    // the bytes left.
    const std::uint64_t bodyBytes = std::uint64_t(words) * 4;
    if (bodyBytes > cursor.left()) {
        return fail();
    }
    // `readCompactedBody` reads from `d_readPos_p`, so the position must be at the body before the
    // call.
    d_readPos_p = cursor.d_position_p;
    if (!readCompactedBody(format, bodyBytes, trailerCode)) {
        return fail();
    }
    return true;
}

// Builds the event around the body in one of two ways: formats without field records here get the
// body as one block, the others have each record appended anew. On false the caller abandons the
// walk, so a half-built event is never exposed.
bool SubscriptionDataMsgIterator::readCompactedBody(int format, std::uint64_t bodyBytes,
                                                    int trailerCode)
{
    const auto high = std::uint32_t(d_registers.streamId >> 32);
    const auto low = std::uint32_t(d_registers.streamId);
    // The builders receive only the flag bits; the id values are filled in here. Their order
    // follows the flag bits from 0x10 for the seqno up to 0x80 for the group id, and a null entry
    // is an id this event does not have.
    const auto fillExtension = [this](const EventExtension& extension) {
        const std::uint32_t values[4] = {d_seqno, d_registers.publisherId, d_registers.dataSourceId,
                                         d_registers.groupId};
        for (int i = 0; i < 4; ++i) {
            if (extension.d_flagWord_p[i]) {
                tick_bytes::put32(extension.d_flagWord_p[i], values[i]);
            }
        }
    };
    const unsigned char* body = d_readPos_p;
    if (format != EventFormat::SELF_DESCRIBING && format != EventFormat::CLASSIC_HYBRID &&
        format != EventFormat::CLASSIC64_HYBRID) {
        d_rawBuilder.emplace(high, low, d_registers.eventTime, d_eventId, format, int(d_extensionFlags), body,
                             std::uint32_t(bodyBytes), d_allocator_p);
        if (!d_rawBuilder->isValid()) {
            return false;
        }
        fillExtension(d_rawBuilder->extension());
        d_readPos_p += bodyBytes;
        d_header_p = d_rawBuilder->bytes();
        return true;
    }
    // The hybrid formats differ in the value passed, a double or a float, and get no extension;
    // only SELF_DESCRIBING passes the flags on.
    if (format == EventFormat::CLASSIC64_HYBRID) {
        d_builder.emplace(SubscriptionDataMsgBuilder::k_CLASSIC64_HYBRID, high, low, d_registers.eventTime,
                          d_eventId, d_registers.value64, d_registers.size, d_allocator_p);
    }
    else if (format == EventFormat::CLASSIC_HYBRID) {
        d_builder.emplace(SubscriptionDataMsgBuilder::k_CLASSIC_HYBRID, high, low, d_registers.eventTime,
                          d_eventId, d_registers.value32, d_registers.size, d_allocator_p);
    }
    else {
        d_builder.emplace(high, low, d_registers.eventTime, d_eventId, int(d_extensionFlags), d_allocator_p);
        fillExtension(d_builder->extension());
    }
    std::uint64_t left = bodyBytes;
    while (left > 0) {
        // The length is read only when the record's header, 4 bytes or 8 in the long form, fits
        // the bytes left; testing for 4 first makes it possible to read the long-form flag.
        // Otherwise 0 stands for a bad record.
        const std::uint64_t recordLength =
            left < 4 || (FieldRecord(d_readPos_p).isLongForm() && left < 8) ? 0 : FieldRecord(d_readPos_p).length();
        // A length of 0 would keep the loop in place for ever, and one above `left`, such as 12
        // with 10 bytes left, would run past the body.
        if (recordLength < 1 || recordLength > left) {
            return false;
        }
        const FieldRecord record(d_readPos_p);
        d_builder->appendItem(record.fieldId(), record.typeCode(), record.data(),
                              int(record.dataLength()), record.isNullValue());
        d_readPos_p += recordLength;
        left -= recordLength;
    }
    // Must follow the records, since a hybrid event's trailer is its last 8 bytes. Both flag words
    // are written for any non-zero code, with register values where the stream carried none.
    if (format != EventFormat::SELF_DESCRIBING && trailerCode != 0) {
        d_builder->appendTrailer(d_registers.shortFlags, d_registers.longFlags);
    }
    d_header_p = d_builder->bytes();
    return true;
}

}  // namespace qvlink::api
