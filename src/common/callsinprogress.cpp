#include "src/common/callsinprogress.h"

#include <algorithm>

#include "foundation/platform/threads.h"

namespace qvlink {

namespace {

bool contains(const std::vector<std::uint32_t>& threads, std::uint32_t thread)
{
    return std::find(threads.begin(), threads.end(), thread) != threads.end();
}

void eraseOne(std::vector<std::uint32_t>* threads, std::uint32_t thread)
{
    const auto it = std::find(threads->begin(), threads->end(), thread);
    if (it != threads->end()) {
        threads->erase(it);
    }
}

}  // namespace

CallsInProgress::Ticket::Record::Record(const std::shared_ptr<CallsInProgress>& calls)
: d_calls(calls)
{
    foundation::LockGuard guard(&d_calls->d_mutex);
    ++d_calls->d_queued;
}

CallsInProgress::Ticket::Record::~Record()
{
    d_calls->dropQueued(this);
}

CallsInProgress::Ticket::Ticket(const std::shared_ptr<CallsInProgress>& calls)
: d_record(std::make_shared<Record>(calls))
{
}

CallsInProgress::Scope::Scope(const std::shared_ptr<CallsInProgress>& calls)
: d_calls(calls)
{
    d_calls->enter(nullptr);
}

CallsInProgress::Scope::Scope(const Ticket& ticket)
: d_calls(ticket.d_record->d_calls)
{
    d_calls->enter(ticket.d_record.get());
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
    d_waiting.push_back(self);
    // Another stopper may be waiting for this thread's call.
    d_condition.broadcast();
    while (othersLocked(self) > 0) {
        d_condition.wait(&d_mutex);
    }
    eraseOne(&d_waiting, self);
}

void CallsInProgress::enter(Ticket::Record* begun)
{
    foundation::LockGuard guard(&d_mutex);
    d_threads.push_back(foundation::platform::currentThreadId());
    if (begun && !begun->d_begun) {
        begun->d_begun = true;
        --d_queued;
    }
}

void CallsInProgress::leave()
{
    const std::uint32_t self = foundation::platform::currentThreadId();
    foundation::LockGuard guard(&d_mutex);
    eraseOne(&d_threads, self);
    d_condition.broadcast();
}

void CallsInProgress::dropQueued(Ticket::Record* record)
{
    // The last copy of the ticket goes; a job that began was counted out
    // when it did.
    foundation::LockGuard guard(&d_mutex);
    if (!record->d_begun) {
        record->d_begun = true;
        --d_queued;
        d_condition.broadcast();
    }
}

int CallsInProgress::othersLocked(std::uint32_t self) const
{
    // A stop from inside one of the object's calls waits neither for
    // another such stop (it would wait for this one) nor for the queued jobs
    // (they may be queued behind this very call).
    const bool inside = contains(d_threads, self);
    int count = 0;
    for (const std::uint32_t thread : d_threads) {
        count += thread != self && !(inside && contains(d_waiting, thread)) ? 1 : 0;
    }
    if (!inside) {
        count += d_queued;
    }
    return count;
}

}  // namespace qvlink
