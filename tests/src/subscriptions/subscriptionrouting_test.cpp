// The subscription manager's routable requests over a scripted endpoint
// selector: which (send, connectivity) answers send a batch, park it or
// fail it, who releases the handles, the OpenRequests of one step and the
// grouping for the next resolve-and-route round.

#include <cstdint>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/severity.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/simpleevent.h"
#include "src/common/userhandleimpl.h"
#include "src/services/requestprovider.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "testing/logcapture.h"
#include "testing/subscriptionmanagerharness.h"
#include "tests/src/subscriptions/subscriptionmanagerlogs_testutil.h"
#include "tests/src/requests/berpayload_testutil.h"

namespace qvlink::subscriptionRoutingTest {

using testing_support::CountingEndpointSelector;
using testing_support::SubscriptionManagerHarness;

// Drives a SubscriptionManager built by a test harness, with a scripted endpoint selector deciding
// each answer and a recording bundler keeping what was sent. Work goes in as data sets or as
// subscriptions by topic; the tests then read the bundler's entries and flush count, the manager's
// pending catalog, the status messages, the log lines and the selector's handle releases. The
// helpers and the two fixtures build pending subscriptions, services and work maps, and the larger
// fixture also registers its services and subscriptions with the manager. The log capture is
// shared between tests, so a test that looks for a line clears it first. Later tests cover
// resending parked work, failover of requests in flight, route selection and probes.
std::vector<std::string> debugLines()
{
    std::vector<std::string> result;
    for (const testing_support::LoggedRecord& record : subscriptionManagerTest::logs().recordsOf(
             "qvlink.session.subscriptionmanager.{7}")) {
        // Other severities are dropped here, so a message logged as an error or as info cannot
        // satisfy loggedLine().
        if (record.d_severity == foundation::Severity::e_DEBUG ||
            record.d_severity == foundation::Severity::e_WARN) {
            result.push_back(record.d_message);
        }
    }
    return result;
}

// Compares whole messages, not substrings, so an expected text must spell out every field the
// manager logs. A line with a variable tail needs its own search, as the authorization test does
// with a prefix.
bool loggedLine(const std::string& text)
{
    const std::vector<std::string> lines = debugLines();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Builds a subscription directly in the pending state without going through a subscribe call. It
// is not entered in the manager's correlation table, so a test that looks it up by correlation id,
// or expects it to be removed there, has to add it itself.
std::shared_ptr<SubscriptionInfo> pendingSubscription(const std::string& topic, std::uint64_t id)
{
    auto request = std::make_shared<SubscriptionRequestInfo>();
    request->d_topic = std::make_shared<const std::string>(topic);
    auto subscription =
        std::make_shared<SubscriptionInfo>(request, CorrelationId(id), nullptr, false, nullptr);
    subscription->d_state = SubscriptionInfo::e_PENDING;
    return subscription;
}

// Owns the manager, through the harness, together with the selector it talks to. Tests can reset
// the manager and still read the selector's counters, because the fixture keeps its own reference
// to the selector.
struct RoutingFixture {
    SubscriptionManagerHarness d_harness;
    std::shared_ptr<CountingEndpointSelector> d_selector =
        std::make_shared<CountingEndpointSelector>();
    // Service code 5 is what the selector records when the manager asks it for a handle for this
    // service. The service is not registered with the harness's service manager, so a lookup by
    // name does not find it.
    std::shared_ptr<const ServiceImpl> d_service = std::make_shared<ServiceImpl>("//s/x", 5);
    // Keeps the created subscriptions reachable after their work map has been handed over, so that
    // a test can check the state the manager left them in. Each builder call appends to it.
    std::vector<std::shared_ptr<SubscriptionInfo>> d_subscriptions;

    RoutingFixture() { d_harness.d_manager->setEndpointSelector(d_selector); }

    // Three data sets, uts0 to uts2, under the keys 10, 17 and 24 (10 + i * 7). The gaps make a
    // key differ from its position, so a test can tell whether the manager kept the keys or
    // numbered the work again.
    SubscriptionManager::RouteWork routeWork()
    {
        SubscriptionManager::RouteWork work;
        for (std::int64_t i = 0; i < 3; ++i) {
            auto subscription =
                pendingSubscription("//s/x/t" + std::to_string(i), static_cast<std::uint64_t>(i + 1));
            d_subscriptions.push_back(subscription);
            SubscriptionManager::DataSetContext context;
            context.d_subscription = subscription;
            context.d_dataSet = std::make_shared<DataSetInfo>(
                nullptr, "uts" + std::to_string(i), "1", ConnectionContext(-1, 0), -1, -1, 1);
            work.emplace(10 + i * 7, context);
        }
        return work;
    }

    // The same three-item batch for resolve-and-route work, keyed by topic instead of by number.
    // Correlation ids run from 1 to 3 in topic order.
    SubscriptionManager::SubscriptionMultimap resolveWork()
    {
        SubscriptionManager::SubscriptionMultimap work;
        for (std::uint64_t i = 0; i < 3; ++i) {
            auto subscription = pendingSubscription("//s/x/r" + std::to_string(i), i + 1);
            d_subscriptions.push_back(subscription);
            work.emplace("//s/x/r" + std::to_string(i), subscription);
        }
        return work;
    }
};

// Runs the 16 pairs of selector answers for route and for resolve-and-route work, each with one
// and with two distinct handles, which makes 64 runs. Both kinds of work must reach the same
// outcome for the same answers.
TEST(RoutableRequestTest, SendParkOrFailByTheSelectorsAnswers)
{
    enum Outcome { e_SENT, e_PARKED, e_FAILED };
    struct Case {
        int d_select;
        int d_fill;
        Outcome d_outcome;
    };
    // A 3 from either answer fails the batch, whatever the other one says. Otherwise it is sent
    // when the selection is 1 and the connectivity answer is 1 or 2, and the remaining pairs park
    // it: {1, 0} parks although a connection was selected, and {0, 1} parks although the
    // connectivity was filled.
    const Case cases[] = {
        {1, 1, e_SENT},   {1, 2, e_SENT},   {1, 0, e_PARKED}, {1, 3, e_FAILED},
        {0, 0, e_PARKED}, {0, 1, e_PARKED}, {0, 2, e_PARKED}, {0, 3, e_FAILED},
        {2, 0, e_PARKED}, {2, 1, e_PARKED}, {2, 2, e_PARKED}, {2, 3, e_FAILED},
        {3, 0, e_FAILED}, {3, 1, e_FAILED}, {3, 2, e_FAILED}, {3, 3, e_FAILED},
    };
    const ConnectionContext chosen(4, 2);
    for (const Case& c : cases) {
        for (const bool resolve : {false, true}) {
            for (const bool oneHandle : {false, true}) {
                SCOPED_TRACE(std::to_string(c.d_select) + "," + std::to_string(c.d_fill) +
                             (resolve ? " resolve" : " route") + (oneHandle ? " one" : " two"));
                // The capture outlives the fixture, so without this a line logged by an earlier
                // run would satisfy the checks of this one.
                subscriptionManagerTest::logs().clear();
                RoutingFixture fixture;
                SubscriptionManager& manager = *fixture.d_harness.d_manager;
                // The selector hands out the same connection and the same two points of presence
                // in each run; what varies is the pair of result codes, so a different outcome can
                // come from nothing else.
                fixture.d_selector->script(c.d_select, chosen, c.d_fill,
                                           {PointOfPresenceId("P1"), PointOfPresenceId("P2")});
                // Two 32-bit handles are packed into one value, one in each half. With 6 in both
                // halves there is a single handle, which must be released once and not twice; 9
                // and 4 are two handles with one release each.
                const std::uint64_t handles =
                    oneHandle ? ((std::uint64_t(6) << 32) | 6) : ((std::uint64_t(9) << 32) | 4);
                const auto collector = manager.createStatusEventList(3);
                if (resolve) {
                    manager.sendResolveAndRouteRequests(fixture.resolveWork(), nullptr, "lbl",
                                                        SubscriptionManager::e_SUBSCRIBE,
                                                        fixture.d_service, handles, collector);
                }
                else {
                    manager.sendRouteRequests(fixture.routeWork(), nullptr, "lbl",
                                              SubscriptionManager::e_SUBSCRIBE,
                                              fixture.d_service, handles, collector);
                }
                const auto entries = fixture.d_harness.d_bundler->entries();
                const auto releases = fixture.d_selector->releases();
                // The catalog key under which batches wait when they have no connection. Batches
                // in flight are filed under their real connection instead, so the two counts do
                // not mix.
                const ConnectionContext parked(-2, 0);
                switch (c.d_outcome) {
                  case e_SENT: {
                    ASSERT_EQ(3u, entries.size());
                    for (const auto& entry : entries) {
                        EXPECT_EQ(resolve ? "resolveAndRoute" : "route", entry.d_kind);
                        EXPECT_EQ(chosen, entry.d_context);
                        // The connectivity travels with every entry.
                        EXPECT_EQ((std::vector<std::string>{"P1", "P2"}), entry.d_routerIds);
                    }
                    // Three entries but one flush: the batch is built completely before it goes
                    // out.
                    EXPECT_EQ(1, fixture.d_harness.d_bundler->numFlushes());
                    EXPECT_TRUE(collector->messages().empty());
                    EXPECT_EQ(0, manager.numPendingRequests(parked));
                    // The routing context holds the handles until its
                    // requests are done.
                    EXPECT_TRUE(releases.empty());
                    // The expected text is formatted with the context's own stream operator, so
                    // this check follows the format used for contexts elsewhere in the logs.
                    EXPECT_TRUE(loggedLine("Send routable request to " +
                                           [&] {
                                               std::ostringstream text;
                                               text << chosen;
                                               return text.str();
                                           }()));
                    // A sent resolve-and-route batch also leaves one copy in the catalog under its
                    // connection, which is what a later failover works from. Result ids start at 1
                    // in a new fixture, so 1 is the first request of the batch.
                    if (resolve) {
                        EXPECT_EQ(1, manager.numPendingRequests(chosen));
                        EXPECT_TRUE(manager.hasResolveAndRouteRequest(1));
                    }
                    else {
                        EXPECT_TRUE(manager.hasRouteRequest(1));
                    }
                    break;
                  }
                  case e_PARKED:
                    EXPECT_TRUE(entries.empty());
                    EXPECT_TRUE(collector->messages().empty());
                    // The catalog counts batches while the log line counts the requests in them,
                    // hence 1 here and 3 in the text below.
                    EXPECT_EQ(1, manager.numPendingRequests(parked));
                    EXPECT_TRUE(loggedLine(
                        "3 new request(s) now pending. Optype: subscribe Service: //s/x"));
                    break;
                  case e_FAILED:
                    EXPECT_TRUE(entries.empty());
                    EXPECT_EQ(0, manager.numPendingRequests(parked));
                    // A failure is reported per subscription and not per batch: three
                    // subscriptions give three messages, put into the collector passed by the
                    // caller. Nothing stays in the catalog to be tried again.
                    ASSERT_EQ(3u, collector->messages().size());
                    for (const auto& message : collector->messages()) {
                        EXPECT_EQ("SubscriptionFailure",
                                  std::string(message->messageType().view()));
                    }
                    for (const auto& subscription : fixture.d_subscriptions) {
                        EXPECT_EQ(SubscriptionInfo::e_CANCELLED, subscription->d_state);
                    }
                    break;
                }
                // A batch that was not sent has no routing context to own the handles, so they
                // must be back with the selector by the time the call returns. The manager is
                // still alive here, so its destruction cannot account for these releases.
                if (c.d_outcome != e_SENT) {
                    // The map goes from handle to number of releases. Comparing the whole map
                    // catches a missing release, a double one and the release of a handle that was
                    // not passed in.
                    EXPECT_EQ(oneHandle ? (std::map<int, int>{{6, 1}})
                                        : (std::map<int, int>{{4, 1}, {9, 1}}),
                              releases);
                }
            }
        }
    }
}

// Shows the other end of the handles' life for a batch that was sent: they stay held while
// requests are open and go back once each when the context owning them goes away.
TEST(RoutableRequestTest, SentContextReleasesTheHandlesWithItsLastRequest)
{
    RoutingFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    // The answers 1 and 2 send the batch, so ownership of handles 9 and 4 passes to its routing
    // context.
    fixture.d_selector->script(1, ConnectionContext(1, 1), 2);
    manager.sendRouteRequests(fixture.routeWork(), nullptr, "", SubscriptionManager::e_REROUTE,
                              fixture.d_service, (std::uint64_t(9) << 32) | 4,
                              manager.createStatusEventList(3));
    EXPECT_TRUE(fixture.d_selector->releases().empty());
    // Destroying the manager drops its outstanding requests and with them the last references to
    // the routing context. The selector has to outlive the manager for the release to be seen.
    fixture.d_harness.d_manager.reset();
    EXPECT_EQ((std::map<int, int>{{4, 1}, {9, 1}}), fixture.d_selector->releases());
}

// With no work there is no request to carry the handles, so the send step must return them itself
// instead of leaving them with a context that nothing would ever finish.
TEST(RoutableRequestTest, EmptyBatchIsNotSentAndReleasesItsHandles)
{
    subscriptionManagerTest::logs().clear();
    RoutingFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    // Both halves hold handle 3, so one release is expected. The connection is already given,
    // which is why the selector needs no script in this test.
    manager.sendRouteRequestsNow({}, nullptr, "", 0, fixture.d_service, ConnectionContext(1, 1),
                                 {}, (std::uint64_t(3) << 32) | 3);
    // The same path without handles. It must not add a release, so the map checked below still
    // holds the single entry from the call above.
    manager.sendResolveAndRouteRequestsNow({}, nullptr, "", 0, fixture.d_service,
                                           ConnectionContext(1, 1), {}, std::nullopt);
    EXPECT_TRUE(fixture.d_harness.d_bundler->entries().empty());
    EXPECT_EQ(0, fixture.d_harness.d_bundler->numFlushes());
    EXPECT_TRUE(loggedLine("Empty routable request is not sent."));
    EXPECT_EQ((std::map<int, int>{{3, 1}}), fixture.d_selector->releases());
}

// Data sets of one service, identity and label share a single handle even when they are opened on
// different connections. The handle must last until the last of those opens is gone.
TEST(OpenRequestTest, OneSharedContextPerStepReleasedWithTheLastOpen)
{
    RoutingFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    // An empty step sends and flushes nothing but still has to give back the handle it was passed,
    // here 11.
    manager.sendOpenRequests({}, nullptr, "", 0, fixture.d_service, 11);
    EXPECT_TRUE(fixture.d_harness.d_bundler->entries().empty());
    EXPECT_EQ(0, fixture.d_harness.d_bundler->numFlushes());
    EXPECT_EQ((std::map<int, int>{{11, 1}}), fixture.d_selector->releases());

    SubscriptionManager::OpenWork work;
    const auto route = fixture.routeWork();
    // A subscription with a snapshot context, opened in the same step as the ordinary ones. It
    // takes the same sending path and counts as a normal entry in the bundler.
    auto snapshot = pendingSubscription("//s/x/snap", 9);
    snapshot->d_snapshotContext = SnapshotContext::create(CorrelationId(90), nullptr);
    // Copies the first context and swaps its subscription, so two subscriptions refer to the same
    // data set, uts0. Both must get their own open request.
    SubscriptionManager::DataSetContext snapshotContext = route.begin()->second;
    snapshotContext.d_subscription = snapshot;
    // Connection (2, 1) is filled in before (1, 1), yet the entries are expected with (1, 1)
    // first. The opens go out in the order of the connection keys, not in the order of insertion.
    work[ConnectionContext(2, 1)].push_back(std::next(route.begin())->second);
    work[ConnectionContext(1, 1)].push_back(route.begin()->second);
    work[ConnectionContext(1, 1)].push_back(snapshotContext);
    SubscriptionManager::OpenGroups groups;
    // The outer key is the pair of identity and label, the inner one the service. Each such
    // combination is a step with its own handle.
    groups[{nullptr, "lbl"}][fixture.d_service] = work;
    manager.openDataSets(groups, SubscriptionManager::e_REROUTE);

    const auto entries = fixture.d_harness.d_bundler->entries();
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ(ConnectionContext(1, 1), entries[0].d_context);
    EXPECT_EQ(ConnectionContext(1, 1), entries[1].d_context);
    EXPECT_EQ(ConnectionContext(2, 1), entries[2].d_context);
    EXPECT_EQ("uts0", entries[0].d_topic);
    EXPECT_EQ("uts1", entries[2].d_topic);
    // Three opens over two connections still end in one flush, since the step is flushed as a
    // whole.
    EXPECT_EQ(1, fixture.d_harness.d_bundler->numFlushes());
    // One handle is created for service code 5 and shared by the three opens; a second element
    // here would mean one handle per connection or per data set.
    EXPECT_EQ(std::vector<int>{5}, fixture.d_selector->createdFor());
    // The selector numbers the handles it creates from 100, so 100 is the handle of this step. It
    // must not be released while the opens are outstanding.
    EXPECT_EQ(0, fixture.d_selector->releases().count(100));
    fixture.d_harness.d_manager.reset();
    EXPECT_EQ(1, fixture.d_selector->releases().at(100));
}

// The service is not registered with the manager here, so the subscriptions cannot be filed under
// a service object and are grouped under the service name taken from the topic.
TEST(ResolutionGroupTest, UnknownServiceGroupsByNameThenIdentityAndLabel)
{
    RoutingFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    auto identity = std::shared_ptr<const UserHandleImpl>();
    SubscriptionManager::ResolutionGroups byName;
    SubscriptionManager::IdentityLabelGroups open;
    std::vector<std::shared_ptr<SubscriptionInfo>> subscriptions;
    for (std::uint64_t i = 0; i < 3; ++i) {
        auto subscription = pendingSubscription("//s/x/a", i + 1);
        // Queues a new request on top of the original topic. The grouping works on what is queued:
        // requests 0 and 1 have no label, request 2 has the label "other".
        subscription->enqueueRequest(
            std::make_shared<const std::string>("//s/x/q" + std::to_string(i)), 0,
            i == 2 ? std::make_shared<const std::string>("other") : nullptr);
        manager.addToResolutionGroup(&byName, &open, subscription);
    }
    // No queued request: nothing filed.
    manager.addToResolutionGroup(&byName, &open, pendingSubscription("//s/x/b", 7));
    EXPECT_TRUE(open.empty());
    ASSERT_EQ(1u, byName.size());
    // "//s/x/q0" is filed under "//s/x", the service part of the queued topic.
    const auto& groups = byName.at("//s/x");
    ASSERT_EQ(2u, groups.size());
    // The two requests without a label fall into one group and the labelled one gets its own, so
    // they will be resolved in two separate requests.
    EXPECT_EQ(2u, groups.at({nullptr, ""}).size());
    EXPECT_EQ(1u, groups.at({nullptr, "other"}).size());
    // The key inside a group is the queued topic and not the current "//s/x/a", which all three
    // subscriptions share.
    EXPECT_EQ(1u, groups.at({nullptr, ""}).count("//s/x/q0"));
}

// All four subscriptions have the same topic, so their relative order within equal keys is what is
// being tested. That order decides the order of the later requests.
TEST(ResolutionGroupTest, PartitionByResolvedKeepsOrder)
{
    SubscriptionManager::SubscriptionMultimap input;
    for (std::uint64_t i = 0; i < 4; ++i) {
        auto subscription = pendingSubscription("//s/x/t", i + 1);
        // Ids 1 to 4 get the flags 0, 1, 0, 1, so 2 and 4 count as resolved and 1 and 3 as
        // unresolved.
        subscription->d_requestInfo->d_resolved = i % 2;
        input.emplace("//s/x/t", subscription);
    }
    SubscriptionManager::SubscriptionMultimap resolved;
    SubscriptionManager::SubscriptionMultimap unresolved;
    SubscriptionManager::partitionByResolved(&resolved, &unresolved, input);
    ASSERT_EQ(2u, resolved.size());
    ASSERT_EQ(2u, unresolved.size());
    EXPECT_EQ(CorrelationId(2), resolved.begin()->second->d_correlationId);
    EXPECT_EQ(CorrelationId(4), std::next(resolved.begin())->second->d_correlationId);
    EXPECT_EQ(CorrelationId(1), unresolved.begin()->second->d_correlationId);
}

// ---- Routed and pending requests ----

std::string textAtPath(const MessageImpl& message, const char* first, const char* second)
{
    FieldImpl* element = nullptr;
    if (message.fieldImpl()->findExistingElement(&element, Name(first)) != 0 || !element) {
        return "<none>";
    }
    FieldImpl* child = nullptr;
    if (element->findExistingElement(&child, Name(second)) != 0 || !child) {
        return "<none>";
    }
    const char* text = nullptr;
    std::size_t length = 0;
    // Numeric fields are converted as well, which is why tests compare an error code with the text
    // "-1". The length is passed on, so the result does not depend on a terminating null.
    return child->getValueAsString(&text, &length, 0) == 0 ? std::string(text, length)
                                                           : "<none>";
}

// Adds two services that the manager can find by name from a topic. They differ in how many
// handles a resolve-and-route request needs, so both cases run in one call.
struct PendingFixture : RoutingFixture {
    std::shared_ptr<ServiceImpl> d_a = std::make_shared<ServiceImpl>("//s/a", 11);
    std::shared_ptr<ServiceImpl> d_b = std::make_shared<ServiceImpl>("//s/b", 22);

    PendingFixture()
    {
        // B resolves through another service, 77, than the 22 that serves its data, so its
        // requests need a handle for each. A has no separate resolution code and uses 11 for both.
        d_b->setSubscriberResolutionServiceId(77);
        d_harness.d_serviceManager->add(d_a);
        d_harness.d_serviceManager->add(d_b);
    }

    // The ids 1, 2 and 3 belong to //s/a/1, //s/b/1 and //s/a/2 in that order, so
    // d_subscriptions[1] is B's. The multimap sorts by topic and places A's two next to each
    // other.
    SubscriptionManager::SubscriptionMultimap twoServices(bool terminateOnFailover = false)
    {
        SubscriptionManager::SubscriptionMultimap set;
        std::uint64_t id = 1;
        for (const char* topic : {"//s/a/1", "//s/b/1", "//s/a/2"}) {
            auto subscription = pendingSubscription(topic, id++);
            subscription->d_terminateOnFailover = terminateOnFailover;
            // The manager finds and removes ended subscriptions through this table, so the tests
            // on released ids and on failed lookups depend on this entry.
            d_harness.d_manager->subscriptionCorrelation()->add(subscription->d_correlationId,
                                                                subscription);
            d_subscriptions.push_back(subscription);
            set.emplace(topic, subscription);
        }
        return set;
    }
};

TEST(PendingRequestTest, TwoServicesTwoChoicesAndRequests)
{
    PendingFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    fixture.d_selector->script(1, ConnectionContext(3, 1), 1, {PointOfPresenceId("P1")});
    // The connection (-1, 0) leaves the choice to the selector. The next test passes a real
    // connection instead, and there the selector is not asked for handles.
    manager.resolveAndRoute(fixture.twoServices(), nullptr, "", SubscriptionManager::e_SUBSCRIBE,
                            ConnectionContext(-1, 0));
    // A's code; B's code and its subscriber-resolution id (the services
    // in no particular order).
    std::vector<int> codes = fixture.d_selector->createdFor();
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ((std::vector<int>{11, 22, 77}), codes);
    const auto entries = fixture.d_harness.d_bundler->entries();
    ASSERT_EQ(3u, entries.size());
    std::vector<std::string> topics;
    for (const auto& entry : entries) {
        topics.push_back(entry.d_topic);
    }
    // One request per service: A's two topics next to each other, in order.
    const std::vector<std::vector<std::string>> orders = {{"//s/a/1", "//s/a/2", "//s/b/1"},
                                                          {"//s/b/1", "//s/a/1", "//s/a/2"}};
    EXPECT_NE(std::find(orders.begin(), orders.end(), topics), orders.end());
    // Each service's batch is flushed and filed in the catalog separately, so three topics in two
    // services give two flushes and two pending requests.
    EXPECT_EQ(2, fixture.d_harness.d_bundler->numFlushes());
    EXPECT_EQ(2, manager.numPendingRequests(ConnectionContext(3, 1)));
    EXPECT_TRUE(fixture.d_harness.d_statusPublisher->events().empty());
    // B's context holds its two handles, A's its one.
    fixture.d_harness.d_manager.reset();
    // Three handles were created, numbered from 100: one for A and two for B. Each goes back once,
    // whichever service happened to be handled first.
    EXPECT_EQ((std::map<int, int>{{100, 1}, {101, 1}, {102, 1}}), fixture.d_selector->releases());
}

// A connection given by the caller is used only if a point of presence is known for it. Otherwise
// the subscriptions end with an error; they are not parked and the selector is not tried as a
// fallback.
TEST(PendingRequestTest, SetConnectionNeedsAPointOfPresence)
{
    PendingFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    auto set = fixture.twoServices();
    // A subscription that was already established must end with SubscriptionTerminated, while one
    // still pending gets SubscriptionFailure. Marking one of the three makes both messages appear.
    fixture.d_subscriptions[1]->d_state = SubscriptionInfo::e_SUBSCRIBED;
    manager.resolveAndRoute(set, nullptr, "", SubscriptionManager::e_SUBSCRIBE,
                            ConnectionContext(3, 1));
    EXPECT_TRUE(fixture.d_harness.d_bundler->entries().empty());
    const auto events = fixture.d_harness.d_statusPublisher->events();
    // The three messages are published together in one event list, not as three events.
    ASSERT_EQ(1u, events.size());
    auto* list = dynamic_cast<SimpleEventList*>(events[0].get());
    ASSERT_NE(nullptr, list);
    ASSERT_EQ(3u, list->messages().size());
    // A multiset compares the message types with their counts and leaves the order open.
    std::multiset<std::string> types;
    for (const auto& message : list->messages()) {
        types.insert(std::string(message->messageType().view()));
        EXPECT_EQ("No connection to send subscription request",
                  textAtPath(*message, "reason", "description"));
        EXPECT_EQ("-1", textAtPath(*message, "reason", "errorCode"));
    }
    EXPECT_EQ((std::multiset<std::string>{"SubscriptionFailure", "SubscriptionFailure",
                                          "SubscriptionTerminated"}),
              types);
    // Both kinds of ending release the correlation id, so that each of the three can be used
    // again.
    EXPECT_EQ(3u, fixture.d_harness.released().size());

    // The same call on a new fixture, this time with a point of presence registered for the
    // connection.
    PendingFixture routed;
    routed.d_harness.d_pointOfPresenceIdMap->add(PointOfPresenceId("P2"), ConnectionContext(3, 1));
    routed.d_harness.d_manager->resolveAndRoute(routed.twoServices(), nullptr, "",
                                                SubscriptionManager::e_SUBSCRIBE,
                                                ConnectionContext(3, 1));
    const auto entries = routed.d_harness.d_bundler->entries();
    ASSERT_EQ(3u, entries.size());
    for (const auto& entry : entries) {
        EXPECT_EQ(ConnectionContext(3, 1), entry.d_context);
    }
    // The connection was fixed by the caller, so no handles were created for the selector to
    // choose with.
    EXPECT_TRUE(routed.d_selector->createdFor().empty());
}

// Parked batches can be resent for one service or for all of them. What was taken leaves the
// catalog before it is routed again, so it cannot go out twice.
TEST(PendingRequestTest, ResendingTakesTheServicesRequestsAndDropsTheEmptyCatalog)
{
    PendingFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    const ConnectionContext parked(-2, 0);
    fixture.d_selector->script(2, ConnectionContext(3, 1), 2);
    manager.resolveAndRoute(fixture.twoServices(), nullptr, "", SubscriptionManager::e_SUBSCRIBE,
                            ConnectionContext(-1, 0));
    // One parked batch per service: A's with two topics and B's with one.
    EXPECT_EQ(2, manager.numPendingRequests(parked));

    fixture.d_selector->script(1, ConnectionContext(3, 1), 1);
    // Naming A takes its batch alone, and B's stays parked although the selector would now let it
    // go. The returned list carries the status messages of the resend and is empty when all went
    // out.
    auto list = manager.sendPendingRequests(fixture.d_a);
    EXPECT_TRUE(list->messages().empty());
    EXPECT_EQ(1, manager.numPendingRequests(parked));
    auto entries = fixture.d_harness.d_bundler->entries();
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ("//s/a/1", entries[0].d_topic);
    EXPECT_EQ("//s/a/2", entries[1].d_topic);

    // A null service stands for all services. Once the last batch is taken, the catalog for that
    // key is removed as well and does not stay behind empty.
    list = manager.sendPendingRequests(nullptr);
    EXPECT_FALSE(manager.hasPendingCatalog(parked));
    entries = fixture.d_harness.d_bundler->entries();
    // The bundler's record is cumulative: entries 0 and 1 are A's from the first resend, so B's
    // topic is at index 2.
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ("//s/b/1", entries[2].d_topic);
    // With no catalog left the call still returns a list, an empty one and not a null pointer.
    EXPECT_TRUE(manager.sendPendingRequests(nullptr)->messages().empty());
}

// A subscription marked to end on failover is not sent again from the catalog. It ends at the
// resend, even though the selector offers a connection by then.
TEST(PendingRequestTest, TerminateOnFailoverSubscriptionsOnlyEnd)
{
    PendingFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    fixture.d_selector->script(2, ConnectionContext(3, 1), 2);
    manager.resolveAndRoute(fixture.twoServices(true), nullptr, "",
                            SubscriptionManager::e_SUBSCRIBE, ConnectionContext(-1, 0));
    // These answers would send the batch, so the empty bundler below is due to the flag and not to
    // the selector.
    fixture.d_selector->script(1, ConnectionContext(3, 1), 1);
    const auto list = manager.sendPendingRequests(nullptr);
    EXPECT_TRUE(fixture.d_harness.d_bundler->entries().empty());
    EXPECT_FALSE(manager.hasPendingCatalog(ConnectionContext(-2, 0)));
    // One message per subscription, returned to the caller in the list. The state is pending here,
    // yet the message is SubscriptionTerminated, because the ending comes from the failover flag.
    ASSERT_EQ(3u, list->messages().size());
    for (const auto& message : list->messages()) {
        EXPECT_EQ("SubscriptionTerminated", std::string(message->messageType().view()));
        EXPECT_EQ("SubscriptionManager", textAtPath(*message, "reason", "source"));
        EXPECT_EQ("IO_ERROR", textAtPath(*message, "reason", "category"));
        EXPECT_EQ("-1", textAtPath(*message, "reason", "errorCode"));
        EXPECT_EQ("Connection Down", textAtPath(*message, "reason", "description"));
    }
    const std::vector<CorrelationId> released = fixture.d_harness.released();
    EXPECT_EQ(3u, released.size());
    for (std::uint64_t id = 1; id <= 3; ++id) {
        // Counting each id separately shows that none is released twice, which a check of the
        // total alone would miss.
        EXPECT_EQ(1, std::count(released.begin(), released.end(), CorrelationId(id)));
    }
    for (const auto& subscription : fixture.d_subscriptions) {
        // The ended subscriptions must also be gone from the correlation table.
        EXPECT_EQ(nullptr, manager.findSubscription(subscription->d_correlationId));
    }
}

// Route work for several services can be parked as one batch. On resending it is split up again by
// the service of each data set, whatever service the batch was first routed under.
TEST(PendingRequestTest, ParkedRouteWorkIsRoutedAgainPerIdentityLabelAndService)
{
    PendingFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    SubscriptionManager::RouteWork work;
    std::int64_t index = 0;
    // The services alternate A, B, A, so uts0 and uts2 belong to A and uts1 to B. Regrouping
    // therefore has to reorder the work, which gives the two possible topic orders checked at the
    // end.
    for (const auto& service : {fixture.d_a, fixture.d_b, fixture.d_a}) {
        auto subscription = pendingSubscription(std::string(service->name().view()) + "/t", 1);
        SubscriptionManager::DataSetContext context;
        context.d_subscription = subscription;
        context.d_dataSet =
            subscription->addDataSet(service, "uts" + std::to_string(index), ConnectionContext(1, 1),
                                     -1, -1);
        work.emplace(index++, context);
    }
    fixture.d_selector->script(0, ConnectionContext(3, 1), 0);
    // The whole mixed batch goes in under A with handle 5 already supplied, so this call creates
    // no handles. With the answers 0 and 0 it is parked as a single request.
    manager.routeServiceDataSets(work, nullptr, "", SubscriptionManager::e_REROUTE, fixture.d_a,
                                 5);
    EXPECT_EQ(1, manager.numPendingRequests(ConnectionContext(-2, 0)));
    fixture.d_selector->script(1, ConnectionContext(3, 1), 1);
    manager.sendPendingRequests(nullptr);
    std::vector<int> codes = fixture.d_selector->createdFor();
    std::sort(codes.begin(), codes.end());
    // One handle for each service, made during the resend. Route requests need no resolution
    // handle, so B's 77 is missing here, unlike in the resolve-and-route test above.
    EXPECT_EQ((std::vector<int>{11, 22}), codes);
    const auto entries = fixture.d_harness.d_bundler->entries();
    ASSERT_EQ(3u, entries.size());
    std::vector<std::string> topics;
    for (const auto& entry : entries) {
        EXPECT_EQ("route", entry.d_kind);
        topics.push_back(entry.d_topic);
    }
    const std::vector<std::vector<std::string>> orders = {{"uts0", "uts2", "uts1"},
                                                          {"uts1", "uts0", "uts2"}};
    EXPECT_NE(std::find(orders.begin(), orders.end(), topics), orders.end());
    // The single parked batch went out as two, one flush for each service.
    EXPECT_EQ(2, fixture.d_harness.d_bundler->numFlushes());
}

// Parking replaces the callers' keys by running numbers, so a parked batch looks the same
// whichever keys it arrived with. The numbers follow the iteration order of the input.
TEST(PendingRequestTest, ParkedWorkIsNumberedFromOneInInputOrder)
{
    RoutingFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    const ConnectionContext parked(-2, 0);
    fixture.d_selector->script(2, ConnectionContext(3, 1), 2);
    // Route work under the keys 10, 17 and 24.
    manager.sendRouteRequests(fixture.routeWork(), nullptr, "", SubscriptionManager::e_SUBSCRIBE,
                              fixture.d_service, 4, manager.createStatusEventList(3));
    // Twelve subscriptions whose topic order is not their creation order
    // and whose numbers pass 9.
    SubscriptionManager::SubscriptionMultimap work;
    // Topics run from //s/x/11 down to //s/x/0 while the ids run from 1 to 12. Topics sort as
    // text, so 10 comes before 2: //s/x/10, which has id 2, is the third entry and must get the
    // number 3.
    for (std::uint64_t i = 0; i < 12; ++i) {
        const std::string topic = "//s/x/" + std::to_string(11 - i);
        work.emplace(topic, pendingSubscription(topic, i + 1));
    }
    manager.sendResolveAndRouteRequests(work, nullptr, "", SubscriptionManager::e_SUBSCRIBE,
                                        fixture.d_service, 4, manager.createStatusEventList(3));

    // Returns pairs of request id and a copy of the request, in the order in which they were
    // parked: the route batch first, then the resolve-and-route one.
    const auto requests = manager.pendingRequests(parked);
    ASSERT_EQ(2u, requests.size());
    // Reading leaves the catalog as it was.
    EXPECT_EQ(2, manager.numPendingRequests(parked));

    const SubscriptionManager::PendingRequest& route = requests[0].second;
    EXPECT_EQ(SubscriptionManager::PendingRequest::e_ROUTE, route.d_kind);
    // A pending request fills just the map that matches its kind and leaves the other one null, so
    // readers have to check the kind before using either.
    EXPECT_EQ(nullptr, route.d_resolveAndRouteRequests);
    ASSERT_NE(nullptr, route.d_routeRequests);
    std::vector<std::pair<std::int64_t, std::string>> routeKeys;
    for (const auto& entry : *route.d_routeRequests) {
        routeKeys.emplace_back(entry.first, entry.second.d_dataSet->d_uts);
    }
    // The keys 10, 17 and 24 have become 1, 2 and 3, with the data sets still in the same order.
    EXPECT_EQ((std::vector<std::pair<std::int64_t, std::string>>{
                  {1, "uts0"}, {2, "uts1"}, {3, "uts2"}}),
              routeKeys);

    const SubscriptionManager::PendingRequest& resolve = requests[1].second;
    EXPECT_EQ(SubscriptionManager::PendingRequest::e_RESOLVEANDROUTE, resolve.d_kind);
    EXPECT_EQ(nullptr, resolve.d_routeRequests);
    ASSERT_NE(nullptr, resolve.d_resolveAndRouteRequests);
    SubscriptionManager::SubscriptionsById expected;
    std::int64_t number = 0;
    for (const auto& entry : work) {
        expected.emplace(++number, entry.second);
    }
    // The values are shared pointers, so equality here means the very same subscription objects
    // and not equal copies.
    EXPECT_EQ(expected, *resolve.d_resolveAndRouteRequests);
}

// For a batch in flight the catalog copy is keyed by the bundler's result ids, unlike a parked
// one. An answer or a failover can then go from a result id to its subscription directly.
TEST(PendingRequestTest, InFlightCopySharesItsSubscriptionsByResultIdWithTheRoutingContext)
{
    RoutingFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    const ConnectionContext connection(3, 1);
    // Two result ids taken before: result ids and positions differ.
    fixture.d_harness.d_bundler->addOpen({"x", false}, nullptr, connection, "");
    fixture.d_harness.d_bundler->addOpen({"y", false}, nullptr, connection, "");
    const auto work = fixture.resolveWork();
    // This call takes the connection and connectivity as given and does not consult the selector,
    // so the fixture's selector is left without a script.
    manager.sendResolveAndRouteRequestsNow(work, nullptr, "lbl", SubscriptionManager::e_SUBSCRIBE,
                                           fixture.d_service, connection, {"P1"}, std::nullopt);

    const auto copies = manager.pendingRequests(connection);
    ASSERT_EQ(1u, copies.size());
    const SubscriptionManager::PendingRequest& copy = copies[0].second;
    EXPECT_EQ(SubscriptionManager::PendingRequest::e_RESOLVEANDROUTE, copy.d_kind);
    ASSERT_NE(nullptr, copy.d_resolveAndRouteRequests);
    SubscriptionManager::SubscriptionsById expected;
    // The two opens above used the ids 1 and 2, so the first subscription gets 3 and the batch
    // covers 3 to 5.
    std::int64_t resultId = 2;
    for (const auto& entry : work) {
        expected.emplace(++resultId, entry.second);
    }
    EXPECT_EQ(expected, *copy.d_resolveAndRouteRequests);
    for (std::int64_t id = 3; id <= 5; ++id) {
        const auto context = manager.resolveAndRouteContext(id);
        ASSERT_NE(nullptr, context) << id;
        // Compares the pointers: the catalog copy and the routing context share one map, so a
        // change through one is seen through the other.
        EXPECT_EQ(copy.d_resolveAndRouteRequests, context->d_subscriptions);
        ASSERT_TRUE(context->d_pendingRequestId.has_value());
        // The context remembers the id of its catalog copy, which lets the manager remove that
        // copy when the request is finished or dropped.
        EXPECT_EQ(copies[0].first, *context->d_pendingRequestId);
        EXPECT_EQ(connection, context->d_connectionContext);
    }
    // Id 1 belongs to an open request, so a lookup among resolve-and-route requests must not find
    // it.
    EXPECT_EQ(nullptr, manager.resolveAndRouteContext(1));
}

// ---- Failover of routed requests ----

// The result id of the resolve-and-route entry of `topic`; 0 when none.
std::int64_t resultIdOf(const std::vector<testing_support::RecordingBundler::Entry>& entries,
                        const std::string& topic)
{
    // Returns the first match. After a topic has been sent again its older id would be found, so
    // the tests read the ids before they trigger a failover.
    for (const auto& entry : entries) {
        if (entry.d_kind == "resolveAndRoute" && entry.d_topic == topic) {
            return entry.d_resultId;
        }
    }
    return 0;
}

// When the service that resolves a request goes down on a connection, the requests waiting there
// for it are dropped and their subscriptions are resolved again. Requests of other services on
// that connection stay untouched.
TEST(RoutedFailoverTest, ResolutionServiceDownForgetsItsRequestsAndResolvesEachAgain)
{
    subscriptionManagerTest::logs().clear();
    PendingFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    const ConnectionContext connection(3, 1);
    fixture.d_selector->script(1, connection, 1, {PointOfPresenceId("P1")});
    manager.resolveAndRoute(fixture.twoServices(), nullptr, "lbl",
                            SubscriptionManager::e_SUBSCRIBE, ConnectionContext(-1, 0));
    auto entries = fixture.d_harness.d_bundler->entries();
    ASSERT_EQ(3u, entries.size());
    // Taken before the failover, since they are needed to tell the forgotten request from its
    // replacement.
    const std::int64_t b1 = resultIdOf(entries, "//s/b/1");
    const std::int64_t a1 = resultIdOf(entries, "//s/a/1");
    const std::int64_t a2 = resultIdOf(entries, "//s/a/2");
    ASSERT_EQ(2, manager.numPendingRequests(connection));

    // B resolves through 77: its own code is not its resolution code; on
    // another connection nothing is in flight.
    auto collector = manager.makeStatusEventCollector();
    manager.failoverPendingResolveAndRoute(fixture.d_b, connection, 22, &collector);
    manager.failoverPendingResolveAndRoute(fixture.d_b, ConnectionContext(3, 2), 77, &collector);
    // Neither call may change anything: the first names B's own code, not the one it resolves
    // through, and the second names a connection without requests.
    EXPECT_EQ(3u, fixture.d_harness.d_bundler->entries().size());
    EXPECT_EQ(2, manager.numPendingRequests(connection));
    EXPECT_TRUE(fixture.d_selector->releases().empty());

    // Connection and resolution code both match now. The selector still answers with the same
    // connection, so the replacement goes out on it and its catalog copy is filed under the same
    // key.
    manager.failoverPendingResolveAndRoute(fixture.d_b, connection, 77, &collector);
    entries = fixture.d_harness.d_bundler->entries();
    ASSERT_EQ(4u, entries.size());
    EXPECT_EQ("resolveAndRoute", entries[3].d_kind);
    EXPECT_EQ("//s/b/1", entries[3].d_topic);
    // The old result id is forgotten, A's stay.
    EXPECT_FALSE(manager.hasResolveAndRouteRequest(b1));
    EXPECT_TRUE(manager.hasResolveAndRouteRequest(entries[3].d_resultId));
    EXPECT_TRUE(manager.hasResolveAndRouteRequest(a1));
    EXPECT_TRUE(manager.hasResolveAndRouteRequest(a2));
    // A's copy stays; B's left the catalog and the new request's came in.
    std::set<std::set<std::int64_t>> copies;
    // Reduces each copy to its set of result ids, so the comparison does not depend on the order
    // of the catalog.
    for (const auto& request : manager.pendingRequests(connection)) {
        std::set<std::int64_t> ids;
        for (const auto& entry : *request.second.d_resolveAndRouteRequests) {
            ids.insert(entry.first);
        }
        copies.insert(ids);
    }
    EXPECT_EQ((std::set<std::set<std::int64_t>>{{a1, a2}, {entries[3].d_resultId}}), copies);
    EXPECT_TRUE(loggedLine(
        "ResolveAndRoute service failover is dropping the request with the bundler id: " +
        std::to_string(b1)));
    EXPECT_TRUE(collector.d_statusList->messages().empty());
    // The forgotten request's context let its two handles go, once each.
    const auto releases = fixture.d_selector->releases();
    // Exactly two: those of B's dropped request. The handles created for the replacement and the
    // one for A's request are still in use.
    EXPECT_EQ(2u, releases.size());
    for (const auto& release : releases) {
        EXPECT_EQ(1, release.second) << release.first;
    }
}

// What happens to each subscription after the drop depends on the operation type the request was
// sent with, on the terminate flag and on the subscription's current state.
TEST(RoutedFailoverTest, EachSubscriptionByItsFlagStateAndOperationType)
{
    // A's two subscriptions after a failover of A (code 11, its own
    // resolution code): the new topics sent, the messages and releases.
    struct Case {
        int d_operationType;
        bool d_terminateFirst;
        bool d_cancelSecond;
        std::vector<std::string> d_resent;
        std::size_t d_terminated;
    };
    // Subscribe and re-resolve send the current topic again, //s/a/1, while resubscribe sends the
    // queued one, //s/a/q1. Reroute and failover resolve nothing again here. The last two rows
    // show that the flag ends a subscription with a message, while a cancelled one is passed over
    // silently.
    const Case cases[] = {
        {SubscriptionManager::e_SUBSCRIBE, false, false, {"//s/a/1", "//s/a/2"}, 0},
        {SubscriptionManager::e_RERESOLVE, false, false, {"//s/a/1", "//s/a/2"}, 0},
        {SubscriptionManager::e_RESUBSCRIBE, false, false, {"//s/a/q1", "//s/a/q2"}, 0},
        {SubscriptionManager::e_REROUTE, false, false, {}, 0},
        {SubscriptionManager::e_FAILOVER, false, false, {}, 0},
        // Terminated on failover: only SubscriptionTerminated; one ended
        // meanwhile is not resolved again.
        {SubscriptionManager::e_SUBSCRIBE, true, true, {}, 1},
        {SubscriptionManager::e_SUBSCRIBE, false, true, {"//s/a/1"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.d_operationType) + (c.d_terminateFirst ? " terminate" : "") +
                     (c.d_cancelSecond ? " cancel" : ""));
        subscriptionManagerTest::logs().clear();
        PendingFixture fixture;
        SubscriptionManager& manager = *fixture.d_harness.d_manager;
        const ConnectionContext connection(3, 1);
        fixture.d_selector->script(1, connection, 1, {PointOfPresenceId("P1")});
        SubscriptionManager::SubscriptionMultimap set;
        for (std::uint64_t i = 1; i <= 2; ++i) {
            const std::string topic = "//s/a/" + std::to_string(i);
            auto subscription = pendingSubscription(topic, i);
            // Gives each subscription a queued topic that differs from its current one, so the
            // resent topic shows which of the two was used.
            subscription->enqueueRequest(
                std::make_shared<const std::string>("//s/a/q" + std::to_string(i)), 0, nullptr);
            manager.subscriptionCorrelation()->add(subscription->d_correlationId, subscription);
            fixture.d_subscriptions.push_back(subscription);
            set.emplace(topic, subscription);
        }
        fixture.d_subscriptions[0]->d_terminateOnFailover = c.d_terminateFirst;
        manager.resolveAndRoute(set, nullptr, "", c.d_operationType, ConnectionContext(-1, 0));
        // For each operation type in the table the first send goes out in full; the differences
        // show up at the failover.
        ASSERT_EQ(2u, fixture.d_harness.d_bundler->entries().size());
        if (c.d_cancelSecond) {
            // Changed after sending, as if the subscription had ended while its request was in
            // flight.
            fixture.d_subscriptions[1]->d_state = SubscriptionInfo::e_CANCELLED;
        }

        auto collector = manager.makeStatusEventCollector();
        manager.failoverPendingResolveAndRoute(fixture.d_a, connection, 11, &collector);
        const auto entries = fixture.d_harness.d_bundler->entries();
        std::vector<std::string> resent;
        // Entries 0 and 1 are the original send, so anything from index 2 on was sent by the
        // failover.
        for (std::size_t i = 2; i < entries.size(); ++i) {
            resent.push_back(entries[i].d_topic);
        }
        EXPECT_EQ(c.d_resent, resent);
        // The old result ids are forgotten even when nothing is sent again, so a late answer to
        // them finds no request.
        EXPECT_FALSE(manager.hasResolveAndRouteRequest(1));
        EXPECT_FALSE(manager.hasResolveAndRouteRequest(2));
        // The subscriptions are resolved again one by one: the original batch of two was one
        // pending request, and its two resent topics make two.
        EXPECT_EQ(c.d_resent.empty() ? 0 : static_cast<int>(c.d_resent.size()),
                  manager.numPendingRequests(connection));
        const auto& messages = collector.d_statusList->messages();
        ASSERT_EQ(c.d_terminated, messages.size());
        if (c.d_terminated) {
            EXPECT_EQ("SubscriptionTerminated", std::string(messages[0]->messageType().view()));
            EXPECT_EQ("Connection Down", textAtPath(*messages[0], "reason", "description"));
            // Only the first subscription is released by the failover. The cancelled second one
            // has already ended and must not be released here.
            EXPECT_EQ(std::vector<CorrelationId>{CorrelationId(1)}, fixture.d_harness.released());
            std::ostringstream line;
            line << "Subscription terminated on failover (CID): " << CorrelationId(1)
                 << " on ctx: " << connection << " request type: PendingRequest::RESOLVEANDROUTE";
            EXPECT_TRUE(loggedLine(line.str())) << line.str();
        }
        else {
            EXPECT_TRUE(fixture.d_harness.released().empty());
        }
    }
}

// ---- Route selection and probes ----

class Authorization : public UserHandleImpl {
  public:
    // An identity with two independent answers: whether it is authorized at all, and the one
    // connection on which it is. The test below uses their combinations to see which answer the
    // manager relies on.
    Authorization(bool authorized, ConnectionContext on) : d_authorized(authorized), d_on(on) {}
    bool isAuthorized() const override { return d_authorized; }
    bool isAuthorizedOn(const ConnectionContext& context) const override
    {
        return context == d_on;
    }

  private:
    bool d_authorized;
    ConnectionContext d_on;
};

// Checks the choice of connection for one data set from a suggested route, the data set's
// connectivity and the handles. The return value says whether to go on with the data set, and the
// connection is returned separately through the first argument.
TEST(RouteSelectionTest, DataSetConnection)
{
    subscriptionManagerTest::logs().clear();
    RoutingFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    auto subscription = pendingSubscription("//s/x/t", 1);
    const ConnectionContext routed(4, 1);
    fixture.d_harness.d_pointOfPresenceIdMap->add(PointOfPresenceId("R1"), routed);
    // A value that no case produces, so the checks below show that the call has written the
    // result.
    ConnectionContext out(9, 9);

    // Empty route: no handles -> false; the connectivity still reachable -> true.
    EXPECT_FALSE(manager.selectDataSetConnection(&out, *subscription, "u", "", {"R1"},
                                                 std::nullopt, std::nullopt));
    // The output is set even when the call returns false, so the caller's earlier value does not
    // survive.
    EXPECT_EQ(ConnectionContext(-2, 0), out);
    fixture.d_selector->script(1, routed, 1, {PointOfPresenceId("R1")});
    EXPECT_TRUE(manager.selectDataSetConnection(&out, *subscription, "u", "", {"R1"},
                                                (std::uint64_t(7) << 32) | 7, std::nullopt));
    // The selector now reports R9 for the handles. That has nothing in common with the data set's
    // connectivity, R1, so the data set counts as unreachable.
    fixture.d_selector->script(1, routed, 1, {PointOfPresenceId("R9")});
    EXPECT_FALSE(manager.selectDataSetConnection(&out, *subscription, "u", "", {"R1"},
                                                 (std::uint64_t(7) << 32) | 7, std::nullopt));

    // Not in the connectivity: WARN, still opened on its connection.
    out = ConnectionContext(9, 9);
    // A named route needs no handles: the router is looked up directly in the point-of-presence
    // map, where R1 leads to (4, 1).
    EXPECT_TRUE(manager.selectDataSetConnection(&out, *subscription, "u", "R1", {"R2"},
                                                std::nullopt, std::nullopt));
    EXPECT_EQ(routed, out);
    EXPECT_TRUE(loggedLine("Suggested DataSet route is not in connectivity. Suggested routedId: "
                           "R1 Topic: //s/x/t Dataset UTS: u"));
    // Disconnected router.
    EXPECT_TRUE(manager.selectDataSetConnection(&out, *subscription, "u", "R3", {"R3"},
                                                std::nullopt, std::nullopt));
    // The result is true but there is no usable connection: R3 is in the connectivity and not in
    // the point-of-presence map. Callers have to look at the returned connection as well as at the
    // return value.
    EXPECT_EQ(ConnectionContext(-2, 0), out);
    EXPECT_TRUE(loggedLine(
        "Suggested DataSet route is disconnected. Suggested routedId: R3 Topic: //s/x/t Dataset "
        "UTS: u"));
}

// The connection registered for a service is returned unless the identity is authorized in general
// but not on that connection.
TEST(RouteSelectionTest, ConnectionForServiceHonoursAuthorization)
{
    subscriptionManagerTest::logs().clear();
    RoutingFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    auto service = std::make_shared<ServiceImpl>("//s/y", 9);
    // Nothing is registered for the service yet, so the answer is (-2, 0), the same value that
    // stands for parked work elsewhere.
    EXPECT_EQ(ConnectionContext(-2, 0), manager.findConnectionForService(service, nullptr));
    const ConnectionContext connection(3, 2);
    fixture.d_harness.d_serviceConnectionView->setConnectionForService(connection, service);
    EXPECT_EQ(connection, manager.findConnectionForService(service, nullptr));
    // An identity that is not authorized at all does not block the connection: the check for a
    // single connection matters only once isAuthorized() is true.
    EXPECT_EQ(connection, manager.findConnectionForService(
                              service, std::make_shared<Authorization>(false, ConnectionContext(
                                                                                  1, 1))));
    EXPECT_EQ(connection, manager.findConnectionForService(
                              service, std::make_shared<Authorization>(true, connection)));
    EXPECT_EQ(ConnectionContext(-2, 0),
              manager.findConnectionForService(
                  service, std::make_shared<Authorization>(true, ConnectionContext(1, 1))));
    const std::vector<std::string> lines = debugLines();
    // Of the five lookups above only the last one is refused, so one warning is expected. The
    // search looks at the start of the line and leaves its tail open.
    EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                  return line.rfind("User not authorized for connection: ", 0) == 0;
              }));
}

TEST(ProbeTest, QueryAndSubscription)
{
    subscriptionManagerTest::logs().clear();
    PendingFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    RequestContent content;
    // A probe needs an existing subscription of the service. Without one the query says no, and
    // building the probe returns 1 and leaves the content empty.
    EXPECT_FALSE(manager.probeQuery(22, fixture.d_b));
    EXPECT_EQ(1, manager.probeSubscription(&content, fixture.d_b));
    EXPECT_EQ(0, content.prolog.messageType());
    EXPECT_EQ(0, content.payload.dataLength());

    // The returned map is dropped at once; what counts is that the three subscriptions are now
    // registered with the manager.
    fixture.twoServices();
    EXPECT_TRUE(manager.probeQuery(22, fixture.d_b));
    // B can be probed through its own code, 22, and through the one it resolves with, 77. For A,
    // 77 is a foreign code and is refused.
    EXPECT_TRUE(manager.probeQuery(77, fixture.d_b));
    EXPECT_FALSE(manager.probeQuery(11, fixture.d_b));
    EXPECT_FALSE(manager.probeQuery(77, fixture.d_a));

    // A resolved topic: resolveRequired false; a feature-usage label: 1047.
    fixture.d_subscriptions[1]->d_requestInfo->d_label =
        std::make_shared<const std::string>("FeatureUsage//probe");
    for (const bool resolved : {true, false}) {
        fixture.d_subscriptions[1]->d_requestInfo->d_resolved = resolved ? 1 : 0;
        RequestContent probe;
        ASSERT_EQ(0, manager.probeSubscription(&probe, fixture.d_b));
        EXPECT_EQ(1208, probe.prolog.messageType());
        EXPECT_EQ(2, probe.prolog.payloadEncoding());
        EXPECT_EQ(22u, probe.prolog.serviceCode());
        std::string bytes;
        for (int i = 0; i < probe.payload.numDataBuffers(); ++i) {
            // Every buffer but the last is used in full, while the last one is filled just up to
            // its recorded length. Taking its whole size would append bytes that are not part of
            // the message.
            const int size = i + 1 == probe.payload.numDataBuffers()
                                 ? probe.payload.lastDataBufferLength()
                                 : probe.payload.buffer(i).size();
            bytes.append(probe.payload.buffer(i).data(), static_cast<std::size_t>(size));
        }
        bool accepted = false;
        const std::string parsed = berPayloadTestUtil::asn1parse(bytes, &accepted);
        EXPECT_TRUE(accepted) << parsed;
        EXPECT_NE(parsed.find("//s/b/1"), std::string::npos) << parsed;
        // A's subscriptions are registered as well, so this shows that the probe is built from a
        // subscription of the requested service.
        EXPECT_EQ(std::string::npos, parsed.find("//s/a/1")) << parsed;
        ASSERT_EQ(1, probe.prolog.numOptions());
        const api::OptionIterator option = probe.prolog.begin();
        EXPECT_EQ(1047, option.type());
        ASSERT_EQ(2, option.numWords());
        // The option holds the text after "FeatureUsage//", padded with zeros to whole words: the
        // five letters of "probe" and three zeros make 8 bytes, or 2 words. The explicit length
        // keeps the comparison from stopping at the first zero.
        EXPECT_EQ(std::string("probe\0\0\0", 8),
                  std::string(reinterpret_cast<const char*>(option.value()), 8));
    }
    // Without a feature-usage text: no option.
    fixture.d_subscriptions[1]->d_requestInfo->d_label = nullptr;
    RequestContent plain;
    ASSERT_EQ(0, manager.probeSubscription(&plain, fixture.d_b));
    EXPECT_EQ(0, plain.prolog.numOptions());

    // After stop the probes still answer; failover only logs.
    manager.stop();
    EXPECT_TRUE(manager.probeQuery(22, fixture.d_b));
    // The subscriptions are still registered at this point, but a stopped manager must leave them
    // alone and just note the call.
    manager.failover(22);
    EXPECT_TRUE(loggedLine("failover called after stop()"));
}

// Looks up a stream handle by correlation id. An unknown id and a subscription without data sets
// both give 1.
TEST(ProbeTest, StreamHandleOfASubscription)
{
    RoutingFixture fixture;
    SubscriptionManager& manager = *fixture.d_harness.d_manager;
    std::int64_t handle = 42;
    EXPECT_EQ(1, manager.subscriptionStreamHandle(&handle, CorrelationId(1)));
    auto subscription = pendingSubscription("//s/x/t", 1);
    manager.subscriptionCorrelation()->add(CorrelationId(1), subscription);
    EXPECT_EQ(1, manager.subscriptionStreamHandle(&handle, CorrelationId(1)));
    // Two data sets with the handles 17 and 18; the lookup must return that of the first one
    // added, not the latest.
    subscription->addDataSet(nullptr, "u", ConnectionContext(1, 1), 17, 170);
    subscription->addDataSet(nullptr, "v", ConnectionContext(1, 1), 18, 180);
    EXPECT_EQ(0, manager.subscriptionStreamHandle(&handle, CorrelationId(1)));
    EXPECT_EQ(17, handle);
}

}  // namespace qvlink::subscriptionRoutingTest
