#ifndef FOUNDATION_PLATFORM_THREADS_H
#define FOUNDATION_PLATFORM_THREADS_H

// The operating system's threads and the primitives they block on:
//  - `CriticalSection`: a lock that its owning thread may take again;
//  - `SystemSemaphore`: a counting semaphore with a maximum count whose timed
//    waits take an absolute deadline on the real-time or monotonic clock;
//  - thread-specific storage slots (no destructors: the thread utility runs
//    its own for the threads it starts);
//  - starting, joining and detaching threads, the calling thread's identity,
//    yielding and sleeping.
// The system objects are kept in storage of their own inside these classes so
// that users need not see the operating system's headers.

#include <cstddef>
#include <cstdint>

namespace qvlink::foundation::platform {

// A recursive lock: its owner may lock it again and must unlock it as often.
class CriticalSection {
  public:
    CriticalSection() noexcept;
    ~CriticalSection();

    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void lock() noexcept;
    void unlock() noexcept;

  private:
    alignas(8) unsigned char d_storage[40];
};

// A counting semaphore. Its count lies in [0, maximum]; a wait takes one from
// the count, blocking while it is 0.
class SystemSemaphore {
  public:
    // `clock` names the clock of the deadlines given to `waitUntil`:
    // 0 the real-time clock (since 1970-01-01 UTC), 1 the monotonic clock.
    explicit SystemSemaphore(int clock, std::int32_t initialCount = 0,
                             std::int32_t maximumCount = 0x7fffffff) noexcept;
    ~SystemSemaphore();

    SystemSemaphore(const SystemSemaphore&) = delete;
    SystemSemaphore& operator=(const SystemSemaphore&) = delete;

    // Adds `count` (positive) to the count and wakes as many waiters.
    // Returns 0, or 1 without changing anything when the count would pass
    // the maximum or `count` is not positive.
    int release(std::int32_t count = 1) noexcept;

    // Takes one from the count, waiting as long as it takes.
    void wait() noexcept;

    // Takes one from the count when it is positive, else waits until it is
    // or until the clock reaches the absolute deadline (`seconds`,
    // `nanoseconds`). Returns 0 when taken, 1 when the deadline passed.
    int waitUntil(std::int64_t seconds, std::int32_t nanoseconds) noexcept;

    // Takes one from the count when it is positive: 0 when taken, else 1.
    int tryWait() noexcept;

  private:
    alignas(8) unsigned char d_mutex[40];
    alignas(8) unsigned char d_condition[48];
    std::int32_t d_count;  // guarded by d_mutex
    std::int32_t d_maximum;
};

// Thread-specific storage slots.
using TlsKey = unsigned int;

// Allocates a slot whose value is null in every thread: 0, or 1 when no slot
// is left.
int tlsAlloc(TlsKey* key) noexcept;

// Frees a slot: 0, or 1 when it is not allocated.
int tlsFree(TlsKey key) noexcept;

// The calling thread's value of a slot (null when never set).
void* tlsGetValue(TlsKey key) noexcept;

// Sets the calling thread's value of a slot: 0, or 1 on failure.
int tlsSetValue(TlsKey key, void* value) noexcept;

// A started thread. 0 never names a thread.
using ThreadRef = std::uintptr_t;

using ThreadEntry = void* (*)(void*);

// Starts a joinable thread running `entry(argument)` on a stack of
// `stackSize` bytes (raised to the system's minimum and rounded up to whole
// pages). Stores the thread in `*thread` and returns 0, or returns 1 when no
// thread could be started.
int startThread(ThreadRef* thread, std::size_t stackSize, ThreadEntry entry,
                void* argument) noexcept;

// Waits for a joinable thread to end and releases it; stores the value its
// entry returned in `*result` when `result` is not null. 0, or 1 on failure.
int joinThread(ThreadRef thread, void** result) noexcept;

// Lets a thread release itself when it ends: 0, or 1 on failure.
int detachThread(ThreadRef thread) noexcept;

// The calling thread.
ThreadRef currentThread() noexcept;

// The system-wide id of the calling thread (gettid).
std::uint32_t currentThreadId() noexcept;

// Gives the processor to another ready thread.
void yieldThread() noexcept;

// Sleeps for `milliseconds`; 0 only yields.
void sleepMilliseconds(std::uint32_t milliseconds) noexcept;

}  // namespace qvlink::foundation::platform

#endif
