#ifndef TESTING_RECORDINGEVENTPUBLISHER_H
#define TESTING_RECORDINGEVENTPUBLISHER_H

// `RecordingEventPublisher`: an event publisher that keeps every event it
// is given, from any thread, and takes them all (result 0).

#include <memory>
#include <mutex>
#include <vector>

#include "src/events/eventimpl.h"
#include "src/events/eventpublisher.h"

namespace testing_support {

class RecordingEventPublisher : public qvlink::EventPublisher {
  public:
    int publish(const std::shared_ptr<qvlink::EventImpl>& event) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_events.push_back(event);
        return 0;
    }

    std::vector<std::shared_ptr<qvlink::EventImpl>> events() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_events;
    }

    // Forgets the events recorded so far; they are released after the
    // lock, so that what their release runs may publish again.
    void clear()
    {
        std::vector<std::shared_ptr<qvlink::EventImpl>> dropped;
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            dropped.swap(d_events);
        }
    }

  private:
    mutable std::mutex d_mutex;
    std::vector<std::shared_ptr<qvlink::EventImpl>> d_events;
};

}  // namespace testing_support

#endif
