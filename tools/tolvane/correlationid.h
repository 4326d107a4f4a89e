#ifndef TOOLS_TOLVANE_CORRELATIONID_H
#define TOOLS_TOLVANE_CORRELATIONID_H

// The program's correlation id: one `qvlink_CorrelationId` of the C
// interface that the object owns. A POINTER id with a manager function is
// copied through the manager (QVLINK_MANAGEDPTR_COPY) whenever the object
// is made from an id or copied, and released through it
// (QVLINK_MANAGEDPTR_DESTROY) when the object goes; any other id is copied
// bitwise and nothing is released.

#include "include/qvlink/qvlink.h"

namespace qvlink::tolvane {

class CorrelationId {
  public:
    // UNSET: every byte 0, which the library fills in when it is given.
    CorrelationId() noexcept;

    // Holds its own copy of `data`, size and all.
    explicit CorrelationId(const qvlink_CorrelationId& data);

    CorrelationId(const CorrelationId& original);

    // Copies the new value before the old one is released; assigning an id
    // to itself does nothing.
    CorrelationId& operator=(const CorrelationId& rhs);

    ~CorrelationId();

    // The 56 bytes.
    const qvlink_CorrelationId& data() const { return d_data; }

  private:
    void swap(CorrelationId& other) noexcept;

    qvlink_CorrelationId d_data;
};

}  // namespace qvlink::tolvane

#endif
