#ifndef SRC_PLATFORM_PLATFORMTRANSPORTMANAGER_H
#define SRC_PLATFORM_PLATFORMTRANSPORTMANAGER_H

// What all platform transports of one session share: the session pool in
// which their TCP sessions live, the connection adapter, a buffer-chain
// factory and one serial queue on the platform proxy's dispatcher (so the
// connect jobs of all its transports run in order).
//
// The transports it creates use its session pool, adapter and dispatcher
// queue: they must not outlive it.
//
// Transports connect through the adapter unless the environment variable
// QVLINK_USEKENDRO is exactly "0" (read once per process).

#include <atomic>
#include <memory>
#include <string>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/memory/allocator.h"
#include "foundation/socket/channelpoolconfiguration.h"
#include "foundation/threads/mutex.h"
#include "src/events/apitimereventscheduler.h"
#include "src/events/eventdispatcherint.h"
#include "src/platform/apiinterfaceimpl.h"
#include "src/platform/kendroadapter.h"
#include "src/platform/platformtransport.h"
#include "src/platform/sessionpool.h"
#include "src/platform/tlsoptionsimpl.h"

namespace qvlink {

// One configured platform server: its address and keep-alive settings.
struct PlatformAddress {
    std::string d_host;
    int d_port = 0;
    KeepAliveSettings d_keepAlive;
};

class PlatformTransportManager {
  public:
    virtual ~PlatformTransportManager();

    // A new transport to `address` for platform `platformId`: 0.
    virtual int createTransport(std::shared_ptr<PlatformTransport>* result,
                                const PlatformAddress& address, int platformId) = 0;

    virtual int start() = 0;
    virtual int stop() = 0;
};

class PlatformTransportTcpManager : public PlatformTransportManager {
  public:
    // The write-queue water marks of the session pool's channels.
    static constexpr int k_WRITE_QUEUE_LOW_WATER = 4194304;
    static constexpr int k_WRITE_QUEUE_HIGH_WATER = 16777216;

    // The buffer size of the shared buffer-chain factory.
    static constexpr int k_BUFFER_SIZE = 1000;

    // `dispatcher` is not owned and must outlive the manager; `tlsOptions`
    // (may be null) is copied. `sessionPool`, when given, takes the place
    // of the session pool the manager makes with
    // `channelPoolConfiguration()` (tests give one whose start or stop
    // fails).
    PlatformTransportTcpManager(EventDispatcherInt* dispatcher,
                                const std::shared_ptr<foundation::BlobBufferFactory>& blobs,
                                const std::shared_ptr<ApiTimerEventScheduler>& scheduler,
                                int clientType, const std::string& featureText,
                                const KeepAliveSettings& adapterKeepAlive, int connectTimeoutMs,
                                int clientMode, int sessionInstance,
                                const TlsOptionsImpl* tlsOptions,
                                foundation::Allocator* allocator = nullptr,
                                std::shared_ptr<SessionPool> sessionPool = nullptr);

    ~PlatformTransportTcpManager() override;

    PlatformTransportTcpManager(const PlatformTransportTcpManager&) = delete;
    PlatformTransportTcpManager& operator=(const PlatformTransportTcpManager&) = delete;

    int createTransport(std::shared_ptr<PlatformTransport>* result,
                        const PlatformAddress& address, int platformId) override;

    // 0; -1 when started already; -2 when the adapter does not start; 6
    // (with the last error "Failed to start session pool") when the session
    // pool does not.
    int start() override;

    // The session pool's stop result; -1 when not started.
    int stop() override;

    // The session pool's configuration.
    static foundation::ChannelPoolConfiguration channelPoolConfiguration();

    // Whether transports connect through the adapter.
    bool usesAdapter() const { return d_useAdapter; }

    const std::string& featureText() const { return d_featureText; }
    int queueId() const;

    // Whether the text of QVLINK_USEKENDRO (null: unset) keeps the adapter.
    static bool adapterSwitch(const char* value);

  private:
    EventDispatcherInt* d_dispatcher_p;
    std::shared_ptr<foundation::BlobBufferFactory> d_blobs;
    std::shared_ptr<foundation::PooledBufferChainFactory> d_chains;
    std::shared_ptr<ApiTimerEventScheduler> d_scheduler;
    bool d_started = false;  // under the mutex
    mutable foundation::Mutex d_mutex;
    std::shared_ptr<SessionPool> d_sessionPool;
    int d_clientType;
    std::string d_featureText;
    int d_clientMode;
    std::atomic<int> d_queueId{0};
    std::unique_ptr<KendroAdapter> d_adapter;
    int d_sessionInstance;
    bool d_useAdapter;
    foundation::Allocator* d_allocator_p;
};

}  // namespace qvlink

#endif
