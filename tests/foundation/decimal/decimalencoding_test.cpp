/*
 * Tests the unpacking and fast packing of decimal numbers held as 32, 64 and 128 bit words, in the
 * encoding with a binary integer coefficient. A fixed table gives raw words with the sign,
 * exponent and coefficient they must read as, and the packers are then checked against literal
 * words. A Python judge supplies random words with their canonical encodings, so unpacking and
 * repacking are checked together against an independent reader. The last test compares decimal
 * literals compiled by GCC with expected words. Throughout, an infinity or NaN delivers its
 * canonical encoding through the coefficient output, while a finite word delivers a number there
 * that still has to be packed.
 */
#include "foundation/decimal/decimalencoding.h"

#include "testing/decimalgccjudge.h"
#include "tests/foundation/decimal/decimal_testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace qvlink::foundation;

namespace {

// The first coefficient too large for 128 bits, split into two words. The low word is not zero, so
// subtracting 1 from it alone gives 10^34 - 1, the largest valid coefficient, without a borrow
// from the high word.
constexpr std::uint64_t k_TEN_TO_34_HIGH = 0x0001ED09BEAD87C0ull;
constexpr std::uint64_t k_TEN_TO_34_LOW = 0x378D8E6400000000ull;
// The first NaN payload too large for 128 bits. As above, 10^33 - 1 needs a change in the low word
// only.
constexpr std::uint64_t k_TEN_TO_33_HIGH = 0x0000314DC6448D93ull;
constexpr std::uint64_t k_TEN_TO_33_LOW = 0x38C15B0A00000000ull;

// One raw word (or pair) and how it reads. For a finite value: sign,
// biased exponent and coefficient; for an infinity or NaN: its canonical
// encoding in `coefficientHigh`/`coefficientLow`.
struct ReadRow {
    // Shown by SCOPED_TRACE when a check fails, so it should identify the row by itself.
    const char* what;
    // 32 or 64; the reading loop treats any other value as 128.
    int width;
    std::uint64_t high;  // 128 only
    std::uint64_t low;   // the whole word for 32 and 64
    // Decides what the coefficient fields mean, and that the unpack function must return 0.
    bool special;
    bool negative;
    // The biased field, not the power of ten: 101, 398 and 6176 stand for 10^0 in the three
    // widths. Special rows hold 0, because unpacking must set the exponent to 0 for them.
    int exponent;
    std::uint64_t coefficientHigh;
    std::uint64_t coefficientLow;
};

// Many rows sit in pairs on either side of a limit. A coefficient above the maximum reads as zero
// but keeps its sign and exponent: 0x6CB8967F gives 9999999, while 0x6CB89680 gives 0 with
// exponent 101. In the large form the stored bits extend an implied 2^53 (64 bits) or 2^23 (32
// bits), so 9007199254740992 + 992800745259007 = 9999999999999999 is the last valid value. A NaN
// payload above its limit becomes 0, yet the sign and the signalling bit stay. Stray bits of an
// infinity and the empty bits of a NaN are cleared.
const ReadRow k_READ_ROWS[] = {
    // 32 bits.
    {"32 largest finite", 32, 0, 0x77F8967F, false, false, 191, 0, 9999999},
    {"32 zero, largest exponent", 32, 0, 0x5F800000, false, false, 191, 0, 0},
    {"32 smallest", 32, 0, 0x00000001, false, false, 0, 0, 1},
    {"32 one", 32, 0, 0x32800001, false, false, 101, 0, 1},
    {"32 minus one", 32, 0, 0xB2800001, false, true, 101, 0, 1},
    {"32 large form 9,999,999", 32, 0, 0x6CB8967F, false, false, 101, 0, 9999999},
    {"32 large form 10^7", 32, 0, 0x6CB89680, false, false, 101, 0, 0},
    {"32 infinity", 32, 0, 0x78000000, true, false, 0, 0, 0x78000000},
    {"32 infinity, stray bits", 32, 0, 0xFBFFFFFF, true, true, 0, 0, 0xF8000000},
    {"32 quiet NaN", 32, 0, 0x7C000000, true, false, 0, 0, 0x7C000000},
    {"32 signalling NaN", 32, 0, 0x7E000000, true, false, 0, 0, 0x7E000000},
    {"32 NaN payload 999,999", 32, 0, 0xFE0F423F, true, true, 0, 0, 0xFE0F423F},
    {"32 NaN payload 10^6", 32, 0, 0xFE0F4240, true, true, 0, 0, 0xFE000000},
    {"32 NaN, empty bits set", 32, 0, 0x7DF00007, true, false, 0, 0, 0x7C000007},
    // 64 bits.
    {"64 largest finite", 64, 0, 0x77FB86F26FC0FFFF, false, false, 767, 0, 9999999999999999},
    {"64 zero, largest exponent", 64, 0, 0x5FE0000000000000, false, false, 767, 0, 0},
    {"64 smallest", 64, 0, 1, false, false, 0, 0, 1},
    {"64 one", 64, 0, 0x31C0000000000001, false, false, 398, 0, 1},
    {"64 ten, coefficient 10", 64, 0, 0x31C000000000000A, false, false, 398, 0, 10},
    {"64 ten, exponent 1", 64, 0, 0x31E0000000000001, false, false, 399, 0, 1},
    {"64 large form, 992,800,745,259,007", 64, 0, 0x6000000000000000 | (398ull << 51) | 992800745259007ull, false,
     false, 398, 0, 9999999999999999},
    {"64 large form, 992,800,745,259,008", 64, 0, 0x6000000000000000 | (398ull << 51) | 992800745259008ull, false,
     false, 398, 0, 0},
    {"64 large form 10^16", 64, 0, 0x6C7386F26FC10000, false, false, 398, 0, 0},
    {"64 negative small form", 64, 0, 0xB1A0000000000019, false, true, 397, 0, 25},
    {"64 infinity", 64, 0, 0x7800000000000000, true, false, 0, 0, 0x7800000000000000},
    {"64 minus infinity, stray bits", 64, 0, 0xF8FF000000000001, true, true, 0, 0, 0xF800000000000000},
    {"64 quiet NaN", 64, 0, 0x7C00000000000000, true, false, 0, 0, 0x7C00000000000000},
    {"64 signalling NaN", 64, 0, 0x7E00000000000000, true, false, 0, 0, 0x7E00000000000000},
    {"64 NaN payload 10^15 - 1", 64, 0, 0x7C00000000000000 | 999999999999999ull, true, false, 0, 0,
     0x7C00000000000000 | 999999999999999ull},
    {"64 NaN payload 10^15", 64, 0, 0xFE00000000000000 | 1000000000000000ull, true, true, 0, 0, 0xFE00000000000000},
    {"64 NaN, empty bits 56-50 set", 64, 0, 0x7DFC000000000005, true, false, 0, 0, 0x7C00000000000005},
    // 128 bits.
    {"128 largest finite", 128, 0x5FFFED09BEAD87C0, 0x378D8E63FFFFFFFF, false, false, 12287, 0x0001ED09BEAD87C0,
     0x378D8E63FFFFFFFF},
    {"128 zero, largest exponent", 128, 0x5FFE000000000000, 0, false, false, 12287, 0, 0},
    {"128 smallest", 128, 0, 1, false, false, 0, 0, 1},
    {"128 minus one", 128, 0xB040000000000000, 1, false, true, 6176, 0, 1},
    {"128 small form 10^34", 128, 0x3040000000000000 | k_TEN_TO_34_HIGH, k_TEN_TO_34_LOW, false, false, 6176, 0, 0},
    {"128 small form 10^34 - 1", 128, 0xB040000000000000 | k_TEN_TO_34_HIGH, k_TEN_TO_34_LOW - 1, false, true, 6176,
     k_TEN_TO_34_HIGH, k_TEN_TO_34_LOW - 1},
    {"128 large form 0x6FFF8", 128, 0x6FFF800000000000, 0x1234, false, false, 8191, 0, 0},
    {"128 large form 0x77FF8", 128, 0x77FF800000000000, 0, false, false, 12287, 0, 0},
    {"128 large form, negative", 128, 0xE000000000000000, 0, false, true, 0, 0, 0},
    {"128 infinity", 128, 0x7800000000000000, 0, true, false, 0, 0x7800000000000000, 0},
    {"128 minus infinity, stray bits", 128, 0xFBFF000000000001, 5, true, true, 0, 0xF800000000000000, 0},
    {"128 quiet NaN", 128, 0x7C00000000000000, 0, true, false, 0, 0x7C00000000000000, 0},
    {"128 signalling NaN", 128, 0x7E00000000000000, 0, true, false, 0, 0x7E00000000000000, 0},
    {"128 NaN payload 10^33 - 1", 128, 0x7C00000000000000 | k_TEN_TO_33_HIGH, k_TEN_TO_33_LOW - 1, true, false, 0,
     0x7C00000000000000 | k_TEN_TO_33_HIGH, k_TEN_TO_33_LOW - 1},
    {"128 NaN payload 10^33", 128, 0xFE00000000000000 | k_TEN_TO_33_HIGH, k_TEN_TO_33_LOW, true, true, 0,
     0xFE00000000000000, 0},
    {"128 NaN, empty bits 56-46 set", 128, 0x7DFFC00000000007, 9, true, false, 0, 0x7C00000000000007, 9},
};

}  // namespace

// Sends each row to the unpack function of its width, widens the outputs to one common shape, and
// then makes the same checks for all three.
TEST(DecimalEncodingTest, ReadsEveryFormOfTheThreeWidths)
{
    for (const ReadRow& row : k_READ_ROWS) {
        SCOPED_TRACE(row.what);
        // No row expects -1, so an unpack function that leaves the exponent unwritten for a
        // special value fails here.
        int exponent = -1;
        std::uint64_t sign = 0;
        std::uint64_t coefficientHigh = 0;
        std::uint64_t coefficientLow = 0;
        std::uint64_t result = 0;
        if (row.width == 32) {
            Bid32 sign32 = 0;
            std::uint32_t coefficient = 0;
            result = unpackBid32(&sign32, &exponent, &coefficient, static_cast<Bid32>(row.low));
            // Bid32 has its sign in bit 31; the shift moves it to bit 63, where the other two
            // widths already have it, so one check serves all.
            sign = static_cast<std::uint64_t>(sign32) << 32;
            coefficientLow = coefficient;
        }
        else if (row.width == 64) {
            result = unpackBid64(&sign, &exponent, &coefficientLow, row.low);
        }
        else {
            // The low word comes first in Bid128, and likewise in the coefficient array.
            const Bid128 x = {row.low, row.high};
            std::uint64_t coefficient[2] = {};
            result = unpackBid128(&sign, &exponent, coefficient, &x);
            coefficientLow = coefficient[0];
            coefficientHigh = coefficient[1];
        }
        EXPECT_EQ(row.negative ? 0x8000000000000000ull : 0, sign);
        EXPECT_EQ(row.exponent, exponent);
        EXPECT_EQ(row.coefficientHigh, coefficientHigh);
        EXPECT_EQ(row.coefficientLow, coefficientLow);
        // The result is nonzero only for a finite value other than zero. A zero and a special
        // value both return 0, so a caller must look at the coefficient output to tell them apart:
        // it is 0 for a zero and a nonzero encoding for an infinity or NaN.
        EXPECT_EQ(row.special ? 0 : (row.coefficientHigh | row.coefficientLow), result);
    }
}

// The final forms rebuild the rows' canonical encodings, in both Bid32 and
// Bid64 forms, and the small form alone when asked.
TEST(DecimalEncodingTest, FastPackingWritesTheFinalForms)
{
    // 9999999 is 0x98967F and needs 24 bits, one more than the small form holds. The large form
    // drops the leading 2^23, stores 0x18967F and moves the exponent down to bit 21.
    EXPECT_EQ(0x77F8967Fu, packBid32Fast(0, 191, 9999999));
    EXPECT_EQ(0x32800001u, packBid32Fast(0, 101, 1));
    EXPECT_EQ(0xB2800001u, packBid32Fast(0x80000000u, 101, 1));
    EXPECT_EQ(0x77FB86F26FC0FFFFull, packBid64Fast(0, 767, 9999999999999999ull));
    EXPECT_EQ(0x31C000000000000Aull, packBid64Fast(0, 398, 10));
    // 2^53 - 1 is the last coefficient that fits the small form. With exponent 0, any bit spilling
    // over would show up in the exponent field.
    EXPECT_EQ(0x801FFFFFFFFFFFFFull, packBid64Fast(0x8000000000000000ull, 0, (1ull << 53) - 1));
    EXPECT_EQ(0x31C0000000000001ull, packBid64SmallCoefficient(0, 398, 1));
    // Largest exponent and largest small-form coefficient together: 767 << 53 is
    // 0x5FE0000000000000, the coefficient fills the 53 bits below it, and the sign turns the
    // leading 5 into D.
    EXPECT_EQ(0xDFFFFFFFFFFFFFFFull, packBid64SmallCoefficient(0x8000000000000000ull, 767, (1ull << 53) - 1));
    const std::uint64_t largest[2] = {0x378D8E63FFFFFFFF, 0x0001ED09BEAD87C0};
    // Both words start as nonzero junk, so the packer has to overwrite them completely rather than
    // combine its bits with what was there.
    Bid128 out = {1, 1};
    EXPECT_EQ(&out, packBid128Fast(&out, 0x8000000000000000ull, 12287, largest));
    EXPECT_EQ(0xDFFFED09BEAD87C0ull, out.high);
    EXPECT_EQ(0x378D8E63FFFFFFFFull, out.low);
}

// Random patterns of every form (the Python reader decides the canonical
// encoding): a finite word unpacked and fast-packed is its canonical
// encoding, and a special one unpacks to its canonical encoding.
TEST(DecimalEncodingTest, UnpackingThenPackingGivesTheCanonicalEncoding)
{
    // The fixed seed makes a failure repeatable. The script prints 150 words for each of seven
    // forms and three widths, one per line: the width, the low and high words of the input, the
    // low and high words of its canonical encoding, and whether it is finite. Forms 0 to 3 force
    // the leading bits and leave the rest random, which mostly gives oversized coefficients and
    // payloads in some widths; forms 4 to 6 aim at valid payloads and at the two ends of the
    // coefficient range.
    const auto lines = decimal_test::runJudge(R"(
import random
rng = random.Random(44)
def canonical(width, bits):
    f = J.FORMATS[width]; n = f['bits']; v = J.read(width, bits)
    if v[0] == 'nan':
        return v[1] << (n - 1) | 0x1F << (n - 6) | v[2] << (n - 7) | v[3]
    if v[0] == 'inf':
        return v[1] << (n - 1) | 0x1E << (n - 6)
    return J.write(width, v[1], v[2], v[3])
for width in (32, 64, 128):
    n = J.FORMATS[width]['bits']
    for form in range(7):
        for _ in range(150):
            bits = rng.getrandbits(n)
            top = bits >> (n - 6) & 0x1F
            if form == 0: bits &= ~(3 << (n - 3))                         # small form
            if form == 1: bits |= 3 << (n - 3); bits &= ~(1 << (n - 4))     # large form
            if form == 2: bits |= 0x1E << (n - 6); bits &= ~(1 << (n - 6))  # infinity
            if form == 3: bits |= 0x1F << (n - 6)                         # NaN
            if form == 4:                                                 # canonical NaN payloads
                bits = (bits >> (n - 7) << (n - 7)) | 0x1F << (n - 6) | rng.randrange(J.FORMATS[width]['pmax'] + 1)
            if form == 5:                                                 # largest coefficients
                e = rng.randrange(3 << (J.FORMATS[width]['ebits'] - 2))
                bits = J.write(width, rng.getrandbits(1), J.FORMATS[width]['cmax'] - rng.randrange(3), e)
            if form == 6:                                                 # small coefficients
                e = rng.randrange(3 << (J.FORMATS[width]['ebits'] - 2))
                bits = J.write(width, rng.getrandbits(1), rng.randrange(1000), e)
            print(width, J.words(bits, 2), J.words(canonical(width, bits), 2), J.read(width, bits)[0] == 'finite')
)");
    // Without this check, a judge that printed too few lines would let the loop pass on fewer
    // cases.
    ASSERT_EQ(3u * 7 * 150, lines.size());
    for (const auto& line : lines) {
        // Must hold before the fields are indexed below.
        ASSERT_EQ(6u, line.size());
        const int width = std::stoi(line[0]);
        const std::uint64_t low = decimal_test::hex(line[1]);
        const std::uint64_t high = decimal_test::hex(line[2]);
        const std::uint64_t canonicalLow = decimal_test::hex(line[3]);
        const std::uint64_t canonicalHigh = decimal_test::hex(line[4]);
        // Python prints a bool as True or False.
        const bool finite = line[5] == "True";
        SCOPED_TRACE(line[0] + " " + line[2] + " " + line[1]);
        int exponent = -1;
        if (width == 32) {
            Bid32 sign = 0;
            std::uint32_t coefficient = 0;
            unpackBid32(&sign, &exponent, &coefficient, static_cast<Bid32>(low));
            // A finite word is repacked, a special one is already canonical after unpacking. For
            // instance 0x6CB89680 unpacks to exponent 101 and coefficient 0, which packs to
            // 0x32800000 rather than back to the input.
            EXPECT_EQ(canonicalLow, finite ? packBid32Fast(sign, exponent, coefficient) : coefficient);
        }
        else if (width == 64) {
            Bid64 sign = 0;
            std::uint64_t coefficient = 0;
            unpackBid64(&sign, &exponent, &coefficient, low);
            EXPECT_EQ(canonicalLow, finite ? packBid64Fast(sign, exponent, coefficient) : coefficient);
        }
        else {
            const Bid128 x = {low, high};
            std::uint64_t sign = 0;
            std::uint64_t coefficient[2] = {};
            unpackBid128(&sign, &exponent, coefficient, &x);
            // Starts as the unpacked coefficient, which for an infinity or NaN is the whole
            // canonical encoding; only a finite value replaces it by packing.
            Bid128 packed = {coefficient[0], coefficient[1]};
            if (finite) {
                packBid128Fast(&packed, sign, exponent, coefficient);
            }
            EXPECT_EQ(canonicalLow, packed.low);
            EXPECT_EQ(canonicalHigh, packed.high);
        }
        // Holds for infinities and NaNs in every width; the -1 set above shows whether the
        // exponent was written.
        if (!finite) {
            EXPECT_EQ(0, exponent);
        }
    }
}

// GCC's literals land on the encodings that the reading rows use.
TEST(DecimalEncodingTest, GccLiteralsHaveTheDocumentedEncodings)
{
    struct Expected {
        const char* text;
        std::uint64_t high;
        std::uint64_t low;
    };
    // The order must match that of the literals, as the two lists are compared by index. Trailing
    // zeros survive: 1.50DD is coefficient 150 (0x96) with exponent 398 - 2 = 396. Equal values
    // may therefore differ in encoding, as 10.DD (coefficient 10, exponent 398) and 1E1DD
    // (coefficient 1, exponent 399) do.
    const Expected expected[] = {
        {"1.DF", 0, 0x32800001},
        {"-1.DF", 0, 0xB2800001},
        {"9999999.DF", 0, 0x6CB8967F},
        {"9.999999E96DF", 0, 0x77F8967F},
        {"1E-101DF", 0, 0x00000001},
        {"0E90DF", 0, 0x5F800000},
        {"1.50DD", 0, 0x3180000000000096},
        {"1.DD", 0, 0x31C0000000000001},
        {"-1.DD", 0, 0xB1C0000000000001},
        {"10.DD", 0, 0x31C000000000000A},
        {"1E1DD", 0, 0x31E0000000000001},
        {"9999999999999999.DD", 0, 0x6C7386F26FC0FFFF},
        {"9.999999999999999E384DD", 0, 0x77FB86F26FC0FFFF},
        {"1E-398DD", 0, 1},
        {"0E369DD", 0, 0x5FE0000000000000},
        {"1.DL", 0x3040000000000000, 1},
        {"-1.DL", 0xB040000000000000, 1},
        {"9.999999999999999999999999999999999E6144DL", 0x5FFFED09BEAD87C0, 0x378D8E63FFFFFFFF},
        {"1E-6176DL", 0, 1},
        {"0E6111DL", 0x5FFE000000000000, 0},
    };
    int count = 0;
    const QvGccDecimalLiteral* literals = qvGccDecimalLiterals(&count);
    // Stops the test on a mismatch, since the loop uses count to index both lists.
    ASSERT_EQ(static_cast<int>(std::size(expected)), count);
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(literals[i].text);
        // The std::string makes this compare the characters instead of two pointers. It also
        // catches a literal added or moved on one side only.
        EXPECT_EQ(std::string(expected[i].text), literals[i].text);
        EXPECT_EQ(expected[i].high, literals[i].high);
        EXPECT_EQ(expected[i].low, literals[i].low);
    }
}
