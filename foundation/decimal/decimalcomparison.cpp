#include "foundation/decimal/decimalcomparison.h"

#include "foundation/decimal/decimaltables.h"
#include "foundation/decimal/wideinteger.h"

namespace foundation {
namespace {

constexpr std::uint64_t k_SIGN = 0x8000000000000000ull;
constexpr std::uint64_t k_NAN = 0x7C00000000000000ull;
constexpr std::uint64_t k_SIGNALING_NAN = 0x7E00000000000000ull;
constexpr std::uint64_t k_INFINITY = 0x7800000000000000ull;
constexpr std::uint64_t k_LARGE_FORM = 0x6000000000000000ull;
constexpr std::uint64_t k_COEFFICIENT_HIGH = 0x0001FFFFFFFFFFFFull;
constexpr std::uint64_t k_TEN_TO_34_HIGH = 0x0001ED09BEAD87C0ull;
constexpr std::uint64_t k_TEN_TO_34_LOW = 0x378D8E6400000000ull;

enum Outcome { e_LESS, e_EQUAL, e_GREATER, e_UNORDERED };

inline bool isNan(const Bid128& v) { return (v.high & k_NAN) == k_NAN; }
inline bool isSignalingNan(const Bid128& v) { return (v.high & k_SIGNALING_NAN) == k_SIGNALING_NAN; }
inline bool isInfinity(const Bid128& v) { return (v.high & k_INFINITY) == k_INFINITY; }

// A finite operand, read by the canonical rules: a large-form encoding or a
// coefficient above 10^34 - 1 is a zero.
struct Finite {
    std::uint64_t coefficient[2];  // low, high
    int exponent;                  // biased
    bool negative;
    bool zero;
};

inline Finite readFinite(const Bid128& v)
{
    Finite f;
    f.negative = (v.high & k_SIGN) != 0;
    f.coefficient[0] = v.low;
    f.coefficient[1] = v.high & k_COEFFICIENT_HIGH;
    f.exponent = static_cast<int>((v.high >> 49) & 0x3FFFu);
    f.zero = (v.high & k_LARGE_FORM) == k_LARGE_FORM || (f.coefficient[0] | f.coefficient[1]) == 0
             || f.coefficient[1] > k_TEN_TO_34_HIGH
             || (f.coefficient[1] == k_TEN_TO_34_HIGH && f.coefficient[0] >= k_TEN_TO_34_LOW);
    return f;
}

// Compares CL * 10^d (1 <= d <= 33) with CS, both canonical: -1, 0 or 1.
inline int compareScaled(const std::uint64_t* large, int d, const std::uint64_t* small)
{
    if (d <= 19) {
        std::uint64_t product[3];
        mulWords<2, 1>(large, &powersOfTen64[d], product);
        if (product[2] != 0) {
            return 1;
        }
        return compareWords<2>(product, small);
    }
    std::uint64_t product[4];
    mulWords<2, 2>(large, powersOfTen128[d - 20], product);
    if ((product[2] | product[3]) != 0) {
        return 1;
    }
    return compareWords<2>(product, small);
}

// The ordering of x and y. A NaN gives e_UNORDERED and raises
// DEC_FLAG_INVALID when it is signalling, or for any NaN when `signaling`.
inline Outcome order(const Bid128& x, const Bid128& y, int* flags, bool signaling)
{
    if (isNan(x) || isNan(y)) {
        if (signaling || isSignalingNan(x) || isSignalingNan(y)) {
            *flags |= DEC_FLAG_INVALID;
        }
        return e_UNORDERED;
    }
    if (x.high == y.high && x.low == y.low) {
        return e_EQUAL;
    }
    if (isInfinity(x)) {
        const bool sameInfinity = isInfinity(y) && ((x.high ^ y.high) & k_SIGN) == 0;
        if (sameInfinity) {
            return e_EQUAL;
        }
        return (x.high & k_SIGN) ? e_LESS : e_GREATER;
    }
    if (isInfinity(y)) {
        return (y.high & k_SIGN) ? e_GREATER : e_LESS;
    }
    const Finite a = readFinite(x);
    const Finite b = readFinite(y);
    if (a.zero || b.zero) {
        if (a.zero && b.zero) {
            return e_EQUAL;
        }
        if (a.zero) {
            return b.negative ? e_GREATER : e_LESS;
        }
        return a.negative ? e_LESS : e_GREATER;
    }
    if (a.negative != b.negative) {
        return a.negative ? e_LESS : e_GREATER;
    }

    // Both non-zero with one sign: compare the magnitudes, then reverse the
    // answer for negative operands.
    int magnitude;
    const int coefficients = compareWords<2>(a.coefficient, b.coefficient);
    if (a.exponent == b.exponent) {
        magnitude = coefficients;
    }
    else if (coefficients > 0 && a.exponent > b.exponent) {
        magnitude = 1;
    }
    else if (coefficients < 0 && a.exponent < b.exponent) {
        magnitude = -1;
    }
    else if (a.exponent > b.exponent) {
        const int d = a.exponent - b.exponent;
        magnitude = d > 33 ? 1 : compareScaled(a.coefficient, d, b.coefficient);
    }
    else {
        const int d = b.exponent - a.exponent;
        magnitude = d > 33 ? -1 : -compareScaled(b.coefficient, d, a.coefficient);
    }
    if (a.negative) {
        magnitude = -magnitude;
    }
    return magnitude < 0 ? e_LESS : magnitude > 0 ? e_GREATER : e_EQUAL;
}

// Numerical equality; a NaN answers false and raises DEC_FLAG_INVALID when
// it is signalling.
inline bool equal(const Bid128& x, const Bid128& y, int* flags)
{
    if (isNan(x) || isNan(y)) {
        if (isSignalingNan(x) || isSignalingNan(y)) {
            *flags |= DEC_FLAG_INVALID;
        }
        return false;
    }
    if (x.high == y.high && x.low == y.low) {
        return true;
    }
    const bool xInfinite = isInfinity(x);
    const bool yInfinite = isInfinity(y);
    if (xInfinite || yInfinite) {
        return xInfinite && yInfinite && ((x.high ^ y.high) & k_SIGN) == 0;
    }
    const Finite a = readFinite(x);
    const Finite b = readFinite(y);
    if (a.zero || b.zero) {
        return a.zero && b.zero;
    }
    if (a.negative != b.negative) {
        return false;
    }
    const Finite& large = a.exponent >= b.exponent ? a : b;
    const Finite& small = a.exponent >= b.exponent ? b : a;
    const int d = large.exponent - small.exponent;
    if (d == 0) {
        return compareWords<2>(a.coefficient, b.coefficient) == 0;
    }
    if (d > 33) {
        return false;
    }
    return compareScaled(large.coefficient, d, small.coefficient) == 0;
}

inline bool unordered(const Bid128& x, const Bid128& y, int* flags)
{
    if (isNan(x) || isNan(y)) {
        if (isSignalingNan(x) || isSignalingNan(y)) {
            *flags |= DEC_FLAG_INVALID;
        }
        return true;
    }
    return false;
}

// Answers for e_LESS, e_EQUAL, e_GREATER and e_UNORDERED as bits 0 to 3.
enum Answers : unsigned {
    k_GREATER = 0x4,
    k_GREATER_EQUAL = 0x6,
    k_GREATER_UNORDERED = 0xC,
    k_LESS = 0x1,
    k_LESS_EQUAL = 0x3,
    k_LESS_UNORDERED = 0x9,
    k_NOT_GREATER = 0xB,
    k_NOT_LESS = 0xE
};

inline int answer(unsigned answers, Outcome outcome)
{
    return static_cast<int>((answers >> outcome) & 1u);
}

}  // namespace

int bid128QuietEqual(Bid128 x, Bid128 y, int* flags) { return equal(x, y, flags) ? 1 : 0; }
int bid128QuietNotEqual(Bid128 x, Bid128 y, int* flags) { return equal(x, y, flags) ? 0 : 1; }

int bid128QuietGreater(Bid128 x, Bid128 y, int* flags) { return answer(k_GREATER, order(x, y, flags, false)); }
int bid128QuietGreaterEqual(Bid128 x, Bid128 y, int* flags)
{
    return answer(k_GREATER_EQUAL, order(x, y, flags, false));
}
int bid128QuietGreaterUnordered(Bid128 x, Bid128 y, int* flags)
{
    return answer(k_GREATER_UNORDERED, order(x, y, flags, false));
}
int bid128QuietLess(Bid128 x, Bid128 y, int* flags) { return answer(k_LESS, order(x, y, flags, false)); }
int bid128QuietLessEqual(Bid128 x, Bid128 y, int* flags) { return answer(k_LESS_EQUAL, order(x, y, flags, false)); }
int bid128QuietLessUnordered(Bid128 x, Bid128 y, int* flags)
{
    return answer(k_LESS_UNORDERED, order(x, y, flags, false));
}
int bid128QuietNotGreater(Bid128 x, Bid128 y, int* flags)
{
    return answer(k_NOT_GREATER, order(x, y, flags, false));
}
int bid128QuietNotLess(Bid128 x, Bid128 y, int* flags) { return answer(k_NOT_LESS, order(x, y, flags, false)); }
int bid128QuietOrdered(Bid128 x, Bid128 y, int* flags) { return unordered(x, y, flags) ? 0 : 1; }
int bid128QuietUnordered(Bid128 x, Bid128 y, int* flags) { return unordered(x, y, flags) ? 1 : 0; }

int bid128SignalingGreater(Bid128 x, Bid128 y, int* flags) { return answer(k_GREATER, order(x, y, flags, true)); }
int bid128SignalingGreaterEqual(Bid128 x, Bid128 y, int* flags)
{
    return answer(k_GREATER_EQUAL, order(x, y, flags, true));
}
int bid128SignalingGreaterUnordered(Bid128 x, Bid128 y, int* flags)
{
    return answer(k_GREATER_UNORDERED, order(x, y, flags, true));
}
int bid128SignalingLess(Bid128 x, Bid128 y, int* flags) { return answer(k_LESS, order(x, y, flags, true)); }
int bid128SignalingLessEqual(Bid128 x, Bid128 y, int* flags)
{
    return answer(k_LESS_EQUAL, order(x, y, flags, true));
}
int bid128SignalingLessUnordered(Bid128 x, Bid128 y, int* flags)
{
    return answer(k_LESS_UNORDERED, order(x, y, flags, true));
}
int bid128SignalingNotGreater(Bid128 x, Bid128 y, int* flags)
{
    return answer(k_NOT_GREATER, order(x, y, flags, true));
}
int bid128SignalingNotLess(Bid128 x, Bid128 y, int* flags) { return answer(k_NOT_LESS, order(x, y, flags, true)); }

}  // namespace foundation
