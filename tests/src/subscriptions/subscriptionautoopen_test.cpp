// The subscription manager's service auto-open: the opens it asks the
// service manager for, what their completions do after stop, on failure
// (subscribe and resubscribe groups) and on success (the schema check and
// the choice between the direct and the routed road), and the next queued
// resubscriptions of services that are not open yet.

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/codec/ber/berencoder.h"
#include "foundation/logging/severity.h"
#include "src/common/detailedresult.h"
#include "src/elements/messageimpl.h"
#include "src/events/simpleevent.h"
#include "src/platform/pointofpresenceid.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "testing/logcapture.h"
#include "testing/servicedefinitionsamples.h"
#include "testing/subscriptionmanagerharness.h"
#include "tests/src/subscriptions/subscriptionmanagerlogs_testutil.h"

namespace qvlink::subscriptionAutoOpenTest {

using testing_support::CountingEndpointSelector;
using testing_support::OpeningServiceManager;
using testing_support::SubscriptionManagerHarness;

// Drives a subscription manager over a service manager that records each requested open, so the
// test decides when the stored callback runs and with what result. A test registers subscriptions
// through the fixture, starts an open, calls the callback and then reads the published status, the
// released ids and the entries handed to the bundler. What the service manager holds at the moment
// of the callback matters, because a completion that reports success still needs the service's
// schema. The three connections differ, so the one recorded with an entry tells which road it
// took.
const char k_CATEGORY[] = "qvlink.session.subscriptionmanager.{7}";
const ConnectionContext k_DIRECT(1, 1);    // //s/a's connection
const ConnectionContext k_ROUTER(4, 1);    // the point of presence "r1"
const ConnectionContext k_STREAM(3, 1);    // where resubscribed streams live

// Compares the severity and the whole message text, not a part of it. The captured records are
// shared between fixtures, so an answer covers what was logged since the last clear.
bool loggedAt(int severity, const std::string& text)
{
    for (const testing_support::LoggedRecord& record :
         subscriptionManagerTest::logs().recordsOf(k_CATEGORY)) {
        if (record.d_severity == severity && record.d_message == text) {
            return true;
        }
    }
    return false;
}

// One published status message with its event.
using Published = testing_support::PublishedStatus;

// A manager over an opening service manager, with //s/a open (on
// k_DIRECT) and //s/x not; with `pointsOfPresence` the session has the
// point of presence "r1" on k_ROUTER, reached through a selector that
// sends there.
struct AutoOpenFixture {
    // The map entry for "r1" and the selector are installed in both modes. The list of points of
    // presence, empty or holding "r1", is the one difference, and it alone decides between the
    // direct and the routed road.
    explicit AutoOpenFixture(bool pointsOfPresence = false)
    {
        // The service manager is put in the harness and the list is filled before rebuild, so that
        // the manager is built over them.
        d_harness.d_serviceManager = d_services;
        if (pointsOfPresence) {
            d_pointsOfPresence->add(PointOfPresenceId("r1"));
        }
        d_harness.rebuild({SubscriptionManagerOptions(), nullptr, d_pointsOfPresence, nullptr});
        d_services->add(d_a);
        // Direct subscriptions to //s/a go out on this connection, so it has to be known before a
        // test sends one.
        d_harness.d_serviceConnectionView->setConnectionForService(k_DIRECT, d_a);
        d_harness.d_pointOfPresenceIdMap->add(PointOfPresenceId("r1"), k_ROUTER);
        d_selector->script(EndpointSelector::SELECTED, k_ROUTER, EndpointSelector::SELECTED,
                           {PointOfPresenceId("r1")});
        // This has to follow rebuild, since manager() dereferences the manager held by the
        // harness.
        manager().setEndpointSelector(d_selector);
    }

    SubscriptionManager& manager() { return *d_harness.d_manager; }

    // A registered subscription to `topic` in `state`.
    std::shared_ptr<SubscriptionInfo> add(const std::string& topic, std::uint64_t id,
                                          int state = SubscriptionInfo::e_NEW)
    {
        auto request = std::make_shared<SubscriptionRequestInfo>();
        request->d_topic = std::make_shared<const std::string>(topic);
        auto subscription =
            std::make_shared<SubscriptionInfo>(request, CorrelationId(id), nullptr, false);
        // The state decides how a failed open ends the subscription: e_NEW gives a
        // SubscriptionFailure, e_SUBSCRIBED a SubscriptionTerminated, and e_CANCELLED gives no
        // message.
        subscription->d_state = state;
        // Completions look subscriptions up by correlation id and pass over those not found, so an
        // unregistered one would be ignored even while a group still holds it.
        manager().subscriptionCorrelation()->add(subscription->d_correlationId, subscription);
        return subscription;
    }

    // A SUBSCRIBED subscription with a stream registered for delivery on
    // k_STREAM and resubscriptions queued to `topics`, with ids 11, 12...
    std::shared_ptr<SubscriptionInfo> resubscribing(std::uint64_t id,
                                                    const std::vector<std::string>& topics)
    {
        // The existing stream belongs to //s/a, whatever the queued topics are; id 2 gives the
        // topic "//s/a/old2" and the data set "u2".
        auto subscription = add("//s/a/old" + std::to_string(id), id,
                                SubscriptionInfo::e_SUBSCRIBED);
        // The stream is put on k_STREAM although the service itself is on k_DIRECT, so a
        // resubscription that follows its stream can be told from one sent on the service's
        // connection.
        auto dataSet = subscription->addDataSet(d_a, "u" + std::to_string(id), k_STREAM,
                                                static_cast<std::int64_t>(id), 1);
        dataSet->d_activationState = 0;
        SubscriptionManager::Actions actions;
        unsigned char bytes[16] = {1};
        manager().activateDataSets(&actions, subscription, {dataSet}, RequestGuid(bytes));
        // activateDataSets hands work back through `actions` instead of finishing it, so the
        // caller has to run each one; without this loop that part of the activation would be left
        // undone.
        for (const auto& action : actions) {
            action();
        }
        std::int32_t resubscriptionId = 11;
        for (const std::string& topic : topics) {
            // The requests are queued on the subscription itself and not through the manager, so
            // nothing is opened or sent until the test starts it. The topics {"//s/x/q1",
            // "//s/x/q2"} leave a pendingCount of 2, with id 11 at the front.
            subscription->enqueueRequest(std::make_shared<const std::string>(topic), 0, nullptr,
                                         resubscriptionId++);
        }
        return subscription;
    }

    // The d_event of an entry is the zero-based position of the event that carried the message.
    // Two messages with equal values came in one event, while 0 and 1 mean two separate events.
    std::vector<Published> published() const
    {
        return testing_support::publishedStatus(*d_harness.d_statusPublisher);
    }

    std::vector<std::uint64_t> released() const
    {
        return testing_support::integersOf(d_harness.released());
    }

    // The kind and topic of each entry handed to the bundler.
    std::vector<std::pair<std::string, std::string>> sent() const
    {
        // The connection of an entry is left out here; tests that care about it read d_context
        // from the bundler's entries.
        std::vector<std::pair<std::string, std::string>> result;
        for (const auto& entry : d_harness.d_bundler->entries()) {
            result.emplace_back(entry.d_kind, entry.d_topic);
        }
        return result;
    }

    // Members are initialized in the order of their declaration, so standing first makes the
    // shared log empty before the harness and the manager exist. The comma expression yields true
    // just to give the member a value.
    bool d_logsCleared = (subscriptionManagerTest::logs().clear(), true);
    SubscriptionManagerHarness d_harness;
    // This and the members below already exist when the constructor body runs, which is where they
    // are wired into the harness.
    std::shared_ptr<OpeningServiceManager> d_services = std::make_shared<OpeningServiceManager>();
    std::shared_ptr<PointOfPresenceIdList> d_pointsOfPresence =
        std::make_shared<PointOfPresenceIdList>();
    std::shared_ptr<CountingEndpointSelector> d_selector =
        std::make_shared<CountingEndpointSelector>();
    std::shared_ptr<ServiceImpl> d_a = std::make_shared<ServiceImpl>("//s/a", 11);
    // Built but not added to d_services, so //s/x counts as not open until a test adds it.
    std::shared_ptr<ServiceImpl> d_x = std::make_shared<ServiceImpl>("//s/x", 22);
};

// The values differ so that each can be followed into the published reason: 42 becomes errorCode,
// "metadata" source, "NOT_FOUND" category and "UNKNOWN_SERVICE" subcategory. The text "no such
// service" is not expected there, because the manager writes its own description naming the
// service.
const DetailedResult k_REFUSED(42, "no such service", "metadata", "NOT_FOUND", "UNKNOWN_SERVICE");

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Runs the three kinds of open in turn, each with a fresh fixture, and completes each after stop.
// The completion may write its debug line but must leave the registered subscriptions and the
// queued resubscription as they were.
TEST(AutoOpenTest, CompletionsAfterStopOnlyLog)
{
    // The names are indexed by `which` and become part of the expected log text, so their order
    // has to match the branches below.
    const char* const names[] = {"openToSubscribeCb", "openToResubscribeCb",
                                 "openToResubscribePendingCb"};
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(names[which]);
        AutoOpenFixture fixture;
        SubscriptionManager& manager = fixture.manager();
        auto subscription = fixture.add("//s/x/t", 1);
        auto resubscription = fixture.resubscribing(2, {"//s/x/q"});
        const SubscriptionManager::SubscriptionMultimap group{{"//s/x/t", subscription}};
        const SubscriptionManager::SubscriptionMultimap resubscribe{{"//s/x/q", resubscription}};
        if (which == 0) {
            manager.openServiceToSubscribe("//s/x", group, nullptr, "", ConnectionContext(-1, 0));
        }
        else if (which == 1) {
            manager.openServiceToResubscribe("//s/x", {{nullptr, resubscribe}}, "");
        }
        else {
            manager.openServiceToResubscribePending("//s/x", {{{nullptr, ""}, resubscribe}});
        }
        // `opens` is a copy made before stop, so the callback can still be called afterwards.
        const auto opens = fixture.d_services->opens();
        ASSERT_EQ(1u, opens.size());
        manager.stop();
        // A refusal is used because, without the stop, it would publish a failure; the empty event
        // list below therefore shows that the completion did no work.
        opens[0].d_callback(k_REFUSED, nullptr);

        EXPECT_TRUE(loggedAt(foundation::Severity::e_DEBUG,
                             std::string(names[which]) + " called after stop()"));
        EXPECT_TRUE(fixture.d_harness.d_statusPublisher->events().empty());
        EXPECT_TRUE(fixture.released().empty());
        // The one request queued by resubscribing is still there; a completion that ran in full
        // would have taken it off.
        EXPECT_EQ(1, resubscription->pendingCount());
    }
}

// The group holds one subscription for each case a failed open tells apart: new, subscribed,
// cancelled and no longer registered. The first two are ended and their ids released; the other
// two are passed over.
TEST(AutoOpenTest, FailedOpenEndsTheLiveSubscriptionsStillRegistered)
{
    AutoOpenFixture fixture;
    SubscriptionManager& manager = fixture.manager();
    auto fresh = fixture.add("//s/x/t1", 1);
    auto subscribed = fixture.add("//s/x/t2", 2, SubscriptionInfo::e_SUBSCRIBED);
    auto cancelled = fixture.add("//s/x/t3", 3, SubscriptionInfo::e_CANCELLED);
    auto gone = fixture.add("//s/x/t4", 4);
    // The group passed below still holds this subscription and its state is still e_NEW, so the
    // missing registration is the one thing that keeps it from being ended.
    manager.subscriptionCorrelation()->remove(gone->d_correlationId);
    manager.openServiceToSubscribe("//s/x",
                                   {{"//s/x/t1", fresh},
                                    {"//s/x/t2", subscribed},
                                    {"//s/x/t3", cancelled},
                                    {"//s/x/t4", gone}},
                                   nullptr, "", ConnectionContext(-1, 0));
    const auto opens = fixture.d_services->opens();
    ASSERT_EQ(1u, opens.size());
    EXPECT_EQ("//s/x", opens[0].d_name);
    // The open runs under a generated id, whose type keeps it apart from the integer ids of the
    // subscriptions.
    EXPECT_EQ(CorrelationId::e_AUTOGEN, opens[0].d_id.valueType());

    opens[0].d_callback(k_REFUSED, nullptr);

    const auto messages = fixture.published();
    ASSERT_EQ(2u, messages.size());
    // One failed open reports its whole group in a single event, unlike the schema failures, which
    // get an event each.
    EXPECT_EQ(messages[0].d_event, messages[1].d_event);
    EXPECT_EQ("SubscriptionFailure", messages[0].d_type);
    EXPECT_EQ(1u, messages[0].d_id);
    EXPECT_EQ("SubscriptionTerminated", messages[1].d_type);
    EXPECT_EQ(2u, messages[1].d_id);
    for (const Published& message : messages) {
        EXPECT_EQ("metadata", message.text("reason/source"));
        EXPECT_EQ("NOT_FOUND", message.text("reason/category"));
        EXPECT_EQ("UNKNOWN_SERVICE", message.text("reason/subcategory"));
        EXPECT_EQ("42", message.text("reason/errorCode"));
        EXPECT_EQ("Failed to auto-open corresponding service (//s/x)",
                  message.text("reason/description"));
    }
    EXPECT_EQ((std::vector<std::uint64_t>{1, 2}), fixture.released());
    EXPECT_FALSE(manager.findSubscription(CorrelationId(1)));
    EXPECT_FALSE(manager.findSubscription(CorrelationId(2)));
    // A cancelled subscription is left to its cancel: the completion neither removes the
    // registration nor releases the id.
    EXPECT_TRUE(manager.findSubscription(CorrelationId(3)));
    EXPECT_TRUE(fixture.sent().empty());

    // A group whose subscriptions were all cancelled meanwhile: nothing.
    manager.openServiceToSubscribe("//s/x", {{"//s/x/t3", cancelled}}, nullptr, "",
                                   ConnectionContext(-1, 0));
    // The last recorded open is the second one. The event count stays at the 1 left by the first
    // open, so a group with nobody left to tell yields no empty event.
    fixture.d_services->opens().back().d_callback(k_REFUSED, nullptr);
    EXPECT_EQ(1u, fixture.d_harness.d_statusPublisher->events().size());
}

// A failed open uses up just the request at the front of the queue. With ids 11 and 12 queued, 11
// is reported as failed and the count drops from 2 to 1; since 12 goes to the same unopened
// service, the completion asks for a second open.
TEST(AutoOpenTest, FailedOpenFailsOneResubscriptionAndOpensForTheNext)
{
    AutoOpenFixture fixture;
    SubscriptionManager& manager = fixture.manager();
    // Both queued resubscriptions are to the service that is not open.
    auto subscription = fixture.resubscribing(1, {"//s/x/q1", "//s/x/q2"});
    manager.openServiceToResubscribe("//s/x", {{nullptr, {{"//s/x/q1", subscription}}}}, "");
    fixture.d_services->opens().at(0).d_callback(k_REFUSED, nullptr);

    auto messages = fixture.published();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ("SubscriptionFailure", messages[0].d_type);
    EXPECT_EQ("11", messages[0].text("resubscriptionId"));
    EXPECT_EQ("Failed to auto-open corresponding service (//s/x)",
              messages[0].text("reason/description"));
    EXPECT_EQ("42", messages[0].text("reason/errorCode"));
    // Only the resubscription failed.
    EXPECT_TRUE(fixture.released().empty());
    // The failure concerns the new topic, so the subscription keeps its registration, its state
    // and its present stream.
    EXPECT_EQ(subscription, manager.findSubscription(CorrelationId(1)));
    EXPECT_EQ(SubscriptionInfo::e_SUBSCRIBED, subscription->d_state);
    EXPECT_EQ(1, subscription->pendingCount());

    // The next one waits for its own open; once that succeeds it is sent.
    const auto opens = fixture.d_services->opens();
    ASSERT_EQ(2u, opens.size());
    EXPECT_EQ("//s/x", opens[1].d_name);
    EXPECT_TRUE(fixture.sent().empty());
    // The service has to be in the service manager before the callback runs. The completion looks
    // for the schema there, and without this line the request would fail with "Failed to get
    // schema for: //s/x".
    fixture.d_services->add(fixture.d_x);
    opens[1].d_callback(DetailedResult(), fixture.d_x);
    EXPECT_EQ((Pairs{{"resubscription", "//s/x/q2"}}), fixture.sent());
    // A direct resubscription goes out on the connection of the existing stream.
    EXPECT_EQ(k_STREAM, fixture.d_harness.d_bundler->entries().at(0).d_context);
    EXPECT_EQ(1u, fixture.published().size());
}

// The group mixes two topics of //s/x with one of //s/a. The schema is looked up for the service
// in each topic, not once for the service that was opened, so ids 1 and 2 fail while id 3 is sent.
TEST(AutoOpenTest, ServiceWithoutSchemaEndsEachAffectedSubscriptionAlone)
{
    AutoOpenFixture fixture;
    SubscriptionManager& manager = fixture.manager();
    // The open reports success, but the service manager holds no //s/x.
    auto first = fixture.add("//s/x/t1", 1);
    auto second = fixture.add("//s/x/t2", 2);
    auto kept = fixture.add("//s/a/t3", 3);
    manager.openServiceToSubscribe(
        "//s/x", {{"//s/x/t1", first}, {"//s/x/t2", second}, {"//s/a/t3", kept}}, nullptr, "",
        ConnectionContext(-1, 0));
    fixture.d_services->opens().at(0).d_callback(DetailedResult(), nullptr);

    const auto messages = fixture.published();
    ASSERT_EQ(2u, messages.size());
    for (std::size_t i = 0; i < 2; ++i) {
        // Each failure comes in an event of its own: message 0 in event 0 for id 1, message 1 in
        // event 1 for id 2.
        EXPECT_EQ(i, messages[i].d_event);
        EXPECT_EQ("SubscriptionFailure", messages[i].d_type);
        EXPECT_EQ(i + 1, messages[i].d_id);
        EXPECT_EQ("Failed to get schema for: //s/x", messages[i].text("reason/description"));
        // The open itself reported success, so there is no refusal to copy from; source, category
        // and the error code -1 are the manager's own.
        EXPECT_EQ("UNCLASSIFIED", messages[i].text("reason/category"));
        EXPECT_EQ("SubscriptionManager", messages[i].text("reason/source"));
        EXPECT_EQ("-1", messages[i].text("reason/errorCode"));
    }
    EXPECT_EQ((std::vector<std::uint64_t>{1, 2}), fixture.released());
    EXPECT_EQ((Pairs{{"subscription", "//s/a/t3"}}), fixture.sent());
    EXPECT_EQ(k_DIRECT, fixture.d_harness.d_bundler->entries().at(0).d_context);
}

// The front request needs //s/x, which has no schema, and the one behind it needs //s/a, which is
// open. After 11 fails, 12 can therefore be sent within the same completion, without waiting for
// another open.
TEST(AutoOpenTest, ResubscriptionWithoutSchemaFailsAloneAndTheNextIsSent)
{
    AutoOpenFixture fixture;
    SubscriptionManager& manager = fixture.manager();
    auto subscription = fixture.resubscribing(1, {"//s/x/q1", "//s/a/q2"});
    manager.openServiceToResubscribePending("//s/x",
                                            {{{nullptr, ""}, {{"//s/x/q1", subscription}}}});
    fixture.d_services->opens().at(0).d_callback(DetailedResult(), nullptr);

    const auto messages = fixture.published();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ("SubscriptionFailure", messages[0].d_type);
    EXPECT_EQ("11", messages[0].text("resubscriptionId"));
    EXPECT_EQ("Failed to get schema for: //s/x", messages[0].text("reason/description"));
    EXPECT_TRUE(fixture.released().empty());
    EXPECT_EQ(subscription, manager.findSubscription(CorrelationId(1)));
    EXPECT_EQ((Pairs{{"resubscription", "//s/a/q2"}}), fixture.sent());
}

// Which road a group takes once its service is open: direct without
// points of presence; with them resolved and routed (on the bound
// connection, or on the selector's choice), except a topic marked
// resolved.
TEST(AutoOpenTest, OpenedGroupsTakeTheDirectOrTheRoutedRoad)
{
    // d_bound is passed on for subscribe rows alone, as the two resubscribe calls take no
    // connection, and d_resolved is likewise applied just to those rows. d_kind and d_on are what
    // the bundler entry has to show.
    struct Case {
        const char* d_name;
        bool d_pointsOfPresence;
        int d_callback;  // 0 subscribe, 1 resubscribe, 2 pending resubscribe
        bool d_resolved;
        ConnectionContext d_bound;
        const char* d_kind;
        ConnectionContext d_on;
    };
    // On the direct road a subscription uses its service's connection, k_DIRECT, and a
    // resubscription its stream's, k_STREAM. On the routed road both become a resolveAndRoute on
    // k_ROUTER. The resolved topic expects k_DIRECT even with points of presence, since nothing is
    // left to resolve.
    const Case cases[] = {
        {"subscribe, direct", false, 0, false, ConnectionContext(-1, 0), "subscription",
         k_DIRECT},
        {"subscribe, routed on the bound connection", true, 0, false, k_ROUTER,
         "resolveAndRoute", k_ROUTER},
        {"subscribe, routed by the selector", true, 0, false, ConnectionContext(-1, 0),
         "resolveAndRoute", k_ROUTER},
        {"subscribe, resolved topic", true, 0, true, ConnectionContext(-1, 0), "subscription",
         k_DIRECT},
        {"resubscribe, direct", false, 1, false, ConnectionContext(-1, 0), "resubscription",
         k_STREAM},
        {"resubscribe, routed", true, 1, false, ConnectionContext(-1, 0), "resolveAndRoute",
         k_ROUTER},
        {"pending resubscribe, direct", false, 2, false, ConnectionContext(-1, 0),
         "resubscription", k_STREAM},
        {"pending resubscribe, routed", true, 2, false, ConnectionContext(-1, 0),
         "resolveAndRoute", k_ROUTER},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.d_name);
        AutoOpenFixture fixture(test.d_pointsOfPresence);
        SubscriptionManager& manager = fixture.manager();
        // Both the service and its connection are in place before the open completes, so that the
        // schema check passes and the direct rows have a connection to use.
        fixture.d_services->add(fixture.d_x);
        fixture.d_harness.d_serviceConnectionView->setConnectionForService(k_DIRECT,
                                                                           fixture.d_x);
        std::shared_ptr<SubscriptionInfo> subscription;
        if (test.d_callback == 0) {
            subscription = fixture.add("//s/x/t", 1);
            // The mark has to be set before the open completes, because the road is chosen in the
            // completion.
            subscription->d_requestInfo->d_resolved = test.d_resolved ? 1 : 0;
            manager.openServiceToSubscribe("//s/x", {{"//s/x/t", subscription}}, nullptr, "",
                                           test.d_bound);
        }
        else {
            subscription = fixture.resubscribing(1, {"//s/x/t"});
            const SubscriptionManager::SubscriptionMultimap group{{"//s/x/t", subscription}};
            if (test.d_callback == 1) {
                manager.openServiceToResubscribe("//s/x", {{nullptr, group}}, "");
            }
            else {
                manager.openServiceToResubscribePending("//s/x", {{{nullptr, ""}, group}});
            }
        }
        fixture.d_services->opens().at(0).d_callback(DetailedResult(), fixture.d_x);

        const auto entries = fixture.d_harness.d_bundler->entries();
        ASSERT_EQ(1u, entries.size());
        EXPECT_EQ(test.d_kind, entries[0].d_kind);
        EXPECT_EQ(test.d_on, entries[0].d_context);
        EXPECT_TRUE(fixture.published().empty());
    }
}

// Two subscriptions with queued requests are sorted into groups and sent in one call. The request
// for the open //s/a goes out at once, while the one for //s/x leads to an open and is sent when
// that completes.
TEST(AutoOpenTest, NextResubscriptionsOfServicesNotOpenWaitForTheirOpen)
{
    AutoOpenFixture fixture;
    SubscriptionManager& manager = fixture.manager();
    auto open = fixture.resubscribing(1, {"//s/a/q1"});
    auto waiting = fixture.resubscribing(2, {"//s/x/q2"});
    SubscriptionManager::ResolutionGroups byName;
    SubscriptionManager::IdentityLabelGroups openGroups;
    manager.addToResolutionGroup(&byName, &openGroups, open);
    manager.addToResolutionGroup(&byName, &openGroups, waiting);

    manager.sendResolutionGroups(byName, openGroups);

    EXPECT_EQ((Pairs{{"resubscription", "//s/a/q1"}}), fixture.sent());
    const auto opens = fixture.d_services->opens();
    ASSERT_EQ(1u, opens.size());
    EXPECT_EQ("//s/x", opens[0].d_name);
    fixture.d_services->add(fixture.d_x);
    opens[0].d_callback(DetailedResult(), fixture.d_x);
    EXPECT_EQ((Pairs{{"resubscription", "//s/a/q1"}, {"resubscription", "//s/x/q2"}}),
              fixture.sent());
}

// A resolution naming a numbered instance of a loaded service makes the
// instance and records the connection its data set opens on; a service
// already known keeps its connection.
TEST(AutoOpenTest, ResolvedServiceInstanceIsMadeAndRecordsItsConnection)
{
    // The answer below names the route "r1", which the fixture maps to k_ROUTER.
    AutoOpenFixture fixture(true);
    SubscriptionManager& manager = fixture.manager();
    namespace sd = api::servicedef;
    // A definition with just the base service //s/y, encoded and loaded as a real one would be,
    // gives the manager something to make the instance //s/y#3 from.
    sd::ServiceDefinition definition;
    definition.name() = "definitions";
    definition.version() = "1";
    sd::Service& base = definition.service().emplace_back();
    base.name() = "//s/y";
    testing_support::servicedefinitionsamples::setText(&base.version(), "1.0");
    std::stringbuf bytes;
    foundation::BerEncoder encoder;
    ASSERT_EQ(0, encoder.encode(&bytes, definition));
    // The blob takes its buffers from this factory, so the factory is declared first and outlives
    // it.
    foundation::PooledBlobBufferFactory factory(256);
    foundation::Blob blob(&factory);
    const std::string text = bytes.str();
    foundation::BlobUtil::append(&blob, text.data(), 0, static_cast<int>(text.size()));
    ASSERT_EQ(0, fixture.d_services->loadService("//s/y", blob));

    auto subscription = fixture.add("//s/a/t", 1);
    // A request has to be on its way before an answer can be handled; this one puts the first
    // entry in the bundler, whose result id the answer repeats.
    manager.sendResolveAndRouteRequestsNow({{"//s/a/t", subscription}}, nullptr, "",
                                           SubscriptionManager::e_SUBSCRIBE, fixture.d_a,
                                           k_ROUTER, {"r1"}, std::nullopt);
    api::protocol::ResolveAndRouteResult result;
    api::protocol::TopicRouting& routing = result.choice().makeTopicRouting();
    // One topic resolves to two streams: the first on an instance not yet known, the second on
    // //s/a, which already has a connection.
    for (const char* uts : {"//s/y#3/u", "//s/a/u"}) {
        api::protocol::RoutedStream stream;
        stream.dataSet().uts().fromBaseValue(api::String(uts));
        api::protocol::RouteSuccessRoute route;
        route.routerId() = api::String("r1");
        api::protocol::RouteSuccess success;
        success.route() = route;
        stream.routeResult() = success;
        routing.routedStreamList().push_back(stream);
    }
    Bundler::ResultIdAndResult<api::protocol::ResolveAndRouteResult> entry;
    // The result id ties the answer to the request sent above, and through it to the subscription.
    entry.resultId = fixture.d_harness.d_bundler->entries().at(0).d_resultId;
    entry.result = result;
    manager.handleResolveAndRouteResult(RequestResult::FINAL_RESPONSE, {entry}, nullptr);

    const std::shared_ptr<ServiceImpl> instance = fixture.d_services->getService("//s/y#3");
    ASSERT_TRUE(instance);
    // The number after '#' in the name becomes the id of the instance.
    EXPECT_EQ(3, instance->serviceId());
    // The starting value equals none of the connections used here, so a lookup that wrote nothing
    // would not pass the comparison.
    ConnectionContext recorded(-1, 0);
    EXPECT_EQ(0, fixture.d_harness.d_serviceConnectionView->connectionForService(&recorded,
                                                                                 instance));
    EXPECT_EQ(k_ROUTER, recorded);
    EXPECT_EQ(0, fixture.d_harness.d_serviceConnectionView->connectionForService(&recorded,
                                                                                 fixture.d_a));
    // The stream on //s/a was routed through "r1" too, yet the service stays on k_DIRECT. The
    // variable still held k_ROUTER from the lookup before, so this also shows that it was written
    // anew.
    EXPECT_EQ(k_DIRECT, recorded);
    // The data sets keep the order of the routed streams, so index 0 belongs to //s/y#3/u.
    ASSERT_EQ(2u, subscription->d_dataSets.size());
    EXPECT_EQ(instance, subscription->d_dataSets[0]->d_tickDeliveryInfo->service());
    // One open per (service, connection) group, in no set order.
    Pairs sent = fixture.sent();
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ((Pairs{{"open", "//s/a/u"}, {"open", "//s/y#3/u"}, {"resolveAndRoute", "//s/a/t"}}),
              sent);
}

}  // namespace qvlink::subscriptionAutoOpenTest
