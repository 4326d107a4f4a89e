// The total order, the total order of magnitudes and the same-quantum test
// in the three widths: the Part's cases in tables, and Python's
// compare_total, compare_total_mag and same_quantum on random pairs.

#include "foundation/decimal/decimaltotalorder.h"

#include "tests/foundation/decimal/decimal_testutil.h"
#include "tests/foundation/decimal/decimalwidths_testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace qvlink::foundation::decimalTotalOrderTest {
namespace {

using namespace decimal_test;  // WidthOperand, w32, w64, w128, describe
using Operand = WidthOperand;

// Flips the sign bit and leaves the rest, on a copy of the operand. In 128 bits that bit sits in
// the high word. It lets the table mirror a case: with both operands negated the order turns
// round, so forward and backward swap.
Operand negative(Operand x)
{
    if (x.width == 32) {
        x.low ^= 0x80000000u;
    }
    else if (x.width == 64) {
        x.low ^= 0x8000000000000000ull;
    }
    else {
        x.high ^= 0x8000000000000000ull;
    }
    return x;
}

// The values 0, 1 and 2 also index the expected answers in the comparison with Python, so their
// order has to match the last three columns the script prints.
enum Operation { e_TOTAL_ORDER, e_TOTAL_ORDER_MAG, e_SAME_QUANTUM };

// Calls the function for the operation in the operand's width, so the tables and random tests can
// treat all widths alike. The width is taken from x, and y must have the same one. Anything other
// than 32 or 64 is handled as 128 bits.
int apply(Operation op, const Operand& x, const Operand& y)
{
    if (x.width == 32) {
        const Bid32 a = static_cast<Bid32>(x.low);
        const Bid32 b = static_cast<Bid32>(y.low);
        return op == e_TOTAL_ORDER ? bid32TotalOrder(a, b)
               : op == e_TOTAL_ORDER_MAG ? bid32TotalOrderMag(a, b)
                                         : bid32SameQuantum(a, b);
    }
    if (x.width == 64) {
        return op == e_TOTAL_ORDER ? bid64TotalOrder(x.low, y.low)
               : op == e_TOTAL_ORDER_MAG ? bid64TotalOrderMag(x.low, y.low)
                                         : bid64SameQuantum(x.low, y.low);
    }
    // Bid128 takes the low word first, whereas the tables give w128 the high word first.
    const Bid128 a = {x.low, x.high};
    const Bid128 b = {y.low, y.high};
    return op == e_TOTAL_ORDER ? bid128TotalOrder(&a, &b)
           : op == e_TOTAL_ORDER_MAG ? bid128TotalOrderMag(&a, &b)
                                     : bid128SameQuantum(&a, &b);
}

// An operation's answers for (x, y) and for (y, x).
struct Row {
    Operation op;
    Operand x;
    Operand y;
    // For the two orders, 1 means that the first operand orders at or below the second. A pair of
    // 1 and 1 thus says that neither comes before the other, and 0 with 1 that x comes after y.
    int forward;
    int backward;
};

void expectRows(const Row* rows, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        const Row& row = rows[i];
        // The row number and both operands go into the trace because one failing check could
        // belong to either direction of any row.
        SCOPED_TRACE("row " + std::to_string(i) + ": " + describe(row.x) + " , " + describe(row.y));
        EXPECT_EQ(row.forward, apply(row.op, row.x, row.y));
        EXPECT_EQ(row.backward, apply(row.op, row.y, row.x));
    }
}

constexpr Operation TO = e_TOTAL_ORDER;
constexpr Operation MAG = e_TOTAL_ORDER_MAG;
constexpr Operation SQ = e_SAME_QUANTUM;

}  // namespace

TEST(DecimalTotalOrderTest, TotalOrderCases)
{
    // 128 bits at biased exponent 6146 and above: 3E19 against 3 nineteen
    // places up, 3E20 against 3 twenty places up, 10^33 against 1 and
    // 10^34 - 1 against 1 thirty-four places up.
    const Operand c19 = w128(0x3004000000000001ull, 0xA055690D9DB80000ull);
    // Adding one unit to the coefficient turns the equal values into 3E19 < 3E19 + 1, so the
    // answer must flip. This shows that the comparison uses the full coefficient and not just its
    // leading digits.
    const Operand c19Plus = w128(0x3004000000000001ull, 0xA055690D9DB80001ull);
    // The biased exponent is 6165, nineteen above that of c19, and 3 scaled by 10^19 equals the
    // coefficient of c19 exactly.
    const Operand three19 = w128(0x302A000000000000ull, 3);
    const Operand c20 = w128(0x3004000000000010ull, 0x43561A8829300000ull);
    const Operand c20Plus = w128(0x3004000000000010ull, 0x43561A8829300001ull);
    const Operand three20 = w128(0x302C000000000000ull, 3);
    const Operand c33 = w128(0x3004314DC6448D93ull, 0x38C15B0A00000000ull);
    const Operand c33Plus = w128(0x3004314DC6448D93ull, 0x38C15B0A00000001ull);
    const Operand one33 = w128(0x3046000000000000ull, 1);
    // This is the largest coefficient, 34 nines. Scaling 1 by 10^34 exceeds it, so at this
    // distance no coefficient can make the two values equal.
    const Operand c34 = w128(0x3005ED09BEAD87C0ull, 0x378D8E63FFFFFFFFull);
    const Operand one34 = w128(0x3048000000000000ull, 1);

    // Where two numbers have the same value, the exponent decides: the larger exponent comes later
    // among positive numbers and earlier among negative ones. Hence three19 against c19 expects 0
    // and 1, and the negated pair 1 and 0. Coefficients and payloads above the format's limit
    // count as zero, so such words tie with the plain zero or the NaN without payload.
    const Row rows[] = {
        // -0 and +0 whatever the exponents; zeros by exponent.
        {TO, w64(0xB260000000000000ull), w64(0x3160000000000000ull), 1, 0},
        {TO, w64(0x8000000000000000ull), w64(0x5FE0000000000000ull), 1, 0},
        {TO, w64(0x31C0000000000000ull), w64(0x31E0000000000000ull), 1, 0},
        {TO, w64(0xB1E0000000000000ull), w64(0xB1C0000000000000ull), 1, 0},
        {TO, w32(0xB7000000u), w32(0x2D000000u), 1, 0},
        // Cohorts: 1.0 after 1.00, -1.0 before -1.00.
        {TO, w64(0x31A000000000000Aull), w64(0x3180000000000064ull), 0, 1},
        {TO, w64(0xB1A000000000000Aull), w64(0xB180000000000064ull), 1, 0},
        {TO, w32(0x3200000Au), w32(0x31800064u), 0, 1},
        {TO, w32(0xB200000Au), w32(0xB1800064u), 1, 0},
        // NaNs: -qNaN before -sNaN, +sNaN before +qNaN, payloads.
        {TO, w64(0xFC00000000000000ull), w64(0xFE00000000000000ull), 1, 0},
        {TO, w64(0x7E00000000000000ull), w64(0x7C00000000000000ull), 1, 0},
        {TO, w64(0x7C00000000000005ull), w64(0x7C00000000000007ull), 1, 0},
        {TO, w64(0xFC00000000000007ull), w64(0xFC00000000000005ull), 1, 0},
        {TO, w64(0x7E00000000000005ull), w64(0x7E00000000000007ull), 1, 0},
        {TO, w64(0x7C038D7EA4C68000ull), w64(0x7C00000000000000ull), 1, 1},  // payload 10^15 reads as 0
        {TO, w64(0x7DFC000000000000ull), w64(0x7C00000000000000ull), 1, 1},  // unused bits set
        {TO, w32(0x7C0F4240u), w32(0x7C000000u), 1, 1},                      // payload 10^6
        {TO, w32(0xFC000007u), w32(0xFC000005u), 1, 0},
        {TO, w128(0x7C00000000000000ull, 5), w128(0x7C00000000000000ull, 7), 1, 0},
        {TO, w128(0x7C00314DC6448D93ull, 0x38C15B0A00000000ull), w128(0x7C00000000000000ull, 0), 1, 1},
        // NaNs against infinities; infinities with lower bits.
        {TO, w64(0xFC00000000000000ull), w64(0xF800000000000000ull), 1, 0},
        {TO, w64(0x7800000000000000ull), w64(0x7C00000000000000ull), 1, 0},
        {TO, w64(0x7800000000000000ull), w64(0x7A000000000000FFull), 1, 1},
        {TO, w64(0xF800000000000000ull), w64(0xF9FFFFFFFFFFFFFFull), 1, 1},
        {TO, w64(0xF800000000000000ull), w64(0xF7FB86F26FC0FFFFull), 1, 0},
        {TO, w32(0x78000000u), w32(0x7BFFFFFFu), 1, 1},
        {TO, w128(0x7800000000000000ull, 0), w128(0x7800000000000000ull, 1), 1, 1},
        // Non-canonical zeros against the plain zero of the same exponent.
        {TO, w64(0x6C7386F26FC10000ull), w64(0x31C0000000000000ull), 1, 1},
        {TO, w32(0x6CB89680u), w32(0x32800000u), 1, 1},
        {TO, w128(0x6C11800000000000ull, 0), w128(0x3046000000000000ull, 0), 1, 1},
        // 128 bits: exponent differences 19, 20, 33 (equal values, then
        // one more in the larger coefficient) and 34.
        {TO, three19, c19, 0, 1},
        {TO, negative(three19), negative(c19), 1, 0},
        {TO, three19, c19Plus, 1, 0},
        {TO, three20, c20, 0, 1},
        {TO, three20, c20Plus, 1, 0},
        {TO, negative(three20), negative(c20Plus), 0, 1},
        {TO, one33, c33, 0, 1},
        {TO, negative(one33), negative(c33), 1, 0},
        {TO, one33, c33Plus, 1, 0},
        {TO, one34, c34, 0, 1},
        {TO, negative(one34), negative(c34), 1, 0},
        // 64 bits: 1E16 against 9999999999999999, 1E15 against 10^15.
        {TO, w64(0x33C0000000000001ull), w64(0x6C7386F26FC0FFFFull), 0, 1},
        {TO, w64(0x33A0000000000001ull), w64(0x31C38D7EA4C68000ull), 0, 1},
        {TO, w64(0x33A0000000000001ull), w64(0x31C38D7EA4C68001ull), 1, 0},
        {TO, w32(0x36000001u), w32(0x6CB8967Fu), 0, 1},
    };
    // The count comes from the array's own size, which works only where rows is still an array and
    // not a pointer.
    expectRows(rows, sizeof rows / sizeof rows[0]);
}

TEST(DecimalTotalOrderTest, TotalOrderMagAndSameQuantumCases)
{
    // The magnitude rows ignore the sign: -3 comes after +2, and -0 ties with +0 of the same
    // exponent. Same-quantum is symmetric, so each of its rows has equal forward and backward
    // answers. For finite numbers it looks at the exponent alone: +0 and -7 match, while 1.0 and
    // 1.00 do not, although they are equal in value.
    const Row rows[] = {
        {MAG, w64(0xB1C0000000000003ull), w64(0x31C0000000000002ull), 0, 1},  // -3, +2
        {MAG, w64(0xFC00000000000000ull), w64(0x31C0000000000001ull), 0, 1},  // -NaN, +1
        {MAG, w64(0xB1C0000000000000ull), w64(0x31C0000000000000ull), 1, 1},  // -0, +0
        {MAG, w64(0xFE00000000000000ull), w64(0x7C00000000000000ull), 1, 0},  // |sNaN| before |qNaN|
        {MAG, w32(0xB2800003u), w32(0x32800002u), 0, 1},
        {MAG, w128(0xB040000000000000ull, 3), w128(0x3040000000000000ull, 2), 0, 1},
        {MAG, w128(0xB040000000000000ull, 0), w128(0x3040000000000000ull, 0), 1, 1},
        {SQ, w64(0x7C00000000000000ull), w64(0xFE00000000000005ull), 1, 1},  // two NaNs
        {SQ, w64(0x7800000000000000ull), w64(0xF800000000000000ull), 1, 1},  // +inf, -inf
        {SQ, w64(0x7C00000000000000ull), w64(0x7800000000000000ull), 0, 0},  // NaN, inf
        {SQ, w64(0x7800000000000000ull), w64(0x5FE0000000000000ull), 0, 0},  // inf, finite
        {SQ, w64(0x31A000000000000Aull), w64(0x3180000000000064ull), 0, 0},  // 1.0, 1.00
        {SQ, w64(0x31C0000000000000ull), w64(0xB1C0000000000007ull), 1, 1},  // +0, -7
        {SQ, w64(0x6C7386F26FC10000ull), w64(0x31C0000000000000ull), 1, 1},  // large-form exponent field
        {SQ, w32(0x6CB89680u), w32(0x32800000u), 1, 1},
        {SQ, w32(0x3200000Au), w32(0x31800064u), 0, 0},
        {SQ, w128(0x6C11800000000000ull, 0), w128(0x3046000000000000ull, 7), 1, 1},
        {SQ, w128(0x7E00000000000000ull, 0), w128(0xFC00000000000000ull, 3), 1, 1},
        {SQ, w128(0x3040000000000000ull, 1), w128(0x303E000000000000ull, 10), 0, 0},
    };
    expectRows(rows, sizeof rows / sizeof rows[0]);
}

// Random pairs of each width, NaNs with canonical and other payloads
// included; Python's compare_total decides the total order (x orders at or
// below y exactly when compare_total(x, y) is not 1).
TEST(DecimalTotalOrderTest, RandomPairsAgainstPython)
{
    // Both words of a pair are drawn around one exponent e, so that many pairs differ by little
    // and the order is not settled by size alone. One pair in five is replaced by a copy of x or
    // by a member of its cohort, for example 15E3 rewritten as 150E2, because chance would hardly
    // produce equal values. A cohort member is used only if the larger coefficient and the lower
    // exponent still fit.
    const auto lines = decimal_test::runJudge(R"(
import random
rng = random.Random(131)
def word(width, p, e):
    kind = rng.randrange(6)
    s = rng.getrandbits(1)
    if kind == 0:   # NaN with a canonical payload, either kind
        pmax = J.FORMATS[width]['pmax']
        top = rng.choice((0x1F << (width - 6), 0x3F << (width - 7)))
        return (s << (width - 1)) | top | rng.choice((0, 1, 5, 7, pmax, rng.randrange(pmax + 1)))
    if kind == 1:   # any bits
        return rng.getrandbits(width)
    if kind == 2:   # zeros
        return J.write(width, s, 0, e + rng.randrange(-1, 2))
    digits = rng.randint(1, p)
    return J.write(width, s, rng.randrange(10**(digits - 1), 10**digits), e + rng.randrange(-2, 3))
for width, p, emax in ((32, 7, 191), (64, 16, 767), (128, 34, 12287)):
    for _ in range(4000):
        e = rng.randrange(2, emax - 1)
        x, y = word(width, p, e), word(width, p, e)
        if rng.random() < 0.2:
            a = J.to_decimal(width, x)
            if a.is_finite() and a != 0 and rng.random() < 0.5:  # a member of x's cohort
                t = a.as_tuple()
                c = int(''.join(map(str, t.digits)))
                k = rng.randint(1, 3)
                if c * 10**k <= J.FORMATS[width]['cmax'] and t.exponent - k + J.FORMATS[width]['bias'] >= 0:
                    y = J.write(width, t.sign, c * 10**k, t.exponent - k + J.FORMATS[width]['bias'])
            else:
                y = x
        a, b = J.to_decimal(width, x), J.to_decimal(width, y)
        print(width, J.words(x, 2), J.words(y, 2), int(a.compare_total(b) != 1),
              int(a.compare_total_mag(b) != 1), int(a.same_quantum(b)))
)");
    ASSERT_EQ(12000u, lines.size());
    int failures = 0;
    for (const auto& line : lines) {
        // One width, two words for each operand and three answers. The script prints two words
        // even for the narrow widths, so the columns stay in place.
        ASSERT_EQ(8u, line.size());
        const int width = std::stoi(line[0]);
        const Operand x = {width, decimal_test::hex(line[1]), decimal_test::hex(line[2])};
        const Operand y = {width, decimal_test::hex(line[3]), decimal_test::hex(line[4])};
        const int expected[3] = {std::stoi(line[5]), std::stoi(line[6]), std::stoi(line[7])};
        for (const Operation op : {TO, MAG, SQ}) {
            // The count rises only on a mismatch, since the right side of && runs only then. It
            // goes on past ten, but only the first ten are printed, so a broad failure does not
            // flood the log.
            if (apply(op, x, y) != expected[op] && ++failures <= 10) {
                ADD_FAILURE() << "operation " << op << " on " << describe(x) << " , " << describe(y)
                              << ": Python says " << expected[op];
            }
        }
    }
    // Fails the test on the full count, including the mismatches that were not printed.
    EXPECT_EQ(0, failures);
}

// Random words of each width: every word orders at or below itself, and of
// any pair at least one direction holds.
TEST(DecimalTotalOrderTest, TotalOnRandomWords)
{
    // A fixed seed gives the same words on each run, so a failure can be repeated.
    std::mt19937_64 rng(132);
    for (int i = 0; i < 5000; ++i) {
        for (const int width : {32, 64, 128}) {
            Operand x = {width, rng(), rng()};
            Operand y = {width, rng(), rng()};
            if (width == 32) {
                // A 32-bit operand uses the lower half of its low word; the generator fills all 64
                // bits, so the rest is cleared. In the 64-bit case the high word stays random, but
                // apply does not read it.
                x.low &= 0xFFFFFFFFu;
                y.low &= 0xFFFFFFFFu;
            }
            EXPECT_EQ(1, apply(TO, x, x)) << describe(x);
            EXPECT_EQ(1, apply(MAG, x, x)) << describe(x);
            // The answers are 0 or 1, so the OR is 1 when at least one direction holds. Both may
            // hold, as for two encodings of the same infinity; neither holding would mean that the
            // order cannot place the pair.
            EXPECT_EQ(1, apply(TO, x, y) | apply(TO, y, x)) << describe(x) << " , " << describe(y);
            EXPECT_EQ(1, apply(MAG, x, y) | apply(MAG, y, x)) << describe(x) << " , " << describe(y);
        }
    }
}

}  // namespace qvlink::foundation::decimalTotalOrderTest
