#include "foundation/decimal/decimalroundintegral.h"

#include "foundation/decimal/decimaltables.h"
#include "foundation/decimal/wideinteger.h"

#include "testing/decimalgccroundjudge.h"
#include "testing/decimalrandomcoefficient.h"
#include "testing/decimalroundingmodeguard.h"
#include "tests/foundation/decimal/decimal_testutil.h"
#include "tests/foundation/decimal/decimalwords_testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace qvlink::foundation::decimalRoundIntegralTest {
namespace {

constexpr int IV = DEC_FLAG_INVALID;
constexpr int IX = DEC_FLAG_INEXACT;
constexpr std::uint64_t k_NEG = 0x8000000000000000ull;

using decimal_test::hexOf;
using decimal_test::Words;

// Routines 0..4 round in the fixed direction of that rounding code
// (nearest-even, negative, positive, zero, nearest-away); 5 is the exact
// routine, which rounds by the thread's mode.
constexpr int k_EXACT = 5;
const char* const k_NAMES[6] = {"NearestEven", "Negative", "Positive", "Zero", "NearestAway", "Exact"};

Bid32 (*const k_ROUTINES32[6])(Bid32, int*) = {
    bid32RoundIntegralNearestEven, bid32RoundIntegralNegative,    bid32RoundIntegralPositive,
    bid32RoundIntegralZero,        bid32RoundIntegralNearestAway, bid32RoundIntegralExact};
Bid64 (*const k_ROUTINES64[6])(Bid64, int*) = {
    bid64RoundIntegralNearestEven, bid64RoundIntegralNegative,    bid64RoundIntegralPositive,
    bid64RoundIntegralZero,        bid64RoundIntegralNearestAway, bid64RoundIntegralExact};
Bid128* (*const k_ROUTINES128[6])(Bid128*, const Bid128*, int*) = {
    bid128RoundIntegralNearestEven, bid128RoundIntegralNegative,    bid128RoundIntegralPositive,
    bid128RoundIntegralZero,        bid128RoundIntegralNearestAway, bid128RoundIntegralExact};

struct Outcome {
    Words result;
    int flags;
};

// Runs one routine of `width` on `in` under thread mode `mode` with
// `flagsIn` in the flag word. A 128-bit routine also runs in place and must
// give the same result and flags there.
Outcome run(int width, int routine, Words in, unsigned mode, int flagsIn)
{
    testing_support::DecimalRoundingModeGuard guard(mode);
    int flags = flagsIn;
    if (width == 32) {
        return {{k_ROUTINES32[routine](static_cast<Bid32>(in.low), &flags), 0}, flags};
    }
    if (width == 64) {
        return {{k_ROUTINES64[routine](in.low, &flags), 0}, flags};
    }
    const Bid128 x{in.low, in.high};
    Bid128 out{0xDEADBEEFu, 0xDEADBEEFu};
    EXPECT_EQ(&out, k_ROUTINES128[routine](&out, &x, &flags));
    Bid128 inPlace = x;
    int inPlaceFlags = flagsIn;
    EXPECT_EQ(&inPlace, k_ROUTINES128[routine](&inPlace, &inPlace, &inPlaceFlags));
    EXPECT_TRUE(inPlace.low == out.low && inPlace.high == out.high && inPlaceFlags == flags)
        << k_NAMES[routine] << " in place of " << hexOf(in);
    return {{out.low, out.high}, flags};
}

// Checks all six routines of `width` on `in`: the fixed routine of each
// direction gives `expected[code]` with `flags` (under a thread mode that is
// not its own, which it must ignore); the exact routine gives the same
// under each mode, with DEC_FLAG_INEXACT when `changes`, and rounds to
// nearest-even under a mode outside the five codes. Each runs again with
// DEC_FLAG_OVERFLOW on entry, which must stay. Returns the mismatches.
int checkAll(int width, Words in, const Words* expected, int flags, bool changes)
{
    int mismatches = 0;
    auto expect = [&](int routine, unsigned mode, Words want, int wantFlags) {
        for (int entry : {0, static_cast<int>(DEC_FLAG_OVERFLOW)}) {
            const Outcome o = run(width, routine, in, mode, entry);
            if (!(o.result == want && o.flags == (wantFlags | entry))) {
                ++mismatches;
                ADD_FAILURE() << "bid" << width << "RoundIntegral" << k_NAMES[routine] << " of " << hexOf(in)
                              << " mode " << mode << " flags in " << entry << ": expected " << hexOf(want)
                              << " flags " << (wantFlags | entry) << ", got " << hexOf(o.result) << " flags "
                              << o.flags;
            }
        }
    };
    for (int code = 0; code < 5; ++code) {
        expect(code, (code + 1) % 5, expected[code], flags);
        expect(k_EXACT, static_cast<unsigned>(code), expected[code], flags | (changes ? IX : 0));
    }
    expect(k_EXACT, 7, expected[0], flags | (changes ? IX : 0));
    return mismatches;
}

// Canonical encodings of a finite value in range.
Words encode(int width, bool negative, Words c, int e)
{
    if (width == 32) {
        return {packBid32Fast(negative ? 0x80000000u : 0, e + 101, static_cast<std::uint32_t>(c.low)), 0};
    }
    if (width == 64) {
        return {packBid64Fast(negative ? k_NEG : 0, e + 398, c.low), 0};
    }
    Bid128 r;
    const std::uint64_t words[2] = {c.low, c.high};
    packBid128Fast(&r, negative ? k_NEG : 0, e + 6176, words);
    return {r.low, r.high};
}

// The digit count of a coefficient below 2^128 (at most 39 digits): the
// comparison runs over four words, since 10^39 needs a third.
int digitsOf(Words c)
{
    const std::uint64_t value[4] = {c.low, c.high, 0, 0};
    int digits = 0;
    std::uint64_t power[4];
    do {
        ++digits;
        powerOfTenWords(digits, power);
    } while (compareWords<4>(value, power) >= 0);
    return digits;
}

Words tenTo(int k)
{
    std::uint64_t power[4];
    powerOfTenWords(k, power);
    return {power[0], power[1]};
}

Words minusOne(Words w) { return {w.low - 1, w.high - (w.low == 0 ? 1 : 0)}; }

// m * 10^k + add (fits two words).
Words scaled(std::uint64_t m, int k, std::uint64_t add = 0)
{
    const Words power = tenTo(k);
    std::uint64_t product[3];
    mulWords<2, 1>(&power.low, &m, product);
    Words r{product[0], product[1]};
    const std::uint64_t addend[2] = {add, 0};
    addWords<2>(&r.low, addend);
    return r;
}

// A positive non-integral operand with its integral results by rounding
// code (nearest-even, negative, positive, zero, nearest-away), all with
// exponent 0. Each row also runs negated: the results are negated, with
// negative and positive swapped.
struct FiniteRow {
    Words c;
    int e;
    bool changes;  // whether the value is not already an integer
    Words results[5];
};

Words w(std::uint64_t v) { return {v, 0}; }

}  // namespace

// The documented operands in every width where they fit.
TEST(DecimalRoundIntegralTest, DocumentedValuesInEveryWidth)
{
    const Words nines16 = w(9999999999999999ull);
    const Words nines34 = minusOne(tenTo(34));
    const Words ten33 = tenTo(33);
    const std::vector<FiniteRow> rows = {
        {w(25), -1, true, {w(2), w(2), w(3), w(2), w(3)}},
        {w(35), -1, true, {w(4), w(3), w(4), w(3), w(4)}},
        {w(95), -1, true, {w(10), w(9), w(10), w(9), w(10)}},
        {w(5), -1, true, {w(0), w(0), w(1), w(0), w(1)}},  // 0.5: q + e = 0
        {w(3), -1, true, {w(0), w(0), w(1), w(0), w(0)}},
        {w(1), -1, true, {w(0), w(0), w(1), w(0), w(0)}},
        {w(100), -2, false, {w(1), w(1), w(1), w(1), w(1)}},
        {w(1200), -2, false, {w(12), w(12), w(12), w(12), w(12)}},
        {w(1234567), -3, true, {w(1235), w(1234), w(1235), w(1234), w(1235)}},  // the last x of a whole low word
        {w(12345000), -4, true, {w(1234), w(1234), w(1235), w(1234), w(1235)}},  // a tie past the shift
        {w(5000000000000000ull), -16, true, {w(0), w(0), w(1), w(0), w(1)}},
        {nines16, -16, true, {w(1), w(0), w(1), w(0), w(1)}},
        {w(5), -17, true, {w(0), w(0), w(1), w(0), w(0)}},  // the nearest shortcut in 64 bits
        {nines16, -32, true, {w(0), w(0), w(1), w(0), w(0)}},
        {w(1), -16, true, {w(0), w(0), w(1), w(0), w(0)}},  // the directed shortcut in 64 bits
        // (2^64 - 1).5: rounding up carries into the high word.
        {scaled(~0ull, 1, 5), -1, true, {{0, 1}, w(~0ull), {0, 1}, w(~0ull), {0, 1}}},
        {scaled(65, 21), -22, true, {w(6), w(6), w(7), w(6), w(7)}},  // the last x of a shift below 64
        {scaled(75, 22), -23, true, {w(8), w(7), w(8), w(7), w(8)}},  // the first of a shift above 64
        {scaled(5, 33), -34, true, {w(0), w(0), w(1), w(0), w(1)}},   // 0.5 with 34 digits
        {w(1), -35, true, {w(0), w(0), w(1), w(0), w(0)}},
        {w(1), -34, true, {w(0), w(0), w(1), w(0), w(0)}},
        {nines34, -34, true, {w(1), w(0), w(1), w(0), w(1)}},
        {nines34, -1, true, {ten33, minusOne(ten33), ten33, minusOne(ten33), ten33}},
    };
    for (const FiniteRow& row : rows) {
        for (int width : {32, 64, 128}) {
            const int precision = width == 32 ? 7 : width == 64 ? 16 : 34;
            if (digitsOf(row.c) > precision) {
                continue;
            }
            for (bool negative : {false, true}) {
                Words expected[5];
                for (int code = 0; code < 5; ++code) {
                    // Negated: negative and positive (codes 1 and 2) swap.
                    const int from = negative && (code == 1 || code == 2) ? 3 - code : code;
                    expected[code] = encode(width, negative, row.results[from], 0);
                }
                EXPECT_EQ(0, checkAll(width, encode(width, negative, row.c, row.e), expected, 0, row.changes))
                    << "width " << width << " coefficient " << hexOf(row.c) << " E" << row.e;
            }
        }
    }
}

// Integral operands, zeros, non-canonical encodings, NaNs and infinities:
// the same result in every direction, never DEC_FLAG_INEXACT.
TEST(DecimalRoundIntegralTest, EncodingsAndSpecialValues)
{
    struct Row {
        int width;
        Words in;
        Words out;
        int flags;
    };
    auto e128 = [](int e) { return static_cast<std::uint64_t>(e + 6176) << 49; };
    const Words nines34 = minusOne(tenTo(34));
    const std::vector<Row> rows = {
        // Integral operands come back bit for bit.
        {64, w(0x320000000000007Bull), w(0x320000000000007Bull), 0},  // 123E+2
        {64, w(0x31C0000000000007ull), w(0x31C0000000000007ull), 0},  // 7E+0
        {64, w(0x326000000000007Bull), w(0x326000000000007Bull), 0},  // 123E5
        {64, w(0xEC7386F26FC0FFFFull), w(0xEC7386F26FC0FFFFull), 0},  // -9999999999999999E0, large form
        {32, w(0x77F8967Fu), w(0x77F8967Fu), 0},                      // 9999999E+90
        {32, w(0x3380007Bu), w(0x3380007Bu), 0},                      // 123E+2
        {128, {123, e128(5)}, {123, e128(5)}, 0},
        {128, {nines34.low, k_NEG | e128(0) | nines34.high}, {nines34.low, k_NEG | e128(0) | nines34.high}, 0},
        // Zeros take the exponent max(e, 0) and keep their sign.
        {64, w(0x3120000000000000ull), w(0x31C0000000000000ull), 0},  // 0E-5
        {64, w(0xB120000000000000ull), w(0xB1C0000000000000ull), 0},  // -0E-5
        {64, w(0x32A0000000000000ull), w(0x32A0000000000000ull), 0},  // 0E+7
        {32, w(0x30000000u), w(0x32800000u), 0},                      // 0E-5
        {32, w(0xB0000000u), w(0xB2800000u), 0},                      // -0E-5
        {128, {0, k_NEG | e128(-7)}, {0, k_NEG | e128(0)}, 0},
        {128, {0, e128(12)}, {0, e128(12)}, 0},
        // Non-canonical coefficients read as zeros and come back canonical.
        {64, w(0x6C7386F26FC10000ull), w(0x31C0000000000000ull), 0},  // coefficient 10^16
        {32, w(0x6CB89680u), w(0x32800000u), 0},                      // coefficient 10^7
        {128, {0x378D8E6400000000ull, k_NEG | e128(3) | 0x0001ED09BEAD87C0ull}, {0, k_NEG | e128(3)}, 0},
        {128, {0x1234, 0x6C11800000000000ull}, {0, e128(3)}, 0},  // large form, exponent 3
        // NaNs: quiet, sign and canonical payload kept, nothing else.
        {64, w(0x7C038D7EA4C67FFFull), w(0x7C038D7EA4C67FFFull), 0},  // payload 999999999999999
        {64, w(0x7C038D7EA4C68000ull), w(0x7C00000000000000ull), 0},  // payload 10^15
        {64, w(0xFE0000000000002Aull), w(0xFC0000000000002Aull), IV},
        {64, w(0x7DFC00000000002Aull), w(0x7C0000000000002Aull), 0},  // bits 56-50 set
        {32, w(0x7C0F423Fu), w(0x7C0F423Fu), 0},                      // payload 999999
        {32, w(0x7C0F4240u), w(0x7C000000u), 0},                      // payload 1000000
        {32, w(0xFE00002Au), w(0xFC00002Au), IV},
        {32, w(0x7DF0002Au), w(0x7C00002Au), 0},  // bits 24-20 set
        {128, {0x38C15B09FFFFFFFFull, 0x7C00314DC6448D93ull}, {0x38C15B09FFFFFFFFull, 0x7C00314DC6448D93ull}, 0},
        {128, {0x38C15B0A00000000ull, 0x7C00314DC6448D93ull}, {0, 0x7C00000000000000ull}, 0},  // payload 10^33
        {128, {42, 0xFE00000000000000ull}, {42, 0xFC00000000000000ull}, IV},
        {128, {7, 0xFFFFC00000000005ull}, {7, 0xFC00000000000005ull}, IV},  // bits 57-46 set
        {128, {7, 0xFDFFC00000000005ull}, {7, 0xFC00000000000005ull}, 0},   // bits 56-46 set
        // Infinities with stray bits become canonical.
        {64, w(0xF9FFFFFFFFFFFFFFull), w(0xF800000000000000ull), 0},
        {32, w(0x79FFFFFFu), w(0x78000000u), 0},
        {128, {0x1234, 0xF9FFFFFF00000000ull}, {0, 0xF800000000000000ull}, 0},
    };
    for (const Row& row : rows) {
        const Words expected[5] = {row.out, row.out, row.out, row.out, row.out};
        EXPECT_EQ(0, checkAll(row.width, row.in, expected, row.flags, false));
    }
}

// The 64-bit reciprocals by their rule, and for both reciprocal tables the
// bound that makes the quotient exact without a correction step: for the
// largest dividend that reaches the division (the largest coefficient plus
// the half of a nearest direction), (floor(C'/10^x) + 1) * (R * 10^x -
// 2^(n + s)) < R, so that N is the true quotient and F < R exactly when
// 10^x divides the dividend.
TEST(DecimalRoundIntegralTest, ReciprocalTables)
{
    EXPECT_EQ(0x199999999999999Aull, reciprocalPowersOfTen64[0]);
    EXPECT_EQ(0x28F5C28F5C28F5Dull, reciprocalPowersOfTen64[1]);
    EXPECT_EQ(0x4189374BC6A7F0ull, reciprocalPowersOfTen64[2]);
    EXPECT_EQ(0x346DC5D638865Aull, reciprocalPowersOfTen64[3]);
    EXPECT_EQ(0x39A5652FB11379ull, reciprocalPowersOfTen64[15]);
    std::ostringstream script;
    script << "S = [";
    for (int s : reciprocalShift128) {
        script << s << ",";
    }
    script << "]\nR64 = [";
    for (std::uint64_t r : reciprocalPowersOfTen64) {
        script << r << ",";
    }
    script << "]\nR128 = [";
    for (const auto& r : reciprocalPowersOfTen128) {
        script << r[0] << " | " << r[1] << " << 64,";
    }
    script << R"(]
def bound(r, n, precision, x):
    largest = 10**precision - 1 + 5 * 10**(x - 1)
    return (largest // 10**x + 1) * (r * 10**x - 2**(n + S[x - 1])) < r
for x in range(1, 17):
    rule = -(-2**(64 + S[x - 1]) // 10**x)
    print(64, x, int(R64[x - 1] == rule), int(bound(R64[x - 1], 64, 16, x)),
          int(x < 4 or R64[x - 1].bit_length() == 54))
for x in range(1, 35):
    print(128, x, 1, int(bound(R128[x - 1], 128, 34, x)), 1)
)";
    const auto lines = decimal_test::runJudge(script.str());
    ASSERT_EQ(16u + 34u, lines.size());
    for (const auto& line : lines) {
        ASSERT_EQ(5u, line.size());
        EXPECT_EQ("1", line[2]) << "the " << line[0] << "-bit reciprocal of x = " << line[1] << " breaks its rule";
        EXPECT_EQ("1", line[3]) << "the " << line[0] << "-bit reciprocal of x = " << line[1] << " needs a correction";
        EXPECT_EQ("1", line[4]) << "the 64-bit reciprocal of x = " << line[1] << " has not 54 bits";
    }
}

namespace {

// Operands for the judges: random coefficients of 1..p digits with
// exponents -40..5, and at the points where the division changes form
// (x = 3/4, 16, 19/20, 22/23, 33/34) coefficients 10^q - 1, exact multiples
// of 10^x, and ties with odd and even quotients and their neighbours; both
// signs. A few arbitrary finite bit patterns (non-canonical ones among them)
// as well.
std::vector<Words> judgedOperands(int width, std::mt19937_64& rng)
{
    const int precision = width == 32 ? 7 : width == 64 ? 16 : 34;
    std::vector<Words> operands;
    auto add = [&](Words c, int e) {
        if (digitsOf(c) <= precision) {
            operands.push_back(encode(width, rng() % 2 != 0, c, e));
        }
    };
    for (int i = 0; i < 400; ++i) {
        Words c;
        testing_support::randomDecimalCoefficient(rng, 1 + static_cast<int>(rng() % precision), &c.low);
        add(c, -40 + static_cast<int>(rng() % 46));
    }
    for (int x : {1, 2, 3, 4, 5, 15, 16, 17, 19, 20, 22, 23, 24, 33, 34}) {
        for (int q : {x - 1, x, x + 1, precision}) {
            if (q >= 1) {
                add(minusOne(tenTo(q)), -x);
            }
        }
        for (std::uint64_t m : std::vector<std::uint64_t>{1, 7, 2 + rng() % 999, 2 + rng() % 999999999}) {
            add(scaled(m, x), -x);
        }
        for (std::uint64_t m : std::vector<std::uint64_t>{0, 1, 2, 3, 998, 999, rng() % 1000000000, rng() % 1000000000}) {
            const Words tie = scaled(10 * m + 5, x - 1);
            add(tie, -x);
            add(minusOne(tie), -x);
            add(scaled(10 * m + 5, x - 1, 1), -x);
        }
    }
    for (int i = 0; i < 60; ++i) {
        Words bits{rng(), width == 128 ? rng() : 0};
        if (width < 128) {
            bits.low >>= 64 - width;
        }
        std::uint64_t& top = width == 128 ? bits.high : bits.low;
        const int shift = (width == 128 ? 64 : width) - 5;
        if ((top >> shift & 0xF) == 0xF) {
            top &= ~(std::uint64_t{1} << shift);  // not an infinity or NaN
        }
        operands.push_back(bits);
    }
    return operands;
}

}  // namespace

// Python's to_integral_value with each rounding gives every routine's value
// and exponent; to_integral_exact in a context of that rounding gives the
// exact routine's DEC_FLAG_INEXACT.
TEST(DecimalRoundIntegralTest, AgainstPython)
{
    std::mt19937_64 rng(26150);
    for (int width : {32, 64, 128}) {
        const std::vector<Words> operands = judgedOperands(width, rng);
        std::ostringstream script;
        script << "W = " << width << "\nfor low, high in [";
        for (const Words& in : operands) {
            script << "(" << in.low << "," << in.high << "),";
        }
        script << R"(]:
    x = J.to_decimal(W, low | high << 64)
    for mode in range(5):
        ctx = J.context(W, mode)
        x.to_integral_exact(context=ctx)
        print(J.words(J.from_decimal(W, x.to_integral_value(rounding=J.ROUNDING[mode])), 2), J.flags_of(ctx))
)";
        const auto lines = decimal_test::runJudge(script.str());
        ASSERT_EQ(operands.size() * 5, lines.size()) << "width " << width;
        int mismatches = 0;
        for (std::size_t i = 0; i < operands.size() && mismatches < 10; ++i) {
            Words expected[5];
            bool changes = false;
            for (int mode = 0; mode < 5; ++mode) {
                const auto& line = lines[i * 5 + mode];
                ASSERT_EQ(3u, line.size());
                expected[mode] = {decimal_test::hex(line[0]), decimal_test::hex(line[1])};
                changes = std::stoi(line[2]) == IX;  // the same in every mode
            }
            mismatches += checkAll(width, operands[i], expected, 0, changes);
        }
        EXPECT_EQ(0, mismatches) << "width " << width;
    }
}

// GCC's conversion to long long truncates toward zero: the value of every
// toward-zero result whose magnitude is below 2^63.
TEST(DecimalRoundIntegralTest, TowardZeroAgainstGcc)
{
    std::mt19937_64 rng(26155);
    int mismatches = 0;
    for (int width : {32, 64, 128}) {
        const int precision = width == 32 ? 7 : width == 64 ? 16 : 34;
        for (int i = 0; i < 2000 && mismatches < 10; ++i) {
            Words c;
            const int q = 1 + static_cast<int>(rng() % precision);
            testing_support::randomDecimalCoefficient(rng, q, &c.low);
            // An integer part of at most 18 digits.
            const int e = -q - 2 + static_cast<int>(rng() % 21);
            const bool negative = rng() % 2 != 0;
            const Words in = encode(width, negative, c, e);
            const Outcome o = run(width, 3, in, DEC_ROUND_NEAREST_EVEN, 0);
            long long judge = 0;
            std::uint64_t sign;
            int exponent;
            std::uint64_t coefficient[2] = {0, 0};
            if (width == 32) {
                Bid32 sign32;
                std::uint32_t c32;
                judge = qvGccTruncate32(static_cast<unsigned>(in.low));
                unpackBid32(&sign32, &exponent, &c32, static_cast<Bid32>(o.result.low));
                sign = sign32;
                coefficient[0] = c32;
                exponent -= 101;
            }
            else if (width == 64) {
                judge = qvGccTruncate64(in.low);
                unpackBid64(&sign, &exponent, coefficient, o.result.low);
                exponent -= 398;
            }
            else {
                const unsigned long long words[2] = {in.low, in.high};
                judge = qvGccTruncate128(words);
                const Bid128 r{o.result.low, o.result.high};
                unpackBid128(&sign, &exponent, coefficient, &r);
                exponent -= 6176;
            }
            // The result's value: its coefficient (below 2^63 here) times 10^exponent.
            std::uint64_t magnitude = coefficient[0];
            for (int k = 0; k < exponent; ++k) {
                magnitude *= 10;
            }
            const long long value = sign != 0 ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
            if (coefficient[1] != 0 || value != judge || (magnitude != 0 && (sign != 0) != negative)) {
                ++mismatches;
                ADD_FAILURE() << "bid" << width << "RoundIntegralZero of " << hexOf(in) << ": GCC " << judge
                              << ", got " << hexOf(o.result);
            }
        }
    }
    EXPECT_EQ(0, mismatches);
}

}  // namespace qvlink::foundation::decimalRoundIntegralTest
