/*
 * Builds the resources that a session's TCP transports share and brings them up and down in a
 * fixed order. The constructor wires one session pool and one buffer-chain factory into the
 * adapter; createTransport hands the same pool, and the adapter if the switch keeps it, to each
 * transport. start brings up the adapter, the pool and a dispatcher queue, and stop takes them
 * down in that order. Transports can be created before start, because they ask for the queue id
 * only when they are started themselves.
 */
#include "src/platform/platformtransportmanager.h"

#include <cstdlib>
#include <cstring>

#include "src/common/errorutil.h"
#include "src/platform/platformtransporttcp.h"

namespace qvlink {
namespace {

// The adapter switch, read once per process.
bool adapterSwitchOfProcess()
{
    static const bool s_switch =
        PlatformTransportTcpManager::adapterSwitch(std::getenv("QVLINK_USEKENDRO"));
    return s_switch;
}

// The foundation scheduler of `scheduler`, sharing its ownership.
std::shared_ptr<foundation::TimerEventScheduler> foundationScheduler(
    const std::shared_ptr<ApiTimerEventScheduler>& scheduler)
{
    // Null passes through, because the aliasing pointer below has to dereference the scheduler.
    if (!scheduler) {
        return nullptr;
    }
    return std::shared_ptr<foundation::TimerEventScheduler>(scheduler,
                                                            &scheduler->timerEventScheduler());
}

}  // namespace

PlatformTransportManager::~PlatformTransportManager() = default;

bool PlatformTransportTcpManager::adapterSwitch(const char* value)
{
    // Null, an empty text, "00" and "false" all keep the adapter.
    return !(value && std::strcmp(value, "0") == 0);
}

foundation::ChannelPoolConfiguration PlatformTransportTcpManager::channelPoolConfiguration()
{
    foundation::ChannelPoolConfiguration configuration;
    // A gap of 12 MiB lies between the marks (16 MiB and 4 MiB), so a full channel must drain well
    // down before its transport leaves the high-water state, instead of flipping at one threshold.
    configuration.setWriteQueueLowWater(k_WRITE_QUEUE_LOW_WATER);
    configuration.setWriteQueueHighWater(k_WRITE_QUEUE_HIGH_WATER);
    configuration.setReadTimeout(0.0);
    configuration.setMinMessageSizeIn(1);
    configuration.setTypMessageSizeIn(1);
    configuration.setMaxMessageSizeIn(4032);
    configuration.setCollectTimeMetrics(false);
    return configuration;
}

// The adapter's settings read the members d_featureText, d_sessionPool and d_chains, so these must
// stay declared ahead of d_adapter in the class. The extra feature line is appended without a
// separator: a non-empty featureText has to end with its own CR LF. The adapter is built whatever
// the switch says.
PlatformTransportTcpManager::PlatformTransportTcpManager(
    EventDispatcherInt* dispatcher, const std::shared_ptr<foundation::BlobBufferFactory>& blobs,
    const std::shared_ptr<ApiTimerEventScheduler>& scheduler, int clientType,
    const std::string& featureText, const KeepAliveSettings& adapterKeepAlive,
    int connectTimeoutMs, int clientMode, int sessionInstance, const TlsOptionsImpl* tlsOptions,
    foundation::Allocator* allocator, std::shared_ptr<SessionPool> sessionPool)
: d_dispatcher_p(dispatcher)
, d_blobs(blobs)
, d_chains(std::make_shared<foundation::PooledBufferChainFactory>(k_BUFFER_SIZE, allocator))
, d_scheduler(scheduler)
, d_sessionPool(sessionPool ? std::move(sessionPool)
                            : std::make_shared<SessionPoolImpl>(channelPoolConfiguration(),
                                                                [](int, int, void*) {}, allocator))
, d_clientType(clientType)
, d_featureText(featureText + "ALIVE_REQUEST_SUPPORTED:1\r\n")
, d_clientMode(clientMode)
, d_adapter(std::make_unique<KendroAdapter>(KendroAdapterSettings{
      .d_clientType = clientType,
      .d_writeQueueLimit = k_WRITE_QUEUE_HIGH_WATER,
      .d_featureText = d_featureText,
      .d_connectTimeoutMs = connectTimeoutMs,
      .d_keepAlive = adapterKeepAlive,
      .d_sessionPool = d_sessionPool,
      .d_scheduler = foundationScheduler(scheduler),
      .d_blobs = blobs,
      .d_chains = d_chains,
      .d_sessionInstance = sessionInstance,
      .d_tlsOptions_p = tlsOptions,
      .d_allocator_p = allocator}))
, d_sessionInstance(sessionInstance)
, d_useAdapter(adapterSwitchOfProcess())
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
}

PlatformTransportTcpManager::~PlatformTransportTcpManager() = default;

int PlatformTransportTcpManager::queueId() const
{
    return d_queueId.load();
}

int PlatformTransportTcpManager::createTransport(std::shared_ptr<PlatformTransport>* result,
                                                 const PlatformAddress& address, int platformId)
{
    auto sessionFactory = std::make_shared<ApiInterfaceImplFactory>(
        d_chains, d_blobs, foundationScheduler(d_scheduler), address.d_keepAlive,
        d_sessionInstance, d_allocator_p);
    auto transport = std::make_shared<PlatformTransportTcp>(
        address.d_host, address.d_port, d_sessionPool.get(), d_dispatcher_p, sessionFactory,
        d_clientType, d_featureText, d_clientMode, [this] { return queueId(); },
        d_sessionInstance, platformId, d_useAdapter ? d_adapter.get() : nullptr, d_allocator_p);
    // The transport's jobs and callbacks refer to it weakly through this pointer, which can be set
    // only once the shared pointer exists.
    transport->setSelf(transport);
    *result = transport;
    return 0;
}

int PlatformTransportTcpManager::start()
{
    {
        foundation::LockGuard guard(&d_mutex);
        if (d_started) {
            return -1;
        }
        if (d_adapter->start() != 0) {
            return -2;
        }
        d_started = true;
    }
    // A failure here leaves d_started set: a further start returns -1 until stop has run, which
    // also stops the adapter started above.
    if (d_sessionPool->start() != 0) {
        return ErrorUtil::setError(6, "Failed to start session pool");
    }
    d_queueId.store(d_dispatcher_p->createQueue());
    return 0;
}

int PlatformTransportTcpManager::stop()
{
    {
        foundation::LockGuard guard(&d_mutex);
        if (!d_started) {
            return -1;
        }
        // Cleared under the mutex before the teardown, so of two concurrent calls one goes on and
        // the other returns -1.
        d_started = false;
    }
    // The adapter goes first because it works on the session pool.
    d_adapter->stop();
    const int result = d_sessionPool->stop();
    d_dispatcher_p->deleteQueue(d_queueId.load());
    d_queueId.store(0);
    return result;
}

}  // namespace qvlink
