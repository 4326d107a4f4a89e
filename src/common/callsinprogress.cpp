#include "src/common/callsinprogress.h"

#include "foundation/platform/threads.h"

namespace qvlink {

CallsInProgress::Scope::Scope(const std::shared_ptr<CallsInProgress>& calls)
: d_calls(calls)
{
    d_calls->enter();
}

CallsInProgress::Scope::~Scope()
{
    d_calls->leave();
}

int CallsInProgress::numOthers()
{
    foundation::LockGuard guard(&d_mutex);
    return othersLocked(foundation::platform::currentThreadId());
}

void CallsInProgress::waitForOthers()
{
    const std::uint32_t self = foundation::platform::currentThreadId();
    foundation::LockGuard guard(&d_mutex);
    while (othersLocked(self) > 0) {
        d_condition.wait(&d_mutex);
    }
}

void CallsInProgress::enter()
{
    foundation::LockGuard guard(&d_mutex);
    d_threads.push_back(foundation::platform::currentThreadId());
}

void CallsInProgress::leave()
{
    const std::uint32_t self = foundation::platform::currentThreadId();
    foundation::LockGuard guard(&d_mutex);
    for (auto it = d_threads.begin(); it != d_threads.end(); ++it) {
        if (*it == self) {
            d_threads.erase(it);
            break;
        }
    }
    d_condition.broadcast();
}

int CallsInProgress::othersLocked(std::uint32_t self) const
{
    int count = 0;
    for (const std::uint32_t thread : d_threads) {
        count += thread != self ? 1 : 0;
    }
    return count;
}

}  // namespace qvlink
