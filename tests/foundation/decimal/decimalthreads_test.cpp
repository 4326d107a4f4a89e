#include "foundation/decimal/decimalcomparison.h"
#include "foundation/decimal/decimalencoding.h"

#include "testing/decimalroundingmodeguard.h"

#include <gtest/gtest.h>

#include <thread>

using namespace qvlink::foundation;

// The rounding mode belongs to the thread: a new thread starts at
// DEC_ROUND_NEAREST_EVEN while the test thread holds another mode, and its
// own change does not reach the test thread.
TEST(DecimalThreadsTest, RoundingModeIsPerThread)
{
    EXPECT_EQ(DEC_ROUND_NEAREST_EVEN, decimalRoundingMode);
    testing_support::DecimalRoundingModeGuard guard(DEC_ROUND_UPWARD);
    EXPECT_EQ(DEC_ROUND_UPWARD, decimalRoundingMode);
    unsigned seen = 99;
    std::thread other([&seen] {
        seen = decimalRoundingMode;
        decimalRoundingMode = DEC_ROUND_TOWARD_ZERO;
    });
    other.join();
    EXPECT_EQ(DEC_ROUND_NEAREST_EVEN, seen);
    EXPECT_EQ(DEC_ROUND_UPWARD, decimalRoundingMode);
}

TEST(DecimalThreadsTest, GuardRestoresTheMode)
{
    {
        testing_support::DecimalRoundingModeGuard guard(DEC_ROUND_DOWNWARD);
        EXPECT_EQ(DEC_ROUND_DOWNWARD, decimalRoundingMode);
    }
    EXPECT_EQ(DEC_ROUND_NEAREST_EVEN, decimalRoundingMode);
}

// Comparisons on many threads at once, each with its own flag word.
TEST(DecimalThreadsTest, ComparisonsRunOnManyThreads)
{
    const Bid128 one = {1, 0x3040000000000000ull};
    const Bid128 ten = {10, 0x3040000000000000ull};
    const Bid128 signaling = {0, 0x7E00000000000000ull};
    std::thread threads[4];
    int results[4] = {};
    int flags[4] = {};
    for (int t = 0; t < 4; ++t) {
        threads[t] = std::thread([&, t] {
            for (int i = 0; i < 10000; ++i) {
                results[t] += bid128QuietLess(one, ten, &flags[t]);
                bid128QuietEqual(one, t % 2 ? signaling : ten, &flags[t]);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(10000, results[t]);
        EXPECT_EQ(t % 2 ? DEC_FLAG_INVALID : 0, flags[t]);
    }
}
