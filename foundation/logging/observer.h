#ifndef FOUNDATION_LOGGING_OBSERVER_H
#define FOUNDATION_LOGGING_OBSERVER_H

// The sink interface of published log records, with the context that
// travels with each publication.
//
// Publications come from any logging thread, concurrently; an observer
// locks for itself. Records arrive as shared pointers to const records: an
// observer only reads them (`RecordAttributes::messageText`, never
// `message`), and keeps one alive by keeping its pointer.

#include <memory>

#include "foundation/logging/record.h"

namespace qvlink::foundation {

// Why a record is published.
struct Transmission {
    enum Cause {
        e_PASSTHROUGH = 0,  // it passed its category's pass level
        e_TRIGGER = 1,      // a trigger dump, and the dump markers
        e_TRIGGER_ALL = 2   // a trigger-all dump
    };
};

// The context of one publication: the cause, and the record's index in a
// sequence of the given length. A record published on its own has index 0
// and length 1.
class Context {
  public:
    constexpr Context(Transmission::Cause cause = Transmission::e_PASSTHROUGH,
                      int recordIndex = 0, int sequenceLength = 1) noexcept
    : d_cause(cause)
    , d_recordIndex(recordIndex)
    , d_sequenceLength(sequenceLength)
    {
    }

    Transmission::Cause transmissionCause() const { return d_cause; }
    int recordIndex() const { return d_recordIndex; }
    int sequenceLength() const { return d_sequenceLength; }

  private:
    Transmission::Cause d_cause;
    int d_recordIndex;
    int d_sequenceLength;
};

inline bool operator==(const Context& lhs, const Context& rhs)
{
    return lhs.transmissionCause() == rhs.transmissionCause() &&
           lhs.recordIndex() == rhs.recordIndex() &&
           lhs.sequenceLength() == rhs.sequenceLength();
}

class Observer {
  public:
    virtual ~Observer();

    // Forwards to the record-by-reference form.
    virtual void publish(const std::shared_ptr<const Record>& record, const Context& context);

    // Reports an assertion failure: every concrete observer overrides this
    // form or the shared one.
    virtual void publish(const Record& record, const Context& context);

    // Drops every reference to records received earlier; does nothing by
    // default.
    virtual void releaseRecords();
};

}  // namespace qvlink::foundation

#endif
