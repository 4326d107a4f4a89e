#ifndef FOUNDATION_DECIMAL_DECIMALTOTALORDER_H
#define FOUNDATION_DECIMAL_DECIMALTOTALORDER_H

// The total order of decimal encodings, the same order on magnitudes, and
// the same-quantum test, in the three widths. They answer 1 or 0, take no
// flag word and raise nothing (signalling NaNs included).
//
// TotalOrder(x, y) is 1 when x orders at or below y in:
//   -NaN (by payload, largest first; quiet below signalling) < -infinity
//   < negative finite < -0 < +0 < positive finite < +infinity
//   < +NaN (signalling below quiet; by payload, smallest first)
// with equal values of different exponents ordered by exponent (the
// smaller first for positive operands, the larger for negative ones).
// Non-canonical coefficients and payloads read as zero, an infinity is its
// sign alone, so two encodings of one value order at or below each other
// both ways.
// TotalOrderMag(x, y) is TotalOrder of x and y with their sign bits
// cleared. SameQuantum(x, y) is 1 when both are NaNs, both infinities, or
// both finite with equal exponent fields (of the form each is encoded in).

#include "foundation/decimal/decimalencoding.h"

namespace qvlink::foundation {

int bid32TotalOrder(Bid32 x, Bid32 y);
int bid32TotalOrderMag(Bid32 x, Bid32 y);
int bid32SameQuantum(Bid32 x, Bid32 y);

int bid64TotalOrder(Bid64 x, Bid64 y);
int bid64TotalOrderMag(Bid64 x, Bid64 y);
int bid64SameQuantum(Bid64 x, Bid64 y);

int bid128TotalOrder(const Bid128* x, const Bid128* y);
int bid128TotalOrderMag(const Bid128* x, const Bid128* y);
int bid128SameQuantum(const Bid128* x, const Bid128* y);

}  // namespace qvlink::foundation

#endif
