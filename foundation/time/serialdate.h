#ifndef FOUNDATION_TIME_SERIALDATE_H
#define FOUNDATION_TIME_SERIALDATE_H

// The serial-day calendar of `Date`: serial 1 is 0001-01-01 and serial
// 3,652,061 is 9999-12-31. It is the Julian calendar up to and including
// 1752-09-02 and the Gregorian calendar from 1752-09-14 on; the eleven days
// between do not exist. The years 1980 to 2040 are answered from tables that
// give exactly the results of the formulas.

namespace qvlink::foundation {

struct SerialDate {
    static constexpr int k_MAX_SERIAL = 3652061;

    // Every fourth year is leap; a century year from 1753 on only when it is
    // divisible by 400.
    static bool isLeapYear(int year);

    // 1 <= year <= 9999, a month, a day of that month, and not
    // 1752-09-03..13.
    static bool isValidYearMonthDay(int year, int month, int day);

    // The serial of a valid date.
    static int serialFromDate(int year, int month, int day);

    // The year and the day of the year (1-based, 1752 counting 355 days) of
    // a serial in 1..k_MAX_SERIAL.
    static void yearAndDayFromSerial(int* year, int* dayOfYear, int serial);

    // The month and day of a day of the year.
    static void monthDayFromDayOfYear(int* month, int* day, int year, int dayOfYear);

    // The year, month and day of a serial in 1..k_MAX_SERIAL.
    static void dateFromSerial(int* year, int* month, int* day, int serial);

    static int yearOf(int serial);
    static int monthOf(int serial);
    static int dayOf(int serial);
};

// The purely Gregorian (proleptic) calendar, in which serial 1 is 0001-01-01
// of that calendar and 2020-01-01 is 737,425.
struct GregorianDateUtil {
    static constexpr int k_MAX_SERIAL = 3652059;  // 9999-12-31

    // The serial of a valid proleptic date.
    static int serialFromDate(int year, int month, int day);

    // The year, month and day of a serial in 1..k_MAX_SERIAL.
    static void dateFromSerial(int* year, int* month, int* day, int serial);
};

}  // namespace qvlink::foundation

#endif
