/*
 * Checks bit counting and the conversions between UTF-8, UTF-16 and UTF-32. Tables of valid and
 * broken input fix the output, the return code (0 for clean input, 1 once something was invalid)
 * and the counts, which include a terminating 0. Raw buffers are first sized with utf8Size() or
 * utf16Size() and then filled, while the string and vector forms hold the text without the
 * terminator. An optional last argument of 1 selects the opposite byte order, and two tests take
 * their expected bytes from Python's codecs.
 */
#include "foundation/system/utfconversion.h"

#include "foundation/system/bitutil.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvlink::foundation {
namespace {

// The length is passed in, so zero bytes show up in the hex text instead of ending it.
std::string hexOf(const char* bytes, std::size_t n)
{
    return testing_support::toHex(std::string(bytes, n));
}

// The shift works on an int, and the cast drops what moved above 16 bits: 0x20AC becomes 0xAC20.
std::uint16_t swap16(std::uint16_t u)
{
    return std::uint16_t((u >> 8) | (u << 8));
}

TEST(BitUtilTest, CountsIncludingZero)
{
    EXPECT_EQ(0, BitUtil::numBitsSet(std::uint32_t(0)));
    EXPECT_EQ(32, BitUtil::numBitsSet(~std::uint32_t(0)));
    EXPECT_EQ(64, BitUtil::numBitsSet(~std::uint64_t(0)));
    // Bits 63, 32 and 0 are set, so counting only one 32-bit half would give the wrong number.
    EXPECT_EQ(3, BitUtil::numBitsSet(std::uint64_t(0x8000000100000001ull)));

    // Zero has no set bit to stop at: the counts are then the full width of the type, and the
    // highest index is -1.
    EXPECT_EQ(32, BitUtil::numLeadingUnsetBits(std::uint32_t(0)));
    EXPECT_EQ(64, BitUtil::numLeadingUnsetBits(std::uint64_t(0)));
    EXPECT_EQ(32, BitUtil::numTrailingUnsetBits(std::uint32_t(0)));
    EXPECT_EQ(64, BitUtil::numTrailingUnsetBits(std::uint64_t(0)));
    EXPECT_EQ(-1, BitUtil::highestSetBitIndex(0));

    EXPECT_EQ(0, BitUtil::numLeadingUnsetBits(std::uint32_t(0x80000000u)));
    EXPECT_EQ(31, BitUtil::numLeadingUnsetBits(std::uint32_t(1)));
    EXPECT_EQ(63, BitUtil::numLeadingUnsetBits(std::uint64_t(1)));
    EXPECT_EQ(31, BitUtil::numTrailingUnsetBits(std::uint32_t(0x80000000u)));
    EXPECT_EQ(40, BitUtil::numTrailingUnsetBits(std::uint64_t(1) << 40));
    EXPECT_EQ(0, BitUtil::highestSetBitIndex(1));
    EXPECT_EQ(31, BitUtil::highestSetBitIndex(0xFFFFFFFFu));
    EXPECT_EQ(10, BitUtil::highestSetBitIndex(0x7FFu));
}

TEST(Utf16ConversionTest, ToUtf8CountsAndBytes)
{
    const std::uint16_t units[] = {0x0041, 0x00E9, 0x20AC, 0xD83D, 0xDE00};
    const std::uint16_t* end = units + 5;
    // One, two and three bytes for the first three units, four for the surrogate pair and one for
    // the terminating 0 make 11.
    ASSERT_EQ(11u, Utf16Conversion::utf8Size(units, end));
    char out[11];
    std::size_t chars = 0;
    std::size_t bytes = 0;
    EXPECT_EQ(0, Utf16Conversion::toUtf8(out, units, end, &chars, &bytes, '?'));
    EXPECT_EQ("41c3a9e282acf09f988000", hexOf(out, 11));
    // The pair is one character, so five units give four characters, plus the terminator.
    EXPECT_EQ(5u, chars);
    EXPECT_EQ(11u, bytes);

    // The same units in the opposite byte order.
    std::uint16_t swapped[5];
    for (int i = 0; i < 5; ++i) {
        swapped[i] = swap16(units[i]);
    }
    // The size needs the byte order too, since the width of each character depends on the value of
    // its units.
    EXPECT_EQ(11u, Utf16Conversion::utf8Size(swapped, swapped + 5, 1));
    std::string text;
    EXPECT_EQ(0, Utf16Conversion::toUtf8(&text, swapped, swapped + 5, '?', 1));
    EXPECT_EQ("41c3a9e282acf09f9880", testing_support::toHex(text));
}

TEST(Utf16ConversionTest, LoneSurrogates)
{
    struct Case {
        int line;
        std::vector<std::uint16_t> units;
        char error;
        std::string expectedHex;
        std::size_t chars;
        int rc;
    };
    // Each unpaired surrogate is replaced on its own, and the unit after it is still converted:
    // 0xD800, 0x0041 gives "?A", three characters with the terminator. Error character 0 drops the
    // bad unit but keeps the result 1. The last row is the highest pair, 0x10000 + (0x3FF << 10) +
    // 0x3FF = 0x10FFFF.
    const Case cases[] = {
        {__LINE__, {0xDC00}, '?', "3f", 2, 1},
        {__LINE__, {0xDC00}, 0, "", 1, 1},
        {__LINE__, {0xD800}, '?', "3f", 2, 1},                // high surrogate at the end
        {__LINE__, {0xD800, 0x0041}, '?', "3f41", 3, 1},      // followed by no low surrogate
        {__LINE__, {0xDE00, 0xD83D}, '?', "3f3f", 3, 1},      // the pair in the wrong order
        {__LINE__, {0x0041, 0xDBFF, 0xDFFF}, '?', "41f48fbfbf", 3, 0},
    };
    for (const Case& c : cases) {
        const std::uint16_t* b = c.units.data();
        const std::uint16_t* e = b + c.units.size();
        // Sized without naming the error character, so the size has to be enough for either
        // choice; the check on out.size() below holds it to that.
        std::vector<char> out(Utf16Conversion::utf8Size(b, e));
        std::size_t chars = 0;
        std::size_t bytes = 0;
        EXPECT_EQ(c.rc, Utf16Conversion::toUtf8(out.data(), b, e, &chars, &bytes, c.error))
            << "line " << c.line;
        // bytes is unsigned: with 0, the bytes - 1 below would wrap to a huge length.
        ASSERT_GE(bytes, 1u);
        EXPECT_EQ(c.expectedHex, hexOf(out.data(), bytes - 1)) << "line " << c.line;
        EXPECT_EQ(c.chars, chars) << "line " << c.line;
        EXPECT_LE(bytes, out.size()) << "line " << c.line;
    }
}

TEST(Utf16ConversionTest, FromUtf8InvalidSequences)
{
    struct Case {
        int line;
        const char* input;
        std::vector<std::uint16_t> expected;  // without the terminating 0
        int rc;
    };
    // An invalid sequence becomes a single '?', however many bytes it took. Six stray 0x80 bytes
    // give two: five go to the first and one to the second. A sequence cut short ends before the
    // byte that breaks it, so the 'A' survives. The literals are split before "A" and "B" because
    // those letters would otherwise be read as further hex digits of the escape.
    const Case cases[] = {
        {__LINE__, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {0x41, 0xE9, 0x20AC, 0xD83D, 0xDE00}, 0},
        {__LINE__, "\xE0\x80\x80", {'?'}, 1},        // overlong
        {__LINE__, "\xC1\xBF", {'?'}, 1},            // overlong two-byte form
        {__LINE__, "\xED\xA0\x80", {'?'}, 1},        // a surrogate
        {__LINE__, "\xF4\x90\x80\x80", {'?'}, 1},    // above 0x10FFFF
        {__LINE__, "\xF0\x8F\xBF\xBF", {'?'}, 1},    // overlong four-byte form
        {__LINE__, "\xC3" "A", {'?', 'A'}, 1},       // cut short
        {__LINE__, "\xE2\x82" "A", {'?', 'A'}, 1},
        {__LINE__, "\x80\x80\x80\x80\x80\x80", {'?', '?'}, 1},  // up to 5 bytes per invalid sequence
        {__LINE__, "\xF8\x88\x80\x80\x80" "B", {'?', 'B'}, 1},
        {__LINE__, "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}, 0},
        {__LINE__, "", {}, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::uint16_t> out(Utf16Conversion::utf16Size(c.input));
        std::size_t chars = 0;
        std::size_t units = 0;
        EXPECT_EQ(c.rc, Utf16Conversion::fromUtf8(out.data(), c.input, &chars, &units, '?'))
            << "line " << c.line;
        ASSERT_GE(units, 1u);
        ASSERT_LE(units, out.size()) << "line " << c.line;
        EXPECT_EQ(0, out[units - 1]);
        // The last unit written is the terminating 0, which the expected lists leave out.
        EXPECT_EQ(c.expected, std::vector<std::uint16_t>(out.begin(), out.begin() + long(units) - 1))
            << "line " << c.line;
    }

    // With the error character 0 nothing is written, and the result is 1.
    std::vector<std::uint16_t> text;
    EXPECT_EQ(1, Utf16Conversion::fromUtf8(&text, "x\xE0\x80\x80y", 0));
    EXPECT_EQ((std::vector<std::uint16_t>{'x', 'y'}), text);

    // Output units in the opposite byte order.
    EXPECT_EQ(0, Utf16Conversion::fromUtf8(&text, "\xE2\x82\xAC", '?', 1));
    // The vector held 'x', 'y' before this call, so the result also shows that old contents are
    // replaced, not appended to.
    EXPECT_EQ((std::vector<std::uint16_t>{0xAC20}), text);
}

// Valid text converted both ways agrees with Python's codecs.
TEST(Utf16ConversionTest, RoundTripAgreesWithPythonCodecs)
{
    const std::string judged = testing_support::runPython(R"PY(
import sys
text = 'A\u00e9\u20ac\U0001F600z\u07ff\u0800\uffff\U00010000\U0010FFFF'
sys.stdout.write(text.encode('utf-8').hex() + ' ' + text.encode('utf-16-le').hex() + ' '
                 + text.encode('utf-16-be').hex())
)PY");
    ASSERT_FALSE(judged.empty());
    // The output is three hex fields parted by single blanks: UTF-8, then UTF-16 in little-endian
    // and big-endian order.
    const std::size_t s1 = judged.find(' ');
    const std::size_t s2 = judged.find(' ', s1 + 1);
    const std::string utf8Hex = judged.substr(0, s1);
    const std::string le = judged.substr(s1 + 1, s2 - s1 - 1);
    const std::string be = judged.substr(s2 + 1);

    const std::string utf8 = testing_support::bytesFromHex(utf8Hex);
    std::vector<std::uint16_t> units;
    EXPECT_EQ(0, Utf16Conversion::fromUtf8(&units, utf8.c_str()));
    std::string leOut;
    std::string beOut;
    // Shifts take the bytes out by value, so both strings come out the same whatever the byte
    // order of the machine.
    for (std::uint16_t u : units) {
        leOut.push_back(char(u & 0xFF));
        leOut.push_back(char(u >> 8));
        beOut.push_back(char(u >> 8));
        beOut.push_back(char(u & 0xFF));
    }
    EXPECT_EQ(le, testing_support::toHex(leOut));
    EXPECT_EQ(be, testing_support::toHex(beOut));

    std::string back;
    EXPECT_EQ(0, Utf16Conversion::toUtf8(&back, units.data(), units.data() + units.size()));
    EXPECT_EQ(utf8Hex, testing_support::toHex(back));
}

TEST(Utf32ConversionTest, CodePoints)
{
    const std::uint32_t points[] = {0x41, 0xE9, 0x20AC, 0x1F600};
    EXPECT_EQ(11u, Utf32Conversion::utf8Size(points, points + 4));
    std::string text;
    std::size_t chars = 0;
    EXPECT_EQ(0, Utf32Conversion::toUtf8(&text, points, points + 4, &chars));
    EXPECT_EQ("41c3a9e282acf09f9880", testing_support::toHex(text));
    // Four code points and the terminator are counted, although the string itself holds no
    // terminator.
    EXPECT_EQ(5u, chars);

    struct Case {
        int line;
        std::uint32_t point;
        char error;
        std::string expected;
        std::size_t size;
        int rc;
    };
    // size includes the terminating 0: 0x7FF needs 2 + 1 bytes and 0x800, the first three-byte
    // point, 3 + 1. A surrogate or a point above 0x10FFFF costs one byte for '?' and none when the
    // error character is 0.
    const Case cases[] = {
        {__LINE__, 0xD800, '?', "?", 2, 1},
        {__LINE__, 0xDFFF, '?', "?", 2, 1},
        {__LINE__, 0x110000, '?', "?", 2, 1},
        {__LINE__, 0xD800, 0, "", 1, 1},
        {__LINE__, 0x110000, 0, "", 1, 1},
        {__LINE__, 0x10FFFF, '?', "\xF4\x8F\xBF\xBF", 5, 0},
        {__LINE__, 0x7FF, '?', "\xDF\xBF", 3, 0},
        {__LINE__, 0x800, '?', "\xE0\xA0\x80", 4, 0},
    };
    for (const Case& c : cases) {
        // The address of one point and the address just past it form a range of length one.
        EXPECT_EQ(c.size, Utf32Conversion::utf8Size(&c.point, &c.point + 1, c.error))
            << "line " << c.line;
        std::string out;
        EXPECT_EQ(c.rc, Utf32Conversion::toUtf8(&out, &c.point, &c.point + 1, nullptr, c.error))
            << "line " << c.line;
        EXPECT_EQ(c.expected, out) << "line " << c.line;
    }

    // Byte-swapped input units.
    const std::uint32_t swapped = 0x00F60100;  // 0x1F600 with its bytes reversed
    EXPECT_EQ(0, Utf32Conversion::toUtf8(&text, &swapped, &swapped + 1, nullptr, '?', 1));
    EXPECT_EQ("f09f9880", testing_support::toHex(text));
}

TEST(Utf32ConversionTest, AgreesWithPythonUtf32Codec)
{
    const std::string judged = testing_support::runPython(R"PY(
import sys, codecs
text = 'a\u00ff\u0100\u3042\U0001D11E\U0010FFFF'
sys.stdout.write(text.encode('utf-32-le').hex() + ' ' + text.encode('utf-8').hex())
)PY");
    ASSERT_FALSE(judged.empty());
    const std::string le = judged.substr(0, judged.find(' '));
    const std::string utf8 = judged.substr(judged.find(' ') + 1);
    std::vector<std::uint32_t> points;
    // Eight hex digits make one code point. The low byte comes first, so the inner loop reads from
    // the last byte back: "61000000" becomes 0x61.
    for (std::size_t i = 0; i < le.size(); i += 8) {
        std::uint32_t v = 0;
        for (int b = 3; b >= 0; --b) {
            v = (v << 8) | std::uint32_t(std::stoi(le.substr(i + std::size_t(b) * 2, 2), nullptr, 16));
        }
        points.push_back(v);
    }
    std::string out;
    EXPECT_EQ(0, Utf32Conversion::toUtf8(&out, points.data(), points.data() + points.size(), nullptr));
    EXPECT_EQ(utf8, testing_support::toHex(out));
}

}  // namespace
}  // namespace qvlink::foundation
