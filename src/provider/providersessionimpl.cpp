/*
 * Joins the session engine to the publisher's own managers and carries the session through
 * construction, start, registration, publishing and teardown. The constructor builds the parts in
 * dependency order, hands the managers one growing set of collaborators and routes engine
 * callbacks back through a lifetime guard. Published subscription data goes straight to the
 * subscriber manager, while contributions pass through a queue to a separate thread that sends
 * them through the engine. A null entry in that queue is the end marker, so starting and stopping
 * revolve around that thread, its handle and the mutex that guards it. Service removal, whether
 * asked for or caused by a withdrawn identity, ends in one shared clean-up.
 */
#include "src/provider/providersessionimpl.h"

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <utility>

#include "foundation/logging/loggingutil.h"
#include "foundation/logging/logmessage.h"
#include "foundation/threads/semaphore.h"
#include "foundation/time/systemtime.h"
#include "src/common/errorutil.h"
#include "src/events/apitimereventscheduler.h"
#include "src/events/eventimpl.h"
#include "src/events/eventpublisher.h"
#include "src/events/eventqueueimpl.h"
#include "src/messagebuilding/outresponseeventimpl.h"
#include "src/messagebuilding/writablecontributionevent.h"
#include "src/messagebuilding/writablesubscriptionevent.h"
#include "src/platform/platformproxyimpl.h"
#include "src/provider/contributionloop.h"
#include "src/provider/contributionsender.h"
#include "src/provider/deferredrequestmanager.h"
#include "src/provider/subscribermanager.h"
#include "src/provider/pendingrecaprequestsmap.h"
#include "src/provider/topicimplregistry.h"
#include "src/requests/sessionutil.h"
#include "src/services/requestproviderimpl.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanagerimpl.h"
#include "src/services/serviceregistrationoptionsimpl.h"
#include "src/session/sessioneventmanager.h"
#include "src/session/sessionimpl.h"
#include "src/session/sessionparametersimpl.h"

namespace qvlink {

namespace {

// The process-wide instance numbers of provider sessions (first value 1).
std::atomic<int> s_providerSessionCounter{0};

// Sizes the session's multipool, which the constructor hands to the tick buffer cache as its
// allocator.
constexpr int k_PROVIDER_MULTIPOOL_POOLS = 14;
constexpr int k_PROVIDER_BLOB_BUFFER_SIZE = 1000;

// The tick buffer cache: entries live 5 seconds, 16 MiB of payload.
constexpr int k_PROVIDER_TICK_CACHE_MAX_AGE_SECONDS = 5;
constexpr std::uint64_t k_PROVIDER_TICK_CACHE_BUDGET = 16777216;

constexpr const char* k_PROVIDER_NOT_STARTED = "Session Not Started";

}  // namespace

// The body's order matters: the connect text goes into the proxy configuration, the engine is
// built from that configuration, and the managers are built from parts the engine supplies. The
// initializer list only sets the instance number to 0; the real number is drawn in the body,
// before the first component that needs it.
ProviderSessionImpl::ProviderSessionImpl(const SessionParametersImpl& options,
                                         const std::shared_ptr<EventHandlerImpl>& eventHandler,
                                         const std::shared_ptr<EventDispatcherInt>& dispatcher,
                                         foundation::Allocator* allocator,
                                         const ProviderSessionSeams& seams)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_instanceNumber(0)
, d_multipoolAllocator(k_PROVIDER_MULTIPOOL_POOLS, d_allocator_p)
, d_sessionParameters(std::make_unique<SessionParametersImpl>(options))
, d_contributionQueue(std::make_shared<ContributionQueue>(0, d_allocator_p))
, d_lifetime(std::make_shared<LifetimeGuard>())
{
    // The cache keeps the address of the session's multipool. That member is declared before the
    // cache, so it is destroyed after it. The clock is passed as a function, so the cache can ask
    // for the current time whenever it has to judge the age of an entry.
    d_tickBufferCache = std::make_unique<TickBufferCache>(
        foundation::TimeInterval(k_PROVIDER_TICK_CACHE_MAX_AGE_SECONDS, 0),
        [] { return foundation::SystemTime::realtimeNow(); }, k_PROVIDER_TICK_CACHE_BUDGET,
        &d_multipoolAllocator);

    // The connect text names the host and this object.
    char address[32];
    // The 32 bytes hold a 64-bit address in the usual form of "0x" and up to 16 digits, 18
    // characters plus the terminator. A longer form would be cut off rather than overrun the
    // array.
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    // Host name and address follow each other without a separator: host "alpha" and address 0x7f10
    // give the line "ID: alpha0x7f10". The text must be complete before it is assigned to the
    // proxy settings below.
    d_connectText = std::string(d_sessionParameters->keepAliveEnabled()
                                    ? k_CONNECT_TEXT
                                    : k_CONNECT_TEXT_NO_KEEP_ALIVE) +
                    "ID: " + ServiceRegistrationOptionsImplUtil::localHostName() + address +
                    "\r\n";

    // Everything in this structure has to be set before the engine is constructed, since the
    // engine receives it as a constructor argument.
    PlatformProxyConfig config;
    config.d_factory_p = seams.d_proxyFactory_p;  // null: the engine's default
    config.d_settings.d_maxPendingRequests = d_sessionParameters->maxPendingRequests();
    config.d_settings.d_clientType = k_CLIENT_CODE;
    config.d_settings.d_featureText = d_connectText;
    config.d_settings.d_clientMode = d_sessionParameters->clientMode();
    config.d_providerKeepAlive = k_KEEP_ALIVE_VALUE;
    config.d_deadPeerTimeout = SessionUtil::getDeadPeerTimeout();
    config.d_furtherSettings.fill(0);
    // Work from the platform reaches this object only while it lives.
    const std::weak_ptr<LifetimeGuard> life = d_lifetime;
    // The callback pairs the raw object pointer with a weak reference to the lifetime guard: the
    // pointer is used only inside the guarded call. Capturing the guard strongly would let a
    // callback held elsewhere keep the guard alive after the session is gone.
    config.d_messageCallback = [this, life](const api::MessageProlog& prolog,
                                            const foundation::Blob& payload,
                                            const ConnectionContext& connection) {
        LifetimeGuard::runIfOpen(life, [&] { handleMessage(prolog, payload, connection); });
    };
    // The three managers do not exist yet when this callback is made. It reads the members when it
    // runs, so no connection event may be delivered before the constructor has filled them.
    config.d_connectionDownObserver = [this, life](const ConnectionContext& connection) {
        LifetimeGuard::runIfOpen(life, [&] {
            d_deferredRequestManager_sp->handleConnectionDown(connection);
            d_subscriberManager_sp->handleConnectionDown(connection);
            d_responseManager_mp->handleConnectionDown(connection);
        });
    };

    foundation::LoggingUtil::initializeFromEnvironment();
    // The atomic fetch_add returns the value before the addition, so the first session gets 0 + 1
    // = 1 and sessions built at the same time on different threads get different numbers. The
    // logger, the recap map, the engine and the managers below all take this number.
    d_instanceNumber = s_providerSessionCounter.fetch_add(1) + 1;
    d_logger = std::make_unique<foundation::ComponentCategoryHolder>(k_LOG_CATEGORY,
                                                                     d_instanceNumber);

    d_blobBufferFactory_sp =
        std::make_shared<foundation::PooledBlobBufferFactory>(k_PROVIDER_BLOB_BUFFER_SIZE, d_allocator_p);
    d_pendingRecapRequests_sp =
        std::make_shared<PendingRecapRequestsMap>(d_instanceNumber, d_allocator_p);

    // A maker in the seams replaces the default scheduler. Both scheduler members then share one
    // object, so starting or stopping the local one also affects the timers the engine was given.
    d_localScheduler_sp = seams.d_localScheduler
                              ? seams.d_localScheduler(d_allocator_p)
                              : std::make_shared<ApiTimerEventScheduler>(d_allocator_p);
    d_scheduler_sp = d_localScheduler_sp;
    d_adminServiceHolder_sp = std::make_shared<AdminServiceHolder>(d_allocator_p);

    // Seam members that were left empty are passed on as empty pointers, which leaves the choice
    // of the default part to the engine.
    SessionComponents components;
    components.d_blobBufferFactory = d_blobBufferFactory_sp;
    components.d_timerScheduler = d_scheduler_sp;
    components.d_adminServiceHolder = d_adminServiceHolder_sp;
    components.d_platformController = seams.d_platformController;
    components.d_serviceManager = seams.d_serviceManager;
    components.d_authorizationManager = seams.d_authorizationManager;
    components.d_singleStepAuthorizer = seams.d_singleStepAuthorizer;
    components.d_sessionNumber = d_instanceNumber;
    // The engine's events come from the process-wide message pool, not from
    // this session's multipool: the application may keep them after this
    // session is destroyed.
    d_sessionImpl_sp = std::allocate_shared<SessionImpl>(
        foundation::StlAllocator<SessionImpl>(d_allocator_p), *d_sessionParameters, eventHandler,
        dispatcher, config, components, d_allocator_p);

    // Installed only after construction of the engine, but before the session can be started. It
    // uses the same guard as the platform callbacks because it too works on this object through a
    // raw pointer.
    d_sessionImpl_sp->setIdentityWithdrawalHandler(
        [this, life](const CorrelationId& correlationId,
                     const std::shared_ptr<UserHandleImpl>& identity,
                     const std::optional<RequestGuid>& requestId) {
            LifetimeGuard::runIfOpen(
                life, [&] { withdrawServicesOfIdentity(correlationId, identity, requestId); });
        });

    // The engine owns the making of these two parts. They are fetched here because the
    // collaborators below pass them on to the managers.
    d_platformProxy_sp = d_sessionImpl_sp->platformProxy();
    d_eventPublisher_sp = d_sessionImpl_sp->eventPublisher();

    // Contributions leave through the engine as the application's requests
    // do; the sender holds the engine weakly, so it never keeps it.
    const std::weak_ptr<SessionImpl> engine = d_sessionImpl_sp;
    d_contributionSender_mp = std::make_shared<ContributionSender>(
        [engine](const RequestImpl& request, const CorrelationId& correlationId,
                 const std::shared_ptr<UserHandleImpl>& identity,
                 const std::shared_ptr<EventQueueImpl>& queue, const std::string& label) {
            // The lock holds the engine for the length of one send. When the engine is already
            // gone, the contribution is refused with the illegal state code instead of being sent.
            const std::shared_ptr<SessionImpl> session = engine.lock();
            return session ? session->sendRequest(request, correlationId, identity, queue, label)
                           : QVLINK_ERROR_ILLEGAL_STATE;
        },
        d_instanceNumber, d_allocator_p);

    const std::shared_ptr<ServiceManagerImpl> serviceManager = d_sessionImpl_sp->serviceManager();
    d_topicImplRegistry_sp =
        std::make_shared<TopicImplRegistry>(serviceManager, d_instanceNumber, d_allocator_p);

    // The set is filled in stages, and each manager sees only what was filled in before its own
    // construction. The deferred request manager comes first, the subscriber manager then receives
    // it, and the topic and response managers receive both. Moving a manager up would hand it an
    // empty pointer for a part that is made later.
    ProviderCollaborators collaborators;
    collaborators.d_serviceManager = serviceManager;
    collaborators.d_topicRegistry = d_topicImplRegistry_sp;
    collaborators.d_instanceNumber = d_instanceNumber;
    collaborators.d_allocator_p = d_allocator_p;
    collaborators.d_platformProxy = d_platformProxy_sp;
    collaborators.d_adminServiceHolder = d_adminServiceHolder_sp;
    collaborators.d_eventPublisher = d_eventPublisher_sp;
    collaborators.d_pendingRecapRequests = d_pendingRecapRequests_sp;
    // The cache and the buffer factory are passed as plain pointers and stay owned by the session.
    // Both members are declared before the managers, so the session drops its managers before it
    // releases either of them.
    collaborators.d_tickBufferCache_p = d_tickBufferCache.get();
    collaborators.d_blobBufferFactory_p = d_blobBufferFactory_sp.get();
    const ProviderManagerMakers& makers = seams.d_managers;
    d_deferredRequestManager_sp =
        makers.d_deferredRequestManager
            ? makers.d_deferredRequestManager(collaborators)
            : std::make_shared<DeferredRequestManagerImpl>(collaborators);
    collaborators.d_deferredRequestManager = d_deferredRequestManager_sp;
    d_subscriberManager_sp = makers.d_subscriberManager
                                 ? makers.d_subscriberManager(collaborators)
                                 : std::make_shared<SubscriberManager>(collaborators);
    collaborators.d_subscriberManager = d_subscriberManager_sp;
    // Added only now, so the topic and response managers get the request provider while the two
    // managers built above do not.
    collaborators.d_requestProvider = d_sessionImpl_sp->requestProvider();
    d_topicManager_mp = makers.d_topicManager ? makers.d_topicManager(collaborators)
                                              : std::make_shared<TopicManager>(collaborators);
    d_responseManager_mp = makers.d_responseManager
                               ? makers.d_responseManager(collaborators)
                               : std::make_shared<ResponseManager>(collaborators);

    // Each connection's registration response reaches the deferred request
    // manager, which replays or drops what it held for that service there.
    const std::weak_ptr<DeferredRequestManagerImpl> deferred = d_deferredRequestManager_sp;
    // The observer holds the deferred request manager weakly because the service manager may come
    // from the seams and be shared with its supplier. A response that arrives after the manager is
    // gone is dropped. Only the error code of the detailed result is passed on.
    serviceManager->setRegistrationObserver(
        [deferred](const DetailedResult& detail, const std::shared_ptr<ServiceImpl>& service,
                   const ConnectionContext& connection,
                   const std::optional<RequestGuid>& requestId) {
            if (const auto manager = deferred.lock()) {
                manager->handleServiceRegistration(detail.errorCode(), service, connection,
                                                   requestId);
            }
        });
}

// Teardown runs from the producers of work inwards: the contribution thread is joined first, then
// the engine is stopped, and only then is the guard closed. Closing after the engine's stop lets
// callbacks that arrive during that stop still reach the managers, which exist until the members
// are released.
ProviderSessionImpl::~ProviderSessionImpl()
{
    d_contributionQueue->pushBack(nullptr);
    {
        foundation::LockGuard guard(&d_mutex);
        stopContributionThread();
    }
    d_sessionImpl_sp->stop(false);
    // Nothing from the platform reaches this object from here on.
    d_lifetime->close();
    // The service manager can outlive this session when it was supplied from outside, so the
    // observer is taken out of it here.
    d_sessionImpl_sp->serviceManager()->setRegistrationObserver({});
    if (d_localScheduler_sp) {
        d_localScheduler_sp->stop();
    }
}

bool ProviderSessionImpl::hasContributionThread() const
{
    foundation::LockGuard guard(&d_mutex);
    // This tests the handle and not the progress of the loop. After an asynchronous stop the
    // handle stays set until the thread is joined, even if the loop has already ended.
    return d_contributionThread.d_handle != 0;
}

// The caller must hold the mutex, which is kept through the join. This works because the thread is
// given only the queue and the sender, not this session, so it has no need of the mutex itself.
void ProviderSessionImpl::stopContributionThread()
{
    if (d_contributionThread.d_handle == 0) {
        return;
    }
    // The marker has to be in the queue before the join; otherwise the join could wait on a loop
    // that has been given no reason to end.
    d_contributionQueue->pushBack(nullptr);
    foundation::ThreadUtil::join(&d_contributionThread);
    // A zero handle stands for "no thread". Resetting it makes a repeated call return at once and
    // allows a later start to create a new thread.
    d_contributionThread = foundation::ThreadHandle();
}

// The steps run in the order thread, scheduler, engine, and the first non-zero code is returned.
// Parts begun before a failing step are left running; a synchronous stop or the destructor ends
// them.
int ProviderSessionImpl::start(bool async)
{
    QV_LOG_SET_HOLDER(*d_logger);
    {
        // One contribution thread at a time: a second start, or a start
        // after a failed one, keeps the thread that runs (it is joined by
        // a synchronous stop or the destruction).
        foundation::LockGuard guard(&d_mutex);
        if (d_contributionThread.d_handle == 0) {
            // The thread gets its own shared references to the queue and the sender, so it depends
            // on neither the session's members nor the session's address.
            const std::shared_ptr<ContributionQueue> queue = d_contributionQueue;
            const std::shared_ptr<ContributionSender> sender = d_contributionSender_mp;
            const int rc = foundation::ThreadUtil::createFunctorThread(
                &d_contributionThread, [queue, sender] { ContributionLoop::run(queue, sender); });
            if (rc != 0) {
                // The value of errno is saved first because resetting the handle or building the
                // log message could change it.
                const int error = errno;
                // After a failed creation the handle is set back to zero, so nothing tries to join
                // it and the next start tries again.
                d_contributionThread = foundation::ThreadHandle();
                foundation::LogMessage message;
                message << "Failed to create the contribution thread, errno=" << error
                        << foundation::LogAttribute("ResultCode", rc);
                QV_LOG_ERROR << message;
                return rc;
            }
        }
    }
    // The pointer can be empty when a scheduler maker from the seams returned nothing; the session
    // then runs without this step.
    if (d_localScheduler_sp) {
        if (const int rc = d_localScheduler_sp->start()) {
            foundation::LogMessage message;
            message << "Failed to start local TimerEventScheduler"
                    << foundation::LogAttribute("ResultCode", rc);
            QV_LOG_ERROR << message;
            return rc;
        }
    }
    // The engine comes last, so the contribution thread and the timers are already running when it
    // begins its work.
    if (const int rc = d_sessionImpl_sp->start(async)) {
        foundation::LogMessage message;
        message << "Failed to start provider session" << foundation::LogAttribute("ResultCode", rc);
        QV_LOG_ERROR << message;
        return rc;
    }
    return 0;
}

// The flag decides only how this layer is wound down: whether the thread is joined, the sender's
// leftover events are dropped and the scheduler is stopped. The engine is stopped synchronously in
// both cases, and its code is the result.
int ProviderSessionImpl::stop(bool async)
{
    d_contributionQueue->pushBack(nullptr);
    if (!async) {
        foundation::LockGuard guard(&d_mutex);
        stopContributionThread();
        // Done after the join, when the contribution thread can no longer be using the sender. The
        // sender may have no event queue, hence the test.
        if (const std::shared_ptr<EventQueueImpl>& queue = d_contributionSender_mp->eventQueue()) {
            queue->events().removeAll();
        }
    }
    const int rc = d_sessionImpl_sp->stop(false);
    // The scheduler is stopped after the engine, which uses it for its timers. An asynchronous
    // stop leaves it running until a synchronous stop or the destruction.
    if (!async && d_localScheduler_sp) {
        d_localScheduler_sp->stop();
    }
    return rc;
}

std::shared_ptr<EventImpl> ProviderSessionImpl::nextEvent(int timeoutMs)
{
    return d_sessionImpl_sp->eventManager().nextEvent(timeoutMs);
}

int ProviderSessionImpl::tryNextEvent(std::shared_ptr<EventImpl>* event)
{
    return d_sessionImpl_sp->eventManager().tryNextEvent(event);
}

bool ProviderSessionImpl::flushPublishedEvents(int timeoutMs)
{
    return d_sessionImpl_sp->flushPublishedEvents(timeoutMs);
}

int ProviderSessionImpl::checkStarted() const
{
    // The engine's state word is read with a sequentially consistent load
    // (a full fence); no lock is taken, and the state may change right after.
    if (d_sessionImpl_sp->state() != SessionImpl::STARTED) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, k_PROVIDER_NOT_STARTED);
    }
    return 0;
}

std::shared_ptr<UserHandleImpl> ProviderSessionImpl::chooseIdentity(
    const std::shared_ptr<UserHandleImpl>& identity) const
{
    if (identity) {
        return identity;
    }
    // When the session options name no identity the engine is not asked, and the empty result lets
    // the registration go ahead without one.
    if (d_sessionParameters->sessionIdentityOptions().authType() != AuthOptionsImpl::NONE) {
        return d_sessionImpl_sp->getAuthorizedIdentity(CorrelationId());
    }
    return {};
}

// ---- registration

namespace {

// The hand-over between a waiting caller and the completion that ends its
// wait, in either order: the waiter decrements the counter and waits only
// when it became negative; the completion increments it and posts only when
// it was negative.
struct ProviderRendezvous {
    // The counter is 0 before either side arrives, 1 when the completion came first and -1 while
    // the waiter is blocked. It serves one signal and one wait.
    std::atomic<int> d_signals{0};
    foundation::Semaphore d_semaphore;

    void signal()
    {
        // If the waiter came first the counter is -1, fetch_add returns -1 and the semaphore is
        // posted. If the completion came first it returns 0 and nothing is posted, which leaves
        // the counter at 1 for the waiter to find.
        if (d_signals.fetch_add(1) < 0) {
            d_semaphore.post();
        }
    }

    void wait()
    {
        // fetch_sub returns the old value, so 1 is taken off again to get the new one. Completion
        // first: 1 - 1 = 0, and the caller goes on without waiting. Waiter first: 0 - 1 = -1, and
        // it blocks until the post.
        if (d_signals.fetch_sub(1) - 1 < 0) {
            d_semaphore.wait();
        }
    }
};

}  // namespace

// Turns the service manager's callback into a blocking call. There is no time limit, so it must
// not be called on a thread that is itself needed to deliver the completion.
int ProviderSessionImpl::registerService(const std::string& serviceName,
                                         const std::shared_ptr<UserHandleImpl>& identity,
                                         const CorrelationId& correlationId,
                                         const ServiceRegistrationOptionsImpl& options)
{
    if (const int rc = checkStarted()) {
        return rc;
    }
    // Result and rendezvous are shared with the callback, so they stay valid for as long as either
    // side still holds them.
    auto result = std::make_shared<DetailedResult>();
    auto rendezvous = std::make_shared<ProviderRendezvous>();
    d_sessionImpl_sp->serviceManager()->registerService(
        serviceName, chooseIdentity(identity), correlationId, options,
        [result, rendezvous](const DetailedResult& detail, const std::shared_ptr<ServiceImpl>&) {
            *result = detail;
            // The signal must follow the assignment. The atomic counter, together with the
            // semaphore when the caller blocks, makes the written result visible to the caller
            // before it reads the code.
            rendezvous->signal();
        });
    rendezvous->wait();
    return result->errorCode();
}

// A return of 0 means only that the registration was handed over; its outcome is not part of the
// return value. The correlation id stays reserved in the engine's registry until the completion
// runs.
int ProviderSessionImpl::registerServiceAsync(const std::string& serviceName,
                                              const std::shared_ptr<UserHandleImpl>& identity,
                                              const CorrelationId& correlationId,
                                              const ServiceRegistrationOptionsImpl& options)
{
    QV_LOG_SET_HOLDER(*d_logger);
    if (const int rc = checkStarted()) {
        return rc;
    }
    const std::shared_ptr<CorrelationRegistry>& registry = d_sessionImpl_sp->correlationRegistry();
    std::uint64_t generation = 0;
    // The id is reserved before the registration begins, so a duplicate is refused without
    // anything being sent to the service manager, and a completion that runs at once already finds
    // the entry it has to release.
    if (registry->add(correlationId, CancelCallback(), &generation) != 0) {
        std::ostringstream printed;
        printed << correlationId;
        return ErrorUtil::setError(QVLINK_ERROR_DUPLICATE_CORRELATIONID,
                                   ("Duplicate correlation id: " + printed.str()).c_str());
    }
    const std::weak_ptr<CorrelationRegistry> weakRegistry = registry;
    d_sessionImpl_sp->serviceManager()->registerService(
        serviceName, chooseIdentity(identity), correlationId, options,
        [weakRegistry, correlationId, generation](const DetailedResult&,
                                                  const std::shared_ptr<ServiceImpl>&) {
            // The registry is held weakly, so a completion that comes after the registry is gone
            // does nothing. The release names both the id and the generation returned by the add,
            // which ties it to this reservation and not to a later use of the same id.
            if (const auto held = weakRegistry.lock()) {
                held->release(correlationId, generation);
            }
        });
    return 0;
}

// Used as the callback for both an explicit deregistration and a withdrawn identity, so that both
// leave the managers in the same state. An empty service is ignored.
void ProviderSessionImpl::cleanUpService(const std::shared_ptr<ServiceImpl>& service)
{
    if (!service) {
        return;
    }
    d_subscriberManager_sp->deregisterService(service);
    d_responseManager_mp->handleServiceDeregistered(service);
    d_topicManager_mp->cancelService(service, "Cancelled due to service deregistration");
}

int ProviderSessionImpl::deregisterService(const std::string& serviceName)
{
    return d_sessionImpl_sp->serviceManager()->deregisterService(
        serviceName, [this](const std::shared_ptr<ServiceImpl>& service) { cleanUpService(service); });
}

// Only the identity selects the services to deregister; the correlation id and request id that the
// engine's handler passes are not used.
void ProviderSessionImpl::withdrawServicesOfIdentity(const CorrelationId&,
                                                     const std::shared_ptr<UserHandleImpl>& identity,
                                                     const std::optional<RequestGuid>&)
{
    d_sessionImpl_sp->serviceManager()->deregisterServices(
        identity, [this](const std::shared_ptr<ServiceImpl>& service) { cleanUpService(service); });
}

int ProviderSessionImpl::activateSubServiceCodeRange(const std::string& serviceName, int begin,
                                                     int end, int priority)
{
    // The range travels as the single entry of the activation list, with an empty deactivation
    // list beside it. Begin 10, end 20 and priority 3 thus become one entry {10, 20, 3}.
    SubServiceCodeActivation range;
    range.begin = static_cast<std::uint64_t>(begin);
    range.end = static_cast<std::uint64_t>(end);
    range.priority = priority;
    return d_sessionImpl_sp->serviceManager()->updateSubServiceCodes(serviceName, {range}, {});
}

int ProviderSessionImpl::deactivateSubServiceCodeRange(const std::string& serviceName, int begin,
                                                       int end)
{
    // The mirror of the activation: the same service manager call with the lists swapped. A
    // deactivation carries no priority.
    SubServiceCodeDeactivation range;
    range.begin = static_cast<std::uint64_t>(begin);
    range.end = static_cast<std::uint64_t>(end);
    return d_sessionImpl_sp->serviceManager()->updateSubServiceCodes(serviceName, {}, {range});
}

// ---- publishing and responses

int ProviderSessionImpl::publish(const std::shared_ptr<EventImpl>& event)
{
    QV_LOG_SET_HOLDER(*d_logger);
    // The event must not be empty, because its type is read before anything else is checked.
    const int eventType = event->eventType();
    // Both publishable kinds carry this event type, so the test only turns away other types early.
    // The casts below decide which of the two kinds it is.
    if (eventType != EventImpl::SUBSCRIPTION_DATA) {
        QV_LOG_WARN << "Attempted to publish non-publishable event. Event type is " << eventType;
        return ErrorUtil::setErrorFormat(
            QVLINK_ERROR_ILLEGAL_ARG,
            "Attempted to publish non-publishable event. Event type is '%d'", eventType);
    }
    if (const auto subscription = std::dynamic_pointer_cast<WritableSubscriptionEvent>(event)) {
        const std::shared_ptr<ServiceImpl> service = subscription->service();
        if (service && service->isRegistered()) {
            // Subscription data is handled on the calling thread, and the manager's code is
            // returned to the caller.
            return d_subscriberManager_sp->publish(subscription);
        }
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG, "Service '%s' is not registered",
                                         service ? service->name().string() : "");
    }
    if (const auto contribution = std::dynamic_pointer_cast<WritableContributionEvent>(event)) {
        const std::shared_ptr<ServiceImpl> service = contribution->service();
        if (!service || !service->isRegistered()) {
            return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                             "Service '%s' is not registered.",
                                             service ? service->name().string() : "");
        }
        // Only a real request may enter the queue: a null entry is the end marker and would end
        // the contribution thread. An event without messages is therefore logged and still
        // reported as success.
        if (std::shared_ptr<RequestImpl> request = contribution->request()) {
            QV_LOG_TRACE << "Accepting contribution event.";
            d_contributionQueue->pushBack(std::move(request));
        }
        else {
            QV_LOG_TRACE << "Received empty event (no messages found)."
                         << " No data will be sent on any connection.";
        }
        // For a contribution, 0 means accepted into the queue. The sending happens later on the
        // contribution thread, so a failure there cannot show up in this result.
        return 0;
    }
    // Reached when the event has the right type but belongs to neither of the two writable
    // classes.
    static const char k_NOT_PUBLISHABLE[] = "Attempted to publish non-publishable event.";
    QV_LOG_WARN << k_NOT_PUBLISHABLE;
    return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, k_NOT_PUBLISHABLE);
}

// The checks run in a fixed order: engine started, event is an outgoing response, service
// registered. An empty event fails the cast and ends in the invalid type error at the bottom.
int ProviderSessionImpl::sendResponse(const std::shared_ptr<EventImpl>& event, bool isPartial)
{
    QV_LOG_SET_HOLDER(*d_logger);
    if (const int rc = checkStarted()) {
        return rc;
    }
    if (const auto response = std::dynamic_pointer_cast<OutResponseEventImpl>(event)) {
        const std::shared_ptr<ServiceImpl> service = response->service();
        if (service && service->isRegistered()) {
            return d_responseManager_mp->sendResponse(response, isPartial);
        }
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG, "Service %s is not registered",
                                         service ? service->name().string() : "");
    }
    static const char k_INVALID[] = "Attempted to use sendResponse() for invalid event type";
    QV_LOG_WARN << k_INVALID;
    return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, k_INVALID);
}

}  // namespace qvlink
