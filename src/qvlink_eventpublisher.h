#ifndef SRC_QVLINK_EVENTPUBLISHER_H
#define SRC_QVLINK_EVENTPUBLISHER_H

// The session's event publisher: events published through it are queued
// for the application like every other event.

#include <memory>

#include "src/qvlink_eventimpl.h"

namespace qvlink {

class EventPublisher {
  public:
    virtual void publish(const std::shared_ptr<EventImpl>& event) = 0;

    virtual ~EventPublisher();
};

}  // namespace qvlink

#endif
