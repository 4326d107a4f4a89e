// Application requests end to end through the C functions, against the
// platform simulator serving "//zelqor/refdata" (one simulator per case):
// a request of 25 items cut into three pieces (what the simulator read
// judged by Python's struct and uuid and by openssl asn1parse), a time-out
// at the back end, a RESUBMIT, a purge of the request's queue while the
// simulator holds the request, and a test service refused.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/capi/capi.h"
#include "src/common/correlationid.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/platformsim/platformsimprocess.h"

#ifndef QV_TESTING_DIR
#error "QV_TESTING_DIR names the testing folder"
#endif

namespace qvlink::requestManagerSimTest {

// The URI the cases open and fetch the service by. The definitions handed to the simulator have to
// define it, since Session::open() returns false when opening or fetching it fails.
constexpr const char k_SERVICE[] = "//zelqor/refdata";

// Both sides read this folder: the simulator gets it as its definitions, and the refusal check
// builds its test service from the XML file in it, so the two services have the same name and
// operations.
inline std::string refdataDir()
{
    return std::string(QV_TESTING_DIR) + "/servicedefinitions/refdata";
}

using testing_support::linesOf;

// A started session (no handler, no authorization) with the service open.
struct Session {
    // Raw handles of the C interface. The constructor creates options and session and the
    // destructor destroys them; service stays null until open() has fetched it.
    qvlink_SessionOptions* options = nullptr;
    qvlink_Session* session = nullptr;
    qvlink_Service* service = nullptr;

    // Creates the session without starting it, so a case can check the simulator first and then
    // assert on open().
    explicit Session(int port)
    {
        options = qvlink_SessionOptions_create();
        // The mask keeps the int within the 16 bits of a TCP port.
        qvlink_SessionOptions_setServerAddress(options, "127.0.0.1", port & 0xffff, 0);
        qvlink_SessionOptions_setAuthenticationOptions(options, "");
        session = qvlink_Session_create(options, nullptr, nullptr, nullptr);
    }

    // Starts and opens the service; false when either failed.
    bool open()
    {
        qvlink_AbstractSession* abstract = qvlink_Session_getAbstractSession(session);
        // The short circuit keeps the order the calls need: the service is opened after a
        // successful start and fetched after a successful open. A failing step skips the later
        // ones and leaves service null.
        return qvlink_Session_start(session) == 0 &&
               qvlink_AbstractSession_openService(abstract, k_SERVICE) == 0 &&
               qvlink_AbstractSession_getService(abstract, &service, k_SERVICE) == 0;
    }

    ~Session()
    {
        // Reverse order of creation: the session was made from the options, so it goes first.
        qvlink_Session_destroy(session);
        qvlink_SessionOptions_destroy(options);
    }

    // A Lookup request of the items i0 ... i<count - 1>.
    static qvlink_Request* lookup(qvlink_Service* service, int count)
    {
        // Static, with the service as a parameter, so that a request can also be made on a service
        // that belongs to no session, as the refusal check does. The caller owns the result and
        // destroys it.
        qvlink_Request* request = nullptr;
        EXPECT_EQ(0, qvlink_Service_createRequest(service, &request, "Lookup"));
        // EXPECT_EQ does not stop the function, so a failed creation needs this return before the
        // elements are touched; callers can assert on the null.
        if (!request) {
            return nullptr;
        }
        qvlink_Element* items = nullptr;
        EXPECT_EQ(0, qvlink_Element_getElement(qvlink_Request_elements(request), &items, "items",
                                               nullptr));
        // Each value is appended at the end index, so the array order is the order of the numbers:
        // a count of 25 gives i0 to i24. The pieces are cut from this order.
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(0, qvlink_Element_setValueString(items, ("i" + std::to_string(i)).c_str(),
                                                       QVLINK_ELEMENT_INDEX_END));
        }
        return request;
    }

    // Returns the C function's result unchecked, because one case expects a refusal. A null queue
    // means that the request has no queue of its own.
    int send(const qvlink_Request* request, std::uint64_t id, qvlink_EventQueue* queue,
             const char* label = nullptr)
    {
        // The C function takes the id by address, so it needs a named variable that lives through
        // the call.
        qvlink_CorrelationId correlationId = CorrelationId(id).data();
        // The label goes as pointer and length, 16 for "FeatureUsage//ab"; without a label the
        // length is 0.
        return qvlink_Session_sendRequest(session, request, &correlationId, nullptr, queue, label,
                                          label ? int(std::string(label).size()) : 0);
    }
};

// One event of a queue: its type and, per message, "<type> <a>/<b>/<c>"
// (offset/count/total of a response, or the reason's category and
// description and the error code of a failure) and the message's request
// id.
struct Seen {
    // Stays 0 when no event came in time, which none of the expected types equals.
    int type = 0;
    // Runs parallel to requestIds: entry i of both vectors describes the same message.
    std::vector<std::string> messages;
    std::vector<std::string> requestIds;
};

// Keeps two failures apart in the compared text: "-" for an element that is absent, "?" for one
// whose value cannot be read as a string. Numbers are read as text too, so an error code shows up
// as "-1".
inline std::string member(qvlink_Element* element, const char* name)
{
    qvlink_Element* child = nullptr;
    if (qvlink_Element_getElement(element, &child, name, nullptr) != 0) {
        return "-";
    }
    const char* text = nullptr;
    return qvlink_Element_getValueAsString(child, &text, 0) == 0 ? text : "?";
}

// Takes the next event, copies what the cases compare into a Seen and releases the event. The wait
// has a limit, so a missing answer gives an empty Seen and a failed comparison instead of a test
// that hangs.
inline Seen nextEvent(qvlink_EventQueue* queue)
{
    Seen seen;
    qvlink_Event* event = qvlink_EventQueue_nextEvent(queue, 20000);
    if (!event) {
        return seen;
    }
    seen.type = qvlink_Event_eventType(event);
    qvlink_MessageIterator* iterator = qvlink_MessageIterator_create(event);
    qvlink_Message* message = nullptr;
    while (qvlink_MessageIterator_next(iterator, &message) == 0) {
        qvlink_Element* root = qvlink_Message_elements(message);
        std::string text = qvlink_Message_typeString(message);
        qvlink_Element* reason = nullptr;
        // The presence of "reason" tells a failure from a response. A failure gives
        // "RequestFailure TIMEOUT/Request timed out at backend/-1", a response "LookupResponse
        // 0/10/25".
        if (qvlink_Element_getElement(root, &reason, "reason", nullptr) == 0) {
            text += " " + member(reason, "category") + "/" + member(reason, "description") + "/" +
                    member(reason, "errorCode");
        }
        else {
            text += " " + member(root, "offset") + "/" + member(root, "count") + "/" +
                    member(root, "total");
        }
        seen.messages.push_back(text);
        const char* requestId = nullptr;
        // A missing id is stored as an empty string, so that both vectors keep the same length.
        seen.requestIds.push_back(
            qvlink_Message_getRequestId(message, &requestId) == 0 && requestId ? requestId : "");
    }
    // The texts were copied into strings above, so nothing in Seen points into the event any more.
    // The iterator was made from the event and goes before it.
    qvlink_MessageIterator_destroy(iterator);
    qvlink_Event_release(event);
    return seen;
}

// What Python reads of the simulator's record: per REQUEST (1214) on code
// 7001, "offset total guid(version) 1047-option" from its options and
// whether openssl reads its payload, with the number of items it holds.
inline std::vector<std::string> recordedRequests(const std::string& path)
{
    // The path is pasted into a quoted Python string and so must not hold a quote. Lengths count
    // 4-byte words: options start after the header words plus the low six bits of the context
    // byte, and each option's length includes its own 4-byte header. Option 26 therefore has its
    // GUID in bytes 4 to 19, and option 8 has offset and total in bytes 12 to 19.
    const std::string script =
        "import struct, subprocess, tempfile, uuid\n"
        "for line in open('" + path + "'):\n"
        "    words = dict(w.split('=', 1) for w in line.split()[1:] if '=' in w)\n"
        "    if not line.startswith('message') or 'prolog' not in words: continue\n"
        "    image = bytes.fromhex(words['prolog'])\n"
        "    (_, _, mtype, _, pwords, ctx, hwords, code) = struct.unpack('>BBHIHBBI', image[:16])\n"
        "    if mtype != 1214 or code != 7001: continue\n"
        "    pos = (hwords + (ctx & 0x3f)) * 4\n"
        "    options = {}\n"
        "    while pos < pwords * 4:\n"
        "        otype, owords = struct.unpack('>HH', image[pos:pos + 4])\n"
        "        options[otype] = image[pos:pos + owords * 4]\n"
        "        pos += owords * 4\n"
        "    offset, total = struct.unpack('>II', options[8][12:20])\n"
        "    guid = uuid.UUID(bytes=options[26][4:20])\n"
        "    with tempfile.NamedTemporaryFile() as f:\n"
        "        f.write(bytes.fromhex(words['data'])); f.flush()\n"
        "        out = subprocess.run(['openssl', 'asn1parse', '-inform', 'DER', '-in', f.name],\n"
        "                             capture_output=True, text=True)\n"
        "    print(offset, total, '%s(%d)' % (guid, guid.version), options[1047].hex(),\n"
        "          'ok' if out.returncode == 0 else 'bad', out.stdout.count('UTF8STRING'))\n";
    std::string output;
    // ASSERT macros need a function returning void, so this is an EXPECT; a script that fails
    // shows its output in the message.
    EXPECT_TRUE(testing_support::runPython(script, &output)) << output;
    return linesOf(output);
}

// Waits, at most 20 s, until `path` holds `needle`.
inline bool waitForFileText(const std::string& path, const std::string& needle)
{
    // The steady clock is not moved by changes of the system time, so the limit holds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // The file may not exist yet when the wait begins. It is read afresh on each round, so
        // text that was half written in one round is found in a later one.
        if (testing_support::pathExists(path) &&
            testing_support::readWholeFile(path).find(needle) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The process id keeps test processes that run at the same time apart, the name keeps the files of
// one process apart.
inline std::string temporaryPath(const char* name)
{
    return "/tmp/qv_requestmanager_sim_" + std::to_string(::getpid()) + "_" + name;
}

TEST(RequestManagerSimTest, TwentyFiveItemsGoInThreePiecesUnderOneGuid)
{
    testing_support::runInChild([] {
        const std::string record = temporaryPath("record");
        {
            // The inner block ends the simulator before the record is unlinked. The session is
            // declared after the simulator, so it is destroyed first, while its peer still runs.
            testing_support::PlatformSimProcess sim(
                {"--lifetime", "60", "--definitions", refdataDir(), "--record", record});
            ASSERT_TRUE(sim.ok()) << sim.error();
            Session s(sim.port());
            ASSERT_TRUE(s.open());
            qvlink_Request* request = Session::lookup(s.service, 25);
            ASSERT_NE(request, nullptr);
            const char* requestId = nullptr;
            ASSERT_EQ(0, qvlink_Request_getRequestId(request, &requestId));
            // Copied because the request is destroyed right after the send, while the id is
            // compared until the end of the case.
            const std::string id = requestId;
            qvlink_EventQueue* queue = qvlink_EventQueue_create();
            ASSERT_EQ(0, s.send(request, 1, queue, "FeatureUsage//ab"));
            // Destroyed before any answer is read: the send must not depend on the caller keeping
            // the request.
            qvlink_Request_destroy(request);

            const std::vector<std::string> expected = {
                "LookupResponse 0/10/25", "LookupResponse 10/10/25", "LookupResponse 20/5/25"};
            // 6 is a partial response and 5 the final one. Three pieces end in one final event, so
            // the first two have to be partial.
            const int types[] = {6, 6, 5};
            for (int i = 0; i < 3; ++i) {
                const Seen seen = nextEvent(queue);
                EXPECT_EQ(seen.type, types[i]);
                ASSERT_EQ(seen.messages.size(), 1u);
                EXPECT_EQ(seen.messages[0], expected[i]);
                EXPECT_EQ(seen.requestIds[0], id);
            }
            // The label option reads 0417 for type 1047, 0002 for two words, then 6162 for "ab"
            // and two zero bytes of padding: the part of the label after "//". The last number
            // counts the UTF8STRING items, 10 + 10 + 5 = 25, and all three lines carry the id the
            // request reported before the send.
            EXPECT_EQ(recordedRequests(record),
                      (std::vector<std::string>{
                          "0 25 " + id + "(4) 0417000261620000 ok 10",
                          "10 25 " + id + "(4) 0417000261620000 ok 10",
                          "20 25 " + id + "(4) 0417000261620000 ok 5"}));

            // A service of the test utility is refused.
            const std::string definition =
                testing_support::readWholeFile(refdataDir() + "/zelqor_refdata.xml");
            qvlink_Service* testService = nullptr;
            // Built from the same XML as the session's service, so name and operations agree and
            // the refusal can rest on nothing but where the service came from.
            ASSERT_EQ(0, qvlink_TestUtil_deserializeService(definition.data(), definition.size(),
                                                            &testService));
            qvlink_Request* testRequest = Session::lookup(testService, 1);
            ASSERT_NE(testRequest, nullptr);
            EXPECT_EQ(s.send(testRequest, 2, nullptr), QVLINK_ERROR_ILLEGAL_ARG);
            // Read directly after the refused send, before another failing call could set a
            // different text.
            EXPECT_STREQ(qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG),
                         "Attempt to send a request from test service '//zelqor/refdata'");
            // The request was created from the test service, so it goes before the service is
            // released.
            qvlink_Request_destroy(testRequest);
            qvlink_Service_release(testService);
            qvlink_EventQueue_destroy(queue);
        }
        ::unlink(record.c_str());
    });
}

TEST(RequestManagerSimTest, BackendTimeoutAndResubmit)
{
    // One run: the simulator's extra arguments and the one event they must lead to. The request
    // ids in expected stay empty and are not compared.
    struct Row {
        std::vector<std::string> arguments;
        Seen expected;
    };
    // The simulator is told -2199, yet the event's error code is -1: the back end's number shows
    // in the category, not in the code. The resubmitted request looks like an ordinary one, a
    // single final event with all five items.
    const Row rows[] = {
        {{"--request", "1=errorcomm:-2199"},
         {4, {"RequestFailure TIMEOUT/Request timed out at backend/-1"}, {}}},
        {{"--resubmit", "request"}, {5, {"LookupResponse 0/5/5"}, {}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arguments[0]);
        // Each row needs its own simulator, because the behaviour is chosen on its command line.
        testing_support::runInChild([&row] {
            std::vector<std::string> arguments = {"--lifetime", "60", "--definitions",
                                                  refdataDir()};
            arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
            testing_support::PlatformSimProcess sim(arguments);
            ASSERT_TRUE(sim.ok()) << sim.error();
            Session s(sim.port());
            ASSERT_TRUE(s.open());
            qvlink_Request* request = Session::lookup(s.service, 5);
            qvlink_EventQueue* queue = qvlink_EventQueue_create();
            ASSERT_EQ(0, s.send(request, 1, queue));
            const Seen seen = nextEvent(queue);
            EXPECT_EQ(seen.type, row.expected.type);
            EXPECT_EQ(seen.messages, row.expected.messages);
            // The request ended: its id is free again.
            EXPECT_EQ(0, s.send(request, 1, queue));
            qvlink_Request_destroy(request);
            qvlink_EventQueue_destroy(queue);
        });
    }
}

TEST(RequestManagerSimTest, PurgeWhileHeldCancelsAndFreesTheId)
{
    testing_support::runInChild([] {
        const std::string record = temporaryPath("requests.json");
        {
            // Holding each request leaves it unanswered, so the purge is certain to meet a request
            // that is still pending.
            testing_support::PlatformSimProcess sim({"--lifetime", "60", "--definitions",
                                                     refdataDir(), "--request", "*=hold",
                                                     "--request-record", record});
            ASSERT_TRUE(sim.ok()) << sim.error();
            Session s(sim.port());
            ASSERT_TRUE(s.open());
            qvlink_Request* request = Session::lookup(s.service, 3);
            qvlink_EventQueue* queue = qvlink_EventQueue_create();
            ASSERT_EQ(0, s.send(request, 1, queue));
            // Purging before the simulator has counted the request would not test a cancel of a
            // held one. The needle has to match the record's JSON text exactly, including the
            // space after the colon.
            ASSERT_TRUE(waitForFileText(record, "\"requests\": 1"))
                << testing_support::readWholeFile(record);
            EXPECT_EQ(0, qvlink_EventQueue_purge(queue));
            // The simulator reads a CANCEL (1226) of the request.
            ASSERT_TRUE(waitForFileText(record, "\"unanswered\": 0"))
                << testing_support::readWholeFile(record);
            const std::string text = testing_support::readWholeFile(record);
            EXPECT_NE(text.find("\"cancels\": [\"01"), std::string::npos) << text;
            // The needle is 13 characters long, so at + 13 is the first hex digit of the first
            // cancel. Four more digits skip two bytes, and the next four are bytes 2 and 3, the
            // message type: 0x04ca = 4 * 256 + 202 = 1226.
            const std::size_t at = text.find("\"cancels\": [\"");
            ASSERT_NE(at, std::string::npos);
            EXPECT_EQ(text.substr(at + 13 + 4, 4), "04ca") << text;  // type 1226
            qvlink_Event* event = nullptr;
            // A nonzero result means the queue is empty: a purged request leaves no failure event
            // behind.
            EXPECT_NE(0, qvlink_EventQueue_tryNextEvent(queue, &event));
            // The id is free again.
            EXPECT_EQ(0, s.send(request, 1, queue));
            qvlink_Request_destroy(request);
            qvlink_EventQueue_destroy(queue);
        }
        ::unlink(record.c_str());
    });
}

}  // namespace qvlink::requestManagerSimTest
