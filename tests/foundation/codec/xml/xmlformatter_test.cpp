// The XML formatter: the declaration, the column arithmetic that decides
// where attributes wrap, empty elements, the layouts of wrap columns -1, 0
// and positive, and attribute values that cannot be printed.

#include <gtest/gtest.h>

#include <string>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/xml/xmlformatter.h"
#include "testing/countingallocator.h"
#include "tests/foundation/codec/xml/xml_testutil.h"

namespace {

using namespace qvlink::foundation;

struct Output {
    MemOutStreamBuf buffer;
    std::string text() const { return std::string(buffer.data(), buffer.length()); }
};

TEST(XmlFormatterTest, Declaration)
{
    Output pretty;
    XmlFormatter formatter(&pretty.buffer, 0, 4, 80);
    formatter.writeDeclaration("UTF-8");
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n", pretty.text());
    EXPECT_EQ(0, formatter.column());
    EXPECT_EQ(XmlFormatter::e_DECLARED, formatter.state());

    Output compact;
    XmlFormatter oneLine(&compact.buffer, 0, 0, -1);
    oneLine.writeDeclaration("UTF-8");
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>", compact.text());
    EXPECT_EQ(39, oneLine.column());
}

TEST(XmlFormatterTest, AttributesWrapAtTheWrapColumn)
{
    // An element at level 1 starts at column 4: "    <e" ends at column 6.
    // An attribute a="v...v" takes 1 + 1 + 2 + 1 + |v| = |v| + 5 columns
    // with its blank, so |v| = 66 ends at column 77 and |v| = 67 at 78.
    const struct {
        int valueLength;
        bool wraps;
    } cases[] = {{66, false}, {67, true}, {10, false}, {120, true}};
    for (const auto& c : cases) {
        Output out;
        XmlFormatter formatter(&out.buffer, 0, 4, 80);
        formatter.openTag("r");
        formatter.openTag("e");
        const std::string value(static_cast<std::size_t>(c.valueLength), 'v');
        formatter.writeAttribute("a", value);
        formatter.closeTag("e");
        formatter.closeTag("r");
        const std::string expected =
            c.wraps ? "<r>\n    <e\n        a=\"" + value + "\"/>\n</r>\n"
                    : "<r>\n    <e a=\"" + value + "\"/>\n</r>\n";
        EXPECT_EQ(expected, out.text()) << c.valueLength;
        EXPECT_EQ(XmlFormatter::e_FINISHED, formatter.state());
    }
    // The root's wrapped attributes are indented by one level.
    Output out;
    XmlFormatter formatter(&out.buffer, 0, 4, 80);
    formatter.openTag("root");
    formatter.writeAttribute("first", std::string(40, 'x'));
    formatter.writeAttribute("second", std::string(40, 'y'));
    formatter.closeTag("root");
    EXPECT_EQ("<root first=\"" + std::string(40, 'x') + "\"\n    second=\"" +
                  std::string(40, 'y') + "\"/>\n",
              out.text());
}

TEST(XmlFormatterTest, Layouts)
{
    // Attributes given as values, as the encoder writes them.
    auto build = [](XmlFormatter& f) {
        f.openTag("root");
        f.writeAttribute("id", 1, FormattingMode::DEC);
        f.openTag("child");
        f.writeAttribute("name", std::string(90, 'n'), FormattingMode::TEXT);
        f.rawOutputStream() << "text";
        f.closeTag("child");
        f.openTag("empty");
        f.closeTag("empty");
        f.closeTag("root");
    };
    const std::string longName(90, 'n');
    {
        Output out;
        XmlFormatter formatter(&out.buffer, 0, 4, 80);
        build(formatter);
        EXPECT_EQ("<root id=\"1\">\n    <child\n        name=\"" + longName +
                      "\">text</child>\n    <empty/>\n</root>\n",
                  out.text());
    }
    {
        // Wrap 0: indented elements, no attribute wrapping, the parent's
        // closing tag at column 0.
        Output out;
        XmlFormatter formatter(&out.buffer, 1, 2, 0);
        build(formatter);
        EXPECT_EQ("  <root id=\"1\">\n    <child name=\"" + longName +
                      "\">text</child>\n    <empty/>\n</root>\n",
                  out.text());
    }
    {
        // Wrap -1: one line, the initial indent level ignored.
        Output out;
        XmlFormatter formatter(&out.buffer, 3, 4, -1);
        EXPECT_EQ(0, formatter.indentLevel());
        build(formatter);
        EXPECT_EQ("<root id=\"1\"><child name=\"" + longName +
                      "\">text</child><empty/></root>",
                  out.text());
        EXPECT_EQ(XmlFormatter::e_FINISHED, formatter.state());
    }
}

TEST(XmlFormatterTest, EmptyElement)
{
    Output pretty;
    XmlFormatter formatter(&pretty.buffer, 0, 4, 80);
    formatter.openTag("name");
    formatter.closeTag("name");
    EXPECT_EQ("<name/>\n", pretty.text());
    Output compact;
    XmlFormatter oneLine(&compact.buffer, 0, 0, -1);
    oneLine.openTag("name");
    oneLine.closeTag("name");
    EXPECT_EQ("<name/>", compact.text());
}

TEST(XmlFormatterTest, AttributeValuesThatCannotBePrinted)
{
    // Positive wrap column: nothing of the attribute is written.
    Output wrapped;
    XmlFormatter formatter(&wrapped.buffer, 0, 4, 80);
    formatter.openTag("e");
    formatter.writeAttribute("d", 1.5, FormattingMode::HEX);
    EXPECT_TRUE(formatter.isFailed());
    EXPECT_EQ("<e", wrapped.text());

    // Wrap 0 or below: the start of the attribute is already written.
    for (int wrap : {0, -1}) {
        Output out;
        XmlFormatter f(&out.buffer, 0, 4, wrap);
        f.openTag("e");
        f.writeAttribute("d", 1.5, FormattingMode::HEX);
        EXPECT_TRUE(f.isFailed());
        EXPECT_EQ("<e d=\"", out.text());
    }

    // Attribute values use the formatter's own default options: a control
    // character fails, and DEC doubles ignore digit limits.
    Output control;
    XmlFormatter f(&control.buffer, 0, 4, 80);
    f.openTag("e");
    f.writeAttribute("t", std::string("a\x07"), FormattingMode::TEXT);
    EXPECT_TRUE(f.isFailed());

    Output dec;
    XmlFormatter g(&dec.buffer, 0, 4, -1);
    g.openTag("e");
    g.writeAttribute("x", 3.14159, FormattingMode::DEC);
    g.writeAttribute("s", std::string("a<b"), FormattingMode::TEXT);
    g.closeTag("e");
    EXPECT_FALSE(g.isFailed());
    EXPECT_EQ("<e x=\"3.141590000000000\" s=\"a&lt;b\"/>", dec.text());
}

TEST(XmlFormatterTest, WrappedAttributeValuesUpTo256BytesTakeNoHeap)
{
    // The printed value goes to a buffer on the stack first; only a longer
    // one reaches the formatter's allocator. Both come out whole.
    for (const std::size_t length : {std::size_t(1), std::size_t(200), std::size_t(255),
                                     std::size_t(256), std::size_t(257), std::size_t(5000)}) {
        testing_support::CountingAllocator allocator;
        Output out;
        XmlFormatter formatter(&out.buffer, 0, 4, 80, &allocator);
        formatter.openTag("e");
        const std::size_t before = allocator.allocations();
        const std::string value(length, 'v');
        formatter.writeAttribute("a", value, FormattingMode::TEXT);
        const std::size_t requests = allocator.allocations() - before;
        formatter.closeTag("e");
        EXPECT_FALSE(formatter.isFailed());
        EXPECT_NE(std::string::npos, out.text().find("a=\"" + value + "\"/>")) << length;
        if (length <= 256) {
            EXPECT_EQ(0u, requests) << length;
        }
        else {
            EXPECT_LT(0u, requests) << length;
        }
    }
}

}  // namespace
