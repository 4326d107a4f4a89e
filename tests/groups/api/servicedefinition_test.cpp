// The service-definition records: every member description against the
// record tables (id, name and its length, content, multiplicity, default,
// formatting mode), the lookups and visits of the record protocol, the
// choice of constant values, the two enumerations, and copies, assignments
// and resets with their allocators.

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/codec/xml/xmltextprinter.h"
#include "groups/api/messages/servicedefinition.h"
#include "testing/countingallocator.h"
#include "testing/servicedefinitionsamples.h"
#include "tests/groups/api/typetestutil.h"

namespace qvlink::servicedefinitionTest {
namespace {

namespace sd = qvlink::api::servicedef;
using testing_support::CountingAllocator;

// One expected table for one type. The function pointer in d_describe lets a plain array hold
// instantiations of a template for different types: each call produces the rows of its type as the
// code has them, and the test compares these with the rows cut out of d_rows.
struct RecordTable {
    const char* d_type;
    std::vector<std::string> (*d_describe)();
    // Compared with the number of rows that d_describe returns, not with the lines of d_rows. A
    // new member therefore needs both a higher count and a new row.
    int d_count;
    // One row per line, compared as exact text, so the spaces around the bars count. The last row
    // needs its newline too, because rowsOf stores a row only when it meets one.
    const char* d_rows;
};

// The members that sequence and choice types share.
const char k_TYPE_WITH_ELEMENTS[] = R"(
0 | name | string | one | empty | 0x20004
1 | status | Status | optional | null | 0x20000
2 | description | string | one | empty | 0x4
3 | property | Property | list | empty | 0x0
4 | element | Element | list | empty | 0x0
5 | constraint | ConstraintsList | optional | null | 0x0
)";

// Rows: id | name | content | multiplicity | default | formatting mode,
// transcribed from the record tables ("—": a nested record or choice in its
// own default state).
const RecordTable k_RECORDS[] = {
    {"ServiceDefinition", &api_test::describe<sd::ServiceDefinition>, 5, R"(
0 | name | string | one | empty | 0x20004
1 | version | string | one | empty | 0x20004
2 | service | Service | list | empty | 0x0
3 | schema | Schema | one | — | 0x0
4 | deprecated_dont_use | bool | optional | null | 0x4
)"},
    {"Service", &api_test::describe<sd::Service>, 25, R"(
0 | name | string | one | empty | 0x20004
1 | version | string | optional | null | 0x20004
2 | authorizationService | string | optional | null | 0x20004
3 | description | string | optional | null | 0x4
4 | operation | Operation | list | empty | 0x0
5 | event | Event | list | empty | 0x0
6 | property | Property | list | empty | 0x0
7 | defaultServiceId | int32 | optional | null | 0x1
8 | resolutionService | string | optional | null | 0x4
9 | initialValueSupported | bool | optional | null | 0x4
10 | subscriptionDataCachingScheme | string | optional | null | 0x4
11 | recapEventId | int32 | optional | null | 0x1
12 | wildCardSubscriptionSupport | string | optional | null | 0x4
13 | serviceVisibility | string | optional | null | 0x4
14 | publisherType | string | optional | null | 0x4
15 | contributionPricingSource | string | optional | null | 0x4
16 | publisherSupportsRecap | bool | one | false | 0x4
17 | authoritativeSourceSupportsRecap | bool | one | true | 0x4
18 | SubscriberResolutionServiceId | int32 | optional | null | 0x1
19 | publisherSubType | string | optional | null | 0x4
20 | PublisherResolutionServiceId | int32 | optional | null | 0x1
21 | isInfrastructureService | bool | one | false | 0x4
22 | isMetered | bool | one | false | 0x4
23 | appendMtrId | bool | one | false | 0x4
24 | persistentLastValueCache | bool | one | false | 0x4
)"},
    {"Operation", &api_test::describe<sd::Operation>, 12, R"(
0 | name | string | one | empty | 0x20004
1 | status | Status | optional | null | 0x20000
2 | serviceId | int32 | optional | null | 0x20001
3 | description | string | optional | null | 0x4
4 | request | string | one | empty | 0x4
5 | requestSelection | string | optional | null | 0x4
6 | response | string | optional | null | 0x4
7 | responseSelection | string | list | empty | 0x4
8 | isAuthorizationRequest | bool | optional | null | 0x4
9 | pivotElementName | string | optional | null | 0x4
10 | maxPivotElementsPerRequest | int64 | optional | null | 0x1
11 | timeout | int64 | optional | null | 0x1
)"},
    {"Event", &api_test::describe<sd::Event>, 7, R"(
0 | name | string | one | empty | 0x20004
1 | status | Status | optional | null | 0x20000
2 | eventType | string | one | empty | 0x20004
3 | description | string | optional | null | 0x4
4 | eventId | int64 | list | empty | 0x1
5 | property | Property | list | empty | 0x0
6 | cacheable | bool | one | true | 0x4
)"},
    {"Property", &api_test::describe<sd::Property>, 2, R"(
0 | name | string | one | empty | 0x20004
1 | value | string | one | empty | 0x20004
)"},
    {"Schema", &api_test::describe<sd::Schema>, 6, R"(
0 | name | string | optional | null | 0x20004
1 | version | string | optional | null | 0x20004
2 | simpleType | SimpleType | list | empty | 0x0
3 | sequenceType | SequenceType | list | empty | 0x0
4 | choiceType | ChoiceType | list | empty | 0x0
5 | enumerationType | EnumerationType | list | empty | 0x0
)"},
    {"SimpleType", &api_test::describe<sd::SimpleType>, 6, R"(
0 | name | string | one | empty | 0x20004
1 | status | Status | optional | null | 0x20000
2 | type | DataType | one | Boolean | 0x20000
3 | description | string | one | empty | 0x4
4 | property | Property | list | empty | 0x0
5 | constraint | ConstraintsList | optional | null | 0x0
)"},
    {"SequenceType", &api_test::describe<sd::SequenceType>, 6, k_TYPE_WITH_ELEMENTS},
    {"ChoiceType", &api_test::describe<sd::ChoiceType>, 6, k_TYPE_WITH_ELEMENTS},
    {"EnumerationType", &api_test::describe<sd::EnumerationType>, 5, R"(
0 | name | string | one | empty | 0x20004
1 | status | Status | optional | null | 0x20000
2 | type | DataType | one | Boolean | 0x20000
3 | description | string | one | empty | 0x4
4 | enumerator | Constant | list | empty | 0x0
)"},
    {"Element", &api_test::describe<sd::Element>, 15, R"(
0 | name | string | one | empty | 0x20004
1 | id | int64 | optional | null | 0x20001
2 | type | string | one | empty | 0x20004
3 | minOccurs | string | optional | null | 0x20004
4 | maxOccurs | string | optional | null | 0x20004
5 | status | Status | optional | null | 0x20000
6 | description | string | one | empty | 0x4
7 | alternateId | int64 | list | empty | 0x1
8 | alternateName | string | list | empty | 0x4
9 | property | Property | list | empty | 0x0
10 | deprecated_dont_use | bool | optional | null | 0x4
11 | nillable | bool | optional | null | 0x4
12 | fieldset | ElementFieldset | list | empty | 0x0
13 | cacheable | bool | one | true | 0x4
14 | cachedOnlyOnInitialPaint | bool | one | false | 0x4
)"},
    {"ElementFieldset", &api_test::describe<sd::ElementFieldset>, 2, R"(
0 | tag | string | one | empty | 0x20004
1 | name | string | one | empty | 0x20004
)"},
    {"ConstantsList", &api_test::describe<sd::ConstantsList>, 5, R"(
0 | name | string | one | empty | 0x20004
1 | status | Status | optional | null | 0x20000
2 | type | DataType | one | Boolean | 0x20000
3 | description | string | one | empty | 0x4
4 | constant | Constant | list | empty | 0x0
)"},
    {"Constant", &api_test::describe<sd::Constant>, 4, R"(
0 | name | string | one | empty | 0x20004
1 | status | Status | optional | null | 0x20000
2 | description | string | one | empty | 0x4
3 | value | ConstantValue | one | — | 0x0
)"},
    {"ConstraintsList", &api_test::describe<sd::ConstraintsList>, 1, R"(
0 | constraint | Constraint | list | empty | 0x0
)"},
    {"Constraint", &api_test::describe<sd::Constraint>, 2, R"(
0 | type | string | one | empty | 0x20004
1 | value | ConstantsList | one | — | 0x0
)"},
    // The choice: id | name | content | mode, each alternative selected on
    // a fresh value.
    {"ConstantValue", &api_test::describe<sd::ConstantValue>, 10, R"(
0 | Boolean | bool | 0x4
1 | Char | char | 0x1
2 | Date | DateTz | 0x0
3 | Datetime | DatetimeTz | 0x0
4 | Float32 | double | 0x0
5 | Float64 | double | 0x0
6 | Int32 | int64 | 0x1
7 | Int64 | int64 | 0x1
8 | String | string | 0x4
9 | Time | TimeTz | 0x0
)"},
    {"DataType", &api_test::describe<sd::DataType>, 12, R"(
0 | Boolean
1 | Char
2 | Date
3 | Datetime
4 | Decimal
5 | Float32
6 | Float64
7 | Int32
8 | Int64
9 | String
10 | Time
11 | Bytearray
)"},
    {"Status", &api_test::describe<sd::Status>, 4, R"(
0 | Active
1 | Deprecated
2 | Inactive
3 | PendingDeprecation
)"},
};

// Cuts a table text into its lines. Empty lines are dropped, which removes the one that a raw
// literal starts with when its text begins below the opening parenthesis: "\n0 | name\n" gives the
// single row "0 | name". Characters after the last newline are not returned.
std::vector<std::string> rowsOf(const char* text)
{
    std::vector<std::string> rows;
    std::string line;
    for (const char* p = text; *p; ++p) {
        if (*p == '\n') {
            if (!line.empty()) {
                rows.push_back(line);
            }
            // Cleared for empty and stored lines alike, so that the next row starts from nothing.
            line.clear();
        }
        else {
            line += *p;
        }
    }
    return rows;
}

TEST(ServiceDefinitionRecordsTest, MembersMatchTheRecordTables)
{
    // Types are independent of each other here: the checks are EXPECTs, so a mismatch in one table
    // still lets the following ones run.
    for (const RecordTable& table : k_RECORDS) {
        // Both checks below are the same source lines for each type. The trace adds the type's
        // name to a failure message, which would otherwise not tell which table differs.
        SCOPED_TRACE(table.d_type);
        const std::vector<std::string> rows = table.d_describe();
        EXPECT_EQ(static_cast<std::size_t>(table.d_count), rows.size());
        // Compares whole vectors, so the order of the members is checked along with their content.
        EXPECT_EQ(rowsOf(table.d_rows), rows);
    }
}

// Every description: exact name length, empty annotation, found by its id
// and by its exact name, nothing at -1 and n.
template <class T>
void expectLookups()
{
    SCOPED_TRACE(T::TYPE_NAME);
    // Ids have to run from 0 to NUM_ATTRIBUTES - 1 without gaps, as each one in that range must
    // find a description that carries the same id.
    for (int id = 0; id < T::NUM_ATTRIBUTES; ++id) {
        const api::AttributeInfo* info = T::lookupAttributeInfo(id);
        // The description is dereferenced below, so a null one has to end the function. ASSERT
        // returns from this helper only, and the caller goes on with the next type; it also
        // requires the helper to return void.
        ASSERT_NE(nullptr, info);
        EXPECT_EQ(id, info->d_id);
        EXPECT_EQ(static_cast<int>(std::strlen(info->d_name_p)), info->d_nameLength);
        EXPECT_STREQ("", info->d_annotation_p);
        // Compares pointers, not contents: the lookup by name must lead to the very description
        // that the lookup by id returned. This also shows that no earlier member of the type
        // answers to the same name.
        EXPECT_EQ(info, T::lookupAttributeInfo(info->d_name_p, info->d_nameLength));
    }
    EXPECT_EQ(nullptr, T::lookupAttributeInfo(-1));
    // NUM_ATTRIBUTES is one past the last id. For Element, with 15 members, 14 is the last one
    // found and 15 gives null.
    EXPECT_EQ(nullptr, T::lookupAttributeInfo(T::NUM_ATTRIBUTES));
}

TEST(ServiceDefinitionRecordsTest, Lookups)
{
    // The sixteen record types, listed by hand. Nothing ties this list to k_RECORDS, so a new
    // record type has to be entered in both. ConstantValue and the two enumerations are not
    // records with attributes and appear only in the table.
    expectLookups<sd::ServiceDefinition>();
    expectLookups<sd::Service>();
    expectLookups<sd::Operation>();
    expectLookups<sd::Event>();
    expectLookups<sd::Property>();
    expectLookups<sd::Schema>();
    expectLookups<sd::SimpleType>();
    expectLookups<sd::SequenceType>();
    expectLookups<sd::ChoiceType>();
    expectLookups<sd::EnumerationType>();
    expectLookups<sd::Element>();
    expectLookups<sd::ElementFieldset>();
    expectLookups<sd::ConstantsList>();
    expectLookups<sd::Constant>();
    expectLookups<sd::ConstraintsList>();
    expectLookups<sd::Constraint>();

    // Names are exact: case, length and prefix all count.
    const api::AttributeInfo* subscriber =
        sd::Service::lookupAttributeInfo("SubscriberResolutionServiceId", 29);
    ASSERT_NE(nullptr, subscriber);
    EXPECT_EQ(18, subscriber->d_id);
    // The text has the same 29 characters apart from the case of the first one, so neither the
    // length nor the remaining letters can explain the null result; only an exact comparison of
    // case does.
    EXPECT_EQ(nullptr, sd::Service::lookupAttributeInfo("subscriberResolutionServiceId", 29));

    const api::AttributeInfo* id = sd::Element::lookupAttributeInfo("id", 2);
    ASSERT_NE(nullptr, id);
    EXPECT_EQ(1, id->d_id);
    // The same mode as in row 1 of the Element table, read here from the description itself.
    EXPECT_EQ(0x20001, id->d_formattingMode);
    EXPECT_EQ(0, sd::Element::lookupAttributeInfo("name", 4)->d_id);
    // Each text misses a real member of Element in its own way: "Id" and "Name" by case at the
    // right length, "nam" by being a mere prefix, and "names" by having a whole name as its
    // prefix.
    for (const char* text : {"Id", "nam", "names", "Name"}) {
        EXPECT_EQ(nullptr,
                  sd::Element::lookupAttributeInfo(text, static_cast<int>(std::strlen(text))))
            << text;
    }
    EXPECT_EQ(4, sd::SequenceType::lookupAttributeInfo("element", 7)->d_id);
    EXPECT_EQ(4, sd::ChoiceType::lookupAttributeInfo("element", 7)->d_id);
    EXPECT_EQ(0x4, sd::ServiceDefinition::lookupAttributeInfo(4)->d_formattingMode);
    // Ids of ServiceDefinition end at 4, so 5 is the first one without a description.
    EXPECT_EQ(nullptr, sd::ServiceDefinition::lookupAttributeInfo(5));
}

TEST(ServiceDefinitionRecordsTest, VisitsStopAtTheFirstFailure)
{
    sd::Element element;
    std::vector<int> seen;
    // The visitor is a generic lambda because the members have different types and it is
    // instantiated for each of them. It returns 7 at id 2, a value that differs from both success
    // and the -1 of a failed lookup, so the result can only be the visitor's own.
    const int rc = element.accessAttributes([&](const auto&, const api::AttributeInfo& info) {
        seen.push_back(info.d_id);
        return info.d_id == 2 ? 7 : 0;
    });
    EXPECT_EQ(7, rc);
    // Ids 0 to 2 were visited in order. The member that failed is included, and none of 3 to 14
    // followed.
    EXPECT_EQ((std::vector<int>{0, 1, 2}), seen);

    // Emptied so that it can serve as a call detector: the next two visitors push an entry if they
    // run at all, and the list must still be empty after both.
    seen.clear();
    // Element has ids 0 to 14, so 15 names no member. The result must be -1 although the visitor
    // itself would have returned 0.
    EXPECT_EQ(-1, element.manipulateAttribute(
                      [&](auto&, const api::AttributeInfo&) {
                          seen.push_back(0);
                          return 0;
                      },
                      15));
    // The member is called "type", so the capital letter makes this an unknown name. The visit by
    // name fails in the same way as the visit by id.
    EXPECT_EQ(-1, element.accessAttribute(
                      [&](const auto&, const api::AttributeInfo&) {
                          seen.push_back(0);
                          return 0;
                      },
                      "Type", 4));
    EXPECT_TRUE(seen.empty());

    // A modifying visit by name reaches the member itself.
    EXPECT_EQ(0, element.manipulateAttribute(
                     [](auto& member, const api::AttributeInfo&) {
                         // The visitor is compiled for every member type of Element, including
                         // numbers and arrays that take no text. The constexpr condition drops the
                         // assignment for those types; with a plain if the lambda would not
                         // compile. decay_t removes the reference from the parameter's type before
                         // the comparison.
                         if constexpr (std::is_same_v<std::decay_t<decltype(member)>,
                                                      api::String>) {
                             member = "Int64";
                         }
                         return 0;
                     },
                     "type", 4));
    // Read back through the record's accessor, which shows that the visitor was handed the member
    // and not a copy of it.
    EXPECT_EQ("Int64", element.type());
}

TEST(ServiceDefinitionRecordsTest, RecordDefaults)
{
    const sd::Service service;
    EXPECT_TRUE(service.authoritativeSourceSupportsRecap());
    // The other five flags that Service holds with multiplicity one. They are joined into a single
    // condition, so one flag that starts out true fails the check without being named.
    EXPECT_FALSE(service.publisherSupportsRecap() || service.isInfrastructureService() ||
                 service.isMetered() || service.appendMtrId() ||
                 service.persistentLastValueCache());
    EXPECT_TRUE(sd::Event().cacheable());
    const sd::Element element;
    EXPECT_TRUE(element.cacheable());
    EXPECT_FALSE(element.cachedOnlyOnInitialPaint());
    EXPECT_EQ(sd::DataType::Boolean, sd::SimpleType().type());
    EXPECT_EQ(sd::DataType::Boolean, sd::EnumerationType().type());
    const sd::Constraint constraint;
    EXPECT_TRUE(constraint.type().empty());
    // The nested record is built with its own defaults: its type is Boolean and, below, its list
    // of constants is empty.
    EXPECT_EQ(sd::DataType::Boolean, constraint.value().type());
    EXPECT_TRUE(constraint.value().constant().empty());
    // A constant starts without a chosen alternative; -1 is the selection id for that state. Such
    // a constant has no value to write until one of the make functions has been called.
    EXPECT_EQ(-1, sd::Constant().value().selectionId());
}

TEST(ConstantValueTest, Selections)
{
    // Declared outside the block so that it outlives the value, which keeps a pointer to it and
    // gives its memory back when destroyed.
    CountingAllocator allocator;
    {
        sd::ConstantValue value(&allocator);
        int calls = 0;
        // With nothing selected there is nothing to pass to the visitor: the visit itself reports
        // -1, and the 0 that the visitor would return plays no part.
        EXPECT_EQ(-1, value.accessSelection([&](const auto&, const api::SelectionInfo&) {
            ++calls;
            return 0;
        }));
        EXPECT_EQ(0, calls);

        // A text long enough to live outside the string object.
        value.makeString().assign(std::string(100, 's'));
        EXPECT_LT(0u, allocator.outstanding());
        // Selects String again while String is already selected. The call succeeds and the
        // alternative stays, but the 100 characters are gone, so selecting an alternative also
        // resets it.
        EXPECT_EQ(0, value.makeSelection(8));
        EXPECT_EQ(8, value.selectionId());
        EXPECT_TRUE(value.string().empty());

        // Fills the text once more, because the step before emptied it and the change to another
        // alternative must have memory to give back.
        value.string().assign(std::string(100, 's'));
        EXPECT_EQ(0, value.makeSelection(6));
        EXPECT_EQ(6, value.selectionId());
        // Moving from String to Int32 has to destroy the text object. If its storage were merely
        // reused for the integer, the block behind the 100 characters would still be counted.
        EXPECT_EQ(0u, allocator.outstanding());
        // A value other than the default, so that the failed selections below can be seen to leave
        // it alone.
        value.int32() = 42;

        // Alternatives have ids 0 to 9, so 10 is the first beyond them. On the other side the
        // first refused id is -2, because -1 is a valid argument with a meaning of its own.
        EXPECT_EQ(-1, value.makeSelection(10));
        EXPECT_EQ(-1, value.makeSelection(-2));
        EXPECT_EQ(-1, value.makeSelection("int32", 5));
        EXPECT_EQ(-1, value.makeSelection("Int3", 4));
        // After four refused selections both the alternative and its value are as they were. A
        // failed call must not reset the value first and look up the id afterwards.
        EXPECT_EQ(6, value.selectionId());
        EXPECT_EQ(42, value.int32());

        // Selecting -1 succeeds and returns the value to having no selection.
        EXPECT_EQ(0, value.makeSelection(-1));
        EXPECT_EQ(-1, value.selectionId());

        EXPECT_EQ(0, value.makeSelection("Int32", 5));
        EXPECT_EQ(6, value.selectionId());
        // Zero and not the earlier 42: an alternative selected after a reset starts from its
        // default and does not inherit old bytes.
        EXPECT_EQ(0, value.int32());
    }

    // The default value of every alternative when selected, in its XML text.
    const auto text = [](const auto& item, int mode) {
        std::ostringstream out;
        foundation::XmlTextPrinter::print(out, item, mode);
        return out.str();
    };
    sd::ConstantValue value;
    // Starts from true, so the false below must come from the selection and cannot be a value that
    // was there before.
    value.makeBoolean(true);
    value.makeSelection(0);
    EXPECT_FALSE(value.boolean());
    value.makeSelection(1);
    EXPECT_EQ(0, value.charValue());
    value.makeSelection(2);
    // The default date is the first day of year 1 at offset zero.
    EXPECT_EQ("0001-01-01+00:00", text(value.date(), 0));
    value.makeSelection(4);
    EXPECT_EQ(0.0, value.float32());
    value.makeSelection(9);
    // The default time prints with hour 24, not 00. Code that compares times must not take the
    // default for an ordinary midnight written as 00:00.
    EXPECT_EQ("24:00:00.000000+00:00", text(value.time(), 0));

    // Selecting Datetime twice keeps it and resets it to its default.
    value.makeDatetime(foundation::DatetimeTz(foundation::Datetime(2024, 3, 5, 14, 7, 9), 60));
    EXPECT_EQ(0, value.makeSelection("Datetime", 8));
    EXPECT_EQ(3, value.selectionId());
    // The offset of 60 minutes is reset together with the date and time, hence +00:00.
    EXPECT_EQ("0001-01-01T24:00:00.000000+00:00", text(value.datetime(), 0));

    // Int32 holds a 64-bit integer, through copies as well.
    value.makeInt32(std::int64_t(3000000000LL));
    const sd::ConstantValue copy(value);
    EXPECT_EQ(6, copy.selectionId());
    EXPECT_EQ(std::int64_t(3000000000LL), copy.int32());
    // A copy of the copy, to show that the number survives a second step.
    EXPECT_EQ(std::int64_t(3000000000LL), sd::ConstantValue(copy).int32());
}

TEST(ServiceDefinitionEnumerationsTest, FromIntFromStringToString)
{
    // Starts at a value that none of the calls below produces, so a successful conversion is
    // visible.
    sd::DataType::Value type = sd::DataType::Char;
    EXPECT_EQ(0, sd::DataType::fromInt(&type, 11));
    EXPECT_EQ(sd::DataType::Bytearray, type);
    // Valid integers are 0 to 11. A refused one returns -1 and leaves the target as it was, which
    // the check after the two calls proves with the earlier Bytearray.
    EXPECT_EQ(-1, sd::DataType::fromInt(&type, 12));
    EXPECT_EQ(-1, sd::DataType::fromInt(&type, -1));
    EXPECT_EQ(sd::DataType::Bytearray, type);
    EXPECT_EQ(0, sd::DataType::fromString(&type, "Int32", 5));
    EXPECT_EQ(7, type);
    // None of these is an exact name: two differ in case, one is cut short, and "Int32 " has a
    // trailing space, which is not trimmed.
    for (const char* text : {"int32", "Int3", "Int32 ", "bytearray"}) {
        EXPECT_EQ(-1, sd::DataType::fromString(&type, text, static_cast<int>(std::strlen(text))))
            << text;
        EXPECT_EQ(sd::DataType::Int32, type);
    }
    EXPECT_STREQ("Bytearray", sd::DataType::toString(sd::DataType::Bytearray));
    EXPECT_STREQ("String", sd::DataType::toString(static_cast<sd::DataType::Value>(9)));
    // An integer outside the enumeration has no text, and this is reported as a null pointer. A
    // caller has to test for it before using the result as a string.
    EXPECT_EQ(nullptr, sd::DataType::toString(static_cast<sd::DataType::Value>(12)));
    EXPECT_EQ(nullptr, sd::DataType::toString(static_cast<sd::DataType::Value>(-1)));

    sd::Status::Value status = sd::Status::Active;
    EXPECT_EQ(0, sd::Status::fromString(&status, "PendingDeprecation", 18));
    EXPECT_EQ(3, status);
    // "Pending" is only the first 7 of the 18 characters of a name, so it does not match. Together
    // with the refused 4 below it leaves status unchanged.
    EXPECT_EQ(-1, sd::Status::fromString(&status, "Pending", 7));
    EXPECT_EQ(-1, sd::Status::fromInt(&status, 4));
    EXPECT_EQ(sd::Status::PendingDeprecation, status);
    EXPECT_EQ(0, sd::Status::fromInt(&status, 1));
    EXPECT_STREQ("Deprecated", sd::Status::toString(status));
}

// Builds a sequence type whose parts allocate: a description of 40 characters and an array with
// one element. Types made with different names compare unequal, which lets the caller tell them
// apart after an assignment.
sd::SequenceType sequenceNamed(const char* name)
{
    sd::SequenceType type;
    type.name() = name;
    type.description() = std::string(40, 'd');
    // emplace_back returns a reference to the new element, so its name can be set in the same
    // statement.
    type.element().emplace_back().name() = "x";
    return type;
}

TEST(ServiceDefinitionRecordsTest, SchemaAssignmentReplacesEverything)
{
    sd::Schema source;
    // The source has two sequence types and nothing else. Its name, version and other lists stay
    // null or empty, and the assignment has to carry over these absences too.
    source.sequenceType().push_back(sequenceNamed("A"));
    source.sequenceType().push_back(sequenceNamed("B"));

    CountingAllocator allocator;
    sd::Schema target(&allocator);
    // The name is null at first. makeDefaultValue puts an empty string there and returns a
    // reference to it, which is then filled.
    target.name().makeDefaultValue().assign(std::string(40, 'n'));
    target.version().makeDefaultValue().assign("1.0");
    // Five entries against the two of the source, so the assignment has to shrink the array as
    // well as overwrite entries.
    for (const char* name : {"P", "Q", "R", "S", "T"}) {
        target.sequenceType().push_back(sequenceNamed(name));
    }
    target.simpleType().emplace_back().name() = "gone";
    target.enumerationType().emplace_back().name() = "gone";

    target = source;
    // Ends the test if the size is wrong, since the next lines index entries 0 and 1.
    ASSERT_EQ(2u, target.sequenceType().size());
    EXPECT_EQ(source.sequenceType()[0], target.sequenceType()[0]);
    EXPECT_EQ(source.sequenceType()[1], target.sequenceType()[1]);
    // A null in the source must clear a value in the target and not be skipped as if there were
    // nothing to copy.
    EXPECT_TRUE(target.name().isNull());
    EXPECT_TRUE(target.version().isNull());
    EXPECT_TRUE(target.simpleType().empty());
    EXPECT_TRUE(target.enumerationType().empty());
    EXPECT_EQ(source, target);
    // The helper returns a list of findings, and an empty one means that none were made. The
    // target has its own allocator and the source was built without it, so the assignment must
    // copy texts and arrays into the target's memory and not take over the source's.
    EXPECT_EQ(std::vector<std::string>(), api_test::findForeignMemory(target, allocator));

    // Assigning a record to itself changes nothing.
    const sd::Schema before(target);
    // *&target is the same object, so source and destination are one. An assignment that released
    // its old contents before copying would lose them here.
    target = *&target;
    EXPECT_EQ(before, target);
}

TEST(ServiceDefinitionRecordsTest, ResetEmptiesTheDefinition)
{
    sd::ServiceDefinition definition;
    definition.name() = "defs";
    definition.version() = "1.0";
    // Fills the first service and the schema with the shared sample, which gives reset nested data
    // to remove.
    testing_support::servicedefinitionsamples::buildMarketData(
        &definition.service().emplace_back(), &definition.schema());
    definition.service().emplace_back().name() = "//zelqor/other";
    definition.deprecated_dont_use().makeValue(true);

    // Resets one object in place; the checks below look at its direct members and at those of the
    // nested schema, which has to be reset in turn because it is a member with multiplicity one
    // and cannot become null.
    definition.reset();
    EXPECT_TRUE(definition.name().empty());
    EXPECT_TRUE(definition.version().empty());
    EXPECT_TRUE(definition.service().empty());
    EXPECT_TRUE(definition.schema().name().isNull());
    EXPECT_TRUE(definition.schema().version().isNull());
    EXPECT_TRUE(definition.schema().simpleType().empty());
    EXPECT_TRUE(definition.schema().sequenceType().empty());
    EXPECT_TRUE(definition.schema().choiceType().empty());
    EXPECT_TRUE(definition.schema().enumerationType().empty());
    EXPECT_TRUE(definition.deprecated_dont_use().isNull());
    // The checks above tell which member kept something. This one compares the whole with a
    // freshly built definition.
    EXPECT_EQ(sd::ServiceDefinition(), definition);
}

TEST(ServiceDefinitionRecordsTest, CopiesTakeEveryTextAndArrayFromTheirAllocator)
{
    // Built without the counting allocator, so any of its memory that turned up in the copies
    // below would be foreign there.
    sd::ServiceDefinition source;
    testing_support::servicedefinitionsamples::buildMarketData(&source.service().emplace_back(),
                                                               &source.schema());
    // Texts long enough to need memory of their own everywhere they occur.
    source.name() = std::string(40, 'n');

    CountingAllocator allocator;
    {
        // The block ends the life of both the copy and the service before the final count, while
        // the allocator, declared outside, is still there to receive their memory.
        const sd::ServiceDefinition copy(source, &allocator);
        EXPECT_EQ(source, copy);
        EXPECT_EQ(std::vector<std::string>(), api_test::findForeignMemory(copy, allocator));
        // Shows that the copy really drew on this allocator. Without it, the zero at the end would
        // also be reached by a copy that had not used the allocator at all.
        EXPECT_LT(0u, allocator.outstanding());

        sd::Service service(&allocator);
        // The other way to copy: the service already exists and has its allocator, and the
        // assignment must keep to it.
        service = source.service()[0];
        EXPECT_EQ(source.service()[0], service);
        EXPECT_EQ(std::vector<std::string>(), api_test::findForeignMemory(service, allocator));
    }
    // Everything taken for the copy and the assigned service has been given back.
    EXPECT_EQ(0u, allocator.outstanding());
}

}  // namespace
}  // namespace qvlink::servicedefinitionTest
