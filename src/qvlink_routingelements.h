#ifndef SRC_QVLINK_ROUTINGELEMENTS_H
#define SRC_QVLINK_ROUTINGELEMENTS_H

// The narrow element views the routing components (cluster service
// handler, service connection controller) read and build their messages
// through, until they move onto `IElement` and `FieldImpl`.
//
// Elements returned by pointer belong to the element they came from and
// live as long as the message.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "src/qvlink_correlationid.h"
#include "src/qvlink_name.h"

namespace qvlink {

// Reading a received message: its type and correlation ids, and its tree of
// named sub-elements, arrays and values.
class RoutingElement {
  public:
    virtual ~RoutingElement();

    // The type of the message this element is the root of.
    virtual Name messageType() const = 0;

    // The number of correlation ids the message carries, and the first
    // one (an unset id when there is none).
    virtual int numCorrelationIds() const = 0;
    virtual CorrelationId correlationId() const = 0;

    // The sub-element `name`, or null when the element has no such
    // sub-element.
    virtual const RoutingElement* getElement(const Name& name) const = 0;

    // True when the sub-element `name` is present and not null.
    virtual bool hasElement(const Name& name) const = 0;

    // The number of values of an array (1 for a single value).
    virtual std::size_t numValues() const = 0;

    // The element at `index` of an array of elements, or null when there is
    // none.
    virtual const RoutingElement* getValueAsElement(std::size_t index) const = 0;

    // The value at `index` as text or as a 32-bit integer; a value that
    // cannot be read so throws an exception derived from `std::exception`.
    virtual std::string getValueAsString(std::size_t index = 0) const = 0;
    virtual std::int32_t getValueAsInt32(std::size_t index = 0) const = 0;

    // The element's printed form.
    virtual std::ostream& print(std::ostream& stream) const = 0;
};

inline std::ostream& operator<<(std::ostream& stream, const RoutingElement& element)
{
    return element.print(stream);
}

// Building a message: the operations used on the elements of a message
// being created.
class RoutingField {
  public:
    virtual ~RoutingField();

    // The sub-element `name`, created when the schema has it; null when it
    // does not.
    virtual RoutingField* getElement(const Name& name) = 0;

    // Sets the element's value from `value`: 0, or non-zero on failure.
    virtual int setValue(const std::string& value) = 0;

    // Appends `value` to an array of values (at index -1): 0, or non-zero
    // on failure.
    virtual int appendValue(const std::string& value) = 0;

    // Appends a new element to an array of sequences and returns it; null on
    // failure.
    virtual RoutingField* appendElement() = 0;
};

}  // namespace qvlink

#endif
