#include "foundation/threads/latch.h"

namespace qvlink::foundation {

Latch::Latch(std::int32_t count)
: d_condition(e_REALTIME, &MallocFreeAllocator::singleton())
, d_count(count)
{
}

void Latch::countDown(std::int32_t count)
{
    for (;;) {
        std::int32_t current = d_count.load();
        if (current <= count) {
            // The last step (a larger one too, so that no waiter is left
            // behind a count that went below 0 without a wake-up).
            LockGuard guard(&d_mutex);
            d_count.store(0);
            d_condition.broadcast();
            return;
        }
        if (d_count.compare_exchange_weak(current, current - count)) {
            return;
        }
    }
}

void Latch::wait()
{
    LockGuard guard(&d_mutex);
    while (d_count.load() > 0) {
        d_condition.wait(&d_mutex);
    }
}

}  // namespace qvlink::foundation
