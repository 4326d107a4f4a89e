/*
 * Checks the exact text that Printer and PrintUtil write to a stream. Small structs whose print
 * methods drive a Printer through start, printAttribute and end supply the structure cases, and
 * for these a negative spaces-per-level count selects the one-line form. The PrintUtil helpers are
 * then called directly, from indentation up to hex dumps. For the dump over several pieces the
 * expected text is computed by a Python script, so the C++ code is not judged by its own output.
 */
#include "foundation/system/printer.h"

#include "testing/judge.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace qvlink::foundation {
namespace {

struct Inner {
    int d_x;
    std::ostream& print(std::ostream& stream, int level, int spacesPerLevel) const
    {
        Printer printer(&stream, level, spacesPerLevel);
        printer.start();
        printer.printAttribute("x", d_x);
        printer.end();
        return stream;
    }
};

// Holds both string kinds because only the const char* can be null: a null d_body prints as bare
// NULL, while text is put in quotes.
struct Message {
    std::string d_name;
    const char* d_body;
    std::ostream& print(std::ostream& stream, int level, int spacesPerLevel) const
    {
        Printer printer(&stream, level, spacesPerLevel);
        printer.start();
        printer.printAttribute("name", d_name);
        printer.printAttribute("body", d_body);
        printer.end();
        return stream;
    }
};

struct Outer {
    Inner d_inner;
    bool d_flag;
    std::ostream& print(std::ostream& stream, int level, int spacesPerLevel) const
    {
        Printer printer(&stream, level, spacesPerLevel);
        printer.start();
        printer.printAttribute("inner", d_inner);
        printer.printAttribute("flag", d_flag);
        printer.end();
        return stream;
    }
};

// Asks only for a print(stream, level, spacesPerLevel) member, so the structs need no common base.
template <class T>
std::string printed(const T& value, int level, int spacesPerLevel)
{
    std::ostringstream out;
    value.print(out, level, spacesPerLevel);
    return out.str();
}

TEST(PrinterTest, StructureFormsByLevelAndSpaces)
{
    const Message message{"n", "b"};
    const Outer outer{{7}, true};
    struct Case {
        // __LINE__ of the row, so that a failure inside the loop points at its row and not at the
        // shared EXPECT_EQ.
        int line;
        std::string text;
        std::string expected;
    };
    // Brackets stand at |level| * spaces and attributes one level deeper. Level 1 with 2 spaces
    // gives 2 and 4 blanks; level -2 with 4 gives a closing bracket at 8 and attributes at 12. The
    // one-line form ends without a newline.
    const Case cases[] = {
        {__LINE__, printed(message, 0, 4), "[\n    name = \"n\"\n    body = \"b\"\n]\n"},
        {__LINE__, printed(message, 0, -1), "[ name = \"n\" body = \"b\" ]"},
        {__LINE__, printed(message, 1, 2), "  [\n    name = \"n\"\n    body = \"b\"\n  ]\n"},
        // A negative level: no initial indentation, attributes one level deeper.
        {__LINE__, printed(message, -2, 4),
         "[\n            name = \"n\"\n            body = \"b\"\n        ]\n"},
        {__LINE__, printed(Message{"n", nullptr}, 0, -1), "[ name = \"n\" body = NULL ]"},
        // A nested structure starts on its attribute's line.
        {__LINE__, printed(outer, 0, 4),
         "[\n    inner = [\n        x = 7\n    ]\n    flag = true\n]\n"},
        {__LINE__, printed(outer, 0, -1), "[ inner = [ x = 7 ] flag = true ]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, c.text) << "line " << c.line;
    }
}

TEST(PrinterTest, StartAndEndWithSuppressedBracket)
{
    std::ostringstream out;
    Printer printer(&out, 1, 3);
    // True drops the bracket but not the layout: the 1 * 3 blanks of level 1 and one newline
    // remain.
    printer.start(true);
    printer.end(true);
    EXPECT_EQ("   \n", out.str());
}

TEST(PrintUtilTest, IndentationPieces)
{
    struct Case {
        int line;
        int kind;  // 0 indent, 1 breakAndIndent
        int level;
        int spaces;
        std::string expected;
    };
    // The sign of the level matters to indent, which writes nothing for -2, but not to
    // breakAndIndent, which still writes 2 * 4 blanks. A negative space count keeps its magnitude
    // in indent and turns the break into a single blank in breakAndIndent.
    const Case cases[] = {
        {__LINE__, 0, 2, 4, std::string(8, ' ')},
        {__LINE__, 0, 2, -4, std::string(8, ' ')},
        {__LINE__, 0, -2, 4, ""},
        {__LINE__, 0, 0, 4, ""},
        {__LINE__, 0, 50, 3, std::string(150, ' ')},  // more than one chunk of blanks
        {__LINE__, 1, 2, -1, " "},
        {__LINE__, 1, 2, 4, "\n" + std::string(8, ' ')},
        {__LINE__, 1, -2, 4, "\n" + std::string(8, ' ')},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        if (c.kind == 0) {
            PrintUtil::indent(out, c.level, c.spaces);
        }
        else {
            PrintUtil::breakAndIndent(out, c.level, c.spaces);
        }
        EXPECT_EQ(c.expected, out.str()) << "line " << c.line;
    }
}

TEST(PrintUtilTest, QuotedBoolAndEscaped)
{
    std::ostringstream out;
    PrintUtil::printQuoted(out, nullptr, 0, -1);
    PrintUtil::printQuoted(out, "a b", 0, 4);
    // The 255 printed below must come out as ff, which shows that printBool leaves the stream's
    // number base as it found it.
    out << std::hex;
    PrintUtil::printBool(out, false, 0, -1);
    out << 255 << '|';
    // Zero spaces per level still counts as the multi-line form, so a newline follows; only the
    // calls with -1 omit it.
    PrintUtil::printBool(out, true, 0, 0);
    EXPECT_EQ("NULL\"a b\"\nfalseff|true\n", out.str());
    EXPECT_FALSE(out.flags() & std::ios_base::boolalpha);

    const char bytes[] = {'A', 0x0A, '\\', char(0xFF)};
    std::ostringstream escaped;
    // The last argument decides whether a backslash is doubled. The array has no terminating null,
    // so its size has to be passed.
    PrintUtil::printEscaped(escaped, bytes, sizeof bytes, true);
    EXPECT_EQ("A\\x0A\\\\\\xFF", escaped.str());
    std::ostringstream plain;
    PrintUtil::printEscaped(plain, bytes, sizeof bytes, false);
    EXPECT_EQ("A\\x0A\\\\xFF", plain.str());

    std::ostringstream oneLine;
    const char dump[] = {0x00, 0x1F, 0x7A, char(0xAB)};
    PrintUtil::hexDumpOneLine(oneLine, dump, dump + 4);
    EXPECT_EQ("001F7AAB", oneLine.str());
}

TEST(PrintUtilTest, HexDumpOfTwentyBytes)
{
    // The explicit length 4 is needed because the second piece starts with a zero byte, which
    // would otherwise end it at once.
    const std::string data = std::string("ABCDEFGHIJKLMNOP") + std::string("\x00\x7F\x20\x7E", 4);
    std::ostringstream out;
    PrintUtil::hexDump(out, data.data(), data.size());
    const std::string expected =
        "     0:   41424344 45464748 494A4B4C 4D4E4F50     |ABCDEFGHIJKLMNOP|\n"
        "    16:   007F207E                                |.. ~            |\n";
    EXPECT_EQ(expected, out.str());
    EXPECT_EQ(69u, expected.find('\n') + 1);
    // The short second row is padded to full width, so both rows take 69 characters with their
    // newline: 2 * 69 = 138.
    EXPECT_EQ(138u, expected.size());

    std::ostringstream empty;
    PrintUtil::hexDump(empty, "", 0);
    EXPECT_EQ("", empty.str());
}

// The dump of 100 bytes split into pieces, judged against a dump written by
// Python from the format alone.
TEST(PrintUtilTest, HexDumpOverPiecesMatchesPython)
{
    std::string data;
    for (int i = 0; i < 100; ++i) {
        data.push_back(char((i * 37 + 5) & 0xFF));
    }
    // The cuts at 5 and 35 fall inside 16-byte rows, so a row must be filled from two pieces, and
    // the empty piece must add nothing.
    const PrintUtil::Piece pieces[] = {
        {data.data(), 5}, {data.data() + 5, 0}, {data.data() + 5, 30}, {data.data() + 35, 65}};
    std::ostringstream out;
    PrintUtil::hexDump(out, pieces, 4);

    const std::string expected = testing_support::runPython(R"PY(
import sys
data = bytes((i * 37 + 5) & 0xFF for i in range(100))
out = []
for off in range(0, len(data), 16):
    chunk = data[off:off + 16]
    line = '%6d:   ' % off
    for i in range(16):
        line += ('%.2X' % chunk[i]) if i < len(chunk) else '  '
        if i % 4 == 3:
            line += ' '
    line += '    |'
    line += ''.join((chr(b) if 32 <= b <= 126 else '.') if i < len(chunk) else ' '
                    for i, b in enumerate(list(chunk) + [0] * (16 - len(chunk))))
    line += '|\n'
    out.append(line)
sys.stdout.write(''.join(out))
)PY");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected, out.str());
}

}  // namespace
}  // namespace qvlink::foundation
