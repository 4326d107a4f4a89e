/*
 * Runs one set of property checks over three decimal widths by hiding each width behind a table of
 * function pointers. checkWidths cuts the input into two operands per width and hands each pair,
 * with its table, to checkPair, which runs checkOne on both operands before relating them to each
 * other. Expected answers come from the class code or from another routine of the same table, so
 * no reference implementation is needed. A failed check traps at once, and nothing is reported to
 * the caller.
 */
#ifndef FUZZ_DECIMALCLASSIFICATION_FUZZCHECKS_H
#define FUZZ_DECIMALCLASSIFICATION_FUZZCHECKS_H

// Checks for the decimal fuzz target: arbitrary bytes read as two words of
// each width go through the comparison predicates, the classification, the
// sign operations, the total order and the same-quantum test. The class
// agrees with every predicate on one operand and with the ordering
// predicates on two; totalOrder and totalOrderMag are total and reflexive
// and agree with the value order; sign operations touch the sign alone.

#include <cstdint>
#include <cstring>

#include "foundation/decimal/decimalclassification.h"
#include "foundation/decimal/decimalcomparison.h"
#include "foundation/decimal/decimaltotalorder.h"

namespace qvlink::decimalClassificationFuzz {

using namespace qvlink::foundation;

// Stays active when NDEBUG is defined, unlike assert.
inline void require(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

// The routines of one width, 128-bit ones adapted to values.
template <typename Word>
struct Routines {
    // The tables below fill these members by position, and many neighbours share a signature, so
    // two swapped entries would still compile. Keep this order in step with the macro and with
    // k_ROUTINES128.
    int (*isSigned)(Word);
    int (*isNormal)(Word);
    int (*isSubnormal)(Word);
    int (*isFinite)(Word);
    int (*isZero)(Word);
    int (*isInf)(Word);
    int (*isSignaling)(Word);
    int (*isCanonical)(Word);
    int (*isNaN)(Word);
    int (*classOf)(Word);
    int (*radix)(Word);
    Word (*negate)(Word);
    Word (*abs)(Word);
    Word (*copySign)(Word, Word);
    int (*totalOrder)(Word, Word);
    int (*totalOrderMag)(Word, Word);
    int (*sameQuantum)(Word, Word);
    int (*quietLess)(Word, Word, int*);
    int (*quietEqual)(Word, Word, int*);
    int (*quietUnordered)(Word, Word, int*);
    int (*signalingLessEqual)(Word, Word, int*);
    // Compares bits, not values: quietEqual cannot stand in, since a NaN is unequal to itself and
    // +0 equals -0.
    bool (*same)(Word, Word);
};

// Pastes the width's prefix onto each routine name, so P = bid32 yields bid32IsSigned. The
// captureless generic lambda converts to the table's `same` pointer type.
#define QV_ROUTINES(P)                                                                                   \
    {                                                                                                    \
        P##IsSigned, P##IsNormal, P##IsSubnormal, P##IsFinite, P##IsZero, P##IsInf, P##IsSignaling,      \
            P##IsCanonical, P##IsNaN, P##Class, P##Radix, P##Negate, P##Abs, P##CopySign, P##TotalOrder, \
            P##TotalOrderMag, P##SameQuantum, P##QuietLess, P##QuietEqual, P##QuietUnordered,             \
            P##SignalingLessEqual, [](auto a, auto b) { return a == b; }                                 \
    }

inline const Routines<Bid32> k_ROUTINES32 = QV_ROUTINES(bid32);
inline const Routines<Bid64> k_ROUTINES64 = QV_ROUTINES(bid64);

#undef QV_ROUTINES

// Returns a copy of the result, made before the local it was written to goes out of scope.
inline Bid128 result128(Bid128* (*f)(Bid128*, const Bid128*), Bid128 x)
{
    Bid128 r;
    return *f(&r, &x);
}

// The lambdas take operands by value and pass their addresses on; the comparison predicates
// already take values and go in directly.
inline const Routines<Bid128> k_ROUTINES128 = {
    [](Bid128 x) { return bid128IsSigned(&x); },
    [](Bid128 x) { return bid128IsNormal(&x); },
    [](Bid128 x) { return bid128IsSubnormal(&x); },
    [](Bid128 x) { return bid128IsFinite(&x); },
    [](Bid128 x) { return bid128IsZero(&x); },
    [](Bid128 x) { return bid128IsInf(&x); },
    [](Bid128 x) { return bid128IsSignaling(&x); },
    [](Bid128 x) { return bid128IsCanonical(&x); },
    [](Bid128 x) { return bid128IsNaN(&x); },
    [](Bid128 x) { return bid128Class(&x); },
    [](Bid128 x) { return bid128Radix(&x); },
    [](Bid128 x) { return result128(bid128Negate, x); },
    [](Bid128 x) { return result128(bid128Abs, x); },
    [](Bid128 x, Bid128 y) {
        Bid128 r;
        return *bid128CopySign(&r, &x, &y);
    },
    [](Bid128 x, Bid128 y) { return bid128TotalOrder(&x, &y); },
    [](Bid128 x, Bid128 y) { return bid128TotalOrderMag(&x, &y); },
    [](Bid128 x, Bid128 y) { return bid128SameQuantum(&x, &y); },
    bid128QuietLess,
    bid128QuietEqual,
    bid128QuietUnordered,
    bid128SignalingLessEqual,
    [](Bid128 a, Bid128 b) { return a.low == b.low && a.high == b.high; },
};

// The place of a non-NaN class in the value order: -infinity, negative,
// zero, positive, +infinity.
inline int rank(int classCode)
{
    // Normal and subnormal of one sign share a rank, because the class alone does not order them.
    // Both zeros share rank 2. The -1 of the NaN codes 0 and 1 is a filler; callers exclude NaNs
    // first.
    static const int k_RANK[10] = {-1, -1, 0, 1, 1, 2, 2, 3, 3, 4};
    return k_RANK[classCode];
}

template <typename Word>
void checkOne(const Routines<Word>& r, Word x)
{
    const int c = r.classOf(x);
    // Also keeps rank's table index in bounds, as checkPair calls this before rank.
    require(c >= 0 && c <= 9);
    require(r.isNaN(x) == (c <= 1));
    require(r.isSignaling(x) == (c == 0));
    require(r.isInf(x) == (c == 2 || c == 9));
    require(r.isFinite(x) == (c >= 3 && c <= 8));
    require(r.isZero(x) == (c == 5 || c == 6));
    require(r.isNormal(x) == (c == 3 || c == 8));
    require(r.isSubnormal(x) == (c == 4 || c == 7));
    // The NaN classes do not tell the sign, so they are exempt.
    require(c <= 1 || r.isSigned(x) == (c <= 5));
    require(r.isCanonical(x) == 0 || r.isCanonical(x) == 1);
    require(r.radix(x) == 10);

    // The sign operations change the sign bit alone.
    const Word minus = r.negate(x);
    require(r.same(r.negate(minus), x));
    require(r.isSigned(minus) != r.isSigned(x));
    // Codes 2 to 9 mirror around zero: a negative normal, 3, becomes 11 - 3 = 8, and -0, 5,
    // becomes +0, 6. A NaN keeps its code.
    require(r.classOf(minus) == (c <= 1 ? c : 11 - c));
    require(r.isCanonical(minus) == r.isCanonical(x));
    require(r.isSigned(r.abs(x)) == 0 && r.same(r.abs(x), r.abs(minus)));

    require(r.totalOrder(x, x) == 1 && r.totalOrderMag(x, x) == 1 && r.sameQuantum(x, x) == 1);
    int flags = 0;
    require(r.quietEqual(x, x, &flags) == (c > 1));
}

template <typename Word>
void checkPair(const Routines<Word>& r, Word x, Word y)
{
    checkOne(r, x);
    checkOne(r, y);
    const int cx = r.classOf(x);
    const int cy = r.classOf(y);
    int flags = 0;
    const bool unordered = cx <= 1 || cy <= 1;
    require(r.quietUnordered(x, y, &flags) == unordered);
    const int less = r.quietLess(x, y, &flags);
    const int equal = r.quietEqual(x, y, &flags);
    if (!unordered) {
        // With classes 4 and 7 the ranks are 1 and 3, so less must be 1 and equal 0. For equal
        // ranks, only zeros and infinities have an outcome the class settles.
        if (rank(cx) != rank(cy)) {
            require(less == (rank(cx) < rank(cy)) && equal == 0);
        }
        else if (cx == 5 || cx == 6 || cx == 2 || cx == 9) {
            require(equal == 1);
        }
    }
    // Holds for unordered operands too, where all three predicates answer 0.
    require(r.signalingLessEqual(x, y, &flags) == (less | equal));
    require(r.isSigned(r.copySign(x, y)) == r.isSigned(y));

    // Total, and consistent with the value order and the exponents.
    const int forward = r.totalOrder(x, y);
    const int backward = r.totalOrder(y, x);
    // At least one direction must hold, and neither may return anything but 0 or 1.
    require((forward | backward) == 1);
    require((r.totalOrderMag(x, y) | r.totalOrderMag(y, x)) == 1);
    require(r.totalOrderMag(x, y) == r.totalOrder(r.abs(x), r.abs(y)));
    if (!unordered && less) {
        require(forward == 1 && backward == 0);
    }
    // Holding both ways is stricter than equal value: -0 and +0 compare equal, yet only one
    // direction holds for them.
    if (forward && backward) {
        require(r.sameQuantum(x, y) == 1);
        require(unordered || r.quietEqual(x, y, &flags) == 1);
    }
    require(r.sameQuantum(x, y) == r.sameQuantum(y, x));
}

// Two words of each width from the first 32 bytes (zero-filled).
inline void checkWidths(const std::uint8_t* data, std::size_t size)
{
    std::uint8_t bytes[32] = {};
    std::memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
    Bid32 x32;
    Bid32 y32;
    Bid64 x64;
    Bid64 y64;
    Bid128 x128;
    Bid128 y128;
    // The widths share bytes: x64 is also the high word of x128, and y64 the low word of y128.
    // Copying with memcpy avoids any alignment demand on the buffer.
    std::memcpy(&x32, bytes, 4);
    std::memcpy(&y32, bytes + 4, 4);
    std::memcpy(&x64, bytes + 8, 8);
    std::memcpy(&y64, bytes + 16, 8);
    std::memcpy(&x128.low, bytes, 8);
    std::memcpy(&x128.high, bytes + 8, 8);
    std::memcpy(&y128.low, bytes + 16, 8);
    std::memcpy(&y128.high, bytes + 24, 8);
    checkPair(k_ROUTINES32, x32, y32);
    checkPair(k_ROUTINES64, x64, y64);
    checkPair(k_ROUTINES128, x128, y128);
}

}  // namespace qvlink::decimalClassificationFuzz

#endif
