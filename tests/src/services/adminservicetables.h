/*
 * Holds the expected admin schema as constant arrays and turns it into text that can be compared
 * line by line. Events are rendered one at a time by eventLine, while the sequence types come from
 * two arrays that sequenceTypeLines joins without repeats and sortedSequenceTypeLines puts in a
 * fixed order. Events, categories and messages refer to one another by name alone, so a renamed
 * type has to be changed in each table and element list that mentions it. The tables are never
 * modified, and no call has to come before another.
 */
#ifndef TESTS_SRC_ADMINSERVICETABLES_H
#define TESTS_SRC_ADMINSERVICETABLES_H

// The admin service as its tables describe it: the 49 event definitions
// with ids and properties, the 10 categories with their alternatives, the
// 45 admin message numbers with category, message type and elements, and
// the other sequence types of the admin schema. Elements are written
// "name:type:occurs" ("name/alternate:type:occurs" with an alternate
// name), separated by commas; occurs is once, optional (0..1), list
// (0..unbounded) or more (1..unbounded).

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace qvlink::adminservicetables {

// Holds plain values and pointers to string literals, so an entry can be copied freely and its
// texts stay valid for the whole run. `properties` must be an empty string, not null, when an
// event has none, since eventLine appends it without a test.
struct EventDefinition {
    const char* name;  // also its event type
    // The events with a categoryMapping property have the ids 1 to 6; those without properties run
    // from 101 to 143 without a gap.
    int id;
    const char* properties;  // " name=value" each, in order
};

// `inline` gives the array one definition that all including sources share. Not every name in the
// other tables has an event here: ServiceClosed, ServiceDeregisterFailure and ServiceFailoverError
// occur as category alternatives, and TopicFailoverError has a message number. A lookup by name
// must therefore allow for no match.
inline const EventDefinition k_EVENTS[] = {
    {"TopicAvailable", 1,
     " categoryMapping=SubscriptionStatusEvents msgTypeMapping=SubscriptionDataAvailable"},
    {"TopicUnavailable", 2,
     " categoryMapping=SubscriptionStatusEvents msgTypeMapping=SubscriptionDataUnavailable"},
    {"SubscriptionDataAvailable", 3, " categoryMapping=SubscriptionStatusEvents"},
    {"SubscriptionDataUnavailable", 4, " categoryMapping=SubscriptionStatusEvents"},
    {"ServiceAvailable", 5, " categoryMapping=ServiceStatusEvents"},
    {"ServiceUnavailable", 6, " categoryMapping=ServiceStatusEvents"},
    {"SlowConsumerWarning", 101, ""},
    {"SlowConsumerWarningCleared", 102, ""},
    {"DataLoss", 103, ""},
    {"RequestTemplateAvailable", 104, ""},
    {"RequestTemplatePending", 105, ""},
    {"RequestTemplateTerminated", 106, ""},
    {"SubscriptionTerminated", 107, ""},
    {"SubscriptionStarted", 108, ""},
    {"SubscriptionFailure", 109, ""},
    {"SubscriptionStreamsActivated", 110, ""},
    {"SubscriptionStreamsDeactivated", 111, ""},
    {"RequestFailure", 112, ""},
    {"TokenGenerationSuccess", 113, ""},
    {"TokenGenerationFailure", 114, ""},
    {"SessionStarted", 115, ""},
    {"SessionTerminated", 116, ""},
    {"SessionStartupFailure", 117, ""},
    {"SessionConnectionUp", 118, ""},
    {"SessionConnectionDown", 119, ""},
    {"SessionClusterInfo", 120, ""},
    {"SessionClusterUpdate", 121, ""},
    {"ServiceOpened", 122, ""},
    {"ServiceOpenFailure", 123, ""},
    {"ServiceRegistered", 124, ""},
    {"ServiceRegisterFailure", 125, ""},
    {"ServiceDeregistered", 126, ""},
    {"ServiceUp", 127, ""},
    {"ServiceDown", 128, ""},
    {"ServiceAvailabilityInfo", 129, ""},
    {"ResolutionSuccess", 130, ""},
    {"ResolutionFailure", 131, ""},
    {"TopicSubscribed", 132, ""},
    {"TopicUnsubscribed", 133, ""},
    {"TopicRecap", 134, ""},
    {"TopicActivated", 135, ""},
    {"TopicDeactivated", 136, ""},
    {"TopicCreated", 137, ""},
    {"TopicCreateFailure", 138, ""},
    {"TopicDeleted", 139, ""},
    {"TopicResubscribed", 140, ""},
    {"AuthorizationSuccess", 141, ""},
    {"PermissionRequest", 142, ""},
    {"PermissionResponse", 143, ""},
};

// "<name> <eventType> <id><properties>".
inline std::string eventLine(const EventDefinition& event)
{
    // No blank is added before the properties, because each property text begins with its own; an
    // event without properties thus ends right after its id. Id 3 gives "SubscriptionDataAvailable
    // SubscriptionDataAvailable 3 categoryMapping=SubscriptionStatusEvents", and id 103 gives
    // "DataLoss DataLoss 103".
    return std::string(event.name) + " " + event.name + " " + std::to_string(event.id) +
           event.properties;
}

// The order of the alternatives is data of its own and does not follow the event ids:
// SubscriptionDataAvailable, id 3, stands after SubscriptionStarted, id 108.
struct Category {
    const char* name;
    const char* alternatives;  // separated by one blank, in order
};

// Neighbouring literals are joined by the compiler, so a piece that is continued has to end with a
// blank. Without it two names would merge, for example into
// "RequestTemplateAvailableRequestTemplatePending", and one alternative would be lost.
inline const Category k_CATEGORIES[] = {
    {"AdminEvents",
     "SlowConsumerWarning SlowConsumerWarningCleared DataLoss RequestTemplateAvailable "
     "RequestTemplatePending RequestTemplateTerminated"},
    {"SubscriptionStatusEvents",
     "SubscriptionTerminated SubscriptionStarted SubscriptionDataAvailable "
     "SubscriptionDataUnavailable SubscriptionFailure SubscriptionStreamsActivated "
     "SubscriptionStreamsDeactivated"},
    {"RequestStatusEvents", "RequestFailure"},
    {"TokenStatusEvents", "TokenGenerationSuccess TokenGenerationFailure"},
    {"SessionStatusEvents",
     "SessionStarted SessionTerminated SessionStartupFailure SessionConnectionUp "
     "SessionConnectionDown SessionClusterInfo SessionClusterUpdate"},
    {"ServiceStatusEvents",
     "ServiceOpened ServiceOpenFailure ServiceAvailable ServiceUnavailable ServiceClosed "
     "ServiceRegistered ServiceRegisterFailure ServiceDeregistered ServiceDeregisterFailure "
     "ServiceUp ServiceDown ServiceFailoverError ServiceAvailabilityInfo"},
    {"ResolutionStatusEvents", "ResolutionSuccess ResolutionFailure"},
    {"TopicStatusEvents",
     "TopicSubscribed TopicUnsubscribed TopicRecap TopicActivated TopicDeactivated TopicCreated "
     "TopicCreateFailure TopicDeleted TopicResubscribed"},
    {"AuthorizationEvents", "AuthorizationSuccess"},
    {"PermissionRequestOperation", "PermissionRequest PermissionResponse"},
};

// The numbers run from 1 to 45 without a gap and in order, so the message with number n stands at
// index n - 1 of k_MESSAGES. An entry inserted in the middle would break that relation.
struct AdminMessage {
    int number;
    const char* category;
    const char* messageType;
    // An empty string is not the same as null. SlowConsumerWarning (8) is a type without elements
    // and still gets a line in the schema text, while TopicFailoverError (31) gets none.
    const char* elements;  // null: the admin schema has no such type
};

// Where an element list is split over several literals, the comma belongs to the end of the
// continued piece. The order of the elements is copied to the output as it stands, so swapping two
// of them changes the expected line.
inline const AdminMessage k_MESSAGES[] = {
    {1, "SessionStatusEvents", "SessionStarted", "initialEndpoints:Endpoint:list"},
    {2, "SessionStatusEvents", "SessionTerminated", "reason:ErrorInfo:once"},
    {3, "SessionStatusEvents", "SessionStartupFailure", "reason:ErrorInfo:once"},
    {4, "RequestStatusEvents", "RequestFailure", "reason:ErrorInfo:once"},
    {5, "SubscriptionStatusEvents", "SubscriptionTerminated", "reason:ErrorInfo:once"},
    {6, "SubscriptionStatusEvents", "SubscriptionStarted",
     "exceptions:SubscriptionException:list,resubscriptionId:Int32:optional,"
     "streamIds:String:more,receivedFrom:Endpoint:once,reason:String:once"},
    {7, "SubscriptionStatusEvents", "SubscriptionFailure",
     "reason:ErrorInfo:once,failureDetails:SubscriptionException:list,"
     "resubscriptionId:Int32:optional"},
    {8, "AdminEvents", "SlowConsumerWarning", ""},
    {9, "ServiceStatusEvents", "ServiceOpened", "serviceName:String:once"},
    {10, "ServiceStatusEvents", "ServiceOpenFailure",
     "serviceName:String:once,reason:ErrorInfo:once"},
    {11, "ServiceStatusEvents", "ServiceRegistered", "serviceName:String:once"},
    {12, "ServiceStatusEvents", "ServiceRegisterFailure",
     "serviceName:String:once,reason:ErrorInfo:once"},
    {13, "ServiceStatusEvents", "ServiceDeregistered", "serviceName:String:once"},
    {14, "ServiceStatusEvents", "ServiceDeregisterFailure",
     "serviceName:String:once,reason:ErrorInfo:once"},
    {15, "ServiceStatusEvents", "ServiceDown",
     "serviceName:String:once,servicePart:ServicePart:once,endpoint:String:once"},
    {16, "ServiceStatusEvents", "ServiceUp",
     "serviceName:String:once,servicePart:ServicePart:once,endpoint:String:once"},
    {17, "ResolutionStatusEvents", "ResolutionSuccess", "resolvedTopic:String:once"},
    {18, "ResolutionStatusEvents", "ResolutionFailure", "reason:ErrorInfo:once"},
    {19, "TopicStatusEvents", "TopicSubscribed",
     "topic:String:once,topicWithOptions:String:optional"},
    {20, "TopicStatusEvents", "TopicUnsubscribed", "topic:String:once,reason:String:once"},
    {21, "TopicStatusEvents", "TopicRecap",
     "topic:String:once,isSolicited:Boolean:once,topicWithOptions:String:optional"},
    {22, "TopicStatusEvents", "TopicActivated", "topic:String:once"},
    {23, "TopicStatusEvents", "TopicDeactivated", "topic:String:once,reason:String:once"},
    {24, "AuthorizationEvents", "AuthorizationSuccess", ""},
    {25, "TokenStatusEvents", "TokenGenerationFailure", "reason:ErrorInfo:once"},
    {26, "TokenStatusEvents", "TokenGenerationSuccess", "token:String:once"},
    {27, "PermissionRequestOperation", "PermissionRequest",
     "topics:String:more,uuid:Int32:optional,seatType:Int32:optional,"
     "applicationId:Int32:optional,userName:String:optional,appName:String:optional,"
     "serviceName:String:optional,deviceAddress:String:optional"},
    {28, "TopicStatusEvents", "TopicCreated", "topic:String:once"},
    {29, "TopicStatusEvents", "TopicCreateFailure", "topic:String:once,reason:ErrorInfo:once"},
    {30, "ServiceStatusEvents", "ServiceFailoverError",
     "serviceName:String:once,reason:ErrorInfo:once"},
    {31, "TopicStatusEvents", "TopicFailoverError", nullptr},
    {32, "SessionStatusEvents", "SessionConnectionUp",
     "server:String:once,serverId:String:once,encryptionStatus:String:once,"
     "encryptionCipher:String:optional,compressionStatus:String:once"},
    {33, "SessionStatusEvents", "SessionConnectionDown",
     "server:String:once,serverId:String:once"},
    {34, "ServiceStatusEvents", "ServiceAvailabilityInfo",
     "serviceName:String:once,serverAdded:Endpoint:optional,serverRemoved:Endpoint:optional,"
     "servers:String:list"},
    {35, "AdminEvents", "SlowConsumerWarningCleared", "eventsDropped:Int32:optional"},
    {36, "AdminEvents", "DataLoss",
     "id:String:optional,source:String:optional,numMessagesDropped:Int32:optional"},
    {37, "TopicStatusEvents", "TopicDeleted", "topic:String:once,reason:String:once"},
    {38, "TopicStatusEvents", "TopicResubscribed",
     "topic:String:once,topicWithOptions:String:optional,reason:String:once"},
    {39, "AdminEvents", "RequestTemplateAvailable", "boundTo:NonEmptyConnectionList:optional"},
    {40, "AdminEvents", "RequestTemplatePending", ""},
    {41, "AdminEvents", "RequestTemplateTerminated", "reason:ErrorInfo:once"},
    {42, "SubscriptionStatusEvents", "SubscriptionStreamsActivated",
     "streams:Stream:more,reason:String:once"},
    {43, "SubscriptionStatusEvents", "SubscriptionStreamsDeactivated",
     "streams:Stream:more,reason:String:once"},
    {44, "SessionStatusEvents", "SessionClusterInfo", "name:String:once,endpoints:Endpoint:list"},
    {45, "SessionStatusEvents", "SessionClusterUpdate",
     "name:String:once,endpointsAdded:Endpoint:list,endpointsRemoved:Endpoint:list"},
};

// An element's type is String, Int32, Boolean or the name of an entry in k_OTHER_SEQUENCE_TYPES,
// such as Stream in message 42. A new structured type therefore needs an entry there as well.
struct SequenceType {
    const char* name;
    // Must not be null: unlike the elements of an AdminMessage it is appended without a test. A
    // type without elements, such as PartDetails, has an empty string.
    const char* elements;
};

// The sequence types that are no message type of the numbered table.
inline const SequenceType k_OTHER_SEQUENCE_TYPES[] = {
    {"ErrorInfo",
     "source:String:optional,errorCode:Int32:optional,category:String:optional,"
     "description:String:optional,subcategory:String:optional"},
    {"Endpoint", "address:String:once"},
    {"SubscriptionException", "fieldId:String:optional,reason:ErrorInfo:once"},
    {"Stream", "id:String:once,endpoint:Endpoint:once"},
    {"NonEmptyConnectionList", "dataConnection:DataConnection:more"},
    {"DataConnection", "address:String:once"},
    {"ServicePart",
     "publishing:PartDetails:optional,subscriberResolution:PartDetails:optional,"
     "publisherResolution:PartDetails:optional,operations:Operations:optional"},
    {"PartDetails", ""},
    {"Operations", "operationNames:String:list"},
    {"PermissionResponse", "topicPermissions:TopicPermission:more"},
    {"TopicPermission",
     "topic/originalTopic:String:once,result:Int32:once,reason:ErrorInfo:optional,"
     "resolvedTopic:String:optional,permissions:Entitlement:list,"
     "subServiceCode:Int32:optional,exceptions:SubscriptionException:list"},
    {"Entitlement", "permissionService:String:once,eids:Int32:list"},
    {"SubscriptionDataAvailable", "topic:String:once"},
    {"TopicAvailable", "topic:String:once"},
    {"SubscriptionDataUnavailable", "topic:String:once,reason:ErrorInfo:once"},
    {"TopicUnavailable", "topic:String:once,reason:ErrorInfo:once"},
    {"ServiceAvailable", "serviceName:String:once"},
    {"ServiceUnavailable", "serviceName:String:once,reason:ErrorInfo:once"},
    {"ServiceClosed", "serviceName:String:once,reason:ErrorInfo:once"},
};

// Every sequence type of the admin schema as "<name>=<elements>", each
// once.
inline std::vector<std::string> sequenceTypeLines()
{
    // Names written so far, shared by both loops. With the present tables no name occurs twice, so
    // the result is 44 message types (45 less the one with null elements) followed by 19 others,
    // 63 lines in all.
    std::set<std::string> seen;
    std::vector<std::string> lines;
    for (const AdminMessage& message : k_MESSAGES) {
        // The null test comes first, so a message type without a schema is not marked as seen, and
        // an entry of the same name in the second array would still be written. The `second` of
        // the insert result is true only for a new name.
        if (message.elements && seen.insert(message.messageType).second) {
            // Message 17 becomes "ResolutionSuccess=resolvedTopic:String:once" and message 8
            // becomes "SlowConsumerWarning=" with nothing after the sign.
            lines.push_back(std::string(message.messageType) + "=" + message.elements);
        }
    }
    for (const SequenceType& type : k_OTHER_SEQUENCE_TYPES) {
        // If a name stood in both arrays, the entry of the message table would win and this one
        // would be dropped without comparing their elements.
        if (seen.insert(type.name).second) {
            lines.push_back(std::string(type.name) + "=" + type.elements);
        }
    }
    return lines;
}

// The lines in byte order, each ended by a newline.
inline std::string sortedSequenceTypeLines()
{
    std::vector<std::string> lines = sequenceTypeLines();
    // The order comes from the names and not from the tables, so moving an entry leaves the text
    // unchanged. '=' ranks below the letters, which puts a name before the longer names it begins:
    // "SlowConsumerWarning=" comes before "SlowConsumerWarningCleared=".
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) {
        // The last line gets its newline too, so a text compared with this one has to end with a
        // newline.
        text += line + "\n";
    }
    return text;
}

}  // namespace qvlink::adminservicetables

#endif
