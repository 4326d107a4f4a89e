/*
 * Drives one connection attempt as a chain of callbacks that hand a socket from step to step, and
 * builds the connectors that do so. Each completion handler first passes through `endStep`, which
 * moves the shared atomic state on or finds that a cancel or the deadline got there first.
 * `startStep` and `holdStep` publish the object of the next step under the step lock, so that
 * `cancel` and `timeout` can reach it from another thread. Every outcome ends in `report`, which
 * lets the first one through to the result callback. A connector must be made through `create`,
 * because the callbacks depend on its self reference, and it serves a single `connect`.
 */
#include "groups/api/connectors/apiconnector.h"

#include <new>
#include <utility>

#include "foundation/logging/log.h"
#include "foundation/socket/socketimputil.h"
#include "foundation/socket/socketoptions.h"
#include "foundation/time/systemtime.h"
#include "foundation/time/timeinterval.h"
#include "groups/api/wire/nuvrelsessionnegotiator.h"

namespace qvlink::api {
namespace {

// The session negotiator's mode of the connecting side, and the flags the
// connector gives it.
constexpr int k_CONNECTING_MODE = NuvrelSessionNegotiator::e_CONNECTING;
constexpr std::uint32_t k_NEGOTIATOR_FLAGS = 1;
// The negotiator then uses its default read interval.
constexpr int k_DEFAULT_READ_INTERVAL = -1;

// Prints a site on one line.
struct OneLineSite {
    // Just a reference: the wrapper is meant to be built inside the log statement that prints it,
    // and must not outlive the site.
    const ConnectionSite& d_site;
};

std::ostream& operator<<(std::ostream& stream, const OneLineSite& value)
{
    return value.d_site.print(stream, 0, -1);
}

// Prints session information as its own print does.
struct PrintedSessionInfo {
    const SessionInfo& d_info;
};

std::ostream& operator<<(std::ostream& stream, const PrintedSessionInfo& value)
{
    return value.d_info.print(stream);
}

}  // namespace

// ApiConnector

template <class OnCancel, class OnTimeout, class OnOtherState>
bool ApiConnector::endStep(int step, bool succeeded, int next, OnCancel&& onCancel,
                           OnTimeout&& onTimeout, OnOtherState&& onOtherState)
{
    // A failed exchange writes the state it found into `previous`; a successful one leaves `step`
    // there. If the SSL step ends well while the state is SSL_NEGOTIATION, `previous` stays
    // SSL_NEGOTIATION and the state becomes SOCKET_TRANSFORMATION. If a cancel came first,
    // `previous` becomes CANCELLED and the state is left alone.
    int previous = step;
    d_state.compare_exchange_strong(previous, succeeded ? next : ConnectorState::ERROR);
    if (previous == ConnectorState::CANCELLED) {
        onCancel();
        reportResult(ConnectorResult::CANCELLED);
        return false;
    }
    // Nothing is reported here, since `timeout` makes that report itself; the handler only gives
    // back what it holds.
    if (previous == ConnectorState::TIMEOUT) {
        onTimeout();
        return false;
    }
    // True also for a step that failed in its expected state: the state is then ERROR, and the
    // caller still has to report its own failure code.
    return previous == step || onOtherState(previous);
}

template <class Step>
bool ApiConnector::holdStep(int stepState, std::shared_ptr<Step>* held,
                            const std::shared_ptr<Step>& step)
{
    int state = stepState;
    {
        // `cancel` changes the state before it looks for the step under
        // this lock: either it sees the step kept here, or the state read
        // here is already CANCELLED.
        std::lock_guard<std::mutex> guard(d_stepLock);
        // The state has to be read under the lock. Read before it, a cancel could slip in between,
        // find no step to stop, and the step would then be kept and started on a cancelled
        // attempt.
        state = d_state.load();
        if (state == stepState) {
            *held = step;
            return true;
        }
    }
    // Reported after the guard is gone, because the report runs the user's callback, and a
    // callback that calls `cancel` would need the same non-recursive lock. For TIMEOUT nothing is
    // done, as the deadline reports that itself.
    if (state == ConnectorState::CANCELLED) {
        reportResult(ConnectorResult::CANCELLED);
    }
    return false;
}

template <class Step, class Start, class OnFailure>
void ApiConnector::startStep(int stepState, std::shared_ptr<Step>* held,
                             std::shared_ptr<Step> step, int failure, Start&& start,
                             OnFailure&& onFailure)
{
    if (!holdStep(stepState, held, step)) {
        return;
    }
    // Started outside the lock and only after the step was kept, so a step that completes at once
    // can run its handler here, and a cancel from another thread finds the object.
    const int rc = start(*step);
    if (rc != 0) {
        onFailure(rc);
        // Both references go, the kept one and the local one, so that the step's callback, which
        // holds a shared reference to this connector, is freed. With either left, connector and
        // step could keep each other alive.
        exchangeUnderStepLock(held, {});
        step.reset();
        failWith(failure);
    }
}

// The copy matters for step objects: it is a reference of the caller's own, so the step stays
// alive while the caller cancels it after the lock is released.
template <class T>
T ApiConnector::underStepLock(const T& member)
{
    std::lock_guard<std::mutex> guard(d_stepLock);
    return member;
}

template <class T>
T ApiConnector::exchangeUnderStepLock(T* member, T value)
{
    std::lock_guard<std::mutex> guard(d_stepLock);
    // The old value travels out to the caller, so a step whose last reference this was is
    // destroyed after the lock is released, not under it.
    return std::exchange(*member, std::move(value));
}

std::shared_ptr<ApiConnector> ApiConnector::create(const ConnectionSite& site,
                                                   const ResultCallback& callback,
                                                   ManagedSocketConnector socketConnector,
                                                   const ApiConnectorFactoryConfig* config)
{
    foundation::Allocator* const allocator =
        foundation::AllocatorDefaults::choose(config->d_allocator_p);
    std::shared_ptr<ApiConnector> connector = std::allocate_shared<ApiConnector>(
        foundation::StlAllocator<ApiConnector>(allocator), site, callback,
        std::move(socketConnector), config);
    // Can only be set once the shared owner exists, so not in the constructor. It is weak, as a
    // shared self reference would keep the connector alive for ever.
    connector->d_self = connector;
    return connector;
}

ApiConnector::ApiConnector(const ConnectionSite& site, const ResultCallback& callback,
                           ManagedSocketConnector socketConnector,
                           const ApiConnectorFactoryConfig* config)
: d_site(site, config->d_allocator_p)
, d_state(ConnectorState::DISCONNECTED)
, d_sessionInfo(config->d_allocator_p)
, d_callback(callback)
, d_timerHandle(foundation::TimerEventManager::k_NULL_TIMER)
, d_socketHandle(foundation::k_INVALID_SOCKET)
, d_channel_mp(nullptr, AsyncChannelDeleter())
, d_socketConnector_mp(std::move(socketConnector))
, d_config_p(config)
, d_reported(false)
{
    QV_LOG_SET_CATEGORY("ApiConnector::ApiConnector");
    QV_LOG_DEBUG << "Creating ApiConnector @ " << static_cast<const void*>(this) << " for host: "
                 << OneLineSite{d_site};
}

// The steps go before the channel: the session negotiator was given a raw pointer to the channel,
// and the SSL negotiator factory the address of `d_channel_mp`, so neither should be left with a
// channel already destroyed.
ApiConnector::~ApiConnector()
{
    QV_LOG_SET_CATEGORY("ApiConnector::~ApiConnector");
    QV_LOG_DEBUG << d_site.name()
                 << ": Destroying ApiConnector @ " << static_cast<const void*>(this);
    d_transformer_mp.reset();
    d_sslNegotiator_mp.reset();
    d_nuvrelNegotiator_mp.reset();
    d_socketConnector_mp.reset();
    d_channel_mp.reset();
}

int ApiConnector::connect()
{
    QV_LOG_SET_CATEGORY("ApiConnector::connect");
    QV_LOG_DEBUG << "Attempting connection to '" << d_site.name() << "' host '" << d_site.host()
                 << "' port " << d_site.port();
    // No code path sets the state back to DISCONNECTED, so a connector runs once. A second call
    // gets -1, and so does a first call made after `cancel`, which has already moved the state to
    // CANCELLED.
    int expected = ConnectorState::DISCONNECTED;
    if (!d_state.compare_exchange_strong(expected, ConnectorState::CONNECTING)) {
        QV_LOG_INFO << d_site.name() << ": Connector already running!!! Ignoring request";
        return -1;
    }
    if (!d_socketConnector_mp) {
        // No socket connector could be made for this attempt (proxies that
        // cannot be served): fail later, on the dispatcher thread, rather
        // than connect directly.
        QV_LOG_ERROR << d_site.name() << ": No socket connector for host " << d_site.host() << ":"
                     << d_site.port() << ", failing the connection attempt";
        // The timer is due at once and its callback holds a shared reference, so the connector
        // lives until the failure is delivered even if the caller lets go of it. The result
        // callback is thus not run from inside `connect`.
        const std::shared_ptr<ApiConnector> keep = self();
        const foundation::TimerEventManager::TimerHandle handle =
            d_config_p->d_timerEventManager_p->registerTimer(
                foundation::CurrentTime::now(), [keep] { keep->missingSocketConnector(); });
        if (handle == foundation::TimerEventManager::k_NULL_TIMER || handle == -1) {
            QV_LOG_ERROR << d_site.name() << ": Failed to schedule the failure report";
        }
        return 0;
    }
    const std::shared_ptr<ApiConnector> keep = self();
    d_socketConnector_mp->connect(
        [keep](int status, int error, foundation::SocketHandle handle) {
            keep->socketConnectorCallback(status, error, handle);
        },
        std::string_view(d_site.host().data(), d_site.host().size()), d_site.port());
    // Zero means that the attempt was started, not that it succeeded: the outcome comes through
    // the result callback.
    return 0;
}

void ApiConnector::missingSocketConnector()
{
    QV_LOG_SET_CATEGORY("ApiConnector::connect");
    // A cancel made before this timer fires reports nothing itself, as the state was CONNECTING;
    // `failWith` then finds CANCELLED and reports that in place of the internal error.
    failWith(ConnectorResult::INTERNAL_ERROR);
}

// For handles that no channel owns yet. Once a channel is allocated, the handle is released
// through the channel's `close` instead.
void ApiConnector::closeHandle(foundation::SocketHandle handle)
{
    foundation::SocketImpUtil::close(handle);
}

void ApiConnector::socketConnectorCallback(int status, int error, foundation::SocketHandle handle)
{
    QV_LOG_SET_CATEGORY("ApiConnector::socketConnectorCallback");
    const bool connected = status == ConnectStatus::CONNECTED;
    // The handle counts only when the connection was made. Until a channel takes it over, this
    // handler is its one owner here, so each early way out has to close it.
    const auto releaseSocket = [&] {
        if (connected) {
            closeHandle(handle);
        }
    };
    if (!endStep(
            ConnectorState::CONNECTING, connected, ConnectorState::SESSION_NEGOTIATION,
            [&] {
                QV_LOG_INFO << d_site.name()
                            << ": Connection cancelled. Releasing socket for connection to "
                            << d_site.host() << ":" << d_site.port();
                releaseSocket();
            },
            releaseSocket,
            [&](int state) {
                QV_LOG_INFO << d_site.name() << ": Unexpected state "
                            << ConnectorState::toString(state)
                            << ". Closing the socket and tearing down the connection.\n";
                releaseSocket();
                return false;
            })) {
        return;
    }
    // `endStep` has already set the state to ERROR but reports no failure of its own, so the code
    // is reported directly and `failWith` is not needed.
    if (!connected) {
        QV_LOG_WARN << d_site.name() << ": Failed to connect to " << d_site.host() << ":"
                    << d_site.port() << ", status=" << status << ", error " << error << " "
                    << d_socketConnector_mp->errorName(error);
        reportResult(ConnectorResult::SOCKET_CONNECT_FAILED);
        return;
    }
    QV_LOG_DEBUG << d_site.name() << ": CONNECT successful on socket " << handle << " for host "
                 << d_site.host() << ":" << d_site.port();

    // Keep-alive is touched only when the site asks to turn it off. Failing to do so is logged and
    // the attempt goes on.
    if (d_site.connectionParameters().keepAlive().disable()) {
        foundation::SocketOptions options;
        options.keepAlive() = false;
        if (options.apply(handle) != 0) {
            QV_LOG_WARN << d_site.name() << ": Failed to disable KeepAlive";
        }
    }

    ChannelFactory* const channelFactory = d_config_p->d_channelFactory_p;
    Channel* const channel = channelFactory->allocate(handle);
    if (!channel) {
        QV_LOG_INFO << d_site.name() << ": Failed to allocate channel for host " << d_site.host()
                    << ":" << d_site.port();
        closeHandle(handle);
        failWith(ConnectorResult::CHANNEL_ALLOCATION_FAILED);
        return;
    }
    // The deleter hands the channel back to the factory that allocated it. The channel now owns
    // the handle, so later failures must close the channel and not the handle as well.
    d_channel_mp = ManagedAsyncChannel(
        channel, [channelFactory](AsyncChannel* object) {
            channelFactory->deallocate(static_cast<Channel*>(object));
        });
    d_channel_mp->setExactReadMode(1);

    {
        // One absolute deadline is set for all the remaining steps and is not renewed between
        // them. With a negotiation timeout of 10 seconds, a session negotiation that takes 7
        // leaves 3 for SSL and transformation together.
        foundation::TimeInterval deadline = foundation::CurrentTime::now();
        deadline.addSeconds(d_site.connectionParameters().negotiationTimeout());
        const std::shared_ptr<ApiConnector> keep = self();
        const foundation::TimerEventManager::TimerHandle timer =
            d_config_p->d_timerEventManager_p->registerTimer(deadline, [keep] { keep->timeout(); });
        // Kept under the lock because `cancel` may be removing the timer on another thread. If
        // that cancel came before this line it found no timer; the timer then still fires, and
        // `timeout` recognises the cancelled state.
        exchangeUnderStepLock(&d_timerHandle, timer);
    }

    // A copy for this attempt: the overrider may rewrite it without changing the features stored
    // in the site.
    String features(d_site.connectionParameters().features(), d_config_p->d_allocator_p);
    if (d_config_p->d_featureOverrider_p) {
        d_config_p->d_featureOverrider_p->overrideChannelFeatures(&features, d_channel_mp.get());
    }

    // Stays empty without a provider, in which case the negotiator is given no schemes to ask for.
    std::vector<std::int32_t> schemes;
    if (d_config_p->d_compressionSchemeProvider) {
        d_config_p->d_compressionSchemeProvider(&schemes);
    }

    // The negotiator refers to the connector weakly: the connector owns it,
    // and it keeps its callback after reporting.
    const std::weak_ptr<ApiConnector> weak = d_self;
    foundation::Allocator* const allocator =
        foundation::AllocatorDefaults::choose(d_config_p->d_allocator_p);
    ManagedNegotiator negotiator = std::allocate_shared<NuvrelSessionNegotiator>(
        foundation::StlAllocator<NuvrelSessionNegotiator>(allocator), d_channel_mp.get(),
        k_CONNECTING_MODE,
        NuvrelSessionNegotiator::Callback([weak](int result, const SessionInfo& sessionInfo) {
            if (const std::shared_ptr<ApiConnector> connector = weak.lock()) {
                connector->negotiatorCallback(result, sessionInfo);
            }
        }),
        d_config_p->d_bufferChainFactory_p, static_cast<std::uint32_t>(d_config_p->d_clientType),
        d_config_p->d_clientVersion, d_config_p->d_protocolVersion,
        static_cast<std::uint32_t>(d_config_p->d_configuredNumber), features.c_str(),
        k_DEFAULT_READ_INTERVAL, schemes, k_NEGOTIATOR_FLAGS, allocator);
    // The negotiator has not been started at this point, so giving up takes no cancel: closing the
    // channel releases the socket, and `holdStep` has reported a cancel where there was one.
    if (!holdStep(ConnectorState::SESSION_NEGOTIATION, &d_nuvrelNegotiator_mp, negotiator)) {
        // The channel owns the handle.
        d_channel_mp->close();
        return;
    }

    // Must be set before the start: the negotiator's callback reads this handle to set up the SSL
    // step or the plain socket, and may run before `start` returns.
    d_socketHandle = handle;
    if (negotiator->start() != 0) {
        QV_LOG_WARN << d_site.name() << ": Failed to start NUVREL negotiator for host "
                    << d_site.host() << ":" << d_site.port();
        // The channel owns the handle.
        d_channel_mp->close();
        d_socketHandle = foundation::k_INVALID_SOCKET;
        failWith(ConnectorResult::INTERNAL_ERROR);
    }
}

void ApiConnector::negotiatorCallback(int result, const SessionInfo& sessionInfo)
{
    QV_LOG_SET_CATEGORY("ApiConnector::negotiatorCallback");
    // A failure ends the attempt, so its deadline goes. After a success the timer must keep
    // running, as it also covers the SSL and transformation steps.
    if (result != 0) {
        removeTimer();
    }
    if (!endStep(
            ConnectorState::SESSION_NEGOTIATION, result == 0, ConnectorState::SSL_NEGOTIATION,
            [&] {
                QV_LOG_INFO << d_site.name()
                            << ": Connection cancelled. Releasing channel and socket.";
                d_channel_mp->close();
            },
            [] {},
            [&](int state) {
                QV_LOG_WARN << d_site.name()
                            << ": Expected e_WAIT_SESSION_NEGOTIATION or e_CANCELLED, but state="
                            << ConnectorState::toString(state) << ". Aborting connection.";
                d_channel_mp->close();
                return false;
            })) {
        return;
    }

    // Copied before the result is looked at, so the result callback gets the session information
    // with a failed negotiation too. The SSL step, the transformer and the final report all read
    // this copy.
    d_sessionInfo = sessionInfo;
    // Destroying the negotiator from inside its callback is allowed; keep it
    // alive until this call returns all the same.
    const ManagedNegotiator negotiator = exchangeUnderStepLock(&d_nuvrelNegotiator_mp, {});

    if (result != 0) {
        QV_LOG_WARN << d_site.name() << ": Session negotiation failed for " << d_site.host() << ":"
                    << d_site.port() << " result = " << result;
        reportResult(ConnectorResult::SESSION_NEGOTIATION_FAILED);
        return;
    }

    // Agreed compression alone is enough to take this branch. A site without SSL support whose
    // session reports `compressionUsed()` as 2 goes through the negotiator factory; with 0 it goes
    // straight to the plain socket below.
    if (d_site.connectionParameters().supportSsl() || d_sessionInfo.compressionUsed() != 0) {
        // Without a configured factory the built-in one of the shared configuration serves. The
        // cast is needed because connectors see that configuration as const, while `allocate` is
        // called through a non-const pointer.
        SslNegotiatorFactory* const factory =
            d_config_p->d_sslNegotiatorFactory_p
                ? d_config_p->d_sslNegotiatorFactory_p
                : const_cast<NoSslNegotiatorFactory*>(&d_config_p->d_noSslNegotiatorFactory);
        const std::shared_ptr<ApiConnector> keep = self();
        ManagedSslNegotiator sslNegotiator;
        // The negotiator is handed addresses of this connector's own members. The shared reference
        // in its callback keeps them valid for as long as it holds that callback.
        factory->allocate(
            &sslNegotiator,
            [keep](int code, foundation::ManagedStreamSocket* socket) {
                keep->sslCompletedCallback(code, socket);
            },
            d_socketHandle, &d_channel_mp, &d_sessionInfo,
            std::string(d_site.host().data(), d_site.host().size()));
        startStep(
            ConnectorState::SSL_NEGOTIATION, &d_sslNegotiator_mp, std::move(sslNegotiator),
            ConnectorResult::SSL_NEGOTIATION_FAILED,
            [](SslNegotiator& step) { return step.startSslNegotiation(); },
            [](int rc) { QV_LOG_INFO << "Failed to start the SSL negotiation, rc=" << rc; });
        return;
    }

    QV_LOG_DEBUG << d_site.name() << ": No SSL needed for " << d_site.host();
    foundation::InetStreamSocketFactory* const socketFactory = d_config_p->d_socketFactory_p;
    // The stream socket is made over the same handle that the channel uses, and its deleter
    // returns it to the factory it came from.
    foundation::ManagedStreamSocket socket(
        socketFactory->allocate(d_socketHandle), [socketFactory](foundation::StreamSocket* object) {
            factoryDeleterAdaptor(object, socketFactory);
        });
    // The channel has to let go of the handle, which now belongs to the stream socket; otherwise
    // two owners would answer for one handle.
    d_channel_mp->detachSocket();
    // Called directly, so that a plain connection passes the same state check as a negotiated one.
    // `socket` is a local of this function: whoever wants to keep it must take it over during this
    // call.
    sslCompletedCallback(0, &socket);
}

void ApiConnector::sslCompletedCallback(int result, foundation::ManagedStreamSocket* socket)
{
    QV_LOG_SET_CATEGORY("ApiConnector::sslCompletedCallback");
    // As after the session negotiation, only a failure removes the deadline, since a
    // transformation may still follow.
    if (result != 0) {
        removeTimer();
    }
    if (!endStep(ConnectorState::SSL_NEGOTIATION, result == 0,
                 ConnectorState::SOCKET_TRANSFORMATION, [] {}, [] {}, [&](int state) {
                     QV_LOG_WARN << d_site.name()
                                 << ": Unexpected state: " << ConnectorState::toString(state);
                     return true;
                 })) {
        return;
    }
    if (result != 0) {
        QV_LOG_INFO << d_site.name() << ": Error during SSL negotiation with " << d_site.host()
                    << ":" << d_site.port() << ": " << SslNegotiatorResult::toString(result);
        reportResult(ConnectorResult::SSL_NEGOTIATION_FAILED);
        return;
    }
    QV_LOG_DEBUG << d_site.name() << ": Completed SSL negotiation with " << d_site.host() << ":"
                 << d_site.port() << " successfully.";

    // The transformer is optional. It is given the address of the caller's socket holder and not
    // the socket itself, and its callback holds a shared reference to the connector until it is
    // let go.
    if (d_config_p->d_transformerFactory_p) {
        const std::shared_ptr<ApiConnector> keep = self();
        ManagedStreamSocketTransformer transformer;
        d_config_p->d_transformerFactory_p->allocate(
            &transformer, socket, d_sessionInfo,
            [keep](int code, foundation::ManagedStreamSocket* transformed) {
                keep->socketTransformCompletedCallback(code, transformed);
            });
        startStep(
            ConnectorState::SOCKET_TRANSFORMATION, &d_transformer_mp, std::move(transformer),
            ConnectorResult::SOCKET_TRANSFORMATION_FAILED,
            [](StreamSocketTransformer& step) { return step.startSocketTransformation(); },
            [](int rc) { QV_LOG_INFO << "Failed to start the socket transformation, rc=" << rc; });
        return;
    }
    QV_LOG_DEBUG << d_site.name() << ": No socket transformation needed for " << d_site.host();
    // Without a transformer the step counts as passed with result 0, so the state still moves
    // through SOCKET_TRANSFORMATION to COMPLETED and the deadline is removed in one place.
    socketTransformCompletedCallback(0, socket);
}

void ApiConnector::socketTransformCompletedCallback(int result,
                                                    foundation::ManagedStreamSocket* socket)
{
    QV_LOG_SET_CATEGORY("ApiConnector::socketTransformCompletedCallback");
    // This is the last step, so the deadline goes whatever the result. If it has already fired,
    // `endStep` finds TIMEOUT and nothing more is reported from here.
    removeTimer();
    if (!endStep(ConnectorState::SOCKET_TRANSFORMATION, result == 0, ConnectorState::COMPLETED,
                 [] {}, [] {}, [&](int state) {
                     QV_LOG_WARN << d_site.name()
                                 << ": Unexpected state: " << ConnectorState::toString(state);
                     return true;
                 })) {
        return;
    }
    if (result == 0) {
        QV_LOG_DEBUG << "Completed socket transformation for " << PrintedSessionInfo{d_sessionInfo}
                     << " successfully.";
        // The one report that carries a socket; the others go through `reportResult` with an empty
        // holder.
        report(ConnectorResult::SUCCESS, socket);
        return;
    }
    QV_LOG_INFO << "Error during socket transformation for " << PrintedSessionInfo{d_sessionInfo} << ": "
                << TransformerResult::toString(result);
    reportResult(ConnectorResult::SOCKET_TRANSFORMATION_FAILED);
}

void ApiConnector::timeout()
{
    QV_LOG_SET_CATEGORY("ApiConnector::timeout");
    // The timer has fired: its handle may name another timer later.
    exchangeUnderStepLock(&d_timerHandle, foundation::TimerEventManager::k_NULL_TIMER);
    // The exchange claims the attempt and tells in one operation which step was running. A step
    // that ends later finds TIMEOUT in `endStep` and stays silent.
    const int previous = d_state.exchange(ConnectorState::TIMEOUT);
    if (previous == ConnectorState::CANCELLED) {
        // The exchange above has overwritten the cancel. It is put back so that a step still to
        // end reports CANCELLED; left at TIMEOUT, that step would stay silent and the cancel might
        // go unreported.
        d_state.store(ConnectorState::CANCELLED);
        QV_LOG_INFO << d_site.name() << ": timeout on a cancelled connection";
        return;
    }
    QV_LOG_INFO << d_site.name() << ": Timeout while establishing connection to " << d_site.host()
                << ":" << d_site.port();
    switch (previous) {
    case ConnectorState::DISCONNECTED:
        reportResult(ConnectorResult::TIMEOUT);
        break;
    // Not expected: the deadline is registered only after `socketConnectorCallback` has moved the
    // state on from CONNECTING.
    case ConnectorState::CONNECTING:
        QV_LOG_ERROR << d_site.name() << ": Timer fired while connecting (varlo::Connector)\n";
        break;
    case ConnectorState::SESSION_NEGOTIATION: {
        QV_LOG_INFO << d_site.name()
                    << ": Timer triggered while doing NUVREL session negotiation.  Cancelling.";
        // Empty when the deadline fires before `holdStep` has kept the negotiator. `holdStep` then
        // sees the changed state and the negotiator is not started.
        if (const ManagedNegotiator negotiator = underStepLock(d_nuvrelNegotiator_mp)) {
            negotiator->cancel();
        }
        reportResult(ConnectorResult::TIMEOUT);
    } break;
    case ConnectorState::SSL_NEGOTIATION: {
        // Taken out of the member rather than copied as in the other steps, so that the reset
        // below can drop the connector's last hold on it.
        ManagedSslNegotiator negotiator = exchangeUnderStepLock(&d_sslNegotiator_mp, {});
        if (negotiator) {
            negotiator->cancel();
        }
        reportResult(ConnectorResult::TIMEOUT);
        // The negotiator holds its callback (and so this connector) until it
        // reports; it may never report now, so let it go.
        negotiator.reset();
    } break;
    case ConnectorState::SOCKET_TRANSFORMATION:
        if (const ManagedStreamSocketTransformer transformer = underStepLock(d_transformer_mp)) {
            transformer->cancel();
        }
        reportResult(ConnectorResult::TIMEOUT);
        break;
    // COMPLETED or ERROR: the step that set the state makes its own report, so the late timer has
    // nothing to stop.
    default:
        QV_LOG_INFO << d_site.name() << ": Timer fired after connection attempt completed (state="
                    << ConnectorState::toString(previous) << ")";
        break;
    }
}

int ApiConnector::cancel()
{
    // The state changes before the step is looked up; `holdStep` relies on this order. Whichever
    // side comes second sees what the other did, so a step is either cancelled here or not
    // started.
    const int previous = d_state.exchange(ConnectorState::CANCELLED);
    removeTimer();
    switch (previous) {
    case ConnectorState::SESSION_NEGOTIATION:
        // If the negotiator is not kept yet, nothing is reported here: `holdStep` will find
        // CANCELLED and make the report.
        if (const ManagedNegotiator negotiator = underStepLock(d_nuvrelNegotiator_mp)) {
            // The negotiator does not call back once cancelled: report here.
            negotiator->cancel();
            reportResult(ConnectorResult::CANCELLED);
        }
        break;
    // No report here, unlike the case above: when the negotiator calls back, `endStep` finds
    // CANCELLED and reports it. The transformation below works the same way.
    case ConnectorState::SSL_NEGOTIATION:
        if (const ManagedSslNegotiator negotiator = underStepLock(d_sslNegotiator_mp)) {
            negotiator->cancel();
        }
        break;
    case ConnectorState::SOCKET_TRANSFORMATION:
        if (const ManagedStreamSocketTransformer transformer = underStepLock(d_transformer_mp)) {
            transformer->cancel();
        }
        break;
    // While CONNECTING, the socket connector is left to finish; its callback then finds CANCELLED,
    // closes any socket it got and reports. After COMPLETED or ERROR there is no step left to
    // stop.
    default:
        break;
    }
    return 0;
}

void ApiConnector::removeTimer()
{
    // Taking the handle and clearing it are one operation, so when a cancel and a step's handler
    // both come here, only one of them gets the handle and deregisters the timer.
    const foundation::TimerEventManager::TimerHandle handle =
        exchangeUnderStepLock(&d_timerHandle, foundation::TimerEventManager::k_NULL_TIMER);
    if (handle != foundation::TimerEventManager::k_NULL_TIMER && handle != -1) {
        d_config_p->d_timerEventManager_p->deregisterTimer(handle);
    }
}

void ApiConnector::failWith(int code)
{
    // For failures met between steps, where no `endStep` has checked the state. A channel that
    // cannot be allocated finds SESSION_NEGOTIATION here and its code is reported; had a cancel
    // come just before, CANCELLED would be reported instead.
    const int previous = d_state.exchange(ConnectorState::ERROR);
    if (previous == ConnectorState::CANCELLED) {
        reportResult(ConnectorResult::CANCELLED);
    }
    else if (previous != ConnectorState::TIMEOUT) {
        reportResult(code);
    }
}

void ApiConnector::reportResult(int code)
{
    // The callback receives the address of an empty holder, not a null pointer, so it can test the
    // socket in the same way for every outcome.
    foundation::ManagedStreamSocket none(nullptr, foundation::StreamSocketDeleter());
    report(code, &none);
}

void ApiConnector::report(int code, foundation::ManagedStreamSocket* socket)
{
    // A cancel and the step it interrupts may both find CANCELLED: the
    // first report is the only one.
    if (d_reported.exchange(true)) {
        return;
    }
    // Runs on the thread that reached the outcome, with the step lock not held, so the callback
    // may call `cancel` on the connector it is given.
    d_callback(code, socket, d_sessionInfo, this);
}

// ApiConnectorFactory

ApiConnectorFactory::ApiConnectorFactory(
    int clientType, int configuredNumber, const std::uint8_t* clientVersion,
    const std::uint8_t* protocolVersion, const void*, const ConnectorConfiguration& configuration,
    ChannelFactory* channelFactory, foundation::InetStreamSocketFactory* socketFactory,
    FeatureOverrider* featureOverrider, SslNegotiatorFactory* sslNegotiatorFactory,
    StreamSocketTransformerFactory* transformerFactory,
    const CompressionSchemeProvider& compressionSchemes,
    foundation::PooledBufferChainFactory* bufferChainFactory, const void*,
    foundation::TcpTimerEventManager* timerEventManager, foundation::Allocator* allocator)
: d_config(foundation::AllocatorDefaults::choose(allocator))
, d_configuration(configuration)
, d_useNetworkConnector(true)
, d_eventManager_p(timerEventManager)
{
    d_config.d_channelFactory_p = channelFactory;
    d_config.d_socketFactory_p = socketFactory;
    d_config.d_featureOverrider_p = featureOverrider;
    d_config.d_sslNegotiatorFactory_p = sslNegotiatorFactory;
    d_config.d_transformerFactory_p = transformerFactory;
    d_config.d_compressionSchemeProvider = compressionSchemes;
    d_config.d_timerEventManager_p = timerEventManager;
    d_config.d_bufferChainFactory_p = bufferChainFactory;
    d_config.d_clientType = clientType;
    d_config.d_configuredNumber = configuredNumber;
    // Four bytes are read from `clientVersion` but two from `protocolVersion`, so the caller's
    // arrays must be at least that long. The last two bytes of the stored protocol version stay 0.
    for (int i = 0; i < 4; ++i) {
        d_config.d_clientVersion[i] = clientVersion[i];
    }
    d_config.d_protocolVersion[0] = protocolVersion[0];
    d_config.d_protocolVersion[1] = protocolVersion[1];
}

ApiConnectorFactory::~ApiConnectorFactory() = default;

void ApiConnectorFactory::allocate(ManagedConnector* result,
                                   const Connector::ResultCallback& callback,
                                   const ConnectionSite& site,
                                   const foundation::ProxyNetwork& proxies)
{
    // Starts empty and may still be empty after the selection, when the proxies cannot be served.
    // The connector is made all the same, and its `connect` then delivers the failure through the
    // usual callback.
    ManagedSocketConnector socketConnector(nullptr, SocketConnectorDeleter());
    {
        // The lock covers only the choice of the socket connector from the factory's settings. The
        // connector itself is made after it is released and is not started here: the caller has to
        // call `connect`.
        std::lock_guard<foundation::Mutex> guard(d_mutex);
        socketConnector = createSocketConnector(d_useNetworkConnector, d_configuration, proxies,
                                                d_eventManager_p, d_config.d_allocator_p);
    }
    *result = ApiConnector::create(site, callback, std::move(socketConnector), &d_config);
}

}  // namespace qvlink::api
