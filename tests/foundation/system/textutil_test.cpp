/*
 * Checks the text helpers for case folding, white space, number parsing and formatting, and
 * comment skipping, then the classification of doubles and big-endian storage, largely through
 * tables walked in a loop. The integer parsers report a return code, a value that stays untouched
 * on failure, and a pointer to the rest of the text, so a number that is too large shows up as
 * unconsumed digits and not as an error. Two tests touch state outside themselves: one changes the
 * numeric locale and puts it back, the other returns its copies to the default allocator.
 */
#include "foundation/system/textutil.h"

#include "foundation/memory/allocator.h"
#include "foundation/system/byteorder.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>

namespace qvlink::foundation {
namespace {

TEST(TextUtilTest, CaseInsensitiveComparisonFoldsOnlyAsciiLetters)
{
    EXPECT_TRUE(equalsIgnoreCase("Hello", "hELLO"));
    EXPECT_FALSE(equalsIgnoreCase("Hello", "Hell"));
    // 0xC4 and 0xE4 (Latin-1 A/a with diaeresis) do not fold; '[' and '{'
    // differ by the case bit but are not letters.
    EXPECT_FALSE(equalsIgnoreCase("\xC4", "\xE4"));
    EXPECT_FALSE(equalsIgnoreCase("[", "{"));
    // 0x40 and 0x60 sit just below 'A' and 'a' and also differ by 0x20, so a letter range that
    // began one too low would make them equal.
    EXPECT_FALSE(equalsIgnoreCase("@", "`"));

    // The length belongs to the second text, while the first runs to its null and must have
    // exactly that many characters. "Names" therefore fails although its first four letters agree.
    EXPECT_TRUE(areEqualCaseless("Name", "nAMEx", 4));
    EXPECT_FALSE(areEqualCaseless("Names", "nAMEx", 4));
    EXPECT_FALSE(areEqualCaseless("Nam", "nAMEx", 4));

    EXPECT_TRUE(equalsIgnoreCaseN("ABC", 3, "abc", 3));
    EXPECT_FALSE(equalsIgnoreCaseN("ABC", 3, "abcd", 4));

    struct Case {
        int line;
        const char* text;
        std::size_t length;
        const char* other;
        std::size_t otherLength;
        int expected;
    };
    // A text that is a prefix of the other sorts first, so "AB" is below "abc". Results are
    // exactly -1, 0 or 1.
    const Case lowerCases[] = {
        {__LINE__, "ABC", 3, "abd", 3, -1},
        {__LINE__, "ABC", 3, "abc", 3, 0},
        {__LINE__, "AB", 2, "abc", 3, -1},
        {__LINE__, "abc", 3, "AB", 2, 1},
        {__LINE__, "a[", 2, "aZ", 2, -1},  // 'Z' folds to 0x7A; '[' (0x5B) does not fold
        {__LINE__, "", 0, "", 0, 0},
    };
    for (const Case& c : lowerCases) {
        EXPECT_EQ(c.expected, lowerCaseCmp(c.text, c.length, c.other, c.otherLength))
            << "line " << c.line;
    }

    EXPECT_EQ(0, compareIgnoreCase("abc", "ABC", 3));
    // The 3 bounds only the right-hand text. The left one is read as a whole, so the extra 'd'
    // makes it greater, where strncasecmp would stop after three characters and report equality.
    EXPECT_EQ(1, compareIgnoreCase("abcd", "ABC", 3));
    EXPECT_EQ(-1, compareIgnoreCase("ab", "ABC", 3));
    EXPECT_EQ(-1, compareIgnoreCase("abb", "ABC", 3));
    EXPECT_EQ(1, compareIgnoreCase("abd", "ABC", 3));
}

TEST(TextUtilTest, WhitespaceIsNineToThirteenAndSpace)
{
    // Covers all byte values. Where char is signed, char(b) is negative from 128 up, so those
    // values must be handled as well.
    for (int b = 0; b < 256; ++b) {
        const bool expected = b == 32 || (b >= 9 && b <= 13);
        EXPECT_EQ(expected, isWhitespace(char(b))) << b;
    }

    char buffer[] = "\t\n\v\f\r x y \r\n";
    std::size_t length = std::strlen(buffer);
    // The text is moved to the front of the buffer, since the caller keeps the same start address
    // and gets back only a new length. Six characters go here and three at the tail; the blank
    // between x and y stays.
    trimLeadingWhitespace(buffer, &length);
    EXPECT_EQ("x y \r\n", std::string(buffer, length));
    trimTrailingWhitespace(buffer, &length);
    EXPECT_EQ("x y", std::string(buffer, length));

    const char text[] = " \x85\xA0 a b\x1C ";  // 0x85, 0xA0 and 0x1C are not white space
    const char* begin = text;
    const char* end = text + std::strlen(text);
    skipLeadingTrailing(&begin, &end);
    EXPECT_EQ("\x85\xA0 a b\x1C", std::string(begin, end));

    const char blanks[] = "   ";
    begin = blanks;
    end = blanks + 3;
    // With nothing but blanks the two pointers must meet and not cross. The test does not fix
    // where they meet.
    skipLeadingTrailing(&begin, &end);
    EXPECT_EQ(begin, end);

    char mixed[] = "AbZ[@\xC4";
    toLower(mixed, std::strlen(mixed));
    EXPECT_STREQ("abz[@\xC4", mixed);

    // The result is the smaller of the text length and the bound.
    EXPECT_EQ(3u, boundedLength("abc", 10));
    EXPECT_EQ(2u, boundedLength("abc", 2));
}

TEST(TextUtilTest, SkipWhitespaceAndSign)
{
    struct Case {
        const char* text;
        std::size_t skipped;
        bool negative;
    };
    // At most one sign is consumed, after any white space: "--7" stops at the second '-', and in
    // "- 7" the blank after the sign is left for the caller. In the third row six white space
    // characters and the sign make 7.
    const Case cases[] = {
        {"", 0, false},          {"12", 0, false},      {" \t\n\v\f\r-7", 7, true},
        {"+7", 1, false},        {"  +", 3, false},     {"--7", 1, true},
        {"- 7", 1, true},        {"\xA0-7", 0, false},  // 0xA0 is not white space
    };
    for (const Case& c : cases) {
        const char* end = c.text + std::strlen(c.text);
        // Starts as the opposite of the expected answer, so a row also fails if the function
        // leaves the flag unwritten.
        bool negative = !c.negative;
        const char* rest = skipWhitespaceAndSign(c.text, end, &negative);
        EXPECT_EQ(c.skipped, static_cast<std::size_t>(rest - c.text)) << c.text;
        EXPECT_EQ(c.negative, negative) << c.text;
    }
}

TEST(TextUtilTest, CopyToAllocatorMemory)
{
    // A null allocator selects the default one, which is why the copy is given back there. Only
    // three characters are copied and a terminating null is added.
    char* copy = copyToAllocatorMemory("abcdef", 3, nullptr);
    EXPECT_STREQ("abc", copy);
    AllocatorDefaults::defaultAllocator()->deallocate(copy);
    // A null source gives an empty string whatever the length says. It is still allocated memory
    // and must be released like the other.
    char* empty = copyToAllocatorMemory(nullptr, 5, nullptr);
    EXPECT_STREQ("", empty);
    AllocatorDefaults::defaultAllocator()->deallocate(empty);
}

TEST(TextUtilTest, DigitValues)
{
    // A digit counts only if its value is below the base: 'a' is 10, so it fails in base 10 and
    // passes in base 16. The characters '/' and ':' border the decimal digits on either side.
    EXPECT_EQ(7, digitValue('7', 10));
    EXPECT_EQ(-1, digitValue('a', 10));
    EXPECT_EQ(10, digitValue('a', 16));
    EXPECT_EQ(15, digitValue('F', 16));
    EXPECT_EQ(35, digitValue('z', 36));
    EXPECT_EQ(-1, digitValue('g', 16));
    EXPECT_EQ(-1, digitValue('/', 10));
    EXPECT_EQ(-1, digitValue(':', 10));
}

TEST(TextUtilTest, ParseInt32TextForm)
{
    struct Case {
        int line;
        const char* text;
        int rc;
        std::int32_t value;
        std::size_t restOffset;
    };
    // A value that no successful row yields, used to show that a failed parse writes nothing.
    const std::int32_t kKeep = 4242;
    // A digit that would pass the limit is left in place and the call still succeeds. For
    // "2147483648", 214748364 * 10 + 8 exceeds 2147483647, so nine digits are taken; the negative
    // side reaches one further and accepts the same digits. Leading zeros use up no room. White
    // space is not skipped, and a lone sign fails with the rest after the sign.
    const Case cases[] = {
        {__LINE__, "123x", 0, 123, 3},
        {__LINE__, "2147483647", 0, 2147483647, 10},
        {__LINE__, "2147483648", 0, 214748364, 9},  // the final 8 stays unconsumed
        {__LINE__, "-2147483648", 0, std::numeric_limits<std::int32_t>::min(), 11},
        {__LINE__, "-2147483649", 0, -214748364, 10},
        {__LINE__, "+17", 0, 17, 3},
        {__LINE__, "00000000000000000042", 0, 42, 20},
        {__LINE__, "-", 1, kKeep, 1},
        {__LINE__, "x1", 1, kKeep, 0},
        {__LINE__, "", 1, kKeep, 0},
        {__LINE__, " 1", 1, kKeep, 0},
    };
    for (const Case& c : cases) {
        std::int32_t value = kKeep;
        const char* rest = nullptr;
        EXPECT_EQ(c.rc, parseInt32(&value, &rest, c.text)) << "line " << c.line;
        EXPECT_EQ(c.value, value) << "line " << c.line;
        EXPECT_EQ(c.restOffset, std::size_t(rest - c.text)) << "line " << c.line;
    }
}

TEST(TextUtilTest, ParseRangeFormsAndBases)
{
    const char text[] = "-9223372036854775808 ";
    std::int64_t value = 0;
    const char* rest = nullptr;
    // The range is the sign and 19 digits, without the blank. The magnitude of this minimum does
    // not fit a positive int64_t, so the value cannot be built as a positive number and negated at
    // the end.
    EXPECT_EQ(0, parseInt64(&value, &rest, text, text + 20));
    EXPECT_EQ(std::numeric_limits<std::int64_t>::min(), value);
    EXPECT_EQ(text + 20, rest);

    // Stops at the end of the range even though digits follow.
    const char digits[] = "12345";
    std::int32_t v32 = 0;
    EXPECT_EQ(0, parseInt32(&v32, &rest, digits, digits + 3));
    EXPECT_EQ(123, v32);
    EXPECT_EQ(digits + 3, rest);

    v32 = 5;
    // The range form tells its failures apart: -1 for an empty range and -2 for no digits, where
    // the text form gives 1 for both.
    EXPECT_EQ(-1, parseInt32(&v32, &rest, digits, digits));
    EXPECT_EQ(5, v32);
    const char bad[] = "-x";
    EXPECT_EQ(-2, parseInt32(&v32, &rest, bad, bad + 2));
    // The rest goes back to the start here, before the sign, while the text form leaves it after
    // the sign.
    EXPECT_EQ(bad, rest);
    EXPECT_EQ(5, v32);

    const char hex[] = "aBcDeF";
    std::uint64_t u = 0;
    EXPECT_EQ(0, parseUnsigned(&u, &rest, hex, hex + 6, 16, 0xFFFFFFFFull));
    EXPECT_EQ(0xABCDEFull, u);
    EXPECT_EQ(0, parseUnsigned(&u, &rest, "fFz", 16, 0xFFFF));
    EXPECT_EQ(0xFFull, u);
    EXPECT_EQ('z', *rest);

    // Unsigned limit: 255 in base 10 stops before a digit that would pass it.
    EXPECT_EQ(0, parseUnsigned(&u, &rest, "256", 10, 255));
    // 25 * 10 + 6 is 256, above the limit, so the 6 stays unread.
    EXPECT_EQ(25u, u);
    EXPECT_EQ(0, parseUnsigned(&u, &rest, "18446744073709551615", 10,
                               std::numeric_limits<std::uint64_t>::max()));
    // The limit is inclusive: the last digit brings the value exactly to the type's maximum and is
    // still taken.
    EXPECT_EQ(std::numeric_limits<std::uint64_t>::max(), u);

    std::int64_t s = 0;
    // -12 * 10 - 9 would be -129, below the minimum, so the 9 is left; -128 meets the minimum
    // exactly and is taken whole.
    EXPECT_EQ(0, parseSigned(&s, &rest, "-129", 10, -128, 127));
    EXPECT_EQ(-12, s);
    EXPECT_EQ(0, parseSigned(&s, &rest, "-128", 10, -128, 127));
    EXPECT_EQ(-128, s);
    EXPECT_EQ(0, parseSigned(&s, &rest, "777", 8, -1000, 1000));
    // 7 * 64 + 7 * 8 + 7 = 511.
    EXPECT_EQ(511, s);
}

TEST(TextUtilTest, FormatIntegers)
{
    struct Case {
        int line;
        std::int64_t value;
        bool is64;
        const char* expected;
    };
    const Case cases[] = {
        {__LINE__, 0, false, "0"},
        {__LINE__, -1, false, "-1"},
        {__LINE__, 2147483647, false, "2147483647"},
        {__LINE__, -2147483647 - 1, false, "-2147483648"},
        {__LINE__, std::numeric_limits<std::int64_t>::min(), true, "-9223372036854775808"},
        {__LINE__, std::numeric_limits<std::int64_t>::max(), true, "9223372036854775807"},
        {__LINE__, 100, true, "100"},
    };
    for (const Case& c : cases) {
        char buffer[32];
        // The filler makes the byte after the text recognisable: if a null were written at
        // buffer[n], the '#' would be gone.
        std::memset(buffer, '#', sizeof buffer);
        const int n = c.is64 ? formatInt64(buffer, c.value) : formatInt(buffer, std::int32_t(c.value));
        EXPECT_EQ(c.expected, std::string(buffer, std::size_t(n))) << "line " << c.line;
        EXPECT_EQ('#', buffer[n]) << "line " << c.line;  // no terminating null
    }
}

TEST(TextUtilTest, FormatDoubleIsPercentPointSixGInTheCLocale)
{
    struct Case {
        int line;
        double value;
        const char* expected;
    };
    // Six significant digits are kept, with the exponent form from 1e6 upward and below 1e-4. So
    // 100000 stays plain while 1000000 becomes 1e+06.
    const Case cases[] = {
        {__LINE__, 0.0, "0"},
        {__LINE__, 1.5, "1.5"},
        {__LINE__, 123456789.0, "1.23457e+08"},
        {__LINE__, 0.0001, "0.0001"},
        {__LINE__, 0.00001, "1e-05"},
        {__LINE__, -2.5e300, "-2.5e+300"},
        {__LINE__, 100000.0, "100000"},
        {__LINE__, 1000000.0, "1e+06"},
    };
    // A locale with a decimal comma must not change the text.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied into a string because a later setlocale call may overwrite the text that the returned
    // pointer refers to.
    const std::string saved = previous ? previous : "C";
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    for (const Case& c : cases) {
        char buffer[k_FORMAT_DOUBLE_SIZE];
        const int n = formatDouble(buffer, c.value);
        EXPECT_STREQ(c.expected, buffer) << "line " << c.line;
        // Unlike the integer forms, this one ends the buffer with a null, which the returned
        // length does not count.
        EXPECT_EQ(int(std::strlen(c.expected)), n);
    }
    char buffer[k_FORMAT_DOUBLE_SIZE];
    // 0.1f widened to double is about 0.100000001, and six significant digits round the excess
    // away.
    formatFloat(buffer, 0.1f);
    EXPECT_STREQ("0.1", buffer);
    // The numeric locale belongs to the whole process, so it is put back for the tests that
    // follow.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(TextUtilTest, WriteFixedDigits)
{
    std::string out;
    // Pads with zeros on the left up to the width, giving 0042, 7 and 123456 in turn.
    writeFixedDigits(std::back_inserter(out), 42, 4);
    writeFixedDigits(std::back_inserter(out), 7, 1);
    writeFixedDigits(std::back_inserter(out), 123456, 6);
    EXPECT_EQ("00427123456", out);

    // A buffer that refuses every character marks the iterator failed.
    struct RefusingBuffer : std::streambuf {
        int d_attempts = 0;
        // The buffer has no put area, so each character written to it arrives here, and eof
        // reports the refusal.
        int_type overflow(int_type) override
        {
            ++d_attempts;
            return traits_type::eof();
        }
    } refusing;
    std::ostreambuf_iterator<char> it(&refusing);
    // The iterator is passed by value, so its failed state comes back only through the returned
    // copy. Two digits are due but the first is refused, hence a single attempt.
    it = writeFixedDigits(it, 5, 2);
    EXPECT_TRUE(it.failed());
    EXPECT_EQ(1, refusing.d_attempts);  // the iterator itself stops writing once failed
}

TEST(TextUtilTest, SkipBlanksAndComments)
{
    struct Case {
        int line;
        const char* text;
        int rc;
        std::size_t offset;
    };
    const Case cases[] = {
        {__LINE__, " \t\r\n/* c */ // line\n  x", 0, 22},
        {__LINE__, "x", 0, 0},
        {__LINE__, "/**/y", 0, 4},
        {__LINE__, "// only", 0, 7},
        {__LINE__, "/* open", 1, 7},
        {__LINE__, "/* a */ /", 0, 8},   // a lone slash is the next token
        {__LINE__, "/*/ still */z", 0, 12},
    };
    for (const Case& c : cases) {
        const char* cursor = nullptr;
        EXPECT_EQ(c.rc, skipBlanksAndComments(&cursor, c.text)) << "line " << c.line;
        EXPECT_EQ(c.offset, std::size_t(cursor - c.text)) << "line " << c.line;
    }
}

TEST(TextUtilTest, ClassifyDouble)
{
    // Bit patterns copied into the argument. With x87 arithmetic (the
    // 32-bit build) the caller loads a double argument through the FPU,
    // which turns a signalling NaN into a quiet one before the function can
    // see it; those rows are then left out.
    struct Case {
        int line;
        std::uint64_t bits;
        int expected;
    };
    // The result combines bits: one for the kind (0x1 zero, 0x2 normal, 0x4 subnormal, 0x8
    // infinity, 0x10 NaN), plus 0x8000 for a negative value and 0x4000 for a signalling NaN. So
    // -0.0 gives 0x8000 + 0x1. A NaN is signalling when the top bit of its fraction is clear.
    const Case cases[] = {
        {__LINE__, 0x0000000000000000ull, 0x1},      // 0.0
        {__LINE__, 0x8000000000000000ull, 0x8001},   // -0.0
        {__LINE__, 0x3FF0000000000000ull, 0x2},      // 1.0
        {__LINE__, 0xBFF0000000000000ull, 0x8002},   // -1.0
        {__LINE__, 0x0000000000000001ull, 0x4},      // the least subnormal
        {__LINE__, 0x800FFFFFFFFFFFFFull, 0x8004},   // the greatest negative subnormal
        {__LINE__, 0x7FF0000000000000ull, 0x8},      // infinity
        {__LINE__, 0xFFF0000000000000ull, 0x8008},   // -infinity
        {__LINE__, 0x7FF8000000000000ull, 0x10},     // quiet NaN
        {__LINE__, 0xFFF8000000000000ull, 0x10},     // the sign of a NaN is not reported
        {__LINE__, 0x7FF0000000000001ull, 0x4010},   // signalling NaN
        {__LINE__, 0xFFF4000000000000ull, 0x4010},
    };
#if defined(__i386__) && !defined(__SSE2_MATH__)
    const bool x87QuietsSignallingNaNs = true;
#else
    const bool x87QuietsSignallingNaNs = false;
#endif
    for (const Case& c : cases) {
        if (x87QuietsSignallingNaNs && (c.expected & 0x4000)) {
            continue;
        }
        double value;
        // Copies the pattern bit for bit; an assignment would convert the integer to the nearest
        // double.
        std::memcpy(&value, &c.bits, sizeof value);
        EXPECT_EQ(c.expected, classifyDouble(value)) << "line " << c.line;
    }
    EXPECT_EQ(0x8001, classifyDouble(-0.0));
}

TEST(ByteOrderTest, BigEndianValuesAndPrint)
{
    BigEndianUint32 value;
    const unsigned char bytes[] = {0, 0, 1, 0};
    std::memcpy(value.bytes(), bytes, 4);
    EXPECT_EQ(256u, value.value());
    std::ostringstream out;
    value.print(out, 0, 4);
    value.print(out, 2, 2);
    // A negative space count drops the newline but still indents by level * 1, one blank here.
    value.print(out, 1, -1);
    EXPECT_EQ("256\n    256\n 256", out.str());

    const BigEndianInt16 negative = BigEndianInt16::make(-2);
    EXPECT_EQ(0xFF, negative.bytes()[0]);
    EXPECT_EQ(0xFE, negative.bytes()[1]);
    std::ostringstream neg;
    negative.print(neg, 0, -1);
    EXPECT_EQ("-2", neg.str());

    // Each byte equals its position plus one, so any misplaced byte shows.
    const BigEndianUint64 big = BigEndianUint64::make(0x0102030405060708ull);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(i + 1, big.bytes()[i]);
    }

    std::ostringstream bad;
    // A stream that is already bad must receive nothing, not even the indentation.
    bad.setstate(std::ios_base::badbit);
    big.print(bad, 1, 4);
    EXPECT_EQ("", bad.str());
}

TEST(ByteOrderTest, LoadAndStoreAtAnyAddress)
{
    // Nine bytes, read and written from offset 1 so that no access is
    // aligned.
    const unsigned char image[] = {0xAA, 0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8};
    EXPECT_EQ(0x8102u, loadBigEndian<std::uint16_t>(image + 1));
    // The leading 0x81 sets the sign bit: 0x8102 is 33026, and 33026 - 65536 = -32510.
    EXPECT_EQ(-32510, loadBigEndian<std::int16_t>(image + 1));
    EXPECT_EQ(0x81020304u, loadBigEndian<std::uint32_t>(image + 1));
    EXPECT_EQ(-2130574588, loadBigEndian<std::int32_t>(image + 1));
    EXPECT_EQ(0x81020304050607F8ull, loadBigEndian<std::uint64_t>(image + 1));
    EXPECT_EQ(std::int64_t(0x81020304050607F8ull), loadBigEndian<std::int64_t>(image + 1));

    struct Case {
        int d_width;
        std::uint64_t d_value;
        unsigned char d_expected[10];  // guard byte, the stored bytes, guard byte
    };
    const Case cases[] = {
        {2, 0x1234, {0xEE, 0x12, 0x34, 0xEE}},
        // Only the low bytes of a wider value are stored.
        {2, 0xABCD1234, {0xEE, 0x12, 0x34, 0xEE}},
        {4, 0x89ABCDEF, {0xEE, 0x89, 0xAB, 0xCD, 0xEF, 0xEE}},
        {4, 0xFFFFFFFF, {0xEE, 0xFF, 0xFF, 0xFF, 0xFF, 0xEE}},
        {8, 0x0102030405060708ull, {0xEE, 1, 2, 3, 4, 5, 6, 7, 8, 0xEE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_value);
        unsigned char bytes[10];
        // Filled with the guard value, so a store that reaches outside its field changes a
        // neighbouring byte.
        std::memset(bytes, 0xEE, sizeof bytes);
        if (c.d_width == 2) {
            storeBigEndian<std::uint16_t>(bytes + 1, c.d_value);
            EXPECT_EQ(std::uint16_t(c.d_value), loadBigEndian<std::uint16_t>(bytes + 1));
        }
        else if (c.d_width == 4) {
            storeBigEndian<std::uint32_t>(bytes + 1, c.d_value);
            EXPECT_EQ(std::uint32_t(c.d_value), loadBigEndian<std::uint32_t>(bytes + 1));
        }
        else {
            storeBigEndian<std::uint64_t>(bytes + 1, c.d_value);
            EXPECT_EQ(c.d_value, loadBigEndian<std::uint64_t>(bytes + 1));
        }
        // Compares the field and both guards only; the unused tail of d_expected is zero and would
        // not match the filler.
        EXPECT_EQ(0, std::memcmp(bytes, c.d_expected, std::size_t(c.d_width) + 2));
    }

    // A negative value is stored in two's complement.
    unsigned char negative[4];
    storeBigEndian<std::int32_t>(negative, -2);
    EXPECT_EQ(0, std::memcmp(negative, "\xFF\xFF\xFF\xFE", 4));
    EXPECT_EQ(-2, loadBigEndian<std::int32_t>(negative));
}

}  // namespace
}  // namespace qvlink::foundation
