// The publisher's payloads judged by the platform simulator's own BER and
// record tables (testing/platformsim/psim/routable.py), both ways: what the
// simulator writes the client reads as the fixtures' values, and what the
// client writes the simulator reads back equal, octet for octet as well.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groups/api/wire/providerpayloads.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"

namespace qvlink::providersimTest {

namespace protocol = qvlink::api::protocol;
using api::MessageUtil;

// The fixtures, as the simulator's values.
const char k_PYTHON_FIXTURES[] =
    "import sys\n"
    "sys.path.insert(0, '" QV_PLATFORMSIM_DIR "')\n"
    "from psim import routable\n"
    "error = {'source': 's', 'code': 2, 'category': 'c', 'errorMessage': 'm'}\n"
    "ok = {'result': 0}\n"
    "FIXTURES = {\n"
    "  'SubscriptionRequest': {'availableDataDictionaryList': ['d'],\n"
    "      'downloadDataDictionary': True, 'resolveRequired': True,\n"
    "      'topicStringList': ['//ns/svc/a', '//ns/svc/b'],\n"
    "      'contextList': [{'SourceId': 3, 'SequenceNumber': -4}],\n"
    "      'multicastEndpointRanges': [{'ipAddress': '239.1.1.1', 'udpPortStart': 1,\n"
    "          'udpPortEnd': 2, 'pgmPortStart': 3, 'pgmPortEnd': 4}]},\n"
    "  'ResubscriptionRequest': {'resubscriptionList': [\n"
    "      {'topicString': '//ns/svc/a', 'subscriptionHandle': 1 << 40}]},\n"
    "  'DesubscriptionRequest': {'subscriptionHandle': [1, -1, 128]},\n"
    "  'ResolveRequest': {'topicStringList': ['a', 'b'],\n"
    "      'originalUniqueTopicStringList': ['u'], 'reason': 1},\n"
    "  'ObjectIdResolveResponse': {'objectIdResolveResult': [\n"
    "      {'topicString': 't', 'resolvedTopicString': 'r', 'correlationId': 5},\n"
    "      {'topicString': 'x', 'resolveError': error, 'correlationId': 6}]},\n"
    "  'ResolveResponse': {'resolveResult': [{'topicString': 'IBM',\n"
    "      'responseCode': {'result': 3, 'resultText': 'bad', 'reroutable': True,\n"
    "          'exceptions': [{'field': 'f', 'errorInfo': error}]},\n"
    "      'alternateTopicStrings': ['a'],\n"
    "      'permissions': [{'permissionService': 'p', 'eids': [1, -2]}]}]},\n"
    "  'SubscriptionResponse': {'subscriptionResult': [\n"
    "      {'uts': 'A', 'resultCode': ok, 'subscriptionStreamId': 1,\n"
    "       'subscriptionHandle': 2, 'alternateSubscriptionStreamIds': [3, 4],\n"
    "       'contentFilter': {'fieldIdWhitelist': {'permittedFieldIds': [10]}}}]},\n"
    "  'ResubscriptionResponse': {'resubscriptionResult': [\n"
    "      {'uts': 'B', 'resultCode': {'result': 2, 'category': 'NOT_FOUND'},\n"
    "       'subscriptionStreamId': -1, 'subscriptionHandle': 1 << 40,\n"
    "       'multicastEndpoint': {'ipAddress': 'i', 'udpPort': 5, 'pgmPort': 6},\n"
    "       'eventFilter': {'permittedEventIds': [7]}}]},\n"
    "  'DesubscriptionResponse': {'desubscriptionResult': [\n"
    "      {'resultCode': ok, 'subscriptionHandle': 128},\n"
    "      {'resultCode': {'result': 1, 'resultCode': 7, 'reroutable': False},\n"
    "       'subscriptionHandle': -1}]},\n"
    "  'SubscriptionLost': {'subscriptionStreamId': [1, 2], 'result': [ok, ok],\n"
    "      'subscriptionHandles': [3, 4], 'newUTS': ['', 'n']},\n"
    "  'AvailableTopicListEvent': {'List': []},\n"
    "  'TopicAvailableEvent': {'List': [{'Topic': 'a/b'}, {'Topic': 'x' * 200}]},\n"
    "  'TopicUnavailableEvent': {'List': [{'Topic': ''}]},\n"
    "  'ObjectIdResolveRequest': {'topics': [\n"
    "      {'topicString': 'A', 'pricingSource': 'B', 'correlationId': 0},\n"
    "      {'topicString': 'C', 'pricingSource': '', 'correlationId': 1}]},\n"
    "}\n";

// The counterpart of the script's `error` dictionary. Both `objectIdResolveResponse` and
// `resolveResponse` take it, as the fixtures do in Python, so a changed value has to change in
// both languages or those comparisons fail.
protocol::ErrorInfo error()
{
    protocol::ErrorInfo info;
    info.source() = "s";
    info.code() = 2;
    info.category() = "c";
    info.errorMessage() = "m";
    return info;
}

// Builds a code from its number and leaves the optional parts unset, so `resultCode(0)` is the
// script's `{'result': 0}`. Callers that want a text, a category or a reroutable flag add it
// afterwards to the copy they have stored.
protocol::ResultCode resultCode(int result)
{
    protocol::ResultCode code;
    code.result().fromBaseValue(result);
    return code;
}

// Holds the same values as the script's 'SubscriptionRequest' entry. Two topics rather than one
// let the comparison notice a lost or reordered element, and the four ports of the range differ
// (1, 2, 3, 4), so two swapped fields cannot go unnoticed.
protocol::SubscriptionRequest subscriptionRequest()
{
    protocol::SubscriptionRequest request;
    request.availableDataDictionaryList().emplace_back("d");
    request.downloadDataDictionary() = true;
    request.resolveRequired() = true;
    request.topicStringList().emplace_back("//ns/svc/a");
    request.topicStringList().emplace_back("//ns/svc/b");
    protocol::SourceIdAndSequenceNumber& context = request.contextList().emplace_back();
    context.sourceId() = 3;
    // A negative number next to the positive source id checks that the sign survives decoding.
    context.sequenceNumber() = -4;
    protocol::MulticastEndpointRange& range = request.multicastEndpointRanges().emplace_back();
    range.ipAddress() = "239.1.1.1";
    range.udpPortStart() = 1;
    range.udpPortEnd() = 2;
    range.pgmPortStart() = 3;
    range.pgmPortEnd() = 4;
    return request;
}

protocol::ResubscriptionRequest resubscriptionRequest()
{
    protocol::ResubscriptionRequest request;
    protocol::Resubscription& renewed = request.resubscriptionList().emplace_back();
    renewed.topicString() = "//ns/svc/a";
    // 1 << 40 is 1099511627776, which does not fit in 32 bits, so a handle narrowed on the way
    // would differ. The LL is needed because shifting a plain 32-bit int by 40 is undefined.
    renewed.subscriptionHandle() = 1LL << 40;
    return request;
}

protocol::DesubscriptionRequest desubscriptionRequest()
{
    protocol::DesubscriptionRequest request;
    // The three values meet the edges of BER's two's complement integers: 1 is the octet 01, -1 is
    // FF, and 128 needs the two octets 00 80, since 80 alone would read as -128.
    request.subscriptionHandle() = {1, -1, 128};
    return request;
}

protocol::ResolveRequest resolveRequest()
{
    protocol::ResolveRequest request;
    request.topicStringList().emplace_back("a");
    request.topicStringList().emplace_back("b");
    request.originalUniqueTopicStringList().emplace_back("u");
    // The reason is optional, so `makeDefaultValue` first makes it present and `fromBaseValue`
    // then sets it from the number the script uses.
    request.reason().makeDefaultValue().fromBaseValue(1);
    return request;
}

// One result that resolved and one that failed. The second carries an error and leaves its
// resolved topic at the default, as the script leaves that key out, so the decoder must not put
// anything there.
protocol::ObjectIdResolveResponse objectIdResolveResponse()
{
    protocol::ObjectIdResolveResponse response;
    auto& results = response.makeObjectIdResolveResult();
    protocol::ObjectIdResolveResult& first = results.emplace_back();
    first.topicString() = "t";
    first.resolvedTopicString() = "r";
    first.correlationId() = 5;
    // The first result is complete before the second is added: growing a list that keeps its
    // elements side by side can move them, and `first` must not be used after that.
    protocol::ObjectIdResolveResult& second = results.emplace_back();
    second.topicString() = "x";
    second.resolveError().makeValue(error());
    second.correlationId() = 6;
    return response;
}

// The most deeply nested fixture: an error inside an exception inside a response code inside a
// result. It is used in both directions, decoded from the simulator's octets in one test and
// encoded for the simulator in the other.
protocol::ResolveResponse resolveResponse()
{
    protocol::ResolveResponse response;
    protocol::ResolveResult& result = response.resolveResult().emplace_back();
    result.topicString() = "IBM";
    // The whole code is assigned first and its optional parts follow. In the other order this
    // assignment would wipe out the text and the flag.
    result.responseCode() = resultCode(3);
    result.responseCode().resultText().makeValue("bad");
    result.responseCode().reroutable().makeValue(true);
    protocol::SubscriptionException& exception = result.responseCode().exceptions().emplace_back();
    exception.field().makeValue("f");
    exception.errorInfo() = error();
    result.alternateTopicStrings().emplace_back("a");
    protocol::Entitlement& entitlement = result.permissions().emplace_back();
    entitlement.permissionService() = "p";
    entitlement.eids() = {1, -2};
    return response;
}

protocol::SubscriptionResponse subscriptionResponse()
{
    protocol::SubscriptionResponse response;
    protocol::SubscriptionResult& result = response.subscriptionResult().emplace_back();
    result.uts() = "A";
    result.resultCode() = resultCode(0);
    result.subscriptionStreamId() = 1;
    result.subscriptionHandle() = 2;
    result.alternateSubscriptionStreamIds() = {3, 4};
    // Three steps in one line: the optional filter is made present, the whitelist is made in it,
    // and the list of permitted ids is set to the single id 10.
    result.contentFilter().makeDefaultValue().makeFieldIdWhitelist().permittedFieldIds() = {10};
    return response;
}

// Sets the optional parts that `subscriptionResponse` leaves out: a category on the result code, a
// multicast endpoint and an event filter. The stream id of -1 and the handle of 1 << 40 cover a
// negative and a wide number in the encoding direction.
protocol::ResubscriptionResponse resubscriptionResponse()
{
    protocol::ResubscriptionResponse response;
    protocol::ResubscriptionResult& result = response.resubscriptionResult().emplace_back();
    result.uts() = "B";
    result.resultCode() = resultCode(2);
    result.resultCode().category().makeValue("NOT_FOUND");
    result.subscriptionStreamId() = -1;
    result.subscriptionHandle() = 1LL << 40;
    protocol::MulticastEndpoint& endpoint = result.multicastEndpoint().makeDefaultValue();
    endpoint.ipAddress() = "i";
    endpoint.udpPort() = 5;
    endpoint.pgmPort() = 6;
    result.eventFilter().makeDefaultValue().permittedEventIds() = {7};
    return response;
}

protocol::DesubscriptionResponse desubscriptionResponse()
{
    protocol::DesubscriptionResponse response;
    protocol::DesubscriptionResult& first = response.desubscriptionResult().emplace_back();
    first.resultCode() = resultCode(0);
    first.subscriptionHandle() = 128;
    protocol::DesubscriptionResult& second = response.desubscriptionResult().emplace_back();
    second.resultCode() = resultCode(1);
    second.resultCode().resultCode().makeValue(7);
    // A flag that is present and false is not the same as an absent one. The script has
    // 'reroutable': False here, so the octets must contain the flag; the first result has no such
    // key and must not.
    second.resultCode().reroutable().makeValue(false);
    second.subscriptionHandle() = -1;
    return response;
}

// Each of the four lists has two entries. The empty first topic string is an entry too: if it were
// dropped on the way, the list would read ['n'] instead of ['', 'n'].
protocol::SubscriptionLost subscriptionLost()
{
    protocol::SubscriptionLost lost;
    lost.subscriptionStreamId() = {1, 2};
    lost.result().push_back(resultCode(0));
    lost.result().push_back(resultCode(0));
    lost.subscriptionHandles() = {3, 4};
    lost.newUTS().emplace_back("");
    lost.newUTS().emplace_back("n");
    return lost;
}

// Serves the three topic events, whose lists are filled in the same way. The event type cannot be
// deduced from the argument and must be named in the call. An empty vector gives an event with an
// empty list.
template <class EVENT>
EVENT topicEvent(const std::vector<std::string>& topics)
{
    EVENT event;
    for (const std::string& topic : topics) {
        event.list().emplace_back().topic() = topic.c_str();
    }
    return event;
}

// The second topic leaves its pricing source at the default, while the script spells it out as ''.
// As the octets are compared too, the client must write the empty string just as the simulator
// does.
protocol::ObjectIdResolveRequest objectIdResolveRequest()
{
    protocol::ObjectIdResolveRequest request;
    protocol::Topic& first = request.topics().emplace_back();
    first.topicString() = "A";
    first.pricingSource() = "B";
    first.correlationId() = 0;
    protocol::Topic& second = request.topics().emplace_back();
    second.topicString() = "C";
    second.correlationId() = 1;
    return request;
}

// Decodes the hex text as a BER payload and compares the result with the fixture. The assertion
// leaves only this function, so after a payload that cannot be decoded the calling loop still goes
// on to the next line.
template <class T>
void expectDecodes(const T& expected, const std::string& hex)
{
    T decoded;
    std::stringbuf in(testing_support::bytesFromHex(hex));
    ASSERT_EQ(0, MessageUtil::decodePayload(&decoded, MessageUtil::e_BER, &in));
    if (!(expected == decoded)) {
        // Each value gets a string of its own, because `appendToString` appends to the one it is
        // given and both texts go into the same message.
        std::string wanted;
        std::string got;
        ADD_FAILURE() << "expected " << api::appendToString(wanted, expected) << "\ndecoded "
                      << api::appendToString(got, decoded);
    }
}

// The script prints one line of name, length style and hex text for each payload. Every type is
// written in both the indefinite and the definite length form of BER, and the client must read the
// same value from either.
TEST(ProviderSimulatorTest, WhatTheSimulatorWritesTheClientReads)
{
    std::string output;
    ASSERT_TRUE(testing_support::runPython(
        std::string(k_PYTHON_FIXTURES) +
            "for name in ['SubscriptionRequest', 'ResubscriptionRequest',\n"
            "             'DesubscriptionRequest', 'ResolveRequest',\n"
            "             'ObjectIdResolveResponse', 'ResolveResponse']:\n"
            "    for style in ('indefinite', 'definite'):\n"
            "        print(name, style, routable.write_payload(name, FIXTURES[name], style).hex())\n",
        &output))
        << output;
    const auto lines = testing_support::splitLines(output);
    // Six types in two styles make twelve lines. The count is asserted before the loop, since a
    // loop over too few lines would pass without having compared everything.
    ASSERT_EQ(12u, lines.size()) << output;
    for (const std::vector<std::string>& line : lines) {
        ASSERT_EQ(3u, line.size());
        SCOPED_TRACE(line[0] + " " + line[1]);
        const std::string& type = line[0];
        if (type == "SubscriptionRequest") {
            expectDecodes(subscriptionRequest(), line[2]);
        }
        else if (type == "ResubscriptionRequest") {
            expectDecodes(resubscriptionRequest(), line[2]);
        }
        else if (type == "DesubscriptionRequest") {
            expectDecodes(desubscriptionRequest(), line[2]);
        }
        else if (type == "ResolveRequest") {
            expectDecodes(resolveRequest(), line[2]);
        }
        else if (type == "ObjectIdResolveResponse") {
            expectDecodes(objectIdResolveResponse(), line[2]);
        }
        else {
            // The last branch names its type as well, so that a type added to the script without a
            // branch here fails by name instead of being decoded as a ResolveResponse.
            ASSERT_EQ("ResolveResponse", type);
            expectDecodes(resolveResponse(), line[2]);
        }
    }
}

template <class T>
std::string payloadHex(const T& value)
{
    std::stringbuf out;
    // A function that returns a value cannot use an ASSERT macro. After a failed encoding the test
    // is marked as failed and goes on with whatever octets were written.
    EXPECT_EQ(0, MessageUtil::encodePayload(&out, MessageUtil::e_BER, value));
    return testing_support::hexFromBytes(out.str());
}

// Like `payloadHex`, but with the BER encoder applied to the value directly. The topic events go
// this way; the other messages go through `MessageUtil`.
template <class T>
std::string eventHex(const T& value)
{
    std::stringbuf out;
    foundation::BerEncoder encoder;
    EXPECT_EQ(0, encoder.encode(&out, value));
    return testing_support::hexFromBytes(out.str());
}

// The client encodes, and the script then compares twice: the values read back, and the octets
// themselves. Nothing depends on the order of the lines, since each one carries its message's
// name.
TEST(ProviderSimulatorTest, WhatTheClientWritesTheSimulatorReadsBackEqual)
{
    // The keys must be names that the script's FIXTURES has and that the simulator knows. The
    // topic of 200 letters is longer than the 127 octets a single BER length octet can express, so
    // its length takes two: 81 C8.
    const std::map<std::string, std::string> written = {
        {"SubscriptionResponse", payloadHex(subscriptionResponse())},
        {"ResubscriptionResponse", payloadHex(resubscriptionResponse())},
        {"DesubscriptionResponse", payloadHex(desubscriptionResponse())},
        {"SubscriptionLost", payloadHex(subscriptionLost())},
        {"AvailableTopicListEvent", eventHex(topicEvent<protocol::AvailableTopicListEvent>({}))},
        {"TopicAvailableEvent",
         eventHex(topicEvent<protocol::TopicAvailableEvent>({"a/b", std::string(200, 'x')}))},
        {"TopicUnavailableEvent", eventHex(topicEvent<protocol::TopicUnavailableEvent>({""}))},
        {"ObjectIdResolveRequest", payloadHex(objectIdResolveRequest())},
        {"ResolveRequest", payloadHex(resolveRequest())},
        {"ResolveResponse", payloadHex(resolveResponse())},
    };
    // The hex texts are pasted into the script as a second dictionary. Names and hex digits
    // contain no quotes or backslashes, so nothing needs escaping.
    std::string script = std::string(k_PYTHON_FIXTURES) + "WRITTEN = {\n";
    for (const auto& [type, hex] : written) {
        script += "    '" + type + "': '" + hex + "',\n";
    }
    // The payload is compared with what the simulator reads from its own writing rather than with
    // FIXTURES, so whatever the reader does to a value happens on both sides. A payload it cannot
    // read becomes a text, so the remaining messages are still judged. Spaces are taken out of the
    // printed value because each line must split into exactly three words.
    script +=
        "}\n"
        "for name, hex in sorted(WRITTEN.items()):\n"
        "    payload = bytes.fromhex(hex)\n"
        "    expected = routable.write_payload(name, FIXTURES[name])\n"
        "    try:\n"
        "        read = routable.read_payload(name, payload)\n"
        "    except Exception as failure:\n"
        "        read = 'unreadable: %s' % failure\n"
        "    same = read == routable.read_payload(name, expected)\n"
        "    print(name, 'equal' if same else repr(read).replace(' ', ''),\n"
        "          'same-octets' if payload == expected else expected.hex())\n";
    std::string output;
    ASSERT_TRUE(testing_support::runPython(script, &output)) << output;
    const auto lines = testing_support::splitLines(output);
    ASSERT_EQ(written.size(), lines.size()) << output;
    for (const std::vector<std::string>& line : lines) {
        ASSERT_EQ(3u, line.size());
        EXPECT_EQ("equal", line[1]) << line[0];
        // Checked apart from the values: two encodings can read equal and still differ, for
        // instance in the form of a length. On a mismatch this word is the hex text the simulator
        // would have written.
        EXPECT_EQ("same-octets", line[2]) << line[0];
    }
}

}  // namespace qvlink::providersimTest
