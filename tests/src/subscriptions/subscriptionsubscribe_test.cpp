// The subscription manager's entry points for subscribe, resubscribe and
// snapshot request templates over a service manager known only through
// its interface: the refusals (nothing registered, opened or sent), the
// completion of subscription strings, the grouping of a list by whether
// its services are open, and the queueing of resubscriptions.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/severity.h"
#include "include/qvlink/qvlink.h"
#include "src/common/correlationregistry.h"
#include "src/common/detailedresult.h"
#include "src/common/errorutil.h"
#include "src/elements/messageimpl.h"
#include "src/events/simpleevent.h"
#include "src/platform/pointofpresenceid.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanager.h"
#include "src/subscriptions/snapshotcontext.h"
#include "src/subscriptions/subscriptionlistimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "testing/subscriptionmanagerharness.h"
#include "tests/src/subscriptions/subscriptionmanagerlogs_testutil.h"

namespace qvlink::subscriptionSubscribeTest {

using testing_support::CountingEndpointSelector;
using testing_support::SubscriptionManagerHarness;
using subscriptionManagerTest::wasLogged;

const ConnectionContext k_DIRECT(1, 1);  // where open services are served
const ConnectionContext k_ROUTER(4, 1);  // the point of presence "r1"
const ConnectionContext k_STREAM(3, 1);  // where subscribed streams live

// A service manager that is only the interface: services by name from a
// table (a name may answer a limited number of lookups), opens recorded
// for the test to complete.
class ListedServiceManager : public ServiceManager {
  public:
    struct Open {
        std::string d_name;
        CorrelationId d_id;
        OpenCallback d_callback;
    };

    // `lookups` < 0: every lookup finds it.
    void add(const std::shared_ptr<ServiceImpl>& service, int lookups = -1)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_services[std::string(service->name().view())] = {service, lookups};
    }

    std::shared_ptr<ServiceImpl> findServiceById(int) override { return nullptr; }
    std::vector<std::shared_ptr<ServiceImpl>> findServicesById(int) override { return {}; }

    std::shared_ptr<ServiceImpl> service(const std::string& name) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        const auto found = d_services.find(name);
        if (found == d_services.end() || found->second.second == 0) {
            return nullptr;
        }
        if (found->second.second > 0) {
            --found->second.second;
        }
        return found->second.first;
    }

    void openService(const std::string& name, const CorrelationId& id,
                     const OpenCallback& callback) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_opens.push_back(Open{name, id, callback});
    }

    std::vector<Open> opens() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_opens;
    }

  private:
    mutable std::mutex d_mutex;
    std::map<std::string, std::pair<std::shared_ptr<ServiceImpl>, int>> d_services;
    std::vector<Open> d_opens;
};

// One published status message.
using Published = testing_support::PublishedStatus;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A manager with //s/a open (served on k_DIRECT), //kvr/mktdata and //a/b
// open as well, //s/x not; with `pointsOfPresence` the session has "r1" on
// k_ROUTER, which the selector chooses.
struct SubscribeFixture {
    explicit SubscribeFixture(bool pointsOfPresence = false)
    {
        subscriptionManagerTest::logs().clear();
        if (pointsOfPresence) {
            d_pointsOfPresence->add(PointOfPresenceId("r1"));
        }
        d_harness.rebuild({SubscriptionManagerOptions(), nullptr, d_pointsOfPresence, d_services});
        for (const auto& service : {d_a, d_mktdata, d_ab}) {
            d_services->add(service);
            d_harness.d_serviceConnectionView->setConnectionForService(k_DIRECT, service);
        }
        d_harness.d_pointOfPresenceIdMap->add(PointOfPresenceId("r1"), k_ROUTER);
        d_selector->script(EndpointSelector::SELECTED, k_ROUTER, EndpointSelector::SELECTED,
                           {PointOfPresenceId("r1")});
        manager().setEndpointSelector(d_selector);
    }

    SubscriptionManager& manager() { return *d_harness.d_manager; }

    int subscribe(const std::vector<std::pair<const char*, std::uint64_t>>& entries,
                  bool resolved = false)
    {
        SubscriptionListImpl list;
        for (const auto& entry : entries) {
            list.add(entry.first, CorrelationId(entry.second), resolved);
        }
        return subscribe(list);
    }

    int subscribe(const SubscriptionListImpl& list)
    {
        ISubscriptionManager::OpenedServices opened;
        const int rc =
            manager().subscribe(&opened, list, nullptr, "", ConnectionContext(-1, 0), {});
        d_opened.insert(opened.begin(), opened.end());
        return rc;
    }

    int resubscribe(const std::vector<std::pair<const char*, std::uint64_t>>& entries,
                    std::optional<int> resubscriptionId = std::nullopt)
    {
        SubscriptionListImpl list;
        for (const auto& entry : entries) {
            list.add(entry.first, CorrelationId(entry.second), false);
        }
        ISubscriptionManager::OpenedServices opened;
        return manager().resubscribe(&opened, list, "",
                                     resubscriptionId ? &*resubscriptionId : nullptr);
    }

    // A registered subscription in `state` with a stream on k_STREAM
    // registered for delivery.
    std::shared_ptr<SubscriptionInfo> subscribed(const std::string& topic, std::uint64_t id,
                                                 int state = SubscriptionInfo::e_SUBSCRIBED)
    {
        auto request = std::make_shared<SubscriptionRequestInfo>();
        request->d_topic = std::make_shared<const std::string>(topic);
        auto subscription =
            std::make_shared<SubscriptionInfo>(request, CorrelationId(id), nullptr, false);
        subscription->d_state = state;
        manager().subscriptionCorrelation()->add(subscription->d_correlationId, subscription);
        auto dataSet = subscription->addDataSet(d_a, "u" + std::to_string(id), k_STREAM,
                                                static_cast<std::int64_t>(id), 1);
        dataSet->d_activationState = 0;
        SubscriptionManager::Actions actions;
        unsigned char bytes[16] = {1};
        manager().activateDataSets(&actions, subscription, {dataSet}, RequestGuid(bytes));
        for (const auto& action : actions) {
            action();
        }
        return subscription;
    }

    std::vector<Published> published() const
    {
        return testing_support::publishedStatus(*d_harness.d_statusPublisher);
    }

    std::vector<std::uint64_t> released() const
    {
        return testing_support::integersOf(d_harness.released());
    }

    // The kind and topic of each entry handed to the bundler.
    Pairs sent() const
    {
        Pairs result;
        for (const auto& entry : d_harness.d_bundler->entries()) {
            result.emplace_back(entry.d_kind, entry.d_topic);
        }
        return result;
    }

    SubscriptionManagerHarness d_harness;
    std::shared_ptr<ListedServiceManager> d_services = std::make_shared<ListedServiceManager>();
    std::shared_ptr<PointOfPresenceIdList> d_pointsOfPresence =
        std::make_shared<PointOfPresenceIdList>();
    std::shared_ptr<CountingEndpointSelector> d_selector =
        std::make_shared<CountingEndpointSelector>();
    std::shared_ptr<ServiceImpl> d_a = std::make_shared<ServiceImpl>("//s/a", 11);
    std::shared_ptr<ServiceImpl> d_x = std::make_shared<ServiceImpl>("//s/x", 22);
    std::shared_ptr<ServiceImpl> d_mktdata = std::make_shared<ServiceImpl>("//kvr/mktdata", 33);
    std::shared_ptr<ServiceImpl> d_ab = std::make_shared<ServiceImpl>("//a/b", 44);
    ISubscriptionManager::OpenedServices d_opened;
};

// Every refusal of a list: the code and text in the last-error record, the
// WARN where one is due, and nothing registered, released (the ids are
// still the caller's), opened, sent, published or queued.
TEST(SubscribeTest, RefusalsRegisterOpenAndSendNothing)
{
    struct Case {
        const char* d_name;
        bool d_pointsOfPresence;
        std::function<int(SubscribeFixture&)> d_call;
        int d_code;
        std::string d_text;
        std::vector<std::string> d_warnings;
    };
    auto snapshot = [](SubscribeFixture& fixture, const char* topic) {
        return fixture.manager().startSnapshotSubscription(
            topic, CorrelationId(30), nullptr, SnapshotContext::create(CorrelationId(30), nullptr),
            {});
    };
    const Case cases[] = {
        {"stopped subscribe", false,
         [](SubscribeFixture& f) {
             f.manager().stop();
             return f.subscribe({{"//s/a/t", 1}, {"//s/x/t", 2}});
         },
         0x10009, "SubscriptionManager is stopped.", {}},
        {"stopped resubscribe", false,
         [](SubscribeFixture& f) {
             f.manager().stop();
             return f.resubscribe({{"//s/a/new", 5}});
         },
         0x10009, "SubscriptionManager is stopped.", {}},
        {"stopped snapshot", true,
         [&](SubscribeFixture& f) {
             f.manager().stop();
             return snapshot(f, "//s/a/t");
         },
         0x10009, "SubscriptionManager is stopped.", {}},
        {"empty resubscribe", false, [](SubscribeFixture& f) { return f.resubscribe({}); },
         0x20002, "No subscriptions specified", {"No subscriptions specified "}},
        {"snapshot without points of presence", false,
         [&](SubscribeFixture& f) { return snapshot(f, "//s/a/t"); }, 0x80013,
         "No subscription management endpoints for snapshot",
         {"Subscription management endpoints are required for snapshot request templates but "
          "none are available"}},
        {"empty string", false,
         [](SubscribeFixture& f) { return f.subscribe({{"//s/a/t", 1}, {"", 2}}); }, 0x20002,
         "Invalid subscription string '' specified.", {"Failed to process subscriptions"}},
        {"registered id", false,
         [](SubscribeFixture& f) {
             return f.subscribe({{"//s/a/t", 1}, {"//s/x/t", 2}, {"//s/a/u", 5}});
         },
         0x20005, "Duplicate correlation id: [ valueType=INT classId=0 value=5 ]",
         {"Failed to process subscriptions"}},
        {"resubscribe of an unknown id", false,
         [](SubscribeFixture& f) { return f.resubscribe({{"//s/a/new", 5}, {"//s/a/n", 9}}); },
         0x6000f, "Correlation not found: [ valueType=INT classId=0 value=9 ]",
         {"Correlation not found: [ valueType=INT classId=0 value=9 ]",
          "Failed to process subscriptions"}},
        {"reserved subscribe", false,
         [](SubscribeFixture& f) { return f.subscribe({{"//s/a/t", 1}, {"//a/b/KVR:x", 2}}); },
         0x20002, "Trevanix Reserved subscription string: //a/b/KVR:x",
         {"Trevanix Reserved subscription string: //a/b/KVR:x",
          "Failed to process subscriptions"}},
        {"reserved resubscribe", false,
         [](SubscribeFixture& f) { return f.resubscribe({{"//s/a/new", 5}, {"//a/b/KVR:x", 5}}); },
         0x20002, "Trevanix Reserved subscription string: //a/b/KVR:x",
         {"Trevanix Reserved subscription string: //a/b/KVR:x",
          "Failed to process subscriptions"}},
        {"one id twice", false,
         [](SubscribeFixture& f) { return f.subscribe({{"//s/a/t1", 7}, {"//s/a/t2", 7}}); }, 6,
         "Failed to register correlations", {"Failed to register correlations"}},
        {"snapshot of a service", true, [&](SubscribeFixture& f) { return snapshot(f, "//ns/svc"); },
         0x20002, "Invalid subscription string: //ns/svc", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_name);
        SubscribeFixture fixture(c.d_pointsOfPresence);
        // A SUBSCRIBED subscription (id 5) that resubscriptions would touch.
        auto existing = fixture.subscribed("//s/a/old", 5);
        ErrorUtil::setError(0, "");
        subscriptionManagerTest::logs().clear();

        EXPECT_EQ(c.d_code, c.d_call(fixture));
        EXPECT_EQ(c.d_code, ErrorUtil::errorInfo()->code);
        EXPECT_EQ(c.d_text, std::string(ErrorUtil::errorInfo()->text));
        EXPECT_EQ(c.d_warnings, subscriptionManagerTest::loggedAt(foundation::Severity::e_WARN));
        EXPECT_TRUE(fixture.released().empty());
        EXPECT_EQ(1u, fixture.manager().subscriptionCorrelation()->size());
        EXPECT_EQ(existing, fixture.manager().findSubscription(CorrelationId(5)));
        EXPECT_EQ(0, existing->pendingCount());
        EXPECT_TRUE(fixture.sent().empty());
        EXPECT_TRUE(fixture.d_services->opens().empty());
        EXPECT_TRUE(fixture.d_harness.d_statusPublisher->events().empty());
    }
}

// The caller's registry entries pass to the manager only with a list it
// takes: those of a list it refuses, even after some of its ids were taken
// and taken back, are released once, by the registrations it was handed;
// those of a list it takes stay registered, for the manager to release.
TEST(SubscribeTest, RegistrationsPassToTheManagerOnlyWithTheListItTakes)
{
    struct Case {
        const char* d_name;
        std::vector<std::pair<const char*, std::uint64_t>> d_entries;
        int d_code;
        std::size_t d_registered;
    };
    const Case cases[] = {
        {"refused before any id is taken", {{"//s/a/t1", 7}, {"", 8}}, 0x20002, 0},
        {"refused while its ids are taken", {{"//s/a/t1", 7}, {"//s/a/t2", 8}, {"//s/a/t3", 7}},
         6, 0},
        {"taken", {{"//s/a/t1", 7}, {"//s/a/t2", 8}}, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_name);
        SubscribeFixture fixture;
        const auto registry = std::make_shared<CorrelationRegistry>();
        CorrelationRegistrations registrations(registry);
        SubscriptionListImpl list;
        for (const auto& [topic, id] : c.d_entries) {
            list.add(topic, CorrelationId(id), false);
            // A caller registers each id once.
            registrations.add(CorrelationId(id), fixture.manager().cancelCallback());
        }
        ISubscriptionManager::OpenedServices opened;
        EXPECT_EQ(c.d_code, fixture.manager().subscribe(&opened, list, nullptr, "",
                                                        ConnectionContext(-1, 0),
                                                        std::move(registrations)));
        EXPECT_EQ(c.d_registered, registry->size());
        EXPECT_TRUE(fixture.released().empty());
    }
}

// Strings are completed with the default service and topic prefix; the
// subscription is kept under the completed string and sent to the
// service named by it. "KVR:" anywhere but at the start of the topic part
// is an ordinary topic.
TEST(SubscribeTest, StringsAreCompletedAndOnlyReservedTopicsRefused)
{
    struct Case {
        const char* d_string;
        const char* d_topic;
        const char* d_service;
    };
    const Case cases[] = {
        {"IBM", "//kvr/mktdata/ticker/IBM", "//kvr/mktdata"},
        {"/x/y", "//kvr/mktdata/x/y", "//kvr/mktdata"},
        {"//a/b/c", "//a/b/c", "//a/b"},
        {"//a/b/c/KVR:x", "//a/b/c/KVR:x", "//a/b"},
        {"//a/b/kvr:x", "//a/b/kvr:x", "//a/b"},
        {"KVR:x", "//kvr/mktdata/ticker/KVR:x", "//kvr/mktdata"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_string);
        SubscribeFixture fixture;
        ASSERT_EQ(0, fixture.subscribe({{c.d_string, 1}}));
        const auto subscription = fixture.manager().findSubscription(CorrelationId(1));
        ASSERT_TRUE(subscription);
        EXPECT_EQ(c.d_topic, subscription->subscriptionString());
        EXPECT_EQ((Pairs{{"subscription", c.d_topic}}), fixture.sent());
        EXPECT_EQ(ISubscriptionManager::OpenedServices{c.d_service}, fixture.d_opened);
        EXPECT_EQ(k_DIRECT, fixture.d_harness.d_bundler->entries().at(0).d_context);
        EXPECT_EQ(SubscriptionInfo::e_PENDING, subscription->d_state);
    }
    // The DEBUG record of a subscribe prints the list as given.
    SubscribeFixture fixture;
    ASSERT_EQ(0, fixture.subscribe({{"IBM", 1}}));
    EXPECT_TRUE(wasLogged(foundation::Severity::e_DEBUG,
                       "Subscribe [ SubscriptionList=[ [ subscription=IBM correlationId=[ "
                       "valueType=INT classId=0 value=1 ] ] ] ]"));
}


// A list over an open and an unopened service: the open service's topics
// go at once (in topic order), the other service is opened once under an
// AUTOGEN id and its topics go when the open completes; every id is
// registered at once.
TEST(SubscribeTest, TopicsOfAnUnopenedServiceWaitForOneOpen)
{
    SubscribeFixture fixture;
    ASSERT_EQ(0, fixture.subscribe(
                     {{"//s/x/q2", 1}, {"//s/a/t2", 2}, {"//s/x/q1", 3}, {"//s/a/t1", 4}}));

    EXPECT_EQ((Pairs{{"subscription", "//s/a/t1"}, {"subscription", "//s/a/t2"}}),
              fixture.sent());
    EXPECT_EQ(ISubscriptionManager::OpenedServices{"//s/a"}, fixture.d_opened);
    for (std::uint64_t id = 1; id <= 4; ++id) {
        EXPECT_TRUE(fixture.manager().findSubscription(CorrelationId(id))) << id;
    }
    const auto opens = fixture.d_services->opens();
    ASSERT_EQ(1u, opens.size());
    EXPECT_EQ("//s/x", opens[0].d_name);
    EXPECT_EQ(CorrelationId::e_AUTOGEN, opens[0].d_id.valueType());

    fixture.d_services->add(fixture.d_x);
    fixture.d_harness.d_serviceConnectionView->setConnectionForService(k_DIRECT, fixture.d_x);
    opens[0].d_callback(DetailedResult(), fixture.d_x);
    EXPECT_EQ((Pairs{{"subscription", "//s/a/t1"},
                     {"subscription", "//s/a/t2"},
                     {"subscription", "//s/x/q1"},
                     {"subscription", "//s/x/q2"}}),
              fixture.sent());
    EXPECT_TRUE(fixture.published().empty());
}

// With points of presence the open service's topics are dispatched: the
// unresolved ones resolved and routed first, those added as resolved then
// sent directly.
TEST(SubscribeTest, WithPointsOfPresenceUnresolvedTopicsAreRoutedFirst)
{
    SubscribeFixture fixture(true);
    SubscriptionListImpl list;
    list.add("//s/a/r", CorrelationId(1), true);
    list.add("//s/a/u2", CorrelationId(2), false);
    list.add("//s/a/u1", CorrelationId(3), false);
    ASSERT_EQ(0, fixture.subscribe(list));

    const auto entries = fixture.d_harness.d_bundler->entries();
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ((Pairs{{"resolveAndRoute", "//s/a/u1"},
                     {"resolveAndRoute", "//s/a/u2"},
                     {"subscription", "//s/a/r"}}),
              fixture.sent());
    EXPECT_EQ(k_ROUTER, entries[0].d_context);
    EXPECT_EQ(k_DIRECT, entries[2].d_context);
}

// A service found open while the list is processed but without a schema
// when the subscriptions are sent: its subscription fails alone and leaves
// the index; the others are sent.
TEST(SubscribeTest, OpenServiceWithoutSchemaFailsOnlyItsSubscription)
{
    SubscribeFixture fixture;
    auto vanishing = std::make_shared<ServiceImpl>("//s/c", 55);
    fixture.d_services->add(vanishing, 1);
    ASSERT_EQ(0, fixture.subscribe({{"//s/c/t", 1}, {"//s/a/t", 2}}));

    const auto messages = fixture.published();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ("SubscriptionFailure", messages[0].d_type);
    EXPECT_EQ(1u, messages[0].d_id);
    EXPECT_EQ("Failed to get schema for: //s/c", messages[0].text("reason/description"));
    EXPECT_EQ((std::vector<std::uint64_t>{1}), fixture.released());
    EXPECT_FALSE(fixture.manager().findSubscription(CorrelationId(1)));
    EXPECT_TRUE(fixture.manager().findSubscription(CorrelationId(2)));
    EXPECT_EQ((Pairs{{"subscription", "//s/a/t"}}), fixture.sent());
}

// Only an entry marked so (the cluster-update subscription) makes a
// subscription that terminates on failover.
TEST(SubscribeTest, TerminateOnFailoverComesFromTheEntry)
{
    SubscribeFixture fixture;
    ISubscriptionManager::OpenedServices opened;
    ASSERT_EQ(0, fixture.manager().subscribeTerminatingOnFailover(
                     &opened, CorrelationId(1), "//s/a/cluster", ConnectionContext(-1, 0)));
    ASSERT_EQ(0, fixture.subscribe({{"//s/a/plain", 2}}));
    EXPECT_TRUE(fixture.manager().findSubscription(CorrelationId(1))->d_terminateOnFailover);
    EXPECT_FALSE(fixture.manager().findSubscription(CorrelationId(2))->d_terminateOnFailover);
}


// The DEBUG record of a resubscribe names the resubscription id, or says
// there is none.
TEST(ResubscribeTest, DebugRecordNamesTheResubscriptionId)
{
    const std::string list =
        "Resubscribe [ SubscriptionList=[ [ subscription=//s/a/new correlationId=[ "
        "valueType=INT classId=0 value=5 ] ] ] ]";
    for (const std::optional<int>& id : {std::optional<int>(7), std::optional<int>()}) {
        SubscribeFixture fixture;
        fixture.subscribed("//s/a/old", 5);
        subscriptionManagerTest::logs().clear();
        ASSERT_EQ(0, fixture.resubscribe({{"//s/a/new", 5}}, id));
        EXPECT_TRUE(wasLogged(foundation::Severity::e_DEBUG,
                           list + (id ? " resubId=7" : " No resubId")));
    }
}

// When a resubscription is sent and when it only waits in its
// subscription's queue.
TEST(ResubscribeTest, OnlyTheFirstOutstandingResubscriptionOfASubscribedOneIsSent)
{
    // SUBSCRIBED, nothing outstanding: sent on the stream's connection
    // with its resubscription id queued; a second one waits behind it.
    {
        SubscribeFixture fixture;
        auto subscription = fixture.subscribed("//s/a/old", 5);
        ASSERT_EQ(0, fixture.resubscribe({{"//s/a/new", 5}}, 7));
        EXPECT_EQ((Pairs{{"resubscription", "//s/a/new"}}), fixture.sent());
        EXPECT_EQ(k_STREAM, fixture.d_harness.d_bundler->entries().at(0).d_context);
        ASSERT_EQ(1, subscription->pendingCount());
        EXPECT_EQ(7, subscription->d_pendingList.front()->d_resubscriptionId);
        EXPECT_EQ("//s/a/new", *subscription->d_pendingList.front()->d_topic);

        ASSERT_EQ(0, fixture.resubscribe({{"newer", 5}}, 8));
        EXPECT_EQ(1u, fixture.sent().size());
        ASSERT_EQ(2, subscription->pendingCount());
        EXPECT_EQ("//kvr/mktdata/ticker/newer", *subscription->d_pendingList.back()->d_topic);
        EXPECT_EQ(8, subscription->d_pendingList.back()->d_resubscriptionId);
    }
    // Not SUBSCRIBED yet: queued only.
    {
        SubscribeFixture fixture;
        auto subscription = fixture.subscribed("//s/a/old", 5, SubscriptionInfo::e_PENDING);
        ASSERT_EQ(0, fixture.resubscribe({{"//s/a/new", 5}}));
        EXPECT_TRUE(fixture.sent().empty());
        EXPECT_EQ(1, subscription->pendingCount());
        EXPECT_TRUE(fixture.d_services->opens().empty());
    }
    // With points of presence: resolved and routed.
    {
        SubscribeFixture fixture(true);
        fixture.subscribed("//s/a/old", 5);
        ASSERT_EQ(0, fixture.resubscribe({{"//s/a/new", 5}}));
        EXPECT_EQ((Pairs{{"resolveAndRoute", "//s/a/new"}}), fixture.sent());
        EXPECT_EQ(k_ROUTER, fixture.d_harness.d_bundler->entries().at(0).d_context);
    }
}

// New topics on a service not open: one open for all its waiting
// resubscriptions; they are sent once it completes.
TEST(ResubscribeTest, NewTopicsOnAnUnopenedServiceWaitForOneOpen)
{
    SubscribeFixture fixture;
    auto first = fixture.subscribed("//s/a/old1", 5);
    auto second = fixture.subscribed("//s/a/old2", 6);
    ASSERT_EQ(0, fixture.resubscribe({{"//s/x/new1", 5}, {"//s/x/new2", 6}}, 7));
    EXPECT_TRUE(fixture.sent().empty());
    const auto opens = fixture.d_services->opens();
    ASSERT_EQ(1u, opens.size());
    EXPECT_EQ("//s/x", opens[0].d_name);
    EXPECT_EQ(CorrelationId::e_AUTOGEN, opens[0].d_id.valueType());

    fixture.d_services->add(fixture.d_x);
    opens[0].d_callback(DetailedResult(), fixture.d_x);
    EXPECT_EQ((Pairs{{"resubscription", "//s/x/new1"}, {"resubscription", "//s/x/new2"}}),
              fixture.sent());
    EXPECT_TRUE(fixture.published().empty());
    EXPECT_EQ(1, first->pendingCount());
    EXPECT_EQ(1, second->pendingCount());
}

// A snapshot request template's subscription: registered under the
// status id with its context, no label, resolved and routed.
TEST(SnapshotSubscriptionTest, TemplateSubscriptionIsRegisteredAndRouted)
{
    SubscribeFixture fixture(true);
    const auto context = SnapshotContext::create(CorrelationId(30), nullptr);
    ASSERT_EQ(0, fixture.manager().startSnapshotSubscription("//s/a/t", CorrelationId(30),
                                                             nullptr, context, {}));
    const auto subscription = fixture.manager().findSubscription(CorrelationId(30));
    ASSERT_TRUE(subscription);
    EXPECT_EQ(context, subscription->d_snapshotContext);
    EXPECT_EQ("", *subscription->d_requestInfo->d_label);
    EXPECT_EQ((Pairs{{"resolveAndRoute", "//s/a/t"}}), fixture.sent());
    EXPECT_EQ(k_ROUTER, fixture.d_harness.d_bundler->entries().at(0).d_context);
    const auto debug = subscriptionManagerTest::loggedAt(foundation::Severity::e_DEBUG);
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(0u, debug[0].rfind("Start snapshot subscription: '//s/a/t' for correlation id: ", 0))
        << debug[0];
    EXPECT_NE(std::string::npos, debug[0].find("CorrelationId=")) << debug[0];

    // A second template under the same status id is a duplicate.
    EXPECT_EQ(0x20005, fixture.manager().startSnapshotSubscription(
                           "//s/a/u", CorrelationId(30), nullptr,
                           SnapshotContext::create(CorrelationId(30), nullptr), {}));
    EXPECT_EQ(1u, fixture.sent().size());
}

}  // namespace qvlink::subscriptionSubscribeTest
