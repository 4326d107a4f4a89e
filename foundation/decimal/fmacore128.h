#ifndef FOUNDATION_DECIMAL_FMACORE128_H
#define FOUNDATION_DECIMAL_FMACORE128_H

// x * y + z on three 128-bit decimals, exact until one rounding to 34
// digits in the calling thread's rounding mode. Beside the result it
// reports the rounding indicators of the nearest-even step against the
// exact value (the correction for the other modes does not change them),
// so that a caller can round the result again to fewer digits without a
// double rounding. All four are 0 for NaN and infinite results, a zero
// factor, an exact cancellation, an overflow to infinity in
// DEC_ROUND_NEAREST_EVEN and every exact result. Internal to the decimal
// code: the multiplication and fused multiply-add entry points call it.

#include "foundation/decimal/decimalencoding.h"

namespace qvlink::foundation {

Bid128 bid128FmaCore(Bid128 x, Bid128 y, Bid128 z, RoundingIndicators* indicators, int* flags);

}  // namespace qvlink::foundation

#endif
