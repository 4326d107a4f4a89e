// Eight threads publish one generic builder's message at once: it is
// encoded once and every thread appends the same event.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "groups/api/ticks/subscriptiondatamsgformatter.h"
#include "src/elements/fieldimpl.h"
#include "src/messagebuilding/publishmessageinfogeneric.h"
#include "testing/countingallocator.h"
#include "tests/src/messagebuilding/messagebuildingtestutil.h"

namespace qvlink::publishMessageInfoGenericConcurrencyTest {

using messageBuildingTestUtil::MessageSchema;

TEST(PublishMessageInfoGenericConcurrencyTest, EightThreadsEncodeOnce)
{
    MessageSchema schema;
    auto m = schema.type(DataType::SEQUENCE, "MType");
    MessageSchema::add(m, "A", 1, schema.type(DataType::INT32, "Int32"));
    const SchemaFieldDefImpl* definition = schema.root("M", m);

    testing_support::CountingAllocator allocator;
    auto builder = std::make_shared<PublishMessageInfoGeneric>(
        std::make_shared<FieldImpl>(definition, false), 5, 9, messageBuildingTestUtil::makeTopic(-2),
        1, 0xF0, &allocator);
    ASSERT_EQ(0, builder->setValueInt32(Name("A"), 42));

    // How many allocations one encoding makes, on a twin builder.
    testing_support::CountingAllocator twinAllocator;
    PublishMessageInfoGeneric twin(std::make_shared<FieldImpl>(definition, false), 5, 9,
                                   messageBuildingTestUtil::makeTopic(-2), 1, 0xF0, &twinAllocator);
    ASSERT_EQ(0, twin.setValueInt32(Name("A"), 42));
    const std::size_t beforeTwin = twinAllocator.allocations();
    foundation::PooledBlobBufferFactory twinFactory(128);
    api::SubscriptionDataMsgFormatter twinFormatter(false, 0, &twinFactory);
    ASSERT_EQ(0, twin.encodeInto(twinFormatter));
    const std::size_t perEncoding = twinAllocator.allocations() - beforeTwin;
    const std::string expected = messageBuildingTestUtil::payloadOf(twinFormatter);

    const std::size_t before = allocator.allocations();
    constexpr int k_THREADS = 8;
    std::vector<std::string> payloads(k_THREADS);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_THREADS; ++t) {
        threads.emplace_back([builder, t, &payloads, &failures] {
            foundation::PooledBlobBufferFactory factory(128);
            api::SubscriptionDataMsgFormatter formatter(false, 0, &factory);
            if (builder->encodeInto(formatter) != 0) {
                ++failures;
            }
            payloads[t] = messageBuildingTestUtil::payloadOf(formatter);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(perEncoding, allocator.allocations() - before);
    for (const std::string& payload : payloads) {
        EXPECT_EQ(expected, payload);
    }
}

}  // namespace qvlink::publishMessageInfoGenericConcurrencyTest
