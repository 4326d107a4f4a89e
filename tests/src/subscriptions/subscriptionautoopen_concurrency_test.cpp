// The completion of a service open made for waiting subscriptions, on the
// service manager's thread, against the application cancelling them: each
// subscription ends exactly once and its correlation id is released once.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/detailedresult.h"
#include "src/events/simpleevent.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "testing/subscriptionmanagerharness.h"

namespace qvlink::subscriptionAutoOpenConcurrencyTest {

// Lets the completion of one failed open race a loop of cancels over the same 64 registered
// subscriptions, ten rounds in a row with a fresh harness each. The open's callback is taken from
// the recorded opens and run on one thread while a second thread cancels by correlation id, so
// both work on the manager's shared registrations. Which thread ends a given id can differ from
// run to run, so the final checks compare the tallies with each other instead of expecting a fixed
// winner.
TEST(SubscriptionAutoOpenConcurrencyTest, FailedOpenAgainstCancels)
{
    constexpr int k_SUBSCRIPTIONS = 64;
    for (int round = 0; round < 10; ++round) {
        testing_support::SubscriptionManagerHarness harness;
        auto services = std::make_shared<testing_support::OpeningServiceManager>();
        harness.d_serviceManager = services;
        harness.rebuild({});
        SubscriptionManager& manager = *harness.d_manager;

        SubscriptionManager::SubscriptionMultimap group;
        for (int i = 1; i <= k_SUBSCRIPTIONS; ++i) {
            auto request = std::make_shared<SubscriptionRequestInfo>();
            const std::string topic = "//s/x/t" + std::to_string(i);
            request->d_topic = std::make_shared<const std::string>(topic);
            auto subscription = std::make_shared<SubscriptionInfo>(
                request, CorrelationId(static_cast<std::uint64_t>(i)), nullptr, false);
            manager.subscriptionCorrelation()->add(subscription->d_correlationId, subscription);
            group.emplace(topic, subscription);
        }
        manager.openServiceToSubscribe("//s/x", group, nullptr, "", ConnectionContext(-1, 0));
        const auto opens = services->opens();
        ASSERT_EQ(1u, opens.size());

        // The fatal assertions stand before this thread starts or after both joins. One that
        // returned in between would destroy a joinable std::thread, which terminates the process.
        std::thread completer([&] {
            opens[0].d_callback(DetailedResult(42, "refused", "metadata"), nullptr);
        });
        std::thread canceller([&] {
            // Cancels go from id 64 down to 1, against the order in which the group was filled.
            for (int i = k_SUBSCRIPTIONS; i >= 1; --i) {
                manager.cancelSubscription({CorrelationId(static_cast<std::uint64_t>(i))});
            }
        });
        completer.join();
        canceller.join();

        // Ends per id, and those by the failed open, which releases the id
        // (a cancel leaves the release to the session).
        std::map<std::uint64_t, int> ends;
        std::map<std::uint64_t, int> endsByOpen;
        for (const auto& event : harness.d_statusPublisher->events()) {
            auto* list = dynamic_cast<SimpleEventList*>(event.get());
            ASSERT_NE(nullptr, list);
            for (const auto& message : list->messages()) {
                const std::uint64_t id = message->correlationId().asInteger();
                ++ends[id];
                if (testing_support::textOf(*message, "reason/description") ==
                    "Failed to auto-open corresponding service (//s/x)") {
                    ++endsByOpen[id];
                }
            }
        }
        std::map<std::uint64_t, int> releases;
        for (const CorrelationId& id : harness.released()) {
            ++releases[id.asInteger()];
        }
        for (std::uint64_t i = 1; i <= k_SUBSCRIPTIONS; ++i) {
            // Indexing the map yields 0 for an id without an entry, so a subscription that was not
            // ended fails here instead of being skipped. Below, an id ended by its cancel compares
            // 0 with 0, one ended by the open 1 with 1.
            EXPECT_EQ(1, ends[i]) << i;
            EXPECT_EQ(endsByOpen[i], releases[i]) << i;
        }
    }
}

}  // namespace qvlink::subscriptionAutoOpenConcurrencyTest
