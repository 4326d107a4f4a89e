#ifndef SRC_EVENTS_EVENTHANDLERIMPL_H
#define SRC_EVENTS_EVENTHANDLERIMPL_H

// A session's event handler: the session hands it every event on a
// dispatcher thread, one event at a time per queue. The C interface wraps
// the application's callback in one.

#include <memory>

#include "src/events/eventimpl.h"

namespace qvlink {

class EventHandlerImpl {
  public:
    virtual ~EventHandlerImpl();

    virtual void processEvent(const std::shared_ptr<EventImpl>& event) = 0;
};

}  // namespace qvlink

#endif
