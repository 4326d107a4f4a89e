#ifndef SRC_EVENTS_ACTIVEEVENTIMPLQUEUE_H
#define SRC_EVENTS_ACTIVEEVENTIMPLQUEUE_H

// `ActiveEventImplQueue`: the event queue of a session with an event
// handler. Every push counts the events added; the push that finds the
// count at 0 hands a drain job to the dispatcher, so a burst of events
// costs one job. The drain hands the events to the handler one at a time
// and in queue order: a fair lock admits one drain job at a time, and a
// drain flag, taken for the length of a drain, lets deactivation wait for
// the event being handled. After every batch of `batchLimit` events the
// drain yields to other jobs when the dispatcher has jobs waiting.
//
// Deactivation (`removeAll`, also run by the destructor) ends delivery:
// it waits until a running drain has finished its current event, takes the
// drain flag for good and empties the queue; events pushed later stay
// queued undelivered. Called from inside this queue's own drain (from the
// event handler), it makes the queue inactive and empties it at once, and
// the drain stops after the handler returns.
//
// Make it shared (`std::allocate_shared`): drain jobs hold it weakly.

#include <atomic>
#include <memory>

#include "foundation/memory/allocator.h"
#include "foundation/threads/qlock.h"
#include "src/events/eventdispatcherint.h"
#include "src/events/eventhandlerimpl.h"
#include "src/events/eventimplqueue.h"

namespace qvlink {

class ActiveEventImplQueue : public EventImplQueue {
  public:
    // Delivers to `handler` on jobs of `dispatcher` (both must be set).
    ActiveEventImplQueue(const std::shared_ptr<EventHandlerImpl>& handler,
                         const DequeueNotification& notification,
                         const std::shared_ptr<EventDispatcherInt>& dispatcher, int batchLimit,
                         foundation::Allocator* allocator);

    // Deactivates the queue.
    ~ActiveEventImplQueue() override;

    void pushBack(const std::shared_ptr<EventImpl>& event) override;

    // The work count after the push when no drain job had to be handed to
    // the dispatcher, else the dispatcher's result.
    int pushFront(const std::shared_ptr<EventImpl>& event) override;

    int dropEvent(const std::shared_ptr<EventImpl>& event,
                  DataLossEventFactory& factory) override;

    // Deactivates the queue (see above).
    void removeAll() override;

    // True until deactivation.
    bool isActive() const;

    // True when the calling thread is inside this queue's drain (running
    // the event handler for one of its events).
    bool isDrainingOnThisThread() const;

  private:
    // The job handed to the dispatcher.
    static void drainJob(const std::weak_ptr<EventImplQueue>& queue,
                         const std::shared_ptr<foundation::QLock>& lock,
                         const std::shared_ptr<std::atomic<int>>& drainFlag);

    // Hands events to the handler until the work count reaches 0, the
    // queue is deactivated or the drain yields.
    void drain();

    // Adds one to the work count; the increment that finds it at 0 hands
    // the drain job to the dispatcher: true then, with its result in
    // `*dispatchResult`.
    bool addWork(int* dispatchResult);

    // The drain job of this queue, as handed to the dispatcher.
    EventDispatcherInt::Job makeDrainJob();

    std::shared_ptr<EventHandlerImpl> d_handler;
    std::shared_ptr<EventDispatcherInt> d_dispatcher;
    std::shared_ptr<foundation::QLock> d_lock;
    std::shared_ptr<std::atomic<int>> d_drainFlag;  // 0 free, 1 taken
    std::atomic<int> d_active{1};
    std::atomic<int> d_workCount{0};
    int d_batchCount = 0;  // only touched by the drain holding the flag
    const int d_batchLimit;
};

}  // namespace qvlink

#endif
