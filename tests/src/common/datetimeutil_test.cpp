// The date-time values of the C interface: layout, print form, ordering,
// time points, the clock, the conversions to and from the foundation's
// calendar values, and the text form with its parser (complete values
// judged by Python's datetime).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/datetimeutil.h"
#include "testing/judge.h"
#include "tests/src/common/highprecisiondatetime_testutil.h"

namespace qvlink::datetimeUtilTest {
namespace {

// Tests the date-time record of the C interface, in which a mask called parts says which fields
// count and picoseconds extend the milliseconds. Most tests walk a table of cases and name the
// failing row. Printed text travels from the print functions through captureWriter into a Capture,
// and is compared with what format and the stream form write and with what parse reads back. For
// calendar arithmetic and complete texts a Python process works out the expected values, using
// generated inputs with fixed seeds so that each run tests the same ones.
struct Capture {
    std::string text;
    int calls = 0;
};

// The print functions hand their stream argument back as the last parameter, here a Capture.
// Exactly length bytes are appended, so the data needs no terminating null.
int captureWriter(const char* data, int length, void* stream)
{
    Capture* capture = static_cast<Capture*>(stream);
    capture->text.append(data, std::size_t(length));
    ++capture->calls;
    return 0;
}

using testutil::makeDatetime;

// Requires a result of 0 and exactly one call of the writer. A value without parts therefore still
// causes one call, with an empty text.
std::string printed(const HighPrecisionDatetime& value, int level = 0, int spaces = 4)
{
    Capture capture;
    EXPECT_EQ(qvlink_HighPrecisionDatetime_print(&value, captureWriter, &capture, level, spaces),
              0);
    EXPECT_EQ(capture.calls, 1);
    return capture.text;
}

// The records are shared with C callers, so size and offsets are fixed. Milliseconds fill bytes 4
// and 5, the year 8 and 9, the offset 10 and 11; picoseconds follow at 12 without a gap, which
// gives 12 + 4 = 16 bytes.
TEST(DatetimeUtil, RecordsHaveTheSharedLayout)
{
    EXPECT_EQ(sizeof(ApiDatetime), 12u);
    EXPECT_EQ(offsetof(ApiDatetime, parts), 0u);
    EXPECT_EQ(offsetof(ApiDatetime, hours), 1u);
    EXPECT_EQ(offsetof(ApiDatetime, minutes), 2u);
    EXPECT_EQ(offsetof(ApiDatetime, seconds), 3u);
    EXPECT_EQ(offsetof(ApiDatetime, milliseconds), 4u);
    EXPECT_EQ(offsetof(ApiDatetime, month), 6u);
    EXPECT_EQ(offsetof(ApiDatetime, day), 7u);
    EXPECT_EQ(offsetof(ApiDatetime, year), 8u);
    EXPECT_EQ(offsetof(ApiDatetime, offset), 10u);
    EXPECT_EQ(sizeof(HighPrecisionDatetime), 16u);
    EXPECT_EQ(offsetof(HighPrecisionDatetime, picoseconds), 12u);

    // The empty value has no parts, yet its date fields are 1 rather than 0, so setting a single
    // date bit on it still leaves a real date, 0001-01-01.
    const HighPrecisionDatetime empty = DatetimeUtil::emptyValue();
    EXPECT_EQ(empty.datetime.parts, 0);
    EXPECT_EQ(empty.datetime.year, 1);
    EXPECT_EQ(empty.datetime.month, 1);
    EXPECT_EQ(empty.datetime.day, 1);
    EXPECT_EQ(empty.picoseconds, 0u);
}

TEST(DatetimeUtil, PrintForms)
{
    struct Case {
        HighPrecisionDatetime value;
        const char* expected;
    };
    // In the mask, 0x01, 0x02 and 0x04 are year, month and day, 0x08 the offset, and 0x10, 0x20,
    // 0x40 and 0x80 hours, minutes, seconds and fraction. A gap between present parts prints as
    // question marks, four for a year and two for other fields. The fraction has three digits when
    // picoseconds are 0, six for whole microseconds (500000000 gives .250500), nine for whole
    // nanoseconds and twelve otherwise.
    const Case cases[] = {
        {makeDatetime(0xFF, 2024, 3, 5, 14, 7, 9, 250, 60), "2024-03-05T14:07:09.250+01:00"},
        {makeDatetime(0x07, 2024, 3, 5, 14, 7, 9, 250), "2024-03-05"},
        {makeDatetime(0x30, 2024, 3, 5, 14, 7, 9, 250), "14:07"},
        {makeDatetime(0xF0, 1, 1, 1, 14, 7, 9, 250, 0, 0), "14:07:09.250"},
        {makeDatetime(0xF0, 1, 1, 1, 14, 7, 9, 250, 0, 500000000), "14:07:09.250500"},
        {makeDatetime(0xF0, 1, 1, 1, 14, 7, 9, 250, 0, 500000), "14:07:09.250000500"},
        {makeDatetime(0xF0, 1, 1, 1, 14, 7, 9, 250, 0, 1), "14:07:09.250000000001"},
        {makeDatetime(0x87, 2024, 3, 5, 14, 7, 9, 250), "2024-03-05??:??:??.250"},
        {makeDatetime(0x08, 2024, 3, 5, 14, 7, 9, 250, 330), "??+05:30"},
        {makeDatetime(0x08, 2024, 3, 5, 14, 7, 9, 250, -90), "??" "-01:30"},
        {makeDatetime(0x08, 2024, 3, 5, 14, 7, 9, 250, 0), "??+00:00"},
        {makeDatetime(0x05, 2024, 3, 5, 0, 0, 0, 0), "2024-??" "-05"},
        {makeDatetime(0x06, 2024, 3, 5, 0, 0, 0, 0), "????" "-03-05"},
        {makeDatetime(0x50, 1, 1, 1, 8, 7, 9, 0), "08:??:09"},
        {makeDatetime(0x17, 2024, 3, 5, 8, 0, 0, 0), "2024-03-05T08"},
        {makeDatetime(0x00, 2024, 3, 5, 8, 0, 0, 0), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printed(c.value), c.expected);
    }

    // The plain record prints with picoseconds 0.
    const HighPrecisionDatetime full = makeDatetime(0xFF, 2024, 3, 5, 14, 7, 9, 250, 60, 123);
    Capture capture;
    // With its 123 picoseconds the full value would print the fraction .250000000123; the plain
    // record has no place for them and stops at .250.
    EXPECT_EQ(qvlink_Datetime_print(&full.datetime, captureWriter, &capture, 0, 4), 0);
    EXPECT_EQ(capture.text, "2024-03-05T14:07:09.250+01:00");
}

// The indent is level times spaces, and nothing when that product is negative: 2 and 3 give six
// blanks, 1 and -4 none, -1 and -4 four. The line end depends on the level alone, so -1 indents
// without ending the line.
TEST(DatetimeUtil, PrintIndentsAndEndsTheLineOnlyAtPositiveLevels)
{
    const HighPrecisionDatetime value = makeDatetime(0x30, 1, 1, 1, 14, 7, 0, 0);
    EXPECT_EQ(printed(value, 1, 4), "    14:07\n");
    EXPECT_EQ(printed(value, 2, 3), "      14:07\n");
    EXPECT_EQ(printed(value, 0, 4), "14:07");
    EXPECT_EQ(printed(value, 1, -4), "14:07\n");
    EXPECT_EQ(printed(value, -1, -4), "    14:07");
}

TEST(DatetimeUtil, Comparison)
{
    struct Case {
        const char* what;
        HighPrecisionDatetime left;
        HighPrecisionDatetime right;
        int expected;  // its sign
    };
    // Date, offset, hours and minutes, together 0x3F. With these present the instants are
    // compared: 10:00 at +60 equals 09:00 at 0, and 00:30 on the 6th at +60 is 23:30 on the 5th,
    // before 23:45.
    const std::uint8_t time = 0x30 | 0x08 | 0x07;
    // When the masks differ, the lowest differing bit decides and the side that has it is greater:
    // 0x07 against 0x17 differ in the hours bit, so the left side comes first. With equal masks
    // the fields are compared, and those without a bit are skipped. 0xFFFFFFFF picoseconds would
    // sort below 1 if they were taken as signed.
    const Case cases[] = {
        {"lowest differing part is hours", makeDatetime(0x07, 2024, 3, 5, 0, 0, 0, 0),
         makeDatetime(0x17, 2024, 3, 5, 10, 0, 0, 0), -1},
        {"the same, reversed", makeDatetime(0x17, 2024, 3, 5, 10, 0, 0, 0),
         makeDatetime(0x07, 2024, 3, 5, 0, 0, 0, 0), 1},
        {"one instant at two offsets", makeDatetime(time, 2024, 3, 5, 10, 0, 0, 0, 60),
         makeDatetime(time, 2024, 3, 5, 9, 0, 0, 0, 0), 0},
        {"earlier instant", makeDatetime(time, 2024, 3, 5, 10, 0, 0, 0, 60),
         makeDatetime(time, 2024, 3, 5, 9, 30, 0, 0, 0), -1},
        {"across midnight", makeDatetime(time, 2024, 3, 6, 0, 30, 0, 0, 60),
         makeDatetime(time, 2024, 3, 5, 23, 45, 0, 0, 0), -1},
        {"without minutes the larger offset orders first",
         makeDatetime(0x17 | 0x08, 2024, 3, 5, 10, 0, 0, 0, 60),
         makeDatetime(0x17 | 0x08, 2024, 3, 5, 10, 0, 0, 0, 0), -1},
        {"equal", makeDatetime(0xFF, 2024, 3, 5, 10, 1, 2, 3, 4), makeDatetime(0xFF, 2024, 3, 5, 10, 1, 2, 3, 4),
         0},
        {"absent parts do not count", makeDatetime(0x07, 2024, 3, 5, 10, 0, 0, 0),
         makeDatetime(0x07, 2024, 3, 5, 11, 59, 0, 0), 0},
        {"year first", makeDatetime(0x07, 2023, 12, 31, 0, 0, 0, 0), makeDatetime(0x07, 2024, 1, 1, 0, 0, 0, 0),
         -1},
        {"milliseconds last", makeDatetime(0xF0, 1, 1, 1, 1, 2, 3, 5), makeDatetime(0xF0, 1, 1, 1, 1, 2, 3, 4),
         1},
        {"picoseconds count with the fraction", makeDatetime(0xF0, 1, 1, 1, 1, 2, 3, 4, 0, 2),
         makeDatetime(0xF0, 1, 1, 1, 1, 2, 3, 4, 0, 1), 1},
        {"picoseconds are unsigned", makeDatetime(0xF0, 1, 1, 1, 1, 2, 3, 4, 0, 0xFFFFFFFF),
         makeDatetime(0xF0, 1, 1, 1, 1, 2, 3, 4, 0, 1), 1},
        {"picoseconds without the fraction do not count", makeDatetime(0x70, 1, 1, 1, 1, 2, 3, 4, 0, 9),
         makeDatetime(0x70, 1, 1, 1, 1, 2, 3, 4, 0, 1), 0},
    };
    // Reduces a comparison result to -1, 0 or 1, so the test depends only on its sign and not on
    // its size.
    const auto signOf = [](int value) { return value < 0 ? -1 : value > 0 ? 1 : 0; };
    for (const Case& c : cases) {
        EXPECT_EQ(signOf(qvlink_HighPrecisionDatetime_compare(&c.left, &c.right)), c.expected)
            << c.what;
    }
    // The plain records ignore picoseconds.
    const Case& pico = cases[10];
    // Row 10 is the one whose sides differ only in picoseconds, 2 against 1. The index is fixed,
    // so new rows belong after it, or the index has to move with it.
    EXPECT_EQ(qvlink_Datetime_compare(&pico.left.datetime, &pico.right.datetime), 0);
    EXPECT_EQ(qvlink_Datetime_compare(&cases[0].left.datetime, &cases[0].right.datetime), -1);
}

TEST(DatetimeUtil, TimePoints)
{
    struct Case {
        std::int64_t timePoint;
        const char* expected;
    };
    // Time points are nanoseconds from the start of 1970. Negative ones must round down to the
    // second: -1.5 s becomes second -2 plus 500 ms, hence 23:59:58.500 of the day before, not a
    // negative fraction.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000+00:00"},
        {1500000000, "1970-01-01T00:00:01.500+00:00"},
        {-1500000000, "1969-12-31T23:59:58.500+00:00"},
    };
    for (const Case& c : cases) {
        HighPrecisionDatetime value;
        EXPECT_EQ(qvlink_HighPrecisionDatetime_fromTimePoint(&value, &c.timePoint, 0), 0);
        EXPECT_EQ(value.datetime.parts, 0xFF);
        EXPECT_EQ(printed(value), c.expected);
    }

    // The offset is stored, the fields stay UTC.
    const std::int64_t noon = 43200LL * 1000000000LL;
    HighPrecisionDatetime shifted;
    // The offset is in minutes, so -300 prints as -05:00. The 43200 seconds still print as 12:00,
    // not 07:00.
    qvlink_HighPrecisionDatetime_fromTimePoint(&shifted, &noon, -300);
    EXPECT_EQ(printed(shifted), "1970-01-01T12:00:00.000-05:00");

    const std::int64_t five = 5;
    const std::int64_t three = 3;
    // The result is the second argument minus the first: 3 - 5 = -2.
    EXPECT_EQ(qvlink_TimePointUtil_nanosecondsBetween(&five, &three), -2);
}

// Python's datetime judges 200 time points in whole microseconds, both
// sides of 1970. Python's calendar is Gregorian throughout, the
// foundation's is Julian before 14 September 1752, so the points lie after
// 1760.
TEST(DatetimeUtil, TimePointsAgreeWithPython)
{
    std::vector<std::int64_t> microseconds;
    std::uint64_t seed = 88172645463325252ULL;
    for (int i = 0; i < 200; ++i) {
        // A xorshift step on an unsigned value, where bits shifted out are simply lost. The seed
        // must not be 0, because these steps would turn 0 into 0 again and repeat a single point.
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        // From 1760 to 2255.
        microseconds.push_back(std::int64_t(seed % 15600000000000000ULL) - 6600000000000000LL);
    }
    std::ostringstream script;
    script << "import datetime\nepoch = datetime.datetime(1970, 1, 1)\nfor us in [";
    for (std::int64_t value : microseconds) {
        script << value << ",";
    }
    script << "]:\n    t = epoch + datetime.timedelta(microseconds=us)\n"
              "    print(t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond)\n";
    const auto lines = testing_support::splitLines(testing_support::runPython(script.str()));
    // Checked with an ASSERT because the loop below uses one index for both vectors; a script that
    // failed or stopped early ends the test here.
    ASSERT_EQ(lines.size(), microseconds.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The largest point becomes nearly 9.0e18 nanoseconds, just below the 64-bit limit of
        // about 9.22e18. A range reaching much later years would overflow here.
        const std::int64_t timePoint = microseconds[i] * 1000;
        HighPrecisionDatetime value;
        qvlink_HighPrecisionDatetime_fromTimePoint(&value, &timePoint, 0);
        const ApiDatetime& v = value.datetime;
        // Joins milliseconds and picoseconds into Python's microseconds: 250 ms and 123000000 ps
        // give 250 * 1000 + 123 = 250123.
        const std::string actual =
            std::to_string(v.year) + " " + std::to_string(v.month) + " " +
            std::to_string(v.day) + " " + std::to_string(v.hours) + " " +
            std::to_string(v.minutes) + " " + std::to_string(v.seconds) + " " +
            std::to_string(v.milliseconds * 1000 + value.picoseconds / 1000000);
        std::string expected;
        for (const std::string& field : lines[i]) {
            expected += (expected.empty() ? "" : " ") + field;
        }
        EXPECT_EQ(actual, expected) << microseconds[i];
    }
}

// The day counts from 1970-01-01 both ways, over Python's proleptic
// calendar: the ends of the range, both sides of 1970-01-01, leap days of
// years divisible by 400 and a century year that is not leap, and days
// spread over the years 1 to 9999.
TEST(DatetimeUtil, CivilDayCountsAgreeWithPython)
{
    std::ostringstream script;
    // Python's ordinal 1 is 0001-01-01 and 3652059 is 9999-12-31. Subtracting the ordinal of
    // 1970-01-01 turns each into the signed day count that the functions use, -1 for 1969-12-31.
    script << "import datetime\n"
              "epoch = datetime.date(1970, 1, 1).toordinal()\n"
              "days = [1, 3652059, epoch - 1, epoch, epoch + 1,\n"
              "        datetime.date(1600, 2, 29).toordinal(), datetime.date(2000, 2, 29).toordinal(),\n"
              "        datetime.date(2000, 3, 1).toordinal(), datetime.date(1900, 2, 28).toordinal(),\n"
              "        datetime.date(1900, 3, 1).toordinal()]\n"
              "days += range(1, 3652059, 9973)\n"
              "for ordinal in days:\n"
              "    d = datetime.date.fromordinal(ordinal)\n"
              "    print(d.year, d.month, d.day, ordinal - epoch)\n";
    const auto lines = testing_support::splitLines(testing_support::runPython(script.str()));
    // The script lists ten chosen days and 367 more at steps of 9973, so 377 lines are expected.
    // The bound keeps a failed script from passing as an empty loop.
    ASSERT_GT(lines.size(), 300u);
    for (const std::vector<std::string>& line : lines) {
        ASSERT_EQ(line.size(), 4u);
        const int year = std::stoi(line[0]);
        const int month = std::stoi(line[1]);
        const int day = std::stoi(line[2]);
        const std::int64_t count = std::stoll(line[3]);
        EXPECT_EQ(DatetimeUtil::daysFromCivil(year, unsigned(month), unsigned(day)), count)
            << line[0] << "-" << line[1] << "-" << line[2];
        int y = 0;
        int m = 0;
        int d = 0;
        // The opposite direction from the same line: the count must lead back to the date it came
        // from. The variables start at 0, which is no valid year, month or day, so a field left
        // unwritten fails the comparison.
        DatetimeUtil::civilFromDays(count, &y, &m, &d);
        EXPECT_EQ(std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d),
                  line[0] + "-" + line[1] + "-" + line[2])
            << count;
    }
}

TEST(DatetimeUtil, TheClockReadsTheWallClock)
{
    std::int64_t now = 0;
    EXPECT_EQ(qvlink_HighResolutionClock_now(&now), 0);
    const auto lines =
        testing_support::splitLines(testing_support::runPython("import time\nprint(time.time_ns())\n"));
    ASSERT_EQ(lines.size(), 1u);
    const std::int64_t python = std::stoll(lines[0][0]);
    // The clock is read before Python starts, so the difference includes the start of the
    // interpreter, which has to fit in the one second allowed. The next check allows Python's
    // reading to be up to a second earlier.
    EXPECT_LT(python - now, 1000000000LL);
    EXPECT_GE(python - now, -1000000000LL);
}

TEST(DatetimeUtil, ConversionFromTheFoundationValue)
{
    HighPrecisionDatetime value;
    // The foundation value counts milliseconds and microseconds apart. The 250 stay milliseconds
    // and the 123 microseconds become 123 * 1000000 picoseconds.
    DatetimeUtil::convertFromDatetimeTz(
        &value, foundation::DatetimeTz(foundation::Datetime(2024, 3, 5, 14, 7, 9, 250, 123), 60));
    EXPECT_EQ(value.datetime.parts, 0xFF);
    EXPECT_EQ(printed(value), "2024-03-05T14:07:09.250123+01:00");
    EXPECT_EQ(value.datetime.milliseconds, 250);
    EXPECT_EQ(value.picoseconds, 123000000u);
    EXPECT_EQ(value.datetime.offset, 60);

    // The date 0001-01-01 stands for no date, so its three bits stay clear and 0xF8 remains: time,
    // fraction and offset. A fraction of zero still counts as present and prints as .000.
    DatetimeUtil::convertFromDatetimeTz(
        &value, foundation::DatetimeTz(foundation::Datetime(1, 1, 1, 14, 7, 9), -30));
    EXPECT_EQ(value.datetime.parts, 0xF8);
    EXPECT_EQ(printed(value), "14:07:09.000-00:30");

    // The default value has neither a date nor a time to take over. Only the offset bit is set,
    // and the date fields return to 1 although value held other data before.
    DatetimeUtil::convertFromDatetimeTz(&value, foundation::DatetimeTz());
    EXPECT_EQ(value.datetime.parts, 0x08);
    EXPECT_EQ(value.datetime.year, 1);
    EXPECT_EQ(value.datetime.month, 1);
    EXPECT_EQ(value.datetime.day, 1);
}

TEST(DatetimeUtil, ConversionToTheFoundationValues)
{
    // Part bits are ignored, except the offset's.
    HighPrecisionDatetime value = makeDatetime(0x00, 2024, 3, 5, 14, 7, 9, 250, 60, 1999999);
    foundation::DatetimeTz datetime;
    ASSERT_EQ(DatetimeUtil::convertToDatetimeTz(&datetime, value), 0);
    // The offset is 0 although the field holds 60, because the mask lacks 0x08. The 1999999
    // picoseconds are cut to 1 microsecond, not rounded to 2.
    EXPECT_EQ(datetime, foundation::DatetimeTz(foundation::Datetime(2024, 3, 5, 14, 7, 9, 250, 1), 0));
    foundation::TimeTz time;
    ASSERT_EQ(DatetimeUtil::convertToTimeTz(&time, value), 0);
    EXPECT_EQ(time, foundation::TimeTz(foundation::Time(14, 7, 9, 250, 1), 0));
    foundation::DateTz date;
    ASSERT_EQ(DatetimeUtil::convertToDateTz(&date, value.datetime), 0);
    EXPECT_EQ(date, foundation::DateTz(foundation::Date(2024, 3, 5), 0));

    // Setting the offset bit alone brings in the 60 minutes for all three results. Date and time
    // convert as before although their bits are clear.
    value.datetime.parts = 0x08;
    ASSERT_EQ(DatetimeUtil::convertToDatetimeTz(&datetime, value), 0);
    EXPECT_EQ(datetime.offset(), 60);
    ASSERT_EQ(DatetimeUtil::convertToTimeTz(&time, value), 0);
    EXPECT_EQ(time.offset(), 60);
    ASSERT_EQ(DatetimeUtil::convertToDateTz(&date, value.datetime), 0);
    EXPECT_EQ(date.offset(), 60);

    // Fields that form no foundation value are refused, the result kept.
    struct Case {
        const char* what;
        HighPrecisionDatetime value;
        bool dateFails;
        bool timeFails;
    };
    // A combined date-time must fail as soon as either half does, so each row spoils one half and
    // states which single conversion fails. 0xFFFFFFFF picoseconds are 4294 whole microseconds,
    // more than the 999 that fit beside the milliseconds.
    const Case cases[] = {
        {"2019-02-29", makeDatetime(0xFF, 2019, 2, 29, 1, 0, 0, 0), true, false},
        {"hours 25", makeDatetime(0xFF, 2019, 2, 28, 25, 0, 0, 0), false, true},
        {"milliseconds 1000", makeDatetime(0xFF, 2019, 2, 28, 1, 0, 0, 1000), false, true},
        {"a microsecond beyond the second", makeDatetime(0xFF, 2019, 2, 28, 1, 0, 0, 0, 0, 0xFFFFFFFF),
         false, true},
        {"month 13", makeDatetime(0xFF, 2019, 13, 1, 1, 0, 0, 0), true, false},
    };
    for (const Case& c : cases) {
        const foundation::DatetimeTz datetimeBefore = datetime;
        const foundation::TimeTz timeBefore = time;
        const foundation::DateTz dateBefore = date;
        EXPECT_NE(DatetimeUtil::convertToDatetimeTz(&datetime, c.value), 0) << c.what;
        EXPECT_EQ(datetime, datetimeBefore) << c.what;
        EXPECT_EQ(DatetimeUtil::convertToTimeTz(&time, c.value) != 0, c.timeFails) << c.what;
        EXPECT_EQ(DatetimeUtil::convertToDateTz(&date, c.value.datetime) != 0, c.dateFails)
            << c.what;
        // The half that converted has stored its result, so both are put back and each row starts
        // from the same values.
        time = timeBefore;
        date = dateBefore;
    }
}

// The text written by `format` into a roomy buffer.
std::string formatted(const HighPrecisionDatetime& value)
{
    char buffer[64];
    // The returned pointer marks the end of the text, so no terminating null is needed. The
    // longest form, a full date and time with twelve fraction digits and an offset, takes 38
    // characters, well within the 64.
    char* end = DatetimeUtil::format(value, buffer, buffer + sizeof buffer);
    return std::string(buffer, end);
}

// A stream buffer that refuses every character and counts the offers.
class RefusingBuffer : public std::streambuf {
  public:
    int offers = 0;

  protected:
    // No put area is set up, so each character written to the buffer arrives here, and returning
    // eof reports it as refused.
    int_type overflow(int_type) override
    {
        ++offers;
        return traits_type::eof();
    }
};

TEST(DatetimeText, OneTextForEveryPartsMask)
{
    // Fractions of each width, offsets of both signs.
    const std::uint32_t picoseconds[] = {0, 500000000, 500000, 1};
    // All 256 masks with four fractions make 1024 values, so each combination of present and
    // missing fields is written in every form.
    for (unsigned parts = 0; parts < 256; ++parts) {
        for (std::uint32_t ps : picoseconds) {
            // The year bit also picks the sign of the offset: odd masks get -605 minutes, which is
            // -10:05, and even ones 75, which is +01:15.
            const HighPrecisionDatetime value =
                makeDatetime(std::uint8_t(parts), 987, 11, 30, 23, 5, 9, 40, parts & 1 ? -605 : 75, ps);
            const std::string text = formatted(value);
            // The print functions and the stream form write the same text.
            EXPECT_EQ(text, printed(value)) << parts;
            std::ostringstream stream;
            // Ordinary formatted output would pad the text with '*' and set the width back to 0.
            // Text without padding and a width still at 60 show that the characters go straight to
            // the stream's buffer.
            stream.width(60);
            stream.fill('*');
            const DatetimeUtil::StreamIterator after =
                DatetimeUtil::formatToStream(DatetimeUtil::StreamIterator(stream), value);
            EXPECT_FALSE(after.failed());
            EXPECT_EQ(stream.str(), text) << parts;
            EXPECT_EQ(stream.width(), 60) << "the stream's own formatting is bypassed";

            // A bounded buffer gets the text cut short, nothing beyond.
            char small[8];
            std::memset(small, '#', sizeof small);
            // Only five of the eight bytes are offered, and the last three must keep their '#'.
            // Texts shorter than five characters are expected whole, since substr stops at the end
            // of the string.
            char* end = DatetimeUtil::format(value, small, small + 5);
            EXPECT_EQ(std::string(small, end), text.substr(0, 5)) << parts;
            EXPECT_EQ(std::string(small + 5, 3), "###");
        }
    }
}

TEST(DatetimeText, StreamWithoutBufferOrRefusingOne)
{
    const HighPrecisionDatetime value = makeDatetime(0x08, 1, 1, 1, 0, 0, 0, 0, -90);
    std::ostringstream stream;
    DatetimeUtil::formatToStream(DatetimeUtil::StreamIterator(stream), value);
    EXPECT_EQ(stream.str(), "??" "-01:30");

    // Every character is still offered after the first refusal.
    RefusingBuffer refusing;
    const DatetimeUtil::StreamIterator after =
        DatetimeUtil::formatToStream(DatetimeUtil::StreamIterator(&refusing), value);
    EXPECT_TRUE(after.failed());
    EXPECT_EQ(refusing.offers, 8);

    // A stream built on a null buffer has nowhere to put characters; the iterator must report that
    // as a failure.
    std::ostream unbuffered(nullptr);
    EXPECT_TRUE(
        DatetimeUtil::formatToStream(DatetimeUtil::StreamIterator(unbuffered), value).failed());
}

TEST(DatetimeText, Parse)
{
    struct Case {
        const char* text;
        HighPrecisionDatetime expected;
        // How far the returned pointer lies from the start of the text. It shows where reading
        // stopped, which is how a caller notices text left over.
        std::size_t consumed;
    };
    // Digits after the twelfth are consumed but dropped: .123456789012345 gives 123 ms and
    // 456789012 ps, and all 36 characters count as read. Either '.' or ',' starts a fraction, and
    // ,5 means 500 ms. Z sets the offset bit with 0 minutes, and an offset may be hours alone, so
    // +05 gives 300.
    const Case cases[] = {
        // Missing fields: the month keeps its 1.
        {"2020-??" "-15", makeDatetime(0x05, 2020, 1, 15, 0, 0, 0, 0), 10},
        {"12:30", makeDatetime(0x30, 1, 1, 1, 12, 30, 0, 0), 5},
        {"2020-01-01T10:00:00.123456789012345Z",
         makeDatetime(0xFF, 2020, 1, 1, 10, 0, 0, 123, 0, 456789012), 36},
        {"2021-03-04T05:06:07.008+01:00", makeDatetime(0xFF, 2021, 3, 4, 5, 6, 7, 8, 60), 29},
        {"2021", makeDatetime(0x01, 2021, 1, 1, 0, 0, 0, 0), 4},
        {"T05", makeDatetime(0x10, 1, 1, 1, 5, 0, 0, 0), 3},
        {"??" "-01:30", makeDatetime(0x08, 1, 1, 1, 0, 0, 0, 0, -90), 8},
        {"10:00+05", makeDatetime(0x38, 1, 1, 1, 10, 0, 0, 0, 300), 8},
        {"10:00:01,5", makeDatetime(0xF0, 1, 1, 1, 10, 0, 1, 500), 10},
        {"2024-03-05??:??:??.25", makeDatetime(0x87, 2024, 3, 5, 0, 0, 0, 250), 21},
        {"10:00:01.000000000001", makeDatetime(0xF0, 1, 1, 1, 10, 0, 1, 0, 0, 1), 21},
        // A '?' after the separator leaves the fraction unset.
        {"10:00:01.?Z", makeDatetime(0x78, 1, 1, 1, 10, 0, 1, 0), 11},
        // A separator without a digit or '?' is not read.
        {"10:00:01.x", makeDatetime(0x70, 1, 1, 1, 10, 0, 1, 0), 8},
        // A short field is not consumed; the separator before it is.
        {"2020-1", makeDatetime(0x01, 2020, 1, 1, 0, 0, 0, 0), 5},
        {"2020-01-01T1", makeDatetime(0x07, 2020, 1, 1, 0, 0, 0, 0), 11},
        {"2020-01-01 10:00", makeDatetime(0x07, 2020, 1, 1, 0, 0, 0, 0), 10},
        {"", makeDatetime(0x00, 1, 1, 1, 0, 0, 0, 0), 0},
        {"garbage", makeDatetime(0x00, 1, 1, 1, 0, 0, 0, 0), 0},
        // Fields are not checked against the calendar.
        {"2019-02-29T25:61", makeDatetime(0x37, 2019, 2, 29, 25, 61, 0, 0), 16},
    };
    for (const Case& c : cases) {
        // Each field starts with a value that differs from the defaults, so a field that parse
        // does not reset shows up in the comparison.
        HighPrecisionDatetime value = makeDatetime(0xFF, 9, 9, 9, 9, 9, 9, 9, 9, 9);
        const std::size_t length = std::strlen(c.text);
        const char* stop = DatetimeUtil::parse(c.text, c.text + length, &value);
        EXPECT_EQ(std::size_t(stop - c.text), c.consumed) << c.text;
        // Comparing bytes also covers fields whose bits are clear, which compare would skip. This
        // is what holds missing months and days to 1 and missing times to 0.
        EXPECT_EQ(std::memcmp(&value, &c.expected, sizeof value), 0)
            << c.text << " read as " << printed(value);
    }

    // The end bound is respected: a field cut by it is not read.
    const char* text = "2021-03-04";
    HighPrecisionDatetime value;
    // Nine characters end in the middle of the day. Reading stops after the second '-', at 8, and
    // the mask keeps only year and month, although the missing digit follows in memory.
    EXPECT_EQ(DatetimeUtil::parse(text, text + 9, &value), text + 8);
    EXPECT_EQ(value.datetime.parts, 0x03);
}

TEST(DatetimeText, ParseReadsBackWhatFormatWrites)
{
    // A positive offset: after a date lacking its day, a "-" would read as
    // the day's separator.
    for (unsigned parts = 0; parts < 256; ++parts) {
        const HighPrecisionDatetime value =
            makeDatetime(std::uint8_t(parts), 2024, 12, 31, 23, 59, 58, 999, 839, 999999999);
        const std::string text = formatted(value);
        HighPrecisionDatetime back;
        EXPECT_EQ(DatetimeUtil::parse(text.data(), text.data() + text.size(), &back),
                  text.data() + text.size())
            << text;
        EXPECT_EQ(back.datetime.parts, parts) << text;
        // Value has all its fields filled whatever the mask says, while the parsed one holds
        // defaults for absent parts. compare skips those, so it fits here where a byte comparison
        // would fail.
        EXPECT_EQ(DatetimeUtil::compare(back, value), 0) << text;
    }
}

TEST(DatetimeText, DateAndTimeKeepTheirPartsAndMustBeValid)
{
    const char* full = "2020-02-29T10:11:12.5+01:00";
    HighPrecisionDatetime value = makeDatetime(0, 1, 1, 1, 0, 0, 0, 0);
    // Each function reads the whole text but keeps its own half and the offset: 0x0F for the date,
    // 0xF8 for the time. The second call replaces the first result, so no date bits remain after
    // parseTime.
    EXPECT_EQ(DatetimeUtil::parseDate(full, &value), 0);
    EXPECT_EQ(value.datetime.parts, 0x0F);
    EXPECT_EQ(printed(value), "2020-02-29+01:00");
    EXPECT_EQ(DatetimeUtil::parseTime(full, &value), 0);
    EXPECT_EQ(value.datetime.parts, 0xF8);
    EXPECT_EQ(printed(value), "10:11:12.500+01:00");

    // Invalid: the code, no text stored, the value untouched.
    struct Case {
        // Both parsers have the same signature, so a pointer lets one table serve the two.
        int (*parse)(const char*, HighPrecisionDatetime*);
        const char* text;
    };
    const Case invalid[] = {
        {DatetimeUtil::parseDate, "2019-02-29"},
        {DatetimeUtil::parseDate, "2021-13"},
        {DatetimeUtil::parseDate, "1900-02-29T10:00"},
        {DatetimeUtil::parseTime, "24:00"},
        {DatetimeUtil::parseTime, "2019-02-29T23:60"},
    };
    for (const Case& c : invalid) {
        // Year 7 occurs in none of the texts, so a failed call that stores anything is caught by
        // the byte comparison.
        const HighPrecisionDatetime before = makeDatetime(0x01, 7, 1, 1, 0, 0, 0, 0);
        value = before;
        EXPECT_EQ(c.parse(c.text, &value), 0x4000c) << c.text;
        EXPECT_EQ(std::memcmp(&value, &before, sizeof value), 0) << c.text;
    }
    // Invalid parts that are not kept do not count.
    EXPECT_EQ(DatetimeUtil::parseDate("2019-02-28T25:00", &value), 0);
    EXPECT_EQ(DatetimeUtil::parseTime("2019-02-29T23:00", &value), 0);
    EXPECT_EQ(printed(value), "23:00");
}

// Complete values from 1753 on at microsecond resolution: the text is
// Python's isoformat, and Python's fromisoformat reads the same fields
// from it as the parser.
TEST(DatetimeText, CompleteValuesAgreeWithPython)
{
    std::vector<HighPrecisionDatetime> values;
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    auto next = [&state](unsigned range) {
        // A linear congruential generator that wraps at 64 bits. Its low bits repeat in short
        // cycles, so the next line drops 33 of them before taking the remainder.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return unsigned((state >> 33) % range);
    };
    for (int i = 0; i < 200; ++i) {
        // The range counts both ends, 9999 - 1753 + 1 = 8247 years.
        const int year = 1753 + int(next(9999 - 1753 + 1));
        const int month = 1 + int(next(12));
        // Days stop at 28 so that each month accepts them; Python would raise an error for a day
        // that does not exist and end the script.
        const int day = 1 + int(next(28));
        // Every third value gets no microseconds, so both the three-digit and the six-digit
        // fraction occur. Finer picoseconds are left out because Python's datetime cannot hold
        // them.
        const std::uint32_t microseconds = i % 3 == 0 ? 0 : next(1000);
        // The offset runs from -1439 to 1439 minutes, up to 23:59 either way; Python accepts only
        // offsets of less than a day.
        values.push_back(makeDatetime(0xFF, year, month, day, int(next(24)), int(next(60)),
                              int(next(60)), int(next(1000)), int(next(2879)) - 1439,
                              microseconds * 1000000));
    }
    std::string script =
        "from datetime import datetime, timedelta, timezone\n"
        "for y, mo, d, h, mi, s, us, off in [";
    for (const HighPrecisionDatetime& value : values) {
        const ApiDatetime& v = value.datetime;
        script += "(" + std::to_string(v.year) + "," + std::to_string(v.month) + "," +
                  std::to_string(v.day) + "," + std::to_string(v.hours) + "," +
                  std::to_string(v.minutes) + "," + std::to_string(v.seconds) + "," +
                  std::to_string(v.milliseconds * 1000 + value.picoseconds / 1000000) + "," +
                  std::to_string(v.offset) + "),";
    }
    // The timespec follows the same rule as format: three digits when the microseconds are whole
    // milliseconds, otherwise six. Python then reads its own text back, and those fields are what
    // parse is held to.
    script +=
        "]:\n"
        "    t = datetime(y, mo, d, h, mi, s, us, timezone(timedelta(minutes=off)))\n"
        "    text = t.isoformat(timespec='milliseconds' if us % 1000 == 0 else 'microseconds')\n"
        "    r = datetime.fromisoformat(text)\n"
        "    print(text, r.year, r.month, r.day, r.hour, r.minute, r.second, r.microsecond,\n"
        "          int(r.utcoffset().total_seconds()) // 60)\n";
    std::string output;
    ASSERT_TRUE(testing_support::runPython(script, &output)) << output;
    const auto lines = testing_support::splitLines(output);
    ASSERT_EQ(lines.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The text and eight numbers. The text counts as one field because isoformat joins date
        // and time with a T, not a blank.
        ASSERT_EQ(lines[i].size(), 9u);
        const std::string& text = lines[i][0];
        EXPECT_EQ(formatted(values[i]), text);
        HighPrecisionDatetime back;
        DatetimeUtil::parse(text.data(), text.data() + text.size(), &back);
        const ApiDatetime& b = back.datetime;
        const std::string fields =
            std::to_string(b.year) + " " + std::to_string(b.month) + " " + std::to_string(b.day) +
            " " + std::to_string(b.hours) + " " + std::to_string(b.minutes) + " " +
            std::to_string(b.seconds) + " " +
            std::to_string(b.milliseconds * 1000 + back.picoseconds / 1000000) + " " +
            std::to_string(b.offset);
        std::string expected;
        for (std::size_t field = 1; field < 9; ++field) {
            expected += (field > 1 ? " " : "") + lines[i][field];
        }
        EXPECT_EQ(fields, expected) << text;
        EXPECT_EQ(b.parts, 0xFF) << text;
    }
}

TEST(DatetimeUtil, ValidityForStorageAsDateOrTime)
{
    // Milliseconds hold the first three digits of the fraction and picoseconds the other nine, so
    // 999999999 is the largest remainder that stays within its millisecond.
    const std::uint32_t lastPicosecond = 999999999;
    struct Case {
        const char* what;
        HighPrecisionDatetime value;
        bool valid;
    };
    // One date bit is enough to have year, month and day all tested, and one time bit does the
    // same for hours to milliseconds; without such a bit that half may hold anything. Picoseconds
    // count only with 0x80, and even the extreme 16-bit offsets pass. Before 1753 each fourth year
    // is a leap year, so 1700-02-29 is valid and 1800-02-29 is not.
    const Case cases[] = {
        {"no parts", DatetimeUtil::emptyValue(), true},
        {"year 2021 alone (month and day keep their 1)", makeDatetime(0x01, 2021, 1, 1, 0, 0, 0, 0), true},
        {"year alone still tests the stored day", makeDatetime(0x01, 2021, 2, 30, 0, 0, 0, 0), false},
        {"1700-02-29: four-year rule before 1753", makeDatetime(0x07, 1700, 2, 29, 0, 0, 0, 0), true},
        {"1900-02-29", makeDatetime(0x07, 1900, 2, 29, 0, 0, 0, 0), false},
        {"2000-02-29", makeDatetime(0x07, 2000, 2, 29, 0, 0, 0, 0), true},
        {"1752-02-29: divisible by 4 only", makeDatetime(0x07, 1752, 2, 29, 0, 0, 0, 0), true},
        {"1800-02-29", makeDatetime(0x07, 1800, 2, 29, 0, 0, 0, 0), false},
        {"year 0", makeDatetime(0x01, 0, 1, 1, 0, 0, 0, 0), false},
        {"year 10000", makeDatetime(0x01, 10000, 1, 1, 0, 0, 0, 0), false},
        {"04-31", makeDatetime(0x07, 2021, 4, 31, 0, 0, 0, 0), false},
        {"11-31", makeDatetime(0x07, 2021, 11, 31, 0, 0, 0, 0), false},
        {"12-31", makeDatetime(0x07, 2021, 12, 31, 0, 0, 0, 0), true},
        {"day 0 with only the day bit", makeDatetime(0x04, 2021, 1, 0, 0, 0, 0, 0), false},
        {"date fields ignored without date bits", makeDatetime(0xF0, 2021, 13, 0, 1, 2, 3, 4), true},
        {"ms 999 ps 999,999,999", makeDatetime(0xF0, 1, 1, 1, 23, 59, 59, 999, 0, lastPicosecond), true},
        {"ms 999 ps 1,000,000,000", makeDatetime(0xF0, 1, 1, 1, 23, 59, 59, 999, 0, 1000000000), false},
        {"picoseconds ignored without the fraction bit",
         makeDatetime(0x70, 1, 1, 1, 23, 59, 59, 999, 0, 1000000000), true},
        {"ms 1000 without the fraction bit", makeDatetime(0x10, 1, 1, 1, 0, 0, 0, 1000), false},
        {"hours 24", makeDatetime(0x10, 1, 1, 1, 24, 0, 0, 0), false},
        {"hours 24 under another time bit", makeDatetime(0x40, 1, 1, 1, 24, 0, 0, 0), false},
        {"minutes 60", makeDatetime(0x20, 1, 1, 1, 0, 60, 0, 0), false},
        {"seconds 60", makeDatetime(0x40, 1, 1, 1, 0, 0, 60, 0), false},
        {"time fields ignored without time bits", makeDatetime(0x07, 2021, 3, 4, 99, 99, 99, 9999), true},
        {"offset -32768", makeDatetime(0x08, 1, 1, 1, 0, 0, 0, 0, -32768), true},
        {"offset 32767 with all parts", makeDatetime(0xFF, 2021, 3, 4, 5, 6, 7, 8, 32767), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DatetimeUtil::isValid(c.value), c.valid) << c.what;
    }
}

// Python's datetime (a proleptic Gregorian calendar) judges every year,
// month and day 28-31 from 1753 on, where the Gregorian rule applies.
TEST(DatetimeUtil, ValidDatesAgreeWithPython)
{
    const auto lines = testing_support::splitLines(testing_support::runPython(
        "import datetime\n"
        "for y in list(range(1753, 2101)) + [2400, 2800, 9996, 9999]:\n"
        "    for m in range(1, 13):\n"
        "        for d in range(28, 32):\n"
        "            try:\n"
        "                datetime.date(y, m, d)\n"
        "                ok = 1\n"
        "            except ValueError:\n"
        "                ok = 0\n"
        "            print(y, m, d, ok)\n"));
    // 348 years from 1753 to 2100 and four later ones, with twelve months of four days, make 16896
    // lines.
    ASSERT_GT(lines.size(), 16000u);
    int mismatches = 0;
    for (const auto& fields : lines) {
        ASSERT_EQ(fields.size(), 4u);
        const int year = std::stoi(fields[0]);
        const int month = std::stoi(fields[1]);
        const int day = std::stoi(fields[2]);
        const bool valid = fields[3] == "1";
        // The counter grows only on a mismatch, because && stops before it otherwise. The first
        // nine are reported one by one, and the check after the loop still sees the full number.
        if (DatetimeUtil::isValidYearMonthDay(year, month, day) != valid && ++mismatches < 10) {
            ADD_FAILURE() << year << "-" << month << "-" << day << " python says " << valid;
        }
        // Whether 29 February exists is just the question whether the year is a leap year, so
        // these lines judge isLeapYear as well.
        if (month == 2 && day == 29) {
            EXPECT_EQ(DatetimeUtil::isLeapYear(year), valid) << year;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(DatetimeUtil, ConversionFromTheFoundationDatetime)
{
    HighPrecisionDatetime value;
    DatetimeUtil::convertFromDatetime(&value, foundation::Datetime(2024, 3, 5, 14, 7, 9, 250, 123));
    // A foundation date-time without a zone has no offset to give, so every bit but 0x08 is set.
    EXPECT_EQ(value.datetime.parts, 0xF7);
    EXPECT_EQ(printed(value), "2024-03-05T14:07:09.250123");

    DatetimeUtil::convertFromDatetime(&value, foundation::Datetime(1, 1, 1, 12, 34, 56, 789, 123));
    // The date 0001-01-01 again counts as absent, which leaves the four time bits.
    EXPECT_EQ(value.datetime.parts, 0xF0);
    EXPECT_EQ(value.datetime.milliseconds, 789);
    EXPECT_EQ(value.picoseconds, 123000000u);

    // The default date-time (0001-01-01T24:00) is the empty value.
    DatetimeUtil::convertFromDatetime(&value, foundation::Datetime());
    EXPECT_EQ(value.datetime.parts, 0);
    EXPECT_EQ(DatetimeUtil::compare(value, DatetimeUtil::emptyValue()), 0);
    // compare skips the hours because their bit is clear, so this checks separately that the 24
    // was not copied into the field.
    EXPECT_EQ(value.datetime.hours, 0);
}

}  // namespace
}  // namespace qvlink::datetimeUtilTest
