/*
 * Checks decimal conversions from integers, between widths, and scaling by a power of ten,
 * comparing results bit for bit along with their status flags. Expected values come from fixed
 * tables of rows, from Python scripts, and from GCC's own casts. Table, Python and GCC comparisons
 * go through run, which sets the rounding mode, selects the routine by its Op and returns a
 * two-word result with the flag word; the round-trip test calls the routines directly. Random
 * operands come from fixed seeds, so a failure repeats. A script whose output goes to
 * compareWithJudge must print its lines in the order that function walks them: input first, then
 * mode.
 */
#include "foundation/decimal/decimalconversion.h"
#include "foundation/decimal/decimalscaling.h"

#include "testing/decimalgccconversionjudge.h"
#include "testing/decimalgccjudge.h"
#include "testing/decimalrandomcoefficient.h"
#include "testing/decimalroundingmodeguard.h"
#include "tests/foundation/decimal/decimal_testutil.h"
#include "tests/foundation/decimal/decimalwords_testutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace qvlink::foundation::decimalConversionTest {
namespace {

// The tables use these short names, while the random tests loop over the plain numbers 0 to 4;
// both reach the same mode argument of run. DN and UP are directions on the number line, not of
// magnitude: -12345675 becomes -1234568E1 under DN and -1234567E1 under UP.
constexpr unsigned NE = DEC_ROUND_NEAREST_EVEN;
constexpr unsigned DN = DEC_ROUND_DOWNWARD;
constexpr unsigned UP = DEC_ROUND_UPWARD;
constexpr unsigned TZ = DEC_ROUND_TOWARD_ZERO;
constexpr unsigned NA = DEC_ROUND_NEAREST_AWAY;
constexpr int IX = DEC_FLAG_INEXACT;
// Underflow is expected together with lost digits: 12345678901234567E-400 narrowed to 64 bits
// gives both flags, while 200E-400 becomes 2E-398 exactly and gives neither when the flag word
// starts empty.
constexpr int UI = DEC_FLAG_UNDERFLOW | DEC_FLAG_INEXACT;
// Both flags are expected even where the mode stops at the largest finite value: 1E385 narrowed to
// 64 bits toward zero gives 9999999999999999E369 with this pair.
constexpr int OI = DEC_FLAG_OVERFLOW | DEC_FLAG_INEXACT;
constexpr int IV = DEC_FLAG_INVALID;
// Serves as the sign bit of a 64-bit encoding and of the high word of a 128-bit one, and also as
// the bit pattern of INT64_MIN.
constexpr std::uint64_t k_NEG = 0x8000000000000000ull;

using decimal_test::hexOf;
using decimal_test::Words;

// The order is load-bearing. The twelve integer conversions stand in blocks of four per result
// width, each block running int32, uint32, int64, uint64, because integerOp adds a type number to
// 0, 4 or 8. The table in nameOf follows the same order, so a new enumerator needs its name at the
// matching position, and one placed before the integer blocks or inside them would make integerOp
// select the wrong routine.
enum Op {
    e_BID32_FROM_INT32,
    e_BID32_FROM_UINT32,
    e_BID32_FROM_INT64,
    e_BID32_FROM_UINT64,
    e_BID64_FROM_INT32,
    e_BID64_FROM_UINT32,
    e_BID64_FROM_INT64,
    e_BID64_FROM_UINT64,
    e_BID128_FROM_INT32,
    e_BID128_FROM_UINT32,
    e_BID128_FROM_INT64,
    e_BID128_FROM_UINT64,
    e_BID32_TO_BID64,
    e_BID64_TO_BID128,
    e_BID64_TO_BID32,
    e_BID128_TO_BID64,
    e_BID32_SCALEB,
    e_BID64_SCALEB,
    e_BID128_SCALEB
};

const char* nameOf(Op op)
{
    // Indexed by the enumerator's value with no bounds check, so it needs an entry for every Op,
    // in enum order. A missing or swapped string would not fail a test but would put the wrong
    // routine's name in a failure message.
    static const char* const k_NAMES[] = {
        "bid32FromInt32",  "bid32FromUint32",  "bid32FromInt64",   "bid32FromUint64",  "bid64FromInt32",
        "bid64FromUint32", "bid64FromInt64",   "bid64FromUint64",  "bid128FromInt32",  "bid128FromUint32",
        "bid128FromInt64", "bid128FromUint64", "bid32ToBid64",     "bid64ToBid128",    "bid64ToBid32",
        "bid128ToBid64",   "bid32ScaleB",      "bid64ScaleB",      "bid128ScaleB"};
    return k_NAMES[op];
}

// For 32- and 64-bit formats the high word of the result is zero, which lets one comparison serve
// all three widths. The flags are the whole word after the call, including bits that were set on
// entry.
struct Outcome {
    Words result;
    int flags;
};

// Runs `op` on `in` (an integer's two's-complement bits, or an encoding)
// under rounding mode `mode` with `flagsIn` in the flag word on entry.
Outcome run(Op op, Words in, unsigned mode, int flagsIn = 0, int n = 0)
{
    // Constructed before the switch and alive until the function returns, so the chosen mode is in
    // force while the routine runs.
    testing_support::DecimalRoundingModeGuard guard(mode);
    int flags = flagsIn;
    // The narrow routines fill in the low word alone; the high word must start at zero to compare
    // equal with an expectation built by w64.
    Words r{0, 0};
    // The low 32 bits are reinterpreted as signed, so the sign-extended word 0xFFFFFFFFFFFFFFFB
    // gives -5. The unsigned variant on the next line reads the same bits as 4294967291.
    const auto s32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(in.low));
    const auto u32 = static_cast<std::uint32_t>(in.low);
    const auto s64 = static_cast<std::int64_t>(in.low);
    const Bid128 x{in.low, in.high};
    // Prefilled with a recognisable non-zero pattern, so a 128-bit routine that leaves either word
    // unwritten yields a mismatch instead of a plausible zero.
    Bid128 out{0xDEADBEEFu, 0xDEADBEEFu};
    // Starts at the output's own address so that the pointer check after the switch holds
    // trivially for operations that return their result by value. The 128-bit operations overwrite
    // it with the pointer they return.
    Bid128* back = &out;
    switch (op) {
      case e_BID32_FROM_INT32: r.low = bid32FromInt32(s32, &flags); break;
      case e_BID32_FROM_UINT32: r.low = bid32FromUint32(u32, &flags); break;
      case e_BID32_FROM_INT64: r.low = bid32FromInt64(s64, &flags); break;
      case e_BID32_FROM_UINT64: r.low = bid32FromUint64(in.low, &flags); break;
      // No flag argument here or for the other exact integer conversions: a 32-bit integer has at
      // most 10 digits and fits the 16 of the 64-bit format, and a 64-bit integer has at most 20
      // and fits 34. The flag word therefore comes back as it went in.
      case e_BID64_FROM_INT32: r.low = bid64FromInt32(s32); break;
      case e_BID64_FROM_UINT32: r.low = bid64FromUint32(u32); break;
      case e_BID64_FROM_INT64: r.low = bid64FromInt64(s64, &flags); break;
      case e_BID64_FROM_UINT64: r.low = bid64FromUint64(in.low, &flags); break;
      case e_BID128_FROM_INT32: back = bid128FromInt32(&out, s32); break;
      case e_BID128_FROM_UINT32: back = bid128FromUint32(&out, u32); break;
      case e_BID128_FROM_INT64: back = bid128FromInt64(&out, s64); break;
      case e_BID128_FROM_UINT64: back = bid128FromUint64(&out, in.low); break;
      case e_BID32_TO_BID64: r.low = bid32ToBid64(u32, &flags); break;
      case e_BID64_TO_BID128: back = bid64ToBid128(&out, in.low, &flags); break;
      case e_BID64_TO_BID32: r.low = bid64ToBid32(in.low, &flags); break;
      case e_BID128_TO_BID64: r.low = bid128ToBid64(&x, &flags); break;
      case e_BID32_SCALEB: r.low = bid32ScaleB(u32, n, &flags); break;
      case e_BID64_SCALEB: r.low = bid64ScaleB(in.low, n, &flags); break;
      case e_BID128_SCALEB: back = bid128ScaleB(&out, &x, n, &flags); break;
    }
    // Checks that a 128-bit routine returns the address of the output it was given, which the
    // round-trip test relies on when it nests one call inside another.
    EXPECT_EQ(&out, back) << nameOf(op);
    // Lists the operations with a 128-bit result. One added to the switch but left out here would
    // report zero instead of its output, since r is untouched for these cases.
    if (op == e_BID128_FROM_INT32 || op == e_BID128_FROM_UINT32 || op == e_BID128_FROM_INT64
        || op == e_BID128_FROM_UINT64 || op == e_BID64_TO_BID128 || op == e_BID128_SCALEB) {
        r = {out.low, out.high};
    }
    return {r, flags};
}

// Rows are filled in by position, so the field order must match the tables: operation, input,
// scale, mode, entry flags, result, final flags. A swapped mode and entry flag would still
// compile, as integer constants convert silently.
struct Row {
    Op op;
    Words in;
    int n;  // the scale of the ScaleB routines
    unsigned mode;
    int flagsIn;
    Words result;
    // The complete flag word expected afterwards, not just the newly raised bits: a row entering
    // with IX and raising nothing lists IX here.
    int flags;
};

// Runs each row as written and again with DEC_FLAG_DIVIDE_BY_ZERO on entry,
// which must come out untouched beside the row's flags.
void checkRows(const std::vector<Row>& rows)
{
    for (const Row& row : rows) {
        // The second pass adds a flag these operations never raise to both the entry and the
        // expected word, so a routine that assigns the flag word instead of or-ing into it fails
        // there even if its first pass is right.
        for (int extra : {0, static_cast<int>(DEC_FLAG_DIVIDE_BY_ZERO)}) {
            const Outcome o = run(row.op, row.in, row.mode, row.flagsIn | extra, row.n);
            EXPECT_TRUE(o.result == row.result && o.flags == (row.flags | extra))
                << nameOf(row.op) << " of " << hexOf(row.in) << " n " << row.n << " mode " << row.mode
                << " flags in " << (row.flagsIn | extra) << ": expected " << hexOf(row.result) << " flags "
                << (row.flags | extra) << ", got " << hexOf(o.result) << " flags " << o.flags;
        }
    }
}

Words w64(std::uint64_t bits) { return {bits, 0}; }
// Takes the high word first, as a 128-bit encoding is read, while Words stores the low word first;
// the swap happens here.
Words w128(std::uint64_t high, std::uint64_t low) { return {low, high}; }
// Sign-extends: i64(-5) is 0xFFFFFFFFFFFFFFFB. For 32-bit operations run drops the upper half
// again, so the same helper serves signed and unsigned rows of both sizes.
Words i64(std::int64_t v) { return {static_cast<std::uint64_t>(v), 0}; }

// A coefficient of exactly `digits` decimal digits (1..34).
Words randomCoefficient(std::mt19937_64& rng, int digits)
{
    std::uint64_t words[2];
    testing_support::randomDecimalCoefficient(rng, digits, words);
    return {words[0], words[1]};
}

// Small-form encodings of a coefficient (below 2^53, 2^23 for 32 bits; two
// words below 2^113 for 128) and an unbiased exponent in range.
std::uint64_t encode64(bool negative, std::uint64_t c, int e)
{
    // From 2^53 on, the coefficient no longer fits beside a 10-bit exponent. The large form marks
    // itself with two set bits, moves the exponent down by two and stores the low 51 bits, the
    // leading 100 being implied. For 9999999999999999E369 the biased exponent is 767, and the
    // pieces 0x6000000000000000, 0x17F8000000000000 and 0x000386F26FC0FFFF combine to
    // 0x77FB86F26FC0FFFF.
    if (c >= (std::uint64_t{1} << 53)) {
        return (negative ? k_NEG : 0) | 0x6000000000000000ull | static_cast<std::uint64_t>(e + 398) << 51
               | (c & 0x0007FFFFFFFFFFFFull);
    }
    // The bias makes the smallest exponent, -398, zero; exponent 0 is 398, or 0x31C0000000000000
    // after the shift. An exponent outside -398..369 would run into the neighbouring bits, so
    // callers must keep it in range.
    return (negative ? k_NEG : 0) | static_cast<std::uint64_t>(e + 398) << 53 | c;
}

std::uint32_t encode32(bool negative, std::uint32_t c, int e)
{
    // The same split at 2^23 = 8388608. 9999999E0 has biased exponent 101, so 0x60000000,
    // 0x0CA00000 and the low 21 bits 0x18967F give 0x6CB8967F, the word used in the tables.
    if (c >= (1u << 23)) {
        return (negative ? 0x80000000u : 0) | 0x60000000u | static_cast<std::uint32_t>(e + 101) << 21
               | (c & 0x001FFFFFu);
    }
    return (negative ? 0x80000000u : 0) | static_cast<std::uint32_t>(e + 101) << 23 | c;
}

Words encode128(bool negative, Words c, int e)
{
    // No large form is needed, because 34 digits stay below 2^113 and so the coefficient's high
    // word stays below 2^49, clear of the exponent. Exponent 0 is 6176, giving the high word
    // 0x3040000000000000 seen throughout the tables.
    return {c.low, (negative ? k_NEG : 0) | static_cast<std::uint64_t>(e + 6176) << 49 | c.high};
}

// A random word of a 32- or 64-bit format in class `kind`: 0 small form,
// 1 large form (non-canonical coefficients included), 2 infinity with
// stray bits, 3 NaN with any payload and stray bits, 4 NaN with a canonical
// payload. Returned in the low bits.
std::uint64_t randomWord(std::mt19937_64& rng, int width, int kind)
{
    const int top = width - 1;  // the sign bit
    // Counting from the sign lets one set of masks serve both widths, since the sign, the class
    // bits and the signalling bit sit at the same distance from the top. bit(0) is the sign itself
    // and bit(6) marks a signalling NaN.
    auto bit = [top](int k) { return std::uint64_t{1} << (top - k); };  // k-th bit below the sign
    // Keeps the upper bits of the draw. The shift is 0 or 32 for the two widths, so it stays
    // within what the language defines.
    std::uint64_t bits = rng() >> (64 - width);
    switch (kind) {
      // Clearing both bits rules out the large form and the special values. It also keeps the
      // biased exponent below 256 for 64 bits and below 64 for 32 bits, so these words have
      // exponents from -398 to -143, or from -101 to -38.
      case 0: bits &= ~(bit(1) | bit(2)); break;
      case 1:
        bits |= bit(1) | bit(2);
        // With all four bits set the word would be an infinity or NaN, so one is cleared to keep
        // it finite. The coefficient can then reach 2^53 + 2^51 - 1 = 11258999068426239, above the
        // 16-digit limit, which is how non-canonical values arise; for 32 bits the top is
        // 10485759.
        if ((bits & (bit(3) | bit(4))) == (bit(3) | bit(4))) {
            bits &= ~bit(4);
        }
        break;
      // Four set bits followed by a clear one make an infinity; the remaining bits stay random,
      // and a conversion has to drop them.
      case 2: bits = (bits | bit(1) | bit(2) | bit(3) | bit(4)) & ~bit(5); break;
      // The signalling bit is left random, so both quiet and signalling NaNs occur, and the
      // payload may exceed its decimal limit.
      case 3: bits |= bit(1) | bit(2) | bit(3) | bit(4) | bit(5); break;
      default: {
        // Canonical payloads have one digit less than the precision: below 10^15 for 64 bits and
        // below 10^6 for 32.
        const std::uint64_t limit = width == 64 ? 1000000000000000ull : 1000000u;
        // Keeps the random sign and signalling bit, discards every other random bit and puts a
        // fresh payload in their place. The remainder is taken before the or, so the payload never
        // reaches the class bits.
        bits = (bits & (bit(0) | bit(6))) | bit(1) | bit(2) | bit(3) | bit(4) | bit(5) | rng() % limit;
        break;
      }
    }
    return bits;
}

// The Python helpers of the random tests: `enc` writes any finite value or
// infinity of a format as two hexadecimal words.
const std::string k_PYTHON_HELPERS = R"(
def enc(width, d):
    if d.is_infinite():
        n = J.FORMATS[width]['bits']
        return J.words((1 if d.is_signed() else 0) << (n - 1) | 0x78 << (n - 8), 2)
    return J.words(J.from_decimal(width, d), 2)
)";

// Compares `expected` lines ("low high flags", one per input and mode, in
// the order of `inputs` x modes 0..4) with `op` on the inputs.
struct JudgedInput {
    Words in;
    // The scale handed to the ScaleB routines; the conversion tests pass 0, and their scripts
    // unpack it without using it.
    int n;
};

void compareWithJudge(Op op, const std::vector<JudgedInput>& inputs,
                      const std::vector<std::vector<std::string>>& expected)
{
    // A script that stops early or prints extra lines fails here, before any index into its output
    // is formed. The assertion returns from this function alone; the calling test goes on to its
    // next batch.
    ASSERT_EQ(inputs.size() * 5, expected.size()) << nameOf(op);
    int mismatches = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        for (unsigned mode = 0; mode < 5; ++mode) {
            const auto& line = expected[i * 5 + mode];
            ASSERT_EQ(3u, line.size());
            const Words want{decimal_test::hex(line[0]), decimal_test::hex(line[1])};
            const int wantFlags = std::stoi(line[2]);
            // Flags start at zero because the scripts make a new context for each mode, so neither
            // side carries flags from one rounding to the next.
            const Outcome o = run(op, inputs[i].in, mode, 0, inputs[i].n);
            // The counter is incremented only when the comparison fails, thanks to short-circuit
            // evaluation. The first ten mismatches are printed in full; later ones are just
            // counted and show up in the final total.
            if (!(o.result == want && o.flags == wantFlags) && ++mismatches <= 10) {
                ADD_FAILURE() << nameOf(op) << " of " << hexOf(inputs[i].in) << " n " << inputs[i].n << " mode "
                              << mode << ": judge " << hexOf(want) << " flags " << wantFlags << ", got "
                              << hexOf(o.result) << " flags " << o.flags;
            }
        }
    }
    EXPECT_EQ(0, mismatches) << nameOf(op);
}

// A Python list literal of the inputs' words (and scales).
std::string pythonList(const std::vector<JudgedInput>& inputs)
{
    std::ostringstream out;
    out << "[";
    // Words are written as unsigned decimal numbers, which Python holds exactly, and the 128-bit
    // scripts rebuild the operand as low | high << 64. The trailing comma after the last tuple is
    // legal Python, and no inputs give an empty list.
    for (const JudgedInput& in : inputs) {
        out << "(" << in.in.low << "," << in.in.high << "," << in.n << "),";
    }
    out << "]";
    return out.str();
}

// Integers of the four types: boundaries (around powers of ten, ties,
// nines, the type's ends) and random values of every length.
std::vector<std::uint64_t> integerValues(int type, std::mt19937_64& rng)
{
    // Magnitudes are collected for all types together and filtered afterwards. The fixed ones sit
    // at the 7- and 16-digit limits: 99999995 and 99999999999999995 are ties whose round-up
    // carries into a new digit.
    std::vector<std::uint64_t> values = {0, 1, 5, 9999999, 10000000, 12345675, 99999995, 99999999, 9999999999999999ull,
                                         10000000000000000ull, 99999999999999995ull, 12345678901234565ull};
    const bool is64 = type == QV_GCC_INT64 || type == QV_GCC_UINT64;
    const bool isSigned = type == QV_GCC_INT32 || type == QV_GCC_INT64;
    std::uint64_t pow = 10;
    // 10^19 is the largest power of ten that fits in 64 bits. The multiplication after the last
    // pass wraps, which is defined for unsigned values, and its result is never read.
    for (int k = 1; k <= 19; ++k, pow *= 10) {
        // The last expression yields a tie just past each narrow precision: 25000005 at 10^7 and
        // 25000000000000005 at 10^16. At 10^19 it exceeds 2^64 and wraps to 6553255926290448389,
        // simply one more input.
        for (std::uint64_t v : {pow - 1, pow, pow + 1, pow / 2 * 3, pow / 2 * 5 + 5}) {
            values.push_back(v);
        }
    }
    for (int i = 0; i < 150; ++i) {
        // Choosing the bit length first spreads the values over all magnitudes; plain 64-bit draws
        // would almost all have 19 or 20 digits. The length is 1 to 64, so the shift stays within
        // 0 to 63.
        const int bits = 1 + static_cast<int>(rng() % 64);
        values.push_back(rng() >> (64 - bits));
    }
    std::vector<std::uint64_t> out;
    for (std::uint64_t v : values) {
        if (!is64 && v > 0xFFFFFFFFu) {
            continue;
        }
        // Values beyond the type's maximum are dropped rather than truncated, so each kept
        // magnitude and its negation are both representable. Zero is entered twice for signed
        // types, which does no harm.
        if (isSigned && v > (is64 ? std::uint64_t{INT64_MAX} : std::uint64_t{INT32_MAX})) {
            continue;
        }
        out.push_back(v);
        if (isSigned) {
            // The negation is 64 bits wide even for 32-bit types, so -5 is stored as
            // 0xFFFFFFFFFFFFFFFB. Consumers take the low 32 bits.
            out.push_back(0 - v);  // two's complement of -v
        }
    }
    if (is64) {
        out.push_back(isSigned ? std::uint64_t{INT64_MAX} : UINT64_MAX);
        if (isSigned) {
            // The minimum has no positive counterpart in its type, so the mirroring loop above
            // cannot produce it and it is added by hand.
            out.push_back(k_NEG);  // INT64_MIN
        }
    }
    else {
        out.push_back(isSigned ? std::uint64_t{INT32_MAX} : std::uint64_t{UINT32_MAX});
        if (isSigned) {
            out.push_back(std::uint64_t{0} - 0x80000000u);  // INT32_MIN
        }
    }
    return out;
}

// The operations for integer type `type` (QV_GCC_*) and width 32/64/128.
Op integerOp(int type, int width)
{
    // Needs the QV_GCC_ type constants to be 0 to 3 in the order of the enum's blocks. The
    // unsigned 64-bit type at width 64 gives 4 + 3 = 7, which is e_BID64_FROM_UINT64. Any width
    // other than 32 or 64 is treated as 128.
    return static_cast<Op>((width == 32 ? 0 : width == 64 ? 4 : 8) + type);
}

}  // namespace

// The integer conversions' documented cases.
TEST(DecimalConversionTest, IntegersDocumentedCases)
{
    // Eight digits ending in 5 lie exactly halfway between two 7-digit neighbours. 1234568 is
    // even, so NE and NA agree here and the directed modes tell the two results apart.
    const Words tie = i64(12345675);
    const Words negativeTie = i64(-12345675);
    // An inexact result can be checked by hand. 1234568E1 has biased exponent 102, which shifted
    // by 23 is 0x33000000, and the coefficient is 0x12D688, together 0x3312D688. For 99999995
    // rounding gives 10000000, one digit too many, so the coefficient drops to 1000000 and the
    // exponent rises to 2: 0x33800000 with 0xF4240.
    checkRows({
        {e_BID32_FROM_INT32, i64(0), 0, NE, 0, w64(0x32800000), 0},  // +0E0
        {e_BID32_FROM_INT32, i64(0), 0, DN, 0, w64(0x32800000), 0},
        {e_BID32_FROM_INT32, i64(9999999), 0, NE, 0, w64(0x6CB8967F), 0},  // large form
        {e_BID32_FROM_INT32, i64(-9999999), 0, NE, 0, w64(0xECB8967F), 0},
        {e_BID32_FROM_INT32, i64(12345678), 0, NE, 0, w64(0x3312D688), IX},  // 1234568E1
        {e_BID32_FROM_INT32, i64(99999995), 0, NE, 0, w64(0x338F4240), IX},  // tie to even, carry: 1000000E2
        // A tie in every mode and both signs: 1234568E1 or 1234567E1.
        {e_BID32_FROM_INT32, tie, 0, NE, 0, w64(0x3312D688), IX},
        {e_BID32_FROM_INT32, tie, 0, NA, 0, w64(0x3312D688), IX},
        {e_BID32_FROM_INT32, tie, 0, UP, 0, w64(0x3312D688), IX},
        {e_BID32_FROM_INT32, tie, 0, DN, 0, w64(0x3312D687), IX},
        {e_BID32_FROM_INT32, tie, 0, TZ, 0, w64(0x3312D687), IX},
        {e_BID32_FROM_INT32, negativeTie, 0, NE, 0, w64(0xB312D688), IX},
        {e_BID32_FROM_INT32, negativeTie, 0, NA, 0, w64(0xB312D688), IX},
        {e_BID32_FROM_INT32, negativeTie, 0, DN, 0, w64(0xB312D688), IX},
        {e_BID32_FROM_INT32, negativeTie, 0, UP, 0, w64(0xB312D687), IX},
        {e_BID32_FROM_INT32, negativeTie, 0, TZ, 0, w64(0xB312D687), IX},
        // The one-unit increase crossing 10^7: 1000000E2.
        {e_BID32_FROM_INT32, i64(99999991), 0, UP, 0, w64(0x338F4240), IX},
        {e_BID32_FROM_INT32, i64(-99999991), 0, DN, 0, w64(0xB38F4240), IX},
        // The nearest-even carry undone: 9999999E1.
        {e_BID32_FROM_UINT32, i64(99999999), 0, TZ, 0, w64(0x6CD8967F), IX},
        {e_BID32_FROM_INT32, i64(INT32_MIN), 0, NE, 0, w64(0xB420C49C), IX},       // -2147484E3
        {e_BID32_FROM_UINT32, i64(UINT32_MAX), 0, NE, 0, w64(0x34418937), IX},     // 4294967E3
        {e_BID32_FROM_UINT64, w64(UINT64_MAX), 0, NE, 0, w64(0x391C25C2), IX},     // 1844674E13, 20 digits
        {e_BID32_FROM_INT64, i64(INT64_MIN), 0, NE, 0, w64(0xEE2CBCCC), IX},       // -9223372E12
        {e_BID64_FROM_INT64, i64(INT64_MIN), 0, NE, 0, w64(0xEC88C49BA5E353F8ull), IX},  // -9223372036854776E3
        {e_BID64_FROM_UINT64, w64(UINT64_MAX), 0, NE, 0, w64(0x32468DB8BAC710CBull), IX},  // 1844674407370955E4
        {e_BID64_FROM_INT64, i64(10000000000000000), 0, NE, 0, w64(0x31E38D7EA4C68000ull), 0},  // 1000000000000000E1
        {e_BID64_FROM_INT32, i64(-5), 0, NE, 0, w64(0xB1C0000000000005ull), 0},
        {e_BID64_FROM_UINT32, i64(UINT32_MAX), 0, NE, 0, w64(0x31C00000FFFFFFFFull), 0},
        {e_BID128_FROM_INT64, i64(INT64_MIN), 0, NE, 0, w128(0xB040000000000000ull, k_NEG), 0},
        {e_BID128_FROM_UINT64, w64(UINT64_MAX), 0, NE, 0, w128(0x3040000000000000ull, UINT64_MAX), 0},
        {e_BID128_FROM_INT32, i64(INT32_MIN), 0, NE, 0, w128(0xB040000000000000ull, 0x80000000u), 0},
        {e_BID128_FROM_UINT32, i64(0), 0, DN, 0, w128(0x3040000000000000ull, 0), 0},
    });
}

// Python's create_decimal(int) in the format's context, for boundary and
// random values of the four integer types, three widths and five modes.
TEST(DecimalConversionTest, IntegersAgainstPython)
{
    std::mt19937_64 rng(26115);
    for (int type = QV_GCC_INT32; type <= QV_GCC_UINT64; ++type) {
        const std::vector<std::uint64_t> values = integerValues(type, rng);
        const bool isSigned = type == QV_GCC_INT32 || type == QV_GCC_INT64;
        const int bits = type == QV_GCC_INT32 || type == QV_GCC_UINT32 ? 32 : 64;
        std::vector<JudgedInput> inputs;
        for (std::uint64_t v : values) {
            inputs.push_back({{v, 0}, 0});
        }
        for (int width : {32, 64, 128}) {
            SCOPED_TRACE(width);
            // The script first undoes the 64-bit storage: it masks to the type's width and, for
            // signed types, subtracts 2^bits when the top bit is set. A stored int32 of -5 masks
            // to 4294967291 and becomes -5 again. create_decimal then rounds under the context's
            // precision and mode, and enc writes the outcome as two words so that all widths share
            // one line format.
            const auto lines = decimal_test::runJudge(
                k_PYTHON_HELPERS + "for low, high, n in " + pythonList(inputs) + ":\n    v = low & ((1 << "
                + std::to_string(bits) + ") - 1)\n" + (isSigned ? "    v = v - (1 << " + std::to_string(bits)
                + ") if v >> " + std::to_string(bits - 1) + " else v\n" : std::string()) + "    for mode in range(5):\n"
                + "        ctx = J.context(" + std::to_string(width) + ", mode)\n        d = ctx.create_decimal(v)\n"
                + "        print(enc(" + std::to_string(width) + ", d), J.flags_of(ctx))\n");
            compareWithJudge(integerOp(type, width), inputs, lines);
        }
    }
}

// GCC's casts of the same integers, bit for bit with their flags. GCC 12
// casts the int INT32_MIN to _Decimal32 and _Decimal64 wrongly
// (0xFC000000, 0xFFFFFFFF80000000); Python judges those above.
TEST(DecimalConversionTest, IntegersAgainstGcc)
{
    // The same seed and type order as in the Python test, with integerValues as the sole user of
    // the generator, give identical inputs in both tests. An extra draw in one of them would break
    // that match.
    std::mt19937_64 rng(26115);
    int compared = 0;
    int mismatches = 0;
    for (int type = QV_GCC_INT32; type <= QV_GCC_UINT64; ++type) {
        for (std::uint64_t v : integerValues(type, rng)) {
            for (int width : {32, 64, 128}) {
                // The cast discards the sign-extended upper half, so the condition matches
                // INT32_MIN as integerValues stores it. The 128-bit conversion of that value is
                // still compared.
                if (type == QV_GCC_INT32 && width != 128 && static_cast<std::uint32_t>(v) == 0x80000000u) {
                    continue;
                }
                for (unsigned mode = 0; mode < 5; ++mode) {
                    unsigned long long gcc[2];
                    int gccFlags = 0;
                    qvGccFromInteger(type, v, width, static_cast<int>(mode), gcc, &gccFlags);
                    const Op op = integerOp(type, width);
                    const Outcome o = run(op, {v, 0}, mode);
                    ++compared;
                    // Both words take part in the comparison, so for the narrow widths the second
                    // one has to be zero, as it is in run's result.
                    const Words want{gcc[0], gcc[1]};
                    if (!(o.result == want && o.flags == gccFlags) && ++mismatches <= 10) {
                        ADD_FAILURE() << nameOf(op) << " of " << std::hex << v << " mode " << mode << ": gcc "
                                      << hexOf(want) << " flags " << gccFlags << ", got " << hexOf(o.result)
                                      << " flags " << o.flags;
                    }
                }
            }
        }
    }
    // Without a lower bound on the number of comparisons, an accidentally emptied loop would leave
    // zero mismatches and pass.
    EXPECT_GT(compared, 5000);
    EXPECT_EQ(0, mismatches);
}

// The width conversions' documented cases.
TEST(DecimalConversionTest, WidthsDocumentedCases)
{
    // A NaN payload keeps its leading digits across widths: it grows by 10^9 from 32 to 64 bits
    // and by 10^18 from 64 to 128, and shrinks by the same factors. Hence 123 becomes 123 * 10^18
    // here, while narrowing the 18-digit payload 999999999999999999 leaves 0.
    const Words nan123 = w128(0x7C00000000000006ull, 0xAAF7C8516D0C0000ull);  // payload 123 * 10^18
    const Words big = w128(0x3040000000000000ull, 0xAB54A98CEB1F0AD2ull);     // 12345678901234567890
    // The digits after the sixteenth are 5000, an exact tie behind an even 6, so NE keeps ...456
    // while NA moves to ...457. It shows that the whole discarded tail decides, not its first
    // digit alone.
    const Words bigTie = w128(0x3040000000000000ull, 0xAB54A98CEB1EFF88ull);  // 12345678901234565000
    const Words negative17 = w128(0xB040000000000000ull, 0x002BDC545D6B4B87ull);  // -12345678901234567
    // One step past the largest 64-bit magnitude: with all 16 digits used, 1E385 would be
    // 1000000000000000E370, and the exponent may not exceed 369. 1E384 still fits as
    // 1000000000000000E369.
    const Words over = w128(0x3342000000000000ull, 1);                           // 1E385
    // Roughly 1.2E-404, far below half of the smallest subnormal 1E-398, so nearest modes give
    // zero, while rounding up gives coefficient 1.
    const Words tiny17 = w128(0x2CF8000000000000ull, 0x002BDC545D6B4B87ull);     // 12345678901234567E-420
    // A tiny case by hand: 12345678901234567E-400 must lose two digits to reach exponent -398,
    // leaving 123456789012345 with 67 discarded, so it rounds to 123456789012346. Rows with the
    // same operand and a different entry flag show that INEXACT on entry can turn an exact tiny
    // result into one with both flags, as for 200E-400.
    checkRows({
        // Widening keeps the quantum; a non-canonical coefficient reads as
        // zero; infinities lose stray bits; NaN payloads grow.
        {e_BID64_TO_BID128, w64(0x3180000000000078ull), 0, NE, 0, w128(0x303C000000000000ull, 0x78), 0},  // 1.20
        {e_BID64_TO_BID128, w64(0x6C7386F26FC10000ull), 0, NE, 0, w128(0x3040000000000000ull, 0), 0},
        {e_BID64_TO_BID128, w64(0xF800000000001234ull), 0, NE, 0, w128(0xF800000000000000ull, 0), 0},
        {e_BID64_TO_BID128, w64(0x7E0000000000007Bull), 0, NE, 0, nan123, IV},
        {e_BID64_TO_BID128, w64(0xFC03FFFFFFFFFFFFull), 0, NE, 0, w128(0xFC00000000000000ull, 0), 0},  // payload >= 10^15
        {e_BID32_TO_BID64, w64(0x80000000u), 0, NE, 0, w64(0xA520000000000000ull), 0},  // -0E-101
        {e_BID32_TO_BID64, w64(0x78123456u), 0, NE, 0, w64(0x7800000000000000ull), 0},
        {e_BID32_TO_BID64, w64(0x7E00007Bu), 0, NE, 0, w64(0x7C00001CA35F0E00ull), IV},
        {e_BID32_TO_BID64, w64(0x6CB8967Fu), 0, NE, 0, w64(0x31C000000098967Full), 0},  // 9999999
        // Narrowing NaNs: leading digits kept, no flag unless signalling.
        {e_BID128_TO_BID64, nan123, 0, NE, 0, w64(0x7C0000000000007Bull), 0},
        {e_BID128_TO_BID64, w128(0xFE00000000000006ull, 0xAAF7C8516D0C0000ull), 0, NE, 0, w64(0xFC0000000000007Bull),
         IV},
        {e_BID128_TO_BID64, w128(0x7C00000000000000ull, 999999999999999999ull), 0, NE, 0, w64(0x7C00000000000000ull),
         0},
        {e_BID64_TO_BID32, w64(0x7C00001CA35F0E00ull), 0, NE, 0, w64(0x7C00007Bu), 0},
        {e_BID64_TO_BID32, w64(0xFE00001CA35F0E00ull), 0, NE, 0, w64(0xFC00007Bu), IV},
        {e_BID128_TO_BID64, w128(0xF800000000000001ull, 5), 0, NE, 0, w64(0xF800000000000000ull), 0},
        // Zeros clamp their exponent, sign kept.
        {e_BID128_TO_BID64, w128(k_NEG, 0), 0, NE, 0, w64(k_NEG), 0},                                  // -0E-6176
        {e_BID128_TO_BID64, w128(0x5FFE000000000000ull, 0), 0, NE, 0, w64(0x5FE0000000000000ull), 0},  // 0E6111
        {e_BID128_TO_BID64, w128(0x5FFE000000000000ull, 0), 0, NE, IX, w64(0x5FE0000000000000ull), IX},
        {e_BID64_TO_BID32, w64(0x5FE0000000000000ull), 0, NE, 0, w64(0x5F800000u), 0},                 // 0E369
        // Rounding to 16 digits.
        {e_BID128_TO_BID64, big, 0, NE, 0, w64(0x324462D53C8ABAC1ull), IX},     // 1234567890123457E4
        {e_BID128_TO_BID64, bigTie, 0, NE, 0, w64(0x324462D53C8ABAC0ull), IX},  // ...456E4
        {e_BID128_TO_BID64, bigTie, 0, NA, 0, w64(0x324462D53C8ABAC1ull), IX},  // ...457E4
        {e_BID128_TO_BID64, w128(0x3040000000000000ull, 99999999999999995ull), 0, NE, 0,
         w64(0x32038D7EA4C68000ull), IX},  // 1000000000000000E2
        {e_BID128_TO_BID64, negative17, 0, DN, 0, w64(0xB1E462D53C8ABAC1ull), IX},
        {e_BID128_TO_BID64, negative17, 0, UP, 0, w64(0xB1E462D53C8ABAC0ull), IX},
        {e_BID128_TO_BID64, over, 0, NE, 0, w64(0x7800000000000000ull), OI},
        {e_BID128_TO_BID64, over, 0, TZ, 0, w64(0x77FB86F26FC0FFFFull), OI},  // 9999999999999999E369
        {e_BID128_TO_BID64, w128(0x3340000000000000ull, 1), 0, NE, 0, w64(0x5FE38D7EA4C68000ull), 0},  // 1E384
        {e_BID128_TO_BID64, w128(0x3338000000000000ull, 5), 0, NE, 0, w64(0x5FE000746A528800ull), 0},  // 5E380
        {e_BID128_TO_BID64, w128(0x3040000000000005ull, 0x6BC75E2D63100000ull), 0, NE, 0,
         w64(0x32638D7EA4C68000ull), 0},  // 10^20 -> 1000000000000000E5
        // Tiny values are rounded once onto the smallest exponent.
        {e_BID128_TO_BID64, w128(0x2D20000000000000ull, 0x002BDC545D6B4B87ull), 0, NE, 0,
         w64(0x00007048860DDF7Aull), UI},  // 12345678901234567E-400 -> 123456789012346E-398
        {e_BID128_TO_BID64, w128(0x2D02000000000000ull, 0x10A741A462780000ull), 0, NE, 0, w64(12), 0},
        {e_BID128_TO_BID64, w128(0x2D02000000000000ull, 0x10A741A462780000ull), 0, NE, IX, w64(12), IX},
        {e_BID128_TO_BID64, tiny17, 0, NE, 0, w64(0), UI},
        {e_BID128_TO_BID64, tiny17, 0, UP, 0, w64(1), UI},
        {e_BID128_TO_BID64, w128(0xAC00000000000000ull, 0x002BDC545D6B4B87ull), 0, DN, 0, w64(k_NEG | 1), UI},
        // At most 16 digits below the range: the pack's rule for INEXACT on entry.
        {e_BID128_TO_BID64, w128(0x2D20000000000000ull, 200), 0, NE, 0, w64(2), 0},  // 200E-400
        {e_BID128_TO_BID64, w128(0x2D20000000000000ull, 200), 0, NE, IX, w64(2), UI},
        // 64 to 32 bits.
        {e_BID64_TO_BID32, w64(0x31C0000000BC614Eull), 0, NE, 0, w64(0x3312D688u), IX},  // 12345678
        {e_BID64_TO_BID32, w64(0x3D2000000098967Full), 0, NE, 0, w64(0x78000000u), OI},  // 9999999E91
        {e_BID64_TO_BID32, w64(0x3DC0000000000001ull), 0, NE, 0, w64(0x5F8F4240u), 0},   // 1E96
        {e_BID64_TO_BID32, w64(0x2500000000000005ull), 0, NE, 0, w64(0), UI},            // 5E-102
        {e_BID64_TO_BID32, w64(0x2500000000000005ull), 0, UP, 0, w64(1), UI},
    });
}

// GCC's widening casts of random words of every class: finite in both
// forms (non-canonical coefficients included), infinities and NaNs with
// stray bits and payloads of any size.
TEST(DecimalConversionTest, WideningAgainstGcc)
{
    std::mt19937_64 rng(26116);
    int mismatches = 0;
    for (int i = 0; i < 4000; ++i) {
        const std::uint64_t bits = randomWord(rng, 64, i % 5);
        unsigned long long gcc128[2];
        int gccFlags = 0;
        qvGccWiden64To128(bits, gcc128, &gccFlags);
        // One mode is enough here: every value of the narrower format is exactly representable in
        // the wider one, so nothing is rounded.
        const Outcome o = run(e_BID64_TO_BID128, w64(bits), NE);
        if (!(o.result == Words{gcc128[0], gcc128[1]} && o.flags == gccFlags) && ++mismatches <= 10) {
            ADD_FAILURE() << "bid64ToBid128 of " << std::hex << bits << ": gcc " << gcc128[1] << ":" << gcc128[0]
                          << " flags " << gccFlags << ", got " << hexOf(o.result) << " flags " << o.flags;
        }
        const auto bits32 = static_cast<std::uint32_t>(randomWord(rng, 32, i % 5));
        // The variable is shared with the 64-bit comparison above, so it is cleared before the
        // second cast fills it.
        gccFlags = 0;
        const std::uint64_t gcc64 = qvGccWiden32To64(bits32, &gccFlags);
        const Outcome o32 = run(e_BID32_TO_BID64, w64(bits32), NE);
        if (!(o32.result == w64(gcc64) && o32.flags == gccFlags) && ++mismatches <= 10) {
            ADD_FAILURE() << "bid32ToBid64 of " << std::hex << bits32 << ": gcc " << gcc64 << " flags " << gccFlags
                          << ", got " << hexOf(o32.result) << " flags " << o32.flags;
        }
    }
    EXPECT_EQ(0, mismatches);
}

// Narrowing sources: random coefficients longer than the narrow precision
// (and some that fit) with exponents near both ends of the narrow range,
// the tiny boundaries included, and in the middle.
std::vector<JudgedInput> narrowingInputs128(std::mt19937_64& rng)
{
    std::vector<JudgedInput> inputs;
    for (int i = 0; i < 400; ++i) {
        // One input in eight fits in 16 digits and needs no precision rounding; the others have 17
        // to 34 digits and must lose some.
        const int digits = i % 8 == 0 ? 1 + static_cast<int>(rng() % 16) : 17 + static_cast<int>(rng() % 18);
        const Words c = randomCoefficient(rng, digits);
        int e;
        switch (i % 5) {
          // Subtracting the digit count places the leading digit rather than the last one. It
          // falls between 10^-441 and 10^-382, so values run from far below the smallest
          // subnormal, 1E-398, to just above the smallest normal, 1E-383.
          case 0: e = -440 + static_cast<int>(rng() % 60) - digits; break;  // around the smallest normal
          // Exponents -434 to -432 whatever the length. With 34 digits at -432 the value can reach
          // 9.99E-399, close enough to 1E-398 for nearest rounding to reach it; shorter
          // coefficients lie further down.
          case 1: e = (rng() % 2 ? -433 : -434) + static_cast<int>(rng() % 2); break;
          // Leading digits from 10^368 to 10^403 straddle the limit near 10^385, so finite results
          // and overflows both occur.
          case 2: e = 369 - digits + static_cast<int>(rng() % 36); break;  // around the largest finite
          case 3: e = -30 + static_cast<int>(rng() % 60); break;
          // The coefficient is below 10^digits, so the value is below 10^-398 and the result can
          // only be zero or the smallest subnormal, depending on mode and sign.
          default: e = -398 - digits - static_cast<int>(rng() % 40); break;  // deep below
        }
        inputs.push_back({encode128(rng() % 2 != 0, c, e), 0});
    }
    // Ties and nines at the 16th digit, with carries at the top and bottom.
    inputs.push_back({encode128(false, {9999999999999999500ull / 100 * 100 + 50, 0}, -400), 0});
    // A tie whose carry leaves the range: rounding away from zero gives 1000000000000000E370, an
    // overflow, while UP and TZ keep -9999999999999999E369.
    inputs.push_back({encode128(true, {99999999999999995ull, 0}, 368), 0});
    // Leading digit at 10^-383, so just normal. Dropping one digit is a tie that carries to
    // 1000000000000000E-397 in the modes that round up.
    inputs.push_back({encode128(false, {99999999999999995ull, 0}, -399), 0});
    // 2.5 units of the smallest exponent: 2 under NE, DN and TZ, 3 under NA and UP.
    inputs.push_back({encode128(false, {25, 0}, -399), 0});
    return inputs;
}

std::vector<JudgedInput> narrowingInputs64(std::mt19937_64& rng)
{
    std::vector<JudgedInput> inputs;
    for (int i = 0; i < 400; ++i) {
        // The 7-digit counterpart of the generator above: one input in eight fits, the rest have 8
        // to 16 digits, so the low word holds the whole coefficient.
        const int digits = i % 8 == 0 ? 1 + static_cast<int>(rng() % 7) : 8 + static_cast<int>(rng() % 9);
        const std::uint64_t c = randomCoefficient(rng, digits).low;
        int e;
        switch (i % 5) {
          case 0: e = -110 + static_cast<int>(rng() % 20) - digits; break;
          // The tentative exponent is e + digits - 7, what a full 7-digit coefficient would need.
          // With 10 digits, e is -111 or -112 and the tentative exponent -108 or -109. The value
          // lies below 10^-101, so its result is zero or the smallest subnormal.
          case 1: e = -101 - (rng() % 2 ? 7 : 8) - digits + 7; break;  // tentative exponent 7 or 8 below
          case 2: e = 90 - digits + static_cast<int>(rng() % 18); break;
          case 3: e = -20 + static_cast<int>(rng() % 40); break;
          default: e = -101 - digits - static_cast<int>(rng() % 30); break;
        }
        inputs.push_back({w64(encode64(rng() % 2 != 0, c, e)), 0});
    }
    // A tie with a carry inside the range: 9999999.5E84 becomes 1000000E85 when rounded up. The
    // next value carries at the smallest exponent to -1000000E-100, and the last is 1.5 units of
    // it, giving 2E-101 under NE.
    inputs.push_back({w64(encode64(false, 99999995, 83)), 0});
    inputs.push_back({w64(encode64(true, 99999995, -102)), 0});
    inputs.push_back({w64(encode64(false, 15, -102)), 0});
    return inputs;
}

// Python's create_decimal of the wider value in the narrow context: one
// rounding with tininess before rounding, as the conversion must.
TEST(DecimalConversionTest, NarrowingAgainstPython)
{
    std::mt19937_64 rng(26117);
    // Indented to form the body of the for loop that each script opens just before it. WIDE and
    // NARROW are assigned at the top of the script, which lets both width pairs share this text.
    const std::string body = "    for mode in range(5):\n        ctx = J.context(NARROW, mode)\n"
                             "        d = ctx.create_decimal(J.to_decimal(WIDE, low | high << 64))\n"
                             "        print(enc(NARROW, d), J.flags_of(ctx))\n";
    // The 128-bit pair comes first so that the generator is consumed in the same order as in the
    // GCC test, which starts from the same seed; both tests then judge the same finite operands.
    for (const auto& [op, wide, narrow] :
         {std::tuple{e_BID128_TO_BID64, 128, 64}, std::tuple{e_BID64_TO_BID32, 64, 32}}) {
        const std::vector<JudgedInput> inputs = op == e_BID128_TO_BID64 ? narrowingInputs128(rng)
                                                                        : narrowingInputs64(rng);
        std::string script = k_PYTHON_HELPERS + "WIDE = " + std::to_string(wide) + "\nNARROW = "
                             + std::to_string(narrow) + "\nfor low, high, n in " + pythonList(inputs) + ":\n" + body;
        compareWithJudge(op, inputs, decimal_test::runJudge(script));
    }
}

// GCC's narrowing casts of the same values, and of NaNs and infinities
// from 128 bits (GCC 12 gets 64 -> 32 NaN payloads wrong).
TEST(DecimalConversionTest, NarrowingAgainstGcc)
{
    std::mt19937_64 rng(26117);
    std::vector<JudgedInput> inputs128 = narrowingInputs128(rng);
    const std::vector<JudgedInput> inputs64 = narrowingInputs64(rng);
    // Added after both finite lists have been drawn, so these extra draws leave the operands
    // shared with the Python test unchanged.
    for (int i = 0; i < 50; ++i) {
        const Words payload = randomCoefficient(rng, 1 + static_cast<int>(rng() % 33));
        // The mask takes random values for the sign and the signalling bit, and the or forces the
        // five NaN bits. A payload of at most 33 digits stays below 2^110, so its high word cannot
        // touch them.
        inputs128.push_back({{payload.low, payload.high | (rng() & 0xFE00000000000000ull) | 0x7C00000000000000ull}, 0});
    }
    // A negative infinity with random stray bits: the shift leaves the top byte alone, so the
    // class stays infinity while the other 120 bits vary.
    inputs128.push_back({w128(0xF800000000000000ull | (rng() >> 8), rng()), 0});
    int mismatches = 0;
    for (unsigned mode = 0; mode < 5; ++mode) {
        for (const JudgedInput& in : inputs128) {
            const unsigned long long words[2] = {in.in.low, in.in.high};
            int gccFlags = 0;
            const std::uint64_t gcc = qvGccNarrow128To64(words, static_cast<int>(mode), &gccFlags);
            const Outcome o = run(e_BID128_TO_BID64, in.in, mode);
            if (!(o.result == w64(gcc) && o.flags == gccFlags) && ++mismatches <= 10) {
                ADD_FAILURE() << "bid128ToBid64 of " << hexOf(in.in) << " mode " << mode << ": gcc " << std::hex << gcc
                              << " flags " << gccFlags << ", got " << hexOf(o.result) << " flags " << o.flags;
            }
        }
        for (const JudgedInput& in : inputs64) {
            int gccFlags = 0;
            const std::uint32_t gcc = qvGccNarrow64To32(in.in.low, static_cast<int>(mode), &gccFlags);
            const Outcome o = run(e_BID64_TO_BID32, in.in, mode);
            if (!(o.result == w64(gcc) && o.flags == gccFlags) && ++mismatches <= 10) {
                ADD_FAILURE() << "bid64ToBid32 of " << hexOf(in.in) << " mode " << mode << ": gcc " << std::hex << gcc
                              << " flags " << gccFlags << ", got " << hexOf(o.result) << " flags " << o.flags;
            }
        }
    }
    EXPECT_EQ(0, mismatches);
}

// Narrowing after widening gives the canonical form of any word (the
// encoding rules read by Python), with no flag except DEC_FLAG_INVALID,
// once, for a signalling NaN.
TEST(DecimalConversionTest, NarrowingUndoesWidening)
{
    std::mt19937_64 rng(26118);
    for (int width : {32, 64}) {
        std::vector<JudgedInput> inputs;
        for (int i = 0; i < 2000; ++i) {
            inputs.push_back({w64(randomWord(rng, width, i % 5)), 0});
        }
        // The script derives the canonical word straight from the encoding. For a NaN it keeps
        // sign and payload and clears the signalling bit, for an infinity it keeps the sign alone,
        // and finite values are read and written again. It prints one line per input, without
        // modes, so the comparison below is done here rather than by compareWithJudge.
        const auto lines = decimal_test::runJudge(
            "W = " + std::to_string(width) + "\nfor low, high, n in " + pythonList(inputs) + ":\n" + R"(
    v = J.read(W, low)
    n = J.FORMATS[W]['bits']
    if v[0] == 'nan':
        word = v[1] << (n - 1) | 0x7C << (n - 8) | v[3]
        flags = J.FLAG_INVALID if v[2] else 0
    elif v[0] == 'inf':
        word, flags = v[1] << (n - 1) | 0x78 << (n - 8), 0
    else:
        word, flags = J.write(W, v[1], v[2], v[3]), 0
    print('%x' % word, flags)
)");
        ASSERT_EQ(inputs.size(), lines.size());
        int mismatches = 0;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const std::uint64_t x = inputs[i].in.low;
            const std::uint64_t want = decimal_test::hex(lines[i][0]);
            const int wantFlags = std::stoi(lines[i][1]);
            // Both conversions add to the same word. Widening has already turned a signalling NaN
            // quiet, so the narrowing step finds nothing to signal.
            int flags = 0;
            std::uint64_t back;
            if (width == 32) {
                // No rounding mode is set: widening is exact and the result narrows back exactly,
                // so the mode cannot affect it. For example, 0x78123456 widens to a plain infinity
                // and returns as 0x78000000.
                back = bid64ToBid32(bid32ToBid64(static_cast<Bid32>(x), &flags), &flags);
            }
            else {
                Bid128 wide;
                // The inner call fills wide and returns its address, which feeds the outer call
                // directly.
                back = bid128ToBid64(bid64ToBid128(&wide, x, &flags), &flags);
            }
            if ((back != want || flags != wantFlags) && ++mismatches <= 10) {
                ADD_FAILURE() << width << "-bit " << std::hex << x << ": canonical " << want << " flags " << wantFlags
                              << ", round trip " << back << " flags " << flags;
            }
        }
        EXPECT_EQ(0, mismatches) << width;
    }
}

// Scaling's documented cases.
TEST(DecimalConversionTest, ScalingDocumentedCases)
{
    // 1E0 in 64 bits, the bias 398 with coefficient 1. Being the shortest coefficient, it leaves
    // the most room for padding with zeros, so the INT_MAX rows overflow because of the scale and
    // not because of the operand's length.
    const Words one = w64(0x31C0000000000001ull);
    const Words minusOne = w64(0xB1C0000000000001ull);
    const Words minusZero = w64(0xB1C0000000000000ull);
    const Words five32 = w64(0x32800005u);
    const Words snan7 = w128(0x7E00000000000000ull, 7);
    const Words nan7 = w128(0x7C00000000000000ull, 7);
    // Past the top exponent the coefficient is padded with zeros while digits remain. 5E0 scaled
    // by 380 is 11 above the limit of 369 and becomes 500000000000E369; in 32 bits, 96 needs six
    // zeros and just fits, whereas 100 needs ten and overflows. In 128 bits 33 zeros fit and 34 do
    // not. The INT_MAX and INT_MIN rows require that adding n to the exponent cannot wrap around.
    checkRows({
        {e_BID64_SCALEB, w64(0x318000000000007Bull), 5, NE, 0, w64(0x322000000000007Bull), 0},  // 123E-2 -> 123E3
        {e_BID64_SCALEB, w64(0x318000000000007Bull), -396, NE, 0, w64(0x7B), 0},               // 123E-398
        {e_BID64_SCALEB, w64(0x31C0000000003039ull), 365, NE, 0, w64(0x5F60000000003039ull), 0},  // 12345E365
        {e_BID64_SCALEB, w64(0x31C0000000003039ull), 375, NE, 0, w64(0x5FE00002DFD1C040ull), 0},  // 12345000000E369
        {e_BID64_SCALEB, w64(0x31C0000000000005ull), 380, NE, 0, w64(0x5FE000746A528800ull), 0},  // 500000000000E369
        {e_BID64_SCALEB, w64(0x31C462D53C8ABAC0ull), 370, NE, 0, w64(0x7800000000000000ull), OI},
        {e_BID64_SCALEB, w64(0x31C462D53C8ABAC0ull), 370, DN, 0, w64(0x77FB86F26FC0FFFFull), OI},
        {e_BID64_SCALEB, one, INT_MAX, NE, 0, w64(0x7800000000000000ull), OI},
        {e_BID64_SCALEB, one, INT_MAX, TZ, 0, w64(0x77FB86F26FC0FFFFull), OI},
        {e_BID64_SCALEB, minusOne, INT_MIN, NE, 0, w64(k_NEG), UI},
        {e_BID64_SCALEB, minusOne, INT_MIN, DN, 0, w64(k_NEG | 1), UI},
        {e_BID64_SCALEB, minusOne, INT_MAX, UP, 0, w64(0xF7FB86F26FC0FFFFull), OI},
        // Below the range the pack rounds onto the smallest exponent.
        {e_BID64_SCALEB, w64(0x31C000000000000Full), -399, NE, 0, w64(2), UI},  // 15E0 -> 2E-398
        {e_BID64_SCALEB, w64(0x31C0000000000019ull), -399, NE, 0, w64(2), UI},  // 25E0 -> 2E-398
        {e_BID64_SCALEB, w64(0x31C0000000000019ull), -399, NA, 0, w64(3), UI},
        {e_BID64_SCALEB, w64(0x31C00000000004B0ull), -400, NE, 0, w64(12), 0},  // 1200E0 -> 12E-398
        {e_BID64_SCALEB, w64(0x31C00000000004B0ull), -400, NE, IX, w64(12), UI},
        {e_BID32_SCALEB, five32, 96, NE, 0, w64(0x5FCC4B40u), 0},  // 5000000E90
        {e_BID32_SCALEB, five32, 93, NE, 0, w64(0x5F801388u), 0},  // 5000E90
        {e_BID32_SCALEB, five32, 100, NE, 0, w64(0x78000000u), OI},
        {e_BID32_SCALEB, five32, -110, UP, 0, w64(1), UI},
        {e_BID32_SCALEB, w64(0x32800019u), -102, NE, 0, w64(2), UI},
        // Zeros clamp, infinities and NaNs ignore n.
        {e_BID64_SCALEB, minusZero, 1000, NE, 0, w64(0xDFE0000000000000ull), 0},  // -0E369
        {e_BID64_SCALEB, minusZero, -1000, NE, 0, w64(k_NEG), 0},                 // -0E-398
        {e_BID64_SCALEB, minusZero, -1000, NE, IX, w64(k_NEG), IX},
        {e_BID64_SCALEB, minusZero, INT_MIN, NE, 0, w64(k_NEG), 0},
        {e_BID32_SCALEB, w64(0x32800000u), INT_MAX, NE, 0, w64(0x5F800000u), 0},
        {e_BID128_SCALEB, w128(0x3040000000000000ull, 0), 6111, NE, 0, w128(0x5FFE000000000000ull, 0), 0},
        {e_BID128_SCALEB, w128(0xB040000000000000ull, 0), INT_MIN, NE, 0, w128(k_NEG, 0), 0},
        {e_BID128_SCALEB, snan7, 0, NE, 0, nan7, IV},
        {e_BID128_SCALEB, snan7, INT_MIN, NE, 0, nan7, IV},
        {e_BID128_SCALEB, snan7, INT_MAX, NE, 0, nan7, IV},
        {e_BID64_SCALEB, w64(0x7DFC000000000005ull), 3, NE, 0, w64(0x7C00000000000005ull), 0},
        {e_BID64_SCALEB, w64(0xFE00000000000005ull), 3, NE, 0, w64(0xFC00000000000005ull), IV},
        {e_BID32_SCALEB, w64(0x7E0F4240u), 3, NE, 0, w64(0x7C000000u), IV},  // payload 10^6 is not canonical
        {e_BID64_SCALEB, w64(0xF800000000000001ull), -5, NE, 0, w64(0xF800000000000000ull), 0},
        {e_BID128_SCALEB, w128(0x7800000000000000ull, 9), 5, NE, 0, w128(0x7800000000000000ull, 0), 0},
        // 128 bits at both ends.
        {e_BID128_SCALEB, w128(0x3040000000000000ull, 5), 6111 + 33, NE, 0,
         w128(0x5FFEF684DF56C3E0ull, 0x1BC6C73200000000ull), 0},  // 5000000000000000000000000000000000E6111
        {e_BID128_SCALEB, w128(0x3040000000000000ull, 5), 6111 + 34, NE, 0, w128(0x7800000000000000ull, 0), OI},
        {e_BID128_SCALEB, w128(0x3040000000000000ull, 25), -6177, NE, 0, w128(0, 2), UI},
        {e_BID128_SCALEB, w128(0x3040000000000000ull, 25), INT_MIN, UP, 0, w128(0, 1), UI},
    });
}

// Python's scaleb in the format's context for random finite operands of
// the three widths (both forms, exponents across the range) and random n
// in [-500, 500] plus the ends of int. Python refuses |n| above
// 2 * (Emax + p); beyond that bound the result no longer changes.
TEST(DecimalConversionTest, ScalingAgainstPython)
{
    std::mt19937_64 rng(26119);
    // The ends of int recur every sixteen inputs; the rest are uniform in -500..500. The end
    // values draw nothing from the generator.
    auto randomN = [&rng](int i) {
        return i % 16 == 0 ? INT_MAX : i % 16 == 1 ? INT_MIN : static_cast<int>(rng() % 1001) - 500;
    };
    struct Case {
        Op op;
        int width;
    };
    for (const Case& c : {Case{e_BID32_SCALEB, 32}, Case{e_BID64_SCALEB, 64}, Case{e_BID128_SCALEB, 128}}) {
        const int digits = c.width == 32 ? 7 : c.width == 64 ? 16 : 34;
        // The range of the exponent that goes with an integer coefficient, not of the leading
        // digit. These are the limits the encode helpers require.
        const int minimum = c.width == 32 ? -101 : c.width == 64 ? -398 : -6176;
        const int maximum = c.width == 32 ? 90 : c.width == 64 ? 369 : 6111;
        std::vector<JudgedInput> inputs;
        for (int i = 0; i < 500; ++i) {
            const int q = 1 + static_cast<int>(rng() % digits);
            // Every 25th operand is a zero with a random sign and exponent, which covers the
            // clamping of the exponent where no digits can be lost.
            const Words coefficient = i % 25 == 0 ? Words{0, 0} : randomCoefficient(rng, q);
            // Half the exponents near the ends of the range, where n = -500..500 reaches past them.
            const int span = maximum - minimum + 1;
            int e = minimum + static_cast<int>(rng() % static_cast<unsigned>(span));
            // The 128-bit exponent range has 12288 values, so a shift of up to 500 from a uniform
            // choice would seldom reach an end. Even-numbered inputs are moved to within 400 of
            // one. The narrower ranges hold 192 and 768 values and need no such help.
            if (c.width == 128 && i % 2 == 0) {
                e = (rng() % 2 ? minimum : maximum - 400) + static_cast<int>(rng() % 400);
            }
            const bool negative = rng() % 2 != 0;
            Words in = c.width == 128  ? encode128(negative, coefficient, e)
                       : c.width == 64 ? w64(encode64(negative, coefficient.low, e))
                                       : w64(encode32(negative, static_cast<std::uint32_t>(coefficient.low), e));
            inputs.push_back({in, randomN(i)});
        }
        // The script clamps n while the routine receives it unclamped. For 64 bits the bound is
        // 800: scaling by 800 takes even 1E-398 to 1E402, beyond the largest finite value, and
        // -800 takes 9999999999999999E369 below 1E-415, far under the smallest subnormal. Larger
        // shifts therefore give the same results and flags.
        const auto lines = decimal_test::runJudge(k_PYTHON_HELPERS + "W = " + std::to_string(c.width)
                                                  + "\nfor low, high, n in " + pythonList(inputs) + ":\n" + R"(
    bound = 2 * ({32: 96 + 7, 64: 384 + 16, 128: 6144 + 34}[W])
    n = max(-bound, min(bound, n))
    x = J.to_decimal(W, low | high << 64)
    for mode in range(5):
        ctx = J.context(W, mode)
        print(enc(W, ctx.scaleb(x, n)), J.flags_of(ctx))
)");
        compareWithJudge(c.op, inputs, lines);
    }
}

}  // namespace qvlink::foundation::decimalConversionTest
