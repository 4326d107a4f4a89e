// The empty builder refuses every content operation with the same code and
// text, ignores the header setters and reads as an empty message; one
// instance serves many threads. The publisher's topic keeps what it was
// built with and recognises control topics.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "groups/api/ticks/subscriptiondatamsgformatter.h"
#include "src/common/errorutil.h"
#include "src/messagebuilding/publishmessageinfoempty.h"
#include "src/messagebuilding/topicimpl.h"

namespace qvlink::publishMessageInfoEmptyTest {

using Operation = std::function<int(PublishMessageInfo&)>;

// Every slot that puts content into a builder, and encodeInto.
struct NamedOperation {
    const char* d_label;
    Operation d_operation;
};

std::vector<NamedOperation> contentOperations()
{
    static const HighPrecisionDatetime datetime{};
    Name name("A");
    return {
        {"setValueFromName", [=](PublishMessageInfo& b) { return b.setValueFromName(name, name); }},
        {"setValueString", [=](PublishMessageInfo& b) { return b.setValueString(name, "x"); }},
        {"setValueDatetime", [=](PublishMessageInfo& b) { return b.setValueDatetime(name, datetime); }},
        {"setValueFloat64", [=](PublishMessageInfo& b) { return b.setValueFloat64(name, 1.5); }},
        {"setValueFloat32", [=](PublishMessageInfo& b) { return b.setValueFloat32(name, 1.5f); }},
        {"setValueInt64", [=](PublishMessageInfo& b) { return b.setValueInt64(name, 1); }},
        {"setValueInt32", [=](PublishMessageInfo& b) { return b.setValueInt32(name, 1); }},
        {"setValueChar", [=](PublishMessageInfo& b) { return b.setValueChar(name, 'c'); }},
        {"setValueBool", [=](PublishMessageInfo& b) { return b.setValueBool(name, true); }},
        {"setValueNull", [=](PublishMessageInfo& b) { return b.setValueNull(name); }},
        {"pushElement", [=](PublishMessageInfo& b) { return b.pushElement(name); }},
        {"popElement", [](PublishMessageInfo& b) { return b.popElement(); }},
        {"appendValueFromName", [=](PublishMessageInfo& b) { return b.appendValueFromName(name); }},
        {"appendValueString", [](PublishMessageInfo& b) { return b.appendValueString("x"); }},
        {"appendValueDatetime", [](PublishMessageInfo& b) { return b.appendValueDatetime(datetime); }},
        {"appendValueFloat64", [](PublishMessageInfo& b) { return b.appendValueFloat64(1.5); }},
        {"appendValueFloat32", [](PublishMessageInfo& b) { return b.appendValueFloat32(1.5f); }},
        {"appendValueInt64", [](PublishMessageInfo& b) { return b.appendValueInt64(1); }},
        {"appendValueInt32", [](PublishMessageInfo& b) { return b.appendValueInt32(1); }},
        {"appendValueChar", [](PublishMessageInfo& b) { return b.appendValueChar('c'); }},
        {"appendValueBool", [](PublishMessageInfo& b) { return b.appendValueBool(true); }},
        {"appendElement", [](PublishMessageInfo& b) { return b.appendElement(); }},
        {"encodeInto",
         [](PublishMessageInfo& b) {
             foundation::PooledBlobBufferFactory factory(64);
             api::SubscriptionDataMsgFormatter formatter(false, 0, &factory);
             int rc = b.encodeInto(formatter);
             // Nothing but the formatter's own 8-byte header.
             return formatter.blob()->dataLength() == 8 ? rc : -1;
         }},
    };
}

void expectEmpty(const PublishMessageInfo& builder)
{
    EXPECT_EQ(-1, builder.eventId());
    EXPECT_EQ(0, builder.stackDepth());
    EXPECT_FALSE(builder.hasElement());
    EXPECT_EQ(0, builder.fragmentType());
    EXPECT_EQ(CorrelationId::e_UNSET, builder.correlationId().valueType());
    EXPECT_FALSE(builder.sequenceNumber().has_value());
    EXPECT_EQ(nullptr, builder.topic());
}

TEST(PublishMessageInfoEmptyTest, RefusesEveryContentOperationAndIgnoresHeaderSetters)
{
    PublishMessageInfoEmpty& builder = PublishMessageInfoEmpty::instance();
    EXPECT_EQ(&builder, &PublishMessageInfoEmpty::instance());
    for (const NamedOperation& entry : contentOperations()) {
        SCOPED_TRACE(entry.d_label);
        ErrorUtil::setError(0, "");
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE, entry.d_operation(builder));
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE, ErrorUtil::errorInfo()->code);
        EXPECT_STREQ("Empty element stack", ErrorUtil::errorInfo()->text);
    }
    builder.setSequenceNumber(7);
    builder.setEventId(5);
    builder.setCorrelationId(CorrelationId(std::uint64_t(42)));
    expectEmpty(builder);
    EXPECT_EQ(nullptr, builder.element());
}

TEST(PublishMessageInfoEmptyTest, FragmentTypeIsBitsEightAndNineOfTheTemplate)
{
    EXPECT_EQ(PublishMessageInfo::e_FRAGMENT_INTERMEDIATE, PublishMessageInfo::fragmentTypeOf(0x2F0));
    EXPECT_EQ(PublishMessageInfo::e_FRAGMENT_END, PublishMessageInfo::fragmentTypeOf(0xFF0));
    EXPECT_EQ(PublishMessageInfo::e_FRAGMENT_NONE, PublishMessageInfo::fragmentTypeOf(0xCF0));
}

TEST(TopicImplTest, KeepsItsArgumentsAndRecognisesControlTopics)
{
    struct Case {
        const char* key;
        bool control;
    };
    const Case cases[] = {
        {"//ns/svc/KVR:CONTROL/TOPICLIST", true},
        {"//ns/svc/KVRCONTROL/TOPICLIST/more", true},
        {"//ns/svc/KVR:CONTROL/TOPICLIS", false},
        {"//ns/svc/IBM", false},
        {"//ns/svc/x/KVR:CONTROL/TOPICLIST", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        auto topicString = std::make_shared<const std::string>(std::string(c.key) + "?opt=1");
        auto key = std::make_shared<const std::string>(c.key);
        auto topic = std::make_shared<TopicImpl>(topicString, key, -3, nullptr);
        EXPECT_EQ(c.control, topic->isControlTopic());
        EXPECT_EQ(topicString, topic->topicString());
        EXPECT_EQ(key, topic->key());
        EXPECT_EQ(-3, topic->id());
        EXPECT_EQ(0xFFFFFFFFFFFFFFFDULL, topic->streamId());
        EXPECT_EQ(0, topic->createCount());
        EXPECT_EQ(0u, topic->sequenceNumber());
        EXPECT_FALSE(topic->isActive());
        EXPECT_EQ(0, topic->cachingMode());
    }
}

}  // namespace qvlink::publishMessageInfoEmptyTest
