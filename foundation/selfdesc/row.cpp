/*
 * Stores a row of typed values in two memory areas, one for the values and one for a null bit per
 * column, and computes the layout that places them. `RowLayout` maps columns to offsets and keeps
 * a prebuilt image of an all-null row, so a new row is a byte copy plus construction of the values
 * that hold memory. A row reads its offsets through a layout pointer, so the two change in step:
 * the layout gains columns before `RowData::insertColumns` runs and loses them after
 * `RowData::removeColumns`. A set bit means null.
 */
#include "foundation/selfdesc/row.h"

#include <cstring>
#include <ostream>
#include <type_traits>

#include "foundation/memory/bitstringutil.h"
#include "foundation/selfdesc/printframe.h"
#include "foundation/selfdesc/valuestring.h"

namespace qvlink::foundation {
namespace selfdesc {
namespace {

// Expects a non-negative value and a positive alignment: 13 rounded to 8 is 20 / 8 * 8 = 16, and 0
// stays 0.
int roundUp(int value, int alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

// Bytes of data area a layout needs: its data size rounded up to 8, at
// least 8.
int neededData(int dataSize)
{
    const int size = roundUp(dataSize, 8);
    return size ? size : 8;
}

// Bytes of bit area for `columns` columns: 4 per started group of 32,
// rounded up to 8, at least 8.
int neededBits(int columns)
{
    // 33 columns start two groups, 8 bytes; 65 columns start three, 12 bytes, rounded up to 16.
    const int size = roundUp(4 * ((columns + 31) / 32), 8);
    return size ? size : 8;
}

// The types whose values hold no memory and no allocator, so that a byte
// copy copies them and destruction does nothing: the scalars, the calendar
// types and DECIMAL64 (bit type + 3, VOID included).
constexpr std::uint64_t plainBit(int type)
{
    // The shift is defined only for type codes from -3 to 60; a code outside that range cannot be
    // represented in the mask.
    return std::uint64_t(1) << (type + 3);
}

constexpr std::uint64_t k_PLAIN_TYPES =
    plainBit(ElemType::VOID) | plainBit(ElemType::CHAR) | plainBit(ElemType::SHORT) |
    plainBit(ElemType::INT) | plainBit(ElemType::INT64) | plainBit(ElemType::FLOAT) |
    plainBit(ElemType::DOUBLE) | plainBit(ElemType::DATETIME) | plainBit(ElemType::DATE) |
    plainBit(ElemType::TIME) | plainBit(ElemType::BOOL) | plainBit(ElemType::DATETIMETZ) |
    plainBit(ElemType::DATETZ) | plainBit(ElemType::TIMETZ) | plainBit(ElemType::DECIMAL64);

// Guards the mask above: rows copy these types with memcpy and skip their destructors, so a class
// that stops being trivial must leave `k_PLAIN_TYPES`.
static_assert(std::is_trivially_copyable_v<Datetime> && std::is_trivially_destructible_v<Datetime> &&
              std::is_trivially_copyable_v<Date> && std::is_trivially_destructible_v<Date> &&
              std::is_trivially_copyable_v<Time> && std::is_trivially_destructible_v<Time> &&
              std::is_trivially_copyable_v<DatetimeTz> &&
              std::is_trivially_destructible_v<DatetimeTz> &&
              std::is_trivially_copyable_v<DateTz> && std::is_trivially_destructible_v<DateTz> &&
              std::is_trivially_copyable_v<TimeTz> && std::is_trivially_destructible_v<TimeTz> &&
              std::is_trivially_copyable_v<Decimal_Type64> &&
              std::is_trivially_destructible_v<Decimal_Type64>);

bool isPlain(const TypeDescriptor* descriptor)
{
    return (k_PLAIN_TYPES >> (descriptor->type + 3)) & 1;
}

// Copies the bits of the first `count` columns into a zero-filled bit
// area, leaving the bits above them clear.
void copyFirstBits(std::uint32_t* bits, const std::uint32_t* source, int count)
{
    const int whole = count / 32;
    for (int i = 0; i < whole; ++i) {
        bits[i] = source[i];
    }
    // For 40 columns word 0 is copied whole and word 1 is masked with 0xFF. At a multiple of 32
    // there is no partial word, and with 64 columns `source[2]` could already lie past the source
    // area.
    if (count % 32) {
        bits[whole] = source[whole] & ((std::uint32_t(1) << (count % 32)) - 1);
    }
}

void rowSetToNull(void* address)
{
    static_cast<RowData*>(address)->setToNull();
}

bool rowIsNullValue(const void* address)
{
    return static_cast<const RowData*>(address)->isNullValue();
}

bool rowAreEqual(const void* a, const void* b)
{
    return static_cast<const RowData*>(a)->isEqual(*static_cast<const RowData*>(b));
}

std::ostream& rowPrint(const void* address, std::ostream& stream, int level, int spacesPerLevel)
{
    printRow(stream, *static_cast<const RowData*>(address), level, spacesPerLevel, true);
    return stream.flush();
}

}  // namespace

std::ostream& printRow(std::ostream& stream, const RowData& row, int level, int spacesPerLevel,
                       bool printTypes)
{
    const PrintFrame frame = openPrintFrame(stream, level, spacesPerLevel);
    for (int column = 0; column < row.numColumns(); ++column) {
        const ConstElementRef element = row.elementRef(column);
        PrintUtil::indent(stream, frame.innerLevel, frame.innerSpaces);
        if (printTypes) {
            stream << ElemType::nameOf(element.type()) << ' ';
        }
        if (element.isNull()) {
            stream << "NULL";
            if (frame.multiLine) {
                stream << '\n';
            }
        } else {
            // The negative level suppresses the indentation of the first line, since the value
            // follows its type name or the indentation just written. A nested form at inner level
            // 1 receives -1, takes 1 as its own level and puts its lines at level 2. No line feed
            // is added here, so the value's print has to end its own line.
            element.descriptor()->print(element.data(), stream, -frame.innerLevel,
                                        frame.innerSpaces);
        }
    }
    closePrintFrame(stream, frame, spacesPerLevel);
    return stream;
}

// The null entries are operations rows do not supply through their descriptor, so generic code
// must not call them for a ROW.
const TypeDescriptor k_ROW_DESCRIPTOR = {ElemType::ROW, int(sizeof(RowData)), int(alignof(RowData)),
                                         nullptr, nullptr, nullptr, nullptr, nullptr,
                                         &rowSetToNull, &rowIsNullValue, &rowAreEqual, &rowPrint};

// RowLayout

RowLayout::RowLayout(Allocator* allocator)
: d_entries(allocator), d_held(allocator), d_nullImage(allocator)
{
    // Even a layout without columns needs its null image, 8 data bytes and 8 bit bytes, because
    // `initialize` copies from it.
    index();
}

RowLayout::RowLayout(const int* types, int count, Allocator* allocator)
: d_entries(allocator), d_held(allocator), d_nullImage(allocator)
{
    d_entries.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        const TypeDescriptor* d = descriptorFor(types[i]);
        const int offset = roundUp(d_dataSize, d->alignment);
        d_entries.push_back(Entry{d, offset});
        d_dataSize = offset + d->size;
    }
    // Replaces the column-order offsets set above with ones grouped by alignment, and builds the
    // index.
    repack();
}

// Rebuilds everything derived from the entries and the data size: the area sizes, the held columns
// and the null image. It must run after each change to either. Both reservations come before the
// first change, so a failed allocation leaves the previous derived state in place.
void RowLayout::index()
{
    std::size_t held = 0;
    for (const Entry& e : d_entries) {
        held += !isPlain(e.descriptor);
    }
    const int dataBytes = neededData(d_dataSize);
    const int bitBytes = neededBits(numColumns());
    d_held.reserve(held);
    d_nullImage.reserve(std::size_t(dataBytes + bitBytes));
    // Nothing below allocates.
    d_rowDataBytes = dataBytes;
    d_rowBitBytes = bitBytes;
    d_held.clear();
    d_nullImage.assign(std::size_t(dataBytes + bitBytes), 0);
    for (const Entry& e : d_entries) {
        if (isPlain(e.descriptor)) {
            // Plain values hold no memory, so mode 0 and no allocator will do. Held columns stay
            // zero in the image and are constructed separately in each row.
            e.descriptor->constructNull(d_nullImage.data() + e.offset, 0, nullptr);
        } else {
            d_held.push_back(e);
        }
    }
    BitStringUtil::assignBits(reinterpret_cast<std::uint32_t*>(d_nullImage.data() + dataBytes), 0,
                              true, numColumns());
}

// New columns go after the current data wherever `index` lies, so existing columns keep their
// offsets and rows can grow by a byte copy. With a data size of 5, a type of size and alignment 8
// lands at offset 8 and the size becomes 16.
void RowLayout::insertColumns(int index, const int* types, int count)
{
    const int dataSize = d_dataSize;
    d_entries.insert(d_entries.begin() + index, std::size_t(count), Entry{nullptr, 0});
    for (int i = 0; i < count; ++i) {
        const TypeDescriptor* d = descriptorFor(types[i]);
        const int offset = roundUp(d_dataSize, d->alignment);
        d_entries[std::size_t(index + i)] = Entry{d, offset};
        d_dataSize = offset + d->size;
    }
    try {
        this->index();
    } catch (...) {
        // Entries and data size must both be restored before the index is rebuilt from them.
        d_entries.erase(d_entries.begin() + index, d_entries.begin() + index + count);
        d_dataSize = dataSize;
        this->index();  // shrinks: does not allocate
        throw;
    }
}

void RowLayout::removeEntries(int index, int count)
{
    // The data size and the other offsets stay as they are, leaving a gap until `repack`, so the
    // remaining values in existing rows need not move.
    d_entries.erase(d_entries.begin() + index, d_entries.begin() + index + count);
    this->index();
}

void RowLayout::setDataSize(int size)
{
    // The size must still cover the end of every column, because `index` writes null values at
    // their offsets.
    d_dataSize = size;
    index();
}

void RowLayout::clear()
{
    d_entries.clear();
    d_dataSize = 0;
    index();
}

// Placing the largest alignments first avoids padding. Columns of size and alignment 1, 8 and 4
// get offsets 12, 0 and 8, 13 bytes in all, where column order would take 20. Offsets change, so a
// row built with the old ones can no longer be read through this layout.
void RowLayout::repack()
{
    d_dataSize = 0;
    for (int alignment : {8, 4, 2, 1}) {
        for (Entry& e : d_entries) {
            if (e.descriptor->alignment == alignment) {
                e.offset = d_dataSize;
                d_dataSize += e.descriptor->size;
            }
        }
    }
    index();
}

bool RowLayout::hasSameTypes(const RowLayout& other) const
{
    // Offsets are not compared: two layouts may pack the same types differently and still match.
    if (d_entries.size() != other.d_entries.size()) {
        return false;
    }
    for (std::size_t i = 0; i < d_entries.size(); ++i) {
        if (d_entries[i].descriptor->type != other.d_entries[i].descriptor->type) {
            return false;
        }
    }
    return true;
}

// RowData

int RowData::areaBytes(const RowLayout& layout)
{
    return neededData(layout.dataSize()) + neededBits(layout.numColumns());
}

void RowData::allocateAreas()
{
    const int dataBytes = d_layout_p->rowDataBytes();
    const int bitBytes = d_layout_p->rowBitBytes();
    d_data_p = static_cast<char*>(d_allocator_p->allocate(std::uint64_t(dataBytes)));
    try {
        d_bits_p = static_cast<std::uint32_t*>(d_allocator_p->allocate(std::uint64_t(bitBytes)));
    } catch (...) {
        d_allocator_p->deallocate(d_data_p);
        throw;
    }
    d_dataCapacity = dataBytes;
    d_bitsCapacity = bitBytes;
}

// Releases memory only; held values must have been destroyed before. A borrowed area belongs to
// someone else and is left alone.
void RowData::freeAreas()
{
    if (!d_dataBorrowed) {
        d_allocator_p->deallocate(d_data_p);
    }
    if (!d_bitsBorrowed) {
        d_allocator_p->deallocate(d_bits_p);
    }
}

RowData::RowData(const RowLayout* layout, int mode, Allocator* allocator)
: RowData(layout, mode, allocator, nullptr)
{
}

RowData::RowData(const RowLayout* layout, const RowData& source, int mode, Allocator* allocator)
: RowData(layout, source, mode, allocator, nullptr)
{
}

void RowData::initialize()
{
    allocateAreas();
    // The fresh capacities equal the layout's area sizes, so the data capacity is also where the
    // bits begin in the null image.
    std::memcpy(d_data_p, d_layout_p->nullImage(), std::size_t(d_dataCapacity));
    std::memcpy(d_bits_p, d_layout_p->nullImage() + d_dataCapacity, std::size_t(d_bitsCapacity));
    try {
        constructHeldNull();
    } catch (...) {
        freeAreas();
        throw;
    }
}

void RowData::constructHeldNull()
{
    constructHeld([this](const RowLayout::Entry& e, char* address) {
        if (e.descriptor->type == ElemType::STRING) {
            ::new (address) ValueString(d_allocator_p);
        } else {
            e.descriptor->constructNull(address, d_mode, d_allocator_p);
        }
    });
}

void RowData::copyBits(const RowData& source)
{
    // Clearing the whole area first keeps the bits above the last column zero, whatever the row
    // held before.
    std::memset(d_bits_p, 0, std::size_t(d_bitsCapacity));
    copyFirstBits(d_bits_p, source.d_bits_p, numColumns());
}

void RowData::initialize(const RowData& source)
{
    // Offsets may differ from the source's: zeros, the values without
    // memory copied one by one, then the held ones copy-constructed.
    allocateAreas();
    std::memset(d_data_p, 0, std::size_t(d_dataCapacity));
    std::memset(d_bits_p, 0, std::size_t(d_bitsCapacity));
    const RowLayout& layout = *d_layout_p;
    const int columns = numColumns();
    // Columns are paired by number, so the source must have the same types in the same order; only
    // the offsets may differ.
    for (int c = 0; c < columns; ++c) {
        const RowLayout::Entry& e = layout.entry(c);
        if (isPlain(e.descriptor)) {
            const RowLayout::Entry& s = source.d_layout_p->entry(c);
            std::memcpy(d_data_p + e.offset, source.d_data_p + s.offset,
                        std::size_t(e.descriptor->size));
        }
    }
    const int n = layout.numHeldColumns();
    int i = 0;
    try {
        // Held entries are kept in column order, so `column` only moves forward and the layout is
        // scanned once in total.
        int column = 0;
        for (; i < n; ++i) {
            const RowLayout::Entry& e = layout.heldEntry(i);
            // Held values have a size, so no two share an offset.
            while (layout.entry(column).offset != e.offset) {
                ++column;
            }
            const RowLayout::Entry& s = source.d_layout_p->entry(column);
            e.descriptor->copyConstruct(d_data_p + e.offset, source.d_data_p + s.offset, d_mode,
                                        d_allocator_p);
            ++column;
        }
    } catch (...) {
        // `i` counts the held values already constructed. With mode bit 2 set, values are not
        // destroyed one by one, as in `destroyColumns`, but the areas are still given back.
        if (!(d_mode & 2)) {
            destroyHeld(i);
        }
        freeAreas();
        throw;
    }
    BitStringUtil::copyBits(d_bits_p, 0, source.d_bits_p, 0, columns);
}

void RowData::destroyColumns(int begin, int end)
{
    if (d_mode & 2) {
        return;
    }
    for (int i = begin; i < end; ++i) {
        const RowLayout::Entry& e = d_layout_p->entry(i);
        if (!isPlain(e.descriptor)) {
            e.descriptor->destroy(d_data_p + e.offset);
        }
    }
}

// Makes room for the current layout's data size and for `columns` bits, doubling the capacity:
// from 8, a need of 40 goes through 16 and 32 to 64. Each area is committed as soon as it is
// replaced, so if the second allocation fails the row stays valid with a larger data area.
void RowData::growAreas(int columns)
{
    const int dataBytes = neededData(d_layout_p->dataSize());
    if (d_dataCapacity < dataBytes) {
        int capacity = d_dataCapacity ? d_dataCapacity : 8;
        while (capacity < dataBytes) {
            capacity *= 2;
        }
        char* data = static_cast<char*>(d_allocator_p->allocate(std::uint64_t(capacity)));
        // Values are relocatable by a byte copy.
        std::memcpy(data, d_data_p, std::size_t(d_dataCapacity));
        std::memset(data + d_dataCapacity, 0, std::size_t(capacity - d_dataCapacity));
        if (!d_dataBorrowed) {
            d_allocator_p->deallocate(d_data_p);
        }
        // The replacement comes from the row's own allocator, so from here on the row must free
        // it, even if the old area was borrowed.
        d_dataBorrowed = false;
        d_data_p = data;
        d_dataCapacity = capacity;
    }
    const int bitBytes = neededBits(columns);
    if (d_bitsCapacity < bitBytes) {
        int capacity = d_bitsCapacity ? d_bitsCapacity : 8;
        while (capacity < bitBytes) {
            capacity *= 2;
        }
        auto* bits = static_cast<std::uint32_t*>(d_allocator_p->allocate(std::uint64_t(capacity)));
        std::memcpy(bits, d_bits_p, std::size_t(d_bitsCapacity));
        std::memset(reinterpret_cast<char*>(bits) + d_bitsCapacity, 0,
                    std::size_t(capacity - d_bitsCapacity));
        if (!d_bitsBorrowed) {
            d_allocator_p->deallocate(d_bits_p);
        }
        d_bitsBorrowed = false;
        d_bits_p = bits;
        d_bitsCapacity = capacity;
    }
}

void RowData::insertColumns(int index, int count)
{
    const int total = numColumns();
    // The layout already includes the new columns, so `total` is the count after insertion.
    growAreas(total);
    int i = index;
    try {
        for (; i < index + count; ++i) {
            const RowLayout::Entry& e = d_layout_p->entry(i);
            e.descriptor->constructNull(d_data_p + e.offset, d_mode, d_allocator_p);
        }
    } catch (...) {
        // The null bits are untouched at this point, so once the new values are gone the row fits
        // the earlier layout again.
        destroyColumns(index, i);
        throw;
    }
    // The bits move only after every construction has succeeded. Inserting 2 columns at 1 into 3
    // gives a total of 5: old bits 1 and 2 move to 3 and 4, then bits 1 and 2 are set to null.
    BitStringUtil::insertBits(d_bits_p, total - count, index, count);
    BitStringUtil::assignBits(d_bits_p, index, true, count);
}

void RowData::removeColumns(int index, int count)
{
    const int total = numColumns();
    // Needs the layout's entries for the removed columns, so they must still be there.
    destroyColumns(index, index + count);
    BitStringUtil::removeBits(d_bits_p, total, index, count);
    // Clears the vacated top bits; removing 2 of 5 columns clears bits 3 and 4.
    BitStringUtil::assignBits(d_bits_p, total - count, false, count);
}

void RowData::setToNull()
{
    const int n = numColumns();
    for (int i = 0; i < n; ++i) {
        const RowLayout::Entry& e = d_layout_p->entry(i);
        // The value is reset along with the bit because `isEqual` also compares the values of null
        // columns.
        e.descriptor->setToNull(d_data_p + e.offset);
    }
    BitStringUtil::assignBits(d_bits_p, 0, true, n);
}

bool RowData::isNullValue() const
{
    return !BitStringUtil::isAnyClear(d_bits_p, 0, numColumns());
}

bool RowData::isEqual(const RowData& other) const
{
    // Must come first: the loop below uses this row's column count to index the other layout and
    // passes both values to one descriptor.
    if (!d_layout_p->hasSameTypes(*other.d_layout_p)) {
        return false;
    }
    const int n = numColumns();
    if (!BitStringUtil::areEqual(d_bits_p, 0, other.d_bits_p, 0, n)) {
        return false;
    }
    for (int i = 0; i < n; ++i) {
        const RowLayout::Entry& a = d_layout_p->entry(i);
        const RowLayout::Entry& b = other.d_layout_p->entry(i);
        if (!a.descriptor->areEqual(d_data_p + a.offset, other.d_data_p + b.offset)) {
            return false;
        }
    }
    return true;
}

}  // namespace selfdesc
}  // namespace qvlink::foundation
