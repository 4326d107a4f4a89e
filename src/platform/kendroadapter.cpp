/*
 * Turns connection attempts into sockets handed to the session pool. The constructor fills the
 * connector configuration and builds a shared state whose factories point at one another; `start`
 * enables the TLS adapter and the event manager that attempts run on, so it comes before
 * `connect`. Each `connect` makes a record of the attempt, and the connector's outcome arrives in
 * `onConnectorResult`. From there a good socket goes to the pool together with its negotiated
 * session data, and a failure goes through `deliverErrorNotification`. The attempt's mutex guards
 * just its connector, which the starting thread and the event thread both touch.
 */
#include "src/platform/kendroadapter.h"

#include <sstream>
#include <utility>
#include <vector>

#include "foundation/socket/proxynetwork.h"
#include "foundation/socket/streamsocket.h"
#include "groups/api/connectors/connector.h"
#include "groups/api/connectors/connectorconfiguration.h"

namespace qvlink {
namespace {

const char k_KENDRO_CATEGORY[] = "qvlink.session.transporttcp.kendroadapter";

// Milliseconds as whole seconds, rounded up.
int secondsUp(int milliseconds)
{
    // Subtracting first rounds up without the overflow that adding 999 could cause near the
    // largest int: 1000 gives 999 / 1000 + 1 = 1 and 1001 gives 1000 / 1000 + 1 = 2. A positive
    // value gives at least 1, so a short time-out does not turn into 0.
    return milliseconds <= 0 ? 0 : (milliseconds - 1) / 1000 + 1;
}

}  // namespace

// --- KendroAdapter_CustomOverrider ------------------------------------------

KendroAdapter_CustomOverrider::KendroAdapter_CustomOverrider(
    const ClientSessionFactory::HostNameSource& hostName)
: d_hostName(hostName)
{
}

void KendroAdapter_CustomOverrider::overrideChannelFeatures(api::String* features,
                                                            api::AsyncChannel* channel)
{
    // The lines depend on the channel's local address, so they are built for each connection here
    // and not kept in the configured feature text. They go after whatever `features` already
    // holds.
    const std::string lines =
        ClientSessionFactory::localEndpointFeatures(channel->localAddress(), d_hostName);
    features->append(lines.data(), lines.size());
}

// --- KendroAdapter_State -----------------------------------------------------

KendroAdapter_State::KendroAdapter_State(const KendroAdapterSettings& settings)
: d_eventManager(settings.d_allocator_p)
, d_socketFactory(settings.d_allocator_p)
, d_allocator_p(foundation::AllocatorDefaults::choose(settings.d_allocator_p))
, d_chains(settings.d_chains)
, d_blobs(settings.d_blobs)
, d_channelFactory(settings.d_writeQueueLimit, &d_eventManager, settings.d_chains.get(),
                   settings.d_blobs.get(), settings.d_allocator_p)
, d_sessionFactory(std::make_shared<ApiInterfaceImplFactory>(
      settings.d_chains, settings.d_blobs, settings.d_scheduler, settings.d_keepAlive,
      settings.d_sessionInstance, settings.d_allocator_p))
, d_preEstablishedFactory(d_sessionFactory.get(), settings.d_allocator_p)
, d_sessionPool(settings.d_sessionPool)
, d_tlsAdapter(settings.d_writeQueueLimit, &d_eventManager, settings.d_chains.get(),
               settings.d_blobs.get(), settings.d_sessionInstance, settings.d_tlsOptions_p,
               settings.d_allocator_p)
, d_logHolder(k_KENDRO_CATEGORY, settings.d_sessionInstance)
{
}

// --- KendroAdapter -----------------------------------------------------------

struct KendroAdapter::PerConnectionState {
    foundation::Mutex d_mutex;  // guards the connector
    Callback d_callback;
    std::shared_ptr<KendroAdapter_State> d_state;
    // Empty until `connect` stores it, and again once the result handler or a failed start has
    // taken it out.
    api::ManagedConnector d_connector;
    api::ConnectionSite d_site;
};

// Fills the configuration first and then builds the state's factories from the inside out, since
// they take raw pointers to the ones made before them. Nothing runs until `start`.
KendroAdapter::KendroAdapter(const KendroAdapterSettings& settings)
: d_connectorConfig(settings.d_allocator_p)
, d_connectionTimeoutSeconds(secondsUp(settings.d_connectTimeoutMs))
, d_logHolder(k_KENDRO_CATEGORY, settings.d_sessionInstance)
, d_allocator_p(foundation::AllocatorDefaults::choose(settings.d_allocator_p))
{
    const KeepAliveSettings& keepAlive = settings.d_keepAlive;
    const TlsOptionsImpl* const tlsOptions = settings.d_tlsOptions_p;
    foundation::Allocator* const allocator = settings.d_allocator_p;
    d_connectorConfig.features().assign(settings.d_featureText.data(),
                                        settings.d_featureText.size());
    api::KeepAliveConfig& alive = d_connectorConfig.keepAlive();
    alive.sendAliveTimeout() = keepAlive.d_sendInterval;
    alive.recvAliveTimeout() = keepAlive.d_receiveTimeout;
    alive.inactivityInterval() = keepAlive.d_inactivityInterval;
    alive.aliveResponseTmout() = keepAlive.d_aliveResponseTimeout;
    alive.inactivityRetries() = keepAlive.d_inactivityRetries;
    d_connectorConfig.negotiationTimeout() = secondsUp(settings.d_connectTimeoutMs);
    // The handshake has its own limit when TLS options are present and falls back to the connect
    // time-out without them. Options of 10000 ms and a connect time-out of 1500 ms give 10 s here
    // and 2 s for the negotiation.
    d_connectorConfig.sslHandshakeTimeout() =
        secondsUp(tlsOptions ? tlsOptions->tlsHandshakeTimeoutMs() : settings.d_connectTimeoutMs);
    d_connectorConfig.direction() = api::ConnectorDirection::CLIENT;
    d_connectorConfig.supportSsl() = true;

    // The state has to exist before the objects below, which keep pointers to its members.
    // Attempts share it by copying the pointer, so those member addresses stay fixed.
    d_state = std::make_shared<KendroAdapter_State>(settings);
    KendroAdapter_State& state = *d_state;
    state.d_overrider = std::make_unique<KendroAdapter_CustomOverrider>();
    // The compressed factory wraps the plain socket factory, and the transformer factory then
    // takes the compressed one, so this order has to stay.
    state.d_compressedSocketFactory = std::make_unique<api::CompressedStreamSocketFactory>(
        &state.d_socketFactory, foundation::BlockingMode::NONBLOCKING, 1, -1, allocator);
    state.d_transformerFactory = std::make_unique<api::CompressedStreamSocketTransformerFactory>(
        state.d_compressedSocketFactory.get(), &state.d_eventManager, allocator);

    std::uint8_t version[4];
    ClientSessionFactory::libraryVersion(version);
    const std::uint8_t protocol[4] = {1, 0, 0, 0};
    // Holds the limit for the TCP connection alone; the limits for the negotiation and the TLS
    // handshake travel with each attempt's site.
    api::ConnectorConfiguration connectorSettings(allocator);
    connectorSettings.connectionTimeout() = d_connectionTimeoutSeconds;
    state.d_connectorFactory = std::make_unique<api::ApiConnectorFactory>(
        settings.d_clientType, 0, version, protocol, nullptr, connectorSettings,
        &state.d_channelFactory, &state.d_socketFactory, state.d_overrider.get(),
        state.d_tlsAdapter.negotiatorFactory().get(), state.d_transformerFactory.get(),
        [](std::vector<std::int32_t>* schemes) {
            // Cleared first, so that zlib is the one scheme in the list whatever it held before.
            schemes->clear();
            schemes->push_back(1);  // zlib
        },
        settings.d_chains.get(), nullptr, &state.d_eventManager, allocator);
}

KendroAdapter::~KendroAdapter()
{
    // Also runs after an explicit `stop`, so the two components are then stopped a second time.
    stop();
}

int KendroAdapter::start()
{
    // The TLS adapter goes first, and the event manager is not enabled when it fails. After -2 the
    // TLS adapter stays started until `stop`.
    QV_LOG_SET_HOLDER(d_logHolder);
    QV_LOG_DEBUG << "Starting KendroAdapter";
    const int tls = d_state->d_tlsAdapter.start();
    if (tls != 0) {
        QV_LOG_WARN << "Failed to start XtlsadAdapter" << tls;
        return -1;
    }
    const int result = d_state->d_eventManager.enable();
    if (result != 0) {
        QV_LOG_WARN << "Failed to start TcpTimerEventManager, error = " << result;
        return -2;
    }
    return 0;
}

int KendroAdapter::stop()
{
    QV_LOG_SET_HOLDER(d_logHolder);
    QV_LOG_DEBUG << "Stopping KendroAdapter";
    // A TLS adapter that does not stop is logged, but it neither holds back the event manager nor
    // changes the result.
    const int tls = d_state->d_tlsAdapter.stop();
    if (tls != 0) {
        QV_LOG_ERROR << "Failed to stop XtlsadAdapter, error = " << tls;
    }
    const int result = d_state->d_eventManager.disable();
    if (result != 0) {
        QV_LOG_WARN << "Failed to stop TcpTimerEventManager, error = " << result;
        return -1;
    }
    return 0;
}

// The host is printed in both forms, so a log line shows which address was tried. Name "alpha",
// host "beta" and port 80 give "alpha:80 <beta:80>"; with "beta" for both the text is "<beta:80>".
std::string KendroAdapter::endpoint(const api::ConnectionSite& site)
{
    std::ostringstream text;
    if (site.name() != site.host()) {
        text << site.name() << ":" << site.port() << " ";
    }
    text << "<" << site.host() << ":" << site.port() << ">";
    return text.str();
}

int KendroAdapter::connect(const Callback& callback, const std::string& hostName,
                           const std::string& address, int port)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    QV_LOG_DEBUG << "Connection attempt to " << hostName << ":" << port;
    auto attempt = std::make_shared<PerConnectionState>();
    attempt->d_callback = callback;
    attempt->d_state = d_state;
    attempt->d_site.name().assign(hostName.data(), hostName.size());
    attempt->d_site.host().assign(address.data(), address.size());
    attempt->d_site.port() = port;
    attempt->d_site.connectionParameters() = d_connectorConfig;

    // The attempt holds the connector and the connector's callback holds
    // the attempt: the handler breaks the cycle when the result comes.
    api::ManagedConnector connector;
    d_state->d_connectorFactory->allocate(
        &connector,
        [attempt](int result, foundation::ManagedStreamSocket* socket,
                  const api::SessionInfo& sessionInfo, api::Connector*) {
            onConnectorResult(attempt, result, socket, sessionInfo);
        },
        attempt->d_site, foundation::ProxyNetwork());
    // Nothing is stored in the attempt yet, so there is no cycle to undo.
    if (!connector) {
        QV_LOG_INFO << "Failed to start connection attempt";
        return -1;
    }
    {
        // Stored before the start, because the result can arrive on the event thread while
        // `connect` is still running. Stored later, the connector could be put back after the
        // handler had taken it out, and the cycle would stay.
        foundation::LockGuard guard(&attempt->d_mutex);
        attempt->d_connector = connector;
    }
    const int result = connector->connect();
    if (result != 0) {
        QV_LOG_INFO << "Failed to start connection attempt";
        // The start failed, so the cycle is broken here; otherwise the attempt and its connector
        // would keep each other alive.
        foundation::LockGuard guard(&attempt->d_mutex);
        attempt->d_connector.reset();
        return result;
    }
    return 0;
}

// Works from the attempt alone, so it does not need the adapter object to exist still. A nonzero
// `result` ends in an error notification, a socket that the pool takes leaves further events to
// the pool, and a refused or absent socket is reported with code 3.
void KendroAdapter::onConnectorResult(const std::shared_ptr<PerConnectionState>& attempt,
                                      int result, foundation::ManagedStreamSocket* socket,
                                      const api::SessionInfo& sessionInfo)
{
    KendroAdapter_State& state = *attempt->d_state;
    QV_LOG_SET_HOLDER(state.d_logHolder);
    api::ManagedConnector connector;  // destroyed when the handler ends
    {
        foundation::LockGuard guard(&attempt->d_mutex);
        // The swap takes the connector out under the mutex but leaves its release to the end of
        // the handler, after the unlock. Releasing it here could destroy the connector's callback,
        // and with it the attempt that this function still reads.
        connector.swap(attempt->d_connector);
    }
    if (result != 0) {
        deliverErrorNotification(result, attempt->d_site, attempt->d_callback, state.d_logHolder);
        return;
    }
    const std::string where = endpoint(attempt->d_site);
    QV_LOG_DEBUG << "Connection to " << where << " succeeded using compression : "
                 << sessionInfo.compressionUsedName();
    foundation::IPv4Address peer;
    foundation::IPv4Address local;
    if (socket && *socket) {
        (*socket)->peerAddress(&peer);
        (*socket)->localAddress(&local);
    }
    // Registered before the import, since the pool is given this factory for the new session: the
    // negotiated data has to be in place, filed under the socket's two addresses, when the factory
    // is used.
    state.d_preEstablishedFactory.registerSessionInfo(peer, local, sessionInfo);
    int handle = 0;
    const int imported =
        socket && *socket
            ? state.d_sessionPool->import(&handle, attempt->d_callback, socket,
                                          &state.d_preEstablishedFactory, nullptr)
            : -1;
    if (imported != 0) {
        QV_LOG_WARN << "Failed to import connection into session pool";
        QV_LOG_WARN << "Internal error " << where;
        attempt->d_callback(3, 0, nullptr, nullptr);
    }
}

int KendroAdapter::deliverErrorNotification(int result, const api::ConnectionSite& site,
                                            const Callback& callback,
                                            const foundation::CategoryHolder& logHolder)
{
    QV_LOG_SET_HOLDER(logHolder);
    const std::string where = endpoint(site);
    // The code for each result that does not set its own. A result without a case is reported with
    // 3 as well, but without a log line.
    int code = 3;
    switch (result) {
      case api::ConnectorResult::CANCELLED:
        QV_LOG_DEBUG << "Connection cancelled " << where;
        code = 10;
        break;
      case api::ConnectorResult::SOCKET_CONNECT_FAILED:
        QV_LOG_INFO << "Failed to establish TCP connection " << where;
        code = 9;
        break;
      case api::ConnectorResult::CHANNEL_ALLOCATION_FAILED:
      case api::ConnectorResult::INTERNAL_ERROR:
        QV_LOG_WARN << "Internal error " << where;
        break;
      case api::ConnectorResult::SESSION_NEGOTIATION_FAILED:
        QV_LOG_WARN << "Failed NUVREL session negotiation " << where;
        break;
      case api::ConnectorResult::SSL_NEGOTIATION_FAILED:
        QV_LOG_WARN << "Failed SSL negotiation with remote endpoint " << where;
        break;
      case api::ConnectorResult::TIMEOUT:
        QV_LOG_WARN << "Connection attempt timed out " << where;
        break;
      case api::ConnectorResult::SOCKET_TRANSFORMATION_FAILED:
        QV_LOG_WARN << "Failed to transform socket for compression " << where;
        break;
      default:
        break;
    }
    callback(code, 0, nullptr, nullptr);
    return code;
}

}  // namespace qvlink
