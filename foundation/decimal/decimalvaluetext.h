#ifndef FOUNDATION_DECIMAL_DECIMALVALUETEXT_H
#define FOUNDATION_DECIMAL_DECIMALVALUETEXT_H

// The 64-bit decimal value read from text, as the codecs read it: the text
// conversion of the decimal layer under the thread's rounding mode, with
// a NaN result refused unless the text spells a NaN.

#include <string_view>

#include "foundation/decimal/decimalvalue.h"

namespace qvlink::foundation {

// Parses the NUL-terminated text. An overflow or underflow sets `errno` to
// ERANGE. When the value is a NaN although the text is not exactly "nan"
// or "snan" (letters in any case), the text was not a number: -1 and the
// result untouched. Otherwise the value is stored and 0 returned.
int parseDecimal64Text(Decimal_Type64* result, const char* text);

// The same on the characters of `text`; a text holding a NUL byte is not a
// number (-1).
int parseDecimal64Text(Decimal_Type64* result, std::string_view text);

}  // namespace qvlink::foundation

#endif
