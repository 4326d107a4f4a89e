#ifndef FOUNDATION_TIME_ISOTEXTUTIL_H
#define FOUNDATION_TIME_ISOTEXTUTIL_H

// The pieces shared by the two ISO 8601 text forms of the calendar values,
// the general one (iso8601.h) and the fixed-millisecond one
// (iso8601millisecondutil.h): a builder that writes dates, times and zone
// designators, and parsers of dates, times and datetimes with an optional
// zone designator. Where the two forms differ, an `IsoTextFormat` (writing)
// or an `IsoTextSyntax` (reading) says how.

#include <cstdint>

#include "foundation/time/date.h"
#include "foundation/time/datetime.h"
#include "foundation/time/timeofday.h"

namespace qvlink::foundation {

// How a text is written.
struct IsoTextFormat {
    int fractionDigits;   // 0 to 6, truncated; none and no decimal sign for 0
    char decimalSign;     // '.' or ','
    bool zoneColon;       // +hh:mm rather than +hhmm
    bool utcAsZ;          // "Z" for a zero offset
    bool nullTerminated;  // a null after a text shorter than the buffer
};

// A text being built, at most 32 characters.
class IsoTextBuilder {
  public:
    explicit IsoTextBuilder(const IsoTextFormat& format)
    : d_format(format)
    {
    }

    void put(char c) { d_text[d_size++] = c; }

    // `value` as exactly `width` decimal digits, by repeated division from
    // the right.
    void putDigits(std::int64_t value, int width);

    // YYYY-MM-DD.
    void putDate(const Date& date);

    // hh:mm:ss, then the decimal sign and the fraction digits of the format.
    void putTime(std::int64_t microsecondsOfDay);

    // The date, "T" and the time.
    void putDatetime(const Datetime& datetime);

    // The zone designator of `offset` minutes.
    void putZone(int offset);

    // Writes the first `length` characters of the text at most (nothing for
    // a null `buffer` or a `length` below 1), and a null after the text when
    // the format asks for one and the buffer has room for it. Returns the
    // length of the whole text.
    int copyTo(char* buffer, int length) const;

  private:
    IsoTextFormat d_format;
    char d_text[40];
    int d_size = 0;
};

// What a parser accepts.
struct IsoTextSyntax {
    // The fraction digits that count, zero-filled on the right; further
    // digits are skipped. They are rounded half up to `fractionDigitsKept`
    // digits (6 for microseconds, 3 for milliseconds).
    int fractionDigitsRead;
    int fractionDigitsKept;
    bool commaDecimalSign;   // "," as well as "." before the fraction
    bool lowerCaseT;         // "t" as well as "T" between date and time
    bool zoneColonRequired;  // +hh:mm only, not +hhmm
    // 24:00:00 in a datetime only with no offset or a zero one (a time
    // always needs that).
    bool datetimeHour24NeedsZeroOffset;
};

struct IsoTextParser {
    // Each parses the whole of `text` (`length` characters) and returns false
    // on any error, leaving its results untouched. The zone designator is
    // optional; its offset is 0 when there is none.

    // A date; the zone designator is checked.
    static bool parseDate(const char* text, int length, const IsoTextSyntax& syntax, Date* date,
                          int* offset);

    // A time; a leap second and a fraction rounded up to a whole second move
    // it on by one second.
    static bool parseTime(const char* text, int length, const IsoTextSyntax& syntax, Time* local,
                          int* offset);

    // A datetime; a leap second and a fraction rounded up to a whole second
    // move it on by one second, and fails when that passes
    // 9999-12-31T23:59:59.999999.
    static bool parseDatetime(const char* text, int length, const IsoTextSyntax& syntax,
                              Datetime* local, int* offset);

    // A time moved by minus the offset of its zone designator.
    static bool parseUtcTime(const char* text, int length, const IsoTextSyntax& syntax,
                             Time* result);

    // A datetime converted to UTC; fails when that falls outside
    // 0001-01-01T00:00:00 to 9999-12-31T23:59:59.999999.
    static bool parseUtcDatetime(const char* text, int length, const IsoTextSyntax& syntax,
                                 Datetime* result);
};

}  // namespace qvlink::foundation

#endif
