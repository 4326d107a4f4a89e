#ifndef SRC_PLATFORM_KENDROADAPTER_H
#define SRC_PLATFORM_KENDROADAPTER_H

// Connects platform transports through the connector pipeline instead of
// the session pool: the platform connector makes the TCP connection, runs
// the session negotiation (announcing the client's address and host name),
// the TLS step and the zlib transformation when zlib was granted; the
// finished socket is then imported into the session pool, whose session-up
// event reaches the transport as on the direct road.
//
// Every attempt reports exactly once to its owner's session-pool callback:
// through the pool after a successful import, else with a failure code (10
// cancelled, 9 the TCP connection failed, 3 any other failure) and no
// session. A connector that does not start is reported by `connect`'s
// result instead.
//
// Threads: `connect` runs on the caller's thread; every later step on the
// adapter's own event-manager thread. Each attempt holds the adapter's
// shared state, so an adapter going away frees nothing an attempt uses.
//
// Logging: "qvlink.session.transporttcp.kendroadapter.{<n>}".

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/socket/inetstreamsocket.h"
#include "foundation/socket/tcptimereventmanager.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/timereventscheduler.h"
#include "groups/api/connectors/apiconnector.h"
#include "groups/api/connectors/channel.h"
#include "groups/api/connectors/compressedstreamsocketfactory.h"
#include "groups/api/connectors/compressedstreamsockettransformer.h"
#include "groups/api/connectors/connectionsite.h"
#include "groups/api/connectors/featureoverrider.h"
#include "groups/api/wire/apipreestablishedsessionfactory.h"
#include "src/platform/apiinterfaceimpl.h"
#include "src/platform/clientsessionfactory.h"
#include "src/platform/sessionpool.h"
#include "src/platform/tlsoptionsimpl.h"
#include "src/platform/xtlsadadapter.h"

namespace qvlink {

// Appends the client's address and host name to the features the
// connector announces.
class KendroAdapter_CustomOverrider : public api::FeatureOverrider {
  public:
    explicit KendroAdapter_CustomOverrider(
        const ClientSessionFactory::HostNameSource& hostName = {});
    void overrideChannelFeatures(api::String* features, api::AsyncChannel* channel) override;

  private:
    ClientSessionFactory::HostNameSource d_hostName;
};

// What an adapter is built from: what its connectors announce and how
// long they wait, the session pool that takes the finished sockets, the
// factories and scheduler its sessions share, and the TLS options (null:
// none; not owned, and outliving the adapter).
struct KendroAdapterSettings {
    int d_clientType = 0;
    int d_writeQueueLimit = 0;
    std::string d_featureText;
    int d_connectTimeoutMs = 0;
    KeepAliveSettings d_keepAlive;
    std::shared_ptr<SessionPool> d_sessionPool;
    std::shared_ptr<foundation::TimerEventScheduler> d_scheduler;
    std::shared_ptr<foundation::BlobBufferFactory> d_blobs;
    std::shared_ptr<foundation::PooledBufferChainFactory> d_chains;
    int d_sessionInstance = 0;
    const TlsOptionsImpl* d_tlsOptions_p = nullptr;
    foundation::Allocator* d_allocator_p = nullptr;
};

// What the adapter and its attempts share: everything a connector in
// flight uses lives here.
struct KendroAdapter_State {
    explicit KendroAdapter_State(const KendroAdapterSettings& settings);

    foundation::TcpTimerEventManager d_eventManager;
    foundation::InetStreamSocketFactory d_socketFactory;
    foundation::Allocator* d_allocator_p;
    std::shared_ptr<foundation::PooledBufferChainFactory> d_chains;
    std::shared_ptr<foundation::BlobBufferFactory> d_blobs;
    api::ChannelFactory d_channelFactory;
    std::shared_ptr<ApiInterfaceImplFactory> d_sessionFactory;
    api::ApiPreEstablishedSessionFactory d_preEstablishedFactory;
    std::shared_ptr<SessionPool> d_sessionPool;
    XtlsadAdapter d_tlsAdapter;
    foundation::ComponentCategoryHolder d_logHolder;

    // Built by the adapter once the state exists.
    std::unique_ptr<KendroAdapter_CustomOverrider> d_overrider;
    std::unique_ptr<api::CompressedStreamSocketFactory> d_compressedSocketFactory;
    std::unique_ptr<api::CompressedStreamSocketTransformerFactory> d_transformerFactory;
    std::unique_ptr<api::ApiConnectorFactory> d_connectorFactory;
};

class KendroAdapter {
  public:
    // The owner's callback of one attempt: (event code, handle, session,
    // user data), as the session pool calls it.
    using Callback = SessionPool::SessionStateCallback;

    using CustomOverrider = KendroAdapter_CustomOverrider;

    explicit KendroAdapter(const KendroAdapterSettings& settings);

    // Stops the adapter.
    ~KendroAdapter();

    KendroAdapter(const KendroAdapter&) = delete;
    KendroAdapter& operator=(const KendroAdapter&) = delete;

    // 0; -1 when the TLS adapter does not start, -2 when the event manager
    // does not.
    int start();

    // 0, or -1 when the event manager does not stop.
    int stop();

    // Begins an attempt to `hostName` at `address` (dotted) and `port`: 0,
    // or the connector's start result.
    int connect(const Callback& callback, const std::string& hostName,
                const std::string& address, int port);

    // The connector configuration every attempt copies.
    const api::ConnectorConfig& connectorConfig() const { return d_connectorConfig; }

    // The socket connectors' connection time-out (seconds).
    int connectionTimeoutSeconds() const { return d_connectionTimeoutSeconds; }

    // The printed endpoint of `site`: "<name>:<port> " when the name is not
    // the host, then "<<host>:<port>>".
    static std::string endpoint(const api::ConnectionSite& site);

    // Reports a failed attempt: logs by `result` and calls `callback` with
    // the event code (10, 9 or 3); returns that code.
    static int deliverErrorNotification(int result, const api::ConnectionSite& site,
                                        const Callback& callback,
                                        const foundation::CategoryHolder& logHolder);

  private:
    struct PerConnectionState;

    static void onConnectorResult(const std::shared_ptr<PerConnectionState>& attempt, int result,
                                  foundation::ManagedStreamSocket* socket,
                                  const api::SessionInfo& sessionInfo);

    std::shared_ptr<KendroAdapter_State> d_state;
    api::ConnectorConfig d_connectorConfig;
    int d_connectionTimeoutSeconds;
    foundation::ComponentCategoryHolder d_logHolder;
    foundation::Allocator* d_allocator_p;
};

}  // namespace qvlink

#endif
