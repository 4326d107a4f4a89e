#ifndef FOUNDATION_TIME_ISO8601_H
#define FOUNDATION_TIME_ISO8601_H

// ISO 8601 text of the calendar values, with configurable fraction digits
// and zone designator: the form of XML and JSON values and of values set
// from strings.
//
// Generated: YYYY-MM-DD, hh:mm:ss[.f...] and YYYY-MM-DDThh:mm:ss[.f...],
// each followed by a zone designator (+hh:mm, or "Z" for a zero offset when
// asked for). Parsed: the same forms with "." or "," before a fraction of
// any length (rounded to microseconds), "T" or "t" between date and time,
// and an optional zone designator "Z", "z", +hhmm or +hh:mm.

#include <cstdint>

#include "foundation/time/date.h"
#include "foundation/time/datetime.h"
#include "foundation/time/datetimetz.h"
#include "foundation/time/timeofday.h"

namespace qvlink::foundation {

// One word of settings: bits 0 to 2 the number of fraction digits written
// (0 to 6), bit 3 the zone designator without its colon, bit 4 a comma
// before the fraction, bit 5 "Z" for a zero offset. The default is 3.
class Iso8601Options {
  public:
    static constexpr std::uint32_t k_PRECISION_MASK = 0x07;
    static constexpr std::uint32_t k_OMIT_COLON_IN_ZONE = 0x08;
    static constexpr std::uint32_t k_USE_COMMA = 0x10;
    static constexpr std::uint32_t k_UTC_AS_Z = 0x20;

    Iso8601Options() = default;
    explicit Iso8601Options(std::uint32_t word)
    : d_word(word)
    {
    }

    // Replaces bits 0 to 2; `precision` lies in 0..6.
    void setFractionalSecondPrecision(int precision);

    // Sets or clears bit 5.
    void setUtcAsZ(bool value);

    std::uint32_t word() const { return d_word; }

    // The fraction digits written: bits 0 to 2, at most 6.
    int fractionalSecondPrecision() const;
    bool omitColonInZoneDesignator() const { return (d_word & k_OMIT_COLON_IN_ZONE) != 0; }
    bool useCommaForDecimalSign() const { return (d_word & k_USE_COMMA) != 0; }
    bool utcAsZ() const { return (d_word & k_UTC_AS_Z) != 0; }

  private:
    std::uint32_t d_word = 3;
};

struct Iso8601Generator {
    // The longest texts.
    static constexpr int k_DATETZ_MAX_LENGTH = 16;
    static constexpr int k_TIMETZ_MAX_LENGTH = 21;
    static constexpr int k_DATETIMETZ_MAX_LENGTH = 32;

    // Writes the text of `value` and returns its length. When the text is not
    // shorter than `length`, only its first `length` characters are written
    // and no terminating null; otherwise the text and a null.
    static int generate(char* buffer, int length, const DateTz& value,
                        const Iso8601Options& options = Iso8601Options());
    static int generate(char* buffer, int length, const TimeTz& value,
                        const Iso8601Options& options = Iso8601Options());
    static int generate(char* buffer, int length, const DatetimeTz& value,
                        const Iso8601Options& options = Iso8601Options());
};

struct Iso8601Parser {
    // Each parses the whole of `text` (`length` characters) and returns 0, or
    // -1 without touching `result`.

    // A date; a zone designator after it is checked and ignored.
    static int parse(Date* result, const char* text, int length);

    // A date and its zone designator (offset 0 when there is none).
    static int parse(DateTz* result, const char* text, int length);

    // A time; a non-zero offset is removed by moving the time, so the result
    // is UTC.
    static int parse(Time* result, const char* text, int length);

    // A time and its zone designator.
    static int parse(TimeTz* result, const char* text, int length);

    // A datetime converted to UTC; fails when that falls outside
    // 0001-01-01T00:00:00 to 9999-12-31T23:59:59.999999.
    static int parse(Datetime* result, const char* text, int length);

    // A datetime and its zone designator.
    static int parse(DatetimeTz* result, const char* text, int length);
};

}  // namespace qvlink::foundation

#endif
