#ifndef FOUNDATION_DECIMAL_DECIMALFORMAT_H
#define FOUNDATION_DECIMAL_DECIMALFORMAT_H

// Text of a 32-, 64- or 128-bit decimal value in a caller's buffer, in
// scientific, fixed or natural style (natural: plain notation when the
// exponent is at most 0 and the adjusted exponent at least -6, scientific
// otherwise, showing exactly the stored digits). Each formatter returns the
// number of characters the text needs and writes the text, without a NUL,
// only when that many fit; otherwise the buffer is left untouched. Printed
// digits are rounded half away from zero whatever the rounding mode. No
// memory is allocated.

#include <cstdint>

#include "foundation/decimal/decimalvalue.h"

namespace qvlink::foundation {

enum DecimalFormatStyle : int { e_SCIENTIFIC = 0, e_FIXED = 1, e_NATURAL = 2 };

// Filled completely by each user; there are no defaults.
struct DecimalFormatConfig {
    int d_precision;             // digits after the point (scientific: of the significand); negative counts as 6
    int d_style;                 // DecimalFormatStyle; any other value gives an empty body
    int d_showPositiveSign;      // non-zero: '+' before a value whose sign bit is clear
    const char* d_infinityText;  // NUL-terminated
    const char* d_quietNanText;
    const char* d_signalingNanText;
    char d_decimalPoint;
    char d_exponentChar;
};

// The whole text: '-' for a set sign bit (negative zeros and NaNs too), else
// '+' when asked for, then the body. A text longer than INT_MAX writes
// nothing and returns INT_MAX.
int formatDecimal32(char* buffer, int length, Decimal_Type32 value, const DecimalFormatConfig& config);
int formatDecimal64(char* buffer, int length, Decimal_Type64 value, const DecimalFormatConfig& config);
int formatDecimal128(char* buffer, int length, const Decimal_Type128& value, const DecimalFormatConfig& config);

// The magnitude of a finite value in one style, same buffer contract. The
// scientific and fixed formatters print the value as stored (formatDecimal*
// normalizes it first). A scientific rounding that carries past the largest
// finite value prints the carried digits with the exponent one above the
// largest and sets ERANGE.
int formatScientific32(char* buffer, int length, Decimal_Type32 value, const DecimalFormatConfig& config);
int formatScientific64(char* buffer, int length, Decimal_Type64 value, const DecimalFormatConfig& config);
int formatScientific128(char* buffer, int length, const Decimal_Type128& value, const DecimalFormatConfig& config);
int formatFixed32(char* buffer, int length, Decimal_Type32 value, const DecimalFormatConfig& config);
int formatFixed64(char* buffer, int length, Decimal_Type64 value, const DecimalFormatConfig& config);
int formatFixed128(char* buffer, int length, const Decimal_Type128& value, const DecimalFormatConfig& config);
// A non-canonical finite encoding prints as the zero it reads as.
int formatNatural32(char* buffer, int length, Decimal_Type32 value, const DecimalFormatConfig& config);
int formatNatural64(char* buffer, int length, Decimal_Type64 value, const DecimalFormatConfig& config);
int formatNatural128(char* buffer, int length, const Decimal_Type128& value, const DecimalFormatConfig& config);

// The value with trailing zeros removed from its coefficient (as far as the
// largest exponent allows); every zero becomes +0 with exponent 0.
// Infinities and NaNs come back unchanged.
Decimal_Type32 normalize32(Decimal_Type32 value);
Decimal_Type64 normalize64(Decimal_Type64 value);
Decimal_Type128 normalize128(const Decimal_Type128& value);

// A normal or subnormal value with more than `precision` digits after the
// point rounded to that many, ties away from zero; any other value comes
// back unchanged.
Decimal_Type32 roundToPrecision32(Decimal_Type32 value, int precision);
Decimal_Type64 roundToPrecision64(Decimal_Type64 value, int precision);
Decimal_Type128 roundToPrecision128(const Decimal_Type128& value, int precision);

// The number of decimal digits of an unsigned coefficient, 1 for zero. The
// 128-bit coefficient is two words, low first.
int countDigits32(std::uint32_t coefficient);
int countDigits64(std::uint64_t coefficient);
int countDigits128(const std::uint64_t* coefficient);

// Writes the digits of `coefficient` at `begin`, most significant first, and
// returns their count. When the range is too short only the lowest digits
// are kept.
int writeDigits32(char* begin, char* end, std::uint32_t coefficient);
int writeDigits64(char* begin, char* end, std::uint64_t coefficient);
int writeDigits128(char* begin, char* end, const std::uint64_t* coefficient);

// Divide the value in place by ten, truncating, and return the remainder.
unsigned divideByTen32(std::uint32_t* value);
unsigned divideByTen64(std::uint64_t* value);
unsigned divideByTen128(std::uint64_t* value);  // two words, low first

// Copies [begin, end) to the buffer when it fits in `length` (a negative
// length copies nothing) and returns its size (INT_MAX at most) in every
// case.
int copyIfFits(char* buffer, int length, const char* begin, const char* end);

}  // namespace qvlink::foundation

#endif
