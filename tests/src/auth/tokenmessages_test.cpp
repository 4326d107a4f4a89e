// The token service's payloads through the payload drivers: requests in
// BER (octet for octet, each read by openssl asn1parse; the larger ones as
// pyasn1 writes them) and in XML (valid against the token schema);
// responses read from BER that pyasn1 writes in definite and indefinite
// form and from XML that ElementTree writes, with the decoders' texts for
// the inputs they refuse.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/severity.h"
#include "groups/api/messages/token.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "tests/src/requests/berpayload_testutil.h"

namespace qvlink::tokenMessagesTest {
namespace {

using api::MessageUtil;
using berPayloadTestUtil::spacedHex;
using testing_support::bytesFromHex;
namespace token = qvlink::api::token;

// `clone` refers into `request`, so the values set through it are in the returned object. A copy
// count of 0 is a real value and is still written, as the "no copies" row shows.
token::Request cloneRequest(const char* original, int numCopies)
{
    token::Request request;
    token::CloneTokenRequest& clone = request.makeCloneTokenRequest();
    clone.original() = original;
    clone.numCopies() = numCopies;
    return request;
}

// Sets all five members, including the optional ones and one record in the address array, so that
// one request exercises each kind of member the encoders have to handle. The three tables of
// expected output for it must change together with these values.
token::Request fullGenerateRequest()
{
    token::Request request;
    token::GenerateTokenRequest& generate = request.makeGenerateTokenRequest();
    generate.ipAddress() = "10.0.0.1";
    // `userInfo` is an optional choice, so it takes two steps: first give it a value, then select
    // the alternative inside that value.
    token::DirectoryServiceInfo& directory =
        generate.userInfo().makeDefaultValue().makeDirectoryServiceInfo();
    directory.userId() = "uid";
    directory.propertyName() = "prop";
    token::AppNameAndKey& app = generate.appInfo().makeDefaultValue().makeAppNameAndKey();
    app.appName() = "app";
    app.key().makeValue(api::String("k"));
    token::AddressInfo& address = generate.addressInfo().emplace_back();
    address.deviceAddress() = "10.0.0.2";
    // The enumeration is set from its number, and both encodings are expected to write that
    // number: 1 in BER and the text "1" in XML.
    address.addressType().fromBaseValue(1);
    generate.userSpecifiedAddress().makeValue(api::String("host"));
    return request;
}

// The BER that `MessageUtil::encodePayload` writes, in spaced hex.
std::string berOf(const token::Request& request)
{
    // Starts at a value that is not success, so a helper that failed to store a result would not
    // pass the check for 0.
    int rc = -2;
    const std::string bytes = berPayloadTestUtil::encodePayload(MessageUtil::e_BER, request, &rc);
    EXPECT_EQ(0, rc);
    return spacedHex(bytes);
}

TEST(TokenRequestBerTest, OctetsOfTheRequests)
{
    // Leaves everything but the address unset. Its row shows the difference between the members:
    // the unset optional ones are left out, while the empty address array is still written, as "A3
    // 80" with its end "00 00".
    token::Request onlyIp;
    onlyIp.makeGenerateTokenRequest().ipAddress() = "1.2.3.4";
    token::Request nuvrel;
    // 300 needs two octets, 01 2C, since 1 * 256 + 44 = 300. This tests an integer that is longer
    // than one octet.
    nuvrel.makeGenerateNuvrelTokenRequest().uuid() = 300;
    nuvrel.generateNuvrelTokenRequest().ipAddress() = "ip";

    // In the "clone" row "80 03 61 62 63" is the text "abc" and "81 01 02" the number 2. The three
    // openings "30 80", "A0 80" and "A2 80" have indefinite length, so three pairs of zero octets
    // close them at the end.
    const struct {
        const char* d_name;
        token::Request d_request;
        std::string d_octets;
    } rows[] = {
        {"clone", cloneRequest("abc", 2),
         "30 80 A0 80 A2 80 80 03 61 62 63 81 01 02 00 00 00 00 00 00"},
        {"clone, no copies", cloneRequest("abc", 0),
         "30 80 A0 80 A2 80 80 03 61 62 63 81 01 00 00 00 00 00 00 00"},
        {"generate, only the address",
         onlyIp, "30 80 A0 80 A0 80 80 07 31 2E 32 2E 33 2E 34 A3 80 00 00 00 00 00 00 00 00"},
        {"nuvrel", nuvrel, "30 80 A0 80 A1 80 80 02 01 2C 81 02 69 70 00 00 00 00 00 00"},
        {"no selection", token::Request(), "30 80 A0 80 00 00 00 00"},
        // Choices as members (member tag, wrapper, selection), an optional
        // key, an array of records and an optional text, as pyasn1 writes
        // them with indefinite lengths.
        {"generate, every member", fullGenerateRequest(),
         spacedHex(berPayloadTestUtil::pyasn1Forms(
                       "Choice(0, Seq((0, '10.0.0.1'),"
                       " (1, Choice(1, Seq((0, 'uid'), (1, 'prop')))),"
                       " (2, Choice(0, Seq((0, 'app'), (1, 'k')))),"
                       " (3, List(Seq((0, '10.0.0.2'), (1, 1)))),"
                       " (4, 'host')))")
                       .d_indefinite)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.d_name);
        EXPECT_EQ(row.d_octets, berOf(row.d_request));
        // A second opinion on the expected octets themselves, independent of the encoder under
        // test.
        berPayloadTestUtil::expectAsn1Parses(row.d_octets);
    }
}

TEST(TokenRequestXmlTest, DocumentsAreValidAgainstTheSchema)
{
    // The common start of both documents, kept apart so that a row shows only the part that
    // differs.
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><Request "
                             "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";
    // The original text "a<b" contains a character with a meaning in XML, so the first row also
    // proves that it is escaped to "&lt;".
    const struct {
        const char* d_name;
        token::Request d_request;
        std::string d_document;
    } rows[] = {
        {"clone", cloneRequest("a<b", 2),
         head + "<CloneTokenRequest><original>a&lt;b</original><numCopies>2</numCopies>"
                "</CloneTokenRequest></Request>"},
        {"generate, every member", fullGenerateRequest(),
         head + "<GenerateTokenRequest><IpAddress>10.0.0.1</IpAddress><UserInfo>"
                "<DirectoryServiceInfo><UserId>uid</UserId><PropertyName>prop</PropertyName>"
                "</DirectoryServiceInfo></UserInfo><AppInfo><AppNameAndKey><AppName>app"
                "</AppName><Key>k</Key></AppNameAndKey></AppInfo><AddressInfo><deviceAddress>"
                "10.0.0.2</deviceAddress><addressType>1</addressType></AddressInfo>"
                "<UserSpecifiedAddress>host</UserSpecifiedAddress></GenerateTokenRequest>"
                "</Request>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.d_name);
        int rc = -2;
        const std::string xml =
            berPayloadTestUtil::encodePayload(MessageUtil::e_XML, row.d_request, &rc);
        EXPECT_EQ(0, rc);
        // The exact text is compared as well as validated, since a schema would accept values that
        // are of the right type but wrong.
        EXPECT_EQ(row.d_document, xml);
        bool valid = false;
        const std::string verdict = berPayloadTestUtil::xmllint(xml, "token.xsd", &valid);
        EXPECT_TRUE(valid) << verdict;
    }

    // XML has no form for an undefined selection (BER writes the empty
    // wrapper: see the octets above).
    int rc = 0;
    // Here the result starts at 0 because -1 is expected; a result that was not stored would fail
    // the next line. The returned text does not matter.
    berPayloadTestUtil::encodePayload(MessageUtil::e_XML, token::Request(), &rc);
    EXPECT_EQ(-1, rc);
}

// What a decoded response must hold.
using ResponseCheck = std::function<void(const token::Response&)>;

// Checks the outer selection before the inner one, because reading a member that is not selected
// is not valid. A failed assertion leaves this helper, not the test that called it.
void expectToken(const token::Response& response, const char* text)
{
    ASSERT_TRUE(response.isGenerateTokenResponseValue());
    ASSERT_TRUE(response.generateTokenResponse().isTokenValue());
    EXPECT_EQ(text, response.generateTokenResponse().token());
}

void expectClonedTokens(const token::Response& response, const std::vector<std::string>& tokens)
{
    ASSERT_TRUE(response.isCloneTokenResponseValue());
    ASSERT_TRUE(response.cloneTokenResponse().isTokenValue());
    // The tokens are copied into plain strings so that they can be compared in one step, and an
    // empty list passes only if the token list is still the selected member.
    const auto& held = response.cloneTokenResponse().token();
    EXPECT_EQ(tokens, std::vector<std::string>(held.begin(), held.end()));
}

// Also requires source, category and subcategory to be empty. The rows that use it leave these
// members out, so members missing from the input must keep their empty defaults.
void expectError(const token::Response& response, int code, const char* message)
{
    ASSERT_TRUE(response.isGenerateTokenResponseValue());
    ASSERT_TRUE(response.generateTokenResponse().isErrorInfoValue());
    const token::ErrorInfo& error = response.generateTokenResponse().errorInfo();
    EXPECT_EQ(code, error.code());
    EXPECT_EQ(message, error.message());
    EXPECT_EQ("", error.source());
    EXPECT_EQ("", error.category());
    EXPECT_EQ("", error.subcategory());
}

TEST(TokenResponseBerTest, DefiniteAndIndefiniteFormsDecodeAlike)
{
    // In the notation a number is the tag of a member or a selection: "Choice(0, Choice(1,
    // 'abc'))" selects the generate response and the token inside it, and in "Seq((0, 7), (3,
    // 'bad'))" the code is 7 and the message "bad". The last two rows use unknown tags: decoding
    // still succeeds and leaves that choice undefined.
    const struct {
        const char* d_name;
        std::string d_value;  // pyasn1ber notation
        ResponseCheck d_check;
    } rows[] = {
        {"token", "Choice(0, Choice(1, 'abc'))",
         [](const token::Response& r) { expectToken(r, "abc"); }},
        {"cloned tokens", "Choice(1, Choice(1, List('t1', 't2')))",
         [](const token::Response& r) { expectClonedTokens(r, {"t1", "t2"}); }},
        {"no cloned token", "Choice(1, Choice(1, List()))",
         [](const token::Response& r) { expectClonedTokens(r, {}); }},
        {"error with code and message only", "Choice(0, Choice(0, Seq((0, 7), (3, 'bad'))))",
         [](const token::Response& r) { expectError(r, 7, "bad"); }},
        {"error members out of order, an unknown one among them",
         "Choice(0, Choice(0, Seq((3, 'bad'), (9, 'later'), (0, -2))))",
         [](const token::Response& r) { expectError(r, -2, "bad"); }},
        {"unknown selection inside", "Choice(0, Choice(5, 1))",
         [](const token::Response& r) {
             // The outer selection is known and must be kept; only the choice inside it is left
             // without one.
             ASSERT_TRUE(r.isGenerateTokenResponseValue());
             EXPECT_TRUE(r.generateTokenResponse().isUndefinedValue());
         }},
        {"unknown selection outside", "Choice(4, Seq((0, 1)))",
         [](const token::Response& r) { EXPECT_TRUE(r.isUndefinedValue()); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.d_name);
        const auto forms = berPayloadTestUtil::pyasn1Forms(row.d_value);
        // Both byte strings come from the same value, so one check serves for both and a
        // difference between the two forms would show here.
        for (const std::string& bytes : {forms.d_definite, forms.d_indefinite}) {
            SCOPED_TRACE(spacedHex(bytes));
            token::Response response;
            // Puts a different selection with a token of its own into the target first. Decoding
            // has to replace it: if it added to the old list, "cloned tokens" would yield "stale",
            // "t1", "t2" and fail.
            response.makeCloneTokenResponse().makeToken().emplace_back("stale");
            ASSERT_EQ(0, berPayloadTestUtil::decodePayload(&response, MessageUtil::e_BER, bytes));
            row.d_check(response);
        }
    }

    // The form that the encoder rules give, quoted.
    token::Response response;
    // Does not depend on the Python helper. Four openings with indefinite length are matched by
    // four pairs of zero octets after the text "abc".
    EXPECT_EQ(0, berPayloadTestUtil::decodePayload(
                     &response, MessageUtil::e_BER,
                     bytesFromHex("30 80 A0 80 A0 80 A0 80 81 03 61 62 63 "
                                  "00 00 00 00 00 00 00 00")));
    expectToken(response, "abc");
}

// A row of XML decoding: the document (an ElementTree tuple), and either
// the check of the value or the diagnostic the failure record holds.
struct XmlRow {
    const char* d_name;
    std::string d_element;
    // Decides what the row expects: if it is set, decoding must succeed and the value is checked;
    // if it is null, decoding must fail.
    ResponseCheck d_check;
    // Compared only when there is no check, and as part of the logged record, so a row gives just
    // the decoder's own sentence.
    std::string d_failure;
};

TEST(TokenResponseXmlTest, DecodingAndItsFailures)
{
    // An element is written as its name, its attributes, and either a list of children or a text.
    // For example, ('Token', {}, 'abc') becomes a Token element that holds "abc".
    const std::vector<XmlRow> rows = {
        {"token", "('Response', {}, [('GenerateTokenResponse', {}, [('Token', {}, 'abc')])])",
         [](const token::Response& r) { expectToken(r, "abc"); }, ""},
        {"white space around the elements",
         "('Response', {}, [('GenerateTokenResponse', {}, [('Token', {}, 'abc')])])",
         [](const token::Response& r) { expectToken(r, "abc"); }, ""},
        {"cloned tokens, the selection repeated",
         "('Response', {}, [('CloneTokenResponse', {}, "
         "[('Token', {}, 't1'), ('Token', {}, 't2')])])",
         [](const token::Response& r) { expectClonedTokens(r, {"t1", "t2"}); }, ""},
        {"error, code as an attribute",
         "('Response', {}, [('GenerateTokenResponse', {}, "
         "[('ErrorInfo', {'Code': '7', 'Other': 'x'}, [('Message', {}, 'bad')])])])",
         [](const token::Response& r) { expectError(r, 7, "bad"); }, ""},
        {"unknown element skipped, nothing selected",
         "('Response', {}, [('Extra', {}, [('Token', {}, 'abc')])])",
         [](const token::Response& r) { EXPECT_TRUE(r.isUndefinedValue()); }, ""},
        // The skipped element took the choice's one selection.
        {"unknown element, then a selection",
         "('Response', {}, [('Extra', {}, 'x'), "
         "('GenerateTokenResponse', {}, [('Token', {}, 'abc')])])",
         nullptr, "Only one selection is permitted inside choice."},
        {"token and error", "('Response', {}, [('GenerateTokenResponse', {}, "
                            "[('Token', {}, 'abc'), ('ErrorInfo', {}, [('Code', {}, '1')])])])",
         nullptr, "Only one selection is permitted inside choice."},
        // An empty choice has no selection (the token generator reports
        // that as a failed generation); white space selects nothing and
        // fails.
        {"no selection", "('Response', {}, [('GenerateTokenResponse', {}, [])])",
         [](const token::Response& r) {
             ASSERT_TRUE(r.isGenerateTokenResponseValue());
             // -1 is the selection id of a choice in which nothing is selected, so decoding
             // succeeded without choosing a member.
             EXPECT_EQ(-1, r.generateTokenResponse().selectionId());
         },
         ""},
        {"white space only", "('Response', {}, [('GenerateTokenResponse', {}, ' ')])", nullptr,
         "No elements selected in choice."},
        {"text inside a choice", "('Response', {}, [('GenerateTokenResponse', {}, 'abc')])",
         nullptr, "Invalid characters \"abc\" when parsing choice."},
        {"text inside the error record",
         "('Response', {}, [('GenerateTokenResponse', {}, [('ErrorInfo', {}, 'oops')])])",
         nullptr, "Unexpected characters: \"oops\"."},
    };
    testing_support::runInChild([&rows] {
        testing_support::LogCapture capture;
        for (const XmlRow& row : rows) {
            SCOPED_TRACE(row.d_name);
            std::string xml = berPayloadTestUtil::elementTreeXml(row.d_element);
            // The row is recognised by its name, so the two must be changed together. Under
            // another name nothing would be inserted and the row would merely repeat the first
            // one.
            if (std::string(row.d_name) == "white space around the elements") {
                // ElementTree writes no blank text; put some between the
                // elements.
                const std::string::size_type token = xml.find("<Token>");
                // Guards the insertion below, which would throw for a position that was not found.
                ASSERT_NE(std::string::npos, token);
                xml.insert(token, " \n\t ");
                // The closing tag is searched for after the first insertion, so the position
                // already allows for the characters added before it.
                xml.insert(xml.find("</GenerateTokenResponse>"), "\n  ");
            }
            bool wellFormed = false;
            // Tests that the document is well formed, without naming a schema as the request test
            // does: several rows contain elements or texts that are meant to be refused or skipped
            // by the decoder.
            EXPECT_EQ("", berPayloadTestUtil::xmllint(xml, "", &wellFormed));
            EXPECT_TRUE(wellFormed);

            // Drops the records of earlier rows just before decoding; without it the count of one
            // failure record below would add up over the rows.
            capture.observer().clear();
            token::Response response;
            const int rc = berPayloadTestUtil::decodePayload(&response, MessageUtil::e_XML, xml);
            if (row.d_check) {
                EXPECT_EQ(0, rc) << xml;
                row.d_check(response);
                // A row that decodes has no failure record, so the rest of the loop is for refused
                // documents.
                continue;
            }
            EXPECT_EQ(-1, rc) << xml;
            const std::vector<std::string> found = capture.observer().find(
                "MessageUtil::decodePayload", foundation::Severity::e_ERROR,
                "Failed to decode into Response, retCode: ");
            // Must be fatal, since the next line reads the first record and there would be none to
            // read if nothing was logged.
            ASSERT_EQ(1u, found.size());
            // A search within the record, because it also holds the return code and other text
            // around the diagnostic.
            EXPECT_NE(std::string::npos, found[0].find(row.d_failure)) << found[0];
        }
    });
}

}  // namespace
}  // namespace qvlink::tokenMessagesTest
