// The one empty builder and the topic's locked counters used by many
// threads at once.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/errorutil.h"
#include "src/messagebuilding/publishmessageinfoempty.h"
#include "src/messagebuilding/topicimpl.h"

namespace qvlink::publishMessageInfoEmptyConcurrencyTest {

TEST(PublishMessageInfoEmptyConcurrencyTest, OneInstanceServesSixteenThreads)
{
    constexpr int k_THREADS = 16;
    std::atomic<int> failures{0};
    std::vector<PublishMessageInfo*> seen(k_THREADS, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_THREADS; ++t) {
        threads.emplace_back([t, &failures, &seen] {
            PublishMessageInfoEmpty& builder = PublishMessageInfoEmpty::instance();
            seen[t] = &builder;
            for (int i = 0; i < 100; ++i) {
                builder.setSequenceNumber(i);
                if (builder.setValueInt32(Name("A"), i) != QVLINK_ERROR_ILLEGAL_STATE ||
                    std::string(ErrorUtil::errorInfo()->text) != "Empty element stack" ||
                    builder.eventId() != -1 || builder.sequenceNumber().has_value() ||
                    builder.correlationId().valueType() != CorrelationId::e_UNSET ||
                    builder.topic() != nullptr) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, failures.load());
    for (PublishMessageInfo* builder : seen) {
        EXPECT_EQ(seen[0], builder);
    }
}

TEST(PublishMessageInfoEmptyConcurrencyTest, TopicCountersTakeTheTopicsLock)
{
    auto topic = std::make_shared<TopicImpl>(std::make_shared<const std::string>("//ns/s/t"),
                                             std::make_shared<const std::string>("//ns/s/t"), -2,
                                             nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([topic, t] {
            for (int i = 0; i < 200; ++i) {
                topic->setSequenceNumber(topic->sequenceNumber() + 1);
                topic->setCreateCount(t);
                topic->setActive(i % 2 == 0);
                (void)topic->isActive();
                (void)topic->createCount();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_GT(topic->sequenceNumber(), 0u);
}

}  // namespace qvlink::publishMessageInfoEmptyConcurrencyTest
