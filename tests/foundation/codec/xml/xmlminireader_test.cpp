// The XML mini reader with its namespace registry and prefix stack: node
// sequences, malformed input and its messages and positions, references,
// namespace ids, input arriving one byte at a time, and agreement with
// Python's expat parser on well-formed fixtures; xmllint confirms that
// every malformed fixture is malformed.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/xml/xmlminireader.h"
#include "testing/onebytestreambuf.h"
#include "tests/foundation/codec/xml/xml_testutil.h"

namespace {

using namespace qvlink::foundation;
using xml_test::TempFile;

// Names and values of a node may be null, and streaming a null char pointer is undefined
// behaviour. Mapping null to a visible word also keeps it apart from an empty string: a node
// without a value prints as [(null)], while an empty value would print as [].
std::string text(const char* value)
{
    return value ? value : "(null)";
}

// One line per node: type, depth, qualified and local name, namespace id,
// value, empty flag and the attributes.
std::string describeNode(const Reader& reader)
{
    std::ostringstream out;
    // The brackets around the value make leading and trailing white space visible in a failed
    // comparison. The word "empty" follows for an element written as a single self-closing tag,
    // which gets no end node of its own.
    out << reader.nodeType() << ' ' << reader.nodeDepth() << ' ' << text(reader.nodeName()) << ' '
        << text(reader.nodeLocalName()) << ' ' << reader.nodeNamespaceId() << " ["
        << text(reader.nodeValue()) << "]" << (reader.isEmptyElement() ? " empty" : "");
    // Attributes are printed in index order, so the expected strings pin that order too. Example:
    // x='1' without a namespace becomes x=1{x,-1,0}, where the braces hold local name, namespace
    // id and flags.
    for (int i = 0; i < reader.numAttributes(); ++i) {
        ElementAttribute attribute;
        reader.lookupAttribute(&attribute, i);
        out << ' ' << attribute.qualifiedName() << '=' << attribute.value() << '{'
            << attribute.localName() << ',' << attribute.namespaceId() << ','
            << attribute.flags() << '}';
    }
    return out.str();
}

// The strings are copies, so a result stays valid after the reader advances, is closed or goes out
// of scope. readText depends on this, since its reader ends with the call.
struct ReadResult {
    std::vector<std::string> nodes;
    int last;  // the result that ended the reading
    std::string message;
    int line;
    int column;
};

// Takes a reader that is already open, reads it to its end or first failure and leaves it open, so
// a caller can still ask it for its state. A final result of 1 is a clean end of the document;
// negative values are failures.
ReadResult readAll(MiniReader& reader)
{
    ReadResult result{{}, 0, "", 0, 0};
    // The bound keeps a reader that never reports an end from hanging the test. The largest
    // fixture has a few thousand nodes, well below it; if the bound were reached, last would stay
    // 0 and match none of the expected results.
    for (int i = 0; i < 10000; ++i) {
        result.last = reader.advanceToNextNode();
        // The result is tested before the node is described, because the accessors are meaningful
        // here only after a call that returned 0.
        if (result.last != 0) {
            break;
        }
        result.nodes.push_back(describeNode(reader));
    }
    result.message = std::string(reader.errorInfo().message().c_str());
    result.line = reader.errorInfo().lineNumber();
    result.column = reader.errorInfo().columnNumber();
    return result;
}

// Opens a buffer and reads it in one go. The -99 for a failed open differs from the results the
// reader itself is expected to give (0, 1, -1 and -2), so a refused input cannot pass for a parse
// failure.
ReadResult readText(const std::string& input)
{
    MiniReader reader;
    if (reader.open(input.data(), input.size(), "doc.xml", nullptr) != 0) {
        return {{}, -99, "open failed", 0, 0};
    }
    return readAll(reader);
}

// Covers each kind of node once. The declaration and the white space outside the root have depth
// 0, text and comments carry the depth of the element around them, and an end element has the
// depth of its start.
TEST(XmlMiniReaderTest, NodeSequenceOfASmallDocument)
{
    const std::string input =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
        "<a x='1' y=\"2\">\n  text &amp; more<![CDATA[<raw>&amp;]]><!-- note -->"
        "<?pi some data?><b/><?done ?></a>\n";
    const ReadResult r = readText(input);
    // Each string starts with node type and depth. The reference in the text is resolved without
    // splitting the node, whereas the same characters inside the CDATA section stay as written.
    // The instruction "done" has no data, so its value is null and not empty.
    const std::vector<std::string> expected = {
        "16 0 xml (null) -1 [version=\"1.0\" encoding=\"UTF-8\" ]",
        "12 0 (null) (null) -1 [\n]",
        "1 1 a a -1 [(null)] x=1{x,-1,0} y=2{y,-1,0}",
        "2 1 (null) (null) -1 [\n  text & more]",
        "3 1 (null) (null) -1 [<raw>&amp;]",
        "7 1 (null) (null) -1 [ note ]",
        "6 1 pi (null) -1 [some data]",
        "1 2 b b -1 [(null)] empty",
        "6 1 done (null) -1 [(null)]",
        "14 1 a a -1 [(null)]",
        "12 0 (null) (null) -1 [\n]",
    };
    EXPECT_EQ(expected, r.nodes);
    EXPECT_EQ(1, r.last);
    EXPECT_EQ("", r.message);
}

// Fixes the rules for opening: empty input is refused whether it comes as a buffer or as a stream,
// a failed open leaves the reader closed, and a reader that is already open refuses a second open.
TEST(XmlMiniReaderTest, SingleEmptyElementAndOpening)
{
    ReadResult r = readText("<only/>");
    EXPECT_EQ(std::vector<std::string>{"1 1 only only -1 [(null)] empty"}, r.nodes);
    EXPECT_EQ(1, r.last);

    MiniReader reader;
    EXPECT_FALSE(reader.isOpen());
    EXPECT_EQ(-1, reader.open("", 0, nullptr, nullptr));
    FixedMemInStreamBuf empty("", 0);
    EXPECT_EQ(-1, reader.open(&empty, nullptr, nullptr));
    // Closing a reader that never opened successfully is allowed and returns 0, so cleanup code
    // need not ask first.
    EXPECT_EQ(0, reader.close());
    EXPECT_EQ(-1, reader.open("/nonexistent/file.xml", nullptr));
    EXPECT_FALSE(reader.isOpen());
    EXPECT_EQ(0, reader.open("<a/>", 4, "u", "UTF-8"));
    EXPECT_EQ(-1, reader.open("<a/>", 4, "u", nullptr));  // already open
    // The document has no declaration, so the encoding reported here can come only from the
    // argument to open, as does the base URI.
    EXPECT_STREQ("UTF-8", reader.documentEncoding());
    EXPECT_STREQ("u", reader.nodeBaseUri());
    reader.close();

    // The same reader is used again after its close. The file object stays in scope until the
    // reading is done, so the path remains valid for the reader.
    TempFile file("<from file='yes'/>");
    ASSERT_EQ(0, reader.open(file.path().c_str(), nullptr));
    r = readAll(reader);
    EXPECT_EQ(std::vector<std::string>{"1 1 from from -1 [(null)] empty file=yes{file,-1,0}"},
              r.nodes);
}

// Pairs each kind of malformed document with the exact message and the line it is reported on. The
// texts are compared literally, including the odd spelling of one of them, so changing a message
// in the reader means changing its row here.
TEST(XmlMiniReaderTest, MalformedInput)
{
    const struct {
        const char* input;
        const char* message;
        int line;
    } cases[] = {
        {"   \n ", "No root element", 2},
        {"text<a/>", "No root element", 1},
        {"<a>", "No End Element tags for the Element: 'a'", 1},
        {"<a><b>\n</b>", "No End Element tags for the Element: 'a'", 2},
        {" <?xml version='1.0'?><a/>", "The XML declaration is unexpected", 1},
        {"<a/><?xml version='1.0'?>", "The XML declaration is unexpected", 1},
        {"<a b='1'c='2'/>", "No space before attribute : 'c'", 1},
        {"<a/>x", "Text out of root element: ''", 1},
        {"<a>\n\n<b></a>", "Opening and closing tag mismatch: 'a'", 3},
        {"</a>", "no opening tag for closing tag: 'a'", 1},
        {"<a/><b/>", "Only one root element is allowed: 'b'", 1},
        {"<a>< b/></a>", "Invalid tag character: ' '", 1},
        {"<a><!-- open", "No closing tag for comment: ' open'", 1},
        {"<a><![CDATA[x", "No closing tag for CDATA: 'x'", 1},
        {"<a><!FOO></a>", "Unrecognized construst: 'FOO></a>'", 1},
        {"<!DOCTYPE a", "No closing tag for : 'DOCTYPE a'", 1},
        {"<a b='1></a>", "Attribute value must end with ' or \"", 1},
        {"<a b=1/>", "Attribute value must start with ' or \"", 1},
        // The name of an attribute runs to '=', '>' or white space.
        {"<a b/>", "No '=' after Attribute Name: 'b/'", 1},
        {"<a b>", "No '=' after Attribute Name: 'b'", 1},
        {"<a/ >", "No '>' for Element: 'a'", 1},
        {"<a", "Unexpected end of document, expected >: 'a'", 1},
        {"<a x='1'", "Unexpected end of document, expected >: 'a'", 1},
        {"<a></a", "Unexpected end of document, expected >: 'a'", 1},
        {"<a></a b>", "No '>' for Element: 'a'", 1},
        {"<a><", "Syntax error - Unexpected End of Data", 1},
        {"<a><?pi", "Invalid PI name: 'pi'", 1},
        {"<a><?pi value", "Invalid PI value: 'value'", 1},
        {"<a><?pi x?y></a>", "No closing tag for PI: 'pi'", 1},
        {"<!-- only a comment -->", "Root Element not found", 1},
    };
    for (const auto& c : cases) {
        const ReadResult r = readText(c.input);
        // The input is streamed with each check because the rows share these lines, and without it
        // a failure would not tell which row it belongs to.
        EXPECT_EQ(-1, r.last) << c.input;
        EXPECT_EQ(c.message, r.message) << c.input;
        EXPECT_EQ(c.line, r.line) << c.input;
        // The fixture really is malformed.
        EXPECT_FALSE(xml_test::xmllintAccepts(c.input)) << c.input;
    }
    // A byte-order mark is well-formed XML, but this reader takes no
    // encoding declaration of any kind and refuses it.
    EXPECT_EQ("No root element", readText("\xEF\xBB\xBF<a/>").message);

    // After a failure the reader stays failed until closed.
    MiniReader reader;
    // The length 2 ends the input inside the tag, so the first advance fails. The second call must
    // fail as well instead of resuming behind the error.
    ASSERT_EQ(0, reader.open("<a", 2, nullptr, nullptr));
    EXPECT_EQ(-1, reader.advanceToNextNode());
    EXPECT_EQ(MiniReader::e_FAILED, reader.state());
    EXPECT_EQ(-1, reader.advanceToNextNode());
    // Severity 2 is a failure that ends the reading; the namespace test shows severity 1, a
    // warning after which the node is still delivered.
    EXPECT_EQ(2, reader.errorInfo().severity());
    reader.close();
    // Shows that close clears the failed state: the same object opens a new document.
    EXPECT_EQ(0, reader.open("<a/>", 4, nullptr, nullptr));
}

TEST(XmlMiniReaderTest, PositionsOfFailures)
{
    // Line and column count from 1.
    ReadResult r = readText("<a>\n<b>\n  <c d='1'e='2'/></b></a>");
    EXPECT_EQ("No space before attribute : 'e'", r.message);
    // Reported where the scan stands: on the '=' after the name.
    EXPECT_EQ(3, r.line);
    EXPECT_EQ(12, r.column);
    r = readText("<a>\r\n<b x='multi\nline'>\n</c>");
    EXPECT_EQ("Opening and closing tag mismatch: 'c'", r.message);
    EXPECT_EQ(4, r.line);
}

// Every construct whose bytes the reader rewrites in place (names and
// values ended by a zero byte, references replaced) holds newlines here,
// and the document spans many buffer chunks: the position of the final
// failure must still count every newline before it.
TEST(XmlMiniReaderTest, PositionsCountNewlinesInRewrittenTextAcrossChunks)
{
    // Each fragment is complete in itself and leaves no element open. That makes the wrong end tag
    // the first failure in the document, whichever fragment is used and however often it is
    // repeated.
    const char* fragments[] = {
        "<b\n/>",
        "<b\nx\n=\n'1'\ny='2'\n></b\n>",
        "<b x='&amp;\n&lt;&#10;\n&#x41;'/>",
        "t&amp;\nu&#233;\n&gt;",
        "<!--\n-->",
        "<![CDATA[\n]]>",
        "<?p\nv\n?>",
        "<?q\n?>",
        "\r\n  \t\n",
    };
    for (const char* fragment : fragments) {
        // One copy checks the counting by itself; 700 copies make the document long enough for the
        // text to fall across chunk boundaries at many different offsets.
        for (const int repeats : {1, 700}) {
            std::string doc = "<root>\n";
            for (int i = 0; i < repeats; ++i) {
                doc += fragment;
            }
            doc += "</wrong>";
            // The failure is reported after the end tag's '>'.
            const std::size_t lastNewline = doc.rfind('\n');
            const int line = 1 + static_cast<int>(std::count(doc.begin(), doc.end(), '\n'));
            // The distance from the last newline to the end of the text is the column just past
            // the final '>'. If the end tag of 8 characters directly follows a newline, the size
            // exceeds the newline's index by 9, so the column is 9.
            const int column = static_cast<int>(doc.size() - lastNewline);

            ReadResult whole = readText(doc);
            EXPECT_EQ("Opening and closing tag mismatch: 'wrong'", whole.message) << fragment;
            EXPECT_EQ(line, whole.line) << fragment << " x" << repeats;
            EXPECT_EQ(column, whole.column) << fragment << " x" << repeats;

            // The same text again, one byte per read, so that a refill can fall inside a name, a
            // reference or a tag. The expected position is the one computed from the text, not the
            // one the first pass gave.
            testing_support::OneByteStreamBuf bytes(doc.data(), doc.size());
            MiniReader trickle;
            ASSERT_EQ(0, trickle.open(&bytes, "doc.xml", nullptr));
            const ReadResult r = readAll(trickle);
            EXPECT_EQ(line, r.line) << fragment << " x" << repeats;
            EXPECT_EQ(column, r.column) << fragment << " x" << repeats;
        }
    }
}

// Character references and the five predefined names are replaced in attribute values and in text
// alike, with the characters written as UTF-8.
TEST(XmlMiniReaderTest, References)
{
    const ReadResult r = readText(
        "<a v='&#65;&#x20AC;&lt;&quot;&apos;&gt;&amp;'>&#65;&#x20AC;&foo;&#0;&#x110000;|"
        "&amp&lt;&#x1F600;&#xzz;&</a>");
    // Start, text and end: all the references, good and bad, leave the text as one node. The check
    // is fatal because the next lines index the vector.
    ASSERT_EQ(3u, r.nodes.size());
    EXPECT_EQ("1 1 a a -1 [(null)] v=A\xE2\x82\xAC<\"'>&{v,-1,0}", r.nodes[0]);
    // An unknown name, the code 0, digits that are not hexadecimal and an ampersand without its
    // semicolon stay as written. The code 110000 hex, one above the last code point 10FFFF, leaves
    // no characters, so the bar follows directly. Code 1F600 becomes four bytes.
    EXPECT_EQ("2 1 (null) (null) -1 [A\xE2\x82\xAC&foo;&#0;|&amp<\xF0\x9F\x98\x80&#xzz;&]",
              r.nodes[1]);
}

// Checks which id a name gets, from declarations on the element itself, on an outer element and
// from the predefined set, and what happens when a prefix is not bound.
TEST(XmlMiniReaderTest, Namespaces)
{
    // a and c in u1 (id 0), b in u2 (id 1); xsi is predefined.
    ReadResult r = readText(
        "<a xmlns='u1' xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' xmlns:p='u2'>"
        "<b xmlns='u2' p:x='1' xsi:nil='true' y='2'/><c/><p:d/></a>");
    ASSERT_EQ(5u, r.nodes.size());
    // The element is in namespace 0 although its declaration comes after its name, so the name is
    // resolved once the attributes are known. Declarations carry flag 2 and the reserved id
    // 0x40000001.
    EXPECT_EQ("1 1 a a 0 [(null)] xmlns=u1{xmlns,1073741825,2} "
              "xmlns:xsi=http://www.w3.org/2001/XMLSchema-instance{xsi,1073741825,2} "
              "xmlns:p=u2{p,1073741825,2}",
              r.nodes[0]);
    // The default declaration names u2, which already has id 1 through the prefix p, so no new id
    // is made. The plain attribute y stays at -1, because a default namespace does not apply to
    // attributes.
    EXPECT_EQ("1 2 b b 1 [(null)] empty xmlns=u2{xmlns,1073741825,2} p:x=1{x,1,0} "
              "xsi:nil=true{nil,1073741827,4} y=2{y,-1,0}",
              r.nodes[1]);
    // The declaration on b ended with b, so its sibling c is back in u1 with id 0.
    EXPECT_EQ("1 2 c c 0 [(null)] empty", r.nodes[2]);
    EXPECT_EQ("1 2 p:d d 1 [(null)] empty", r.nodes[3]);
    EXPECT_EQ(1, r.last);

    // An unbound prefix: a warning with the reader's own prefix stack.
    MiniReader reader;
    const std::string unbound = "<q:a/>";
    ASSERT_EQ(0, reader.open(unbound.data(), unbound.size(), "doc.xml", nullptr));
    // With no stack from the caller the node is still delivered: the result is 0, the namespace id
    // is -1 and the error info holds a warning.
    EXPECT_EQ(0, reader.advanceToNextNode());
    EXPECT_EQ(-1, reader.nodeNamespaceId());
    EXPECT_EQ(1, reader.errorInfo().severity());
    EXPECT_EQ("Undefined namespace for prefix: 'q:a'", std::string(reader.errorInfo().message().c_str()));
    reader.close();

    // ... and a failure with a prefix stack set by the caller.
    NamespaceRegistry registry;
    PrefixStack stack(&registry);
    // The stack is set while the reader is closed. The registry is declared before the stack,
    // which keeps a pointer to it, so the registry outlives its user.
    reader.setPrefixStack(&stack);
    EXPECT_EQ(&stack, reader.prefixStack());
    ASSERT_EQ(0, reader.open(unbound.data(), unbound.size(), "doc.xml", nullptr));
    EXPECT_EQ(-1, reader.advanceToNextNode());
    EXPECT_EQ(2, reader.errorInfo().severity());
    reader.close();
    const std::string attribute = "<a q:b='1'/>";
    ASSERT_EQ(0, reader.open(attribute.data(), attribute.size(), "doc.xml", nullptr));
    // The unbound prefix of an attribute already fails the advance; no lookup of the attribute is
    // needed. The message differs from the one for an element.
    EXPECT_EQ(-1, reader.advanceToNextNode());
    EXPECT_EQ("Prefix is not defined: 'q:b'", std::string(reader.errorInfo().message().c_str()));
    reader.close();
    // The reader was declared before the stack and is destroyed after it, so it must let go of the
    // pointer. The getter then returns null again.
    reader.setPrefixStack(nullptr);
    EXPECT_EQ(nullptr, reader.prefixStack());

    // Attribute lookups by name, namespace and index.
    const std::string doc = "<a xmlns:p='u' p:k='1' k='2'/>";
    ASSERT_EQ(0, reader.open(doc.data(), doc.size(), nullptr, nullptr));
    ASSERT_EQ(0, reader.advanceToNextNode());
    ElementAttribute found;
    // The namespace u is the first one added and has id 0, so this selects p:k with value 1. The
    // id -1 below selects the attribute without a namespace, whose value is 2.
    EXPECT_EQ(0, reader.lookupAttribute(&found, "k", 0));
    EXPECT_STREQ("1", found.value());
    EXPECT_EQ(0, reader.lookupAttribute(&found, "k", -1));
    EXPECT_STREQ("2", found.value());
    EXPECT_EQ(0, reader.lookupAttribute(&found, "k", "u"));
    EXPECT_STREQ("p:k", found.qualifiedName());
    // The form with a name alone matches the qualified name, prefix included. An attribute that is
    // not there gives 1 and not -1, so callers can tell absence from failure.
    EXPECT_EQ(0, reader.lookupAttribute(&found, "p:k"));
    EXPECT_EQ(1, reader.lookupAttribute(&found, "q"));
    // Declarations count as attributes: the element has three, at indexes 0 to 2, so 3 is the
    // first index out of range.
    EXPECT_EQ(1, reader.lookupAttribute(&found, 3));
    EXPECT_EQ(1, reader.lookupAttribute(&found, -1));
}

TEST(XmlMiniReaderTest, RegistryAndPrefixStack)
{
    // Ids for added namespaces count up from 0, while the predefined ones start at 0x40000000, so
    // the two ranges stay apart. Adding a known URI returns its existing id, and an empty URI gets
    // none.
    NamespaceRegistry registry;
    EXPECT_EQ(-1, registry.lookup(std::string_view()));
    EXPECT_EQ(0x40000003, registry.lookup("http://www.w3.org/2001/XMLSchema-instance"));
    EXPECT_EQ(0, registry.findOrAddNamespace("urn:a"));
    EXPECT_EQ(1, registry.findOrAddNamespace("urn:b"));
    EXPECT_EQ(0, registry.findOrAddNamespace("urn:a"));
    EXPECT_EQ(-1, registry.findOrAddNamespace(""));
    EXPECT_STREQ("urn:b", registry.lookup(1));
    EXPECT_STREQ("http://www.w3.org/XML/1998/namespace", registry.lookup(0x40000000));
    // An id that was not given out yields an empty string and not null, in both ranges.
    EXPECT_STREQ("", registry.lookup(2));
    EXPECT_STREQ("", registry.lookup(0x40000007));

    PrefixStack stack(&registry);
    EXPECT_EQ(0x40000000, stack.lookupNamespaceId("xml"));
    EXPECT_EQ(-1, stack.lookupNamespaceId("other"));
    EXPECT_EQ(-1, stack.lookupNamespaceId(""));
    // The result of a push is the namespace id, not a position on the stack: urn:c is the third
    // URI added and gets 2, while urn:a is known and gives 0.
    EXPECT_EQ(2, stack.pushPrefix("p", "urn:c"));
    EXPECT_EQ(0, stack.pushPrefix("p", "urn:a"));
    EXPECT_EQ(0, stack.lookupNamespaceId("p"));
    EXPECT_STREQ("p", stack.lookupNamespacePrefix("p"));
    EXPECT_EQ(-1, stack.lookupNamespaceId("pp"));
    // Removing the newer binding of p brings the older one back, so the lookup changes from 0 to
    // 2.
    stack.popPrefixes(1);
    EXPECT_EQ(2, stack.lookupNamespaceId("p"));
    // One binding is left at this point. Asking for more than that empties the stack without going
    // below zero, and the predefined prefixes remain, as the xsi lookup shows.
    stack.popPrefixes(5);
    EXPECT_EQ(0, stack.numPrefixes());
    EXPECT_EQ(-1, stack.lookupNamespaceId("p"));
    EXPECT_STREQ("", stack.lookupNamespacePrefix("p"));
    EXPECT_STREQ("xsi", stack.lookupNamespacePrefix("xsi"));

    // An attribute record computes its fields on first use.
    stack.pushPrefix("p", "urn:b");
    ElementAttribute attribute(&stack, "p:name", "v");
    EXPECT_STREQ("name", attribute.localName());
    EXPECT_STREQ("p", attribute.prefix());
    EXPECT_EQ(1, attribute.namespaceId());
    EXPECT_STREQ("urn:b", attribute.namespaceUri());
    // A null stack is accepted for a name without a prefix: the id is -1 and the URI is an empty
    // string.
    ElementAttribute plain(nullptr, "name", "v");
    EXPECT_EQ(-1, plain.namespaceId());
    EXPECT_STREQ("", plain.namespaceUri());
    EXPECT_TRUE(ElementAttribute().isNull());
}

// The empty prefix (the default namespace) follows every push and pop,
// also when other prefixes are pushed and popped around it, and an
// undeclaration (`xmlns=""`) hides an outer default.
TEST(XmlMiniReaderTest, DefaultNamespaceFollowsPushesAndPops)
{
    NamespaceRegistry registry;
    PrefixStack stack(&registry);
    EXPECT_EQ(-1, stack.lookupNamespaceId(""));
    EXPECT_EQ(0, stack.pushPrefix("", "urn:outer"));
    EXPECT_EQ(1, stack.pushPrefix("p", "urn:p"));
    EXPECT_EQ(0, stack.lookupNamespaceId(""));
    // An undeclaration returns -1 but still takes a place on the stack. It needs a pop of its own,
    // and the stack now holds outer, p and the undeclaration.
    EXPECT_EQ(-1, stack.pushPrefix("", ""));
    EXPECT_EQ(-1, stack.lookupNamespaceId(""));
    EXPECT_EQ(2, stack.pushPrefix("", "urn:inner"));
    EXPECT_EQ(2, stack.lookupNamespaceId(""));
    // Popping nothing must change nothing, which matters for an element without declarations.
    stack.popPrefixes(0);
    EXPECT_EQ(2, stack.lookupNamespaceId(""));
    // This removes the inner default and uncovers the undeclaration, not the outer URI behind it.
    // The next pop removes the undeclaration and brings back id 0; the one after that removes p
    // and leaves the default alone.
    stack.popPrefixes(1);
    EXPECT_EQ(-1, stack.lookupNamespaceId(""));
    stack.popPrefixes(1);
    EXPECT_EQ(0, stack.lookupNamespaceId(""));
    stack.popPrefixes(1);
    EXPECT_EQ(0, stack.lookupNamespaceId(""));
    stack.popPrefixes(1);
    EXPECT_EQ(-1, stack.lookupNamespaceId(""));
    // The URI keeps id 2 although its binding was popped, because the registry does not forget a
    // namespace when the stack does.
    EXPECT_EQ(2, stack.pushPrefix("", "urn:inner"));
    stack.reset();
    EXPECT_EQ(-1, stack.lookupNamespaceId(""));

    // The same through the reader: each element's name takes the default
    // namespace in scope where it stands.
    const std::string doc =
        "<a xmlns='urn:a'><b xmlns=''><c/></b><d xmlns:q='urn:q'><e/></d><f/></a>";
    MiniReader reader;
    ASSERT_EQ(0, reader.open(doc.data(), doc.size(), "doc.xml", nullptr));
    std::string seen;
    // End nodes are included, so b and d appear twice, the self-closing elements once. The end of
    // b still shows no namespace: its declarations hold until that node has been read, and the a
    // namespace returns with d.
    while (reader.advanceToNextNode() == 0) {
        seen += std::string(reader.nodeName()) + '=' + reader.nodeNamespaceUri() + ' ';
    }
    EXPECT_EQ("a=urn:a b= c= b= d=urn:a e=urn:a d=urn:a f=urn:a a=urn:a ", seen);
}

// A document with namespaces, entities, comments and long content that
// crosses the reader's chunk boundaries.
std::string largeFixture()
{
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
        "<ServiceDefinition xmlns=\"urn:x-test:service\"\n"
        "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
        "    xsi:schemaLocation=\"urn:x-test:service service.xsd\" name=\"admin\"\n"
        "    version=\"1.0.5.17\">\n"
        "  <!-- events of the service -->\n"
        "  <service name=\"//kvr/admin\" version=\"1.0.5.17\" xmlns:ext=\"urn:x-test:ext\">\n";
    // Each event takes at least 177 bytes, so the 300 of them exceed 53,000 bytes. They use
    // prefixes declared on outer elements and contain references, so both lookups and replacements
    // happen at many buffer offsets.
    for (int i = 0; i < 300; ++i) {
        doc += "    <event name=\"Event" + std::to_string(i) + "\" id=\"" + std::to_string(i) +
               "\" ext:flag='true'>\n      <description>Event number " + std::to_string(i) +
               " &amp; its &lt;text&gt; &#233;</description>\n"
               "      <ext:property xsi:nil=\"true\"/>\n    </event>\n";
    }
    doc += "  </service>\n  <schema><![CDATA[ raw <data> ]]></schema>\n</ServiceDefinition>\n";
    return doc;
}

TEST(XmlMiniReaderTest, OneByteAtATimeGivesTheSameNodes)
{
    const std::string inputs[] = {
        largeFixture(),
        "<a x='1'>t&amp;<b y=\"\n\"/><!-- c --><![CDATA[d]]><?p v?></a>",
        "<a><b>\n</c>",  // the failure too
    };
    // The buffer pass provides the expected result, so these inputs need no hand-written node
    // lists. Messages and positions are compared too, which matters for the last input, where both
    // passes must fail alike.
    for (const std::string& input : inputs) {
        MiniReader whole;
        ASSERT_EQ(0, whole.open(input.data(), input.size(), "doc.xml", nullptr));
        const ReadResult expected = readAll(whole);
        testing_support::OneByteStreamBuf bytes(input.data(), input.size());
        MiniReader trickle;
        ASSERT_EQ(0, trickle.open(&bytes, "doc.xml", nullptr));
        const ReadResult actual = readAll(trickle);
        EXPECT_EQ(expected.nodes, actual.nodes);
        EXPECT_EQ(expected.last, actual.last);
        EXPECT_EQ(expected.message, actual.message);
        EXPECT_EQ(expected.line, actual.line);
        EXPECT_EQ(expected.column, actual.column);
    }
}

TEST(XmlMiniReaderTest, AgreesWithExpat)
{
    // Element starts and ends with their local names, namespace URIs and
    // attributes (without namespace declarations), and character data
    // joined between tags.
    const std::string fixtures[] = {
        largeFixture(),
        "<a xmlns='urn:1' xmlns:q='urn:2'><q:b q:c='x' d='&lt;y&gt;'>text&#65;</q:b>"
        "<c xmlns='urn:3'><d/></c><e/></a>",
    };
    for (const std::string& fixture : fixtures) {
        MiniReader reader;
        ASSERT_EQ(0, reader.open(fixture.data(), fixture.size(), nullptr, nullptr));
        std::string mine;
        std::string pendingText;
        // One run of text can arrive in several nodes, as text, CDATA and white space, and expat
        // may split it differently. Joining the pieces until the next tag makes both sides
        // comparable. A run that is white space throughout is dropped, but white space around
        // other text is kept.
        auto flushText = [&]() {
            if (pendingText.find_first_not_of(" \t\r\n") != std::string::npos) {
                mine += "T " + testing_support::toHex(pendingText) + "\n";
            }
            pendingText.clear();
        };
        int rc = 0;
        while ((rc = reader.advanceToNextNode()) == 0) {
            const int type = reader.nodeType();
            if (type == NodeType::e_ELEMENT || type == NodeType::e_END_ELEMENT) {
                flushText();
                const std::string uri = reader.nodeNamespaceUri();
                mine += (type == NodeType::e_ELEMENT ? "S " : "E ") + uri + " " +
                        reader.nodeLocalName() + "\n";
                // The type is part of the loop condition, so end elements add no attribute lines;
                // the node printed for them has the S or E line alone.
                for (int i = 0; type == NodeType::e_ELEMENT && i < reader.numAttributes(); ++i) {
                    ElementAttribute a;
                    reader.lookupAttribute(&a, i);
                    // With namespace handling on, the Python parser consumes declarations and does
                    // not pass them on as attributes, so they are left out here as well.
                    if (a.isNamespaceDeclaration()) {
                        continue;
                    }
                    // Values are written in hexadecimal so that a newline or a byte outside ASCII
                    // cannot upset the format of one item per line.
                    mine += std::string("A ") + a.namespaceUri() + " " + a.localName() + " " +
                            testing_support::toHex(a.value()) + "\n";
                }
                // The reader gives a self-closing element as one node, while the Python handler is
                // called for its start and its end. The missing end line is added here, after the
                // attributes.
                if (reader.isEmptyElement()) {
                    mine += "E " + uri + " " + reader.nodeLocalName() + "\n";
                }
            }
            else if (type == NodeType::e_TEXT || type == NodeType::e_CDATA ||
                     type == NodeType::e_WHITESPACE) {
                pendingText += reader.nodeValue();
            }
        }
        ASSERT_EQ(1, rc) << reader.errorInfo().message().c_str();
        TempFile file(fixture);
        // The script prints the same lines as the loop above, with the same set of white space
        // characters, so a change to either format needs the same change in the other. It writes
        // an absent namespace as an empty string, matching the reader's URI.
        const std::string script =
            "import xml.sax, xml.sax.handler\n"
            "out = []\n"
            "text = []\n"
            "def flush():\n"
            "    t = ''.join(text)\n"
            "    if t.strip(' \\t\\r\\n'):\n"
            "        out.append('T ' + t.encode('utf-8').hex())\n"
            "    text.clear()\n"
            "class H(xml.sax.handler.ContentHandler):\n"
            "    def startElementNS(self, name, qname, attrs):\n"
            "        flush()\n"
            "        out.append('S %s %s' % (name[0] or '', name[1]))\n"
            "        for (uri, local), value in attrs.items():\n"
            "            out.append('A %s %s %s' % (uri or '', local, value.encode('utf-8').hex()))\n"
            "    def endElementNS(self, name, qname):\n"
            "        flush()\n"
            "        out.append('E %s %s' % (name[0] or '', name[1]))\n"
            "    def characters(self, content):\n"
            "        text.append(content)\n"
            "p = xml.sax.make_parser()\n"
            "p.setFeature(xml.sax.handler.feature_namespaces, True)\n"
            "p.setContentHandler(H())\n"
            "p.parse('" + file.path() + "')\n"
            "print('\\n'.join(out))\n";
        std::string expat;
        ASSERT_TRUE(testing_support::runPython(script, &expat)) << expat;
        EXPECT_EQ(expat, mine);
    }
}

TEST(XmlMiniReaderTest, SkippingToTheEndOfAnElement)
{
    // The element to skip contains a nested element of its own name and two false end tags, one in
    // a comment and one in a CDATA section. Stopping at the first matching text would end too
    // early.
    const std::string doc =
        "<r><a><a>x</a><!-- </a> --><![CDATA[</a>]]><a/><b/></a><after/></r>";
    for (int variant = 0; variant < 3; ++variant) {
        MiniReader reader;
        ASSERT_EQ(0, reader.open(doc.data(), doc.size(), nullptr, nullptr));
        ASSERT_EQ(0, reader.advanceToNextNode());  // r
        ASSERT_EQ(0, reader.advanceToNextNode());  // a
        int rc = 0;
        if (variant == 0) {
            rc = reader.skipToEndElement();
        }
        else if (variant == 1) {
            rc = reader.scanToEndElement();
        }
        else {
            // Without comment and CDATA handling the "</a>" in the comment
            // closes the inner element's nesting early; the element still
            // ends at some "</a>".
            rc = reader.scanToEndElementPlain();
        }
        ASSERT_EQ(0, rc) << variant;
        EXPECT_EQ(NodeType::e_END_ELEMENT, reader.nodeType());
        EXPECT_STREQ("a", reader.nodeLocalName());
        // After a correct skip the next node is the sibling, at depth 2 under the root. The plain
        // scan is left out because it may stop at an earlier end tag.
        if (variant < 2) {
            ASSERT_EQ(0, reader.advanceToNextNode());
            EXPECT_STREQ("after", reader.nodeName()) << variant;
            EXPECT_EQ(2, reader.nodeDepth());
        }
    }
    // An element without a name (this reader accepts "<>") at the start of
    // the buffer.
    {
        MiniReader reader;
        const std::string unnamed = "<><x>y</x></>";
        // The name to search for has length zero here, and no bytes precede the tag. The scan must
        // still pass over x and stop at the unnamed end tag, after which the document ends cleanly
        // with 1.
        ASSERT_EQ(0, reader.open(unnamed.data(), unnamed.size(), nullptr, nullptr));
        ASSERT_EQ(0, reader.advanceToNextNode());
        EXPECT_EQ(0, reader.scanToEndElement());
        EXPECT_EQ(NodeType::e_END_ELEMENT, reader.nodeType());
        EXPECT_EQ(1, reader.advanceToNextNode());
    }
    MiniReader reader;
    const std::string open = "<r><a><b>";
    ASSERT_EQ(0, reader.open(open.data(), open.size(), nullptr, nullptr));
    reader.advanceToNextNode();
    reader.advanceToNextNode();
    // After two advances the reader stands on a, and the input ends before any end tag. That gives
    // -2, a different value from the -1 of a failed advance.
    EXPECT_EQ(-2, reader.scanToEndElement());
}

}  // namespace
