#ifndef FOUNDATION_DECIMAL_DECIMALCLASSIFICATION_H
#define FOUNDATION_DECIMAL_DECIMALCLASSIFICATION_H

// Questions about one decimal value, the four sign operations and the
// makers of special values, in the three widths. None takes a flag word,
// raises anything (a signalling NaN operand included) or rounds, except
// that the NaN makers parse their text in the calling thread's rounding
// mode. Every bit pattern is an operand, read by the canonical rules: a
// coefficient above the format's largest (every large-form 128-bit finite
// encoding) is a zero with its sign and exponent; an infinity is its sign
// alone except for isCanonical.
//
//   IsSigned     the sign bit, for every encoding
//   IsNormal     non-zero canonical finite of magnitude >= 1E-95, 1E-383,
//                1E-6143 (the normal range)
//   IsSubnormal  non-zero canonical finite below the normal range
//   IsFinite     neither infinity nor NaN
//   IsZero       finite with a zero or non-canonical coefficient
//   IsInf        an infinity of either sign, whatever its lower bits
//   IsSignaling  a signalling NaN of either sign
//   IsCanonical  NaN: bits 24-20 / 56-50 / 56-46 clear and payload below
//                10^6 / 10^15 / 10^33; infinity: every bit below the
//                infinity pattern clear; finite: coefficient not above the
//                largest
//   IsNaN        a NaN of either kind and sign
//   Copy, Negate, Abs, CopySign: the operand with its sign bit kept,
//                inverted, cleared or taken from y; every other bit stays
//   Class        0 signalling NaN, 1 quiet NaN, 2 -infinity, 3 -normal,
//                4 -subnormal, 5 -zero, 6 +zero, 7 +subnormal, 8 +normal,
//                9 +infinity
//   Radix        10
//   Nan          a positive quiet NaN whose payload is the low bits (19-0,
//                49-0, 45-0 of the high word and the low word) of the
//                text parsed in its width; payload 0 for a null text
//   Inf          positive infinity
//
// 128-bit operands and results go through pointers; the operations that
// make a value write it to `result` and return `result`.

#include "foundation/decimal/decimalencoding.h"

namespace qvlink::foundation {

int bid32IsSigned(Bid32 x);
int bid32IsNormal(Bid32 x);
int bid32IsSubnormal(Bid32 x);
int bid32IsFinite(Bid32 x);
int bid32IsZero(Bid32 x);
int bid32IsInf(Bid32 x);
int bid32IsSignaling(Bid32 x);
int bid32IsCanonical(Bid32 x);
int bid32IsNaN(Bid32 x);
Bid32 bid32Copy(Bid32 x);
Bid32 bid32Negate(Bid32 x);
Bid32 bid32Abs(Bid32 x);
Bid32 bid32CopySign(Bid32 x, Bid32 y);
int bid32Class(Bid32 x);
int bid32Radix(Bid32 x);
Bid32 bid32Nan(const char* tag);
Bid32 bid32Inf();

int bid64IsSigned(Bid64 x);
int bid64IsNormal(Bid64 x);
int bid64IsSubnormal(Bid64 x);
int bid64IsFinite(Bid64 x);
int bid64IsZero(Bid64 x);
int bid64IsInf(Bid64 x);
int bid64IsSignaling(Bid64 x);
int bid64IsCanonical(Bid64 x);
int bid64IsNaN(Bid64 x);
Bid64 bid64Copy(Bid64 x);
Bid64 bid64Negate(Bid64 x);
Bid64 bid64Abs(Bid64 x);
Bid64 bid64CopySign(Bid64 x, Bid64 y);
int bid64Class(Bid64 x);
int bid64Radix(Bid64 x);
Bid64 bid64Nan(const char* tag);
Bid64 bid64Inf();

int bid128IsSigned(const Bid128* x);
int bid128IsNormal(const Bid128* x);
int bid128IsSubnormal(const Bid128* x);
int bid128IsFinite(const Bid128* x);
int bid128IsZero(const Bid128* x);
int bid128IsInf(const Bid128* x);
int bid128IsSignaling(const Bid128* x);
int bid128IsCanonical(const Bid128* x);
int bid128IsNaN(const Bid128* x);
Bid128* bid128Copy(Bid128* result, const Bid128* x);
Bid128* bid128Negate(Bid128* result, const Bid128* x);
Bid128* bid128Abs(Bid128* result, const Bid128* x);
Bid128* bid128CopySign(Bid128* result, const Bid128* x, const Bid128* y);
int bid128Class(const Bid128* x);
int bid128Radix(const Bid128* x);
Bid128* bid128Nan(Bid128* result, const char* tag);
Bid128* bid128Inf(Bid128* result);

}  // namespace qvlink::foundation

#endif
