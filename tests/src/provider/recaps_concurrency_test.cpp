// Recap correlation ids copied and released on eight threads at once, and
// the pending recap requests filed, found and taken out by the callbacks of
// ids released on eight threads.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/correlationid.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/provider/pendingrecaprequestsmap.h"
#include "src/provider/recapcorrelationidutil.h"

namespace qvlink::providerRecapsConcurrencyTest {

constexpr int k_THREADS = 8;

// Every thread copies one id many times and drops its copies; the value
// goes, and the callback runs once with the key, only when the last copy
// (held by whichever thread ends last) is released.
TEST(RecapCorrelationIdConcurrencyTest, CopiesOnEightThreadsCallBackOnceAfterTheLast)
{
    std::atomic<int> calls{0};
    std::atomic<const void*> calledWith{nullptr};
    auto map = std::make_shared<PendingRecapRequestsMap>(1);
    const void* key = nullptr;
    {
        std::vector<std::thread> threads;
        CorrelationId id = RecapCorrelationIdUtil::makeCorrelationId(
            [&](const void* k) {
                calledWith.store(k);
                calls.fetch_add(1);
            },
            map);
        key = RecapCorrelationIdUtil::pointerValue(id);
        std::atomic<int> ready{0};
        for (int t = 0; t < k_THREADS; ++t) {
            threads.emplace_back([&ready, copy = id] {
                ready.fetch_add(1);
                for (int i = 0; i < 2000; ++i) {
                    CorrelationId a(copy);
                    CorrelationId b;
                    b = a;
                    EXPECT_TRUE(RecapCorrelationIdUtil::recapValue(b));
                    EXPECT_TRUE(RecapCorrelationIdUtil::pendingRecapRequestsMap(a));
                }
            });
        }
        id = CorrelationId();  // the threads now hold the only copies
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    EXPECT_EQ(1, calls.load());
    EXPECT_EQ(key, calledWith.load());
}

// Eight threads each file requests under fresh recap ids whose callbacks
// take them out of the map; the ids are released on another thread than
// the one that made them. Every request is filed, found once, and gone at
// the end.
TEST(RecapCorrelationIdConcurrencyTest, CallbacksOnEightThreadsTakeTheirRequestsOut)
{
    auto map = std::make_shared<PendingRecapRequestsMap>(2);
    std::weak_ptr<PendingRecapRequestsMap> weakMap = map;
    std::atomic<int> takenOut{0};
    const auto callback = [weakMap, &takenOut](const void* key) {
        if (auto owner = weakMap.lock()) {
            if (owner->remove(key)) {
                takenOut.fetch_add(1);
            }
        }
    };
    const auto text = std::make_shared<const std::string>("//ns/svc/t");
    const auto topic = std::make_shared<TopicImpl>(text, text, -2, nullptr);

    constexpr int k_PER_THREAD = 300;
    std::vector<std::vector<CorrelationId>> made(k_THREADS);
    std::atomic<int> found{0};
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < k_THREADS; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < k_PER_THREAD; ++i) {
                    CorrelationId id = RecapCorrelationIdUtil::makeCorrelationId(callback, map);
                    auto context = std::make_shared<RecapRequestContext>();
                    context->topic = topic;
                    const void* key = RecapCorrelationIdUtil::pointerValue(id);
                    EXPECT_TRUE(map->insert(key, context));
                    EXPECT_FALSE(map->insert(key, context));
                    if (map->find(key) == context) {
                        found.fetch_add(1);
                    }
                    made[t].push_back(id);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    EXPECT_EQ(k_THREADS * k_PER_THREAD, found.load());
    EXPECT_EQ(std::size_t(k_THREADS * k_PER_THREAD), map->size());
    {
        // Thread t releases the ids thread t + 1 made.
        std::vector<std::thread> threads;
        for (int t = 0; t < k_THREADS; ++t) {
            threads.emplace_back([&made, t] { made[(t + 1) % k_THREADS].clear(); });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    EXPECT_EQ(k_THREADS * k_PER_THREAD, takenOut.load());
    EXPECT_EQ(0u, map->size());
}

}  // namespace qvlink::providerRecapsConcurrencyTest

namespace qvlink::providerRecapsConcurrencyTest {

// A topic's two optional topic strings are written by one thread while
// others read them: a reader sees no text or one of the texts written,
// whole.
TEST(TopicStringsConcurrencyTest, ReadersSeeWholeTextsWhileOneThreadWrites)
{
    const auto text = std::make_shared<const std::string>("//ns/svc/t");
    TopicImpl topic(text, text, -2, nullptr);
    const std::shared_ptr<const std::string> written[] = {
        std::make_shared<const std::string>("//ns/svc/t?a=1"),
        std::make_shared<const std::string>("//ns/svc/t?b=22"),
    };
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                for (const auto& read : {topic.subscriptionTopicString(), topic.resolvedTopic()}) {
                    EXPECT_TRUE(!read || *read == *written[0] || *read == *written[1]);
                }
            }
        });
    }
    for (int i = 0; i < 5000; ++i) {
        topic.setSubscriptionTopicString(written[i % 2]);
        topic.setResolvedTopic(written[(i + 1) % 2]);
    }
    done = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(written[1], topic.subscriptionTopicString());
    EXPECT_EQ(written[0], topic.resolvedTopic());
}

}  // namespace qvlink::providerRecapsConcurrencyTest
