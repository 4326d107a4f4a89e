// The token-service types: address types, selections, and the masking of
// tokens and keys in their print form.

#include <string>

#include <gtest/gtest.h>

#include "groups/api/messages/token.h"
#include "tests/groups/api/typetestutil.h"

namespace tokentypes_test {
namespace {

using namespace qvlink::api::token;
using qvlink::api::token::ErrorInfo;  // also a name of the protocol grouping
using qvlink::api::token::Request;  // also a name of the protocol grouping
using qvlink::api::token::Response;  // also a name of the protocol grouping
using api_test::printed;

TEST(TokenTypesTest, AddressTypeAcceptsZeroToThree)
{
    // One object serves both loops, because the second depends on the value the first one leaves
    // behind.
    AddressType type;
    for (int value = 0; value <= 3; ++value) {
        EXPECT_EQ(0, type.fromBaseValue(value)) << value;
        EXPECT_EQ(value, type.toBaseValue());
    }
    // A refused value returns -1 and changes nothing, so the object still holds the 3 from the
    // last round above. The cases are the neighbours of the valid range, 4 and -1, and one large
    // number.
    for (int value : {4, -1, 1 << 30}) {
        EXPECT_EQ(-1, type.fromBaseValue(value)) << value;
        EXPECT_EQ(3, type.toBaseValue());
    }
}

TEST(TokenTypesTest, DefaultGenerateTokenRequest)
{
    // With -1 spaces per level the value is printed on one line. Unset strings print as empty
    // quotes, unset optional members as NULL and an empty list as "[ ]".
    EXPECT_EQ("[ ipAddress = \"\" userInfo = NULL appInfo = NULL addressInfo = [ ] "
              "userSpecifiedAddress = NULL ]",
              printed(GenerateTokenRequest(), 0, -1));
}

TEST(TokenTypesTest, FilledGenerateTokenRequest)
{
    Request request;
    // Each make function returns a reference into the request, so the code below fills it in place
    // and no part has to be assigned back.
    GenerateTokenRequest& generate = request.makeGenerateTokenRequest();
    generate.ipAddress() = "10.1.2.3";
    // The optional is given a value first and its choice is made second. The domain name is left
    // alone and must therefore print as NULL.
    generate.userInfo().makeDefaultValue().makeUserSpecified().userName() = "jdoe";
    AppNameAndKey& app = generate.appInfo().makeDefaultValue().makeAppNameAndKey();
    app.appName() = "tolvane";
    // The key prints as bare asterisks without quotes, unlike the masked tokens in the tests
    // below.
    app.key().makeValue(qvlink::api::String("KEY-SECRET"));
    AddressInfo& address = generate.addressInfo().emplace_back();
    address.deviceAddress() = "10.1.2.3";
    address.addressType().fromBaseValue(1);
    EXPECT_EQ("[\n"
              "    generateTokenRequest = [\n"
              "        ipAddress = \"10.1.2.3\"\n"
              "        userInfo = [\n"
              "            userSpecified = [\n"
              "                userName = \"jdoe\"\n"
              "                domainName = NULL\n"
              "            ]\n"
              "        ]\n"
              "        appInfo = [\n"
              "            appNameAndKey = [\n"
              "                appName = \"tolvane\"\n"
              "                key = ****\n"
              "            ]\n"
              "        ]\n"
              "        addressInfo = [\n"
              "            [\n"
              "                deviceAddress = \"10.1.2.3\"\n"
              "                addressType = 1\n"
              "            ]\n"
              "        ]\n"
              "        userSpecifiedAddress = NULL\n"
              "    ]\n"
              "]\n",
              printed(request, 0, 4));
    // The reference still points into the request. A null key prints as NULL and not as a mask, so
    // the print shows whether a key is set but not what it is.
    app.key().reset();
    EXPECT_EQ("[ appName = \"tolvane\" key = NULL ]", printed(app, 0, -1));
}

TEST(TokenTypesTest, RequestLabels)
{
    Request request;
    request.makeGenerateNuvrelTokenRequest().uuid() = 15;
    EXPECT_EQ("[ generateNuvrelTokenRequest = [ uuid = 15 ipAddress = \"\" ] ]",
              printed(request, 0, -1));
    // Making another selection on the same request replaces the first, so the print below must
    // show the clone request alone.
    CloneTokenRequest& clone = request.makeCloneTokenRequest();
    clone.original() = "ORIGINAL-SECRET";
    clone.numCopies() = 3;
    EXPECT_EQ("[ cloneTokenRequest = [ original = \"****\" numCopies = 3 ] ]",
              printed(request, 0, -1));
    // The indented layout is searched as well, since the check above covers the one-line layout
    // alone.
    EXPECT_EQ(std::string::npos, printed(request, 0, 4).find("SECRET"));
}

TEST(TokenTypesTest, ResponseTokensAreMasked)
{
    Response response;
    response.makeGenerateTokenResponse().makeToken() = "TOKEN-SECRET";
    EXPECT_EQ("[ generateTokenResponse = [ token = \"****\" ] ]", printed(response, 0, -1));
    // The inner response is printed by itself too, which shows that the masking does not depend on
    // the enclosing response.
    EXPECT_EQ("[\n    token = \"****\"\n]\n", printed(response.generateTokenResponse(), 0, 4));

    CloneTokenResponse& clone = response.makeCloneTokenResponse();
    // Two tokens check that the mask is applied to each element of the list and that the number of
    // tokens stays visible.
    clone.makeToken() = {qvlink::api::String("FIRST-SECRET"), qvlink::api::String("SECOND-SECRET")};
    EXPECT_EQ("[ token = [ \"****\" \"****\" ] ]", printed(clone, 0, -1));
    EXPECT_EQ("[\n    token = [\n        \"****\"\n        \"****\"\n    ]\n]\n",
              printed(clone, 0, 4));
    EXPECT_EQ(std::string::npos, printed(response, 0, 4).find("SECRET"));

    // Errors are not secret.
    ErrorInfo& error = clone.makeErrorInfo();
    error.code() = 2;
    error.message() = "expired";
    EXPECT_EQ("[ errorInfo = [ code = 2 source = \"\" category = \"\" message = \"expired\" "
              "subcategory = \"\" ] ]",
              printed(clone, 0, -1));
}

TEST(TokenTypesTest, MakingTheHeldTokenListEmptiesIt)
{
    CloneTokenResponse clone;
    clone.makeToken() = {qvlink::api::String("a"), qvlink::api::String("b")};
    // The selection is found by its name, whose length of 5 is passed separately. Making it again
    // while it is already held starts a fresh list; keeping the old one would leave "a" and "b" in
    // it.
    EXPECT_EQ(0, clone.makeSelection("Token", 5));
    EXPECT_EQ(CloneTokenResponse::SELECTION_ID_TOKEN, clone.selectionId());
    EXPECT_TRUE(clone.token().empty());
}

}  // namespace
}  // namespace tokentypes_test
