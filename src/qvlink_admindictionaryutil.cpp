/*
 * Turns an admin message number into the schema definition from which such a message can be built.
 * A constant table of name pairs, ordered by number, is converted on first use into interned
 * names, and messageType indexes that converted table. findMessageDefinition takes the pair from
 * messageType, looks up the category in the caller's dictionary and then the message type within
 * that category, stopping at the first lookup that fails. The converted table is the only state
 * kept between calls, and it is not changed after it is built.
 */
#include "src/qvlink_admindictionaryutil.h"

#include <array>
#include <cstddef>

#include "foundation/logging/log.h"
#include "src/qvlink_datadictionaryimpl.h"
#include "src/qvlink_schemafielddefimpl.h"
#include "src/qvlink_schematypedefimpl.h"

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

// The row count comes from the table itself, and the assertion ties it to the public range: 45 - 1
// + 1 = 45 rows. Adding a row without raising k_LAST_MESSAGE_NUMBER, or the reverse, stops the
// build. The assertion checks only the count, so two swapped rows would still compile and give
// both numbers the wrong names; a new message belongs at the end.
constexpr std::size_t k_NUM_MESSAGE_TYPES = sizeof k_MESSAGE_TYPES / sizeof k_MESSAGE_TYPES[0];
static_assert(k_NUM_MESSAGE_TYPES == AdminDictionaryUtil::k_LAST_MESSAGE_NUMBER -
                                         AdminDictionaryUtil::k_FIRST_MESSAGE_NUMBER + 1);

using MessageTypeTable = std::array<AdminDictionaryUtil::MessageType, k_NUM_MESSAGE_TYPES>;

// The table as interned names, made once.
const MessageTypeTable& messageTypeTable()
{
    // A function-local static is initialised by the first caller while concurrent callers wait, so
    // no lock is needed here. Names are therefore interned at first use rather than during program
    // start-up.
    static const MessageTypeTable table = [] {
        MessageTypeTable result;
        for (std::size_t i = 0; i < k_NUM_MESSAGE_TYPES; ++i) {
            // Row i describes message number i + 1, and the order is carried over unchanged;
            // messageType relies on this when it subtracts the first number.
            result[i] = {Name(k_MESSAGE_TYPES[i][0]), Name(k_MESSAGE_TYPES[i][1])};
        }
        return result;
    }();
    return table;
}

}  // namespace

// The returned pointer refers to an element of the static table, so callers don't own it and may
// keep it without copying the names.
const AdminDictionaryUtil::MessageType* AdminDictionaryUtil::messageType(int number)
{
    // The range check has to come before the subtraction below: number 0 would give -1, which
    // becomes a huge index once cast to std::size_t.
    if (number < k_FIRST_MESSAGE_NUMBER || number > k_LAST_MESSAGE_NUMBER) {
        return nullptr;
    }
    // Number 17 gives index 16, the row of ResolutionSuccess; numbers 1 and 45 give the first and
    // last rows, 0 and 44.
    return &messageTypeTable()[static_cast<std::size_t>(number - k_FIRST_MESSAGE_NUMBER)];
}

std::shared_ptr<const SchemaFieldDefImpl> AdminDictionaryUtil::findMessageDefinition(
    const std::shared_ptr<DataDictionaryImpl>& dictionary, int number)
{
    QV_LOG_SET_CATEGORY("admindictionaryutil");

    const MessageType* type = messageType(number);
    // Both names are read through this pointer further down, so an unknown number has to leave
    // here.
    if (!type) {
        QV_LOG_ERROR << "Unknown admin message type: " << number;
        return {};
    }
    // A null dictionary gives an empty category, so it is logged and returned just as a category
    // missing from the schema is.
    const std::shared_ptr<SchemaTypeDefImpl> category =
        dictionary ? dictionary->find(type->category) : std::shared_ptr<SchemaTypeDefImpl>();
    if (!category) {
        QV_LOG_ERROR << "The admin schema does not contain"
                     << " categoryName=" << type->category.view();
        return {};
    }
    // This is a borrowed pointer into the category, with no ownership of its own. The return at
    // the end pairs it with the dictionary's reference count, so the caller's pointer keeps the
    // whole dictionary alive rather than the definition alone.
    const SchemaFieldDefImpl* definition = category->findElementDefinition(type->messageType);
    if (!definition) {
        // The category was found by this point, so the text names both halves of the pair to tell
        // this failure from the one above.
        QV_LOG_ERROR << "The admin schema does not contain"
                     << " eventName=" << type->messageType.view()
                     << " categoryName=" << type->category.view();
        return {};
    }
    // The dictionary owns the category, which owns the definition.
    return std::shared_ptr<const SchemaFieldDefImpl>(dictionary, definition);
}

}  // namespace qvlink
