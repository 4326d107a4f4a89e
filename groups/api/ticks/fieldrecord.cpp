/*
 * Walks the records of an event in place, going from one to the next by the length each record
 * states. Both iterators pass each position through fittingLength first and stop for good at the
 * first record that does not fit. EventFieldIterator finds where records begin from the format and
 * can replace a compressed record by those of a nested decoder; SchemaEventReader splits off the
 * encoded body and walks the records behind it. Both trust the length in the event header, so the
 * event must have been validated before.
 */
#include "groups/api/ticks/fieldrecord.h"

#include "groups/api/ticks/tickbytes.h"

namespace qvlink::api {
namespace field_record_detail {

// The length of the record at `position` when its header fits the bytes
// before `end` and its length is positive and fits them too; else 0.
std::uint32_t fittingLength(const unsigned char* position, const unsigned char* end)
{
    if (position >= end) {
        return 0;
    }
    const std::uint64_t left = std::uint64_t(end - position);
    if (left < 4) {
        return 0;
    }
    const FieldRecord record(position);
    // The upper length bits are in bytes 4-7, so those must lie before the end when length() reads
    // them.
    if (record.isLongForm() && left < 8) {
        return 0;
    }
    const std::uint32_t length = record.length();
    // Refusing zero keeps the iterators from standing on the same record forever.
    return length > 0 && length <= left ? length : 0;
}

}  // namespace field_record_detail

const char* tickFieldTypeName(int code)
{
    // The type code is the index, so the order of the names matters. The table covers 0 to 21.
    static const char* const k_NAMES[] = {
        "CHAR", "UCHAR", "SHORT", "USHORT", "LONG", "ULONG", "IEEE_FLOAT", "IEEE_DOUBLE",
        "DATE", "TIME", "DATETIME", "STRING", "COMPLEXTTYPE", "BOOLEAN", "LONG64", "ULONG64",
        "DATETIME_TZ", "RAW", "HP_TIME", "COMPRESSED", "ENCODED", "IEEE_DECIMAL"};
    if (code < 0 || code >= int(sizeof k_NAMES / sizeof k_NAMES[0])) {
        return "(* UNKNOWN *)";
    }
    return k_NAMES[code];
}

std::uint32_t FieldRecord::length() const
{
    const std::uint32_t low = (std::uint32_t(d_bytes_p[0] & 0x01) << 8) | d_bytes_p[1];
    if (!isLongForm()) {
        return low;
    }
    // The upper 23 bits count units of 512: 2 there and 8 in the low bits make 1032.
    return ((tick_bytes::get32(d_bytes_p + 4) & 0x7FFFFF) << 9) | low;
}

bool FieldRecord::isNullValue() const
{
    return isLongForm() && (tick_bytes::get32(d_bytes_p + 4) & 0x800000) != 0;
}

std::uint32_t FieldRecord::dataLength() const
{
    const std::uint32_t total = length();
    const std::uint32_t header = std::uint32_t(headerSize());
    // fittingLength accepts a length smaller than the record's own header, so the difference is
    // held at 0 instead of wrapping.
    return total > header ? total - header : 0;
}

INestedDecoder::~INestedDecoder() = default;
INestedDecoderFactory::~INestedDecoderFactory() = default;

EventFieldIterator::EventFieldIterator(EventHeader header, INestedDecoderFactory* factory)
: d_header(header)
, d_end_p(header.data() + header.eventLength())
, d_factory_p(factory)
{
    const int format = header.formatCode();
    const std::uint32_t headerBytes = std::uint32_t(header.numWords()) * 4;
    // Records follow the header directly in a self-describing event, 8 bytes later in
    // CLASSIC_HYBRID, and 12 bytes later in each other format.
    std::uint32_t first = headerBytes + (format == EventFormat::SELF_DESCRIBING ? 0
                                         : format == EventFormat::CLASSIC_HYBRID ? 8 : 12);
    if ((format == EventFormat::CLASSIC_HYBRID || format == EventFormat::CLASSIC64_HYBRID) &&
        header.hasTrailer()) {
        // The trailer's two words close the event and hold no records.
        const std::uint32_t fixedWords = format == EventFormat::CLASSIC_HYBRID ? 2 : 3;
        // A short-form CLASSIC_HYBRID event of 8 words is 4 header, 2 fixed and 2 trailer words,
        // so it has no records; a ninth word would be the first one to read.
        if (header.eventLengthWords() <= std::uint32_t(header.numWords()) + fixedWords + 2) {
            d_done = true;
        }
        d_end_p -= 8;
    }
    if (d_done || first >= std::uint32_t(d_end_p - header.data())) {
        d_done = true;
        d_next_p = d_end_p;
    }
    else {
        d_next_p = header.data() + first;
    }
}

EventFieldIterator::~EventFieldIterator()
{
    releaseNested();
}

// The decoder goes back to the factory that created it, so the factory must outlive the iterator.
void EventFieldIterator::releaseNested()
{
    if (d_nested_p) {
        d_factory_p->release(d_nested_p);
        d_nested_p = nullptr;
    }
}

// Starts before the first record, so it must be called once before current(). An open nested
// decoder is drained first, and only then does the walk go on in the event itself.
bool EventFieldIterator::next()
{
    if (d_done) {
        return false;
    }
    if (d_nested_p) {
        d_nested_p->advance();
        if (d_nested_p->hasCurrent()) {
            return true;
        }
        releaseNested();
    }
    const unsigned char* position = d_next_p;
    const std::uint32_t length = field_record_detail::fittingLength(position, d_end_p);
    if (length == 0) {
        d_done = true;
        return false;
    }
    d_current_p = position;
    // Set before a decoder is tried, so that the walk continues behind the compressed record once
    // the decoder is exhausted.
    d_next_p = position + length;
    const FieldRecord record(position);
    if (record.typeCode() == TickFieldType::COMPRESSED && d_factory_p) {
        d_nested_p = d_factory_p->create(d_header.eventId(), record.fieldId(), record.data(),
                                         record.dataLength());
        if (d_nested_p) {
            d_nested_p->advance();
            if (d_nested_p->hasCurrent()) {
                return true;
            }
            // A decoder that yields nothing is given back, and the compressed record itself
            // becomes current, just as it does without a factory.
            releaseNested();
        }
    }
    return true;
}

FieldRecord EventFieldIterator::current() const
{
    if (d_nested_p) {
        return FieldRecord(d_nested_p->current());
    }
    return FieldRecord(d_current_p);
}

SchemaEventReader::SchemaEventReader(EventHeader header)
: d_header(header)
, d_end_p(header.data() + header.eventLength())
{
    const unsigned char* after = header.data() + header.numWords() * 4;
    d_bodyStart_p = after;
    if (after >= d_end_p) {
        return;
    }
    const std::uint64_t left = std::uint64_t(d_end_p - after);
    if (!(after[0] & 0x80)) {
        // The prefix byte ends up in the top byte either way, where encoding() looks for it. All
        // bytes after it count as body, padding included, and no first record is set.
        d_prefixWord = left >= 4 ? tick_bytes::get32(after) : std::uint32_t(after[0]) << 24;
        d_bodyStart_p = after + 1;
        d_bodyLength = std::uint32_t(left - 1);
        return;
    }
    d_fourBytePrefix = true;
    if (left < 4) {
        d_bodyStart_p = d_end_p;
        return;
    }
    d_prefixWord = tick_bytes::get32(after);
    d_bodyStart_p = after + 4;
    const std::uint32_t total = d_prefixWord & 0xFFFFFF;
    // The stated length includes the prefix itself. When it is out of range, neither body length
    // nor first record is set, so next() finds nothing.
    if (total < 4 || total > left) {
        return;
    }
    d_bodyLength = total - 4;
    // A stated length of 10 leaves 6 body bytes, rounded up to 8, so records start 12 bytes after
    // the prefix began.
    const std::uint64_t padded = 4 + ((std::uint64_t(d_bodyLength) + 3) & ~std::uint64_t(3));
    if (padded <= left) {
        d_firstRecord_p = after + padded;
    }
}

int SchemaEventReader::encoding() const
{
    return static_cast<int>((d_prefixWord >> 24) & 0x0F);
}

bool SchemaEventReader::next()
{
    if (d_done || !d_firstRecord_p) {
        return false;
    }
    // Stepping by the current record's length stays within the event, because that length was
    // checked when the record became current.
    const unsigned char* position = d_current_p ? d_current_p + FieldRecord(d_current_p).length()
                                                : d_firstRecord_p;
    const std::uint32_t length = field_record_detail::fittingLength(position, d_end_p);
    if (length == 0) {
        d_done = true;
        return false;
    }
    d_current_p = position;
    return true;
}

}  // namespace qvlink::api
