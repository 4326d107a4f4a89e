// The JSON value parsers: bool, string escapes and UTF-8, unsigned 64-bit
// integers with fractions and exponents, doubles with the quoted special
// spellings, 64-bit decimals and base64 byte vectors, each with its
// refusals.

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "foundation/codec/json/jsonparserutil.h"
#include "foundation/decimal/decimalvalue.h"

namespace qvlink::foundation::jsonParserUtilTest {
namespace {

TEST(JsonParserUtilTest, Bool)
{
    bool value = false;
    EXPECT_EQ(0, JsonParserUtil::getValue(&value, "true"));
    EXPECT_TRUE(value);
    EXPECT_EQ(0, JsonParserUtil::getValue(&value, "false"));
    EXPECT_FALSE(value);
    // The literal must match in case and as a whole: a missing letter, an extra one or quotes
    // around it are all refused.
    for (const char* text : {"True", "FALSE", "1", "", "\"true\"", "truex", "tru"}) {
        // Set to true before each refusal, so that a parser which cleared its result before
        // failing would be noticed.
        value = true;
        EXPECT_NE(0, JsonParserUtil::getValue(&value, text)) << text;
        EXPECT_TRUE(value) << text;
    }
}

TEST(JsonParserUtilTest, StringEscapesAndUtf8)
{
    // The surrogate rows combine two escapes into one code point: D83D and DE00 give 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600, four bytes in UTF-8. In the last row parsing ends at the
    // closing quote and what follows is ignored.
    struct Row {
        const char* text;
        const char* bytes;
    } const rows[] = {
        {R"("plain")", "plain"},
        {R"("\u00e9")", "\xC3\xA9"},
        {R"("\U00e9")", "\xC3\xA9"},
        {R"("\u20AC")", "\xE2\x82\xAC"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\ud83d\Ude00x")", "\xF0\x9F\x98\x80x"},
        {R"("a\/b")", "a/b"},
        {R"("\"\\\b\f\n\r\t")", "\x22\x5C\x08\x0C\x0A\x0D\x09"},
        {"\"caf\xC3\xA9 raw\"", "caf\xC3\xA9 raw"},
        {R"("")", ""},
        {R"("x"tail)", "x"},
    };
    for (const Row& row : rows) {
        // The old content must be replaced, not appended to; the row with an empty string shows
        // that it is also cleared.
        std::string value = "old";
        EXPECT_EQ(0, JsonParserUtil::getValue(&value, row.text)) << row.text;
        EXPECT_EQ(row.bytes, value) << row.text;
    }
    std::string zero;
    EXPECT_EQ(0, JsonParserUtil::getValue(&zero, R"("a\u0000b")"));
    // Checked apart from the table, whose C strings would end at the zero byte. The explicit
    // length 3 keeps it in the expected value.
    EXPECT_EQ(std::string("a\0b", 3), zero);

    // Covers a high surrogate with no low one after it, a low one alone, bad or too few hex
    // digits, an unknown escape and missing quotes. The target's content after a failure is not
    // checked here, so callers should not rely on it.
    for (const char* text : {R"("\uD83D")", R"("\uD83Dx")", R"("\uD83D\u0041")", R"("\uDC00")",
                             R"("\u12G4")", R"("\u12")", R"("\x")", R"("\)", R"("abc)", "abc",
                             "", R"("\uD83D\uDE0)"}) {
        std::string value;
        EXPECT_NE(0, JsonParserUtil::getValue(&value, text)) << text;
    }
}

TEST(JsonParserUtilTest, UnsignedWholeNumbers)
{
    // The value counts, not the spelling: 1500e-2 is 15, but 1.55e1 leaves 15.5 and is refused.
    // 1844674407e10 still fits in 64 bits and 1844674408e10 does not. For zero the exponent less
    // the fraction digits may reach 19, so 0.0e20 passes and 0e20 fails.
    struct Row {
        const char* text;
        std::uint64_t value;
    } const accepted[] = {
        {"0", 0},
        {"15", 15},
        {"1.5e1", 15},
        {"1500e-2", 15},
        {"1.50E+1", 15},
        {"15e", 15},
        {"15e+", 15},
        {"15.", 15},
        {"18446744073709551615", 18446744073709551615ull},
        {"000000000000000000000018446744073709551615", 18446744073709551615ull},
        {"1844674407e10", 18446744070000000000ull},
        {"1.8446744073709551615e19", 18446744073709551615ull},
        {"184467440737095516150e-1", 18446744073709551615ull},
        {"0e19", 0},
        {"0.0e20", 0},
        {"0e-99999999999", 0},
        {"1e19", 10000000000000000000ull},
    };
    for (const Row& row : accepted) {
        std::uint64_t value = 7;
        EXPECT_EQ(0, JsonParserUtil::getValue(&value, row.text)) << row.text;
        EXPECT_EQ(row.value, value) << row.text;
    }
    for (const char* text :
         {"1.55e1", "18446744073709551616", "18446744073709551620", "1844674408e10",
          "18446744073709551615e1", "2e19", "0e20", "100e-5", "1e-1",
          "1e99999999999999999999", "", "-1", "+1", ".5", "e5", "1x", "1e5x", "\"15\"", "1 "}) {
        // 7 is the value of no row, so finding it unchanged shows that a refusal writes nothing.
        std::uint64_t value = 7;
        EXPECT_NE(0, JsonParserUtil::getValue(&value, text)) << text;
        EXPECT_EQ(7u, value) << text;
    }
}

// Gives the representation for comparison, because == treats 0.0 and -0.0 as equal. Copying with
// memcpy avoids reading a double through an integer pointer, which is undefined behaviour.
std::uint64_t bitsOf(double value)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

TEST(JsonParserUtilTest, DoublesAndSpecialSpellings)
{
    struct Row {
        const char* text;
        double value;
    } const accepted[] = {
        {"1e3", 1000.0},
        {"-2.5", -2.5},
        {"0", 0.0},
        {"-0", -0.0},
        {"1E-2", 0.01},
        {"1e-310", 1e-310},  // subnormal
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"\"-INF\"", -std::numeric_limits<double>::infinity()},
        {"\"-Infinity\"", -std::numeric_limits<double>::infinity()},
        {"\"inf\"", std::numeric_limits<double>::infinity()},
        {"\"+INFINITY\"", std::numeric_limits<double>::infinity()},
    };
    for (const Row& row : accepted) {
        double value = 7;
        EXPECT_EQ(0, JsonParserUtil::getValue(&value, row.text)) << row.text;
        EXPECT_EQ(bitsOf(row.value), bitsOf(value)) << row.text;
    }
    for (const char* text : {"\"+nan\"", "\"NaN\"", "\"nan\""}) {
        double value = 7;
        EXPECT_EQ(0, JsonParserUtil::getValue(&value, text)) << text;
        // A NaN compares unequal even to itself, so class and sign are tested instead of the bits,
        // which leaves the payload open.
        EXPECT_TRUE(std::isnan(value) && !std::signbit(value)) << text;
    }
    double negativeNan = 7;
    EXPECT_EQ(0, JsonParserUtil::getValue(&negativeNan, "\"-NaN\""));
    EXPECT_TRUE(std::isnan(negativeNan) && std::signbit(negativeNan));

    // Stricter than the unsigned parser: "1." and "1e" fail here although "15." and "15e" pass
    // there. 1e-400 is refused because it would round to zero, while the subnormal 1e-310 is
    // accepted. Quotes are only for the special spellings, which in turn need them.
    for (const char* text : {"1.", ".5", "+1", "-.5", "1e400", "-1e400", "1e-400", "\"1.5\"",
                             "NaN", "Infinity", "-Infinity", "", "-", "1e", "1e+", "0x10",
                             "1.5x", "\"inf", "\"\""}) {
        double value = 7;
        EXPECT_NE(0, JsonParserUtil::getValue(&value, text)) << text;
        EXPECT_EQ(7.0, value) << text;
    }
}

TEST(JsonParserUtilTest, Decimals)
{
    // Placed in errno before each call to show that a parse leaves it alone unless the number is
    // out of range. 1e400 still returns 0, but with infinity as the value and ERANGE in errno.
    constexpr int k_SENTINEL = 12345;
    struct Row {
        const char* text;
        std::uint64_t bits;
        int error;
    } const accepted[] = {
        {"\"1.50\"", 0x3180000000000096ull, k_SENTINEL},
        {"1.50", 0x3180000000000096ull, k_SENTINEL},
        {"\"+NaN\"", 0x7C00000000000000ull, k_SENTINEL},
        {"\"-nan\"", 0xFC00000000000000ull, k_SENTINEL},
        {"\"NaN\"", 0x7C00000000000000ull, k_SENTINEL},
        {"\"sNaN\"", 0x7E00000000000000ull, k_SENTINEL},
        {"1e400", 0x7800000000000000ull, ERANGE},
        {"\"-Infinity\"", 0xF800000000000000ull, k_SENTINEL},
    };
    for (const Row& row : accepted) {
        Decimal_Type64 value{1};
        // Set again for every row, or the ERANGE of one row would carry over into the next.
        errno = k_SENTINEL;
        EXPECT_EQ(0, JsonParserUtil::getValue(&value, row.text)) << row.text;
        EXPECT_EQ(row.error, errno) << row.text;
        EXPECT_EQ(row.bits, value.d_value) << row.text;
    }
    int sign = 0;
    std::uint64_t coefficient = 0;
    int exponent = 0;
    Decimal_Type64 value{};
    // The trailing zero is kept: 1.50 is stored as 150 with exponent -2, not as 15 with exponent
    // -1.
    ASSERT_EQ(0, JsonParserUtil::getValue(&value, "1.50"));
    decompose64(&sign, &coefficient, &exponent, value);
    EXPECT_EQ(150u, coefficient);
    EXPECT_EQ(-2, exponent);

    for (const char* text : {"\"\"", "\"", "\"1.5", "abc", "\"abc\"", "+nan", "-nan", "\"+snan\"",
                             ""}) {
        // The initializer sets the raw bits to 1, a pattern that must survive each refusal.
        Decimal_Type64 untouched{1};
        EXPECT_NE(0, JsonParserUtil::getValue(&untouched, text)) << text;
        EXPECT_EQ(1u, untouched.d_value) << text;
    }
}

TEST(JsonParserUtilTest, Base64Bytes)
{
    // Shared by all the calls, so each success must replace what the one before left; the empty
    // string has to clear three bytes.
    std::vector<char> bytes;
    EXPECT_EQ(0, JsonParserUtil::getValue(&bytes, "\"QQ==\""));
    EXPECT_EQ(std::vector<char>{'A'}, bytes);
    // The JSON escape is undone before the base64 decoding: the text becomes AP8/, whose 24 bits
    // are 00 FF 3F.
    EXPECT_EQ(0, JsonParserUtil::getValue(&bytes, "\"AP8\\/\""));  // escaped slash
    EXPECT_EQ((std::vector<char>{'\x00', '\xFF', '\x3F'}), bytes);
    EXPECT_EQ(0, JsonParserUtil::getValue(&bytes, "\"\""));
    EXPECT_TRUE(bytes.empty());
    // "QR==" has valid letters, but R leaves nonzero bits beyond the single byte, where the Q of
    // "QQ==" leaves zeros. The others have incomplete padding, a character outside the alphabet or
    // a missing quote.
    for (const char* text : {"\"QR==\"", "\"QQ=\"", "\"Q\"", "\"Q!==\"", "QQ==", "\"QQ=="}) {
        EXPECT_NE(0, JsonParserUtil::getValue(&bytes, text)) << text;
    }
}

}  // namespace
}  // namespace qvlink::foundation::jsonParserUtilTest
