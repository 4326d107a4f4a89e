/*
 * Parses decimal text with the 32-, 64- and 128-bit parsers and compares the resulting words bit
 * for bit with what each text must give. Hand-written tables hold results as sign, coefficient and
 * unbiased exponent; expected32 and its siblings turn these into words, and expect32 and its
 * siblings parse and compare. The parsers take no rounding argument but follow the thread's
 * decimalRoundingMode, so a test that needs a certain mode holds a DecimalRoundingModeGuard around
 * the call, while the others rely on nearest-even being in force. The last two tests take their
 * expected words from outside judges, the compiler's literals and Python's decimal module.
 */
#include "foundation/decimal/decimaltextparsing.h"

#include "testing/decimalroundingmodeguard.h"
#include "testing/decimaltextgccjudge.h"
#include "tests/foundation/decimal/decimal_testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qvlink::foundation::decimalTextParsingTest {
namespace {

using testing_support::DecimalRoundingModeGuard;

// An expected result in width-neutral form.
struct Value {
    // The kind decides which fields count: for infinities and NaNs specialHigh reads just the
    // sign, so the coefficient and exponent of the constants below have no effect. The flags are
    // compared for every kind.
    enum Kind { e_FINITE, e_INF, e_QNAN, e_SNAN } kind;
    bool negative;
    std::uint64_t coefficient;  // finite only; below 2^64 in every table here
    // One number serves all three widths because each packing helper adds its own bias: -2 becomes
    // 99 in 32 bits, 396 in 64 bits and 6174 in 128 bits.
    int exponent;               // unbiased
    int flags;
};

// A NaN is expected with a zero payload and without a flag. Malformed text is therefore reported
// by the result alone, and the text of a signaling NaN raises nothing either.
constexpr Value QNAN{Value::e_QNAN, false, 0, 0, 0};
constexpr Value NQNAN{Value::e_QNAN, true, 0, 0, 0};
constexpr Value SIG_NAN{Value::e_SNAN, false, 0, 0, 0};
constexpr Value NSIG_NAN{Value::e_SNAN, true, 0, 0, 0};
constexpr Value INF{Value::e_INF, false, 0, 0, 0};
constexpr Value NINF{Value::e_INF, true, 0, 0, 0};
// Overflow under nearest-even yields the same word as the text "inf"; the two flags are what tells
// the cases apart.
constexpr Value OVERFLOW_INF{Value::e_INF, false, 0, 0, DEC_FLAG_OVERFLOW | DEC_FLAG_INEXACT};
// The sign is chosen by the function, not by the coefficient, so that a negative zero can be
// written: neg(0, -4) is -0E-4 and packs to another word than num(0, -4).
constexpr Value num(std::uint64_t c, int e, int flags = 0) { return {Value::e_FINITE, false, c, e, flags}; }
constexpr Value neg(std::uint64_t c, int e, int flags = 0) { return {Value::e_FINITE, true, c, e, flags}; }

// The encodings of the width's special words (the high word for 128 bits).
std::uint64_t specialHigh(const Value& v, int bits)
{
    // The last branch stands for e_SNAN. A finite value must not get here, since it would come out
    // as a signaling NaN; the callers test the kind first.
    const std::uint64_t top = v.kind == Value::e_INF ? 0x78 : v.kind == Value::e_QNAN ? 0x7C : 0x7E;
    // Sign and class fill the leading eight bits and the rest stays zero: a negative quiet NaN has
    // 0xFC there, which makes 0xFC000000 in 32 bits.
    return (top | (v.negative ? 0x80 : 0)) << (bits - 8);
}

Bid32 expected32(const Value& v)
{
    if (v.kind != Value::e_FINITE) {
        return static_cast<Bid32>(specialHigh(v, 32));
    }
    // The exponent has to lie in -101..90, which is 0..191 after the bias, and the coefficient
    // must fit seven digits. Texts outside that range are therefore listed with the clamped or
    // rounded result, never with their own exponent.
    return packBid32Fast(v.negative ? 0x80000000u : 0, v.exponent + 101, static_cast<std::uint32_t>(v.coefficient));
}

Bid64 expected64(const Value& v)
{
    if (v.kind != Value::e_FINITE) {
        return specialHigh(v, 64);
    }
    // Here the unbiased range is -398..369, or 0..767 after the bias, with up to sixteen digits.
    return packBid64Fast(v.negative ? 0x8000000000000000ull : 0, v.exponent + 398, v.coefficient);
}

Bid128 expected128(const Value& v)
{
    if (v.kind != Value::e_FINITE) {
        return Bid128{0, specialHigh(v, 64)};
    }
    // The low word comes first. Value holds 64 coefficient bits, so the upper word is 0; results
    // with a longer coefficient, such as the 34-digit ones, are compared as raw words by their
    // tests instead.
    const std::uint64_t c[2] = {v.coefficient, 0};
    Bid128 r;
    packBid128Fast(&r, v.negative ? 0x8000000000000000ull : 0, v.exponent + 6176, c);
    return r;
}

// Flags already in the caller's word stay; these bits never come from a parse.
constexpr int k_PRESET = DEC_FLAG_DIVIDE_BY_ZERO;

void expect32(const char* text, const Value& v)
{
    int flags = k_PRESET;
    EXPECT_EQ(expected32(v), bid32FromString(text, &flags)) << "32-bit";
    // Comparing the whole word makes a missing flag, an extra flag and a lost preset bit all fail.
    EXPECT_EQ(k_PRESET | v.flags, flags) << "32-bit";
}

void expect64(const char* text, const Value& v)
{
    int flags = k_PRESET;
    EXPECT_EQ(expected64(v), bid64FromString(text, &flags)) << "64-bit";
    EXPECT_EQ(k_PRESET | v.flags, flags) << "64-bit";
}

void expect128(const char* text, const Value& v)
{
    int flags = k_PRESET;
    const Bid128 r = bid128FromString(text, &flags);
    const Bid128 e = expected128(v);
    EXPECT_EQ(e.high, r.high) << "128-bit";
    EXPECT_EQ(e.low, r.low) << "128-bit";
    EXPECT_EQ(k_PRESET | v.flags, flags) << "128-bit";
}

std::string repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

// Text -> result per width, nearest-even, flags 0 unless stated.
TEST(DecimalTextParsingTest, GrammarInEveryWidth)
{
    // Three columns are needed because the widths differ in grammar as well as in range. "-1.5 "
    // gives a negative NaN in 32 and 64 bits but a positive one in 128 bits, and "1E5x" is a NaN
    // in the two narrow widths while the 128-bit parser takes it as 1E5.
    struct Row {
        std::string text;
        Value v32;
        Value v64;
        Value v128;
    };
    // Digits are kept as written, so the exponent is the exponent part minus the number of
    // fraction digits: "-1.5e-3" gives 15 with -3 - 1 = -4, and "0.00E5" gives 0 with 5 - 2 = 3. A
    // zero beyond the range moves to the nearest end without a flag, so 400 fraction zeros give
    // -101, -398 and -400.
    const Row rows[] = {
        // Blanks, signs, trailing zeros kept.
        {"", QNAN, QNAN, QNAN},
        {"   ", QNAN, QNAN, QNAN},
        {"+", QNAN, QNAN, QNAN},
        {"-", NQNAN, NQNAN, NQNAN},
        {" 1.5", num(15, -1), num(15, -1), num(15, -1)},
        {"\t1.5", num(15, -1), num(15, -1), num(15, -1)},
        {" \t -1.5", neg(15, -1), neg(15, -1), neg(15, -1)},
        {"\n1.5", QNAN, QNAN, QNAN},
        {"1.5 ", QNAN, QNAN, QNAN},
        {"-1.5 ", NQNAN, NQNAN, QNAN},
        {"1.50", num(150, -2), num(150, -2), num(150, -2)},
        {"+1.", num(1, 0), num(1, 0), num(1, 0)},
        {"0.0012", num(12, -4), num(12, -4), num(12, -4)},
        {"12E3", num(12, 3), num(12, 3), num(12, 3)},
        {"1.E5", num(1, 5), num(1, 5), num(1, 5)},
        {"100", num(100, 0), num(100, 0), num(100, 0)},
        {"-1.5e-3", neg(15, -4), neg(15, -4), neg(15, -4)},
        // Zeros.
        {".", num(0, 0), num(0, 0), num(0, 0)},
        {"-.", neg(0, 0), neg(0, 0), neg(0, 0)},
        {"-0", neg(0, 0), neg(0, 0), neg(0, 0)},
        {"00.", num(0, 0), num(0, 0), num(0, 0)},
        {".E5", num(0, 5), num(0, 5), num(0, 5)},
        {"-.e-5", neg(0, -5), neg(0, -5), neg(0, -5)},
        {"E5", QNAN, QNAN, QNAN},
        {"0.00", num(0, -2), num(0, -2), num(0, -2)},
        {"-000.0", neg(0, -1), neg(0, -1), neg(0, -1)},
        {"-0.000", neg(0, -3), neg(0, -3), neg(0, -3)},
        {"0.00E5", num(0, 3), num(0, 3), num(0, 3)},
        {"0." + repeat('0', 400), num(0, -101), num(0, -398), num(0, -400)},
        {"0." + repeat('0', 7000), num(0, -101), num(0, -398), num(0, -6176)},
        // Special words.
        {"inf", INF, INF, INF},
        {"INF", INF, INF, INF},
        {"Infinity", INF, INF, INF},
        {"+inf", INF, INF, INF},
        {"-INFINITY", NINF, NINF, NINF},
        {"  -iNf", NINF, NINF, NINF},
        {"infinit", QNAN, QNAN, QNAN},
        {"infx", QNAN, QNAN, QNAN},
        {"1inf", QNAN, QNAN, QNAN},
        {".inf", QNAN, QNAN, QNAN},
        {"-infx", NQNAN, NQNAN, NQNAN},
        {"inf ", QNAN, QNAN, QNAN},
        {"snan", SIG_NAN, SIG_NAN, SIG_NAN},
        {"SNaN", SIG_NAN, SIG_NAN, SIG_NAN},
        {"snan99", SIG_NAN, SIG_NAN, SIG_NAN},
        {"snanity", SIG_NAN, SIG_NAN, SIG_NAN},
        {"+sNaN", SIG_NAN, SIG_NAN, SIG_NAN},
        {"7snan", SIG_NAN, SIG_NAN, SIG_NAN},
        {".snan", SIG_NAN, SIG_NAN, SIG_NAN},
        {"-snan", NSIG_NAN, NSIG_NAN, NSIG_NAN},
        {"sna", QNAN, QNAN, QNAN},
        {"nan", QNAN, QNAN, QNAN},
        {"NaN", QNAN, QNAN, QNAN},
        {"-nan", NQNAN, NQNAN, NQNAN},
        {"+x", QNAN, QNAN, QNAN},
        // Malformed numbers: the NaN's sign by width.
        {"1E5x", QNAN, QNAN, num(1, 5)},
        {"-1E+5 x", NQNAN, NQNAN, neg(1, 5)},
        {"1E+", QNAN, QNAN, QNAN},
        {"-1E+", NQNAN, NQNAN, QNAN},
        {"-1E", NQNAN, NQNAN, QNAN},
        {"-1E+-5", NQNAN, NQNAN, QNAN},
        {"-1E5.", NQNAN, NQNAN, neg(1, 5)},
        {"-1.2.3", NQNAN, NQNAN, QNAN},
        {"-..5", NQNAN, NQNAN, QNAN},
        {"-12x", NQNAN, NQNAN, QNAN},
        {"-0.0.5", NQNAN, NQNAN, NQNAN},
        {"-00..", NQNAN, NQNAN, QNAN},
        // Exponent digits.
        {"1E" + repeat('0', 21) + "1", num(1, 1), num(1, 1), num(1, 1)},
        {"1E00000001", num(1, 1), num(1, 1), num(1, 1)},
        {"1E-0000000000000000090", num(1, -90), num(1, -90), num(1, -90)},
        {"1E99999999999", OVERFLOW_INF, OVERFLOW_INF, OVERFLOW_INF},
        {"0E99999999999", num(0, 90), num(0, 369), num(0, 6111)},
        {"1E-99999999999", num(0, -101, 0x30), num(0, -398, 0x30), num(0, -6176, 0x30)},
        // 7 counted exponent digits in 128 bits: 1234567, 0123456 and 1000000.
        {"1E12345678", OVERFLOW_INF, OVERFLOW_INF, OVERFLOW_INF},
        {"1E-0123456789", num(0, -101, 0x30), num(0, -398, 0x30), num(0, -6176, 0x30)},
        {"0E10000009", num(0, 90), num(0, 369), num(0, 6111)},
        {"1E-61760000" + repeat('9', 3), num(0, -101, 0x30), num(0, -398, 0x30), num(0, -6176, 0x30)},
        {"1E000006111", OVERFLOW_INF, OVERFLOW_INF, num(1, 6111)},
    };
    for (const Row& row : rows) {
        // The trace is cut to 40 characters with the full length added, since the longest row has
        // 7002 characters.
        SCOPED_TRACE("text \"" + row.text.substr(0, 40) + "\" (" + std::to_string(row.text.size()) + " chars)");
        expect32(row.text.c_str(), row.v32);
        expect64(row.text.c_str(), row.v64);
        expect128(row.text.c_str(), row.v128);
    }

}

constexpr int k_INEXACT = DEC_FLAG_INEXACT;
// Underflow is expected only together with inexact. A subnormal result that is exact raises
// nothing, as with "10E-399", which is 1E-398.
constexpr int k_UNDERFLOW = DEC_FLAG_UNDERFLOW | DEC_FLAG_INEXACT;
constexpr unsigned k_ALL_MODES[] = {DEC_ROUND_NEAREST_EVEN, DEC_ROUND_DOWNWARD, DEC_ROUND_UPWARD,
                                    DEC_ROUND_TOWARD_ZERO, DEC_ROUND_NEAREST_AWAY};

// Coefficients longer than the precision, rounded in the thread's mode.
TEST(DecimalTextParsingTest, LongCoefficientsRoundInTheThreadsMode)
{
    struct Row {
        unsigned mode;
        const char* text;
        Value v64;
    };
    // Seventeen digits drop one: 1234567890123456|5 is a tie and stays at the even 6, while
    // 1234567890123457|5 goes up to 8. In 1234567890123456|50001 the far 1 breaks the tie upwards.
    // Rounding 9999999999999999.5 up reaches 10^16, which has too many digits, so it is stored as
    // 10^15 with the exponent raised by one.
    const Row rows[] = {
        {DEC_ROUND_NEAREST_EVEN, "12345678901234567", num(1234567890123457, 1, k_INEXACT)},
        {DEC_ROUND_NEAREST_EVEN, "12345678901234565", num(1234567890123456, 1, k_INEXACT)},
        {DEC_ROUND_NEAREST_EVEN, "12345678901234575", num(1234567890123458, 1, k_INEXACT)},
        {DEC_ROUND_NEAREST_EVEN, "123456789012345650001", num(1234567890123457, 5, k_INEXACT)},
        {DEC_ROUND_NEAREST_EVEN, "123456789012345650000", num(1234567890123456, 5, k_INEXACT)},
        {DEC_ROUND_NEAREST_EVEN, "9999999999999999.5", num(1000000000000000, 1, k_INEXACT)},
        {DEC_ROUND_NEAREST_EVEN, "-1234567890123456.49999", neg(1234567890123456, 0, k_INEXACT)},
        {DEC_ROUND_UPWARD, "12345678901234561", num(1234567890123457, 1, k_INEXACT)},
        {DEC_ROUND_UPWARD, "-12345678901234561", neg(1234567890123456, 1, k_INEXACT)},
        {DEC_ROUND_DOWNWARD, "12345678901234561", num(1234567890123456, 1, k_INEXACT)},
        {DEC_ROUND_DOWNWARD, "-12345678901234561", neg(1234567890123457, 1, k_INEXACT)},
        {DEC_ROUND_TOWARD_ZERO, "-12345678901234569", neg(1234567890123456, 1, k_INEXACT)},
        {DEC_ROUND_NEAREST_AWAY, "12345678901234565", num(1234567890123457, 1, k_INEXACT)},
        {DEC_ROUND_NEAREST_AWAY, "12345678901234564999", num(1234567890123456, 4, k_INEXACT)},
        // Carry into a 17th digit under a directed mode, with an exponent part.
        {DEC_ROUND_UPWARD, "99999999999999990001E-4", num(1000000000000000, 1, k_INEXACT)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.text) + " in mode " + std::to_string(row.mode));
        // The guard lives for one iteration, so each row sets its mode afresh and the thread's
        // former mode is back afterwards.
        DecimalRoundingModeGuard mode(row.mode);
        expect64(row.text, row.v64);
    }
    // Dropped zeros change nothing in any mode.
    for (unsigned m : k_ALL_MODES) {
        SCOPED_TRACE("mode " + std::to_string(m));
        DecimalRoundingModeGuard mode(m);
        // The seventeenth digit is a zero, so dropping it raises the exponent to 1 but loses
        // nothing: no mode may round it and inexact must stay clear. In the next text six zeros
        // go, and the exponent is 6 - 3 = 3.
        expect64("12345678901234560", num(1234567890123456, 1));
        expect64("-1234567890123456000000E-3", neg(1234567890123456, 3));
        expect32("-12345670", neg(1234567, 1));
    }

    // The guards above have ended, so these run in the default nearest-even mode. The first two
    // are ties, 1234567|5 going up to the even 8 and 1234566|5 staying at 6.
    expect32("12345675", num(1234568, 1, k_INEXACT));
    expect32("12345665", num(1234566, 1, k_INEXACT));
    // The exponent starts at -1 - 3 = -4, rises by one for the dropped digit and by one more for
    // the carry from 9999999 to 10^7, which gives -2.
    expect32("9999999.5E-3", num(1000000, -2, k_INEXACT));
}

// 128 bits: all dropped digits take part, however far away, and the kept 34
// digits are built from two 17-digit halves.
TEST(DecimalTextParsingTest, WideCoefficientTiesSeeEveryDroppedDigit)
{
    // 34 digits ending in an even digit, then a 5.
    const std::string kept = "1234567890123456789012345678901234";
    // The coefficient's high part stays below 2^49, so the biased exponent can be OR-ed in from
    // bit 49 upwards without touching it.
    const std::uint64_t keptHigh = 0x00003CDE6FFF9732ull;  // 1234567890123456789012345678901234
    const std::uint64_t keptLow = 0xDE825CD07E96AFF2ull;
    struct Row {
        std::string digits;
        // Keeps the longest row within range: its 10036 digits alone would give an exponent of
        // 10002, above the largest, 6111, and -9000 brings it to 1002.
        int exponentPart;
        std::uint64_t low;  // the kept coefficient's low word after rounding
    };
    // The kept digits end in an even 4, so an exact tie leaves the low word alone, and a single
    // non-zero digit anywhere behind the 5 shows as one more. Adding one does not carry out of the
    // low word, which is why the high word is the same in all rows.
    const Row rows[] = {
        {kept + "5", 0, keptLow},
        {kept + "5" + repeat('0', 165), 0, keptLow},
        {kept + "5" + repeat('0', 164) + "1", 0, keptLow + 1},  // the 200th digit
        {kept + "5" + repeat('0', 10000) + "1", -9000, keptLow + 1},
        {kept + "4" + repeat('9', 200), 0, keptLow},
        {kept + "6", 0, keptLow + 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.digits.size()) + " digits");
        const std::string text = row.digits + "E" + std::to_string(row.exponentPart);
        int flags = 0;
        const Bid128 r = bid128FromString(text.c_str(), &flags);
        // Every digit beyond the 34 kept ones raises the exponent by one: 35 digits without an
        // exponent part give 1, and so a biased exponent of 6177.
        const int exponent = static_cast<int>(row.digits.size()) - 34 + row.exponentPart;
        EXPECT_EQ(keptHigh | (static_cast<std::uint64_t>(6176 + exponent) << 49), r.high);
        EXPECT_EQ(row.low, r.low);
        EXPECT_EQ(k_INEXACT, flags);
    }
    // Exact below 35 digits: 34 digits, 18 digits, and 19 digits after zeros.
    int flags = 0;
    const Bid128 exact = bid128FromString(("0.000" + kept).c_str(), &flags);
    // Three zeros and 34 digits follow the point, hence the exponent -37 with no digit dropped.
    EXPECT_EQ(keptHigh | (static_cast<std::uint64_t>(6176 - 37) << 49), exact.high);
    EXPECT_EQ(keptLow, exact.low);
    expect128("123456789012345678", num(123456789012345678u, 0));
    expect128("-0.0001234567890123456789", neg(1234567890123456789u, -22));
    // This covers the parse into exact; the expect128 calls keep flag words of their own.
    EXPECT_EQ(0, flags);
}

// The exponent range of the 64-bit width.
TEST(DecimalTextParsingTest, RangeEndsOfTheSixtyFourBitWidth)
{
    struct Row {
        std::string text;
        Value v64;
    };
    // An exponent above 369 is brought down by padding the coefficient: "1E380" becomes 10^11 with
    // 369. Below -398 digits are dropped instead: "15E-399" is 1.5 units of the last place and
    // "25E-399" is 2.5, and both ties end at the even 2. The text with 398 zeros and a 5 is half a
    // unit and goes to 0, and 51 in place of 5 lifts it to 1.
    const Row rows[] = {
        {"1E400", OVERFLOW_INF},
        {"-1E400", {Value::e_INF, true, 0, 0, DEC_FLAG_OVERFLOW | DEC_FLAG_INEXACT}},
        {"1E380", num(100000000000, 369)},
        {"1E-398", num(1, -398)},
        {"10E-399", num(1, -398)},
        {"1E-400", num(0, -398, k_UNDERFLOW)},
        {"0E400", num(0, 369)},
        {"0E-500", num(0, -398)},
        {"-0.0E-3", neg(0, -4)},
        {"0." + repeat('0', 397) + "1", num(1, -398)},
        {"0." + repeat('0', 398) + "1", num(0, -398, k_UNDERFLOW)},
        {"0." + repeat('0', 398) + "5", num(0, -398, k_UNDERFLOW)},
        {"0." + repeat('0', 398) + "51", num(1, -398, k_UNDERFLOW)},
        {"15E-399", num(2, -398, k_UNDERFLOW)},
        {"25E-399", num(2, -398, k_UNDERFLOW)},
        // A text without exponent part overflows by nearest-even.
        {"1" + repeat('0', 385), OVERFLOW_INF},
        {"1" + repeat('0', 384), num(1000000000000000, 369)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text.substr(0, 40) + " (" + std::to_string(row.text.size()) + " chars)");
        expect64(row.text.c_str(), row.v64);
    }
    int flags = 0;
    // Literal words check the layout without packBid64Fast, so an error shared by parser and
    // helper would still show. Here the biased exponent is 398 - 4 = 394, and 394 shifted left by
    // 53 with the sign bit gives 0xB140000000000000.
    EXPECT_EQ(0xB140000000000000ull, bid64FromString("-0.0E-3", &flags));
    EXPECT_EQ(0x5FE000174876E800ull, bid64FromString("1E380", &flags));
    EXPECT_EQ(0, flags);
}

// Below the smallest exponent the 32- and 64-bit parsers round once to
// nearest-even whatever the thread's mode; overflow follows the mode only
// with an exponent part; the 128-bit parser uses the mode throughout. No
// parse writes the mode.
TEST(DecimalTextParsingTest, WhichModeEachWidthPacksWith)
{
    constexpr int k_OVERFLOW = DEC_FLAG_OVERFLOW | DEC_FLAG_INEXACT;
    {
        DecimalRoundingModeGuard mode(DEC_ROUND_UPWARD);
        int flags = 0;
        // Rounding upward would turn this into 1E-398; the expected zero shows that nearest-even
        // is used.
        EXPECT_EQ(0x0000000000000000ull, bid64FromString("1E-400", &flags));
        EXPECT_EQ(k_UNDERFLOW, flags);
        EXPECT_EQ(DEC_ROUND_UPWARD, decimalRoundingMode);
        expect32("1E-103", num(0, -101, k_UNDERFLOW));
        expect64(("0." + repeat('0', 399) + "1").c_str(), num(0, -398, k_UNDERFLOW));
        // This value is a hundredth of the smallest 128-bit subnormal, and upward rounding lifts
        // it to that subnormal. The next text does the same without an exponent part.
        expect128("1E-6178", num(1, -6176, k_UNDERFLOW));
        expect128(("0." + repeat('0', 6177) + "1").c_str(), num(1, -6176, k_UNDERFLOW));
        EXPECT_EQ(DEC_ROUND_UPWARD, decimalRoundingMode);
    }
    {
        DecimalRoundingModeGuard mode(DEC_ROUND_TOWARD_ZERO);
        // Toward zero, an overflow stops at the largest finite number, sixteen nines with exponent
        // 369. The next line writes an equally large value as plain digits and gets an infinity.
        expect64("1E400", num(9999999999999999, 369, k_OVERFLOW));
        expect64(("1" + repeat('0', 400)).c_str(), OVERFLOW_INF);
        expect32("-1E97", neg(9999999, 90, k_OVERFLOW));
        expect32(("-1" + repeat('0', 97)).c_str(), {Value::e_INF, true, 0, 0, k_OVERFLOW});
        int flags = 0;
        // The text has no exponent part and yet the result follows the mode: 1E6145 becomes 10^34
        // - 1 with exponent 6111, which the two words below spell out.
        const Bid128 largest = bid128FromString(("1" + repeat('0', 6145)).c_str(), &flags);
        EXPECT_EQ(0x5FFFED09BEAD87C0ull, largest.high);
        EXPECT_EQ(0x378D8E63FFFFFFFFull, largest.low);
        EXPECT_EQ(k_OVERFLOW, flags);
        EXPECT_EQ(DEC_ROUND_TOWARD_ZERO, decimalRoundingMode);
    }
    {
        // A code outside 0..4 truncates and does not reach the packing.
        DecimalRoundingModeGuard mode(7);
        expect64("12345678901234569", num(1234567890123456, 1, k_INEXACT));
        expect128("1E-6177", num(0, -6176, k_UNDERFLOW));
        // Forty-one nines with exponent -6216 are a little under 10 units of 1E-6176. Truncation
        // leaves 9, where rounding to nearest would give 10.
        expect128(("9" + repeat('9', 40) + "E-6216").c_str(), num(9, -6176, k_UNDERFLOW));
        EXPECT_EQ(7u, decimalRoundingMode);
    }
}

// One rounding where the steps of rounding the kept digits and then the
// subnormal result would round twice.
TEST(DecimalTextParsingTest, TinyValuesRoundOnce)
{
    int flags = 0;
    // The last digit stands at 1E-400, so the value is 123456789012345.49 units of 1E-398 and
    // rounds to 123456789012345. Going through sixteen digits first would give 1234567890123455,
    // then a tie, and end one too high.
    const std::string text64 = "0." + repeat('0', 383) + "12345678901234549";
    EXPECT_EQ(0x00007048860DDF79ull, bid64FromString(text64.c_str(), &flags));
    EXPECT_EQ(k_UNDERFLOW, flags);
    flags = 0;
    // The same trap in 32 bits: 123457.49 units of 1E-101 must give 123457, while a first step to
    // 1234575 would lead to 123458.
    const std::string text32 = "0." + repeat('0', 95) + "12345749";
    EXPECT_EQ(0x0001E241u, bid32FromString(text32.c_str(), &flags));
    EXPECT_EQ(k_UNDERFLOW, flags);

    // Just below half the smallest subnormal: a zero, not a tie rounded
    // away. In the directed modes the sign decides.
    const std::string below = "4" + repeat('9', 33) + "1E-6211";
    // This and its neighbours have 35 digits, one more than the format holds. Cutting the last
    // digit here would leave exactly half a unit, which nearest-even sends to 0 instead of 1.
    const std::string above = "5" + repeat('0', 33) + "1E-6211";
    const std::string tie = "5" + repeat('0', 34) + "E-6211";
    struct Row {
        unsigned mode;
        // The rows refer to the three strings above and do not copy them, so the strings must
        // outlive the table.
        const std::string& text;
        bool negative;
        std::uint64_t low;
    };
    const Row rows[] = {
        {DEC_ROUND_NEAREST_AWAY, below, false, 0}, {DEC_ROUND_NEAREST_EVEN, below, false, 0},
        {DEC_ROUND_NEAREST_AWAY, above, false, 1}, {DEC_ROUND_NEAREST_EVEN, above, false, 1},
        {DEC_ROUND_NEAREST_AWAY, tie, false, 1},   {DEC_ROUND_NEAREST_EVEN, tie, false, 0},
        {DEC_ROUND_UPWARD, below, false, 1},       {DEC_ROUND_UPWARD, below, true, 0},
        {DEC_ROUND_DOWNWARD, below, true, 1},      {DEC_ROUND_TOWARD_ZERO, above, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE((row.negative ? "-" : "") + row.text.substr(0, 3) + " in mode " + std::to_string(row.mode));
        DecimalRoundingModeGuard mode(row.mode);
        flags = 0;
        const Bid128 r = bid128FromString(((row.negative ? "-" : "") + row.text).c_str(), &flags);
        // The biased exponent of these results is 0 and the coefficient is at most 1, so the high
        // word holds nothing but the sign, which a result rounded to zero keeps as well.
        EXPECT_EQ(row.negative ? 0x8000000000000000ull : 0, r.high);
        EXPECT_EQ(row.low, r.low);
        EXPECT_EQ(k_UNDERFLOW, flags);
    }
}

// The compiler's own parse of the same numbers (nearest-even).
TEST(DecimalTextParsingTest, AgreesWithGccLiterals)
{
    int count = 0;
    const QvGccDecimalLiteral* literals = qvGccDecimalTextLiterals(&count);
    // Without this check an empty table would let the test pass with nothing compared.
    ASSERT_GT(count, 0);
    for (int i = 0; i < count; ++i) {
        const QvGccDecimalLiteral& literal = literals[i];
        SCOPED_TRACE(literal.text);
        // The literal's text without its type suffix.
        std::string text = literal.text;
        // The suffix is taken to be two characters long, so each text in the table needs at least
        // that many.
        text.resize(text.size() - 2);
        int flags = 0;
        if (literal.width == 32) {
            EXPECT_EQ(literal.low, bid32FromString(text.c_str(), &flags));
        }
        else if (literal.width == 64) {
            EXPECT_EQ(literal.low, bid64FromString(text.c_str(), &flags));
        }
        else {
            const Bid128 r = bid128FromString(text.c_str(), &flags);
            EXPECT_EQ(literal.low, r.low);
            EXPECT_EQ(literal.high, r.high);
        }
    }
}

// Python's decimal module on generated texts: 1 to 3p digits, the point
// anywhere, leading fraction zeros, with and without exponent part, near
// both ends of the range, ties with zero and non-zero tails; every mode.
// The 32- and 64-bit parsers round values below the range to nearest-even.
TEST(DecimalTextParsingTest, AgreesWithPythonDecimal)
{
    // For each text the script prints one line per mode: width, mode, text, one or two words,
    // flags. It returns the text with the biased exponent the result would have before clamping;
    // when that is negative, the two narrow widths are judged in mode 0. Texts without an exponent
    // part have at most 3p digits and so cannot overflow, which keeps the narrow parsers' special
    // overflow rule for such texts out of the comparison. The fixed seed repeats the same texts on
    // every run.
    const auto lines = decimal_test::runJudge(R"(
import random
from decimal import Decimal
rng = random.Random(141)
P = {32: 7, 64: 16, 128: 34}
TOP = {32: 191, 64: 767, 128: 12287}
def encode(width, d):
    f = J.FORMATS[width]
    if d.is_infinite():
        return (1 if d.is_signed() else 0) << (f['bits'] - 1) | 0x1E << (f['bits'] - 6)
    return J.from_decimal(width, d)
def text_of(width):
    p = P[width]
    bias = J.FORMATS[width]['bias']
    n = rng.randint(1, 3 * p)
    digits = [rng.choice('123456789')] + [rng.choice('0123456789') for _ in range(n - 1)]
    if n > p and rng.random() < 0.4:
        digits[p] = '5'
        for j in range(p + 1, n):
            digits[j] = '0'
        if rng.random() < 0.5 and n > p + 1:
            digits[rng.randint(p + 1, n - 1)] = rng.choice('123456789')
    digits = ''.join(digits)
    shape = rng.random()
    if shape < 0.4:
        k = rng.randint(0, n)
        mantissa = digits if k == n and rng.random() < 0.5 else digits[:k] + '.' + digits[k:]
        fraction = n - k
    else:
        lead = rng.choice([0, 1, 2, rng.randint(0, 3 * p), rng.randint(bias - p, bias + p)])
        mantissa = rng.choice(['0.', '.', '000.']) + '0' * lead + digits
        fraction = lead + n
    dropped = max(0, n - p)
    if rng.random() < 0.3:
        return mantissa, bias - fraction + dropped
    target = rng.choice([rng.randint(-p - 3, p + 3), rng.randint(TOP[width] - p - 3, TOP[width] + 3),
                         rng.randint(0, TOP[width])])
    exponent = target - bias + fraction - dropped
    letter = rng.choice('Ee')
    sign = rng.choice(['', '+']) if exponent >= 0 else ''
    return mantissa + letter + sign + str(exponent), target
for width in (32, 64, 128):
    for i in range(400):
        text, biased = text_of(width)
        if rng.random() < 0.5:
            text = '-' + text
        for code in range(5):
            judged = code if width == 128 or biased >= 0 else 0
            ctx = J.context(width, judged)
            d = ctx.create_decimal(text)
            print(width, code, text, J.words(encode(width, d), 2 if width == 128 else 1), J.flags_of(ctx))
)");
    // Three widths, 400 texts and five modes make 6000 lines; a script that stopped early fails
    // here.
    ASSERT_EQ(3u * 400 * 5, lines.size());
    for (const auto& line : lines) {
        const int width = std::stoi(line[0]);
        const unsigned code = static_cast<unsigned>(std::stoi(line[1]));
        const std::string& text = line[2];
        SCOPED_TRACE(line[0] + " mode " + line[1] + " " + text);
        DecimalRoundingModeGuard mode(code);
        int flags = 0;
        if (width == 32) {
            EXPECT_EQ(decimal_test::hex(line[3]), bid32FromString(text.c_str(), &flags));
        }
        else if (width == 64) {
            EXPECT_EQ(decimal_test::hex(line[3]), bid64FromString(text.c_str(), &flags));
        }
        else {
            const Bid128 r = bid128FromString(text.c_str(), &flags);
            EXPECT_EQ(decimal_test::hex(line[3]), r.low);
            EXPECT_EQ(decimal_test::hex(line[4]), r.high);
        }
        // The flags are read from the end because the 128-bit lines have one column more, for the
        // high word.
        EXPECT_EQ(std::stoi(line.back()), flags);
    }
}

}  // namespace
}  // namespace qvlink::foundation::decimalTextParsingTest
