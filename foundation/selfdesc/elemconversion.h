#ifndef FOUNDATION_SELFDESC_ELEMCONVERSION_H
#define FOUNDATION_SELFDESC_ELEMCONVERSION_H

// Reading one self-describing value, given by its address and element type,
// as a plain value of another type. Each conversion returns 0 and writes the
// destination, or returns non-zero (an unsupported source type, or text
// that does not parse); after a failure the destination may have been
// written and must not be used. A failure is reported only by the result.
//
// Unset values travel: an unset source gives the target's unset value where
// the target has one (INT -2147483648, INT64 its least value, FLOAT and
// DOUBLE their unset bit patterns, DATE 0001-01-01, TIME 24:00:00.000000,
// DATETIME both, STRING empty). Every conversion is defined for every
// input: floating-point values are range-checked before they become
// integers.
//
// Text sources read as follows:
//  - BOOL, DATE, DATETIME, TIME: one token (leading white space skipped, the
//    token ends at the next white space); BOOL accepts "1", "0", "true" and
//    "false" in any letter case; the calendar types the fixed-millisecond
//    ISO 8601 form.
//  - INT: `strtol` in base 10, clamped to the 32-bit range.
//  - INT64: white space and comments ("/* */", "//" to the line end)
//    skipped, then a sign and decimal digits; a number past the 64-bit
//    range gives the nearest limit.
//  - FLOAT, DOUBLE: `strtod` (rounded to float for FLOAT).
// An empty text gives the target's unset value (false for BOOL, 0 for CHAR).
//
// The STRING target receives a number's text ("%.6g" for FLOAT and
// DOUBLE), the ISO 8601 text of a calendar value, the decimal layer's
// natural text of a DECIMAL64, and the one-line print form of an array or
// container; unset scalars give the empty text.
//
// The DATETZ, TIMETZ and DATETIMETZ sources convert only to STRING. The
// conversions to BOOL, INT and INT64 require a source address (VOID aside):
// a null one is an assertion failure at level "DBG".

#include <cstdint>
#include <string>

#include "foundation/time/date.h"
#include "foundation/time/datetime.h"
#include "foundation/time/timeofday.h"

namespace qvlink::foundation {
namespace selfdesc {

int convertToBool(bool* destination, const void* source, int sourceType);
int convertToChar(char* destination, const void* source, int sourceType);
int convertToInt(std::int32_t* destination, const void* source, int sourceType);
int convertToInt64(std::int64_t* destination, const void* source, int sourceType);
int convertToFloat(float* destination, const void* source, int sourceType);
int convertToDouble(double* destination, const void* source, int sourceType);
int convertToString(std::string* destination, const void* source, int sourceType);
int convertToDate(Date* destination, const void* source, int sourceType);
int convertToDatetime(Datetime* destination, const void* source, int sourceType);
int convertToTime(Time* destination, const void* source, int sourceType);

}  // namespace selfdesc
}  // namespace qvlink::foundation

#endif
