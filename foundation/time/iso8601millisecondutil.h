#ifndef FOUNDATION_TIME_ISO8601MILLISECONDUTIL_H
#define FOUNDATION_TIME_ISO8601MILLISECONDUTIL_H

// The fixed-millisecond ISO 8601 form in which self-describing data converts
// its values to and from text: YYYY-MM-DD, hh:mm:ss.mmm (always three
// fraction digits) and YYYY-MM-DDThh:mm:ss.mmm, with a zone designator
// +hh:mm for the types that carry one.
//
// Parsing is stricter than the general form: "." only before the fraction,
// an upper-case "T", and a colon in the zone designator.

#include "foundation/time/date.h"
#include "foundation/time/datetime.h"
#include "foundation/time/datetimetz.h"
#include "foundation/time/timeofday.h"

namespace qvlink::foundation {

struct Iso8601MillisecondUtil {
    // The lengths of the texts.
    static constexpr int k_DATE_LENGTH = 10;
    static constexpr int k_DATETZ_LENGTH = 16;
    static constexpr int k_TIME_LENGTH = 12;
    static constexpr int k_TIMETZ_LENGTH = 18;
    static constexpr int k_DATETIME_LENGTH = 23;
    static constexpr int k_DATETIMETZ_LENGTH = 29;

    // Each writes at most `length` characters of the text, with no
    // terminating null, and returns the length of the whole text.
    static int generate(char* buffer, int length, const Date& value);
    static int generate(char* buffer, int length, const DateTz& value);
    static int generate(char* buffer, int length, const Time& value);
    static int generate(char* buffer, int length, const TimeTz& value);
    static int generate(char* buffer, int length, const Datetime& value);
    static int generate(char* buffer, int length, const DatetimeTz& value);

    // Each parses the whole of `text` and returns 0, or -1 without touching
    // `result`. A zone designator after a date is checked and ignored; a time
    // is moved by minus its offset and a datetime converted to UTC.
    static int parse(Date* result, const char* text, int length);
    static int parse(Time* result, const char* text, int length);
    static int parse(Datetime* result, const char* text, int length);
};

}  // namespace qvlink::foundation

#endif
