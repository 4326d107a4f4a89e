/*
 * Checks the calls that change the shape of a value: inserting, removing and resizing the items of
 * arrays, tables and choice arrays, stepping to one item, and selecting a field of a choice. Most
 * tests take a field of a newly built Top, fill it with the helpers of the fixture, and compare
 * codes, lengths, contents and null bits. Reaching an item can itself change its null bit, so some
 * checks read the bit from the container before or without going through the item. Limits and
 * refusals differ between scalar arrays and tables, and the cases record both.
 */
#include "foundation/selfdesc/aggregate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "foundation/selfdesc/choice.h"
#include "foundation/selfdesc/list.h"
#include "testing/countingallocator.h"
#include "tests/foundation/selfdesc/aggregatefixture.h"

namespace qvlink::aggregateArraysTest {
namespace {

using foundation::selfdesc::Aggregate;
using foundation::selfdesc::AggregateError;
using foundation::selfdesc::AggregateRaw;
using foundation::selfdesc::ChoiceArray;
using foundation::selfdesc::ChoiceHeader;
using foundation::selfdesc::ConstElementRef;
using foundation::selfdesc::ElemType;
using foundation::selfdesc::ErrorAttributes;
using foundation::selfdesc::FieldSelector;
using foundation::selfdesc::FieldSpec;
using foundation::selfdesc::IntArray;
using foundation::selfdesc::RecordDef;
using foundation::selfdesc::Schema;
using foundation::selfdesc::StringArray;
using foundation::selfdesc::Table;
using foundation::selfdesc::ValueString;
using qvlink::selfdescTesting::AggregateFixture;

// Used as a count so that adding it to a positive index or length exceeds the range of int.
constexpr int k_INT_MAX = std::numeric_limits<int>::max();
// What a null INT reads as, and what fills an INT_ARRAY that has no default value.
constexpr int k_UNSET_INT = std::numeric_limits<int>::min();

// The members are public because the case lambdas reach them through an AggregateArraysTest
// reference. Inside a test body, which belongs to a derived class, protected members could not be
// used through a reference to the base.
class AggregateArraysTest : public ::testing::Test {
  public:
    std::shared_ptr<Schema> d_schema = AggregateFixture::make();
    Aggregate d_top{d_schema, "Top"};

    // Copies the elements straight out of the storage, so it ignores the null flag. The cast is
    // unchecked: pass it an INT_ARRAY only.
    static std::vector<int> intsOf(const Aggregate& array)
    {
        const auto& elements = *static_cast<const IntArray*>(array.aggregateRaw().data());
        return std::vector<int>(elements.begin(), elements.end());
    }
    // The null flag is cleared by hand, as writing through data() stores the number and nothing
    // else.
    static void setInt(const Aggregate& value, std::int32_t number)
    {
        ASSERT_EQ(value.dataType(), ElemType::INT);
        value.aggregateRaw().elemRef().makeNonNull();
        *static_cast<std::int32_t*>(value.aggregateRaw().data()) = number;
    }
    // Keeps the return code and drops the error text, for tests that only care whether and how a
    // call failed. 0 means success.
    static int insert(const Aggregate& array, int index, int count)
    {
        ErrorAttributes error;
        return array.aggregateRaw().insertItems(&error, index, count);
    }
    static int remove(const Aggregate& array, int index, int count)
    {
        ErrorAttributes error;
        return array.aggregateRaw().removeItems(&error, index, count);
    }
    static int resize(const Aggregate& array, int length)
    {
        ErrorAttributes error;
        return array.aggregateRaw().resize(&error, length);
    }
    // An INT_ARRAY field of Top holding `values`.
    Aggregate intArray(const char* name, const std::vector<int>& values)
    {
        Aggregate array = d_top.field(name);
        // The insertion makes the array non-null and puts default values in it; the loop then
        // overwrites them one by one. An array that already had items would keep them behind the
        // new ones.
        EXPECT_EQ(insert(array, 0, int(values.size())), 0);
        for (std::size_t i = 0; i < values.size(); ++i) {
            setInt(array[int(i)], values[i]);
        }
        return array;
    }
    // A table field of Top with `rows` rows inserted.
    Aggregate table(const char* name, int rows)
    {
        // Not limited to tables: tests also call it for choice arrays such as "chp". Rows go in at
        // the front, so a second call on the same field adds to the first instead of replacing it.
        Aggregate result = d_top.field(name);
        EXPECT_EQ(insert(result, 0, rows), 0);
        return result;
    }
};

// Codes and texts, hand-computed from the message templates.
TEST_F(AggregateArraysTest, FailuresGiveTheirCodeAndText)
{
    using Run = std::function<int(AggregateArraysTest&, ErrorAttributes*)>;
    // field() and operator[] report failure in the aggregate they return. This copies that into
    // the ErrorAttributes the table checks, so indexing cases fit the same form as the raw calls.
    const auto viaField = [](const Aggregate& reached, ErrorAttributes* error) {
        error->setCode(reached.errorCode());
        error->setDescription(reached.errorMessage());
        return reached.errorCode();
    };
    struct Case {
        const char* label;
        Run run;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {"insert beyond the end",
         [](AggregateArraysTest& t, ErrorAttributes* e) {
             // Index 3, the length, would still be accepted and append; 4 is the first index
             // refused.
             return t.intArray("ia", {1, 2, 3}).aggregateRaw().insertItems(e, 4, 2);
         },
         int(0x80000009u), "Attempt to insert items at index 4 into INT_ARRAY of length 3"},
        {"remove beyond the end",
         [](AggregateArraysTest& t, ErrorAttributes* e) {
             return t.intArray("ia", {1, 2}).aggregateRaw().removeItems(e, 2, 1);
         },
         int(0x80000009u), "Attempt to remove at index 2 in INT_ARRAY of length 2"},
        {"remove at a negative index",
         [](AggregateArraysTest& t, ErrorAttributes* e) {
             return t.intArray("ia", {1, 2, 3}).aggregateRaw().removeItems(e, -1, 1);
         },
         int(0x80000009u), "Attempt to remove at index -1 in INT_ARRAY of length 3"},
        {"remove a negative count",
         [](AggregateArraysTest& t, ErrorAttributes* e) {
             // A negative count is an error for a removal, whereas insertion into a scalar array
             // treats it as nothing to do.
             return t.intArray("ia", {1, 2, 3}).aggregateRaw().removeItems(e, 0, -1);
         },
         int(0x80000009u), "Attempt to remove at index 0 in INT_ARRAY of length 3"},
        {"remove a count whose end overflows",
         [](AggregateArraysTest& t, ErrorAttributes* e) {
             // The end of the range, 1 plus the largest int, does not fit an int. The call has to
             // refuse it, not wrap to a small number and accept it.
             return t.intArray("ia", {1, 2, 3}).aggregateRaw().removeItems(e, 1, k_INT_MAX);
         },
         int(0x80000009u), "Attempt to remove at index 1 in INT_ARRAY of length 3"},
        {"resize a table to -1",
         [](AggregateArraysTest& t, ErrorAttributes* e) {
             // A negative length is reported as a removal at that index, so the text speaks of
             // removing although the caller asked to resize.
             return t.table("plain", 3).aggregateRaw().resize(e, -1);
         },
         int(0x80000009u), "Attempt to remove at index -1 in TABLE of length 3"},
        {"insert a negative count of rows",
         [](AggregateArraysTest& t, ErrorAttributes* e) {
             // Tables refuse a negative count, while an INT_ARRAY given -4 answers 0 and changes
             // nothing.
             return t.table("plain", 3).aggregateRaw().insertItems(e, 0, -1);
         },
         int(0x80000009u), "Attempt to insert items at index 0 into TABLE of length 3"},
        {"insert rows at a negative index",
         [](AggregateArraysTest& t, ErrorAttributes* e) {
             // Also stricter than a scalar array, which takes a negative index to mean append.
             return t.table("plain", 3).aggregateRaw().insertItems(e, -1, 1);
         },
         int(0x80000009u), "Attempt to insert items at index -1 into TABLE of length 3"},
        {"insert rows so many the count overflows",
         [](AggregateArraysTest& t, ErrorAttributes* e) {
             // Index 3 is valid as the end of the table; it is the new length, 3 plus the largest
             // int, that cannot be represented.
             return t.table("plain", 3).aggregateRaw().insertItems(e, 3, k_INT_MAX);
         },
         int(0x80000009u), "Attempt to insert items at index 3 into TABLE of length 3"},
        {"insert choice-array items at a negative index",
         [](AggregateArraysTest& t, ErrorAttributes* e) {
             return t.d_top.field("chp").aggregateRaw().insertItems(e, -1, 1);
         },
         int(0x80000009u), "Attempt to insert items at index -1 into CHOICE_ARRAY of length 0"},
        {"insert into a DECIMAL64_ARRAY",
         [](AggregateArraysTest& t, ErrorAttributes* e) {
             // length() answers an error code for this type, and the text prints that code as if
             // it were a length: 0x80000005 as int is 5 - 2147483648 = -2147483643.
             return t.d_top.field("da").aggregateRaw().insertItems(e, 0, 1);
         },
         int(0x80000009u),
         "Attempt to insert items at index 0 into DECIMAL64_ARRAY of length -2147483643"},
        {"remove from a LIST",
         [](AggregateArraysTest& t, ErrorAttributes* e) {
             return t.d_top.aggregateRaw().removeItems(e, 0, 1);
         },
         int(0x80000005u), "Attempt to remove items from non-array aggregate of type LIST"},
        {"resize a CHOICE",
         [](AggregateArraysTest& t, ErrorAttributes* e) {
             return t.d_top.field("ch").aggregateRaw().resize(e, 1);
         },
         int(0x80000005u), "Attempt to resize non-array aggregate of type CHOICE"},
        {"index an INT",
         [viaField](AggregateArraysTest& t, ErrorAttributes* e) {
             return viaField(t.d_top.field({"i", 0}), e);
         },
         int(0x80000005u), "Attempt to index a non-array object of type INT"},
        {"index beyond an INT_ARRAY",
         [viaField](AggregateArraysTest& t, ErrorAttributes* e) {
             return viaField(t.intArray("ia", {1, 2, 3})[3], e);
         },
         int(0x80000009u), "Invalid array index 3 used for INT_ARRAY"},
        {"index a table at -1",
         [viaField](AggregateArraysTest& t, ErrorAttributes* e) {
             return viaField(t.table("plain", 1)[-1], e);
         },
         int(0x80000009u), "Invalid array index -1 used for TABLE"},
        {"index beyond a choice array",
         [viaField](AggregateArraysTest& t, ErrorAttributes* e) {
             // The choice array is still empty, so even index 0 is out of range.
             return viaField(t.d_top.field({"chp", 0}), e);
         },
         int(0x80000009u), "Invalid array index 0 used for CHOICE_ARRAY"},
        {"index a DECIMAL64_ARRAY",
         [viaField](AggregateArraysTest& t, ErrorAttributes* e) {
             return viaField(t.d_top.field({"da", 0}), e);
         },
         int(0x80000009u), "Invalid array index 0 used for DECIMAL64_ARRAY"},
        {"select a field of a plain SEQUENCE",
         [](AggregateArraysTest& t, ErrorAttributes* e) {
             // R does have a field "a", but R is a sequence with no choice inside, so there is
             // nothing to select in.
             AggregateRaw result;
             return t.d_top.field("r").aggregateRaw().makeSelection(&result, e, "a");
         },
         int(0x80000004u), "Called makeSelection on non-choice object of type LIST"},
        {"select an unknown name",
         [](AggregateArraysTest& t, ErrorAttributes* e) {
             AggregateRaw result;
             return t.d_top.field("ch").aggregateRaw().makeSelection(&result, e, "nope");
         },
         int(0x80000006u), "Invalid field name \"nope\" in CHOICE \"C\" passed to makeSelection"},
        {"select by name in an INT",
         [](AggregateArraysTest& t, ErrorAttributes* e) {
             AggregateRaw result;
             return t.d_top.field("i").aggregateRaw().makeSelection(&result, e, "x");
         },
         int(0x80000002u),
         "Attempt to call makeSelection with field name \"x\" on array type: INT"},
        {"select index 5 of three",
         [](AggregateArraysTest& t, ErrorAttributes* e) {
             // C has three fields, so 0 to 2 are the indexes that name one.
             AggregateRaw result;
             return t.d_top.field("ch").aggregateRaw().makeSelectionByIndex(&result, e, 5);
         },
         int(0x80000008u),
         "Invalid selection index 5 in CHOICE \"C\" passed to makeSelectionByIndex"},
        {"select index -2",
         [](AggregateArraysTest& t, ErrorAttributes* e) {
             AggregateRaw result;
             return t.d_top.field("ch").aggregateRaw().makeSelectionByIndex(&result, e, -2);
         },
         int(0x80000008u),
         "Invalid selection index -2 in CHOICE \"C\" passed to makeSelectionByIndex"},
        {"select index 3 of a choice-array item",
         [](AggregateArraysTest& t, ErrorAttributes* e) {
             Aggregate items = t.d_top.field("chp");
             // An item has to exist before it can be asked to select. The expected text then names
             // the item's own type, CHOICE_ARRAY_ITEM, and not CHOICE.
             insert(items, 0, 1);
             AggregateRaw result;
             return items[0].aggregateRaw().makeSelectionByIndex(&result, e, 3);
         },
         int(0x80000008u),
         "Invalid selection index 3 in CHOICE_ARRAY_ITEM \"C\" passed to makeSelectionByIndex"},
        {"select by index in a LIST",
         [](AggregateArraysTest& t, ErrorAttributes* e) {
             AggregateRaw result;
             // P holds two unnamed choices, and selecting by name does find its way into them.
             // Selecting by index has no name to search for and refuses the LIST.
             return t.d_top.field("p").aggregateRaw().makeSelectionByIndex(&result, e, 0);
         },
         int(0x80000004u), "makeSelection called on aggregate of type LIST"},
        {"the single choice of two anonymous choices",
         [](AggregateArraysTest& t, ErrorAttributes* e) {
             AggregateRaw result;
             // The last argument is the method name that goes into the text when there is no
             // choice to find, as in the next case. Here the ambiguity is met first, and its text
             // does not use the name.
             return t.d_top.field("p").aggregateRaw().findSingleChoice(&result, e, "makeSelection");
         },
         int(0x8000000Eu),
         "Called anonymousField for  \"P\" that contains ambiguous anonymous fields"},
        {"the single choice of a record without anonymous fields",
         [](AggregateArraysTest& t, ErrorAttributes* e) {
             AggregateRaw result;
             return t.d_top.aggregateRaw().findSingleChoice(&result, e, "makeSelection");
         },
         int(0x80000004u), "Called makeSelection on non-choice object of type LIST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case needs an empty Top. With the values of the first case left in place, the
        // second would insert 2 items before the 3 old ones, and its text would report length 5
        // instead of 2.
        d_top = Aggregate(d_schema, "Top");
        ErrorAttributes error;
        const int rc = c.run(*this, &error);
        // Only tested for being nonzero, since the exact code is checked in the error. Return
        // value and stored code need not be equal, as the insertion below shows.
        EXPECT_NE(rc, 0);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.description(), c.text);
    }

    // Insertion into a value that is not an array answers -1.
    ErrorAttributes error;
    // The one call here whose return value, -1, differs from the code it stores; the reason for
    // the failure has to be taken from the error.
    EXPECT_EQ(d_top.field("i").aggregateRaw().insertItems(&error, 0, 1), -1);
    EXPECT_EQ(error.code(), int(0x80000005u));
    EXPECT_EQ(error.description(), "Attempt to insert items into non-array aggregate of type INT");
}

TEST_F(AggregateArraysTest, Length)
{
    // length() has no separate error argument. Failure comes back in place of the length, as a
    // negative int that no real length can equal.
    constexpr int arrayNeeded = int(0x80000005u);
    EXPECT_EQ(d_top.field("ch").aggregateRaw().length(), arrayNeeded);
    EXPECT_EQ(d_top.field("i").aggregateRaw().length(), arrayNeeded);
    EXPECT_EQ(d_top.field("da").aggregateRaw().length(), arrayNeeded);
    EXPECT_EQ(Aggregate().aggregateRaw().length(), arrayNeeded);
    // For a record the length is its number of columns, even though a LIST is refused as an array
    // when items are removed.
    EXPECT_EQ(d_top.aggregateRaw().length(), 19);  // Top's columns
    EXPECT_EQ(table("plain", 4).aggregateRaw().length(), 4);
    // The helper inserts again, so the table now has 8 rows. Index 2 picks one of them, and the
    // length of a row is its column count, not the number of rows.
    EXPECT_EQ(table("plain", 4)[2].aggregateRaw().length(), 3);  // a row of R
    EXPECT_EQ(intArray("ia", {1, 2}).aggregateRaw().length(), 2);
}

TEST_F(AggregateArraysTest, ScalarArrayInsertion)
{
    Aggregate array = d_top.field("ia");  // null, default value -1
    ASSERT_TRUE(array.isNull());
    // In an empty array 0 is the only index at its end, so 1 lies beyond it.
    EXPECT_EQ(insert(array, 1, 2), int(0x80000009u));
    EXPECT_TRUE(array.isNull()) << "a failed insertion leaves a null array null";
    EXPECT_EQ(insert(array, 0, 3), 0);
    EXPECT_FALSE(array.isNull());
    EXPECT_EQ(intsOf(array), (std::vector<int>{-1, -1, -1}));

    for (int i = 0; i < 3; ++i) {
        setInt(array[i], 10 + i);
    }
    EXPECT_EQ(insert(array, 3, 2), 0);  // at the length: appended
    EXPECT_EQ(intsOf(array), (std::vector<int>{10, 11, 12, -1, -1}));
    // The array had 5 items and gets a sixth at its end. The next call inserts before 11, which
    // gives the 7 values compared below.
    EXPECT_EQ(insert(array, -7, 1), 0);  // a negative index appends
    EXPECT_EQ(insert(array, 1, 1), 0);
    EXPECT_EQ(intsOf(array), (std::vector<int>{10, -1, 11, 12, -1, -1, -1}));
    for (int count : {0, -4}) {
        // The count is looked at first: with nothing to insert, even index 99 passes unchecked.
        EXPECT_EQ(insert(array, 99, count), 0) << "a count of " << count << " does nothing";
    }
    EXPECT_EQ(insert(array, 0, k_INT_MAX), int(0x80000009u)) << "the length would overflow";
    // Still 7, so the refused insertion has not changed the array.
    EXPECT_EQ(array.aggregateRaw().length(), 7);

    // Without a default value the fill is the unset INT.
    Aggregate c = table("plain", 1).field({0, "c"});
    EXPECT_EQ(insert(c, 0, 2), 0);
    EXPECT_EQ(intsOf(c), (std::vector<int>{k_UNSET_INT, k_UNSET_INT}));

    // A null array becomes non-null even when nothing is inserted.
    Aggregate ib = d_top.field("ib");
    ASSERT_TRUE(ib.isNull());
    // The call adds no item but does clear the null flag, so null and empty are different states.
    EXPECT_EQ(insert(ib, 0, 0), 0);
    EXPECT_FALSE(ib.isNull());
}

// New rows of a table whose field is exactly NILLABLE stay null; any other
// mode gives them the record's deep initialisation.
TEST_F(AggregateArraysTest, NewTableRows)
{
    const struct {
        const char* field;
        bool rowsNull;
    } cases[] = {{"rows", true}, {"plain", false}, {"mixed", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        Aggregate rows = table(c.field, 2);
        EXPECT_FALSE(rows.isNull());
        EXPECT_EQ(rows.aggregateRaw().length(), 2);
        // Gives access to the row bits without going through operator[].
        const Table& data = *static_cast<const Table*>(rows.aggregateRaw().data());
        for (int r = 0; r < 2; ++r) {
            // Read before rows[r] on the next line, because reaching a row of a table that is not
            // nillable makes it non-null and would hide a row that was wrongly inserted as null.
            EXPECT_EQ(data.elementRef(r).isNull(), c.rowsNull);
            EXPECT_EQ(rows[r].isNull(), c.rowsNull);
        }
        if (!c.rowsNull) {
            // The default value of column a is there without anything having been set; b has no
            // default and stays null.
            EXPECT_EQ(rows.field({1, "a"}).asInt(), 5);
            EXPECT_FALSE(rows.field({1, "a"}).isNull());
            EXPECT_TRUE(rows.field({1, "b"}).isNull());
        }
    }
}

// Reaching a row of a nillable table leaves it null unless asked to make it
// non-null; reaching a row of any other table makes it non-null. Items of
// choice arrays alike.
TEST_F(AggregateArraysTest, ItemAccessAndNullRows)
{
    const struct {
        const char* field;
        bool nillable;
    } cases[] = {{"rows", true}, {"plain", false}, {"mixed", false}, {"chs", true}, {"chp", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        Aggregate array = d_top.field(c.field);
        ASSERT_EQ(insert(array, 0, 1), 0);
        // Puts the item into a known null state first, as new rows of "plain" and "mixed" start
        // out non-null.
        array[0].makeNull();
        // Refers to the bit inside the array, so it shows the state at the moment it is asked.
        // Looking through array[0] instead would change what is being checked.
        const ConstElementRef bit =
            array.dataType() == ElemType::TABLE
                ? static_cast<const Table*>(array.aggregateRaw().data())->elementRef(0)
                : static_cast<const ChoiceArray*>(array.aggregateRaw().data())->elementRef(0);
        Aggregate item = array[0];
        EXPECT_FALSE(item.isError());
        // For "rows" and "chs" the bit is still set after the access; for the other three the
        // access has cleared it.
        EXPECT_EQ(bit.isNull(), c.nillable) << "through operator[]";
        // The leading true asks for each item on the way to be made non-null, which overrides the
        // nillable mode.
        item = array.field(true, {0});
        EXPECT_FALSE(bit.isNull()) << "through field with make-non-null";
    }

    // A choice-array item is null by its header until something is
    // selected in it.
    Aggregate items = table("chp", 1);
    Aggregate item = items[0];
    EXPECT_EQ(item.dataType(), ElemType::CHOICE_ARRAY_ITEM);
    EXPECT_EQ(item.recordDef(), d_schema->lookupRecord("C"));
    // Reaching the item has cleared the array's bit, since "chp" is not nillable, but its header
    // still says null and that is what isNull() answers.
    EXPECT_TRUE(item.isNull());
    AggregateRaw selection;
    ErrorAttributes error;
    ASSERT_EQ(item.aggregateRaw().makeSelection(&selection, &error, "x"), 0);
    EXPECT_FALSE(item.isNull());
    EXPECT_EQ(item.aggregateRaw().selectorIndex(), 0);
    // Selecting "x" fills it with the default value of that field, 7.
    EXPECT_EQ(selection.asInt(), 7);
}

TEST_F(AggregateArraysTest, TheItemOfATableOfOneUnnamedScalarIsThatScalar)
{
    Aggregate ones = table("ones", 2);
    // The record of this table has a single unnamed INT with default 9. Indexing passes through
    // the row to that INT, so the caller never handles a ROW.
    Aggregate item = ones[1];
    const RecordDef* one = d_schema->lookupRecord("One");
    EXPECT_EQ(item.dataType(), ElemType::INT);
    EXPECT_EQ(item.asInt(), 9);
    EXPECT_EQ(item.fieldDef(), &one->field(0));
    EXPECT_EQ(item.recordDef(), nullptr);
    // The row that was skipped is still known as the parent, by type and by address.
    EXPECT_EQ(item.aggregateRaw().parentType(), ElemType::ROW);
    EXPECT_EQ(item.aggregateRaw().parentData(),
              &static_cast<Table*>(ones.aggregateRaw().data())->row(1));
    setInt(item, 42);
    EXPECT_EQ(ones[1].asInt(), 42);
    // The write through the item has reached row 1 and left its neighbour alone.
    EXPECT_EQ(ones[0].asInt(), 9);
}

TEST_F(AggregateArraysTest, RemovalAndResize)
{
    Aggregate array = intArray("ia", {10, 11, 12, 13});
    // Takes out the items at 1 and 2, the values 11 and 12.
    EXPECT_EQ(remove(array, 1, 2), 0);
    EXPECT_EQ(intsOf(array), (std::vector<int>{10, 13}));
    EXPECT_NE(remove(array, 2, 1), 0);
    // The start is valid but the end is not: 0 + 3 exceeds the length of 2. Nothing is removed,
    // not even the two items that exist.
    EXPECT_NE(remove(array, 0, 3), 0);
    EXPECT_EQ(intsOf(array), (std::vector<int>{10, 13})) << "a failed removal changes nothing";
    // Index 2 equals the length, which is allowed as long as the count is 0.
    EXPECT_EQ(remove(array, 2, 0), 0);
    EXPECT_EQ(resize(array, 2), 0);
    EXPECT_EQ(intsOf(array), (std::vector<int>{10, 13}));
    // Growing appends the field's default value, -1, just as an insertion does.
    EXPECT_EQ(resize(array, 4), 0);
    EXPECT_EQ(intsOf(array), (std::vector<int>{10, 13, -1, -1}));
    EXPECT_EQ(resize(array, 1), 0);
    EXPECT_EQ(intsOf(array), (std::vector<int>{10}));
    EXPECT_NE(resize(array, std::numeric_limits<int>::min()), 0);
    EXPECT_EQ(intsOf(array), (std::vector<int>{10}));

    // Row bits move with the rows.
    Aggregate rows = table("rows", 3);  // nillable: the rows are null
    // Makes only row 1 non-null, so it can be told from its null neighbours once it has moved.
    rows.field(true, {1});
    setInt(rows.field({1, "a"}), 101);
    // The former row 1 is now row 0 and must have brought along both its bit and its 101, while
    // the null row behind it becomes row 1.
    EXPECT_EQ(remove(rows, 0, 1), 0);
    EXPECT_EQ(rows.aggregateRaw().length(), 2);
    EXPECT_FALSE(rows[0].isNull());
    EXPECT_EQ(rows.field({0, "a"}).asInt(), 101);
    EXPECT_TRUE(rows[1].isNull());
    EXPECT_EQ(resize(rows, 0), 0);
    EXPECT_EQ(rows.aggregateRaw().length(), 0);

    // Items of a choice array keep their selections as they move down.
    Aggregate items = table("chp", 3);
    AggregateRaw selection;
    ErrorAttributes error;
    // Gives the last of three items a selection and, in the next step, the value 77. After the
    // first two are removed both have to appear at index 0.
    ASSERT_EQ(items[2].aggregateRaw().makeSelectionByIndex(&selection, &error, 0), 0);
    setInt(Aggregate(items[2]).field(""), 77);
    EXPECT_EQ(remove(items, 0, 2), 0);
    EXPECT_EQ(items.aggregateRaw().length(), 1);
    EXPECT_EQ(items[0].aggregateRaw().selectorIndex(), 0);
    EXPECT_EQ(items[0].field("").asInt(), 77);
    EXPECT_EQ(resize(items, 3), 0);
    // The items added by growing have no selection, so their headers say null.
    EXPECT_TRUE(items[2].isNull());
}

// Every scalar array type reaches elements of the size its type has, and
// fills without a field with its zero value; DECIMAL64_ARRAY has no items.
TEST_F(AggregateArraysTest, EveryScalarArrayType)
{
    // A 64-bit value with a 32-bit offset: 16 bytes, or 12 where the
    // platform aligns 64-bit members to 4 (the 32-bit x86 build).
    struct WithOffset {
        std::int64_t value;
        std::int32_t offset;
    };
    // Taken from the struct by sizeof, so the expected size follows the platform's alignment
    // instead of being a fixed number.
    constexpr int withOffset = int(sizeof(WithOffset));
    const struct {
        int type;
        int elementSize;
    } cases[] = {
        {ElemType::CHAR_ARRAY, 1},
        {ElemType::BOOL_ARRAY, 1},
        {ElemType::SHORT_ARRAY, 2},
        {ElemType::INT_ARRAY, 4},
        {ElemType::FLOAT_ARRAY, 4},
        {ElemType::DATE_ARRAY, 4},
        {ElemType::INT64_ARRAY, 8},
        {ElemType::DOUBLE_ARRAY, 8},
        {ElemType::DATETIME_ARRAY, 8},
        {ElemType::TIME_ARRAY, 8},
        {ElemType::DATETZ_ARRAY, 8},
        {ElemType::DATETIMETZ_ARRAY, withOffset},
        {ElemType::TIMETZ_ARRAY, withOffset},
        {ElemType::STRING_ARRAY, int(sizeof(ValueString))},
    };
    testing_support::CountingAllocator allocator;
    for (const auto& c : cases) {
        SCOPED_TRACE(ElemType::nameOf(c.type));
        const auto* descriptor = foundation::selfdesc::descriptorFor(c.type);
        // Raw, aligned room in which the descriptor builds the array itself; the check below makes
        // sure that the type fits.
        alignas(16) unsigned char storage[64];
        ASSERT_LE(descriptor->size, int(sizeof storage));
        // Pairs with destroy() at the end of the round. The storage is a byte array, so no
        // destructor would run on its own and the allocator would still show memory in use.
        descriptor->constructNull(storage, foundation::selfdesc::DIRECT, &allocator);
        std::uint32_t nullFlag = 0;
        // There is no schema, record or field behind this view, so the fill cannot come from a
        // field's default value.
        const AggregateRaw array(nullptr, nullptr, storage, c.type, &nullFlag);
        ErrorAttributes error;
        ASSERT_EQ(array.insertItems(&error, 0, 3), 0);
        EXPECT_EQ(array.length(), 3);
        // Two copies, because stepIntoArrayItem turns the view it is called on into the item,
        // while array is needed again for the removal.
        AggregateRaw first = array;
        AggregateRaw second = array;
        ASSERT_EQ(first.stepIntoArrayItem(&error, 0, false), 0);
        ASSERT_EQ(second.stepIntoArrayItem(&error, 1, false), 0);
        EXPECT_EQ(first.dataType(), ElemType::fromArrayType(c.type));
        // The distance in bytes between neighbouring items is the element size; for an INT_ARRAY
        // it must be 4.
        EXPECT_EQ(static_cast<char*>(second.data()) - static_cast<char*>(first.data()),
                  c.elementSize);
        EXPECT_FALSE(first.isNull());
        // Numbers and BOOL fill with 0; strings and calendar values with
        // their unset values ("", 0001-01-01, 24:00:00.000000, offset 0).
        const int base = ElemType::fromArrayType(c.type);
        // Relies on the numeric order of the type constants, with DOUBLE the highest of the number
        // types tested here; BOOL is named separately.
        if (base <= ElemType::DOUBLE || base == ElemType::BOOL) {
            const std::vector<unsigned char> zeros(std::size_t(c.elementSize), 0);
            EXPECT_EQ(std::memcmp(first.data(), zeros.data(), zeros.size()), 0);
        }
        else {
            EXPECT_TRUE(foundation::selfdesc::descriptorFor(base)->isNullValue(first.data()));
        }
        ASSERT_EQ(array.removeItems(&error, 0, 3), 0);
        EXPECT_EQ(array.length(), 0);
        descriptor->destroy(storage);
    }
    EXPECT_EQ(allocator.outstanding(), 0u);

    alignas(16) unsigned char storage[64];
    const auto* decimals = foundation::selfdesc::descriptorFor(ElemType::DECIMAL64_ARRAY);
    decimals->constructNull(storage, foundation::selfdesc::DIRECT, nullptr);
    std::uint32_t nullFlag = 0;
    AggregateRaw array(nullptr, nullptr, storage, ElemType::DECIMAL64_ARRAY, &nullFlag);
    ErrorAttributes error;
    EXPECT_EQ(array.insertItems(&error, 0, 1), int(0x80000009u));
    // Refused even with a count of 0, which an INT_ARRAY accepts: the type fails before the range
    // is considered.
    EXPECT_EQ(array.removeItems(&error, 0, 0), int(0x80000009u));
    EXPECT_EQ(array.resize(&error, 1), int(0x80000009u));
    EXPECT_EQ(array.stepIntoArrayItem(&error, 0, false), int(0x80000009u));
    decimals->destroy(storage);
}

// Strings are inserted in place with the field's default value and keep
// the array's allocator.
TEST_F(AggregateArraysTest, StringArrays)
{
    auto schema = std::make_shared<Schema>();
    FieldSpec names(ElemType::STRING_ARRAY);
    const ValueString fill("dflt");
    // Gives the field its default value, the text that inserted strings have to show.
    names.defaultValueRef().replaceValue(
        ConstElementRef(&fill, foundation::selfdesc::descriptorFor(ElemType::STRING)));
    schema->createRecord("W")->appendField(names, nullptr, "names");

    testing_support::CountingAllocator allocator;
    {
        // The block ends the life of both handles before the allocator is checked, so the tree
        // must have been freed by then.
        Aggregate w(schema, "W", ElemType::VOID, &allocator);
        Aggregate array = w.field("names");
        ASSERT_EQ(insert(array, 0, 2), 0);
        *static_cast<ValueString*>(array[0].aggregateRaw().data()) = "first";
        *static_cast<ValueString*>(array[1].aggregateRaw().data()) = "second";
        // Goes in between the two strings set above, so "second" has to move from index 1 to 3
        // with its text intact.
        ASSERT_EQ(insert(array, 1, 2), 0);
        const auto textsOf = [&] {
            std::vector<std::string> texts;
            for (const ValueString& text :
                 *static_cast<const StringArray*>(array.aggregateRaw().data())) {
                texts.emplace_back(text.view());
                // Checked for each string, so a moved or newly filled one that uses a different
                // allocator is noticed.
                EXPECT_EQ(text.allocator(), &allocator);
            }
            return texts;
        };
        EXPECT_EQ(textsOf(), (std::vector<std::string>{"first", "dflt", "dflt", "second"}));
        ASSERT_EQ(remove(array, 0, 2), 0);
        EXPECT_EQ(textsOf(), (std::vector<std::string>{"dflt", "second"}));
    }
    // Covers the removed strings as well as those still in the array when the handles went.
    EXPECT_EQ(allocator.outstanding(), 0u);
}

TEST_F(AggregateArraysTest, Selections)
{
    Aggregate choice = d_top.field("ch");
    AggregateRaw result;
    ErrorAttributes error;
    const AggregateRaw& raw = choice.aggregateRaw();

    ASSERT_EQ(raw.makeSelection(&result, &error, "x"), 0);
    EXPECT_EQ(raw.selectorIndex(), 0);
    EXPECT_EQ(result.dataType(), ElemType::INT);
    EXPECT_FALSE(result.isNull());
    EXPECT_EQ(result.asInt(), 7) << "the field's default value";

    // Replaces the selection made before: x gives way to z, whose LIST arrives with R's columns
    // and defaults.
    ASSERT_EQ(raw.makeSelection(&result, &error, "z"), 0);
    EXPECT_EQ(result.dataType(), ElemType::LIST);
    EXPECT_EQ(result.recordDef(), d_schema->lookupRecord("R"));
    EXPECT_FALSE(result.isNull());
    EXPECT_EQ(choice.field({"z", "a"}).asInt(), 5) << "deep initialisation";

    // An empty name clears the selection. The selector goes to -1 and the result is an empty view,
    // not an error.
    ASSERT_EQ(raw.makeSelection(&result, &error, ""), 0);
    EXPECT_EQ(raw.selectorIndex(), -1);
    EXPECT_EQ(result.dataType(), ElemType::VOID);
    EXPECT_FALSE(result.isError());

    // A null choice is null again after a refused selection.
    choice.makeNull();
    ASSERT_TRUE(choice.isNull());
    // Index 5 does not exist in C. The choice must not end up non-null without a selection, so its
    // null state is the same before and after.
    EXPECT_NE(raw.makeSelectionByIndex(&result, &error, 5), 0);
    EXPECT_TRUE(choice.isNull());
    ASSERT_EQ(raw.makeSelectionByIndex(&result, &error, 1), 0);
    EXPECT_FALSE(choice.isNull());
    EXPECT_EQ(result.dataType(), ElemType::STRING);
    EXPECT_FALSE(result.isNull());

    // Through anonymous fields: an unnamed LIST, then an unnamed CHOICE.
    Aggregate sv = d_top.field("sv");
    ASSERT_EQ(sv.aggregateRaw().makeSelection(&result, &error, "y"), 0);
    EXPECT_EQ(result.dataType(), ElemType::STRING);
    // Asked of the LIST itself, selectorIndex() looks down through the unnamed fields to the one
    // choice there and answers its selection.
    EXPECT_EQ(sv.aggregateRaw().selectorIndex(), 1);
    // The second of two anonymous choices.
    Aggregate p = d_top.field("p");
    // The name is searched in both choices of P and found in the second, so the caller need not
    // know which one holds it.
    ASSERT_EQ(p.aggregateRaw().makeSelection(&result, &error, "v"), 0);
    AggregateRaw second;
    ASSERT_EQ(p.aggregateRaw().anonymousField(&second, &error, 1), 0);
    EXPECT_EQ(second.selectorIndex(), 1);
    // P has two choices and therefore no single selection to report. The code comes back where an
    // index would be, so test for a negative value first.
    EXPECT_EQ(p.aggregateRaw().selectorIndex(), int(0x8000000Eu));

    EXPECT_EQ(d_top.field("i").aggregateRaw().selectorIndex(), int(0x80000004u));
    EXPECT_EQ(d_top.field("nope").aggregateRaw().selectorIndex(), int(0x80000006u))
        << "an error aggregate answers its code";
}

// In records that hold each other through unnamed fields, the selection
// follows the path found at the starting record and ends there.
TEST_F(AggregateArraysTest, SelectionInCyclicRecords)
{
    // Both records take part in the same cycle, so the test runs once from each side. The second
    // member names the choice that holds "target" as seen from that side.
    const struct {
        const char* record;
        const char* choice;
    } cases[] = {{"CycleA", "K"}, {"CycleB", "K2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        Aggregate start(d_schema, c.record);
        AggregateRaw result;
        ErrorAttributes error;
        // No LIST is filled and nothing is selected by hand beforehand. This one call has to
        // prepare whatever lies on the way down to "target".
        ASSERT_EQ(start.aggregateRaw().makeSelection(&result, &error, "target"), 0)
            << error.description();
        EXPECT_EQ(result.dataType(), ElemType::INT);
        EXPECT_EQ(result.parentType(), ElemType::CHOICE);
        // The selection lies in the other record's choice, one level down.
        AggregateRaw other;
        AggregateRaw choice;
        // Unnamed field 0 leads to the other record, and unnamed field 1 of that one is its
        // choice. From CycleA the choice is K, from CycleB it is K2.
        ASSERT_EQ(start.aggregateRaw().anonymousField(&other, &error, 0), 0);
        ASSERT_EQ(other.anonymousField(&choice, &error, 1), 0);
        EXPECT_EQ(choice.recordDef(), d_schema->lookupRecord(c.choice));
        EXPECT_EQ(choice.selectorIndex(), 0);
        // The result must be the selected value inside that very choice. The same type found
        // elsewhere in the cycle would have a different address.
        EXPECT_EQ(result.data(), static_cast<foundation::selfdesc::Choice*>(choice.data())
                                     ->header()
                                     .selectionPointer());
    }
}

}  // namespace
}  // namespace qvlink::aggregateArraysTest
