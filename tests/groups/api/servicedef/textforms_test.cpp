// The text forms through which service-definition records and the platform
// messages read simple values: one table of texts per value type, with the
// value each accepted text gives, and the lists of 64-bit integers.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/codec/formattingmode.h"
#include "foundation/codec/xml/typesparserutil.h"
#include "foundation/codec/xml/xmltextparser.h"
#include "foundation/time/datetimetz.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/messages/servicedefinition.h"

namespace qvlink::textformsTest {
namespace {

using foundation::FormattingMode;
using foundation::XmlTextParser;

// Passes the text as pointer and length with the formatting mode; 0 means accepted.
template <class T>
int parseText(T* value, const std::string& text, int mode)
{
    return XmlTextParser::parse(value, text.data(), text.size(), mode);
}

TEST(TextFormsTest, ScalarTables)
{
    const int DEF = FormattingMode::DEFAULT;
    const int DEC = FormattingMode::DEC;
    const int TXT = FormattingMode::TEXT;

    struct BoolRow {
        const char* d_text;
        int d_rc;
        bool d_value;
    };
    // Letter case is ignored and 1 counts as true, but a blank on either side is refused. The
    // value in a refused row is not checked.
    for (const BoolRow& row : {BoolRow{"FALSE", 0, false}, BoolRow{"True", 0, true},
                               BoolRow{"1", 0, true}, BoolRow{" true", -1, true},
                               BoolRow{"true ", -1, true}, BoolRow{"yes", -1, true}}) {
        // Starts from the opposite of the expected value, so an accepted text must really have
        // been stored: FALSE begins with true and has to end with false.
        bool value = !row.d_value;
        EXPECT_EQ(row.d_rc, parseText(&value, row.d_text, DEF) == 0 ? 0 : -1) << row.d_text;
        if (row.d_rc == 0) {
            EXPECT_EQ(row.d_value, value) << row.d_text;
        }
    }

    char c = 0;
    EXPECT_EQ(0, parseText(&c, "65", DEC));
    EXPECT_EQ('A', c);
    // In DEC mode the text is a character code, so 65 gives A, while 128 is past the largest
    // signed char, 127. TEXT mode takes the character itself, and two are too many. Neither
    // refusal changes c.
    EXPECT_NE(0, parseText(&c, "128", DEC));
    EXPECT_NE(0, parseText(&c, "AB", TXT));
    EXPECT_EQ('A', c);

    struct IntRow {
        const char* d_text;
        bool d_ok;
        int d_value;
    };
    // A leading blank and a plus sign are accepted for int, a trailing blank is not. 3000000000 is
    // above the maximum of 2147483647 and is refused, not wrapped.
    for (const IntRow& row : {IntRow{" +5", true, 5}, IntRow{"-2147483648", true, INT32_MIN},
                              IntRow{"3000000000", false, 0}, IntRow{"5 ", false, 0},
                              IntRow{"", false, 0}}) {
        // 99 occurs in no row, so finding it afterwards shows that a refused text left the value
        // alone.
        int value = 99;
        EXPECT_EQ(row.d_ok, parseText(&value, row.d_text, DEF) == 0) << row.d_text;
        EXPECT_EQ(row.d_ok ? row.d_value : 99, value) << row.d_text;
    }

    struct Int64Row {
        const char* d_text;
        bool d_ok;
        std::int64_t d_value;
    };
    // Stricter than int: a plus sign or a leading blank is refused. Both ends of the range are
    // accepted, and 9223372036854775808 is the first value past the upper end.
    for (const Int64Row& row :
         {Int64Row{"-0", true, 0}, Int64Row{"-9223372036854775808", true, INT64_MIN},
          Int64Row{"9223372036854775807", true, INT64_MAX}, Int64Row{"+5", false, 0},
          Int64Row{"99999999999999999999", false, 0}, Int64Row{"9223372036854775808", false, 0},
          Int64Row{" 5", false, 0}, Int64Row{"", false, 0}}) {
        std::int64_t value = 99;
        EXPECT_EQ(row.d_ok, parseText(&value, row.d_text, DEF) == 0) << row.d_text;
        EXPECT_EQ(row.d_ok ? row.d_value : 99, value) << row.d_text;
    }
}

TEST(TextFormsTest, EnumerationsAndRestrictedValues)
{
    using DataType = api::servicedef::DataType;
    struct Row {
        const char* d_text;
        int d_mode;
        bool d_ok;
        int d_value;
    };
    // DEFAULT and TEXT read the enumerator's name, case included; DEC reads its number. Neither
    // form is accepted in place of the other, and the number 12 fails because no enumerator has
    // it.
    const Row rows[] = {
        {"Int32", FormattingMode::DEFAULT, true, 7},
        {"Int32", FormattingMode::TEXT, true, 7},
        {"Bytearray", FormattingMode::DEFAULT, true, 11},
        {"7", FormattingMode::DEC, true, 7},
        {"7", FormattingMode::DEFAULT, false, 0},
        {"Int32", FormattingMode::DEC, false, 0},
        {"int32", FormattingMode::DEFAULT, false, 0},
        {"12", FormattingMode::DEC, false, 0},
    };
    for (const Row& row : rows) {
        // Boolean has the number 0, which is what a refused row must still show afterwards.
        DataType::Value value = DataType::Boolean;
        EXPECT_EQ(row.d_ok, parseText(&value, row.d_text, row.d_mode) == 0)
            << row.d_text << " " << row.d_mode;
        EXPECT_EQ(row.d_ok ? row.d_value : 0, static_cast<int>(value)) << row.d_text;
    }

    for (const auto& [text, ok] : std::vector<std::pair<std::string, bool>>{
             {"14", true}, {"0", true}, {"15", false}, {"-1", false}}) {
        api::protocol::Result result;
        // The accepted range is 0 to 14, tested at both ends and one step beyond each. The
        // starting value 3 must survive a refusal.
        result.fromBaseValue(3);
        EXPECT_EQ(ok, parseText(&result, text, FormattingMode::DEFAULT) == 0) << text;
        EXPECT_EQ(ok ? std::stoi(text) : 3, result.toBaseValue()) << text;
    }
}

TEST(TextFormsTest, DatesAndTimes)
{
    foundation::DatetimeTz value;
    EXPECT_EQ(0, parseText(&value, "2024-03-05T14:07:09", FormattingMode::DEFAULT));
    EXPECT_EQ(0, parseText(&value, "2024-02-29T00:00:00.250+01:00", FormattingMode::DEFAULT));
    // In order: no seconds, 29 February in a year that is not a leap year, a time past 24:00:00,
    // and a blank in place of the T.
    for (const char* text : {"2024-03-05T14:07", "2013-02-29T00:00:00", "2024-03-05T24:00:01",
                             "2024-03-05 14:07:09"}) {
        EXPECT_NE(0, parseText(&value, text, FormattingMode::DEFAULT)) << text;
    }
}

TEST(TextFormsTest, ListsOfInt64)
{
    // The 42 must be gone afterwards, since parsing replaces the list and does not append to it.
    std::vector<std::int64_t> list{42};
    const std::string spaced = "  1 2\t3\n";
    EXPECT_EQ(0, foundation::TypesParserUtil::parseList(&list, spaced.data(),
                                                        static_cast<int>(spaced.size())));
    EXPECT_EQ((std::vector<std::int64_t>{1, 2, 3}), list);

    const std::string bad = "1 x 3";
    EXPECT_NE(0, foundation::TypesParserUtil::parseList(&list, bad.data(),
                                                        static_cast<int>(bad.size())));
    // A failed parse does not restore the old list: 1, 2, 3 is dropped and the items read before
    // the bad one stay, here just 1.
    EXPECT_EQ((std::vector<std::int64_t>{1}), list);

    const std::string blank = " \t\r\n";
    // White space alone is a valid empty list, so the call succeeds and clears what the failed
    // parse left.
    EXPECT_EQ(0, foundation::TypesParserUtil::parseList(&list, blank.data(),
                                                        static_cast<int>(blank.size())));
    EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace qvlink::textformsTest
