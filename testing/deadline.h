#ifndef TESTING_DEADLINE_H
#define TESTING_DEADLINE_H

// An absolute deadline on the real-time clock, a number of milliseconds
// from now (negative: already past), for tests of timed waits and timers.

#include "foundation/time/systemtime.h"
#include "foundation/time/timeinterval.h"

#include <cstdint>

namespace testing_support {

inline qvlink::foundation::TimeInterval millisecondsFromNow(std::int64_t milliseconds)
{
    qvlink::foundation::TimeInterval deadline = qvlink::foundation::CurrentTime::now();
    deadline.addInterval(0, milliseconds * 1000000);
    return deadline;
}

}  // namespace testing_support

#endif
