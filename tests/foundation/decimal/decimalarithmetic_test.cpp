#include "foundation/decimal/decimaladdition.h"
#include "foundation/decimal/decimalmultiplication.h"

#include "foundation/decimal/wideinteger.h"

#include "testing/decimalgccarithjudge.h"
#include "testing/decimalroundingmodeguard.h"
#include "tests/foundation/decimal/decimal_testutil.h"
#include "tests/foundation/decimal/decimaltext_testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace decimalarithmeticTest {
namespace {

using qvlink::foundation::Bid128;
using qvlink::foundation::Uint256;
using decimal_test::dec;
using decimal_test::hexWords;
using testing_support::DecimalRoundingModeGuard;

constexpr std::uint64_t k_SIGN = 0x8000000000000000ull;
const std::string k_NINES34(34, '9');                       // 10^34 - 1
const std::string k_TEN33 = "1" + std::string(33, '0');      // 10^33
const std::string k_TEN33_PLUS1 = "1" + std::string(32, '0') + "1";

// "nan" alone is the default NaN.
Bid128 expectedOf(const std::string& text) { return text == "nan" ? Bid128{0, 0x7C00000000000000ull} : dec(text); }

enum Op { e_ADD, e_SUB, e_MUL };

Bid128 apply(Op op, const Bid128& x, const Bid128& y, unsigned mode, int* flags)
{
    DecimalRoundingModeGuard guard(mode);
    switch (op) {
    case e_ADD: return qvlink::foundation::bid128Add(x, y, flags);
    case e_SUB: return qvlink::foundation::bid128Sub(x, y, flags);
    default: return qvlink::foundation::bid128Mul(x, y, flags);
    }
}

struct Row {
    const char* x;
    Op op;
    std::string y;
    unsigned mode;
    std::string expected;
    int flags;
};

// Every row starts from a flag word holding DIVIDE_BY_ZERO, which must
// survive the call.
void checkRows(const std::vector<Row>& rows)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.x) + (row.op == e_ADD ? " + " : row.op == e_SUB ? " - " : " * ") + row.y
                     + " mode " + std::to_string(row.mode));
        int flags = qvlink::foundation::DEC_FLAG_DIVIDE_BY_ZERO;
        const Bid128 r = apply(row.op, dec(row.x), dec(row.y), row.mode, &flags);
        EXPECT_EQ(hexWords(expectedOf(row.expected)), hexWords(r));
        EXPECT_EQ(row.flags | qvlink::foundation::DEC_FLAG_DIVIDE_BY_ZERO, flags);
    }
}

}  // namespace

// Cohorts of exact sums, signed zeros, the carry into a 35th digit, the
// overflow results, the operand far below half a unit, the tie against a
// padded power of ten, the double rounding of a long sum, the difference
// that needs one digit more, and the NaN choices.
TEST(DecimalAdditionTest, Table)
{
    checkRows({
        {"1E0", e_ADD, "1E-2", 0, "101E-2", 0},
        {"0E5", e_ADD, "7E0", 0, "7E0", 0},
        {"0E-3", e_ADD, "7E0", 0, "7000E-3", 0},
        {"7E0", e_ADD, "0E-40", 0, "7" + std::string(33, '0') + "E-33", 0},
        {"0E-40", e_ADD, "0E2", 0, "0E-40", 0},
        {"-0E0", e_ADD, "-0E0", 0, "-0E0", 0},
        {"0E0", e_ADD, "-0E0", 0, "0E0", 0},
        {"0E0", e_ADD, "-0E0", 1, "-0E0", 0},
        {"5E0", e_SUB, "5E0", 0, "0E0", 0},
        {"5E0", e_SUB, "5E0", 1, "-0E0", 0},
        {"5E3", e_SUB, "5000E0", 2, "0E0", 0},
        {k_NINES34.c_str(), e_ADD, "1E0", 0, k_TEN33 + "E1", 0},
        {k_NINES34.c_str(), e_ADD, "6E0", 0, k_TEN33 + "E1", 0x20},
        {k_NINES34.c_str(), e_ADD, "6E0", 1, k_TEN33 + "E1", 0x20},
        {k_NINES34.c_str(), e_ADD, "6E0", 3, k_TEN33 + "E1", 0x20},
        {k_NINES34.c_str(), e_ADD, "6E0", 2, k_TEN33_PLUS1 + "E1", 0x20},
        {k_NINES34.c_str(), e_ADD, "6E0", 4, k_TEN33_PLUS1 + "E1", 0x20},
        {(k_NINES34 + "E6111").c_str(), e_ADD, "1E6111", 0, "inf", 0x28},
        {(k_NINES34 + "E6111").c_str(), e_ADD, "1E6111", 3, k_NINES34 + "E6111", 0x28},
        {(k_NINES34 + "E6111").c_str(), e_ADD, "1E6111", 2, "inf", 0x28},
        {("-" + k_NINES34 + "E6111").c_str(), e_SUB, "1E6111", 2, "-" + k_NINES34 + "E6111", 0x28},
        {k_TEN33.c_str(), e_SUB, "6E-2", 0, k_NINES34 + "E-1", 0x20},
        {k_TEN33.c_str(), e_SUB, "4E-2", 0, k_TEN33 + "E0", 0x20},
        {k_TEN33.c_str(), e_SUB, "5E-2", 0, k_TEN33 + "E0", 0x20},
        {k_TEN33.c_str(), e_SUB, "5E-2", 3, k_NINES34 + "E-1", 0x20},
        {k_TEN33.c_str(), e_SUB, "1E-9", 3, k_NINES34 + "E-1", 0x20},
        {k_TEN33.c_str(), e_ADD, "1E-9", 2, k_TEN33_PLUS1 + "E0", 0x20},
        {(k_NINES34 + "E6111").c_str(), e_ADD, "1E0", 2, "inf", 0x28},
        {"1E0", e_ADD, "5E-34", 0, k_TEN33 + "E-33", 0x20},
        {"1E0", e_ADD, "5E-34", 4, k_TEN33_PLUS1 + "E-33", 0x20},
        {"1E0", e_SUB, "5E-34", 0, std::string(33, '9') + "5E-34", 0},
        {"1E0", e_SUB, "51E-35", 0, std::string(33, '9') + "5E-34", 0x20},
        {k_NINES34.c_str(), e_ADD, "64E-1", 0, k_TEN33_PLUS1 + "E1", 0x20},
        {k_NINES34.c_str(), e_ADD, "56E-1", 0, k_TEN33 + "E1", 0x20},
        {k_TEN33.c_str(), e_SUB, "151E-2", 0, std::string(32, '9') + "85E-1", 0x20},
        // A tie 34 places down with a negative sum in a directed mode, where
        // GCC's _Decimal128 moves the last unit the wrong way.
        {"-1E0", e_ADD, "-5E-34", 1, "-" + k_TEN33_PLUS1 + "E-33", 0x20},
        {"-2E0", e_ADD, "5E-34", 2, "-1" + std::string(33, '9') + "E-33", 0x20},
        {"inf", e_ADD, "-inf", 0, "nan", 0x01},
        {"inf", e_SUB, "inf", 0, "nan", 0x01},
        {"-inf", e_SUB, "inf", 0, "-inf", 0},
        {"inf", e_ADD, "nan4", 0, "nan4", 0},
        {"nan7", e_ADD, "snan9", 0, "nan7", 0x01},
        {"1E0", e_ADD, "-snan9", 0, "-nan9", 0x01},
        {"1E0", e_SUB, "-nan5", 0, "-nan5", 0},
        {"1E0", e_SUB, "nan5", 0, "nan5", 0},
    });
}

// The zero product is built directly (clamped exponent, exclusive-or sign,
// no flag); everything else comes from the fused multiply-add, whose NaN
// order makes a NaN x win.
TEST(DecimalMultiplicationTest, Table)
{
    checkRows({
        {"0E6000", e_MUL, "3E6000", 0, "0E6111", 0},
        {"-0E-5000", e_MUL, "2E-5000", 0, "-0E-6176", 0},
        {"-0E3", e_MUL, "-7E4", 1, "0E7", 0},
        {"0E0", e_MUL, "inf", 0, "nan", 0x01},
        {"-inf", e_MUL, "2E0", 0, "-inf", 0},
        {"nan3", e_MUL, "nan5", 0, "nan3", 0},
        {"1E0", e_MUL, "snan5", 0, "nan5", 0x01},
        {"12E-1", e_MUL, "3E-2", 0, "36E-3", 0},
        {"1E6111", e_MUL, "1E1", 0, "10E6111", 0},
        {"1E6111", e_MUL, "1E35", 0, "inf", 0x28},
        {"1E-6176", e_MUL, "5E-1", 0, "0E-6176", 0x30},
        {"1E-6176", e_MUL, "5E-1", 2, "1E-6176", 0x30},
        {k_NINES34.c_str(), e_MUL, k_NINES34, 0, k_NINES34.substr(0, 33) + "8E34", 0x20},
    });
}

namespace {

// Operands for the judges, from a fixed seed: finite values whose leading
// digits lie -2..36 places apart (33 to 35 most often), coefficients that
// are powers of ten, all nines or halves, sums that carry to 10^34 and
// differences that cancel, exponents at both ends of the range, zeros,
// non-canonical words, infinities and NaNs.
class OperandSource {
  public:
    explicit OperandSource(unsigned seed)
    : d_rng(seed)
    {
    }

    int below(int n) { return static_cast<int>(d_rng() % static_cast<unsigned>(n)); }

    Uint256 coefficient(int q)
    {
        std::string digits;
        switch (below(6)) {
        case 0: digits = "1" + std::string(q - 1, '0'); break;
        case 1: digits = std::string(q, '9'); break;
        case 2: digits = "5" + std::string(q - 1, '0'); break;
        default:
            digits.push_back(static_cast<char>('1' + below(9)));
            for (int i = 1; i < q; ++i) {
                digits.push_back(static_cast<char>('0' + below(10)));
            }
        }
        return decimal_test::integer(digits);
    }

    static Bid128 finite(std::uint64_t sign, int exponent, const Uint256& c)
    {
        return {c.w[0], sign | (static_cast<std::uint64_t>(exponent + 6176) << 49) | c.w[1]};
    }

    std::uint64_t sign() { return below(2) ? k_SIGN : 0; }

    Bid128 special()
    {
        const Uint256 payload = coefficient(1 + below(33));
        switch (below(8)) {
        case 0: return {0, sign() | 0x7800000000000000ull};
        case 1: return {payload.w[0], sign() | 0x7C00000000000000ull | payload.w[1]};
        case 2: return {payload.w[0], sign() | 0x7E00000000000000ull | payload.w[1]};
        case 3: return {~0ull, sign() | 0x7C003FFFFFFFFFFFull};  // payload above the largest
        case 4: return finite(sign(), below(12288) - 6176, decimal_test::integer(std::string(35, '9')));
        case 5: return {d_rng(), sign() | 0x6000000000000000ull | (d_rng() & 0x1FFFFFFFFFFFFFFFull)};  // large form
        case 6: return finite(sign(), below(12288) - 6176, Uint256{});
        default: return finite(sign(), below(2) ? -6176 : 6111, Uint256{});
        }
    }

    // A pair of operands; `x` and `y` are written.
    void pair(Bid128* x, Bid128* y)
    {
        if (below(16) == 0) {
            *x = special();
            *y = below(2) ? special() : finite(sign(), below(200) - 100, coefficient(1 + below(34)));
            if (below(2)) {
                std::swap(*x, *y);
            }
            return;
        }
        const int q1 = 1 + below(34);
        const int q2 = 1 + below(34);
        static const int k_DISTANCES[] = {33, 34, 35, 33, 34, 35, 0, 1, -1, -2, 36, 2, 17, 32};
        const int d = below(3) ? k_DISTANCES[below(14)] : below(39) - 2;
        // Where the larger operand sits: anywhere, or at either end.
        int e1;
        switch (below(4)) {
        case 0: e1 = 6111 - below(40); break;
        case 1: e1 = -6176 + 34 + below(40); break;
        default: e1 = below(80) - 40;
        }
        int e2 = e1 + q1 - q2 - d;
        if (e2 < -6176 || e2 > 6111) {
            e2 = e2 < -6176 ? -6176 : 6111;
        }
        const Uint256 c1 = coefficient(q1);
        Uint256 c2 = coefficient(q2);
        const std::uint64_t s1 = sign();
        std::uint64_t s2 = sign();
        if (below(8) == 0) {
            // A near-cancellation or a carry: y is x's coefficient nudged, at
            // x's exponent, with the sign that cancels or adds.
            c2 = qvlink::foundation::addUint256(c1, {{static_cast<std::uint64_t>(below(3)), 0, 0, 0}});
            if (below(2) && (c2.w[0] | c2.w[1]) != 0) {
                c2 = qvlink::foundation::subUint256(c2, {{1, 0, 0, 0}});
            }
            e2 = e1;
            s2 = below(2) ? s1 : s1 ^ k_SIGN;
        }
        *x = finite(s1, e1, c1);
        *y = finite(s2, e2, c2);
        if (below(2)) {
            std::swap(*x, *y);
        }
    }

  private:
    std::mt19937_64 d_rng;
};

}  // namespace

// Addition, subtraction and multiplication equal GCC's _Decimal128
// operators bit for bit (cohorts, zero signs, NaN choices) and flag for flag
// in all five rounding modes, and, for operands without NaNs, Python's
// decimal module in the 128-bit context. One departure of GCC: on a tie in
// the leading digits 34 places apart (the lower operand exactly half a unit
// of the padded last place), DEC_ROUND_DOWNWARD and DEC_ROUND_UPWARD move a
// negative sum's last unit the wrong way; Python alone judges those cases
// (the addition table holds two of them).
TEST(DecimalArithmeticTest, MatchesGccAndPython)
{
    OperandSource source(48);
    std::vector<Bid128> xs;
    std::vector<Bid128> ys;
    std::string input;
    for (int i = 0; i < 4000; ++i) {
        Bid128 x;
        Bid128 y;
        source.pair(&x, &y);
        xs.push_back(x);
        ys.push_back(y);
        char line[80];
        std::snprintf(line, sizeof line, "%llx %llx %llx %llx\n", static_cast<unsigned long long>(x.low),
                      static_cast<unsigned long long>(x.high), static_cast<unsigned long long>(y.low),
                      static_cast<unsigned long long>(y.high));
        input += line;
    }
    // Per pair, operation (0 +, 1 -, 2 *) and mode: Python's result words,
    // flags and whether GCC departs; nothing for operands with a NaN.
    const auto lines = decimal_test::runJudge(R"(
data = """)" + input + R"("""
for i, line in enumerate(data.split('\n')[:-1]):
    w = [int(t, 16) for t in line.split()]
    x = J.to_decimal(128, w[1] << 64 | w[0])
    y = J.to_decimal(128, w[3] << 64 | w[2])
    if x.is_nan() or y.is_nan():
        continue
    for op in range(3):
        for mode in range(5):
            c = J.context(128, mode)
            r = [c.add, c.subtract, c.multiply][op](x, y)
            if r.is_nan():
                bits = 0x7C << 120
            elif r.is_infinite():
                bits = (1 << 127 if r < 0 else 0) | 0x78 << 120
            else:
                bits = J.from_decimal(128, r)
            yy = -y if op == 1 else y
            departs = (op < 2 and mode in (1, 2) and x.is_finite() and y.is_finite() and x != 0 and y != 0
                       and abs(x.adjusted() - yy.adjusted()) == 34 and r < 0
                       and str(min(abs(x), abs(yy)).as_tuple().digits[0]) == '5'
                       and not any(min(abs(x), abs(yy)).as_tuple().digits[1:]))
            print(i, op, mode, J.words(bits, 2), J.flags_of(c), int(departs))
)");
    ASSERT_GT(lines.size(), 40000u);
    int failures = 0;
    int departures = 0;
    std::vector<char> gccDeparts(xs.size() * 15, 0);
    for (const auto& f : lines) {
        ASSERT_EQ(7u, f.size());
        const std::size_t i = std::stoul(f[0]);
        const Op op = static_cast<Op>(std::stoi(f[1]));
        const unsigned mode = static_cast<unsigned>(std::stoi(f[2]));
        const Bid128 expected = {decimal_test::hex(f[3]), decimal_test::hex(f[4])};
        const int expectedFlags = std::stoi(f[5]);
        gccDeparts[i * 15 + op * 5 + mode] = f[6] == "1";
        departures += f[6] == "1";
        int flags = 0;
        const Bid128 r = apply(op, xs[i], ys[i], mode, &flags);
        if ((r.low != expected.low || r.high != expected.high || flags != expectedFlags) && ++failures <= 20) {
            ADD_FAILURE() << hexWords(xs[i]) << " op " << op << " " << hexWords(ys[i]) << " mode " << mode
                          << ": got " << hexWords(r) << " flags " << flags << ", Python " << hexWords(expected)
                          << " flags " << expectedFlags;
        }
    }
    EXPECT_GT(departures, 0);
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const unsigned long long xw[2] = {xs[i].low, xs[i].high};
        const unsigned long long yw[2] = {ys[i].low, ys[i].high};
        for (const Op op : {e_ADD, e_SUB, e_MUL}) {
            for (unsigned mode = 0; mode < 5; ++mode) {
                if (gccDeparts[i * 15 + op * 5 + mode]) {
                    continue;
                }
                unsigned long long expected[2];
                int expectedFlags = 0;
                qvGccArith128(op == e_ADD ? QV_GCC_ADD : op == e_SUB ? QV_GCC_SUB : QV_GCC_MUL, xw, yw,
                              static_cast<int>(mode), expected, &expectedFlags);
                int flags = 0;
                const Bid128 r = apply(op, xs[i], ys[i], mode, &flags);
                if ((r.low != expected[0] || r.high != expected[1] || flags != expectedFlags) && ++failures <= 20) {
                    ADD_FAILURE() << hexWords(xs[i]) << " op " << op << " " << hexWords(ys[i]) << " mode " << mode
                                  << ": got " << hexWords(r) << " flags " << flags << ", GCC "
                                  << hexWords({expected[0], expected[1]}) << " flags " << expectedFlags;
                }
            }
        }
    }
    EXPECT_EQ(0, failures);
}

}  // namespace decimalarithmeticTest

#include "foundation/decimal/decimalfma.h"

namespace decimalarithmeticTest {
namespace {

using qvlink::foundation::Bid64;

// "[-]digitsE[-]exponent" as a Bid64 (small form below 2^53), or "[-]inf".
Bid64 dec64(const std::string& text)
{
    const std::uint64_t sign = text[0] == '-' ? k_SIGN : 0;
    const std::string rest = text.substr(text[0] == '-' ? 1 : 0);
    if (rest == "inf") {
        return sign | 0x7800000000000000ull;
    }
    const std::size_t e = rest.find('E');
    const std::uint64_t c = decimal_test::integer(rest.substr(0, e)).w[0];
    const std::uint64_t biased = static_cast<std::uint64_t>(std::atoi(rest.c_str() + e + 1) + 398);
    if (c < (1ull << 53)) {
        return sign | biased << 53 | c;
    }
    return sign | 0x6000000000000000ull | biased << 51 | (c & 0x0007FFFFFFFFFFFFull);
}

std::string hex64(Bid64 v)
{
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

}  // namespace

// The 64-bit fused multiply-add rounds the exact value once to 16 digits:
// ties settled by the exact value below the 34-digit result, cohorts of
// exact results, overflow in the nearest modes, and the low end of the
// range, where a value rounded up to the smallest normal magnitude was tiny.
TEST(DecimalFma64Test, Table)
{
    struct Row {
        std::string x;
        std::string y;
        std::string z;
        unsigned mode;
        std::string expected;
        int flags;
    };
    const std::string tenTo16 = "1" + std::string(16, '0');
    const std::string tenTo15 = "1" + std::string(15, '0');
    const std::string nines15(15, '9');
    const Row rows[] = {
        {"1E0", tenTo16 + "E0", "5E0", 0, tenTo15 + "E1", 0x20},
        {"1E0", tenTo16 + "E0", "5E0", 4, "1" + std::string(14, '0') + "1E1", 0x20},
        {"1E0", "10000000000000005E-1", "1E-40", 0, "1000000000000001E0", 0x20},
        {"1E0", "10000000000000005E-1", "-1E-40", 0, "1000000000000000E0", 0x20},
        {"1E0", "10000000000000015E-1", "1E-40", 0, "1000000000000002E0", 0x20},
        {"1E0", "10000000000000015E-1", "-1E-40", 0, "1000000000000001E0", 0x20},
        {"1E0", "12345678901234560E0", "0E0", 0, "1234567890123456E1", 0},
        {"1E0", "123E380", "0E6111", 0, "12300000000000E369", 0},
        {"1E0", "123E380", "0E0", 0, "1230000000000000E367", 0},
        {"1E0", "1E385", "0E0", 0, "inf", 0x28},
        {"1E0", "-1E385", "0E0", 4, "-inf", 0x28},
        {"1E0", std::string(16, '9') + "E-399", "0E0", 0, tenTo15 + "E-398", 0x30},
        {"1E0", std::string(16, '9') + "E-399", "0E0", 1, nines15 + "E-398", 0x30},
        {"1E0", tenTo15 + "E-398", "0E0", 0, tenTo15 + "E-398", 0},
        {"1E0", "5E-399", "0E0", 0, "0E-398", 0x30},
        {"1E0", tenTo15 + "E-398", "-1E-6000", 0, tenTo15 + "E-398", 0x30},
        {"1E0", tenTo15 + "E-398", "-1E-6000", 2, tenTo15 + "E-398", 0x30},
        {"1E0", tenTo15 + "E-398", "-1E-6000", 1, nines15 + "E-398", 0x30},
        {"1E0", "15E-399", "0E0", 4, "2E-398", 0x30},
        {"1E0", "25E-399", "0E0", 0, "2E-398", 0x30},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.x + " * " + row.y + " + " + row.z + " mode " + std::to_string(row.mode));
        DecimalRoundingModeGuard guard(row.mode);
        int flags = qvlink::foundation::DEC_FLAG_DIVIDE_BY_ZERO;
        const Bid64 r = qvlink::foundation::bid64Fma128x128x128(dec(row.x), dec(row.y), dec(row.z), &flags);
        EXPECT_EQ(hex64(dec64(row.expected)), hex64(r));
        EXPECT_EQ(row.flags | qvlink::foundation::DEC_FLAG_DIVIDE_BY_ZERO, flags);
    }
}

// NaNs and zeros through the mixed widths: a widened signalling NaN keeps
// its payload times 10^18 and raises INVALID, a NaN gives a quiet Bid64
// NaN with its payload divided by 10^18, the zero product of a 64-bit
// result is clamped to the 64-bit range; a held flag always survives.
TEST(DecimalMixedWidthTest, NansAndZeros)
{
    const int held = qvlink::foundation::DEC_FLAG_DIVIDE_BY_ZERO;
    int flags = held;
    const Bid128 widened = qvlink::foundation::bid128Add64x64(0x7E0000000000007Bull, dec64("1E0"), &flags);
    EXPECT_EQ(hexWords({0xAAF7C8516D0C0000ull, 0x7C00000000000006ull}), hexWords(widened));
    EXPECT_EQ(held | qvlink::foundation::DEC_FLAG_INVALID, flags);

    flags = held;
    EXPECT_EQ("5fe0000000000000", hex64(qvlink::foundation::bid64Mul128x128(dec("0E0"), dec("5E400"), &flags)));
    EXPECT_EQ(held, flags);
    flags = held;
    EXPECT_EQ("8000000000000000", hex64(qvlink::foundation::bid64Mul64x128(dec64("-0E-300"), dec("7E-6000"), &flags)));
    EXPECT_EQ(held, flags);

    // Payload 123 * 10^18 in 128 bits narrows back to 123.
    const Bid128 nan128 = {0xAAF7C8516D0C0000ull, 0xFE00000000000006ull};  // negative, signalling
    flags = held;
    EXPECT_EQ("fc0000000000007b", hex64(qvlink::foundation::bid64Add128x128(dec("1E0"), nan128, &flags)));
    EXPECT_EQ(held | qvlink::foundation::DEC_FLAG_INVALID, flags);
    flags = held;
    EXPECT_EQ("fc0000000000007b", hex64(qvlink::foundation::bid64Sub128x64(dec("1E0"), 0xFC0000000000007Bull, &flags)));
    EXPECT_EQ(held, flags);
    flags = held;
    EXPECT_EQ("7c00000000000000", hex64(qvlink::foundation::bid64Fma64x128x64(dec64("0E0"), dec("inf"), 0, &flags)));
    EXPECT_EQ(held | qvlink::foundation::DEC_FLAG_INVALID, flags);
    flags = held;
    EXPECT_EQ("7c00000000000009",
              hex64(qvlink::foundation::bid64Fma128x64x128(dec("2E0"), 0x7C00000000000009ull, dec("snan4"), &flags)));
    EXPECT_EQ(held | qvlink::foundation::DEC_FLAG_INVALID, flags);
}

}  // namespace decimalarithmeticTest

#include "foundation/decimal/decimaladdition.h"

namespace decimalarithmeticTest {
namespace {

// Three operands in both widths; an entry point takes each at its width.
struct Operands {
    Bid64 narrow[3];
    Bid128 wide[3];
};

struct Words {
    std::uint64_t low;
    std::uint64_t high;
};

Words words(const Bid128& v) { return {v.low, v.high}; }
Words words(Bid64 v) { return {v, 0}; }

// An entry point: its name, the operation ('+', '-', '*', 'f'), the
// result's width, the operand widths ('s' 64, 'w' 128) and the call.
struct Entry {
    const char* name;
    char op;
    int width;
    const char* operands;
    Words (*call)(const Operands&, int*);
};

#define QV_ENTRY2(NAME, OP, WIDTH, A, B, FA, FB) \
    {#NAME, OP, WIDTH, A B, [](const Operands& o, int* f) { return words(qvlink::foundation::NAME(o.FA[0], o.FB[1], f)); }}
#define QV_ENTRY3(NAME, WIDTH, A, B, C, FA, FB, FC)                                    \
    {#NAME, 'f', WIDTH, A B C, [](const Operands& o, int* f) {                      \
         return words(qvlink::foundation::NAME(o.FA[0], o.FB[1], o.FC[2], f));              \
     }}

const Entry k_ENTRIES[] = {
    QV_ENTRY2(bid128Add64x64, '+', 128, "s", "s", narrow, narrow),
    QV_ENTRY2(bid128Add64x128, '+', 128, "s", "w", narrow, wide),
    QV_ENTRY2(bid128Add128x64, '+', 128, "w", "s", wide, narrow),
    QV_ENTRY2(bid128Sub64x64, '-', 128, "s", "s", narrow, narrow),
    QV_ENTRY2(bid128Sub64x128, '-', 128, "s", "w", narrow, wide),
    QV_ENTRY2(bid128Sub128x64, '-', 128, "w", "s", wide, narrow),
    QV_ENTRY2(bid64Add128x128, '+', 64, "w", "w", wide, wide),
    QV_ENTRY2(bid64Add64x128, '+', 64, "s", "w", narrow, wide),
    QV_ENTRY2(bid64Add128x64, '+', 64, "w", "s", wide, narrow),
    QV_ENTRY2(bid64Sub128x128, '-', 64, "w", "w", wide, wide),
    QV_ENTRY2(bid64Sub64x128, '-', 64, "s", "w", narrow, wide),
    QV_ENTRY2(bid64Sub128x64, '-', 64, "w", "s", wide, narrow),
    QV_ENTRY2(bid128Mul64x64, '*', 128, "s", "s", narrow, narrow),
    QV_ENTRY2(bid128Mul64x128, '*', 128, "s", "w", narrow, wide),
    QV_ENTRY2(bid128Mul128x64, '*', 128, "w", "s", wide, narrow),
    QV_ENTRY2(bid64Mul128x128, '*', 64, "w", "w", wide, wide),
    QV_ENTRY2(bid64Mul64x128, '*', 64, "s", "w", narrow, wide),
    QV_ENTRY2(bid64Mul128x64, '*', 64, "w", "s", wide, narrow),
    QV_ENTRY3(bid128Fma64x64x64, 128, "s", "s", "s", narrow, narrow, narrow),
    QV_ENTRY3(bid128Fma64x64x128, 128, "s", "s", "w", narrow, narrow, wide),
    QV_ENTRY3(bid128Fma64x128x64, 128, "s", "w", "s", narrow, wide, narrow),
    QV_ENTRY3(bid128Fma64x128x128, 128, "s", "w", "w", narrow, wide, wide),
    QV_ENTRY3(bid128Fma128x64x64, 128, "w", "s", "s", wide, narrow, narrow),
    QV_ENTRY3(bid128Fma128x64x128, 128, "w", "s", "w", wide, narrow, wide),
    QV_ENTRY3(bid128Fma128x128x64, 128, "w", "w", "s", wide, wide, narrow),
    QV_ENTRY3(bid64Fma128x128x128, 64, "w", "w", "w", wide, wide, wide),
    QV_ENTRY3(bid64Fma64x64x128, 64, "s", "s", "w", narrow, narrow, wide),
    QV_ENTRY3(bid64Fma64x128x64, 64, "s", "w", "s", narrow, wide, narrow),
    QV_ENTRY3(bid64Fma64x128x128, 64, "s", "w", "w", narrow, wide, wide),
    QV_ENTRY3(bid64Fma128x64x64, 64, "w", "s", "s", wide, narrow, narrow),
    QV_ENTRY3(bid64Fma128x64x128, 64, "w", "s", "w", wide, narrow, wide),
    QV_ENTRY3(bid64Fma128x128x64, 64, "w", "w", "s", wide, wide, narrow),
};

#undef QV_ENTRY2
#undef QV_ENTRY3

// Operands around the 64-bit format: coefficients of up to 16 (64-bit) or
// 34 (128-bit) digits, powers of ten, nines and halves among them, with
// exponents in the middle of the 64-bit range, at both of its ends and
// beyond them, zeros and infinities; signs at random.
class MixedSource {
  public:
    explicit MixedSource(unsigned seed)
    : d_rng(seed)
    {
    }

    int below(int n) { return static_cast<int>(d_rng() % static_cast<unsigned>(n)); }

    std::string digits(int q)
    {
        switch (below(6)) {
        case 0: return "1" + std::string(q - 1, '0');
        case 1: return std::string(q, '9');
        case 2: return "5" + std::string(q - 1, '0');
        default: {
            std::string d(1, static_cast<char>('1' + below(9)));
            for (int i = 1; i < q; ++i) {
                d.push_back(static_cast<char>('0' + below(10)));
            }
            return d;
        }
        }
    }

    int exponent(int top)
    {
        switch (below(5)) {
        case 0: return -398 - top + below(30);
        case 1: return 385 - top - below(20);
        case 2: return below(2) ? -6176 + below(10) : 6111 - below(10);
        default: return below(40) - 20;
        }
    }

    std::string text()
    {
        const std::string sign = below(2) ? "-" : "";
        if (below(40) == 0) {
            return sign + "inf";
        }
        const int q = 1 + below(below(2) ? 16 : 34);
        const std::string c = below(20) == 0 ? "0" : digits(q);
        return sign + c + "E" + std::to_string(exponent(q));
    }

    Operands next()
    {
        Operands o;
        for (int i = 0; i < 3; ++i) {
            // The 64-bit operand within its range, the 128-bit one anywhere.
            std::string t;
            do {
                t = text();
            } while (t.find("inf") == std::string::npos && !fitsBid64(t));
            o.narrow[i] = dec64(t);
            o.wide[i] = dec(text());
        }
        if (below(4) == 0) {
            // A 16-digit tie that only digits far below it decide: t, then
            // 1 * t + tiny for the fused multiply-add and t + tiny for the
            // sum; t sits in the middle of the 64-bit range or at its low
            // end, where the second rounding lands on subnormals.
            const int length = 17 + below(18);
            const int e = below(2) ? below(20) - 10 : -398 - (length - 16) + below(4) - 1;
            const std::string t = digits(16) + "5" + std::string(length - 17, '0') + "E" + std::to_string(e);
            const std::string tiny = std::string(below(2) ? "-" : "") + (below(3) ? "1" : digits(1 + below(10)))
                                     + "E" + std::to_string(e - 20 - below(40));
            o.wide[0] = dec(std::string(below(2) ? "-" : "") + t);
            o.wide[1] = below(2) ? dec("1E0") : dec(tiny);
            o.wide[2] = dec(tiny);
        }
        // Now and then an addend that cancels the product's leading digits
        // (the product rounded to 34 digits, negated).
        else if (below(6) == 0) {
            int flags = 0;
            const Bid128 product = qvlink::foundation::bid128Mul(o.wide[0], o.wide[1], &flags);
            if ((flags & qvlink::foundation::DEC_FLAG_INVALID) == 0) {
                o.wide[2] = {product.low, product.high ^ k_SIGN};
            }
        }
        return o;
    }

  private:
    static bool fitsBid64(const std::string& t)
    {
        const std::size_t e = t.find('E');
        const std::size_t start = t[0] == '-' ? 1 : 0;
        const int exponent = std::atoi(t.c_str() + e + 1);
        return e - start <= 16 && exponent >= -398 && exponent <= 369;
    }

    std::mt19937_64 d_rng;
};

}  // namespace

// Every mixed-width entry point and every 64-bit result equals Python's
// decimal module in the 64- or 128-bit context on the exact operands: the
// fused multiply-add, sum, difference or product rounded once, its value,
// cohort and flags, in all five modes.
TEST(DecimalMixedWidthTest, MatchesPythonDecimal)
{
    MixedSource source(26);
    std::vector<Operands> cases;
    std::string input;
    for (int i = 0; i < 400; ++i) {
        const Operands o = source.next();
        cases.push_back(o);
        char line[200];
        std::snprintf(line, sizeof line, "%llx %llx %llx %llx %llx %llx %llx %llx %llx\n",
                      static_cast<unsigned long long>(o.narrow[0]), static_cast<unsigned long long>(o.narrow[1]),
                      static_cast<unsigned long long>(o.narrow[2]), static_cast<unsigned long long>(o.wide[0].low),
                      static_cast<unsigned long long>(o.wide[0].high), static_cast<unsigned long long>(o.wide[1].low),
                      static_cast<unsigned long long>(o.wide[1].high), static_cast<unsigned long long>(o.wide[2].low),
                      static_cast<unsigned long long>(o.wide[2].high));
        input += line;
    }
    std::string entries;
    for (const Entry& e : k_ENTRIES) {
        entries += std::string("('") + e.op + "', " + std::to_string(e.width) + ", '" + e.operands + "'),";
    }
    const auto lines = decimal_test::runJudge(R"(
ENTRIES = [)" + entries + R"(]
data = """)" + input + R"("""
def encode(width, r):
    if r.is_nan():
        return 0x7C << (width - 8)
    if r.is_infinite():
        return (1 << (width - 1) if r < 0 else 0) | 0x78 << (width - 8)
    return J.from_decimal(width, r)
for i, line in enumerate(data.split('\n')[:-1]):
    w = [int(t, 16) for t in line.split()]
    narrow = [J.to_decimal(64, v) for v in w[:3]]
    wide = [J.to_decimal(128, w[3 + 2 * k + 1] << 64 | w[3 + 2 * k]) for k in range(3)]
    for n, (op, width, kinds) in enumerate(ENTRIES):
        a = [narrow[k] if kinds[k] == 's' else wide[k] for k in range(len(kinds))]
        for mode in range(5):
            c = J.context(width, mode)
            if op == 'f':
                r = c.fma(a[0], a[1], a[2])
            else:
                r = {'+': c.add, '-': c.subtract, '*': c.multiply}[op](a[0], a[1])
            print(i, n, mode, J.words(encode(width, r), 2), J.flags_of(c))
)");
    ASSERT_EQ(cases.size() * std::size(k_ENTRIES) * 5, lines.size());
    int failures = 0;
    for (const auto& f : lines) {
        ASSERT_EQ(6u, f.size());
        const Operands& o = cases[std::stoul(f[0])];
        const Entry& entry = k_ENTRIES[std::stoul(f[1])];
        const unsigned mode = static_cast<unsigned>(std::stoi(f[2]));
        const Words expected = {decimal_test::hex(f[3]), decimal_test::hex(f[4])};
        const int expectedFlags = std::stoi(f[5]);
        DecimalRoundingModeGuard guard(mode);
        int flags = 0;
        const Words r = entry.call(o, &flags);
        if ((r.low != expected.low || r.high != expected.high || flags != expectedFlags) && ++failures <= 20) {
            ADD_FAILURE() << entry.name << " case " << f[0] << " mode " << mode << ": got " << std::hex << r.high
                          << ":" << r.low << " flags " << flags << ", Python " << expected.high << ":"
                          << expected.low << " flags " << expectedFlags << std::dec;
        }
    }
    EXPECT_EQ(0, failures);
}

}  // namespace decimalarithmeticTest
