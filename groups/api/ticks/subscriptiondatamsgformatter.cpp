/*
 * Writes market events into a blob behind an 8-byte payload header, either as plain copies or in a
 * compacted form that sends only what changed since the previous event. The constructors reserve
 * the header, and each counted append rewrites the count word in place, so the payload needs no
 * closing call. The compacted path compares each event with the registers, updates them and emits
 * items in a fixed order which `SubscriptionDataMsgIterator::nextCompactedEvent` reads back.
 * Writer and reader must therefore change together, and events must be decoded in the order they
 * were appended.
 */
#include "groups/api/ticks/subscriptiondatamsgformatter.h"

#include <bit>
#include <cstring>

#include "foundation/buffers/blobutil.h"
#include "foundation/logging/log.h"
#include "foundation/system/assert.h"
#include "groups/api/ticks/tickbytes.h"
#include "groups/api/ticks/varint.h"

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

// The initializer of `d_blob_p` reads `d_ownBlob`, which works because the class declares
// `d_ownBlob` first; swapping the two members would take the pointer from a blob not yet made.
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

// With a start offset of 12 the blob's length becomes 20, the zeroed header takes bytes 12-19 and
// the count word lies at 16. Bytes before the offset are not written here, so they are the
// caller's to fill.
void SubscriptionDataMsgFormatter::reserveHeader(int startOffset)
{
    d_blob_p->setLength(startOffset + 8);
    const char zeros[8] = {};
    foundation::BlobUtil::copy(d_blob_p, startOffset, zeros, 8);
    d_countOffset = startOffset + 4;
}

// Does not touch the event count: `appendEvent` calls `countEvent` before it, and a direct caller
// gets an event that the count word leaves out.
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
    // The header is patched in a local copy, so the source event stays as it was.
    unsigned char header[EventHeader::k_LONG_HEADER_SIZE];
    std::memcpy(header, event.data(), std::size_t(fixed));
    header[12] = static_cast<unsigned char>(header[12] & ~EventHeader::e_EXTENDED2);
    // The word count is split: its low 8 bits go to byte 13 and, in the long form, the next 16
    // bits to bytes 16-17. A long event of 0x1234 words with 4 extension words becomes 0x1230,
    // stored as 0x30 and 0x0012.
    const std::uint32_t words = event.eventLengthWords() - std::uint32_t(extensionWords);
    header[13] = static_cast<unsigned char>(words);
    if (event.isLongForm()) {
        tick_bytes::put16(header + 16, (words >> 8) & 0xFFFF);
    }
    foundation::BlobUtil::append(d_blob_p, reinterpret_cast<const char*>(header), 0, fixed);
    // `numWords()` spans the fixed header and the extension, so the copy resumes at the first word
    // after both.
    const int after = event.numWords() * 4;
    foundation::BlobUtil::append(d_blob_p, bytes, after, length - after);
}

// Overwrites the count word, big-endian, at each event, so the blob's header matches
// `eventCount()` between appends.
void SubscriptionDataMsgFormatter::countEvent()
{
    ++d_eventCount;
    unsigned char word[4];
    tick_bytes::put32(word, d_eventCount);
    foundation::BlobUtil::copy(d_blob_p, d_countOffset, reinterpret_cast<const char*>(word), 4);
}

// In the plain form `emitTickFlags` has no effect, as the flags travel with the copied words.
void SubscriptionDataMsgFormatter::appendEvent(EventHeader event, bool emitTickFlags,
                                               bool emitExtension)
{
    if (d_compacted) {
        const std::uint64_t streamId = event.streamId();
        appendEventCompacted(std::uint32_t(streamId >> 32), std::uint32_t(streamId),
                             event.eventId(), event, emitTickFlags, emitExtension);
        return;
    }
    countEvent();
    if (!emitExtension && event.hasExtension()) {
        appendEventWithoutExtension(event);
        return;
    }
    foundation::BlobUtil::append(d_blob_p, reinterpret_cast<const char*>(event.data()), 0,
                                 int(event.eventLength()));
}

// Items go into a local buffer first, because the leading flag bytes depend on which items turn
// out to be needed. Every register comparison that finds a change also stores the new value, which
// keeps the registers equal to what the reader holds after the same event.
void SubscriptionDataMsgFormatter::appendEventCompacted(std::uint32_t streamIdHigh,
                                                        std::uint32_t streamIdLow,
                                                        std::uint32_t eventId, EventHeader event,
                                                        bool emitTickFlags, bool emitExtension)
{
    const int format = event.formatCode();
    const int eventWords = int(event.eventLengthWords());
    d_plainSize += std::int64_t(eventWords) * 4;
    countEvent();
    // The condition tests the argument and the format only, so it also fires for an event of
    // another format that carries no extension.
    if (emitExtension && format != EventFormat::SELF_DESCRIBING &&
        format != EventFormat::SCHEMA_BASED) {
        QV_ASSERT_INVOKE("!emitExtension || (emitExtension && (formatCode == "
                         "SubscriptionDataEvent::SELF_DESCRIBING || formatCode == "
                         "SubscriptionDataEvent::SCHEMA_BASED))");
    }
    const bool classic = format == EventFormat::CLASSIC || format == EventFormat::CLASSIC64;
    const bool hybrid = format == EventFormat::CLASSIC_HYBRID ||
                        format == EventFormat::CLASSIC64_HYBRID;
    const bool wide = format == EventFormat::CLASSIC64 || format == EventFormat::CLASSIC64_HYBRID;
    const bool withExtension = emitExtension && event.hasExtension();
    const bool withTickFlags = emitTickFlags && event.hasTrailer();

    // Every header byte of the event is assembled here: 4 bytes of room for
    // the flags, format, extension and subtype bytes, which are known last;
    // then the items up to the tick flags (eventId 5, streamID 10, eventTime
    // 5, value 8, size 5, tick flags 2 x 5 bytes at most), the extra zero
    // words (255 at most), and the ids, seqno and data length (5 x 5 bytes).
    unsigned char buffer[4 + 48 + 255 * 4 + 32];
    // Items start 4 bytes in, the largest size of the leading header, so that the header can later
    // be put directly before them without moving anything.
    unsigned char* const items = buffer + 4;
    unsigned char* out = items;
    unsigned flags = 0;
    unsigned formatByte = 0;
    unsigned extensionByte = 0;
    unsigned subtypeByte = 0;
    // The format byte is left out only for a CLASSIC event without tick flags or extension, the
    // format the reader assumes when the byte is missing and no double value follows.
    const bool hasFormatByte = withTickFlags || format != EventFormat::CLASSIC || withExtension;
    bool hasSubtypeByte = false;
    if (hasFormatByte) {
        formatByte = unsigned(format) << 4;
    }
    const std::uint32_t descriptor = event.extensionDescriptor();
    if (withExtension) {
        formatByte |= 0x08;
        // Descriptor bits 8-11 become the low 4 bits of the subtype byte. For 0x600 the two parts
        // are 2 and 1, giving 2 | 1 << 2 = 6, which the reader shifts back to 0x600.
        const unsigned subType = (descriptor >> 8) & 3;
        const unsigned initpaintType = (descriptor >> 10) & 3;
        if (subType != 0 || initpaintType != 0) {
            extensionByte |= 0x80;
            hasSubtypeByte = true;
            subtypeByte = subType | initpaintType << 2;
        }
    }

    // Ids 1 to 3 fit bits 5-6 of the flags byte, so id 2 costs no extra byte and gives 0x40. Zero
    // in those bits announces a varint, which is why id 0 must be written out as well.
    if (eventId >= 1 && eventId <= 3) {
        flags |= eventId << 5;
    }
    else {
        out = encodeVarint32(out, eventId);
    }
    const std::uint64_t streamId = std::uint64_t(streamIdHigh) << 32 | streamIdLow;
    if (streamId != d_registers.streamId) {
        d_registers.streamId = streamId;
        out = encodeVarint64(out, streamId);
        flags |= 0x10;
    }
    if (event.eventTime() != d_registers.eventTime) {
        d_registers.eventTime = event.eventTime();
        out = encodeVarint32(out, d_registers.eventTime);
        flags |= 0x08;
    }
    const unsigned char* const bytes = event.data();
    const int fixedWords = event.fixedHeaderSize() / 4;
    // The word index after the value and size words of CLASSIC formats.
    int afterSize = fixedWords;
    if (classic || hybrid) {
        const unsigned char* value = bytes + fixedWords * 4;
        std::uint32_t size;
        if (wide) {
            const double v = std::bit_cast<double>(tick_bytes::get64(value));
            // Written as a negated equality so that a NaN, which equals nothing, counts as changed
            // and is sent each time. Doubles and floats have separate registers, so mixing wide
            // and narrow events does not disturb either.
            if (!(v == d_registers.value64)) {
                d_registers.value64 = v;
                out = encodeFloat64(out, v);
                flags |= 0x04;
            }
            size = tick_bytes::get32(value + 8);
            afterSize += 3;
        }
        else {
            const float v = std::bit_cast<float>(tick_bytes::get32(value));
            if (!(v == d_registers.value32)) {
                d_registers.value32 = v;
                out = encodeFloat32(out, v);
                flags |= 0x02;
            }
            size = tick_bytes::get32(value + 4);
            afterSize += 2;
        }
        if (size != d_registers.size) {
            d_registers.size = size;
            out = encodeVarint32(out, size);
            flags |= 0x01;
        }
    }

    if (withTickFlags) {
        std::uint32_t shortFlags = 0xFFFFFFFFu;
        bool hasLong = false;
        std::uint32_t longFlags = 0;
        // With a 4-word header, a float and a size, `afterSize` is 6: a 7-word CLASSIC event has
        // short flags only, an 8-word one has both. A hybrid event keeps its flags in its last two
        // words, behind the field records.
        if (classic) {
            if (eventWords > afterSize) {
                shortFlags = tick_bytes::get32(bytes + afterSize * 4);
            }
            if (eventWords == afterSize + 2) {
                hasLong = true;
                longFlags = tick_bytes::get32(bytes + (afterSize + 1) * 4);
            }
        }
        else if (hybrid) {
            if (eventWords >= afterSize + 2) {
                shortFlags = tick_bytes::get32(bytes + (eventWords - 2) * 4);
                longFlags = tick_bytes::get32(bytes + (eventWords - 1) * 4);
                hasLong = true;
            }
        }
        else {
            QV_LOG_SET_CATEGORY("SubscriptionDataMsgFormatter::appendEventCompacted");
            QV_LOG_WARN << "formatCode:" << format << " flags not allowed";
        }
        const bool newShort = shortFlags != d_registers.shortFlags;
        const bool newLong = hasLong && longFlags != d_registers.longFlags;
        if (newShort) {
            d_registers.shortFlags = shortFlags;
            out = encodeVarint32(out, shortFlags);
        }
        if (newLong) {
            d_registers.longFlags = longFlags;
            out = encodeVarint32(out, longFlags);
        }
        // Short flags unchanged / new, by the long flags: absent, unchanged, new.
        static const unsigned k_CODES[2][3] = {{2, 1, 3}, {4, 6, 5}};
        // New short flags with unchanged long flags give code 6: the reader then takes one varint
        // and reuses its long register. Code 0 stays free to mean no tick flags.
        formatByte |= k_CODES[newShort][hasLong ? (newLong ? 2 : 1) : 0];
    }
    // The extra words a CLASSIC reader skips after new long flags.
    const unsigned tickFlagsCode = formatByte & 7;
    // Long flags 0x00030000 count 3 extra words, so 12 zero bytes follow. Unchanged long flags add
    // none, since the reader skips words only after codes 3 and 5.
    const int extraWords = classic && (tickFlagsCode == 3 || tickFlagsCode == 5)
                               ? int((d_registers.longFlags >> 16) & 0xFF)
                               : 0;

    std::memset(out, 0, std::size_t(extraWords) * 4);
    unsigned char* idOut = out + extraWords * 4;
    if (withExtension) {
        // Each id has two bits in the extension byte: 0 absent, 1 same as the register, 2 new and
        // written as a varint. An unchanged group id, a new publisher id and a seqno give 0x20 |
        // 0x04 | 0x01 = 0x25. The order of this table is the order in which the reader takes the
        // varints.
        const struct {
            int d_bit;
            unsigned d_shift;
            std::uint32_t* d_register_p;
        } registers[] = {{EventHeader::e_GROUP_ID, 5, &d_registers.groupId},
                         {EventHeader::e_DATA_SOURCE_ID, 3, &d_registers.dataSourceId},
                         {EventHeader::e_PUBLISHER_ID, 1, &d_registers.publisherId}};
        for (const auto& r : registers) {
            const unsigned char* word = event.extensionWord(r.d_bit);
            if (!word) {
                continue;
            }
            const std::uint32_t value = tick_bytes::get32(word);
            if (value == *r.d_register_p) {
                extensionByte |= 1u << r.d_shift;
            }
            else {
                *r.d_register_p = value;
                idOut = encodeVarint32(idOut, value);
                extensionByte |= 2u << r.d_shift;
            }
        }
        // The seqno has no register here and is written in full whenever present.
        if (const unsigned char* word = event.extensionWord(EventHeader::e_SEQNO)) {
            extensionByte |= 0x01;
            idOut = encodeVarint32(idOut, tick_bytes::get32(word));
        }
    }

    int dataStart = 0;
    int dataWords = 0;
    // CLASSIC formats have no data and write no word count at all. A 12-word CLASSIC_HYBRID event
    // with a 4-word header and a trailer has 12 - 6 - 2 = 4 data words; the trailer is left out
    // here because its flags travel as items.
    if (!classic) {
        if (hybrid) {
            dataStart = afterSize;
            dataWords = eventWords - afterSize - (event.hasTrailer() ? 2 : 0);
        }
        else {
            dataStart = event.numWords();
            dataWords = eventWords - dataStart;
        }
        if (dataWords < 0) {
            dataWords = 0;
        }
        idOut = encodeVarint32(idOut, std::uint32_t(dataWords));
    }

    unsigned char header[4];
    int headerLength = 0;
    header[headerLength++] = static_cast<unsigned char>(flags | (hasFormatByte ? 0x80 : 0));
    if (hasFormatByte) {
        header[headerLength++] = static_cast<unsigned char>(formatByte);
        if (withExtension) {
            header[headerLength++] = static_cast<unsigned char>(extensionByte);
            if (hasSubtypeByte) {
                header[headerLength++] = static_cast<unsigned char>(subtypeByte);
            }
        }
    }
    // The header is right-aligned against the items: with 2 header bytes `start` is `buffer + 2`,
    // and one append covers both parts.
    unsigned char* const start = items - headerLength;
    std::memcpy(start, header, std::size_t(headerLength));
    const int headerBytes = int(idOut - start);
    foundation::BlobUtil::append(d_blob_p, reinterpret_cast<const char*>(start), 0, headerBytes);
    std::int64_t appended = headerBytes;
    // Data words are appended straight from the event, so their size is not bound by the local
    // buffer.
    if (dataWords > 0) {
        foundation::BlobUtil::append(d_blob_p, reinterpret_cast<const char*>(bytes), dataStart * 4,
                                     dataWords * 4);
        appended += dataWords * 4;
    }
    d_compactedSize += appended;
}

}  // namespace qvlink::api
