/*
 * Keeps the list of platform connections and routes each call to one of them by platform id or
 * connection context. An id is an index into that list, which grows until the destructor clears
 * it, so ids stay valid. `d_mutex` guards the list, the default platform and the started flag.
 * Calls that start, stop, send or cancel copy a shared pointer under the mutex and work on it
 * after release, while the short queries run with the mutex held. `start` must succeed before
 * `startConnection` is accepted, and `stop` closes that gate again before it stops the
 * connections. The factory at the end wires a proxy to its dispatcher and TCP transport manager.
 */
#include "src/platform/platformproxyimpl.h"

#include "foundation/logging/logmessage.h"
#include "src/common/errorutil.h"
#include "src/common/logattributes.h"

namespace qvlink {

namespace {

// Logs `text` with the context at INFO and stores it as the last error.
void badContext(foundation::ComponentCategoryHolder& holder, const char* text,
                const ConnectionContext& context)
{
    QV_LOG_SET_HOLDER(holder);
    foundation::LogMessage message;
    message << text << connectionContextAttribute(context);
    QV_LOG_INFO << message;
    ErrorUtil::setError(QVLINK_ERROR_IO_ERROR, text);
}

}  // namespace

PlatformProxyImpl::PlatformProxyImpl(
    const PlatformProxySettings& settings, const std::vector<PlatformAddress>& addresses,
    const PlatformConnection::MessageCallback& messageCallback,
    const std::shared_ptr<ApiTimerEventScheduler>& scheduler,
    const std::shared_ptr<PlatformTransportManager>& transportManager,
    const std::shared_ptr<EventDispatcherInt>& dispatcher, int sessionInstance,
    foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_dispatcher(dispatcher)
, d_transportManager(transportManager)
, d_messageCallback(messageCallback)
, d_maxPendingRequests(settings.d_maxPendingRequests)
, d_sessionInstance(sessionInstance)
, d_logHolder("qvlink.session.platformproxyimpl", sessionInstance)
, d_scheduler(scheduler)
{
    // The index doubles as the platform id, so the order of `addresses` decides the ids: three
    // addresses become platforms 0, 1 and 2, and the first `addPlatform` then returns 3.
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        d_connections.push_back(makeConnection(static_cast<int>(i), addresses[i]));
    }
}

// The synchronous stop comes first, so that the connections are stopped before their references
// are dropped. They are dropped here, while `d_dispatcher` is still held, because each connection
// was given only a raw pointer to the dispatcher.
PlatformProxyImpl::~PlatformProxyImpl()
{
    stop(false);
    d_connections.clear();
}

// The connection shares ownership of its transport but gets the dispatcher as a raw pointer, so
// the dispatcher must outlive it; the proxy's own `d_dispatcher` reference provides for that. The
// new connection is not in the list yet: the caller appends it, at the index equal to
// `platformId`.
PlatformProxyImpl::ConnectionPtr PlatformProxyImpl::makeConnection(int platformId,
                                                                   const PlatformAddress& address)
{
    std::shared_ptr<PlatformTransport> transport;
    d_transportManager->createTransport(&transport, address, platformId);
    return std::make_shared<PlatformConnection>(platformId, transport, d_dispatcher.get(),
                                                d_maxPendingRequests, d_messageCallback,
                                                d_sessionInstance, d_scheduler, nullptr,
                                                d_allocator_p);
}

// Call with `d_mutex` held. The id -1 stands for the default platform and gives null while none is
// chosen. Other negative ids, such as the -2 of the invalid context, and ids past the end give
// null too. Only the platform is looked up; whether a context is still current is the concern of
// `findConnection`.
PlatformProxyImpl::ConnectionPtr PlatformProxyImpl::connectionOf(int platformId) const
{
    if (platformId == -1) {
        return d_default >= 0 ? d_connections[static_cast<std::size_t>(d_default)] : nullptr;
    }
    if (platformId < 0 || static_cast<std::size_t>(platformId) >= d_connections.size()) {
        return nullptr;
    }
    return d_connections[static_cast<std::size_t>(platformId)];
}

// Call with `d_mutex` held. The default context skips the comparison and takes whatever run the
// default platform has now. Any other context must equal the platform's current one in full: if
// platform 1 is now at (1, 4), then (1, 3) is logged as stale and gives null, so nothing meant for
// an ended run reaches its successor.
PlatformProxyImpl::ConnectionPtr PlatformProxyImpl::findConnection(const ConnectionContext& context)
{
    if (context.platformId() == -1 && context.number() == 0) {
        return connectionOf(-1);
    }
    ConnectionPtr candidate = connectionOf(context.platformId());
    if (!candidate) {
        return nullptr;
    }
    const ConnectionContext current = candidate->currentContext();
    if (current == context) {
        return candidate;
    }
    QV_LOG_SET_HOLDER(d_logHolder);
    QV_LOG_INFO << "ConnectionContext " << context << " is stale,"
                << " the current context for this platformId is " << current;
    return nullptr;
}

int PlatformProxyImpl::addPlatform(const PlatformAddress& address)
{
    foundation::LockGuard guard(&d_mutex);
    // The size before the append is the index the new connection will get. Reading it and
    // appending under one lock keeps two concurrent calls from returning the same id.
    const int id = static_cast<int>(d_connections.size());
    d_connections.push_back(makeConnection(id, address));
    return id;
}

int PlatformProxyImpl::start()
{
    foundation::LockGuard guard(&d_mutex);
    if (d_started) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, "PlatformProxy already started");
    }
    // A dispatcher that is already running is kept as it is; only an idle one is started. It comes
    // before the transport manager.
    if (!d_dispatcher->isStarted() && d_dispatcher->start() != 0) {
        d_transportManager->stop();
        return ErrorUtil::setError(QVLINK_ERROR_INTERNAL_ERROR, "Failed to start thread pool");
    }
    if (d_transportManager->start() != 0) {
        return ErrorUtil::setError(QVLINK_ERROR_INTERNAL_ERROR, "Failed to start transport");
    }
    // Set only after both parts started, so a failed start leaves `startConnection` refusing and
    // `start` itself can be called again.
    d_started = true;
    return 0;
}

int PlatformProxyImpl::startConnection(int platformId, const EventCallback& eventCallback,
                                       const foundation::TimeInterval& connectTimeout)
{
    ConnectionPtr connection;
    {
        foundation::LockGuard guard(&d_mutex);
        if (!d_started) {
            return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, "PlatformProxy not started");
        }
        // The range is checked directly, not through `connectionOf`, so -1 is an error here and
        // does not mean the default platform.
        if (platformId < 0 || static_cast<std::size_t>(platformId) >= d_connections.size()) {
            return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, "Bad PlatformId");
        }
        connection = d_connections[static_cast<std::size_t>(platformId)];
    }
    // Runs without `d_mutex`, so other threads can go on using the proxy while the connection
    // starts. The local shared pointer keeps the connection alive meanwhile.
    return connection->start(eventCallback, connectTimeout);
}

// An id outside the list, -1 included, is ignored silently.
void PlatformProxyImpl::stopConnection(int platformId, bool asynchronous)
{
    ConnectionPtr connection;
    {
        foundation::LockGuard guard(&d_mutex);
        if (platformId < 0 || static_cast<std::size_t>(platformId) >= d_connections.size()) {
            return;
        }
        connection = d_connections[static_cast<std::size_t>(platformId)];
    }
    // The mutex is released first: a synchronous stop may wait, and a thread it waits for could
    // itself be calling the proxy and need `d_mutex`.
    connection->stop(asynchronous);
}

// Does not ask whether the proxy was started, so it can be called repeatedly; the destructor calls
// it again after an owner's own stop. The result is 0 in each case.
int PlatformProxyImpl::stop(bool asynchronous)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    QV_LOG_DEBUG << "Stopping PlatformProxy";
    std::vector<ConnectionPtr> connections;
    {
        foundation::LockGuard guard(&d_mutex);
        // Cleared before any connection is stopped, so a `startConnection` that takes the mutex
        // from now on is refused. The list is copied so that the stops below run without the
        // mutex.
        d_started = false;
        connections = d_connections;
    }
    for (const ConnectionPtr& connection : connections) {
        connection->stop(asynchronous);
    }
    // An asynchronous stop leaves the transport manager running; a later synchronous stop, at the
    // latest the one in the destructor, stops it. The dispatcher is stopped in both cases, after
    // the connections that use it.
    if (!asynchronous) {
        d_transportManager->stop();
    }
    d_dispatcher->stop();
    return 0;
}

// An unknown or stale context clears the default, while the default context leaves the present
// choice as it is. Only the platform id is stored, so after that platform restarts, calls with the
// default context go to its new run.
void PlatformProxyImpl::setDefaultConnection(const ConnectionContext& context)
{
    foundation::LockGuard guard(&d_mutex);
    const ConnectionPtr connection = findConnection(context);
    d_default = connection ? connection->platformId() : -1;
}

// Shared by the two public send functions. Only the lookup needs `d_mutex`; the flush and the send
// run without it, so a slow write does not hold up other callers. The connection can go down in
// between, in which case the result is whatever the transport reports.
int PlatformProxyImpl::sendMessage(const api::MessageProlog& prolog,
                                   const foundation::Blob& payload,
                                   const ConnectionContext& context, bool flush)
{
    std::shared_ptr<PlatformTransport> transport;
    {
        foundation::LockGuard guard(&d_mutex);
        const ConnectionPtr connection = findConnection(context);
        if (connection) {
            transport = connection->transport();
        }
    }
    if (!transport) {
        badContext(d_logHolder,
                   flush ? "sendMessageSync failed: Bad ConnectionContext"
                         : "sendMessageAsync failed: Bad ConnectionContext",
                   context);
        return PlatformTransport::FAILURE;
    }
    // The flush precedes the send, so it concerns what was queued earlier and not this message.
    if (flush) {
        transport->flush();
    }
    return transport->sendMessage(prolog, payload);
}

int PlatformProxyImpl::sendMessageSync(const api::MessageProlog& prolog,
                                       const foundation::Blob& payload,
                                       const ConnectionContext& context)
{
    return sendMessage(prolog, payload, context, true);
}

int PlatformProxyImpl::sendMessageAsync(const api::MessageProlog& prolog,
                                        const foundation::Blob& payload,
                                        const ConnectionContext& context)
{
    return sendMessage(prolog, payload, context, false);
}

int PlatformProxyImpl::sendRequest(api::MessageProlog* prolog, const foundation::Blob& payload,
                                   const std::shared_ptr<const UserHandleImpl>& identity,
                                   const RequestCallback& callback, unsigned int* contextIdOut,
                                   const ConnectionContext& context)
{
    ConnectionPtr connection;
    {
        foundation::LockGuard guard(&d_mutex);
        connection = findConnection(context);
    }
    if (!connection) {
        badContext(d_logHolder, "sendRequest failed: Bad ConnectionContext", context);
        return QVLINK_ERROR_IO_ERROR;
    }
    // The options are set for the connection's current context, not for `context`, which may be
    // the default (-1, 0) and then names no actual platform. This must happen before the send,
    // because it changes `prolog`.
    if (identity) {
        identity->setAuthorizationOptions(prolog, connection->currentContext());
    }
    return connection->sendRequest(prolog, payload, callback, contextIdOut);
}

// The cancel goes only to the connection that `context` selects, so pass the context the request
// was sent with. Once that platform has a newer context, the old one is refused with an I/O error.
int PlatformProxyImpl::cancelRequest(unsigned int contextId, const ConnectionContext& context)
{
    ConnectionPtr connection;
    {
        foundation::LockGuard guard(&d_mutex);
        connection = findConnection(context);
    }
    if (!connection) {
        badContext(d_logHolder, "cancelRequest failed: Bad ConnectionContext", context);
        return QVLINK_ERROR_IO_ERROR;
    }
    return connection->cancelRequest(contextId);
}

int PlatformProxyImpl::setPlatformAddress(int platformId, const std::string& host,
                                          std::uint16_t port)
{
    foundation::LockGuard guard(&d_mutex);
    const ConnectionPtr connection = connectionOf(platformId);
    if (!connection) {
        return -1;
    }
    // The transport takes host and port as one text: "host1" and 8194 become "host1:8194". Its
    // result is passed on, so a refused address is reported to the caller.
    return connection->transport()->setAddress(host + ":" + std::to_string(port));
}

// The id -1 gives the current context of the default platform, or the invalid context when no
// default is set.
ConnectionContext PlatformProxyImpl::connectionContext(int platformId)
{
    foundation::LockGuard guard(&d_mutex);
    const ConnectionPtr connection = connectionOf(platformId);
    return connection ? connection->currentContext() : ConnectionContext::invalidContext();
}

// Looks at the platform id alone and ignores the context's number, so a connection that has ended
// or been restarted can still be described, for instance in a log message. An unknown platform
// gives an empty string.
std::string PlatformProxyImpl::endpointDescription(const ConnectionContext& context)
{
    foundation::LockGuard guard(&d_mutex);
    const ConnectionPtr connection = connectionOf(context.platformId());
    return connection ? connection->endpointDescription() : std::string();
}

std::string PlatformProxyImpl::pointOfPresenceId(std::string* out,
                                                 const ConnectionContext& context)
{
    std::string id;
    {
        foundation::LockGuard guard(&d_mutex);
        // As in `endpointDescription`, the number is not compared. A stale context therefore gets
        // the id held by the platform's present snapshot.
        const ConnectionPtr connection = connectionOf(context.platformId());
        if (connection) {
            id = connection->snapshot().d_pointOfPresenceId;
        }
    }
    if (out) {
        *out = id;
    }
    return id;
}

// An unknown platform gives 0, the same answer as one that never connected; an outdated context
// number makes no difference.
int PlatformProxyImpl::connectionKind(const ConnectionContext& context)
{
    foundation::LockGuard guard(&d_mutex);
    const ConnectionPtr connection = connectionOf(context.platformId());
    return connection ? connection->snapshot().d_connectionKind : 0;
}

// Unlike the id and kind queries above, this needs the current or the default context. For a stale
// one it returns -1 and leaves `value` untouched.
int PlatformProxyImpl::getProperty(std::string* value, const std::string& name,
                                   const ConnectionContext& context)
{
    foundation::LockGuard guard(&d_mutex);
    const ConnectionPtr connection = findConnection(context);
    return connection ? connection->transport()->getProperty(value, name) : -1;
}

bool PlatformProxyImpl::isConnected(const ConnectionContext& context)
{
    foundation::LockGuard guard(&d_mutex);
    // Looked up by platform only, because `findConnection` would write its stale-context log line
    // for what is a plain question here.
    const ConnectionPtr connection = connectionOf(context.platformId());
    if (!connection) {
        return false;
    }
    // The default context asks about the default connection; any other
    // context is connected only while it names its connection's current
    // run, so that a question about a run that has ended is answered no
    // after the connection has been restarted.
    return context == ConnectionContext::defaultContext() ? connection->isConnected()
                                                          : connection->isConnected(context);
}

std::vector<int> PlatformProxyImpl::platformIds(std::vector<int>* out)
{
    std::vector<int> ids;
    {
        foundation::LockGuard guard(&d_mutex);
        for (const ConnectionPtr& connection : d_connections) {
            ids.push_back(connection->platformId());
        }
    }
    if (out) {
        *out = ids;
    }
    return ids;
}

int PlatformProxyImpl::numPlatforms()
{
    foundation::LockGuard guard(&d_mutex);
    return static_cast<int>(d_connections.size());
}

// -1 for a context that selects no connection, with `status` left unchanged; otherwise the
// transport's own result.
int PlatformProxyImpl::getTlsStatus(TlsStatus* status, const ConnectionContext& context)
{
    foundation::LockGuard guard(&d_mutex);
    const ConnectionPtr connection = findConnection(context);
    return connection ? connection->transport()->getTlsStatus(status) : -1;
}

bool PlatformProxyImpl::isCompressed(const ConnectionContext& context)
{
    foundation::LockGuard guard(&d_mutex);
    const ConnectionPtr connection = findConnection(context);
    return connection && connection->transport()->isCompressed();
}

// Both numbers are taken under one lock, so the count cannot exceed the total even while another
// thread adds platforms.
int PlatformProxyImpl::numConnected(int* numPlatforms)
{
    foundation::LockGuard guard(&d_mutex);
    int count = 0;
    for (const ConnectionPtr& connection : d_connections) {
        count += connection->isConnected() ? 1 : 0;
    }
    if (numPlatforms) {
        *numPlatforms = static_cast<int>(d_connections.size());
    }
    return count;
}

// Looks at each platform's queue whether or not it is connected, and stops at the first that is
// not empty. The answer describes one moment only: a send on another thread can change it at once.
bool PlatformProxyImpl::hasPendingWrites()
{
    foundation::LockGuard guard(&d_mutex);
    for (const ConnectionPtr& connection : d_connections) {
        if (connection->transport()->writeQueueSize() > 0) {
            return true;
        }
    }
    return false;
}

PlatformProxyFactory::~PlatformProxyFactory() = default;

// The timeout is kept as an int, so larger unsigned values are capped first: 3000000000 becomes
// 2147483647 and not a negative number, while 5000 stays 5000.
PlatformProxyImplDefaultFactory::PlatformProxyImplDefaultFactory(std::uint32_t connectTimeoutMs)
: d_connectTimeoutMs(connectTimeoutMs >= 2147483647u ? 2147483647
                                                      : static_cast<int>(connectTimeoutMs))
{
}

// `result` must not be null. The proxy receives shared ownership of both the dispatcher and the
// transport manager, which keeps the dispatcher alive behind the raw pointer that the manager was
// given.
int PlatformProxyImplDefaultFactory::create(
    std::shared_ptr<PlatformProxy>* result, const PlatformProxySettings& settings,
    const std::vector<PlatformAddress>& addresses,
    const PlatformConnection::MessageCallback& messageCallback,
    const std::shared_ptr<foundation::BlobBufferFactory>& blobs,
    const std::shared_ptr<ApiTimerEventScheduler>& scheduler, int sessionInstance,
    const TlsOptionsImpl* tlsOptions, foundation::Allocator* allocator)
{
    QV_LOG_SET_CATEGORY("qvlink.PlatformProxyImplDefaultFactory");
    auto dispatcher = std::make_shared<EventDispatcherImpl>(allocator, 2);
    // The manager takes a single keep-alive setting, that of the first address, or the defaults
    // when there are no addresses.
    auto transportManager = std::make_shared<PlatformTransportTcpManager>(
        dispatcher.get(), blobs, scheduler, settings.d_clientType, settings.d_featureText,
        addresses.empty() ? KeepAliveSettings() : addresses.front().d_keepAlive,
        d_connectTimeoutMs, settings.d_clientMode, sessionInstance, tlsOptions, allocator);
    *result = std::make_shared<PlatformProxyImpl>(settings, addresses, messageCallback, scheduler,
                                                  transportManager, dispatcher, sessionInstance,
                                                  allocator);
    return 0;
}

}  // namespace qvlink
