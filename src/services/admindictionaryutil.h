#ifndef SRC_SERVICES_ADMINDICTIONARYUTIL_H
#define SRC_SERVICES_ADMINDICTIONARYUTIL_H

// `AdminDictionaryUtil`: the admin messages by number. Each of the 45
// admin message numbers names a category (a choice type of the admin
// schema) and a message type (one alternative of that choice, an element
// whose type is the sequence type of the same name). The utility keeps no
// state and may run on any thread; it logs under "admindictionaryutil".
//
// Building a message by number starts by finding its definition:
//   1. the number must be 1 to 45, else ERROR
//      "Unknown admin message type: <number>";
//   2. the category must be a type of the admin dictionary, else ERROR
//      "The admin schema does not contain categoryName=<category>";
//   3. the message type must be an element of the category, else ERROR
//      "The admin schema does not contain eventName=<type> categoryName=<category>".
// Each failure yields no definition (the caller then makes an empty
// message). Number 31 (TopicFailoverError) always fails at step 3: the
// embedded admin schema has no such alternative.
//
// Making the message (`createMessage`):
//   4. the root element: a `FieldImpl` over the definition, made from the
//      given allocator, with nothing set; it is read-only (to the C
//      functions: the library's own setters still write it) whenever an
//      allocator is given, as it always is through a holder;
//   5. a resubscription id, when given, goes into "resubscriptionId" when
//      the message type has that element; otherwise WARN
//      "The admin schema does not contain resubscriptionId" and the message
//      goes without it;
//   6. the `MessageImpl` (from the process-wide message pool) carries the
//      root, the correlation id, the time received (the high-resolution
//      clock read through `qvlink_HighResolutionClock_now`) and the request
//      identifier when given.
// When steps 1 to 3 find no definition the result is an empty message: no
// root element, only the request identifier.
//
// The reason form fills the message's "reason" element from a source, a
// category, an optional subcategory, an error code and an optional
// description; the error-record form from a platform result record
// (`api::protocol::ResultCode`: its result, and its text, source, category
// and subcategory where present) and, into the array element named by the
// caller, its field exceptions. Sub-elements that the admin schema lacks
// are skipped, so a message whose "reason" is no record (SubscriptionStarted)
// or that has none gets no reason; an empty message gets nothing. Values are
// set with the element's type conversions; a refused one is left unset.

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "foundation/memory/allocator.h"
#include "groups/api/messages/protocol.h"
#include "src/common/correlationid.h"
#include "src/common/name.h"
#include "src/common/requestguid.h"

namespace qvlink {

class DataDictionaryImpl;
class FieldImpl;
class MessageImpl;
class SchemaFieldDefImpl;

class AdminDictionaryUtil {
  public:
    // The lowest and highest admin message numbers.
    static constexpr int k_FIRST_MESSAGE_NUMBER = 1;
    static constexpr int k_LAST_MESSAGE_NUMBER = 45;

    // The category and message type of one admin message number, as
    // interned names.
    struct MessageType {
        Name category;
        Name messageType;
    };

    // The category and message type of `number`; null outside 1 to 45
    // (nothing is logged).
    static const MessageType* messageType(int number);

    // Steps 1 to 3 above over `dictionary` (the admin service's): the
    // definition of the message type's element within its category, or
    // empty after logging the step's ERROR text. The pointer shares the
    // ownership of `dictionary`, which holds the category, the message
    // type and every type they refer to, so the definition stays valid
    // while the pointer lives. A null dictionary finds no category.
    static std::shared_ptr<const SchemaFieldDefImpl> findMessageDefinition(
        const std::shared_ptr<DataDictionaryImpl>& dictionary, int number);

    // Admin message `number` (steps 1 to 6) over the admin `dictionary`,
    // its root element from `allocator`; never null (an empty message when
    // the number or the schema fails).
    static std::shared_ptr<MessageImpl> createMessage(
        const std::shared_ptr<DataDictionaryImpl>& dictionary, foundation::Allocator* allocator,
        int number, const CorrelationId& correlationId,
        const std::optional<RequestGuid>& requestId = std::nullopt);
    static std::shared_ptr<MessageImpl> createMessage(
        const std::shared_ptr<DataDictionaryImpl>& dictionary, foundation::Allocator* allocator,
        int number, const CorrelationId& correlationId,
        const std::optional<std::int32_t>& resubscriptionId,
        const std::optional<RequestGuid>& requestId);

    // The reason form: the message, its "reason" filled by `fillReason`
    // (`subcategory` and `description` may be null), then the
    // resubscription id.
    static std::shared_ptr<MessageImpl> createMessageWithReason(
        const std::shared_ptr<DataDictionaryImpl>& dictionary, foundation::Allocator* allocator,
        int number, const char* source, const char* category, const char* subcategory,
        std::int32_t errorCode, const char* description, const CorrelationId& correlationId,
        const std::optional<std::int32_t>& resubscriptionId = std::nullopt,
        const std::optional<RequestGuid>& requestId = std::nullopt);

    // The error-record form: the message, its "reason" from `error`, the
    // field exceptions of `error` into the element named `elementName`
    // (looked up by text; null fills none), then the resubscription id.
    static std::shared_ptr<MessageImpl> createMessageFromError(
        const std::shared_ptr<DataDictionaryImpl>& dictionary, foundation::Allocator* allocator,
        int number, const api::protocol::ResultCode& error, const CorrelationId& correlationId,
        const char* elementName, const std::optional<std::int32_t>& resubscriptionId = std::nullopt,
        const std::optional<RequestGuid>& requestId = std::nullopt);

    // Sets "source", "category" and "errorCode" of `reason`, then
    // "subcategory" and "description" when given (not null), each only when
    // the element has it. `reason` must not be null.
    static void fillReason(FieldImpl* reason, const char* source, const char* category,
                           const char* subcategory, std::int32_t errorCode,
                           const char* description);

    // Appends to `array` (an array of SubscriptionException items) one item
    // per field exception of `error`: "fieldId" when the exception names a
    // field, and in the item's "reason" "source", "errorCode", "category",
    // "subcategory" (when present) and "description".
    static void fillFieldExceptions(FieldImpl* array, const api::protocol::ResultCode& error);

    // Appends to `array` one item per field id of each note of the first
    // form (a field exception): "fieldId", and in "reason" "errorCode" (the
    // note's code) and "source", "category", "subcategory" and
    // "description" when present. A note of any other form logs at DEBUG
    // "Unknown resolution note format <the note on one line>; ignoring".
    static void fillResolutionNotes(FieldImpl* array,
                                    const api::List<api::protocol::ResolutionNote>& notes);

    // Append the one-line print of `record`, or `value` in decimal, to
    // `*text`.
    template <class RECORD>
    static void appendText(std::string* text, const RECORD& record);
    static void appendText(std::string* text, std::int32_t value);
};

template <class RECORD>
void AdminDictionaryUtil::appendText(std::string* text, const RECORD& record)
{
    std::ostringstream stream;
    record.print(stream, 0, -1);
    text->append(stream.str());
}

}  // namespace qvlink

#endif
