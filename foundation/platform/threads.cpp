/*
 * Wraps POSIX threads, mutexes, condition variables and thread-specific keys behind the
 * foundation's own types. Locks and semaphores build their pthread objects in raw storage inside
 * the C++ object, and their methods reach them through cast helpers. A semaphore is a count
 * guarded by a mutex, with a condition variable that wakes waiters when the count rises. Thread
 * and key functions that can fail return 1 for any pthread error.
 */
#include "foundation/platform/threads.h"

#include "foundation/platform/files.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <limits>
#include <new>
#include <type_traits>

namespace qvlink::foundation::platform {

namespace {

// Views raw storage as the mutex built in it. The parameter is a reference so that sizeof measures
// the whole storage, not a pointer to it.
template <class Storage>
pthread_mutex_t* asMutex(Storage& storage)
{
    static_assert(sizeof(Storage) >= sizeof(pthread_mutex_t));
    return std::launder(reinterpret_cast<pthread_mutex_t*>(storage));
}

template <class Storage>
pthread_cond_t* asCondition(Storage& storage)
{
    static_assert(sizeof(Storage) >= sizeof(pthread_cond_t));
    return std::launder(reinterpret_cast<pthread_cond_t*>(storage));
}

static_assert(alignof(pthread_mutex_t) <= 8 && alignof(pthread_cond_t) <= 8);
// A pthread_t must be an integer no wider than ThreadRef, or the casts between the two could lose
// bits.
static_assert(sizeof(pthread_t) <= sizeof(ThreadRef) && std::is_integral_v<pthread_t>);
static_assert(sizeof(pthread_key_t) == sizeof(TlsKey));

// The calling thread's id, read from the system once per thread. A child
// process starts with the forking thread only, under a new id.
thread_local std::uint32_t t_threadId = 0;

// Runs in the child after a fork, in its one surviving thread, whose cached id would otherwise
// still be the parent's.
void forgetThreadIdInChild()
{
    t_threadId = 0;
}

// Initialising this constant is what registers the handler; the value is just the result of
// pthread_atfork.
const int g_forkHandlerInstalled = ::pthread_atfork(nullptr, nullptr, &forgetThreadIdInChild);

// With the semaphore's mutex held: takes one from `*count`, 0; 1 when it
// is 0.
int takeOne(std::int32_t* count)
{
    if (*count > 0) {
        --*count;
        return 0;
    }
    return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// CriticalSection

CriticalSection::CriticalSection() noexcept
{
    // A recursive mutex lets its owner lock again without deadlock; it is freed after as many
    // unlocks as locks.
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    ::pthread_mutex_init(asMutex(d_storage), &attributes);
    ::pthread_mutexattr_destroy(&attributes);
}

CriticalSection::~CriticalSection()
{
    ::pthread_mutex_destroy(asMutex(d_storage));
}

void CriticalSection::lock() noexcept
{
    ::pthread_mutex_lock(asMutex(d_storage));
}

void CriticalSection::unlock() noexcept
{
    ::pthread_mutex_unlock(asMutex(d_storage));
}

// ---------------------------------------------------------------------------
// SystemSemaphore

SystemSemaphore::SystemSemaphore(int clock, std::int32_t initialCount,
                                 std::int32_t maximumCount) noexcept
: d_count(initialCount)
, d_maximum(maximumCount)
{
    ::pthread_mutex_init(asMutex(d_mutex), nullptr);
    // The clock is fixed when the condition is made, and waitUntil's deadlines are measured
    // against it: 1 means monotonic, any other value real time.
    pthread_condattr_t attributes;
    ::pthread_condattr_init(&attributes);
    ::pthread_condattr_setclock(&attributes, clock == 1 ? CLOCK_MONOTONIC : CLOCK_REALTIME);
    ::pthread_cond_init(asCondition(d_condition), &attributes);
    ::pthread_condattr_destroy(&attributes);
}

SystemSemaphore::~SystemSemaphore()
{
    ::pthread_cond_destroy(asCondition(d_condition));
    ::pthread_mutex_destroy(asMutex(d_mutex));
}

int SystemSemaphore::release(std::int32_t count) noexcept
{
    if (count <= 0) {
        return 1;
    }
    ::pthread_mutex_lock(asMutex(d_mutex));
    // Subtracting avoids an overflowing sum. With a maximum of 10 and a `count` of 3, a `d_count`
    // of 7 passes and becomes 10, while 8 is refused with nothing added.
    if (d_count > d_maximum - count) {
        ::pthread_mutex_unlock(asMutex(d_mutex));
        return 1;
    }
    d_count += count;
    // One unit serves one waiter; several units may serve several, so all wake and recheck the
    // count.
    if (count == 1) {
        ::pthread_cond_signal(asCondition(d_condition));
    }
    else {
        ::pthread_cond_broadcast(asCondition(d_condition));
    }
    ::pthread_mutex_unlock(asMutex(d_mutex));
    return 0;
}

void SystemSemaphore::wait() noexcept
{
    ::pthread_mutex_lock(asMutex(d_mutex));
    // A wakeup may be spurious, or another thread may have taken the unit first, so the count is
    // tested again.
    while (d_count == 0) {
        ::pthread_cond_wait(asCondition(d_condition), asMutex(d_mutex));
    }
    --d_count;
    ::pthread_mutex_unlock(asMutex(d_mutex));
}

int SystemSemaphore::waitUntil(std::int64_t seconds, std::int32_t nanoseconds) noexcept
{
    // A deadline at or before the clock's zero has already passed, so this path does not wait for
    // a release.
    if (seconds < 0 || (seconds == 0 && nanoseconds <= 0)) {
        return tryWait();
    }
    // A deadline beyond what the system's time type holds cannot come.
    if (seconds > static_cast<std::int64_t>(std::numeric_limits<time_t>::max())) {
        wait();
        return 0;
    }
    timespec deadline{};
    deadline.tv_sec = static_cast<time_t>(seconds);
    deadline.tv_nsec = nanoseconds < 0 ? 0 : nanoseconds;

    ::pthread_mutex_lock(asMutex(d_mutex));
    while (d_count == 0) {
        const int rc =
            ::pthread_cond_timedwait(asCondition(d_condition), asMutex(d_mutex), &deadline);
        if (rc == ETIMEDOUT) {
            break;
        }
    }
    // Tried even after a timeout, since a release may have come before the mutex was taken back.
    const int result = takeOne(&d_count);
    ::pthread_mutex_unlock(asMutex(d_mutex));
    return result;
}

int SystemSemaphore::tryWait() noexcept
{
    ::pthread_mutex_lock(asMutex(d_mutex));
    const int result = takeOne(&d_count);
    ::pthread_mutex_unlock(asMutex(d_mutex));
    return result;
}

// ---------------------------------------------------------------------------
// Thread-specific storage

int tlsAlloc(TlsKey* key) noexcept
{
    pthread_key_t created;
    // No destructor is registered, so a value still set when its thread ends is not freed through
    // the key.
    if (::pthread_key_create(&created, nullptr) != 0) {
        return 1;
    }
    *key = created;
    return 0;
}

int tlsFree(TlsKey key) noexcept
{
    return ::pthread_key_delete(key) == 0 ? 0 : 1;
}

void* tlsGetValue(TlsKey key) noexcept
{
    return ::pthread_getspecific(key);
}

int tlsSetValue(TlsKey key, void* value) noexcept
{
    return ::pthread_setspecific(key, value) == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Threads

int startThread(ThreadRef* thread, std::size_t stackSize, ThreadEntry entry,
                void* argument) noexcept
{
    const std::size_t page = pageSize();
    const auto minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    std::size_t size = stackSize < minimum ? minimum : stackSize;
    // Rounds up to whole pages: with 4096-byte pages, 20000 becomes 20480. The inner check keeps
    // the addition from wrapping.
    if (size % page != 0) {
        if (size > std::numeric_limits<std::size_t>::max() - page) {
            return 1;
        }
        size += page - size % page;
    }
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) {
        return 1;
    }
    int rc = ::pthread_attr_setstacksize(&attributes, size);
    pthread_t created{};
    if (rc == 0) {
        rc = ::pthread_create(&created, &attributes, entry, argument);
    }
    ::pthread_attr_destroy(&attributes);
    if (rc != 0) {
        return 1;
    }
    *thread = static_cast<ThreadRef>(created);
    return 0;
}

int joinThread(ThreadRef thread, void** result) noexcept
{
    // Collected locally so that `*result` changes only on success; a null `result` discards the
    // value.
    void* value = nullptr;
    if (::pthread_join(static_cast<pthread_t>(thread), &value) != 0) {
        return 1;
    }
    if (result) {
        *result = value;
    }
    return 0;
}

int detachThread(ThreadRef thread) noexcept
{
    return ::pthread_detach(static_cast<pthread_t>(thread)) == 0 ? 0 : 1;
}

ThreadRef currentThread() noexcept
{
    return static_cast<ThreadRef>(::pthread_self());
}

std::uint32_t currentThreadId() noexcept
{
    if (t_threadId == 0) {
        // Thread ids are positive, so 0 can mark a cache not yet filled.
        t_threadId = static_cast<std::uint32_t>(::gettid());
    }
    return t_threadId;
}

void yieldThread() noexcept
{
    ::sched_yield();
}

void sleepMilliseconds(std::uint32_t milliseconds) noexcept
{
    if (milliseconds == 0) {
        ::sched_yield();
        return;
    }
    timespec remaining{};
    // Split because tv_nsec must stay below one second: 2500 ms becomes 2 s and 500000000 ns.
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // When a signal interrupts it, nanosleep stores the time left in `remaining`, so the loop
    // sleeps only the rest.
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

}  // namespace qvlink::foundation::platform
