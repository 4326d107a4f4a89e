#ifndef SRC_QVLINK_MESSAGEIMPL_H
#define SRC_QVLINK_MESSAGEIMPL_H

// A message being built for publication: its type, its root element and
// its printed form. The implementation comes with the element subsystem.

#include <ostream>

#include "src/qvlink_name.h"
#include "src/qvlink_routingelements.h"

namespace qvlink {

class MessageImpl {
  public:
    virtual ~MessageImpl();

    // The name of the message's definition.
    virtual Name messageType() const = 0;

    // The message's root element.
    virtual RoutingField& rootElement() = 0;

    virtual std::ostream& print(std::ostream& stream) const = 0;
};

inline std::ostream& operator<<(std::ostream& stream, const MessageImpl& message)
{
    return message.print(stream);
}

}  // namespace qvlink

#endif
