#ifndef FOUNDATION_THREADS_SKIPLISTSCHEDULER_H
#define FOUNDATION_THREADS_SKIPLISTSCHEDULER_H

// An event scheduler whose queues are skip lists: one list of one-time
// events and one of recurring events, each ordered by due time in
// microseconds, served by one dispatcher thread that waits on a condition
// until the earliest event is due.
//
// Events are kept through handles: a handle holds one reference to its
// event's node, so the handle, the list and the dispatcher can all hold the
// same event safely. Callbacks run one at a time on the dispatcher thread
// without the scheduler's mutex; the event being run stays referenced until
// the dispatcher's next pass. A recurring event is due again one interval
// after its previous due time, not after its callback ended.
//
// Times are absolute instants of the scheduler's clock: the real-time clock
// unless another `ISchedulerClock` is given at construction. Handles must
// not outlive their scheduler; a callback must not let an exception escape.

#include <atomic>
#include <cstdint>
#include <functional>

#include "foundation/memory/allocator.h"
#include "foundation/threads/condition.h"
#include "foundation/threads/dispatcherthread.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/schedulerclock.h"
#include "foundation/threads/skiplist.h"
#include "foundation/threads/threadattributes.h"
#include "foundation/threads/threadutil.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::foundation {

class SkipListScheduler {
  public:
    using Callback = std::function<void()>;

    // The payload of a one-time event; its due time is the node's key.
    struct OneTimeEvent {
        Callback d_callback;
    };

    // The payload of a recurring event; its next due time is the node's key.
    struct RecurringEvent {
        Callback d_callback;
        TimeInterval d_interval;
    };

    using EventHandle = SkipListHandle<OneTimeEvent>;
    using RecurringEventHandle = SkipListHandle<RecurringEvent>;

    // Results of the cancelling operations.
    enum CancelResult { e_REMOVED = 0, e_NOT_QUEUED = 1, e_EMPTY_HANDLE = 3 };

    // A stopped scheduler on the real-time clock.
    explicit SkipListScheduler(Allocator* allocator = nullptr);

    // A stopped scheduler on `clock`, which must outlive it.
    explicit SkipListScheduler(ISchedulerClock* clock, Allocator* allocator = nullptr);

    // Stops the scheduler, then releases every queued event and its
    // callback without running it.
    ~SkipListScheduler();

    SkipListScheduler(const SkipListScheduler&) = delete;
    SkipListScheduler& operator=(const SkipListScheduler&) = delete;

    // Starts the dispatcher thread (joinable, whatever `attributes` say): 0,
    // also when it already runs; -1 when the thread could not be created.
    int start();
    int start(const ThreadAttributes& attributes);

    // Stops and joins the dispatcher; does nothing when it is not running.
    // Queued events stay queued. Not to be called from a callback.
    void stop();

    // Queues a one-time event due at `time`; `handle` (when not null) refers
    // to it afterwards, after releasing what it referred to before.
    void scheduleEvent(EventHandle* handle, const TimeInterval& time, const Callback& callback);

    // Queues a recurring event first due at `startTime`, or one interval
    // from now when `startTime` is the zero interval.
    void scheduleRecurringEvent(RecurringEventHandle* handle, const TimeInterval& interval,
                                const Callback& callback,
                                const TimeInterval& startTime = TimeInterval());

    // 0 when the event was taken out of its list, 1 when it was no longer
    // there, 3 for an empty handle. The handle is emptied.
    int cancelEvent(EventHandle* handle);
    int cancelRecurringEvent(RecurringEventHandle* handle);

    // As cancelling, then, unless called from a callback, waits until a run
    // of the event that is under way has finished. Same results.
    int cancelEventAndWait(EventHandle* handle);
    int cancelRecurringEventAndWait(RecurringEventHandle* handle);

  private:
    using OneTimeList = SkipList<OneTimeEvent>;
    using RecurringList = SkipList<RecurringEvent>;

    static void* dispatcherEntry(void* scheduler);

    // The dispatcher thread's loop.
    void dispatch();

    // With the scheduler mutex held: drops the references to the events of
    // the previous pass.
    void releaseCurrentEvents();

    // Wakes the dispatcher to re-evaluate its wait.
    void wakeDispatcher();

    // Queues `event` in `list` due at `time`, referred to by `handle` when
    // that is not null.
    template <class EVENT>
    void enqueue(SkipList<EVENT>* list, SkipListHandle<EVENT>* handle, const EVENT& event,
                 const TimeInterval& time);

    // Takes the handle's event out of `list` and empties the handle (the
    // cancelling operations' results); with `current` (the dispatcher's
    // event being run of that kind), then waits while a run of it may be
    // under way.
    template <class EVENT>
    int cancel(SkipListHandle<EVENT>* handle, SkipList<EVENT>* list,
               typename SkipList<EVENT>::Node* const* current);

    // Waits, unless the caller is the dispatcher, while `current` (the
    // dispatcher's event being run, read under the scheduler mutex) is
    // `node`.
    template <class NODE>
    void waitWhileDispatching(NODE* const* current, NODE* node);

    Allocator* d_allocator_p;
    ISchedulerClock* d_clock_p;
    OneTimeList d_oneTimeList;
    RecurringList d_recurringList;
    DispatcherThread d_dispatcherThread;  // started and joined under the thread mutex
    Mutex d_threadMutex;
    Mutex d_mutex;
    Condition d_dispatchCondition;
    Condition d_iterationCondition;
    bool d_running = false;               // under d_mutex
    bool d_dispatcherAwaited = false;     // under d_mutex
    RecurringList::Node* d_currentRecurring_p = nullptr;  // under d_mutex
    OneTimeList::Node* d_currentOneTime_p = nullptr;      // under d_mutex
};

}  // namespace qvlink::foundation

#endif
