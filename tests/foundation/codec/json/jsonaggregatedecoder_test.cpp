// The JSON walk over self-describing values: the forms of each element
// type with their limits, the messages of every level innermost first,
// the depth limit (objects count, arrays do not) on texts that Python's
// json module writes, arrays made present by the make-present flag, null
// for nullable members and nillable items, and untagged members that lead
// into each other.

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/codec/json/jsonaggregatedecoder.h"
#include "testing/judge.h"
#include "tests/foundation/codec/aggregatetext_testschema.h"

namespace json_aggregate_test {
namespace {

using namespace aggregate_text_test;

using qvlink::foundation::JsonAggregateDecoder;
using qvlink::foundation::JsonDecoderOptions;
using qvlink::foundation::selfdesc::ErrorAttributes;

struct Decoded {
    int rc;
    std::string log;
    Aggregate value;
};

Decoded decode(const std::string& text, const char* record = "Root", bool makePresent = true,
               int maxDepth = 32)
{
    Decoded result{0, "", Aggregate(makeSchema(), record)};
    AggregateRaw view = result.value.aggregateRaw();
    view.setMakePresentFlag(makePresent);
    JsonDecoderOptions options;
    options.setMaxDepth(maxDepth);
    options.setSkipUnknownElements(false);
    std::istringstream stream(text);
    JsonAggregateDecoder decoder;
    result.rc = decoder.decode(stream.rdbuf(), &view, options);
    result.log = std::string(decoder.loggedMessages());
    return result;
}

std::string sequenceFailure(const std::string& name)
{
    return "Could not decode sequence, error decoding element or bad element name '" + name +
           "' \n";
}

TEST(JsonAggregateDecoderTest, ScalarFormsAndTheirLimits)
{
    struct Case {
        const char* member;  // name and JSON value
        bool accepted;
        const char* field;
        std::string expected;  // the value as text, when accepted
    };
    const Case cases[] = {
        // The least INT and SHORT are those types' unset values, which the
        // getters convert as unset: only their acceptance is checked.
        {"\"i\":-2147483648", true, "i", ""},
        {"\"i\":2147483647", true, "i", "2147483647"},
        {"\"i\":2147483648", false, "i", ""},
        {"\"i\":-2147483649", false, "i", ""},
        {"\"i\":1.5", false, "i", ""},
        {"\"i\":+1", false, "i", ""},
        {"\"i\":1e2", true, "i", "100"},
        {"\"i\":-0", true, "i", "0"},
        {"\"i\":\"1\"", false, "i", ""},
        {"\"c\":65", true, "c", "A"},
        {"\"c\":-128", true, "c", std::string(1, char(-128))},
        {"\"c\":128", false, "c", ""},
        {"\"c\":\"A\"", false, "c", ""},
        {"\"s\":-32768", true, "s", ""},
        {"\"s\":-32767", true, "s", "-32767"},
        {"\"s\":32768", false, "s", ""},
        {"\"l\":-9223372036854775808", true, "l", "-9223372036854775808"},
        {"\"l\":9223372036854775808", false, "l", ""},
        {"\"b\":true", true, "b", "true"},
        {"\"b\":\"true\"", false, "b", ""},
        {"\"b\":1", false, "b", ""},
        {"\"str\":\"a\\u00e9\\n\"", true, "str", "a\xc3\xa9\n"},
        {"\"str\":5", false, "str", ""},
        {"\"dt\":\"2024-02-29\"", true, "dt", ""},
        {"\"dt\":\"2023-02-29\"", false, "dt", ""},
        // 17 characters between the quotes: longer than a date token may be.
        {"\"dt\":\"2024-02-29+00:00000\"", false, "dt", ""},
        {"\"tm\":\"10:20:30.123456\"", true, "tm", ""},
        {"\"dtm\":\"2024-01-02T03:04:05\"", true, "dtm", ""},
        {"\"ni\":null", true, "ni", ""},
        {"\"i\":null", false, "i", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        const Decoded d = decode(std::string("{") + c.member + "}");
        if (!c.accepted) {
            EXPECT_NE(0, d.rc);
            EXPECT_EQ(sequenceFailure(c.field), d.log);
            continue;
        }
        ASSERT_EQ(0, d.rc) << d.log;
        if (!c.expected.empty()) {
            const Aggregate field = d.value.field(c.field);
            if (std::string(c.field) == "c") {
                EXPECT_EQ(c.expected, std::string(1, field.asChar()));
            }
            else if (std::string(c.field) == "b") {
                EXPECT_TRUE(field.asBool());
            }
            else if (std::string(c.field) == "l") {
                EXPECT_EQ(c.expected, std::to_string(field.asInt64()));
            }
            else if (std::string(c.field) == "i" || std::string(c.field) == "s") {
                EXPECT_EQ(c.expected, std::to_string(field.asInt()));
            }
            else {
                EXPECT_EQ(c.expected, field.asString());
            }
        }
    }
    EXPECT_TRUE(decode("{\"ni\":null}").value.field("ni").isNull());
    EXPECT_FALSE(decode("{\"ni\":3}").value.field("ni").isNull());
    const Decoded time = decode("{\"tm\":\"10:20:30.123456\"}");
    EXPECT_EQ(123, time.value.field("tm").asTime().millisecond());
    EXPECT_EQ(456, time.value.field("tm").asTime().microsecond());
}

TEST(JsonAggregateDecoderTest, EachLevelAddsItsMessageInnermostFirst)
{
    const Decoded bad = decode("{\"a\":{\"b\":\"x\"}}");
    EXPECT_NE(0, bad.rc);
    EXPECT_EQ(sequenceFailure("b") + sequenceFailure("a"), bad.log);

    struct Case {
        const char* text;
        std::string log;
    };
    const Case cases[] = {
        {"{\"zz\":1}", "Unknown element 'zz' found\n"},
        {"{\"ia\":[[1],[2]]}", "Erroneous token found instead of array element\n" +
                                   sequenceFailure("ia")},
        {"{\"ch\":{\"n\":1,\"m\":\"x\"}}",
         "Could not decode choice, missing terminator '}'\n" + sequenceFailure("ch")},
        {"{\"ch\":{\"FIELD_0\":1}}", "Unknown element 'FIELD_0' found\n" + sequenceFailure("ch")},
        {"{\"e\":\"\"}", "Error reading enumeration value\n" + sequenceFailure("e")},
        {"{\"e\":\"X\"}",
         "Could not decode Enum String, value not allowed \"\"X\"\"\n" + sequenceFailure("e")},
        {"{\"e\":1}", "Error reading enumeration value\n" + sequenceFailure("e")},
        {"{\"a\":[1]}", "Could not decode sequence, missing starting '{'\n" + sequenceFailure("a")},
        {"[1]", "Could not decode sequence, missing starting '{'\n"},
        {"", "Error advancing to the first token. Expecting a '{' or '[' as the first character\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Decoded d = decode(c.text);
        EXPECT_NE(0, d.rc);
        EXPECT_EQ(c.log, d.log);
    }
}

TEST(JsonAggregateDecoderTest, OnlyContainersDecodeAtTheTop)
{
    Aggregate scalar(makeSchema(), "Root");
    AggregateRaw view = scalar.field("i").aggregateRaw();
    JsonAggregateDecoder decoder;
    std::istringstream stream("{}");
    EXPECT_NE(0, decoder.decode(stream.rdbuf(), &view, JsonDecoderOptions()));
    EXPECT_EQ("The object being decoded must be a Sequence, Choice, or Array type\n",
              decoder.loggedMessages());
}

TEST(JsonAggregateDecoderTest, ValuesOfEveryContainerKind)
{
    const Decoded d = decode(
        "{\"ia\":[1,2,3],\"ca\":\"QUI=\",\"sa\":[\"x\",\"y\"],\"e\":\"C\",\"ea\":[\"A\",\"B\"],"
        "\"a\":{\"b\":4,\"x\":\"in\"},\"t\":[{\"b\":1},{}],\"ch\":{\"m\":\"sel\"},"
        "\"cha\":[{\"n\":1},{\"p\":{\"b\":2}}],\"FIELD_2\":7} trailing text");
    ASSERT_EQ(0, d.rc) << d.log;
    const Aggregate& v = d.value;
    EXPECT_EQ(3, v.field("ia").aggregateRaw().length());
    EXPECT_EQ(3, v.field({"ia", 2}).asInt());
    EXPECT_EQ(2, v.field("ca").aggregateRaw().length());
    EXPECT_EQ('A', v.field({"ca", 0}).asChar());
    EXPECT_EQ('B', v.field({"ca", 1}).asChar());
    EXPECT_EQ("y", v.field({"sa", 1}).asString());
    EXPECT_EQ(2, v.field("e").asInt());
    EXPECT_EQ("C", v.field("e").asString());
    EXPECT_EQ(1, v.field({"ea", 0}).asInt());
    EXPECT_EQ("in", v.field({"a", "x"}).asString());
    EXPECT_EQ(2, v.field("t").aggregateRaw().length());
    EXPECT_EQ(1, v.field({"t", 0, "b"}).asInt());
    EXPECT_EQ("sel", v.field({"ch", "m"}).asString());
    EXPECT_EQ(2, v.field({"cha", 1, "p", "b"}).asInt());
    // FIELD_2 addresses the field at index 2, the SHORT "s".
    EXPECT_EQ(7, v.field("s").asInt());
}

TEST(JsonAggregateDecoderTest, EmptyArraysArePresentOnlyWithTheMakePresentFlag)
{
    EXPECT_FALSE(decode("{\"ia\":[]}", "Root", true).value.field("ia").isNull());
    EXPECT_TRUE(decode("{\"ia\":[]}", "Root", false).value.field("ia").isNull());
    EXPECT_TRUE(decode("{}", "Root", true).value.field("ia").isNull());
    // A repeated array is refilled from its first item.
    const Decoded again = decode("{\"ia\":[1,2,3],\"ia\":[9]}");
    ASSERT_EQ(0, again.rc);
    EXPECT_EQ(1, again.value.field("ia").aggregateRaw().length());
    EXPECT_EQ(9, again.value.field({"ia", 0}).asInt());
}

TEST(JsonAggregateDecoderTest, NillableArraysKeepNullItemsAsMade)
{
    const Decoded d = decode("{\"na\":[1,null,3]}");
    ASSERT_EQ(0, d.rc) << d.log;
    EXPECT_EQ(3, d.value.field("na").aggregateRaw().length());
    EXPECT_EQ(3, d.value.field({"na", 2}).asInt());
    EXPECT_NE(0, decode("{\"ia\":[1,null]}").rc);
}

TEST(JsonAggregateDecoderTest, ObjectsCountTowardsTheDepthAndArraysDoNot)
{
    // Python's json module writes the nested objects: n levels of Nest
    // through "n", and the same through one-item arrays of "k".
    std::string output;
    ASSERT_TRUE(testing_support::runPython(
        "import json\n"
        "def nest(n, key, wrap):\n"
        "    v = {'v': n}\n"
        "    for i in range(n - 1):\n"
        "        v = {key: [v] if wrap else v}\n"
        "    return json.dumps(v, separators=(',', ':'))\n"
        "for n in (32, 33):\n"
        "    print(nest(n, 'n', False))\n"
        "    print(nest(n, 'k', True))\n",
        &output))
        << output;
    const auto lines = testing_support::splitLines(output);
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ(0, decode(lines[0][0], "Nest").rc);
    EXPECT_EQ(0, decode(lines[1][0], "Nest").rc);
    const Decoded deep = decode(lines[2][0], "Nest");
    EXPECT_NE(0, deep.rc);
    EXPECT_EQ(0u, deep.log.find("Maximum allowed decoding depth reached: 33\n")) << deep.log;
    EXPECT_NE(0, decode(lines[3][0], "Nest").rc);
    EXPECT_EQ("Maximum allowed decoding depth reached: 1\n",
              decode("{}", "Nest", true, 0).log);
}

TEST(JsonAggregateDecoderTest, UntaggedMembersFollowThePathTheirNameWasFoundOn)
{
    // Looked up again at each level, "a" would lead from CycS into CycR and
    // back for ever; the decode follows the path found in CycS.
    const Decoded d = decode("{\"a\":5}", "CycS");
    ASSERT_EQ(0, d.rc) << d.log;
    EXPECT_EQ(5, aggregate_text_test::cycPathValue(d.value.aggregateRaw()));
    EXPECT_NE(0, decode("{\"zz\":5}", "CycS").rc);
}

TEST(JsonAggregateDecoderTest, AMemberNumberIntoACycleOfUntaggedRecordsFails)
{
    // "FIELD_0000" names the unnamed member 0 of CycS and of CycR alike, so
    // looked up at each level it leads from one into the other for ever.
    const Decoded d = decode("{\"FIELD_0000\":5}", "CycS");
    EXPECT_NE(0, d.rc);
    EXPECT_NE(std::string::npos,
              d.log.find("Element 'FIELD_0000' leads round a cycle of untagged members\n"))
        << d.log;
    // Member 1 (T) ends the walk: T has no member 1.
    const Decoded t = decode("{\"FIELD_0001\":5}", "CycS");
    EXPECT_NE(0, t.rc);
    EXPECT_EQ(std::string::npos, t.log.find("cycle")) << t.log;
}

}  // namespace
}  // namespace json_aggregate_test
