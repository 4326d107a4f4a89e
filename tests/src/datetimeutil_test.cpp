// The date-time values of the C interface: layout, print form, ordering,
// time points, the clock, and the conversions to and from the foundation's
// calendar values.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/qvlink_datetimeutil.h"
#include "testing/judge.h"

namespace qvlink::datetimeUtilTest {
namespace {

// Receives what a print function sends to captureWriter. The text is joined over the calls, so the
// call count is kept beside it to show whether the output came in one piece.
struct Capture {
    std::string text;
    int calls = 0;
};

// `stream` is the pointer the test gave to the print function, handed back untyped; the cast is
// right only if it points to a Capture. `length` alone bounds the data, so no terminating zero is
// needed.
int captureWriter(const char* data, int length, void* stream)
{
    Capture* capture = static_cast<Capture*>(stream);
    capture->text.append(data, std::size_t(length));
    ++capture->calls;
    return 0;
}

// Narrows the ints to the widths of the fields without a check, so callers must pass values that
// fit. Fields are stored whether or not their bit in `parts` is set; the tests rely on this to
// show how values of absent parts are treated.
HighPrecisionDatetime make(std::uint8_t parts, int year, int month, int day, int hours,
                           int minutes, int seconds, int milliseconds, int offset = 0,
                           std::uint32_t picoseconds = 0)
{
    HighPrecisionDatetime value{};
    value.datetime.parts = parts;
    value.datetime.year = std::uint16_t(year);
    value.datetime.month = std::uint8_t(month);
    value.datetime.day = std::uint8_t(day);
    value.datetime.hours = std::uint8_t(hours);
    value.datetime.minutes = std::uint8_t(minutes);
    value.datetime.seconds = std::uint8_t(seconds);
    value.datetime.milliseconds = std::uint16_t(milliseconds);
    value.datetime.offset = std::int16_t(offset);
    value.picoseconds = picoseconds;
    return value;
}

std::string printed(const HighPrecisionDatetime& value, int level = 0, int spaces = 4)
{
    Capture capture;
    EXPECT_EQ(qvlink_HighPrecisionDatetime_print(&value, captureWriter, &capture, level, spaces),
              0);
    // One call is expected even when nothing is printed: the row with parts 0x00 gives an empty
    // text, yet the writer still runs once.
    EXPECT_EQ(capture.calls, 1);
    return capture.text;
}

// The offsets are a contract with callers of the C interface: moving a field would make the two
// sides read different bytes. The plain record fills its 12 bytes without a gap, and the
// picoseconds follow directly.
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
    const Case cases[] = {
        {make(0xFF, 2024, 3, 5, 14, 7, 9, 250, 60), "2024-03-05T14:07:09.250+01:00"},
        {make(0x07, 2024, 3, 5, 14, 7, 9, 250), "2024-03-05"},
        {make(0x30, 2024, 3, 5, 14, 7, 9, 250), "14:07"},
        {make(0xF0, 1, 1, 1, 14, 7, 9, 250, 0, 0), "14:07:09.250"},
        {make(0xF0, 1, 1, 1, 14, 7, 9, 250, 0, 500000000), "14:07:09.250500"},
        {make(0xF0, 1, 1, 1, 14, 7, 9, 250, 0, 500000), "14:07:09.250000500"},
        {make(0xF0, 1, 1, 1, 14, 7, 9, 250, 0, 1), "14:07:09.250000000001"},
        {make(0x87, 2024, 3, 5, 14, 7, 9, 250), "2024-03-05??:??:??.250"},
        {make(0x08, 2024, 3, 5, 14, 7, 9, 250, 330), "??+05:30"},
        {make(0x08, 2024, 3, 5, 14, 7, 9, 250, -90), "??" "-01:30"},
        {make(0x08, 2024, 3, 5, 14, 7, 9, 250, 0), "??+00:00"},
        {make(0x05, 2024, 3, 5, 0, 0, 0, 0), "2024-??" "-05"},
        {make(0x06, 2024, 3, 5, 0, 0, 0, 0), "????" "-03-05"},
        {make(0x50, 1, 1, 1, 8, 7, 9, 0), "08:??:09"},
        {make(0x17, 2024, 3, 5, 8, 0, 0, 0), "2024-03-05T08"},
        {make(0x00, 2024, 3, 5, 8, 0, 0, 0), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printed(c.value), c.expected);
    }

    // The plain record prints with picoseconds 0.
    const HighPrecisionDatetime full = make(0xFF, 2024, 3, 5, 14, 7, 9, 250, 60, 123);
    Capture capture;
    EXPECT_EQ(qvlink_Datetime_print(&full.datetime, captureWriter, &capture, 0, 4), 0);
    EXPECT_EQ(capture.text, "2024-03-05T14:07:09.250+01:00");
}

// The indentation is level times spaces, 2 x 3 giving six blanks, and the line end depends on the
// level alone.
TEST(DatetimeUtil, PrintIndentsAndEndsTheLineOnlyAtPositiveLevels)
{
    const HighPrecisionDatetime value = make(0x30, 1, 1, 1, 14, 7, 0, 0);
    EXPECT_EQ(printed(value, 1, 4), "    14:07\n");
    EXPECT_EQ(printed(value, 2, 3), "      14:07\n");
    EXPECT_EQ(printed(value, 0, 4), "14:07");
    EXPECT_EQ(printed(value, 1, -4), "14:07\n");
    // -1 times -4 is 4, so four blanks appear, while the level, not being positive, brings no line
    // end.
    EXPECT_EQ(printed(value, -1, -4), "    14:07");
}

// The rows show two ways of ordering. With date, hours, minutes and offset on both sides the
// instants count: 10:00+01:00 is 09:00 UTC and equals 09:00+00:00. When a part is present on one
// side only, as the hours in the first row, the side without it orders first.
TEST(DatetimeUtil, Comparison)
{
    struct Case {
        const char* what;
        HighPrecisionDatetime left;
        HighPrecisionDatetime right;
        int expected;  // its sign
    };
    // Hours and minutes, the offset and the full date: 0x3F, the parts these rows need to be
    // compared as instants. In the midnight row 00:30+01:00 on 6 March is 23:30 UTC on 5 March,
    // before 23:45.
    const std::uint8_t time = 0x30 | 0x08 | 0x07;
    const Case cases[] = {
        {"lowest differing part is hours", make(0x07, 2024, 3, 5, 0, 0, 0, 0),
         make(0x17, 2024, 3, 5, 10, 0, 0, 0), -1},
        {"the same, reversed", make(0x17, 2024, 3, 5, 10, 0, 0, 0),
         make(0x07, 2024, 3, 5, 0, 0, 0, 0), 1},
        {"one instant at two offsets", make(time, 2024, 3, 5, 10, 0, 0, 0, 60),
         make(time, 2024, 3, 5, 9, 0, 0, 0, 0), 0},
        {"earlier instant", make(time, 2024, 3, 5, 10, 0, 0, 0, 60),
         make(time, 2024, 3, 5, 9, 30, 0, 0, 0), -1},
        {"across midnight", make(time, 2024, 3, 6, 0, 30, 0, 0, 60),
         make(time, 2024, 3, 5, 23, 45, 0, 0, 0), -1},
        {"without minutes the larger offset orders first",
         make(0x17 | 0x08, 2024, 3, 5, 10, 0, 0, 0, 60),
         make(0x17 | 0x08, 2024, 3, 5, 10, 0, 0, 0, 0), -1},
        {"equal", make(0xFF, 2024, 3, 5, 10, 1, 2, 3, 4), make(0xFF, 2024, 3, 5, 10, 1, 2, 3, 4),
         0},
        {"absent parts do not count", make(0x07, 2024, 3, 5, 10, 0, 0, 0),
         make(0x07, 2024, 3, 5, 11, 59, 0, 0), 0},
        {"year first", make(0x07, 2023, 12, 31, 0, 0, 0, 0), make(0x07, 2024, 1, 1, 0, 0, 0, 0),
         -1},
        {"milliseconds last", make(0xF0, 1, 1, 1, 1, 2, 3, 5), make(0xF0, 1, 1, 1, 1, 2, 3, 4),
         1},
        {"picoseconds count with the fraction", make(0xF0, 1, 1, 1, 1, 2, 3, 4, 0, 2),
         make(0xF0, 1, 1, 1, 1, 2, 3, 4, 0, 1), 1},
        {"picoseconds are unsigned", make(0xF0, 1, 1, 1, 1, 2, 3, 4, 0, 0xFFFFFFFF),
         make(0xF0, 1, 1, 1, 1, 2, 3, 4, 0, 1), 1},
        {"picoseconds without the fraction do not count", make(0x70, 1, 1, 1, 1, 2, 3, 4, 0, 9),
         make(0x70, 1, 1, 1, 1, 2, 3, 4, 0, 1), 0},
    };
    const auto signOf = [](int value) { return value < 0 ? -1 : value > 0 ? 1 : 0; };
    for (const Case& c : cases) {
        EXPECT_EQ(signOf(qvlink_HighPrecisionDatetime_compare(&c.left, &c.right)), c.expected)
            << c.what;
    }
    // The plain records ignore picoseconds.
    const Case& pico = cases[10];
    // Index 10 is the row "picoseconds count with the fraction"; a row inserted before it shifts
    // the index, and this check would then test another pair.
    EXPECT_EQ(qvlink_Datetime_compare(&pico.left.datetime, &pico.right.datetime), 0);
    EXPECT_EQ(qvlink_Datetime_compare(&cases[0].left.datetime, &cases[0].right.datetime), -1);
}

TEST(DatetimeUtil, TimePoints)
{
    struct Case {
        std::int64_t timePoint;
        const char* expected;
    };
    // Time points count nanoseconds from 1970. A negative one is rounded down to the second and
    // keeps a positive fraction: -1.5 s is second -2 plus 500 ms, hence 23:59:58.500.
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
    qvlink_HighPrecisionDatetime_fromTimePoint(&shifted, &noon, -300);
    EXPECT_EQ(printed(shifted), "1970-01-01T12:00:00.000-05:00");

    const std::int64_t five = 5;
    const std::int64_t three = 3;
    // The result is the second argument minus the first: 3 - 5.
    EXPECT_EQ(qvlink_TimePointUtil_nanosecondsBetween(&five, &three), -2);
}

// Python's datetime judges 200 time points in whole microseconds, both
// sides of 1970. Python's calendar is Gregorian throughout, the
// foundation's is Julian before 14 September 1752, so the points lie after
// 1760.
TEST(DatetimeUtil, TimePointsAgreeWithPython)
{
    std::vector<std::int64_t> microseconds;
    // The fixed seed makes every run test the same points. It must not be zero, because the shifts
    // and exclusive ors below turn zero into zero.
    std::uint64_t seed = 88172645463325252ULL;
    for (int i = 0; i < 200; ++i) {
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
    // The loop below indexes both lists with i, so a script that failed or broke off must stop the
    // test here.
    ASSERT_EQ(lines.size(), microseconds.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Fits in 64 bits: the largest value, just under 9.0e15 microseconds, becomes 9.0e18
        // nanoseconds, below the limit of about 9.22e18. A much later last year would overflow.
        const std::int64_t timePoint = microseconds[i] * 1000;
        HighPrecisionDatetime value;
        qvlink_HighPrecisionDatetime_fromTimePoint(&value, &timePoint, 0);
        const ApiDatetime& v = value.datetime;
        // Python reports one microsecond number, so the two fields are joined: 250 ms and
        // 123000000 ps give 250 * 1000 + 123 = 250123.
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

TEST(DatetimeUtil, TheClockReadsTheWallClock)
{
    std::int64_t now = 0;
    EXPECT_EQ(qvlink_HighResolutionClock_now(&now), 0);
    const auto lines =
        testing_support::splitLines(testing_support::runPython("import time\nprint(time.time_ns())\n"));
    ASSERT_EQ(lines.size(), 1u);
    const std::int64_t python = std::stoll(lines[0][0]);
    // The clock was read before Python started, so the difference, in nanoseconds, also contains
    // the start of that process and must stay below one second. The lower bound lets Python's
    // reading lie up to one second behind.
    EXPECT_LT(python - now, 1000000000LL);
    EXPECT_GE(python - now, -1000000000LL);
}

TEST(DatetimeUtil, ConversionFromTheFoundationValue)
{
    HighPrecisionDatetime value;
    DatetimeUtil::convertFromDatetimeTz(
        &value, foundation::DatetimeTz(foundation::Datetime(2024, 3, 5, 14, 7, 9, 250, 123), 60));
    EXPECT_EQ(value.datetime.parts, 0xFF);
    EXPECT_EQ(printed(value), "2024-03-05T14:07:09.250123+01:00");
    EXPECT_EQ(value.datetime.milliseconds, 250);
    EXPECT_EQ(value.picoseconds, 123000000u);
    EXPECT_EQ(value.datetime.offset, 60);

    DatetimeUtil::convertFromDatetimeTz(
        &value, foundation::DatetimeTz(foundation::Datetime(1, 1, 1, 14, 7, 9), -30));
    // 1 January of year 1 counts as "no date", so the date bits stay clear: 0xF8 is the time parts
    // plus the offset.
    EXPECT_EQ(value.datetime.parts, 0xF8);
    EXPECT_EQ(printed(value), "14:07:09.000-00:30");

    DatetimeUtil::convertFromDatetimeTz(&value, foundation::DatetimeTz());
    // A default foundation value brings neither date nor time, only the offset bit. The date
    // fields are still filled with 1, as in the empty value.
    EXPECT_EQ(value.datetime.parts, 0x08);
    EXPECT_EQ(value.datetime.year, 1);
    EXPECT_EQ(value.datetime.month, 1);
    EXPECT_EQ(value.datetime.day, 1);
}

TEST(DatetimeUtil, ConversionToTheFoundationValues)
{
    // Part bits are ignored, except the offset's.
    HighPrecisionDatetime value = make(0x00, 2024, 3, 5, 14, 7, 9, 250, 60, 1999999);
    foundation::DatetimeTz datetime;
    ASSERT_EQ(DatetimeUtil::convertToDatetimeTz(&datetime, value), 0);
    // Offset 60 becomes 0 because bit 0x08 is clear. 1999999 ps are cut to 1 microsecond, not
    // rounded to 2.
    EXPECT_EQ(datetime, foundation::DatetimeTz(foundation::Datetime(2024, 3, 5, 14, 7, 9, 250, 1), 0));
    foundation::TimeTz time;
    ASSERT_EQ(DatetimeUtil::convertToTimeTz(&time, value), 0);
    EXPECT_EQ(time, foundation::TimeTz(foundation::Time(14, 7, 9, 250, 1), 0));
    foundation::DateTz date;
    ASSERT_EQ(DatetimeUtil::convertToDateTz(&date, value.datetime), 0);
    EXPECT_EQ(date, foundation::DateTz(foundation::Date(2024, 3, 5), 0));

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
        // The combined conversion needs both halves, so it fails in each row; these two flags say
        // which single conversion fails too.
        bool dateFails;
        bool timeFails;
    };
    // The picosecond row holds 4294967295 ps, that is 4294 whole microseconds, more than the 999
    // that fit beside the milliseconds field.
    const Case cases[] = {
        {"2019-02-29", make(0xFF, 2019, 2, 29, 1, 0, 0, 0), true, false},
        {"hours 25", make(0xFF, 2019, 2, 28, 25, 0, 0, 0), false, true},
        {"milliseconds 1000", make(0xFF, 2019, 2, 28, 1, 0, 0, 1000), false, true},
        {"a microsecond beyond the second", make(0xFF, 2019, 2, 28, 1, 0, 0, 0, 0, 0xFFFFFFFF),
         false, true},
        {"month 13", make(0xFF, 2019, 13, 1, 1, 0, 0, 0), true, false},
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
        // A half that was well formed has just been converted and overwritten: the row with hours
        // 25 changes `date`. Both are put back so that each row starts from the same values.
        time = timeBefore;
        date = dateBefore;
    }
}

TEST(DatetimeUtil, ValidityForStorageAsDateOrTime)
{
    // Picoseconds count within one millisecond, which has 1,000,000,000 of them, so this is the
    // largest allowed value.
    const std::uint32_t lastPicosecond = 999999999;
    struct Case {
        const char* what;
        HighPrecisionDatetime value;
        bool valid;
    };
    // The year bit or the day bit alone has the stored year, month and day tested together; the
    // time fields go together in the same way, but picoseconds need the fraction bit. 1700 passes
    // because up to 1752 divisibility by 4 decides alone; from 1753 on a century must be divisible
    // by 400, so 1800 and 1900 fail.
    const Case cases[] = {
        {"no parts", DatetimeUtil::emptyValue(), true},
        {"year 2021 alone (month and day keep their 1)", make(0x01, 2021, 1, 1, 0, 0, 0, 0), true},
        {"year alone still tests the stored day", make(0x01, 2021, 2, 30, 0, 0, 0, 0), false},
        {"1700-02-29: four-year rule before 1753", make(0x07, 1700, 2, 29, 0, 0, 0, 0), true},
        {"1900-02-29", make(0x07, 1900, 2, 29, 0, 0, 0, 0), false},
        {"2000-02-29", make(0x07, 2000, 2, 29, 0, 0, 0, 0), true},
        {"1752-02-29: divisible by 4 only", make(0x07, 1752, 2, 29, 0, 0, 0, 0), true},
        {"1800-02-29", make(0x07, 1800, 2, 29, 0, 0, 0, 0), false},
        {"year 0", make(0x01, 0, 1, 1, 0, 0, 0, 0), false},
        {"year 10000", make(0x01, 10000, 1, 1, 0, 0, 0, 0), false},
        {"04-31", make(0x07, 2021, 4, 31, 0, 0, 0, 0), false},
        {"11-31", make(0x07, 2021, 11, 31, 0, 0, 0, 0), false},
        {"12-31", make(0x07, 2021, 12, 31, 0, 0, 0, 0), true},
        {"day 0 with only the day bit", make(0x04, 2021, 1, 0, 0, 0, 0, 0), false},
        {"date fields ignored without date bits", make(0xF0, 2021, 13, 0, 1, 2, 3, 4), true},
        {"ms 999 ps 999,999,999", make(0xF0, 1, 1, 1, 23, 59, 59, 999, 0, lastPicosecond), true},
        {"ms 999 ps 1,000,000,000", make(0xF0, 1, 1, 1, 23, 59, 59, 999, 0, 1000000000), false},
        {"picoseconds ignored without the fraction bit",
         make(0x70, 1, 1, 1, 23, 59, 59, 999, 0, 1000000000), true},
        {"ms 1000 without the fraction bit", make(0x10, 1, 1, 1, 0, 0, 0, 1000), false},
        {"hours 24", make(0x10, 1, 1, 1, 24, 0, 0, 0), false},
        {"hours 24 under another time bit", make(0x40, 1, 1, 1, 24, 0, 0, 0), false},
        {"minutes 60", make(0x20, 1, 1, 1, 0, 60, 0, 0), false},
        {"seconds 60", make(0x40, 1, 1, 1, 0, 0, 60, 0), false},
        {"time fields ignored without time bits", make(0x07, 2021, 3, 4, 99, 99, 99, 9999), true},
        {"offset -32768", make(0x08, 1, 1, 1, 0, 0, 0, 0, -32768), true},
        {"offset 32767 with all parts", make(0xFF, 2021, 3, 4, 5, 6, 7, 8, 32767), true},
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
    // 352 years x 12 months x 4 days are 16896 lines; a script that broke off early would
    // otherwise pass with few or no rows.
    ASSERT_GT(lines.size(), 16000u);
    int mismatches = 0;
    for (const auto& fields : lines) {
        ASSERT_EQ(fields.size(), 4u);
        const int year = std::stoi(fields[0]);
        const int month = std::stoi(fields[1]);
        const int day = std::stoi(fields[2]);
        const bool valid = fields[3] == "1";
        // The counter rises only on a mismatch, because && stops before it otherwise. Just the
        // first nine are reported singly; the check after the loop catches the rest.
        if (DatetimeUtil::isValidYearMonthDay(year, month, day) != valid && ++mismatches < 10) {
            ADD_FAILURE() << year << "-" << month << "-" << day << " python says " << valid;
        }
        // 29 February exists in leap years only, so Python's verdict on that day also judges
        // isLeapYear.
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
    EXPECT_EQ(value.datetime.parts, 0xF7);
    EXPECT_EQ(printed(value), "2024-03-05T14:07:09.250123");

    DatetimeUtil::convertFromDatetime(&value, foundation::Datetime(1, 1, 1, 12, 34, 56, 789, 123));
    EXPECT_EQ(value.datetime.parts, 0xF0);
    EXPECT_EQ(value.datetime.milliseconds, 789);
    EXPECT_EQ(value.picoseconds, 123000000u);

    // The default date-time (0001-01-01T24:00) is the empty value.
    DatetimeUtil::convertFromDatetime(&value, foundation::Datetime());
    EXPECT_EQ(value.datetime.parts, 0);
    // With no part bits on either side the comparison passes over the stored fields, so the hour
    // is checked separately: 24 becomes 0.
    EXPECT_EQ(DatetimeUtil::compare(value, DatetimeUtil::emptyValue()), 0);
    EXPECT_EQ(value.datetime.hours, 0);
}

}  // namespace
}  // namespace qvlink::datetimeUtilTest
