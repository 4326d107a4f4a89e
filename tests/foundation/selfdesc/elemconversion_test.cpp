/*
 * Checks the conversions from a self-describing element to C++ values such as char, int, double,
 * dates and text. A source value sits in an Element, which a type descriptor constructs, copies
 * and destroys; its address and type code go to one sd::convertTo function, and the return code
 * and result are compared with what is expected. The first tests take their expectations from
 * handwritten tables run by checkCases. The judge tests draw values from a fixed seed, send them
 * to a Python script as text lines and compare its answers by index, so sources and lines must be
 * filled in step.
 */
#include "foundation/selfdesc/elemconversion.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/decimal/decimalclassification.h"
#include "foundation/decimal/decimalvalue.h"
#include "foundation/selfdesc/choice.h"
#include "foundation/selfdesc/elemtype.h"
#include "foundation/selfdesc/list.h"
#include "foundation/selfdesc/typedescriptor.h"
#include "foundation/time/datetimetz.h"
#include "testing/judge.h"
#include "tests/foundation/selfdesc/textsamples.h"

namespace qvlink::elemConversionTest {
namespace {

using foundation::Date;
using foundation::DateTz;
using foundation::Datetime;
using foundation::DatetimeTz;
using foundation::Decimal_Type64;
using foundation::Time;
using foundation::TimeTz;
using foundation::selfdesc::descriptorFor;
using foundation::selfdesc::ElemType;
using foundation::selfdesc::ValueString;
namespace sd = qvlink::foundation::selfdesc;

// One self-describing value of a given type, built through its descriptor.
class Element {
  public:
    explicit Element(int type) : d_type(type)
    {
        // The value is built in place in a fixed buffer, so a type larger than the buffer must
        // stop the program before constructNull writes past its end.
        if (descriptorFor(type)->size > int(sizeof d_storage)) {
            std::abort();
        }
        if (type != ElemType::VOID) {
            // Every element other than VOID starts as the null value of its type. That is what
            // unset() hands out, and it gives as<T>() a live object to assign to.
            descriptorFor(type)->constructNull(d_storage, foundation::selfdesc::DIRECT, nullptr);
        }
    }
    // Tables are braced lists copied into a vector, so elements get copied. Copying the raw bytes
    // would leave two elements owning the same string or array memory, hence the descriptor's
    // copyConstruct. Declaring this constructor also suppresses the implicit move, so a growing
    // vector copies too.
    Element(const Element& other) : d_type(other.d_type)
    {
        if (d_type != ElemType::VOID) {
            descriptorFor(d_type)->copyConstruct(d_storage, other.d_storage,
                                                 foundation::selfdesc::DIRECT, nullptr);
        }
    }
    Element& operator=(const Element&) = delete;
    ~Element()
    {
        if (d_type != ElemType::VOID) {
            descriptorFor(d_type)->destroy(d_storage);
        }
    }

    int type() const { return d_type; }
    // VOID has no value: its address is null.
    const void* data() const { return d_type == ElemType::VOID ? nullptr : d_storage; }
    // The caller must name the C++ type that belongs to d_type, since the cast is not checked. It
    // must not be used on a VOID element, whose storage holds no object.
    template <class T>
    T& as()
    {
        return *reinterpret_cast<T*>(d_storage);
    }

  private:
    int d_type;
    // Aligned to 16 bytes because values of many different types are constructed directly in it.
    alignas(16) unsigned char d_storage[256];
};

// Assigns over the null value that the constructor already built, so T must be the exact storage
// type of the given type code. For instance, ElemType::SHORT goes with std::int16_t, not with int.
template <class T>
Element make(int type, const T& value)
{
    Element element(type);
    element.as<T>() = value;
    return element;
}

// Takes a string_view, so the characters are assigned into the ValueString held by the element. An
// empty text yields an empty STRING, which most numeric targets below treat as unset and not as a
// failure.
Element text(std::string_view value)
{
    Element element(ElemType::STRING);
    element.as<ValueString>() = value;
    return element;
}

Element unset(int type) { return Element(type); }

// Takes an int so that bytes above 127 can be written plainly: 0xFF becomes the char with all bits
// set, which ToInt expects to read back as -1.
Element character(int byte) { return make(ElemType::CHAR, char(byte)); }
Element boolean(bool value) { return make(ElemType::BOOL, value); }
Element shortInt(std::int16_t value) { return make(ElemType::SHORT, value); }
Element integer(std::int32_t value) { return make(ElemType::INT, value); }
Element int64(std::int64_t value) { return make(ElemType::INT64, value); }
Element floating(float value) { return make(ElemType::FLOAT, value); }
Element real(double value) { return make(ElemType::DOUBLE, value); }
// The value is significand times ten to the exponent, and the pair is not normalised in the
// expected texts: (15, -1) reads "1.5", while (150, -2) reads "1.50".
Element decimal(std::int64_t significand, int exponent)
{
    return make(ElemType::DECIMAL64, foundation::makeDecimal64(significand, exponent));
}

// Stands for any nonzero return code; checkCases does not compare the code itself.
constexpr int k_FAILS = 1;
const double k_NAN = std::numeric_limits<double>::quiet_NaN();

// One row of a conversion table. When failure is nonzero, expected is ignored and merely fills the
// slot.
template <class T>
struct Case {
    const char* what;
    Element source;
    int failure;  // 0 or k_FAILS
    T expected;
};

// Floating-point results are compared by their bits. With == a NaN would not even equal itself,
// and -0.0 would pass for 0.0; the bits also tell one NaN from another, which matters where a
// specific unset value is expected.
template <class T>
bool sameValue(const T& a, const T& b)
{
    if constexpr (std::is_floating_point_v<T>) {
        return std::memcmp(&a, &b, sizeof a) == 0;
    } else {
        return a == b;
    }
}

// Renders a value for failure messages. A char is printed as its number from 0 to 255, since a
// zero or control byte would be invisible, and 17 significant digits are enough to tell any two
// different doubles apart.
template <class T>
std::string shown(const T& value)
{
    std::ostringstream stream;
    if constexpr (std::is_same_v<T, char>) {
        stream << int(static_cast<unsigned char>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        stream.precision(17);
        stream << value;
    } else {
        stream << value;
    }
    return stream.str();
}

// Runs each row through one conversion. T is named explicitly by the callers, because it cannot be
// deduced from a braced list of rows.
template <class T>
void checkCases(int (*convert)(T*, const void*, int), const std::vector<Case<T>>& cases)
{
    for (const Case<T>& c : cases) {
        T result{};
        const int rc = convert(&result, c.source.data(), c.source.type());
        // On failure only the return code counts; the content of result is not looked at, so a
        // conversion may leave anything there.
        if (c.failure) {
            EXPECT_NE(rc, 0) << c.what;
            continue;
        }
        // A wrong failure returns from this function and skips the remaining rows of this table,
        // but the calling test goes on to its next table.
        ASSERT_EQ(rc, 0) << c.what;
        EXPECT_TRUE(sameValue(result, c.expected))
            << c.what << ": " << shown(result) << ", expected " << shown(c.expected);
    }
}

// Integers keep their low byte: 321 is 0x141, so 0x41 or 'A' remains. Floating-point values are
// cut toward zero first, so 321.7 also gives 'A' and -1.9 gives -1, which is 0xFF. Values beyond
// 32 bits, NaN and unset numbers all give 0, which is also the low byte of INT32_MIN. A STRING
// gives its first character.
TEST(ElemConversionTest, ToChar)
{
    checkCases<char>(&sd::convertToChar, {
        {"unset INT", unset(ElemType::INT), 0, 0},
        {"INT low byte", integer(321), 0, 'A'},
        {"INT negative", integer(-1), 0, '\xFF'},
        {"unset SHORT", unset(ElemType::SHORT), 0, 0},
        {"INT64 low byte", int64(0x7000000000000142), 0, 'B'},
        {"DOUBLE truncated", real(321.7), 0, 'A'},
        {"DOUBLE negative", real(-1.9), 0, '\xFF'},
        {"DOUBLE out of range", real(1e300), 0, 0},
        {"DOUBLE NaN", real(k_NAN), 0, 0},
        {"FLOAT just past 32 bits", floating(2147483648.0f), 0, 0},
        {"unset DOUBLE", unset(ElemType::DOUBLE), 0, 0},
        {"CHAR", character('z'), 0, 'z'},
        {"BOOL", boolean(true), 0, 1},
        {"STRING", text("xy"), 0, 'x'},
        {"empty STRING", text(""), 0, 0},
        {"DATE", unset(ElemType::DATE), k_FAILS, 0},
        {"DECIMAL64", decimal(1, 0), k_FAILS, 0},
    });
}

// Three sources overflow in three ways. A DOUBLE outside the range, or NaN, gives INT32_MIN
// whatever its sign; an INT64 keeps its low 32 bits, so 0x100000005 gives 5; a STRING is clamped
// to the nearer bound. 2147483647.9 is still in range because it is cut to 2147483647 first. Unset
// numbers and the empty STRING give INT32_MIN with success, while text without digits fails.
TEST(ElemConversionTest, ToInt)
{
    checkCases<std::int32_t>(&sd::convertToInt, {
        {"DOUBLE huge", real(1e300), 0, INT32_MIN},
        {"DOUBLE toward zero", real(-2147483647.5), 0, -2147483647},
        {"DOUBLE just past the range", real(2147483648.0), 0, INT32_MIN},
        {"DOUBLE just inside the range", real(2147483647.9), 0, INT32_MAX},
        {"DOUBLE NaN", real(k_NAN), 0, INT32_MIN},
        {"unset DOUBLE", unset(ElemType::DOUBLE), 0, INT32_MIN},
        {"FLOAT", floating(-2.9f), 0, -2},
        {"INT64 low 32 bits", int64(0x100000005), 0, 5},
        {"INT64 low 32 bits negative", int64(0xFFFFFFFF), 0, -1},
        {"unset INT64", unset(ElemType::INT64), 0, INT32_MIN},
        {"unset SHORT", unset(ElemType::SHORT), 0, INT32_MIN},
        {"SHORT", shortInt(-7), 0, -7},
        {"CHAR signed", character(0xFF), 0, -1},
        {"BOOL", boolean(true), 0, 1},
        {"STRING with a blank and a tail", text(" 42abc"), 0, 42},
        {"STRING without digits", text("abc"), k_FAILS, 0},
        {"STRING sign only", text("-"), k_FAILS, 0},
        {"empty STRING", text(""), 0, INT32_MIN},
        {"STRING past the range", text("99999999999"), 0, INT32_MAX},
        {"STRING past the range, negative", text("-99999999999"), 0, INT32_MIN},
        {"STRING past 64 bits", text("123456789012345678901234"), 0, INT32_MAX},
        {"STRING with a comment", text("/* c */ -17"), k_FAILS, 0},
        {"STRING_ARRAY", unset(ElemType::STRING_ARRAY), k_FAILS, 0},
        {"LIST", unset(ElemType::LIST), k_FAILS, 0},
        {"VOID", unset(ElemType::VOID), k_FAILS, 0},
    });
}

// Unlike the 32-bit target, this one skips leading block and line comments in a STRING, and a
// block comment that is never closed makes it fail. Text past the range is clamped to the nearer
// bound.
TEST(ElemConversionTest, ToInt64)
{
    // The least value plays two parts in the table: it is the lower bound for clamped text, and
    // the result for unset, empty, NaN and too large floating-point sources. So 2^63 as a DOUBLE
    // gives least, whereas the same number as text gives most.
    const std::int64_t least = std::numeric_limits<std::int64_t>::min();
    const std::int64_t most = std::numeric_limits<std::int64_t>::max();
    checkCases<std::int64_t>(&sd::convertToInt64, {
        {"STRING after a block comment", text("/* c */ -17"), 0, -17},
        {"STRING after a line comment", text("// x\n5"), 0, 5},
        {"STRING in an open comment", text("/* open"), k_FAILS, 0},
        {"STRING one past the range", text("9223372036854775808"), 0, most},
        {"STRING far past the range", text("-92233720368547758080"), 0, least},
        {"STRING the least value", text("-9223372036854775808"), 0, least},
        {"STRING the greatest value, then text", text("+9223372036854775807x"), 0, most},
        {"STRING without digits", text("x1"), k_FAILS, 0},
        {"empty STRING", text(""), 0, least},
        {"DOUBLE 2^63", real(9223372036854775808.0), 0, least},
        {"DOUBLE -2^63", real(-9223372036854775808.0), 0, least},
        {"DOUBLE", real(-1.5e18), 0, -1500000000000000000},
        {"DOUBLE NaN", real(k_NAN), 0, least},
        {"unset FLOAT", unset(ElemType::FLOAT), 0, least},
        {"unset INT", unset(ElemType::INT), 0, least},
        {"unset SHORT", unset(ElemType::SHORT), 0, least},
        {"INT", integer(-5), 0, -5},
        {"INT64", int64(most), 0, most},
        {"CHAR", character(0x80), 0, -128},
        {"BOOL", boolean(false), 0, 0},
        {"TIME", unset(ElemType::TIME), k_FAILS, 0},
    });
}

// Numbers are true when nonzero, and unset ones are false. NaN shows the difference between the
// two notions: an ordinary quiet NaN is true, but the unset DOUBLE is false. A CHAR is judged by
// its byte, so the digit '0' is true. A STRING is judged by its first blank-delimited token, which
// must match as a whole: "1 0" is true, "truex" fails, and blanks alone fail although the empty
// text is false.
TEST(ElemConversionTest, ToBool)
{
    checkCases<bool>(&sd::convertToBool, {
        {"DOUBLE NaN", real(k_NAN), 0, true},
        {"unset DOUBLE", unset(ElemType::DOUBLE), 0, false},
        {"unset FLOAT", unset(ElemType::FLOAT), 0, false},
        {"DOUBLE negative zero", real(-0.0), 0, false},
        {"FLOAT", floating(0.25f), 0, true},
        {"unset INT", unset(ElemType::INT), 0, false},
        {"unset INT64", unset(ElemType::INT64), 0, false},
        {"SHORT", shortInt(-1), 0, true},
        {"CHAR zero", character(0), 0, false},
        {"CHAR", character('0'), 0, true},
        {"BOOL", boolean(true), 0, true},
        {"STRING mixed case", text("TrUe"), 0, true},
        {"STRING false", text("\tFALSE\n"), 0, false},
        {"STRING yes", text("yes"), k_FAILS, false},
        {"STRING longer token", text("truex"), k_FAILS, false},
        {"STRING zero between blanks", text(" 0 "), 0, false},
        {"STRING one, then more", text("1 0"), 0, true},
        {"STRING of blanks", text("   "), k_FAILS, false},
        {"empty STRING", text(""), 0, false},
        {"LIST", unset(ElemType::LIST), k_FAILS, false},
    });
}

// Unset sources of any width must come out as the unset value of the target type, not as their raw
// number. The remaining rows pin down rounding at the edges of what the target can hold.
TEST(ElemConversionTest, ToFloatAndDouble)
{
    const float unsetFloat = sd::unsetFloat();
    const double unsetDouble = sd::unsetDouble();
    // 16777217 is 2^24 + 1, halfway between two floats, and goes to the even one, 16777216. The
    // same rule decides the top of the range: 0x1.ffffffp127 lies halfway between FLT_MAX and
    // 2^128 and rounds away to infinity, while the double just below it, 0x1.fffffefffffffp127,
    // rounds down to FLT_MAX.
    checkCases<float>(&sd::convertToFloat, {
        // strtof would give 1.00000012: the double is the exact tie, which
        // rounds to even.
        {"STRING just above a float tie", text("1.0000000596046447753906251"), 0, 1.0f},
        {"STRING", text(" -2.5e3xyz"), 0, -2500.0f},
        {"STRING without a number", text("e5"), k_FAILS, 0},
        {"empty STRING", text(""), 0, unsetFloat},
        {"unset INT", unset(ElemType::INT), 0, unsetFloat},
        {"unset INT64", unset(ElemType::INT64), 0, unsetFloat},
        {"unset DOUBLE", unset(ElemType::DOUBLE), 0, unsetFloat},
        {"INT rounded", integer(16777217), 0, 16777216.0f},
        {"DOUBLE past the float range", real(1e300), 0, std::numeric_limits<float>::infinity()},
        {"DOUBLE rounding up to infinity", real(-0x1.ffffffp127), 0,
         -std::numeric_limits<float>::infinity()},
        {"DOUBLE rounding down to the greatest float", real(0x1.fffffefffffffp127), 0, FLT_MAX},
        {"CHAR", character(0xFE), 0, -2.0f},
        {"BOOL", boolean(true), 0, 1.0f},
        {"DATETZ", unset(ElemType::DATETZ), k_FAILS, 0},
    });
    // Widening a FLOAT is exact, so the expected value is double(0.1f) and not 0.1. An INT64 of
    // 2^53 + 1 has no double of its own and lands on the even neighbour 9007199254740992.
    checkCases<double>(&sd::convertToDouble, {
        {"unset FLOAT", unset(ElemType::FLOAT), 0, unsetDouble},
        {"unset INT", unset(ElemType::INT), 0, unsetDouble},
        {"unset SHORT", unset(ElemType::SHORT), 0, unsetDouble},
        {"FLOAT", floating(0.1f), 0, double(0.1f)},
        {"INT64 rounded", int64((std::int64_t(1) << 53) + 1), 0, 9007199254740992.0},
        {"STRING", text("1e-2"), 0, 0.01},
        {"STRING hexadecimal", text("0x1p-3"), 0, 0.125},
        {"empty STRING", text(""), 0, unsetDouble},
        {"STRING", text("."), k_FAILS, 0},
        {"DECIMAL64", decimal(1, 0), k_FAILS, 0},
    });
}

// The source type decides failure before its value does: an unset DATETIME still fails as a DATE,
// where an unset DATE succeeds and gives an unset result.
TEST(ElemConversionTest, ToCalendarTypes)
{
    checkCases<Date>(&sd::convertToDate, {
        {"empty STRING", text(""), 0, Date()},
        {"STRING, first token", text(" 2020-05-06 x"), 0, Date(2020, 5, 6)},
        {"STRING, no such day", text("2020-02-30"), k_FAILS, Date()},
        {"DATE", make(ElemType::DATE, Date(1999, 12, 31)), 0, Date(1999, 12, 31)},
        {"DATETZ", make(ElemType::DATETZ, DateTz(Date(2020, 1, 1), 0)), k_FAILS, Date()},
        {"DATETIME", unset(ElemType::DATETIME), k_FAILS, Date()},
    });
    // A DATE widens to midnight of that day, but the table above shows that a DATETIME does not
    // narrow to a DATE. The letter between date and time must be an upper-case T.
    checkCases<Datetime>(&sd::convertToDatetime, {
        {"unset DATE", unset(ElemType::DATE), 0, Datetime()},
        {"DATE", make(ElemType::DATE, Date(2020, 5, 6)), 0, Datetime(2020, 5, 6, 0, 0, 0)},
        {"STRING", text("2020-01-01T12:34:56.789"), 0, Datetime(2020, 1, 1, 12, 34, 56, 789)},
        {"empty STRING", text(""), 0, Datetime()},
        {"STRING, lower-case t", text("2020-01-01t12:34:56.789"), k_FAILS, Datetime()},
        {"DATETIME", make(ElemType::DATETIME, Datetime(2001, 2, 3, 4, 5, 6, 7, 8)), 0,
         Datetime(2001, 2, 3, 4, 5, 6, 7, 8)},
        {"DATETIMETZ", unset(ElemType::DATETIMETZ), k_FAILS, Datetime()},
    });
    checkCases<Time>(&sd::convertToTime, {
        {"empty STRING", text(""), 0, Time()},
        {"STRING", text("\t12:34:56.789 later"), 0, Time(12, 34, 56, 789)},
        {"STRING, no such hour", text("25:00:00.000"), k_FAILS, Time()},
        {"TIME", make(ElemType::TIME, Time(1, 2, 3, 4, 5)), 0, Time(1, 2, 3, 4, 5)},
        {"TIMETZ", unset(ElemType::TIMETZ), k_FAILS, Time()},
    });
}

// Unset values turn into empty text, and so does a zero CHAR. Aggregates are written with spaces
// inside their brackets, and only VOID fails.
TEST(ElemConversionTest, ToString)
{
    Element ints(ElemType::INT_ARRAY);
    ints.as<sd::IntArray>() = {1, 2, 3};
    Element chars(ElemType::CHAR_ARRAY);
    // The backslash and the escape written for byte 1 stand side by side in the expected text,
    // which therefore reads a, two backslashes, x01 between quotes.
    chars.as<sd::CharArray>() = {'a', '\\', '\x01'};
    Element list(ElemType::LIST);
    // The fill helpers write into the null value already held by each element, so the contents
    // that the table expects, such as INT 5 and STRING ab, are theirs.
    qvlink::selfdescTesting::fillList(&list.as<sd::List>());
    Element table(ElemType::TABLE);
    qvlink::selfdescTesting::fillTable(&table.as<sd::Table>());
    Element choice(ElemType::CHOICE);
    qvlink::selfdescTesting::fillChoice(&choice.as<sd::Choice>());
    Element choiceArray(ElemType::CHOICE_ARRAY);
    qvlink::selfdescTesting::fillChoiceArray(&choiceArray.as<sd::ChoiceArray>());
    const Datetime noon(2020, 1, 1, 12, 34, 56, 789);
    // An integer significand cannot carry the sign of a zero, since -0 is just 0. The negative
    // zero is therefore made by negating the decimal bits afterwards.
    Decimal_Type64 negativeZero = foundation::makeDecimal64(0, 0);
    negativeZero.d_value = foundation::bid64Negate(negativeZero.d_value);
    // A DOUBLE is written with six significant digits, so -1234567 becomes -1.23457e+06. A
    // DECIMAL64 stays plain while its leading digit stands no lower than the sixth decimal:
    // 1234567890123456 at exponent -21 starts at 10^-6 and is still plain. Zone offsets are in
    // minutes, so -90 reads -01:30.
    checkCases<std::string>(&sd::convertToString, {
        {"FLOAT", floating(0.1f), 0, "0.1"},
        {"unset FLOAT", unset(ElemType::FLOAT), 0, ""},
        {"DOUBLE", real(-1234567.0), 0, "-1.23457e+06"},
        {"unset DOUBLE", unset(ElemType::DOUBLE), 0, ""},
        {"BOOL true", boolean(true), 0, "1"},
        {"BOOL false", boolean(false), 0, "0"},
        {"CHAR zero", character(0), 0, ""},
        {"CHAR", character('q'), 0, "q"},
        {"unset INT", unset(ElemType::INT), 0, ""},
        {"INT", integer(-12), 0, "-12"},
        {"unset SHORT", unset(ElemType::SHORT), 0, ""},
        {"INT64", int64(std::numeric_limits<std::int64_t>::max()), 0, "9223372036854775807"},
        {"STRING", text("a b\n"), 0, "a b\n"},
        {"unset DATE", unset(ElemType::DATE), 0, ""},
        {"DATE", make(ElemType::DATE, Date(2020, 5, 6)), 0, "2020-05-06"},
        {"unset TIME", unset(ElemType::TIME), 0, ""},
        {"unset DATETIME", unset(ElemType::DATETIME), 0, ""},
        {"DATETIME", make(ElemType::DATETIME, noon), 0, "2020-01-01T12:34:56.789"},
        {"DATETIMETZ", make(ElemType::DATETIMETZ, DatetimeTz(noon, 60)), 0,
         "2020-01-01T12:34:56.789+01:00"},
        {"unset DATETIMETZ", unset(ElemType::DATETIMETZ), 0, ""},
        {"DATETZ", make(ElemType::DATETZ, DateTz(Date(2020, 5, 6), -90)), 0, "2020-05-06-01:30"},
        {"TIMETZ", make(ElemType::TIMETZ, TimeTz(Time(1, 2, 3, 4), 0)), 0, "01:02:03.004+00:00"},
        {"unset DECIMAL64", unset(ElemType::DECIMAL64), 0, ""},
        {"DECIMAL64", decimal(15, -1), 0, "1.5"},
        {"DECIMAL64 trailing zero kept", decimal(150, -2), 0, "1.50"},
        {"DECIMAL64 positive exponent", decimal(1, 2), 0, "1e+2"},
        {"DECIMAL64 negative zero", make(ElemType::DECIMAL64, negativeZero), 0, "-0"},
        {"DECIMAL64 negative infinity",
         make(ElemType::DECIMAL64, foundation::makeSignedInfinity64(true)), 0, "-INF"},
        {"DECIMAL64 quiet NaN", make(ElemType::DECIMAL64, foundation::makeQuietNaN64()), 0, "NaN"},
        {"DECIMAL64 longest plain text", decimal(-1234567890123456, -21), 0,
         "-0.000001234567890123456"},
        {"INT_ARRAY", ints, 0, "[ 1 2 3 ]"},
        {"CHAR_ARRAY", chars, 0, "\"a\\\\x01\""},
        {"LIST", list, 0, "{ INT 5 STRING ab }"},
        {"TABLE", table, 0, "{ Column Types: [ INT ] Row 0: { 5 }}"},
        {"CHOICE", choice, 0, "{ Selection Types: [ INT STRING ] { INT 5 } }"},
        {"CHOICE_ARRAY", choiceArray, 0,
         "{ Selection Types: [ INT STRING ] Item 0: { NULL } Item 1: { INT 5 } }"},
        {"VOID", unset(ElemType::VOID), k_FAILS, ""},
    });
}

// The zone-carrying types convert to STRING alone.
TEST(ElemConversionTest, ZonedTypesFailForEveryOtherTarget)
{
    // All three hold real values, so the failures below are due to the type alone and not to an
    // unset source.
    const Element zoned[] = {
        make(ElemType::DATETZ, DateTz(Date(2020, 1, 1), 60)),
        make(ElemType::TIMETZ, TimeTz(Time(1, 0, 0), 60)),
        make(ElemType::DATETIMETZ, DatetimeTz(Datetime(2020, 1, 1, 1), 60)),
    };
    for (const Element& e : zoned) {
        // The targets can stay uninitialised because only the return codes are examined.
        bool b;
        char c;
        std::int32_t i;
        std::int64_t l;
        float f;
        double d;
        Date date;
        Datetime datetime;
        Time time;
        std::string s;
        const char* name = ElemType::nameOf(e.type());
        EXPECT_NE(sd::convertToBool(&b, e.data(), e.type()), 0) << name;
        EXPECT_NE(sd::convertToChar(&c, e.data(), e.type()), 0) << name;
        EXPECT_NE(sd::convertToInt(&i, e.data(), e.type()), 0) << name;
        EXPECT_NE(sd::convertToInt64(&l, e.data(), e.type()), 0) << name;
        EXPECT_NE(sd::convertToFloat(&f, e.data(), e.type()), 0) << name;
        EXPECT_NE(sd::convertToDouble(&d, e.data(), e.type()), 0) << name;
        EXPECT_NE(sd::convertToDate(&date, e.data(), e.type()), 0) << name;
        EXPECT_NE(sd::convertToDatetime(&datetime, e.data(), e.type()), 0) << name;
        EXPECT_NE(sd::convertToTime(&time, e.data(), e.type()), 0) << name;
        EXPECT_EQ(sd::convertToString(&s, e.data(), e.type()), 0) << name;
    }
}

TEST(ElemConversionTest, ConversionsLeaveErrnoAlone)
{
    // The floating-point texts overflow and underflow a double, for which strtod sets errno to
    // ERANGE; the first text exceeds only 32 bits. The decimal fails for both numeric targets, so
    // its useful step is the conversion to text.
    const Element sources[] = {text("99999999999"), text("1e999"), text("-1e-999"),
                               make(ElemType::DECIMAL64, foundation::makeDecimal64(0, 0))};
    for (const Element& e : sources) {
        // Reset for each source, so that a change is pinned to the conversions of this round. The
        // return codes are ignored, because errno must stay untouched on failure as well as on
        // success.
        errno = 0;
        std::int32_t i;
        double d;
        std::string s;
        sd::convertToInt(&i, e.data(), e.type());
        sd::convertToDouble(&d, e.data(), e.type());
        sd::convertToString(&s, e.data(), e.type());
        EXPECT_EQ(errno, 0);
    }
}

// EXPECT_DEATH runs its statement in a child process, so the abort does not end the test program.
// The message must match too, which keeps an unrelated crash from passing.
TEST(ElemConversionDeathTest, NullSourceIsAnAssertionFailure)
{
    std::int32_t i;
    EXPECT_DEATH(sd::convertToInt(&i, nullptr, ElemType::INT), "Assertion failed");
    bool b;
    EXPECT_DEATH(sd::convertToBool(&b, nullptr, ElemType::STRING), "Assertion failed");
    std::int64_t l;
    EXPECT_DEATH(sd::convertToInt64(&l, nullptr, ElemType::DOUBLE), "Assertion failed");
    // VOID has no value to read: it simply fails.
    EXPECT_NE(sd::convertToInt(&i, nullptr, ElemType::VOID), 0);
}

// ---- Independent judges ----

std::string hexOf(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Runs a Python body that reads one input line per case from `lines` and
// prints one output line per case.
std::vector<std::string> judge(const std::string& body, const std::vector<std::string>& lines)
{
    std::string script = "import sys, struct, ctypes, datetime, decimal\nLINES = [\n";
    for (const std::string& line : lines) {
        script += "    '" + line + "',\n";
    }
    script += "]\n" + body;
    std::string output;
    // The nonfatal form is required here, since the ASSERT macros return without a value and
    // cannot be used in a function that returns one.
    EXPECT_TRUE(testing_support::runPython(script, &output)) << output;
    std::vector<std::string> result;
    std::size_t start = 0;
    // Only text ended by a line break counts as an answer; anything after the last one is dropped.
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        result.push_back(output.substr(start, end - start));
    }
    EXPECT_EQ(result.size(), lines.size());
    // After a failed or short run the missing answers become empty strings, so callers can index
    // the result by case and see a mismatch there, not read past the end.
    result.resize(lines.size());
    return result;
}

// Gives the bit pattern as hex with the most significant digit first, so 1.0 becomes
// 3ff0000000000000. Passing bits and not decimal text keeps the value exact on its way to and from
// Python.
std::string bitsOf(double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    char buffer[20];
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(bits));
    return buffer;
}

// The same for 32 bits, where 1.0f becomes 3f800000. The width must match the type, since the
// judges unpack or print eight digits for a float.
std::string bitsOf(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    char buffer[12];
    std::snprintf(buffer, sizeof buffer, "%08x", bits);
    return buffer;
}

// Python's '%.6g' judges DOUBLE and FLOAT (widened) to STRING.
TEST(ElemConversionJudgeTest, BinaryFloatingPointTexts)
{
    std::mt19937_64 random(54);
    std::vector<Element> sources;
    std::vector<std::string> lines;
    for (int i = 0; i < 400; ++i) {
        // Random bit patterns (finite), and values of every magnitude.
        double value;
        if (i % 2) {
            const std::uint64_t bits = random();
            std::memcpy(&value, &bits, sizeof value);
            // Random bits can form an infinity or a NaN; these are replaced so that only finite
            // values are compared.
            if (!std::isfinite(value)) {
                value = 1.5;
            }
        } else {
            value = std::ldexp(double(random() % 10000000) / 1000.0, int(random() % 120) - 60);
        }
        if (i % 4 == 3) {
            // The numerator has at most 17 bits and is only divided by 256, so the narrowing is
            // exact.
            const float narrowed = static_cast<float>(std::ldexp(double(random() % 100000), -8));
            sources.push_back(floating(narrowed));
            lines.push_back("f" + bitsOf(narrowed));
        } else {
            sources.push_back(real(value));
            lines.push_back("d" + bitsOf(value));
        }
    }
    // The hex digits run from the most significant byte down, hence the byte reversal before the
    // little-endian unpack.
    const auto expected = judge(
        "for line in LINES:\n"
        "    if line[0] == 'd':\n"
        "        v = struct.unpack('<d', bytes.fromhex(line[1:])[::-1])[0]\n"
        "    else:\n"
        "        v = struct.unpack('<f', bytes.fromhex(line[1:])[::-1])[0]\n"
        "    print('%.6g' % v)\n",
        lines);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        std::string result;
        ASSERT_EQ(sd::convertToString(&result, sources[i].data(), sources[i].type()), 0);
        EXPECT_EQ(result, expected[i]) << lines[i];
    }
}

// Python's float() is a correctly rounded reading like strtod; struct's 'f'
// then rounds to float: the reference for STRING to FLOAT, with texts at and
// just above the midpoints between floats.
TEST(ElemConversionJudgeTest, TextToFloatRoundsThroughDouble)
{
    std::mt19937 random(54);
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i) {
        char buffer[128];
        // Any integer below 2^24 is exact as a float, and scaling by a power of two keeps it so.
        const float f = std::ldexp(float(random() % (1u << 24)), int(random() % 40) - 30);
        // A double has room for the extra bit, so the midpoint between the two neighbouring floats
        // is exact.
        const double midpoint = (double(f) + double(std::nextafter(f, 1e30f))) / 2;
        switch (i % 3) {
          case 0:
            std::snprintf(buffer, sizeof buffer, "%.60f", midpoint);
            break;
          // For nonzero f, sixty decimals write the midpoint out in full, as its last bit is no
          // smaller than 2^-54. The appended 1 lies in decimal 61, far too small for a double to
          // hold, so the text reads back as the midpoint and the tie goes to the even float.
          // Rounding straight from text to float would go up.
          case 1:
            std::snprintf(buffer, sizeof buffer, "%.60f1", midpoint);
            break;
          default:
            std::snprintf(buffer, sizeof buffer, "%.9g", double(random()) / 997.0);
            break;
        }
        texts.push_back(buffer);
    }
    std::vector<std::string> lines;
    for (const std::string& t : texts) {
        lines.push_back(hexOf(t));
    }
    // Packing with '>f' prints the most significant byte first, the same order as bitsOf.
    const auto expected = judge(
        "for line in LINES:\n"
        "    v = float(bytes.fromhex(line).decode())\n"
        "    print(struct.pack('>f', v).hex())\n",
        lines);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        float result;
        const Element source = text(texts[i]);
        ASSERT_EQ(sd::convertToFloat(&result, source.data(), source.type()), 0) << texts[i];
        EXPECT_EQ(bitsOf(result), expected[i]) << texts[i];
    }
}

// glibc's own strtol and strtod, called from Python through ctypes, judge
// STRING to INT (clamped to 32 bits by the judge) and to DOUBLE on random
// texts of blanks, signs, digits and tails.
TEST(ElemConversionJudgeTest, TextToIntAndDoubleFollowTheCLibrary)
{
    std::mt19937 random(54);
    const char* const pieces[] = {" ", "\t", "-", "+", "0", "7", "12345", "99999",
                                  "9",  ".", "e", "x", "5e3", "inf", "nan", "0x1F"};
    std::vector<std::string> texts;
    for (int i = 0; i < 400; ++i) {
        std::string t;
        // At least one piece is taken, so the empty text does not occur. It would be a mismatch,
        // as the conversions accept it as unset while the C library reads no number in it.
        const int count = 1 + int(random() % 7);
        for (int k = 0; k < count; ++k) {
            t += pieces[random() % (sizeof pieces / sizeof pieces[0])];
        }
        texts.push_back(t);
    }
    std::vector<std::string> lines;
    for (const std::string& t : texts) {
        lines.push_back(hexOf(t));
    }
    // The C functions leave end at the start of the buffer when they read nothing, which is how
    // the script tells a failure from a real 0. The strtoll result already saturates at 64 bits,
    // and clamping it again yields the 32-bit bound. With base 10, "0x1F" reads as 0, whereas
    // strtod takes it as 31.
    const auto expected = judge(
        "libc = ctypes.CDLL('libc.so.6')\n"
        "libc.strtoll.restype = ctypes.c_longlong\n"
        "libc.strtoll.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p), ctypes.c_int]\n"
        "libc.strtod.restype = ctypes.c_double\n"
        "libc.strtod.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]\n"
        "def consumed(buf, end):\n"
        "    return ctypes.cast(end, ctypes.c_void_p).value != ctypes.cast(buf, ctypes.c_void_p).value\n"
        "for line in LINES:\n"
        "    buf = ctypes.create_string_buffer(bytes.fromhex(line))\n"
        "    end = ctypes.c_char_p()\n"
        "    n = libc.strtoll(buf, ctypes.byref(end), 10)\n"
        "    i = str(max(-2**31, min(2**31 - 1, n))) if consumed(buf, end) else 'fail'\n"
        "    d = libc.strtod(buf, ctypes.byref(end))\n"
        "    d = struct.pack('>d', d).hex() if consumed(buf, end) else 'fail'\n"
        "    print(i, d)\n",
        lines);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const Element source = text(texts[i]);
        std::int32_t integer = 0;
        double real = 0;
        const int intRc = sd::convertToInt(&integer, source.data(), source.type());
        const int doubleRc = sd::convertToDouble(&real, source.data(), source.type());
        const std::string got = (intRc ? std::string("fail") : std::to_string(integer)) + " "
                                + (doubleRc ? std::string("fail") : bitsOf(real));
        EXPECT_EQ(got, expected[i]) << '"' << texts[i] << '"';
    }
}

// Python's decimal module, str() with 'E' lower-cased, judges the natural
// text of finite DECIMAL64 values (the same plain-or-scientific rule).
TEST(ElemConversionJudgeTest, DecimalTexts)
{
    std::mt19937_64 random(54);
    std::vector<Element> sources;
    std::vector<std::string> lines;
    // Drawing the digit count first gives short significands a fair share; a plain draw below
    // 10^16 would nearly always have 15 or 16 digits. The power stays within 64 bits, at 10^16 at
    // most.
    for (int i = 0; i < 300; ++i) {
        const int digits = 1 + int(random() % 16);
        std::int64_t significand = 1;
        for (int k = 0; k < digits; ++k) {
            significand *= 10;
        }
        significand = std::int64_t(random() % std::uint64_t(significand));
        if (random() % 2) {
            significand = -significand;
        }
        // Exponents from -40 to 19 reach both plain and scientific texts. Building a Python
        // Decimal from text does not round, so 1E2 comes back as 1E+2 and all digits survive.
        const int exponent = int(random() % 60) - 40;
        sources.push_back(decimal(significand, exponent));
        lines.push_back(std::to_string(significand) + "E" + std::to_string(exponent));
    }
    const auto expected = judge(
        "for line in LINES:\n"
        "    print(str(decimal.Decimal(line)).replace('E', 'e'))\n",
        lines);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        std::string result;
        ASSERT_EQ(sd::convertToString(&result, sources[i].data(), sources[i].type()), 0);
        EXPECT_EQ(result, expected[i]) << lines[i];
    }
}

// Python's datetime judges DATE, TIME and DATETIME to STRING.
TEST(ElemConversionJudgeTest, CalendarTexts)
{
    std::mt19937 random(54);
    std::vector<Element> sources;
    std::vector<std::string> lines;
    for (int i = 0; i < 200; ++i) {
        const int year = 1 + int(random() % 9999), month = 1 + int(random() % 12);
        // Stopping at 28 keeps the day valid in every month without a calendar rule here.
        const int day = 1 + int(random() % 28);
        const int hour = int(random() % 24), minute = int(random() % 60);
        const int second = int(random() % 60), milli = int(random() % 1000);
        const int micro = int(random() % 1000);
        char line[80];
        // All eight numbers are sent whatever the kind in the first one, so the script can split
        // each line alike. Milliseconds and microseconds are joined into Python's single field:
        // 123 and 456 become 123456.
        std::snprintf(line, sizeof line, "%d %d %d %d %d %d %d %d", i % 3, year, month, day, hour,
                      minute, second, milli * 1000 + micro);
        lines.push_back(line);
        switch (i % 3) {
          case 0:
            sources.push_back(make(ElemType::DATE, Date(year, month, day)));
            break;
          case 1:
            sources.push_back(make(ElemType::TIME, Time(hour, minute, second, milli, micro)));
            break;
          default:
            sources.push_back(make(ElemType::DATETIME, Datetime(year, month, day, hour, minute,
                                                                second, milli, micro)));
            break;
        }
    }
    // With timespec 'milliseconds' Python cuts off the microseconds and does not round, so 999999
    // prints as .999. The conversion is held to the same cut.
    const auto expected = judge(
        "for line in LINES:\n"
        "    k, y, mo, d, h, mi, s, us = map(int, line.split())\n"
        "    if k == 0:\n"
        "        print(datetime.date(y, mo, d).isoformat())\n"
        "    elif k == 1:\n"
        "        print(datetime.time(h, mi, s, us).isoformat(timespec='milliseconds'))\n"
        "    else:\n"
        "        print(datetime.datetime(y, mo, d, h, mi, s, us).isoformat(timespec='milliseconds'))\n",
        lines);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        std::string result;
        ASSERT_EQ(sd::convertToString(&result, sources[i].data(), sources[i].type()), 0);
        EXPECT_EQ(result, expected[i]) << lines[i];
    }
}

}  // namespace
}  // namespace qvlink::elemConversionTest
