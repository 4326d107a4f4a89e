#ifndef TESTS_GROUPS_API_ALLTYPES_H
#define TESTS_GROUPS_API_ALLTYPES_H

// Every generated message type, by grouping, as the type tables list them:
// X(grouping, Type) for each. The tests that run over all types expand
// these lists, so a type missing from a schema fails to compile.

#include "groups/api/messages/metadata.h"
#include "groups/api/messages/permission.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/messages/token.h"

#define QV_API_PROTOCOL_TYPES(X)                                                                  \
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
    X(protocol, NodeStatus)

#define QV_API_METADATA_TYPES(X)                                                                  \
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

#define QV_API_TOKEN_TYPES(X)                                                                     \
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

#define QV_API_PERMISSION_TYPES(X)                                                                \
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
    X(permission, UserPermissions)                                                                \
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

#define QV_API_ALL_TYPES(X)                                                                       \
    QV_API_PROTOCOL_TYPES(X)                                                                      \
    QV_API_METADATA_TYPES(X)                                                                      \
    QV_API_TOKEN_TYPES(X)                                                                         \
    QV_API_PERMISSION_TYPES(X)

#endif
