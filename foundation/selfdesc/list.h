#ifndef FOUNDATION_SELFDESC_LIST_H
#define FOUNDATION_SELFDESC_LIST_H

// `List`: one row of self-describing values that owns its layout, and
// `Table`: any number of nullable rows sharing one layout, their row
// objects drawn from a block pool. Both manage their memory by their
// `AllocationMode`; a copy or assignment that fails leaves the destination
// unchanged (copy and exchange).

#include <cstdint>
#include <iosfwd>

#include "foundation/memory/pool.h"
#include "foundation/selfdesc/containerallocator.h"
#include "foundation/selfdesc/row.h"

namespace qvlink::foundation {
namespace selfdesc {

class List {
  public:
    explicit List(int mode = DIRECT, Allocator* allocator = nullptr);
    explicit List(Allocator* allocator) : List(DIRECT, allocator) {}
    // Copies the layout, compacts it, then copies the row.
    List(const List& other, int mode = DIRECT, Allocator* allocator = nullptr);
    ~List();
    List& operator=(const List& other);

    // Inserts null, unset columns of `types` at `index`; on failure the
    // layout is as before.
    void insertColumns(int index, const int* types, int count);
    // Removes every column and inserts `types`.
    void resetTypes(const int* types, int count);
    // No columns (the LIST descriptor's `setToNull`).
    void setToNull();
    bool isNullValue() const { return d_layout_p->numColumns() == 0; }
    bool isEqual(const List& other) const { return d_row_p->isEqual(*other.d_row_p); }
    // The row's print form with column types: "{ INT 5 STRING ab }" on one
    // line.
    std::ostream& print(std::ostream& stream, int level, int spacesPerLevel) const;

    int numColumns() const { return d_layout_p->numColumns(); }
    ElementRef elementRef(int column) { return d_row_p->elementRef(column); }
    ConstElementRef elementRef(int column) const
    {
        return static_cast<const RowData*>(d_row_p)->elementRef(column);
    }
    RowData& row() { return *d_row_p; }
    const RowData& row() const { return *d_row_p; }
    const RowLayout& layout() const { return *d_layout_p; }
    int mode() const { return d_allocator.mode(); }
    Allocator* effectiveAllocator() const { return d_allocator.effective(); }
    Allocator* underlyingAllocator() const { return d_allocator.underlying(); }

    void swap(List& other) noexcept;

  private:
    void destroyContents();

    ContainerAllocator d_allocator;
    RowLayout* d_layout_p = nullptr;
    RowData* d_row_p = nullptr;
};

class Table {
  public:
    explicit Table(int mode = DIRECT, Allocator* allocator = nullptr);
    explicit Table(Allocator* allocator) : Table(DIRECT, allocator) {}
    Table(const int* types, int count, int mode = DIRECT, Allocator* allocator = nullptr);
    // Copies the layout as it is, the row bits and every row.
    Table(const Table& other, int mode = DIRECT, Allocator* allocator = nullptr);
    ~Table();
    Table& operator=(const Table& other);

    // Inserts `count` null rows (all columns null) at `index`.
    void insertNullRows(int index, int count);
    void removeRows(int index, int count);
    void makeRowsNull(int index, int count);
    bool isAnyRowNull(int index, int count) const;
    // A table of `types` with no rows, in place of this one.
    void resetTypes(const int* types, int count);
    // No columns and no rows (the TABLE descriptor's `setToNull`).
    void setToNull() { resetTypes(nullptr, 0); }
    bool isNullValue() const { return d_rows.empty() && d_layout_p->numColumns() == 0; }
    bool isEqual(const Table& other) const;
    // "{ Column Types: [ INT ] Row 0: { 5 }}" on one line: the column types,
    // then each row without types ("NULL" for a null row).
    std::ostream& print(std::ostream& stream, int level, int spacesPerLevel) const;

    int numRows() const { return int(d_rows.size()); }
    int numColumns() const { return d_layout_p->numColumns(); }
    ElementRef elementRef(int row);
    ConstElementRef elementRef(int row) const;
    RowData& row(int index) { return *d_rows[std::size_t(index)]; }
    const RowData& row(int index) const { return *d_rows[std::size_t(index)]; }
    const RowLayout& layout() const { return *d_layout_p; }
    int numRowBitWords() const { return int(d_rowBits.size()); }
    const std::uint32_t* rowBits() const { return d_rowBits.data(); }
    int mode() const { return d_allocator.mode(); }
    Allocator* effectiveAllocator() const { return d_allocator.effective(); }
    Allocator* underlyingAllocator() const { return d_allocator.underlying(); }

    void swap(Table& other) noexcept;

  private:
    void init(const RowLayout* source, const int* types, int count);
    void destroyContents();

    ContainerAllocator d_allocator;
    RowLayout* d_layout_p = nullptr;
    Pool* d_rowPool_p = nullptr;
    ValueVector<RowData*> d_rows;
    ValueVector<std::uint32_t> d_rowBits;
};

extern const TypeDescriptor k_LIST_DESCRIPTOR;
extern const TypeDescriptor k_TABLE_DESCRIPTOR;

}  // namespace selfdesc
}  // namespace qvlink::foundation

#endif
