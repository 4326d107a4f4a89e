#ifndef SRC_EVENTS_EVENTPUBLISHER_H
#define SRC_EVENTS_EVENTPUBLISHER_H

// The interface through which every producer hands an event to a session.
// `publish` returns 0 when the event was queued, 1 when it was queued and
// the session has just been marked slow, -1 when it was dropped because
// the session's queue is full (it may have been counted into a data-loss
// event) and -2 when the session no longer takes events and discarded it.

#include <memory>

#include "src/events/eventimpl.h"

namespace qvlink {

class EventPublisher {
  public:
    virtual int publish(const std::shared_ptr<EventImpl>& event) = 0;

    virtual ~EventPublisher();
};

}  // namespace qvlink

#endif
