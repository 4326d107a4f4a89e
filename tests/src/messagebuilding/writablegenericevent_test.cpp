// The test event: messages built from schema definitions, each carrying
// the message properties it was appended with (correlation ids, also more
// than fit inside a message, recap and fragment type, time received,
// service, request id); the iterator, also after the event's release.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/elements/messageproperties.h"
#include "src/messagebuilding/publishmessageinfo.h"
#include "src/messagebuilding/writablegenericevent.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/services/serviceimpl.h"
#include "tests/src/messagebuilding/servicedocumenttestutil.h"

namespace qvlink::writableGenericEventTest {

using serviceDocumentTestUtil::makeService;

// The ids run 100, 101, 102 and so on, so the read-back loop can work out the id expected at index
// i as CorrelationId(100 + i) without keeping a list. A count of 0 passes a length of 0.
MessageProperties propertiesWithIds(std::size_t count)
{
    // Plain CorrelationIdData records in one contiguous block, because setCorrelationIds takes a
    // pointer and a length.
    std::vector<CorrelationIdData> ids;
    for (std::size_t i = 0; i < count; ++i) {
        ids.push_back(CorrelationId(100 + i).data());
    }
    MessageProperties properties;
    properties.setCorrelationIds(ids.data(), ids.size());
    return properties;
}

TEST(WritableGenericEventTest, MessagesCarryTheirPropertiesInOrder)
{
    const auto service = makeService();
    ASSERT_TRUE(service);
    const SchemaFieldDefImpl* tick = service->eventDefinition(Name("Tick"));
    ASSERT_NE(tick, nullptr);

    // recap type, fragment type, ids, time received, request id, service;
    // expected recap and solicited flags.
    struct Case {
        int d_recapType;
        int d_fragmentType;
        std::size_t d_numIds;
        // Optional, so that "not set" stays distinct from a time of 0, which the third case sets
        // on purpose.
        std::optional<std::int64_t> d_timeReceived;
        const char* d_requestId;
        bool d_withService;
        bool d_isRecap;
        bool d_isSolicited;
    };
    // Recap type 1 is expected to read back as a solicited recap, 2 as a recap that is not
    // solicited, and 0 as no recap. The times include 0 and a negative value. The id counts 0, 1,
    // 2, 32 and 33 all differ, which lets them serve as a mark for each message below.
    const Case k_CASES[] = {
        {0, 0, 0, std::nullopt, "", false, false, false},
        {1, 1, 1, 1700000000123456789, "req-1", true, true, true},
        {2, 3, 2, 0, "req-2", false, true, false},
        {0, 2, 32, -5, "", true, false, false},
        {1, 0, 33, std::nullopt, "r", true, true, true},
    };

    auto event = std::make_shared<WritableGenericEvent>(-7);
    EXPECT_EQ(-7, event->eventType());
    EXPECT_FALSE(event->service());
    for (const Case& c : k_CASES) {
        MessageProperties properties = propertiesWithIds(c.d_numIds);
        properties.setRecapType(c.d_recapType, c.d_fragmentType);
        if (c.d_timeReceived) {
            properties.setTimeReceived(*c.d_timeReceived);
        }
        properties.setRequestId(c.d_requestId);
        if (c.d_withService) {
            properties.setService(service);
        }
        const std::size_t before = event->numMessages();
        // An assertion rather than an expectation: the checks below use the builder that this
        // append adds.
        ASSERT_EQ(0, event->appendTestMessage(tick, properties));
        EXPECT_EQ(before + 1, event->numMessages());
        // The event took a copy: changing the record changes no message.
        properties.setRequestId("changed");
        // Together with the request id above, this overwrites what the row put in. The iterator
        // loop below still expects the row's values, so an event that kept a reference to the
        // record would fail there.
        properties.setRecapType(0, 0);
        const std::shared_ptr<PublishMessageInfo> builder = event->lastMessage();
        ASSERT_TRUE(builder);
        EXPECT_EQ(1, builder->eventId());
        EXPECT_FALSE(builder->sequenceNumber());
        EXPECT_FALSE(builder->topic());
        // The builder reports 0 even for the rows with fragment type 1, 2 or 3. The row's value
        // shows up on the message that the iterator yields.
        EXPECT_EQ(0, builder->fragmentType());
        // The number of ids doubles as the price, so a message that came back out of order would
        // show the wrong value: 0, 1, 2, 32, 33 in turn.
        EXPECT_EQ(0, builder->setValueFloat64(Name("price"), double(c.d_numIds)));
    }

    const std::shared_ptr<MessageIteratorImpl> iterator = event->createMessageIterator();
    // A weak pointer observes the event without keeping it alive, so after the reset below it
    // shows whether the iterator holds a reference of its own.
    const std::weak_ptr<WritableGenericEvent> watch = event;
    event.reset();  // the iterator keeps the event
    EXPECT_FALSE(watch.expired());
    for (const Case& c : k_CASES) {
        const std::string where = "case with " + std::to_string(c.d_numIds) + " ids";
        const std::shared_ptr<MessageImpl> message = iterator->next();
        ASSERT_TRUE(message) << where;
        // Must hold before the loop below, which indexes the ids up to the expected count.
        ASSERT_EQ(c.d_numIds, message->numCorrelationIds()) << where;
        for (std::size_t i = 0; i < c.d_numIds; ++i) {
            EXPECT_EQ(CorrelationId(100 + i), message->correlationId(i)) << where << " " << i;
        }
        // More than fit inside the message: heap storage.
        EXPECT_EQ(c.d_numIds > MessageImpl::k_INLINE_CORRELATION_IDS,
                  message->correlationIdAllocator() != nullptr)
            << where;
        EXPECT_EQ(c.d_fragmentType, message->fragmentType()) << where;
        EXPECT_EQ(c.d_isRecap, message->isRecap()) << where;
        EXPECT_EQ(c.d_isSolicited, message->isSolicited()) << where;
        // Compares optionals: an unset time equals only another unset one, so a message reporting
        // 0 for "not set" would fail in the first and last cases.
        EXPECT_EQ(c.d_timeReceived, message->timeReceived()) << where;
        EXPECT_EQ(c.d_requestId, message->requestId()) << where;
        EXPECT_EQ(c.d_withService ? service : nullptr, message->service()) << where;
        EXPECT_EQ("Tick", std::string(message->messageType().view())) << where;
        IElement* price = nullptr;
        ASSERT_EQ(0, message->elements()->lookupElement(&price, "price", false)) << where;
        // No row has -1 ids, so a read that left the value untouched cannot pass for a match.
        double value = -1;
        EXPECT_EQ(0, price->getValueAsFloat64(&value, 0));
        EXPECT_EQ(double(c.d_numIds), value) << where;
    }
    // Asked twice, since an exhausted iterator has to stay at null rather than start over or run
    // past the end.
    EXPECT_FALSE(iterator->next());
    EXPECT_FALSE(iterator->next());
}

TEST(WritableGenericEventTest, AnEmptyEventYieldsNothingAndAnyTypeIsKept)
{
    // The last entry is the smallest int. It is written as a subtraction because 2147483648 does
    // not fit an int, so its negation would have a wider type.
    const int k_TYPES[] = {-7, 0, 8, 2147483647, -2147483647 - 1};
    for (int type : k_TYPES) {
        auto event = std::make_shared<WritableGenericEvent>(type);
        EXPECT_EQ(type, event->eventType());
        EXPECT_EQ(0u, event->numMessages());
        EXPECT_FALSE(event->lastMessage());
        EXPECT_FALSE(event->createMessageIterator()->next());
        // The type can be replaced after construction, whatever value the event was made with.
        event->setEventType(5);
        EXPECT_EQ(5, event->eventType());
    }
}

}  // namespace qvlink::writableGenericEventTest
