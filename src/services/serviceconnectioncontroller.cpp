/*
 * Reacts to connections and service routes going up and down by moving services and service codes
 * to usable connections and publishing outages and recoveries. The controller hands request codes
 * to the probe strategy; the subscription failover rechecks whole services against the
 * availability map. The strategy fills a `ProbeActions` under the controller's mutex, and
 * `execute` carries it out once the mutex is released. Timers and probe answers started there
 * return through `onTimer` and `onProbeResponse` into the same cycle. The failover guards its set
 * of services reported down with a mutex of its own. The factory supplies the weak pointer that
 * the controller's callbacks depend on.
 */
#include "src/services/serviceconnectioncontroller.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>
#include <utility>

#include "src/elements/fieldimpl.h"
#include "src/elements/ielement.h"
#include "src/services/requestprobestrategy.h"

namespace qvlink {

namespace {

const char k_SERVICE_CONNECTION_CONTROLLER_CATEGORY[] =
    "qvlink.session.serviceconnectioncontroller";

// A `ServiceDown` or `ServiceUp` message for `service` naming, for each of
// `serviceCodes`, the parts of the service that use it; "endpoint" is set
// only when `endpoint` is given. Elements that cannot be made or set are
// left out. Null when the message cannot be made.
std::shared_ptr<MessageImpl> makeServiceStatusMessage(IAdminMessageFactory& factory, int number,
                                                      const ServiceImpl& service,
                                                      const std::vector<int>& serviceCodes,
                                                      const std::string* endpoint)
{
    std::shared_ptr<MessageImpl> message = factory.createMessage(number, CorrelationId());
    // A message whose schema the admin service lacks has no root and is
    // published as it is.
    FieldImpl* const root = message ? message->fieldImpl().get() : nullptr;
    if (!root) {
        return message;
    }
    FieldImpl* element = nullptr;
    if (endpoint && root->getElement(&element, Name("endpoint")) == 0) {
        element->setValueString(endpoint->c_str(), 0);
    }
    if (root->getElement(&element, Name("serviceName")) == 0) {
        // A string view need not end in a NUL, so a temporary string supplies one; it lives until
        // the call returns.
        element->setValueString(std::string(service.name().view()).c_str(), 0);
    }
    FieldImpl* part = nullptr;
    // Without this element the message still goes out, with the service name and the endpoint as
    // far as they could be set.
    if (root->getElement(&part, Name("servicePart")) != 0) {
        return message;
    }
    for (const int code : serviceCodes) {
        // The three tests do not exclude each other: a code used for resolution and for publishing
        // names both parts. The fetched element is not read afterwards; the call is made for its
        // effect on the message, and a failure just leaves that part out.
        if (service.subscriberResolutionServiceId() == code) {
            part->getElement(&element, Name("subscriberResolution"));
        }
        if (service.publisherResolutionServiceId() == code) {
            part->getElement(&element, Name("publisherResolution"));
        }
        if (service.serviceId() == code) {
            part->getElement(&element, Name("publishing"));
        }
        FieldImpl* operations = nullptr;
        FieldImpl* names = nullptr;
        if (part->getElement(&operations, Name("operations")) != 0 ||
            operations->getElement(&names, Name("operationNames")) != 0) {
            continue;
        }
        for (const auto& operation : service.operations()) {
            if (operation->serviceId() == code) {
                // Appending collects the names over all codes: with operations X and Y on code 10
                // and Z on code 11, the codes {10, 11} give X, Y, Z.
                names->setValueString(operation->name().c_str(), FieldImpl::k_APPEND);
            }
        }
    }
    return message;
}

}  // namespace

IServiceConnectionController::~IServiceConnectionController() = default;

ServiceConnectionController_SubscriptionFailover::
    ~ServiceConnectionController_SubscriptionFailover() = default;

// ServiceConnectionController_SubscriptionFailoverImpl

ServiceConnectionController_SubscriptionFailoverImpl::
    ServiceConnectionController_SubscriptionFailoverImpl(
        const ServiceConnectionControllerArgs& args)
: d_failedOver(foundation::StlAllocator<std::shared_ptr<ServiceImpl>>(args.d_allocator_p))
, d_subscriptionManager(args.d_subscriptionManager)
, d_serviceManager(args.d_serviceManager)
, d_connectionView(args.d_connectionView)
, d_availabilityMap(args.d_availabilityMap)
, d_adminMessageFactory(args.d_adminMessageFactory)
, d_eventPublisher(args.d_eventPublisher)
, d_logHolder(k_SERVICE_CONNECTION_CONTROLLER_CATEGORY, args.d_sessionInstance)
{
}

ServiceConnectionController_SubscriptionFailoverImpl::
    ~ServiceConnectionController_SubscriptionFailoverImpl() = default;

void ServiceConnectionController_SubscriptionFailoverImpl::serviceDown(int serviceCode)
{
    for (const auto& service : d_serviceManager->findServicesById(serviceCode)) {
        // A service found by the code may still not count it among its own ids; its subscriptions
        // are then left alone.
        if (service && service->hasServiceId(serviceCode)) {
            checkService(service);
        }
    }
}

// Rechecks only services already in `d_failedOver`, so a route coming up for a service that was
// not reported down neither moves it nor fails its subscriptions over.
void ServiceConnectionController_SubscriptionFailoverImpl::serviceUp(int serviceCode)
{
    for (const auto& service : d_serviceManager->findServicesById(serviceCode)) {
        bool failedOver;
        {
            // The lock ends before `checkService`, which takes the same mutex and decides again
            // from the state it finds then.
            foundation::LockGuard guard(&d_mutex);
            failedOver = service && d_failedOver.count(service) != 0;
        }
        if (failedOver) {
            checkService(service);
        }
    }
}

void ServiceConnectionController_SubscriptionFailoverImpl::connectionUp()
{
    // Works on a copy, because `checkService` takes the mutex itself and erases recovered services
    // from the set, which would upset an iteration over it.
    std::vector<std::shared_ptr<ServiceImpl>> services;
    {
        foundation::LockGuard guard(&d_mutex);
        services.assign(d_failedOver.begin(), d_failedOver.end());
    }
    for (const auto& service : services) {
        checkService(service);
    }
}

// Expects `context` to be gone from the availability map already, as the controller's
// `connectionDown` arranges; otherwise the check could find it still available and leave the
// services on it.
void ServiceConnectionController_SubscriptionFailoverImpl::connectionDown(
    const ConnectionContext& context)
{
    std::vector<std::shared_ptr<ServiceImpl>> services;
    {
        // A check that is assigning a service to `context` finishes first,
        // so that the service is listed here.
        foundation::LockGuard guard(&d_mutex);
        d_connectionView->servicesOn(&services, context);
    }
    for (const auto& service : services) {
        checkService(service);
    }
}

// Brings one service in line with the availability map and publishes only when its state changes.
// A service that loses its last connection enters the set and gives one SERVICE_DOWN; further
// checks during the outage give none; the first check that finds a connection again erases it and
// gives one SERVICE_UP.
void ServiceConnectionController_SubscriptionFailoverImpl::checkService(
    const std::shared_ptr<ServiceImpl>& service)
{
    // Id 0 leaves the service out altogether: it is not placed, not reported and not failed over.
    if (!service || service->serviceId() == 0) {
        return;
    }
    std::vector<int> codes;
    service->appendServiceIds(codes);

    bool failSubscriptionsOver = false;
    {
        // Held from the decision to the notification, so that concurrent
        // checks change the set and publish in the same order.
        foundation::LockGuard guard(&d_mutex);
        std::vector<ConnectionContext> available;
        // Without ids the list stays empty and the service is handled as down.
        if (!codes.empty()) {
            d_availabilityMap->availableConnections(&available, codes);
        }
        if (!available.empty()) {
            ConnectionContext current = ConnectionContext::defaultContext();
            d_connectionView->connectionForService(&current, service);
            // The service keeps its connection while that is still available. On A with {B, C}
            // available it moves to B, the first; with {B, A} it stays on A.
            if (std::find(available.begin(), available.end(), current) == available.end()) {
                d_connectionView->setConnectionForService(available.front(), service);
            }
            if (d_failedOver.erase(service) != 0) {
                publishNotification(IAdminMessageFactory::SERVICE_UP, *service, codes);
            }
            // Set whenever a connection is available, even if the service did not have to move.
            failSubscriptionsOver = true;
        }
        else if (d_failedOver.insert(service).second) {
            publishNotification(IAdminMessageFactory::SERVICE_DOWN, *service, codes);
        }
    }
    // The subscription manager is called without the mutex, so a call it makes back into this
    // object can take the lock.
    if (failSubscriptionsOver) {
        d_subscriptionManager->failover(service->serviceId());
    }
}

// Runs with `d_mutex` held by `checkService`, so nothing below may wait for a thread that needs
// that mutex.
void ServiceConnectionController_SubscriptionFailoverImpl::publishNotification(
    int messageNumber, const ServiceImpl& service, const std::vector<int>& serviceCodes)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    std::shared_ptr<MessageImpl> message =
        makeServiceStatusMessage(*d_adminMessageFactory, messageNumber, service, serviceCodes,
                                 nullptr);
    if (!message) {
        return;
    }
    QV_LOG_DEBUG << "Publishing service notification: " << *message;
    std::shared_ptr<SimpleEventList> event =
        d_adminMessageFactory->createEventList(EventImpl::SERVICE_STATUS);
    if (!event) {
        return;
    }
    event->appendMessage(message);
    d_eventPublisher->publish(event);
}

// ServiceConnectionController

ServiceConnectionController::ServiceConnectionController(
    const ServiceConnectionControllerArgs& args, std::unique_ptr<ProbeStrategy> probeStrategy)
: d_args(args)
, d_probeStrategy(std::move(probeStrategy))
, d_logHolder(k_SERVICE_CONNECTION_CONTROLLER_CATEGORY, args.d_sessionInstance)
{
    // A caller may bring its own failover. The default one is built from the same arguments, so it
    // works on the same view, availability map and managers as the controller.
    if (!d_args.d_subscriptionFailover) {
        d_args.d_subscriptionFailover =
            std::allocate_shared<ServiceConnectionController_SubscriptionFailoverImpl>(
                foundation::StlAllocator<ServiceConnectionController_SubscriptionFailoverImpl>(
                    d_args.d_allocator_p),
                d_args);
    }
}

ServiceConnectionController::~ServiceConnectionController() = default;

// The connection joins the set before the strategy is asked, so `addConnection` already sees it
// among those that are up.
void ServiceConnectionController::connectionUp(const ConnectionContext& context)
{
    ProbeActions actions;
    {
        foundation::LockGuard guard(&d_mutex);
        d_upConnections.insert(context);
        d_probeStrategy->addConnection(actions, d_upConnections, context);
    }
    // The mutex has to be free here, because `execute` reaches `scheduleTimer` and `sendProbe`,
    // which lock it to pass their handles on.
    execute(actions);
    // Gives the services that are down a new check now that there is another connection.
    d_args.d_subscriptionFailover->connectionUp();
}

void ServiceConnectionController::connectionDown(const ConnectionContext& context)
{
    // The availability map comes first, because the failover at the end reads it to find a
    // replacement and must not be offered the lost connection.
    d_args.d_availabilityMap->removeConnection(context);
    ProbeActions actions;
    {
        foundation::LockGuard guard(&d_mutex);
        d_upConnections.erase(context);
        // The set no longer holds `context`, so the strategy sees just the connections that
        // remain.
        d_probeStrategy->removeConnection(actions, d_upConnections, context);
    }
    execute(actions);
    d_args.d_subscriptionFailover->connectionDown(context);
}

// Places the service's operation and publisher resolution codes one by one, and then the service
// as a whole. If a connection is up, everything goes to the first one; if none is, the codes are
// left with the strategy and the service goes through the failover's check.
void ServiceConnectionController::addService(const std::shared_ptr<ServiceImpl>& service)
{
    if (!service) {
        return;
    }
    std::vector<int> codes;
    service->collectOperationServiceIds(codes);
    if (service->publisherResolutionServiceId()) {
        codes.push_back(*service->publisherResolutionServiceId());
    }

    // One lock spans the codes and the service, so a connection that goes up or down meanwhile
    // cannot split them between the two cases.
    foundation::LockGuard guard(&d_mutex);
    for (const int code : codes) {
        if (!d_upConnections.empty()) {
            d_args.d_connectionView->setConnection(*d_upConnections.begin(), std::uint32_t(code));
        }
        else {
            d_probeStrategy->addServiceCode(std::uint32_t(code));
        }
    }
    if (!d_upConnections.empty()) {
        d_args.d_connectionView->setConnectionForService(*d_upConnections.begin(), service);
    }
    else {
        // The default failover finds the service by this id through the service manager, so the
        // service must be registered there for the check to reach it.
        d_args.d_subscriptionFailover->serviceDown(service->serviceId());
    }
}

void ServiceConnectionController::addServiceCodes(std::span<const std::uint32_t> serviceCodes)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    foundation::LockGuard guard(&d_mutex);
    for (const std::uint32_t code : serviceCodes) {
        if (d_upConnections.empty()) {
            d_probeStrategy->addServiceCode(code);
        }
        else {
            // The reference stays good through the loop body, because the set changes only under
            // the mutex held here.
            const ConnectionContext& first = *d_upConnections.begin();
            QV_LOG_DEBUG << "ServiceCode: " << code << " Ctx: " << first;
            d_args.d_connectionView->setConnection(first, code);
        }
    }
    if (!serviceCodes.empty()) {
        std::ostringstream text;
        // The codes {3, 7} give the text "Adding ServiceCodes: 3, 7, ", with the separator after
        // the last code too.
        text << "Adding ServiceCodes: ";
        for (const std::uint32_t code : serviceCodes) {
            text << code << ", ";
        }
        QV_LOG_DEBUG << text.str();
    }
}

// The route is recorded before anything else, because the failover's check in the last step asks
// the availability map which connections can carry the service. The code is not looked up first,
// so the map and the strategy also learn of codes that belong to no known service.
void ServiceConnectionController::serviceUp(const ConnectionContext& context, int serviceCode)
{
    d_args.d_availabilityMap->setRouteUp(context, std::uint32_t(serviceCode));
    ProbeActions actions;
    {
        foundation::LockGuard guard(&d_mutex);
        d_probeStrategy->addServiceCodeOnConnection(actions, context, std::uint32_t(serviceCode));
    }
    execute(actions);
    d_args.d_subscriptionManager->serviceUp(context, serviceCode);
    d_args.d_subscriptionFailover->serviceUp(serviceCode);
}

void ServiceConnectionController::serviceDown(const ConnectionContext& context, int serviceCode)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    const std::shared_ptr<ServiceImpl> service =
        d_args.d_serviceManager->findServiceById(serviceCode);
    // An unknown code ends the call before the availability map or the strategy has been touched.
    if (!service) {
        QV_LOG_INFO << "Received unexpected service code (" << serviceCode
                    << ") for Service Down";
        return;
    }
    d_args.d_availabilityMap->setRouteDown(context, std::uint32_t(serviceCode));
    // One of the service's own ids concerns its subscriptions and goes to the subscription manager
    // and the failover. Any other code of the service goes to the probe strategy, which may move
    // it to one of the connections still up. The route is marked down before the split, since the
    // failover reads the map.
    if (service->hasServiceId(serviceCode)) {
        d_args.d_subscriptionManager->serviceDown(context, serviceCode);
        d_args.d_subscriptionFailover->serviceDown(serviceCode);
        return;
    }
    ProbeActions actions;
    {
        foundation::LockGuard guard(&d_mutex);
        d_probeStrategy->removeServiceCodeOnConnection(actions, d_upConnections, context,
                                                       std::uint32_t(serviceCode));
    }
    execute(actions);
}

// Must be called without the mutex. Answers and timers that arrive while it runs fill a
// `ProbeActions` of their own, so the lists walked here do not grow underneath the loops.
void ServiceConnectionController::execute(ProbeActions& actions)
{
    for (const ProbeActions::CancelRequest& cancel : actions.requestsToCancel) {
        d_args.d_platformProxy->cancelRequest(cancel.requestHandle, cancel.context);
    }
    for (ProbeActions::ProbeTimer& timer : actions.timersToSchedule) {
        scheduleTimer(timer);
    }
    for (ProbeActions::ProbeRequest& request : actions.requestsToSend) {
        sendProbe(request);
    }
    // Lets the request provider take up the requests that wait for a failover of this code; the
    // strategy made its choice before the actions got here.
    for (const std::uint32_t code : actions.updatedServiceCodes) {
        d_args.d_requestProvider->failover(code);
    }
    if (!actions.serviceStatusChanges.empty()) {
        publishStatusChanges(actions.serviceStatusChanges);
    }
}

void ServiceConnectionController::scheduleTimer(ProbeActions::ProbeTimer& timer)
{
    // Delays beyond 2^31 - 1 seconds are cut there, so that the sum cannot
    // overflow.
    foundation::TimeInterval when = d_args.d_timerScheduler->clock()->now();
    // A delay of 3000000000 seconds becomes 2147483647, while 30 stays 30. The comparison is made
    // on unsigned 64-bit values, before the conversion to a signed count.
    when.addSeconds(std::int64_t(
        std::min<std::uint64_t>(timer.delaySeconds, std::numeric_limits<std::int32_t>::max())));
    // Held weakly, so a pending timer does not keep the controller alive; once the controller is
    // gone, the lock fails and the timer does nothing.
    std::weak_ptr<ServiceConnectionController> self = d_self;
    // Copied, because `timer` is an entry of the caller's list or a local of `sendProbe`, and
    // neither lasts until the timer fires.
    std::function<void(ProbeActions&)> handler = timer.callback;
    ApiTimerEventScheduler::Handle handle = -1;
    const int rc = d_args.d_timerScheduler->scheduleEvent(
        when,
        [self, handler] {
            if (std::shared_ptr<ServiceConnectionController> controller = self.lock()) {
                controller->onTimer(handler);
            }
        },
        &handle);
    // The handle is passed on only when scheduling worked, and under the mutex, like the other
    // calls into the strategy.
    if (rc == 0 && timer.scheduledCallback) {
        foundation::LockGuard guard(&d_mutex);
        timer.scheduledCallback(handle);
    }
}

void ServiceConnectionController::sendProbe(ProbeActions::ProbeRequest& request)
{
    // Nothing is sent without a prolog, and no timeout is started for it either.
    if (!request.prolog) {
        return;
    }
    std::weak_ptr<ServiceConnectionController> self = d_self;
    ProbeActions::ResponseCallback handler = request.responseCallback;
    PlatformProxy::RequestCallback callback =
        [self, handler](RequestResult::Type result, const api::MessageProlog& prolog,
                        const foundation::Blob& payload, unsigned int requestId,
                        const ConnectionContext& context, const RequestGuid* requestGuid) {
            if (std::shared_ptr<ServiceConnectionController> controller = self.lock()) {
                controller->onProbeResponse(handler, result, prolog, payload, requestId, context,
                                            requestGuid);
            }
        };
    unsigned int requestHandle = 0;
    const int rc = d_args.d_platformProxy->sendRequest(request.prolog.get(), request.payload,
                                                       request.identity, callback,
                                                       &requestHandle, request.context);
    // A send that failed has no usable handle, so the strategy is told of one only on success.
    if (rc == 0 && request.sentCallback) {
        foundation::LockGuard guard(&d_mutex);
        request.sentCallback(requestHandle);
    }
    // Started whether or not the send worked, so a probe that could not be sent still ends in the
    // strategy's timeout handler. The timer gets no `scheduledCallback`, so its handle is not
    // passed on.
    if (request.timeoutCallback) {
        ProbeActions::ProbeTimer timer;
        timer.delaySeconds = request.timeoutSeconds;
        timer.callback = request.timeoutCallback;
        scheduleTimer(timer);
    }
}

// The handler updates the strategy under the mutex and writes the follow-up into fresh actions.
// These may contain new probes and timers, which is how probing goes on from one timer to the next
// without a loop here.
void ServiceConnectionController::onTimer(const std::function<void(ProbeActions&)>& handler)
{
    ProbeActions actions;
    {
        foundation::LockGuard guard(&d_mutex);
        if (handler) {
            handler(actions);
        }
    }
    execute(actions);
}

void ServiceConnectionController::onProbeResponse(
    const ProbeActions::ResponseCallback& handler, RequestResult::Type result,
    const api::MessageProlog& prolog, const foundation::Blob& payload, unsigned int requestId,
    const ConnectionContext& context, const RequestGuid* requestGuid)
{
    // Other results, such as TIMEOUT, do not reach the handler; a probe's own time limit comes
    // through the timer set in `sendProbe`. The handler gets the prolog and payload but not the
    // result type.
    if (result != RequestResult::FINAL_RESPONSE && result != RequestResult::PARTIAL_RESPONSE &&
        result != RequestResult::ERROR_COMM) {
        return;
    }
    ProbeActions actions;
    {
        foundation::LockGuard guard(&d_mutex);
        if (handler) {
            handler(actions, prolog, payload, requestId, context, requestGuid);
        }
    }
    execute(actions);
}

// Gathers the changes so that one event carries one message per service, connection and direction.
// Service S going down on connection A for codes 10 and 11 and on B for code 10 gives two
// messages, with the codes {10, 11} and {10}.
void ServiceConnectionController::publishStatusChanges(
    const std::vector<ProbeActions::ServiceStatusChange>& changes)
{
    QV_LOG_SET_HOLDER(d_logHolder);

    // The codes of each (service, connection) pair, pairs in the order of
    // their first change.
    struct Group {
        std::shared_ptr<ServiceImpl> d_service;
        ConnectionContext d_context;
        std::vector<int> d_codes;
    };
    std::vector<Group> downGroups;
    std::vector<Group> upGroups;
    for (const ProbeActions::ServiceStatusChange& change : changes) {
        // Kind 1 means down; any other value is handled as up.
        const bool down = change.kind == 1;
        const int code = int(change.serviceCode);
        std::shared_ptr<ServiceImpl> service = d_args.d_serviceManager->findServiceById(code);
        if (!service) {
            QV_LOG_INFO << "Received unexpected service code (" << change.serviceCode
                        << ") for Service " << (down ? "Down" : "Up");
            continue;
        }
        std::vector<Group>& groups = down ? downGroups : upGroups;
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& entry) {
            // The shared pointers compare by address, so entries merge only for the same service
            // object on the same connection.
            return entry.d_service == service && entry.d_context == change.context;
        });
        if (group == groups.end()) {
            groups.push_back(Group{service, change.context, {}});
            // `push_back` may move the elements and invalidate `group`, so the iterator is taken
            // anew from the end.
            group = groups.end() - 1;
        }
        group->d_codes.push_back(code);
    }
    // Both lists are empty when there was no change with a known service code; no event is created
    // then.
    if (downGroups.empty() && upGroups.empty()) {
        return;
    }
    std::shared_ptr<SimpleEventList> event =
        d_args.d_adminMessageFactory->createEventList(EventImpl::SERVICE_STATUS);
    if (!event) {
        return;
    }
    // Down messages stand before up messages in the event, whatever order the changes had. Only
    // the down messages name the endpoint.
    for (const Group& group : downGroups) {
        const std::string endpoint = d_args.d_platformProxy->endpointDescription(group.d_context);
        std::shared_ptr<MessageImpl> message =
            makeServiceStatusMessage(*d_args.d_adminMessageFactory,
                                     IAdminMessageFactory::SERVICE_DOWN, *group.d_service,
                                     group.d_codes, &endpoint);
        if (message) {
            QV_LOG_DEBUG << "Publishing message: " << *message;
            event->appendMessage(message);
        }
    }
    for (const Group& group : upGroups) {
        std::shared_ptr<MessageImpl> message =
            makeServiceStatusMessage(*d_args.d_adminMessageFactory,
                                     IAdminMessageFactory::SERVICE_UP, *group.d_service,
                                     group.d_codes, nullptr);
        if (message) {
            QV_LOG_DEBUG << "Publishing message: " << *message;
            event->appendMessage(message);
        }
    }
    d_args.d_eventPublisher->publish(event);
}

// ServiceConnectionControllerFactory

ServiceConnectionControllerFactory::ServiceConnectionControllerFactory()
: ServiceConnectionControllerFactory(
      [](const std::shared_ptr<ServiceConnectionView>& connectionView,
         const std::shared_ptr<RequestProvider>& requestProvider, int sessionInstance,
         foundation::Allocator* allocator) -> std::unique_ptr<ProbeStrategy> {
          // A missing view or request provider gives no strategy, and `create` then returns null,
          // so callers have to check its result.
          if (!connectionView || !requestProvider) {
              return {};
          }
          return std::make_unique<RequestProbeStrategy>(connectionView, requestProvider,
                                                        sessionInstance, allocator);
      })
{
}

ServiceConnectionControllerFactory::ServiceConnectionControllerFactory(
    ProbeStrategyMaker makeProbeStrategy)
: d_makeProbeStrategy(std::move(makeProbeStrategy))
{
}

ServiceConnectionControllerFactory::~ServiceConnectionControllerFactory() = default;

std::shared_ptr<IServiceConnectionController>
ServiceConnectionControllerFactory::create(const ServiceConnectionControllerArgs& args)
{
    // Calling an empty `std::function` would throw; a factory made with an empty maker returns
    // null instead.
    if (!d_makeProbeStrategy) {
        return {};
    }
    std::unique_ptr<ProbeStrategy> strategy = d_makeProbeStrategy(
        args.d_connectionView, args.d_requestProvider, args.d_sessionInstance, args.d_allocator_p);
    if (!strategy) {
        return {};
    }
    std::shared_ptr<ServiceConnectionController> controller =
        std::allocate_shared<ServiceConnectionController>(
            foundation::StlAllocator<ServiceConnectionController>(args.d_allocator_p), args,
            std::move(strategy));
    // Has to follow construction, because no shared pointer to the controller exists while its
    // constructor runs. With `d_self` unset, the callbacks of timers and probes would find no
    // controller and drop their results.
    controller->setSelf(controller);
    return controller;
}

}  // namespace qvlink
