// Stream-control messages of the platform simulator reaching a whole
// session's subscription manager: a routed stream opened on the
// simulator's point of presence and then lost (SubscriptionLost in BER:
// the subscription ends with the simulator's reason and its stream is
// closed), or asked to take another route without a suggestion
// (UpdateStreams in XML: a route request of the stream goes out and the
// subscription keeps its stream), and a stream moved from one routed
// simulator to another by UpdateStreams, then lost there or ticking there
// under the subscription's correlation id and client stream id. The route,
// resolve-and-route and open requests the simulators read are judged by
// openssl asn1parse. A routed simulator's ERRORCOMM reporting the
// service's code down, then up, deactivates the stream and activates it
// again; a plain simulator's ERRORCOMM reporting the code down moves a
// direct subscription to the other plain simulator, where its stream keeps
// its client stream id and ticks under its correlation id. What the
// simulators read is taken from their records through Python's json.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <utility>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/name.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventhandlerimpl.h"
#include "src/events/eventimpl.h"
#include "src/platform/platformproxy.h"
#include "src/session/sessionimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/platformsim/platformsimprocess.h"
#include "testing/subscriptionmanagerharness.h"
#include "testing/threadfixtures.h"
#include "tests/src/subscriptions/asn1elements_testutil.h"

#ifndef QV_TESTING_DIR
#error "QV_TESTING_DIR names the testing folder"
#endif

namespace qvlink::subscriptionStreamChangesSimTest {

using asn1ElementsTestUtil::Asn1Element;
using asn1ElementsTestUtil::asn1Elements;
using asn1ElementsTestUtil::payloadsOf;
using testing_support::textAt;

// Every status message delivered, in order.
class MessageKeeper : public EventHandlerImpl {
  public:
    void processEvent(const std::shared_ptr<EventImpl>& event) override
    {
        const std::shared_ptr<MessageIteratorImpl> iterator = event->createMessageIterator();
        while (const std::shared_ptr<MessageImpl> message = iterator->next()) {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_messages.push_back(message);
        }
    }

    std::shared_ptr<MessageImpl> first(const std::string& type)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        for (const std::shared_ptr<MessageImpl>& message : d_messages) {
            if (message->messageType().string() == type) {
                return message;
            }
        }
        return nullptr;
    }

    std::shared_ptr<MessageImpl> last(const std::string& type)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        for (auto message = d_messages.rbegin(); message != d_messages.rend(); ++message) {
            if ((*message)->messageType().string() == type) {
                return *message;
            }
        }
        return nullptr;
    }

    std::vector<std::string> types()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        std::vector<std::string> result;
        for (const std::shared_ptr<MessageImpl>& message : d_messages) {
            result.push_back(message->messageType().string());
        }
        return result;
    }

    // Drops every kept message when it goes; declared after the session,
    // it goes first.
    struct Release {
        MessageKeeper& d_keeper;
        ~Release()
        {
            std::lock_guard<std::mutex> guard(d_keeper.d_mutex);
            d_keeper.d_messages.clear();
        }
    };

  private:
    std::mutex d_mutex;
    std::vector<std::shared_ptr<MessageImpl>> d_messages;
};

using testing_support::fromJsonRecord;

// An unsolicited ERRORCOMM (service code 9, context id 0, option 2049)
// whose service-status list holds one record: `serviceCode` up (status 1)
// or down (0), built by Python's struct, as hexadecimal text; empty when
// Python fails.
std::string errorCommHex(int serviceCode, bool up)
{
    const std::string script =
        "import struct, sys\n"
        "body = struct.pack('>iii', 0, 0, 1) + struct.pack('>ii8x', " +
        std::to_string(serviceCode) + ", " + (up ? "1" : "0") +
        ")\n"
        "option = struct.pack('>HHi', 2049, 2, -2189)\n"
        "words = 5 + 1 + len(option) // 4\n"
        "prolog = struct.pack('>BBHIHBBIBBH', 1, 6, 956, words * 4 + len(body), words,"
        " 1, 5, 9, 0, 0, 0)\n"
        "sys.stdout.write((prolog + bytes(4) + option + body).hex())\n";
    std::string hex;
    return testing_support::runPython(script, &hex) ? hex : std::string();
}

TEST(SubscriptionStreamChangesSimTest, ALostOrReroutedStreamOfTheSimulator)
{
    const std::string topic = "//zelqor/mktdata/ticker/QV1";
    struct Case {
        const char* d_name;
        std::string d_document;
        const char* d_requests;  // routable requests read, by type
        const char* d_closes;    // close requests read
        bool d_ends;
    };
    const Case cases[] = {
        {"lost (BER)",
         "{\"messageType\": 1212, \"streams\": [\"" + topic +
             "\"], \"results\": [{\"result\": 4, \"resultText\": \"Stream gone\", "
             "\"category\": \"LOST\", \"sourceId\": \"sim\"}]}",
         "[1288,1290]", "[[[5001]]]", true},
        {"rerouted without a route (XML)",
         "{\"messageType\": 1293, \"encoding\": \"xml\", \"reroute\": [{\"streams\": [\"" +
             topic + "\"]}], \"connectivity\": [{\"multicast\": \"239.1.1.0\"}, "
                     "{\"router\": \"P2\"}]}",
         "[1288,1290,1286]", "[[]]", false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.d_name);
        testing_support::runInChild([&] {
            testing_support::TemporaryDirectory scratch;
            const std::string routable = scratch.file("routable.json");
            const std::string streams = scratch.file("streams.json");
            const std::string control = scratch.file("control.json");
            std::ofstream(control) << row.d_document;
            testing_support::PlatformSimProcess sim(
                {"--lifetime", "40", "--definitions",
                 std::string(QV_TESTING_DIR) + "/servicedefinitions", "--routable-record",
                 routable, "--stream-record", streams, "--features",
                 "CLUSTER_INSTANCE_ID:P2\r\n", "--at", "opened=control:" + control});
            ASSERT_TRUE(sim.ok()) << sim.error();
            const auto handler = std::make_shared<MessageKeeper>();
            SessionParametersImpl options;
            ASSERT_EQ(0, options.setServerAddress("127.0.0.1", sim.port(), 0));
            ASSERT_EQ(0, options.setConnectTimeout(25000));
            options.setNumStartAttempts(1);
            SessionImpl session(options, handler, nullptr);
            ASSERT_EQ(0, session.start(false));
            ASSERT_EQ(0, session.openService("//zelqor/mktdata"));
            const auto manager =
                std::dynamic_pointer_cast<SubscriptionManager>(session.subscriptionManager());
            ASSERT_NE(nullptr, manager);

            auto request = std::make_shared<SubscriptionRequestInfo>();
            request->d_topic = std::make_shared<const std::string>(topic);
            auto subscription = std::make_shared<SubscriptionInfo>(request, CorrelationId(1),
                                                                   nullptr, false, nullptr);
            manager->subscriptionCorrelation()->add(CorrelationId(1), subscription);
            manager->resolveAndRoute({{topic, subscription}}, nullptr, "",
                                     SubscriptionManager::e_SUBSCRIBE, ConnectionContext(-1, 0));

            std::string recorded;
            ASSERT_TRUE(testing_support::eventually([&] {
                recorded = fromJsonRecord(routable, "[q['type'] for q in r['requests']]") +
                           fromJsonRecord(streams, "[c['closes'] for c in r['clients']]");
                return recorded == std::string(row.d_requests) + row.d_closes &&
                       (!row.d_ends || handler->first("SubscriptionTerminated"));
            })) << recorded << ::testing::PrintToString(handler->types());

            ASSERT_NE(nullptr, handler->first("SubscriptionStarted"));
            if (row.d_ends) {
                const std::shared_ptr<MessageImpl> ended = handler->first("SubscriptionTerminated");
                EXPECT_EQ(CorrelationId(1), ended->correlationId(0));
                EXPECT_EQ("Stream gone", textAt(*ended, "reason/description"));
                EXPECT_EQ("LOST", textAt(*ended, "reason/category"));
                EXPECT_EQ("sim", textAt(*ended, "reason/source"));
                EXPECT_EQ("4", textAt(*ended, "reason/errorCode"));
                EXPECT_EQ(nullptr, manager->findSubscription(CorrelationId(1)));
            }
            else {
                EXPECT_EQ(nullptr, handler->first("SubscriptionTerminated"));
                EXPECT_EQ(subscription, manager->findSubscription(CorrelationId(1)));
                std::int64_t handle = 0;
                EXPECT_EQ(0, manager->subscriptionStreamHandle(&handle, CorrelationId(1)));
                EXPECT_EQ(5001, handle);
            }
            EXPECT_EQ(0, session.stop(false));
            if (!row.d_ends) {
                // The route request, judged by openssl: the stream's data
                // set (its uts, the topic) as route 0, and the session's one
                // point of presence as the reachable router (the choice's
                // routerId selection [1]).
                const std::vector<std::string> routes = payloadsOf(routable, 1286);
                ASSERT_EQ(1u, routes.size());
                EXPECT_EQ((std::vector<Asn1Element>{{0, "SEQUENCE", ""},
                                                    {1, "cont [ 0 ]", ""},
                                                    {2, "SEQUENCE", ""},
                                                    {3, "cont [ 0 ]", std::string(1, '\0')},
                                                    {3, "cont [ 1 ]", topic},
                                                    {1, "cont [ 1 ]", ""},
                                                    {2, "cont [ 0 ]", ""},
                                                    {3, "SEQUENCE", ""},
                                                    {4, "cont [ 0 ]", ""},
                                                    {5, "cont [ 1 ]", "P2"}}),
                          asn1Elements(routes[0]));
            }
        });
    }
}

TEST(SubscriptionStreamChangesSimTest, AStreamMovedFromOneRoutedSimulatorToAnother)
{
    // A (point of presence "PA") opens the stream, then asks for it to move
    // to "PB"; the client opens it on B and closes it on A. B then either
    // loses it or sends a tick of it (B's stream 1001, handle 5001).
    const std::string topic = "//zelqor/mktdata/ticker/QV1";
    struct Case {
        const char* d_name;
        std::string d_onB;          // B's action once it opened the stream
        const char* d_recorded;     // A's and B's requests and closes
        bool d_lost;
    };
    const Case cases[] = {
        {"then lost on B",
         "{\"messageType\": 1212, \"streams\": [\"" + topic +
             "\"], \"results\": [{\"result\": 3, \"resultText\": \"Lost on B\"}]}",
         "[1288,1290][[[5001]]][1290][[[5001]]]", true},
        {"then ticking on B",
         "{\"events\": [{\"format\": 0, \"streamId\": 1001, \"eventId\": 1, \"fields\": []}]}",
         "[1288,1290][[[5001]]][1290][[]]", false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.d_name);
        testing_support::runInChild([&] {
            testing_support::TemporaryDirectory scratch;
            const std::string move = scratch.file("move.json");
            const std::string onB = scratch.file("onb.json");
            std::ofstream(move) << "{\"messageType\": 1293, \"reroute\": [{\"streams\": [\""
                                << topic
                                << "\"], \"router\": \"PB\"}], \"connectivity\": [{\"router\": "
                                   "\"PA\"}, {\"router\": \"PB\"}]}";
            std::ofstream(onB) << row.d_onB;
            const auto simulator = [&](const char* name, const std::string& action) {
                return std::vector<std::string>{
                    "--lifetime", "40", "--definitions",
                    std::string(QV_TESTING_DIR) + "/servicedefinitions", "--routable-record",
                    scratch.file(std::string(name) + "-routable.json"), "--stream-record",
                    scratch.file(std::string(name) + "-streams.json"), "--features",
                    std::string("CLUSTER_INSTANCE_ID:P") + name + "\r\n", "--at",
                    "opened=" + action};
            };
            testing_support::PlatformSimProcess a(simulator("A", "control:" + move));
            testing_support::PlatformSimProcess b(
                simulator("B", (row.d_lost ? "control:" : "events:") + onB));
            ASSERT_TRUE(a.ok()) << a.error();
            ASSERT_TRUE(b.ok()) << b.error();
            const auto handler = std::make_shared<MessageKeeper>();
            SessionParametersImpl options;
            ASSERT_EQ(0, options.setServerAddress("127.0.0.1", a.port(), 0));
            ASSERT_EQ(0, options.setServerAddress("127.0.0.1", b.port(), 1));
            ASSERT_EQ(0, options.setConnectTimeout(25000));
            options.setNumStartAttempts(1);
            SessionImpl session(options, handler, nullptr);
            // The kept tick messages go back to the session's message
            // allocator before the session (and that allocator) goes.
            const MessageKeeper::Release release{*handler};
            ASSERT_EQ(0, session.start(false));
            ASSERT_EQ(0, session.openService("//zelqor/mktdata"));
            const auto manager =
                std::dynamic_pointer_cast<SubscriptionManager>(session.subscriptionManager());
            ASSERT_NE(nullptr, manager);
            const ConnectionContext onA = session.platformProxy()->connectionContext(0);
            const ConnectionContext onBContext = session.platformProxy()->connectionContext(1);
            ASSERT_TRUE(testing_support::eventually([&] {
                return manager->hasPointOfPresence(onA) && manager->hasPointOfPresence(onBContext);
            }));

            auto request = std::make_shared<SubscriptionRequestInfo>();
            request->d_topic = std::make_shared<const std::string>(topic);
            auto subscription = std::make_shared<SubscriptionInfo>(request, CorrelationId(1),
                                                                   nullptr, false, nullptr);
            manager->subscriptionCorrelation()->add(CorrelationId(1), subscription);
            manager->resolveAndRoute({{topic, subscription}}, nullptr, "",
                                     SubscriptionManager::e_SUBSCRIBE, onA);

            const auto record = [&](const char* name, const char* file, const char* expression) {
                return fromJsonRecord(scratch.file(std::string(name) + file), expression);
            };
            const char* const types = "[q['type'] for q in r['requests']]";
            const char* const closes = "[c['closes'] for c in r['clients']]";
            const char* const ended = row.d_lost ? "SubscriptionTerminated" : "MarketDataEvents";
            std::string recorded;
            ASSERT_TRUE(testing_support::eventually([&] {
                recorded = record("A", "-routable.json", types) +
                           record("A", "-streams.json", closes) +
                           record("B", "-routable.json", types) +
                           record("B", "-streams.json", closes);
                return recorded == row.d_recorded && handler->first(ended);
            })) << recorded << ::testing::PrintToString(handler->types());

            // One start; the stream moved without a second one.
            const std::vector<std::string> seen = handler->types();
            EXPECT_EQ(1, std::count(seen.begin(), seen.end(), std::string("SubscriptionStarted")));
            if (row.d_lost) {
                // B's loss ended the subscription with its text.
                const std::shared_ptr<MessageImpl> terminated =
                    handler->first("SubscriptionTerminated");
                EXPECT_EQ(CorrelationId(1), terminated->correlationId(0));
                EXPECT_EQ("Lost on B", textAt(*terminated, "reason/description"));
                EXPECT_EQ("3", textAt(*terminated, "reason/errorCode"));
                EXPECT_EQ(nullptr, manager->findSubscription(CorrelationId(1)));
            }
            else {
                // B's tick reaches the subscription under its correlation
                // id, and its one stream, now B's, keeps the client stream
                // id it started with.
                const std::shared_ptr<MessageImpl> tick = handler->first("MarketDataEvents");
                EXPECT_EQ(CorrelationId(1), tick->correlationId(0));
                EXPECT_EQ(0, std::count(seen.begin(), seen.end(),
                                        std::string("SubscriptionTerminated")));
                EXPECT_EQ(subscription, manager->findSubscription(CorrelationId(1)));
                const std::string started =
                    textAt(*handler->first("SubscriptionStarted"), "streamIds");
                ASSERT_EQ(1u, subscription->d_dataSets.size());
                const std::shared_ptr<DataSetInfo> stream = subscription->d_dataSets[0];
                EXPECT_EQ(started, stream->d_clientStreamId);
                EXPECT_EQ(onBContext, stream->d_connectionContext);
                EXPECT_EQ(1001, stream->d_streamId);
                EXPECT_EQ(5001, stream->d_streamHandle);
            }
            EXPECT_EQ(0, session.stop(false));

            // What A and B read, judged by openssl: A's resolve-and-route
            // request (the topic as entry 0, A's router as the only
            // reachable one, the choice's routerId selection [1]) and the
            // open requests of A and B (the topic's data set as entry 0 with
            // an empty resumeFromList, no connectivity).
            const std::string zero(1, '\0');
            const std::vector<Asn1Element> open{{0, "SEQUENCE", ""},  {1, "cont [ 0 ]", ""},
                                                {2, "SEQUENCE", ""},  {3, "cont [ 0 ]", zero},
                                                {3, "cont [ 1 ]", topic}, {3, "cont [ 2 ]", ""}};
            const struct {
                const char* d_simulator;
                int d_type;
                std::vector<Asn1Element> d_elements;
            } payloads[] = {
                {"A", 1288,
                 {{0, "SEQUENCE", ""},
                  {1, "cont [ 0 ]", ""},
                  {2, "SEQUENCE", ""},
                  {3, "cont [ 0 ]", zero},
                  {3, "cont [ 1 ]", topic},
                  {1, "cont [ 1 ]", ""},
                  {2, "cont [ 0 ]", ""},
                  {3, "SEQUENCE", ""},
                  {4, "cont [ 0 ]", ""},
                  {5, "cont [ 1 ]", "PA"}}},
                {"A", 1290, open},
                {"B", 1290, open},
            };
            for (const auto& payload : payloads) {
                SCOPED_TRACE(std::string(payload.d_simulator) + " " +
                             std::to_string(payload.d_type));
                const std::vector<std::string> read = payloadsOf(
                    scratch.file(std::string(payload.d_simulator) + "-routable.json"),
                    payload.d_type);
                ASSERT_EQ(1u, read.size());
                EXPECT_EQ(payload.d_elements, asn1Elements(read[0]));
            }
        });
    }
}

// The code of "//zelqor/mktdata" (its default service id).
constexpr int k_SERVICE_CODE = 120;

TEST(SubscriptionStreamChangesSimTest, AServiceCodeDownThenUpOnTheRoutedSimulator)
{
    // A (point of presence "PA") opens the routed stream, then reports the
    // service's code down and at once up again: the subscription's stream
    // there is reported deactivated, then activated, and the subscription
    // lives on. B ("PB") still offers the code, so the down also asks B to
    // route the stream (failover); B never answers, so the stream stays on
    // A whichever way the route answer and the code's return would race.
    const std::string down = errorCommHex(k_SERVICE_CODE, false);
    const std::string up = errorCommHex(k_SERVICE_CODE, true);
    ASSERT_FALSE(down.empty());
    ASSERT_FALSE(up.empty());
    const std::string topic = "//zelqor/mktdata/ticker/QV1";
    testing_support::runInChild([&] {
        testing_support::TemporaryDirectory scratch;
        const auto simulator = [&](const char* name, const std::vector<std::string>& script) {
            std::vector<std::string> arguments{
                "--lifetime", "40", "--definitions",
                std::string(QV_TESTING_DIR) + "/servicedefinitions", "--routable-record",
                scratch.file(std::string(name) + "-routable.json"), "--stream-record",
                scratch.file(std::string(name) + "-streams.json"), "--features",
                std::string("CLUSTER_INSTANCE_ID:P") + name + "\r\n"};
            arguments.insert(arguments.end(), script.begin(), script.end());
            return arguments;
        };
        testing_support::PlatformSimProcess a(simulator("A", {"--at", "opened=send:" + down + up}));
        testing_support::PlatformSimProcess b(simulator("B", {"--routable", "route=silence"}));
        ASSERT_TRUE(a.ok()) << a.error();
        ASSERT_TRUE(b.ok()) << b.error();
        const auto handler = std::make_shared<MessageKeeper>();
        SessionParametersImpl options;
        ASSERT_EQ(0, options.setServerAddress("127.0.0.1", a.port(), 0));
        ASSERT_EQ(0, options.setServerAddress("127.0.0.1", b.port(), 1));
        ASSERT_EQ(0, options.setConnectTimeout(25000));
        options.setNumStartAttempts(1);
        SessionImpl session(options, handler, nullptr);
        ASSERT_EQ(0, session.start(false));
        ASSERT_EQ(0, session.openService("//zelqor/mktdata"));
        const auto manager =
            std::dynamic_pointer_cast<SubscriptionManager>(session.subscriptionManager());
        ASSERT_NE(nullptr, manager);
        const ConnectionContext onA = session.platformProxy()->connectionContext(0);
        const ConnectionContext onB = session.platformProxy()->connectionContext(1);
        ASSERT_TRUE(testing_support::eventually(
            [&] { return manager->hasPointOfPresence(onA) && manager->hasPointOfPresence(onB); }));

        auto request = std::make_shared<SubscriptionRequestInfo>();
        request->d_topic = std::make_shared<const std::string>(topic);
        auto subscription = std::make_shared<SubscriptionInfo>(request, CorrelationId(1), nullptr,
                                                               false, nullptr);
        manager->subscriptionCorrelation()->add(CorrelationId(1), subscription);
        manager->resolveAndRoute({{topic, subscription}}, nullptr, "",
                                 SubscriptionManager::e_SUBSCRIBE, onA);

        // The activation that follows the deactivation (the stream's first
        // activation comes before it).
        const auto reactivated = [&] {
            const std::vector<std::string> seen = handler->types();
            const auto deactivated =
                std::find(seen.begin(), seen.end(), "SubscriptionStreamsDeactivated");
            return deactivated != seen.end() &&
                   std::find(deactivated, seen.end(), "SubscriptionStreamsActivated") != seen.end();
        };
        ASSERT_TRUE(testing_support::eventually(reactivated))
            << ::testing::PrintToString(handler->types());
        const char* const types = "[q['type'] for q in r['requests']]";
        std::string recorded;
        EXPECT_TRUE(testing_support::eventually([&] {
            recorded = fromJsonRecord(scratch.file("A-routable.json"), types) +
                       fromJsonRecord(scratch.file("B-routable.json"), types);
            return recorded == "[1288,1290][1286]";
        })) << recorded;

        const std::vector<std::string> seen = handler->types();
        EXPECT_EQ(1, std::count(seen.begin(), seen.end(), std::string("SubscriptionStarted")));
        EXPECT_EQ(1, std::count(seen.begin(), seen.end(),
                                std::string("SubscriptionStreamsDeactivated")));
        EXPECT_EQ(0, std::count(seen.begin(), seen.end(), std::string("SubscriptionTerminated")));
        const std::shared_ptr<MessageImpl> deactivated =
            handler->first("SubscriptionStreamsDeactivated");
        EXPECT_EQ(CorrelationId(1), deactivated->correlationId(0));
        const std::shared_ptr<MessageImpl> activated =
            handler->last("SubscriptionStreamsActivated");
        EXPECT_EQ(CorrelationId(1), activated->correlationId(0));
        const std::string started = textAt(*handler->first("SubscriptionStarted"), "streamIds");
        for (const auto& message : {deactivated, activated}) {
            EXPECT_EQ("Subscription failover", textAt(*message, "reason"));
            EXPECT_EQ(started, textAt(*message, "streams/0/id"));
            EXPECT_EQ("127.0.0.1:" + std::to_string(a.port()),
                      textAt(*message, "streams/0/endpoint/address"));
        }
        EXPECT_EQ(subscription, manager->findSubscription(CorrelationId(1)));
        EXPECT_EQ(0, session.stop(false));
    });
}

TEST(SubscriptionStreamChangesSimTest, AServiceCodeFailsOverToTheOtherPlainSimulator)
{
    // C and D are plain simulators (no point of presence): the subscription
    // goes out directly on C, which reports the service's code down right
    // behind its answer. The service fails over to D: the stream is closed
    // on C and subscribed on D, without a second start, and D's stream
    // takes over the closed one's client stream id; D's tick of its stream
    // (1001) reaches the subscription.
    const std::string down = errorCommHex(k_SERVICE_CODE, false);
    ASSERT_FALSE(down.empty());
    const std::string topic = "//zelqor/mktdata/ticker/QV1";
    testing_support::runInChild([&] {
        testing_support::TemporaryDirectory scratch;
        const std::string tick = scratch.file("tick.json");
        std::ofstream(tick)
            << "{\"events\": [{\"format\": 0, \"streamId\": 1001, \"eventId\": 1, "
               "\"fields\": []}]}";
        const auto simulator = [&](const char* name, const std::vector<std::string>& script) {
            std::vector<std::string> arguments{
                "--lifetime", "40", "--definitions",
                std::string(QV_TESTING_DIR) + "/servicedefinitions", "--routable-record",
                scratch.file(std::string(name) + "-routable.json")};
            arguments.insert(arguments.end(), script.begin(), script.end());
            return arguments;
        };
        testing_support::PlatformSimProcess c(
            simulator("C", {"--at", "subscribed=send:" + down}));
        testing_support::PlatformSimProcess d(
            simulator("D", {"--at", "subscribed=events:" + tick}));
        ASSERT_TRUE(c.ok()) << c.error();
        ASSERT_TRUE(d.ok()) << d.error();
        const auto handler = std::make_shared<MessageKeeper>();
        SessionParametersImpl options;
        ASSERT_EQ(0, options.setServerAddress("127.0.0.1", c.port(), 0));
        ASSERT_EQ(0, options.setServerAddress("127.0.0.1", d.port(), 1));
        ASSERT_EQ(0, options.setConnectTimeout(25000));
        options.setNumStartAttempts(1);
        SessionImpl session(options, handler, nullptr);
        const MessageKeeper::Release release{*handler};
        ASSERT_EQ(0, session.start(false));
        // Both connections up before the service is opened: the service
        // takes the first (C), and D is there to fail over to.
        ASSERT_TRUE(testing_support::eventually([&] {
            const std::vector<std::string> seen = handler->types();
            return std::count(seen.begin(), seen.end(), std::string("SessionConnectionUp")) == 2;
        })) << ::testing::PrintToString(handler->types());
        ASSERT_EQ(0, session.openService("//zelqor/mktdata"));
        const auto manager =
            std::dynamic_pointer_cast<SubscriptionManager>(session.subscriptionManager());
        ASSERT_NE(nullptr, manager);

        auto request = std::make_shared<SubscriptionRequestInfo>();
        request->d_topic = std::make_shared<const std::string>(topic);
        auto subscription = std::make_shared<SubscriptionInfo>(request, CorrelationId(1), nullptr,
                                                               false, nullptr);
        manager->subscriptionCorrelation()->add(CorrelationId(1), subscription);
        ASSERT_EQ(0, manager->sendSubscriptionRequests({{topic, subscription}}, nullptr, ""));

        const char* const types = "[q['type'] for q in r['requests']]";
        std::string recorded;
        ASSERT_TRUE(testing_support::eventually([&] {
            recorded = fromJsonRecord(scratch.file("C-routable.json"), types) +
                       fromJsonRecord(scratch.file("D-routable.json"), types);
            return recorded == "[1208,1210][1208]";
        })) << recorded << ::testing::PrintToString(handler->types());
        // C's stream (its first handle) is the one closed there; D gets the
        // topic.
        EXPECT_EQ("[[5001]]", fromJsonRecord(scratch.file("C-routable.json"),
                                         "[q['entries'] for q in r['requests'][1:]]"));
        EXPECT_EQ("[[\"" + topic + "\"]]",
                  fromJsonRecord(scratch.file("D-routable.json"),
                             "[q['entries'] for q in r['requests']]"));

        // D's answer takes the stream up there: C's stream is reported
        // deactivated, D's activated under the same client stream id, and
        // nothing starts or ends; D's tick arrives under the subscription's
        // correlation id.
        const std::string onD = "127.0.0.1:" + std::to_string(d.port());
        ASSERT_TRUE(testing_support::eventually([&] {
            const std::shared_ptr<MessageImpl> activated =
                handler->last("SubscriptionStreamsActivated");
            return activated && textAt(*activated, "streams/0/endpoint/address") == onD &&
                   handler->first("MarketDataEvents");
        })) << ::testing::PrintToString(handler->types());
        const std::string started = textAt(*handler->first("SubscriptionStarted"), "streamIds");
        const std::shared_ptr<MessageImpl> deactivated =
            handler->first("SubscriptionStreamsDeactivated");
        ASSERT_NE(nullptr, deactivated);
        EXPECT_EQ(CorrelationId(1), deactivated->correlationId(0));
        EXPECT_EQ("Subscription failover", textAt(*deactivated, "reason"));
        EXPECT_EQ("127.0.0.1:" + std::to_string(c.port()),
                  textAt(*deactivated, "streams/0/endpoint/address"));
        EXPECT_EQ(started, textAt(*deactivated, "streams/0/id"));
        const std::shared_ptr<MessageImpl> activated =
            handler->last("SubscriptionStreamsActivated");
        EXPECT_EQ(CorrelationId(1), activated->correlationId(0));
        EXPECT_EQ("Subscription failover", textAt(*activated, "reason"));
        EXPECT_EQ(started, textAt(*activated, "streams/0/id"));
        EXPECT_EQ(CorrelationId(1), handler->first("MarketDataEvents")->correlationId(0));
        const std::vector<std::string> seen = handler->types();
        EXPECT_EQ(1, std::count(seen.begin(), seen.end(), std::string("SubscriptionStarted")))
            << ::testing::PrintToString(seen);
        EXPECT_EQ(0, std::count(seen.begin(), seen.end(), std::string("SubscriptionTerminated")));
        EXPECT_EQ(subscription, manager->findSubscription(CorrelationId(1)));
        EXPECT_EQ(0, session.stop(false));
    });
}

}  // namespace qvlink::subscriptionStreamChangesSimTest
