// The navigator over a self-describing event (events written by the
// platform simulator's event writer): one element per known field id in
// the order of first occurrence, unknown ids left out with a throttled
// log line, lookups by name and position with their error texts, refused
// value requests, and the print forms.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/threads/schedulerclock.h"
#include "groups/api/ticks/eventheader.h"
#include "groups/api/wire/timecache.h"
#include "include/qvlink/qvlink.h"
#include "src/common/errorutil.h"
#include "src/common/name.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/ticks/unorderedindexedselfdescnavigatorelementimpl.h"
#include "testing/childprocess.h"
#include "testing/elementtrees.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "testing/logcapture.h"

namespace qvlink::selfDescNavigatorTest {

using Bytes = std::vector<unsigned char>;

// The events of `fieldLists` (Python lists of the writer's field
// dictionaries), each a whole self-describing event.
std::vector<Bytes> events(const std::vector<std::string>& fieldLists)
{
    // One script prints every event, so a single Python run serves all the lists. The field texts
    // are pasted into it as they stand and must be valid Python expressions.
    std::string script = "import sys\nsys.path.insert(0, '" + std::string(QV_TESTING_DIR) +
                         "/platformsim')\nfrom psim import events\n";
    for (const std::string& fields : fieldLists) {
        script += "print(events.plain_event({'format': 0, 'eventId': 5, 'fields': " + fields +
                  "}).hex())\n";
    }
    std::string output;
    EXPECT_TRUE(testing_support::runPython(script, &output)) << output;
    std::vector<Bytes> result;
    std::istringstream in(output);
    std::string line;
    // Each line is the hex form of one event, in the order of the lists, so the result at an index
    // belongs to the list at that index.
    while (std::getline(in, line)) {
        const std::string bytes = testing_support::bytesFromHex(line);
        result.emplace_back(bytes.begin(), bytes.end());
    }
    // An ASSERT can't be used in a function that returns a value, so a failed run still returns,
    // perhaps with too few events. That is why the callers assert the size before they index.
    EXPECT_EQ(fieldLists.size(), result.size()) << output;
    return result;
}

// Joins a result code and its description into one text, such as "0x5000b Index '0' out of
// bounds.", so that one comparison covers both. Pass it the result of the call just made, before
// another failure can replace the description.
std::string lastError(int rc)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%x ", unsigned(rc));
    return code + std::string(qvlink_getLastErrorDescription(rc));
}

// M: SEQUENCE { A: INT32 (id 11), B: STRING (id 12), C: FLOAT64 (id 13) }.
struct Schema {
    testing_support::ElementSchema d_schema;
    const SchemaFieldDefImpl* d_message;

    Schema()
    {
        testing_support::ElementSchema& s = d_schema;
        // The last number of each field is the id that ties it to a record in an event. Ids 9 and
        // 10, used in a test below, are absent here on purpose, so they stand for unknown fields.
        SchemaTypeDefImpl* type =
            s.complex("MType", {{"A", s.simple(DataType::INT32), false, 0, false, 11},
                                {"B", s.simple(DataType::STRING), false, 0, false, 12},
                                {"C", s.simple(DataType::FLOAT64), false, 0, false, 13}});
        d_message = s.root("M", type);
    }
};

// A failed read comes back as its error text instead of a value, so a comparison with the expected
// value fails and shows the reason.
std::string text(const IElement& element)
{
    const char* value = nullptr;
    std::size_t length = 0;
    const int rc = element.getValueAsString(&value, &length, 0);
    return rc == 0 ? std::string(value, length) : lastError(rc);
}

// An id met twice keeps its first position and takes the later record;
// ids the type does not know are left out, logged at most once a minute
// with the count of the lines skipped.
TEST(SelfDescNavigatorTest, OneElementPerKnownIdInOrderOfFirstOccurrence)
{
    // In the first event, id 12 comes first and again later, 11 stands between, and 9 and 10 are
    // unknown. What remains is B at position 0 with the later value "second", then A at position 1
    // with 5.
    const std::vector<Bytes> data = events(
        {"[{'id': 12, 'type': 11, 'value': 'first'}, {'id': 9, 'type': 4, 'value': 1},"
         " {'id': 11, 'type': 4, 'value': 5}, {'id': 12, 'type': 11, 'value': 'second'},"
         " {'id': 10, 'type': 4, 'value': 1}]",
         "[{'id': 9, 'type': 4, 'value': 1}]"});
    ASSERT_EQ(2u, data.size());
    // The time source is replaced through a static function, so the test runs in a child process
    // to keep that change away from the other tests.
    testing_support::runInChild([&] {
        testing_support::LogCapture capture;
        foundation::ManualSchedulerClock clock(foundation::TimeInterval(1700000000, 0));
        // Must come before the first navigator, because constructing one already writes the log
        // lines whose times are checked below.
        api::TimeCache::setTimeSourceForTesting(&clock);
        const Schema schema;
        const UnorderedIndexedSelfDescNavigatorElementImpl navigator(api::EventHeader(data[0].data()),
                                                                     schema.d_message);
        ASSERT_EQ(2u, navigator.numElements());
        IElement* element = nullptr;
        ASSERT_EQ(0, navigator.getElementAt(&element, 0));
        EXPECT_STREQ("B", element->definition()->name().string());
        EXPECT_EQ("second", text(*element));
        ASSERT_EQ(0, navigator.getElementAt(&element, 1));
        EXPECT_STREQ("A", element->definition()->name().string());
        EXPECT_EQ("5", text(*element));
        // Lookup by name gives the very element that lookup by position gave, not an equal one.
        EXPECT_EQ(element, navigator.findElement(Name("A")));

        // At 59 seconds the minute since the first line is not yet over, so this navigator's
        // unknown id is only counted. The further 2 seconds make 61, and the next navigator logs
        // again.
        clock.advance(foundation::TimeInterval(59, 0));
        const UnorderedIndexedSelfDescNavigatorElementImpl again(api::EventHeader(data[1].data()),
                                                                 schema.d_message);
        EXPECT_EQ(0u, again.numElements());
        clock.advance(foundation::TimeInterval(2, 0));
        const UnorderedIndexedSelfDescNavigatorElementImpl later(api::EventHeader(data[1].data()),
                                                                 schema.d_message);
        // The clock is a local of this block, so it is taken out of use before it goes away.
        api::TimeCache::setTimeSourceForTesting(nullptr);
        // The count runs across ids and navigators. Id 9 logs at once with 0 skipped; id 10 of the
        // same event is the first line skipped and id 9 at 59 seconds the second, so the line at
        // 61 seconds reports 2.
        EXPECT_EQ((std::vector<std::string>{
                      "DEBUG Schema definition for 'M' does not contain field with id '9' Events "
                      "skipped since last log: 0",
                      "DEBUG Schema definition for 'M' does not contain field with id '9' Events "
                      "skipped since last log: 2"}),
                  capture.observer().namedMessagesOf("UnorderedIndexedSelfDescNavigatorElementImpl"));
    });
}

// Without records: nothing to find, yet not null; every value request is
// refused with its word.
TEST(SelfDescNavigatorTest, EmptyEventAndValueRequests)
{
    const std::vector<Bytes> data = events({"[]"});
    ASSERT_EQ(1u, data.size());
    const Schema schema;
    const UnorderedIndexedSelfDescNavigatorElementImpl navigator(api::EventHeader(data[0].data()),
                                                                 schema.d_message);
    EXPECT_EQ(0u, navigator.numElements());
    EXPECT_FALSE(navigator.isNull());
    // The sequence itself counts as one value even when it holds no elements.
    EXPECT_EQ(1u, navigator.numValues());
    EXPECT_FALSE(navigator.isArray());
    EXPECT_TRUE(navigator.isReadOnly());
    EXPECT_EQ(DataType::SEQUENCE, navigator.datatype());
    EXPECT_EQ(schema.d_message, navigator.definition());
    IElement* element = nullptr;
    // A failed lookup by position leaves the caller's pointer as it was, which the null check
    // after it relies on.
    EXPECT_EQ("0x5000b Index '0' out of bounds.", lastError(navigator.getElementAt(&element, 0)));
    EXPECT_EQ(nullptr, element);
    EXPECT_EQ("0x3 Attempt to getChoice on non-choice element 'M'",
              lastError(navigator.getChoice(&element)));

    // The word is given by each caller because it does not always follow the method's name: a
    // request for an element is refused as 'Array'.
    const auto refusal = [](const char* word) {
        return std::string("0x4000c Attempt to access value of element 'M'(type: 'MType') as '") +
               word + "' type.";
    };
    // These only give the calls somewhere to write. Every request is refused, so they stay without
    // a value and none is read.
    bool b;
    char c;
    std::int32_t i32;
    std::int64_t i64;
    float f32;
    double f64;
    HighPrecisionDatetime dt;
    const char* s;
    std::size_t length;
    Name name;
    EXPECT_EQ(refusal("Bool"), lastError(navigator.getValueAsBool(&b, 0)));
    EXPECT_EQ(refusal("bool"), lastError(navigator.getValueAsChar(&c, 0)));
    EXPECT_EQ(refusal("Int32"), lastError(navigator.getValueAsInt32(&i32, 0)));
    // Index 1 lies beyond the single value, yet the answer is the same refusal as for index 0: the
    // type is refused whatever the index.
    EXPECT_EQ(refusal("Int64"), lastError(navigator.getValueAsInt64(&i64, 1)));
    EXPECT_EQ(refusal("Float32"), lastError(navigator.getValueAsFloat32(&f32, 0)));
    EXPECT_EQ(refusal("Float64"), lastError(navigator.getValueAsFloat64(&f64, 0)));
    EXPECT_EQ(refusal("Datetime"), lastError(navigator.getValueAsDatetime(&dt, 0)));
    EXPECT_EQ(refusal("String"), lastError(navigator.getValueAsString(&s, &length, 0)));
    EXPECT_EQ(refusal("Array"), lastError(navigator.getValueAsElement(&element, 0)));
    EXPECT_EQ(refusal("Name"), lastError(navigator.getValueAsName(&name, 0)));
}

// Names outside the type and names the event lacks, with and without
// their texts; a lookup by text interns the text.
TEST(SelfDescNavigatorTest, LookupsByNameAndText)
{
    const std::vector<Bytes> data =
        events({"[{'id': 11, 'type': 4, 'value': 5}, {'id': 12, 'type': 11, 'value': 'x'}]"});
    ASSERT_EQ(1u, data.size());
    const Schema schema;
    const UnorderedIndexedSelfDescNavigatorElementImpl navigator(api::EventHeader(data[0].data()),
                                                                 schema.d_message);
    IElement* element = nullptr;
    // Both failures share one code and differ in the text: "x" is no field of the type, while "C"
    // is a field for which this event has no record.
    EXPECT_EQ("0x6000d Name 'x' not a sub-element of element 'M'.",
              lastError(navigator.lookupElement(&element, Name("x"), true)));
    EXPECT_EQ("0x6000d Attempt to access unavailable sub-element 'C'of element 'M'.",
              lastError(navigator.lookupElement(&element, Name("C"), true)));
    EXPECT_EQ(nullptr, element);

    // Plants a known error to see whether it survives. With false as the last argument,
    // lookupElement returns its code without recording an error, and findElement just returns
    // null, so "before" must still be there at the end.
    ErrorUtil::setError(7, "before");
    EXPECT_EQ(QVLINK_ERROR_ITEM_NOT_FOUND, navigator.lookupElement(&element, Name("C"), false));
    EXPECT_EQ(QVLINK_ERROR_ITEM_NOT_FOUND, navigator.lookupElement(&element, "x", false));
    EXPECT_EQ(nullptr, navigator.findElement(Name("C")));
    EXPECT_EQ(nullptr, navigator.findElement(Name("x")));
    EXPECT_STREQ("before", qvlink_getLastErrorDescription(7));

    // Lookup by text and lookup by Name reach the same element object.
    ASSERT_EQ(0, navigator.lookupElement(&element, "B", true));
    EXPECT_EQ(element, navigator.findElement(Name("B")));
    EXPECT_EQ("x", text(*element));

    // The text must not be interned anywhere else in this program, or the first check fails. The
    // lookup then misses, but the text stays in the name table all the same, so lookups by text
    // add to the table even when nothing is found.
    const char* fresh = "selfDescNavigatorTestNeverInternedBefore";
    EXPECT_FALSE(NameTable::instance().find(fresh).first);
    EXPECT_EQ(QVLINK_ERROR_ITEM_NOT_FOUND, navigator.lookupElement(&element, fresh, false));
    EXPECT_TRUE(NameTable::instance().find(fresh).first);
}

// The print forms: one line per element at 4 blanks per level, or all on
// one line; an indented one-line print begins with level x |spaces|
// blanks.
TEST(SelfDescNavigatorTest, PrintsEachElementInOrder)
{
    const std::vector<Bytes> data =
        events({"[{'id': 11, 'type': 4, 'value': 5}, {'id': 12, 'type': 11, 'value': 'x'}]"});
    ASSERT_EQ(1u, data.size());
    const Schema schema;
    const UnorderedIndexedSelfDescNavigatorElementImpl navigator(api::EventHeader(data[0].data()),
                                                                 schema.d_message);
    // A fresh stream for each print keeps one form's output from running into the next.
    const auto print = [&](int level, int spaces) {
        std::ostringstream out;
        navigator.print(out, level, spaces);
        return out.str();
    };
    // C has no record in the event and is left out, not printed as empty.
    EXPECT_EQ("M = {\n    A = 5\n    B = \"x\"\n}\n", print(0, 4));
    // At level 1 with 4 spaces the outer lines start with 1 x 4 = 4 blanks and the elements, one
    // level deeper, with 2 x 4 = 8.
    EXPECT_EQ("    M = {\n        A = 5\n        B = \"x\"\n    }\n", print(1, 4));
    EXPECT_EQ("M = { A = 5 B = \"x\" }", print(0, -1));
    // A negative number of spaces selects the one-line form, which ends without a line break. Here
    // the indent is 2 x 1 = 2 blanks, and it stands only at the front.
    EXPECT_EQ("  M = { A = 5 B = \"x\" }", print(2, -1));
}

}  // namespace qvlink::selfDescNavigatorTest
