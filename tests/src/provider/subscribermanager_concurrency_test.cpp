// The subscriber manager under several threads: publishes, subscriptions,
// unsubscriptions, connection losses and recap ids released on other
// threads; the indexes agree afterwards. Runs under ThreadSanitizer.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/messagebuilding/writablesubscriptionevent.h"
#include "tests/src/provider/subscribermanagerfixtures.h"

namespace qvlink::subscriberManagerTest {

// Runs six threads against one Fixture: two publish events over four topics, three each subscribe,
// unsubscribe and lose a connection of their own, and one requests recaps and clears the recording
// publisher. They share the manager, the topics and the recorder and do not wait for each other,
// so their steps can interleave in any order. The results are checked only after the threads are
// joined.
TEST(SubscriberManagerConcurrencyTest, PublishesSubscriptionsLossesAndRecapReleases)
{
    Fixture f;
    std::vector<std::shared_ptr<TopicImpl>> topics;
    for (int i = 0; i < 4; ++i) {
        topics.push_back(f.topic("//ns/svc/T" + std::to_string(i)));
    }
    const ConnectionContext connections[] = {k_A, k_B, k_C};
    constexpr int k_ROUNDS = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < k_ROUNDS; ++i) {
                auto event = std::make_shared<WritableSubscriptionEvent>(f.d_service);
                for (const auto& topic : topics) {
                    EXPECT_EQ(0, event->appendMessage(topic, Name("MarketDataEvents"),
                                                      std::nullopt));
                }
                EXPECT_EQ(0, f.d_manager->publish(event));
            }
        });
    }
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            const ConnectionContext& connection = connections[t];
            for (int i = 0; i < k_ROUNDS; ++i) {
                // Walks the topics in turn, 0, 1, 2, 3, 0, so the three connections keep meeting
                // on the same ones.
                const auto& topic = topics[static_cast<std::size_t>(i) % topics.size()];
                f.subscribe(connection, {*topic->topicString()});
                if (i % 3 == 0) {
                    f.unsubscribe(connection, {topic->id()});
                }
                // True in rounds 49, 99, 149 and 199; the last is the final round, so each
                // connection ends by being taken down.
                if (i % 50 == 49) {
                    f.d_manager->handleConnectionDown(connection);
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < k_ROUNDS; ++i) {
            // Each id is released on this thread once the publisher drops it.
            f.d_manager->requestUserRecap(topics[0], k_A, i % 2);
            if (i % 20 == 19) {
                f.d_publisher->clear();
            }
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Events recorded since the last clear can still hold recap ids; dropping them has to empty
    // the pending map.
    f.d_publisher->clear();
    EXPECT_EQ(0u, f.d_pending->size());
    EXPECT_TRUE(f.d_manager->indexesAgree());
}

}  // namespace qvlink::subscriberManagerTest
