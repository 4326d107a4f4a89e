// Subscribes and resubscribes on the application's thread against cancels
// on another, the service manager completing the opens made for waiting
// subscriptions on a third, and a delivery thread reading the tick
// registry and the list of subscriptions: every subscription ends at most
// once, and one still registered at the end is not cancelled.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/detailedresult.h"
#include "src/events/simpleevent.h"
#include "src/subscriptions/subscriptionlistimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "src/subscriptions/subscriptionsummary.h"
#include "testing/subscriptionmanagerharness.h"

namespace qvlink::subscriptionSubscribeConcurrencyTest {

// Both services are reached over k_DIRECT, while the streams made in the setup lie on k_STREAM.
// The delivery thread must look its streams up with the latter.
const ConnectionContext k_DIRECT(1, 1);
const ConnectionContext k_STREAM(3, 1);

TEST(SubscriptionSubscribeConcurrencyTest, SubscribeAndCancelAgainstOpensAndDelivery)
{
    // The bases lie 1000 apart and 40 ids are used above each, so the three groups cannot overlap
    // and an id shows its group: 2007 is the seventh waiting subscription.
    constexpr int k_LISTS = 40;
    constexpr std::uint64_t k_OPEN_BASE = 1000;
    constexpr std::uint64_t k_WAITING_BASE = 2000;
    constexpr std::uint64_t k_SUBSCRIBED_BASE = 3000;
    // Each round starts over with a new harness and new threads, which gives the interleavings
    // several chances to differ.
    for (int round = 0; round < 5; ++round) {
        testing_support::SubscriptionManagerHarness harness;
        auto services = std::make_shared<testing_support::OpeningServiceManager>();
        // Must be in place before rebuild(), so that the manager is built on the service manager
        // whose opens the test completes itself.
        harness.d_serviceManager = services;
        harness.rebuild({});
        SubscriptionManager& manager = *harness.d_manager;
        auto open = std::make_shared<ServiceImpl>("//s/a", 11);
        auto waited = std::make_shared<ServiceImpl>("//s/x", 22);
        // Only this service is known from the start. "//s/x" is left out, so subscribing to it
        // makes the manager request an open and wait for the opener thread.
        services->add(open);
        harness.d_serviceConnectionView->setConnectionForService(k_DIRECT, open);
        harness.d_serviceConnectionView->setConnectionForService(k_DIRECT, waited);

        // SUBSCRIBED subscriptions with streams registered for delivery.
        for (int i = 1; i <= k_LISTS; ++i) {
            auto request = std::make_shared<SubscriptionRequestInfo>();
            request->d_topic = std::make_shared<const std::string>("//s/a/s" + std::to_string(i));
            auto subscription = std::make_shared<SubscriptionInfo>(
                request, CorrelationId(k_SUBSCRIBED_BASE + i), nullptr, false);
            subscription->d_state = SubscriptionInfo::e_SUBSCRIBED;
            manager.subscriptionCorrelation()->add(subscription->d_correlationId, subscription);
            // Handle and stream id are both i, and the delivery thread uses the same i with
            // k_STREAM to find this stream.
            auto dataSet = subscription->addDataSet(open, "u" + std::to_string(i), k_STREAM, i, i);
            dataSet->d_activationState = 0;
            SubscriptionManager::Actions actions;
            unsigned char bytes[16] = {1};
            manager.activateDataSets(&actions, subscription, {dataSet}, RequestGuid(bytes));
            // activateDataSets only collects the follow-up work; the caller has to run it. This
            // happens before any thread starts, so all 40 streams are in place for the first
            // lookup.
            for (const auto& action : actions) {
                action();
            }
        }

        // True before the threads exist, as the opener and the delivery thread treat false as the
        // sign to finish.
        std::atomic<bool> subscribing{true};
        std::thread subscriber([&] {
            for (int i = 1; i <= k_LISTS; ++i) {
                SubscriptionListImpl list;
                list.add(("//s/a/t" + std::to_string(i)).c_str(), CorrelationId(k_OPEN_BASE + i),
                         false);
                list.add(("//s/x/t" + std::to_string(i)).c_str(),
                         CorrelationId(k_WAITING_BASE + i), false);
                ISubscriptionManager::OpenedServices opened;
                // Has to succeed in every interleaving: a cancel that came too early found nothing
                // under these ids and leaves no trace that could block them.
                EXPECT_EQ(0, manager.subscribe(&opened, list, nullptr, "",
                                               ConnectionContext(-1, 0), {}));
                SubscriptionListImpl resubscription;
                resubscription.add(("//s/a/r" + std::to_string(i)).c_str(),
                                   CorrelationId(k_SUBSCRIBED_BASE + i), false);
                // The canceller may have ended it already.
                manager.resubscribe(&opened, resubscription, "", nullptr);
            }
            subscribing.store(false);
        });
        std::thread canceller([&] {
            // Runs from 40 down while the subscriber counts up, so the two meet at varying points.
            // Some ids are cancelled before they exist and so survive; others are cancelled while
            // they wait for their service.
            for (int i = k_LISTS; i >= 1; --i) {
                manager.cancelSubscription({CorrelationId(k_OPEN_BASE + i),
                                            CorrelationId(k_WAITING_BASE + i),
                                            CorrelationId(k_SUBSCRIBED_BASE + i)});
            }
        });
        std::thread opener([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            std::size_t completed = 0;
            bool added = false;
            while (std::chrono::steady_clock::now() < deadline) {
                // Read before opens() is fetched. If it is already false, all opens have been made
                // and this pass sees them; read afterwards, an open made in between could be left
                // without its callback.
                const bool lastRound = !subscribing.load();
                const auto opens = services->opens();
                // The index outlives the pass, so each open is completed exactly once although
                // opens() returns the whole list every time.
                for (; completed < opens.size(); ++completed) {
                    if (!added) {
                        // The service must be known before its first callback runs, since the
                        // manager then goes on to use it for the waiting subscriptions.
                        services->add(waited);
                        added = true;
                    }
                    opens[completed].d_callback(DetailedResult(), waited);
                }
                if (lastRound) {
                    break;
                }
                std::this_thread::yield();
            }
        });
        std::thread delivery([&] {
            const auto registry = manager.tickDeliveryRegistry();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (subscribing.load() && std::chrono::steady_clock::now() < deadline) {
                {
                    // Lookups are made under the read guard, and its block ends before
                    // subscriptions() is called, so no registry lock is held during that call. The
                    // results are dropped: reading during changes is the point.
                    SubscriptionRegistryReadGuard guard(*registry);
                    for (int i = 1; i <= k_LISTS; ++i) {
                        registry->lookup(SubscriptionRegistryStreamId(i, k_STREAM));
                    }
                }
                std::vector<std::shared_ptr<const SubscriptionSummary>> summaries;
                manager.subscriptions(&summaries);
            }
        });
        // The counts below are final only when all four threads have ended; they also refer to
        // locals of this round.
        subscriber.join();
        canceller.join();
        opener.join();
        delivery.join();

        std::map<std::uint64_t, int> ends;
        for (const auto& event : harness.d_statusPublisher->events()) {
            auto* list = dynamic_cast<SimpleEventList*>(event.get());
            if (!list) {
                continue;
            }
            for (const auto& message : list->messages()) {
                // A SubscriptionFailure counts as an end only below 3000. For 2005 it does, but
                // 3005 was already subscribed before the threads began, so a failure there is not
                // taken as its end; other messages count for every id.
                if (std::string(message->messageType().view()) != "SubscriptionFailure" ||
                    message->correlationId().asInteger() < k_SUBSCRIBED_BASE) {
                    ++ends[message->correlationId().asInteger()];
                }
            }
        }
        for (const std::uint64_t base : {k_OPEN_BASE, k_WAITING_BASE, k_SUBSCRIBED_BASE}) {
            for (int i = 1; i <= k_LISTS; ++i) {
                const std::uint64_t id = base + i;
                // An id that was never reported reads as 0 through the map's operator[], which is
                // allowed: its cancel may have come before its subscribe.
                EXPECT_LE(ends[id], 1) << id;
                // A subscription that is still found must be live in both respects, neither marked
                // cancelled nor reported as ended to the application.
                if (const auto subscription = manager.findSubscription(CorrelationId(id))) {
                    EXPECT_NE(SubscriptionInfo::e_CANCELLED, subscription->d_state) << id;
                    EXPECT_EQ(0, ends[id]) << id;
                }
            }
        }
    }
}

}  // namespace qvlink::subscriptionSubscribeConcurrencyTest
