#ifndef SRC_PLATFORM_PLATFORMPROXYIMPL_H
#define SRC_PLATFORM_PLATFORMPROXYIMPL_H

// The platform proxy over platform connections: one connection per
// platform, the transport manager that creates their transports, and a
// two-thread event dispatcher on which the connections' jobs run.
//
// One mutex guards the connection list, the default connection and the
// started flag; it is held for look-ups and queries and released before a
// connection's start, stop, sendRequest and cancelRequest, the identity's
// option rewrite and the transport's flush and sendMessage, so a blocking
// flush or a synchronous stop never holds it. A connection's context, kind
// and point-of-presence id are read as one snapshot.
//
// Logging: the category "qvlink.session.platformproxyimpl.{<session>}".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "src/events/apitimereventscheduler.h"
#include "src/events/eventdispatcherimpl.h"
#include "src/platform/platformconnection.h"
#include "src/platform/platformproxy.h"
#include "src/platform/platformtransportmanager.h"
#include "src/platform/tlsoptionsimpl.h"

namespace qvlink {

// What the session hands the proxy and its factory.
struct PlatformProxySettings {
    int d_maxPendingRequests = 1024;  // 0 or less: no bound
    int d_clientType = 11;
    std::string d_featureText;
    int d_clientMode = 0;  // 0 automatic, 1 desktop
};

class PlatformProxyImpl : public PlatformProxy {
  public:
    // Creates one connection per address (platform ids 0, 1, ...); nothing
    // is started. The dispatcher is not started here.
    PlatformProxyImpl(const PlatformProxySettings& settings,
                      const std::vector<PlatformAddress>& addresses,
                      const PlatformConnection::MessageCallback& messageCallback,
                      const std::shared_ptr<ApiTimerEventScheduler>& scheduler,
                      const std::shared_ptr<PlatformTransportManager>& transportManager,
                      const std::shared_ptr<EventDispatcherInt>& dispatcher, int sessionInstance,
                      foundation::Allocator* allocator = nullptr);

    // `stop(false)`.
    ~PlatformProxyImpl() override;

    PlatformProxyImpl(const PlatformProxyImpl&) = delete;
    PlatformProxyImpl& operator=(const PlatformProxyImpl&) = delete;

    int addPlatform(const PlatformAddress& address) override;
    int start() override;
    int startConnection(int platformId, const EventCallback& eventCallback,
                        const foundation::TimeInterval& connectTimeout) override;
    void stopConnection(int platformId, bool asynchronous) override;
    int stop(bool asynchronous) override;
    void setDefaultConnection(const ConnectionContext& context) override;
    int sendMessageSync(const api::MessageProlog& prolog, const foundation::Blob& payload,
                        const ConnectionContext& context) override;
    int sendMessageAsync(const api::MessageProlog& prolog, const foundation::Blob& payload,
                         const ConnectionContext& context) override;
    int sendRequest(api::MessageProlog* prolog, const foundation::Blob& payload,
                    const std::shared_ptr<const UserHandleImpl>& identity,
                    const RequestCallback& callback, unsigned int* contextIdOut,
                    const ConnectionContext& context) override;
    int cancelRequest(unsigned int contextId, const ConnectionContext& context) override;
    int setPlatformAddress(int platformId, const std::string& host, std::uint16_t port) override;
    ConnectionContext connectionContext(int platformId) override;
    std::string endpointDescription(const ConnectionContext& context) override;
    std::string pointOfPresenceId(std::string* out, const ConnectionContext& context) override;
    int connectionKind(const ConnectionContext& context) override;
    int getProperty(std::string* value, const std::string& name,
                    const ConnectionContext& context) override;
    bool isConnected(const ConnectionContext& context) override;
    std::vector<int> platformIds(std::vector<int>* out) override;
    int numPlatforms() override;
    int getTlsStatus(TlsStatus* status, const ConnectionContext& context) override;
    bool isCompressed(const ConnectionContext& context) override;
    int numConnected(int* numPlatforms) override;
    bool hasPendingWrites() override;

  private:
    using ConnectionPtr = std::shared_ptr<PlatformConnection>;

    // With the mutex held: the connection `context` names, or null (a stale
    // context is logged).
    ConnectionPtr findConnection(const ConnectionContext& context);
    // With the mutex held: the connection of the context's platform id (-1
    // the default connection) without the staleness test, or null.
    ConnectionPtr connectionOf(int platformId) const;
    ConnectionPtr makeConnection(int platformId, const PlatformAddress& address);
    int sendMessage(const api::MessageProlog& prolog, const foundation::Blob& payload,
                    const ConnectionContext& context, bool flush);

    foundation::Allocator* d_allocator_p;
    mutable foundation::Mutex d_mutex;
    // The dispatcher and the transport manager outlive the connections.
    std::shared_ptr<EventDispatcherInt> d_dispatcher;
    std::shared_ptr<PlatformTransportManager> d_transportManager;
    std::vector<ConnectionPtr> d_connections;
    int d_default = -1;  // position of the default connection
    bool d_started = false;
    PlatformConnection::MessageCallback d_messageCallback;
    int d_maxPendingRequests;
    int d_sessionInstance;
    foundation::ComponentCategoryHolder d_logHolder;
    std::shared_ptr<ApiTimerEventScheduler> d_scheduler;
};

class PlatformProxyFactory {
  public:
    virtual ~PlatformProxyFactory();

    // A new proxy in `result`: 0.
    virtual int create(std::shared_ptr<PlatformProxy>* result,
                       const PlatformProxySettings& settings,
                       const std::vector<PlatformAddress>& addresses,
                       const PlatformConnection::MessageCallback& messageCallback,
                       const std::shared_ptr<foundation::BlobBufferFactory>& blobs,
                       const std::shared_ptr<ApiTimerEventScheduler>& scheduler,
                       int sessionInstance, const TlsOptionsImpl* tlsOptions,
                       foundation::Allocator* allocator) = 0;
};

class PlatformProxyImplDefaultFactory : public PlatformProxyFactory {
  public:
    // The connect time-out in milliseconds, at most 2147483647 (a negative
    // option value, read as unsigned, becomes that too).
    explicit PlatformProxyImplDefaultFactory(std::uint32_t connectTimeoutMs);

    int create(std::shared_ptr<PlatformProxy>* result, const PlatformProxySettings& settings,
               const std::vector<PlatformAddress>& addresses,
               const PlatformConnection::MessageCallback& messageCallback,
               const std::shared_ptr<foundation::BlobBufferFactory>& blobs,
               const std::shared_ptr<ApiTimerEventScheduler>& scheduler, int sessionInstance,
               const TlsOptionsImpl* tlsOptions, foundation::Allocator* allocator) override;

    int connectTimeoutMs() const { return d_connectTimeoutMs; }

  private:
    int d_connectTimeoutMs;
};

}  // namespace qvlink

#endif
