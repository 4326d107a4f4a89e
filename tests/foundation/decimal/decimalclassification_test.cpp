// Classification, sign operations and the makers of special values in the
// three widths: the Part's encodings in tables, and Python's decimal module
// (number_class, is_normal, is_subnormal, is_zero, is_signed) on the normal
// boundaries and on random words.

#include "foundation/decimal/decimalclassification.h"

#include "testing/decimalroundingmodeguard.h"
#include "tests/foundation/decimal/decimal_testutil.h"
#include "tests/foundation/decimal/decimalwidths_testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace qvlink::foundation::decimalClassificationTest {
namespace {

using namespace decimal_test;  // WidthOperand, w32, w64, w128, describe
using Operand = WidthOperand;

// Runs operands of 32, 64 and 128 bits through the class code and the predicates, and compares the
// results with fixed tables or with what Python's decimal module prints. A row or printed line
// becomes an Operand, classify gathers its results into one Answers value whatever the width, and
// the test compares the fields it has expectations for. Nearly all operands then go through
// expectConsistent, which checks the fields against each other. The tests of sign operations and
// of the NaN and infinity makers skip this path and compare raw words, since there the exact bits
// matter.
struct Answers {
    int isSigned;
    int isNormal;
    int isSubnormal;
    int isFinite;
    int isZero;
    int isInf;
    int isSignaling;
    int isCanonical;
    int isNaN;
    int classCode;
    int radix;
};

// Picks the function family by width; a width other than 32 or 64 is treated as 128. The braces
// fill Answers by position and the members are all int, so the calls must stay in the order of the
// struct: a swapped pair would still compile.
Answers classify(const Operand& x)
{
    if (x.width == 32) {
        const Bid32 w = static_cast<Bid32>(x.low);
        return {bid32IsSigned(w), bid32IsNormal(w),   bid32IsSubnormal(w), bid32IsFinite(w),
                bid32IsZero(w),   bid32IsInf(w),      bid32IsSignaling(w), bid32IsCanonical(w),
                bid32IsNaN(w),    bid32Class(w),      bid32Radix(w)};
    }
    if (x.width == 64) {
        const Bid64 w = x.low;
        return {bid64IsSigned(w), bid64IsNormal(w),   bid64IsSubnormal(w), bid64IsFinite(w),
                bid64IsZero(w),   bid64IsInf(w),      bid64IsSignaling(w), bid64IsCanonical(w),
                bid64IsNaN(w),    bid64Class(w),      bid64Radix(w)};
    }
    // Bid128 is filled low word first, while w128 takes the high word first. The 128-bit functions
    // take their operand by address.
    const Bid128 w = {x.low, x.high};
    return {bid128IsSigned(&w), bid128IsNormal(&w), bid128IsSubnormal(&w), bid128IsFinite(&w),
            bid128IsZero(&w),   bid128IsInf(&w),    bid128IsSignaling(&w), bid128IsCanonical(&w),
            bid128IsNaN(&w),    bid128Class(&w),    bid128Radix(&w)};
}

// The class and the predicates tell one story; the radix is always 10.
void expectConsistent(const Operand& x, const Answers& a)
{
    SCOPED_TRACE(describe(x));
    // Codes 2 to 9 run in numeric order: -infinity, -normal, -subnormal, -zero, +zero, +subnormal,
    // +normal, +infinity. Each predicate therefore matches a contiguous range or a pair mirrored
    // about the middle; code 4, for instance, must give finite, subnormal and signed. Codes 0 and
    // 1 are the signaling and the quiet NaN.
    const int c = a.classCode;
    // A failed assertion leaves only this helper; the calling test goes on with its next operand.
    ASSERT_TRUE(c >= 0 && c <= 9);
    // The right-hand side is a bool, which compares as 0 or 1, so a predicate that returned some
    // other nonzero value for true would fail here.
    EXPECT_EQ(a.isNaN, c <= 1);
    EXPECT_EQ(a.isSignaling, c == 0);
    EXPECT_EQ(a.isInf, c == 2 || c == 9);
    EXPECT_EQ(a.isFinite, c >= 3 && c <= 8);
    EXPECT_EQ(a.isZero, c == 5 || c == 6);
    EXPECT_EQ(a.isNormal, c == 3 || c == 8);
    EXPECT_EQ(a.isSubnormal, c == 4 || c == 7);
    // The NaN codes carry no sign, so only codes from 2 up can be checked against isSigned: 2 to 5
    // are negative, 6 to 9 positive.
    if (c >= 2) {
        EXPECT_EQ(a.isSigned, c <= 5);
    }
    EXPECT_EQ(10, a.radix);
}

// A finite operand from its sign, coefficient (below 2^64 here) and biased
// exponent, in the small form where it fits.
Operand finite(int width, bool negative, std::uint64_t coefficient, int exponent)
{
    if (width == 32) {
        return w32(packBid32Fast(negative ? 0x80000000u : 0, exponent, static_cast<std::uint32_t>(coefficient)));
    }
    if (width == 64) {
        return w64(packBid64Fast(negative ? 0x8000000000000000ull : 0, exponent, coefficient));
    }
    // The exponent starts at bit 49 of the high word. The coefficient fills the low word alone and
    // the coefficient bits of the high word stay zero, which is why it must be below 2^64.
    return w128((negative ? 0x8000000000000000ull : 0) | static_cast<std::uint64_t>(exponent) << 49, coefficient);
}

}  // namespace

// Class must depend on the leading bits and not on stray ones, and a coefficient too large for the
// format must read as zero with its sign kept. In 0x6C7386F26FC10000 the low 51 bits are
// 0x386F26FC10000; the large form adds an implied 2^53, which gives 0x2386F26FC10000 = 10^16, one
// more than 16 digits can hold, so the code is 6.
TEST(DecimalClassificationTest, ClassCodesOfSpecialAndZeroEncodings)
{
    struct Row {
        Operand x;
        int classCode;
    };
    const Row rows[] = {
        {w64(0x7E00000000000000ull), 0},
        {w64(0xFE00000000000000ull), 0},
        {w64(0x7C00000000000000ull), 1},
        {w64(0xFC00000000000000ull), 1},
        {w64(0x7A00000000000001ull), 9},  // infinities with stray bits
        {w64(0xF9FFFFFFFFFFFFFFull), 2},
        {w64(0x31C0000000000000ull), 6},
        {w64(0xB1C0000000000000ull), 5},
        {w64(0x6C7386F26FC10000ull), 6},  // coefficient field 10^16
        {w64(0xEC7386F26FC10000ull), 5},
        {w32(0x7E000000u), 0},
        {w32(0xFC000000u), 1},
        {w32(0x7A000001u), 9},
        {w32(0xF9FFFFFFu), 2},
        {w32(0x6CB89680u), 6},  // coefficient field 10^7
        {w32(0xECB89680u), 5},
        {w128(0xFE00000000000000ull, 0), 0},
        {w128(0x7C00000000000000ull, 0), 1},
        {w128(0x7800000000000000ull, 1), 9},
        {w128(0xFBFFFFFFFFFFFFFFull, 0), 2},
        {w128(0x6C11800000000000ull, 0), 6},  // large form: always a zero
        {w128(0xEC11800000000000ull, 5), 5},
        {w128(0x3041ED09BEAD87C0ull, 0x378D8E6400000000ull), 6},  // coefficient 10^34
    };
    for (const Row& row : rows) {
        const Answers a = classify(row.x);
        EXPECT_EQ(row.classCode, a.classCode) << describe(row.x);
        expectConsistent(row.x, a);
    }
}

// A nonzero value is normal when its digit count plus its biased exponent reaches the precision:
// 7, 16 or 34 digits. In 64 bits, coefficient 1 at exponent 15 gives 1 + 15 = 16 and is normal, at
// 14 it is subnormal, and coefficient 10 at 14 is normal again. The rows sit on both sides of that
// line.
TEST(DecimalClassificationTest, NormalBoundaries)
{
    const std::uint64_t tenTo15 = 1000000000000000ull;
    struct Row {
        int width;
        std::uint64_t coefficient;
        int exponent;  // biased
        bool normal;
    };
    const Row rows[] = {
        {64, 1, 15, true},   {64, tenTo15, 0, true},      {64, 1, 14, false},
        {64, 1, 0, false},   {64, tenTo15 - 1, 0, false}, {64, 10, 14, true},
        {32, 1, 6, true},    {32, 1000000, 0, true},      {32, 999999, 0, false},
        {32, 1, 5, false},   {32, 9999999, 0, true},      {128, 1, 33, true},
        {128, 1, 32, false}, {128, 10, 32, true},
    };
    for (const Row& row : rows) {
        for (const bool negative : {false, true}) {
            const Operand x = finite(row.width, negative, row.coefficient, row.exponent);
            const Answers a = classify(x);
            EXPECT_EQ(row.normal, a.isNormal == 1) << describe(x);
            // The sign only mirrors the code: normal is 3 or 8, subnormal 4 or 7.
            EXPECT_EQ(row.normal ? (negative ? 3 : 8) : (negative ? 4 : 7), a.classCode) << describe(x);
            expectConsistent(x, a);
        }
    }
    // 128 bits: 10^33 - 1 and 10^33 at biased exponent 0.
    const Operand below = w128(0x0000314DC6448D93ull, 0x38C15B09FFFFFFFFull);
    // Given as raw words because 10^33 needs 110 bits and finite fills only the low word. The two
    // operands share their high word, so only the low word can tell subnormal from normal.
    const Operand at = w128(0x0000314DC6448D93ull, 0x38C15B0A00000000ull);
    EXPECT_EQ(7, classify(below).classCode);
    EXPECT_EQ(8, classify(at).classCode);
}

// A NaN is canonical when its payload is below 10^6, 10^15 or 10^33 by width and the unused bits
// above the payload are clear; an infinity when nothing follows its leading pattern. The payload
// field can hold more than the limit: 50 bits reach 2^50 - 1, about 1.126 * 10^15, so 10^15 fits
// but is not canonical. A finite value with too large a coefficient is non-canonical and zero at
// once, whereas a non-canonical NaN or infinity is not zero.
TEST(DecimalClassificationTest, CanonicalEncodings)
{
    struct Row {
        Operand x;
        int isCanonical;
        int isZero;
    };
    const Row rows[] = {
        {w64(0x6C7386F26FC10000ull), 0, 1},  // coefficient field 10^16
        {w64(0x6C7386F26FC0FFFFull), 1, 0},  // 9999999999999999
        {w64(0x7C038D7EA4C67FFFull), 1, 0},  // NaN payload 999999999999999
        {w64(0x7C038D7EA4C68000ull), 0, 0},  // NaN payload 10^15
        {w64(0x7C04000000000000ull), 0, 0},  // NaN with bit 50 set
        {w64(0x7E00000000000000ull), 1, 0},
        {w64(0x7A00000000000000ull), 0, 0},  // infinity with bit 57 set
        {w64(0x7800000000000001ull), 0, 0},  // infinity with bit 0 set
        {w64(0xF800000000000000ull), 1, 0},
        {w64(0x0000000000000000ull), 1, 1},
        {w32(0x7C0F423Fu), 1, 0},  // NaN payload 999999
        {w32(0x7C0F4240u), 0, 0},  // NaN payload 10^6
        {w32(0x7C100000u), 0, 0},  // NaN with bit 20 set
        {w32(0x6CB89680u), 0, 1},
        {w32(0x6CB8967Fu), 1, 0},
        {w32(0x7A000000u), 0, 0},
        {w128(0x7C00314DC6448D93ull, 0x38C15B09FFFFFFFFull), 1, 0},  // NaN payload 10^33 - 1
        {w128(0x7C00314DC6448D93ull, 0x38C15B0A00000000ull), 0, 0},  // NaN payload 10^33
        {w128(0x7C00400000000000ull, 0), 0, 0},                      // NaN with bit 46 set
        {w128(0x7800000000000000ull, 0x100), 0, 0},                  // infinity with a low-word bit
        {w128(0xF800000000000000ull, 0), 1, 0},
        {w128(0x6C11800000000000ull, 0), 0, 1},  // large-form finite
        {w128(0x3041ED09BEAD87C0ull, 0x378D8E63FFFFFFFFull), 1, 0},  // 10^34 - 1
    };
    for (const Row& row : rows) {
        const Answers a = classify(row.x);
        EXPECT_EQ(row.isCanonical, a.isCanonical) << describe(row.x);
        EXPECT_EQ(row.isZero, a.isZero) << describe(row.x);
        expectConsistent(row.x, a);
    }
    // The large form with coefficient field 10^16 is finite but neither
    // normal nor subnormal.
    const Answers a = classify(w64(0x6C7386F26FC10000ull));
    EXPECT_EQ(1, a.isFinite);
    EXPECT_EQ(0, a.isNormal);
    EXPECT_EQ(0, a.isSubnormal);
}

// The isSigned column matters most for the NaN rows, since expectConsistent skips the sign there.
// The finite rows include values right below the infinity pattern: 0x77FB86F26FC0FFFF is
// 9999999999999999 at the largest biased exponent, 767, and must not be taken for an infinity.
TEST(DecimalClassificationTest, KindPredicatesOverClassWords)
{
    struct Row {
        Operand x;
        int isNaN;
        int isInf;
        int isFinite;
        int isSignaling;
        int isSigned;
    };
    const Row rows[] = {
        {w64(0xFC00000000000000ull), 1, 0, 0, 0, 1}, {w64(0x7C00000000000000ull), 1, 0, 0, 0, 0},
        {w64(0xFE00000000000000ull), 1, 0, 0, 1, 1}, {w64(0x7800000000000000ull), 0, 1, 0, 0, 0},
        {w64(0xF800000000000000ull), 0, 1, 0, 0, 1}, {w64(0xB1C0000000000000ull), 0, 0, 1, 0, 1},
        {w64(0x77FB86F26FC0FFFFull), 0, 0, 1, 0, 0}, {w32(0xFC000000u), 1, 0, 0, 0, 1},
        {w32(0x7E000000u), 1, 0, 0, 1, 0},           {w32(0xF8000000u), 0, 1, 0, 0, 1},
        {w32(0x77F8967Fu), 0, 0, 1, 0, 0},           {w32(0x80000001u), 0, 0, 1, 0, 1},
        {w128(0xFE00000000000000ull, 0), 1, 0, 0, 1, 1}, {w128(0x7C00000000000000ull, 0), 1, 0, 0, 0, 0},
        {w128(0x7800000000000000ull, 0), 0, 1, 0, 0, 0}, {w128(0xDFFFED09BEAD87C0ull, 1), 0, 0, 1, 0, 1},
    };
    for (const Row& row : rows) {
        const Answers a = classify(row.x);
        SCOPED_TRACE(describe(row.x));
        EXPECT_EQ(row.isNaN, a.isNaN);
        EXPECT_EQ(row.isInf, a.isInf);
        EXPECT_EQ(row.isFinite, a.isFinite);
        EXPECT_EQ(row.isSignaling, a.isSignaling);
        EXPECT_EQ(row.isSigned, a.isSigned);
        expectConsistent(row.x, a);
    }
}

namespace {

// Python's number_class (mapped to the codes), is_normal, is_subnormal,
// is_zero and is_signed of each word the script prints.
void checkAgainstPython(const std::string& generate)
{
    // The text in generate runs first and must define words as a list of (width, bits) pairs,
    // which the loop below reads. The context for the width goes to number_class, is_normal and
    // is_subnormal because the normal boundary depends on its exponent range.
    const auto lines = decimal_test::runJudge(generate + R"(
CODES = {'sNaN': 0, 'NaN': 1, '-Infinity': 2, '-Normal': 3, '-Subnormal': 4, '-Zero': 5, '+Zero': 6,
         '+Subnormal': 7, '+Normal': 8, '+Infinity': 9}
for width, bits in words:
    ctx = J.context(width)
    d = J.to_decimal(width, bits)
    finite = d.is_finite()
    print(width, J.words(bits, 2), CODES[d.number_class(ctx)], int(finite and d.is_normal(ctx)),
          int(finite and d.is_subnormal(ctx)), int(d.is_zero()), int(d.is_signed()))
)");
    // Without this check an empty result would skip the loop and the test would pass having
    // compared nothing.
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
        // One field for the width, two for the words of the operand and five answers. The check
        // also guards the indexing up to line[7].
        ASSERT_EQ(8u, line.size());
        const Operand x = {std::stoi(line[0]), decimal_test::hex(line[1]), decimal_test::hex(line[2])};
        const Answers a = classify(x);
        SCOPED_TRACE(describe(x));
        EXPECT_EQ(std::stoi(line[3]), a.classCode);
        EXPECT_EQ(std::stoi(line[4]), a.isNormal);
        EXPECT_EQ(std::stoi(line[5]), a.isSubnormal);
        EXPECT_EQ(std::stoi(line[6]), a.isZero);
        // Covers the sign of NaNs too, which expectConsistent leaves out.
        EXPECT_EQ(std::stoi(line[7]), a.isSigned);
        expectConsistent(x, a);
    }
}

}  // namespace

// 128 bits: coefficients 10^k - 1, 10^k and 10^k + 1 (k = 19..33) at biased
// exponents 0 to 34, where the normality test crosses from one- to
// two-word powers of ten.
TEST(DecimalClassificationTest, NormalBoundary128AgainstPython)
{
    // 15 powers, 3 offsets, 35 exponents and 2 signs make 3150 words. The offset moves the
    // boundary: 10^20 has 21 digits and is normal from biased exponent 13, while 10^20 - 1 has 20
    // digits and is normal only from 14.
    checkAgainstPython(R"(
words = [(128, J.write(128, s, 10**k + delta, e))
         for k in range(19, 34) for delta in (-1, 0, 1) for e in range(0, 35) for s in (0, 1)]
)");
}

// Random words of each width: any bits, finite values near the normal
// boundary, zeros and non-canonical encodings.
TEST(DecimalClassificationTest, RandomWordsAgainstPython)
{
    // The seed is fixed so that a failure can be repeated. Kind 1 draws the digit count first, so
    // short coefficients are as likely as long ones, and exponents up to p + 1 fall on both sides
    // of the boundary. Kind 2 stays below 3 * 2^(ebits - 2), as the two leading exponent bits of a
    // finite value are never both set. Kind 3 sets the two bits below the sign and clears the
    // next, which marks the large form and rules out infinities and NaNs: in 64 bits, bits 62 and
    // 61 are set and bit 60 is clear.
    checkAgainstPython(R"(
import random
rng = random.Random(130)
words = []
for width, p in ((32, 7), (64, 16), (128, 34)):
    for _ in range(3000):
        kind = rng.randrange(4)
        if kind == 0:
            bits = rng.getrandbits(width)
        elif kind == 1:
            digits = rng.randint(1, p)
            bits = J.write(width, rng.getrandbits(1), rng.randrange(10**(digits - 1), 10**digits),
                           rng.randrange(0, p + 2))
        elif kind == 2:
            bits = J.write(width, rng.getrandbits(1), 0, rng.randrange(0, 3 * 2**(J.FORMATS[width]['ebits'] - 2)))
        else:  # the large form: non-canonical beyond the largest coefficient, and always in 128 bits
            bits = rng.getrandbits(width) | (3 << (width - 3))
            bits &= ~(1 << (width - 4))
        words.append((width, bits))
)");
}

// These operations may change the sign bit and nothing else: a NaN keeps its payload and stays
// signaling, and a non-canonical word is not tidied up. The expected values are therefore plain
// bit masks that hold for any input.
TEST(DecimalClassificationTest, SignOperations)
{
    EXPECT_EQ(0x31C0000000000000ull, bid64Abs(0xB1C0000000000000ull));
    EXPECT_EQ(0xB1C0000000000001ull, bid64CopySign(0x31C0000000000001ull, 0xFC00000000000000ull));
    EXPECT_EQ(0xFE00000000000005ull, bid64Negate(0x7E00000000000005ull));
    EXPECT_EQ(0, bid64Class(bid64Negate(0x7E00000000000005ull)));

    // The standard fixes the output of this generator for a given seed, so each run sees the same
    // 2000 pairs.
    std::mt19937_64 rng(131);
    for (int i = 0; i < 2000; ++i) {
        const std::uint64_t a = rng();
        const std::uint64_t b = rng();
        const std::uint64_t sign = 0x8000000000000000ull;
        EXPECT_EQ(a, bid64Copy(a));
        EXPECT_EQ(a ^ sign, bid64Negate(a));
        EXPECT_EQ(a & ~sign, bid64Abs(a));
        EXPECT_EQ((a & ~sign) | (b & sign), bid64CopySign(a, b));
        // A 64-bit word is a signaling NaN when bits 62 to 57 are all set, one random word in 64,
        // so about 31 of the 2000 rounds should exercise the true case.
        EXPECT_EQ(bid64IsSignaling(a), bid64IsSignaling(bid64Negate(a)));

        const std::uint32_t a32 = static_cast<std::uint32_t>(a);
        const std::uint32_t b32 = static_cast<std::uint32_t>(b);
        EXPECT_EQ(a32, bid32Copy(a32));
        EXPECT_EQ(a32 ^ 0x80000000u, bid32Negate(a32));
        EXPECT_EQ(a32 & 0x7FFFFFFFu, bid32Abs(a32));
        EXPECT_EQ((a32 & 0x7FFFFFFFu) | (b32 & 0x80000000u), bid32CopySign(a32, b32));
        EXPECT_EQ(bid32IsSignaling(a32), bid32IsSignaling(bid32Abs(a32)));

        const Bid128 x = {a, b};
        // The same two words swapped, so the sign that bid128CopySign takes from y is the top bit
        // of a.
        const Bid128 y = {b, a};
        Bid128 r = {0, 0};
        EXPECT_EQ(&r, bid128Copy(&r, &x));
        EXPECT_TRUE(r.low == a && r.high == b);
        EXPECT_EQ(&r, bid128Negate(&r, &x));
        EXPECT_TRUE(r.low == a && r.high == (b ^ sign));
        EXPECT_EQ(&r, bid128Abs(&r, &x));
        EXPECT_TRUE(r.low == a && r.high == (b & ~sign));
        EXPECT_EQ(&r, bid128CopySign(&r, &x, &y));
        EXPECT_TRUE(r.low == a && r.high == ((b & ~sign) | (a & sign)));
        // By now r holds the result of bid128CopySign, whose sign may differ from that of x.
        EXPECT_EQ(bid128IsSignaling(&x), bid128IsSignaling(&r));
    }
}

TEST(DecimalClassificationTest, NanMakersAndInfinities)
{
    // The payload comes from the digits of the tag: sign, decimal point and exponent have no
    // effect, so "-123", "12.3" and "123E4" all give 123 = 0x7B. A tag that is null, empty or not
    // a number gives payload 0. More than 16 digits are first rounded to 16, and the result is
    // then cut to the 50 payload bits without being made canonical.
    struct Row {
        const char* tag;
        Bid64 nan;
    };
    const Row rows[] = {
        {nullptr, 0x7C00000000000000ull},
        {"123", 0x7C0000000000007Bull},
        {"-123", 0x7C0000000000007Bull},
        {"123E4", 0x7C0000000000007Bull},
        {"12.3", 0x7C0000000000007Bull},
        {"abc", 0x7C00000000000000ull},
        {"nan", 0x7C00000000000000ull},
        {"inf", 0x7C00000000000000ull},
        {"", 0x7C00000000000000ull},
        {"1000000000000000", 0x7C038D7EA4C68000ull},  // 10^15: a non-canonical NaN
        {"9999999999999999", 0x7C0386F26FC0FFFFull},  // 9999999999999999 modulo 2^50
        {"12345678901234565", 0x7C0062D53C8ABAC0ull},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.nan, bid64Nan(row.tag)) << (row.tag ? row.tag : "(null)");
    }
    EXPECT_EQ(0, bid64IsCanonical(bid64Nan("1000000000000000")));
    {
        // The tag has 17 digits and ends in 5, so rounding to 16 is a tie: the table row above
        // expects the even 1234567890123456, ending in 0xBAC0, while upward gives
        // 1234567890123457, ending in 0xBAC1. The payload thus depends on the current rounding
        // mode, and the block limits the guard to this one check.
        testing_support::DecimalRoundingModeGuard upward(DEC_ROUND_UPWARD);
        EXPECT_EQ(0x7C0062D53C8ABAC1ull, bid64Nan("12345678901234565"));
    }

    // 1048577 is 2^20 + 1; its 7 digits need no rounding, and the 20 payload bits keep only the 1.
    EXPECT_EQ(0x7C000001u, bid32Nan("1048577"));
    EXPECT_EQ(0x7C00007Bu, bid32Nan("-12.3"));
    EXPECT_EQ(0x7C000000u, bid32Nan(nullptr));

    // Starts with both words nonzero so that a maker which left one of them unwritten would show
    // up.
    Bid128 r = {1, 1};
    EXPECT_EQ(&r, bid128Nan(&r, "123456789012345678901234567890123"));
    EXPECT_EQ(0x7C00000000000000ull | 0x000006163E665BEBull, r.high);  // bits 56-46 zero
    EXPECT_EQ(0x7CA6A2E1A64244CBull, r.low);
    EXPECT_EQ(1, bid128IsCanonical(&r));
    // r still holds the payload from the previous call, so this also checks that the old bits are
    // cleared.
    bid128Nan(&r, nullptr);
    EXPECT_TRUE(r.high == 0x7C00000000000000ull && r.low == 0);
    bid128Nan(&r, "inf");
    EXPECT_TRUE(r.high == 0x7C00000000000000ull && r.low == 0);

    EXPECT_EQ(0x78000000u, bid32Inf());
    EXPECT_EQ(0x7800000000000000ull, bid64Inf());
    r = {1, 1};
    EXPECT_EQ(&r, bid128Inf(&r));
    EXPECT_TRUE(r.high == 0x7800000000000000ull && r.low == 0);
}

}  // namespace qvlink::foundation::decimalClassificationTest
