/*
 * Implements List, one row of values with its own column layout, and Table, many rows that share
 * one layout. Each row holds a pointer to the heap-allocated layout, so layouts are created before
 * rows and destroyed after them. A table keeps row pointers in one array and null flags in a
 * parallel bit array, and the two must change together. Rows sit in blocks of a pool whose block
 * size is fixed from the layout at construction. Bit 1 of the allocation mode decides whether
 * contents are destroyed singly or left to the allocator.
 */
#include "foundation/selfdesc/list.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "foundation/memory/bitstringutil.h"
#include "foundation/selfdesc/containerdescriptor.h"
#include "foundation/selfdesc/printframe.h"

namespace qvlink::foundation {
namespace selfdesc {
namespace {

// A table's row block: the `RowData` object, then its data and bit areas,
// so that a row takes one block of the row pool and nothing else.
constexpr std::size_t k_ROW_OBJECT_BYTES = (sizeof(RowData) + 7) / 8 * 8;

// The offset is the object size rounded up to a multiple of 8: an object of 44 bytes would put its
// areas at byte 48.
void* rowAreas(void* block)
{
    return static_cast<char*>(block) + k_ROW_OBJECT_BYTES;
}

}  // namespace

const TypeDescriptor k_LIST_DESCRIPTOR = containerDescriptor<List>(ElemType::LIST);
const TypeDescriptor k_TABLE_DESCRIPTOR = containerDescriptor<Table>(ElemType::TABLE);

// List

List::List(int mode, Allocator* allocator) : d_allocator(mode, allocator)
{
    Allocator* effective = d_allocator.effective();
    d_layout_p = createObject<RowLayout>(effective, effective);
    try {
        d_row_p = createObject<RowData>(effective, d_layout_p, mode, effective);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the layout must be given back
        // here.
        deleteObject(effective, d_layout_p);
        throw;
    }
}

List::List(const List& other, int mode, Allocator* allocator) : d_allocator(mode, allocator)
{
    Allocator* effective = d_allocator.effective();
    d_layout_p = createObject<RowLayout>(effective, *other.d_layout_p, effective);
    // Must precede the row's construction, because the row is built against this layout.
    d_layout_p->repack();
    try {
        d_row_p = createObject<RowData>(effective, d_layout_p, *other.d_row_p, mode, effective);
    } catch (...) {
        deleteObject(effective, d_layout_p);
        throw;
    }
}

List::~List()
{
    destroyContents();
}

void List::destroyContents()
{
    if (d_allocator.mode() & 2) {
        return;  // released with the arena
    }
    deleteObject(d_allocator.effective(), d_row_p);
    deleteObject(d_allocator.effective(), d_layout_p);
}

List& List::operator=(const List& other)
{
    return assignByCopy(*this, other);
}

void List::swap(List& other) noexcept
{
    // The allocator travels with the contents, so each object is later released through the one
    // that created it. The row's pointer to its layout stays valid because the layout itself does
    // not move.
    d_allocator.swap(other.d_allocator);
    std::swap(d_layout_p, other.d_layout_p);
    std::swap(d_row_p, other.d_row_p);
}

void List::insertColumns(int index, const int* types, int count)
{
    if (count <= 0) {
        return;
    }
    // Remembered for the rollback below, which restores the size separately after removing the
    // entries.
    const int dataSize = d_layout_p->dataSize();
    d_layout_p->insertColumns(index, types, count);
    try {
        // The layout already describes the new columns at this point; if the row cannot follow,
        // the layout is taken back so that both still agree on the column count.
        d_row_p->insertColumns(index, count);
    } catch (...) {
        d_layout_p->removeEntries(index, count);
        d_layout_p->setDataSize(dataSize);
        throw;
    }
}

void List::setToNull()
{
    // The values go first, while the layout still holds their number and types.
    d_row_p->removeColumns(0, d_layout_p->numColumns());
    d_layout_p->clear();
}

void List::resetTypes(const int* types, int count)
{
    setToNull();
    insertColumns(0, types, count);
}

// Table

Table::Table(int mode, Allocator* allocator)
: d_allocator(mode, allocator), d_rows(d_allocator.effective()),
  d_rowBits(d_allocator.effective())
{
    init(nullptr, nullptr, 0);
}

Table::Table(const int* types, int count, int mode, Allocator* allocator)
: d_allocator(mode, allocator), d_rows(d_allocator.effective()),
  d_rowBits(d_allocator.effective())
{
    init(nullptr, types, count);
}

Table::Table(const Table& other, int mode, Allocator* allocator)
: d_allocator(mode, allocator), d_rows(d_allocator.effective()),
  d_rowBits(d_allocator.effective())
{
    // Stays outside the try block because init releases its own work on failure. From here on a
    // failure needs destroyContents, as no destructor runs for a half-built table.
    init(other.d_layout_p, nullptr, 0);
    try {
        d_rowBits = other.d_rowBits;
        const std::size_t n = other.d_rows.size();
        // With the space reserved, push_back need not grow the array after a row has been built,
        // which would otherwise risk losing that row.
        d_rows.reserve(n);
        d_rowPool_p->reserveCapacity(int(n));
        for (std::size_t i = 0; i < n; ++i) {
            void* block = d_rowPool_p->allocate();
            try {
                // The copied row is bound to this table's layout, not to the source's, so the two
                // tables can be destroyed in either order.
                d_rows.push_back(::new (block) RowData(d_layout_p, *other.d_rows[i], mode,
                                                       d_allocator.effective(), rowAreas(block)));
            } catch (...) {
                d_rowPool_p->deallocate(block);
                throw;
            }
        }
    } catch (...) {
        destroyContents();
        throw;
    }
}

// Shared by the constructors: a non-null source layout is copied and the types are then ignored;
// otherwise the layout is built from the types.
void Table::init(const RowLayout* source, const int* types, int count)
{
    Allocator* effective = d_allocator.effective();
    Allocator* underlying = d_allocator.underlying();
    d_layout_p = source ? createObject<RowLayout>(effective, *source, effective)
                        : createObject<RowLayout>(effective, types, count, effective);
    try {
        // One block holds the row object plus the areas this layout needs, so the layout must
        // exist first and its columns cannot change under the same pool.
        d_rowPool_p = createObject<Pool>(
            underlying, k_ROW_OBJECT_BYTES + std::uint64_t(RowData::areaBytes(*d_layout_p)),
            underlying);
        d_rowBits.push_back(0);
    } catch (...) {
        deleteObject(underlying, d_rowPool_p);
        d_rowPool_p = nullptr;
        deleteObject(effective, d_layout_p);
        d_layout_p = nullptr;
        throw;
    }
}

Table::~Table()
{
    destroyContents();
}

void Table::destroyContents()
{
    if (!(d_allocator.mode() & 2)) {
        for (RowData* row : d_rows) {
            // Only the destructor runs here; the memory belongs to the pool, deleted below. The
            // layout outlives this loop because the rows refer to it.
            row->~RowData();
        }
        deleteObject(d_allocator.effective(), d_layout_p);
    }
    d_rows.clear();
    // The pool lives on the underlying allocator and gives its chunks back
    // in every mode.
    deleteObject(d_allocator.underlying(), d_rowPool_p);
    d_rowPool_p = nullptr;
}

Table& Table::operator=(const Table& other)
{
    return assignByCopy(*this, other);
}

void Table::swap(Table& other) noexcept
{
    d_allocator.swap(other.d_allocator);
    std::swap(d_layout_p, other.d_layout_p);
    std::swap(d_rowPool_p, other.d_rowPool_p);
    d_rows.swapAll(other.d_rows);
    d_rowBits.swapAll(other.d_rowBits);
}

void Table::insertNullRows(int index, int count)
{
    if (count <= 0) {
        return;
    }
    const int before = numRows();
    // Makes room for one bit per row in 32-bit words, never shrinking: 30 rows plus 5 need two
    // words. Doing this and the reservations before the loop keeps growth out of the steps that
    // update pointers and bits.
    d_rowBits.resize(std::max(d_rowBits.size(), bitWordsFor(std::size_t(before + count))), 0);
    d_rows.reserve(std::size_t(before + count));
    d_rowPool_p->reserveCapacity(count);
    for (int i = 0; i < count; ++i) {
        void* block = d_rowPool_p->allocate();
        RowData* row;
        try {
            row = ::new (block)
                RowData(d_layout_p, d_allocator.mode(), d_allocator.effective(), rowAreas(block));
        } catch (...) {
            // The block is not yet in the row array, so nothing else would return it. Rows added
            // by earlier passes stay in the table.
            d_rowPool_p->deallocate(block);
            throw;
        }
        if (index == before) {
            // Appended: no pointers or bits to move up.
            d_rows.push_back(row);
        } else {
            d_rows.insert(std::size_t(index + i), 1, row);
            // The bits shift exactly as the pointers did. Inserting 2 rows at index 2 of 5 shifts
            // within 5 bits at position 2, then within 6 bits at position 3.
            BitStringUtil::insertBits(d_rowBits.data(), before + i, index + i, 1);
        }
        // New rows start out null, and this also overwrites whatever the bit held before.
        BitStringUtil::assignBit(d_rowBits.data(), index + i, true);
    }
}

void Table::removeRows(int index, int count)
{
    if (count <= 0) {
        return;
    }
    const int before = numRows();
    for (int i = index; i < index + count; ++i) {
        RowData* row = d_rows[std::size_t(i)];
        if (!(d_allocator.mode() & 2)) {
            row->~RowData();
        }
        // The row object sits at the start of its block, so its address is also the block's. The
        // block returns to the pool in every mode, even when the destructor is skipped.
        d_rowPool_p->deallocate(row);
    }
    d_rows.erase(std::size_t(index), std::size_t(count));
    BitStringUtil::removeBits(d_rowBits.data(), before, index, count);
    // Clears the bits left behind by the shift, so those past the last row stay zero: removing 3
    // of 10 rows clears bits 7 to 9.
    BitStringUtil::assignBits(d_rowBits.data(), before - count, false, count);
    d_rowBits.resize(bitWordsFor(d_rows.size()), 0);
}

void Table::makeRowsNull(int index, int count)
{
    for (int i = index; i < index + count; ++i) {
        // The row object stays in place with its values reset; the bit set below is what marks the
        // row itself as null.
        d_rows[std::size_t(i)]->setToNull();
    }
    BitStringUtil::assignBits(d_rowBits.data(), index, true, count);
}

bool Table::isAnyRowNull(int index, int count) const
{
    if (count <= 0) {
        return false;
    }
    // The search runs to the last row, not to the end of the range, so a hit must still be
    // checked: for rows 2 to 4, a first null at 6 gives false.
    const int first = BitStringUtil::findFirstSet(d_rowBits.data(), numRows(), index);
    return first >= 0 && first < index + count;
}

ElementRef Table::elementRef(int row)
{
    // The reference carries the word and bit of the row's null flag: row 37 uses word 1, bit 5. It
    // points into both the row and the bit array, so growing the table can leave it dangling.
    return ElementRef(d_rows[std::size_t(row)], &k_ROW_DESCRIPTOR, d_rowBits.data() + (row >> 5),
                      row & 31);
}

ConstElementRef Table::elementRef(int row) const
{
    return ConstElementRef(d_rows[std::size_t(row)], &k_ROW_DESCRIPTOR,
                           d_rowBits.data() + (row >> 5), row & 31);
}

void Table::resetTypes(const int* types, int count)
{
    // A new table is built because the pool's block size depends on the columns. If that throws,
    // this table is unchanged; otherwise the old rows are destroyed with the local object. Passing
    // the underlying allocator avoids stacking one table's own allocator on another's.
    Table fresh(types, count, d_allocator.mode(), d_allocator.underlying());
    swap(fresh);
}

std::ostream& List::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    printRow(stream, *d_row_p, level, spacesPerLevel, true);
    return stream.flush();
}

std::ostream& Table::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    const PrintFrame frame = openPrintFrame(stream, level, spacesPerLevel);
    const RowLayout& layout = *d_layout_p;
    printTypeNames(stream, frame, "Column Types: [", layout.numColumns(),
                   [&layout](int i) { return layout.entry(i).descriptor->type; });
    for (int r = 0; r < numRows(); ++r) {
        PrintUtil::indent(stream, frame.innerLevel, frame.innerSpaces);
        stream << "Row " << r << ": ";
        if (elementRef(r).isNull()) {
            stream << "NULL";
        } else {
            printRow(stream, row(r), -frame.innerLevel, frame.innerSpaces, false);
        }
    }
    PrintUtil::indent(stream, frame.level, spacesPerLevel);
    stream << '}';
    if (frame.multiLine) {
        stream << '\n';
    }
    return stream.flush();
}

bool Table::isEqual(const Table& other) const
{
    if (this == &other) {
        return true;
    }
    // Types are compared even without rows, so two empty tables with different columns are
    // unequal.
    if (numRows() != other.numRows() || !d_layout_p->hasSameTypes(*other.d_layout_p)) {
        return false;
    }
    const int n = numRows();
    if (n == 0) {
        return true;
    }
    if (!BitStringUtil::areEqual(d_rowBits.data(), 0, other.d_rowBits.data(), 0, n)) {
        return false;
    }
    for (int i = 0; i < n; ++i) {
        // The flags are known to match by now, so a null row is null on both sides and its stored
        // values are not compared.
        if (!BitStringUtil::bit(d_rowBits.data(), i) &&
            !d_rows[std::size_t(i)]->isEqual(*other.d_rows[std::size_t(i)])) {
            return false;
        }
    }
    return true;
}

}  // namespace selfdesc
}  // namespace qvlink::foundation
