/*
 * Runs callbacks at their due times on one dispatcher thread fed by two skip lists. Scheduling
 * turns a time into a microsecond key and inserts a node; dispatch picks between the two list
 * fronts, waits until the chosen event is due and runs it with d_mutex released. Cancelling takes
 * a node out of its list without d_mutex, so dispatch must confirm that a chosen node is still
 * queued before running it. Where both mutexes are held, d_threadMutex is locked before d_mutex.
 */
#include "foundation/threads/skiplistscheduler.h"

#include <type_traits>

#include "foundation/system/assert.h"

namespace qvlink::foundation {

namespace {

// A time as the lists' key: seconds x 1,000,000 + nanoseconds / 1,000.
std::int64_t toMicroseconds(const TimeInterval& time)
{
    // The division drops what is below a microsecond: 2 s and 1,500 ns become 2,000,001, so a key
    // can lie up to 999 ns before the requested time.
    return time.seconds() * 1000000 + time.nanoseconds() / 1000;
}

TimeInterval fromMicroseconds(std::int64_t microseconds)
{
    // The remainder stays below 1,000,000, so its product with 1,000 fits 32 bits: 2,000,500 gives
    // 2 s and 500,000 ns.
    return TimeInterval(microseconds / 1000000,
                        static_cast<std::int32_t>(microseconds % 1000000) * 1000);
}

}  // namespace

SkipListScheduler::SkipListScheduler(Allocator* allocator)
: SkipListScheduler(nullptr, allocator)
{
}

SkipListScheduler::SkipListScheduler(ISchedulerClock* clock, Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
, d_clock_p(clock ? clock : RealTimeSchedulerClock::singleton())
, d_oneTimeList(d_allocator_p)
, d_recurringList(d_allocator_p)
, d_dispatchCondition(e_REALTIME, &MallocFreeAllocator::singleton())
, d_iterationCondition(e_REALTIME, &MallocFreeAllocator::singleton())
{
    d_clock_p->attach(&d_dispatchCondition, &d_mutex);
}

SkipListScheduler::~SkipListScheduler()
{
    stop();
    // Detached only after stop has joined the dispatcher, which may until then be waiting on this
    // pair through the clock.
    d_clock_p->detach(&d_dispatchCondition, &d_mutex);
}

// ---------------------------------------------------------------------------
// Starting and stopping

int SkipListScheduler::start()
{
    return start(ThreadAttributes());
}

int SkipListScheduler::start(const ThreadAttributes& attributes)
{
    LockGuard threadGuard(&d_threadMutex);
    LockGuard guard(&d_mutex);
    if (d_running || d_dispatcherThread.isStarted()) {
        return 0;
    }
    if (d_dispatcherThread.start(attributes, &dispatcherEntry, this, d_allocator_p) != 0) {
        return -1;
    }
    // The new thread blocks on d_mutex until this function returns. Without that it could see
    // d_running still false and end at once.
    d_running = true;
    return 0;
}

void SkipListScheduler::stop()
{
    LockGuard threadGuard(&d_threadMutex);
    {
        LockGuard guard(&d_mutex);
        if (!d_running) {
            return;
        }
        d_running = false;
        d_dispatchCondition.signal();
    }
    // Joined without d_mutex, which the dispatcher needs to see d_running and leave. d_threadMutex
    // stays held, so a concurrent start waits until the old thread is gone.
    d_dispatcherThread.join();
}

// ---------------------------------------------------------------------------
// Scheduling and cancelling

void SkipListScheduler::wakeDispatcher()
{
    // The dispatcher holds this mutex from reading the list fronts until its wait releases it, so
    // the signal cannot fall in between and be lost.
    LockGuard guard(&d_mutex);
    d_dispatchCondition.signal();
}

template <class EVENT>
void SkipListScheduler::enqueue(SkipList<EVENT>* list, SkipListHandle<EVENT>* handle,
                                const EVENT& event, const TimeInterval& time)
{
    // The node starts with one reference for the list and, if there is a handle, a second for it.
    // The handle adopts the node before insertion, because an inserted node can be dispatched
    // immediately.
    typename SkipList<EVENT>::Node* node =
        list->createNode(event, toMicroseconds(time), handle ? 2 : 1);
    if (handle) {
        handle->adopt(list, node);
    }
    if (list->insert(node)) {
        wakeDispatcher();
    }
}

void SkipListScheduler::scheduleEvent(EventHandle* handle, const TimeInterval& time,
                                      const Callback& callback)
{
    QV_ASSERT_OPT(callback);
    enqueue(&d_oneTimeList, handle, OneTimeEvent{callback}, time);
}

void SkipListScheduler::scheduleRecurringEvent(RecurringEventHandle* handle,
                                               const TimeInterval& interval,
                                               const Callback& callback,
                                               const TimeInterval& startTime)
{
    QV_ASSERT_OPT(callback);
    TimeInterval first = startTime;
    // With an interval of 5 s and the clock at 100 s, the first run is due at 105 s and the next
    // at 110 s.
    if (first == TimeInterval()) {
        first = d_clock_p->now();
        first.addInterval(interval.seconds(), interval.nanoseconds());
    }
    enqueue(&d_recurringList, handle, RecurringEvent{callback, interval}, first);
}

template <class NODE>
void SkipListScheduler::waitWhileDispatching(NODE* const* current, NODE* node)
{
    // A callback waiting for its own end would never return.
    if (d_dispatcherThread.isCurrent()) {
        return;
    }
    LockGuard guard(&d_mutex);
    while (*current == node) {
        // Set again before every wait, since the dispatcher clears the flag each time it
        // broadcasts.
        d_dispatcherAwaited = true;
        d_iterationCondition.wait(&d_mutex);
    }
}

template <class EVENT>
int SkipListScheduler::cancel(SkipListHandle<EVENT>* handle, SkipList<EVENT>* list,
                              typename SkipList<EVENT>::Node* const* current)
{
    if (handle->isEmpty()) {
        return e_EMPTY_HANDLE;
    }
    typename SkipList<EVENT>::Node* node = handle->node();
    // Whoever removes the node successfully must also drop the list's reference; a non-zero result
    // means that another thread or the dispatcher has done so.
    const int result = list->remove(node);
    if (result == 0) {
        list->releaseReference(node);  // the list's
    }
    // A one-time event taken out by the dispatcher may be running; a
    // recurring event stays in its list while it runs. The handle's
    // reference keeps the node from being reused meanwhile.
    if (current && (result != 0 || std::is_same_v<EVENT, RecurringEvent>)) {
        waitWhileDispatching(current, node);
    }
    handle->release();
    return result;
}

int SkipListScheduler::cancelEvent(EventHandle* handle)
{
    return cancel(handle, &d_oneTimeList, nullptr);
}

int SkipListScheduler::cancelRecurringEvent(RecurringEventHandle* handle)
{
    return cancel(handle, &d_recurringList, nullptr);
}

int SkipListScheduler::cancelEventAndWait(EventHandle* handle)
{
    return cancel(handle, &d_oneTimeList, &d_currentOneTime_p);
}

int SkipListScheduler::cancelRecurringEventAndWait(RecurringEventHandle* handle)
{
    return cancel(handle, &d_recurringList, &d_currentRecurring_p);
}

// ---------------------------------------------------------------------------
// The dispatcher

void* SkipListScheduler::dispatcherEntry(void* scheduler)
{
    static_cast<SkipListScheduler*>(scheduler)->dispatch();
    return nullptr;
}

// Clearing the pointers is what ends the loop in waitWhileDispatching, so this comes before the
// broadcast in dispatch.
void SkipListScheduler::releaseCurrentEvents()
{
    if (d_currentRecurring_p) {
        d_recurringList.releaseReference(d_currentRecurring_p);
        d_currentRecurring_p = nullptr;
    }
    if (d_currentOneTime_p) {
        d_oneTimeList.releaseReference(d_currentOneTime_p);
        d_currentOneTime_p = nullptr;
    }
}

void SkipListScheduler::dispatch()
{
    std::int64_t now = toMicroseconds(d_clock_p->now());
    LockGuard guard(&d_mutex);
    for (;;) {
        releaseCurrentEvents();
        if (d_dispatcherAwaited) {
            d_dispatcherAwaited = false;
            d_iterationCondition.broadcast();
        }
        // Tested after the release and broadcast above, so threads awaiting the last callback are
        // also woken when the scheduler stops.
        if (!d_running) {
            return;
        }
        // Each node obtained from front carries a reference that every path below must release or
        // hand over to a current-event pointer.
        RecurringList::Node* recurring = d_recurringList.front();
        OneTimeList::Node* oneTime = d_oneTimeList.front();
        if (!recurring && !oneTime) {
            d_dispatchCondition.wait(&d_mutex);
            continue;
        }
        if (recurring && oneTime) {
            now = toMicroseconds(d_clock_p->now());
            // A one-time event that is already due goes first even if the recurring one is older:
            // at 1,000, keys 900 and 800 select the one-time event. If neither is due, the earlier
            // key wins, and a tie selects the recurring event.
            if (oneTime->key() < recurring->key() || oneTime->key() <= now) {
                d_recurringList.releaseReference(recurring);
                recurring = nullptr;
            }
            else {
                d_oneTimeList.releaseReference(oneTime);
                oneTime = nullptr;
            }
        }
        const std::int64_t due = oneTime ? oneTime->key() : recurring->key();
        // The clock is read again only when the last reading says the event is not due, which
        // saves readings while overdue events are worked off.
        if (due > now) {
            now = toMicroseconds(d_clock_p->now());
            if (due > now) {
                if (oneTime) {
                    d_oneTimeList.releaseReference(oneTime);
                }
                else {
                    d_recurringList.releaseReference(recurring);
                }
                // The wait can end early through a signal, so nothing chosen before it is kept;
                // the next pass reads both fronts again.
                d_clock_p->waitUntil(&d_dispatchCondition, &d_mutex, fromMicroseconds(due));
                continue;
            }
        }
        if (recurring) {
            // Counted from the due time, so delays do not add up: due at 1,000,000 with an
            // interval of 250,000 gives 1,250,000, however late the callback starts. Missed runs
            // are caught up one by one.
            const std::int64_t next = due + toMicroseconds(recurring->payload().d_interval);
            if (d_recurringList.update(recurring, next) != 0) {
                d_recurringList.releaseReference(recurring);  // cancelled meanwhile
                continue;
            }
            // The reference from front passes to this pointer and is dropped in the next pass.
            // Requeuing first lets the callback cancel its own event.
            d_currentRecurring_p = recurring;
            d_mutex.unlock();
            recurring->payload().d_callback();
            d_mutex.lock();
        }
        else {
            if (d_oneTimeList.remove(oneTime) != 0) {
                d_oneTimeList.releaseReference(oneTime);  // cancelled meanwhile
                continue;
            }
            d_oneTimeList.releaseReference(oneTime);  // the list's
            // Set in the same hold of d_mutex as the removal, so a canceller that found the event
            // gone and then locks the mutex cannot miss the run about to begin.
            d_currentOneTime_p = oneTime;
            d_mutex.unlock();
            oneTime->payload().d_callback();
            d_mutex.lock();
        }
    }
}

}  // namespace qvlink::foundation
