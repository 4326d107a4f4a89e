/*
 * Checks the conversion of 32-, 64- and 128-bit decimals to text, together with the
 * digit-counting, digit-writing, copying and divide-by-ten helpers. Most text checks go through
 * one helper that asks for the length first and then writes into a buffer of exactly that length,
 * so the returned count, the characters and the untouched byte behind them are judged together.
 * Expected texts come from fixed tables or from Python run as a second judge. errno is shared
 * state here: it is set to a known value before a conversion and read afterwards, and it may
 * change only when rounding carries past the largest finite value.
 */
#include "foundation/decimal/decimalformat.h"

#include "foundation/decimal/decimalencoding.h"
#include "testing/decimalroundingmodeguard.h"
#include "tests/foundation/decimal/decimal_testutil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace qvlink::foundation::decimalFormatTest {
namespace {

// Stored in errno before a call; finding it again afterwards shows that the conversion did not
// touch errno, which a starting value of 0 would show less clearly.
constexpr int k_SENTINEL = 12345;
// This is the letter 'Z', which appears in none of the expected texts, so a byte still holding it
// was not written.
constexpr char k_MARK = '\x5A';

// Callers give the style first and the precision second, while the structure starts with the
// precision; swapping them would still compile.
DecimalFormatConfig config(int style, int precision, int showPositiveSign = 0)
{
    return {precision, style, showPositiveSign, "inf", "nan", "snan", '.', 'e'};
}

// A text of any width: the need is asked with a zero length first, then
// the text written into a buffer of exactly that need inside a marked one;
// the byte after it must stay marked (no NUL).
template <typename Format>
std::string formatted(Format format)
{
    const int need = format(nullptr, 0);
    // The extra byte gives the buffer a valid address even when the text is empty, as for style 3
    // without a sign, and serves as the marked byte behind the text.
    std::vector<char> buffer(static_cast<std::size_t>(need) + 1, k_MARK);
    EXPECT_EQ(need, format(buffer.data(), need));
    EXPECT_EQ(k_MARK, buffer[static_cast<std::size_t>(need)]);
    return std::string(buffer.data(), static_cast<std::size_t>(need));
}

std::string text64(std::uint64_t bits, const DecimalFormatConfig& c)
{
    return formatted([&](char* b, int n) { return formatDecimal64(b, n, {bits}, c); });
}

// Returns the raw encoding, so that the tables can hold ordinary values next to NaN payloads and
// non-canonical patterns that a significand and an exponent cannot express.
std::uint64_t bits64(std::int64_t significand, int exponent) { return makeDecimal64(significand, exponent).d_value; }

TEST(DecimalFormatTest, StylesSignsAndSpecialValues)
{
    // Sign bit, biased exponent 398 (which stands for exponent 0) and coefficient 0.
    constexpr std::uint64_t k_NEGATIVE_ZERO = 0xB1C0000000000000ull;
    constexpr std::uint64_t k_QUIET_NAN = 0x7C00000000000000ull;
    struct Row {
        // The non-canonical row 0x6C7386F26FC10000 uses the long-coefficient form: 2^53 plus its
        // low 51 bits gives 10^16, one more than sixteen digits can hold. Such a coefficient reads
        // as zero, and its biased exponent 398 makes the text a plain "0".
        std::uint64_t bits;
        // Style 3 is none of the three named styles; the rows using it expect the sign alone, or
        // an empty text when no sign is due.
        int style;
        // Natural rows ignore it. In the other two styles a negative precision acts as six places:
        // 1234.5 with -1 becomes 1234.500000.
        int precision;
        int showPositiveSign;
        const char* text;
    };
    // In natural style the exponent of the leading digit decides the layout: 12345 x 10^3 has five
    // digits, so 3 + 4 gives 1.2345e+7. Plain layout needs a stored exponent of at most 0 and a
    // leading digit no lower than 10^-6, hence 0.000001 but 1e-7. Trailing zeros are part of the
    // value's text: 150 x 10^-2 stays 1.50.
    const Row rows[] = {
        // Natural: every stored digit, plain or scientific by the exponent.
        {bits64(15, -1), e_NATURAL, 0, 0, "1.5"},
        {bits64(150, -2), e_NATURAL, 0, 0, "1.50"},
        {bits64(1, 2), e_NATURAL, 0, 0, "1e+2"},
        {bits64(100, 1), e_NATURAL, 0, 0, "1.00e+3"},
        {bits64(100, 0), e_NATURAL, 0, 0, "100"},
        {bits64(1, -6), e_NATURAL, 0, 0, "0.000001"},
        {bits64(1, -7), e_NATURAL, 0, 0, "1e-7"},
        {bits64(12345, 3), e_NATURAL, 0, 0, "1.2345e+7"},
        {bits64(0, 0), e_NATURAL, 0, 0, "0"},
        {bits64(0, -2), e_NATURAL, 0, 0, "0.00"},
        {bits64(0, 2), e_NATURAL, 0, 0, "0e+2"},
        {bits64(0, -8), e_NATURAL, 0, 0, "0e-8"},
        {k_NEGATIVE_ZERO, e_NATURAL, 0, 0, "-0"},
        {0x6C7386F26FC10000ull, e_NATURAL, 0, 0, "0"},  // non-canonical: the zero it reads as
        {bits64(-9999999999999999, 369), e_NATURAL, 0, 0, "-9.999999999999999e+384"},
        // Fixed: rounded half away from zero to the precision.
        {bits64(125, -3), e_FIXED, 2, 0, "0.13"},
        {bits64(-1, -3), e_FIXED, 2, 0, "-0.00"},
        {bits64(999, -3), e_FIXED, 2, 0, "1.00"},
        {bits64(5, -1), e_FIXED, 0, 0, "1"},
        {bits64(4, -1), e_FIXED, 0, 0, "0"},
        {bits64(1, 3), e_FIXED, 6, 0, "1000.000000"},
        {bits64(0, 5), e_FIXED, 2, 0, "0.00"},
        {bits64(0, -5), e_FIXED, 2, 0, "0.00"},
        {k_NEGATIVE_ZERO, e_FIXED, 2, 0, "-0.00"},
        {bits64(12345, -1), e_FIXED, -1, 0, "1234.500000"},
        {bits64(12345, -1), e_FIXED, 0, 0, "1235"},
        {bits64(1, -398), e_FIXED, 3, 0, "0.000"},
        // Scientific: p + 1 significant digits, half away from zero.
        {bits64(1225, -3), e_SCIENTIFIC, 2, 0, "1.23e+0"},
        {bits64(999, -2), e_SCIENTIFIC, 1, 0, "1.0e+1"},
        {bits64(15, -1), e_SCIENTIFIC, 0, 0, "2e+0"},
        {bits64(5, 0), e_SCIENTIFIC, 3, 0, "5.000e+0"},
        {bits64(12345, -1), e_SCIENTIFIC, 2, 0, "1.23e+3"},
        {bits64(0, 0), e_SCIENTIFIC, 6, 0, "0.000000e+0"},
        {bits64(0, 5), e_SCIENTIFIC, 6, 0, "0.000000e+0"},
        {k_NEGATIVE_ZERO, e_SCIENTIFIC, 6, 0, "-0.000000e+0"},
        {bits64(-1, -398), e_SCIENTIFIC, 2, 0, "-1.00e-398"},
        {bits64(12345, -1), e_SCIENTIFIC, -3, 0, "1.234500e+3"},
        // Sign rule and special values: payloads never show.
        {bits64(15, -1), e_NATURAL, 0, 1, "+1.5"},
        {k_QUIET_NAN, e_NATURAL, 0, 1, "+nan"},
        {k_QUIET_NAN | 0x8000000000000000ull | 123, e_FIXED, 2, 0, "-nan"},
        {0x7E00000000000000ull | 77, e_SCIENTIFIC, 2, 0, "snan"},
        {0x7800000000000000ull, e_FIXED, 2, 1, "+inf"},
        {0xF800000000000000ull, e_NATURAL, 0, 0, "-inf"},
        {bits64(15, -1), 3, 2, 1, "+"},
        {bits64(-15, -1), 3, 2, 0, "-"},
        {bits64(15, -1), 3, 2, 0, ""},
    };
    for (const Row& row : rows) {
        // Set again for each row, so that one row that changes errno does not fail the rows after
        // it.
        errno = k_SENTINEL;
        EXPECT_EQ(row.text, text64(row.bits, config(row.style, row.precision, row.showPositiveSign)))
            << std::hex << row.bits << std::dec << " style " << row.style << " p " << row.precision;
        EXPECT_EQ(k_SENTINEL, errno);
    }
    // Ties go away from zero whatever the thread's rounding mode.
    testing_support::DecimalRoundingModeGuard down(DEC_ROUND_DOWNWARD);
    // Rounding downward would cut 0.125 to 0.12, so this text shows that the mode set by the guard
    // has no influence.
    EXPECT_EQ("0.13", text64(bits64(125, -3), config(e_FIXED, 2)));
    // Four digits are kept of 1.2345; the tie moves to 1.235, where rounding to even would have
    // kept 1.234.
    EXPECT_EQ("-1.235e+3", text64(bits64(-12345, -1), config(e_SCIENTIFIC, 3)));
}

// Rounding to p + 1 digits that carries past the largest finite value gives
// the exponent one above the largest and ERANGE, in every width.
TEST(DecimalFormatTest, ScientificCarryPastTheLargestValue)
{
    errno = k_SENTINEL;
    // Sixteen nines with exponent 369 have their leading digit at 10^384. Keeping seven digits
    // rounds 9.999999999999999 up to 10, which becomes 1.000000 with exponent 385.
    EXPECT_EQ("1.000000e+385", text64(bits64(9999999999999999, 369), config(e_SCIENTIFIC, 6)));
    EXPECT_EQ(ERANGE, errno);

    errno = k_SENTINEL;
    // With precision 0 a single digit remains and no decimal point is printed; the sign does not
    // affect the carry or ERANGE.
    EXPECT_EQ("-1e+385", text64(bits64(-9999999999999999, 369), config(e_SCIENTIFIC, 0)));
    EXPECT_EQ(ERANGE, errno);

    errno = k_SENTINEL;
    // Biased exponent 191 less the bias 101 is 90, and seven digits put the leading one at 10^96;
    // the carry therefore prints 97.
    const Decimal_Type32 largest32{packBid32Fast(0, 191, 9999999)};
    EXPECT_EQ("1.00000e+97", formatted([&](char* b, int n) {
                  return formatDecimal32(b, n, largest32, config(e_SCIENTIFIC, 5));
              }));
    EXPECT_EQ(ERANGE, errno);

    errno = k_SENTINEL;
    const std::uint64_t largestCoefficient[2] = {0x378D8E63FFFFFFFFull, 0x0001ED09BEAD87C0ull};  // 10^34 - 1
    Decimal_Type128 largest128;
    // 12287 less the bias 6176 is 6111, and 34 digits put the leading one at 10^6144, one below
    // the expected 6145.
    packBid128Fast(&largest128.d_value, 0, 12287, largestCoefficient);
    EXPECT_EQ("1.000000e+6145", formatted([&](char* b, int n) {
                  return formatDecimal128(b, n, largest128, config(e_SCIENTIFIC, 6));
              }));
    EXPECT_EQ(ERANGE, errno);

    // Without a carry the largest value stays in range.
    errno = k_SENTINEL;
    // Precision 15 keeps sixteen digits, exactly the number stored, so nothing is rounded and no
    // carry can arise.
    EXPECT_EQ("9.999999999999999e+384", text64(bits64(9999999999999999, 369), config(e_SCIENTIFIC, 15)));
    EXPECT_EQ(k_SENTINEL, errno);
}

TEST(DecimalFormatTest, ShortBufferIsLeftUntouched)
{
    struct Row {
        std::uint64_t bits;
        DecimalFormatConfig config;
        // The full text length, worked out by hand. For example, -1 x 10^-7 with 40 places needs a
        // sign, a digit, a point, 40 zeros and "e-7": 1 + 1 + 1 + 40 + 3 = 46. The largest value
        // in fixed style needs 16 digits and 369 zeros, 385 in total.
        int need;
    };
    const Row rows[] = {
        {bits64(-15, -1), config(e_NATURAL, 0), 4},
        {bits64(15, -1), config(e_NATURAL, 0, 1), 4},
        {0xF800000000000000ull, config(e_FIXED, 2), 4},
        {bits64(9999999999999999, 369), config(e_FIXED, 0), 385},
        {bits64(1, -398), config(e_FIXED, 398), 400},
        {bits64(-1, -7), config(e_SCIENTIFIC, 40), 46},
        {bits64(-15, -1), config(3, 0), 1},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.need, formatDecimal64(nullptr, 0, {row.bits}, row.config));
        std::vector<char> buffer(static_cast<std::size_t>(row.need) + 1, k_MARK);
        // One character short is the boundary where a wrong comparison would start writing; for
        // the row that needs a single character both lengths are 0.
        for (int length : {0, row.need - 1}) {
            EXPECT_EQ(row.need, formatDecimal64(buffer.data(), length, {row.bits}, row.config));
            for (char c : buffer) {
                // The fatal form ends the test at the first overwritten byte instead of reporting
                // up to several hundred of them.
                ASSERT_EQ(k_MARK, c) << "length " << length << " of " << row.need;
            }
        }
        // The same buffer is still fully marked here, so after the exact-length call the last byte
        // shows whether the text ran one too far.
        EXPECT_EQ(row.need, formatDecimal64(buffer.data(), row.need, {row.bits}, row.config));
        EXPECT_EQ(k_MARK, buffer.back());
    }
    // A text longer than INT_MAX characters is counted as INT_MAX and never
    // written.
    char small[8];
    std::fill(small, small + sizeof small, k_MARK);
    // The text would be "1." followed by INT_MAX digits, two characters more than an int can
    // count.
    EXPECT_EQ(INT_MAX, formatDecimal64(small, sizeof small, {bits64(15, -1)}, config(e_FIXED, INT_MAX)));
    // Sign, digit, point, INT_MAX - 3 places and "e+0" come to INT_MAX + 3. The length passed
    // equals the count returned, so comparing the two is not enough to refuse the write; going
    // ahead would run far past the eight bytes of this array.
    EXPECT_EQ(INT_MAX, formatDecimal64(small, INT_MAX, {bits64(-15, -1)}, config(e_SCIENTIFIC, INT_MAX - 3)));
    EXPECT_EQ(k_MARK, small[0]);
}

TEST(DecimalFormatTest, DigitHelpers)
{
    // Counts at 0 and around each power of ten.
    EXPECT_EQ(1, countDigits32(0));
    EXPECT_EQ(1, countDigits64(0));
    const std::uint64_t zero[2] = {0, 0};
    EXPECT_EQ(1, countDigits128(zero));
    std::uint64_t power = 1;
    // 10^19 is the highest power of ten that fits in 64 bits, so the loop stops there.
    for (int k = 1; k <= 19; ++k) {
        power *= 10;
        EXPECT_EQ(k, countDigits64(power - 1));
        EXPECT_EQ(k + 1, countDigits64(power));
        const std::uint64_t below[2] = {power - 1, 0};
        EXPECT_EQ(k, countDigits128(below));
        // 10^9 is the highest power of ten below 2^32; beyond it the casts would drop high bits.
        if (k <= 9) {
            EXPECT_EQ(k, countDigits32(static_cast<std::uint32_t>(power - 1)));
            EXPECT_EQ(k + 1, countDigits32(static_cast<std::uint32_t>(power)));
        }
    }
    // Words are stored low first. Subtracting 1 from 10^34 changes only the low word, so the two
    // counts, 35 and 34, depend on comparing both words.
    const std::uint64_t tenTo34[2] = {0x378D8E6400000000ull, 0x0001ED09BEAD87C0ull};
    const std::uint64_t tenTo34Less1[2] = {0x378D8E63FFFFFFFFull, 0x0001ED09BEAD87C0ull};
    EXPECT_EQ(35, countDigits128(tenTo34));
    EXPECT_EQ(34, countDigits128(tenTo34Less1));
    // 2^128 - 1, the largest input, has 39 digits. The temporary vector lives until the call has
    // returned.
    EXPECT_EQ(39, countDigits128(std::vector<std::uint64_t>{~0ull, ~0ull}.data()));

    // A short range keeps the lowest digits, moved to its begin.
    char digits[8];
    std::fill(digits, digits + 8, k_MARK);
    // The result is the number of digits kept, not the number the value has: 1234567 in four
    // places leaves 4567 and returns 4.
    EXPECT_EQ(4, writeDigits64(digits, digits + 4, 1234567));
    EXPECT_EQ("4567", std::string(digits, 4));
    EXPECT_EQ(2, writeDigits32(digits, digits + 6, 90));
    EXPECT_EQ("90", std::string(digits, 2));
    EXPECT_EQ(k_MARK, digits[6]);  // the range is scratch up to its end, no further
    // An empty range yields 0 and writes nothing, even for a value of 34 digits.
    EXPECT_EQ(0, writeDigits128(digits, digits, tenTo34Less1));
    EXPECT_EQ(8, writeDigits128(digits, digits + 8, tenTo34Less1));
    EXPECT_EQ("99999999", std::string(digits, 8));

    // copyIfFits: the size in every case, nothing written unless it fits.
    const char text[] = "abc";
    char out[4] = {k_MARK, k_MARK, k_MARK, k_MARK};
    // A negative length counts as too short; turned into an unsigned size it would look enormous
    // and let the copy through.
    EXPECT_EQ(3, copyIfFits(out, -1, text, text + 3));
    EXPECT_EQ(3, copyIfFits(out, 2, text, text + 3));
    EXPECT_EQ(k_MARK, out[0]);
    EXPECT_EQ(3, copyIfFits(out, 3, text, text + 3));
    EXPECT_EQ("abc", std::string(out, 3));
    EXPECT_EQ(k_MARK, out[3]);

    std::uint32_t v32 = 4294967295u;
    // The quotient replaces the argument and the remainder is returned: 4294967295 leaves
    // 429496729 and gives 5.
    EXPECT_EQ(5u, divideByTen32(&v32));
    EXPECT_EQ(429496729u, v32);
    std::uint64_t v64 = ~0ull;
    EXPECT_EQ(5u, divideByTen64(&v64));
    EXPECT_EQ(1844674407370955161ull, v64);
}

// The 128-bit division by ten against Python's integers at 2^128 - 1 and
// random values of every size.
TEST(DecimalFormatTest, DivideByTen128MatchesPython)
{
    // Each printed line holds the value's low and high words, the quotient's low and high words in
    // hexadecimal, and the remainder in decimal. The chosen values include 2^64, whose division
    // must carry a remainder from the high word into the low one.
    const auto lines = decimal_test::runJudge(R"(
import random
random.seed(128)
values = [2 ** 128 - 1, 2 ** 64, 2 ** 64 - 1, 10 ** 34, 9] + [random.getrandbits(random.randint(1, 128)) for i in range(500)]
for v in values:
    q, r = divmod(v, 10)
    print('%x %x %x %x %d' % (v & (2**64 - 1), v >> 64, q & (2**64 - 1), q >> 64, r))
)");
    // Five chosen values plus 500 random ones; a shorter output would otherwise pass unnoticed.
    ASSERT_EQ(505u, lines.size());
    for (const auto& f : lines) {
        std::uint64_t v[2] = {decimal_test::hex(f[0]), decimal_test::hex(f[1])};
        // This call overwrites v with the quotient, so it has to come before the two comparisons
        // below.
        EXPECT_EQ(static_cast<unsigned>(std::stoi(f[4])), divideByTen128(v)) << f[0] << " " << f[1];
        EXPECT_EQ(decimal_test::hex(f[2]), v[0]);
        EXPECT_EQ(decimal_test::hex(f[3]), v[1]);
    }
}

// Random canonical values of each width against Python: natural is the
// scientific string with a lower-case 'e'; fixed and scientific are
// format(d, '.Nf') and format(d, '.Ne') rounding half up, precisions 0..40.
// Python moves a zero's exponent in scientific style, so zeros skip it.
TEST(DecimalFormatTest, RandomValuesMatchPython)
{
    // Half of the exponents come from the whole range and half from near the bias, where natural
    // style switches between plain and scientific layout. The context precision of 100000 keeps
    // Python from rounding before the requested places. Fields are width, low word, high word,
    // natural text, fixed precision and text, scientific precision and text.
    const auto lines = decimal_test::runJudge(R"(
import decimal, random
from decimal import Decimal
decimal.getcontext().rounding = decimal.ROUND_HALF_UP
decimal.getcontext().prec = 100000
random.seed(161)
for width in (32, 64, 128):
    f = J.FORMATS[width]
    digits = {32: 7, 64: 16, 128: 34}[width]
    for i in range(700):
        n = random.randint(0, digits)
        c = random.randint(10 ** (n - 1), 10 ** n - 1) if n else 0
        e = random.choice([random.randint(0, 3 << (f['ebits'] - 2)) - 1, f['bias'] + random.randint(-40, 25)])
        e = max(0, min((3 << (f['ebits'] - 2)) - 1, e))
        s = random.randint(0, 1)
        bits = J.write(width, s, c, e)
        d = J.to_decimal(width, bits)
        pf = random.randint(0, 40)
        ps = random.randint(0, 40)
        sci = format(d, '.%de' % ps) if c else '-'
        print(width, '%x' % (bits & (2 ** 64 - 1)), '%x' % (bits >> 64), str(d).lower(), pf, format(d, '.%df' % pf), ps, sci)
)");
    ASSERT_EQ(2100u, lines.size());
    for (const auto& f : lines) {
        const int width = std::stoi(f[0]);
        const std::uint64_t low = decimal_test::hex(f[1]);
        const std::uint64_t high = decimal_test::hex(f[2]);
        // Selects the conversion by width and sends it through the two-step length check; the high
        // word matters only at 128 bits.
        const auto text = [&](const DecimalFormatConfig& c) {
            return formatted([&](char* b, int n) {
                if (width == 32) {
                    return formatDecimal32(b, n, {static_cast<Bid32>(low)}, c);
                }
                if (width == 64) {
                    return formatDecimal64(b, n, {low}, c);
                }
                return formatDecimal128(b, n, {{low, high}}, c);
            });
        };
        errno = k_SENTINEL;
        EXPECT_EQ(f[3], text(config(e_NATURAL, 0))) << width << " " << f[1] << " " << f[2];
        EXPECT_EQ(f[5], text(config(e_FIXED, std::stoi(f[4])))) << width << " " << f[1] << " " << f[2];
        // A dash stands in for the scientific text when the coefficient is zero.
        if (f[7] != "-") {
            EXPECT_EQ(f[7], text(config(e_SCIENTIFIC, std::stoi(f[6])))) << width << " " << f[1] << " " << f[2];
        }
        EXPECT_EQ(k_SENTINEL, errno);
    }
}

}  // namespace
}  // namespace qvlink::foundation::decimalFormatTest
