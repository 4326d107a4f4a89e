/*
 * Checks the conversions between dates and day serials in two calendars: SerialDate, which drops
 * eleven days in September 1752, and GregorianDateUtil, which applies the Gregorian rules to all
 * years. Fixed reference dates come first, then month tables computed by Python, read through
 * monthRows, and loops over the serials that convert to a date and back. For 1980 to 2040 both
 * classes are also compared with SerialDateFormula. Both numberings give 1 to their own
 * 0001-01-01, and from 1752-09-14 on the SerialDate number is higher by 2.
 */
#include "foundation/time/serialdate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "foundation/time/serialdateformula.h"
#include "testing/judge.h"

namespace qvlink::foundation {
namespace {

// Outputs are declared as Ymd{}, that is 0-0-0, so a conversion that leaves a part unwritten fails
// the comparison.
struct Ymd {
    int year;
    int month;
    int day;
};

// Every month of the calendar with the 1752 switch, with the serial of its
// first day and its last day, from two independent computations in Python:
// a day-by-day walk of the Julian calendar from serial 1 up to 1752-09-02,
// and Python's proleptic ordinal plus 2 from 1752-09-14 on (the script
// checks that both meet at the switch).
const char* const k_SWITCHED_CALENDAR_SCRIPT = R"(
import calendar, datetime
serial = 1
rows = []
for y in range(1, 10000):
    for m in range(1, 13):
        if (y, m) > (1752, 9):
            assert serial == datetime.date(y, m, 1).toordinal() + 2, (y, m, serial)
            last = calendar.monthrange(y, m)[1]
            rows.append('%d %d %d %d' % (y, m, serial, last))
            serial += last
            continue
        last = [31, 29 if y % 4 == 0 else 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][m - 1]
        rows.append('%d %d %d %d' % (y, m, serial, last))
        serial += 19 if (y, m) == (1752, 9) else last
assert serial == 3652062
assert datetime.date(1752, 9, 14).toordinal() + 2 == 639799
print('\n'.join(rows))
)";

// toordinal already counts 0001-01-01 as 1, so the ordinals serve as serials with no offset, and
// September 1752 keeps its 30 days.
const char* const k_PROLEPTIC_CALENDAR_SCRIPT = R"(
import calendar, datetime
print('\n'.join('%d %d %d %d' % (y, m, datetime.date(y, m, 1).toordinal(),
                                 calendar.monthrange(y, m)[1])
                for y in range(1, 10000) for m in range(1, 13)))
)";

// lastDay is the number of the month's last day, not its count of days: with the switch, September
// 1752 has lastDay 30 but only 19 days.
struct MonthRow {
    int year;
    int month;
    int firstSerial;
    int lastDay;
};

// Runs the script and turns each output line of four fields into a row, in the order printed.
// Other lines are skipped and a failed run does not stop the function, so callers must check the
// row count before they rely on the result.
std::vector<MonthRow> monthRows(const char* script)
{
    std::string output;
    EXPECT_TRUE(testing_support::runPython(script, &output));
    std::vector<MonthRow> rows;
    for (const auto& fields : testing_support::splitLines(output)) {
        if (fields.size() == 4) {
            rows.push_back({std::atoi(fields[0].c_str()), std::atoi(fields[1].c_str()),
                            std::atoi(fields[2].c_str()), std::atoi(fields[3].c_str())});
        }
    }
    return rows;
}

TEST(SerialDateTest, ReferenceSerials)
{
    struct Case {
        Ymd date;
        int serial;
    } cases[] = {
        {{1, 1, 1}, 1},
        {{1752, 9, 2}, 639798},
        {{1752, 9, 14}, 639799},
        {{1753, 1, 1}, 639908},
        {{1970, 1, 1}, 719165},
        {{1980, 1, 1}, 722817},
        {{2000, 1, 1}, 730122},
        {{2040, 12, 31}, 745097},
        {{9999, 12, 31}, 3652061},
    };
    // Each pair is tested in both directions. The second and third cases sit on either side of the
    // switch and differ by one serial.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        EXPECT_EQ(SerialDate::serialFromDate(c.date.year, c.date.month, c.date.day), c.serial);
        Ymd back{};
        SerialDate::dateFromSerial(&back.year, &back.month, &back.day, c.serial);
        EXPECT_EQ(back.year, c.date.year);
        EXPECT_EQ(back.month, c.date.month);
        EXPECT_EQ(back.day, c.date.day);
    }
    // Ties the constant to the last case above, because the full loop further down uses it as its
    // upper bound.
    EXPECT_EQ(SerialDate::k_MAX_SERIAL, 3652061);
}

TEST(SerialDateTest, LeapYearsAndValidity)
{
    struct Case {
        int year;
        bool leap;
    } years[] = {{4, true},     {100, true},   {1500, true},  {1600, true},  {1700, true},
                 {1752, true},  {1753, false}, {1800, false}, {1900, false}, {2000, true},
                 {2020, true},  {2021, false}, {2100, false}, {2400, true},  {9996, true}};
    // Up to 1752 every fourth year is a leap year, so 1700 counts as one. From 1753 a century year
    // must also divide by 400: 1900 fails and 2000 passes.
    for (const auto& c : years) {
        EXPECT_EQ(SerialDate::isLeapYear(c.year), c.leap) << c.year;
    }

    struct Valid {
        Ymd date;
        bool valid;
    } dates[] = {
        {{1700, 2, 29}, true},  {{1800, 2, 29}, false}, {{2000, 2, 29}, true},
        {{2020, 2, 29}, true},  {{2021, 2, 29}, false}, {{2020, 2, 30}, false},
        {{1752, 9, 2}, true},   {{1752, 9, 3}, false},  {{1752, 9, 13}, false},
        {{1752, 9, 14}, true},  {{1752, 9, 30}, true},  {{1752, 9, 31}, false},
        {{0, 12, 31}, false},   {{10000, 1, 1}, false}, {{2020, 0, 1}, false},
        {{2020, 13, 1}, false}, {{2020, 1, 0}, false},  {{2020, 4, 31}, false},
        {{1980, 1, 32}, false}, {{2040, 12, 31}, true}, {{9999, 12, 31}, true},
    };
    for (const auto& c : dates) {
        EXPECT_EQ(SerialDate::isValidYearMonthDay(c.date.year, c.date.month, c.date.day),
                  c.valid)
            << c.date.year << "-" << c.date.month << "-" << c.date.day;
    }
    // The table above samples the two ends of the gap; this loop covers all eleven dropped days, 3
    // to 13.
    for (int day = 3; day <= 13; ++day) {
        EXPECT_FALSE(SerialDate::isValidYearMonthDay(1752, 9, day)) << day;
    }
}

TEST(SerialDateTest, Year1752HasTheSwitch)
{
    // 1752-09-02 is directly followed by 1752-09-14; 1752 has 355 days and
    // its September 19.
    EXPECT_EQ(SerialDate::serialFromDate(1752, 9, 14) - SerialDate::serialFromDate(1752, 9, 2), 1);
    // 1752 is a leap year by the Julian rule, so its length is 366 - 11 = 355.
    EXPECT_EQ(SerialDate::serialFromDate(1753, 1, 1) - SerialDate::serialFromDate(1752, 1, 1), 355);
    EXPECT_EQ(SerialDate::serialFromDate(1752, 10, 1) - SerialDate::serialFromDate(1752, 9, 1), 19);
    int year = 0, dayOfYear = 0;
    SerialDate::yearAndDayFromSerial(&year, &dayOfYear, SerialDate::serialFromDate(1752, 12, 31));
    EXPECT_EQ(year, 1752);
    EXPECT_EQ(dayOfYear, 355);
    int month = 0, day = 0;
    // January to August 1752 hold 244 days, so September 1 is day 245, September 2 is day 246 and
    // September 14 is day 247. The dropped days take no day-of-year number.
    SerialDate::monthDayFromDayOfYear(&month, &day, 1752, 247);
    EXPECT_EQ(month, 9);
    EXPECT_EQ(day, 14);
    SerialDate::monthDayFromDayOfYear(&month, &day, 1752, 246);
    EXPECT_EQ(day, 2);
    SerialDate::monthDayFromDayOfYear(&month, &day, 2020, 366);
    EXPECT_EQ(month, 12);
    EXPECT_EQ(day, 31);
}

TEST(SerialDateTest, EveryMonthAgreesWithPython)
{
    const std::vector<MonthRow> rows = monthRows(k_SWITCHED_CALENDAR_SCRIPT);
    // 9999 years of 12 months make 119988 rows. Without this check an empty or short script output
    // would let the loop pass with little or nothing compared.
    ASSERT_EQ(rows.size(), 9999u * 12u);
    for (const MonthRow& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.year << "-" << row.month);
        ASSERT_EQ(SerialDate::serialFromDate(row.year, row.month, 1), row.firstSerial);
        // The last day is normally lastDay - 1 after the first. September 1752 has 19 days, so its
        // day 30 is only 18 after day 1: 639797 + 18 = 639815.
        ASSERT_EQ(SerialDate::serialFromDate(row.year, row.month, row.lastDay),
                  row.firstSerial + (row.year == 1752 && row.month == 9 ? 18 : row.lastDay - 1));
        ASSERT_TRUE(SerialDate::isValidYearMonthDay(row.year, row.month, row.lastDay));
        ASSERT_FALSE(SerialDate::isValidYearMonthDay(row.year, row.month, row.lastDay + 1));
        Ymd first{};
        SerialDate::dateFromSerial(&first.year, &first.month, &first.day, row.firstSerial);
        ASSERT_EQ(first.year, row.year);
        ASSERT_EQ(first.month, row.month);
        ASSERT_EQ(first.day, 1);
    }
}

TEST(SerialDateTest, EverySerialRoundTrips)
{
    // Stands for the day before serial 1, so the first pass must give 0001-01-01 through the
    // new-year branch of nextMonth.
    Ymd previous{0, 12, 31};
    // Round trips alone would accept a consistent but shuffled numbering. The comparison with the
    // previous date rules that out, as each step must advance by exactly one calendar day.
    for (int serial = 1; serial <= SerialDate::k_MAX_SERIAL; ++serial) {
        Ymd date{};
        SerialDate::dateFromSerial(&date.year, &date.month, &date.day, serial);
        ASSERT_TRUE(SerialDate::isValidYearMonthDay(date.year, date.month, date.day)) << serial;
        ASSERT_EQ(SerialDate::serialFromDate(date.year, date.month, date.day), serial);
        ASSERT_EQ(SerialDate::yearOf(serial), date.year) << serial;
        ASSERT_EQ(SerialDate::monthOf(serial), date.month) << serial;
        ASSERT_EQ(SerialDate::dayOf(serial), date.day) << serial;
        // Each serial is the day after the previous one.
        const bool nextDay = date.year == previous.year && date.month == previous.month &&
                             (date.day == previous.day + 1 ||
                              (serial == 639799 && date.day == 14 && previous.day == 2));
        // Only checks that day 1 follows in the next month or year. That the month before was not
        // cut short is left to the Python rows, which fix each month's first serial.
        const bool nextMonth = date.day == 1 && ((date.year == previous.year &&
                                                  date.month == previous.month + 1) ||
                                                 (date.year == previous.year + 1 &&
                                                  date.month == 1 && previous.month == 12));
        ASSERT_TRUE(nextDay || nextMonth) << serial;
        previous = date;
    }
}

TEST(SerialDateTest, TablesAgreeWithTheFormulasFrom1980To2040)
{
    // These serials are 1980-01-01 and 2040-12-31, both included, in the numbering with the
    // switch.
    for (int serial = 722817; serial <= 745097; ++serial) {
        Ymd table{}, formula{};
        SerialDate::dateFromSerial(&table.year, &table.month, &table.day, serial);
        SerialDateFormula::dateFromSerial(&formula.year, &formula.month, &formula.day, serial);
        ASSERT_EQ(table.year, formula.year) << serial;
        ASSERT_EQ(table.month, formula.month) << serial;
        ASSERT_EQ(table.day, formula.day) << serial;
    }
    // One year is added at each end, and months and days run past their limits on both sides, so
    // the edges of the 1980 to 2040 range and invalid input are compared too.
    for (int year = 1979; year <= 2041; ++year) {
        for (int month = 0; month <= 13; ++month) {
            for (int day = 0; day <= 32; ++day) {
                const bool valid = SerialDateFormula::isValidYearMonthDay(year, month, day);
                ASSERT_EQ(SerialDate::isValidYearMonthDay(year, month, day), valid)
                    << year << "-" << month << "-" << day;
                // Serials are compared for valid dates only; for the rest, agreement on validity
                // is enough.
                if (valid) {
                    ASSERT_EQ(SerialDate::serialFromDate(year, month, day),
                              SerialDateFormula::serialFromDate(year, month, day));
                    ASSERT_EQ(GregorianDateUtil::serialFromDate(year, month, day),
                              SerialDateFormula::prolepticSerialFromDate(year, month, day));
                }
            }
        }
    }
    // The same days as in the first loop. The proleptic serials are lower by 2, so 722817 becomes
    // 722815 and 745097 becomes 745095.
    for (int serial = 722815; serial <= 745095; ++serial) {
        Ymd table{}, formula{};
        GregorianDateUtil::dateFromSerial(&table.year, &table.month, &table.day, serial);
        SerialDateFormula::prolepticDateFromSerial(&formula.year, &formula.month, &formula.day,
                                                   serial);
        ASSERT_EQ(table.year, formula.year) << serial;
        ASSERT_EQ(table.month, formula.month) << serial;
        ASSERT_EQ(table.day, formula.day) << serial;
    }
}

TEST(GregorianDateUtilTest, ReferenceSerials)
{
    struct Case {
        Ymd date;
        int serial;
    } cases[] = {
        {{1, 1, 1}, 1},
        {{1752, 9, 3}, 639786},  // exists in the proleptic calendar
        {{1980, 1, 1}, 722815},
        {{2020, 1, 1}, 737425},
        {{2040, 12, 31}, 745095},
        {{9999, 12, 31}, 3652059},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GregorianDateUtil::serialFromDate(c.date.year, c.date.month, c.date.day),
                  c.serial);
        Ymd back{};
        GregorianDateUtil::dateFromSerial(&back.year, &back.month, &back.day, c.serial);
        EXPECT_EQ(back.year, c.date.year);
        EXPECT_EQ(back.month, c.date.month);
        EXPECT_EQ(back.day, c.date.day);
    }
}

TEST(GregorianDateUtilTest, EveryMonthAndSerialAgreesWithPython)
{
    const std::vector<MonthRow> rows = monthRows(k_PROLEPTIC_CALENDAR_SCRIPT);
    // Must hold before the serial loop, which uses a computed position in rows without a bounds
    // check of its own.
    ASSERT_EQ(rows.size(), 9999u * 12u);
    for (const MonthRow& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.year << "-" << row.month);
        ASSERT_EQ(GregorianDateUtil::serialFromDate(row.year, row.month, 1), row.firstSerial);
        ASSERT_EQ(GregorianDateUtil::serialFromDate(row.year, row.month, row.lastDay),
                  row.firstSerial + row.lastDay - 1);
    }
    for (int serial = 1; serial <= GregorianDateUtil::k_MAX_SERIAL; ++serial) {
        Ymd date{};
        GregorianDateUtil::dateFromSerial(&date.year, &date.month, &date.day, serial);
        // Year and month are checked first because they form the index below; an ASSERT leaves the
        // test before a bad value can read outside rows.
        ASSERT_TRUE(date.year >= 1 && date.year <= 9999 && date.month >= 1 && date.month <= 12)
            << serial;
        ASSERT_GE(date.day, 1) << serial;
        // Rows are in calendar order from year 1, so 1752-09 is at 1751 * 12 + 9 - 1 = 21020.
        ASSERT_LE(date.day, rows[(date.year - 1) * 12 + date.month - 1].lastDay) << serial;
        ASSERT_EQ(GregorianDateUtil::serialFromDate(date.year, date.month, date.day), serial);
    }
}

}  // namespace
}  // namespace qvlink::foundation
