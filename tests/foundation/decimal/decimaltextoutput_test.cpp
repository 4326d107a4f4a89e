/*
 * Tests the conversion of 32, 64 and 128-bit decimals to text in three ways: against literal
 * texts, by parsing the text back to the same word, and by having Python compare the text with its
 * own reading of the bits. All conversions go through checked(), which also watches the buffer
 * bounds and the flag word. WordSource supplies the random words for the last two ways.
 */
#include "foundation/decimal/decimaltextoutput.h"

#include "foundation/decimal/decimaltextparsing.h"
#include "tests/foundation/decimal/decimal_testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace qvlink::foundation::decimalTextOutputTest {
namespace {

// A flag word that must come back unchanged.
constexpr int k_UNTOUCHED = 0x3D;

// Each routine writes into a buffer of exactly its documented size inside
// a larger one filled with a marker; the text must end within its size and
// leave the rest alone.
constexpr char k_MARK = '\x5A';

// Runs one conversion and returns its text. It uses EXPECT and not ASSERT because the fatal macros
// of GoogleTest need a function that returns void.
template <typename Write>
std::string checked(int size, Write write)
{
    // The 16 extra bytes hold the marker, so a write just past the documented size shows up.
    std::vector<char> buffer(static_cast<std::size_t>(size) + 16, k_MARK);
    // Starting from a nonzero value also reveals a routine that resets the flags to zero.
    int flags = k_UNTOUCHED;
    write(buffer.data(), &flags);
    EXPECT_EQ(k_UNTOUCHED, flags);
    // The search stops at size, so a terminator written beyond it counts as missing.
    const void* nul = std::memchr(buffer.data(), '\0', static_cast<std::size_t>(size));
    EXPECT_NE(nullptr, nul);
    for (std::size_t i = static_cast<std::size_t>(size); i < buffer.size(); ++i) {
        EXPECT_EQ(k_MARK, buffer[i]) << "byte " << i;
    }
    // Without a terminator a string built from the buffer could read past its end, so an empty
    // text is returned, and the caller's comparison fails too.
    return nul ? std::string(buffer.data()) : std::string();
}

// Puts the arguments in the order of the routine, which takes the buffer first, then the value,
// then the flags.
std::string text32(Bid32 x)
{
    return checked(DEC_BID32_STRING_SIZE, [x](char* b, int* f) { bid32ToString(b, x, f); });
}

std::string text64(Bid64 x)
{
    return checked(DEC_BID64_STRING_SIZE, [x](char* b, int* f) { bid64ToString(b, x, f); });
}

std::string text128(Bid128 x)
{
    return checked(DEC_BID128_STRING_SIZE, [x](char* b, int* f) { bid128ToString(b, x, f); });
}

// Packs a sign, an unbiased exponent and a coefficient. Exponents from -101 to 90 become 0 to 191
// in the word.
Bid32 finite32(bool negative, int exponent, std::uint32_t c)
{
    return packBid32Fast(negative ? 0x80000000u : 0, exponent + 101, c);
}

// Here -398 to 369 become 0 to 767.
Bid64 finite64(bool negative, int exponent, std::uint64_t c)
{
    return packBid64Fast(negative ? 0x8000000000000000ull : 0, exponent + 398, c);
}

// Here -6176 to 6111 become 0 to 12287. The coefficient is passed high word first but stored low
// word first in the array.
Bid128 finite128(bool negative, int exponent, std::uint64_t high, std::uint64_t low)
{
    const std::uint64_t c[2] = {low, high};
    Bid128 r;
    packBid128Fast(&r, negative ? 0x8000000000000000ull : 0, exponent + 6176, c);
    return r;
}

std::string zeros(int n) { return std::string(static_cast<std::size_t>(n), '0'); }

TEST(DecimalTextOutputTest, ExactTexts)
{
    // The text keeps coefficient and exponent as they are stored: 15E-1 and 150E-2 are equal
    // numbers but must print differently. NaN payloads and the trailing bits of an infinity do not
    // appear, and a coefficient of 10^7, one above the largest for this width, prints as zero.
    const struct {
        Bid32 x;
        const char* text;
    } rows32[] = {
        {finite32(false, -1, 15), "+15E-1"},
        {finite32(false, -2, 150), "+150E-2"},
        {finite32(true, 0, 0), "-0E+0"},
        {finite32(false, 90, 9999999), "+9999999E+90"},
        {finite32(false, -101, 1234567), "+1234567E-101"},
        {finite32(true, -101, 9999999), "-9999999E-101"},
        {finite32(false, 10, 1000), "+1000E+10"},
        {finite32(false, 9, 999), "+999E+9"},
        {0x6CB89680u, "+0E+0"},  // large form, coefficient 10^7
        {0x7C0F4240u, "+NaN"},
        {0xFC000001u, "-NaN"},
        {0x7E000000u, "+SNaN"},
        {0xFE0000FFu, "-SNaN"},
        {0x78000000u, "+Inf"},
        {0xF9FFFFFFu, "-Inf"},
    };
    for (const auto& row : rows32) {
        EXPECT_EQ(row.text, text32(row.x));
    }

    // Values on both sides of 10^9 and those with long runs of zeros check that inner zeros are
    // kept while leading ones are not printed. A zero keeps its sign and exponent.
    const struct {
        Bid64 x;
        const char* text;
    } rows64[] = {
        {finite64(false, 0, 1), "+1E+0"},
        {finite64(false, 0, 100), "+100E+0"},
        {finite64(true, -398, 0), "-0E-398"},
        {finite64(false, 0, 1000000), "+1000000E+0"},
        {finite64(false, 0, 1000000000), "+1000000000E+0"},
        {finite64(false, 0, 999999999), "+999999999E+0"},
        {finite64(false, 12, 1000000000000001), "+1000000000000001E+12"},
        {finite64(true, -398, 9999999999999999), "-9999999999999999E-398"},
        {finite64(false, 369, 12), "+12E+369"},
        {finite64(false, 100, 0), "+0E+100"},
        {0x6C7386F26FC10000ull, "+0E+0"},  // large form, coefficient 10^16
        {0x7C00000000000001ull, "+NaN"},
        {0xFDFFFFFFFFFFFFFFull, "-NaN"},
        {0x7E00000000000000ull, "+SNaN"},
        {0x7800000000000000ull, "+Inf"},
        {0xF800000000000000ull, "-Inf"},
    };
    for (const auto& row : rows64) {
        EXPECT_EQ(row.text, text64(row.x));
    }

    // The expected texts are std::string here because some are assembled with zeros(). 2^64 has a
    // low word of 0 and a high word of 1, so its digits come from the high word alone. In the
    // large form the exponent sits two bits lower, hence the shift by 47.
    const struct {
        Bid128 x;
        std::string text;
    } rows128[] = {
        {finite128(false, 0, 0x0000314DC6448D93ull, 0x38C15B0A00000000ull), "+1" + zeros(33) + "E+0"},  // 10^33
        {finite128(false, 6111, 0, 1), "+1E+6111"},
        {finite128(true, -6176, 0, 1), "-1E-6176"},
        {finite128(false, 0, 0, 1000000000000000000ull), "+1" + zeros(18) + "E+0"},
        {finite128(false, 0, 0, 999999999999999999ull), "+999999999999999999E+0"},
        {finite128(false, 0, 0, 0x0800000000000000ull), "+576460752303423488E+0"},  // 2^59
        {finite128(false, 0, 1, 0), "+18446744073709551616E+0"},                    // 2^64
        {finite128(true, -6176, 0x0001ED09BEAD87C0ull, 0x378D8E63FFFFFFFFull),
         "-9999999999999999999999999999999999E-6176"},
        {finite128(false, 12, 0, 0), "+0E+12"},
        {finite128(false, -12, 0, 0), "+0E-12"},
        {finite128(false, 0, 0, 0), "+0E+0"},
        {finite128(false, 1000, 0, 7), "+7E+1000"},
        {finite128(false, -999, 0, 7), "+7E-999"},
        // Coefficient 10^34 in the small form, and the large form.
        {finite128(false, 0, 0x0001ED09BEAD87C0ull, 0x378D8E6400000000ull), "+0E+0"},
        {Bid128{5, 0x6000000000000000ull | (std::uint64_t{6176 + 7} << 47)}, "+0E+7"},
        {Bid128{12345, 0x7C00000000000000ull}, "+NaN"},
        {Bid128{0, 0xFC003FFFFFFFFFFFull}, "-NaN"},
        {Bid128{0, 0x7E00000000000000ull}, "+SNaN"},
        {Bid128{1, 0x7800000000000000ull}, "+Inf"},
        {Bid128{0, 0xF800000000000000ull}, "-Inf"},
    };
    for (const auto& row : rows128) {
        EXPECT_EQ(row.text, text128(row.x));
    }
    // The longest texts fill the documented sizes exactly.
    EXPECT_EQ(DEC_BID32_STRING_SIZE - 1, static_cast<int>(text32(finite32(true, -101, 9999999)).size()));
    // Sign, 16 digits and "E-398" make 22 characters; the documented size also counts the
    // terminator.
    EXPECT_EQ(DEC_BID64_STRING_SIZE - 1, static_cast<int>(text64(finite64(true, -398, 9999999999999999)).size()));
    // Sign, 34 digits and "E-6176" make 41.
    EXPECT_EQ(DEC_BID128_STRING_SIZE - 1,
              static_cast<int>(text128(finite128(true, -6176, 0x0001ED09BEAD87C0ull, 0x378D8E63FFFFFFFFull)).size()));
}

// Random canonical words of each width: a coefficient of 1..p digits (or
// 0), any exponent of the range, either sign.
struct WordSource {
    // The fixed seed gives a build the same words on each run.
    std::mt19937_64 rng{140};

    // Returns a number of exactly n digits, since the first is drawn from 1 to 9. n must be at
    // least 1; callers handle 0 themselves. Up to 19 digits fit in 64 bits, and the callers ask
    // for at most 17.
    std::uint64_t digitsOf(int n)
    {
        std::uint64_t v = 1 + rng() % 9;
        for (int i = 1; i < n; ++i) {
            v = v * 10 + rng() % 10;
        }
        return v;
    }
    bool coin() { return (rng() & 1) != 0; }
    // Draws 0 to 7 digits, where 0 means a zero coefficient, and an exponent from -101 to 90.
    Bid32 canonical32()
    {
        const int n = static_cast<int>(rng() % 8);
        return finite32(coin(), static_cast<int>(rng() % 192) - 101, n ? static_cast<std::uint32_t>(digitsOf(n)) : 0);
    }
    Bid64 canonical64()
    {
        const int n = static_cast<int>(rng() % 17);
        return finite64(coin(), static_cast<int>(rng() % 768) - 398, n ? digitsOf(n) : 0);
    }
    // Draws 0 to 34 digits. The first 17 come from digitsOf(), and the rest are appended one at a
    // time across two words.
    Bid128 canonical128()
    {
        const int n = static_cast<int>(rng() % 35);
        std::uint64_t high = 0;
        std::uint64_t low = n ? digitsOf(n < 17 ? n : 17) : 0;
        if (n > 17) {
            // low * 10^(n - 17) + (n - 17) more digits, in 32-bit steps.
            for (int i = 17; i < n; ++i) {
                // Each half is multiplied separately, so no product overflows 64 bits. With low =
                // 0x180000000 and digit 0, lo is 0x500000000, mid is 1 * 10 + 5 = 15, and low
                // becomes 15 * 2^32.
                const std::uint64_t digit = rng() % 10;
                const std::uint64_t lo = (low & 0xFFFFFFFFu) * 10 + digit;
                const std::uint64_t mid = (low >> 32) * 10 + (lo >> 32);
                high = high * 10 + (mid >> 32);
                low = (mid << 32) | (lo & 0xFFFFFFFFu);
            }
        }
        return finite128(coin(), static_cast<int>(rng() % 12288) - 6176, high, low);
    }
};

// Every canonical word comes back from its text; NaNs by class and sign.
TEST(DecimalTextOutputTest, TextsParseBackToTheirWords)
{
    WordSource source;
    for (int i = 0; i < 3000; ++i) {
        int flags = 0;
        const Bid32 x32 = source.canonical32();
        // Comparing words and not numeric values also proves that trailing zeros and the exponent
        // survive: 150E-2 must not come back as 15E-1.
        EXPECT_EQ(x32, bid32FromString(text32(x32).c_str(), &flags)) << text32(x32);
        const Bid64 x64 = source.canonical64();
        EXPECT_EQ(x64, bid64FromString(text64(x64).c_str(), &flags)) << text64(x64);
        const Bid128 x128 = source.canonical128();
        const Bid128 back = bid128FromString(text128(x128).c_str(), &flags);
        EXPECT_EQ(x128.high, back.high) << text128(x128);
        EXPECT_EQ(x128.low, back.low) << text128(x128);
        // These texts fit their format exactly, so parsing must raise no flag.
        EXPECT_EQ(0, flags);
    }
    // The leading bytes of infinity, NaN and SNaN, each with both signs.
    const std::uint64_t specials[] = {0x78, 0xF8, 0x7C, 0xFC, 0x7E, 0xFE};
    for (std::uint64_t top : specials) {
        int flags = 0;
        // The 77 sets low bits that the text does not show, so the parsed word must equal the bare
        // leading byte with zeros below it. For 0x7C the text is "+NaN" and the result is
        // 0x7C000000.
        EXPECT_EQ(static_cast<Bid32>(top << 24), bid32FromString(text32(static_cast<Bid32>(top << 24 | 77)).c_str(), &flags));
        EXPECT_EQ(top << 56, bid64FromString(text64(top << 56 | 77).c_str(), &flags));
        const Bid128 back = bid128FromString(text128(Bid128{77, top << 56}).c_str(), &flags);
        EXPECT_EQ(top << 56, back.high);
        EXPECT_EQ(0u, back.low);
        EXPECT_EQ(0, flags);
    }
}

// Python reads each text back: Decimal(text).as_tuple() equals the view of
// the word by the judge's own reader of the encodings, non-canonical words
// included.
TEST(DecimalTextOutputTest, PythonReadsTheTextsAsTheEncodingsSay)
{
    // Writes the words and their texts as a Python list literal, which is put in front of the
    // checking script.
    WordSource source;
    std::string data = "rows = [\n";
    char line[160];
    for (int i = 0; i < 1500; ++i) {
        // Raw words half of the time, canonical ones otherwise.
        const bool raw = source.coin();
        // Raw words are random in every bit, so they also reach non-canonical coefficients, NaNs
        // and infinities.
        const Bid32 x32 = raw ? static_cast<Bid32>(source.rng()) : source.canonical32();
        const Bid64 x64 = raw ? source.rng() : source.canonical64();
        Bid128 x128 = source.canonical128();
        if (raw) {
            x128 = Bid128{source.rng(), source.rng()};
        }
        // The temporary string behind c_str() lives until the end of this statement, long enough
        // for snprintf to copy it.
        std::snprintf(line, sizeof line, "(32, 0x%x, '%s'),\n", static_cast<unsigned>(x32), text32(x32).c_str());
        data += line;
        std::snprintf(line, sizeof line, "(64, 0x%llx, '%s'),\n", static_cast<unsigned long long>(x64),
                      text64(x64).c_str());
        data += line;
        // The low word is padded to 16 digits so that both words read as one 128-bit number. The
        // longest row takes under 100 characters of the buffer.
        std::snprintf(line, sizeof line, "(128, 0x%llx%016llx, '%s'),\n", static_cast<unsigned long long>(x128.high),
                      static_cast<unsigned long long>(x128.low), text128(x128).c_str());
        data += line;
    }
    data += "]\n";
    // Decimal(text) keeps all digits whatever the context precision, so 34-digit coefficients
    // compare exactly. The text is also compared as a string, because Decimal accepts other
    // spellings, such as leading zeros. J.read gives a biased exponent, from which the bias is
    // subtracted first.
    const auto lines = decimal_test::runJudge(data + R"(
from decimal import Decimal
bad = 0
for width, bits, text in rows:
    v = J.read(width, bits)
    d = Decimal(text)
    sign, digits, exponent = d.as_tuple()
    if v[0] == 'nan':
        ok = d.is_nan() and sign == v[1] and d.is_snan() == (v[2] == 1) and text in ('+NaN', '-NaN', '+SNaN', '-SNaN')
    elif v[0] == 'inf':
        ok = d.is_infinite() and sign == v[1]
    else:
        ok = (sign == v[1] and int(''.join(map(str, digits))) == v[2]
              and exponent == v[3] - J.FORMATS[width]['bias'] and text == ('-' if sign else '+') + str(v[2])
              + 'E' + ('-' if exponent < 0 else '+') + str(abs(exponent)))
    if not ok:
        bad += 1
        print('mismatch', width, hex(bits), text)
print('checked', len(rows), 'bad', bad)
)");
    // Guards the calls to back() below.
    ASSERT_FALSE(lines.empty());
    for (const auto& l : lines) {
        EXPECT_NE("mismatch", l[0]) << l[1] << " " << l[2] << " " << l[3];
    }
    // 1500 rounds with three widths each; the count proves that the script reached its end with
    // every row.
    EXPECT_EQ("4500", lines.back()[1]);
    EXPECT_EQ("0", lines.back()[3]);
}

}  // namespace
}  // namespace qvlink::foundation::decimalTextOutputTest
