// Self-describing tick values read in place: the reading of one field
// record as each target kind (records written by the platform simulator's
// event writer, expected dates and times from Python's datetime), and the
// value element's requests, texts and prints over such records.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/severity.h"
#include "groups/api/ticks/fieldrecord.h"
#include "include/qvlink/qvlink.h"
#include "src/common/errorutil.h"
#include "src/schema/constantimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/ticks/selfdescvalueelementimpl.h"
#include "testing/childprocess.h"
#include "testing/elementtrees.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "testing/logcapture.h"

namespace qvlink::selfDescValueElementTest {

using Bytes = std::vector<unsigned char>;

// The Python prelude of every fixture script: the simulator's record
// writer and the helpers that write expected values in the form `show`
// writes them.
const char k_PRELUDE[] = R"(
import math, struct, sys
from datetime import date, datetime, timedelta, timezone
sys.path.insert(0, TESTING + '/platformsim')
from psim import events

def rec(**field):
    field.setdefault('id', 1)
    return events.field_record(field)

def raw(type_code, data, field_id=1):
    return struct.pack('>HH', (type_code << 11) | (len(data) + 4), field_id) + data

def dt(parts, y=1, mo=1, d=1, h=0, mi=0, s=0, ms=0, ps=0, off=0):
    return '%02X %04d-%02d-%02d %02d:%02d:%02d.%03d%09d %d' % (
        parts, y, mo, d, h, mi, s, ms, ps, off)

def of_date(x):
    return dt(0x07, x.year, x.month, x.day)

def of_time(seconds):
    t = (datetime(2000, 1, 1) + timedelta(seconds=seconds)).time()
    return dt(0x70, h=t.hour, mi=t.minute, s=t.second)

def of_tz(seconds, ms, off):
    x = datetime.fromtimestamp(seconds, timezone(timedelta(minutes=off)))
    return dt(0xFF, x.year, x.month, x.day, x.hour, x.minute, x.second, ms, 0, off)

def err(code, text):
    return '0x%x %s' % (code, text)

EMPTY = err(0x5000b, "Attempt to access an empty scalar element 'f'")
)";

// Runs `cases` (pairs of Python expressions: the record's bytes and the
// expected text) through the prelude; the records and texts, in order
// (both written in hexadecimal by the script).
struct Fixture {
    // The complete record, header included, as the element reads it. Elements are built on a
    // pointer to these bytes, so the fixture has to outlive them.
    Bytes d_record;
    // Compared as text with what `show`, `failure` or `perform` returns, so every result kind fits
    // one field.
    std::string d_expected;
};

// Builds one Python script for the whole table, runs it once and parses one line per case. Results
// keep the order of `cases`, which lets the tests pair a fixture with its table row by index
// alone.
std::vector<Fixture> fixtures(const std::vector<std::pair<std::string, std::string>>& cases)
{
    // TESTING is assigned ahead of the prelude because the prelude uses it at once, to extend the
    // import path before importing the simulator.
    std::string script = "TESTING = '" + std::string(QV_TESTING_DIR) + "'\n" + k_PRELUDE +
                         "\ncases = [\n";
    for (const auto& [record, expected] : cases) {
        // Both halves are pasted in as Python source, not as quoted strings, so a table row can
        // call the prelude's helpers or compute its expected value.
        script += "  (" + record + ", " + expected + "),\n";
    }
    // Hexadecimal keeps newlines, quotes and NULs in a text from breaking the line format. For
    // example, raw(4, b'\x00\x05') has the header word (4 << 11) | 6 = 0x2006, then field id 1 and
    // the two bytes, and prints as 200600010005 before the tab.
    script += "]\nfor r, e in cases:\n    print(r.hex() + '\\t' + e.encode().hex())\n";
    std::string output;
    // A failed run does not stop here: its output goes into the message, and the parsing below
    // takes whatever lines there are.
    EXPECT_TRUE(testing_support::runPython(script, &output)) << output;
    std::vector<Fixture> result;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t tab = line.find('\t');
        // A line without a tab is no fixture, such as other output of the script, and is passed
        // over. Hexadecimal digits contain no tab, so the first one found is always the separator.
        if (tab == std::string::npos) {
            continue;
        }
        // The decoded bytes arrive in a std::string and are copied into unsigned chars, the type
        // the element's constructor is given.
        const std::string record = testing_support::bytesFromHex(line.substr(0, tab));
        result.push_back(Fixture{Bytes(record.begin(), record.end()),
                                 testing_support::bytesFromHex(line.substr(tab + 1))});
    }
    // The ASSERT macros need a function returning void, so this only records the mismatch. Callers
    // assert the size again before they index the table.
    EXPECT_EQ(cases.size(), result.size()) << output;
    return result;
}

// Writes a return code and its description in the form of the prelude's `err`: lower-case
// hexadecimal, a space, the text. It is called directly on the code of the request just made,
// because the description is that of the last error and a later request could replace it.
std::string failure(int rc)
{
    // Room enough: "0x", at most eight digits, a space and the terminator take 12 characters.
    char code[16];
    std::snprintf(code, sizeof code, "0x%x ", unsigned(rc));
    return code + std::string(qvlink_getLastErrorDescription(rc));
}

// Must produce exactly the format of the prelude's `dt`. The three millisecond digits and nine
// picosecond digits run together as a twelve-digit fraction: 2024-03-05T14:07:09 with parts 0x77
// gives "77 2024-03-05 14:07:09.000000000000 0". The fields of absent parts are written too, so a
// reading must leave them at the defaults of `dt`: year, month and day 1, and zero for the rest.
std::string datetimeText(const HighPrecisionDatetime& v)
{
    char text[80];
    const qvlink_Datetime& d = v.datetime;
    std::snprintf(text, sizeof text, "%02X %04d-%02d-%02d %02d:%02d:%02d.%03d%09u %d",
                  unsigned(d.parts), d.year, d.month, d.day, d.hours, d.minutes, d.seconds,
                  d.milliseconds, v.picoseconds, d.offset);
    return text;
}

// The `show` overloads let the templates below print any target type through one name; a new
// target type needs its own overload here.
std::string show(bool v) { return v ? "true" : "false"; }
// A NUL becomes a backslash and a zero, so that it can be told from an empty text in the
// comparison and in a failure message.
std::string show(char v) { return v == '\0' ? "\\0" : std::string(1, v); }
std::string show(std::int32_t v) { return std::to_string(v); }
std::string show(std::int64_t v) { return std::to_string(v); }
// Nine significant digits tell any two different floats apart, so a rounding error in the last bit
// shows up in the text.
std::string show(float v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", double(v));
    return text;
}
// Seventeen significant digits do the same for a double, and match the '%.17g' used in the
// expected expressions.
std::string show(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}
std::string show(const HighPrecisionDatetime& v) { return datetimeText(v); }
std::string show(const std::string& v) { return v; }
// Dereferences the constant, so it may only be reached after a successful read; `readAs` and
// `request` check the return code first.
std::string show(const ConstantImpl* v) { return v->name().string(); }

// The read targets of the wire table; `e_ALL` reads every one of them
// (of the element's constants: the list of texts).
enum Target { e_BOOL, e_CHAR, e_INT32, e_INT64, e_FLOAT32, e_FLOAT64, e_DATETIME, e_TEXT,
              e_CONSTANT, e_ALL };

// The type of `value` picks the overload of readValue, and with it the conversion under test. The
// value is shown only when the code is 0; on failure the result is the code and text, and whatever
// the value holds is ignored.
template <class T>
std::string readAs(const SelfDescValueElementImpl& element)
{
    // Value-initialized, so a read that reports success without writing shows a zero, an empty
    // text or a null, not leftover memory.
    T value{};
    const int rc = element.readValue(&value);
    return rc == 0 ? show(value) : failure(rc);
}

// Turns a table's run-time target into the matching instantiation of `readAs`. The default branch
// stands for e_CONSTANT; e_ALL would land there too, so the test expands it into single targets
// before calling.
std::string read(const SelfDescValueElementImpl& element, Target target)
{
    switch (target) {
      case e_BOOL: return readAs<bool>(element);
      case e_CHAR: return readAs<char>(element);
      case e_INT32: return readAs<std::int32_t>(element);
      case e_INT64: return readAs<std::int64_t>(element);
      case e_FLOAT32: return readAs<float>(element);
      case e_FLOAT64: return readAs<double>(element);
      case e_DATETIME: return readAs<HighPrecisionDatetime>(element);
      case e_TEXT: return readAs<std::string>(element);
      default: return readAs<const ConstantImpl*>(element);
    }
}

// The schema of the reads: three types with one member "f" (id 1): an
// INT32, an enumeration of the texts "B", "A", "M" (BID, ASK, MID), and an
// enumeration of INT32 constants LOW = 5 and HIGH = 9.
struct WireSchema {
    // The definitions below are plain pointers obtained through this schema, so it is kept as long
    // as they are used.
    std::shared_ptr<testing_support::ElementSchema> d_schema =
        std::make_shared<testing_support::ElementSchema>();
    const SchemaFieldDefImpl* d_plain;
    const SchemaFieldDefImpl* d_textConstants;
    const SchemaFieldDefImpl* d_intConstants;

    // Each type is wrapped in a complex type with the single member "f", because an element is
    // built on a member's definition rather than on a bare type. The definition is then looked up
    // by that name.
    WireSchema()
    {
        testing_support::ElementSchema& s = *d_schema;
        // Paired with the constant names by position: LOW gets 5 and HIGH gets 9.
        const std::vector<std::int32_t> values = {5, 9};
        d_plain = s.complex("Plain", {{"f", s.simple(DataType::INT32)}})
                      ->findElementDefinition(Name("f"));
        // Without a list of values the constants are texts, and a numeric record selects by
        // position from zero: 1 is ASK and 2 is MID.
        d_textConstants =
            s.complex("Texts", {{"f", s.enumeration("Side", {"BID", "ASK", "MID"})}})
                ->findElementDefinition(Name("f"));
        // Here the number must equal a constant's value, so 9 selects HIGH while 2, a valid
        // position in the other enumeration, selects nothing.
        d_intConstants =
            s.complex("Ints", {{"f", s.enumeration("Level", {"LOW", "HIGH"}, &values)}})
                ->findElementDefinition(Name("f"));
    }
};

// One read: the record (Python), the target, the expected result (Python:
// the value as `show` writes it, or the code and text of the failure) and
// the log line of the read ("SEVERITY text", or none).
struct WireCase {
    // `rec` goes through the simulator's writer. `raw` packs the header itself, for data lengths
    // that do not suit the type.
    const char* d_record;
    Target d_target;
    // Evaluated by Python, hence the inner quotes around a plain text. EMPTY is the prelude's name
    // for the error of an empty scalar "f".
    const char* d_expected;
    // Must be an empty string, not null, when no line is expected, because the test looks at its
    // first character. A line given here is expected once for every read.
    const char* d_log;
    // Chooses the enumeration the element is built on. Rows that leave it out use the text
    // constants BID, ASK and MID.
    bool d_intConstants = false;
};

// Several rows sit on both sides of a limit. For type 10, 86399 is the last second of a day,
// 20240101 is a date, and 86400 is neither and reads as empty. For type 16 the offset moves the
// calendar day: second 0 with 5 milliseconds and offset -1 is 1969-12-31T23:59:00.005. Floats are
// cut toward zero, so -2.75 reads as -2. A record without a usable value gives EMPTY with a log
// line in most rows, while a value that does not fit the target gives a conversion error and no
// log line.
const WireCase k_WIRE_CASES[] = {
    // Number sizes.
    {R"(raw(4, b'\x00\x05'))", e_INT32, "EMPTY",
     "WARN Not enough data for field (type 4); received 2 bytes { FieldId=1 } "},
    {"rec(type=2, value=-2)", e_INT32, "'-2'",
     "INFO Too much data for field (type 2); received 4 bytes { FieldId=1 } "},
    {"rec(type=3, value=65535)", e_FLOAT32, "'65535'",
     "INFO Too much data for field (type 3); received 4 bytes { FieldId=1 } "},
    {"rec(type=4, value=-123456)", e_TEXT, "'-123456'", ""},
    // Dates: the four-year rule before 1753.
    {"rec(type=8, value=17000229)", e_DATETIME, "dt(0x07, 1700, 2, 29)", ""},
    {"rec(type=8, value='2024-02-29')", e_DATETIME, "of_date(date(2024, 2, 29))", ""},
    {"rec(type=8, value='1753-12-31')", e_TEXT, "date(1753, 12, 31).isoformat()", ""},
    {"rec(type=8, value=20230229)", e_DATETIME, "EMPTY", "WARN Invalid date wire value: 20230229"},
    {"rec(type=8, value=-1)", e_TEXT, "EMPTY", "WARN Invalid date wire value: -1"},
    {"rec(type=8, value=20240101)", e_INT32, "err(0x4000c, 'Cannot convert to Int32 type.')",
     ""},
    // Times and date-or-time.
    {"rec(type=9, value=86399)", e_DATETIME, "of_time(86399)", ""},
    {"rec(type=9, value=86400)", e_DATETIME, "EMPTY", "WARN Invalid time wire value: 86400"},
    {"rec(type=10, value=86399)", e_DATETIME, "of_time(86399)", ""},
    {"rec(type=10, value=20240101)", e_DATETIME, "of_date(date(2024, 1, 1))", ""},
    {"rec(type=10, value=86400)", e_DATETIME, "EMPTY",
     "WARN Invalid dateortime wire value: 86400"},
    // DATETIME_TZ.
    {"rec(type=16, value={'seconds': 0, 'milliseconds': 5, 'offset': 60})", e_DATETIME,
     "of_tz(0, 5, 60)", ""},
    {"rec(type=16, value={'seconds': 1709647629, 'milliseconds': 250, 'offset': -300})",
     e_TEXT,
     "datetime.fromtimestamp(1709647629.25, timezone(timedelta(minutes=-300)))"
     ".isoformat(timespec='milliseconds')",
     ""},
    // Local times on 1969-12-31: the day count rounds toward the past.
    {"rec(type=16, value={'seconds': 0, 'milliseconds': 5, 'offset': -1})", e_TEXT,
     "datetime.fromtimestamp(0.005, timezone(timedelta(minutes=-1)))"
     ".isoformat(timespec='milliseconds')",
     ""},
    {"rec(type=16, value={'seconds': 0, 'milliseconds': 999, 'offset': -1439})", e_TEXT,
     "datetime.fromtimestamp(0.999, timezone(timedelta(minutes=-1439)))"
     ".isoformat(timespec='milliseconds')",
     ""},
    {"rec(type=16, value={'seconds': 0, 'milliseconds': 5, 'offset': 1441})", e_DATETIME,
     "EMPTY", "WARN Invalid time offset wire value: 1441"},
    {"rec(type=16, value={'seconds': 0, 'milliseconds': 1000, 'offset': 0})", e_DATETIME,
     "EMPTY", "WARN Invalid millisecond wire value: 1000"},
    {"raw(16, bytes(7))", e_DATETIME, "EMPTY", "WARN Invalid data length for DATETIME_TZ: 7"},
    // HP_TIME: 4 bytes of milliseconds, 8 of picoseconds, any other length
    // nothing.
    {"rec(type=18, value=3600000, unit='ms')", e_DATETIME, "dt(0xF0, h=1)", ""},
    {"rec(type=18, value='01:02:03.004005006007')", e_DATETIME,
     "dt(0xF0, h=1, mi=2, s=3, ms=4, ps=5006007)", ""},
    {"rec(type=18, value=86400 * 10**12)", e_DATETIME, "EMPTY",
     "WARN Invalid hp time wire value: 86400000000000000 (24:00:00.000000000)"},
    {"raw(18, bytes(6))", e_DATETIME, "EMPTY", "WARN Invalid data length for HP_TIME: 6"},
    // Unsigned and 64-bit integers.
    {"rec(type=5, value=4294967295)", e_INT32,
     "err(0x20002, 'Fail converting to INT32: 4294967295')", ""},
    {"rec(type=5, value=4294967295)", e_INT64, "'4294967295'", ""},
    {"rec(type=5, value=4294967295)", e_FLOAT32,
     "err(0x4000c, 'Cannot convert to Float32 type.')", ""},
    {"rec(type=14, value=-2**31)", e_INT32, "str(-2**31)", ""},
    {"rec(type=14, value=-2**31 - 1)", e_INT32,
     "err(0x20002, 'Fail converting to INT32: %d' % (-2**31 - 1))", ""},
    {"rec(type=15, value=2**63 - 1)", e_FLOAT64, "'%.17g' % float(2**63 - 1)", ""},
    {"rec(type=15, value=2**63)", e_ALL, "EMPTY",
     "WARN Integer beyond representable range: 9223372036854775808"},
    // Floats: the text has six decimals; integers only inside their range.
    {"rec(type=7, value=1.5)", e_FLOAT32, "err(0x4000c, 'Cannot convert to Float32 type.')", ""},
    {"rec(type=7, value=2.0/3)", e_TEXT, "'%.6f' % (2.0/3)", ""},
    {"rec(type=7, value=-1e10/3)", e_TEXT, "'%.6f' % (-1e10/3)", ""},
    {"rec(type=6, value=0.1)", e_FLOAT64, "'%.17g' % struct.unpack('>f', struct.pack('>f', 0.1))",
     ""},
    {"rec(type=6, value=-2.75)", e_INT32, "'-2'", ""},
    {"rec(type=7, value=-2147483647.9)", e_INT32, "'-2147483647'", ""},
    {"rec(type=7, value=1e300)", e_INT32, "err(0x4000c, 'Cannot convert to Int32 type.')", ""},
    {"rec(type=7, value=float('nan'))", e_INT32, "err(0x4000c, 'Cannot convert to Int32 type.')",
     ""},
    {"rec(type=6, value=float('inf'))", e_INT64, "err(0x4000c, 'Cannot convert to Int64 type.')",
     ""},
    {"rec(type=7, value=2.0**63)", e_INT64, "err(0x4000c, 'Cannot convert to Int64 type.')", ""},
    {"rec(type=7, value=-2.0**63)", e_INT64, "str(-2**63)", ""},
    // Texts.
    {"rec(type=11, value='Yes')", e_BOOL, "'true'", ""},
    {"rec(type=11, value='1')", e_BOOL, "err(0x20002, 'Fail converting to BOOL: 1')", ""},
    {"rec(type=11, value='0x10')", e_INT32, "'16'", ""},
    {"rec(type=11, value='12abc')", e_INT64, "err(0x20002, 'Fail converting to INT64: 12abc')",
     ""},
    {"rec(type=11, data='')", e_CHAR, "'\\\\0'", ""},
    {"rec(type=11, data='')", e_TEXT, "''", ""},
    {"rec(type=11, value='ab\\0cd')", e_TEXT, "'ab'", ""},
    {"rec(type=11, value='2024-03-05T14:07:09')", e_DATETIME,
     "dt(0x77, 2024, 3, 5, 14, 7, 9)", ""},
    // BOOLEAN and characters.
    {"rec(type=13, value=True)", e_TEXT, "'true'", ""},
    {"rec(type=13, value=True)", e_INT32, "err(0x4000c, 'Cannot convert to Int32 type.')", ""},
    {"rec(type=13, data='')", e_BOOL, "EMPTY", "WARN No data provided for BOOLEAN."},
    {"rec(type=0, value='q')", e_BOOL,
     "err(0x20002, 'Cannot convert to Bool type. Invalid character: q')", ""},
    {"rec(type=1, value='y')", e_BOOL, "'true'", ""},
    {"rec(type=1, value=255)", e_INT32, "'-1'", ""},
    {"rec(type=0, data='')", e_CHAR, "EMPTY", ""},
    {"rec(type=0, value='x')", e_DATETIME, "err(0x4000c, 'Cannot convert to DATETIME type.')",
     ""},
    // Fields without a reading.
    {"rec(type=17, data='00000001')", e_ALL, "EMPTY", "DEBUG Invalid datatype: 17"},
    {"rec(type=12, data='00000001')", e_TEXT, "EMPTY", "INFO Complex field value ignored."},
    // Enumeration constants: a text never selects one; a number is a
    // position among texts, a value among INT32 constants.
    {"rec(type=11, value='MID')", e_CONSTANT,
     "err(0x20002, 'Enumeration type could not be found.')", ""},
    {"rec(type=4, value=2)", e_CONSTANT, "'MID'", ""},
    {"rec(type=4, value=-1)", e_CONSTANT, "err(0x20002, 'Enumeration type could not be found.')",
     ""},
    {"rec(type=7, value=float('nan'))", e_CONSTANT,
     "err(0x20002, 'Enumeration type could not be found.')", ""},
    {"rec(type=13, value=True)", e_CONSTANT, "'ASK'", ""},
    {"rec(type=4, value=9)", e_CONSTANT, "'HIGH'", "", true},
    {"rec(type=4, value=2)", e_CONSTANT, "err(0x20002, 'Enumeration type could not be found.')",
     "", true},
};

// Each read twice: the same result, and its log line again.
TEST(SelfDescValueElementTest, ReadsEachTickTypeAsEachTarget)
{
    std::vector<std::pair<std::string, std::string>> cases;
    for (const WireCase& c : k_WIRE_CASES) {
        cases.emplace_back(c.d_record, c.d_expected);
    }
    const std::vector<Fixture> records = fixtures(cases);
    // Has to stop the test, as the loop below uses the same index for `records` and for the table.
    ASSERT_EQ(std::size(k_WIRE_CASES), records.size());
    testing_support::runInChild([&] {
        testing_support::LogCapture capture;
        const WireSchema schema;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const WireCase& c = k_WIRE_CASES[i];
            // A reference and not a copy: the element is given only a pointer, and the bytes stay
            // in `records` for the whole loop.
            const Bytes& record = records[i].d_record;
            SCOPED_TRACE(std::string(c.d_record) + " as target " + std::to_string(c.d_target));
            // Even reads of numbers and texts use an enumeration's definition here, which shows
            // that readValue does not convert by way of the schema type.
            const SelfDescValueElementImpl element(record.data(), c.d_intConstants
                                                                      ? schema.d_intConstants
                                                                      : schema.d_textConstants);
            std::vector<Target> targets;
            if (c.d_target == e_ALL) {
                // One expected text serves all nine targets, so e_ALL suits only records that fail
                // alike for each of them, such as an integer of 2**63.
                targets = {e_BOOL, e_CHAR, e_INT32, e_INT64, e_FLOAT32, e_FLOAT64, e_DATETIME,
                           e_TEXT, e_CONSTANT};
            }
            else {
                // The second read shows that the first has neither changed the result nor used up
                // the log line.
                targets = {c.d_target, c.d_target};
            }
            // Cleared after the element is built, so that only lines written by this row's reads
            // are compared.
            capture.observer().clear();
            for (Target target : targets) {
                EXPECT_EQ(records[i].d_expected, read(element, target)) << target;
            }
            // Narrowed to this name so that messages logged under other names do not disturb the
            // exact comparison.
            const std::vector<std::string> logged =
                capture.observer().namedMessagesOf("SelfDescValueElementImpl");
            // One copy of the line per read: two for a single target, nine for e_ALL. A row
            // without a line expects an empty list, so an unexpected message fails the test as
            // well.
            const std::vector<std::string> expected =
                *c.d_log ? std::vector<std::string>(targets.size(), c.d_log)
                         : std::vector<std::string>();
            EXPECT_EQ(expected, logged);
        }
    });
}

// The requests of the value element's table.
enum Request { e_GET_BOOL, e_GET_CHAR, e_GET_INT32, e_GET_INT64, e_GET_FLOAT32, e_GET_FLOAT64,
               e_GET_DATETIME, e_GET_STRING, e_GET_ELEMENT, e_GET_NAME, e_IS_NULL,
               e_NUM_VALUES, e_PRINT, e_PRINT_LINE, e_LOOKUP_NAME, e_LOOKUP_TEXT, e_ELEMENT_AT,
               e_CHOICE };

// The counterpart of `readAs` for the element's public getters. T is named by the caller because
// it cannot be deduced from a lambda, and it must match the pointer type that lambda takes.
template <class T, class GET>
std::string request(GET get)
{
    T value{};
    const int rc = get(&value);
    return rc == 0 ? show(value) : failure(rc);
}

// Runs one request and reduces its outcome to a text. `i` is the value index for the getters and
// the indentation level for the prints; the other requests ignore it.
std::string perform(const SelfDescValueElementImpl& e, Request r, std::uint32_t i)
{
    switch (r) {
      case e_GET_BOOL: return request<bool>([&](bool* v) { return e.getValueAsBool(v, i); });
      case e_GET_CHAR: return request<char>([&](char* v) { return e.getValueAsChar(v, i); });
      case e_GET_INT32:
        return request<std::int32_t>([&](std::int32_t* v) { return e.getValueAsInt32(v, i); });
      case e_GET_INT64:
        return request<std::int64_t>([&](std::int64_t* v) { return e.getValueAsInt64(v, i); });
      case e_GET_FLOAT32:
        return request<float>([&](float* v) { return e.getValueAsFloat32(v, i); });
      case e_GET_FLOAT64:
        return request<double>([&](double* v) { return e.getValueAsFloat64(v, i); });
      case e_GET_DATETIME:
        return request<HighPrecisionDatetime>(
            [&](HighPrecisionDatetime* v) { return e.getValueAsDatetime(v, i); });
      // Written out instead of using `request`, since this getter hands back a pointer and a
      // length. Both go into the result: 1.5 gives "1.500000|8", so a wrong length shows even
      // where the characters agree.
      case e_GET_STRING: {
        const char* text = "untouched";
        std::size_t length = 99;
        const int rc = e.getValueAsString(&text, &length, i);
        if (rc != 0) {
            return failure(rc);
        }
        return std::string(text, length) + "|" + std::to_string(length);
      }
      // Always writes the code and description, because the table holds only value elements, for
      // which this request has to fail.
      case e_GET_ELEMENT: {
        IElement* element = nullptr;
        return failure(e.getValueAsElement(&element, i));
      }
      case e_GET_NAME:
        // Name has no `show` overload, so its text is copied out here. The code is passed on
        // unchanged, and on failure `request` ignores the empty string.
        return request<std::string>([&](std::string* v) {
            Name name;
            const int rc = e.getValueAsName(&name, i);
            *v = rc == 0 ? name.string() : "";
            return rc;
        });
      case e_IS_NULL: return show(e.isNull());
      case e_NUM_VALUES: return std::to_string(e.numValues());
      case e_PRINT:
      case e_PRINT_LINE: {
        std::ostringstream out;
        // The level is multiplied by the spacing for the indent: level 2 with spacing 4 puts eight
        // spaces before "f". With spacing -1, level 1 gives a single space and no line end, as in
        // " f = -7".
        e.print(out, int(i), r == e_PRINT ? 4 : -1);
        return out.str();
      }
      case e_LOOKUP_NAME: {
        IElement* element = nullptr;
        return failure(e.lookupElement(&element, Name("x"), false)) +
               (element ? " written" : "");
      }
      case e_LOOKUP_TEXT: {
        IElement* element = nullptr;
        return failure(e.lookupElement(&element, "x", true)) + (element ? " written" : "");
      }
      case e_ELEMENT_AT: {
        IElement* element = nullptr;
        return failure(e.getElementAt(&element, 0)) + (element ? " written" : "");
      }
      case e_CHOICE: {
        IElement* element = nullptr;
        return failure(e.getChoice(&element)) + (element ? " written" : "");
      }
    }
    // Reached only by a value outside the enumerators, since every case above returns.
    return "";
}

// Elements named "f" of one type each; the type names are the data types'
// names, "Side" (texts BID, ASK, MID) and "Level" (LOW = 5, HIGH = 9).
struct ValueSchema {
    // Holds the types behind the plain pointers in the map, so the two are kept together in one
    // object.
    testing_support::ElementSchema d_schema;
    // Looked up by the d_type of a table row. A key is normally a type's name, but "token" names a
    // member.
    std::map<std::string, const SchemaFieldDefImpl*> d_definitions;

    // Collects one definition per schema type, so that a table row can combine any record with any
    // type by name, including pairs that do not fit, such as a BOOLEAN record on an INT32 element.
    ValueSchema()
    {
        const std::vector<std::int32_t> values = {5, 9};
        // Walks the type codes as consecutive integers. A code for which dataTypeName returns null
        // is skipped, and a named one in this range gets a definition by itself.
        for (int type = DataType::BOOL; type <= DataType::DATETIME; ++type) {
            if (const char* name = dataTypeName(type)) {
                add(name, d_schema.simple(type));
            }
        }
        add("Side", d_schema.enumeration("Side", {"BID", "ASK", "MID"}));
        add("Level", d_schema.enumeration("Level", {"LOW", "HIGH"}, &values));
        // "token": an element whose value prints masked.
        d_definitions["token"] =
            d_schema.complex("Secret", {{"token", d_schema.simple(DataType::STRING)}})
                ->findElementDefinition(Name("token"));
    }

    // Gives every type its own wrapper, "OfINT32" for "INT32", so the type names in the schema
    // stay distinct while the member is "f" throughout. The expected error texts rely on that one
    // member name.
    void add(const std::string& key, SchemaTypeDefImpl* type)
    {
        d_definitions[key] = d_schema.complex(("Of" + key).c_str(), {{"f", type}})
                                 ->findElementDefinition(Name("f"));
    }
};

struct ValueCase {
    const char* d_record;  // Python
    // A key of ValueSchema's map; a misspelled one throws from `at` and does not pass unnoticed.
    const char* d_type;    // the element's type
    Request d_request;
    // For the prints this is the indentation level instead. Rows whose request takes neither leave
    // it at 0.
    std::uint32_t d_index;
    // Requests that return a code expect a value or `err(...)`; the prints expect the whole
    // output, including the line end.
    const char* d_expected;  // Python
};

// Here the schema type comes into play as well as the request. Int32 from a floating value
// excludes both ends of the range: 2147483647.0 is refused, while 2147483646.9 is cut to
// 2147483646. Int64 accepts -2**63 but not 2**63. A CHAR or BYTE is signed, so 200 reads as 200 -
// 256 = -56. Second 1709647629 with offset 60 is 15:07:09 on 2024-03-05 local time; DATE keeps the
// day, TIME the clock, and both keep the offset. Masking applies to prints only: the "token"
// element still returns its text on request.
const ValueCase k_VALUE_CASES[] = {
    // The index, after the type check.
    {"rec(type=4, value=5)", "INT32", e_GET_INT32, 1,
     "err(0x20002, \"Attempt to access non-zero index '1' on scalar element 'f'\")"},
    {"rec(type=4, value=5)", "INT32", e_GET_STRING, 1,
     "err(0x20002, \"Attempt to access non-zero index '1' on scalar element 'f'\")"},
    {"rec(type=14, value=5)", "INT64", e_GET_INT32, 1,
     "err(0x4000c, \"Attempt to access value of element 'f'(type: 'INT64') as 'Int32' type.\")"},
    {"rec(type=4, value=5)", "INT32", e_GET_ELEMENT, 0,
     "err(0x4000c, \"Attempt to access value of element 'f'(type: 'INT32') as 'Element' type.\")"},
    {"rec(type=11, value='x')", "STRING", e_GET_ELEMENT, 0,
     "err(0x4000c, \"Attempt to access value of element 'f'(type: 'STRING') as 'Element' type.\")"},
    // A null record.
    {"rec(type=4, null=True)", "INT32", e_IS_NULL, 0, "'true'"},
    {"rec(type=4, null=True)", "INT32", e_NUM_VALUES, 0, "'0'"},
    {"rec(type=4, null=True)", "INT32", e_GET_INT32, 0, "EMPTY"},
    {"rec(type=4, null=True)", "INT32", e_PRINT, 0, "'f = \\n'"},
    {"rec(type=4, value=5)", "INT32", e_IS_NULL, 0, "'false'"},
    {"rec(type=4, value=5)", "INT32", e_NUM_VALUES, 0, "'1'"},
    {"rec(type=13, value=True)", "INT32", e_IS_NULL, 0, "'true'"},
    // Characters as bool.
    {"rec(type=0, value='x')", "CHAR", e_GET_BOOL, 0,
     "err(0x4000c, \"Attempt to access value of element 'f'(type: 'CHAR') as 'Bool' type.\")"},
    {"rec(type=0, value='y')", "CHAR", e_GET_BOOL, 0, "'true'"},
    {"rec(type=0, value='N')", "BYTE", e_GET_BOOL, 0,
     "err(0x4000c, \"Attempt to access value of element 'f'(type: 'BYTE') as 'Bool' type.\")"},
    {"rec(type=13, value=False)", "BOOL", e_GET_CHAR, 0, "'F'"},
    {"rec(type=0, value=200)", "BYTE", e_GET_INT64, 0, "'-56'"},
    // Number bounds.
    {"rec(type=7, value=2147483647.0)", "FLOAT64", e_GET_INT32, 0,
     "err(0x4000c, \"Attempt to access value of element 'f'(type: 'FLOAT64') as 'Int32' type.\")"},
    {"rec(type=7, value=-2147483648.0)", "FLOAT64", e_GET_INT32, 0,
     "err(0x4000c, \"Attempt to access value of element 'f'(type: 'FLOAT64') as 'Int32' type.\")"},
    {"rec(type=7, value=2147483646.9)", "FLOAT64", e_GET_INT32, 0, "'2147483646'"},
    {"rec(type=7, value=-2147483647.5)", "FLOAT64", e_GET_INT32, 0, "'-2147483647'"},
    {"rec(type=6, value=-2147483648.0)", "FLOAT32", e_GET_INT32, 0,
     "err(0x4000c, \"Attempt to access value of element 'f'(type: 'FLOAT32') as 'Int32' type.\")"},
    {"rec(type=7, value=2.0**63)", "FLOAT64", e_GET_INT64, 0,
     "err(0x4000c, \"Attempt to access value of element 'f'(type: 'FLOAT64') as 'Int64' type.\")"},
    {"rec(type=6, value=2.0**63)", "FLOAT32", e_GET_INT64, 0,
     "err(0x4000c, \"Attempt to access value of element 'f'(type: 'FLOAT32') as 'Int64' type.\")"},
    {"rec(type=7, value=-2.0**63)", "FLOAT64", e_GET_INT64, 0, "str(-2**63)"},
    {"rec(type=14, value=7)", "INT64", e_GET_INT32, 0,
     "err(0x4000c, \"Attempt to access value of element 'f'(type: 'INT64') as 'Int32' type.\")"},
    {"rec(type=14, value=7)", "INT64", e_GET_FLOAT32, 0,
     "err(0x4000c, \"Attempt to access value of element 'f'(type: 'INT64') as 'Float32' type.\")"},
    {"rec(type=14, value=2**53 + 1)", "INT64", e_GET_FLOAT64, 0, "'%.17g' % float(2**53 + 1)"},
    {"rec(type=7, value=1.5)", "FLOAT64", e_GET_FLOAT32, 0,
     "err(0x4000c, \"Attempt to access value of element 'f'(type: 'FLOAT64') as 'Float32' type.\")"},
    // A record that cannot be read as the schema type is null: the request
    // reports the empty scalar.
    {"rec(type=5, value=4294967295)", "INT32", e_GET_INT32, 0,
     "err(0x5000b, \"Attempt to access an empty scalar element 'f'\")"},
    {"rec(type=5, value=4294967295)", "INT32", e_IS_NULL, 0, "'true'"},
    // Bytes, enumerations and names.
    {"rec(type=11, value='x')", "BYTEARRAY", e_IS_NULL, 0, "'true'"},
    {"rec(type=11, value='x')", "BYTEARRAY", e_GET_STRING, 0,
     "err(0x4000c, \"Attempt to access value of element 'f'(type: 'BYTEARRAY') as 'String' type.\")"},
    {"rec(type=4, value=1)", "Side", e_GET_NAME, 0, "'ASK'"},
    {"rec(type=4, value=1)", "Side", e_GET_STRING, 0, "'ASK|3'"},
    {"rec(type=4, value=5)", "Level", e_GET_NAME, 0, "'LOW'"},
    {"rec(type=4, value=6)", "Level", e_GET_NAME, 0,
     "err(0x5000b, \"Attempt to access an empty scalar element 'f'\")"},
    {"rec(type=4, value=5)", "INT32", e_GET_NAME, 0,
     "err(0x4000c, \"Attempt to access value of element 'f'(type: 'INT32') as 'Name' type.\")"},
    // Texts.
    {"rec(type=7, value=1.5)", "FLOAT64", e_GET_STRING, 0, "'1.500000|8'"},
    {"rec(type=7, value=-1e10/3)", "FLOAT64", e_GET_STRING, 0,
     "'%.6f|%d' % (-1e10/3, len('%.6f' % (-1e10/3)))"},
    {"rec(type=6, value=0.1)", "FLOAT32", e_GET_STRING, 0,
     "'%.6f|8' % struct.unpack('>f', struct.pack('>f', 0.1))"},
    {"rec(type=13, value=True)", "BOOL", e_GET_STRING, 0, "'true|4'"},
    {"rec(type=11, data='')", "STRING", e_GET_STRING, 0, "'|0'"},
    {"rec(type=0, value='c')", "CHAR", e_GET_STRING, 0, "'c|1'"},
    {"rec(type=15, value=2**63 - 1)", "INT64", e_GET_STRING, 0, "'%d|19' % (2**63 - 1)"},
    // Date and time projections.
    {"rec(type=16, value={'seconds': 1709647629, 'milliseconds': 250, 'offset': 60})", "DATE",
     e_GET_DATETIME, 0,
     "(lambda x: dt(0x0F, x.year, x.month, x.day, off=60))(datetime.fromtimestamp(1709647629, "
     "timezone(timedelta(minutes=60))))"},
    {"rec(type=16, value={'seconds': 1709647629, 'milliseconds': 250, 'offset': 60})", "TIME",
     e_GET_DATETIME, 0,
     "(lambda x: dt(0xF8, h=x.hour, mi=x.minute, s=x.second, ms=250, off=60))("
     "datetime.fromtimestamp(1709647629, timezone(timedelta(minutes=60))))"},
    {"rec(type=16, value={'seconds': 1709647629, 'milliseconds': 250, 'offset': 60})",
     "DATETIME", e_GET_DATETIME, 0, "of_tz(1709647629, 250, 60)"},
    {"rec(type=8, value='2024-02-29')", "TIME", e_GET_DATETIME, 0, "dt(0)"},
    {"rec(type=9, value='13:14:15')", "DATE", e_GET_DATETIME, 0, "dt(0)"},
    {"rec(type=18, value='01:02:03.004005006007')", "TIME", e_GET_STRING, 0,
     "'01:02:03.004005006007|21'"},
    {"rec(type=8, value='1999-12-31')", "DATE", e_GET_STRING, 0, "'1999-12-31|10'"},
    // Lookups: the text is recorded even without reportError.
    {"rec(type=4, value=5)", "INT32", e_LOOKUP_NAME, 0,
     "err(3, \"Attempt access name 'x' on non-complex element 'f'\")"},
    {"rec(type=4, value=5)", "INT32", e_LOOKUP_TEXT, 0,
     "err(3, \"Attempt access name 'x' on non-complex element 'f'\")"},
    {"rec(type=4, value=5)", "INT32", e_ELEMENT_AT, 0,
     "err(3, \"Attempt to access sub-element on non-complex element 'f'.\")"},
    {"rec(type=4, value=5)", "INT32", e_CHOICE, 0,
     "err(3, \"Attempt to getChoice on non-choice element 'f'\")"},
    // Prints: quoted texts and characters, bare bytes; a negative spacing
    // ends no line.
    {"rec(type=11, value='x y')", "STRING", e_PRINT, 2, "'        f = \"x y\"\\n'"},
    {"rec(type=0, value='c')", "CHAR", e_PRINT, 0, "\"f = 'c'\\n\""},
    // A character's text is printed whole, a NUL character too.
    {"rec(type=11, data='')", "CHAR", e_PRINT, 0, "\"f = '\\0'\\n\""},
    {"rec(type=0, value='c')", "BYTE", e_PRINT, 0, "'f = c\\n'"},
    {"rec(type=4, value=-7)", "INT32", e_PRINT_LINE, 1, "' f = -7'"},
    {"rec(type=11, value='secret')", "token", e_PRINT, 0, "'token = \"****\"\\n'"},
    {"rec(type=11, value='secret')", "token", e_GET_STRING, 0, "'secret|6'"},
};

// Follows the same path as the wire test, but through the element's public requests: the record
// must first be readable as the schema type, and only then is the value converted for the request.
// That is why 4294967295 on an INT32 element reports an empty scalar and not a failed conversion.
TEST(SelfDescValueElementTest, RequestsFollowTheSchemaType)
{
    std::vector<std::pair<std::string, std::string>> cases;
    for (const ValueCase& c : k_VALUE_CASES) {
        cases.emplace_back(c.d_record, c.d_expected);
    }
    const std::vector<Fixture> records = fixtures(cases);
    // Stops before the loop, which indexes the table and the records together.
    ASSERT_EQ(std::size(k_VALUE_CASES), records.size());
    // Built once and declared outside the loop, so the definitions outlive every element made from
    // them.
    const ValueSchema schema;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const ValueCase& c = k_VALUE_CASES[i];
        SCOPED_TRACE(std::string(c.d_record) + " as " + c.d_type + ", request " +
                     std::to_string(c.d_request) + " at " + std::to_string(c.d_index));
        // A fresh element for each row, so no text kept for an earlier row can reach this one.
        const SelfDescValueElementImpl element(records[i].d_record.data(),
                                               schema.d_definitions.at(c.d_type));
        // The first request may leave a text inside the element; the repeat then shows that
        // answering from it gives the same result.
        EXPECT_EQ(records[i].d_expected, perform(element, c.d_request, c.d_index));
        // Asked again: the same.
        EXPECT_EQ(records[i].d_expected, perform(element, c.d_request, c.d_index));
        // These hold for each row whatever its record or type, null records included, since a
        // value element has no children.
        EXPECT_TRUE(element.isReadOnly());
        EXPECT_FALSE(element.isArray());
        EXPECT_EQ(0u, element.numElements());
        // Even the element's own name finds nothing, as a lookup searches below the element and
        // not the element itself.
        EXPECT_EQ(nullptr, element.findElement(Name("f")));
    }
}

// The first text is kept and handed out again; bool texts and empty texts
// are never kept; a copy starts without text.
TEST(SelfDescValueElementTest, TextIsKeptOnceAndCopiesStartWithout)
{
    // Only the records matter here; the expected texts are empty strings because each case needs a
    // pair.
    const std::vector<Fixture> records = fixtures(
        {{"rec(type=7, value=1.5)", "''"}, {"rec(type=13, value=True)", "''"},
         {"rec(type=11, data='')", "''"}});
    ASSERT_EQ(3u, records.size());
    const ValueSchema schema;

    const SelfDescValueElementImpl number(records[0].d_record.data(),
                                          schema.d_definitions.at("FLOAT64"));
    const char* first = nullptr;
    const char* second = nullptr;
    std::size_t length = 0;
    ASSERT_EQ(0, number.getValueAsString(&first, &length, 0));
    ASSERT_EQ(0, number.getValueAsString(&second, &length, 0));
    // Compares addresses, not characters: the second call must hand out the stored text and not an
    // equal new one, or pointers from earlier calls could not be relied on.
    EXPECT_EQ(first, second);
    EXPECT_EQ("1.500000", number.cachedText());
    // Copied only after the original has its text, otherwise the empty cache checked next would
    // prove nothing.
    const SelfDescValueElementImpl copy(number);
    EXPECT_EQ("", copy.cachedText());
    ASSERT_EQ(0, copy.getValueAsString(&second, &length, 0));
    // The original is still alive and keeps its text, so two separate texts cannot share an
    // address. Equal pointers would mean that the copy depends on the original's storage.
    EXPECT_NE(first, second);
    EXPECT_STREQ(first, second);

    const SelfDescValueElementImpl flag(records[1].d_record.data(),
                                        schema.d_definitions.at("BOOL"));
    // The pointer is valid although nothing is kept in the element, as the next two checks show
    // together.
    ASSERT_EQ(0, flag.getValueAsString(&first, &length, 0));
    EXPECT_STREQ("true", first);
    EXPECT_EQ("", flag.cachedText());

    const SelfDescValueElementImpl empty(records[2].d_record.data(),
                                         schema.d_definitions.at("STRING"));
    // Asked twice because nothing is kept in between, so the second call has to work out the empty
    // text afresh.
    for (int i = 0; i < 2; ++i) {
        // Reset on each pass; without it, the 0 from the first pass would hide a second call that
        // never writes the length.
        length = 99;
        ASSERT_EQ(0, empty.getValueAsString(&first, &length, 0));
        EXPECT_EQ(0u, length);
        // An empty text still comes back as a readable, terminated string and not as a null
        // pointer, so callers can use it without a check.
        EXPECT_STREQ("", first);
    }
    // An empty cache therefore looks the same whether no text was requested or the text itself is
    // empty.
    EXPECT_EQ("", empty.cachedText());
}

}  // namespace qvlink::selfDescValueElementTest
