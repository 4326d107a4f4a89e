/*
 * Checks the arithmetic, order and printed form of TimeInterval, a value of seconds and
 * nanoseconds. Constructors, setInterval, addInterval and addSeconds must all leave one normal
 * form: the nanoseconds stay below one second in magnitude, and the two parts never have opposite
 * signs. The ordering test builds on this form, since comparing seconds first and nanoseconds
 * second is right only when each value has a single representation.
 */
#include "foundation/time/timeinterval.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>

namespace qvlink::foundation {
namespace {

// Holds raw parts with no normalisation, so it can carry out-of-range input as well as the
// expected result.
struct Pair {
    std::int64_t seconds;
    std::int32_t nanoseconds;
};

void expectInterval(const TimeInterval& value, Pair expected)
{
    EXPECT_EQ(value.seconds(), expected.seconds);
    EXPECT_EQ(value.nanoseconds(), expected.nanoseconds);
}

TEST(TimeIntervalTest, DefaultIsZero)
{
    expectInterval(TimeInterval(), {0, 0});
    EXPECT_EQ(TimeInterval(0.0), TimeInterval());
}

TEST(TimeIntervalTest, SetIntervalNormalises)
{
    struct Case {
        Pair input;
        Pair expected;
    } cases[] = {
        {{0, 1500000000}, {1, 500000000}},
        {{0, -1500000000}, {-1, -500000000}},
        {{2, -1}, {1, 999999999}},
        {{-2, 1}, {-1, -999999999}},
        {{0, 999999999}, {0, 999999999}},
        {{0, -999999999}, {0, -999999999}},
        {{0, 2000000000}, {2, 0}},
        {{1, -2000000000}, {-1, 0}},
        {{-1, 2000000000}, {1, 0}},
        {{5, 0}, {5, 0}},
        {{0, 0}, {0, 0}},
    };
    // For 2 s and -1 ns the total is 1999999999 ns, so one second is borrowed to give 1 and
    // 999999999. For -2 s and 1 ns the mirror case gives -1 and -999999999.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.input.seconds << ", " << c.input.nanoseconds);
        // Starts from a non-zero value to show that setInterval replaces the old parts and does
        // not add to them.
        TimeInterval value(7, 7);
        value.setInterval(c.input.seconds, c.input.nanoseconds);
        expectInterval(value, c.expected);
        expectInterval(TimeInterval(c.input.seconds, c.input.nanoseconds), c.expected);
    }
}

TEST(TimeIntervalTest, FromDoubleRoundsHalfAwayFromZeroAndCarries)
{
    struct Case {
        double input;
        Pair expected;
    } cases[] = {
        {1.0000000004, {1, 0}},
        {1.0000000005, {1, 1}},
        {-0.25, {0, -250000000}},
        {0.9999999996, {1, 0}},
        {-0.9999999996, {-1, 0}},
        {2.5, {2, 500000000}},
        {-1.5, {-1, -500000000}},
        {0.0, {0, 0}},
        {-3.0, {-3, 0}},
        {86400.000001, {86400, 1000}},
    };
    // Rounding can reach a full second: 0.9999999996 rounds to 1000000000 ns, which must carry to
    // 1 and 0 and not stay in the nanoseconds.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        expectInterval(TimeInterval(c.input), c.expected);
    }
}

TEST(TimeIntervalTest, AddIntervalAndAddSecondsKeepTheSignRule)
{
    TimeInterval a(0, 1);
    EXPECT_EQ(&a.addInterval(0, 999999999), &a);
    expectInterval(a, {1, 0});

    TimeInterval b(0, 500000000);
    b.addInterval(-1, 0);
    expectInterval(b, {0, -500000000});

    // A difference is formed by adding the negated parts.
    TimeInterval deadline(10, 100);
    const TimeInterval now(12, 300);
    // 10 s 100 ns less 12 s 300 ns is -2 s -200 ns; both parts are negative, as the sign rule
    // asks.
    deadline.addInterval(-now.seconds(), -now.nanoseconds());
    expectInterval(deadline, {-2, -200});

    // Nanosecond sums beyond 32 bits are formed in 64 bits.
    TimeInterval c(0, 999999999);
    // The first call gives 1 and 999999998, the second 2 and 999999997. Chaining works because
    // addInterval returns the object itself.
    c.addInterval(0, 999999999).addInterval(0, 999999999);
    expectInterval(c, {2, 999999997});
    TimeInterval d;
    // This argument alone is larger than a 32-bit integer can hold.
    d.addInterval(0, 5000000000LL);
    expectInterval(d, {5, 0});

    TimeInterval e(0, 500000000);
    EXPECT_EQ(&e.addSeconds(-1), &e);
    expectInterval(e, {0, -500000000});

    TimeInterval f(-1, -200000000);
    // The sum of 3 and -1 s leaves 2 s with -200000000 ns, so a second is borrowed to make both
    // parts positive.
    f.addSeconds(3);
    expectInterval(f, {1, 800000000});

    TimeInterval g(1, 1);
    g.addSeconds(-1);
    expectInterval(g, {0, 1});
}

TEST(TimeIntervalTest, OrderIsLexicographic)
{
    // The values must stay strictly ascending with no duplicates, because the loops take the
    // positions i and j as the expected order. Note that -1 s -1 ns comes before -1 s.
    const TimeInterval ordered[] = {
        TimeInterval(-2, 0),          TimeInterval(-1, -1),   TimeInterval(-1, 0),
        TimeInterval(0, -999999999),  TimeInterval(0, -1),    TimeInterval(0, 0),
        TimeInterval(0, 1),           TimeInterval(0, 999999999), TimeInterval(1, 0),
        TimeInterval(1, 1),
    };
    const int n = sizeof ordered / sizeof ordered[0];
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            SCOPED_TRACE(::testing::Message() << ordered[i] << " vs " << ordered[j]);
            EXPECT_EQ(ordered[i] < ordered[j], i < j);
            EXPECT_EQ(ordered[i] <= ordered[j], i <= j);
            EXPECT_EQ(ordered[i] > ordered[j], i > j);
            EXPECT_EQ(ordered[i] >= ordered[j], i >= j);
            EXPECT_EQ(ordered[i] == ordered[j], i == j);
            EXPECT_EQ(ordered[i] != ordered[j], i != j);
        }
    }
}

TEST(TimeIntervalTest, PrintForms)
{
    struct Case {
        TimeInterval value;
        int level;
        int spacesPerLevel;
        const char* expected;
    } cases[] = {
        {TimeInterval(0, -500000000), 2, 4, "        (0, -500000000)\n"},
        {TimeInterval(5, 250000000), 0, 4, "(5, 250000000)\n"},
        {TimeInterval(5, 250000000), 1, -3, "   (5, 250000000)"},
        {TimeInterval(5, 250000000), 3, 0, "(5, 250000000)\n"},
        {TimeInterval(-1, -500000000), -1, 4, "(-1, -500000000)\n"},
    };
    // The indent is level times the magnitude of spacesPerLevel: 2 * 4 gives 8 spaces. A negative
    // spacesPerLevel drops the newline, so 1 and -3 give 3 spaces and no line end. At level -1 no
    // indent is written.
    for (const auto& c : cases) {
        std::ostringstream out;
        EXPECT_EQ(&c.value.print(out, c.level, c.spacesPerLevel), &out);
        EXPECT_EQ(out.str(), c.expected);
    }
    std::ostringstream out;
    out << TimeInterval(0, -500000000);
    EXPECT_EQ(out.str(), "(0, -500000000)");
}

}  // namespace
}  // namespace qvlink::foundation
