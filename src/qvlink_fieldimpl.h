#ifndef SRC_QVLINK_FIELDIMPL_H
#define SRC_QVLINK_FIELDIMPL_H

// Building a message: the operations the routing components use on the
// elements of a message they create. The schema-bound implementation comes
// with the element subsystem.
//
// Elements returned by pointer belong to the message and live as long as
// it.

#include <string>

#include "src/qvlink_name.h"

namespace qvlink {

class FieldImpl {
  public:
    virtual ~FieldImpl();

    // The sub-element `name`, created when the schema has it; null when it
    // does not.
    virtual FieldImpl* getElement(const Name& name) = 0;

    // Sets the element's value from `value`: 0, or non-zero on failure.
    virtual int setValue(const std::string& value) = 0;

    // Appends `value` to an array of values (at index -1): 0, or non-zero
    // on failure.
    virtual int appendValue(const std::string& value) = 0;

    // Appends a new element to an array of sequences and returns it; null on
    // failure.
    virtual FieldImpl* appendElement() = 0;
};

}  // namespace qvlink

#endif
