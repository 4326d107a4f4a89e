#include "foundation/threads/semaphore.h"

namespace qvlink::foundation {

namespace {

// What `toMillisecondTimeout` returns for a wait without limit.
constexpr std::uint32_t k_UNLIMITED_WAIT = 0xffffffffU;

}  // namespace

Semaphore::Semaphore(ClockType clockType) noexcept
: d_semaphore(clockType == e_MONOTONIC ? 1 : 0)
, d_clockType(clockType)
{
}

void Semaphore::post() noexcept
{
    d_semaphore.release(1);
}

void Semaphore::post(int count) noexcept
{
    d_semaphore.release(count);
}

void Semaphore::wait() noexcept
{
    d_semaphore.wait();
}

int Semaphore::timedWait(const TimeInterval& deadline) noexcept
{
    // An invalid clock type is reported by `SystemTime::now`.
    const TimeInterval now = SystemTime::now(static_cast<ClockType>(d_clockType));
    if (!(now < deadline)) {
        return d_semaphore.tryWait();
    }
    TimeInterval remaining = deadline;
    remaining.addInterval(-now.seconds(), -std::int64_t(now.nanoseconds()));
    if (toMillisecondTimeout(remaining) == k_UNLIMITED_WAIT) {
        d_semaphore.wait();
        return 0;
    }
    // The system waits for the absolute deadline itself, on the same clock.
    return d_semaphore.waitUntil(deadline.seconds(), deadline.nanoseconds());
}

}  // namespace qvlink::foundation
