#ifndef SRC_EVENTS_APITIMEREVENTSCHEDULER_H
#define SRC_EVENTS_APITIMEREVENTSCHEDULER_H

// The session's timer scheduler: one foundation `TimerEventScheduler` behind
// virtual operations, so that a session can run on a scheduler handed in by
// its owner or on its own. Every operation forwards to the foundation
// scheduler and returns what that returns.
//
// Times are absolute instants of the scheduler's clock (the real-time clock
// unless another clock is given at construction); a time of zero is due at
// once.

#include "foundation/memory/allocator.h"
#include "foundation/threads/schedulerclock.h"
#include "foundation/threads/threadattributes.h"
#include "foundation/threads/timereventscheduler.h"
#include "foundation/time/timeinterval.h"

namespace qvlink {

class ApiTimerEventScheduler {
  public:
    using Handle = foundation::TimerEventScheduler::Handle;
    using EventKey = foundation::TimerEventScheduler::EventKey;
    using Callback = foundation::TimerEventScheduler::Callback;

    // A stopped scheduler on the real-time clock.
    explicit ApiTimerEventScheduler(foundation::Allocator* allocator = nullptr);

    // A stopped scheduler on `clock`, which must outlive it.
    ApiTimerEventScheduler(foundation::ISchedulerClock* clock,
                           foundation::Allocator* allocator = nullptr);

    // Stops the dispatcher thread; queued callbacks never run.
    virtual ~ApiTimerEventScheduler();

    ApiTimerEventScheduler(const ApiTimerEventScheduler&) = delete;
    ApiTimerEventScheduler& operator=(const ApiTimerEventScheduler&) = delete;

    // Starts the dispatcher thread: 0 on success (also when it runs already).
    virtual int start(const foundation::ThreadAttributes& attributes);
    virtual int start();

    // Stops and joins the dispatcher thread.
    virtual void stop();

    // Schedules a one-shot `callback` at `time` and stores its handle in
    // `handle`: 0 on success, non-zero when the event queue is full.
    virtual int scheduleEvent(const foundation::TimeInterval& time, const Callback& callback,
                              Handle* handle);

    // Moves a scheduled event: 0 on success.
    virtual int rescheduleEvent(Handle handle, EventKey key,
                                const foundation::TimeInterval& newTime, bool wait);
    virtual int rescheduleEvent(Handle handle, const foundation::TimeInterval& newTime,
                                bool wait);

    // Cancels one event: 0 when it was taken out and will not run.
    virtual int cancelEvent(Handle handle, EventKey key, bool wait);
    virtual int cancelEvent(Handle handle, bool wait);

    // Removes every pending event; with `wait` also waits for a callback
    // that is running.
    virtual void cancelAllEvents(bool wait);

    // The number of recurring clocks and of pending one-shot events.
    virtual int numClocks() const;
    virtual int numEvents() const;

    // The foundation scheduler behind the operations (the platform
    // sessions run their keep-alive on it).
    foundation::TimerEventScheduler& timerEventScheduler() { return d_scheduler; }

    // The clock whose instants the scheduled times are.
    foundation::ISchedulerClock* clock() const { return d_scheduler.clock(); }

    // True when called from one of the scheduler's callbacks, on its
    // dispatcher thread, which `stop` would have to join.
    bool isDispatcherThread() const { return d_scheduler.isDispatcherThread(); }

  private:
    foundation::TimerEventScheduler d_scheduler;
};

}  // namespace qvlink

#endif
