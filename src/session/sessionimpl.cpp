// The session object: its two constructors, the building and wiring of its
// managers, and its destructor.

#include "src/session/sessionimpl.h"

#include <algorithm>
#include <utility>

#include "foundation/logging/loggingutil.h"
#include "groups/api/wire/timecache.h"
#include "src/elements/messageimpl.h"
#include "src/platform/authorizationlayerimpl.h"
#include "src/platform/pointofpresenceid.h"
#include "src/platform/serviceavailabilitymapimpl.h"
#include "src/platform/useragentinfo.h"
#include "src/requests/bundlerimpl.h"
#include "src/requests/requestcontentmanagersimpl.h"
#include "src/requests/sessionutil.h"
#include "src/services/adminmessagefactory.h"
#include "src/services/adminserviceholder.h"
#include "src/session/sessioneventmanager.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "src/ticks/subscriptiondatalosseventimpl.h"

namespace qvlink {
namespace {

// The client mode in which a session talks to one server only.
constexpr int k_CLIENTMODE_KESK = 1;

// The buffer size of the session's own blob buffer factory.
constexpr int k_BLOB_BUFFER_SIZE = 1000;

// What the subscription manager reads of `parameters`.
SubscriptionManagerOptions subscriptionManagerOptions(const SessionParametersImpl& parameters)
{
    // Fields not set here keep the defaults of SubscriptionManagerOptions. The function runs on
    // the session's own parameters for its subscription manager, and on default-constructed
    // parameters for the managers that the cluster service handler asks for, so an option added
    // here takes effect in both places.
    SubscriptionManagerOptions options;
    options.d_defaultSubscriptionService = parameters.defaultSubscriptionService();
    options.d_defaultTopicPrefix = parameters.defaultTopicPrefix();
    options.d_allowMultipleCorrelatorsPerMsg = parameters.allowMultipleCorrelatorsPerMsg();
    options.d_recordSubscriptionDataReceiveTimes = parameters.recordSubscriptionDataReceiveTimes();
    options.d_bandwidthSaveModeDisabled = parameters.bandwidthSaveModeDisabled();
    return options;
}

// Splits the time into whole seconds and the remaining nanoseconds: 2500 gives 2 s and 500 x
// 1000000 = 500000000 ns. The remainder stays below 1000, so the product fits an int. A negative
// input gives two parts that are both negative or zero, since division and remainder truncate
// toward zero.
foundation::TimeInterval intervalFromMilliseconds(int milliseconds)
{
    return foundation::TimeInterval(milliseconds / 1000, (milliseconds % 1000) * 1000000);
}

// The text that the user-agent collection encoded, without the zero bytes
// that pad it to a multiple of four bytes.
std::string printableUserAgent()
{
    // When the text holds no zero byte, find returns npos and substr copies the whole string, so
    // unpadded text comes through unchanged.
    const std::string& text = UserAgentUtil::userAgent();
    return text.substr(0, text.find('\0'));
}

}  // namespace

// Builds a session that makes its own collaborators. The options are copied first, so later
// changes to the caller's object do not reach the session, and init then does the real
// construction. The body runs after every member is initialised, which matters because
// consumerProxyConfig already captures this and d_lifetime.
SessionImpl::SessionImpl(const SessionParametersImpl& options,
                         const std::shared_ptr<EventHandlerImpl>& eventHandler,
                         const std::shared_ptr<EventDispatcherInt>& dispatcher,
                         PlatformProxyFactory* factory, foundation::Allocator* allocator)
: d_allocator_p(allocator)
, d_pool(allocator)
, d_parameters(SessionParametersImpl::sessionCopy(options))
{
    // The number is taken before anything else because init hands it to the logger and to nearly
    // every manager. Logging is set up from the environment here too, ahead of the first messages
    // that init writes.
    const int sessionNumber = SessionUtil::nextSessionNumber();
    foundation::LoggingUtil::initializeFromEnvironment();

    // The default factory lives on this stack: the proxy is made in init.
    PlatformProxyImplDefaultFactory defaultFactory(
        static_cast<std::uint32_t>(d_parameters.connectTimeout()));
    // Only the session number is filled in. The other components stay at their defaults, and init
    // makes a replacement for each collaborator that it finds empty.
    SessionComponents components;
    components.d_sessionNumber = sessionNumber;
    init(consumerProxyConfig(d_parameters, factory ? factory : &defaultFactory), components,
         eventHandler, dispatcher);
}

// Builds a session around supplied collaborators; an empty one is filled in by init. Unlike the
// other constructor, it takes the session number from the components, does not initialise logging,
// and leaves the message callback of proxyConfig as the caller set it, so messages reach
// messageReceived only if that callback leads there. The dispatcher, authorization objects,
// service callback and controller factory are not copied here but read from the components inside
// init.
SessionImpl::SessionImpl(const SessionParametersImpl& options,
                         const std::shared_ptr<EventHandlerImpl>& eventHandler,
                         const std::shared_ptr<EventDispatcherInt>& dispatcher,
                         const PlatformProxyConfig& proxyConfig,
                         const SessionComponents& components, foundation::Allocator* allocator)
: d_allocator_p(allocator)
, d_blobBufferFactory(components.d_blobBufferFactory)
, d_pool(nullptr)
, d_messageAllocator_p(components.d_messageAllocator_p)
, d_timerScheduler(components.d_timerScheduler)
, d_adminServiceHolder(components.d_adminServiceHolder)
, d_platformController(components.d_platformController)
, d_parameters(SessionParametersImpl::sessionCopy(options))
, d_serviceManager(components.d_serviceManager)
, d_requestManager(components.d_requestManager)
, d_requestProvider(components.d_requestProvider)
, d_subscriptionManager(components.d_subscriptionManager)
, d_clusterServiceHandler(components.d_clusterServiceHandler)
{
    // The caller's configuration is const, so a copy is needed to put in the default factory. That
    // pointer refers to a local object and is valid only until this constructor returns, which is
    // enough because init calls the factory and does not keep it.
    PlatformProxyConfig config = proxyConfig;
    PlatformProxyImplDefaultFactory defaultFactory(
        static_cast<std::uint32_t>(d_parameters.connectTimeout()));
    if (!config.d_factory_p) {
        config.d_factory_p = &defaultFactory;
    }
    init(config, components, eventHandler, dispatcher);
}

// The order is stop first, then close the lifetime guard, then stop the event manager. Members are
// still alive through all three steps, because they are destroyed only after the body ends.
SessionImpl::~SessionImpl()
{
    {
        QV_LOG_SET_HOLDER(*d_logger);
        QV_LOG_INFO << "In destructor";
    }
    stop(false);
    // The message and connection-status callbacks hold only a weak pointer to this guard and enter
    // the session through it. Closing it keeps late calls out, for instance from an injected
    // platform controller that lives on after the session.
    d_lifetime->close();
    // The guard is a local object, so the mutex is unlocked at the end of the body, before the
    // mutex itself is destroyed as a member.
    foundation::LockGuard guard(&d_mutex);
    // Discards the events still pending without running their callbacks. From here on a publish
    // returns -2 and its event is released.
    d_eventManager_mp->stop();
}

// Returns a shared pointer by value, so the caller shares ownership and may hold the service
// manager longer than the session lives. It is either the supplied manager or the one made by
// init.
std::shared_ptr<ServiceManagerImpl> SessionImpl::serviceManager()
{
    return d_serviceManager;
}

// Prepares the proxy settings for a session that makes its own collaborators. The factory is
// stored as a plain pointer and not owned, so it must stay valid until init has created the proxy.
PlatformProxyConfig SessionImpl::consumerProxyConfig(const SessionParametersImpl& options,
                                                     PlatformProxyFactory* factory)
{
    PlatformProxyConfig config;
    config.d_factory_p = factory;
    config.d_settings.d_maxPendingRequests = options.maxPendingRequests();
    config.d_settings.d_clientType = k_CONSUMER_CLIENT_CODE;
    // The connect header is chosen by the same option that init later copies into
    // KeepAliveSettings, so what the header announces and what the endpoints are set to do agree.
    // Change the two together.
    config.d_settings.d_featureText =
        options.keepAliveEnabled() ? k_CONNECT_HEADER : k_CONNECT_HEADER_NO_KEEP_ALIVE;
    config.d_settings.d_clientMode = options.clientMode();
    // init copies this value into the send interval of each endpoint's keep-alive settings.
    config.d_providerKeepAlive = 0;
    config.d_deadPeerTimeout = SessionUtil::getDeadPeerTimeout();
    config.d_furtherSettings.fill(0);
    // The platform layer stops delivering before the session goes: the
    // destructor stops the platform controller (and so the proxy)
    // synchronously first.
    config.d_messageCallback = [this, life = std::weak_ptr<LifetimeGuard>(d_lifetime)](
                                   const api::MessageProlog& prolog,
                                   const foundation::Blob& payload,
                                   const ConnectionContext& context) {
        // The weak pointer is captured by value, so the callback does not prolong the guard's
        // life. The session is reached through a plain this, which is why it may be touched only
        // inside runIfOpen.
        LifetimeGuard::runIfOpen(life, [&] { messageReceived(prolog, payload, context); });
    };
    return config;
}

// Shared by both constructors: builds the collaborators not supplied and wires all of them
// together. The order follows the dependencies, since each object receives shared pointers to
// those made before it; moving a block above something it uses would pass an empty pointer. The
// one circular dependency, between service manager and service connection controller, is solved
// with a slot that is filled late.
void SessionImpl::init(const PlatformProxyConfig& proxyConfig,
                       const SessionComponents& components,
                       const std::shared_ptr<EventHandlerImpl>& eventHandler,
                       const std::shared_ptr<EventDispatcherInt>& dispatcher)
{
    const int sessionNumber = components.d_sessionNumber;
    const std::shared_ptr<EventDispatcherInt>& internalDispatcher =
        components.d_internalDispatcher;
    d_sessionNumber = sessionNumber;
    foundation::Allocator* const allocator = d_allocator_p;

    // The internal dispatcher: a supplied one only when it has one thread.
    std::shared_ptr<EventDispatcherInt> dispatcherInUse;
    // A single thread runs its jobs one after another, and the managers below are given that
    // property. A supplied dispatcher with, say, four threads is passed over and the session makes
    // its own. This is separate from the application's dispatcher, which goes only to the event
    // manager.
    if (internalDispatcher && internalDispatcher->numThreads() == 1) {
        dispatcherInUse = internalDispatcher;
    }
    else {
        // d_ownDispatcher is set only on this path, so a non-empty value tells that the session
        // made the dispatcher itself.
        d_ownDispatcher = std::make_shared<EventDispatcherImpl>(allocator, 1);
        dispatcherInUse = d_ownDispatcher;
    }

    // The logger needs the session number and must exist before the first log statement below,
    // which goes through this holder.
    d_logger = std::make_unique<foundation::ComponentCategoryHolder>(k_LOG_CATEGORY, sessionNumber);
    QV_LOG_SET_HOLDER(*d_logger);
    QV_LOG_INFO << printableUserAgent();
    QV_LOG_INFO << d_parameters;

    // The events the session hands out come from the process-wide message
    // pool, as their messages do: an application may keep them after the
    // session is destroyed, so their memory must not go with the session.
    if (!d_messageAllocator_p) {
        d_messageAllocator_p = messagePool();
    }

    // The state is set before the proxy and the controller receive callbacks that lead into this
    // session.
    d_state.store(CREATED);

    // As with the dispatcher, the second member records that the scheduler is the session's own.
    // Both members then point to the same object, while with a supplied scheduler
    // d_ownTimerScheduler stays empty.
    if (!d_timerScheduler) {
        d_ownTimerScheduler = std::make_shared<ApiTimerEventScheduler>(allocator);
        d_timerScheduler = d_ownTimerScheduler;
    }
    if (!d_blobBufferFactory) {
        d_blobBufferFactory =
            std::make_shared<foundation::PooledBlobBufferFactory>(k_BLOB_BUFFER_SIZE, allocator);
    }
    if (!d_adminServiceHolder) {
        d_adminServiceHolder = std::make_shared<AdminServiceHolder>(allocator);
    }
    d_correlationRegistry = std::make_shared<CorrelationRegistry>(allocator);

    d_timeCache = api::TimeCache::sharedInstance();
    SessionUtil::registerTimeCache(d_timeCache);

    // Server addresses: one only in KESK mode.
    const std::vector<ServerAddress>& servers = d_parameters.serverAddresses();
    // Limits how many endpoints are built further down. With three configured hosts in KESK mode a
    // warning names the first and only that one becomes an endpoint. The test for more than one
    // server also means front() is not called on an empty list.
    std::size_t numUsed = servers.size();
    if (d_parameters.clientMode() == k_CLIENTMODE_KESK && servers.size() > 1) {
        QV_LOG_WARN << "Multiple hosts are not supported for KESK mode. Using host "
                    << servers.front().host();
        numUsed = 1;
    }

    // Keep-alive times, bounded by the dead-peer time-out when one is set.
    const int deadPeerTimeout = SessionUtil::getDeadPeerTimeout();
    int inactivityTime = d_parameters.defaultKeepAliveInactivityTime();
    int responseTimeout = d_parameters.defaultKeepAliveResponseTimeout();
    if (deadPeerTimeout != 0) {
        // The product is computed in long long because a large time-out times 1000 could overflow
        // an int. With a dead-peer time-out of 30 the bound is 30000: an inactivity time of 20000
        // stays as it is, while a response time-out of 10000 is cut to 30000 / 4 = 7500. A
        // time-out of 0 means no bound, so both configured values are kept.
        const long long bound = static_cast<long long>(deadPeerTimeout) * 1000;
        inactivityTime = static_cast<int>(std::min<long long>(inactivityTime, bound));
        responseTimeout = static_cast<int>(std::min<long long>(responseTimeout, bound / 4));
    }
    // One settings object is filled once, then copied into every endpoint and also given to the
    // platform controller, so all of them work with the same bounded times.
    KeepAliveSettings keepAlive;
    keepAlive.d_enabled = d_parameters.keepAliveEnabled();
    keepAlive.d_sendInterval = proxyConfig.d_providerKeepAlive;
    keepAlive.d_receiveTimeout = deadPeerTimeout;
    keepAlive.d_inactivityInterval = inactivityTime;
    keepAlive.d_aliveResponseTimeout = responseTimeout;
    keepAlive.d_inactivityRetries = 1;

    std::vector<PlatformAddress> endpoints;
    endpoints.reserve(numUsed);
    for (std::size_t i = 0; i < numUsed; ++i) {
        PlatformAddress endpoint;
        // The host is copied by pointer and length, so the endpoint owns its text and does not
        // depend on a terminating zero.
        endpoint.d_host.assign(servers[i].host().data(), servers[i].host().size());
        endpoint.d_port = servers[i].port();
        endpoint.d_keepAlive = keepAlive;
        endpoints.push_back(std::move(endpoint));
    }

    // The factory writes the new proxy into d_platformProxy. This comes before the managers
    // because most of them take the proxy in their constructors. It also means that the message
    // callback is handed over while the event manager and the rest are still empty.
    proxyConfig.d_factory_p->create(&d_platformProxy, proxyConfig.d_settings, endpoints,
                                    proxyConfig.d_messageCallback, d_blobBufferFactory,
                                    d_timerScheduler, sessionNumber, d_parameters.tlsOptions(),
                                    allocator);

    // An empty handler makes this a polling session. The application's dispatcher is passed, not
    // the internal one; a handler session without one gets a dispatcher from the event manager.
    // The water marks are fractions of the queue size: with 10000 events and marks of 0.75 and
    // 0.5, the session turns slow at 7500 and recovers at 5000. The data-loss factory is what lets
    // the manager recognise subscription data; without it nothing would ever be dropped.
    d_eventManager_mp = std::make_unique<SessionEventManager>(
        eventHandler, dispatcher, d_adminServiceHolder, d_parameters.maxEventQueueSize(),
        d_parameters.slowConsumerWarningHiWaterMark(),
        d_parameters.slowConsumerWarningLoWaterMark(), sessionNumber, allocator,
        std::make_shared<SubscriptionDataLossEventFactory>(d_adminServiceHolder));
    // The publishers call back into the event manager, so whoever receives one must not publish
    // through it after the manager is destroyed. In a polling session the status publisher is the
    // same object as the event publisher.
    d_eventPublisher = d_eventManager_mp->eventPublisher();
    d_subscriptionDataPublisher = d_eventManager_mp->subscriptionDataPublisher();
    d_subscriptionStatusPublisher = d_eventManager_mp->subscriptionStatusPublisher();

    // These two go only into a controller made here. The subscription manager later asks the
    // controller for its list and map, so with a supplied controller both sides still share one
    // pair.
    auto pointOfPresenceIdList = std::make_shared<PointOfPresenceIdList>();
    auto pointOfPresenceIdMap = std::make_shared<PointOfPresenceIdMap>();

    const int numServers = static_cast<int>(servers.size());
    if (!d_platformController) {
        d_platformController = std::make_shared<PlatformController>(
            d_platformProxy, d_timerScheduler, dispatcherInUse, pointOfPresenceIdList,
            pointOfPresenceIdMap, numServers,
            intervalFromMilliseconds(d_parameters.connectTimeout()),
            intervalFromMilliseconds(d_parameters.reconnectionInterval()),
            d_parameters.autoRestartOnDisconnection(), keepAlive,
            d_parameters.numStartAttempts(), sessionNumber, allocator);
    }
    // The controller reports on its own threads; an injected controller may
    // outlive the session.
    d_platformController->setConnectionStatusCallback(
        [this, life = std::weak_ptr<LifetimeGuard>(d_lifetime)](
            IPlatformController::ConnectionStatus status, const ConnectionContext& context) {
            // The inner lambda captures by reference, which relies on runIfOpen calling it before
            // returning and not storing it.
            LifetimeGuard::runIfOpen(life, [&] {
                connectionStatusChanged(context, static_cast<int>(status), 0);
            });
        });

    d_connectionDownObserver = proxyConfig.d_connectionDownObserver;

    // One view is shared by the request provider, the subscription manager, the service connection
    // controller and the cluster service handler. It has to exist before the request provider, the
    // first to take it.
    d_serviceConnectionView = std::make_shared<ServiceConnectionViewImpl>(allocator);

    if (!d_requestProvider) {
        d_requestProvider = std::make_shared<RequestProviderImpl>(
            d_platformProxy, d_timerScheduler, d_serviceConnectionView, sessionNumber, allocator);
    }
    if (!d_requestManager) {
        d_requestManager = std::make_shared<RequestManager>(d_requestProvider, d_adminServiceHolder,
                                                            d_blobBufferFactory, d_eventPublisher,
                                                            sessionNumber, allocator);
    }
    // The session is the sole owner. The service manager made below gets a plain pointer to this
    // object and must not use it after the session has released it.
    d_metadataManager_mp = std::make_unique<MetadataManagerImpl>(
        d_requestProvider, d_blobBufferFactory, d_parameters.serviceCheckTimeout(),
        d_parameters.serviceDownloadTimeout(), sessionNumber, allocator);

    // The service manager's notifications and loaded services reach the
    // service connection controller, made further down; the slot is read
    // when one arrives.
    auto controllerSlot = std::make_shared<std::weak_ptr<IServiceConnectionController>>();
    // Service manager and controller need each other: the controller takes the service manager in
    // its arguments, and the service manager reports to the controller. The callbacks therefore
    // copy a shared slot that is empty now and filled once the controller exists. The slot holds a
    // weak pointer, because a shared one would close an ownership cycle and keep both alive. A
    // supplied service manager is not connected to the slot.
    if (!d_serviceManager) {
        d_serviceManager = std::make_shared<ServiceManagerImpl>(
            d_platformProxy, d_adminServiceHolder, d_blobBufferFactory,
            [controllerSlot](const ConnectionContext& context, int serviceCode, bool up) {
                // A notification that arrives before the slot is filled, or after the controller
                // is gone, finds nothing to lock and is dropped.
                if (auto controller = controllerSlot->lock()) {
                    if (up) {
                        controller->serviceUp(context, serviceCode);
                    }
                    else {
                        controller->serviceDown(context, serviceCode);
                    }
                }
            },
            d_eventPublisher,
            // Each loaded service is added to the service connection
            // controller, which assigns it a connection, before the
            // caller's own callback sees it.
            [controllerSlot, serviceCallback = components.d_serviceCallback](
                const std::shared_ptr<ServiceImpl>& service) {
                // Without a controller only the assignment of a connection is skipped; the
                // caller's callback below still sees the service. The locked pointer keeps the
                // controller alive during the call.
                if (auto controller = controllerSlot->lock()) {
                    controller->addService(service);
                }
                // The callback is optional, and calling an empty std::function would throw.
                if (serviceCallback) {
                    serviceCallback(service);
                }
            },
            d_metadataManager_mp.get(), sessionNumber,
            dispatcherInUse, d_messageAllocator_p, allocator);
        d_serviceManager->setDictionaryText(std::string());
    }

    d_tokenGenerator = std::make_shared<TokenGenerator>(sessionNumber, d_adminServiceHolder,
                                                        d_blobBufferFactory, d_requestProvider,
                                                        d_eventPublisher, allocator);

    // A supplied authorization manager is used as it is. One made here draws on the token
    // generator, the request provider and the proxy, so this block has to stay below them; its
    // retry strategy uses the session's timer scheduler.
    d_authorizationManager = components.d_authorizationManager;
    if (!d_authorizationManager) {
        AuthorizationManager::Collaborators collaborators;
        collaborators.d_platformProxy = d_platformProxy;
        collaborators.d_requestProvider = d_requestProvider;
        collaborators.d_tokenGenerator = d_tokenGenerator;
        collaborators.d_adminServiceHolder = d_adminServiceHolder;
        collaborators.d_blobBufferFactory = d_blobBufferFactory;
        collaborators.d_timerScheduler = d_timerScheduler;
        collaborators.d_retryStrategyFactory =
            std::make_shared<Authorization_DelayedRetryFactory>(d_timerScheduler, allocator);
        d_authorizationManager = std::make_shared<AuthorizationManager>(
            collaborators, d_eventPublisher, d_parameters.compat33x(), sessionNumber, allocator);
    }
    d_singleStepAuthorizer = components.d_singleStepAuthorizer;
    // The authorizer combines the token generator, the service manager and the authorization
    // manager, so it can be made only after all three.
    if (!d_singleStepAuthorizer) {
        d_singleStepAuthorizer = std::make_shared<SingleStepAuthorizer>(
            d_tokenGenerator, d_serviceManager, d_authorizationManager, dispatcherInUse,
            sessionNumber, allocator);
    }

    // Enters the session identity's correlation id in the registry with the authorization
    // manager's canceller, and has the registry store the generation in the session. With
    // authentication type NONE there is no session identity and nothing is entered;
    // isSessionIdentity tests the same condition, so keep the two in step.
    if (d_parameters.sessionIdentityOptions().authType() != AuthOptionsImpl::NONE) {
        d_correlationRegistry->add(d_parameters.sessionIdentityCid(),
                                   d_authorizationManager->canceller(),
                                   &d_sessionIdentityGeneration);
    }

    // The session's authorization layer, its subscription manager and the cluster service handler
    // share this one manager of routing domains.
    d_routingDomainManager = std::make_shared<RoutingDomainManager>(
        d_parameters.numStartAttempts(), d_parameters.autoRestartOnDisconnection(), allocator);

    auto authorizationLayer =
        std::make_shared<AuthorizationLayerImpl>(d_routingDomainManager, sessionNumber);
    // The availability map sits on top of the authorization layer, which sits on the routing
    // domain manager. The same map goes to the subscription manager, the controller and the
    // cluster service handler.
    auto serviceAvailabilityMap =
        std::make_shared<ServiceAvailabilityMapImpl>(authorizationLayer, sessionNumber, allocator);
    auto contentManagersFactory = std::make_shared<ContentManagersFactoryImpl>(allocator);
    auto bundler = std::make_shared<BundlerImpl>(d_requestProvider, d_platformProxy,
                                                 d_blobBufferFactory, contentManagersFactory,
                                                 allocator);
    if (!d_subscriptionManager) {
        // The registry is reached weakly: the manager may outlive it.
        const std::weak_ptr<CorrelationRegistry> registry = d_correlationRegistry;
        // Status and snapshot events take the forced publisher, so they are queued even when the
        // session is at its maximum. Ticks take the bounded publisher and may be dropped and
        // reported as data loss. Swapping the two would let status events be lost or the queue
        // grow without limit.
        d_subscriptionManager = std::make_shared<SubscriptionManager>(SubscriptionManagerComponents{
            .d_options = subscriptionManagerOptions(d_parameters),
            .d_platformProxy = d_platformProxy,
            .d_serviceConnectionView = d_serviceConnectionView,
            .d_pointOfPresenceIdList = d_platformController->pointOfPresenceIdList(),
            .d_pointOfPresenceIdMap = d_platformController->pointOfPresenceIdMap(),
            .d_routingDomainManager = d_routingDomainManager,
            .d_serviceAvailabilityMap = serviceAvailabilityMap,
            .d_adminServiceHolder = d_adminServiceHolder,
            .d_blobBufferFactory = d_blobBufferFactory,
            .d_requestProvider = d_requestProvider,
            .d_serviceManager = d_serviceManager,
            .d_bundler = bundler,
            .d_eventPublisher = d_subscriptionStatusPublisher,
            .d_snapshotEventPublisher = d_subscriptionStatusPublisher,
            .d_dataEventPublisher = d_subscriptionDataPublisher,
            .d_releaseCorrelationCb =
                [registry](const CorrelationId& id) {
                    // Locking holds the registry for the length of the removal. When it is already
                    // gone there is no entry left to remove, so doing nothing is correct.
                    if (const std::shared_ptr<CorrelationRegistry> held = registry.lock()) {
                        held->remove(id);
                    }
                },
            .d_eventAllocator_p = d_messageAllocator_p,
            .d_dataEventAllocator_p = d_messageAllocator_p,
            .d_instanceNumber = sessionNumber,
            .d_allocator_p = allocator});
    }

    // The arguments are gathered once and serve either factory, so a supplied factory gets the
    // same collaborators as the default one.
    ServiceConnectionControllerArgs controllerArgs;
    controllerArgs.d_connectionView = d_serviceConnectionView;
    controllerArgs.d_timerScheduler = d_timerScheduler;
    controllerArgs.d_requestProvider = d_requestProvider;
    controllerArgs.d_subscriptionManager = d_subscriptionManager;
    controllerArgs.d_platformProxy = d_platformProxy;
    controllerArgs.d_serviceManager = d_serviceManager;
    controllerArgs.d_eventPublisher = d_eventPublisher;
    controllerArgs.d_adminMessageFactory =
        std::make_shared<AdminMessageFactory>(d_adminServiceHolder, allocator);
    controllerArgs.d_availabilityMap = serviceAvailabilityMap;
    controllerArgs.d_sessionInstance = sessionNumber;
    controllerArgs.d_allocator_p = allocator;
    if (ServiceConnectionControllerFactory* const factory =
            components.d_serviceConnectionControllerFactory_p) {
        d_serviceConnectionController = factory->create(controllerArgs);
    }
    else {
        // The factory is needed only for this one call and may go out of scope once the controller
        // is made.
        ServiceConnectionControllerFactory defaultControllerFactory;
        d_serviceConnectionController = defaultControllerFactory.create(controllerArgs);
    }
    *controllerSlot = d_serviceConnectionController;

    // A second bundler, separate from the one given to the session's subscription manager; the two
    // share only the collaborators passed in, among them the content managers factory.
    auto clusterBundler = std::make_shared<BundlerImpl>(d_requestProvider, d_platformProxy,
                                                        d_blobBufferFactory,
                                                        contentManagersFactory, allocator);
    if (!d_clusterServiceHandler) {
        // The event publisher is passed as a plain pointer, so the handler does not keep it alive.
        // The lambda captures nothing and takes everything from its collaborators argument, so it
        // can be called at any later time without reaching into the session. The default service
        // and topic prefix configured for this session do not apply to the subscription managers
        // it makes.
        d_clusterServiceHandler = std::make_shared<ClusterServiceHandler>(
            d_adminServiceHolder, d_blobBufferFactory, d_requestProvider, d_platformProxy,
            d_serviceConnectionView, d_serviceManager, d_platformController, sessionNumber,
            numServers, d_routingDomainManager, d_eventPublisher.get(), clusterBundler,
            serviceAvailabilityMap, dispatcherInUse,
            [](const ClusterServiceHandler_SubscriptionManager::Collaborators& collaborators)
                -> std::unique_ptr<ISubscriptionManager> {
                // Default options, the handler's publisher in every role, no
                // correlation registry to release ids from, one allocator.
                return std::make_unique<SubscriptionManager>(SubscriptionManagerComponents{
                    .d_options = subscriptionManagerOptions(SessionParametersImpl()),
                    .d_platformProxy = collaborators.d_platformProxy,
                    .d_serviceConnectionView = collaborators.d_serviceConnectionView,
                    .d_pointOfPresenceIdList = collaborators.d_pointOfPresenceIdList,
                    .d_pointOfPresenceIdMap = collaborators.d_pointOfPresenceIdMap,
                    .d_routingDomainManager = collaborators.d_routingDomainManager,
                    .d_serviceAvailabilityMap = collaborators.d_topRoutingLayer,
                    .d_adminServiceHolder = collaborators.d_adminServiceHolder,
                    .d_blobBufferFactory = collaborators.d_blobBufferFactory,
                    .d_requestProvider = collaborators.d_requestProvider,
                    .d_serviceManager = collaborators.d_serviceManager,
                    .d_bundler = collaborators.d_bundler,
                    .d_eventPublisher = collaborators.d_eventPublisher,
                    .d_snapshotEventPublisher = collaborators.d_eventPublisher,
                    .d_dataEventPublisher = collaborators.d_eventPublisher,
                    .d_eventAllocator_p = collaborators.d_allocator_p,
                    .d_dataEventAllocator_p = collaborators.d_allocator_p,
                    .d_instanceNumber = collaborators.d_sessionInstance,
                    .d_allocator_p = collaborators.d_allocator_p});
            },
            std::make_shared<AdminMessageFactory>(d_adminServiceHolder, allocator), allocator);
    }

    // A supplied factory may return no controller, hence the test. The codes are added last, when
    // the slot is already filled and the other managers exist, so service notifications that
    // follow can find the controller.
    if (d_serviceConnectionController) {
        d_serviceConnectionController->addServiceCodes(k_WATCHED_SERVICE_CODES);
    }
}

// True only when the session has an identity and the id is the configured one. With authentication
// type NONE the answer is false even for an id equal to sessionIdentityCid, because no identity
// was registered under it.
bool SessionImpl::isSessionIdentity(const CorrelationId& correlationId) const
{
    return d_parameters.sessionIdentityOptions().authType() != AuthOptionsImpl::NONE &&
           correlationId == d_parameters.sessionIdentityCid();
}

}  // namespace qvlink
