#ifndef FOUNDATION_SOCKET_DEFAULTEVENTMANAGER_H
#define FOUNDATION_SOCKET_DEFAULTEVENTMANAGER_H

// The socket event manager of the transport. It keeps a read set (sockets
// with an ACCEPT or READ registration) and a write set (sockets with a
// CONNECT or WRITE registration), each of at most 256 sockets in insertion
// order, and waits on them with the system's poll. Readiness is counted per
// socket and per direction the way select counts it: a bit for readable,
// one for writable and one for an exceptional condition.
//
// A registered handle that the wait reports as not open is deregistered
// with a low-level log line, and its callbacks are not called again, so the
// manager never spins on it.
//
// No locking and no thread: the owner serialises every call. Callbacks run
// inside `dispatch`, on the calling thread; a callback may register or
// deregister any socket, its own included.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/socket/eventmanager.h"
#include "foundation/socket/timemetrics.h"

namespace qvlink::foundation {

class DefaultEventManager : public EventManager {
  public:
    // Sockets per group.
    static constexpr int k_MAX_NUM_HANDLES = 256;

    // `timeMetrics` (not owned, may be null) is switched to its waiting
    // category while the manager waits and back to busy afterwards.
    explicit DefaultEventManager(TimeMetrics* timeMetrics = nullptr,
                                 Allocator* allocator = nullptr);

    ~DefaultEventManager() override;

    DefaultEventManager(const DefaultEventManager&) = delete;
    DefaultEventManager& operator=(const DefaultEventManager&) = delete;

    // The time left until `deadline` is rounded up to whole 10 ms. With
    // nothing registered the manager sleeps that long plus 1 ms and returns
    // 0. Otherwise one wait: -1 when it failed, 0 on time-out, else the
    // number of callbacks called.
    int dispatch(const TimeInterval& deadline, int flags) override;
    int dispatch(int flags) override;

    // -1 when the group's set already holds 256 sockets (checked first, so
    // even replacing a callback is refused then).
    int registerSocketEvent(SocketHandle handle, SocketEventType::Value event,
                            const Callback& callback) override;
    void deregisterSocketEvent(SocketHandle handle, SocketEventType::Value event) override;

    // Removes READ, WRITE, ACCEPT and CONNECT, in that order.
    int deregisterSocket(SocketHandle handle) override;
    int deregisterAll() override;
    bool hasSocketLimit() const override;
    bool isRegistered(SocketHandle handle, SocketEventType::Value event) const override;
    int numEvents() const override;
    int numSocketEvents(SocketHandle handle) const override;

  private:
    using CallbackPtr = std::shared_ptr<const Callback>;

    struct Registration {
        SocketEventType::Value d_event;
        CallbackPtr d_callback;
    };
    using Registrations = std::vector<Registration, StlAllocator<Registration>>;
    using Registry =
        std::unordered_map<SocketHandle, Registrations, std::hash<SocketHandle>,
                           std::equal_to<SocketHandle>,
                           StlAllocator<std::pair<const SocketHandle, Registrations>>>;

    // A set of handles in insertion order.
    class HandleSet {
      public:
        bool contains(SocketHandle handle) const;
        void add(SocketHandle handle);     // when absent and below the limit
        bool remove(SocketHandle handle);  // closes the gap; false when absent
        void clear() { d_count = 0; }
        int count() const { return d_count; }
        SocketHandle at(int index) const { return d_handles[index]; }

      private:
        SocketHandle d_handles[k_MAX_NUM_HANDLES];
        int d_count = 0;
    };

    struct Signal {
        SocketHandle d_handle;
        SocketEventType::Value d_event;
    };
    using Signals = std::vector<Signal, StlAllocator<Signal>>;

    // The layout of the system's poll entry.
    struct PollEntry {
        int d_fd;
        short d_events;
        short d_revents;
    };
    using PollEntries = std::vector<PollEntry, StlAllocator<PollEntry>>;
    using Handles = std::vector<SocketHandle, StlAllocator<SocketHandle>>;

    // One wait of at most `timeoutMilliseconds` (negative: no limit) and
    // the callbacks of what it reported.
    int waitAndInvoke(int timeoutMilliseconds);

    // Appends the registrations of `handle` in `readGroup` to `signals`
    // while `*remaining` is positive.
    void collect(Signals* signals, SocketHandle handle, bool readGroup, int* remaining) const;

    // Calls the callbacks of the signals still registered; returns how many.
    int invoke(const Signals& signals);

    const Registration* find(SocketHandle handle, SocketEventType::Value event) const;

    void setWaiting(bool waiting);

    Allocator* d_allocator_p;
    Registry d_registry;
    int d_numEvents = 0;
    HandleSet d_readSet;
    HandleSet d_writeSet;  // also watched for exceptional conditions
    int d_numReadSockets = 0;
    int d_numWriteSockets = 0;
    Signals d_readSignals;
    Signals d_writeSignals;
    PollEntries d_pollEntries;
    Handles d_invalidHandles;
    TimeMetrics* d_timeMetrics_p;
};

}  // namespace qvlink::foundation

#endif
