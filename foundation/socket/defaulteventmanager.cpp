/*
 * Turns socket readiness into callback calls, one poll per cycle. Registering fills a per-socket
 * registry and two handle sets. A dispatch rebuilds the poll list from the sets, counts the
 * reported bits, drops handles that are not open, gathers the matching registrations as signals,
 * and then invokes them, read group first. Signals name a handle and an event rather than a
 * callback, and are looked up again just before the call, which is what lets callbacks change
 * registrations in the middle of a cycle. The event and socket counters must move in step with the
 * registry and the sets.
 */
#include "foundation/socket/defaulteventmanager.h"

#include <poll.h>

#include <algorithm>
#include <climits>
#include <cstddef>

#include "foundation/platform/processes.h"
#include "foundation/platform/threads.h"
#include "foundation/socket/pollreadiness.h"
#include "foundation/system/lowlevellog.h"
#include "foundation/time/systemtime.h"

namespace qvlink::foundation {

namespace {

using pollreadiness::k_EXCEPTION;
using pollreadiness::k_READABLE;
using pollreadiness::k_WRITABLE;

// A starting capacity and not a limit: a socket with both CONNECT and WRITE registered can add two
// signals, and the vector then grows.
constexpr int k_RESERVED_SIGNALS = DefaultEventManager::k_MAX_NUM_HANDLES;

// The order in which `deregisterSocket` removes a socket's registrations.
constexpr SocketEventType::Value k_DEREGISTRATION_ORDER[] = {
    SocketEventType::READ, SocketEventType::WRITE, SocketEventType::ACCEPT,
    SocketEventType::CONNECT};

}  // namespace

// ----------------------------------------------------------------------------
// DefaultEventManager::HandleSet

bool DefaultEventManager::HandleSet::contains(SocketHandle handle) const
{
    return std::find(d_handles, d_handles + d_count, handle) != d_handles + d_count;
}

// A full set ignores the handle without telling the caller, so registerSocketEvent tests the limit
// before it gets here.
void DefaultEventManager::HandleSet::add(SocketHandle handle)
{
    if (d_count < k_MAX_NUM_HANDLES && !contains(handle)) {
        d_handles[d_count++] = handle;
    }
}

bool DefaultEventManager::HandleSet::remove(SocketHandle handle)
{
    SocketHandle* end = d_handles + d_count;
    SocketHandle* position = std::find(d_handles, end, handle);
    if (position == end) {
        return false;
    }
    // Shifts the later handles down instead of moving the last one into the gap, because poll
    // entries, and so callbacks, follow this order: removing 7 from 5, 7, 9 leaves 5, 9.
    std::copy(position + 1, end, position);
    --d_count;
    return true;
}

// ----------------------------------------------------------------------------
// DefaultEventManager

DefaultEventManager::DefaultEventManager(TimeMetrics* timeMetrics, Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
, d_registry(StlAllocator<std::pair<const SocketHandle, Registrations>>(d_allocator_p))
, d_readSignals(StlAllocator<Signal>(d_allocator_p))
, d_writeSignals(StlAllocator<Signal>(d_allocator_p))
, d_pollEntries(StlAllocator<PollEntry>(d_allocator_p))
, d_invalidHandles(StlAllocator<SocketHandle>(d_allocator_p))
, d_timeMetrics_p(timeMetrics)
{
    // The entries are handed to poll through a reinterpret_cast, so size and field offsets must
    // equal those of pollfd; a platform where they differ fails to compile here.
    static_assert(sizeof(PollEntry) == sizeof(pollfd) && offsetof(pollfd, fd) == 0 &&
                  offsetof(pollfd, events) == sizeof(int) &&
                  offsetof(pollfd, revents) == sizeof(int) + sizeof(short));
    d_readSignals.reserve(k_RESERVED_SIGNALS);
    d_writeSignals.reserve(k_RESERVED_SIGNALS);
    // A socket in both sets takes two entries, so two full sets need twice the limit; with this
    // room the rebuild in each cycle does not reallocate.
    d_pollEntries.reserve(2 * k_MAX_NUM_HANDLES);
}

DefaultEventManager::~DefaultEventManager() = default;

void DefaultEventManager::setWaiting(bool waiting)
{
    if (d_timeMetrics_p) {
        d_timeMetrics_p->switchTo(waiting ? TimeMetrics::e_WAITING : TimeMetrics::e_BUSY);
    }
}

// Rounding goes up at each step so that the wait does not end short of the deadline. With 12.3 ms
// left, 12300 microseconds become 20000 and the wait is 20 ms; with 1 ns left it is 10 ms.
int DefaultEventManager::dispatch(const TimeInterval& deadline, int)
{
    TimeInterval left = deadline;
    const TimeInterval now = CurrentTime::now();
    left.addInterval(-now.seconds(), -std::int64_t(now.nanoseconds()));
    const std::int64_t seconds = left.seconds() > 0 ? left.seconds() : 0;
    std::int64_t microseconds =
        left.nanoseconds() / 1000 + (left.nanoseconds() % 1000 != 0 ? 1 : 0);
    // Both parts are held at zero or above because poll takes a negative timeout to mean no limit.
    if (microseconds < 0) {
        microseconds = 0;
    }
    // Whole 10 ms.
    microseconds = (microseconds + 9999) / 10000 * 10000;
    std::int64_t milliseconds = seconds * 1000 + microseconds / 1000;

    if (d_numEvents == 0) {
        milliseconds += 1;
        setWaiting(true);
        platform::sleepMilliseconds(
            static_cast<std::uint32_t>(std::min<std::int64_t>(milliseconds, 0xfffffffe)));
        setWaiting(false);
        return 0;
    }
    // poll takes an int, so a wait is cut at INT_MAX milliseconds, nearly 25 days; the cycle then
    // returns 0 as for a time-out, before the deadline.
    return waitAndInvoke(static_cast<int>(std::min<std::int64_t>(milliseconds, INT_MAX)));
}

int DefaultEventManager::dispatch(int)
{
    // Without this test, poll would get an empty list and no time limit, and no socket could ever
    // wake it.
    if (d_numEvents == 0) {
        return 0;
    }
    return waitAndInvoke(-1);
}

int DefaultEventManager::waitAndInvoke(int timeoutMilliseconds)
{
    d_pollEntries.clear();
    for (int i = 0; i < d_readSet.count(); ++i) {
        d_pollEntries.push_back(PollEntry{d_readSet.at(i), POLLIN, 0});
    }
    for (int i = 0; i < d_writeSet.count(); ++i) {
        // Errors and hang-ups need no flag here, as poll reports them unasked.
        d_pollEntries.push_back(PollEntry{d_writeSet.at(i), POLLOUT | POLLPRI, 0});
    }
    // Entries below this index came from the read set, the rest from the write set. The number is
    // taken before the wait because dropping invalid handles below shrinks the sets while the
    // entries stay as they were.
    const int numReadEntries = d_readSet.count();

    setWaiting(true);
    const int rc = ::poll(reinterpret_cast<pollfd*>(d_pollEntries.data()),
                          static_cast<nfds_t>(d_pollEntries.size()), timeoutMilliseconds);
    setWaiting(false);
    // A wait interrupted by a signal ends here as well; no callback has run and the registrations
    // are unchanged.
    if (rc < 0) {
        return -1;
    }
    if (rc == 0) {
        return 0;
    }

    // Count what the wait reported, bit by bit as select would.
    int remaining = 0;
    d_invalidHandles.clear();
    for (std::size_t i = 0; i < d_pollEntries.size(); ++i) {
        const PollEntry& entry = d_pollEntries[i];
        if (entry.d_revents & POLLNVAL) {
            // A handle in both sets is reported twice; listing it once gives one deregistration
            // and one log line.
            if (std::find(d_invalidHandles.begin(), d_invalidHandles.end(), entry.d_fd) ==
                d_invalidHandles.end()) {
                d_invalidHandles.push_back(entry.d_fd);
            }
            continue;
        }
        if (static_cast<int>(i) < numReadEntries) {
            remaining += (entry.d_revents & k_READABLE) ? 1 : 0;
        }
        else {
            // A socket that is writable and has an exceptional condition adds two to the count.
            // The total is the budget of signals that collect may spend.
            remaining += (entry.d_revents & k_WRITABLE) ? 1 : 0;
            remaining += (entry.d_revents & k_EXCEPTION) ? 1 : 0;
        }
    }

    // A handle that is not open cannot become ready again: drop it.
    for (SocketHandle handle : d_invalidHandles) {
        const int removed = deregisterSocket(handle);
        QV_LLOG_ERROR("(PID: %d) Socket handle %d is not open; its %d registrations are "
                      "removed from the event manager.\n",
                      platform::currentProcessId(), handle, removed);
    }

    // Signals are gathered in full before the first callback runs, so no callback can alter the
    // registry while it is being searched for ready sockets.
    d_readSignals.clear();
    d_writeSignals.clear();
    for (std::size_t i = 0; i < d_pollEntries.size() && remaining > 0; ++i) {
        const PollEntry& entry = d_pollEntries[i];
        if (entry.d_revents & POLLNVAL) {
            continue;
        }
        if (static_cast<int>(i) < numReadEntries) {
            if (entry.d_revents & k_READABLE) {
                collect(&d_readSignals, entry.d_fd, true, &remaining);
            }
        }
        else if (entry.d_revents & (k_WRITABLE | k_EXCEPTION)) {
            collect(&d_writeSignals, entry.d_fd, false, &remaining);
        }
    }

    int numCalled = invoke(d_readSignals);
    numCalled += invoke(d_writeSignals);
    d_readSignals.clear();
    d_writeSignals.clear();
    return numCalled;
}

// Spends one unit of the budget for each signal added, in order of registration. The budget is
// shared by both directions, so the caller's loop can stop as soon as it reaches zero.
void DefaultEventManager::collect(Signals* signals, SocketHandle handle, bool readGroup,
                                  int* remaining) const
{
    const auto it = d_registry.find(handle);
    if (it == d_registry.end()) {
        return;
    }
    for (const Registration& registration : it->second) {
        if (*remaining <= 0) {
            return;
        }
        if (SocketEventType::isReadGroup(registration.d_event) == readGroup) {
            signals->push_back(Signal{handle, registration.d_event});
            --*remaining;
        }
    }
}

// Each signal is resolved afresh by handle and event, so a callback replaced earlier in the cycle
// runs in its new form. The list being walked is not touched by registering or deregistering.
int DefaultEventManager::invoke(const Signals& signals)
{
    int numCalled = 0;
    for (const Signal& signal : signals) {
        // An earlier callback of this cycle may have deregistered it.
        const Registration* registration = find(signal.d_handle, signal.d_event);
        if (!registration) {
            continue;
        }
        // This copy shares ownership during the call. A callback that deregisters or replaces
        // itself would otherwise destroy the function object it is running in.
        const CallbackPtr callback = registration->d_callback;
        (*callback)();
        ++numCalled;
    }
    return numCalled;
}

// The pointer leads into the socket's vector of registrations and holds until that vector changes,
// so callers must not keep it across a registration, a removal or a callback.
const DefaultEventManager::Registration* DefaultEventManager::find(
    SocketHandle handle, SocketEventType::Value event) const
{
    const auto it = d_registry.find(handle);
    if (it == d_registry.end()) {
        return nullptr;
    }
    for (const Registration& registration : it->second) {
        if (registration.d_event == event) {
            return &registration;
        }
    }
    return nullptr;
}

int DefaultEventManager::registerSocketEvent(SocketHandle handle, SocketEventType::Value event,
                                             const Callback& callback)
{
    const bool readGroup = SocketEventType::isReadGroup(event);
    if ((readGroup ? d_numReadSockets : d_numWriteSockets) >= k_MAX_NUM_HANDLES) {
        return -1;
    }
    // The callback is copied before the registry is touched, so an exception from the copy or its
    // allocation leaves the registrations as they were.
    CallbackPtr shared = std::allocate_shared<const Callback>(
        StlAllocator<Callback>(d_allocator_p), callback);

    auto it = d_registry.find(handle);
    if (it != d_registry.end()) {
        for (Registration& registration : it->second) {
            if (registration.d_event == event) {
                // A replacement changes neither the counters nor the sets, and a signal already
                // gathered for this event now leads to the new callback.
                registration.d_callback = std::move(shared);
                return 0;
            }
        }
    }
    else {
        it = d_registry
                 .try_emplace(handle, Registrations(StlAllocator<Registration>(d_allocator_p)))
                 .first;
    }
    it->second.push_back(Registration{event, std::move(shared)});
    ++d_numEvents;

    // The sets hold sockets, not registrations: a second event type in the same group raises the
    // event count but not the socket count.
    if (readGroup) {
        if (!d_readSet.contains(handle)) {
            d_readSet.add(handle);
            ++d_numReadSockets;
        }
    }
    else if (!d_writeSet.contains(handle)) {
        d_writeSet.add(handle);
        ++d_numWriteSockets;
    }
    return 0;
}

void DefaultEventManager::deregisterSocketEvent(SocketHandle handle, SocketEventType::Value event)
{
    const auto it = d_registry.find(handle);
    if (it == d_registry.end()) {
        return;
    }
    Registrations& registrations = it->second;
    const auto position =
        std::find_if(registrations.begin(), registrations.end(),
                     [event](const Registration& entry) { return entry.d_event == event; });
    if (position == registrations.end()) {
        return;
    }
    registrations.erase(position);
    if (registrations.empty()) {
        // Sockets without registrations leave the registry. This also ends the vector that
        // `registrations` refers to, so nothing below may use that reference.
        d_registry.erase(it);
    }
    --d_numEvents;

    if (SocketEventType::isReadGroup(event)) {
        if (d_readSet.remove(handle)) {
            --d_numReadSockets;
        }
    }
    else if (d_writeSet.remove(handle)) {
        --d_numWriteSockets;
    }
}

int DefaultEventManager::deregisterSocket(SocketHandle handle)
{
    int removed = 0;
    for (SocketEventType::Value event : k_DEREGISTRATION_ORDER) {
        // deregisterSocketEvent does not say whether it removed anything, so presence is tested
        // first to keep the returned count exact.
        if (find(handle, event)) {
            deregisterSocketEvent(handle, event);
            ++removed;
        }
    }
    return removed;
}

// May be called from a callback: signals still waiting in the cycle find no registration and are
// skipped.
int DefaultEventManager::deregisterAll()
{
    d_registry.clear();
    d_numEvents = 0;
    d_readSet.clear();
    d_writeSet.clear();
    d_numReadSockets = 0;
    d_numWriteSockets = 0;
    return 0;
}

bool DefaultEventManager::hasSocketLimit() const
{
    return true;
}

bool DefaultEventManager::isRegistered(SocketHandle handle, SocketEventType::Value event) const
{
    return find(handle, event) != nullptr;
}

int DefaultEventManager::numEvents() const
{
    return d_numEvents;
}

int DefaultEventManager::numSocketEvents(SocketHandle handle) const
{
    const auto it = d_registry.find(handle);
    return it == d_registry.end() ? 0 : static_cast<int>(it->second.size());
}

}  // namespace qvlink::foundation
