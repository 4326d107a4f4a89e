// The request probe strategy over real platform connections to two
// simulators: the service connection controller made by the default
// factory, wired as the session wires it, sends the strategy's echo request
// on the wire and hands the simulator's echo response back to it.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "src/events/apitimereventscheduler.h"
#include "src/events/eventdispatcherimpl.h"
#include "src/platform/authorizationlayerimpl.h"
#include "src/platform/platformcontroller.h"
#include "src/platform/platformproxyimpl.h"
#include "src/platform/routingdomainmanager.h"
#include "src/platform/serviceavailabilitymapimpl.h"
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

namespace qvlink::requestProbeStrategySimTest {
namespace {

// This one code ties the fakes together: the provider has a request waiting for it, the service
// manager maps it to a service, the test registers it and reports it down, and the recorded echo
// must carry it.
constexpr std::uint32_t k_PROBED_CODE = 90;

// A request of the probed code always waits (without an identity); the
// codes failed over are recorded.
class WaitingProvider : public testing_support::StubRequestProvider {
  public:
    // True means that a request of this code is waiting, and the reset identity says that it has
    // none. Other codes return false and leave the identity untouched.
    bool findOutstandingRequestIdentity(Identity* identity, std::uint32_t serviceCode) override
    {
        if (serviceCode != k_PROBED_CODE) {
            return false;
        }
        identity->reset();
        return true;
    }

    void failover(std::uint32_t serviceCode) override
    {
        // The failover may come from a session thread while the test polls failovers() from its
        // own, hence the lock in both.
        std::lock_guard<std::mutex> guard(d_mutex);
        d_failovers.push_back(serviceCode);
    }

    std::vector<std::uint32_t> failovers() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_failovers;
    }

  private:
    mutable std::mutex d_mutex;
    std::vector<std::uint32_t> d_failovers;
};

// One service, "//fake/probed" (service id 5), whose operation "Get" uses
// the probed code: a ServiceDown of that code reaches the strategy.
class ProbedServiceManager : public ServiceManager {
  public:
    // d_service already exists here, although it is declared at the end of the class: member
    // initializers run before the constructor's body.
    ProbedServiceManager() { d_service->addOperation("Get", int(k_PROBED_CODE)); }

    std::shared_ptr<ServiceImpl> findServiceById(int serviceCode) override
    {
        return uses(serviceCode) ? d_service : nullptr;
    }

    std::vector<std::shared_ptr<ServiceImpl>> findServicesById(int serviceCode) override
    {
        if (uses(serviceCode)) {
            return {d_service};
        }
        return {};
    }

  private:
    // Callers may pass either the service's id, 5, or the code of its operation, 90; both lead to
    // the same service.
    bool uses(int serviceCode) const
    {
        return serviceCode == 5 || serviceCode == int(k_PROBED_CODE);
    }

    std::shared_ptr<ServiceImpl> d_service = std::make_shared<ServiceImpl>("//fake/probed", 5);
};

// The platform side of a session over the simulators' ports and the
// service connection controller of the default factory; connection status
// goes to the controller.
class Platforms {
  public:
    // Builds from the bottom up: the scheduler and dispatcher run first, then come the proxy and
    // the platform controller, and the service controller exists before connecting starts. The
    // order of the ports matters, as the test expects the first to get platform id 0 and the
    // second 1.
    explicit Platforms(const std::vector<int>& ports)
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
        // The message callback drops whatever it is given; the test judges by the connection view,
        // the published events and the simulators' records.
        EXPECT_EQ(0, factory.create(
                         &d_proxy, PlatformProxySettings(), addresses,
                         [](const api::MessageProlog&, const foundation::Blob&,
                            const ConnectionContext&) {},
                         std::make_shared<foundation::PooledBlobBufferFactory>(4096), d_scheduler,
                         7, nullptr, nullptr));
        d_controller = std::make_shared<PlatformController>(
            d_proxy, d_scheduler, d_dispatcher, std::make_shared<PointOfPresenceIdList>(),
            std::make_shared<PointOfPresenceIdMap>(), static_cast<int>(ports.size()),
            foundation::TimeInterval(5, 0), foundation::TimeInterval(600, 0), true,
            KeepAliveSettings(), 3, 7);
        auto routing = std::make_shared<RoutingDomainManager>(3, true, 0u);

        // The view, the request provider and the publisher are kept as members because the test
        // reads the results from them. The remaining fakes live through the controller's arguments
        // alone.
        ServiceConnectionControllerArgs args;
        args.d_connectionView = d_view;
        args.d_requestProvider = d_requests;
        args.d_subscriptionManager = std::make_shared<testing_support::RecordingSubscriptionManager>(
            std::make_shared<testing_support::SubscriptionManagerLog>());
        args.d_platformProxy = d_proxy;
        args.d_timerScheduler = d_scheduler;
        args.d_serviceManager = std::make_shared<ProbedServiceManager>();
        args.d_eventPublisher = d_publisher;
        args.d_adminMessageFactory = std::make_shared<testing_support::FakeAdminMessageFactory>();
        args.d_availabilityMap = std::make_shared<ServiceAvailabilityMapImpl>(
            std::make_shared<AuthorizationLayerImpl>(routing, 7), 7);
        args.d_sessionInstance = 7;
        {
            // Assigned under the mutex because status callbacks read this pointer through
            // serviceController().
            std::lock_guard<std::mutex> guard(d_mutex);
            d_serviceController = ServiceConnectionControllerFactory().create(args);
        }
        EXPECT_NE(nullptr, d_serviceController);

        // Set before start(), so the first connection to come up is not missed. onStatus() ignores
        // a status that finds no service controller, which is why that one was created earlier
        // still.
        d_controller->setConnectionStatusCallback(
            [this](IPlatformController::ConnectionStatus status, const ConnectionContext& context) {
                onStatus(status, context);
            });
        EXPECT_EQ(0, d_controller->start([](int, const ConnectionContext&) { return 0; }));
    }

    // Takes things down in the reverse order of their use: connections stop first, then the
    // service controller goes, then the platform controller and the proxy. The scheduler and
    // dispatcher they were given stop last.
    ~Platforms()
    {
        d_controller->stop(false);
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_serviceController.reset();
        }
        d_controller.reset();
        d_proxy.reset();
        d_scheduler->stop();
        d_dispatcher->stop();
    }

    // The contexts of the connections up, by platform id.
    std::map<int, ConnectionContext> upConnections() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_up;
    }

    // Returns a copy of the pointer, which keeps the controller alive for the caller even if the
    // destructor resets the member meanwhile.
    std::shared_ptr<IServiceConnectionController> serviceController() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_serviceController;
    }

    // The connection the view names for `serviceCode`, if any.
    std::optional<ConnectionContext> connectionOf(std::uint32_t serviceCode) const
    {
        // The view fills this in through the pointer; a result other than 0 means that it names no
        // connection for the code, and the value is then ignored.
        ConnectionContext context = ConnectionContext::invalidContext();
        if (d_view->connectionForServiceCode(&context, serviceCode) != 0) {
            return std::nullopt;
        }
        return context;
    }

    std::shared_ptr<WaitingProvider> d_requests = std::make_shared<WaitingProvider>();
    std::shared_ptr<testing_support::RecordingEventPublisher> d_publisher =
        std::make_shared<testing_support::RecordingEventPublisher>();

  private:
    // The connection is listed once the controller has heard of it.
    void onStatus(IPlatformController::ConnectionStatus status, const ConnectionContext& context)
    {
        // The mutex is released again before the controller is called, and taken anew just for the
        // map, so the controller's work does not run under this lock.
        const std::shared_ptr<IServiceConnectionController> controller = serviceController();
        if (!controller) {
            return;
        }
        if (status == IPlatformController::CONNECTION_UP) {
            controller->connectionUp(context);
            std::lock_guard<std::mutex> guard(d_mutex);
            // Comes after connectionUp(), so a test that sees two entries here knows that the
            // controller has both connections and can register codes. A platform that comes up
            // again replaces its former context.
            d_up.insert_or_assign(context.platformId(), context);
        }
        else if (status == IPlatformController::CONNECTION_DOWN) {
            controller->connectionDown(context);
            std::lock_guard<std::mutex> guard(d_mutex);
            d_up.erase(context.platformId());
        }
    }

    std::shared_ptr<ApiTimerEventScheduler> d_scheduler =
        std::make_shared<ApiTimerEventScheduler>();
    std::shared_ptr<EventDispatcherImpl> d_dispatcher =
        std::make_shared<EventDispatcherImpl>(nullptr, 2);
    std::shared_ptr<PlatformProxy> d_proxy;
    std::shared_ptr<PlatformController> d_controller;
    std::shared_ptr<ServiceConnectionViewImpl> d_view =
        std::make_shared<ServiceConnectionViewImpl>();
    // Guards d_up and d_serviceController, which status callbacks and the test use from different
    // threads.
    mutable std::mutex d_mutex;
    std::map<int, ConnectionContext> d_up;
    std::shared_ptr<IServiceConnectionController> d_serviceController;
};

// The prologs of the session messages a simulator recorded, as Python's
// `struct` reads them: one line "<type> <service code> <packet bytes>
// <prolog bytes> <padding> <payload bytes>" per message.
std::string recordedMessages(const std::string& recordPath)
{
    // Reading the bytes with Python checks the wire format independently of the library's own
    // decoder. The format is big-endian without gaps: 1+1+2+4+2+1+1+4 bytes make the 16 taken from
    // the image. The prolog length is counted in words of 4 bytes, and the padding is the top two
    // bits of its byte. The path is pasted in unescaped, so it must not contain a quote or
    // backslash.
    const std::string script =
        "import struct\n"
        "for line in open('" + recordPath + "'):\n"
        "    words = line.split()\n"
        "    if not words or words[0] != 'message':\n"
        "        continue\n"
        "    fields = dict(word.split('=', 1) for word in words[1:])\n"
        "    image = bytes.fromhex(fields['prolog'])\n"
        "    (major, minor, kind, packet, words32, context, header,\n"
        "     code) = struct.unpack('>BBHIHBBI', image[:16])\n"
        "    print(kind, code, packet, words32 * 4, context >> 6, fields['payload'])\n";
    return testing_support::runPython(script);
}

// The echo requests among the recorded messages: each must be a bare
// prolog of type 1247 for the probed code, without payload or padding.
int countEchoes(const std::string& recordPath)
{
    const std::string messages = recordedMessages(recordPath);
    std::istringstream lines(messages);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        int type = 0;
        std::uint32_t code = 0;
        int packet = 0;
        int prolog = 0;
        // Fields that a shortened line does not supply keep their starting value; -1 makes the
        // checks for zero padding and payload fail in that case instead of passing.
        int padding = -1;
        int payload = -1;
        fields >> type >> code >> packet >> prolog >> padding >> payload;
        if (type != 1247) {
            // Other session messages are expected in the record and are not counted.
            continue;
        }
        ++count;
        EXPECT_EQ(k_PROBED_CODE, code) << line;
        // A packet as long as its prolog has nothing after it.
        EXPECT_EQ(prolog, packet) << line;
        EXPECT_EQ(0, padding) << line;
        EXPECT_EQ(0, payload) << line;
    }
    return count;
}

// A temporary file, removed with the object.
class TemporaryFile {
  public:
    // mkstemp() creates the file and opens it. Only the name is needed, since the simulator is
    // given the path, so the descriptor is closed at once. If creation fails the path stays empty,
    // which the test checks before it goes on.
    TemporaryFile()
    {
        // An array and not a pointer to a literal, because mkstemp() writes the chosen name over
        // the X characters.
        char path[] = "/tmp/qv_probe_record_XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd >= 0) {
            ::close(fd);
            d_path = path;
        }
    }
    ~TemporaryFile()
    {
        if (!d_path.empty()) {
            std::remove(d_path.c_str());
        }
    }
    // A copy would remove the same file a second time, possibly while the other object still needs
    // it.
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return d_path; }

  private:
    std::string d_path;
};

TEST(RequestProbeStrategySimTest, ServiceDownSendsAnEchoToTheOtherPlatformWhoseAnswerMovesTheCode)
{
    testing_support::runInChild([] {
        // The files are declared before the simulators and so are removed after them.
        const TemporaryFile firstRecord;
        const TemporaryFile secondRecord;
        ASSERT_FALSE(firstRecord.path().empty() || secondRecord.path().empty());
        testing_support::PlatformSimProcess one(
            {"--lifetime", "30", "--record", firstRecord.path()});
        testing_support::PlatformSimProcess two(
            {"--lifetime", "30", "--record", secondRecord.path()});
        ASSERT_TRUE(one.ok() && two.ok()) << one.error() << two.error();
        {
            // The inner scope ends the session side before the simulators are stopped and their
            // records read.
            Platforms platforms({one.port(), two.port()});
            // Connections come up asynchronously, so the test waits for both; registering the code
            // earlier could find just one platform.
            ASSERT_TRUE(testing_support::eventually(
                [&] { return platforms.upConnections().size() == 2; }));
            const std::map<int, ConnectionContext> up = platforms.upConnections();
            const ConnectionContext onFirst = up.at(0);
            const ConnectionContext onSecond = up.at(1);

            // Registered while both are up: the code goes to the first.
            const std::uint32_t codes[] = {k_PROBED_CODE};
            platforms.serviceController()->addServiceCodes(codes);
            // If the view names no connection, value_or() gives the second one, which differs from
            // the first and fails the check.
            ASSERT_EQ(onFirst, platforms.connectionOf(k_PROBED_CODE).value_or(onSecond));

            // Reports the code down on the platform that holds it, while the connection itself
            // stays up. The strategy then has to probe the other platform.
            platforms.serviceController()->serviceDown(onFirst, int(k_PROBED_CODE));
            // The code moves after the echo went out and its answer came back over a real
            // connection, so the result is awaited and not checked at once.
            EXPECT_TRUE(testing_support::eventually(
                [&] { return platforms.connectionOf(k_PROBED_CODE) == onSecond; }));
            // Compares the whole list: the waiting requests must be failed over for this code and
            // just once.
            EXPECT_TRUE(testing_support::eventually([&] {
                return platforms.d_requests->failovers() ==
                       std::vector<std::uint32_t>{k_PROBED_CODE};
            }));
            // ServiceDown on the first, then ServiceUp on the second.
            EXPECT_TRUE(testing_support::eventually(
                [&] { return platforms.d_publisher->events().size() == 2; }));
        }
        // Both simulators are stopped before their records are read, so nothing is still being
        // written.
        one.stop();
        two.stop();

        // Only the second platform was sent an echo.
        EXPECT_EQ(1, countEchoes(secondRecord.path()));
        // The platform that was reported down must not be probed, and its record has to be free of
        // echoes for the whole run.
        EXPECT_EQ(0, countEchoes(firstRecord.path()));
    });
}

}  // namespace
}  // namespace qvlink::requestProbeStrategySimTest
