/*
 * Callers put events and clocks into two time queues; the dispatcher loop pops what is due, runs
 * it and sleeps until the nearest remaining time. Additions that may need a wake-up and the
 * decision to sleep both happen under the main mutex, so no signal is lost in between. A started
 * clock is shared by the queue, which drives its runs, and the catalog, whose handle stays valid
 * for the caller while the queue handle is replaced at each re-arm. Waiting callers watch a count
 * that moves with each pass.
 */
#include "foundation/threads/timereventscheduler.h"

#include <new>

#include "foundation/system/assert.h"

namespace qvlink::foundation {

namespace {

// Gives a clock record back to the pool it was taken from when the last
// shared reference to it goes.
template <class Record>
struct PoolRecordDeleter {
    ConcurrentPool* d_pool_p;

    void operator()(Record* record) const
    {
        record->~Record();
        d_pool_p->deallocate(record);
    }
};

TimeInterval plus(TimeInterval time, const TimeInterval& delta)
{
    time.addInterval(delta.seconds(), delta.nanoseconds());
    return time;
}

}  // namespace

TimerEventScheduler::TimerEventScheduler(Allocator* allocator)
: TimerEventScheduler(nullptr, allocator)
{
}

TimerEventScheduler::TimerEventScheduler(ISchedulerClock* clock, Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
, d_clock_p(clock ? clock : RealTimeSchedulerClock::singleton())
, d_clockRecordPool(sizeof(ClockData), d_allocator_p)
, d_eventQueue(k_NUM_INDEX_BITS, d_allocator_p)
, d_clockQueue(k_NUM_INDEX_BITS, d_allocator_p)
, d_clockCatalog(d_allocator_p)
, d_condition(e_REALTIME, d_allocator_p)
, d_currentBatch(StlAllocator<EventQueue::Item>(d_allocator_p))
{
    d_clock_p->attach(&d_condition, &d_mainMutex);
}

TimerEventScheduler::~TimerEventScheduler()
{
    stop();
    d_clock_p->detach(&d_condition, &d_mainMutex);
}

// ---------------------------------------------------------------------------
// Starting and stopping

int TimerEventScheduler::start()
{
    return start(ThreadAttributes());
}

int TimerEventScheduler::start(const ThreadAttributes& attributes)
{
    // `start` and `stop` both take this mutex before the main one; keep that order, since
    // reversing it in one of them could deadlock.
    LockGuard startStopGuard(&d_startStopMutex);
    LockGuard mainGuard(&d_mainMutex);
    if (d_running.load()) {
        return 0;
    }
    // The new thread takes the main mutex first, so it starts its first
    // pass only once its id and the running flag below are in place.
    if (d_dispatcherThread.start(attributes, &dispatcherEntry, this, d_allocator_p) != 0) {
        return -1;
    }
    d_running.store(1);
    return 0;
}

void TimerEventScheduler::stop()
{
    LockGuard startStopGuard(&d_startStopMutex);
    d_mainMutex.lock();
    if (!d_running.load()) {
        d_mainMutex.unlock();
        return;
    }
    // Cleared and signalled under the main mutex: the dispatcher tests the flag under it before
    // sleeping, so it either sees the zero or is already waiting and gets the signal.
    d_running.store(0);
    d_condition.signal();
    // Released before the join because the dispatcher must take it again to leave its loop. The
    // start-stop mutex stays held, so no new thread can start before the old one is gone.
    d_mainMutex.unlock();
    d_dispatcherThread.join();
}

// ---------------------------------------------------------------------------
// Events

TimerEventScheduler::Handle TimerEventScheduler::scheduleEvent(const TimeInterval& time,
                                                               const Callback& callback,
                                                               EventKey key)
{
    QV_ASSERT_OPT(callback);
    // The dispatcher holds this mutex from its look at the queues until it waits. Without it here,
    // an earlier event could be added and signalled between the two, and the dispatcher would
    // sleep past it.
    LockGuard guard(&d_mainMutex);
    bool becameEarliest = false;
    const Handle handle = d_eventQueue.add(time, callback, key, &becameEarliest);
    if (handle == -1) {
        return -1;
    }
    d_numEvents.fetch_add(1, std::memory_order_relaxed);
    if (becameEarliest) {
        // The dispatcher may be waiting for a later time.
        d_condition.signal();
    }
    return handle;
}

int TimerEventScheduler::cancelEvent(Handle handle, EventKey key, bool wait)
{
    if (d_eventQueue.remove(handle, key) == 0) {
        d_numEvents.fetch_sub(1, std::memory_order_relaxed);
        return 0;
    }
    if (d_dispatcherThread.isCurrent()) {
        // A callback cancelling an event of its own pass that has not run.
        const auto begin = d_currentBatch.begin();
        for (auto it = begin + (d_currentEventIndex + 1); it < d_currentBatch.end(); ++it) {
            if (it->handle() == handle && it->key() == key) {
                d_numEvents.fetch_sub(1, std::memory_order_relaxed);
                d_currentBatch.erase(it);
                return 0;
            }
        }
        return -1;
    }
    // A handle of -1, as a failed `scheduleEvent` returns, names no event, so there is no callback
    // to wait for.
    if (handle != -1 && wait) {
        waitForPassEnd();
    }
    return -1;
}

int TimerEventScheduler::cancelEvent(Handle handle, bool wait)
{
    return cancelEvent(handle, nullptr, wait);
}

void TimerEventScheduler::cancelAllEvents(bool wait)
{
    EventQueue::ItemVector removed{StlAllocator<EventQueue::Item>(d_allocator_p)};
    d_eventQueue.removeAll(&removed);
    d_numEvents.fetch_sub(static_cast<int>(removed.size()), std::memory_order_relaxed);
    if (wait) {
        waitForPassEnd();
    }
    // The callbacks are destroyed here, with no lock held.
}

int TimerEventScheduler::rescheduleEvent(Handle handle, EventKey key,
                                         const TimeInterval& newTime, bool wait)
{
    int result;
    {
        LockGuard guard(&d_mainMutex);
        bool becameEarliest = false;
        result = d_eventQueue.update(handle, key, newTime, &becameEarliest);
        if (result == 0 && becameEarliest) {
            d_condition.signal();
        }
    }
    // The guard's scope has ended: the dispatcher needs the main mutex to begin its next pass, so
    // waiting with it held would not end.
    if (result != 0 && wait) {
        waitForPassEnd();
    }
    return result;
}

int TimerEventScheduler::rescheduleEvent(Handle handle, const TimeInterval& newTime, bool wait)
{
    return rescheduleEvent(handle, nullptr, newTime, wait);
}

// ---------------------------------------------------------------------------
// Clocks

TimerEventScheduler::Handle TimerEventScheduler::startClock(const TimeInterval& period,
                                                            const Callback& callback,
                                                            const TimeInterval& startTime)
{
    QV_ASSERT_OPT(callback);
    const TimeInterval firstTime =
        startTime == TimeInterval() ? plus(d_clock_p->now(), period) : startTime;

    void* memory = d_clockRecordPool.allocate();
    ClockData* record;
    try {
        record = new (memory) ClockData(callback, period);
    }
    catch (...) {
        // Copying the callback may throw, and no shared reference owns the block yet, so it is
        // returned here.
        d_clockRecordPool.deallocate(memory);
        throw;
    }
    const ClockRef clock(record, PoolRecordDeleter<ClockData>{&d_clockRecordPool},
                         StlAllocator<ClockData>(d_allocator_p));
    {
        LockGuard guard(&d_mainMutex);
        bool becameEarliest = false;
        const Handle queueHandle = d_clockQueue.add(firstTime, clock, nullptr, &becameEarliest);
        if (queueHandle == -1) {
            return -1;
        }
        // Stored before the mutex is released: the dispatcher pops under it, so this cannot
        // overwrite the newer handle that `runClock` stores on re-arming.
        clock->d_queueHandle.store(queueHandle);
        d_numClocks.fetch_add(1, std::memory_order_relaxed);
        if (becameEarliest) {
            d_condition.signal();
        }
    }
    return d_clockCatalog.add(clock);
}

int TimerEventScheduler::cancelClock(Handle handle, bool wait)
{
    ClockRef clock;
    if (d_clockCatalog.remove(handle, &clock) != 0) {
        return -1;
    }
    d_numClocks.fetch_sub(1, std::memory_order_relaxed);
    if (d_clockQueue.remove(clock->d_queueHandle.load()) != 0) {
        // The dispatcher holds the clock's run in its current pass: it must
        // neither run it (if it has not yet) nor re-arm it.
        clock->d_cancelled.store(true);
        if (wait) {
            waitForPassEnd();
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The dispatcher

void* TimerEventScheduler::dispatcherEntry(void* scheduler)
{
    static_cast<TimerEventScheduler*>(scheduler)->dispatch();
    return nullptr;
}

void TimerEventScheduler::waitForPassEnd()
{
    if (!d_running.load() || d_dispatcherThread.isCurrent()) {
        return;
    }
    // The iteration count moves at the start of every pass: once it has
    // moved, every callback of the pass that was running has returned.
    const std::uint32_t iteration = d_iteration.load();
    // A signal sent while the dispatcher is not yet waiting is lost, so it is repeated until the
    // count moves. Only inequality matters, so the count may wrap to 0.
    while (d_iteration.load() == iteration && d_running.load()) {
        d_condition.signal();  // an idle dispatcher makes a pass
        ThreadUtil::yield();
    }
}

// A 10 s clock due at 100 s but run at 125 s is re-armed for 110, then 120, then 130 s, which lies
// ahead again. The re-arm follows the callback, so a clock does not overlap itself.
void TimerEventScheduler::runClock(ClockQueue::Item& item)
{
    const ClockRef clock = item.data();
    if (clock->d_cancelled.load()) {
        return;
    }
    invoke(clock->d_callback);
    if (clock->d_cancelled.load()) {
        return;
    }
    // Re-armed from its scheduled time; the next pass follows at once, so
    // no wake-up is needed.
    clock->d_queueHandle.store(d_clockQueue.add(plus(item.time(), clock->d_period), clock));
}

void TimerEventScheduler::dispatch()
{
    ClockQueue::ItemVector clockItems{StlAllocator<ClockQueue::Item>(d_allocator_p)};
    d_mainMutex.lock();
    while (d_running.load()) {
        // Counted even when nothing is due, so waking an idle dispatcher is enough to release a
        // waiter.
        d_iteration.fetch_add(1);
        const TimeInterval now = d_clock_p->now();
        int clockLength = 0;
        int eventLength = 0;
        TimeInterval clockMinimum;
        TimeInterval eventMinimum;
        d_clockQueue.popDue(now, k_MAX_ITEMS_PER_PASS, &clockItems, &clockLength,
                            &clockMinimum);
        d_eventQueue.popDue(now, k_MAX_ITEMS_PER_PASS, &d_currentBatch, &eventLength,
                            &eventMinimum);
        // Nothing is due, so the lengths tell whether anything lies ahead: a minimum counts only
        // if its queue is not empty. Events next at 8 s and clocks at 5 s give a deadline of 5 s.
        if (clockItems.empty() && d_currentBatch.empty()) {
            if (clockLength == 0 && eventLength == 0) {
                d_condition.wait(&d_mainMutex);
            }
            else {
                TimeInterval deadline;
                if (clockLength == 0) {
                    deadline = eventMinimum;
                }
                else if (eventLength == 0) {
                    deadline = clockMinimum;
                }
                else {
                    deadline = eventMinimum < clockMinimum ? eventMinimum : clockMinimum;
                }
                d_clock_p->waitUntil(&d_condition, &d_mainMutex, deadline);
            }
            // Why the wait ended is not looked at: the loop tests the flag and both queues afresh,
            // so a spurious wake-up does no harm.
            continue;
        }
        d_mainMutex.unlock();

        // Merge both lists in time order; an event goes before a clock run of
        // the same time. Callbacks may erase events after the current one
        // from the batch.
        d_currentEventIndex = 0;
        std::size_t clockIndex = 0;
        while (clockIndex < clockItems.size() &&
               d_currentEventIndex < static_cast<int>(d_currentBatch.size())) {
            // Clock runs at 10 and 30 with events at 10 and 20 go in the order event 10, clock 10,
            // event 20, clock 30.
            if (clockItems[clockIndex].time() < d_currentBatch[d_currentEventIndex].time()) {
                runClock(clockItems[clockIndex]);
                ++clockIndex;
            }
            else {
                // Lowered before the call, so a callback reading `numEvents` does not find itself
                // counted.
                d_numEvents.fetch_sub(1, std::memory_order_relaxed);
                invoke(d_currentBatch[d_currentEventIndex].data());
                ++d_currentEventIndex;
            }
        }
        while (clockIndex < clockItems.size()) {
            runClock(clockItems[clockIndex]);
            ++clockIndex;
        }
        while (d_currentEventIndex < static_cast<int>(d_currentBatch.size())) {
            d_numEvents.fetch_sub(1, std::memory_order_relaxed);
            invoke(d_currentBatch[d_currentEventIndex].data());
            ++d_currentEventIndex;
        }
        // Cleared without the main mutex, as destructors of captured objects may call the
        // scheduler, and before the next count, so a waiter that sees it move knows the pass's
        // event callbacks are destroyed.
        clockItems.clear();
        d_currentBatch.clear();
        d_currentEventIndex = -1;
        d_mainMutex.lock();
    }
    d_mainMutex.unlock();
}

}  // namespace qvlink::foundation
