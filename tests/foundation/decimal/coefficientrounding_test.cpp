/*
 * Checks four routines that drop x decimal digits from a q-digit coefficient of one to four 64-bit
 * words, rounding to nearest with ties to even. Both tests go through one helper, which picks the
 * routine by word count and gathers the result, the carry, the indications and the input words
 * after the call. A short table pins chosen cases by hand, then a Python script computes thousands
 * more with exact integers. The tests also fix which indications a call must leave unwritten, so
 * callers have to preset them.
 */
#include "foundation/decimal/coefficientrounding.h"

#include "tests/foundation/decimal/decimal_testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace qvlink::foundation;

namespace {

// Indications are preset to this value so that the test sees which ones a
// call writes.
constexpr int k_UNTOUCHED = -1;

struct Outcome {
    std::vector<std::uint64_t> result;
    std::vector<std::uint64_t> coefficientAfter;
    // Both outcomes are compared with 0 or 1, so a call that left the carry unwritten would fail
    // on the preset value.
    int incrementExponent = k_UNTOUCHED;
    RoundingIndicators indicators = {k_UNTOUCHED, k_UNTOUCHED, k_UNTOUCHED, k_UNTOUCHED};
};

// Runs the form of `words` words on C (words, least significant first).
Outcome round(int words, int q, int x, const std::vector<std::uint64_t>& c)
{
    Outcome o;
    // Filled with a nonzero pattern so that a result word the routine forgets to write, such as a
    // high word that should be zero, shows up in the comparison.
    o.result.assign(words, 0xDEADBEEFu);
    o.coefficientAfter = c;
    // Table rows give a single word; the wider forms read `words` of them, so the missing high
    // words must exist and be zero.
    o.coefficientAfter.resize(words, 0);
    switch (words) {
      case 1:
        // The one-word form takes C by value, so `coefficientAfter` keeps the original C here. The
        // wider forms work on the array itself and change it.
        roundCoefficient64(q, x, c[0], o.result.data(), &o.incrementExponent, &o.indicators);
        break;
      case 2:
        roundCoefficient128(q, x, o.coefficientAfter.data(), o.result.data(), &o.incrementExponent, &o.indicators);
        break;
      case 3:
        roundCoefficient192(q, x, o.coefficientAfter.data(), o.result.data(), &o.incrementExponent, &o.indicators);
        break;
      default:
        roundCoefficient256(q, x, o.coefficientAfter.data(), o.result.data(), &o.incrementExponent, &o.indicators);
        break;
    }
    return o;
}

enum Indication {
    e_NONE,
    e_MIDPOINT_ROUNDED_UP,
    e_MIDPOINT_ROUNDED_DOWN,
    e_INEXACT_ROUNDED_DOWN,
    e_INEXACT_ROUNDED_UP
};

}  // namespace

TEST(CoefficientRoundingTest, DocumentedCases)
{
    struct Row {
        int words;
        int q;
        int x;
        std::uint64_t c;
        std::uint64_t result;
        int carry;
        Indication indication;
    };
    // In the first row 95 without its last digit is 9.5, a tie. The odd quotient 9 goes up to 10,
    // which has one digit too many for q - x = 1, so the result becomes 1 and the carry 1. 25
    // gives 2.5, where the even 2 stays.
    const Row rows[] = {
        {1, 2, 1, 95, 1, 1, e_MIDPOINT_ROUNDED_UP},
        {1, 2, 1, 25, 2, 0, e_MIDPOINT_ROUNDED_DOWN},
        {1, 2, 1, 35, 4, 0, e_MIDPOINT_ROUNDED_UP},
        {1, 3, 1, 999, 10, 1, e_INEXACT_ROUNDED_UP},
        {1, 4, 2, 1234, 12, 0, e_INEXACT_ROUNDED_DOWN},
        {1, 4, 2, 1267, 13, 0, e_INEXACT_ROUNDED_UP},
        {1, 4, 2, 1200, 12, 0, e_NONE},
        {1, 4, 1, 9996, 100, 1, e_INEXACT_ROUNDED_UP},
        {1, 19, 12, 9999999999999999999ull, 1000000, 1, e_INEXACT_ROUNDED_UP},
        {1, 19, 3, 9999999999999999499ull, 9999999999999999ull, 0, e_INEXACT_ROUNDED_DOWN},
        // The same cases through the wider forms.
        {2, 2, 1, 95, 1, 1, e_MIDPOINT_ROUNDED_UP},
        {3, 2, 1, 25, 2, 0, e_MIDPOINT_ROUNDED_DOWN},
        {4, 4, 1, 9996, 100, 1, e_INEXACT_ROUNDED_UP},
        {2, 19, 3, 9999999999999999499ull, 9999999999999999ull, 0, e_INEXACT_ROUNDED_DOWN},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.words) + " words, C " + std::to_string(row.c) + ", x "
                     + std::to_string(row.x));
        const Outcome o = round(row.words, row.q, row.x, {row.c});
        std::vector<std::uint64_t> expected(row.words, 0);
        expected[0] = row.result;
        EXPECT_EQ(expected, o.result);
        EXPECT_EQ(row.carry, o.incrementExponent);
        const bool tie = row.indication == e_MIDPOINT_ROUNDED_UP || row.indication == e_MIDPOINT_ROUNDED_DOWN;
        // A midpoint indication is written only when it applies, and then as 1; otherwise the
        // preset value must still be there.
        EXPECT_EQ(row.indication == e_MIDPOINT_ROUNDED_UP ? 1 : k_UNTOUCHED, o.indicators.midpointRoundedUp);
        EXPECT_EQ(row.indication == e_MIDPOINT_ROUNDED_DOWN ? 1 : k_UNTOUCHED, o.indicators.midpointRoundedDown);
        // A tie clears both inexact indications to 0. Without a tie only the one that applies is
        // set to 1 and the other stays untouched; an exact result such as 1200 with x = 2 writes
        // none of the four.
        EXPECT_EQ(tie ? 0 : row.indication == e_INEXACT_ROUNDED_DOWN ? 1 : k_UNTOUCHED,
                  o.indicators.inexactRoundedDown);
        EXPECT_EQ(tie ? 0 : row.indication == e_INEXACT_ROUNDED_UP ? 1 : k_UNTOUCHED,
                  o.indicators.inexactRoundedUp);
        if (row.words > 1) {
            // The caller's words hold C + 5 * 10^(x - 1).
            std::uint64_t half = 5;
            // For x = 3 the loop runs twice and gives 500. Even the largest row,
            // 9999999999999999499 + 500, stays below 2^64, so comparing the lowest word is enough.
            for (int i = 1; i < row.x; ++i) {
                half *= 10;
            }
            EXPECT_EQ(row.c + half, o.coefficientAfter[0]);
        }
    }
}

// Every form at every x for three digit counts q, judged by Python integers:
// C = 10^q - 1 (the carry), multiples of 10^x, ties with even and odd
// quotients (one-word and multi-word), ties plus and minus one, random.
TEST(CoefficientRoundingTest, EveryFormAndEveryDropAgainstExactIntegers)
{
    // Each form runs x from 1 up to its own limit, but at most to q - 1, so that at least one
    // digit remains. A tie is built as n * 10^x + 5 * 10^(x - 1) with n forced even or odd, and
    // its two neighbours are added to catch a tie recognised one unit too early or too late. The
    // fixed seed keeps the cases the same from run to run.
    const auto lines = decimal_test::runJudge(R"(
import random
rng = random.Random(2026)
forms = ((1, (2, 10, 19), 17), (2, (19, 34, 38), 37), (3, (39, 48, 57), 56), (4, (58, 68, 76), 75))
for words, qs, top in forms:
    for q in qs:
        for x in range(1, min(top, q - 1) + 1):
            p, h = 10**x, 5 * 10**(x - 1)
            lo, hi = 10**(q - 1), 10**q - 1
            def quotient_with(parity):
                n = rng.randrange(max(1, lo // p), (hi - h) // p + 1)
                if n % 2 != parity: n = n + 1 if (n + 1) * p + h <= hi else n - 1
                return n
            cases = {hi, lo, rng.randrange(lo, hi + 1), rng.randrange(lo, hi + 1)}
            cases.add(rng.randrange(max(1, lo // p), hi // p + 1) * p)
            for parity in (0, 1):
                t = quotient_with(parity) * p + h
                cases.update({t, t - 1, t + 1})
            for c in sorted(v for v in cases if lo <= v <= hi or q == 2 and 0 < v <= hi):
                n, r = divmod(c, p)
                ind = 'none' if r == 0 else 'below' if r < h else 'above' if r > h else None
                if ind is None:
                    ind = 'tieDown' if n % 2 == 0 else 'tieUp'
                rounded = n + (1 if r > h or (r == h and n % 2) else 0)
                carry = 1 if rounded == 10**(q - x) else 0
                if carry: rounded //= 10
                print(words, q, x, J.words(c, words), J.words(rounded, words), carry, ind, J.words(c + h, words))
)");
    // A failed script yields no lines, and the loop would then finish with zero mismatches; the
    // lower bound turns that into a failure.
    ASSERT_GT(lines.size(), 3000u);
    int mismatches = 0;
    for (const auto& line : lines) {
        const int words = std::stoi(line[0]);
        // Three numbers, C, the rounded value, the carry, the indication, then C + h. With two
        // words that makes 11 fields: C at 3 and 4, the result at 5 and 6, the carry at 7, the
        // indication at 8 and the changed input at 9 and 10. A new field in the script's print
        // shifts these offsets.
        ASSERT_EQ(static_cast<std::size_t>(5 + 3 * words), line.size());
        const int q = std::stoi(line[1]);
        const int x = std::stoi(line[2]);
        std::vector<std::uint64_t> c;
        std::vector<std::uint64_t> rounded;
        std::vector<std::uint64_t> after;
        for (int i = 0; i < words; ++i) {
            c.push_back(decimal_test::hex(line[3 + i]));
            rounded.push_back(decimal_test::hex(line[3 + words + i]));
            after.push_back(decimal_test::hex(line[5 + 2 * words + i]));
        }
        const int carry = std::stoi(line[3 + 2 * words]);
        const std::string& ind = line[4 + 2 * words];
        const Outcome o = round(words, q, x, c);
        const bool tie = ind == "tieDown" || ind == "tieUp";
        // Applies the same rules for written and untouched indications as the table test, folded
        // into one condition so that a bad case is reported once with all its values.
        const bool ok = o.result == rounded && o.incrementExponent == carry
                        && o.indicators.midpointRoundedUp == (ind == "tieUp" ? 1 : k_UNTOUCHED)
                        && o.indicators.midpointRoundedDown == (ind == "tieDown" ? 1 : k_UNTOUCHED)
                        && o.indicators.inexactRoundedDown == (tie ? 0 : ind == "below" ? 1 : k_UNTOUCHED)
                        && o.indicators.inexactRoundedUp == (tie ? 0 : ind == "above" ? 1 : k_UNTOUCHED)
                        && (words == 1 || o.coefficientAfter == after);
        // The count rises for each bad case, but only the first ten are described; the final check
        // still sees the full number.
        if (!ok && ++mismatches <= 10) {
            std::string text;
            for (const auto& field : line) {
                text += field + " ";
            }
            ADD_FAILURE() << "words q x C rounded carry indication C+h: " << text << " got carry "
                          << o.incrementExponent << " indications " << o.indicators.midpointRoundedUp << " "
                          << o.indicators.midpointRoundedDown << " " << o.indicators.inexactRoundedDown << " "
                          << o.indicators.inexactRoundedUp;
        }
    }
    EXPECT_EQ(0, mismatches);
}
