// The payloads a publisher writes: subscription answers and losses, topic
// availability events and resolutions, octet for octet in BER (every
// encoding also read by `openssl asn1parse`), one-line XML proven by
// `xmllint --schema`, the blob form with the prolog lengths it completes,
// and the failures with their log texts.

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/providerpayloads.h"
#include "testing/childprocess.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "testing/refusingstreambuf.h"
#include "tests/groups/api/payloadtestutil.h"

namespace qvlink::providerencodingTest {

namespace protocol = qvlink::api::protocol;
using api::MessageUtil;
using ::testing::HasSubstr;
using api_test::encodePayload;
using testing_support::bytesFromHex;

// Calls the BER encoder directly, without MessageUtil, so the event rows test the encoder alone.
// The return code goes out through `rc`, and the bytes written so far are returned even on
// failure, so a caller has to check `rc` before trusting them.
template <class T>
std::string encodeEvent(const T& value, int* rc)
{
    std::stringbuf out;
    foundation::BerEncoder encoder;
    *rc = encoder.encode(&out, value);
    return out.str();
}

// Runs a tool over each input, in one Python run: `command` is the Python
// list of its arguments, where `path` names the file that holds the input;
// `fine` tells by `run` (the finished run) whether the tool accepted it,
// and `said` what it printed, in the verdict otherwise. One verdict per
// input: "ok" or what the tool said, on one line.
std::vector<std::string> verdicts(const std::vector<std::string>& inputs, const char* fileName,
                                  const char* command, const char* fine, const char* said)
{
    // The Python source is put together from fixed text and the caller's fragments. `command`,
    // `fine` and `said` are pasted in as expressions, so they may use the script's own names
    // `path` and `run`.
    std::string script =
        "import os, subprocess, tempfile\n"
        "inputs = [\n";
    for (const std::string& bytes : inputs) {
        // Hex keeps quotes, newlines and NUL bytes of an encoding out of the Python literal; the
        // script turns it back into bytes with `bytes.fromhex`.
        script += "    '" + testing_support::hexFromBytes(bytes) + "',\n";
    }
    script += "]\n"
              "with tempfile.TemporaryDirectory() as folder:\n"
              "    path = os.path.join(folder, '";
    // Lands inside a single-quoted Python literal, so the name must hold no quote or backslash.
    script += fileName;
    // One file serves all inputs in turn: mode 'wb' truncates it, so the tool never sees the tail
    // of a longer predecessor.
    script += "')\n"
              "    for text in inputs:\n"
              "        with open(path, 'wb') as f:\n"
              "            f.write(bytes.fromhex(text))\n"
              "        run = subprocess.run(";
    script += command;
    script += ", capture_output=True, text=True)\n"
              "        fine = ";
    script += fine;
    script += "\n"
              "        print('ok' if fine else (";
    script += said;
    // Newlines in the tool's message become ' | ', which keeps one output line per input; the
    // splitting below depends on that.
    script += ").replace('\\n', ' | '))\n";
    std::string output;
    testing_support::runPython(script, &output);
    std::vector<std::string> result;
    std::istringstream lines(output);
    // If the script stops early, fewer lines arrive. The callers compare with a vector of as many
    // "ok" as there were inputs, so a short result fails there.
    for (std::string line; std::getline(lines, line);) {
        result.push_back(line);
    }
    return result;
}

// `openssl asn1parse -inform DER -i` over each encoding: "ok" or what it
// said, per encoding.
std::vector<std::string> asn1parse(const std::vector<std::string>& encodings)
{
    // The exit status is not taken as enough: the word "error" in either output stream, in any
    // case, also counts as a rejection.
    return verdicts(encodings, "value.ber",
                    "['openssl', 'asn1parse', '-inform', 'DER', '-i', '-in', path]",
                    "run.returncode == 0 and 'error' not in (run.stdout + run.stderr).lower()",
                    "run.stdout + run.stderr");
}

// `xmllint --schema` over each document: "ok" or what it said.
std::vector<std::string> xmllint(const std::vector<std::string>& documents)
{
    // QV_API_SCHEMA_DIR has to be a string literal, since it is joined to its neighbours at
    // compile time. The exit status alone decides here; the text on stderr serves as the message.
    return verdicts(documents, "value.xml",
                    "['xmllint', '--noout', '--schema',"
                    " '" QV_API_SCHEMA_DIR "/protocol.xsd', path]",
                    "run.returncode == 0", "run.stderr");
}

// ---- values ----

protocol::ResultCode success()
{
    protocol::ResultCode code;
    // In BER this code becomes 80 01 00 for the result, followed by A5 80 00 00, an empty element
    // that is written although nothing was put in it. The pair recurs in the expected octets
    // below.
    code.result().fromBaseValue(0);
    return code;
}

// The smallest result the tests share: lists stay empty and optional members unset. Its values 1
// and 2 differ so that swapped stream id and handle would show in the expected octets.
protocol::SubscriptionResult subscriptionResult()
{
    protocol::SubscriptionResult result;
    result.uts() = "A";
    result.resultCode() = success();
    result.subscriptionStreamId() = 1;
    result.subscriptionHandle() = 2;
    return result;
}

// Makes one result per handle, in the given order, all with the same code. The handles are signed
// and wide so that the table can try values around the one-octet limit.
protocol::DesubscriptionResponse desubscription(std::vector<long long> handles,
                                                const protocol::ResultCode& code = success())
{
    protocol::DesubscriptionResponse response;
    for (long long handle : handles) {
        protocol::DesubscriptionResult& result = response.desubscriptionResult().emplace_back();
        result.resultCode() = code;
        result.subscriptionHandle() = handle;
    }
    return response;
}

// EVENT can't be deduced from the arguments, so callers name it. An empty vector gives an event
// with an empty list, while {""} gives one topic without text; the table holds a row for both.
template <class EVENT>
EVENT topicEvent(std::vector<std::string> topics)
{
    EVENT event;
    for (const std::string& topic : topics) {
        event.list().emplace_back().topic() = topic.c_str();
    }
    return event;
}

// Fills the two lists independently, so a test can leave either one empty; `reason` stays unset
// unless the caller adds it.
protocol::ResolveRequest resolveRequest(std::vector<std::string> topics,
                                        std::vector<std::string> originals)
{
    protocol::ResolveRequest request;
    for (const std::string& topic : topics) {
        request.topicStringList().emplace_back(topic.c_str());
    }
    for (const std::string& topic : originals) {
        request.originalUniqueTopicStringList().emplace_back(topic.c_str());
    }
    return request;
}

// `unique` decides whether the optional uniqueTopicString is set. All other members are the same
// in both forms, so the two encodings differ by that member alone.
protocol::ResolveResponse resolveResponse(bool unique)
{
    protocol::ResolveResponse response;
    protocol::ResolveResult& result = response.resolveResult().emplace_back();
    result.topicString() = "t";
    result.responseCode() = success();
    if (unique) {
        result.uniqueTopicString().makeValue("u");
    }
    result.alternateTopicStrings().emplace_back("x");
    protocol::Entitlement& entitlement = result.permissions().emplace_back();
    entitlement.permissionService() = "p";
    entitlement.eids().push_back(1);
    return response;
}

// One case of the table. The encoding is deferred in `d_encode`, so it runs inside the test under
// the row's trace, where its return code can be checked too.
struct BerRow {
    std::string d_name;
    std::function<std::string(int*)> d_encode;
    std::string d_hex;
};

// The lambda holds its own copy of the value, so a row stays valid after the locals of `berTable`
// are gone and is untouched by later changes to them.
template <class T>
std::function<std::string(int*)> payload(T value)
{
    return [value](int* rc) { return encodePayload(MessageUtil::e_BER, value, rc); };
}

// Counterpart of `payload` for topic events, which go through `encodeEvent` and the bare encoder;
// the value is copied into the lambda here too.
template <class T>
std::function<std::string(int*)> event(T value)
{
    return [value](int* rc) { return encodeEvent(value, rc); };
}

// How to read the octets: length 80 on a constructed element means indefinite, closed by 00 00.
// Tags 80, 81 and so on are primitive members, A0, A1 and so on constructed ones, with the
// member's number in the low bits; 30 is a sequence.
std::vector<BerRow> berTable()
{
    std::vector<BerRow> rows;
    // The row ends in four pairs of 00 00: they close the empty list A4, the result, the list of
    // results A0 and the outer sequence, in that order.
    protocol::SubscriptionResponse response;
    response.subscriptionResult().push_back(subscriptionResult());
    rows.push_back({"the subscription response of one result", payload(response),
                    "30 80 A0 80 30 80 80 01 41 A1 80 80 01 00 A5 80 00 00 00 00 82 01 01 83 01 "
                    "02 A4 80 00 00 00 00 00 00 00 00"});
    protocol::SubscriptionResponse unselected;
    unselected.subscriptionResult().push_back(subscriptionResult());
    // Sets the filter but selects nothing in it. BER accepts this and writes A7 with an empty A0
    // inside; the failure test below shows that XML refuses the same value.
    unselected.subscriptionResult()[0].contentFilter().makeDefaultValue();
    rows.push_back({"an unselected content filter", payload(unselected),
                    "30 80 A0 80 30 80 80 01 41 A1 80 80 01 00 A5 80 00 00 00 00 82 01 01 83 01 "
                    "02 A4 80 00 00 A7 80 A0 80 00 00 00 00 00 00 00 00 00 00"});
    // Distinct numbers 1 to 7 make each octet traceable to its member. Integers inside a list
    // carry the universal tag, as in 02 01 03, while integer members carry their own, as in 82 01
    // 01.
    protocol::ResubscriptionResponse resubscription;
    protocol::ResubscriptionResult& renewed = resubscription.resubscriptionResult().emplace_back();
    renewed.uts() = "A";
    renewed.resultCode() = success();
    renewed.subscriptionStreamId() = 1;
    renewed.subscriptionHandle() = 2;
    renewed.alternateSubscriptionStreamIds() = {3};
    protocol::MulticastEndpoint& endpoint = renewed.multicastEndpoint().makeDefaultValue();
    endpoint.ipAddress() = "i";
    endpoint.udpPort() = 4;
    endpoint.pgmPort() = 5;
    renewed.eventFilter().makeDefaultValue().permittedEventIds() = {6};
    // Gives three nested A0 elements under A7: the choice, the selected whitelist and its list of
    // ids, which then holds 02 01 07.
    renewed.contentFilter().makeDefaultValue().makeFieldIdWhitelist().permittedFieldIds() = {7};
    rows.push_back({"a resubscription result with every member", payload(resubscription),
                    "30 80 A0 80 30 80 80 01 41 A1 80 80 01 00 A5 80 00 00 00 00 82 01 01 83 01 "
                    "02 A4 80 02 01 03 00 00 A5 80 80 01 69 81 01 04 82 01 05 00 00 A6 80 A0 80 "
                    "02 01 06 00 00 00 00 A7 80 A0 80 A0 80 A0 80 02 01 07 00 00 00 00 00 00 00 "
                    "00 00 00 00 00 00 00"});
    rows.push_back({"a desubscription response", payload(desubscription({5})),
                    "30 80 A0 80 30 80 A0 80 80 01 00 A5 80 00 00 00 00 81 01 05 00 00 00 00 00 "
                    "00"});
    // Optional members appear just when set, and in tag order rather than in order of assignment:
    // 83 01 07 comes before the empty A5, 87 01 01 after it.
    protocol::ResultCode detailed = success();
    detailed.resultCode().makeValue(7);
    detailed.reroutable().makeValue(true);
    rows.push_back({"resultCode and reroutable", payload(desubscription({5}, detailed)),
                    "30 80 A0 80 30 80 A0 80 80 01 00 83 01 07 A5 80 00 00 87 01 01 00 00 81 01 "
                    "05 00 00 00 00 00 00"});
    // Integers take the fewest octets that keep the sign. 127 fits in 7F, but 128 needs 00 80,
    // because a lone 80 would read as -128; -1 is the single octet FF.
    rows.push_back({"handles 128, 127 and -1", payload(desubscription({128, 127, -1})),
                    "30 80 A0 80 30 80 A0 80 80 01 00 A5 80 00 00 00 00 81 02 00 80 00 00 30 80 "
                    "A0 80 80 01 00 A5 80 00 00 00 00 81 01 7F 00 00 30 80 A0 80 80 01 00 A5 80 "
                    "00 00 00 00 81 01 FF 00 00 00 00 00 00"});
    // Empty lists are still written, as a tag with nothing between start and end, unlike optional
    // members that are unset.
    rows.push_back({"a loss of four empty lists", payload(protocol::SubscriptionLost()),
                    "30 80 A0 80 00 00 A1 80 00 00 A2 80 00 00 A3 80 00 00 00 00"});
    rows.push_back({"one available topic",
                    event(topicEvent<protocol::TopicAvailableEvent>({"A"})),
                    "30 80 A0 80 30 80 80 01 41 00 00 00 00 00 00"});
    rows.push_back({"no topics available",
                    event(topicEvent<protocol::AvailableTopicListEvent>({})),
                    "30 80 A0 80 00 00 00 00"});
    // The topic is there with length zero, 80 00, inside its own sequence. That sets it apart from
    // the row above, where the list has no entry.
    rows.push_back({"one unavailable topic, the empty text",
                    event(topicEvent<protocol::TopicUnavailableEvent>({""})),
                    "30 80 A0 80 30 80 80 00 00 00 00 00 00 00"});
    // Lengths above 127 need the long form: 81 announces one length octet, and C8 is 200. The
    // expected text repeats 61, the letter a, as often.
    std::string longHex;
    for (int i = 0; i < 200; ++i) {
        longHex += " 61";
    }
    rows.push_back({"a topic of 200 bytes",
                    event(topicEvent<protocol::TopicAvailableEvent>({std::string(200, 'a')})),
                    "30 80 A0 80 30 80 80 81 C8" + longHex + " 00 00 00 00 00 00"});
    // List entries of text carry the universal UTF8String tag 0C, whereas a text member such as
    // topicString carries its context tag.
    rows.push_back({"a resolve request of one topic", payload(resolveRequest({"A"}, {})),
                    "30 80 A0 80 0C 01 41 00 00 A1 80 00 00 00 00"});
    rows.push_back({"an empty resolve request", payload(resolveRequest({}, {})),
                    "30 80 A0 80 00 00 A1 80 00 00 00 00"});
    // `reason` adds 82 01 02 after the two lists; the requests without it in the rows above have
    // no trace of tag 82.
    protocol::ResolveRequest withReason = resolveRequest({}, {"B"});
    withReason.reason().makeDefaultValue().fromBaseValue(2);
    rows.push_back({"a resolve request with a reason", payload(withReason),
                    "30 80 A0 80 00 00 A1 80 0C 01 42 00 00 82 01 02 00 00"});
    // With uniqueTopicString unset, tag 82 is left out and A3 follows A1 directly. The next row
    // has 82 01 75 in that gap and is otherwise equal.
    rows.push_back({"a resolve result without uniqueTopicString", payload(resolveResponse(false)),
                    "30 80 A0 80 30 80 80 01 74 A1 80 80 01 00 A5 80 00 00 00 00 A3 80 0C 01 78 "
                    "00 00 A4 80 30 80 80 01 70 A1 80 02 01 01 00 00 00 00 00 00 00 00 00 00 00 "
                    "00"});
    rows.push_back({"a resolve result with uniqueTopicString", payload(resolveResponse(true)),
                    "30 80 A0 80 30 80 80 01 74 A1 80 80 01 00 A5 80 00 00 00 00 82 01 75 A3 80 "
                    "0C 01 78 00 00 A4 80 30 80 80 01 70 A1 80 02 01 01 00 00 00 00 00 00 00 00 "
                    "00 00 00 00"});
    protocol::ObjectIdResolveRequest objectIds;
    protocol::Topic& topic = objectIds.topics().emplace_back();
    topic.topicString() = "A";
    topic.pricingSource() = "B";
    // A value of zero is written like others, as 82 01 00, and not dropped as if it were absent.
    topic.correlationId() = 0;
    rows.push_back({"an object-id request of one topic", payload(objectIds),
                    "30 80 A0 80 30 80 80 01 41 81 01 42 82 01 00 00 00 00 00 00 00"});
    rows.push_back({"an object-id request of none", payload(protocol::ObjectIdResolveRequest()),
                    "30 80 A0 80 00 00 00 00"});
    return rows;
}

// Checks the octets against the table first, then hands all encodings to one openssl run, so an
// independent parser confirms that the nesting and end markers are well formed.
TEST(ProviderBerEncodingTest, OctetForOctet)
{
    std::vector<std::string> encodings;
    for (const BerRow& row : berTable()) {
        SCOPED_TRACE(row.d_name);
        // Neither success nor the failure code, so an encoder that never set it would not pass as
        // 0.
        int rc = -2;
        const std::string bytes = row.d_encode(&rc);
        EXPECT_EQ(0, rc);
        // Both sides pass through `hexFromBytes`, which evens out the table's spacing and makes a
        // mismatch readable as hex.
        EXPECT_EQ(testing_support::hexFromBytes(bytesFromHex(row.d_hex)),
                  testing_support::hexFromBytes(bytes));
        encodings.push_back(bytes);
    }
    const std::vector<std::string> verdicts = asn1parse(encodings);
    EXPECT_EQ(std::vector<std::string>(encodings.size(), "ok"), verdicts);
}

// ---- XML ----

const char k_XML_HEAD[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";
// Starts with a space, so it can follow the root element's name directly.
const char k_XSI[] = " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";

// Compares the exact text of each document and collects them all for a single schema check at the
// end; EXPECT lets that check run even after a text mismatch.
TEST(ProviderXmlEncodingTest, OneLineDocumentsTheSchemaAccepts)
{
    std::vector<std::string> documents;
    int rc = -2;

    protocol::SubscriptionResponse response;
    response.subscriptionResult().push_back(subscriptionResult());
    response.subscriptionResult().push_back(subscriptionResult());
    // Lists have no wrapping element in XML: the two ids repeat the member's element, and the
    // first result, whose list is empty, shows nothing for it.
    response.subscriptionResult()[1].alternateSubscriptionStreamIds() = {8, 9};
    documents.push_back(encodePayload(MessageUtil::e_XML, response, &rc));
    EXPECT_EQ(0, rc);
    // Leaves subscriptionResult open on purpose: the first expected result closes it at once, the
    // second adds its alternate stream ids before closing.
    const std::string result =
        "<subscriptionResult><uts>A</uts><resultCode><result>0</result></resultCode>"
        "<subscriptionStreamId>1</subscriptionStreamId><subscriptionHandle>2</subscriptionHandle>";
    EXPECT_EQ(std::string(k_XML_HEAD) + "<SubscriptionResponse" + k_XSI + ">" + result +
                  "</subscriptionResult>" + result +
                  "<alternateSubscriptionStreamIds>8</alternateSubscriptionStreamIds>"
                  "<alternateSubscriptionStreamIds>9</alternateSubscriptionStreamIds>"
                  "</subscriptionResult></SubscriptionResponse>",
              documents.back());

    protocol::SubscriptionLost lost;
    lost.subscriptionStreamId() = {1, 2};
    // The element name result occurs twice, nested: the outer one is this list's entry, the inner
    // one the number within the code.
    lost.result().push_back(success());
    lost.subscriptionHandles() = {3};
    lost.newUTS().emplace_back("x");
    documents.push_back(encodePayload(MessageUtil::e_XML, lost, &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(std::string(k_XML_HEAD) + "<SubscriptionLost" + k_XSI +
                  "><subscriptionStreamId>1</subscriptionStreamId>"
                  "<subscriptionStreamId>2</subscriptionStreamId><result><result>0</result>"
                  "</result><subscriptionHandles>3</subscriptionHandles><newUTS>x</newUTS>"
                  "</SubscriptionLost>",
              documents.back());

    // XML drops empty lists, so the root closes itself, while BER writes both lists of the same
    // value as empty elements.
    documents.push_back(encodePayload(MessageUtil::e_XML, resolveRequest({}, {}), &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(std::string(k_XML_HEAD) + "<ResolveRequest" + k_XSI + "/>",
              documents.back());

    documents.push_back(encodePayload(MessageUtil::e_XML, resolveResponse(false), &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(std::string(k_XML_HEAD) + "<ResolveResponse" + k_XSI +
                  "><resolveResult><topicString>t</topicString><responseCode><result>0</result>"
                  "</responseCode><alternateTopicStrings>x</alternateTopicStrings><permissions>"
                  "<permissionService>p</permissionService><eids>1</eids></permissions>"
                  "</resolveResult></ResolveResponse>",
              documents.back());

    EXPECT_EQ(std::vector<std::string>(documents.size(), "ok"), xmllint(documents));
}

// ---- failures ----

TEST(ProviderEncodingLogDeathTest, FailuresAndTheirTexts)
{
    // Runs in a child process together with its log capture. An ASSERT in here leaves just the
    // lambda, so the steps after it are skipped.
    testing_support::runInChild([] {
        testing_support::LogCapture log(foundation::Severity::e_ERROR);

        // XML refuses a content filter without a selection.
        protocol::SubscriptionResponse unselected;
        unselected.subscriptionResult().push_back(subscriptionResult());
        unselected.subscriptionResult()[0].contentFilter().makeDefaultValue();
        int rc = -2;
        encodePayload(MessageUtil::e_XML, unselected, &rc);
        EXPECT_EQ(-1, rc);
        std::vector<std::string> lines = log.observer().take();
        // Has to be an ASSERT, since `lines[0]` is read next. The later checks also expect a
        // single line, so they rely on `take` having removed this one.
        ASSERT_EQ(1u, lines.size());
        EXPECT_THAT(lines[0], ::testing::StartsWith("MessageUtil::encodePayload|64|Failed to "
                                                    "encode SubscriptionResponse: "));
        EXPECT_THAT(lines[0], HasSubstr("Undefined selection is not allowed "));

        // A stream buffer that refuses bytes.
        testing_support::RefusingStreamBuf refusing(4);
        // Here the value is valid and the output is what fails; the result is again -1, and the
        // log names the type being encoded.
        EXPECT_EQ(-1, MessageUtil::encodePayload(&refusing, MessageUtil::e_BER,
                                                 desubscription({5})));
        lines = log.observer().take();
        ASSERT_EQ(1u, lines.size());
        EXPECT_THAT(lines[0], ::testing::StartsWith("MessageUtil::encodePayload|64|Failed to "
                                                    "encode DesubscriptionResponse: "));

        // The events' encoder reports a refusing stream buffer with -1.
        testing_support::RefusingStreamBuf refusingEvent(4);
        foundation::BerEncoder encoder;
        // No log line is expected from this call: the next `take` must return the unsupported
        // encoding's message and nothing else.
        EXPECT_EQ(-1, encoder.encode(&refusingEvent,
                                     topicEvent<protocol::TopicAvailableEvent>({"A"})));

        // An encoding without a codec.
        std::stringbuf out;
        // 3 has no codec. The call must fail before it writes, which the empty buffer shows.
        EXPECT_EQ(-1, MessageUtil::encodePayload(&out, 3, resolveRequest({"A"}, {})));
        EXPECT_EQ("", out.str());
        EXPECT_EQ(std::vector<std::string>({"MessageUtil::encodePayload|64|Unsupported encoding"}),
                  log.observer().take());
    });
}

// ---- the blob form ----

std::string prologImage(const api::MessageProlog& prolog)
{
    // The explicit length keeps zero bytes in the copy, so comparing two images covers the whole
    // prolog.
    return std::string(reinterpret_cast<const char*>(prolog.data()), prolog.numBytes());
}

TEST(ProviderBlobEncodingTest, PacketLengthAndPadding)
{
    foundation::PooledBlobBufferFactory factory(16);
    foundation::Blob blob(&factory);
    api::MessageProlog prolog(1211, 90);
    // `encodePayloadToBlob` gets no encoding argument; it takes the codec from the prolog, so this
    // must be set before the call.
    prolog.setPayloadEncoding(MessageUtil::e_BER);
    ASSERT_EQ(0, api::encodePayloadToBlob(&blob, &prolog, desubscription({5})));
    // The octets of the table's desubscription row, unpadded: 20 up to the end of the handle 81 01
    // 05, then three end markers of two octets.
    EXPECT_EQ(26, blob.dataLength());
    // The packet length counts the prolog and the padded payload: 26 goes up to 28, the next
    // multiple of four. The blob itself does not hold the two padding bytes.
    EXPECT_EQ(std::uint32_t(prolog.numBytes() + 28), prolog.packetNumBytes());
    // The top two bits of byte 10 hold the number of padding bytes, here 28 - 26 = 2.
    EXPECT_EQ(2, prolog.data()[10] >> 6);

    // No codec for encoding 3: nothing changes.
    foundation::Blob untouched(&factory);
    api::MessageProlog other(1211, 90);
    other.setPayloadEncoding(3);
    // Taken after the encoding is set and before the call, so the comparison below shows changes
    // made by the failing call alone.
    const std::string image = prologImage(other);
    EXPECT_EQ(-1, api::encodePayloadToBlob(&untouched, &other, desubscription({5})));
    EXPECT_EQ(0, untouched.dataLength());
    EXPECT_EQ(image, prologImage(other));
}

}  // namespace qvlink::providerencodingTest
