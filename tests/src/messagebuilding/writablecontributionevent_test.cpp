// The contribution event: its messages are the items of the "events" array
// of one request, each with "TOPIC" set to the topic's resolved topic
// string; its refusals with their codes, texts and warnings; recaps; the
// iterator, also after the event's release.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/severity.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/messagebuilding/publishmessageinfo.h"
#include "src/messagebuilding/writablecontributionevent.h"
#include "src/requests/requestimpl.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "tests/src/messagebuilding/servicedocumenttestutil.h"

namespace qvlink::writableContributionEventTest {

using serviceDocumentTestUtil::makeService;
using serviceDocumentTestUtil::makeTopic;

// The "events" array of the event's request; null without one.
FieldImpl* eventsOf(const WritableContributionEvent& event)
{
    if (!event.request()) {
        return nullptr;
    }
    FieldImpl* events = nullptr;
    if (event.request()->requestElement()->findExistingElement(&events, Name("events")) != 0) {
        return nullptr;
    }
    return events;
}

std::string stringOf(const IElement& element, const char* name)
{
    IElement* child = nullptr;
    if (element.lookupElement(&child, name, false) != 0 || !child) {
        return "absent";
    }
    const char* text = nullptr;
    std::size_t length = 0;
    if (child->getValueAsString(&text, &length, 0) != 0) {
        return "unreadable";
    }
    return std::string(text, length);
}

TEST(WritableContributionEventTest, MessagesAreItemsOfOneRequestAndIterateBack)
{
    const auto service = makeService();
    ASSERT_TRUE(service);
    const auto topic = makeTopic(service, "//ns/svc/t");
    auto event = std::make_shared<WritableContributionEvent>(service);
    EXPECT_EQ(8, event->eventType());

    // No message: no request, an iterator that yields nothing.
    EXPECT_FALSE(event->request());
    EXPECT_FALSE(event->createMessageIterator()->next());

    ASSERT_EQ(0, event->appendMessage(topic, Name("Quote"), 7));
    const std::shared_ptr<PublishMessageInfo> first = event->lastMessage();
    ASSERT_TRUE(first);
    EXPECT_EQ(0, first->setValueFloat64(Name("price"), 1.5));
    ASSERT_EQ(0, event->appendMessage(topic, Name("Quote"), std::nullopt));
    EXPECT_EQ(2u, event->numMessages());
    EXPECT_NE(first, event->lastMessage());
    EXPECT_EQ(0, event->lastMessage()->setValueFloat64(Name("price"), 2.5));

    // One request of the operation, two items, each with "TOPIC".
    ASSERT_TRUE(event->request());
    EXPECT_EQ("Quote", event->request()->operationName());
    FieldImpl* events = eventsOf(*event);
    ASSERT_NE(events, nullptr);
    ASSERT_EQ(2u, events->numValues());
    for (std::uint32_t i = 0; i < 2; ++i) {
        IElement* item = nullptr;
        ASSERT_EQ(0, events->getValueAsElement(&item, i));
        EXPECT_EQ("//ns/svc/t", stringOf(*item, "TOPIC")) << i;
    }

    // The builders fill the items (the publish options are the contribution
    // ones: no event id, no sequence number).
    EXPECT_EQ(0, first->eventId());
    EXPECT_FALSE(first->sequenceNumber());

    const std::shared_ptr<MessageIteratorImpl> iterator = event->createMessageIterator();
    const std::weak_ptr<WritableContributionEvent> watch = event;
    event.reset();  // the iterator keeps what it walks
    EXPECT_FALSE(watch.expired());
    const double prices[] = {1.5, 2.5};
    for (double price : prices) {
        const std::shared_ptr<MessageImpl> message = iterator->next();
        ASSERT_TRUE(message);
        EXPECT_EQ(CorrelationId::e_UNSET, message->correlationId().valueType());
        EXPECT_FALSE(message->service());
        EXPECT_FALSE(message->timeReceived());
        EXPECT_EQ("", message->requestId());
        EXPECT_EQ("//ns/svc/t", stringOf(*message->elements(), "TOPIC"));
        IElement* priceElement = nullptr;
        ASSERT_EQ(0, message->elements()->lookupElement(&priceElement, "price", false));
        double value = 0;
        EXPECT_EQ(0, priceElement->getValueAsFloat64(&value, 0));
        EXPECT_EQ(price, value);
    }
    EXPECT_FALSE(iterator->next());
    EXPECT_FALSE(iterator->next());
}

TEST(WritableContributionEventTest, AMessageKeptOutlivesEventAndIterator)
{
    std::shared_ptr<MessageImpl> kept;
    {
        const auto service = makeService();
        auto event = std::make_shared<WritableContributionEvent>(service);
        ASSERT_EQ(0, event->appendMessage(makeTopic(service, "//ns/svc/x"), Name("Trade"), {}));
        kept = event->createMessageIterator()->next();
    }
    ASSERT_TRUE(kept);
    EXPECT_EQ("//ns/svc/x", stringOf(*kept->elements(), "TOPIC"));
}

TEST(WritableContributionEventTest, AnUnsolicitedRecapIsAnItemOfTheRecapOperation)
{
    const auto service = makeService();
    auto event = std::make_shared<WritableContributionEvent>(service);
    // The name given is not used: the service's unsolicited recap is.
    ASSERT_EQ(0, event->appendRecapMessage(makeTopic(service, "//ns/svc/r"), CorrelationId(), 1,
                                           Name("Trade"), std::nullopt));
    ASSERT_TRUE(event->request());
    EXPECT_EQ("Quote", event->request()->operationName());
    ASSERT_EQ(1u, event->numMessages());
    FieldImpl* events = eventsOf(*event);
    ASSERT_NE(events, nullptr);
    IElement* item = nullptr;
    ASSERT_EQ(0, events->getValueAsElement(&item, 0));
    EXPECT_EQ("//ns/svc/r", stringOf(*item, "TOPIC"));
}

// A refusal: the code, the last-error text and the records logged under
// the event's category; the event keeps its messages (and its request,
// when `d_keepsRequest`).
struct RefusalCase {
    const char* d_name;
    bool d_recaps;
    std::function<int(WritableContributionEvent&, const std::shared_ptr<ServiceImpl>&)> d_call;
    int d_code;
    std::string d_text;
    std::vector<std::string> d_logs;  // "SEVERITY message"
    std::size_t d_numMessages;
    bool d_hasRequest;
};

int appendQuote(WritableContributionEvent& event, const std::shared_ptr<ServiceImpl>& service)
{
    return event.appendMessage(makeTopic(service, "//ns/svc/t"), Name("Quote"), std::nullopt);
}

TEST(WritableContributionEventTest, RefusalsCodesTextsAndWarnings)
{
    using Service = std::shared_ptr<ServiceImpl>;
    const RefusalCase k_CASES[] = {
        {"another operation next", true,
         [](WritableContributionEvent& e, const Service& s) {
             EXPECT_EQ(0, appendQuote(e, s));
             return e.appendMessage(makeTopic(s, "//ns/svc/t"), Name("Trade"), std::nullopt);
         },
         QVLINK_ERROR_ILLEGAL_ARG, "Can not append message of type 'Trade', expecting type 'Quote'",
         {"WARN Try to append message type Trade into event on message type Quote"}, 1, true},
        {"topic of another service", true,
         [](WritableContributionEvent& e, const Service& s) {
             return e.appendMessage(makeTopic(s, "//ns/other/t"), Name("Quote"), std::nullopt);
         },
         QVLINK_ERROR_ILLEGAL_ARG,
         "Can not append message on service '//ns/other' into event on service '//ns/svc'",
         {"WARN Try to append message on service //ns/other into event on service //ns/svc"}, 0,
         false},
        {"topic of another service after a message", true,
         [](WritableContributionEvent& e, const Service& s) {
             EXPECT_EQ(0, appendQuote(e, s));
             return e.appendMessage(makeTopic(s, "//ns/svcx/t"), Name("Quote"), std::nullopt);
         },
         QVLINK_ERROR_ILLEGAL_ARG,
         "Can not append message on service '//ns/svcx' into event on service '//ns/svc'",
         {"WARN Try to append message on service //ns/svcx into event on service //ns/svc"}, 1,
         true},
        {"unknown operation", true,
         [](WritableContributionEvent& e, const Service& s) {
             return e.appendMessage(makeTopic(s, "//ns/svc/t"), Name("Nope"), std::nullopt);
         },
         QVLINK_ERROR_ILLEGAL_ARG, "Invalid message type name 'Nope'",
         {"WARN Invalid message type name Nope"}, 0, false},
        {"event name that is no operation", true,
         [](WritableContributionEvent& e, const Service& s) {
             return e.appendMessage(makeTopic(s, "//ns/svc/t"), Name("Tick"), std::nullopt);
         },
         QVLINK_ERROR_ILLEGAL_ARG, "Invalid message type name 'Tick'",
         {"WARN Invalid message type name Tick"}, 0, false},
        {"unresolved topic", true,
         [](WritableContributionEvent& e, const Service& s) {
             return e.appendMessage(makeTopic(s, ""), Name("Quote"), std::nullopt);
         },
         QVLINK_ERROR_ILLEGAL_STATE, "Topic t is not resolved", {}, 0, false},
        {"solicited recap", true,
         [](WritableContributionEvent& e, const Service& s) {
             return e.appendRecapMessage(makeTopic(s, "//ns/svc/t"), CorrelationId(5), 0,
                                         std::nullopt, std::nullopt);
         },
         QVLINK_ERROR_ILLEGAL_ARG, "Cannot create a solicited Recap event for service //ns/svc",
         {"WARN Cannot create a Recap event in response to a TOPIC_RECAP request for "
          "contribution"},
         0, false},
        {"unsolicited recap without recap event", false,
         [](WritableContributionEvent& e, const Service& s) {
             return e.appendRecapMessage(makeTopic(s, "//ns/svc/t"), CorrelationId(), 0,
                                         std::nullopt, std::nullopt);
         },
         QVLINK_ERROR_ITEM_NOT_FOUND, "Recap event not specified for service //ns/svc",
         {"WARN Recap event not specified for this service."}, 0, false},
        {"unsolicited recap of another operation than the request's", true,
         [](WritableContributionEvent& e, const Service& s) {
             EXPECT_EQ(0, e.appendMessage(makeTopic(s, "//ns/svc/t"), Name("Trade"), {}));
             return e.appendRecapMessage(makeTopic(s, "//ns/svc/t"), CorrelationId(), 0,
                                         std::nullopt, std::nullopt);
         },
         QVLINK_ERROR_ILLEGAL_ARG, "Can not append message of type 'Quote', expecting type 'Trade'",
         {"WARN Try to append message type Quote into event on message type Trade"}, 1, true},
    };
    testing_support::runInChild([&k_CASES] {
        for (const RefusalCase& c : k_CASES) {
            const auto service = makeService("//ns/svc", c.d_recaps);
            ASSERT_TRUE(service) << c.d_name;
            testing_support::LogCapture capture;
            WritableContributionEvent event(service);
            const int rc = c.d_call(event, service);
            EXPECT_EQ(c.d_code, rc) << c.d_name;
            EXPECT_EQ(c.d_text, qvlink_getLastErrorDescription(c.d_code)) << c.d_name;
            EXPECT_EQ(c.d_logs,
                      capture.observer().namedMessagesOf("qvlink.WritableContributionEvent"))
                << c.d_name;
            EXPECT_EQ(c.d_numMessages, event.numMessages()) << c.d_name;
            EXPECT_EQ(c.d_hasRequest, static_cast<bool>(event.request())) << c.d_name;
            if (FieldImpl* events = eventsOf(event)) {
                EXPECT_EQ(c.d_numMessages, events->numValues()) << c.d_name;
            }
        }
    });
}

TEST(WritableContributionEventTest, ANonContributionServiceIsWarnedAboutAndServedAllTheSame)
{
    testing_support::runInChild([] {
        const auto service = makeService();
        ASSERT_TRUE(service);
        service->setContributorType(2);
        testing_support::LogCapture capture;
        auto event = std::make_shared<WritableContributionEvent>(service);
        EXPECT_EQ((std::vector<std::string>{"WARN Creating a contribution event with "
                                            "non-contribution service //ns/svc"}),
                  capture.observer().namedMessagesOf("qvlink.WritableContributionEvent"));
        EXPECT_EQ(8, event->eventType());
        EXPECT_EQ(0, event->appendMessage(makeTopic(service, "//ns/svc/t"), Name("Quote"), {}));

        // A request-response contribution service warns about nothing.
        service->setContributorType(1);
        capture.observer().clear();
        WritableContributionEvent quiet(service);
        EXPECT_TRUE(capture.observer().namedMessagesOf("qvlink.WritableContributionEvent").empty());
    });
}

}  // namespace qvlink::writableContributionEventTest
