// The 32-bit integer text parser, pinned on its listed cases and judged by
// glibc's strtol (base 0) through Python's ctypes.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "src/qvlink_valueconversionutil.h"
#include "testing/judge.h"

namespace qvlink {
namespace valueConversionUtilTest {
namespace {

// Results used here are 0 for a number read, 1 for malformed text and 2 for a value outside 32
// bits.
struct Parsed {
    int result;
    std::int32_t value;  // meaningful when the result is 0
};

Parsed parse(const std::string& text)
{
    // A marker value that the parser must leave alone when it fails; the check below would catch a
    // partial write.
    std::int32_t value = 12345;
    const int result = ValueConversionUtil::parseInt32(&value, text.c_str());
    if (result != 0) {
        EXPECT_EQ(value, 12345) << "written on failure: \"" << text << "\"";
    }
    // A failure is given the value 0, so that it compares equal to the table rows and to the
    // judge, which prints 0 beside each nonzero result.
    return {result, result == 0 ? value : 0};
}

TEST(ParseInt32, ListedCases)
{
    struct Case {
        const char* text;
        int result;
        std::int32_t value;
    };
    // The base follows the prefix: 0x1A is 1*16+10 = 26, and 010 is octal, hence -8. The smallest
    // value is written as -2147483647 - 1 because 2147483648 doesn't fit a 32-bit int literal.
    const Case cases[] = {
        {" 0x1A ", 0, 26},  {"-010", 0, -8}, {"2147483648", 2, 0},
        {"", 1, 0},         {"   ", 0, 0},   {"12 x", 1, 0},
        {"-2147483648", 0, -2147483647 - 1}, {"2147483647", 0, 2147483647},
        {"-1", 0, -1},
    };
    for (const Case& c : cases) {
        const Parsed parsed = parse(c.text);
        EXPECT_EQ(parsed.result, c.result) << "\"" << c.text << "\"";
        EXPECT_EQ(parsed.value, c.value) << "\"" << c.text << "\"";
    }
}

// strtol reads the number; the rules around it are the parser's own: an
// empty text is malformed, only blanks may follow, the value must fit 32
// bits (after the trailing check), and blanks alone read as 0.
const char* const k_JUDGE = R"(
import ctypes, errno, sys
libc = ctypes.CDLL("libc.so.6", use_errno=True)
libc.strtol.restype = ctypes.c_long
libc.strtol.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p), ctypes.c_int]
for line in sys.stdin.read().split():
    text = bytes.fromhex(line[1:])
    if not text:
        print(1, 0); continue
    buffer = ctypes.create_string_buffer(text)
    end = ctypes.c_char_p()
    ctypes.set_errno(0)
    value = libc.strtol(buffer, ctypes.byref(end), 0)
    overflow = ctypes.get_errno() == errno.ERANGE
    consumed = ctypes.cast(end, ctypes.c_void_p).value - ctypes.addressof(buffer)
    if text[consumed:].strip(b" \t\n\v\f\r"):
        print(1, 0)
    elif overflow or not -2**31 <= value < 2**31:
        print(2, 0)
    else:
        print(0, value)
)";

TEST(ParseInt32, JudgedByStrtol)
{
    // The limits appear in decimal, hex and octal, each with a neighbour just outside. Some texts
    // pin the order of the checks: "99999999999999999999999 x" both overflows and has trailing
    // text, and counts as malformed (1), not as out of range (2). In "08" the octal reading stops
    // after the 0, so the 8 is left over and the text is malformed.
    const std::vector<std::string> texts = {
        "0", "-0", "+0", "7", "+7", " +7 ", "-7\t", "\t\n\v\f\r42\r\n", "00", "0x0", "0X0",
        "0xff", "0XFF", "0xFfEe", "-0x1A", "+0x1a", "0x", "0x ", "0xg", "0X1g", "08", "09",
        "017", "-017", "0178", "12abc", "1 2", "1e3", "1.0", "abc", "x", "+", "-", " - ",
        "+-1", "-+1", "- 1", "0 x1", "0b101", "\t", "\n", "  \v  ", "2147483647",
        "2147483648", "-2147483648", "-2147483649", "0x7fffffff", "0x80000000",
        "-0x80000000", "-0x80000001", "017777777777", "020000000000", "-020000000000",
        "4294967295", "4294967296", "-4294967296", "9223372036854775807",
        "9223372036854775808", "-9223372036854775809", "99999999999999999999999999",
        "0xFFFFFFFFFFFFFFFFFFFFFF", "0000000000000000000000000000000001",
        "0x00000000000000000000000000000001", "99999999999999999999999 x",
        "2147483648 ", " -2147483648 ", "1\x01", "\xc2\xa0" "1",
    };
    std::string input;
    for (const std::string& text : texts) {
        input += "h";  // keeps an empty text a field of its own
        // Hex keeps blanks and line breaks inside a text from being taken for separators by the
        // judge's split(): "-7\t" travels as "h2d3709". The unsigned char matters for bytes from
        // 0x80 up, which could otherwise give a negative index into digits.
        for (unsigned char c : text.substr(0, text.find('\0'))) {
            static const char digits[] = "0123456789abcdef";
            input += digits[c >> 4];
            input += digits[c & 15];
        }
        input += '\n';
    }
    input += "h\n";  // the empty text

    std::string output;
    // The input is pasted into a Python string literal without escaping, which works because it
    // holds nothing but the letter h, hex digits and newlines.
    ASSERT_TRUE(testing_support::runPython(
        std::string("import sys, io\nsys.stdin = io.StringIO('''") + input + "''')\n" + k_JUDGE,
        &output))
        << output;
    const auto lines = testing_support::splitLines(output);
    // The extra line answers the empty text. This has to be an ASSERT, since the loop below
    // indexes lines by position.
    ASSERT_EQ(lines.size(), texts.size() + 1);

    std::vector<std::string> all = texts;
    // The empty text goes last, as it did in the input, so that all[i] and lines[i] speak of the
    // same text.
    all.push_back("");
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string text = all[i].substr(0, all[i].find('\0'));
        const Parsed parsed = parse(text);
        EXPECT_EQ(std::to_string(parsed.result), lines[i].at(0)) << "\"" << text << "\"";
        EXPECT_EQ(std::to_string(parsed.value), lines[i].at(1)) << "\"" << text << "\"";
    }
}

}  // namespace
}  // namespace valueConversionUtilTest
}  // namespace qvlink
