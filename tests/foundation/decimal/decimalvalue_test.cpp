/*
 * Checks building, classifying and taking apart decimal values against exact bit patterns. The
 * makeDecimal64 tests go through one helper, which plants a sentinel in errno, makes the value and
 * returns its bits with the errno left behind, so a kept errno can be told from ERANGE. Results
 * are judged in turn by a fixed table, GCC's literals, libstdc++'s maker and Python's decimal
 * module. The remaining tests pin the special values, the category codes and the sign, coefficient
 * and exponent that decomposition gives in each width, including NaNs and non-canonical words.
 */
#include "foundation/decimal/decimalvalue.h"

#include "testing/decimalmakergccjudge.h"
#include "testing/decimalroundingmodeguard.h"
#include "testing/decimalvaluegccjudge.h"
#include "tests/foundation/decimal/decimal_testutil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

namespace qvlink::foundation::decimalValueTest {
namespace {

// errno before each call: a value no decimal routine sets.
constexpr int k_SENTINEL = 12345;

struct Made {
    std::uint64_t bits;
    int error;
};

Made made(std::int64_t significand, int exponent)
{
    // errno must be set before the call and copied right after it, before a test macro or stream
    // can change it.
    errno = k_SENTINEL;
    const Decimal_Type64 value = makeDecimal64(significand, exponent);
    const int error = errno;
    return {value.d_value, error};
}

TEST(DecimalValueTest, MakeDecimal64Rows)
{
    constexpr std::int64_t k_MIN = std::numeric_limits<std::int64_t>::min();
    struct Row {
        std::int64_t significand;
        int exponent;
        std::uint64_t bits;
        int error;
    };
    // An exponent outside -398..369 is brought into range where the value allows: zero at 400 is
    // stored at 369 and zero at -500 at -398, while 1E370 becomes 10E369 by padding the
    // coefficient. More than 16 digits are rounded and the exponent raised, so 10^16 is stored as
    // 10^15 with exponent 1. The row for -5E-422 expects -0 with exponent 0, unlike the positive
    // row, which expects exponent -398.
    const Row rows[] = {
        // Exact, rounded without loss of range, and zeros: errno kept.
        {-242453626619898, -28, 0xAE40DC82A24A07FAull, k_SENTINEL},
        {0, 400, 0x5FE0000000000000ull, k_SENTINEL},
        {0, -500, 0x0000000000000000ull, k_SENTINEL},
        {0, 17, 0x33E0000000000000ull, k_SENTINEL},
        {1, 370, 0x5FE000000000000Aull, k_SENTINEL},
        {9999999999999999, 369, 0x77FB86F26FC0FFFFull, k_SENTINEL},
        {10000000000000000, 0, 0x31E38D7EA4C68000ull, k_SENTINEL},
        {12345678901234567, 0, 0x31E462D53C8ABAC1ull, k_SENTINEL},
        {k_MIN, 0, 0xEC88C49BA5E353F8ull, k_SENTINEL},
        // Overflow and underflow of a non-zero significand: ERANGE on every
        // path.
        {5, 385, 0x7800000000000000ull, ERANGE},
        {-5, 385, 0xF800000000000000ull, ERANGE},
        {1000000000000000000, 384, 0x7800000000000000ull, ERANGE},
        {5, -422, 0x0000000000000000ull, ERANGE},
        {1, -399, 0x0000000000000000ull, ERANGE},
        {-5, -422, 0xB1C0000000000000ull, ERANGE},
    };
    for (const Row& row : rows) {
        const Made m = made(row.significand, row.exponent);
        EXPECT_EQ(row.bits, m.bits) << row.significand << "E" << row.exponent;
        EXPECT_EQ(row.error, m.error) << row.significand << "E" << row.exponent;
    }
    // The scaled path rounds under the thread's mode.
    testing_support::DecimalRoundingModeGuard upward(DEC_ROUND_UPWARD);
    // 1E-399 is a tenth of the smallest unit, 1E-398. The table above expects it to become 0;
    // rounding upward gives coefficient 1 at the lowest exponent, and ERANGE is still set.
    const Made m = made(1, -399);
    EXPECT_EQ(0x0000000000000001ull, m.bits);
    EXPECT_EQ(ERANGE, m.error);
}

// GCC's literals spell the same products; it rounds them as the scaled path
// does.
TEST(DecimalValueTest, MakeDecimal64MatchesGccLiterals)
{
    int count = 0;
    const QvGccDecimal64Product* products = qvGccDecimal64Products(&count);
    // An empty table would let the loop pass without comparing anything.
    ASSERT_GT(count, 0);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(products[i].bits, made(products[i].significand, products[i].exponent).bits)
            << products[i].significand << "E" << products[i].exponent;
    }
}

// libstdc++'s maker agrees on the direct path (outside it, it differs: it
// gives NaN for a zero with exponent 400).
TEST(DecimalValueTest, DirectPathMatchesLibstdcxxMaker)
{
    // The fixed seed repeats the same inputs on each run.
    std::mt19937_64 rng(52);
    for (int i = 0; i < 2000; ++i) {
        // The remainder has at most 16 digits, so the coefficient fits without rounding. The shift
        // by 0 to 49 bits spreads the sizes down to values below 18.
        const std::int64_t magnitude = static_cast<std::int64_t>(rng() % 10000000000000000ull) >> (rng() % 50);
        const std::int64_t significand = rng() % 2 ? -magnitude : magnitude;
        // Gives -398..369, exactly the exponents a decimal64 can store, so no scaling is needed.
        const int exponent = -398 + static_cast<int>(rng() % 768);
        EXPECT_EQ(qvLibstdcxxMakeDecimal64(significand, exponent), made(significand, exponent).bits)
            << significand << "E" << exponent;
    }
}

// Python's decimal module in the 64-bit context over random significands
// of every size and exponents -450..420: the nearest value, and ERANGE
// exactly when it signals overflow or underflow. A negative significand
// below exponent -421 gives -0 with exponent 0 where Python keeps -398, so
// only its errno is compared.
TEST(DecimalValueTest, MakeDecimal64MatchesPythonDecimal)
{
    // The script clamps each significand to the int64 range, since 19 digits can exceed it;
    // std::stoll below could not read it otherwise. Each output line holds significand, exponent,
    // hexadecimal bits and a 0 or 1 for ERANGE.
    const auto lines = decimal_test::runJudge(R"(
import random
from decimal import Decimal
random.seed(5261)
for i in range(4000):
    digits = random.randint(1, 19)
    s = random.randint(0, 10 ** digits - 1)
    s = -s if random.random() < 0.5 else s
    s = max(-2 ** 63, min(2 ** 63 - 1, s))
    e = random.randint(-450, 420)
    ctx = J.context(64)
    d = ctx.create_decimal(Decimal((1 if s < 0 else 0, tuple(int(c) for c in str(abs(s))), e)))
    if d.is_infinite():
        bits = (0xF800000000000000 if d < 0 else 0x7800000000000000)
    else:
        bits = J.from_decimal(64, d)
    erange = 1 if J.flags_of(ctx) & (J.FLAG_OVERFLOW | J.FLAG_UNDERFLOW) else 0
    print(s, e, '%x' % bits, erange)
)");
    // A script that stops early or prints nothing fails here instead of shortening the comparison.
    ASSERT_EQ(4000u, lines.size());
    for (const auto& f : lines) {
        const std::int64_t significand = std::stoll(f[0]);
        const int exponent = std::stoi(f[1]);
        const Made m = made(significand, exponent);
        EXPECT_EQ(f[3] == "1" ? ERANGE : k_SENTINEL, m.error) << f[0] << "E" << f[1];
        // errno has already been compared above; here the bits are held to the fixed -0 pattern
        // and Python's are skipped.
        if (significand < 0 && exponent < -421) {
            EXPECT_EQ(0xB1C0000000000000ull, m.bits);
            continue;
        }
        EXPECT_EQ(decimal_test::hex(f[2]), m.bits) << f[0] << "E" << f[1];
    }
}

TEST(DecimalValueTest, MakersGiveTheSpecialValuesAndKeepErrno)
{
    // Set once for the whole run of calls, so the check at the end covers all the makers together.
    errno = k_SENTINEL;
    EXPECT_EQ(0x78000000u, makeInfinity32().d_value);
    EXPECT_EQ(0x7800000000000000ull, makeInfinity64().d_value);
    EXPECT_EQ(0x7800000000000000ull, makeInfinity128().d_value.high);
    EXPECT_EQ(0u, makeInfinity128().d_value.low);
    EXPECT_EQ(0x7C000000u, makeQuietNaN32().d_value);
    EXPECT_EQ(0x7C00000000000000ull, makeQuietNaN64().d_value);
    EXPECT_EQ(0x7C00000000000000ull, makeQuietNaN128().d_value.high);
    EXPECT_EQ(0u, makeQuietNaN128().d_value.low);
    EXPECT_EQ(0xF800000000000000ull, makeSignedInfinity64(true).d_value);
    EXPECT_EQ(0x7800000000000000ull, makeSignedInfinity64(false).d_value);
    EXPECT_EQ(k_SENTINEL, errno);
}

TEST(DecimalValueTest, CategoriesAreTheFixedCodes)
{
    // Class codes -1..10: out of range codes are normal.
    const int expected[] = {-1, 2, 2, 1, -1, -2, 0, 0, -2, -1, 1, -1};
    for (int code = -1; code <= 10; ++code) {
        // The table starts at code -1, hence the shift by one: code 0 reads expected[1].
        EXPECT_EQ(expected[code + 1], categoryOfClass(code)) << code;
    }
    // The inputs here are a signaling NaN, a negative infinity, 1E-398, a 128-bit 1 given low word
    // first, and a coefficient of 10^16, one above the largest allowed, which counts as zero.
    EXPECT_EQ(DEC_CATEGORY_NAN, classify64({0x7E00000000000000ull}));
    EXPECT_EQ(DEC_CATEGORY_INFINITE, classify32({0xF8000000u}));
    EXPECT_EQ(DEC_CATEGORY_SUBNORMAL, classify64({1}));
    EXPECT_EQ(DEC_CATEGORY_NORMAL, classify128({{1, 0x3040000000000000ull}}));
    EXPECT_EQ(DEC_CATEGORY_ZERO, classify64({0x6C7386F26FC10000ull}));  // non-canonical
}

TEST(DecimalValueTest, DecomposeGivesStoredFields)
{
    int sign = 0;
    int exponent = 0;
    // Starts non-zero so that the zero coefficient expected below must have been written by the
    // call.
    std::uint64_t c64 = 1;
    EXPECT_EQ(DEC_CATEGORY_ZERO, decompose64(&sign, &c64, &exponent, {0xB1C0000000000000ull}));
    EXPECT_EQ(-1, sign);
    EXPECT_EQ(0u, c64);
    EXPECT_EQ(0, exponent);

    // For a NaN the fields come back undecoded: the exponent is 896 without the bias of 398 taken
    // off, and the coefficient is just the implicit leading bit of the large form, 2^53.
    EXPECT_EQ(DEC_CATEGORY_NAN, decompose64(&sign, &c64, &exponent, {0x7C00000000000000ull}));
    EXPECT_EQ(1, sign);
    EXPECT_EQ(std::uint64_t{1} << 53, c64);
    EXPECT_EQ(896, exponent);  // the raw field

    // Non-canonical: a zero whose stored coefficient is 10^16.
    EXPECT_EQ(DEC_CATEGORY_ZERO, decompose64(&sign, &c64, &exponent, {0x6C7386F26FC10000ull}));
    // The category says zero, yet the coefficient is reported as stored, so a caller must go by
    // the category.
    EXPECT_EQ(10000000000000000ull, c64);
    EXPECT_EQ(0, exponent);

    EXPECT_EQ(DEC_CATEGORY_NORMAL, decompose64(&sign, &c64, &exponent, {0xAE40DC82A24A07FAull}));
    EXPECT_EQ(-1, sign);
    EXPECT_EQ(242453626619898ull, c64);
    EXPECT_EQ(-28, exponent);

    std::uint64_t c128[2] = {1, 1};
    // The stored exponent field is 6179; taking off the bias of 6176 would give 3, but the field
    // is returned as it is.
    EXPECT_EQ(DEC_CATEGORY_ZERO, decompose128(&sign, c128, &exponent, {{0, 0x6C11800000000000ull}}));
    EXPECT_EQ(1, sign);
    EXPECT_EQ(6179, exponent);  // raw for every large-form word
    EXPECT_EQ(DEC_CATEGORY_NORMAL, decompose128(&sign, c128, &exponent, {{7, 0xB040000000000003ull}}));
    EXPECT_EQ(-1, sign);
    // The low word comes first in the array, so the coefficient is 3 * 2^64 + 7.
    EXPECT_EQ(7u, c128[0]);
    EXPECT_EQ(3u, c128[1]);
    EXPECT_EQ(-6176 + 0x1820, exponent);

    std::uint32_t c32 = 1;
    // The 32-bit NaN follows the 64-bit one: implicit bit 2^23 and raw exponent 224.
    EXPECT_EQ(DEC_CATEGORY_NAN, decompose32(&sign, &c32, &exponent, {0x7C000000u}));
    EXPECT_EQ(1u << 23, c32);
    EXPECT_EQ(224, exponent);
    // The exponent field here is 101, equal to the 32-bit bias, so the exponent is 0.
    EXPECT_EQ(DEC_CATEGORY_NORMAL, decompose32(&sign, &c32, &exponent, {0x32800000u | 15u}));
    EXPECT_EQ(15u, c32);
    EXPECT_EQ(0, exponent);
}

}  // namespace
}  // namespace qvlink::foundation::decimalValueTest
