#ifndef FOUNDATION_DECIMAL_DECIMALCOMPARISON_H
#define FOUNDATION_DECIMAL_DECIMALCOMPARISON_H

// The twenty comparison predicates on two decimals of one width (32, 64 or
// 128 bits), sixty routines in all. Each answers 1 or 0 for "x relation y"
// and may OR DEC_FLAG_INVALID (only that bit) into the caller's flag word: the quiet members when x or y is a signalling NaN,
// the signalling members whenever the outcome is unordered (any NaN). Zeros
// of either sign and any exponent are equal, members of one cohort are
// equal, infinities of one sign are equal whatever their other bits; a
// non-canonical coefficient reads as zero. They read no rounding mode.
//
//   predicate                  less equal greater unordered
//   QuietEqual                 0    1     0       0
//   QuietNotEqual              1    0     1       1
//   QuietGreater               0    0     1       0
//   QuietGreaterEqual          0    1     1       0
//   QuietGreaterUnordered      0    0     1       1
//   QuietLess                  1    0     0       0
//   QuietLessEqual             1    1     0       0
//   QuietLessUnordered         1    0     0       1
//   QuietNotGreater            1    1     0       1
//   QuietNotLess               0    1     1       1
//   QuietOrdered               1    1     1       0
//   QuietUnordered             0    0     0       1
// and the Signaling forms of Greater, GreaterEqual, GreaterUnordered, Less,
// LessEqual, LessUnordered, NotGreater and NotLess with the same answers.

#include "foundation/decimal/decimalencoding.h"

namespace qvlink::foundation {

int bid128QuietEqual(Bid128 x, Bid128 y, int* flags);
int bid128QuietNotEqual(Bid128 x, Bid128 y, int* flags);
int bid128QuietGreater(Bid128 x, Bid128 y, int* flags);
int bid128QuietGreaterEqual(Bid128 x, Bid128 y, int* flags);
int bid128QuietGreaterUnordered(Bid128 x, Bid128 y, int* flags);
int bid128QuietLess(Bid128 x, Bid128 y, int* flags);
int bid128QuietLessEqual(Bid128 x, Bid128 y, int* flags);
int bid128QuietLessUnordered(Bid128 x, Bid128 y, int* flags);
int bid128QuietNotGreater(Bid128 x, Bid128 y, int* flags);
int bid128QuietNotLess(Bid128 x, Bid128 y, int* flags);
int bid128QuietOrdered(Bid128 x, Bid128 y, int* flags);
int bid128QuietUnordered(Bid128 x, Bid128 y, int* flags);
int bid128SignalingGreater(Bid128 x, Bid128 y, int* flags);
int bid128SignalingGreaterEqual(Bid128 x, Bid128 y, int* flags);
int bid128SignalingGreaterUnordered(Bid128 x, Bid128 y, int* flags);
int bid128SignalingLess(Bid128 x, Bid128 y, int* flags);
int bid128SignalingLessEqual(Bid128 x, Bid128 y, int* flags);
int bid128SignalingLessUnordered(Bid128 x, Bid128 y, int* flags);
int bid128SignalingNotGreater(Bid128 x, Bid128 y, int* flags);
int bid128SignalingNotLess(Bid128 x, Bid128 y, int* flags);

int bid64QuietEqual(Bid64 x, Bid64 y, int* flags);
int bid64QuietNotEqual(Bid64 x, Bid64 y, int* flags);
int bid64QuietGreater(Bid64 x, Bid64 y, int* flags);
int bid64QuietGreaterEqual(Bid64 x, Bid64 y, int* flags);
int bid64QuietGreaterUnordered(Bid64 x, Bid64 y, int* flags);
int bid64QuietLess(Bid64 x, Bid64 y, int* flags);
int bid64QuietLessEqual(Bid64 x, Bid64 y, int* flags);
int bid64QuietLessUnordered(Bid64 x, Bid64 y, int* flags);
int bid64QuietNotGreater(Bid64 x, Bid64 y, int* flags);
int bid64QuietNotLess(Bid64 x, Bid64 y, int* flags);
int bid64QuietOrdered(Bid64 x, Bid64 y, int* flags);
int bid64QuietUnordered(Bid64 x, Bid64 y, int* flags);
int bid64SignalingGreater(Bid64 x, Bid64 y, int* flags);
int bid64SignalingGreaterEqual(Bid64 x, Bid64 y, int* flags);
int bid64SignalingGreaterUnordered(Bid64 x, Bid64 y, int* flags);
int bid64SignalingLess(Bid64 x, Bid64 y, int* flags);
int bid64SignalingLessEqual(Bid64 x, Bid64 y, int* flags);
int bid64SignalingLessUnordered(Bid64 x, Bid64 y, int* flags);
int bid64SignalingNotGreater(Bid64 x, Bid64 y, int* flags);
int bid64SignalingNotLess(Bid64 x, Bid64 y, int* flags);

int bid32QuietEqual(Bid32 x, Bid32 y, int* flags);
int bid32QuietNotEqual(Bid32 x, Bid32 y, int* flags);
int bid32QuietGreater(Bid32 x, Bid32 y, int* flags);
int bid32QuietGreaterEqual(Bid32 x, Bid32 y, int* flags);
int bid32QuietGreaterUnordered(Bid32 x, Bid32 y, int* flags);
int bid32QuietLess(Bid32 x, Bid32 y, int* flags);
int bid32QuietLessEqual(Bid32 x, Bid32 y, int* flags);
int bid32QuietLessUnordered(Bid32 x, Bid32 y, int* flags);
int bid32QuietNotGreater(Bid32 x, Bid32 y, int* flags);
int bid32QuietNotLess(Bid32 x, Bid32 y, int* flags);
int bid32QuietOrdered(Bid32 x, Bid32 y, int* flags);
int bid32QuietUnordered(Bid32 x, Bid32 y, int* flags);
int bid32SignalingGreater(Bid32 x, Bid32 y, int* flags);
int bid32SignalingGreaterEqual(Bid32 x, Bid32 y, int* flags);
int bid32SignalingGreaterUnordered(Bid32 x, Bid32 y, int* flags);
int bid32SignalingLess(Bid32 x, Bid32 y, int* flags);
int bid32SignalingLessEqual(Bid32 x, Bid32 y, int* flags);
int bid32SignalingLessUnordered(Bid32 x, Bid32 y, int* flags);
int bid32SignalingNotGreater(Bid32 x, Bid32 y, int* flags);
int bid32SignalingNotLess(Bid32 x, Bid32 y, int* flags);

}  // namespace qvlink::foundation

#endif
