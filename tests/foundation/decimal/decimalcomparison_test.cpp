/*
 * Checks the 128-bit decimal comparison predicates against a table of expected answers. The table
 * holds each predicate's answer for less, equal, greater and unordered, so a test only has to name
 * the relation between two operands, and expectOutcome runs the whole table on that pair and
 * checks the status flags too. Operands come from three sources: hand-built encodings, boundary
 * rows, and random pairs that a Python script generates and classifies. The random pairs also go
 * through GCC's own operators as a second opinion. The last test walks the table directly, because
 * it looks only at the flag word.
 */
#include "foundation/decimal/decimalcomparison.h"

#include "testing/decimalgccjudge.h"
#include "tests/foundation/decimal/decimal_testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace qvlink::foundation;

namespace decimalcomparison_test {
namespace {

// Sign bit of the high word. It is also ORed into a finished encoding to negate it, as the row
// with the largest negative value does.
constexpr std::uint64_t k_SIGN = 0x8000000000000000ull;

// The enumerators serve as column indexes into Predicate::answers and gccExpected, so their order
// must match those columns: e_LESS is 0 and e_UNORDERED is 3.
enum Outcome { e_LESS, e_EQUAL, e_GREATER, e_UNORDERED };

// One row of the truth table. A quiet predicate and its signalling twin have the same answers and
// differ only in the signaling field, which decides when INVALID is expected.
struct Predicate {
    const char* name;
    int (*function)(Bid128, Bid128, int*);
    int answers[4];  // for less, equal, greater, unordered
    bool signaling;  // raises INVALID for every NaN, not only signalling ones
};

// The twenty predicates and their answers.
const Predicate k_PREDICATES[] = {
    {"QuietEqual", bid128QuietEqual, {0, 1, 0, 0}, false},
    {"QuietNotEqual", bid128QuietNotEqual, {1, 0, 1, 1}, false},
    {"QuietGreater", bid128QuietGreater, {0, 0, 1, 0}, false},
    {"QuietGreaterEqual", bid128QuietGreaterEqual, {0, 1, 1, 0}, false},
    {"QuietGreaterUnordered", bid128QuietGreaterUnordered, {0, 0, 1, 1}, false},
    {"QuietLess", bid128QuietLess, {1, 0, 0, 0}, false},
    {"QuietLessEqual", bid128QuietLessEqual, {1, 1, 0, 0}, false},
    {"QuietLessUnordered", bid128QuietLessUnordered, {1, 0, 0, 1}, false},
    {"QuietNotGreater", bid128QuietNotGreater, {1, 1, 0, 1}, false},
    {"QuietNotLess", bid128QuietNotLess, {0, 1, 1, 1}, false},
    {"QuietOrdered", bid128QuietOrdered, {1, 1, 1, 0}, false},
    {"QuietUnordered", bid128QuietUnordered, {0, 0, 0, 1}, false},
    {"SignalingGreater", bid128SignalingGreater, {0, 0, 1, 0}, true},
    {"SignalingGreaterEqual", bid128SignalingGreaterEqual, {0, 1, 1, 0}, true},
    {"SignalingGreaterUnordered", bid128SignalingGreaterUnordered, {0, 0, 1, 1}, true},
    {"SignalingLess", bid128SignalingLess, {1, 0, 0, 0}, true},
    {"SignalingLessEqual", bid128SignalingLessEqual, {1, 1, 0, 0}, true},
    {"SignalingLessUnordered", bid128SignalingLessUnordered, {1, 0, 0, 1}, true},
    {"SignalingNotGreater", bid128SignalingNotGreater, {1, 1, 0, 1}, true},
    {"SignalingNotLess", bid128SignalingNotLess, {0, 1, 1, 1}, true},
};

// Packs sign, exponent and a two-word coefficient without masking or checking. The coefficient's
// high part must stay below 2^49, or it spills into the exponent, and the exponent must lie in
// -6176 to 6111. A coefficient of 10^34 or more still fits the field, which lets the tests build
// non-canonical operands.
Bid128 value(bool negative, int exponent, std::uint64_t high, std::uint64_t low)
{
    // The low word comes first in the aggregate. The bias 6176 makes the stored exponent
    // non-negative, and it starts at bit 49 of the high word: for 1E0 the high word is 6176 << 49
    // = 0x3040000000000000 and the low word is 1.
    return {low, (negative ? k_SIGN : 0) | (static_cast<std::uint64_t>(exponent + 6176) << 49) | high};
}

Bid128 value(bool negative, int exponent, std::uint64_t coefficient) { return value(negative, exponent, 0, coefficient); }

// The five bits below the sign are all set, which marks a NaN; the next bit, set only in the
// constant below, makes it signalling.
const Bid128 k_QUIET_NAN = {0, 0x7C00000000000000ull};
const Bid128 k_SIGNALING_NAN = {0, 0x7E00000000000000ull};

// Every predicate answers x ? y by the row of `outcome`; INVALID comes from
// a signalling NaN, or from any NaN for the signalling members; every other
// bit of the flag word stays.
void expectOutcome(const Bid128& x, const Bid128& y, Outcome outcome, bool signalingNan, const std::string& what)
{
    // Each predicate starts from its own fresh flag word, so an INVALID raised by one cannot hide
    // a missing one in the next.
    for (const Predicate& p : k_PREDICATES) {
        SCOPED_TRACE(what + ": " + p.name);
        // Two unrelated bits are set beforehand, so a predicate that overwrites the word instead
        // of ORing into it is caught.
        int flags = DEC_FLAG_DIVIDE_BY_ZERO | DEC_FLAG_INEXACT;
        EXPECT_EQ(p.answers[outcome], p.function(x, y, &flags));
        // A quiet NaN shows up only as e_UNORDERED, so it counts for signalling predicates alone.
        // For NaN ? 1, QuietLess must leave INVALID clear while SignalingLess must raise it.
        const bool invalid = signalingNan || (outcome == e_UNORDERED && p.signaling);
        EXPECT_EQ(DEC_FLAG_DIVIDE_BY_ZERO | DEC_FLAG_INEXACT | (invalid ? DEC_FLAG_INVALID : 0), flags);
    }
}

}  // namespace

TEST(DecimalComparisonTest, EveryPredicateForEveryOutcome)
{
    const Bid128 one = value(false, 0, 1);
    const Bid128 two = value(false, 0, 2);
    expectOutcome(one, two, e_LESS, false, "1 ? 2");
    // Two members of one cohort: the words differ but the values are equal, so comparing bits is
    // not enough.
    expectOutcome(value(false, 1, 1), value(false, 0, 10), e_EQUAL, false, "1E1 ? 10E0");
    expectOutcome(two, one, e_GREATER, false, "2 ? 1");
    expectOutcome(k_QUIET_NAN, one, e_UNORDERED, false, "NaN ? 1");
    expectOutcome(one, k_QUIET_NAN, e_UNORDERED, false, "1 ? NaN");
    // Identical words must still be unordered, which rules out answering equal from a bitwise
    // match before the NaN test.
    expectOutcome(k_QUIET_NAN, k_QUIET_NAN, e_UNORDERED, false, "NaN ? NaN");
    expectOutcome(one, k_SIGNALING_NAN, e_UNORDERED, true, "1 ? sNaN");
    expectOutcome(k_QUIET_NAN, k_SIGNALING_NAN, e_UNORDERED, true, "NaN ? sNaN");
    expectOutcome(k_SIGNALING_NAN, k_SIGNALING_NAN, e_UNORDERED, true, "identical sNaN");
}

// Zeros, non-canonical encodings, infinities and the exponent distances at
// which the comparison changes its method.
TEST(DecimalComparisonTest, ZerosInfinitiesAndScaling)
{
    // 10^34 is one more than the largest 34-digit coefficient. It fits the coefficient field but
    // is non-canonical and counts as zero, whatever its exponent. Subtracting 1 from the low word
    // gives the largest valid coefficient without a borrow from the high word.
    const std::uint64_t tenTo34High = 0x0001ED09BEAD87C0ull;
    const std::uint64_t tenTo34Low = 0x378D8E6400000000ull;
    const std::uint64_t tenTo33High = 0x0000314DC6448D93ull;
    const std::uint64_t tenTo33Low = 0x38C15B0A00000000ull;
    // The two bits below the sign are set without forming an infinity or NaN, which selects the
    // large coefficient form. In this width its coefficient always exceeds 34 digits, so the value
    // is zero.
    const Bid128 largeForm = {0x1234, 0x6FFF800000000000ull};
    // Coefficient 10^34 - 1 with the top biased exponent 12287, that is (10^34 - 1)E6111.
    const Bid128 largest = {0x378D8E63FFFFFFFFull, 0x5FFFED09BEAD87C0ull};
    const Bid128 minusInfinity = {0, 0xF800000000000000ull};
    // Still an infinity, since only the five bits below the sign decide that; the bits after them
    // must not affect the comparison.
    const Bid128 minusInfinityStray = {42, 0xFBFF000000000001ull};
    const Bid128 plusInfinity = {0, 0x7800000000000000ull};
    // Common lower exponent of the scaling rows; what matters there is the distance between the
    // two exponents, not this value.
    const int e = -30;
    struct Row {
        const char* what;
        Bid128 x;
        Bid128 y;
        Outcome outcome;
    };
    // The scaling rows sit where the arithmetic changes size. 10^19 still fits 64 bits, while
    // 10^20 needs two words, 5 * 2^64 + 0x6BC75E2D63100000. At distance 33, 1 scales to 10^33,
    // still a 34-digit coefficient, but 10^34 - 1 scales to 67 digits, beyond 128 bits. At
    // distance 34 even a coefficient of 1 beats 10^34 - 1. Neighbours one unit away show that the
    // scaled comparison is exact.
    const Row rows[] = {
        {"+0E5 = -0E-20", value(false, 5, 0), value(true, -20, 0), e_EQUAL},
        {"-0 = +0", value(true, 0, 0), value(false, 0, 0), e_EQUAL},
        {"coefficient 10^34 = +0", value(false, 3, tenTo34High, tenTo34Low), value(false, 0, 0), e_EQUAL},
        {"coefficient 10^34 < 1", value(false, 3, tenTo34High, tenTo34Low), value(false, 0, 1), e_LESS},
        {"large form = +0", largeForm, value(false, 0, 0), e_EQUAL},
        {"large form = -0", largeForm, value(true, 7, 0), e_EQUAL},
        {"negative large form > -1", {0, 0xE000000000000000ull}, value(true, 0, 1), e_GREATER},
        {"0 > -1", value(false, 0, 0), value(true, 0, 1), e_GREATER},
        {"-1 < 0", value(true, 0, 1), value(false, 0, 0), e_LESS},
        {"1E1 = 10E0", value(false, 1, 1), value(false, 0, 10), e_EQUAL},
        {"-1 < 1", value(true, 0, 1), value(false, 0, 1), e_LESS},
        {"1E(e+34) > (10^34-1)E(e)", value(false, e + 34, 1), value(false, e, tenTo34High, tenTo34Low - 1),
         e_GREATER},
        {"(10^34-1)E(e) < 1E(e+34)", value(false, e, tenTo34High, tenTo34Low - 1), value(false, e + 34, 1), e_LESS},
        {"1E(e+33) = 10^33E(e)", value(false, e + 33, 1), value(false, e, tenTo33High, tenTo33Low), e_EQUAL},
        {"1E(e+33) > (10^33-1)E(e)", value(false, e + 33, 1), value(false, e, tenTo33High, tenTo33Low - 1),
         e_GREATER},
        {"1E(e+19) = 10^19E(e)", value(false, e + 19, 1), value(false, e, 10000000000000000000ull), e_EQUAL},
        {"1E(e+19) < (10^19+1)E(e)", value(false, e + 19, 1), value(false, e, 10000000000000000001ull), e_LESS},
        {"1E(e+20) = 10^20E(e)", value(false, e + 20, 1), value(false, e, 5, 0x6BC75E2D63100000ull), e_EQUAL},
        {"10^20E(e) = 1E(e+20)", value(false, e, 5, 0x6BC75E2D63100000ull), value(false, e + 20, 1), e_EQUAL},
        {"(10^34-1)E(e+33) > (10^34-1)E(e)", value(false, e + 33, tenTo34High, tenTo34Low - 1),
         value(false, e, tenTo34High, tenTo34Low - 1), e_GREATER},
        {"-(10^34-1)E(e+33) < -(10^34-1)E(e)", value(true, e + 33, tenTo34High, tenTo34Low - 1),
         value(true, e, tenTo34High, tenTo34Low - 1), e_LESS},
        {"-1E(e+20) < -99999999999999999999E(e)", value(true, e + 20, 1), value(true, e, 5, 0x6BC75E2D630FFFFFull),
         e_LESS},
        {"-infinity = -infinity with stray bits", minusInfinity, minusInfinityStray, e_EQUAL},
        {"-infinity < largest negative", minusInfinityStray, {largest.low, largest.high | k_SIGN}, e_LESS},
        {"+infinity > largest", plusInfinity, largest, e_GREATER},
        {"largest < +infinity", largest, plusInfinity, e_LESS},
        {"-infinity < +infinity", minusInfinity, plusInfinity, e_LESS},
        {"largest > 0", largest, value(false, 0, 0), e_GREATER},
    };
    for (const Row& row : rows) {
        // No row holds a NaN, so INVALID is never expected here.
        expectOutcome(row.x, row.y, row.outcome, false, row.what);
    }
}

// Random pairs of every kind: the Python reader and decimal module decide,
// GCC's operators agree on the quiet answers, and GCC raises INVALID exactly
// for the signalling NaNs.
TEST(DecimalComparisonTest, RandomPairsAgainstPythonAndGcc)
{
    // The fixed seed makes each run produce the same pairs. For distances up to 33 the script
    // limits c to 34 - d digits, so c * 10^d remains a valid coefficient and the other operand can
    // equal it or miss it by one: with d = 20, c has at most 14 digits. From 34 on the product no
    // longer fits, and a random 34-digit coefficient is used instead. NaNs are sorted out before
    // compare is called, because its result could not be converted to an integer.
    const auto lines = decimal_test::runJudge(R"(
import random
rng = random.Random(105)
def fin(sign, c, e): return J.write(128, sign, c, e)
def rc(digits): return rng.randrange(10**(digits - 1), 10**digits)
pairs = []
for _ in range(3000):
    kind = rng.randrange(10)
    s1, s2 = rng.getrandbits(1), rng.getrandbits(1)
    if rng.random() < 0.5: s2 = s1
    e = rng.randrange(0, 12288)
    if kind == 0:    # one exponent
        pairs.append((fin(s1, rc(rng.randint(1, 34)), e), fin(s2, rc(rng.randint(1, 34)), e)))
    elif kind in (1, 2, 3):  # exponent distances 1-19, 20-33 and beyond, with cohort members and neighbours
        d = rng.randint(1, 19) if kind == 1 else rng.randint(20, 33) if kind == 2 else rng.randint(34, 200)
        c = rc(rng.randint(1, 34 - min(d, 33)))
        big = c * 10**d
        small = big + rng.choice((0, 0, 1, -1)) if big < 10**34 else rc(34)
        small = max(1, min(small, 10**34 - 1))
        e0 = rng.randrange(0, 12288 - d)
        pairs.append((fin(s1, c, e0 + d), fin(s2, small, e0)))
    elif kind == 4:  # dominance without scaling
        e0 = rng.randrange(0, 12287)
        pairs.append((fin(s1, rc(rng.randint(2, 34)), e0 + 1), fin(s2, rc(1), e0)))
    elif kind == 5:  # zeros and non-canonical zeros
        zero = rng.choice([fin(s1, 0, e), (s1 << 127) | (3 << 125) | rng.getrandbits(123) & ~(3 << 123),
                           (s1 << 127) | (e << 113) | rng.randrange(10**34, 2**113)])
        other = rng.choice([fin(s2, 0, rng.randrange(12288)), fin(s2, rc(rng.randint(1, 34)), e)])
        pairs.append((zero, other))
    elif kind == 6:  # infinities with stray bits
        inf = (s1 << 127) | (0x1E << 122) | rng.getrandbits(122)
        other = rng.choice([(s2 << 127) | (0x1E << 122) | rng.getrandbits(122), fin(s2, rc(34), 12287)])
        pairs.append((inf, other))
    elif kind == 7:  # NaNs, quiet and signalling, with any payload
        nan = (s1 << 127) | (0x1F << 122) | rng.getrandbits(122)
        other = fin(s2, rc(5), e)
        pairs.append((nan, other) if rng.random() < 0.5 else (other, nan))
    else:            # anything
        pairs.append((fin(s1, rc(rng.randint(1, 34)), rng.randrange(12288)),
                      fin(s2, rc(rng.randint(1, 34)), rng.randrange(12288))))
for x, y in pairs:
    a, b = J.to_decimal(128, x), J.to_decimal(128, y)
    if a.is_nan() or b.is_nan():
        outcome = 'unordered'
    else:
        outcome = {-1: 'less', 0: 'equal', 1: 'greater'}[int(a.compare(b))]
    snan = a.is_snan() or b.is_snan()
    print(J.words(x, 2), J.words(y, 2), outcome, int(snan))
)");
    // A script that stops early would otherwise pass with fewer pairs checked.
    ASSERT_EQ(3000u, lines.size());
    int mismatches = 0;
    for (const auto& line : lines) {
        // Two words for each operand, then the outcome and the signalling NaN mark; the indexing
        // below relies on all six.
        ASSERT_EQ(6u, line.size());
        // The judge prints the low word first, matching the aggregate order of Bid128.
        const Bid128 x = {decimal_test::hex(line[0]), decimal_test::hex(line[1])};
        const Bid128 y = {decimal_test::hex(line[2]), decimal_test::hex(line[3])};
        const Outcome outcome = line[4] == "less" ? e_LESS : line[4] == "equal" ? e_EQUAL
                                : line[4] == "greater"                         ? e_GREATER
                                                                               : e_UNORDERED;
        const bool snan = line[5] == "1";
        // Puts the high word first, so the operand reads as one hexadecimal number in a failure
        // message.
        const std::string what = line[1] + ":" + line[0] + " ? " + line[3] + ":" + line[2];
        expectOutcome(x, y, outcome, snan, what);

        const unsigned long long xWords[2] = {x.low, x.high};
        const unsigned long long yWords[2] = {y.low, y.high};
        // Rows are indexed by the operator code, in the order ==, !=, <, <=, >, >=. Only != is
        // true for unordered operands.
        const int gccExpected[6][4] = {
            // less, equal, greater, unordered
            {0, 1, 0, 0}, {1, 0, 1, 1}, {1, 0, 0, 0}, {1, 1, 0, 0}, {0, 0, 1, 0}, {0, 1, 1, 0},
        };
        for (int op = QV_GCC_EQ; op <= QV_GCC_GE; ++op) {
            // Neither expected value is -1, so a call that leaves this unset counts as a mismatch.
            int invalid = -1;
            const int answer = qvGccCompare128(xWords, yWords, op, &invalid);
            // GCC is held to the quiet rule even for < and >=: a quiet NaN must not report
            // INVALID. The signalling predicates' flags therefore rest on expectOutcome alone.
            if (answer != gccExpected[op][outcome] || invalid != (snan ? 1 : 0)) {
                // Counts each mismatch but prints only the first ten, so a systematic disagreement
                // over 3000 pairs and six operators does not flood the log.
                if (++mismatches <= 10) {
                    ADD_FAILURE() << "GCC operator " << op << " on " << what << " answered " << answer
                                  << " invalid " << invalid << ", Python says " << line[4];
                }
            }
        }
    }
    // Reports the full total, including mismatches beyond the ten printed.
    EXPECT_EQ(0, mismatches);
}

// The flag word keeps what it held: 0x24 stays exactly 0x24 through every
// predicate on ordinary values, and 0x04 survives a signalling NaN.
TEST(DecimalComparisonTest, FlagWordKeepsItsBits)
{
    for (const Predicate& p : k_PREDICATES) {
        SCOPED_TRACE(p.name);
        int flags = 0x24;
        // 7E3 against -9E-2 is an ordered pair, so even the signalling predicates have no reason
        // to touch the flags.
        p.function(value(false, 3, 7), value(true, -2, 9), &flags);
        EXPECT_EQ(0x24, flags);
        flags = DEC_FLAG_DIVIDE_BY_ZERO;
        // A signalling NaN raises INVALID in quiet predicates as well, so one expectation serves
        // the whole table.
        p.function(k_SIGNALING_NAN, value(false, 0, 1), &flags);
        EXPECT_EQ(DEC_FLAG_DIVIDE_BY_ZERO | DEC_FLAG_INVALID, flags);
    }
}

}  // namespace decimalcomparison_test
