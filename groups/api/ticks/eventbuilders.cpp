/*
 * Lays out each event in one contiguous buffer: header, extension words, then records or body.
 * SubscriptionDataMsgBuilder starts with a bare header and grows: each append checks limits,
 * secures room, switches to the long header form if the length outgrows 8 bits, then writes and
 * raises the length in the header. The schema and raw builders compute the total size first,
 * reserve once and set d_valid as their last step. The builders keep their bytes in EventStorage,
 * whose buffer can move when it grows, so pointers into it have to be fetched again.
 */
#include "groups/api/ticks/eventbuilders.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "groups/api/ticks/tickbytes.h"
#include "groups/api/ticks/varint.h"

namespace qvlink::api {
namespace event_builder_detail {

// The header has 24 bits for the length in words, 8 in byte 13 and 16 more in the long form, so
// this is the largest count it can state.
constexpr std::uint32_t k_MAX_EVENT_WORDS = 0xFFFFFF;

foundation::Allocator* orDefault(foundation::Allocator* allocator)
{
    return allocator ? allocator : &foundation::NewDeleteAllocator::singleton();
}

// Starts on the inline area, whose bytes stay uninitialized until a builder writes them. d_bytes_p
// then points into the object itself, so a memberwise copy would refer to the source's area; this
// is why copying is deleted.
template <int N>
EventStorage<N>::EventStorage(foundation::Allocator* allocator)
: d_allocator_p(orDefault(allocator))
, d_bytes_p(d_inline)
{
}

template <int N>
EventStorage<N>::~EventStorage()
{
    if (d_bytes_p != d_inline) {
        d_allocator_p->deallocate(d_bytes_p);
    }
}

// Storage only ever grows. The new block is obtained before the old one is touched, so a refusal,
// whether thrown as std::bad_alloc or returned as null, needs no undoing.
template <int N>
bool EventStorage<N>::reserve(std::uint64_t capacity, std::uint64_t used)
{
    if (capacity <= d_capacity) {
        return true;
    }
    unsigned char* bytes = nullptr;
    try {
        bytes = static_cast<unsigned char*>(d_allocator_p->allocate(capacity));
    }
    catch (const std::bad_alloc&) {
        return false;
    }
    if (!bytes) {
        return false;
    }
    // Must come before the old block is freed. The whole-event builders pass 0 for `used` because
    // nothing has been written yet, and so copy nothing.
    std::memcpy(bytes, d_bytes_p, static_cast<std::size_t>(std::min(used, d_capacity)));
    if (d_bytes_p != d_inline) {
        d_allocator_p->deallocate(d_bytes_p);
    }
    d_bytes_p = bytes;
    d_capacity = capacity;
    return true;
}

// The member definitions are in this .cpp file, so the sizes that other files use have to be
// instantiated here. The 512-byte storage of SchemaEventBuilder is the same type as this one and
// must not be instantiated a second time.
template class EventStorage<SubscriptionDataMsgBuilder::k_INLINE_SIZE>;
template class EventStorage<RawEventBuilder::k_INLINE_SIZE>;

// One descriptor word plus one word for each of the bits 0x10 to 0x80 that is set. Flags 0x30 give
// 3 words, 0x100 gives the descriptor alone, and 0 gives no extension at all.
int extensionWordCount(int flags)
{
    return flags ? 1 + std::popcount(unsigned(flags & 0xF0)) : 0;
}

// Writes the fixed header; returns its size (16 or 20).
int writeHeader(unsigned char* p, std::uint32_t high, std::uint32_t low, std::uint32_t time,
                std::uint32_t id, int format, bool longForm, std::uint32_t lengthWords)
{
    // Clears 20 bytes in the short form too, so the storage must have that many, and the extension
    // and body must be written after the header or their first word would be wiped.
    std::memset(p, 0, 20);
    tick_bytes::put32(p, high);
    tick_bytes::put32(p + 4, low);
    tick_bytes::put32(p + 8, time);
    p[12] = static_cast<unsigned char>((format & 0x0F) << 4 | (longForm ? EventHeader::e_LONG_FORM : 0));
    // The short form keeps only 8 bits of the length and 16 of the id, so callers must ask for the
    // long form above 255 words or for an id above 0xFFFF.
    p[13] = static_cast<unsigned char>(lengthWords);
    tick_bytes::put16(p + 14, id & 0xFFFF);
    if (!longForm) {
        return 16;
    }
    tick_bytes::put16(p + 16, (lengthWords >> 8) & 0xFFFF);
    tick_bytes::put16(p + 18, id >> 16);
    return 20;
}

// Rewrites the length and leaves flags and id alone. In the long form, 256 words become 0 in byte
// 13 and 1 in bytes 16-17; in the short form the caller must keep the count within 255.
void setLengthWords(unsigned char* p, std::uint32_t words)
{
    p[13] = static_cast<unsigned char>(words);
    if (p[12] & EventHeader::e_LONG_FORM) {
        tick_bytes::put16(p + 16, (words >> 8) & 0xFFFF);
    }
}

// Writes the extension words at `position` (the optional words zero) and
// sets the header's flag; returns the bytes written.
int writeExtension(unsigned char* header, unsigned char* position, int flags)
{
    if (!flags) {
        return 0;
    }
    header[12] |= EventHeader::e_EXTENDED2;
    EventExtension extension;
    writeEventExtension(&extension, position, flags);
    const int words = extensionWordCount(flags);
    // Optional words that the caller never fills then read as zero and not as leftover buffer
    // bytes.
    std::memset(position + 4, 0, std::size_t(words - 1) * 4);
    return words * 4;
}

// Finds the words again from the header bytes instead of from stored pointers, so the result fits
// the current buffer even after it has grown or the header was promoted. Optional words that the
// event lacks come back null.
EventExtension extensionOf(unsigned char* header)
{
    EventExtension extension;
    const EventHeader view(header);
    if (!view.hasExtension()) {
        return extension;
    }
    extension.d_firstWord_p = header + view.fixedHeaderSize();
    for (int i = 0; i < 4; ++i) {
        // The shift runs through 0x10, 0x20, 0x40 and 0x80. The const_cast only removes the const
        // that the EventHeader view added; the bytes were passed in writable.
        extension.d_flagWord_p[i] = const_cast<unsigned char*>(view.extensionWord(0x10 << i));
    }
    return extension;
}

template <int N>
EventExtension BuiltEvent<N>::extension() const
{
    return d_valid ? extensionOf(d_storage.bytes()) : EventExtension();
}

template class BuiltEvent<SchemaEventBuilder::k_INLINE_SIZE>;
template class BuiltEvent<RawEventBuilder::k_INLINE_SIZE>;

}  // namespace event_builder_detail

using namespace event_builder_detail;

// ---- SubscriptionDataMsgBuilder ----

SubscriptionDataMsgBuilder::SubscriptionDataMsgBuilder(std::uint32_t streamIdHigh,
                                                       std::uint32_t streamIdLow,
                                                       std::uint32_t eventTime,
                                                       std::uint32_t eventId, int extensionFlags,
                                                       foundation::Allocator* allocator)
: d_storage(allocator)
{
    setUp(streamIdHigh, streamIdLow, eventTime, eventId, EventFormat::SELF_DESCRIBING, extensionFlags);
}

SubscriptionDataMsgBuilder::SubscriptionDataMsgBuilder(ClassicHybridTag, std::uint32_t streamIdHigh,
                                                       std::uint32_t streamIdLow,
                                                       std::uint32_t eventTime,
                                                       std::uint32_t eventId, float value,
                                                       std::uint32_t size,
                                                       foundation::Allocator* allocator)
: d_storage(allocator)
{
    setUpHybrid(streamIdHigh, streamIdLow, eventTime, eventId, EventFormat::CLASSIC_HYBRID, value,
                size);
}

SubscriptionDataMsgBuilder::SubscriptionDataMsgBuilder(Classic64HybridTag,
                                                       std::uint32_t streamIdHigh,
                                                       std::uint32_t streamIdLow,
                                                       std::uint32_t eventTime,
                                                       std::uint32_t eventId, double value,
                                                       std::uint32_t size,
                                                       foundation::Allocator* allocator)
: d_storage(allocator)
{
    setUpHybrid(streamIdHigh, streamIdLow, eventTime, eventId, EventFormat::CLASSIC64_HYBRID, value,
                size);
}

// Nothing is reserved here, because the inline area covers the largest case: 20 header bytes and 5
// extension words make 40 bytes.
void SubscriptionDataMsgBuilder::setUp(std::uint32_t high, std::uint32_t low, std::uint32_t time,
                                       std::uint32_t id, int format, int extensionFlags)
{
    d_extensionFlags = extensionFlags;
    unsigned char* p = d_storage.bytes();
    const bool longForm = id > 0xFFFF;
    const std::uint32_t words = (longForm ? 5 : 4) + std::uint32_t(extensionWordCount(extensionFlags));
    d_used = std::uint64_t(writeHeader(p, high, low, time, id, format, longForm, words));
    d_used += std::uint64_t(writeExtension(p, p + d_used, extensionFlags));
}

template <class Value>
void SubscriptionDataMsgBuilder::setUpHybrid(std::uint32_t high, std::uint32_t low,
                                             std::uint32_t time, std::uint32_t id, int format,
                                             Value value, std::uint32_t size)
{
    // The value (4 or 8 bytes) and the 4-byte size follow the header.
    constexpr std::uint32_t k_VALUE_BYTES = sizeof(Value);
    setUp(high, low, time, id, format, 0);
    unsigned char* p = d_storage.bytes();
    if constexpr (k_VALUE_BYTES == 4) {
        encodeFloat32(p + d_used, value);
    }
    else {
        encodeFloat64(p + d_used, value);
    }
    tick_bytes::put32(p + d_used + k_VALUE_BYTES, size);
    d_used += k_VALUE_BYTES + 4;
    // setUp stated the header's length alone, so value and size are added now. With a 16-bit id,
    // CLASSIC_HYBRID goes from 4 to 6 words and CLASSIC64_HYBRID from 4 to 7. EventFieldIterator
    // skips the same 8 or 12 bytes to reach the first record.
    setLengthWords(p, header().eventLengthWords() + (k_VALUE_BYTES + 4) / 4);
}

EventExtension SubscriptionDataMsgBuilder::extension() const
{
    return extensionOf(d_storage.bytes());
}

// From a capacity of 512, a need of 516 with step 512 gives 1024; a need beyond capacity plus step
// is met exactly. Success may have moved the event, so callers fetch bytes() again afterwards.
bool SubscriptionDataMsgBuilder::makeRoom(std::uint64_t needed, std::uint64_t step)
{
    if (needed <= d_storage.capacity()) {
        return true;
    }
    const std::uint64_t capacity = std::max(d_storage.capacity() + step, needed);
    return d_storage.reserve(capacity, d_used);
}

// Turns the 16-byte header into the 20-byte one by shifting everything behind it up by one word.
// Call it on a short-form event only, since another call would insert four more bytes.
void SubscriptionDataMsgBuilder::promote()
{
    // The caller made room for 4 more bytes.
    unsigned char* p = d_storage.bytes();
    // Read while the event is still in the short form, where byte 13 alone is the whole length.
    const std::uint32_t words = p[13];
    std::memmove(p + 20, p + 16, static_cast<std::size_t>(d_used - 16));
    p[12] |= EventHeader::e_LONG_FORM;
    // These bytes still hold the start of the data just moved; zeroing them makes the upper halves
    // of length and id 0.
    std::memset(p + 16, 0, 4);
    d_used += 4;
    setLengthWords(p, words + 1);
}

void SubscriptionDataMsgBuilder::appendItem(int fieldId, int typeCode, const void* data, int length,
                                            bool null)
{
    if (length < 0) {
        return;
    }
    // The negated length modulo 4 is the gap to the next word boundary: 5 gives 3, and 8 gives 0.
    const std::uint32_t padding = std::uint32_t(-length) & 3u;
    appendRecord(fieldId, typeCode, data, std::uint32_t(length), padding, null);
}

void SubscriptionDataMsgBuilder::appendPaddedItem(int fieldId, int typeCode, const void* data,
                                                  int length, bool null)
{
    appendItem(fieldId, typeCode, data, length, null);
}

// All limits and the storage are settled before the first write, which is what leaves the event
// intact when a record is dropped. The sums are 64-bit so that they cannot wrap.
void SubscriptionDataMsgBuilder::appendRecord(int fieldId, int typeCode, const void* data,
                                              std::uint32_t length, std::uint32_t padding, bool null)
{
    const std::uint64_t padded = std::uint64_t(length) + padding;
    // The short record header has 9 length bits, and the length counts the header itself. 504 data
    // bytes make a short record of 508; 508 would make 512, so that record takes the 8-byte header
    // and is 516 long. Null needs the long form because its flag is in the second word.
    const bool longRecord = null || padded + 4 > 511;
    const std::uint64_t recordLength = padded + (longRecord ? 8 : 4);
    const std::uint64_t words = header().eventLengthWords();
    // Counts an 8-byte record header whichever form was chosen. The word that promotion adds is
    // included in newWords and in the room asked for.
    const bool promoting = !header().isLongForm() && words + (padded + 8) / 4 > 255;
    const std::uint64_t newWords = words + recordLength / 4 + (promoting ? 1 : 0);
    if (newWords > k_MAX_EVENT_WORDS) {
        return;
    }
    if (!makeRoom(d_used + recordLength + (promoting ? 4 : 0), std::max<std::uint64_t>(padded + 8, 512))) {
        return;
    }
    if (promoting) {
        promote();
    }
    // Fetched only now, because makeRoom may have moved the buffer and promote changes d_used.
    unsigned char* p = d_storage.bytes();
    unsigned char* record = p + d_used;
    const std::uint32_t type = std::uint32_t(typeCode & 0x1F) << 11;
    if (longRecord) {
        // A record of 516 bytes stores 4 in the low 9 bits and 1 in the upper part, which
        // FieldRecord::length joins again as 1 * 512 + 4. Bit 0x200 marks the long form.
        tick_bytes::put16(record, type | std::uint32_t(recordLength & 0x1FF) | 0x200);
        tick_bytes::put16(record + 2, std::uint32_t(fieldId) & 0xFFFF);
        tick_bytes::put32(record + 4, std::uint32_t((recordLength >> 9) & 0x7FFFFF) | (null ? 0x800000u : 0u));
        record += 8;
    }
    else {
        tick_bytes::put16(record, type | std::uint32_t(recordLength));
        tick_bytes::put16(record + 2, std::uint32_t(fieldId) & 0xFFFF);
        record += 4;
    }
    // A record without data may come with a null pointer, which memcpy does not accept even for
    // zero bytes.
    if (length) {
        std::memcpy(record, data, length);
    }
    std::memset(record + length, 0, padding);
    d_used += recordLength;
    setLengthWords(p, header().eventLengthWords() + std::uint32_t(recordLength / 4));
}

// Belongs after the last record, since EventFieldIterator takes the final two words of a flagged
// hybrid event as the trailer. At 254 words the two more would make 256, so the header is promoted
// and the event ends at 257 words.
void SubscriptionDataMsgBuilder::appendTrailer(std::uint32_t shortFlags, std::uint32_t longFlags)
{
    const std::uint64_t words = header().eventLengthWords();
    const bool promoting = !header().isLongForm() && words + 2 > 255;
    if (words + 2 + (promoting ? 1 : 0) > k_MAX_EVENT_WORDS ||
        !makeRoom(d_used + 8 + (promoting ? 4 : 0), 512)) {
        return;
    }
    if (promoting) {
        promote();
    }
    unsigned char* p = d_storage.bytes();
    p[12] |= EventHeader::e_TRAILER;
    tick_bytes::put32(p + d_used, shortFlags);
    tick_bytes::put32(p + d_used + 4, longFlags);
    d_used += 8;
    setLengthWords(p, header().eventLengthWords() + 2);
}

// An id above 0xFFFF needs the long form's upper half, so a short event is promoted first. A
// long-form event never returns to the short form; a small id just writes zero to the upper half.
void SubscriptionDataMsgBuilder::setEventId(std::uint32_t eventId)
{
    if (eventId > 0xFFFF && !header().isLongForm()) {
        if (header().eventLengthWords() + 1 > k_MAX_EVENT_WORDS || !makeRoom(d_used + 4, 512)) {
            return;
        }
        promote();
    }
    unsigned char* p = d_storage.bytes();
    tick_bytes::put16(p + 14, eventId & 0xFFFF);
    if (header().isLongForm()) {
        tick_bytes::put16(p + 18, eventId >> 16);
    }
}

// ---- SchemaEventBuilder ----

SchemaEventBuilder::SchemaEventBuilder(std::uint32_t streamIdHigh, std::uint32_t streamIdLow,
                                       std::uint32_t eventTime, std::uint32_t eventId,
                                       int extensionFlags, bool fourBytePrefix, int encoding,
                                       const void* body, std::uint32_t bodyLength,
                                       foundation::Allocator* allocator)
: BuiltEvent(allocator)
{
    const std::uint64_t prefix = fourBytePrefix ? 4 : 1;
    // Prefix and body together are brought to a word boundary: a 1-byte prefix and 6 body bytes
    // take 1 byte of padding, for a total of 24 without extension.
    const std::uint64_t padding = (4 - (prefix + bodyLength) % 4) % 4;
    const std::uint64_t extensionBytes = std::uint64_t(extensionWordCount(extensionFlags)) * 4;
    std::uint64_t total = 16 + prefix + bodyLength + padding + extensionBytes;
    // 1024 bytes are 256 words, one more than byte 13 can state.
    const bool longForm = eventId > 0xFFFF || total >= 1024;
    if (longForm) {
        total += 4;
    }
    // The second test keeps the four-byte prefix's 24-bit length from overflowing and applies to
    // the one-byte prefix as well. Returning here leaves d_valid false.
    if (total / 4 > k_MAX_EVENT_WORDS || prefix + bodyLength + padding > 0xFFFFFF ||
        !d_storage.reserve(total, 0)) {
        return;
    }
    unsigned char* p = d_storage.bytes();
    unsigned char* position =
        p + writeHeader(p, streamIdHigh, streamIdLow, eventTime, eventId, EventFormat::SCHEMA_BASED,
                        longForm, std::uint32_t(total / 4));
    position += writeExtension(p, position, extensionFlags);
    if (fourBytePrefix) {
        // The top bit tells SchemaEventReader which prefix it has; the one-byte form leaves it
        // clear. The length counts prefix and padding too, so a 6-byte body gives 4 + 6 + 2 = 12.
        tick_bytes::put32(position, 0x80000000u | (std::uint32_t(encoding & 0x0F) << 24) |
                                        std::uint32_t((prefix + bodyLength + padding) & 0xFFFFFF));
    }
    else {
        *position = static_cast<unsigned char>(encoding & 0x0F);
    }
    position += prefix;
    if (bodyLength) {
        std::memcpy(position, body, bodyLength);
    }
    std::memset(position + bodyLength, 0, static_cast<std::size_t>(padding));
    d_valid = true;
}

// ---- RawEventBuilder ----

RawEventBuilder::RawEventBuilder(std::uint32_t streamIdHigh, std::uint32_t streamIdLow,
                                 std::uint32_t eventTime, std::uint32_t eventId, int format,
                                 int extensionFlags, const void* body, std::uint32_t bodyLength,
                                 foundation::Allocator* allocator)
: BuiltEvent(allocator)
{
    // Works like the schema event without a prefix: a 5-byte body takes 3 bytes of padding and
    // makes 24 bytes, or 6 words. The total is 64-bit because a large 32-bit body length could
    // wrap it.
    const std::uint64_t padding = (4 - bodyLength % 4) % 4;
    std::uint64_t total = 16 + std::uint64_t(bodyLength) + padding +
                          std::uint64_t(extensionWordCount(extensionFlags)) * 4;
    const bool longForm = eventId > 0xFFFF || total / 4 > 255;
    if (longForm) {
        total += 4;
    }
    if (total / 4 > k_MAX_EVENT_WORDS || !d_storage.reserve(total, 0)) {
        return;
    }
    unsigned char* p = d_storage.bytes();
    unsigned char* position = p + writeHeader(p, streamIdHigh, streamIdLow, eventTime, eventId,
                                              format, longForm, std::uint32_t(total / 4));
    position += writeExtension(p, position, extensionFlags);
    if (bodyLength) {
        std::memcpy(position, body, bodyLength);
    }
    std::memset(position + bodyLength, 0, static_cast<std::size_t>(padding));
    d_valid = true;
}

}  // namespace qvlink::api
