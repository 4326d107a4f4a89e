#ifndef TESTS_FOUNDATION_DECIMAL_FMA_TESTUTIL_H
#define TESTS_FOUNDATION_DECIMAL_FMA_TESTUTIL_H

// The rounding indicators as one value, for the fused multiply-add tests.

#include "foundation/decimal/decimalencoding.h"

#include <gtest/gtest.h>

namespace decimal_test {

enum Indicator { e_EXACT, e_MIDPOINT_UP, e_MIDPOINT_DOWN, e_INEXACT_DOWN, e_INEXACT_UP };

// The one indicator set (at most one may be).
inline Indicator indicatorOf(const qvlink::foundation::RoundingIndicators& r)
{
    EXPECT_LE(r.midpointRoundedUp + r.midpointRoundedDown + r.inexactRoundedDown + r.inexactRoundedUp, 1);
    return r.midpointRoundedUp     ? e_MIDPOINT_UP
           : r.midpointRoundedDown ? e_MIDPOINT_DOWN
           : r.inexactRoundedDown  ? e_INEXACT_DOWN
           : r.inexactRoundedUp    ? e_INEXACT_UP
                                   : e_EXACT;
}

}  // namespace decimal_test

#endif
