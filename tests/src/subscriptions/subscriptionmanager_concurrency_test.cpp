// The subscription manager's cancellation against connection events and
// the session's reading of a subscription's stream handle: every
// subscription ends exactly once, and the readers see a handle or nothing.
// Routed results (resolve-and-route, then open) against cancels and
// connection events: each subscription still ends exactly once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/events/simpleevent.h"
#include "src/platform/pointofpresenceid.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "testing/subscriptionmanagerharness.h"

namespace qvlink::subscriptionManagerConcurrencyTest {

using testing_support::endingsById;

// Everything is set up on the test's own thread; only then do three threads race over the one
// manager: a reader polling stream handles, a thread dropping and restoring the connection, and a
// canceller. The checks wait until all three are joined, so they read settled state.
TEST(SubscriptionManagerConcurrencyTest, CancelsAgainstConnectionEventsAndHandleReads)
{
    constexpr int k_SUBSCRIPTIONS = 64;
    testing_support::SubscriptionManagerHarness harness;
    SubscriptionManager& manager = *harness.d_manager;
    auto service = std::make_shared<ServiceImpl>("//ns/svc", 5);
    const ConnectionContext lost(1, 1);
    std::vector<std::shared_ptr<SubscriptionInfo>> subscriptions;
    for (int i = 0; i < k_SUBSCRIPTIONS; ++i) {
        auto request = std::make_shared<SubscriptionRequestInfo>();
        request->d_topic = std::make_shared<const std::string>("//ns/svc/t" + std::to_string(i));
        // The last argument alternates, so odd ids (i = 0 gives id 1) are the ones terminated on
        // failover and even ids live on until their cancel. Both ways to end are thus raced in one
        // run.
        auto subscription = std::make_shared<SubscriptionInfo>(
            request, CorrelationId(static_cast<std::uint64_t>(i + 1)), nullptr, i % 2 == 0);
        subscription->d_state = SubscriptionInfo::e_SUBSCRIBED;
        // The handle i + 10 differs for each subscription, so the reader can tell a wrong one: id
        // 1 has handle 10, id 64 has 73.
        auto dataSet = subscription->addDataSet(service, "u", lost, i + 10, i + 100);
        dataSet->d_activationState = 0;
        SubscriptionManager::Actions actions;
        manager.subscriptionCorrelation()->add(subscription->d_correlationId, subscription);
        // Activation only collects its follow-up work in the list; the caller has to run it, as
        // the loop below does.
        manager.activateDataSets(&actions, subscription, {dataSet}, RequestGuid());
        for (const auto& action : actions) {
            action();
        }
        subscriptions.push_back(subscription);
    }

    std::atomic<bool> done{false};
    std::atomic<int> handlesSeen{0};
    std::thread reader([&] {
        while (!done.load()) {
            for (int i = 0; i < k_SUBSCRIPTIONS; ++i) {
                std::int64_t handle = 0;
                // A nonzero return means no handle was given, which is expected once the
                // subscription has ended, so it is passed over rather than failed.
                if (manager.subscriptionStreamHandle(
                        &handle, CorrelationId(static_cast<std::uint64_t>(i + 1))) == 0) {
                    // The subscription's own handle or -1 are the two values accepted; a
                    // neighbour's handle or a half-written one fails here.
                    EXPECT_TRUE(handle == i + 10 || handle == -1);
                    handlesSeen.fetch_add(1);
                }
            }
        }
    });
    std::thread events([&] {
        for (int round = 0; round < 20; ++round) {
            manager.connectionDown(lost);
            manager.connectionUp(lost);
        }
    });
    std::thread canceller([&] {
        for (int i = 0; i < k_SUBSCRIPTIONS; ++i) {
            manager.cancelSubscription({CorrelationId(static_cast<std::uint64_t>(i + 1))});
        }
    });
    // The reader loops until done is set, so it has to be joined last: joining it before the store
    // would hang the test. Setting done only after the other two finish keeps the reads going
    // through the whole race.
    canceller.join();
    events.join();
    done.store(true);
    reader.join();

    // Each subscription ended exactly once: by the cancel, or (those to be
    // terminated on failover) by the lost connection.
    const std::vector<int> ends = endingsById(harness, k_SUBSCRIPTIONS);
    // ends is indexed by id, from 1, while subscriptions is indexed from 0, hence the i - 1 below.
    for (int i = 1; i <= k_SUBSCRIPTIONS; ++i) {
        EXPECT_EQ(1, ends[static_cast<std::size_t>(i)]) << i;
        EXPECT_EQ(SubscriptionInfo::e_CANCELLED,
                  subscriptions[static_cast<std::size_t>(i - 1)]->d_state);
    }
}

// The test plays the other side of the protocol by hand: it takes the ids of the recorded requests
// and feeds matching results back to the manager, while two more threads cancel and toggle the
// connection.
TEST(SubscriptionManagerConcurrencyTest, RoutedResultsAgainstCancelsAndConnectionEvents)
{
    constexpr int k_SUBSCRIPTIONS = 48;
    testing_support::SubscriptionManagerHarness harness;
    SubscriptionManager& manager = *harness.d_manager;
    auto selector = std::make_shared<testing_support::CountingEndpointSelector>();
    const ConnectionContext connection(1, 1);
    selector->script(EndpointSelector::SELECTED, connection, EndpointSelector::SELECTED,
                     {PointOfPresenceId("r1")});
    manager.setEndpointSelector(selector);
    // The routed results below name router "r1", and this entry ties that name to the connection
    // being dropped and restored.
    harness.d_pointOfPresenceIdMap->add(PointOfPresenceId("r1"), connection);
    auto service = std::make_shared<ServiceImpl>("//ns/svc", 5);
    harness.d_serviceManager->add(service);

    SubscriptionManager::SubscriptionMultimap work;
    std::vector<std::shared_ptr<SubscriptionInfo>> subscriptions;
    for (int i = 0; i < k_SUBSCRIPTIONS; ++i) {
        auto request = std::make_shared<SubscriptionRequestInfo>();
        const std::string topic = "//ns/svc/t" + std::to_string(i);
        request->d_topic = std::make_shared<const std::string>(topic);
        auto subscription = std::make_shared<SubscriptionInfo>(
            request, CorrelationId(static_cast<std::uint64_t>(i + 1)), nullptr, false);
        subscription->d_state = SubscriptionInfo::e_PENDING;
        manager.subscriptionCorrelation()->add(subscription->d_correlationId, subscription);
        subscriptions.push_back(subscription);
        work.emplace(topic, subscription);
    }
    // The packed argument holds 100 in both its low and its high 32 bits.
    manager.sendResolveAndRouteRequests(work, nullptr, "", SubscriptionManager::e_SUBSCRIBE,
                                        service, 100 | (std::uint64_t(100) << 32),
                                        manager.createStatusEventList(3));
    std::vector<std::int64_t> resolveIds;
    for (const auto& entry : harness.d_bundler->entries()) {
        resolveIds.push_back(entry.d_resultId);
    }
    // One request per subscription must be recorded. The check comes before any thread starts,
    // because a failed ASSERT returns at once and destroying a joinable std::thread would
    // terminate the program.
    ASSERT_EQ(static_cast<std::size_t>(k_SUBSCRIPTIONS), resolveIds.size());

    std::thread results([&] {
        // Starts behind what is already recorded, so the resolve requests are not looked at again.
        std::size_t seen = harness.d_bundler->entries().size();
        std::int64_t streamId = 1;
        for (const std::int64_t id : resolveIds) {
            api::protocol::ResolveAndRouteResult result;
            api::protocol::RoutedStream stream;
            // The result id makes each stream's name unique, so no two subscriptions are routed to
            // the same one.
            stream.dataSet().uts().fromBaseValue(api::String("//ns/svc/u" + std::to_string(id)));
            api::protocol::RouteSuccessRoute route;
            route.routerId() = api::String("r1");
            api::protocol::RouteSuccess success;
            success.route() = route;
            stream.routeResult() = success;
            result.choice().makeTopicRouting().routedStreamList().push_back(stream);
            Bundler::ResultIdAndResult<api::protocol::ResolveAndRouteResult> entry;
            entry.resultId = id;
            entry.result = result;
            manager.handleResolveAndRouteResult(RequestResult::FINAL_RESPONSE, {entry}, nullptr);

            // Works on a copy taken after each routed result. Opens recorded later are picked up
            // in the next round; any that come after the last round stay unanswered, and their
            // subscriptions must still end once.
            const auto entries = harness.d_bundler->entries();
            for (; seen < entries.size(); ++seen) {
                if (entries[seen].d_kind != "open") {
                    continue;
                }
                api::protocol::OpenResult opened;
                opened.choice().makeOpened().streamId() = streamId;
                // The increment waits for the second use, so id and handle of a stream are equal:
                // 1 and 1 for the first open, 2 and 2 for the next.
                opened.choice().opened().streamHandle() = streamId++;
                Bundler::ResultIdAndResult<api::protocol::OpenResult> open;
                open.resultId = entries[seen].d_resultId;
                open.result = opened;
                manager.handleOpenResult(RequestResult::FINAL_RESPONSE, {open}, nullptr);
            }
        }
    });
    std::thread events([&] {
        for (int round = 0; round < 20; ++round) {
            manager.connectionDown(connection);
            manager.connectionUp(connection);
        }
    });
    std::thread canceller([&] {
        // Each id is cancelled by its own call, from 48 down to 1, so a cancel may fall before the
        // routed result, between it and the open result, or after both.
        for (int i = k_SUBSCRIPTIONS; i > 0; --i) {
            manager.cancelSubscription({CorrelationId(static_cast<std::uint64_t>(i))});
        }
    });
    results.join();
    events.join();
    canceller.join();

    const std::vector<int> ends = endingsById(harness, k_SUBSCRIPTIONS);
    for (int i = 1; i <= k_SUBSCRIPTIONS; ++i) {
        EXPECT_EQ(1, ends[static_cast<std::size_t>(i)]) << i;
        const auto& subscription = subscriptions[static_cast<std::size_t>(i - 1)];
        EXPECT_EQ(SubscriptionInfo::e_CANCELLED, subscription->d_state);
        // A routed or open result handled after the cancel must not leave a data set behind on the
        // ended subscription.
        EXPECT_TRUE(subscription->d_dataSets.empty()) << i;
    }
}

}  // namespace qvlink::subscriptionManagerConcurrencyTest
