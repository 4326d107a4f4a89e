#ifndef SRC_SERVICES_SERVICECONNECTIONCONTROLLER_H
#define SRC_SERVICES_SERVICECONNECTIONCONTROLLER_H

// The service connection controller keeps track of which service codes are
// available on which platform connection and keeps the routing state, the
// request traffic and the subscriptions in step with it.
//
// It hears connections coming up and going down, service codes reported up
// or down on a connection, the services the session loads and the fixed
// service codes the session registers at start. A code registered while a
// connection is up goes to the first up connection; one registered while
// none is up becomes a probe of the probe strategy, which decides with echo
// requests which connection serves it. The controller carries out what the
// strategy asks for (cancel, time, send, fail requests over) and turns the
// strategy's verdicts into `ServiceDown` and `ServiceUp` admin messages.
//
// The subscription failover keeps every service whose subscription codes
// are not all available on one connection in a failed-over set, moves the
// service to a connection that offers them again, tells the application with
// `ServiceDown` and `ServiceUp` and asks the subscription manager to fail its
// subscriptions over.
//
// Threads and locks: the controller's mutex guards the up connections and
// every call into the probe strategy, including the strategy's handlers and
// callbacks; everything else the controller does (proxy calls, timers,
// request failover, subscription manager calls, publishing, failover checks
// other than the one of `addService`) runs after the mutex is released. The
// failover's own mutex guards its failed-over set from the decision to the
// notification, so notifications leave in the order of the set's changes;
// it is taken after the controller's mutex when both are held. Timer and
// response callbacks hold only a weak pointer to the controller and do
// nothing once it is gone.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "src/common/connectioncontext.h"
#include "src/events/apitimereventscheduler.h"
#include "src/events/eventpublisher.h"
#include "src/platform/platformproxy.h"
#include "src/platform/serviceavailabilitymapimpl.h"
#include "src/services/adminmessagefactory.h"
#include "src/services/probestrategy.h"
#include "src/services/requestprovider.h"
#include "src/services/serviceconnectionviewimpl.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanager.h"
#include "src/services/isubscriptionmanager.h"

namespace qvlink {


class IServiceConnectionController {
  public:
    virtual ~IServiceConnectionController();

    // A connection came up.
    virtual void connectionUp(const ConnectionContext& context) = 0;

    // A connection went down.
    virtual void connectionDown(const ConnectionContext& context) = 0;

    // The session loaded `service`.
    virtual void addService(const std::shared_ptr<ServiceImpl>& service) = 0;

    // The platform reported `serviceCode` up on `context`.
    virtual void serviceUp(const ConnectionContext& context, int serviceCode) = 0;

    // The platform reported `serviceCode` down on `context`.
    virtual void serviceDown(const ConnectionContext& context, int serviceCode) = 0;

    // Service codes the session registers at start.
    virtual void addServiceCodes(std::span<const std::uint32_t> serviceCodes) = 0;
};

class ServiceConnectionController_SubscriptionFailover {
  public:
    virtual ~ServiceConnectionController_SubscriptionFailover();

    // `serviceCode` went down on some connection.
    virtual void serviceDown(int serviceCode) = 0;

    // `serviceCode` came up on some connection.
    virtual void serviceUp(int serviceCode) = 0;

    // Some connection came up.
    virtual void connectionUp() = 0;

    // `context` went down.
    virtual void connectionDown(const ConnectionContext& context) = 0;
};

// The collaborators of a controller.
struct ServiceConnectionControllerArgs {
    std::shared_ptr<ServiceConnectionView> d_connectionView;
    std::shared_ptr<RequestProvider> d_requestProvider;
    std::shared_ptr<ISubscriptionManager> d_subscriptionManager;
    std::shared_ptr<PlatformProxy> d_platformProxy;
    std::shared_ptr<ApiTimerEventScheduler> d_timerScheduler;
    std::shared_ptr<ServiceManager> d_serviceManager;
    std::shared_ptr<EventPublisher> d_eventPublisher;
    std::shared_ptr<IAdminMessageFactory> d_adminMessageFactory;
    std::shared_ptr<ServiceAvailabilityMap> d_availabilityMap;
    // When empty, a `ServiceConnectionController_SubscriptionFailoverImpl`
    // is made over the collaborators above.
    std::shared_ptr<ServiceConnectionController_SubscriptionFailover> d_subscriptionFailover;
    int d_sessionInstance = 0;
    foundation::Allocator* d_allocator_p = nullptr;
};

class ServiceConnectionController_SubscriptionFailoverImpl
: public ServiceConnectionController_SubscriptionFailover {
  public:
    // A failover over the subscription manager, service manager, connection
    // view, availability map, admin message factory and event publisher of
    // `args`, with its session instance and allocator.
    explicit ServiceConnectionController_SubscriptionFailoverImpl(
        const ServiceConnectionControllerArgs& args);

    ~ServiceConnectionController_SubscriptionFailoverImpl() override;

    // Every service using the code as its service id or subscriber-resolution
    // id is checked.
    void serviceDown(int serviceCode) override;

    // The failed-over services using the code are checked.
    void serviceUp(int serviceCode) override;

    // Every failed-over service is checked.
    void connectionUp() override;

    // Every service assigned to `context` is checked.
    void connectionDown(const ConnectionContext& context) override;

    // Moves `service` to a connection on which all its subscription codes
    // are available, or puts it into the failed-over set when there is none;
    // each entry into and exit from the set is published once.
    void checkService(const std::shared_ptr<ServiceImpl>& service);

  private:
    struct AddressLess {
        bool operator()(const std::shared_ptr<ServiceImpl>& lhs,
                        const std::shared_ptr<ServiceImpl>& rhs) const
        {
            return std::less<const ServiceImpl*>()(lhs.get(), rhs.get());
        }
    };
    using ServiceSet = std::set<std::shared_ptr<ServiceImpl>, AddressLess,
                                foundation::StlAllocator<std::shared_ptr<ServiceImpl>>>;

    // With the mutex held.
    void publishNotification(int messageNumber, const ServiceImpl& service,
                             const std::vector<int>& serviceCodes);

    mutable foundation::Mutex d_mutex;  // guards the failed-over set
    ServiceSet d_failedOver;
    std::shared_ptr<ISubscriptionManager> d_subscriptionManager;
    std::shared_ptr<ServiceManager> d_serviceManager;
    std::shared_ptr<ServiceConnectionView> d_connectionView;
    std::shared_ptr<ServiceAvailabilityMap> d_availabilityMap;
    std::shared_ptr<IAdminMessageFactory> d_adminMessageFactory;
    std::shared_ptr<EventPublisher> d_eventPublisher;
    foundation::ComponentCategoryHolder d_logHolder;
};

class ServiceConnectionController : public IServiceConnectionController {
  public:
    // A controller over `args` that owns `probeStrategy` (not null). The
    // factory makes controllers and sets their weak pointer to themselves;
    // one made otherwise must be given it with `setSelf` before its first
    // call.
    ServiceConnectionController(const ServiceConnectionControllerArgs& args,
                                std::unique_ptr<ProbeStrategy> probeStrategy);

    ~ServiceConnectionController() override;

    ServiceConnectionController(const ServiceConnectionController&) = delete;
    ServiceConnectionController& operator=(const ServiceConnectionController&) = delete;

    void setSelf(const std::weak_ptr<ServiceConnectionController>& self) { d_self = self; }

    void connectionUp(const ConnectionContext& context) override;
    void connectionDown(const ConnectionContext& context) override;
    void addService(const std::shared_ptr<ServiceImpl>& service) override;
    void serviceUp(const ConnectionContext& context, int serviceCode) override;
    void serviceDown(const ConnectionContext& context, int serviceCode) override;
    void addServiceCodes(std::span<const std::uint32_t> serviceCodes) override;

  private:
    // Carries out `actions` with the mutex released.
    void execute(ProbeActions& actions);

    // Steps of `execute`.
    void scheduleTimer(ProbeActions::ProbeTimer& timer);
    void sendProbe(ProbeActions::ProbeRequest& request);
    void publishStatusChanges(const std::vector<ProbeActions::ServiceStatusChange>& changes);

    // A timer's expiry and a probe's response, reached through the weak
    // pointer.
    void onTimer(const std::function<void(ProbeActions&)>& handler);
    void onProbeResponse(const ProbeActions::ResponseCallback& handler, RequestResult::Type result,
                         const api::MessageProlog& prolog, const foundation::Blob& payload,
                         unsigned int requestId, const ConnectionContext& context,
                         const RequestGuid* requestGuid);

    // The collaborators, their subscription failover always set.
    ServiceConnectionControllerArgs d_args;
    ProbeStrategy::Connections d_upConnections;  // under the mutex
    mutable foundation::Mutex d_mutex;
    std::unique_ptr<ProbeStrategy> d_probeStrategy;  // called under the mutex only
    std::weak_ptr<ServiceConnectionController> d_self;
    foundation::ComponentCategoryHolder d_logHolder;
};

class ServiceConnectionControllerFactory {
  public:
    // Makes the probe strategy of a controller over the connection view and
    // the request provider, with the session's instance number and the
    // allocator.
    using ProbeStrategyMaker = std::function<std::unique_ptr<ProbeStrategy>(
        const std::shared_ptr<ServiceConnectionView>& connectionView,
        const std::shared_ptr<RequestProvider>& requestProvider, int sessionInstance,
        foundation::Allocator* allocator)>;

    // A factory whose controllers probe with a `RequestProbeStrategy`.
    ServiceConnectionControllerFactory();

    explicit ServiceConnectionControllerFactory(ProbeStrategyMaker makeProbeStrategy);

    virtual ~ServiceConnectionControllerFactory();

    // A controller over `args`, made in one shared allocation, with its weak
    // pointer to itself set; empty when no probe strategy could be made.
    virtual std::shared_ptr<IServiceConnectionController>
    create(const ServiceConnectionControllerArgs& args);

  private:
    ProbeStrategyMaker d_makeProbeStrategy;
};

}  // namespace qvlink

#endif
