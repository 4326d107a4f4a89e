// The platform controller and proxy over real connections to the platform
// simulator.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/logging/severity.h"
#include "src/events/eventdispatcherimpl.h"
#include "src/platform/platformcontroller.h"
#include "src/platform/platformproxyimpl.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "testing/platformsim/platformsimprocess.h"
#include "testing/threadfixtures.h"

namespace qvlink::platformControlSimTest {
namespace {

// A session's platform side over the simulators' ports: the proxy from the
// default factory and a controller (restart on, 3 attempts, a reconnection
// interval long enough that no timed retry runs during a test).
class Platforms {
  public:
    // Builds the whole stack in dependency order: the scheduler and the dispatcher run before the
    // proxy and the controller are given them. Both callbacks registered here capture this and run
    // on other threads, so the object must stay at its address and outlive the controller's run.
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
        // The 5000 is the connect time-out in milliseconds. The 7 passed to the factory below and
        // to the controller later is the instance number that ends their log categories; the test
        // that searches for "{7}" depends on it.
        PlatformProxyImplDefaultFactory factory(5000);
        EXPECT_EQ(0, factory.create(&d_proxy, PlatformProxySettings(), addresses,
                                    [](const api::MessageProlog&, const foundation::Blob&,
                                       const ConnectionContext&) {},
                                    std::make_shared<foundation::PooledBlobBufferFactory>(4096),
                                    d_scheduler, 7, nullptr, nullptr));
        d_controller = std::make_shared<PlatformController>(
            d_proxy, d_scheduler, d_dispatcher, std::make_shared<PointOfPresenceIdList>(),
            std::make_shared<PointOfPresenceIdMap>(), static_cast<int>(ports.size()),
            foundation::TimeInterval(5, 0), foundation::TimeInterval(600, 0), true,
            KeepAliveSettings(), 3, 7);
        // The status callback is set before start(), so the first CONNECTION_UP cannot slip by
        // unrecorded.
        d_controller->setConnectionStatusCallback(
            [this](IPlatformController::ConnectionStatus status, const ConnectionContext&) {
                std::lock_guard<std::mutex> guard(d_mutex);
                d_statuses.push_back(status);
            });
        // Results are appended, not overwritten, so a test can tell one start report from two. An
        // empty vector means that nothing was reported yet.
        EXPECT_EQ(0, d_controller->start([this](int code, const ConnectionContext& context) {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_setups.emplace_back(code, context);
            return 0;
        }));
    }

    // The controller is stopped while the scheduler and the dispatcher still run, then released
    // before the proxy it was built on. The two services stop last, when neither of their users is
    // held here any longer.
    ~Platforms()
    {
        d_controller->stop(false);
        d_controller.reset();
        d_proxy.reset();
        d_scheduler->stop();
        d_dispatcher->stop();
    }

    // Polls until a first start report is there and returns a copy. When the patience of the poll
    // runs out the result is empty, so callers must assert the size before they index it.
    std::vector<std::pair<int, ConnectionContext>> waitForSetup()
    {
        testing_support::eventually([this] {
            std::lock_guard<std::mutex> guard(d_mutex);
            return !d_setups.empty();
        });
        // The predicate's lock ended with its last call, so the copy needs a lock of its own.
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_setups;
    }

    // Compares the whole history, not its last entry: with {UP, DOWN, UP} expected, {UP, DOWN}
    // keeps the poll waiting, while {UP, UP} can no longer match and the call fails at the end of
    // the patience.
    bool sawStatuses(const std::vector<int>& expected)
    {
        return testing_support::eventually([&] {
            std::lock_guard<std::mutex> guard(d_mutex);
            return d_statuses == expected;
        });
    }

    std::vector<int> statuses()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_statuses;
    }

    std::shared_ptr<ApiTimerEventScheduler> d_scheduler = std::make_shared<ApiTimerEventScheduler>();
    std::shared_ptr<EventDispatcherImpl> d_dispatcher = std::make_shared<EventDispatcherImpl>(nullptr, 1);
    std::shared_ptr<PlatformProxy> d_proxy;
    std::shared_ptr<PlatformController> d_controller;
    // Guards d_setups and d_statuses, which the callbacks fill while the test thread reads them.
    std::mutex d_mutex;
    std::vector<std::pair<int, ConnectionContext>> d_setups;
    std::vector<int> d_statuses;
};

TEST(PlatformControlSimTest, DisconnectFailsTheRequestAndRestarts)
{
    testing_support::runInChild([] {
        // The simulator serves a second client: the restart that follows
        // the DISCONNECT at once meets a live server whatever the timing.
        // (With one client, whether the restart failed depended on the
        // simulator's listener still taking connections in its last
        // moments, and on no other process taking the freed port.)
        testing_support::PlatformSimProcess sim({"--lifetime", "30", "--clients", "2", "--request",
                                                 "1=hold", "--disconnect-after", "1"});
        ASSERT_TRUE(sim.ok()) << sim.error();
        Platforms platforms({sim.port()});
        const auto setups = platforms.waitForSetup();
        // Asserted before setups[0] is read, since a start that timed out leaves the vector empty.
        ASSERT_EQ(1u, setups.size());
        ASSERT_EQ(0, setups[0].first);
        const ConnectionContext context = setups[0].second;

        std::mutex mutex;
        std::vector<std::string> results;
        api::MessageProlog prolog(1207, 77);
        unsigned int contextId = 0;
        // The request is sent on the context that the start reported. The callback compares the id
        // it is given with contextId, which sendRequest fills in through the pointer.
        ASSERT_EQ(0, platforms.d_proxy->sendRequest(
                         &prolog, foundation::Blob(), nullptr,
                         [&](RequestResult::Type result, const api::MessageProlog&,
                             const foundation::Blob&, unsigned int id,
                             const ConnectionContext& resultContext, const RequestGuid*) {
                             // One string holds the three facts to check: the numeric result, 1 or
                             // 0 for a matching id, and the context's description. "3 1 ..." is
                             // thus IO_ERROR for this very request, and the vector's size shows
                             // that it failed once.
                             std::lock_guard<std::mutex> guard(mutex);
                             results.push_back(std::to_string(result) + " " +
                                               std::to_string(id == contextId) + " " +
                                               std::string(resultContext.description()));
                         },
                         &contextId, context));
        // The DISCONNECT ends the connection: the held request fails with
        // IO_ERROR, the connection is reported down and restarted at once,
        // on a new context.
        EXPECT_TRUE(platforms.sawStatuses({IPlatformController::CONNECTION_UP,
                                           IPlatformController::CONNECTION_DOWN,
                                           IPlatformController::CONNECTION_UP}))
            << platforms.statuses().size();
        // There is no wait of its own for the result: the failure must have reached the callback
        // by the time the second CONNECTION_UP is seen.
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_EQ((std::vector<std::string>{"3 1 " + std::string(context.description())}), results);
        // Platform 0 is the same as before, but the restart gave it another context, so the one
        // held from the first run no longer names the live connection.
        EXPECT_NE(context, platforms.d_proxy->connectionContext(0));
    });
}

TEST(PlatformControlSimTest, SamePointOfPresenceKeepsOneConnection)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        // Both simulators get the same arguments and so announce the same id; this is what makes
        // the second connection redundant.
        const std::vector<std::string> arguments = {"--lifetime", "30", "--features",
                                                    "CLUSTER_INSTANCE_ID:pop-1\r\n"};
        testing_support::PlatformSimProcess first(arguments);
        testing_support::PlatformSimProcess second(arguments);
        ASSERT_TRUE(first.ok() && second.ok()) << first.error() << second.error();
        Platforms platforms({first.port(), second.port()});
        const auto setups = platforms.waitForSetup();
        // Two platforms are started, yet the owner hears of one start, not one per connection.
        ASSERT_EQ(1u, setups.size());
        EXPECT_EQ(0, setups[0].first);

        std::vector<std::string> dropped;
        ASSERT_TRUE(testing_support::eventually([&] {
            // The search fixes the category, the severity and the start of the text. The platform
            // numbers are left open because either connection can be the later one.
            dropped = capture.observer().find("qvlink.session.platformcontroller.{7}",
                                              foundation::Severity::e_INFO,
                                              "Dropping connection to platform ");
            return !dropped.empty();
        }));
        ASSERT_EQ(1u, dropped.size());
        // Decides from the message which connection came second. Text that fits neither order
        // falls through to 0, and the full comparison that follows then fails and shows it. With
        // later at 0 the expected text names platform 0 as dropped and platform 1 as kept.
        const int later = dropped[0] == "Dropping connection to platform 1 with same point of "
                                        "presence id (pop-1) as platform 0"
                              ? 1
                              : 0;
        EXPECT_EQ("Dropping connection to platform " + std::to_string(later) +
                      " with same point of presence id (pop-1) as platform " +
                      std::to_string(1 - later),
                  dropped[0]);
        // The later connection is closed, so its simulator ends; the start
        // was made on the one kept.
        EXPECT_TRUE((later == 0 ? first : second).waitForExit(std::chrono::seconds(20)));
        EXPECT_EQ(1 - later, setups[0].second.platformId());
        int numPlatforms = 0;
        // Dropping a connection does not remove its platform: one is connected, but the proxy
        // still counts two.
        EXPECT_EQ(1, platforms.d_proxy->numConnected(&numPlatforms));
        EXPECT_EQ(2, numPlatforms);
        // The shared id list holds the id once, although two servers announced it.
        const auto ids = platforms.d_controller->pointOfPresenceIdList()->ids();
        ASSERT_EQ(1u, ids->size());
        EXPECT_EQ("pop-1", ids->front().d_id);
    });
}

}  // namespace
}  // namespace qvlink::platformControlSimTest
