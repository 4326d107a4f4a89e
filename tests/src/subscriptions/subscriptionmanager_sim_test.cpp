// The subscription manager of a whole session over the platform simulator,
// with subscriptions placed by the test: a cancelled stream closed by
// desubscription on a plain connection and by a close request on a routed
// one, a resolve-and-route batch parked while the routed simulator is away
// and sent when it is back, and the streams of a dropped plain connection
// reported deactivated. What the simulator read is taken from its records
// through Python's json.

#include <signal.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/name.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/simpleevent.h"
#include "src/events/eventhandlerimpl.h"
#include "src/events/eventimpl.h"
#include "src/platform/platformproxy.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanagerimpl.h"
#include "src/session/sessionimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/platformsim/platformsimprocess.h"
#include "testing/threadfixtures.h"

#ifndef QV_TESTING_DIR
#error "QV_TESTING_DIR names the testing folder"
#endif

namespace qvlink::subscriptionManagerSimTest {

const char* const k_ROUTED_FEATURES = "CLUSTER_INSTANCE_ID:P2\r\n";

SessionParametersImpl optionsFor(int port)
{
    SessionParametersImpl options;
    EXPECT_EQ(0, options.setServerAddress("127.0.0.1", port, 0));
    EXPECT_EQ(0, options.setConnectTimeout(25000));
    options.setNumStartAttempts(1);
    options.setAutoRestartOnDisconnection(true);
    return options;
}

// The type of every status message delivered, with its "reason" text when
// it has one as a plain value.
class StatusHandler : public EventHandlerImpl {
  public:
    void processEvent(const std::shared_ptr<EventImpl>& event) override
    {
        const std::shared_ptr<MessageIteratorImpl> iterator = event->createMessageIterator();
        while (const std::shared_ptr<MessageImpl> message = iterator->next()) {
            std::string line = message->messageType().string();
            FieldImpl* reason = nullptr;
            const char* text = nullptr;
            std::size_t length = 0;
            if (message->fieldImpl() &&
                message->fieldImpl()->findExistingElement(&reason, Name("reason")) == 0 &&
                reason && reason->getValueAsString(&text, &length, 0) == 0) {
                line += " " + std::string(text, length);
            }
            std::lock_guard<std::mutex> guard(d_mutex);
            d_lines.push_back(line);
        }
    }

    bool saw(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        for (const std::string& seen : d_lines) {
            if (seen == line) {
                return true;
            }
        }
        return false;
    }

  private:
    std::mutex d_mutex;
    std::vector<std::string> d_lines;
};

// What Python prints of the JSON file at `path` for `expression` (of the
// loaded value `r`), without the final line feed.
std::string fromRecord(const std::string& path, const std::string& expression)
{
    std::string output;
    if (!testing_support::runPython("import json\n"
                                    "r = json.load(open('" + path + "'))\n"
                                    "print(json.dumps(" + expression +
                                        ", separators=(',', ':')))\n",
                                    &output)) {
        return "<python failed: " + output + ">";
    }
    while (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    return output;
}

// The per-client stream record, and the entries of the desubscriptions of
// the routable record.
std::string streamClients(const std::string& path)
{
    return fromRecord(path, "r['clients']");
}

std::string desubscriptions(const std::string& path)
{
    return fromRecord(path, "[q['entries'] for q in r['requests'] if q['type'] == 1210]");
}

std::shared_ptr<SubscriptionManager> managerOf(SessionImpl& session)
{
    return std::dynamic_pointer_cast<SubscriptionManager>(session.subscriptionManager());
}

// A SUBSCRIBED subscription of id 1 whose one announced data set is the
// stream of handle 5 on `connection`, registered for tick delivery.
std::shared_ptr<SubscriptionInfo> placeSubscribed(SubscriptionManager& manager,
                                                  const ConnectionContext& connection)
{
    auto request = std::make_shared<SubscriptionRequestInfo>();
    request->d_topic = std::make_shared<const std::string>("//ns/svc/t1");
    auto subscription =
        std::make_shared<SubscriptionInfo>(request, CorrelationId(1), nullptr, false, nullptr);
    subscription->d_state = SubscriptionInfo::e_SUBSCRIBED;
    const std::shared_ptr<DataSetInfo> dataSet = subscription->addDataSet(
        std::make_shared<ServiceImpl>("//ns/svc", 5), "u", connection, 5, 50);
    dataSet->d_activationState = 0;
    manager.subscriptionCorrelation()->add(CorrelationId(1), subscription);
    SubscriptionManager::Actions actions;
    manager.activateDataSets(&actions, subscription, {dataSet}, RequestGuid());
    for (const auto& action : actions) {
        action();
    }
    return subscription;
}

TEST(SubscriptionManagerSimTest, CancellingClosesTheStreamByDesubscriptionOrCloseRequest)
{
    struct Case {
        const char* d_name;
        bool d_routed;
        const char* d_desubscriptions;
        const char* d_streams;
    };
    const Case cases[] = {
        {"plain", false, "[[5]]", "[{\"closes\":[],\"routers\":[]}]"},
        {"routed", true, "[]", "[{\"closes\":[[5]],\"routers\":[]}]"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.d_name);
        testing_support::runInChild([&row] {
            testing_support::TemporaryDirectory scratch;
            const std::string routable = scratch.file("routable.json");
            const std::string streams = scratch.file("streams.json");
            std::vector<std::string> arguments = {"--lifetime",        "40",
                                                  "--routable-record", routable,
                                                  "--stream-record",   streams};
            if (row.d_routed) {
                arguments.insert(arguments.end(), {"--features", k_ROUTED_FEATURES});
            }
            testing_support::PlatformSimProcess sim(arguments);
            ASSERT_TRUE(sim.ok()) << sim.error();
            SessionImpl session(optionsFor(sim.port()), nullptr, nullptr);
            ASSERT_EQ(0, session.start(false));
            const std::shared_ptr<SubscriptionManager> manager = managerOf(session);
            ASSERT_NE(nullptr, manager);
            const ConnectionContext connection = session.platformProxy()->connectionContext(0);
            ASSERT_EQ(row.d_routed, manager->hasPointOfPresence(connection));

            placeSubscribed(*manager, connection);
            manager->cancelSubscription({CorrelationId(1)});
            EXPECT_EQ(nullptr, manager->findSubscription(CorrelationId(1)));
            std::string recorded;
            EXPECT_TRUE(testing_support::eventually([&] {
                recorded = row.d_routed ? streamClients(streams) : desubscriptions(routable);
                return recorded == (row.d_routed ? row.d_streams : row.d_desubscriptions);
            })) << recorded;
            EXPECT_EQ(0, session.stop(false));
            EXPECT_EQ(row.d_desubscriptions, desubscriptions(routable));
            EXPECT_EQ(row.d_streams, streamClients(streams));
        });
    }
}

TEST(SubscriptionManagerSimTest, AResolveAndRouteParkedWhileTheRouterIsAwayGoesOutWhenItIsBack)
{
    testing_support::runInChild([] {
        testing_support::TemporaryDirectory scratch;
        const std::string streams = scratch.file("streams.json");
        testing_support::PlatformSimProcess sim(
            {"--lifetime", "60", "--clients", "2", "--features", k_ROUTED_FEATURES,
             "--definitions", std::string(QV_TESTING_DIR) + "/servicedefinitions",
             "--stream-record", streams});
        ASSERT_TRUE(sim.ok()) << sim.error();
        SessionImpl session(optionsFor(sim.port()), nullptr, nullptr);
        ASSERT_EQ(0, session.start(false));
        ASSERT_EQ(0, session.openService("//zelqor/mktdata"));
        const std::shared_ptr<SubscriptionManager> manager = managerOf(session);
        ASSERT_NE(nullptr, manager);
        const std::shared_ptr<PlatformProxy> proxy = session.platformProxy();
        const ConnectionContext first = proxy->connectionContext(0);
        ASSERT_TRUE(manager->hasPointOfPresence(first));

        auto request = std::make_shared<SubscriptionRequestInfo>();
        const std::string topic = "//zelqor/mktdata/ticker/QV1";
        request->d_topic = std::make_shared<const std::string>(topic);
        auto subscription =
            std::make_shared<SubscriptionInfo>(request, CorrelationId(1), nullptr, false, nullptr);
        manager->subscriptionCorrelation()->add(CorrelationId(1), subscription);
        // A batch whose handles the endpoint selector does not know is
        // parked. (While an unclustered router is away the selector knows no
        // endpoint at all and the batch would fail, so it is parked first and
        // the router taken away after: the parked work waits for the next
        // connection up either way, and no timing decides the outcome.)
        const std::uint64_t unknownHandles = (std::uint64_t(0x7ffffff0) << 32) | 0x7ffffff0;
        const auto failures = manager->createStatusEventList(3);
        manager->sendResolveAndRouteRequests(
            {{topic, subscription}}, nullptr, "", SubscriptionManager::e_SUBSCRIBE,
            session.serviceManager()->service("//zelqor/mktdata"), unknownHandles, failures);
        const ConnectionContext parked(-2, 0);
        ASSERT_EQ(1, manager->numPendingRequests(parked));
        EXPECT_TRUE(failures->messages().empty());
        EXPECT_EQ("0", fromRecord(streams, "sum(len(c['routers']) for c in r['clients'])"));

        // Away, then back: sent as a resolve-and-route naming the router, on
        // the second connection.
        ASSERT_EQ(0, ::kill(sim.pid(), SIGUSR2));
        std::string recorded;
        EXPECT_TRUE(testing_support::eventually([&] {
            recorded = streamClients(streams);
            return recorded ==
                   "[{\"closes\":[],\"routers\":[]},{\"closes\":[],\"routers\":[[\"P2\"]]}]";
        })) << recorded;
        EXPECT_EQ(0, manager->numPendingRequests(parked));
        EXPECT_EQ(SubscriptionInfo::e_PENDING, subscription->d_state);
        EXPECT_EQ(0, session.stop(false));
    });
}

TEST(SubscriptionManagerSimTest, ADroppedPlainConnectionDeactivatesItsStreams)
{
    testing_support::runInChild([] {
        testing_support::PlatformSimProcess sim({"--lifetime", "40"});
        ASSERT_TRUE(sim.ok()) << sim.error();
        const auto handler = std::make_shared<StatusHandler>();
        SessionImpl session(optionsFor(sim.port()), handler, nullptr);
        ASSERT_EQ(0, session.start(false));
        const std::shared_ptr<SubscriptionManager> manager = managerOf(session);
        ASSERT_NE(nullptr, manager);
        const ConnectionContext connection = session.platformProxy()->connectionContext(0);
        const std::shared_ptr<SubscriptionInfo> subscription =
            placeSubscribed(*manager, connection);

        ASSERT_EQ(0, ::kill(sim.pid(), SIGUSR2));
        EXPECT_TRUE(testing_support::eventually([&] {
            return handler->saw("SubscriptionStreamsDeactivated Subscription failover");
        }));
        // Not ended: it waits for failover.
        EXPECT_EQ(SubscriptionInfo::e_SUBSCRIBED, subscription->d_state);
        EXPECT_EQ(subscription, manager->findSubscription(CorrelationId(1)));
        EXPECT_EQ(0, session.stop(false));
    });
}

}  // namespace qvlink::subscriptionManagerSimTest
