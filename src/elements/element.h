#ifndef SRC_ELEMENTS_ELEMENT_H
#define SRC_ELEMENTS_ELEMENT_H

// The exported element functions (declared in include/qvlink/qvlink.h,
// defined in element.cpp): the C interface through which an application
// reads, navigates, fills and prints a message's elements.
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

#include "include/qvlink/qvlink.h"
#include "src/common/datetimeutil.h"

#endif
