#include "groups/api/wire/timecache.h"

#include <new>

#include "foundation/logging/log.h"
#include "foundation/time/systemtime.h"

namespace qvlink::api {

namespace {

// What makes and finds the process's cache. Built on first use and never
// destroyed, so a reference released while the process exits still finds
// it intact.
struct SharedState {
    foundation::Mutex d_mutex;           // serialises making a cache
    std::weak_ptr<TimeCache> d_instance;  // under d_mutex
};

SharedState& sharedState()
{
    alignas(SharedState) static unsigned char storage[sizeof(SharedState)];
    static SharedState* const state = new (storage) SharedState();
    return *state;
}

}  // namespace

std::atomic<foundation::ISchedulerClock*> TimeCache::s_testSource_p{nullptr};

std::shared_ptr<TimeCache> TimeCache::sharedInstance()
{
    // The weak reference is read and changed only under the mutex: making a
    // session is rare, and this keeps the first look free of races with a
    // concurrent replacement.
    SharedState& state = sharedState();
    foundation::LockGuard guard(&state.d_mutex);
    if (std::shared_ptr<TimeCache> existing = state.d_instance.lock()) {
        return existing;
    }

    foundation::Allocator* allocator = foundation::AllocatorDefaults::globalAllocator();
    void* memory = allocator->allocate(sizeof(TimeCache));
    TimeCache* cache;
    try {
        cache = new (memory) TimeCache(allocator);
    }
    catch (...) {
        allocator->deallocate(memory);
        throw;
    }
    // The shared pointer's control block comes from the same allocator; the
    // deleter destroys the cache (ending its thread) and frees its memory.
    std::shared_ptr<TimeCache> created(cache, Deleter{allocator},
                                       foundation::StlAllocator<TimeCache>(allocator));
    state.d_instance = created;
    return created;
}

foundation::TimeInterval TimeCache::currentTime()
{
    if (foundation::ISchedulerClock* source = s_testSource_p.load(std::memory_order_relaxed)) {
        return source->now();
    }
    std::shared_ptr<TimeCache> live;
    {
        SharedState& state = sharedState();
        foundation::LockGuard guard(&state.d_mutex);
        live = state.d_instance.lock();
    }
    return live ? live->now() : foundation::SystemTime::realtimeNow();
}

void TimeCache::setTimeSourceForTesting(foundation::ISchedulerClock* source)
{
    s_testSource_p.store(source, std::memory_order_relaxed);
}

void TimeCache::Deleter::operator()(TimeCache* cache) const
{
    cache->~TimeCache();
    d_allocator_p->deallocate(cache);
}

TimeCache::TimeCache(foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_scheduler(d_allocator_p)
{
    // A real time is stored before anyone can read the cache.
    update();

    if (d_scheduler.start() != 0) {
        QV_LOG_SET_CATEGORY("TimeCache::TimeCache");
        QV_LOG_ERROR << "could not start the update thread; the cached time will not advance";
        return;
    }
    // The callback holds the cache's address: the destructor stops and
    // joins the thread before the cache goes away, so it never dangles. A
    // shared reference here would let the thread end the cache on itself.
    d_scheduler.scheduleRecurringEvent(
        &d_updateHandle, foundation::TimeInterval(0, k_UPDATE_INTERVAL_MS * 1000000),
        [this] { update(); }, foundation::TimeInterval());
}

TimeCache::~TimeCache()
{
    d_scheduler.cancelRecurringEvent(&d_updateHandle);
    d_scheduler.stop();
    d_updateHandle.release();
}

void TimeCache::update()
{
    foundation::LockGuard guard(&d_updateMutex);

    // The clock is read under the lock so that the stored values never go
    // back when two threads update at once.
    const foundation::TimeInterval time = foundation::SystemTime::realtimeNow();

    const std::uint32_t sequence = d_sequence.load(std::memory_order_relaxed);
    d_sequence.store(sequence + 1, std::memory_order_release);

    // Fill the value readers are not directed to, then direct them to it.
    // Release order on every store: a reader that sees any of them also
    // sees the counter advanced above.
    const int next = 1 - d_current.load(std::memory_order_relaxed);
    d_slots[next].d_seconds.store(time.seconds(), std::memory_order_release);
    d_slots[next].d_nanoseconds.store(time.nanoseconds(), std::memory_order_release);
    d_current.store(next, std::memory_order_release);

    d_sequence.store(sequence + 2, std::memory_order_release);
}

}  // namespace qvlink::api
