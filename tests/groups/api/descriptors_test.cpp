// The generated descriptor tables against the type tables that specify
// them, transcribed below as they are written there (names, ids, types,
// multiplicity, defaults and formatting modes), and the invariants that
// every descriptor of every type keeps. The checks themselves run over the
// parts of the type list (alltypeschecks.h).

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/groups/api/alltypeschecks.h"

namespace {

// One specification table kept as raw text. The first two fields form the key that findTable
// searches, and the third is parsed by tableRows only when somebody asks for it, so a mistyped row
// goes unnoticed until its table is read. The pointers refer to string literals, which live as
// long as the program, so nothing here owns or frees memory.
struct TypeTable {
    // Half of the key, needed because type names repeat: ErrorInfo stands under protocol,
    // metadata, token and permission with different rows, and Request under the last three. The
    // spelling must equal the grouping token in the type list, since the test below joins both
    // with "::" and compares the text.
    const char* d_grouping;
    // The bare type name, without backticks or qualifier. It is compared character by character
    // and case counts.
    const char* d_type;
    // The table body, one row per line with a bar in the first column. The number of cells tells
    // the kind of row: six for a sequence member, three or four for a choice selection, two for an
    // enumerator. An empty string is a valid body and means a type without rows, as for
    // DisableSubscriptionData and UserListRequest.
    const char* d_rows;
};

// Sequences: Id | Name | Type | Multiplicity | Default | Formatting.
// Choices: Id | Selection | Type [| Formatting]. Enumerations: Value | Name.
const TypeTable k_TABLES[] = {
    {"protocol", "ResultCode", R"(
| 0 | `result` | `Result` | one | 0 | 0x1 |
| 1 | `resultText` | string | optional | null | 0x4 |
| 2 | `sourceId` | string | optional | null | 0x4 |
| 3 | `resultCode` | int32 | optional | null | 0x1 |
| 4 | `category` | string | optional | null | 0x4 |
| 5 | `exceptions` | `SubscriptionException` | list | empty | 0x0 |
| 6 | `subcategory` | string | optional | null | 0x4 |
| 7 | `reroutable` | bool | optional | null | 0x4 |
)"},
    {"protocol", "SubscriptionException", R"(
| 0 | `field` | string | optional | null | 0x4 |
| 1 | `errorInfo` | the platform-protocol `ErrorInfo` | one | — | 0x0 |
)"},
    {"protocol", "ErrorInfo", R"(
| 0 | `source` | string | one | empty | 0x4 |
| 1 | `code` | int32 | one | 0 | 0x1 |
| 2 | `category` | string | one | empty | 0x4 |
| 3 | `errorMessage` | string | one | empty | 0x4 |
| 4 | `subcategory` | string | optional | null | 0x4 |
)"},
    {"protocol", "AuthorizationUpdate", R"(
| 0 | `eventId` | int32 | one | 0 | 0x1 |
| 1 | `data` | `AuthorizationUpdateInfo` | one | — | 0x0 |
)"},
    {"protocol", "AuthorizationUpdateInfo", R"(
| -1 | (undefined) | — |
| 0 | `revoked` | `AuthorizationRevokedValue` |
| 1 | `eidChanged` | `AuthorizationEidChangedValue` |
)"},
    {"protocol", "AuthorizationRevokedValue", R"(
| 0 | `reason` | int32 | one | 0 | 0x1 |
| 1 | `tavnum` | uint64 | optional | null | 0x1 |
| 2 | `source` | int32 | optional | null | 0x1 |
)"},
    {"protocol", "AuthorizationEidChangedValue", R"(
| 0 | `removeall` | bool | one | false | 0x4 |
| 1 | `neweids` | int32 | list | empty | 0x1 |
| 2 | `invalideids` | int32 | list | empty | 0x1 |
| 3 | `produceeids` | int32 | list | empty | 0x1 |
| 4 | `consumesvcs` | int32 | list | empty | 0x1 |
| 5 | `producesvcs` | int32 | list | empty | 0x1 |
| 6 | `tavnum` | uint64 | optional | null | 0x1 |
| 7 | `source` | int32 | optional | null | 0x1 |
)"},
    {"protocol", "AuthorizationResponseControl", R"(
| 0 | `status` | int32 | one | 0 | 0x1 |
| 1 | `tokenType` | int32 | one | 0 | 0x1 |
| 2 | `token` | byte array | optional | null | 0x2 |
| 3 | `duration` | int32 | optional | null | 0x1 |
| 4 | `authType` | int32 | optional | null | 0x1 |
)"},
    {"protocol", "AuthorizationResponsePrivileges", R"(
| 0 | `eids` | int32 | list | empty | 0x1 |
| 1 | `produceeids` | int32 | list | empty | 0x1 |
| 2 | `consumesvcs` | int32 | list | empty | 0x1 |
| 3 | `producesvcs` | int32 | list | empty | 0x1 |
| 4 | `tavnum` | uint64 | optional | null | 0x1 |
| 5 | `useCached` | bool | optional | null | 0x4 |
| 6 | `source` | int32 | optional | null | 0x1 |
)"},
    {"protocol", "NodeStatus", R"(
| 0 | `status` | bool | one | false | 0x4 |
)"},
    {"protocol", "SubscriptionRequest", R"(
| 0 | `availableDataDictionaryList` | string | list | empty | 0x4 |
| 1 | `downloadDataDictionary` | bool | one | false | 0x4 |
| 2 | `resolveRequired` | bool | one | false | 0x4 |
| 3 | `topicStringList` | string | list | empty | 0x4 |
| 4 | `contextList` | `SourceIdAndSequenceNumber` | list | empty | 0x0 |
| 5 | `multicastEndpointRanges` | `MulticastEndpointRange` | list | empty | 0x0 |
)"},
    {"protocol", "SubscriptionResponse", R"(
| 0 | `subscriptionResult` | `SubscriptionResult` | list | empty | 0x0 |
)"},
    {"protocol", "SubscriptionResult", R"(
| 0 | `uts` | string | one | empty | 0x4 |
| 1 | `resultCode` | `ResultCode` | one | — | 0x0 |
| 2 | `subscriptionStreamId` | int64 | one | 0 | 0x1 |
| 3 | `subscriptionHandle` | int64 | one | 0 | 0x1 |
| 4 | `alternateSubscriptionStreamIds` | int64 | list | empty | 0x1 |
| 5 | `multicastEndpoint` | `MulticastEndpoint` | optional | null | 0x0 |
| 6 | `eventFilter` | `EventFilter` | optional | null | 0x0 |
| 7 | `contentFilter` | `ContentFilter` | optional | null | 0x0 |
)"},
    {"protocol", "SourceIdAndSequenceNumber", R"(
| 0 | `SourceId` | int32 | one | 0 | 0x1 |
| 1 | `SequenceNumber` | int32 | one | 0 | 0x1 |
)"},
    {"protocol", "MulticastEndpoint", R"(
| 0 | `ipAddress` | string | one | empty | 0x4 |
| 1 | `udpPort` | int32 | one | 0 | 0x1 |
| 2 | `pgmPort` | int32 | one | 0 | 0x1 |
)"},
    {"protocol", "MulticastEndpointRange", R"(
| 0 | `ipAddress` | string | one | empty | 0x4 |
| 1 | `mask` | string | optional | null | 0x4 |
| 2 | `udpPortStart` | int32 | one | 0 | 0x1 |
| 3 | `udpPortEnd` | int32 | one | 0 | 0x1 |
| 4 | `pgmPortStart` | int32 | one | 0 | 0x1 |
| 5 | `pgmPortEnd` | int32 | one | 0 | 0x1 |
)"},
    {"protocol", "EventFilter", R"(
| 0 | `permittedEventIds` | int32 | list | empty | 0x1 |
)"},
    {"protocol", "FieldIdWhitelist", R"(
| 0 | `permittedFieldIds` | int32 | list | empty | 0x1 |
)"},
    {"protocol", "ContentFilter", R"(
| -1 | (undefined) | — |
| 0 | `fieldIdWhitelist` | `FieldIdWhitelist` |
)"},
    {"protocol", "Error", R"(
| 0 | `code` | int64 | one | 0 | 0x1 |
| 1 | `message` | string | optional | null | 0x4 |
| 2 | `sourceId` | string | optional | null | 0x4 |
| 3 | `category` | string | optional | null | 0x4 |
| 4 | `subcategory` | string | optional | null | 0x4 |
)"},
    {"protocol", "Connectivity", R"(
| 0 | `reachableList` | `Reachable` | list | empty | 0x0 |
)"},
    {"protocol", "Reachable", R"(
| 0 | `Choice` | `ReachableChoice` | one | undefined selection | 0x10000 |
| 1 | `priority` | double | optional | null | 0x1 |
)"},
    {"protocol", "ReachableChoice", R"(
| -1 | (undefined) | — | — |
| 0 | `multicastEndpointRange` | `MulticastEndpointRange` | 0x0 |
| 1 | `routerId` | string | 0x4 |
)"},
    {"protocol", "IgnoredConnectivity", R"(
| 0 | `routerIdList` | string | list | empty | 0x4 |
)"},
    {"protocol", "DataSet", R"(
| 0 | `uts` | `Uts` | one | empty | 0x4 |
| 1 | `eventFilter` | `EventFilter` | optional | null | 0x0 |
| 2 | `contentTransform` | `ContentTransform` | optional | null | 0x0 |
| 3 | `permissionsList` | `Permissions` | list | empty | 0x0 |
)"},
    {"protocol", "Permissions", R"(
| 0 | `service` | string | one | empty | 0x4 |
| 1 | `entitlementsList` | int32 | list | empty | 0x1 |
)"},
    {"protocol", "ContentTransform", R"(
| 0 | `fieldIdWhitelist` | `FieldIdWhitelist` | optional | null | 0x0 |
)"},
    {"protocol", "OpenRequest", R"(
| 0 | `openList` | `Open` | list | empty | 0x0 |
| 1 | `connectivity` | `OpenRequestConnectivity` | optional | null | 0x0 |
)"},
    {"protocol", "Open", R"(
| 0 | `id` | int32 | one | 0 | 0x1 |
| 1 | `uts` | `Uts` | one | empty | 0x4 |
| 2 | `resumeFromList` | `ResumeFrom` | list | empty | 0x0 |
| 3 | `disableSubscriptionData` | `DisableSubscriptionData` | optional | null | 0x0 |
)"},
    {"protocol", "ResumeFrom", R"(
| 0 | `sourceId` | int32 | one | 0 | 0x1 |
| 1 | `sequenceNumber` | int32 | one | 0 | 0x1 |
)"},
    {"protocol", "OpenRequestConnectivity", R"(
| 0 | `multicastEndpointRangeList` | `MulticastEndpointRange` | list | empty | 0x0 |
)"},
    {"protocol", "OpenResponse", R"(
| 0 | `resultList` | `OpenResult` | list | empty | 0x0 |
)"},
    {"protocol", "OpenResult", R"(
| 0 | `openId` | int32 | one | 0 | 0x1 |
| 1 | `Choice` | `OpenResultChoice` | one | undefined selection | 0x10000 |
)"},
    {"protocol", "OpenResultChoice", R"(
| -1 | (undefined) | — |
| 0 | `opened` | `Opened` |
| 1 | `error` | `Error` |
)"},
    {"protocol", "Opened", R"(
| 0 | `streamId` | int64 | one | 0 | 0x1 |
| 1 | `streamHandle` | int64 | one | 0 | 0x1 |
| 2 | `multicastEndpoint` | `MulticastEndpoint` | optional | null | 0x0 |
)"},
    {"protocol", "Close", R"(
| 0 | `streamHandleList` | int64 | list | empty | 0x1 |
)"},
    {"protocol", "ResolutionRequest", R"(
| 0 | `resolveList` | `Resolve` | list | empty | 0x0 |
)"},
    {"protocol", "Resolve", R"(
| 0 | `id` | int32 | one | 0 | 0x1 |
| 1 | `topic` | string | one | empty | 0x4 |
)"},
    {"protocol", "ResolutionResponse", R"(
| 0 | `resultList` | `ResolutionResult` | list | empty | 0x0 |
)"},
    {"protocol", "ResolutionResult", R"(
| 0 | `resolveId` | int32 | one | 0 | 0x1 |
| 1 | `Choice` | `ResolutionResultChoice` | one | undefined selection | 0x10000 |
)"},
    {"protocol", "ResolutionResultChoice", R"(
| -1 | (undefined) | — |
| 0 | `resolveSuccess` | `ResolveSuccess` |
| 1 | `error` | `Error` |
)"},
    {"protocol", "ResolveSuccess", R"(
| 0 | `dataSetList` | `DataSet` | list | empty | 0x0 |
| 1 | `noteList` | `ResolutionNote` | list | empty | 0x0 |
)"},
    {"protocol", "ResolutionNote", R"(
| -1 | (undefined) | — |
| 0 | `fieldException` | `ResolutionFieldException` |
)"},
    {"protocol", "ResolutionFieldException", R"(
| 0 | `fieldList` | string | list | empty | 0x4 |
| 1 | `error` | `Error` | one | — | 0x0 |
)"},
    {"protocol", "RouteRequest", R"(
| 0 | `routeList` | `Route` | list | empty | 0x0 |
| 1 | `connectivity` | `Connectivity` | one | — | 0x0 |
)"},
    {"protocol", "Route", R"(
| 0 | `id` | int32 | one | 0 | 0x1 |
| 1 | `uts` | `Uts` | one | empty | 0x4 |
)"},
    {"protocol", "RouteResponse", R"(
| 0 | `resultList` | `RouteResult` | list | empty | 0x0 |
| 1 | `ignoredConnectivity` | `IgnoredConnectivity` | optional | null | 0x0 |
)"},
    {"protocol", "RouteResult", R"(
| 0 | `routeIdList` | int32 | list | empty | 0x1 |
| 1 | `Choice` | `RouteResultChoice` | one | undefined selection | 0x10000 |
)"},
    {"protocol", "RouteResultChoice", R"(
| -1 | (undefined) | — |
| 0 | `routeResult` | `RouteSuccess` |
| 1 | `error` | `Error` |
)"},
    {"protocol", "RouteSuccess", R"(
| 0 | `route` | `RouteSuccessRoute` | optional | null | 0x0 |
)"},
    {"protocol", "RouteSuccessRoute", R"(
| 0 | `routerId` | string | one | empty | 0x4 |
)"},
    {"protocol", "ResolveAndRouteRequest", R"(
| 0 | `resolveAndRouteList` | `ResolveAndRoute` | list | empty | 0x0 |
| 1 | `connectivity` | `Connectivity` | one | — | 0x0 |
)"},
    {"protocol", "ResolveAndRoute", R"(
| 0 | `id` | int32 | one | 0 | 0x1 |
| 1 | `topic` | string | one | empty | 0x4 |
)"},
    {"protocol", "ResolveAndRouteResponse", R"(
| 0 | `resultList` | `ResolveAndRouteResult` | list | empty | 0x0 |
| 1 | `ignoredConnectivity` | `IgnoredConnectivity` | optional | null | 0x0 |
)"},
    {"protocol", "ResolveAndRouteResult", R"(
| 0 | `resolveAndRouteId` | int32 | one | 0 | 0x1 |
| 1 | `Choice` | `ResolveAndRouteResultChoice` | one | undefined selection | 0x10000 |
)"},
    {"protocol", "ResolveAndRouteResultChoice", R"(
| -1 | (undefined) | — |
| 0 | `topicRouting` | `TopicRouting` |
| 1 | `error` | `Error` |
)"},
    {"protocol", "TopicRouting", R"(
| 0 | `routedStreamList` | `RoutedStream` | list | empty | 0x0 |
| 1 | `resolutionNoteList` | `ResolutionNote` | list | empty | 0x0 |
)"},
    {"protocol", "RoutedStream", R"(
| 0 | `dataSet` | `DataSet` | one | — | 0x0 |
| 1 | `routeResult` | `RouteSuccess` | optional | null | 0x0 |
)"},
    {"protocol", "UpdateStreams", R"(
| 0 | `rerouteList` | `UpdateRoute` | list | empty | 0x0 |
| 1 | `reresolveList` | `UpdateResolution` | list | empty | 0x0 |
| 2 | `connectivity` | `Connectivity` | one | — | 0x0 |
)"},
    {"protocol", "UpdateRoute", R"(
| 0 | `streamIdList` | int64 | list | empty | 0x1 |
| 1 | `newRoute` | `RouteSuccess` | optional | null | 0x0 |
)"},
    {"protocol", "UpdateResolution", R"(
| 0 | `streamHandleList` | int64 | list | empty | 0x1 |
| 1 | `newResolution` | `TopicRouting` | optional | null | 0x0 |
)"},
    {"protocol", "ResubscriptionRequest", R"(
| 0 | `resolveRequired` | bool | one | false | 0x4 |
| 1 | `resubscriptionList` | `Resubscription` | list | empty | 0x0 |
| 2 | `multicastEndpointRanges` | `MulticastEndpointRange` | list | empty | 0x0 |
)"},
    {"protocol", "Resubscription", R"(
| 0 | `topicString` | string | one | empty | 0x4 |
| 1 | `subscriptionHandle` | int64 | one | 0 | 0x1 |
)"},
    {"protocol", "ResubscriptionResponse", R"(
| 0 | `resubscriptionResult` | `ResubscriptionResult` | list | empty | 0x0 |
)"},
    {"protocol", "ResubscriptionResult", R"(
| 0 | `uts` | string | one | empty | 0x4 |
| 1 | `resultCode` | `ResultCode` | one | — | 0x0 |
| 2 | `subscriptionStreamId` | int64 | one | 0 | 0x1 |
| 3 | `subscriptionHandle` | int64 | one | 0 | 0x1 |
| 4 | `alternateSubscriptionStreamIds` | int64 | list | empty | 0x1 |
| 5 | `multicastEndpoint` | `MulticastEndpoint` | optional | null | 0x0 |
| 6 | `eventFilter` | `EventFilter` | optional | null | 0x0 |
| 7 | `contentFilter` | `ContentFilter` | optional | null | 0x0 |
)"},
    {"protocol", "DesubscriptionRequest", R"(
| 0 | `subscriptionHandle` | int64 | list | empty | 0x1 |
)"},
    {"protocol", "DesubscriptionResponse", R"(
| 0 | `desubscriptionResult` | `DesubscriptionResult` | list | empty | 0x0 |
)"},
    {"protocol", "DesubscriptionResult", R"(
| 0 | `resultCode` | `ResultCode` | one | — | 0x0 |
| 1 | `subscriptionHandle` | int64 | one | 0 | 0x1 |
)"},
    {"protocol", "SubscriptionLost", R"(
| 0 | `subscriptionStreamId` | int64 | list | empty | 0x1 |
| 1 | `result` | `ResultCode` | list | empty | 0x0 |
| 2 | `subscriptionHandles` | int64 | list | empty | 0x1 |
| 3 | `newUTS` | string | list | empty | 0x4 |
)"},
    {"protocol", "RecapRequest", R"(
| 0 | `recapList` | `Recap` | list | empty | 0x0 |
)"},
    {"protocol", "Recap", R"(
| 0 | `subscriptionHandle` | int64 | one | 0 | 0x1 |
| 1 | `resumeFrom` | `SourceIdAndSequenceNumber` | optional | null | 0x0 |
)"},
    {"protocol", "RecapResponse", R"(
| 0 | `recapResults` | `RecapResult` | list | empty | 0x0 |
)"},
    {"protocol", "RecapResult", R"(
| 0 | `subscriptionHandle` | int64 | one | 0 | 0x1 |
| 1 | `resultCode` | `ResultCode` | one | — | 0x0 |
)"},
    {"protocol", "TopicContext", R"(
| 0 | `List` | `TopicContextEntry` | list | empty | 0x0 |
)"},
    {"protocol", "TopicContextEntry", R"(
| 0 | `group` | int32 | one | 0 | 0x1 |
| 1 | `publisher` | int32 | one | 0 | 0x1 |
| 2 | `sourceId` | int32 | one | 0 | 0x1 |
| 3 | `sequenceNumber` | int32 | one | 0 | 0x1 |
)"},
    {"protocol", "TopicListRecap", R"(
| 0 | `List` | `TopicListRecapEntry` | list | empty | 0x0 |
)"},
    {"protocol", "TopicListRecapEntry", R"(
| 0 | `Topics` | string | list | empty | 0x4 |
| 1 | `Groups` | string | list | empty | 0x4 |
)"},
    {"protocol", "AvailableTopicListEvent", R"(
| 0 | `List` | `TopicEventEntry` | list | empty | 0x0 |
)"},
    {"protocol", "TopicAvailableEvent", R"(
| 0 | `List` | `TopicEventEntry` | list | empty | 0x0 |
)"},
    {"protocol", "TopicUnavailableEvent", R"(
| 0 | `List` | `TopicEventEntry` | list | empty | 0x0 |
)"},
    {"protocol", "TopicEventEntry", R"(
| 0 | `Topic` | string | one | empty | 0x4 |
)"},
    {"protocol", "ResolveRequest", R"(
| 0 | `topicStringList` | string | list | empty | 0x4 |
| 1 | `originalUniqueTopicStringList` | string | list | empty | 0x4 |
| 2 | `reason` | `ResolveReason` | optional | null | 0x1 |
)"},
    {"protocol", "ResolveResponse", R"(
| 0 | `resolveResult` | `ResolveResult` | list | empty | 0x0 |
)"},
    {"protocol", "ResolveResult", R"(
| 0 | `topicString` | string | one | empty | 0x4 |
| 1 | `responseCode` | `ResultCode` | one | — | 0x0 |
| 2 | `uniqueTopicString` | string | optional | null | 0x4 |
| 3 | `alternateTopicStrings` | string | list | empty | 0x4 |
| 4 | `permissions` | `Entitlement` | list | empty | 0x0 |
)"},
    {"protocol", "Entitlement", R"(
| 0 | `permissionService` | string | one | empty | 0x4 |
| 1 | `eids` | int32 | list | empty | 0x1 |
)"},
    {"protocol", "ObjectIdResolveRequest", R"(
| 0 | `topics` | `Topic` | list | empty | 0x0 |
)"},
    {"protocol", "Topic", R"(
| 0 | `topicString` | string | one | empty | 0x4 |
| 1 | `pricingSource` | string | one | empty | 0x4 |
| 2 | `correlationId` | int32 | one | 0 | 0x1 |
)"},
    {"protocol", "ObjectIdResolveResponse", R"(
| -1 | (undefined) | — |
| 0 | `responseError` | `ErrorInfo` |
| 1 | `objectIdResolveResult` | list of `ObjectIdResolveResult` |
)"},
    {"protocol", "ObjectIdResolveResult", R"(
| 0 | `topicString` | string | one | empty | 0x4 |
| 1 | `resolveError` | `ErrorInfo` | optional | null | 0x0 |
| 2 | `resolvedTopicString` | string | one | empty | 0x4 |
| 3 | `correlationId` | int32 | one | 0 | 0x1 |
)"},
    {"protocol", "RegisterSubscriptionServiceRequest", R"(
| 0 | `ServiceName` | string | one | empty | 0x4 |
| 1 | `ServiceCode` | int32 | one | 0 | 0x1 |
| 2 | `group` | string | one | empty | 0x4 |
| 3 | `priority` | int32 | one | 0 | 0x1 |
| 4 | `subServiceCodes` | `SubServiceCodeRegistrationEntry` | optional | null | 0x0 |
)"},
    {"protocol", "RegisterSubscriptionServiceResponse", R"(
| 0 | `resultCode` | `ResultCode` | one | — | 0x0 |
)"},
    {"protocol", "RegisterResolveServiceRequest", R"(
| 0 | `ServiceCode` | int32 | one | 0 | 0x1 |
)"},
    {"protocol", "RegisterResolveServiceResponse", R"(
| 0 | `resultCode` | `ResultCode` | one | — | 0x0 |
)"},
    {"protocol", "RegisterRequestServiceRequest", R"(
| 0 | `list` | `RegisterRequestServiceRequestEntry` | list | empty | 0x0 |
)"},
    {"protocol", "RegisterRequestServiceRequestEntry", R"(
| 0 | `ServiceCode` | int32 | one | 0 | 0x1 |
)"},
    {"protocol", "RegisterRequestServiceResponse", R"(
| 0 | `list` | `RegisterRequestServiceResponseEntry` | list | empty | 0x0 |
)"},
    {"protocol", "RegisterRequestServiceResponseEntry", R"(
| 0 | `resultCode` | `ResultCode` | one | — | 0x0 |
)"},
    {"protocol", "DeregisterService", R"(
| 0 | `list` | `DeregisterServiceEntry` | list | empty | 0x0 |
)"},
    {"protocol", "DeregisterServiceEntry", R"(
| 0 | `ServiceCode` | int32 | one | 0 | 0x1 |
)"},
    {"protocol", "SubServiceCodeRegistrationEntry", R"(
| 0 | `goodRanges` | `SubServiceCodeRangePriority` | list | empty | 0x0 |
| 1 | `badRanges` | `SubServiceCodeRange` | list | empty | 0x0 |
)"},
    {"protocol", "SubServiceCodeRange", R"(
| 0 | `start` | uint64 | one | 0 | 0x1 |
| 1 | `end` | uint64 | one | 0 | 0x1 |
)"},
    {"protocol", "SubServiceCodeRangePriority", R"(
| 0 | `range` | `SubServiceCodeRange` | one | — | 0x0 |
| 1 | `priority` | uint64 | one | 0 | 0x1 |
)"},
    {"protocol", "ServiceCodeStateIndication", R"(
| 0 | `serviceCodeStateEntry` | `ServiceCodeStateEntry` | list | empty | 0x0 |
)"},
    {"protocol", "ServiceCodeStateEntry", R"(
| 0 | `serviceCodeBegin` | int32 | one | 0 | 0x1 |
| 1 | `serviceCodeEnd` | int32 | one | 0 | 0x1 |
| 2 | `dynamicLoadHint` | int32 | one | 0 | 0x1 |
| 3 | `highWaterMarkReached` | bool | one | false | 0x4 |
)"},
    {"protocol", "SubServiceCodeStatus", R"(
| 0 | `list` | `SubServiceCodeStatusEntry` | list | empty | 0x0 |
)"},
    {"protocol", "SubServiceCodeStatusEntry", R"(
| 0 | `serviceCode` | int32 | one | 0 | 0x1 |
| 1 | `goodRanges` | `SubServiceCodeRangePriority` | list | empty | 0x0 |
| 2 | `badRanges` | `SubServiceCodeRange` | list | empty | 0x0 |
)"},
    {"protocol", "RegistrationRequest", R"(
| 0 | `serviceName` | string | one | empty | 0x4 |
| 1 | `serviceCodes` | `ServiceCodeEntry` | list | empty | 0x0 |
| 2 | `maxPendingRequests` | int32 | one | 0 | 0x1 |
| 3 | `load` | int32 | optional | null | 0x1 |
| 4 | `properties` | `ServiceProperty` | list | empty | 0x0 |
)"},
    {"protocol", "RegistrationResponse", R"(
| 0 | `status` | int32 | one | 0 | 0x1 |
| 1 | `statusText` | string | optional | null | 0x4 |
| 2 | `serviceIdentifier` | int32 | optional | null | 0x1 |
| 3 | `errorCategory` | string | optional | null | 0x4 |
| 4 | `errorSubcategory` | string | optional | null | 0x4 |
)"},
    {"protocol", "DeregistrationRequest", R"(
| 0 | `serviceIdentifier` | int32 | one | 0 | 0x1 |
| 1 | `serviceCodes` | `ServiceCodeEntry` | list | empty | 0x0 |
)"},
    {"protocol", "DeregistrationResponse", R"(
| 0 | `status` | int32 | one | 0 | 0x1 |
| 1 | `statusText` | string | one | empty | 0x4 |
)"},
    {"protocol", "ServiceStateChange", R"(
| 0 | `serviceIdentifier` | int32 | one | 0 | 0x1 |
| 1 | `serviceCodes` | `ServiceCodeEntry` | list | empty | 0x0 |
)"},
    {"protocol", "RerouteIndication", R"(
| 0 | `serviceIdentifier` | int32 | one | 0 | 0x1 |
| 1 | `requestSeqno` | int32 | one | 0 | 0x1 |
| 2 | `newServiceCode` | int32 | one | 0 | 0x1 |
| 3 | `reason` | int32 | optional | null | 0x1 |
| 4 | `reasonText` | string | optional | null | 0x4 |
)"},
    {"protocol", "LoadIndication", R"(
| 0 | `serviceIdentifier` | int32 | one | 0 | 0x1 |
| 1 | `load` | int32 | one | 0 | 0x1 |
)"},
    {"protocol", "ServiceCodeEntry", R"(
| 0 | `serviceCodeName` | string | one | empty | 0x4 |
| 1 | `serviceCode` | int32 | one | 0 | 0x1 |
| 2 | `state` | `ServiceState` | one | `available` | 0x0 |
| 3 | `serviceCodeEnd` | int32 | optional | null | 0x1 |
| 4 | `PathList` | `Path` | list | empty | 0x0 |
)"},
    {"protocol", "ServiceState", R"(
| 0 | `available` |
| 1 | `unavailable` |
)"},
    {"protocol", "ServiceProperty", R"(
| 0 | `name` | string | one | empty | 0x4 |
| 1 | `value` | string | one | empty | 0x4 |
)"},
    {"protocol", "Path", R"(
| 0 | `sourceAttributes` | `PathSourceAttributes` | optional | null | 0x0 |
| 1 | `hops` | string | list | empty | 0x4 |
)"},
    {"protocol", "PathSourceAttributes", R"(
| 0 | `publisherConnections` | `PathSourcePublisherConnectionInfo` | list | empty | 0x0 |
| 1 | `startTime` | `DatetimeTz` | one | the default `DatetimeTz` | 0x0 |
| 2 | `priority` | int32 | one | 0 | 0x1 |
| 3 | `tieBreaker` | int32 | one | 0 | 0x1 |
| 4 | `serviceName` | string | one | empty | 0x4 |
| 5 | `subServiceCodes` | `PublisherSubServiceCodeRange` | list | empty | 0x0 |
| 6 | `updateSequence` | `PathUpdateSequence` | optional | null | 0x0 |
| 7 | `backupTieBreaker` | int32 | optional | null | 0x1 |
)"},
    {"protocol", "PathSourcePublisherConnectionInfo", R"(
| 0 | `publisherAsString` | string | one | empty | 0x4 |
| 1 | `publisherAsInt` | int32 | one | 0 | 0x1 |
| 2 | `groupAsString` | string | one | empty | 0x4 |
| 3 | `groupAsInt` | int32 | one | 0 | 0x1 |
)"},
    {"protocol", "PathUpdateSequence", R"(
| 0 | `time` | `DatetimeTz` | one | the default `DatetimeTz` | 0x0 |
| 1 | `sequence` | uint64 | one | 0 | 0x1 |
)"},
    {"protocol", "PublisherSubServiceCodeRange", R"(
| 0 | `rangeBegin` | uint64 | one | 0 | 0x1 |
| 1 | `rangeEnd` | uint64 | one | 0 | 0x1 |
| 2 | `priority` | int32 | one | 0 | 0x1 |
)"},
    {"protocol", "DisableSubscriptionData", ""},
    {"metadata", "Request", R"(
| -1 | (undefined) | — |
| 0 | `downloadRequest` | `DownloadRequest` |
| 1 | `resolveRequest` | `ResolveRequest` |
| 2 | `resolveMultipleServicesRequest` | `ResolveMultipleServicesRequest` |
)"},
    {"metadata", "ResolveRequest", R"(
| 0 | `name` | string | one | empty | 0x4 |
| 1 | `userAgent` | string | one | empty | 0x4 |
| 2 | `latest` | bool | optional | null | 0x4 |
)"},
    {"metadata", "ResolveServiceIdentifier", R"(
| 0 | `name` | string | one | empty | 0x4 |
| 1 | `latest` | bool | optional | null | 0x4 |
)"},
    {"metadata", "ResolveMultipleServicesRequest", R"(
| 0 | `serviceIdentifiers` | `ResolveServiceIdentifier` | list | empty | 0x0 |
| 1 | `userAgent` | string | one | empty | 0x4 |
)"},
    {"metadata", "DownloadRequest", R"(
| 0 | `objectName` | string | one | empty | 0x4 |
| 1 | `baseVersion` | string | optional | null | 0x4 |
| 2 | `targetVersion` | string | optional | null | 0x4 |
| 3 | `acceptPatches` | bool | optional | null | 0x4 |
)"},
    {"metadata", "Response", R"(
| -1 | (undefined) | — |
| 0 | `downloadResponse` | `DownloadResponse` |
| 1 | `resolveResponse` | `ResolveResponse` |
| 2 | `errorResponse` | the metadata-service `ErrorInfo` |
| 3 | `resolveMultipleServicesResponse` | `ResolveMultipleServicesResponse` |
)"},
    {"metadata", "ResolveResponse", R"(
| 0 | `resolveInformation` | `ResolveInformation` | list | empty | 0x0 |
)"},
    {"metadata", "ResolveInformation", R"(
| 0 | `objectName` | string | one | empty | 0x4 |
| 1 | `version` | string | one | empty | 0x4 |
| 2 | `checksum` | int32 | one | 0 | 0x1 |
| 3 | `serviceCatalogId` | int32 | optional | null | 0x1 |
)"},
    {"metadata", "ResolveMultipleServicesResponse", R"(
| 0 | `resolveResults` | `ResolveResult` | list | empty | 0x0 |
)"},
    {"metadata", "ResolveResult", R"(
| 0 | `name` | string | one | empty | 0x4 |
| 1 | `Choice` | `ResolveResultChoice` | one | — | 0x10000 |
)"},
    {"metadata", "ResolveResultChoice", R"(
| -1 | (undefined) | — |
| 0 | `resolveInformation` | `ResolveInformation` |
| 1 | `errorInfo` | the metadata-service `ErrorInfo` |
)"},
    {"metadata", "DownloadResponse", R"(
| 0 | `objectName` | string | one | empty | 0x4 |
| 1 | `version` | string | one | empty | 0x4 |
| 2 | `baseVersion` | string | optional | null | 0x4 |
| 3 | `fileData` | `FileData` | one | — | 0x0 |
)"},
    {"metadata", "FileData", R"(
| 0 | `fileTotalNumber` | int32 | one | 0 | 0x1 |
| 1 | `fileNumber` | int32 | one | 0 | 0x1 |
| 2 | `chunkTotalNumber` | int32 | one | 0 | 0x1 |
| 3 | `chunkNumber` | int32 | one | 0 | 0x1 |
| 4 | `data` | byte array | one | empty | 0x2 |
)"},
    {"metadata", "ErrorInfo", R"(
| 0 | `errorCode` | int32 | one | 0 | 0x1 |
| 1 | `errorMessage` | string | one | empty | 0x4 |
)"},
    {"token", "Request", R"(
| -1 | (undefined) | — |
| 0 | `GenerateTokenRequest` | `GenerateTokenRequest` |
| 1 | `GenerateNuvrelTokenRequest` | `GenerateNuvrelTokenRequest` |
| 2 | `CloneTokenRequest` | `CloneTokenRequest` |
)"},
    {"token", "GenerateTokenRequest", R"(
| 0 | `IpAddress` | string | one | empty | 0x4 |
| 1 | `UserInfo` | `UserInfo` | optional | null | 0x0 |
| 2 | `AppInfo` | `AppInfo` | optional | null | 0x0 |
| 3 | `AddressInfo` | `AddressInfo` | list | empty | 0x0 |
| 4 | `UserSpecifiedAddress` | string | optional | null | 0x4 |
)"},
    {"token", "UserInfo", R"(
| -1 | (undefined) | — |
| 0 | `LogonInfo` | `LogonInfo` |
| 1 | `DirectoryServiceInfo` | `DirectoryServiceInfo` |
| 2 | `UserSpecified` | `LogonInfo` |
)"},
    {"token", "LogonInfo", R"(
| 0 | `UserName` | string | one | empty | 0x4 |
| 1 | `DomainName` | string | optional | null | 0x4 |
)"},
    {"token", "DirectoryServiceInfo", R"(
| 0 | `UserId` | string | one | empty | 0x4 |
| 1 | `PropertyName` | string | one | empty | 0x4 |
)"},
    {"token", "AppInfo", R"(
| -1 | (undefined) | — | — |
| 0 | `AppNameAndKey` | `AppNameAndKey` | 0x0 |
| 1 | `DigitalSignature` | string | 0x4 |
)"},
    {"token", "AppNameAndKey", R"(
| 0 | `AppName` | string | one | empty | 0x4 |
| 1 | `Key` | string | optional | null | 0x4 |
)"},
    {"token", "AddressInfo", R"(
| 0 | `deviceAddress` | string | one | empty | 0x4 |
| 1 | `addressType` | `AddressType` | one | 0 | 0x1 |
)"},
    {"token", "GenerateNuvrelTokenRequest", R"(
| 0 | `Uuid` | int32 | one | 0 | 0x1 |
| 1 | `IpAddress` | string | one | empty | 0x4 |
)"},
    {"token", "CloneTokenRequest", R"(
| 0 | `original` | string | one | empty | 0x4 |
| 1 | `numCopies` | int32 | one | 0 | 0x1 |
)"},
    {"token", "Response", R"(
| -1 | (undefined) | — |
| 0 | `GenerateTokenResponse` | `GenerateTokenResponse` |
| 1 | `CloneTokenResponse` | `CloneTokenResponse` |
)"},
    {"token", "GenerateTokenResponse", R"(
| -1 | (undefined) | — | — |
| 0 | `ErrorInfo` | the token-service `ErrorInfo` | 0x0 |
| 1 | `Token` | string | 0x4 |
)"},
    {"token", "CloneTokenResponse", R"(
| -1 | (undefined) | — | — |
| 0 | `ErrorInfo` | the token-service `ErrorInfo` | 0x0 |
| 1 | `Token` | list of string | 0x4 |
)"},
    {"token", "ErrorInfo", R"(
| 0 | `Code` | int32 | one | 0 | 0x1 |
| 1 | `Source` | string | one | empty | 0x4 |
| 2 | `Category` | string | one | empty | 0x4 |
| 3 | `Message` | string | one | empty | 0x4 |
| 4 | `Subcategory` | string | one | empty | 0x4 |
)"},
    {"permission", "Request", R"(
| -1 | (undefined) | — |
| 0 | `PermissionRequest` | `PermissionRequest` |
| 1 | `UserListRequest` | `UserListRequest` |
| 2 | `EidDetailsRequest` | `EidDetailsRequest` |
| 3 | `UserDetailsRequest` | `UserDetailsRequest` |
| 4 | `ServiceListRequest` | `ServiceListRequest` |
| 5 | `AsidPermissionRequest` | `AsidPermissionRequest` |
| 6 | `DefaultPermissionsRequest` | `DefaultPermissionsRequest` |
| 7 | `UserInfoRequest` | `UserInfoRequest` |
)"},
    {"permission", "PermissionRequest", R"(
| 0 | `CanonicalName` | string | optional | null | 0x4 |
| 1 | `UserName` | string | optional | null | 0x4 |
| 2 | `AppName` | string | optional | null | 0x4 |
| 3 | `UpdateTime` | int32 | optional | null | 0x1 |
| 4 | `ServiceName` | string | optional | null | 0x4 |
)"},
    {"permission", "EidDetailsRequest", R"(
| 0 | `Eids` | int32 | list | empty | 0x1 |
)"},
    {"permission", "UserDetailsRequest", R"(
| 0 | `CanonicalName` | string | optional | null | 0x4 |
| 1 | `ServiceName` | string | optional | null | 0x4 |
| 2 | `Version` | int32 | optional | null | 0x1 |
)"},
    {"permission", "ServiceListRequest", R"(
| 0 | `asid` | int32 | one | 0 | 0x1 |
)"},
    {"permission", "AsidPermissionRequest", R"(
| 0 | `Asid` | int32 | one | 0 | 0x1 |
| 1 | `Firm` | int32 | one | 0 | 0x1 |
| 2 | `UpdateTime` | int32 | optional | null | 0x1 |
| 3 | `ServiceName` | string | optional | null | 0x4 |
)"},
    {"permission", "DefaultPermissionsRequest", R"(
| 0 | `UpdateTime` | int32 | optional | null | 0x1 |
| 1 | `ServiceName` | string | optional | null | 0x4 |
)"},
    {"permission", "UserInfoRequest", R"(
| -1 | (undefined) | — | — |
| 0 | `AppName` | string | 0x4 |
| 1 | `Guid` | int32 | 0x1 |
)"},
    {"permission", "Response", R"(
| -1 | (undefined) | — |
| 0 | `PermissionResponse` | `PermissionResponse` |
| 1 | `UserListResponse` | `UserListResponse` |
| 2 | `ErrorInfo` | the permission-service `ErrorInfo` |
| 3 | `EidDetailsResponse` | `EidDetailsResponse` |
| 4 | `UserDetailsResponse` | `UserDetailsResponse` |
| 5 | `ServiceListResponse` | `ServiceListResponse` |
| 6 | `DefaultPermissionsResponse` | `DefaultPermissionsResponse` |
| 7 | `UserInfoResponse` | `UserInfoResponse` |
)"},
    {"permission", "PermissionResponse", R"(
| 0 | `Permissions` | `UserPermissions` | list | empty | 0x0 |
)"},
    {"permission", "DefaultPermissionsResponse", R"(
| 0 | `Permissions` | `UserPermissions` | list | empty | 0x0 |
)"},
    {"permission", "UserPermissions", R"(
| 0 | `ServiceName` | string | one | empty | 0x4 |
| 1 | `UpdateTime` | int32 | one | 0 | 0x1 |
| 2 | `NoUpdateRequired` | bool | one | false | 0x4 |
| 3 | `ConsumeEids` | int32 | list | empty | 0x1 |
| 4 | `PublishEids` | int32 | list | empty | 0x1 |
| 5 | `ConsumeApps` | int32 | list | empty | 0x1 |
| 6 | `PublishApps` | int32 | list | empty | 0x1 |
| 7 | `ConsumeServices` | int32 | list | empty | 0x1 |
| 8 | `PublishServices` | int32 | list | empty | 0x1 |
| 9 | `ServiceInfos` | `ServiceInformation` | list | empty | 0x0 |
)"},
    {"permission", "ServiceInformation", R"(
| 0 | `CatalogId` | int32 | one | 0 | 0x1 |
| 1 | `PermissionId` | int32 | one | 0 | 0x1 |
| 2 | `ServiceCode` | int32 | one | 0 | 0x1 |
| 3 | `CanConsume` | bool | one | false | 0x4 |
| 4 | `CanPublish` | bool | one | false | 0x4 |
)"},
    {"permission", "UserListResponse", R"(
| 0 | `Users` | `UserAttributes` | list | empty | 0x0 |
)"},
    {"permission", "UserAttributes", R"(
| 0 | `CanonicalName` | string | one | empty | 0x4 |
| 1 | `UserName` | string | one | empty | 0x4 |
| 2 | `UserType` | `UserType` | one | `INVALID` | 0x0 |
| 3 | `UpdateTime` | int32 | one | 0 | 0x1 |
| 4 | `ServiceName` | string | one | empty | 0x4 |
| 5 | `DetailsUpdateTime` | int32 | one | 0 | 0x1 |
)"},
    {"permission", "EidDetailsResponse", R"(
| 0 | `Details` | `EidDetails` | list | empty | 0x0 |
)"},
    {"permission", "EidDetails", R"(
| 0 | `eid` | int32 | one | 0 | 0x1 |
| 1 | `valid` | bool | one | false | 0x4 |
| 2 | `mnemonic` | string | optional | null | 0x4 |
| 3 | `description` | string | optional | null | 0x4 |
)"},
    {"permission", "UserDetailsResponse", R"(
| 0 | `UserDetails` | `UserDetails` | one | — | 0x0 |
)"},
    {"permission", "UserInfoResponse", R"(
| 0 | `Guid` | int32 | one | 0 | 0x1 |
| 1 | `AppDetails` | `UserDetails` | one | — | 0x0 |
)"},
    {"permission", "UserDetails", R"(
| 0 | `ServiceName` | string | one | empty | 0x4 |
| 1 | `UpdateTime` | int32 | one | 0 | 0x1 |
| 2 | `IsKyf` | bool | one | false | 0x4 |
| 3 | `SubType` | `UserSubType` | one | `INVALID` | 0x0 |
| 4 | `IpRanges` | string | one | empty | 0x4 |
| 5 | `HasPermissions` | bool | optional | null | 0x4 |
| 6 | `InHonestyRpt` | bool | optional | null | 0x4 |
| 7 | `InactiveFlag` | bool | optional | null | 0x4 |
| 8 | `HasDirectContributor` | bool | optional | null | 0x4 |
)"},
    {"permission", "ServiceListResponse", R"(
| 0 | `Services` | `ServiceDetails` | list | empty | 0x0 |
)"},
    {"permission", "ServiceDetails", R"(
| 0 | `ServiceCode` | int32 | one | 0 | 0x1 |
)"},
    {"permission", "ErrorInfo", R"(
| 0 | `code` | int32 | one | 0 | 0x1 |
| 1 | `message` | string | one | empty | 0x4 |
| 2 | `category` | string | one | empty | 0x4 |
| 3 | `subcategory` | string | one | empty | 0x4 |
| 4 | `source` | string | one | empty | 0x4 |
)"},
    {"permission", "UserType", R"(
| 0 | `INVALID` |
| 1 | `USER` |
| 2 | `APP` |
)"},
    {"permission", "UserSubType", R"(
| 0 | `INVALID` |
| 1 | `SINGLE_USER_DISPLAY` |
| 2 | `MULTI_USER_DISPLAY` |
| 3 | `DERIVED_DATA` |
| 4 | `NON_DISPLAY_BLACKBOX` |
)"},
    {"permission", "UserListRequest", ""},
};

// Strips blanks from both ends and keeps those inside, so " list of string " becomes "list of
// string". Only the space character counts: a tab or carriage return next to a bar would stay in
// the cell and make later comparisons differ.
std::string trim(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(' ');
    // Covers the empty text as well as one made of blanks. Without this exit substr would be
    // called with npos as its start, which throws std::out_of_range.
    if (first == std::string::npos) {
        return "";
    }
    // The last non-blank exists because the first one was found, so the length is at least 1. For
    // " 0x1 " the first is at 1 and the last at 3, which gives 3 - 1 + 1 = 3 characters.
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// A cell without its backticks; "the token-service `ErrorInfo`" gives
// "ErrorInfo", "list of `Topic`" gives "list of Topic".
std::string cellText(const std::string& cell)
{
    // Only the first pair of backticks matters. Words around it explain the type to a reader and
    // are dropped, apart from the list prefix handled below.
    const std::size_t open = cell.find('`');
    // Plain cells such as int32, byte array, optional or (undefined) pass through unchanged. So
    // does "list of string", which already has the form that the prefix below gives to lists of
    // named types.
    if (open == std::string::npos) {
        return cell;
    }
    // The search starts one past the opening backtick, since starting at it would find the same
    // character again. Cells are expected to have their backticks in pairs; with the closing one
    // absent, the length computed below becomes huge and substr returns everything after the
    // opening one.
    const std::size_t close = cell.find('`', open + 1);
    // The prefix has to survive because it is all that tells a selection holding a list from one
    // holding a single value: objectIdResolveResult is a list of ObjectIdResolveResult. A cell
    // shorter than eight characters simply compares as different.
    const std::string prefix = cell.compare(0, 8, "list of ") == 0 ? "list of " : "";
    // For the platform-protocol ErrorInfo cell the backticks are at 22 and 32, so the 32 - 22 - 1
    // = 9 characters from position 23 are taken, which is the bare type name.
    return prefix + cell.substr(open + 1, close - open - 1);
}

// The Default column as `api_test::describe` writes it: a nested value in
// its own default state (an undefined selection, the default date-time)
// is a dash.
std::string defaultCell(const std::string& cell)
{
    // The first wording must match whole, the second only by its first 12 characters, so that the
    // type named after it does not matter. This needs the raw cell: once the backtick text has
    // been extracted, the words "the default" are gone and the rule cannot apply.
    if (cell == "undefined selection" || cell.compare(0, 12, "the default ") == 0) {
        return "—";
    }
    // What is left are literal defaults such as 0, false, empty and null, the dash already written
    // for nested records, and enumerator names in backticks, for example available for the state
    // of a ServiceCodeEntry.
    return cellText(cell);
}

// Brings the formatting column into one spelling by going through the number, so that the
// comparison does not depend on how the hexadecimal text was typed in the table.
std::string normalMode(const std::string& cell)
{
    // The dash stands for no formatting and must be caught before the conversion, because
    // std::stol throws std::invalid_argument on text that does not start with a number. A plain
    // hyphen is a different character and would reach that exception.
    if (cell == "—") {
        return "0x0";
    }
    // With base 16 std::stol accepts the 0x prefix, so "0x10000" is read as 65536 and "0x4" as 4.
    // Both then go through the shared hexText helper, which decides the final spelling.
    return api_test::hexText(static_cast<int>(std::stol(cell, nullptr, 16)));
}

}  // namespace

// The table's rows in the layout of `api_test::describe`.
std::vector<std::string> api_test::tableRows(const char* rows)
{
    // Rows are appended in the order of the text, so an entry's position follows the table from
    // top to bottom, not the ids written in it.
    std::vector<std::string> result;
    // The argument must not be null, because a string is built from it here. A caller that passes
    // on the result of findTable has to deal with its nullptr first. An empty body is fine: the
    // loop does not run and the result is empty.
    std::istringstream in(rows);
    std::string line;
    while (std::getline(in, line)) {
        // The raw strings begin with a line break right after their opening parenthesis, so their
        // first line is empty and is skipped here. The bar must be the very first character; a row
        // indented by even one blank would be skipped too, without an error entry.
        if (line.empty() || line[0] != '|') {
            continue;
        }
        std::vector<std::string> cells;
        // The leading bar is cut off before splitting. Left in place, it would produce an empty
        // first cell, shift each column by one and change the cell count that decides how the row
        // is read.
        std::istringstream cellStream(line.substr(1));
        std::string cell;
        // The row for ResultCode's category is split into "4", "`category`", "string", "optional",
        // "null" and "0x4", six cells. Every bar separates, with no way to escape one, so a cell
        // cannot contain a bar itself.
        while (std::getline(cellStream, cell, '|')) {
            cells.push_back(trim(cell));
        }
        // A row that ends exactly at its last bar yields no further cell, but blanks after that
        // bar yield one that is empty after trimming. It is removed so that invisible trailing
        // blanks do not turn a six-cell row into a seven-cell one. The check for emptiness
        // protects back() when the line is a lone bar.
        if (!cells.empty() && cells.back().empty()) {
            cells.pop_back();
        }
        // Six cells mean a sequence member, the one layout with a Default column. This runs before
        // the general pass below because defaultCell has to see the original wording: cellText
        // alone would turn the default date-time cell into the type name DatetimeTz instead of a
        // dash.
        if (cells.size() == 6) {
            cells[4] = defaultCell(cells[4]);
        }
        // Takes the backticks off the remaining columns. Ids, multiplicities and formatting values
        // have none and come out as they went in, so the pass needs no knowledge of which column
        // it is on.
        for (std::size_t i = 0; i < cells.size(); ++i) {
            // Leaves out just the Default cell of a six-cell row, which was converted above. In
            // the shorter layouts index 4 does not occur, so each of their cells is handled.
            if (cells.size() != 6 || i != 4) {
                cells[i] = cellText(cells[i]);
            }
        }
        // Puts the cells back together in one line with uniform separators, so the alignment and
        // backticks of the table no longer matter. For startTime of PathSourceAttributes the line
        // starts "1 | startTime | DatetimeTz | one | — | " and ends with the normalized mode.
        if (cells.size() == 6) {
            result.push_back(cells[0] + " | " + cells[1] + " | " + cells[2] + " | " + cells[3] +
                             " | " + cells[4] + " | " + normalMode(cells[5]));
        }
        else if (cells.size() == 3 || cells.size() == 4) {
            // The tables spell out the state in which nothing is selected, but the descriptors
            // have no entry for it: SELECTION_INFO[0] of ResolveResultChoice is already
            // resolveInformation, with id 0. The continue belongs to the loop over lines, so the
            // row is dropped as a whole.
            if (cells[0] == "-1") {
                continue;  // the undefined selection
            }
            // Choice tables whose selections all have mode 0x0 leave the formatting column out. A
            // dash is put in for it, so the three-cell row of revoked gives "0 | revoked |
            // AuthorizationRevokedValue | 0x0", while the four-cell row of routerId keeps its own
            // 0x4.
            result.push_back(cells[0] + " | " + cells[1] + " | " + cells[2] + " | " +
                             normalMode(cells.size() == 4 ? cells[3] : "—"));
        }
        else if (cells.size() == 2) {
            // An enumerator has just a value and a name, so the USER row of UserType gives "1 |
            // USER". No formatting is added here, unlike for a selection.
            result.push_back(cells[0] + " | " + cells[1]);
        }
        else {
            // Any other count, for example five cells after a forgotten column or none for a lone
            // bar, is a mistake in the transcription. The row is kept with its text instead of
            // being dropped, so that the mistake shows up in the result and the line can be found.
            result.push_back("UNREADABLE ROW " + line);
        }
    }
    return result;
}

// Finds a table body by linear search and returns the first match as a pointer into static text,
// which the caller must not free. An empty string and nullptr say different things: the first is a
// known type without rows, the second a type for which no table has been transcribed.
const char* api_test::findTable(const std::string& grouping, const std::string& type)
{
    for (const TypeTable& table : k_TABLES) {
        // Both comparisons have a std::string on one side and so compare characters, not
        // addresses. The grouping is needed as well: asking for ResolveResult by name alone would
        // find the protocol table even when the metadata one is meant.
        if (grouping == table.d_grouping && type == table.d_type) {
            return table.d_rows;
        }
    }
    return nullptr;
}

// The base types of the customized types, from the sentences that specify
// them.
std::string api_test::customizedBase(const std::string& grouping, const std::string& type)
{
    // Keyed by the qualified name in the same "grouping::Type" form that the test below uses. The
    // map is built on the first call and shared by later ones. A new customized type needs its
    // entry here, with the base type spelled as in the Type column: int32, not int.
    static const std::map<std::string, std::string> bases = {
        {"protocol::Result", "int32"},
        {"protocol::Uts", "string"},
        {"protocol::ResolveReason", "int32"},
        {"token::AddressType", "int32"},
    };
    const auto found = bases.find(grouping + "::" + type);
    // An unknown type gets a text that is no type name instead of an empty string or an exception,
    // so a comparison with a real base type fails and its message says why.
    return found == bases.end() ? "NOT LISTED" : found->second;
}

namespace {

// Compares in both directions. The shared check goes from the generated types to the tables; the
// loop after it goes from the tables back to the types, which would otherwise leave a table with a
// misspelled or removed type name unread and unnoticed.
TEST(GeneratedDescriptorsTest, MatchTheTypeTables)
{
    QV_API_SKIP_UNLESS_TYPE_WIDE();
    api_test::checkAllTypes(api_test::TypeCheck::e_TABLES);
    // Every transcribed table belongs to a generated type.
    std::map<std::string, int> listed;
// Turns each entry of the type list into one counting statement. The # operator makes strings of
// the tokens, so protocol and Error increase listed["protocol::Error"]. A key is created with 0 at
// its first use, so the first count gives 1.
#define QV_COUNT_TYPE(grouping, Type) ++listed[std::string(#grouping) + "::" + #Type];
    // The list expands to a run of complete statements, each with the semicolon from the macro
    // above, so none follows here. The helper macro is removed right after, which keeps its name
    // free for other uses.
    QV_API_ALL_TYPES(QV_COUNT_TYPE)
#undef QV_COUNT_TYPE
    for (const TypeTable& table : k_TABLES) {
        // Exactly one is required. A table without a generated type gives 0, because the lookup
        // inserts a zero for an unknown key, and a type that appears twice in the list gives 2.
        // The message names the table, since the numbers alone would not tell which one is wrong.
        EXPECT_EQ(1, listed[std::string(table.d_grouping) + "::" + table.d_type])
            << table.d_grouping << "::" << table.d_type;
    }
}

// Asks for the rules that hold for any descriptor regardless of what its table says, so a failure
// here points to the descriptors themselves and not to the transcription above.
TEST(GeneratedDescriptorsTest, EveryDescriptorKeepsTheCommonRules)
{
    QV_API_SKIP_UNLESS_TYPE_WIDE();
    api_test::checkAllTypes(api_test::TypeCheck::e_DESCRIPTORS);
}

// A sequence with an inline choice answers to two sets of names. Names of the choice's selections
// match in any case and lead to the member that holds the choice, while the sequence's own member
// names have to match exactly. Metadata's ResolveResult has both kinds: the member name, and
// Choice with resolveInformation and errorInfo.
TEST(GeneratedDescriptorsTest, InlineChoiceSelectionsMatchIgnoringCase)
{
    using qvlink::api::metadata::ResolveResult;
    // Position 1 follows the type table, where name has id 0 and Choice id 1. The lookups return
    // pointers to these static descriptors, so the test compares addresses and would reject an
    // equal copy.
    const qvlink::api::AttributeInfo* choice = &ResolveResult::MEMBER_INFO[1];
    // Stops the test if position 1 is some other member, because nearly all expectations below are
    // built on this pointer and would fail in confusing ways. The macro compares the characters,
    // not the two pointers.
    ASSERT_STREQ("Choice", choice->d_name_p);
    // The mode that the type tables give to each member called Choice, such as those of OpenResult
    // and RouteResult. Nested choices under a name of their own, such as UserInfo in the token
    // tables, have 0x0 instead.
    EXPECT_EQ(0x10000, choice->d_formattingMode);

    // A name to look up and the descriptor it must lead to, with nullptr for a name that must not
    // be found.
    struct Case {
        const char* d_name;
        const qvlink::api::AttributeInfo* d_expected;
    };
    // CHOICE and NAME fail although Choice and name succeed, which shows that ignoring case is
    // limited to selection names. The last two rows are one character shorter and one longer than
    // resolveInformation, 17 and 19 against 18, so neither a prefix nor an extension may count as
    // a match.
    const Case cases[] = {
        {"RESOLVEINFORMATION", choice},
        {"resolveInformation", choice},
        {"ErrorInfo", choice},
        {"Choice", choice},
        {"CHOICE", nullptr},
        {"name", &ResolveResult::MEMBER_INFO[0]},
        {"NAME", nullptr},
        {"resolveInformatio", nullptr},
        {"resolveInformationX", nullptr},
    };
    // Runs each name through both lookup functions against the same expected pointer, so the two
    // cannot drift apart without a failure. The name is added to the message because a failed
    // pointer comparison prints only addresses.
    for (const Case& c : cases) {
        // The lookup takes the length as an int and apart from the text, which allows names that
        // are not terminated. Here the length is that of the whole string; the check after the
        // loop passes a shorter one on purpose.
        EXPECT_EQ(c.d_expected,
                  ResolveResult::lookupAttributeInfo(c.d_name, static_cast<int>(std::strlen(c.d_name))))
            << c.d_name;
        // The contract's member lookup, which the codecs use, follows the
        // same rule.
        EXPECT_EQ(c.d_expected,
                  ResolveResult::findMemberInfo(c.d_name, static_cast<int>(std::strlen(c.d_name))))
            << c.d_name;
    }
    // A length one short of a selection name does not match either.
    EXPECT_EQ(nullptr, ResolveResult::lookupAttributeInfo("errorInfo", 8));

    // Selection names of the choice itself match exactly.
    using qvlink::api::metadata::ResolveResultChoice;
    // Asked directly, the choice returns its own selection descriptor, not the Choice member that
    // the sequence returned for the same name. The length 18 covers the full name, 7 characters
    // for resolve and 11 for Information.
    EXPECT_EQ(&ResolveResultChoice::SELECTION_INFO[0],
              ResolveResultChoice::lookupSelectionInfo("resolveInformation", 18));
    // The same upper-case name was accepted above through ResolveResult. Ignoring case therefore
    // belongs to the lookup of the enclosing sequence, and code that goes on from there to the
    // choice cannot reuse the name as it was given if its case differs.
    EXPECT_EQ(nullptr, ResolveResultChoice::lookupSelectionInfo("RESOLVEINFORMATION", 18));
}

// The counterpart to the test above. GenerateTokenRequest does contain a choice, UserInfo, but as
// an ordinary optional member with mode 0x0, so neither the relaxed case rule nor the access to
// selection names applies to it.
TEST(GeneratedDescriptorsTest, SequencesWithoutInlineChoiceMatchNamesExactly)
{
    using qvlink::api::token::GenerateTokenRequest;
    // UserInfo has id 1 in the type table and so is the second descriptor. This match also proves
    // that the failures below come from the spelling, not from a lookup that finds nothing at all.
    EXPECT_EQ(&GenerateTokenRequest::MEMBER_INFO[1],
              GenerateTokenRequest::lookupAttributeInfo("UserInfo", 8));
    // One letter in the wrong case is enough to miss. An element written as userInfo is therefore
    // unknown to this type, although a selection of an inline choice would have tolerated the same
    // difference.
    EXPECT_EQ(nullptr, GenerateTokenRequest::lookupAttributeInfo("userInfo", 8));
    // Tried in full upper case too, the form that did match for RESOLVEINFORMATION in the test
    // above.
    EXPECT_EQ(nullptr, GenerateTokenRequest::lookupAttributeInfo("USERINFO", 8));
    // Names of a nested choice's selections are not attributes.
    EXPECT_EQ(nullptr, GenerateTokenRequest::lookupAttributeInfo("LogonInfo", 9));
}

}  // namespace
