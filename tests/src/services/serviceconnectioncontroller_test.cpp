/*
 * Tests a service connection controller through its effects on recording fakes. A Rig builds the
 * controller with the factory, handing it fakes for the proxy, the request and subscription
 * managers, the publisher and the probe strategy, plus a real timer scheduler on a manual clock.
 * The fakes write one line per call into a shared Journal, so a test compares a list of strings to
 * check both what happened and in which order. A test usually brings connections up, clears the
 * journal, triggers one event and compares. Where probing matters, the script of the strategy
 * fills in the action record that the controller then carries out. Routes and assignments are read
 * back through the availability map and the connection view.
 */
#include "src/services/serviceconnectioncontroller.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/severity.h"
#include "foundation/threads/schedulerclock.h"
#include "src/platform/authorizationlayerimpl.h"
#include "src/platform/serviceavailabilitymapimpl.h"
#include "src/services/serviceconnectionviewimpl.h"
#include "testing/childprocess.h"
#include "testing/clusterservicehandlerfakes.h"
#include "testing/elementtrees.h"
#include "testing/logcapture.h"
#include "testing/standinsubscriptionmanager.h"
#include "testing/stubrequestprovider.h"
#include "testing/threadfixtures.h"

namespace qvlink::serviceConnectionControllerTest {
namespace {

// The number in braces is the session instance, so it has to change together with k_INSTANCE;
// otherwise the log searches find nothing.
const char k_CATEGORY[] = "qvlink.session.serviceconnectioncontroller.{7}";
const int k_INSTANCE = 7;

// What the fakes saw, in the order it happened, from any thread.
class Journal {
  public:
    void add(const std::string& entry)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_entries.push_back(entry);
    }

    // Returns a copy taken under the lock, so a caller can walk the entries while other threads go
    // on adding.
    std::vector<std::string> entries() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_entries;
    }

    // The entries that start with `prefix`.
    std::vector<std::string> with(const std::string& prefix) const
    {
        std::vector<std::string> found;
        // Goes through entries() and takes no lock here: the mutex is not recursive, and locking
        // it in both places would deadlock.
        for (const std::string& entry : entries()) {
            // rfind with position 0 tests only the start of the entry, so this is a prefix check
            // and does not scan the whole string.
            if (entry.rfind(prefix, 0) == 0) {
                found.push_back(entry);
            }
        }
        return found;
    }

    // The entries that do not start with `prefix`.
    std::vector<std::string> except(const std::string& prefix) const
    {
        std::vector<std::string> found;
        for (const std::string& entry : entries()) {
            if (entry.rfind(prefix, 0) != 0) {
                found.push_back(entry);
            }
        }
        return found;
    }

    // Lets a test drop the entries of its set-up, so that the next comparison covers only the step
    // under test.
    void clear()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_entries.clear();
    }

  private:
    // Mutable because the const readers have to lock it too.
    mutable std::mutex d_mutex;
    std::vector<std::string> d_entries;
};

// Gives the form in which contexts appear in journal entries and expectations, for example "[0/1]"
// for k_A.
std::string text(const ConnectionContext& context)
{
    return std::string(context.description());
}

// Journals "publish <type>: <message> | <message> ..." for every event,
// each message as its type and its element tree, compactly.
class RecordingPublisher : public EventPublisher {
  public:
    explicit RecordingPublisher(std::shared_ptr<Journal> journal) : d_journal(std::move(journal)) {}

    int publish(const std::shared_ptr<EventImpl>& event) override
    {
        std::ostringstream entry;
        entry << "publish " << event->eventType() << ":";
        // The first message follows the colon after a single space and later ones after " | ", so
        // the expected strings show whether messages shared one event or were published
        // separately.
        const char* separator = " ";
        for (const auto& message : testing_support::messagesOf(*event)) {
            entry << separator;
            separator = " | ";
            // A message without an element tree adds just its separator.
            if (message->elements()) {
                testing_support::describe(entry, *message->elements());
            }
        }
        d_journal->add(entry.str());
        return 0;
    }

  private:
    std::shared_ptr<Journal> d_journal;
};

// Journals the failover of a service code, which is how tests see that the codes in
// updatedServiceCodes were acted on.
class RecordingRequestProvider : public testing_support::StubRequestProvider {
  public:
    explicit RecordingRequestProvider(std::shared_ptr<Journal> journal)
    : d_journal(std::move(journal))
    {
    }

    void failover(std::uint32_t serviceCode) override
    {
        d_journal->add("requests failover " + std::to_string(serviceCode));
    }

  private:
    std::shared_ptr<Journal> d_journal;
};

// Journals what the controller tells the subscription side: code reports with their connection,
// and failovers with just a service code. Subscribing succeeds without leaving an entry.
class RecordingSubscriptionManager : public testing_support::StandInSubscriptionManager {
  public:
    explicit RecordingSubscriptionManager(std::shared_ptr<Journal> journal)
    : d_journal(std::move(journal))
    {
    }

    int subscribe(OpenedServices*, const SubscriptionListImpl&,
                  const std::shared_ptr<const UserHandleImpl>&, const std::string&,
                  const ConnectionContext&, CorrelationRegistrations) override
    {
        return 0;
    }
    void failover(int serviceCode) override
    {
        d_journal->add("subscriptions failover " + std::to_string(serviceCode));
    }
    void serviceUp(const ConnectionContext& context, int serviceCode) override
    {
        d_journal->add("subscriptions serviceUp " + text(context) + " " +
                       std::to_string(serviceCode));
    }
    void serviceDown(const ConnectionContext& context, int serviceCode) override
    {
        d_journal->add("subscriptions serviceDown " + text(context) + " " +
                       std::to_string(serviceCode));
    }

  private:
    std::shared_ptr<Journal> d_journal;
};

// The loaded services, found by any code they use.
class ListedServiceManager : public ServiceManager {
  public:
    void add(const std::shared_ptr<ServiceImpl>& service)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_services.push_back(service);
    }

    std::shared_ptr<ServiceImpl> findServiceById(int serviceCode) override
    {
        // findServicesById takes the lock itself, so it must not be held here. If several services
        // use the code, the one added first is returned.
        std::vector<std::shared_ptr<ServiceImpl>> found = findServicesById(serviceCode);
        return found.empty() ? nullptr : found.front();
    }

    std::vector<std::shared_ptr<ServiceImpl>> findServicesById(int serviceCode) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        std::vector<std::shared_ptr<ServiceImpl>> found;
        for (const auto& service : d_services) {
            // Operation ids and the publisher-resolution id are compared one by one next to
            // hasServiceId, so a code used by a single operation finds its service as well, such
            // as 9 for "Ref" in a service whose own id is 7.
            bool uses = service->hasServiceId(serviceCode) ||
                        service->publisherResolutionServiceId() == serviceCode;
            for (const auto& operation : service->operations()) {
                uses = uses || operation->serviceId() == serviceCode;
            }
            if (uses) {
                found.push_back(service);
            }
        }
        // Services come back in the order they were added, and an unknown code gives an empty
        // list.
        return found;
    }

  private:
    std::mutex d_mutex;
    std::vector<std::shared_ptr<ServiceImpl>> d_services;
};

// Journals cancels and sends; keeps each request's callback so that a test
// can answer it.
class RecordingProxy : public PlatformProxy {
  public:
    explicit RecordingProxy(std::shared_ptr<Journal> journal) : d_journal(std::move(journal)) {}

    int addPlatform(const PlatformAddress&) override { return 0; }
    int sendMessageSync(const api::MessageProlog&, const foundation::Blob&,
                        const ConnectionContext&) override
    {
        return 1;
    }
    int sendMessageAsync(const api::MessageProlog&, const foundation::Blob&,
                         const ConnectionContext&) override
    {
        return 1;
    }
    int sendRequest(api::MessageProlog*, const foundation::Blob&,
                    const std::shared_ptr<const UserHandleImpl>&, const RequestCallback& callback,
                    unsigned int* contextIdOut, const ConnectionContext& context) override
    {
        // The journal takes its own mutex while this one is held. That cannot deadlock, because
        // Journal calls nothing outside itself while it is locked.
        std::lock_guard<std::mutex> guard(d_mutex);
        // Journaled before the refusal check, so an attempt that is refused still leaves an entry.
        d_journal->add("proxy send " + text(context));
        // A refusal leaves contextIdOut untouched and stores no callback, so there is no handle
        // that respond() could use.
        if (d_refuse) {
            return 0x3000e;
        }
        *contextIdOut = d_nextHandle;
        // Entries are not removed when a request is answered or cancelled, so the same handle can
        // be answered several times. The concurrent test depends on this.
        d_callbacks.insert_or_assign(d_nextHandle, std::make_pair(callback, context));
        ++d_nextHandle;
        return 0;
    }
    int cancelRequest(unsigned int contextId, const ConnectionContext& context) override
    {
        // Just notes the cancel; the stored callback stays and could still be answered.
        d_journal->add("proxy cancel " + std::to_string(contextId) + " " + text(context));
        return 0;
    }
    int setPlatformAddress(int, const std::string&, std::uint16_t) override { return 0; }
    std::string endpointDescription(const ConnectionContext& context) override
    {
        // Makes an endpoint text from the platform id, so k_A becomes "host0:8194" and k_B
        // "host1:8194" in published messages.
        return "host" + std::to_string(context.platformId()) + ":8194";
    }
    int getTlsStatus(TlsStatus*, const ConnectionContext&) override { return 1; }
    bool isCompressed(const ConnectionContext&) override { return false; }
    bool hasPendingWrites() override { return false; }

    // The handle of the last request sent; 0 before the first.
    unsigned int lastHandle()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        // The map is ordered by handle and handles only grow, so the last key belongs to the
        // newest request.
        return d_callbacks.empty() ? 0 : d_callbacks.rbegin()->first;
    }

    void refuseRequests(bool refuse)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_refuse = refuse;
    }

    // Answers the request of `handle` with `result`.
    void respond(unsigned int handle, RequestResult::Type result)
    {
        // The pair is filled with placeholders because it has to outlive the locked block below,
        // in which the real entry is copied into it.
        std::pair<RequestCallback, ConnectionContext> entry{
            {}, ConnectionContext::invalidContext()};
        {
            // The callback is copied under the lock but called after its release: it enters the
            // controller, which may send or cancel requests and so need this mutex again. An
            // unknown handle makes at() throw std::out_of_range.
            std::lock_guard<std::mutex> guard(d_mutex);
            entry = d_callbacks.at(handle);
        }
        entry.first(result, api::MessageProlog(), foundation::Blob(), handle, entry.second,
                    nullptr);
    }

  private:
    std::shared_ptr<Journal> d_journal;
    std::mutex d_mutex;
    bool d_refuse = false;
    // Starts above 0, so that lastHandle() can use 0 for "nothing sent". Tests name the first
    // handle, 41, literally.
    unsigned int d_nextHandle = 41;
    std::map<unsigned int, std::pair<RequestCallback, ConnectionContext>> d_callbacks;
};

// The real scheduler on a manual clock, journaling each scheduled event's
// delay.
class RecordingScheduler : public ApiTimerEventScheduler {
  public:
    RecordingScheduler(foundation::ManualSchedulerClock* clock, std::shared_ptr<Journal> journal)
    : ApiTimerEventScheduler(clock)
    , d_clock(clock)
    , d_journal(std::move(journal))
    {
    }

    int scheduleEvent(const foundation::TimeInterval& time, const Callback& callback,
                      Handle* handle) override
    {
        // The scheduler receives an absolute time, so the current time is subtracted to journal
        // the delay. With the clock at 1000, an event for 1001 is noted as "timer +1".
        d_journal->add("timer +" + std::to_string(time.seconds() - d_clock->now().seconds()));
        return ApiTimerEventScheduler::scheduleEvent(time, callback, handle);
    }

  private:
    // Not owned. Rig declares its clock before its scheduler, so the clock is destroyed after it.
    foundation::ManualSchedulerClock* d_clock;
    std::shared_ptr<Journal> d_journal;
};

// The routing domains: one domain holding an endpoint per listed
// connection.
class ListedHosts : public HostLayer {
  public:
    void add(const ConnectionContext& context)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_connections.push_back(context);
    }

    void remove(const ConnectionContext& context)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        // Removes each equal context, so a connection that was added twice is gone after one call.
        std::erase(d_connections, context);
    }

    bool getDomains(DomainList* domains) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        domains->clear();
        // Without connections the list stays empty; no domain with zero endpoints is reported.
        if (!d_connections.empty()) {
            Domain domain;
            domain.d_routable = true;
            domain.d_name = "Cluster_x";
            for (const ConnectionContext& context : d_connections) {
                domain.d_endpoints.emplace_back("pop" + std::to_string(context.platformId()),
                                                context);
            }
            domains->push_back(domain);
        }
        return false;
    }

  private:
    std::mutex d_mutex;
    std::vector<ConnectionContext> d_connections;
};

// Writes the contexts in the container's own order without separators, as in "{[0/1][1/2]}"; an
// empty set gives "{}".
std::string codesText(const ProbeStrategy::Connections& connections)
{
    std::string result = "{";
    for (const ConnectionContext& context : connections) {
        result += text(context);
    }
    return result + "}";
}

// Journals every call ("strategy <operation> ...") and lets the test fill
// the action record of each call.
class ScriptedStrategy : public ProbeStrategy {
  public:
    using Script = std::function<void(const std::string& call, ProbeActions& actions)>;

    // The journal is shared with the other fakes, so strategy calls are ordered against proxy,
    // timer and publisher entries in one list.
    explicit ScriptedStrategy(std::shared_ptr<Journal> journal) : d_journal(std::move(journal)) {}

    void addConnection(ProbeActions& actions, const Connections& connections,
                       const ConnectionContext& context) override
    {
        call("addConnection " + text(context) + " " + codesText(connections), actions);
    }
    void removeConnection(ProbeActions& actions, const Connections& connections,
                          const ConnectionContext& context) override
    {
        call("removeConnection " + text(context) + " " + codesText(connections), actions);
    }
    void addServiceCodeOnConnection(ProbeActions& actions, const ConnectionContext& context,
                                    std::uint32_t serviceCode) override
    {
        call("addServiceCodeOnConnection " + text(context) + " " + std::to_string(serviceCode),
             actions);
    }
    void removeServiceCodeOnConnection(ProbeActions& actions, const Connections& connections,
                                       const ConnectionContext& context,
                                       std::uint32_t serviceCode) override
    {
        call("removeServiceCodeOnConnection " + text(context) + " " +
                 std::to_string(serviceCode) + " " + codesText(connections),
             actions);
    }
    void addServiceCode(std::uint32_t serviceCode) override
    {
        // This call has no action record to pass on, so the script gets a temporary one and
        // whatever it fills in is dropped.
        ProbeActions ignored;
        call("addServiceCode " + std::to_string(serviceCode), ignored);
    }

    Script d_script;  // set before the controller is called

    // Changed by every call and by the handlers the tests hand out, without
    // a lock of its own: the controller's mutex must keep them apart.
    int d_unguarded = 0;

  private:
    void call(const std::string& text, ProbeActions& actions)
    {
        // Deliberately a plain int: if two threads got here at once, a thread sanitizer would
        // report the race.
        ++d_unguarded;
        // Journaled before the script runs. The script gets the same text without the "strategy "
        // prefix, which is why the tests match on "addConnection" at position 0.
        d_journal->add("strategy " + text);
        // Calling an empty std::function would throw, and many tests set no script.
        if (d_script) {
            d_script(text, actions);
        }
    }

    std::shared_ptr<Journal> d_journal;
};

// One operation for makeService: its name and the service code it uses. Several operations may
// share a code.
struct OperationSpec {
    const char* d_name;
    int d_serviceId;
};

// Builds a service from its default id, its operations and two optional resolution ids. An id that
// is left out is passed on as an empty optional, so the service has no such role.
std::shared_ptr<ServiceImpl> makeService(const char* name, int serviceId,
                                         std::vector<OperationSpec> operations = {},
                                         std::optional<int> subscriberResolution = {},
                                         std::optional<int> publisherResolution = {})
{
    auto service = std::make_shared<ServiceImpl>(name, serviceId);
    for (const OperationSpec& operation : operations) {
        service->addOperation(operation.d_name, operation.d_serviceId);
    }
    service->setSubscriberResolutionServiceId(subscriberResolution);
    service->setPublisherResolutionServiceId(publisherResolution);
    return service;
}

// Contexts are ordered by the first number and then the second, so k_A comes before k_B. Many
// expectations rely on k_A being the one chosen when both are up.
const ConnectionContext k_A(0, 1);
const ConnectionContext k_B(1, 2);

// A controller made by the factory over recording collaborators, the real
// routing layers above listed hosts, and a scripted strategy.
struct Rig {
    // Declared first because the initializers of later members copy it, and members are
    // initialized in declaration order. The same holds for d_hosts and d_clock, which later
    // members also use.
    std::shared_ptr<Journal> d_journal = std::make_shared<Journal>();
    std::shared_ptr<ListedHosts> d_hosts = std::make_shared<ListedHosts>();
    std::shared_ptr<ServiceAvailabilityMapImpl> d_availability =
        std::make_shared<ServiceAvailabilityMapImpl>(
            std::make_shared<AuthorizationLayerImpl>(d_hosts, k_INSTANCE), k_INSTANCE);
    std::shared_ptr<ServiceConnectionViewImpl> d_view =
        std::make_shared<ServiceConnectionViewImpl>();
    std::shared_ptr<RecordingProxy> d_proxy = std::make_shared<RecordingProxy>(d_journal);
    std::shared_ptr<RecordingSubscriptionManager> d_subscriptions =
        std::make_shared<RecordingSubscriptionManager>(d_journal);
    std::shared_ptr<ListedServiceManager> d_services = std::make_shared<ListedServiceManager>();
    // Starts at 1000 seconds and moves only when a test advances it, so timers do not depend on
    // real time.
    std::unique_ptr<foundation::ManualSchedulerClock> d_clock =
        std::make_unique<foundation::ManualSchedulerClock>(foundation::TimeInterval(1000, 0));
    std::shared_ptr<RecordingScheduler> d_scheduler =
        std::make_shared<RecordingScheduler>(d_clock.get(), d_journal);
    std::shared_ptr<testing_support::FakeAdminMessageFactory> d_admin =
        std::make_shared<testing_support::FakeAdminMessageFactory>();
    // Set by the maker in the constructor and not owned here. The strategy is handed over as a
    // unique_ptr, so do not use this pointer after d_controller has been reset.
    ScriptedStrategy* d_strategy = nullptr;
    std::shared_ptr<IServiceConnectionController> d_controller;

    Rig()
    {
        ServiceConnectionControllerArgs args;
        args.d_connectionView = d_view;
        args.d_requestProvider = std::make_shared<RecordingRequestProvider>(d_journal);
        args.d_subscriptionManager = d_subscriptions;
        args.d_platformProxy = d_proxy;
        args.d_timerScheduler = d_scheduler;
        args.d_serviceManager = d_services;
        args.d_eventPublisher = std::make_shared<RecordingPublisher>(d_journal);
        args.d_adminMessageFactory = d_admin;
        args.d_availabilityMap = d_availability;
        args.d_sessionInstance = k_INSTANCE;
        // The maker checks that the factory passes on the view and the instance from the arguments
        // and supplies a request provider. It keeps a raw pointer before giving the strategy away,
        // so that tests can set its script later.
        ServiceConnectionControllerFactory factory(
            [this](const std::shared_ptr<ServiceConnectionView>& view,
                   const std::shared_ptr<RequestProvider>& requestProvider, int instance,
                   foundation::Allocator*) -> std::unique_ptr<ProbeStrategy> {
                EXPECT_EQ(d_view, view);
                EXPECT_NE(nullptr, requestProvider);
                EXPECT_EQ(k_INSTANCE, instance);
                auto strategy = std::make_unique<ScriptedStrategy>(d_journal);
                d_strategy = strategy.get();
                return strategy;
            });
        d_controller = factory.create(args);
    }

    // The controller goes first, while the scheduler and the other collaborators still exist; then
    // the scheduler is stopped. Stopping is done in each test, including those that did not start
    // it.
    ~Rig()
    {
        d_controller.reset();
        d_scheduler->stop();
    }

    void up(const ConnectionContext& context)
    {
        // The host list has to change before the controller is told, because the controller looks
        // for routes through the layers above that list. In the other order the new connection
        // would not be listed yet.
        d_hosts->add(context);
        d_controller->connectionUp(context);
    }

    void down(const ConnectionContext& context)
    {
        // Removed before the notification for the same reason: the controller must not find the
        // lost connection when it looks for another one.
        d_hosts->remove(context);
        d_controller->connectionDown(context);
    }

    // The connections that `getDomains` lists for `serviceCode`.
    std::vector<std::string> routable(std::uint32_t serviceCode)
    {
        HostLayer::DomainList domains;
        // Asks the real availability map, so a connection whose route for this code is marked down
        // is missing here although the host list still has it.
        d_availability->getDomains(&domains, serviceCode, nullptr);
        std::vector<std::string> found;
        for (const HostLayer::Domain& domain : domains) {
            for (const RoutingEndpoint& endpoint : domain.d_endpoints) {
                found.push_back(text(endpoint.d_connection));
            }
        }
        return found;
    }

    std::string connectionOf(std::uint32_t serviceCode)
    {
        ConnectionContext context = ConnectionContext::invalidContext();
        // A result of 0 means that a connection was found; otherwise the answer is "none".
        return d_view->connectionForServiceCode(&context, serviceCode) == 0 ? text(context)
                                                                            : "none";
    }

    std::string connectionOf(const std::shared_ptr<ServiceImpl>& service)
    {
        ConnectionContext context = ConnectionContext::invalidContext();
        // Reads the connection assigned to the service itself, which the view looks up separately
        // from the connections of its codes.
        return d_view->connectionForService(&context, service) == 0 ? text(context) : "none";
    }
};

using Strings = std::vector<std::string>;

// Covers both ways an initial service code can go: straight to a connection if one is up,
// otherwise to the strategy to be probed.
TEST(ServiceConnectionControllerTest, InitialServiceCodesGoToTheFirstUpConnectionOrToProbes)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        {
            Rig rig;
            // The larger context comes up first, so the expected [0/1] shows that the order of
            // contexts decides and not the order of arrival.
            rig.up(k_B);
            rig.up(k_A);
            // Code 0 is included to show that it is handled like the others and not taken for "no
            // code".
            const std::uint32_t codes[] = {90, 0, 113};
            rig.d_controller->addServiceCodes(codes);
            for (const std::uint32_t code : codes) {
                EXPECT_EQ("[0/1]", rig.connectionOf(code)) << code;
            }
            // With a connection up, the codes are assigned directly and nothing is left for
            // probing.
            EXPECT_TRUE(rig.d_journal->with("strategy addServiceCode").empty());
        }
        const auto& log = capture.observer();
        // One line for each code in input order, followed by a summary line that keeps its
        // trailing comma and space.
        EXPECT_EQ(Strings({"ServiceCode: 90 Ctx: [0/1]", "ServiceCode: 0 Ctx: [0/1]",
                           "ServiceCode: 113 Ctx: [0/1]", "Adding ServiceCodes: 90, 0, 113, "}),
                  log.find(k_CATEGORY, foundation::Severity::e_DEBUG, ""));
    });

    Rig rig;
    const std::uint32_t codes[] = {90, 0, 113};
    rig.d_controller->addServiceCodes(codes);
    EXPECT_EQ(Strings({"strategy addServiceCode 90", "strategy addServiceCode 0",
                       "strategy addServiceCode 113"}),
              rig.d_journal->entries());
    EXPECT_EQ("none", rig.connectionOf(90));
}

TEST(ServiceConnectionControllerTest, LoadedServiceGoesToTheSmallestUpConnection)
{
    struct Case {
        ConnectionContext d_first;
        ConnectionContext d_second;
        const char* d_expected;
    };
    // In the second case the first numbers are equal, so the second number decides: 2/1 comes
    // before 2/4. The third shows that a negative first number sorts before 0.
    const Case cases[] = {
        {ConnectionContext(1, 0), ConnectionContext(0, 3), "[0/3]"},
        {ConnectionContext(2, 4), ConnectionContext(2, 1), "[2/1]"},
        {ConnectionContext(-1, 9), ConnectionContext(0, 0), "[-1/9]"},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.up(c.d_first);
        rig.up(c.d_second);
        // 100 is the default id and also used by Get, 101 by Put, 105 is the subscriber-resolution
        // id and 102 the publisher-resolution id.
        auto service = makeService("//kvr/loaded", 100, {{"Get", 100}, {"Put", 101}}, 105, 102);
        rig.d_services->add(service);
        rig.d_journal->clear();
        rig.d_controller->addService(service);
        for (const std::uint32_t code : {100u, 101u, 102u}) {
            EXPECT_EQ(c.d_expected, rig.connectionOf(code)) << code;
        }
        // The subscriber-resolution id is no operation code.
        EXPECT_EQ("none", rig.connectionOf(105));
        EXPECT_EQ(c.d_expected, rig.connectionOf(service));
        // An assignment to a connection that is already up needs no probe, no notification and no
        // failover.
        EXPECT_EQ(Strings(), rig.d_journal->entries());
    }

    // With no connection up the codes become probes and the service is
    // failed over at once.
    Rig rig;
    auto service = makeService("//kvr/loaded", 100, {{"Get", 100}, {"Put", 101}}, 105, 102);
    rig.d_services->add(service);
    rig.d_controller->addService(service);
    // The three probe codes are 100, 101 and 102; 105 is not among them. The ServiceDown covers
    // only what subscriptions need, the default id and subscriber resolution, so it names Get
    // (100) but not Put (101).
    EXPECT_EQ(Strings({"strategy addServiceCode 100", "strategy addServiceCode 101",
                       "strategy addServiceCode 102",
                       "publish 9: ServiceDown{serviceName=//kvr/loaded "
                       "servicePart{publishing operations{operationNames=[Get]} "
                       "subscriberResolution}}"}),
              rig.d_journal->entries());
    EXPECT_EQ("none", rig.connectionOf(service));
}

TEST(ServiceConnectionControllerTest, ServiceReportsDriveRoutesSubscriptionsAndStrategy)
{
    Rig rig;
    rig.up(k_A);
    rig.up(k_B);
    // 7 is the default id and the code of Get, 9 is used by Ref alone, and 8 is the
    // subscriber-resolution id. The steps below differ by which of these roles the code has.
    auto service = makeService("//kvr/quotes", 7, {{"Get", 7}, {"Ref", 9}}, 8);
    rig.d_services->add(service);
    rig.d_controller->addService(service);
    rig.d_journal->clear();

    // An operation code: the strategy decides, the subscriptions are not
    // told.
    rig.d_controller->serviceDown(k_A, 9);
    // Routes are kept per code and connection: k_A loses 9 but still offers 7.
    EXPECT_EQ(Strings({"[1/2]"}), rig.routable(9));
    EXPECT_EQ(Strings({"[0/1]", "[1/2]"}), rig.routable(7));
    // The set handed to the strategy still holds k_A, because only one code was lost and the
    // connection itself is up.
    EXPECT_EQ(Strings({"strategy removeServiceCodeOnConnection [0/1] 9 {[0/1][1/2]}"}),
              rig.d_journal->entries());
    rig.d_journal->clear();

    rig.d_controller->serviceUp(k_A, 9);
    EXPECT_EQ(Strings({"[0/1]", "[1/2]"}), rig.routable(9));
    // Unlike the down report, an up report for an operation code goes to the subscription manager
    // as well, after the strategy.
    EXPECT_EQ(Strings({"strategy addServiceCodeOnConnection [0/1] 9",
                       "subscriptions serviceUp [0/1] 9"}),
              rig.d_journal->entries());
    rig.d_journal->clear();

    // The default and the subscriber-resolution ids go to the subscription
    // manager, not to the strategy.
    for (const int code : {7, 8}) {
        rig.d_controller->serviceDown(k_B, code);
        EXPECT_EQ(Strings({"[0/1]"}), rig.routable(std::uint32_t(code)));
        // The failover names the default id 7 even when the code that went down is 8. It follows
        // although the service is assigned to [0/1] and not to the connection that lost the code.
        EXPECT_EQ(Strings({"subscriptions serviceDown [1/2] " + std::to_string(code),
                           "subscriptions failover 7"}),
                  rig.d_journal->entries());
        rig.d_journal->clear();
    }
    rig.d_controller->serviceUp(k_B, 7);
    // Only 7 was reported up again, so 8 stays down on k_B: an up report restores just the code it
    // names.
    EXPECT_EQ(Strings({"[0/1]", "[1/2]"}), rig.routable(7));
    EXPECT_EQ(Strings({"[0/1]"}), rig.routable(8));
}

TEST(ServiceConnectionControllerTest, UnexpectedServiceCodeIsOnlyLogged)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Rig rig;
        rig.up(k_A);
        rig.d_services->add(makeService("//kvr/quotes", 7));
        rig.d_journal->clear();
        // The only service uses 7, so the service manager finds none for 77. The report then has
        // no effect on strategy, subscriptions or routes apart from the log line.
        rig.d_controller->serviceDown(k_A, 77);
        EXPECT_EQ(Strings(), rig.d_journal->entries());
        EXPECT_FALSE(rig.d_availability->isRouteDown(k_A, 77));
        EXPECT_EQ(Strings({"Received unexpected service code (77) for Service Down"}),
                  capture.observer().find(k_CATEGORY, foundation::Severity::e_INFO, ""));
    });
}

TEST(ServiceConnectionControllerTest, ConnectionDownForgetsItsRoutesBeforeTheStrategyHears)
{
    Rig rig;
    rig.up(k_A);
    rig.up(k_B);
    rig.d_services->add(makeService("//kvr/quotes", 7, {{"Ref", 9}}));
    rig.d_controller->serviceDown(k_A, 9);
    // Without a route marked down beforehand, the check below would pass without proving anything.
    ASSERT_TRUE(rig.d_availability->isRouteDown(k_A, 9));

    // Starts as true so that the test also fails if the strategy is not told at all.
    bool routeDownWhenTold = true;
    // The script runs inside the strategy call, so it sees the availability map exactly as it is
    // when the strategy is told.
    rig.d_strategy->d_script = [&](const std::string& call, ProbeActions&) {
        if (call.rfind("removeConnection", 0) == 0) {
            routeDownWhenTold = rig.d_availability->isRouteDown(k_A, 9);
        }
    };
    rig.d_journal->clear();
    rig.down(k_A);
    EXPECT_FALSE(routeDownWhenTold);
    // The lost connection is named as the one removed but is already missing from the remaining
    // set.
    EXPECT_EQ(Strings({"strategy removeConnection [0/1] {[1/2]}"}),
              rig.d_journal->with("strategy"));
}

TEST(ServiceConnectionControllerTest, SubscriptionFailoverMovesServicesAndNotifiesOnce)
{
    Rig rig;
    rig.up(k_A);
    rig.up(k_B);
    auto service = makeService("//kvr/quotes", 7, {{"Get", 7}}, 8);
    rig.d_services->add(service);
    rig.d_controller->addService(service);
    ASSERT_EQ("[0/1]", rig.connectionOf(service));
    rig.d_journal->clear();

    // Another connection offers all subscription codes: the service moves,
    // no notification.
    rig.d_controller->serviceDown(k_A, 7);
    // k_A lacks 7 now while k_B still offers both 7 and 8, so the service moves there. Subscribers
    // were served throughout, hence no message is published.
    EXPECT_EQ("[1/2]", rig.connectionOf(service));
    EXPECT_EQ(Strings({"subscriptions serviceDown [0/1] 7", "subscriptions failover 7"}),
              rig.d_journal->entries());
    rig.d_journal->clear();

    // The last connection offering them goes: one ServiceDown, without
    // endpoint, however often it is checked again.
    rig.down(k_B);
    // k_A already lacked 7, so the service failed over when k_B went. This report makes the
    // controller check it again, which must not publish a second ServiceDown.
    rig.d_controller->serviceDown(k_A, 8);
    EXPECT_EQ(Strings({"publish 9: ServiceDown{serviceName=//kvr/quotes "
                       "servicePart{publishing operations{operationNames=[Get]} "
                       "subscriberResolution}}"}),
              rig.d_journal->with("publish"));
    // No connection is left to move to, so the subscription manager is not asked to fail over.
    EXPECT_TRUE(rig.d_journal->with("subscriptions failover").empty());
    rig.d_journal->clear();

    // A connection offering them comes: one ServiceUp and a failover.
    const ConnectionContext c(2, 3);
    rig.up(c);
    // The new connection has no routes marked down, so it offers both 7 and 8. The notification
    // comes before the failover.
    EXPECT_EQ(Strings({"publish 9: ServiceUp{serviceName=//kvr/quotes "
                       "servicePart{publishing operations{operationNames=[Get]} "
                       "subscriberResolution}}",
                       "subscriptions failover 7"}),
              rig.d_journal->except("strategy"));
    EXPECT_EQ("[2/3]", rig.connectionOf(service));
    rig.d_journal->clear();
    // The service is already served by [2/3], so one more connection that could serve it changes
    // nothing for subscribers.
    rig.up(k_B);
    EXPECT_EQ(Strings(), rig.d_journal->with("publish"));
}

TEST(ServiceConnectionControllerTest, ServiceUpChecksOnlyFailedOverServices)
{
    Rig rig;
    rig.up(k_A);
    // The two services share code 8: it is the subscriber-resolution id of the first and the
    // default id of the second. One report for 8 therefore concerns both.
    auto quotes = makeService("//kvr/quotes", 7, {}, 8);
    auto other = makeService("//kvr/other", 8);
    rig.d_services->add(quotes);
    rig.d_services->add(other);
    rig.d_controller->addService(quotes);
    rig.d_controller->addService(other);
    rig.d_controller->serviceDown(k_A, 8);  // both fail over
    EXPECT_EQ(2u, rig.d_journal->with("publish 9: ServiceDown").size());
    rig.d_journal->clear();

    rig.d_controller->serviceUp(k_A, 8);
    // Each service gets its own ServiceUp followed directly by a failover with its default id, 7
    // or 8. Neither has operations, so operationNames appears without values.
    EXPECT_EQ(Strings({"subscriptions serviceUp [0/1] 8",
                       "publish 9: ServiceUp{serviceName=//kvr/quotes "
                       "servicePart{publishing operations{operationNames} subscriberResolution}}",
                       "subscriptions failover 7",
                       "publish 9: ServiceUp{serviceName=//kvr/other "
                       "servicePart{publishing operations{operationNames}}}",
                       "subscriptions failover 8"}),
              rig.d_journal->except("strategy"));
    rig.d_journal->clear();
    // Both services have recovered by now, so the repeated report is still passed to the
    // subscription manager but triggers no notification and no failover.
    rig.d_controller->serviceUp(k_A, 8);
    EXPECT_EQ(Strings({"subscriptions serviceUp [0/1] 8"}), rig.d_journal->except("strategy"));
}

// Checks in one pass the order in which the controller carries out an action record and how it
// groups status changes into messages.
TEST(ServiceConnectionControllerTest, ActionsRunInOrderAndVerdictsBecomeStatusMessages)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Rig rig;
        // Code 9 belongs to two operations, so one change for it has to name both Ref and Look.
        auto service =
            makeService("//kvr/quotes", 7, {{"Get", 7}, {"Ref", 9}, {"Look", 9}}, 8, 11);
        rig.d_services->add(service);
        std::vector<std::string> handles;
        rig.d_strategy->d_script = [&](const std::string& call, ProbeActions& actions) {
            // Acts only when a connection is added; other calls leave their action record empty.
            if (call.rfind("addConnection", 0) != 0) {
                return;
            }
            // Filled in the opposite order of execution.
            actions.serviceStatusChanges = {
                {1, 9, k_A}, {0, 7, k_A}, {1, 11, k_A}, {1, 55, k_A}, {0, 56, k_A}, {1, 9, k_B}};
            actions.updatedServiceCodes = {9, 11};
            ProbeActions::ProbeRequest request;
            request.context = k_A;
            request.prolog = std::make_shared<api::MessageProlog>();
            // Receives the handle the proxy assigned, which lets a strategy match a later answer
            // or cancel to its request.
            request.sentCallback = [&](unsigned int handle) {
                handles.push_back("sent " + std::to_string(handle));
            };
            actions.requestsToSend.push_back(request);
            ProbeActions::ProbeTimer timer;
            timer.delaySeconds = 1;
            timer.scheduledCallback = [&](int handle) {
                // Notes only whether the handle is valid, as 1 or 0, so the test does not depend
                // on the scheduler's numbering.
                handles.push_back("scheduled " + std::to_string(handle >= 0));
            };
            actions.timersToSchedule.push_back(timer);
            actions.requestsToCancel.push_back({k_B, 17});
        };
        rig.up(k_A);
        // The order is cancels, timers, sends, code failovers, then one event. In the status
        // changes, 1 gives a ServiceDown and 0 a ServiceUp. Codes 9 and 11 on k_A share a message,
        // as they have the same service, state and endpoint. Code 9 on k_B gets its own because
        // the endpoint differs. Code 7 is the default id, and its message carries no endpoint.
        EXPECT_EQ(Strings({"strategy addConnection [0/1] {[0/1]}", "proxy cancel 17 [1/2]",
                           "timer +1", "proxy send [0/1]", "requests failover 9",
                           "requests failover 11",
                           "publish 9: ServiceDown{endpoint=host0:8194 serviceName=//kvr/quotes "
                           "servicePart{operations{operationNames=[Ref,Look]} "
                           "publisherResolution}} | "
                           "ServiceDown{endpoint=host1:8194 serviceName=//kvr/quotes "
                           "servicePart{operations{operationNames=[Ref,Look]}}} | "
                           "ServiceUp{serviceName=//kvr/quotes "
                           "servicePart{publishing operations{operationNames=[Get]}}}"}),
                  rig.d_journal->entries());
        // Both callbacks run before up() returns, the timer's first because timers are scheduled
        // before requests are sent.
        EXPECT_EQ(Strings({"scheduled 1", "sent 41"}), handles);
        const auto& log = capture.observer();
        // No service uses 55 or 56, so these two changes are logged and left out of the event.
        EXPECT_EQ(Strings({"Received unexpected service code (55) for Service Down",
                           "Received unexpected service code (56) for Service Up"}),
                  log.find(k_CATEGORY, foundation::Severity::e_INFO, ""));
        // Logged once for each message, not once for the event that carries all three.
        EXPECT_EQ(3u,
                  log.find(k_CATEGORY, foundation::Severity::e_DEBUG, "Publishing message: ")
                      .size());
    });
}

TEST(ServiceConnectionControllerTest, ElementsTheSchemaLacksAreLeftOut)
{
    Rig rig;
    // Lists the elements that the schema is to lack. They are optional in the output: the message
    // is still published without them.
    rig.d_admin->setSchema({{"endpoint", "operations", "subscriberResolution"}});
    auto service = makeService("//kvr/quotes", 7, {{"Get", 7}}, 8);
    rig.d_services->add(service);
    rig.d_strategy->d_script = [&](const std::string& call, ProbeActions& actions) {
        if (call.rfind("addConnection", 0) == 0) {
            actions.serviceStatusChanges = {{1, 7, k_A}, {1, 8, k_A}};
        }
    };
    rig.up(k_A);
    // Codes 7 and 8 share one message. With "operations" and "subscriberResolution" missing, only
    // the bare "publishing" marks which part is meant.
    EXPECT_EQ(Strings({"publish 9: ServiceDown{serviceName=//kvr/quotes servicePart{publishing}}"}),
              rig.d_journal->with("publish"));

    rig.d_journal->clear();
    // Without servicePart its children have no place either, so only the service name remains.
    rig.d_admin->setSchema({{"servicePart"}});
    rig.d_controller->serviceDown(k_A, 7);
    EXPECT_EQ(Strings({"publish 9: ServiceDown{serviceName=//kvr/quotes}"}),
              rig.d_journal->with("publish"));
}

// Runs each result through a new rig and checks whether the response callback is called. A
// communication error counts as an answer; timeouts, I/O, authentication and send failures do not,
// nor does a value outside the named ones.
TEST(ServiceConnectionControllerTest, ProbeResponsesReachTheStrategyOnlyForAnswers)
{
    struct Case {
        RequestResult::Type d_result;
        bool d_handled;
    };
    const Case cases[] = {
        {RequestResult::FINAL_RESPONSE, true}, {RequestResult::PARTIAL_RESPONSE, true},
        {RequestResult::ERROR_COMM, true},     {RequestResult::TIMEOUT, false},
        {RequestResult::IO_ERROR, false},      {RequestResult::AUTH_FAILURE, false},
        {RequestResult::SEND_FAILURE, false},  {RequestResult::Type(7), false},
    };
    for (const Case& c : cases) {
        Rig rig;
        int responses = 0;
        rig.d_strategy->d_script = [&](const std::string& call, ProbeActions& actions) {
            if (call.rfind("addConnection", 0) != 0) {
                return;
            }
            ProbeActions::ProbeRequest request;
            request.context = k_A;
            request.prolog = std::make_shared<api::MessageProlog>();
            request.responseCallback = [&](ProbeActions& next, const api::MessageProlog&,
                                           const foundation::Blob&, unsigned int requestId,
                                           const ConnectionContext& context,
                                           const RequestGuid*) {
                ++responses;
                EXPECT_EQ(41u, requestId);
                EXPECT_EQ(k_A, context);
                // The response gets an action record of its own, which the controller carries out
                // after the callback. The failover of 5 below is the proof.
                next.updatedServiceCodes.push_back(5);
            };
            actions.requestsToSend.push_back(request);
        };
        rig.up(k_A);
        rig.d_journal->clear();
        // Each rig has a new proxy, so the one probe sent by up() has handle 41 in each case.
        rig.d_proxy->respond(41, c.d_result);
        EXPECT_EQ(c.d_handled ? 1 : 0, responses) << c.d_result;
        // For an ignored result not even an empty action leaves a trace: the journal stays as it
        // was cleared.
        EXPECT_EQ(c.d_handled ? Strings({"requests failover 5"}) : Strings(),
                  rig.d_journal->entries())
            << c.d_result;
    }
}

TEST(ServiceConnectionControllerTest, RefusedProbeGivesNoHandle)
{
    Rig rig;
    rig.d_proxy->refuseRequests(true);
    int sent = 0;
    rig.d_strategy->d_script = [&](const std::string&, ProbeActions& actions) {
        ProbeActions::ProbeRequest request;
        request.context = k_A;
        request.prolog = std::make_shared<api::MessageProlog>();
        request.sentCallback = [&](unsigned int) { ++sent; };
        actions.requestsToSend.push_back(request);
    };
    rig.up(k_A);
    // Exactly one attempt is journaled, so a refused probe is neither sent again nor cancelled.
    EXPECT_EQ(Strings({"proxy send [0/1]"}), rig.d_journal->with("proxy"));
    // The sent callback would hand the strategy a handle, and a refused request has none.
    EXPECT_EQ(0, sent);
}

TEST(ServiceConnectionControllerTest, TimersReachTheStrategyWhileTheControllerLives)
{
    Rig rig;
    // Timers are dispatched only once the scheduler runs, so their callbacks come from its thread
    // and not from the test's.
    ASSERT_EQ(0, rig.d_scheduler->start());
    testing_support::Latch fired;
    // Grows by 2 with each connection: the timer for k_A is due at 1002 and the one for k_B at
    // 1004, which leaves the second pending when the first has fired.
    std::uint64_t delay = 2;
    rig.d_strategy->d_script = [&](const std::string& call, ProbeActions& actions) {
        if (call.rfind("addConnection", 0) != 0) {
            return;
        }
        ProbeActions::ProbeTimer timer;
        timer.delaySeconds = delay;
        delay += 2;
        timer.callback = [&](ProbeActions& next) {
            next.updatedServiceCodes.push_back(3);
            fired.set();
        };
        actions.timersToSchedule.push_back(timer);
    };
    rig.up(k_A);
    rig.up(k_B);
    rig.d_journal->clear();

    // The clock is at 1001, one second early. The short real wait gives a timer that fires too
    // soon the chance to show itself.
    rig.d_clock->advance(foundation::TimeInterval(1, 0));
    EXPECT_FALSE(fired.wait(std::chrono::milliseconds(50)));
    rig.d_clock->advance(foundation::TimeInterval(1, 0));
    ASSERT_TRUE(fired.wait());
    // The latch is set inside the callback, before the controller carries out the returned
    // actions, so the journal entry may come a little later and has to be waited for.
    ASSERT_TRUE(testing_support::eventually(
        [&] { return rig.d_journal->with("requests").size() >= 1; }));

    // The second timer fires after the controller has gone: nothing happens.
    rig.d_controller.reset();
    // The second timer is still scheduled: destroying the controller does not take it out of the
    // scheduler, so its callback has to cope with the controller being gone.
    ASSERT_EQ(1, rig.d_scheduler->numEvents());
    // Moves the clock to 1007, past the second deadline of 1004.
    rig.d_clock->advance(foundation::TimeInterval(5, 0));
    ASSERT_TRUE(testing_support::eventually([&] { return rig.d_scheduler->numEvents() == 0; }));
    // Stopped before the journal is compared, so that no timer callback can still add an entry.
    rig.d_scheduler->stop();
    EXPECT_EQ(Strings({"requests failover 3"}), rig.d_journal->entries());
}

TEST(ServiceConnectionControllerTest, FactoryWithoutStrategyMakesNoController)
{
    Rig rig;
    // Only the view is set. With no strategy the factory has to return null without needing the
    // other collaborators.
    ServiceConnectionControllerArgs args;
    args.d_connectionView = rig.d_view;
    // An empty std::function would throw std::bad_function_call when called, so the factory has to
    // test it first. The second check covers a maker that exists but returns null.
    const ServiceConnectionControllerFactory::ProbeStrategyMaker noMaker;
    EXPECT_EQ(nullptr, ServiceConnectionControllerFactory(noMaker).create(args));
    EXPECT_EQ(nullptr, ServiceConnectionControllerFactory(
                           [](const std::shared_ptr<ServiceConnectionView>&,
                              const std::shared_ptr<RequestProvider>&, int,
                              foundation::Allocator*) { return std::unique_ptr<ProbeStrategy>(); })
                           .create(args));
}

// Connection events, service reports, loads and probe responses from
// several threads: the strategy and its handlers are never called at the
// same time (the sanitizer sees to that); each service's notifications
// alternate, starting with ServiceDown, and it ends up served by the
// connection that stayed up.
TEST(ServiceConnectionControllerTest, ConcurrentEventsKeepNotificationsAlternating)
{
    Rig rig;
    // The lambdas copy the raw pointer. It stays valid for them because the controller is kept
    // until the rig is destroyed, after the threads have ended.
    ScriptedStrategy* strategy = rig.d_strategy;
    // Each added or removed connection yields a verdict, a code failover and a new probe, so probe
    // traffic goes on while the threads run.
    rig.d_strategy->d_script = [strategy](const std::string& call, ProbeActions& actions) {
        if (call.rfind("addConnection", 0) == 0 || call.rfind("removeConnection", 0) == 0) {
            actions.serviceStatusChanges.push_back({1, 9, k_A});
            actions.updatedServiceCodes.push_back(9);
            ProbeActions::ProbeRequest request;
            request.context = k_A;
            request.prolog = std::make_shared<api::MessageProlog>();
            request.responseCallback = [strategy](ProbeActions&, const api::MessageProlog&,
                                                  const foundation::Blob&, unsigned int,
                                                  const ConnectionContext&, const RequestGuid*) {
                // Increments the same plain int as the strategy calls do. The answers come from
                // another thread, so only the controller's mutex separates the two.
                ++strategy->d_unguarded;
            };
            request.sentCallback = [strategy](unsigned int) { ++strategy->d_unguarded; };
            actions.requestsToSend.push_back(request);
        }
    };
    const int k_ROUNDS = 200;
    std::vector<std::shared_ptr<ServiceImpl>> services;
    // The default ids run from 7 to 10, while 20 is the subscriber-resolution id of all four
    // services. One report for 20 thus makes the controller check each of them.
    for (int i = 0; i < 4; ++i) {
        services.push_back(makeService(("//kvr/s" + std::to_string(i)).c_str(), 7 + i,
                                       {{"Ref", 9}}, 20));
        rig.d_services->add(services.back());
    }
    // Comes up before the threads start and stays up to the end, so there is a connection to
    // return to once 20 is reported up on it.
    rig.up(k_A);
    {
        testing_support::TestThread connections([&] {
            for (int i = 0; i < k_ROUNDS; ++i) {
                rig.up(k_B);
                rig.down(k_B);
            }
        });
        testing_support::TestThread reports([&] {
            for (int i = 0; i < k_ROUNDS; ++i) {
                // While k_B is down, no connection offers 20 after this report and the services
                // fail over; while k_B is up, they can move there. Which of the two happens varies
                // with the timing.
                rig.d_controller->serviceDown(k_A, 20);
                rig.d_controller->serviceUp(k_A, 20);
            }
        });
        testing_support::TestThread responses([&] {
            for (int i = 0; i < k_ROUNDS; ++i) {
                // up(k_A) has already sent a probe, so there is a handle from the first round on.
                // The same one may be answered repeatedly, as the proxy keeps its callbacks.
                if (const unsigned int handle = rig.d_proxy->lastHandle()) {
                    rig.d_proxy->respond(handle, RequestResult::FINAL_RESPONSE);
                }
            }
        });
        testing_support::TestThread loads([&] {
            for (int i = 0; i < k_ROUNDS; ++i) {
                // Loads the four services in turn, so they are added again while connections and
                // routes change.
                rig.d_controller->addService(services[std::size_t(i) % services.size()]);
                const std::uint32_t codes[] = {90};
                rig.d_controller->addServiceCodes(codes);
            }
        });
    }
    // Sent after the thread objects are gone, so the final state does not depend on how the
    // threads interleaved: 20 is offered on k_A again.
    rig.d_controller->serviceUp(k_A, 20);

    for (const auto& service : services) {
        // The trailing space makes the match end with the whole name, since a space follows it in
        // the message text.
        const std::string name = "serviceName=" + std::string(service->name().view()) + " ";
        // Starting from ServiceUp makes the first notification have to be a ServiceDown. It also
        // lets a service that never failed over pass the check after the loop.
        std::string last = "ServiceUp";
        for (const std::string& entry : rig.d_journal->with("publish 9: Service")) {
            // Probe verdicts name an endpoint; failover notifications do not.
            if (entry.find(name) == std::string::npos ||
                entry.find("endpoint=") != std::string::npos) {
                continue;
            }
            const std::string kind =
                entry.rfind("publish 9: ServiceDown", 0) == 0 ? "ServiceDown" : "ServiceUp";
            // Two equal kinds in a row would mean that two threads both announced the same change.
            EXPECT_NE(last, kind) << name;
            last = kind;
        }
        EXPECT_EQ("ServiceUp", last) << name;
        // The connections thread ends each round by taking k_B down, so k_A is the only connection
        // left.
        EXPECT_EQ("[0/1]", rig.connectionOf(service));
    }
}

}  // namespace
}  // namespace qvlink::serviceConnectionControllerTest
