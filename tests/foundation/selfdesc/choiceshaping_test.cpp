/*
 * Tests values that hold one of several types chosen at run time, singly and in arrays, and the
 * building of lists from record definitions. The choice tests first fix the permitted types with
 * resetTypes, then pick one by its index with makeSelection and check selector, nullness, value
 * and storage. Where an allocator is tracked, the objects live in an inner scope, so their
 * destructors have run before outstanding() is compared with zero. The shaping tests build a
 * schema first, then check which nested fields are filled in and which stay null.
 */
#include "foundation/selfdesc/choice.h"
#include "foundation/selfdesc/recordshaping.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <vector>

#include "foundation/memory/sequentialallocator.h"
#include "foundation/selfdesc/elemtype.h"
#include "tests/foundation/selfdesc/failingallocator.h"

namespace qvlink::choiceShapingTest {
namespace {

using foundation::selfdesc::Choice;
using foundation::selfdesc::ChoiceArray;
using foundation::selfdesc::ChoiceHeader;
using foundation::selfdesc::descriptorFor;
using foundation::selfdesc::ElemType;
using foundation::selfdesc::FieldSpec;
using foundation::selfdesc::List;
using foundation::selfdesc::RecordDef;
using foundation::selfdesc::RecordShaping;
using foundation::selfdesc::Schema;
using foundation::selfdesc::Table;
using foundation::selfdesc::ValueString;
using qvlink::selfdescTesting::FailingAllocator;

// The first type whose values exceed a choice's 64-byte storage in this
// build (sizes differ between builds).
int largeType()
{
    // The order matters when several types are too big: the first one listed wins.
    for (int type : {ElemType::TABLE, ElemType::CHOICE, ElemType::CHOICE_ARRAY, ElemType::LIST}) {
        if (descriptorFor(type)->size > ChoiceHeader::k_STORAGE_SIZE) {
            return type;
        }
    }
    // Means that no candidate exceeds the storage. It cannot be used as a type, so a caller has to
    // rule it out before passing the result to resetTypes.
    return -1;
}

// Takes one choice through unselected, inline, null, block-held and copied states. The numbers
// given to makeSelection are positions in the types array, not ElemType values, so 0 and 1 are two
// distinct selections that are both INT.
TEST(ChoiceTest, SelectionsInStorageAndInBlocks)
{
    testing_support::CountingAllocator counting;
    {
        Choice choice(&counting);
        const int types[] = {ElemType::INT, ElemType::INT, ElemType::STRING, largeType()};
        ASSERT_NE(types[3], -1);
        choice.resetTypes(types, 4);
        ChoiceHeader& header = choice.header();
        EXPECT_EQ(header.selector(), -1);
        EXPECT_TRUE(header.isNull());
        EXPECT_EQ(header.selectionPointer(), nullptr);

        const std::int32_t five = 5;
        void* first = header.makeSelection(0, &five);
        EXPECT_FALSE(header.isNull());
        EXPECT_EQ(*static_cast<std::int32_t*>(first), 5);
        // Without a value the selection starts as its type's null, which for INT is the smallest
        // 32-bit integer. The selector still moves to 1, so a null choice is not the same as an
        // unselected one, whose selector is -1.
        void* second = header.makeSelection(1);
        EXPECT_EQ(second, first);  // the same storage
        EXPECT_EQ(*static_cast<std::int32_t*>(second), std::numeric_limits<std::int32_t>::min());
        EXPECT_TRUE(header.isNull());
        EXPECT_TRUE(header.selectionRef().isNull());
        EXPECT_EQ(header.selector(), 1);

        // A large selection lives in a block, freed on a switch to INT.
        const std::size_t before = counting.outstanding();
        void* large = header.makeSelection(3);
        EXPECT_TRUE(header.isInBlock());
        EXPECT_TRUE(counting.owns(large, std::uint64_t(descriptorFor(types[3])->size)));
        EXPECT_GT(counting.outstanding(), before);
        header.makeSelection(0, &five);
        EXPECT_FALSE(header.isInBlock());
        EXPECT_EQ(counting.outstanding(), before);

        // Strings, copies and equality.
        const ValueString text("a selected string", &counting);
        header.makeSelection(2, &text);
        Choice copy(choice, foundation::selfdesc::DIRECT, &counting);
        EXPECT_TRUE(copy.isEqual(choice));
        EXPECT_EQ(static_cast<const ValueString*>(copy.header().selectionPointer())->view(), text.view());
        // The selector stays 2 but the string becomes null, so equality has to look at the value
        // and not just at which type is selected.
        copy.header().makeSelection(2);
        EXPECT_FALSE(copy.isEqual(choice));
        copy = choice;
        EXPECT_TRUE(copy.isEqual(choice));

        choice.setToNull();
        EXPECT_TRUE(choice.isNullValue());
        EXPECT_TRUE(Choice().isNullValue());
    }
    EXPECT_EQ(counting.outstanding(), 0u);
}

// Bit 0 of a choice's mode must not reach the list selected inside it, while the other bits must:
// mode 1 gives the list 0, and mode 3 gives it 2. The list also has to use the choice's effective
// allocator rather than one of its own.
TEST(ChoiceTest, SelectionModeClearsTheOwnedAllocatorBit)
{
    testing_support::CountingAllocator counting;
    for (int mode : {1, 3}) {
        Choice choice(mode, &counting);
        const int types[] = {ElemType::LIST};
        choice.resetTypes(types, 1);
        const auto* list = static_cast<const List*>(choice.header().makeSelection(0));
        EXPECT_EQ(list->mode(), mode & ~1);
        EXPECT_EQ(list->effectiveAllocator(), choice.effectiveAllocator());
    }
    EXPECT_EQ(counting.outstanding(), 0u);
}

// Replacing a selection has to obtain everything that can throw before it gives up the current
// value. Index 1 needs memory to copy the array's content, and index 2 needs a block because the
// type exceeds the inline storage.
TEST(ChoiceTest, ThrowingSelectionKeepsTheOldOne)
{
    FailingAllocator failing;
    {
        Choice choice(&failing);
        const int types[] = {ElemType::STRING, ElemType::STRING_ARRAY, largeType()};
        choice.resetTypes(types, 3);
        const ValueString old("the old selection", &failing);
        choice.header().makeSelection(0, &old);
        foundation::selfdesc::StringArray array(&failing);
        array.push_back(ValueString("x"));
        Table table(&failing);
        // These are indexes into types. The old string is checked after each failure, so the
        // second attempt also starts from an intact selection 0.
        for (int type : {1, 2}) {
            failing.failAfter(0);
            // Both arms are cast to const void* because pointers to StringArray and Table have no
            // common type for the conditional operator.
            EXPECT_THROW(choice.header().makeSelection(type, type == 1 ? static_cast<const void*>(&array)
                                                                       : static_cast<const void*>(&table)),
                         std::bad_alloc);
            failing.failAfter(-1);
            EXPECT_EQ(choice.header().selector(), 0);
            EXPECT_FALSE(choice.header().isNull());
            EXPECT_EQ(static_cast<const ValueString*>(choice.header().selectionPointer())->view(), old.view());
        }
    }
    EXPECT_EQ(failing.outstanding(), 0u);
}

// An array item has a selector and a null bit, and the two can disagree: an item may have a type
// selected and still be null. Copying, removal and comparison must therefore carry both.
TEST(ChoiceArrayTest, ItemsBitsAndCopies)
{
    testing_support::CountingAllocator counting;
    {
        ChoiceArray array(&counting);
        const int types[] = {ElemType::INT, ElemType::DOUBLE, ElemType::STRING};
        array.resetTypes(types, 3);
        array.insertNullItems(0, 3);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(array.item(i).selector(), -1);
            EXPECT_TRUE(array.elementRef(i).isNull());
        }
        // Asks the item's own descriptor about the data, so the value itself has to read as null
        // and not just the reference to it.
        EXPECT_TRUE(array.elementRef(1).descriptor()->isNullValue(array.elementRef(1).data()));

        // Item 0: selector 2 with the null flag set.
        array.item(0).makeSelection(2);
        ChoiceArray copy(array, foundation::selfdesc::DIRECT, &counting);
        EXPECT_EQ(copy.item(0).selector(), 2);
        EXPECT_TRUE(copy.item(0).isNull());
        EXPECT_TRUE(copy.isEqual(array));

        // Removal moves later items and bits down.
        const ValueString text("third item's string value", &counting);
        array.item(2).makeSelection(2, &text);
        array.elementRef(2).makeNonNull();
        // Old item 2 becomes item 0 with its string and its non-null state. The whole first word
        // of bits must then be zero, so nothing may linger from the two null items or in the
        // vacated positions.
        array.removeItems(0, 2);
        ASSERT_EQ(array.numItems(), 1);
        EXPECT_FALSE(array.elementRef(0).isNull());
        EXPECT_EQ(static_cast<const ValueString*>(array.item(0).selectionPointer())->view(), text.view());
        EXPECT_EQ(array.itemBits()[0], 0u);

        // Same items and nullness compare equal whatever they held before.
        ChoiceArray a(&counting), b(&counting);
        a.resetTypes(types, 3);
        b.resetTypes(types, 3);
        a.insertNullItems(0, 2);
        b.insertNullItems(0, 2);
        const double d = 2.5;
        a.item(1).makeSelection(1, &d);
        // Item 1 goes back to unselected after holding 2.5, while b's item 1 never held anything.
        // Bytes left over from the double must not influence the comparison.
        a.item(1).reset();
        EXPECT_TRUE(a.isEqual(b));

        array.setToNull();
        EXPECT_TRUE(array.isNullValue());
    }
    EXPECT_EQ(counting.outstanding(), 0u);
}

// Applies random insertions and removals to the array and to two plain vectors, then compares them
// in full after each step. In the model, true means null and -1 means unselected. The fixed seed
// makes a failing step repeatable.
TEST(ChoiceArrayTest, ItemBitsFollowAModel)
{
    std::mt19937 random(31);
    ChoiceArray array;
    const int types[] = {ElemType::INT};
    array.resetTypes(types, 1);
    std::vector<bool> model;
    std::vector<int> selectors;
    for (int step = 0; step < 300; ++step) {
        const int n = array.numItems();
        // The test for n > 0 comes first, so an empty array goes to insertion and the modulo by n
        // below never divides by zero.
        if (n > 0 && random() % 3 == 0) {
            const int index = int(random() % unsigned(n));
            // Limits the run to the items that exist: with n = 10 and index = 7, min(3, 40) is 3,
            // so count is 1 to 3.
            const int count = 1 + int(random() % unsigned(std::min(n - index, 40)));
            array.removeItems(index, count);
            model.erase(model.begin() + index, model.begin() + index + count);
            selectors.erase(selectors.begin() + index, selectors.begin() + index + count);
        } else {
            // Using n + 1 lets index equal n, so insertion at the end is covered too.
            const int index = int(random() % unsigned(n + 1));
            const int count = 1 + int(random() % 40);
            array.insertNullItems(index, count);
            model.insert(model.begin() + index, std::size_t(count), true);
            selectors.insert(selectors.begin() + index, std::size_t(count), -1);
            // About half of the insertions give a value to the first new item; the other count - 1
            // items stay null, which puts non-null bits between null ones for later shifts to
            // move.
            if (random() % 2) {
                const std::int32_t value = step;
                array.item(index).makeSelection(0, &value);
                array.elementRef(index).makeNonNull();
                model[std::size_t(index)] = false;
                selectors[std::size_t(index)] = 0;
            }
        }
        ASSERT_EQ(array.numItems(), int(model.size()));
        for (int i = 0; i < array.numItems(); ++i) {
            ASSERT_EQ(array.elementRef(i).isNull(), model[std::size_t(i)]) << step << " " << i;
            ASSERT_EQ(array.item(i).selector(), selectors[std::size_t(i)]);
        }
    }
}

// Assignment must be all or nothing. Each loop lets one more allocation succeed before the
// failure, so every point where the copy can run out of memory is hit in turn, until the copy
// completes and the loop breaks.
TEST(ChoiceFailureTest, FailedCopiesLeaveTheDestinationUnchanged)
{
    FailingAllocator failing;
    {
        const int types[] = {ElemType::STRING, ElemType::INT, largeType()};
        Choice choice(&failing), source(&failing);
        choice.resetTypes(types, 3);
        source.resetTypes(types, 3);
        const ValueString text("destination text", &failing), other("source text value", &failing);
        choice.header().makeSelection(0, &text);
        source.header().makeSelection(2);
        // Copied before any failure is armed, as the reference for the destination's state. Since
        // each failed attempt must match it, the next attempt can reuse the same destination.
        const Choice saved(choice, 0, &failing);
        for (int failAt = 0;; ++failAt) {
            failing.failAfter(failAt);
            try {
                choice = source;
            } catch (const std::bad_alloc&) {
                failing.failAfter(-1);
                EXPECT_TRUE(choice.isEqual(saved));
                continue;
            }
            failing.failAfter(-1);
            EXPECT_TRUE(choice.isEqual(source));
            break;
        }

        ChoiceArray array(&failing), arraySource(&failing);
        array.resetTypes(types, 3);
        // The source has two permitted types against the destination's three, and 40 items against
        // 2, so a failed assignment must preserve the type list and the item count as well as the
        // values.
        arraySource.resetTypes(types, 2);
        array.insertNullItems(0, 2);
        array.item(1).makeSelection(0, &text);
        arraySource.insertNullItems(0, 40);
        // Selects a string in items 0, 3, 6 and so on up to 39, 14 in all, leaving unselected
        // items between them.
        for (int i = 0; i < 40; i += 3) {
            arraySource.item(i).makeSelection(0, &other);
        }
        const ChoiceArray arraySaved(array, 0, &failing);
        for (int failAt = 0;; ++failAt) {
            failing.failAfter(failAt);
            try {
                array = arraySource;
            } catch (const std::bad_alloc&) {
                failing.failAfter(-1);
                EXPECT_TRUE(array.isEqual(arraySaved));
                continue;
            }
            failing.failAfter(-1);
            EXPECT_TRUE(array.isEqual(arraySource));
            break;
        }
    }
    EXPECT_EQ(failing.outstanding(), 0u);
}

// Builds the schema anew for each test. The tests address the fields of top by position, so the
// order of the appendField calls matters: plain is 0, five 1, leaf 2, optionalLeaf 3, rows 4,
// option 5, optionList 6 and self 7. A new field belongs at the end, or the indexes must change
// with it.
class ShapingTest : public ::testing::Test {
  protected:
    ShapingTest()
    {
        FieldSpec integer(ElemType::INT);
        leaf = schema.createRecord("Leaf");
        leaf->appendField(integer, nullptr, "value");
        options = schema.createRecord("Options", RecordDef::CHOICE);
        options->appendField(integer, nullptr, "number");
        options->appendField(FieldSpec(ElemType::STRING), nullptr, "text");

        top = schema.createRecord("Top");
        top->appendField(integer, nullptr, "plain");
        FieldSpec withDefault(ElemType::INT);
        const std::int32_t five = 5;
        withDefault.defaultValueRef().replaceValue(
            foundation::selfdesc::ConstElementRef(&five, descriptorFor(ElemType::INT)));
        top->appendField(withDefault, nullptr, "five");
        FieldSpec list(ElemType::LIST);
        top->appendField(list, leaf, "leaf");
        FieldSpec nullableList(ElemType::LIST);
        // Adds the flag to those the spec already has. Nullability is the only difference from the
        // "leaf" field, so it alone decides that deep shaping leaves this list null.
        nullableList.setFlags(nullableList.flags() | FieldSpec::k_NULLABLE);
        top->appendField(nullableList, leaf, "optionalLeaf");
        top->appendField(FieldSpec(ElemType::TABLE), leaf, "rows");
        top->appendField(FieldSpec(ElemType::CHOICE), options, "option");
        top->appendField(FieldSpec(ElemType::CHOICE_ARRAY), options, "optionList");
        top->appendField(list, top, "self");  // made nullable
    }

    // The record pointers below are obtained from this schema and are not deleted by the fixture.
    Schema schema;
    RecordDef* leaf;
    RecordDef* options;
    RecordDef* top;
};

// Shallow shaping applies defaults to the scalar columns and leaves every nested column null; deep
// shaping also builds the nested values that are not nullable.
TEST_F(ShapingTest, ShallowAndDeep)
{
    List list;
    RecordShaping::setListTypes(list, *top);
    ASSERT_EQ(list.numColumns(), top->numFields());
    // The list needs its columns from setListTypes before its row can be shaped. Field 0 has no
    // default and becomes the INT null, while field 1 becomes 5.
    RecordShaping::shapeRowShallow(list.row(), *top);
    EXPECT_TRUE(list.elementRef(0).isNull());
    EXPECT_EQ(*static_cast<std::int32_t*>(list.elementRef(0).data()), std::numeric_limits<std::int32_t>::min());
    EXPECT_FALSE(list.elementRef(1).isNull());
    EXPECT_EQ(*static_cast<std::int32_t*>(list.elementRef(1).data()), 5);
    for (int i = 2; i < list.numColumns(); ++i) {
        EXPECT_TRUE(list.elementRef(i).isNull()) << i;
    }

    List deep;
    // Starts from an empty list with no setListTypes call, as deep shaping sets up the columns
    // itself, both here and in the nested lists.
    RecordShaping::shapeListDeep(deep, *top);
    EXPECT_EQ(*static_cast<std::int32_t*>(deep.elementRef(1).data()), 5);
    ASSERT_FALSE(deep.elementRef(2).isNull());
    const auto* leafList = static_cast<const List*>(deep.elementRef(2).data());
    EXPECT_EQ(leafList->numColumns(), 1);
    EXPECT_EQ(leafList->layout().entry(0).descriptor->type, ElemType::INT);
    EXPECT_TRUE(deep.elementRef(3).isNull());  // nullable
    // The reference being null is not enough: the list stored in the column must be in its null
    // state too.
    EXPECT_TRUE(static_cast<const List*>(deep.elementRef(3).data())->isNullValue());
    ASSERT_FALSE(deep.elementRef(4).isNull());
    EXPECT_EQ(static_cast<const Table*>(deep.elementRef(4).data())->numColumns(), 1);
    ASSERT_FALSE(deep.elementRef(5).isNull());
    // Two types, one for each field of Options. The choice array below gets the same two.
    EXPECT_EQ(static_cast<const Choice*>(deep.elementRef(5).data())->numTypes(), 2);
    ASSERT_FALSE(deep.elementRef(6).isNull());
    EXPECT_EQ(static_cast<const ChoiceArray*>(deep.elementRef(6).data())->numTypes(), 2);
    EXPECT_TRUE(deep.elementRef(7).isNull());  // its own record
}

// Non-nullable lists from A to B and back: shaping ends, the list nested
// deeper than the schema has records staying null.
TEST(ShapingCycleTest, MutualListsEnd)
{
    Schema schema;
    // Both records must exist before either gets its field, since each field refers to the other
    // record.
    RecordDef* a = schema.createRecord("A");
    RecordDef* b = schema.createRecord("B");
    FieldSpec list(ElemType::LIST);
    a->appendField(list, b, "b");
    b->appendField(list, a, "a");
    List root;
    RecordShaping::shapeListDeep(root, *a);
    int depth = 0;
    const List* current = &root;
    // Each level has a single column, so following element 0 visits the whole chain. With two
    // records, root leads to a list of B, then to a list of A whose own element is null, which
    // gives a depth of 2.
    while (!current->elementRef(0).isNull()) {
        current = static_cast<const List*>(current->elementRef(0).data());
        ++depth;
        // Bounds the walk, so shaping that nests too deeply fails here instead of being followed
        // to its end.
        ASSERT_LE(depth, 10);
    }
    EXPECT_EQ(depth, schema.numRecords());
}

}  // namespace
}  // namespace qvlink::choiceShapingTest
