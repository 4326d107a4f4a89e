/*
 * Carries each connect attempt from the caller's thread to the event manager's dispatcher, where
 * the host is resolved and a socket is opened, configured, optionally bound and set connecting.
 * From then on two callbacks compete to end the attempt: the socket's connect event and the timer.
 * Both share one `Request`, and whichever sets its `d_done` first under the state's mutex reports
 * the outcome, while the other returns silently. A failure before that point closes the socket, if
 * one was opened, and reports at once.
 */
#include "groups/api/connectors/tcpconnector.h"

#include <string>

#include "foundation/logging/log.h"
#include "foundation/socket/inetstreamsocket.h"
#include "foundation/socket/resolveutil.h"
#include "foundation/socket/socketoptions.h"
#include "foundation/threads/mutex.h"
#include "foundation/time/systemtime.h"

namespace qvlink::api {

namespace {

using HostText = std::basic_string<char, std::char_traits<char>, foundation::StlAllocator<char>>;

// The address a source port is bound on: any local address.
constexpr std::uint32_t k_ANY_ADDRESS = 0;

}  // namespace

// Queued and registered callbacks hold this by shared pointer instead of the connector itself, so
// it lives until the last of them is gone.
struct TcpConnector::State {
    int d_firstPort;
    int d_lastPort;
    int d_nextPort;  // under `d_mutex`
    int d_timeoutSeconds;
    foundation::TcpTimerEventManager* d_eventManager_p;
    foundation::Allocator* d_allocator_p;
    foundation::Mutex d_mutex;  // the next port and every request's `d_done`
};

// Made once the connect has been started, and shared by the timer and connect-event callbacks.
// `d_done` decides which of them owns the handle: the one that sets it closes the socket or passes
// it on.
struct TcpConnector::Request {
    foundation::SocketHandle d_handle;
    ConnectCallback d_callback;
    bool d_done = false;  // under the state's mutex
    foundation::TimerEventManager::TimerHandle d_timer = foundation::TimerEventManager::k_NULL_TIMER;
};

TcpConnector::TcpConnector(int firstPort, int lastPort, int timeoutSeconds,
                           foundation::TcpTimerEventManager* eventManager,
                           foundation::Allocator* allocator)
{
    foundation::Allocator* const chosen = foundation::AllocatorDefaults::choose(allocator);
    d_state = std::allocate_shared<State>(foundation::StlAllocator<State>(chosen));
    // A reversed range such as 5000 to 4000 is stored as 0 and 0, which `connectTo` takes as "do
    // not bind"; `firstPort` and `lastPort` then return 0 too.
    const bool validRange = lastPort >= firstPort;
    d_state->d_firstPort = validRange ? firstPort : 0;
    d_state->d_lastPort = validRange ? lastPort : 0;
    // 0 marks a rotation that has not begun; the first bind attempt replaces it with the first
    // port.
    d_state->d_nextPort = 0;
    d_state->d_timeoutSeconds = timeoutSeconds;
    d_state->d_eventManager_p = eventManager;
    d_state->d_allocator_p = chosen;
}

TcpConnector::~TcpConnector() = default;

int TcpConnector::firstPort() const
{
    return d_state->d_firstPort;
}

int TcpConnector::lastPort() const
{
    return d_state->d_lastPort;
}

int TcpConnector::timeoutSeconds() const
{
    return d_state->d_timeoutSeconds;
}

void TcpConnector::connect(const ConnectCallback& callback, std::string_view host, int port)
{
    // The lambda runs later on the dispatcher, when the characters behind `host` may be gone, so
    // it captures a copy of the text.
    HostText text(host, foundation::StlAllocator<char>(d_state->d_allocator_p));
    // Captured in place of `this`, so the queued work does not depend on the connector still
    // existing.
    std::shared_ptr<State> state = d_state;
    const int rc = d_state->d_eventManager_p->execute([state, callback, text, port] {
        resolveAndConnect(state, callback, text, port);
    });
    if (rc != 0) {
        refused(callback, rc);
    }
}

void TcpConnector::connect(const ConnectCallback& callback, const foundation::IPv4Address& address)
{
    std::shared_ptr<State> state = d_state;
    const int rc = d_state->d_eventManager_p->execute(
        [state, callback, address] { connectTo(state, callback, address); });
    if (rc != 0) {
        refused(callback, rc);
    }
}

void TcpConnector::refused(const ConnectCallback& callback, int rc)
{
    // The event manager dropped the attempt: nothing will ever run it, so
    // its failure is reported here, on the caller's thread.
    QV_LOG_SET_CATEGORY("TcpConnector");
    QV_LOG_ERROR << "Unable to start the connect, event manager result " << rc;
    callback(ConnectStatus::FAILED, Error::CONNECT_EVENT_FAILED, 0);
}

// Code 0, which connected and timed-out reports carry, has no case and gives the default text.
const char* TcpConnector::errorName(int code) const
{
    switch (code) {
    case Error::SOCKET:
        return "SOCKET";
    case Error::SET_NONBLOCKING:
        return "SET_NONBLOCKING";
    case Error::SET_REUSEADDR:
        return "SET_REUSEADDR";
    case Error::SET_LINGER:
        return "SET_LINGER";
    case Error::SET_KEEPALIVE:
        return "SET_KEEPALIVE";
    case Error::BIND_PORT:
        return "BIND_PORT";
    case Error::CONNECT_FAILED:
        return "connect failed";
    case Error::CONNECT_EVENT_FAILED:
        return "connect event failed";
    case Error::RESOLVE_HOSTNAME:
        return "RESOLVE_HOSTNAME";
    default:
        return "(* NA *)";
    }
}

void TcpConnector::resolveAndConnect(const std::shared_ptr<State>& state,
                                     const ConnectCallback& callback, std::string_view host,
                                     int port)
{
    QV_LOG_SET_CATEGORY("TcpConnector");

    const HostText text(host, foundation::StlAllocator<char>(state->d_allocator_p));
    foundation::IPv4Address address;
    // Only a text that does not parse as an address goes to the resolver. The port is set
    // afterwards, for both ways of getting the address.
    if (!address.setIpAddress(text.c_str())) {
        int errorCode = 0;
        if (foundation::ResolveUtil::getAddress(&address, text.c_str(), &errorCode) != 0) {
            QV_LOG_WARN << "Unable to resolve " << text << ", errorCode = " << errorCode;
            callback(ConnectStatus::FAILED, Error::RESOLVE_HOSTNAME, 0);
            return;
        }
    }
    address.setPortNumber(port);
    connectTo(state, callback, address);
}

void TcpConnector::connectTo(const std::shared_ptr<State>& state, const ConnectCallback& callback,
                             const foundation::IPv4Address& address)
{
    QV_LOG_SET_CATEGORY("TcpConnector");
    using foundation::SocketImpUtil;

    foundation::SocketHandle handle = foundation::k_INVALID_SOCKET;
    if (SocketImpUtil::open(&handle, SocketImpUtil::e_STREAM, 0) != 0) {
        callback(ConnectStatus::FAILED, Error::SOCKET, 0);
        return;
    }
    // For every failure after the socket is open: the handle is closed before the callback runs,
    // and the callback gets 0 in its place, so the receiver has nothing to release.
    const auto fail = [&](int code) {
        SocketImpUtil::close(handle);
        callback(ConnectStatus::FAILED, code, 0);
    };

    // Must come before the connect, which would otherwise hold up the dispatcher thread until the
    // peer answers.
    if (SocketImpUtil::setBlockingMode(handle, 1) != 0) {
        fail(Error::SET_NONBLOCKING);
        return;
    }
    {
        // Linger on for 0 seconds: closing the socket resets the connection.
        foundation::SocketOptions linger;
        linger.linger() = foundation::LingerOptions{0, true};
        if (linger.apply(handle) != 0) {
            fail(Error::SET_LINGER);
            return;
        }
    }
    {
        foundation::SocketOptions keepAlive;
        keepAlive.keepAlive() = true;
        if (keepAlive.apply(handle) != 0) {
            fail(Error::SET_KEEPALIVE);
            return;
        }
    }
    {
        foundation::SocketOptions noDelay;
        noDelay.tcpNoDelay() = true;
        // Without this option small writes may be delayed but the connection still works, so a
        // failure is logged and the attempt goes on, unlike the options above.
        if (noDelay.apply(handle) != 0) {
            QV_LOG_WARN << "Unable to set TCPNODELAY";
        }
    }

    if (state->d_firstPort != 0 && state->d_lastPort != 0) {
        // Attempts share `d_nextPort`, so the lock is held over the whole search.
        foundation::LockGuard guard(&state->d_mutex);
        const int numPorts = state->d_lastPort - state->d_firstPort + 1;
        bool bound = false;
        // Tries each port of the range at most once, starting after the last one tried. With the
        // range 5000 to 5002 and `d_nextPort` at 5002, the order is 5002, then 5003 exceeds the
        // range and wraps to 5000, then 5001.
        for (int attempt = 0; attempt < numPorts && !bound; ++attempt) {
            if (state->d_nextPort == 0 || state->d_nextPort > state->d_lastPort) {
                state->d_nextPort = state->d_firstPort;
            }
            const int port = state->d_nextPort++;
            int errorCode = 0;
            if (SocketImpUtil::bind(handle, foundation::IPv4Address(k_ANY_ADDRESS, port),
                                    &errorCode) == 0) {
                QV_LOG_TRACE << "Bound Source Port as " << port << " for " << address;
                bound = true;
            }
            else {
                QV_LOG_TRACE << "Failed to Bind Source Port: " << port
                             << " errCode = " << errorCode << " for " << address;
            }
        }
        // Not a failure: the socket stays unbound and the system picks its source port during the
        // connect.
        if (!bound) {
            QV_LOG_WARN << "Failed to bind source port in range: " << state->d_firstPort << "-"
                        << state->d_lastPort << ", connecting without bind!";
        }
    }

    const int rc = SocketImpUtil::connect(handle, address);
    // Would-block is the usual start of a non-blocking connect. An immediate success takes the
    // same path and is reported by the connect event.
    if (rc != 0 && rc != foundation::SocketStatus::e_ERROR_WOULDBLOCK) {
        fail(Error::CONNECT_FAILED);
        return;
    }

    std::shared_ptr<Request> request =
        std::allocate_shared<Request>(foundation::StlAllocator<Request>(state->d_allocator_p));
    request->d_handle = handle;
    request->d_callback = callback;

    foundation::TcpTimerEventManager* const eventManager = state->d_eventManager_p;
    // The timer is registered before the socket event, so that its handle is already in the
    // request when the connect callback looks for it.
    if (state->d_timeoutSeconds > 0) {
        foundation::TimeInterval expiry = foundation::CurrentTime::now();
        expiry.addSeconds(state->d_timeoutSeconds);
        const foundation::TimerEventManager::TimerHandle timer = eventManager->registerTimer(
            expiry, [state, request] { timeoutCallback(state, request); });
        // -1: no room for another timer; the connect then waits without one.
        if (timer != -1) {
            request->d_timer = timer;
        }
    }
    if (eventManager->registerSocketEvent(handle, foundation::SocketEventType::CONNECT,
                                          [state, request] {
                                              connectEventCallback(state, request);
                                          }) != 0) {
        {
            // Marking the request done first makes a timer callback that still runs return early;
            // otherwise it would close the handle and report a second time.
            foundation::LockGuard guard(&state->d_mutex);
            request->d_done = true;
        }
        if (request->d_timer != foundation::TimerEventManager::k_NULL_TIMER) {
            eventManager->deregisterTimer(request->d_timer);
        }
        fail(Error::CONNECT_EVENT_FAILED);
    }
}

void TcpConnector::connectEventCallback(const std::shared_ptr<State>& state,
                                        const std::shared_ptr<Request>& request)
{
    QV_LOG_SET_CATEGORY("TcpConnector");
    using foundation::SocketImpUtil;

    foundation::TcpTimerEventManager* const eventManager = state->d_eventManager_p;
    {
        foundation::LockGuard guard(&state->d_mutex);
        // Another path has already ended the attempt and disposed of the handle, which must not be
        // touched again.
        if (request->d_done) {
            return;
        }
        request->d_done = true;
        if (request->d_timer != foundation::TimerEventManager::k_NULL_TIMER) {
            eventManager->deregisterTimer(request->d_timer);
        }
    }
    // Hold the request: removing the event destroys the callback that holds
    // it.
    const std::shared_ptr<Request> held = request;
    const foundation::SocketHandle handle = held->d_handle;
    // Ends this connector's interest in the handle before it is closed or given to the receiver,
    // who may want to register events of its own.
    eventManager->deregisterSocket(handle);

    foundation::IPv4Address peer;
    int errorCode = 0;
    // A connect event says that the attempt has ended, not that it succeeded. Only a connected
    // socket has a peer address, so a failing lookup means the connect failed.
    const int rc = SocketImpUtil::getPeerAddress(&peer, handle, &errorCode);
    if (rc != 0) {
        QV_LOG_DEBUG << "getPeerAddress failed, result=" << rc << " errorCode=" << errorCode
                     << ", closing socket " << handle;
        SocketImpUtil::close(handle);
        held->d_callback(ConnectStatus::FAILED, Error::CONNECT_EVENT_FAILED, 0);
        return;
    }
    held->d_callback(ConnectStatus::CONNECTED, 0, handle);
}

void TcpConnector::timeoutCallback(const std::shared_ptr<State>& state,
                                   const std::shared_ptr<Request>& request)
{
    {
        foundation::LockGuard guard(&state->d_mutex);
        if (request->d_done) {
            return;
        }
        request->d_done = true;
    }
    const std::shared_ptr<Request> held = request;
    foundation::TcpTimerEventManager* const eventManager = state->d_eventManager_p;
    // The event goes before the close: once closed, the same descriptor number can be given to a
    // new socket, and a leftover registration would then refer to that one.
    eventManager->deregisterSocket(held->d_handle);
    foundation::SocketImpUtil::close(held->d_handle);
    held->d_callback(ConnectStatus::TIMED_OUT, 0, 0);
}

}  // namespace qvlink::api
