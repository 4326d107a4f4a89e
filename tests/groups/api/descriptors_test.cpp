// The generated descriptor tables against the type tables that specify
// them, transcribed below as they are written there (names, ids, types,
// multiplicity, defaults and formatting modes), and the invariants that
// every descriptor of every type keeps.

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/groups/api/alltypes.h"
#include "tests/groups/api/typetestutil.h"

namespace {

struct TypeTable {
    const char* d_grouping;
    const char* d_type;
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

std::string trim(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// A cell without its backticks; "the token-service `ErrorInfo`" gives
// "ErrorInfo".
std::string cellText(const std::string& cell)
{
    const std::size_t open = cell.find('`');
    if (open == std::string::npos) {
        return cell;
    }
    const std::size_t close = cell.find('`', open + 1);
    return cell.substr(open + 1, close - open - 1);
}

std::string normalMode(const std::string& cell)
{
    if (cell == "—") {
        return "0x0";
    }
    return api_test::hexText(static_cast<int>(std::stol(cell, nullptr, 16)));
}

// The table's rows in the layout of `api_test::describe`.
std::vector<std::string> tableRows(const char* rows)
{
    std::vector<std::string> result;
    std::istringstream in(rows);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] != '|') {
            continue;
        }
        std::vector<std::string> cells;
        std::istringstream cellStream(line.substr(1));
        std::string cell;
        while (std::getline(cellStream, cell, '|')) {
            cells.push_back(cellText(trim(cell)));
        }
        if (!cells.empty() && cells.back().empty()) {
            cells.pop_back();
        }
        if (cells.size() == 6) {
            result.push_back(cells[0] + " | " + cells[1] + " | " + cells[2] + " | " + cells[3] +
                             " | " + cells[4] + " | " + normalMode(cells[5]));
        }
        else if (cells.size() == 3 || cells.size() == 4) {
            if (cells[0] == "-1") {
                continue;  // the undefined selection
            }
            result.push_back(cells[0] + " | " + cells[1] + " | " + cells[2] + " | " +
                             normalMode(cells.size() == 4 ? cells[3] : "—"));
        }
        else if (cells.size() == 2) {
            result.push_back(cells[0] + " | " + cells[1]);
        }
        else {
            result.push_back("UNREADABLE ROW " + line);
        }
    }
    return result;
}

const char* findTable(const std::string& grouping, const std::string& type)
{
    for (const TypeTable& table : k_TABLES) {
        if (grouping == table.d_grouping && type == table.d_type) {
            return table.d_rows;
        }
    }
    return nullptr;
}

template <class T>
void expectTable(const char* grouping, const char* name)
{
    SCOPED_TRACE(std::string(grouping) + "::" + name);
    EXPECT_STREQ(name, T::TYPE_NAME);
    if constexpr (api_test::isEnumeration<T>()) {
        const char* rows = findTable(grouping, name);
        ASSERT_NE(nullptr, rows);
        EXPECT_EQ(tableRows(rows), api_test::describe<T>());
    }
    else if constexpr (foundation::codecCategoryOf<T>() ==
                       foundation::CodecCategory::e_CUSTOMIZED) {
        // Specified by a sentence, not a table: an int with a range.
        EXPECT_TRUE((std::is_same_v<typename T::BaseType, int>));
        EXPECT_EQ(nullptr, findTable(grouping, name));
    }
    else {
        const char* rows = findTable(grouping, name);
        ASSERT_NE(nullptr, rows);
        EXPECT_EQ(tableRows(rows), api_test::describe<T>());
    }
}

TEST(GeneratedDescriptorsTest, MatchTheTypeTables)
{
#define QV_EXPECT_TABLE(grouping, Type) expectTable<api::grouping::Type>(#grouping, #Type);
    QV_API_ALL_TYPES(QV_EXPECT_TABLE)
#undef QV_EXPECT_TABLE
    // Every transcribed table belongs to a generated type.
    std::map<std::string, int> listed;
#define QV_COUNT_TYPE(grouping, Type) ++listed[std::string(#grouping) + "::" + #Type];
    QV_API_ALL_TYPES(QV_COUNT_TYPE)
#undef QV_COUNT_TYPE
    for (const TypeTable& table : k_TABLES) {
        EXPECT_EQ(1, listed[std::string(table.d_grouping) + "::" + table.d_type])
            << table.d_grouping << "::" << table.d_type;
    }
}

bool isProtocolMode(int mode)
{
    return mode == 0x0 || mode == 0x1 || mode == 0x2 || mode == 0x4 || mode == 0x10000;
}

// Ids equal to the index, exact lengths, empty annotations, the modes the
// generated types use, and lookups by id and name that find each record.
template <class Info, class ById, class ByName>
void expectDescriptors(const Info* table, int count, ById byId, ByName byName)
{
    for (int i = 0; i < count; ++i) {
        const Info& info = table[i];
        SCOPED_TRACE(info.d_name_p);
        EXPECT_EQ(i, info.d_id);
        EXPECT_EQ(static_cast<int>(std::strlen(info.d_name_p)), info.d_nameLength);
        EXPECT_STREQ("", info.d_annotation_p);
        EXPECT_TRUE(isProtocolMode(info.d_formattingMode)) << info.d_formattingMode;
        EXPECT_EQ(&info, byId(i));
        EXPECT_EQ(&info, byName(info.d_name_p, info.d_nameLength));
        // One byte short finds nothing, unless that shorter text is itself
        // a name.
        const Info* shorter = byName(info.d_name_p, info.d_nameLength - 1);
        if (shorter) {
            EXPECT_EQ(std::string(info.d_name_p, info.d_nameLength - 1), shorter->d_name_p);
        }
    }
    EXPECT_EQ(nullptr, byId(-1));
    EXPECT_EQ(nullptr, byId(count));
    EXPECT_EQ(nullptr, byName("", 0));
    EXPECT_EQ(nullptr, byName(nullptr, 0));
}

template <class T>
void expectTypeDescriptors(const char* name)
{
    SCOPED_TRACE(name);
    using foundation::CodecCategory;
    if constexpr (api_test::isEnumeration<T>()) {
        for (int i = 0; i < T::NUM_ENUM_VALUES; ++i) {
            const api::EnumeratorInfo& info = T::ENUM_VALUE_INFO[i];
            EXPECT_EQ(static_cast<int>(std::strlen(info.d_name_p)), info.d_nameLength);
            EXPECT_STREQ("", info.d_annotation_p);
        }
    }
    else if constexpr (foundation::codecCategoryOf<T>() == CodecCategory::e_SEQUENCE) {
        expectDescriptors(
            T::MEMBER_INFO, T::NUM_ATTRIBUTES, [](int id) { return T::lookupAttributeInfo(id); },
            [](const char* text, int length) { return T::lookupAttributeInfo(text, length); });
    }
    else if constexpr (foundation::codecCategoryOf<T>() == CodecCategory::e_CHOICE) {
        expectDescriptors(
            T::SELECTION_INFO, T::NUM_SELECTIONS,
            [](int id) { return T::lookupSelectionInfo(id); },
            [](const char* text, int length) { return T::lookupSelectionInfo(text, length); });
    }
}

TEST(GeneratedDescriptorsTest, EveryDescriptorKeepsTheCommonRules)
{
#define QV_EXPECT_DESCRIPTORS(grouping, Type)                                                     \
    expectTypeDescriptors<api::grouping::Type>(#grouping "::" #Type);
    QV_API_ALL_TYPES(QV_EXPECT_DESCRIPTORS)
#undef QV_EXPECT_DESCRIPTORS
}

TEST(GeneratedDescriptorsTest, InlineChoiceSelectionsMatchIgnoringCase)
{
    using api::metadata::ResolveResult;
    const api::AttributeInfo* choice = &ResolveResult::MEMBER_INFO[1];
    ASSERT_STREQ("Choice", choice->d_name_p);
    EXPECT_EQ(0x10000, choice->d_formattingMode);

    struct Case {
        const char* d_name;
        const api::AttributeInfo* d_expected;
    };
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
    for (const Case& c : cases) {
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
    using api::metadata::ResolveResultChoice;
    EXPECT_EQ(&ResolveResultChoice::SELECTION_INFO[0],
              ResolveResultChoice::lookupSelectionInfo("resolveInformation", 18));
    EXPECT_EQ(nullptr, ResolveResultChoice::lookupSelectionInfo("RESOLVEINFORMATION", 18));
}

TEST(GeneratedDescriptorsTest, SequencesWithoutInlineChoiceMatchNamesExactly)
{
    using api::token::GenerateTokenRequest;
    EXPECT_EQ(&GenerateTokenRequest::MEMBER_INFO[1],
              GenerateTokenRequest::lookupAttributeInfo("UserInfo", 8));
    EXPECT_EQ(nullptr, GenerateTokenRequest::lookupAttributeInfo("userInfo", 8));
    EXPECT_EQ(nullptr, GenerateTokenRequest::lookupAttributeInfo("USERINFO", 8));
    // Names of a nested choice's selections are not attributes.
    EXPECT_EQ(nullptr, GenerateTokenRequest::lookupAttributeInfo("LogonInfo", 9));
}

}  // namespace
