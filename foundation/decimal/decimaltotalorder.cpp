/*
 * Answers ordering and same-exponent questions from decoded fields, with one template body per
 * question instantiated for the three widths. The total order settles NaNs first, then signs,
 * infinities and zeros, so the magnitude comparison at the end meets only non-zero finite values
 * of one sign. The order on magnitudes clears both sign bits and runs that same path. No state is
 * kept between calls.
 */
#include "foundation/decimal/decimaltotalorder.h"

#include "foundation/decimal/decimalwidthtraits.h"

namespace qvlink::foundation {
namespace {

using namespace decimalwidth;

template <typename W>
inline int totalOrder(const typename W::Operand& x, const typename W::Operand& y)
{
    const auto a = W::decode(x);
    const auto b = W::decode(y);
    // The two NaN kinds are declared last in Kind, so one comparison catches both.
    const bool aNan = a.kind >= e_QUIET_NAN;
    const bool bNan = b.kind >= e_QUIET_NAN;
    if (aNan) {
        const bool aSignaling = a.kind == e_SIGNALING_NAN;
        const bool bSignaling = b.kind == e_SIGNALING_NAN;
        if (a.negative) {
            if (!bNan || !b.negative) {
                return 1;
            }
            // A negative quiet NaN orders below a negative signalling one;
            // then the larger payload first.
            if (aSignaling != bSignaling) {
                return bSignaling;
            }
            return W::compareCoefficients(a.coefficient, b.coefficient) >= 0;
        }
        if (!bNan || b.negative) {
            return 0;
        }
        if (aSignaling != bSignaling) {
            return aSignaling;
        }
        return W::compareCoefficients(a.coefficient, b.coefficient) <= 0;
    }
    if (bNan) {
        return !b.negative;
    }
    if (W::identical(x, y)) {
        return 1;
    }
    if (a.negative != b.negative) {
        return a.negative;
    }
    // One sign from here on.
    if (a.kind == e_INFINITY) {
        return a.negative || b.kind == e_INFINITY;
    }
    if (b.kind == e_INFINITY) {
        return !b.negative;
    }
    // Equal exponents can still meet here with different bits, because non-canonical coefficients
    // also decode as zero.
    if (a.zero && b.zero) {
        return a.exponent == b.exponent || (a.negative ? a.exponent > b.exponent : a.exponent < b.exponent);
    }
    if (a.zero || b.zero) {
        // A positive zero is the smaller operand, a negative zero the larger: x = -0 and y = -5
        // give true != true, so 0.
        return a.zero != a.negative;
    }
    // For 10E0 against 1E1 this scales the 1 by 10 and finds equality, so the exponents decide
    // below: x has the smaller one and the answer is 1.
    const int magnitude = compareMagnitudes<W>(a, b);
    if (magnitude != 0) {
        return a.negative ? magnitude > 0 : magnitude < 0;
    }
    return a.negative ? a.exponent >= b.exponent : a.exponent <= b.exponent;
}

template <typename W>
inline int totalOrderMag(const typename W::Operand& x, const typename W::Operand& y)
{
    return totalOrder<W>(W::withTop(x, W::top(x) & ~W::k_SIGN), W::withTop(y, W::top(y) & ~W::k_SIGN));
}

template <typename W>
inline int sameQuantum(const typename W::Operand& x, const typename W::Operand& y)
{
    const auto a = W::decode(x);
    const auto b = W::decode(y);
    // Kinds must be settled before exponents: decoding stores exponent 0 for NaNs and infinities,
    // which would otherwise match a finite value whose biased exponent is 0.
    if (a.kind >= e_QUIET_NAN || b.kind >= e_QUIET_NAN) {
        return a.kind >= e_QUIET_NAN && b.kind >= e_QUIET_NAN;
    }
    if (a.kind == e_INFINITY || b.kind == e_INFINITY) {
        return a.kind == b.kind;
    }
    return a.exponent == b.exponent;
}

}  // namespace

int bid32TotalOrder(Bid32 x, Bid32 y) { return totalOrder<Width32>(x, y); }
int bid32TotalOrderMag(Bid32 x, Bid32 y) { return totalOrderMag<Width32>(x, y); }
int bid32SameQuantum(Bid32 x, Bid32 y) { return sameQuantum<Width32>(x, y); }

int bid64TotalOrder(Bid64 x, Bid64 y) { return totalOrder<Width64>(x, y); }
int bid64TotalOrderMag(Bid64 x, Bid64 y) { return totalOrderMag<Width64>(x, y); }
int bid64SameQuantum(Bid64 x, Bid64 y) { return sameQuantum<Width64>(x, y); }

int bid128TotalOrder(const Bid128* x, const Bid128* y) { return totalOrder<Width128>(*x, *y); }
int bid128TotalOrderMag(const Bid128* x, const Bid128* y) { return totalOrderMag<Width128>(*x, *y); }
int bid128SameQuantum(const Bid128* x, const Bid128* y) { return sameQuantum<Width128>(*x, *y); }

}  // namespace qvlink::foundation
