#ifndef FOUNDATION_SELFDESC_ROW_H
#define FOUNDATION_SELFDESC_ROW_H

// A row of self-describing values: `RowLayout` holds the column types and
// each column's offset in the data area; `RowData` holds the values at
// those offsets and one nullness bit per column (set means null). Rows
// live only inside lists and tables, which own their layouts.

#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/selfdesc/typedescriptor.h"
#include "foundation/selfdesc/valuestring.h"

namespace qvlink::foundation {
namespace selfdesc {

class RowLayout {
  public:
    struct Entry {
        const TypeDescriptor* descriptor;
        int offset;
    };

    explicit RowLayout(Allocator* allocator = nullptr);
    // Lays the columns out in order, then compacts them (`repack`).
    RowLayout(const int* types, int count, Allocator* allocator = nullptr);
    // Copies entries and data size unchanged.
    RowLayout(const RowLayout& other, Allocator* allocator = nullptr)
    : d_entries(other.d_entries.begin(), other.d_entries.end(), allocator),
      d_held(other.d_held.begin(), other.d_held.end(), allocator),
      d_nullImage(other.d_nullImage.begin(), other.d_nullImage.end(), allocator),
      d_dataSize(other.d_dataSize), d_rowDataBytes(other.d_rowDataBytes),
      d_rowBitBytes(other.d_rowBitBytes)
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
    void setDataSize(int size);

    int numColumns() const { return int(d_entries.size()); }
    const Entry& entry(int index) const { return d_entries[std::size_t(index)]; }
    int dataSize() const { return d_dataSize; }
    // Same number of columns and the same type column by column.
    bool hasSameTypes(const RowLayout& other) const;

    // The columns whose values hold memory or an allocator (all but the
    // scalars, the calendar types and DECIMAL64), in column order: only
    // these need constructing, copying and destroying value by value.
    int numHeldColumns() const { return int(d_held.size()); }
    const Entry& heldEntry(int index) const { return d_held[std::size_t(index)]; }
    // The areas of a new row before its held columns are constructed: the
    // data area with the unset values of the other columns at their
    // offsets and zeros elsewhere, then the bit area with every column's
    // bit set.
    const char* nullImage() const { return d_nullImage.data(); }
    // Bytes of data area and of bit area a new row of this layout takes.
    int rowDataBytes() const { return d_rowDataBytes; }
    int rowBitBytes() const { return d_rowBitBytes; }

  private:
    // Recomputes the held columns and the null image from the entries.
    // Allocates only when they grow.
    void index();

    std::vector<Entry, StlAllocator<Entry>> d_entries;
    std::vector<Entry, StlAllocator<Entry>> d_held;
    std::vector<char, StlAllocator<char>> d_nullImage;
    int d_dataSize = 0;
    int d_rowDataBytes = 8;
    int d_rowBitBytes = 8;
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
    inline RowData(const RowLayout* layout, int mode, Allocator* allocator, void* areas);
    inline RowData(const RowLayout* layout, const RowData& source, int mode, Allocator* allocator,
                   void* areas);
    // Bytes of data and bit area a new row of `layout` takes.
    static int areaBytes(const RowLayout& layout);
    // Unless mode bit 1 is set, destroys every column and frees both areas.
    ~RowData()
    {
        if (d_mode & 2) {
            return;
        }
        destroyHeld(d_layout_p->numHeldColumns());
        if (!d_dataBorrowed || !d_bitsBorrowed) {
            freeAreas();
        }
    }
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
    // Allocates both areas and builds the row in them: every column null,
    // or a copy of `source` whose layout may have other offsets.
    void initialize();
    void initialize(const RowData& source);
    // Copies the bits of `source`'s columns into a bit area, leaving the
    // bits above them clear.
    void copyBits(const RowData& source);
    void allocateAreas();
    void freeAreas();
    void growAreas(int numColumns);
    void destroyColumns(int begin, int end);
    // Points the row at `areas` (a new row's sizes, see `areaBytes`).
    void borrowAreas(void* areas);
    // Constructs the layout's held columns null, or as copies of
    // `source`'s (same offsets); when one throws, destroys those built
    // before it and rethrows.
    void constructHeldNull();
    inline void copyHeld(const RowData& source);
    // Constructs each held column by `construct(entry, address)`, with the
    // unwinding above.
    template <class CONSTRUCT>
    inline void constructHeld(const CONSTRUCT& construct);
    // Destroys the first `count` of the layout's held columns.
    void destroyHeld(int count)
    {
        for (int i = 0; i < count; ++i) {
            const RowLayout::Entry& e = d_layout_p->heldEntry(i);
            char* address = d_data_p + e.offset;
            if (e.descriptor->type == ElemType::STRING) {
                reinterpret_cast<ValueString*>(address)->~ValueString();
            } else {
                e.descriptor->destroy(address);
            }
        }
    }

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

inline void RowData::borrowAreas(void* areas)
{
    d_dataCapacity = d_layout_p->rowDataBytes();
    d_bitsCapacity = d_layout_p->rowBitBytes();
    d_data_p = static_cast<char*>(areas);
    d_bits_p = reinterpret_cast<std::uint32_t*>(d_data_p + d_dataCapacity);
    d_dataBorrowed = true;
    d_bitsBorrowed = true;
}

inline RowData::RowData(const RowLayout* layout, int mode, Allocator* allocator, void* areas)
: d_layout_p(layout), d_mode(mode), d_allocator_p(AllocatorDefaults::choose(allocator))
{
    if (!areas) {
        initialize();
        return;
    }
    borrowAreas(areas);
    // The zero-filled area with every value that holds no memory in its
    // unset state and every bit set; then the others constructed null over
    // their zeros.
    std::memcpy(d_data_p, layout->nullImage(), std::size_t(d_dataCapacity));
    std::memcpy(d_bits_p, layout->nullImage() + d_dataCapacity, std::size_t(d_bitsCapacity));
    if (layout->numHeldColumns()) {
        constructHeldNull();
    }
}

inline RowData::RowData(const RowLayout* layout, const RowData& source, int mode,
                        Allocator* allocator, void* areas)
: d_layout_p(layout), d_mode(mode), d_allocator_p(AllocatorDefaults::choose(allocator))
{
    if (!areas) {
        initialize(source);
        return;
    }
    borrowAreas(areas);
    // The same offsets: the values that hold no memory come with the data
    // area's bytes, the others are constructed over their copied bytes.
    // The source's data area is as large and zero-filled beyond its values,
    // so its bytes replace the zero fill; bits beyond the columns are clear.
    std::memcpy(d_data_p, source.d_data_p, std::size_t(d_dataCapacity));
    const int n = layout->numColumns();
    if (n <= 32) {
        // One word of bits in an area of 8 bytes.
        d_bits_p[0] = n == 32 ? source.d_bits_p[0]
                              : source.d_bits_p[0] & ((std::uint32_t(1) << n) - 1);
        d_bits_p[1] = 0;
    } else {
        copyBits(source);
    }
    if (layout->numHeldColumns()) {
        copyHeld(source);
    }
}

template <class CONSTRUCT>
inline void RowData::constructHeld(const CONSTRUCT& construct)
{
    const int n = d_layout_p->numHeldColumns();
    int i = 0;
    try {
        for (; i < n; ++i) {
            const RowLayout::Entry& e = d_layout_p->heldEntry(i);
            construct(e, d_data_p + e.offset);
        }
    } catch (...) {
        if (!(d_mode & 2)) {
            destroyHeld(i);
        }
        throw;
    }
}

inline void RowData::copyHeld(const RowData& source)
{
    constructHeld([&](const RowLayout::Entry& e, char* address) {
        const char* from = source.d_data_p + e.offset;
        if (e.descriptor->type == ElemType::STRING) {
            ::new (address) ValueString(*reinterpret_cast<const ValueString*>(from), d_allocator_p);
        } else {
            e.descriptor->copyConstruct(address, from, d_mode, d_allocator_p);
        }
    });
}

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
