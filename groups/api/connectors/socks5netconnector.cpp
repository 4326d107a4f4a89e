/*
 * Reaches a server through successive levels of SOCKS5 proxies, moving on to other proxies when
 * one fails. `Socks5NetConnector::connect` wraps the caller's callback and posts a launch to the
 * event manager, where a `ConnectionAttempt` is created and started. The attempt opens a TCP
 * connection to a level 0 proxy and then negotiates over that same socket level by level, until
 * the last level is asked for the server itself. `d_indices` holds the proxy in use at each level;
 * a failure advances it and starts over with a new socket. An attempt finishes through
 * `terminate`, which hands the socket over on success and gives it back to the factory otherwise.
 */
#include "groups/api/connectors/socks5netconnector.h"

// The socket options set on every socket of an attempt are named by the
// system's own constants.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/logging/log.h"
#include "foundation/logging/severity.h"
#include "foundation/socket/resolveutil.h"
#include "foundation/threads/mutex.h"
#include "foundation/time/systemtime.h"

namespace qvlink::api {

namespace {

using TimerHandle = foundation::TimerEventManager::TimerHandle;

// The C library's text for `error`.
std::string errorText(int error)
{
    char buffer[128];
    // The GNU form returns the text, which may or may not be in `buffer`.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return text ? text : "";
}

// Turns a duration into the expiry time that `registerTimer` takes: 30 seconds becomes the current
// time plus 30 seconds. Call it right before registering, since the clock is read here.
foundation::TimeInterval plus(const foundation::TimeInterval& interval)
{
    foundation::TimeInterval time = foundation::CurrentTime::now();
    time.addInterval(interval.seconds(), interval.nanoseconds());
    return time;
}

}  // namespace

// The settings that attempts have in common. Each attempt holds this by shared pointer, so an
// attempt can finish after the `NetworkConnector` that made it is gone. The event manager is a
// bare pointer and must outlive them all.
struct NetworkConnector::Connector {
    // Zero or below means that sockets are not bound to a source port range.
    int d_minSourcePort;
    int d_maxSourcePort;
    foundation::ProxyNetwork d_proxies;
    std::shared_ptr<foundation::StreamSocketFactory> d_socketFactory;
    foundation::TcpTimerEventManager* d_eventManager_p;
    foundation::Allocator* d_allocator_p;

    Connector(const foundation::ProxyNetwork& proxies,
              const std::shared_ptr<foundation::StreamSocketFactory>& socketFactory,
              foundation::TcpTimerEventManager* eventManager, int minSourcePort, int maxSourcePort,
              foundation::Allocator* allocator)
    : d_minSourcePort(minSourcePort)
    , d_maxSourcePort(maxSourcePort)
    , d_proxies(proxies, allocator)
    , d_socketFactory(socketFactory)
    , d_eventManager_p(eventManager)
    , d_allocator_p(allocator)
    {
    }

    int numLevels() const { return d_proxies.numLevels(); }
    // A level past the end has no proxies. An empty proxy network therefore answers 0 for level 0
    // instead of reading a level that does not exist.
    int numProxies(int level) const
    {
        return level < d_proxies.numLevels() ? d_proxies.numProxies(level) : 0;
    }
    // Makes no range check of its own: `level` and `index` must be valid, which the attempt
    // ensures by comparing its indices with `numProxies` first.
    const foundation::ProxyEntry& entry(int level, unsigned index) const
    {
        return d_proxies.level(level)[index];
    }
};

// One try at reaching one server. The registered functions hold the attempt by shared pointer, so
// it lives as long as an event, a timer or a negotiation can still call it. The proxy time-out
// applies afresh to each step, while the total time-out covers everything: with 10 seconds per
// proxy and two levels, the TCP connect and each of the two negotiations may take up to 10
// seconds.
class NetworkConnector::ConnectionAttempt {
  public:
    using Pointer = std::shared_ptr<ConnectionAttempt>;

    // Starts with index 0 at each level, that is, with the first proxy of each. The number of
    // levels is fixed here for the life of the attempt.
    ConnectionAttempt(const AttemptCallback& callback, const foundation::TimeInterval& proxyTimeout,
                      const foundation::TimeInterval& totalTimeout,
                      const foundation::Endpoint& server,
                      const std::shared_ptr<Connector>& connector)
    : d_callback(callback)
    , d_proxyTimeout(proxyTimeout)
    , d_totalTimeout(totalTimeout)
    , d_server(server, connector->d_allocator_p)
    , d_connector(connector)
    , d_indices(static_cast<std::size_t>(connector->numLevels()), 0u,
                foundation::StlAllocator<unsigned>(connector->d_allocator_p))
    , d_negotiator(connector->d_eventManager_p, connector->d_allocator_p)
    {
    }

    ConnectionAttempt(const ConnectionAttempt&) = delete;
    ConnectionAttempt& operator=(const ConnectionAttempt&) = delete;

    static void launch(const Pointer& self, const Negotiator::LogCallback& logCallback);

  private:
    static void connectFirstLevel(const Pointer& self);
    static void onFirstLevelConnected(const Pointer& self, bool timedOut);
    static void negotiateAtLevel(const Pointer& self);
    static void onNegotiated(const Pointer& self, int status, const DetailedStatus& detail);
    static void onTotalTimeout(const Pointer& self);
    static void terminate(const Pointer& self, int status, const DetailedStatus& detail);

    // A configured socket, or null with `*errorText` set.
    foundation::StreamSocket* allocateSocket(std::string* errorText);

    // Under d_mutex: removes the socket's events and gives it back.
    void releaseSocket();

    void log(int severity, const std::string& text) const
    {
        if (d_logCallback) {
            d_logCallback(severity, text);
        }
    }

    bool isTerminated() const { return d_terminated.load() != 0; }

    AttemptCallback d_callback;  // taken out when the attempt ends
    // Used for the TCP connect to a first-level proxy and passed on to each negotiation; zero
    // means no limit.
    foundation::TimeInterval d_proxyTimeout;
    foundation::TimeInterval d_totalTimeout;
    foundation::Endpoint d_server;
    std::shared_ptr<Connector> d_connector;
    TimerHandle d_totalTimer = foundation::TimerEventManager::k_NULL_TIMER;
    TimerHandle d_proxyTimer = foundation::TimerEventManager::k_NULL_TIMER;  // under d_mutex
    // Goes from 0 to 1 once, in `terminate`. Handlers that arrive later test it and return.
    std::atomic<int> d_terminated{0};
    // The level of the proxy now being negotiated with; it is meaningful once the first-level TCP
    // connect has succeeded.
    int d_level = 0;
    // The position of the current proxy at each level. The values 1, 0, 2 mean the second proxy of
    // level 0, the first of level 1 and the third of level 2.
    std::vector<unsigned, foundation::StlAllocator<unsigned>> d_indices;
    // Belongs to the attempt from `allocateSocket` until `releaseSocket` gives it back or
    // `terminate` passes it to the callback. Null means there is no socket to clean up.
    foundation::StreamSocket* d_socket_p = nullptr;  // under d_mutex
    foundation::Mutex d_mutex;
    Negotiator d_negotiator;
    // Kept so that `terminate` can abort a negotiation that is still running.
    std::shared_ptr<Negotiator_Negotiation> d_negotiation;  // under d_mutex
    Negotiator::LogCallback d_logCallback;
};

void NetworkConnector::ConnectionAttempt::launch(const Pointer& self,
                                                 const Negotiator::LogCallback& logCallback)
{
    self->d_logCallback = logCallback;
    const Connector& connector = *self->d_connector;
    // Level 0 is left out because `connectFirstLevel` handles an empty first level itself. The
    // deeper levels must be checked up front: `negotiateAtLevel` reads the next level's entry
    // without asking whether there is one.
    for (int level = 1; level < connector.numLevels(); ++level) {
        if (connector.numProxies(level) == 0) {
            terminate(self, ConnectionStatus::FAILURE,
                      DetailedStatus("Proxy level " + std::to_string(level) +
                                     " has no proxies."));
            return;
        }
    }
    // Registered before the first connect, so that the limit also covers failures and retries at
    // the first level. A zero total time-out sets no timer.
    if (self->d_totalTimeout != foundation::TimeInterval()) {
        const Pointer held = self;
        self->d_totalTimer = connector.d_eventManager_p->registerTimer(
            plus(self->d_totalTimeout), [held] { onTotalTimeout(held); });
    }
    connectFirstLevel(self);
}

// Tries first-level proxies from `d_indices[0]` onwards and returns as soon as one connect is
// under way or done; `onFirstLevelConnected` takes over from there. Only failures known at once,
// such as a name that does not resolve or a refused socket option, are handled by this loop.
void NetworkConnector::ConnectionAttempt::connectFirstLevel(const Pointer& self)
{
    const Connector& connector = *self->d_connector;
    const unsigned numFirst = static_cast<unsigned>(connector.numProxies(0));
    DetailedStatus detail("TCP connect to first-level proxy.");
    // True for a network without levels and for an empty first level, so the loop below starts
    // with a valid index.
    if (self->d_indices.empty() || self->d_indices[0] >= numFirst) {
        terminate(self, ConnectionStatus::FAILURE, detail);
        return;
    }
    for (;;) {
        const unsigned index = self->d_indices[0];
        const foundation::Endpoint& proxy = connector.entry(0, index).address();
        {
            std::ostringstream text;
            text << "Try TCP connect to proximate proxy (level 0) " << index << " at address "
                 << proxy;
            self->log(5, text.str());
        }
        foundation::IPv4Address address;
        // A host given as a numeric address is used directly; the resolver is asked only when that
        // parse fails. The lookup runs in line, so the calling thread waits for it.
        bool resolved = address.setIpAddress(proxy.hostname().c_str());
        if (!resolved) {
            int errorCode = 0;
            resolved =
                foundation::ResolveUtil::getAddress(&address, proxy.hostname().c_str(),
                                                    &errorCode) == 0;
            if (!resolved) {
                detail = DetailedStatus("Unable to resolve " + std::string(proxy.hostname()) +
                                        ", error code " + std::to_string(errorCode));
            }
        }
        if (resolved) {
            address.setPortNumber(proxy.port());
            // Held until the events and the timer are registered and their results stored, so that
            // `onFirstLevelConnected`, which takes the same lock, sees a complete state.
            foundation::LockGuard guard(&self->d_mutex);
            std::string errorText;
            self->d_socket_p = self->allocateSocket(&errorText);
            if (!self->d_socket_p) {
                detail = DetailedStatus(errorText);
            }
            else {
                const Pointer held = self;
                int rc = self->d_socket_p->connect(address);
                // The connect finished at once, so no CONNECT event is waited for. The handler is
                // posted rather than called, because it locks `d_mutex`, which is still held here.
                if (rc == 0) {
                    self->d_proxyTimer = foundation::TimerEventManager::k_NULL_TIMER;
                    rc = connector.d_eventManager_p->execute(
                        [held] { onFirstLevelConnected(held, false); });
                    if (rc == 0) {
                        return;
                    }
                }
                else if (rc == foundation::SocketStatus::e_ERROR_WOULDBLOCK) {
                    rc = connector.d_eventManager_p->registerSocketEvent(
                        self->d_socket_p->handle(), foundation::SocketEventType::CONNECT,
                        [held] { onFirstLevelConnected(held, false); });
                    if (rc == 0) {
                        if (self->d_proxyTimeout != foundation::TimeInterval()) {
                            self->d_proxyTimer = connector.d_eventManager_p->registerTimer(
                                plus(self->d_proxyTimeout),
                                [held] { onFirstLevelConnected(held, true); });
                        }
                        return;
                    }
                }
                // The connect failed, or its outcome could not be waited
                // for.
                detail = DetailedStatus("Unable to connect: " + std::to_string(rc), proxy);
                // The socket is given back before the next proxy is tried, since each try
                // allocates its own and would overwrite the pointer.
                self->releaseSocket();
            }
        }
        // Moves to the next first-level proxy. With three proxies, a failure at index 2 makes the
        // index 3, and the attempt ends with the detail of that last failure. The lock has been
        // released by now, which `terminate` needs because it takes it again.
        if (++self->d_indices[0] >= numFirst) {
            terminate(self, ConnectionStatus::FAILURE, detail);
            return;
        }
    }
}

// Entered from the CONNECT event, from the posted call after an immediate connect, or with
// `timedOut` true from the proxy timer. It settles the result and cleans up under the lock, then
// takes the next step without it.
void NetworkConnector::ConnectionAttempt::onFirstLevelConnected(const Pointer& self,
                                                                bool timedOut)
{
    if (self->isTerminated()) {
        return;
    }
    const Connector& connector = *self->d_connector;
    const unsigned index = self->d_indices[0];
    // 0 is connected, -1 timed out, -2 the connect failed and -3 there was no socket any more.
    // These numbers appear in the log and in the final error text.
    int result = 0;
    int error = 0;
    {
        foundation::LockGuard guard(&self->d_mutex);
        const TimerHandle timer = self->d_proxyTimer;
        self->d_proxyTimer = foundation::TimerEventManager::k_NULL_TIMER;
        // If the timer itself brought us here it has already fired, and only its stored handle
        // needs clearing.
        if (!timedOut && foundation::TimerEventManager::isTimer(timer)) {
            connector.d_eventManager_p->deregisterTimer(timer);
        }
        if (!self->d_socket_p) {
            result = -3;
        }
        else {
            // On each path the CONNECT registration has to go first: the handle is about to be
            // closed with its socket, or to be given READ handlers by the negotiator.
            connector.d_eventManager_p->deregisterSocket(self->d_socket_p->handle());
            if (timedOut) {
                result = -1;
                // The socket has no error of its own to report for a time-out, so one is supplied
                // for the log and for `errorText`.
                error = ETIMEDOUT;
            }
            else if (self->d_socket_p->checkConnected() != 0) {
                result = -2;
                // Why the connect failed: the socket's pending error.
                self->d_socket_p->getOption(&error, SOL_SOCKET, SO_ERROR);
            }
            if (result != 0) {
                self->releaseSocket();
            }
        }
    }
    self->log(5, "TCP connect to proximate proxy (level 0) concluded with result " +
                     std::to_string(result) + " errno=" + std::to_string(error));
    if (result == 0) {
        self->d_level = 0;
        negotiateAtLevel(self);
    }
    else if (index + 1 < static_cast<unsigned>(connector.numProxies(0))) {
        ++self->d_indices[0];
        connectFirstLevel(self);
    }
    else {
        terminate(self, ConnectionStatus::FAILURE,
                  DetailedStatus("Unable to connect to any proximate proxies, last error " +
                                     std::to_string(result) + ", errno " + std::to_string(error) +
                                     ": " + errorText(error),
                                 connector.entry(0, index).address()));
    }
}

// Asks the proxy at `d_level` to connect one step further. With three levels, the level 0 proxy is
// asked for the level 1 proxy, that one for the level 2 proxy, and the level 2 proxy for the
// server. The requests all use the one socket, each travelling through the tunnel that the
// previous levels opened.
void NetworkConnector::ConnectionAttempt::negotiateAtLevel(const Pointer& self)
{
    const Connector& connector = *self->d_connector;
    const int level = self->d_level;
    const unsigned index = self->d_indices[static_cast<std::size_t>(level)];
    const foundation::ProxyEntry& proxy = connector.entry(level, index);
    const foundation::Endpoint& destination =
        level + 1 == connector.numLevels()
            ? self->d_server
            : connector.entry(level + 1, self->d_indices[static_cast<std::size_t>(level + 1)])
                  .address();
    {
        std::ostringstream text;
        text << "negotiate with proxy " << index << " at level " << level << " to connect to "
             << destination;
        self->log(5, text.str());
    }
    // Stays -1 when the socket is already gone, so that case is reported below just like a
    // negotiation that would not start.
    int rc = -1;
    {
        // `launchNegotiation` may run under this lock because a failed launch does not call the
        // callback; `onNegotiated` would otherwise try to lock `d_mutex` again from inside this
        // block. The lock also keeps `terminate` from missing a negotiation that is just being
        // created.
        foundation::LockGuard guard(&self->d_mutex);
        if (self->d_socket_p) {
            const Pointer held = self;
            const Negotiator::Callback callback = [held](int status,
                                                         const DetailedStatus& detail) {
                onNegotiated(held, status, detail);
            };
            if (!proxy.credentials().username().empty()) {
                self->d_negotiation = self->d_negotiator.createNegotiation(
                    self->d_socket_p, destination, proxy.credentials(), callback,
                    self->d_proxyTimeout);
            }
            else {
                self->d_negotiation = self->d_negotiator.createNegotiation(
                    self->d_socket_p, destination, callback, self->d_proxyTimeout);
            }
            rc = self->d_negotiator.launchNegotiation(self->d_negotiation, self->d_logCallback);
            if (rc != 0) {
                self->d_negotiation.reset();
            }
        }
    }
    // Reported only after the lock is released, since `onNegotiated` takes it. From there a failed
    // start follows the same retry path as a refusal by the proxy.
    if (rc != 0) {
        onNegotiated(self, NegotiationStatus::FAILURE,
                     DetailedStatus("Unable to negotiate.", proxy.address()));
    }
}

// Decides what follows a negotiation: finish, go one level deeper, or fall back to another proxy.
// It runs as the negotiator's callback, or directly from `negotiateAtLevel` when the launch
// failed.
void NetworkConnector::ConnectionAttempt::onNegotiated(const Pointer& self, int status,
                                                       const DetailedStatus& detail)
{
    if (self->isTerminated()) {
        return;
    }
    {
        foundation::LockGuard guard(&self->d_mutex);
        // The negotiation is over; dropping it here keeps `terminate` from aborting it and leaves
        // the member free for the next level.
        self->d_negotiation.reset();
    }
    const Connector& connector = *self->d_connector;
    const int level = self->d_level;
    self->log(5, "negotiation with proxy at level " + std::to_string(level) +
                     " concluded with result " + std::to_string(status) + ": " +
                     detail.printed());
    if (status == NegotiationStatus::SUCCESS) {
        // The last level was asked for the server itself, so its success means that the whole path
        // is open.
        if (level + 1 == connector.numLevels()) {
            terminate(self, ConnectionStatus::SUCCESS, DetailedStatus("Success"));
            return;
        }
        self->d_level = level + 1;
        // The index at `level + 1` stays as it is, because the tunnel now ends at exactly that
        // proxy. The levels beyond it start again at their first proxy: after success at level 0
        // of three, index 1 is kept and index 2 becomes 0.
        for (std::size_t j = static_cast<std::size_t>(level) + 2; j < self->d_indices.size();
             ++j) {
            self->d_indices[j] = 0;
        }
        negotiateAtLevel(self);
        return;
    }
    // Copied before the loop below moves the indices, so that the final error still names the
    // proxy whose negotiation failed.
    const foundation::Endpoint failing(
        connector.entry(level, self->d_indices[static_cast<std::size_t>(level)]).address());
    // Works like a counter with carry: the failing level moves to its next proxy, and if it has
    // none left, the level before it moves instead. With two proxies at both levels and indices 0,
    // 1, a failure at level 1 makes its index 2, which is out of range; level 0 then goes to 1 and
    // level 1 back to 0, giving 1, 0.
    for (int i = level; i >= 0; --i) {
        const std::size_t at = static_cast<std::size_t>(i);
        if (++self->d_indices[at] < static_cast<unsigned>(connector.numProxies(i))) {
            // Besides restarting the deeper levels, this brings indices that the carry pushed out
            // of range back to a valid value before they are used again.
            for (std::size_t j = at + 1; j < self->d_indices.size(); ++j) {
                self->d_indices[j] = 0;
            }
            {
                // The old socket is tied to the path that failed, so it is given back and the new
                // path starts from a fresh TCP connect. The lock ends with this block because
                // `connectFirstLevel` takes it itself.
                foundation::LockGuard guard(&self->d_mutex);
                self->releaseSocket();
            }
            self->d_level = i;
            connectFirstLevel(self);
            return;
        }
    }
    // No level has a proxy left to move to. The text comes from the last negotiation, joined with
    // the address of the proxy it was held with.
    terminate(self, ConnectionStatus::FAILURE, DetailedStatus(detail.description(), failing));
}

void NetworkConnector::ConnectionAttempt::onTotalTimeout(const Pointer& self)
{
    // The separate status lets the caller tell this limit from other failures, and tells
    // `terminate` that the total timer has fired and must not be deregistered.
    terminate(self, ConnectionStatus::TIMED_OUT, DetailedStatus("Connection attempt timed out."));
}

// Ends the attempt once and reports through its callback. Call it without `d_mutex` held, since it
// takes that lock several times.
void NetworkConnector::ConnectionAttempt::terminate(const Pointer& self, int status,
                                                    const DetailedStatus& detail)
{
    // The first caller wins. A total time-out may come while a negotiation is finishing, and the
    // later of the two returns here without a second report.
    int expected = 0;
    if (!self->d_terminated.compare_exchange_strong(expected, 1)) {
        return;
    }
    // Hold the attempt: removing its events and timers destroys the
    // functions that hold it.
    const Pointer held = self;
    const Connector& connector = *held->d_connector;
    // Taken out under the lock but aborted after it is released, so the abort's own clean-up runs
    // without this attempt's lock. The abort suppresses the negotiation's callback, so
    // `onNegotiated` is not entered from here.
    std::shared_ptr<Negotiator_Negotiation> negotiation;
    {
        foundation::LockGuard guard(&held->d_mutex);
        negotiation.swap(held->d_negotiation);
    }
    if (negotiation) {
        held->d_negotiator.abortNegotiation(negotiation);
    }
    if (foundation::TimerEventManager::isTimer(held->d_totalTimer) &&
        status != ConnectionStatus::TIMED_OUT) {
        connector.d_eventManager_p->deregisterTimer(held->d_totalTimer);
    }
    held->d_totalTimer = foundation::TimerEventManager::k_NULL_TIMER;

    // Moved out of the attempt, so that what the caller's function captured is released when this
    // call returns, even if something still holds the attempt.
    AttemptCallback callback;
    callback.swap(held->d_callback);
    foundation::StreamSocketFactory* const factory = connector.d_socketFactory.get();
    if (status == ConnectionStatus::SUCCESS) {
        foundation::LockGuard guard(&held->d_mutex);
        // Ownership passes to the callback. Clearing the member means that no later
        // `releaseSocket` can give the same socket back to the factory.
        foundation::StreamSocket* const socket = held->d_socket_p;
        held->d_socket_p = nullptr;
        callback(status, socket, factory, detail);
        return;
    }
    {
        // On failure or time-out a TCP connect may still be pending, so its timer and its socket
        // are both removed before the caller hears of the outcome. The callback then gets a null
        // socket.
        foundation::LockGuard guard(&held->d_mutex);
        if (foundation::TimerEventManager::isTimer(held->d_proxyTimer)) {
            connector.d_eventManager_p->deregisterTimer(held->d_proxyTimer);
        }
        held->d_proxyTimer = foundation::TimerEventManager::k_NULL_TIMER;
        held->releaseSocket();
    }
    callback(status, nullptr, factory, detail);
}

// The events are removed first, because the handle is read from the socket object and must not be
// used after `deallocate`. A null socket is accepted, and clearing the pointer makes a second call
// do nothing.
void NetworkConnector::ConnectionAttempt::releaseSocket()
{
    if (d_socket_p) {
        d_connector->d_eventManager_p->deregisterSocket(d_socket_p->handle());
        d_connector->d_socketFactory->deallocate(d_socket_p);
        d_socket_p = nullptr;
    }
}

// The caller owns the result. When an option cannot be set, the socket goes back to the factory
// here, so a null result leaves nothing to release.
foundation::StreamSocket* NetworkConnector::ConnectionAttempt::allocateSocket(
    std::string* errorText)
{
    const Connector& connector = *d_connector;
    foundation::StreamSocket* socket = connector.d_socketFactory->allocate();
    if (!socket) {
        *errorText = "Unable to allocate a socket.";
        return nullptr;
    }
    const int minPort = connector.d_minSourcePort;
    const int maxPort = connector.d_maxSourcePort;
    // Both ends of the range are included: 5000 to 5002 tries 5000, 5001 and 5002, and the first
    // port that binds is kept. If none binds, or the maximum is below the minimum, the socket is
    // still used and the system picks the port; only a warning is logged.
    if (minPort > 0) {
        bool bound = false;
        for (int port = minPort; port <= maxPort && !bound; ++port) {
            if (socket->bind(foundation::IPv4Address(std::uint32_t(0), port)) == 0) {
                bound = true;
                log(5, "requested source range " + std::to_string(minPort) + ".." +
                           std::to_string(maxPort) + ", bound source port " +
                           std::to_string(port));
            }
        }
        if (!bound) {
            log(3, "Unable to bind source address to a port between " + std::to_string(minPort) +
                       " and " + std::to_string(maxPort) + ", will use a system-assigned port");
        }
    }
    // Names the first step that failed and doubles as the failure flag; the steps after it are
    // skipped.
    const char* failure = nullptr;
    // Non-blocking mode is what lets `connect` return at once with a would-block status. Otherwise
    // one slow proxy would hold up the thread that starts the attempt.
    if (socket->setBlockingMode(foundation::BlockingMode::NONBLOCKING) != 0) {
        failure = "Unable to set socket mode to non-blocking.";
    }
    else if (socket->setLinger(foundation::SocketLinger{1, 0}) != 0) {
        failure = "Unable to set linger option.";
    }
    else if (socket->setOption(SOL_SOCKET, SO_KEEPALIVE, 1) != 0) {
        failure = "Unable to set KEEPALIVE option.";
    }
    else if (socket->setOption(IPPROTO_TCP, TCP_NODELAY, 1) != 0) {
        failure = "Unable to set TCPNODELAY option.";
    }
    if (failure) {
        *errorText = failure;
        connector.d_socketFactory->deallocate(socket);
        return nullptr;
    }
    return socket;
}

// ----------------------------------------------------------------------------
// NetworkConnector

NetworkConnector::NetworkConnector(
    const foundation::ProxyNetwork& proxies,
    const std::shared_ptr<foundation::StreamSocketFactory>& socketFactory,
    foundation::TcpTimerEventManager* eventManager, int minSourcePort, int maxSourcePort,
    foundation::Allocator* allocator)
{
    // The allocator is chosen once, and the same one then serves the shared settings, the proxy
    // list and later the attempts.
    foundation::Allocator* const chosen = foundation::AllocatorDefaults::choose(allocator);
    d_connector = std::allocate_shared<Connector>(foundation::StlAllocator<Connector>(chosen),
                                                  proxies, socketFactory, eventManager,
                                                  minSourcePort, maxSourcePort, chosen);
}

// Only builds the attempt; no timer, socket or event exists until `launchAttempt`. The attempt
// shares the settings, so it does not depend on this object staying alive.
std::shared_ptr<NetworkConnector::ConnectionAttempt> NetworkConnector::createAttempt(
    const AttemptCallback& callback, const foundation::TimeInterval& proxyTimeout,
    const foundation::TimeInterval& totalTimeout, const foundation::Endpoint& server) const
{
    return std::allocate_shared<ConnectionAttempt>(
        foundation::StlAllocator<ConnectionAttempt>(d_connector->d_allocator_p), callback,
        proxyTimeout, totalTimeout, server, d_connector);
}

void NetworkConnector::launchAttempt(const std::shared_ptr<ConnectionAttempt>& attempt,
                                     const Negotiator::LogCallback& logCallback) const
{
    ConnectionAttempt::launch(attempt, logCallback);
}

const foundation::ProxyNetwork& NetworkConnector::proxies() const
{
    // The reference is valid as long as a connector or an attempt still shares these settings.
    return d_connector->d_proxies;
}

// ----------------------------------------------------------------------------
// Socks5NetConnector

struct Socks5NetConnector::LastError {
    foundation::Mutex d_mutex;
    std::string d_text;  // under d_mutex
};

namespace {

// The attempt's log lines, under "varlo_socks5netconnector.logger".
void logToCategory(int severity, const std::string& text, const foundation::Endpoint& server)
{
    QV_LOG_SET_CATEGORY("varlo_socks5netconnector.logger");
    // Indexed by severity minus one: severity 5, used for the progress lines, picks the debug
    // entry at index 4, and 3 picks the warning entry at index 2.
    static const int k_LEVELS[] = {
        foundation::Severity::e_FATAL, foundation::Severity::e_ERROR,
        foundation::Severity::e_WARN,  foundation::Severity::e_INFO,
        foundation::Severity::e_DEBUG, foundation::Severity::e_TRACE,
    };
    // Guards the table index; a severity outside 1 to 6 drops the line.
    if (severity < 1 || severity > 6) {
        return;
    }
    QV_LOG_STREAM(k_LEVELS[severity - 1]) << "connecting to " << server << ": " << text;
}

}  // namespace

// The same socket factory serves the network connector, which allocates from it, and the
// completion in `connect`, which gives successful sockets back to it.
Socks5NetConnector::Socks5NetConnector(const foundation::ProxyNetwork& proxies,
                                       foundation::TcpTimerEventManager* eventManager,
                                       const ConnectorConfiguration& configuration,
                                       foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_eventManager_p(eventManager)
, d_socketFactory(std::allocate_shared<foundation::InetStreamSocketFactory>(
      foundation::StlAllocator<foundation::InetStreamSocketFactory>(d_allocator_p),
      d_allocator_p))
, d_networkConnector(proxies, d_socketFactory, eventManager,
                     configuration.socks5().minSourcePort(), configuration.socks5().maxSourcePort(),
                     d_allocator_p)
, d_proxyTimeoutSeconds(configuration.socks5().proxyTimeoutSeconds())
, d_totalTimeoutSeconds(configuration.socks5().totalTimeoutSeconds())
, d_lastError(std::allocate_shared<LastError>(foundation::StlAllocator<LastError>(d_allocator_p)))
{
}

Socks5NetConnector::~Socks5NetConnector() = default;

void Socks5NetConnector::connect(const ConnectCallback& callback, std::string_view host, int port)
{
    connect(callback, foundation::Endpoint(host, port, d_allocator_p));
}

void Socks5NetConnector::connect(const ConnectCallback& callback,
                                 const foundation::IPv4Address& address)
{
    // The address travels on as numeric text in the host name field, so the three overloads share
    // one path.
    char text[foundation::IPv4Address::k_MAX_IP_TEXT];
    address.formatIpAddress(text);
    connect(callback, foundation::Endpoint(text, address.portNumber(), d_allocator_p));
}

void Socks5NetConnector::connect(const ConnectCallback& callback,
                                 const foundation::Endpoint& server)
{
    // Shared copies for the completion, which may run long after this call and must not reach back
    // into `this`.
    const std::shared_ptr<LastError> lastError = d_lastError;
    const std::shared_ptr<foundation::InetStreamSocketFactory> factory = d_socketFactory;
    // Ignores the factory argument and uses the captured factory, which is why the direct call at
    // the end of this function can pass null for it.
    const NetworkConnector::AttemptCallback completion =
        [callback, lastError, factory](int status, foundation::StreamSocket* socket,
                                       foundation::StreamSocketFactory*,
                                       const DetailedStatus& detail) {
            QV_LOG_SET_CATEGORY("SOCKS5 Connect Status");
            if (status != ConnectionStatus::SUCCESS) {
                const std::string printed = detail.printed();
                {
                    // The text is stored before the callback runs, so `errorName` called from
                    // inside the callback already finds this failure.
                    foundation::LockGuard guard(&lastError->d_mutex);
                    lastError->d_text = printed;
                }
                QV_LOG_DEBUG << "connect error " << status << " (" << printed << ")";
                // Only the total time-out arrives as TIMED_OUT. Running out of time on single
                // proxies ends as FAILED, once no other proxy is left to try.
                callback(status == ConnectionStatus::TIMED_OUT ? ConnectStatus::TIMED_OUT
                                                               : ConnectStatus::FAILED,
                         0, 0);
                return;
            }
            QV_LOG_DEBUG << "Connected through proxy";
            // The handle must be read before the socket object goes back to the factory. The
            // caller receives the bare handle and is responsible for it from then on.
            const foundation::SocketHandle handle = socket->handle();
            factory->deallocate(socket, false);
            callback(ConnectStatus::CONNECTED, 0, handle);
        };
    // A copy for the posted function, so that the launch does not depend on this object still
    // being there when it runs.
    const NetworkConnector network = d_networkConnector;
    // 0 or below: no time-out.
    const foundation::TimeInterval proxyTimeout(d_proxyTimeoutSeconds > 0 ? d_proxyTimeoutSeconds
                                                                          : 0,
                                                0);
    const foundation::TimeInterval totalTimeout(d_totalTimeoutSeconds > 0 ? d_totalTimeoutSeconds
                                                                          : 0,
                                                0);
    // `server` is the caller's reference and may be gone by the time the posted function runs.
    const foundation::Endpoint destination(server, d_allocator_p);
    // The launch, name resolution included, runs on the dispatcher thread:
    // outcomes arrive inside `connect` only when the event manager refuses
    // the launch.
    const int rc =
        d_eventManager_p->execute([network, completion, proxyTimeout, totalTimeout, destination] {
            const std::shared_ptr<NetworkConnector::ConnectionAttempt> attempt =
                network.createAttempt(completion, proxyTimeout, totalTimeout, destination);
            // The log function carries its own copy of the destination, so lines from attempts
            // running at the same time can be told apart.
            network.launchAttempt(attempt, [destination](int severity, const std::string& text) {
                logToCategory(severity, text, destination);
            });
        });
    if (rc != 0) {
        // The event manager dropped the launch and nothing will run it: the
        // attempt fails here, the one place left to report it.
        completion(ConnectionStatus::FAILURE, nullptr, nullptr,
                   DetailedStatus("Unable to start the connection attempt, event manager result " +
                                  std::to_string(rc)));
    }
}

// The error number is ignored: the result is the text of the latest failure of any connect made
// through this object. It is copied under the lock into a string of the calling thread, so the
// pointer stays valid until that thread calls this function again, on this or another connector,
// even if a new failure is stored meanwhile.
const char* Socks5NetConnector::errorName(int) const
{
    thread_local std::string t_text;
    foundation::LockGuard guard(&d_lastError->d_mutex);
    t_text = d_lastError->d_text;
    return t_text.c_str();
}

}  // namespace qvlink::api
