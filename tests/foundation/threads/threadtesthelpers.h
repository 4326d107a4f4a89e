#ifndef TESTS_FOUNDATION_THREADS_THREADTESTHELPERS_H
#define TESTS_FOUNDATION_THREADS_THREADTESTHELPERS_H

// Helpers shared by the lock and thread tests: deadlines on either clock,
// and a check that a thread is asleep in the kernel (blocked), read from
// /proc; with the shared bounded waits and joinable test thread.

#include <cstdint>

#include "foundation/time/systemtime.h"
#include "foundation/time/timeinterval.h"
#include "testing/threadfixtures.h"

namespace qvlink::foundation::testing {

using testing_support::eventually;
using testing_support::k_PATIENCE;
using testing_support::TestThread;
using testing_support::threadSleeps;

// The time `seconds` and `nanoseconds` from now on `clock`.
inline TimeInterval fromNow(ClockType clock, std::int64_t seconds, std::int64_t nanoseconds)
{
    TimeInterval deadline = SystemTime::now(clock);
    deadline.addInterval(seconds, nanoseconds);
    return deadline;
}

// The two clocks a deadline can be on.
inline constexpr ClockType k_CLOCKS[] = {e_REALTIME, e_MONOTONIC};

// Waits until thread `tid` sleeps in the kernel, that is blocks.
inline bool eventuallyAsleep(std::uint32_t tid)
{
    return eventually([tid] { return threadSleeps(tid); });
}

}  // namespace qvlink::foundation::testing

#endif
