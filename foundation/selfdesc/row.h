#ifndef FOUNDATION_SELFDESC_ROW_H
#define FOUNDATION_SELFDESC_ROW_H

// A row of self-describing values: `RowLayout` holds the column types and
// each column's offset in the data area; `RowData` holds the values at
// those offsets and one nullness bit per column (set means null). Rows
// live only inside lists and tables, which own their layouts.

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/selfdesc/typedescriptor.h"

namespace qvlink::foundation {
namespace selfdesc {

class RowLayout {
  public:
    struct Entry {
        const TypeDescriptor* descriptor;
        int offset;
    };

    explicit RowLayout(Allocator* allocator = nullptr) : d_entries(allocator) {}
    // Lays the columns out in order, then compacts them (`repack`).
    RowLayout(const int* types, int count, Allocator* allocator = nullptr);
    // Copies entries and data size unchanged.
    RowLayout(const RowLayout& other, Allocator* allocator = nullptr)
    : d_entries(other.d_entries.begin(), other.d_entries.end(), allocator),
      d_dataSize(other.d_dataSize)
    {
    }
    RowLayout& operator=(const RowLayout&) = delete;

    // Inserts `count` columns at `index`, placing each after the existing
    // data (existing offsets are kept).
    void insertColumns(int index, const int* types, int count);
    // Removes the entries of `count` columns from `index`; offsets and the
    // data size stay.
    void removeEntries(int index, int count);
    // Empties the layout (data size 0).
    void clear();
    // Places the 8-aligned values first, then the 4-, 2- and 1-aligned ones,
    // without gaps; the entries keep column order.
    void repack();
    // Restores the data size after a failed insertion.
    void setDataSize(int size) { d_dataSize = size; }

    int numColumns() const { return int(d_entries.size()); }
    const Entry& entry(int index) const { return d_entries[std::size_t(index)]; }
    int dataSize() const { return d_dataSize; }
    // Same number of columns and the same type column by column.
    bool hasSameTypes(const RowLayout& other) const;

  private:
    std::vector<Entry, StlAllocator<Entry>> d_entries;
    int d_dataSize = 0;
};

class RowData {
  public:
    // Every column null with its unset value.
    RowData(const RowLayout* layout, int mode, Allocator* allocator);
    // A copy of `source`'s values (at this layout's offsets) and bits.
    RowData(const RowLayout* layout, const RowData& source, int mode, Allocator* allocator);
    // The same two constructions with both areas in `areas`, memory of
    // `areaBytes(layout)` bytes, aligned to 8, that the caller provides
    // and keeps (a table puts them in the row's pool block beside the row).
    // The row never frees that memory; when it grows, it moves to areas
    // from its allocator. The copy takes a source whose layout has the same
    // entries (types and offsets) as `layout`, so that the values without
    // memory of their own are copied with the data area as bytes.
    RowData(const RowLayout* layout, int mode, Allocator* allocator, void* areas);
    RowData(const RowLayout* layout, const RowData& source, int mode, Allocator* allocator,
            void* areas);
    // Bytes of data and bit area a new row of `layout` takes.
    static int areaBytes(const RowLayout& layout);
    // Unless mode bit 1 is set, destroys every column and frees both areas.
    ~RowData();
    RowData(const RowData&) = delete;
    RowData& operator=(const RowData&) = delete;

    ElementRef elementRef(int column)
    {
        const RowLayout::Entry& e = d_layout_p->entry(column);
        return ElementRef(d_data_p + e.offset, e.descriptor, d_bits_p + (column >> 5), column & 31);
    }
    ConstElementRef elementRef(int column) const
    {
        const RowLayout::Entry& e = d_layout_p->entry(column);
        return ConstElementRef(d_data_p + e.offset, e.descriptor, d_bits_p + (column >> 5),
                               column & 31);
    }

    // After the layout received `count` entries at `index`: grows the areas,
    // constructs the new columns null and inserts their set bits. When a
    // construction throws, the new columns built so far are destroyed and
    // the bits are as before.
    void insertColumns(int index, int count);
    // Destroys `count` columns from `index` (unless mode bit 1 is set) and
    // removes their bits; the caller then removes the layout entries.
    void removeColumns(int index, int count);
    // Every column null with its unset value.
    void setToNull();
    // No column is non-null.
    bool isNullValue() const;
    bool isEqual(const RowData& other) const;

    const RowLayout& layout() const { return *d_layout_p; }
    int numColumns() const { return d_layout_p->numColumns(); }
    int mode() const { return d_mode; }
    Allocator* allocator() const { return d_allocator_p; }
    const std::uint32_t* bits() const { return d_bits_p; }
    int dataCapacity() const { return d_dataCapacity; }
    int bitsCapacity() const { return d_bitsCapacity; }

  private:
    // Allocates both areas, or places them in `areas` when given.
    void allocateAreas(void* areas);
    // Allocates both areas and constructs every column in order through
    // `construct(column, descriptor, address)`; when one throws, destroys
    // the columns built before it, frees the areas and rethrows.
    template <class CONSTRUCT>
    void constructColumns(void* areas, CONSTRUCT construct);
    void freeAreas();
    void growAreas(int numColumns);
    void destroyColumns(int begin, int end);
    // Undoes a construction that failed after `constructed` columns.
    void abandon(int constructed);

    const RowLayout* d_layout_p;
    char* d_data_p = nullptr;
    std::uint32_t* d_bits_p = nullptr;
    int d_dataCapacity = 0;
    int d_bitsCapacity = 0;
    int d_mode;
    // The areas lie in memory the row does not own.
    bool d_dataBorrowed = false;
    bool d_bitsBorrowed = false;
    Allocator* d_allocator_p;
};

// The print form of a row: "{", each column (its type name first when
// `printTypes`, "NULL" for a null column), "}"; on one line when
// `spacesPerLevel` is negative, else one column per line.
std::ostream& printRow(std::ostream& stream, const RowData& row, int level, int spacesPerLevel,
                       bool printTypes);

// The descriptor of ROW: `setToNull`, `isNullValue`, `areEqual` and `print`
// (with column types) on a `RowData`; no construction, copy, destruction,
// assignment or move.
extern const TypeDescriptor k_ROW_DESCRIPTOR;

}  // namespace selfdesc
}  // namespace qvlink::foundation

#endif
