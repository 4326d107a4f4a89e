// Event formatters through their C functions: the handle checked first by
// every function, creation over null and non-writable events, the message
// type and element name rules, the appender's refusals passed through, the
// recap checks in their order, and values reaching the appended message.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/capi/capi.h"
#include "src/common/correlationid.h"
#include "src/common/errorutil.h"
#include "src/common/name.h"
#include "src/common/sharedhandle.h"
#include "src/elements/fieldimpl.h"
#include "src/messagebuilding/writablesubscriptionevent.h"
#include "src/provider/pendingrecaprequestsmap.h"
#include "src/provider/recapcorrelationidutil.h"
#include "src/provider/recaprequestcontext.h"
#include "testing/childprocess.h"
#include "tests/src/messagebuilding/writableeventtestutil.h"

namespace qvlink::eventFormatterFunctionsTest {
namespace {

using writableEventTestUtil::PublishingService;

// Returns a copy, so a text kept from one call stays as it was when a later call stores another
// error. The record is dereferenced unchecked, so an error must have been stored before this is
// called.
std::string lastError()
{
    return ErrorUtil::errorInfo()->text;
}

// A publishing event with its formatter, and topics of its service.
struct Fixture {
    // Members are initialised in the order they are declared, and each step down to the formatter
    // uses the one above it: service, event, event handle, formatter. Moving one of these lines up
    // would read a member that is not yet built.
    PublishingService publishing;
    std::shared_ptr<WritableSubscriptionEvent> event =
        std::make_shared<WritableSubscriptionEvent>(publishing.d_service);
    // Sharing with true takes a handle reference for the caller, which the destructor gives back
    // with qvlink_Event_release. The shared pointer above is a second, separate owner, which lets
    // tests inspect the event directly.
    qvlink_Event* eventHandle =
        handleOf<qvlink_Event>(SharedHandle::share(event, true));
    qvlink_EventFormatter* formatter = qvlink_EventFormatter_create(eventHandle);
    // Owns the topics whose handles topic() gives out. Those handles carry no reference of their
    // own, so removing an element here would leave its handle without this owner.
    std::vector<std::shared_ptr<TopicImpl>> topics;

    // The formatter goes first, while the event it was created over still has its handle
    // reference. This body runs before any member is destroyed, so the service, event and topics
    // all still exist here.
    ~Fixture()
    {
        qvlink_EventFormatter_destroy(formatter);
        qvlink_Event_release(eventHandle);
    }
    // Makes a topic of the fixture's service and returns a borrowed handle, which the caller must
    // not release. Growing the vector moves the shared pointers and not the topics, so handles
    // from earlier calls stay good.
    qvlink_Topic* topic(const char* suffix, std::int64_t id = -2)
    {
        topics.push_back(publishing.topic(suffix, id));
        return handleOf<qvlink_Topic>(SharedHandle::share(topics.back(), false));
    }
};

TEST(EventFormatterFunctionsTest, ANullHandleIsRefusedFirst)
{
    // The Name object ends with this statement while its handle is used by the calls below, so the
    // test relies on the handle outliving the object.
    const qvlink_Name* name = Name("x").handle();
    const qvlink_Datetime datetime{};
    const qvlink_HighPrecisionDatetime precise{};
    const qvlink_CorrelationId id{};
    // Each call with the function's name, which the refusal's text gives
    // first.
    using Call = std::pair<const char*, std::function<int()>>;
// The function's name is turned into text from the same token that is called, so the expected
// refusal cannot drift from the call. The lambda captures by reference, so the locals it passes
// must live as long as the list.
#define QV_CALL(FUNCTION, ...) Call(#FUNCTION, [&] { return FUNCTION(__VA_ARGS__); })
    // Many calls pass further arguments that would be refused by themselves, such as the null
    // value of qvlink_EventFormatter_setValueDatetime. Getting the formatter's text all the same
    // shows that the handle is looked at before them.
    const std::vector<Call> calls = {
        QV_CALL(qvlink_EventFormatter_appendMessage, nullptr, nullptr, nullptr, nullptr),
        QV_CALL(qvlink_EventFormatter_appendMessageSeq, nullptr, nullptr, nullptr, nullptr, 1, 2),
        QV_CALL(qvlink_EventFormatter_appendRecapMessage, nullptr, nullptr, nullptr),
        QV_CALL(qvlink_EventFormatter_appendRecapMessageSeq, nullptr, nullptr, &id, 1),
        QV_CALL(qvlink_EventFormatter_appendFragmentedRecapMessage, nullptr, "x", name, nullptr, nullptr, 1),
        QV_CALL(qvlink_EventFormatter_appendFragmentedRecapMessageSeq, nullptr, "x", name, nullptr, 1, 1),
        QV_CALL(qvlink_EventFormatter_appendResponse, nullptr, nullptr, nullptr),
        QV_CALL(qvlink_EventFormatter_setValueFromName, nullptr, "x", name, name),
        QV_CALL(qvlink_EventFormatter_setValueString, nullptr, nullptr, nullptr, nullptr),
        QV_CALL(qvlink_EventFormatter_setValueDatetime, nullptr, nullptr, nullptr, nullptr),
        QV_CALL(qvlink_EventFormatter_setValueHighPrecisionDatetime, nullptr, nullptr, nullptr, &precise),
        QV_CALL(qvlink_EventFormatter_setValueFloat64, nullptr, nullptr, name, 1),
        QV_CALL(qvlink_EventFormatter_setValueFloat32, nullptr, nullptr, name, 1),
        QV_CALL(qvlink_EventFormatter_setValueInt64, nullptr, nullptr, name, 1),
        QV_CALL(qvlink_EventFormatter_setValueInt32, nullptr, nullptr, name, 1),
        QV_CALL(qvlink_EventFormatter_setValueChar, nullptr, nullptr, name, 'a'),
        QV_CALL(qvlink_EventFormatter_setValueBool, nullptr, nullptr, name, 1),
        QV_CALL(qvlink_EventFormatter_setValueNull, nullptr, nullptr, nullptr),
        QV_CALL(qvlink_EventFormatter_pushElement, nullptr, nullptr, nullptr),
        QV_CALL(qvlink_EventFormatter_popElement, nullptr),
        QV_CALL(qvlink_EventFormatter_appendValueFromName, nullptr, name),
        QV_CALL(qvlink_EventFormatter_appendValueString, nullptr, "v"),
        QV_CALL(qvlink_EventFormatter_appendValueDatetime, nullptr, &datetime),
        QV_CALL(qvlink_EventFormatter_appendValueHighPrecisionDatetime, nullptr, nullptr),
        QV_CALL(qvlink_EventFormatter_appendValueFloat64, nullptr, 1),
        QV_CALL(qvlink_EventFormatter_appendValueFloat32, nullptr, 1),
        QV_CALL(qvlink_EventFormatter_appendValueInt64, nullptr, 1),
        QV_CALL(qvlink_EventFormatter_appendValueInt32, nullptr, 1),
        QV_CALL(qvlink_EventFormatter_appendValueChar, nullptr, 'a'),
        QV_CALL(qvlink_EventFormatter_appendValueBool, nullptr, 1),
        QV_CALL(qvlink_EventFormatter_appendElement, nullptr),
    };
#undef QV_CALL
    for (const auto& [function, call] : calls) {
        // Empties the record first, so the text compared below must come from this call and not
        // from the one before it.
        ErrorUtil::setError(0, "");
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, call()) << function;
        EXPECT_EQ(std::string(function) + ": Null EventFormatter", lastError());
    }
    // Creating over a null event gives a null handle and stores nothing;
    // destroying a null handle does nothing.
    ErrorUtil::setError(77, "before");
    // The code 77 and its text act as a marker: if the create or the destroy stored any error of
    // its own, the two checks at the end would no longer find them.
    EXPECT_EQ(nullptr, qvlink_EventFormatter_create(nullptr));
    qvlink_EventFormatter_destroy(nullptr);
    EXPECT_EQ(77, ErrorUtil::errorInfo()->code);
    EXPECT_EQ("before", lastError());
}

TEST(EventFormatterFunctionsTest, ValuesWaitForTheFirstAppend)
{
    Fixture f;
    // The fixture's event has no message yet, so there is no open element to set a value in. The
    // name is given properly, which leaves the empty stack as the reason for the refusal.
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE,
              qvlink_EventFormatter_setValueInt32(f.formatter, "Long", nullptr, 1));
    EXPECT_EQ("Empty element stack", lastError());
    // A call without a name or value meets the same rule, so the state is tested for array appends
    // as well as for setters.
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE, qvlink_EventFormatter_appendElement(f.formatter));
}

TEST(EventFormatterFunctionsTest, TypesAndNamesOfAppendsAndSetters)
{
    // The checks on "Zq" and "Qz" need a name table in which nobody has interned them. The table
    // is one instance for the process, so running in a child keeps names interned here out of the
    // other tests.
    testing_support::runInChild([] {
        Fixture f;
        qvlink_Topic* topic = f.topic("a");
        // The topic is checked before the type.
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
                  qvlink_EventFormatter_appendMessage(f.formatter, nullptr, nullptr, nullptr));
        // The type text and the name are null as well, which with a good topic gives "Need to
        // specify a type" further down. Seeing the topic's text instead settles the order.
        EXPECT_EQ("qvlink_EventFormatter_appendMessage: Null Topic", lastError());
        // A null date-time is refused after the handle and the name, under
        // the name called (not that of the message formatter function the
        // value goes on to).
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
                  qvlink_EventFormatter_setValueDatetime(f.formatter, "Long", nullptr, nullptr));
        // No message has been appended at this point, so a value that reached the builder would be
        // answered with "Empty element stack". The null is therefore caught before the builder's
        // state matters.
        EXPECT_EQ("qvlink_EventFormatter_setValueDatetime: Null Datetime value", lastError());
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
                  qvlink_EventFormatter_appendValueHighPrecisionDatetime(f.formatter, nullptr));
        EXPECT_EQ("qvlink_EventFormatter_appendValueHighPrecisionDatetime: Null Datetime value",
                  lastError());
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
                  qvlink_EventFormatter_appendMessage(f.formatter, nullptr, nullptr, topic));
        EXPECT_EQ("Need to specify a type", lastError());
        // A type text is only looked up: one nobody interned does not exist
        // and stays uninterned.
        EXPECT_EQ(QVLINK_ERROR_ITEM_NOT_FOUND,
                  qvlink_EventFormatter_appendMessage(f.formatter, "Zq", Name("Trade").handle(),
                                                      topic));
        // The name argument "Trade" is valid, yet it does not serve as a fallback: once a type
        // text is given, the text alone decides.
        EXPECT_EQ("Sub-element 'Zq' does not exist.", lastError());
        EXPECT_FALSE(NameTable::instance().find("Zq").first);
        // The refused appends have left nothing behind, so the count of one after the next append
        // is due to that append.
        EXPECT_EQ(0u, f.event->numMessages());

        // An interned text wins over the name argument.
        ASSERT_EQ(0, qvlink_EventFormatter_appendMessage(f.formatter, "Trade",
                                                         Name("Book").handle(), topic));
        ASSERT_EQ(1u, f.event->numMessages());

        // Setters are stricter than appends: a text beside a name is refused even when both say
        // "Text", whereas the append above accepted "Trade" beside "Book".
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
                  qvlink_EventFormatter_setValueString(f.formatter, "Text", Name("Text").handle(),
                                                       "x"));
        EXPECT_EQ("Cannot specify both name and string", lastError());
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
                  qvlink_EventFormatter_setValueString(f.formatter, nullptr, nullptr, "x"));
        EXPECT_EQ("Need to specify a name", lastError());
        // An element name text is interned, then reaches the builder.
        ASSERT_FALSE(NameTable::instance().find("Qz").first);
        // Here the failure itself is what counts, so no particular code is expected. The refusal
        // comes after the text has been interned, and the next line finds the name in the table
        // although no value was set.
        EXPECT_NE(0, qvlink_EventFormatter_setValueInt32(f.formatter, "Qz", nullptr, 1));
        EXPECT_TRUE(NameTable::instance().find("Qz").first);
        // The refusals above have not disturbed the open message, which still takes values. One
        // element is named by text and the other by a name handle, so both accepted forms are
        // used.
        EXPECT_EQ(0, qvlink_EventFormatter_setValueInt32(f.formatter, "Long", nullptr, 42));
        EXPECT_EQ(0, qvlink_EventFormatter_setValueString(f.formatter, nullptr,
                                                          Name("Text").handle(), "hello"));

        // Reads the value back from the event's own message and not through the formatter, which
        // shows that the C call reached the message being built. The shared pointer holds the root
        // element while the raw field pointer below is in use.
        const std::shared_ptr<FieldImpl> root = f.event->lastMessage()->element();
        FieldImpl* field = nullptr;
        ASSERT_EQ(0, root->getElement(&field, Name("Long")));
        std::int32_t value = 0;
        ASSERT_EQ(0, field->getValueAsInt32(&value, 0));
        EXPECT_EQ(42, value);
    });
}

TEST(EventFormatterFunctionsTest, TheSequenceNumberIsPassedAndTheLastArgumentIgnored)
{
    Fixture f;
    qvlink_Topic* topic = f.topic("a");
    // The last argument is 12345 here and 0 in the next call. Both are accepted, and the messages
    // carry 7 and 8, so that argument has no visible effect.
    ASSERT_EQ(0, qvlink_EventFormatter_appendMessageSeq(f.formatter, nullptr,
                                                        Name("Trade").handle(), topic, 7, 12345));
    ASSERT_EQ(0, qvlink_EventFormatter_appendMessageSeq(f.formatter, nullptr,
                                                        Name("Trade").handle(), topic, 8, 0));
    ASSERT_EQ(2u, f.event->numMessages());
    // The fallback -1 turns a missing sequence number into a plain mismatch with 7, where reading
    // an empty optional directly would be undefined or would throw.
    EXPECT_EQ(7, f.event->messageArray()[0]->sequenceNumber().value_or(-1));
    EXPECT_EQ(8, f.event->messageArray()[1]->sequenceNumber().value_or(-1));
    // A topic keeps the mode its first message fixed: another topic here.
    ASSERT_EQ(0, qvlink_EventFormatter_appendMessage(f.formatter, nullptr,
                                                     Name("Trade").handle(), f.topic("b")));
    EXPECT_FALSE(f.event->lastMessage()->sequenceNumber().has_value());
}

TEST(EventFormatterFunctionsTest, TheAppendersRefusalsPassThrough)
{
    testing_support::runInChild([] {
        Fixture f;
        qvlink_Topic* topic = f.topic("a");
        ASSERT_EQ(0, qvlink_EventFormatter_appendMessage(f.formatter, nullptr,
                                                         Name("Book").handle(), topic));
        // Leaves "Inner" open on the element stack. Until it is popped, both kinds of append below
        // must be refused, each with its own text.
        ASSERT_EQ(0, qvlink_EventFormatter_pushElement(f.formatter, "Inner", nullptr));
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE,
                  qvlink_EventFormatter_appendMessage(f.formatter, nullptr,
                                                      Name("Trade").handle(), topic));
        EXPECT_EQ("Attempted to append a message with non-empty stack from previous message",
                  lastError());
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE,
                  qvlink_EventFormatter_appendResponse(f.formatter, nullptr,
                                                       Name("Trade").handle()));
        EXPECT_EQ("Attempted to append a message with non-empty stack", lastError());
        // Neither refused append has added a message, so the count is still the one of "Book".
        EXPECT_EQ(1u, f.event->numMessages());
        // After this pop only the message itself is open. That does not count as a non-empty
        // stack, so the next append may start a new message without any closing call.
        ASSERT_EQ(0, qvlink_EventFormatter_popElement(f.formatter));
        EXPECT_EQ(0, qvlink_EventFormatter_appendMessage(f.formatter, nullptr,
                                                         Name("Trade").handle(), topic));

        // An event that is not writable: every append fails with 1.
        qvlink_EventQueue* queue = qvlink_EventQueue_create();
        // Nothing was queued, so the wait runs out and yields a time-out event, a simple way to
        // get an event that was not made for writing.
        qvlink_Event* timeout = qvlink_EventQueue_nextEvent(queue, 1);
        // Creation accepts such an event and gives a usable handle. The refusal comes later, when
        // a message is appended.
        qvlink_EventFormatter* other = qvlink_EventFormatter_create(timeout);
        ASSERT_NE(nullptr, other);
        EXPECT_EQ(QVLINK_ERROR_UNKNOWN,
                  qvlink_EventFormatter_appendMessage(other, nullptr, Name("Trade").handle(),
                                                      topic));
        EXPECT_EQ("Attempted to append a message to non-writable event", lastError());
        EXPECT_EQ(QVLINK_ERROR_UNKNOWN,
                  qvlink_EventFormatter_appendResponse(other, nullptr, Name("Trade").handle()));
        EXPECT_EQ("Attempted to append response message to non-writable event", lastError());
        // Released in the reverse order of creation: the formatter before its event, and the event
        // before the queue it came from.
        qvlink_EventFormatter_destroy(other);
        qvlink_Event_release(timeout);
        qvlink_EventQueue_destroy(queue);
    });
}

TEST(EventFormatterFunctionsTest, RecapChecksInTheirOrder)
{
    testing_support::runInChild([] {
        Fixture f;
        // Must be the first topic made, because the recap context below takes f.topics.front() and
        // is meant to refer to this one.
        qvlink_Topic* topic = f.topic("a", -2);
        qvlink_Topic* otherTopic = f.topic("b", -3);
        auto map = std::make_shared<PendingRecapRequestsMap>(1);
        // Both ids are built in the same way over the same map. They differ in one thing: the
        // pointer value of this one is inserted as a key below, so the refusal of the other must
        // come from the lookup and not from its form.
        const CorrelationId filed = RecapCorrelationIdUtil::makeCorrelationId({}, map);
        const CorrelationId unfiled = RecapCorrelationIdUtil::makeCorrelationId({}, map);
        auto context = std::make_shared<RecapRequestContext>();
        context->topic = f.topics.front();
        // The key is the pointer value held in the id, and the context under it names topic "a".
        // An append given this id can find its topic from there.
        ASSERT_TRUE(map->insert(RecapCorrelationIdUtil::pointerValue(filed), context));

        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
                  qvlink_EventFormatter_appendRecapMessage(f.formatter, nullptr, nullptr));
        EXPECT_EQ("Must provide topic or correlation id from a 'TopicRecap' message",
                  lastError());
        // With no topic given, the id is the sole source of one. Its key was not inserted in the
        // map, so there is no context to take a topic from.
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
                  qvlink_EventFormatter_appendRecapMessage(f.formatter, nullptr, &unfiled.data()));
        EXPECT_EQ("The provided correlationId doesn't correspond to a recap request on this "
                  "service",
                  lastError());
        // The id leads to topic "a" while the caller names "b". Both are valid by themselves, and
        // it is their disagreement that is refused.
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
                  qvlink_EventFormatter_appendRecapMessage(f.formatter, otherTopic,
                                                           &filed.data()));
        EXPECT_EQ("User-provided topic doesn't match the topic referenced in the correlationId",
                  lastError());
        // A type text nobody interned is refused before the topic is looked at.
        EXPECT_EQ(QVLINK_ERROR_ITEM_NOT_FOUND,
                  qvlink_EventFormatter_appendFragmentedRecapMessage(f.formatter, "Zq", nullptr,
                                                                     topic, nullptr, 1));
        // Four refusals have been made so far, and none of them has added a message.
        EXPECT_EQ(0u, f.event->numMessages());

        // The topic is null, so it has to come from the context filed under the id. This also
        // shows that the mismatch above did not use up the entry, since the lookup would then
        // fail.
        EXPECT_EQ(0, qvlink_EventFormatter_appendRecapMessage(f.formatter, nullptr,
                                                              &filed.data()));
        // With a sequence number, on a topic whose first message has one.
        EXPECT_EQ(0, qvlink_EventFormatter_appendRecapMessageSeq(f.formatter, f.topic("c"),
                                                                 nullptr, 4));
        // A topic without an id is enough. It is the topic of the first recap, and neither message
        // has a sequence number, so the topic's mode is kept.
        EXPECT_EQ(0, qvlink_EventFormatter_appendRecapMessage(f.formatter, topic, nullptr));
        EXPECT_EQ(3u, f.event->numMessages());
        // Index 1 is the second of the three appends, the one on topic "c" with sequence number 4.
        EXPECT_EQ(4, f.event->messageArray()[1]->sequenceNumber().value_or(-1));
    });
}

}  // namespace
}  // namespace qvlink::eventFormatterFunctionsTest
