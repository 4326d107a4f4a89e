// The XML decoder with its contexts: the depth budget, the messages of
// every failure with their positions, attributes and namespace
// declarations, unknown elements, choices, nil values, text content and
// push parsers, and round trips of encoded documents.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/codec/xml/xmldecoder.h"
#include "foundation/codec/xml/xmlminireader.h"
#include "tests/foundation/codec/xml/xml_testtypes.h"
#include "tests/foundation/codec/xml/xml_testutil.h"

namespace {

using namespace qvlink::foundation;
using namespace xml_test;
using codec_test::Tree;

// {data: string in base64, bytes: byte vector in hexadecimal, list}.
class Binary : public SequenceContract<Binary> {
  public:
    static constexpr char TYPE_NAME[] = "Binary";
    static constexpr int NUM_MEMBERS = 4;
    // The bit decides how a vector of numbers is spelled: list takes one element with values
    // parted by white space, while byte lacks LIST and takes one element per value.
    static constexpr MemberInfo MEMBER_INFO[NUM_MEMBERS] = {
        {0, "data", 4, "", FormattingMode::BASE64},
        {1, "bytes", 5, "", FormattingMode::HEX},
        {2, "list", 4, "", FormattingMode::LIST | FormattingMode::DEC},
        {3, "byte", 4, "", FormattingMode::DEC},
    };
    void reset() { *this = Binary(); }
    template <class Self, class F>
    static int forEachMember(Self& s, F&& f)
    {
        int rc = 0;
        if ((rc = f(s.data, MEMBER_INFO[0])) || (rc = f(s.bytes, MEMBER_INFO[1])) ||
            (rc = f(s.list, MEMBER_INFO[2])) || (rc = f(s.byte, MEMBER_INFO[3]))) {
            return rc;
        }
        return 0;
    }
    String data;
    Vector<char> bytes;
    Vector<int> list;
    Vector<char> byte;  // one byte per child element
};

// Records what the decoder hands to a context.
class RecordingContext : public Decoder_ElementContext {
  public:
    // Returning 0 tells the decoder to go on. Each callback does so after noting the call, which
    // lets the whole sequence of a document be compared as one vector.
    int startElement(Decoder*) override
    {
        d_calls.push_back("start");
        return 0;
    }
    int endElement(Decoder*) override
    {
        d_calls.push_back("end");
        return 0;
    }
    int appendText(const char* text, std::size_t length, Decoder*) override
    {
        // The text comes with a length, so the string is built from both and does not rely on a
        // terminator. Each call becomes an entry of its own, which shows where the decoder splits
        // text.
        d_calls.push_back("text:" + std::string(text, length));
        return 0;
    }
    int parseAttribute(const char* name, const char* value, std::size_t length,
                       Decoder*) override
    {
        d_calls.push_back(std::string("attr:") + name + "=" + std::string(value, length));
        return 0;
    }
    int parseChildElement(const char* name, Decoder* decoder) override
    {
        d_calls.push_back(std::string("child:") + name);
        // The child has to be consumed before this returns, or the parent would go on in the
        // middle of it. The skipping context reads up to the child's end, so nothing inside the
        // child is recorded.
        Decoder_UnknownElementContext skip;
        return skip.startDocument(decoder);
    }
    std::vector<std::string> d_calls;
};

// The log's lines without the empty ones.
std::vector<std::string> lines(const std::string& log)
{
    // Some messages end with a line end of their own and the log adds another, which leaves an
    // empty line between them. Dropping those lets a test list just the messages.
    std::vector<std::string> result;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            result.push_back(line);
        }
    }
    return result;
}

// A Tree whose elements nest `depth` levels deep (the root being 1).
std::string nestedTree(int depth)
{
    // The <value> element is the deepest level, so depth - 2 <children> elements go between it and
    // the root. For depth 4 the loop runs at levels 3 and 2 and gives Tree, children, children,
    // value. A depth of 2 or less skips the loop and gives Tree with value.
    std::string inner = "<value>1</value>";
    for (int level = depth - 1; level >= 2; --level) {
        inner = "<children>" + inner + "</children>";
    }
    return "<Tree>" + inner + "</Tree>";
}

// The limit is exclusive: elements may nest one level less than the maximum depth. With a maximum
// of 2 the two levels Counted and count are refused, and with 3 they pass. Under the default
// options 31 levels pass and 32 fail.
TEST(XmlDecoderTest, DepthBudget)
{
    Tree tree;
    EXPECT_EQ(0, decodeXml(nestedTree(31), &tree).errors);
    const Decoded failed = decodeXml(nestedTree(32), &tree);
    EXPECT_NE(0, failed.errors);
    EXPECT_NE(std::string::npos, failed.log.find(": Error: Reached maximum depth allowed.\n"));

    DecoderOptions two;
    two.setMaxDepth(2);
    DecoderOptions three;
    three.setMaxDepth(3);
    Counted counted;
    Decoded d = decodeXml("<Counted><count>5</count></Counted>", &counted, two);
    // Column 17 is the place just after <Counted><count>, which is 16 characters long: the limit
    // is noticed when the child is entered, before its text is read. The parent then adds a
    // message of its own.
    EXPECT_EQ(std::vector<std::string>({"STREAM.xml:1.17: Error: Reached maximum depth allowed.",
                                        "STREAM.xml:1.17: Error: Unable to decode sub-element "
                                        "'count'."}),
              lines(d.log));
    EXPECT_EQ(0, decodeXml("<Counted><count>5</count></Counted>", &counted, three).errors);
    EXPECT_EQ(5, counted.count);
    // An empty child counts for the depth like one without content.
    for (const char* doc : {"<Counted><count></count></Counted>", "<Counted><count/></Counted>"}) {
        // Both spellings of an empty child must reach the limit. Without this check a shortcut for
        // <count/> could get round the depth count.
        d = decodeXml(doc, &counted, two);
        EXPECT_NE(std::string::npos, d.log.find(": Error: Reached maximum depth allowed.\n"))
            << doc;
    }
}

// Covers input that ends too early: no text at all, white space without a root, and a root that is
// not closed. The first fails when the reader is opened, the others while elements are being read.
TEST(XmlDecoderTest, FailuresBeforeAndAroundTheRoot)
{
    Counted counted;
    Decoded d = decodeXml("", &counted);
    EXPECT_EQ(1, d.errors);
    EXPECT_EQ("STREAM.xml:1.1: Error: Unable to open reader for input string.\n", d.log);

    d = decodeXml("  \n ", &counted);
    EXPECT_NE(0, d.errors);
    EXPECT_EQ(std::vector<std::string>(
                  {"STREAM.xml:2.2: Error: No root element",
                   "STREAM.xml:2.2: Error: Fatal error while looking for root-level element."}),
              lines(d.log));

    d = decodeXml("<Counted><count>5</count>", &counted);
    // The text is 25 characters long, so column 26 is the end of input. The child was complete;
    // the missing end tag is that of the root.
    EXPECT_EQ(std::vector<std::string>(
                  {"STREAM.xml:1.26: Error: No End Element tags for the Element: 'Counted'",
                   "STREAM.xml:1.26: Error: End of stream reached before element was done."}),
              lines(d.log));

    // A stream that cannot be opened.
    MiniReader reader;
    DecoderOptions options;
    Decoder decoder(&options, &reader);
    // A stream buffer over zero bytes. The name passed to decode replaces the default STREAM.xml
    // in the message, which also says stream where the string case above says string.
    FixedMemInStreamBuf empty("", 0);
    EXPECT_EQ(1, decoder.decode(&empty, &counted, "named.xml"));
    EXPECT_EQ("named.xml:1.1: Error: Unable to open reader for input stream.\n",
              decoder.loggedMessages());
}

// One bad integer is reported at each level on its way out: by the parser of the value, by the
// element that passed the text on, and by the parent. That makes three errors, all with the same
// position.
TEST(XmlDecoderTest, ErrorChainOfABadIntegerChild)
{
    Counted counted;
    std::ostringstream errors;
    std::ostringstream warnings;
    XmlErrorInfo info;
    MiniReader reader;
    DecoderOptions options;
    Decoder decoder(&options, &reader, &info, &errors, &warnings);
    const std::string doc = "<Counted>\n  <count>12x</count>\n</Counted>";
    EXPECT_EQ(3, decoder.decode(doc.data(), doc.size(), &counted));
    // The first message ends with a line end of its own.
    const std::string expected =
        "STREAM.xml:2.14: Error: Unable to parse \"12x\" when parsing list or binary type\".\n\n"
        "STREAM.xml:2.14: Error: Unable to add \"12x\".\n"
        "STREAM.xml:2.14: Error: Unable to decode sub-element 'count'.\n";
    // The log and the error stream receive the same text, and the warning stream stays empty.
    EXPECT_EQ(expected, decoder.loggedMessages());
    EXPECT_EQ(expected, errors.str());
    EXPECT_EQ("", warnings.str());
    // The decoder and the error info number severities differently: the same error is 3 here and 2
    // in the info below.
    EXPECT_EQ(3, decoder.worstSeverity());
    EXPECT_EQ(2, info.severity());
    EXPECT_EQ("STREAM.xml", std::string(info.source().c_str()));
    EXPECT_EQ(2, info.lineNumber());
    // The info keeps the first message, which names the bad text, and not the later ones from the
    // enclosing elements.
    EXPECT_EQ("Unable to parse \"12x\" when parsing list or binary type\".\n",
              std::string(info.message().c_str()));
    std::ostringstream printed;
    printed << info;
    EXPECT_EQ("STREAM.xml:2.14: Error: Unable to parse \"12x\" when parsing list or binary "
              "type\".\n",
              printed.str());

    // Trimmed text parses; as an attribute "12 " would not.
    EXPECT_EQ(0, decodeXml("<Counted><count> 12 \n</count></Counted>", &counted).errors);
    EXPECT_EQ(12, counted.count);
    // Text and CDATA are parsed one after the other; the last decides.
    EXPECT_EQ(0, decodeXml("<Counted><count>1<![CDATA[2]]></count></Counted>", &counted).errors);
    // The text 1 and the CDATA section 2 are not joined to 12: each is parsed as a number of its
    // own.
    EXPECT_EQ(2, counted.count);
}

// Drives a context by hand to show what the decoder filters out. Namespace declarations, the
// comment and the processing instruction do not arrive, and attribute names arrive without their
// prefixes.
TEST(XmlDecoderTest, WhatReachesAContext)
{
    const std::string doc =
        "<r xmlns='urn:a' xmlns:p='urn:b' xsi:nil='true' p:k='v' plain='1'>"
        "a<!-- c --><?pi x?><![CDATA[b]]><child><deep/></child> </r>";
    MiniReader reader;
    DecoderOptions options;
    Decoder decoder(&options, &reader);
    // The context is started directly instead of through decode, so the buffer has to be opened
    // first.
    ASSERT_EQ(0, decoder.openBuffer(doc.data(), doc.size()));
    RecordingContext context;
    EXPECT_EQ(0, context.startDocument(&decoder));
    // The comment and the CDATA boundary split the text into "a" and "b". White space between tags
    // is passed on as text, so a context has to decide for itself whether to ignore it. The nested
    // <deep> is missing because the child was skipped as a whole.
    EXPECT_EQ(std::vector<std::string>({"start", "attr:nil=true", "attr:k=v", "attr:plain=1",
                                        "text:a", "text:b", "child:child", "text: ", "end"}),
              context.d_calls);

    // An empty root reaches its context as one without content does.
    ASSERT_EQ(0, decoder.openBuffer("<r/>", 4));
    RecordingContext empty;
    EXPECT_EQ(0, empty.startDocument(&decoder));
    EXPECT_EQ(std::vector<std::string>({"start", "end"}), empty.d_calls);
}

// Goes through the ways a record meets input: known and unknown attributes, attributes given for
// element members, unknown children, stray text and text content.
TEST(XmlDecoderTest, RecordsAttributesAndUnknownElements)
{
    Attributes attributes;
    // The entity in name is resolved before the value is stored, and the blank ahead of 7 is
    // accepted. The attribute without a member is ignored and raises no error.
    Decoded d = decodeXml(
        "<Attributes name='a&lt;b' count=' 7' ratio='-1.25' color='BLUE' flag='1' maybe='3' "
        "unknown='ignored'/>",
        &attributes);
    EXPECT_EQ(0, d.errors) << d.log;
    EXPECT_EQ("a<b", attributes.name);
    EXPECT_EQ(7, attributes.count);
    EXPECT_EQ(-1.25, attributes.ratio);
    EXPECT_EQ(Color::BLUE, attributes.color);
    EXPECT_TRUE(attributes.flag);
    ASSERT_FALSE(attributes.maybe.isNull());
    EXPECT_EQ(3, attributes.maybe.value());

    d = decodeXml("<Attributes count='12 '/>", &attributes);
    // A trailing blank is refused in an attribute although the same text passes as element
    // content. The position, column 26, lies after the whole 25-character tag, since attributes
    // are handled once the start tag has been read.
    EXPECT_EQ(std::vector<std::string>(
                  {"STREAM.xml:1.26: Error: Unable to parse \"12 \" (for 'count' attribute)\".",
                   "STREAM.xml:1.26: Error: Unable to parse attribute 'count'."}),
              lines(d.log));

    // An attribute naming a member declared as an element: a warning.
    Counted counted;
    std::ostringstream warnings;
    MiniReader reader;
    DecoderOptions options;
    // Null is passed for the error info and the error stream, so the warning stream alone is
    // observed.
    Decoder decoder(&options, &reader, nullptr, nullptr, &warnings);
    const std::string doc = "<Counted count='4'/>";
    EXPECT_EQ(0, decoder.decode(doc.data(), doc.size(), &counted));
    EXPECT_EQ(4, counted.count);
    EXPECT_EQ(1, decoder.warningCount());
    EXPECT_EQ(1, decoder.worstSeverity());
    EXPECT_EQ("STREAM.xml:1.21: Warning: Object 'count' is being parsed as an attribute, but it "
              "does not have the 'IS_ATTRIBUTE' flag set.\n",
              warnings.str());

    // Unknown children: skipped and counted, or refused.
    d = decodeXml("<Counted><bogus><x>1</x></bogus><count>2</count><bogus/></Counted>", &counted);
    EXPECT_EQ(0, d.errors);
    // The two <bogus> elements count as two skipped elements; the <x> inside the first is not
    // counted separately.
    EXPECT_EQ(2, d.skipped);
    EXPECT_EQ(2, counted.count);
    DecoderOptions strict;
    strict.setSkipUnknownElements(false);
    d = decodeXml("<Counted><bogus/></Counted>", &counted, strict);
    // In a record a refused child gives this single message. A choice adds a more specific one
    // before it, as the Choices test shows.
    EXPECT_EQ(std::vector<std::string>(
                  {"STREAM.xml:1.18: Error: Unable to decode sub-element 'bogus'."}),
              lines(d.log));

    // Text in a record without text content.
    d = decodeXml("<Counted>abc</Counted>", &counted);
    EXPECT_EQ("STREAM.xml:1.14: Error: Unexpected characters: \"abc\".", lines(d.log).at(0));
    // White space alone is accepted, so indented documents decode without complaints.
    EXPECT_EQ(0, decodeXml("<Counted>\n  \t</Counted>", &counted).errors);

    // A record with text content.
    Priced priced;
    // The element's text is trimmed before it goes to the text member: " 42 " gives 42.
    EXPECT_EQ(0, decodeXml("<Priced currency='EUR'> 42 </Priced>", &priced).errors);
    EXPECT_EQ(42, priced.amount);
    EXPECT_EQ("EUR", priced.currency);
    d = decodeXml("<Priced>4x</Priced>", &priced);
    EXPECT_EQ("STREAM.xml:1.12: Error: Unable to parse \"4x\" within simple content\".",
              lines(d.log).at(0));
}

// A choice accepts one selection, which may be repeated, and refuses a different second one.
// Whether an unknown selection is an error depends on the option to skip unknown elements.
TEST(XmlDecoderTest, Choices)
{
    Shape shape;
    // A choice without content, in either spelling: no selection, no
    // failure; white space alone is content without a selection.
    EXPECT_EQ(0, decodeXml("<Shape/>", &shape).errors);
    EXPECT_EQ(Shape::NO_SELECTION, shape.selectionId());
    EXPECT_EQ(0, decodeXml("<Shape></Shape>", &shape).errors);
    EXPECT_EQ(Shape::NO_SELECTION, shape.selectionId());
    Decoded d = decodeXml("<Shape> </Shape>", &shape);
    // The blank is reported after the end tag, at column 17 of a 16-character text, because only
    // there is it certain that no selection follows.
    EXPECT_EQ("STREAM.xml:1.17: Error: No elements selected in choice.", lines(d.log).at(0));
    d = decodeXml("<Shape><circle>1</circle><label>x</label></Shape>", &shape);
    // The source name STREAM.xml fills indexes 0 to 9 and the colon after it is index 10.
    // Searching from 11 finds the colon behind the position, so the comparison leaves the position
    // out.
    EXPECT_EQ(": Error: Only one selection is permitted inside choice.",
              lines(d.log).at(0).substr(lines(d.log).at(0).find(':', 11)));
    d = decodeXml("<Shape>text</Shape>", &shape);
    EXPECT_EQ("STREAM.xml:1.13: Error: Invalid characters \"text\" when parsing choice.",
              lines(d.log).at(0));
    EXPECT_EQ(0, decodeXml("<Shape><circle>1</circle><circle>2</circle></Shape>", &shape).errors);
    // The second <circle> is the same selection again, so it replaces the value 1 and raises no
    // error.
    EXPECT_EQ(2, shape.circle());
    EXPECT_EQ(0, decodeXml("<Shape><box number='3'><text>t</text></box></Shape>", &shape).errors);
    EXPECT_EQ(Shape::SELECTION_ID_BOX, shape.selectionId());
    EXPECT_EQ("t", shape.box().text());
    // An unknown selection is skipped, or fails without skipping.
    d = decodeXml("<Shape><square/></Shape>", &shape);
    EXPECT_EQ(0, d.errors);
    // Skipping leaves the choice without a selection, and this is no error here, unlike the choice
    // that holds nothing but a blank.
    EXPECT_EQ(1, d.skipped);
    DecoderOptions strict;
    strict.setSkipUnknownElements(false);
    d = decodeXml("<Shape><square/></Shape>", &shape, strict);
    EXPECT_EQ(std::vector<std::string>({"STREAM.xml:1.17: Error: Unable to make selection: "
                                        "\"square\".",
                                        "STREAM.xml:1.17: Error: Unable to decode sub-element "
                                        "'square'."}),
              lines(d.log));
}

// Separates null from empty: a member with NILLABLE becomes null when its element is empty or
// marked as nil, while an optional member without that bit is present as soon as its element
// occurs.
TEST(XmlDecoderTest, NillableAndOptionalMembers)
{
    Item item;
    const char* nilForms[] = {
        "<Item><note/></Item>",
        "<Item xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'><note xsi:nil='true'/></Item>",
        "<Item><note xsi:nil='true'></note></Item>",
    };
    for (const char* doc : nilForms) {
        // The item is shared by all forms, so a value is set first; otherwise the null left by one
        // form would let the next one pass.
        item.note.makeValue(String("before"));
        EXPECT_EQ(0, decodeXml(doc, &item).errors) << doc;
        EXPECT_TRUE(item.note.isNull()) << doc;
    }
    // With nil given as false the element's text is read as usual.
    EXPECT_EQ(0, decodeXml("<Item><note xsi:nil='false'>x</note></Item>", &item).errors);
    ASSERT_FALSE(item.note.isNull());
    EXPECT_EQ("x", item.note.value());
    // An optional member without NILLABLE is present once its element is.
    EXPECT_EQ(0, decodeXml("<Item><extra/></Item>", &item).errors);
    ASSERT_FALSE(item.extra.isNull());
    // The element has no digits to parse, so the value made for it stays at 0 and no error is
    // raised.
    EXPECT_EQ(0, item.extra.value());
    EXPECT_EQ(0, decodeXml("<Item/>", &item).errors);
    // The previous document had set extra. It is null now although this one does not mention it,
    // so decoding starts from a cleared record.
    EXPECT_TRUE(item.extra.isNull());
}

// An empty element is the same element with no content: `<x/>` decodes as
// `<x></x>` does, so a text that an earlier element of the same name
// filled becomes empty, a choice without content has no selection (in
// either spelling, also when it had one before), and both count for the
// depth.
TEST(XmlDecoderTest, EmptyElementsDecodeAsElementsWithoutContent)
{
    struct Row {
        const char* d_before;  // the content ahead of the empty element
        const char* d_name;
    };
    // Each row puts content of the same member ahead of the empty element, to show what the empty
    // one does to a value that is already there. The row for price has none and shows a number
    // that was not set before.
    const Row rows[] = {
        {"<title>a</title>", "title"},         // a text
        {"<sizes>1 2</sizes>", "sizes"},       // a list
        {"<note>x</note>", "note"},            // a nillable text: absent
        {"<extra>5</extra>", "extra"},         // an optional number
        {"<tags>t</tags>", "tags"},            // one more item of an array
        {"", "price"},                         // a number
        {"<shape><circle>1</circle></shape>", "shape"},  // a choice
    };
    for (const Row& row : rows) {
        const std::string name = row.d_name;
        // For the first row this gives <Item><title>a</title><title/></Item>; the long form ends
        // in <title></title> instead.
        const std::string shortForm =
            "<Item>" + std::string(row.d_before) + "<" + name + "/></Item>";
        const std::string longForm =
            "<Item>" + std::string(row.d_before) + "<" + name + "></" + name + "></Item>";
        SCOPED_TRACE(shortForm);
        // Separate new items, so that neither result can be influenced by the other or by an
        // earlier row.
        Item fromShort;
        Item fromLong;
        const Decoded shortDecoded = decodeXml(shortForm, &fromShort);
        const Decoded longDecoded = decodeXml(longForm, &fromLong);
        EXPECT_EQ(0, shortDecoded.errors) << shortDecoded.log;
        EXPECT_EQ(0, longDecoded.errors) << longDecoded.log;
        // Compares whole items, so a side effect on another member would be noticed too. It shows
        // that both spellings agree; what they result in is checked after the loop.
        EXPECT_TRUE(fromShort == fromLong);
    }

    Item item;
    // The second title and the second shape come after filled ones and have to undo them, down to
    // the selection of the choice.
    ASSERT_EQ(0, decodeXml("<Item><title>a</title><shape><circle>1</circle></shape><title/>"
                           "<shape/></Item>",
                           &item)
                     .errors);
    EXPECT_TRUE(item.title.empty());
    EXPECT_EQ(Shape::NO_SELECTION, item.shape.selectionId());

    Binary binary;
    ASSERT_EQ(0, decodeXml("<Binary><data>QQ==</data><data/></Binary>", &binary).errors);
    // The earlier QQ== had decoded to "A"; the empty element after it leaves no bytes behind.
    EXPECT_TRUE(binary.data.empty());
}

// These members take their text in pieces and are finished at the end tag, so they can fail in
// three places: at a sub-element, while text is pushed, and when the value is closed.
TEST(XmlDecoderTest, PushParsersAndBytes)
{
    Binary binary;
    Decoded d = decodeXml(
        "<Binary><data>QQ==</data><bytes>0a 1B</bytes><list>1  2\t3</list>"
        "<byte>65</byte><byte>-1</byte></Binary>",
        &binary);
    EXPECT_EQ(0, d.errors) << d.log;
    EXPECT_EQ("A", binary.data);
    // Hex digits may be in either case and parted by white space: "0a 1B" is the two bytes 0x0A
    // and 0x1B.
    EXPECT_EQ((Vector<char>{0x0A, 0x1B}), binary.bytes);
    EXPECT_EQ((Vector<int>{1, 2, 3}), binary.list);
    // Each <byte> element holds a decimal number, not a character, and negative numbers are
    // accepted.
    EXPECT_EQ((Vector<char>{65, -1}), binary.byte);

    d = decodeXml("<Binary><data>QQ==<b/></data></Binary>", &binary);
    EXPECT_EQ("STREAM.xml:1.23: Error: Unexpected sub-element \"b\" when parsing list or binary "
              "type\".",
              lines(d.log).at(0));
    d = decodeXml("<Binary><data>QQ=</data></Binary>", &binary);
    // QQ= lacks one padding character. Each character is valid by itself, so the failure shows
    // when the value is closed, at column 25, just after </data>.
    EXPECT_EQ("STREAM.xml:1.25: Error: Unable to end parsing list or binary type\".",
              lines(d.log).at(0));
    d = decodeXml("<Binary><bytes>0g</bytes></Binary>", &binary);
    // The letter g is no hex digit, so this already fails while the text is pushed, at column 19
    // and ahead of the rest of the end tag.
    EXPECT_EQ("STREAM.xml:1.19: Error: Unable to push \"0g\" when parsing list or binary "
              "type\".",
              lines(d.log).at(0));
    Counted counted;
    d = decodeXml("<Counted><label>a<b/></label></Counted>", &counted);
    // Text members and numeric members refuse a child element with different messages, so both are
    // checked.
    EXPECT_EQ("STREAM.xml:1.22: Error: Attempted to create sub context for \"b\" inside UTF8 "
              "type.",
              lines(d.log).at(0));
    d = decodeXml("<Counted><count>1<b/></count></Counted>", &counted);
    EXPECT_EQ("STREAM.xml:1.22: Error: Attempted to create sub context for \"b\" inside simple "
              "type\".",
              lines(d.log).at(0));
}

// A record without members, which has no descriptor table at all (a
// marker whose presence alone carries information).
class Marker : public SequenceContract<Marker> {
  public:
    static constexpr char TYPE_NAME[] = "Marker";
    static constexpr int NUM_MEMBERS = 0;
    // An array of length zero is not allowed in C++, so a null pointer takes the place of the
    // table. Code that reads descriptors must go by NUM_MEMBERS and not look at the pointer first.
    static constexpr const MemberInfo* MEMBER_INFO = nullptr;
    void reset() {}
    // There is nothing to visit, so the callable is not used and the walk reports success.
    template <class Self, class F>
    static int forEachMember(Self&, F&&)
    {
        return 0;
    }
    // Without data two markers cannot differ; what can differ is whether the surrounding
    // NullableValue holds one.
    friend bool operator==(const Marker&, const Marker&) { return true; }
};

// An optional marker between two counted members.
class Marked : public SequenceContract<Marked> {
  public:
    static constexpr char TYPE_NAME[] = "Marked";
    static constexpr int NUM_MEMBERS = 2;
    static constexpr MemberInfo MEMBER_INFO[NUM_MEMBERS] = {
        {0, "marker", 6, "", FormattingMode::DEFAULT},
        {1, "count", 5, "", FormattingMode::DEC},
    };
    void reset() { *this = Marked(); }
    template <class Self, class F>
    static int forEachMember(Self& self, F&& f)
    {
        int rc = 0;
        if ((rc = f(self.marker, MEMBER_INFO[0])) || (rc = f(self.count, MEMBER_INFO[1]))) {
            return rc;
        }
        return 0;
    }
    NullableValue<Marker> marker;
    int count = 0;
};

// Checks that a record with no descriptor table can be decoded at all: its unknown child is looked
// up among zero members, skipped and counted.
TEST(XmlDecoderTest, RecordsWithoutMembers)
{
    Marker marker;
    EXPECT_EQ(0, decodeXml("<Marker/>", &marker).errors);
    const Decoded skipped = decodeXml("<Marker> <x>1</x> </Marker>", &marker);
    EXPECT_EQ(0, skipped.errors) << skipped.log;
    EXPECT_EQ(1, skipped.skipped);
    // Text has no member to go to.
    const Decoded text = decodeXml("<Marker>text</Marker>", &marker);
    EXPECT_NE(0, text.errors);
    EXPECT_NE(std::string::npos, text.log.find("Error: Unexpected characters: \"text\"."))
        << text.log;

    Marked marked;
    Decoded d = decodeXml("<Marked><marker/><count>3</count></Marked>", &marked);
    EXPECT_EQ(0, d.errors) << d.log;
    // The empty <marker/> makes the member present, although the record has nothing to store.
    EXPECT_FALSE(marked.marker.isNull());
    EXPECT_EQ(3, marked.count);
    d = decodeXml("<Marked><count>4</count></Marked>", &marked);
    EXPECT_EQ(0, d.errors) << d.log;
    // The same object is decoded into again, and the marker set by the first document is gone.
    EXPECT_TRUE(marked.marker.isNull());
    EXPECT_EQ(4, marked.count);

    // Present, the marker is written as an empty element and read back.
    marked.marker.makeDefaultValue();
    // With a count of 4 and a present marker, the output must contain the marker as an empty
    // element for the reader to find it again.
    const Encoded out = encodeXml(marked);
    ASSERT_EQ(0, out.rc) << out.log;
    EXPECT_NE(std::string::npos, out.text.find("<marker/>")) << out.text;
    Marked back;
    EXPECT_EQ(0, decodeXml(out.text, &back).errors);
    EXPECT_FALSE(back.marker.isNull());
    EXPECT_EQ(4, back.count);
}

// Encodes and decodes whole values in both styles. Pretty output adds white space between
// elements, which must not end up in the decoded value.
TEST(XmlDecoderTest, RoundTrips)
{
    for (EncodingStyle::Value style : {EncodingStyle::COMPACT, EncodingStyle::PRETTY}) {
        EncoderOptions options;
        options.setEncodingStyle(style);
        // The encoder puts the document into a namespace, and the decoder finds the members
        // without being told about it.
        options.setObjectNamespace("urn:x-test:catalog");
        // Five items include even and odd ones, so notes that are present and notes that are null
        // both take part.
        const Catalog catalog = sampleCatalog(5);
        const Encoded out = encodeXml(catalog, options);
        ASSERT_EQ(0, out.rc) << out.log;
        Catalog back;
        const Decoded d = decodeXml(out.text, &back);
        EXPECT_EQ(0, d.errors) << d.log;
        // By default an element the decoder does not know is skipped without an error, so a zero
        // here is needed to show that each element written was also recognised.
        EXPECT_EQ(0, d.skipped);
        EXPECT_EQ(catalog, back);
    }
    // The decoder's own options record travels as a document too.
    DecoderOptions options;
    // Both settings differ from the defaults, so a record that was not transferred would not
    // compare equal.
    options.setMaxDepth(7);
    options.setSkipUnknownElements(false);
    const Encoded out = encodeXml(options);
    DecoderOptions back;
    EXPECT_EQ(0, decodeXml(out.text, &back).errors);
    EXPECT_EQ(options, back);
    EncoderOptions encoderOptions;
    encoderOptions.setEncodingStyle(EncodingStyle::PRETTY);
    // A nullable setting that has been given a value, next to an enumeration and a text, so the
    // second record covers other member kinds than the first.
    encoderOptions.maxDecimalTotalDigits().makeValue(9);
    encoderOptions.setTag("T");
    const Encoded written = encodeXml(encoderOptions);
    ASSERT_EQ(0, written.rc) << written.log;
    EncoderOptions read;
    EXPECT_EQ(0, decodeXml(written.text, &read).errors);
    EXPECT_EQ(encoderOptions, read);
}

}  // namespace
