/*
 * Checks that rows of typed columns keep their values, nullness bits and memory balance while
 * columns and rows are inserted, removed, copied and assigned. A layout gives a column's offset in
 * the row's data, an element reference reaches the value there, and a table adds nullness bits for
 * whole rows. Values are written through raw pointers, so clearing the nullness bit is a separate
 * step. Random edits are compared with std::vector models. The memory tests declare their
 * allocator outside the block holding the containers, so that what is still held can be counted
 * once they are gone.
 */
#include "foundation/selfdesc/list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "foundation/memory/multipoolallocator.h"
#include "foundation/memory/sequentialallocator.h"
#include "foundation/selfdesc/elemtype.h"
#include "tests/foundation/selfdesc/failingallocator.h"

namespace qvlink::rowContainersTest {
namespace {

using foundation::selfdesc::ElementRef;
using foundation::selfdesc::ElemType;
using foundation::selfdesc::List;
using foundation::selfdesc::RowLayout;
using foundation::selfdesc::Table;
using foundation::selfdesc::ValueString;
using qvlink::selfdescTesting::FailingAllocator;

// Offsets aligned, values not overlapping, all inside the data size.
void expectSoundLayout(const RowLayout& layout)
{
    // One counter per data byte. The post-increment below yields the count before this visit, so a
    // byte claimed by a second column reports 1 instead of 0.
    std::vector<char> used(std::size_t(layout.dataSize()), 0);
    for (int i = 0; i < layout.numColumns(); ++i) {
        const RowLayout::Entry& e = layout.entry(i);
        EXPECT_EQ(e.offset % e.descriptor->alignment, 0) << i;
        // This has to be fatal, because the loop below indexes the counters by these offsets and
        // would run past the vector. It leaves only this helper; the calling test carries on.
        ASSERT_LE(e.offset + e.descriptor->size, layout.dataSize()) << i;
        for (int b = e.offset; b < e.offset + e.descriptor->size; ++b) {
            EXPECT_EQ(used[std::size_t(b)]++, 0) << "overlap at column " << i;
        }
    }
}

// The column must be of type INT, since the cast is unchecked. Callers fetch the reference anew
// after an insertion or removal instead of keeping it.
std::int32_t& intAt(List& list, int column)
{
    return *static_cast<std::int32_t*>(list.elementRef(column).data());
}

// A layout built from all its types at once is packed by falling alignment, while the columns keep
// the order in which they were given.
TEST(RowLayoutTest, ComputeAndRepack)
{
    const int types[] = {ElemType::CHAR, ElemType::INT64, ElemType::SHORT, ElemType::INT};
    RowLayout layout(types, 4);
    // INT64 takes bytes 0 to 7, INT 8 to 11, SHORT 12 to 13 and CHAR byte 14. The columns come as
    // CHAR, INT64, SHORT, INT, which gives 14, 0, 12, 8.
    const int offsets[] = {14, 0, 12, 8};
    ASSERT_EQ(layout.numColumns(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(layout.entry(i).descriptor->type, types[i]);
        EXPECT_EQ(layout.entry(i).offset, offsets[i]);
    }
    // The size ends right after the CHAR at 14 and is not rounded up to the largest alignment.
    EXPECT_EQ(layout.dataSize(), 15);

    // A table copy keeps the offsets as they are.
    Table table(types, 4);
    Table copy(table);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(copy.layout().entry(i).offset, offsets[i]);
    }
}

TEST(ListTest, InsertedColumnsGoAfterTheDataAndACopyRepacks)
{
    List list;
    const int charType = ElemType::CHAR, int64Type = ElemType::INT64;
    list.insertColumns(0, &charType, 1);
    *static_cast<char*>(list.elementRef(0).data()) = 'q';
    // The value was written through a raw pointer, which cannot touch the nullness bit, so the bit
    // is cleared here.
    list.elementRef(0).makeNonNull();
    // The new column becomes column 0 but its bytes go behind the existing ones: the data size is
    // 1, rounded up to 8 for the INT64, so the value covers bytes 8 to 15. The CHAR moves to
    // column 1 and stays at offset 0, so column order and offset order now differ.
    list.insertColumns(0, &int64Type, 1);
    EXPECT_EQ(list.layout().entry(0).offset, 8);
    EXPECT_EQ(list.layout().entry(1).offset, 0);
    EXPECT_EQ(list.layout().dataSize(), 16);
    EXPECT_EQ(*static_cast<char*>(list.elementRef(1).data()), 'q');
    // The nullness bits follow the columns: the inserted one starts null, and the clear bit of the
    // CHAR moves along from position 0 to 1.
    EXPECT_TRUE(list.elementRef(0).isNull());
    EXPECT_FALSE(list.elementRef(1).isNull());

    // The copy lays its columns out afresh, with the INT64 at 0 and the CHAR at 8. That closes the
    // gap of seven bytes and brings the size from 16 down to 9.
    List copy(list);
    EXPECT_EQ(copy.layout().entry(0).offset, 0);
    EXPECT_EQ(copy.layout().entry(1).offset, 8);
    EXPECT_EQ(copy.layout().dataSize(), 9);
    // Equality goes by column and value, so the differing offsets of the two lists do not matter.
    EXPECT_TRUE(copy.isEqual(list));
    EXPECT_EQ(*static_cast<char*>(copy.elementRef(1).data()), 'q');
}

// Random insertions and removals keep the layout sound, the values in place
// and the nullness bits as a std::vector<bool> model says.
TEST(ListTest, RandomColumnsKeepValuesAndBits)
{
    // The seed is fixed and the output of mt19937 is set by the standard, so a failure comes back
    // on the next run.
    std::mt19937 random(53);
    const int scalarTypes[] = {ElemType::CHAR,  ElemType::SHORT,    ElemType::INT,
                               ElemType::INT64, ElemType::DOUBLE,   ElemType::STRING,
                               ElemType::BOOL,  ElemType::TIMETZ,   ElemType::DECIMAL64,
                               ElemType::DATE,  ElemType::INT_ARRAY};
    for (int round = 0; round < 20; ++round) {
        List list;
        std::vector<bool> nullModel;
        std::vector<std::int32_t> tags;  // a tag per column, kept in INT columns
        for (int step = 0; step < 60; ++step) {
            const int n = list.numColumns();
            if (n > 0 && random() % 4 == 0) {
                const int index = int(random() % unsigned(n));
                // The row goes first, while the layout still describes the column being removed.
                // Both steps are needed, or the row and its layout would disagree about the
                // columns.
                list.row().removeColumns(index, 1);
                // The list's own removal is by reset; here the row and layout
                // are driven as the list drives them.
                const_cast<RowLayout&>(list.layout()).removeEntries(index, 1);
                nullModel.erase(nullModel.begin() + index);
                tags.erase(tags.begin() + index);
            } else {
                // The range includes n itself, so a column can also be appended, and an empty list
                // gets index 0.
                const int index = int(random() % unsigned(n + 1));
                // Two draws in three give INT outright, so that there are enough columns whose
                // values can be followed; the rest pick from the whole table, which contains INT
                // as well.
                const int type = random() % 3 ? ElemType::INT
                                              : scalarTypes[random() % std::size(scalarTypes)];
                list.insertColumns(index, &type, 1);
                nullModel.insert(nullModel.begin() + index, true);
                // Columns of other types get a tag too, which keeps the three sequences aligned by
                // index. Such a tag is not compared, because the model marks a column non-null
                // only when it is an INT that was written.
                tags.insert(tags.begin() + index, step);
                if (type == ElemType::INT && random() % 2) {
                    intAt(list, index) = step;
                    list.elementRef(index).makeNonNull();
                    nullModel[std::size_t(index)] = false;
                }
            }
            expectSoundLayout(list.layout());
            for (int i = 0; i < list.numColumns(); ++i) {
                ASSERT_EQ(list.elementRef(i).isNull(), nullModel[std::size_t(i)]) << i;
                // A non-null entry in the model implies an INT column, which is what makes the
                // cast in intAt valid here.
                if (!nullModel[std::size_t(i)]) {
                    ASSERT_EQ(intAt(list, i), tags[std::size_t(i)]);
                }
            }
        }
        List copy(list);
        expectSoundLayout(copy.layout());
        EXPECT_TRUE(copy.isEqual(list));
    }
}

// Follows one table through its null states: no columns, columns without rows, null rows, set
// rows, and back to null.
TEST(TableTest, RowsAndNullness)
{
    const int types[] = {ElemType::INT, ElemType::STRING, ElemType::DOUBLE};
    Table table(types, 3);
    EXPECT_FALSE(table.isNullValue());  // columns, no rows
    EXPECT_TRUE(List().isNullValue());
    EXPECT_TRUE(Table().isNullValue());

    table.insertNullRows(0, 2);
    EXPECT_TRUE(table.isAnyRowNull(0, 1));
    EXPECT_TRUE(table.elementRef(1).isNull());
    for (int c = 0; c < 3; ++c) {
        EXPECT_TRUE(table.row(0).elementRef(c).isNull());
        // Nullness shows in two places: the bit in the row, and the unset value that the type
        // stores in the data. A new row must have both, and for INT that value is the smallest
        // 32-bit integer.
        EXPECT_TRUE(table.row(0).elementRef(c).descriptor()->isNullValue(table.row(0).elementRef(c).data()));
    }
    EXPECT_EQ(*static_cast<std::int32_t*>(table.row(0).elementRef(0).data()), std::numeric_limits<std::int32_t>::min());

    // Tables differing only inside a null row are equal.
    Table other(table);
    *static_cast<std::int32_t*>(other.row(1).elementRef(0).data()) = 99;
    other.row(1).elementRef(0).makeNonNull();
    EXPECT_TRUE(other.isEqual(table));
    // Once row 1 is non-null in both tables its columns count, and 99 on one side differs from a
    // null on the other.
    other.elementRef(1).makeNonNull();
    table.elementRef(1).makeNonNull();
    EXPECT_FALSE(other.isEqual(table));

    // Making rows null resets their columns.
    other.makeRowsNull(1, 1);
    EXPECT_TRUE(other.row(1).elementRef(0).isNull());
    EXPECT_TRUE(other.isAnyRowNull(0, 2));

    // The table had 2 rows and now has 72, which need three words of 32 bits. Removing them all
    // goes back to one word, not zero, and that word must be clear.
    table.insertNullRows(1, 70);
    EXPECT_EQ(table.numRowBitWords(), 3);
    table.removeRows(0, table.numRows());
    EXPECT_EQ(table.numRows(), 0);
    EXPECT_EQ(table.numRowBitWords(), 1);
    EXPECT_EQ(table.rowBits()[0], 0u);

    // The table still has its three columns and no rows, which by the first check of this test is
    // not a null value. The call has to make it one.
    table.setToNull();
    EXPECT_TRUE(table.isNullValue());
}

// Table copies are deep in every mode, for rows whose bits fill part of a
// word, exactly one word and more than one; the copy's bits above its
// columns stay clear.
TEST(TableTest, CopiesAreDeepAndKeepTheColumnBits)
{
    // Column c has type kinds[c % 8], so column 0 is a STRING at any width, and column 2, where
    // present, is an INT_ARRAY. The checks on the changed copy rely on these two positions.
    const int kinds[] = {ElemType::STRING, ElemType::INT, ElemType::INT_ARRAY, ElemType::DECIMAL64,
                         ElemType::BOOL, ElemType::LIST, ElemType::TIMETZ, ElemType::CHAR};
    for (int columns : {1, 32, 40}) {
        std::vector<int> types;
        for (int c = 0; c < columns; ++c) {
            types.push_back(kinds[c % 8]);
        }
        FailingAllocator counting;
        Table source(types.data(), columns, foundation::selfdesc::DIRECT, &counting);
        source.insertNullRows(0, 3);
        for (int r = 0; r < 3; ++r) {
            // Rows 0 and 2 set the even columns and row 1 the odd ones, so neighbouring bits
            // differ. In the table with one column, row 1 sets nothing.
            for (int c = r % 2; c < columns; c += 2) {  // every other column set
                const ElementRef e = source.row(r).elementRef(c);
                if (e.type() == ElemType::STRING) {
                    *static_cast<ValueString*>(e.data()) = std::string(std::size_t(5 + 7 * r), 'k');
                } else if (e.type() == ElemType::INT) {
                    *static_cast<std::int32_t*>(e.data()) = 100 * r + c;
                } else if (e.type() == ElemType::INT_ARRAY) {
                    static_cast<foundation::selfdesc::IntArray*>(e.data())->push_back(r);
                }
                // Types without a branch above, such as BOOL or LIST, are marked non-null while
                // still holding the value they were constructed with. The copy must therefore
                // carry bit and value independently.
                e.makeNonNull();
            }
            source.elementRef(r).makeNonNull();
        }
        // Mode 2 is left out because it is meant to allocate from an enclosing arena, and none is
        // set up here.
        for (int mode : {0, 1, 3}) {
            SCOPED_TRACE(std::to_string(columns) + " columns, mode " + std::to_string(mode));
            Table copy(source, mode, &counting);
            ASSERT_TRUE(copy.isEqual(source));
            for (int r = 0; r < 3; ++r) {
                const std::uint32_t* bits = copy.row(r).bits();
                for (int c = 0; c < columns; ++c) {
                    EXPECT_EQ(copy.row(r).elementRef(c).isNull(), source.row(r).elementRef(c).isNull());
                }
                // With 32 columns the single word is full, and bits[1] would lie beyond it. With
                // 40 columns the check reads bits[1] >> 8, with one column bits[0] >> 1.
                if (columns % 32) {
                    EXPECT_EQ(bits[columns / 32] >> (columns % 32), 0u);
                }
            }
            // Changing the copy leaves the source as it was.
            *static_cast<ValueString*>(copy.row(2).elementRef(0).data()) = "changed";
            // A table of one column has no column 2. In the wider ones the array in row 0 was
            // given one element, so the source must still report size 1 after the copy grows.
            if (columns > 2) {
                static_cast<foundation::selfdesc::IntArray*>(copy.row(0).elementRef(2).data())->push_back(7);
                EXPECT_EQ(static_cast<foundation::selfdesc::IntArray*>(source.row(0).elementRef(2).data())->size(),
                          1u);
            }
            // Row 2 was filled with 5 + 7 * 2 = 19 letters.
            EXPECT_EQ(static_cast<ValueString*>(source.row(2).elementRef(0).data())->view(),
                      std::string(19, 'k'));
            EXPECT_FALSE(copy.isEqual(source));
        }
        source.removeRows(0, 3);
        EXPECT_EQ(counting.foreignFrees(), 0);
    }
}

// A table's rows take no memory each beyond their pool block: inserting,
// writing short strings (short enough to stay inline in a 32-bit build as
// well) and copying allocate a bounded number of times however many rows
// there are.
TEST(TableTest, RowsComeFromThePoolWithoutAllocationsEach)
{
    const int types[] = {ElemType::INT64, ElemType::DOUBLE, ElemType::STRING, ElemType::INT};
    testing_support::CountingAllocator counting;
    {
        Table table(types, 4, foundation::selfdesc::DIRECT, &counting);
        // Taken after construction, so that the limit of 8 covers just the insertion of 200 rows
        // and the writing of their strings.
        const std::size_t before = counting.allocations();
        table.insertNullRows(0, 200);
        for (int r = 0; r < 200; ++r) {
            *static_cast<ValueString*>(table.row(r).elementRef(2).data()) = "short";
            table.row(r).elementRef(2).makeNonNull();
        }
        EXPECT_LE(counting.allocations() - before, 8u);
        const std::size_t beforeCopy = counting.allocations();
        const Table copy(table, foundation::selfdesc::DIRECT, &counting);
        // This limit also includes whatever constructing the copy takes, since the count was read
        // before it. One allocation per row would already give 200.
        EXPECT_LE(counting.allocations() - beforeCopy, 12u);
        EXPECT_TRUE(copy.isEqual(table));
    }
    EXPECT_EQ(counting.outstanding(), 0u);
}

// A copy that fails at any allocation, part way through a row with
// allocated strings and arrays, gives back everything it took.
TEST(ContainerFailureTest, FailedTableCopiesLeakNothing)
{
    const int types[] = {ElemType::INT, ElemType::STRING, ElemType::INT_ARRAY, ElemType::STRING};
    FailingAllocator failing;
    {
        Table source(types, 4, foundation::selfdesc::DIRECT, &failing);
        source.insertNullRows(0, 4);
        for (int r = 0; r < 4; ++r) {
            *static_cast<ValueString*>(source.row(r).elementRef(1).data()) = std::string(30, 'a');
            static_cast<foundation::selfdesc::IntArray*>(source.row(r).elementRef(2).data())->push_back(r);
            *static_cast<ValueString*>(source.row(r).elementRef(3).data()) = std::string(40, 'b');
            source.elementRef(r).makeNonNull();
        }
        // The baseline includes the source, which stays alive through the loops; anything above it
        // after an attempt belongs to a copy.
        const std::size_t held = failing.outstanding();
        for (int mode : {0, 1}) {
            bool copied = false;
            // The failure point moves one allocation further per round until a copy succeeds, so
            // the failures before that point are covered without knowing how many allocations a
            // copy makes.
            for (int failAt = 0; failAt < 200 && !copied; ++failAt) {
                // The countdown works once: failAfter(2) lets two non-empty requests pass, fails
                // the third and then stands at -1, so requests made during the unwinding are
                // served again.
                failing.failAfter(failAt);
                try {
                    const Table copy(source, mode, &failing);
                    // Switched off before the comparison, so that a countdown left over from the
                    // copy cannot hit anything later.
                    failing.failAfter(-1);
                    copied = true;
                    EXPECT_TRUE(copy.isEqual(source));
                } catch (const std::bad_alloc&) {
                    failing.failAfter(-1);
                }
                // Holds after success as well, because the copy is local to the try block and is
                // already destroyed here.
                EXPECT_EQ(failing.outstanding(), held) << "mode " << mode << ", failing at " << failAt;
            }
            // Catches the loop reaching its limit of 200 without a complete copy.
            EXPECT_TRUE(copied);
        }
    }
    EXPECT_EQ(failing.outstanding(), 0u);
    EXPECT_EQ(failing.foreignFrees(), 0);
}

// Every column type that can be constructed null, between columns of other
// alignments: new table rows and list columns hold exactly the value the
// type's own null construction gives, and a table copy and a list copy
// keep it.
TEST(TableTest, NewRowsHoldEachTypesUnsetValue)
{
    for (int type = ElemType::k_MIN_TYPE; type <= ElemType::k_MAX_TYPE; ++type) {
        const foundation::selfdesc::TypeDescriptor* d = foundation::selfdesc::descriptorFor(type);
        if (!d->constructNull) {
            continue;
        }
        // The type under test sits at columns 1 and 3, next to CHAR and INT64, so its offsets are
        // worked out among values of the smallest and of a large alignment.
        const int types[] = {ElemType::CHAR, type, ElemType::INT64, type};
        alignas(16) char expected[256];
        // Fatal, because the next line constructs the value in this fixed buffer.
        ASSERT_LE(d->size, int(sizeof expected));
        d->constructNull(expected, foundation::selfdesc::DIRECT, nullptr);
        for (int mode : {0, 1, 3}) {
            Table table(types, 4, mode);
            table.insertNullRows(0, 2);
            const Table copy(table, mode);
            List list(mode);
            list.insertColumns(0, types, 4);
            const List listCopy(list, mode);
            for (int column : {1, 3}) {
                for (int r = 0; r < 2; ++r) {
                    EXPECT_TRUE(table.row(r).elementRef(column).isNull());
                    // Compares the stored values through the descriptor and not the nullness bits.
                    // A column that is marked null but whose data was not constructed could pass
                    // the check above and is meant to be caught here.
                    EXPECT_TRUE(d->areEqual(table.row(r).elementRef(column).data(), expected))
                        << ElemType::nameOf(type) << " mode " << mode << " row " << r;
                    EXPECT_TRUE(d->areEqual(copy.row(r).elementRef(column).data(), expected))
                        << ElemType::nameOf(type) << " mode " << mode << " copied row " << r;
                }
                EXPECT_TRUE(d->areEqual(list.elementRef(column).data(), expected))
                    << ElemType::nameOf(type) << " mode " << mode;
                EXPECT_TRUE(d->areEqual(listCopy.elementRef(column).data(), expected))
                    << ElemType::nameOf(type) << " mode " << mode;
            }
            EXPECT_EQ(*static_cast<const std::int64_t*>(table.row(1).elementRef(2).data()),
                      std::numeric_limits<std::int64_t>::min());
            EXPECT_TRUE(copy.isEqual(table));
        }
        // The expected value lives in a raw char buffer, so no destructor runs by itself. Types
        // that need no destruction have no destroy function.
        if (d->destroy) {
            d->destroy(expected);
        }
    }
}

// Columns that hold memory, inserted and removed in between others: every
// destruction, copy and failed copy gives back exactly what was taken.
TEST(ContainerFailureTest, HeldColumnsBalanceThroughInsertionAndRemoval)
{
    FailingAllocator failing;
    {
        const std::string longText(40, 'x');
        List list(&failing);
        const int first[] = {ElemType::STRING, ElemType::INT, ElemType::INT_ARRAY, ElemType::STRING};
        list.insertColumns(0, first, 4);
        *static_cast<ValueString*>(list.elementRef(0).data()) = longText;
        static_cast<foundation::selfdesc::IntArray*>(list.elementRef(2).data())->push_back(5);
        *static_cast<ValueString*>(list.elementRef(3).data()) = longText + "y";
        // Remove the first text as the list's owner does: the row, then the
        // layout entry.
        list.row().removeColumns(0, 1);
        const_cast<RowLayout&>(list.layout()).removeEntries(0, 1);
        const int more[] = {ElemType::DOUBLE, ElemType::STRING};
        // The columns were INT, INT_ARRAY, STRING after the removal and are now INT, DOUBLE,
        // STRING, INT_ARRAY, STRING. Column 2 is the new text, and the old last text, ending in
        // "y", has moved to column 4.
        list.insertColumns(1, more, 2);
        *static_cast<ValueString*>(list.elementRef(2).data()) = longText + "z";
        for (int c = 0; c < list.numColumns(); ++c) {
            list.elementRef(c).makeNonNull();
        }
        const List copy(list, foundation::selfdesc::DIRECT, &failing);
        EXPECT_TRUE(copy.isEqual(list));
        EXPECT_EQ(static_cast<const ValueString*>(copy.elementRef(4).data())->view(), longText + "y");

        const int types[] = {ElemType::INT, ElemType::STRING, ElemType::DOUBLE, ElemType::STRING_ARRAY};
        Table table(types, 4, foundation::selfdesc::DIRECT, &failing);
        table.insertNullRows(0, 3);
        *static_cast<ValueString*>(table.row(1).elementRef(1).data()) = longText;
        static_cast<foundation::selfdesc::StringArray*>(table.row(2).elementRef(3).data())
            ->push_back(ValueString(longText, &failing));
        // Former rows 1 and 2 become 0 and 1; inserting two rows at 1 then pushes the one with the
        // string array to index 3. Rows that hold memory are thus shifted in both directions
        // before the copies start.
        table.removeRows(0, 1);
        table.insertNullRows(1, 2);
        const std::size_t held = failing.outstanding();
        bool copied = false;
        for (int failAt = 0; failAt < 100 && !copied; ++failAt) {
            failing.failAfter(failAt);
            try {
                const Table tableCopy(table, foundation::selfdesc::DIRECT, &failing);
                failing.failAfter(-1);
                copied = true;
                EXPECT_TRUE(tableCopy.isEqual(table));
            } catch (const std::bad_alloc&) {
                failing.failAfter(-1);
            }
            EXPECT_EQ(failing.outstanding(), held) << "failing at " << failAt;
        }
        EXPECT_TRUE(copied);
        failing.failAfter(-1);
    }
    EXPECT_EQ(failing.outstanding(), 0u);
    EXPECT_EQ(failing.foreignFrees(), 0);
}

// Drives the row bits with runs of up to 40 rows, longer than one 32-bit word, so that shifts
// cross word boundaries. In the model, true stands for a null row.
TEST(TableTest, RowBitsFollowAModel)
{
    std::mt19937 random(7);
    const int type = ElemType::INT;
    Table table(&type, 1);
    std::vector<bool> model;
    std::vector<std::int32_t> values;
    for (int step = 0; step < 400; ++step) {
        const int n = table.numRows();
        if (n > 0 && random() % 3 == 0) {
            const int index = int(random() % unsigned(n));
            // The count stays within the rows that are left: with 50 rows and index 45 it is 1 to
            // 5.
            const int count = 1 + int(random() % unsigned(std::min(n - index, 40)));
            table.removeRows(index, count);
            model.erase(model.begin() + index, model.begin() + index + count);
            values.erase(values.begin() + index, values.begin() + index + count);
        } else {
            const int index = int(random() % unsigned(n + 1));
            const int count = 1 + int(random() % 40);
            table.insertNullRows(index, count);
            model.insert(model.begin() + index, std::size_t(count), true);
            // The zeros are placeholders that keep the indexes aligned; a value is compared only
            // where the model says non-null.
            values.insert(values.begin() + index, std::size_t(count), 0);
            if (random() % 2) {
                table.elementRef(index).makeNonNull();
                model[std::size_t(index)] = false;
                *static_cast<std::int32_t*>(table.row(index).elementRef(0).data()) = step;
                values[std::size_t(index)] = step;
            }
        }
        ASSERT_EQ(table.numRows(), int(model.size()));
        // Rounded up to whole words but at least one: 0 and 32 rows give 1, 33 rows give 2.
        ASSERT_EQ(table.numRowBitWords(), std::max<int>(1, (int(model.size()) + 31) / 32));
        for (int i = 0; i < table.numRows(); ++i) {
            ASSERT_EQ(table.elementRef(i).isNull(), model[std::size_t(i)]) << step << " " << i;
            if (!model[std::size_t(i)]) {
                ASSERT_EQ(*static_cast<std::int32_t*>(table.row(i).elementRef(0).data()),
                          values[std::size_t(i)]);
            }
        }
    }
}

// Shows which allocator a container ends up using: a POOLED or ARENA one creates its own on top of
// the supplied allocator, a DIRECT one uses the supplied allocator itself.
TEST(ContainerModeTest, OwnedAllocators)
{
    testing_support::CountingAllocator counting;
    {
        List pooled(foundation::selfdesc::POOLED, &counting);
        auto* multipool = dynamic_cast<foundation::MultipoolAllocator*>(pooled.effectiveAllocator());
        // Fatal, since the pointer is dereferenced next and the cast gives null for another
        // allocator type.
        ASSERT_NE(multipool, nullptr);
        EXPECT_EQ(multipool->multipool().numPools(), 12);
        EXPECT_TRUE(counting.owns(multipool, sizeof *multipool));
        Table arena(foundation::selfdesc::ARENA, &counting);
        auto* sequential = dynamic_cast<foundation::SequentialAllocator*>(arena.effectiveAllocator());
        ASSERT_NE(sequential, nullptr);
        EXPECT_TRUE(counting.owns(sequential, sizeof *sequential));
        List direct(&counting);
        EXPECT_EQ(direct.effectiveAllocator(), &counting);

        // A list nested in a POOLED or ARENA list makes its own allocator
        // over the enclosing one.
        const int listType = ElemType::LIST;
        for (List* outer : {&pooled}) {
            outer->insertColumns(0, &listType, 1);
            const auto* inner = static_cast<const List*>(outer->elementRef(0).data());
            EXPECT_EQ(inner->mode(), outer->mode());
            // The allocators form a chain: the inner list draws from the outer list's own
            // allocator, not from the one supplied at the top, and still has a separate one for
            // its contents.
            EXPECT_EQ(inner->underlyingAllocator(), outer->effectiveAllocator());
            EXPECT_NE(inner->effectiveAllocator(), outer->effectiveAllocator());
        }
        List arenaList(foundation::selfdesc::ARENA, &counting);
        arenaList.insertColumns(0, &listType, 1);
        const auto* inner = static_cast<const List*>(arenaList.elementRef(0).data());
        EXPECT_EQ(inner->mode(), foundation::selfdesc::ARENA);
        EXPECT_EQ(inner->underlyingAllocator(), arenaList.effectiveAllocator());
    }
    EXPECT_EQ(counting.outstanding(), 0u);
}

TEST(ContainerModeTest, ArenaRemovesWithoutFreeingAndEveryModeBalances)
{
    const int types[] = {ElemType::STRING, ElemType::INT_ARRAY, ElemType::LIST};
    for (int mode : {0, 1, 2, 3}) {
        SCOPED_TRACE(mode);
        testing_support::CountingAllocator counting;
        {
            // NESTED allocates from an enclosing arena.
            foundation::SequentialAllocator enclosing(&counting);
            // The cast gives both branches a common type, as pointers to two unrelated derived
            // allocators would not convert to each other. The arena is declared before the tables
            // and so outlives them.
            foundation::Allocator* supplied =
                mode == 2 ? static_cast<foundation::Allocator*>(&enclosing) : &counting;
            Table table(types, 3, mode, supplied);
            table.insertNullRows(0, 40);
            for (int r = 0; r < 40; ++r) {
                ElementRef text = table.row(r).elementRef(0);
                *static_cast<ValueString*>(text.data()) = std::string(40, char('a' + r % 26));
                text.makeNonNull();
                const int intType = ElemType::INT;
                static_cast<List*>(table.row(r).elementRef(2).data())->insertColumns(0, &intType, 1);
            }
            Table copy(table, mode, supplied);
            EXPECT_TRUE(copy.isEqual(table));
            const std::size_t freedBefore = counting.deallocations();
            table.removeRows(0, 30);
            if (mode == 3) {
                // An arena gives its memory back when it is itself destroyed, so removing 30 rows
                // with their strings, arrays and lists must not reach the supplied allocator.
                EXPECT_EQ(counting.deallocations(), freedBefore);
            }
            // Assigns over a copy that still has 40 filled rows, so the old contents have to be
            // released or dropped before the count below can reach zero.
            copy = table;
            EXPECT_EQ(copy.numRows(), 10);
        }
        EXPECT_EQ(counting.outstanding(), 0u);
    }
}

// A list must work after the descriptor has moved it to another address, as happens to a list
// stored inside a row whose data is moved.
TEST(ContainerModeTest, ListsSurviveRelocation)
{
    const foundation::selfdesc::TypeDescriptor* d = foundation::selfdesc::descriptorFor(ElemType::LIST);
    alignas(16) unsigned char from[sizeof(List)], to[sizeof(List)];
    d->constructNull(from, foundation::selfdesc::DIRECT, nullptr);
    const int types[] = {ElemType::STRING, ElemType::STRING_ARRAY};
    auto* list = static_cast<List*>(static_cast<void*>(from));
    list->insertColumns(0, types, 2);
    *static_cast<ValueString*>(list->elementRef(0).data()) = "tiny";
    static_cast<foundation::selfdesc::StringArray*>(list->elementRef(1).data())->push_back(ValueString("x"));
    d->move(to, from);
    // Overwrites the old bytes, so that a pointer left in the moved list that still refers to its
    // former address would lead to garbage instead of passing by luck.
    std::memset(from, 0xEE, sizeof from);
    auto* moved = static_cast<List*>(static_cast<void*>(to));
    EXPECT_EQ(static_cast<ValueString*>(moved->elementRef(0).data())->view(), "tiny");
    EXPECT_EQ((*static_cast<foundation::selfdesc::StringArray*>(moved->elementRef(1).data()))[0].view(), "x");
    // Only the new place is destroyed. After the move the old buffer holds no list, and destroying
    // it too would release the same memory twice.
    d->destroy(to);
}

TEST(ContainerFailureTest, FailedInsertionsAndCopiesLeaveContainersUnchanged)
{
    FailingAllocator failing;
    {
        const int types[] = {ElemType::INT, ElemType::STRING};
        List list(&failing);
        list.insertColumns(0, types, 2);
        *static_cast<ValueString*>(list.elementRef(1).data()) = "a string longer than a block";
        list.elementRef(1).makeNonNull();
        const List saved(list);

        // Column insertion: each allocation failing in turn.
        const int wide[] = {ElemType::INT64, ElemType::STRING, ElemType::DECIMAL64, ElemType::INT_ARRAY,
                            ElemType::TIMETZ, ElemType::DOUBLE};
        for (int failAt = 0;; ++failAt) {
            failing.failAfter(failAt);
            try {
                List target(list);
                target.insertColumns(1, wide, 6);
                failing.failAfter(-1);
                break;
            } catch (const std::bad_alloc&) {
            }
            failing.failAfter(-1);
            List target(list);
            const int columns = target.numColumns();
            const int dataSize = target.layout().dataSize();
            failing.failAfter(failAt);
            try {
                target.insertColumns(1, wide, 6);
            } catch (const std::bad_alloc&) {
                failing.failAfter(-1);
                EXPECT_EQ(target.numColumns(), columns);
                EXPECT_EQ(target.layout().dataSize(), dataSize);
                EXPECT_TRUE(target.isEqual(saved));
                expectSoundLayout(target.layout());
            }
            failing.failAfter(-1);
        }

        // List assignment.
        List other(&failing);
        other.insertColumns(0, wide, 6);
        for (int failAt = 0;; ++failAt) {
            List target(list);
            failing.failAfter(failAt);
            try {
                target = other;
            } catch (const std::bad_alloc&) {
                failing.failAfter(-1);
                EXPECT_TRUE(target.isEqual(saved));
                continue;
            }
            failing.failAfter(-1);
            EXPECT_TRUE(target.isEqual(other));
            break;
        }

        // Table row insertion and assignment, in DIRECT and POOLED.
        for (int mode : {0, 1}) {
            Table table(types, 2, mode, &failing);
            table.insertNullRows(0, 3);
            table.elementRef(2).makeNonNull();
            // Saved in mode 0 whatever the mode under test, so the comparisons below also run
            // between a pooled and a direct table.
            const Table tableSaved(table, 0, &failing);
            Table source(wide, 6, mode, &failing);
            source.insertNullRows(0, 5);
            // There is no upper limit: the loop ends with the first assignment that gets through.
            // The target is built anew before the countdown starts, so the failure hits the
            // assignment and not the preparation.
            for (int failAt = 0;; ++failAt) {
                Table target(table, mode, &failing);
                failing.failAfter(failAt);
                try {
                    target = source;
                } catch (const std::bad_alloc&) {
                    failing.failAfter(-1);
                    // A failed assignment must leave the old columns and rows in place, although
                    // the source has six columns and five rows against two and three.
                    EXPECT_TRUE(target.isEqual(tableSaved));
                    continue;
                }
                failing.failAfter(-1);
                EXPECT_TRUE(target.isEqual(source));
                break;
            }
            for (int failAt = 0; failAt < 40; ++failAt) {
                Table target(table, mode, &failing);
                failing.failAfter(failAt);
                try {
                    // Inserting at 1 has to shift the non-null row 2, so a shift left half done
                    // after a failure would show in the comparison with the saved table.
                    target.insertNullRows(1, 1);
                    failing.failAfter(-1);
                    break;
                } catch (const std::bad_alloc&) {
                    failing.failAfter(-1);
                    EXPECT_EQ(target.numRows(), 3);
                    EXPECT_TRUE(target.isEqual(tableSaved));
                }
            }
        }
    }
    EXPECT_EQ(failing.outstanding(), 0u);
}

}  // namespace
}  // namespace qvlink::rowContainersTest
