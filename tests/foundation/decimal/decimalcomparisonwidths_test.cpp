// The comparison predicates of the 64- and 32-bit formats: the twenty
// answers by operand class, the magnitudes at the points where the
// comparison changes its method, and random pairs judged by Python's decimal
// module and GCC's _Decimal64 and _Decimal32 operators.

#include "foundation/decimal/decimalcomparison.h"

#include "testing/decimalgcccomparisonjudge.h"
#include "tests/foundation/decimal/decimal_testutil.h"
#include "tests/foundation/decimal/decimalwidths_testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qvlink::foundation::decimalComparisonWidthsTest {
namespace {

enum Outcome { e_LESS, e_EQUAL, e_GREATER, e_UNORDERED };

struct Predicate {
    const char* name;
    int (*p64)(Bid64, Bid64, int*);
    int (*p32)(Bid32, Bid32, int*);
    int answers[4];  // for less, equal, greater, unordered
    bool signaling;  // raises INVALID for a quiet NaN too
};

#define QV_PREDICATE(NAME, L, E, G, U, SIGNALING) {#NAME, bid64##NAME, bid32##NAME, {L, E, G, U}, SIGNALING}

// The forty routines with the answers of their IEEE operations.
const Predicate k_PREDICATES[] = {
    QV_PREDICATE(QuietEqual, 0, 1, 0, 0, false),
    QV_PREDICATE(QuietGreater, 0, 0, 1, 0, false),
    QV_PREDICATE(QuietGreaterEqual, 0, 1, 1, 0, false),
    QV_PREDICATE(QuietGreaterUnordered, 0, 0, 1, 1, false),
    QV_PREDICATE(QuietLess, 1, 0, 0, 0, false),
    QV_PREDICATE(QuietLessEqual, 1, 1, 0, 0, false),
    QV_PREDICATE(QuietLessUnordered, 1, 0, 0, 1, false),
    QV_PREDICATE(QuietNotEqual, 1, 0, 1, 1, false),
    QV_PREDICATE(QuietNotGreater, 1, 1, 0, 1, false),
    QV_PREDICATE(QuietNotLess, 0, 1, 1, 1, false),
    QV_PREDICATE(QuietOrdered, 1, 1, 1, 0, false),
    QV_PREDICATE(QuietUnordered, 0, 0, 0, 1, false),
    QV_PREDICATE(SignalingGreater, 0, 0, 1, 0, true),
    QV_PREDICATE(SignalingGreaterEqual, 0, 1, 1, 0, true),
    QV_PREDICATE(SignalingGreaterUnordered, 0, 0, 1, 1, true),
    QV_PREDICATE(SignalingLess, 1, 0, 0, 0, true),
    QV_PREDICATE(SignalingLessEqual, 1, 1, 0, 0, true),
    QV_PREDICATE(SignalingLessUnordered, 1, 0, 0, 1, true),
    QV_PREDICATE(SignalingNotGreater, 1, 1, 0, 1, true),
    QV_PREDICATE(SignalingNotLess, 0, 1, 1, 1, true),
};

#undef QV_PREDICATE

int call(const Predicate& p, Bid64 x, Bid64 y, int* flags) { return p.p64(x, y, flags); }
int call(const Predicate& p, Bid32 x, Bid32 y, int* flags) { return p.p32(x, y, flags); }

// Every predicate of the width answers x ? y by the row of `outcome`; a
// status word entering as 0x24 leaves as 0x24, or as 0x25 when INVALID is
// due (a signalling NaN, or any NaN in a signalling predicate).
template <typename Word>
void expectOutcome(Word x, Word y, Outcome outcome, bool signalingNan, const std::string& what)
{
    for (const Predicate& p : k_PREDICATES) {
        int flags = 0x24;
        const int answer = call(p, x, y, &flags);
        const bool invalid = signalingNan || (outcome == e_UNORDERED && p.signaling);
        if (answer != p.answers[outcome] || flags != (invalid ? 0x25 : 0x24)) {
            ADD_FAILURE() << what << ": " << p.name << " answered " << answer << " with flags " << flags;
        }
    }
}

std::string hexWord(std::uint64_t word)
{
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(word));
    return text;
}

// Operand classes of the relation table, two encodings each (the second
// with a payload, stray bits, another exponent or a non-canonical
// coefficient).
enum OperandClass { e_QNAN, e_SNAN, e_MINUS_INF, e_NEGATIVE, e_ZERO, e_POSITIVE, e_PLUS_INF, k_CLASSES };

// x's class down, y's across: L less, E equal, G greater, U unordered. The
// finite operands of one class are equal in value.
const char* const k_RELATION[k_CLASSES] = {
    "UUUUUUU",  // quiet NaN
    "UUUUUUU",  // signalling NaN
    "UUELLLL",  // -infinity
    "UUGELLL",  // negative finite
    "UUGGELL",  // zero of either sign
    "UUGGGEL",  // positive finite
    "UUGGGGE",  // +infinity
};

Outcome outcomeOf(char c)
{
    return c == 'L' ? e_LESS : c == 'E' ? e_EQUAL : c == 'G' ? e_GREATER : e_UNORDERED;
}

template <typename Word>
void checkClassTable(const Word (&operands)[k_CLASSES][2])
{
    for (int cx = 0; cx < k_CLASSES; ++cx) {
        for (int cy = 0; cy < k_CLASSES; ++cy) {
            for (int i = 0; i < 2; ++i) {
                for (int j = 0; j < 2; ++j) {
                    const Word x = operands[cx][i];
                    const Word y = operands[cy][j];
                    const bool snan = cx == e_SNAN || cy == e_SNAN;
                    expectOutcome(x, y, outcomeOf(k_RELATION[cx][cy]), snan, hexWord(x) + " ? " + hexWord(y));
                }
            }
        }
    }
}

}  // namespace

TEST(DecimalComparisonWidthsTest, EveryPredicateByOperandClass)
{
    const Bid64 operands64[k_CLASSES][2] = {
        {0x7C00000000000000ull, 0xFC00000000000005ull},
        {0x7E00000000000000ull, 0xFE00000000000003ull},
        {0xF800000000000000ull, 0xFBFFFFFFFFFFFFFFull},
        {0xB1C0000000000005ull, 0xB1A0000000000032ull},  // -5, -50E-1
        {0x31C0000000000000ull, 0xEC7386F26FC10000ull},  // +0, -0 with coefficient field 10^16
        {0x31C0000000000007ull, 0x31800000000002BCull},  // 7, 700E-2
        {0x7800000000000000ull, 0x79FFFFFFFFFFFFFFull},
    };
    checkClassTable(operands64);
    const Bid32 operands32[k_CLASSES][2] = {
        {0x7C000000u, 0xFC000005u},
        {0x7E000000u, 0xFE000003u},
        {0xF8000000u, 0xFBFFFFFFu},
        {0xB2800005u, 0xB2000032u},  // -5, -50E-1
        {0x32800000u, 0xECB89680u},  // +0, -0 with coefficient field 10^7
        {0x32800007u, 0x318002BCu},  // 7, 700E-2
        {0x78000000u, 0x79FFFFFFu},
    };
    checkClassTable(operands32);
}

namespace {

// x ? y and y ? x, in x's width.
void expectBothWays(const decimal_test::WidthOperand& x, const decimal_test::WidthOperand& y, Outcome outcome)
{
    const Outcome mirrored = outcome == e_LESS ? e_GREATER : outcome == e_GREATER ? e_LESS : outcome;
    const std::string forward = decimal_test::describe(x) + " ? " + decimal_test::describe(y);
    const std::string backward = decimal_test::describe(y) + " ? " + decimal_test::describe(x);
    if (x.width == 32) {
        expectOutcome(static_cast<Bid32>(x.low), static_cast<Bid32>(y.low), outcome, false, forward);
        expectOutcome(static_cast<Bid32>(y.low), static_cast<Bid32>(x.low), mirrored, false, backward);
    }
    else {
        expectOutcome(x.low, y.low, outcome, false, forward);
        expectOutcome(y.low, x.low, mirrored, false, backward);
    }
}

}  // namespace

TEST(DecimalComparisonWidthsTest, Magnitudes)
{
    using decimal_test::w32;
    using decimal_test::w64;
    struct Row {
        decimal_test::WidthOperand x;
        decimal_test::WidthOperand y;
        Outcome outcome;
    };
    const Row rows[] = {
        {w64(0x31C0000000000001ull), w64(0x31A000000000000Aull), e_EQUAL},  // 1 and 1.0
        {w64(0x31C0000000000001ull), w64(0x31C0000000000002ull), e_LESS},  // 1 and 2
        {w64(0x33C0000000000001ull), w64(0x6C7386F26FC0FFFFull), e_GREATER},  // 1E16, 9999999999999999
        {w64(0x33A0000000000001ull), w64(0x31C38D7EA4C67FFFull), e_GREATER},  // 1E15, 999999999999999
        {w64(0x33A0000000000001ull), w64(0x31C38D7EA4C68000ull), e_EQUAL},  // 1E15, 10^15
        {w64(0xB3C0000000000001ull), w64(0xEC7386F26FC0FFFFull), e_LESS},  // the same pairs negated
        {w64(0xB3A0000000000001ull), w64(0xB1C38D7EA4C67FFFull), e_LESS},
        {w64(0xB3A0000000000001ull), w64(0xB1C38D7EA4C68000ull), e_EQUAL},
        {w64(0xB1C0000000000001ull), w64(0xB1C0000000000002ull), e_GREATER},  // -1, -2
        {w64(0xB1C0000000000002ull), w64(0x31C0000000000002ull), e_LESS},  // -2, 2
        {w64(0x6C7386F26FC10000ull), w64(0x31C0000000000000ull), e_EQUAL},  // coefficient field 10^16: a zero
        {w64(0xEC7386F26FC10000ull), w64(0x5FE0000000000000ull), e_EQUAL},
        {w64(0x6C7386F26FC10000ull), w64(0x0000000000000001ull), e_LESS},
        {w64(0xEC7386F26FC10000ull), w64(0x0000000000000001ull), e_LESS},
        {w64(0x6C7386F26FC10000ull), w64(0x8000000000000001ull), e_GREATER},
        {w64(0xEC7386F26FC10000ull), w64(0xF7FB86F26FC0FFFFull), e_GREATER},
        {w64(0x7800000000000000ull), w64(0x7BFFFFFFFFFFFFFFull), e_EQUAL},  // infinities with trailing bits
        {w64(0x7800000000000000ull), w64(0x77FB86F26FC0FFFFull), e_GREATER},
        {w64(0xF900000000000001ull), w64(0xF800000000000000ull), e_EQUAL},
        {w32(0x32800001u), w32(0x3200000Au), e_EQUAL},  // 1 and 1.0
        {w32(0x36000001u), w32(0x6CB8967Fu), e_GREATER},  // 1E7, 9999999
        {w32(0x35800001u), w32(0x328F4240u), e_EQUAL},  // 1E6, 1000000
        {w32(0x35800001u), w32(0x328F423Fu), e_GREATER},  // 1E6, 999999
        {w32(0xB6000001u), w32(0xECB8967Fu), e_LESS},  // negated
        {w32(0xB5800001u), w32(0xB28F4240u), e_EQUAL},
        {w32(0x6CB89680u), w32(0x32800000u), e_EQUAL},  // coefficient field 10^7: a zero
        {w32(0xECB89680u), w32(0x5F800000u), e_EQUAL},
        {w32(0x6CB89680u), w32(0x00000001u), e_LESS},
        {w32(0xECB89680u), w32(0x80000001u), e_GREATER},
        {w32(0x78000000u), w32(0x7BFFFFFFu), e_EQUAL},
        {w32(0xF8000000u), w32(0xF7F8967Fu), e_LESS},
    };
    for (const Row& row : rows) {
        expectBothWays(row.x, row.y, row.outcome);
    }
    // Two identical NaN words are unordered.
    int flags = 0;
    EXPECT_EQ(0, bid64QuietEqual(0x7C00000000000005ull, 0x7C00000000000005ull, &flags));
    EXPECT_EQ(1, bid64QuietNotEqual(0x7C00000000000005ull, 0x7C00000000000005ull, &flags));
    EXPECT_EQ(0, bid32QuietEqual(0x7C000005u, 0x7C000005u, &flags));
    EXPECT_EQ(1, bid32QuietNotEqual(0x7C000005u, 0x7C000005u, &flags));
    EXPECT_EQ(0, flags);
}

namespace {

// 10^5 random pairs of the width from Python, weighted to cohort members,
// near-equal values and the exponent differences around the width's
// precision; each line holds x, y, the outcome and whether a signalling NaN
// is involved.
std::vector<std::vector<std::string>> randomPairs(int width)
{
    return decimal_test::runJudge("W = " + std::to_string(width) + R"(
import random
f = J.FORMATS[W]
p = {32: 7, 64: 16}[W]
emax = {32: 191, 64: 767}[W]
rng = random.Random(5000 + W)
def fin(sign, c, e): return J.write(W, sign, c, e)
def rc(digits): return rng.randrange(10**(digits - 1), 10**digits)
for _ in range(100000):
    kind = rng.randrange(10)
    s1 = rng.getrandbits(1)
    s2 = s1 if rng.random() < 0.7 else 1 - s1
    e = rng.randrange(0, emax + 1)
    if kind == 0:      # one exponent
        x, y = fin(s1, rc(rng.randint(1, p)), e), fin(s2, rc(rng.randint(1, p)), e)
    elif kind in (1, 2, 3):  # cohorts and neighbours, at any distance or around p - 1 and p
        d = rng.randint(1, p - 1) if kind == 1 else rng.choice((p - 2, p - 1, p, p + 1))
        d = min(d, emax)
        c = rc(rng.randint(1, max(1, p - d)))
        big = c * 10**d
        small = big + rng.choice((0, 0, 1, -1)) if big < 10**p else rc(p)
        small = max(1, min(small, 10**p - 1))
        e0 = rng.randrange(0, emax + 1 - d)
        x, y = fin(s1, c, e0 + d), fin(s2, small, e0)
    elif kind == 4:    # zeros and non-canonical zeros
        lf = W - 3 - f['ebits']  # the large form's coefficient field: 2^(lf + 2) + field >= 10^p
        noncanonical = (s1 << (W - 1)) | (3 << (W - 3)) | (e << lf) | rng.randrange(10**p - 2**(lf + 2), 2**lf)
        zero = rng.choice([fin(s1, 0, e), noncanonical])
        y = rng.choice([fin(s2, 0, rng.randrange(emax + 1)), fin(s2, rc(rng.randint(1, p)), e)])
        x = zero
    elif kind == 5:    # infinities with stray bits
        x = (s1 << (W - 1)) | (0x1E << (W - 6)) | rng.getrandbits(W - 6)
        y = rng.choice([(s2 << (W - 1)) | (0x1E << (W - 6)) | rng.getrandbits(W - 6), fin(s2, rc(p), emax)])
    elif kind == 6:    # NaNs of both kinds with any payload
        nan = (s1 << (W - 1)) | (0x1F << (W - 6)) | rng.getrandbits(W - 6)
        other = rng.choice([fin(s2, rc(5), e), nan ^ 1])
        x, y = (nan, other) if rng.random() < 0.5 else (other, nan)
    elif kind == 7:    # any bits
        x, y = rng.getrandbits(W), rng.getrandbits(W)
    else:              # anything finite
        x = fin(s1, rc(rng.randint(1, p)), rng.randrange(emax + 1))
        y = fin(s2, rc(rng.randint(1, p)), rng.randrange(emax + 1))
    a, b = J.to_decimal(W, x), J.to_decimal(W, y)
    if a.is_nan() or b.is_nan():
        outcome = 3
    else:
        outcome = int(a.compare(b)) + 1
    print('%x %x %d %d' % (x, y, outcome, int(a.is_snan() or b.is_snan())))
)");
}

// The GCC operators ==, !=, <, <=, >, >= by outcome.
const int k_GCC_ANSWERS[6][4] = {
    {0, 1, 0, 0}, {1, 0, 1, 1}, {1, 0, 0, 0}, {1, 1, 0, 0}, {0, 0, 1, 0}, {0, 1, 1, 0},
};

int gccCompare(Bid64 x, Bid64 y, int op, int* invalid) { return qvGccCompare64(x, y, op, invalid); }
int gccCompare(Bid32 x, Bid32 y, int op, int* invalid) { return qvGccCompare32(x, y, op, invalid); }

template <typename Word>
void checkRandomPairs(int width)
{
    const auto lines = randomPairs(width);
    ASSERT_EQ(100000u, lines.size());
    int gccMismatches = 0;
    for (const auto& line : lines) {
        ASSERT_EQ(4u, line.size());
        const Word x = static_cast<Word>(decimal_test::hex(line[0]));
        const Word y = static_cast<Word>(decimal_test::hex(line[1]));
        const Outcome outcome = static_cast<Outcome>(std::stoi(line[2]));
        const bool snan = line[3] == "1";
        expectOutcome(x, y, outcome, snan, line[0] + " ? " + line[1]);
        for (int op = QV_GCC_EQ; op <= QV_GCC_GE; ++op) {
            int invalid = -1;
            const int answer = gccCompare(x, y, op, &invalid);
            if ((answer != k_GCC_ANSWERS[op][outcome] || invalid != (snan ? 1 : 0)) && ++gccMismatches <= 10) {
                ADD_FAILURE() << "GCC operator " << op << " on " << line[0] << " ? " << line[1] << " answered "
                              << answer << " invalid " << invalid << ", Python's outcome " << outcome;
            }
        }
    }
    EXPECT_EQ(0, gccMismatches);
}

}  // namespace

TEST(DecimalComparisonWidthsTest, RandomPairs64AgainstPythonAndGcc) { checkRandomPairs<Bid64>(64); }

TEST(DecimalComparisonWidthsTest, RandomPairs32AgainstPythonAndGcc) { checkRandomPairs<Bid32>(32); }

}  // namespace qvlink::foundation::decimalComparisonWidthsTest
