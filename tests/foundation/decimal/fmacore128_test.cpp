/*
 * Checks bid128FmaCore, which computes x * y + z on 128-bit decimals with one rounding, against
 * hand-written rows, Python's decimal module and GCC's multiplication. Calls go through the local
 * fma(), which puts the rounding mode in force, starts the flags from a chosen value and folds the
 * rounding indicators into one. Results are compared as hex words, so an equal value with another
 * exponent still fails. The two random tests use fixed seeds and repeat the same cases; both count
 * all mismatches but print only the first twenty.
 */
#include "foundation/decimal/fmacore128.h"

#include "foundation/decimal/fmaaddandround.h"
#include "foundation/decimal/wideinteger.h"

#include "testing/decimalgccjudge.h"
#include "testing/decimalroundingmodeguard.h"
#include "tests/foundation/decimal/decimal_testutil.h"
#include "tests/foundation/decimal/decimaltext_testutil.h"

#include "tests/foundation/decimal/fma_testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

using namespace qvlink::foundation;
using namespace decimal_test;
using testing_support::DecimalRoundingModeGuard;

namespace fmacore128_test {
namespace {

constexpr std::uint64_t k_SIGN = 0x8000000000000000ull;

struct Outcome {
    Bid128 result;
    int flags;
    Indicator indicator;
};

// The core takes no rounding mode as an argument, so the guard has to be alive during the call.
Outcome fma(const Bid128& x, const Bid128& y, const Bid128& z, unsigned mode, int initialFlags = 0)
{
    DecimalRoundingModeGuard guard(mode);
    // -1 is neither a cleared nor a set indicator, so a field the core leaves unwritten is not
    // mistaken for a written 0.
    RoundingIndicators r = {-1, -1, -1, -1};
    Outcome o;
    o.flags = initialFlags;
    o.result = bid128FmaCore(x, y, z, &r, &o.flags);
    o.indicator = indicatorOf(r);
    return o;
}

}  // namespace

// The core's behaviours, one row each: NaN choice and quieting, the
// infinity table, zero factors, cohorts of exact results, the tie decided
// by a tiny addend, the result one exponent lower after cancellation, the
// boundary of the normal range and the signed zero of a cancellation.
TEST(FmaCore128Test, Table)
{
    struct Row {
        // Among several NaNs y is taken before z and z before x, and a signalling one raises 0x01
        // even if another is chosen: snan3, nan5, nan7 gives nan5. The payload 10^33 is too large
        // to be kept and becomes 0, while the sign stays.
        const char* x;
        const char* y;
        const char* z;
        // As the rows show, 0 sends ties to even and 4 away from zero, 1 rounds downwards (5 - 5
        // becomes -0E0) and 3 towards zero (1E6111 * 1E35 stops at the largest finite number).
        unsigned mode;
        // An exact result takes the smaller of the product's and the addend's exponents as far as
        // 34 digits allow: 1E6111 * 1E9 plus 0E6111 stays 1000000000E6111, but plus 0E0 it is
        // padded to 34 digits and stops at E6087.
        std::string expected;
        // Underflow is decided before rounding. Half of 2 * 10^33 - 1 is 10^33 - 0.5 units of
        // E-6176, which rounds up to the smallest normal number and still expects 0x30; 10^33 +
        // 0.5 rounds down to the same number and expects 0x20.
        int flags;
        // Describes the rounding to nearest even whatever the mode. 10^33 + 0.5 is a tie: mode 4
        // goes up to 10^33 + 1, yet the row expects e_MIDPOINT_DOWN, because the even neighbour
        // lies below.
        Indicator indicator;
    };
    // The long factors make a tie: (10^17 + 1) * (10^17 + 5) = 10^34 + 6 * 10^17 + 5 has 35
    // digits, one too many, and the last is 5. An addend of 0.1 or -0.1 decides the direction
    // though it is too small to show in the result. In the rows near 1, 1 - 6E-35 falls below the
    // power of ten, so the digits reach down to E-34 and give 34 nines, while 1 - 4E-35 rounds
    // back up to 1.
    const Row rows[] = {
        {"inf", "0E0", "nan9", 0, "nan9", 0, e_EXACT},
        {"inf", "0E0", "inf", 0, "nan", 0x01, e_EXACT},
        {"snan3", "nan5", "nan7", 0, "nan5", 0x01, e_EXACT},
        {"nan3", "1E0", "snan7", 0, "nan7", 0x01, e_EXACT},
        {"-snan3", "1E0", "1E0", 0, "-nan3", 0x01, e_EXACT},
        {"1E0", "-snan" "1000000000000000000000000000000000", "1E0", 0, "-nan0", 0x01, e_EXACT},
        {"-inf", "2E0", "-inf", 0, "-inf", 0, e_EXACT},
        {"3E0", "inf", "-inf", 0, "nan", 0x01, e_EXACT},
        {"0E0", "inf", "inf", 0, "nan", 0x01, e_EXACT},
        {"-0E1", "5E2", "0E5", 0, "0E3", 0, e_EXACT},
        {"-0E1", "5E2", "0E5", 1, "-0E3", 0, e_EXACT},
        {"0E-10", "1E0", "7E5", 0, "7000000000000000E-10", 0, e_EXACT},
        {"1E6111", "1E9", "100000000E6111", 0, "1100000000E6111", 0, e_EXACT},  // z is 1E6119
        {"1E6111", "1E9", "0E6111", 0, "1000000000E6111", 0, e_EXACT},
        {"1E6111", "1E9", "0E0", 0, "1000000000000000000000000000000000E6087", 0, e_EXACT},
        {"-1E6111", "1E9", "0E6111", 3, "-1000000000E6111", 0, e_EXACT},
        {"1E6111", "1E35", "0E0", 3, "9999999999999999999999999999999999E6111", 0x28, e_EXACT},
        {"100000000000000001E0", "100000000000000005E0", "1E-1", 0, "1000000000000000060000000000000001E1", 0x20,
         e_INEXACT_UP},
        {"100000000000000001E0", "100000000000000005E0", "-1E-1", 0, "1000000000000000060000000000000000E1",
         0x20, e_INEXACT_DOWN},
        {"100000000000000001E0", "100000000000000005E0", "0E0", 0, "1000000000000000060000000000000000E1", 0x20,
         e_MIDPOINT_DOWN},
        {"5E0", "1E-1", "1000000000000000000000000000000000E0", 0, "1000000000000000000000000000000000E0", 0x20,
         e_MIDPOINT_DOWN},
        {"5E0", "1E-1", "1000000000000000000000000000000000E0", 4, "1000000000000000000000000000000001E0", 0x20,
         e_MIDPOINT_DOWN},
        {"5E0", "1E-1", "1000000000000000000000000000000001E0", 0, "1000000000000000000000000000000002E0", 0x20,
         e_MIDPOINT_UP},
        {"5E0", "1E-1", "1000000000000000000000000000000001E0", 4, "1000000000000000000000000000000002E0", 0x20,
         e_MIDPOINT_UP},
        {"-3E-34", "1E0", "1E0", 0, "9999999999999999999999999999999997E-34", 0, e_EXACT},
        {"-6E-35", "1E0", "1E0", 0, "9999999999999999999999999999999999E-34", 0x20, e_INEXACT_DOWN},
        {"-4E-35", "1E0", "1E0", 0, "1000000000000000000000000000000000E-33", 0x20, e_INEXACT_UP},
        {"-6E-3100", "1E-3077", "1E-6142", 0, "9999999999999999999999999999999999E-6176", 0x20, e_INEXACT_DOWN},
        {"1E0", "5E0", "-5E0", 0, "0E0", 0, e_EXACT},
        {"1E0", "5E0", "-5E0", 1, "-0E0", 0, e_EXACT},
        {"1999999999999999999999999999999999E-6176", "5E-1", "0E0", 0, "1000000000000000000000000000000000E-6176",
         0x30, e_MIDPOINT_UP},
        {"2000000000000000000000000000000001E-6176", "5E-1", "0E0", 0, "1000000000000000000000000000000000E-6176",
         0x20, e_MIDPOINT_DOWN},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.x) + " * " + row.y + " + " + row.z + " mode " + std::to_string(row.mode));
        // The division flag is set beforehand although a fused multiply-add has no cause to raise
        // it; finding it afterwards shows that the core keeps earlier flags and adds its own.
        const Outcome o = fma(dec(row.x), dec(row.y), dec(row.z), row.mode, DEC_FLAG_DIVIDE_BY_ZERO);
        const Bid128 expected = row.expected == "nan" ? Bid128{0, 0x7C00000000000000ull} : dec(row.expected);
        EXPECT_EQ(hexWords(expected), hexWords(o.result));
        EXPECT_EQ(row.flags | DEC_FLAG_DIVIDE_BY_ZERO, o.flags);
        EXPECT_EQ(row.indicator, o.indicator);
    }
}

// Triples from a fixed seed, biased so that every way in which the product
// and the addend can meet is reached (the generator classifies each triple
// and fails when a class stays empty), judged in all five modes by Python's
// decimal module: value, cohort and flags. The indicators are judged
// against the exact value: the two neighbours that rounding down and up
// give, and their midpoint, tell exact, below, above or on the midpoint.
TEST(FmaCore128Test, RandomTriplesAgainstPython)
{
    // Every twentieth triple gets an infinite operand, 200 of the 4000. The neighbours a and b
    // come from contexts with 34 digits and the format's lower limit but a far larger upper one,
    // so an overflow does not hide on which side of the midpoint the value lies. The exact value e
    // is formed with 1000 digits, and the script asserts that they were enough.
    const auto lines = decimal_test::runJudge(R"(
import random, decimal
from decimal import Decimal
rng = random.Random(104)
ENDS = decimal.Context(prec=34, Emax=10**6, Emin=-6143, traps=[])

def coef(d):
    k = rng.randrange(8)
    if k == 0: return 10**(d - 1)
    if k == 1: return 10**d - 1
    if k == 2: return 5 * 10**(d - 1)
    return rng.randrange(10**(d - 1), 10**d)

def digits(c): return len(str(c))

def classify(sx, cx, ex, sy, cy, ey, sz, cz, ez):
    if cx == 0 or cy == 0: return 'zero factor'
    if cz == 0: return 'zero addend'
    cp, ep = cx * cy, ex + ey
    qp, qz = digits(cp), digits(cz)
    delta = (ez + qz) - (ep + qp)
    sp = sx ^ sy
    if delta < 0 and qp > 34:
        d = -delta
        if d >= qp: return 'S'
        if qp < d + qz: return 'X'
        return 'inside'
    if delta < 0:
        qu, eu, su, qw, ew, sw, delta = qp, ep, sp, qz, ez, sz, -delta
    else:
        qu, eu, su, qw, ew, sw = qz, ez, sz, qp, ep, sp
    if delta >= 35 or (delta == 34 and eu + 6176 < 34 - qu): return 'A'
    if delta == 34: return 'B'
    if delta >= 2 or su == sw: return 'C'
    return 'cancel'

def triple():
    kind = rng.randrange(10)
    s = [rng.getrandbits(1) for _ in range(3)]
    qx = rng.choice([rng.randint(1, 34), rng.randint(17, 34), 34])
    qy = rng.choice([rng.randint(1, 34), rng.randint(17, 34), 34])
    cx, cy = coef(qx), coef(qy)
    qp = digits(cx * cy)
    if kind == 0:    # the product near the smallest exponents
        tp = rng.randint(-6190, -6100)
    elif kind == 1:  # near the largest
        tp = rng.randint(6100, 6150)
    else:
        tp = rng.randint(-60, 60)
    ep = tp - qp
    ex = max(-6176, min(6111, ep // 2 + rng.randint(-3, 3)))
    ey = ep - ex
    if ey < -6176 or ey > 6111:
        ey = max(-6176, min(6111, ey))
    tp = ex + ey + qp
    qz = rng.randint(1, 34)
    cz = coef(qz)
    r = rng.randrange(10)
    if r < 7:
        delta = rng.randint(-36, 36)
    elif r < 9:
        delta = rng.choice([-1, 1]) * rng.randint(37, 300)
    else:
        delta = rng.choice([-34, -35, 34, 35, 0, 1, -1])
    ez = max(-6176, min(6111, tp + delta - qz))
    if kind == 2 and rng.random() < 0.3:
        cz = 0
    if kind == 3 and rng.random() < 0.3:
        cx = 0
    if kind == 4 and rng.random() < 0.5:  # deep cancellation: z close to minus the product
        p = cx * cy
        ez = ex + ey
        if digits(p) <= 34 and ez <= 6111 and ez >= -6176:
            cz = max(1, p + rng.randint(-3, 3))
            s[2] = s[0] ^ s[1] ^ 1
    return s[0], cx, ex, s[1], cy, ey, s[2], cz, ez

seen = {}
out = []
for i in range(4000):
    sx, cx, ex, sy, cy, ey, sz, cz, ez = triple()
    xb, yb, zb = J.write(128, sx, cx, ex + 6176), J.write(128, sy, cy, ey + 6176), J.write(128, sz, cz, ez + 6176)
    cls = classify(sx, cx, ex, sy, cy, ey, sz, cz, ez)
    if i % 20 == 0:   # an infinite operand now and then
        which = rng.randrange(3)
        inf = (rng.getrandbits(1) << 127) | (0x1E << 122)
        if which == 0: xb = inf
        elif which == 1: yb = inf
        else: zb = inf
        cls = 'infinite'
    seen[cls] = seen.get(cls, 0) + 1
    x, y, z = (J.to_decimal(128, v) for v in (xb, yb, zb))
    if x.is_finite() and y.is_finite() and z.is_finite():
        lo = ENDS.copy(); lo.rounding = decimal.ROUND_FLOOR
        hi = ENDS.copy(); hi.rounding = decimal.ROUND_CEILING
        ne = ENDS.copy()
        a, b, r = x.fma(y, z, lo), x.fma(y, z, hi), x.fma(y, z, ne)
        big = decimal.Context(prec=1000, Emax=10**6, Emin=-10**6, traps=[])
        e = big.fma(x, y, z)
        assert not big.flags[decimal.Inexact]
        if a == b:
            ind = 0
        else:
            low, high = (a, b) if a.copy_abs() < b.copy_abs() else (b, a)
            mid = big.divide(big.add(low.copy_abs(), high.copy_abs()), 2)
            c = e.copy_abs().compare(mid)
            if c < 0: ind = 3
            elif c > 0: ind = 4
            else: ind = 1 if r.copy_abs() == high.copy_abs() else 2
    else:
        ind = 0
    fields = [J.words(xb, 2), J.words(yb, 2), J.words(zb, 2), str(ind)]
    for mode in range(5):
        ctx = J.context(128, mode)
        v = x.fma(y, z, ctx)
        if v.is_nan():
            bits = 0x7C << 120
        elif v.is_infinite():
            bits = ((1 if v.is_signed() else 0) << 127) | (0x1E << 122)
        else:
            bits = J.from_decimal(128, v)
        fields += [J.words(bits, 2), str(J.flags_of(ctx))]
    out.append(' '.join(fields))
for name in ('zero factor', 'zero addend', 'S', 'X', 'inside', 'A', 'B', 'C', 'cancel', 'infinite'):
    assert seen.get(name, 0) >= 10, (name, seen)
print('\n'.join(out))
)");
    // Checked first, because a judge that stopped early could leave the loop below with little or
    // nothing to compare.
    ASSERT_EQ(4000u, lines.size());
    int failures = 0;
    for (const auto& f : lines) {
        ASSERT_EQ(22u, f.size());
        const Bid128 x = {decimal_test::hex(f[0]), decimal_test::hex(f[1])};
        const Bid128 y = {decimal_test::hex(f[2]), decimal_test::hex(f[3])};
        const Bid128 z = {decimal_test::hex(f[4]), decimal_test::hex(f[5])};
        // 0 is exact, 1 and 2 are ties that nearest-even takes up or down in magnitude, 3 and 4
        // lie below and above the midpoint. One code serves all modes, since the position between
        // the neighbours does not depend on the mode.
        const int indicator = std::stoi(f[6]);
        for (unsigned mode = 0; mode < 5; ++mode) {
            // Six operand words and the indicator come first, so mode m starts at field 7 + 3 * m;
            // mode 4 uses fields 19 to 21, the last of the 22.
            const Bid128 expected = {decimal_test::hex(f[7 + 3 * mode]), decimal_test::hex(f[8 + 3 * mode])};
            const int expectedFlags = std::stoi(f[9 + 3 * mode]);
            const Outcome o = fma(x, y, z, mode);
            // After an overflow to infinity in nearest-even the indicators are 0.
            const bool infinite = (expected.high & 0x7C00000000000000ull) == 0x7800000000000000ull;
            // In the other modes an overflow must still report the judge's position, even where
            // the result is infinite. An infinity that comes from an infinite operand has no
            // overflow flag and already carries 0.
            const int expectedIndicator = mode == 0 && infinite && (expectedFlags & DEC_FLAG_OVERFLOW) ? 0 : indicator;
            if (hexWords(expected) != hexWords(o.result) || expectedFlags != o.flags
                || expectedIndicator != o.indicator) {
                if (++failures <= 20) {
                    ADD_FAILURE() << hexWords(x) << " * " << hexWords(y) << " + " << hexWords(z) << " mode " << mode
                                  << ": expected " << hexWords(expected) << " flags " << expectedFlags
                                  << " indicator " << expectedIndicator << ", got " << hexWords(o.result)
                                  << " flags " << o.flags << " indicator " << o.indicator;
                }
            }
        }
    }
    EXPECT_EQ(0, failures);
}

// For non-zero finite factors the core with the addend +0E6111 is the
// multiplication: GCC's _Decimal128 x * y agrees bit for bit, cohort
// included, with the same flags, in all five modes.
TEST(FmaCore128Test, ProductsAgainstGcc)
{
    std::mt19937_64 rng(104);
    // The zero needs the largest exponent. A smaller one could pull an exact product down towards
    // its own, as 0E0 does in the table, and the cohort would differ from that of x * y.
    const Bid128 zero = dec("0E6111");
    int failures = 0;
    for (int i = 0; i < 3000; ++i) {
        Bid128 factors[2];
        for (Bid128& f : factors) {
            const int digits = 1 + static_cast<int>(rng() % 34);
            std::string text(rng() % 2 ? "-" : "");
            // A leading digit of 1 to 9 keeps every factor non-zero, so the sign of the zero
            // addend has no say in the result.
            text += static_cast<char>('1' + rng() % 9);
            const int shape = static_cast<int>(rng() % 4);  // random, 10^k, 10^k - 1, 5 * 10^k
            for (int d = 1; d < digits; ++d) {
                text += shape == 0 ? static_cast<char>('0' + rng() % 10) : shape == 2 ? '9' : '0';
            }
            if (shape == 1 || shape == 3) {
                // The index finds the leading digit with or without a minus: for -7000 it is 5 - 4
                // = 1. The digits behind it are already zeros.
                text[text.size() - digits] = shape == 1 ? '1' : '5';
            }
            if (shape == 2) {
                text[text.size() - digits] = '9';
            }
            // Exponents around the middle and towards both ends of the range.
            const int band = static_cast<int>(rng() % 3);
            // The bands are -100 to 99, -6176 to -3077 and 3000 to 6111. Two low factors can
            // underflow, two high ones can overflow, and one of each brings the product back
            // towards the middle.
            const int exponent = band == 0   ? static_cast<int>(rng() % 200) - 100
                                 : band == 1 ? -6176 + static_cast<int>(rng() % 3100)
                                             : 3000 + static_cast<int>(rng() % 3112);
            f = dec(text + "E" + std::to_string(exponent));
        }
        const unsigned long long xWords[2] = {factors[0].low, factors[0].high};
        const unsigned long long yWords[2] = {factors[1].low, factors[1].high};
        for (unsigned mode = 0; mode < 5; ++mode) {
            unsigned long long gcc[2];
            int gccFlags = 0;
            qvGccMul128(xWords, yWords, static_cast<int>(mode), gcc, &gccFlags);
            // The indicator is not compared here, because the GCC side supplies only a value and
            // flags.
            const Outcome o = fma(factors[0], factors[1], zero, mode);
            const Bid128 expected = {gcc[0], gcc[1]};
            if (hexWords(expected) != hexWords(o.result) || gccFlags != o.flags) {
                if (++failures <= 20) {
                    ADD_FAILURE() << hexWords(factors[0]) << " * " << hexWords(factors[1]) << " mode " << mode
                                  << ": GCC " << hexWords(expected) << " flags " << gccFlags << ", core "
                                  << hexWords(o.result) << " flags " << o.flags;
                }
            }
        }
    }
    EXPECT_EQ(0, failures);
}

}  // namespace fmacore128_test
