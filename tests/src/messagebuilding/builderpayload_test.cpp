// The flat builder's events, appended plain and compacted, read back by the
// independent payload reader (testing/eventpayload.py): stream, event id,
// sequence number and every field record as the tick field format defines
// them.

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "groups/api/ticks/subscriptiondatamsgformatter.h"
#include "src/messagebuilding/publishmessageinfoflat.h"
#include "testing/judge.h"
#include "tests/src/messagebuilding/messagebuildingtestutil.h"

namespace qvlink::builderPayloadTest {

using messageBuildingTestUtil::MessageSchema;

// Gives two lowercase digits per byte, so the payload can travel as one shell word and be turned
// back by bytes.fromhex in the reader script.
std::string hexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps both table indexes within 0 to 15. Byte 0xf0 is 240 here and gives
    // "f0", where a signed char would shift to a negative index.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// What the reader makes of a payload: one line per event, its fields
// sorted by id as (type, id, null, data).
std::string readBack(const std::string& payload, bool compacted)
{
    // The script ends up inside double quotes on a shell command line, so its Python strings use
    // single quotes. An event without extension data prints None as its sequence number instead of
    // raising.
    const std::string script =
        "import sys; sys.path.insert(0, '" QV_TESTING_DIR "'); import eventpayload as p\n"
        "data = bytes.fromhex(sys.argv[1])\n"
        "events = p.read_compacted(data) if sys.argv[2] == 'c' else p.read_plain(data)\n"
        "for e in events:\n"
        "    kind, fields = e['body']\n"
        "    print(e['streamId'], e['format'], e['eventId'], (e['ext'] or {}).get('seqno'),\n"
        "          sorted(fields, key=lambda f: f[1]))\n";
    int status = -1;
    // With 2>&1 a Python traceback lands in the output, which the check below prints when the exit
    // status is not 0.
    const std::string output = testing_support::runCommand(
        "/usr/bin/python3 -B -c \"" + script + "\" " + hexOf(payload) + ' ' +
            (compacted ? "c" : "p") + " 2>&1",
        &status);
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
    // returns a value.
    EXPECT_EQ(0, status) << output;
    return output;
}

TEST(BuilderPayloadTest, FlatEventsReadBackPlainAndCompacted)
{
    MessageSchema schema;
    auto m = schema.type(DataType::SEQUENCE, "MType");
    MessageSchema::add(m, "flag", 1, schema.type(DataType::BOOL, "Bool"));
    MessageSchema::add(m, "A", 3, schema.type(DataType::INT32, "Int32"));
    MessageSchema::add(m, "s", 7, schema.type(DataType::STRING, "String"));
    MessageSchema::add(m, "dt", 10, schema.type(DataType::DATETIME, "Datetime"));
    // The root is a plain pointer owned by the schema object, which must therefore outlive both
    // builders.
    const SchemaFieldDefImpl* root = schema.root("M", m);

    // The local time 01:00:00.250 at offset +60 minutes is 00:00:00.250 UTC, so the record holds 0
    // seconds, 250 as 00fa and 60 as 003c.
    HighPrecisionDatetime when{};
    when.datetime.parts = DatetimeParts::k_DATE | DatetimeParts::k_TIME | DatetimeParts::k_OFFSET;
    when.datetime.year = 1970;
    when.datetime.month = 1;
    when.datetime.day = 1;
    when.datetime.hours = 1;
    when.datetime.milliseconds = 250;
    when.datetime.offset = 60;

    // Event 5 on stream 7 (seqno 9), event 6 on stream 8 (seqno 10).
    PublishMessageInfoFlat first(5, root, 9, messageBuildingTestUtil::makeTopic(7), 1, 0xF0);
    // Field 3 is set before field 1. The reader sorts by id, so the expected text does not depend
    // on the order of the setters.
    ASSERT_EQ(0, first.setValueInt32(Name("A"), 5));
    ASSERT_EQ(0, first.setValueString(Name("s"), "abc"));
    ASSERT_EQ(0, first.setValueBool(Name("flag"), true));
    ASSERT_EQ(0, first.setValueDatetime(Name("dt"), when));
    PublishMessageInfoFlat second(6, root, 10, messageBuildingTestUtil::makeTopic(8), 1, 0xF0);
    ASSERT_EQ(0, second.setValueNull(Name("s")));

    // The text abc takes four bytes with its terminating zero, 61626300. The null field has no
    // data and reads back as type 8, not the 11 of a text that is set.
    const std::string expected =
        "7 0 5 9 [(13, 1, False, '01000000'), (4, 3, False, '00000005'), "
        "(11, 7, False, '61626300'), (16, 10, False, '0000000000fa003c')]\n"
        "8 0 6 10 [(8, 7, True, '')]\n";
    // The same two builders are encoded once per format, so encoding must leave their contents in
    // place. The factory is declared before the formatter that points to it and so outlives it.
    for (bool compacted : {false, true}) {
        SCOPED_TRACE(compacted ? "compacted" : "plain");
        foundation::PooledBlobBufferFactory factory(256);
        api::SubscriptionDataMsgFormatter formatter(compacted, 0, &factory);
        ASSERT_EQ(0, first.encodeInto(formatter));
        ASSERT_EQ(0, second.encodeInto(formatter));
        EXPECT_EQ(expected, readBack(messageBuildingTestUtil::payloadOf(formatter), compacted));
    }
}

}  // namespace qvlink::builderPayloadTest
