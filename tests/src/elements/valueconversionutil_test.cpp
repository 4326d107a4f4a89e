// The text conversions of element values: the integer and floating-point
// parsers judged by glibc's strtoll and strtod through Python's ctypes, the
// number texts by Python's printf-style formatting, the boolean words and
// letters, the per-thread scratch buffer and the enumeration lookups.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "src/common/errorutil.h"
#include "src/common/name.h"
#include "src/elements/valueconversionutil.h"
#include "src/schema/constantimpl.h"
#include "src/schema/constantlistimpl.h"
#include "src/schema/datatype.h"
#include "testing/judge.h"

namespace qvlink {
namespace valueConversionUtilTest {
namespace {

// Outcome of one parseInt32 call. The result is 0 for success, 1 for malformed text and 2 for a
// number out of range. After a failure the value is 0, which is also what the judge script prints
// beside a nonzero result, so both fields can be compared without a branch.
struct Parsed {
    int result;
    std::int32_t value;  // meaningful when the result is 0
};

Parsed parse(const std::string& text)
{
    // A marker that none of the test texts spells. If it has changed after a nonzero result, the
    // parser touched its output on failure, which callers that keep a default there could not
    // tolerate.
    std::int32_t value = 12345;
    const int result = ValueConversionUtil::parseInt32(&value, text.c_str());
    if (result != 0) {
        EXPECT_EQ(value, 12345) << "written on failure: \"" << text << "\"";
    }
    return {result, result == 0 ? value : 0};
}

TEST(ParseInt32, ListedCases)
{
    struct Case {
        const char* text;
        int result;
        std::int32_t value;
    };
    // The base follows the C prefixes: " 0x1A " is 1 * 16 + 10 = 26 and "-010" is octal, so -8.
    // Blanks alone read as 0, while the empty text is malformed. "2147483648" is one past the
    // largest 32-bit value and gives 2. The smallest value is written as a subtraction because its
    // digits without the sign do not fit an int.
    const Case cases[] = {
        {" 0x1A ", 0, 26},  {"-010", 0, -8}, {"2147483648", 2, 0},
        {"", 1, 0},         {"   ", 0, 0},   {"12 x", 1, 0},
        {"-2147483648", 0, -2147483647 - 1}, {"2147483647", 0, 2147483647},
        {"-1", 0, -1},
    };
    for (const Case& c : cases) {
        const Parsed parsed = parse(c.text);
        EXPECT_EQ(parsed.result, c.result) << "\"" << c.text << "\"";
        EXPECT_EQ(parsed.value, c.value) << "\"" << c.text << "\"";
    }
}

// Runs `judge` (Python, reading the texts from `texts`, a list of byte
// strings) over `texts` and returns its output lines, one per text.
std::vector<std::vector<std::string>> judged(const char* judge,
                                             const std::vector<std::string>& texts)
{
    // The texts travel as hex digits, so control characters, quotes and bytes outside ASCII reach
    // Python unchanged and need no escaping.
    std::string script = "texts = [";
    for (const std::string& text : texts) {
        script += "bytes.fromhex('" + testing_support::toHex(text) + "'),";
    }
    script += "]\n";
    script += judge;
    std::string output;
    // EXPECT is used because ASSERT macros return without a value and so cannot stand in a
    // function that returns one. A failed run is reported with the script's output and execution
    // goes on.
    EXPECT_TRUE(testing_support::runPython(script, &output)) << output;
    auto lines = testing_support::splitLines(output);
    EXPECT_EQ(lines.size(), texts.size());
    // Pads missing lines with four "?" words. Callers read columns 0 to 3 with at(), so after a
    // failed script they report mismatches instead of throwing on an absent line.
    lines.resize(texts.size(), {"?", "?", "?", "?"});
    return lines;
}

// strtoll reads the number; the rules around it are the parsers' own: an
// empty text is malformed, only blanks may follow, the value must fit the
// range (after the trailing check), and blanks alone read as 0. Each line:
// result and value for 32 bits, then for 64 bits.
const char* const k_INTEGER_JUDGE = R"(
import ctypes, errno
libc = ctypes.CDLL("libc.so.6", use_errno=True)
libc.strtoll.restype = ctypes.c_longlong
libc.strtoll.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p), ctypes.c_int]
def judge(text, bits):
    if not text:
        return "1 0"
    buffer = ctypes.create_string_buffer(text)
    end = ctypes.c_char_p()
    ctypes.set_errno(0)
    value = libc.strtoll(buffer, ctypes.byref(end), 0)
    overflow = ctypes.get_errno() == errno.ERANGE
    consumed = ctypes.cast(end, ctypes.c_void_p).value - ctypes.addressof(buffer)
    if text[consumed:].strip(b" \t\n\v\f\r"):
        return "1 0"
    if overflow or not -2**(bits-1) <= value < 2**(bits-1):
        return "2 0"
    return "0 %d" % value
for text in texts:
    print(judge(text, 32), judge(text, 64))
)";

// Sends each text through the 32-bit and the 64-bit parser and compares with the judge's four
// columns. For "2147483648" the line is "2 0 0 2147483648": out of range for 32 bits, accepted for
// 64.
TEST(ParseInteger, JudgedByStrtoll)
{
    // Many texts sit on a limit or one step past it: "017777777777" is 2^31 - 1 in octal and
    // "020000000000" is 2^31. "99999999999999999999999 x" is both too large and malformed and must
    // give 1, since the trailing check comes before the range check. The last byte pair is split
    // from "1" because a hex escape would otherwise take the digit in.
    const std::vector<std::string> texts = {
        "0", "-0", "+0", "7", "+7", " +7 ", "-7\t", "\t\n\v\f\r42\r\n", "00", "0x0", "0X0",
        "0xff", "0XFF", "0xFfEe", "-0x1A", "+0x1a", "0x", "0x ", "0xg", "0X1g", "08", "09",
        "017", "-017", "0178", "12abc", "1 2", "1e3", "1.0", "abc", "x", "+", "-", " - ",
        "+-1", "-+1", "- 1", "0 x1", "0b101", "\t", "\n", "  \v  ", "2147483647",
        "2147483648", "-2147483648", "-2147483649", "0x7fffffff", "0x80000000",
        "-0x80000000", "-0x80000001", "017777777777", "020000000000", "-020000000000",
        "4294967295", "4294967296", "-4294967296", "9223372036854775807",
        "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
        "0x7fffffffffffffff", "0x8000000000000000", "-0x8000000000000000",
        "-0x8000000000000001", "0777777777777777777777", "01000000000000000000000",
        "-01000000000000000000000", "18446744073709551615", "18446744073709551616",
        "0xffffffffffffffff", "99999999999999999999999999", "0xFFFFFFFFFFFFFFFFFFFFFF",
        "0000000000000000000000000000000001", "0x00000000000000000000000000000001",
        "99999999999999999999999 x", "2147483648 ", " -2147483648 ", "1\x01",
        "\xc2\xa0" "1", "",
    };
    const auto lines = judged(k_INTEGER_JUDGE, texts);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        const Parsed parsed = parse(text);
        // Numbers are turned into text for the comparison because the judge's columns are words,
        // and a padded "?" could not be converted to a number.
        EXPECT_EQ(std::to_string(parsed.result), lines[i].at(0)) << "\"" << text << "\"";
        EXPECT_EQ(std::to_string(parsed.value), lines[i].at(1)) << "\"" << text << "\"";

        // The marker is set anew for each text, so a value left by an earlier success cannot hide
        // a write on failure.
        std::int64_t value64 = 12345;
        const int result64 = ValueConversionUtil::parseInt64(&value64, text.c_str());
        EXPECT_EQ(std::to_string(result64), lines[i].at(2)) << "64 bits: \"" << text << "\"";
        // The marker is still in value64 after a failure, so "0" is compared in its place to match
        // the judge's second word.
        EXPECT_EQ(result64 == 0 ? std::to_string(value64) : "0", lines[i].at(3))
            << "64 bits: \"" << text << "\"";
        if (result64 != 0) {
            EXPECT_EQ(value64, 12345) << "written on failure: \"" << text << "\"";
        }
    }
}

// strtod reads the number (the judge's process keeps the C locale for
// numbers); the rules around it are the parsers' own, and a float takes the
// double when its magnitude does not pass the largest float. Each line:
// result and bits of the double, result and bits of the float.
const char* const k_FLOAT_JUDGE = R"(
import ctypes, errno, struct
libc = ctypes.CDLL("libc.so.6", use_errno=True)
libc.strtod.restype = ctypes.c_double
libc.strtod.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]
for text in texts:
    if not text:
        print("1 0 1 0"); continue
    buffer = ctypes.create_string_buffer(text)
    end = ctypes.c_char_p()
    ctypes.set_errno(0)
    value = libc.strtod(buffer, ctypes.byref(end))
    rangeError = ctypes.get_errno() == errno.ERANGE
    consumed = ctypes.cast(end, ctypes.c_void_p).value - ctypes.addressof(buffer)
    if text[consumed:].strip(b" \t\n\v\f\r"):
        print("1 0 1 0"); continue
    if rangeError:
        print("2 0 2 0"); continue
    bits = struct.unpack("<Q", struct.pack("<d", value))[0]
    if abs(value) > 3.4028234663852886e38:
        print(0, bits, 2, 0)
    else:
        print(0, bits, 0, struct.unpack("<I", struct.pack("<f", value))[0])
)";

// Compares bit patterns instead of values. With ==, -0 would pass for 0, and a NaN would differ
// even from itself; the bits tell the first pair apart and let the second match.
TEST(ParseFloat, JudgedByStrtod)
{
    // The float columns can differ from the double ones. "3.4028235e38" lies slightly above the
    // largest float and gives 2 there, although a plain cast would round it down to that float.
    // "inf" also passes the limit and is refused as a float, while "nan" is accepted because a
    // comparison with NaN is false. In "1e400 x" the trailing text wins over the range error, so
    // the result is 1.
    const std::vector<std::string> texts = {
        "0", "-0", "1.5", " -2.25 ", "\t1e3\n", "1E+3", ".5", "5.", "+.5e-1", "0x1p4",
        "0X1.8P1", "-0x.8p0", "inf", "-INF", "infinity", "nan", "NaN", "nan(123)", "1e308",
        "1.8e308", "-1e400", "1e-300", "1e-310", "1e-400", "4.9e-324",
        "2.2250738585072014e-308", "3.4028234663852886e38", "3.4028235e38", "3.4028236e38",
        "-3.5e38", "1e39", "1.17549435e-38", "1e-45", "0.1", "16777217",
        "123456789012345678901234567890", "", "   ", "\v", "1.5x", "1.5 x", "x1", "e5", "1e",
        "1e+", "--1", "+-1", "0x", "0xg", ".", "-.", "1,5", "1 5", "\xc2\xa0" "1",
        "0.000000000000000000000000000001", "1e400 x", "nan x",
    };
    const auto lines = judged(k_FLOAT_JUDGE, texts);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        // 12.5 is exact in both float and double, so the check for an untouched output can compare
        // with plain equality.
        double value64 = 12.5;
        const int result64 = ValueConversionUtil::parseFloat64(&value64, text.c_str());
        EXPECT_EQ(std::to_string(result64), lines[i].at(0)) << "\"" << text << "\"";
        // Stays 0 after a failure, which is the number the judge prints in the bits column for a
        // nonzero result.
        std::uint64_t bits64 = 0;
        if (result64 == 0) {
            // Copying the bytes reads the representation without breaking the aliasing rules, as a
            // pointer cast would.
            std::memcpy(&bits64, &value64, sizeof bits64);
        } else {
            EXPECT_EQ(value64, 12.5) << "written on failure: \"" << text << "\"";
        }
        EXPECT_EQ(std::to_string(bits64), lines[i].at(1)) << "\"" << text << "\"";

        // The float parser starts from the text again, not from value64, so its own range rule is
        // tested.
        float value32 = 12.5f;
        const int result32 = ValueConversionUtil::parseFloat32(&value32, text.c_str());
        EXPECT_EQ(std::to_string(result32), lines[i].at(2)) << "float: \"" << text << "\"";
        std::uint32_t bits32 = 0;
        if (result32 == 0) {
            std::memcpy(&bits32, &value32, sizeof bits32);
        } else {
            EXPECT_EQ(value32, 12.5f) << "written on failure: \"" << text << "\"";
        }
        EXPECT_EQ(std::to_string(bits32), lines[i].at(3)) << "float: \"" << text << "\"";
    }
}

// "%d" and "%f" as Python's printf-style formatting writes them.
TEST(FormatNumbers, JudgedByPythonPercentFormatting)
{
    // Values near half a unit of the sixth decimal, such as 5e-7 and 0.0000025, test rounding. The
    // most negative double is the longest text: a sign, 309 digits, a point and 6 decimals make
    // 317 characters, so the buffer must hold 318 bytes with the terminator.
    const std::vector<double> doubles = {
        0.0, -0.0, 1.0, -1.5, 0.1, 2.5e-7, 5e-7, 1.5e-6, 0.0000005000001, 123456.7890125,
        0.0000025, 1e15, 1e16, 1e22, 1.7976931348623157e308, -1.7976931348623157e308,
        4.9e-324, 2147483647.0, -9223372036854775808.0, 1.0 / 3.0,
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(),
    };
    // The float text is expected to be that of the value widened to double. 16777217.0f is already
    // 16777216 when stored, since a float has no room for 2^24 + 1, and the expected text follows
    // the stored value.
    const std::vector<float> floats = {
        0.1f, -3.4028235e38f, 1e-45f, 16777217.0f, 0.5f, 1.17549435e-38f,
    };
    const std::vector<std::int64_t> integers = {
        0, -1, 7, 2147483647, -2147483647 - 1, 2147483648LL, -9223372036854775807LL - 1,
        9223372036854775807LL,
    };

    // The judge gets every number as the bits of a double.
    std::string script = "import struct\nfor bits in [";
    // Appends the exact bits as an unsigned integer. Decimal text could lose digits, and
    // infinities and NaN have no Python literal, but the bits carry them all.
    auto addBits = [&script](double value) {
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        script += std::to_string(bits) + ",";
    };
    for (double value : doubles) {
        addBits(value);
    }
    for (float value : floats) {
        // Widening a float to double is exact, so the judge formats the same number as
        // formatFloat32 gets.
        addBits(double(value));
    }
    script += "]:\n    print('%f' % struct.unpack('<d', struct.pack('<Q', bits))[0])\n";
    script += "for value in [";
    // Integers are written as plain digits, because Python integers have no size limit and the
    // smallest 64-bit value would need no special form there.
    for (std::int64_t value : integers) {
        script += std::to_string(value) + ",";
    }
    script += "]:\n    print('%d' % value)\n";
    std::string output;
    ASSERT_TRUE(testing_support::runPython(script, &output)) << output;
    const auto lines = testing_support::splitLines(output);
    // This must stop the test, not just report: the loops below index lines without a bounds
    // check.
    ASSERT_EQ(lines.size(), doubles.size() + floats.size() + integers.size());

    char buffer[ValueConversionUtil::k_SCRATCH_BUFFER_SIZE];
    // One cursor runs through all three loops, so they must visit doubles, floats and integers in
    // the order in which the script printed them.
    std::size_t line = 0;
    for (double value : doubles) {
        const std::size_t length = ValueConversionUtil::formatFloat64(buffer, sizeof buffer, value);
        EXPECT_EQ(std::string(buffer, length), lines[line++].at(0)) << value;
        EXPECT_EQ(buffer[length], '\0');
    }
    for (float value : floats) {
        const std::size_t length = ValueConversionUtil::formatFloat32(buffer, sizeof buffer, value);
        EXPECT_EQ(std::string(buffer), lines[line++].at(0)) << value;
        // The returned length must agree with the position of the terminator, so callers may use
        // either one.
        EXPECT_EQ(std::strlen(buffer), length);
    }
    for (std::int64_t value : integers) {
        const std::size_t length = ValueConversionUtil::formatInt64(buffer, sizeof buffer, value);
        EXPECT_EQ(std::string(buffer, length), lines[line].at(0)) << value;
        // A value that fits 32 bits is also formatted by formatInt32 and judged by the same line.
        // That is why the cursor moves only after both checks.
        if (value >= -2147483647 - 1 && value <= 2147483647) {
            ValueConversionUtil::formatInt32(buffer, sizeof buffer, std::int32_t(value));
            EXPECT_EQ(std::string(buffer), lines[line].at(0)) << value;
        }
        ++line;
    }

    // A buffer too small for the text and its terminator gets an empty text.
    EXPECT_EQ(ValueConversionUtil::formatFloat64(buffer, 11, 1234.5), 0u);
    EXPECT_STREQ(buffer, "");
    // "1234.500000" has 4 + 1 + 6 = 11 characters, so 12 bytes is the smallest size that works.
    // The returned length leaves the terminator out.
    EXPECT_EQ(ValueConversionUtil::formatFloat64(buffer, 12, 1234.5), 11u);
    EXPECT_STREQ(buffer, "1234.500000");
}

// A copy of the error record. The text is held as a string of its own, so a later error cannot
// change what was read.
struct ErrorText {
    int code;
    std::string text;
};

ErrorText lastError()
{
    // Code -1 marks the absence of a record, which keeps it apart from the 0 that clearLastError()
    // stores.
    const ErrorUtil_ErrorInfo* info = ErrorUtil::errorInfo();
    return info ? ErrorText{info->code, info->text} : ErrorText{-1, ""};
}

void clearLastError()
{
    // Code 0 is the baseline: a test that still reads 0 afterwards knows that the calls in between
    // recorded no error.
    ErrorUtil::setError(0, "");
}

TEST(ParseBool, WordsInAnyCaseAndNothingElse)
{
    struct Case {
        const char* text;
        int result;
        bool value;
    };
    // The whole text must be one of the words. Blanks are not skipped as the number parsers do, so
    // " true" and "true " fail, and "1" and "t" fail as well, although charToBool takes the letter
    // 't'. Part of a word ("ye") or a longer one ("yess") is refused too.
    const Case cases[] = {
        {"true", 0, true},         {"TRUE", 0, true},         {"Yes", 0, true},
        {"y", 0, true},            {"Y", 0, true},            {"false", 0, false},
        {"fAlSe", 0, false},       {"NO", 0, false},          {"n", 0, false},
        {"maybe", 0x20002, false}, {"", 0x20002, false},      {" true", 0x20002, false},
        {"true ", 0x20002, false}, {"1", 0x20002, false},     {"t", 0x20002, false},
        {"yess", 0x20002, false},  {"ye", 0x20002, false},
    };
    for (const Case& c : cases) {
        clearLastError();
        // Starting from the opposite of the expected value makes a success that writes nothing
        // visible, and the same start value shows whether a failure wrote.
        bool value = !c.value;
        EXPECT_EQ(ValueConversionUtil::parseBool(&value, c.text), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(value, c.value) << c.text;
            EXPECT_EQ(lastError().code, 0) << c.text;
        } else {
            EXPECT_EQ(value, !c.value) << "written on failure: " << c.text;
            EXPECT_EQ(lastError().code, 0x20002);
            EXPECT_EQ(lastError().text, std::string("Fail converting to BOOL: ") + c.text);
        }
    }
}

TEST(CharToBool, LettersOfTrueAndFalse)
{
    // Zero is left out because strchr also matches the terminator of its string, so '\0' would
    // count as one of the accepted letters.
    for (char c = 1; c != 127; ++c) {
        clearLastError();
        // Starts true for the letters of false and false for the letters of true, so a success has
        // to change it to pass.
        bool value = std::strchr("FNfn", c) != nullptr;
        const int result = ValueConversionUtil::charToBool(&value, c);
        if (std::strchr("TYty", c)) {
            EXPECT_EQ(result, 0) << c;
            EXPECT_TRUE(value) << c;
        } else if (std::strchr("FNfn", c)) {
            EXPECT_EQ(result, 0) << c;
            EXPECT_FALSE(value) << c;
        } else {
            EXPECT_EQ(result, 0x20002) << c;
            EXPECT_EQ(lastError().text,
                      std::string("Cannot convert to Bool type. Invalid character: ") + c);
        }
    }
}

TEST(TextToNumber, FailuresNameTheKindAndTheText)
{
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    float f32 = 0;
    double f64 = 0;
    struct Case {
        int result;
        const char* text;
    };
    // The elements of a braced list are evaluated from left to right, so the calls run in the
    // order written and the error record ends with the last one. Reordering the cases would break
    // the check of cases[4].
    const Case cases[] = {
        {ValueConversionUtil::toInt32(&i32, "12abc"), "Fail converting to INT32: 12abc"},
        {ValueConversionUtil::toInt32(&i32, "2147483648"),
         "Fail converting to INT32: 2147483648"},
        {ValueConversionUtil::toInt64(&i64, "9223372036854775808"),
         "Fail converting to INT64: 9223372036854775808"},
        {ValueConversionUtil::toFloat32(&f32, "1e39"), "Fail converting to FLOAT32: 1e39"},
        {ValueConversionUtil::toFloat64(&f64, "1.0.0"), "Fail converting to FLOAT64: 1.0.0"},
    };
    // The last call's text is still in the record.
    EXPECT_EQ(lastError().code, 0x20002);
    EXPECT_EQ(lastError().text, cases[4].text);
    for (const Case& c : cases) {
        // Malformed text and a number out of range are not told apart here: "12abc" and
        // "2147483648", which parseInt32 reports as 1 and 2, both give 0x20002.
        EXPECT_EQ(c.result, 0x20002) << c.text;
    }

    // Clears the failure left above, so the final check for code 0 shows that the successful
    // conversions recorded nothing.
    clearLastError();
    EXPECT_EQ(ValueConversionUtil::toInt32(&i32, " 0x10 "), 0);
    EXPECT_EQ(i32, 16);
    EXPECT_EQ(ValueConversionUtil::toInt64(&i64, "-9223372036854775808"), 0);
    EXPECT_EQ(i64, -9223372036854775807LL - 1);
    EXPECT_EQ(ValueConversionUtil::toFloat32(&f32, "0.25"), 0);
    EXPECT_EQ(f32, 0.25f);
    EXPECT_EQ(ValueConversionUtil::toFloat64(&f64, "-1e-3"), 0);
    EXPECT_EQ(f64, -1e-3);
    EXPECT_EQ(lastError().code, 0);
}

TEST(ScratchBuffer, OnePerThreadGrowingOnDemand)
{
    char* first = ValueConversionUtil::scratchBuffer();
    ASSERT_NE(first, nullptr);
    // Filling the whole default size shows that all of it can be written, and leaves a pattern to
    // look for after the other thread has run.
    std::memset(first, 'a', ValueConversionUtil::k_SCRATCH_BUFFER_SIZE);
    // A request smaller than the buffer gets the same buffer again, so two uses in one thread
    // share their contents.
    EXPECT_EQ(ValueConversionUtil::scratchBuffer(10), first);

    char* other = nullptr;
    // The join comes before the checks, so other is read after the thread has written it. From
    // then on the pointer is only compared with null, not followed, because the buffer belonged to
    // a thread that has ended.
    std::thread([&other] {
        other = ValueConversionUtil::scratchBuffer();
        if (other) {
            std::memset(other, 'b', ValueConversionUtil::k_SCRATCH_BUFFER_SIZE);
        }
    }).join();
    EXPECT_NE(other, nullptr);
    // The 'b' fill covered the full default size, so an 'a' at both ends shows that the other
    // thread wrote to a different buffer.
    EXPECT_EQ(first[0], 'a');
    EXPECT_EQ(first[ValueConversionUtil::k_SCRATCH_BUFFER_SIZE - 1], 'a');

    // A larger request gets room it can fill (the sanitizers check the
    // bounds), and the larger buffer stays for later requests.
    char* larger = ValueConversionUtil::scratchBuffer(5000);
    ASSERT_NE(larger, nullptr);
    std::memset(larger, 'c', 5000);
    // A request without a size returns the grown buffer as well. The pointer first is not used
    // after the growth, because the larger buffer may be at another address.
    EXPECT_EQ(ValueConversionUtil::scratchBuffer(), larger);
    EXPECT_EQ(ValueConversionUtil::scratchBuffer(5000), larger);
}

TEST(EnumerationConstants, ByNameTextAndInteger)
{
    // The values 5 and 9 are chosen to differ from the positions 0 and 1, so a lookup that mixed
    // up values and positions would be caught.
    ConstantListImpl numbers(Name("Level"), "", DataType::INT32, 0);
    ASSERT_EQ(numbers.add(ConstantImpl(Name("LOW"), "", std::int32_t(5), 0)), 0);
    ASSERT_EQ(numbers.add(ConstantImpl(Name("HIGH"), "", std::int32_t(9), 0)), 0);
    ConstantListImpl texts(Name("Side"), "", DataType::STRING, 0);
    ASSERT_EQ(texts.add(ConstantImpl(Name("BID"), "", "B", 0)), 0);
    ASSERT_EQ(texts.add(ConstantImpl(Name("ASK"), "", "A", 0)), 0);

    // The integer form: a value of a list of numbers, a position of a list
    // of texts.
    EXPECT_EQ(numbers.findConstantByValue(std::int32_t(9)), numbers.findConstant(Name("HIGH")));
    // 1 and 0 are positions in this list but not values of it, so both lookups must find nothing.
    EXPECT_EQ(numbers.findConstantByValue(std::int32_t(1)), nullptr);
    EXPECT_EQ(numbers.findConstantByValue(std::int32_t(0)), nullptr);
    EXPECT_EQ(texts.findConstantByValue(std::int32_t(1)), texts.findConstant(Name("ASK")));
    // Positions count from 0, so in a list of two texts 2 is just past the end. A negative
    // position is also answered with null.
    EXPECT_EQ(texts.findConstantByValue(std::int32_t(2)), nullptr);
    EXPECT_EQ(texts.findConstantByValue(std::int32_t(-1)), nullptr);

    const ConstantImpl* found = nullptr;
    EXPECT_EQ(ValueConversionUtil::enumerationConstantFromInt(&found, 5, numbers), 0);
    EXPECT_EQ(found, numbers.findConstant(Name("LOW")));
    EXPECT_EQ(ValueConversionUtil::enumerationConstantFromInt(&found, 0, texts), 0);
    EXPECT_EQ(found, texts.findConstant(Name("BID")));
    EXPECT_EQ(ValueConversionUtil::enumerationConstantFromName(&found, Name("HIGH"), numbers), 0);
    EXPECT_EQ(found, numbers.findConstant(Name("HIGH")));
    // The text is matched with the constant's name, "ASK", not with its value, "A".
    EXPECT_EQ(ValueConversionUtil::enumerationConstantFromString(&found, "ASK", texts), 0);
    EXPECT_EQ(found, texts.findConstant(Name("ASK")));

    struct Failure {
        int result;
        int code;
        const char* text;
    };
    // Reset so that the null check after the failures shows that none of them wrote to the output.
    found = nullptr;
    // The calls run in list order, so the record at the end belongs to failures[4]. "LOW" is a
    // known name because the other list uses it, and it gives 0x4000c; a text that was not made
    // into a name gives 0x6000d with a different message.
    const Failure failures[] = {
        {ValueConversionUtil::enumerationConstantFromInt(&found, 2, texts), 0x4000c,
         "Fail converting 2 to Enumeration."},
        {ValueConversionUtil::enumerationConstantFromInt(&found, -7, numbers), 0x4000c,
         "Fail converting -7 to Enumeration."},
        {ValueConversionUtil::enumerationConstantFromName(&found, Name("ASK"), numbers), 0x4000c,
         "Enumeration type could not be found for ASK"},
        // An interned text that names no constant of the list.
        {ValueConversionUtil::enumerationConstantFromString(&found, "LOW", texts), 0x4000c,
         "Enumeration type could not be found for LOW"},
        // A text no name was ever made of.
        {ValueConversionUtil::enumerationConstantFromString(
             &found, "valueConversionUtilTest never interned", texts),
         0x6000d, "Constant with value 'valueConversionUtilTest never interned' does not exist."},
    };
    for (const Failure& failure : failures) {
        EXPECT_EQ(failure.result, failure.code) << failure.text;
    }
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(lastError().text, failures[4].text);
    // The failed lookup must only search the name table. If it added the text, a second call would
    // take the other error path and the table would grow with each unknown input.
    EXPECT_FALSE(NameTable::instance().find("valueConversionUtilTest never interned").first);
}

}  // namespace
}  // namespace valueConversionUtilTest
}  // namespace qvlink
