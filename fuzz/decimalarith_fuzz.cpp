// Feeds arbitrary bytes, read as two 128-bit decimals (low word first, as
// they arrive from the wire), through every comparison predicate: each pair
// has exactly one outcome (less, equal, greater or unordered) on which all
// twenty agree, swapping the operands mirrors it, a value equals itself
// unless it is a NaN, and INVALID is raised only with a NaN (by the quiet
// members only for a signalling one) while every other flag bit stays.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/decimal/decimalcomparison.h"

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
    return 0;
}
