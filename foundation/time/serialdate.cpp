/*
 * Converts between serial day numbers and calendar dates, for the calendar with the 1752 switch
 * and for the purely Gregorian one. Each calendar has its own set of constant tables for 1980 to
 * 2040, filled by running the formulas over those years. Most public functions first test whether
 * the year or serial lies in the table range, answer from the tables if so, and otherwise call the
 * formula. The tables never change after compilation, so lookups share no mutable state.
 */
#include "foundation/time/serialdate.h"

#include <array>
#include <cstdint>

#include "foundation/time/serialdateformula.h"

namespace qvlink::foundation {

namespace {

constexpr int k_FIRST_TABLE_YEAR = 1980;
constexpr int k_LAST_TABLE_YEAR = 2040;
constexpr int k_TABLE_YEARS = k_LAST_TABLE_YEAR - k_FIRST_TABLE_YEAR + 1;

// Years up to 2040 fit 16 bits, and months and days fit 8, so the narrowing casts in makeTables
// lose nothing.
struct YearMonthDay {
    std::uint16_t year;
    std::uint8_t month;
    std::uint8_t day;
};

// The tables of one calendar for 1980 to 2040: per month the serial of the
// day before its first day and its number of days, indexed by
// (year - 1980) x 13 + month, and per day its year, month and day.
template <int FIRST_SERIAL, int LAST_SERIAL>
struct CalendarTables {
    static constexpr int k_FIRST_SERIAL = FIRST_SERIAL;
    static constexpr int k_DAYS = LAST_SERIAL - FIRST_SERIAL + 1;
    // Each year takes 13 slots so that months 1 to 12 index directly; slot 0 of a year stays zero.
    // January 2020 is at 40 x 13 + 1 = 521.
    std::array<int, k_TABLE_YEARS * 13> serialBeforeMonth{};
    std::array<std::uint8_t, k_TABLE_YEARS * 13> daysInMonth{};
    std::array<YearMonthDay, k_DAYS> dates{};
};

constexpr int k_SWITCHED_FIRST = 722817;  // 1980-01-01
constexpr int k_SWITCHED_LAST = 745097;   // 2040-12-31
// The same two days as above, numbered two lower: in these years the serials of the two calendars
// differ by 2 and must not be mixed.
constexpr int k_PROLEPTIC_FIRST = 722815;
constexpr int k_PROLEPTIC_LAST = 745095;

using SwitchedTables = CalendarTables<k_SWITCHED_FIRST, k_SWITCHED_LAST>;
using ProlepticTables = CalendarTables<k_PROLEPTIC_FIRST, k_PROLEPTIC_LAST>;

// The formulas of one calendar, from which its tables are computed.
struct CalendarFormulas {
    // Plain function pointers let one makeTables serve both calendars; the functions must be
    // constexpr, because they are called during constant evaluation.
    bool (*isLeapYear)(int year);
    int (*serialFromDate)(int year, int month, int day);
    void (*dateFromSerial)(int* year, int* month, int* day, int serial);
};

template <class TABLES>
constexpr TABLES makeTables(const CalendarFormulas& calendar)
{
    TABLES tables;
    for (int year = k_FIRST_TABLE_YEAR; year <= k_LAST_TABLE_YEAR; ++year) {
        const int* days = calendar.isLeapYear(year) ? SerialDateFormula::k_DAYS_IN_MONTH_LEAP
                                                    : SerialDateFormula::k_DAYS_IN_MONTH_COMMON;
        for (int month = 1; month <= 12; ++month) {
            const int index = (year - k_FIRST_TABLE_YEAR) * 13 + month;
            // Holding the day before the month lets a lookup simply add the day: January 1980
            // stores 722,816, and day 1 gives 722,817.
            tables.serialBeforeMonth[index] = calendar.serialFromDate(year, month, 1) - 1;
            tables.daysInMonth[index] = static_cast<std::uint8_t>(days[month]);
        }
    }
    // Walks the serials rather than the dates, so entry i belongs to serial k_FIRST_SERIAL + i by
    // construction.
    for (int i = 0; i < TABLES::k_DAYS; ++i) {
        int year = 0, month = 0, day = 0;
        calendar.dateFromSerial(&year, &month, &day, TABLES::k_FIRST_SERIAL + i);
        tables.dates[i] = YearMonthDay{static_cast<std::uint16_t>(year),
                                       static_cast<std::uint8_t>(month),
                                       static_cast<std::uint8_t>(day)};
    }
    return tables;
}

// Being constexpr, both tables exist before any dynamic initialization, so other static
// initializers can use the functions below.
constexpr SwitchedTables k_SWITCHED = makeTables<SwitchedTables>(
    {SerialDateFormula::isLeapYear, SerialDateFormula::serialFromDate,
     SerialDateFormula::dateFromSerial});
constexpr ProlepticTables k_PROLEPTIC = makeTables<ProlepticTables>(
    {SerialDateFormula::isProlepticLeapYear, SerialDateFormula::prolepticSerialFromDate,
     SerialDateFormula::prolepticDateFromSerial});

// Ties the serial limits written above to the table years: a wrong limit shifts the first or last
// date and stops the build.
static_assert(k_SWITCHED.dates.front().year == 1980 && k_SWITCHED.dates.front().month == 1 &&
              k_SWITCHED.dates.front().day == 1);
static_assert(k_SWITCHED.dates.back().year == 2040 && k_SWITCHED.dates.back().month == 12 &&
              k_SWITCHED.dates.back().day == 31);
static_assert(k_PROLEPTIC.dates.front().year == 1980 && k_PROLEPTIC.dates.back().year == 2040 &&
              k_PROLEPTIC.dates.back().day == 31);

bool inTableYears(int year)
{
    return year >= k_FIRST_TABLE_YEAR && year <= k_LAST_TABLE_YEAR;
}

// The entry of a serial in the switched calendar, or null outside the table years, which tells the
// caller to use the formula.
const YearMonthDay* switchedTableEntry(int serial)
{
    if (serial >= k_SWITCHED_FIRST && serial <= k_SWITCHED_LAST) {
        return &k_SWITCHED.dates[serial - k_SWITCHED_FIRST];
    }
    return nullptr;
}

}  // namespace

// --- SerialDate ---

bool SerialDate::isLeapYear(int year)
{
    return SerialDateFormula::isLeapYear(year);
}

bool SerialDate::isValidYearMonthDay(int year, int month, int day)
{
    if (inTableYears(year)) {
        // The month is checked before it takes part in the index, so a bad month never reaches the
        // table.
        return month >= 1 && month <= 12 && day >= 1 &&
               day <= k_SWITCHED.daysInMonth[(year - k_FIRST_TABLE_YEAR) * 13 + month];
    }
    return SerialDateFormula::isValidYearMonthDay(year, month, day);
}

int SerialDate::serialFromDate(int year, int month, int day)
{
    if (inTableYears(year)) {
        // Month and day are not checked here; the date must already be valid.
        return k_SWITCHED.serialBeforeMonth[(year - k_FIRST_TABLE_YEAR) * 13 + month] + day;
    }
    return SerialDateFormula::serialFromDate(year, month, day);
}

void SerialDate::yearAndDayFromSerial(int* year, int* dayOfYear, int serial)
{
    // Has no table path, since the entries hold no day of the year.
    SerialDateFormula::yearAndDayFromSerial(year, dayOfYear, serial);
}

void SerialDate::monthDayFromDayOfYear(int* month, int* day, int year, int dayOfYear)
{
    SerialDateFormula::monthDayFromDayOfYear(month, day, year, dayOfYear);
}

void SerialDate::dateFromSerial(int* year, int* month, int* day, int serial)
{
    if (const YearMonthDay* entry = switchedTableEntry(serial)) {
        *year = entry->year;
        *month = entry->month;
        *day = entry->day;
        return;
    }
    SerialDateFormula::dateFromSerial(year, month, day, serial);
}

int SerialDate::yearOf(int serial)
{
    if (const YearMonthDay* entry = switchedTableEntry(serial)) {
        return entry->year;
    }
    // The year comes out of the first formula step, so the month search is not needed here, unlike
    // in monthOf and dayOf.
    int year = 0, dayOfYear = 0;
    SerialDateFormula::yearAndDayFromSerial(&year, &dayOfYear, serial);
    return year;
}

int SerialDate::monthOf(int serial)
{
    if (const YearMonthDay* entry = switchedTableEntry(serial)) {
        return entry->month;
    }
    int year = 0, month = 0, day = 0;
    SerialDateFormula::dateFromSerial(&year, &month, &day, serial);
    return month;
}

int SerialDate::dayOf(int serial)
{
    if (const YearMonthDay* entry = switchedTableEntry(serial)) {
        return entry->day;
    }
    int year = 0, month = 0, day = 0;
    SerialDateFormula::dateFromSerial(&year, &month, &day, serial);
    return day;
}

// --- GregorianDateUtil ---

int GregorianDateUtil::serialFromDate(int year, int month, int day)
{
    if (inTableYears(year)) {
        // Uses the proleptic table: 2020-01-01 gives 737,425 here and 737,427 from SerialDate.
        return k_PROLEPTIC.serialBeforeMonth[(year - k_FIRST_TABLE_YEAR) * 13 + month] + day;
    }
    return SerialDateFormula::prolepticSerialFromDate(year, month, day);
}

void GregorianDateUtil::dateFromSerial(int* year, int* month, int* day, int serial)
{
    // Compares with the limits of the proleptic table, which start and end two serials lower than
    // the switched ones.
    if (serial >= k_PROLEPTIC_FIRST && serial <= k_PROLEPTIC_LAST) {
        const YearMonthDay& entry = k_PROLEPTIC.dates[serial - k_PROLEPTIC_FIRST];
        *year = entry.year;
        *month = entry.month;
        *day = entry.day;
        return;
    }
    SerialDateFormula::prolepticDateFromSerial(year, month, day, serial);
}

}  // namespace qvlink::foundation
