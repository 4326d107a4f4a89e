// The event builders, the formatter's construction and extension-free
// copy, and builder-made payloads walked whole and split.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "groups/api/ticks/eventbuilders.h"
#include "groups/api/ticks/fieldrecord.h"
#include "groups/api/ticks/subscriptiondatamsgformatter.h"
#include "groups/api/ticks/subscriptiondatamsgiterator.h"
#include "testing/countingallocator.h"
#include "testing/hexbytes.h"
#include "tests/groups/api/ticks/tickfixtures.h"

namespace qvlink::api::ticksBuildTest {
namespace {

using testing_support::bytesFromHex;
using testing_support::hexFromBytes;

// Builds events with SubscriptionDataMsgBuilder, SchemaEventBuilder and RawEventBuilder and
// compares their bytes and lengths with values worked out by hand. Several tests sit right at a
// limit, where one more record or a larger id turns the short header into the long one and shifts
// everything behind it by a word. Pointers from bytes() and extension() lead into the event's
// storage, so they are fetched again after a change that may move it. At the end, builtPayload()
// joins events of several formats into one payload, and recordsOf() lists their records so that
// walks over differently cut blobs can be compared.
std::string eventBytes(EventHeader header)
{
    return std::string(reinterpret_cast<const char*>(header.data()), header.eventLength());
}

std::string wordAt(const unsigned char* p)
{
    return std::string(reinterpret_cast<const char*>(p), 4);
}

TEST(TicksBuildTest, HeaderForms)
{
    // 0x10000 is the first id that doesn't fit 16 bits. The header gains a word whose lower half
    // holds the id's upper half, 0001, while the short id field keeps the lower half, 0000.
    SubscriptionDataMsgBuilder longId(1, 2, 3, 0x10000, 0);
    EXPECT_EQ(bytesFromHex("00000001 00000002 00000003 01 05 0000 0000 0001"), eventBytes(longId.header()));

    // Four flag bits make a block of five words, descriptor included: F0 with 5 in the low digit
    // gives F5, and the event is 4 + 5 = 9 words long.
    SubscriptionDataMsgBuilder extended(0, 7, 8, 9, 0xF0);
    const std::string bytes = eventBytes(extended.header());
    EXPECT_EQ(bytesFromHex("00000000 00000007 00000008 04 09 0009 000000F5 00000000 00000000 00000000 00000000"),
              bytes);
    const EventExtension extension = extended.extension();
    const unsigned char* base = extended.bytes();
    // With a short header the block starts right after its 16 bytes, and the flag words follow the
    // descriptor in order.
    EXPECT_EQ(base + 16, extension.d_firstWord_p);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(base + 20 + 4 * i, extension.d_flagWord_p[i]) << i;
    }
    // Descriptor bits 8-11 travel with the block.
    SubscriptionDataMsgBuilder subtype(0, 7, 8, 9, 0x950);
    // 0x50 has two flag bits, so with the descriptor the block is three words, and the low digit
    // becomes 3.
    EXPECT_EQ(bytesFromHex("00000953"), wordAt(subtype.bytes() + 16));

    // 1.5f is 3FC00000 and takes one word. The 64-bit form below stores -2.0 in two, so its length
    // byte is 07 instead of 06.
    SubscriptionDataMsgBuilder hybrid(SubscriptionDataMsgBuilder::k_CLASSIC_HYBRID, 0, 1, 2, 3, 1.5f, 4);
    EXPECT_EQ(bytesFromHex("00000000 00000001 00000002 20 06 0003 3FC00000 00000004"),
              eventBytes(hybrid.header()));
    SubscriptionDataMsgBuilder hybrid64(SubscriptionDataMsgBuilder::k_CLASSIC64_HYBRID, 0, 1, 2, 3, -2.0, 4);
    EXPECT_EQ(bytesFromHex("00000000 00000001 00000002 60 07 0003 C0000000 00000000 00000004"),
              eventBytes(hybrid64.header()));
}

TEST(TicksBuildTest, Records)
{
    SubscriptionDataMsgBuilder builder(0, 1, 2, 3, 0);
    // With a four-byte record header, 508 bytes would make 512, one more than the nine length bits
    // hold. This is the shortest whole-word length that needs the extra header word.
    const std::string data(508, 'd');
    builder.appendItem(77, 17, data.data(), 508, false);
    // Four header words, then (8 + 508) / 4 = 129 for the record.
    EXPECT_EQ(4u + 129u, builder.header().eventLengthWords());
    // Taken after the large append and used through the smaller ones that follow, so it relies on
    // the storage not moving again in this test.
    const unsigned char* record = builder.bytes() + 16;
    // The top five bits of 8A04 are the type, 17, and the bit 0200 announces the extra word. The
    // length is split: 4 in the low nine bits and 1 in the extra word, which is 512 + 4 = 516.
    EXPECT_EQ(bytesFromHex("8A04 004D 00000001"), std::string(reinterpret_cast<const char*>(record), 8));
    EXPECT_EQ(516u, FieldRecord(record).length());

    // A null pointer is fine with a length of zero. The record is eight bytes with no data,
    // because the last argument alone calls for the extra word, 00800000.
    builder.appendItem(78, 4, nullptr, 0, true);
    EXPECT_EQ(bytesFromHex("2208 004E 00800000"), std::string(reinterpret_cast<const char*>(record + 516), 8));

    // Five bytes and the four-byte record header make nine, padded with zeros to 12. The stored
    // length, 0C, includes the padding.
    builder.appendPaddedItem(79, 11, "hello", 5, false);
    EXPECT_EQ(bytesFromHex("580C 004F") + "hello" + std::string(3, '\0'),
              std::string(reinterpret_cast<const char*>(record + 524), 12));
    // An unaligned length given to appendItem is padded the same way.
    builder.appendItem(80, 11, "abc", 3, false);
    EXPECT_EQ(bytesFromHex("5808 0050") + "abc" + std::string(1, '\0'),
              std::string(reinterpret_cast<const char*>(record + 536), 8));
    EXPECT_EQ(16u + 516 + 8 + 12 + 8, builder.eventLength());
}

TEST(TicksBuildTest, PromotionKeepsExtensionValues)
{
    // 0x30 asks for two flag words, so the descriptor reads 33 and the block takes three words.
    SubscriptionDataMsgBuilder builder(0, 1, 2, 3, 0x30);
    {
        // Scoped so that these pointers can't be used after the appends below, which move the flag
        // words.
        const EventExtension extension = builder.extension();
        std::memcpy(extension.d_flagWord_p[0], "\x00\x00\x00\x11", 4);
        std::memcpy(extension.d_flagWord_p[1], "\x00\x00\x00\x22", 4);
    }
    // 4 + 3 header words, then two-word records up to 255, then one more.
    const char value[4] = {1, 2, 3, 4};
    // Goes up from 7 in steps of two and stops at 253 words, still in the short form.
    while (builder.header().eventLengthWords() < 253) {
        builder.appendItem(1, 4, value, 4, false);
    }
    EXPECT_FALSE(builder.header().isLongForm());
    builder.appendItem(2, 4, value, 4, false);
    ASSERT_TRUE(builder.header().isLongForm());
    // 253 words, two for the record and one for the long header's extra word.
    EXPECT_EQ(256u, builder.header().eventLengthWords());
    // 256 is 0x100: the length byte in the first 16 bytes keeps the low part, 00, and the extra
    // word's upper half holds 0001.
    EXPECT_EQ(0x00, builder.bytes()[13]);
    EXPECT_EQ(bytesFromHex("0001 0000"), wordAt(builder.bytes() + 16));
    EXPECT_EQ(bytesFromHex("00000033"), wordAt(builder.bytes() + 20));
    const EventExtension extension = builder.extension();
    // The extra word sits between the header and the block, so the first flag word is now at 24
    // instead of 20, with its value carried along.
    EXPECT_EQ(builder.bytes() + 24, extension.d_flagWord_p[0]);
    EXPECT_EQ(bytesFromHex("00000011"), wordAt(extension.d_flagWord_p[0]));
    EXPECT_EQ(bytesFromHex("00000022"), wordAt(extension.d_flagWord_p[1]));
    EXPECT_EQ(0, builder.header().validateEventSize(builder.eventLength()));
}

TEST(TicksBuildTest, PromotionMakesRoomFirst)
{
    const char value[4] = {1, 2, 3, 4};
    {
        // 125 four-byte fields use 1,016 of 1,024 bytes; the trailer then
        // promotes the header: 1,028 bytes.
        testing_support::CountingAllocator allocator;
        // The allocator is declared first so that it outlives the builder that uses it.
        SubscriptionDataMsgBuilder builder(0, 1, 2, 3, 0, &allocator);
        for (int i = 0; i < 125; ++i) {
            builder.appendItem(i, 4, value, 4, false);
        }
        EXPECT_EQ(1016u, builder.eventLength());
        // The trailer's eight bytes fit exactly, 1,016 + 8 = 1,024, but the longer header needs
        // four more, so room has to be made for both.
        builder.appendTrailer(0x11, 0x22);
        EXPECT_EQ(1028u, builder.eventLength());
        EXPECT_TRUE(builder.header().isLongForm());
        EXPECT_TRUE(allocator.owns(builder.bytes(), 1028));
        // The trailer was written for offset 1,016 and must move up with the rest when the header
        // grows: 1,016 + 4 = 1,020.
        EXPECT_EQ(bytesFromHex("00000011 00000022"),
                  std::string(reinterpret_cast<const char*>(builder.bytes()) + 1020, 8));
    }
    {
        // 61 fields and a trailer fill the inline 512 bytes; the long id
        // then needs 516.
        testing_support::CountingAllocator allocator;
        SubscriptionDataMsgBuilder builder(0, 1, 2, 3, 0, &allocator);
        for (int i = 0; i < 61; ++i) {
            builder.appendItem(i, 4, value, 4, false);
        }
        builder.appendTrailer(1, 2);
        EXPECT_EQ(512u, builder.eventLength());
        // Shows that the event still lives in the inline storage, so the next step is the one that
        // has to move it.
        EXPECT_EQ(0u, allocator.allocations());
        // Changing the id alone can lengthen an event: the extra header word makes it 512 + 4 =
        // 516 bytes, past the inline storage.
        builder.setEventId(0x10000);
        EXPECT_EQ(516u, builder.eventLength());
        EXPECT_EQ(0x10000u, builder.header().eventId());
        EXPECT_TRUE(allocator.owns(builder.bytes(), 516));
    }
}

TEST(TicksBuildTest, RefusingAllocatorLeavesTheEvent)
{
    const char value[4] = {1, 2, 3, 4};
    testing_support::CountingAllocator allocator;
    SubscriptionDataMsgBuilder builder(0, 1, 2, 3, 0, &allocator);
    // Fills the inline 512 bytes, 16 + 61 * 8 + 8, so that both changes tried below need an
    // allocation.
    for (int i = 0; i < 61; ++i) {
        builder.appendItem(i, 4, value, 4, false);
    }
    builder.appendTrailer(1, 2);
    // A copy of the bytes, since comparing the event with a view of itself would show nothing.
    const std::string before = eventBytes(builder.header());
    allocator.failNext();
    builder.setEventId(0x10000);
    EXPECT_EQ(before, eventBytes(builder.header()));
    // The refusal covers one allocation, so it is set again before each step that should fail.
    allocator.failNext();
    builder.appendItem(1, 4, value, 4, false);
    EXPECT_EQ(before, eventBytes(builder.header()));
    allocator.failNext();
    const std::string big(600, 'b');
    // A body of 600 bytes makes the constructor ask the allocator. With the request refused, the
    // builder exists but holds no event, which isValid() reports.
    SchemaEventBuilder schema(0, 1, 2, 3, 0, true, 2, big.data(), 600, &allocator);
    EXPECT_FALSE(schema.isValid());
    allocator.failNext();
    RawEventBuilder raw(0, 1, 2, 3, 4, 0x10, big.data(), 600, &allocator);
    EXPECT_FALSE(raw.isValid());
    // An event that was not built shows no bytes, header or extension.
    EXPECT_EQ(nullptr, schema.bytes());
    EXPECT_EQ(nullptr, raw.bytes());
    EXPECT_EQ(nullptr, raw.header().data());
    EXPECT_EQ(nullptr, raw.extension().d_firstWord_p);
    // No refusal is set this time, so the append goes through. The earlier failures left the
    // builder usable, and the event grows by one eight-byte record.
    builder.appendItem(1, 4, value, 4, false);
    EXPECT_EQ(before.size() + 8, builder.eventLength());
}

TEST(TicksBuildTest, SchemaAndRawEvents)
{
    // The id 2 takes one byte before the body: 1 + 10 bytes and one of padding are three words,
    // which makes 07 in all.
    SchemaEventBuilder oneByte(0, 1, 2, 3, 0, false, 2, "0123456789", 10);
    ASSERT_TRUE(oneByte.isValid());
    EXPECT_EQ(bytesFromHex("00000000 00000001 00000002 30 07 0003 02") + "0123456789" + std::string(1, '\0'),
              eventBytes(oneByte.header()));
    // Here the id and length share a four-byte word, 82000010. Its low part is 0x10 = 16: the word
    // itself, the ten body bytes and two of padding.
    SchemaEventBuilder fourBytes(0, 1, 2, 3, 0x10, true, 2, "0123456789", 10);
    EXPECT_EQ(bytesFromHex("00000000 00000001 00000002 34 0A 0003 00000012 00000000 82000010") + "0123456789" +
                  std::string(2, '\0'),
              eventBytes(fourBytes.header()));
    const std::string large(1200, 'L');
    SchemaEventBuilder longForm(0, 1, 2, 3, 0, true, 2, large.data(), 1200);
    EXPECT_TRUE(longForm.header().isLongForm());
    // Twenty bytes of long header, the four-byte word and the body make 1,224 bytes, or 306 words,
    // too many for one length byte.
    EXPECT_EQ(20u + 4 + 1200, longForm.header().eventLength());
    EXPECT_EQ(0, longForm.header().validateEventSize(1224));

    // Combines the long id, an extension with one flag word and a padded body: 5 + 2 + 1 = 8
    // words. The id 0x12345 is split into 2345 and 0001.
    RawEventBuilder raw(0, 1, 2, 0x12345, 4, 0x80, "xyz", 3);
    EXPECT_EQ(bytesFromHex("00000000 00000001 00000002 45 08 2345 0000 0001 00000082 00000000") + "xyz" +
                  std::string(1, '\0'),
              eventBytes(raw.header()));
}

TEST(TicksBuildTest, FormatterConstructionAndCopyWithoutExtension)
{
    foundation::PooledBlobBufferFactory factory(7);
    // A start of 3 puts the payload header after three leading bytes. Only the eight bytes from
    // the start on are compared, as nothing is claimed about those before them.
    for (int start : {0, 3}) {
        SubscriptionDataMsgFormatter formatter(false, start, &factory);
        EXPECT_EQ(start + 8, formatter.blob()->dataLength());
        std::string head(std::size_t(start + 8), 'x');
        foundation::BlobUtil::copy(head.data(), *formatter.blob(), 0, start + 8);
        EXPECT_EQ(std::string(8, '\0'), head.substr(std::size_t(start)));
        // The event count takes up the last four of the eight header bytes.
        EXPECT_EQ(start + 4, formatter.eventCountOffset());
        // This constructor writes into the caller's blob, so the header must show up in it
        // directly.
        foundation::Blob given(&factory);
        SubscriptionDataMsgFormatter compacted(&given, true, start);
        EXPECT_EQ(start + 8, given.dataLength());
    }
    // Buffers of 7 bytes: the copied header is split between buffers.
    SubscriptionDataMsgFormatter formatter(false, 0, &factory);
    // The long id and two flag words give 20 bytes of header, 12 of extension and 8 of record, 40
    // in all.
    SubscriptionDataMsgBuilder builder(0, 1, 2, 0x10003, 0x60);
    builder.appendItem(5, 4, "abcd", 4, false);
    // Recognisable bytes, so that an extension copied by mistake would show up in the comparison.
    std::memcpy(builder.extension().d_flagWord_p[1], "PPPP", 4);
    formatter.appendEventWithoutExtension(builder.header());
    const foundation::Blob* blob = formatter.blob();
    // The payload header, the long event header and the record; the 12 extension bytes are gone.
    ASSERT_EQ(8 + 20 + 8, blob->dataLength());
    std::string copy(28, '\0');
    foundation::BlobUtil::copy(copy.data(), *blob, 8, 28);
    // The copied header is adjusted to match: the length byte falls from 0A to 07, and the
    // extension bit 04 is cleared, leaving 01.
    EXPECT_EQ(bytesFromHex("00000000 00000001 00000002 01 07 0003 0000 0001 2008 0005") + "abcd", copy);
}

// A payload of builder-made events of every format.
struct Built {
    std::string d_payload;
    std::vector<std::string> d_events;
};

Built builtPayload()
{
    Built built;
    // Copies the event's bytes, so what is stored doesn't depend on the builder staying alive.
    const auto add = [&built](EventHeader header) { built.d_events.push_back(eventBytes(header)); };
    SubscriptionDataMsgBuilder sd(1, 2, 3, 4, 0xF0);
    sd.appendItem(1, 4, "AAAA", 4, false);
    sd.appendPaddedItem(2, 11, "text", 4, false);
    sd.appendItem(3, 7, nullptr, 0, true);
    add(sd.header());
    SubscriptionDataMsgBuilder ch(SubscriptionDataMsgBuilder::k_CLASSIC_HYBRID, 1, 2, 3, 0x20000, 1.25f, 9);
    ch.appendItem(4, 5, "BBBB", 4, false);
    // The trailer is not a record. The walk has to stop before it and find one record in this
    // event.
    ch.appendTrailer(5, 6);
    add(ch.header());
    SubscriptionDataMsgBuilder c64(SubscriptionDataMsgBuilder::k_CLASSIC64_HYBRID, 1, 2, 3, 5, 2.5, 9);
    // At 700 bytes this record needs the longer record header, so the walk also covers that form.
    const std::string big(700, 'C');
    c64.appendItem(6, 17, big.data(), 700, false);
    add(c64.header());
    SchemaEventBuilder schema(1, 2, 3, 6, 0x30, true, 2, "ber-body", 8);
    add(schema.header());
    RawEventBuilder raw(1, 2, 3, 7, 4, 0, "raw!", 4);
    add(raw.header());
    // The payload header: seven zero bytes and the count in the last one, enough for the five
    // events here.
    built.d_payload = std::string(7, '\0') + char(built.d_events.size());
    for (const std::string& event : built.d_events) {
        built.d_payload += event;
    }
    return built;
}

// Lists an event's records as strings, so that results from different buffers compare by content.
// For SCHEMA_BASED events the body comes first and the records after it follow; other formats give
// their field records alone.
std::vector<std::string> recordsOf(EventHeader header)
{
    std::vector<std::string> records;
    if (header.formatCode() == EventFormat::SCHEMA_BASED) {
        SchemaEventReader reader(header);
        records.push_back(std::string(reinterpret_cast<const char*>(reader.bodyStart()), reader.bodyLength()));
        while (reader.next()) {
            records.push_back(std::string(reinterpret_cast<const char*>(reader.current().bytes()),
                                          reader.current().length()));
        }
        return records;
    }
    EventFieldIterator it(header);
    while (it.next()) {
        records.push_back(std::string(reinterpret_cast<const char*>(it.current().bytes()),
                                      it.current().length()));
    }
    return records;
}

TEST(TicksBuildTest, BuiltEventsWalkWholeAndSplit)
{
    const Built built = builtPayload();
    std::vector<std::vector<std::string>> expectedRecords;
    for (const std::string& event : built.d_events) {
        // The expected records come from the separate, unsplit copies. The checks below pin some
        // of them, so two equally empty lists can't pass for agreement.
        expectedRecords.push_back(recordsOf(EventHeader(reinterpret_cast<const unsigned char*>(event.data()))));
    }
    EXPECT_EQ(3u, expectedRecords[0].size());
    EXPECT_EQ(1u, expectedRecords[1].size());
    EXPECT_EQ(1u, expectedRecords[2].size());
    EXPECT_EQ("ber-body", expectedRecords[3][0]);
    const int size = int(built.d_payload.size());
    // Tries each piece length from single bytes up to the whole payload, so every boundary inside
    // a header or record is cut at some point. A size of 20 and a piece of 8 would cut at 8 and
    // 16; the last round makes no cuts.
    for (int piece = 1; piece <= size; ++piece) {
        std::vector<int> cuts;
        for (int at = piece; at < size; at += piece) {
            cuts.push_back(at);
        }
        const foundation::Blob blob = tick_fixtures::blobOf(built.d_payload, cuts);
        SubscriptionDataMsgIterator it(blob);
        for (std::size_t i = 0; i < built.d_events.size(); ++i) {
            // nextEvent is used when the blob is one buffer and nextBlobEvent otherwise. The check
            // is fatal because the header means nothing after a failed step.
            ASSERT_TRUE(it.isOneBuffer() ? it.nextEvent() : it.nextBlobEvent()) << piece << " " << i;
            EXPECT_EQ(built.d_events[i], eventBytes(it.header())) << piece << " " << i;
            EXPECT_EQ(expectedRecords[i], recordsOf(it.header())) << piece << " " << i;
        }
        // After the counted events the walk must end and not run on past the payload.
        EXPECT_FALSE(it.isOneBuffer() ? it.nextEvent() : it.nextBlobEvent());
    }
}

}  // namespace
}  // namespace qvlink::api::ticksBuildTest
