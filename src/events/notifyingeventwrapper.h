#ifndef SRC_EVENTS_NOTIFYINGEVENTWRAPPER_H
#define SRC_EVENTS_NOTIFYINGEVENTWRAPPER_H

// `NotifyingEventWrapper`: an event that stands for another one and tells
// its maker when the event is taken for delivery. Type, messages and
// whether it is internal are the wrapped event's; `runCallbacks` runs the
// wrapped event's callbacks and then the notification, once.

#include <atomic>
#include <functional>
#include <memory>

#include "foundation/memory/allocator.h"
#include "src/events/eventimpl.h"

namespace qvlink {

class NotifyingEventWrapper : public EventImpl {
  public:
    using Notification = std::function<void()>;

    // The wrapper and its shared representation in one allocation from
    // `allocator` (null: the default).
    static std::shared_ptr<NotifyingEventWrapper> create(const std::shared_ptr<EventImpl>& event,
                                                         const Notification& notification,
                                                         foundation::Allocator* allocator);

    // `event` must be set; `notification` may be empty.
    NotifyingEventWrapper(const std::shared_ptr<EventImpl>& event,
                          const Notification& notification);
    ~NotifyingEventWrapper() override;

    std::shared_ptr<MessageIteratorImpl> createMessageIterator() const override;
    int eventType() const override;
    bool isInternal() const override;

    // The wrapped event's callbacks, then the notification when set; the
    // notification runs at most once however often this is called.
    void runCallbacks() override;

    const std::shared_ptr<EventImpl>& wrappedEvent() const { return d_event; }

  private:
    std::shared_ptr<EventImpl> d_event;
    Notification d_notification;
    std::atomic<bool> d_notified{false};
};

}  // namespace qvlink

#endif
