// The subscription manager of a whole session over the platform simulator,
// with subscriptions placed by the test: a cancelled stream closed by
// desubscription on a plain connection and by a close request on a routed
// one, a resolve-and-route batch parked while the routed simulator is away
// and sent when it is back, the streams of a dropped plain connection
// reported deactivated, and subscriptions carried through to their
// streams: subscribed directly, or resolved, routed to the simulator's
// point of presence and opened, then cancelled; an open refused ends the
// subscription; and the subscription and resubscription requests sent,
// judged by openssl asn1parse. What the simulator read is taken from its
// records through Python's json.

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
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
#include "testing/subscriptionmanagerharness.h"
#include "testing/hexbytes.h"
#include "testing/threadfixtures.h"
#include "tests/src/subscriptions/asn1elements_testutil.h"

#ifndef QV_TESTING_DIR
#error "QV_TESTING_DIR names the testing folder"
#endif

namespace qvlink::subscriptionManagerSimTest {

using testing_support::elementAt;
using testing_support::textAt;

// Passed to the simulator with --features in the routed cases. The tests then require
// hasPointOfPresence to be true for the connection, and false when this text is left out. The id
// P2 comes back in the "routers" lists of the stream record, so a change here must be made in the
// expected record texts too.
const char* const k_ROUTED_FEATURES = "CLUSTER_INSTANCE_ID:P2\r\n";

// Session options for one simulator listening on the loopback address at `port`. The two setters
// that answer a code are checked with EXPECT, so a refused value marks the test failed while the
// options are still returned to the caller.
SessionParametersImpl optionsFor(int port)
{
    SessionParametersImpl options;
    EXPECT_EQ(0, options.setServerAddress("127.0.0.1", port, 0));
    EXPECT_EQ(0, options.setConnectTimeout(25000));
    // With a single start attempt, a session that cannot reach the simulator fails at the caller's
    // check of start() instead of trying again. Restarting after a disconnection is a separate
    // setting, and the tests that drop the connection and wait for a second one depend on it.
    options.setNumStartAttempts(1);
    options.setAutoRestartOnDisconnection(true);
    return options;
}

// The type of every status message delivered, with its "reason" text when
// it has one as a plain value; the messages themselves are kept.
class StatusHandler : public EventHandlerImpl {
  public:
    // Stores the message before its line. A test that has seen a line through saw() can therefore
    // call first() for that type at once and find the message, which would not hold if the two
    // pushes were swapped.
    void processEvent(const std::shared_ptr<EventImpl>& event) override
    {
        const std::shared_ptr<MessageIteratorImpl> iterator = event->createMessageIterator();
        while (const std::shared_ptr<MessageImpl> message = iterator->next()) {
            {
                std::lock_guard<std::mutex> guard(d_mutex);
                d_messages.push_back(message);
            }
            std::string line = message->messageType().string();
            FieldImpl* reason = nullptr;
            const char* text = nullptr;
            std::size_t length = 0;
            // Three things may be missing: the message's root field, its "reason" element, or a
            // plain value in that element. In each case the line stays the bare type. The
            // termination of a refused open has a structured reason (errorCode, description and so
            // on), so its line is just "SubscriptionTerminated".
            if (message->fieldImpl() &&
                message->fieldImpl()->findExistingElement(&reason, Name("reason")) == 0 &&
                reason && reason->getValueAsString(&text, &length, 0) == 0) {
                line += " " + std::string(text, length);
            }
            // The lock is taken a second time so that the reason is read and the line built
            // without holding it. Between the two locked parts a reader can see one more message
            // than lines, never the reverse.
            std::lock_guard<std::mutex> guard(d_mutex);
            d_lines.push_back(line);
        }
    }

    // Compares the whole line, so the reason text has to be given when the message has one:
    // "SubscriptionStreamsActivated" alone does not match "SubscriptionStreamsActivated Subscriber
    // made a subscription".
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

    // The first message of `type` delivered, or null.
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

    // Returns a copy made under the lock, so a test can count or print the lines while further
    // events are still being delivered.
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_lines;
    }

  private:
    // Guards both vectors below between processEvent and the test's polling calls.
    std::mutex d_mutex;
    std::vector<std::string> d_lines;
    std::vector<std::shared_ptr<MessageImpl>> d_messages;
};

using testing_support::fromJsonRecord;

// The per-client stream record, and the entries of the desubscriptions of
// the routable record.
std::string streamClients(const std::string& path)
{
    // The expected values are compared as text, so the order of the keys and the absence of spaces
    // count: one client without closes or routers reads [{"closes":[],"routers":[]}].
    return fromJsonRecord(path, "r['clients']");
}

// The filter keeps requests of type 1210 and takes the entries of each, giving one inner list per
// request. "[[5]]" is thus a single desubscription naming handle 5, and "[]" means that none was
// read.
std::string desubscriptions(const std::string& path)
{
    return fromJsonRecord(path, "[q['entries'] for q in r['requests'] if q['type'] == 1210]");
}

// The session hands out a pointer that has to be cast down to the concrete manager, whose members
// the tests call directly. The cast gives null for another type, so callers assert on the result
// before using it.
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
    // The state is set by hand because no request is sent for this subscription: the simulator
    // knows nothing of the stream, and the test goes straight to what follows a successful
    // subscribe.
    subscription->d_state = SubscriptionInfo::e_SUBSCRIBED;
    // The last two arguments are the stream handle, 5, and the stream id, 50. The handle is the
    // number that a close or desubscription carries, which is why the records are expected to show
    // 5 and not 50.
    const std::shared_ptr<DataSetInfo> dataSet = subscription->addDataSet(
        std::make_shared<ServiceImpl>("//ns/svc", 5), "u", connection, 5, 50);
    // addDataSet leaves a data set without a snapshot context in activation state 1. No reply will
    // arrive to move this one on, so the helper sets 0 itself before activating it.
    dataSet->d_activationState = 0;
    // cancelSubscription and findSubscription are given only the correlation id, so the record has
    // to be registered under it for either to reach the subscription.
    manager.subscriptionCorrelation()->add(CorrelationId(1), subscription);
    // activateDataSets does part of its work at once and returns the registration for tick
    // delivery as actions to be run by the caller. Without the loop below, the data set would be
    // missing from the delivery registry.
    SubscriptionManager::Actions actions;
    manager.activateDataSets(&actions, subscription, {dataSet}, RequestGuid());
    for (const auto& action : actions) {
        action();
    }
    return subscription;
}

// Both rows run the same steps and differ in the --features argument alone. On the plain
// connection the cancel must send a desubscription for handle 5 and no close; on the routed one it
// must send a close request for handle 5 and no desubscription.
TEST(SubscriptionManagerSimTest, CancellingClosesTheStreamByDesubscriptionOrCloseRequest)
{
    struct Case {
        const char* d_name;
        bool d_routed;
        const char* d_desubscriptions;
        const char* d_streams;
    };
    // Each row gives the expected text of both records, so the way of closing that must not be
    // used is checked as well as the one that must.
    const Case cases[] = {
        {"plain", false, "[[5]]", "[{\"closes\":[],\"routers\":[]}]"},
        {"routed", true, "[]", "[{\"closes\":[[5]],\"routers\":[]}]"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.d_name);
        // A failed ASSERT inside the lambda returns from the lambda alone. The simulator, session
        // and scratch folder are locals of it, so no state is carried from one row to the next.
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
            // Makes sure that the row tests the path it is named for. If the feature text were not
            // understood, the routed row would otherwise quietly run over a plain connection.
            ASSERT_EQ(row.d_routed, manager->hasPointOfPresence(connection));

            placeSubscribed(*manager, connection);
            // The subscription is gone from the manager as soon as cancelSubscription returns,
            // before the simulator is known to have read anything. The request itself is waited
            // for separately below.
            manager->cancelSubscription({CorrelationId(1)});
            EXPECT_EQ(nullptr, manager->findSubscription(CorrelationId(1)));
            std::string recorded;
            // Polls the one record that this row expects to change. `recorded` is declared outside
            // the lambda so that a timeout prints the last text read.
            EXPECT_TRUE(testing_support::eventually([&] {
                recorded = row.d_routed ? streamClients(streams) : desubscriptions(routable);
                return recorded == (row.d_routed ? row.d_streams : row.d_desubscriptions);
            })) << recorded;
            // The session is stopped before both records are compared again. This catches a second
            // closing request sent late or by the stop itself, for example a desubscription on the
            // routed connection after its close.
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
        // Two clients are allowed because the session connects again after the first connection is
        // dropped. The service definitions are needed for openService below, whose service is then
        // passed along with the batch.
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
        // The wait described here makes sense only with a router, so the test ends at once if the
        // first connection is not a routed one.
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
        // Takes the status messages of entries that could not be sent. It must still be empty
        // after the call: that, together with the pending count of one, tells a parked batch from
        // a failed one.
        const auto failures = manager->createStatusEventList(3);
        manager->sendResolveAndRouteRequests(
            {{topic, subscription}}, nullptr, "", SubscriptionManager::e_SUBSCRIBE,
            session.serviceManager()->service("//zelqor/mktdata"), unknownHandles, failures);
        // Parked work is counted under this reserved context instead of a real connection, so it
        // belongs to no connection that could drop.
        const ConnectionContext parked(-2, 0);
        ASSERT_EQ(1, manager->numPendingRequests(parked));
        EXPECT_TRUE(failures->messages().empty());
        // Adds up the router lists over whatever clients are recorded, so the check does not
        // depend on how many there are. Zero shows that nothing went out before the simulator is
        // signalled.
        EXPECT_EQ("0", fromJsonRecord(streams, "sum(len(c['routers']) for c in r['clients'])"));

        // Away, then back: sent as a resolve-and-route naming the router, on
        // the second connection.
        ASSERT_EQ(0, ::kill(sim.pid(), SIGUSR2));
        // The first client must end without closes or routers, and the second with the single list
        // ["P2"]. A batch sent twice would show a second list in one of them and fail the
        // comparison.
        std::string recorded;
        EXPECT_TRUE(testing_support::eventually([&] {
            recorded = streamClients(streams);
            return recorded ==
                   "[{\"closes\":[],\"routers\":[]},{\"closes\":[],\"routers\":[[\"P2\"]]}]";
        })) << recorded;
        // Sending takes the batch out of the parked work, so a later connection has nothing left
        // to send again. The subscription itself is still pending: losing the connection while its
        // batch was parked did not end it.
        EXPECT_EQ(0, manager->numPendingRequests(parked));
        EXPECT_EQ(SubscriptionInfo::e_PENDING, subscription->d_state);
        EXPECT_EQ(0, session.stop(false));
    });
}

// The message types of the routable requests the simulator read, in order.
std::string requestTypes(const std::string& path)
{
    return fromJsonRecord(path, "[q['type'] for q in r['requests']]");
}

// The closes of the stream record's one client.
std::string closes(const std::string& path)
{
    return fromJsonRecord(path, "[c['closes'] for c in r['clients']]");
}

// The row decides which manager call starts the subscription and which status message is waited
// for last. The started message is checked in all three rows; after it the refused row checks the
// termination, and the other two cancel and watch the records.
TEST(SubscriptionManagerSimTest, PlacedSubscriptionsStartTheirStreamsAndCancelsCloseThem)
{
    // Direct: subscribed on the plain connection. Routed: resolved into a
    // data set routed to the simulator's point of presence and opened
    // there. Refused: the open is answered with the platform's error
    // (code 7, "refused"), which ends the started subscription. The
    // simulator's first stream handle is 5001.
    struct Case {
        const char* d_name;
        bool d_routed;
        bool d_refused;
        const char* d_requests;     // routable requests read, by type
        const char* d_closes;       // close requests after the cancel
        const char* d_afterCancel;  // routable requests after the cancel
    };
    // Direct sends 1208 and, on cancel, 1210. Routed sends 1288 and then 1290, and its cancel
    // appears in the stream record, so its routable list stays the same. The refused row is not
    // cancelled, as its subscription has already ended; its last two columns must hold after the
    // stop.
    const Case cases[] = {
        {"direct", false, false, "[1208]", "[[]]", "[1208,1210]"},
        {"routed", true, false, "[1288,1290]", "[[[5001]]]", "[1288,1290]"},
        {"refused", true, true, "[1288,1290]", "[[]]", "[1288,1290]"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.d_name);
        testing_support::runInChild([&row] {
            testing_support::TemporaryDirectory scratch;
            const std::string routable = scratch.file("routable.json");
            const std::string streams = scratch.file("streams.json");
            std::vector<std::string> arguments = {
                "--lifetime",        "40",     "--definitions",
                std::string(QV_TESTING_DIR) + "/servicedefinitions",
                "--routable-record", routable, "--stream-record", streams};
            if (row.d_routed) {
                arguments.insert(arguments.end(), {"--features", k_ROUTED_FEATURES});
            }
            // Makes the simulator answer the open with an error while still answering the resolve,
            // so the subscription gets as far as starting before it is ended.
            if (row.d_refused) {
                arguments.insert(arguments.end(), {"--routable", "open=error"});
            }
            testing_support::PlatformSimProcess sim(arguments);
            ASSERT_TRUE(sim.ok()) << sim.error();
            const auto handler = std::make_shared<StatusHandler>();
            SessionImpl session(optionsFor(sim.port()), handler, nullptr);
            ASSERT_EQ(0, session.start(false));
            ASSERT_EQ(0, session.openService("//zelqor/mktdata"));
            const std::shared_ptr<SubscriptionManager> manager = managerOf(session);
            ASSERT_NE(nullptr, manager);
            const ConnectionContext connection = session.platformProxy()->connectionContext(0);
            ASSERT_EQ(row.d_routed, manager->hasPointOfPresence(connection));

            const std::string topic = "//zelqor/mktdata/ticker/QV1";
            auto request = std::make_shared<SubscriptionRequestInfo>();
            request->d_topic = std::make_shared<const std::string>(topic);
            auto subscription = std::make_shared<SubscriptionInfo>(request, CorrelationId(1),
                                                                   nullptr, false, nullptr);
            manager->subscriptionCorrelation()->add(CorrelationId(1), subscription);
            if (row.d_routed) {
                manager->resolveAndRoute({{topic, subscription}}, nullptr, "",
                                         SubscriptionManager::e_SUBSCRIBE,
                                         ConnectionContext(-1, 0));
            }
            else {
                EXPECT_EQ(0, manager->sendSubscriptionRequests({{topic, subscription}}, nullptr,
                                                               ""));
            }

            // The status message that comes last in the row. The termination has a structured
            // reason, so StatusHandler records its type alone; the activation has a plain one,
            // which is part of the line.
            const std::string last = row.d_refused
                                         ? "SubscriptionTerminated"
                                         : "SubscriptionStreamsActivated "
                                           "Subscriber made a subscription";
            ASSERT_TRUE(testing_support::eventually([&] { return handler->saw(last); }))
                << ::testing::PrintToString(handler->lines());
            // Read once without polling, because the message just waited for depends on the
            // simulator's answers to these very requests.
            EXPECT_EQ(row.d_requests, requestTypes(routable));

            // Expected in the refused row too: the subscription starts once it is resolved, and
            // the refused open ends it afterwards.
            const std::shared_ptr<MessageImpl> started = handler->first("SubscriptionStarted");
            ASSERT_NE(nullptr, started);
            EXPECT_EQ(CorrelationId(1), started->correlationId(0));
            EXPECT_EQ("Subscriber made a subscription", textAt(*started, "reason"));
            EXPECT_EQ("127.0.0.1:" + std::to_string(sim.port()),
                      textAt(*started, "receivedFrom/address"));
            ASSERT_NE(nullptr, elementAt(*started, "streamIds"));
            EXPECT_EQ(1u, elementAt(*started, "streamIds")->numValues());
            // Kept for comparison with the activated message, which must name the same stream id
            // as the started one.
            const std::string streamId = textAt(*started, "streamIds");
            EXPECT_NE("<none>", streamId);

            if (row.d_refused) {
                const std::shared_ptr<MessageImpl> ended =
                    handler->first("SubscriptionTerminated");
                ASSERT_NE(nullptr, ended);
                EXPECT_EQ(CorrelationId(1), ended->correlationId(0));
                EXPECT_EQ("7", textAt(*ended, "reason/errorCode"));
                EXPECT_EQ("refused", textAt(*ended, "reason/description"));
                EXPECT_EQ("SubscriptionManager", textAt(*ended, "reason/source"));
                EXPECT_EQ("UNCLASSIFIED", textAt(*ended, "reason/category"));
                // A refused open must not report an active stream, and the id must no longer lead
                // to a subscription.
                EXPECT_EQ(nullptr, handler->first("SubscriptionStreamsActivated"));
                EXPECT_EQ(nullptr, manager->findSubscription(CorrelationId(1)));
            }
            else {
                const std::shared_ptr<MessageImpl> activated =
                    handler->first("SubscriptionStreamsActivated");
                ASSERT_NE(nullptr, activated);
                EXPECT_EQ(streamId, textAt(*activated, "streams/0/id"));
                EXPECT_EQ("127.0.0.1:" + std::to_string(sim.port()),
                          textAt(*activated, "streams/0/endpoint/address"));
                ASSERT_EQ(subscription, manager->findSubscription(CorrelationId(1)));
                std::int64_t handle = 0;
                // The handle was assigned by the simulator and reached the subscription in its
                // answer. The cancel below has to name this same number.
                ASSERT_EQ(0, manager->subscriptionStreamHandle(&handle, CorrelationId(1)));
                EXPECT_EQ(5001, handle);

                manager->cancelSubscription({CorrelationId(1)});
                std::string recorded;
                EXPECT_TRUE(testing_support::eventually([&] {
                    // Joins both records into one text so that a single poll waits for both. The
                    // routed row is complete at "[[[5001]]][1288,1290]" and the direct row at
                    // "[[]][1208,1210]".
                    recorded = closes(streams) + requestTypes(routable);
                    return recorded == std::string(row.d_closes) + row.d_afterCancel;
                })) << recorded;
                if (!row.d_routed) {
                    EXPECT_EQ("[[5001]]", desubscriptions(routable));
                }
            }
            EXPECT_EQ(0, session.stop(false));
            // Read again after the stop, which must not add a close or a desubscription. For the
            // refused row this is the check that no close is sent for a stream that was not
            // opened.
            EXPECT_EQ(row.d_closes, closes(streams));
            EXPECT_EQ(row.d_afterCancel, requestTypes(routable));
        });
    }
}

using asn1ElementsTestUtil::Asn1Element;
using asn1ElementsTestUtil::asn1Elements;
using asn1ElementsTestUtil::payloadsOf;

// Sends one request of each kind, stops the session, then decodes the recorded payloads. The
// checks below treat asn1Elements as a flat list in document order with a nesting depth, so a
// parent stands directly before its first child.
TEST(SubscriptionManagerSimTest, TheSubscriptionAndResubscriptionRequestsSentReadAsBer)
{
    testing_support::runInChild([] {
        testing_support::TemporaryDirectory scratch;
        const std::string routable = scratch.file("routable.json");
        testing_support::PlatformSimProcess sim(
            {"--lifetime", "40", "--definitions",
             std::string(QV_TESTING_DIR) + "/servicedefinitions", "--routable-record", routable});
        ASSERT_TRUE(sim.ok()) << sim.error();
        const auto handler = std::make_shared<StatusHandler>();
        SessionImpl session(optionsFor(sim.port()), handler, nullptr);
        ASSERT_EQ(0, session.start(false));
        ASSERT_EQ(0, session.openService("//zelqor/mktdata"));
        const std::shared_ptr<SubscriptionManager> manager = managerOf(session);
        ASSERT_NE(nullptr, manager);

        const std::string topic = "//zelqor/mktdata/ticker/QV1";
        const std::string renewed = "//zelqor/mktdata/ticker/QV2";
        auto request = std::make_shared<SubscriptionRequestInfo>();
        request->d_topic = std::make_shared<const std::string>(topic);
        auto subscription =
            std::make_shared<SubscriptionInfo>(request, CorrelationId(1), nullptr, false, nullptr);
        manager->subscriptionCorrelation()->add(CorrelationId(1), subscription);
        EXPECT_EQ(0, manager->sendSubscriptionRequests({{topic, subscription}}, nullptr, ""));
        // The resubscription has to name the stream's handle, which the subscription learns from
        // the first answer. Sending it before the activation would leave no handle to name.
        ASSERT_TRUE(testing_support::eventually([&] {
            return handler->saw("SubscriptionStreamsActivated Subscriber made a subscription");
        })) << ::testing::PrintToString(handler->lines());

        // The started stream (handle 5001, the simulator's first) is
        // resubscribed to the second topic.
        subscription->enqueueRequest(std::make_shared<const std::string>(renewed), 0, nullptr, 33);
        // The new topic is queued on the record first and then passed here again. The simulator
        // must read it paired with handle 5001, showing that the running stream is changed and no
        // new one is asked for.
        EXPECT_EQ(0, manager->sendResubscriptionRequests({{renewed, subscription}}, nullptr, ""));
        ASSERT_TRUE(testing_support::eventually([&] {
            return handler->saw("SubscriptionStreamsActivated Subscriber made a resubscription");
        })) << ::testing::PrintToString(handler->lines());
        EXPECT_EQ(0, session.stop(false));

        // What the simulator read of them.
        EXPECT_EQ("[[\"" + topic + "\"],[[\"" + renewed + "\",5001]]]",
                  fromJsonRecord(routable, "[q['entries'] for q in r['requests'] "
                                       "if q['type'] in (1208, 1216)]"));

        // A SubscriptionRequest: its topic list ([3]) holds the one topic;
        // the other members present are the context-tagged members of the
        // type, each a primitive boolean or a list.
        const std::vector<std::string> subscriptions = payloadsOf(routable, 1208);
        ASSERT_EQ(1u, subscriptions.size());
        std::vector<Asn1Element> elements = asn1Elements(subscriptions[0]);
        ASSERT_FALSE(elements.empty());
        EXPECT_EQ((Asn1Element{0, "SEQUENCE", ""}), elements[0]);
        // Collects the strings found at whatever depth. The comparison after the loop then fails
        // for a second topic as well as for a string in an unexpected member.
        std::vector<Asn1Element> texts;
        for (std::size_t i = 1; i < elements.size(); ++i) {
            const Asn1Element& element = elements[i];
            // A result of 0 from find means that the tag begins with "cont [ ", so a universal
            // type directly inside the outer sequence fails here.
            if (element.d_depth == 1) {
                EXPECT_EQ(0u, element.d_tag.find("cont [ ")) << element;
            }
            // Members [1] and [2] are booleans when present, and a BER boolean has exactly one
            // content byte. Being absent is allowed, as the loop checks just what it meets.
            if (element.d_tag == "cont [ 1 ]" || element.d_tag == "cont [ 2 ]") {
                EXPECT_EQ(1u, element.d_content.size()) << element;
            }
            // The element before the string must be the [3] list at depth 1, its parent. The index
            // i - 1 is valid because the loop starts at 1.
            if (element.d_tag == "UTF8STRING") {
                texts.push_back(element);
                EXPECT_EQ((Asn1Element{1, "cont [ 3 ]", ""}), elements[i - 1]);
            }
        }
        EXPECT_EQ((std::vector<Asn1Element>{{2, "UTF8STRING", topic}}), texts);

        // A ResubscriptionRequest: its list ([1]) holds one Resubscription,
        // the new topic ([0]) and the stream's handle ([1], 5001).
        const std::vector<std::string> resubscriptions = payloadsOf(routable, 1216);
        ASSERT_EQ(1u, resubscriptions.size());
        elements = asn1Elements(resubscriptions[0]);
        ASSERT_FALSE(elements.empty());
        EXPECT_EQ((Asn1Element{0, "SEQUENCE", ""}), elements[0]);
        // Finds the first [1] tag. The handle inside the entry has the same tag, but its list
        // comes earlier in document order, and the depth of 1 checked below confirms that the list
        // was found.
        std::size_t list = 0;
        while (list < elements.size() && elements[list].d_tag != "cont [ 1 ]") {
            ++list;
        }
        // The entry takes the three elements after the list, up to index list + 3. With the list
        // at index 1, at least five elements are needed; without this check the iterators below
        // could run past the end.
        ASSERT_LT(list + 3, elements.size()) << ::testing::PrintToString(elements);
        EXPECT_EQ(1, elements[list].d_depth);
        // The end of the range is exclusive, so this copies the elements list + 1, list + 2 and
        // list + 3.
        const std::vector<Asn1Element> entry(elements.begin() + static_cast<long>(list) + 1,
                                             elements.begin() + static_cast<long>(list) + 4);
        // The handle is compared as raw bytes, high byte first: 0x13 * 256 + 0x89 = 4864 + 137 =
        // 5001. The length of 2 is given so that the string is built from exactly those bytes.
        EXPECT_EQ((std::vector<Asn1Element>{{2, "SEQUENCE", ""},
                                            {3, "cont [ 0 ]", renewed},
                                            {3, "cont [ 1 ]", std::string("\x13\x89", 2)}}),
                  entry);
        // A second entry would begin with a SEQUENCE at depth 2. Whatever follows the first entry
        // must therefore be at depth 1 or less, that is, outside the list.
        for (std::size_t i = list + 4; i < elements.size(); ++i) {
            EXPECT_GT(2, elements[i].d_depth) << "a second entry: " << elements[i];
        }
    });
}

// The session started on its one allowed start attempt; the dropped
// connection is restarted at once and reaches the simulator's second
// client.
TEST(SubscriptionManagerSimTest, ADroppedPlainConnectionDeactivatesItsStreams)
{
    testing_support::runInChild([] {
        // No features are given, so the connection is a plain one, and the second client slot is
        // for the reconnection. No service definitions are needed because the stream is placed by
        // hand and no service is opened.
        testing_support::PlatformSimProcess sim({"--lifetime", "40", "--clients", "2"});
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
        // One connection-up line comes from the start and the second from the restart. Waiting for
        // it shows that the session has really connected again before it is stopped. lines() is
        // copied on each poll, as events may still be arriving.
        EXPECT_TRUE(testing_support::eventually([&] {
            const std::vector<std::string> lines = handler->lines();
            return std::count(lines.begin(), lines.end(), "SessionConnectionUp") == 2;
        })) << ::testing::PrintToString(handler->lines());
        EXPECT_EQ(0, session.stop(false));
    });
}

}  // namespace qvlink::subscriptionManagerSimTest
