// The writable event base: refusals of unsupported operations, the message
// list and its inline buffer, and the iterator over the builders.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/severity.h"
#include "include/qvlink/qvlink.h"
#include "src/common/errorutil.h"
#include "src/elements/messageimpl.h"
#include "src/messagebuilding/publishmessageinfogeneric.h"
#include "src/messagebuilding/writableevent.h"
#include "src/messagebuilding/writableeventiterator.h"
#include "testing/childprocess.h"
#include "testing/countingallocator.h"
#include "testing/logcapture.h"

namespace qvlink::writableEventTest {

// A writable event that accepts no operation: it shows the base alone.
class BareEvent final : public WritableEvent {
  public:
    BareEvent(int eventType, foundation::Allocator* allocator)
    : WritableEvent(e_TEST, nullptr, eventType, allocator)
    {
    }

    std::shared_ptr<MessageIteratorImpl> createMessageIterator() const override
    {
        return std::make_shared<WritableEventIterator>(
            std::static_pointer_cast<const WritableEvent>(shared_from_this()));
    }
    int appendMessage(const std::shared_ptr<TopicImpl>&, Name, const SequenceNumber&) override
    {
        return refuseOperation(e_TEST, "appendMessage");
    }
    int appendRecapMessage(const std::shared_ptr<TopicImpl>&, const CorrelationId&, int,
                           const std::optional<Name>&, const SequenceNumber&) override
    {
        return refuseOperation(e_TEST, "appendRecapMessage");
    }
    int setResponseMessage(Name) override { return refuseOperation(e_TEST, "setResponseMessage"); }
};

std::string lastErrorText()
{
    return ErrorUtil::errorInfo()->text;
}

TEST(WritableEventTest, UnsupportedOperationsAreRefusedWithTheKindsTextAtInfo)
{
    struct Case {
        WritableEvent::Kind d_kind;
        const char* d_operation;
        const char* d_category;
        const char* d_text;
    };
    static const Case k_CASES[] = {
        {WritableEvent::e_SUBSCRIPTION, "setResponseMessage", "qvlink.WritableSubscriptionEvent",
         "'setResponseMessage' is not supported for subscription events"},
        {WritableEvent::e_CONTRIBUTION, "setResponseMessage", "qvlink.WritableContributionEvent",
         "'setResponseMessage' is not supported for contribution events"},
        {WritableEvent::e_RESPONSE, "appendMessage", "qvlink.OutResponseEventImpl",
         "'appendMessage' is not supported for response events"},
        {WritableEvent::e_RESPONSE, "appendRecapMessage", "qvlink.OutResponseEventImpl",
         "'appendRecapMessage' is not supported for response events"},
        {WritableEvent::e_TEST, "appendMessage", "qvlink.WritableGenericEvent",
         "'appendMessage' is not supported for test events"},
        {WritableEvent::e_TEST, "appendRecapMessage", "qvlink.WritableGenericEvent",
         "'appendRecapMessage' is not supported for test events"},
        {WritableEvent::e_TEST, "setResponseMessage", "qvlink.WritableGenericEvent",
         "'setResponseMessage' is not supported for test events"},
    };
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        for (const Case& c : k_CASES) {
            SCOPED_TRACE(c.d_text);
            EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE,
                      WritableEvent::refuseOperation(c.d_kind, c.d_operation));
            EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE, ErrorUtil::errorInfo()->code);
            EXPECT_EQ(c.d_text, lastErrorText());
            EXPECT_EQ(std::vector<std::string>{std::string("INFO ") + c.d_text},
                      capture.observer().namedMessagesOf(c.d_category));
            EXPECT_STREQ(c.d_category, WritableEvent::categoryOf(c.d_kind));
            capture.observer().clear();
        }
    });
}

TEST(WritableEventTest, RefusedCallsAddNoMessageAndAddedMessagesAreLast)
{
    auto event = std::make_shared<BareEvent>(QVLINK_EVENTTYPE_SUBSCRIPTION_DATA, nullptr);
    EXPECT_EQ(QVLINK_EVENTTYPE_SUBSCRIPTION_DATA, event->eventType());
    EXPECT_FALSE(event->isInternal());
    EXPECT_EQ(nullptr, event->service());
    EXPECT_EQ(nullptr, event->lastMessage());

    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE, event->appendMessage(nullptr, Name("X"), {}));
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE,
              event->appendRecapMessage(nullptr, CorrelationId(), 0, std::nullopt, 7));
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE, event->setResponseMessage(Name("X")));
    EXPECT_EQ(0u, event->numMessages());

    auto first = std::make_shared<PublishMessageInfoGeneric>(std::shared_ptr<FieldImpl>());
    auto second = std::make_shared<PublishMessageInfoGeneric>(std::shared_ptr<FieldImpl>());
    event->addMessage(first);
    EXPECT_EQ(first, event->lastMessage());
    event->addMessage(second);
    EXPECT_EQ(second, event->lastMessage());
    EXPECT_EQ(2u, event->numMessages());

    event->setEventType(-7);
    EXPECT_EQ(-7, event->eventType());
}

// Eight builders stay in the event's own buffer; the ninth moves the list,
// in order, to the event's allocator, and releasing the event gives every
// block back.
TEST(WritableEventTest, EightMessagesStayInsideTheEventAndTheNinthMovesTheList)
{
    testing_support::CountingAllocator allocator;
    std::vector<WritableEvent::MessagePointer> builders;
    for (int i = 0; i < 9; ++i) {
        builders.push_back(
            std::make_shared<PublishMessageInfoGeneric>(std::shared_ptr<FieldImpl>()));
    }
    {
        auto event = std::make_shared<BareEvent>(QVLINK_EVENTTYPE_SUBSCRIPTION_DATA, &allocator);
        EXPECT_EQ(&allocator, event->allocator());
        EXPECT_TRUE(event->listIsInline());
        for (int i = 0; i < 8; ++i) {
            event->addMessage(builders[std::size_t(i)]);
        }
        EXPECT_EQ(0u, allocator.allocations());
        EXPECT_TRUE(event->listIsInline());

        event->addMessage(builders[8]);
        EXPECT_FALSE(event->listIsInline());
        EXPECT_EQ(1u, allocator.allocations());
        ASSERT_EQ(9u, event->numMessages());
        for (std::size_t i = 0; i < 9; ++i) {
            EXPECT_EQ(builders[i], event->messageArray()[i]) << i;
        }
    }
    EXPECT_EQ(0u, allocator.outstanding());
    EXPECT_EQ(0, allocator.foreignFrees());
}

}  // namespace qvlink::writableEventTest
