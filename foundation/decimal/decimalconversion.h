#ifndef FOUNDATION_DECIMAL_DECIMALCONVERSION_H
#define FOUNDATION_DECIMAL_DECIMALCONVERSION_H

// Conversions into the decimal encodings: from machine integers, and
// between the three widths.
//
// Integers. A magnitude below 10^p (p = 7, 16, 34 digits) becomes the
// coefficient with exponent 0 and the integer's sign; 0 gives +0E0, never
// -0. A longer magnitude is rounded once to p digits under the calling
// thread's `decimalRoundingMode`, its exponent being the number of digits
// removed (plus one after a carry), and DEC_FLAG_INEXACT is raised when a
// removed digit was not zero. Only the routines that can round take a flag
// word; the 64-bit results of 32-bit integers and every 128-bit result are
// always exact. The magnitude of the most negative integer is taken as
// unsigned.
//
// Widths. Widening is exact and keeps the quantum (1.20 stays 1.20); a
// non-canonical finite operand reads as a zero with its exponent; an
// infinity becomes the canonical one; a NaN keeps its sign, loses the
// signalling bit (DEC_FLAG_INVALID when it had it) and has its payload
// multiplied by 10^9 (32 to 64) or 10^18 (64 to 128). Narrowing rounds the
// value once to the narrow format under `decimalRoundingMode`: a result
// that dropped digits has exactly p of them; a value below the smallest
// normal magnitude before rounding is tiny and raises DEC_FLAG_UNDERFLOW
// with DEC_FLAG_INEXACT when it is inexact; a value beyond the largest
// finite one overflows (DEC_FLAG_OVERFLOW | DEC_FLAG_INEXACT) to infinity
// or the largest finite magnitude by the mode. A zero keeps its sign, its
// exponent clamped into the narrow range. A NaN payload is divided by 10^9
// or 10^18 (the remainder dropped, no flag); a signalling NaN comes out
// quiet with DEC_FLAG_INVALID.
//
// Flags are only ORed into `*flags`. A value of at most p digits whose
// exponent lies below the narrow range is rounded by the full pack, which
// also reads DEC_FLAG_INEXACT present on entry (see decimalpacking.h).

#include "foundation/decimal/decimalencoding.h"

#include <cstdint>

namespace qvlink::foundation {

Bid32 bid32FromInt32(std::int32_t value, int* flags);
Bid32 bid32FromUint32(std::uint32_t value, int* flags);
Bid32 bid32FromInt64(std::int64_t value, int* flags);
Bid32 bid32FromUint64(std::uint64_t value, int* flags);
Bid64 bid64FromInt32(std::int32_t value);
Bid64 bid64FromUint32(std::uint32_t value);
Bid64 bid64FromInt64(std::int64_t value, int* flags);
Bid64 bid64FromUint64(std::uint64_t value, int* flags);
// The 128-bit forms write `*result` and return `result`.
Bid128* bid128FromInt32(Bid128* result, std::int32_t value);
Bid128* bid128FromUint32(Bid128* result, std::uint32_t value);
Bid128* bid128FromInt64(Bid128* result, std::int64_t value);
Bid128* bid128FromUint64(Bid128* result, std::uint64_t value);

Bid64 bid32ToBid64(Bid32 x, int* flags);
// Writes `*result` and returns `result`.
Bid128* bid64ToBid128(Bid128* result, Bid64 x, int* flags);
Bid32 bid64ToBid32(Bid64 x, int* flags);
Bid64 bid128ToBid64(const Bid128* x, int* flags);

}  // namespace qvlink::foundation

#endif
