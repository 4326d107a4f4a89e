#include "foundation/decimal/directedrounding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

using namespace qvlink::foundation;

namespace directedrounding_test {
namespace {

constexpr std::uint64_t k_SIGN = 0x8000000000000000ull;

Bid128 finite(bool negative, std::uint64_t high, std::uint64_t low)
{
    return {low, (negative ? k_SIGN : 0) | high};
}

// Each indicator alone, and none.
constexpr RoundingIndicators k_EXACT = {0, 0, 0, 0};
constexpr RoundingIndicators k_MIDPOINT_ROUNDED_UP = {1, 0, 0, 0};
constexpr RoundingIndicators k_MIDPOINT_ROUNDED_DOWN = {0, 1, 0, 0};
constexpr RoundingIndicators k_INEXACT_ROUNDED_DOWN = {0, 0, 1, 0};
constexpr RoundingIndicators k_INEXACT_ROUNDED_UP = {0, 0, 0, 1};

// Where the exact magnitude lay relative to the nearest-even result R, for
// each indicator (R even on a midpoint).
struct Indicator {
    const char* name;
    RoundingIndicators indicators;
    double offset;  // exact magnitude - R
};

const Indicator k_INDICATORS[] = {
    {"exact", k_EXACT, 0.0},
    {"inexactRoundedDown", k_INEXACT_ROUNDED_DOWN, 0.25},
    {"inexactRoundedUp", k_INEXACT_ROUNDED_UP, -0.25},
    {"midpointRoundedUp", k_MIDPOINT_ROUNDED_UP, -0.5},
    {"midpointRoundedDown", k_MIDPOINT_ROUNDED_DOWN, 0.5},
};

// The exact value rounded to an integer in each direction.
double roundInMode(double v, unsigned mode)
{
    switch (mode) {
      case DEC_ROUND_NEAREST_EVEN: return std::nearbyint(v);  // the default FP mode ties to even
      case DEC_ROUND_DOWNWARD: return std::floor(v);
      case DEC_ROUND_UPWARD: return std::ceil(v);
      case DEC_ROUND_TOWARD_ZERO: return std::trunc(v);
      default: return std::round(v);  // ties away from zero
    }
}

}  // namespace

// Every mode, sign and indicator on an ordinary coefficient: the corrected
// result is the exact value rounded in the mode.
TEST(DirectedRoundingTest, ModeSignAndIndicator)
{
    const std::uint64_t r = 1000;
    for (unsigned mode = 0; mode <= 4; ++mode) {
        for (const bool negative : {false, true}) {
            for (const Indicator& ind : k_INDICATORS) {
                SCOPED_TRACE("mode " + std::to_string(mode) + (negative ? " negative " : " positive ") + ind.name);
                const double exact = (negative ? -1.0 : 1.0) * (static_cast<double>(r) + ind.offset);
                const double expected = std::fabs(roundInMode(exact, mode));
                Bid128 result = finite(negative, 0, r);
                int flags = DEC_FLAG_DIVIDE_BY_ZERO;
                fixDirectedRounding128(mode, ind.indicators, -2, &result, &flags);
                EXPECT_EQ(static_cast<std::uint64_t>(expected), result.low);
                EXPECT_EQ((negative ? k_SIGN : 0) | (6174ull << 49), result.high);
                EXPECT_EQ(DEC_FLAG_DIVIDE_BY_ZERO | (ind.offset != 0.0 ? DEC_FLAG_INEXACT : 0), flags);
            }
        }
    }
}

// Crossing a power of ten: 10^34 becomes 10^33 with the exponent one
// higher; 10^33 - 1 becomes 10^34 - 1 one lower, except at the smallest
// exponent, where it stays and underflows.
TEST(DirectedRoundingTest, PowerOfTenBoundaries)
{
    // 10^34 - 1 rounded up under ROUND_UPWARD.
    Bid128 result = finite(false, 0x0001ED09BEAD87C0ull, 0x378D8E63FFFFFFFFull);
    int flags = 0;
    fixDirectedRounding128(DEC_ROUND_UPWARD, k_INEXACT_ROUNDED_DOWN, 10, &result, &flags);
    EXPECT_EQ((6187ull << 49) | 0x0000314DC6448D93ull, result.high);
    EXPECT_EQ(0x38C15B0A00000000ull, result.low);
    EXPECT_EQ(DEC_FLAG_INEXACT, flags);

    // 10^33 rounded toward zero, above the smallest exponent.
    result = finite(true, 0x0000314DC6448D93ull, 0x38C15B0A00000000ull);
    flags = 0;
    fixDirectedRounding128(DEC_ROUND_TOWARD_ZERO, k_INEXACT_ROUNDED_UP, -6175, &result, &flags);
    EXPECT_EQ(k_SIGN | (0ull << 49) | 0x0001ED09BEAD87C0ull, result.high);
    EXPECT_EQ(0x378D8E63FFFFFFFFull, result.low);
    EXPECT_EQ(DEC_FLAG_INEXACT, flags);

    // The same at the smallest exponent: a subnormal, with underflow.
    result = finite(false, 0x0000314DC6448D93ull, 0x38C15B0A00000000ull);
    flags = 0;
    fixDirectedRounding128(DEC_ROUND_DOWNWARD, k_MIDPOINT_ROUNDED_UP, -6176, &result, &flags);
    EXPECT_EQ(0x0000314DC6448D93ull, result.high);
    EXPECT_EQ(0x38C15B09FFFFFFFFull, result.low);
    EXPECT_EQ(DEC_FLAG_INEXACT | DEC_FLAG_UNDERFLOW, flags);
}

// An exponent above 6111: infinity, or the largest finite magnitude when
// the mode rounds that sign's magnitude toward zero; 0x28 either way.
TEST(DirectedRoundingTest, OverflowResultsByModeAndSign)
{
    const std::uint64_t infinity = 0x7800000000000000ull;
    const std::uint64_t largestHigh = 0x5FFFED09BEAD87C0ull;
    const std::uint64_t largestLow = 0x378D8E63FFFFFFFFull;
    struct Row {
        unsigned mode;
        bool toInfinityPositive;
        bool toInfinityNegative;
    };
    const Row rows[] = {
        {DEC_ROUND_NEAREST_EVEN, true, true}, {DEC_ROUND_DOWNWARD, false, true}, {DEC_ROUND_UPWARD, true, false},
        {DEC_ROUND_TOWARD_ZERO, false, false}, {DEC_ROUND_NEAREST_AWAY, true, true},
    };
    for (const Row& row : rows) {
        for (const bool negative : {false, true}) {
            SCOPED_TRACE("mode " + std::to_string(row.mode) + (negative ? " negative" : " positive"));
            // 10^34 - 1 rounded up in the mode's own direction, or left alone.
            Bid128 result = finite(negative, 0x0001ED09BEAD87C0ull, 0x378D8E63FFFFFFFFull);
            int flags = DEC_FLAG_DIVIDE_BY_ZERO;
            fixDirectedRounding128(row.mode, k_EXACT, 6112, &result, &flags);
            const bool toInfinity = negative ? row.toInfinityNegative : row.toInfinityPositive;
            const std::uint64_t sign = negative ? k_SIGN : 0;
            EXPECT_EQ(sign | (toInfinity ? infinity : largestHigh), result.high);
            EXPECT_EQ(toInfinity ? 0 : largestLow, result.low);
            EXPECT_EQ(DEC_FLAG_DIVIDE_BY_ZERO | 0x28, flags);
        }
    }
    // A carry out of the largest exponent overflows too.
    Bid128 result = finite(false, 0x0001ED09BEAD87C0ull, 0x378D8E63FFFFFFFFull);
    int flags = 0;
    fixDirectedRounding128(DEC_ROUND_UPWARD, k_INEXACT_ROUNDED_DOWN, 6111, &result, &flags);
    EXPECT_EQ(infinity, result.high);
    EXPECT_EQ(0x28, flags);
}

}  // namespace directedrounding_test
