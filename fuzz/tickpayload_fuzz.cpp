// Walks arbitrary bytes as a subscription-data payload in the three modes:
// across buffers whose sizes the first input byte chooses (with an offset
// list taken from the input when the second byte asks for one), in one
// buffer, and in one buffer as a compacted payload. Every event the walk
// yields is checked against the payload and read by both field readers,
// which touch every byte of every record they hand out: no read or write
// outside the payload (the build runs under AddressSanitizer and
// UndefinedBehaviorSanitizer).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/buffers/blob.h"
#include "groups/api/ticks/eventheader.h"
#include "groups/api/ticks/fieldrecord.h"
#include "groups/api/ticks/subscriptiondatamsgiterator.h"

namespace {

using namespace qvlink;

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

volatile unsigned g_sink;

void touch(const unsigned char* bytes, std::uint32_t length)
{
    unsigned sum = 0;
    for (std::uint32_t i = 0; i < length; ++i) {
        sum += bytes[i];
    }
    g_sink = sum;
}

void readFields(api::EventHeader header)
{
    const std::uint32_t length = header.eventLength();
    check(length >= 16 && header.validateEventSize(length) == 0);
    touch(header.data(), length);
    const unsigned char* end = header.data() + length;
    api::EventFieldIterator fields(header);
    for (int i = 0; i < 100000 && fields.next(); ++i) {
        const api::FieldRecord record = fields.current();
        check(record.bytes() >= header.data() && record.bytes() + record.length() <= end);
        touch(record.data(), record.dataLength());
    }
    api::SchemaEventReader schema(header);
    check(schema.bodyStart() <= end && schema.bodyStart() + schema.bodyLength() <= end);
    touch(schema.bodyStart(), schema.bodyLength());
    for (int i = 0; i < 100000 && schema.next(); ++i) {
        const api::FieldRecord record = schema.current();
        check(record.bytes() + record.length() <= end);
        touch(record.data(), record.dataLength());
    }
}

std::shared_ptr<char> copyOf(const std::uint8_t* data, std::size_t size)
{
    std::shared_ptr<char> buffer(new char[size ? size : 1], std::default_delete<char[]>());
    std::memcpy(buffer.get(), data, size);
    return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const int piece = 1 + data[0] % 64;
    const bool withOffsets = (data[1] & 0x01) != 0;
    const bool validate = (data[1] & 0x02) != 0;
    data += 2;
    size -= 2;

    foundation::Blob pieces;
    for (std::size_t at = 0; at < size; at += std::size_t(piece)) {
        const std::size_t n = size - at < std::size_t(piece) ? size - at : std::size_t(piece);
        pieces.appendDataBuffer(foundation::BlobBuffer(copyOf(data + at, n), int(n)));
    }
    std::vector<std::uint32_t> offsets;
    if (withOffsets) {
        for (std::size_t at = 8; at + 2 <= size && offsets.size() < 16; at += 16) {
            offsets.push_back((std::uint32_t(data[at]) << 8 | data[at + 1]) % std::uint32_t(size + 4));
        }
    }
    {
        api::SubscriptionDataMsgIterator it(pieces, withOffsets ? &offsets : nullptr);
        it.setValidation(validate);
        for (int i = 0; i < 100000 && (it.isOneBuffer() ? it.nextEvent() : it.nextBlobEvent()); ++i) {
            check(it.currentEventOffset() + it.header().eventLength() <= size);
            readFields(it.header());
        }
    }
    foundation::Blob whole;
    if (size > 0) {
        whole.appendDataBuffer(foundation::BlobBuffer(copyOf(data, size), int(size)));
    }
    {
        api::SubscriptionDataMsgIterator it(whole, withOffsets ? &offsets : nullptr);
        for (int i = 0; i < 100000 && it.nextEvent(); ++i) {
            readFields(it.header());
        }
    }
    {
        api::SubscriptionDataMsgIterator it(whole);
        it.setCompacted(true);
        for (int i = 0; i < 100000 && it.nextCompactedEvent(); ++i) {
            readFields(it.header());
        }
    }
    return 0;
}
