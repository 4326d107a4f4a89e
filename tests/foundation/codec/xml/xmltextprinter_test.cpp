// The XML value printers: escaping and UTF-8 checking of text, the forms
// of every simple type per formatting mode, doubles in both forms, base64,
// hexadecimal, dates and lists; Python's codecs judge the byte encodings.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "foundation/codec/xml/xmltextprinter.h"
#include "testing/judge.h"
#include "tests/foundation/codec/codec_testtypes.h"

namespace {

using namespace qvlink::foundation;
using codec_test::Color;
using codec_test::String;
using codec_test::Vector;

// The text printed and whether the stream is still good.
struct Printed {
    // Filled on a refusal too, so a test can compare the prefix that reached the stream before the
    // printer gave up.
    std::string text;
    bool ok;
};

// The mode is a plain int so that tests can pass values outside the named forms and combinations
// with LIST. Each call owns a fresh stream, so a refusal in one case cannot spoil the next.
template <class T>
Printed printed(const T& value, int mode, const EncoderOptions* options = nullptr)
{
    std::ostringstream out;
    XmlTextPrinter::print(out, value, mode, options);
    // A stream converts to false once its failbit or badbit is set; that state is the only sign of
    // a refusal these tests look at.
    return {out.str(), static_cast<bool>(out)};
}

// Takes the text path directly, without a mode. The length is passed explicitly, so a NUL inside
// the text is handed over as an ordinary byte instead of ending it.
Printed printedText(const std::string& text, const EncoderOptions* options = nullptr)
{
    std::ostringstream out;
    XmlTextPrinter::printText(out, text.data(), static_cast<int>(text.size()), options);
    return {out.str(), static_cast<bool>(out)};
}

TEST(XmlTextPrinterTest, EscapesTheFiveMarkupCharacters)
{
    // Tab, line feed and carriage return are the control characters that pass unchanged and need
    // no option. The greater-than sign is escaped as well, wherever it stands.
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"a<b & 'c'\"", "a&lt;b &amp; &apos;c&apos;&quot;"},
        {"x > y", "x &gt; y"},
        {"tab\there\nline\rret", "tab\there\nline\rret"},
        {"plain text 0123 ~", "plain text 0123 ~"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const Printed p = printedText(c.input);
        EXPECT_TRUE(p.ok) << c.input;
        EXPECT_EQ(c.expected, p.text) << c.input;
    }
}

// Three facts are tied together for each text: whether Python can decode it, whether the stream
// stays good, and how much was written. The table covers cut-off sequences, overlong forms,
// surrogates and values above U+10FFFF.
TEST(XmlTextPrinterTest, Utf8SequencesAgreeWithPython)
{
    // Each text: the valid prefix the printer must write before it fails
    // (or the whole text when it is valid UTF-8).
    const struct {
        std::string bytes;
        // A bad sequence must leave none of its bytes behind: for "ab" followed by a lone 0xC3 the
        // output is "ab", without the lead byte.
        std::string prefix;
    } cases[] = {
        {"\xC3\xA9", "\xC3\xA9"},
        {"ok \xE2\x82\xAC", "ok \xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"\xEF\xBF\xBF", "\xEF\xBF\xBF"},
        {"ab\xC3", "ab"},
        {"x\xC0\x80", "x"},
        {"\xED\xA0\x80", ""},
        {"abc\xF0\x80\x80\x80", "abc"},
        {"\x80", ""},
        {"\xC1\xBF", ""},
        {"z\xF4\x90\x80\x80", "z"},
        {"\xF5\x80\x80\x80", ""},
        {"\xE0\x9F\xBF", ""},
        {"\xE1\x80", ""},
    };
    std::string script = "import sys\ncases = [";
    for (const auto& c : cases) {
        // The bytes travel as hexadecimal, since most of these texts are not valid in a Python
        // source and could not be quoted as they are.
        script += "'" + testing_support::toHex(c.bytes) + "',";
    }
    script += "]\nfor h in cases:\n    try:\n        bytes.fromhex(h).decode('utf-8')\n"
              "        print('valid')\n    except UnicodeDecodeError:\n        print('invalid')\n";
    const auto lines = testing_support::splitLines(testing_support::runPython(script));
    // The loop below pairs output lines with cases by index and runs once per line. Without this
    // stop, a script that printed nothing would let the test pass with no text checked.
    ASSERT_EQ(std::size(cases), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Printed p = printedText(cases[i].bytes);
        const bool valid = lines[i].at(0) == "valid";
        EXPECT_EQ(valid, p.ok) << testing_support::toHex(cases[i].bytes);
        // Checks the table rather than the printer: a prefix may equal the whole text exactly when
        // Python accepts the bytes.
        EXPECT_EQ(valid, cases[i].prefix == cases[i].bytes);
        EXPECT_EQ(cases[i].prefix, p.text) << testing_support::toHex(cases[i].bytes);
    }
}

TEST(XmlTextPrinterTest, ControlCharactersNeedTheOption)
{
    EncoderOptions allow;
    allow.setAllowControlCharacters(true);
    // Left at its defaults, to show that passing untouched options refuses control characters just
    // as passing no options does.
    EncoderOptions refuse;
    for (const std::string& control :
         {std::string("\x07"), std::string("\x01"), std::string("\x1F"), std::string("\x7F"),
          std::string("\x0B"), std::string(1, '\0')}) {
        // The control character sits in the middle, so a refusal shows the text before it written
        // and "cd" withheld, while the permitted case shows the byte copied raw and the rest
        // following.
        const std::string text = "ab" + control + "cd";
        Printed p = printedText(text);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ("ab", p.text);
        p = printedText(text, &refuse);
        EXPECT_FALSE(p.ok);
        p = printedText(text, &allow);
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(text, p.text);
    }
    // A length of -1 ends the text at its NUL.
    std::ostringstream out;
    // The literal holds five characters. With -1 the NUL is the terminator and not content, so the
    // call succeeds without the option, although the loop above has a counted NUL refused.
    XmlTextPrinter::printText(out, "ab\0cd", -1);
    EXPECT_TRUE(out);
    EXPECT_EQ("ab", out.str());
}

TEST(XmlTextPrinterTest, DefaultDoubles)
{
    const struct {
        double value;
        const char* expected;
    } cases[] = {
        {0.1, "0.1"},
        {1e300, "1e+300"},
        {std::numeric_limits<double>::infinity(), "+INF"},
        {-std::numeric_limits<double>::infinity(), "-INF"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::signaling_NaN(), "NaN"},
        {-2.5, "-2.5"},
        {0, "0"},
    };
    for (const auto& c : cases) {
        const Printed p = printed(c.value, FormattingMode::DEFAULT);
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(c.expected, p.text);
    }
    // Every finite value is "%.16g", as Python's own formatting gives it.
    const double values[] = {1.0 / 3, 123456789.125, 1e-7, 6.02214076e23, -0.0, 5e-324};
    std::string script = "for v in [";
    for (double v : values) {
        char hex[64];
        // "%a" writes the double exactly, so Python formats the very same value. A decimal literal
        // would bring in a second rounding, and the sign of -0.0 and the smallest subnormal must
        // survive the trip.
        std::snprintf(hex, sizeof hex, "%a", v);
        script += "float.fromhex('" + std::string(hex) + "'),";
    }
    script += "]:\n    print('%.16g' % v)\n";
    const auto lines = testing_support::splitLines(testing_support::runPython(script));
    ASSERT_EQ(std::size(values), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].at(0), printed(values[i], FormattingMode::DEFAULT).text);
    }
}

TEST(XmlTextPrinterTest, DecimalDoubles)
{
    // A negative argument leaves that limit unset, which differs from setting it to some number:
    // the printer then falls back on its own choice.
    auto withLimits = [](int total, int fraction) {
        EncoderOptions options;
        if (total >= 0) {
            options.maxDecimalTotalDigits().makeValue(total);
        }
        if (fraction >= 0) {
            options.maxDecimalFractionDigits().makeValue(fraction);
        }
        return options;
    };
    // Fraction digits give way as the integer part grows: with no limits 1.5 gets fifteen,
    // 123456789012345.5 only three. A total of 5 turns 3.14159 into 3.1416, and the sign is not
    // counted. Integer digits are never cut: 1e20 under a total of 5 keeps all 21 and still gets
    // one fraction digit.
    const struct {
        double value;
        int total;     // -1: absent
        int fraction;  // -1: absent
        const char* expected;
    } cases[] = {
        {1.5, -1, -1, "1.500000000000000"},
        {123456789012345.5, -1, -1, "123456789012345.500"},
        {-1.5, -1, -1, "-1.500000000000000"},
        {3.14159, 5, -1, "3.1416"},
        {3.14159, 1, 1, "3.1"},
        {3.14159, -1, 2, "3.14"},
        {-3.14159, 5, -1, "-3.1416"},
        {1e20, 5, -1, "100000000000000000000.0"},
        {0.5, 16, 15, "0.500000000000000"},
    };
    for (const auto& c : cases) {
        const EncoderOptions options = withLimits(c.total, c.fraction);
        const Printed p = printed(c.value, FormattingMode::DEC, &options);
        EXPECT_TRUE(p.ok) << c.expected;
        EXPECT_EQ(c.expected, p.text);
    }
    // Infinity and NaN have spellings in the DEFAULT form only; the decimal form has to refuse
    // them.
    EXPECT_FALSE(printed(std::numeric_limits<double>::infinity(), FormattingMode::DEC).ok);
    EXPECT_FALSE(printed(std::numeric_limits<double>::quiet_NaN(), FormattingMode::DEC).ok);
}

TEST(XmlTextPrinterTest, FormsPerType)
{
    // (printed text, or null for a refusal) for DEFAULT, DEC, HEX, BASE64,
    // TEXT and the invalid forms 5 to 7.
    const char* const boolForms[] = {"true", "1", nullptr, nullptr, "true", nullptr, nullptr, nullptr};
    const char* const charForms[] = {"-23", "-23", nullptr, nullptr, "\xE9", nullptr, nullptr, nullptr};
    const char* const intForms[] = {"-42", "-42", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    // The two bytes of "A&" are 0x41 and 0x26, hence "4126" and "QSY=". Escaping applies to the
    // DEFAULT and TEXT forms, while the encoded forms work on the raw bytes.
    const char* const stringForms[] = {"A&amp;", nullptr, "4126", "QSY=", "A&amp;", nullptr, nullptr, nullptr};
    const char* const enumForms[] = {"BLUE", "5", nullptr, nullptr, "BLUE", nullptr, nullptr, nullptr};
    const char* const doubleForms[] = {"2.5", "2.500000000000000", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    for (int mode = 0; mode < 8; ++mode) {
        // After a refusal only the stream state is compared, so what may have been written before
        // it is left open here.
        auto check = [&](const Printed& p, const char* expected, const char* what) {
            EXPECT_EQ(expected != nullptr, p.ok) << what << " mode " << mode;
            if (expected) {
                EXPECT_EQ(expected, p.text) << what << " mode " << mode;
            }
        };
        check(printed(true, mode), boolForms[mode], "bool");
        // The char is printed as a signed number; TEXT checks the byte as
        // UTF-8, so a lone 0xE9 fails there.
        if (mode == FormattingMode::TEXT) {
            EXPECT_FALSE(printed(char(-23), mode).ok);
            check(printed('x', mode), "x", "char");
        }
        else {
            check(printed(char(-23), mode), charForms[mode], "char");
        }
        check(printed(-42, mode), intForms[mode], "int");
        // The 64-bit integer shares the int table, so both widths must accept and refuse the same
        // modes.
        check(printed(static_cast<long long>(-42), mode), intForms[mode], "int64");
        check(printed(String("A&"), mode), stringForms[mode], "string");
        check(printed(Color::BLUE, mode), enumForms[mode], "enum");
        check(printed(2.5, mode), doubleForms[mode], "double");
        // No printer at all.
        EXPECT_FALSE(printed(2.5f, mode).ok);
        EXPECT_FALSE(printed(Vector<char>{'a'}, mode).ok);
        // LIST belongs to arrays only.
        EXPECT_FALSE(printed(7, mode | FormattingMode::LIST).ok);
    }
    // The largest unsigned 64-bit value, 2^64 - 1, would come out as -1 if it passed through a
    // signed type on the way.
    EXPECT_EQ("18446744073709551615", printed(~0ULL, FormattingMode::DEC).text);
    EXPECT_EQ("false", printed(false, FormattingMode::TEXT).text);
    EXPECT_EQ("0", printed(false, FormattingMode::DEC).text);
}

TEST(XmlTextPrinterTest, Base64AndHexAgreeWithPython)
{
    // Lengths 0 to 4 go through every base64 padding: "A" ends in two signs, "AB" in one, "ABC" in
    // none. The explicit length 4 keeps the leading NUL. The 204-byte input gives 272 characters,
    // which must come without line breaks, as b64encode writes none.
    const std::string inputs[] = {"", "A", "AB", "ABC", "ABCD", std::string("\0\xFF\x10\x80", 4),
                                  std::string(200, '\x5A') + "tail"};
    std::string script = "import base64\nfor h in [";
    for (const auto& input : inputs) {
        script += "'" + testing_support::toHex(input) + "',";
    }
    // An empty encoding is printed as "-" so that each line still has two fields to index; the
    // comparison below maps the printer's empty text to the same mark. The upper() call fixes the
    // digit case expected of the HEX form.
    script += "]:\n    b = bytes.fromhex(h)\n"
              "    print(base64.b64encode(b).decode() or '-', b.hex().upper() or '-')\n";
    const auto lines = testing_support::splitLines(testing_support::runPython(script));
    ASSERT_EQ(std::size(inputs), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const String value(inputs[i].data(), inputs[i].size());
        const std::string base64 = printed(value, FormattingMode::BASE64).text;
        const std::string hex = printed(value, FormattingMode::HEX).text;
        EXPECT_EQ(lines[i].at(0), base64.empty() ? "-" : base64);
        EXPECT_EQ(lines[i].at(1), hex.empty() ? "-" : hex);
    }
}

TEST(XmlTextPrinterTest, DatesAndTimes)
{
    // A leap day with 250 milliseconds: the default six fraction digits give ".250000", a
    // precision of 3 gives ".250", and 0 drops the decimal point along with the digits.
    const Datetime stamp(2024, 2, 29, 13, 45, 30, 250);
    EncoderOptions three;
    three.setDatetimeFractionalSecondPrecision(3);
    EncoderOptions zulu;
    // Affects only values that carry an offset of zero. The plain Datetime printed with these
    // options below gets no "Z", because it has no offset to abbreviate.
    zulu.setUseZAbbreviationForUtc(true);
    EncoderOptions zero;
    zero.setDatetimeFractionalSecondPrecision(0);

    EXPECT_EQ("2024-02-29T13:45:30.250000+01:00",
              printed(DatetimeTz(stamp, 60), FormattingMode::DEFAULT).text);
    EXPECT_EQ("2024-02-29T13:45:30.250+01:00",
              printed(DatetimeTz(stamp, 60), FormattingMode::DEFAULT, &three).text);
    EXPECT_EQ("2024-02-29T13:45:30.250000+00:00",
              printed(DatetimeTz(stamp, 0), FormattingMode::DEFAULT).text);
    EXPECT_EQ("2024-02-29T13:45:30.250000Z",
              printed(DatetimeTz(stamp, 0), FormattingMode::DEFAULT, &zulu).text);
    EXPECT_EQ("2024-02-29T13:45:30.250000",
              printed(stamp, FormattingMode::DEFAULT, &zulu).text);
    EXPECT_EQ("2024-02-29T13:45:30", printed(stamp, FormattingMode::DEFAULT, &zero).text);
    EXPECT_EQ("2024-02-29", printed(Date(2024, 2, 29), FormattingMode::DEFAULT).text);
    // Offsets are given in minutes: -300 becomes -05:00, and 90 further down becomes +01:30.
    EXPECT_EQ("2024-02-29-05:00",
              printed(DateTz(Date(2024, 2, 29), -300), FormattingMode::DEFAULT).text);
    EXPECT_EQ("01:02:03.004000", printed(Time(1, 2, 3, 4), FormattingMode::DEFAULT).text);
    EXPECT_EQ("01:02:03.004000+01:30",
              printed(TimeTz(Time(1, 2, 3, 4), 90), FormattingMode::DEFAULT).text);
    // Dates and times have the DEFAULT form alone, so each other form, named or invalid, must
    // fail.
    for (int mode = 1; mode < 8; ++mode) {
        EXPECT_FALSE(printed(stamp, mode).ok);
        EXPECT_FALSE(printed(Date(2024, 2, 29), mode).ok);
    }
}

TEST(XmlTextPrinterTest, Lists)
{
    // LIST is a flag joined to the form of the items; used by itself, as in several lines below,
    // it leaves the items in their DEFAULT form.
    const int list = FormattingMode::LIST;
    EXPECT_EQ("1 -2 3", printed(Vector<int>{1, -2, 3}, list | FormattingMode::DEC).text);
    EXPECT_EQ("", printed(Vector<int>{}, list).text);
    // Empty output is a success here, which only the stream state can tell apart from a refusal.
    EXPECT_TRUE(printed(Vector<int>{}, list).ok);
    Vector<String> strings;
    strings.emplace_back("a&b");
    strings.emplace_back("c");
    // Each item is escaped as it would be alone, and a single space separates the items.
    EXPECT_EQ("a&amp;b c", printed(strings, list).text);
    EXPECT_EQ("true false", printed(Vector<bool>{true, false}, list).text);
    EXPECT_EQ("GREEN RED", printed(Vector<Color::Value>{Color::GREEN, Color::RED}, list).text);
    // An array without LIST, and an item that cannot be printed.
    EXPECT_FALSE(printed(Vector<int>{1}, FormattingMode::DEC).ok);
    // A double has no hexadecimal form, so the refusal of an item fails the whole list.
    EXPECT_FALSE(printed(Vector<double>{1, 2}, list | FormattingMode::HEX).ok);
}

}  // namespace
