// The flat builder: the event it writes, every cell of its conversion
// table, collisions into the fallback tree, null fields, names that are not
// fields, and the refused stack operations.

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groups/api/ticks/subscriptiondatamsgformatter.h"
#include "src/common/errorutil.h"
#include "src/elements/fieldimpl.h"
#include "src/messagebuilding/publishmessageinfoflat.h"
#include "src/schema/constantimpl.h"
#include "src/schema/constantlistimpl.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "tests/src/common/highprecisiondatetime_testutil.h"
#include "tests/src/messagebuilding/messagebuildingtestutil.h"

namespace qvlink::publishMessageInfoFlatTest {

using messageBuildingTestUtil::hexWords;
using messageBuildingTestUtil::MessageSchema;
using testutil::makeDatetime;

// "M": one field per column of the conversion table (ids 1-12), a BYTE
// field (13) and "far" (id
// 4099, which shares its bit with id 3).
struct Fixture {
    MessageSchema d_schema;
    const SchemaFieldDefImpl* d_m;

    Fixture()
    {
        auto m = d_schema.type(DataType::SEQUENCE, "MType");
        auto levels = std::make_shared<SchemaTypeDefImpl>(DataType::ENUMERATION, Name("Level"),
                                                          "", 0, DataType::INT32);
        levels->enumeration()->add(ConstantImpl(Name("LOW"), "", std::int32_t(5), 0));
        levels->enumeration()->add(ConstantImpl(Name("HIGH"), "", std::int32_t(9), 0));
        auto side = std::make_shared<SchemaTypeDefImpl>(DataType::ENUMERATION, Name("Side"), "", 0,
                                                        DataType::STRING);
        side->enumeration()->add(ConstantImpl(Name("BID"), "", "B", 0));
        side->enumeration()->add(ConstantImpl(Name("ASK"), "", "A", 0));
        d_schema.d_types.push_back(levels);
        d_schema.d_types.push_back(side);
        auto int32 = d_schema.type(DataType::INT32, "Int32");
        MessageSchema::add(m, "bool", 1, d_schema.type(DataType::BOOL, "Bool"));
        MessageSchema::add(m, "c", 2, d_schema.type(DataType::CHAR, "Char"));
        MessageSchema::add(m, "A", 3, int32);
        MessageSchema::add(m, "i64", 4, d_schema.type(DataType::INT64, "Int64"));
        MessageSchema::add(m, "f32", 5, d_schema.type(DataType::FLOAT32, "Float32"));
        MessageSchema::add(m, "f64", 6, d_schema.type(DataType::FLOAT64, "Float64"));
        MessageSchema::add(m, "s", 7, d_schema.type(DataType::STRING, "String"));
        MessageSchema::add(m, "d", 8, d_schema.type(DataType::DATE, "Date"));
        MessageSchema::add(m, "t", 9, d_schema.type(DataType::TIME, "Time"));
        MessageSchema::add(m, "dt", 10, d_schema.type(DataType::DATETIME, "Datetime"));
        MessageSchema::add(m, "e", 11, levels);
        MessageSchema::add(m, "side", 12, side);
        MessageSchema::add(m, "b", 13, d_schema.type(DataType::BYTE, "Byte"));
        MessageSchema::add(m, "far", 4099, int32);
        d_m = d_schema.root("M", m);
    }
};

const Fixture& fixture()
{
    static const Fixture instance;
    return instance;
}

std::unique_ptr<PublishMessageInfoFlat> makeBuilder()
{
    return std::make_unique<PublishMessageInfoFlat>(5, fixture().d_m, 9,
                                                    messageBuildingTestUtil::makeTopic(7), 1, 0xF0);
}

std::string payloadOf(PublishMessageInfo& builder)
{
    foundation::PooledBlobBufferFactory factory(256);
    api::SubscriptionDataMsgFormatter formatter(false, 0, &factory);
    EXPECT_EQ(0, builder.encodeInto(formatter));
    return messageBuildingTestUtil::payloadOf(formatter);
}

// The records of the one event of a payload (after its 36 header bytes).
std::string recordsOf(PublishMessageInfo& builder)
{
    return hexWords(payloadOf(builder).substr(8 + 36));
}

using Set = std::function<int(PublishMessageInfo&, Name)>;

Set ofChar(char v) { return [v](PublishMessageInfo& b, Name n) { return b.setValueChar(n, v); }; }
Set ofInt32(std::int32_t v) { return [v](PublishMessageInfo& b, Name n) { return b.setValueInt32(n, v); }; }
Set ofInt64(std::int64_t v) { return [v](PublishMessageInfo& b, Name n) { return b.setValueInt64(n, v); }; }
Set ofFloat32(float v) { return [v](PublishMessageInfo& b, Name n) { return b.setValueFloat32(n, v); }; }
Set ofFloat64(double v) { return [v](PublishMessageInfo& b, Name n) { return b.setValueFloat64(n, v); }; }
Set ofString(const char* v) { return [v](PublishMessageInfo& b, Name n) { return b.setValueString(n, v); }; }
Set ofDatetime(HighPrecisionDatetime v) { return [v](PublishMessageInfo& b, Name n) { return b.setValueDatetime(n, v); }; }
Set ofName(const char* v) { return [v](PublishMessageInfo& b, Name n) { return b.setValueFromName(n, Name(v)); }; }
Set ofBool(bool v) { return [v](PublishMessageInfo& b, Name n) { return b.setValueBool(n, v); }; }

constexpr std::uint8_t k_FULL = DatetimeParts::k_DATE | DatetimeParts::k_TIME |
                                DatetimeParts::k_OFFSET;
const HighPrecisionDatetime k_WHEN = makeDatetime(k_FULL, 2024, 3, 5, 10, 20, 30, 250, 60);

TEST(PublishMessageInfoFlatTest, WritesTheEventAsItGoes)
{
    auto builder = makeBuilder();
    ASSERT_EQ(0, builder->setValueInt32(Name("A"), 5));
    EXPECT_EQ("00000000 00000001 00000000 00000007 00000000 040B0005 000000F5 00000009 "
              "00000000 00000000 00000000 20080003 00000005",
              hexWords(payloadOf(*builder)));
    EXPECT_EQ(1, builder->stackDepth());
    EXPECT_TRUE(builder->hasElement());
    builder->setSequenceNumber(10);
    builder->setEventId(6);
    EXPECT_EQ("00000000 00000001 00000000 00000007 00000000 040B0006 000000F5 0000000A "
              "00000000 00000000 00000000 20080003 00000005",
              hexWords(payloadOf(*builder)));
}

// Every cell of the conversion table that writes, or refuses with its own
// text.
TEST(PublishMessageInfoFlatTest, ConversionTable)
{
    struct Case {
        const char* d_label;
        Set d_set;
        const char* d_field;
        const char* d_records;  // or, on failure, empty
        int d_code;
        const char* d_text;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    HighPrecisionDatetime badDate = k_WHEN;
    badDate.datetime.month = 13;
    const Case cases[] = {
        // Char
        {"Char y on BOOL", ofChar('y'), "bool", "68080001 01000000", 0, ""},
        {"Char n on BOOL", ofChar('n'), "bool", "68080001 00000000", 0, ""},
        {"Char x on BOOL", ofChar('x'), "bool", "", QVLINK_ERROR_ILLEGAL_ARG,
         "Cannot convert to Bool type. Invalid character: x"},
        {"Char on CHAR", ofChar('A'), "c", "00080002 41000000", 0, ""},
        {"Char on INT32", ofChar('\xff'), "A", "20080003 FFFFFFFF", 0, ""},
        {"Char on INT64", ofChar('\xff'), "i64", "700C0004 FFFFFFFF FFFFFFFF", 0, ""},
        {"Char on FLOAT32", ofChar('A'), "f32", "30080005 42820000", 0, ""},
        {"Char on FLOAT64", ofChar('A'), "f64", "380C0006 40504000 00000000", 0, ""},
        {"Char on STRING", ofChar('A'), "s", "58080007 41000000", 0, ""},
        // Int32
        {"Int32 on INT32", ofInt32(5), "A", "20080003 00000005", 0, ""},
        {"Int32 on INT64", ofInt32(-2), "i64", "700C0004 FFFFFFFF FFFFFFFE", 0, ""},
        {"Int32 on FLOAT32", ofInt32(2), "f32", "30080005 40000000", 0, ""},
        {"Int32 on FLOAT64", ofInt32(2), "f64", "380C0006 40000000 00000000", 0, ""},
        {"Int32 on STRING", ofInt32(42), "s", "58080007 34320000", 0, ""},
        {"Int32 on ENUMERATION", ofInt32(9), "e", "2008000B 00000009", 0, ""},
        {"Int32 on STRING ENUMERATION", ofInt32(1), "side", "2008000C 00000001", 0, ""},
        {"Int32 not a constant", ofInt32(7), "e", "", QVLINK_ERROR_INVALID_CONVERSION,
         "Fail converting 7 to Enumeration."},
        // Int64
        {"Int64 2147483648 on INT32", ofInt64(2147483648LL), "A", "", QVLINK_ERROR_ILLEGAL_ARG,
         "Fail converting to INT32: 2147483648"},
        {"Int64 -2147483648 on INT32", ofInt64(-2147483648LL), "A", "20080003 80000000", 0, ""},
        {"Int64 on INT64", ofInt64(1LL << 40), "i64", "700C0004 00000100 00000000", 0, ""},
        {"Int64 on FLOAT64", ofInt64(2), "f64", "380C0006 40000000 00000000", 0, ""},
        {"Int64 on STRING", ofInt64(-7), "s", "58080007 2D370000", 0, ""},
        // Float32
        {"Float32 on INT32", ofFloat32(-2.75f), "A", "20080003 FFFFFFFE", 0, ""},
        {"Float32 on INT64", ofFloat32(2.75f), "i64", "700C0004 00000000 00000002", 0, ""},
        {"Float32 on FLOAT32", ofFloat32(2.75f), "f32", "30080005 40300000", 0, ""},
        {"Float32 on FLOAT64", ofFloat32(2.75f), "f64", "380C0006 40060000 00000000", 0, ""},
        {"Float32 on STRING", ofFloat32(2.75f), "s", "58100007 322E3735 30303030 00000000", 0, ""},
        {"Float32 NaN on INT32", ofFloat32(std::nanf("")), "A", "",
         QVLINK_ERROR_INVALID_CONVERSION, "Cannot convert to Int32 type."},
        {"Float32 3e10 on INT32", ofFloat32(3e10f), "A", "", QVLINK_ERROR_INVALID_CONVERSION,
         "Cannot convert to Int32 type."},
        // Float64
        {"Float64 on INT32", ofFloat64(2.75), "A", "20080003 00000002", 0, ""},
        {"Float64 on INT64", ofFloat64(-2.75), "i64", "700C0004 FFFFFFFF FFFFFFFE", 0, ""},
        {"Float64 on FLOAT32", ofFloat64(2.75), "f32", "", QVLINK_ERROR_INVALID_CONVERSION,
         "Cannot convert to Float32 type."},
        {"Float64 on FLOAT64", ofFloat64(2.75), "f64", "380C0006 40060000 00000000", 0, ""},
        {"Float64 on STRING", ofFloat64(2.75), "s", "58100007 322E3735 30303030 00000000", 0, ""},
        {"Float64 NaN on INT64", ofFloat64(nan), "i64", "", QVLINK_ERROR_INVALID_CONVERSION,
         "Cannot convert to Int64 type."},
        {"Float64 1e300 on INT64", ofFloat64(1e300), "i64", "", QVLINK_ERROR_INVALID_CONVERSION,
         "Cannot convert to Int64 type."},
        // String
        {"String on BOOL", ofString("yes"), "bool", "68080001 01000000", 0, ""},
        {"String on CHAR", ofString("hello"), "c", "00080002 68000000", 0, ""},
        {"String on INT32", ofString("-12"), "A", "20080003 FFFFFFF4", 0, ""},
        {"String abc on INT32", ofString("abc"), "A", "", QVLINK_ERROR_ILLEGAL_ARG,
         "Fail converting to INT32: abc"},
        {"String on INT64", ofString("x"), "i64", "", QVLINK_ERROR_ILLEGAL_ARG,
         "Fail converting to INT64: x"},
        {"String on FLOAT32", ofString("1.5"), "f32", "30080005 3FC00000", 0, ""},
        {"String zz on FLOAT32", ofString("zz"), "f32", "", QVLINK_ERROR_ILLEGAL_ARG,
         "Fail converting to FLOAT32: zz"},
        {"String zz on FLOAT64", ofString("zz"), "f64", "", QVLINK_ERROR_ILLEGAL_ARG,
         "Fail converting to FLOAT64: zz"},
        {"String on STRING", ofString("abc"), "s", "58080007 61626300", 0, ""},
        {"String on DATE", ofString("2024-03-05"), "d", "40080008 0134D7B1", 0, ""},
        {"String on TIME", ofString("10:20:30"), "t", "48080009 0000916E", 0, ""},
        {"String on DATETIME", ofString("2024-03-05T10:20:30.250+01:00"), "dt",
         "800C000A 65E6E3DE 00FA003C", 0, ""},
        {"String before 1970 on DATETIME", ofString("1969-12-31T23:59:59.000+00:00"), "dt", "",
         QVLINK_ERROR_INVALID_CONVERSION, "Invalid datetime value."},
        {"String on ENUMERATION", ofString("ASK"), "side", "2008000C 00000001", 0, ""},
        {"String not a constant", ofString("NONE"), "side", "", QVLINK_ERROR_ITEM_NOT_FOUND,
         "Constant with value 'NONE' does not exist."},
        // Datetime
        {"Datetime on STRING", ofDatetime(k_WHEN), "s", "", 0, ""},
        {"Datetime on DATE", ofDatetime(k_WHEN), "d", "40080008 0134D7B1", 0, ""},
        {"Datetime on TIME", ofDatetime(k_WHEN), "t", "48080009 0000916E", 0, ""},
        {"Datetime on DATETIME", ofDatetime(k_WHEN), "dt", "800C000A 65E6E3DE 00FA003C", 0, ""},
        {"invalid Datetime on DATE", ofDatetime(badDate), "d", "",
         QVLINK_ERROR_INVALID_CONVERSION, "Invalid datetime value."},
        {"Datetime before 1970",
         ofDatetime(makeDatetime(k_FULL, 1969, 12, 31, 23, 59, 59, 999, 0)), "dt", "", QVLINK_ERROR_INVALID_CONVERSION, "Invalid datetime value."},
        {"Datetime after 2106-02-07T06:28:15.999",
         ofDatetime(makeDatetime(k_FULL, 2106, 2, 7, 6, 28, 16, 0, 0)), "dt", "",
         QVLINK_ERROR_INVALID_CONVERSION, "Invalid datetime value."},
        {"Datetime at 2106-02-07T06:28:15.999",
         ofDatetime(makeDatetime(k_FULL, 2106, 2, 7, 6, 28, 15, 999, 0)), "dt",
         "800C000A FFFFFFFF 03E70000", 0, ""},
        // FromName
        {"FromName on ENUMERATION", ofName("HIGH"), "e", "2008000B 00000009", 0, ""},
        {"FromName not a constant", ofName("MID"), "e", "", QVLINK_ERROR_INVALID_CONVERSION,
         "Enumeration type could not be found for MID"},
        // Bool
        {"Bool on BOOL", ofBool(true), "bool", "68080001 01000000", 0, ""},
        {"Bool on STRING", ofBool(false), "s", "580C0007 66616C73 65000000", 0, ""},
        // Types without a flat form, enumerations without constants.
        {"Int32 on BYTE", ofInt32(1), "b", "", QVLINK_ERROR_INVALID_CONVERSION,
         "Attempt to set value of element 'b'(type: 'Byte')."},
    };
    for (const Case& c : cases) {
        auto builder = makeBuilder();
        ErrorUtil::setError(0, "");
        const int rc = c.d_set(*builder, Name(c.d_field));
        EXPECT_EQ(c.d_code, rc) << c.d_label;
        if (c.d_code != 0) {
            EXPECT_STREQ(c.d_text, ErrorUtil::errorInfo()->text) << c.d_label;
            EXPECT_EQ("", recordsOf(*builder)) << c.d_label << ": nothing written";
            // The field is still free.
            EXPECT_EQ(0, builder->setValueNull(Name(c.d_field))) << c.d_label;
        }
        else if (c.d_records[0] != '\0') {
            EXPECT_EQ(c.d_records, recordsOf(*builder)) << c.d_label;
        }
    }
}

// The cells that refuse with the text of their column.
TEST(PublishMessageInfoFlatTest, RefusedCells)
{
    const char* const fields[] = {"bool", "c", "A", "i64", "f32", "f64", "s",
                                  "d", "t", "dt", "e"};
    const char* const texts[] = {
        "Cannot convert to Bool type.",    "Cannot convert to Char type.",
        "Cannot convert to Int32 type.",   "Cannot convert to Int64 type.",
        "Cannot convert to Float32 type.", "Cannot convert to Float64 type.",
        "Cannot convert to String type.",  "Cannot convert to DATE type.",
        "Cannot convert to TIME type.",    "Cannot convert to DATETIME type.",
        "Cannot convert to ENUM type.",
    };
    struct Row {
        const char* d_label;
        Set d_set;
        const char* d_refused;  // one letter per column: r refused
    };
    const Row rows[] = {
        {"Char", ofChar('T'), "-------rrrr"},
        {"Int32", ofInt32(5), "rr-----rrr-"},
        {"Int64", ofInt64(5), "rr--r--rrrr"},
        {"Float32", ofFloat32(5), "rr-----rrrr"},
        {"Float64", ofFloat64(5), "rr--r--rrrr"},
        {"Datetime", ofDatetime(k_WHEN), "rrrrrr----r"},
        {"FromName", ofName("LOW"), "rrrrrrrrrr-"},
        {"Bool", ofBool(true), "-rrrrr-rrrr"},
    };
    for (const Row& row : rows) {
        for (int column = 0; column < 11; ++column) {
            if (row.d_refused[column] != 'r') {
                continue;
            }
            auto builder = makeBuilder();
            EXPECT_EQ(QVLINK_ERROR_INVALID_CONVERSION, row.d_set(*builder, Name(fields[column])))
                << row.d_label << " on " << fields[column];
            EXPECT_STREQ(texts[column], ErrorUtil::errorInfo()->text)
                << row.d_label << " on " << fields[column];
        }
    }
}

TEST(PublishMessageInfoFlatTest, CollisionsMoveToTheTreeAndTheLastValueWins)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        auto builder = makeBuilder();
        ASSERT_EQ(0, builder->setValueInt32(Name("A"), 5));
        ASSERT_EQ(0, builder->setValueString(Name("s"), "x"));
        // Before the collision each call decodes a new tree.
        EXPECT_NE(builder->element(), builder->element());
        ASSERT_EQ(0, builder->setValueInt32(Name("A"), 6));
        EXPECT_EQ(std::vector<std::string>{"qvlink.PublishMessageInfoFlat|192|Detected collision "
                                           "for field A count = 2 size = 4096"},
                  capture.observer().lines());
        EXPECT_EQ(builder->element(), builder->element());
        // Refused in the tree too, in the tree's own words.
        EXPECT_EQ(QVLINK_ERROR_ITEM_NOT_FOUND, builder->setValueInt32(Name("x"), 1));
        EXPECT_STREQ("Name 'x' not a sub-element of element 'M'.", ErrorUtil::errorInfo()->text);
        EXPECT_EQ(QVLINK_ERROR_INVALID_CONVERSION,
                  builder->setValueDatetime(Name("dt"),
                                            makeDatetime(k_FULL, 1969, 12, 31, 0, 0, 0, 0, 0)));
        EXPECT_STREQ("Invalid datetime value.", ErrorUtil::errorInfo()->text);
        // Published through the encoder: field order, the second value.
        EXPECT_EQ("20080003 00000006 58080007 78000000", recordsOf(*builder));
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, builder->setValueNull(Name("A")));
        EXPECT_STREQ("Name A already set in current element.", ErrorUtil::errorInfo()->text);
    });

    // Ids 3 and 4099 share a bit: both values survive.
    auto builder = makeBuilder();
    ASSERT_EQ(0, builder->setValueInt32(Name("A"), 1));
    ASSERT_EQ(0, builder->setValueInt32(Name("far"), 2));
    EXPECT_EQ("20080003 00000001 20081003 00000002", recordsOf(*builder));
}

TEST(PublishMessageInfoFlatTest, NullFieldsUnknownNamesAndRefusedOperations)
{
    auto builder = makeBuilder();
    ASSERT_EQ(0, builder->setValueNull(Name("s")));
    EXPECT_EQ("42080007 00800000", recordsOf(*builder));

    for (int round = 0; round < 2; ++round) {  // writing, then fallback
        EXPECT_EQ(QVLINK_ERROR_ITEM_NOT_FOUND, builder->setValueInt32(Name("x"), 1));
        EXPECT_STREQ("Name 'x' not a sub-element of element 'M'.", ErrorUtil::errorInfo()->text);
        EXPECT_EQ(QVLINK_ERROR_ITEM_NOT_FOUND, builder->setValueNull(Name("x")));
        builder->setValueString(Name("s"), "again");
    }

    struct Refused {
        const char* d_text;
        std::function<int(PublishMessageInfo&)> d_call;
    };
    const Refused refused[] = {
        {"Invalid operation pushElement", [](PublishMessageInfo& b) { return b.pushElement(Name("s")); }},
        {"Invalid operation popElement", [](PublishMessageInfo& b) { return b.popElement(); }},
        {"Invalid operation appendValue", [](PublishMessageInfo& b) { return b.appendValueInt32(1); }},
        {"Invalid operation appendValue", [](PublishMessageInfo& b) { return b.appendValueString("x"); }},
        {"Invalid operation appendElement", [](PublishMessageInfo& b) { return b.appendElement(); }},
    };
    for (const Refused& r : refused) {
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE, r.d_call(*builder)) << r.d_text;
        EXPECT_STREQ(r.d_text, ErrorUtil::errorInfo()->text);
    }
    EXPECT_EQ(1, builder->stackDepth());
}

}  // namespace qvlink::publishMessageInfoFlatTest
