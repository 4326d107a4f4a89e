/*
 * Pins down the date, time and interval types: stored words, valid ranges, arithmetic, print forms
 * and conversion to and from epoch seconds, checked against fixed tables and, for conversion,
 * against Python. Helpers copy raw 64-bit words into and out of the values, so a test can check
 * the layout or plant a word of the older form. Tests that install a log handler or change the TZ
 * variable run in a child process, which keeps those changes from the other tests. There a
 * collecting handler gathers the reports, and the exit status carries the verdict.
 */
#include "foundation/time/datetime.h"

#include <gtest/gtest.h>

#include <chrono>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <type_traits>

#include "foundation/system/lowlevellog.h"
#include "foundation/time/date.h"
#include "foundation/time/datetimeinterval.h"
#include "foundation/time/datetimetz.h"
#include "foundation/time/epochconversion.h"
#include "foundation/time/systemtime.h"
#include "foundation/time/timeinterval.h"
#include "foundation/time/timeofday.h"
#include "testing/judge.h"

namespace qvlink::foundation {
namespace {

// The word helpers below rely on this: memcpy into and out of an object is defined only for
// trivially copyable types, and the sizes must match the 64-bit word exactly.
static_assert(sizeof(Datetime) == 8 && std::is_trivially_copyable_v<Datetime>);
static_assert(sizeof(Time) == 8 && std::is_trivially_copyable_v<Time>);
// Four bytes, so that a 32-bit serial number copied over a Date in the print test covers the whole
// object.
static_assert(sizeof(Date) == 4 && std::is_trivially_copyable_v<Date>);

// The stored words, as the representation defines them.
std::uint64_t wordOf(const Datetime& value)
{
    // Copied with memcpy, since reading the object through a cast pointer would break the aliasing
    // rules.
    std::uint64_t word;
    std::memcpy(&word, &value, sizeof word);
    return word;
}

// Goes around the checks of the constructors, so the value can hold any word, also one of the
// older form. The cast to void* keeps the compiler from warning about raw writes over a class
// object.
Datetime datetimeFromWord(std::uint64_t word)
{
    Datetime value;
    std::memcpy(static_cast<void*>(&value), &word, sizeof word);
    return value;
}

// Plants a raw word in a Time in the same way, for the test of its older form.
Time timeFromWord(std::uint64_t word)
{
    Time value;
    std::memcpy(static_cast<void*>(&value), &word, sizeof word);
    return value;
}

// The stream form with all six fraction digits, used both in comparisons and to label failures.
std::string printed(const Datetime& value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

TEST(DateTest, DefaultAndChecks)
{
    // Serial numbers count from 1, which is 1 January of year 1, not from 0.
    EXPECT_EQ(Date().serialDate(), 1);
    Date date(2020, 2, 29);
    EXPECT_EQ(date.year(), 2020);
    EXPECT_EQ(date.month(), 2);
    EXPECT_EQ(date.day(), 29);
    // 2021 is not a leap year. The refused date must leave the old value in place, which the next
    // check confirms.
    EXPECT_EQ(date.setYearMonthDayIfValid(2021, 2, 29), -1);
    EXPECT_EQ(date, Date(2020, 2, 29));

    Date switchDay(1752, 9, 2);
    // The calendar goes from 2 September 1752 straight to the 14th; the eleven dates in between do
    // not exist, so one day further is the 14th.
    EXPECT_EQ(switchDay.addDaysChecked(1), 0);
    EXPECT_EQ(switchDay, Date(1752, 9, 14));

    Date first;
    // A step past either end returns -1 and leaves the date alone. Serial numbers run from 1 to
    // 3652061.
    EXPECT_EQ(first.addDaysChecked(-1), -1);
    EXPECT_EQ(first.serialDate(), 1);
    Date last(9999, 12, 31);
    EXPECT_EQ(last.addDaysChecked(1), -1);
    EXPECT_EQ(last.serialDate(), 3652061);
    // The whole range in one step: 3652061 - 3652060 = 1.
    EXPECT_EQ(last.addDaysChecked(-3652060), 0);
    EXPECT_EQ(last, Date());
    // 1 + 2147483647 does not fit in 32 bits, so the range check must not depend on an int sum
    // that has already overflowed.
    EXPECT_EQ(first.addDaysChecked(2147483647), -1);
}

TEST(DateTest, PrintForms)
{
    std::ostringstream out;
    out << Date(2020, 1, 1) << "|" << Date(1752, 9, 14) << "|" << Date();
    EXPECT_EQ(out.str(), "01JAN2020|14SEP1752|01JAN0001");
    std::ostringstream indented;
    // Level 1 at 2 spaces per level indents by 1 * 2 = 2 spaces, and a newline follows the date.
    Date(9999, 12, 31).print(indented, 1, 2);
    EXPECT_EQ(indented.str(), "  31DEC9999\n");

    const char* const months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                  "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    // Goes through all month names. Day 5 also shows that the day is padded to two digits.
    for (int month = 1; month <= 12; ++month) {
        std::ostringstream text;
        text << Date(2020, month, 5);
        EXPECT_EQ(text.str(), std::string("05") + months[month - 1] + "2020");
    }

    // Just below, just above and far below the valid range of 1 to 3652061. Printing must cope
    // with such a date and show its address and raw number, so the expected text is built at run
    // time.
    for (std::int32_t serial : {0, 3652062, -5}) {
        Date bad;
        std::memcpy(static_cast<void*>(&bad), &serial, sizeof serial);
        char expected[96];
        std::snprintf(expected, sizeof expected, "*BAD*DATE:%p->d_serialDate=%d",
                      static_cast<const void*>(&bad), serial);
        std::ostringstream text;
        // With -1 spaces per level the text stays on one line: no newline follows it, unlike
        // above.
        bad.print(text, 0, -1);
        EXPECT_EQ(text.str(), expected);
    }
}

TEST(TimeTest, PartsAndDefault)
{
    // The default time is 24:00, which is distinct from 00:00 and counts as a full day of
    // 86,400,000,000 microseconds.
    const Time midnight24;
    EXPECT_EQ(midnight24.hour(), 24);
    EXPECT_TRUE(midnight24.isHour24());
    EXPECT_EQ(midnight24.microsecondsOfDay(), 86400000000LL);

    Time t(12, 34, 56, 789, 123);
    int h = -1, m = -1, s = -1, ms = -1, us = -1;
    t.getTime(&h, &m, &s, &ms, &us);
    EXPECT_EQ(h, 12);
    EXPECT_EQ(m, 34);
    EXPECT_EQ(s, 56);
    EXPECT_EQ(ms, 789);
    EXPECT_EQ(us, 123);
    // A null pointer marks a part the caller does not want.
    t.getTime(nullptr, &m, nullptr, nullptr, nullptr);
    EXPECT_EQ(m, 34);
    // 12 h 34 min 56 s is 45,296 s; 789 ms and 123 us follow as the last six digits.
    EXPECT_EQ(t.microsecondsOfDay(), 45296789123LL);
    EXPECT_FALSE(t.isHour24());

    // Hour 24 is valid only if all other parts are zero. Seconds end at 59, so there is no room
    // for a leap second.
    EXPECT_TRUE(Time::isValid(24, 0, 0, 0, 0));
    EXPECT_FALSE(Time::isValid(24, 0, 0, 0, 1));
    EXPECT_FALSE(Time::isValid(23, 60, 0));
    EXPECT_FALSE(Time::isValid(23, 0, 60));
    EXPECT_FALSE(Time::isValid(0, 0, 0, 1000));
    EXPECT_FALSE(Time::isValid(-1, 0, 0));
    EXPECT_TRUE(Time::isValid(23, 59, 59, 999, 999));
}

TEST(TimeTest, ArithmeticWrapsAroundMidnight)
{
    enum Unit { MICRO, MILLI, SECOND, MINUTE };
    // The days field is the signed number of days carried out of the wrapped time. For noon less 2
    // * 1440 + 750 minutes, the 750 minutes reach 23:30 of the day before and the two full days
    // make it -3. A start of 24:00 acts as 00:00 of the same day: one second more is 00:00:01 with
    // 0 days, one microsecond less is 23:59:59.999999 with -1.
    struct Case {
        Time start;
        Unit unit;
        std::int64_t count;
        Time expected;
        int days;
    } cases[] = {
        {Time(), SECOND, 1, Time(0, 0, 1), 0},
        {Time(23, 59, 59), SECOND, 1, Time(0, 0, 0), 1},
        {Time(0, 0, 0), MICRO, -1, Time(23, 59, 59, 999, 999), -1},
        {Time(), MICRO, 0, Time(0, 0, 0), 0},
        {Time(), MICRO, -1, Time(23, 59, 59, 999, 999), -1},
        {Time(12, 0, 0), MINUTE, 1440 * 3 + 30, Time(12, 30, 0), 3},
        {Time(12, 0, 0), MINUTE, -(1440 * 2 + 750), Time(23, 30, 0), -3},
        {Time(0, 0, 0, 500), MILLI, -86400000, Time(0, 0, 0, 500), -1},
        {Time(0, 0, 0, 500), MILLI, -501, Time(23, 59, 59, 999), -1},
        {Time(1, 0, 0), SECOND, -3600, Time(0, 0, 0), 0},
        {Time(1, 0, 0), SECOND, 2147483647, Time(4, 14, 7), 24855},
        {Time(1, 0, 0), MICRO, 86400000000LL * 100000 + 1, Time(1, 0, 0, 0, 1), 100000},
    };
    // The row with 2147483647 seconds checks for overflow, as adding the start of 3600 s leaves
    // the 32-bit range. It is 24,855 days and 11,647 s; with the start that makes 15,247 s, or
    // 04:14:07.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.start << " + " << c.count << " unit " << c.unit);
        Time time = c.start;
        int days = 0;
        // Only the microsecond count goes through in 64 bits. The casts for the other units lose
        // nothing, as the counts in their rows fit in an int.
        switch (c.unit) {
          case MICRO: days = time.addMicroseconds(c.count); break;
          case MILLI: days = time.addMilliseconds(static_cast<int>(c.count)); break;
          case SECOND: days = time.addSeconds(static_cast<int>(c.count)); break;
          case MINUTE: days = time.addMinutes(static_cast<int>(c.count)); break;
        }
        EXPECT_EQ(time, c.expected);
        EXPECT_EQ(days, c.days);
        // Adding even 0 turns 24:00 into 00:00, so no result is ever hour 24.
        EXPECT_FALSE(time.isHour24());
    }
}

TEST(TimeTest, PrintToBuffer)
{
    const Time t(9, 8, 7, 654, 321);
    // Digits are cut, not rounded: one digit of .654321 is .6, where rounding would give .7.
    const char* const expected[] = {"09:08:07",        "09:08:07.6",      "09:08:07.65",
                                    "09:08:07.654",    "09:08:07.6543",   "09:08:07.65432",
                                    "09:08:07.654321"};
    for (int p = 0; p <= 6; ++p) {
        char buffer[32];
        // Filled with x so that a missing null terminator would show in the string comparison.
        std::memset(buffer, 'x', sizeof buffer);
        // hh:mm:ss takes 8 characters; a point and p digits add 1 + p, which makes 9 + p.
        EXPECT_EQ(t.printToBuffer(buffer, sizeof buffer, p), p == 0 ? 8 : 9 + p);
        EXPECT_STREQ(buffer, expected[p]);
    }
    char shortBuffer[6];
    // The result is the length of the full text, 15, not of what fitted: 6 bytes hold five
    // characters and the null.
    EXPECT_EQ(t.printToBuffer(shortBuffer, sizeof shortBuffer, 6), 15);
    EXPECT_STREQ(shortBuffer, "09:08");
    // A null buffer of length 0 merely measures: 9 + 3 = 12.
    EXPECT_EQ(t.printToBuffer(nullptr, 0, 3), 12);

    std::ostringstream out;
    out << Time();
    EXPECT_EQ(out.str(), "24:00:00.000000");
    std::ostringstream indented;
    t.print(indented, 2, 3);
    EXPECT_EQ(indented.str(), "      09:08:07.654321\n");
}

TEST(DatetimeTest, DefaultValueAndItsWord)
{
    const Datetime value;
    // The top bit is set, the bits from 37 up hold the serial date less 1, here 0, and the low 37
    // bits hold the microseconds of the day. 0x141DD76000 is 86,400,000,000, which is 24:00.
    EXPECT_EQ(wordOf(value), 0x800000141DD76000ULL);
    EXPECT_EQ(value.hour(), 24);
    EXPECT_EQ(value.minute(), 0);
    EXPECT_EQ(value.date(), Date());
    // The total takes 24:00 as time 0 of its day, so it is 0 although the stored time is a full
    // day.
    EXPECT_EQ(value.totalMicroseconds(), 0);
    EXPECT_EQ(printed(value), "01JAN0001_24:00:00.000000");

    // Even an empty interval turns 24:00 into 00:00, and it is 00:00 of the same day, not of the
    // next.
    const Datetime moved = Datetime::addTimeInterval(value, TimeInterval());
    EXPECT_EQ(moved, Datetime(1, 1, 1, 0, 0, 0));
    EXPECT_EQ(moved.hour(), 0);
    EXPECT_EQ(printed(moved), "01JAN0001_00:00:00.000000");
}

TEST(DatetimeTest, SetIfValidAndAccessors)
{
    Datetime value;
    EXPECT_EQ(value.setIfValid(2020, 1, 1, 12, 34, 56, 789, 123), 0);
    // 2020-01-01 is serial 737,427 (Python's ordinal 737,425 plus 2).
    EXPECT_EQ(wordOf(value), 0x8000000000000000ULL | (737426ULL << 37) | 45296789123ULL);
    EXPECT_EQ(value.date(), Date(2020, 1, 1));
    EXPECT_EQ(value.time(), Time(12, 34, 56, 789, 123));
    EXPECT_EQ(value.hour(), 12);
    EXPECT_EQ(value.minute(), 34);
    EXPECT_EQ(value.second(), 56);
    EXPECT_EQ(value.millisecond(), 789);
    EXPECT_EQ(value.microsecond(), 123);
    // The full days before the date, which is its serial number less 1, in microseconds, plus the
    // time of day.
    EXPECT_EQ(value.totalMicroseconds(), 737426LL * 86400000000LL + 45296789123LL);

    struct Case {
        // Year, month, day, hour, minute, second, millisecond and microsecond, in the order the
        // calls below pass them.
        int parts[8];
        bool valid;
    } cases[] = {
        {{2020, 1, 1, 24, 0, 0, 0, 0}, true},   {{2020, 1, 1, 24, 0, 0, 0, 1}, false},
        {{2020, 1, 1, 24, 1, 0, 0, 0}, false},  {{2020, 1, 1, 23, 59, 59, 999, 999}, true},
        {{2020, 1, 1, 23, 60, 0, 0, 0}, false}, {{2020, 1, 1, 0, 0, 60, 0, 0}, false},
        {{2020, 1, 1, 0, 0, 0, 1000, 0}, false}, {{2020, 1, 1, 0, 0, 0, 0, 1000}, false},
        {{2020, 2, 30, 0, 0, 0, 0, 0}, false},  {{1752, 9, 10, 0, 0, 0, 0, 0}, false},
        {{9999, 12, 31, 24, 0, 0, 0, 0}, true}, {{0, 1, 1, 0, 0, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        const int* p = c.parts;
        EXPECT_EQ(Datetime::isValid(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]), c.valid);
        // Unlike any row of the table, so a refused row that had changed even one part would show.
        Datetime target(1999, 9, 9, 9, 9, 9);
        EXPECT_EQ(target.setIfValid(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]),
                  c.valid ? 0 : -1);
        if (!c.valid) {
            EXPECT_EQ(target, Datetime(1999, 9, 9, 9, 9, 9));
        }
    }
}

TEST(DatetimeTest, Hour24OrdersAfterTheDayAndBeforeTheNext)
{
    const Datetime lastMicrosecond(2020, 1, 1, 23, 59, 59, 999, 999);
    const Datetime hour24(2020, 1, 1, 24, 0, 0);
    const Datetime nextDay(2020, 1, 2, 0, 0, 0);
    const Datetime startOfDay(2020, 1, 1, 0, 0, 0);
    EXPECT_LT(lastMicrosecond, hour24);
    EXPECT_LT(hour24, nextDay);
    EXPECT_GT(hour24, startOfDay);
    // The two values differ although their totals agree, so a comparison of totals cannot replace
    // a comparison of values.
    EXPECT_NE(hour24, startOfDay);
    EXPECT_LE(hour24, hour24);
    EXPECT_GE(nextDay, hour24);
    // ... while the total counts 24:00 as the start of its day.
    EXPECT_EQ(hour24.totalMicroseconds(), startOfDay.totalMicroseconds());
}

TEST(DatetimeTest, TimeIntervalAndDatetimeIntervalArithmetic)
{
    // An interval counts from 00:00 of the day when the start is 24:00, so 24:00 plus 1 s is
    // 00:00:01 of the same date. Whole microseconds count and the rest is dropped: -1 s and -1000
    // ns go back 1.000001 s, but -1 s and -999 ns exactly 1 s. One day after noon on 2 September
    // 1752 is noon on the 14th.
    struct Case {
        Datetime start;
        TimeInterval interval;
        Datetime expected;
    } cases[] = {
        {Datetime(2020, 1, 1, 23, 59, 59), TimeInterval(1, 0), Datetime(2020, 1, 2, 0, 0, 0)},
        {Datetime(2020, 1, 1, 24, 0, 0), TimeInterval(1, 0), Datetime(2020, 1, 1, 0, 0, 1)},
        {Datetime(2020, 1, 1), TimeInterval(-1, -1000), Datetime(2019, 12, 31, 23, 59, 58, 999, 999)},
        // The nanoseconds are truncated toward zero.
        {Datetime(2020, 1, 1), TimeInterval(-1, -999), Datetime(2019, 12, 31, 23, 59, 59)},
        {Datetime(2020, 1, 1, 12), TimeInterval(0, -1999), Datetime(2020, 1, 1, 11, 59, 59, 999, 999)},
        {Datetime(2020, 1, 1), TimeInterval(0, 1999), Datetime(2020, 1, 1, 0, 0, 0, 0, 1)},
        {Datetime(1752, 9, 2, 12), TimeInterval(86400, 0), Datetime(1752, 9, 14, 12)},
        // 3,652,060 days of the switched calendar, 2 more than proleptic.
        {Datetime(1, 1, 1), TimeInterval(315538070399LL, 999999999),
         Datetime(9999, 12, 31, 23, 59, 59, 999, 999)},
    };
    // The last row reaches the last microsecond of year 9999: 315,538,070,399 s is 3,652,061 full
    // days less one second, and the nanoseconds are cut to 999,999 us.
    for (const auto& c : cases) {
        SCOPED_TRACE(printed(c.start));
        EXPECT_EQ(Datetime::addTimeInterval(c.start, c.interval), c.expected);
    }

    Datetime value(2020, 3, 1, 0, 0, 0, 0, 500);
    // One day back from 1 March is 29 February, as 2020 is a leap year. Taking 1000 us from the
    // remaining 500 us then crosses midnight into the 28th, at 500 us before its end.
    value -= DatetimeInterval(1, 1000);
    EXPECT_EQ(value, Datetime(2020, 2, 28, 23, 59, 59, 999, 500));
    // Both parts of the interval are negative, so subtracting it moves forward by a day and a
    // microsecond.
    EXPECT_EQ(Datetime(2020, 1, 1) - DatetimeInterval(-1, -1), Datetime(2020, 1, 2, 0, 0, 0, 0, 1));
    EXPECT_EQ(Datetime(2020, 1, 1) - DatetimeInterval(), Datetime(2020, 1, 1));
}

TEST(DatetimeTest, PrintToBuffer)
{
    const Datetime value(2020, 1, 1, 12, 34, 56, 789, 123);
    const char* const expected[] = {"01JAN2020_12:34:56",        "01JAN2020_12:34:56.7",
                                    "01JAN2020_12:34:56.78",     "01JAN2020_12:34:56.789",
                                    "01JAN2020_12:34:56.7891",   "01JAN2020_12:34:56.78912",
                                    "01JAN2020_12:34:56.789123"};
    for (int p = 0; p <= 6; ++p) {
        char buffer[40];
        // Date, underscore and hh:mm:ss take 9 + 1 + 8 = 18 characters; a point and p digits bring
        // it to 19 + p.
        EXPECT_EQ(value.printToBuffer(buffer, sizeof buffer, p), p == 0 ? 18 : 19 + p);
        EXPECT_STREQ(buffer, expected[p]);
    }
    // Truncation: length - 1 characters and a null.
    char buffer[10];
    std::memset(buffer, 'x', sizeof buffer);
    // As for Time, the full length is returned, here 19 + 3 = 22, though only nine characters fit.
    EXPECT_EQ(value.printToBuffer(buffer, sizeof buffer, 3), 22);
    EXPECT_STREQ(buffer, "01JAN2020");
    // The smallest buffer that takes all 18 characters and the null, so nothing may be cut.
    char exact[19];
    EXPECT_EQ(value.printToBuffer(exact, sizeof exact, 0), 18);
    EXPECT_STREQ(exact, "01JAN2020_12:34:56");
    // With room for one byte only the null is written, not a character of the text.
    char one[1] = {'x'};
    EXPECT_EQ(value.printToBuffer(one, 1, 0), 18);
    EXPECT_EQ(one[0], '\0');

    std::ostringstream indented;
    value.print(indented, 1, 4);
    EXPECT_EQ(indented.str(), "    01JAN2020_12:34:56.789123\n");
    std::ostringstream negative;
    // A negative level suppresses the indentation but not the newline, which is left out only for
    // negative spaces per level.
    value.print(negative, -1, 4);
    EXPECT_EQ(negative.str(), "01JAN2020_12:34:56.789123\n");
}

TEST(DatetimeIntervalTest, AssignKeepsOneSign)
{
    // After assign the two parts never have opposite signs, and the microseconds stay below one
    // day in size. One day and -1 us becomes 0 days and 86,400,000,000 - 1 us; -2 days and three
    // days plus 5 us becomes 1 day and 5 us.
    struct Case {
        std::int32_t days;
        std::int64_t microseconds;
        std::int32_t expectedDays;
        std::int64_t expectedMicroseconds;
    } cases[] = {
        {1, -1, 0, 86399999999LL},
        {-1, 1, 0, -86399999999LL},
        {0, 86400000000LL, 1, 0},
        {0, -86400000001LL, -1, -1},
        {2, -86400000001LL, 0, 86399999999LL},
        {-2, 3 * 86400000000LL + 5, 1, 5},
        {0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.days << ", " << c.microseconds);
        // Starts with both parts non-zero, so that assign has to replace each of them, also in the
        // row of zeros.
        DatetimeInterval value(5, 5);
        value.assign(c.days, c.microseconds);
        EXPECT_EQ(value.days(), c.expectedDays);
        EXPECT_EQ(value.microseconds(), c.expectedMicroseconds);
    }

    DatetimeInterval value;
    value.setInterval(1, 25, 61, 3601, 1001, 1);
    // 1 d + 25 h + 61 min + 3,601 s + 1,001 ms + 1 us = 2 d 3 h 1 min 2 s 1 ms 1 us.
    EXPECT_EQ(value.days(), 2);
    EXPECT_EQ(value.microseconds(), ((3 * 3600 + 1 * 60 + 2) * 1000 + 1) * 1000LL + 1);
    // -90,000 s is -25 h: one day and one hour, both negative.
    value.setInterval(0, 0, 0, 0, 0, -90000000000LL);
    EXPECT_EQ(value.days(), -1);
    EXPECT_EQ(value.microseconds(), -3600000000LL);
    // One day less one hour leaves 23 hours and no full day.
    value.setInterval(1, -1);
    EXPECT_EQ(value.days(), 0);
    EXPECT_EQ(value.microseconds(), 23 * 3600000000LL);
}

TEST(EpochConversionTest, ToTimeTAgreesWithPythonTimegm)
{
    struct Case {
        // Year down to millisecond. Python receives only the first six, because toTimeT drops the
        // fraction: 999 ms after the epoch must still give 0.
        int parts[7];
    } cases[] = {
        {{1970, 1, 1, 0, 0, 0, 0}},      {{1970, 1, 1, 0, 0, 0, 999}},
        {{2000, 2, 29, 12, 0, 1, 0}},    {{2020, 1, 1, 12, 34, 56, 789}},
        {{2038, 1, 19, 3, 14, 7, 999}},  {{1999, 12, 31, 23, 59, 59, 0}},
        {{2024, 6, 30, 23, 59, 59, 500}},
    };
    // One script covers all the cases, so Python starts once and output line i belongs to case i.
    std::string script = "import calendar\n";
    for (const auto& c : cases) {
        const int* p = c.parts;
        char line[160];
        std::snprintf(line, sizeof line, "print(calendar.timegm((%d, %d, %d, %d, %d, %d, 0, 0, 0)))\n",
                      p[0], p[1], p[2], p[3], p[4], p[5]);
        script += line;
    }
    std::string output;
    ASSERT_TRUE(testing_support::runPython(script, &output));
    const auto lines = testing_support::splitLines(output);
    // The loop below uses the line number as an index into cases, so a different count has to stop
    // the test here.
    ASSERT_EQ(lines.size(), sizeof cases / sizeof cases[0]);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int* p = cases[i].parts;
        const Datetime value(p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
        // No case has this result, so a value that toTimeT did not write would show.
        std::time_t result = -7;
        ASSERT_EQ(EpochConversion::toTimeT(value, &result), 0) << printed(value);
        EXPECT_EQ(static_cast<long long>(result), std::atoll(lines[i][0].c_str()))
            << printed(value);
    }

    std::time_t result = -7;
    // The last second that is accepted, the largest 32-bit signed value. One second later is
    // refused below, whatever the width of time_t.
    EXPECT_EQ(EpochConversion::toTimeT(Datetime(2038, 1, 19, 3, 14, 7), &result), 0);
    EXPECT_EQ(static_cast<long long>(result), 2147483647LL);
    // 24:00 counts as the start of its day.
    EXPECT_EQ(EpochConversion::toTimeT(Datetime(1970, 1, 2, 24, 0, 0), &result), 0);
    EXPECT_EQ(static_cast<long long>(result), 86400LL);
    // The next four calls must fail without writing: each returns 1 and the final check still
    // finds -7. One microsecond before the epoch is refused as well, not rounded up to 0.
    result = -7;
    EXPECT_EQ(EpochConversion::toTimeT(Datetime(2038, 1, 19, 3, 14, 8), &result), 1);
    EXPECT_EQ(EpochConversion::toTimeT(Datetime(1969, 12, 31, 23, 59, 59), &result), 1);
    EXPECT_EQ(EpochConversion::toTimeT(Datetime(1969, 12, 31, 23, 59, 59, 999, 999), &result), 1);
    EXPECT_EQ(EpochConversion::toTimeT(Datetime(), &result), 1);
    EXPECT_EQ(result, -7);
}

TEST(EpochConversionTest, FromTimeIntervalAgreesWithPython)
{
    // The range is wider than that of toTimeT: 253402300799 is the last second of year 9999, and
    // -6857222400 is 14 September 1752, the first day on which this calendar and Python's agree.
    const std::int64_t seconds[] = {0, 1, 86399, 86400, 951782400, 1577882096,
                                    2147483647LL, 253402300799LL, -1, -6857222400LL};
    std::string script = "import datetime\n";
    for (std::int64_t s : seconds) {
        script += "print((datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=" +
                  std::to_string(s) + ", microseconds=250001)).strftime('%Y %m %d %H %M %S %f'))\n";
    }
    std::string output;
    ASSERT_TRUE(testing_support::runPython(script, &output));
    const auto lines = testing_support::splitLines(output);
    ASSERT_EQ(lines.size(), sizeof seconds / sizeof seconds[0]);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(seconds[i]);
        // 250,001,000 ns are the 250,001 us of the script. With -1 s the fraction still counts
        // forward, giving 23:59:59.250001 on the last day of 1969.
        const Datetime value = EpochConversion::fromTimeInterval(TimeInterval(seconds[i], 250001000));
        const auto& f = lines[i];
        // Year to second and then the microseconds; the accesses below need all seven fields.
        ASSERT_EQ(f.size(), 7u);
        EXPECT_EQ(value.date().year(), std::atoi(f[0].c_str()));
        EXPECT_EQ(value.date().month(), std::atoi(f[1].c_str()));
        EXPECT_EQ(value.date().day(), std::atoi(f[2].c_str()));
        EXPECT_EQ(value.hour(), std::atoi(f[3].c_str()));
        EXPECT_EQ(value.minute(), std::atoi(f[4].c_str()));
        EXPECT_EQ(value.second(), std::atoi(f[5].c_str()));
        // Python prints the fraction as one number of microseconds, so the two parts are joined
        // first: 250 * 1000 + 1 = 250001.
        EXPECT_EQ(value.millisecond() * 1000 + value.microsecond(), std::atoi(f[6].c_str()));
    }
    EXPECT_EQ(EpochConversion::epoch(), Datetime(1970, 1, 1, 0, 0, 0));
    // Before 1752-09-14 the calendar is Julian and Python's proleptic one no
    // longer applies: 0001-01-01 lies 719,164 days before the epoch.
    EXPECT_EQ(EpochConversion::fromTimeInterval(TimeInterval(-719164LL * 86400, 0)),
              Datetime(1, 1, 1, 0, 0, 0));
}

TEST(CurrentTimeTest, UtcAgreesWithTheSystemClock)
{
    // The C library's UTC breakdown of the seconds before and after bracket
    // the current-time datetime. (std::time may read a coarser clock that
    // lags just after a second boundary, so the bracket uses the precise one.)
    using std::chrono::system_clock;
    const std::time_t before = system_clock::to_time_t(system_clock::now());
    const Datetime now = CurrentTime::utc();
    const std::time_t after = system_clock::to_time_t(system_clock::now());
    std::time_t seconds = -1;
    ASSERT_EQ(EpochConversion::toTimeT(now, &seconds), 0);
    // toTimeT drops the fraction, so whole seconds are compared and the bounds may be equal.
    EXPECT_LE(before, seconds);
    EXPECT_LE(seconds, after);
    std::tm parts{};
    ASSERT_NE(::gmtime_r(&seconds, &parts), nullptr);
    // The tm structure counts years from 1900 and months from 0.
    EXPECT_EQ(now.date(), Date(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday));
    EXPECT_EQ(now.hour(), parts.tm_hour);
    EXPECT_EQ(now.minute(), parts.tm_min);
    EXPECT_EQ(now.second(), parts.tm_sec);
}

TEST(TzValuesTest, EqualityAndPrintForms)
{
    const DatetimeTz utc(Datetime(2020, 1, 1, 12), 0);
    const DatetimeTz sameInstant(Datetime(2020, 1, 1, 13), 60);
    // 12:00 at offset 0 and 13:00 at 60 minutes are the same moment, yet unequal: equality
    // compares the local value and the offset, not the instant.
    EXPECT_NE(utc, sameInstant);
    EXPECT_EQ(sameInstant, DatetimeTz(Datetime(2020, 1, 1, 13), 60));
    EXPECT_NE(DateTz(Date(2020, 1, 1), 0), DateTz(Date(2020, 1, 1), 1));
    EXPECT_EQ(TimeTz(Time(1, 2, 3), -90), TimeTz(Time(1, 2, 3), -90));

    EXPECT_EQ(DateTz().offset(), 0);
    EXPECT_EQ(DateTz().localDate(), Date());
    EXPECT_TRUE(TimeTz().localTime().isHour24());
    EXPECT_EQ(DatetimeTz().localDatetime(), Datetime());

    std::ostringstream out;
    // Offsets are in minutes and print as sign, hours and minutes, so -90 gives -0130. 6000
    // minutes are 100 hours, too many for two digits, so the hours become XX while the minutes
    // still print: -6001 gives -XX01.
    out << DateTz(Date(2020, 1, 1), 60) << "|" << TimeTz(Time(1, 2, 3), -90) << "|" << sameInstant
        << "|" << DatetimeTz(Datetime(2020, 1, 1), 0) << "|" << DateTz(Date(2020, 1, 1), 6000)
        << "|" << DateTz(Date(2020, 1, 1), -6001);
    EXPECT_EQ(out.str(),
              "01JAN2020+0100|01:02:03.000000-0130|01JAN2020_13:00:00.000000+0100|"
              "01JAN2020_00:00:00.000000+0000|01JAN2020+XX00|01JAN2020-XX01");
    std::ostringstream indented;
    DatetimeTz(Datetime(2020, 1, 1), -1439).print(indented, 1, 2);
    EXPECT_EQ(indented.str(), "  01JAN2020_00:00:00.000000-2359\n");

    // A local time of 24:00 goes only with offset 0. Otherwise the offset must stay below a full
    // day: 1439 minutes pass, 1440 in either direction do not.
    EXPECT_TRUE(TimeTz::isValid(Time(), 0));
    EXPECT_FALSE(TimeTz::isValid(Time(), 1));
    EXPECT_TRUE(TimeTz::isValid(Time(0, 0, 0), 1439));
    EXPECT_FALSE(TimeTz::isValid(Time(0, 0, 0), 1440));
    EXPECT_FALSE(TimeTz::isValid(Time(0, 0, 0), -1440));
}

// Review reports reach the low-level log as one ERROR message each.
std::string g_reviewMessages;
// Only child processes install the handler that changes this count and the messages, so each test
// starts from zero without a reset.
int g_reviewCount = 0;

// A handler for the low-level log. It keeps only messages containing REVIEW, so other log output
// cannot disturb the counts.
void collectReviews(int, const char*, int, const char* message)
{
    if (std::strstr(message, "REVIEW")) {
        ++g_reviewCount;
        g_reviewMessages += message;
        g_reviewMessages += '\n';
    }
}

// Ends the child at once with the verdict as its exit status, which EXPECT_EXIT compares with 0.
// _Exit skips exit handlers and static destructors, so nothing runs after the verdict. On failure
// the failed step and the collected messages go to stderr, which is unbuffered and needs no flush.
[[noreturn]] void finishChild(bool passed, const char* what)
{
    if (!passed) {
        std::fprintf(stderr, "%s\n%s", what, g_reviewMessages.c_str());
    }
    std::_Exit(passed ? 0 : 1);
}

TEST(OldRepresentationDeathTest, DatetimeWordIsReportedAndConverted)
{
    // 2020-01-01 (serial 737,427) in the low and 12:34:56.789 in milliseconds
    // in the high 32 bits.
    const std::uint64_t oldWord = (45296789ULL << 32) | 737427ULL;
    // The top bit of this word is clear, as 45,296,789 is below 2^31, while the words of the
    // current form checked above have it set. The last step compares raw words and so adds no
    // further read of the old value.
    EXPECT_EXIT(
        {
            LowLevelLog::setHandler(&collectReviews);
            const Datetime old = datetimeFromWord(oldWord);
            // The first read in this process reports once.
            const int hour = old.hour();
            if (hour != 12 || g_reviewCount != 1 ||
                g_reviewMessages.find("R-INV") == std::string::npos ||
                g_reviewMessages.find("detected invalid 'Datetime' value") == std::string::npos) {
                finishChild(false, "first read");
            }
            // Reads 2, 3 and 4: reported at the powers of two only.
            const Datetime converted = Datetime::addTimeInterval(old, TimeInterval());
            const int minute = old.minute();
            const int second = old.second();
            if (g_reviewCount != 3 || minute != 34 || second != 56) {
                // Of the three reads just made, numbers 2 and 4 report and number 3 does not; with
                // the first report that makes three.
                finishChild(false, "later reads");
            }
            finishChild(wordOf(converted) == wordOf(Datetime(2020, 1, 1, 12, 34, 56, 789)) &&
                            g_reviewCount == 3,
                        "conversion");
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(OldRepresentationDeathTest, TimeWordIsReportedAndConverted)
{
    // The order of the conditions matters. The comparison is the first read and must have reported
    // once before millisecond() makes the second read; both 1 and 2 are powers of two, so the
    // count then rises to 2.
    EXPECT_EXIT(
        {
            LowLevelLog::setHandler(&collectReviews);
            const Time old = timeFromWord(45296789ULL);  // 12:34:56.789 in milliseconds
            const bool same = old == Time(12, 34, 56, 789);
            finishChild(same && g_reviewCount == 1 &&
                            g_reviewMessages.find("detected invalid 'Time' value") !=
                                std::string::npos &&
                            old.millisecond() == 789 && g_reviewCount == 2,
                        "time");
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(OldRepresentationDeathTest, InvalidTimeTzIsReviewed)
{
    // 24:00 with an offset of 60 is a pair that isValid refuses. The constructor reports it but
    // still stores the offset. The quiet flag is taken between the two constructions, so the
    // single report can only come from the second.
    EXPECT_EXIT(
        {
            LowLevelLog::setHandler(&collectReviews);
            const TimeTz valid(Time(1, 0, 0), 60);
            const bool quiet = g_reviewCount == 0;
            const TimeTz invalid(Time(), 60);
            finishChild(quiet && valid.offset() == 60 && invalid.offset() == 60 &&
                            g_reviewCount == 1 &&
                            g_reviewMessages.find("R-DBG") != std::string::npos &&
                            g_reviewMessages.find("isValid(d_localTime, d_offset)") !=
                                std::string::npos,
                        "timetz");
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LocalTimeOffsetDeathTest, OffsetOfTheProcessTimeZone)
{
    // In a TZ string the sign is reversed: CET-1 lies one hour east, so January gives 3600 s and
    // July, in summer time, 7200 s. XST+5:30 lies west and has no summer time: -(5 * 3600 + 30 *
    // 60) = -19800 in both seasons. A date before 1970 gives 0 instead of the zone's offset. The
    // second setenv shows that a change of TZ takes effect within a running process.
    EXPECT_EXIT(
        {
            ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
            const Datetime winter(2020, 1, 15, 12);
            const Datetime summer(2020, 7, 15, 12);
            const bool passed =
                LocalTimeOffset::localTimeOffsetInSeconds(winter) == 3600 &&
                LocalTimeOffset::localTimeOffsetInSeconds(summer) == 7200 &&
                LocalTimeOffset::localTimeOffset(winter) == TimeInterval(3600, 0) &&
                LocalTimeOffset::localTimeOffset(summer) == TimeInterval(7200, 0) &&
                LocalTimeOffset::localTimeOffsetInSeconds(Datetime(1969, 7, 1)) == 0;
            ::setenv("TZ", "XST+5:30", 1);
            finishChild(passed && LocalTimeOffset::localTimeOffsetInSeconds(winter) == -19800 &&
                            LocalTimeOffset::localTimeOffset(summer) == TimeInterval(-19800, 0),
                        "offset");
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qvlink::foundation
