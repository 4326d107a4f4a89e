// Snapshot request templates and preferred routes end to end through the C
// functions, against one routed platform simulator (a point of presence in
// its features) serving the tick service and "//zelqor/refdata": a
// template of a tick topic is resolved, routed, opened and announced
// available with its first recap; a request sent through it gets its own
// recap and one final snapshot response, and its id can be used again; two
// requests sent at once share one recap and get a response each; the
// template released while idle is terminated as cancelled and its stream
// closed; a Lookup request whose preferred route names a subscription
// carries that subscription's stream handle in option 20. Against a plain
// simulator a template is refused before anything is sent. What the
// simulator read is taken from its records: the recap payloads judged by
// openssl asn1parse, the prologs by Python's struct.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/capi/capi.h"
#include "src/common/correlationid.h"
#include "testing/childprocess.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "testing/platformsim/platformsimprocess.h"
#include "testing/threadfixtures.h"

#ifndef QV_TESTING_DIR
#error "QV_TESTING_DIR names the testing folder"
#endif

namespace qvlink::sessionTemplatesSimTest {

const char* const k_ROUTED_FEATURES = "CLUSTER_INSTANCE_ID:P2\r\n";
constexpr const char k_TOPIC[] = "//zelqor/ticks/IBM";
constexpr const char k_REFDATA[] = "//zelqor/refdata";

using testing_support::linesOf;

// What Python reads of the simulator's message record: one line per session
// message of the stream-control and request types (1288, 1290, 1292, 1294,
// and 1214 but for the metadata service's, code 90), "TYPE PAYLOADHEX ROUTE", where ROUTE is "-" or, for a prolog with
// option 20, "20/<words>/<signed 64-bit value>".
std::vector<std::string> recordedMessages(const std::string& path)
{
    const std::string script =
        "import struct\n"
        "for line in open('" + path + "'):\n"
        "    words = line.split()\n"
        "    if not words or words[0] != 'message':\n"
        "        continue\n"
        "    fields = dict(w.split('=', 1) for w in words[1:])\n"
        "    p = bytes.fromhex(fields['prolog'])\n"
        "    (major, minor, mtype, plen, pwords, ctx, hwords, code, enc, _, flags) = "
        "struct.unpack('>BBHIHBBIBBH', p[:20])\n"
        "    if mtype not in (1214, 1288, 1290, 1292, 1294) or (mtype == 1214 and code == 90):\n"
        "        continue\n"
        "    route = '-'\n"
        "    pos = (hwords + (ctx & 0x3f)) * 4\n"
        "    while pos < pwords * 4:\n"
        "        otype, owords = struct.unpack('>HH', p[pos:pos + 4])\n"
        "        if otype == 20:\n"
        "            route = '20/%d/%d' % (owords, struct.unpack('>q', p[pos + 4:pos + 12])[0])\n"
        "        pos += owords * 4\n"
        "    print(mtype, fields['data'] or '-', route)\n";
    std::string output;
    EXPECT_TRUE(testing_support::runPython(script, &output)) << output;
    return linesOf(output);
}

// The types of the recorded messages, in order.
std::vector<int> typesOf(const std::vector<std::string>& messages)
{
    std::vector<int> types;
    for (const std::string& message : messages) {
        types.push_back(std::stoi(message));
    }
    return types;
}

int countOf(const std::vector<std::string>& messages, int type)
{
    int count = 0;
    for (int seen : typesOf(messages)) {
        count += seen == type;
    }
    return count;
}

// What `openssl asn1parse -inform DER -i` prints of the payload given in
// hexadecimal, each line from the depth on (offsets and end-of-contents
// markers dropped).
std::vector<std::string> asn1Of(const std::string& hex)
{
    testing_support::TemporaryDirectory folder;
    const std::string path = folder.file("payload.ber");
    testing_support::writeWholeFile(path, testing_support::bytesFromHex(hex));
    int status = -1;
    const std::string output = testing_support::runCommand(
        "openssl asn1parse -inform DER -i -in '" + path + "' 2>&1", &status);
    EXPECT_EQ(0, status) << output;
    std::vector<std::string> lines;
    for (const std::string& line : linesOf(output)) {
        if (line.find("EOC") != std::string::npos) {
            continue;  // the ends of indefinite lengths
        }
        const std::size_t depth = line.find("d=");
        lines.push_back(depth == std::string::npos ? line : line.substr(depth));
    }
    return lines;
}

// One message the application took: "<event type> <message type> <first
// correlation id's value>", with " <reason description>" when the message
// has a reason with a description.
std::string describe(int eventType, qvlink_Message* message)
{
    std::string line = std::to_string(eventType) + " " +
                       qvlink_Name_string(qvlink_Message_messageType(message)) + " " +
                       std::to_string(CorrelationId(qvlink_Message_correlationId(message, 0))
                                          .asInteger());
    qvlink_Element* reason = nullptr;
    qvlink_Element* description = nullptr;
    const char* text = nullptr;
    if (qvlink_Element_getElement(qvlink_Message_elements(message), &reason, "reason",
                                  nullptr) == 0 &&
        qvlink_Element_getElement(reason, &description, "description", nullptr) == 0 &&
        qvlink_Element_getValueAsString(description, &text, 0) == 0) {
        line += std::string(" ") + text;
    }
    return line;
}

// A started session (no handler, no authorization).
struct Session {
    qvlink_SessionOptions* options = nullptr;
    qvlink_Session* session = nullptr;
    std::vector<std::string> seen;  // every message taken, described

    explicit Session(int port)
    {
        options = qvlink_SessionOptions_create();
        qvlink_SessionOptions_setServerAddress(options, "127.0.0.1", port & 0xffff, 0);
        qvlink_SessionOptions_setAuthenticationOptions(options, "");
        session = qvlink_Session_create(options, nullptr, nullptr, nullptr);
    }

    ~Session()
    {
        qvlink_Session_destroy(session);
        qvlink_SessionOptions_destroy(options);
    }

    // Takes events until `line` was seen `count` times in all, at most 20
    // seconds; false when it was not.
    bool waitFor(const std::string& line, int count = 1)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (times(line) < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            qvlink_Event* event = nullptr;
            if (qvlink_Session_nextEvent(session, &event, 200) != 0 || !event) {
                continue;
            }
            const int type = qvlink_Event_eventType(event);
            qvlink_MessageIterator* iterator = qvlink_MessageIterator_create(event);
            qvlink_Message* message = nullptr;
            while (iterator && qvlink_MessageIterator_next(iterator, &message) == 0) {
                seen.push_back(describe(type, message));
            }
            qvlink_MessageIterator_destroy(iterator);
            qvlink_Event_release(event);
        }
        return true;
    }

    int times(const std::string& line) const
    {
        int count = 0;
        for (const std::string& item : seen) {
            count += item == line;
        }
        return count;
    }

    int createTemplate(qvlink_RequestTemplate** made, std::uint64_t id)
    {
        qvlink_CorrelationId status = CorrelationId(id).data();
        return qvlink_Session_createSnapshotRequestTemplate(made, session, k_TOPIC, nullptr,
                                                            &status);
    }

    int send(qvlink_RequestTemplate* made, std::uint64_t id)
    {
        qvlink_CorrelationId request = CorrelationId(id).data();
        return qvlink_Session_sendRequestTemplate(session, made, &request);
    }
};

// How many responses of request `id` were seen (whatever their message
// type).
int responsesOf(const Session& s, std::uint64_t id)
{
    int count = 0;
    const std::string head = std::to_string(QVLINK_EVENTTYPE_RESPONSE) + " ";
    const std::string tail = " " + std::to_string(id);
    for (const std::string& item : s.seen) {
        count += item.rfind(head, 0) == 0 && item.size() > tail.size() &&
                 item.compare(item.size() - tail.size(), tail.size(), tail) == 0;
    }
    return count;
}

// Waits, at most 20 seconds, until `count` responses of `id` were seen.
bool waitForResponses(Session& s, std::uint64_t id, int count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (responsesOf(s, id) < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        qvlink_Event* event = nullptr;
        if (qvlink_Session_nextEvent(s.session, &event, 200) != 0 || !event) {
            continue;
        }
        const int type = qvlink_Event_eventType(event);
        qvlink_MessageIterator* iterator = qvlink_MessageIterator_create(event);
        qvlink_Message* message = nullptr;
        while (iterator && qvlink_MessageIterator_next(iterator, &message) == 0) {
            s.seen.push_back(describe(type, message));
        }
        qvlink_MessageIterator_destroy(iterator);
        qvlink_Event_release(event);
    }
    return true;
}

// Waits, at most 20 seconds, until the record holds `count` messages of
// `type`.
bool waitForRecorded(const std::string& record, int type, int count)
{
    return testing_support::eventually(
        [&] { return countOf(recordedMessages(record), type) >= count; });
}

TEST(SessionTemplatesSimTest, TemplatesAndRoutesThroughARoutedSimulator)
{
    testing_support::runInChild([] {
        testing_support::TemporaryDirectory scratch;
        const std::string record = scratch.file("record.txt");
        const std::string streams = scratch.file("streams.json");
        testing_support::PlatformSimProcess sim(
            {"--lifetime", "120", "--features", k_ROUTED_FEATURES, "--definitions",
             std::string(QV_TESTING_DIR) + "/servicedefinitions/ticks", "--definitions",
             std::string(QV_TESTING_DIR) + "/servicedefinitions/refdata", "--recap", "ok",
             "--record", record, "--stream-record", streams, "--routable", "*=ok",
             // The open gives the template's stream id 1001 and handle
             // 5001, the simulator's first; its recaps go to that stream.
             "--recap-stream", "5001=1001"});
        ASSERT_TRUE(sim.ok()) << sim.error();
        Session s(sim.port());
        ASSERT_EQ(0, qvlink_Session_start(s.session));

        // Made: resolved, routed and opened; announced available, with the
        // first recap of its stream.
        qvlink_RequestTemplate* made = nullptr;
        ASSERT_EQ(0, s.createTemplate(&made, 100));
        ASSERT_NE(nullptr, made);
        ASSERT_TRUE(s.waitFor("1 RequestTemplateAvailable 100"))
            << ::testing::PrintToString(s.seen);
        ASSERT_TRUE(waitForRecorded(record, 1294, 1));
        EXPECT_EQ((std::vector<int>{1288, 1290, 1294}), typesOf(recordedMessages(record)));

        // A request: its own recap, one final response; the id is free
        // again afterwards.
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(round);
            ASSERT_EQ(0, s.send(made, 200));
            ASSERT_TRUE(waitForResponses(s, 200, round)) << ::testing::PrintToString(s.seen);
            ASSERT_TRUE(waitForRecorded(record, 1294, 1 + round));
        }

        // Two requests at once (the simulator held still, so that neither
        // can be served before the other is sent): one recap, a final
        // response each.
        ASSERT_EQ(0, ::kill(sim.pid(), SIGSTOP));
        const int first = s.send(made, 201);
        const int second = s.send(made, 202);
        ASSERT_EQ(0, ::kill(sim.pid(), SIGCONT));
        ASSERT_EQ(0, first);
        ASSERT_EQ(0, second);
        ASSERT_TRUE(waitForResponses(s, 201, 1)) << ::testing::PrintToString(s.seen);
        ASSERT_TRUE(waitForResponses(s, 202, 1)) << ::testing::PrintToString(s.seen);

        // Every recap names the template's stream: openssl reads
        // SEQUENCE { [0] { SEQUENCE { [0] INTEGER } } } with the handle the
        // simulator gave the open (its first, 5001).
        std::vector<std::string> messages = recordedMessages(record);
        EXPECT_EQ(4, countOf(messages, 1294));
        for (const std::string& message : messages) {
            if (message.rfind("1294 ", 0) != 0) {
                continue;
            }
            const std::string payload = message.substr(5, message.find(' ', 5) - 5);
            const std::vector<std::string> parsed = asn1Of(payload);
            ASSERT_EQ(4u, parsed.size()) << ::testing::PrintToString(parsed);
            EXPECT_NE(std::string::npos, parsed[0].find("d=0")) << parsed[0];
            EXPECT_NE(std::string::npos, parsed[0].find("SEQUENCE")) << parsed[0];
            EXPECT_NE(std::string::npos, parsed[1].find("d=1")) << parsed[1];
            EXPECT_NE(std::string::npos, parsed[1].find("cont [ 0 ]")) << parsed[1];
            EXPECT_NE(std::string::npos, parsed[2].find("d=2")) << parsed[2];
            EXPECT_NE(std::string::npos, parsed[2].find("SEQUENCE")) << parsed[2];
            EXPECT_NE(std::string::npos, parsed[3].find("d=3")) << parsed[3];
            EXPECT_NE(std::string::npos, parsed[3].find("l=   2 prim:    cont [ 0 ]"))
                << parsed[3];
            // That primitive [0] holds 5001.
            EXPECT_NE(std::string::npos, payload.find("80021389")) << payload;
        }
        for (const std::uint64_t id : {200, 201, 202}) {
            EXPECT_EQ(0, s.times("1 RequestFailure " + std::to_string(id)));
        }

        // Released while idle: terminated as cancelled, its stream closed.
        EXPECT_EQ(0, qvlink_RequestTemplate_release(made));
        ASSERT_TRUE(s.waitFor(
            "1 RequestTemplateTerminated 100 Snapshot request template is cancelled"))
            << ::testing::PrintToString(s.seen);
        EXPECT_TRUE(testing_support::eventually([&] {
            return countOf(recordedMessages(record), 1292) == 1;
        }));
        std::string closes;
        ASSERT_TRUE(testing_support::runPython(
            "import json\nprint(json.load(open('" + streams + "'))['clients'][0]['closes'])\n",
            &closes));
        EXPECT_EQ("[[5001]]\n", closes);

        // A subscription to route by (resolved, routed, opened: the
        // simulator's second handle, 5002), then a Lookup request naming it
        // as its preferred route.
        qvlink_SubscriptionList* list = qvlink_SubscriptionList_create();
        qvlink_CorrelationId subscriptionId = CorrelationId(300).data();
        ASSERT_EQ(0, qvlink_SubscriptionList_add(list, "//zelqor/ticks/MSFT", &subscriptionId,
                                                 nullptr, nullptr, 0, 0));
        ASSERT_EQ(0, qvlink_Session_subscribe(s.session, list, nullptr, nullptr, 0));
        qvlink_SubscriptionList_destroy(list);
        ASSERT_TRUE(s.waitFor("3 SubscriptionStreamsActivated 300"))
            << ::testing::PrintToString(s.seen);

        qvlink_AbstractSession* abstract = qvlink_Session_getAbstractSession(s.session);
        qvlink_Service* service = nullptr;
        ASSERT_EQ(0, qvlink_AbstractSession_openService(abstract, k_REFDATA));
        ASSERT_EQ(0, qvlink_AbstractSession_getService(abstract, &service, k_REFDATA));
        qvlink_Request* request = nullptr;
        ASSERT_EQ(0, qvlink_Service_createRequest(service, &request, "Lookup"));
        qvlink_Element* items = nullptr;
        ASSERT_EQ(0, qvlink_Element_getElement(qvlink_Request_elements(request), &items, "items",
                                               nullptr));
        ASSERT_EQ(0, qvlink_Element_setValueString(items, "i0", QVLINK_ELEMENT_INDEX_END));
        qvlink_CorrelationId route = CorrelationId(300).data();
        qvlink_Request_setPreferredRoute(request, &route);
        qvlink_CorrelationId requestId = CorrelationId(400).data();
        ASSERT_EQ(0, qvlink_Session_sendRequest(s.session, request, &requestId, nullptr, nullptr,
                                                nullptr, 0));
        ASSERT_TRUE(waitForResponses(s, 400, 1)) << ::testing::PrintToString(s.seen);
        qvlink_Request_destroy(request);
        std::vector<std::string> routes;
        for (const std::string& message : recordedMessages(record)) {
            if (message.rfind("1214 ", 0) == 0) {
                routes.push_back(message.substr(message.rfind(' ') + 1));
            }
        }
        EXPECT_EQ((std::vector<std::string>{"20/3/5002"}), routes);

        EXPECT_EQ(0, qvlink_Session_stop(s.session));
    });
}

TEST(SessionTemplatesSimTest, APlainSimulatorHasNoEndpointsForTemplates)
{
    testing_support::runInChild([] {
        testing_support::TemporaryDirectory scratch;
        const std::string record = scratch.file("record.txt");
        testing_support::PlatformSimProcess sim(
            {"--lifetime", "60", "--definitions",
             std::string(QV_TESTING_DIR) + "/servicedefinitions/ticks", "--record", record});
        ASSERT_TRUE(sim.ok()) << sim.error();
        Session s(sim.port());
        ASSERT_EQ(0, qvlink_Session_start(s.session));
        // Refused both times: the first refusal left the status id free.
        for (int attempt = 0; attempt < 2; ++attempt) {
            qvlink_RequestTemplate* made = nullptr;
            EXPECT_EQ(QVLINK_ERROR_UNSUPPORTED_OPERATION, s.createTemplate(&made, 100));
            EXPECT_STREQ("No subscription management endpoints for snapshot",
                         qvlink_getLastErrorDescription(QVLINK_ERROR_UNSUPPORTED_OPERATION));
            EXPECT_EQ(nullptr, made);
        }
        EXPECT_EQ(0, qvlink_Session_stop(s.session));
        EXPECT_TRUE(recordedMessages(record).empty())
            << ::testing::PrintToString(recordedMessages(record));
    });
}

}  // namespace qvlink::sessionTemplatesSimTest
