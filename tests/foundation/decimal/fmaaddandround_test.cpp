#include "foundation/decimal/fmaaddandround.h"

#include "testing/decimalroundingmodeguard.h"

#include "tests/foundation/decimal/fma_testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace qvlink::foundation;
using namespace decimal_test;

namespace fmaaddandround_test {
namespace {

constexpr std::uint64_t k_SIGN = 0x8000000000000000ull;
// 10^33 and 10^34 - 1, low word first.
constexpr std::uint64_t k_TEN_TO_33[2] = {0x38C15B0A00000000ull, 0x0000314DC6448D93ull};
constexpr std::uint64_t k_NINES_34[2] = {0x378D8E63FFFFFFFFull, 0x0001ED09BEAD87C0ull};

RoundingIndicators make(Indicator i)
{
    RoundingIndicators r{};
    switch (i) {
      case e_MIDPOINT_UP: r.midpointRoundedUp = 1; break;
      case e_MIDPOINT_DOWN: r.midpointRoundedDown = 1; break;
      case e_INEXACT_DOWN: r.inexactRoundedDown = 1; break;
      case e_INEXACT_UP: r.inexactRoundedUp = 1; break;
      default: break;
    }
    return r;
}


Uint256 words(std::uint64_t low, std::uint64_t high = 0) { return {{low, high, 0, 0}}; }

struct Sum {
    Bid128 result;
    int flags;
    Indicator indicator;
};

Sum addAndRound(int qA, int qB, int eB, int d, bool negativeA, bool negativeB, const std::uint64_t* a, Uint256 b,
                unsigned mode)
{
    testing_support::DecimalRoundingModeGuard guard(mode);
    RoundingIndicators r{};
    Sum s;
    s.flags = DEC_FLAG_DIVIDE_BY_ZERO;
    addAndRound128(qA, qB, eB, d, 34, negativeA ? k_SIGN : 0, negativeB ? k_SIGN : 0, a, b, mode, &r, &s.flags,
                   &s.result);
    s.indicator = indicatorOf(r);
    return s;
}

std::uint64_t biased(int e) { return static_cast<std::uint64_t>(e + 6176) << 49; }

}  // namespace

// The two roundings' indicators, F and G, combined: the coefficient move
// and the one indicator left, row by row in the order they are tried.
TEST(FmaAddAndRoundTest, CombinationOfTwoRoundings)
{
    struct Row {
        Indicator first;
        Indicator second;
        int move;
        Indicator final;
    };
    const Row rows[] = {
        {e_INEXACT_UP, e_MIDPOINT_UP, -1, e_INEXACT_DOWN},  {e_MIDPOINT_UP, e_MIDPOINT_UP, -1, e_INEXACT_DOWN},
        {e_INEXACT_DOWN, e_MIDPOINT_DOWN, 1, e_INEXACT_UP}, {e_MIDPOINT_DOWN, e_MIDPOINT_DOWN, 1, e_INEXACT_UP},
        {e_INEXACT_UP, e_MIDPOINT_DOWN, 0, e_INEXACT_DOWN}, {e_INEXACT_DOWN, e_MIDPOINT_UP, 0, e_INEXACT_UP},
        {e_INEXACT_UP, e_EXACT, 0, e_INEXACT_UP},           {e_MIDPOINT_DOWN, e_EXACT, 0, e_INEXACT_DOWN},
        {e_EXACT, e_MIDPOINT_UP, 0, e_MIDPOINT_UP},         {e_EXACT, e_EXACT, 0, e_EXACT},
        {e_INEXACT_UP, e_INEXACT_DOWN, 0, e_INEXACT_DOWN},  {e_MIDPOINT_DOWN, e_INEXACT_UP, 0, e_INEXACT_UP},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.first) + " then " + std::to_string(row.second));
        RoundingIndicators second = make(row.second);
        EXPECT_EQ(row.move, combineRoundings(make(row.first), &second));
        EXPECT_EQ(row.final, indicatorOf(second));
    }
}

// Re-rounding to the smallest exponent: x < q with a carry keeps
// 10^(q - x); x = q gives 0, 0 or 1 against half a unit; x > q gives 0; and
// the earlier rounding is combined in.
TEST(FmaAddAndRoundTest, ReroundingToTheSmallestExponent)
{
    struct Row {
        std::uint64_t c;
        int q;
        int x;
        Indicator before;
        std::uint64_t expected;
        Indicator after;
    };
    const Row rows[] = {
        {996, 3, 1, e_EXACT, 100, e_INEXACT_UP},        // carry: 10^(q - x), not 10^(q - x - 1)
        {1234, 4, 2, e_EXACT, 12, e_INEXACT_DOWN},
        {1250, 4, 2, e_EXACT, 12, e_MIDPOINT_DOWN},
        {1250, 4, 2, e_INEXACT_DOWN, 13, e_INEXACT_UP},  // the exact value lay above the tie
        {1350, 4, 2, e_INEXACT_UP, 13, e_INEXACT_DOWN},  // ... below it
        {4, 1, 1, e_EXACT, 0, e_INEXACT_DOWN},
        {5, 1, 1, e_EXACT, 0, e_MIDPOINT_DOWN},
        {5, 1, 1, e_INEXACT_DOWN, 1, e_INEXACT_UP},
        {5, 1, 1, e_INEXACT_UP, 0, e_INEXACT_DOWN},
        {6, 1, 1, e_EXACT, 1, e_INEXACT_UP},
        {999, 3, 4, e_EXACT, 0, e_INEXACT_DOWN},
        {999, 3, 4000, e_INEXACT_UP, 0, e_INEXACT_DOWN},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.c) + " dropping " + std::to_string(row.x));
        Uint256 c = words(row.c);
        RoundingIndicators r = make(row.before);
        roundToMinimumExponent128(&c, row.q, row.x, &r);
        EXPECT_EQ(row.expected, c.w[0]);
        EXPECT_EQ(0u, c.w[1] | c.w[2] | c.w[3]);
        EXPECT_EQ(row.after, indicatorOf(r));
    }
    // A 34-digit coefficient: 34 nines dropping 2 carries to 10^32.
    Uint256 c = words(k_NINES_34[0], k_NINES_34[1]);
    RoundingIndicators r{};
    roundToMinimumExponent128(&c, 34, 2, &r);
    const Uint256 tenTo32 = words(0x85ACEF8100000000ull, 0x000004EE2D6D415Bull);
    EXPECT_EQ(0, compareWords<4>(c.w, tenTo32.w));
    EXPECT_EQ(e_INEXACT_UP, indicatorOf(r));
}

// An exact cancellation is +0 at max(eB, -6176), -0 in DOWNWARD, with no
// flag and no indicator; otherwise the larger magnitude gives the sign.
TEST(FmaAddAndRoundTest, CancellationAndSign)
{
    const std::uint64_t five[2] = {5, 0};
    for (unsigned mode = 0; mode < 5; ++mode) {
        for (const int eB : {0, -6200, 6111}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + " eB " + std::to_string(eB));
            const Sum s = addAndRound(1, 1, eB, 0, false, true, five, words(5), mode);
            const int e = eB < -6176 ? -6176 : eB;
            EXPECT_EQ((mode == DEC_ROUND_DOWNWARD ? k_SIGN : 0) | biased(e), s.result.high);
            EXPECT_EQ(0u, s.result.low);
            EXPECT_EQ(DEC_FLAG_DIVIDE_BY_ZERO, s.flags);
            EXPECT_EQ(e_EXACT, s.indicator);
        }
    }
    const std::uint64_t seven[2] = {7, 0};
    const std::uint64_t nine[2] = {9, 0};
    Sum s = addAndRound(1, 1, 3, 0, false, true, seven, words(9), DEC_ROUND_NEAREST_EVEN);
    EXPECT_EQ(k_SIGN | biased(3), s.result.high);
    EXPECT_EQ(2u, s.result.low);
    s = addAndRound(1, 1, 3, 0, false, true, nine, words(7), DEC_ROUND_NEAREST_EVEN);
    EXPECT_EQ(biased(3), s.result.high);
    EXPECT_EQ(2u, s.result.low);
    // B's last digit below A's: 9 * 10 - 7 at eB = 3.
    s = addAndRound(1, 1, 3, -1, true, false, nine, words(7), DEC_ROUND_NEAREST_EVEN);
    EXPECT_EQ(k_SIGN | biased(3), s.result.high);
    EXPECT_EQ(83u, s.result.low);
    EXPECT_EQ(DEC_FLAG_DIVIDE_BY_ZERO, s.flags);
}

// 10^33 * 10 + 45: 35 digits ending in 5 with the even 10^33 + 4 below.
TEST(FmaAddAndRoundTest, TieBetweenThirtyFiveDigits)
{
    struct Row {
        unsigned mode;
        bool negative;
        std::uint64_t last;
    };
    const Row rows[] = {
        {DEC_ROUND_NEAREST_EVEN, false, 4}, {DEC_ROUND_NEAREST_AWAY, false, 5}, {DEC_ROUND_UPWARD, false, 5},
        {DEC_ROUND_DOWNWARD, false, 4},     {DEC_ROUND_TOWARD_ZERO, false, 4},  {DEC_ROUND_UPWARD, true, 4},
        {DEC_ROUND_DOWNWARD, true, 5},      {DEC_ROUND_NEAREST_AWAY, true, 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("mode " + std::to_string(row.mode) + (row.negative ? " negative" : " positive"));
        const Sum s = addAndRound(34, 2, -7, -33, row.negative, row.negative, k_TEN_TO_33, words(45), row.mode);
        EXPECT_EQ((row.negative ? k_SIGN : 0) | biased(-6) | k_TEN_TO_33[1], s.result.high);
        EXPECT_EQ(k_TEN_TO_33[0] + row.last, s.result.low);
        EXPECT_EQ(DEC_FLAG_DIVIDE_BY_ZERO | DEC_FLAG_INEXACT, s.flags);
        EXPECT_EQ(e_MIDPOINT_DOWN, s.indicator);
    }
}

// The bottom of the range: 5 * 10^33 at exponent -6210 after a 34-digit
// rounding that went down, went up, or was exact; a 35-digit sum carrying
// up to exactly 10^33 * 10^-6176 is tiny.
TEST(FmaAddAndRoundTest, BelowTheNormalRange)
{
    const std::uint64_t fiveTo33[2] = {0x1BC6C73200000000ull, 0x0000F684DF56C3E0ull};  // 5 * 10^33
    const std::uint64_t fourTo33[2] = {0xE3056C2800000000ull, 0x0000C5371912364Cull};  // 4 * 10^33
    const Uint256 tenTo34 = words(0x378D8E6400000000ull, 0x0001ED09BEAD87C0ull);
    const int underflow = DEC_FLAG_DIVIDE_BY_ZERO | DEC_FLAG_UNDERFLOW | DEC_FLAG_INEXACT;
    // 5 * 10^34 + 1 at -6211: rounded down to 5 * 10^33 at -6210.
    Sum s = addAndRound(34, 1, -6211, -34, false, false, fiveTo33, words(1), DEC_ROUND_NEAREST_EVEN);
    EXPECT_EQ(biased(-6176), s.result.high);
    EXPECT_EQ(1u, s.result.low);
    EXPECT_EQ(underflow, s.flags);
    EXPECT_EQ(e_INEXACT_UP, s.indicator);
    // 5 * 10^34 - 1: rounded up to it.
    s = addAndRound(34, 1, -6211, -34, true, false, fiveTo33, words(1), DEC_ROUND_NEAREST_EVEN);
    EXPECT_EQ(k_SIGN | biased(-6176), s.result.high);
    EXPECT_EQ(0u, s.result.low);
    EXPECT_EQ(underflow, s.flags);
    EXPECT_EQ(e_INEXACT_DOWN, s.indicator);
    // 4 * 10^34 + 10^34: exactly 5 * 10^34.
    s = addAndRound(34, 35, -6211, 0, false, false, fourTo33, tenTo34, DEC_ROUND_NEAREST_EVEN);
    EXPECT_EQ(biased(-6176), s.result.high);
    EXPECT_EQ(0u, s.result.low);
    EXPECT_EQ(underflow, s.flags);
    EXPECT_EQ(e_MIDPOINT_DOWN, s.indicator);
    // ... and away from the tie in NEAREST_AWAY: the smallest subnormal.
    s = addAndRound(34, 35, -6211, 0, false, false, fourTo33, tenTo34, DEC_ROUND_NEAREST_AWAY);
    EXPECT_EQ(1u, s.result.low);
    EXPECT_EQ(underflow, s.flags);

    // (10^34 - 1) * 10 + 9 = 10^35 - 1 at -6178 rounds up to 10^33 at -6176.
    s = addAndRound(34, 1, -6178, -34, false, false, k_NINES_34, words(9), DEC_ROUND_NEAREST_EVEN);
    EXPECT_EQ(biased(-6176) | k_TEN_TO_33[1], s.result.high);
    EXPECT_EQ(k_TEN_TO_33[0], s.result.low);
    EXPECT_EQ(underflow, s.flags);
    EXPECT_EQ(e_INEXACT_UP, s.indicator);
    // One position higher the same digits are normal.
    s = addAndRound(34, 1, -6177, -34, false, false, k_NINES_34, words(9), DEC_ROUND_NEAREST_EVEN);
    EXPECT_EQ(DEC_FLAG_DIVIDE_BY_ZERO | DEC_FLAG_INEXACT, s.flags);
}

// 34 digits at exponent 6112: infinity in NEAREST_EVEN (no indicator), the
// largest finite magnitude in TOWARD_ZERO; 0x28 both, either sign.
TEST(FmaAddAndRoundTest, Overflow)
{
    const std::uint64_t a[2] = {k_TEN_TO_33[0] + 1, k_TEN_TO_33[1]};
    for (const bool negative : {false, true}) {
        const std::uint64_t sign = negative ? k_SIGN : 0;
        // (10^33 + 1) * 10 + 2 at 6111 rounds to 10^33 + 1 at 6112.
        Sum s = addAndRound(34, 1, 6111, -34, negative, negative, a, words(2), DEC_ROUND_NEAREST_EVEN);
        EXPECT_EQ(sign | 0x7800000000000000ull, s.result.high);
        EXPECT_EQ(0u, s.result.low);
        EXPECT_EQ(DEC_FLAG_DIVIDE_BY_ZERO | 0x28, s.flags);
        EXPECT_EQ(e_EXACT, s.indicator);
        s = addAndRound(34, 1, 6111, -34, negative, negative, a, words(2), DEC_ROUND_TOWARD_ZERO);
        EXPECT_EQ(sign | 0x5FFFED09BEAD87C0ull, s.result.high);
        EXPECT_EQ(0x378D8E63FFFFFFFFull, s.result.low);
        EXPECT_EQ(DEC_FLAG_DIVIDE_BY_ZERO | 0x28, s.flags);
        EXPECT_EQ(e_INEXACT_DOWN, s.indicator);
    }
}

}  // namespace fmaaddandround_test
