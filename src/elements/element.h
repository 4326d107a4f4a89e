#ifndef SRC_ELEMENTS_ELEMENT_H
#define SRC_ELEMENTS_ELEMENT_H

// The exported element functions: the C interface through which an
// application reads, navigates, fills and prints a message's elements.
//
// An element handle is the `IElement` itself, of whichever implementation.
// The reading functions forward to the `IElement` operations; the writing
// functions reach the setters of `FieldImpl` once they have checked that
// the element is writable: not read-only, and a `FieldImpl`.
//
// Conventions of the family:
// - A function that can fail returns 0 or an error code, and stores the
//   code and its text in the calling thread's last-error record
//   (common/errorutil.h); output arguments are written only on success,
//   except that `qvlink_Element_getValueAsElement` nulls its output on
//   failure.
// - The element handle, value pointers and output pointers must be valid:
//   none of them is tested for null. Only `name` and `nameString` may be
//   null.
// - A sub-element is named by a name handle or by its text; when both are
//   given the handle wins. A text is looked up among the interned names and
//   never interned here, so a text that was never interned names nothing.
// - Indexes and positions are unsigned 32-bit; 0xFFFFFFFF as a setter's
//   index appends to an array.
// - A writing function refuses a read-only element with
//   QVLINK_ERROR_ILLEGAL_ACCESS, and an element that is not read-only but
//   not a `FieldImpl` with QVLINK_ERROR_ILLEGAL_ARG and a text naming the
//   operation and ending in " called with constant element not set as
//   readonly.".

#include <cstddef>
#include <cstdint>

#include "src/common/ctypes.h"
#include "src/common/datetimeutil.h"

extern "C" {

// Reading and navigation.

// The element's name; its text (null when the element has no name).
qvlink_Name* qvlink_Element_name(const qvlink_Element* element);
const char* qvlink_Element_nameString(const qvlink_Element* element);

// The element's schema element definition.
qvlink_SchemaElementDefinition* qvlink_Element_definition(const qvlink_Element* element);

// The data type code of the element's type.
int qvlink_Element_datatype(const qvlink_Element* element);

// 1 or 0. Complex: not an array, and of a SEQUENCE or CHOICE type.
int qvlink_Element_isComplexType(const qvlink_Element* element);
int qvlink_Element_isArray(const qvlink_Element* element);
int qvlink_Element_isReadOnly(const qvlink_Element* element);
int qvlink_Element_isNull(const qvlink_Element* element);

std::size_t qvlink_Element_numValues(const qvlink_Element* element);
std::size_t qvlink_Element_numElements(const qvlink_Element* element);

// The present sub-element at `position`, in the order they were made.
int qvlink_Element_getElementAt(const qvlink_Element* element, qvlink_Element** result,
                                unsigned int position);

// 1 when the present sub-element at `position` is null, 0 when not; an
// error code when there is no such sub-element.
int qvlink_Element_isNullValue(const qvlink_Element* element, unsigned int position);

// The present alternative of a choice.
int qvlink_Element_getChoice(const qvlink_Element* element, qvlink_Element** result);

// 1 when the named sub-element is present, else 0 (also when neither name
// is given); never makes a sub-element and never stores an error text.
// With a non-zero `excludeNullElements` a present but null sub-element
// counts as absent.
int qvlink_Element_hasElement(const qvlink_Element* element, const char* nameString,
                              const qvlink_Name* name);
int qvlink_Element_hasElementEx(const qvlink_Element* element, const char* nameString,
                                const qvlink_Name* name, int excludeNullElements);

// The named sub-element. Of a read-only element only a present one is
// found; a writable element makes it when it is absent.
int qvlink_Element_getElement(const qvlink_Element* element, qvlink_Element** result,
                              const char* nameString, const qvlink_Name* name);

// The value at `index` converted to the asked kind; a bool is written as 1
// or 0.
int qvlink_Element_getValueAsBool(const qvlink_Element* element, int* buffer,
                                  unsigned int index);
int qvlink_Element_getValueAsChar(const qvlink_Element* element, char* buffer,
                                  unsigned int index);
int qvlink_Element_getValueAsInt32(const qvlink_Element* element, std::int32_t* buffer,
                                   unsigned int index);
int qvlink_Element_getValueAsInt64(const qvlink_Element* element, std::int64_t* buffer,
                                   unsigned int index);
int qvlink_Element_getValueAsFloat32(const qvlink_Element* element, float* buffer,
                                     unsigned int index);
int qvlink_Element_getValueAsFloat64(const qvlink_Element* element, double* buffer,
                                     unsigned int index);

// The value as NUL-terminated text. A text value points into the element;
// a converted one lives in the calling thread's conversion buffer until
// the thread's next conversion to text.
int qvlink_Element_getValueAsString(const qvlink_Element* element, const char** buffer,
                                    unsigned int index);

// A date-time value: without its picoseconds, and whole.
int qvlink_Element_getValueAsDatetime(const qvlink_Element* element,
                                      qvlink::ApiDatetime* buffer, unsigned int index);
int qvlink_Element_getValueAsHighPrecisionDatetime(const qvlink_Element* element,
                                                   qvlink::HighPrecisionDatetime* buffer,
                                                   unsigned int index);

// The item at `index` of an array of a complex type; `*buffer` is null on
// failure.
int qvlink_Element_getValueAsElement(const qvlink_Element* element, qvlink_Element** buffer,
                                     unsigned int index);

// The name a value stands for (an enumeration constant's name).
int qvlink_Element_getValueAsName(const qvlink_Element* element, qvlink_Name** buffer,
                                  unsigned int index);

// Prints the element and its sub-elements and hands the whole text to
// `writer` in one call, with `stream`; the writer's result is ignored.
// Returns 0.
int qvlink_Element_print(const qvlink_Element* element, qvlink_StreamWriter writer,
                         void* stream, int level, int spacesPerLevel);

// Writing a named sub-element: the sub-element is made when absent and its
// value (index 0) replaced when present.
int qvlink_Element_setElementBool(qvlink_Element* element, const char* nameString,
                                  const qvlink_Name* name, int value);
int qvlink_Element_setElementChar(qvlink_Element* element, const char* nameString,
                                  const qvlink_Name* name, char value);
int qvlink_Element_setElementInt32(qvlink_Element* element, const char* nameString,
                                   const qvlink_Name* name, std::int32_t value);
int qvlink_Element_setElementInt64(qvlink_Element* element, const char* nameString,
                                   const qvlink_Name* name, std::int64_t value);
int qvlink_Element_setElementFloat32(qvlink_Element* element, const char* nameString,
                                     const qvlink_Name* name, float value);
int qvlink_Element_setElementFloat64(qvlink_Element* element, const char* nameString,
                                     const qvlink_Name* name, double value);
int qvlink_Element_setElementString(qvlink_Element* element, const char* nameString,
                                    const qvlink_Name* name, const char* value);
int qvlink_Element_setElementDatetime(qvlink_Element* element, const char* nameString,
                                      const qvlink_Name* name, const qvlink::ApiDatetime* value);
int qvlink_Element_setElementHighPrecisionDatetime(qvlink_Element* element,
                                                   const char* nameString,
                                                   const qvlink_Name* name,
                                                   const qvlink::HighPrecisionDatetime* value);
int qvlink_Element_setElementFromName(qvlink_Element* element, const char* nameString,
                                      const qvlink_Name* name, const qvlink_Name* buffer);

// Refused whatever the arguments: an element is no value.
int qvlink_Element_setElementFromField(qvlink_Element* element, const char* nameString,
                                       const qvlink_Name* name, qvlink_Element* sourcebuffer);

// Writing the value at `index` (0xFFFFFFFF appends to an array).
int qvlink_Element_setValueBool(qvlink_Element* element, int value, unsigned int index);
int qvlink_Element_setValueChar(qvlink_Element* element, char value, unsigned int index);
int qvlink_Element_setValueInt32(qvlink_Element* element, std::int32_t value,
                                 unsigned int index);
int qvlink_Element_setValueInt64(qvlink_Element* element, std::int64_t value,
                                 unsigned int index);
int qvlink_Element_setValueFloat32(qvlink_Element* element, float value, unsigned int index);
int qvlink_Element_setValueFloat64(qvlink_Element* element, double value, unsigned int index);
int qvlink_Element_setValueString(qvlink_Element* element, const char* value,
                                  unsigned int index);
int qvlink_Element_setValueDatetime(qvlink_Element* element, const qvlink::ApiDatetime* value,
                                    unsigned int index);
int qvlink_Element_setValueHighPrecisionDatetime(qvlink_Element* element,
                                                 const qvlink::HighPrecisionDatetime* value,
                                                 unsigned int index);
int qvlink_Element_setValueFromName(qvlink_Element* element, const qvlink_Name* value,
                                    unsigned int index);

// Refused whatever the arguments: an element is no value.
int qvlink_Element_setValueFromElement(qvlink_Element* element, qvlink_Element* value,
                                       unsigned int index);

// Appends a new item to an array of a complex type.
int qvlink_Element_appendElement(qvlink_Element* element, qvlink_Element** appendedElement);

// Selects the named alternative of a choice (replacing another one).
int qvlink_Element_setChoice(qvlink_Element* element, qvlink_Element** resultElement,
                             const char* nameString, const qvlink_Name* name);

}  // extern "C"

#endif
