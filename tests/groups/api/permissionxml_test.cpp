// The permission service's request written as XML (judged by xmllint
// against the service's schema and by Python's ElementTree) with the texts
// of its failures, and the permission service's response read from XML:
// the choice's rules, enumeration texts, attributes named like members and
// documents written by ElementTree.

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/codec/xml/xmldecoder.h"
#include "foundation/codec/xml/xmldecoderoptions.h"
#include "foundation/codec/xml/xmlencoder.h"
#include "foundation/codec/xml/xmlencoderoptions.h"
#include "foundation/codec/xml/xmlerrorinfo.h"
#include "foundation/codec/xml/xmlminireader.h"
#include "groups/api/messages/permission.h"
#include "groups/api/wire/messageutil.h"
#include "testing/judge.h"
#include "testing/refusingstreambuf.h"
#include "tests/groups/api/payloadtestutil.h"

namespace qvlink::permissionxmlTest {
namespace {

namespace permission = qvlink::api::permission;
using api::MessageUtil;
using ::testing::HasSubstr;
using ::testing::Not;
using api_test::encodePayload;
using api_test::xmllint;

// The text that comes before the body of each encoded request. No line break or blank separates
// the elements, so a whole document can be compared as this prefix, the body and the closing root
// tag.
const char k_DECLARATION_AND_ROOT[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>"
    "<Request xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";

// The encoder's log of a failed request, with the encoder's result.
std::string encoderLog(const permission::Request& request, int* rc)
{
    // Only the log and the result matter here, so the encoded characters go into a local buffer
    // that is dropped.
    std::stringbuf out;
    const foundation::EncoderOptions options;
    foundation::Encoder encoder(&options);
    *rc = encoder.encode(&out, request);
    // The log is copied into a string of its own because the encoder ends with this function.
    return std::string(encoder.loggedMessages());
}

// What one decoding left behind, copied out of the decoder so that it can be checked after the
// decoder is gone.
struct XmlOutcome {
    // 0 on success and at least 1 on failure. This is the decoder's own result;
    // MessageUtil::decodePayload reports the same failures as -1.
    int rc;
    std::string log;
    // An unknown element counts once together with its contents: Other with a child x inside gives
    // 1, not 2.
    int skipped;
    // Attributes that match a member's name add to this count, whether or not their text can then
    // be parsed.
    int warnings;
};

// Decodes `xml` as the payload driver does (default options, the mini
// reader), keeping the decoder's log; `skipUnknown` false turns the
// skipping of unknown elements off.
XmlOutcome decodeXml(permission::Response* response, const std::string& xml,
                     bool skipUnknown = true)
{
    // The options, the reader and the error info are handed to the decoder by address, so they are
    // declared before it and outlive it.
    foundation::DecoderOptions options;
    options.setSkipUnknownElements(skipUnknown);
    foundation::MiniReader reader;
    foundation::XmlErrorInfo errorInfo;
    foundation::Decoder decoder(&options, &reader, &errorInfo);
    const int rc = decoder.decode(xml.data(), xml.size(), response);
    return {rc, std::string(decoder.loggedMessages()), decoder.skippedElementCount(),
            decoder.warningCount()};
}

// Builds the part of a log line that starts at the severity. Tests look for it as a substring, so
// they do not depend on what the log puts in front of the colon.
std::string error(const std::string& message)
{
    return ": Error: " + message;
}

// ---- Encoding ----

TEST(PermissionXmlEncodingTest, RequestDocuments)
{
    // Each request below selects one alternative, chosen so that together they cover null members,
    // empty and filled arrays, nested choices and characters that need escaping.
    permission::Request serviceList;
    serviceList.makeServiceListRequest().asid() = 5;
    permission::Request asid;
    {
        permission::AsidPermissionRequest& value = asid.makeAsidPermissionRequest();
        value.asid() = -1;
        value.firm() = 77;
        // The ampersand and the angle brackets must be written as entities, so this name becomes
        // a&amp;b&lt;c&gt; in the document.
        value.serviceName().makeValue(api::String("a&b<c>"));
    }
    permission::Request allNull;
    // Members that are null are left out, not written as empty elements, so a request with nothing
    // set shrinks to a single empty-element tag.
    allNull.makePermissionRequest();
    permission::Request userList;
    userList.makeUserListRequest();
    permission::Request eids;
    // An array has no element around it: 1 and 300 become two Eids elements side by side. An empty
    // array therefore writes nothing, as the request after this one shows.
    eids.makeEidDetailsRequest().eids().push_back(1);
    eids.eidDetailsRequest().eids().push_back(300);
    permission::Request noEids;
    noEids.makeEidDetailsRequest();
    permission::Request appName;
    appName.makeUserInfoRequest().makeAppName() = "app";
    permission::Request guid;
    // The name of the inner choice's selection is written inside UserInfoRequest, so Guid and
    // AppName appear there like ordinary members.
    guid.makeUserInfoRequest().makeGuid() = 12;
    permission::Request details;
    {
        permission::UserDetailsRequest& value = details.makeUserDetailsRequest();
        value.canonicalName().makeValue(api::String("jdoe"));
        value.version().makeValue(3);
    }
    permission::Request defaults;
    // Zero is a value and not the same as null: the member is present, so UpdateTime is written
    // with 0.
    defaults.makeDefaultPermissionsRequest().updateTime().makeValue(0);

    const struct {
        const char* name;
        permission::Request request;
        // Only what stands between the root's tags. Element names keep the case of the schema,
        // which is not uniform: ServiceListRequest has asid, AsidPermissionRequest has Asid.
        const char* body;
    } cases[] = {
        {"ServiceListRequest", serviceList, "<ServiceListRequest><asid>5</asid></ServiceListRequest>"},
        {"AsidPermissionRequest", asid,
         "<AsidPermissionRequest><Asid>-1</Asid><Firm>77</Firm>"
         "<ServiceName>a&amp;b&lt;c&gt;</ServiceName></AsidPermissionRequest>"},
        {"PermissionRequest all null", allNull, "<PermissionRequest/>"},
        {"UserListRequest", userList, "<UserListRequest/>"},
        {"EidDetailsRequest", eids, "<EidDetailsRequest><Eids>1</Eids><Eids>300</Eids></EidDetailsRequest>"},
        {"EidDetailsRequest empty", noEids, "<EidDetailsRequest/>"},
        {"UserInfoRequest AppName", appName, "<UserInfoRequest><AppName>app</AppName></UserInfoRequest>"},
        {"UserInfoRequest Guid", guid, "<UserInfoRequest><Guid>12</Guid></UserInfoRequest>"},
        {"UserDetailsRequest", details,
         "<UserDetailsRequest><CanonicalName>jdoe</CanonicalName><Version>3</Version>"
         "</UserDetailsRequest>"},
        {"DefaultPermissionsRequest", defaults,
         "<DefaultPermissionsRequest><UpdateTime>0</UpdateTime></DefaultPermissionsRequest>"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Starts at a value that neither success nor the failures tested here give, so the 0
        // checked below must come from the call.
        int rc = -2;
        const std::string xml = encodePayload(MessageUtil::e_XML, test.request, &rc);
        EXPECT_EQ(0, rc);
        EXPECT_EQ(std::string(k_DECLARATION_AND_ROOT) + test.body + "</Request>", xml);
        bool valid = false;
        // Checks the document against the schema as well as against the expected text, so that a
        // wrong expectation above cannot pass alone. The tool's output is shown if the document is
        // not valid.
        const std::string verdict = xmllint(xml, QV_API_SCHEMA_DIR "/permission.xsd", &valid);
        EXPECT_TRUE(valid) << verdict;
    }

    // ElementTree reads the names as written, case and all.
    int rc = -2;
    std::string output;
    // The documents travel to Python as hex digits, so their quotes and markup need no escaping
    // inside the script. The script prints a line for each element, with a dash where there is no
    // text and with blanks turned into underscores, so a line holds exactly one tag and one text.
    ASSERT_TRUE(testing_support::runPython(
        "import xml.etree.ElementTree as ET\n"
        "for hex in ('" +
            testing_support::toHex(encodePayload(MessageUtil::e_XML, serviceList, &rc)) + "', '" +
            testing_support::toHex(encodePayload(MessageUtil::e_XML, asid, &rc)) + "'):\n"
            "    root = ET.fromstring(bytes.fromhex(hex))\n"
            "    for e in root.iter():\n"
            "        print(e.tag, (e.text or '-').replace(' ', '_'))\n",
        &output))
        << output;
    // The service name comes back as a&b<c>, which shows that a separate parser undoes the
    // escaping to the same characters.
    EXPECT_EQ("Request -\nServiceListRequest -\nasid 5\n"
              "Request -\nAsidPermissionRequest -\nAsid -1\nFirm 77\nServiceName a&b<c>\n",
              output);
}

// A choice without a selection cannot be written, whether it is the request itself or a choice
// nested in it. The log is compared in full, so the order and the number of its lines count too.
TEST(PermissionXmlEncodingTest, UnselectedChoicesFail)
{
    permission::Request unselected;
    permission::Request userInfo;
    // The outer selection is made but the inner one is not, so the failure starts one level down.
    userInfo.makeUserInfoRequest();
    const struct {
        const char* name;
        permission::Request request;
        // The innermost failure comes first and the root last. The nested case has one line more
        // than the plain one, for the UserInfoRequest that holds the empty choice.
        const char* log;
    } cases[] = {
        {"no selection", unselected,
         "Undefined selection is not allowed : tag=??? formattingMode=0\n"
         "Failed to encode: tag=Request formattingMode=0\n"},
        {"UserInfoRequest unselected", userInfo,
         "Undefined selection is not allowed : tag=??? formattingMode=0\n"
         "Unable to encode value: tag=UserInfoRequest formattingMode=0\n"
         "Failed to encode: tag=Request formattingMode=0\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Starts at the success value, so a call that failed to store its result would be noticed.
        int rc = 0;
        EXPECT_EQ(test.log, encoderLog(test.request, &rc));
        EXPECT_EQ(-1, rc);
        rc = 0;
        // The payload driver must report the same failure as the encoder used directly.
        encodePayload(MessageUtil::e_XML, test.request, &rc);
        EXPECT_EQ(-1, rc);
    }
}

// A stream that goes bad: inside an element of Eids, while the selection
// element is closed, and at the root's start tag.
TEST(PermissionXmlEncodingTest, RefusedCharacters)
{
    permission::Request request;
    permission::EidDetailsRequest& eids = request.makeEidDetailsRequest();
    eids.eids().push_back(1);
    eids.eids().push_back(2);
    int rc = -2;
    // The complete document serves as the measure: the limits below are positions found in it, and
    // the characters taken by the refusing stream are compared with its beginning. If this
    // encoding failed, the rest would have no meaning.
    const std::string whole = encodePayload(MessageUtil::e_XML, request, &rc);
    ASSERT_EQ(0, rc);
    const struct {
        // The number of characters the stream accepts before it refuses. In the first case these
        // end with "<Eids" of the second element and the closing bracket is refused; in the second
        // they end with the "<" of the closing tag. The declaration is 39 characters long, so 50
        // stops 11 characters into the root's start tag, after "<Request xm".
        std::size_t limit;
        // The texts differ with the place of the failure: a bad array element is reported with its
        // index, counted from 0, and then by each level around it, a failure in the closing tag is
        // reported as an invalidated formatter, and one at the root leaves just the final line.
        const char* log;
    } cases[] = {
        {whole.find("<Eids>2") + 5,
         "Unable to encode value: tag=Eids formattingMode=1\n"
         "Error while encoding array element: index=1 tag=Eids formattingMode=1\n"
         "Unable to encode value: tag=EidDetailsRequest formattingMode=0\n"
         "Failed to encode: tag=Request formattingMode=0\n"},
        {whole.find("</EidDetailsRequest>") + 1,
         "Formatter was invalidated for: tag=EidDetailsRequest formattingMode=0\n"
         "Failed to encode: tag=Request formattingMode=0\n"},
        {50, "Failed to encode: tag=Request formattingMode=0\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.limit);
        testing_support::RefusingStreamBuf out(test.limit);
        const foundation::EncoderOptions options;
        foundation::Encoder encoder(&options);
        EXPECT_EQ(-1, encoder.encode(&out, request));
        EXPECT_EQ(test.log, encoder.loggedMessages());
        // The output must be an exact beginning of the full document, so nothing is dropped or
        // written out of order before the refusal.
        EXPECT_EQ(whole.substr(0, test.limit), out.taken());
    }
}

// ---- Decoding ----

TEST(PermissionXmlDecodingTest, DocumentsWrittenByElementTree)
{
    // The script builds two responses and prints each as one line of hex, which keeps markup and
    // encoded bytes apart from the line structure of the output. Names with angle brackets and an
    // ampersand make ElementTree write entities that the decoder has to resolve.
    std::string output;
    ASSERT_TRUE(testing_support::runPython(
        "import xml.etree.ElementTree as ET\n"
        "def add(parent, name, text=None):\n"
        "    e = ET.SubElement(parent, name)\n"
        "    if text is not None:\n"
        "        e.text = text\n"
        "    return e\n"
        "root = ET.Element('Response')\n"
        "p = add(root, 'PermissionResponse')\n"
        "for name in ('svc <a>', 'svc&b'):\n"
        "    u = add(p, 'Permissions')\n"
        "    add(u, 'ServiceName', name)\n"
        "    add(u, 'UpdateTime', '-5')\n"
        "    add(u, 'NoUpdateRequired', 'true')\n"
        "    for v in ('1', '2'):\n"
        "        add(u, 'ConsumeEids', v)\n"
        "    add(u, 'PublishServices', '300')\n"
        "    s = add(u, 'ServiceInfos')\n"
        "    for f, v in (('CatalogId', '1'), ('PermissionId', '2'), ('ServiceCode', '3'),\n"
        "                 ('CanConsume', 'false'), ('CanPublish', 'true')):\n"
        "        add(s, f, v)\n"
        "print(ET.tostring(root, encoding='UTF-8', xml_declaration=True).hex())\n"
        "root = ET.Element('Response')\n"
        "i = add(root, 'UserInfoResponse')\n"
        "add(i, 'Guid', '4242')\n"
        "d = add(i, 'AppDetails')\n"
        "for f, v in (('ServiceName', 's'), ('UpdateTime', '9'), ('IsKyf', 'true'),\n"
        "             ('SubType', 'DERIVED_DATA'), ('IpRanges', ''), ('InHonestyRpt', 'false')):\n"
        "    add(d, f, v)\n"
        "print(ET.tostring(root, encoding='UTF-8', xml_declaration=True).hex())\n",
        &output))
        << output;
    const auto lines = testing_support::splitLines(output);
    // The loop below reads both lines by index, so a different count must end the test here.
    ASSERT_EQ(2u, lines.size());

    // The expected values are built by hand in the order in which the script prints the documents,
    // because the loop below pairs them by index.
    permission::Response expected;
    permission::PermissionResponse& permissions = expected.makePermissionResponse();
    for (const char* name : {"svc <a>", "svc&b"}) {
        permission::UserPermissions& entry = permissions.permissions().emplace_back();
        entry.serviceName() = name;
        entry.updateTime() = -5;
        entry.noUpdateRequired() = true;
        // The two ConsumeEids elements are collected into one array in document order.
        entry.consumeEids() = {1, 2};
        entry.publishServices() = {300};
        permission::ServiceInformation& info = entry.serviceInfos().emplace_back();
        info.catalogId() = 1;
        info.permissionId() = 2;
        info.serviceCode() = 3;
        // CanConsume is in the document as false and is not set here, because false is also the
        // member's default.
        info.canPublish() = true;
    }
    permission::Response userInfo;
    {
        permission::UserInfoResponse& info = userInfo.makeUserInfoResponse();
        info.guid() = 4242;
        info.appDetails().serviceName() = "s";
        info.appDetails().updateTime() = 9;
        info.appDetails().isKyf() = true;
        info.appDetails().subType() = permission::UserSubType::DERIVED_DATA;
        // A nullable member sent as false is present and differs from one that is absent. The
        // members that the script leaves out stay null on both sides, and the empty IpRanges
        // equals the default text.
        info.appDetails().inHonestyRpt().makeValue(false);
    }
    const permission::Response* expectations[] = {&expected, &userInfo};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        std::string document;
        // Turns two hex digits at a time into one byte, so "3c52" gives "<R". The condition n + 1
        // < size leaves out a single digit at the end instead of reading past it.
        for (std::size_t n = 0; n + 1 < lines[i][0].size(); n += 2) {
            document.push_back(static_cast<char>(std::stoi(lines[i][0].substr(n, 2), nullptr, 16)));
        }
        bool valid = false;
        // The input is checked against the schema too, so that what is decoded below is a document
        // the service allows.
        const std::string verdict = xmllint(document, QV_API_SCHEMA_DIR "/permission.xsd", &valid);
        EXPECT_TRUE(valid) << verdict;

        permission::Response response;
        std::stringbuf in(document);
        ASSERT_EQ(0, MessageUtil::decodePayload(&response, MessageUtil::e_XML, &in));
        // The function object is called on the spot to build the failure text, with the expected
        // and the decoded value on one line each. The macro evaluates it only when the comparison
        // fails.
        EXPECT_EQ(*expectations[i], response) << [&] {
            std::ostringstream text;
            expectations[i]->print(text, 0, -1) << "\n";
            response.print(text, 0, -1);
            return text.str();
        }();
    }
}

// One response object is used for all the documents in this test, so each decoding starts from
// what the one before it left. Several checks rely on that to show that decoding resets the object
// first.
TEST(PermissionXmlDecodingTest, ChoiceRules)
{
    permission::Response response;

    // Two PermissionResponse children fill one selection, in document order;
    // blanks between elements are accepted.
    XmlOutcome outcome = decodeXml(
        &response,
        "<Response>\n <PermissionResponse> <Permissions><ServiceName>a</ServiceName>"
        "</Permissions> </PermissionResponse>\n"
        "<PermissionResponse><Permissions><ServiceName>b</ServiceName></Permissions>"
        "</PermissionResponse>\n</Response>");
    ASSERT_EQ(0, outcome.rc) << outcome.log;
    ASSERT_TRUE(response.isPermissionResponseValue());
    // The second element adds to the selection made by the first; were the selection made anew,
    // only "b" would remain.
    ASSERT_EQ(2u, response.permissionResponse().permissions().size());
    EXPECT_EQ("a", response.permissionResponse().permissions()[0].serviceName());
    EXPECT_EQ("b", response.permissionResponse().permissions()[1].serviceName());

    // An unknown first child is skipped and counted: no selection.
    outcome = decodeXml(&response, "<Response><Other><x>1</x></Other></Response>");
    ASSERT_EQ(0, outcome.rc) << outcome.log;
    EXPECT_EQ(1, outcome.skipped);
    // The response still held the two permissions from the document before, so this also shows
    // that the old selection is cleared.
    EXPECT_EQ(-1, response.selectionId());

    // An unknown child uses up the one place in the choice even though it is skipped, so a known
    // child after it is one too many. A start and end tag with nothing or only blanks between them
    // is a failure, unlike the single empty-element tag tested further down.
    const struct {
        const char* name;
        const char* xml;
        // False only for the case in which the unknown child itself must be the failure; with
        // skipping on, the same document decodes to no selection.
        bool skipUnknown;
        // The text after the severity, spelled as the decoder logs it, including the unpaired
        // quote in the last one.
        const char* message;
    } failures[] = {
        {"a selection after an unknown child",
         "<Response><Other/><PermissionResponse/></Response>", true,
         "Only one selection is permitted inside choice."},
        {"two selections", "<Response><ErrorInfo/><PermissionResponse/></Response>", true,
         "Only one selection is permitted inside choice."},
        {"no child", "<Response> </Response>", true, "No elements selected in choice."},
        {"no content between the tags", "<Response></Response>", true,
         "No elements selected in choice."},
        {"characters in the response", "<Response> abc <ErrorInfo/></Response>", true,
         "Invalid characters \"abc\" when parsing choice."},
        {"unknown child, skipping off", "<Response><Other/></Response>", false,
         "Unable to make selection: \"Other\"."},
        {"characters in a selection", "<Response><ErrorInfo> x </ErrorInfo></Response>", true,
         "Unexpected characters: \"x\"."},
        {"characters in a nested record",
         "<Response><UserInfoResponse><AppDetails>y<Guid/></AppDetails></UserInfoResponse>"
         "</Response>",
         true, "Unexpected characters: \"y\"."},
        {"a child inside an enumeration",
         "<Response><UserListResponse><Users><UserType><APP/></UserType></Users>"
         "</UserListResponse></Response>",
         true, "Attempted to create sub context for \"APP\" inside simple type\"."},
    };
    for (const auto& test : failures) {
        SCOPED_TRACE(test.name);
        outcome = decodeXml(&response, test.xml, test.skipUnknown);
        // The decoder reports a failure as a positive number, so the check is for at least 1 and
        // not for an exact value.
        EXPECT_LE(1, outcome.rc);
        EXPECT_THAT(outcome.log, HasSubstr(error(test.message))) << outcome.log;
        std::stringbuf in(test.xml);
        // The payload driver decodes with default options, which skip unknown elements, so it
        // would accept the document whose failure depends on skipping being off.
        if (test.skipUnknown) {
            EXPECT_EQ(-1, MessageUtil::decodePayload(&response, MessageUtil::e_XML, &in));
        }
    }

    // A root written as an empty-element tag has no content: it decodes to
    // no selection.
    response.makeErrorInfo();
    outcome = decodeXml(&response, "<Response/>");
    EXPECT_EQ(0, outcome.rc);
    EXPECT_EQ("", outcome.log);
    EXPECT_EQ(-1, response.selectionId());

    // An unknown member inside a selection is skipped too.
    outcome = decodeXml(&response, "<Response><ErrorInfo><code>3</code><extra><a/></extra>"
                                   "<source>s</source></ErrorInfo></Response>");
    ASSERT_EQ(0, outcome.rc) << outcome.log;
    EXPECT_EQ(1, outcome.skipped);
    EXPECT_EQ(3, response.errorInfo().code());
    EXPECT_EQ("s", response.errorInfo().source());
}

TEST(PermissionXmlDecodingTest, EnumerationTexts)
{
    // Wraps the text in a whole response and returns the enumerator as a number. The -1 stands for
    // a response without exactly one user, so it cannot be mistaken for an enumerator.
    const auto userType = [](const std::string& text, XmlOutcome* outcome) {
        permission::Response response;
        *outcome = decodeXml(&response, "<Response><UserListResponse><Users><UserType>" + text +
                                            "</UserType></Users></UserListResponse></Response>");
        return response.isUserListResponseValue() &&
                       response.userListResponse().users().size() == 1
                   ? static_cast<int>(response.userListResponse().users()[0].userType())
                   : -1;
    };
    XmlOutcome outcome;
    EXPECT_EQ(2, userType("APP", &outcome));
    EXPECT_EQ(0, outcome.rc);
    // Blanks around the name are dropped before it is looked up. UserType::fromString itself does
    // no such trimming.
    EXPECT_EQ(1, userType(" USER ", &outcome));
    EXPECT_EQ(0, outcome.rc);
    // A wrong case, the enumerator's number and a longer word all fail: in XML the name is the
    // only accepted form, so "2" does not stand for APP.
    for (const char* bad : {"app", "2", "USERS"}) {
        SCOPED_TRACE(bad);
        // The returned number is not used here, since only the failure and its text are of
        // interest.
        userType(bad, &outcome);
        EXPECT_LE(1, outcome.rc);
        EXPECT_THAT(outcome.log, HasSubstr(error(std::string("Unable to parse \"") + bad +
                                                 "\" when parsing list or binary type\".\n")));
    }

    // The second enumeration is read through a record instead of an array, and its name contains
    // underscores.
    permission::Response response;
    ASSERT_EQ(0, decodeXml(&response, "<Response><UserDetailsResponse><UserDetails><SubType>"
                                      "NON_DISPLAY_BLACKBOX</SubType></UserDetails>"
                                      "</UserDetailsResponse></Response>")
                     .rc);
    EXPECT_EQ(permission::UserSubType::NON_DISPLAY_BLACKBOX,
              response.userDetailsResponse().userDetails().subType());
}

TEST(PermissionXmlDecodingTest, AttributesNamedLikeMembers)
{
    // An attribute whose name matches a member of the record is decoded into that member with a
    // warning, and one that matches nothing is passed over silently.
    permission::Response response;
    XmlOutcome outcome =
        decodeXml(&response, "<Response ignored=\"1\"><ErrorInfo code=\"7\" nosuch=\"x\">"
                             "<message>m</message></ErrorInfo></Response>");
    ASSERT_EQ(0, outcome.rc) << outcome.log;
    // Of the three attributes only code is counted. The one on the root and nosuch match no
    // member, so they leave neither a warning nor a trace in the log.
    EXPECT_EQ(1, outcome.warnings);
    EXPECT_THAT(outcome.log, HasSubstr(": Warning: Object 'code' is being parsed as an "
                                       "attribute, but it does not have the 'IS_ATTRIBUTE' "
                                       "flag set.\n"));
    EXPECT_THAT(outcome.log, Not(HasSubstr("nosuch")));
    EXPECT_EQ(7, response.errorInfo().code());
    EXPECT_EQ("m", response.errorInfo().message());

    // Arrays and records cannot be read from an attribute's text, not even from an empty one, and
    // a number must parse as it would in an element.
    const struct {
        const char* xml;
        const char* message;
    } failures[] = {
        {"<Response><PermissionResponse Permissions=\"x\"/></Response>",
         "Unable to parse \"x\" (for 'Permissions' attribute)\".\n"},
        {"<Response><PermissionResponse Permissions=\"\"/></Response>",
         "Unable to parse \"\" (for 'Permissions' attribute)\".\n"},
        {"<Response><UserInfoResponse AppDetails=\"1\"/></Response>",
         "Unable to parse \"1\" (for 'AppDetails' attribute)\".\n"},
        {"<Response><ErrorInfo code=\"seven\"/></Response>",
         "Unable to parse \"seven\" (for 'code' attribute)\".\n"},
    };
    for (const auto& test : failures) {
        SCOPED_TRACE(test.xml);
        outcome = decodeXml(&response, test.xml);
        EXPECT_LE(1, outcome.rc);
        // The warning is counted although the value is refused: the name has matched a member
        // before its text is parsed.
        EXPECT_EQ(1, outcome.warnings);
        EXPECT_THAT(outcome.log, HasSubstr(error(test.message))) << outcome.log;
    }

    // An enumeration by name and an optional member made present.
    outcome = decodeXml(&response, "<Response><UserListResponse><Users UserType=\"USER\"/>"
                                   "</UserListResponse></Response>");
    ASSERT_EQ(0, outcome.rc) << outcome.log;
    EXPECT_EQ(permission::UserType::USER, response.userListResponse().users()[0].userType());
    // An empty attribute still makes the nullable text present, so the result is an empty string
    // and not null.
    outcome = decodeXml(&response, "<Response><EidDetailsResponse><Details mnemonic=\"\"/>"
                                   "</EidDetailsResponse></Response>");
    ASSERT_EQ(0, outcome.rc) << outcome.log;
    // Must stop the test on failure, because the next line reads the value.
    ASSERT_FALSE(response.eidDetailsResponse().details()[0].mnemonic().isNull());
    EXPECT_EQ("", response.eidDetailsResponse().details()[0].mnemonic().value());
}

}  // namespace
}  // namespace qvlink::permissionxmlTest
