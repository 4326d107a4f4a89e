/*
 * Turns calendar values into ISO 8601 text and back by choosing settings for the shared text
 * builder and parser. Generating translates the option word into a format, appends the local value
 * and then the zone, and copies the finished text out in one step. Parsing passes one fixed syntax
 * to every overload; the target type decides whether the offset is dropped, kept beside the local
 * value or applied to reach UTC.
 */
#include "foundation/time/iso8601.h"

#include "foundation/system/assert.h"
#include "foundation/time/isotextutil.h"

namespace qvlink::foundation {

namespace {

// "." or "," before a fraction of any length, "T" or "t", +hhmm or +hh:mm,
// and 24:00:00 only with a zero offset in every type.
constexpr IsoTextSyntax k_ISO8601_SYNTAX = {
    .fractionDigitsRead = 10,
    .fractionDigitsKept = 6,
    .commaDecimalSign = true,
    .lowerCaseT = true,
    .zoneColonRequired = false,
    .datetimeHour24NeedsZeroOffset = true,
};

IsoTextFormat formatOf(const Iso8601Options& options)
{
    // The colon bit is stored as an omission and so is inverted here. The default word 3 gives
    // three digits after ".", a colon in the zone and a numeric zero offset.
    return IsoTextFormat{
        .fractionDigits = options.fractionalSecondPrecision(),
        .decimalSign = options.useCommaForDecimalSign() ? ',' : '.',
        .zoneColon = !options.omitColonInZoneDesignator(),
        .utcAsZ = options.utcAsZ(),
        .nullTerminated = true,
    };
}

}  // namespace

// --- Iso8601Options ---

void Iso8601Options::setFractionalSecondPrecision(int precision)
{
    // The value is ORed in unshifted, so a number outside the three-bit field would spill into the
    // flag bits above it.
    QV_ASSERT_OPT(precision >= 0 && precision <= 6);
    d_word = (d_word & ~k_PRECISION_MASK) | static_cast<std::uint32_t>(precision);
}

void Iso8601Options::setUtcAsZ(bool value)
{
    d_word = value ? (d_word | k_UTC_AS_Z) : (d_word & ~k_UTC_AS_Z);
}

int Iso8601Options::fractionalSecondPrecision() const
{
    const int precision = static_cast<int>(d_word & k_PRECISION_MASK);
    // A word given to the constructor is not checked and can hold 7 in these bits; it reads as 6,
    // the microsecond resolution of the values.
    return precision > 6 ? 6 : precision;
}

// --- Iso8601Generator ---

int Iso8601Generator::generate(char* buffer, int length, const DateTz& value,
                               const Iso8601Options& options)
{
    // The builder collects the text in call order, so the zone has to be put last; the caller's
    // length matters only in copyTo.
    IsoTextBuilder text(formatOf(options));
    text.putDate(value.localDate());
    text.putZone(value.offset());
    return text.copyTo(buffer, length);
}

int Iso8601Generator::generate(char* buffer, int length, const TimeTz& value,
                               const Iso8601Options& options)
{
    IsoTextBuilder text(formatOf(options));
    text.putTime(value.localTime().microsecondsOfDay());
    text.putZone(value.offset());
    return text.copyTo(buffer, length);
}

int Iso8601Generator::generate(char* buffer, int length, const DatetimeTz& value,
                               const Iso8601Options& options)
{
    IsoTextBuilder text(formatOf(options));
    text.putDatetime(value.localDatetime());
    text.putZone(value.offset());
    return text.copyTo(buffer, length);
}

// --- Iso8601Parser ---

int Iso8601Parser::parse(Date* result, const char* text, int length)
{
    int offset = 0;  // checked and ignored
    return IsoTextParser::parseDate(text, length, k_ISO8601_SYNTAX, result, &offset) ? 0 : -1;
}

int Iso8601Parser::parse(DateTz* result, const char* text, int length)
{
    // Parsed into locals first, so that a failure returns with the caller's object unchanged.
    Date date;
    int offset = 0;
    if (!IsoTextParser::parseDate(text, length, k_ISO8601_SYNTAX, &date, &offset)) {
        return -1;
    }
    *result = DateTz(date, offset);
    return 0;
}

int Iso8601Parser::parse(Time* result, const char* text, int length)
{
    // The offset is applied rather than returned: "12:00:00+02:00" gives 10:00:00 here, while the
    // TimeTz overload keeps 12:00:00 with an offset of 120.
    return IsoTextParser::parseUtcTime(text, length, k_ISO8601_SYNTAX, result) ? 0 : -1;
}

int Iso8601Parser::parse(TimeTz* result, const char* text, int length)
{
    Time time;
    int offset = 0;
    if (!IsoTextParser::parseTime(text, length, k_ISO8601_SYNTAX, &time, &offset)) {
        return -1;
    }
    *result = TimeTz(time, offset);
    return 0;
}

int Iso8601Parser::parse(Datetime* result, const char* text, int length)
{
    return IsoTextParser::parseUtcDatetime(text, length, k_ISO8601_SYNTAX, result) ? 0 : -1;
}

int Iso8601Parser::parse(DatetimeTz* result, const char* text, int length)
{
    Datetime local;
    int offset = 0;
    // The local value is kept as written, with no move to UTC, so generating from the result gives
    // the same local time and offset again.
    if (!IsoTextParser::parseDatetime(text, length, k_ISO8601_SYNTAX, &local, &offset)) {
        return -1;
    }
    *result = DatetimeTz(local, offset);
    return 0;
}

}  // namespace qvlink::foundation
