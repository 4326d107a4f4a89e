/*
 * Checks that ISO 8601 text is written and read correctly for dates, times and datetimes, with and
 * without a UTC offset, first in a configurable form and then in one fixed to milliseconds. Most
 * tests walk a table of texts and expected values. The parsing tables preload the result with a
 * value that no row expects, so a rejected text must return -1 and also leave the result
 * untouched. Two tests take their expectations from a Python script run as a child process, and
 * one feeds generated text back into the parser.
 */
#include "foundation/time/iso8601.h"
#include "foundation/time/iso8601millisecondutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "testing/judge.h"

namespace qvlink::foundation {
namespace {

// Renders a value through its operator<<, so the checks that use it compare printed forms instead
// of calling operator==. Two values count as equal here exactly when they print alike.
template <class VALUE>
std::string text(const VALUE& value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

// Passes the length explicitly, so the parser gets its end of input from the string's size and not
// from a terminating null. The parser's status comes back unchanged: 0 for success, -1 for
// rejected text.
int parseText(Datetime* result, const std::string& s)
{
    return Iso8601Parser::parse(result, s.data(), static_cast<int>(s.size()));
}

// Every field is non-zero and no row expects this value, so a parser that resets or partly fills
// the result before rejecting the text is noticed.
const Datetime k_SENTINEL(1999, 9, 9, 9, 9, 9, 9, 9);

// --- Generation ---

TEST(Iso8601GeneratorTest, DatetimeTzForms)
{
    // The six fraction digits 789123 are chosen so that cutting is told apart from rounding: a
    // precision of 1 must give .7, where rounding would give .8.
    const DatetimeTz value(Datetime(2020, 1, 1, 12, 34, 56, 789, 123), 0);
    struct Case {
        // The low three bits hold the number of fraction digits. As the rows show, 0x08 drops the
        // colon from the offset, 0x10 writes a comma as the decimal sign, and 0x20 writes a zero
        // offset as Z. With 0x20 set, an offset of 60 still prints as +01:00. The flags combine
        // freely: the last row sets all three, and its non-zero offset keeps Z from appearing.
        std::uint32_t word;  // options
        // Minutes from UTC, split into hours and minutes under one sign: -90 prints as -01:30 and
        // 1439 as +23:59.
        int offset;
        const char* expected;
    } cases[] = {
        {3, 0, "2020-01-01T12:34:56.789+00:00"},
        {3 | 0x20, 0, "2020-01-01T12:34:56.789Z"},
        {3 | 0x20, 60, "2020-01-01T12:34:56.789+01:00"},
        {0, 0, "2020-01-01T12:34:56+00:00"},
        {1, 0, "2020-01-01T12:34:56.7+00:00"},
        {2, 0, "2020-01-01T12:34:56.78+00:00"},
        {4, 0, "2020-01-01T12:34:56.7891+00:00"},
        {5, 0, "2020-01-01T12:34:56.78912+00:00"},
        {6, -90, "2020-01-01T12:34:56.789123-01:30"},
        {3 | 0x08, -90, "2020-01-01T12:34:56.789-0130"},
        {3 | 0x10, 1439, "2020-01-01T12:34:56,789+23:59"},
        {6 | 0x08 | 0x10 | 0x20, -1439, "2020-01-01T12:34:56,789123-2359"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        char buffer[40];
        // With the buffer full of 'x', the null that ends the string comparison below has to come
        // from the generator.
        std::memset(buffer, 'x', sizeof buffer);
        // Only the offset changes between rows. The clock reading stays 12:34:56 in each expected
        // text, because the local time is printed as stored and not shifted to UTC.
        const DatetimeTz v(value.localDatetime(), c.offset);
        const int n = Iso8601Generator::generate(buffer, sizeof buffer, v, Iso8601Options(c.word));
        // The returned length leaves out the terminating null.
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.expected)));
        EXPECT_STREQ(buffer, c.expected);
    }
    // The longest text.
    char buffer[40];
    // The length adds up as 10 for the date, 1 for the T, 8 for the time, 7 for the point and six
    // digits, and 6 for the offset, which makes 32. The 40-byte buffers therefore also have room
    // for the null.
    EXPECT_EQ(Iso8601Generator::generate(buffer, sizeof buffer,
                                         DatetimeTz(Datetime(9999, 12, 31, 23, 59, 59), -1439),
                                         Iso8601Options(6)),
              32);
    EXPECT_STREQ(buffer, "9999-12-31T23:59:59.000000-23:59");
}

TEST(Iso8601GeneratorTest, OptionsWord)
{
    Iso8601Options options;
    // The default is three fraction digits with all flags clear.
    EXPECT_EQ(options.word(), 3u);
    options.setFractionalSecondPrecision(6);
    options.setUtcAsZ(true);
    // 0x26 is 6 in the low bits plus the 0x20 flag. The checks that follow change one part at a
    // time, to show that each setter leaves the other's bits alone.
    EXPECT_EQ(options.word(), 0x26u);
    options.setFractionalSecondPrecision(0);
    EXPECT_EQ(options.word(), 0x20u);
    options.setUtcAsZ(false);
    EXPECT_EQ(options.word(), 0u);
    // The low three bits of 0x1f are 7, more digits than a microsecond value has, and the
    // precision reads back as 6.
    EXPECT_EQ(Iso8601Options(0x1f).fractionalSecondPrecision(), 6);
}

TEST(Iso8601GeneratorTest, DateTzAndTimeTzAndShortBuffers)
{
    const DateTz date(Date(2020, 1, 1), 60);
    char buffer[20];
    std::memset(buffer, 'x', sizeof buffer);
    // The return value is the full length, 10 for the date plus 6 for the offset, even when the
    // buffer holds less. A caller detects truncation by comparing it with the capacity.
    EXPECT_EQ(Iso8601Generator::generate(buffer, 10, date), 16);
    EXPECT_EQ(std::string(buffer, 11), "2020-01-01x");  // 10 characters, no null
    std::memset(buffer, 'x', sizeof buffer);
    // A capacity of 16 takes the whole text but has no room for a null. The result must then be
    // used with its returned length and not as a C string.
    EXPECT_EQ(Iso8601Generator::generate(buffer, 16, date), 16);
    EXPECT_EQ(std::string(buffer, 17), "2020-01-01+01:00x");  // not shorter: no null
    // 17 is the smallest capacity that gets the terminating null as well.
    EXPECT_EQ(Iso8601Generator::generate(buffer, 17, date), 16);
    EXPECT_STREQ(buffer, "2020-01-01+01:00");
    EXPECT_EQ(Iso8601Generator::generate(buffer, 0, date), 16);
    // A null buffer is accepted with a capacity of zero, so the needed length can be asked for
    // before a buffer exists.
    EXPECT_EQ(Iso8601Generator::generate(nullptr, 0, date), 16);

    char timeBuffer[24];
    // The offset of -5 minutes has an hour part of 00, so its sign must be kept separately: the
    // text ends in -00:05. The total is 8 + 7 + 6 = 21.
    EXPECT_EQ(Iso8601Generator::generate(timeBuffer, sizeof timeBuffer,
                                         TimeTz(Time(1, 2, 3, 4, 5), -5), Iso8601Options(6)),
              21);
    EXPECT_STREQ(timeBuffer, "01:02:03.004005-00:05");
    // A default-constructed TimeTz prints as 24:00:00, not 00:00:00. The word 0x23 asks for three
    // digits and Z for the zero offset.
    Iso8601Generator::generate(timeBuffer, sizeof timeBuffer, TimeTz(), Iso8601Options(0x23));
    EXPECT_STREQ(timeBuffer, "24:00:00.000Z");
    // Year 1 is padded to four digits.
    Iso8601Generator::generate(timeBuffer, sizeof timeBuffer, DateTz(Date(1, 1, 1), 0));
    EXPECT_STREQ(timeBuffer, "0001-01-01+00:00");
}

TEST(Iso8601GeneratorTest, AgreesWithPythonIsoformat)
{
    struct Case {
        // Year, month, day, hour, minute, second, millisecond, microsecond. The dates stay on or
        // after 14 September 1752: Python extends the Gregorian calendar backwards without a
        // break, while the parsing tables below show a calendar that changes over in that month.
        int parts[8];
        int offset;
    } cases[] = {
        {{2020, 1, 1, 12, 34, 56, 789, 123}, 0},   {{1999, 12, 31, 23, 59, 59, 999, 999}, -330},
        {{2000, 2, 29, 0, 0, 0, 0, 1}, 1439},      {{1752, 9, 14, 1, 2, 3, 4, 5}, -1439},
        {{9999, 12, 31, 23, 59, 59, 0, 0}, 60},    {{2038, 1, 19, 3, 14, 7, 500, 0}, 545},
    };
    // The entries pair up by position with the precisions below: "seconds" with 0, "milliseconds"
    // with 3 and "microseconds" with 6. Python cuts the excluded digits instead of rounding them,
    // as the generator does, so the texts can be compared directly.
    const char* const timespecs[] = {"seconds", "milliseconds", "microseconds"};
    const int precisions[] = {0, 3, 6};
    // Python takes the fraction as one microsecond count, so the loop below joins the two parts:
    // 789 and 123 become 789 * 1000 + 123 = 789123.
    std::string script =
        "import datetime\n"
        "def show(y, mo, d, h, mi, s, us, offset, spec):\n"
        "    tz = datetime.timezone(datetime.timedelta(minutes=offset))\n"
        "    print(datetime.datetime(y, mo, d, h, mi, s, us, tzinfo=tz).isoformat(timespec=spec))\n";
    for (const auto& c : cases) {
        for (const char* spec : timespecs) {
            const int* p = c.parts;
            script += "show(" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " +
                      std::to_string(p[2]) + ", " + std::to_string(p[3]) + ", " +
                      std::to_string(p[4]) + ", " + std::to_string(p[5]) + ", " +
                      std::to_string(p[6] * 1000 + p[7]) + ", " + std::to_string(c.offset) +
                      ", '" + spec + "')\n";
        }
    }
    std::string output;
    ASSERT_TRUE(testing_support::runPython(script, &output));
    const auto lines = testing_support::splitLines(output);
    // Six cases with three precisions each make 18 lines. The count is asserted before the lines
    // are indexed, so a script that printed too few ends the test here.
    ASSERT_EQ(lines.size(), 3 * sizeof cases / sizeof cases[0]);
    // Runs through the output in the order the script was built, case by case and then by
    // precision. Both pairs of loops must keep the same nesting, or values are compared with the
    // wrong line.
    std::size_t line = 0;
    for (const auto& c : cases) {
        const int* p = c.parts;
        const DatetimeTz value(Datetime(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]), c.offset);
        for (int precision : precisions) {
            char buffer[40];
            const int n = Iso8601Generator::generate(buffer, sizeof buffer, value,
                                                     Iso8601Options(precision));
            // The isoformat text contains no spaces, so the whole of it is the first field of its
            // line.
            EXPECT_EQ(std::string(buffer, n), lines[line][0]);
            ++line;
        }
    }
}

// --- Parsing ---

struct DatetimeCase {
    const char* text;
    // Whether parsing into a Datetime succeeds, which includes the conversion to UTC.
    bool ok;
    Datetime utc;          // the Datetime result
    // Kept apart from ok because a DatetimeTz stores the local time and needs no conversion. For
    // 0001-01-01T00:30:00+01:00 the UTC value would fall before year 1, so the Datetime parse
    // fails while the DatetimeTz parse succeeds.
    bool tzOk;
    Datetime local;        // the DatetimeTz result
    // Minutes from UTC. A text with no offset counts as offset 0.
    int offset;
};

TEST(Iso8601ParserTest, DatetimeTable)
{
    const Datetime none;
    // UTC is local time minus the offset: 00:30 at +01:00 becomes 23:30 on the previous day.
    // Second 60 and a fraction that rounds up both carry: 23:59:60 gives the next midnight, and
    // .9999996 on 31 December 2020 gives 1 January 2021. On 9999-12-31 such a carry has nowhere to
    // go, so both parses fail. The hour 24 is taken only as 24:00:00 with a zero fraction and zero
    // offset, and stays on its own date as hour 24.
    const DatetimeCase cases[] = {
        {"2020-01-01T12:34:56", true, Datetime(2020, 1, 1, 12, 34, 56), true,
         Datetime(2020, 1, 1, 12, 34, 56), 0},
        {"2020-01-01t12:34:56.5Z", true, Datetime(2020, 1, 1, 12, 34, 56, 500), true,
         Datetime(2020, 1, 1, 12, 34, 56, 500), 0},
        {"2020-01-01T12:34:56,25z", true, Datetime(2020, 1, 1, 12, 34, 56, 250), true,
         Datetime(2020, 1, 1, 12, 34, 56, 250), 0},
        {"2020-01-01T23:59:60Z", true, Datetime(2020, 1, 2, 0, 0, 0), true,
         Datetime(2020, 1, 2, 0, 0, 0), 0},
        {"2020-12-31T23:59:59.9999996", true, Datetime(2021, 1, 1), true, Datetime(2021, 1, 1), 0},
        {"2020-01-01T00:30:00+01:00", true, Datetime(2019, 12, 31, 23, 30), true,
         Datetime(2020, 1, 1, 0, 30), 60},
        {"2020-01-01T00:30:00+0100", true, Datetime(2019, 12, 31, 23, 30), true,
         Datetime(2020, 1, 1, 0, 30), 60},
        {"2020-01-01T23:30:00-00:45", true, Datetime(2020, 1, 2, 0, 15), true,
         Datetime(2020, 1, 1, 23, 30), -45},
        {"0001-01-01T00:30:00+01:00", false, none, true, Datetime(1, 1, 1, 0, 30), 60},
        {"0001-01-01T00:30:00-01:00", true, Datetime(1, 1, 1, 1, 30), true,
         Datetime(1, 1, 1, 0, 30), -60},
        {"9999-12-31T23:30:00-01:00", false, none, true, Datetime(9999, 12, 31, 23, 30), -60},
        {"9999-12-31T23:59:59.999999", true, Datetime(9999, 12, 31, 23, 59, 59, 999, 999), true,
         Datetime(9999, 12, 31, 23, 59, 59, 999, 999), 0},
        {"9999-12-31T23:59:60", false, none, false, none, 0},
        {"9999-12-31T23:59:59.9999996", false, none, false, none, 0},
        {"2020-01-01T24:00:00", true, Datetime(2020, 1, 1, 24, 0, 0), true,
         Datetime(2020, 1, 1, 24, 0, 0), 0},
        {"2020-01-01T24:00:00.000+00:00", true, Datetime(2020, 1, 1, 24, 0, 0), true,
         Datetime(2020, 1, 1, 24, 0, 0), 0},
        {"2020-01-01T24:00:00.000001", false, none, false, none, 0},
        {"2020-01-01T24:00:00+01:00", false, none, false, none, 0},
        {"2020-01-01T24:00:01", false, none, false, none, 0},
        {"2020-01-01T24:00:60", false, none, false, none, 0},
        {"2020-02-30T00:00:00", false, none, false, none, 0},
        {"1752-09-10T00:00:00", false, none, false, none, 0},
        {"2020-01-01 12:00:00", false, none, false, none, 0},
        {"2020-01-01T12:00:00.", false, none, false, none, 0},
        {"2020-01-01T12:00:00+24:00", false, none, false, none, 0},
        {"2020-01-01T12:00:00+01:60", false, none, false, none, 0},
        {"2020-01-01T12:00:00+01:0", false, none, false, none, 0},
        {"2020-01-01T12:00:00+010", false, none, false, none, 0},
        {"2020-01-01T12:00:00+01:00x", false, none, false, none, 0},
        {"2020-01-01T12:00:00Zx", false, none, false, none, 0},
        {"2020-01-01T12:00:00 ", false, none, false, none, 0},
        {"2020-1-01T12:00:00Z", false, none, false, none, 0},
        {"2020-01-01T12:0:00Z", false, none, false, none, 0},
        {"2020-01-01T12:00", false, none, false, none, 0},
        {"2020-01-01T12:60:00", false, none, false, none, 0},
        {"2020-13-01T12:00:00", false, none, false, none, 0},
        {"", false, none, false, none, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Datetime utc = k_SENTINEL;
        EXPECT_EQ(parseText(&utc, c.text), c.ok ? 0 : -1);
        EXPECT_EQ(text(utc), text(c.ok ? c.utc : k_SENTINEL));

        // No row has an offset of 7, so a rejected text that still changed the offset would show.
        const DatetimeTz sentinelTz(k_SENTINEL, 7);
        DatetimeTz local = sentinelTz;
        EXPECT_EQ(Iso8601Parser::parse(&local, c.text, static_cast<int>(std::strlen(c.text))),
                  c.tzOk ? 0 : -1);
        EXPECT_EQ(text(local), text(c.tzOk ? DatetimeTz(c.local, c.offset) : sentinelTz));
    }
    // Only `length` characters are read.
    Datetime value;
    // The first 20 characters end with the Z, so the trailing letters must not cause a rejection,
    // though the table shows that characters after the Z within the length do.
    EXPECT_EQ(Iso8601Parser::parse(&value, "2020-01-01T12:00:00Zjunk", 20), 0);
    EXPECT_EQ(value, Datetime(2020, 1, 1, 12));
    // A null pointer with length 0 is treated like the empty text: rejected, not read.
    EXPECT_EQ(Iso8601Parser::parse(&value, nullptr, 0), -1);
}

TEST(Iso8601ParserTest, TimeAndDateTables)
{
    // One ok flag serves both results here, since a time without a date wraps around midnight and
    // its conversion cannot leave the range. For 12:00:00+23:59, 720 - 1439 = -719 minutes, and
    // adding 1440 gives 721, which is 12:01.
    struct TimeCase {
        const char* text;
        bool ok;
        // Time() stands for 24:00:00 and Time(0, 0, 0) for midnight at the start of a day. The
        // text 24:00:00 must give the first, while 23:59:60 carries into the second. Fractions
        // round half up at the microsecond, judged on all the digits: .1234565 gives 457
        // microseconds, but .12345649999999 stays at 456.
        Time utc;
        Time local;
        int offset;
    } times[] = {
        {"12:00:00.9999996", true, Time(12, 0, 1), Time(12, 0, 1), 0},
        {"12:00:00.1234564", true, Time(12, 0, 0, 123, 456), Time(12, 0, 0, 123, 456), 0},
        {"12:00:00.1234565", true, Time(12, 0, 0, 123, 457), Time(12, 0, 0, 123, 457), 0},
        {"12:00:00.12345649999999", true, Time(12, 0, 0, 123, 456), Time(12, 0, 0, 123, 456), 0},
        {"12:00:00.0000005", true, Time(12, 0, 0, 0, 1), Time(12, 0, 0, 0, 1), 0},
        {"12:00:00,5", true, Time(12, 0, 0, 500), Time(12, 0, 0, 500), 0},
        {"24:00:00", true, Time(), Time(), 0},
        {"24:00:00Z", true, Time(), Time(), 0},
        {"23:59:60", true, Time(0, 0, 0), Time(0, 0, 0), 0},
        {"00:30:00+01:00", true, Time(23, 30, 0), Time(0, 30, 0), 60},
        {"23:30:00-0100", true, Time(0, 30, 0), Time(23, 30, 0), -60},
        {"24:00:00.000001", false, Time(), Time(), 0},
        {"24:00:00+01:00", false, Time(), Time(), 0},
        {"12:00:00+23:59", true, Time(12, 1, 0), Time(12, 0, 0), 1439},
        {"12:00", false, Time(), Time(), 0},
        {"12:00:00X", false, Time(), Time(), 0},
    };
    for (const auto& c : times) {
        SCOPED_TRACE(c.text);
        const int n = static_cast<int>(std::strlen(c.text));
        // Plays the part of the sentinel for times; no row expects 01:01:01.
        Time utc(1, 1, 1);
        EXPECT_EQ(Iso8601Parser::parse(&utc, c.text, n), c.ok ? 0 : -1);
        EXPECT_EQ(text(utc), text(c.ok ? c.utc : Time(1, 1, 1)));
        TimeTz local(Time(1, 1, 1), 7);
        EXPECT_EQ(Iso8601Parser::parse(&local, c.text, n), c.ok ? 0 : -1);
        EXPECT_EQ(text(local), text(c.ok ? TimeTz(c.local, c.offset) : TimeTz(Time(1, 1, 1), 7)));
    }

    // The rows pin down the calendar. 1700-02-29 exists and 1800-02-29 does not, so every fourth
    // year is a leap year before the change and the Gregorian rule holds after it. 1752-09-02 is
    // valid and 1752-09-10 falls in the days that were skipped.
    struct DateCase {
        const char* text;
        bool ok;
        Date date;
        // Kept only by the DateTz result. The plain Date result drops it without moving the day,
        // yet a bad offset such as +25:00 still rejects the text.
        int offset;
    } dates[] = {
        {"2020-02-29", true, Date(2020, 2, 29), 0},
        {"2020-02-30", false, Date(), 0},
        {"1752-09-10", false, Date(), 0},
        {"1752-09-02", true, Date(1752, 9, 2), 0},
        {"1700-02-29", true, Date(1700, 2, 29), 0},
        {"1800-02-29", false, Date(), 0},
        {"2020-01-01Z", true, Date(2020, 1, 1), 0},
        {"2020-01-01+01:00", true, Date(2020, 1, 1), 60},
        {"2020-01-01-0130", true, Date(2020, 1, 1), -90},
        {"2020-01-01+25:00", false, Date(), 0},
        {"2020-01-01T", false, Date(), 0},
        {"0000-01-01", false, Date(), 0},
        {"2020-01-1", false, Date(), 0},
    };
    for (const auto& c : dates) {
        SCOPED_TRACE(c.text);
        const int n = static_cast<int>(std::strlen(c.text));
        Date date(1999, 9, 9);
        EXPECT_EQ(Iso8601Parser::parse(&date, c.text, n), c.ok ? 0 : -1);
        EXPECT_EQ(date, c.ok ? c.date : Date(1999, 9, 9));
        DateTz dateTz(Date(1999, 9, 9), 7);
        EXPECT_EQ(Iso8601Parser::parse(&dateTz, c.text, n), c.ok ? 0 : -1);
        EXPECT_EQ(dateTz, c.ok ? DateTz(c.date, c.offset) : DateTz(Date(1999, 9, 9), 7));
    }
}

TEST(Iso8601ParserTest, OrdinaryTextsAgreeWithPythonFromisoformat)
{
    // As above, the dates avoid the period where the two calendars differ. Each also stays in
    // range once converted: 9999-12-31T22:00 at -01:00 becomes 23:00 on the same day, whereas
    // 23:30 would pass the last year.
    const char* const texts[] = {
        "2020-01-01T12:34:56",          "2020-01-01T12:34:56.789",
        "2020-01-01T12:34:56.789123",   "2000-02-29T23:59:59.5+05:30",
        "1999-12-31T23:00:00-02:00",    "1752-09-14T00:00:00Z",
        "2038-01-19T03:14:07+00:00",    "2024-06-30T00:15:00.000001+01:00",
        "9999-12-31T22:00:00.999999-01:00",
    };
    // A text without an offset stays as it is and the others are moved to UTC, which matches what
    // parsing into a Datetime does. The fields are printed with spaces between them so that they
    // split into seven columns.
    std::string script =
        "import datetime\n"
        "def show(text):\n"
        "    d = datetime.datetime.fromisoformat(text)\n"
        "    if d.tzinfo is not None:\n"
        "        d = d.astimezone(datetime.timezone.utc)\n"
        "    print(d.strftime('%Y %m %d %H %M %S %f'))\n";
    for (const char* t : texts) {
        // Each text is pasted between single quotes, so an entry in the list must not contain a
        // quote or a backslash.
        script += std::string("show('") + t + "')\n";
    }
    std::string output;
    ASSERT_TRUE(testing_support::runPython(script, &output));
    const auto lines = testing_support::splitLines(output);
    ASSERT_EQ(lines.size(), sizeof texts / sizeof texts[0]);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        Datetime value;
        ASSERT_EQ(parseText(&value, texts[i]), 0);
        const auto& f = lines[i];
        ASSERT_EQ(f.size(), 7u);
        // The %f field is always six digits, read here as a decimal number: "000001" gives 1.
        // Dividing by 1000 splits it into the two parts the constructor takes, so 789123 becomes
        // 789 and 123.
        const int us = std::atoi(f[6].c_str());
        EXPECT_EQ(value, Datetime(std::atoi(f[0].c_str()), std::atoi(f[1].c_str()),
                                  std::atoi(f[2].c_str()), std::atoi(f[3].c_str()),
                                  std::atoi(f[4].c_str()), std::atoi(f[5].c_str()), us / 1000,
                                  us % 1000));
    }
}

TEST(Iso8601ParserTest, GeneratedTextParsesBack)
{
    // The extremes of year and offset, plus hour 24. That last value needs offset 0, because the
    // parser refuses 24:00:00 with any other.
    const DatetimeTz values[] = {
        DatetimeTz(Datetime(2020, 1, 1, 12, 34, 56, 789, 123), 0),
        DatetimeTz(Datetime(1, 1, 1, 0, 0, 0), -1439),
        DatetimeTz(Datetime(9999, 12, 31, 23, 59, 59, 999, 999), 1439),
        DatetimeTz(Datetime(1752, 9, 2, 24, 0, 0), 0),
    };
    for (const auto& value : values) {
        // Each word keeps the precision at 6, since fewer digits would lose microseconds and the
        // value could not come back equal. Only the style changes: plain, offset without colon,
        // comma, and Z.
        for (std::uint32_t word : {6u, 6u | 0x08u, 6u | 0x10u, 6u | 0x20u}) {
            char buffer[40];
            const int n = Iso8601Generator::generate(buffer, sizeof buffer, value,
                                                     Iso8601Options(word));
            DatetimeTz back;
            ASSERT_EQ(Iso8601Parser::parse(&back, buffer, n), 0) << buffer;
            EXPECT_EQ(back, value) << buffer;
        }
    }
}

// --- The fixed-millisecond form ---

TEST(Iso8601MillisecondUtilTest, Generation)
{
    char buffer[40];
    // Builds the string from the returned length, so these checks do not depend on a terminating
    // null. The longest text here is 29 characters, well within the buffer; a longer return value
    // would read past its end.
    auto generated = [&](int n) { return std::string(buffer, n); };
    EXPECT_EQ(generated(Iso8601MillisecondUtil::generate(buffer, 40, Date(2020, 1, 1))),
              "2020-01-01");
    EXPECT_EQ(generated(Iso8601MillisecondUtil::generate(buffer, 40, DateTz(Date(2020, 1, 1), 0))),
              "2020-01-01+00:00");
    // The last three digits are cut off, not rounded: 789 milliseconds and 999 microseconds still
    // print as .789. Parsing, tested below, rounds instead.
    EXPECT_EQ(generated(Iso8601MillisecondUtil::generate(buffer, 40, Time(12, 34, 56, 789, 999))),
              "12:34:56.789");
    EXPECT_EQ(generated(Iso8601MillisecondUtil::generate(buffer, 40, Time(1, 2, 3))),
              "01:02:03.000");
    EXPECT_EQ(generated(Iso8601MillisecondUtil::generate(buffer, 40, Time())), "24:00:00.000");
    EXPECT_EQ(generated(Iso8601MillisecondUtil::generate(buffer, 40, TimeTz(Time(1, 2, 3, 4), -90))),
              "01:02:03.004-01:30");
    EXPECT_EQ(generated(Iso8601MillisecondUtil::generate(buffer, 40,
                                                         Datetime(2020, 1, 1, 12, 34, 56, 789, 500))),
              "2020-01-01T12:34:56.789");
    EXPECT_EQ(generated(Iso8601MillisecondUtil::generate(
                  buffer, 40, DatetimeTz(Datetime(9999, 12, 31, 23, 59, 59, 999), 1439))),
              "9999-12-31T23:59:59.999+23:59");
    // A short buffer receives the first characters; the full length is returned.
    std::memset(buffer, 'x', sizeof buffer);
    // The full length is 10 + 1 + 12 = 23, since three fraction digits are always written, even
    // for midnight. The sixth character must still be 'x', which shows that nothing was written
    // past the capacity.
    EXPECT_EQ(Iso8601MillisecondUtil::generate(buffer, 5, Datetime(2020, 1, 1)), 23);
    EXPECT_EQ(std::string(buffer, 6), "2020-x");
}

TEST(Iso8601MillisecondUtilTest, ParsingTable)
{
    // This parser accepts fewer spellings than the one above: the T must be a capital, the
    // fraction needs a point, and the offset needs its colon, though a small z still passes.
    // Fractions are rounded to the millisecond from all their digits: .1235 gives 124 while
    // .1234999999 gives 123. A carry moves into the next second, as .9995 after second 56 gives
    // 57, and fails when it would pass the end of year 9999.
    struct Case {
        const char* text;
        bool ok;
        // Always the UTC value; rejected rows hold a placeholder that the check below does not
        // look at.
        Datetime expected;
    } datetimes[] = {
        {"2020-01-01T12:34:56.789", true, Datetime(2020, 1, 1, 12, 34, 56, 789)},
        {"2020-01-01T12:34:56", true, Datetime(2020, 1, 1, 12, 34, 56)},
        {"2020-01-01T12:34:56.5", true, Datetime(2020, 1, 1, 12, 34, 56, 500)},
        {"2020-01-01T12:34:56.1235", true, Datetime(2020, 1, 1, 12, 34, 56, 124)},
        {"2020-01-01T12:34:56.12349", true, Datetime(2020, 1, 1, 12, 34, 56, 123)},
        {"2020-01-01T12:34:56.1234999999", true, Datetime(2020, 1, 1, 12, 34, 56, 123)},
        {"2020-01-01T12:34:56.9995", true, Datetime(2020, 1, 1, 12, 34, 57)},
        {"2020-01-01T23:59:60Z", true, Datetime(2020, 1, 2)},
        {"2020-01-01T00:30:00+01:00", true, Datetime(2019, 12, 31, 23, 30)},
        {"2020-01-01T00:30:00z", true, Datetime(2020, 1, 1, 0, 30)},
        {"2020-01-01T24:00:00", true, Datetime(2020, 1, 1, 24, 0, 0)},
        {"2020-01-01T24:00:00.000", true, Datetime(2020, 1, 1, 24, 0, 0)},
        {"9999-12-31T23:59:59.999", true, Datetime(9999, 12, 31, 23, 59, 59, 999)},
        {"9999-12-31T23:59:59.9995", false, Datetime()},
        {"9999-12-31T23:59:60", false, Datetime()},
        {"9999-12-31T23:30:00-01:00", false, Datetime()},
        {"0001-01-01T00:30:00+01:00", false, Datetime()},
        {"2020-01-01T00:30:00+0100", false, Datetime()},
        {"2020-01-01T12:34:56,789", false, Datetime()},
        {"2020-01-01t12:34:56", false, Datetime()},
        {"2020-01-01T12:34:56.", false, Datetime()},
        {"2020-01-01T24:00:00.001", false, Datetime()},
        {"2020-01-01T24:01:00", false, Datetime()},
        {"2020-01-01T12:00:00+24:00", false, Datetime()},
        {"2020-01-01T12:00:00+01:60", false, Datetime()},
        {"02020-01-01T12:00:00", false, Datetime()},
        {"2020-01-001T12:00:00", false, Datetime()},
        {"2020-02-30T12:00:00", false, Datetime()},
        {"1752-09-10T12:00:00", false, Datetime()},
        {"2020-01-01T12:00", false, Datetime()},
    };
    for (const auto& c : datetimes) {
        SCOPED_TRACE(c.text);
        Datetime value = k_SENTINEL;
        EXPECT_EQ(Iso8601MillisecondUtil::parse(&value, c.text, static_cast<int>(std::strlen(c.text))),
                  c.ok ? 0 : -1);
        EXPECT_EQ(text(value), text(c.ok ? c.expected : k_SENTINEL));
    }

    // As with the other parser, times wrap at midnight, so 00:30 at +01:00 gives 23:30. The
    // rounding limit is half a millisecond: .0004 gives 0 and .0005 gives 1.
    struct TimeCase {
        const char* text;
        bool ok;
        Time expected;
    } times[] = {
        {"12:00:00.9995", true, Time(12, 0, 1)},
        {"12:00:00.0004", true, Time(12, 0, 0)},
        {"12:00:00.0005", true, Time(12, 0, 0, 1)},
        {"00:30:00+01:00", true, Time(23, 30, 0)},
        {"00:30:00-01:00", true, Time(1, 30, 0)},
        {"24:00:00", true, Time()},
        {"24:00:00.000Z", true, Time()},
        {"23:59:60", true, Time(0, 0, 0)},
        {"24:00:00+01:00", false, Time()},
        {"24:00:00.001", false, Time()},
        {"12:00:00+0100", false, Time()},
        {"12:00:00,5", false, Time()},
        {"12:00:0", false, Time()},
    };
    for (const auto& c : times) {
        SCOPED_TRACE(c.text);
        Time value(1, 1, 1);
        EXPECT_EQ(Iso8601MillisecondUtil::parse(&value, c.text, static_cast<int>(std::strlen(c.text))),
                  c.ok ? 0 : -1);
        EXPECT_EQ(text(value), text(c.ok ? c.expected : Time(1, 1, 1)));
    }

    // An offset is checked for its form and then dropped: 2020-02-29+01:00 gives the same day,
    // while +0100 rejects the text.
    struct DateCase {
        const char* text;
        bool ok;
        Date expected;
    } dates[] = {
        {"2020-02-29", true, Date(2020, 2, 29)},
        {"2020-02-29+01:00", true, Date(2020, 2, 29)},
        {"2020-02-30", false, Date()},
        {"1752-09-10", false, Date()},
        {"2020-02-29+0100", false, Date()},
        {"2020-2-29", false, Date()},
    };
    for (const auto& c : dates) {
        SCOPED_TRACE(c.text);
        Date value(1999, 9, 9);
        EXPECT_EQ(Iso8601MillisecondUtil::parse(&value, c.text, static_cast<int>(std::strlen(c.text))),
                  c.ok ? 0 : -1);
        // Rejected dates must keep the 1999-09-09 set above, which no row expects.
        EXPECT_EQ(value, c.ok ? c.expected : Date(1999, 9, 9));
    }
}

}  // namespace
}  // namespace qvlink::foundation
