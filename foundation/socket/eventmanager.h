#ifndef FOUNDATION_SOCKET_EVENTMANAGER_H
#define FOUNDATION_SOCKET_EVENTMANAGER_H

// The interface of a socket event manager: it watches a set of sockets and,
// in `dispatch`, calls the callback registered for a socket and an event
// type when the socket is ready for it.

#include <functional>

#include "foundation/socket/socketimputil.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::foundation {

// The event a callback waits for. ACCEPT and READ form the read group,
// CONNECT and WRITE the write group. A socket has at most one registration
// of each group at a time.
struct SocketEventType {
    enum Value {
        ACCEPT = 0,   // a listening socket has a connection to accept
        CONNECT = 1,  // a non-blocking connect has completed or failed
        READ = 2,     // data or the end of the stream can be read
        WRITE = 3     // data can be written
    };

    static bool isReadGroup(int type) { return type == ACCEPT || type == READ; }
};

class EventManager {
  public:
    using Callback = std::function<void()>;

    virtual ~EventManager();

    // One cycle, waiting at most until the absolute `deadline` (real time
    // since 1970): calls the callbacks of the ready registrations and
    // returns how many were called, or a negative value when the wait
    // failed. `flags` are not used (callers pass 0).
    virtual int dispatch(const TimeInterval& deadline, int flags) = 0;

    // One cycle without a time limit; 0 at once when nothing is registered.
    virtual int dispatch(int flags) = 0;

    // 0, or -1 when the socket cannot be registered. Registering the same
    // handle and type again replaces the callback.
    virtual int registerSocketEvent(SocketHandle handle, SocketEventType::Value event,
                                    const Callback& callback) = 0;

    // Removes the registration when present.
    virtual void deregisterSocketEvent(SocketHandle handle, SocketEventType::Value event) = 0;

    // Removes every registration of the socket; returns how many.
    virtual int deregisterSocket(SocketHandle handle) = 0;

    // Removes every registration; returns 0.
    virtual int deregisterAll() = 0;

    // True when the manager holds a limited number of sockets.
    virtual bool hasSocketLimit() const = 0;

    virtual bool isRegistered(SocketHandle handle, SocketEventType::Value event) const = 0;

    // The number of registrations, and of those of one socket.
    virtual int numEvents() const = 0;
    virtual int numSocketEvents(SocketHandle handle) const = 0;
};

}  // namespace qvlink::foundation

#endif
