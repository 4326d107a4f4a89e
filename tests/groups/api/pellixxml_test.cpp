// The configuration service's request written as XML (judged by xmllint
// against the service's schema and by Python's ElementTree) with the texts
// of its failures, and the service's response and the playlist document
// read from XML: the choice's rules, the text forms of every member type,
// attributes named like members and the error information.

#include <cstdint>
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
#include "groups/api/messages/pellix.h"
#include "groups/api/messages/playlist.h"
#include "groups/api/wire/messageutil.h"
#include "testing/judge.h"
#include "tests/groups/api/payloadtestutil.h"

namespace qvlink::pellixxmlTest {
namespace {

namespace pellix = qvlink::api::pellix;
namespace playlist = qvlink::api::playlist;
using api::MessageUtil;
using ::testing::HasSubstr;
using ::testing::Not;
using api_test::encodePayload;
using api_test::xmllint;

// The declaration and root stand on one line with no break between them. The expected documents
// are built on this prefix and compared whole, so a blank or line break added by the encoder would
// fail the comparison.
const char k_DECLARATION_AND_ROOT[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>"
    "<Request xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";

// What the encoder wrote and logged, with its result.
struct Encoded {
    // Zero on success and -1 on failure, for an encoder used directly as for the payload layer.
    int rc;
    // Holds whatever reached the buffer, even when rc is -1, so a test can see how far the encoder
    // got.
    std::string xml;
    std::string log;
};

// Drives the encoder directly instead of through encodePayload, because the tests also need the
// log, the partial output and control over the control character option. The log is copied into a
// string before the local encoder goes out of scope.
Encoded encodeWith(const pellix::Request& request, bool allowControlCharacters)
{
    std::stringbuf out;
    foundation::EncoderOptions options;
    options.setAllowControlCharacters(allowControlCharacters);
    foundation::Encoder encoder(&options);
    const int rc = encoder.encode(&out, request);
    return {rc, out.str(), std::string(encoder.loggedMessages())};
}

// An absent nodeSiteId and one with a value are different states: without makeValue the element is
// left out and the request becomes <GetVKNS/>, while makeValue(7) yields
// <nodeSiteId>7</nodeSiteId>.
pellix::Request vkns(bool present)
{
    pellix::Request request;
    pellix::VKNSRequest& value = request.makeGetVKNS();
    if (present) {
        value.nodeSiteId().makeValue(7);
    }
    return request;
}

// Sets three of the texts and leaves hostname, osLabel and clientconfig alone, so a document made
// from it shows those three as empty elements. The task name is a parameter so that the failure
// tests can pass bytes that cannot be encoded.
pellix::Request platformConfig(const std::string& taskname)
{
    pellix::Request request;
    pellix::PlatformConfigRequest& value = request.makeGetPlatformConfig();
    // Copies by length, so the bytes reach the request exactly as the test gave them.
    value.taskname().assign(taskname.data(), taskname.size());
    value.hostinfo() = "swtype = 8\nprofile = areaa";
    value.platfver() = "3.16.0.1";
    return request;
}

// A template because GetDesktopConfig and TestConfig are separate types that take the same values
// and are expected to give the same body. It leaves applicationVersion and translatedIpaddress
// unset, which come out as empty elements, and "P&Q" forces an escape.
template <class RECORD>
void fillDesktop(RECORD* value, bool servers)
{
    value->product() = "P&Q";
    value->serialnum() = 12;
    value->nodeid() = -3;
    if (servers) {
        // The first element spells out its pair type because a bare {"h1", 1080} would give the
        // loop nothing to deduce the list's type from. The second then converts to the same type.
        for (const auto& [host, port] : {std::pair<const char*, int>{"h1", 1080}, {"h2", 8080}}) {
            pellix::Socks5Server& server = value->socks5servers().emplace_back();
            server.host() = host;
            server.port() = static_cast<std::uint16_t>(port);
        }
    }
    value->dmz() = true;
    value->brin() = false;
}

// ---- requests ----

TEST(PellixXmlRequestTest, Documents)
{
    // A reserved selection has no content, so making the selection is all that is needed and the
    // expected element closes itself, as in <reserved1/>.
    pellix::Request reserved[3];
    reserved[0].makeReserved1();
    reserved[1].makeReserved2();
    reserved[2].makeReserved3();
    pellix::Request desktop;
    fillDesktop(&desktop.makeGetDesktopConfig(), true);
    pellix::Request test;
    fillDesktop(&test.makeTestConfig(), true);
    pellix::Request noServers;
    fillDesktop(&noServers.makeGetDesktopConfig(), false);
    // Selected but with no member set. Plain text members are still written, as an opening and
    // closing pair with nothing between, unlike the absent nodeSiteId, which leaves no trace.
    pellix::Request emptyPlatform;
    emptyPlatform.makeGetPlatformConfig();
    // One text with all five characters that have predefined XML entities, so each escape is
    // checked once: &apos; &quot; &lt; &amp; and &gt;.
    pellix::Request quotes;
    quotes.makeGetPlatformConfig().hostname() = "it's \"q\" <&>";

    // The body is cut into three parts because the servers stand between nodeid and dmz. An empty
    // list writes no element at all, so the "no servers" document is simply the first part
    // followed by the flags.
    const std::string desktopBody =
        "<product>P&amp;Q</product><applicationVersion></applicationVersion>"
        "<translatedIpaddress></translatedIpaddress><serialnum>12</serialnum><nodeid>-3</nodeid>";
    const std::string servers =
        "<socks5servers><host>h1</host><port>1080</port></socks5servers>"
        "<socks5servers><host>h2</host><port>8080</port></socks5servers>";
    const std::string flags = "<dmz>true</dmz><brin>false</brin>";
    // The order of the rows matters: further down, read[0] to read[10] pick documents by their
    // position here, for example read[4] for the absent GetVKNS and read[10] for the quotes. New
    // rows belong at the end, or those indexes must move too.
    const struct {
        const char* name;
        pellix::Request request;
        std::string body;
    } cases[] = {
        {"GetPlatformConfig", platformConfig("qlxvlaneclient"),
         "<GetPlatformConfig><taskname>qlxvlaneclient</taskname>"
         "<hostinfo>swtype = 8\nprofile = areaa</hostinfo><platfver>3.16.0.1</platfver>"
         "<hostname></hostname><osLabel></osLabel><clientconfig></clientconfig>"
         "</GetPlatformConfig>"},
        {"reserved1", reserved[0], "<reserved1/>"},
        {"reserved2", reserved[1], "<reserved2/>"},
        {"reserved3", reserved[2], "<reserved3/>"},
        {"GetVKNS absent", vkns(false), "<GetVKNS/>"},
        {"GetVKNS 7", vkns(true), "<GetVKNS><nodeSiteId>7</nodeSiteId></GetVKNS>"},
        {"GetDesktopConfig", desktop,
         "<GetDesktopConfig>" + desktopBody + servers + flags + "</GetDesktopConfig>"},
        {"TestConfig", test, "<TestConfig>" + desktopBody + servers + flags + "</TestConfig>"},
        {"no servers", noServers, "<GetDesktopConfig>" + desktopBody + flags + "</GetDesktopConfig>"},
        {"empty texts", emptyPlatform,
         "<GetPlatformConfig><taskname></taskname><hostinfo></hostinfo><platfver></platfver>"
         "<hostname></hostname><osLabel></osLabel><clientconfig></clientconfig>"
         "</GetPlatformConfig>"},
        {"quotes", quotes,
         "<GetPlatformConfig><taskname></taskname><hostinfo></hostinfo><platfver></platfver>"
         "<hostname>it&apos;s &quot;q&quot; &lt;&amp;&gt;</hostname><osLabel></osLabel>"
         "<clientconfig></clientconfig></GetPlatformConfig>"},
    };
    std::string documents;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Starts at a value that is neither success nor the failure code -1, so the check for 0
        // can pass only if the call has set it.
        int rc = -2;
        const std::string xml = encodePayload(MessageUtil::e_XML, test.request, &rc);
        EXPECT_EQ(0, rc);
        EXPECT_EQ(std::string(k_DECLARATION_AND_ROOT) + test.body + "</Request>", xml);
        bool valid = false;
        // Text equality alone would accept a wrong expectation, so an independent judge also
        // checks the document against the schema, which covers element names and order.
        const std::string verdict = xmllint(xml, QV_API_SCHEMA_DIR "/pellix.xsd", &valid);
        EXPECT_TRUE(valid) << verdict;
        // Hex keeps each document on one line although hostinfo contains a line break, and it
        // keeps quotes and backslashes out of the Python literal that the documents are pasted
        // into.
        documents += testing_support::toHex(xml) + "\n";
    }

    // ElementTree reads each document back: the elements and their texts
    // in document order, one document per line.
    std::string output;
    // Prints tag=text pairs joined by '|', with iter() walking from the root in document order. An
    // element without text gives None, hence the fallback to ''. The unicode_escape step turns a
    // line break inside a text into a backslash and an n, so one document still gives one line of
    // output.
    std::string script =
        "import xml.etree.ElementTree as ET\n"
        "for line in '''" + documents + "'''.split():\n"
        "    root = ET.fromstring(bytes.fromhex(line))\n"
        "    print('|'.join('%s=%s' % (e.tag, (e.text or '').encode('unicode_escape').decode())\n"
        "                   for e in root.iter()))\n";
    ASSERT_TRUE(testing_support::runPython(script, &output)) << output;
    std::istringstream lines(output);
    std::vector<std::string> read;
    for (std::string line; std::getline(lines, line);) {
        read.push_back(line);
    }
    // Must stop the test on a mismatch, since the indexed reads that follow would go past the end
    // of the vector.
    ASSERT_EQ(std::size(cases), read.size()) << output;
    // The doubled backslash matches the escaped line break printed by the script, not a difference
    // in the document itself.
    EXPECT_EQ("Request=|GetPlatformConfig=|taskname=qlxvlaneclient|"
              "hostinfo=swtype = 8\\nprofile = areaa|platfver=3.16.0.1|hostname=|osLabel=|"
              "clientconfig=",
              read[0]);
    EXPECT_EQ("Request=|reserved1=", read[1]);
    EXPECT_EQ("Request=|GetVKNS=", read[4]);
    EXPECT_EQ("Request=|GetVKNS=|nodeSiteId=7", read[5]);
    EXPECT_EQ("Request=|GetDesktopConfig=|product=P&Q|applicationVersion=|translatedIpaddress=|"
              "serialnum=12|nodeid=-3|socks5servers=|host=h1|port=1080|socks5servers=|host=h2|"
              "port=8080|dmz=true|brin=false",
              read[6]);
    EXPECT_EQ("Request=|TestConfig=|product=P&Q|applicationVersion=|translatedIpaddress=|"
              "serialnum=12|nodeid=-3|socks5servers=|host=h1|port=1080|socks5servers=|host=h2|"
              "port=8080|dmz=true|brin=false",
              read[7]);
    // After parsing, the entities are plain characters again, which shows that the escapes stand
    // for the original text.
    EXPECT_THAT(read[10], HasSubstr("|hostname=it's \"q\" <&>|"));
}

// Encoding writes as it goes and stops at the first byte it refuses. The checks therefore cover
// three things at once: the result, the log, which runs from the innermost element outwards, and
// the truncated output left in the buffer.
TEST(PellixXmlRequestTest, TextsThatCannotBeWritten)
{
    // One line for each level that gives up: the text member, the record that holds it, and
    // finally the root, whose line has its own wording.
    const std::string failed =
        "Unable to encode value: tag=taskname formattingMode=4\n"
        "Unable to encode value: tag=GetPlatformConfig formattingMode=0\n"
        "Failed to encode: tag=Request formattingMode=0\n";
    // The "a" before the refused byte has already been written, and no closing tag follows it.
    const std::string upToTheByte =
        std::string(k_DECLARATION_AND_ROOT) + "<GetPlatformConfig><taskname>a";

    // A control character: refused unless allowed.
    Encoded encoded = encodeWith(platformConfig("a\ab"), false);
    // The text is three bytes: 'a', the control character 0x07, and 'b'.
    EXPECT_EQ(-1, encoded.rc);
    EXPECT_EQ(failed, encoded.log);
    EXPECT_EQ(upToTheByte, encoded.xml);
    // Starts at 0 so that the -1 must come from the call. The payload layer refuses the text too,
    // which shows that it does not turn the option on.
    int rc = 0;
    encodePayload(MessageUtil::e_XML, platformConfig("a\ab"), &rc);
    EXPECT_EQ(-1, rc);

    encoded = encodeWith(platformConfig("a\ab"), true);
    EXPECT_EQ(0, encoded.rc) << encoded.log;
    // When allowed, the character is written raw, not as a character reference.
    EXPECT_THAT(encoded.xml, HasSubstr("<taskname>a\ab</taskname>"));

    // A lone lead byte at the end: refused whatever the options.
    for (const bool allow : {false, true}) {
        SCOPED_TRACE(allow);
        // 0xC3 opens a two-byte UTF-8 sequence and the text ends before the second byte. The
        // option covers control characters and does not relax this check, so both settings give
        // the same log and the same truncated output.
        encoded = encodeWith(platformConfig("a\xC3"), allow);
        EXPECT_EQ(-1, encoded.rc);
        EXPECT_EQ(failed, encoded.log);
        EXPECT_EQ(upToTheByte, encoded.xml);
    }

    // A proxy's host: the item, the array and the alternative fail.
    pellix::Request desktop;
    fillDesktop(&desktop.makeGetDesktopConfig(), true);
    // Breaks the second server, so the first has been written in full by then and the log must
    // name index=1. Compared with a failing plain member, the array adds a line of its own between
    // the item and the alternative.
    desktop.getDesktopConfig().socks5servers()[1].host() = "h\x01";
    encoded = encodeWith(desktop, false);
    EXPECT_EQ(-1, encoded.rc);
    EXPECT_EQ("Unable to encode value: tag=host formattingMode=4\n"
              "Unable to encode value: tag=socks5servers formattingMode=0\n"
              "Error while encoding array element: index=1 tag=socks5servers formattingMode=0\n"
              "Unable to encode value: tag=GetDesktopConfig formattingMode=0\n"
              "Failed to encode: tag=Request formattingMode=0\n",
              encoded.log);
    EXPECT_THAT(encoded.xml, ::testing::EndsWith("<socks5servers><host>h"));
}

// ---- responses and playlists ----

struct XmlOutcome {
    // Zero on success. The failing documents in these tests give 1 or more, where
    // MessageUtil::decodePayload gives -1 for the same input, so the two results cannot be
    // compared directly.
    int rc;
    std::string log;
    // Counts skipped elements by their outermost tag: <X><a>1</a></X> adds one, not two.
    int skipped;
    int warnings;
    // The decoder gets the address of this member and fills it while decoding, so it must exist
    // before the decoder does.
    foundation::XmlErrorInfo errorInfo;
};

// Decodes `xml` with the decoder's defaults (as the payload layer and the
// playlist reader do), or with unknown elements refused.
template <class T>
XmlOutcome decodeXml(T* value, const std::string& xml, bool skipUnknown = true)
{
    // Options and reader are handed over by pointer. Being declared before the decoder, they are
    // destroyed after it.
    foundation::DecoderOptions options;
    options.setSkipUnknownElements(skipUnknown);
    foundation::MiniReader reader;
    XmlOutcome outcome;
    foundation::Decoder decoder(&options, &reader, &outcome.errorInfo);
    // The value is passed on as the caller left it. Several tests reuse one object for decode
    // after decode and expect nothing of the earlier document to remain in it.
    outcome.rc = decoder.decode(xml.data(), xml.size(), value);
    outcome.log = std::string(decoder.loggedMessages());
    outcome.skipped = decoder.skippedElementCount();
    outcome.warnings = decoder.warningCount();
    return outcome;
}

// In the log this text follows a place such as STREAM.xml:3 and a column. Matching starts at the
// colon after the place, so tests need not know where in the document the message arose.
std::string error(const std::string& message)
{
    return ": Error: " + message;
}

const char k_PORT_WARNING[] =
    ": Warning: Object 'Port' is being parsed as an attribute, but it does not have the "
    "'IS_ATTRIBUTE' flag set.\n";

// The text is the one the decoder quotes, already without its surrounding blanks. The rest must
// match the decoder's message to the letter, including the quote mark before the full stop.
std::string unableToParse(const std::string& text)
{
    return error("Unable to parse \"" + text + "\" when parsing list or binary type\".\n");
}

// A playlist of one group with one host whose content is `host`.
std::string playlistWithHost(const std::string& host, const std::string& attributes = "")
{
    // The attributes are pasted straight after the tag name, so a caller must begin them with a
    // blank, as in " Port=\"8194\"".
    return "<Configuration><Playlist><Host" + attributes + ">" + host +
           "</Host></Playlist></Configuration>";
}

// The first child settles the choice. The same selection may come again and is merged, a different
// one is an error, and a skipped unknown child uses up the choice just as a known one would.
TEST(PellixXmlResponseTest, ChoiceRules)
{
    pellix::Response response;
    // The second VKNS adds to the first instead of replacing it: one node from the first and two
    // from the second make three, the last of them from an empty element. The line breaks between
    // the children do not count as characters.
    XmlOutcome outcome = decodeXml(
        &response,
        "<Response>\n <VKNS><vknNodes><vknId>1</vknId></vknNodes></VKNS>\n"
        "<VKNS><vknNodes><vknId>2</vknId></vknNodes><vknNodes/></VKNS>\n</Response>");
    ASSERT_EQ(0, outcome.rc) << outcome.log;
    ASSERT_TRUE(response.isVknsValue());
    ASSERT_EQ(3u, response.vkns().vknNodes().size());
    EXPECT_EQ(1, response.vkns().vknNodes()[0].vknId());
    EXPECT_EQ(2, response.vkns().vknNodes()[1].vknId());

    outcome = decodeXml(&response, "<Response><X><a>1</a></X></Response>");
    ASSERT_EQ(0, outcome.rc) << outcome.log;
    // The unknown child and its own child count as one skipped element. Decoding succeeds with no
    // selection, and the VKNS value from the previous decode is gone.
    EXPECT_EQ(1, outcome.skipped);
    EXPECT_EQ(-1, response.selectionId());
    {
        pellix::Response viaPayload;
        std::stringbuf in("<Response><X/></Response>");
        // The payload layer accepts this document as well, so a result of 0 does not prove that a
        // selection was made; callers have to check selectionId().
        EXPECT_EQ(0, MessageUtil::decodePayload(&viaPayload, MessageUtil::e_XML, &in));
        EXPECT_EQ(-1, viaPayload.selectionId());
    }

    // The second and third rows hold the same document. With skipping on, X is passed over but has
    // used up the choice, so Error is the one refused. With skipping off, X itself is refused.
    const struct {
        const char* name;
        const char* xml;
        bool skipUnknown;
        const char* message;
    } failures[] = {
        {"VKNS, then Error", "<Response><VKNS/><Error/></Response>", true,
         "Only one selection is permitted inside choice."},
        {"a selection after an unknown child", "<Response><X/><Error/></Response>", true,
         "Only one selection is permitted inside choice."},
        {"unknown child, skipping off", "<Response><X/><Error/></Response>", false,
         "Unable to make selection: \"X\"."},
        {"no child", "<Response></Response>", true, "No elements selected in choice."},
        {"characters in a record", "<Response><Error> x <errorCode>1</errorCode></Error></Response>",
         true, "Unexpected characters: \"x\"."},
        {"characters in the response", "<Response> x <Error/></Response>", true,
         "Invalid characters \"x\" when parsing choice."},
        {"characters after the selection", "<Response><Error/> x </Response>", true,
         "Invalid characters \"x\" when parsing choice."},
    };
    for (const auto& test : failures) {
        SCOPED_TRACE(test.name);
        outcome = decodeXml(&response, test.xml, test.skipUnknown);
        EXPECT_LE(1, outcome.rc);
        EXPECT_THAT(outcome.log, HasSubstr(error(test.message))) << outcome.log;
        // decodePayload offers no way to refuse unknown elements, so the row that turns skipping
        // off has no counterpart there.
        if (test.skipUnknown) {
            std::stringbuf in(test.xml);
            EXPECT_EQ(-1, MessageUtil::decodePayload(&response, MessageUtil::e_XML, &in));
        }
    }

    // Skipping off: the response stops at the unknown child; nothing after
    // it is read.
    outcome = decodeXml(&response, "<Response><X/><Error><errorCode>4</errorCode></Error></Response>",
                        false);
    EXPECT_EQ(-1, response.selectionId());
    // Inside a record, an unknown child is skipped or fails the record.
    outcome = decodeXml(&response, "<Response><Error><errorCode>4</errorCode><y><z/></y>"
                                   "<errorMsg>m</errorMsg></Error></Response>");
    // The unknown y and its nested z count once, and errorMsg, which comes after them, is still
    // read.
    ASSERT_EQ(0, outcome.rc) << outcome.log;
    EXPECT_EQ(1, outcome.skipped);
    EXPECT_EQ(4, response.error().errorCode());
    EXPECT_EQ("m", response.error().errorMsg());
    outcome = decodeXml(&response, "<Response><Error><errorCode>4</errorCode><y/>"
                                   "<errorMsg>m</errorMsg></Error></Response>",
                        false);
    EXPECT_LE(1, outcome.rc);
    EXPECT_THAT(outcome.log, HasSubstr(error("Unable to decode sub-element 'y'.")));
    // A failed decode leaves a partly filled value: errorCode came before the unknown child and is
    // kept, while errorMsg came after it and was not reached.
    EXPECT_EQ(4, response.error().errorCode());
    EXPECT_EQ("", response.error().errorMsg());
}

// The members of each type by their text; a refused text leaves the member
// as it was.
TEST(PellixXmlResponseTest, MemberTexts)
{
    // The order matters, because these values index the table of first values below.
    enum Member { e_PORT, e_HOSTINFO_PORT, e_VKN_ID, e_TIMESTAMP, e_BRIN, e_VKN_AREA };
    // The document for a member's text, with the member first set to a
    // value that no row gives it.
    const auto document = [](Member member, const std::string& text) -> std::string {
        // Each document gives the member twice within one record, and the later element overwrites
        // the earlier. If the second text is refused, the first value remains visible, which tells
        // a refusal apart from a reset to the default.
        switch (member) {
        case e_PORT:
            return playlistWithHost("<Port>7</Port><Port>" + text + "</Port>");
        case e_HOSTINFO_PORT:
            return "<Response><TestConfig><hosts><port>7</port><port>" + text +
                   "</port></hosts></TestConfig></Response>";
        case e_VKN_ID:
            return "<Response><VKNS><vknNodes><vknId>7</vknId><vknId>" + text +
                   "</vknId></vknNodes></VKNS></Response>";
        case e_TIMESTAMP:
            return "<Response><TestConfig><timestamp>7</timestamp><timestamp>" + text +
                   "</timestamp></TestConfig></Response>";
        case e_BRIN:
            // Starts from false because every accepted brin row yields true; otherwise a text that
            // was silently ignored could pass.
            return "<Response><TestConfig><brin>0</brin><brin>" + text +
                   "</brin></TestConfig></Response>";
        case e_VKN_AREA:
            return "<Response><VKNS><vknNodes><vknArea>AREA7</vknArea><vknArea>" + text +
                   "</vknArea></vknNodes></VKNS></Response>";
        }
        return "";
    };
    // Returns the member as text so that one table can serve all types. For the response's members
    // it also sends the same document through the payload layer, which must agree on success or
    // failure.
    const auto read = [&](Member member, const std::string& text, XmlOutcome* outcome) {
        if (member == e_PORT) {
            playlist::Configuration configuration;
            *outcome = decodeXml(&configuration, document(member, text));
            // The lookup works for refused texts as well, because a failed host stays in its list.
            // If it did not, at(0) would throw instead of reading past the end.
            return std::to_string(configuration.playlist().at(0).host().at(0).port());
        }
        pellix::Response response;
        *outcome = decodeXml(&response, document(member, text));
        std::stringbuf in(document(member, text));
        pellix::Response viaPayload;
        // Maps the decoder's results onto the payload layer's: 0 stays 0, and anything else must
        // appear as -1.
        EXPECT_EQ(outcome->rc == 0 ? 0 : -1,
                  MessageUtil::decodePayload(&viaPayload, MessageUtil::e_XML, &in));
        switch (member) {
        case e_HOSTINFO_PORT:
            return std::to_string(response.testConfig().hosts().at(0).port());
        case e_VKN_ID:
            return std::to_string(response.vkns().vknNodes().at(0).vknId());
        case e_TIMESTAMP:
            return std::to_string(response.testConfig().timestamp());
        case e_BRIN:
            return std::string(response.testConfig().brin() ? "true" : "false");
        case e_VKN_AREA:
            return std::string(pellix::Area::toString(response.vkns().vknNodes().at(0).vknArea()));
        default:
            return std::string();
        }
    };
    // Several refused numbers would look valid if they wrapped: 4294975490 is 2^32 + 8194,
    // 18446744073709559810 is 2^64 + 8194, and 4294967338 is 2^32 + 42. Others sit just outside
    // the range, such as 65536 and 2147483648. A leading plus is accepted for the port and vknId
    // but refused for the timestamp.
    const struct {
        Member member;
        const char* text;
        const char* value;  // null: refused, the member keeps its first value
    } cases[] = {
        {e_PORT, " 8194 ", "8194"},
        {e_PORT, "65535", "65535"},
        {e_PORT, "0", "0"},
        {e_PORT, "+8194", "8194"},
        {e_PORT, "65536", nullptr},
        {e_PORT, "-1", nullptr},
        {e_PORT, "12ab", nullptr},
        {e_PORT, "0x10", nullptr},
        {e_PORT, "4294975490", nullptr},
        {e_PORT, "18446744073709559810", nullptr},
        {e_PORT, "   ", nullptr},
        {e_HOSTINFO_PORT, "\n8194\t", "8194"},
        {e_HOSTINFO_PORT, "4294975490", nullptr},
        {e_HOSTINFO_PORT, "-65535", nullptr},
        {e_VKN_ID, " +42 ", "42"},
        {e_VKN_ID, "-2147483648", "-2147483648"},
        {e_VKN_ID, "42abc", nullptr},
        {e_VKN_ID, "2147483648", nullptr},
        {e_VKN_ID, "4294967338", nullptr},
        {e_VKN_ID, "  ", nullptr},
        {e_TIMESTAMP, "-5", "-5"},
        {e_TIMESTAMP, " 1099511627776 ", "1099511627776"},
        {e_TIMESTAMP, "9223372036854775807", "9223372036854775807"},
        {e_TIMESTAMP, "+5", nullptr},
        {e_TIMESTAMP, "5 5", nullptr},
        {e_TIMESTAMP, "9223372036854775808", nullptr},
        {e_BRIN, "TRUE", "true"},
        {e_BRIN, "true", "true"},
        {e_BRIN, "1", "true"},
        {e_BRIN, "yes", nullptr},
        {e_VKN_AREA, "AREA3", "AREA3"},
        {e_VKN_AREA, " AREAA ", "AREAA"},
        {e_VKN_AREA, "area3", nullptr},
        {e_VKN_AREA, "3", nullptr},
        {e_VKN_AREA, "AREA", nullptr},
    };
    // Indexed by Member and written as the read helper prints them, so the 0 first given to brin
    // appears here as false.
    const char* const first[] = {"7", "7", "7", "7", "false", "AREA7"};
    for (const auto& test : cases) {
        SCOPED_TRACE(std::to_string(test.member) + " \"" + test.text + "\"");
        XmlOutcome outcome;
        const std::string value = read(test.member, test.text, &outcome);
        if (test.value) {
            EXPECT_EQ(0, outcome.rc) << outcome.log;
            EXPECT_EQ(test.value, value);
            continue;
        }
        EXPECT_LE(1, outcome.rc);
        EXPECT_EQ(first[test.member], value);
        // The message quotes the text without its outer blanks, so the same trimming is done here.
        // For "   " the first search finds nothing and the whole string is erased; the second then
        // yields npos + 1, which is 0, and erasing from 0 in an empty string is harmless. The
        // inner blank of "5 5" stays.
        std::string narrowed = test.text;
        narrowed.erase(0, narrowed.find_first_not_of(" \t\n\r"));
        narrowed.erase(narrowed.find_last_not_of(" \t\n\r") + 1);
        EXPECT_THAT(outcome.log, HasSubstr(unableToParse(narrowed))) << outcome.log;
    }

    // A member without character data keeps its value.
    pellix::Response response;
    // An empty element is not the same as one holding blanks: <vknId/> succeeds and leaves the 7,
    // whereas a vknId of two blanks is refused in the table above.
    XmlOutcome outcome = decodeXml(&response, "<Response><VKNS><vknNodes><vknId>7</vknId><vknId/>"
                                              "</vknNodes></VKNS></Response>");
    ASSERT_EQ(0, outcome.rc) << outcome.log;
    EXPECT_EQ(7, response.vkns().vknNodes()[0].vknId());

    // A text member keeps its blanks.
    outcome = decodeXml(&response, "<Response><Error><errorMsg> x </errorMsg></Error></Response>");
    ASSERT_EQ(0, outcome.rc) << outcome.log;
    // Trimming applies to the numbers, booleans and enumerations, not to text.
    EXPECT_EQ(" x ", response.error().errorMsg());

    // A child inside a simple member.
    for (const std::string& xml :
         {playlistWithHost("<Port><x/></Port>"),
          std::string("<Response><VKNS><vknNodes><vknArea><x/></vknArea></vknNodes></VKNS>"
                      "</Response>")}) {
        SCOPED_TRACE(xml);
        playlist::Configuration configuration;
        // Character 0 is '<', so character 1 is the first letter of the root: 'C' for
        // Configuration, otherwise Response.
        outcome = xml[1] == 'C' ? decodeXml(&configuration, xml) : decodeXml(&response, xml);
        EXPECT_LE(1, outcome.rc);
        EXPECT_THAT(outcome.log, HasSubstr(error("Attempted to create sub context for \"x\" "
                                                 "inside simple type\".")))
            << outcome.log;
    }
}

// An attribute whose name matches a member is read into that member, with a warning. Its text
// follows a slightly different rule from an element's: a leading blank is accepted, but a trailing
// one is refused.
TEST(PellixXmlResponseTest, AttributesNamedLikeMembers)
{
    const struct {
        const char* name;
        std::string xml;
        const char* error;  // null: accepted
        // Checked for refused rows too, where the member keeps its initial 0. In the last row the
        // attribute sets 8194 first and the child element then overwrites it with 1.
        int port;
    } cases[] = {
        {"Port 8194", playlistWithHost("", " Port=\"8194\""), nullptr, 8194},
        {"Port ' 8194'", playlistWithHost("", " Port=\" 8194\""), nullptr, 8194},
        {"Port '8194 '", playlistWithHost("", " Port=\"8194 \""),
         "Unable to parse \"8194 \" (for 'Port' attribute)\".\n", 0},
        {"Port 65536", playlistWithHost("", " Port=\"65536\""),
         "Unable to parse \"65536\" (for 'Port' attribute)\".\n", 0},
        {"Port 4294975490", playlistWithHost("", " Port=\"4294975490\""),
         "Unable to parse \"4294975490\" (for 'Port' attribute)\".\n", 0},
        {"a child overrides the attribute", playlistWithHost("<Port>1</Port>", " Port=\"8194\""),
         nullptr, 1},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        playlist::Configuration configuration;
        const XmlOutcome outcome = decodeXml(&configuration, test.xml);
        // The refusal is logged as an error and does not raise this count, so accepted and refused
        // rows both give 1.
        EXPECT_EQ(1, outcome.warnings);
        const std::size_t warning = outcome.log.find(k_PORT_WARNING);
        EXPECT_NE(std::string::npos, warning) << outcome.log;
        // Holds for the refused rows as well, since a host whose attribute fails remains in the
        // list.
        ASSERT_EQ(1u, configuration.playlist().size());
        ASSERT_EQ(1u, configuration.playlist()[0].host().size());
        EXPECT_EQ(test.port, configuration.playlist()[0].host()[0].port());
        if (!test.error) {
            EXPECT_EQ(0, outcome.rc) << outcome.log;
            continue;
        }
        EXPECT_LE(1, outcome.rc);
        const std::size_t refusal = outcome.log.find(error(test.error));
        EXPECT_NE(std::string::npos, refusal) << outcome.log;
        // The warning is about the name and the error about the value, so the warning has to come
        // first.
        EXPECT_LT(warning, refusal);
    }

    // An attribute naming a list member is refused; one naming no member
    // is ignored; so are the attributes of the response and of a reserved
    // selection.
    playlist::Configuration configuration;
    XmlOutcome outcome =
        decodeXml(&configuration, "<Configuration><Playlist Host=\"x\"/></Configuration>");
    EXPECT_LE(1, outcome.rc);
    const std::size_t warning = outcome.log.find(
        ": Warning: Object 'Host' is being parsed as an attribute, but it does not have the "
        "'IS_ATTRIBUTE' flag set.\n");
    const std::size_t refusal =
        outcome.log.find(error("Unable to parse \"x\" (for 'Host' attribute)\".\n"));
    EXPECT_NE(std::string::npos, warning) << outcome.log;
    EXPECT_NE(std::string::npos, refusal) << outcome.log;
    EXPECT_LT(warning, refusal);

    // Names are matched with their case: port is not a member of the group, and MaxNumconnections
    // differs from MaxNumConnections by one letter, so its "z" is not parsed as a number. The
    // single warning comes from Name on the host.
    outcome = decodeXml(&configuration,
                        "<Configuration x=\"1\"><Playlist port=\"1\" MaxNumconnections=\"z\">"
                        "<Host Name=\"a\"/></Playlist></Configuration>");
    ASSERT_EQ(0, outcome.rc) << outcome.log;
    EXPECT_EQ(1, outcome.warnings);
    EXPECT_EQ("a", configuration.playlist()[0].host()[0].name());
    pellix::Response response;
    outcome = decodeXml(&response, "<Response a=\"1\"><reserved2 b=\"2\"/></Response>");
    ASSERT_EQ(0, outcome.rc) << outcome.log;
    EXPECT_EQ(0, outcome.warnings);
    EXPECT_TRUE(response.isReserved2Value());

    // The error information keeps the Error with its place, not the
    // Warning that came first.
    outcome = decodeXml(&configuration, "<Configuration>\n<Playlist>\n  <Host Port=\"8194 \"/>\n"
                                        "</Playlist></Configuration>");
    EXPECT_LE(1, outcome.rc);
    EXPECT_EQ(foundation::XmlErrorInfo::e_ERROR, outcome.errorInfo.severity());
    // Here the message stands alone, without the place and severity that precede it in the log.
    EXPECT_EQ("Unable to parse \"8194 \" (for 'Port' attribute)\".\n",
              std::string(outcome.errorInfo.message()));
    EXPECT_EQ(3, outcome.errorInfo.lineNumber());
    // The column is taken from the error information instead of being fixed here, so this checks
    // that the log and the error information agree on the place.
    EXPECT_THAT(outcome.log,
                HasSubstr("STREAM.xml:3." + std::to_string(outcome.errorInfo.columnNumber()) +
                          error("Unable to parse \"8194 \"")));
}

TEST(PellixXmlPlaylistTest, Documents)
{
    // A playlist written by ElementTree, valid for the playlist schema.
    std::string output;
    // The values sit at the edges: 65535 is the highest port, -1 a negative priority, & and < need
    // escapes, and the blanks around "s" must survive. The result is printed as hex so that its
    // bytes pass through the output unchanged.
    ASSERT_TRUE(testing_support::runPython(
        "import xml.etree.ElementTree as ET\n"
        "root = ET.Element('Configuration')\n"
        "for limit, hosts in (('2', (('a', 'h.a', '8194', '1'), ('b', 'h&b', '65535', '-1'))),\n"
        "                     ('-1', (('c', 'h<c>', '0', '0'),))):\n"
        "    group = ET.SubElement(root, 'Playlist')\n"
        "    for name, hostname, port, priority in hosts:\n"
        "        host = ET.SubElement(group, 'Host')\n"
        "        for tag, text in (('Name', name), ('Hostname', hostname), ('Port', port),\n"
        "                          ('Priority', priority)):\n"
        "            ET.SubElement(host, tag).text = text\n"
        "    ET.SubElement(group, 'MaxNumConnections').text = limit\n"
        "ET.SubElement(root, 'PlaylistId').text = 'p 1'\n"
        "ET.SubElement(root, 'Source').text = ' s '\n"
        "print(ET.tostring(root, encoding='UTF-8', xml_declaration=True).hex())\n",
        &output))
        << output;
    std::string document;
    // Turns two hex digits at a time back into one byte, stopping at the line break that print
    // adds. The bound n + 1 ensures that both digits of a pair exist.
    for (std::size_t n = 0; n + 1 < output.size() && output[n] != '\n'; n += 2) {
        document.push_back(static_cast<char>(std::stoi(output.substr(n, 2), nullptr, 16)));
    }
    bool valid = false;
    const std::string verdict = xmllint(document, QV_API_SCHEMA_DIR "/playlist.xsd", &valid);
    EXPECT_TRUE(valid) << verdict;

    playlist::Configuration expected;
    {
        playlist::HostGroup& group = expected.playlist().emplace_back();
        group.maxNumConnections() = 2;
        const struct {
            const char* name;
            const char* hostname;
            int port;
            int priority;
        } hosts[] = {{"a", "h.a", 8194, 1}, {"b", "h&b", 65535, -1}};
        for (const auto& h : hosts) {
            playlist::Host& host = group.host().emplace_back();
            host.name() = h.name;
            host.hostname() = h.hostname;
            host.port() = static_cast<std::uint16_t>(h.port);
            host.priority() = h.priority;
        }
        // The limit, port and priority of this group are left unset on purpose. The document
        // states them as -1, 0 and 0, so the comparison also shows that these are the initial
        // values.
        playlist::Host& host = expected.playlist().emplace_back().host().emplace_back();
        host.name() = "c";
        host.hostname() = "h<c>";
        expected.playlistId() = "p 1";
        expected.source() = " s ";
    }
    playlist::Configuration configuration;
    const XmlOutcome outcome = decodeXml(&configuration, document);
    ASSERT_EQ(0, outcome.rc) << outcome.log;
    EXPECT_EQ(expected, configuration);
    EXPECT_EQ(-1, configuration.playlist()[1].maxNumConnections());

    // Three hosts, the second failing: the failed one stays, the third is
    // not read.
    const XmlOutcome failed = decodeXml(
        &configuration,
        "<Configuration><Playlist><Host><Port>1</Port></Host><Host><Port>2</Port><Port>x</Port>"
        "</Host><Host><Port>3</Port></Host></Playlist><PlaylistId>late</PlaylistId>"
        "</Configuration>");
    EXPECT_LE(1, failed.rc);
    EXPECT_THAT(failed.log, HasSubstr(unableToParse("x")));
    // The object held two groups and a playlistId from the previous decode. One group and an empty
    // playlistId show that decoding starts from a cleared value.
    ASSERT_EQ(1u, configuration.playlist().size());
    ASSERT_EQ(2u, configuration.playlist()[0].host().size());
    EXPECT_EQ(1, configuration.playlist()[0].host()[0].port());
    // The failed host keeps the 2 read before "x" was refused.
    EXPECT_EQ(2, configuration.playlist()[0].host()[1].port());
    // Both this and playlistId still have their initial values, because reading stopped inside the
    // second host, before the rest of the document.
    EXPECT_EQ(-1, configuration.playlist()[0].maxNumConnections());
    EXPECT_EQ("", configuration.playlistId());
    EXPECT_THAT(failed.log, Not(HasSubstr("late")));
}

}  // namespace
}  // namespace qvlink::pellixxmlTest
