// Field records, the schema-based body, the nested decoders of COMPRESSED
// records, the type names and the varints.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groups/api/ticks/eventheader.h"
#include "groups/api/ticks/fieldrecord.h"
#include "groups/api/ticks/varint.h"
#include "testing/hexbytes.h"
#include "tests/groups/api/ticks/tickfixtures.h"

namespace qvlink::api::ticksFieldsTest {
namespace {

using testing_support::bytesFromHex;

const std::map<std::string, std::string>& fixtures()
{
    // In these events the fourth argument is the length in words, header included, so it must
    // change along with the body. The shared body takes 8 + 12 bytes, 5 words. "zero", "over" and
    // "unfit" each put a bad head after one good record: length 0, length 12 with 8 bytes left,
    // and length 8 with 4 bytes left.
    static const std::map<std::string, std::string> map = tick_fixtures::pythonFixtures(R"(
body = rec(4, 1, b'AAAA') + rec(11, 2, b'BBBBBBBB')
out('sd', ev(1, 1, 0x00, 4 + 5, 1, body))
out('sdx', ev(1, 1, 0x04, 4 + 2 + 5, 1, struct.pack('>II', 0x12, 99) + body))
out('hyb', ev(1, 1, 0x20, 4 + 2 + 5, 1, struct.pack('>fI', 2.5, 3) + body))
out('hyb64', ev(1, 1, 0x61, 5 + 3 + 5, 0x10000, struct.pack('>dI', 2.5, 3) + body))
out('hybtr', ev(1, 1, 0x22, 4 + 2 + 5 + 2, 1, struct.pack('>fI', 2.5, 3) + body + struct.pack('>II', 7, 8)))
out('hybtr0', ev(1, 1, 0x22, 4 + 2 + 2, 1, struct.pack('>fI', 2.5, 3) + struct.pack('>II', 7, 8)))
out('zero', ev(1, 1, 0x00, 4 + 4, 1, rec(4, 1, b'AAAA') + struct.pack('>HH', 4 << 11, 3) + bytes(4)))
out('over', ev(1, 1, 0x00, 4 + 4, 1, rec(4, 1, b'AAAA') + struct.pack('>HH', (4 << 11) | 12, 3) + bytes(4)))
out('unfit', ev(1, 1, 0x00, 4 + 3, 1, rec(4, 1, b'AAAA') + struct.pack('>HH', (4 << 11) | 0x200 | 8, 3)))
out('longrec', lrec(17, 5, bytes(1032)))
out('nullrec', lrec(4, 6, b'', True))
out('short2', struct.pack('>HH', (4 << 11) | 2, 9))
out('short4', struct.pack('>HH', (4 << 11) | 4, 9))
out('comp', ev(1, 1, 0x00, 4 + 2 + 2, 1, rec(4, 1, b'AAAA') + rec(19, 2, b'zzzz')))
out('s1', ev(1, 1, 0x30, 4 + 3, 1, b'\x02' + b'0123456789' + bytes(1)))
out('s4', ev(1, 1, 0x30, 4 + 4 + 2, 1, b'\x82\x00\x00\x10' + b'0123456789AB' + rec(4, 1, b'AAAA')))
out('s4short', ev(1, 1, 0x30, 5, 1, b'\x82\x00\x00\x03'))
out('s4past', ev(1, 1, 0x30, 6, 1, b'\x82\x00\x00\x40' + bytes(4)))
)");
    return map;
}

// The header points into the string's bytes, so the string must outlive it and whatever is built
// from it. The callers pass strings held by the fixture map.
EventHeader headerOf(const std::string& bytes)
{
    return EventHeader(reinterpret_cast<const unsigned char*>(bytes.data()));
}

struct Seen {
    int d_id;
    int d_type;
    std::string d_data;
    bool operator==(const Seen&) const = default;
};

// Walks the records of one event and copies each one's id, type and data, so the result does not
// depend on the iterator or on a nested decoder that has since been released.
std::vector<Seen> fieldsOf(const std::string& event, INestedDecoderFactory* factory = nullptr)
{
    std::vector<Seen> seen;
    EventFieldIterator it(headerOf(event), factory);
    // The cap of 100 turns a walk that fails to advance into a failed comparison rather than a
    // hang.
    for (int i = 0; i < 100 && it.next(); ++i) {
        const FieldRecord record = it.current();
        seen.push_back({record.fieldId(), record.typeCode(),
                        std::string(reinterpret_cast<const char*>(record.data()), record.dataLength())});
    }
    return seen;
}

TEST(TicksFieldsTest, RecordViews)
{
    // The long form has an 8-byte head, so 1032 bytes of data make a record of 1040.
    const FieldRecord longRecord(reinterpret_cast<const unsigned char*>(fixtures().at("longrec").data()));
    EXPECT_TRUE(longRecord.isLongForm());
    EXPECT_EQ(1040u, longRecord.length());
    EXPECT_EQ(1032u, longRecord.dataLength());
    EXPECT_EQ(17, longRecord.typeCode());
    EXPECT_EQ(5, longRecord.fieldId());
    EXPECT_FALSE(longRecord.isNullValue());
    const FieldRecord nullRecord(reinterpret_cast<const unsigned char*>(fixtures().at("nullrec").data()));
    // A null value keeps its 8-byte head and has no data, so its length is 8 and its data length
    // 0.
    EXPECT_TRUE(nullRecord.isNullValue());
    EXPECT_EQ(8u, nullRecord.length());
    EXPECT_EQ(0u, nullRecord.dataLength());
    // Length 2 is less than the 4-byte head and length 4 is the head alone. Both must give 0: the
    // length is unsigned, and a plain 2 - 4 would wrap to a huge value.
    for (const char* name : {"short2", "short4"}) {
        const FieldRecord record(reinterpret_cast<const unsigned char*>(fixtures().at(name).data()));
        EXPECT_FALSE(record.isLongForm());
        EXPECT_EQ(0u, record.dataLength()) << name;
        EXPECT_FALSE(record.isNullValue());
    }
    // Bit 23 in a short record's data is data, not a null flag.
    const std::string shortWithBits = bytesFromHex("20 08 00 01 00 80 00 00");
    // The head 0x2008 is type 4 with a length of 8, in the short form, and the data word is
    // 0x00800000.
    EXPECT_FALSE(FieldRecord(reinterpret_cast<const unsigned char*>(shortWithBits.data())).isNullValue());
}

TEST(TicksFieldsTest, FirstRecordByFormat)
{
    const std::vector<Seen> expected = {{1, 4, "AAAA"}, {2, 11, "BBBBBBBB"}};
    // The same two records start at a different offset in most of these: byte 16 for "sd", 24
    // after two extra words in "sdx", "hyb" and "hybtr", and 32 in "hyb64", which has five header
    // words and three of value and size. In "hybtr" the walk must also stop 8 bytes before the
    // event's end, or the trailer would be read as a record.
    for (const char* name : {"sd", "sdx", "hyb", "hyb64", "hybtr"}) {
        EXPECT_EQ(expected, fieldsOf(fixtures().at(name))) << name;
    }
    // A hybrid with a trailer and no room for records has none.
    EXPECT_TRUE(fieldsOf(fixtures().at("hybtr0")).empty());
}

TEST(TicksFieldsTest, BadRecordsEndTheWalk)
{
    const std::vector<Seen> first = {{1, 4, "AAAA"}};
    for (const char* name : {"zero", "over", "unfit"}) {
        const std::string& event = fixtures().at(name);
        EXPECT_EQ(first, fieldsOf(event)) << name;
        // fieldsOf stops at the first false, so the iterator is stepped by hand here to show that
        // it stays at its end when asked again.
        EventFieldIterator it(headerOf(event));
        EXPECT_TRUE(it.next());
        EXPECT_FALSE(it.next());
        EXPECT_FALSE(it.next());
    }
}

// Replaces a COMPRESSED record by two records of its own.
class TwoRecordDecoder : public INestedDecoder {
  public:
    // The index starts at -1, before the first record, so advance must come before current. After
    // the second record hasCurrent turns false and current must not be called.
    void advance() override { ++d_index; }
    bool hasCurrent() const override { return d_index >= 0 && d_index < 2; }
    const unsigned char* current() const override { return d_records[d_index]; }

  private:
    int d_index = -1;
    // Whole records, head included: 0x2008 is type 4 with length 8, and the ids are 10 and 11.
    // They live inside the decoder, so pointers from current end with its release.
    unsigned char d_records[2][8] = {{0x20, 0x08, 0x00, 0x0A, 'i', 'n', 'n', '1'},
                                     {0x20, 0x08, 0x00, 0x0B, 'i', 'n', 'n', '2'}};
};

class TestFactory : public INestedDecoderFactory {
  public:
    // Notes the event id, field id and data it was given as one string, then hands out a decoder
    // that must come back through release.
    INestedDecoder* create(std::uint32_t eventId, int fieldId, const unsigned char* data,
                           std::uint32_t length) override
    {
        d_created.push_back(std::to_string(eventId) + "/" + std::to_string(fieldId) + "/" +
                            std::string(reinterpret_cast<const char*>(data), length));
        return new TwoRecordDecoder;
    }
    // Deletes what create allocated. The count lets a test tell a missing release from a repeated
    // one.
    void release(INestedDecoder* decoder) override
    {
        ++d_released;
        delete decoder;
    }

    std::vector<std::string> d_created;
    int d_released = 0;
};

// The two inner records must appear in place of record 2, with the decoder created once from that
// record's data and released once.
TEST(TicksFieldsTest, NestedDecoderReplacesCompressedRecord)
{
    TestFactory factory;
    const std::string& event = fixtures().at("comp");
    EXPECT_EQ((std::vector<Seen>{{1, 4, "AAAA"}, {10, 4, "inn1"}, {11, 4, "inn2"}}),
              fieldsOf(event, &factory));
    EXPECT_EQ(std::vector<std::string>{"1/2/zzzz"}, factory.d_created);
    EXPECT_EQ(1, factory.d_released);
    // Without a factory the COMPRESSED record itself is walked.
    EXPECT_EQ((std::vector<Seen>{{1, 4, "AAAA"}, {2, 19, "zzzz"}}), fieldsOf(event));
    // An iterator destroyed mid-way releases its decoder.
    {
        EventFieldIterator it(headerOf(event), &factory);
        ASSERT_TRUE(it.next());
        // The second step enters the COMPRESSED record, so the iterator still holds a decoder when
        // the block ends and its destructor runs.
        ASSERT_TRUE(it.next());
    }
    // One release from the full walk and one from the abandoned iterator; the walk without a
    // factory adds none.
    EXPECT_EQ(2, factory.d_released);
}

TEST(TicksFieldsTest, SchemaEventReader)
{
    {
        const std::string& event = fixtures().at("s1");
        SchemaEventReader reader(headerOf(event));
        EXPECT_FALSE(reader.hasFourBytePrefix());
        EXPECT_EQ(2, reader.encoding());
        // The prefix is the single byte 0x02 after the 16-byte header, so the body starts at byte
        // 17. The event has 7 words, 28 bytes, which leaves 11 for the body, the zero padding byte
        // included. No records can follow.
        EXPECT_EQ(reinterpret_cast<const unsigned char*>(event.data()) + 17, reader.bodyStart());
        EXPECT_EQ(11u, reader.bodyLength());  // the body to the event's end
        EXPECT_FALSE(reader.next());
    }
    {
        const std::string& event = fixtures().at("s4");
        SchemaEventReader reader(headerOf(event));
        EXPECT_TRUE(reader.hasFourBytePrefix());
        // The top bit of the first byte selects the four-byte prefix, and the rest of that byte is
        // the encoding, 2. The low part, 0x10, is a length that counts the prefix itself: 16 - 4 =
        // 12 bytes of body.
        EXPECT_EQ(0x82000010u, reader.prefixWord());
        EXPECT_EQ(2, reader.encoding());
        EXPECT_EQ(12u, reader.bodyLength());
        EXPECT_EQ("0123456789AB", std::string(reinterpret_cast<const char*>(reader.bodyStart()), 12));
        ASSERT_TRUE(reader.next());
        // The records begin where the prefixed length ends: 16 bytes of header plus 16 of prefix
        // and body give offset 32.
        EXPECT_EQ(reinterpret_cast<const unsigned char*>(event.data()) + 32, reader.current().bytes());
        EXPECT_EQ(1, reader.current().fieldId());
        EXPECT_FALSE(reader.next());
    }
    // A length of 3 is shorter than the prefix it counts, and 0x40 runs past the 24-byte event. In
    // both cases the reader reports an empty body and no records.
    for (const char* name : {"s4short", "s4past"}) {
        SchemaEventReader reader(headerOf(fixtures().at(name)));
        EXPECT_EQ(0u, reader.bodyLength()) << name;
        EXPECT_FALSE(reader.next()) << name;
    }
}

TEST(TicksFieldsTest, TypeNames)
{
    const char* const names[] = {"CHAR", "UCHAR", "SHORT", "USHORT", "LONG", "ULONG", "IEEE_FLOAT",
                                 "IEEE_DOUBLE", "DATE", "TIME", "DATETIME", "STRING", "COMPLEXTTYPE",
                                 "BOOLEAN", "LONG64", "ULONG64", "DATETIME_TZ", "RAW", "HP_TIME",
                                 "COMPRESSED", "ENCODED", "IEEE_DECIMAL", "(* UNKNOWN *)"};
    // The index is the type code as stored in a record, so the order of the names matters. Codes 0
    // to 21 have names, and 22 is the first without one.
    for (int i = 0; i < 23; ++i) {
        EXPECT_STREQ(names[i], tickFieldTypeName(i)) << i;
    }
    EXPECT_STREQ("(* UNKNOWN *)", tickFieldTypeName(-1));
}

TEST(TicksFieldsTest, Varints)
{
    // Written by hand: 7-bit groups, most significant first.
    const struct {
        // The top bit of a byte says that another follows. 82 2C is 2 x 128 + 44 = 300.
        const char* d_hex;
        std::uint64_t d_value;
        bool d_fits32;
    } cases[] = {{"00", 0, true},
                 {"7F", 127, true},
                 {"81 00", 128, true},
                 {"82 2C", 300, true},
                 {"8F FF FF FF 7F", 4294967295u, true},
                 {"81 80 80 80 80 80 80 80 80 00", std::uint64_t(1) << 63, false},
                 {"81 FF FF FF FF FF FF FF FF 7F", ~std::uint64_t(0), false}};
    for (const auto& c : cases) {
        const std::string bytes = bytesFromHex(c.d_hex);
        const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
        const unsigned char* position = begin;
        std::uint64_t value64 = 0;
        ASSERT_TRUE(decodeVarint64(&value64, &position, begin + bytes.size())) << c.d_hex;
        EXPECT_EQ(c.d_value, value64);
        EXPECT_EQ(begin + bytes.size(), position);
        // Ten bytes hold the longest case, as 64 bits need ten groups of 7.
        unsigned char written[10];
        // The encoder returns the position after its last byte, so the difference is the number of
        // bytes written.
        EXPECT_EQ(bytes, std::string(reinterpret_cast<char*>(written),
                                     encodeVarint64(written, c.d_value) - written));
        if (c.d_fits32) {
            // The 64-bit decode moved the position to the end, so it must be set back before the
            // same bytes are read again.
            position = begin;
            std::uint32_t value32 = 0;
            ASSERT_TRUE(decodeVarint32(&value32, &position, begin + bytes.size()));
            EXPECT_EQ(c.d_value, value32);
            EXPECT_EQ(bytes, std::string(reinterpret_cast<char*>(written),
                                         encodeVarint32(written, std::uint32_t(c.d_value)) - written));
        }
        // Cut short, nothing is read.
        position = begin;
        // Dropping the last byte leaves either nothing or only bytes that announce another, so no
        // value can be complete. The position must stay put on failure.
        EXPECT_FALSE(decodeVarint64(&value64, &position, begin + bytes.size() - 1));
        EXPECT_EQ(begin, position);
    }
    unsigned char floats[12];
    // The inner call returns the position after its 4 bytes, where the outer one writes its 8.
    // Both values are stored most significant byte first.
    encodeFloat64(encodeFloat32(floats, 1.5f), -2.0);
    EXPECT_EQ(bytesFromHex("3F C0 00 00 C0 00 00 00 00 00 00 00"),
              std::string(reinterpret_cast<char*>(floats), 12));
}

}  // namespace
}  // namespace qvlink::api::ticksFieldsTest
