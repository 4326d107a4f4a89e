// Test messages filled from JSON and XML text: the self-describing record
// derived from a message type (element types, shared records and
// enumerations, recursion, refused types), and the replay of decoded text
// into a builder, both roads, recorded call by call: sequences pushed even
// when left out, arrays touched as each road decides, empty choices
// refused, date and time parts, enumerations by name, and the first
// refusal of the builder ending the replay.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/selfdesc/elemtype.h"
#include "foundation/selfdesc/schema.h"
#include "src/common/errorutil.h"
#include "src/common/name.h"
#include "src/messagebuilding/messageformatterimpl.h"
#include "src/messagebuilding/schemarecordutil.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/services/serviceimpl.h"
#include "src/services/testutil.h"
#include "tests/src/messagebuilding/recordingbuilder.h"

namespace qvlink::messageFormatterTextTest {
namespace {

using foundation::selfdesc::ElemType;
using foundation::selfdesc::RecordDef;
using foundation::selfdesc::Schema;
using recordingBuilder::RecordingBuilder;

using Calls = std::vector<std::string>;

// Elements are optional by their minOccurs of 0, so texts may leave them out. A max of "unbounded"
// makes an array.
std::string element(const char* name, const char* type, const char* max = "1")
{
    return std::string("<element name=\"") + name + "\" type=\"" + type +
           "\" minOccurs=\"0\" maxOccurs=\"" + max + "\"/>";
}

// The event's name doubles as the name of its message type, so a type of that name must stand in
// the schema part of the document.
std::string event(const char* name, int id)
{
    return std::string("<event name=\"") + name + "\" eventType=\"" + name + "\"><eventId>" +
           std::to_string(id) + "</eventId></event>";
}

// Constants are written as Int32 values, so this suits enumeration types declared with Int32.
std::string enumerator(const char* name, const char* value)
{
    return std::string("<enumerator name=\"") + name + "\"><value><Int32>" + value +
           "</Int32></value></enumerator>";
}

// One event per message type of the tests.
std::string document()
{
    // Color lists its constants as B, A, C with the values 7, 3, 1, so that list order differs
    // from both name and value order. The enumeration called Root takes the name that the
    // conversion gives its top record. Inner, Pick and Wrap have no event and are reached through
    // other types.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
           "<ServiceDefinition name=\"d\" version=\"1\"><service name=\"//t/fmt\" "
           "version=\"1.0.0\">" +
           event("Msg", 1) + event("Scalars", 2) + event("Shared", 3) + event("Colors", 4) +
           event("Self", 5) + event("Dec", 6) + event("RootEnum", 7) + event("Nested", 8) +
           event("Choices", 9) + event("DeepDec", 10) + event("NoConstants", 11) +
           "</service><schema name=\"s\" version=\"1\">"
           "<sequenceType name=\"Inner\">" + element("v", "Int32") + "</sequenceType>"
           "<choiceType name=\"Pick\">" + element("n", "Int32") + element("m", "String") +
           "</choiceType>"
           "<enumerationType name=\"Color\" type=\"Int32\">" + enumerator("B", "7") +
           enumerator("A", "3") + enumerator("C", "1") + "</enumerationType>"
           "<enumerationType name=\"Root\" type=\"Int32\">" + enumerator("X", "1") +
           "</enumerationType>"
           "<enumerationType name=\"Empty\" type=\"Int32\"></enumerationType>"
           "<sequenceType name=\"Msg\">" + element("seq", "Inner") + element("b", "Boolean") +
           element("c", "Char") + element("cs", "Char", "unbounded") + element("i", "Int32") +
           element("l", "Int64") + element("d", "Float64") + element("s", "String") +
           element("e", "Color") + element("t", "Time") + element("dtm", "Datetime") +
           element("dt", "Date") + element("ia", "Int32", "unbounded") +
           element("seqs", "Inner", "unbounded") + "</sequenceType>"
           "<sequenceType name=\"Scalars\">" + element("b", "Boolean") + element("i", "Int32") +
           element("s", "String", "unbounded") + "</sequenceType>"
           "<sequenceType name=\"Shared\">" + element("x", "Inner") + element("y", "Inner") +
           element("z", "Inner", "unbounded") + "</sequenceType>"
           "<sequenceType name=\"Colors\">" + element("p", "Color") + element("q", "Color") +
           "</sequenceType>"
           "<sequenceType name=\"Self\">" + element("v", "Int32") + element("next", "Self") +
           "</sequenceType>"
           "<sequenceType name=\"Dec\">" + element("v", "Int32") + element("x", "Decimal") +
           "</sequenceType>"
           "<sequenceType name=\"DeepDec\">" + element("w", "Dec") + "</sequenceType>"
           "<sequenceType name=\"RootEnum\">" + element("r", "Root") + "</sequenceType>"
           "<sequenceType name=\"NoConstants\">" + element("v", "Int32") +
           element("e", "Empty") + "</sequenceType>"
           "<sequenceType name=\"Wrap\">" + element("items", "Inner", "unbounded") +
           "</sequenceType>"
           "<sequenceType name=\"Nested\">" + element("w", "Wrap") + "</sequenceType>"
           "<sequenceType name=\"Choices\">" + element("x", "Int32") + element("ch", "Pick") +
           element("after", "Int32") + "</sequenceType>"
           "</schema></ServiceDefinition>";
}

// Parsed once and kept for the whole run, so the definitions handed out stay valid. If parsing
// fails, the pointer is null and the error text is in the failed check.
const std::shared_ptr<ServiceImpl>& service()
{
    static const std::shared_ptr<ServiceImpl> made = [] {
        const std::string text = document();
        std::shared_ptr<ServiceImpl> result;
        // EXPECT is used because the lambda returns a value, which a fatal assertion would not
        // allow.
        const int rc = TestUtil::deserializeService(&result, text.data(), text.size());
        EXPECT_EQ(0, rc) << ErrorUtil::errorInfo()->text;
        return result;
    }();
    return made;
}

// Gives null when the service did not load. convert dereferences the result, so it needs a loaded
// service and a known name.
const SchemaFieldDefImpl* definition(const char* name)
{
    return service() ? service()->eventDefinition(Name(name)) : nullptr;
}

// The schema of a message type, or the text the conversion threw.
std::shared_ptr<Schema> convert(const char* type, std::string* failure)
{
    // On a throw the half-built schema is dropped and null returned, with the reason in failure.
    // On success failure is left as it was.
    auto schema = std::make_shared<Schema>();
    try {
        SchemaRecordUtil::buildTestMessageSchema(schema.get(), *definition(type));
    }
    catch (const SchemaRecordUtil::Exception& e) {
        *failure = e.what();
        return nullptr;
    }
    return schema;
}

TEST(SchemaRecordUtilTest, RecordsFromMessageTypes)
{
    std::string failure;
    // Stops the test here if the service did not load, before convert would dereference a null
    // definition.
    ASSERT_TRUE(definition("Msg"));
    const auto scalars = convert("Scalars", &failure);
    ASSERT_TRUE(scalars) << failure;
    // The top record is named Root, whatever the message type is called.
    const RecordDef* root = scalars->lookupRecord("Root");
    // Fatal, since the field lookups below need all three fields to exist.
    ASSERT_EQ(3, root->numFields());
    EXPECT_EQ(ElemType::BOOL, root->field(0).type());
    EXPECT_EQ(ElemType::INT, root->field(1).type());
    EXPECT_EQ(ElemType::STRING_ARRAY, root->field(2).type());
    EXPECT_STREQ("s", root->field(2).name());
    // Not nullable, although the element has minOccurs 0.
    EXPECT_FALSE(root->field(0).isNullable());

    // Three fields use Inner, yet there are just two records, Root and Inner. A single sequence
    // becomes a LIST and an unbounded one a TABLE.
    const auto shared = convert("Shared", &failure);
    ASSERT_TRUE(shared) << failure;
    EXPECT_EQ(2, shared->numRecords());
    const RecordDef* inner = shared->lookupRecord("Inner");
    const RecordDef* sharedRoot = shared->lookupRecord("Root");
    EXPECT_EQ(ElemType::LIST, sharedRoot->field(0).type());
    EXPECT_EQ(ElemType::LIST, sharedRoot->field(1).type());
    EXPECT_EQ(ElemType::TABLE, sharedRoot->field(2).type());
    for (int i = 0; i < 3; ++i) {
        // Comparing pointers shows that the fields share one record definition and not equal
        // copies.
        EXPECT_EQ(inner, sharedRoot->field(i).recordConstraint());
    }

    // Ids in constant-list order, whatever the constants' values.
    const auto colors = convert("Colors", &failure);
    ASSERT_TRUE(colors) << failure;
    ASSERT_EQ(1, colors->numEnumerations());
    const auto* color = colors->lookupEnumeration("Color");
    EXPECT_EQ(0, color->lookupId("B"));
    EXPECT_EQ(1, color->lookupId("A"));
    EXPECT_EQ(2, color->lookupId("C"));
    // The second field refers to the same enumeration object, so Color is converted once for both
    // uses.
    EXPECT_EQ(color, colors->lookupRecord("Root")->field(1).enumerationConstraint());

    // Self refers to itself. It gets a record of its own name beside Root, and its next field
    // points back to that same record. That field is nullable, so a chain of values can end.
    const auto self = convert("Self", &failure);
    ASSERT_TRUE(self) << failure;
    const RecordDef* selfRecord = self->lookupRecord("Self");
    ASSERT_EQ(2, selfRecord->numFields());
    EXPECT_EQ(ElemType::LIST, selfRecord->field(1).type());
    EXPECT_TRUE(selfRecord->field(1).isNullable());
    EXPECT_EQ(selfRecord, selfRecord->field(1).recordConstraint());
}

TEST(SchemaRecordUtilTest, RefusedTypesAndClashes)
{
    struct Case {
        const char* type;
        const char* text;
    };
    // DeepDec reaches the decimal element through a nested sequence, and the refusal still comes
    // out with the same text. RootEnum fails because its enumeration has the name of the top
    // record. An enumeration without constants is refused as an unsupported type.
    const Case cases[] = {
        {"Dec", "Unsupported type found in schema: DECIMAL"},
        {"DeepDec", "Unsupported type found in schema: DECIMAL"},
        {"RootEnum", "Input schema has invalid structure"},
        {"NoConstants", "Unsupported type found in schema: ENUMERATION"},
    };
    for (const Case& c : cases) {
        std::string failure;
        EXPECT_FALSE(convert(c.type, &failure)) << c.type;
        EXPECT_EQ(c.text, failure) << c.type;
    }
    // Converting twice into one schema clashes on the second Root. The text differs from that of
    // RootEnum, where the clash arises within a single conversion.
    Schema schema;
    SchemaRecordUtil::buildTestMessageSchema(&schema, *definition("Scalars"));
    try {
        // Expected to throw. Reaching the next statement is itself the failure.
        SchemaRecordUtil::buildTestMessageSchema(&schema, *definition("Scalars"));
        ADD_FAILURE() << "a second Root was made";
    }
    catch (const SchemaRecordUtil::Exception& e) {
        EXPECT_STREQ("Error when parsing schema", e.what());
    }
    EXPECT_EQ("Unsupported type found in schema: BYTE",
              SchemaRecordUtil::unsupportedTypeText("BYTE"));
}

// What one formatting run left behind: its result, the error text and the builder calls in order.
struct Replay {
    int rc;
    std::string error;
    Calls calls;
};

// Runs one text through a new schema, builder and formatter, so runs share no calls. builderResult
// is handed to the recording builder, and a value other than 0 stands for a refusal.
Replay replay(const char* type, const std::string& text, bool json, int builderResult = 0)
{
    std::string failure;
    std::shared_ptr<Schema> schema = convert(type, &failure);
    EXPECT_TRUE(schema) << failure;
    auto builder = std::make_shared<RecordingBuilder>();
    builder->d_result = builderResult;
    MessageFormatterImpl formatter(builder, definition(type), schema);
    // The error text is state shared between runs. Clearing it first means the text read below
    // comes from this run and not from an earlier refusal.
    ErrorUtil::setError(0, "");
    Replay result;
    result.rc = json ? formatter.formatMessageJson(text.c_str())
                     : formatter.formatMessageXml(text.c_str());
    result.error = ErrorUtil::errorInfo()->text;
    result.calls = builder->d_calls;
    return result;
}

// What a Msg without a seq value replays: the single sequence is pushed and popped all the same.
// Entries are call, name and value parted by spaces, so a call without a value ends in a space.
const Calls k_SEQ_LEFT_OUT = {"pushElement seq ", "popElement <null> "};

// Puts the empty seq pair in front, as seq is the first element of Msg and is replayed before the
// others.
Calls withSeq(const Calls& calls)
{
    Calls result = {"pushElement seq ", "popElement <null> "};
    result.insert(result.end(), calls.begin(), calls.end());
    return result;
}

// Each case has one list of calls for both roads, so JSON and XML must decode to the same replay.
TEST(MessageFormatterTextTest, BothRoadsReplayInSchemaOrder)
{
    struct Case {
        const char* type;
        std::string json;
        std::string xml;
        Calls calls;
    };
    // In the second case the text gives i, b, seq, but the calls come as seq, b, i, the order of
    // the message type. A time alone gets the date 1-1-1, and .123456 splits into 123 milliseconds
    // and 456000000 picoseconds. Its parts 240 are 112 for the time and 128 for the fraction; a
    // date gives 7, and both without a fraction 119. A char array is base64 text: QUI= is A, B. An
    // array whose items are all empty leaves no calls, but one filled item brings the empty ones
    // back too.
    const std::vector<Case> cases = {
        {"Msg", "{}", "<m/>", k_SEQ_LEFT_OUT},
        {"Msg", "{\"i\":5,\"b\":true,\"seq\":{\"v\":2}}",
         "<anyName><i>5</i><b>true</b><seq><v>2</v></seq></anyName>",
         {"pushElement seq ", "setValueInt32 v 2", "popElement <null> ", "setValueBool b true",
          "setValueInt32 i 5"}},
        {"Msg", "{\"e\":\"B\",\"s\":\"x y\"}", "<m><e>B</e><s>x y</s></m>",
         withSeq({"setValueString s x y", "setValueString e B"})},
        {"Msg", "{\"t\":\"10:20:30.123456\"}", "<m><t>10:20:30.123456</t></m>",
         withSeq({"setValueDatetime t 1-1-1 ms123 ps456000000 parts240"})},
        {"Msg", "{\"dtm\":\"2024-01-02T03:04:05\",\"dt\":\"2024-02-29\"}",
         "<m><dtm>2024-01-02T03:04:05</dtm><dt>2024-02-29</dt></m>",
         withSeq({"setValueDatetime dtm 2024-1-2 ms0 ps0 parts119",
                  "setValueDatetime dt 2024-2-29 ms0 ps0 parts7"})},
        {"Msg", "{\"c\":65,\"cs\":\"QUI=\"}", "<m><c>65</c><cs>QUI=</cs></m>",
         withSeq({"setValueChar c A", "pushElement cs ", "appendValueChar <null> A",
                  "appendValueChar <null> B", "popElement <null> "})},
        {"Msg", "{\"ia\":[1,2]}", "<m><ia>1</ia><ia>2</ia></m>",
         withSeq({"pushElement ia ", "appendValueInt32 <null> 1", "appendValueInt32 <null> 2",
                  "popElement <null> "})},
        {"Msg", "{\"seqs\":[{},{}]}", "<m><seqs/><seqs/></m>", k_SEQ_LEFT_OUT},
        {"Msg", "{\"seqs\":[{},{\"v\":1}]}", "<m><seqs/><seqs><v>1</v></seqs></m>",
         withSeq({"pushElement seqs ", "appendElement <null> ", "popElement <null> ",
                  "appendElement <null> ", "setValueInt32 v 1", "popElement <null> ",
                  "popElement <null> "})},
        {"Nested", "{\"w\":{\"items\":[{},{\"v\":2}]}}",
         "<n><w><items/><items><v>2</v></items></w></n>",
         {"pushElement w ", "pushElement items ", "appendElement <null> ", "popElement <null> ",
          "appendElement <null> ", "setValueInt32 v 2", "popElement <null> ",
          "popElement <null> ", "popElement <null> "}},
        {"Choices", "{\"ch\":{\"m\":\"z\"}}", "<c><ch><m>z</m></ch></c>",
         {"pushElement ch ", "setValueString m z", "popElement <null> "}},
    };
    // A case passes when the calls match exactly, so an extra or missing pop fails it as well.
    for (const Case& c : cases) {
        for (const bool json : {true, false}) {
            const std::string& text = json ? c.json : c.xml;
            SCOPED_TRACE(text);
            const Replay r = replay(c.type, text, json);
            EXPECT_EQ(0, r.rc) << r.error;
            EXPECT_EQ(c.calls, r.calls);
        }
    }
}

// Leaves out the shared table above, because here the two roads give different calls for what
// looks like the same absence of items.
TEST(MessageFormatterTextTest, TheRoadsDifferOnEmptyArrays)
{
    // JSON makes a named empty array present: pushed and popped, empty.
    EXPECT_EQ(withSeq({"pushElement ia ", "popElement <null> "}),
              replay("Msg", "{\"ia\":[]}", true).calls);
    // An array that JSON does not name stays untouched, unlike one named with an empty list.
    EXPECT_EQ(k_SEQ_LEFT_OUT, replay("Msg", "{}", true).calls);
    // XML touches an array only through an item.
    EXPECT_EQ(k_SEQ_LEFT_OUT, replay("Msg", "<m></m>", false).calls);
}

TEST(MessageFormatterTextTest, TextsThatDoNotDecodeTouchNothing)
{
    // The rows are an empty text, an unknown element, broken nesting, a fraction for an integer,
    // and a top level of the wrong shape. The first of a pair is JSON, the second XML.
    const char* texts[][2] = {
        {"", ""},
        {"{\"zz\":1}", "<m><zz>1</zz></m>"},
        {"{\"ia\":[1}", "<m><ia>1</m>"},
        {"{\"i\":1.5}", "<m><i>1.5</i></m>"},
        {"[1]", "<m>text</m>"},
    };
    for (const auto& pair : texts) {
        for (const bool json : {true, false}) {
            const char* text = pair[json ? 0 : 1];
            SCOPED_TRACE(text);
            const Replay r = replay("Msg", text, json);
            EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, r.rc);
            EXPECT_EQ("Error parsing input string", r.error);
            // The whole text is decoded before the replay starts, so even the push of seq, which
            // an empty message would cause, is missing.
            EXPECT_TRUE(r.calls.empty());
        }
    }
}

// The elements of Choices are x, ch and after. The replay sets x, meets the choice without an
// alternative and stops, so after is not set although the text gives it. The call for x is not
// taken back.
TEST(MessageFormatterTextTest, EmptyChoicesStopTheReplayAfterWhatCameBefore)
{
    for (const bool json : {true, false}) {
        const Replay r = replay("Choices", json ? "{\"x\":1,\"after\":2}" : "<c><x>1</x><after>2</after></c>",
                                json);
        // The result here is 6, apart from the argument error that undecodable text gives, so a
        // caller can tell the two stages by the code.
        EXPECT_EQ(6, r.rc);
        EXPECT_EQ("Empty choices are not valid!", r.error);
        EXPECT_EQ(Calls{"setValueInt32 x 1"}, r.calls);
    }
}

// The builder's first refusal ends the replay: 6 with the builder's text,
// the refused call the last one made.
TEST(MessageFormatterTextTest, TheFirstRefusalOfTheBuilderEndsTheReplay)
{
    // Scalars has no sequence element, so the first call is the setter for b and not a push. The
    // builder refuses it, and i is not tried.
    const Replay r = replay("Scalars", "{\"b\":true,\"i\":3}", true, QVLINK_ERROR_ILLEGAL_ARG);
    EXPECT_EQ(6, r.rc);
    EXPECT_EQ("builder says no", r.error);
    EXPECT_EQ(Calls{"setValueBool b true"}, r.calls);
}

TEST(MessageFormatterTextTest, AFormatterWithoutASchemaRefusesText)
{
    // Made from a builder alone, without a definition or schema to decode against. The texts are
    // ones that decode elsewhere in these tests, so the refusal comes from the missing schema and
    // not from the text.
    MessageFormatterImpl formatter(std::make_shared<RecordingBuilder>());
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE, formatter.formatMessageJson("{}"));
    EXPECT_STREQ("Message formatter has no message schema", ErrorUtil::errorInfo()->text);
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE, formatter.formatMessageXml("<m/>"));
}

}  // namespace
}  // namespace qvlink::messageFormatterTextTest
