#ifndef GROUPS_API_CONNECTORS_APICONNECTOR_H
#define GROUPS_API_CONNECTORS_APICONNECTOR_H

// `ApiConnector`: the platform connector. It runs one connection attempt
// as a fixed pipeline of asynchronous steps:
//   CONNECTING             the socket connector makes the TCP connection;
//   SESSION_NEGOTIATION    a channel over the socket (exact reads) and the
//                          session negotiation (ALIVE, CONNECTASK,
//                          CONNECTGRANT);
//   SSL_NEGOTIATION        the TLS negotiator, only when the site asks for
//                          TLS or a compression scheme was agreed;
//                          otherwise a plain socket over the handle;
//   SOCKET_TRANSFORMATION  the transformer, when a factory was given;
// and reports one result code (`Connector::describeResult`) through its
// result callback, with the socket on success only. From the moment the
// TCP connection is up the rest runs under one deadline of the site's
// `negotiationTimeout` seconds.
//
// `ApiConnectorFactory` makes one connector per attempt; connectors live in
// shared ownership. The callbacks handed to the socket connector, the TLS
// negotiator, the transformer and the deadline timer hold a shared
// reference to the connector; the session negotiator, which the connector
// owns and which keeps its callback, holds only a weak one, so the two
// never keep each other alive.
//
// Threads: the steps call back on the dispatcher thread of the timer event
// manager; `connect` and `cancel` may be called on any thread and take no
// lock across a step (state changes are atomic exchanges, and every report
// is made once). `cancel` during the session negotiation reports -1 on the
// cancelling thread (the session negotiator does not call back after being
// cancelled).
//
// Records are logged under categories named after the operation
// ("ApiConnector::connect", "ApiConnector::timeout", ...).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/memory/allocator.h"
#include "foundation/socket/inetstreamsocket.h"
#include "foundation/socket/proxynetwork.h"
#include "foundation/socket/tcptimereventmanager.h"
#include "foundation/socket/timereventmanager.h"
#include "foundation/threads/mutex.h"
#include "groups/api/connectors/asyncchannel.h"
#include "groups/api/connectors/channel.h"
#include "groups/api/connectors/connectionsite.h"
#include "groups/api/connectors/connector.h"
#include "groups/api/connectors/connectorconfiguration.h"
#include "groups/api/connectors/featureoverrider.h"
#include "groups/api/connectors/nosslnegotiator.h"
#include "groups/api/connectors/socketconnectorselection.h"
#include "groups/api/connectors/sslnegotiator.h"
#include "groups/api/connectors/streamsockettransformer.h"
#include "groups/api/wire/sessioninfo.h"

namespace qvlink::api {

class NuvrelSessionNegotiator;

// Receives an empty list and fills in the compression schemes to ask for.
using CompressionSchemeProvider = std::function<void(std::vector<std::int32_t>* schemes)>;

// What every connector of one factory shares; must outlive the connectors.
struct ApiConnectorFactoryConfig {
    explicit ApiConnectorFactoryConfig(foundation::Allocator* allocator)
    : d_noSslNegotiatorFactory(allocator)
    , d_allocator_p(allocator)
    {
    }

    ChannelFactory* d_channelFactory_p = nullptr;
    foundation::InetStreamSocketFactory* d_socketFactory_p = nullptr;
    FeatureOverrider* d_featureOverrider_p = nullptr;
    NoSslNegotiatorFactory d_noSslNegotiatorFactory;
    SslNegotiatorFactory* d_sslNegotiatorFactory_p = nullptr;
    StreamSocketTransformerFactory* d_transformerFactory_p = nullptr;
    CompressionSchemeProvider d_compressionSchemeProvider;
    foundation::TimerEventManager* d_timerEventManager_p = nullptr;
    foundation::PooledBufferChainFactory* d_bufferChainFactory_p = nullptr;
    int d_clientType = 0;
    int d_configuredNumber = 0;
    std::uint8_t d_protocolVersion[4] = {};
    std::uint8_t d_clientVersion[4] = {};
    foundation::Allocator* d_allocator_p;
};

class ApiConnector : public Connector {
  public:
    // A connector in shared ownership (one allocation from the
    // configuration's allocator) with its weak self reference set. An
    // empty `socketConnector` makes the attempt fail with 6.
    static std::shared_ptr<ApiConnector> create(const ConnectionSite& site,
                                                const ResultCallback& callback,
                                                ManagedSocketConnector socketConnector,
                                                const ApiConnectorFactoryConfig* config);

    // Use `create`.
    ApiConnector(const ConnectionSite& site, const ResultCallback& callback,
                 ManagedSocketConnector socketConnector, const ApiConnectorFactoryConfig* config);

    ~ApiConnector() override;

    ApiConnector(const ApiConnector&) = delete;
    ApiConnector& operator=(const ApiConnector&) = delete;

    int connect() override;
    int cancel() override;

    // The current state (`ConnectorState`).
    int state() const { return d_state.load(); }

  private:
    using ManagedNegotiator = std::shared_ptr<NuvrelSessionNegotiator>;

    void socketConnectorCallback(int status, int error, foundation::SocketHandle handle);
    void negotiatorCallback(int result, const SessionInfo& sessionInfo);
    void sslCompletedCallback(int result, foundation::ManagedStreamSocket* socket);
    void socketTransformCompletedCallback(int result, foundation::ManagedStreamSocket* socket);
    void timeout();
    void missingSocketConnector();

    // Invokes the callback with `code` and no socket.
    void reportResult(int code);
    // Invokes the callback, unless an outcome was reported before.
    void report(int code, foundation::ManagedStreamSocket* socket);
    // Exchanges the state for ERROR and reports -1 when it was CANCELLED,
    // nothing when it was TIMEOUT, else `code`.
    void failWith(int code);
    // Removes the deadline timer if one is kept.
    void removeTimer();

    // The state check each step's handler begins with. The state moves
    // from `step` on to `next` when the step succeeded, or to ERROR when it
    // failed, unless a cancel or the time-out came first. Returns whether
    // the handler goes on: not after a cancel (`onCancel` runs, then
    // CANCELLED is reported), not after the time-out, which the timer has
    // reported (`onTimeout` runs), and in any other state than `step` as
    // `onOtherState(state)` answers.
    template <class OnCancel, class OnTimeout, class OnOtherState>
    bool endStep(int step, bool succeeded, int next, OnCancel&& onCancel, OnTimeout&& onTimeout,
                 OnOtherState&& onOtherState);

    // Keeps `step`, the object of the next step, in `*held` (where a cancel
    // and the deadline reach it) unless the attempt ended meanwhile (see
    // `holdStep`), and starts it: `start(*step)` returns 0,
    // or a failure that `onFailure(rc)` logs. A step that did not start
    // never reports: it is let go with the callback it holds, and the
    // connection fails with `failure`.
    template <class Step, class Start, class OnFailure>
    void startStep(int stepState, std::shared_ptr<Step>* held, std::shared_ptr<Step> step,
                   int failure, Start&& start, OnFailure&& onFailure);

    // Keeps `step` in `*held` if the connector is still in `stepState`, and
    // returns true. A cancel that came after the state changed to the step
    // but before the step was kept found nothing to stop: the step is not
    // kept (so it never starts), the cancel is reported here, and false is
    // returned. A deadline in that window reports itself.
    template <class Step>
    bool holdStep(int stepState, std::shared_ptr<Step>* held, const std::shared_ptr<Step>& step);

    // A copy of `member` (the timer handle or a step object) taken under
    // the step lock.
    template <class T>
    T underStepLock(const T& member);
    // Stores `value` in `member` under the step lock; returns what it held.
    template <class T>
    T exchangeUnderStepLock(T* member, T value);

    void closeHandle(foundation::SocketHandle handle);
    std::shared_ptr<ApiConnector> self() const { return d_self.lock(); }

    ConnectionSite d_site;
    std::atomic<int> d_state;
    SessionInfo d_sessionInfo;
    ResultCallback d_callback;
    foundation::TimerEventManager::TimerHandle d_timerHandle;
    foundation::SocketHandle d_socketHandle;
    ManagedAsyncChannel d_channel_mp;
    ManagedSocketConnector d_socketConnector_mp;
    ManagedNegotiator d_nuvrelNegotiator_mp;
    ManagedSslNegotiator d_sslNegotiator_mp;
    ManagedStreamSocketTransformer d_transformer_mp;
    std::weak_ptr<ApiConnector> d_self;
    const ApiConnectorFactoryConfig* d_config_p;

    // Guards the timer handle and the step objects that `cancel` and the
    // deadline reach from other threads; never held across a call into a
    // step or a callback.
    std::mutex d_stepLock;
    std::atomic<bool> d_reported;

    friend class ApiConnectorFactory;
};

class ApiConnectorFactory : public ConnectorFactory {
  public:
    // Makes connectors that use the given objects (not owned; they must
    // outlive the factory's connectors). `featureOverrider`,
    // `sslNegotiatorFactory` (null: a plain negotiator that only checks
    // for ALIVE), `transformerFactory` and `compressionSchemes` may be
    // null or empty. The two unnamed arguments are not used.
    ApiConnectorFactory(int clientType, int configuredNumber, const std::uint8_t* clientVersion,
                        const std::uint8_t* protocolVersion, const void*,
                        const ConnectorConfiguration& configuration,
                        ChannelFactory* channelFactory,
                        foundation::InetStreamSocketFactory* socketFactory,
                        FeatureOverrider* featureOverrider,
                        SslNegotiatorFactory* sslNegotiatorFactory,
                        StreamSocketTransformerFactory* transformerFactory,
                        const CompressionSchemeProvider& compressionSchemes,
                        foundation::PooledBufferChainFactory* bufferChainFactory, const void*,
                        foundation::TcpTimerEventManager* timerEventManager,
                        foundation::Allocator* allocator = nullptr);

    ~ApiConnectorFactory() override;

    ApiConnectorFactory(const ApiConnectorFactory&) = delete;
    ApiConnectorFactory& operator=(const ApiConnectorFactory&) = delete;

    void allocate(ManagedConnector* result, const Connector::ResultCallback& callback,
                  const ConnectionSite& site, const foundation::ProxyNetwork& proxies) override;

  private:
    ApiConnectorFactoryConfig d_config;
    ConnectorConfiguration d_configuration;
    bool d_useNetworkConnector;
    foundation::TcpTimerEventManager* d_eventManager_p;
    foundation::Mutex d_mutex;
};

}  // namespace qvlink::api

#endif
