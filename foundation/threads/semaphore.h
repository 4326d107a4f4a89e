#ifndef FOUNDATION_THREADS_SEMAPHORE_H
#define FOUNDATION_THREADS_SEMAPHORE_H

// A counting semaphore (initial count 0, maximum 0x7fffffff) whose timed
// waits take an absolute deadline on the clock it was built for.

#include <cstdint>

#include "foundation/platform/threads.h"
#include "foundation/time/systemtime.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::foundation {

class Semaphore {
  public:
    explicit Semaphore(ClockType clockType = e_REALTIME) noexcept;

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Adds one to the count.
    void post() noexcept;

    // Adds `count` to the count.
    void post(int count) noexcept;

    // Takes one from the count, waiting as long as it takes.
    void wait() noexcept;

    // Takes one from the count, waiting at most until `deadline` on this
    // semaphore's clock. Returns 0 when taken, non-zero when the time ran
    // out. A deadline 2^32 milliseconds or more away waits without limit.
    int timedWait(const TimeInterval& deadline) noexcept;

    ClockType clockType() const noexcept { return static_cast<ClockType>(d_clockType); }

  private:
    platform::SystemSemaphore d_semaphore;
    std::int32_t d_clockType;
};

}  // namespace qvlink::foundation

#endif
