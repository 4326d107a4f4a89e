// The payloads a publisher reads, through the payload decoder: the
// platform's requests to a publisher and the answers to its resolutions,
// from BER (definite inputs written by `openssl asn1parse -genconf` through
// testing/platformmessages.py, the same rewritten to indefinite lengths, and
// spelled-out indefinite octets) and from XML (ElementTree's documents,
// proven by `xmllint --schema`, and spelled-out attribute forms), with the
// texts of the failures.

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "groups/api/wire/providerpayloads.h"
#include "testing/childprocess.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "tests/groups/api/payloadtestutil.h"

namespace qvlink::providerdecodingTest {

namespace protocol = qvlink::api::protocol;
using api::MessageUtil;
using ::testing::HasSubstr;
using api_test::decodePayload;
using api_test::oneLine;
using testing_support::bytesFromHex;

// Copies the items into plain strings through string_view, so that lists of different string types
// can be compared with one expected vector.
template <class LIST>
std::vector<std::string> texts(const LIST& list)
{
    std::vector<std::string> result;
    for (const auto& item : list) {
        result.emplace_back(std::string_view(item));
    }
    return result;
}

// Widens the items to long long, so that one expected type serves lists of any narrower or equal
// signed integer type.
template <class LIST>
std::vector<long long> numbers(const LIST& list)
{
    return std::vector<long long>(list.begin(), list.end());
}

// Inputs written apart from the C++ encoders: name -> (definite BER,
// indefinite BER, XML or "-").
std::map<std::string, std::vector<std::string>> writtenInputs()
{
    std::string output;
    // Seq lists members as (tag, name, value) and List repeats an unnamed item. Two messages carry
    // a tag their type does not know: [9] at the end of SubscriptionRequest, and [5] put between
    // members 2 and 3 of the resolve result by slicing. Only ResolveResponse is also written as
    // XML; the others print "-" there. Each output line is a name and three fields.
    const bool ran = testing_support::runPython(
        "import runpy, sys, tempfile, types\n"
        "pm = types.SimpleNamespace(**runpy.run_path('" QV_PLATFORM_MESSAGES "'))\n"
        "Seq, List = pm.Seq, pm.List\n"
        "range_ = Seq((0, 'ipAddress', '239.1.1.1'), (1, 'mask', '255.255.255.0'),\n"
        "             (2, 'udpPortStart', 5000), (3, 'udpPortEnd', 5010),\n"
        "             (4, 'pgmPortStart', 6000), (5, 'pgmPortEnd', 6010))\n"
        "result = [(0, 'topicString', 'IBM'),\n"
        "          (1, 'responseCode', Seq((0, 'result', 0), (1, 'resultText', 'ok'))),\n"
        "          (2, 'uniqueTopicString', 'IBM.U'),\n"
        "          (3, 'alternateTopicStrings', List('IBM.A', 'IBM.B')),\n"
        "          (4, 'permissions', List(Seq((0, 'permissionService', 'perm'),\n"
        "                                      (1, 'eids', List(100, -2)))))]\n"
        "messages = [\n"
        "    ('SubscriptionRequest', Seq(\n"
        "        (0, 'availableDataDictionaryList', List('d1', 'd2')),\n"
        "        (1, 'downloadDataDictionary', True), (2, 'resolveRequired', False),\n"
        "        (3, 'topicStringList', List('//ns/svc/a', '//ns/svc/b')),\n"
        "        (4, 'contextList', List(Seq((0, 'SourceId', 3), (1, 'SequenceNumber', 44)))),\n"
        "        (5, 'multicastEndpointRanges', List(range_)),\n"
        "        (9, 'extra', 7)), False),\n"
        "    ('ResubscriptionRequest', Seq(\n"
        "        (0, 'resolveRequired', True),\n"
        "        (1, 'resubscriptionList', List(Seq((0, 'topicString', '//ns/svc/a'),\n"
        "                                           (1, 'subscriptionHandle', 7)),\n"
        "                                       Seq((0, 'topicString', '//ns/svc/b'),\n"
        "                                           (1, 'subscriptionHandle', -8)))),\n"
        "        (2, 'multicastEndpointRanges', List(range_))), False),\n"
        "    ('ResolveRequest', Seq((0, 'topicStringList', List('a')),\n"
        "                           (1, 'originalUniqueTopicStringList', List('u')),\n"
        "                           ), False),\n"
        "    ('ResolveResponse', Seq((0, 'resolveResult', List(Seq(*result)))), True),\n"
        "    ('ResolveResponseUnknown', Seq((0, 'resolveResult',\n"
        "        List(Seq(*(result[:3] + [(5, 'unknown', 9)] + result[3:]))))), False),\n"
        "]\n"
        "with tempfile.TemporaryDirectory() as folder:\n"
        "    for name, top, xml in messages:\n"
        "        der = pm.definite_ber(top, folder)\n"
        "        text = pm.xml_form(name, top, folder, '" QV_API_SCHEMA_DIR "/protocol.xsd').hex() if xml else '-'\n"
        "        print(name, der.hex(), pm.indefinite(der).hex(), text)\n"
        "sys.exit(0)\n",
        &output);
    std::map<std::string, std::vector<std::string>> inputs;
    // A failed run is reported with its output and gives an empty map. ADD_FAILURE does not stop
    // the test, so the caller has to check the number of inputs before using them.
    if (!ran) {
        ADD_FAILURE() << output;
        return inputs;
    }
    for (const auto& fields : testing_support::splitLines(output)) {
        // Lines of another shape are passed over here. A message lost that way shows up as a wrong
        // count in the test.
        if (fields.size() == 4) {
            // The index in this vector is the form that the table asks for: 0 definite BER, 1
            // indefinite BER, 2 XML. A "-" becomes an empty string so that the positions stay the
            // same.
            inputs[fields[0]] = {bytesFromHex(fields[1]), bytesFromHex(fields[2]),
                                 fields[3] == "-" ? std::string() : bytesFromHex(fields[3])};
        }
    }
    return inputs;
}

// One input of the decoding table and what it must give.
struct Row {
    std::string d_name;
    int d_encoding;
    std::string d_input;
    // Decodes the input; returns the decoder's result and checks the value.
    std::function<int(const std::string&, int)> d_run;
    // The expected result also decides which log check applies: zero demands silence, any other
    // value one line holding the text below.
    int d_rc;
    std::string d_logged;  // in the ERROR line of a failure
};

// Wraps a check of the value into the form a row stores. The check is captured by copy because the
// returned function outlives this call. It runs only after a successful decode; otherwise one
// refused payload would also report every member as wrong.
template <class T>
std::function<int(const std::string&, int)> expecting(std::function<void(const T&)> check)
{
    return [check](const std::string& input, int encoding) {
        T value;
        const int rc = decodePayload(&value, encoding, input);
        if (rc == 0) {
            check(value);
        }
        return rc;
    };
}

// For rows that must be refused. The value is dropped unchecked, since the rows promise nothing
// about what a failed decode leaves in it.
template <class T>
std::function<int(const std::string&, int)> failing()
{
    return [](const std::string& input, int encoding) {
        T value;
        return decodePayload(&value, encoding, input);
    };
}

// Compares every member the script wrote except the unknown [9], which must leave no trace. Both
// BER forms go through it.
void checkSubscriptionRequest(const protocol::SubscriptionRequest& request)
{
    EXPECT_EQ(std::vector<std::string>({"d1", "d2"}), texts(request.availableDataDictionaryList()));
    EXPECT_TRUE(request.downloadDataDictionary());
    EXPECT_FALSE(request.resolveRequired());
    EXPECT_EQ(std::vector<std::string>({"//ns/svc/a", "//ns/svc/b"}),
              texts(request.topicStringList()));
    // The size is asserted, not just expected, because the next lines index the list. A failed
    // assertion leaves this function only, so the table goes on with its next row.
    ASSERT_EQ(1u, request.contextList().size());
    EXPECT_EQ(3, request.contextList()[0].sourceId());
    EXPECT_EQ(44, request.contextList()[0].sequenceNumber());
    ASSERT_EQ(1u, request.multicastEndpointRanges().size());
    const protocol::MulticastEndpointRange& range = request.multicastEndpointRanges()[0];
    EXPECT_EQ("239.1.1.1", std::string_view(range.ipAddress()));
    EXPECT_EQ("255.255.255.0", std::string_view(range.mask().value()));
    EXPECT_EQ(5000, range.udpPortStart());
    EXPECT_EQ(5010, range.udpPortEnd());
    EXPECT_EQ(6000, range.pgmPortStart());
    EXPECT_EQ(6010, range.pgmPortEnd());
}

// Serves the XML document and also the BER inputs with the unknown [5] in the middle. The
// alternate topics and the permissions come after that tag, so they are right only if exactly the
// unknown member was skipped.
void checkResolveResponse(const protocol::ResolveResponse& response)
{
    ASSERT_EQ(1u, response.resolveResult().size());
    const protocol::ResolveResult& result = response.resolveResult()[0];
    EXPECT_EQ("IBM", std::string_view(result.topicString()));
    EXPECT_EQ(0, result.responseCode().result().toBaseValue());
    EXPECT_EQ("ok", std::string_view(result.responseCode().resultText().value()));
    EXPECT_EQ("IBM.U", std::string_view(result.uniqueTopicString().value()));
    EXPECT_EQ(std::vector<std::string>({"IBM.A", "IBM.B"}), texts(result.alternateTopicStrings()));
    ASSERT_EQ(1u, result.permissions().size());
    EXPECT_EQ("perm", std::string_view(result.permissions()[0].permissionService()));
    EXPECT_EQ(std::vector<long long>({100, -2}), numbers(result.permissions()[0].eids()));
}

std::vector<Row> decodingTable(const std::map<std::string, std::vector<std::string>>& inputs)
{
    // Looks an input up by name and form. A name that is not in the map gives the word "missing"
    // as the payload, so the row that wanted it is still run.
    const auto input = [&](const std::string& name, std::size_t form) {
        const auto found = inputs.find(name);
        return found == inputs.end() ? std::string("missing") : found->second[form];
    };
    std::vector<Row> rows;
    // 30 80 opens the sequence and A0 80 the list, both of indefinite length. Then 02 01 01 is 1,
    // 02 01 FF is -1, and 02 06 with 01 and five zero octets is 2 to the power 40, or
    // 1099511627776. The last four zeros are two end marks, for the list and for the sequence. The
    // zeros inside the third number must not be taken for one.
    rows.push_back({"three handles", MessageUtil::e_BER,
                    bytesFromHex("30 80 A0 80 02 01 01 02 01 FF 02 06 01 00 00 00 00 00 00 00 "
                                 "00 00"),
                    expecting<protocol::DesubscriptionRequest>([](const auto& request) {
                        EXPECT_EQ(std::vector<long long>({1, -1, 1099511627776LL}),
                                  numbers(request.subscriptionHandle()));
                    }),
                    0, ""});
    // Each of these inputs is decoded from its definite and its indefinite form against the same
    // check, so a difference between the two shows as one failing row.
    for (std::size_t form : {0u, 1u}) {
        const std::string suffix = form == 0 ? " (definite)" : " (indefinite)";
        rows.push_back({"six members and [9]" + suffix, MessageUtil::e_BER,
                        input("SubscriptionRequest", form),
                        expecting<protocol::SubscriptionRequest>(checkSubscriptionRequest), 0, ""});
        // The handles 7 and -8 cover both signs, and the range behind the list shows that reading
        // goes on at the right place after nested records.
        rows.push_back(
            {"two resubscriptions and a range" + suffix, MessageUtil::e_BER,
             input("ResubscriptionRequest", form),
             expecting<protocol::ResubscriptionRequest>([](const auto& request) {
                 EXPECT_TRUE(request.resolveRequired());
                 ASSERT_EQ(2u, request.resubscriptionList().size());
                 EXPECT_EQ("//ns/svc/a",
                           std::string_view(request.resubscriptionList()[0].topicString()));
                 EXPECT_EQ(7, request.resubscriptionList()[0].subscriptionHandle());
                 EXPECT_EQ("//ns/svc/b",
                           std::string_view(request.resubscriptionList()[1].topicString()));
                 EXPECT_EQ(-8, request.resubscriptionList()[1].subscriptionHandle());
                 ASSERT_EQ(1u, request.multicastEndpointRanges().size());
                 EXPECT_EQ(6010, request.multicastEndpointRanges()[0].pgmPortEnd());
             }),
             0, ""});
        // The optional reason is left out, and absence has to show as null and not as some default
        // reason.
        rows.push_back({"resolve request without [2]" + suffix, MessageUtil::e_BER,
                        input("ResolveRequest", form),
                        expecting<protocol::ResolveRequest>([](const auto& request) {
                            EXPECT_EQ(std::vector<std::string>({"a"}),
                                      texts(request.topicStringList()));
                            EXPECT_EQ(std::vector<std::string>({"u"}),
                                      texts(request.originalUniqueTopicStringList()));
                            EXPECT_TRUE(request.reason().isNull());
                        }),
                        0, ""});
        rows.push_back({"[5] inside a ResolveResult" + suffix, MessageUtil::e_BER,
                        input("ResolveResponseUnknown", form),
                        expecting<protocol::ResolveResponse>(checkResolveResponse), 0, ""});
    }
    // Two empty lists come first, A0 80 00 00 and A1 80 00 00. Then 82 01 02 is member [2] with
    // one octet of value 2. The final 00 00 closes the sequence.
    rows.push_back({"reason 2", MessageUtil::e_BER,
                    bytesFromHex("30 80 A0 80 00 00 A1 80 00 00 82 01 02 00 00"),
                    expecting<protocol::ResolveRequest>([](const auto& request) {
                        EXPECT_EQ(2, request.reason().value().toBaseValue());
                    }),
                    0, ""});
    // Differs from the row above in one octet, the value 3. The octets are well formed, so the
    // refusal comes from converting the number to the reason's type.
    rows.push_back({"reason 3", MessageUtil::e_BER,
                    bytesFromHex("30 80 A0 80 00 00 A1 80 00 00 82 01 03 00 00"),
                    failing<protocol::ResolveRequest>(), -1,
                    "Error converting from base type for customized"});
    // A0 80 wraps the choice, A1 80 selects the list in it, and the inner 30 80 opens one result.
    // Its members are 80 01 74 for "t", 82 01 72 for "r" and 83 01 05 for 5. Tag [1] is left out,
    // so resolveError stays null. Eight zeros close the four open levels.
    rows.push_back(
        {"one object-id result", MessageUtil::e_BER,
         bytesFromHex("30 80 A0 80 A1 80 30 80 80 01 74 82 01 72 83 01 05 00 00 00 00 00 00 00 00"),
         expecting<protocol::ObjectIdResolveResponse>([](const auto& response) {
             ASSERT_TRUE(response.isObjectIdResolveResultValue());
             ASSERT_EQ(1u, response.objectIdResolveResult().size());
             const protocol::ObjectIdResolveResult& result = response.objectIdResolveResult()[0];
             EXPECT_EQ("t", std::string_view(result.topicString()));
             EXPECT_TRUE(result.resolveError().isNull());
             EXPECT_EQ("r", std::string_view(result.resolvedTopicString()));
             EXPECT_EQ(5, result.correlationId());
         }),
         0, ""});
    // Here A1 80 inside the result is its member [1], the error, and the tags in it count from 0
    // again: source "s", code 2, category "c", message "m". The result carries neither [2] nor [3]
    // and is accepted all the same. Ten zeros close five levels.
    rows.push_back(
        {"object-id result with an error", MessageUtil::e_BER,
         bytesFromHex("30 80 A0 80 A1 80 30 80 80 01 74 A1 80 80 01 73 81 01 02 82 01 63 83 01 "
                      "6D 00 00 00 00 00 00 00 00 00 00"),
         expecting<protocol::ObjectIdResolveResponse>([](const auto& response) {
             ASSERT_TRUE(response.isObjectIdResolveResultValue());
             ASSERT_EQ(1u, response.objectIdResolveResult().size());
             const auto& error = response.objectIdResolveResult()[0].resolveError();
             ASSERT_FALSE(error.isNull());
             EXPECT_EQ(2, error.value().code());
             EXPECT_EQ("m", std::string_view(error.value().errorMessage()));
         }),
         0, ""});
    // The first A0 is the wrapper and the second the selection, so equal tags at two depths mean
    // different things. Reading the wrapper as the selection would put the error's members one
    // level off.
    rows.push_back({"[0] selects responseError", MessageUtil::e_BER,
                    bytesFromHex("30 80 A0 80 A0 80 80 01 73 81 01 01 82 01 63 83 01 6D 00 00 00 "
                                 "00 00 00"),
                    expecting<protocol::ObjectIdResolveResponse>([](const auto& response) {
                        ASSERT_TRUE(response.isResponseErrorValue());
                        EXPECT_EQ("s", std::string_view(response.responseError().source()));
                        EXPECT_EQ(1, response.responseError().code());
                        EXPECT_EQ("c", std::string_view(response.responseError().category()));
                        EXPECT_EQ("m",
                                  std::string_view(response.responseError().errorMessage()));
                    }),
                    0, ""});
    // The wrapper opens and ends at once. This decodes with result 0 and leaves the choice
    // undefined, so a reader of such a message has to test the selection before using it.
    rows.push_back({"an empty wrapper", MessageUtil::e_BER,
                    bytesFromHex("30 80 A0 80 00 00 00 00"),
                    expecting<protocol::ObjectIdResolveResponse>([](const auto& response) {
                        EXPECT_EQ(-1, response.selectionId());
                        EXPECT_THAT(oneLine(response), HasSubstr("SELECTION UNDEFINED"));
                    }),
                    0, ""});
    // The same check as for the BER inputs, so the XML form has to give the same values member by
    // member.
    rows.push_back({"resolve response in XML, code 1", MessageUtil::e_XML,
                    input("ResolveResponse", 2),
                    expecting<protocol::ResolveResponse>(checkResolveResponse), 0, ""});
    // The payload is the definite BER that belongs to this type, so the encoding code is what the
    // refusal has to name.
    rows.push_back({"code 4", 4, input("ResolveResponse", 0),
                    failing<protocol::ResolveResponse>(), -1, "Unsupported encoding: 4"});
    // A list of numbers may be written as one attribute, its items separated by blanks.
    rows.push_back({"handles as an attribute", MessageUtil::e_XML,
                    "<DesubscriptionRequest subscriptionHandle=\"1 2 3\"/>",
                    expecting<protocol::DesubscriptionRequest>([](const auto& request) {
                        EXPECT_EQ(std::vector<long long>({1, 2, 3}),
                                  numbers(request.subscriptionHandle()));
                    }),
                    0, ""});
    rows.push_back({"topics as an attribute", MessageUtil::e_XML,
                    "<ResolveRequest topicStringList=\"a b\"/>",
                    expecting<protocol::ResolveRequest>([](const auto& request) {
                        EXPECT_EQ(std::vector<std::string>({"a", "b"}),
                                  texts(request.topicStringList()));
                    }),
                    0, ""});
    // Tabs and line ends separate items too, and blanks at either end add no empty item, so the
    // first list is x and y. An all-blank text is accepted even for a list of records and gives an
    // empty list.
    rows.push_back({"lists of records as blank attributes", MessageUtil::e_XML,
                    "<SubscriptionRequest topicStringList=\" x\ty\n\" contextList=\"  \"/>",
                    expecting<protocol::SubscriptionRequest>([](const auto& request) {
                        EXPECT_EQ(std::vector<std::string>({"x", "y"}),
                                  texts(request.topicStringList()));
                        EXPECT_TRUE(request.contextList().empty());
                    }),
                    0, ""});
    // Records have no text form, so the first character that is not blank makes the whole
    // attribute fail.
    rows.push_back({"a list of records as a filled attribute", MessageUtil::e_XML,
                    "<ResubscriptionRequest resubscriptionList=\"x\"/>",
                    failing<protocol::ResubscriptionRequest>(), -1,
                    "Unable to parse \"x\" (for 'resubscriptionList' attribute)"});
    // The 1 could be read, but one bad item refuses the attribute. The message quotes the full
    // text and not just the "x".
    rows.push_back({"a handle that is no number", MessageUtil::e_XML,
                    "<DesubscriptionRequest subscriptionHandle=\"1 x\"/>",
                    failing<protocol::DesubscriptionRequest>(), -1,
                    "Unable to parse \"1 x\" (for 'subscriptionHandle' attribute)"});
    rows.push_back({"text in the root", MessageUtil::e_XML,
                    "<DesubscriptionRequest>x</DesubscriptionRequest>",
                    failing<protocol::DesubscriptionRequest>(), -1,
                    "Unexpected characters: \"x\"."});
    // The kind of text that topicStringList takes in a ResolveRequest is refused for this member.
    // Whether a list may be an attribute therefore depends on the type that holds it, and a row is
    // needed for each case.
    rows.push_back({"a list attribute of ResolveResult", MessageUtil::e_XML,
                    "<ResolveResponse><resolveResult alternateTopicStrings=\"a b\"/>"
                    "</ResolveResponse>",
                    failing<protocol::ResolveResponse>(), -1,
                    "Unable to parse \"a b\" (for 'alternateTopicStrings' attribute)"});
    return rows;
}

// GoogleTest runs suites whose names end in DeathTest before the others, which suits a test that
// starts a child process.
TEST(ProviderDecodingLogDeathTest, Table)
{
    const std::map<std::string, std::vector<std::string>> inputs = writtenInputs();
    // Stops before the child is started if an input is absent; otherwise rows would run on the
    // "missing" placeholder.
    ASSERT_EQ(5u, inputs.size());
    testing_support::runInChild([&inputs] {
        for (const Row& row : decodingTable(inputs)) {
            SCOPED_TRACE(row.d_name);
            // A new capture for each row, opened before the decode, so that the lines taken below
            // come from this row alone.
            testing_support::LogCapture log(foundation::Severity::e_ERROR);
            EXPECT_EQ(row.d_rc, row.d_run(row.d_input, row.d_encoding));
            const std::vector<std::string> lines = log.observer().take();
            // Success must be silent at this level: a decode that returns 0 yet logs an error is a
            // failure of the row.
            if (row.d_rc == 0) {
                EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
                continue;
            }
            // A decoder may report several errors for one payload, but they must reach the log as
            // a single line. The assertion also protects the index into the lines below, and it
            // leaves the child's function, so no later row runs after it.
            ASSERT_EQ(1u, lines.size());
            EXPECT_THAT(lines[0], ::testing::StartsWith("MessageUtil::decodePayload|64|"));
            // The row's text is looked for anywhere in the line, since the decoder's own messages
            // may stand around it.
            EXPECT_THAT(lines[0], HasSubstr(row.d_logged));
        }
    });
}

// The code is checked before anything is touched: neither the stream nor the message may change,
// so a caller can still read the same payload in another way.
TEST(ProviderDecodingTest, AnUnsupportedEncodingReadsNothing)
{
    for (const int encoding : {0, 3, 4}) {
        std::stringbuf in(bytesFromHex("30 80 A0 80 00 00 00 00"));
        protocol::ResolveResponse response;
        // One entry is put in beforehand, so that a reset of the message would show as an empty
        // list.
        response.resolveResult().emplace_back();
        EXPECT_EQ(-1, MessageUtil::decodePayload(&response, encoding, &in)) << encoding;
        // Moving by zero from the current position only reports where the stream stands. Zero
        // means that not one octet was taken.
        EXPECT_EQ(0, in.pubseekoff(0, std::ios_base::cur, std::ios_base::in)) << encoding;
        EXPECT_EQ(1u, response.resolveResult().size()) << encoding;
    }
}

}  // namespace qvlink::providerdecodingTest
