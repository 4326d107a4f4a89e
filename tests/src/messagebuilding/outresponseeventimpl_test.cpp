// The response event: one response message carrying the request's
// correlation id, of an operation's response definition or of the admin
// dictionary's "PermissionResponse"; iterators made before and after it;
// its refusals with codes, texts and warnings.

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/messagebuilding/outresponseeventimpl.h"
#include "src/messagebuilding/publishmessageinfo.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/services/serviceimpl.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "tests/src/messagebuilding/servicedocumenttestutil.h"

namespace qvlink::outResponseEventImplTest {

using serviceDocumentTestUtil::makeService;

TEST(OutResponseEventImplTest, OneMessageOfTheOperationsResponseCarryingTheCorrelationId)
{
    const auto service = makeService();
    ASSERT_TRUE(service);
    auto event = std::make_shared<OutResponseEventImpl>(CorrelationId(42, 3), service, false);
    EXPECT_EQ(5, event->eventType());
    EXPECT_EQ(6, OutResponseEventImpl(CorrelationId(1), service, true).eventType());

    const std::shared_ptr<MessageIteratorImpl> before = event->createMessageIterator();
    ASSERT_EQ(0, event->setResponseMessage(Name("Quote")));
    EXPECT_EQ(1u, event->numMessages());
    ASSERT_TRUE(event->responseOperation());
    EXPECT_EQ("Quote", event->responseOperation()->name());

    // The builder fills the message's root.
    const std::shared_ptr<PublishMessageInfo> builder = event->lastMessage();
    ASSERT_TRUE(builder);
    EXPECT_EQ(0, builder->setValueInt32(Name("status"), 17));
    EXPECT_EQ(0, builder->eventId());

    // Made before the message was set: nothing.
    EXPECT_FALSE(before->next());
    EXPECT_FALSE(before->next());

    const std::shared_ptr<MessageIteratorImpl> after = event->createMessageIterator();
    const std::weak_ptr<OutResponseEventImpl> watch = event;
    event.reset();  // the iterator keeps the event
    EXPECT_FALSE(watch.expired());
    const std::shared_ptr<MessageImpl> message = after->next();
    ASSERT_TRUE(message);
    EXPECT_EQ(1u, message->numCorrelationIds());
    EXPECT_EQ(CorrelationId(42, 3), message->correlationId());
    EXPECT_EQ(3u, message->correlationId().classId());
    EXPECT_EQ("Ack", std::string(message->messageType().view()));
    ASSERT_TRUE(message->fieldImpl());
    EXPECT_FALSE(message->fieldImpl()->isReadOnly());
    IElement* status = nullptr;
    ASSERT_EQ(0, message->elements()->lookupElement(&status, "status", false));
    std::int32_t value = 0;
    EXPECT_EQ(0, status->getValueAsInt32(&value, 0));
    EXPECT_EQ(17, value);
    EXPECT_FALSE(after->next());
    EXPECT_FALSE(after->next());
}

TEST(OutResponseEventImplTest, AMessageOutlivesEventAndService)
{
    std::shared_ptr<MessageImpl> kept;
    {
        auto event = std::make_shared<OutResponseEventImpl>(CorrelationId(9), makeService(), false);
        ASSERT_EQ(0, event->setResponseMessage(Name("Trade")));
        kept = event->createMessageIterator()->next();
    }
    ASSERT_TRUE(kept);
    // The definition is still there to name the message and print it.
    EXPECT_EQ("Ack", std::string(kept->messageType().view()));
    std::ostringstream printed;
    printed << *kept;
    EXPECT_NE(std::string::npos, printed.str().find("Ack")) << printed.str();
}

TEST(OutResponseEventImplTest, PermissionResponseComesFromTheAdminDictionary)
{
    const auto service = makeService();
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->adminServiceHolder());
    std::shared_ptr<MessageImpl> message;
    {
        auto event = std::make_shared<OutResponseEventImpl>(CorrelationId(8), service, false);
        ASSERT_EQ(0, event->setResponseMessage(Name("PermissionResponse")));
        EXPECT_EQ(nullptr, event->responseOperation());
        message = event->createMessageIterator()->next();
    }
    service->setAdminServiceHolder(nullptr);  // the message keeps its definition
    ASSERT_TRUE(message);
    EXPECT_EQ(CorrelationId(8), message->correlationId());
    ASSERT_TRUE(message->fieldImpl());
    EXPECT_EQ("PermissionResponse",
              std::string(message->fieldImpl()->definition()->name().view()));
    EXPECT_EQ("PermissionResponse", std::string(message->messageType().view()));
}

struct RefusalCase {
    const char* d_name;
    std::function<int(OutResponseEventImpl&, ServiceImpl&)> d_call;
    int d_code;
    std::string d_text;
    std::vector<std::string> d_logs;  // "SEVERITY message"
    std::size_t d_numMessages;
};

TEST(OutResponseEventImplTest, RefusalsCodesTextsAndWarnings)
{
    const std::string multiple =
        "Appending multiple response messages is not supported for response events";
    const std::string noAdmin =
        "Failed to access admin service to create PermissionResponse message";
    const RefusalCase k_CASES[] = {
        {"second message",
         [](OutResponseEventImpl& e, ServiceImpl&) {
             EXPECT_EQ(0, e.setResponseMessage(Name("Quote")));
             return e.setResponseMessage(Name("Quote"));
         },
         QVLINK_ERROR_ILLEGAL_STATE, multiple, {"WARN " + multiple}, 1},
        {"second message, another name",
         [](OutResponseEventImpl& e, ServiceImpl&) {
             EXPECT_EQ(0, e.setResponseMessage(Name("PermissionResponse")));
             return e.setResponseMessage(Name("Nope"));
         },
         QVLINK_ERROR_ILLEGAL_STATE, multiple, {"WARN " + multiple}, 1},
        {"unknown name",
         [](OutResponseEventImpl& e, ServiceImpl&) { return e.setResponseMessage(Name("Nope")); },
         QVLINK_ERROR_ITEM_NOT_FOUND, "Message type Nope is not supported for response events",
         {"WARN Message type Nope is not supported for response events"}, 0},
        {"event name",
         [](OutResponseEventImpl& e, ServiceImpl&) { return e.setResponseMessage(Name("Tick")); },
         QVLINK_ERROR_ITEM_NOT_FOUND, "Message type Tick is not supported for response events",
         {"WARN Message type Tick is not supported for response events"}, 0},
        {"operation without response",
         [](OutResponseEventImpl& e, ServiceImpl&) {
             return e.setResponseMessage(Name("Silent"));
         },
         QVLINK_ERROR_ITEM_NOT_FOUND, "Message type Silent is not supported for response events",
         {"WARN Message type Silent is not supported for response events"}, 0},
        {"PermissionResponse without admin service holder",
         [](OutResponseEventImpl& e, ServiceImpl& s) {
             s.setAdminServiceHolder(nullptr);
             return e.setResponseMessage(Name("PermissionResponse"));
         },
         QVLINK_ERROR_ILLEGAL_STATE, noAdmin, {"WARN " + noAdmin}, 0},
    };
    testing_support::runInChild([&k_CASES] {
        for (const RefusalCase& c : k_CASES) {
            const auto service = makeService();
            ASSERT_TRUE(service) << c.d_name;
            testing_support::LogCapture capture;
            OutResponseEventImpl event(CorrelationId(1), service, false);
            EXPECT_EQ(c.d_code, c.d_call(event, *service)) << c.d_name;
            EXPECT_EQ(c.d_text, qvlink_getLastErrorDescription(c.d_code)) << c.d_name;
            EXPECT_EQ(c.d_logs, capture.observer().namedMessagesOf("qvlink.OutResponseEventImpl"))
                << c.d_name;
            EXPECT_EQ(c.d_numMessages, event.numMessages()) << c.d_name;
            EXPECT_EQ(c.d_numMessages != 0, static_cast<bool>(event.responseMessage()))
                << c.d_name;
        }
    });
}

}  // namespace qvlink::outResponseEventImplTest
