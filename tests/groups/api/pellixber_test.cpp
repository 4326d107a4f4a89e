// The configuration service's payloads in BER: every request written
// (judged by openssl), the prolog lengths completed for a request in a
// blob, the payload layer's log records and failures, and the response read
// from fixtures that pyasn1 writes in both length forms.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/codec/ber/berdecoder.h"
#include "foundation/codec/ber/berdecoderoptions.h"
#include "groups/api/messages/pellix.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/messageutil.h"
#include "groups/api/wire/payloadblob.h"
#include "testing/childprocess.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "tests/groups/api/payloadtestutil.h"

namespace qvlink::pellixberTest {
namespace {

namespace pellix = qvlink::api::pellix;
using api::MessageUtil;
using ::testing::HasSubstr;
using api_test::asn1parse;
using api_test::encodePayload;
using api_test::errorLines;
using testing_support::bytesFromHex;

// ---- helpers ----

// Hexadecimal of `text` with a blank before each byte.
std::string hexOf(const std::string& text)
{
    std::string hex;
    // The unsigned loop variable matters: a byte of 0x80 or more held in a signed char would give
    // a negative index into the digits. "h1" becomes " 68 31".
    for (const unsigned char c : text) {
        static const char k_DIGITS[] = "0123456789ABCDEF";
        hex += ' ';
        hex += k_DIGITS[c >> 4];
        hex += k_DIGITS[c & 15];
    }
    return hex;
}

// A request for getVKNS. With `present` false the node site id stays null and the number passed is
// ignored, which is how the tests tell an absent value from a zero.
pellix::Request vkns(int nodeSiteId, bool present)
{
    pellix::Request request;
    pellix::VKNSRequest& value = request.makeGetVKNS();
    if (present) {
        value.nodeSiteId().makeValue(nodeSiteId);
    }
    return request;
}

// A request for getPlatformConfig with three strings set. The members left alone are empty
// strings, which BER still writes, as the zero-length elements 83 00 84 00 85 00 in the expected
// octets.
pellix::Request platformConfig(const char* taskname)
{
    pellix::Request request;
    pellix::PlatformConfigRequest& value = request.makeGetPlatformConfig();
    value.taskname() = taskname;
    value.hostinfo() = "swtype = 8\nprofile = areaa";
    value.platfver() = "3.16.0.1";
    return request;
}

// The desktop request of the examples, or the same under TestConfig; with
// the given ports, or none.
template <class RECORD>
void fillDesktop(RECORD* value, const std::vector<std::pair<const char*, int>>& servers)
{
    // Works for both record types because they share these accessors. The members with tags 1 and
    // 2 are not set here and appear in the octets as 81 00 82 00.
    value->product() = "P&Q";
    value->serialnum() = 12;
    value->nodeid() = -3;
    for (const auto& [host, port] : servers) {
        pellix::Socks5Server& server = value->socks5servers().emplace_back();
        server.host() = host;
        server.port() = static_cast<std::uint16_t>(port);
    }
    value->dmz() = true;
    value->brin() = false;
}

// `test` only chooses the alternative. The contents are the same either way, so the expected
// octets of the two differ just in the selection tag, A5 or A6.
pellix::Request desktop(const std::vector<std::pair<const char*, int>>& servers, bool test = false)
{
    pellix::Request request;
    if (test) {
        fillDesktop(&request.makeTestConfig(), servers);
    }
    else {
        fillDesktop(&request.makeGetDesktopConfig(), servers);
    }
    return request;
}

const std::vector<std::pair<const char*, int>> k_TWO_SERVERS = {{"h1", 1080}, {"h2", 8080}};

// ---- requests ----

TEST(PellixBerRequestTest, Octets)
{
    pellix::Request reserved2;
    reserved2.makeReserved2();
    // 83 01 0C is the serial number 12 and 84 01 FD the node id -3. A5 80 opens the server list,
    // and each server is a SEQUENCE, 30 80, closed by 00 00; port 1080 is 04 38 and 8080 is 1F 90.
    // After the second server, one 00 00 closes it and another the list. The last six zeros close
    // the alternative, the choice and the outer SEQUENCE.
    const std::string desktopHex =
        " 80 03" + hexOf("P&Q") +
        " 81 00 82 00 83 01 0C 84 01 FD A5 80 30 80 80 02" + hexOf("h1") +
        " 81 02 04 38 00 00 30 80 80 02" + hexOf("h2") +
        " 81 02 1F 90 00 00 00 00 86 01 01 87 01 00 00 00 00 00 00 00";
    // An empty list is not left out: it is written as A5 80 followed directly by its
    // end-of-contents octets.
    const std::string noServers =
        " 80 03" + hexOf("P&Q") + " 81 00 82 00 83 01 0C 84 01 FD A5 80 00 00"
        " 86 01 01 87 01 00 00 00 00 00 00 00";
    // The octets of a single server "h" are split around its port, so that each port case below
    // supplies only the element with tag 1.
    const std::string oneServer = " 80 03" + hexOf("P&Q") +
                                  " 81 00 82 00 83 01 0C 84 01 FD A5 80 30 80 80 01 68";
    const std::string oneServerTail = " 00 00 00 00 86 01 01 87 01 00 00 00 00 00 00 00";
    // Integers take the fewest octets of two's complement, so a positive value whose top bit would
    // be set gets a leading zero: 127 is 7F, 128 is 00 80 and 32768 is 00 80 00, while -1 is a
    // single FF. An absent node site id leaves no element at all. A request without a selection is
    // still written, as an empty wrapper.
    const struct {
        std::string name;
        pellix::Request request;
        std::string hex;
    } cases[] = {
        {"GetVKNS 7", vkns(7, true), "30 80 A0 80 A0 80 80 01 07 00 00 00 00 00 00"},
        {"GetVKNS absent", vkns(0, false), "30 80 A0 80 A0 80 00 00 00 00 00 00"},
        {"GetVKNS -1", vkns(-1, true), "30 80 A0 80 A0 80 80 01 FF 00 00 00 00 00 00"},
        {"reserved2", reserved2, "30 80 A0 80 A2 80 00 00 00 00 00 00"},
        {"no selection", pellix::Request(), "30 80 A0 80 00 00 00 00"},
        {"GetPlatformConfig", platformConfig("qlxvlaneclient"),
         "30 80 A0 80 A4 80 80 0E" + hexOf("qlxvlaneclient") + " 81 1A" +
             hexOf("swtype = 8\nprofile = areaa") + " 82 08" + hexOf("3.16.0.1") +
             " 83 00 84 00 85 00 00 00 00 00 00 00"},
        {"GetDesktopConfig", desktop(k_TWO_SERVERS), "30 80 A0 80 A5 80" + desktopHex},
        {"TestConfig", desktop(k_TWO_SERVERS, true), "30 80 A0 80 A6 80" + desktopHex},
        {"no servers", desktop({}), "30 80 A0 80 A5 80" + noServers},
        {"port 127", desktop({{"h", 127}}),
         "30 80 A0 80 A5 80" + oneServer + " 81 01 7F" + oneServerTail},
        {"port 128", desktop({{"h", 128}}),
         "30 80 A0 80 A5 80" + oneServer + " 81 02 00 80" + oneServerTail},
        {"port 32768", desktop({{"h", 32768}}),
         "30 80 A0 80 A5 80" + oneServer + " 81 03 00 80 00" + oneServerTail},
        {"port 65535", desktop({{"h", 65535}}),
         "30 80 A0 80 A5 80" + oneServer + " 81 03 00 FF FF" + oneServerTail},
        {"port 0", desktop({{"h", 0}}),
         "30 80 A0 80 A5 80" + oneServer + " 81 01 00" + oneServerTail},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        api_test::expectRequestOctets(test.request, test.hex);
    }
    // Six octets open the three nested levels, the three strings take 16, 28 and 10 with their
    // headers, the three empty ones take 6, and the end-of-contents octets another 6: 72 in all.
    // The blob test below relies on the same size.
    EXPECT_EQ(72u, encodePayload(MessageUtil::e_BER, platformConfig("qlxvlaneclient")).size());

    // openssl reads a proxy's port as the unsigned number it is.
    int status = -1;
    const std::string parsed =
        asn1parse(encodePayload(MessageUtil::e_BER, desktop({{"h", 65535}})), &status);
    // The offsets follow from the octets before them: 6 of opening headers, 5 for the product, 4
    // for two empty strings and 3 for each of the two integers put the list at 21. The server's
    // SEQUENCE starts at 23, its host at 25 and its port at 28, where the three octets are 00 FF
    // FF.
    EXPECT_THAT(parsed, HasSubstr("21:d=3  hl=2 l=inf  cons:    cont [ 5 ]"));
    EXPECT_THAT(parsed, HasSubstr("23:d=4  hl=2 l=inf  cons:     SEQUENCE"));
    EXPECT_THAT(parsed, HasSubstr("28:d=5  hl=2 l=   3 prim:      cont [ 1 ]"));
}

// The lengths of the prolog follow the BER request in the blob.
TEST(PellixBerRequestTest, BlobCompletesTheProlog)
{
    pellix::Request reserved1;
    reserved1.makeReserved1();
    // The padding fills the payload up to a multiple of four. A payload of 15 needs 1, which gives
    // a packet of 24 + 15 + 1 = 40 bytes; 12, 8 and 72 need none.
    const struct {
        const char* name;
        pellix::Request request;
        int payload;
        int padding;
    } cases[] = {
        {"GetVKNS 7", vkns(7, true), 15, 1},
        {"reserved1", reserved1, 12, 0},
        {"no selection", pellix::Request(), 8, 0},
        {"GetPlatformConfig", platformConfig("qlxvlaneclient"), 72, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Declared before the blob so that it is destroyed after it, since the blob is built on
        // this factory.
        foundation::PooledBlobBufferFactory factory(4096);
        foundation::Blob blob(&factory);
        api::MessageProlog prolog;
        prolog.setPayloadEncoding(MessageUtil::e_BER);
        // The 24 in the packet length checked below is these six words of four bytes, so the case
        // stops here if the prolog has another size.
        ASSERT_EQ(6, prolog.prologNumWords());
        // Taken after the encoding was set and before the payload is written. Byte 10 holds the
        // padding count in its top two bits, and encoding must leave the lower six as they are.
        const unsigned char before10 = prolog.data()[10];
        ASSERT_EQ(0, api::encodePayloadToBlob(&blob, &prolog, test.request));
        // The blob holds the payload alone. Padding is counted in the prolog's lengths but is not
        // appended to the blob.
        EXPECT_EQ(test.payload, blob.dataLength());
        EXPECT_EQ(std::uint32_t(24 + test.payload + test.padding), prolog.packetNumBytes());
        EXPECT_EQ(test.padding, prolog.data()[10] >> 6);
        EXPECT_EQ(before10 & 0x3F, prolog.data()[10] & 0x3F);
    }

    // Encodings 0 and 3 leave bytes 4-7 and 10 as they were, and the blob
    // empty.
    for (const int encoding : {0, 3}) {
        SCOPED_TRACE(encoding);
        foundation::PooledBlobBufferFactory factory(4096);
        foundation::Blob blob(&factory);
        api::MessageProlog prolog;
        prolog.setPayloadEncoding(encoding);
        // The copy is made after the unsupported encoding has been stored in the prolog, because
        // only the changes made by the failing call are of interest.
        const std::string image(reinterpret_cast<const char*>(prolog.data()), prolog.numBytes());
        EXPECT_EQ(-1, api::encodePayloadToBlob(&blob, &prolog, vkns(7, true)));
        EXPECT_EQ(image, std::string(reinterpret_cast<const char*>(prolog.data()),
                                     prolog.numBytes()));
        EXPECT_EQ(0, blob.dataLength());
    }
}

// ---- the payload layer's records ----

const char k_ENCODE[] = "MessageUtil::encodePayload";
const char k_DECODE[] = "MessageUtil::decodePayload";

// Builds the text form in which the captured records are compared: category, severity and message
// joined by "|". It has to match what the log observer returns character for character.
std::string record(const char* category, int severity, const std::string& message)
{
    return std::string(category) + "|" + std::to_string(severity) + "|" + message;
}

// GoogleTest runs suites whose names end in DeathTest ahead of the others, so the child process is
// started before the ordinary suites of this binary have run. Keep the suffix when renaming the
// suite.
TEST(PellixPayloadLogDeathTest, EncodeRecords)
{
    testing_support::runInChild([] {
        testing_support::LogCapture log;
        // Starts at a value that is neither of the results expected below, so a call that left it
        // alone could not pass the check.
        int rc = -2;
        encodePayload(MessageUtil::e_BER, vkns(0, false), &rc);
        EXPECT_EQ(0, rc);
        // Each take() hands over the records gathered since the previous one, so every step has to
        // collect its own before the next starts. In these tests successes are logged with 192 and
        // failures with 64.
        EXPECT_EQ(std::vector<std::string>{record(
                      k_ENCODE, 192, "Encoded Request: [ getVKNS = [ nodeSiteId = NULL ] ]")},
                  log.observer().take());

        // XML refuses a request without a selection.
        const std::string xml = encodePayload(MessageUtil::e_XML, pellix::Request(), &rc);
        // The same request without a selection is accepted in BER, where it gives 30 80 A0 80 00
        // 00 00 00. The refusal therefore belongs to the XML encoding and not to the payload layer
        // as a whole.
        EXPECT_EQ(-1, rc);
        EXPECT_EQ(std::vector<std::string>{record(
                      k_ENCODE, 64,
                      "Failed to encode Request: [SELECTION UNDEFINED\n ], retcode: -1, "
                      "loggedMessages: Undefined selection is not allowed : tag=??? "
                      "formattingMode=0\nFailed to encode: tag=Request formattingMode=0\n")},
                  log.observer().take());

        // Unsupported encodings write nothing.
        for (const int encoding : {0, 3}) {
            EXPECT_EQ("", encodePayload(encoding, vkns(7, true), &rc));
            EXPECT_EQ(-1, rc);
            EXPECT_EQ(std::vector<std::string>{record(k_ENCODE, 64, "Unsupported encoding")},
                      log.observer().take());
        }
    });
}

TEST(PellixPayloadLogDeathTest, DecodeRecords)
{
    testing_support::runInChild([] {
        testing_support::LogCapture log;
        pellix::Response response;
        {
            // The definite-length form: 0A covers the ten octets after it, A0 08 is the wrapper,
            // and A5 06 selects the error, with code 5 and the message "x" (78).
            std::stringbuf in(bytesFromHex("30 0A A0 08 A5 06 80 01 05 81 01 78"));
            EXPECT_EQ(0, MessageUtil::decodePayload(&response, MessageUtil::e_BER, &in));
        }
        EXPECT_EQ(std::vector<std::string>{record(
                      k_DECODE, 192,
                      "Decoded Response: [ error = [ errorCode = 5 errorMsg = \"x\" ] ]")},
                  log.observer().take());

        // An unsupported encoding leaves the response as it was.
        for (const int encoding : {0, 3}) {
            std::stringbuf in(bytesFromHex("30 80 A0 80 00 00 00 00"));
            EXPECT_EQ(-1, MessageUtil::decodePayload(&response, encoding, &in));
            EXPECT_EQ(std::vector<std::string>{record(
                          k_DECODE, 64, "Unsupported encoding: " + std::to_string(encoding))},
                      log.observer().take());
        }
        // Depends on the first decode above: the error it left behind must survive both refused
        // encodings, which is why one response object is shared by these steps.
        ASSERT_TRUE(response.isErrorValue());
        EXPECT_EQ(5, response.error().errorCode());

        // A failed BER decode: the decoder's result 2 and its messages, the
        // response not printed.
        {
            // The outer tag is 31, universal number 17, where a SEQUENCE has 30. A decoder run
            // directly on the octets supplies the expected messages, so the record is compared in
            // full without spelling out the decoder's wording here.
            std::stringbuf in(bytesFromHex("31 80 A0 80 00 00 00 00"));
            foundation::BerDecoderOptions options;
            foundation::BerDecoder decoder(&options);
            pellix::Response direct;
            ASSERT_NE(0, decoder.decode(&in, &direct));
            const std::string messages(decoder.loggedMessages());
            // A fresh buffer is needed because the direct decode has already moved the read
            // position of the first one.
            std::stringbuf again(bytesFromHex("31 80 A0 80 00 00 00 00"));
            EXPECT_EQ(-1, MessageUtil::decodePayload(&response, MessageUtil::e_BER, &again));
            EXPECT_EQ(std::vector<std::string>{record(
                          k_DECODE, 64,
                          "Failed to decode into Response, retCode: 2, loggedMessages: " +
                              messages)},
                      log.observer().take());
            EXPECT_THAT(messages, HasSubstr("Unexpected tag number"));
        }

        // A failed XML decode: the number of errors.
        {
            // For XML the number in the record varies with the errors found, so it is not fixed
            // here: the record is cut into prefix, count and messages, and the count is compared
            // with the messages themselves.
            std::stringbuf in("<Response><Error><errorCode>x</errorCode></Error></Response>");
            EXPECT_EQ(-1, MessageUtil::decodePayload(&response, MessageUtil::e_XML, &in));
            const std::vector<std::string> lines = log.observer().take();
            ASSERT_EQ(1u, lines.size());
            const std::string prefix = record(k_DECODE, 64, "Failed to decode into Response, retCode: ");
            // A search limited to position 0 tests for a prefix. It has to stop the test on
            // failure, because the cut that follows relies on the prefix being there.
            ASSERT_EQ(0u, lines[0].rfind(prefix, 0)) << lines[0];
            const std::string rest = lines[0].substr(prefix.size());
            const std::size_t comma = rest.find(", loggedMessages: ");
            ASSERT_NE(std::string::npos, comma);
            const int count = std::stoi(rest.substr(0, comma));
            EXPECT_LE(2, count);
            // 18 is the length of ", loggedMessages: ", so the messages start right after the
            // separator found above.
            const std::string messages = rest.substr(comma + 18);
            // Inside this block the counter hides the errorLines function brought in at the top of
            // the file.
            int errorLines = 0;
            for (std::size_t at = messages.find(": Error: "); at != std::string::npos;
                 at = messages.find(": Error: ", at + 1)) {
                ++errorLines;
            }
            EXPECT_EQ(count, errorLines) << messages;
            EXPECT_THAT(messages, HasSubstr("Unable to parse \"x\" when parsing list or binary "
                                            "type\".\n"));
            // A failed decode must not print the partly filled response into the log, so no member
            // in the print's "name =" form may appear.
            EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("errorCode =")));
        }
    });
}

// ---- responses ----

// pyasn1's definite and indefinite forms of each value written in the
// notation of testing/pyasn1ber.py, in one run.
std::vector<std::pair<std::string, std::string>> pyasn1Forms(
    const std::vector<std::string>& expressions)
{
    std::string script = std::string("import sys\nsys.path.insert(0, '") + QV_TESTING_DIR +
                         "')\nfrom pyasn1ber import *\n";
    // Each expression prints one line with two hexadecimal words, the definite form and then the
    // indefinite one. Lines come out in the order of the expressions, which is what lets the cases
    // refer to a fixture by its index.
    for (const std::string& expression : expressions) {
        script += "print(' '.join(f.hex() for f in forms(" + expression + ")))\n";
    }
    std::string output;
    EXPECT_TRUE(testing_support::runPython(script, &output)) << output;
    std::vector<std::pair<std::string, std::string>> result;
    for (const auto& line : testing_support::splitLines(output)) {
        EXPECT_EQ(2u, line.size());
        if (line.size() == 2) {
            result.emplace_back(bytesFromHex(line[0]), bytesFromHex(line[1]));
        }
    }
    EXPECT_EQ(expressions.size(), result.size());
    // Keeps the result as long as the list of expressions even when output is missing, so that
    // callers can index it. The shortfall has already been reported by the check above, and the
    // missing entries at the end are empty pairs.
    result.resize(expressions.size());
    return result;
}

// What one decode produced. `errors` holds the decoder's error lines without their prefix, in the
// order logged, and `skipped` counts the elements it passed over because their tag was unknown.
struct Outcome {
    int rc;
    std::vector<std::string> errors;
    int skipped;
    int viaPayload;  // MessageUtil::decodePayload's result
    std::string rest;  // what is left in the stream buffer
};

// Decodes `bytes` with the payload layer's options, and again through the
// payload layer.
Outcome decode(pellix::Response* response, const std::string& bytes)
{
    std::stringbuf in(bytes);
    const foundation::BerDecoderOptions options;
    foundation::BerDecoder decoder(&options);
    Outcome outcome;
    outcome.rc = decoder.decode(&in, response);
    outcome.errors = errorLines(std::string(decoder.loggedMessages()));
    outcome.skipped = decoder.skippedElementCount();
    // str() returns the whole buffer regardless of how much was read. A seek by zero from the
    // current position yields the read offset, and what follows that offset is the unread rest.
    outcome.rest = in.str().substr(static_cast<std::size_t>(in.pubseekoff(0, std::ios::cur,
                                                                            std::ios::in)));
    pellix::Response again;
    std::stringbuf second(bytes);
    outcome.viaPayload = MessageUtil::decodePayload(&again, MessageUtil::e_BER, &second);
    // `again` starts empty while the caller's response may hold an earlier value, so equality also
    // proves that decoding first discards what the target held. This runs for failing payloads
    // too, where both must stop with the same partial contents.
    EXPECT_EQ(*response, again);
    return outcome;
}

pellix::Response errorResponse(int code, const char* message)
{
    pellix::Response response;
    response.makeError().errorCode() = code;
    response.error().errorMsg() = message;
    return response;
}

TEST(PellixBerResponseTest, Accepted)
{
    // The fixtures; each case below names its fixture by index.
    const std::vector<std::string> expressions = {
        "Choice(5, Seq((0, 5), (1, 'x')))",
        "Seq((0, Seq()))",
        "Choice(9, Seq((0, 1)))",
        "Choice(5, Seq((0, 5), (1, 'x')))",  // followed by bytes, below
        "Choice(5, Seq((0, 5), (7, Seq((0, 'zz'))), (1, 'x')))",
        "Choice(5, Seq((1, 'x'), (0, 5)))",
        "Choice(5, Seq((0, 5), (0, 6), (1, 'x'), (1, 'y')))",
        "Choice(7, Seq((1, List(Seq((0, 1)))), (8, True), (1, List(Seq((0, 2)), Seq((0, 3))))))",
        "Choice(7, Seq((7, b'\\x00\\x00\\x01\\x00\\x00\\x00\\x00\\x00')))",
        "Choice(7, Seq((7, -1)))",
        "Choice(7, Seq((1, List(Seq((5, 65535), (4, 'h'))))))",
        "Choice(5, Seq((0, 5), (1, '')))",
        "Choice(0, Seq((0, List(Seq((0, '10.0.0.1'), (1, 42), (2, 'n'), (3, 12), (4, -7), "
        "(5, 'c'))))))",
        "Choice(4, Seq((0, 'cf'), (1, List(Seq((0, 'playlist'), (1, '<Configuration/>'))))))",
        "Choice(6, Seq((0, 'b')))",
        "Choice(2, Seq())",
        "Choice(3, Seq((4, 1)))",
    };
    const auto forms = pyasn1Forms(expressions);
    ASSERT_EQ(expressions.size(), forms.size());
    // Ties the fixture notation to known octets: Choice(5, ...) is a SEQUENCE holding the [0]
    // wrapper, which holds the alternative with tag 5.
    EXPECT_EQ(bytesFromHex("30 0A A0 08 A5 06 80 01 05 81 01 78"), forms[0].first);

    // The fixture sends the host list twice, first with type 1 and then with types 2 and 3.
    // Repeated lists are appended, so all three are expected in order, whereas a repeated scalar
    // keeps the last value, as the case with 6 and "y" shows.
    pellix::Response tests;
    pellix::TestConfigResponse& hosts = tests.makeTestConfig();
    for (const int type : {1, 2, 3}) {
        hosts.hosts().emplace_back().type() = type;
    }
    hosts.brin() = true;
    pellix::Response timestamp;
    // The fixture's octets are 00 00 01 00 00 00 00 00. The 01 has five octets after it, so the
    // value is 256 to the fifth power, or 2 to the 40th.
    timestamp.makeTestConfig().timestamp() = std::int64_t(1) << 40;
    pellix::Response minusOne;
    minusOne.makeTestConfig().timestamp() = -1;
    pellix::Response port;
    {
        pellix::Hostinfo& host = port.makeTestConfig().hosts().emplace_back();
        // The fixture sends the port, tag 5, ahead of the host, tag 4; members are accepted in
        // either order.
        host.port() = 65535;
        host.host() = "h";
    }
    pellix::Response node;
    {
        pellix::VKNNode& value = node.makeVkns().vknNodes().emplace_back();
        value.vknLocalIP() = "10.0.0.1";
        value.vknId() = 42;
        value.vknName() = "n";
        // This enumerator corresponds to 12 on the wire. The next number, 13, is among the refused
        // payloads below.
        value.vknArea() = pellix::Area::DEV;
        value.nodeSiteId() = -7;
        value.city() = "c";
    }
    pellix::Response files;
    {
        pellix::PlatformConfigResponse& value = files.makePlatformConfig();
        value.conf() = "cf";
        pellix::ConfigFile& file = value.files().emplace_back();
        file.name() = "playlist";
        file.body() = "<Configuration/>";
    }
    pellix::Response desktopConfig;
    desktopConfig.makeDesktopConfig().body() = "b";
    pellix::Response reserved2;
    reserved2.makeReserved2();
    // The selection is kept although the alternative's only content, a member with tag 4, is
    // unknown and skipped.
    pellix::Response reserved3;
    reserved3.makeReserved3();

    // Fixture 3 is left out here because it is decoded below with bytes after it. An unknown
    // element counts as one skip whatever it contains: the member with tag 7 holds a nested
    // sequence and still adds only 1.
    const struct {
        const char* name;
        std::size_t fixture;
        pellix::Response expected;
        int skipped;
    } cases[] = {
        {"Error (5, x)", 0, errorResponse(5, "x"), 0},
        {"empty wrapper", 1, pellix::Response(), 0},
        {"selection tag 9", 2, pellix::Response(), 1},
        {"unknown member tag", 4, errorResponse(5, "x"), 1},
        {"members reversed", 5, errorResponse(5, "x"), 0},
        {"a scalar twice", 6, errorResponse(6, "y"), 0},
        {"hosts twice", 7, tests, 0},
        {"timestamp of 8 octets", 8, timestamp, 0},
        {"timestamp FF", 9, minusOne, 0},
        {"port 00 FF FF", 10, port, 0},
        {"empty errorMsg", 11, errorResponse(5, ""), 0},
        {"VKNS", 12, node, 0},
        {"PlatformConfig", 13, files, 0},
        {"DesktopConfig", 14, desktopConfig, 0},
        {"reserved2", 15, reserved2, 0},
        {"reserved3 with a member", 16, reserved3, 1},
    };
    for (const auto& test : cases) {
        for (const bool definite : {true, false}) {
            SCOPED_TRACE(std::string(test.name) + (definite ? " definite" : " indefinite"));
            const std::string& bytes =
                definite ? forms[test.fixture].first : forms[test.fixture].second;
            // Starts out holding another error, so that contents left over from before the decode
            // would show in the comparison, above all where an empty response is expected.
            pellix::Response response = errorResponse(1, "before");
            const Outcome outcome = decode(&response, bytes);
            EXPECT_EQ(0, outcome.rc) << ::testing::PrintToString(outcome.errors);
            EXPECT_EQ(0, outcome.viaPayload);
            EXPECT_EQ(test.skipped, outcome.skipped);
            EXPECT_EQ(test.expected, response);
        }
    }

    // Bytes after the outer element stay unread.
    for (const bool definite : {true, false}) {
        SCOPED_TRACE(definite);
        pellix::Response response;
        const std::string trailing = bytesFromHex("FF 00 31");
        // Both forms must stop exactly at the end of the outer element. For the indefinite one
        // this means that its closing 00 00 is consumed and the FF after it is not.
        const Outcome outcome =
            decode(&response, (definite ? forms[3].first : forms[3].second) + trailing);
        EXPECT_EQ(0, outcome.rc);
        EXPECT_EQ(trailing, outcome.rest);
        EXPECT_EQ(errorResponse(5, "x"), response);
    }
}

TEST(PellixBerResponseTest, Refused)
{
    const std::vector<std::string> expressions = {
        "Choice(7, Seq((1, List(Seq((5, b'\\x01\\xff\\xff'))))))",
        "Choice(7, Seq((8, b'\\x00\\x01')))",
        "Choice(7, Seq((5, 2**32)))",
        "Choice(0, Seq((0, List(Seq((3, 13))))))",
        "Choice(5, Seq((0, 5)))",  // the outer tag becomes 17 below
        "Seq((1, Seq((5, Seq((0, 5))))))",
        "Seq((0, Seq((5, Seq((0, 5))), (6, Seq((0, 'b'))))))",
        "Choice(7, Seq((1, List(Seq((5, b'\\x00\\x00\\x00\\x01'))))))",
        "Choice(7, Seq((7, b'\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x01')))",
    };
    const auto forms = pyasn1Forms(expressions);
    ASSERT_EQ(expressions.size(), forms.size());

    // An error inside a list element is logged first where it occurs and then once more by the
    // array around it, so the order runs from the inside out.
    const std::vector<std::string> inArray = {"Error reading value for simple type",
                                              "Error in decoding array element"};
    // The size of an integer is checked as well as its value: a port of 00 00 00 01 is refused
    // although it is only 1, and 01 FF FF is refused as 131071. The two length forms differ for
    // two alternatives. The choice stops after the first, then the definite form finds octets left
    // over, while the indefinite one meets a tag where the end-of-contents octets should be.
    const struct {
        const char* name;
        std::size_t fixture;
        std::vector<std::string> definite;
        std::vector<std::string> indefinite;
    } cases[] = {
        {"port 01 FF FF", 0, inArray, inArray},
        {"brin of 2 octets", 1, {"Error reading value for simple type"},
         {"Error reading value for simple type"}},
        {"an int of 5 octets", 2, {"Error reading value for simple type"},
         {"Error reading value for simple type"}},
        {"vknArea 13", 3, {"Error converting enumeration value", "Error in decoding array element"},
         {"Error converting enumeration value", "Error in decoding array element"}},
        {"outer tag 17", 4, {"Unexpected tag number"}, {"Unexpected tag number"}},
        {"wrapper tag 1", 5, {"Expected 0 as a tag number for tagged choice"},
         {"Expected 0 as a tag number for tagged choice"}},
        {"two alternatives", 6, {"Expected length is not equal to consumed length"},
         {"Error reading end-of-contents octets"}},
        {"port of 4 octets", 7, inArray, inArray},
        {"timestamp of 9 octets", 8, {"Error reading value for simple type"},
         {"Error reading value for simple type"}},
    };
    for (const auto& test : cases) {
        for (const bool definite : {true, false}) {
            SCOPED_TRACE(std::string(test.name) + (definite ? " definite" : " indefinite"));
            std::string bytes = definite ? forms[test.fixture].first : forms[test.fixture].second;
            // Only the first octet changes, from 30 to 31, so the tag number becomes 17 while the
            // lengths and contents stay correct. The loop's own copy is altered, not the shared
            // fixture.
            if (test.fixture == 4) {
                bytes[0] = static_cast<char>(0x31);
            }
            pellix::Response response;
            const Outcome outcome = decode(&response, bytes);
            // The decoder's own result is only required to be non-zero, while the payload layer
            // turns each of these failures into -1.
            EXPECT_NE(0, outcome.rc);
            EXPECT_EQ(-1, outcome.viaPayload);
            EXPECT_EQ(definite ? test.definite : test.indefinite, outcome.errors);
        }
    }

    // Nothing decoded before a failure is taken back: the first alternative
    // of the two stays.
    pellix::Response response;
    decode(&response, forms[6].second);
    // Code 5 came from the first alternative. The fixture has no message, so that member keeps its
    // empty default.
    EXPECT_EQ(errorResponse(5, ""), response);

    // An empty payload.
    const Outcome empty = decode(&response, "");
    EXPECT_NE(0, empty.rc);
    EXPECT_EQ(-1, empty.viaPayload);
    EXPECT_EQ(std::vector<std::string>{"Error reading BER tag"}, empty.errors);
}

}  // namespace
}  // namespace qvlink::pellixberTest
