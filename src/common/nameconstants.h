/*
 * Drives the declaration and the definition of the name constants from one set of lists: the
 * header expands each list into extern declarations, and nameconstants.cpp expands the same lists
 * into definitions that intern the texts, so an identifier and its text are paired in one place.
 * For that reason the lists stay defined after the header ends, while the declaring macro is
 * undefined again. Plain reason and option texts stand beside the names as character arrays and
 * take no part in the interning. Comparing a name with a constant is one pointer comparison,
 * whereas the arrays have to be compared by content.
 */
#ifndef SRC_COMMON_NAMECONSTANTS_H
#define SRC_COMMON_NAMECONSTANTS_H

// The library's process-wide constants: the interned names its components
// compare message types, event types and elements against, the texts of
// the reasons they report, and the field-decoding switch.
//
// Every name is interned while the process starts, before the program's
// entry, so that a name the library will compare against can be found
// (`qvlink_Name_findName`) before any session exists. Equal texts of two
// owners are one record. Names are for use after start-up: another unit's
// start-up code must not read them.
//
// The texts are compile-time constants, so they are usable at any time.

#include "src/common/name.h"

// Each list: X(identifier, text).

// The admin service's event types, message types and reason elements.
#define QVLINK_ADMIN_NAMES(X)                                                                  \
    X(k_ADMIN_EVENTS, "AdminEvents")                                                           \
    X(k_AUTHORIZATION_EVENTS, "AuthorizationEvents")                                           \
    X(k_REQUEST_STATUS_EVENTS, "RequestStatusEvents")                                          \
    X(k_RESOLUTION_STATUS_EVENTS, "ResolutionStatusEvents")                                    \
    X(k_SERVICE_STATUS_EVENTS, "ServiceStatusEvents")                                          \
    X(k_SESSION_STATUS_EVENTS, "SessionStatusEvents")                                          \
    X(k_SUBSCRIPTION_STATUS_EVENTS, "SubscriptionStatusEvents")                                \
    X(k_TOKEN_STATUS_EVENTS, "TokenStatusEvents")                                              \
    X(k_TOPIC_STATUS_EVENTS, "TopicStatusEvents")                                              \
    X(k_AUTHORIZATION_SUCCESS, "AuthorizationSuccess")                                         \
    X(k_DATA_LOSS, "DataLoss")                                                                 \
    X(k_PERMISSION_REQUEST, "PermissionRequest")                                               \
    X(k_REQUEST_FAILURE, "RequestFailure")                                                     \
    X(k_REQUEST_TEMPLATE_AVAILABLE, "RequestTemplateAvailable")                                \
    X(k_REQUEST_TEMPLATE_PENDING, "RequestTemplatePending")                                    \
    X(k_REQUEST_TEMPLATE_TERMINATED, "RequestTemplateTerminated")                              \
    X(k_RESOLUTION_FAILURE, "ResolutionFailure")                                               \
    X(k_RESOLUTION_SUCCESS, "ResolutionSuccess")                                               \
    X(k_SERVICE_AVAILABILITY_INFO, "ServiceAvailabilityInfo")                                  \
    X(k_SERVICE_DEREGISTER_FAILURE, "ServiceDeregisterFailure")                                \
    X(k_SERVICE_DEREGISTERED, "ServiceDeregistered")                                           \
    X(k_SERVICE_DOWN, "ServiceDown")                                                           \
    X(k_SERVICE_FAILOVER_ERROR, "ServiceFailoverError")                                        \
    X(k_SERVICE_OPENED, "ServiceOpened")                                                       \
    X(k_SERVICE_OPEN_FAILURE, "ServiceOpenFailure")                                            \
    X(k_SERVICE_REGISTER_FAILURE, "ServiceRegisterFailure")                                    \
    X(k_SERVICE_REGISTERED, "ServiceRegistered")                                               \
    X(k_SERVICE_UP, "ServiceUp")                                                               \
    X(k_SESSION_CLUSTER_INFO, "SessionClusterInfo")                                            \
    X(k_SESSION_CLUSTER_UPDATE, "SessionClusterUpdate")                                        \
    X(k_SESSION_CONNECTION_DOWN, "SessionConnectionDown")                                      \
    X(k_SESSION_CONNECTION_UP, "SessionConnectionUp")                                          \
    X(k_SESSION_STARTED, "SessionStarted")                                                     \
    X(k_SESSION_STARTUP_FAILURE, "SessionStartupFailure")                                      \
    X(k_SESSION_TERMINATED, "SessionTerminated")                                               \
    X(k_SLOW_CONSUMER_WARNING, "SlowConsumerWarning")                                          \
    X(k_SLOW_CONSUMER_WARNING_CLEARED, "SlowConsumerWarningCleared")                           \
    X(k_SUBSCRIPTION_FAILURE, "SubscriptionFailure")                                           \
    X(k_SUBSCRIPTION_STARTED, "SubscriptionStarted")                                           \
    X(k_SUBSCRIPTION_STREAMS_ACTIVATED, "SubscriptionStreamsActivated")                        \
    X(k_SUBSCRIPTION_STREAMS_DEACTIVATED, "SubscriptionStreamsDeactivated")                    \
    X(k_SUBSCRIPTION_TERMINATED, "SubscriptionTerminated")                                     \
    X(k_TOKEN_GENERATION_FAILURE, "TokenGenerationFailure")                                    \
    X(k_TOKEN_GENERATION_SUCCESS, "TokenGenerationSuccess")                                    \
    X(k_TOPIC_ACTIVATED, "TopicActivated")                                                     \
    X(k_TOPIC_CREATE_FAILURE, "TopicCreateFailure")                                            \
    X(k_TOPIC_CREATED, "TopicCreated")                                                         \
    X(k_TOPIC_DEACTIVATED, "TopicDeactivated")                                                 \
    X(k_TOPIC_DELETED, "TopicDeleted")                                                         \
    X(k_TOPIC_FAILOVER_ERROR, "TopicFailoverError")                                            \
    X(k_TOPIC_RECAP, "TopicRecap")                                                             \
    X(k_TOPIC_RESUBSCRIBED, "TopicResubscribed")                                               \
    X(k_TOPIC_SUBSCRIBED, "TopicSubscribed")                                                   \
    X(k_TOPIC_UNSUBSCRIBED, "TopicUnsubscribed")                                               \
    X(k_CATEGORY, "category")                                                                  \
    X(k_DESCRIPTION, "description")                                                            \
    X(k_ERROR_CODE, "errorCode")                                                               \
    X(k_FIELD_ID, "fieldId")                                                                   \
    X(k_REASON, "reason")                                                                      \
    X(k_RESUBSCRIPTION_ID, "resubscriptionId")                                                 \
    X(k_SOURCE, "source")                                                                      \
    X(k_SUBCATEGORY, "subcategory")                                                            \
    X(k_PERMISSION_REQUEST_OPERATION, "PermissionRequestOperation")

// The elements of a failure's reason, as the session core and authorization
// read them.
#define QVLINK_REASON_ELEMENT_NAMES(X)                                                         \
    X(k_CATEGORY, "category")                                                                  \
    X(k_CODE, "code")                                                                          \
    X(k_MESSAGE, "message")                                                                    \
    X(k_REASON, "reason")                                                                      \
    X(k_SOURCE, "source")                                                                      \
    X(k_SUBCATEGORY, "subcategory")

// The session core's authorization failure and its reason elements.
#define QVLINK_SESSION_NAMES(X)                                                                \
    X(k_AUTHORIZATION_FAILURE, "AuthorizationFailure")                                         \
    QVLINK_REASON_ELEMENT_NAMES(X)

// The writable response events.
#define QVLINK_WRITABLE_EVENT_NAMES(X)                                                         \
    X(k_PERMISSION_REQUEST_OPERATION, "PermissionRequestOperation")                            \
    X(k_PERMISSION_RESPONSE, "PermissionResponse")

// Authorization, identities and tokens.
#define QVLINK_AUTHORIZATION_NAMES(X)                                                          \
    X(k_AUTHORIZATION_FAILURE, "AuthorizationFailure")                                         \
    X(k_AUTHORIZATION_REVOKED, "AuthorizationRevoked")                                         \
    X(k_APP_NAME, "appName")                                                                   \
    X(k_AUTH_ID, "authId")                                                                     \
    X(k_KADEX_ID, "kadexId")                                                                   \
    X(k_IP_ADDRESS, "ipAddress")                                                               \
    X(k_REQUIRE_ASID_EQUIVALENCE, "requireAsidEquivalence")                                    \
    X(k_TOKEN, "token")                                                                        \
    X(k_UUID, "uuid")                                                                          \
    QVLINK_REASON_ELEMENT_NAMES(X)

// The cluster-update topic of platform routing.
#define QVLINK_CLUSTER_NAMES(X)                                                                \
    X(k_CLUSTER_INFO, "ClusterInfo")                                                           \
    X(k_CLUSTER_UPDATE, "ClusterUpdate")                                                       \
    X(k_SUBSCRIPTION_FAILURE, "SubscriptionFailure")                                           \
    X(k_SUBSCRIPTION_TERMINATED, "SubscriptionTerminated")                                     \
    X(k_ADDRESS, "address")                                                                    \
    X(k_ENDPOINTS, "endpoints")                                                                \
    X(k_ENDPOINTS_ADDED, "endpointsAdded")                                                     \
    X(k_ENDPOINTS_REMOVED, "endpointsRemoved")                                                 \
    X(k_ID, "id")                                                                              \
    X(k_INSTANCES, "instances")                                                                \
    X(k_INSTANCES_ADDED, "instancesAdded")                                                     \
    X(k_INSTANCES_REMOVED, "instancesRemoved")                                                 \
    X(k_IPADDRESS, "ipaddress")                                                                \
    X(k_NAME, "name")                                                                          \
    X(k_PORT, "port")

// The provider session's topic messages.
#define QVLINK_PROVIDER_NAMES(X)                                                               \
    X(k_TOPIC_SUBSCRIBED, "TopicSubscribed")                                                   \
    X(k_TOPIC_UNSUBSCRIBED, "TopicUnsubscribed")

// Only the identifier is used here; the text serves the defining macro in nameconstants.cpp.
// X(k_PORT, "port") becomes extern const Name k_PORT; at this point. The extern is essential: a
// const object at namespace scope has internal linkage by default, and the definitions are visible
// to other units only because this declaration comes before them. Until its definition has run, a
// constant is zero-initialized and equals the "no name" value, which is what start-up code in
// another unit could see.
#define QVLINK_DECLARE_NAME_CONSTANT(IDENTIFIER, TEXT) extern const Name IDENTIFIER;

namespace qvlink {

namespace AdminNames {
// A new list entry yields both the declaration here and the interned record, with no other edit.
// The same identifier may stand in several lists, because each list expands inside its own
// namespace, but twice within one list it would define one constant twice in nameconstants.cpp and
// fail to compile there.
QVLINK_ADMIN_NAMES(QVLINK_DECLARE_NAME_CONSTANT)
}
namespace SessionNames {
// The list hands its X on to QVLINK_REASON_ELEMENT_NAMES, so this expansion declares one name of
// its own and the six reason elements, seven in all. The elements are not those of AdminNames
// throughout: here there are "code" and "message", there "errorCode" and "description".
QVLINK_SESSION_NAMES(QVLINK_DECLARE_NAME_CONSTANT)
}
namespace WritableEventNames {
// k_PERMISSION_REQUEST_OPERATION is declared in AdminNames too, with the same text. Both constants
// hold the same record address, so a name with that text matches either of them.
QVLINK_WRITABLE_EVENT_NAMES(QVLINK_DECLARE_NAME_CONSTANT)
}
namespace AuthorizationNames {
// Nine names of its own and the six shared reason elements, fifteen in all. An entry added to the
// shared reason list appears here and in SessionNames at once, so its identifier must still be
// free in both lists.
QVLINK_AUTHORIZATION_NAMES(QVLINK_DECLARE_NAME_CONSTANT)
}
namespace ClusterNames {
// Texts are distinct when their case differs: k_IPADDRESS is "ipaddress" while
// AuthorizationNames::k_IP_ADDRESS is "ipAddress", so the two are separate records and do not
// compare equal. Using one where the other is meant compiles and simply fails to match.
QVLINK_CLUSTER_NAMES(QVLINK_DECLARE_NAME_CONSTANT)
}
namespace ProviderNames {
// Both identifiers also stand in AdminNames and lead to the same records. Code that opens both
// namespaces with using directives still cannot write k_TOPIC_SUBSCRIBED unqualified, because the
// compiler sees two different objects.
QVLINK_PROVIDER_NAMES(QVLINK_DECLARE_NAME_CONSTANT)
}

// Reason categories, subcategories and sources shared by many components.
namespace SharedStrings {
// Being inline, each array is one object shared by the units that include the header, and being
// constexpr it needs no start-up code, unlike the names above. The array type includes the
// terminator: sizeof k_UNCLASSIFIED is 13 for 12 characters, so a view built from sizeof must
// leave out the last byte. Applying == to an array and a character pointer compares addresses, not
// texts.
inline constexpr char k_UNCLASSIFIED[] = "UNCLASSIFIED";
// Lower case, unlike the upper-case texts around it; a case-sensitive comparison with "LOCAL"
// fails.
inline constexpr char k_LOCAL[] = "local";
inline constexpr char k_CANCELLED[] = "CANCELLED";
inline constexpr char k_IO_ERROR[] = "IO_ERROR";
inline constexpr char k_NOT_AUTHORIZED[] = "NOT_AUTHORIZED";
inline constexpr char k_BAD_ARGS[] = "BAD_ARGS";
inline constexpr char k_SEND_FAILURE[] = "SEND_FAILURE";
inline constexpr char k_TIMEOUT[] = "TIMEOUT";
// A different text from k_NOT_AUTHORIZED, so code that looks for one of them does not match the
// other.
inline constexpr char k_NO_AUTH[] = "NO_AUTH";
// The text cannot be derived from the identifier: it is "N/A", with the slash.
inline constexpr char k_NOT_APPLICABLE[] = "N/A";
inline constexpr char k_SESSION[] = "Session";
}  // namespace SharedStrings

namespace SessionStrings {
inline constexpr char k_CLUSTER_INSTANCE_ID[] = "CLUSTER_INSTANCE_ID";
// The "API::" prefix is part of the text and not a C++ scope, so a comparison has to cover all 13
// characters.
inline constexpr char k_SNAPSHOT_OPTION[] = "API::SNAPSHOT";
// Carries the same "API::" prefix as the snapshot option, followed by a shortened word that
// differs from the identifier.
inline constexpr char k_NO_BANDWIDTH_SAVE_OPTION[] = "API::NOBWSV";
inline constexpr char k_SESSION_EVENT_MANAGER[] = "SessionEventManager";
}  // namespace SessionStrings

namespace AuthorizationStrings {
// The Strings namespaces hold character arrays and the Names namespaces hold interned Name
// objects. This text therefore gets no record from its declaration, and qvlink_Name_findName does
// not find it on that account.
inline constexpr char k_AUTHORIZATION_MANAGER[] = "AuthorizationManager";
}

namespace MetadataStrings {
inline constexpr char k_METADATA_MANAGER[] = "MetadataManager";
}

// Reason descriptions of subscription management.
namespace SubscriptionStrings {
// These are sentences with spaces and without a final full stop, so code that joins them to other
// text has to add its own punctuation.
inline constexpr char k_SUBSCRIPTION_FAILOVER[] = "Subscription failover";
inline constexpr char k_BACKEND_REQUESTED_RERESOLUTION[] = "Backend requested reresolution";
inline constexpr char k_BACKEND_REQUESTED_REROUTE[] = "Backend requested reroute";
inline constexpr char k_SUBSCRIBER_MADE_RESUBSCRIPTION[] = "Subscriber made a resubscription";
inline constexpr char k_SUBSCRIBER_MADE_SUBSCRIPTION[] = "Subscriber made a subscription";
// Not to be confused with k_SUBSCRIPTION_TERMINATED in AdminNames and ClusterNames, which is a
// Name with the text "SubscriptionTerminated". This one is an array with a space in its text, so
// the namespace decides both type and value.
inline constexpr char k_SUBSCRIPTION_TERMINATED[] = "Subscription terminated";
}  // namespace SubscriptionStrings

// Reason descriptions of the provider session's topic events and topic
// terminations.
namespace ProviderStrings {
// The array's size is taken from the literal, so the wording can change without a length to keep
// in step.
inline constexpr char k_CONNECTION_DOWN[] =
    "Connection on which the topic is available has gone down";
inline constexpr char k_SERVICE_DEREGISTERED[] = "Service that has been deregistered by publisher";
inline constexpr char k_RESUBSCRIPTION_RECEIVED[] =
    "Received resubscription request for the topic from subscriber";
// Differs from the resubscription text in more than one word: this one says "the same topic", that
// one "the topic".
inline constexpr char k_SUBSCRIPTION_RECEIVED[] =
    "Received subscription request for the same topic from subscriber";
inline constexpr char k_UNSUBSCRIPTION_RECEIVED[] =
    "Received unsubscription request for the topic from subscriber";
inline constexpr char k_TOPIC_DELETED[] = "Topic has been deleted by publisher";
// Separate from k_SERVICE_DEREGISTERED, whose text does not mention a topic; the two are not
// interchangeable in a comparison.
inline constexpr char k_SERVICE_OF_TOPIC_DEREGISTERED[] =
    "Service of the topic has been deregistered by publisher";
inline constexpr char k_TOPIC_TERMINATED[] = "Topic has been terminated by publisher";
}  // namespace ProviderStrings

// Holds the switch behind a function instead of a constant, so start-up code of another unit may
// call it: the value is a function-local static, computed by whichever call comes first and kept
// from then on. A constant in nameconstants.cpp makes that call during start-up at the latest, so
// changing the variable afterwards has no effect. The match is exact: "1" gives true, while an
// unset variable, an empty one, "01" and "true" all give false.
struct StartupValues {
    // True exactly when the environment variable QVLINK_FORCE_FIELDIMPL is
    // the text "1": subscription data is then decoded into field elements
    // instead of lazy views. Read once, while the process starts.
    static bool forceFieldImpl();
};

// Called by the name table when it is built, so that every binary that
// uses names also links the unit that interns these constants at start-up.
void linkNameConstants();

}  // namespace qvlink

#undef QVLINK_DECLARE_NAME_CONSTANT

#endif
