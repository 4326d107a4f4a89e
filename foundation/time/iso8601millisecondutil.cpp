#include "foundation/time/iso8601millisecondutil.h"

#include "foundation/time/isotextutil.h"

namespace qvlink::foundation {

namespace {

// Whether a zero offset is written as "Z". Nothing in the system asks for it.
const bool k_USE_Z_FOR_UTC = false;

// Always three fraction digits after ".", the zone designator with its
// colon, and no terminating null.
constexpr IsoTextFormat k_FORMAT = {
    .fractionDigits = 3,
    .decimalSign = '.',
    .zoneColon = true,
    .utcAsZ = k_USE_Z_FOR_UTC,
    .nullTerminated = false,
};

// "." only, its first four digits rounded half up to milliseconds, an
// upper-case "T", +hh:mm only, and 24:00:00 with a non-zero offset refused
// for a time only.
constexpr IsoTextSyntax k_MILLISECOND_SYNTAX = {
    .fractionDigitsRead = 4,
    .fractionDigitsKept = 3,
    .commaDecimalSign = false,
    .lowerCaseT = false,
    .zoneColonRequired = true,
    .datetimeHour24NeedsZeroOffset = false,
};

}  // namespace

int Iso8601MillisecondUtil::generate(char* buffer, int length, const Date& value)
{
    IsoTextBuilder text(k_FORMAT);
    text.putDate(value);
    return text.copyTo(buffer, length);
}

int Iso8601MillisecondUtil::generate(char* buffer, int length, const DateTz& value)
{
    IsoTextBuilder text(k_FORMAT);
    text.putDate(value.localDate());
    text.putZone(value.offset());
    return text.copyTo(buffer, length);
}

int Iso8601MillisecondUtil::generate(char* buffer, int length, const Time& value)
{
    IsoTextBuilder text(k_FORMAT);
    text.putTime(value.microsecondsOfDay());
    return text.copyTo(buffer, length);
}

int Iso8601MillisecondUtil::generate(char* buffer, int length, const TimeTz& value)
{
    IsoTextBuilder text(k_FORMAT);
    text.putTime(value.localTime().microsecondsOfDay());
    text.putZone(value.offset());
    return text.copyTo(buffer, length);
}

int Iso8601MillisecondUtil::generate(char* buffer, int length, const Datetime& value)
{
    IsoTextBuilder text(k_FORMAT);
    text.putDatetime(value);
    return text.copyTo(buffer, length);
}

int Iso8601MillisecondUtil::generate(char* buffer, int length, const DatetimeTz& value)
{
    IsoTextBuilder text(k_FORMAT);
    text.putDatetime(value.localDatetime());
    text.putZone(value.offset());
    return text.copyTo(buffer, length);
}

int Iso8601MillisecondUtil::parse(Date* result, const char* text, int length)
{
    int offset = 0;  // checked and ignored
    return IsoTextParser::parseDate(text, length, k_MILLISECOND_SYNTAX, result, &offset) ? 0 : -1;
}

int Iso8601MillisecondUtil::parse(Time* result, const char* text, int length)
{
    return IsoTextParser::parseUtcTime(text, length, k_MILLISECOND_SYNTAX, result) ? 0 : -1;
}

int Iso8601MillisecondUtil::parse(Datetime* result, const char* text, int length)
{
    return IsoTextParser::parseUtcDatetime(text, length, k_MILLISECOND_SYNTAX, result) ? 0 : -1;
}

}  // namespace qvlink::foundation
