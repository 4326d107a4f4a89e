#ifndef FOUNDATION_THREADS_TIMEREVENTSCHEDULER_H
#define FOUNDATION_THREADS_TIMEREVENTSCHEDULER_H

// Runs callbacks at given times on one dispatcher thread of its own. It
// holds one-shot events (a callback and an absolute time) and recurring
// clocks (a callback, a period and a first time). Callbacks run one at a
// time on the dispatcher thread with no scheduler lock held, so a callback
// may schedule, move and cancel events and clocks, its own included.
//
// Times are absolute instants of the scheduler's clock: the real-time clock
// unless another `ISchedulerClock` is given at construction. A caller forms
// them as the clock's current time plus the delay.
//
// Each pass of the dispatcher takes at most 64 due clock runs and 64 due
// events and runs them merged in time order, an event before a clock run of
// the same instant; further due items run in the passes that follow at
// once. A clock is re-armed from its scheduled time, not from the time its
// callback ran, so a clock that fell behind makes up every missed run, one
// per pass, until its next time is in the future again.
//
// Event handles: index in the low 17 bits, an iteration count above (a
// handle may be negative). Clock handles: index in the low 23 bits, the busy
// bit 0x800000, a generation in the top byte. -1 is never a valid handle.
// An event also carries a key chosen by the caller (null by default);
// cancelling or moving it needs the same handle and key.
//
// `stop` and the destructor must not be called from a callback, and a
// callback must not let an exception escape.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/memory/allocator.h"
#include "foundation/memory/concurrentpool.h"
#include "foundation/threads/condition.h"
#include "foundation/threads/dispatcherthread.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/objectcatalog.h"
#include "foundation/threads/schedulerclock.h"
#include "foundation/threads/threadattributes.h"
#include "foundation/threads/threadutil.h"
#include "foundation/threads/timequeue.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::foundation {

class TimerEventScheduler {
  public:
    using Handle = int;
    using EventKey = const void*;
    using Callback = std::function<void()>;

    // Index bits of both time queues, and the most items of each kind that
    // one pass of the dispatcher takes.
    static constexpr int k_NUM_INDEX_BITS = 17;
    static constexpr int k_MAX_ITEMS_PER_PASS = 64;

    // A stopped scheduler on the real-time clock.
    explicit TimerEventScheduler(Allocator* allocator = nullptr);

    // A stopped scheduler on `clock`, which must outlive it.
    explicit TimerEventScheduler(ISchedulerClock* clock, Allocator* allocator = nullptr);

    // Stops the scheduler, then destroys every queued callback and clock
    // without running them.
    ~TimerEventScheduler();

    TimerEventScheduler(const TimerEventScheduler&) = delete;
    TimerEventScheduler& operator=(const TimerEventScheduler&) = delete;

    // Starts the dispatcher thread (joinable, whatever `attributes` say): 0
    // when the dispatcher runs, also when it already did; -1 when the thread
    // could not be created.
    int start();
    int start(const ThreadAttributes& attributes);

    // Stops and joins the dispatcher after the pass it is in; does nothing
    // when it is not running. Queued events and clocks stay queued.
    void stop();

    // Queues a one-shot event at the absolute `time`: its handle, or -1 when
    // the event queue is full. `callback` must not be empty.
    Handle scheduleEvent(const TimeInterval& time, const Callback& callback,
                         EventKey key = nullptr);

    // 0 when the event has been taken out and will not run; -1 otherwise.
    // With `wait` set, a -1 returned to a thread other than the dispatcher
    // means that the event's callback is not running any more.
    int cancelEvent(Handle handle, EventKey key, bool wait = false);
    int cancelEvent(Handle handle, bool wait = false);

    // Takes every queued event out; with `wait` set, returns after the
    // dispatcher's current pass. Events of the current pass still run.
    void cancelAllEvents(bool wait = false);

    // Moves a queued event to `newTime`: 0 on success, non-zero when the
    // event is no longer queued.
    int rescheduleEvent(Handle handle, EventKey key, const TimeInterval& newTime,
                        bool wait = false);
    int rescheduleEvent(Handle handle, const TimeInterval& newTime, bool wait = false);

    // Starts a recurring clock first due at `startTime`, or one period from
    // now when `startTime` is the zero interval: its handle, or -1 when the
    // clock queue is full. `callback` must not be empty.
    Handle startClock(const TimeInterval& period, const Callback& callback,
                      const TimeInterval& startTime = TimeInterval());

    // 0 when `handle` named a started clock, which does not run again after
    // the current pass; -1 otherwise.
    int cancelClock(Handle handle, bool wait = false);

    // Events scheduled and not yet run or cancelled.
    int numEvents() const { return d_numEvents.load(std::memory_order_relaxed); }

    // Clocks started and not yet cancelled.
    int numClocks() const { return d_numClocks.load(std::memory_order_relaxed); }

    // The clock whose instants the scheduled times are.
    ISchedulerClock* clock() const { return d_clock_p; }

    // True when called on the dispatcher thread (from a callback), where
    // `stop` must not be called.
    bool isDispatcherThread() const { return d_dispatcherThread.isCurrent(); }

  private:
    struct ClockData {
        ClockData(const Callback& callback, const TimeInterval& period)
        : d_callback(callback)
        , d_period(period)
        {
        }

        Callback d_callback;
        TimeInterval d_period;
        std::atomic<bool> d_cancelled{false};  // read by the dispatcher
        std::atomic<int> d_queueHandle{0};
    };

    using ClockRef = std::shared_ptr<ClockData>;
    using EventQueue = TimeQueue<Callback>;
    using ClockQueue = TimeQueue<ClockRef>;

    static void* dispatcherEntry(void* scheduler);

    // The dispatcher thread's loop.
    void dispatch();

    // Runs one clock run of the current pass and re-arms the clock.
    void runClock(ClockQueue::Item& item);

    // Runs `callback` the way every callback is run.
    static void invoke(const Callback& callback) { callback(); }

    // Returns after the dispatcher's current pass, or at once when it is not
    // running or the caller is the dispatcher.
    void waitForPassEnd();

    Allocator* d_allocator_p;
    ISchedulerClock* d_clock_p;
    ConcurrentPool d_clockRecordPool;
    EventQueue d_eventQueue;
    ClockQueue d_clockQueue;
    ObjectCatalog<ClockRef> d_clockCatalog;
    Mutex d_startStopMutex;
    Mutex d_mainMutex;
    Condition d_condition;
    DispatcherThread d_dispatcherThread;  // started and joined under the start-stop mutex
    std::atomic<int> d_running{0};
    std::atomic<std::uint32_t> d_iteration{0};
    EventQueue::ItemVector d_currentBatch;                // the dispatcher's only
    int d_currentEventIndex = -1;                         // the dispatcher's only
    std::atomic<int> d_numEvents{0};
    std::atomic<int> d_numClocks{0};
};

}  // namespace qvlink::foundation

#endif
