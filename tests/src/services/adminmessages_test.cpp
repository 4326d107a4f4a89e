// Admin messages built over the embedded admin service: the message by
// number with its read-only root and time received, the resubscription id,
// the reason form, the error-record form with its field exceptions, the
// resolution notes, and the routing components' factory over a holder.

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "groups/api/messages/protocol.h"
#include "src/common/datetimeutil.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/simpleevent.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/services/admindictionaryutil.h"
#include "src/services/adminmessagefactory.h"
#include "src/services/adminserviceholder.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"

namespace qvlink::adminmessagesTest {
namespace {

namespace protocol = qvlink::api::protocol;

const std::shared_ptr<const AdminServiceHolder>& holder()
{
    return AdminServiceHolder::processWide();
}

// Null in gives null out, so lookups can be chained and a missing parent ends as a failed
// comparison, not a crash. The cast relies on the children being FieldImpl objects, as they are in
// the messages built here.
FieldImpl* member(FieldImpl* element, const char* name)
{
    return element ? static_cast<FieldImpl*>(element->findElement(Name(name))) : nullptr;
}

// The "<absent>" marker keeps a missing element apart from one that is present with empty text, a
// difference the reason test depends on. An element that is present must have a string as its
// first value, because the result is dereferenced unchecked.
std::string text(FieldImpl* element)
{
    if (!element) {
        return "<absent>";
    }
    const FieldImpl::String* value = element->stringValueAt(0);
    return std::string(value->data(), value->size());
}

// The names of the present members of `element`, in creation order.
std::vector<std::string> memberNames(FieldImpl* element)
{
    // A null element stops the loop before its first pass, so the result is an empty list.
    std::vector<std::string> names;
    for (std::uint32_t i = 0; element && i < element->numElements(); ++i) {
        IElement* child = nullptr;
        EXPECT_EQ(0, element->getElementAt(&child, i));
        names.emplace_back(child->definition()->name().view());
    }
    return names;
}

// The members of an ErrorInfo as "name=value", in creation order.
std::vector<std::string> reasonOf(FieldImpl* reason)
{
    // errorCode is read as an int32 and the other members as text, giving entries such as
    // "errorCode=-3". Comparing the whole list checks the values, the absence of further members
    // and the order in which they were created.
    std::vector<std::string> fields;
    for (const std::string& name : memberNames(reason)) {
        FieldImpl* field = member(reason, name.c_str());
        fields.push_back(name + "=" +
                         (name == "errorCode" ? std::to_string(*field->int32ValueAt(0))
                                              : text(field)));
    }
    return fields;
}

TEST(AdminMessagesTest, ServiceOpenedIsAReadOnlyUnfilledMessageWithItsTimeReceived)
{
    const RequestGuid guid;
    // The exact time received can't be predicted, so two readings of the same clock bracket the
    // call and the message's time must lie between them, ends included.
    qvlink_TimePoint before = 0;
    qvlink_HighResolutionClock_now(&before);
    const std::shared_ptr<MessageImpl> message = AdminDictionaryUtil::createMessage(
        holder()->adminDictionary(), foundation::AllocatorDefaults::defaultAllocator(), 9,
        CorrelationId(31), guid);
    qvlink_TimePoint after = 0;
    qvlink_HighResolutionClock_now(&after);

    ASSERT_NE(nullptr, message->fieldImpl());
    // A plain pointer into the message, valid only while `message` is held.
    FieldImpl* root = message->fieldImpl().get();
    EXPECT_EQ(Name("ServiceOpened"), message->messageType());
    // Compares addresses: the root must be built on the very definition that
    // findMessageDefinition() returns for 9.
    EXPECT_EQ(AdminDictionaryUtil::findMessageDefinition(holder()->adminDictionary(), 9).get(),
              root->definition());
    EXPECT_EQ(Name("ServiceStatusEvents"), AdminDictionaryUtil::messageType(9)->category);
    EXPECT_TRUE(root->isReadOnly());
    EXPECT_EQ(0u, root->numElements());  // serviceName unset
    ASSERT_TRUE(message->timeReceived());
    EXPECT_LE(before, *message->timeReceived());
    EXPECT_GE(after, *message->timeReceived());
    EXPECT_EQ(CorrelationId(31), message->correlationId(0));
    EXPECT_EQ(guid.text(), message->requestId());

    // The library's own setters still write the read-only root.
    EXPECT_EQ(0, root->setElementString(Name("serviceName"), "//kvr/x", true));
    EXPECT_EQ("//kvr/x", text(member(root, "serviceName")));

    // Without an allocator the root is writable; a failing number gives an
    // empty message that still carries the request identifier.
    EXPECT_FALSE(AdminDictionaryUtil::createMessage(holder()->adminDictionary(), nullptr, 9,
                                                    CorrelationId())
                     ->fieldImpl()
                     ->isReadOnly());
    // 31 lies within the table's range of 1 to 45, so it is the lookup in the admin dictionary
    // that fails here, not the one by number.
    const std::shared_ptr<MessageImpl> empty = AdminDictionaryUtil::createMessage(
        holder()->adminDictionary(), nullptr, 31, CorrelationId(), guid);
    EXPECT_EQ(nullptr, empty->elements());
    // The correlation id passed in is not kept: of the two identifiers, only the request id
    // reaches the empty message.
    EXPECT_EQ(0u, empty->numCorrelationIds());
    EXPECT_EQ(guid.text(), empty->requestId());
}

TEST(AdminMessagesTest, ResubscriptionIdGoesWhereTheMessageTypeHasIt)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        for (int number : {6, 7}) {
            // The fifth argument is the resubscription id here, where the test above passes the
            // request guid. The cast gives it the exact type that is read back with
            // int32ValueAt().
            const std::shared_ptr<MessageImpl> message = AdminDictionaryUtil::createMessage(
                holder()->adminDictionary(), holder()->allocator(), number, CorrelationId(1),
                std::int32_t(42), std::nullopt);
            FieldImpl* id = member(message->fieldImpl().get(), "resubscriptionId");
            ASSERT_NE(nullptr, id) << number;
            EXPECT_EQ(42, *id->int32ValueAt(0)) << number;
        }
        // Has to come before the next call: the capture is not cleared in between, so this check
        // is what shows that the single WARN expected below comes from number 5 alone.
        EXPECT_THAT(capture.observer().namedMessagesOf("admindictionaryutil"),
                    ::testing::IsEmpty());

        // Message 5 has no resubscriptionId. The message is still built, the id is dropped with a
        // warning, and no element is left behind.
        const std::shared_ptr<MessageImpl> terminated = AdminDictionaryUtil::createMessage(
            holder()->adminDictionary(), holder()->allocator(), 5, CorrelationId(1),
            std::int32_t(42), std::nullopt);
        EXPECT_EQ(0u, terminated->fieldImpl()->numElements());
        EXPECT_THAT(capture.observer().namedMessagesOf("admindictionaryutil"),
                    ::testing::ElementsAre("WARN The admin schema does not contain resubscriptionId"));
    });
}

// Message 10 has a structured "reason". A null subcategory or description must leave that member
// out altogether, not add it with empty text, so the first case expects exactly three entries and
// the second five.
TEST(AdminMessagesTest, ReasonFormSetsTheGivenPartsOnly)
{
    const struct {
        const char* subcategory;
        const char* description;
        std::vector<std::string> reason;
    } k_CASES[] = {
        {nullptr, nullptr, {"source=ServiceManager", "category=IO_ERROR", "errorCode=-3"}},
        {"TIMEOUT", "took too long",
         {"source=ServiceManager", "category=IO_ERROR", "errorCode=-3", "subcategory=TIMEOUT",
          "description=took too long"}},
    };
    for (const auto& entry : k_CASES) {
        std::shared_ptr<MessageImpl> message;
        holder()->createMessage(&message, 10, "ServiceManager", "IO_ERROR", entry.subcategory, -3,
                                entry.description, CorrelationId(2));
        FieldImpl* root = message->fieldImpl().get();
        EXPECT_TRUE(root->isReadOnly());
        EXPECT_EQ(entry.reason, reasonOf(member(root, "reason")));
    }

    // SubscriptionStarted's "reason" is a text: nothing is filled into it.
    std::shared_ptr<MessageImpl> started;
    // The element itself is still created, so it is listed by name and reads as "" and not as
    // "<absent>", while the source, category, code and description passed in go nowhere.
    holder()->createMessage(&started, 6, "s", "c", nullptr, 1, "d", CorrelationId(2));
    EXPECT_EQ(std::vector<std::string>{"reason"}, memberNames(started->fieldImpl().get()));
    EXPECT_EQ("", text(member(started->fieldImpl().get(), "reason")));
}

// Builds a record with two field exceptions that differ on purpose: the first has a field and a
// subcategory, the second has neither, so one message shows both the filled and the omitted
// members. makeDefaultValue() gives an optional member a value to assign to; the other members are
// assigned directly.
protocol::ResultCode errorRecord()
{
    protocol::ResultCode record;
    record.result().fromBaseValue(3);
    record.resultText().makeDefaultValue().assign("refused");
    record.sourceId().makeDefaultValue().assign("Router");
    record.category().makeDefaultValue().assign("NOT_AUTHORIZED");
    protocol::SubscriptionException& first = record.exceptions().emplace_back();
    first.field().makeDefaultValue().assign("BID");
    first.errorInfo().source() = "fields";
    first.errorInfo().code() = 11;
    first.errorInfo().category() = "BAD_FLD";
    first.errorInfo().subcategory().makeDefaultValue().assign("UNKNOWN");
    first.errorInfo().errorMessage() = "no such field";
    protocol::SubscriptionException& second = record.exceptions().emplace_back();
    second.errorInfo().source() = "fields";
    second.errorInfo().code() = 12;
    second.errorInfo().category() = "BAD_FLD";
    second.errorInfo().errorMessage() = "not permitted";
    return record;
}

TEST(AdminMessagesTest, ErrorRecordFormFillsTheReasonAndOneItemPerFieldException)
{
    std::shared_ptr<MessageImpl> message;
    holder()->createMessage(&message, 7, errorRecord(), CorrelationId(3), "failureDetails");
    FieldImpl* root = message->fieldImpl().get();
    // The order differs by origin: the record's own reason starts with errorCode and ends with
    // source, while the reasons of the exceptions below start with source. Reordering how either
    // one is filled breaks these comparisons.
    EXPECT_EQ((std::vector<std::string>{"errorCode=3", "description=refused",
                                        "category=NOT_AUTHORIZED", "source=Router"}),
              reasonOf(member(root, "reason")));
    FieldImpl* details = member(root, "failureDetails");
    ASSERT_NE(nullptr, details);
    // Fatal, since the checks below index children 0 and 1.
    ASSERT_EQ(2u, details->numValues());
    EXPECT_EQ("BID", text(member(details->childAt(0), "fieldId")));
    // The exception's errorMessage shows up under the name "description".
    EXPECT_EQ((std::vector<std::string>{"source=fields", "errorCode=11", "category=BAD_FLD",
                                        "subcategory=UNKNOWN", "description=no such field"}),
              reasonOf(member(details->childAt(0), "reason")));
    // This exception names no field, so its item has no fieldId at all, where an empty one would
    // read as "".
    EXPECT_EQ(nullptr, member(details->childAt(1), "fieldId"));
    EXPECT_EQ((std::vector<std::string>{"source=fields", "errorCode=12", "category=BAD_FLD",
                                        "description=not permitted"}),
              reasonOf(member(details->childAt(1), "reason")));

    // No element name, or one the message lacks: no exceptions anywhere.
    for (const char* name : {static_cast<const char*>(nullptr), "exceptions", "never interned"}) {
        holder()->createMessage(&message, 7, errorRecord(), CorrelationId(3), name);
        // With "reason" as the only member, an unusable name costs just the exceptions and not the
        // message. The null name is printed as "null" because streaming a null char pointer is
        // undefined.
        EXPECT_EQ(std::vector<std::string>{"reason"}, memberNames(message->fieldImpl().get()))
            << (name ? name : "null");
    }
}

// One field exception listing two fields must become two items, each with its own copy of the
// shared error, while a note without a known form adds no item and is only logged.
TEST(AdminMessagesTest, ResolutionNotesOfTheFirstFormGiveOneItemPerFieldId)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        api::List<protocol::ResolutionNote> notes;
        protocol::ResolutionFieldException& exception = notes.emplace_back().makeFieldException();
        exception.fieldList().emplace_back("BID");
        exception.fieldList().emplace_back("ASK");
        exception.error().code() = 9;
        exception.error().message().makeDefaultValue().assign("gone");
        exception.error().sourceId().makeDefaultValue().assign("resolver");
        // Kept by reference so that its printed form can be compared with the log text further
        // down.
        protocol::ResolutionNote& unknown = notes.emplace_back();  // no form

        std::shared_ptr<MessageImpl> message;
        holder()->createMessage(&message, 6, CorrelationId(4));
        FieldImpl* exceptions = nullptr;
        // Uses getElement() and not the member() helper, which only finds elements that are
        // already present: filling the notes needs an element to write into, and the message
        // starts without exceptions.
        ASSERT_EQ(0, message->fieldImpl()->getElement(&exceptions, Name("exceptions")));
        AdminDictionaryUtil::fillResolutionNotes(exceptions, notes);

        // Both items come from the first note; a third would mean that the unknown note had been
        // turned into an item too.
        ASSERT_EQ(2u, exceptions->numValues());
        for (std::uint32_t i = 0; i < 2; ++i) {
            EXPECT_EQ(i == 0 ? "BID" : "ASK", text(member(exceptions->childAt(i), "fieldId")));
            // The error belongs to the exception as a whole, so BID and ASK are expected to carry
            // the same three entries.
            EXPECT_EQ((std::vector<std::string>{"errorCode=9", "source=resolver",
                                                "description=gone"}),
                      reasonOf(member(exceptions->childAt(i), "reason")));
        }
        // The expected text is taken from the note's own print(), so the check doesn't depend on
        // how an empty note is spelled. The arguments have to give the same layout as the one used
        // for logging.
        std::ostringstream printed;
        unknown.print(printed, 0, -1);
        EXPECT_THAT(capture.observer().namedMessagesOf("admindictionaryutil"),
                    ::testing::ElementsAre("DEBUG Unknown resolution note format " +
                                           printed.str() + "; ignoring"));
    });
}

// The factory adds no content of its own: what it returns must match the holder's messages,
// read-only and stamped with a time received.
TEST(AdminMessagesTest, FactoryMakesTheHoldersMessagesAndListEvents)
{
    AdminMessageFactory factory(holder());
    const std::shared_ptr<MessageImpl> down = factory.createMessage(15, CorrelationId());
    ASSERT_NE(nullptr, down);
    EXPECT_EQ(Name("ServiceDown"), down->messageType());
    EXPECT_TRUE(down->fieldImpl()->isReadOnly());
    EXPECT_TRUE(down->timeReceived());
    // Unlike AdminDictionaryUtil::createMessage(), which returns an empty message for 31, the
    // factory returns null, so its callers have to check the result.
    EXPECT_EQ(nullptr, factory.createMessage(31, CorrelationId()));

    // Here 9 is an event type that the list hands back unchanged, not the message number 9 used
    // above.
    const std::shared_ptr<SimpleEventList> list = factory.createEventList(9);
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(9, list->eventType());
    // A new list holds no messages, so the first next() already returns null.
    EXPECT_EQ(nullptr, list->createMessageIterator()->next());
}

}  // namespace
}  // namespace qvlink::adminmessagesTest
