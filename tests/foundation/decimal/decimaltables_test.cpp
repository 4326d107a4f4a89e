/*
 * Recomputes the decimal lookup tables with Python integers and compares them word by word, then
 * pins chosen rows as literals and tests the wide-integer helpers. The Python-backed tests hand a
 * script to decimal_test::runJudge, get its output back as lines split into fields, and turn the
 * hexadecimal fields into words with decimal_test::hex. Multiword values travel least significant
 * word first, except the threshold of a DigitCountEntry, which holds its high word first. The
 * tests share no state, so their order does not matter.
 */
#include "foundation/decimal/coefficientrounding.h"
#include "foundation/decimal/decimaltables.h"
#include "foundation/decimal/wideinteger.h"

#include "tests/foundation/decimal/decimal_testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace qvlink::foundation;

namespace {

// The words of a table entry, least significant first.
std::vector<std::uint64_t> entry(const std::uint64_t* words, int count) { return {words, words + count}; }

}  // namespace

// Python integers recompute every entry of every table from its rule.
TEST(DecimalTablesTest, EveryEntryFollowsItsRule)
{
    // Each printed line is a table name, the digit count or exponent that selects the row, and the
    // expected words. Reciprocals are rounded up, and the assertion on L(K) shows that the
    // rounding reciprocals fill their n words with the top bit set. For x = 1 and n = 1, E is 63 +
    // 4 = 67, K is 2^67 / 10 rounded up, and the stored shift is 67 % 64 = 3. The remainder does
    // not depend on n, which is why one shift table serves all four widths.
    const auto lines = decimal_test::runJudge(R"(
def L(v): return v.bit_length()
def ceil_div(a, b): return -(-a // b)
def out(name, index, value, count): print(name, index, J.words(value, count))
for k in range(20): out('powersOfTen64', k, 10**k, 1)
for k in range(20, 39): out('powersOfTen128', k, 10**k, 2)
for k in range(39, 78): out('powersOfTen256', k, 10**k, 4)
for k in range(1, 20): out('halfPowersOfTen64', k, 5 * 10**(k - 1), 1)
for k in range(20, 39): out('halfPowersOfTen128', k, 5 * 10**(k - 1), 2)
for k in range(39, 59): out('halfPowersOfTen192', k, 5 * 10**(k - 1), 3)
for k in range(59, 78): out('halfPowersOfTen256', k, 5 * 10**(k - 1), 4)
for n in range(1, 114):
    lower = len(str(2**(n - 1)))
    threshold = 10**lower
    digits = lower if 2**n - 1 < threshold else 0
    print('digitCountByBitLength', n, '%x %x %x %x' % (digits, threshold >> 64, threshold % 2**64, lower))
for x in range(1, 35):
    s = max(0, L(10**x) - 11)
    out('reciprocalShift128', x, s, 1)
    out('reciprocalPowersOfTen128', x, ceil_div(2**(128 + s), 10**x), 2)
    out('fractionMask128', x, 0 if x <= 3 else 2**s - 1 if x <= 22 else 2**(s - 64) - 1, 1)
    out('fractionHalf128', x, 0 if x <= 3 else 2**(s - 1) if x <= 22 else 2**(s - 65), 1)
for n, top in ((1, 17), (2, 37), (3, 56), (4, 75)):
    for x in range(1, top + 1):
        E = 64 * n - 1 + L(10**x)
        K = ceil_div(2**E, 10**x)
        assert L(K) == 64 * n and K - 1 == 2**E // 10**x
        out('roundCoefficientReciprocals%d' % (64 * n), x, K, n)
for x in range(1, 76): out('roundCoefficientShift', x, (64 - 1 + L(10**x)) % 64, 1)
)");
    // An empty result would skip the loop below, so it is stopped here.
    ASSERT_FALSE(lines.empty());
    std::map<std::string, int> rows;
    for (const auto& line : lines) {
        // Name, index and at least one word; the code below indexes the first two without a check.
        ASSERT_GE(line.size(), 3u);
        const std::string& name = line[0];
        const int i = std::stoi(line[1]);
        std::vector<std::uint64_t> want;
        for (std::size_t f = 2; f < line.size(); ++f) {
            want.push_back(decimal_test::hex(line[f]));
        }
        // Names the table and row in a failure, since the comparison itself shows only the words.
        SCOPED_TRACE(name + " " + line[1]);
        ++rows[name];
        // A name that matches no branch leaves this empty. As want holds at least one word, the
        // comparison then fails instead of passing unnoticed.
        std::vector<std::uint64_t> got;
        // The script's index is the power or digit count itself, while each array starts at 0, so
        // every branch subtracts the first index of its table. For example, 10^20 is row 0 of
        // powersOfTen128 and 10^39 is row 0 of powersOfTen256.
        if (name == "powersOfTen64") got = entry(&powersOfTen64[i], 1);
        else if (name == "powersOfTen128") got = entry(powersOfTen128[i - 20], 2);
        else if (name == "powersOfTen256") got = entry(powersOfTen256[i - 39], 4);
        else if (name == "halfPowersOfTen64") got = entry(&halfPowersOfTen64[i - 1], 1);
        else if (name == "halfPowersOfTen128") got = entry(halfPowersOfTen128[i - 20], 2);
        else if (name == "halfPowersOfTen192") got = entry(halfPowersOfTen192[i - 39], 3);
        else if (name == "halfPowersOfTen256") got = entry(halfPowersOfTen256[i - 59], 4);
        else if (name == "digitCountByBitLength") {
            // The order must match the script's print: digits, high threshold word, low threshold
            // word, lowerDigits.
            const DigitCountEntry& e = digitCountByBitLength[i - 1];
            got = {static_cast<std::uint64_t>(e.digits), e.threshold[0], e.threshold[1],
                   static_cast<std::uint64_t>(e.lowerDigits)};
        }
        else if (name == "reciprocalShift128") got = {static_cast<std::uint64_t>(reciprocalShift128[i - 1])};
        else if (name == "reciprocalPowersOfTen128") got = entry(reciprocalPowersOfTen128[i - 1], 2);
        else if (name == "fractionMask128") got = entry(&fractionMask128[i - 1], 1);
        else if (name == "fractionHalf128") got = entry(&fractionHalf128[i - 1], 1);
        else if (name == "roundCoefficientReciprocals64") got = entry(roundCoefficientReciprocals64[i - 1], 1);
        else if (name == "roundCoefficientReciprocals128") got = entry(roundCoefficientReciprocals128[i - 1], 2);
        else if (name == "roundCoefficientReciprocals192") got = entry(roundCoefficientReciprocals192[i - 1], 3);
        else if (name == "roundCoefficientReciprocals256") got = entry(roundCoefficientReciprocals256[i - 1], 4);
        else if (name == "roundCoefficientShift") got = {static_cast<std::uint64_t>(roundCoefficientShift[i - 1])};
        EXPECT_EQ(want, got);
    }
    // Every table was visited in full.
    const std::map<std::string, int> sizes = {
        {"powersOfTen64", 20}, {"powersOfTen128", 19}, {"powersOfTen256", 39}, {"halfPowersOfTen64", 19},
        {"halfPowersOfTen128", 19}, {"halfPowersOfTen192", 20}, {"halfPowersOfTen256", 19},
        {"digitCountByBitLength", 113}, {"reciprocalShift128", 34}, {"reciprocalPowersOfTen128", 34},
        {"fractionMask128", 34}, {"fractionHalf128", 34}, {"roundCoefficientReciprocals64", 17},
        {"roundCoefficientReciprocals128", 37}, {"roundCoefficientReciprocals192", 56},
        {"roundCoefficientReciprocals256", 75}, {"roundCoefficientShift", 75}};
    // Comparing whole maps catches a row missing from the script as well as a table that was never
    // reached. A new table needs a loop in the script, a branch above and a count here.
    EXPECT_EQ(sizes, rows);
}

// The rows that the tables are documented by.
TEST(DecimalTablesTest, DocumentedRows)
{
    // Reciprocals of the coefficient rounding, with their shifts.
    EXPECT_EQ(0xCCCCCCCCCCCCCCCDull, roundCoefficientReciprocals64[0][0]);
    // 10 has 4 bits, so the full shift is 63 + 4 = 67, and 67 % 64 = 3.
    EXPECT_EQ(3, roundCoefficientShift[0]);
    EXPECT_EQ(0xB877AA3236A4B44Aull, roundCoefficientReciprocals64[16][0]);
    // 10^17 has 57 bits: 63 + 57 = 120, and 120 % 64 = 56.
    EXPECT_EQ(56, roundCoefficientShift[16]);
    EXPECT_EQ(entry(roundCoefficientReciprocals128[0], 2),
              (std::vector<std::uint64_t>{0xCCCCCCCCCCCCCCCDull, 0xCCCCCCCCCCCCCCCCull}));
    EXPECT_EQ(entry(roundCoefficientReciprocals128[19], 2),
              (std::vector<std::uint64_t>{0x88F4BB1CA6BCF585ull, 0xBCE5086492111AEAull}));
    // 10^20 has 67 bits: 63 + 67 = 130, and 130 % 64 = 2.
    EXPECT_EQ(2, roundCoefficientShift[19]);
    EXPECT_EQ(entry(roundCoefficientReciprocals192[55], 3),
              (std::vector<std::uint64_t>{0xAC2E4F162CFAD40Bull, 0xEED6E2F0F0D56712ull, 0xFB158592BE068D2Eull}));
    EXPECT_EQ(58, roundCoefficientShift[55]);
    EXPECT_EQ(entry(roundCoefficientReciprocals256[57], 4),
              (std::vector<std::uint64_t>{0xD44FA770C9CB1F4Cull, 0x453C5B934FFCB0AAull, 0x5B6ACEAEAE9D0EC4ull,
                                          0xA0B19D2AB70E6ED6ull}));
    // 10^58 has 193 bits, so 63 + 193 = 256 is a whole number of words and no bit shift remains.
    // Code that shifts a neighbouring word by 64 minus this value must treat 0 separately, because
    // a 64-bit shift by 64 is undefined in C++.
    EXPECT_EQ(0, roundCoefficientShift[57]);
    const std::vector<int> shifts(roundCoefficientShift, roundCoefficientShift + 75);
    EXPECT_EQ((std::vector<int>{3,  6,  9,  13, 16, 19, 23, 26, 29, 33, 36, 39, 43, 46, 49, 53, 56, 59, 63,
                                2,  5,  9,  12, 15, 19, 22, 25, 29, 32, 35, 38, 42, 45, 48, 52, 55, 58, 62,
                                1,  4,  8,  11, 14, 18, 21, 24, 28, 31, 34, 38, 41, 44, 48, 51, 54, 58, 61,
                                0,  3,  7,  10, 13, 17, 20, 23, 27, 30, 33, 37, 40, 43, 47, 50, 53, 57}),
              shifts);

    // The 128-bit division tables.
    const std::vector<int> shifts128(reciprocalShift128, reciprocalShift128 + 34);
    // The shift is the bit length of 10^x less 11, but not below 0. The powers 10, 100 and 1000
    // have 4, 7 and 10 bits and give 0; 10^4 has 14 bits and gives 3.
    EXPECT_EQ((std::vector<int>{0,  0,  0,  3,  6,  9,  13, 16, 19, 23, 26, 29, 33, 36, 39, 43, 46,
                                49, 53, 56, 59, 63, 66, 69, 73, 76, 79, 83, 86, 89, 92, 96, 99, 102}),
              shifts128);
    // With shift 0 this is 2^128 / 10 rounded up, which is why the low word ends in A and not in
    // 9.
    EXPECT_EQ(0x999999999999999Aull, reciprocalPowersOfTen128[0][0]);
    EXPECT_EQ(0x1999999999999999ull, reciprocalPowersOfTen128[0][1]);
    EXPECT_EQ(0x28F5C28F5C28F5C3ull, reciprocalPowersOfTen128[1][0]);
    EXPECT_EQ(0x028F5C28F5C28F5Cull, reciprocalPowersOfTen128[1][1]);
    EXPECT_EQ(0x4AF4F0D844D013AAull, reciprocalPowersOfTen128[3][0]);
    EXPECT_EQ(0x00346DC5D6388659ull, reciprocalPowersOfTen128[3][1]);
    EXPECT_EQ(0xAD2F56BC4EFBC2C5ull, reciprocalPowersOfTen128[33][0]);
    EXPECT_EQ(0x00213B0F25F69892ull, reciprocalPowersOfTen128[33][1]);
    // For 10^4 the shift is 3, so the mask covers three bits (7) and the half is the top one of
    // them (4).
    EXPECT_EQ(7u, fractionMask128[3]);
    EXPECT_EQ(4u, fractionHalf128[3]);
    // 10^22 has shift 63, the last one whose mask lies in the low word.
    EXPECT_EQ((1ull << 63) - 1, fractionMask128[21]);
    EXPECT_EQ(1ull << 62, fractionHalf128[21]);
    // 10^23 has shift 66. The mask now describes only the part above the low 64 bits, 66 - 64 = 2
    // bits, which gives 3 and a half of 2.
    EXPECT_EQ(3u, fractionMask128[22]);
    EXPECT_EQ(2u, fractionHalf128[22]);
    // The last row has shift 102, which leaves 102 - 64 = 38 bits in the upper part.
    EXPECT_EQ((1ull << 38) - 1, fractionMask128[33]);
    EXPECT_EQ(1ull << 37, fractionHalf128[33]);
}

// Digit counts by bit length: the row decides, or one comparison with its
// threshold does.
TEST(DecimalTablesTest, DigitCountByBitLength)
{
    // One expected table row, with the bit length that selects it. A digits value of 0 means that
    // the bit length alone does not settle the count.
    struct Row {
        int bits;
        int digits;
        std::uint64_t thresholdHigh;
        std::uint64_t thresholdLow;
        int lowerDigits;
    };
    // Three bits cover 4 to 7, all of one digit. Four bits cover 8 to 15, which straddles 10, so
    // digits is 0 and the threshold decides: 9 is below it and has lowerDigits = 1 digit, 12 is
    // not and has one more. The rows for 53 and 54 bits show the same change around 10^16, those
    // for 112 and 113 bits around 10^34.
    const Row rows[] = {
        {1, 1, 0, 10, 1},
        {3, 1, 0, 10, 1},
        {4, 0, 0, 10, 1},
        {5, 2, 0, 100, 2},
        {53, 16, 0, 10000000000000000ull, 16},
        {54, 0, 0, 10000000000000000ull, 16},
        {64, 0, 0, 10000000000000000000ull, 19},
        {111, 34, 0x0001ED09BEAD87C0ull, 0x378D8E6400000000ull, 34},
        {112, 34, 0x0001ED09BEAD87C0ull, 0x378D8E6400000000ull, 34},
        {113, 0, 0x0001ED09BEAD87C0ull, 0x378D8E6400000000ull, 34},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bits);
        const DigitCountEntry& e = digitCountByBitLength[row.bits - 1];
        EXPECT_EQ(row.digits, e.digits);
        EXPECT_EQ(row.thresholdHigh, e.threshold[0]);
        EXPECT_EQ(row.thresholdLow, e.threshold[1]);
        EXPECT_EQ(row.lowerDigits, e.lowerDigits);
    }
    // Each of 10^1 to 10^34 falls inside a bit length of its own, and none is a power of two, so
    // exactly 34 rows are undecided.
    EXPECT_EQ(34, std::count_if(std::begin(digitCountByBitLength), std::end(digitCountByBitLength),
                                [](const DigitCountEntry& e) { return e.digits == 0; }));
}

// Checks digitCountUint256 on both sides of each step: 10^i - 1 has i digits and 10^i has i + 1,
// so a threshold off by one fails here. Zero is added by hand and counts as one digit.
TEST(WideIntegerTest, DigitCountAtEveryPowerOfTen)
{
    const auto lines = decimal_test::runJudge(R"(
for i in range(1, 69):
    for v in (10**i - 1, 10**i):
        print(J.words(v, 4), len(str(v)))
print(J.words(0, 4), 1)
)");
    // Two values for each of 68 powers, and the zero.
    ASSERT_EQ(2u * 68 + 1, lines.size());
    for (const auto& line : lines) {
        ASSERT_EQ(5u, line.size());
        // The words arrive least significant first, the order of Uint256; the failure message
        // prints them reversed so that it reads as one number.
        const Uint256 x = {{decimal_test::hex(line[0]), decimal_test::hex(line[1]), decimal_test::hex(line[2]),
                            decimal_test::hex(line[3])}};
        EXPECT_EQ(std::stoi(line[4]), digitCountUint256(x)) << line[3] << " " << line[2] << " " << line[1] << " "
                                                            << line[0];
    }
}

// Adds x and y, then subtracts y from the expected sum, so each row tests both directions. A
// result of 0 from compareWords means equal words.
TEST(WideIntegerTest, AdditionAndSubtractionCarryThroughAllWords)
{
    const std::uint64_t ones = ~std::uint64_t{0};
    struct Row {
        Uint256 x;
        Uint256 y;
        Uint256 sum;
    };
    // In the third row the second word computes 0 + ones + 1, so the carry comes only from adding
    // the incoming carry and must still be passed on.
    const Row rows[] = {
        {{{ones, ones, ones, 0}}, {{1, 0, 0, 0}}, {{0, 0, 0, 1}}},
        {{{ones, ones, ones, ones}}, {{1, 0, 0, 0}}, {{0, 0, 0, 0}}},  // the carry out is dropped
        {{{ones, 0, ones, 5}}, {{1, ones, 0, 0}}, {{0, 0, 0, 6}}},
        {{{3, 4, 5, 6}}, {{10, 20, 30, 40}}, {{13, 24, 35, 46}}},
    };
    for (const Row& row : rows) {
        const Uint256 sum = addUint256(row.x, row.y);
        EXPECT_EQ(0, compareWords<4>(sum.w, row.sum.w));
        // In the row that overflows this is 0 - 1, which must wrap round to all ones and so give x
        // back.
        const Uint256 back = subUint256(row.sum, row.y);
        EXPECT_EQ(0, compareWords<4>(back.w, row.x.w));
    }
    // A borrow runs from the lowest word to the highest.
    const Uint256 difference = subUint256({{0, 0, 0, 1}}, {{1, 0, 0, 0}});
    const Uint256 expected = {{ones, ones, ones, 0}};
    EXPECT_EQ(0, compareWords<4>(difference.w, expected.w));
}

// The portable product agrees with the compiler's (where there is one) and
// with Python on edge and random operands.
TEST(WideIntegerTest, Multiplication64x64)
{
    // The edge operands aim at the 32-bit halves: 2^32 * 2^32 gives low 0 and high 1, while (2^32
    // - 1) * (2^32 + 1) = 2^64 - 1 fills the low word and leaves high 0. The fixed seed repeats
    // the same 200 random pairs on each run.
    const auto lines = decimal_test::runJudge(R"(
import random
rng = random.Random(7)
ops = [(0, 0), (2**64 - 1, 2**64 - 1), (2**64 - 1, 1), (2**32, 2**32), (2**32 - 1, 2**32 + 1)]
ops += [(rng.getrandbits(64), rng.getrandbits(64)) for _ in range(200)]
for a, b in ops:
    print('%x %x' % (a, b), J.words(a * b, 2))
)");
    // Five edge pairs and 200 random ones.
    ASSERT_EQ(205u, lines.size());
    for (const auto& line : lines) {
        const std::uint64_t a = decimal_test::hex(line[0]);
        const std::uint64_t b = decimal_test::hex(line[1]);
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        mul64x64Portable(a, b, &low, &high);
        EXPECT_EQ(decimal_test::hex(line[2]), low);
        EXPECT_EQ(decimal_test::hex(line[3]), high);
        mul64x64(a, b, &low, &high);
        EXPECT_EQ(decimal_test::hex(line[2]), low);
        EXPECT_EQ(decimal_test::hex(line[3]), high);
    }
}
