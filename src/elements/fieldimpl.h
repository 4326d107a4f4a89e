#ifndef SRC_ELEMENTS_FIELDIMPL_H
#define SRC_ELEMENTS_FIELDIMPL_H

// `FieldImpl`: the mutable element of a message tree, bound for its whole
// life to one schema element definition (not owned). Requests, writable
// events and decoded responses are trees of `FieldImpl`; a root built for
// received data is read-only, and every child and item inherits that flag
// and the allocator.
//
// Storage by data type: BOOL, CHAR and BYTE one byte; INT32 and FLOAT32
// four bytes; INT64 and FLOAT64 eight bytes; ENUMERATION a pointer to the
// constant; STRING a text; BYTEARRAY a byte sequence; DATE, TIME and
// DATETIME a `HighPrecisionDatetime` (the empty value at first); SEQUENCE
// and CHOICE a block of sub-element slots; DECIMAL and CORRELATION_ID
// nothing. A scalar of a fixed-size type lives inline; an array (the
// definition's maximum number of values above 1) holds a dynamic array of
// the values, or, for a complex type, of pointers to item elements built on
// the definition's item definition.
//
// Sub-elements of a complex scalar live in one block allocated at
// construction: one slot per element definition of the type (one slot for a
// choice, which keeps its alternative in slot 0). The child of definition
// number i is built in place in slot i on first use. Membership is a sparse
// set: each slot records the creation position of its child, and slot p
// records which slot holds the child created at position p, so the
// children come back in creation order and a slot without a child is never
// touched beyond its bookkeeping.
//
// Children are never removed, except that selecting another alternative
// replaces a choice's child in place; a scalar never becomes null again.
// Arrays grow by append and resize; only simple arrays shrink.
//
// Print format (`print`): a line "name = value" per simple scalar (texts in
// double quotes, characters in single quotes, no escaping), "name = {" ...
// "}" around a complex element's children and "name[] = {" ... "}" around an
// array's values (joined by ", " on one indented line); with a negative
// spacesPerLevel everything stays on one line. The value of an element
// named "token" is printed as "****".
//
// No lock: one thread at a time may change a tree; the `IElement`
// operations never change it.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/memory/allocator.h"
#include "src/common/datetimeutil.h"
#include "src/common/name.h"
#include "src/elements/schemaboundelement.h"
#include "src/schema/schematypedefimpl.h"

namespace qvlink {

class ConstantImpl;
class SchemaFieldDefImpl;

class FieldImpl : public SchemaBoundElement {
  public:
    // Storage kinds as the codecs see them.
    using String = std::basic_string<char, std::char_traits<char>, foundation::StlAllocator<char>>;
    using Bytes = std::vector<char, foundation::StlAllocator<char>>;

    // Categories of `category` for the generic encoders.
    enum Category { e_ARRAY = 1, e_CHOICE = 2, e_ENUMERATION = 4, e_SEQUENCE = 6, e_SIMPLE = 7 };

    // Index that appends to an array in `storeValue` and the setters.
    static constexpr std::uint32_t k_APPEND = 0xFFFFFFFF;

    // The largest number of values an element can count.
    static constexpr std::uint32_t k_MAX_VALUES = 0x0FFFFFFF;

    // An element on `definition` (which must outlive it); a null allocator
    // means the process default. A complex scalar allocates its sub-element
    // block here.
    FieldImpl(const SchemaFieldDefImpl* definition, bool readOnly,
              foundation::Allocator* allocator = nullptr);
    ~FieldImpl() override;

    FieldImpl(const FieldImpl&) = delete;
    FieldImpl& operator=(const FieldImpl&) = delete;

    // ----- `IElement` -----------------------------------------------------
    IElement* findElement(Name name) const override;
    int lookupElement(IElement** result, Name name, bool reportError) const override;
    int lookupElement(IElement** result, const char* name, bool reportError) const override;
    int getElementAt(IElement** result, std::uint32_t position) const override;
    int getElementAt(const IElement** result, std::uint32_t position) const override;
    int getChoice(IElement** result) const override;
    bool isNull() const override;
    bool isArray() const override { return (d_flags & k_FLAG_ARRAY) != 0; }
    std::uint32_t numValues() const override { return d_flags >> k_COUNT_SHIFT; }
    std::uint32_t numElements() const override;
    bool isReadOnly() const override { return (d_flags & k_FLAG_READ_ONLY) != 0; }
    std::ostream& print(std::ostream& stream, int level, int spacesPerLevel) const override;

    // ----- navigation and creation ----------------------------------------

    // The child `name`, created when absent. For a choice that already
    // holds an alternative, that alternative whatever its name.
    int getElement(FieldImpl** result, Name name);

    // As `getElement`, with the name as text (an interned name, else
    // 0x6000d "Sub-element '%s' does not exist.").
    int getElementByString(FieldImpl** result, const char* name);

    // The child of the index-th element definition of the type, created when
    // absent.
    int makeElementAt(FieldImpl** result, std::uint32_t index);

    // The child of the element definition with schema id `id`, created when
    // absent; the second form returns only the code.
    int makeElementById(FieldImpl** result, int id);
    int makeElementById(int id);

    // As `getElement`, and whether the child existed before.
    int getOrMakeElement(FieldImpl** result, bool* existed, Name name);

    // No creation and no error text: a sequence answers 0 with `*result`
    // untouched for a name it does not define, 0 when the child is present,
    // -1 when it is absent; a choice 0 when its alternative has that name,
    // else -1; an array or simple element 3 (with an empty text).
    int findExistingElement(FieldImpl** result, Name name) const;

    // Makes a scalar read as null (no value); an array is left unchanged.
    void clearScalarValue()
    {
        if (!isArray()) {
            setNumValues(0);
        }
    }

    // Appends a new item to an array of a complex type and returns it.
    int appendElement(FieldImpl** result);

    // Moves every item of `other` (both arrays of a complex type) to the end
    // of this one, leaving `other` empty; 3 with an empty text otherwise.
    int takeArrayItems(FieldImpl* other);

    // Resizes an array: a simple array to exactly `numValues` values (new
    // values zero, empty or null), a complex array grown to at least
    // `numValues` items (never shortened).
    int resize(std::uint32_t numValues);

    // Selects the alternative `name` of a choice, replacing another one in
    // place.
    int setChoice(FieldImpl** result, Name name);

    // ----- raw storage (codecs, conversions) -------------------------------

    // Stores a value already in the element's storage kind at `index`: an
    // array overwrites a value below its number of values or appends at
    // `k_APPEND`; a scalar takes index 0 only. A stored complex item is
    // owned by this element from then on (it must come from this element's
    // allocator and item definition).
    int storeValue(bool value, std::uint32_t index);
    int storeValue(char value, std::uint32_t index);
    int storeValue(std::int32_t value, std::uint32_t index);
    int storeValue(float value, std::uint32_t index);
    int storeValue(std::int64_t value, std::uint32_t index);
    int storeValue(double value, std::uint32_t index);
    int storeValue(const ConstantImpl* value, std::uint32_t index);
    int storeValue(FieldImpl* item, std::uint32_t index);
    int storeValue(const char* text, std::size_t length, std::uint32_t index);
    int storeValue(const HighPrecisionDatetime& value, std::uint32_t index);
    // Any other argument type is refused at compile time rather than
    // silently converted (a text literal would otherwise become a bool).
    template <class TYPE>
    int storeValue(TYPE, std::uint32_t) = delete;

    // 1 for an array; else 4 ENUMERATION, 6 SEQUENCE, 2 CHOICE, 7 any other.
    int category() const;

    // The address of the value at `index` of an array, or of a scalar's
    // inline value (index ignored). No range check: the caller keeps `index`
    // below `numValues()` and asks for the element's own storage kind.
    std::uint8_t* byteValueAt(std::uint32_t index);
    std::int32_t* int32ValueAt(std::uint32_t index);
    std::int64_t* int64ValueAt(std::uint32_t index);
    float* float32ValueAt(std::uint32_t index);
    double* float64ValueAt(std::uint32_t index);
    HighPrecisionDatetime* datetimeValueAt(std::uint32_t index);
    String* stringValueAt(std::uint32_t index);

    // The item at `index` of an array of a complex type (same limit).
    FieldImpl* childAt(std::uint32_t index) const;

    // The integer form of an enumeration value: its position in the list
    // when the constants are texts, else its INT32 value.
    int enumerationInt() const { return enumerationInt(0); }
    int enumerationInt(std::uint32_t index) const;

    // Stores the constant of that integer form (`setValueFromConstant`); -1
    // when the type has no enumeration, -2 when no constant matches.
    int setEnumerationInt(int value) { return setEnumerationInt(value, 0); }
    int setEnumerationInt(int value, std::uint32_t index);

    foundation::Allocator* allocator() const { return d_allocator_p; }

    // ===== Value conversions ===============================================
    // The declarations from here to "End of value conversions" are defined
    // in elements/fieldimplconversions.cpp; declarations for the conversions
    // are added only inside this block.

    // `IElement` getters.
    QVLINK_IELEMENT_VALUE_GETTERS_OVERRIDE

    // Setters of the value at `index`: the value is converted to the
    // element's data type and stored with `storeValue`; a refused
    // conversion stores nothing.
    int setValueBool(bool value, std::uint32_t index);
    int setValueChar(char value, std::uint32_t index);
    int setValueInt32(std::int32_t value, std::uint32_t index);
    int setValueInt64(std::int64_t value, std::uint32_t index);
    int setValueFloat32(float value, std::uint32_t index);
    int setValueFloat64(double value, std::uint32_t index);
    int setValueString(const char* value, std::uint32_t index);
    int setValueDatetime(const HighPrecisionDatetime& value, std::uint32_t index);
    int setValueFromName(Name value, std::uint32_t index);

    // Setters of the named sub-element's first value, creating the
    // sub-element; with `overwrite` false an existing sub-element is refused.
    int setElementBool(Name name, bool value, bool overwrite);
    int setElementChar(Name name, char value, bool overwrite);
    int setElementInt32(Name name, std::int32_t value, bool overwrite);
    int setElementInt64(Name name, std::int64_t value, bool overwrite);
    int setElementFloat32(Name name, float value, bool overwrite);
    int setElementFloat64(Name name, double value, bool overwrite);
    int setElementString(Name name, const char* value, bool overwrite);
    int setElementDatetime(Name name, const HighPrecisionDatetime& value, bool overwrite);
    int setElementFromName(Name name, Name value, bool overwrite);

    // Stores an enumeration constant at `index`.
    int setValueFromConstant(const ConstantImpl* constant, std::uint32_t index);

    // Gets or creates the sub-element of `entry` and stores `value` (already
    // in its storage kind) at its index 0; see `setElementBool`.
    template <class VALUE>
    int makeAndSetValueImpl(const SchemaTypeDefImpl::IndexEntry& entry, const VALUE& value,
                            bool overwrite);

    // The index test of the getters, and the refusal of a kind by its word.
    int checkIndex(std::uint32_t index) const;

    // The stored value at `index` (the inline value of a scalar) in its
    // storage kind: std::uint8_t, std::int32_t, std::int64_t, float,
    // double, const ConstantImpl*, HighPrecisionDatetime or String.
    template <class TYPE>
    const TYPE& storedValue(std::uint32_t index) const;

    // The shared path of the named sub-element setters.
    template <class KIND>
    int setElementValue(Name name, const KIND& value, bool overwrite);

    // ===== End of value conversions ========================================

  private:
    struct Block;
    struct Slot;

    template <class TYPE>
    using Array = std::vector<TYPE, foundation::StlAllocator<TYPE>>;

    // Flag bits of `d_flags`; bits 3-30 count the values.
    static constexpr std::uint32_t k_FLAG_ARRAY = 0x1;
    static constexpr std::uint32_t k_FLAG_TRIVIAL = 0x2;
    static constexpr std::uint32_t k_FLAG_READ_ONLY = 0x4;
    static constexpr std::uint32_t k_COUNT_SHIFT = 3;
    static constexpr std::uint32_t k_FLAGS_MASK = 0x7;

    union Storage {
        Storage() : d_int64(0) {}
        ~Storage() {}

        std::uint8_t d_byte;  // BOOL (0 or 1), CHAR and BYTE
        std::int32_t d_int32;
        std::int64_t d_int64;
        float d_float32;
        double d_float64;
        const ConstantImpl* d_constant;
        HighPrecisionDatetime d_datetime;
        String d_string;
        Bytes d_bytes;
        Block* d_block;
        Array<std::uint8_t> d_byteArray;
        Array<std::int32_t> d_int32Array;
        Array<std::int64_t> d_int64Array;
        Array<float> d_float32Array;
        Array<double> d_float64Array;
        Array<const ConstantImpl*> d_constantArray;
        Array<HighPrecisionDatetime> d_datetimeArray;
        Array<String> d_stringArray;
        Array<Bytes> d_bytesArray;
        Array<FieldImpl*> d_itemArray;
    };

    void setNumValues(std::uint32_t numValues)
    {
        d_flags = (d_flags & k_FLAGS_MASK) | (numValues << k_COUNT_SHIFT);
    }
    bool isComplexScalar() const;
    const SchemaTypeDefImpl* typeDefinition() const;

    // The child of definition `index` (`definition`) of a complex scalar,
    // created when absent; null when its slot lies outside the block.
    FieldImpl* makeChild(std::uint32_t index, const SchemaFieldDefImpl* definition,
                         bool* existed);
    // The existing child in `slot`, or null.
    FieldImpl* childInSlot(std::uint32_t slot) const;
    // The child created at `position`, or null.
    FieldImpl* childAtPosition(std::uint32_t position) const;

    FieldImpl* newItem();
    void deleteItem(FieldImpl* item);

    // Shared path of `getElement`, `getElementByString` and
    // `getOrMakeElement` once the name's definition entry is known.
    int makeNamedChild(FieldImpl** result, bool* existed, Name name,
                       const SchemaTypeDefImpl::IndexEntry* entry);
    const SchemaTypeDefImpl::IndexEntry* findEntry(Name name) const;

    template <class TYPE>
    int storeInArray(Array<TYPE>& array, TYPE&& value, std::uint32_t index);
    template <class TYPE>
    int storeScalar(TYPE& slot, TYPE&& value, std::uint32_t index);
    // Refuses unless `fits`; else stores into `array` or `scalar`.
    template <class TYPE>
    int storeAs(bool fits, Array<TYPE>& array, TYPE& scalar, TYPE&& value, std::uint32_t index);

    Storage d_storage;
    std::uint32_t d_numSlots;
    foundation::Allocator* d_allocator_p;
    std::uint32_t d_flags;
};

}  // namespace qvlink

#endif
