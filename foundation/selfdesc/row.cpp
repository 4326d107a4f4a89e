#include "foundation/selfdesc/row.h"

#include <cstring>
#include <ostream>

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

void RowData::allocateAreas()
{
    const int dataBytes = neededData(d_layout_p->dataSize());
    const int bitBytes = neededBits(numColumns());
    d_data_p = static_cast<char*>(d_allocator_p->allocate(std::uint64_t(dataBytes)));
    try {
        d_bits_p = static_cast<std::uint32_t*>(d_allocator_p->allocate(std::uint64_t(bitBytes)));
    } catch (...) {
        d_allocator_p->deallocate(d_data_p);
        throw;
    }
    std::memset(d_data_p, 0, std::size_t(dataBytes));
    std::memset(d_bits_p, 0, std::size_t(bitBytes));
    d_dataCapacity = dataBytes;
    d_bitsCapacity = bitBytes;
}

template <class CONSTRUCT>
void RowData::constructColumns(CONSTRUCT construct)
{
    allocateAreas();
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
: d_layout_p(layout), d_mode(mode), d_allocator_p(AllocatorDefaults::choose(allocator))
{
    constructColumns([&](int, const TypeDescriptor* descriptor, char* address) {
        descriptor->constructNull(address, mode, d_allocator_p);
    });
    BitStringUtil::assignBits(d_bits_p, 0, true, numColumns());
}

RowData::RowData(const RowLayout* layout, const RowData& source, int mode, Allocator* allocator)
: d_layout_p(layout), d_mode(mode), d_allocator_p(AllocatorDefaults::choose(allocator))
{
    constructColumns([&](int column, const TypeDescriptor* descriptor, char* address) {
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
    d_allocator_p->deallocate(d_data_p);
    d_allocator_p->deallocate(d_bits_p);
}

void RowData::abandon(int constructed)
{
    destroyColumns(0, constructed);
    d_allocator_p->deallocate(d_data_p);
    d_allocator_p->deallocate(d_bits_p);
}

void RowData::destroyColumns(int begin, int end)
{
    if (d_mode & 2) {
        return;
    }
    for (int i = begin; i < end; ++i) {
        const RowLayout::Entry& e = d_layout_p->entry(i);
        e.descriptor->destroy(d_data_p + e.offset);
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
        d_allocator_p->deallocate(d_data_p);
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
        d_allocator_p->deallocate(d_bits_p);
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
