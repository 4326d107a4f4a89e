// Record formatting.

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/record.h"
#include "foundation/logging/recordstringformatter.h"
#include "foundation/time/datetime.h"
#include "foundation/time/datetimeinterval.h"
#include "testing/childprocess.h"
#include "testing/judge.h"

namespace qvlink::foundation {
namespace {

// The record of the formatting examples: 2026-01-13 03:04:05.123 UTC,
// process 4321, thread 7, ERROR, C:\src\a\b.cpp line 42, "qvlink.decode",
// message "abc".
class FormatterTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture object for each test, so a test may overwrite fields of the
    // record without affecting the next one.
    FormatterTest()
    {
        RecordAttributes& fields = d_record.fixedFields();
        fields.setTimestamp(Datetime(2026, 1, 13, 3, 4, 5, 123));
        fields.setProcessId(4321);
        fields.setThreadId(7);
        fields.setSeverity(64);
        fields.setFileName("C:\\src\\a\\b.cpp");
        fields.setLineNumber(42);
        fields.setCategory("qvlink.decode");
        fields.setMessage("abc");
    }

    // Renders d_record through a formatter built for this one call, so nothing carries over
    // between calls. Without an offset the UTC marker applies and the time appears unshifted.
    std::string format(const char* format,
                       const DatetimeInterval& offset = RecordStringFormatter::k_UTC_OFFSET)
    {
        RecordStringFormatter formatter(format, offset);
        std::ostringstream out;
        formatter.format(out, d_record);
        return out.str();
    }

    Record d_record;
};

TEST_F(FormatterTest, TheLibraryFormatRendersTheExampleRecord)
{
    // The blank before the last newline belongs to the format, not to a field: it stands between
    // %m and %u, and the record has no user fields, so %u adds nothing after it.
    const std::string expected = "\n13JAN2026_03:04:05.123 4321:7 ERROR b.cpp:42 qvlink.decode abc \n";
    // The format with real newlines and with the escape.
    EXPECT_EQ(expected, format("\n%d %p:%t %s %F:%l %c %m %u\n"));
    // Here the format holds a backslash followed by the letter n, which the formatter itself has
    // to turn into a newline.
    EXPECT_EQ(expected, format("\\n%d %p:%t %s %F:%l %c %m %u\\n"));
    // A zero interval must give the same text as the UTC marker used by the two calls above.
    EXPECT_EQ(expected, format("\n%d %p:%t %s %F:%l %c %m %u\n", DatetimeInterval()));
}

TEST_F(FormatterTest, TimeFieldsWithOffsets)
{
    d_record.fixedFields().setTimestamp(Datetime(2026, 1, 13, 3, 4, 5, 123, 456));
    // Offsets are given as days and microseconds. For example, -5400000000 is minus 90 minutes,
    // which turns 03:04 into 01:34 with the suffix -01:30, and -14400000000 is minus four hours,
    // which moves the date back to 12 January. %d and %D show the shifted time without a suffix. A
    // zero offset is written as Z, and a whole day as +24:00 rather than being folded into the
    // date alone.
    const struct {
        const char* d_format;
        DatetimeInterval d_offset;
        const char* d_text;
    } k_CASES[] = {
        {"%I", DatetimeInterval(), "2026-01-13T03:04:05.123Z"},
        {"%I", RecordStringFormatter::k_UTC_OFFSET, "2026-01-13T03:04:05.123Z"},
        {"%I", DatetimeInterval(0, 3600000000LL), "2026-01-13T04:04:05.123+01:00"},
        {"%i", DatetimeInterval(0, 3600000000LL), "2026-01-13T04:04:05+01:00"},
        {"%O", DatetimeInterval(0, 3600000000LL), "2026-01-13T04:04:05.123456+01:00"},
        {"%I", DatetimeInterval(0, -5400000000LL), "2026-01-13T01:34:05.123-01:30"},
        {"%i", DatetimeInterval(), "2026-01-13T03:04:05Z"},
        {"%d", DatetimeInterval(), "13JAN2026_03:04:05.123"},
        {"%D", DatetimeInterval(), "13JAN2026_03:04:05.123456"},
        {"%d", DatetimeInterval(0, -14400000000LL), "12JAN2026_23:04:05.123"},
        {"%d %I", DatetimeInterval(1, 0), "14JAN2026_03:04:05.123 2026-01-14T03:04:05.123+24:00"},
    };
    for (const auto& c : k_CASES) {
        EXPECT_EQ(c.d_text, format(c.d_format, c.d_offset))
            << c.d_format << " " << c.d_offset.days() << " " << c.d_offset.microseconds();
    }
}

TEST_F(FormatterTest, NumbersNamesAndFiles)
{
    // %T is the thread id in upper-case hexadecimal without padding: 255 gives FF, and
    // 1099511627776, which is 2 to the 40th, gives a 1 and ten zeros. %F is what follows the last
    // slash or backslash, so a name that ends in a separator gives an empty text. A severity
    // without a name, such as 100, is written as (* UNKNOWN *).
    const struct {
        std::uint64_t d_thread;
        int d_severity;
        const char* d_file;
        const char* d_text;  // "%t|%T|%s|%F|%f|%l|%p|%c"
    } k_CASES[] = {
        {255, 64, "C:\\src\\a\\b.cpp", "255|FF|ERROR|b.cpp|C:\\src\\a\\b.cpp|42|4321|qvlink.decode"},
        {7, 100, "plain.cpp", "7|7|(* UNKNOWN *)|plain.cpp|plain.cpp|42|4321|qvlink.decode"},
        {1099511627776ULL, 224, "/usr/src/x/y.cpp",
         "1099511627776|10000000000|NONE|y.cpp|/usr/src/x/y.cpp|42|4321|qvlink.decode"},
        {18446744073709551615ULL, 0, "dir\\", "18446744073709551615|FFFFFFFFFFFFFFFF|OFF||dir\\|42|4321|qvlink.decode"},
        {10, 32, "mixed/a\\b/c.h", "10|A|FATAL|c.h|mixed/a\\b/c.h|42|4321|qvlink.decode"},
    };
    for (const auto& c : k_CASES) {
        // These three setters replace what the constructor stored. The line, process and category
        // stay as they were, which is why the rows share the same ending.
        d_record.fixedFields().setThreadId(c.d_thread);
        d_record.fixedFields().setSeverity(c.d_severity);
        d_record.fixedFields().setFileName(c.d_file);
        EXPECT_EQ(c.d_text, format("%t|%T|%s|%F|%f|%l|%p|%c")) << c.d_file;
    }
}

TEST_F(FormatterTest, MessageFieldsAndEscapes)
{
    // The explicit length counts six bytes: a, tab, b, backslash, 0x7F and 0xFF. They cover plain
    // text, a control character, the escape character itself and bytes outside printable ASCII.
    d_record.fixedFields().setMessage(std::string("a\tb\\\x7f\xff", 6));
    // %x keeps printable characters, doubles the backslash and writes the other bytes as \x with
    // two digits, while %X writes each byte as two digits. An unknown field or escape is copied as
    // it stands, so %q stays %q. The result of %% is not scanned again: %%d gives the text %d, not
    // a date.
    const struct {
        const char* d_format;
        std::string d_text;
    } k_CASES[] = {
        {"%m", std::string("a\tb\\\x7f\xff", 6)},
        {"%x", "a\\x09b\\\\x7F\\xFF"},
        {"%X", "6109625C7FFF"},
        {"%%", "%"},
        {"100%", "100"},          // a final '%' is dropped
        {"end\\", "end"},         // so is a final backslash
        {"%q", "%q"},
        {"%", ""},
        {"\\q", "\\q"},
        {"\\\\", "\\"},
        {"a\\tb", "a\tb"},
        {"%%d", "%d"},
        {"%u", ""},               // no user fields
        {"[%m]", std::string("[a\tb\\\x7f\xff]", 8)},
    };
    for (const auto& c : k_CASES) {
        EXPECT_EQ(c.d_text, format(c.d_format)) << c.d_format;
    }
    d_record.fixedFields().setMessage("abc");
    // Printable text separates the two fields: %X still encodes the bytes 61, 62 and 63, whereas
    // %x leaves them alone.
    EXPECT_EQ("616263", format("%X"));
    EXPECT_EQ("abc", format("%x"));
}

TEST_F(FormatterTest, UserFieldsAreSeparatedByBlanks)
{
    UserFieldValue number, text;
    number.setInt64(5);
    text.setString("s t");
    d_record.addUserFieldValue(number);
    d_record.addUserFieldValue(text);
    // The blank goes between the two values, not before the first or after the last. The string is
    // written without quotes, so its own blank looks the same as the separator.
    EXPECT_EQ("[5 s t]", format("[%u]"));
}

TEST_F(FormatterTest, WritesOnceAndFlushes)
{
    // Counts what reaches the stream buffer. Block writes arrive in xsputn, which passes them on
    // so that str() still returns the text, and a flush of the stream arrives in sync.
    struct CountingBuf : std::stringbuf {
        int d_writes = 0;
        int d_syncs = 0;
        std::streamsize xsputn(const char* s, std::streamsize n) override
        {
            ++d_writes;
            return std::stringbuf::xsputn(s, n);
        }
        int sync() override
        {
            ++d_syncs;
            // Zero reports success; -1 would make the flush set badbit on the stream.
            return 0;
        }
    } buffer;
    std::ostream out(&buffer);
    RecordStringFormatter formatter("%d %p:%t %s %F:%l %c %m");
    // The call operator takes the same arguments as format() and must render the whole record
    // before writing, since a write per field would raise the count above one.
    formatter(out, d_record);
    EXPECT_EQ(1, buffer.d_writes);
    EXPECT_EQ(1, buffer.d_syncs);
    EXPECT_EQ("13JAN2026_03:04:05.123 4321:7 ERROR b.cpp:42 qvlink.decode abc", buffer.str());

    // A long text leaves the arena but loses nothing.
    d_record.fixedFields().setMessage(std::string(2000, 'x'));
    std::ostringstream longOut;
    formatter.format(longOut, d_record);
    EXPECT_EQ(std::string("13JAN2026_03:04:05.123 4321:7 ERROR b.cpp:42 qvlink.decode ") +
                  std::string(2000, 'x'),
              longOut.str());
}

TEST_F(FormatterTest, ValueSemantics)
{
    // One minute differs from both markers and from the default of zero, so a change that leaked
    // from the copy into the original would show.
    RecordStringFormatter original("%m", DatetimeInterval(0, 60000000));
    RecordStringFormatter copy(original);
    copy.setFormat("%c");
    copy.enablePublishInLocalTime();
    // The copy has been changed by now, and the original must still hold its own format and
    // offset.
    EXPECT_STREQ("%m", original.format());
    EXPECT_EQ(DatetimeInterval(0, 60000000), original.timestampOffset());
    EXPECT_STREQ("%c", copy.format());
    EXPECT_EQ(RecordStringFormatter::k_LOCAL_TIME_OFFSET, copy.timestampOffset());
    copy.disablePublishInLocalTime();
    // Disabling local time sets the UTC marker. It does not bring back the one-minute offset that
    // the copy had before local time was enabled.
    EXPECT_EQ(RecordStringFormatter::k_UTC_OFFSET, copy.timestampOffset());
    original = copy;
    EXPECT_STREQ("%c", original.format());

    RecordStringFormatter defaults;
    // The default format uses %f, the full path, where the examples above use %F. Its offset is a
    // zero interval, not the UTC marker, although both render as UTC.
    EXPECT_STREQ("\n%d %p:%t %s %f:%l %c %m %u\n", defaults.format());
    EXPECT_EQ(DatetimeInterval(), defaults.timestampOffset());
}

TEST(RecordStringFormatter, TheMarkersAreTheExtremeMillisecondCounts)
{
    // 2,147,483,647 and -2,147,483,648 milliseconds.
    const DatetimeInterval& local = RecordStringFormatter::k_LOCAL_TIME_OFFSET;
    const DatetimeInterval& utc = RecordStringFormatter::k_UTC_OFFSET;
    // Adding days and microseconds back together checks the total. For the local marker, 24 days
    // are 2,073,600,000 ms and the remaining 73,883,647 ms complete 2,147,483,647; the last two
    // checks pin that split.
    EXPECT_EQ(2147483647LL, local.days() * 86400000LL + local.microseconds() / 1000);
    EXPECT_EQ(-2147483648LL, utc.days() * 86400000LL + utc.microseconds() / 1000);
    EXPECT_EQ(24, local.days());
    EXPECT_EQ(73883647000LL, local.microseconds());
}

// Python's datetime judges the shifted times, across day, month and year
// boundaries.
TEST_F(FormatterTest, ShiftedTimesAgreeWithPython)
{
    // The rows cross a boundary in both directions. 31 December 2025 23:30 plus 60 minutes is 1
    // January 2026 00:30, and 1 March 2024 less one minute falls on 29 February because 2024 is a
    // leap year. The offset 845 is 14:05, and -719 is -11:59.
    const struct {
        int d_parts[7];  // y m d h mi s ms
        long long d_offsetMinutes;
    } k_CASES[] = {
        {{2025, 12, 31, 23, 30, 0, 999}, 60},  {{2024, 2, 29, 0, 15, 1, 0}, -30},
        {{2024, 3, 1, 0, 0, 0, 1}, -1},        {{2026, 6, 30, 12, 0, 59, 500}, 845},
        {{2026, 11, 1, 22, 59, 59, 999}, 61},  {{2000, 1, 1, 0, 0, 0, 0}, -719},
    };
    // The script prints one line per call in the shape of "%d|%I". Month names come from a table
    // because strftime would take them from the locale. The suffix is built from abs(off), since
    // Python's // rounds down and -30//60 would give -1 hour.
    std::string script =
        "import datetime\n"
        "M=['JAN','FEB','MAR','APR','MAY','JUN','JUL','AUG','SEP','OCT','NOV','DEC']\n"
        "def f(y,mo,d,h,mi,s,ms,off):\n"
        "  t=datetime.datetime(y,mo,d,h,mi,s,ms*1000)+datetime.timedelta(minutes=off)\n"
        "  a='%02d%s%04d_%02d:%02d:%02d.%03d'%(t.day,M[t.month-1],t.year,t.hour,t.minute,t.second,t.microsecond//1000)\n"
        "  z='Z' if off==0 else '%s%02d:%02d'%('+' if off>0 else '-',abs(off)//60,abs(off)%60)\n"
        "  b=t.strftime('%Y-%m-%dT%H:%M:%S')+'.%03d'%(t.microsecond//1000)+z\n"
        "  print(a+'|'+b)\n";
    // The calls are appended in table order, so line n of the output answers row n. The second
    // loop relies on this when it reads one line per row.
    for (const auto& c : k_CASES) {
        const int* p = c.d_parts;
        script += "f(" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," +
                  std::to_string(p[2]) + "," + std::to_string(p[3]) + "," +
                  std::to_string(p[4]) + "," + std::to_string(p[5]) + "," +
                  std::to_string(p[6]) + "," + std::to_string(c.d_offsetMinutes) + ")\n";
    }
    std::string output;
    ASSERT_TRUE(testing_support::runPython(script, &output)) << output;
    std::istringstream lines(output);
    for (const auto& c : k_CASES) {
        const int* p = c.d_parts;
        d_record.fixedFields().setTimestamp(Datetime(p[0], p[1], p[2], p[3], p[4], p[5], p[6]));
        std::string expected;
        std::getline(lines, expected);
        // Minutes become microseconds here; 845 gives 50,700,000,000, which needs the 64-bit type
        // of d_offsetMinutes.
        EXPECT_EQ(expected, format("%d|%I", DatetimeInterval(0, c.d_offsetMinutes * 60000000LL)));
    }
}

TEST(RecordStringFormatterDeathTest, TheLocalTimeMarkerUsesTheOffsetAtTheRecordsTime)
{
    // The time zone belongs to the whole process, so it is changed in a child and the other tests
    // keep theirs.
    testing_support::runInChild([] {
        // Two hours east of UTC, with no daylight saving.
        ::setenv("TZ", "XYZ-2", 1);
        ::tzset();
        Record record;
        record.fixedFields().setTimestamp(Datetime(2026, 1, 13, 23, 4, 5, 123));
        RecordStringFormatter formatter("%d %I");
        formatter.enablePublishInLocalTime();
        std::ostringstream out;
        formatter.format(out, record);
        // 23:04 plus two hours falls on the next day, so the date must move with the hour in both
        // fields.
        EXPECT_EQ("14JAN2026_01:04:05.123 2026-01-14T01:04:05.123+02:00", out.str());

        // The same formatter is switched back, which shows that the zone is chosen when a record
        // is formatted and not fixed at construction.
        formatter.disablePublishInLocalTime();
        std::ostringstream utc;
        formatter.format(utc, record);
        EXPECT_EQ("13JAN2026_23:04:05.123 2026-01-13T23:04:05.123Z", utc.str());
    });
}

}  // namespace
}  // namespace qvlink::foundation
