// The message appender behind an event formatter: appends to writable
// events, the refusals of a non-writable event and of a message still open,
// the formatter that follows the last message, and the lookup of pending
// recap requests by correlation id.

#include <cstdint>
#include <memory>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/correlationid.h"
#include "src/common/errorutil.h"
#include "src/common/name.h"
#include "src/elements/fieldimpl.h"
#include "src/messagebuilding/messageformatterimpl.h"
#include "src/messagebuilding/outresponseeventimpl.h"
#include "src/messagebuilding/publishmessageinfoempty.h"
#include "src/messagebuilding/writablesubscriptionevent.h"
#include "src/provider/messageappenderimpl.h"
#include "src/provider/pendingrecaprequestsmap.h"
#include "src/provider/recapcorrelationidutil.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "tests/src/messagebuilding/servicedocumenttestutil.h"
#include "tests/src/messagebuilding/writableeventtestutil.h"

namespace qvlink::messageAppenderTest {

using writableEventTestUtil::PublishingService;

const char k_CATEGORY[] = "qvlink.MessageAppenderImpl";

std::string lastErrorText()
{
    return ErrorUtil::errorInfo()->text;
}

// The first append of a fresh appender passes (the empty builder's depth
// is 0); before it the formatter works on the empty builder and refuses
// every setter; after it the formatter fills the appended message, and
// every further append moves it on to the new message.
TEST(MessageAppenderTest, FirstAppendPassesAndTheFormatterFollowsTheLastMessage)
{
    PublishingService publishing;
    auto event = std::make_shared<WritableSubscriptionEvent>(publishing.d_service);
    MessageAppenderImpl appender(event);

    const std::shared_ptr<MessageFormatterImpl> initial = appender.formatter();
    ASSERT_TRUE(initial);
    EXPECT_EQ(&PublishMessageInfoEmpty::instance(), &initial->builder());
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE, initial->builder().setValueInt32(Name("Long"), 1));
    EXPECT_EQ("Empty element stack", lastErrorText());

    const auto topic = publishing.topic("a", -2);
    ASSERT_EQ(0, appender.appendMessage(topic, Name("Trade"), std::nullopt));
    ASSERT_EQ(1u, event->numMessages());
    EXPECT_EQ(event->lastMessage(), appender.currentMessage());
    EXPECT_NE(initial, appender.formatter());
    EXPECT_EQ(event->lastMessage().get(), &appender.formatter()->builder());
    EXPECT_EQ(0, appender.formatter()->builder().setValueInt32(Name("Long"), 7));
    EXPECT_EQ(0, appender.formatter()->builder().setValueString(Name("Text"), "x"));

    ASSERT_EQ(0, appender.appendMessage(topic, Name("Book"), std::nullopt));
    ASSERT_EQ(2u, event->numMessages());
    EXPECT_EQ(event->messageArray()[1].get(), &appender.formatter()->builder());
    EXPECT_EQ(0, appender.formatter()->builder().setValueInt32(Name("Long"), 8));
    const std::shared_ptr<FieldImpl> root = appender.formatter()->builder().element();
    ASSERT_TRUE(root);
    FieldImpl* field = nullptr;
    ASSERT_EQ(0, root->getElement(&field, Name("Long")));
    std::int32_t value = 0;
    ASSERT_EQ(0, field->getValueAsInt32(&value, 0));
    EXPECT_EQ(8, value);

    // The response message of a response event.
    const auto responder = serviceDocumentTestUtil::makeService();
    ASSERT_TRUE(responder);
    auto response = std::make_shared<OutResponseEventImpl>(CorrelationId(9), responder, false);
    MessageAppenderImpl responses(response);
    ASSERT_EQ(0, responses.appendResponse(Name("Quote")));
    EXPECT_EQ(response->lastMessage().get(), &responses.formatter()->builder());
}

// The refusals of steps 1 and 2, one row per operation: the code, the text
// logged at WARN and stored as the last error; nothing changes.
TEST(MessageAppenderTest, RefusalsOfANonWritableEventAndOfAMessageLeftOpen)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        PublishingService publishing;
        const auto topic = publishing.topic("a", -2);

        struct Row {
            const char* operation;
            const char* nonWritableText;
            const char* openStackText;
        };
        const std::vector<Row> rows = {
            {"appendMessage", "Attempted to append a message to non-writable event",
             "Attempted to append a message with non-empty stack from previous message"},
            {"appendRecapMessage", "Attempted to append a message to non-writable event",
             "Attempted to append a message with non-empty stack from previous message"},
            {"appendResponse", "Attempted to append response message to non-writable event",
             "Attempted to append a message with non-empty stack"},
        };
        const auto call = [&](MessageAppenderImpl& appender, const std::string& operation) {
            if (operation == "appendMessage") {
                return appender.appendMessage(topic, Name("Trade"), std::nullopt);
            }
            if (operation == "appendRecapMessage") {
                return appender.appendRecapMessage(topic, CorrelationId(), 0, std::nullopt,
                                                   std::nullopt);
            }
            return appender.appendResponse(Name("Quote"));
        };

        for (const Row& row : rows) {
            SCOPED_TRACE(row.operation);

            // No writable event: code 1.
            MessageAppenderImpl nonWritable(nullptr);
            const auto formatter = nonWritable.formatter();
            capture.observer().clear();
            EXPECT_EQ(QVLINK_ERROR_UNKNOWN, call(nonWritable, row.operation));
            EXPECT_EQ(QVLINK_ERROR_UNKNOWN, ErrorUtil::errorInfo()->code);
            EXPECT_EQ(row.nonWritableText, lastErrorText());
            EXPECT_EQ(std::vector<std::string>{std::string("WARN ") + row.nonWritableText},
                      capture.observer().namedMessagesOf(k_CATEGORY));
            EXPECT_EQ(formatter, nonWritable.formatter());

            // A message whose sub-element is still pushed: 0x10009, and the
            // formatter stays on that message.
            auto event = std::make_shared<WritableSubscriptionEvent>(publishing.d_service);
            MessageAppenderImpl appender(event);
            ASSERT_EQ(0, appender.appendMessage(topic, Name("Book"), std::nullopt));
            const auto open = appender.formatter();
            ASSERT_EQ(0, open->builder().pushElement(Name("Inner")));
            ASSERT_EQ(2, open->builder().stackDepth());
            capture.observer().clear();
            EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE, call(appender, row.operation));
            EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE, ErrorUtil::errorInfo()->code);
            EXPECT_EQ(row.openStackText, lastErrorText());
            EXPECT_EQ(std::vector<std::string>{std::string("WARN ") + row.openStackText},
                      capture.observer().namedMessagesOf(k_CATEGORY));
            EXPECT_EQ(open, appender.formatter());
            EXPECT_EQ(1u, event->numMessages());

            // Once the sub-element is popped, appending passes again (the
            // subscription event refuses a response message itself).
            ASSERT_EQ(0, open->builder().popElement());
            if (std::string(row.operation) != "appendResponse") {
                EXPECT_EQ(0, call(appender, row.operation));
                EXPECT_EQ(2u, event->numMessages());
            }
        }
    });
}

// A failure of the event's own append is returned unchanged and leaves the
// current message and formatter alone.
TEST(MessageAppenderTest, TheEventsOwnRefusalIsReturnedAndChangesNothing)
{
    PublishingService publishing;
    auto event = std::make_shared<WritableSubscriptionEvent>(publishing.d_service);
    MessageAppenderImpl appender(event);
    const auto topic = publishing.topic("a", -2);
    ASSERT_EQ(0, appender.appendMessage(topic, Name("Trade"), std::nullopt));
    const auto formatter = appender.formatter();
    const auto current = appender.currentMessage();

    // The event's codes: an unknown message type (not found) and a
    // response on a subscription event (refused as unsupported).
    const int unknown = appender.appendMessage(topic, Name("NoSuchType"), std::nullopt);
    EXPECT_EQ(QVLINK_ERROR_ITEM_NOT_FOUND, unknown);
    EXPECT_EQ(unknown, ErrorUtil::errorInfo()->code);
    const int response = appender.appendResponse(Name("Quote"));
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE, response);
    EXPECT_EQ(response, ErrorUtil::errorInfo()->code);
    EXPECT_EQ(formatter, appender.formatter());
    EXPECT_EQ(current, appender.currentMessage());
    EXPECT_EQ(1u, event->numMessages());
}

// The lookup by correlation id: a filed request is found through its recap
// id; an integer id has no map (WARN naming the event's service), nor has a
// recap id whose session is gone; a recap id with nothing filed is warned
// about with the id as it prints.
TEST(MessageAppenderTest, FindPendingRecapRequestFindsFiledRequestsAndWarnsOtherwise)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        PublishingService publishing;
        auto event = std::make_shared<WritableSubscriptionEvent>(publishing.d_service);
        MessageAppenderImpl appender(event);

        auto map = std::make_shared<PendingRecapRequestsMap>(1);
        const CorrelationId filedId = RecapCorrelationIdUtil::makeCorrelationId({}, map);
        const CorrelationId unfiledId = RecapCorrelationIdUtil::makeCorrelationId({}, map);
        auto context = std::make_shared<RecapRequestContext>();
        context->topic = publishing.topic("a", -2);
        ASSERT_TRUE(map->insert(RecapCorrelationIdUtil::pointerValue(filedId), context));

        EXPECT_EQ(context, appender.findPendingRecapRequest(filedId));
        EXPECT_TRUE(capture.observer().namedMessagesOf(k_CATEGORY).empty());

        EXPECT_FALSE(appender.findPendingRecapRequest(CorrelationId(5)));
        EXPECT_FALSE(appender.findPendingRecapRequest(unfiledId));
        std::ostringstream printed;
        printed << unfiledId;
        const std::vector<std::string> expected = {
            "WARN Couldn't find pending recap request map for service: //ns/svc",
            "WARN The specified CorrelationId could not be found in the pending requests map." +
                printed.str()};
        EXPECT_EQ(expected, capture.observer().namedMessagesOf(k_CATEGORY));

        // The session's map is gone: no map either.
        capture.observer().clear();
        map.reset();
        EXPECT_FALSE(appender.findPendingRecapRequest(filedId));
        EXPECT_EQ(std::vector<std::string>{expected[0]},
                  capture.observer().namedMessagesOf(k_CATEGORY));

        // Without a writable event no service is named.
        capture.observer().clear();
        MessageAppenderImpl nonWritable(nullptr);
        EXPECT_FALSE(nonWritable.findPendingRecapRequest(CorrelationId(5)));
        EXPECT_EQ(std::vector<std::string>{
                      "WARN Couldn't find pending recap request map for service: "},
                  capture.observer().namedMessagesOf(k_CATEGORY));
    });
}

// A solicited recap message answering a filed request: the appender passes
// the id to the event, which keeps the message among its solicited recaps.
TEST(MessageAppenderTest, RecapMessageAnsweringARequestIsAppended)
{
    PublishingService publishing;
    auto event = std::make_shared<WritableSubscriptionEvent>(publishing.d_service);
    MessageAppenderImpl appender(event);
    auto map = std::make_shared<PendingRecapRequestsMap>(1);
    const CorrelationId id = RecapCorrelationIdUtil::makeCorrelationId({}, map);
    const auto topic = publishing.topic("a", -2);

    ASSERT_EQ(0, appender.appendRecapMessage(topic, id, 0, std::nullopt, std::nullopt));
    ASSERT_EQ(1u, event->solicitedRecapMessages().size());
    EXPECT_EQ(event->solicitedRecapMessages()[0], appender.currentMessage());
    EXPECT_EQ(id, appender.currentMessage()->correlationId());
    EXPECT_EQ(9999, appender.currentMessage()->eventId());
}

}  // namespace qvlink::messageAppenderTest
