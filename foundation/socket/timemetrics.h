#ifndef FOUNDATION_SOCKET_TIMEMETRICS_H
#define FOUNDATION_SOCKET_TIMEMETRICS_H

// Measures how a thread's time divides between categories (for an event
// manager: 0 waiting in the system, 1 busy). Exactly one category is
// current; switching charges the time since the current category was
// entered to it. Counts are whole milliseconds. All operations may be
// called from any thread.

#include <cstdint>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::foundation {

class TimeMetrics {
  public:
    // The categories of the event managers.
    enum Category { e_WAITING = 0, e_BUSY = 1 };

    // The source of the current time (real time since 1970).
    using NowFunction = TimeInterval (*)();

    // `numCategories` categories, each started now with a count of 0;
    // `initialCategory` is current. The time comes from `now` (null means
    // the system's current time).
    TimeMetrics(int numCategories, int initialCategory, Allocator* allocator = nullptr,
                NowFunction now = nullptr);

    TimeMetrics(const TimeMetrics&) = delete;
    TimeMetrics& operator=(const TimeMetrics&) = delete;

    // Charges the current category, then makes `category` current from now.
    void switchTo(int category);

    // Charges the current category and restarts its time now; returns the
    // share of `category` in the total, in whole percent (truncated), 0
    // when the total is 0.
    int percentage(int category);

    // Sets every count and the total to 0; start times and the current
    // category stay.
    void resetAll();

    int currentCategory() const;

  private:
    // Under the mutex: adds the time since the current category's start to
    // it and to the total, and restarts it at `now`.
    void charge(const TimeInterval& now);

    using Times = std::vector<TimeInterval, StlAllocator<TimeInterval>>;
    using Counts = std::vector<std::uint32_t, StlAllocator<std::uint32_t>>;

    mutable Mutex d_mutex;
    Times d_startTimes;
    Counts d_milliseconds;
    int d_currentCategory;
    std::uint32_t d_total = 0;
    NowFunction d_now;
};

}  // namespace qvlink::foundation

#endif
