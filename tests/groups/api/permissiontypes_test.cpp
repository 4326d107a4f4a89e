// The permission-service types: their enumerations, selections and print
// forms.

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "groups/api/messages/permission.h"
#include "testing/countingallocator.h"
#include "tests/groups/api/typetestutil.h"

namespace permissiontypes_test {
namespace {

using namespace qvlink::api::permission;
using qvlink::api::permission::Request;  // also a name of the protocol grouping
using qvlink::api::permission::Response;  // also a name of the protocol grouping
using api_test::printed;

// Takes the three values through int and text in both directions, then feeds input that must be
// refused. Refusal is a return of -1 with the caller's variable left as it was, so a caller's
// default survives bad input.
TEST(PermissionEnumerationTest, UserType)
{
    const char* const names[] = {"INVALID", "USER", "APP"};
    for (int value = 0; value < 3; ++value) {
        // The two starting values differ on purpose: fromInt starts from APP and fromString from
        // INVALID, so for each value at least one of the two conversions has to overwrite what was
        // there.
        UserType::Value result = UserType::APP;
        EXPECT_EQ(0, UserType::fromInt(&result, value));
        EXPECT_EQ(value, static_cast<int>(result));
        EXPECT_STREQ(names[value], UserType::toString(result));
        result = UserType::INVALID;
        EXPECT_EQ(0, UserType::fromString(&result, names[value],
                                          static_cast<int>(std::strlen(names[value]))));
        EXPECT_EQ(value, static_cast<int>(result));
    }
    // 3 is one past the last enumerator, so it marks the upper edge of the range, and -1 marks the
    // lower one.
    for (int value : {3, -1, 100}) {
        UserType::Value result = UserType::USER;
        EXPECT_EQ(-1, UserType::fromInt(&result, value)) << value;
        EXPECT_EQ(UserType::USER, result);
    }
    // Matching is exact in case and in length: "USE" is a prefix of USER, "USERS" has USER as its
    // prefix, and "INVALID " differs from an enumerator by one trailing blank.
    for (const char* text : {"user", "User", "USE", "USERS", "", "INVALID "}) {
        UserType::Value result = UserType::APP;
        EXPECT_EQ(-1, UserType::fromString(&result, text, static_cast<int>(std::strlen(text))))
            << text;
        EXPECT_EQ(UserType::APP, result);
    }
    // A number outside the enumeration has no text and gives null, so a caller must check before
    // using the result as a string.
    EXPECT_EQ(nullptr, UserType::toString(static_cast<UserType::Value>(3)));
}

TEST(PermissionEnumerationTest, UserSubType)
{
    const char* const names[] = {"INVALID", "SINGLE_USER_DISPLAY", "MULTI_USER_DISPLAY",
                                 "DERIVED_DATA", "NON_DISPLAY_BLACKBOX"};
    for (int value = 0; value < 5; ++value) {
        UserSubType::Value result = UserSubType::INVALID;
        EXPECT_EQ(0, UserSubType::fromInt(&result, value));
        EXPECT_STREQ(names[value], UserSubType::toString(result));
        EXPECT_EQ(0, UserSubType::fromString(&result, names[value],
                                             static_cast<int>(std::strlen(names[value]))));
        EXPECT_EQ(value, static_cast<int>(result));
    }
    // 5 is one past the last of the five values, and the text has the right letters in the wrong
    // case. Both leave DERIVED_DATA in place.
    UserSubType::Value result = UserSubType::DERIVED_DATA;
    EXPECT_EQ(-1, UserSubType::fromInt(&result, 5));
    EXPECT_EQ(-1, UserSubType::fromString(&result, "derived_data", 12));
    EXPECT_EQ(UserSubType::DERIVED_DATA, result);
}

TEST(PermissionPrintTest, DefaultUserDetailsAndAttributes)
{
    // The second number passed to printed is the indentation step: -1 gives one line and 4 gives
    // indented lines. Members without a value print as NULL, while an empty string prints as a
    // pair of quotes.
    EXPECT_EQ("[ serviceName = \"\" updateTime = 0 isKyf = false subType = INVALID "
              "ipRanges = \"\" hasPermissions = NULL inHonestyRpt = NULL inactiveFlag = NULL "
              "hasDirectContributor = NULL ]",
              printed(UserDetails(), 0, -1));
    UserAttributes attributes;
    attributes.userType() = UserType::APP;
    EXPECT_EQ("[\n"
              "    canonicalName = \"\"\n"
              "    userName = \"\"\n"
              "    userType = APP\n"
              "    updateTime = 0\n"
              "    serviceName = \"\"\n"
              "    detailsUpdateTime = 0\n"
              "]\n",
              printed(attributes, 0, 4));
    // A value that is no enumerator prints as its number.
    attributes.userType() = static_cast<UserType::Value>(7);
    EXPECT_EQ("[ canonicalName = \"\" userName = \"\" userType = 7 updateTime = 0 "
              "serviceName = \"\" detailsUpdateTime = 0 ]",
              printed(attributes, 0, -1));
}

TEST(PermissionPrintTest, Requests)
{
    Request request;
    EXPECT_EQ("[\nSELECTION UNDEFINED\n]\n", printed(request, 0, 4));

    // A sequence without attributes prints nothing at all.
    EXPECT_EQ("", printed(UserListRequest(), 0, 4));
    // Since the value prints nothing, the line that holds it in the next checks looks odd: two
    // blanks before the bracket on one line, and the closing bracket right after the equals sign
    // in the indented form, where no newline comes from the value.
    EXPECT_EQ("", printed(UserListRequest(), 0, -1));
    request.makeUserListRequest();
    EXPECT_EQ("[ userListRequest =  ]", printed(request, 0, -1));
    EXPECT_EQ("[\n    userListRequest = ]\n", printed(request, 0, 4));

    // Making another selection replaces the user list request in the same object. The name set
    // here prints without quotes, unlike the plain string appName further down.
    PermissionRequest& permission = request.makePermissionRequest();
    permission.canonicalName().makeValue(qvlink::api::String("jdoe@firm"));
    permission.updateTime().makeValue(1700000000);
    EXPECT_EQ("[ permissionRequest = [ canonicalName = jdoe@firm userName = NULL appName = NULL "
              "updateTime = 1700000000 serviceName = NULL ] ]",
              printed(request, 0, -1));

    request.makeEidDetailsRequest();
    EXPECT_EQ("[ eidDetailsRequest = [ eids = [ ] ] ]", printed(request, 0, -1));
    request.makeUserInfoRequest().makeAppName() = "app";
    EXPECT_EQ("[ userInfoRequest = [ appName = \"app\" ] ]", printed(request, 0, -1));
    // Only the inner choice changes here: guid replaces appName, and the outer selection stays
    // userInfoRequest.
    request.userInfoRequest().makeGuid() = 77;
    EXPECT_EQ("[ userInfoRequest = [ guid = 77 ] ]", printed(request, 0, -1));
}

// Fills a response with nested strings and arrays from a counting allocator, then switches the
// selection. The count must drop to zero, which shows that the old value is destroyed and not
// merely hidden behind the new selection.
TEST(PermissionChoiceTest, AnotherResponseReplacesThePermissionList)
{
    testing_support::CountingAllocator allocator;
    Response response(&allocator);
    PermissionResponse& permissions = response.makePermissionResponse();
    for (int i = 0; i < 3; ++i) {
        UserPermissions& entry = permissions.permissions().emplace_back();
        entry.serviceName() = "a service name long enough to allocate";
        entry.consumeEids() = {1, 2, 3};
        entry.serviceInfos().emplace_back().catalogId() = i;
    }
    // Without this check the later zero would prove nothing, as it would also hold if the entries
    // had never used the allocator.
    EXPECT_GT(allocator.outstanding(), 0u);

    // Selecting by id gives a default value, which itself takes no memory from the allocator: guid
    // is 0 and the details equal a fresh UserDetails.
    EXPECT_EQ(0, response.makeSelection(Response::SELECTION_ID_USER_INFO_RESPONSE));
    EXPECT_EQ(0u, allocator.outstanding());
    EXPECT_TRUE(response.isUserInfoResponseValue());
    EXPECT_EQ(0, response.userInfoResponse().guid());
    EXPECT_EQ(UserDetails(), response.userInfoResponse().appDetails());
    EXPECT_EQ(UserSubType::INVALID, response.userInfoResponse().appDetails().subType());
}

}  // namespace
}  // namespace permissiontypes_test
