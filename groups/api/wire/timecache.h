#ifndef GROUPS_API_WIRE_TIMECACHE_H
#define GROUPS_API_WIRE_TIMECACHE_H

// A process-wide real-time clock that is cheap to read. One background
// thread stores the system's real-time clock into the cache every 100
// milliseconds; readers copy the stored value without a lock and without a
// system call. The platform sessions read it for every received packet and
// in every liveness check.
//
// There is at most one cache per process: `sharedInstance` returns the live
// one or makes a new one, and the last released reference destroys it and
// ends its thread. A later `sharedInstance` makes a new cache.
//
// Storage: two time values and an index of the one readers copy. The writer
// fills the value readers are not directed to and then switches the index,
// so a reader normally copies a value nobody writes. A sequence counter,
// advanced when an update begins and when it ends, catches the one case the
// two values alone do not: a reader stalled for a whole update period while
// the writer comes round to the value it is copying. Such a reader sees the
// counter moved and copies again. Every shared word is an atomic, so the
// copy is free of data races in the language's sense.
//
// Resolution: the cached value lags the real-time clock by at most one
// interval plus the dispatch delay of the cache's thread.
//
// Testing: `setTimeSourceForTesting` makes every cache report the time of
// an injected `ISchedulerClock` (such as a `ManualSchedulerClock` that also
// drives a session's timer scheduler), so that code reading the cache sees
// exactly the time a test has moved the clock to. It is for tests only.

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/schedulerclock.h"
#include "foundation/threads/skiplistscheduler.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::api {

class TimeCache {
  public:
    // The refresh period of the cached value.
    static constexpr int k_UPDATE_INTERVAL_MS = 100;

    // The process's cache: the live one, or a new one whose value is
    // already set and whose update thread runs. Safe from any thread.
    static std::shared_ptr<TimeCache> sharedInstance();

    // The cached real time since 1970-01-01 UTC (100-nanosecond steps), or
    // the test time source's time while one is set. Never blocks on the
    // writer: a copy is repeated only when a whole update overtook it.
    foundation::TimeInterval now() const;

    // The time a reader of the process's cache sees, without making a
    // cache: the test time source's time while one is set, else the cached
    // value of the live cache, else the real-time clock. Safe from any
    // thread.
    static foundation::TimeInterval currentTime();

    // Stores the real-time clock's current time as the cached value. Run by
    // the cache's thread every interval; safe from any thread.
    void update();

    // Test support only. While `source` is not null, `now` of every cache
    // returns `source->now()` at the moment of the call instead of the
    // cached value; the update thread keeps running unchanged. Null
    // restores the cached real time. The caller keeps `source` alive until
    // it has set null again and no reader can still be inside `now`.
    static void setTimeSourceForTesting(foundation::ISchedulerClock* source);

    TimeCache(const TimeCache&) = delete;
    TimeCache& operator=(const TimeCache&) = delete;

  private:
    struct Slot {
        std::atomic<std::int64_t> d_seconds{0};
        std::atomic<std::int32_t> d_nanoseconds{0};
    };

    // Destroys a cache made by `sharedInstance` and returns its memory.
    struct Deleter {
        foundation::Allocator* d_allocator_p;
        void operator()(TimeCache* cache) const;
    };

    // Stores a first value, starts the thread and the recurring update.
    explicit TimeCache(foundation::Allocator* allocator);

    // Cancels the update, stops and joins the thread. Must not run on the
    // cache's own thread (the cache holds no reference to itself).
    ~TimeCache();

    static std::atomic<foundation::ISchedulerClock*> s_testSource_p;

    foundation::Allocator* d_allocator_p;
    foundation::SkipListScheduler d_scheduler;
    foundation::SkipListScheduler::RecurringEventHandle d_updateHandle;
    Slot d_slots[2];
    std::atomic<int> d_current{0};            // the slot readers copy
    std::atomic<std::uint32_t> d_sequence{0};  // +1 when an update begins and ends
    foundation::Mutex d_updateMutex;          // one writer at a time
};

// ---------------------------------------------------------------------------
// Inline definitions

inline foundation::TimeInterval TimeCache::now() const
{
    if (foundation::ISchedulerClock* source = s_testSource_p.load(std::memory_order_relaxed))
        [[unlikely]] {
        return source->now();
    }
    for (;;) {
        // The writer publishes every store with release order, so a copy
        // that saw any store of a later update also sees the counter moved.
        const std::uint32_t before = d_sequence.load(std::memory_order_acquire);
        const Slot& slot = d_slots[d_current.load(std::memory_order_acquire)];
        const std::int64_t seconds = slot.d_seconds.load(std::memory_order_acquire);
        const std::int32_t nanoseconds = slot.d_nanoseconds.load(std::memory_order_acquire);
        if (d_sequence.load(std::memory_order_relaxed) == before) {
            return foundation::TimeInterval(seconds, nanoseconds);
        }
    }
}

}  // namespace qvlink::api

#endif
