// The 64-bit decimal read from text as the codecs read it: NaN texts
// refused unless they spell a NaN, errno on overflow and underflow, the
// result untouched on refusal; values judged by GCC's _Decimal64 literals
// and Python's decimal module in the decimal64 context.

#include "foundation/decimal/decimalvaluetext.h"

#include "testing/decimaltextgccjudge.h"
#include "tests/foundation/decimal/decimal_testutil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace qvlink::foundation::decimalValueTextTest {
namespace {

constexpr int k_SENTINEL = 12345;
// Preset in the output before a parse. It differs from every result expected in the table below,
// so finding it afterwards shows that a refusal wrote nothing.
constexpr std::uint64_t k_UNTOUCHED = 0x1234567812345678ull;

struct Parsed {
    int rc;
    std::uint64_t bits;
    int error;
};

// Parses one text with both the output and errno preset, so a caller can see whether either was
// changed.
Parsed parsed(const std::string& text)
{
    Decimal_Type64 value{k_UNTOUCHED};
    errno = k_SENTINEL;
    const int rc = parseDecimal64Text(&value, text.c_str());
    return {rc, value.d_value, errno};
}

TEST(DecimalValueTextTest, NanSpellingsAndRefusals)
{
    // Range errors are not refusals: 1e400 and 1e-500 return 0, store infinity or zero and set
    // ERANGE, while a spelled infinity leaves errno alone. Trailing zeros count, so 1.50 is stored
    // as 150 with exponent -2. A NaN is accepted in either case but not with a sign or trailing
    // characters.
    struct Row {
        const char* text;
        int rc;
        std::uint64_t bits;
        int error;
    } const rows[] = {
        {"1.50", 0, 0x3180000000000096ull, k_SENTINEL},
        {"NaN", 0, 0x7C00000000000000ull, k_SENTINEL},
        {"nan", 0, 0x7C00000000000000ull, k_SENTINEL},
        {"snan", 0, 0x7E00000000000000ull, k_SENTINEL},
        {"SNaN", 0, 0x7E00000000000000ull, k_SENTINEL},
        {"-Inf", 0, 0xF800000000000000ull, k_SENTINEL},
        {"1e400", 0, 0x7800000000000000ull, ERANGE},
        {"1e-500", 0, 0x0000000000000000ull, ERANGE},
        {"abc", -1, k_UNTOUCHED, k_SENTINEL},
        {"", -1, k_UNTOUCHED, k_SENTINEL},
        {"+nan", -1, k_UNTOUCHED, k_SENTINEL},
        {"-nan", -1, k_UNTOUCHED, k_SENTINEL},
        {"nan1", -1, k_UNTOUCHED, k_SENTINEL},
        {"snanx", -1, k_UNTOUCHED, k_SENTINEL},
        {"1.5x", -1, k_UNTOUCHED, k_SENTINEL},
    };
    for (const Row& row : rows) {
        const Parsed got = parsed(row.text);
        EXPECT_EQ(row.rc, got.rc) << row.text;
        EXPECT_EQ(row.bits, got.bits) << row.text;
        EXPECT_EQ(row.error, got.error) << row.text;
    }
}

TEST(DecimalValueTextTest, StringFormNeedsNoTerminatorAndRefusesNul)
{
    Decimal_Type64 value{k_UNTOUCHED};
    const std::string text = "1.50garbage";
    // The view covers only "1.50"; reading past its length would meet the garbage and be refused.
    EXPECT_EQ(0, parseDecimal64Text(&value, std::string_view(text.data(), 4)));
    EXPECT_EQ(0x3180000000000096ull, value.d_value);

    value.d_value = k_UNTOUCHED;
    // The literal is split so that the 5 is not taken into the octal escape, and the length 3
    // carries the view past the NUL. Stopping at the NUL would wrongly accept the text as 1.
    EXPECT_EQ(-1, parseDecimal64Text(&value, std::string_view("1\0" "5", 3)));
    EXPECT_EQ(k_UNTOUCHED, value.d_value);

    // Longer than the stack copy: a coefficient of 300 digits, rounded.
    const std::string longText = "1" + std::string(299, '0');
    // 10^299 has far more digits than fit, so it is stored with 16 of them, as 10^15 with exponent
    // 284. Comparing bits checks that exponent as well as the value.
    EXPECT_EQ(0, parseDecimal64Text(&value, std::string_view(longText)));
    Decimal_Type64 expected{};
    EXPECT_EQ(0, parseDecimal64Text(&expected, "1000000000000000E284"));
    EXPECT_EQ(expected.d_value, value.d_value);
}

TEST(DecimalValueTextTest, AgreesWithGccLiterals)
{
    int count = 0;
    const QvGccDecimalLiteral* literals = qvGccDecimalTextLiterals(&count);
    int checked = 0;
    for (int i = 0; i < count; ++i) {
        // The table mixes widths, and only the 64-bit literals suit this parser.
        if (literals[i].width != 64) {
            continue;
        }
        std::string text = literals[i].text;
        text.resize(text.size() - 2);  // the DD suffix
        Decimal_Type64 value{};
        EXPECT_EQ(0, parseDecimal64Text(&value, text.c_str())) << text;
        EXPECT_EQ(literals[i].low, value.d_value) << text;
        ++checked;
    }
    // Catches a table that is empty or has too few 64-bit entries, which the loop alone would let
    // pass.
    EXPECT_GT(checked, 5);
}

TEST(DecimalValueTextTest, AgreesWithPythonDecimal64)
{
    // Chosen around the limits: 9999999999999999.5 is a tie that carries to 10^16 under ties to
    // even, 1E385 overflows, 1E-399 lies below the smallest unit, and 7E369 just fits at the top
    // exponent.
    const char* const texts[] = {"0.0012", "-12E3", "9999999999999999.5", "12345678901234567",
                                 "1E385", "1E-399", "-0", "123.456e-7", "7E369"};
    std::string list;
    for (const char* text : texts) {
        // Each text is quoted for Python; the comma left after the last one is valid in a list.
        list += std::string("'") + text + "',";
    }
    const auto lines = decimal_test::runJudge(
        "for t in [" + list + "]:\n"
        "    c = J.context(64)\n"
        "    v = c.create_decimal(t)\n"
        "    if v.is_infinite():\n"
        "        bits = (0xF800000000000000 if v < 0 else 0x7800000000000000)\n"
        "    else:\n"
        "        bits = J.from_decimal(64, v)\n"
        "    print(t, '%x' % bits, 1 if J.flags_of(c) & (J.FLAG_OVERFLOW | J.FLAG_UNDERFLOW) else 0)\n");
    ASSERT_EQ(std::size(texts), lines.size());
    for (const auto& line : lines) {
        // Must hold before the fields are indexed below.
        ASSERT_EQ(3u, line.size());
        // The script echoes the text it judged, so parsing that echo keeps each input paired with
        // its own answer.
        const Parsed got = parsed(line[0]);
        EXPECT_EQ(0, got.rc) << line[0];
        EXPECT_EQ(decimal_test::hex(line[1]), got.bits) << line[0];
        EXPECT_EQ(line[2] == "1" ? ERANGE : k_SENTINEL, got.error) << line[0];
    }
}

}  // namespace
}  // namespace qvlink::foundation::decimalValueTextTest
