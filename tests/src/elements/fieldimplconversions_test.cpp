// The value setters and getters of the field element: the setter and getter
// conversion tables a row per (stored type, kind) class with their exact
// refusals, the index tests, the texts of converted values, the named
// sub-element setters, and the storing of enumeration constants.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/common/datetimeutil.h"
#include "src/common/errorutil.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/valueconversionutil.h"
#include "src/schema/constantimpl.h"
#include "src/schema/constantlistimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"

namespace qvlink::fieldImplConversionsTest {
namespace {

// Members given this as their maximum are arrays, which take any existing index or k_APPEND.
// Members given 1 are scalars, where only index 0 is accepted.
constexpr std::uint64_t k_UNBOUNDED = SchemaFieldDefImpl::k_UNBOUNDED;

// One member of every data type in a sequence "s", arrays of integers, of
// sequences and of choices, and two enumerations (numbers LOW = 5 and
// HIGH = 9; texts BID and ASK, found by position).
struct Schema {
    // Field definitions are handed only type.get(), a raw pointer, so this list keeps the types
    // alive. It must last as long as any definition or element built on them.
    std::vector<std::shared_ptr<SchemaTypeDefImpl>> types;
    // Also held in `types`; kept by name because member() looks up its element definitions here.
    std::shared_ptr<SchemaTypeDefImpl> sequenceType;
    // The definition for tests that need a parent with named sub-elements. The other tests build
    // an element directly on one member's definition.
    std::shared_ptr<SchemaFieldDefImpl> s;

    // Types shared by several members are made first, so that "i32", "i32s", "v" and "p" refer to
    // one Int32 definition. The remaining types are made in place inside the table. The constants
    // are added before any element uses the enumerations.
    Schema()
    {
        sequenceType = type(DataType::SEQUENCE, "S");
        auto item = type(DataType::SEQUENCE, "Item");
        auto choice = type(DataType::CHOICE, "Ch");
        auto int32 = type(DataType::INT32, "Int32");
        auto text = type(DataType::STRING, "String");
        auto numbers = enumeration("Level", DataType::INT32);
        // The constants hold numbers, so an integer is matched against their values: 9 finds HIGH,
        // while 1 finds nothing although a second constant exists at position 1. The explicit
        // std::int32_t matches the INT32 declared for the constants.
        numbers->enumeration()->add(ConstantImpl(Name("LOW"), "", std::int32_t(5), 0));
        numbers->enumeration()->add(ConstantImpl(Name("HIGH"), "", std::int32_t(9), 0));
        auto sides = enumeration("Side", DataType::STRING);
        // The constant's name differs from its value on purpose. Reading an element back gives the
        // name, so a test that expects "ASK" would notice if the value "A" were returned instead.
        sides->enumeration()->add(ConstantImpl(Name("BID"), "", "B", 0));
        sides->enumeration()->add(ConstantImpl(Name("ASK"), "", "A", 0));
        add(item, "v", int32, 1);
        add(choice, "p", int32, 1);
        add(choice, "q", text, 1);
        const struct {
            const char* name;
            std::shared_ptr<SchemaTypeDefImpl> type;
            std::uint64_t maxValues;
        } members[] = {
            {"bool", type(DataType::BOOL, "Boolean"), 1},
            {"c", type(DataType::CHAR, "Character"), 1},
            {"byte", type(DataType::BYTE, "Byte"), 1},
            {"i32", int32, 1},
            {"i64", type(DataType::INT64, "Int64"), 1},
            {"f32", type(DataType::FLOAT32, "Float32"), 1},
            {"f64", type(DataType::FLOAT64, "Float64"), 1},
            {"str", text, 1},
            {"bytes", type(DataType::BYTEARRAY, "Bytearray"), 1},
            {"date", type(DataType::DATE, "Date"), 1},
            {"time", type(DataType::TIME, "Time"), 1},
            {"dt", type(DataType::DATETIME, "Datetime"), 1},
            {"dec", type(DataType::DECIMAL, "Decimal"), 1},
            {"e", numbers, 1},
            {"side", sides, 1},
            {"seq", item, 1},
            {"ch", choice, 1},
            {"cid", type(DataType::CORRELATION_ID, "CorrelationId"), 1},
            {"i32s", int32, k_UNBOUNDED},
            {"strs", text, k_UNBOUNDED},
            {"bytess", type(DataType::BYTEARRAY, "Bytearray"), k_UNBOUNDED},
            {"es", numbers, k_UNBOUNDED},
            {"items", item, k_UNBOUNDED},
            {"chs", choice, k_UNBOUNDED},
        };
        // The order of the table becomes the order of the definitions, because add() takes the
        // next index from the number already present: "bool" gets 0, "c" 1, "byte" 2 and "i32" 3.
        for (const auto& member : members) {
            add(sequenceType, member.name, member.type, member.maxValues);
        }
        // Takes its arguments in the same order as in add(): index 0, at most one value, and no
        // alternate names. "s" is therefore a single sequence and not an array, which the getter
        // tests rely on.
        s = std::make_shared<SchemaFieldDefImpl>(Name("s"), 1, 0, sequenceType.get(), "", 0, 1, 0,
                                                 false, nullptr, nullptr);
    }

    // Returns a copy of the shared pointer, so the caller's handle stays valid when a later
    // push_back moves the contents of `types`.
    std::shared_ptr<SchemaTypeDefImpl> type(int datatype, const char* name)
    {
        types.push_back(std::make_shared<SchemaTypeDefImpl>(datatype, Name(name), "", 0));
        return types.back();
    }

    // Works like type(), but also gives the data type of the constants. The list starts without
    // constants, and the caller fills it through enumeration().
    std::shared_ptr<SchemaTypeDefImpl> enumeration(const char* name, int constantsDatatype)
    {
        types.push_back(std::make_shared<SchemaTypeDefImpl>(DataType::ENUMERATION, Name(name), "",
                                                            0, constantsDatatype));
        return types.back();
    }

    // A separate void function because the ASSERT macros of GoogleTest return without a value,
    // which a constructor body does not allow. A failed assertion leaves only this function; the
    // constructor goes on with the next member.
    static void add(const std::shared_ptr<SchemaTypeDefImpl>& parent, const char* name,
                    const std::shared_ptr<SchemaTypeDefImpl>& type, std::uint64_t maxValues)
    {
        // Every member may also be named by its name with a "_alias" suffix.
        const std::vector<Name> alternates = {Name(std::string(name) + "_alias")};
        // Read before the new definition is added, so it is the position that definition will
        // take. The first member of a parent gets index 0 and the number 1, the second gets 1 and
        // 2.
        const int index = parent->numElements();
        std::string error;
        ASSERT_EQ(parent->addElementDefinition(
                      std::make_shared<SchemaFieldDefImpl>(Name(name), index + 1, index,
                                                           type.get(), "", 0, maxValues, 0,
                                                           false, nullptr, &alternates),
                      &error),
                  0)
            << error;
    }

    // The definition of member `name` of "s".
    const SchemaFieldDefImpl* member(const char* name) const
    {
        // The result points into the schema and is not owned by the caller.
        return sequenceType->findElementDefinition(Name(name));
    }
};

const Schema& schema()
{
    // Built once, on first use, and kept until the process ends. Elements refer to its definitions
    // by raw pointer, so one shared instance spares each test from keeping a schema alive.
    static const Schema instance;
    return instance;
}

// A fresh element on the definition of member `name`, writable.
std::unique_ptr<FieldImpl> element(const char* name)
{
    // Each call gives an independent element with no value yet, so isNull() holds until something
    // is stored. The caller owns it.
    return std::make_unique<FieldImpl>(schema().member(name), false);
}

// A copy of the error state, so it can still be compared after a later call has set another error.
struct LastError {
    int code;
    std::string text;
};

LastError lastError()
{
    const ErrorUtil_ErrorInfo* info = ErrorUtil::errorInfo();
    // Without a recorded error the result is -1 and an empty text, so a comparison with an
    // expected refusal fails in the normal way instead of reading through a null pointer.
    return info ? LastError{info->code, info->text} : LastError{-1, ""};
}

// Plants a known error before a call. If the call succeeds the text must still be "untouched"; if
// it is refused, the planted text must have been replaced, so a stale message from an earlier case
// cannot pass for the right one.
void markError()
{
    ErrorUtil::setError(QVLINK_ERROR_UNKNOWN, "untouched");
}

// The value at `index` as `getValueAsString` gives it, or the failure.
std::string text(const IElement& element, std::uint32_t index = 0)
{
    const char* result = nullptr;
    std::size_t length = 0;
    // A failure comes back as text instead of stopping the test, so one EXPECT_EQ shows either the
    // wrong value or the full refusal. Tests may also expect the refusal itself, in the form
    // "error <code>: <message>".
    if (const int rc = element.getValueAsString(&result, &length, index)) {
        return "error " + std::to_string(rc) + ": " + lastError().text;
    }
    // The reported length must leave out the terminating NUL and agree with the first NUL in the
    // buffer, since callers may rely on either.
    EXPECT_EQ(std::strlen(result), length);
    // Copied at once, because a converted value lies in the thread's scratch buffer and the next
    // conversion overwrites it.
    return std::string(result, length);
}

// The value the date-time parser reads from `text`.
HighPrecisionDatetime datetime(const char* text)
{
    HighPrecisionDatetime value;
    // The parser's result is not looked at. The tests depend on it giving parts that form no real
    // date or time, such as "25:61" or "1900-02-29", so that the refusal or acceptance comes from
    // the setter under test.
    DatetimeUtil::parse(text, text + std::strlen(text), &value);
    return value;
}

// All parts of 2021-03-04T05:06:07.008+01:00.
const HighPrecisionDatetime k_FULL = datetime("2021-03-04T05:06:07.008+01:00");

using Setter = std::function<int(FieldImpl&)>;

// These factories wrap each typed setter as a call on an element, so that one table can mix all
// kinds of input. The value is captured by copy and the index is fixed at 0, which suits the
// scalar members the tables use.
Setter fromBool(bool v) { return [v](FieldImpl& e) { return e.setValueBool(v, 0); }; }
Setter fromChar(char v) { return [v](FieldImpl& e) { return e.setValueChar(v, 0); }; }
Setter fromInt32(std::int32_t v) { return [v](FieldImpl& e) { return e.setValueInt32(v, 0); }; }
Setter fromInt64(std::int64_t v) { return [v](FieldImpl& e) { return e.setValueInt64(v, 0); }; }
Setter fromFloat32(float v) { return [v](FieldImpl& e) { return e.setValueFloat32(v, 0); }; }
Setter fromFloat64(double v) { return [v](FieldImpl& e) { return e.setValueFloat64(v, 0); }; }
Setter fromText(const char* v)
{
    // Only the pointer is captured, so the text must still exist when the case runs. The tables
    // pass string literals, which do.
    return [v](FieldImpl& e) { return e.setValueString(v, 0); };
}
Setter fromDatetime(HighPrecisionDatetime v)
{
    return [v](FieldImpl& e) { return e.setValueDatetime(v, 0); };
}
Setter fromName(const char* v)
{
    // The Name is built when the case runs, not when the table is built.
    return [v](FieldImpl& e) { return e.setValueFromName(Name(v), 0); };
}

// One row of a setter table: a fresh element on `member`, one call, and its complete outcome.
struct SetterCase {
    // Filled with __LINE__, because all rows share the same assertions and a failure would
    // otherwise not tell which row it belongs to.
    int line;
    const char* member;
    Setter set;
    int code;              // 0 for success
    std::string expected;  // the stored value as text, or the error text
};

void checkSetters(const std::vector<SetterCase>& cases)
{
    for (const SetterCase& c : cases) {
        // A new element for each row, so that no earlier value can hide a setter that stored
        // nothing, or make the null test after a refusal meaningless.
        std::unique_ptr<FieldImpl> e = element(c.member);
        markError();
        const int rc = c.set(*e);
        EXPECT_EQ(rc, c.code) << "line " << c.line;
        if (c.code == 0) {
            // Reading back comes before the look at the error state, so the "untouched" check
            // covers both calls: neither a successful setter nor a successful getter may change
            // the last error.
            EXPECT_EQ(text(*e), c.expected) << "line " << c.line;
            EXPECT_EQ(lastError().text, "untouched") << "line " << c.line;
        } else {
            EXPECT_EQ(lastError().code, c.code) << "line " << c.line;
            EXPECT_EQ(lastError().text, c.expected) << "line " << c.line;
            // The conversion has to finish before anything is written. A setter that stored first
            // and checked afterwards could return the right code and still fail here.
            EXPECT_TRUE(e->isNull()) << "stored although refused, line " << c.line;
        }
    }
}

// In the tables, k_ARG marks a kind of input the type accepts but whose value does not convert,
// such as "maybe" for a BOOL. k_CONVERSION marks a kind the type does not take, and also floats
// out of range, invalid dates and enumeration numbers without a constant.
constexpr int k_ARG = QVLINK_ERROR_ILLEGAL_ARG;
constexpr int k_CONVERSION = QVLINK_ERROR_INVALID_CONVERSION;
constexpr int k_NOT_FOUND = QVLINK_ERROR_ITEM_NOT_FOUND;

// The rows are grouped by stored type, with accepted and refused kinds side by side. An integer
// too large for INT32 gives k_ARG with the number in the message, while a float out of range gives
// k_CONVERSION with the general message. FLOAT32 takes an Int32 but neither an Int64 nor a double,
// even for values it could hold exactly, such as 0.5.
TEST(FieldImplSetters, NumbersBooleansAndCharacters)
{
    // NaN compares false with every bound, so a range test written only as "too small or too
    // large" would let it through to the integer cast, which is undefined for it.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The numbers sit at the edges of the types. 2147483520 is the largest float below 2^31.
    // 16777217 is 2^24 + 1 and rounds to 16777216 as a float; 9007199254740993 is 2^53 + 1 and
    // loses its last unit as a double. For INT64 the lower limit -2^63 is accepted and 2^63
    // refused. For INT32 both double limits are refused, although 2147483647 itself would fit.
    // Accepted floats are cut towards zero: 2.9 gives 2 and -2.9 gives -2.
    checkSetters({
        {__LINE__, "bool", fromBool(true), 0, "true"},
        {__LINE__, "bool", fromChar('n'), 0, "false"},
        {__LINE__, "bool", fromChar('x'), k_ARG, "Cannot convert to Bool type. Invalid character: x"},
        {__LINE__, "bool", fromText("Y"), 0, "true"},
        {__LINE__, "bool", fromText("maybe"), k_ARG, "Fail converting to BOOL: maybe"},
        {__LINE__, "bool", fromInt32(1), k_CONVERSION, "Cannot convert to Bool type."},
        {__LINE__, "bool", fromDatetime(k_FULL), k_CONVERSION, "Cannot convert to Bool type."},

        {__LINE__, "c", fromChar('x'), 0, "x"},
        {__LINE__, "c", fromText("abc"), 0, "a"},
        {__LINE__, "c", fromBool(true), k_CONVERSION, "Cannot convert to Char type."},
        {__LINE__, "c", fromInt32(65), k_CONVERSION, "Cannot convert to Char type."},

        // A char is signed.
        {__LINE__, "i32", fromChar(char(-5)), 0, "-5"},
        {__LINE__, "i32", fromInt32(-7), 0, "-7"},
        {__LINE__, "i32", fromInt64(-2147483647 - 1), 0, "-2147483648"},
        {__LINE__, "i32", fromInt64(2147483648LL), k_ARG, "Fail converting to INT32: 2147483648"},
        {__LINE__, "i32", fromInt64(-2147483649LL), k_ARG, "Fail converting to INT32: -2147483649"},
        {__LINE__, "i32", fromFloat32(2.9f), 0, "2"},
        {__LINE__, "i32", fromFloat64(-2.9), 0, "-2"},
        {__LINE__, "i32", fromFloat64(2147483646.9), 0, "2147483646"},
        // Floats outside the getters' bounds and NaN are refused.
        {__LINE__, "i32", fromFloat64(2147483647.0), k_CONVERSION, "Cannot convert to Int32 type."},
        {__LINE__, "i32", fromFloat64(-2147483648.0), k_CONVERSION, "Cannot convert to Int32 type."},
        {__LINE__, "i32", fromFloat64(nan), k_CONVERSION, "Cannot convert to Int32 type."},
        {__LINE__, "i32", fromFloat32(2147483648.0f), k_CONVERSION, "Cannot convert to Int32 type."},
        {__LINE__, "i32", fromFloat32(2147483520.0f), 0, "2147483520"},
        {__LINE__, "i32", fromText("0x10"), 0, "16"},
        {__LINE__, "i32", fromText(" 12 "), 0, "12"},
        {__LINE__, "i32", fromText("12abc"), k_ARG, "Fail converting to INT32: 12abc"},
        {__LINE__, "i32", fromText("2147483648"), k_ARG, "Fail converting to INT32: 2147483648"},
        {__LINE__, "i32", fromBool(false), k_CONVERSION, "Cannot convert to Int32 type."},
        {__LINE__, "i32", fromName("LOW"), k_CONVERSION, "Cannot convert to Int32 type."},

        {__LINE__, "i64", fromChar(char(-1)), 0, "-1"},
        {__LINE__, "i64", fromInt32(-2147483647 - 1), 0, "-2147483648"},
        {__LINE__, "i64", fromInt64(9223372036854775807LL), 0, "9223372036854775807"},
        {__LINE__, "i64", fromFloat64(-9223372036854775808.0), 0, "-9223372036854775808"},
        {__LINE__, "i64", fromFloat64(9223372036854775808.0), k_CONVERSION,
         "Cannot convert to Int64 type."},
        {__LINE__, "i64", fromFloat32(-std::numeric_limits<float>::infinity()), k_CONVERSION,
         "Cannot convert to Int64 type."},
        {__LINE__, "i64", fromFloat32(1e18f), 0, "999999984306749440"},
        {__LINE__, "i64", fromText("-0x8000000000000000"), 0, "-9223372036854775808"},
        {__LINE__, "i64", fromText("x"), k_ARG, "Fail converting to INT64: x"},
        {__LINE__, "i64", fromDatetime(k_FULL), k_CONVERSION, "Cannot convert to Int64 type."},

        {__LINE__, "f32", fromChar('A'), 0, "65.000000"},
        {__LINE__, "f32", fromInt32(16777217), 0, "16777216.000000"},
        {__LINE__, "f32", fromFloat32(-2.5f), 0, "-2.500000"},
        {__LINE__, "f32", fromText(" 0.5"), 0, "0.500000"},
        {__LINE__, "f32", fromText("1e39"), k_ARG, "Fail converting to FLOAT32: 1e39"},
        {__LINE__, "f32", fromInt64(1), k_CONVERSION, "Cannot convert to Float32 type."},
        {__LINE__, "f32", fromFloat64(0.5), k_CONVERSION, "Cannot convert to Float32 type."},

        {__LINE__, "f64", fromInt32(-3), 0, "-3.000000"},
        {__LINE__, "f64", fromInt64(9007199254740993LL), 0, "9007199254740992.000000"},
        {__LINE__, "f64", fromFloat32(0.1f), 0, "0.100000"},
        {__LINE__, "f64", fromFloat64(1e20), 0, "100000000000000000000.000000"},
        {__LINE__, "f64", fromText("abc"), k_ARG, "Fail converting to FLOAT64: abc"},
        {__LINE__, "f64", fromBool(true), k_CONVERSION, "Cannot convert to Float64 type."},
    });

    // An empty text gives a CHAR its terminating NUL.
    std::unique_ptr<FieldImpl> c = element("c");
    // Kept out of the table because the stored character is NUL, which is compared directly as a
    // char here and not as a text.
    ASSERT_EQ(c->setValueString("", 0), 0);
    // Starts as something other than NUL, so a getter that reports success without writing would
    // be noticed.
    char value = 'z';
    EXPECT_EQ(c->getValueAsChar(&value, 0), 0);
    EXPECT_EQ(value, '\0');
}

TEST(FieldImplSetters, TextsDatesAndEnumerations)
{
    // The date rows turn on leap years: 2020 has a 29 February, 2019 and 1900 have not. TIME
    // accepts "2019-02-29T12:30" because only the parts it keeps are checked, and the impossible
    // date is dropped. For enumerations the refusal depends on the input: an unknown text is
    // k_NOT_FOUND, but an unknown number, or a name from another enumeration such as ASK, is
    // k_CONVERSION. An Int64 is refused even though 5 is the value of LOW.
    checkSetters({
        {__LINE__, "str", fromChar('q'), 0, "q"},
        {__LINE__, "str", fromBool(false), 0, "false"},
        {__LINE__, "str", fromInt32(-7), 0, "-7"},
        {__LINE__, "str", fromInt64(-9223372036854775807LL - 1), 0, "-9223372036854775808"},
        {__LINE__, "str", fromFloat32(0.5f), 0, "0.500000"},
        {__LINE__, "str", fromFloat64(-1e20), 0, "-100000000000000000000.000000"},
        {__LINE__, "str", fromText("as given"), 0, "as given"},
        {__LINE__, "str", fromDatetime(k_FULL), 0, "2021-03-04T05:06:07.008+01:00"},
        {__LINE__, "str", fromName("LOW"), k_CONVERSION, "Cannot convert to String type."},

        // DATE and TIME keep their own parts (and the offset), valid.
        {__LINE__, "date", fromText("2020-02-29T10:00"), 0, "2020-02-29"},
        {__LINE__, "date", fromText("2019-02-29"), k_CONVERSION, "Invalid datetime value."},
        {__LINE__, "date", fromDatetime(k_FULL), 0, "2021-03-04+01:00"},
        {__LINE__, "date", fromDatetime(datetime("1900-02-29")), k_CONVERSION,
         "Invalid datetime value."},
        {__LINE__, "date", fromInt32(1), k_CONVERSION, "Cannot convert to DATE type."},
        {__LINE__, "time", fromText("12:30"), 0, "12:30"},
        {__LINE__, "time", fromText("2019-02-29T12:30"), 0, "12:30"},
        {__LINE__, "time", fromDatetime(k_FULL), 0, "05:06:07.008+01:00"},
        {__LINE__, "time", fromDatetime(datetime("24")), k_CONVERSION,
         "Invalid datetime value."},
        {__LINE__, "time", fromBool(true), k_CONVERSION, "Cannot convert to TIME type."},
        // DATETIME is not validated.
        {__LINE__, "dt", fromText("2019-02-29"), 0, "2019-02-29"},
        {__LINE__, "dt", fromText("2021-03-04T05:06:07.008+01:00 and more"), 0,
         "2021-03-04T05:06:07.008+01:00"},
        {__LINE__, "dt", fromDatetime(datetime("25:61")), 0, "25:61"},
        {__LINE__, "dt", fromChar('1'), k_CONVERSION, "Cannot convert to DATETIME type."},

        {__LINE__, "e", fromInt32(9), 0, "HIGH"},
        {__LINE__, "e", fromInt32(1), k_CONVERSION, "Fail converting 1 to Enumeration."},
        {__LINE__, "e", fromText("LOW"), 0, "LOW"},
        {__LINE__, "e", fromText("fieldImplConversionsTest never interned"), k_NOT_FOUND,
         "Constant with value 'fieldImplConversionsTest never interned' does not exist."},
        {__LINE__, "e", fromName("HIGH"), 0, "HIGH"},
        {__LINE__, "e", fromName("ASK"), k_CONVERSION, "Enumeration type could not be found for ASK"},
        {__LINE__, "e", fromInt64(5), k_CONVERSION, "Cannot convert to ENUM type."},
        // Constants that are texts are found by position.
        {__LINE__, "side", fromInt32(1), 0, "ASK"},
        {__LINE__, "side", fromInt32(2), k_CONVERSION, "Fail converting 2 to Enumeration."},

        // Types that take no value refuse every kind.
        {__LINE__, "byte", fromChar('x'), k_CONVERSION,
         "Attempt to set value of element 'byte'(type: 'Byte')."},
        {__LINE__, "bytes", fromText("x"), k_CONVERSION,
         "Attempt to set value of element 'bytes'(type: 'Bytearray')."},
        {__LINE__, "dec", fromFloat64(1.5), k_CONVERSION,
         "Attempt to set value of element 'dec'(type: 'Decimal')."},
        {__LINE__, "seq", fromInt32(1), k_CONVERSION,
         "Attempt to set value of element 'seq'(type: 'Item')."},
        {__LINE__, "ch", fromName("p"), k_CONVERSION,
         "Attempt to set value of element 'ch'(type: 'Ch')."},
        {__LINE__, "cid", fromInt64(1), k_CONVERSION,
         "Attempt to set value of element 'cid'(type: 'CorrelationId')."},
    });
}

TEST(FieldImplSetters, ArraysTakeAnIndexOrAppend)
{
    std::unique_ptr<FieldImpl> values = element("i32s");
    // Appending works on an array with no values yet: "7" is converted and becomes value 0, and
    // the next append becomes value 1.
    EXPECT_EQ(values->setValueString("7", FieldImpl::k_APPEND), 0);
    EXPECT_EQ(values->setValueInt64(8, FieldImpl::k_APPEND), 0);
    // An existing index is overwritten, and conversion applies as on a scalar: -1.5 replaces the 7
    // as -1 and the count stays 2.
    EXPECT_EQ(values->setValueFloat64(-1.5, 0), 0);
    EXPECT_EQ(values->numValues(), 2u);
    EXPECT_EQ(text(*values, 0), "-1");
    EXPECT_EQ(text(*values, 1), "8");
    // Index 2 is one past the last value and is refused. An array grows only through k_APPEND,
    // never by setting the next free index.
    EXPECT_EQ(values->setValueInt32(1, 2), QVLINK_ERROR_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(lastError().text,
              "Attempt to set out of range index '2' on array element 'i32s' that has 2 value(s).");
    // A refused conversion appends nothing.
    EXPECT_EQ(values->setValueString("x", FieldImpl::k_APPEND), k_ARG);
    EXPECT_EQ(values->numValues(), 2u);

    std::unique_ptr<FieldImpl> scalar = element("i32");
    // On a scalar a wrong index is an illegal argument, not an index out of range as on an array,
    // because no number of values could make it valid.
    EXPECT_EQ(scalar->setValueInt32(1, 1), k_ARG);
    EXPECT_EQ(lastError().text, "Attempt to set non-zero index '1' on scalar element 'i32'");
    EXPECT_TRUE(scalar->isNull());
}

// Each getter over each stored type, as the getter table has it: a value
// reads as text, a refusal as "no <kind word>".
TEST(FieldImplGetters, Table)
{
    // One stored value and what each of the nine getters must give for it. The columns from asBool
    // to asName follow the order of `words`, of `expected` and of the switch below; all four have
    // to change together.
    struct Row {
        int line;
        const char* member;
        Setter store;
        const char* asBool;
        const char* asChar;
        const char* asInt32;
        const char* asInt64;
        const char* asFloat32;
        const char* asFloat64;
        const char* asDatetime;
        const char* asString;
        const char* asName;
    };
    // Stores a value in the element's own type through storeValue, without the setter's
    // conversion. The argument must therefore have exactly the member's stored type, hence the
    // casts to char and std::int32_t in the rows. It is also how "byte" gets a value, since its
    // setters refuse every kind.
    auto raw = [](auto value) {
        return [value](FieldImpl& e) { return e.storeValue(value, 0); };
    };
    // Numbers are printed by a stream with six significant digits, so 2^40 reads "1099511627776"
    // as Int64 but "1.09951e+12" as Float64. getValueAsString has its own form with six decimals,
    // as in "-2.750000". A CHAR reads as a bool only for letters like y and N, not for x, and as a
    // number it gives its signed code: char(-3) is the byte \xfd and the number -3. A FLOAT64 is
    // never read as Float32 here, whatever its value.
    const Row rows[] = {
        {__LINE__, "bool", raw(true), "1", "T", "no Int32", "no Int64", "no Float32",
         "no Float64", "no Datetime", "true", "no Name"},
        {__LINE__, "bool", raw(false), "0", "F", "no Int32", "no Int64", "no Float32",
         "no Float64", "no Datetime", "false", "no Name"},
        {__LINE__, "c", raw('y'), "1", "y", "121", "121", "121", "121", "no Datetime", "y",
         "no Name"},
        {__LINE__, "c", raw('N'), "0", "N", "78", "78", "78", "78", "no Datetime", "N", "no Name"},
        {__LINE__, "c", raw('x'), "no bool", "x", "120", "120", "120", "120", "no Datetime", "x",
         "no Name"},
        {__LINE__, "c", raw(char(-3)), "no bool", "\xfd", "-3", "-3", "-3", "-3", "no Datetime",
         "\xfd", "no Name"},
        {__LINE__, "byte", raw(char(-3)), "no bool", "\xfd", "-3", "-3", "-3", "-3",
         "no Datetime", "\xfd", "no Name"},
        {__LINE__, "i32", raw(std::int32_t(-7)), "no bool", "no Char", "-7", "-7", "-7", "-7",
         "no Datetime", "-7", "no Name"},
        {__LINE__, "i64", raw(std::int64_t(1) << 40), "no bool", "no Char", "no Int32",
         "1099511627776", "no Float32", "1.09951e+12", "no Datetime", "1099511627776",
         "no Name"},
        {__LINE__, "f32", raw(-2.75f), "no bool", "no Char", "-2", "-2", "-2.75", "-2.75",
         "no Datetime", "-2.750000", "no Name"},
        // Strictly between -2^31 and 2^31.
        {__LINE__, "f32", raw(-2147483648.0f), "no bool", "no Char", "no Int32", "-2147483648",
         "-2.14748e+09", "-2.14748e+09", "no Datetime", "-2147483648.000000", "no Name"},
        {__LINE__, "f32", raw(9223372036854775808.0f), "no bool", "no Char", "no Int32",
         "no Int64", "9.22337e+18", "9.22337e+18", "no Datetime",
         "9223372036854775808.000000", "no Name"},
        // Strictly between -2147483648.0 and 2147483647.0.
        {__LINE__, "f64", raw(2147483646.9), "no bool", "no Char", "2147483646", "2147483646",
         "no Float32", "2.14748e+09", "no Datetime", "2147483646.900000", "no Name"},
        {__LINE__, "f64", raw(2147483647.0), "no bool", "no Char", "no Int32", "2147483647",
         "no Float32", "2.14748e+09", "no Datetime", "2147483647.000000", "no Name"},
        {__LINE__, "f64", raw(-9223372036854775808.0), "no bool", "no Char", "no Int32",
         "-9223372036854775808", "no Float32", "-9.22337e+18", "no Datetime",
         "-9223372036854775808.000000", "no Name"},
        {__LINE__, "f64", raw(std::nan("")), "no bool", "no Char", "no Int32", "no Int64",
         "no Float32", "nan", "no Datetime", "nan", "no Name"},
        {__LINE__, "str", [](FieldImpl& e) { return e.storeValue("abc", 3, 0); }, "no bool",
         "no Char", "no Int32", "no Int64", "no Float32", "no Float64", "no Datetime", "abc",
         "no Name"},
        {__LINE__, "date", raw(datetime("2020-02-29")), "no bool", "no Char",
         "no Int32", "no Int64", "no Float32", "no Float64", "2020-02-29", "2020-02-29",
         "no Name"},
        {__LINE__, "time", raw(datetime("09:08:07.005")), "no bool", "no Char",
         "no Int32", "no Int64", "no Float32", "no Float64", "09:08:07.005", "09:08:07.005",
         "no Name"},
        {__LINE__, "dt", raw(k_FULL), "no bool", "no Char", "no Int32", "no Int64", "no Float32",
         "no Float64", "2021-03-04T05:06:07.008+01:00", "2021-03-04T05:06:07.008+01:00",
         "no Name"},
        {__LINE__, "e", [](FieldImpl& e) { return e.setValueInt32(9, 0); }, "no bool", "no Char",
         "no Int32", "no Int64", "no Float32", "no Float64", "no Datetime", "HIGH", "HIGH"},
        {__LINE__, "seq", [](FieldImpl& e) { return e.setElementInt32(Name("v"), 1, true); },
         "no bool", "no Char", "no Int32", "no Int64", "no Float32", "no Float64",
         "no Datetime", "no String", "no Name"},
    };

    // The type words as the getters put them in their messages, "bool" being the only one in lower
    // case. The index into this array is the `kind` of the loop below.
    const char* const words[] = {"bool",    "Char",     "Int32",  "Int64", "Float32",
                                 "Float64", "Datetime", "String", "Name"};
    for (const Row& row : rows) {
        std::unique_ptr<FieldImpl> e = element(row.member);
        // Fatal, because every getter would report an empty element if the value had not been
        // stored, and the row would produce only misleading failures.
        ASSERT_EQ(row.store(*e), 0) << "line " << row.line << ": " << lastError().text;
        const char* expected[] = {row.asBool,    row.asChar,     row.asInt32,
                                  row.asInt64,   row.asFloat32,  row.asFloat64,
                                  row.asDatetime, row.asString, row.asName};
        for (std::size_t kind = 0; kind < 9; ++kind) {
            std::ostringstream got;
            int rc = 0;
            // Each case prints its value only when the getter returned 0. On a refusal `v` has not
            // been given a value by this test, so it must not be read.
            switch (kind) {
              case 0: { bool v; if (!(rc = e->getValueAsBool(&v, 0))) got << v; } break;
              case 1: { char v; if (!(rc = e->getValueAsChar(&v, 0))) got << v; } break;
              case 2: { std::int32_t v; if (!(rc = e->getValueAsInt32(&v, 0))) got << v; } break;
              case 3: { std::int64_t v; if (!(rc = e->getValueAsInt64(&v, 0))) got << v; } break;
              case 4: { float v; if (!(rc = e->getValueAsFloat32(&v, 0))) got << v; } break;
              case 5: { double v; if (!(rc = e->getValueAsFloat64(&v, 0))) got << v; } break;
              case 6: {
                HighPrecisionDatetime v;
                if (!(rc = e->getValueAsDatetime(&v, 0))) {
                    got << DatetimeUtil::printText(v, 0, 0);
                }
              } break;
              case 7: {
                const char* v;
                std::size_t length;
                if (!(rc = e->getValueAsString(&v, &length, 0))) got << std::string(v, length);
              } break;
              default: { Name v; if (!(rc = e->getValueAsName(&v, 0))) got << v.string(); } break;
            }
            if (rc != 0) {
                EXPECT_EQ(rc, k_CONVERSION) << "line " << row.line << " " << words[kind];
                // The message names the element by the member it was built on and the type by its
                // own name, for example "'i32'(type: 'Int32') as 'Char' type". A value out of
                // range, such as 2147483647.0 read as Int32, gives the same message as a type that
                // never fits.
                const std::string mismatch =
                    std::string("Attempt to access value of element '") + row.member +
                    "'(type: '" + e->definition()->typeDefinition()->name().string() +
                    "') as '" + words[kind] + "' type.";
                EXPECT_EQ(lastError().text, mismatch) << "line " << row.line;
                // Turns the refusal into the table's notation, so one comparison covers both
                // outcomes: a value where a refusal was expected fails, and so does the reverse.
                got << "no " << words[kind];
            }
            EXPECT_EQ(got.str(), expected[kind]) << "line " << row.line << " " << words[kind];
        }
    }
}

TEST(FieldImplGetters, IndexTests)
{
    // The data type is tested before the index, except by getValueAsString.
    std::unique_ptr<FieldImpl> empty = element("str");
    bool flag;
    // Both the type and the index are wrong here: "str" has no bool form and 5 is no index of a
    // scalar. The conversion error shows which test comes first.
    EXPECT_EQ(empty->getValueAsBool(&flag, 5), k_CONVERSION);
    const char* result = nullptr;
    std::size_t length = 0;
    // The type fits and index 0 is allowed on a scalar, so only the missing value is left to
    // refuse. An empty scalar is reported as an index out of range.
    EXPECT_EQ(empty->getValueAsString(&result, &length, 0), QVLINK_ERROR_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(lastError().text, "Attempt to access an empty scalar element 'str'");
    std::unique_ptr<FieldImpl> bytes = element("bytes");
    // The opposite order to getValueAsBool: "bytes" has no text form either, yet the index error
    // is the one reported.
    EXPECT_EQ(bytes->getValueAsString(&result, &length, 1), k_ARG);
    EXPECT_EQ(lastError().text, "Attempt to access non-zero index '1' on scalar element 'bytes'");

    std::unique_ptr<FieldImpl> values = element("i32s");
    ASSERT_EQ(values->setValueInt32(3, FieldImpl::k_APPEND), 0);
    std::int64_t value = 0;
    EXPECT_EQ(values->getValueAsInt64(&value, 0), 0);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(values->getValueAsInt64(&value, 1), QVLINK_ERROR_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(lastError().text,
              "Attempt to access out of range index '1' on array element 'i32s' which has 1 "
              "value(s).");
    // A refused getter leaves the caller's variable as it was, so the 3 from the successful read
    // is still there.
    EXPECT_EQ(value, 3);

    // Bytes have no text form.
    std::unique_ptr<FieldImpl> byteArrays = element("bytess");
    // Gives the array one value without a setter, since byte arrays take none. Index 0 then
    // exists, and the refusal that follows can only come from the type.
    ASSERT_EQ(byteArrays->resize(1), 0);
    EXPECT_EQ(text(*byteArrays),
              "error 262156: Attempt to access value of element 'bytess'(type: 'Bytearray') as "
              "'String' type.");
}

TEST(FieldImplGetters, TextsLiveWhereTheySay)
{
    // Converted values share the thread's scratch buffer; a stored text is
    // returned from the element itself.
    std::unique_ptr<FieldImpl> first = element("i32");
    std::unique_ptr<FieldImpl> second = element("f64");
    std::unique_ptr<FieldImpl> stored = element("str");
    ASSERT_EQ(first->setValueInt32(12, 0), 0);
    ASSERT_EQ(second->setValueFloat64(-0.25, 0), 0);
    ASSERT_EQ(stored->setValueString("kept", 0), 0);
    const char* a;
    const char* b;
    const char* c;
    std::size_t length;
    ASSERT_EQ(first->getValueAsString(&a, &length, 0), 0);
    EXPECT_EQ(a, ValueConversionUtil::scratchBuffer());
    EXPECT_STREQ(a, "12");
    ASSERT_EQ(second->getValueAsString(&b, &length, 0), 0);
    // The second conversion returned the same address, so `a` now reads the text of the FLOAT64
    // and the "12" is gone. Callers have to copy a converted text before they convert another on
    // the same thread.
    EXPECT_EQ(b, a);
    EXPECT_STREQ(a, "-0.250000");
    ASSERT_EQ(stored->getValueAsString(&c, &length, 0), 0);
    EXPECT_NE(c, a);
    // A further conversion after `c` was taken shows that a stored text does not change when the
    // scratch buffer is reused. The length 2 checked below belongs to this "12", not to "kept".
    ASSERT_EQ(first->getValueAsString(&a, &length, 0), 0);
    EXPECT_STREQ(c, "kept");
    EXPECT_EQ(length, 2u);

    // The longest number text fits.
    ASSERT_EQ(second->setValueFloat64(-std::numeric_limits<double>::max(), 0), 0);
    ASSERT_EQ(second->getValueAsString(&b, &length, 0), 0);
    // Minus sign, 309 digits before the point, the point and six decimals: 1 + 309 + 1 + 6 = 317.
    // The scratch buffer needs room for these and the terminating NUL.
    EXPECT_EQ(length, 317u);
    EXPECT_EQ(std::strlen(b), length);
}

TEST(FieldImplGetters, ElementsAndNames)
{
    FieldImpl s(schema().s.get(), false);
    FieldImpl* items = nullptr;
    ASSERT_EQ(s.getElement(&items, Name("items")), 0);
    FieldImpl* item = nullptr;
    ASSERT_EQ(items->appendElement(&item), 0);
    // Any pointer other than null and `item` serves as the start value, so the comparison with
    // `item` proves that the getter wrote the result.
    IElement* got = reinterpret_cast<IElement*>(&s);
    EXPECT_EQ(items->getValueAsElement(&got, 0), 0);
    EXPECT_EQ(got, item);
    EXPECT_EQ(items->getValueAsElement(&got, 1), QVLINK_ERROR_INDEX_OUT_OF_RANGE);
    // Unlike the value getters, this one clears its result on a refusal: `got` still held `item`
    // from the call before.
    EXPECT_EQ(got, nullptr);

    // A single complex element is no array; a simple one no element.
    got = &s;
    // "s" is a sequence but not an array, so it has no element at index 0. The message asks for an
    // 'Array' here, while a simple element is refused as no 'Element'. `got` is pointed at
    // something again before each call, so that its clearing can be seen.
    EXPECT_EQ(s.getValueAsElement(&got, 0), k_CONVERSION);
    EXPECT_EQ(lastError().text, "Attempt to access value of element 's'(type: 'S') as 'Array' type.");
    EXPECT_EQ(got, nullptr);
    std::unique_ptr<FieldImpl> number = element("i32");
    ASSERT_EQ(number->setValueInt32(1, 0), 0);
    got = &s;
    EXPECT_EQ(number->getValueAsElement(&got, 0), k_CONVERSION);
    EXPECT_EQ(lastError().text,
              "Attempt to access value of element 'i32'(type: 'Int32') as 'Element' type.");
    EXPECT_EQ(got, nullptr);

    // Names: an item of an array of choices its own, a single choice its
    // present alternative's.
    FieldImpl* choices = nullptr;
    ASSERT_EQ(s.getElement(&choices, Name("chs")), 0);
    FieldImpl* choiceItem = nullptr;
    ASSERT_EQ(choices->appendElement(&choiceItem), 0);
    // Choosing q makes the item's own name differ from the name of its alternative, so the two
    // lookups below cannot be confused.
    ASSERT_EQ(choiceItem->setElementString(Name("q"), "text", true), 0);
    Name name;
    // Asked through the array, the item answers with the name of its definition, "chs". Asked
    // directly, the same item answers with "q", the alternative that is present.
    EXPECT_EQ(choices->getValueAsName(&name, 0), 0);
    EXPECT_EQ(name, Name("chs"));
    EXPECT_EQ(choiceItem->getValueAsName(&name, 0), 0);
    EXPECT_EQ(name, Name("q"));
    std::unique_ptr<FieldImpl> noAlternative = element("ch");
    // A choice without an alternative is of the right type but has nothing to name, so it is
    // reported as empty and not as a type mismatch.
    EXPECT_EQ(noAlternative->getValueAsName(&name, 0), QVLINK_ERROR_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(lastError().text, "Attempt to access an empty scalar element 'ch'");
}

TEST(FieldImplNamedSetters, CreateConvertAndRefuse)
{
    FieldImpl s(schema().s.get(), false);
    EXPECT_EQ(s.setElementString(Name("i32"), "0x10", true), 0);
    // The lookup accepts the alternate name, but the sub-element made is the one defined as "f64",
    // and that is the name its definition gives below.
    EXPECT_EQ(s.setElementFloat32(Name("f64_alias"), 0.5f, true), 0);
    EXPECT_EQ(s.numElements(), 2u);
    IElement* child = nullptr;
    // The position counts the sub-elements that are present, not the members of the schema: "i32"
    // has index 3 in the definition but is number 0 here, and "f64" is number 1.
    ASSERT_EQ(s.getElementAt(&child, 0), 0);
    EXPECT_EQ(text(*child), "16");
    ASSERT_EQ(s.getElementAt(&child, 1), 0);
    EXPECT_EQ(child->definition()->name(), Name("f64"));
    EXPECT_EQ(text(*child), "0.500000");

    // Overwrite replaces the value.
    EXPECT_EQ(s.setElementInt64(Name("i32"), 17, true), 0);
    ASSERT_EQ(s.getElementAt(&child, 0), 0);
    EXPECT_EQ(text(*child), "17");

    // A call that must be refused. It refers to the shared `s`, so all rows run against an element
    // that already holds "i32" and "f64".
    struct Case {
        int line;
        std::function<int()> call;
        int code;
        const char* text;
    };
    const Case refusals[] = {
        {__LINE__, [&s] { return s.setElementInt32(Name("nothing"), 1, true); }, k_NOT_FOUND,
         "Attempt to access unknown sub-element 'nothing' on element 's'"},
        {__LINE__, [&s] { return s.setElementString(Name("bool"), "maybe", true); }, k_ARG,
         "Fail converting to BOOL: maybe"},
        {__LINE__, [&s] { return s.setElementFloat64(Name("f32"), 1.0, true); }, k_CONVERSION,
         "Cannot convert to Float32 type."},
        {__LINE__, [&s] { return s.setElementChar(Name("byte_alias"), 'x', true); },
         k_CONVERSION, "Attempt to set value of element 'byte'(type: 'Byte')."},
        {__LINE__, [&s] { return s.setElementFromName(Name("e_alias"), Name("BID"), true); },
         k_CONVERSION, "Enumeration type could not be found for BID"},
    };
    for (const Case& c : refusals) {
        markError();
        // The count is taken anew for each row. The members named in the rows are not present yet,
        // so a setter that made the sub-element before converting would raise the count.
        const std::uint32_t before = s.numElements();
        EXPECT_EQ(c.call(), c.code) << "line " << c.line;
        EXPECT_EQ(lastError().text, c.text) << "line " << c.line;
        // No sub-element is made for a refused value.
        EXPECT_EQ(s.numElements(), before) << "line " << c.line;
    }
    // The sub-element's own parts are kept.
    EXPECT_EQ(s.setElementDatetime(Name("date"), k_FULL, true), 0);
    // The third sub-element present; the refused calls above added none, or "date" would have
    // moved on. From the full date-time it keeps the date and the offset.
    ASSERT_EQ(s.getElementAt(&child, 2), 0);
    EXPECT_EQ(text(*child), "2021-03-04+01:00");

    // On an array; on a simple element every name is unknown.
    std::unique_ptr<FieldImpl> array = element("items");
    // An array holds items and has no sub-elements of its own, so even "v", which each item does
    // have, is an illegal access and not an unknown name.
    EXPECT_EQ(array->setElementInt32(Name("v"), 1, true), QVLINK_ERROR_ILLEGAL_ACCESS);
    EXPECT_EQ(lastError().text, "Attempt to access sub-element('v') on array element 'items'");
    std::unique_ptr<FieldImpl> simple = element("i32");
    EXPECT_EQ(simple->setElementInt32(Name("v"), 1, true), k_NOT_FOUND);
    EXPECT_EQ(lastError().text, "Attempt to access unknown sub-element 'v' on element 'i32'");

    // An array sub-element has its first value set: none yet is refused.
    EXPECT_EQ(s.setElementInt32(Name("i32s"), 4, true), QVLINK_ERROR_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(lastError().text,
              "Attempt to set out of range index '0' on array element 'i32s' that has 0 value(s).");
    // Fetched by name to append to it directly, since the named setters set value 0 and do not
    // append.
    FieldImpl* values = nullptr;
    ASSERT_EQ(s.getElement(&values, Name("i32s")), 0);
    ASSERT_EQ(values->setValueInt32(1, FieldImpl::k_APPEND), 0);
    ASSERT_EQ(values->setValueInt32(2, FieldImpl::k_APPEND), 0);
    // The text goes through the same conversion to INT32 as on a scalar and replaces only the
    // first value; the 2 behind it stays.
    EXPECT_EQ(s.setElementString(Name("i32s"), "5", true), 0);
    EXPECT_EQ(text(*values, 0), "5");
    EXPECT_EQ(text(*values, 1), "2");
}

TEST(FieldImplNamedSetters, AChoiceTakesTheRequestedAlternative)
{
    FieldImpl s(schema().s.get(), false);
    FieldImpl* choice = nullptr;
    ASSERT_EQ(s.getElement(&choice, Name("ch")), 0);
    ASSERT_EQ(choice->setElementInt32(Name("p"), 3, true), 0);
    // The text is stored in the alternative it was converted for.
    ASSERT_EQ(choice->setElementString(Name("q"), "text", true), 0);
    IElement* alternative = nullptr;
    ASSERT_EQ(choice->getChoice(&alternative), 0);
    EXPECT_EQ(alternative->definition()->name(), Name("q"));
    EXPECT_EQ(text(*alternative), "text");
    // Taking q removed p. A choice holds at most one alternative, so the count stays at 1 after
    // two successful calls.
    EXPECT_EQ(choice->numElements(), 1u);

    // Without overwrite the present alternative is kept.
    EXPECT_EQ(choice->setElementInt32(Name("p"), 4, false), k_NOT_FOUND);
    EXPECT_EQ(lastError().text, "Subfield named q already set in current element ch");
    ASSERT_EQ(choice->getChoice(&alternative), 0);
    EXPECT_EQ(text(*alternative), "text");
}

// The refusal of a second value without overwrite is logged at ERROR under
// its own category (the logger manager is process-wide: a child process).
TEST(FieldImplNamedSetters, WithoutOverwriteAnExistingSubElementIsRefusedAndLogged)
{
    testing_support::runInChild([] {
        // Has to exist before the first call, so that it catches the log record the refusal
        // writes.
        testing_support::LogCapture capture;
        FieldImpl s(schema().s.get(), false);
        // Without overwrite a setter may still create: it is refused only when the sub-element is
        // already there, as in the next call.
        EXPECT_EQ(s.setElementInt32(Name("i32"), 1, false), 0);
        EXPECT_EQ(s.setElementInt32(Name("i32"), 2, false), k_NOT_FOUND);
        EXPECT_EQ(lastError().text, "Subfield named i32 already set in current element s");
        // Exactly one record is expected, so the successful call must log nothing under this
        // category. The text is the same as that of the last error.
        EXPECT_THAT(capture.observer().namedMessagesOf("qvlink.FieldImpl.makeAndSetValueImpl"),
                    ::testing::ElementsAre(
                        "ERROR Subfield named i32 already set in current element s"));
        IElement* child = nullptr;
        ASSERT_EQ(s.getElementAt(&child, 0), 0);
        EXPECT_EQ(text(*child), "1");
        EXPECT_EQ(s.setElementInt32(Name("i32"), 2, true), 0);
        // `child` was fetched before this overwrite and is not fetched again, so the new value is
        // written into the existing sub-element and pointers to it stay usable.
        EXPECT_EQ(text(*child), "2");
    });
}

TEST(FieldImplConstants, StoredOnlyByEnumerations)
{
    const ConstantListImpl* levels = schema().member("e")->typeDefinition()->enumeration();
    // The constant belongs to the schema's list and is used here by pointer, so nothing has to be
    // freed.
    const ConstantImpl* high = levels->findConstant(Name("HIGH"));
    std::unique_ptr<FieldImpl> e = element("e");
    EXPECT_EQ(e->setValueFromConstant(high, 0), 0);
    EXPECT_EQ(text(*e), "HIGH");
    std::unique_ptr<FieldImpl> es = element("es");
    EXPECT_EQ(es->setValueFromConstant(high, FieldImpl::k_APPEND), 0);
    // A constant follows the same index rules as other values: with one value stored, index 3 is
    // refused and the array keeps its single value.
    EXPECT_EQ(es->setValueFromConstant(high, 3), QVLINK_ERROR_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(es->numValues(), 1u);

    // The constant's own value plays no part: HIGH holds an INT32 of 9, yet "i32" refuses it like
    // the others. The messages are those the ordinary setters give for a kind the type does not
    // take.
    const struct {
        const char* member;
        const char* text;
    } refusals[] = {
        {"bool", "Cannot convert to Bool type."},
        {"c", "Cannot convert to Char type."},
        {"i32", "Cannot convert to Int32 type."},
        {"i64", "Cannot convert to Int64 type."},
        {"f32", "Cannot convert to Float32 type."},
        {"f64", "Cannot convert to Float64 type."},
        {"str", "Cannot convert to String type."},
        {"date", "Cannot convert to DATE type."},
        {"time", "Cannot convert to TIME type."},
        {"dt", "Cannot convert to DATETIME type."},
        {"byte", "Attempt to set value of element 'byte'(type: 'Byte')."},
        {"seq", "Attempt to set value of element 'seq'(type: 'Item')."},
    };
    for (const auto& refusal : refusals) {
        std::unique_ptr<FieldImpl> other = element(refusal.member);
        EXPECT_EQ(other->setValueFromConstant(high, 0), k_CONVERSION) << refusal.member;
        EXPECT_EQ(lastError().text, refusal.text);
        EXPECT_TRUE(other->isNull()) << refusal.member;
    }

    // The integer form finds the constant the same way.
    EXPECT_EQ(e->setEnumerationInt(5), 0);
    EXPECT_EQ(text(*e), "LOW");
    std::unique_ptr<FieldImpl> side = element("side");
    EXPECT_EQ(side->setEnumerationInt(1), 0);
    EXPECT_EQ(text(*side), "ASK");
    // With two constants the positions end at 1, so 2 finds nothing. This call reports that as -2,
    // while setValueInt32 with the same number returns k_CONVERSION.
    EXPECT_EQ(side->setEnumerationInt(2), -2);
}

}  // namespace
}  // namespace qvlink::fieldImplConversionsTest
