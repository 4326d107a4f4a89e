/*
 * Each operation works on a single serial number and leaves the calendar arithmetic to
 * `SerialDate`, so comparing and moving dates are plain integer operations. Input is checked
 * before the serial is stored. The month-name helper at the end also serves the print form of
 * `Datetime`.
 */
#include "foundation/time/date.h"

#include <cstdio>
#include <ostream>

#include "foundation/system/assert.h"
#include "foundation/time/serialdate.h"

namespace qvlink::foundation {

Date::Date(int year, int month, int day)
{
    QV_ASSERT_OPT(SerialDate::isValidYearMonthDay(year, month, day));
    d_serialDate = SerialDate::serialFromDate(year, month, day);
}

Date Date::fromSerialDate(int serialDate)
{
    QV_ASSERT_OPT(serialDate >= 1 && serialDate <= SerialDate::k_MAX_SERIAL);
    Date date;
    date.d_serialDate = serialDate;
    return date;
}

bool Date::isValidYearMonthDay(int year, int month, int day)
{
    return SerialDate::isValidYearMonthDay(year, month, day);
}

int Date::setYearMonthDayIfValid(int year, int month, int day)
{
    if (!SerialDate::isValidYearMonthDay(year, month, day)) {
        return -1;
    }
    d_serialDate = SerialDate::serialFromDate(year, month, day);
    return 0;
}

int Date::year() const
{
    return SerialDate::yearOf(d_serialDate);
}

int Date::month() const
{
    return SerialDate::monthOf(d_serialDate);
}

int Date::day() const
{
    return SerialDate::dayOf(d_serialDate);
}

void Date::getYearMonthDay(int* year, int* month, int* day) const
{
    SerialDate::dateFromSerial(year, month, day, d_serialDate);
}

int Date::addDaysChecked(int days)
{
    // Summed in 64 bits, since a large step could overflow an int before the range test. A step of
    // -1 from 0001-01-01 gives 0, which is refused.
    const std::int64_t result = static_cast<std::int64_t>(d_serialDate) + days;
    if (result < 1 || result > SerialDate::k_MAX_SERIAL) {
        return -1;
    }
    d_serialDate = static_cast<std::int32_t>(result);
    return 0;
}

std::ostream& Date::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    printIndentation(stream, level, spacesPerLevel);
    char text[64];
    // A serial outside the calendar has no year, month and day to show, so the raw number and the
    // object's address are printed instead.
    if (d_serialDate < 1 || d_serialDate > SerialDate::k_MAX_SERIAL) {
        std::snprintf(text, sizeof text, "*BAD*DATE:%p->d_serialDate=%d",
                      static_cast<const void*>(this), static_cast<int>(d_serialDate));
    }
    else {
        int y = 0, m = 0, d = 0;
        SerialDate::dateFromSerial(&y, &m, &d, d_serialDate);
        std::snprintf(text, sizeof text, "%02d%s%04d", d, monthAbbreviation(m), y);
    }
    stream << text;
    // A negative value asks for the one-line form, which is what `operator<<` passes.
    if (spacesPerLevel >= 0) {
        stream << '\n';
    }
    return stream;
}

std::ostream& operator<<(std::ostream& stream, const Date& date)
{
    return date.print(stream, 0, -1);
}

const char* monthAbbreviation(int month)
{
    // The empty entry at 0 lets a month number index the table directly.
    static const char* const k_NAMES[13] = {"",    "JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                            "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    return month >= 1 && month <= 12 ? k_NAMES[month] : "";
}

void printIndentation(std::ostream& stream, int level, int spacesPerLevel)
{
    if (level <= 0 || spacesPerLevel == 0) {
        return;
    }
    // Only the size of `spacesPerLevel` counts here, not its sign: level 2 with -4 still indents
    // by 8.
    const int width = level * (spacesPerLevel < 0 ? -spacesPerLevel : spacesPerLevel);
    for (int i = 0; i < width; ++i) {
        stream << ' ';
    }
}

}  // namespace qvlink::foundation
