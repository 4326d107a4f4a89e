// XML documents decoded into self-describing values: sequences, choices,
// simple values, strings, byte vectors, lists, attributes (with and without
// the attribute bit), simple content and nil, each refusal's message, and
// untagged members that lead into each other. Every well-formed document
// here is first passed by xmllint.

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/codec/xml/xmlaggregatedecoder.h"
#include "foundation/codec/xml/xmldecoderoptions.h"
#include "foundation/codec/xml/xmlerrorinfo.h"
#include "foundation/codec/xml/xmlminireader.h"
#include "testing/judge.h"
#include "tests/foundation/codec/aggregatetext_testschema.h"

namespace xml_aggregate_test {
namespace {

using namespace aggregate_text_test;
using qvlink::foundation::Decoder;
using qvlink::foundation::DecoderOptions;
using qvlink::foundation::MiniReader;
using qvlink::foundation::XmlAggregateDecoder;
using qvlink::foundation::XmlErrorInfo;
using qvlink::foundation::selfdesc::ErrorAttributes;

// Binds the xsi prefix used by xsi:nil. The leading blank lets the text be appended directly to an
// element name inside a start tag.
const char k_XSI[] = " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";

// Counts, log and decoded value are returned together, so a test can check a partly filled value
// after a failure as well.
struct Decoded {
    int errors;
    int warnings;
    std::string log;
    Aggregate value;
};

// Decodes into a fresh aggregate of the named record type. The root element's name does not have
// to match that record: the tests decode both <Message> and <R> into "Root".
Decoded decode(const std::string& text, const char* record = "Root")
{
    Decoded result{0, 0, "", Aggregate(makeSchema(), record)};
    // The view refers to the aggregate inside result, so what the decoder writes through it is
    // what the caller receives.
    AggregateRaw view = result.value.aggregateRaw();
    DecoderOptions options;
    options.setMaxDepth(32);
    // With skipping turned off an unknown element counts as an error, which the case <R><zz/></R>
    // below relies on.
    options.setSkipUnknownElements(false);
    MiniReader reader;
    XmlErrorInfo errorInfo;
    Decoder decoder(&options, &reader, &errorInfo);
    std::istringstream stream(text);
    // Passes the stream buffer and not the stream, so the stream's state flags play no part here;
    // the last test of this suite covers the stream overload.
    result.errors = XmlAggregateDecoder::decode(&decoder, stream.rdbuf(), &view);
    result.warnings = decoder.warningCount();
    result.log = std::string(decoder.loggedMessages());
    return result;
}

// xmllint's verdict on a document: true when it is well-formed.
bool wellFormed(const std::string& text)
{
    // mkstemp overwrites the X characters with the name it picked, so this has to be a writable
    // array and not a pointer to a literal.
    char path[] = "/tmp/qvxmlaggXXXXXX";
    const int fd = ::mkstemp(path);
    // Without a temporary file the answer is false, so a test that asserts well-formedness fails
    // visibly instead of passing unchecked.
    if (fd < 0) {
        return false;
    }
    FILE* file = ::fdopen(fd, "w");
    std::fwrite(text.data(), 1, text.size(), file);
    // Closing flushes the buffered text before xmllint opens the file by name. It also closes fd,
    // which fdopen handed over to the FILE.
    std::fclose(file);
    // Starts out as a failure, so a status that is not filled in does not read as acceptance.
    int status = -1;
    testing_support::runCommand(std::string("xmllint --noout ") + path + " 2>&1", &status);
    std::remove(path);
    return status == 0;
}

// One document holds single members, repeated ones, a list, enumerations, records, choices, base64
// data, a time and a nil element. One broken conversion therefore shows up beside others that
// still work.
TEST(XmlAggregateDecoderTest, ADocumentFillsEveryKindOfMember)
{
    const std::string text =
        std::string("<Message") + k_XSI +
        " at=\"5\"><b>true</b><c>65</c><i>-3</i><str>  a b </str><ia>1</ia><ia>2</ia>"
        "<li>1  2\t3</li><e>A</e><ed>2</ed><a b=\"4\">hello<x>in</x></a><t><b>1</b></t><t/>"
        "<ch><n>1</n><n>2</n></ch><cha><n>1</n></cha><cha><m>z</m></cha><ca>QUI=</ca>"
        "<tm>10:20:30.123456</tm><nn xsi:nil=\"true\"/><na>7</na></Message>";
    // Checked first, so that a mistake in the literal is not taken for a decoder failure.
    ASSERT_TRUE(wellFormed(text));
    const Decoded d = decode(text);
    ASSERT_EQ(0, d.errors) << d.log;
    const Aggregate& v = d.value;
    EXPECT_EQ(5, v.field("at").asInt());
    EXPECT_TRUE(v.field("b").asBool());
    // The character member is written as a number here: 65 is the code of 'A'.
    EXPECT_EQ('A', v.field("c").asChar());
    EXPECT_EQ(-3, v.field("i").asInt());
    // White space around string content is kept, while around numbers and list items it separates.
    EXPECT_EQ("  a b ", v.field("str").asString());
    // Two <ia> elements give two array items, whereas the single <li> below is split at white
    // space into three.
    ASSERT_EQ(2, v.field("ia").aggregateRaw().length());
    EXPECT_EQ(2, v.field({"ia", 1}).asInt());
    ASSERT_EQ(3, v.field("li").aggregateRaw().length());
    EXPECT_EQ(3, v.field({"li", 2}).asInt());
    EXPECT_EQ("A", v.field("e").asString());
    // The text 2 selects an enumerator by its number, and reading the field as a string gives the
    // name "C". The field e above was written by name instead.
    EXPECT_EQ("C", v.field("ed").asString());
    EXPECT_EQ(4, v.field({"a", "b"}).asInt());
    // The record has text of its own next to an attribute and a child element: "hello" goes to txt
    // although <x> follows it.
    EXPECT_EQ("hello", v.field({"a", "txt"}).asString());
    EXPECT_EQ("in", v.field({"a", "x"}).asString());
    EXPECT_EQ(2, v.field("t").aggregateRaw().length());
    // The same selection given twice is accepted and the later value wins, so 1 is replaced by 2.
    EXPECT_EQ(2, v.field({"ch", "n"}).asInt());
    EXPECT_EQ("z", v.field({"cha", 1, "m"}).asString());
    // QUI= is base64 for the two bytes 0x41 and 0x42, which are 'A' and 'B'.
    EXPECT_EQ(2, v.field("ca").aggregateRaw().length());
    EXPECT_EQ('B', v.field({"ca", 1}).asChar());
    // The document gives six fractional digits, 123456; the millisecond part of that is 123.
    EXPECT_EQ(123, v.field("tm").asTime().millisecond());
    EXPECT_TRUE(v.field("nn").isNull());
    EXPECT_EQ(7, v.field({"na", 0}).asInt());
    // The attribute of "b" lacks the attribute bit: parsed, with a warning.
    EXPECT_EQ(1, d.warnings);
    // The document still decodes without errors: the missing bit costs a warning and the value 4
    // is stored all the same.
    EXPECT_NE(std::string::npos,
              d.log.find("Object 'b' is being parsed as an attribute, but it does not have the "
                         "'IS_ATTRIBUTE' flag set."))
        << d.log;
}

TEST(XmlAggregateDecoderTest, RefusalsAndTheirMessages)
{
    struct Case {
        const char* text;
        const char* message;
    };
    // The messages are compared literally, including their unbalanced quotes and the line end that
    // some of them carry, so rewording one in the decoder means changing its row here.
    const Case cases[] = {
        {"<R><i>1</i>abc<b>true</b></R>", "Unexpected characters: \"abc\"."},
        {"<R><ch><n>1</n><m>x</m></ch></R>", "Only one selection is permitted inside choice."},
        {"<R><ch></ch></R>", "No elements selected in choice."},
        {"<R><ch/></R>", "No elements selected in choice."},
        {"<R><ch>x</ch></R>", "Invalid characters \"x\" when parsing choice."},
        {"<R><ch><zz/></ch></R>", "Unable to make selection: \"zz\"."},
        {"<R><dt><x/></dt></R>", "Attempted to create sub context for \"x\" inside simple type\"."},
        {"<R><e>X</e></R>", "Unable to parse \"X\" when parsing list or binary type\".\n"},
        {"<R><ed>7</ed></R>", "Unable to parse \"7\" when parsing list or binary type\".\n"},
        {"<R><i>1.5</i></R>", "Unable to parse \"1.5\" when parsing list or binary type\".\n"},
        {"<R at=\"x\"/>", "Unable to parse \"x\" (for 'at' attribute)\".\n"},
        {"<R><li>1 x 3</li></R>", "Unable to push \"1 x 3\" when parsing list or binary type\"."},
        {"<R><li><x/></li></R>",
         "Unexpected sub-element \"x\" when parsing list or binary type\"."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(wellFormed(c.text));
        const Decoded d = decode(c.text);
        // A failure inside a child may be reported again by the elements around it, so the test
        // asks for at least one error and looks for the specific message in the log.
        EXPECT_LT(0, d.errors);
        EXPECT_NE(std::string::npos, d.log.find(c.message)) << d.log;
    }
    // These three are checked without a message. The empty text and the one with mismatched tags
    // are not well-formed, so they could not stand in the table above, which asserts xmllint's
    // approval.
    EXPECT_LT(0, decode("<R><zz/></R>").errors);
    EXPECT_LT(0, decode("").errors);
    EXPECT_LT(0, decode("<R><i>1</R>").errors);
}

// In "1 x 3" the 1 is stored, x fails and the 3 is not taken up, which leaves a list of length
// one. No half-made item for x stays behind.
TEST(XmlAggregateDecoderTest, AFailedListItemIsRemovedAndEarlierOnesStay)
{
    const Decoded d = decode("<R><li>1 x 3</li></R>");
    EXPECT_LT(0, d.errors);
    ASSERT_EQ(1, d.value.field("li").aggregateRaw().length());
    EXPECT_EQ(1, d.value.field({"li", 0}).asInt());
    // An array element without the list bit takes one item per occurrence
    // and is touched only when an item is there.
    EXPECT_TRUE(decode("<R/>").value.field("ia").isNull());
}

// Calls parseText directly, without a document, to show how the mode decides what the same field
// accepts: "1e3" is a valid value for f by default but not in decimal mode.
TEST(XmlAggregateDecoderTest, ParseTextFollowsTheFormattingMode)
{
    // All rows share this one aggregate, so an accepted row leaves its value behind for the checks
    // after the loop.
    const Aggregate value(makeSchema(), "Root");
    struct Case {
        const char* field;
        const char* text;
        int mode;
        bool accepted;
    };
    const Case cases[] = {
        {"f", "1e3", FormattingMode::DEFAULT, true},
        {"f", "1e3", FormattingMode::DEC, false},
        {"d", "INF", FormattingMode::DEC, false},
        {"c", "A", FormattingMode::TEXT, true},
        {"c", "AB", FormattingMode::TEXT, false},
        {"str", "414", FormattingMode::HEX, false},
        {"str", "4142", FormattingMode::HEX, true},
        {"str", "x", FormattingMode::DEC, false},
        {"i", "1", 5, false},
        {"e", "2", FormattingMode::DEC, true},
        {"e", "2", FormattingMode::DEFAULT, false},
        {"ia", "1 2", FormattingMode::DEFAULT, false},
        {"ia", "1 2", FormattingMode::LIST, true},
        {"a", "x", FormattingMode::DEFAULT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.text);
        // The handle refers to the field inside value, so parsing through it changes the aggregate
        // even though value is declared const.
        const AggregateRaw field = value.field(c.field).aggregateRaw();
        EXPECT_EQ(c.accepted ? 0 : -1,
                  XmlAggregateDecoder::parseText(field, c.text, std::strlen(c.text), c.mode));
    }
    // 4142 in hexadecimal is "AB". The later row that offers "x" in decimal mode is refused, and
    // this shows that the refusal did not touch the stored text. The same holds for e, which keeps
    // "C" after its refused row.
    EXPECT_EQ("AB", value.field("str").asString());
    EXPECT_EQ("C", value.field("e").asString());
}

// The name a is not written under an enclosing element for the untagged member that holds it; the
// value 5 has to arrive at the place where the lookup found the name.
TEST(XmlAggregateDecoderTest, UntaggedMembersFollowThePathTheirNameWasFoundOn)
{
    const Decoded d = decode("<S><a>5</a></S>", "CycS");
    ASSERT_EQ(0, d.errors) << d.log;
    EXPECT_EQ(5, aggregate_text_test::cycPathValue(d.value.aggregateRaw()));
}

TEST(XmlAggregateDecoderTest, AMemberNumberIntoACycleOfUntaggedRecordsFails)
{
    // "FIELD_0000" names the unnamed member 0 of CycS and of CycR alike, so
    // looked up at each level it leads from one into the other for ever.
    const Decoded d = decode("<S><FIELD_0000>5</FIELD_0000></S>", "CycS");
    EXPECT_NE(0, d.errors);
    EXPECT_NE(std::string::npos,
              d.log.find("Element 'FIELD_0000' leads round a cycle of untagged members."))
        << d.log;
    // FIELD_0001 fails as well but must not be reported as a cycle, so the cycle message is tied
    // to names that really lead back to a record already entered.
    const Decoded t = decode("<S><FIELD_0001>5</FIELD_0001></S>", "CycS");
    EXPECT_NE(0, t.errors);
    EXPECT_EQ(std::string::npos, t.log.find("cycle")) << t.log;
}

// The stream overload has to notice the failed state before it reads. Afterwards the state is
// exactly failbit: no end-of-file or bad bit was added and nothing was cleared.
TEST(XmlAggregateDecoderTest, AStreamInAFailedStateIsLeftAsItWas)
{
    Aggregate value(makeSchema(), "Root");
    AggregateRaw view = value.aggregateRaw();
    DecoderOptions options;
    MiniReader reader;
    Decoder decoder(&options, &reader);
    std::istringstream stream("<R/>");
    stream.setstate(std::ios_base::failbit);
    XmlAggregateDecoder::decode(&decoder, stream, &view);
    EXPECT_EQ(std::ios_base::failbit, stream.rdstate());
    EXPECT_NE(std::string::npos,
              std::string(decoder.loggedMessages())
                  .find("The input stream is invalid. Unable to decode XML object. "));
}

}  // namespace
}  // namespace xml_aggregate_test
