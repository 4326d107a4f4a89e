/*
 * Holds lists of message types as macros that take another macro as their argument and apply it to
 * each entry. The caller defines a macro with two parameters, passes its name to one part or to
 * the combined list, and gets one expansion per type, in the order written. Nothing is generated
 * or checked until that happens, since the lists are only tokens before then. The message headers
 * are included so that the types are declared wherever a list is expanded; a grouping from another
 * header would need its include here as well. Parts 1 to 8 hold protocol types, part 9 metadata,
 * part 10 token, and parts 11 and 12 permission.
 */
#ifndef TESTS_GROUPS_API_ALLTYPES_H
#define TESTS_GROUPS_API_ALLTYPES_H

// Every generated message type, by grouping, as the type tables list them:
// X(grouping, Type) for each. The tests that run over all types expand
// these lists, so a type missing from a schema fails to compile.
//
// The list comes in parts of about fifteen types; the build compiles each
// part's checks in a unit of its own (see alltypeschecks.h). A new type
// joins a part of its grouping; a part that grows past about twenty types
// is split, the new part added to QV_API_ALL_TYPES.

#include "groups/api/messages/metadata.h"
#include "groups/api/messages/permission.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/messages/token.h"

// X is only the parameter's name, so the caller's macro may be called anything. A macro that joins
// its two arguments with :: turns the first entry into protocol::ResultCode. One that expands to +
// 1 counts the entries: 0 followed by this part gives 15. Entries are separated by spaces alone,
// so the caller's macro must supply the semicolon, comma or operator that its use needs. With a
// comma, the last entry leaves one trailing, which an initialiser list accepts but a function call
// does not.
#define QV_API_TYPES_PART1(X)                                                                     \
    X(protocol, ResultCode)                                                                       \
    X(protocol, Result)                                                                           \
    X(protocol, SubscriptionException)                                                            \
    X(protocol, ErrorInfo)                                                                        \
    X(protocol, AuthorizationUpdate)                                                              \
    X(protocol, AuthorizationUpdateInfo)                                                          \
    X(protocol, AuthorizationRevokedValue)                                                        \
    X(protocol, AuthorizationEidChangedValue)                                                     \
    X(protocol, AuthorizationResponseControl)                                                     \
    X(protocol, AuthorizationResponsePrivileges)                                                  \
    X(protocol, NodeStatus)                                                                       \
    X(protocol, SubscriptionRequest)                                                              \
    X(protocol, SubscriptionResponse)                                                             \
    X(protocol, SubscriptionResult)                                                               \
    X(protocol, SourceIdAndSequenceNumber)

// Short names such as Error, Open and Reachable are ordinary tokens to the preprocessor. If
// another header defines a macro with the same name, the entry is replaced by that macro's text
// before the caller's macro receives it, unless the caller applies # or ## to the argument. A
// strange error on one entry may therefore come from an include placed ahead of the expansion and
// not from the list. This part has 16 entries.
#define QV_API_TYPES_PART2(X)                                                                     \
    X(protocol, MulticastEndpoint)                                                                \
    X(protocol, MulticastEndpointRange)                                                           \
    X(protocol, EventFilter)                                                                      \
    X(protocol, FieldIdWhitelist)                                                                 \
    X(protocol, ContentFilter)                                                                    \
    X(protocol, Error)                                                                            \
    X(protocol, Connectivity)                                                                     \
    X(protocol, Reachable)                                                                        \
    X(protocol, ReachableChoice)                                                                  \
    X(protocol, IgnoredConnectivity)                                                              \
    X(protocol, DataSet)                                                                          \
    X(protocol, Permissions)                                                                      \
    X(protocol, ContentTransform)                                                                 \
    X(protocol, Uts)                                                                              \
    X(protocol, OpenRequest)                                                                      \
    X(protocol, Open)

// Each entry but the last must end in a backslash, and the backslash must be the last character on
// its line. To add a type after ResolutionNote, first give that line a backslash; otherwise the
// definition ends there and the new entry becomes stray text outside the macro. Do not put a
// double-slash comment between the entries: lines are joined before comments are removed, so it
// would swallow all entries that follow it in the part.
#define QV_API_TYPES_PART3(X)                                                                     \
    X(protocol, ResumeFrom)                                                                       \
    X(protocol, DisableSubscriptionData)                                                          \
    X(protocol, OpenRequestConnectivity)                                                          \
    X(protocol, OpenResponse)                                                                     \
    X(protocol, OpenResult)                                                                       \
    X(protocol, OpenResultChoice)                                                                 \
    X(protocol, Opened)                                                                           \
    X(protocol, Close)                                                                            \
    X(protocol, ResolutionRequest)                                                                \
    X(protocol, Resolve)                                                                          \
    X(protocol, ResolutionResponse)                                                               \
    X(protocol, ResolutionResult)                                                                 \
    X(protocol, ResolutionResultChoice)                                                           \
    X(protocol, ResolveSuccess)                                                                   \
    X(protocol, ResolutionNote)

// The whole part expands on the single line where it is used. All 16 entries therefore see the
// same value of __LINE__, and a macro that builds unique names from it would produce the same name
// 16 times. Names should be built from the grouping and the type, which differ for each entry. For
// the same reason a compiler message may point at the line of use, and the type name in the
// message is the better guide to the entry at fault.
#define QV_API_TYPES_PART4(X)                                                                     \
    X(protocol, ResolutionFieldException)                                                         \
    X(protocol, RouteRequest)                                                                     \
    X(protocol, Route)                                                                            \
    X(protocol, RouteResponse)                                                                    \
    X(protocol, RouteResult)                                                                      \
    X(protocol, RouteResultChoice)                                                                \
    X(protocol, RouteSuccess)                                                                     \
    X(protocol, RouteSuccessRoute)                                                                \
    X(protocol, ResolveAndRouteRequest)                                                           \
    X(protocol, ResolveAndRoute)                                                                  \
    X(protocol, ResolveAndRouteResponse)                                                          \
    X(protocol, ResolveAndRouteResult)                                                            \
    X(protocol, ResolveAndRouteResultChoice)                                                      \
    X(protocol, TopicRouting)                                                                     \
    X(protocol, RoutedStream)                                                                     \
    X(protocol, UpdateStreams)

// An entry carries two tokens and nothing about the kind of type behind it. A check that needs to
// treat kinds differently has to decide from the type itself, for example through a trait or an
// overload, because the macro it passes in sees only protocol and a name such as
// TopicContextEntry. Adding a third argument to an entry would break the callers' macros, which
// take two.
#define QV_API_TYPES_PART5(X)                                                                     \
    X(protocol, UpdateRoute)                                                                      \
    X(protocol, UpdateResolution)                                                                 \
    X(protocol, ResubscriptionRequest)                                                            \
    X(protocol, Resubscription)                                                                   \
    X(protocol, ResubscriptionResponse)                                                           \
    X(protocol, ResubscriptionResult)                                                             \
    X(protocol, DesubscriptionRequest)                                                            \
    X(protocol, DesubscriptionResponse)                                                           \
    X(protocol, DesubscriptionResult)                                                             \
    X(protocol, SubscriptionLost)                                                                 \
    X(protocol, RecapRequest)                                                                     \
    X(protocol, Recap)                                                                            \
    X(protocol, RecapResponse)                                                                    \
    X(protocol, RecapResult)                                                                      \
    X(protocol, TopicContext)                                                                     \
    X(protocol, TopicContextEntry)

// ResolveRequest, ResolveResponse and ResolveResult are listed here under protocol and again in
// part 9 under metadata. They are separate types, so a macro that makes an identifier or a test
// name must use the grouping too. From the type name alone, both ResolveRequest entries would give
// the same identifier, and a unit that expands both parts would then define it twice. Bringing
// both namespaces in with using directives would make the bare name ambiguous in the same way.
#define QV_API_TYPES_PART6(X)                                                                     \
    X(protocol, TopicListRecap)                                                                   \
    X(protocol, TopicListRecapEntry)                                                              \
    X(protocol, AvailableTopicListEvent)                                                          \
    X(protocol, TopicAvailableEvent)                                                              \
    X(protocol, TopicUnavailableEvent)                                                            \
    X(protocol, TopicEventEntry)                                                                  \
    X(protocol, ResolveRequest)                                                                   \
    X(protocol, ResolveReason)                                                                    \
    X(protocol, ResolveResponse)                                                                  \
    X(protocol, ResolveResult)                                                                    \
    X(protocol, Entitlement)                                                                      \
    X(protocol, ObjectIdResolveRequest)                                                           \
    X(protocol, Topic)                                                                            \
    X(protocol, ObjectIdResolveResponse)                                                          \
    X(protocol, ObjectIdResolveResult)

// The order of entries does not matter to the lists themselves, but it does to a caller that
// numbers them, for example through an enumeration. In the combined list the first entry here,
// RegisterSubscriptionServiceRequest, has the zero-based position 93, after the 15, 16, 15, 16, 16
// and 15 entries of parts 1 to 6. A type inserted in an earlier part moves it to 94, so such
// numbers should not be stored or written out as constants.
#define QV_API_TYPES_PART7(X)                                                                     \
    X(protocol, RegisterSubscriptionServiceRequest)                                               \
    X(protocol, RegisterSubscriptionServiceResponse)                                              \
    X(protocol, RegisterResolveServiceRequest)                                                    \
    X(protocol, RegisterResolveServiceResponse)                                                   \
    X(protocol, RegisterRequestServiceRequest)                                                    \
    X(protocol, RegisterRequestServiceRequestEntry)                                               \
    X(protocol, RegisterRequestServiceResponse)                                                   \
    X(protocol, RegisterRequestServiceResponseEntry)                                              \
    X(protocol, DeregisterService)                                                                \
    X(protocol, DeregisterServiceEntry)                                                           \
    X(protocol, SubServiceCodeRegistrationEntry)                                                  \
    X(protocol, SubServiceCodeRange)                                                              \
    X(protocol, SubServiceCodeRangePriority)                                                      \
    X(protocol, ServiceCodeStateIndication)                                                       \
    X(protocol, ServiceCodeStateEntry)                                                            \
    X(protocol, SubServiceCodeStatus)

// This is the last protocol part; with its 16 entries the grouping comes to 125. Nothing in the
// list notices an entry that appears twice. The caller's macro is then expanded twice for the same
// type, which is an error if it defines something by name but passes silently if it only runs a
// check. When moving a type from one part to another, delete the old entry in the same change.
#define QV_API_TYPES_PART8(X)                                                                     \
    X(protocol, SubServiceCodeStatusEntry)                                                        \
    X(protocol, RegistrationRequest)                                                              \
    X(protocol, RegistrationResponse)                                                             \
    X(protocol, DeregistrationRequest)                                                            \
    X(protocol, DeregistrationResponse)                                                           \
    X(protocol, ServiceStateChange)                                                               \
    X(protocol, RerouteIndication)                                                                \
    X(protocol, LoadIndication)                                                                   \
    X(protocol, ServiceCodeEntry)                                                                 \
    X(protocol, ServiceState)                                                                     \
    X(protocol, ServiceProperty)                                                                  \
    X(protocol, Path)                                                                             \
    X(protocol, PathSourceAttributes)                                                             \
    X(protocol, PathSourcePublisherConnectionInfo)                                                \
    X(protocol, PathUpdateSequence)                                                               \
    X(protocol, PublisherSubServiceCodeRange)

// All 14 metadata types fit in this one part. The grouping name is repeated in each entry because
// a macro cannot remember it from one expansion to the next, and a wrong one would select a
// different type or none. ErrorInfo shows the risk: it exists in each of the four groupings, so
// writing protocol in place of metadata here would still compile while testing the protocol type a
// second time and the metadata type not at all.
#define QV_API_TYPES_PART9(X)                                                                     \
    X(metadata, Request)                                                                          \
    X(metadata, ResolveRequest)                                                                   \
    X(metadata, ResolveServiceIdentifier)                                                         \
    X(metadata, ResolveMultipleServicesRequest)                                                   \
    X(metadata, DownloadRequest)                                                                  \
    X(metadata, Response)                                                                         \
    X(metadata, ResolveResponse)                                                                  \
    X(metadata, ResolveInformation)                                                               \
    X(metadata, ResolveMultipleServicesResponse)                                                  \
    X(metadata, ResolveResult)                                                                    \
    X(metadata, ResolveResultChoice)                                                              \
    X(metadata, DownloadResponse)                                                                 \
    X(metadata, FileData)                                                                         \
    X(metadata, ErrorInfo)

// The 15 token types start at position 139 of the combined list, after 125 protocol and 14
// metadata entries. Request and Response appear here as well as under metadata and permission, so
// output that prints only the type name cannot tell the three apart. A macro that turns both
// arguments into text with # can print the grouping as well. Since # takes the argument as
// spelled, the text stays the same as in this list.
#define QV_API_TYPES_PART10(X)                                                                    \
    X(token, Request)                                                                             \
    X(token, GenerateTokenRequest)                                                                \
    X(token, UserInfo)                                                                            \
    X(token, LogonInfo)                                                                           \
    X(token, DirectoryServiceInfo)                                                                \
    X(token, AppInfo)                                                                             \
    X(token, AppNameAndKey)                                                                       \
    X(token, AddressInfo)                                                                         \
    X(token, AddressType)                                                                         \
    X(token, GenerateNuvrelTokenRequest)                                                          \
    X(token, CloneTokenRequest)                                                                   \
    X(token, Response)                                                                            \
    X(token, GenerateTokenResponse)                                                               \
    X(token, CloneTokenResponse)                                                                  \
    X(token, ErrorInfo)

// The permission types are split between this part and the next, 13 entries in each. A unit that
// expands only one of them covers half of the grouping, so whatever uses the parts singly has to
// include both. Request and PermissionRequest are different entries: a name pasted together from
// grouping and type gives permissionRequest for the first and permissionPermissionRequest for the
// second, so the two do not collide.
#define QV_API_TYPES_PART11(X)                                                                    \
    X(permission, Request)                                                                        \
    X(permission, PermissionRequest)                                                              \
    X(permission, UserListRequest)                                                                \
    X(permission, EidDetailsRequest)                                                              \
    X(permission, UserDetailsRequest)                                                             \
    X(permission, ServiceListRequest)                                                             \
    X(permission, AsidPermissionRequest)                                                          \
    X(permission, DefaultPermissionsRequest)                                                      \
    X(permission, UserInfoRequest)                                                                \
    X(permission, Response)                                                                       \
    X(permission, PermissionResponse)                                                             \
    X(permission, DefaultPermissionsResponse)                                                     \
    X(permission, UserPermissions)

// Continues the permission entries. If a further part is split off, its macro needs a name not yet
// used, because defining the same macro again with a different body is not allowed. Forgetting to
// expand the new macro anywhere gives no error, as an unused macro is legal; its types would
// simply drop out of the checks.
#define QV_API_TYPES_PART12(X)                                                                    \
    X(permission, ServiceInformation)                                                             \
    X(permission, UserListResponse)                                                               \
    X(permission, UserAttributes)                                                                 \
    X(permission, EidDetailsResponse)                                                             \
    X(permission, EidDetails)                                                                     \
    X(permission, UserDetailsResponse)                                                            \
    X(permission, UserInfoResponse)                                                               \
    X(permission, UserDetails)                                                                    \
    X(permission, ServiceListResponse)                                                            \
    X(permission, ServiceDetails)                                                                 \
    X(permission, ErrorInfo)                                                                      \
    X(permission, UserType)                                                                       \
    X(permission, UserSubType)

// Passes the caller's macro on to each part in turn, 180 entries in all: 125 protocol, 14
// metadata, 15 token and 26 permission. Each part must appear here exactly once. The caller's
// macro cannot expand this list again from inside its own body, because the preprocessor does not
// replace a macro within its own expansion; a check of each type against each other type needs a
// different construction. A unit that expands this macro also compiles the check for all 180 types
// at once, which the separate parts avoid.
#define QV_API_ALL_TYPES(X)                                                                       \
    QV_API_TYPES_PART1(X)                                                                         \
    QV_API_TYPES_PART2(X)                                                                         \
    QV_API_TYPES_PART3(X)                                                                         \
    QV_API_TYPES_PART4(X)                                                                         \
    QV_API_TYPES_PART5(X)                                                                         \
    QV_API_TYPES_PART6(X)                                                                         \
    QV_API_TYPES_PART7(X)                                                                         \
    QV_API_TYPES_PART8(X)                                                                         \
    QV_API_TYPES_PART9(X)                                                                         \
    QV_API_TYPES_PART10(X)                                                                        \
    QV_API_TYPES_PART11(X)                                                                        \
    QV_API_TYPES_PART12(X)

#endif
