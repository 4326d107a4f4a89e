/*
 * Turns an admin message number into a message built on the admin schema, and fills the parts that
 * describe an error. A fixed table maps the number to two names, `findMessageDefinition` follows
 * those names through the dictionary, and `makeMessage` puts an unset root element over the
 * definition it finds. The create functions then write into that root through small setters that
 * pass over null elements and names the schema lacks, so an empty message takes the same path. The
 * state shared between calls is two tables of interned names, built on first use and constant
 * afterwards.
 */
#include "src/services/admindictionaryutil.h"

#include <array>
#include <cstddef>

#include "foundation/logging/log.h"
#include "include/qvlink/qvlink.h"
#include "src/common/correlationid.h"
#include "src/common/datetimeutil.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/schema/datadictionaryimpl.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"

namespace qvlink {
namespace {

// The admin message numbers 1 to 45 in order: category, message type.
constexpr const char* k_MESSAGE_TYPES[][2] = {
    {"SessionStatusEvents", "SessionStarted"},                   // 1
    {"SessionStatusEvents", "SessionTerminated"},                // 2
    {"SessionStatusEvents", "SessionStartupFailure"},            // 3
    {"RequestStatusEvents", "RequestFailure"},                   // 4
    {"SubscriptionStatusEvents", "SubscriptionTerminated"},      // 5
    {"SubscriptionStatusEvents", "SubscriptionStarted"},         // 6
    {"SubscriptionStatusEvents", "SubscriptionFailure"},         // 7
    {"AdminEvents", "SlowConsumerWarning"},                      // 8
    {"ServiceStatusEvents", "ServiceOpened"},                    // 9
    {"ServiceStatusEvents", "ServiceOpenFailure"},               // 10
    {"ServiceStatusEvents", "ServiceRegistered"},                // 11
    {"ServiceStatusEvents", "ServiceRegisterFailure"},           // 12
    {"ServiceStatusEvents", "ServiceDeregistered"},              // 13
    {"ServiceStatusEvents", "ServiceDeregisterFailure"},         // 14
    {"ServiceStatusEvents", "ServiceDown"},                      // 15
    {"ServiceStatusEvents", "ServiceUp"},                        // 16
    {"ResolutionStatusEvents", "ResolutionSuccess"},             // 17
    {"ResolutionStatusEvents", "ResolutionFailure"},             // 18
    {"TopicStatusEvents", "TopicSubscribed"},                    // 19
    {"TopicStatusEvents", "TopicUnsubscribed"},                  // 20
    {"TopicStatusEvents", "TopicRecap"},                         // 21
    {"TopicStatusEvents", "TopicActivated"},                     // 22
    {"TopicStatusEvents", "TopicDeactivated"},                   // 23
    {"AuthorizationEvents", "AuthorizationSuccess"},             // 24
    {"TokenStatusEvents", "TokenGenerationFailure"},             // 25
    {"TokenStatusEvents", "TokenGenerationSuccess"},             // 26
    {"PermissionRequestOperation", "PermissionRequest"},         // 27
    {"TopicStatusEvents", "TopicCreated"},                       // 28
    {"TopicStatusEvents", "TopicCreateFailure"},                 // 29
    {"ServiceStatusEvents", "ServiceFailoverError"},             // 30
    {"TopicStatusEvents", "TopicFailoverError"},                 // 31
    {"SessionStatusEvents", "SessionConnectionUp"},              // 32
    {"SessionStatusEvents", "SessionConnectionDown"},            // 33
    {"ServiceStatusEvents", "ServiceAvailabilityInfo"},          // 34
    {"AdminEvents", "SlowConsumerWarningCleared"},               // 35
    {"AdminEvents", "DataLoss"},                                 // 36
    {"TopicStatusEvents", "TopicDeleted"},                       // 37
    {"TopicStatusEvents", "TopicResubscribed"},                  // 38
    {"AdminEvents", "RequestTemplateAvailable"},                 // 39
    {"AdminEvents", "RequestTemplatePending"},                   // 40
    {"AdminEvents", "RequestTemplateTerminated"},                // 41
    {"SubscriptionStatusEvents", "SubscriptionStreamsActivated"},    // 42
    {"SubscriptionStatusEvents", "SubscriptionStreamsDeactivated"},  // 43
    {"SessionStatusEvents", "SessionClusterInfo"},               // 44
    {"SessionStatusEvents", "SessionClusterUpdate"},             // 45
};

constexpr std::size_t k_NUM_MESSAGE_TYPES = sizeof k_MESSAGE_TYPES / sizeof k_MESSAGE_TYPES[0];
// Adding a row without moving `k_LAST_MESSAGE_NUMBER`, or the reverse, stops the build: 45 - 1 + 1
// must equal the 45 rows. Only the count is checked, so the order of the rows has to be kept by
// hand.
static_assert(k_NUM_MESSAGE_TYPES == AdminDictionaryUtil::k_LAST_MESSAGE_NUMBER -
                                         AdminDictionaryUtil::k_FIRST_MESSAGE_NUMBER + 1);

using MessageTypeTable = std::array<AdminDictionaryUtil::MessageType, k_NUM_MESSAGE_TYPES>;

// The table as interned names, made once.
const MessageTypeTable& messageTypeTable()
{
    // A function-local static is initialised once even when several threads arrive together, and
    // the lambda lets the filled array be const from then on.
    static const MessageTypeTable table = [] {
        MessageTypeTable result;
        for (std::size_t i = 0; i < k_NUM_MESSAGE_TYPES; ++i) {
            // Row i belongs to message number i + 1, so index 14 holds ServiceDown, number 15.
            result[i] = {Name(k_MESSAGE_TYPES[i][0]), Name(k_MESSAGE_TYPES[i][1])};
        }
        return result;
    }();
    return table;
}

// The element names the messages are filled under, made once.
struct AdminNames {
    Name reason{"reason"};
    Name source{"source"};
    Name category{"category"};
    Name subcategory{"subcategory"};
    Name errorCode{"errorCode"};
    Name description{"description"};
    Name fieldId{"fieldId"};
    Name resubscriptionId{"resubscriptionId"};
};

// The names are interned at the first call and not during program start-up, so nothing depends on
// the order in which statics of different source files are initialised.
const AdminNames& names()
{
    static const AdminNames table;
    return table;
}

// True when `element`'s type defines a sub-element `name`; asking so sets
// no last-error text.
bool defines(const FieldImpl& element, Name name)
{
    // An array is refused whatever its item type defines, because named sub-elements belong to the
    // single items. An element without a type definition defines nothing.
    const SchemaTypeDefImpl* type = element.definition()->typeDefinition();
    return !element.isArray() && type && type->findElementDefinition(name);
}

// The sub-element `name` of `element`, made when absent; null (and no
// last-error text) when the type does not define it.
FieldImpl* subElement(FieldImpl* element, Name name)
{
    FieldImpl* child = nullptr;
    // The tests run left to right: null first, since callers pass on the result of a failed
    // lookup, then the schema, and `getElement` last. Only `element` itself must not be an array;
    // the child returned may be one, which is how the exceptions array is reached.
    if (!element || !defines(*element, name) || element->getElement(&child, name) != 0) {
        return nullptr;
    }
    return child;
}

// Each setter sets `name` of `element` only when the element has it.
void setText(FieldImpl* element, Name name, const char* value)
{
    // A null `value` means "not given" and leaves the element unset, whereas an empty string is
    // still passed on.
    if (element && value && defines(*element, name)) {
        element->setElementString(name, value, true);
    }
}

template <class TEXT>
void setOptionalText(FieldImpl* element, Name name, const api::Optional<TEXT>& value)
{
    // The null test has to come before `value()` is read. The schema check is left to `setText`.
    if (!value.isNull()) {
        setText(element, name, value.value().c_str());
    }
}

void setInt32(FieldImpl* element, Name name, std::int32_t value)
{
    // Zero is set like any other number, since no value stands for "absent" here.
    if (element && defines(*element, name)) {
        element->setElementInt32(name, value, true);
    }
}

void setInt64(FieldImpl* element, Name name, std::int64_t value)
{
    // Serves the codes of resolution notes, where the reason and error forms use `setInt32`;
    // fitting the number to the element's own type is left to the setter.
    if (element && defines(*element, name)) {
        element->setElementInt64(name, value, true);
    }
}

// Step 5: the resubscription id into the root, or the WARN.
void setResubscriptionId(FieldImpl* root, const std::optional<std::int32_t>& resubscriptionId)
{
    QV_LOG_SET_CATEGORY("admindictionaryutil");

    // An empty message has no root and leaves here without the WARN, since `findMessageDefinition`
    // has already logged why it is empty.
    if (!resubscriptionId || !root) {
        return;
    }
    // `setInt32` would skip a missing element in silence; the test is made here so that the loss
    // of the id is logged.
    if (!defines(*root, names().resubscriptionId)) {
        QV_LOG_WARN << "The admin schema does not contain " << "resubscriptionId";
        return;
    }
    root->setElementInt32(names().resubscriptionId, *resubscriptionId, true);
}

// Steps 1 to 4 and 6: the message with its unset root, or an empty one.
std::shared_ptr<MessageImpl> makeMessage(const std::shared_ptr<DataDictionaryImpl>& dictionary,
                                         foundation::Allocator* allocator, int number,
                                         const CorrelationId& correlationId,
                                         const std::optional<RequestGuid>& requestId)
{
    const std::shared_ptr<const SchemaFieldDefImpl> definition =
        AdminDictionaryUtil::findMessageDefinition(dictionary, number);
    // Giving back a message and not null lets the create functions dereference the result without
    // a test.
    if (!definition) {
        return createMessageImpl(requestId);
    }
    // The root keeps the dictionary, and so its definitions, alive.
    struct Holder {
        // The order of these two members matters: `root` is built from `definition.get()`, so
        // `definition` must be initialised first, and it is destroyed last, so the schema outlives
        // the element that refers to it.
        std::shared_ptr<const SchemaFieldDefImpl> definition;
        FieldImpl root;
        Holder(std::shared_ptr<const SchemaFieldDefImpl> d, bool readOnly,
               foundation::Allocator* allocator)
        : definition(std::move(d)), root(definition.get(), readOnly, allocator)
        {
        }
    };
    // One allocation holds the reference counts, the definition pointer and the element. The
    // allocator is needed again when the holder is freed, so it must outlive the messages made
    // from it. Its presence also decides the read-only flag.
    const std::shared_ptr<Holder> holder = std::allocate_shared<Holder>(
        foundation::StlAllocator<Holder>(allocator), definition, allocator != nullptr, allocator);
    // This pointer aims at the element but counts for the whole holder. The chain runs from
    // message to holder to definition to dictionary, so a message may outlive the other users of
    // the dictionary.
    std::shared_ptr<IElement> root(holder, &holder->root);

    // Read once the root is ready, so the time is that of making the message and not of the event
    // it reports.
    qvlink_TimePoint now = 0;
    qvlink_HighResolutionClock_now(&now);
    return createMessageImpl(std::move(root), correlationId, now, requestId);
}

// The message's root as the library fills it; null for an empty message.
FieldImpl* rootOf(const MessageImpl& message)
{
    // The pointer is borrowed: it may be used only while the message is held.
    return message.fieldImpl().get();
}

}  // namespace

const AdminDictionaryUtil::MessageType* AdminDictionaryUtil::messageType(int number)
{
    // The range is checked before the subtraction and the cast: number 0 would become -1, which as
    // `std::size_t` is a huge index.
    if (number < k_FIRST_MESSAGE_NUMBER || number > k_LAST_MESSAGE_NUMBER) {
        return nullptr;
    }
    // Number 1 gives index 0 and number 45 gives index 44, the last. The pointer leads into the
    // static table, so callers may keep it but must not free it.
    return &messageTypeTable()[static_cast<std::size_t>(number - k_FIRST_MESSAGE_NUMBER)];
}

std::shared_ptr<const SchemaFieldDefImpl> AdminDictionaryUtil::findMessageDefinition(
    const std::shared_ptr<DataDictionaryImpl>& dictionary, int number)
{
    QV_LOG_SET_CATEGORY("admindictionaryutil");

    // For number 15 the steps look up the type ServiceStatusEvents in the dictionary, then the
    // element ServiceDown within that type.
    const MessageType* type = messageType(number);
    if (!type) {
        QV_LOG_ERROR << "Unknown admin message type: " << number;
        return {};
    }
    // A null dictionary is treated as one without the category, so it ends in the same ERROR text.
    const std::shared_ptr<SchemaTypeDefImpl> category =
        dictionary ? dictionary->find(type->category) : std::shared_ptr<SchemaTypeDefImpl>();
    if (!category) {
        QV_LOG_ERROR << "The admin schema does not contain"
                     << " categoryName=" << type->category.view();
        return {};
    }
    // A plain pointer with no ownership. The local `category` pointer is gone after the return,
    // which is why the result is tied to the dictionary instead.
    const SchemaFieldDefImpl* definition = category->findElementDefinition(type->messageType);
    if (!definition) {
        QV_LOG_ERROR << "The admin schema does not contain"
                     << " eventName=" << type->messageType.view()
                     << " categoryName=" << type->category.view();
        return {};
    }
    // The dictionary owns the category, which owns the definition.
    return std::shared_ptr<const SchemaFieldDefImpl>(dictionary, definition);
}

std::shared_ptr<MessageImpl> AdminDictionaryUtil::createMessage(
    const std::shared_ptr<DataDictionaryImpl>& dictionary, foundation::Allocator* allocator,
    int number, const CorrelationId& correlationId, const std::optional<RequestGuid>& requestId)
{
    return makeMessage(dictionary, allocator, number, correlationId, requestId);
}

std::shared_ptr<MessageImpl> AdminDictionaryUtil::createMessage(
    const std::shared_ptr<DataDictionaryImpl>& dictionary, foundation::Allocator* allocator,
    int number, const CorrelationId& correlationId,
    const std::optional<std::int32_t>& resubscriptionId,
    const std::optional<RequestGuid>& requestId)
{
    std::shared_ptr<MessageImpl> message =
        makeMessage(dictionary, allocator, number, correlationId, requestId);
    setResubscriptionId(rootOf(*message), resubscriptionId);
    return message;
}

std::shared_ptr<MessageImpl> AdminDictionaryUtil::createMessageWithReason(
    const std::shared_ptr<DataDictionaryImpl>& dictionary, foundation::Allocator* allocator,
    int number, const char* source, const char* category, const char* subcategory,
    std::int32_t errorCode, const char* description, const CorrelationId& correlationId,
    const std::optional<std::int32_t>& resubscriptionId,
    const std::optional<RequestGuid>& requestId)
{
    std::shared_ptr<MessageImpl> message =
        makeMessage(dictionary, allocator, number, correlationId, requestId);
    // Null for an empty message; `subElement` and `setResubscriptionId` both accept that, so no
    // early return is needed.
    FieldImpl* root = rootOf(*message);
    if (FieldImpl* reason = subElement(root, names().reason)) {
        fillReason(reason, source, category, subcategory, errorCode, description);
    }
    setResubscriptionId(root, resubscriptionId);
    return message;
}

std::shared_ptr<MessageImpl> AdminDictionaryUtil::createMessageFromError(
    const std::shared_ptr<DataDictionaryImpl>& dictionary, foundation::Allocator* allocator,
    int number, const api::protocol::ResultCode& error, const CorrelationId& correlationId,
    const char* elementName, const std::optional<std::int32_t>& resubscriptionId,
    const std::optional<RequestGuid>& requestId)
{
    std::shared_ptr<MessageImpl> message =
        makeMessage(dictionary, allocator, number, correlationId, requestId);
    FieldImpl* root = rootOf(*message);
    if (FieldImpl* reason = subElement(root, names().reason)) {
        // The result is set unconditionally, while the four texts are optional in the record and
        // leave their elements unset when absent.
        setInt32(reason, names().errorCode, error.result().toBaseValue());
        setOptionalText(reason, names().description, error.resultText());
        setOptionalText(reason, names().category, error.category());
        setOptionalText(reason, names().source, error.sourceId());
        setOptionalText(reason, names().subcategory, error.subcategory());
    }
    // Independent of the reason above: a message type without "reason" can still receive its field
    // exceptions.
    if (root && !error.exceptions().empty() && elementName) {
        // Looked up by text: a text never interned names no element.
        const std::pair<bool, Name> name = NameTable::instance().find(elementName);
        // An unknown text stops at `name.first`; a known name that this message type does not
        // define ends as null inside `subElement`. Both leave the exceptions out without a log
        // entry.
        if (FieldImpl* exceptions = name.first ? subElement(root, name.second) : nullptr) {
            fillFieldExceptions(exceptions, error);
        }
    }
    setResubscriptionId(root, resubscriptionId);
    return message;
}

// `setText` skips null, which is how a caller leaves out the subcategory or the description; a
// null source or category is skipped in the same way. The error code is set whatever its value.
void AdminDictionaryUtil::fillReason(FieldImpl* reason, const char* source, const char* category,
                                     const char* subcategory, std::int32_t errorCode,
                                     const char* description)
{
    setText(reason, names().source, source);
    setText(reason, names().category, category);
    setInt32(reason, names().errorCode, errorCode);
    setText(reason, names().subcategory, subcategory);
    setText(reason, names().description, description);
}

void AdminDictionaryUtil::fillFieldExceptions(FieldImpl* array,
                                              const api::protocol::ResultCode& error)
{
    for (const api::protocol::SubscriptionException& exception : error.exceptions()) {
        FieldImpl* item = nullptr;
        // A refused append ends the whole fill, because `item` cannot be used then. The items
        // already appended stay in the array.
        if (array->appendElement(&item) != 0) {
            return;
        }
        setOptionalText(item, names().fieldId, exception.field());
        // May be null when the item type has no usable "reason"; the setters below accept that,
        // and the item then keeps just its field id.
        FieldImpl* reason = subElement(item, names().reason);
        const api::protocol::ErrorInfo& info = exception.errorInfo();
        setText(reason, names().source, info.source().c_str());
        setInt32(reason, names().errorCode, info.code());
        setText(reason, names().category, info.category().c_str());
        setOptionalText(reason, names().subcategory, info.subcategory());
        setText(reason, names().description, info.errorMessage().c_str());
    }
}

// A note with one error and the fields A and B gives two items, one per field, each with its own
// copy of the same error values. A note with an empty field list adds no item.
void AdminDictionaryUtil::fillResolutionNotes(
    FieldImpl* array, const api::List<api::protocol::ResolutionNote>& notes)
{
    QV_LOG_SET_CATEGORY("admindictionaryutil");

    for (const api::protocol::ResolutionNote& note : notes) {
        // Tested before `fieldException()` is read. An unknown form skips just this note, and the
        // later ones are still handled.
        if (!note.isFieldExceptionValue()) {
            QV_LOG_DEBUG << [&note] {
                std::string text("Unknown resolution note format ");
                appendText(&text, note);
                return text + "; ignoring";
            }();
            continue;
        }
        const api::protocol::ResolutionFieldException& exception = note.fieldException();
        const api::protocol::Error& noteError = exception.error();
        for (const api::String& field : exception.fieldList()) {
            FieldImpl* item = nullptr;
            // Unlike an unknown note, a refused append gives up the remaining fields and notes
            // too.
            if (array->appendElement(&item) != 0) {
                return;
            }
            setText(item, names().fieldId, field.c_str());
            FieldImpl* reason = subElement(item, names().reason);
            setInt64(reason, names().errorCode, noteError.code());
            setOptionalText(reason, names().source, noteError.sourceId());
            setOptionalText(reason, names().category, noteError.category());
            setOptionalText(reason, names().subcategory, noteError.subcategory());
            setOptionalText(reason, names().description, noteError.message());
        }
    }
}

// Needed beside the template because an integer has no `print`. Integers of other widths would
// match the template better than this overload and fail to compile, so convert them to
// `std::int32_t` first.
void AdminDictionaryUtil::appendText(std::string* text, std::int32_t value)
{
    text->append(std::to_string(value));
}

}  // namespace qvlink
