// The flat schema encoder: the records of each data type as bytes, the
// short and long record forms at their boundary, date-times by their
// parts, enumerations, refused types, and the event around the records.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groups/api/ticks/eventbuilders.h"
#include "groups/api/ticks/subscriptiondatamsgformatter.h"
#include "src/elements/fieldimpl.h"
#include "src/messagebuilding/flatschemaencoder.h"
#include "src/schema/constantimpl.h"
#include "src/schema/constantlistimpl.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "tests/src/common/highprecisiondatetime_testutil.h"
#include "tests/src/messagebuilding/messagebuildingtestutil.h"

namespace qvlink::flatSchemaEncoderTest {

using messageBuildingTestUtil::hexWords;
using messageBuildingTestUtil::MessageSchema;

// The message definition the encoder tests share. d_m points into d_schema, so the two have to
// live together.
struct Fixture {
    MessageSchema d_schema;
    const SchemaFieldDefImpl* d_m;

    Fixture()
    {
        auto m = d_schema.type(DataType::SEQUENCE, "MType");
        // Built by hand because MessageSchema::type has no argument for the constants' data type.
        // It is pushed onto d_types below, since a field definition receives just a raw pointer to
        // its type.
        auto side = std::make_shared<SchemaTypeDefImpl>(DataType::ENUMERATION, Name("Side"), "", 0,
                                                        DataType::STRING);
        // The order of adding matters: BID gets position 0 and ASK position 1, and the position is
        // what the encoder writes for a constant of this STRING enumeration.
        side->enumeration()->add(ConstantImpl(Name("BID"), "", "B", 0));
        side->enumeration()->add(ConstantImpl(Name("ASK"), "", "A", 0));
        d_schema.d_types.push_back(side);
        MessageSchema::add(m, "flag", 5, d_schema.type(DataType::BOOL, "Bool"));
        MessageSchema::add(m, "n", 7, d_schema.type(DataType::INT32, "Int32"));
        MessageSchema::add(m, "s", 1, d_schema.type(DataType::STRING, "String"));
        MessageSchema::add(m, "dt", 2, d_schema.type(DataType::DATETIME, "Datetime"));
        MessageSchema::add(m, "side", 3, side);
        // BYTE is the type the encoder refuses, which the logging test relies on.
        MessageSchema::add(m, "b", 4, d_schema.type(DataType::BYTE, "Byte"));
        // An id that does not fit 16 bits. 65545 modulo 65536 is 9, the id expected in the record.
        MessageSchema::add(m, "big", 65536 + 9, d_schema.type(DataType::INT64, "Int64"));
        // A maximum of 5 values makes this field an array, unlike the others with their default
        // maximum of 1.
        MessageSchema::add(m, "list", 8, d_schema.type(DataType::INT32, "Int32s"), 0, 5);
        d_m = d_schema.root("M", m);
    }
};

// Built on first use and kept until the program ends, so the definitions outlive the FieldImpl
// trees that refer to them.
const Fixture& fixture()
{
    static const Fixture instance;
    return instance;
}

// The records `fill` leaves for the encoder, as spaced hex words.
std::string recordsOf(const std::function<void(FieldImpl&)>& fill)
{
    // A fresh tree for each call, so just the elements that fill touches can yield records.
    FieldImpl root(fixture().d_m, false);
    fill(root);
    api::SubscriptionDataMsgBuilder builder(0, 1, 0, 5, 0);
    FlatSchemaEncoder::encodeFields(builder, root, false);
    const std::string bytes(reinterpret_cast<const char*>(builder.bytes()), builder.eventLength());
    // The first 16 bytes are the event's own header. An event without records is exactly that
    // long, and substr then gives an empty string.
    return hexWords(bytes.substr(16));
}

// A DATETIME value with date, time and offset parts.
HighPrecisionDatetime datetime(int year, int month, int day, int hours, int minutes, int seconds,
                               int milliseconds, int offset)
{
    return testutil::makeDatetime(DatetimeParts::k_DATE | DatetimeParts::k_TIME |
                                      DatetimeParts::k_FRACTION | DatetimeParts::k_OFFSET,
                                  year, month, day, hours, minutes, seconds, milliseconds, offset);
}

// The top five bits of a record's first word are its type, the low 16 bits its field id, and
// between them stands the length in bytes with its header. For 68080005 that is type 13, length 8
// and id 5, followed by the value.
TEST(FlatSchemaEncoderTest, RecordsOfEachKind)
{
    struct Case {
        const char* d_label;
        std::function<void(FieldImpl&)> d_fill;
        const char* d_records;
    };
    // makeElementById creates an element without giving it a value, which yields a null record,
    // while an element not created yields none. Null records are 8 bytes long for each type here,
    // even DATETIME, whose value record takes 12. A null STRING enumeration carries the type of a
    // text, 5A, although a set one is written as an integer, 20.
    const Case cases[] = {
        {"BOOL true", [](FieldImpl& r) { r.setElementBool(Name("flag"), true, true); },
         "68080005 01000000"},
        {"null INT32", [](FieldImpl& r) { r.makeElementById(7); }, "22080007 00800000"},
        {"STRING abc", [](FieldImpl& r) { r.setElementString(Name("s"), "abc", true); },
         "58080001 61626300"},
        {"DATETIME with offset",
         [](FieldImpl& r) {
             // 01:00 at +60 minutes is midnight UTC, hence 0 seconds. The last word packs 250
             // milliseconds as 00FA and the offset as 003C.
             r.setElementDatetime(Name("dt"), datetime(1970, 1, 1, 1, 0, 0, 250, 60), true);
         },
         "800C0002 00000000 00FA003C"},
        {"null DATETIME", [](FieldImpl& r) { r.makeElementById(2); }, "82080002 00800000"},
        {"STRING enumeration: its position",
         [](FieldImpl& r) { r.setElementFromName(Name("side"), Name("ASK"), true); },
         "20080003 00000001"},
        {"null STRING enumeration", [](FieldImpl& r) { r.makeElementById(3); },
         "5A080003 00800000"},
        {"id above 65535: its low 16 bits",
         [](FieldImpl& r) { r.setElementInt64(Name("big"), -2, true); },
         "700C0009 FFFFFFFF FFFFFFFE"},
        {"an array writes its first value",
         [](FieldImpl& r) {
             // Two values are appended, and just the first, 11 or 0B, is expected in the record.
             FieldImpl* list = nullptr;
             r.getElement(&list, Name("list"));
             list->setValueInt32(11, FieldImpl::k_APPEND);
             list->setValueInt32(12, FieldImpl::k_APPEND);
         },
         "20080008 0000000B"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.d_records, recordsOf(c.d_fill)) << c.d_label;
    }
}

// A text is stored with its terminating zero and padded to a multiple of four. The short form puts
// 4 bytes before it and the long form 8, the second word holding the length's multiple of 512.
TEST(FlatSchemaEncoderTest, ShortAndLongTexts)
{
    struct Case {
        int d_textLength;  // without its terminating zero
        std::string d_head;
        std::size_t d_recordLength;
    };
    // Text 503 gives 504 data bytes and a record of 508, or 1FC, which still fits the nine length
    // bits. Text 507 gives 508 bytes and would need 512 with a short header, so it goes long: 516
    // is 1 * 512 + 4. Text 600 gives 604 + 8 = 612, which is 1 * 512 + 100, the 64 in the header.
    const Case cases[] = {
        // 601 data bytes padded to 604: long form.
        {600, "5A640001 00000001", 612},
        // 504 padded bytes: the longest short record.
        {503, "59FC0001", 508},
        // 508 padded bytes: long, header low bits 4, extension 1.
        {507, "5A040001 00000001", 516},
    };
    for (const Case& c : cases) {
        const std::string text(static_cast<std::size_t>(c.d_textLength), 'q');
        const std::string records =
            recordsOf([&](FieldImpl& r) { r.setElementString(Name("s"), text.c_str(), true); });
        // Just the head is compared, as the rest is the repeated letter. The length and the last
        // byte are checked separately.
        EXPECT_EQ(c.d_head, records.substr(0, c.d_head.size())) << c.d_textLength;
        // Hex words: 8 digits and a space per 4 bytes, less the last space.
        EXPECT_EQ(c.d_recordLength / 4 * 9 - 1, records.size()) << c.d_textLength;
        // The text's zero and the padding end the record.
        EXPECT_EQ("00", records.substr(records.size() - 2)) << c.d_textLength;
    }
}

TEST(FlatSchemaEncoderTest, DatetimesByTheirParts)
{
    struct Case {
        const char* d_label;
        HighPrecisionDatetime d_value;
        const char* d_records;
    };
    // Each value starts with all parts set and then has its parts mask narrowed. The other members
    // keep their numbers, which shows that the mask decides what is written.
    HighPrecisionDatetime dateOnly = datetime(2024, 3, 5, 0, 0, 0, 0, 0);
    dateOnly.datetime.parts = DatetimeParts::k_DATE;
    HighPrecisionDatetime timeOnly = datetime(2024, 3, 5, 10, 20, 30, 0, 0);
    timeOnly.datetime.parts = DatetimeParts::k_TIME;
    // An offset with neither a date nor a time has no record form, so nothing is appended.
    HighPrecisionDatetime neither = datetime(2024, 3, 5, 10, 20, 30, 0, 0);
    neither.datetime.parts = DatetimeParts::k_OFFSET;
    // A lone date is the number year * 10000 + month * 100 + day: 0134D7B1 is 20240305. A lone
    // time is seconds since midnight: 10:20:30 is 37230, or 916E. With both, the first word is UTC
    // seconds. One second past midnight at -90 minutes is 01:30:01 UTC, so 5401 or 1519, and -90
    // in 16 bits is FFA6.
    const Case cases[] = {
        {"date only", dateOnly, "40080002 0134D7B1"},
        {"time only", timeOnly, "48080002 0000916E"},
        {"neither", neither, ""},
        // 2106-02-07T06:28:15 UTC: the last second of 32 unsigned bits.
        {"late", datetime(2106, 2, 7, 7, 28, 15, 999, 60), "800C0002 FFFFFFFF 03E7003C"},
        // 1969-12-31T23:59:59.250 UTC: seconds truncated toward zero.
        {"before 1970", datetime(1969, 12, 31, 23, 59, 59, 250, 0), "800C0002 00000000 00FA0000"},
        {"negative offset", datetime(1970, 1, 1, 0, 0, 1, 0, -90), "800C0002 00001519 0000FFA6"},
    };
    for (const Case& c : cases) {
        // encodeDatetime is called directly, without a field tree, on a new builder per case so
        // that the records do not add up.
        api::SubscriptionDataMsgBuilder builder(0, 1, 0, 5, 0);
        FlatSchemaEncoderUtil::encodeDatetime(builder, c.d_value, 2);
        const std::string bytes(reinterpret_cast<const char*>(builder.bytes()),
                                builder.eventLength());
        EXPECT_EQ(c.d_records, hexWords(bytes.substr(16))) << c.d_label;
    }
}

TEST(FlatSchemaEncoderTest, LogsWhatItCannotWriteAndInstantsBefore1970)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        // The element is present, yet its type has no record form, so the result is empty and the
        // first expected log line names the field.
        EXPECT_EQ("", recordsOf([](FieldImpl& r) { r.makeElementById(4); }));
        // The date-time and the constant go into the same builder, so their records follow one
        // another in the compared bytes: 12 bytes, then 8.
        api::SubscriptionDataMsgBuilder builder(0, 1, 0, 5, 0);
        FlatSchemaEncoderUtil::encodeDatetime(builder, datetime(1969, 12, 31, 23, 0, 0, 0, 0), 2);
        FlatSchemaEncoderUtil::encodeConstant(
            builder, ConstantImpl(Name("raw"), "", std::int32_t(1), 0), 9);
        const std::string bytes(reinterpret_cast<const char*>(builder.bytes()),
                                builder.eventLength());
        // -3600 seconds, written all the same; then the constant.
        EXPECT_EQ("800C0002 FFFFF1F0 00000000 20080009 00000001", hexWords(bytes.substr(16)));
        // The lines stand in the order of the calls above. The constant is written without a log
        // line.
        const std::vector<std::string> expected = {
            "qvlink.FlatSchemaEncoder|64|Unsupported data type: qvlink::DataType::BYTE ; "
            "field name: b ; isEnumField: 0",
            "qvlink.FlatSchemaEncoderUtil|96|Service does not suport setting field to value "
            "31DEC1969_23:00:00.000000. Will publish garbage value.",
        };
        EXPECT_EQ(expected, capture.observer().lines());
    });
    // Code 17 still has a name, while 0 and 18 give the unknown text.
    EXPECT_STREQ("qvlink::DataType::CORRELATION_ID", dataTypeToString(17));
    EXPECT_STREQ("(* UNKNOWN *)", dataTypeToString(0));
    EXPECT_STREQ("(* UNKNOWN *)", dataTypeToString(18));
}

// Encodes one event in the short and the full form. The stream id is wider than 32 bits, so that
// both of its words show in the payload.
TEST(FlatSchemaEncoderTest, EncodeElementAppendsOneEventWithItsOptionWords)
{
    FieldImpl root(fixture().d_m, false);
    root.setElementInt32(Name("n"), 5, true);
    foundation::PooledBlobBufferFactory factory(256);
    for (bool full : {false, true}) {
        api::SubscriptionDataMsgFormatter formatter(false, 0, &factory);
        FlatSchemaEncoder::encodeElement(formatter, root, 0x100000007ULL, 5, 9, full, 0x200);
        const std::string payload = messageBuildingTestUtil::payloadOf(formatter);
        // The word at offset 4 is 1 after the single append, whichever form was used.
        EXPECT_EQ(1u, messageBuildingTestUtil::wordAt(payload, 4));
        // The 08 and 0B in the fourth word are the event's length in words, counted from the
        // stream id: 8 for the short form, 11 for the full one with its three extra zero words.
        // The 0x200 passed in shows up in both option words, 2F5 and 212, and the sequence number
        // 9 follows them.
        const std::string expected =
            full ? "00000001 00000007 00000000 040B0005 000002F5 00000009 00000000 00000000 "
                   "00000000 20080007 00000005"
                 : "00000001 00000007 00000000 04080005 00000212 00000009 20080007 00000005";
        EXPECT_EQ(expected, hexWords(payload.substr(8))) << full;
    }
}

}  // namespace qvlink::flatSchemaEncoderTest
