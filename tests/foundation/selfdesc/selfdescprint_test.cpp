/*
 * Compares the text that type descriptors print for sample values with texts worked out by hand.
 * The samples are filled once per test by the shared helpers, and `printed` finds the descriptor
 * for an element type and sends its output to a string. One test goes through the forms at several
 * levels and indents, one nests containers inside a list, and one prints to a stream that has
 * already failed. The expected texts are exact, so a changed space or line break in a print form
 * shows up here.
 */
#include "foundation/selfdesc/typedescriptor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "foundation/decimal/decimalvalue.h"
#include "foundation/selfdesc/choice.h"
#include "foundation/selfdesc/elemtype.h"
#include "foundation/selfdesc/list.h"
#include "tests/foundation/selfdesc/textsamples.h"

namespace qvlink::selfdescPrintTest {
namespace {

using foundation::selfdesc::Choice;
using foundation::selfdesc::ChoiceArray;
using foundation::selfdesc::ChoiceHeader;
using foundation::selfdesc::descriptorFor;
using foundation::selfdesc::ElemType;
using foundation::selfdesc::List;
using foundation::selfdesc::Table;

// The value is untyped, so the caller must pass a pointer to the very type that `type` stands for.
// Null is passed only for VOID.
std::string printed(const void* value, int type, int level, int spacesPerLevel)
{
    std::ostringstream stream;
    descriptorFor(type)->print(value, stream, level, spacesPerLevel);
    return stream.str();
}

// One value of each form the tests print.
struct Values {
    // The helpers leave known contents: INT 5 and STRING "ab" in the list, a single null INT in
    // listWithNull. `unselected` gets its types but no selection, which is what makes it print as
    // VOID NULL.
    Values()
    {
        qvlink::selfdescTesting::fillList(&list);
        qvlink::selfdescTesting::fillList(&listWithNull, true);
        qvlink::selfdescTesting::fillTable(&table);
        qvlink::selfdescTesting::fillTable(&tableWithNullRow, 1);
        qvlink::selfdescTesting::fillChoice(&choice);
        qvlink::selfdescTesting::fillChoiceArray(&choiceArray);
        const int types[] = {ElemType::INT, ElemType::STRING};
        unselected.resetTypes(types, 2);
    }

    foundation::selfdesc::IntArray ints{1, 2, 3};
    foundation::selfdesc::IntArray noInts;
    foundation::selfdesc::CharArray chars{'a', '\x0A', 'b'};
    List list;
    List listWithNull;
    Table table;
    // Row 0 is null and row 1 holds 5. In the indented form the null row writes no line break, so
    // the indent of "Row 1" follows it on the same line.
    Table tableWithNullRow;
    Choice choice;
    Choice unselected;
    ChoiceArray choiceArray;
    bool yes = true;
    double third = 1.0 / 3.0;
    // 150 times ten to the power -2. The trailing zero belongs to the value and is kept in print,
    // as "1.50".
    foundation::Decimal_Type64 decimal = foundation::makeDecimal64(150, -2);
    std::int32_t unsetInt = INT32_MIN;
    foundation::Date date = foundation::Date(2020, 5, 6);
};

TEST(SelfDescPrintTest, FormsByLevelAndSpacesPerLevel)
{
    Values v;
    const ChoiceHeader* noSelection = &v.unselected.header();
    struct Case {
        const char* what;
        const void* value;
        int type;
        int level;
        int spacesPerLevel;
        const char* text;
    };
    // With -1 for spacesPerLevel a form stays on one line and gets no final line break. Otherwise
    // it is indented by level times spacesPerLevel, so the double at level 2 with 3 spaces starts
    // after 6. A negative level drops only the first indent: with -1 and 4 the elements still
    // stand at 8 and the closing bracket at 4. The void value gets no indent even at level 3.
    const Case cases[] = {
        {"int array", &v.ints, ElemType::INT_ARRAY, 0, -1, "[ 1 2 3 ]"},
        {"int array", &v.ints, ElemType::INT_ARRAY, 1, 4,
         "    [\n        1\n        2\n        3\n    ]\n"},
        {"int array, first line continued", &v.ints, ElemType::INT_ARRAY, -1, 4,
         "[\n        1\n        2\n        3\n    ]\n"},
        {"empty array", &v.noInts, ElemType::INT_ARRAY, 0, -1, "[ ]"},
        {"empty array", &v.noInts, ElemType::INT_ARRAY, 0, 4, "[\n]\n"},
        {"list", &v.list, ElemType::LIST, 0, -1, "{ INT 5 STRING ab }"},
        {"list", &v.list, ElemType::LIST, 0, 4, "{\n    INT 5\n    STRING ab\n}\n"},
        {"list, first line continued", &v.list, ElemType::LIST, -1, 2,
         "{\n    INT 5\n    STRING ab\n  }\n"},
        {"list with a null column", &v.listWithNull, ElemType::LIST, 0, -1, "{ INT NULL }"},
        {"list with a null column", &v.listWithNull, ElemType::LIST, 0, 4,
         "{\n    INT NULL\n}\n"},
        {"table", &v.table, ElemType::TABLE, 0, -1, "{ Column Types: [ INT ] Row 0: { 5 }}"},
        {"table", &v.table, ElemType::TABLE, 0, 4,
         "{\n    Column Types: [\n        INT\n    ]\n    Row 0: {\n        5\n    }\n}\n"},
        {"table with a null row", &v.tableWithNullRow, ElemType::TABLE, 0, -1,
         "{ Column Types: [ INT ] Row 0: NULL Row 1: { 5 }}"},
        {"table with a null row", &v.tableWithNullRow, ElemType::TABLE, 0, 4,
         "{\n    Column Types: [\n        INT\n    ]\n    Row 0: NULL    Row 1: {\n        5\n"
         "    }\n}\n"},
        {"choice", &v.choice, ElemType::CHOICE, 0, -1,
         "{ Selection Types: [ INT STRING ] { INT 5 } }"},
        {"choice", &v.choice, ElemType::CHOICE, 0, 4,
         "{\n    Selection Types: [\n        INT\n        STRING\n    ]\n    {\n        INT 5\n"
         "    }\n}\n"},
        {"choice without a selection", &v.unselected, ElemType::CHOICE, 0, -1,
         "{ Selection Types: [ INT STRING ] { VOID NULL } }"},
        {"selection", &v.choice.header(), ElemType::CHOICE_ARRAY_ITEM, 0, -1, "{ INT 5 }"},
        {"no selection", noSelection, ElemType::CHOICE_ARRAY_ITEM, 0, -1, "{ VOID NULL }"},
        {"no selection", noSelection, ElemType::CHOICE_ARRAY_ITEM, 1, 2,
         "  {\n    VOID NULL\n  }\n"},
        {"choice array", &v.choiceArray, ElemType::CHOICE_ARRAY, 0, -1,
         "{ Selection Types: [ INT STRING ] Item 0: { NULL } Item 1: { INT 5 } }"},
        {"choice array", &v.choiceArray, ElemType::CHOICE_ARRAY, 0, 4,
         "{\n    Selection Types: [\n        INT\n        STRING\n    ]\n    Item 0: { NULL }"
         "    Item 1: {\n        INT 5\n    }\n}\n"},
        {"row", &v.list.row(), ElemType::ROW, 0, -1, "{ INT 5 STRING ab }"},
        {"bool", &v.yes, ElemType::BOOL, 0, 4, "1\n"},
        {"bool", &v.yes, ElemType::BOOL, 0, -1, "1"},
        {"double", &v.third, ElemType::DOUBLE, 0, 4, "0.333333\n"},
        {"double, indented", &v.third, ElemType::DOUBLE, 2, 3, "      0.333333\n"},
        {"decimal", &v.decimal, ElemType::DECIMAL64, 0, 4, "1.50\n"},
        {"unset int", &v.unsetInt, ElemType::INT, 0, 4, "-2147483648\n"},
        {"date", &v.date, ElemType::DATE, 1, 2, "  06MAY2020\n"},
        {"char array", &v.chars, ElemType::CHAR_ARRAY, 0, -1, "\"a\\x0Ab\""},
        {"char array", &v.chars, ElemType::CHAR_ARRAY, 1, 2, "  \"a\\x0Ab\"\n"},
        {"void", nullptr, ElemType::VOID, 0, -1, "<Void>"},
        {"void", nullptr, ElemType::VOID, 3, 4, "<Void>\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printed(c.value, c.type, c.level, c.spacesPerLevel), c.text)
            << c.what << " at level " << c.level << " with " << c.spacesPerLevel;
    }
}

// A list holding every kind of form nests each one level deeper, its first
// line after the column's type name.
TEST(SelfDescPrintTest, NestedFormsContinueTheColumnLine)
{
    List outer;
    const int types[] = {ElemType::INT_ARRAY, ElemType::TABLE, ElemType::CHOICE};
    outer.resetTypes(types, 3);
    *static_cast<foundation::selfdesc::IntArray*>(outer.elementRef(0).data()) = {7};
    qvlink::selfdescTesting::fillTable(static_cast<Table*>(outer.elementRef(1).data()));
    qvlink::selfdescTesting::fillChoice(static_cast<Choice*>(outer.elementRef(2).data()));
    // Columns are null after resetTypes, and writing through data() doesn't change that. Without
    // this step the columns would print as NULL despite their contents.
    for (int i = 0; i < 3; ++i) {
        outer.elementRef(i).makeNonNull();
    }
    // The table closes with "} }" here, while the same table printed on its own at level 0 closes
    // with "}}", so the expected texts can't be copied from one test to the other.
    EXPECT_EQ(printed(&outer, ElemType::LIST, 0, -1),
              "{ INT_ARRAY [ 7 ] TABLE { Column Types: [ INT ] Row 0: { 5 } }"
              " CHOICE { Selection Types: [ INT STRING ] { INT 5 } } }");
    // The opening bracket follows the type name without an indent and the closing one lines up
    // with the column at 2, the same shape that a negative level gives above.
    EXPECT_EQ(printed(&outer, ElemType::LIST, 0, 2),
              "{\n"
              "  INT_ARRAY [\n"
              "    7\n"
              "  ]\n"
              "  TABLE {\n"
              "    Column Types: [\n"
              "      INT\n"
              "    ]\n"
              "    Row 0: {\n"
              "      5\n"
              "    }\n"
              "  }\n"
              "  CHOICE {\n"
              "    Selection Types: [\n"
              "      INT\n"
              "      STRING\n"
              "    ]\n"
              "    {\n"
              "      INT 5\n"
              "    }\n"
              "  }\n"
              "}\n");
}

TEST(SelfDescPrintTest, ScalarsAndArraysWriteNothingToABadStream)
{
    Values v;
    const struct {
        const void* value;
        int type;
    } cases[] = {{&v.yes, ElemType::BOOL},       {&v.third, ElemType::DOUBLE},
                 {&v.decimal, ElemType::DECIMAL64}, {&v.date, ElemType::DATE},
                 {&v.ints, ElemType::INT_ARRAY}, {&v.chars, ElemType::CHAR_ARRAY}};
    for (const auto& c : cases) {
        std::ostringstream stream;
        // Formatted output to a bad stream is dropped by the stream itself, but text or indents
        // written straight to its buffer would still arrive, and that is what this would catch.
        stream.setstate(std::ios_base::badbit);
        descriptorFor(c.type)->print(c.value, stream, 2, 4);
        // Resets only the state flags and leaves the buffer alone, so str() still shows whatever
        // print put there.
        stream.clear();
        EXPECT_EQ(stream.str(), "") << ElemType::nameOf(c.type);
    }
}

}  // namespace
}  // namespace qvlink::selfdescPrintTest
