#ifndef FOUNDATION_SOCKET_TIMEREVENTMANAGER_H
#define FOUNDATION_SOCKET_TIMEREVENTMANAGER_H

// The interface of a socket-event and timer manager with one dispatcher
// thread: socket callbacks and one-shot timers all run on that thread.

#include <functional>

#include "foundation/socket/eventmanager.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::foundation {

class TimerEventManager {
  public:
    using Callback = std::function<void()>;

    // Names a registered timer; 0 names none.
    using TimerHandle = int;
    static constexpr TimerHandle k_NULL_TIMER = 0;

    virtual ~TimerEventManager();

    // Calls `callback` on the dispatcher thread whenever `event` occurs on
    // `handle`: 0 on success, negative when the socket cannot be
    // registered. Registering the same handle and type again replaces the
    // callback.
    virtual int registerSocketEvent(SocketHandle handle, SocketEventType::Value event,
                                    const Callback& callback) = 0;

    // A one-shot timer at the absolute `time` (real time since 1970): its
    // handle, k_NULL_TIMER when the dispatcher could not be told, or -1
    // when no more timers can be registered.
    virtual TimerHandle registerTimer(const TimeInterval& time, const Callback& callback) = 0;

    // Whether `handle`, a result of `registerTimer`, names a timer. Handles
    // carry a generation count in their high bits and may be negative.
    static bool isTimer(TimerHandle handle) { return handle != k_NULL_TIMER && handle != -1; }

    // Moves a timer: 0, or non-zero when the handle names no timer (or the
    // dispatcher could not be told, and the timer was removed).
    virtual int rescheduleTimer(TimerHandle handle, const TimeInterval& time) = 0;

    virtual void deregisterSocketEvent(SocketHandle handle, SocketEventType::Value event) = 0;
    virtual void deregisterSocket(SocketHandle handle) = 0;
    virtual void deregisterAllSocketEvents() = 0;

    // No effect on a timer that has fired or been removed.
    virtual void deregisterTimer(TimerHandle handle) = 0;
    virtual void deregisterAllTimers() = 0;

    // Every timer, then every socket event.
    virtual void deregisterAll() = 0;

    virtual bool hasSocketLimit() const = 0;
    virtual int numTimers() const = 0;
    virtual int numSocketEvents(SocketHandle handle) = 0;

    // The timers plus the socket events.
    virtual int numEvents() const = 0;

    // 1 when registered, 0 when not, -1 when the dispatcher could not be
    // asked.
    virtual int isRegistered(SocketHandle handle, SocketEventType::Value event) = 0;
};

}  // namespace qvlink::foundation

#endif
