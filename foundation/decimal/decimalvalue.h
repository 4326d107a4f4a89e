#ifndef FOUNDATION_DECIMAL_DECIMALVALUE_H
#define FOUNDATION_DECIMAL_DECIMALVALUE_H

// The decimal value types through which the rest of the system holds
// decimal numbers, construction of a 64-bit value from an integer
// significand and a power of ten, the makers of infinities and quiet NaNs,
// and the mapping of a value to a floating-point category and to its sign,
// coefficient and exponent.
//
// The layer reports through the thread's `errno`: after a decimal routine
// whose flags it looks at, DEC_FLAG_INVALID sets EDOM; otherwise overflow,
// underflow or division by zero set ERANGE; inexact alone leaves `errno`
// unchanged. `errno` is never cleared.

#include <cstdint>

#include "foundation/decimal/decimalencoding.h"

namespace qvlink::foundation {

// One encoding word each (two words, low first, for 128 bits). Every bit
// pattern is a value, canonical or not; nothing here repairs an encoding.
struct Decimal_Type32 {
    Bid32 d_value;
};

struct Decimal_Type64 {
    Bid64 d_value;
};

struct Decimal_Type128 {
    Bid128 d_value;
};

// Floating-point categories. The values are fixed (callers compare against
// them by value, a category of 2 meaning NaN); they are not the C library's
// FP_* macros.
enum DecimalCategory : int {
    DEC_CATEGORY_NAN = 2,
    DEC_CATEGORY_INFINITE = 1,
    DEC_CATEGORY_ZERO = 0,
    DEC_CATEGORY_NORMAL = -1,
    DEC_CATEGORY_SUBNORMAL = -2
};

// The 64-bit value nearest to significand x 10^exponent. Exact when
// |significand| < 10^16 and -398 <= exponent <= 369. An exponent of 385 or
// more gives a signed infinity for a non-zero significand and +0 with
// exponent 369 for zero; an exponent of -422 or less gives +0 with exponent
// -398 for a significand of 0 or more and -0 with exponent 0 for a negative
// one; in both ranges a non-zero significand sets ERANGE. Everything else
// is rounded under the thread's rounding mode, overflow and underflow
// setting ERANGE.
Decimal_Type64 makeDecimal64(std::int64_t significand, int exponent);

// Positive infinity and the positive quiet NaN with payload 0, as the text
// conversions of "INF" and "NaN" give them; `errno` is left unchanged.
Decimal_Type32 makeInfinity32();
Decimal_Type64 makeInfinity64();
Decimal_Type128 makeInfinity128();
Decimal_Type32 makeQuietNaN32();
Decimal_Type64 makeQuietNaN64();
Decimal_Type128 makeQuietNaN128();

// Negative infinity when `negative`, else positive infinity.
Decimal_Type64 makeSignedInfinity64(bool negative);

// The category of an IEEE class code (0 signalingNaN .. 9 positiveInfinity);
// a code outside 0..9 is DEC_CATEGORY_NORMAL.
int categoryOfClass(int classCode);

// The category of a value: a non-canonical finite encoding is a zero.
int classify32(Decimal_Type32 value);
int classify64(Decimal_Type64 value);
int classify128(const Decimal_Type128& value);

// Store the sign (+1 or -1 from the sign bit, for every value), the stored
// coefficient field (canonical or not) and the exponent, and return the
// category. Exponents have the bias removed, except for infinities and NaNs
// (and, for 128 bits, every encoding whose two bits after the sign are 11),
// whose raw exponent field is stored. The 128-bit coefficient is two words,
// low first.
int decompose32(int* sign, std::uint32_t* coefficient, int* exponent, Decimal_Type32 value);
int decompose64(int* sign, std::uint64_t* coefficient, int* exponent, Decimal_Type64 value);
int decompose128(int* sign, std::uint64_t* coefficient, int* exponent, const Decimal_Type128& value);

// Sets `errno` from a decimal flag word: EDOM for DEC_FLAG_INVALID, else
// ERANGE for overflow, underflow or division by zero; nothing otherwise.
void setErrnoFromDecimalFlags(int flags);

}  // namespace qvlink::foundation

#endif
