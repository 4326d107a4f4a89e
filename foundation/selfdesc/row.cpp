#include "foundation/selfdesc/row.h"

#include <cstring>
#include <ostream>
#include <type_traits>

#include "foundation/memory/bitstringutil.h"
#include "foundation/selfdesc/printframe.h"

namespace qvlink::foundation {
namespace selfdesc {
namespace {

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
    const int size = roundUp(4 * ((columns + 31) / 32), 8);
    return size ? size : 8;
}

// The types whose values hold no memory and no allocator, so that a byte
// copy copies them and destruction does nothing: the scalars, the calendar
// types and DECIMAL64 (bit type + 3, VOID included).
constexpr std::uint64_t plainBit(int type)
{
    return std::uint64_t(1) << (type + 3);
}

constexpr std::uint64_t k_PLAIN_TYPES =
    plainBit(ElemType::VOID) | plainBit(ElemType::CHAR) | plainBit(ElemType::SHORT) |
    plainBit(ElemType::INT) | plainBit(ElemType::INT64) | plainBit(ElemType::FLOAT) |
    plainBit(ElemType::DOUBLE) | plainBit(ElemType::DATETIME) | plainBit(ElemType::DATE) |
    plainBit(ElemType::TIME) | plainBit(ElemType::BOOL) | plainBit(ElemType::DATETIMETZ) |
    plainBit(ElemType::DATETZ) | plainBit(ElemType::TIMETZ) | plainBit(ElemType::DECIMAL64);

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

// Sets the bits of the first `count` columns in a zero-filled bit area.
void setFirstBits(std::uint32_t* bits, int count)
{
    if (count <= 32) {
        bits[0] = count == 32 ? ~std::uint32_t(0) : (std::uint32_t(1) << count) - 1;
    } else {
        BitStringUtil::assignBits(bits, 0, true, count);
    }
}

// Copies the bits of the first `count` columns into a zero-filled bit
// area, leaving the bits above them clear.
void copyFirstBits(std::uint32_t* bits, const std::uint32_t* source, int count)
{
    const int whole = count / 32;
    for (int i = 0; i < whole; ++i) {
        bits[i] = source[i];
    }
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
            element.descriptor()->print(element.data(), stream, -frame.innerLevel,
                                        frame.innerSpaces);
        }
    }
    closePrintFrame(stream, frame, spacesPerLevel);
    return stream;
}

const TypeDescriptor k_ROW_DESCRIPTOR = {ElemType::ROW, int(sizeof(RowData)), int(alignof(RowData)),
                                         nullptr, nullptr, nullptr, nullptr, nullptr,
                                         &rowSetToNull, &rowIsNullValue, &rowAreEqual, &rowPrint};

// RowLayout

RowLayout::RowLayout(const int* types, int count, Allocator* allocator) : d_entries(allocator)
{
    d_entries.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        const TypeDescriptor* d = descriptorFor(types[i]);
        const int offset = roundUp(d_dataSize, d->alignment);
        d_entries.push_back(Entry{d, offset});
        d_dataSize = offset + d->size;
    }
    repack();
}

void RowLayout::insertColumns(int index, const int* types, int count)
{
    d_entries.insert(d_entries.begin() + index, std::size_t(count), Entry{nullptr, 0});
    for (int i = 0; i < count; ++i) {
        const TypeDescriptor* d = descriptorFor(types[i]);
        const int offset = roundUp(d_dataSize, d->alignment);
        d_entries[std::size_t(index + i)] = Entry{d, offset};
        d_dataSize = offset + d->size;
    }
}

void RowLayout::removeEntries(int index, int count)
{
    d_entries.erase(d_entries.begin() + index, d_entries.begin() + index + count);
}

void RowLayout::clear()
{
    d_entries.clear();
    d_dataSize = 0;
}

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
}

bool RowLayout::hasSameTypes(const RowLayout& other) const
{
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

void RowData::allocateAreas(void* areas)
{
    const int dataBytes = neededData(d_layout_p->dataSize());
    const int bitBytes = neededBits(numColumns());
    if (areas) {
        d_data_p = static_cast<char*>(areas);
        d_bits_p = reinterpret_cast<std::uint32_t*>(d_data_p + dataBytes);
        d_dataBorrowed = true;
        d_bitsBorrowed = true;
        std::memset(d_data_p, 0, std::size_t(dataBytes + bitBytes));
        d_dataCapacity = dataBytes;
        d_bitsCapacity = bitBytes;
        return;
    } else {
        d_data_p = static_cast<char*>(d_allocator_p->allocate(std::uint64_t(dataBytes)));
        try {
            d_bits_p =
                static_cast<std::uint32_t*>(d_allocator_p->allocate(std::uint64_t(bitBytes)));
        } catch (...) {
            d_allocator_p->deallocate(d_data_p);
            throw;
        }
    }
    std::memset(d_data_p, 0, std::size_t(dataBytes));
    std::memset(d_bits_p, 0, std::size_t(bitBytes));
    d_dataCapacity = dataBytes;
    d_bitsCapacity = bitBytes;
}

void RowData::freeAreas()
{
    if (!d_dataBorrowed) {
        d_allocator_p->deallocate(d_data_p);
    }
    if (!d_bitsBorrowed) {
        d_allocator_p->deallocate(d_bits_p);
    }
}

template <class CONSTRUCT>
void RowData::constructColumns(void* areas, CONSTRUCT construct)
{
    allocateAreas(areas);
    const int n = numColumns();
    int i = 0;
    try {
        for (; i < n; ++i) {
            const RowLayout::Entry& e = d_layout_p->entry(i);
            construct(i, e.descriptor, d_data_p + e.offset);
        }
    } catch (...) {
        abandon(i);
        throw;
    }
}

RowData::RowData(const RowLayout* layout, int mode, Allocator* allocator)
: RowData(layout, mode, allocator, nullptr)
{
}

RowData::RowData(const RowLayout* layout, int mode, Allocator* allocator, void* areas)
: d_layout_p(layout), d_mode(mode), d_allocator_p(AllocatorDefaults::choose(allocator))
{
    constructColumns(areas, [&](int, const TypeDescriptor* descriptor, char* address) {
        descriptor->constructNull(address, mode, d_allocator_p);
    });
    setFirstBits(d_bits_p, numColumns());
}

RowData::RowData(const RowLayout* layout, const RowData& source, int mode, Allocator* allocator)
: RowData(layout, source, mode, allocator, nullptr)
{
}

RowData::RowData(const RowLayout* layout, const RowData& source, int mode, Allocator* allocator,
                 void* areas)
: d_layout_p(layout), d_mode(mode), d_allocator_p(AllocatorDefaults::choose(allocator))
{
    if (areas) {
        // The same offsets: the plain values come with the data area's
        // bytes, the others are constructed over their copied bytes.
        // The source's data area is as large and zero-filled beyond its
        // values, so its bytes replace the zero fill.
        const int dataBytes = neededData(d_layout_p->dataSize());
        const int bitBytes = neededBits(numColumns());
        d_data_p = static_cast<char*>(areas);
        d_bits_p = reinterpret_cast<std::uint32_t*>(d_data_p + dataBytes);
        d_dataBorrowed = true;
        d_bitsBorrowed = true;
        d_dataCapacity = dataBytes;
        d_bitsCapacity = bitBytes;
        std::memcpy(d_data_p, source.d_data_p, std::size_t(dataBytes));
        std::memset(d_bits_p, 0, std::size_t(bitBytes));
        const int n = numColumns();
        int i = 0;
        try {
            for (; i < n; ++i) {
                const RowLayout::Entry& e = d_layout_p->entry(i);
                if (!isPlain(e.descriptor)) {
                    e.descriptor->copyConstruct(d_data_p + e.offset, source.d_data_p + e.offset,
                                                mode, d_allocator_p);
                }
            }
        } catch (...) {
            abandon(i);
            throw;
        }
        copyFirstBits(d_bits_p, source.d_bits_p, n);
        return;
    }
    constructColumns(nullptr, [&](int column, const TypeDescriptor* descriptor, char* address) {
        const RowLayout::Entry& s = source.d_layout_p->entry(column);
        descriptor->copyConstruct(address, source.d_data_p + s.offset, mode, d_allocator_p);
    });
    BitStringUtil::copyBits(d_bits_p, 0, source.d_bits_p, 0, numColumns());
}

RowData::~RowData()
{
    if (d_mode & 2) {
        return;
    }
    destroyColumns(0, numColumns());
    freeAreas();
}

void RowData::abandon(int constructed)
{
    destroyColumns(0, constructed);
    freeAreas();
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
    growAreas(total);
    int i = index;
    try {
        for (; i < index + count; ++i) {
            const RowLayout::Entry& e = d_layout_p->entry(i);
            e.descriptor->constructNull(d_data_p + e.offset, d_mode, d_allocator_p);
        }
    } catch (...) {
        destroyColumns(index, i);
        throw;
    }
    BitStringUtil::insertBits(d_bits_p, total - count, index, count);
    BitStringUtil::assignBits(d_bits_p, index, true, count);
}

void RowData::removeColumns(int index, int count)
{
    const int total = numColumns();
    destroyColumns(index, index + count);
    BitStringUtil::removeBits(d_bits_p, total, index, count);
    BitStringUtil::assignBits(d_bits_p, total - count, false, count);
}

void RowData::setToNull()
{
    const int n = numColumns();
    for (int i = 0; i < n; ++i) {
        const RowLayout::Entry& e = d_layout_p->entry(i);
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
