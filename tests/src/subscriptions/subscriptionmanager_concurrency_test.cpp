// The subscription manager's cancellation against connection events and
// the session's reading of a subscription's stream handle: every
// subscription ends exactly once, and the readers see a handle or nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/events/simpleevent.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "testing/subscriptionmanagerharness.h"

namespace qvlink::subscriptionManagerConcurrencyTest {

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
        auto subscription = std::make_shared<SubscriptionInfo>(
            request, CorrelationId(static_cast<std::uint64_t>(i + 1)), nullptr, i % 2 == 0);
        subscription->d_state = SubscriptionInfo::e_SUBSCRIBED;
        auto dataSet = subscription->addDataSet(service, "u", lost, i + 10, i + 100);
        dataSet->d_activationState = 0;
        SubscriptionManager::Actions actions;
        manager.subscriptionCorrelation()->add(subscription->d_correlationId, subscription);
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
                if (manager.subscriptionStreamHandle(
                        &handle, CorrelationId(static_cast<std::uint64_t>(i + 1))) == 0) {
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
    canceller.join();
    events.join();
    done.store(true);
    reader.join();

    // Each subscription ended exactly once: by the cancel, or (those to be
    // terminated on failover) by the lost connection.
    std::vector<int> ends(k_SUBSCRIPTIONS + 1, 0);
    for (const auto& event : harness.d_statusPublisher->events()) {
        auto* list = dynamic_cast<SimpleEventList*>(event.get());
        if (!list) {
            continue;
        }
        for (const auto& message : list->messages()) {
            const std::string type(message->messageType().view());
            if (type == "SubscriptionTerminated" || type == "SubscriptionFailure") {
                ++ends.at(static_cast<std::size_t>(message->correlationId().asInteger()));
            }
        }
    }
    for (int i = 1; i <= k_SUBSCRIPTIONS; ++i) {
        EXPECT_EQ(1, ends[static_cast<std::size_t>(i)]) << i;
        EXPECT_EQ(SubscriptionInfo::e_CANCELLED,
                  subscriptions[static_cast<std::size_t>(i - 1)]->d_state);
    }
}

}  // namespace qvlink::subscriptionManagerConcurrencyTest
