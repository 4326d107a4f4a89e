// Feeds arbitrary bytes, read as two 128-bit decimals (low word first, as
// they arrive from the wire), through every comparison predicate: each pair
// has exactly one outcome (less, equal, greater or unordered) on which all
// twenty agree, swapping the operands mirrors it, a value equals itself
// unless it is a NaN, and INVALID is raised only with a NaN (by the quiet
// members only for a signalling one) while every other flag bit stays.
// The same bytes, read as three decimals and a rounding mode, go through
// the fused multiply-add core (see checkFma), and, read as two words of
// each width, through the classification, sign operations, total order and
// the 32- and 64-bit predicates (see decimalclassification_fuzzchecks.h).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/decimal/decimalcomparison.h"
#include "foundation/decimal/fmacore128.h"
#include "fuzz/decimalclassification_fuzzchecks.h"

namespace {

using namespace foundation;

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
    int indicators[4];
};

FmaOutcome fma(const Bid128& x, const Bid128& y, const Bid128& z)
{
    FmaOutcome o;
    o.flags = 0;
    o.result = bid128FmaCore(x, y, z, &o.indicators[0], &o.indicators[1], &o.indicators[2], &o.indicators[3],
                             &o.flags);
    return o;
}

// x * y + z in the mode: at most one indicator; INEXACT exactly when one is
// set or the result overflowed; no flag outside invalid, overflow,
// underflow and inexact; the factors commute unless a NaN is involved.
void checkFma(const Bid128& x, const Bid128& y, const Bid128& z, unsigned mode)
{
    decimalRoundingMode = mode;
    const FmaOutcome o = fma(x, y, z);
    const int set = o.indicators[0] + o.indicators[1] + o.indicators[2] + o.indicators[3];
    check(set <= 1);
    check(isCanonical(o.result));
    check(((o.flags & DEC_FLAG_INEXACT) != 0) == (set == 1 || (o.flags & DEC_FLAG_OVERFLOW) != 0));
    check((o.flags & ~0x39) == 0);
    if (!isNan(x) && !isNan(y) && !isNan(z)) {
        const FmaOutcome swapped = fma(y, x, z);
        check(swapped.result.low == o.result.low && swapped.result.high == o.result.high);
        check(swapped.flags == o.flags);
        for (int i = 0; i < 4; ++i) {
            check(swapped.indicators[i] == o.indicators[i]);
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
    qvlink::decimalClassificationFuzz::checkWidths(data, size);
    return 0;
}
