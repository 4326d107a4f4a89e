// The session object: its two constructors, the building and wiring of its
// managers, and its destructor.

#include "src/qvlink_sessionimpl.h"

#include "src/qvlink_adminserviceholder.h"
#include "src/qvlink_sessioneventmanager.h"
#include "src/qvlink_sessionutil.h"

namespace qvlink {

// Passes null to `init` for each optional collaborator, so the admin service holder is created
// there. Later reads of the settings go to `d_parameters`, not to the caller's `options`.
SessionImpl::SessionImpl(const SessionParametersImpl& options,
                         const std::shared_ptr<EventHandlerImpl>& eventHandler,
                         const std::shared_ptr<EventDispatcherInt>& dispatcher,
                         PlatformProxyFactory* factory, foundation::Allocator* allocator)
: d_allocator_p(allocator)
, d_pool(allocator)
, d_parameters(SessionParametersImpl::sessionCopy(options))
{
    // The number is drawn before `init` because both the logger and the event manager are built
    // with it.
    const int sessionNumber = SessionUtil::nextSessionNumber();
    init(consumerProxyConfig(d_parameters, factory), sessionNumber, ServiceCallback(),
         eventHandler, dispatcher, nullptr, nullptr, nullptr, nullptr);
}

// Takes its managers and shared components from the caller. The session number comes from
// `components` too, so this constructor does not raise the process-wide counter itself. The
// members are set before the body runs, which lets `init` see whether an admin service holder was
// supplied.
SessionImpl::SessionImpl(
    const SessionParametersImpl& options, const std::shared_ptr<EventHandlerImpl>& eventHandler,
    const std::shared_ptr<EventDispatcherInt>& dispatcher, const PlatformProxyConfig& proxyConfig,
    const ServiceCallback& serviceCallback,
    const std::shared_ptr<foundation::BlobBufferFactory>& blobBufferFactory,
    const SessionComponents& components,
    const std::shared_ptr<SubscriptionManager>& subscriptionManager,
    const std::shared_ptr<IClusterServiceHandler>& clusterServiceHandler,
    const std::shared_ptr<IPlatformController>& platformController,
    const std::shared_ptr<ServiceManagerImpl>& serviceManager,
    ServiceConnectionControllerFactory* serviceConnectionControllerFactory,
    const std::shared_ptr<RequestProviderImpl>& requestProvider,
    const std::shared_ptr<RequestManager>& requestManager,
    const std::shared_ptr<AuthorizationManager>& authorizationManager,
    const std::shared_ptr<SingleStepAuthorizer>& singleStepAuthorizer,
    foundation::Allocator* allocator)
: d_allocator_p(allocator)
, d_blobBufferFactory(blobBufferFactory)
, d_pool(nullptr)
, d_messageAllocator_p(components.d_messageAllocator_p)
, d_timerScheduler(components.d_timerScheduler)
, d_adminServiceHolder(components.d_adminServiceHolder)
, d_platformController(platformController)
, d_parameters(SessionParametersImpl::sessionCopy(options))
, d_serviceManager(serviceManager)
, d_requestManager(requestManager)
, d_requestProvider(requestProvider)
, d_subscriptionManager(subscriptionManager)
, d_clusterServiceHandler(clusterServiceHandler)
{
    init(proxyConfig, components.d_sessionNumber, serviceCallback, eventHandler, dispatcher,
         components.d_internalDispatcher, serviceConnectionControllerFactory,
         authorizationManager, singleStepAuthorizer);
}

SessionImpl::~SessionImpl()
{
    stop(false);
    // The lock is taken only after `stop` has returned, and it covers stopping the event manager.
    // The guard is local to this body, so the mutex is released before the members, itself
    // included, are destroyed.
    foundation::LockGuard guard(&d_mutex);
    d_eventManager_mp->stop();
}

std::shared_ptr<ServiceManagerImpl> SessionImpl::serviceManager()
{
    return d_serviceManager;
}

PlatformProxyConfig SessionImpl::consumerProxyConfig(const SessionParametersImpl&,
                                                     PlatformProxyFactory* factory)
{
    // Only the factory is filled in; the other fields keep the values a new config starts with.
    PlatformProxyConfig config;
    config.d_factory_p = factory;
    return config;
}

void SessionImpl::init(const PlatformProxyConfig&, int sessionNumber, const ServiceCallback&,
                       const std::shared_ptr<EventHandlerImpl>& eventHandler,
                       const std::shared_ptr<EventDispatcherInt>& dispatcher,
                       const std::shared_ptr<EventDispatcherInt>&,
                       ServiceConnectionControllerFactory*,
                       const std::shared_ptr<AuthorizationManager>&,
                       const std::shared_ptr<SingleStepAuthorizer>&)
{
    d_sessionNumber = sessionNumber;
    // Must be set before a service is opened asynchronously or a status event is published, since
    // those methods dereference the logger at once.
    d_logger = std::make_unique<foundation::ComponentCategoryHolder>(k_LOG_CATEGORY, sessionNumber);
    // A holder supplied through the components is kept. This has to be settled before the event
    // manager is built, because that receives the holder as an argument.
    if (!d_adminServiceHolder) {
        d_adminServiceHolder = std::make_shared<AdminServiceHolder>(d_allocator_p);
    }
    // `openServiceAsync` adds correlation ids here, and its completions release them.
    d_correlationRegistry = std::make_shared<CorrelationRegistry>(d_allocator_p);
    d_eventManager_mp = std::make_unique<SessionEventManager>(
        eventHandler, dispatcher, d_adminServiceHolder, d_parameters.maxEventQueueSize(),
        d_parameters.slowConsumerWarningHiWaterMark(),
        d_parameters.slowConsumerWarningLoWaterMark(), sessionNumber, d_allocator_p);
    // The publishers are obtained from the event manager, so it must exist first. The session's
    // own status events go out through `d_eventPublisher`.
    d_eventPublisher = d_eventManager_mp->eventPublisher();
    d_subscriptionDataPublisher = d_eventManager_mp->subscriptionDataPublisher();
    d_subscriptionStatusPublisher = d_eventManager_mp->subscriptionStatusPublisher();
}

bool SessionImpl::isSessionIdentity(const CorrelationId& correlationId) const
{
    // The authorization type is tested first: with `NONE` the answer is false even when the ids
    // are equal.
    return d_parameters.sessionIdentityOptions().authType() != AuthOptionsImpl::NONE &&
           correlationId == d_parameters.sessionIdentityCid();
}

}  // namespace qvlink
