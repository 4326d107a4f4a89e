/*
 * Holds one node of an element tree: a union of scalar, array and child-block storage whose live
 * member is fixed by the schema definition at construction and must be matched by each later
 * access and by the destructor. Sequences and choices build their children inside one block on
 * demand, while arrays of them own separately allocated items. Lookups go from a name, id or index
 * to a slot of that block, and makeChild is the step that fills an empty slot. Raw values pass
 * through storeAs, which checks the storage kind before storeInArray or storeScalar writes. The
 * value count is kept beside the storage, so whatever changes one must update the other.
 */
#include "src/elements/fieldimpl.h"

#include <cstring>
#include <memory>
#include <new>
#include <variant>

#include "src/common/errorutil.h"
#include "src/schema/constantimpl.h"
#include "src/schema/constantlistimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"

namespace qvlink {

// One slot of a complex scalar's sub-element block: room for one child,
// the creation position of the child that lives here, and the slot of the
// child created at the position equal to this slot's number.
struct FieldImpl::Slot {
    // Marks a slot that holds no child, and a position at which no child has been created yet.
    static constexpr std::uint32_t k_NONE = 0xFFFFFFFF;

    // Raw bytes, not a FieldImpl member, so that a slot can exist before its child is built. The
    // child is constructed here in place and must be destroyed by an explicit destructor call.
    alignas(FieldImpl) unsigned char d_field[sizeof(FieldImpl)];
    // Together with d_slotOfPosition this forms a two-way map. If a sequence creates member 2
    // first and member 0 next, slot 2 has position 0 and slot 0 has position 1, while
    // slotOfPosition reads 2 in slot 0 and 0 in slot 1.
    std::uint32_t d_position;
    // Belongs to the position with this slot's number, not to the child stored in this slot.
    std::uint32_t d_slotOfPosition;

    // Valid only while a child is constructed in the slot; childInSlot and childAtPosition check
    // that before they call it.
    FieldImpl* field() { return std::launder(reinterpret_cast<FieldImpl*>(d_field)); }
};

// The header of the block; the slots follow it in the same allocation.
struct FieldImpl::Block {
    // One past the last slot; the block's capacity is derived from it and never changes after
    // construction.
    Slot* d_end;
    // Serves as a counter, not as the place of the next child: it moves on by one for each child
    // made, whichever slot that child took. After members 2 and 0 are made it stands at slot 2,
    // giving two children.
    Slot* d_nextFree;

    // Relies on the constructor allocating the header and the slots as one piece, with the first
    // slot directly behind the header.
    Slot* slots() { return reinterpret_cast<Slot*>(this + 1); }
    std::uint32_t numSlots() { return std::uint32_t(d_end - slots()); }
    std::uint32_t numChildren() { return std::uint32_t(d_nextFree - slots()); }
};

namespace fieldImplHelpers {
namespace {

// Array elements report the datatype of their values, so this is also true for an array of
// sequences. Use isComplexScalar where the child block itself is needed.
bool isComplexType(int datatype)
{
    return datatype == DataType::SEQUENCE || datatype == DataType::CHOICE;
}

// Writes `count` blanks.
void writeBlanks(std::ostream& stream, long count)
{
    static const char k_BLANKS[] = "                                ";
    // Leaves out the terminating NUL, which must not reach the stream.
    constexpr long k_CHUNK = sizeof(k_BLANKS) - 1;
    while (count > 0) {
        const long n = count < k_CHUNK ? count : k_CHUNK;
        stream.write(k_BLANKS, n);
        count -= n;
    }
}

// A negative spacesPerLevel selects the single-line form in print, but its size still sets the
// indentation: level 2 with -4 writes 8 blanks. Levels of zero or below write nothing.
void indentLevel(std::ostream& stream, int level, int spacesPerLevel)
{
    if (level > 0) {
        writeBlanks(stream, long(level) * (spacesPerLevel < 0 ? -long(spacesPerLevel)
                                                              : long(spacesPerLevel)));
    }
}

// The integer form of a constant that is not text.
int constantInt(const ConstantImpl& constant)
{
    // The branch is chosen at compile time for each type the constant can hold. Arithmetic values
    // are cast to int, so a fraction is cut off, and any other type gives 0.
    return std::visit(
        [](const auto& value) -> int {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_arithmetic_v<T>) {
                return int(value);
            }
            else {
                return 0;
            }
        },
        constant.value());
}

}  // namespace
}  // namespace fieldImplHelpers

using namespace fieldImplHelpers;

// ----- construction -------------------------------------------------------

FieldImpl::FieldImpl(const SchemaFieldDefImpl* definition, bool readOnly,
                     foundation::Allocator* allocator)
: SchemaBoundElement(definition)
, d_numSlots(std::uint32_t(definition->typeDefinition()->numElements()))
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_flags(0)
{
    // Children and items are later built with isReadOnly() of their parent, so the mark given to
    // the root spreads down the tree as it grows.
    if (readOnly) {
        d_flags |= k_FLAG_READ_ONLY;
    }
    const int type = datatype();
    foundation::Allocator* a = d_allocator_p;
    // Array storage is constructed in place in the union. The cases here must stay in step with
    // those of the destructor, since the datatype alone tells it later which member is live.
    if (definition->isArray()) {
        d_flags |= k_FLAG_ARRAY;
        switch (type) {
          // The three one-byte types share a byte array, which is why byteValueAt and the bool and
          // char stores all use d_byteArray.
          case DataType::BOOL:
          case DataType::CHAR:
          case DataType::BYTE:
            new (&d_storage.d_byteArray) Array<std::uint8_t>(a);
            break;
          case DataType::INT32: new (&d_storage.d_int32Array) Array<std::int32_t>(a); break;
          case DataType::FLOAT32: new (&d_storage.d_float32Array) Array<float>(a); break;
          case DataType::INT64: new (&d_storage.d_int64Array) Array<std::int64_t>(a); break;
          case DataType::FLOAT64: new (&d_storage.d_float64Array) Array<double>(a); break;
          case DataType::ENUMERATION:
            new (&d_storage.d_constantArray) Array<const ConstantImpl*>(a);
            break;
          case DataType::STRING: new (&d_storage.d_stringArray) Array<String>(a); break;
          case DataType::BYTEARRAY: new (&d_storage.d_bytesArray) Array<Bytes>(a); break;
          case DataType::DATE:
          case DataType::TIME:
          case DataType::DATETIME:
            new (&d_storage.d_datetimeArray) Array<HighPrecisionDatetime>(a);
            break;
          case DataType::SEQUENCE:
          case DataType::CHOICE: new (&d_storage.d_itemArray) Array<FieldImpl*>(a); break;
          // DECIMAL and CORRELATION_ID have no array storage. Nothing is constructed for them
          // here, the destructor skips them in the same way, and resize refuses them.
          default: break;
        }
        // The trivial flag stays clear for arrays, so the destructor goes on to release their
        // storage.
        return;
    }
    switch (type) {
      case DataType::STRING: new (&d_storage.d_string) String(a); break;
      case DataType::BYTEARRAY: new (&d_storage.d_bytes) Bytes(a); break;
      case DataType::DATE:
      case DataType::TIME:
      case DataType::DATETIME:
        d_storage.d_datetime = DatetimeUtil::emptyValue();
        // The trivial flag lets the destructor return at once. It may be set only for storage that
        // owns no memory, so strings, byte arrays and child blocks must not get it.
        d_flags |= k_FLAG_TRIVIAL;
        break;
      case DataType::ENUMERATION:
        d_storage.d_constant = nullptr;
        d_flags |= k_FLAG_TRIVIAL;
        break;
      case DataType::SEQUENCE:
      case DataType::CHOICE: {
        // A choice holds one alternative at a time and gets one slot, although d_numSlots still
        // counts its alternatives. A choice of five alternatives thus has numSlots() 1 and
        // d_numSlots 5, and this is why slot checks look at both.
        const std::uint32_t slots = type == DataType::CHOICE ? 1 : d_numSlots;
        void* memory = a->allocate(sizeof(Block) + std::uint64_t(slots) * sizeof(Slot));
        Block* block = new (memory) Block;
        Slot* first = reinterpret_cast<Slot*>(block + 1);
        // The slots get only their bookkeeping here. No child is built until makeChild needs it,
        // so a sequence with many optional members costs memory for the slots but no construction
        // of members.
        for (std::uint32_t i = 0; i < slots; ++i) {
            Slot* slot = new (first + i) Slot;
            slot->d_position = Slot::k_NONE;
            slot->d_slotOfPosition = Slot::k_NONE;
        }
        block->d_end = first + slots;
        // Equal to the first slot, which makes numChildren() start at 0.
        block->d_nextFree = first;
        d_storage.d_block = block;
        break;
      }
      case DataType::BOOL:
      case DataType::CHAR:
      case DataType::BYTE:
        d_storage.d_byte = 0;
        d_flags |= k_FLAG_TRIVIAL;
        break;
      case DataType::INT32:
        d_storage.d_int32 = 0;
        d_flags |= k_FLAG_TRIVIAL;
        break;
      case DataType::FLOAT32:
        d_storage.d_float32 = 0;
        d_flags |= k_FLAG_TRIVIAL;
        break;
      case DataType::FLOAT64:
        d_storage.d_float64 = 0;
        d_flags |= k_FLAG_TRIVIAL;
        break;
      default:
        // INT64 (already 0), DECIMAL and CORRELATION_ID.
        d_flags |= k_FLAG_TRIVIAL;
        break;
    }
}

// Picks the union member to destroy from the datatype and the array flag, neither of which changes
// after construction. Children and items are destroyed recursively with their parent, so pointers
// into the tree end with the element that owns them.
FieldImpl::~FieldImpl()
{
    if (d_flags & k_FLAG_TRIVIAL) {
        return;
    }
    const int type = datatype();
    if (isArray()) {
        switch (type) {
          case DataType::BOOL:
          case DataType::CHAR:
          case DataType::BYTE: std::destroy_at(&d_storage.d_byteArray); break;
          case DataType::INT32: std::destroy_at(&d_storage.d_int32Array); break;
          case DataType::FLOAT32: std::destroy_at(&d_storage.d_float32Array); break;
          case DataType::INT64: std::destroy_at(&d_storage.d_int64Array); break;
          case DataType::FLOAT64: std::destroy_at(&d_storage.d_float64Array); break;
          case DataType::ENUMERATION: std::destroy_at(&d_storage.d_constantArray); break;
          case DataType::STRING: std::destroy_at(&d_storage.d_stringArray); break;
          case DataType::BYTEARRAY: std::destroy_at(&d_storage.d_bytesArray); break;
          case DataType::DATE:
          case DataType::TIME:
          case DataType::DATETIME: std::destroy_at(&d_storage.d_datetimeArray); break;
          case DataType::SEQUENCE:
          case DataType::CHOICE:
            // Items were allocated one by one in newItem, so each is destroyed and given back
            // singly. The array holds bare pointers and would not do it by itself.
            for (FieldImpl* item : d_storage.d_itemArray) {
                deleteItem(item);
            }
            std::destroy_at(&d_storage.d_itemArray);
            break;
          default: break;
        }
        return;
    }
    switch (type) {
      case DataType::STRING: std::destroy_at(&d_storage.d_string); break;
      case DataType::BYTEARRAY: std::destroy_at(&d_storage.d_bytes); break;
      case DataType::SEQUENCE:
      case DataType::CHOICE: {
        Block* block = d_storage.d_block;
        const std::uint32_t count = block->numChildren();
        // Walks the positions rather than the slots, so slots that never received a child are not
        // touched. The children live inside the block, so they are only destroyed here and their
        // memory goes with the single deallocation below.
        for (std::uint32_t position = 0; position < count; ++position) {
            block->slots()[block->slots()[position].d_slotOfPosition].field()->~FieldImpl();
        }
        d_allocator_p->deallocate(block);
        break;
      }
      default: break;
    }
}

// ----- small helpers -------------------------------------------------------

const SchemaTypeDefImpl* FieldImpl::typeDefinition() const
{
    return d_definition_p->typeDefinition();
}

// The condition under which d_block is the live union member; code that reads the block must have
// established it.
bool FieldImpl::isComplexScalar() const { return !isArray() && isComplexType(datatype()); }

// Gives null for a type without a name index, for an unknown name and for an entry that has no
// definition, so callers may use the definition of what they get without a check.
const SchemaTypeDefImpl::IndexEntry* FieldImpl::findEntry(Name name) const
{
    const SchemaTypeDefImpl::NameIndex* index = typeDefinition()->nameIndex();
    if (!index) {
        return nullptr;
    }
    auto it = index->find(name);
    return it == index->end() || !it->second.definition ? nullptr : &it->second;
}

// Needs a complex scalar. Returns null for a slot out of range or without a child, and checks that
// both directions of the map agree before it hands out the address. Where slot 2 was filled first,
// its position 0 must lead back to slot 2.
FieldImpl* FieldImpl::childInSlot(std::uint32_t slot) const
{
    Block* block = d_storage.d_block;
    if (slot >= block->numSlots() || slot >= d_numSlots) {
        return nullptr;
    }
    Slot* slots = block->slots();
    const std::uint32_t position = slots[slot].d_position;
    if (position == Slot::k_NONE || position >= d_numSlots ||
        position >= block->numChildren() || slots[position].d_slotOfPosition != slot) {
        return nullptr;
    }
    return slots[slot].field();
}

// Positions follow the order in which children were created, not the order of the schema. Members
// 2 and then 0 created means that position 0 is member 2.
FieldImpl* FieldImpl::childAtPosition(std::uint32_t position) const
{
    Block* block = d_storage.d_block;
    if (position >= block->numChildren()) {
        return nullptr;
    }
    Slot* slots = block->slots();
    return slots[slots[position].d_slotOfPosition].field();
}

// Returns the child of a member, building it when absent, and null when the index has no slot. It
// needs a complex scalar and a definition that belongs to the index.
FieldImpl* FieldImpl::makeChild(std::uint32_t index, const SchemaFieldDefImpl* definition,
                                bool* existed)
{
    // Every alternative of a choice maps to slot 0. When one is already selected it is returned
    // with existed set, whichever index was asked for; changing the selection is the work of
    // setChoice.
    const std::uint32_t slot = datatype() == DataType::CHOICE ? 0 : index;
    if (FieldImpl* child = childInSlot(slot)) {
        *existed = true;
        return child;
    }
    *existed = false;
    Block* block = d_storage.d_block;
    if (slot >= block->numSlots() || slot >= d_numSlots) {
        return nullptr;
    }
    Slot* slots = block->slots();
    // Built before the bookkeeping changes, so a failed construction
    // leaves the block as it was.
    FieldImpl* child =
        new (slots[slot].d_field) FieldImpl(definition, isReadOnly(), d_allocator_p);
    // The new child takes the next free position, which is the number of children before it. It
    // must be read before d_nextFree moves on.
    const std::uint32_t position = block->numChildren();
    ++block->d_nextFree;
    slots[slot].d_position = position;
    slots[position].d_slotOfPosition = slot;
    // One for the element as a whole, however many children it has: this makes isNull false as
    // soon as a first child exists.
    setNumValues(1);
    return child;
}

// The item belongs to the caller until storeValue has put it into the array; until then it must be
// released with deleteItem.
FieldImpl* FieldImpl::newItem()
{
    const SchemaFieldDefImpl* itemDefinition = d_definition_p->arrayItemDefinition();
    void* memory = d_allocator_p->allocate(sizeof(FieldImpl));
    // The memory is not yet owned by an object, so a constructor that throws would leave it
    // allocated.
    try {
        return new (memory) FieldImpl(itemDefinition, isReadOnly(), d_allocator_p);
    }
    catch (...) {
        d_allocator_p->deallocate(memory);
        throw;
    }
}

// Accepts null. The item must come from this element's allocator, as those of newItem do.
void FieldImpl::deleteItem(FieldImpl* item)
{
    if (item) {
        item->~FieldImpl();
        d_allocator_p->deallocate(item);
    }
}

// ----- `IElement` navigation ------------------------------------------------

IElement* FieldImpl::findElement(Name name) const
{
    if (!isComplexScalar()) {
        return nullptr;
    }
    const SchemaTypeDefImpl::IndexEntry* entry = findEntry(name);
    if (!entry) {
        return nullptr;
    }
    if (datatype() == DataType::SEQUENCE) {
        return childInSlot(std::uint32_t(entry->index));
    }
    // The name must be that of the selected alternative; another valid alternative of the type
    // gives null.
    FieldImpl* alternative = childInSlot(0);
    return alternative && alternative->d_definition_p->name() == name ? alternative : nullptr;
}

// Finds an existing child and never makes one. With reportError false the same codes are returned,
// but no error text is formatted.
int FieldImpl::lookupElement(IElement** result, Name name, bool reportError) const
{
    if (isArray()) {
        return reportError ? ErrorUtil::setErrorFormat(
                                 QVLINK_ERROR_ILLEGAL_ACCESS,
                                 "Attempt access name '%s' on array element '%s'", name.string(),
                                 nameText())
                           : QVLINK_ERROR_ILLEGAL_ACCESS;
    }
    const int type = datatype();
    if (type == DataType::SEQUENCE) {
        const SchemaTypeDefImpl::IndexEntry* entry = findEntry(name);
        if (!entry) {
            return reportError ? ErrorUtil::setErrorFormat(
                                     QVLINK_ERROR_ITEM_NOT_FOUND,
                                     "Name '%s' not a sub-element of element '%s'.",
                                     name.string(), nameText())
                               : QVLINK_ERROR_ITEM_NOT_FOUND;
        }
        FieldImpl* child = childInSlot(std::uint32_t(entry->index));
        if (!child) {
            return reportError ? ErrorUtil::setErrorFormat(
                                     QVLINK_ERROR_ITEM_NOT_FOUND,
                                     "Attempt to access unavailable sub-element '%s'of element "
                                     "'%s'.",
                                     name.string(), nameText())
                               : QVLINK_ERROR_ITEM_NOT_FOUND;
        }
        *result = child;
        return 0;
    }
    if (type == DataType::CHOICE) {
        // The result is written before the name is compared, so after a failed lookup on a choice
        // it holds the current selection, or null when there is none. On a sequence it is written
        // only on success.
        FieldImpl* alternative = childInSlot(0);
        *result = alternative;
        if (alternative && alternative->d_definition_p->name() == name) {
            return 0;
        }
        return reportError ? ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                                       "Choice sub-element not found for name "
                                                       "'%s'.",
                                                       name.string())
                           : QVLINK_ERROR_ILLEGAL_ARG;
    }
    return reportError ? nameOnNonComplex(name.string()) : QVLINK_ERROR_ILLEGAL_ACCESS;
}

// Works like the lookup by Name, with a null name taken as empty text.
int FieldImpl::lookupElement(IElement** result, const char* name, bool reportError) const
{
    const char* text = name ? name : "";
    if (isArray()) {
        return reportError ? ErrorUtil::setErrorFormat(
                                 QVLINK_ERROR_ILLEGAL_ACCESS,
                                 "Attempt access name '%s' on array element '%s'", text,
                                 nameText())
                           : QVLINK_ERROR_ILLEGAL_ACCESS;
    }
    const int type = datatype();
    if (type == DataType::SEQUENCE) {
        // Schema members are indexed by Name, so a text that has no entry in the name table cannot
        // be one of them and fails before the index is searched.
        const auto [found, interned] = NameTable::instance().find(text);
        if (!found) {
            return reportError ? ErrorUtil::setErrorFormat(QVLINK_ERROR_ITEM_NOT_FOUND,
                                                           "Sub-element '%s' does not exist.",
                                                           text)
                               : QVLINK_ERROR_ITEM_NOT_FOUND;
        }
        const SchemaTypeDefImpl::IndexEntry* entry = findEntry(interned);
        if (!entry) {
            return reportError ? ErrorUtil::setErrorFormat(
                                     QVLINK_ERROR_ITEM_NOT_FOUND,
                                     "Name '%s' not a sub-element of element '%s'.", text,
                                     nameText())
                               : QVLINK_ERROR_ITEM_NOT_FOUND;
        }
        FieldImpl* child = childInSlot(std::uint32_t(entry->index));
        if (!child) {
            return reportError ? ErrorUtil::setErrorFormat(
                                     QVLINK_ERROR_ITEM_NOT_FOUND,
                                     "Attempt to access unavailable sub-element '%s' of element "
                                     "'%s'.",
                                     text, nameText())
                               : QVLINK_ERROR_ITEM_NOT_FOUND;
        }
        *result = child;
        return 0;
    }
    if (type == DataType::CHOICE) {
        FieldImpl* alternative = childInSlot(0);
        *result = alternative;
        // Compares the texts directly, so a choice needs no visit to the name table.
        if (alternative && std::strcmp(alternative->nameText(), text) == 0) {
            return 0;
        }
        return reportError ? ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                                       "Choice sub-element not found for name "
                                                       "'%s'.",
                                                       text)
                           : QVLINK_ERROR_ILLEGAL_ARG;
    }
    return reportError ? nameOnNonComplex(text) : QVLINK_ERROR_ILLEGAL_ACCESS;
}

// Takes a creation position, unlike makeElementAt, which takes a schema index. Callers can walk
// the existing children from 0 to numElements() - 1 without meeting gaps for absent members.
int FieldImpl::getElementAt(IElement** result, std::uint32_t position) const
{
    if (isArray()) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ACCESS,
                                         "Attempt to access sub-element on array element '%s'.",
                                         nameText());
    }
    if (!isComplexType(datatype())) {
        return subElementOnNonComplex();
    }
    FieldImpl* child = childAtPosition(position);
    if (!child) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_INDEX_OUT_OF_RANGE,
                                         "Index '%d' out of bounds.", int(position));
    }
    *result = child;
    return 0;
}

int FieldImpl::getElementAt(const IElement** result, std::uint32_t position) const
{
    // A pointer to a non-const pointer does not convert to one to a const pointer, so the call
    // goes through a local. The caller's result stays untouched on failure.
    IElement* child = nullptr;
    const int rc = getElementAt(&child, position);
    if (rc == 0) {
        *result = child;
    }
    return rc;
}

int FieldImpl::getChoice(IElement** result) const
{
    if (isArray() || datatype() != DataType::CHOICE) {
        *result = nullptr;
        return SchemaBoundElement::getChoice(result);
    }
    // The selection is the only child, so it is at position 0. A choice without a selection has no
    // child there and ends in the out-of-bounds error.
    return getElementAt(result, 0);
}

// An array is never null, even when empty. A sequence or choice stops being null with its first
// child, whether or not that child holds a value.
bool FieldImpl::isNull() const { return !isArray() && numValues() == 0; }

// Counts the children created so far, not the members of the schema; a sequence of five members
// with two made gives 2. Arrays give 0 here and keep their size in numValues().
std::uint32_t FieldImpl::numElements() const
{
    return isComplexScalar() ? d_storage.d_block->numChildren() : 0;
}

// ----- navigation with creation ---------------------------------------------

int FieldImpl::makeNamedChild(FieldImpl** result, bool* existed, Name name,
                              const SchemaTypeDefImpl::IndexEntry* entry)
{
    bool before = false;
    FieldImpl* child = makeChild(std::uint32_t(entry->index), entry->definition, &before);
    if (!child) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_INTERNAL_ERROR,
                                         "Fail to make field: index %d of SchemaTypeDef '%s'",
                                         entry->index, name.string());
    }
    *result = child;
    if (existed) {
        *existed = before;
    }
    return 0;
}

// Makes the member when it is absent, so merely asking for an optional member adds it to the
// element.
int FieldImpl::getOrMakeElement(FieldImpl** result, bool* existed, Name name)
{
    if (isArray()) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ACCESS,
                                         "Attempt to access sub-element('%s') on array element "
                                         "'%s'",
                                         name.string(), nameText());
    }
    // For a simple scalar the entry stays null, so it is reported as an unknown sub-element rather
    // than by an error of its own.
    const SchemaTypeDefImpl::IndexEntry* entry =
        isComplexType(datatype()) ? findEntry(name) : nullptr;
    if (!entry) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ITEM_NOT_FOUND,
                                         "Attempt to access unknown sub-element '%s' on element "
                                         "'%s'",
                                         name.string(), nameText());
    }
    return makeNamedChild(result, existed, name, entry);
}

// The creating counterpart of findElement and lookupElement.
int FieldImpl::getElement(FieldImpl** result, Name name)
{
    return getOrMakeElement(result, nullptr, name);
}

int FieldImpl::getElementByString(FieldImpl** result, const char* name)
{
    const char* text = name ? name : "";
    const auto [found, interned] = NameTable::instance().find(text);
    if (!found) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ITEM_NOT_FOUND,
                                         "Sub-element '%s' does not exist.", text);
    }
    return getElement(result, interned);
}

// The index counts members in schema order. When the member exists already, it is returned as it
// is, with its value.
int FieldImpl::makeElementAt(FieldImpl** result, std::uint32_t index)
{
    if (isArray()) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ACCESS,
                                         "Attempt access sub-element on array element '%s'",
                                         nameText());
    }
    const SchemaFieldDefImpl* definition =
        isComplexType(datatype()) ? typeDefinition()->elementDefinitionAt(index) : nullptr;
    if (!definition) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ITEM_NOT_FOUND,
                                         "Schema definition not found at index '%d'", int(index));
    }
    bool existed = false;
    FieldImpl* child = makeChild(index, definition, &existed);
    if (!child) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_INTERNAL_ERROR,
                                         "Fail to make field of index '%d'", int(index));
    }
    *result = child;
    return 0;
}

// Translates a schema id to the member's index and goes on as makeElementAt does; ids need not be
// equal to indexes.
int FieldImpl::makeElementById(FieldImpl** result, int id)
{
    if (isArray()) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ACCESS,
                                         "Attempt access sub-element on array element '%s'",
                                         nameText());
    }
    const SchemaTypeDefImpl::IdIndex* ids =
        isComplexType(datatype()) ? typeDefinition()->idIndex() : nullptr;
    // Without an id index the iterator is only a placeholder. The next condition tests ids first,
    // so it is never compared or read in that case.
    const auto it = ids ? ids->find(id) : SchemaTypeDefImpl::IdIndex::const_iterator();
    if (!ids || it == ids->end() || !it->second.definition) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ITEM_NOT_FOUND,
                                         "Schema definition not found for id '%d'", id);
    }
    bool existed = false;
    FieldImpl* child = makeChild(std::uint32_t(it->second.index), it->second.definition, &existed);
    if (!child) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_INTERNAL_ERROR,
                                         "Fail to make field of index '%d'", it->second.index);
    }
    *result = child;
    return 0;
}

// For callers that need the member to exist but have no use for the pointer.
int FieldImpl::makeElementById(int id)
{
    FieldImpl* child = nullptr;
    return makeElementById(&child, id);
}

int FieldImpl::findExistingElement(FieldImpl** result, Name name) const
{
    if (!isComplexScalar()) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ACCESS, "");
    }
    if (datatype() == DataType::SEQUENCE) {
        const SchemaTypeDefImpl::IndexEntry* entry = findEntry(name);
        if (!entry) {
            return 0;
        }
        FieldImpl* child = childInSlot(std::uint32_t(entry->index));
        if (!child) {
            // The schema knows the member but it has not been made. This is told by the code
            // alone: no error text is set and the result is untouched.
            return -1;
        }
        *result = child;
        return 0;
    }
    FieldImpl* alternative = childInSlot(0);
    if (alternative && alternative->d_definition_p->name() == name) {
        *result = alternative;
        return 0;
    }
    return -1;
}

int FieldImpl::appendElement(FieldImpl** result)
{
    if (!isArray()) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ACCESS,
                                         "Attempt to append element on non-array element '%s'.",
                                         nameText());
    }
    if (!isComplexType(datatype())) {
        return ErrorUtil::setErrorFormat(
            QVLINK_ERROR_ILLEGAL_ACCESS,
            "Attempt to append sub-element on non-complex element array '%s'.", nameText());
    }
    // The item is built completely before the array sees it, so a failed construction leaves the
    // array as it was.
    FieldImpl* item = newItem();
    const int rc = storeValue(item, k_APPEND);
    if (rc != 0) {
        // A refused store has not taken the item, so it is still owned here.
        deleteItem(item);
        return rc;
    }
    *result = item;
    return 0;
}

// Moves the items of another array to the end of this one by moving their pointers, so pointers to
// the items stay valid. With 2 items here and 3 there, this array ends with 5 and the other with
// 0.
int FieldImpl::takeArrayItems(FieldImpl* other)
{
    // Items are released through this element's allocator, so they must
    // come from the same one.
    if (!other || other == this || !isArray() || !other->isArray() ||
        !isComplexType(datatype()) || !isComplexType(other->datatype()) ||
        other->d_allocator_p != d_allocator_p ||
        std::uint64_t(numValues()) + other->numValues() > k_MAX_VALUES) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ACCESS, "");
    }
    Array<FieldImpl*>& mine = d_storage.d_itemArray;
    Array<FieldImpl*>& theirs = other->d_storage.d_itemArray;
    // Inserting comes before clearing: if it throws, the other array still owns its items.
    // Clearing drops the bare pointers and destroys no item, so each item has one owner
    // afterwards.
    mine.insert(mine.end(), theirs.begin(), theirs.end());
    theirs.clear();
    setNumValues(std::uint32_t(mine.size()));
    other->setNumValues(0);
    return 0;
}

// Existing values up to count are kept. New entries become zero, a null constant, an empty date,
// an empty text or, for complex types, a fresh item.
int FieldImpl::resize(std::uint32_t count)
{
    if (!isArray()) {
        return ErrorUtil::setError(QVLINK_ERROR_UNSUPPORTED_OPERATION,
                                   "Cannot resize scalar element");
    }
    const int type = datatype();
    // These types have no array storage, so they must be turned away before the switch below
    // touches the union.
    if (type == DataType::DECIMAL || type == DataType::CORRELATION_ID || type < DataType::BOOL ||
        type > DataType::CORRELATION_ID) {
        return ErrorUtil::setError(QVLINK_ERROR_ITEM_NOT_FOUND, "Datatype could not be found.");
    }
    if (count > k_MAX_VALUES) {
        return ErrorUtil::setErrorFormat(
            QVLINK_ERROR_INDEX_OUT_OF_RANGE,
            "Attempt to set out of range index '%d' on array element '%s' that has %d value(s).",
            int(count), nameText(), int(numValues()));
    }
    foundation::Allocator* a = d_allocator_p;
    switch (type) {
      case DataType::BOOL:
      case DataType::CHAR:
      case DataType::BYTE: d_storage.d_byteArray.resize(count); break;
      case DataType::INT32: d_storage.d_int32Array.resize(count); break;
      case DataType::FLOAT32: d_storage.d_float32Array.resize(count); break;
      case DataType::INT64: d_storage.d_int64Array.resize(count); break;
      case DataType::FLOAT64: d_storage.d_float64Array.resize(count); break;
      case DataType::ENUMERATION: d_storage.d_constantArray.resize(count, nullptr); break;
      case DataType::DATE:
      case DataType::TIME:
      case DataType::DATETIME:
        d_storage.d_datetimeArray.resize(count, DatetimeUtil::emptyValue());
        break;
      case DataType::STRING: {
        Array<String>& texts = d_storage.d_stringArray;
        // Shortening is done first; the loop after it then only has to add entries, each built
        // with this element's allocator.
        if (count < texts.size()) {
            texts.erase(texts.begin() + count, texts.end());
        }
        texts.reserve(count);
        while (texts.size() < count) {
            texts.emplace_back(a);
        }
        break;
      }
      case DataType::BYTEARRAY: {
        Array<Bytes>& values = d_storage.d_bytesArray;
        if (count < values.size()) {
            values.erase(values.begin() + count, values.end());
        }
        values.reserve(count);
        while (values.size() < count) {
            values.emplace_back(a);
        }
        break;
      }
      default: {
        // SEQUENCE and CHOICE: grown item by item, never shortened.
        while (numValues() < count) {
            FieldImpl* item = nullptr;
            const int rc = appendElement(&item);
            if (rc != 0) {
                return rc;
            }
        }
        return 0;
      }
    }
    // The count is held apart from the array's own size, and all reads go by the count, so the two
    // must agree after each change.
    setNumValues(count);
    return 0;
}

// Selects an alternative. Choosing the selected one again keeps it and its value, while choosing
// another destroys the old one with everything below it.
int FieldImpl::setChoice(FieldImpl** result, Name name)
{
    if (isArray() || datatype() != DataType::CHOICE) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ACCESS,
                                         "Attempt to setChoice('%s') on non-choice element '%s'.",
                                         name.string(), nameText());
    }
    FieldImpl* alternative = childInSlot(0);
    if (!alternative) {
        return getElement(result, name);
    }
    if (alternative->d_definition_p->name() == name) {
        *result = alternative;
        return 0;
    }
    // The name is resolved before anything is destroyed, so an unknown alternative leaves the
    // current selection in place.
    const SchemaTypeDefImpl::IndexEntry* entry = findEntry(name);
    if (!entry) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ITEM_NOT_FOUND,
                                         "Schema definition not found for '%s'", name.string());
    }
    Block* block = d_storage.d_block;
    Slot& slot = block->slots()[0];
    // The new alternative is built at the same address. The bookkeeping needs no change, as slot 0
    // and position 0 still refer to each other, but pointers obtained earlier for the old
    // alternative or its children must no longer be used.
    alternative->~FieldImpl();
    try {
        *result = new (slot.d_field) FieldImpl(entry->definition, isReadOnly(), d_allocator_p);
    }
    catch (...) {
        // The slot holds no element any more: forget it, so that nothing
        // destroys it twice.
        slot.d_position = Slot::k_NONE;
        slot.d_slotOfPosition = Slot::k_NONE;
        // With d_nextFree back at the first slot there are no children, and with a count of 0 the
        // choice is null again, as it was before its first selection.
        block->d_nextFree = block->slots();
        setNumValues(0);
        throw;
    }
    return 0;
}

// ----- raw storage ------------------------------------------------------------

template <class TYPE>
int FieldImpl::storeInArray(Array<TYPE>& array, TYPE&& value, std::uint32_t index)
{
    // Shows the three outcomes by index: with 3 values, index 2 replaces the last one, index 3 is
    // an error, and k_APPEND adds a fourth. The position just past the end does not append.
    const std::uint32_t count = numValues();
    if (index < count) {
        array[index] = std::move(value);
        return 0;
    }
    // Nothing has been moved from value when the store is refused, so appendElement can still
    // release its item.
    if (index != k_APPEND || count >= k_MAX_VALUES) {
        return ErrorUtil::setErrorFormat(
            QVLINK_ERROR_INDEX_OUT_OF_RANGE,
            "Attempt to set out of range index '%d' on array element '%s' that has %d value(s).",
            int(index), nameText(), int(count));
    }
    // The count follows only once the value is in, so that an exception while the array grows
    // leaves both unchanged.
    array.push_back(std::move(value));
    setNumValues(std::uint32_t(array.size()));
    return 0;
}

template <class TYPE>
int FieldImpl::storeScalar(TYPE& slot, TYPE&& value, std::uint32_t index)
{
    // A scalar has only index 0, so k_APPEND is refused here as well.
    if (index != 0) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                         "Attempt to set non-zero index '%d' on scalar element "
                                         "'%s'",
                                         int(index), nameText());
    }
    slot = std::move(value);
    // Marks the scalar as holding a value; until then it counts as null, even though its storage
    // already has a default.
    setNumValues(1);
    return 0;
}

// The caller passes both union members by reference, together with its own check that they match
// the datatype. Only the one that fits the array flag is written, and neither when fits is false.
template <class TYPE>
int FieldImpl::storeAs(bool fits, Array<TYPE>& array, TYPE& scalar, TYPE&& value,
                       std::uint32_t index)
{
    // A raw value of another storage kind is refused rather than written
    // over storage of another layout.
    if (!fits) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_INVALID_CONVERSION,
                                         "Attempt to set value of element '%s'(type: '%s').",
                                         nameText(), typeDefinition()->name().string());
    }
    return isArray() ? storeInArray(array, std::move(value), index)
                     : storeScalar(scalar, std::move(value), index);
}

// Stored as the byte 1 or 0. Like the other raw stores it converts nothing: a bool for an INT32
// element is refused.
int FieldImpl::storeValue(bool value, std::uint32_t index)
{
    return storeAs(datatype() == DataType::BOOL, d_storage.d_byteArray, d_storage.d_byte,
                   std::uint8_t(value ? 1 : 0), index);
}

int FieldImpl::storeValue(char value, std::uint32_t index)
{
    const int type = datatype();
    return storeAs(type == DataType::CHAR || type == DataType::BYTE, d_storage.d_byteArray,
                   d_storage.d_byte, std::uint8_t(value), index);
}

// Only INT32 elements accept it; an INT64 element needs the 64-bit overload, because the two have
// different storage.
int FieldImpl::storeValue(std::int32_t value, std::uint32_t index)
{
    return storeAs(datatype() == DataType::INT32, d_storage.d_int32Array, d_storage.d_int32,
                   std::move(value), index);
}

int FieldImpl::storeValue(float value, std::uint32_t index)
{
    return storeAs(datatype() == DataType::FLOAT32, d_storage.d_float32Array,
                   d_storage.d_float32, std::move(value), index);
}

int FieldImpl::storeValue(std::int64_t value, std::uint32_t index)
{
    return storeAs(datatype() == DataType::INT64, d_storage.d_int64Array, d_storage.d_int64,
                   std::move(value), index);
}

int FieldImpl::storeValue(double value, std::uint32_t index)
{
    return storeAs(datatype() == DataType::FLOAT64, d_storage.d_float64Array,
                   d_storage.d_float64, std::move(value), index);
}

// Only the pointer is kept and the destructor does not free it, so the constant must outlive the
// element.
int FieldImpl::storeValue(const ConstantImpl* value, std::uint32_t index)
{
    return storeAs(datatype() == DataType::ENUMERATION, d_storage.d_constantArray,
                   d_storage.d_constant, std::move(value), index);
}

// On success the array owns the item, and an item it replaces is destroyed. On failure the item
// still belongs to the caller.
int FieldImpl::storeValue(FieldImpl* item, std::uint32_t index)
{
    if (!isArray() || !isComplexType(datatype())) {
        // Item storage has no scalar form, so this only gives the shared refusal a reference to
        // bind to; it is never written.
        FieldImpl* unused = nullptr;
        return storeAs(false, d_storage.d_itemArray, unused, std::move(item), index);
    }
    const std::uint32_t count = numValues();
    // Remembered before the store overwrites the entry. When appending, the index is not below the
    // count and there is nothing to replace.
    FieldImpl* old = index < count ? d_storage.d_itemArray[index] : nullptr;
    const int rc = storeInArray(d_storage.d_itemArray, std::move(item), index);
    // Storing the same pointer again at its own index must not destroy the item that the array
    // still holds.
    if (rc == 0 && old && old != d_storage.d_itemArray[index]) {
        deleteItem(old);
    }
    return rc;
}

// Takes the text by length, so NUL characters inside it are kept.
int FieldImpl::storeValue(const char* text, std::size_t length, std::uint32_t index)
{
    if (datatype() != DataType::STRING) {
        // Called just for the refusal and its error text; the caller's text is not read or copied
        // for an element of another type.
        return storeAs(false, d_storage.d_stringArray, d_storage.d_string, String(), index);
    }
    return storeAs(true, d_storage.d_stringArray, d_storage.d_string,
                   String(text, length, d_allocator_p), index);
}

// DATE, TIME and DATETIME share one storage type, so any of the three accepts the value; which
// parts it has set is not checked here.
int FieldImpl::storeValue(const HighPrecisionDatetime& value, std::uint32_t index)
{
    const int type = datatype();
    return storeAs(type == DataType::DATE || type == DataType::TIME || type == DataType::DATETIME,
                   d_storage.d_datetimeArray, d_storage.d_datetime, HighPrecisionDatetime(value),
                   index);
}

int FieldImpl::category() const
{
    // Tested before the datatype: an array of enumerations is in the array category, not the
    // enumeration one.
    if (isArray()) {
        return e_ARRAY;
    }
    switch (datatype()) {
      case DataType::ENUMERATION: return e_ENUMERATION;
      case DataType::SEQUENCE: return e_SEQUENCE;
      case DataType::CHOICE: return e_CHOICE;
      default: return e_SIMPLE;
    }
}

// Like the accessors after it, gives direct access without checking the datatype or the index,
// which is ignored for a scalar. Writing through the pointer does not change the count, so a null
// scalar stays null. A pointer into an array must not be kept across an append or a resize.
std::uint8_t* FieldImpl::byteValueAt(std::uint32_t index)
{
    return isArray() ? &d_storage.d_byteArray[index] : &d_storage.d_byte;
}

std::int32_t* FieldImpl::int32ValueAt(std::uint32_t index)
{
    return isArray() ? &d_storage.d_int32Array[index] : &d_storage.d_int32;
}

std::int64_t* FieldImpl::int64ValueAt(std::uint32_t index)
{
    return isArray() ? &d_storage.d_int64Array[index] : &d_storage.d_int64;
}

float* FieldImpl::float32ValueAt(std::uint32_t index)
{
    return isArray() ? &d_storage.d_float32Array[index] : &d_storage.d_float32;
}

double* FieldImpl::float64ValueAt(std::uint32_t index)
{
    return isArray() ? &d_storage.d_float64Array[index] : &d_storage.d_float64;
}

HighPrecisionDatetime* FieldImpl::datetimeValueAt(std::uint32_t index)
{
    return isArray() ? &d_storage.d_datetimeArray[index] : &d_storage.d_datetime;
}

FieldImpl::String* FieldImpl::stringValueAt(std::uint32_t index)
{
    return isArray() ? &d_storage.d_stringArray[index] : &d_storage.d_string;
}

// For arrays of sequences or choices only; the children of a complex scalar are reached with
// childAtPosition.
FieldImpl* FieldImpl::childAt(std::uint32_t index) const
{
    return d_storage.d_itemArray[index];
}

// The integer form used where an enumeration travels as a number. Text constants give their index
// and the others their own value, so an INT32 constant of value 7 gives 7.
int FieldImpl::enumerationInt(std::uint32_t index) const
{
    const ConstantListImpl* list = typeDefinition()->enumeration();
    const ConstantImpl* constant =
        isArray() ? d_storage.d_constantArray[index] : d_storage.d_constant;
    // A missing constant gives 0, which may also be the form of a real one. Callers that must tell
    // them apart have to check for null first.
    if (!list || !constant) {
        return 0;
    }
    return list->datatype() == DataType::STRING ? constant->index() : constantInt(*constant);
}

// The reverse of enumerationInt. It fails with -1 when the type has no constant list and with -2
// when no constant matches, and these two failures set no error text.
int FieldImpl::setEnumerationInt(int value, std::uint32_t index)
{
    const ConstantListImpl* list = typeDefinition()->enumeration();
    if (!list) {
        return -1;
    }
    // By position when the constants are texts, else by INT32 value.
    const ConstantImpl* constant = list->findConstantByValue(std::int32_t(value));
    if (!constant) {
        return -2;
    }
    return setValueFromConstant(constant, index);
}

// ----- print -------------------------------------------------------------------

std::ostream& FieldImpl::print(std::ostream& stream, int level, int spacesPerLevel) const
{
    // A negative spacesPerLevel asks for everything on one line, without line breaks and with
    // blanks between the parts.
    const bool multiLine = spacesPerLevel >= 0;
    if (level > 0) {
        indentLevel(stream, level, spacesPerLevel);
    }
    // A negative level only suppresses the indentation of the first line; its size still counts
    // for what follows. With level -2 and 4 spaces the name starts at once, children are indented
    // by 12 and the closing brace by 8.
    if (level < 0) {
        level = -level;
    }
    // On one line the children get a negative level so that they write no indentation in the
    // middle of it. From level 2 a child gets -3, which it turns into 3 and passes on as -4.
    const int childLevel = multiLine ? level + 1 : -1 - level;

    stream << nameText();
    if (!isArray()) {
        stream << " = ";
    }
    else {
        stream << (multiLine ? "[] = {\n" : "[] = {");
    }

    if (isComplexScalar()) {
        stream << (multiLine ? "{\n" : "{");
        const std::uint32_t count = d_storage.d_block->numChildren();
        // Prints the existing children in creation order and leaves out members never made. On one
        // line this gives, for example, "point = { x = 1 y = 2 }"; in the other form each child
        // ends its own line.
        for (std::uint32_t position = 0; position < count; ++position) {
            if (!multiLine) {
                stream << ' ';
            }
            childAtPosition(position)->print(stream, childLevel, spacesPerLevel);
        }
        if (multiLine) {
            indentLevel(stream, level, spacesPerLevel);
            stream << "}\n";
        }
        else {
            stream << " }";
        }
        return stream;
    }

    const std::uint32_t count = numValues();
    // Items of a complex array are elements that print themselves with their own name and line
    // ends, so they bypass the separators used for simple values.
    const bool items = isArray() && isComplexType(datatype());
    for (std::uint32_t index = 0; index < count; ++index) {
        if (items) {
            if (!multiLine) {
                stream << ' ';
            }
            d_storage.d_itemArray[index]->print(stream, childLevel, spacesPerLevel);
            continue;
        }
        // Simple values of an array share one line. The values 1 and 2 with 4 spaces at level 0
        // give a line of 4 blanks and "1, 2"; on one line they are parted by a blank, without a
        // comma.
        if (isArray()) {
            if (!multiLine) {
                stream << ' ';
            }
            else if (index == 0) {
                indentLevel(stream, childLevel, spacesPerLevel);
            }
            else {
                stream << ", ";
            }
        }
        printValue(stream, index, TextEnd::e_FIRST_NUL);
        // The line ends once, after the last value, for a scalar as well as for an array. An empty
        // array needs no such end, because its opening brace already ended the line.
        if (multiLine && index + 1 == count) {
            stream << '\n' << std::flush;
        }
    }

    if (isArray()) {
        if (multiLine) {
            indentLevel(stream, level, spacesPerLevel);
            stream << "}\n";
        }
        else {
            stream << " }";
        }
    }
    else if (count == 0 && multiLine) {
        stream << '\n';
    }
    return stream;
}

}  // namespace qvlink
