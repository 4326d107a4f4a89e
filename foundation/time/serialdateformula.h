/*
 * Computes serial day numbers from dates and dates from serials by integer arithmetic alone, once
 * for the calendar that switches in 1752 and once for the proleptic Gregorian one. Going back from
 * a serial takes two steps: first the year and the day of the year, then a search through
 * cumulative month lengths. The functions keep no state, and the conversions do not check their
 * input, so dates and serials must be valid beforehand.
 */
#ifndef FOUNDATION_TIME_SERIALDATEFORMULA_H
#define FOUNDATION_TIME_SERIALDATEFORMULA_H

// The closed formulas of the two calendars of serialdate.h, without the
// 1980-2040 tables. The tables are computed from these functions at compile
// time, so that a table lookup gives exactly the formula's result.

namespace qvlink::foundation {

struct SerialDateFormula {
    // Entry m is the number of days up to the end of month m, so the days before month m are in
    // entry m - 1.
    static constexpr int k_DAYS_BEFORE_MONTH_COMMON[13] = {0,   31,  59,  90,  120, 151, 181,
                                                           212, 243, 273, 304, 334, 365};
    static constexpr int k_DAYS_BEFORE_MONTH_LEAP[13] = {0,   31,  60,  91,  121, 152, 182,
                                                         213, 244, 274, 305, 335, 366};
    // September adds only 19 days here, 263 - 244, because eleven of its dates are skipped.
    static constexpr int k_DAYS_BEFORE_MONTH_1752[13] = {0,   31,  60,  91,  121, 152, 182,
                                                         213, 244, 263, 294, 324, 355};
    static constexpr int k_DAYS_IN_MONTH_COMMON[13] = {0,  31, 28, 31, 30, 31, 30,
                                                       31, 31, 30, 31, 30, 31};
    static constexpr int k_DAYS_IN_MONTH_LEAP[13] = {0,  31, 29, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};

    // --- The calendar with the 1752 switch ---

    static constexpr bool isLeapYear(int year)
    {
        if (year % 4 != 0) {
            return false;
        }
        if (year % 100 != 0) {
            return true;
        }
        // Century years up to 1752 are all leap, as in the Julian calendar: 1700 is leap, 1900 is
        // not, 2000 is.
        return year % 400 == 0 || year <= 1752;
    }

    static constexpr bool isValidYearMonthDay(int year, int month, int day)
    {
        if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) {
            return false;
        }
        const int* daysInMonth =
            isLeapYear(year) ? k_DAYS_IN_MONTH_LEAP : k_DAYS_IN_MONTH_COMMON;
        if (day > daysInMonth[month]) {
            return false;
        }
        return !(year == 1752 && month == 9 && day >= 3 && day <= 13);
    }

    static constexpr int serialFromDate(int year, int month, int day)
    {
        const int daysBefore = k_DAYS_BEFORE_MONTH_COMMON[month - 1];
        if (year <= 1752) {
            int n = 365 * (year - 1) + (year - 1) / 4 + daysBefore + day;
            // (year - 1) / 4 counts the leap days of earlier years only; this adds the one of the
            // year itself once February is over.
            if (year % 4 == 0 && month >= 3) {
                ++n;
            }
            // Closes the gap of 1752: September 2 gives 639,798 and stays, while September 14
            // gives 639,810 and becomes 639,799, the next serial.
            return n >= 639799 ? n - 11 : n;
        }
        // Years are counted from 1601, the first of a 400-year Gregorian cycle, so that the
        // divisions by 4, 100 and 400 count completed leap periods.
        const int e = year - 1601;
        const int leapDay = (isLeapYear(year) && month > 2) ? 1 : 0;
        return e / 4 + 365 * year + leapDay + e / 400 - e / 100 + daysBefore + day + 25;
    }

    static constexpr void yearAndDayFromSerial(int* year, int* dayOfYear, int serial)
    {
        // Serial 639,908 is 1753-01-01. The shortened 1752 still fits the four-year cycles below,
        // since it merely ends at day 355.
        if (serial < 639908) {
            const int c = (serial - 1) % 1461;
            const int cycles = (serial - 1) / 1461;
            // The last day of a four-year cycle would otherwise count as day 1 of a fifth year:
            // serial 1461 has c = 1460 and is day 366 of year 4.
            if (c / 365 == 4 && c % 365 == 0) {
                *year = 4 * cycles + 4;
                *dayOfYear = 366;
                return;
            }
            *year = 4 * cycles + c / 365 + 1;
            *dayOfYear = c % 365 + 1;
            return;
        }
        // 584,391 is the serial that 1601-01-01 gets when the Gregorian rule is extended back, so
        // t is 0 on that day.
        const int t = serial - 584391;
        const int c = t % 146097;
        const int r = c % 36524;
        const int d = r % 1461;
        const int y =
            1601 + 400 * (t / 146097) + 100 * (c / 36524) + 4 * (r / 1461) + d / 365;
        // Day 366 ends either a four-year or a 400-year cycle. For 2000-12-31, t is 146,096 and c
        // / 36524 is 4; y comes out as 2001 and is taken back by one.
        if (d % 365 == 0 && (d / 365 == 4 || c / 36524 == 4)) {
            *year = y - 1;
            *dayOfYear = 366;
            return;
        }
        *year = y;
        *dayOfYear = d % 365 + 1;
    }

    static constexpr void monthDayFromDayOfYear(int* month, int* day, int year, int dayOfYear)
    {
        const int* daysBefore = year == 1752      ? k_DAYS_BEFORE_MONTH_1752
                                : isLeapYear(year) ? k_DAYS_BEFORE_MONTH_LEAP
                                                   : k_DAYS_BEFORE_MONTH_COMMON;
        int m = 1;
        // Stops at the first month whose end is not before the day: day 60 of a common year passes
        // 31 and 59 and lands on March 1.
        while (m < 12 && daysBefore[m] < dayOfYear) {
            ++m;
        }
        *month = m;
        *day = dayOfYear - daysBefore[m - 1];
        // Day 247 of 1752 is the third existing day of September, which is dated the 14th.
        if (year == 1752 && m == 9 && *day > 2) {
            *day += 11;
        }
    }

    static constexpr void dateFromSerial(int* year, int* month, int* day, int serial)
    {
        int dayOfYear = 0;
        // Must come first, because the month search needs the year it stores.
        yearAndDayFromSerial(year, &dayOfYear, serial);
        monthDayFromDayOfYear(month, day, *year, dayOfYear);
    }

    // --- The proleptic Gregorian calendar ---

    static constexpr bool isProlepticLeapYear(int year)
    {
        return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    }

    static constexpr int prolepticSerialFromDate(int year, int month, int day)
    {
        const int* daysBefore =
            isProlepticLeapYear(year) ? k_DAYS_BEFORE_MONTH_LEAP : k_DAYS_BEFORE_MONTH_COMMON;
        // The two terms in 365 amount to 365 x (year - 1). For 2020-01-01 the sum is 504 + 1 + 0 +
        // 5 + 737,300 - 20 - 365 = 737,425.
        return (year - 1) / 4 + day + daysBefore[month - 1] + (year - 1) / 400 + 365 * year -
               (year - 1) / 100 - 365;
    }

    static constexpr void prolepticDateFromSerial(int* year, int* month, int* day, int serial)
    {
        const int c = (serial - 1) % 146097;
        // Removes the leap days from c so that a division by 365 yields whole years. On serial
        // 1461, c = 1460 gives 1459 / 365 = 3, still year 4; one day later 1460 / 365 = 4 starts
        // year 5. The c / 146096 term does the same for the last day of a 400-year cycle.
        const int y = 400 * ((serial - 1) / 146097) + (c / 36524 + c - c / 146096 - c / 1460) / 365;
        *year = y + 1;
        // Subtracts the days of the y completed years: serial 1461 with y = 3 leaves 1461 - 1095 =
        // 366.
        const int dayOfYear = serial + y / 100 - 365 * y - y / 400 - y / 4;
        const int* daysBefore =
            isProlepticLeapYear(*year) ? k_DAYS_BEFORE_MONTH_LEAP : k_DAYS_BEFORE_MONTH_COMMON;
        int m = 1;
        while (m < 12 && daysBefore[m] < dayOfYear) {
            ++m;
        }
        *month = m;
        *day = dayOfYear - daysBefore[m - 1];
    }
};

}  // namespace qvlink::foundation

#endif
