// The generic builder: its element stack and refusals, the one event it
// encodes and keeps until the message changes, the event's header words,
// and its BER body read by openssl.

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "groups/api/ticks/subscriptiondatamsgformatter.h"
#include "src/common/errorutil.h"
#include "src/elements/fieldimpl.h"
#include "src/messagebuilding/publishmessageinfogeneric.h"
#include "src/messagebuilding/topicimpl.h"
#include "testing/countingallocator.h"
#include "tests/src/common/highprecisiondatetime_testutil.h"
#include "tests/src/messagebuilding/messagebuildingtestutil.h"
#include "tests/src/requests/berpayload_testutil.h"

namespace qvlink::publishMessageInfoGenericTest {

using messageBuildingTestUtil::MessageSchema;

// "M": A INT32 (id 1), B STRING (id 2), T DATETIME (id 3), S a sequence
// holding x INT32 (id 1), L an array of INT32 (id 5). "R": one required
// INT32 named req.
struct Fixture {
    MessageSchema d_schema;
    const SchemaFieldDefImpl* d_m;
    const SchemaFieldDefImpl* d_r;

    Fixture()
    {
        auto int32 = d_schema.type(DataType::INT32, "Int32");
        auto sub = d_schema.type(DataType::SEQUENCE, "Sub");
        MessageSchema::add(sub, "x", 1, int32);
        auto m = d_schema.type(DataType::SEQUENCE, "MType");
        MessageSchema::add(m, "A", 1, int32);
        MessageSchema::add(m, "B", 2, d_schema.type(DataType::STRING, "String"));
        MessageSchema::add(m, "T", 3, d_schema.type(DataType::DATETIME, "Datetime"));
        MessageSchema::add(m, "S", 4, sub);
        MessageSchema::add(m, "L", 5, int32, 0, 10);
        d_m = d_schema.root("M", m);
        auto r = d_schema.type(DataType::SEQUENCE, "RType");
        MessageSchema::add(r, "req", 1, int32, 1, 1);
        d_r = d_schema.root("R", r);
    }
};

const Fixture& fixture()
{
    static const Fixture instance;
    return instance;
}

void expectError(int code, const char* text, int rc)
{
    EXPECT_EQ(code, rc);
    EXPECT_EQ(code, ErrorUtil::errorInfo()->code);
    EXPECT_STREQ(text, ErrorUtil::errorInfo()->text);
}

std::shared_ptr<PublishMessageInfoGeneric> makeBuilder(const SchemaFieldDefImpl* definition,
                                                       foundation::Allocator* allocator = nullptr,
                                                       int eventId = 5)
{
    auto root = std::make_shared<FieldImpl>(definition, false);
    return std::make_shared<PublishMessageInfoGeneric>(root, eventId, 9,
                                                       messageBuildingTestUtil::makeTopic(-3), 1,
                                                       0x2F0, allocator);
}

TEST(PublishMessageInfoGenericTest, StackAndRefusals)
{
    auto builder = makeBuilder(fixture().d_m);
    EXPECT_EQ(1, builder->stackDepth());
    EXPECT_TRUE(builder->hasElement());
    EXPECT_EQ(PublishMessageInfo::e_FRAGMENT_INTERMEDIATE, builder->fragmentType());
    expectError(QVLINK_ERROR_ILLEGAL_STATE, "Empty element stack", builder->popElement());
    EXPECT_EQ(1, builder->stackDepth());

    ASSERT_EQ(0, builder->setValueInt32(Name("A"), 5));
    expectError(QVLINK_ERROR_ILLEGAL_ARG, "Name 'A' already set in current element.",
                builder->pushElement(Name("A")));
    expectError(QVLINK_ERROR_ILLEGAL_ARG, "Name 'A' already set in current element.",
                builder->setValueNull(Name("A")));
    EXPECT_EQ(1, builder->stackDepth());

    ASSERT_EQ(0, builder->pushElement(Name("S")));
    EXPECT_EQ(2, builder->stackDepth());
    ASSERT_EQ(0, builder->setValueInt32(Name("x"), 7));
    ASSERT_EQ(0, builder->popElement());
    expectError(QVLINK_ERROR_ILLEGAL_ARG, "Name 'S' already set in current element.",
                builder->pushElement(Name("S")));

    ASSERT_EQ(0, builder->pushElement(Name("L")));
    ASSERT_EQ(0, builder->appendValueInt32(1));
    ASSERT_EQ(0, builder->appendValueString("2"));
    ASSERT_EQ(0, builder->popElement());
    ASSERT_EQ(0, builder->setValueNull(Name("B")));

    expectError(QVLINK_ERROR_ILLEGAL_ARG, "Null name", builder->setValueInt32(Name(), 1));
    expectError(QVLINK_ERROR_ILLEGAL_ARG, "Null value", builder->setValueString(Name("B"), nullptr));
    expectError(QVLINK_ERROR_ILLEGAL_ARG, "Null name", builder->pushElement(Name()));

    FieldImpl* root = builder->element().get();
    std::int32_t value = 0;
    IElement* s = nullptr;
    ASSERT_EQ(0, root->lookupElement(&s, Name("S"), false));
    ASSERT_EQ(0, s->getElementAt(&s, 0));
    ASSERT_EQ(0, s->getValueAsInt32(&value, 0));
    EXPECT_EQ(7, value);
    IElement* l = nullptr;
    ASSERT_EQ(0, root->lookupElement(&l, Name("L"), false));
    EXPECT_EQ(2u, l->numValues());
    IElement* b = nullptr;
    ASSERT_EQ(0, root->lookupElement(&b, Name("B"), false));
    EXPECT_TRUE(b->isNull());
}

TEST(PublishMessageInfoGenericTest, EncodesOnceUntilTheMessageChanges)
{
    testing_support::CountingAllocator allocator;
    auto builder = makeBuilder(fixture().d_m, &allocator);
    ASSERT_EQ(0, builder->setValueInt32(Name("A"), 5));
    foundation::PooledBlobBufferFactory factory(256);

    api::SubscriptionDataMsgFormatter first(false, 0, &factory);
    ASSERT_EQ(0, builder->encodeInto(first));
    const std::size_t afterFirst = allocator.allocations();
    EXPECT_GT(afterFirst, 0u);
    ASSERT_EQ(0, builder->encodeInto(first));
    EXPECT_EQ(afterFirst, allocator.allocations()) << "no second encoding";
    const std::string twice = messageBuildingTestUtil::payloadOf(first);
    EXPECT_EQ(2u, messageBuildingTestUtil::wordAt(twice, 4));
    const std::size_t eventLength = (twice.size() - 8) / 2;
    EXPECT_EQ(twice.substr(8, eventLength), twice.substr(8 + eventLength));

    // A correlation id is not part of the event; a popped stack changes no value.
    builder->setCorrelationId(CorrelationId(std::uint64_t(77)));
    ASSERT_EQ(0, builder->pushElement(Name("S")));
    const std::size_t beforePop = allocator.allocations();
    ASSERT_EQ(0, builder->popElement());
    api::SubscriptionDataMsgFormatter afterCid(false, 0, &factory);
    // The push made the event stale; encode once for it.
    ASSERT_EQ(0, builder->encodeInto(afterCid));
    const std::size_t settled = allocator.allocations();
    EXPECT_GT(settled, beforePop);
    builder->setCorrelationId(CorrelationId(std::uint64_t(78)));
    ASSERT_EQ(0, builder->encodeInto(afterCid));
    EXPECT_EQ(settled, allocator.allocations());

    ASSERT_EQ(0, builder->setValueInt32(Name("A"), 6));
    api::SubscriptionDataMsgFormatter changed(false, 0, &factory);
    ASSERT_EQ(0, builder->encodeInto(changed));
    EXPECT_GT(allocator.allocations(), settled);
    EXPECT_NE(messageBuildingTestUtil::payloadOf(changed).substr(8), twice.substr(8, eventLength));

    const std::size_t beforeSeqno = allocator.allocations();
    builder->setSequenceNumber(10);
    api::SubscriptionDataMsgFormatter renumbered(false, 0, &factory);
    ASSERT_EQ(0, builder->encodeInto(renumbered));
    EXPECT_GT(allocator.allocations(), beforeSeqno);
    // seqno: the word after the descriptor, behind the 16-byte header.
    EXPECT_EQ(10u, messageBuildingTestUtil::wordAt(messageBuildingTestUtil::payloadOf(renumbered),
                                                   8 + 16 + 4));
}

TEST(PublishMessageInfoGenericTest, EventHeaderAndBerBody)
{
    auto builder = makeBuilder(fixture().d_m, nullptr, 5);
    ASSERT_EQ(0, builder->setValueInt32(Name("A"), 5));
    const HighPrecisionDatetime when = testutil::makeDatetime(
        DatetimeParts::k_DATE | DatetimeParts::k_TIME | DatetimeParts::k_FRACTION, 2024, 3, 5, 1,
        2, 3, 123, 0, 456000000);
    ASSERT_EQ(0, builder->setValueDatetime(Name("T"), when));

    foundation::PooledBlobBufferFactory factory(256);
    api::SubscriptionDataMsgFormatter formatter(false, 0, &factory);
    ASSERT_EQ(0, builder->encodeInto(formatter));
    const std::string payload = messageBuildingTestUtil::payloadOf(formatter);
    const std::string event = payload.substr(8);
    using messageBuildingTestUtil::wordAt;
    EXPECT_EQ(0xFFFFFFFFu, wordAt(event, 0));
    EXPECT_EQ(0xFFFFFFFDu, wordAt(event, 4));
    EXPECT_EQ(0u, wordAt(event, 8));                                 // event time
    EXPECT_EQ(0x34, static_cast<unsigned char>(event[12]));          // format 3, extension
    EXPECT_EQ(event.size() / 4, static_cast<unsigned char>(event[13]));
    EXPECT_EQ(5u, wordAt(event, 12) & 0xFFFF);                       // event id
    EXPECT_EQ(0x2F5u, wordAt(event, 16));                            // descriptor
    EXPECT_EQ(9u, wordAt(event, 20));                                // seqno
    EXPECT_EQ(0u, wordAt(event, 28));                                // dataSourceId, reset
    EXPECT_EQ(0x02, event[36]);                                      // prefix: BER
    const std::string body = event.substr(37);

    bool accepted = false;
    const std::string parsed = berPayloadTestUtil::asn1parse(body, &accepted);
    EXPECT_TRUE(accepted) << parsed;
    // The date-time is member [3], a VisibleString of six fractional digits.
    EXPECT_NE(std::string::npos, parsed.find("l=  32 prim:  cont [ 3 ]")) << parsed;
    EXPECT_EQ("2024-03-05T01:02:03.123456+00:00", body.substr(7, 32));
}

TEST(PublishMessageInfoGenericTest, RefusedEncodingIsRetriedAndNothingIsAppended)
{
    auto builder = makeBuilder(fixture().d_r);
    foundation::PooledBlobBufferFactory factory(64);
    api::SubscriptionDataMsgFormatter formatter(false, 0, &factory);
    expectError(QVLINK_ERROR_UNKNOWN, "BER encoding error for publish event",
                builder->encodeInto(formatter));
    EXPECT_EQ(8, formatter.blob()->dataLength());
    ASSERT_EQ(0, builder->setValueInt32(Name("req"), 1));
    EXPECT_EQ(0, builder->encodeInto(formatter));
    EXPECT_EQ(1u, formatter.eventCount());

    // Without a topic (a response's builder) there is nothing to publish on.
    PublishMessageInfoGeneric response(std::make_shared<FieldImpl>(fixture().d_m, false));
    EXPECT_EQ(0, response.eventId());
    EXPECT_FALSE(response.sequenceNumber().has_value());
    expectError(QVLINK_ERROR_ILLEGAL_STATE, "No topic or root element to encode",
                response.encodeInto(formatter));
}

}  // namespace qvlink::publishMessageInfoGenericTest
