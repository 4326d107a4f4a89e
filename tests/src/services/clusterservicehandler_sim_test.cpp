// The cluster service handler and the service connection controller over
// real platform connections to the platform simulator, wired as the session
// wires them: the platform controller's connection status goes to the
// handler and to the service connection controller, and each entry of a
// received ERRORCOMM to the service connection controller's `serviceUp` or
// `serviceDown`.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "groups/api/wire/errorcommpayload.h"
#include "groups/api/wire/messageprolog.h"
#include "src/events/apitimereventscheduler.h"
#include "src/events/eventdispatcherimpl.h"
#include "src/platform/authorizationlayerimpl.h"
#include "src/platform/platformcontroller.h"
#include "src/platform/platformproxyimpl.h"
#include "src/platform/routingdomainmanager.h"
#include "src/platform/serviceavailabilitymapimpl.h"
#include "src/services/clusterservicehandler.h"
#include "src/services/probestrategy.h"
#include "src/services/requestprovider.h"
#include "src/services/serviceconnectioncontroller.h"
#include "src/services/serviceconnectionviewimpl.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanager.h"
#include "testing/childprocess.h"
#include "testing/clusterservicehandlerfakes.h"
#include "testing/judge.h"
#include "testing/platformsim/platformsimprocess.h"
#include "testing/stubrequestprovider.h"
#include "testing/threadfixtures.h"

namespace qvlink::clusterServiceHandlerSimTest {
namespace {

// Has to equal the type number that the script in errorCommHex packs, because onMessage drops
// messages of other types.
constexpr int k_ERRORCOMM = 956;
// The same number is packed into the ERRORCOMM record, is the id of the one service in
// OneServiceManager, and is expected as the ending " 7" of a recorded call. These places have to
// change together.
constexpr int k_SERVICE_CODE = 7;
// No ERRORCOMM of these tests names this code, so its routes show which connections are up
// regardless of any service status.
constexpr int k_OTHER_SERVICE_CODE = 8;

// The hexadecimal text of an unsolicited ERRORCOMM (context id 0, misc
// value ROUTE.CHANGE) whose service-status list holds one record, built by
// Python's `struct`; empty when Python fails.
std::string errorCommHex(int serviceCode, int status)
{
    // All fields are big-endian. `words` counts the part before the records in 4-byte words: 5 for
    // the 20-byte header, 1 for the zero word after it and 2 for the 8-byte option, so 8. The
    // records take 12 + 16 = 28 bytes, which makes the packed total 8 * 4 + 28 = 60 bytes, or 120
    // hexadecimal digits. A field added to either part has to enter these sums.
    const std::string script =
        "import struct\n"
        "records = struct.pack('>III', 0, 0, 1) + struct.pack('>IIQ', " +
        std::to_string(serviceCode) + ", " + std::to_string(status) +
        ", 0)\n"
        "option = struct.pack('>HHi', 2049, 2, -2189)\n"
        "words = 5 + 1 + len(option) // 4\n"
        "header = struct.pack('>BBHIHBBIBBH', 1, 6, 956, words * 4 + len(records), words,"
        " 1, 5, 9, 0, 0, 0)\n"
        "print((header + struct.pack('>I', 0) + option + records).hex())\n";
    // The script is passed inside double quotes, so its own strings use single quotes; a double
    // quote in it would end the argument early.
    const std::string command = "/usr/bin/python3 -c \"" + script + "\"";
    // Starts as a failure, so a command that never sets the status is not taken for a success.
    int exitStatus = -1;
    std::string hex = testing_support::runCommand(command, &exitStatus);
    if (exitStatus != 0) {
        // The caller has to test for the empty text before using it, as the ERRORCOMM test does
        // before it starts a simulator.
        return std::string();
    }
    // `print` ends its output with a newline, which has to go because the text is spliced into a
    // simulator argument after "session=send:".
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) {
        hex.pop_back();
    }
    return hex;
}

// Given to both the cluster service handler and the service connection controller, so a failover
// that either asks for ends here without effect.
class SilentRequestProvider : public testing_support::StubRequestProvider {
  public:
    void failover(std::uint32_t) override {}
};

// No connection is ever probed: every test here has a connection up before
// a service code is registered, or registers none.
class NoProbes : public ProbeStrategy {
  public:
    // The ProbeActions argument is ignored here and in the other overrides, so a change of service
    // status can come only from a received ERRORCOMM.
    void addConnection(ProbeActions&, const Connections&, const ConnectionContext&) override {}
    void removeConnection(ProbeActions&, const Connections&, const ConnectionContext&) override {}
    void addServiceCodeOnConnection(ProbeActions&, const ConnectionContext&,
                                    std::uint32_t) override
    {
    }
    void removeServiceCodeOnConnection(ProbeActions&, const Connections&, const ConnectionContext&,
                                       std::uint32_t) override
    {
    }
    void addServiceCode(std::uint32_t) override {}
};

// One service, "//fake/service", whose service id is 7.
class OneServiceManager : public ServiceManager {
  public:
    // An unknown code gives null, and findServicesById gives an empty list for it. Both ask
    // hasServiceId, so the two lookups cannot disagree.
    std::shared_ptr<ServiceImpl> findServiceById(int serviceCode) override
    {
        return d_service->hasServiceId(serviceCode) ? d_service : nullptr;
    }
    std::vector<std::shared_ptr<ServiceImpl>> findServicesById(int serviceCode) override
    {
        if (d_service->hasServiceId(serviceCode)) {
            return {d_service};
        }
        return {};
    }

    // One object for the life of the manager: each successful lookup shares it, so callers see the
    // same service state.
    std::shared_ptr<ServiceImpl> d_service =
        std::make_shared<ServiceImpl>("//fake/service", k_SERVICE_CODE);
};

// A session's platform and routing side over the simulators' ports: the
// proxy and platform controller (restart on, 3 attempts, a reconnection
// interval long enough that no timed retry runs during a test), the routing
// chain, the cluster service handler with a recording private subscription
// manager, and the service connection controller.
class Session {
  public:
    // Builds from the bottom up: threads, proxy, controller, routing, handler, service connection
    // controller. The platform controller is started last, when everything the callbacks use
    // exists. The position of a port in `ports` becomes its platform id, which the tests read back
    // through routes.
    explicit Session(const std::vector<int>& ports)
    {
        d_scheduler->start();
        d_dispatcher->start();
        std::vector<PlatformAddress> addresses;
        for (int port : ports) {
            PlatformAddress address;
            address.d_host = "127.0.0.1";
            address.d_port = port;
            addresses.push_back(address);
        }
        PlatformProxyImplDefaultFactory factory(5000);
        // The callback captures `this` before the object is complete. That works because onMessage
        // drops messages as long as d_serviceController is null. EXPECT is used since a fatal
        // assertion returns from its function in a way a constructor does not allow.
        EXPECT_EQ(0, factory.create(&d_proxy, PlatformProxySettings(), addresses,
                                    [this](const api::MessageProlog& prolog,
                                           const foundation::Blob& payload,
                                           const ConnectionContext& context) {
                                        onMessage(prolog, payload, context);
                                    },
                                    std::make_shared<foundation::PooledBlobBufferFactory>(4096),
                                    d_scheduler, 7, nullptr, nullptr));
        d_controller = std::make_shared<PlatformController>(
            d_proxy, d_scheduler, d_dispatcher, std::make_shared<PointOfPresenceIdList>(),
            std::make_shared<PointOfPresenceIdMap>(), static_cast<int>(ports.size()),
            foundation::TimeInterval(5, 0), foundation::TimeInterval(600, 0), true,
            KeepAliveSettings(), 3, 7);

        // The 3 attempts and the restart flag are the values given to the platform controller
        // above. Both sides have to agree on when an endpoint is given up.
        d_routing = std::make_shared<RoutingDomainManager>(3, true, 0u);
        // The three layers are stacked, with the availability map on top. routes asks the top one,
        // which is why a service reported down shows there although the connection stays up.
        d_availability = std::make_shared<ServiceAvailabilityMapImpl>(
            std::make_shared<AuthorizationLayerImpl>(d_routing, 7), 7);
        // Its private subscription manager records into d_clusterLog, while the session's own
        // manager below records into d_sessionLog. Keeping the logs apart lets a test tell which
        // side made a call.
        d_handler = std::make_unique<ClusterServiceHandler>(
            nullptr, nullptr, d_requestProvider, d_proxy, d_view, d_serviceManager, d_controller,
            7, static_cast<int>(ports.size()), d_routing, &d_publisher, nullptr, d_availability,
            d_dispatcher, testing_support::RecordingSubscriptionManager::factory(d_clusterLog),
            d_admin);

        // The view, proxy, request provider, service manager, admin factory and availability map
        // are the very objects the handler has, so both sides see the same state. The event
        // publishers are separate.
        ServiceConnectionControllerArgs args;
        args.d_connectionView = d_view;
        args.d_requestProvider = d_requestProvider;
        args.d_subscriptionManager =
            std::make_shared<testing_support::RecordingSubscriptionManager>(d_sessionLog);
        args.d_platformProxy = d_proxy;
        args.d_timerScheduler = d_scheduler;
        args.d_serviceManager = d_serviceManager;
        args.d_eventPublisher = d_sessionPublisher;
        args.d_adminMessageFactory = d_admin;
        args.d_availabilityMap = d_availability;
        args.d_sessionInstance = 7;
        auto serviceController =
            std::make_shared<ServiceConnectionController>(args, std::make_unique<NoProbes>());
        // Done before the pointer is stored in d_serviceController, from where the callbacks can
        // reach the controller.
        serviceController->setSelf(serviceController);
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_serviceController = serviceController;
        }

        // Set before `start`, so that no status of the first connections can be missed.
        d_controller->setConnectionStatusCallback(
            [this](IPlatformController::ConnectionStatus status, const ConnectionContext& context) {
                onStatus(status, context);
            });
        EXPECT_EQ(0, d_controller->start([](int, const ConnectionContext&) { return 0; }));
    }

    ~Session()
    {
        // The teardown runs against the order of construction. onStatus uses d_handler without a
        // null test, so the platform controller is stopped before the handler goes, and the
        // scheduler and dispatcher threads end only after their users have been released.
        d_controller->stop(false);
        {
            // From here on onMessage ignores what still arrives. A callback already running holds
            // its own reference from serviceControllerOf, so the controller is not destroyed under
            // it.
            std::lock_guard<std::mutex> guard(d_mutex);
            d_serviceController.reset();
        }
        d_handler.reset();
        d_controller.reset();
        d_proxy.reset();
        d_scheduler->stop();
        d_dispatcher->stop();
    }

    // The connections of the routing domains for `serviceCode`, domain by
    // domain: each the platform ids of its endpoints.
    std::vector<std::vector<int>> routes(std::uint32_t serviceCode)
    {
        // With both platforms up the result is {{0}, {1}}, two domains of one endpoint each; a
        // single domain with two endpoints would read {{0, 1}}.
        HostLayer::DomainList domains;
        d_availability->getDomains(&domains, serviceCode, nullptr);
        std::vector<std::vector<int>> result;
        for (const HostLayer::Domain& domain : domains) {
            std::vector<int> ids;
            for (const RoutingEndpoint& endpoint : domain.d_endpoints) {
                ids.push_back(endpoint.d_connection.platformId());
            }
            result.push_back(ids);
        }
        return result;
    }

    // Connections and messages arrive on other threads, so the routes are polled. The comparison
    // is exact in number, order and content, and a match that lasts only for a moment counts:
    // {{0}} is also true while the second platform is still connecting. A test that waits for a
    // platform to vanish has to see both first.
    bool routesBecome(std::uint32_t serviceCode, const std::vector<std::vector<int>>& expected)
    {
        return testing_support::eventually([&] { return routes(serviceCode) == expected; });
    }

    std::vector<std::string> serviceCalls() const { return d_sessionLog->calls(); }

    // Public so that the tests can read which subscriptions the cluster service handler made.
    std::shared_ptr<testing_support::SubscriptionManagerLog> d_clusterLog =
        std::make_shared<testing_support::SubscriptionManagerLog>();

  private:
    // The handler is told first and the service connection controller second. A failed connect
    // goes to the handler alone, as it concerns an endpoint that never came up. Other statuses are
    // ignored.
    void onStatus(IPlatformController::ConnectionStatus status, const ConnectionContext& context)
    {
        std::shared_ptr<IServiceConnectionController> serviceController = serviceControllerOf();
        switch (status) {
          case IPlatformController::CONNECTION_UP:
            d_handler->connectionUp(context);
            if (serviceController) {
                serviceController->connectionUp(context);
            }
            break;
          case IPlatformController::CONNECTION_DOWN:
            d_handler->connectionDown(context);
            if (serviceController) {
                serviceController->connectionDown(context);
            }
            break;
          case IPlatformController::CONNECTION_FAILED:
            d_handler->connectionFailed(context);
            break;
          default:
            break;
        }
    }

    void onMessage(const api::MessageProlog& prolog, const foundation::Blob& payload,
                   const ConnectionContext& context)
    {
        std::shared_ptr<IServiceConnectionController> serviceController = serviceControllerOf();
        if (prolog.messageType() != k_ERRORCOMM || !serviceController) {
            return;
        }
        const api::ErrorCommPayload records(payload);
        for (const unsigned char* entry = records.begin(); entry != records.end();
             entry += api::ErrorCommPayload::k_ENTRY_NUM_BYTES) {
            // The bytes are in network order: 00 00 00 07 gives 7. The status follows in the next
            // four bytes, and the rest of the entry is not read.
            const int code = (entry[0] << 24) | (entry[1] << 16) | (entry[2] << 8) | entry[3];
            const int status = (entry[4] << 24) | (entry[5] << 16) | (entry[6] << 8) | entry[7];
            // Only status 1 means up; any other value is reported as down. The record from
            // errorCommHex(7, 0) thus ends in serviceDown(context, 7).
            if (status == 1) {
                serviceController->serviceUp(context, code);
            }
            else {
                serviceController->serviceDown(context, code);
            }
        }
    }

    // Returns a copy made under the lock, and callers use it after the lock is released. The
    // controller stays alive during the call, and a call that leads back into this class cannot
    // block on d_mutex.
    std::shared_ptr<IServiceConnectionController> serviceControllerOf()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_serviceController;
    }

    std::shared_ptr<ApiTimerEventScheduler> d_scheduler =
        std::make_shared<ApiTimerEventScheduler>();
    std::shared_ptr<EventDispatcherImpl> d_dispatcher =
        std::make_shared<EventDispatcherImpl>(nullptr, 2);
    std::shared_ptr<PlatformProxy> d_proxy;
    std::shared_ptr<PlatformController> d_controller;
    std::shared_ptr<RoutingDomainManager> d_routing;
    std::shared_ptr<ServiceAvailabilityMapImpl> d_availability;
    std::shared_ptr<ServiceConnectionViewImpl> d_view =
        std::make_shared<ServiceConnectionViewImpl>();
    std::shared_ptr<OneServiceManager> d_serviceManager = std::make_shared<OneServiceManager>();
    std::shared_ptr<SilentRequestProvider> d_requestProvider =
        std::make_shared<SilentRequestProvider>();
    std::shared_ptr<testing_support::FakeAdminMessageFactory> d_admin =
        std::make_shared<testing_support::FakeAdminMessageFactory>();
    // The handler gets the plain address of this member, so the handler must not outlive it; the
    // destructor resets the handler before any member is destroyed.
    testing_support::RecordingEventPublisher d_publisher;
    std::shared_ptr<testing_support::RecordingEventPublisher> d_sessionPublisher =
        std::make_shared<testing_support::RecordingEventPublisher>();
    std::shared_ptr<testing_support::SubscriptionManagerLog> d_sessionLog =
        std::make_shared<testing_support::SubscriptionManagerLog>();
    std::unique_ptr<ClusterServiceHandler> d_handler;
    // Guards d_serviceController only, which is written by the constructor and destructor and read
    // by the callbacks.
    std::mutex d_mutex;
    std::shared_ptr<IServiceConnectionController> d_serviceController;
};

TEST(ClusterServiceHandlerSimTest, BothPlatformsListedInPriorityOrderUntilOneStops)
{
    testing_support::runInChild([] {
        testing_support::PlatformSimProcess first({"--lifetime", "30"});
        testing_support::PlatformSimProcess second({"--lifetime", "30"});
        ASSERT_TRUE(first.ok() && second.ok()) << first.error() << second.error();
        // Declared after the simulators and therefore destroyed before them, so the session is
        // taken down while its remaining peers still exist.
        Session session({first.port(), second.port()});
        EXPECT_TRUE(session.routesBecome(k_SERVICE_CODE, {{0}, {1}}))
            << session.routes(k_SERVICE_CODE).size();

        // Stopped only after both routes have been seen; otherwise the {{0}} expected next could
        // be met before the second platform had ever connected.
        second.stop();
        EXPECT_TRUE(session.routesBecome(k_SERVICE_CODE, {{0}}))
            << session.routes(k_SERVICE_CODE).size();
        // Neither simulator announced a cluster instance.
        EXPECT_TRUE(session.d_clusterLog->subscribes().empty());
    });
}

TEST(ClusterServiceHandlerSimTest, ClusterPlatformWithTheServiceIsSubscribedOn)
{
    testing_support::runInChild([] {
        testing_support::PlatformSimProcess plain({"--lifetime", "30"});
        testing_support::PlatformSimProcess cluster(
            {"--lifetime", "30", "--features",
             "CLUSTER_INSTANCE_ID:pop-c\r\nCLUSTER_INFO_SUPPORTED:1\r\n"});
        ASSERT_TRUE(plain.ok() && cluster.ok()) << plain.error() << cluster.error();
        Session session({plain.port(), cluster.port()});
        ASSERT_TRUE(session.routesBecome(k_SERVICE_CODE, {{0}, {1}}));
        // The subscription is awaited separately, since seeing both routes does not prove that it
        // has been made.
        ASSERT_TRUE(testing_support::eventually(
            [&] { return !session.d_clusterLog->subscribes().empty(); }));
        const auto subscribes = session.d_clusterLog->subscribes();
        // One entry in spite of two platforms: the plain one, which was started without the
        // cluster features, gets no subscription. The entry's platform id 1 is the position of the
        // cluster port.
        ASSERT_EQ(1u, subscribes.size());
        EXPECT_EQ(1, subscribes[0].d_context.platformId());
        EXPECT_EQ("//kvr/apiclstr/cluster_update", subscribes[0].d_topic);
        EXPECT_EQ(CorrelationId::e_AUTOGEN, subscribes[0].d_id.valueType());
    });
}

TEST(ClusterServiceHandlerSimTest, ErrorCommTakesTheConnectionOutOfTheRoutesOfItsCodeOnly)
{
    // Built in the parent, so a Python failure ends the test before a child process or simulator
    // is started.
    const std::string hex = errorCommHex(k_SERVICE_CODE, 0);
    ASSERT_FALSE(hex.empty());
    testing_support::runInChild([&hex] {
        testing_support::PlatformSimProcess plain({"--lifetime", "30"});
        testing_support::PlatformSimProcess second(
            {"--lifetime", "30", "--at", "session=send:" + hex});
        ASSERT_TRUE(plain.ok() && second.ok()) << plain.error() << second.error();
        Session session({plain.port(), second.port()});
        // Checked first for a reason: it proves that both connections are up, so the missing
        // second route for code 7 below is the work of the ERRORCOMM and not of a late connection.
        EXPECT_TRUE(session.routesBecome(k_OTHER_SERVICE_CODE, {{0}, {1}}));
        EXPECT_TRUE(session.routesBecome(k_SERVICE_CODE, {{0}}))
            << session.routes(k_SERVICE_CODE).size();
        ASSERT_TRUE(testing_support::eventually([&] { return !session.serviceCalls().empty(); }));
        // The session's subscription manager heard of the service going down
        // on the second platform's connection first (a failover may follow).
        const std::string first = session.serviceCalls().front();
        // `rfind` with position 0 tests for a prefix. The connection number after "[1/" is left
        // open because it is not fixed by the test; "serviceDown [1/5] 7" would pass both checks.
        EXPECT_EQ(0u, first.rfind("serviceDown [1/", 0)) << first;
        EXPECT_EQ(" 7", first.substr(first.size() - 2)) << first;
    });
}

}  // namespace
}  // namespace qvlink::clusterServiceHandlerSimTest
