/*
 * Holds at most one value, the selection, whose type comes from a catalog of type descriptors, and
 * builds an array of such values that share one catalog. A header stores a selector index and
 * reaches its value through the descriptor at that index, so the catalog must outlive the
 * selections made from it. Selecting and copying both end in `replaceSelection`, while `reset`
 * destroys a value and leaves the header without a selection. The array also keeps one nullness
 * bit per item outside the headers, and those bits must move in step with the items. Printing and
 * equality go from the container through its headers to the selected descriptor.
 */
#include "foundation/selfdesc/choice.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/memory/bitstringutil.h"
#include "foundation/selfdesc/containerdescriptor.h"
#include "foundation/selfdesc/printframe.h"

namespace qvlink::foundation {
namespace selfdesc {
namespace {

void itemSetToNull(void* address)
{
    // Resets the header only; the item's bit in the array's `d_itemBits` is separate and is not
    // touched here.
    static_cast<ChoiceHeader*>(address)->reset();
}

bool itemIsNullValue(const void* address)
{
    return static_cast<const ChoiceHeader*>(address)->isNull();
}

bool itemAreEqual(const void* a, const void* b)
{
    return static_cast<const ChoiceHeader*>(a)->isEqual(*static_cast<const ChoiceHeader*>(b));
}

std::ostream& itemPrint(const void* address, std::ostream& stream, int level, int spacesPerLevel)
{
    static_cast<const ChoiceHeader*>(address)->print(stream, level, spacesPerLevel);
    return stream.flush();
}

// The "Selection Types: [ ... ]" part of a choice or choice array.
void printCatalog(std::ostream& stream, const PrintFrame& frame, const ChoiceCatalog& catalog)
{
    printTypeNames(stream, frame, "Selection Types: [", int(catalog.size()),
                   [&catalog](int i) { return catalog[std::size_t(i)]->type; });
}

bool sameCatalogs(const ChoiceCatalog& a, const ChoiceCatalog& b)
{
    // Descriptors are compared by address and in order, so the same types in another order count
    // as different. The size test keeps `memcmp` away from the data pointers of empty catalogs.
    return a.size() == b.size() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

void fillCatalog(ChoiceCatalog* catalog, const int* types, int count)
{
    // The new list is built aside with the same allocator, so an exception leaves the old entries
    // in place. Swapping the contents keeps the catalog object at its address, which the headers
    // hold in `d_catalog_p`.
    ChoiceCatalog fresh(catalog->allocator());
    fresh.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        fresh.push_back(descriptorFor(types[i]));
    }
    catalog->swap(fresh);
}

}  // namespace

const TypeDescriptor k_CHOICE_DESCRIPTOR = containerDescriptor<Choice>(ElemType::CHOICE);
const TypeDescriptor k_CHOICE_ARRAY_DESCRIPTOR =
    containerDescriptor<ChoiceArray>(ElemType::CHOICE_ARRAY);
// The five null entries mean that an item cannot be handled through those operations; its array
// creates and relocates items itself.
const TypeDescriptor k_CHOICE_ARRAY_ITEM_DESCRIPTOR = {
    ElemType::CHOICE_ARRAY_ITEM, int(sizeof(ChoiceHeader)), int(alignof(ChoiceHeader)),
    nullptr, nullptr, nullptr, nullptr, nullptr, &itemSetToNull, &itemIsNullValue,
    &itemAreEqual, &itemPrint};

// ChoiceHeader

ChoiceHeader::ChoiceHeader(const ChoiceCatalog* catalog, const ChoiceHeader& source, int mode)
: d_catalog_p(catalog), d_mode(mode)
{
    assign(source);
}

const TypeDescriptor* ChoiceHeader::descriptorOf(int index) const
{
    // Negative indexes give VOID without reading the catalog; any other index must be below the
    // catalog's size.
    return index < 0 ? descriptorFor(ElemType::VOID) : (*d_catalog_p)[std::size_t(index)];
}

bool ChoiceHeader::isInBlock() const
{
    // A 64-byte value still fits in the header, a 65-byte one goes to a block.
    return d_selector >= 0 && descriptorOf(d_selector)->size > k_STORAGE_SIZE;
}

void* ChoiceHeader::block() const
{
    void* address;
    // When the selection is in a block, the first bytes of `d_storage` hold its address. Copying
    // the bytes avoids reading the character array as a pointer object.
    std::memcpy(&address, d_storage, sizeof address);
    return address;
}

void ChoiceHeader::setBlock(void* block)
{
    std::memcpy(d_storage, &block, sizeof block);
}

void* ChoiceHeader::selectionPointer()
{
    if (d_selector < 0) {
        return nullptr;
    }
    return isInBlock() ? block() : static_cast<void*>(d_storage);
}

const void* ChoiceHeader::selectionPointer() const
{
    return const_cast<ChoiceHeader*>(this)->selectionPointer();
}

void ChoiceHeader::reset()
{
    // The descriptor must be looked up while the selector is still set, since it tells how to
    // destroy the value and where it lives.
    if (d_selector >= 0) {
        const TypeDescriptor* d = descriptorOf(d_selector);
        if (d->size > k_STORAGE_SIZE) {
            void* address = block();
            // Mode bit 2 skips the value's destructor, but the block itself is still handed back
            // to the allocator.
            if (!(d_mode & 2)) {
                d->destroy(address);
            }
            allocator()->deallocate(address);
            setBlock(nullptr);
        } else if (!(d_mode & 2)) {
            d->destroy(d_storage);
        }
    }
    // Only bit 0 is set; the other flag bits survive, so flags of 4 become 5.
    d_flags |= 1;
    d_selector = -1;
}

void* ChoiceHeader::makeSelection(int index)
{
    return replaceSelection(index, nullptr);
}

void* ChoiceHeader::makeSelection(int index, const void* source)
{
    return replaceSelection(index, source);
}

void* ChoiceHeader::replaceSelection(int index, const void* source)
{
    // A negative index is how `assign` passes on a source without a selection.
    if (index < 0) {
        reset();
        return nullptr;
    }
    const TypeDescriptor* d = descriptorOf(index);
    void* value;
    // The comparison is by descriptor, not index, so moving between two catalog entries of the
    // same type reuses the existing value and changes only the selector.
    if (d_selector >= 0 && d == descriptorOf(d_selector)) {
        value = selectionPointer();
        if (source) {
            d->assign(value, source);
        } else {
            d->setToNull(value);
        }
    } else if (d->size > k_STORAGE_SIZE) {
        // The new block is filled before `reset` runs. An exception therefore leaves the old
        // selection intact, and `source` may even lie inside the value being replaced.
        value = allocator()->allocate(std::uint64_t(d->size));
        try {
            if (source) {
                d->copyConstruct(value, source, d_mode, allocator());
            } else {
                d->constructNull(value, d_mode, allocator());
            }
        } catch (...) {
            allocator()->deallocate(value);
            throw;
        }
        reset();
        setBlock(value);
    } else if (source) {
        // The inline storage may still hold the old value, so the copy is made in a temporary and
        // moved in by bytes once nothing can throw. The temporary is not destroyed, because its
        // value now lives in `d_storage`.
        alignas(8) unsigned char temporary[k_STORAGE_SIZE];
        d->copyConstruct(temporary, source, d_mode, allocator());
        reset();
        std::memcpy(d_storage, temporary, k_STORAGE_SIZE);
        value = d_storage;
    } else {
        // With no source to protect, the old value goes first to free the storage. If
        // `constructNull` throws, the header stays without a selection.
        reset();
        d->constructNull(d_storage, d_mode, allocator());
        value = d_storage;
    }
    if (source) {
        d_flags &= ~std::uint32_t(1);
    } else {
        d_flags |= 1;
    }
    // Set last, because `reset` needs the old index and a failed construction must not leave an
    // index without a value.
    d_selector = index;
    return value;
}

void ChoiceHeader::assign(const ChoiceHeader& source)
{
    if (this != &source) {
        // The index is applied to this header's own catalog, so both catalogs must have the same
        // type at that position.
        makeSelection(source.d_selector, source.selectionPointer());
        // Copied afterwards because `makeSelection` with a value clears bit 0, while the source
        // may have a selection that is marked null.
        d_flags = source.d_flags;
    }
}

std::ostream& ChoiceHeader::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    const PrintFrame frame = openPrintFrame(stream, level, spacesPerLevel);
    PrintUtil::indent(stream, frame.innerLevel, frame.innerSpaces);
    const TypeDescriptor* descriptor = descriptorOf(d_selector);
    stream << (d_selector < 0 ? "VOID" : ElemType::nameOf(descriptor->type)) << ' ';
    // A header can be null and still have a selection; an INT then prints as "{ INT NULL }".
    if (isNull()) {
        stream << "NULL";
        if (!frame.multiLine) {
            return stream << " }";
        }
        stream << '\n';
    } else {
        descriptor->print(selectionPointer(), stream, -frame.innerLevel, frame.innerSpaces);
    }
    closePrintFrame(stream, frame, spacesPerLevel);
    return stream;
}

bool ChoiceHeader::isEqual(const ChoiceHeader& other) const
{
    // The whole flags word takes part, not just the null bit.
    if (d_selector != other.d_selector || d_flags != other.d_flags ||
        !sameCatalogs(*d_catalog_p, *other.d_catalog_p)) {
        return false;
    }
    return d_selector < 0 ||
           descriptorOf(d_selector)->areEqual(selectionPointer(), other.selectionPointer());
}

// Choice

Choice::Choice(int mode, Allocator* allocator)
: d_allocator(mode, allocator),
  d_catalog_p(createObject<ChoiceCatalog>(d_allocator.effective(), d_allocator.effective())),
  d_header(d_catalog_p, mode & ~1)
{
}

// Clearing bit 0 of the mode, which turns 3 into 2, keeps the selection from being created in a
// mode that owns an allocator; it uses the catalog's allocator instead.
Choice::Choice(const Choice& other, int mode, Allocator* allocator)
: d_allocator(mode, allocator),
  d_catalog_p(createObject<ChoiceCatalog>(d_allocator.effective(), *other.d_catalog_p,
                                          d_allocator.effective())),
  d_header(d_catalog_p, mode & ~1)
{
    try {
        d_header.assign(other.d_header);
    } catch (...) {
        // The destructor of `d_header` still runs after this, but a failed `assign` left its
        // selector at -1, so it does not read the deleted catalog.
        deleteObject(d_allocator.effective(), d_catalog_p);
        throw;
    }
}

Choice::~Choice()
{
    // Must come before the catalog is deleted, since `reset` looks up the descriptor there. The
    // header's own destructor then finds nothing to do.
    d_header.reset();
    if (!(d_allocator.mode() & 2)) {
        deleteObject(d_allocator.effective(), d_catalog_p);
    }
}

Choice& Choice::operator=(const Choice& other)
{
    return assignByCopy(*this, other);
}

void Choice::swap(Choice& other) noexcept
{
    // Allocators travel with the contents, so each block is later released by the allocator it
    // came from.
    d_allocator.swap(other.d_allocator);
    std::swap(d_catalog_p, other.d_catalog_p);
    // Headers are relocatable by a byte copy; each keeps pointing at the
    // catalog that moved with it.
    alignas(ChoiceHeader) unsigned char temporary[sizeof(ChoiceHeader)];
    std::memcpy(temporary, static_cast<void*>(&d_header), sizeof(ChoiceHeader));
    std::memcpy(static_cast<void*>(&d_header), static_cast<void*>(&other.d_header),
                sizeof(ChoiceHeader));
    std::memcpy(static_cast<void*>(&other.d_header), temporary, sizeof(ChoiceHeader));
}

void Choice::resetTypes(const int* types, int count)
{
    // The selector is an index into the old catalog and would name another type, or none, after
    // the refill.
    d_header.reset();
    fillCatalog(d_catalog_p, types, count);
}

void Choice::setToNull()
{
    d_header.reset();
    d_catalog_p->clear();
}

// ChoiceArray

ChoiceArray::ChoiceArray(int mode, Allocator* allocator)
: d_allocator(mode, allocator),
  d_catalog_p(createObject<ChoiceCatalog>(d_allocator.effective(), d_allocator.effective())),
  d_itemBits(d_allocator.underlying())
{
    try {
        d_itemBits.push_back(0);
    } catch (...) {
        deleteObject(d_allocator.effective(), d_catalog_p);
        throw;
    }
}

ChoiceArray::ChoiceArray(const ChoiceArray& other, int mode, Allocator* allocator)
: d_allocator(mode, allocator),
  d_catalog_p(createObject<ChoiceCatalog>(d_allocator.effective(), *other.d_catalog_p,
                                          d_allocator.effective())),
  d_itemBits(d_allocator.underlying())
{
    try {
        reserveItems(other.d_numItems);
        // The count grows with each constructed header, so after an exception `destroyContents`
        // visits only headers that exist.
        for (; d_numItems < other.d_numItems; ++d_numItems) {
            ::new (d_items_p + d_numItems) ChoiceHeader(d_catalog_p, mode & ~1);
        }
        d_itemBits = other.d_itemBits;
        for (int i = 0; i < d_numItems; ++i) {
            d_items_p[i].assign(other.d_items_p[i]);
        }
    } catch (...) {
        destroyContents();
        throw;
    }
}

ChoiceArray::~ChoiceArray()
{
    destroyContents();
}

void ChoiceArray::destroyContents()
{
    // Items are reset while the catalog still exists, because their descriptors and allocator are
    // reached through it.
    for (int i = 0; i < d_numItems; ++i) {
        d_items_p[i].reset();
    }
    d_allocator.effective()->deallocate(d_items_p);
    d_items_p = nullptr;
    d_numItems = 0;
    if (!(d_allocator.mode() & 2)) {
        deleteObject(d_allocator.effective(), d_catalog_p);
    }
    d_catalog_p = nullptr;
}

ChoiceArray& ChoiceArray::operator=(const ChoiceArray& other)
{
    return assignByCopy(*this, other);
}

void ChoiceArray::swap(ChoiceArray& other) noexcept
{
    d_allocator.swap(other.d_allocator);
    std::swap(d_catalog_p, other.d_catalog_p);
    std::swap(d_items_p, other.d_items_p);
    std::swap(d_numItems, other.d_numItems);
    std::swap(d_capacity, other.d_capacity);
    d_itemBits.swapAll(other.d_itemBits);
}

void ChoiceArray::reserveItems(int count)
{
    if (count <= d_capacity) {
        return;
    }
    // Capacity starts at 4 and doubles, so a request for 9 items gives 16. The headers move by a
    // byte copy and no destructor runs on the old array.
    int capacity = d_capacity ? d_capacity : 4;
    while (capacity < count) {
        capacity *= 2;
    }
    Allocator* allocator = d_allocator.effective();
    void* items = allocator->allocate(std::uint64_t(capacity) * sizeof(ChoiceHeader));
    if (d_numItems) {
        std::memcpy(items, static_cast<void*>(d_items_p), std::size_t(d_numItems) * sizeof(ChoiceHeader));
    }
    allocator->deallocate(d_items_p);
    d_items_p = static_cast<ChoiceHeader*>(items);
    d_capacity = capacity;
}

void ChoiceArray::insertNullItems(int index, int count)
{
    if (count <= 0) {
        return;
    }
    // Both steps that can throw come before any item moves. The bit vector never shrinks here: 30
    // items plus 5 need 35 bits, hence 2 words.
    d_itemBits.resize(std::max(d_itemBits.size(), bitWordsFor(std::size_t(d_numItems + count))), 0);
    reserveItems(d_numItems + count);
    std::memmove(static_cast<void*>(d_items_p + index + count), static_cast<void*>(d_items_p + index),
                 std::size_t(d_numItems - index) * sizeof(ChoiceHeader));
    // The slots in the gap still hold bytes of moved headers, so new headers are constructed over
    // them rather than reset or assigned.
    for (int i = index; i < index + count; ++i) {
        ::new (d_items_p + i) ChoiceHeader(d_catalog_p, d_allocator.mode() & ~1);
    }
    // Takes the old item count, so `d_numItems` is raised only afterwards.
    BitStringUtil::insertBits(d_itemBits.data(), d_numItems, index, count);
    BitStringUtil::assignBits(d_itemBits.data(), index, true, count);
    d_numItems += count;
}

void ChoiceArray::makeItemsNull(int index, int count)
{
    for (int i = index; i < index + count; ++i) {
        d_items_p[i].reset();
    }
    BitStringUtil::assignBits(d_itemBits.data(), index, true, count);
}

void ChoiceArray::removeItems(int index, int count)
{
    if (count <= 0) {
        return;
    }
    for (int i = index; i < index + count; ++i) {
        d_items_p[i].reset();
    }
    // With 10 items, removing 3 at index 2 moves items 5 to 9 down to 2 to 6. The bytes left
    // behind are not destroyed, as those values now belong to the moved headers.
    std::memmove(static_cast<void*>(d_items_p + index), static_cast<void*>(d_items_p + index + count),
                 std::size_t(d_numItems - index - count) * sizeof(ChoiceHeader));
    BitStringUtil::removeBits(d_itemBits.data(), d_numItems, index, count);
    // Clears the bits beyond the new end, 7 to 9 in that example.
    BitStringUtil::assignBits(d_itemBits.data(), d_numItems - count, false, count);
    d_numItems -= count;
}

void ChoiceArray::resetTypes(const int* types, int count)
{
    // Items go before the catalog changes, for their selectors refer to the old entries.
    removeItems(0, d_numItems);
    d_itemBits.resize(1, 0);
    d_itemBits[0] = 0;
    fillCatalog(d_catalog_p, types, count);
}

void ChoiceArray::setToNull()
{
    resetTypes(nullptr, 0);
}

ElementRef ChoiceArray::elementRef(int index)
{
    // Item 37 has its null bit in word 1, bit 5.
    return ElementRef(d_items_p + index, &k_CHOICE_ARRAY_ITEM_DESCRIPTOR,
                      d_itemBits.data() + (index >> 5), index & 31);
}

ConstElementRef ChoiceArray::elementRef(int index) const
{
    return ConstElementRef(d_items_p + index, &k_CHOICE_ARRAY_ITEM_DESCRIPTOR,
                           d_itemBits.data() + (index >> 5), index & 31);
}

std::ostream& Choice::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    const PrintFrame frame = openPrintFrame(stream, level, spacesPerLevel);
    printCatalog(stream, frame, *d_catalog_p);
    d_header.print(stream, frame.innerLevel, frame.innerSpaces);
    closePrintFrame(stream, frame, spacesPerLevel);
    return stream.flush();
}

std::ostream& ChoiceArray::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    const PrintFrame frame = openPrintFrame(stream, level, spacesPerLevel);
    printCatalog(stream, frame, *d_catalog_p);
    for (int i = 0; i < d_numItems; ++i) {
        PrintUtil::indent(stream, frame.innerLevel, frame.innerSpaces);
        stream << "Item " << i << ": ";
        // The array's bit decides here, not the header's own flags.
        if (elementRef(i).isNull()) {
            stream << "{ NULL }";
        } else {
            d_items_p[i].print(stream, -frame.innerLevel, frame.innerSpaces);
        }
    }
    closePrintFrame(stream, frame, spacesPerLevel);
    return stream.flush();
}

bool ChoiceArray::isEqual(const ChoiceArray& other) const
{
    if (d_numItems != other.d_numItems || !sameCatalogs(*d_catalog_p, *other.d_catalog_p)) {
        return false;
    }
    for (int i = 0; i < d_numItems; ++i) {
        if (!d_items_p[i].isEqual(other.d_items_p[i])) {
            return false;
        }
    }
    // An item's array bit can differ from its header's flags, so equal headers alone are not
    // enough.
    return BitStringUtil::areEqual(d_itemBits.data(), 0, other.d_itemBits.data(), 0, d_numItems);
}

}  // namespace selfdesc
}  // namespace qvlink::foundation
