#ifndef FOUNDATION_SELFDESC_CHOICE_H
#define FOUNDATION_SELFDESC_CHOICE_H

// `Choice`: at most one value (the selection) whose type is one of an
// ordered catalog of types; `ChoiceArray`: any number of nullable items
// sharing one catalog. Both are built on `ChoiceHeader`, which keeps a
// selection of up to 64 bytes in its own storage and a larger one in a
// block from the catalog's allocator. Every part is relocatable by a byte
// copy. A copy or assignment that fails leaves the destination unchanged.

#include <cstdint>
#include <iosfwd>

#include "foundation/selfdesc/containerallocator.h"
#include "foundation/selfdesc/typedescriptor.h"

namespace qvlink::foundation {
namespace selfdesc {

using ChoiceCatalog = ValueVector<const TypeDescriptor*>;

class ChoiceHeader {
  public:
    static constexpr int k_STORAGE_SIZE = 64;

    // No selection: selector -1, flags 1 (null).
    ChoiceHeader(const ChoiceCatalog* catalog, int mode) : d_catalog_p(catalog), d_mode(mode) {}
    // The source's selection and value, then its flags.
    ChoiceHeader(const ChoiceCatalog* catalog, const ChoiceHeader& source, int mode);
    ~ChoiceHeader() { reset(); }
    ChoiceHeader(const ChoiceHeader&) = delete;
    ChoiceHeader& operator=(const ChoiceHeader&) = delete;

    // The catalog entry, or VOID for -1.
    const TypeDescriptor* descriptorOf(int index) const;
    void* selectionPointer();
    const void* selectionPointer() const;
    // The current value with the flags word as nullness word, bit 0.
    ElementRef selectionRef()
    {
        return ElementRef(selectionPointer(), descriptorOf(d_selector), &d_flags, 0);
    }

    // Selects `index` with its value unset and null; the value's address
    // (null for -1).
    void* makeSelection(int index);
    // Selects `index` with a copy of `value`, not null. The old selection
    // goes only once the new value exists.
    void* makeSelection(int index, const void* value);
    // Destroys the selection: selector -1, flags bit 0 set.
    void reset();
    void assign(const ChoiceHeader& source);
    bool isEqual(const ChoiceHeader& other) const;
    // The selection's print form: "{ INT 5 }", "{ VOID NULL }" on one line.
    std::ostream& print(std::ostream& stream, int level, int spacesPerLevel) const;

    int selector() const { return d_selector; }
    int flags() const { return int(d_flags); }
    void setFlags(int flags) { d_flags = std::uint32_t(flags); }
    bool isNull() const { return d_flags & 1; }
    int mode() const { return d_mode; }
    const ChoiceCatalog* catalog() const { return d_catalog_p; }
    // Whether the selection lives in a block of its own.
    bool isInBlock() const;

  private:
    friend class Choice;
    friend class ChoiceArray;
    Allocator* allocator() const { return d_catalog_p->allocator(); }
    void* block() const;
    void setBlock(void* block);
    // Both forms of `makeSelection`: a copy of `*source`, or the unset, null
    // value when `source` is null.
    void* replaceSelection(int index, const void* source);

    const ChoiceCatalog* d_catalog_p;
    int d_selector = -1;
    std::uint32_t d_flags = 1;
    int d_mode;
    alignas(8) unsigned char d_storage[k_STORAGE_SIZE];
};

class Choice {
  public:
    explicit Choice(int mode = DIRECT, Allocator* allocator = nullptr);
    explicit Choice(Allocator* allocator) : Choice(DIRECT, allocator) {}
    Choice(const Choice& other, int mode = DIRECT, Allocator* allocator = nullptr);
    ~Choice();
    Choice& operator=(const Choice& other);

    // No selection, and a catalog of `types`.
    void resetTypes(const int* types, int count);
    // No selection and no catalog (the CHOICE descriptor's `setToNull`).
    void setToNull();
    bool isNullValue() const { return d_header.selector() == -1 && d_catalog_p->empty(); }
    bool isEqual(const Choice& other) const { return d_header.isEqual(other.d_header); }
    // "{ Selection Types: [ INT STRING ] { INT 5 } }" on one line.
    std::ostream& print(std::ostream& stream, int level, int spacesPerLevel) const;

    ChoiceHeader& header() { return d_header; }
    const ChoiceHeader& header() const { return d_header; }
    int numTypes() const { return int(d_catalog_p->size()); }
    int mode() const { return d_allocator.mode(); }
    Allocator* effectiveAllocator() const { return d_allocator.effective(); }
    Allocator* underlyingAllocator() const { return d_allocator.underlying(); }
    void swap(Choice& other) noexcept;

  private:
    ContainerAllocator d_allocator;
    ChoiceCatalog* d_catalog_p;
    ChoiceHeader d_header;
};

class ChoiceArray {
  public:
    explicit ChoiceArray(int mode = DIRECT, Allocator* allocator = nullptr);
    explicit ChoiceArray(Allocator* allocator) : ChoiceArray(DIRECT, allocator) {}
    ChoiceArray(const ChoiceArray& other, int mode = DIRECT, Allocator* allocator = nullptr);
    ~ChoiceArray();
    ChoiceArray& operator=(const ChoiceArray& other);

    // `count` null items without a selection at `index`.
    void insertNullItems(int index, int count);
    void makeItemsNull(int index, int count);
    // Resets the items and moves the later ones down by a byte copy.
    void removeItems(int index, int count);
    // No items, and a catalog of `types`.
    void resetTypes(const int* types, int count);
    void setToNull();
    bool isNullValue() const { return d_numItems == 0 && d_catalog_p->empty(); }
    bool isEqual(const ChoiceArray& other) const;
    // The selection types, then "Item i: " and each item's selection
    // ("{ NULL }" for a null item).
    std::ostream& print(std::ostream& stream, int level, int spacesPerLevel) const;

    int numItems() const { return d_numItems; }
    int numTypes() const { return int(d_catalog_p->size()); }
    ChoiceHeader& item(int index) { return d_items_p[index]; }
    const ChoiceHeader& item(int index) const { return d_items_p[index]; }
    ElementRef elementRef(int index);
    ConstElementRef elementRef(int index) const;
    int numItemBitWords() const { return int(d_itemBits.size()); }
    const std::uint32_t* itemBits() const { return d_itemBits.data(); }
    int mode() const { return d_allocator.mode(); }
    Allocator* effectiveAllocator() const { return d_allocator.effective(); }
    Allocator* underlyingAllocator() const { return d_allocator.underlying(); }
    void swap(ChoiceArray& other) noexcept;

  private:
    void reserveItems(int count);
    void destroyContents();

    ContainerAllocator d_allocator;
    ChoiceCatalog* d_catalog_p;
    ChoiceHeader* d_items_p = nullptr;
    int d_numItems = 0;
    int d_capacity = 0;
    ValueVector<std::uint32_t> d_itemBits;
};

extern const TypeDescriptor k_CHOICE_DESCRIPTOR;
extern const TypeDescriptor k_CHOICE_ARRAY_DESCRIPTOR;
extern const TypeDescriptor k_CHOICE_ARRAY_ITEM_DESCRIPTOR;

}  // namespace selfdesc
}  // namespace qvlink::foundation

#endif
