#ifndef SRC_EVENTS_FUNCTOREVENTPUBLISHER_H
#define SRC_EVENTS_FUNCTOREVENTPUBLISHER_H

// `FunctorEventPublisher`: the publisher a session's managers hand their
// events to. It calls its publish function with the event and its target
// queue and returns the function's result unchanged (0 queued, 1 queued
// and the session marked slow, -1 dropped, -2 the session no longer takes
// events).

#include <functional>
#include <memory>

#include "src/events/eventimpl.h"
#include "src/events/eventimplqueue.h"
#include "src/events/eventpublisher.h"

namespace qvlink {

class FunctorEventPublisher : public EventPublisher {
  public:
    using PublishFunction = std::function<int(const std::shared_ptr<EventImpl>& event,
                                              const std::shared_ptr<EventImplQueue>& queue)>;

    // `function` must be set.
    FunctorEventPublisher(const std::shared_ptr<EventImplQueue>& queue,
                          const PublishFunction& function);
    ~FunctorEventPublisher() override;

    int publish(const std::shared_ptr<EventImpl>& event) override;

  private:
    std::shared_ptr<EventImplQueue> d_queue;
    PublishFunction d_function;
};

}  // namespace qvlink

#endif
