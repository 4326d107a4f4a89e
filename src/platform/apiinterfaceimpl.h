#ifndef SRC_PLATFORM_APIINTERFACEIMPL_H
#define SRC_PLATFORM_APIINTERFACEIMPL_H

// The platform session of one pooled TCP connection and the factory that
// makes it.
//
// `ApiInterfaceImpl` is an `api::ApiSession` (framing, packet parsing,
// keep-alive) that hands every received message to the message callback
// the transport installs, and adds a send without a high-water mark,
// TCP_NODELAY, and the size of the channel's write cache.
//
// `ApiInterfaceImplFactory` makes one for a channel whose session
// negotiation has finished. The keep-alive form follows the configured
// settings and the server's features: with keep-alive enabled, a server
// announcing "ALIVE_REQUEST_SUPPORTED" gets the alive-request check; else
// the legacy keep-alive runs, its receive time-out three times the server's
// "KEEPALIVE_SEND_INTERVAL" when announced (a value that is not a
// non-negative decimal whose triple fits an `int` is logged and disables the
// receive check).
//
// Logging: the numbered category "qvlink.session.apiinterfaceimpl.{<n>}".

#include <functional>
#include <memory>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/socket/transportasyncchannel.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/timereventscheduler.h"
#include "groups/api/wire/alivecheckconfig.h"
#include "groups/api/wire/apipreestablishedsessionfactory.h"
#include "groups/api/wire/apisession.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/sessioninfo.h"

namespace qvlink {

// The keep-alive settings of a platform's connections, in the units of
// `api::ApiSession`'s keep-alive.
struct KeepAliveSettings {
    bool d_enabled = false;
    int d_sendInterval = 0;
    int d_receiveTimeout = 0;
    int d_inactivityInterval = 0;
    int d_aliveResponseTimeout = 0;
    int d_inactivityRetries = 0;
};

class ApiInterfaceImpl : public api::ApiSession {
  public:
    using MessageCallback =
        std::function<void(const api::MessageProlog& prolog, const foundation::Blob& payload)>;

    // A session with the alive-request check configured by `aliveCheck`.
    ApiInterfaceImpl(foundation::TransportAsyncChannel* channel, const api::SessionInfo& sessionInfo,
                     foundation::PooledBufferChainFactory* bufferChainFactory,
                     foundation::BlobBufferFactory* blobBufferFactory,
                     api::ApiSessionBlobPool* blobPool, const api::AliveCheckConfig& aliveCheck,
                     foundation::TimerEventScheduler* scheduler, int instanceNumber,
                     foundation::Allocator* allocator = nullptr);

    // A session with the legacy keep-alive `keepAliveMode` (bit 0 send, bit
    // 1 receive check).
    ApiInterfaceImpl(foundation::TransportAsyncChannel* channel, const api::SessionInfo& sessionInfo,
                     foundation::PooledBufferChainFactory* bufferChainFactory,
                     foundation::BlobBufferFactory* blobBufferFactory,
                     api::ApiSessionBlobPool* blobPool, int keepAliveMode, int sendInterval,
                     int receiveTimeout, foundation::TimerEventScheduler* scheduler,
                     int instanceNumber, foundation::Allocator* allocator = nullptr);

    // Stops the session before the message callback goes.
    ~ApiInterfaceImpl() override;

    // Hands the message to the message callback; without one it throws
    // `std::bad_function_call`.
    void onMessage(const api::MessageProlog& prolog, const foundation::Blob& payload) override;

    // Sends with no high-water mark of the caller's.
    int sendMessageNoLimit(const api::MessageProlog& prolog, const foundation::Blob& payload);

    // Installs a copy of `callback`, made from the session's allocator; any
    // thread.
    void setMessageCallback(const MessageCallback& callback);

    // Switches TCP_NODELAY on; a failure is logged at WARN.
    void enableNoDelay();

    // The negotiated session information.
    const api::SessionInfo& sessionInformation() const { return *sessionInfo(); }

    // Bytes waiting in the write cache of the session's pool channel (at
    // most 2147483647); 0 when the channel is no longer known.
    int writeCacheSize() const;

    // The liveness form chosen at construction: whether the alive-request
    // check runs, else the legacy mode and its two intervals.
    bool usesAliveRequests() const { return d_usesAliveRequests; }
    int keepAliveMode() const { return d_keepAliveMode; }
    int sendInterval() const { return d_sendInterval; }
    int receiveTimeout() const { return d_receiveTimeout; }

  private:
    foundation::Allocator* d_allocator_p;
    mutable foundation::Mutex d_callbackMutex;
    std::shared_ptr<const MessageCallback> d_messageCallback;  // under the mutex
    foundation::ComponentCategoryHolder d_logHolder;
    bool d_usesAliveRequests;
    int d_keepAliveMode;
    int d_sendInterval;
    int d_receiveTimeout;
};

class ApiInterfaceImplFactory : public api::ApiSessionFactory {
  public:
    // Shares the two factories and the scheduler (null: no keep-alive
    // runs); copies the settings.
    ApiInterfaceImplFactory(const std::shared_ptr<foundation::PooledBufferChainFactory>& chains,
                            const std::shared_ptr<foundation::BlobBufferFactory>& blobs,
                            const std::shared_ptr<foundation::TimerEventScheduler>& scheduler,
                            const KeepAliveSettings& keepAliveSettings, int instanceNumber,
                            foundation::Allocator* allocator = nullptr);

    ~ApiInterfaceImplFactory() override;

    ApiInterfaceImplFactory(const ApiInterfaceImplFactory&) = delete;
    ApiInterfaceImplFactory& operator=(const ApiInterfaceImplFactory&) = delete;

    // A session over `channel` with the keep-alive form the settings and the
    // server's features choose.
    api::ApiSession* allocate(foundation::TransportAsyncChannel* channel,
                              const api::SessionInfo& sessionInfo) override;

    void deallocate(foundation::TransportSession* session) override;

    const KeepAliveSettings& keepAliveSettings() const { return d_keepAliveSettings; }

  private:
    foundation::Allocator* d_allocator_p;
    std::shared_ptr<foundation::PooledBufferChainFactory> d_chains;
    std::shared_ptr<foundation::BlobBufferFactory> d_blobs;
    std::shared_ptr<api::ApiSessionBlobPool> d_blobPool;
    std::shared_ptr<foundation::TimerEventScheduler> d_scheduler;
    KeepAliveSettings d_keepAliveSettings;
    int d_instanceNumber;
    foundation::ComponentCategoryHolder d_logHolder;
};

}  // namespace qvlink

#endif
