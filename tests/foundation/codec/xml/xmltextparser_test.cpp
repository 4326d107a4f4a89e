// The XML value parsers: booleans, integers in each width with their
// ranges, doubles in both forms, strings and byte vectors in every form,
// enumerations, dates, lists, and the streaming base64, hexadecimal and
// list parsers; Python's base64 module produces the base64 fixtures.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "foundation/codec/xml/xmltextparser.h"
#include "testing/judge.h"
#include "tests/foundation/codec/codec_testtypes.h"

namespace {

using namespace qvlink::foundation;
using codec_test::Color;
using codec_test::Limited;
using codec_test::String;
using codec_test::Vector;

// Hands over pointer and length, so the parser gets no promise of a terminating zero, and lets the
// tests leave out the mode. The result is 0 for success and -1 for a refusal.
template <class T>
int parsed(T* result, const std::string& text, int mode = FormattingMode::DEFAULT)
{
    return XmlTextParser::parse(result, text.data(), text.size(), mode);
}

// The words are accepted in any mix of cases and the digits 1 and 0 stand for them, but the whole
// text must match: a blank before or after, or one letter too many, is refused.
TEST(XmlTextParserTest, Booleans)
{
    const struct {
        const char* text;
        int rc;
        bool value;
    } cases[] = {
        {"true", 0, true},  {"TRUE", 0, true},   {"tRuE", 0, true},  {"True", 0, true},
        {"false", 0, false}, {"FALSE", 0, false}, {"1", 0, true},    {"0", 0, false},
        {"yes", -1, false}, {"", -1, false},     {"2", -1, false},  {"true ", -1, false},
        {" 1", -1, false},  {"truee", -1, false}, {"fals", -1, false},
    };
    for (int mode : {FormattingMode::DEFAULT, FormattingMode::DEC, FormattingMode::TEXT}) {
        for (const auto& c : cases) {
            // Starting from the opposite of the expected value makes a success that forgets to
            // write visible. Refused rows list false, so they start from true and must still be
            // true afterwards.
            bool value = !c.value;
            const bool before = value;
            EXPECT_EQ(c.rc, parsed(&value, c.text, mode)) << c.text;
            EXPECT_EQ(c.rc == 0 ? c.value : before, value) << c.text;
        }
    }
    bool value = false;
    // Unlike the three modes in the loop, these refuse even a text that is a valid boolean, so
    // here the mode decides and not the text.
    EXPECT_EQ(-1, parsed(&value, "true", FormattingMode::HEX));
    EXPECT_EQ(-1, parsed(&value, "true", 5));
    EXPECT_EQ(-1, parsed(&value, "true", FormattingMode::LIST));
}

TEST(XmlTextParserTest, IntegersAndTheirRanges)
{
    // Each flag tells whether that type accepts the text. The numbers come in pairs around a
    // limit, such as 32767 and 32768: the second no longer fits a short but still fits an unsigned
    // short. A minus sign is refused by the unsigned types, except for "-0", which is zero.
    const struct {
        const char* text;
        bool forShort, forUnsignedShort, forInt, forUnsigned, forChar, forInt64, forUint64;
    } cases[] = {
        {"0", 1, 1, 1, 1, 1, 1, 1},
        {"-128", 1, 0, 1, 0, 1, 1, 0},
        {"127", 1, 1, 1, 1, 1, 1, 1},
        {"128", 1, 1, 1, 1, 0, 1, 1},
        {"-129", 1, 0, 1, 0, 0, 1, 0},
        {"32767", 1, 1, 1, 1, 0, 1, 1},
        {"32768", 0, 1, 1, 1, 0, 1, 1},
        {"-32768", 1, 0, 1, 0, 0, 1, 0},
        {"-32769", 0, 0, 1, 0, 0, 1, 0},
        {"65535", 0, 1, 1, 1, 0, 1, 1},
        {"65536", 0, 0, 1, 1, 0, 1, 1},
        {"2147483647", 0, 0, 1, 1, 0, 1, 1},
        {"2147483648", 0, 0, 0, 1, 0, 1, 1},
        {"-2147483648", 0, 0, 1, 0, 0, 1, 0},
        {"-2147483649", 0, 0, 0, 0, 0, 1, 0},
        {"4294967295", 0, 0, 0, 1, 0, 1, 1},
        {"4294967296", 0, 0, 0, 0, 0, 1, 1},
        {"9223372036854775807", 0, 0, 0, 0, 0, 1, 1},
        {"9223372036854775808", 0, 0, 0, 0, 0, 0, 1},
        {"-9223372036854775808", 0, 0, 0, 0, 0, 1, 0},
        {"-9223372036854775809", 0, 0, 0, 0, 0, 0, 0},
        {"18446744073709551615", 0, 0, 0, 0, 0, 0, 1},
        {"18446744073709551616", 0, 0, 0, 0, 0, 0, 0},
        {"-0", 1, 1, 1, 1, 1, 1, 1},
        // The C conversion of up to 32 bits skips leading white space and
        // takes a "+"; the 64-bit parse takes digits only.
        {" 12", 1, 1, 1, 1, 1, 0, 0},
        {"+12", 1, 1, 1, 1, 1, 0, 0},
        {"12 ", 0, 0, 0, 0, 0, 0, 0},
        {"", 0, 0, 0, 0, 0, 0, 0},
        {"-", 0, 0, 0, 0, 0, 0, 0},
        {"1x", 0, 0, 0, 0, 0, 0, 0},
        {"0x10", 0, 0, 0, 0, 0, 0, 0},
        {"1.0", 0, 0, 0, 0, 0, 0, 0},
        {"--1", 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // No row contains the number 7, so finding it after a refusal proves that nothing was
        // written.
        short s = 7;
        unsigned short us = 7;
        int i = 7;
        unsigned u = 7;
        char ch = 7;
        std::int64_t i64 = 7;
        std::uint64_t u64 = 7;
        EXPECT_EQ(c.forShort, parsed(&s, c.text, FormattingMode::DEC) == 0) << "short " << c.text;
        EXPECT_EQ(c.forUnsignedShort, parsed(&us, c.text) == 0) << "ushort " << c.text;
        EXPECT_EQ(c.forInt, parsed(&i, c.text) == 0) << "int " << c.text;
        EXPECT_EQ(c.forUnsigned, parsed(&u, c.text) == 0) << "unsigned " << c.text;
        EXPECT_EQ(c.forChar, parsed(&ch, c.text) == 0) << "char " << c.text;
        EXPECT_EQ(c.forInt64, parsed(&i64, c.text) == 0) << "int64 " << c.text;
        EXPECT_EQ(c.forUint64, parsed(&u64, c.text) == 0) << "uint64 " << c.text;
        // A refusal leaves the value unchanged.
        if (!c.forInt) {
            EXPECT_EQ(7, i);
        }
        if (!c.forInt64) {
            EXPECT_EQ(7, i64);
        }
    }
    int i = 0;
    // The lowest value has no positive counterpart: 2147483648 does not fit an int, so code that
    // parsed the digits first and negated them later would overflow. The same holds for the 64-bit
    // limit below.
    EXPECT_EQ(0, parsed(&i, "-2147483648"));
    EXPECT_EQ(std::numeric_limits<int>::min(), i);
    std::int64_t i64 = 0;
    EXPECT_EQ(0, parsed(&i64, "-9223372036854775808"));
    EXPECT_EQ(std::numeric_limits<std::int64_t>::min(), i64);
    std::uint64_t u64 = 0;
    EXPECT_EQ(0, parsed(&u64, "18446744073709551615"));
    EXPECT_EQ(std::numeric_limits<std::uint64_t>::max(), u64);
    // Forms that integers do not take.
    for (int mode : {FormattingMode::HEX, FormattingMode::BASE64, FormattingMode::TEXT, 5, 6, 7,
                     FormattingMode::LIST}) {
        EXPECT_EQ(-1, parsed(&i, "1", mode));
    }
    // In text mode a char is the character itself and not a number, so the text must be exactly
    // one character long; two or none are refused.
    char ch = 0;
    EXPECT_EQ(0, parsed(&ch, "Q", FormattingMode::TEXT));
    EXPECT_EQ('Q', ch);
    EXPECT_EQ(-1, parsed(&ch, "QQ", FormattingMode::TEXT));
    EXPECT_EQ(-1, parsed(&ch, "", FormattingMode::TEXT));
}

// The default form takes exponents, infinities and NaN, while the decimal form takes a sign,
// digits and one point. Too large a number is refused, but one too small to represent is accepted
// as 0.
TEST(XmlTextParserTest, Doubles)
{
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* text;
        int mode;
        int rc;
        double value;
    } cases[] = {
        {"1.5", FormattingMode::DEFAULT, 0, 1.5},
        {"1.5", FormattingMode::DEC, 0, 1.5},
        {"-INF", FormattingMode::DEFAULT, 0, -inf},
        {"-INF", FormattingMode::DEC, -1, 0},
        {"+INF", FormattingMode::DEFAULT, 0, inf},
        {"INF", FormattingMode::DEFAULT, 0, inf},
        {"1e5", FormattingMode::DEFAULT, 0, 1e5},
        {"1e5", FormattingMode::DEC, -1, 0},
        {"1e999", FormattingMode::DEFAULT, -1, 0},
        {"-1e999", FormattingMode::DEFAULT, -1, 0},
        {"1e-999", FormattingMode::DEFAULT, 0, 0},
        {"", FormattingMode::DEFAULT, -1, 0},
        {"", FormattingMode::DEC, -1, 0},
        {"1.5 ", FormattingMode::DEFAULT, -1, 0},
        {" 1.5", FormattingMode::DEFAULT, 0, 1.5},
        {"+.25", FormattingMode::DEC, 0, 0.25},
        {"-0.125", FormattingMode::DEC, 0, -0.125},
        {"1.2.3", FormattingMode::DEC, -1, 0},
        {"abc", FormattingMode::DEFAULT, -1, 0},
        {"inf", FormattingMode::DEC, -1, 0},
        {"1.5", FormattingMode::TEXT, -1, 0},
    };
    for (const auto& c : cases) {
        // On a refusal the value column is ignored and the 42 must survive, so the zeros in those
        // rows are only fillers.
        double value = 42;
        EXPECT_EQ(c.rc, parsed(&value, c.text, c.mode)) << c.text << " mode " << c.mode;
        EXPECT_EQ(c.rc == 0 ? c.value : 42, value) << c.text;
    }
    double value = 0;
    EXPECT_EQ(0, parsed(&value, "NaN"));
    // NaN is not equal to itself, so it cannot be a row of the table, whose rows are compared for
    // equality.
    EXPECT_TRUE(std::isnan(value));
    EXPECT_EQ(-1, parsed(&value, "nan", FormattingMode::DEC));
    float narrow = 0;
    // This number is 1/8 + 1/32 and has an exact binary form, so the float can be compared without
    // a tolerance.
    EXPECT_EQ(0, parsed(&narrow, "0.15625"));
    EXPECT_EQ(0.15625f, narrow);
}

TEST(XmlTextParserTest, Base64AgainstPython)
{
    // Python encodes a few byte strings; the parser must give them back.
    const std::string inputs[] = {"A", "AB", "ABC", std::string("\0\xFF\xFE", 3),
                                  std::string(100, 'q')};
    // The bytes travel to Python as hexadecimal, which needs no quoting for zero bytes or bytes
    // outside ASCII.
    std::string script = "import base64\nfor h in [";
    for (const auto& input : inputs) {
        script += "'" + testing_support::toHex(input) + "',";
    }
    script += "]:\n    print(base64.b64encode(bytes.fromhex(h)).decode())\n";
    const auto lines = testing_support::splitLines(testing_support::runPython(script));
    // This check is fatal because the loop uses the line number as an index into the inputs.
    ASSERT_EQ(std::size(inputs), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        String text;
        ASSERT_EQ(0, parsed(&text, lines[i].at(0), FormattingMode::BASE64));
        EXPECT_EQ(inputs[i], std::string(text.data(), text.size()));
        Vector<char> bytes;
        // No mode is given: a vector of char reads base64 by default, whereas the string above has
        // to ask for it.
        ASSERT_EQ(0, parsed(&bytes, lines[i].at(0)));
        EXPECT_EQ(inputs[i], std::string(bytes.begin(), bytes.end()));
    }
}

TEST(XmlTextParserTest, Base64AndHexTexts)
{
    // White space may stand anywhere, even between the two digits of a byte. In base64 the unused
    // bits before the padding must be zero: Q is 16 and R is 17, so "QQ==" leaves 0000 and gives
    // A, while "QR==" leaves 0001 and is refused. Nothing but white space may follow the padding.
    const struct {
        const char* text;
        int mode;
        int rc;
        std::string bytes;
    } cases[] = {
        {"QQ==", FormattingMode::BASE64, 0, "A"},
        {"QR==", FormattingMode::BASE64, -1, ""},
        {"QQ=", FormattingMode::BASE64, -1, ""},
        {"Q Q = =", FormattingMode::BASE64, 0, "A"},
        {"QUI=", FormattingMode::BASE64, 0, "AB"},
        {"QUJ=", FormattingMode::BASE64, -1, ""},
        {"QUJD", FormattingMode::BASE64, 0, "ABC"},
        {"QUJ", FormattingMode::BASE64, -1, ""},
        {"QQ==QQ==", FormattingMode::BASE64, -1, ""},
        {"Q===", FormattingMode::BASE64, -1, ""},
        {"=QQ=", FormattingMode::BASE64, -1, ""},
        {"QQ==\n\t ", FormattingMode::BASE64, 0, "A"},
        {"QQ!=", FormattingMode::BASE64, -1, ""},
        {"", FormattingMode::BASE64, 0, ""},
        {"0a 1B", FormattingMode::HEX, 0, "\x0A\x1B"},
        {"ABC", FormattingMode::HEX, -1, ""},
        {"0g", FormattingMode::HEX, -1, ""},
        {"", FormattingMode::HEX, 0, ""},
        {"\t4\n1 ", FormattingMode::HEX, 0, "A"},
    };
    for (const auto& c : cases) {
        // Both targets start with contents, so the table also proves that a refused parse leaves
        // them alone and a good one replaces them.
        String text("unchanged");
        EXPECT_EQ(c.rc, parsed(&text, c.text, c.mode)) << c.text;
        EXPECT_EQ(c.rc == 0 ? c.bytes : "unchanged", std::string(text.data(), text.size()))
            << c.text;
        Vector<char> bytes{'u'};
        EXPECT_EQ(c.rc, parsed(&bytes, c.text, c.mode)) << c.text;
        EXPECT_EQ(c.rc == 0 ? c.bytes : "u", std::string(bytes.begin(), bytes.end())) << c.text;
    }
    // The streaming parsers keep what they appended before a failure.
    String target;
    Base64Parser<String> base64;
    ASSERT_EQ(0, base64.beginParse(&target));
    const char* good = "QUJD";
    EXPECT_EQ(0, base64.pushCharacters(good, good + 4));
    const char* bad = "Q!";
    EXPECT_EQ(-1, base64.pushCharacters(bad, bad + 2));
    EXPECT_EQ("ABC", target);
    HexParser<String> hex;
    ASSERT_EQ(0, hex.beginParse(&target));
    // Beginning a parse empties the target, so the bytes from the base64 parser are gone before
    // the first digit arrives.
    EXPECT_TRUE(target.empty());
    // The digits of one byte are cut between two pushes: 4 waits for the 1 and they form 41 hex,
    // the letter A. The last 4 stays without a partner, which no push can know, so the failure
    // comes from endParse.
    const char* first = "4";
    const char* second = "1 4";
    EXPECT_EQ(0, hex.pushCharacters(first, first + 1));
    EXPECT_EQ(0, hex.pushCharacters(second, second + 3));
    EXPECT_EQ(-1, hex.endParse());
    EXPECT_EQ("A", target);
}

TEST(XmlTextParserTest, StringsEnumerationsAndCustomized)
{
    String text;
    // A string is taken as it stands: blanks are kept and the ampersand and angle brackets have no
    // special meaning at this level.
    EXPECT_EQ(0, parsed(&text, " as is & <raw> "));
    EXPECT_EQ(" as is & <raw> ", text);
    EXPECT_EQ(0, parsed(&text, "t", FormattingMode::TEXT));
    EXPECT_EQ("t", text);
    for (int mode : {FormattingMode::DEC, 5, 6, 7, FormattingMode::LIST}) {
        EXPECT_EQ(-1, parsed(&text, "x", mode));
    }
    Vector<char> bytes;
    EXPECT_EQ(0, parsed(&bytes, "ab", FormattingMode::TEXT));
    EXPECT_EQ((Vector<char>{'a', 'b'}), bytes);
    // With the list mode the same vector type reads numbers instead of characters. Each has to fit
    // a char, so 127 passes and 128 below is refused.
    EXPECT_EQ(0, parsed(&bytes, "1 -2\t127", FormattingMode::LIST));
    EXPECT_EQ((Vector<char>{1, -2, 127}), bytes);
    EXPECT_EQ(-1, parsed(&bytes, "1 128", FormattingMode::LIST));
    EXPECT_EQ(-1, parsed(&bytes, "1", FormattingMode::DEC));

    Color::Value color = Color::RED;
    EXPECT_EQ(0, parsed(&color, "BLUE"));
    EXPECT_EQ(Color::BLUE, color);
    // Names must match in case and in full length. The decimal mode takes numbers instead and
    // refuses names, and a number without an enumerator, here 3, is refused as well. The final
    // check shows that the last good value survived.
    EXPECT_EQ(-1, parsed(&color, "blue"));
    EXPECT_EQ(-1, parsed(&color, "BLU"));
    EXPECT_EQ(0, parsed(&color, "2", FormattingMode::DEC));
    EXPECT_EQ(Color::GREEN, color);
    EXPECT_EQ(-1, parsed(&color, "3", FormattingMode::DEC));
    EXPECT_EQ(-1, parsed(&color, "GREEN", FormattingMode::DEC));
    EXPECT_EQ(Color::GREEN, color);

    // Parsing goes through the type's own restriction: 2 is accepted, 3 is refused and leaves the
    // 2 in place.
    Limited limited;
    EXPECT_EQ(0, parsed(&limited, "2"));
    EXPECT_EQ(2, limited.toBaseValue());
    EXPECT_EQ(-1, parsed(&limited, "3"));
    EXPECT_EQ(2, limited.toBaseValue());
}

TEST(XmlTextParserTest, DatesAndTimes)
{
    DatetimeTz stamp;
    EXPECT_EQ(0, parsed(&stamp, "2024-02-29T13:45:30.250+01:00"));
    // The fraction .250 becomes 250 milliseconds and the offset +01:00 becomes 60 minutes. The
    // clock time stays 13:45:30 and is not shifted by the offset.
    EXPECT_EQ(DatetimeTz(Datetime(2024, 2, 29, 13, 45, 30, 250), 60), stamp);
    Date date;
    EXPECT_EQ(0, parsed(&date, "1999-12-31"));
    EXPECT_EQ(Date(1999, 12, 31), date);
    EXPECT_EQ(-1, parsed(&date, "1999-13-01"));
    EXPECT_EQ(-1, parsed(&date, "1999-12-31", FormattingMode::TEXT));
    Time time;
    EXPECT_EQ(0, parsed(&time, "01:02:03.004"));
    EXPECT_EQ(Time(1, 2, 3, 4), time);
}

TEST(XmlTextParserTest, Lists)
{
    const int list = FormattingMode::LIST;
    // The 9 must disappear, which shows that a parse replaces the contents instead of appending to
    // them.
    Vector<int> numbers{9};
    EXPECT_EQ(0, parsed(&numbers, "1  2\t3", list | FormattingMode::DEC));
    EXPECT_EQ((Vector<int>{1, 2, 3}), numbers);
    EXPECT_EQ(0, parsed(&numbers, "", list));
    EXPECT_TRUE(numbers.empty());
    EXPECT_EQ(0, parsed(&numbers, " \n 7 \n", list));
    EXPECT_EQ((Vector<int>{7}), numbers);
    EXPECT_EQ(-1, parsed(&numbers, "1 x 3", list));
    // The 1 before the bad token was valid, yet the vector still holds the 7 of the previous
    // parse: a list is taken over as a whole or not at all.
    EXPECT_EQ((Vector<int>{7}), numbers);
    EXPECT_EQ(-1, parsed(&numbers, "1 2", FormattingMode::DEC));
    Vector<bool> flags;
    EXPECT_EQ(0, parsed(&flags, "true 0 FALSE", list));
    EXPECT_EQ((Vector<bool>{true, false, false}), flags);
    // Strings in a list end at white space, so an element cannot contain a blank.
    Vector<String> words;
    EXPECT_EQ(0, parsed(&words, "a bb", list));
    ASSERT_EQ(2u, words.size());
    EXPECT_EQ("bb", words[1]);

    // Streaming: a token may be cut between two chunks.
    Vector<int> streamed;
    XmlListParser<Vector<int>> parser(list);
    ASSERT_EQ(0, parser.beginParse(&streamed));
    const char* a = "12 3";
    // The pushes are joined without a separator, so the 3 and the 4 form 34. The final 5 has
    // nothing after it, and endParse is what completes it.
    const char* b = "4 5";
    EXPECT_EQ(0, parser.pushCharacters(a, a + 4));
    EXPECT_EQ(0, parser.pushCharacters(b, b + 3));
    EXPECT_EQ(0, parser.endParse());
    EXPECT_EQ((Vector<int>{12, 34, 5}), streamed);
}

TEST(XmlTextParserTest, Decimal64ThroughTheDecimalLayer)
{
    // The bits are compared because they show more than the numeric value: 1.50 ends in 0x96,
    // which is 150, so the trailing zero was kept. It also lets NaN be checked. Refused rows
    // expect the starting value 1.
    struct Row {
        const char* text;
        int rc;
        std::uint64_t bits;
    } const rows[] = {
        {"1.50", 0, 0x3180000000000096ull},
        {"-INF", 0, 0xF800000000000000ull},
        {"NaN", 0, 0x7C00000000000000ull},
        {"", -1, 1},
        {"abc", -1, 1},
        {"+NaN", -1, 1},
    };
    for (const Row& row : rows) {
        Decimal_Type64 value{1};
        EXPECT_EQ(row.rc, parsed(&value, row.text)) << row.text;
        EXPECT_EQ(row.bits, value.d_value) << row.text;
    }
    // The text is the attribute's characters only, without a terminator.
    Decimal_Type64 value{1};
    // Length 4 ends the text before the x, so the number is 12E3, and the last hexadecimal digit C
    // of the result is the 12. Reading past the length would meet the x and fail.
    EXPECT_EQ(0, XmlTextParser::parse(&value, "12E3xyz", 4, FormattingMode::DEFAULT));
    EXPECT_EQ(0x322000000000000Cull, value.d_value);
}

}  // namespace
