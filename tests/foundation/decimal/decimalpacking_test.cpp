/*
 * Checks the routines that pack a sign, coefficient and biased exponent into a 32-, 64- or 128-bit
 * decimal, rounding, clamping or overflowing where the exponent leaves the range. The tables
 * behind the rounding are recomputed from their rules first; then results and status flags are
 * compared with hand-written cases, with Python's decimal arithmetic and with GCC's narrowing
 * casts. One dispatcher gives the routines a common call form, so a table row or a line of judge
 * output can name the one it needs. Flags are passed in and out, because bits present on entry
 * must survive and an inexact bit on entry can change the result flags.
 */
#include "foundation/decimal/decimalpacking.h"

#include "testing/decimalgccjudge.h"
#include "tests/foundation/decimal/decimal_testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace qvlink::foundation;

namespace decimalpacking_test {
namespace {

// The coefficient expected for 1 at biased exponent 12300: the top exponent is 12287, so the
// difference of 13 becomes appended zeros.
constexpr std::uint64_t k_TEN_TO_13 = 10000000000000ull;
constexpr std::uint64_t k_TEN_TO_15 = 1000000000000000ull;
constexpr std::uint64_t k_TEN_TO_16 = 10000000000000000ull;
constexpr std::uint64_t k_NEG64 = 0x8000000000000000ull;
// 10^34, low and high words.
constexpr std::uint64_t k_TEN_TO_34_LOW = 0x378D8E6400000000ull;
constexpr std::uint64_t k_TEN_TO_34_HIGH = 0x0001ED09BEAD87C0ull;

// The order is relied on in three places: the name table is indexed by these values, the 128-bit
// routines must come last for the comparison with e_PACK128, and the name search steps through
// them one by one.
enum Routine { e_PACK32, e_PACK32_UNDERFLOW, e_PACK64, e_PACK64_UNDERFLOW, e_PACK128, e_PACK128_UNDERFLOW };

const char* name(Routine r)
{
    static const char* const k_NAMES[] = {"packBid32",  "packBid32Underflow",  "packBid64",
                                          "packBid64Underflow", "packBid128", "packBid128Underflow"};
    return k_NAMES[r];
}

// One result shape for the three widths, so comparisons need no case for each width.
struct Packed {
    std::uint64_t high;  // 0 for the 32- and 64-bit routines
    std::uint64_t low;   // the whole encoding for the 32- and 64-bit routines
    // Starts as the flags given on entry and is updated in place by the routine.
    int flags;
};

// Runs one routine; `c` is the coefficient (two words, low first), `sticky`
// is read by the 32- and 64-bit underflow forms only.
Packed pack(Routine routine, bool negative, const std::uint64_t* c, int e, int sticky, unsigned code, int flags)
{
    // Zeroing high matters, because the 32- and 64-bit cases do not set it and the expected rows
    // hold 0 there.
    Packed p{0, 0, flags};
    switch (routine) {
      case e_PACK32:
        // The sign is passed as a ready-made bit in the position of the target format: bit 31
        // here, bit 63 below and in the high word at 128 bits.
        p.low = packBid32(negative ? 0x80000000u : 0, e, c[0], code, &p.flags);
        break;
      case e_PACK32_UNDERFLOW:
        p.low = packBid32Underflow(negative ? 0x80000000u : 0, e, c[0], sticky, code, &p.flags);
        break;
      case e_PACK64:
        p.low = packBid64(negative ? k_NEG64 : 0, e, c[0], code, &p.flags);
        break;
      case e_PACK64_UNDERFLOW:
        p.low = packBid64Underflow(negative ? k_NEG64 : 0, e, c[0], static_cast<std::uint64_t>(sticky), code,
                                   &p.flags);
        break;
      // Covers both 128-bit routines, which write through a pointer and take the coefficient and
      // rounding code by address.
      default: {
        // A copy, so the caller's coefficient stays intact for a second call with other flags.
        std::uint64_t scratch[2] = {c[0], c[1]};
        const unsigned rounding = code;
        // Filled with a pattern that is not an expected result, so a word the routine fails to
        // write shows up in the comparison.
        Bid128 out{0xDEADBEEFu, 0xDEADBEEFu};
        Bid128* back = routine == e_PACK128
                           ? packBid128(&out, negative ? k_NEG64 : 0, e, scratch, &rounding, &p.flags)
                           : packBid128Underflow(&out, negative ? k_NEG64 : 0, e, scratch, &rounding, &p.flags);
        EXPECT_EQ(&out, back);
        p.low = out.low;
        p.high = out.high;
        break;
      }
    }
    return p;
}

// The shifts s_k of the reciprocals, as Python lists: k = 1..34 for the
// 128-bit ones, k = 1..17 for the 64-bit ones.
const std::string k_SHIFT_LISTS = R"(
S128 = [1, 1, 1, 3, 6, 9, 13, 16, 19, 23, 26, 29, 33, 36, 39, 43, 46,
        49, 53, 56, 59, 63, 66, 69, 73, 76, 79, 83, 86, 89, 92, 96, 99, 102]
S64 = [1, 5, 7, 11, 14, 17, 21, 24, 27, 31, 34, 37, 41, 44, 47, 51, 54]
)";

}  // namespace

// Python integers recompute every entry from its rule; the shift lists are
// the ones the routines are designed around.
TEST(DecimalPackingTest, TablesFollowTheirRules)
{
    // Adding the addend and cutting k digits does the rounding: half of 10^k for the two nearest
    // codes, 10^k - 1 for upward, 0 otherwise. So 21 upward becomes 30 and then 3. The cut
    // multiplies by a reciprocal rounded up and shifts: for k = 1 at 64 bits the entry is the
    // ceiling of 2^65 / 10, and 30 times it, shifted right by 65, gives 3. The script also asserts
    // that each reciprocal fits its words.
    const auto lines = decimal_test::runJudge(k_SHIFT_LISTS + R"(
def ceil_div(a, b): return -(-a // b)
def addend(code, k):
    if code in (0, 4): return 5 * 10**(k - 1) if k else 0
    return 10**k - 1 if code == 2 else 0
s128, s64 = S128, S64
assert s128 == [1 if k <= 3 else (10**k).bit_length() - 1 - 10 for k in range(1, 35)]
for code in range(5):
    for k in range(19): print('a64', code, k, J.words(addend(code, k), 1))
    for k in range(36): print('a128', code, k, J.words(addend(code, k), 2))
for k in range(1, 35):
    r = ceil_div(2**(128 + s128[k - 1]), 10**k)
    assert r < 2**128
    print('r128', k, s128[k - 1], J.words(r, 2))
for k in range(1, 18):
    r = ceil_div(2**(64 + s64[k - 1]), 10**k)
    assert r < 2**64
    print('r64', k, s64[k - 1], J.words(r, 1))
)");
    // 5 x 55 addend lines plus 34 and 17 reciprocal lines, 326 in total; a table the script
    // skipped would change the count.
    ASSERT_EQ(5u * (19 + 36) + 34 + 17, lines.size());
    const DecimalPackingTables& t = decimalPackingTables;
    for (const auto& line : lines) {
        SCOPED_TRACE(line[0] + " " + line[1] + " " + line[2]);
        // For the addend lines this is the rounding code and the next field is the digit count;
        // for the reciprocal lines it is the digit count and the next field is the shift.
        const int a = std::stoi(line[1]);
        const int b = std::stoi(line[2]);
        if (line[0] == "a64") {
            EXPECT_EQ(decimal_test::hex(line[3]), t.addends64[a][b]);
        }
        else if (line[0] == "a128") {
            EXPECT_EQ(decimal_test::hex(line[3]), t.addends128[a][b][0]);
            EXPECT_EQ(decimal_test::hex(line[4]), t.addends128[a][b][1]);
        }
        else if (line[0] == "r128") {
            // Reciprocals and shifts start at one removed digit, hence the index a - 1; the addend
            // tables also have an entry for zero digits.
            EXPECT_EQ(b, t.shifts128[a - 1]);
            EXPECT_EQ(decimal_test::hex(line[3]), t.reciprocals128[a - 1][0]);
            EXPECT_EQ(decimal_test::hex(line[4]), t.reciprocals128[a - 1][1]);
        }
        else {
            EXPECT_EQ(b, t.shifts64[a - 1]);
            EXPECT_EQ(decimal_test::hex(line[3]), t.reciprocals64[a - 1]);
        }
    }
}

// The documented cases. Every row runs twice: as written, and with
// DEC_FLAG_DIVIDE_BY_ZERO also present on entry, which must survive.
TEST(DecimalPackingTest, DocumentedCases)
{
    constexpr unsigned NE = DEC_ROUND_NEAREST_EVEN;
    constexpr unsigned DN = DEC_ROUND_DOWNWARD;
    constexpr unsigned UP = DEC_ROUND_UPWARD;
    constexpr unsigned TZ = DEC_ROUND_TOWARD_ZERO;
    constexpr unsigned NA = DEC_ROUND_NEAREST_AWAY;
    // An inexact result below the range raises both flags together, and an overflow below does the
    // same with its pair.
    constexpr int UI = DEC_FLAG_UNDERFLOW | DEC_FLAG_INEXACT;
    constexpr int OI = DEC_FLAG_OVERFLOW | DEC_FLAG_INEXACT;
    struct Row {
        Routine routine;
        bool negative;
        // Low and high words of the coefficient; only the 128-bit routines read the high one.
        std::uint64_t cLow;
        std::uint64_t cHigh;
        // A biased exponent, which may lie outside the range the format can store: below 0 digits
        // are removed, above the top zeros are appended while the digits allow it.
        int e;
        // Stands for one more digit below the coefficient. 25 at exponent -1 is the tie 2.5 and
        // goes to 2, but with sticky 1 it is 2.51 and goes to 3. In range it has no effect.
        int sticky;
        unsigned code;
        // INEXACT on entry matters below the range: 20 at exponent -1 is exactly 2 and raises
        // nothing by itself, yet with the bit already set UNDERFLOW is added.
        int flagsIn;
        std::uint64_t high;
        std::uint64_t low;
        int flagsOut;
    };
    // Some rows traced, with 767 as the top exponent at 64 bits. 10^16 has one digit too many and
    // becomes 10^15 at exponent 1, exactly. 12 at 770 gains three zeros, giving 12000 (0x2EE0) at
    // 767. 1 at 782 gains fifteen and just fits sixteen digits, while 784 would need seventeen and
    // overflows. A zero at 900 has no digits to move, so its exponent is simply clamped to 767. 5
    // at -17 lies below a tenth of the smallest magnitude, and only rounding away from zero in its
    // direction gives 1.
    std::vector<Row> rows = {
        // Carry, zeros appended, a zero clamped, overflow.
        {e_PACK64, false, k_TEN_TO_16, 0, 0, 0, NE, 0, 0, 0x00238D7EA4C68000ull, 0},
        {e_PACK64, false, 12, 0, 770, 0, NE, 0, 0, 0x5FE0000000002EE0ull, 0},
        {e_PACK64, false, 1, 0, 782, 0, NE, 0, 0, 0x5FE38D7EA4C68000ull, 0},
        {e_PACK64, false, 0, 0, 900, 0, NE, 0, 0, 0x5FE0000000000000ull, 0},
        {e_PACK64, false, 1, 0, 784, 0, NE, 0, 0, 0x7800000000000000ull, OI},
        // One digit removed at biased exponent -1.
        {e_PACK64, false, 15, 0, -1, 0, NE, 0, 0, 2, UI},
        {e_PACK64, false, 25, 0, -1, 0, NE, 0, 0, 2, UI},
        {e_PACK64, false, 25, 0, -1, 0, NA, 0, 0, 3, UI},
        {e_PACK64, false, 20, 0, -1, 0, NE, 0, 0, 2, 0},
        {e_PACK64, false, 20, 0, -1, 0, NE, DEC_FLAG_INEXACT, 0, 2, UI},
        {e_PACK64, true, 21, 0, -1, 0, DN, 0, 0, 0x8000000000000003ull, UI},
        {e_PACK64, true, 21, 0, -1, 0, UP, 0, 0, 0x8000000000000002ull, UI},
        // Below a tenth of the smallest magnitude.
        {e_PACK64, false, 5, 0, -17, 0, UP, 0, 0, 1, UI},
        {e_PACK64, false, 5, 0, -17, 0, NE, 0, 0, 0, UI},
        {e_PACK64, false, 5, 0, -17, 0, DN, 0, 0, 0, UI},
        {e_PACK64, false, 5, 0, -17, 0, TZ, 0, 0, 0, UI},
        {e_PACK64, false, 5, 0, -17, 0, NA, 0, 0, 0, UI},
        {e_PACK64, true, 0, 0, -500, 0, DN, DEC_FLAG_INEXACT, 0, k_NEG64, UI},
        // In range nothing is raised, subnormal or not, INEXACT or not.
        {e_PACK64, false, 5, 0, 0, 0, NE, DEC_FLAG_INEXACT, 0, 5, DEC_FLAG_INEXACT},
        {e_PACK64, true, 5, 0, 800, 0, UP, 0, 0, 0xF7FB86F26FC0FFFFull, OI},
        // 32 bits.
        {e_PACK32, false, 1, 0, 192, 0, NE, 0, 0, 0x5F80000A, 0},
        {e_PACK32, false, 10000000, 0, 0, 0, NE, 0, 0, 0x008F4240, 0},
        {e_PACK32, true, 1, 0, 300, 0, TZ, 0, 0, 0xF7F8967F, OI},
        {e_PACK32, false, 1, 0, 300, 0, NE, 0, 0, 0x78000000, OI},
        {e_PACK32, true, 1, 0, 300, 0, DN, 0, 0, 0xF8000000, OI},
        {e_PACK32, true, 7, 0, -8, 0, DN, 0, 0, 0x80000001, UI},
        {e_PACK32, false, 7, 0, -8, 0, UP, 0, 0, 1, UI},
        {e_PACK32, true, 7, 0, -8, 0, UP, 0, 0, 0x80000000, UI},
        // The underflow forms: the sticky digit breaks ties.
        {e_PACK64_UNDERFLOW, false, 15, 0, -1, 0, NE, 0, 0, 2, UI},
        {e_PACK64_UNDERFLOW, false, 25, 0, -1, 0, NE, 0, 0, 2, UI},
        {e_PACK64_UNDERFLOW, false, 25, 0, -1, 1, NE, 0, 0, 3, UI},
        {e_PACK64_UNDERFLOW, false, 12, 0, -1, 1, NE, 0, 0, 1, UI},
        {e_PACK64_UNDERFLOW, false, 0, 0, -1, 1, NE, 0, 0, 0, UI},
        {e_PACK64_UNDERFLOW, false, 0, 0, -1, 1, UP, 0, 0, 1, UI},
        {e_PACK64_UNDERFLOW, false, 0, 0, -20, 1, UP, 0, 0, 1, UI},
        {e_PACK64_UNDERFLOW, false, 0, 0, -20, 0, UP, 0, 0, 0, 0},
        {e_PACK32_UNDERFLOW, false, 15, 0, -1, 0, NE, 0, 0, 2, UI},
        {e_PACK32_UNDERFLOW, false, 25, 0, -1, 0, NE, 0, 0, 2, UI},
        {e_PACK32_UNDERFLOW, false, 25, 0, -1, 1, NE, 0, 0, 3, UI},
        {e_PACK32_UNDERFLOW, false, 12, 0, -1, 1, NE, 0, 0, 1, UI},
        {e_PACK32_UNDERFLOW, false, 0, 0, -1, 1, NE, 0, 0, 0, UI},
        {e_PACK32_UNDERFLOW, false, 0, 0, -9, 1, UP, 0, 0, 1, UI},
        {e_PACK32_UNDERFLOW, false, 25, 0, 0, 1, NE, 0, 0, 25, 0},
        {e_PACK32_UNDERFLOW, false, 1, 0, 192, 1, NE, 0, 0, 0x5F80000A, 0},
        // 128 bits.
        {e_PACK128, false, 1, 0, 12300, 0, NE, 0, 0x5FFE000000000000ull, k_TEN_TO_13, 0},
        {e_PACK128, false, 1, 0, 12322, 0, NE, 0, 0x7800000000000000ull, 0, OI},
        {e_PACK128, false, 1, 0, 12322, 0, TZ, 0, 0x5FFFED09BEAD87C0ull, 0x378D8E63FFFFFFFFull, OI},
        {e_PACK128, true, 1, 0, 12321, 0, UP, 0, 0xDFFFED09BEAD87C0ull, 0x378D8E63FFFFFFFFull, OI},
        {e_PACK128, false, k_TEN_TO_34_LOW, k_TEN_TO_34_HIGH, 12287, 0, NE, 0, 0x7800000000000000ull, 0, OI},
        {e_PACK128, false, k_TEN_TO_34_LOW, k_TEN_TO_34_HIGH, 12286, 0, NE, 0, 0x5FFE314DC6448D93ull,
         0x38C15B0A00000000ull, 0},
        {e_PACK128, false, 0, 0, 20000, 0, NE, 0, 0x5FFE000000000000ull, 0, 0},
        {e_PACK128, true, 0, 0, 12300, 0, NE, 0, 0xDFFE000000000000ull, 0, 0},
        {e_PACK128, false, 15, 0, -1, 0, NE, 0, 0, 2, UI},
        {e_PACK128, true, 21, 0, -1, 0, DN, 0, k_NEG64, 3, UI},
        {e_PACK128, false, 20, 0, -1, 0, NE, DEC_FLAG_INEXACT, 0, 2, UI},
        {e_PACK128_UNDERFLOW, false, 5, 0, -35, 0, UP, 0, 0, 1, UI},
        {e_PACK128_UNDERFLOW, true, 5, 0, -35, 0, DN, 0, k_NEG64, 1, UI},
        {e_PACK128_UNDERFLOW, true, 5, 0, -35, 0, UP, 0, k_NEG64, 0, UI},
        {e_PACK128_UNDERFLOW, false, 5, 0, -35, 0, NA, 0, 0, 0, UI},
        {e_PACK128_UNDERFLOW, false, 0, 0, -35, 0, UP, 0, 0, 0, 0},
        {e_PACK128_UNDERFLOW, false, 0, 0, -35, 0, UP, DEC_FLAG_INEXACT, 0, 0, UI},
    };
    // Overflow: the five codes by sign.
    const std::uint64_t largest = 0x77FB86F26FC0FFFFull;
    const std::uint64_t infinity = 0x7800000000000000ull;
    // Indexed by rounding code: nearest even, downward, upward, toward zero, nearest away.
    // Overflow stops at the largest finite value when the mode rounds toward zero for that sign,
    // so positive values stop for codes 1 and 3 and negative ones for codes 2 and 3.
    const std::uint64_t positive[5] = {infinity, largest, infinity, largest, infinity};
    const std::uint64_t negative[5] = {infinity, infinity, largest, largest, infinity};
    for (unsigned code = 0; code < 5; ++code) {
        rows.push_back({e_PACK64, false, 5, 0, 800, 0, code, 0, 0, positive[code], OI});
        // The table of negative results holds magnitudes, so the sign bit is added here.
        rows.push_back({e_PACK64, true, 5, 0, 800, 0, code, 0, 0, k_NEG64 | negative[code], OI});
        // A zero below the range: no flag of its own in any mode.
        rows.push_back({e_PACK64, code % 2 == 1, 0, 0, -17, 0, code, 0, 0, code % 2 == 1 ? k_NEG64 : 0, 0});
        // The zero itself is exact, but INEXACT is already set and the exponent is below the
        // range, so UNDERFLOW joins it.
        rows.push_back({e_PACK64, false, 0, 0, -500, 0, code, DEC_FLAG_INEXACT, 0, 0, UI});
    }
    for (const Row& row : rows) {
        for (int extra : {0, static_cast<int>(DEC_FLAG_DIVIDE_BY_ZERO)}) {
            SCOPED_TRACE(std::string(name(row.routine)) + (row.negative ? " -" : " +") + std::to_string(row.cLow)
                         + " e " + std::to_string(row.e) + " sticky " + std::to_string(row.sticky) + " code "
                         + std::to_string(row.code) + " flags in " + std::to_string(row.flagsIn | extra));
            const std::uint64_t c[2] = {row.cLow, row.cHigh};
            const Packed p = pack(row.routine, row.negative, c, row.e, row.sticky, row.code, row.flagsIn | extra);
            EXPECT_EQ(row.high, p.high);
            EXPECT_EQ(row.low, p.low);
            // The unrelated bit has to come back as it went in; a routine that assigned its flags
            // instead of adding them would lose it.
            EXPECT_EQ(row.flagsOut | extra, p.flags);
        }
    }
}

// Every routine against Python's decimal module in every rounding code:
// coefficients at the edges (0, 1, 10^(p-1), 10^p - 1, the carry 10^p),
// ties and ties +-1 for the digits removed at each exponent, random ones;
// exponents around both ends of the range. A full pack equals the context's
// create_decimal of C x 10^(e - bias); an underflow form that of
// (10 C + sticky) x 10^(e - 1 - bias). Each case runs again with INEXACT
// (and an unrelated flag) on entry, judged by the rule: the same encoding,
// and UNDERFLOW added below the range.
TEST(DecimalPackingTest, AgreesWithPythonInEveryRoundingCode)
{
    // The value is built exactly and rounded once by the context, so Python cannot round twice.
    // Ties are made with an even and an odd last kept digit, since rounding to even treats them
    // differently: removing two digits, 250 ties to 2 and 350 to 4, with 249, 251 and the like
    // next to them. The last field tells whether the exponent is below the range after a carry:
    // 10^p at -1 becomes 10^(p-1) at 0 and is back in range. The 32-bit underflow form also runs
    // in range, expecting the plain pack's result although sticky is 1.
    const auto lines = decimal_test::runJudge(k_SHIFT_LISTS + R"(
import itertools
import random
from decimal import Decimal
rng = random.Random(102)
lines = []
def out(*fields): lines.append(' '.join(str(f) for f in fields))
def encode(width, d):
    f = J.FORMATS[width]
    if d.is_infinite():
        return (1 if d.is_signed() else 0) << (f['bits'] - 1) | 0x1E << (f['bits'] - 6)
    return J.from_decimal(width, d)
def judge(width, code, sign, value, exponent):
    ctx = J.context(width, code)
    d = ctx.create_decimal(Decimal((sign, tuple(int(x) for x in str(value)), exponent - J.FORMATS[width]['bias'])))
    return encode(width, d), J.flags_of(ctx)
routines = {32: ('packBid32', 'packBid32Underflow'), 64: ('packBid64', 'packBid64Underflow'),
            128: ('packBid128', 'packBid128Underflow')}
for width, p, top in ((32, 7, 191), (64, 16, 767), (128, 34, 12287)):
    full, under = routines[width]
    n = 2 if width == 128 else 1
    exponents = list(range(-p - 2, 2)) + list(range(top - 1, top + p + 3)) + [-1000, top + 1000]
    for e in exponents:
        cs = {0, 1, 10**(p - 1), 10**p - 1, 10**p}
        k = -e
        if 1 <= k <= p:
            for m in (rng.randrange(0, 10**(p - k)) // 2 * 2, rng.randrange(0, 10**(p - k)) // 2 * 2 + 1):
                t = m * 10**k + 5 * 10**(k - 1)
                cs.update(v for v in (t - 1, t, t + 1) if 0 <= v < 10**p)
            # Near misses: remainders just above or below a multiple of 10^k
            # or of its half, whose fraction bits in the product look like
            # zero, one half or all ones, the low part alone telling them
            # apart.
            shift = (S64 if width == 32 else S128)[k - 1]
            def first(test):
                return list(itertools.islice((r for r in range(1, 10**5) if test(r * 2**shift % 10**k)), 2))
            offsets = [d + o for d in first(lambda f: f < 2**shift) for o in (-1, 0, 1)]
            offsets += [-d + o for d in first(lambda f: f > 10**k - 2**shift) for o in (-1, 0, 1)]
            m = rng.randrange(1, 10**(p - k)) if k < p else 0
            for base in (m * 10**k, m * 10**k + 5 * 10**(k - 1)):
                cs.update(base + o for o in offsets if 0 <= base + o < 10**p)
        cs.update(rng.randrange(0, 10**p) for _ in range(2))
        cs.update(rng.randrange(0, 10**rng.randrange(1, p + 1)) for _ in range(2))
        for c in sorted(cs):
            for code in range(5):
                sign = rng.randrange(2)
                bits, flags = judge(width, code, sign, c, e)
                carried = e + 1 if c > 10**p - 1 else e
                out(full, sign, J.words(c, n), e, 0, code, J.words(bits, 2), flags, 1 if carried < 0 else 0)
                if e < 0 and c <= 10**p - 1:
                    if width == 128:
                        out(under, sign, J.words(c, n), e, 0, code, J.words(bits, 2), flags, 1)
                    else:
                        for sticky in (0, 1):
                            bits, flags = judge(width, code, sign, 10 * c + sticky, e - 1)
                            out(under, sign, J.words(c, n), e, sticky, code, J.words(bits, 2), flags, 1)
                elif width == 32 and e >= 0:
                    out(under, sign, J.words(c, n), e, 1, code, J.words(bits, 2), flags, 0)
print('\n'.join(lines))
)");
    // Guards against a script that stops early, because an empty list would pass the loop without
    // a comparison.
    ASSERT_GT(lines.size(), 10000u);
    int mismatches = 0;
    for (const auto& line : lines) {
        const std::string& routineName = line[0];
        Routine routine = e_PACK32;
        // Steps through the routines until the name matches and stops at the last one; an unknown
        // name is then caught by the assertion below.
        while (name(routine) != routineName && routine < e_PACK128_UNDERFLOW) {
            routine = static_cast<Routine>(routine + 1);
        }
        ASSERT_EQ(routineName, name(routine));
        const bool wide = routine >= e_PACK128;
        // A 128-bit coefficient takes two fields instead of one, which makes the line one field
        // longer.
        ASSERT_EQ(wide ? 11u : 10u, line.size());
        // A running position in the line. The reads below must keep the order in which the script
        // prints the fields, as the optional high word shifts what follows it.
        std::size_t f = 1;
        const bool negative = line[f++] == "1";
        std::uint64_t c[2] = {decimal_test::hex(line[f++]), 0};
        if (wide) {
            c[1] = decimal_test::hex(line[f++]);
        }
        const int e = std::stoi(line[f++]);
        const int sticky = std::stoi(line[f++]);
        const unsigned code = static_cast<unsigned>(std::stoi(line[f++]));
        const std::uint64_t low = decimal_test::hex(line[f++]);
        const std::uint64_t high = decimal_test::hex(line[f++]);
        const int flags = std::stoi(line[f++]);
        // Tells whether an INEXACT bit on entry must bring in UNDERFLOW, even when the result
        // itself is exact.
        const bool below = line[f++] == "1";

        const Packed clear = pack(routine, negative, c, e, sticky, code, 0);
        // INEXACT is the bit that affects the outcome; the other one only has to survive.
        const int entry = DEC_FLAG_INEXACT | DEC_FLAG_DIVIDE_BY_ZERO;
        const Packed inexact = pack(routine, negative, c, e, sticky, code, entry);
        // Flags on entry, those the operation raises from a clear start, and UNDERFLOW below the
        // range. The encoding is expected to be the same in both runs.
        const int inexactFlags = entry | flags | (below ? DEC_FLAG_UNDERFLOW : 0);
        // The counter sits behind the && and so rises only on a mismatch; each is counted, but
        // only the first ten are printed.
        if ((clear.low != low || clear.high != high || clear.flags != flags || inexact.low != low
             || inexact.high != high || inexact.flags != inexactFlags)
            && ++mismatches <= 10) {
            std::string text;
            for (const auto& field : line) {
                text += field + " ";
            }
            ADD_FAILURE() << "routine sign C e sticky code low high flags below: " << text << "\n got " << std::hex
                          << clear.low << " " << clear.high << " flags " << clear.flags << "; with INEXACT on entry "
                          << inexact.low << " " << inexact.high << " flags " << inexact.flags;
        }
    }
    // The total decides the test, including mismatches beyond the ten that were printed.
    EXPECT_EQ(0, mismatches);
}

// A second judge for the bottom and the top of the range: GCC's narrowing
// casts of values whose coefficient already fits the narrower format, so
// that the cast is exactly a pack of the same sign, coefficient and
// exponent. Flags start clear; the five rounding modes each.
TEST(DecimalPackingTest, AgreesWithGccNarrowingCasts)
{
    // A fixed seed gives the same coefficients on each run, so a reported mismatch can be
    // repeated.
    std::mt19937_64 rng(26102);
    // Builds the number digit by digit, so short and long coefficients are equally likely; leading
    // zeros can make it shorter than count.
    auto digits = [&rng](int count) {
        std::uint64_t v = 0;
        for (int i = 0; i < count; ++i) {
            v = v * 10 + rng() % 10;
        }
        return v;
    };
    // Holds the ends of the coefficient range, values that tie when digits are cut, and 10^16, the
    // one carry beyond sixteen digits.
    std::vector<std::uint64_t> c64 = {0, 1, 5, 15, 21, 25, 999, 1000, k_TEN_TO_15, k_TEN_TO_16 - 1, k_TEN_TO_16,
                                      5 * k_TEN_TO_15, 5 * k_TEN_TO_15 + 1, 15 * k_TEN_TO_15 / 10};
    std::vector<std::uint64_t> c32 = {0, 1, 5, 15, 25, 99, 1000000, 9999999, 10000000, 5000000, 1500000, 2500001};
    for (int i = 0; i < 12; ++i) {
        // Lengths run from 1 to 16 digits here and from 1 to 7 in the next line, the full
        // precision of each format.
        c64.push_back(digits(1 + static_cast<int>(rng() % 16)));
        c32.push_back(digits(1 + static_cast<int>(rng() % 7)));
    }
    std::vector<int> e64;
    std::vector<int> e32;
    // Starts low enough that even a sixteen-digit coefficient loses all its digits, and ends just
    // inside the range, so both sides of exponent 0 are met.
    for (int e = -19; e <= 2; ++e) {
        e64.push_back(e);
    }
    // Surrounds the top exponent 767 and runs past 782, the last one at which a coefficient of 1
    // can still be held by appending zeros.
    for (int e = 750; e <= 790; ++e) {
        e64.push_back(e);
    }
    for (int e = -10; e <= 2; ++e) {
        e32.push_back(e);
    }
    // The same span for 32 bits: the top is 191, and 1 still fits at 197 with six zeros.
    for (int e = 180; e <= 202; ++e) {
        e32.push_back(e);
    }
    int compared = 0;
    int mismatches = 0;
    for (unsigned code = 0; code < 5; ++code) {
        for (bool negative : {false, true}) {
            for (std::uint64_t c : c64) {
                // Moving from bias 398 to bias 6176 keeps the wide exponent positive: -19 becomes
                // 5759. The wide format therefore holds the input exactly, and the cast is the
                // only step that rounds.
                for (int e : e64) {
                    // The same value as a _Decimal128: small form, biased
                    // exponent e - 398 + 6176.
                    const unsigned long long wide[2] = {
                        c, (negative ? k_NEG64 : 0) | static_cast<std::uint64_t>(e - 398 + 6176) << 49};
                    int gccFlags = 0;
                    const std::uint64_t want = qvGccNarrow128To64(wide, static_cast<int>(code), &gccFlags);
                    int flags = 0;
                    const std::uint64_t got = packBid64(negative ? k_NEG64 : 0, e, c, code, &flags);
                    ++compared;
                    // Encoding and flags must both agree; equal bits with a missing UNDERFLOW
                    // count as a mismatch too.
                    if ((got != want || flags != gccFlags) && ++mismatches <= 10) {
                        ADD_FAILURE() << "64: C " << c << " e " << e << " code " << code << " negative " << negative
                                      << std::hex << ": gcc " << want << " flags " << gccFlags << ", got " << got
                                      << " flags " << flags;
                    }
                }
            }
            for (std::uint64_t c : c32) {
                // The lowest exponent here, -10, becomes 287 in the 64-bit format, and the largest
                // coefficient, 10^7, is far below 2^53, so the short coefficient form built below
                // holds each input exactly.
                for (int e : e32) {
                    // As a _Decimal64: biased exponent e - 101 + 398.
                    const unsigned long long wide = (negative ? k_NEG64 : 0) | c
                                                    | static_cast<std::uint64_t>(e - 101 + 398) << 53;
                    int gccFlags = 0;
                    const std::uint32_t want = qvGccNarrow64To32(wide, static_cast<int>(code), &gccFlags);
                    int flags = 0;
                    const std::uint32_t got = packBid32(negative ? 0x80000000u : 0, e, c, code, &flags);
                    ++compared;
                    if ((got != want || flags != gccFlags) && ++mismatches <= 10) {
                        ADD_FAILURE() << "32: C " << c << " e " << e << " code " << code << " negative " << negative
                                      << std::hex << ": gcc " << want << " flags " << gccFlags << ", got " << got
                                      << " flags " << flags;
                    }
                }
            }
        }
    }
    // 26 coefficients at 63 exponents and 24 at 36, in five modes and two signs, make 16380 + 8640
    // = 25020 comparisons; the bound notices if a list or a loop shrinks much.
    EXPECT_GT(compared, 20000);
    EXPECT_EQ(0, mismatches);
}

}  // namespace decimalpacking_test
