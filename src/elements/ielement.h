#ifndef SRC_ELEMENTS_IELEMENT_H
#define SRC_ELEMENTS_IELEMENT_H

// `IElement`: the interface through which every message is read. An
// element has a name and a schema definition, a data type, and either
// values (a simple element: one value or an array of values) or
// sub-elements (a complex element: a sequence of named sub-elements, or a
// choice of exactly one alternative). Setters are not part of the
// interface: only the schema-bound `FieldImpl` can be changed.
//
// The operations are virtual in this order (the order is part of the
// contract): destructor, findElement, lookupElement (Name), lookupElement
// (text), getElementAt (two overloads), getChoice, definition (two
// overloads), datatype, isNull, isArray, numValues, numElements,
// isReadOnly, the ten value getters (bool, char, int32, int64, float32,
// float64, datetime, text, element, Name) and print.
//
// Error conventions of the element model: an operation that returns `int`
// returns 0 on success; on failure it stores its code and a printf-formatted
// text (at most 511 characters) in the calling thread's last-error record
// (`ErrorUtil`) and returns the code. Operations with a `reportError`
// argument store nothing when it is false. Elements are named in texts by
// their definition's Name. Output arguments are written only on success
// unless an operation says otherwise.
//
// Codes used: 3 the operation does not fit the kind of element (sub-element
// access on an array or a simple element, append on a non-array, setting a
// read-only element); 6 a sub-element could not be made; 0x20002 missing
// names, unparsable text, a non-zero index on a scalar, a choice
// alternative of another name, an element that is not a `FieldImpl`;
// 0x4000c a value that cannot be converted, an invalid date or time;
// 0x5000b an index or position beyond the values or sub-elements; 0x6000d an
// unknown sub-element, constant or schema definition; 0x80013 resizing a
// scalar element.
//
// Elements returned by pointer belong to the element they came from and
// live as long as it. The reading operations never change the tree; values
// converted to text live in the reading thread's own scratch buffer.

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "src/common/datetimeutil.h"
#include "src/common/name.h"

namespace qvlink {

class SchemaFieldDefImpl;

class IElement {
  public:
    virtual ~IElement();

    // The existing sub-element `name`, or null; never creates one and never
    // stores an error text. Null for arrays and simple elements.
    virtual IElement* findElement(Name name) const = 0;

    // The existing sub-element `name` (as a Name, or as a text, where a text
    // that is no interned name counts as not found); the text is stored only
    // when `reportError` is true.
    virtual int lookupElement(IElement** result, Name name, bool reportError) const = 0;
    virtual int lookupElement(IElement** result, const char* name, bool reportError) const = 0;

    // The sub-element at `position` among the sub-elements that are present,
    // in the order they were created.
    virtual int getElementAt(IElement** result, std::uint32_t position) const = 0;
    virtual int getElementAt(const IElement** result, std::uint32_t position) const = 0;

    // The present alternative of a choice element.
    virtual int getChoice(IElement** result) const = 0;

    // The element's schema definition; the element's name is its Name.
    virtual const SchemaFieldDefImpl* definition() const = 0;
    virtual const SchemaFieldDefImpl* definition() = 0;

    // The data type code (`DataType`) of the definition's type.
    virtual int datatype() const = 0;

    // True when the element holds no value.
    virtual bool isNull() const = 0;

    virtual bool isArray() const = 0;

    // Array: its items; simple scalar: 0 or 1; complex: 1 once any
    // sub-element is present, else 0.
    virtual std::uint32_t numValues() const = 0;

    // The present sub-elements of a complex element; 0 for arrays and simple
    // elements.
    virtual std::uint32_t numElements() const = 0;

    // True when setters must refuse the element.
    virtual bool isReadOnly() const = 0;

    // The value at `index` converted to the asked kind.
    virtual int getValueAsBool(bool* result, std::uint32_t index) const = 0;
    virtual int getValueAsChar(char* result, std::uint32_t index) const = 0;
    virtual int getValueAsInt32(std::int32_t* result, std::uint32_t index) const = 0;
    virtual int getValueAsInt64(std::int64_t* result, std::uint32_t index) const = 0;
    virtual int getValueAsFloat32(float* result, std::uint32_t index) const = 0;
    virtual int getValueAsFloat64(double* result, std::uint32_t index) const = 0;
    virtual int getValueAsDatetime(HighPrecisionDatetime* result, std::uint32_t index) const = 0;

    // The value as NUL-terminated text and its length in characters. The
    // text lives in the element's storage, in a constant's name, or in the
    // calling thread's scratch buffer until that thread's next conversion.
    virtual int getValueAsString(const char** result, std::size_t* length,
                                 std::uint32_t index) const = 0;

    // The item at `index` of an array of a complex type; `*result` is set to
    // null on failure.
    virtual int getValueAsElement(IElement** result, std::uint32_t index) const = 0;

    // The Name that the value stands for (an enumeration constant's Name).
    virtual int getValueAsName(Name* result, std::uint32_t index) const = 0;

    // Prints the element and its sub-elements: `level` indentation steps of
    // |spacesPerLevel| blanks, one line per value; a negative
    // `spacesPerLevel` prints everything on one line.
    virtual std::ostream& print(std::ostream& stream, int level, int spacesPerLevel) const = 0;
};

// The ten value getters declared as overriders, in `IElement`'s order: the
// one list of their signatures for the classes that implement them (each
// class defines them its own way).
#define QVLINK_IELEMENT_VALUE_GETTERS_OVERRIDE                                                 \
    int getValueAsBool(bool* result, std::uint32_t index) const override;                      \
    int getValueAsChar(char* result, std::uint32_t index) const override;                      \
    int getValueAsInt32(std::int32_t* result, std::uint32_t index) const override;             \
    int getValueAsInt64(std::int64_t* result, std::uint32_t index) const override;             \
    int getValueAsFloat32(float* result, std::uint32_t index) const override;                  \
    int getValueAsFloat64(double* result, std::uint32_t index) const override;                 \
    int getValueAsDatetime(HighPrecisionDatetime* result, std::uint32_t index) const override; \
    int getValueAsString(const char** result, std::size_t* length, std::uint32_t index)        \
        const override;                                                                        \
    int getValueAsElement(IElement** result, std::uint32_t index) const override;              \
    int getValueAsName(Name* result, std::uint32_t index) const override;

}  // namespace qvlink

#endif
