#ifndef FOUNDATION_DECIMAL_DECIMALTEXTOUTPUT_H
#define FOUNDATION_DECIMAL_DECIMALTEXTOUTPUT_H

// Decimal values as exact scientific text: a sign that is always there,
// the coefficient as an integer without leading zeros, "E", an exponent
// sign that is always there and the exponent; a NUL ends the text. Nothing
// is rounded or normalised, so the members of a cohort print apart
// ("+15E-1", "+150E-2") and the parsers read every text back to the same
// encoding. A zero, and a coefficient that is not canonical, print as "0"
// with the encoding's exponent. Infinities print "+Inf" / "-Inf", NaNs
// "+NaN" / "-SNaN" and so on, without their payload.
//
// The caller's buffer holds at least 14, 23 or 42 bytes (a sign, 7, 16 or
// 34 digits, "E", a sign, 3, 3 or 4 exponent digits, the NUL). The flag
// word is part of the signature like every decimal routine's and is never
// read or written; the rounding mode is not read.

#include "foundation/decimal/decimalencoding.h"

namespace qvlink::foundation {

constexpr int DEC_BID32_STRING_SIZE = 14;
constexpr int DEC_BID64_STRING_SIZE = 23;
constexpr int DEC_BID128_STRING_SIZE = 42;

void bid32ToString(char* buffer, Bid32 x, int* flags);
void bid64ToString(char* buffer, Bid64 x, int* flags);
void bid128ToString(char* buffer, Bid128 x, int* flags);

}  // namespace qvlink::foundation

#endif
