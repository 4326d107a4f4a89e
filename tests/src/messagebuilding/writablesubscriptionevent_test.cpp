// Subscription events: which message types they admit, the sequence-number
// mode of their topics, recap messages, the builders and publish options
// they make, their message list and their iterator.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/logging/severity.h"
#include "groups/api/ticks/subscriptiondatamsgformatter.h"
#include "include/qvlink/qvlink.h"
#include "src/common/errorutil.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/ielement.h"
#include "src/elements/messageimpl.h"
#include "src/messagebuilding/publishmessageinfoflat.h"
#include "src/messagebuilding/publishmessageinfogeneric.h"
#include "src/messagebuilding/writablesubscriptionevent.h"
#include "testing/childprocess.h"
#include "testing/countingallocator.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "tests/src/messagebuilding/messagebuildingtestutil.h"
#include "tests/src/messagebuilding/writableeventtestutil.h"

namespace qvlink::writableSubscriptionEventTest {

using writableEventTestUtil::PublishingService;

const char k_CATEGORY[] = "qvlink.WritableSubscriptionEvent";

// Returns a std::string so that the tests compare characters, not addresses. Read it straight
// after the call under test, before another failing call can replace the text.
std::string lastErrorText()
{
    return ErrorUtil::errorInfo()->text;
}

// A test that passes an allocator must keep it alive longer than the event and any builder taken
// from it, as their memory goes back to it.
std::shared_ptr<WritableSubscriptionEvent> makeEvent(const PublishingService& service,
                                                     foundation::Allocator* allocator = nullptr)
{
    return std::make_shared<WritableSubscriptionEvent>(service.d_service, allocator);
}

TEST(WritableSubscriptionEventTest, UnknownAndRecapNamesAreRefusedWithoutAddingAMessage)
{
    struct Case {
        const char* d_name;
        int d_code;
        const char* d_text;
        const char* d_log;
    };
    // Static storage lets the lambda below, which captures nothing, still name the table. The
    // expected log lines carry the severity in front of the message.
    static const Case k_CASES[] = {
        {"Nope", QVLINK_ERROR_ITEM_NOT_FOUND, "Message type Nope is invalid for service //ns/svc",
         "WARN Invalid message name Nope"},
        {"Recap", QVLINK_ERROR_ILLEGAL_ARG,
         "appendMessage is not for recap message. Please use appendRecapMessage",
         "WARN Invalid appendMessage call for recap message"},
        {"ForcedRecap", QVLINK_ERROR_ILLEGAL_ARG,
         "appendMessage is not for recap message. Please use appendRecapMessage",
         "WARN Invalid appendMessage call for recap message"},
    };
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        PublishingService service;
        auto event = makeEvent(service);
        EXPECT_EQ(QVLINK_EVENTTYPE_SUBSCRIPTION_DATA, event->eventType());
        for (const Case& c : k_CASES) {
            SCOPED_TRACE(c.d_name);
            EXPECT_EQ(c.d_code, event->appendMessage(service.topic("a"), Name(c.d_name), 1));
            EXPECT_EQ(c.d_code, ErrorUtil::errorInfo()->code);
            EXPECT_EQ(c.d_text, lastErrorText());
            EXPECT_EQ(std::vector<std::string>{c.d_log},
                      capture.observer().namedMessagesOf(k_CATEGORY));
            // Emptied after each case, because the comparison above is with the whole list of
            // captured lines, not a search in it.
            capture.observer().clear();
        }
        // Trade is a name the service does define, so the refusal comes from the kind of event and
        // not from the name.
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE, event->setResponseMessage(Name("Trade")));
        EXPECT_EQ("'setResponseMessage' is not supported for subscription events",
                  lastErrorText());
        // Checked after all the refused calls, so a message left behind by any one of them would
        // show here.
        EXPECT_EQ(0u, event->numMessages());
        EXPECT_EQ(nullptr, event->lastMessage());
    });
}

// The first message on a topic fixes its mode for every later event; a
// message that does not match it is refused, silently.
TEST(WritableSubscriptionEventTest, FirstMessageFixesTheTopicsSequenceNumberMode)
{
    // The first number fixes the mode, the mismatch differs from it in being present or absent,
    // and the match agrees with it. Only presence counts: in the global row 1 fixes the mode, an
    // absent number is refused and 2 is accepted.
    struct Case {
        const char* d_what;
        PublishMessageInfo::SequenceNumber d_first;
        PublishMessageInfo::SequenceNumber d_mismatch;
        PublishMessageInfo::SequenceNumber d_match;
        int d_mode;
        const char* d_log;
        const char* d_text;
    };
    static const Case k_CASES[] = {
        {"global", 1, std::nullopt, 2, TopicImpl::e_SEQUENCE_NUMBER_GLOBAL,
         "DEBUG Setting GLOBAL sequence number for topic - //ns/svc/t",
         "Sequence Number not provided for topic //ns/svc/t needing global sequence number"},
        {"local", std::nullopt, 5, std::nullopt, TopicImpl::e_SEQUENCE_NUMBER_LOCAL,
         "DEBUG Setting LOCAL sequence number for topic - //ns/svc/t",
         "Sequence Number provided for topic //ns/svc/t not needing global sequence number"},
    };
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        PublishingService service;
        for (const Case& c : k_CASES) {
            SCOPED_TRACE(c.d_what);
            // Both rows ask for the same name, yet the second starts with its mode open as well,
            // as the next check requires. The mode belongs to this topic object and is not carried
            // over by the name.
            auto topic = service.topic("t");
            EXPECT_EQ(TopicImpl::e_SEQUENCE_NUMBER_NOT_FIXED, topic->sequenceNumberMode());
            auto event = makeEvent(service);
            ASSERT_EQ(0, event->appendMessage(topic, Name("Trade"), c.d_first));
            EXPECT_EQ(c.d_mode, topic->sequenceNumberMode());
            EXPECT_EQ(std::vector<std::string>{c.d_log},
                      capture.observer().namedMessagesOf(k_CATEGORY));
            // The line about the mode is removed here, so the check for no records at the end of
            // the loop body covers just the refused and the matching calls.
            capture.observer().clear();

            // In this event and in a later one, for plain and recap
            // messages alike.
            auto later = makeEvent(service);
            // The first event already holds one message and the later one none, so the counts are
            // compared with a value taken beforehand: they go from 1 to 2 and from 0 to 1.
            for (WritableSubscriptionEvent* e : {event.get(), later.get()}) {
                const std::size_t before = e->numMessages();
                EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
                          e->appendMessage(topic, Name("Book"), c.d_mismatch));
                EXPECT_EQ(c.d_text, lastErrorText());
                // The recap has no name and an unset id, and the service defines recaps, so the
                // missing or unwanted sequence number is the one reason left for the refusal.
                EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
                          e->appendRecapMessage(topic, CorrelationId(), 0, std::nullopt,
                                                c.d_mismatch));
                EXPECT_EQ(c.d_text, lastErrorText());
                EXPECT_EQ(before, e->numMessages());
                EXPECT_EQ(0, e->appendMessage(topic, Name("Book"), c.d_match));
                EXPECT_EQ(before + 1, e->numMessages());
                // In the local row the matching number is absent, so the builder has to report no
                // number rather than 0.
                EXPECT_EQ(c.d_match, e->lastMessage()->sequenceNumber());
            }
            EXPECT_EQ(c.d_mode, topic->sequenceNumberMode());
            EXPECT_TRUE(capture.observer().records().empty()) << capture.observer().namedText();
        }
    });
}

// A set correlation id makes a solicited recap (9999, kind 3) kept among the
// solicited recaps with the id; an unset one an unsolicited recap (10000,
// kind 1) in the message list only; a given name replaces the recap's
// name and id and keeps its kind.
TEST(WritableSubscriptionEventTest, RecapsTakeTheirTypeAndKindFromTheCorrelationId)
{
    struct Case {
        const char* d_what;
        bool d_solicited;
        std::optional<Name> d_name;
        int d_eventId;
        const char* d_root;
    };
    // Without a name the correlation id alone picks the definition, Recap or ForcedRecap. With
    // one, the root and the event id come from the named definition: 5 for Trade, 6 for Book.
    const Case k_CASES[] = {
        {"solicited", true, std::nullopt, 9999, "Recap"},
        {"unsolicited", false, std::nullopt, 10000, "ForcedRecap"},
        {"solicited, named", true, Name("Trade"), 5, "Trade"},
        {"unsolicited, named", false, Name("Book"), 6, "Book"},
    };
    PublishingService service;
    for (const Case& c : k_CASES) {
        SCOPED_TRACE(c.d_what);
        auto event = makeEvent(service);
        // A default-constructed id counts as unset. The value 42 itself is arbitrary; what matters
        // is that an id was given.
        const CorrelationId id = c.d_solicited ? CorrelationId(std::uint64_t(42)) : CorrelationId();
        // The 2 is the fragment type and the trailing 3 the sequence number. A new topic for each
        // case keeps one row's mode from affecting the next.
        ASSERT_EQ(0, event->appendRecapMessage(service.topic("r"), id, 2, c.d_name, 3));
        ASSERT_EQ(1u, event->numMessages());
        const auto builder = event->lastMessage();
        EXPECT_EQ(c.d_eventId, builder->eventId());
        EXPECT_EQ(2, builder->fragmentType());
        // For the unsolicited rows this compares two unset ids, so the builder must not make up an
        // id of its own.
        EXPECT_EQ(id, builder->correlationId());
        EXPECT_STREQ(c.d_root, builder->element()->definition()->name().string());
        if (c.d_solicited) {
            ASSERT_EQ(1u, event->solicitedRecapMessages().size());
            // Compares pointers: both lists share the same builder, so values set through one are
            // seen through the other.
            EXPECT_EQ(builder, event->solicitedRecapMessages()[0]);
        }
        else {
            EXPECT_TRUE(event->solicitedRecapMessages().empty());
        }
    }
}

TEST(WritableSubscriptionEventTest, RecapsWithoutADefinitionAreRefused)
{
    struct Case {
        const char* d_what;
        bool d_withRecaps;
        bool d_solicited;
        std::optional<Name> d_name;
        const char* d_text;
        const char* d_log;
    };
    // The first two rows use a service built without recap definitions, where either kind of recap
    // has nothing to stand on. The third service has them, so its refusal comes from the given
    // name alone.
    const Case k_CASES[] = {
        {"solicited, none defined", false, true, std::nullopt,
         "Recap event not specified for service //ns/svc",
         "WARN Recap event not specified for this service."},
        {"unsolicited, none defined", false, false, std::nullopt,
         "Recap event not specified for service //ns/svc",
         "WARN Recap event not specified for this service."},
        {"unknown given name", true, true, Name("Nope"),
         "Message type Nope is invalid for service //ns/svc", "WARN Invalid message name Nope"},
    };
    for (const Case& c : k_CASES) {
        testing_support::runInChild([&c] {
            testing_support::LogCapture capture;
            PublishingService service("//ns/svc", c.d_withRecaps);
            auto event = makeEvent(service);
            auto topic = service.topic("r");
            const CorrelationId id = c.d_solicited ? CorrelationId(std::uint64_t(1)) : CorrelationId();
            EXPECT_EQ(QVLINK_ERROR_ITEM_NOT_FOUND,
                      event->appendRecapMessage(topic, id, 0, c.d_name, std::nullopt))
                << c.d_what;
            EXPECT_EQ(c.d_text, lastErrorText()) << c.d_what;
            EXPECT_EQ(std::vector<std::string>{c.d_log},
                      capture.observer().namedMessagesOf(k_CATEGORY))
                << c.d_what;
            // A refused recap must leave neither list changed. A builder in one but not the other
            // would break the rule that solicited recaps appear in both.
            EXPECT_EQ(0u, event->numMessages()) << c.d_what;
            EXPECT_TRUE(event->solicitedRecapMessages().empty()) << c.d_what;
            // A refused call fixes no mode.
            EXPECT_EQ(TopicImpl::e_SEQUENCE_NUMBER_NOT_FIXED, topic->sequenceNumberMode())
                << c.d_what;
        });
    }
}

// A flat definition on an ordinary service makes a flat builder; a
// sequence, choice or array child, or a test service, makes a generic
// builder over a writable root.
TEST(WritableSubscriptionEventTest, FlatDefinitionsMakeFlatBuildersAndOthersGenericOnes)
{
    struct Case {
        const char* d_name;
        bool d_testService;
        bool d_flat;
    };
    // Trade appears twice with the same definition, flat on an ordinary service and generic on a
    // test service, which shows that the service's setting overrides the shape of the definition.
    static const Case k_CASES[] = {
        {"Trade", false, true},  {"Book", false, false},  {"Pick", false, false},
        {"Levels", false, false}, {"Trade", true, false},
    };
    for (const Case& c : k_CASES) {
        SCOPED_TRACE(std::string(c.d_name) + (c.d_testService ? ", test service" : ""));
        PublishingService service;
        // Has to come before the append, since the kind of builder is chosen when the message is
        // added.
        service.d_service->setIsTestService(c.d_testService);
        // Lives outside the inner block, so it is still there to be asked for its balance once the
        // event and the builder are gone.
        testing_support::CountingAllocator allocator;
        {
            auto event = makeEvent(service, &allocator);
            ASSERT_EQ(0, event->appendMessage(service.topic("f"), Name(c.d_name), std::nullopt));
            const auto builder = event->lastMessage();
            // The cast gives null for another builder class, so one test tells the two kinds
            // apart.
            const bool isFlat = dynamic_cast<PublishMessageInfoFlat*>(builder.get()) != nullptr;
            EXPECT_EQ(c.d_flat, isFlat);
            if (!c.d_flat) {
                ASSERT_NE(nullptr, dynamic_cast<PublishMessageInfoGeneric*>(builder.get()));
                ASSERT_NE(nullptr, builder->element());
                EXPECT_FALSE(builder->element()->isReadOnly());
                // Setting a field shows that the generic root really takes values, beyond
                // reporting that it is not read-only.
                EXPECT_EQ(0, builder->setValueInt32(Name("Long"), 12));
            }
            // The builder and its shared count come from the event's allocator.
            EXPECT_TRUE(allocator.owns(builder.get(), 1));
        }
        // By now the inner block has released the builder and the event, so a block still
        // outstanding would mean memory that was not given back.
        EXPECT_EQ(0u, allocator.outstanding());
    }
}

// The options word as an independent reader of the published event sees
// it: fragment type in bits 8-9, recap kind in bits 10-11, and the four
// header words of 0xF0 with the data source reset to 0.
TEST(WritableSubscriptionEventTest, PublishOptionsCarryFragmentAndRecapKind)
{
    PublishingService service;
    auto event = makeEvent(service);
    auto topic = service.topic("o", 7);
    // Fragment type 1 gives 0x100 and solicited kind 3 gives 3 << 10, or 0xC00; with the 0xF0 for
    // the header words that makes 0xDF0. The first number, 11, also fixes the topic's mode as
    // global, so the three appends below need numbers too.
    ASSERT_EQ(0, event->appendRecapMessage(topic, CorrelationId(std::uint64_t(3)), 1,
                                           std::nullopt, 11));  // 0xDF0
    // Unsolicited kind 1 gives 1 << 10, or 0x400, and fragment type 0 adds nothing, hence 0x4F0.
    ASSERT_EQ(0, event->appendRecapMessage(topic, CorrelationId(), 0, std::nullopt, 12));  // 0x4F0
    ASSERT_EQ(0, event->appendMessage(topic, Name("Trade"), 13));                          // 0xF0
    ASSERT_EQ(0, event->appendMessage(topic, Name("Book"), 14));                           // 0xF0

    // Declared before the formatter, which is given a pointer to it, so that it is destroyed after
    // the formatter.
    foundation::PooledBlobBufferFactory factory(256);
    api::SubscriptionDataMsgFormatter formatter(false, 0, &factory);
    // All builders go into one formatter in list order, so the reader's output lists them in the
    // order they were appended.
    for (const auto& builder : event->messageArray()) {
        ASSERT_EQ(0, builder->encodeInto(formatter));
    }
    const std::string hex = messageBuildingTestUtil::hexWords(
        messageBuildingTestUtil::payloadOf(formatter));
    // The hex text is passed to the shell unquoted. Without its spaces it stays one word and
    // arrives whole as the script's first argument.
    std::string compact;
    for (char ch : hex) {
        if (ch != ' ') {
            compact += ch;
        }
    }
    // The script is placed inside double quotes on the command line, so it uses single quotes
    // alone. It prints a line per event: event id, fragment type, recap kind, sequence number,
    // data source, then the sorted names of the remaining fields, sorted so that their order in
    // the dictionary cannot matter.
    const std::string script =
        "import sys; sys.path.insert(0, '" QV_TESTING_DIR "'); import eventpayload as p\n"
        "for e in p.read_plain(bytes.fromhex(sys.argv[1])):\n"
        "    x = e['ext']\n"
        "    print(e['eventId'], x['subtype'], x['initpaint'], x['seqno'], x['dataSourceId'],\n"
        "          sorted(k for k in x if k not in ('subtype', 'initpaint')))\n";
    // Preset to a failure value. The 2>&1 in the command puts Python's error text into the output,
    // which the check below prints if the script fails.
    int status = -1;
    const std::string output = testing_support::runCommand(
        "/usr/bin/python3 -B -c \"" + script + "\" " + compact + " 2>&1", &status);
    EXPECT_EQ(0, status) << output;
    const char* const keys = "['dataSourceId', 'groupId', 'publisherId', 'seqno']";
    EXPECT_EQ(std::string("9999 1 3 11 0 ") + keys + "\n" + "10000 0 1 12 0 " + keys + "\n" +
                  "5 0 0 13 0 " + keys + "\n" + "6 0 0 14 0 " + keys + "\n",
              output);
}

// Eight builders stay in the event's own buffer; the ninth moves the list,
// in order, to the event's allocator.
TEST(WritableSubscriptionEventTest, EightMessagesKeepTheListInsideTheEvent)
{
    PublishingService service;
    // Declared before the event and the kept builders, so it is destroyed after everything that
    // returns memory to it.
    testing_support::CountingAllocator allocator;
    auto event = makeEvent(service, &allocator);
    auto topic = service.topic("n");
    // Keeps the builders as they were handed out, to compare with the list after it has moved.
    std::vector<WritableEvent::MessagePointer> appended;
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(0, event->appendMessage(topic, Name("Trade"), std::nullopt));
        appended.push_back(event->lastMessage());
    }
    EXPECT_TRUE(event->listIsInline());
    // Taken after the eighth append, so that the search below skips the requests made for the
    // first eight builders and sees those of the ninth.
    const std::size_t before = allocator.allocations();
    ASSERT_EQ(0, event->appendMessage(topic, Name("Trade"), std::nullopt));
    appended.push_back(event->lastMessage());
    EXPECT_FALSE(event->listIsInline());
    const std::vector<std::uint64_t> requests = allocator.requests();
    // The size of the block the grown list must have asked for. With 16-byte pointers and a
    // capacity of 16, for example, that would be 256 bytes.
    const std::uint64_t listBlock =
        sizeof(WritableEvent::MessagePointer) * event->messageArray().capacity();
    // The earlier count serves as the index of the first new request. The ninth append also
    // allocates its builder, so the test looks for one request of the list's size instead of one
    // request in all.
    EXPECT_EQ(1, std::count(requests.begin() + std::ptrdiff_t(before), requests.end(), listBlock));
    ASSERT_EQ(9u, event->numMessages());
    for (std::size_t i = 0; i < appended.size(); ++i) {
        // Compares pointers: the move to a larger block must carry over the same builders, not
        // copies of them.
        EXPECT_EQ(appended[i], event->messageArray()[i]) << i;
    }
}

}  // namespace qvlink::writableSubscriptionEventTest

namespace qvlink::writableSubscriptionEventTest {

// Gives -1 when the message has no root element or no Long field. The tests expect 1 or more, so a
// missing field fails the comparison instead of crashing the test.
std::int32_t longOf(const MessageImpl& message)
{
    std::int32_t value = -1;
    IElement* element = message.elements() ? message.elements()->findElement(Name("Long")) : nullptr;
    if (element) {
        // An expectation, not an assertion, because the fatal googletest checks need a function
        // that returns void.
        EXPECT_EQ(0, element->getValueAsInt32(&value, 0));
    }
    return value;
}

// The iterator yields one message per builder in order (flat and generic
// alike), with an unset correlation id and the builder's fragment type,
// then null for good; it holds its event, so it still reads after the
// application released the event.
TEST(WritableSubscriptionEventTest, IteratorYieldsEachBuilderOnceAndOutlivesItsEvent)
{
    PublishingService service;
    auto event = makeEvent(service);
    {
        // Confined to a block because an iterator holds its event: left alive, this one would keep
        // the weak pointer below from expiring at the end.
        auto empty = event->createMessageIterator();
        EXPECT_EQ(nullptr, empty->next());
        EXPECT_EQ(nullptr, empty->next());
    }
    auto topic = service.topic("i");
    ASSERT_EQ(0, event->appendMessage(topic, Name("Trade"), std::nullopt));
    // A builder stays open for values after it was added, so the usual order is to append first
    // and then fill the last message.
    ASSERT_EQ(0, event->lastMessage()->setValueInt32(Name("Long"), 1));
    ASSERT_EQ(0, event->appendMessage(topic, Name("Book"), std::nullopt));
    ASSERT_EQ(0, event->lastMessage()->setValueInt32(Name("Long"), 2));
    // The first absent value is the name, which leaves the recap's own definition in place; the
    // second is the sequence number, which must be absent because the Trade message fixed the
    // topic's mode as local.
    ASSERT_EQ(0, event->appendRecapMessage(topic, CorrelationId(std::uint64_t(8)), 3,
                                           std::nullopt, std::nullopt));
    ASSERT_EQ(0, event->lastMessage()->setValueInt32(Name("Long"), 3));

    std::shared_ptr<MessageIteratorImpl> iterator = event->createMessageIterator();
    std::weak_ptr<WritableSubscriptionEvent> watch = event;
    // Gives up the test's own reference, which leaves the iterator as the owner that keeps the
    // event alive.
    event.reset();
    ASSERT_FALSE(watch.expired());

    struct Expected {
        const char* d_type;
        int d_fragment;
        std::int32_t d_long;
    };
    // Covers a flat builder, a generic one and a recap. The differing Long values show that each
    // message reads its own builder.
    static const Expected k_EXPECTED[] = {{"Trade", 0, 1}, {"Book", 0, 2}, {"Recap", 3, 3}};
    for (const Expected& e : k_EXPECTED) {
        SCOPED_TRACE(e.d_type);
        const std::shared_ptr<MessageImpl> message = iterator->next();
        ASSERT_NE(nullptr, message);
        EXPECT_STREQ(e.d_type, message->messageType().string());
        // Holds for the recap as well: the id 8 it was appended with stays on the builder and does
        // not appear on the message read back.
        EXPECT_EQ(CorrelationId(), message->correlationId());
        EXPECT_EQ(e.d_fragment, message->fragmentType());
        EXPECT_EQ(e.d_long, longOf(*message));
    }
    EXPECT_EQ(nullptr, iterator->next());
    EXPECT_EQ(nullptr, iterator->next());
    iterator.reset();
    // With the iterator gone the event must be freed. If this fails, something else holds a strong
    // reference, such as a cycle between the event and what it owns.
    EXPECT_TRUE(watch.expired());
}

// A message read back and kept by the application reads as it did after
// the event, its iterator, the topic and the service (which owns the
// definitions its element reads) are all released, flat and generic alike.
TEST(WritableSubscriptionEventTest, KeptMessagesOutliveTheEventAndTheService)
{
    // Both lists stand outside the block, so they outlast the service, the topic, the event and
    // the iterator declared inside it.
    std::vector<std::shared_ptr<MessageImpl>> kept;
    std::vector<std::string> printed;
    {
        PublishingService service;
        auto event = makeEvent(service);
        auto topic = service.topic("k");
        ASSERT_EQ(0, event->appendMessage(topic, Name("Trade"), std::nullopt));
        ASSERT_EQ(0, event->lastMessage()->setValueInt32(Name("Long"), 1));
        ASSERT_EQ(0, event->lastMessage()->setValueString(Name("Text"), "flat"));
        ASSERT_EQ(0, event->appendMessage(topic, Name("Book"), std::nullopt));
        ASSERT_EQ(0, event->lastMessage()->setValueInt32(Name("Long"), 2));
        const std::shared_ptr<MessageIteratorImpl> iterator = event->createMessageIterator();
        // Declares a new pointer on each pass and stops at the null that ends the iteration. It is
        // not const, so that it can be moved into the list below.
        while (std::shared_ptr<MessageImpl> message = iterator->next()) {
            std::ostringstream text;
            text << *message;
            // Printed while the service and the event still exist, as the reference for the second
            // printing after they are gone.
            printed.push_back(text.str());
            kept.push_back(std::move(message));
        }
    }
    ASSERT_EQ(2u, kept.size());
    // Makes sure the reference text has real content. Otherwise two equally empty printings would
    // pass as equal.
    EXPECT_NE(std::string::npos, printed[0].find("Text = \"flat\"")) << printed[0];
    for (std::size_t i = 0; i < kept.size(); ++i) {
        std::ostringstream text;
        text << *kept[i];
        EXPECT_EQ(printed[i], text.str());
        // Message 0 is the Trade with Long 1 and message 1 the Book with Long 2, hence the index
        // plus one.
        EXPECT_EQ(static_cast<std::int32_t>(i + 1), longOf(*kept[i]));
    }
}

}  // namespace qvlink::writableSubscriptionEventTest

namespace qvlink::writableSubscriptionEventTest {

// Only a request-response contribution service is warned about; the event
// is made and filled all the same.
TEST(WritableSubscriptionEventTest, ContributionServiceIsWarnedAboutAndServedAllTheSame)
{
    struct Case {
        int d_contributorType;
        std::vector<std::string> d_logs;
    };
    // An empty list means that no line at all may be logged, so types 0 and 2 also check that the
    // warning is not given too widely.
    const Case k_CASES[] = {
        {0, {}},
        {1, {"WARN Creating a non-contribution event with a contribution service //ns/svc"}},
        {2, {}},
    };
    for (const Case& c : k_CASES) {
        testing_support::runInChild([&c] {
            testing_support::LogCapture capture(foundation::Severity::e_INFO);
            PublishingService service;
            // Must be set before the event is made: the warning is expected from its construction,
            // and the log is compared before anything is appended.
            service.d_service->setContributorType(c.d_contributorType);
            auto event = makeEvent(service);
            EXPECT_EQ(c.d_logs, capture.observer().namedMessagesOf(k_CATEGORY))
                << c.d_contributorType;
            EXPECT_EQ(0, event->appendMessage(service.topic("k"), Name("Trade"), std::nullopt));
            EXPECT_EQ(1u, event->numMessages());
        });
    }
}

}  // namespace qvlink::writableSubscriptionEventTest
