// The configuration-service adapter: the playlist request's prolog and
// payload (read back by openssl), every outcome of a request's result with
// its log records and last error, and the choice of hosts from the
// playlist's groups.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobstreambuf.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/codec/nullablevalue.h"
#include "foundation/logging/severity.h"
#include "groups/api/messages/pellix.h"
#include "groups/api/messages/playlist.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/messageutil.h"
#include "src/common/errorutil.h"
#include "src/common/requestguid.h"
#include "src/leasedline/pellixadapter.h"
#include "testing/childprocess.h"
#include "testing/hexbytes.h"
#include "testing/logcapture.h"
#include "tests/groups/api/payloadtestutil.h"

namespace qvlink::pellixadapterTest {

namespace pellix = qvlink::api::pellix;
namespace playlist = qvlink::api::playlist;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- helpers ----

const char k_SEND_CATEGORY[] = "PellixAdapter.makeDownloadRequestPayload";
// The logging category handlePellixResponse writes its records under. The tests ask the capture
// for this name, so records of other categories don't disturb the counts.
const char k_CATEGORY[] = "PellixAdapter.handlePellixResponse";

// Sizes the string to the blob's data length first, then copies into it, so the result is one
// contiguous string that may hold zero bytes.
std::string blobBytes(const foundation::Blob& blob)
{
    std::string bytes(static_cast<std::size_t>(blob.dataLength()), '\0');
    foundation::BlobUtil::copy(bytes.data(), blob, 0, blob.dataLength());
    return bytes;
}

foundation::PooledBlobBufferFactory* blobFactory()
{
    // Static, so the factory outlives the blobs that the tests build from its pointer.
    static foundation::PooledBlobBufferFactory factory(64);
    return &factory;
}

foundation::Blob blobOf(const std::string& bytes)
{
    foundation::Blob blob(blobFactory());
    {
        // The inner scope destroys the stream buffer, which refers to the local blob, before that
        // blob is returned. The sync pushes out what was written first.
        foundation::OutBlobStreamBuf streamBuf(&blob);
        streamBuf.sputn(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        streamBuf.pubsync();
    }
    return blob;
}

std::string prologBytes(const api::MessageProlog& prolog)
{
    // Built from pointer and length, since the prolog contains zero bytes that would end a C
    // string.
    return std::string(reinterpret_cast<const char*>(prolog.data()),
                       static_cast<std::size_t>(prolog.numBytes()));
}

std::string spacedHex(const std::string& bytes)
{
    std::string hex;
    // The unsigned type matters: with a signed char a byte such as 0xB6 would be negative and
    // index before the digits. Here it gives digit 11, 'B', then digit 6, '6'.
    for (const unsigned char c : bytes) {
        static const char k_DIGITS[] = "0123456789ABCDEF";
        // The space goes before each byte but the first, so the text has no trailing space and can
        // be compared whole.
        if (!hex.empty()) {
            hex += ' ';
        }
        hex += k_DIGITS[c >> 4];
        hex += k_DIGITS[c & 15];
    }
    return hex;
}

// Copies code and text into a pair, so one comparison covers both and a later setError does not
// change a value already taken.
std::pair<int, std::string> lastError()
{
    return {ErrorUtil::errorInfo()->code, ErrorUtil::errorInfo()->text};
}

// A playlist document of groups, each a limit ("" for none) and its hosts
// as (hostname, port, priority).
struct GroupSpec {
    // Text, not a number, so that "" can leave the element out while "0" writes a limit of zero.
    std::string limit;
    // The port is text so that a document can carry one that does not fit 16 bits, such as
    // "65536".
    std::vector<std::tuple<std::string, std::string, int>> hosts;
};

// Joins the texts as they are, without escaping, so callers must pass values without XML markup.
// The hosts are written in the order given, not by priority, which leaves the sorting to the code
// under test.
std::string playlistXml(const std::string& id, const std::string& source,
                        const std::vector<GroupSpec>& groups)
{
    std::string xml = "<Configuration>";
    for (const GroupSpec& group : groups) {
        xml += "<Playlist>";
        for (const auto& [hostname, port, priority] : group.hosts) {
            xml += "<Host><Name>n-" + hostname + "</Name><Hostname>" + hostname +
                   "</Hostname><Port>" + port + "</Port><Priority>" +
                   std::to_string(priority) + "</Priority></Host>";
        }
        // With no limit the element is absent rather than empty, so the decoded group keeps its
        // default limit. In the Results test such a group yields all its hosts.
        if (!group.limit.empty()) {
            xml += "<MaxNumConnections>" + group.limit + "</MaxNumConnections>";
        }
        xml += "</Playlist>";
    }
    return xml + "<PlaylistId>" + id + "</PlaylistId><Source>" + source +
           "</Source></Configuration>";
}

// Each body becomes one file, all under the same name. An empty list still selects the platform
// configuration but gives it no files, which is a different case from a response without a
// selection.
pellix::Response platformConfigOf(const std::vector<std::string>& bodies)
{
    pellix::Response response;
    pellix::PlatformConfigResponse& config = response.makePlatformConfig();
    config.conf() = "c";
    for (const std::string& body : bodies) {
        pellix::ConfigFile& file = config.files().emplace_back();
        file.name() = "playlist.xml";
        file.body() = body;
    }
    return response;
}

// A response: a prolog with `encoding` and the payload in that encoding.
struct Answer {
    api::MessageProlog prolog;
    // Starts as an empty blob that already has its factory, so a default Answer can be passed for
    // results that carry no payload.
    foundation::Blob payload{blobFactory()};
};

// Uses one encoding for both the prolog and the payload, so the two agree. The default 2 is BER,
// and 1 is XML.
Answer answerOf(const pellix::Response& response, int encoding = 2)
{
    Answer answer;
    answer.prolog.setPayloadEncoding(encoding);
    answer.payload = blobOf(api_test::encodePayload(encoding, response));
    return answer;
}

// Unlike answerOf, takes the bytes as they are, so the payload can be broken or can disagree with
// the encoding the prolog states.
Answer rawAnswer(const std::string& bytes, int encoding)
{
    Answer answer;
    answer.prolog.setPayloadEncoding(encoding);
    answer.payload = blobOf(bytes);
    return answer;
}

playlist::Host host(const std::string& hostname, std::uint16_t port, int priority)
{
    playlist::Host value;
    value.name() = "name-" + hostname;
    value.hostname() = hostname;
    value.port() = port;
    value.priority() = priority;
    return value;
}

// The limit is passed through unchanged: 0 takes no host, and a negative value means no limit.
playlist::HostGroup group(int limit, const std::vector<playlist::Host>& hosts)
{
    playlist::HostGroup value;
    value.maxNumConnections() = limit;
    for (const playlist::Host& each : hosts) {
        value.host().push_back(each);
    }
    return value;
}

// ---- tests ----

// Any int is a status: the names print for the three, nothing for the
// others, including those beyond the range the named values span.
TEST(PellixAdapterTest, CallbackStatusNames)
{
    // The named values -1, 0 and 6 fit a signed four-bit range, -8 to 7. So 7 is an unnamed value
    // inside that range, while 8 and -9 are the first ones outside it on either side.
    const std::pair<int, const char*> cases[] = {
        {0, "success"}, {-1, "recoverableFailure"}, {6, "unrecoverableFailure"},
        {7, ""},        {8, ""},                    {-9, ""},
        {INT_MAX, ""},  {INT_MIN, ""}};
    for (const auto& [status, name] : cases) {
        std::ostringstream print;
        // The cast picks the output operator of the status type; a plain int would print its
        // digits.
        print << static_cast<CallbackStatus::Value>(status);
        EXPECT_EQ(name, print.str());
    }
}

TEST(PellixAdapterTest, DownloadRequest)
{
    // The payload is the request of each client kind as the payload layer
    // writes it (openssl reads it below); the prolog: CLIENTREQUEST (950,
    // 0x03B6) to service code 126 (0x7E) in BER, one context-id word, and
    // option 14 with one value word 0.
    const struct {
        const char* clientKind;
        // The second case starts with 0xF5 and expects F2 in the prolog: the call sets the low
        // four bits to 2 and leaves the high four as they were.
        unsigned char encodingByte;  // byte 16 before the call
        // The payload is 58 bytes plus the client kind: 14 characters give 72 and 17 give 75. The
        // length of the kind is the one thing that differs between the two payloads.
        std::size_t payloadSize;
        std::string prolog;
    } cases[] = {
        {"qlxvlaneclient", 0x00, 72,
         "01 06 03 B6 00 00 00 68 00 08 01 05 00 00 00 7E 02 00 00 00 00 00 00 00 "
         "00 0E 00 02 00 00 00 00"},
        {"qlxplatformclient", 0xF5, 75,
         "01 06 03 B6 00 00 00 6C 00 08 41 05 00 00 00 7E F2 00 00 00 00 00 00 00 "
         "00 0E 00 02 00 00 00 00"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.clientKind);
        api::MessageProlog prolog;
        unsigned char word[4] = {test.encodingByte, 0, 0, 0};
        // Set before the call, so the expected prolog also shows which bits of this word the call
        // keeps.
        prolog.setEncodingWord(word);
        foundation::Blob payload(blobFactory());
        PellixAdapterImpl adapter;
        ASSERT_EQ(0, adapter.makeDownloadRequestPayload(&prolog, &payload, test.clientKind));
        EXPECT_EQ(test.prolog, spacedHex(prologBytes(prolog)));

        const std::string bytes = blobBytes(payload);
        EXPECT_EQ(test.payloadSize, bytes.size());
        pellix::Request expected;
        pellix::PlatformConfigRequest& config = expected.makeGetPlatformConfig();
        config.taskname() = test.clientKind;
        config.hostinfo() = "swtype = 8\nprofile = areaa";
        config.platfver() = "3.16.0.1";
        // Compares byte for byte with the payload layer's own encoding of the same request. The
        // three texts not set here must come out as empty ones. As both sides may share an
        // encoder, openssl reads the bytes separately below.
        EXPECT_EQ(api_test::encodePayload(api::MessageUtil::e_BER, expected), bytes);

        // Starts at -1, so the check for 0 cannot pass unless the parse run stores its own status.
        int status = -1;
        const std::string parsed = api_test::asn1parse(bytes, &status);
        EXPECT_EQ(0, status) << parsed;
        // GetPlatformConfig (context 4 under context 0): taskname, hostinfo,
        // platfver and three empty texts, and the texts at their offsets.
        char line[64];
        // openssl pads the length to four columns, so a 14-character kind has to be looked for as
        // "l=  14".
        std::snprintf(line, sizeof line, "l=%4zu prim:    cont [ 0 ]", std::strlen(test.clientKind));
        // "inf" is how openssl prints an indefinite length, used here for the constructed element
        // around the texts.
        EXPECT_THAT(parsed, HasSubstr("l=inf  cons:   cont [ 4 ]")) << parsed;
        EXPECT_THAT(parsed, HasSubstr(line)) << parsed;
        EXPECT_THAT(parsed, HasSubstr("l=  26 prim:    cont [ 1 ]")) << parsed;
        EXPECT_THAT(parsed, HasSubstr("l=   8 prim:    cont [ 2 ]")) << parsed;
        for (const char* empty : {"cont [ 3 ]", "cont [ 4 ]  ", "cont [ 5 ]"}) {
            EXPECT_THAT(parsed, HasSubstr(std::string("l=   0 prim:    ") + empty)) << parsed;
        }
        // Eight bytes precede the kind, and a tag byte and a length byte precede each later text.
        // Hostinfo thus starts at 8 + kind + 2, and platfver at 10 + kind + 26 + 2 = 38 + kind.
        // With a kind of 14 these are 24 and 52.
        const std::size_t kind = std::strlen(test.clientKind);
        EXPECT_EQ(test.clientKind, bytes.substr(8, kind));
        EXPECT_EQ("swtype = 8\nprofile = areaa", bytes.substr(10 + kind, 26));
        EXPECT_EQ("3.16.0.1", bytes.substr(38 + kind, 8));
    }
}

TEST(PellixAdapterTest, DownloadRequestIntoAFilledBlob)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        // Plants a recognizable earlier error, so the check below proves that the call replaced
        // both code and text.
        ErrorUtil::setError(99, "before");
        api::MessageProlog prolog;
        // The blob already holds a byte. The request must then fail with 6, the unrecoverable
        // failure, instead of appending to or overwriting the data.
        foundation::Blob payload = blobOf("x");
        PellixAdapterImpl adapter;
        EXPECT_EQ(6, adapter.makeDownloadRequestPayload(&prolog, &payload, "qlxvlaneclient"));
        EXPECT_EQ(lastError(), std::make_pair(6, std::string("Failed to create download request")));
        EXPECT_THAT(capture.observer().namedMessagesOf(k_SEND_CATEGORY),
                    ElementsAre("ERROR Failed to create download request"));
        // The refused call must leave the caller's blob as it was.
        EXPECT_EQ("x", blobBytes(payload));
    });
}

TEST(PellixAdapterTest, Results)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;

        pellix::Response error;
        // makeError selects the error alternative of the response; error() on the next line then
        // reaches the one already selected.
        error.makeError().errorCode() = 5;
        error.error().errorMsg() = "x";
        pellix::Response desktop;
        desktop.makeDesktopConfig();
        // Traced through the choice: the first group has no limit and gives a (priority 1), then b
        // (3). The second has limit 1 and gives d (-1) ahead of c (0), which is dropped. The hosts
        // are a:1, b:2, d:4.
        const std::string goodPlaylist =
            playlistXml("p1", "s1",
                        {{"", {{"b", "2", 3}, {"a", "1", 1}}},
                         {"1", {{"c", "3", 0}, {"d", "4", -1}}}});
        // 65536 is one more than a 16-bit port can hold, so decoding the document must fail as a
        // whole, not wrap the port to 0.
        const std::string portTooLarge = playlistXml("p", "s", {{"", {{"a", "65536", 1}}}});
        // Decodes without error but yields no host: the first group's limit is 0 and the second
        // group has no hosts.
        const std::string nothing =
            playlistXml("p", "s", {{"0", {{"a", "1", 1}}}, {"", {}}});

        // Elements that no field matches are skipped; nesting beyond 32
        // levels fails.
        const std::string unknown =
            "<Configuration><Extra><x>1</x></Extra><Playlist><Host><Hostname>u</Hostname>"
            "<Port>5</Port><Other/></Host></Playlist></Configuration>";
        // The 32 nested x elements sit inside Configuration and Extra, 34 levels in all. Every
        // element is closed, so the document is well formed and depth alone makes it fail.
        std::string deep = "<Configuration><Extra>";
        for (int i = 0; i < 32; ++i) {
            deep += "<x>";
        }
        for (int i = 0; i < 32; ++i) {
            deep += "</x>";
        }
        deep += "</Extra></Configuration>";
        // The log record adds the name of the result type and the last error adds its number: type
        // 3 gives IO_ERROR in one and 3 in the other. Type 9 has no name, so its record has
        // nothing there.
        const std::string unexpected = "Unexpected response type: ";
        // The log text and the last error's text differ for this failure, so each has its own
        // constant. For noHosts one text serves both.
        const std::string noFile = "Pellix response does not provide a config file";
        const std::string noFileError = "Failed to get configuration file.";
        const std::string badXml = "Failed to decode the playlist response contents.";
        const std::string noHosts = "Failed to get QLX options. Error: No usable QLX options found";
        const std::string success = "Successfully downloaded configuration";
        const struct {
            const char* name;
            // Only 0 lets the payload be decoded. The partial case carries a good playlist and
            // must still fail, because its type is 1.
            int resultType;
            Answer answer;
            // 0 is success, -1 the recoverable failure, expected here for the timeout alone, and 6
            // the unrecoverable one.
            int status;
            // "SEVERITY message"; a prefix for the records with a request
            // id, the DEBUG print and the playlist decoding failure.
            std::vector<std::string> records;
            // {99, "before"} means the call must leave the last error untouched. That holds for
            // the successes and also for the timeout, which reports itself by its status alone and
            // logs nothing.
            std::pair<int, std::string> lastError;
            HostAndPortList hosts;
        } cases[] = {
            {"timeout", 2, answerOf(error), -1, {}, {99, "before"}, {}},
            {"io error", 3, Answer(), 6, {"ERROR " + unexpected + "IO_ERROR"},
             {6, unexpected + "3"}, {}},
            {"unnamed type", 9, Answer(), 6, {"ERROR " + unexpected}, {6, unexpected + "9"}, {}},
            {"partial", 1, answerOf(platformConfigOf({goodPlaylist})), 6,
             {"ERROR " + unexpected + "PARTIAL_RESPONSE"}, {6, unexpected + "1"}, {}},
            {"undecodable", 0, rawAnswer("\x30\x80\x01", 2), 6,
             {"ERROR Failed to decode config response"},
             {6, "Failed to decode config response"}, {}},
            {"encoding 3", 0, rawAnswer(api_test::encodePayload(2, platformConfigOf({goodPlaylist})), 3), 6,
             {"ERROR Failed to decode config response"},
             {6, "Failed to decode config response"}, {}},
            {"error", 0, answerOf(error), 6,
             {"ERROR Error response to config request: [ errorCode = 5 errorMsg = \"x\" ]"},
             {6, "Error response to config request: [ errorCode = 5 errorMsg = \"x\" ]"}, {}},
            {"no selection", 0, rawAnswer(std::string("\x30\x80\xA0\x80\x00\x00\x00\x00", 8), 2), 6,
             {"INFO " + success, "ERROR " + noFile}, {6, noFileError}, {}},
            {"desktop", 0, answerOf(desktop), 6, {"INFO " + success, "ERROR " + noFile},
             {6, noFileError}, {}},
            {"no files", 0, answerOf(platformConfigOf({})), 6,
             {"INFO " + success, "DEBUG ", "ERROR " + noFile}, {6, noFileError}, {}},
            {"empty body", 0, answerOf(platformConfigOf({""})), 6,
             {"INFO " + success, "DEBUG ",
              "ERROR Failed to decode the playlist response XML. [ Error: \""},
             {6, badXml}, {}},
            {"not xml", 0, answerOf(platformConfigOf({"not xml"})), 6,
             {"INFO " + success, "DEBUG ",
              "ERROR Failed to decode the playlist response XML. [ Error: \""},
             {6, badXml}, {}},
            {"port 65536", 0, answerOf(platformConfigOf({portTooLarge})), 6,
             {"INFO " + success, "DEBUG ",
              "ERROR Failed to decode the playlist response XML. [ Error: \""},
             {6, badXml}, {}},
            {"nothing chosen", 0, answerOf(platformConfigOf({nothing})), 6,
             {"INFO " + success, "DEBUG ", "INFO Playlist [ Id: p, Source: s ]",
              "ERROR " + noHosts},
             {6, noHosts}, {}},
            {"unknown elements", 0, answerOf(platformConfigOf({unknown})), 0,
             {"INFO " + success, "DEBUG ", "INFO Playlist [ Id: , Source:  ]"},
             {99, "before"}, {{"u", 5}}},
            {"too deep", 0, answerOf(platformConfigOf({deep})), 6,
             {"INFO " + success, "DEBUG ",
              "ERROR Failed to decode the playlist response XML. [ Error: \""},
             {6, badXml}, {}},
            {"good, BER", 0, answerOf(platformConfigOf({goodPlaylist, "bad <"})), 0,
             {"INFO " + success, "DEBUG ", "INFO Playlist [ Id: p1, Source: s1 ]"},
             {99, "before"}, {{"a", 1}, {"b", 2}, {"d", 4}}},
            {"good, XML", 0, answerOf(platformConfigOf({goodPlaylist}), 1), 0,
             {"INFO " + success, "DEBUG ", "INFO Playlist [ Id: p1, Source: s1 ]"},
             {99, "before"}, {{"a", 1}, {"b", 2}, {"d", 4}}},
        };
        const foundation::NullableValue<RequestGuid> requestId{RequestGuid()};
        const std::string requestIdText(requestId.value().text());
        for (const auto& test : cases) {
            SCOPED_TRACE(test.name);
            // Reset for each case, since a failing case leaves its own error behind and the next
            // one may expect "before".
            ErrorUtil::setError(99, "before");
            // One capture serves all cases, so the records of the previous case have to go before
            // this one is counted.
            capture.observer().clear();
            HostAndPortList hosts;
            PellixAdapterImpl adapter;
            EXPECT_EQ(test.status,
                      adapter.handlePellixResponse(&hosts, test.resultType, test.answer.prolog,
                                                   test.answer.payload, requestId));
            const std::vector<std::string> records =
                capture.observer().namedMessagesOf(k_CATEGORY);
            // Has to be an assertion that stops: the loop below indexes the expected records by
            // the position of the actual ones. The same check covers order and number of records.
            ASSERT_EQ(test.records.size(), records.size()) << capture.observer().namedText();
            for (std::size_t i = 0; i < records.size(); ++i) {
                EXPECT_THAT(records[i], StartsWith(test.records[i]));
                // rfind with position 0 tests for a prefix. These two kinds of record end in text
                // that includes the request id, so they are matched by their start and by the id's
                // presence.
                if (test.records[i].rfind("ERROR Failed to decode config", 0) == 0 ||
                    test.records[i].rfind("ERROR Unexpected", 0) == 0) {
                    EXPECT_THAT(records[i], HasSubstr(requestIdText));
                }
                else if (test.records[i] != "DEBUG " && test.records[i].back() != '"') {
                    // The remaining records must match in full. Excepted are the DEBUG print and
                    // the expected texts ending in a quote, the XML failures, whose details are
                    // checked after this loop.
                    EXPECT_EQ(test.records[i], records[i]);
                }
            }
            EXPECT_EQ(test.lastError, lastError());
            EXPECT_EQ(test.hosts, hosts);
        }

        // The decoding failure's record holds the decoder's error
        // information and the playlist text.
        for (const std::string& text : {std::string(), std::string("not xml"), portTooLarge}) {
            // The capture still holds the records of the last case or text; without clearing, the
            // count of one error below would be wrong.
            capture.observer().clear();
            HostAndPortList hosts;
            const Answer answer = answerOf(platformConfigOf({text}));
            PellixAdapterImpl adapter;
            ASSERT_EQ(6, adapter.handlePellixResponse(&hosts, 0, answer.prolog, answer.payload,
                                                      requestId));
            const std::vector<std::string> errors =
                capture.observer().find(k_CATEGORY, foundation::Severity::e_ERROR, "");
            ASSERT_EQ(1u, errors.size());
            const std::string head = "Failed to decode the playlist response XML. [ Error: \"";
            const std::string tail = "\", XML: \"" + text + "\" ]";
            ASSERT_THAT(errors[0], StartsWith(head));
            // Strictly longer, so some decoder information must stand between head and tail. It
            // also keeps the subtraction in the next check from wrapping below zero.
            ASSERT_TRUE(errors[0].size() > head.size() + tail.size()) << errors[0];
            EXPECT_EQ(tail, errors[0].substr(errors[0].size() - tail.size())) << errors[0];
            // Searches after the head, because the head itself contains "Error" and would satisfy
            // the match.
            EXPECT_THAT(errors[0].substr(head.size()), HasSubstr("Error")) << errors[0];
        }
    });
}

TEST(PellixAdapterTest, OrderHostGroups)
{
    using Hosts = std::vector<playlist::Host>;
    // Two hosts share priority 1, and p1a stands before p1b. Every expected list keeps them in
    // that order, so hosts of equal priority must stay in document order. The ports differ so that
    // a mixed-up pair shows.
    const Hosts fourHosts = {host("p5", 5, 5), host("p1a", 1, 1), host("p3", 3, 3),
                             host("p1b", 11, 1)};
    const struct {
        const char* name;
        // The limit applies after sorting: with limit 2 the first host listed, p5, is dropped
        // although it comes first. Groups are never merged, so g3 with priority 9 follows g1a
        // simply because its group comes later.
        std::vector<playlist::HostGroup> groups;
        HostAndPortList expected;
    } cases[] = {
        {"limit 2", {group(2, fourHosts)}, {{"p1a", 1}, {"p1b", 11}}},
        {"no limit", {group(-1, fourHosts)},
         {{"p1a", 1}, {"p1b", 11}, {"p3", 3}, {"p5", 5}}},
        {"limit 0", {group(0, fourHosts)}, {}},
        {"limit -7", {group(-7, fourHosts)}, {{"p1a", 1}, {"p1b", 11}, {"p3", 3}, {"p5", 5}}},
        {"limit above the count", {group(9, fourHosts)},
         {{"p1a", 1}, {"p1b", 11}, {"p3", 3}, {"p5", 5}}},
        {"signed priorities", {group(-1, {host("zero", 1, 0), host("minus", 2, -1),
                                          host("min", 3, INT32_MIN), host("max", 4, INT32_MAX)})},
         {{"min", 3}, {"minus", 2}, {"zero", 1}, {"max", 4}}},
        {"groups in document order",
         {group(1, {host("g1b", 2, 2), host("g1a", 1, 1)}), group(0, {host("none", 9, 0)}),
          group(-1, {}), group(-1, {host("g3", 3, 9)})},
         {{"g1a", 1}, {"g3", 3}}},
        {"no groups", {}, {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        playlist::Configuration configuration;
        for (const playlist::HostGroup& each : test.groups) {
            configuration.playlist().push_back(each);
        }
        // An entry already in the list shows that the chosen hosts are appended: it must stay
        // first, and remain alone when a case chooses none.
        HostAndPortList hosts = {{"kept", 7}};
        PellixAdapterImpl::orderHostGroups(&hosts, configuration);
        HostAndPortList expected = {{"kept", 7}};
        expected.insert(expected.end(), test.expected.begin(), test.expected.end());
        EXPECT_EQ(expected, hosts);
        // The playlist itself is not reordered.
        if (!test.groups.empty()) {
            // The guard above is needed because front() on an empty vector is undefined, and one
            // case has no groups. Comparing the group as a whole also catches a change in the
            // order of its hosts.
            EXPECT_EQ(test.groups.front(), configuration.playlist().front());
        }
    }
}

}  // namespace qvlink::pellixadapterTest
