/*
 * Drives a platform connection through starts, sends, responses, cancels, log timers and stops
 * without a network. Most tests use a fixture whose fake transport records what is sent and hands
 * events and messages to the connection when told to. Its manual dispatcher keeps queued jobs
 * until `runJobs`, so a test decides when waiting requests go out and can check the state before
 * and after. Tests that read log lines do so in a child process. The last two tests use a real
 * dispatcher and several threads, and check that each accepted request ends exactly once.
 */
#include "src/platform/platformconnection.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/system/guid.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/wire/guidoption.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/errorutil.h"
#include "src/events/eventdispatcherimpl.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "testing/platformconnectionfakes.h"
#include "testing/threadfixtures.h"

namespace qvlink::platformConnectionTest {
namespace {

using testing_support::FakePlatformTransport;
using testing_support::ManualEventDispatcher;
using testing_support::RecordingTimerScheduler;

// The log tests filter by this category; the first test compares it with what `categoryName()`
// returns.
constexpr const char* k_CATEGORY = "qvlink.session.platformconnection.{1}.<127.0.0.1:8194>";

// A copy of what one request callback received, kept so that tests can compare it after the
// callback has returned.
struct Outcome {
    RequestResult::Type d_result;
    unsigned int d_contextId;
    int d_contextNumber;
    int d_messageType;
    int d_payloadLength;
    // The text "null" when the callback got no request id.
    std::string d_requestId;
};

// A connection to platform 0 over a fake transport, its jobs on a manual
// dispatcher and its log timers on a recording scheduler.
struct ConnectionFixture {
    // With the default of 0 no request waits for a slot; tests of the limit pass 1.
    explicit ConnectionFixture(int maxPending = 0)
    : d_clock(foundation::TimeInterval(1000, 0))
    , d_transport(std::make_shared<FakePlatformTransport>())
    , d_scheduler(std::make_shared<RecordingTimerScheduler>(&d_clock))
    , d_connection(std::make_shared<PlatformConnection>(
          0, d_transport, &d_dispatcher, maxPending,
          [this](const api::MessageProlog& prolog, const foundation::Blob&,
                 const ConnectionContext&) { d_passedOn.push_back(prolog.messageType()); },
          1, d_scheduler))
    {
    }

    ~ConnectionFixture()
    {
        // Asynchronous, because a synchronous stop would wait for the termination that only the
        // next line delivers.
        d_connection->stop(true);
        // Ends the attempt while the members still exist: requests left open are aborted here, and
        // their callbacks write into `d_outcomes`.
        d_transport->deliverEvent(PlatformTransport::TERMINATED);
    }

    void connect()
    {
        ASSERT_EQ(0, d_connection->start(
                         [this](PlatformTransport::EventType event, int reason) {
                             // Packs event and reason into one number: CONNECTED is 1 and gives
                             // 100, TERMINATED is 3 and gives 300, and FAILED with reason 10 gives
                             // 210.
                             d_events.push_back(event * 100 + reason);
                         },
                         foundation::TimeInterval(5, 0)));
        // The fake transport reports nothing by itself; without this call the connection would
        // stay in STARTING and refuse requests.
        d_transport->deliverEvent(PlatformTransport::CONNECTED);
    }

    PlatformConnection::RequestCallback recorder()
    {
        // Captures the fixture, so a callback must not run after the fixture is gone; the
        // destructor sees to that by ending the connection first.
        return [this](RequestResult::Type result, const api::MessageProlog& prolog,
                      const foundation::Blob& payload, unsigned int id,
                      const ConnectionContext& context, const RequestGuid* requestId) {
            d_outcomes.push_back(Outcome{result, id, context.number(), prolog.messageType(),
                                         payload.dataLength(),
                                         requestId ? std::string(requestId->text()) : "null"});
        };
    }

    // Sends a request (type 1214); returns its context id.
    unsigned int send(api::MessageProlog prolog = api::MessageProlog(1214, 77))
    {
        unsigned int id = 0;
        // The prolog is passed by pointer because `sendRequest` completes it with the context id
        // and, where needed, a GUID option.
        EXPECT_EQ(0, d_connection->sendRequest(&prolog, foundation::Blob(), recorder(), &id));
        // Saved after the call, so tests can see those additions; the caller's own prolog was only
        // copied and stays as it was.
        d_lastProlog = prolog;
        return id;
    }

    // Delivers a response to `id`: `type`, flags, service code.
    void respond(unsigned int id, int type = 1215, int flags = 0, std::uint32_t serviceCode = 77,
                 const foundation::Guid* guid = nullptr)
    {
        api::MessageProlog prolog(static_cast<std::uint16_t>(type), serviceCode);
        prolog.setContextId(&id, 1);
        prolog.setFlags(static_cast<std::uint16_t>(flags));
        if (guid) {
            api::setGuidOption(&prolog, guid);
        }
        // The request's callback has run by the time this returns, so tests read `d_outcomes`
        // without running the dispatcher.
        d_transport->deliverMessage(prolog, foundation::Blob());
    }

    // Starts at 1000 seconds, the base of the timer times that tests compare. It is declared
    // before the scheduler, which is given its address.
    foundation::ManualSchedulerClock d_clock;
    std::shared_ptr<FakePlatformTransport> d_transport;
    ManualEventDispatcher d_dispatcher;
    std::shared_ptr<RecordingTimerScheduler> d_scheduler;
    // Declared after the transport, dispatcher and scheduler it uses, so it is released before
    // them.
    std::shared_ptr<PlatformConnection> d_connection;
    std::vector<int> d_events;
    std::vector<Outcome> d_outcomes;
    // Types of the messages the connection did not handle itself but gave to the owner's message
    // callback.
    std::vector<int> d_passedOn;
    api::MessageProlog d_lastProlog;
};

TEST(PlatformConnectionTest, EveryStartTakesTheNextContextAndRefusesARunningConnection)
{
    ConnectionFixture f;
    EXPECT_EQ("qvlink.platformconnection0", f.d_connection->ownName());
    EXPECT_EQ(k_CATEGORY, f.d_connection->categoryName());
    EXPECT_EQ("127.0.0.1:8194", f.d_connection->endpointDescription());
    EXPECT_FALSE(f.d_connection->snapshot().d_started);

    // Taken as a base because the counter is static: its absolute value depends on how many starts
    // ran earlier in the process.
    const int before = PlatformConnection::nextContextNumber();
    ASSERT_EQ(0, f.d_connection->start({}, foundation::TimeInterval(5, 0)));
    EXPECT_EQ(ConnectionContext(0, before + 1), f.d_connection->currentContext());
    EXPECT_EQ(PlatformConnection::State::STARTING, f.d_connection->state());

    // While STARTING: a second start and any request are refused.
    EXPECT_EQ(0x10009, f.d_connection->start({}, foundation::TimeInterval(5, 0)));
    EXPECT_STREQ("start of a PlatformConnection that is in STARTED, STARTING, or STOPPING states.",
                 qvlink_getLastErrorDescription(0x10009));
    api::MessageProlog prolog(1214, 77);
    EXPECT_EQ(0x3000e, f.d_connection->sendRequest(&prolog, foundation::Blob(), f.recorder(),
                                                   nullptr));
    EXPECT_STREQ("Cannot sendRequest when Connection is not started",
                 qvlink_getLastErrorDescription(0x3000e));
    // The refused request was not left behind in the registry, where it would later get an outcome
    // nobody expects.
    EXPECT_EQ(0, f.d_connection->numRegisteredRequests());

    // A failed attempt, then a start again: the next number.
    f.d_transport->deliverEvent(PlatformTransport::FAILED, 4);
    EXPECT_EQ(PlatformConnection::State::FAILED, f.d_connection->state());
    ASSERT_EQ(0, f.d_connection->start({}, foundation::TimeInterval(5, 0)));
    // Only the two accepted starts took a number; the refused one between them did not, so the
    // result is `before + 2`.
    EXPECT_EQ(before + 2, f.d_connection->currentContext().number());
}

TEST(PlatformConnectionTest, StartFailures)
{
    {
        ConnectionFixture f;
        // The queue is created before the transport is started. When that fails, the transport
        // must not have been touched, which the count of 0 starts shows.
        f.d_dispatcher.setRefuseQueues(true);
        EXPECT_EQ(0x20004, f.d_connection->start({}, foundation::TimeInterval(5, 0)));
        EXPECT_STREQ("start failed: internal error, failed to create a thread pool queue",
                     qvlink_getLastErrorDescription(0x20004));
        EXPECT_EQ(PlatformConnection::State::FAILED, f.d_connection->state());
        EXPECT_EQ(0, f.d_transport->numStarts());
    }
    {
        ConnectionFixture f;
        // An error from the transport's own start is handed to the caller unchanged, and the state
        // becomes FAILED here too.
        f.d_transport->setStartResult(0x30008);
        EXPECT_EQ(0x30008, f.d_connection->start({}, foundation::TimeInterval(5, 0)));
        EXPECT_EQ(PlatformConnection::State::FAILED, f.d_connection->state());
    }
}

TEST(PlatformConnectionTest, ConnectedReadsThePointOfPresence)
{
    // Without the cluster property the connection is of kind 1 and uses its own name as the point
    // of presence.
    ConnectionFixture legacy;
    legacy.connect();
    EXPECT_TRUE(legacy.d_connection->isConnected());
    EXPECT_EQ(std::vector<int>{100}, legacy.d_events);
    PlatformConnection::Snapshot snapshot = legacy.d_connection->snapshot();
    EXPECT_EQ(1, snapshot.d_connectionKind);
    EXPECT_EQ("qvlink.platformconnection0", snapshot.d_pointOfPresenceId);
    EXPECT_EQ(legacy.d_connection->currentContext(), snapshot.d_context);

    ConnectionFixture cluster;
    // Set before `connect`, because the property is read when the transport reports CONNECTED. Its
    // presence gives kind 2, and its value becomes the id.
    cluster.d_transport->setProperty("CLUSTER_INSTANCE_ID", "pop-7");
    cluster.connect();
    EXPECT_EQ(2, cluster.d_connection->connectionKind());
    EXPECT_EQ("pop-7", cluster.d_connection->pointOfPresenceId());
}

// The context id is the registry handle, stored as a big-endian number like
// every header word: the first handle, 0x800000, goes out as 00 80 00 00
// and reads back, and a cancel names the request by the same number.
TEST(PlatformConnectionTest, TheContextIdIsTheRegistryHandleStoredBigEndian)
{
    ConnectionFixture f;
    f.connect();
    api::MessageProlog prolog(1214, 77);
    unsigned int id = 0;
    ASSERT_EQ(0, f.d_connection->sendRequest(&prolog, foundation::Blob(), f.recorder(), &id));
    // A fresh connection has a fresh registry, so the first handle is known exactly.
    EXPECT_EQ(0x800000u, id);
    EXPECT_EQ(1, prolog.contextIdNumWords());
    EXPECT_EQ(id, prolog.contextId());
    // Compared as bytes, not as a number, so the check does not depend on the byte order of the
    // machine.
    const unsigned char firstHandle[4] = {0x00, 0x80, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(firstHandle, prolog.contextIdWords(), 4));
    ASSERT_EQ(1, f.d_transport->numSent());
    EXPECT_EQ(0, std::memcmp(firstHandle, f.d_transport->sent()[0].d_prolog.contextIdWords(), 4));
    // Emptied so that the CANCEL below is the first entry of the sent list.
    f.d_transport->clearSent();
    EXPECT_EQ(0, f.d_connection->cancelRequest(id));
    ASSERT_EQ(1, f.d_transport->numSent());
    EXPECT_EQ(1226, f.d_transport->sent()[0].d_prolog.messageType());
    EXPECT_EQ(id, f.d_transport->sent()[0].d_prolog.contextId());

    // No GUID option: one of 16 bytes is added.
    foundation::Guid added;
    EXPECT_EQ(0, api::loadGuidOption(&added, prolog));
    const api::OptionIterator option = prolog.findOption(26);
    // Option lengths count words of 4 bytes, so 4 words are the 16 bytes of a GUID.
    EXPECT_EQ(4, option.numWords());

    // A valid one stays; a malformed one is replaced.
    api::MessageProlog withGuid(1214, 77);
    foundation::Guid mine;
    foundation::Guid::generateRandom(&mine);
    api::setGuidOption(&withGuid, &mine);
    f.send(withGuid);
    foundation::Guid kept;
    // Read from the prolog as `sendRequest` left it, since `withGuid` itself was copied and could
    // not show a replacement.
    ASSERT_EQ(0, api::loadGuidOption(&kept, f.d_lastProlog));
    EXPECT_EQ(0, std::memcmp(mine.d_bytes, kept.d_bytes, 16));

    api::MessageProlog malformed(1214, 77);
    const unsigned char shortValue[4] = {1, 2, 3, 4};
    // One word is only 4 bytes, too short for a GUID, so the option is there but cannot be read as
    // one.
    malformed.addOption(26, shortValue, 1);
    f.send(malformed);
    // Only the return code matters: 0 says that a readable GUID now stands where the short value
    // was.
    EXPECT_EQ(0, api::loadGuidOption(nullptr, f.d_lastProlog));
}

TEST(PlatformConnectionTest, ResponsesKeepPartialRequestsAndGiveSlotsBackByServiceCode)
{
    // Whether a partial response gives its request's slot back depends on the service code in the
    // response. The request itself stays registered either way.
    struct Case {
        std::uint32_t d_partialServiceCode;
        bool d_releases;
    };
    const Case cases[] = {{0x2005, true}, {0x2605, true}, {0x10003, true}, {5, false},
                          {0x2705, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_partialServiceCode);
        // A bound of 1 makes the slot visible: the second request can only go out once the first
        // has given its slot back.
        ConnectionFixture f(1);
        f.connect();
        const unsigned int first = f.send();
        f.send();  // waits behind the bound of 1
        ASSERT_EQ(1, f.d_transport->numSent());

        f.respond(first, 1215, api::MessageProlog::e_PARTIAL, c.d_partialServiceCode);
        // A waiting request is sent by a dispatcher job, so the number of sent messages changes
        // only after this.
        f.d_dispatcher.runJobs();
        EXPECT_EQ(c.d_releases ? 2 : 1, f.d_transport->numSent());
        // Both requests count as registered: the first still expects its final response, and the
        // second is either waiting or sent.
        EXPECT_EQ(2, f.d_connection->numRegisteredRequests());
        ASSERT_EQ(1u, f.d_outcomes.size());
        EXPECT_EQ(RequestResult::PARTIAL_RESPONSE, f.d_outcomes[0].d_result);

        // The final response gives the slot back when the partial did not.
        f.respond(first);
        f.d_dispatcher.runJobs();
        // For service code 5 the count goes from 1 to 2 here; for 0x2005 it was 2 already, since
        // the second request left after the partial response.
        EXPECT_EQ(2, f.d_transport->numSent());
        EXPECT_EQ(1, f.d_connection->numRegisteredRequests());
        ASSERT_EQ(2u, f.d_outcomes.size());
        EXPECT_EQ(RequestResult::FINAL_RESPONSE, f.d_outcomes[1].d_result);
        EXPECT_EQ(first, f.d_outcomes[1].d_contextId);
    }

    // Type 1058 is partial whatever its flags.
    ConnectionFixture f;
    f.connect();
    const unsigned int id = f.send();
    // The flags are 0, which for type 1215 would have meant a final response and removed the
    // request.
    f.respond(id, 1058);
    ASSERT_EQ(1u, f.d_outcomes.size());
    EXPECT_EQ(RequestResult::PARTIAL_RESPONSE, f.d_outcomes[0].d_result);
    EXPECT_EQ(1, f.d_connection->numRegisteredRequests());
}

TEST(PlatformConnectionTest, AResponseWithAnotherGuidPassesThatGuidOn)
{
    ConnectionFixture f;
    f.connect();
    const unsigned int id = f.send();
    foundation::Guid other;
    foundation::Guid::generateRandom(&other);
    std::string otherText;
    other.toString(&otherText);
    // The request went out with a GUID of its own, so the callback's text shows that the
    // response's GUID takes precedence.
    f.respond(id, 1215, 0, 77, &other);
    ASSERT_EQ(1u, f.d_outcomes.size());
    EXPECT_EQ(otherText, f.d_outcomes[0].d_requestId);
}

TEST(PlatformConnectionTest, ResponseLogs)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        ConnectionFixture f;
        f.connect();
        const unsigned int id = f.send();
        f.respond(id);
        // The first final response removed the request, so this one finds no entry: it is logged
        // and no callback runs.
        f.respond(id);  // a second final response
        EXPECT_EQ(1u, f.d_outcomes.size());
        // The text searched for stops after the platform number, because the context number behind
        // the slash depends on earlier starts.
        EXPECT_EQ(1u, capture.observer()
                          .find(k_CATEGORY, 160, "Received response for unknown request on [0/")
                          .size());

        // Two context-id words: dropped with an ERROR.
        const unsigned int other = f.send();
        api::MessageProlog prolog(1215, 77);
        // Both words name a registered request, so it is the number of words, not an unknown id,
        // that makes the connection drop the message.
        const unsigned int words[2] = {other, other};
        prolog.setContextId(words, 2);
        f.d_transport->deliverMessage(prolog, foundation::Blob());
        // Still 1 outcome: the request `other` was not answered by the malformed response.
        EXPECT_EQ(1u, f.d_outcomes.size());
        EXPECT_EQ(1u, capture.observer()
                          .find(k_CATEGORY, 64,
                                "Received response with invalid contextIdNumWords: 2 on "
                                "ConnectionCtx: [0/")
                          .size());
    });
}

// An ERRORCOMM message (type 956) laid out by Python: service code
// `serviceCode`, the context id's four bytes as stored, an option 2049 of
// the misc value when `misc` is not 0, and a service-status list payload.
std::string errorCommHex(unsigned int id, int serviceCode, int misc,
                         const std::vector<std::pair<int, int>>& records)
{
    // Builds a Python list literal such as `[(1,1),(113,7),]`; Python accepts the comma before the
    // bracket, so the last record needs no special case.
    std::string list = "[";
    for (const auto& record : records) {
        list += "(" + std::to_string(record.first) + "," + std::to_string(record.second) + "),";
    }
    list += "]";
    std::string output;
    // The header has 6 words with the context id and 8 with the misc option. With misc -2199 and
    // no records that is 32 header bytes and 12 payload bytes, a total length of 44. Each record
    // adds 16 bytes. The output is the header and the payload in hex, separated by a space.
    EXPECT_TRUE(testing_support::runPython(
        "import struct\n"
        "records = " + list + "\n"
        "payload = struct.pack('>III', 0, 0, len(records))\n"
        "for code, status in records:\n"
        "    payload += struct.pack('>IIQ', code, status, 0)\n"
        "options = b''\n"
        "misc = " + std::to_string(misc) + "\n"
        "if misc:\n"
        "    options = struct.pack('>HHi', 2049, 2, misc)\n"
        "words = 6 + len(options) // 4\n"
        "header = struct.pack('>BBHIHBBIBBH', 1, 6, 956, words * 4 + len(payload), words, 1, 5,\n"
        "                     " + std::to_string(serviceCode) + ", 2, 0, 0)\n"
        "print((header + struct.pack('>I', " + std::to_string(id) + ") + options).hex(),\n"
        "      payload.hex())\n",
        &output));
    return output;
}

std::vector<unsigned char> fromHex(const std::string& hex)
{
    std::vector<unsigned char> bytes;
    // Reads two digits at a time and ignores a single character left at the end, such as the
    // newline that Python's `print` adds. For 24 digits and a newline the loop stops at index 24
    // and yields 12 bytes.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Loads the bytes laid out by Python through the real prolog parser, so the connection gets a
// header that was not built by the same code that reads it.
void deliverErrorComm(ConnectionFixture* f, unsigned int id, int serviceCode, int misc,
                      const std::vector<std::pair<int, int>>& records)
{
    const std::string hex = errorCommHex(id, serviceCode, misc, records);
    const std::size_t space = hex.find(' ');
    // If Python could not run, the text has no space and the helper ends here. An ASSERT leaves
    // only this helper, and the calling test goes on.
    ASSERT_NE(std::string::npos, space);
    const std::vector<unsigned char> prologBytes = fromHex(hex.substr(0, space));
    const std::vector<unsigned char> payloadBytes = fromHex(hex.substr(space + 1));
    api::MessageProlog prolog;
    // `load` has to take the whole header, options included; a smaller number would mean that the
    // two layouts disagree.
    ASSERT_EQ(static_cast<int>(prologBytes.size()),
              prolog.load(prologBytes.data(), prologBytes.size()));
    f->d_transport->deliverMessage(
        prolog, testing_support::blobOfBytes(payloadBytes.data(),
                                             static_cast<int>(payloadBytes.size())));
}

TEST(PlatformConnectionTest, ErrorCommAnswersItsRequestOrPassesOn)
{
    // The bound of 1 keeps the second request back, so its departure shows that an ERRORCOMM
    // returns the slot.
    ConnectionFixture f(1);
    f.connect();
    const unsigned int id = f.send();
    f.send();  // waits
    deliverErrorComm(&f, id, 9, -2199, {});
    f.d_dispatcher.runJobs();
    ASSERT_EQ(1u, f.d_outcomes.size());
    EXPECT_EQ(RequestResult::ERROR_COMM, f.d_outcomes[0].d_result);
    EXPECT_EQ(956, f.d_outcomes[0].d_messageType);
    // With no records the payload is only its three leading words, 12 bytes, passed to the
    // callback along with the message.
    EXPECT_EQ(12, f.d_outcomes[0].d_payloadLength);
    EXPECT_EQ(2, f.d_transport->numSent());  // the slot went back
    EXPECT_EQ(1, f.d_connection->numRegisteredRequests());

    deliverErrorComm(&f, id, 9, -2199, {});  // no longer known
    // The id is no longer registered, so the same message now goes to the owner's message
    // callback, and the request gets no second outcome.
    EXPECT_EQ(std::vector<int>{956}, f.d_passedOn);
    EXPECT_EQ(1u, f.d_outcomes.size());
}

TEST(PlatformConnectionTest, ErrorCommLogs)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        ConnectionFixture f;
        f.connect();
        // The four messages take different log paths: two misc values that have a name, one that
        // has none, and one with service code 8 instead of 9.
        deliverErrorComm(&f, f.send(), 9, -2199, {});
        deliverErrorComm(&f, f.send(), 9, -2189, {{1, 1}, {113, 7}});
        deliverErrorComm(&f, f.send(), 9, -5, {});
        deliverErrorComm(&f, f.send(), 8, -2189, {{1, 1}});

        const std::vector<std::string> warnings =
            capture.observer().find(k_CATEGORY, 96, "ErrorComm received for request ");
        // Only the first two messages are logged at this severity.
        ASSERT_EQ(2u, warnings.size());
        // `rfind` with position 0 can match only at the start, so the result 0 means that the line
        // begins with this text.
        EXPECT_EQ(0u, warnings[0].rfind("ErrorComm received for request BACKEND.TIMEOUT . Full "
                                        "prolog: ",
                                        0))
            << warnings[0];
        // Each record becomes a line of its own. Status 1 is written as UP, while for status 7 the
        // status part is left out entirely.
        EXPECT_EQ(0u, warnings[1].rfind("ErrorComm received for request ROUTE.CHANGE\n"
                                        " serviceName: UNKNOWN serviceCode: 1Status: UP\n"
                                        " serviceName: UNKNOWN serviceCode: 113. Full prolog: ",
                                        0))
            << warnings[1];
        EXPECT_NE(std::string::npos, warnings[1].find("PlatformId=0"));
        EXPECT_NE(std::string::npos, warnings[1].find("ConnectionContext=[0/"));

        // A misc value without a name is logged as its number, at another severity than the named
        // ones.
        EXPECT_EQ(1u, capture.observer()
                          .find(k_CATEGORY, 128,
                                "ErrorComm received for request (MessageOptionMiscValue: -5) . "
                                "Full prolog: ")
                          .size());
        // The message with service code 8 is the single one at this severity, although its misc
        // value -2189 has a name.
        EXPECT_EQ(1u, capture.observer().find(k_CATEGORY, 192, ". Full prolog: ").size());
    });
}

TEST(PlatformConnectionTest, TerminationAbortsEveryRequestInSlotOrderThenReports)
{
    ConnectionFixture f;
    f.connect();
    // The elements of a braced list are evaluated from left to right, so the ids stand in the
    // order of sending.
    std::vector<unsigned int> ids = {f.send(), f.send(), f.send()};
    f.d_dispatcher.runJobs();  // the log timers start
    // Read before the termination, to compare it with the context that the aborted requests
    // report.
    const int number = f.d_connection->currentContext().number();

    f.d_transport->deliverEvent(PlatformTransport::TERMINATED, 0);
    // All three callbacks ran inside the delivery above; no dispatcher job was needed for them.
    ASSERT_EQ(3u, f.d_outcomes.size());
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(RequestResult::IO_ERROR, f.d_outcomes[i].d_result);
        EXPECT_EQ(ids[i], f.d_outcomes[i].d_contextId);
        EXPECT_EQ(number, f.d_outcomes[i].d_contextNumber);
        // No message answered the request, so the callback gets an empty prolog of type 0 and an
        // empty payload.
        EXPECT_EQ(0, f.d_outcomes[i].d_messageType);
        EXPECT_EQ(0, f.d_outcomes[i].d_payloadLength);
    }
    EXPECT_EQ((std::vector<int>{100, 300}), f.d_events);
    EXPECT_EQ(PlatformConnection::State::STOPPED, f.d_connection->state());
    EXPECT_EQ(0, f.d_connection->numRegisteredRequests());
    // One log timer per request was running, and each has to be cancelled, or it would later
    // report a request that has ended.
    EXPECT_EQ(3u, f.d_scheduler->cancelled().size());
    // The queue created by the start is deleted when the attempt ends.
    EXPECT_EQ(std::vector<int>{1}, f.d_dispatcher.deletedQueues());
}

// A peer may answer before `sendRequest` returns: the caller's context id
// is already set when the answer's callback runs.
TEST(PlatformConnectionTest, TheContextIdIsOutBeforeAnAnswerCanArrive)
{
    ConnectionFixture f;
    f.connect();
    unsigned int id = 0;
    std::vector<unsigned int> seen;
    // Makes the fake transport answer from within its send, the earliest moment at which a
    // response can arrive.
    f.d_transport->setOnSend([&](const api::MessageProlog& sent) {
        f.respond(sent.contextId());
    });
    api::MessageProlog prolog(1214, 77);
    ASSERT_EQ(0, f.d_connection->sendRequest(
                     &prolog, foundation::Blob(),
                     [&](RequestResult::Type, const api::MessageProlog&, const foundation::Blob&,
                         unsigned int answered, const ConnectionContext&, const RequestGuid*) {
                         seen.push_back(answered);
                         // Reads the caller's variable during the callback; it would still be 0 if
                         // `sendRequest` stored the id only after sending.
                         seen.push_back(id);
                     },
                     &id));
    // Both entries are there as soon as `sendRequest` returns, which shows that the callback ran
    // inside it.
    ASSERT_EQ(2u, seen.size());
    EXPECT_NE(0u, id);
    EXPECT_EQ(id, seen[0]);
    EXPECT_EQ(id, seen[1]);
}

TEST(PlatformConnectionTest, CancelUnknownAndNotOutstanding)
{
    ConnectionFixture f;
    f.connect();
    // No request was sent yet, so this id is unknown; the error text names it.
    EXPECT_EQ(0x20002, f.d_connection->cancelRequest(5));
    EXPECT_STREQ("ContextId '5' not found in request registry",
                 qvlink_getLastErrorDescription(0x20002));

    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        ConnectionFixture f;
        f.connect();
        const unsigned int id = f.send();
        // Leaves the request registered without a slot, the state in which a cancel has no slot to
        // return.
        f.respond(id, 1215, api::MessageProlog::e_PARTIAL, 0x2005);  // gives the slot back
        f.d_transport->clearSent();
        EXPECT_EQ(0, f.d_connection->cancelRequest(id));
        const std::vector<FakePlatformTransport::Sent> sent = f.d_transport->sent();
        // The peer is still told: exactly one CANCEL goes out although the request was no longer
        // counted as outstanding.
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(1226, sent[0].d_prolog.messageType());
        bool found = false;
        // The changing context number stands between the two fixed parts of the line, so the first
        // is used for the search and the second is looked for inside each hit.
        for (const std::string& line : capture.observer().find(k_CATEGORY, 160, "[0/")) {
            found = found || line.find(" X-- request cancelled. Not outstanding") !=
                                 std::string::npos;
        }
        EXPECT_TRUE(found);
        EXPECT_EQ(0x20002, f.d_connection->cancelRequest(id));  // gone
    });
}

TEST(PlatformConnectionTest, LogTimerFollowsTheTimeoutOption)
{
    ConnectionFixture f;
    f.connect();
    api::MessageProlog timed(1214, 77);
    const unsigned char thirty[4] = {0, 0, 0, 30};
    // One word with the value 30, stored big-endian, as the request's timeout in seconds.
    timed.addOption(2, thirty, 1);
    const unsigned int timedId = f.send(timed);
    f.send();
    EXPECT_TRUE(f.d_scheduler->scheduled().empty());  // only once really sent
    f.d_dispatcher.runJobs();
    const auto scheduled = f.d_scheduler->scheduled();
    ASSERT_EQ(2u, scheduled.size());
    // The clock stands at 1000. The timeout of 30 gives 1040, so 10 seconds are added to it;
    // without the option the timer is due after 610 seconds, at 1610.
    EXPECT_EQ(foundation::TimeInterval(1040, 0), scheduled[0].d_time);
    EXPECT_EQ(foundation::TimeInterval(1610, 0), scheduled[1].d_time);

    f.respond(timedId);
    // The answer cancels the timer of its own request and leaves the other one scheduled.
    EXPECT_EQ(std::vector<int>{scheduled[0].d_handle}, f.d_scheduler->cancelled());

    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        ConnectionFixture g;
        g.connect();
        g.send();
        g.d_dispatcher.runJobs();
        ASSERT_EQ(1u, g.d_scheduler->scheduled().size());
        // The scheduler only records callbacks, so the test runs this one by hand, as if its time
        // had come.
        g.d_scheduler->scheduled()[0].d_callback();
        EXPECT_EQ(1u, capture.observer()
                          .find(k_CATEGORY, 128, "Request is outstanding for 610 seconds.")
                          .size());
    });
}

TEST(PlatformConnectionTest, DisconnectStopsTheTransportUnlessStopping)
{
    ConnectionFixture f;
    f.connect();
    api::MessageProlog disconnect(953, 9);
    f.d_transport->deliverMessage(disconnect, foundation::Blob());
    // A disconnect message from the peer makes the connection stop its transport once.
    EXPECT_EQ(1, f.d_transport->numStops());

    f.d_connection->stop(true);
    // The asynchronous stop returns without waiting; the state stays STOPPING until the transport
    // reports its end.
    EXPECT_EQ(PlatformConnection::State::STOPPING, f.d_connection->state());
    EXPECT_EQ(2, f.d_transport->numStops());
    f.d_transport->deliverMessage(disconnect, foundation::Blob());
    // While STOPPING, another disconnect must not stop the transport again, so the count stays at
    // 2.
    EXPECT_EQ(2, f.d_transport->numStops());
    // The disconnect messages were handled by the connection and did not reach the owner.
    EXPECT_TRUE(f.d_passedOn.empty());

    // Anything else goes to the message callback.
    f.d_transport->deliverMessage(api::MessageProlog(1213, 77), foundation::Blob());
    EXPECT_EQ(std::vector<int>{1213}, f.d_passedOn);
}

TEST(PlatformConnectionTest, StopByState)
{
    ConnectionFixture idle;
    // Nothing was started, so no termination will come; the synchronous stop has to return at
    // once, and so does a second one.
    idle.d_connection->stop(false);
    EXPECT_EQ(PlatformConnection::State::STOPPED, idle.d_connection->state());
    idle.d_connection->stop(false);
    // The transport was never started and is not asked to stop.
    EXPECT_EQ(0, idle.d_transport->numStops());

    // A synchronous stop returns once TERMINATED made the state STOPPED.
    ConnectionFixture started;
    started.connect();
    std::promise<void> stopCalled;
    // The synchronous stop blocks this thread, so another one has to deliver the termination. It
    // waits until the stop has reached the transport, to keep the order of a real end.
    std::thread terminator([&] {
        while (started.d_transport->numStops() == 0) {
            std::this_thread::yield();
        }
        started.d_transport->deliverEvent(PlatformTransport::TERMINATED);
    });
    started.d_connection->stop(false);
    EXPECT_EQ(PlatformConnection::State::STOPPED, started.d_connection->state());
    // Joined before `d_events` is read, because the event callback ran on that thread.
    terminator.join();
    EXPECT_EQ((std::vector<int>{100, 300}), started.d_events);
}

// An asynchronous stop wherever it lands around a termination whose callback
// restarts the connection (as the platform controller does after a lost
// connection): every start accepted gets exactly one outcome, and the
// connection is never STOPPED while an attempt's transport still runs. A
// restart that follows the stop runs on until stopped in turn; one that
// the stop follows is STOPPING until its transport ends (the transport
// reports a stopped connect as FAILED 10).
TEST(PlatformConnectionTest, AnAsynchronousStopAroundARestartLeavesEveryAttemptItsOutcome)
{
    // The points, in order of time, at which the test calls the asynchronous stop around one
    // termination.
    enum Moment { BEFORE_THE_END, ABORTING_REQUESTS, BEFORE_THE_RESTART, AFTER_THE_RESTART,
                  AFTER_THE_CALLBACK };
    struct Row {
        const char* d_name;
        Moment d_moment;
        bool d_restarted;                   // the callback's start was accepted
        PlatformConnection::State d_state;  // once the end has been handled
        int d_stops;                        // the transport's stops by then
        std::vector<int> d_events;          // once every attempt has ended
    };
    using State = PlatformConnection::State;
    // A stop before the end makes the callback's start fail, as the connection is STOPPING. A stop
    // during the aborts or before the restart meets a transport that has already ended: 0 stops,
    // and the restart goes on. A stop after the restart applies to the new attempt, hence 1 stop.
    // Event 210 is the FAILED with reason 10 that ends this attempt.
    const Row rows[] = {
        {"before the end", BEFORE_THE_END, false, State::STOPPED, 1, {100, 300}},
        {"while the requests are aborted", ABORTING_REQUESTS, true, State::STARTING, 0,
         {100, 300, 210}},
        {"in the callback, before the restart", BEFORE_THE_RESTART, true, State::STARTING, 0,
         {100, 300, 210}},
        {"in the callback, after the restart", AFTER_THE_RESTART, true, State::STOPPING, 1,
         {100, 300, 210}},
        {"after the callback", AFTER_THE_CALLBACK, true, State::STOPPING, 1, {100, 300, 210}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_name);
        // Outlive the fixture, whose destructor ends the connection once more.
        std::vector<int> events;
        int restarts = 0;
        // Set once the row is done, so that the termination delivered by the fixture's destructor
        // neither restarts nor stops the connection again.
        bool checked = false;
        const auto record = [&events](PlatformTransport::EventType event, int reason) {
            events.push_back(event * 100 + reason);
        };
        ConnectionFixture f;
        ASSERT_EQ(0, f.d_connection->start(
                         [&](PlatformTransport::EventType event, int reason) {
                             record(event, reason);
                             // Only the first attempt's termination triggers the restart;
                             // CONNECTED is just recorded.
                             if (event != PlatformTransport::TERMINATED || checked) {
                                 return;
                             }
                             if (row.d_moment == BEFORE_THE_RESTART) {
                                 f.d_connection->stop(true);
                             }
                             // The new attempt gets `record` as its callback, so its end is noted
                             // but does not start a third one. An accepted start returns 0 and
                             // adds 1.
                             restarts += f.d_connection->start(
                                             record, foundation::TimeInterval(5, 0)) == 0;
                             if (row.d_moment == AFTER_THE_RESTART) {
                                 f.d_connection->stop(true);
                             }
                         },
                         foundation::TimeInterval(5, 0)));
        f.d_transport->deliverEvent(PlatformTransport::CONNECTED);
        api::MessageProlog prolog(1214, 77);
        // This request is never answered, so the termination aborts it; its callback is the moment
        // ABORTING_REQUESTS.
        ASSERT_EQ(0, f.d_connection->sendRequest(
                         &prolog, foundation::Blob(),
                         [&](RequestResult::Type, const api::MessageProlog&,
                             const foundation::Blob&, unsigned int, const ConnectionContext&,
                             const RequestGuid*) {
                             if (row.d_moment == ABORTING_REQUESTS) {
                                 f.d_connection->stop(true);
                             }
                         },
                         nullptr));
        if (row.d_moment == BEFORE_THE_END) {
            f.d_connection->stop(true);
        }

        // The abort, the event callback and the restart in it all run within this call.
        f.d_transport->deliverEvent(PlatformTransport::TERMINATED);
        if (row.d_moment == AFTER_THE_CALLBACK) {
            f.d_connection->stop(true);
        }
        EXPECT_EQ(row.d_restarted ? 1 : 0, restarts);
        EXPECT_EQ(row.d_state, f.d_connection->state());
        EXPECT_EQ(row.d_stops, f.d_transport->numStops());
        // One start for the first attempt and one for each accepted restart; a refused start must
        // not reach the transport.
        EXPECT_EQ(1 + restarts, f.d_transport->numStarts());

        // A restart still running is stopped; its transport's end is its
        // outcome, and only that end completes the stop.
        if (restarts != 0) {
            // Holds for the two rows in which the stop came before the restart; in the later two
            // the connection is STOPPING already.
            if (f.d_connection->state() == State::STARTING) {
                f.d_connection->stop(true);
            }
            EXPECT_EQ(State::STOPPING, f.d_connection->state());
            f.d_transport->deliverEvent(PlatformTransport::FAILED, 10);
        }
        // The whole history shows that each accepted start got one ending and no more.
        EXPECT_EQ(row.d_events, events);
        const State end = f.d_connection->state();
        EXPECT_TRUE(end == State::STOPPED || end == State::FAILED)
            << PlatformConnection::stateName(static_cast<int>(end));
        checked = true;
    }
}

TEST(PlatformConnectionTest, SynchronousStopWaitsForCallbacksOnOtherThreads)
{
    // A message callback still running on the transport's thread holds the
    // connection. Once a synchronous stop returns, the owner's reference is
    // the last one: dropping it releases the connection on the owner's
    // thread, not on the transport's.
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        auto transport = std::make_shared<FakePlatformTransport>();
        ManualEventDispatcher dispatcher;
        testing_support::Latch inCallback;
        testing_support::Latch released;
        auto connection = std::make_shared<PlatformConnection>(
            0, transport, &dispatcher, 0,
            [&](const api::MessageProlog&, const foundation::Blob&, const ConnectionContext&) {
                // Tells the test that the callback has been entered; it then stays here to keep
                // the connection in use.
                inCallback.set();
                // Returns once the owner let go of the connection, or once
                // the stop reports that it waits for this call.
                EXPECT_TRUE(testing_support::eventually([&] {
                    return released.isSet() ||
                           !capture.observer()
                                .find(k_CATEGORY, 160, "Stop waits for ")
                                .empty();
                }));
            },
            1, nullptr);
        ASSERT_EQ(0, connection->start([](PlatformTransport::EventType, int) {},
                                       foundation::TimeInterval(5, 0)));
        transport->deliverEvent(PlatformTransport::CONNECTED);

        testing_support::TestThread reader([&] {
            transport->deliverMessage(api::MessageProlog(1213, 77), foundation::Blob());
        });
        // The stop may begin only once the callback is running; otherwise it could finish without
        // anything to wait for.
        ASSERT_TRUE(inCallback.wait());
        // Delivers the termination from a third thread, since this one blocks in the stop and the
        // reader is held in the callback.
        testing_support::TestThread terminator([&] {
            EXPECT_TRUE(testing_support::eventually([&] { return transport->numStops() > 0; }));
            transport->deliverEvent(PlatformTransport::TERMINATED);
        });
        connection->stop(false);
        EXPECT_EQ(PlatformConnection::State::STOPPED, connection->state());
        // A weak pointer observes the connection without keeping it alive. After the reset it has
        // to be expired at once, without polling, because no other thread may still hold a
        // reference.
        const std::weak_ptr<PlatformConnection> weak = connection;
        connection.reset();
        EXPECT_TRUE(weak.expired());
        // Set only now, so a callback still running at this point would have been caught by the
        // check above.
        released.set();
    });
}

TEST(PlatformConnectionTest, QueuedThenTooLargeFailsOnceWithSendFailure)
{
    ConnectionFixture f(1);
    f.connect();
    const unsigned int first = f.send();
    const unsigned int queued = f.send();
    f.d_dispatcher.runJobs();
    // Applies to sends from here on: the first request is out already, so the queued one is the
    // first to meet it.
    f.d_transport->setSendResult(PlatformTransport::MESSAGE_TOO_LARGE);
    f.respond(first);
    f.d_dispatcher.runJobs();  // the drain sends, the listener reports
    ASSERT_EQ(2u, f.d_outcomes.size());
    // Entry 0 is the final response of the first request. The queued one has no caller left to
    // return an error to, so its failure arrives through its callback.
    EXPECT_EQ(RequestResult::SEND_FAILURE, f.d_outcomes[1].d_result);
    EXPECT_EQ(queued, f.d_outcomes[1].d_contextId);
    EXPECT_EQ(f.d_connection->currentContext().number(), f.d_outcomes[1].d_contextNumber);
    EXPECT_EQ(0, f.d_connection->numRegisteredRequests());
    // The failure removed the request, so there is nothing to cancel.
    EXPECT_EQ(0x20002, f.d_connection->cancelRequest(queued));
    f.d_transport->deliverEvent(PlatformTransport::TERMINATED);
    EXPECT_EQ(2u, f.d_outcomes.size());  // nothing more for it
}

TEST(PlatformConnectionTest, QueuedThenFailedWaitsForTheTerminationAndKeepsTheCount)
{
    // The limit is observed through a bound of 1: after the refused sends,
    // a new request must still go out at once.
    ConnectionFixture f(1);
    f.connect();
    const unsigned int first = f.send();
    const unsigned int second = f.send();
    const unsigned int third = f.send();
    // The answer below frees the slot, and the two waiting requests are then tried and refused one
    // after the other.
    f.d_transport->setSendResult(PlatformTransport::FAILURE);
    f.respond(first);
    f.d_dispatcher.runJobs();
    EXPECT_EQ(1u, f.d_outcomes.size());  // nothing reaches the callers yet
    // The refused requests stay registered, because their outcome comes with the termination of
    // the connection.
    EXPECT_EQ(2, f.d_connection->numRegisteredRequests());

    // Cancelling a refused request sends a CANCEL only; the count stays 0,
    // so the next request is not held back.
    f.d_transport->setSendResult(PlatformTransport::SUCCESS);
    f.d_transport->clearSent();
    EXPECT_EQ(0, f.d_connection->cancelRequest(third));
    const unsigned int fourth = f.send();
    // If the cancel had returned a slot that the third request no longer held, the count would be
    // one too low and this request would go out too.
    const unsigned int fifth = f.send();  // the bound is reached again: this one waits
    const auto sent = f.d_transport->sent();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(1226, sent[0].d_prolog.messageType());
    EXPECT_EQ(fourth, sent[1].d_prolog.contextId());

    f.d_transport->deliverEvent(PlatformTransport::TERMINATED);
    // In slot order: the last freed slot (the third's) went to the fourth,
    // the first's to the fifth.
    ASSERT_EQ(4u, f.d_outcomes.size());
    // The registry slots were first, second, third. The fourth request reuses slot 3 and the fifth
    // slot 1, which gives the order fifth, second, fourth.
    const unsigned int aborted[] = {fifth, second, fourth};
    for (int i = 0; i < 3; ++i) {
        // Offset by 1, because entry 0 is the answer to the first request.
        EXPECT_EQ(RequestResult::IO_ERROR, f.d_outcomes[i + 1].d_result);
        EXPECT_EQ(aborted[i], f.d_outcomes[i + 1].d_contextId);
    }
}

TEST(PlatformConnectionTest, Names)
{
    EXPECT_STREQ("SEND_FAILURE", RequestResult::toString(6));
    // The name functions treat unknown values differently: this one returns an empty text, others
    // put the number between question marks, and `stateName` writes a message around it.
    EXPECT_STREQ("", RequestResult::toString(7));
    EXPECT_EQ("REQUEST_TOO_LARGE", SendStatus::toString(0x20015));
    EXPECT_EQ("?5?", SendStatus::toString(5));
    EXPECT_EQ("TERMINATED", PlatformConnection::stateName(5));
    EXPECT_EQ("<Invalid State: 9>", PlatformConnection::stateName(9));
    EXPECT_EQ("FAILED", PlatformConnection::eventTypeName(2));
    EXPECT_EQ("?0?", PlatformConnection::eventTypeName(0));
}

TEST(PlatformConnectionTest, ErrorInfoFromAResultRecord)
{
    // Only the result is set. Source and category then fall back to "local" and "UNCLASSIFIED",
    // while the text and subcategory stay empty.
    api::protocol::ResultCode bare;
    bare.result().fromBaseValue(3);
    EXPECT_EQ(DetailedResult(3, "", "local", "UNCLASSIFIED", ""), makeErrorInfo(bare));

    api::protocol::ResultCode full;
    // When the optional parts are present, their values replace the fallbacks.
    full.result().fromBaseValue(7);
    full.resultText().makeValue("no entitlement");
    full.sourceId().makeValue("auth");
    full.category().makeValue("NOT_AUTHORIZED");
    full.subcategory().makeValue("USER");
    EXPECT_EQ(DetailedResult(7, "no entitlement", "auth", "NOT_AUTHORIZED", "USER"),
              makeErrorInfo(full));
}

}  // namespace
}  // namespace qvlink::platformConnectionTest

namespace qvlink::platformConnectionTest {
namespace {

// Senders on four threads, a responder answering from the transport's
// thread of its own and the limit's jobs on a real dispatcher: every
// request ends exactly once, as an answer or a cancel, and the limit ends
// with every slot given back.
TEST(PlatformConnectionTest, StopRoadUnderConcurrentSendsMessagesAndTermination)
{
    // Round after round: a connection is started, then stopped synchronously
    // while one thread sends requests (some answered), another delivers
    // messages and a third delivers the transport's termination once the
    // stop reached it. Every accepted request ends exactly once, the stop
    // returns, and the owner's reference is the last one.
    constexpr int k_ROUNDS = 300;
    constexpr int k_SENDS = 6;
    // Shared by all rounds, so jobs left from one round may still run while the next has begun.
    EventDispatcherImpl dispatcher(nullptr, 2);
    ASSERT_EQ(0, dispatcher.start());
    for (int round = 0; round < k_ROUNDS; ++round) {
        SCOPED_TRACE(round);
        // Each round has its own transport and connection; nothing is carried over but the
        // dispatcher.
        auto transport = std::make_shared<FakePlatformTransport>();
        auto connection = std::make_shared<PlatformConnection>(
            0, transport, &dispatcher, 0,
            [](const api::MessageProlog&, const foundation::Blob&, const ConnectionContext&) {}, 1,
            nullptr);
        ASSERT_EQ(0, connection->start({}, foundation::TimeInterval(5, 0)));
        transport->deliverEvent(PlatformTransport::CONNECTED);

        std::mutex mutex;
        // Counts per id, so that a second callback for the same request shows up as 2 instead of
        // being lost.
        std::map<unsigned int, int> endings;  // context id -> callbacks
        std::vector<unsigned int> accepted;
        const PlatformConnection::RequestCallback callback =
            [&](RequestResult::Type, const api::MessageProlog&, const foundation::Blob&,
                unsigned int id, const ConnectionContext&, const RequestGuid*) {
                std::lock_guard<std::mutex> guard(mutex);
                ++endings[id];
            };
        {
            testing_support::TestThread sender([&] {
                for (int i = 0; i < k_SENDS; ++i) {
                    api::MessageProlog prolog(1214, 77);
                    unsigned int id = 0;
                    // A refusal is expected once the stop has begun. Such a request gets no
                    // callback and is not entered in `accepted`.
                    if (connection->sendRequest(&prolog, foundation::Blob(), callback, &id) != 0) {
                        continue;
                    }
                    {
                        // The callback may run before this line, so for a moment `endings` can
                        // hold an id that `accepted` does not.
                        std::lock_guard<std::mutex> guard(mutex);
                        accepted.push_back(id);
                    }
                    // Sends 0, 2 and 4 are answered at once, unless the stop gets ahead of them;
                    // the odd ones are left to be aborted by the termination.
                    if (i % 2 == 0) {
                        api::MessageProlog response(1215, 77);
                        response.setContextId(&id, 1);
                        transport->deliverMessage(response, foundation::Blob());
                    }
                }
            });
            testing_support::TestThread reader([&] {
                for (int i = 0; i < k_SENDS; ++i) {
                    transport->deliverMessage(api::MessageProlog(1213, 77), foundation::Blob());
                }
            });
            testing_support::TestThread terminator([&] {
                // The termination follows the stop's call to the transport; the stop below cannot
                // return without it.
                EXPECT_TRUE(testing_support::eventually([&] { return transport->numStops() > 0; }));
                transport->deliverEvent(PlatformTransport::TERMINATED);
            });
            // Runs at the same time as the three threads, so over the rounds it can meet sends and
            // messages at different points.
            connection->stop(false);
            EXPECT_EQ(PlatformConnection::State::STOPPED, connection->state());
        }
        // Outcomes go through the dispatcher: wait for every accepted one.
        ASSERT_TRUE(testing_support::eventually([&] {
            std::lock_guard<std::mutex> guard(mutex);
            return endings.size() == accepted.size();
        })) << "a request accepted during the stop never ended";
        {
            std::lock_guard<std::mutex> guard(mutex);
            for (const unsigned int id : accepted) {
                // Equal sizes alone would not show a request that ended twice; this count does.
                EXPECT_EQ(1, endings[id]) << id;
            }
            EXPECT_EQ(accepted.size(), endings.size());
        }
        // Jobs the dispatcher ran may let their reference go just after.
        const std::weak_ptr<PlatformConnection> weak = connection;
        // Drops the owner's reference; the polling on the next line allows for jobs that still
        // hold one.
        connection.reset();
        EXPECT_TRUE(testing_support::eventually([&] { return weak.expired(); }));
        // Ends after the first failing round, as later ones would mostly repeat the same message.
        if (HasFailure()) {
            break;
        }
    }
    dispatcher.stop();
}

TEST(PlatformConnectionTest, ConcurrentSendsAnswersAndCancels)
{
    constexpr int k_THREADS = 4;
    constexpr int k_PER_THREAD = 100;
    // Far below the 400 requests of the four threads, so most of them have to wait for a slot.
    constexpr int k_BOUND = 4;
    auto transport = std::make_shared<FakePlatformTransport>();
    EventDispatcherImpl dispatcher(nullptr, 2);
    ASSERT_EQ(0, dispatcher.start());
    auto connection = std::make_shared<PlatformConnection>(
        0, transport, &dispatcher, k_BOUND, PlatformConnection::MessageCallback(), 1, nullptr);
    ASSERT_EQ(0, connection->start({}, foundation::TimeInterval(5, 0)));
    transport->deliverEvent(PlatformTransport::CONNECTED);

    std::mutex mutex;
    std::map<unsigned int, int> answers;  // context id -> callbacks
    std::atomic<int> cancelled{0};
    std::atomic<bool> sendersDone{false};
    const PlatformConnection::RequestCallback callback =
        [&](RequestResult::Type result, const api::MessageProlog&, const foundation::Blob&,
            unsigned int id, const ConnectionContext&, const RequestGuid*) {
            std::lock_guard<std::mutex> guard(mutex);
            // A cancelled request gets no callback, and the connection stays up while requests
            // run, so final answers are the only result to see here.
            EXPECT_EQ(RequestResult::FINAL_RESPONSE, result);
            ++answers[id];
        };

    // Limits the responder's loop: if a request were lost, the checks below would fail instead of
    // the join waiting without end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::thread responder([&] {
        std::size_t next = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::vector<FakePlatformTransport::Sent> sent = transport->sent();
            // `next` is kept between the passes, so each sent request is answered once. The list
            // is not cleared before the responder has ended, so the index stays valid.
            for (; next < sent.size(); ++next) {
                // The list also holds the CANCEL messages, which get no answer.
                if (sent[next].d_prolog.messageType() != 1214) {
                    continue;
                }
                api::MessageProlog response(1215, 77);
                const std::uint32_t id = sent[next].d_prolog.contextId();
                response.setContextId(&id, 1);
                transport->deliverMessage(response, foundation::Blob());
            }
            // An empty registry alone is not enough, since it can be empty for a moment between
            // two sends.
            if (sendersDone && connection->numRegisteredRequests() == 0) {
                return;
            }
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < k_THREADS; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < k_PER_THREAD; ++i) {
                api::MessageProlog prolog(1214, 77);
                unsigned int id = 0;
                ASSERT_EQ(0, connection->sendRequest(&prolog, foundation::Blob(), callback, &id));
                // Every fifth request is cancelled right after sending: 20 per thread, 80 in all.
                if (i % 5 == 0) {
                    const int rc = connection->cancelRequest(id);
                    // The answer can arrive before the cancel; the request is then gone and
                    // 0x20002 is returned.
                    EXPECT_TRUE(rc == 0 || rc == 0x20002) << rc;
                    // Only cancels that found the request count, so a request is counted either
                    // here or in `answers`, not in both.
                    cancelled += rc == 0;
                }
            }
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    // Set after all senders are joined, so the responder cannot leave while a request may still be
    // sent.
    sendersDone = true;
    responder.join();

    EXPECT_EQ(0, connection->numRegisteredRequests());
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Each of the 400 requests ended as an answer or as a successful cancel. For example, 70
        // successful cancels leave 330 answers.
        EXPECT_EQ(k_THREADS * k_PER_THREAD, static_cast<int>(answers.size()) + cancelled.load());
        for (const auto& entry : answers) {
            EXPECT_EQ(1, entry.second) << entry.first;
        }
    }

    // Every slot came back: a full bound goes out at once, one more waits.
    transport->clearSent();
    // Runs 5 times for a bound of 4. A lost slot would let fewer than 4 requests out, and one
    // returned twice would let out the fifth.
    for (int i = 0; i <= k_BOUND; ++i) {
        api::MessageProlog prolog(1214, 77);
        unsigned int id = 0;
        EXPECT_EQ(0, connection->sendRequest(&prolog, foundation::Blob(), {}, &id));
    }
    EXPECT_EQ(k_BOUND, transport->numSent());

    // Asynchronous, because the same thread delivers the termination on the next line.
    connection->stop(true);
    transport->deliverEvent(PlatformTransport::TERMINATED);
    // Stopped last, after the connection has ended its requests, as it may still queue jobs until
    // then.
    dispatcher.stop();
}

}  // namespace
}  // namespace qvlink::platformConnectionTest
