/*
 * Passes each timer operation on to the one foundation scheduler held by value, adding no lock or
 * state of its own. Only one-shot scheduling reshapes the result: the handle leaves through a
 * pointer and a plain status is returned. The handle stored there is what the move and cancel
 * calls take later.
 */
#include "src/events/apitimereventscheduler.h"

namespace qvlink {

ApiTimerEventScheduler::ApiTimerEventScheduler(foundation::Allocator* allocator)
: d_scheduler(allocator)
{
}

ApiTimerEventScheduler::ApiTimerEventScheduler(foundation::ISchedulerClock* clock,
                                               foundation::Allocator* allocator)
: d_scheduler(clock, allocator)
{
}

ApiTimerEventScheduler::~ApiTimerEventScheduler() = default;

int ApiTimerEventScheduler::start(const foundation::ThreadAttributes& attributes)
{
    return d_scheduler.start(attributes);
}

int ApiTimerEventScheduler::start()
{
    return d_scheduler.start();
}

void ApiTimerEventScheduler::stop()
{
    d_scheduler.stop();
}

int ApiTimerEventScheduler::scheduleEvent(const foundation::TimeInterval& time,
                                          const Callback& callback, Handle* handle)
{
    const Handle scheduled = d_scheduler.scheduleEvent(time, callback);
    // A null `handle` is accepted, but the caller then has no handle with which to move or cancel
    // this event alone. On a refusal -1 is stored, replacing the old value.
    if (handle) {
        *handle = scheduled;
    }
    // Handle -1 is the refusal mark: handle 7 is stored and gives 0, while -1 is stored and gives
    // -1.
    return scheduled == -1 ? -1 : 0;
}

int ApiTimerEventScheduler::rescheduleEvent(Handle handle, EventKey key,
                                            const foundation::TimeInterval& newTime, bool wait)
{
    return d_scheduler.rescheduleEvent(handle, key, newTime, wait);
}

int ApiTimerEventScheduler::rescheduleEvent(Handle handle,
                                            const foundation::TimeInterval& newTime, bool wait)
{
    return d_scheduler.rescheduleEvent(handle, newTime, wait);
}

int ApiTimerEventScheduler::cancelEvent(Handle handle, EventKey key, bool wait)
{
    return d_scheduler.cancelEvent(handle, key, wait);
}

int ApiTimerEventScheduler::cancelEvent(Handle handle, bool wait)
{
    return d_scheduler.cancelEvent(handle, wait);
}

void ApiTimerEventScheduler::cancelAllEvents(bool wait)
{
    d_scheduler.cancelAllEvents(wait);
}

int ApiTimerEventScheduler::numClocks() const
{
    return d_scheduler.numClocks();
}

int ApiTimerEventScheduler::numEvents() const
{
    return d_scheduler.numEvents();
}

}  // namespace qvlink
