/*
 * Drives a SOCKS5 CONNECT as a chain of callbacks: open TCP, send the method request, read its
 * reply, send the CONNECT request, read that reply, hand over the handle. `State` holds the
 * connector's settings, `ConnectInfo` follows one call across its proxies, and `ConnectRequest`
 * covers one connection to one proxy. Callbacks capture shared pointers to these, so they live as
 * long as a step is pending. The request's mutex and done flag let only one outcome win between a
 * reply and the timeout. A failed negotiation is ended under the mutex, and the next proxy or the
 * caller's callback follows after its release.
 */
#include "groups/api/connectors/socks5connector.h"

#include <atomic>
#include <string>

#include "foundation/logging/log.h"
#include "foundation/socket/socketimputil.h"
#include "foundation/threads/mutex.h"
#include "foundation/time/systemtime.h"
#include "groups/api/connectors/socks5messages.h"
#include "groups/api/connectors/tcpconnector.h"

namespace qvlink::api {

namespace {

using HostText = std::basic_string<char, std::char_traits<char>, foundation::StlAllocator<char>>;
using TimerHandle = foundation::TimerEventManager::TimerHandle;

// The table is indexed by code minus one, so its order must match `Socks5Connector::Error`: code 1
// gives entry 0 and code 16 gives entry 15, while 0 and 17 fall outside and give the placeholder.
// A new error code needs its name at the same position.
const char* nameOf(int code)
{
    static const char* const k_NAMES[] = {
        "FAIL_CONNECT_TO_SOCKS_SERVER",
        "FAIL_METHOD_REQUEST_WRITE",
        "FAIL_REGISTER_READ",
        "FAIL_METHOD_RESPONSE_READ",
        "FAIL_UNSUPPORTED_METHOD",
        "FAIL_CONNECT_REQUEST_WRITE",
        "FAIL_CONNECT_RESPONSE_READ",
        "FAIL_CONNECT_SOCKS_SERVER_FAILURE",
        "FAIL_CONNECT_CONNECTION_NOT_ALLOWED",
        "FAIL_CONNECT_NETWORK_UNREACHABLE",
        "FAIL_CONNECT_HOST_UNREACHABLE",
        "FAIL_CONNECT_CONNECTION_REFUSED",
        "FAIL_CONNECT_TTL_EXPIRED",
        "FAIL_CONNECT_COMMAND_NOT_SUPPORTED",
        "FAIL_CONNECT_ADDRESS_TYPE_NOT_SUPPORTED",
        "FAIL_CONNECT_OTHER",
    };
    constexpr int k_COUNT = static_cast<int>(sizeof k_NAMES / sizeof k_NAMES[0]);
    return code >= 1 && code <= k_COUNT ? k_NAMES[code - 1] : "(* NA *)";
}

// One connect call.
struct ConnectInfo {
    SocketConnector::ConnectCallback d_callback;
    // An own copy, because the caller's `string_view` need not outlive `connect`, while later
    // steps still need the name for the CONNECT request and the log.
    HostText d_host;
    int d_port;
    // Index into `State::d_proxies` of the proxy being tried. It only grows, by one for each
    // failed proxy, and equals the list size once the last one has failed.
    std::atomic<int> d_proxyIndex{0};

    ConnectInfo(const SocketConnector::ConnectCallback& callback, std::string_view host, int port,
                foundation::Allocator* allocator)
    : d_callback(callback)
    , d_host(host.data(), host.size(), foundation::StlAllocator<char>(allocator))
    , d_port(port)
    {
    }
};

// One TCP connection to a proxy.
struct ConnectRequest {
    foundation::SocketHandle d_handle;
    // True while this request must close the handle. It turns false when the handle is closed or
    // passed to the caller, which prevents a second close.
    bool d_handleOwned = true;
    bool d_readRegistered = false;
    // Set once by whichever ends the request first: success, failure or timeout. Handlers that run
    // later see it under the mutex and do nothing.
    int d_done = 0;
    TimerHandle d_timer = foundation::TimerEventManager::k_NULL_TIMER;
    foundation::Mutex d_mutex;  // guards everything here
    // Reused for both replies, one after the other; `reset` selects which one is expected.
    Socks5ReplyReader d_reader;

    explicit ConnectRequest(foundation::SocketHandle handle) : d_handle(handle) {}
};

}  // namespace

struct Socks5Connector::State {
    // The effective range, as the accessors report it: a reversed range such as 6000 to 5000 is
    // stored as 0 and 0.
    int d_minSourcePort;
    int d_maxSourcePort;
    int d_timeoutSeconds;
    EndpointList d_proxies;
    foundation::TcpTimerEventManager* d_eventManager_p;
    foundation::Allocator* d_allocator_p;
    // Opens the TCP connections to the proxies. It lives in the shared state rather than in the
    // connector, so a pending attempt can still move on to the next proxy after the connector is
    // destroyed.
    TcpConnector d_tcpConnector;

    State(int minSourcePort, int maxSourcePort, int timeoutSeconds, const EndpointList& proxies,
          foundation::TcpTimerEventManager* eventManager, foundation::Allocator* allocator)
    : d_minSourcePort(maxSourcePort < minSourcePort ? 0 : minSourcePort)
    , d_maxSourcePort(maxSourcePort < minSourcePort ? 0 : maxSourcePort)
    , d_timeoutSeconds(timeoutSeconds)
    , d_proxies(foundation::StlAllocator<foundation::Endpoint>(allocator))
    , d_eventManager_p(eventManager)
    , d_allocator_p(allocator)
    , d_tcpConnector(minSourcePort, maxSourcePort, timeoutSeconds, eventManager, allocator)
    {
        d_proxies.reserve(proxies.size());
        // Each endpoint is copied with this allocator, so that the list does not depend on the
        // memory of the caller's list.
        for (const foundation::Endpoint& proxy : proxies) {
            d_proxies.emplace_back(proxy, allocator);
        }
    }
};

namespace {

using StatePtr = std::shared_ptr<Socks5Connector::State>;
using InfoPtr = std::shared_ptr<ConnectInfo>;
using RequestPtr = std::shared_ptr<ConnectRequest>;

}  // namespace

// The steps of a connect; the state is passed along so that they need
// nothing from the connector object itself.
struct Socks5ConnectorSteps {
    static void attemptProxy(const StatePtr& state, const InfoPtr& info);
    static void onProxyConnected(const StatePtr& state, const InfoPtr& info, int status,
                                 foundation::SocketHandle handle);
    static void onMethodReply(const StatePtr& state, const RequestPtr& request,
                              const InfoPtr& info);
    static void onConnectReply(const StatePtr& state, const RequestPtr& request,
                               const InfoPtr& info);
    static void onTimeout(const StatePtr& state, const RequestPtr& request, const InfoPtr& info);

    // Under the request's mutex: removes its registrations and timer,
    // closes its handle and marks it done.
    static void endRequest(const StatePtr& state, ConnectRequest* request);

    // Logs the failure, then tries the next proxy or reports it.
    static void failAttempt(const StatePtr& state, const InfoPtr& info, int status, int code);

    // Registers `handler` for READ events of the request's handle: 0 or
    // the manager's result.
    static int registerRead(const StatePtr& state, const RequestPtr& request, const InfoPtr& info,
                            void (*handler)(const StatePtr&, const RequestPtr&, const InfoPtr&))
    {
        // The handler holds the state, the request and the call's info, which keeps all three
        // alive while the registration exists. Callers set `d_readRegistered` themselves according
        // to the result.
        return state->d_eventManager_p->registerSocketEvent(
            request->d_handle, foundation::SocketEventType::READ,
            [state, request, info, handler] { handler(state, request, info); });
    }

    // Under the request's mutex: gathers the reply being read; WAITING once
    // the request is done, so that a late handler does nothing.
    static Socks5ReplyReader::Progress gather(ConnectRequest* request)
    {
        if (request->d_done) {
            return Socks5ReplyReader::WAITING;
        }
        return request->d_reader.gather([request](char* buffer, int numBytes) {
            return foundation::SocketImpUtil::read(buffer, request->d_handle, numBytes);
        });
    }
};

// Starts on the proxy that `d_proxyIndex` points to, so the index must be below the list size.
// `connect` rules out an empty list, and both failure paths check the bound before they come back
// here.
void Socks5ConnectorSteps::attemptProxy(const StatePtr& state, const InfoPtr& info)
{
    QV_LOG_SET_CATEGORY("SOCKS5");
    const foundation::Endpoint& proxy =
        state->d_proxies[static_cast<std::size_t>(info->d_proxyIndex.load())];
    QV_LOG_DEBUG << "Attempting to connect to socks5 server at " << proxy;
    state->d_tcpConnector.connect(
        [state, info](int status, int, foundation::SocketHandle handle) {
            onProxyConnected(state, info, status, handle);
        },
        proxy.hostname(), proxy.port());
}

// Takes the outcome of the TCP connect. On success it wraps the handle in a new `ConnectRequest`,
// sends the method request, arms the timer and waits for the reply in `onMethodReply`.
void Socks5ConnectorSteps::onProxyConnected(const StatePtr& state, const InfoPtr& info,
                                            int status, foundation::SocketHandle handle)
{
    QV_LOG_SET_CATEGORY("SOCKS5");
    const int index = info->d_proxyIndex.load();
    const foundation::Endpoint& proxy = state->d_proxies[static_cast<std::size_t>(index)];
    if (status != 0) {
        QV_LOG_DEBUG << "Failed to connect to socks5 server at " << proxy;
        // `fetch_add` returns the old index, so adding one gives the next. With three proxies, a
        // failure at index 1 gives 2, which is below 3, and proxy 2 is tried; a failure at index 2
        // gives 3 and the caller is told.
        if (info->d_proxyIndex.fetch_add(1) + 1 < static_cast<int>(state->d_proxies.size())) {
            attemptProxy(state, info);
        }
        else {
            // The TCP connector's status is passed through, so a timeout here reaches the caller
            // as status 2 with code 1, unlike a negotiation timeout, whose code is 0.
            info->d_callback(status, Socks5Connector::Error::FAIL_CONNECT_TO_SOCKS_SERVER, 0);
        }
        return;
    }
    QV_LOG_DEBUG << "Connected to socks5 server at " << proxy;

    // From here on the request owns the handle, and every failure path must go through
    // `endRequest` to close it.
    const RequestPtr request = std::allocate_shared<ConnectRequest>(
        foundation::StlAllocator<ConnectRequest>(state->d_allocator_p), handle);
    request->d_reader.reset(Socks5ReplyReader::METHOD);

    Socks5Message::Bytes method(foundation::StlAllocator<std::uint8_t>(state->d_allocator_p));
    Socks5Message::methodRequest(&method, false);
    const int size = static_cast<int>(method.size());
    // A short write counts as a failure, since nothing here keeps the unsent rest for a later
    // attempt.
    if (foundation::SocketImpUtil::write(handle, reinterpret_cast<const char*>(method.data()),
                                         size) != size) {
        {
            foundation::LockGuard guard(&request->d_mutex);
            endRequest(state, request.get());
        }
        failAttempt(state, info, 1, Socks5Connector::Error::FAIL_METHOD_REQUEST_WRITE);
        return;
    }

    {
        // Held across both registrations, so that a handler which fires early waits until
        // `d_timer` and `d_readRegistered` are set.
        foundation::LockGuard guard(&request->d_mutex);
        // One timer covers both the method and the CONNECT exchange, and each proxy gets a new
        // one. The TCP connect has its own limit, so with 10 seconds and two proxies a call may
        // take about 2 * (10 + 10) = 40 seconds.
        if (state->d_timeoutSeconds > 0) {
            foundation::TimeInterval expiry = foundation::CurrentTime::now();
            expiry.addSeconds(state->d_timeoutSeconds);
            request->d_timer = state->d_eventManager_p->registerTimer(
                expiry, [state, request, info] { onTimeout(state, request, info); });
        }
        if (registerRead(state, request, info, &onMethodReply) == 0) {
            request->d_readRegistered = true;
            return;
        }
        // Also removes the timer armed just above, which would otherwise still fire for this
        // attempt.
        endRequest(state, request.get());
    }
    failAttempt(state, info, 1, Socks5Connector::Error::FAIL_REGISTER_READ);
}

// Runs on READ events until the two-byte method reply is whole, then sends the CONNECT request on
// the same connection. The failure code is collected under the mutex and acted on after its
// release.
void Socks5ConnectorSteps::onMethodReply(const StatePtr& state, const RequestPtr& request,
                                         const InfoPtr& info)
{
    int code = 0;
    {
        foundation::LockGuard guard(&request->d_mutex);
        const Socks5ReplyReader::Progress progress = gather(request.get());
        // Either bytes are still missing or the request has already ended. In the first case the
        // registration and the bytes gathered so far stay, and the next event continues from
        // there.
        if (progress == Socks5ReplyReader::WAITING) {
            return;
        }
        if (progress == Socks5ReplyReader::FAILED) {
            code = Socks5Connector::Error::FAIL_METHOD_RESPONSE_READ;
        }
        else if (request->d_reader.bytes()[1] != 0) {
            // The second byte is the method the proxy chose. Only 0, no authentication, was
            // offered, so any other value ends the attempt.
            code = Socks5Connector::Error::FAIL_UNSUPPORTED_METHOD;
        }
        else {
            Socks5Message::Bytes connect(
                foundation::StlAllocator<std::uint8_t>(state->d_allocator_p));
            // The length of the name was checked by `connect`.
            Socks5Message::connectRequest(&connect, info->d_host, info->d_port);
            const int size = static_cast<int>(connect.size());
            // Must happen before `onConnectReply` can run: with the two method bytes still counted
            // as a complete reply, `gather` would return at once and their zero second byte would
            // pass for a granted CONNECT.
            request->d_reader.reset(Socks5ReplyReader::CONNECT_HEADER_CHECK);
            if (foundation::SocketImpUtil::write(request->d_handle,
                                                 reinterpret_cast<const char*>(connect.data()),
                                                 size) != size) {
                code = Socks5Connector::Error::FAIL_CONNECT_REQUEST_WRITE;
            }
            // Registering READ again replaces the method reply's handler.
            else if (registerRead(state, request, info, &onConnectReply) != 0) {
                // Cleared so that `endRequest` does not deregister the socket after a failed
                // registration.
                request->d_readRegistered = false;
                code = Socks5Connector::Error::FAIL_REGISTER_READ;
            }
            else {
                request->d_readRegistered = true;
            }
        }
        if (code != 0) {
            endRequest(state, request.get());
        }
    }
    // Done outside the mutex, because `failAttempt` may run the caller's callback or begin a whole
    // new attempt.
    if (code != 0) {
        failAttempt(state, info, 1, code);
    }
}

// Reads the CONNECT reply and settles this proxy: a refusal ends the request and goes to
// `failAttempt`, while a grant detaches the handle from the request and gives it to the caller.
void Socks5ConnectorSteps::onConnectReply(const StatePtr& state, const RequestPtr& request,
                                          const InfoPtr& info)
{
    QV_LOG_SET_CATEGORY("SOCKS5");
    int code = 0;
    foundation::SocketHandle handle = foundation::k_INVALID_SOCKET;
    {
        foundation::LockGuard guard(&request->d_mutex);
        const Socks5ReplyReader::Progress progress = gather(request.get());
        if (progress == Socks5ReplyReader::WAITING) {
            return;
        }
        const int reply = request->d_reader.bytes()[1];
        if (progress == Socks5ReplyReader::FAILED) {
            code = Socks5Connector::Error::FAIL_CONNECT_RESPONSE_READ;
        }
        else if (reply >= 1 && reply <= 8) {
            // Reply codes 1 to 8 map in order onto errors 8 to 15. For example, reply 5 gives 8 +
            // 5 - 1 = 12, `FAIL_CONNECT_CONNECTION_REFUSED`. The two sequences must stay aligned.
            code = Socks5Connector::Error::FAIL_CONNECT_SOCKS_SERVER_FAILURE + reply - 1;
        }
        else if (reply != 0) {
            code = Socks5Connector::Error::FAIL_CONNECT_OTHER;
        }
        if (code != 0) {
            endRequest(state, request.get());
        }
        else {
            QV_LOG_DEBUG << "Successfully connected to " << info->d_host << ":" << info->d_port
                         << " using proxy "
                         << state->d_proxies[static_cast<std::size_t>(info->d_proxyIndex.load())];
            // Success does not use `endRequest`, which would close the handle. It marks the
            // request done and removes the timer, so that a timeout can no longer claim this
            // connection.
            request->d_done = 1;
            if (foundation::TimerEventManager::isTimer(request->d_timer)) {
                state->d_eventManager_p->deregisterTimer(request->d_timer);
            }
            request->d_timer = foundation::TimerEventManager::k_NULL_TIMER;
            // Ownership leaves the request here; the local copy carries the handle past the end of
            // the lock.
            request->d_handleOwned = false;
            request->d_readRegistered = false;
            handle = request->d_handle;
        }
    }
    if (code != 0) {
        failAttempt(state, info, 1, code);
        return;
    }
    // The READ registration must be gone before the callback, because the receiver owns the handle
    // from then on and may register or close it itself.
    state->d_eventManager_p->deregisterSocket(handle);
    info->d_callback(ConnectStatus::CONNECTED, 0, handle);
}

// Ends a negotiation that took too long. This does not finish the whole call: the next proxy is
// tried if there is one, and the caller sees the timeout only when it happened on the last.
void Socks5ConnectorSteps::onTimeout(const StatePtr& state, const RequestPtr& request,
                                     const InfoPtr& info)
{
    {
        foundation::LockGuard guard(&request->d_mutex);
        // The reply may have settled the request while this handler was waiting for the mutex.
        if (request->d_done) {
            return;
        }
        // The timer has fired: nothing may remove it again.
        request->d_timer = foundation::TimerEventManager::k_NULL_TIMER;
        endRequest(state, request.get());
    }
    failAttempt(state, info, ConnectStatus::TIMED_OUT, 0);
}

// Calling it again is harmless: the ownership flag and the null timer make both clean-up parts do
// nothing the second time.
void Socks5ConnectorSteps::endRequest(const StatePtr& state, ConnectRequest* request)
{
    if (request->d_handleOwned) {
        // Deregistration comes before the close, since the system may give a closed handle's
        // number to a new socket, and a late deregistration would then hit that one.
        if (request->d_readRegistered) {
            state->d_eventManager_p->deregisterSocket(request->d_handle);
            request->d_readRegistered = false;
        }
        foundation::SocketImpUtil::close(request->d_handle);
        request->d_handle = 0;
        request->d_handleOwned = false;
    }
    if (foundation::TimerEventManager::isTimer(request->d_timer)) {
        state->d_eventManager_p->deregisterTimer(request->d_timer);
    }
    request->d_timer = foundation::TimerEventManager::k_NULL_TIMER;
    request->d_done = 1;
}

// Expects the request to be ended already and its mutex released. Only the last proxy's status and
// code reach the caller; those of earlier ones appear in the log alone.
void Socks5ConnectorSteps::failAttempt(const StatePtr& state, const InfoPtr& info, int status,
                                       int code)
{
    QV_LOG_SET_CATEGORY("SOCKS5");
    if (status == ConnectStatus::TIMED_OUT) {
        QV_LOG_DEBUG << "Connection timeout while requesting proxy to connect to "
                     << info->d_host << ":" << info->d_port;
    }
    else {
        QV_LOG_DEBUG << "Connection failure to " << info->d_host << ":" << info->d_port
                     << " with errorCode " << code << " " << nameOf(code);
    }
    // This increment is the only one for the attempt, because `onProxyConnected` advances the
    // index itself only when the TCP connect fails and no request exists.
    if (info->d_proxyIndex.fetch_add(1) + 1 < static_cast<int>(state->d_proxies.size())) {
        attemptProxy(state, info);
    }
    else {
        info->d_callback(status, code, 0);
    }
}

// ----------------------------------------------------------------------------
// Socks5Connector

Socks5Connector::Socks5Connector(int minSourcePort, int maxSourcePort, int timeoutSeconds,
                                 const EndpointList& proxies,
                                 foundation::TcpTimerEventManager* eventManager,
                                 foundation::Allocator* allocator)
{
    // Resolved once, so that the state and everything later allocated through it use the same
    // non-null allocator.
    foundation::Allocator* const chosen = foundation::AllocatorDefaults::choose(allocator);
    d_state = std::allocate_shared<State>(foundation::StlAllocator<State>(chosen), minSourcePort,
                                          maxSourcePort, timeoutSeconds, proxies, eventManager,
                                          chosen);
}

Socks5Connector::~Socks5Connector() = default;

// Checks what can be refused without a proxy, then starts at index 0. Each call has its own
// `ConnectInfo`, so several connects can be pending on one connector.
void Socks5Connector::connect(const ConnectCallback& callback, std::string_view host, int port)
{
    QV_LOG_SET_CATEGORY("SOCKS5");
    const InfoPtr info = std::allocate_shared<ConnectInfo>(
        foundation::StlAllocator<ConnectInfo>(d_state->d_allocator_p), callback, host, port,
        d_state->d_allocator_p);
    // Built only to test whether the destination can be encoded, then dropped; `onMethodReply`
    // builds the message again from the copied host.
    Socks5Message::Bytes request(foundation::StlAllocator<std::uint8_t>(d_state->d_allocator_p));
    int refusal = 0;
    if (d_state->d_proxies.empty()) {
        QV_LOG_DEBUG << "No socks5 server to connect to " << info->d_host << ":" << port;
        refusal = Error::FAIL_CONNECT_TO_SOCKS_SERVER;
    }
    else if (!Socks5Message::connectRequest(&request, host, port)) {
        QV_LOG_DEBUG << "Connection failure to " << info->d_host << ":" << port
                     << " with errorCode " << Error::FAIL_CONNECT_REQUEST_WRITE << " "
                     << nameOf(Error::FAIL_CONNECT_REQUEST_WRITE)
                     << ": the host name is longer than 255 bytes";
        refusal = Error::FAIL_CONNECT_REQUEST_WRITE;
    }
    if (refusal != 0) {
        // Outcomes arrive on the dispatcher thread, never inside `connect`.
        d_state->d_eventManager_p->execute(
            [info, refusal] { info->d_callback(ConnectStatus::FAILED, refusal, 0); });
        return;
    }
    Socks5ConnectorSteps::attemptProxy(d_state, info);
}

// Goes through the text form, which `connectRequest` parses back, so the proxy receives the four
// address bytes rather than a name. The local buffer may vanish on return because `ConnectInfo`
// copies the text.
void Socks5Connector::connect(const ConnectCallback& callback,
                              const foundation::IPv4Address& address)
{
    char text[foundation::IPv4Address::k_MAX_IP_TEXT];
    address.formatIpAddress(text);
    connect(callback, text, address.portNumber());
}

const char* Socks5Connector::errorName(int code) const
{
    return nameOf(code);
}

int Socks5Connector::minSourcePort() const
{
    return d_state->d_minSourcePort;
}

int Socks5Connector::maxSourcePort() const
{
    return d_state->d_maxSourcePort;
}

int Socks5Connector::timeoutSeconds() const
{
    return d_state->d_timeoutSeconds;
}

// The reference points into the shared state, so it must not be used after the connector is gone
// unless a pending connect still holds that state.
const Socks5Connector::EndpointList& Socks5Connector::proxies() const
{
    return d_state->d_proxies;
}

}  // namespace qvlink::api
