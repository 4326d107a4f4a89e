/*
 * Prints local calendar values with their UTC offset appended, and checks the offset when a time
 * of day is paired with one. The three print methods share one template, which writes the
 * indentation, the local value, the offset and the optional newline in that order. The stream
 * operators go through print with a negative spacesPerLevel, which keeps the text on one line.
 */
#include "foundation/time/datetimetz.h"

#include <cstdio>
#include <ostream>

#include "foundation/system/assert.h"

namespace qvlink::foundation {

namespace {

// The offset as "%c%02d%02d", or "%cXX%02d" when the hours reach 100.
void printOffset(std::ostream& stream, int offset)
{
    const char sign = offset < 0 ? '-' : '+';
    // Widened before negating, because the lowest int has no positive counterpart in int.
    const long long magnitude = offset < 0 ? -static_cast<long long>(offset) : offset;
    const int hours = static_cast<int>(magnitude / 60);
    const int minutes = static_cast<int>(magnitude % 60);
    char text[24];
    // The date and datetime constructors accept any offset, so three-digit hours can occur; "XX"
    // keeps the field at five characters, as in "+XX30" for 6,030. An offset of -90 takes the
    // other branch and gives "-0130".
    if (hours >= 100) {
        std::snprintf(text, sizeof text, "%cXX%02d", sign, minutes);
    }
    else {
        std::snprintf(text, sizeof text, "%c%02d%02d", sign, hours, minutes);
    }
    stream << text;
}

template <class VALUE>
std::ostream& printWithOffset(std::ostream& stream, int level, int spacesPerLevel,
                              const VALUE& local, int offset)
{
    printIndentation(stream, level, spacesPerLevel);
    // Level 0 and a negative spacesPerLevel keep the local value free of its own indentation and
    // newline, so the offset follows it directly.
    local.print(stream, 0, -1);
    printOffset(stream, offset);
    if (spacesPerLevel >= 0) {
        stream << '\n';
    }
    return stream;
}

}  // namespace

DateTz::DateTz(const Date& localDate, int offset)
: d_localDate(localDate)
, d_offset(offset)
{
}

std::ostream& DateTz::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    return printWithOffset(stream, level, spacesPerLevel, d_localDate, d_offset);
}

TimeTz::TimeTz(const Time& localTime, int offset)
: d_localTime(localTime)
, d_offset(offset)
{
    // Runs after both members are set and changes neither of them.
    if (!isValid(d_localTime, d_offset)) {
        QV_REVIEW_INVOKE("R-DBG", "isValid(d_localTime, d_offset)");
    }
}

bool TimeTz::isValid(const Time& localTime, int offset)
{
    // 1,439 minutes is 23:59, so an offset stays below one full day in either direction.
    return offset >= -1439 && offset <= 1439 && (offset == 0 || !localTime.isHour24());
}

std::ostream& TimeTz::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    return printWithOffset(stream, level, spacesPerLevel, d_localTime, d_offset);
}

DatetimeTz::DatetimeTz(const Datetime& localDatetime, int offset)
: d_localDatetime(localDatetime)
, d_offset(offset)
{
}

std::ostream& DatetimeTz::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    return printWithOffset(stream, level, spacesPerLevel, d_localDatetime, d_offset);
}

std::ostream& operator<<(std::ostream& stream, const DateTz& value)
{
    return value.print(stream, 0, -1);
}

std::ostream& operator<<(std::ostream& stream, const TimeTz& value)
{
    return value.print(stream, 0, -1);
}

std::ostream& operator<<(std::ostream& stream, const DatetimeTz& value)
{
    return value.print(stream, 0, -1);
}

}  // namespace qvlink::foundation
