// Feeds arbitrary bytes, read as two 128-bit decimals (low word first, as
// they arrive from the wire), through every comparison predicate: each pair
// has exactly one outcome (less, equal, greater or unordered) on which all
// twenty agree, swapping the operands mirrors it, a value equals itself
// unless it is a NaN, and INVALID is raised only with a NaN (by the quiet
// members only for a signalling one) while every other flag bit stays.
// The same bytes, read as three decimals and a rounding mode, go through
// the fused multiply-add core (see checkFma), and the pair with a mode
// through the addition, subtraction, multiplication and fused multiply-add
// entry points (see checkArithmetic); the leading words of each width go
// through the round-to-integral routines (see checkRoundIntegral); read as
// two words of each width, they go through the classification, sign
// operations, total order and the 32- and 64-bit predicates (see
// decimalclassification_fuzzchecks.h); read as one word of each width with
// a precision and a sign rule, they are formatted in every style and the
// natural text of a canonical finite value parsed back (see
// decimalformat_fuzzchecks.h).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/decimal/decimaladdition.h"
#include "foundation/decimal/decimalcomparison.h"
#include "foundation/decimal/decimalfma.h"
#include "foundation/decimal/decimalmultiplication.h"

#include "foundation/decimal/decimalroundintegral.h"
#include "foundation/decimal/fmacore128.h"
#include "fuzz/decimalclassification_fuzzchecks.h"
#include "fuzz/decimalformat_fuzzchecks.h"

namespace {

using namespace qvlink::foundation;

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

struct Predicate {
    int (*function)(Bid128, Bid128, int*);
    int answers[4];  // less, equal, greater, unordered
    bool signaling;
};

const Predicate k_PREDICATES[] = {
    {bid128QuietEqual, {0, 1, 0, 0}, false},
    {bid128QuietNotEqual, {1, 0, 1, 1}, false},
    {bid128QuietGreater, {0, 0, 1, 0}, false},
    {bid128QuietGreaterEqual, {0, 1, 1, 0}, false},
    {bid128QuietGreaterUnordered, {0, 0, 1, 1}, false},
    {bid128QuietLess, {1, 0, 0, 0}, false},
    {bid128QuietLessEqual, {1, 1, 0, 0}, false},
    {bid128QuietLessUnordered, {1, 0, 0, 1}, false},
    {bid128QuietNotGreater, {1, 1, 0, 1}, false},
    {bid128QuietNotLess, {0, 1, 1, 1}, false},
    {bid128QuietOrdered, {1, 1, 1, 0}, false},
    {bid128QuietUnordered, {0, 0, 0, 1}, false},
    {bid128SignalingGreater, {0, 0, 1, 0}, true},
    {bid128SignalingGreaterEqual, {0, 1, 1, 0}, true},
    {bid128SignalingGreaterUnordered, {0, 0, 1, 1}, true},
    {bid128SignalingLess, {1, 0, 0, 0}, true},
    {bid128SignalingLessEqual, {1, 1, 0, 0}, true},
    {bid128SignalingLessUnordered, {1, 0, 0, 1}, true},
    {bid128SignalingNotGreater, {1, 1, 0, 1}, true},
    {bid128SignalingNotLess, {0, 1, 1, 1}, true},
};

bool isNan(const Bid128& v) { return (v.high & 0x7C00000000000000ull) == 0x7C00000000000000ull; }
bool isSignalingNan(const Bid128& v) { return (v.high & 0x7E00000000000000ull) == 0x7E00000000000000ull; }

// The outcome of x ? y: 0 less, 1 equal, 2 greater, 3 unordered.
int outcome(const Bid128& x, const Bid128& y)
{
    int flags = 0;
    const int less = bid128QuietLess(x, y, &flags);
    const int equal = bid128QuietEqual(x, y, &flags);
    const int greater = bid128QuietGreater(x, y, &flags);
    const int unordered = bid128QuietUnordered(x, y, &flags);
    check(less + equal + greater + unordered == 1);
    return less ? 0 : equal ? 1 : greater ? 2 : 3;
}

void checkPair(const Bid128& x, const Bid128& y)
{
    const int result = outcome(x, y);
    const bool anyNan = isNan(x) || isNan(y);
    const bool signalingNan = isSignalingNan(x) || isSignalingNan(y);
    check((result == 3) == anyNan);
    constexpr int k_HELD = 0x04 | 0x20;
    for (const Predicate& p : k_PREDICATES) {
        int flags = k_HELD;
        check(p.function(x, y, &flags) == p.answers[result]);
        const bool invalid = signalingNan || (anyNan && p.signaling);
        check(flags == (k_HELD | (invalid ? DEC_FLAG_INVALID : 0)));
    }
    // Swapping the operands mirrors the outcome.
    const int mirrored = outcome(y, x);
    check(mirrored == (result == 0 ? 2 : result == 2 ? 0 : result));
    int flags = 0;
    check(bid128QuietLess(x, y, &flags) == bid128QuietGreater(y, x, &flags));
    check(bid128QuietLessEqual(x, y, &flags) == bid128QuietGreaterEqual(y, x, &flags));
}

// A result of the fused multiply-add reads back canonical: a finite value
// in the small form with a coefficient below 10^34, an infinity with no
// other bit, or a quiet NaN whose payload is below 10^33 and whose unused
// bits are clear.
bool isCanonical(const Bid128& v)
{
    const std::uint64_t h = v.high & 0x7FFFFFFFFFFFFFFFull;
    if ((h & 0x7C00000000000000ull) == 0x7C00000000000000ull) {
        const std::uint64_t payloadHigh = h & 0x00003FFFFFFFFFFFull;
        return (h & 0x03FFC00000000000ull) == 0
               && (payloadHigh < 0x0000314DC6448D93ull
                   || (payloadHigh == 0x0000314DC6448D93ull && v.low < 0x38C15B0A00000000ull));
    }
    if ((h & 0x7C00000000000000ull) == 0x7800000000000000ull) {
        return h == 0x7800000000000000ull && v.low == 0;
    }
    if ((h & 0x6000000000000000ull) == 0x6000000000000000ull) {
        return false;
    }
    const std::uint64_t cHigh = h & 0x0001FFFFFFFFFFFFull;
    return (h >> 49) <= 12287
           && (cHigh < 0x0001ED09BEAD87C0ull || (cHigh == 0x0001ED09BEAD87C0ull && v.low < 0x378D8E6400000000ull));
}

struct FmaOutcome {
    Bid128 result;
    int flags;
    RoundingIndicators indicators;
};

FmaOutcome fma(const Bid128& x, const Bid128& y, const Bid128& z)
{
    FmaOutcome o;
    o.flags = 0;
    o.result = bid128FmaCore(x, y, z, &o.indicators, &o.flags);
    return o;
}

// x * y + z in the mode: at most one indicator; INEXACT exactly when one is
// set or the result overflowed; no flag outside invalid, overflow,
// underflow and inexact; the factors commute unless a NaN is involved.
void checkFma(const Bid128& x, const Bid128& y, const Bid128& z, unsigned mode)
{
    decimalRoundingMode = mode;
    const FmaOutcome o = fma(x, y, z);
    const int set = o.indicators.midpointRoundedUp + o.indicators.midpointRoundedDown + o.indicators.inexactRoundedDown
                    + o.indicators.inexactRoundedUp;
    check(set <= 1);
    check(isCanonical(o.result));
    check(((o.flags & DEC_FLAG_INEXACT) != 0) == (set == 1 || (o.flags & DEC_FLAG_OVERFLOW) != 0));
    check((o.flags & ~0x39) == 0);
    if (!isNan(x) && !isNan(y) && !isNan(z)) {
        const FmaOutcome swapped = fma(y, x, z);
        check(swapped.result.low == o.result.low && swapped.result.high == o.result.high);
        check(swapped.flags == o.flags);
        const RoundingIndicators& a = swapped.indicators;
        const RoundingIndicators& b = o.indicators;
        check(a.midpointRoundedUp == b.midpointRoundedUp && a.midpointRoundedDown == b.midpointRoundedDown
              && a.inexactRoundedDown == b.inexactRoundedDown && a.inexactRoundedUp == b.inexactRoundedUp);
    }
    decimalRoundingMode = DEC_ROUND_NEAREST_EVEN;
}

bool same(const Bid128& a, const Bid128& b) { return a.low == b.low && a.high == b.high; }

// A 32- or 64-bit result is canonical: a quiet NaN with a canonical payload
// and the bits that carry nothing clear, an infinity with no other bit, or a
// finite value whose large-form coefficient is at most the largest.
bool isCanonicalNarrow(std::uint64_t v, int width)
{
    const int top = width - 1;
    const std::uint64_t payloadMask = (std::uint64_t{1} << (width == 64 ? 50 : 20)) - 1;
    const std::uint64_t h = v & ((std::uint64_t{1} << top) - 1);
    const std::uint64_t five = h >> (top - 5);
    if (five == 0x1F) {
        return (h & ~payloadMask) == std::uint64_t{0x1F} << (top - 5)
               && (h & payloadMask) < (width == 64 ? 1000000000000000ull : 1000000u);
    }
    if (five == 0x1E) {
        return h == std::uint64_t{0x1E} << (top - 5);
    }
    if ((h >> (top - 2)) == 3) {
        const int cbits = width == 64 ? 51 : 21;
        const std::uint64_t c = (std::uint64_t{1} << (cbits + 2)) | (h & ((std::uint64_t{1} << cbits) - 1));
        return c <= (width == 64 ? 9999999999999999ull : 9999999u);
    }
    return true;
}

Bid128 negate(const Bid128& v) { return {v.low, v.high ^ 0x8000000000000000ull}; }

// Every result canonical, no flag outside invalid, overflow, underflow and
// inexact, a flag held on entry kept; addition never underflows; addition
// and multiplication commute unless a NaN is involved; x - y is x + (-y)
// for a y that is not a NaN.
void checkArithmetic(const Bid128& x, const Bid128& y, const Bid128& z, unsigned mode)
{
    decimalRoundingMode = mode;
    constexpr int k_HELD = DEC_FLAG_DIVIDE_BY_ZERO;
    const bool anyNan = isNan(x) || isNan(y);
    int flags[8] = {k_HELD, k_HELD, k_HELD, k_HELD, k_HELD, k_HELD, k_HELD, k_HELD};
    const Bid128 results[] = {
        bid128Add(x, y, &flags[0]),
        bid128Add(y, x, &flags[1]),
        bid128Sub(x, y, &flags[2]),
        bid128Add(x, {y.low, y.high ^ 0x8000000000000000ull}, &flags[3]),
        bid128Mul(x, y, &flags[4]),
        bid128Mul(y, x, &flags[5]),
        bid128Fma(x, y, z, &flags[6]),
    };
    for (int i = 0; i < 7; ++i) {
        check(isCanonical(results[i]));
        check((flags[i] & ~0x39) == k_HELD);
    }
    for (int i = 0; i < 4; ++i) {
        check((flags[i] & DEC_FLAG_UNDERFLOW) == 0);
    }
    if (!anyNan) {
        check(same(results[0], results[1]) && flags[0] == flags[1]);
        check(same(results[4], results[5]) && flags[4] == flags[5]);
    }
    if (!isNan(y)) {
        check(same(results[2], results[3]) && flags[2] == flags[3]);
    }

    // The mixed widths: the low words as 64-bit operands.
    const Bid64 a = x.low;
    const Bid64 b = y.low;
    const Bid64 c = z.low;
    const bool narrowNan = (a & 0x7C00000000000000ull) == 0x7C00000000000000ull;
    int f[12] = {k_HELD, k_HELD, k_HELD, k_HELD, k_HELD, k_HELD, k_HELD, k_HELD, k_HELD, k_HELD, k_HELD, k_HELD};
    const Bid128 wide[] = {
        bid128Add64x64(a, b, &f[0]),   bid128Add64x128(a, y, &f[1]),     bid128Add128x64(y, a, &f[2]),
        bid128Sub64x64(a, b, &f[3]),   bid128Sub64x128(a, y, &f[4]),     bid128Sub128x64(x, b, &f[5]),
        bid128Mul64x64(a, b, &f[6]),   bid128Mul64x128(a, y, &f[7]),     bid128Mul128x64(y, a, &f[8]),
        bid128Fma64x64x64(a, b, c, &f[9]), bid128Fma64x128x128(a, y, z, &f[10]), bid128Fma128x64x128(y, a, z, &f[11]),
    };
    for (int i = 0; i < 12; ++i) {
        check(isCanonical(wide[i]));
        check((f[i] & ~0x39) == k_HELD);
        check(i >= 6 || (f[i] & DEC_FLAG_UNDERFLOW) == 0);
    }
    if (!narrowNan && !isNan(y)) {
        check(same(wide[1], wide[2]) && f[1] == f[2]);
        check(same(wide[7], wide[8]) && f[7] == f[8]);
        check(same(wide[10], wide[11]) && f[10] == f[11]);
    }
    int g[16] = {};
    for (int& word : g) {
        word = k_HELD;
    }
    const Bid64 narrow[] = {
        bid64Add128x128(x, y, &g[0]),         bid64Add128x128(y, x, &g[1]),
        bid64Sub128x128(x, y, &g[2]),         bid64Add128x128(x, negate(y), &g[3]),
        bid64Mul128x128(x, y, &g[4]),         bid64Mul128x128(y, x, &g[5]),
        bid64Add64x128(a, y, &g[6]),          bid64Add128x64(y, a, &g[7]),
        bid64Sub64x128(a, y, &g[8]),          bid64Sub128x64(x, b, &g[9]),
        bid64Mul64x128(a, y, &g[10]),         bid64Mul128x64(y, a, &g[11]),
        bid64Fma128x128x128(x, y, z, &g[12]), bid64Fma64x64x128(a, b, z, &g[13]),
        bid64Fma128x128x64(x, y, c, &g[14]),  bid64Fma64x128x64(a, y, c, &g[15]),
    };
    for (int i = 0; i < 16; ++i) {
        check(isCanonicalNarrow(narrow[i], 64));
        check((g[i] & ~0x39) == k_HELD);
    }
    if (!anyNan) {
        check(narrow[0] == narrow[1] && g[0] == g[1]);
        check(narrow[4] == narrow[5] && g[4] == g[5]);
    }
    if (!isNan(y)) {
        check(narrow[2] == narrow[3] && g[2] == g[3]);
    }
    if (!narrowNan && !isNan(y)) {
        check(narrow[6] == narrow[7] && g[6] == g[7]);
        check(narrow[10] == narrow[11] && g[10] == g[11]);
    }
    decimalRoundingMode = DEC_ROUND_NEAREST_EVEN;
}

// Each width's leading word of the input through the six round-to-integral
// routines: every result canonical (in place too for 128 bits), nothing but
// INVALID (for a signalling NaN) from the five fixed directions, and the
// exact routine under `mode` equal to the routine of that direction, with
// INEXACT as the only flag it adds, and never for a result that is the
// operand itself.
void checkRoundIntegral(const std::uint8_t* bytes, unsigned mode)
{
    Bid128 x128;
    std::memcpy(&x128.low, bytes, 8);
    std::memcpy(&x128.high, bytes + 8, 8);
    const Bid64 x64 = x128.low;
    const Bid32 x32 = static_cast<Bid32>(x128.low);
    Bid64 (*const routines64[5])(Bid64, int*) = {bid64RoundIntegralNearestEven, bid64RoundIntegralNegative,
                                                 bid64RoundIntegralPositive, bid64RoundIntegralZero,
                                                 bid64RoundIntegralNearestAway};
    Bid32 (*const routines32[5])(Bid32, int*) = {bid32RoundIntegralNearestEven, bid32RoundIntegralNegative,
                                                 bid32RoundIntegralPositive, bid32RoundIntegralZero,
                                                 bid32RoundIntegralNearestAway};
    Bid128* (*const routines128[5])(Bid128*, const Bid128*, int*) = {
        bid128RoundIntegralNearestEven, bid128RoundIntegralNegative, bid128RoundIntegralPositive,
        bid128RoundIntegralZero, bid128RoundIntegralNearestAway};
    const int invalid64 = (x64 & 0x7E00000000000000ull) == 0x7E00000000000000ull ? DEC_FLAG_INVALID : 0;
    const int invalid32 = (x32 & 0x7E000000u) == 0x7E000000u ? DEC_FLAG_INVALID : 0;
    const int invalid128 = isSignalingNan(x128) ? DEC_FLAG_INVALID : 0;
    decimalRoundingMode = mode;
    for (unsigned code = 0; code < 5; ++code) {
        int flags = 0;
        const Bid64 r64 = routines64[code](x64, &flags);
        check(isCanonicalNarrow(r64, 64) && flags == invalid64);
        int flags32 = 0;
        const Bid32 r32 = routines32[code](x32, &flags32);
        check(isCanonicalNarrow(r32, 32) && flags32 == invalid32);
        int flags128 = 0;
        Bid128 r128;
        routines128[code](&r128, &x128, &flags128);
        check(isCanonical(r128) && flags128 == invalid128);
        Bid128 inPlace = x128;
        int inPlaceFlags = 0;
        routines128[code](&inPlace, &inPlace, &inPlaceFlags);
        check(inPlace.low == r128.low && inPlace.high == r128.high && inPlaceFlags == flags128);
        if (code == mode) {
            int exact = 0;
            check(bid64RoundIntegralExact(x64, &exact) == r64 && (exact & ~DEC_FLAG_INEXACT) == flags);
            check(r64 != x64 || exact == flags);
            exact = 0;
            check(bid32RoundIntegralExact(x32, &exact) == r32 && (exact & ~DEC_FLAG_INEXACT) == flags32);
            check(r32 != x32 || exact == flags32);
            exact = 0;
            Bid128 e128;
            bid128RoundIntegralExact(&e128, &x128, &exact);
            check(e128.low == r128.low && e128.high == r128.high && (exact & ~DEC_FLAG_INEXACT) == flags128);
            check(r128.low != x128.low || r128.high != x128.high || exact == flags128);
        }
    }
    decimalRoundingMode = DEC_ROUND_NEAREST_EVEN;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::uint8_t bytes[32] = {};
    std::memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
    Bid128 x;
    Bid128 y;
    std::memcpy(&x.low, bytes, 8);
    std::memcpy(&x.high, bytes + 8, 8);
    std::memcpy(&y.low, bytes + 16, 8);
    std::memcpy(&y.high, bytes + 24, 8);
    checkPair(x, y);
    checkPair(x, x);
    check(outcome(x, x) == (isNan(x) ? 3 : 1));

    // Three decimals and a rounding mode for the fused multiply-add.
    std::uint8_t more[49] = {};
    std::memcpy(more, data, size < sizeof more ? size : sizeof more);
    Bid128 v[3];
    for (int i = 0; i < 3; ++i) {
        std::memcpy(&v[i].low, more + 16 * i, 8);
        std::memcpy(&v[i].high, more + 16 * i + 8, 8);
    }
    checkFma(v[0], v[1], v[2], more[48] % 5);
    checkArithmetic(v[0], v[1], v[2], more[48] % 5);
    checkRoundIntegral(more, more[16] % 5);

    qvlink::decimalClassificationFuzz::checkWidths(data, size);
    qvlink::decimalFormatFuzz::checkWidths(data, size);
    return 0;
}
