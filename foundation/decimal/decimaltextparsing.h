#ifndef FOUNDATION_DECIMAL_DECIMALTEXTPARSING_H
#define FOUNDATION_DECIMAL_DECIMALTEXTPARSING_H

// Decimal values from NUL-terminated text, in the three widths. The text
// keeps its quantum: "1.50" is 150E-2, "0.0012" is 12E-4, "12E3" is 12E3;
// nothing is normalised. Accepted, after leading spaces and tabs:
//
//   [+|-] digits [. digits] [(E|e) [+|-] digits]    (a lone point is a zero)
//   inf, infinity, +inf, -infinity    (either case; the whole text)
//   snan... (anything may follow), optionally after one sign, digit or point
//
// Every other text is a quiet NaN ("nan" included), with the sign of the
// text where the width keeps it; NaNs have a zero payload and no text is
// refused in any other way. Coefficients longer than the precision (7, 16,
// 34 digits) are rounded in the calling thread's rounding mode, every
// dropped digit taking part; inexact, overflow and underflow are ORed into
// `*flags`, which is never cleared. A malformed text, a special word or a
// signalling NaN raises nothing. The rounding mode is read, never written.
//
// Where the widths differ:
//                                         32 / 64 bits        128 bits
//   null text                             +qNaN               +qNaN
//   bad character or second point after   NaN with the sign   +qNaN
//     the leading zeros, bad exponent part
//   characters after the exponent digits  NaN with the sign   ignored
//   exponent digits                       the value stops     at most 7
//                                         growing at 2^20     counted digits
//   overflow without an exponent part     as nearest-even     thread's mode
//   below the smallest exponent           rounded once to     thread's mode
//                                         nearest-even
// A second point directly after a leading zero, and a bad character right
// after the sign, give a NaN with the sign in every width.

#include "foundation/decimal/decimalencoding.h"

namespace qvlink::foundation {

Bid32 bid32FromString(const char* text, int* flags);
Bid64 bid64FromString(const char* text, int* flags);
Bid128 bid128FromString(const char* text, int* flags);

}  // namespace qvlink::foundation

#endif
