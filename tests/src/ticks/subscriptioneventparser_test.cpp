// Tick fields decoded into a field element tree: one table of fields, each
// with the value its child element holds afterwards (or none) and the log
// records it leaves; enumeration constants by value and by position; null
// fields; the per-statement throttle of the decoding logs. Each case runs
// in a child process with its own logger manager, so that every log
// statement's throttle starts fresh.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/threads/schedulerclock.h"
#include "groups/api/wire/timecache.h"
#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berencoder.h"
#include "src/common/correlationid.h"
#include "src/common/errorutil.h"
#include "src/elements/elementberutil.h"
#include "src/elements/messageimpl.h"
#include "src/elements/fieldimpl.h"
#include "src/schema/constantimpl.h"
#include "src/schema/constantlistimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/ticks/subscriptioneventparser.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"

namespace qvlink::subscriptionEventParserTest {

using Bytes = std::vector<unsigned char>;

// The schema of the decoded events:
//   Tick: SEQUENCE { Long: INT32 (1), Int64: INT64 (2), Time: DATETIME (3),
//                    Text: STRING (4), Flag: BOOL (5), Level: Level (6),
//                    Side: Side (7), Arr: INT32[] (8), Double: FLOAT64 (9),
//                    Letter: CHAR (10), ClassicValue: FLOAT64 (65536),
//                    ClassicSize: INT32 (65537), ClassicTime: DATETIME (65538),
//                    NoFloat: DATETIME (196608), Stamp: DATETIME (196610) }
//   Level: ENUMERATION of INT32 { LOW = 5, HIGH = 9 }
//   Side: ENUMERATION of STRING { BID "B", ASK "A", MID "M" }
struct Schema {
    // Owns the type definitions. The field definitions are given raw pointers to them, so a type
    // missing from this list could be gone while a field still refers to it. For the same reason a
    // Schema has to outlive each FieldImpl built on its `tick`.
    std::vector<std::shared_ptr<SchemaTypeDefImpl>> types;
    std::shared_ptr<SchemaTypeDefImpl> tickType;
    std::shared_ptr<SchemaFieldDefImpl> tick;

    Schema()
    {
        // Comes first because add() appends to tickType and takes the position of each new field
        // from its current size.
        tickType = type(DataType::SEQUENCE, "Tick");
        add("Long", 1, type(DataType::INT32, "Int32"), 1);
        add("Int64", 2, type(DataType::INT64, "Int64"), 1);
        add("Time", 3, type(DataType::DATETIME, "Datetime"), 1);
        add("Text", 4, type(DataType::STRING, "String"), 1);
        add("Flag", 5, type(DataType::BOOL, "Bool"), 1);
        // The enumerations are built by hand, since type() has no argument for the underlying
        // datatype, and so have to be put into `types` by hand as well. The values 5 and 9 differ
        // from the positions 0 and 1, which lets the tests tell a lookup by value from one by
        // position.
        auto level = std::make_shared<SchemaTypeDefImpl>(DataType::ENUMERATION, Name("Level"), "",
                                                         0, DataType::INT32);
        level->enumeration()->add(ConstantImpl(Name("LOW"), "", std::int32_t(5), 0));
        level->enumeration()->add(ConstantImpl(Name("HIGH"), "", std::int32_t(9), 0));
        types.push_back(level);
        add("Level", 6, level, 1);
        auto side = std::make_shared<SchemaTypeDefImpl>(DataType::ENUMERATION, Name("Side"), "", 0,
                                                        DataType::STRING);
        // The order of these calls fixes the positions that numeric ticks select: BID is 0, ASK is
        // 1 and MID is 2.
        side->enumeration()->add(ConstantImpl(Name("BID"), "", "B", 0));
        side->enumeration()->add(ConstantImpl(Name("ASK"), "", "A", 0));
        side->enumeration()->add(ConstantImpl(Name("MID"), "", "M", 0));
        types.push_back(side);
        add("Side", 7, side, 1);
        // The one field with several values; it is there for the null test, where an array behaves
        // differently from a scalar.
        add("Arr", 8, type(DataType::INT32, "Int32"), SchemaFieldDefImpl::k_UNBOUNDED);
        add("Double", 9, type(DataType::FLOAT64, "Float64"), 1);
        add("Letter", 10, type(DataType::CHAR, "Char"), 1);
        // Classic ticks carry no field ids. Their children are found at event id * 65536 plus 0
        // for the value, 1 for the size and 2 for the time, so 65536 to 65538 belong to event id
        // 1. These ids do not fit the 16-bit id of a field record and cannot clash with one.
        add("ClassicValue", 65536, type(DataType::FLOAT64, "Float64"), 1);
        add("ClassicSize", 65537, type(DataType::INT32, "Int32"), 1);
        add("ClassicTime", 65538, type(DataType::DATETIME, "Datetime"), 1);
        // The children for event id 3, 3 * 65536 = 196608. The value child is a DATETIME, which
        // refuses a floating-point value, and 196609 is left undefined so that the size has no
        // child. Event id 2 has no children at all.
        add("NoFloat", 196608, type(DataType::DATETIME, "Datetime"), 1);
        add("Stamp", 196610, type(DataType::DATETIME, "Datetime"), 1);
        tick = std::make_shared<SchemaFieldDefImpl>(Name("Tick"), 0, 0, tickType.get(), "", 0, 1, 0,
                                                    false, nullptr, nullptr);
    }

    std::shared_ptr<SchemaTypeDefImpl> type(int datatype, const char* name)
    {
        // The list takes ownership here, so callers may pass on the raw pointer and drop the
        // returned one.
        types.push_back(std::make_shared<SchemaTypeDefImpl>(datatype, Name(name), "", 0));
        return types.back();
    }

    // The new field's index is the present number of elements, so fields are numbered in the order
    // they are added. `maxValues` is 1 for a scalar and k_UNBOUNDED for an array. The check sits
    // in this void helper because ASSERT_EQ returns from its function, which a constructor does
    // not allow.
    void add(const char* name, int id, const std::shared_ptr<SchemaTypeDefImpl>& t,
             std::uint64_t maxValues)
    {
        std::string error;
        ASSERT_EQ(0, tickType->addElementDefinition(
                         std::make_shared<SchemaFieldDefImpl>(Name(name), id,
                                                              tickType->numElements(), t.get(), "",
                                                              0, maxValues, 0, false, nullptr,
                                                              nullptr),
                         &error))
            << error;
    }
};

// A short-form field record of `type` and `id` around `data`.
Bytes field(int type, int id, const Bytes& data)
{
    // The length counts the four header bytes too and has nine bits: the low eight fill the second
    // byte, the ninth is bit 0 of the first, below the type. A type 4 record with id 1 and four
    // data bytes starts 20 08 00 01. Data may therefore be at most 511 - 4 = 507 bytes long;
    // nothing here checks that.
    const std::size_t length = 4 + data.size();
    Bytes bytes{static_cast<unsigned char>((type << 3) | ((length >> 8) & 1)),
                static_cast<unsigned char>(length & 0xFF), static_cast<unsigned char>(id >> 8),
                static_cast<unsigned char>(id & 0xFF)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// A long-form null record of `type` and `id`.
Bytes nullField(int type, int id)
{
    // Bit 0x02 in the first byte sets this form apart from the one field() writes, where that bit
    // stays clear. The length of 8 is the whole record: it ends after its second word and carries
    // no value bytes.
    return Bytes{static_cast<unsigned char>((type << 3) | 0x02), 8,
                 static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id & 0xFF),
                 0, 0x80, 0, 0};
}

Bytes bigEndian(std::uint64_t value, int size)
{
    // Writes the lowest `size` bytes of the value, highest first, and drops anything above them.
    // bigEndian(100, 4) gives 00 00 00 64. Negative numbers are passed as their unsigned pattern:
    // 0xFFFFFF85 in four bytes reads back as -123.
    Bytes bytes;
    for (int i = size - 1; i >= 0; --i) {
        bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
    return bytes;
}

// The value a child holds, as text: "null" when it reads as null, "absent"
// when the root has no such child.
std::string valueOf(FieldImpl& root, const char* name)
{
    // The two words for "no value" mean different things in the tables. "absent" says that the
    // child was never made, as for a field id the schema does not know; "null" says that it was
    // made but its value was refused or cleared.
    IElement* found = root.findElement(Name(name));
    if (found == nullptr) {
        return "absent";
    }
    FieldImpl* child = static_cast<FieldImpl*>(found);
    // Arrays are handled before the null check, so an empty one reads as "[]". The elements are
    // read as INT32, which fits Arr, the only array in the schema.
    if (child->isArray()) {
        std::string text = "[";
        for (std::uint32_t i = 0; i < child->numValues(); ++i) {
            std::int32_t v = 0;
            child->getValueAsInt32(&v, i);
            text += (i ? "," : "") + std::to_string(v);
        }
        return text + "]";
    }
    if (child->isNull()) {
        return "null";
    }
    switch (child->datatype()) {
      case DataType::INT32: {
        std::int32_t v = 0;
        child->getValueAsInt32(&v, 0);
        return std::to_string(v);
      }
      case DataType::INT64: {
        std::int64_t v = 0;
        child->getValueAsInt64(&v, 0);
        return std::to_string(v);
      }
      case DataType::FLOAT64: {
        double v = 0;
        child->getValueAsFloat64(&v, 0);
        char text[64];
        // Seventeen significant digits tell any two doubles apart, so a value that is slightly off
        // cannot print like the expected one; 1.5 still prints as "1.5".
        std::snprintf(text, sizeof text, "%.17g", v);
        return text;
      }
      case DataType::DATETIME: {
        HighPrecisionDatetime v{};
        child->getValueAsDatetime(&v, 0);
        char text[128];
        const qvlink_Datetime& d = v.datetime;
        // The parts mask is printed as well because the unset parts show default values, such as
        // 0001-01-01 for a pure time. In the expected texts 07 is a date, 70 a time to the second,
        // F0 a time with its fraction, and FF all of these with an offset.
        std::snprintf(text, sizeof text, "parts=%02X %04d-%02d-%02dT%02d:%02d:%02d.%03d ps=%u off=%d",
                      d.parts, d.year, d.month, d.day, d.hours, d.minutes, d.seconds,
                      d.milliseconds, v.picoseconds, d.offset);
        return text;
      }
      case DataType::BOOL: {
        bool v = false;
        child->getValueAsBool(&v, 0);
        return v ? "true" : "false";
      }
      case DataType::CHAR: {
        char v = 0;
        child->getValueAsChar(&v, 0);
        return std::string(1, v);
      }
      case DataType::ENUMERATION: {
        Name v;
        child->getValueAsName(&v, 0);
        // Gives the name of the constant, not its value: the Side whose value is "M" reads as
        // "MID".
        return std::string(v.string());
      }
      default: {
        const char* v = nullptr;
        std::size_t length = 0;
        child->getValueAsString(&v, &length, 0);
        return std::string(v, length);
      }
    }
}

const char k_PARSER[] = "SubscriptionEventParser";

struct Case {
    const char* d_name;
    Bytes d_field;
    const char* d_child;
    std::string d_value;
    std::vector<std::string> d_logs;  // "category|severity|message" without the skipped count
};

// The logged lines with the throttle's " Events skipped since last log: 0"
// taken off (every statement here is the first through its throttle).
std::vector<std::string> linesWithoutCount(const testing_support::LogRecordingObserver& logs)
{
    std::vector<std::string> result;
    // Only a count of zero is removed. If a statement had skipped events before, its line would
    // keep the count and fail the comparison, so the helper does not hide a throttle that was not
    // fresh. Lines without the suffix pass through as they are.
    const std::string suffix = "Events skipped since last log: 0";
    for (std::string line : logs.lines()) {
        if (line.size() >= suffix.size() &&
            line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
            line.erase(line.size() - suffix.size());
            while (!line.empty() && line.back() == ' ') {
                line.pop_back();
            }
        }
        result.push_back(line);
    }
    return result;
}

std::string parserLine(int severity, const std::string& message)
{
    return std::string(k_PARSER) + "|" + std::to_string(severity) + "|" + message;
}

// The parser's messages about a bad value name the parent and the child. Records about too few or
// too many bytes name the field id instead, so those cases call parserLine() directly.
std::string warn(const std::string& message, const char* child)
{
    return parserLine(96, message + " { ParentField=Tick FieldName=" + child + " }");
}

TEST(SubscriptionEventParserTest, DecodesEachTypeCodeIntoTheChildWithTheFieldId)
{
    using T = api::TickFieldType;
    // This record comes from the category SetFieldValue and not from the parser: the element's
    // setter refuses the value. It also leaves an error code behind, which the loop below checks.
    const std::string enumError = "SetFieldValue|64|Enumeration type could not be found.";
    // Rows that look alike mark the edges of a rule. SHORT FF FF is -1 but USHORT FF FF is 65535.
    // ULONG64 stops at 2^63 - 1, as the child is signed. 29 February is taken for 1700 and refused
    // for 1900. DATETIME_TZ holds UTC seconds, milliseconds and an offset in minutes: 0x65E7270D
    // is 14:07:09 and the offset 60 makes it 15:07:09. HP_TIME counts milliseconds in four bytes
    // and picoseconds in eight. Numbers select an INT32 enumeration by value but a STRING one by
    // position, so 2 is MID and 3 is past the end.
    const std::vector<Case> k_CASES = {
        {"LONG", field(T::LONG, 1, bigEndian(0xFFFFFF85, 4)), "Long", "-123", {}},
        {"LONG of 3 bytes", field(T::LONG, 1, {0, 0, 7}), "Long", "null",
         {parserLine(96, "Not enough data for field (type 4); received 3 bytes { FieldId=1 }")}},
        {"LONG of 5 bytes", field(T::LONG, 1, {0, 0, 0, 7, 9}), "Long", "7",
         {parserLine(128, "Too much data for field (type 4); received 5 bytes { FieldId=1 }")}},
        {"SHORT FF FF", field(T::SHORT, 1, {0xFF, 0xFF}), "Long", "-1", {}},
        {"USHORT FF FF", field(T::USHORT, 1, {0xFF, 0xFF}), "Long", "65535", {}},
        {"ULONG", field(T::ULONG, 2, {0xFF, 0xFF, 0xFF, 0xFF}), "Int64", "4294967295", {}},
        {"LONG64", field(T::LONG64, 2, bigEndian(std::uint64_t(-5), 8)), "Int64", "-5", {}},
        {"ULONG64 2^63 - 1", field(T::ULONG64, 2, bigEndian(INT64_MAX, 8)), "Int64",
         "9223372036854775807", {}},
        {"ULONG64 2^63", field(T::ULONG64, 2, bigEndian(std::uint64_t(1) << 63, 8)), "Int64",
         "null", {warn("Integer beyond representable range: 9223372036854775808", "Int64")}},
        {"IEEE_DOUBLE", field(T::IEEE_DOUBLE, 9, bigEndian(0x3FF8000000000000ULL, 8)), "Double",
         "1.5", {}},
        {"IEEE_FLOAT", field(T::IEEE_FLOAT, 9, bigEndian(0x3FC00000, 4)), "Double", "1.5", {}},
        {"DATE 20240229", field(T::DATE, 3, bigEndian(20240229, 4)), "Time",
         "parts=07 2024-02-29T00:00:00.000 ps=0 off=0", {}},
        {"DATE 17000229", field(T::DATE, 3, bigEndian(17000229, 4)), "Time",
         "parts=07 1700-02-29T00:00:00.000 ps=0 off=0", {}},
        {"DATE 19000229", field(T::DATE, 3, bigEndian(19000229, 4)), "Time", "null",
         {warn("Invalid date wire value: 19000229", "Time")}},
        {"DATE 20230229", field(T::DATE, 3, bigEndian(20230229, 4)), "Time", "null",
         {warn("Invalid date wire value: 20230229", "Time")}},
        {"TIME 86399", field(T::TIME, 3, bigEndian(86399, 4)), "Time",
         "parts=70 0001-01-01T23:59:59.000 ps=0 off=0", {}},
        {"TIME 86400", field(T::TIME, 3, bigEndian(86400, 4)), "Time", "null",
         {warn("Invalid time wire value: 86400", "Time")}},
        {"DATETIME 86399 is a time", field(T::DATETIME, 3, bigEndian(86399, 4)), "Time",
         "parts=70 0001-01-01T23:59:59.000 ps=0 off=0", {}},
        {"DATETIME 86400", field(T::DATETIME, 3, bigEndian(86400, 4)), "Time", "null",
         {warn("Invalid dateortime wire value: 86400", "Time")}},
        {"DATETIME date", field(T::DATETIME, 3, bigEndian(20240305, 4)), "Time",
         "parts=07 2024-03-05T00:00:00.000 ps=0 off=0", {}},
        {"DATETIME_TZ", field(T::DATETIME_TZ, 3, {0x65, 0xE7, 0x27, 0x0D, 0x00, 0xFA, 0x00, 0x3C}),
         "Time", "parts=FF 2024-03-05T15:07:09.250 ps=0 off=60", {}},
        {"DATETIME_TZ offset -1440",
         field(T::DATETIME_TZ, 3, {0x00, 0x01, 0x51, 0x80, 0x03, 0xE7, 0xFA, 0x60}), "Time",
         "parts=FF 1970-01-01T00:00:00.999 ps=0 off=-1440", {}},
        {"DATETIME_TZ offset 1440",
         field(T::DATETIME_TZ, 3, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0xA0}), "Time",
         "parts=FF 1970-01-02T00:00:00.000 ps=0 off=1440", {}},
        {"DATETIME_TZ offset 1441",
         field(T::DATETIME_TZ, 3, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0xA1}), "Time", "null",
         {warn("Invalid time offset wire value: 1441", "Time")}},
        {"DATETIME_TZ 1000 ms",
         field(T::DATETIME_TZ, 3, {0x00, 0x00, 0x00, 0x00, 0x03, 0xE8, 0x00, 0x00}), "Time", "null",
         {warn("Invalid millisecond wire value: 1000", "Time")}},
        {"DATETIME_TZ of 7 bytes", field(T::DATETIME_TZ, 3, {0, 0, 0, 0, 0, 0, 0}), "Time", "null",
         {warn("Invalid data length for DATETIME_TZ: 7", "Time")}},
        {"HP_TIME 1000 ms", field(T::HP_TIME, 3, bigEndian(1000, 4)), "Time",
         "parts=F0 0001-01-01T00:00:01.000 ps=0 off=0", {}},
        {"HP_TIME 24:00", field(T::HP_TIME, 3, bigEndian(86400000, 4)), "Time", "null",
         {warn("Invalid hp time wire value: 86400000000000000 (24:00:00.000000000)", "Time")}},
        {"HP_TIME picoseconds",
         field(T::HP_TIME, 3, {0x00, 0x0D, 0x3A, 0x0D, 0x6B, 0x37, 0x3A, 0xB7}), "Time",
         "parts=F0 0001-01-01T01:02:03.004 ps=5006007 off=0", {}},
        {"HP_TIME of 5 bytes", field(T::HP_TIME, 3, {0, 0, 0, 0, 1}), "Time", "null",
         {warn("Invalid data length for HP_TIME: 5", "Time")}},
        {"STRING with NUL", field(T::STRING, 4, {'a', 'b', 'c', 0}), "Text", "abc", {}},
        {"STRING without NUL", field(T::STRING, 4, {'a', 'b'}), "Text", "ab", {}},
        {"BOOLEAN", field(T::BOOLEAN, 5, {2, 0, 0, 0}), "Flag", "true", {}},
        {"empty BOOLEAN", field(T::BOOLEAN, 5, {}), "Flag", "null",
         {parserLine(96, "No data provided for BOOLEAN. { ParentField=Tick FieldName=Flag }")}},
        {"CHAR", field(T::CHAR, 10, {'x', 0, 0, 0}), "Letter", "x", {}},
        {"empty CHAR", field(T::CHAR, 10, {}), "Letter", "null", {}},
        {"COMPLEXTTYPE", field(T::COMPLEXTTYPE, 1, {0, 0, 0, 1}), "Long", "null",
         {parserLine(128, "Complex field value ignored. { ParentField=Tick FieldName=Long }")}},
        {"RAW", field(T::RAW, 1, {0, 0, 0, 1}), "Long", "null",
         {parserLine(160, "Invalid datatype: 17 { ParentField=Tick FieldName=Long }")}},
        {"COMPRESSED", field(T::COMPRESSED, 1, {0, 0, 0, 1}), "Long", "null",
         {parserLine(160, "Invalid datatype: 19 { ParentField=Tick FieldName=Long }")}},
        {"type 31", field(31, 1, {0, 0, 0, 1}), "Long", "null",
         {parserLine(160, "Invalid datatype: 31 { ParentField=Tick FieldName=Long }")}},
        {"unknown id", field(T::LONG, 12, {0, 0, 0, 1}), "Long", "absent",
         {parserLine(160, "Failed to create subfield with id12")}},
        {"INT32 enumeration by value", field(T::LONG, 6, bigEndian(9, 4)), "Level", "HIGH", {}},
        {"INT32 enumeration without constant", field(T::LONG, 6, bigEndian(7, 4)), "Level",
         "null", {enumError}},
        {"STRING enumeration by position", field(T::LONG, 7, bigEndian(2, 4)), "Side", "MID", {}},
        {"STRING enumeration by float 1.0", field(T::IEEE_FLOAT, 7, bigEndian(0x3F800000, 4)),
         "Side", "ASK", {}},
        {"STRING enumeration by NaN", field(T::IEEE_DOUBLE, 7, bigEndian(0x7FF8000000000000ULL, 8)),
         "Side", "null", {enumError}},
        {"STRING enumeration by -1.0", field(T::IEEE_DOUBLE, 7, bigEndian(0xBFF0000000000000ULL, 8)),
         "Side", "null", {enumError}},
        {"STRING enumeration by 1e30", field(T::IEEE_FLOAT, 7, bigEndian(0x7149F2CA, 4)), "Side",
         "null", {enumError}},
        {"STRING enumeration past the end", field(T::LONG, 7, bigEndian(3, 4)), "Side", "null",
         {enumError}},
        {"STRING tick into an enumeration", field(T::STRING, 7, {'B', 0, 0, 0}), "Side", "null",
         {enumError}},
    };
    for (const Case& c : k_CASES) {
        // A process for each row is what keeps the rows independent. The rows 19000229 and
        // 20230229 reach the same log statement, and in one process its throttle would swallow the
        // second record.
        testing_support::runInChild([&c] {
            // Made before the parse so that the records written by parseField() are caught.
            testing_support::LogCapture capture;
            Schema schema;
            FieldImpl root(schema.tick.get(), false);
            SubscriptionEventParser::parseField(&root, api::FieldRecord(c.d_field.data()));
            EXPECT_EQ(c.d_value, valueOf(root, c.d_child)) << c.d_name;
            // Compares the whole list, so a row with no expected records also fails when something
            // unexpected is logged.
            EXPECT_EQ(c.d_logs, linesWithoutCount(capture.observer())) << c.d_name;
            // rfind() with position 0 can match only at the start, so this asks whether the first
            // record begins with the setter's category.
            if (!c.d_logs.empty() && c.d_logs[0].rfind("SetFieldValue", 0) == 0) {
                EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, ErrorUtil::errorInfo()->code) << c.d_name;
            }
        });
    }
}

TEST(SubscriptionEventParserTest, NullFieldNullsAScalarAndLeavesAnArray)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Schema schema;
        FieldImpl root(schema.tick.get(), false);
        // The record is handed over as a bare pointer. The temporary vector behind it lives until
        // the end of the full expression, and so through the call, but a FieldRecord kept in a
        // variable would need a named vector.
        SubscriptionEventParser::parseField(
            &root, api::FieldRecord(field(api::TickFieldType::LONG, 1, bigEndian(4, 4)).data()));
        FieldImpl* arr = nullptr;
        ASSERT_EQ(0, root.makeElementById(&arr, 8));
        ASSERT_EQ(0, arr->setValueInt32(3, FieldImpl::k_APPEND));
        // Checks the starting point: unless Long holds 4 here, reading "null" further down would
        // not prove that the null field cleared it.
        ASSERT_EQ("4", valueOf(root, "Long"));
        SubscriptionEventParser::parseField(
            &root, api::FieldRecord(nullField(api::TickFieldType::LONG, 1).data()));
        SubscriptionEventParser::parseField(
            &root, api::FieldRecord(nullField(api::TickFieldType::LONG, 8).data()));
        EXPECT_EQ("null", valueOf(root, "Long"));
        // The null record for id 8 neither empties the array nor appends a null to it, and neither
        // null record is logged.
        EXPECT_EQ("[3]", valueOf(root, "Arr"));
        EXPECT_TRUE(capture.observer().lines().empty());
    });
}

// Two bad DATEs within a minute log once; a bad TIME, another statement,
// logs on its own; a bad DATE a minute and a second later logs again with
// the count of the one skipped.
TEST(SubscriptionEventParserTest, EachLogStatementHasItsOwnThrottle)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        // A clock moved by hand makes the throttle's interval exact and needs no waiting. It is
        // installed before the first parse, so the first log is timed by it too.
        foundation::ManualSchedulerClock clock(foundation::TimeInterval(1700000000, 0));
        api::TimeCache::setTimeSourceForTesting(&clock);
        Schema schema;
        FieldImpl root(schema.tick.get(), false);
        using T = api::TickFieldType;
        const Bytes badDate = field(T::DATE, 3, bigEndian(20230229, 4));
        // 90000 lies beyond the last second of a day, 86399, so this goes through the invalid-time
        // statement and not the invalid-date one.
        const Bytes badTime = field(T::TIME, 3, bigEndian(90000, 4));
        SubscriptionEventParser::parseField(&root, api::FieldRecord(badDate.data()));
        clock.advance(foundation::TimeInterval(30, 0));
        SubscriptionEventParser::parseField(&root, api::FieldRecord(badDate.data()));
        SubscriptionEventParser::parseField(&root, api::FieldRecord(badTime.data()));
        // 30 + 31 = 61 seconds have now passed since the first bad DATE was logged, so its
        // statement may log again. The bad DATE at 30 seconds is the one reported as skipped.
        clock.advance(foundation::TimeInterval(31, 0));
        SubscriptionEventParser::parseField(&root, api::FieldRecord(badDate.data()));
        // The time source is a pointer to the local clock, so it has to be taken back before the
        // clock goes out of scope.
        api::TimeCache::setTimeSourceForTesting(nullptr);
        // Uses the messages with their counts left on, since the count is what this test is about.
        EXPECT_EQ((std::vector<std::string>{
                      "Invalid date wire value: 20230229 { ParentField=Tick FieldName=Time } "
                      "Events skipped since last log: 0",
                      "Invalid time wire value: 90000 { ParentField=Tick FieldName=Time } "
                      "Events skipped since last log: 0",
                      "Invalid date wire value: 20230229 { ParentField=Tick FieldName=Time } "
                      "Events skipped since last log: 1"}),
                  capture.observer().messages());
    });
}

// Checks the raw reading apart from any child element. The bit patterns sit where a wrong byte
// order or sign would show: 80 00 must be -32768, and the 64-bit value with its top bit set must
// stay unsigned, although an INT64 child would refuse it.
TEST(SubscriptionEventParserTest, ReadValueReadsBigEndianNumbersOfEachSize)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        using T = api::TickFieldType;
        const Bytes s = field(T::SHORT, 1, {0x80, 0x00});
        EXPECT_EQ(std::int16_t(-32768), SubscriptionEventParser::readValue<std::int16_t>(
                                            api::FieldRecord(s.data())));
        const Bytes u = field(T::ULONG64, 1, bigEndian(0xFEDCBA9876543210ULL, 8));
        EXPECT_EQ(0xFEDCBA9876543210ULL,
                  SubscriptionEventParser::readValue<std::uint64_t>(api::FieldRecord(u.data())));
        const Bytes f = field(T::IEEE_FLOAT, 1, bigEndian(0xC0490FDB, 4));
        EXPECT_EQ(-3.14159274f,
                  SubscriptionEventParser::readValue<float>(api::FieldRecord(f.data())));
        // Only two of the eight bytes a double needs. The result must test false; the two bytes
        // present must not be turned into a number.
        const Bytes d = field(T::IEEE_DOUBLE, 1, {0x40, 0x09});
        EXPECT_FALSE(SubscriptionEventParser::readValue<double>(api::FieldRecord(d.data())));
    });
}

// A short-form event of `format` with `eventId`, classic time `time` and
// `body`, padded to whole words.
Bytes event(int format, int eventId, std::uint32_t time, const Bytes& body)
{
    // Starts from a zeroed 16-byte header, so the stream id in bytes 0 to 7 stays 0. The time goes
    // into bytes 8 to 11, the format into the upper half of byte 12 and the event id, big-endian,
    // into bytes 14 and 15.
    Bytes bytes(16, 0);
    const Bytes t = bigEndian(time, 4);
    std::copy(t.begin(), t.end(), bytes.begin() + 8);
    bytes[12] = static_cast<unsigned char>(format << 4);
    bytes[14] = static_cast<unsigned char>(eventId >> 8);
    bytes[15] = static_cast<unsigned char>(eventId & 0xFF);
    bytes.insert(bytes.end(), body.begin(), body.end());
    while (bytes.size() % 4 != 0) {
        bytes.push_back(0);
    }
    // Set last, because the length counts header, body and padding in four-byte words and is known
    // only now. Two records of eight bytes give 16 + 16 = 32 bytes, or 8 words. One byte holds it,
    // which limits an event to 255 words, 1020 bytes.
    bytes[13] = static_cast<unsigned char>(bytes.size() / 4);
    return bytes;
}

// The schema-based part in the item form: the item word of `encoding`, the
// body and its padding, then `fields`. The item length counts the prefix
// and the body, and the padding too when `lengthCountsPadding` (as the
// library's builder writes it); readers take either.
Bytes schemaBased(int encoding, const Bytes& body, const Bytes& fields,
                  bool lengthCountsPadding = false)
{
    // The outer % 4 turns the 4 that an aligned body would yield into 0. A body of 5 bytes gets 3
    // bytes of padding, one of 8 gets none.
    const std::size_t padding = (4 - body.size() % 4) % 4;
    const std::size_t length = 4 + body.size() + (lengthCountsPadding ? padding : 0);
    // The item word has its top bit set, the encoding below it from bit 24 up and the length in
    // the low bits. Encoding 5 with a 5-byte body gives 85 00 00 09, or 85 00 00 0C when the
    // padding is counted. The padding is written in both cases, so the fields start on a word
    // boundary either way.
    Bytes bytes = bigEndian(0x80000000u | (std::uint32_t(encoding) << 24) | length, 4);
    bytes.insert(bytes.end(), body.begin(), body.end());
    bytes.insert(bytes.end(), padding, 0);
    bytes.insert(bytes.end(), fields.begin(), fields.end());
    return bytes;
}

// Both operands are plain std::vector types, so argument-dependent lookup would not find this
// operator; it works for the code inside this namespace. Taking `lhs` by value leaves the caller's
// vector unchanged.
Bytes operator+(Bytes lhs, const Bytes& rhs)
{
    lhs.insert(lhs.end(), rhs.begin(), rhs.end());
    return lhs;
}

// The BER form of a Tick whose Long is `value`.
Bytes berTick(const Schema& schema, std::int32_t value)
{
    // Uses the caller's schema only for encoding. The event test decodes the bytes in a child
    // process against a Schema of its own with the same definitions. The checks are EXPECT_EQ
    // since ASSERT_EQ cannot be used in a function that returns a value.
    FieldImpl tick(schema.tick.get(), false);
    FieldImpl* element = nullptr;
    EXPECT_EQ(0, tick.makeElementById(&element, 1));
    EXPECT_EQ(0, element->setValueInt32(value, 0));
    char buffer[256];
    foundation::FixedMemOutStreamBuf out(buffer, sizeof buffer);
    foundation::BerEncoder encoder;
    EXPECT_EQ(0, encoder.encode(&out, tick));
    // Seeking by 0 from the current write position moves nothing and returns that position, which
    // is the number of bytes the encoder wrote into the buffer.
    const std::size_t length = std::size_t(out.pubseekoff(0, std::ios_base::cur, std::ios_base::out));
    return Bytes(buffer, buffer + length);
}

struct EventCase {
    const char* d_name;
    Bytes d_event;
    std::vector<std::pair<const char*, std::string>> d_values;
    std::vector<std::string> d_logPrefixes;  // each line starts with its prefix
    std::size_t d_privateDataOffset;         // 0: no private data
    std::size_t d_privateDataSize;
};

// A one-buffer blob holding a copy of `bytes`.
foundation::Blob blobOf(const Bytes& bytes)
{
    // The blob gets memory of its own, released as an array, so a test can compare addresses
    // inside the payload with those of the source bytes and know that they differ.
    std::shared_ptr<char> buffer(new char[bytes.size()], std::default_delete<char[]>());
    std::copy(bytes.begin(), bytes.end(), buffer.get());
    foundation::Blob blob;
    blob.appendDataBuffer(foundation::BlobBuffer(buffer, int(bytes.size())));
    return blob;
}

TEST(SubscriptionEventParserTest, ParsesEachEventFormatIntoTheMessage)
{
    using T = api::TickFieldType;
    using F = api::EventFormat;
    // Stays in the parent process and serves only to encode the BER body; the children parse with
    // their own.
    const Schema berSchema;
    const Bytes longField = field(T::LONG, 1, bigEndian(7, 4));
    const Bytes textField = field(T::STRING, 4, {'a', 'b', 'c', 0});
    const Bytes classic = bigEndian(0x3FC00000, 4) + bigEndian(100, 4);  // 1.5, size 100
    const Bytes ber = berTick(berSchema, 42);
    // Were the body already a multiple of four bytes, there would be no padding, and the two BER
    // rows, with and without the padding in the length, would test the same event.
    ASSERT_NE(0u, ber.size() % 4) << "the BER body needs padding";
    const std::string error = std::string(k_PARSER) + "|64|";
    // 3661 seconds are 1 hour, 1 minute and 1 second. The first classic row sends 86400 + 3661 and
    // expects the same text, so whole days are dropped from the classic time.
    const std::string hms010101 = "parts=70 0001-01-01T01:01:01.000 ps=0 off=0";
    // The event id selects the classic children. Id 1 finds all three. Id 2 finds none and logs
    // once for each. Id 3 makes NoFloat, whose type refuses 1.5 and leaves it null, logs the
    // missing size child and still sets Stamp: one part that fails does not stop the next. Plain
    // classic events make no child from field records, classic hybrid ones go on to the fields,
    // and the raw format parses nothing even though a valid field follows.
    const std::vector<EventCase> k_CASES = {
        {"self-describing", event(F::SELF_DESCRIBING, 77, 0, longField + textField),
         {{"Long", "7"}, {"Text", "abc"}}, {}, 0, 0},
        {"classic: value, size and time of day", event(F::CLASSIC, 1, 86400 + 3661, classic),
         {{"ClassicValue", "1.5"}, {"ClassicSize", "100"}, {"ClassicTime", hms010101},
          {"Long", "absent"}},
         {}, 0, 0},
        {"classic hybrid: then the fields",
         event(F::CLASSIC_HYBRID, 1, 3661, classic + longField),
         {{"ClassicValue", "1.5"}, {"ClassicSize", "100"}, {"ClassicTime", hms010101},
          {"Long", "7"}},
         {}, 0, 0},
        {"classic without children", event(F::CLASSIC, 2, 0, classic), {},
         {error + "Failed to map value field", error + "Failed to map size field",
          error + "Failed to map time field"},
         0, 0},
        {"classic with a refused value", event(F::CLASSIC, 3, 3661, classic),
         {{"NoFloat", "null"}, {"Stamp", hms010101}},
         {error + "Failed to map clasic tick value.", error + "Failed to map size field"}, 0, 0},
        {"schema-based BER body, then the fields",
         event(F::SCHEMA_BASED, 5, 0, schemaBased(2, ber, textField)),
         {{"Long", "42"}, {"Text", "abc"}}, {}, 0, 0},
        {"schema-based BER body, its length counting the padding, then the fields",
         event(F::SCHEMA_BASED, 5, 0, schemaBased(2, ber, textField, true)),
         {{"Long", "42"}, {"Text", "abc"}}, {}, 0, 0},
        {"schema-based self-describing part", event(F::SCHEMA_BASED, 5, 0,
                                                    schemaBased(5, {1, 2, 3, 4, 5}, longField)),
         {{"Long", "7"}}, {}, 20, 5},
        {"schema-based encoding 7", event(F::SCHEMA_BASED, 5, 0,
                                          schemaBased(7, {1, 2, 3, 4}, longField)),
         {{"Long", "7"}},
         {error + "Received unsupported encoding type for SCHEMA_BASED subscription event. { "
                  "EncodingType=7 }"},
         0, 0},
        {"schema-based bad body", event(F::SCHEMA_BASED, 5, 0,
                                        schemaBased(2, {0x30, 0x7F, 0x02}, longField)),
         {{"Long", "7"}}, {error + "Decoding failed for schema based tick { Ret="}, 0, 0},
        {"schema-based without body", event(F::SCHEMA_BASED, 5, 0, schemaBased(2, {}, longField)),
         {{"Long", "7"}},
         {error + "The event received is not schema based. Go ahead and process self describing "
                  "event field part."},
         0, 0},
        {"raw format", event(F::RAW, 5, 0, longField), {{"Long", "absent"}}, {}, 0, 0},
    };
    // The schema-based rows share one rule: whatever becomes of the body, the fields behind it are
    // parsed. Encoding 2 is decoded as BER, 5 is kept as private data, and 7 is logged as
    // unsupported. The bad body 30 7F 02 announces 127 content bytes but has one. With an empty
    // body the item length is just 4, and the event is treated as having only fields.
    for (const EventCase& c : k_CASES) {
        testing_support::runInChild([&c] {
            testing_support::LogCapture capture;
            Schema schema;
            // The test keeps its own reference to the root, so it can read the children directly
            // once the message has been filled.
            auto root = std::make_shared<FieldImpl>(schema.tick.get(), true);
            MessageImpl message(root, CorrelationId());
            const foundation::Blob payload = blobOf(c.d_event);
            // Points into the blob's buffer, not at the row's bytes. The header therefore lies
            // inside the payload, and private data can be checked by address: offset 20 is the
            // 16-byte event header plus the 4-byte item word.
            const unsigned char* const inPayload =
                reinterpret_cast<const unsigned char*>(payload.buffer(0).data());
            SubscriptionEventParser::parseEvent(&message, api::EventHeader(inPayload), &payload);
            for (const auto& [child, value] : c.d_values) {
                EXPECT_EQ(value, valueOf(*root, child)) << c.d_name << ": " << child;
            }
            const std::vector<std::string> lines = capture.observer().lines();
            // Has to be an ASSERT: the loop below indexes both lists with one counter. It also
            // makes an extra record a failure, which comparing prefixes alone would miss.
            ASSERT_EQ(c.d_logPrefixes.size(), lines.size()) << c.d_name;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                EXPECT_EQ(0u, lines[i].rfind(c.d_logPrefixes[i], 0)) << c.d_name << ": " << lines[i];
            }
            // The size decides which check applies. The expected 5 is the body without its 3 bytes
            // of padding; rows with 0 must leave the pointer null, including those whose body was
            // decoded, unsupported or broken.
            if (c.d_privateDataSize != 0) {
                EXPECT_EQ(inPayload + c.d_privateDataOffset, message.privateData());
                EXPECT_EQ(c.d_privateDataSize, message.privateDataSize());
            }
            else {
                EXPECT_EQ(nullptr, message.privateData()) << c.d_name;
            }
        });
    }
}

// The self-describing part of a schema-based event stays readable for as
// long as the message lives: inside a payload buffer the message shares
// that buffer (released with the message, not with the payload); without a
// payload, or outside its buffers, the message holds a copy.
TEST(SubscriptionEventParserTest, PrivateDataKeepsItsBytesAliveWithTheMessage)
{
    using F = api::EventFormat;
    const Bytes body{1, 2, 3, 4, 5};
    const Bytes bytes = event(F::SCHEMA_BASED, 5, 0, schemaBased(5, body, {}));
    // Declared before the message, so it is destroyed after it; the message's root element refers
    // to this schema.
    Schema schema;

    // A weak pointer watches the buffer without keeping it alive, so it shows whether anyone else
    // still does.
    std::weak_ptr<char> buffer;
    auto message =
        std::make_shared<MessageImpl>(std::make_shared<FieldImpl>(schema.tick.get(), true),
                                      CorrelationId());
    {
        // The payload lives only in this block. After it the message is the one possible owner of
        // the buffer, so finding it alive proves that the message took a share.
        const foundation::Blob payload = blobOf(bytes);
        buffer = payload.buffer(0).buffer();
        SubscriptionEventParser::parseEvent(
            message.get(),
            api::EventHeader(reinterpret_cast<const unsigned char*>(payload.buffer(0).data())),
            &payload);
    }
    EXPECT_FALSE(buffer.expired());
    ASSERT_EQ(body.size(), message->privateDataSize());
    EXPECT_EQ(body, Bytes(message->privateData(), message->privateData() + body.size()));
    // Releasing the message must release the buffer as well; a leaked reference would show up as a
    // buffer that has not expired.
    message.reset();
    EXPECT_TRUE(buffer.expired());

    // Two ways to have an event outside the payload: no payload at all, and one whose buffer does
    // not contain the event. In both there is no buffer to share, so the bytes have to be copied.
    for (const bool otherPayload : {false, true}) {
        Bytes source = bytes;
        const foundation::Blob unrelated = blobOf(Bytes(64, 0));
        MessageImpl copied(std::make_shared<FieldImpl>(schema.tick.get(), true), CorrelationId());
        SubscriptionEventParser::parseEvent(&copied, api::EventHeader(source.data()),
                                            otherPayload ? &unrelated : nullptr);
        const unsigned char* data = copied.privateData();
        ASSERT_NE(nullptr, data);
        // Checks by address that the message does not simply point into `source`, which it has no
        // way to keep alive.
        EXPECT_FALSE(data >= source.data() && data < source.data() + source.size());
        // Overwriting the source shows that the copy was made during the parse: the message must
        // still hold 1 to 5 and not 0xEE.
        std::fill(source.begin(), source.end(), 0xEE);
        EXPECT_EQ(body, Bytes(data, data + copied.privateDataSize())) << otherPayload;
    }
}

}  // namespace qvlink::subscriptionEventParserTest
