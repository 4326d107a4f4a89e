// The authorization manager's responses, answered through the response
// functions that the recording platform proxy and request provider kept:
// V2 answers (parts in any order, missing and cut parts, refusals, local
// failures, a failure after success), responses for another send, the
// completion once every connection has answered with its event type per
// protocol and mode, and the VC road (the permission request written in
// BER and judged by openssl, the permission answers and their failures).
// Inputs are written by pyasn1 and by hand, apart from the C++ encoders.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/buffers/blobutil.h"
#include "foundation/threads/schedulerclock.h"
#include "src/auth/authorizationmanager.h"
#include "src/events/eventqueueimpl.h"
#include "src/services/responseeventimpl.h"
#include "testing/authorizationmanagerfakes.h"
#include "testing/childprocess.h"
#include "testing/hexbytes.h"
#include "testing/logcapture.h"
#include "testing/platformconnectionfakes.h"
#include "tests/src/requests/berpayload_testutil.h"

namespace qvlink::authorizationManagerResponsesTest {
namespace {

using testing_support::firstMessage;
using testing_support::ManagerRig;
using testing_support::RecordingTimerScheduler;
using testing_support::valueAt;
using HandlePtr = AuthorizationManager_HandleRegistry::HandlePtr;
using IntList = UserHandleImpl::IntList;

// These two numbers are printed in log lines and failure reasons, where k_P0 appears as [0/1]. The
// expected texts below spell that form out, so a change here must be carried into them.
const ConnectionContext k_P0(0, 1);
const ConnectionContext k_P1(1, 1);
// A request sent with this service id takes the VC road: a success is a 1058, followed by a
// permission request. The default id 99 used by `Sent` takes the V2 road, where a 1228 carries the
// whole answer in parts.
constexpr int k_VC_SERVICE_ID = 4242;

// ---- inputs ----

// The definite BER form that pyasn1 writes for a value in the notation of
// testing/pyasn1ber.py.
std::string ber(const std::string& expression)
{
    // The definite form is chosen here for each fixture, whereas the manager's own permission
    // requests, compared byte by byte further down, use indefinite lengths.
    return berPayloadTestUtil::pyasn1Forms(expression).d_definite;
}

std::string bigEndian32(std::uint32_t value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) {
        // The shift runs 24, 16, 8, 0, and the cast to char keeps the low eight bits of each
        // result. For 1000, which is 0x3E8, the four bytes are 00 00 03 E8.
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(value >> (24 - 8 * i));
    }
    return bytes;
}

// One part of an authorization response: the data length at bytes 0-3, the
// type at 8-11 (both big-endian), the rest of the 40-byte header zero, then
// the data. `length` replaces the true data length.
std::string part(std::uint32_t type, const std::string& data,
                 std::optional<std::uint32_t> length = std::nullopt)
{
    // The header adds up as 4 bytes of length, 4 of filler, 4 of type and 28 of filler, 40 in
    // total. The filler bytes are 0x55, so code that took one of them for a value would not read a
    // harmless zero. A given `length` changes only the length field; the data that follow stay as
    // they are, which is how the tests make a part claim more bytes than it has.
    std::string header = bigEndian32(length.value_or(static_cast<std::uint32_t>(data.size()))) +
                         std::string(4, '\x55') + bigEndian32(type) + std::string(28, '\x55');
    return header + data;
}

// The fixtures written by pyasn1, made once per process.
struct Inputs {
    // The authorization service's response "AuthorizationSuccess" {ok true}.
    std::string d_success = ber("Choice(0, Seq((0, True)))");
    // "AuthorizationFailure" with its reason.
    std::string d_failure =
        ber("Choice(1, Seq((0, Seq((0, 7), (1, 'srv'), (2, 'DENIED'), (3, 'x'), (4, 'no')))))");
    // Token data: status 0, token type 5, token "tok".
    std::string d_token = ber("Seq((0, 0), (1, 5), (2, 'tok'))");
    // Token data of a refusal: status 7.
    std::string d_refusedToken = ber("Seq((0, 7), (1, 5))");
    // Privilege data: eids 10 and 11, produceeids 12, consumed services 200
    // and 300.
    std::string d_privileges = ber("Seq((0, List(10, 11)), (1, List(12)), (2, List(200, 300)))");
};

const Inputs& inputs()
{
    // A function-local static is built on the first call, so the pyasn1 encodings are made when a
    // test first needs them and not while the program loads. The returned reference stays valid
    // until the program ends.
    static const Inputs made;
    return made;
}

std::string v2Success()
{
    // Part 1 is the token, part 2 the privileges and part 3 the service's own response. The order
    // is a choice and not a rule: the first V2 test also sends part 3 in front and expects the
    // same result.
    return part(1, inputs().d_token) + part(2, inputs().d_privileges) +
           part(3, inputs().d_success);
}

foundation::Blob blobOf(ManagerRig& rig, const std::string& bytes)
{
    foundation::Blob blob(rig.d_blobBufferFactory.get());
    foundation::BlobUtil::append(&blob, bytes.data(), 0, static_cast<int>(bytes.size()));
    return blob;
}

// The text form of an AUTH_USER_INFO value: its length, 4 bytes not read,
// the text, a terminating zero, zero-padded to whole words.
std::string userInfoText(const std::string& text)
{
    // The length field counts the text alone, without the terminating zero or the padding. For
    // "A=3,NA=app" it holds 10; the value is then 8 + 10 + 1 = 19 bytes, and (19 + 3) / 4 * 4 pads
    // it to 20. Whole words are needed because `responseProlog` passes the option's size in words.
    std::string value = bigEndian32(static_cast<std::uint32_t>(text.size())) +
                        std::string(4, '\0') + text + '\0';
    value.resize((value.size() + 3) / 4 * 4, '\0');
    return value;
}

// A response prolog of `type` from service code 99, carrying `userInfo` as
// its AUTH_USER_INFO option unless it is empty.
api::MessageProlog responseProlog(int type, const std::string& userInfo, int encoding = 2)
{
    // The option's size is given in 4-byte words, so `userInfo` must be a multiple of 4 bytes long
    // or the division would drop its tail. The default user info has 23 characters, which makes 8
    // + 23 + 1 = 32 bytes and a size of 8. Encoding 2 goes with the BER payloads; the XML
    // permission answer uses 1.
    api::MessageProlog prolog(static_cast<std::uint16_t>(type), 99);
    prolog.setPayloadEncoding(encoding);
    if (!userInfo.empty()) {
        prolog.addOption(UserHandleImpl::k_AUTH_USER_INFO_OPTION, userInfo.data(),
                         static_cast<std::uint16_t>(userInfo.size() / 4));
    }
    return prolog;
}

const std::string& defaultUserInfo()
{
    // The names in this text matter to the VC tests: the user "jdoe" and the application "app" are
    // what the manager must put into the permission request it derives from this option.
    static const std::string info = userInfoText("U=12,A=3,NU=jdoe,NA=app");
    return info;
}

RequestGuid guid()
{
    unsigned char bytes[RequestGuid::k_NUM_BYTES];
    // The bytes count up from 0xA0, so neighbouring bytes differ. Both answer helpers keep the
    // result in a local variable and pass its address, which means the pointer is good only while
    // the response function runs.
    for (int i = 0; i < RequestGuid::k_NUM_BYTES; ++i) {
        bytes[i] = static_cast<unsigned char>(0xA0 + i);
    }
    return RequestGuid(bytes);
}

// Answers the back-end request `index` that the proxy recorded, with its
// own context id unless `contextId` is given.
void answer(ManagerRig& rig, std::size_t index, RequestResult::Type result,
            const api::MessageProlog& prolog, const std::string& payload,
            std::optional<unsigned int> contextId = std::nullopt)
{
    // The recorded send is copied, so its response function stays usable even if the answer makes
    // the manager send again and the proxy's record grows. The function runs inside this call, and
    // the tests look for events straight afterwards. One index may be answered repeatedly, which
    // is how late and duplicate responses are produced. A failed ASSERT leaves this helper but not
    // the calling test.
    const auto sent = rig.d_proxy->sentAt(index);
    ASSERT_TRUE(sent.d_callback);
    const RequestGuid id = guid();
    sent.d_callback(result, prolog, blobOf(rig, payload), contextId.value_or(sent.d_requestId),
                    sent.d_context, &id);
}

// Answers the permission request `index` that the request provider
// recorded.
void answerPermission(ManagerRig& rig, std::size_t index, RequestResult::Type result,
                      const std::string& payload, int encoding = 2)
{
    // `index` counts the sends to the request provider, resends included, and is separate from the
    // index into the platform proxy that `answer` takes. The bound is checked first because
    // reading past the recorded requests would be undefined behaviour.
    const auto sent = rig.d_requestProvider->sent();
    ASSERT_LT(index, sent.size());
    api::MessageProlog prolog(1214, 14871);
    prolog.setPayloadEncoding(encoding);
    const RequestGuid id = guid();
    sent[index].d_callback(result, prolog, blobOf(rig, payload), &id);
}

// A permission response with the `UserPermissions` records given in
// pyasn1's notation.
std::string permissionResponse(const std::string& userPermissions)
{
    // Selection 0 is the one the manager reads as permissions; the failure test uses selection 2
    // for an error and 1 for a response it rejects. `Seq((3, List(1)))` makes a single record
    // whose member 3 grants eid 1, the smallest answer the tests use to complete a VC
    // authorization.
    return ber("Choice(0, Seq((0, List(" + userPermissions + "))))");
}

HandlePtr handleOn(ManagerRig& rig, const std::shared_ptr<UserHandleImpl>& identity,
                   const ConnectionContext& connection)
{
    // The result is null once the handle has left the registry, so a test that expects it to be
    // there must check before reading through it. The returned pointer also keeps a handle alive
    // after its removal, which the test of late responses relies on.
    HandlePtr handle;
    rig.d_manager->inspect([&](auto& handles, auto&, auto&) {
        handle = handles.find(identity->sequenceNumber(), connection);
    });
    return handle;
}

std::vector<std::shared_ptr<EventImpl>> drain(EventQueueImpl& queue)
{
    // Draining takes the events out, so a second call shows only what arrived after the first.
    // Many checks depend on this: the events of one step are drained, then an empty result proves
    // that the next step delivered nothing to this queue.
    std::vector<std::shared_ptr<EventImpl>> events;
    std::shared_ptr<EventImpl> event;
    while (queue.tryNextEvent(&event) == 0) {
        events.push_back(event);
    }
    return events;
}

// The description of the admin "RequestFailure" in `event`.
std::string failureDescription(const EventImpl& event)
{
    const auto message = firstMessage(event);
    return message ? valueAt(message->fieldImpl().get(), {"reason", "description"}) : "<none>";
}

std::string entitlements(const UserHandleImpl& identity)
{
    // Sets follow the order of the enumeration, with " |" between them and a space before each
    // value. Consumed services 200 and 300 with eids 10 and 11 give " 200 300 | | 10 11 | | |":
    // six sets, of which the second and the last three are empty. Reordering the enumeration would
    // shift the expected strings.
    std::ostringstream text;
    for (int which = 0; which < UserHandleImpl::k_NUM_ENTITLEMENT_SETS; ++which) {
        text << (which ? " |" : "");
        const auto set = static_cast<UserHandleImpl::Entitlement>(which);
        for (const int value : identity.entitlements(set)) {
            text << " " << value;
        }
    }
    return text.str();
}

// A rig with connections P0 (and P1 when asked) up and one request of a new
// identity sent with an event queue. Resends are scheduled on a recording
// scheduler over a manual clock that starts at 1000 s.
struct Sent {
    explicit Sent(int serviceId = 99, int numPlatforms = 1, bool compat33x = false,
                  bool sessionGenerated = false)
    : d_rig(numPlatforms, serviceId, 30, false, compat33x)
    {
        // The recording scheduler has to be in the rig before `rebuild()`, and both steps come
        // before the first connection and the first send. The manager that sends the request then
        // schedules its resends on `d_scheduler`, where the tests can count them and fire them by
        // hand.
        d_rig.d_scheduler = d_scheduler;
        d_rig.rebuild();
        for (int platform = 0; platform < numPlatforms; ++platform) {
            d_rig.d_proxy->start(platform);
        }
        // The connections are up before the request is sent, so it goes out within `send`. With
        // two platforms, index 0 of the proxy's sends is the one on P0 and index 1 the one on P1,
        // and the tests address their answers by these positions.
        d_rig.d_manager->connectionUp(k_P0, [] {});
        if (numPlatforms > 1) {
            d_rig.d_manager->connectionUp(k_P1, [] {});
        }
        // The flag is set before the send. It turns the event type of the outcome into 11,
        // whichever road the request takes.
        d_identity->setSessionGenerated(sessionGenerated);
        // EXPECT is used because the ASSERT macros contain a return statement that a constructor
        // cannot have. A failed send is therefore reported, but the test goes on.
        EXPECT_EQ(0, d_rig.send(d_rig.request(), d_identity, CorrelationId(1), d_queue));
    }

    // Declaration order matters here. The scheduler is built with the clock's address, so the
    // clock comes first, and the identity is made by the rig, so it comes after it. Members are
    // destroyed in reverse, which keeps the clock alive until the rig and the scheduler member are
    // gone.
    foundation::ManualSchedulerClock d_clock{foundation::TimeInterval(1000, 0)};
    std::shared_ptr<RecordingTimerScheduler> d_scheduler =
        std::make_shared<RecordingTimerScheduler>(&d_clock);
    ManagerRig d_rig;
    std::shared_ptr<UserHandleImpl> d_identity = d_rig.newIdentity();
    std::shared_ptr<EventQueueImpl> d_queue = std::make_shared<EventQueueImpl>();
};

// Answers a retried request with the same failing answer until the retries
// are exhausted: `answerSend(i)` answers the i-th send (0 the first) and
// `numSent()` counts the sends. The first answer and each of the ten
// resends' answers but the last schedule a resend 10 s out, logged with its
// count, and deliver nothing; the eleventh answer is final.
template <class ANSWER, class COUNT>
void answerUntilFinal(Sent& sent, testing_support::LogRecordingObserver& log,
                      const std::string& reason, ANSWER&& answerSend, COUNT&& numSent)
{
    // With ten retries the loop runs eleven times. Round 0 finds one send, answers it and sees one
    // timer due at 1010 s; round 9 logs "retries: 10" and moves the clock to 1100 s; round 10
    // answers the eleventh send and sees still ten timers. The loop leaves there without draining
    // the queue, so the final failure event is waiting for the caller to examine.
    for (int n = 0; n <= DelayedRetry::k_MAX_RETRIES; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(static_cast<std::size_t>(n) + 1, numSent());
        answerSend(static_cast<std::size_t>(n));
        const auto scheduled = sent.d_scheduler->scheduled();
        if (n == DelayedRetry::k_MAX_RETRIES) {
            EXPECT_EQ(static_cast<std::size_t>(n), scheduled.size());
            break;
        }
        // Each round that still has a retry left must be silent towards the application: no event
        // in the queue and no success or failure function run.
        EXPECT_TRUE(drain(*sent.d_queue).empty());
        EXPECT_TRUE(sent.d_rig.calls().empty());
        // The log is not cleared between rounds, so a count of 1 works only because each line
        // carries its own number. The closing bracket belongs to the pattern: without it "retries:
        // 1" would also match the line with "retries: 10".
        EXPECT_EQ(1, log.countLinesWith("[0/1] --> " + reason + "; scheduled retry (retries: " +
                                        std::to_string(n + 1) + ")"))
            << log.namedText();
        ASSERT_EQ(static_cast<std::size_t>(n) + 1, scheduled.size());
        foundation::TimeInterval due = sent.d_clock.now();
        due.addInterval(10, 0);
        EXPECT_EQ(due, scheduled.back().d_time);
        // Nothing is resent before the timer fires.
        EXPECT_EQ(static_cast<std::size_t>(n) + 1, numSent());
        // The scheduler only records timers, so the test both moves the clock and runs the
        // callback. The clock goes first, because the next resend's due time is measured from it.
        sent.d_clock.advanceTo(due);
        scheduled.back().d_callback();
    }
    // The final line has the count right after the reason, without the words "scheduled retry", so
    // none of the ten earlier lines matches this pattern.
    EXPECT_EQ(1, log.countLinesWith("[0/1] --> " + reason + " (retries: 11)")) << log.namedText();
}

// ---- V2 ----

TEST(AuthorizationManagerResponsesTest, V2PartsInAnyOrderAuthorizeAndStoreTokenAndPrivileges)
{
    // The second payload puts the service's response in front of the token and the privileges. A
    // reader that acted on part 3 as soon as it met it, before reading the parts behind it, would
    // lose the blob and the entitlements checked below.
    const std::string token = part(1, inputs().d_token);
    const std::string privileges = part(2, inputs().d_privileges);
    const std::string user = part(3, inputs().d_success);
    for (const std::string& payload : {token + privileges + user, user + token + privileges}) {
        Sent sent;
        answer(sent.d_rig, 0, RequestResult::FINAL_RESPONSE,
               responseProlog(1228, defaultUserInfo()), payload);

        const auto events = drain(*sent.d_queue);
        ASSERT_EQ(1u, events.size());
        // The cast shows that the application gets a service response event with the decoded
        // answer. The failures raised by the manager itself are checked through the message's
        // "reason" description instead.
        const auto* response = dynamic_cast<const ResponseEventImpl*>(events[0].get());
        ASSERT_NE(nullptr, response);
        EXPECT_EQ(5, response->eventType());
        EXPECT_EQ(CorrelationId(1), response->correlationId());
        const auto message = firstMessage(*response);
        ASSERT_TRUE(message);
        EXPECT_EQ("true", valueAt(message->fieldImpl().get(), {"ok"}));
        EXPECT_EQ(std::vector<std::string>{"success 1"}, sent.d_rig.calls());
        EXPECT_TRUE(sent.d_rig.d_publisher->events().empty());

        const UserHandleImpl& identity = *sent.d_identity;
        EXPECT_TRUE(identity.isAuthorizedOn(k_P0));
        EXPECT_EQ(99, identity.authorizationServiceCode());
        // The stored blob is the token type followed by the token's bytes: 5 as four big-endian
        // bytes, then "tok" as 74 6F 6B. The status, 0 in this fixture, does not become part of
        // it.
        const auto blob = identity.authorizationBlob();
        EXPECT_EQ("00 00 00 05 74 6F 6B",
                  berPayloadTestUtil::spacedHex(std::string(blob.begin(), blob.end())));
        // Consumed services and eids; produceeids are not used.
        EXPECT_EQ(" 200 300 | | 10 11 | | |", entitlements(identity));
        EXPECT_TRUE(identity.hasEntitlements());
        // State 3 is what a handle shows once its connection has fully answered. Further down, 2
        // is seen while a sent request is awaited and 1 while a VC permission answer is awaited.
        EXPECT_EQ(3, handleOn(sent.d_rig, sent.d_identity, k_P0)->d_state);
    }
}

// A token is optional for success and a part that claims too much data is cut at the end of the
// payload. The service's response in part 3 is the piece that cannot be left out, as the test of
// undecodable answers shows.
TEST(AuthorizationManagerResponsesTest, V2ResponsesWithoutTokenPartOrCutShortStillAuthorize)
{
    const std::string user = inputs().d_success;
    const std::string privileges = part(2, inputs().d_privileges);
    struct Case {
        const char* d_name;
        std::string d_payload;
        bool d_token;
    };
    // The last two lengths test the arithmetic of the cut. 0xFFFFFFD8 plus the 40 header bytes is
    // exactly 2^32, so a sum held in 32 bits would be 0 and look as if it fitted. 0xFFFFFFFF plus
    // 40 would wrap to 39. The check must therefore compare the claimed length with what is left,
    // or add in a wider type.
    const Case cases[] = {
        {"no token part", privileges + part(3, user), false},
        // The last part's length passes the end: it is cut there.
        {"long last part", part(1, inputs().d_token) + part(3, user, 1000), true},
        {"length near 2^32", part(1, inputs().d_token) + part(3, user, 0xFFFFFFFFu), true},
        {"length wrapping 32 bits", part(1, inputs().d_token) + part(3, user, 0xFFFFFFD8u), true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.d_name);
        Sent sent;
        answer(sent.d_rig, 0, RequestResult::FINAL_RESPONSE,
               responseProlog(1228, defaultUserInfo()), row.d_payload);
        const auto events = drain(*sent.d_queue);
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(5, events[0]->eventType());
        const auto message = firstMessage(*events[0]);
        ASSERT_TRUE(message);
        EXPECT_EQ("true", valueAt(message->fieldImpl().get(), {"ok"}));
        EXPECT_TRUE(sent.d_identity->isAuthorizedOn(k_P0));
        // Without a token part the blob stays empty although the connection is authorized, so an
        // empty blob must not be read as a sign of failure.
        EXPECT_EQ(row.d_token, !sent.d_identity->authorizationBlob().empty());
        EXPECT_EQ(std::vector<std::string>{"success 1"}, sent.d_rig.calls());
    }
}

// These two failures are final at the first answer: no timer is scheduled, the handle leaves the
// registry, and the request's own queue gets a type 4 event. Undecodable answers and time-outs
// take the other path, with resends, in the next test.
TEST(AuthorizationManagerResponsesTest, V2LocalFailuresReachTheActiveRequestAsRequestFailure)
{
    testing_support::runInChild([] {
        struct Case {
            const char* d_name;
            RequestResult::Type d_result;
            int d_type;
            std::string d_payload;
            std::string d_description;
            std::string d_log;  // a line that must have been logged
        };
        // Both rows carry a payload that would authorize, so it is the result or the message type
        // alone that makes them fail. Type 1058 is a success on the VC road but is not accepted
        // for V2.
        const Case cases[] = {
            {"send failure", RequestResult::SEND_FAILURE, 1228, v2Success(), "",
             "WARN qvlink.session.authorizationmanager.{7} Failed to send request"},
            {"wrong type", RequestResult::FINAL_RESPONSE, 1058, v2Success(),
             "Wrong message type for V2 authorization response",
             "ERROR qvlink.session.authorizationmanager.{7} [0/1] --> Wrong message type for V2 "
             "authorization response { PrologMessageType=1058 }"},
        };
        for (const Case& row : cases) {
            SCOPED_TRACE(row.d_name);
            testing_support::LogCapture capture;
            Sent sent;
            answer(sent.d_rig, 0, row.d_result, responseProlog(row.d_type, defaultUserInfo()),
                   row.d_payload);
            const auto events = drain(*sent.d_queue);
            ASSERT_EQ(1u, events.size());
            EXPECT_EQ(4, events[0]->eventType());
            EXPECT_EQ(row.d_description, failureDescription(*events[0]));
            EXPECT_EQ(CorrelationId(1), firstMessage(*events[0])->correlationId());
            EXPECT_EQ(1, capture.observer().countLinesWith(row.d_log))
                << capture.observer().namedText();
            EXPECT_EQ(std::vector<std::string>{"failure 1"}, sent.d_rig.calls());
            EXPECT_FALSE(sent.d_identity->isAuthorizedOn(k_P0));
            EXPECT_TRUE(sent.d_scheduler->scheduled().empty());
            sent.d_rig.d_manager->inspect(
                [&](auto& handles, auto&, auto&) { EXPECT_EQ(0u, handles.numHandles()); });
        }
    });
}

// Failures that another attempt might cure are retried on the same connection and reach the
// application after the eleventh answer. The delivered description is the same text as the logged
// reason, without the retry count.
TEST(AuthorizationManagerResponsesTest, V2UndecodableAnswersAndTimeOutsAreResentThenFail)
{
    testing_support::runInChild([] {
        const std::string user = part(3, inputs().d_success);
        struct Case {
            const char* d_name;
            RequestResult::Type d_result;
            std::string d_payload;
            std::string d_reason;
            std::string d_log;  // logged once for the first answer
        };
        const std::string undecodable = "authorization failed: Failed to decode V2 auth response";
        // The malformed data are given with an explicit length because a string made from a
        // literal alone would stop at the first zero byte. An unreadable token or privilege part
        // spoils the whole answer even though a good part 3 follows, while leaving those parts out
        // does not.
        const Case cases[] = {
            {"no user response", RequestResult::FINAL_RESPONSE,
             part(1, inputs().d_token) + part(2, inputs().d_privileges), undecodable, ""},
            {"no part", RequestResult::FINAL_RESPONSE, "", undecodable, ""},
            {"bad token data", RequestResult::FINAL_RESPONSE,
             part(1, std::string("\x04\x01\x00", 3)) + user, undecodable,
             "ERROR qvlink.session.authorizationmanager.{7} Failed to decode auth token data."},
            {"bad privilege data", RequestResult::FINAL_RESPONSE,
             part(2, std::string("\x30\x03\x80\x05\x01", 5)) + user, undecodable,
             "ERROR qvlink.session.authorizationmanager.{7} Failed to decode privilege data."},
            {"time-out", RequestResult::TIMEOUT, "",
             "authorization failed: ERROR_COMM (timeout?)", ""},
        };
        for (const Case& row : cases) {
            SCOPED_TRACE(row.d_name);
            testing_support::LogCapture capture;
            Sent sent;
            auto& proxy = *sent.d_rig.d_proxy;
            answerUntilFinal(
                sent, capture.observer(), row.d_reason,
                [&](std::size_t index) {
                    answer(sent.d_rig, index, row.d_result,
                           responseProlog(1228, defaultUserInfo()), row.d_payload);
                    // The decoding error is logged again for each resend's answer, so the exact
                    // count of 1 holds only after the first one.
                    if (index == 0 && !row.d_log.empty()) {
                        EXPECT_EQ(1, capture.observer().countLinesWith(row.d_log))
                            << capture.observer().namedText();
                    }
                },
                [&] { return proxy.numSent(); });
            // Every resend is the same request on the same connection.
            for (std::size_t i = 1; i < proxy.numSent(); ++i) {
                // A resend must carry the same bytes on the same connection. The loop starts at 1
                // because send 0 is what the others are compared with.
                EXPECT_EQ(1227, proxy.sentAt(i).d_prolog.messageType());
                EXPECT_EQ(k_P0, proxy.sentAt(i).d_context);
                EXPECT_EQ(testing_support::blobBytes(proxy.sentAt(0).d_payload),
                          testing_support::blobBytes(proxy.sentAt(i).d_payload));
            }

            const auto events = drain(*sent.d_queue);
            ASSERT_EQ(1u, events.size());
            EXPECT_EQ(4, events[0]->eventType());
            EXPECT_EQ(row.d_reason, failureDescription(*events[0]));
            EXPECT_EQ(CorrelationId(1), firstMessage(*events[0])->correlationId());
            EXPECT_EQ(std::vector<std::string>{"failure 1"}, sent.d_rig.calls());
            EXPECT_FALSE(sent.d_identity->isAuthorizedOn(k_P0));
            sent.d_rig.d_manager->inspect(
                [&](auto& handles, auto&, auto&) { EXPECT_EQ(0u, handles.numHandles()); });
        }
    });
}

// The success on P0 leaves the request waiting for P1, and P1 disappears while that success is
// still being processed. The request must then complete from P0's answer: one event and one
// success call, neither lost nor doubled. It is sent before any connection is up, so each
// connection's completion waits for the request's answer there.
TEST(AuthorizationManagerResponsesTest, AConnectionLostWhileTheFirstSuccessCompletesCompletesTheRequest)
{
    ManagerRig rig(2);
    rig.d_proxy->start(0);
    rig.d_proxy->start(1);
    const auto identity = rig.newIdentity();
    const auto queue = std::make_shared<EventQueueImpl>();
    ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(1), queue));
    // P1 goes down while P0's failover completes, which runs without the
    // mutex once P0 has answered.
    int completed = 0;
    // This completion calls back into the manager on the same thread, so it would lock up if the
    // manager ran it while holding a mutex that cannot be taken twice. It also changes the set of
    // awaited connections in the middle of the answer's processing, so what was known before the
    // call may be stale after it.
    rig.d_manager->connectionUp(k_P0, [&] {
        ++completed;
        rig.d_manager->connectionDown(k_P1);
    });
    rig.d_manager->connectionUp(k_P1, [] {});
    ASSERT_EQ(2u, rig.d_proxy->numSent());
    ASSERT_EQ(k_P0, rig.d_proxy->sentAt(0).d_context);

    answer(rig, 0, RequestResult::FINAL_RESPONSE, responseProlog(1228, defaultUserInfo()),
           v2Success());
    EXPECT_EQ(1, completed);
    const auto events = drain(*queue);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(5, events[0]->eventType());
    EXPECT_EQ(std::vector<std::string>{"success 1"}, rig.calls());
    rig.d_manager->inspect([&](auto&, auto& requests, auto&) {
        const auto record = requests.findByIdentity(identity.get());
        ASSERT_TRUE(record);
        // The active request must have reached the authorized state too; an event alone would not
        // show that a later request can be answered from this success.
        EXPECT_EQ(AuthorizationManager_Request::e_AUTHORIZED, record->activeRequest()->d_state);
    });
}

// Request 1 authorizes its identity on P0 and P1 and request 2 is answered
// from that success. Request 1 is withdrawn while request 2 stays; its
// handle on P0 goes out again when P0 reconnects and fails locally. The
// failure withdraws the identity on P1 as well (NODE_STATUS), so nothing
// grants request 2 any more: it is revoked as every request of an identity
// answered with success is, and its failure function runs.
TEST(AuthorizationManagerResponsesTest, ALocalFailureOfAWithdrawnRequestRevokesTheOthers)
{
    // With two platforms, sends 0 and 1 are the original requests on P0 and P1. The resend after
    // the reconnect is send 2, and the withdrawal on P1 is send 3.
    Sent sent(99, 2);
    ManagerRig& rig = sent.d_rig;
    answer(rig, 0, RequestResult::FINAL_RESPONSE, responseProlog(1228, defaultUserInfo()),
           v2Success());
    answer(rig, 1, RequestResult::FINAL_RESPONSE, responseProlog(1228, defaultUserInfo()),
           v2Success());
    ASSERT_EQ(0, rig.send(rig.request(), sent.d_identity, CorrelationId(2), sent.d_queue));
    // One event belongs to request 1 after both connections answered, the other to request 2,
    // which is answered from that success at once. Draining them here leaves the queue empty for
    // the later check that the revocation does not go there.
    ASSERT_EQ(2u, drain(*sent.d_queue).size());
    rig.d_manager->cancel(CorrelationId(1));
    // Withdrawing request 1 does not end the authorization, because request 2 still depends on it.
    ASSERT_TRUE(sent.d_identity->isAuthorizedOn(k_P1));

    rig.d_manager->connectionDown(k_P0);
    rig.d_manager->connectionUp(k_P0, [] {});
    ASSERT_EQ(3u, rig.d_proxy->numSent());
    ASSERT_EQ(k_P0, rig.d_proxy->sentAt(2).d_context);
    // The handle is looked up before the failing answer, since the failure takes it out of the
    // registry and its request id is needed for the expected reason.
    const HandlePtr handle = handleOn(rig, sent.d_identity, k_P0);
    ASSERT_TRUE(handle);
    std::ostringstream reason;
    reason << "Authorization request " << handle->d_requestId << " failed for connection [0/1]";
    answer(rig, 2, RequestResult::SEND_FAILURE, responseProlog(1228, ""), "");

    ASSERT_EQ(4u, rig.d_proxy->numSent());
    EXPECT_EQ(1236, rig.d_proxy->sentAt(3).d_prolog.messageType());
    EXPECT_EQ(k_P1, rig.d_proxy->sentAt(3).d_context);
    EXPECT_FALSE(sent.d_identity->isAuthorizedOn(k_P0));
    EXPECT_FALSE(sent.d_identity->isAuthorizedOn(k_P1));

    // Request 2 was sent with a queue, yet its revocation goes to the publisher as type 11. Once a
    // request has been answered with success, its queue receives nothing about a later loss.
    EXPECT_TRUE(drain(*sent.d_queue).empty());
    const auto published = rig.d_publisher->events();
    ASSERT_EQ(1u, published.size());
    EXPECT_EQ(11, published[0]->eventType());
    const auto message = firstMessage(*published[0]);
    ASSERT_TRUE(message);
    EXPECT_EQ(CorrelationId(2), message->correlationId());
    const FieldImpl* root = message->fieldImpl().get();
    EXPECT_EQ("-1", valueAt(root, {"reason", "code"}));
    EXPECT_EQ("NO_AUTH", valueAt(root, {"reason", "category"}));
    EXPECT_EQ(reason.str(), valueAt(root, {"reason", "message"}));
    // There is no "failure 1": request 1 was withdrawn after its success, so its failure function
    // is not run, neither by the cancel nor by the later failure.
    EXPECT_EQ((std::vector<std::string>{"success 1", "success 2", "failure 2"}), rig.calls());
    rig.d_manager->inspect([&](auto& handles, auto& requests, auto&) {
        EXPECT_EQ(0u, handles.numHandles());
        const auto record = requests.findByIdentity(sent.d_identity.get());
        ASSERT_TRUE(record);
        EXPECT_TRUE(record->d_requests.empty());
    });
}

// A refusal by the service is handed over as the service's own decoded response, type 5, and not
// as a type 4 failure made by the manager. It is also final: request 2, which waited behind
// request 1, goes out at once as the second send.
TEST(AuthorizationManagerResponsesTest, AV2RefusalDeliversTheServersResponseAndStartsTheNext)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Sent sent;
        ASSERT_EQ(0, sent.d_rig.send(sent.d_rig.request(), sent.d_identity, CorrelationId(2)));
        answer(sent.d_rig, 0, RequestResult::FINAL_RESPONSE,
               responseProlog(1228, defaultUserInfo()),
               part(3, inputs().d_failure) + part(1, inputs().d_refusedToken));

        const auto events = drain(*sent.d_queue);
        ASSERT_EQ(1u, events.size());
        const auto* response = dynamic_cast<const ResponseEventImpl*>(events[0].get());
        ASSERT_NE(nullptr, response);
        EXPECT_EQ(5, response->eventType());
        const auto message = firstMessage(*response);
        ASSERT_TRUE(message);
        EXPECT_EQ(CorrelationId(1), message->correlationId());
        EXPECT_EQ("no", valueAt(message->fieldImpl().get(),
                                {"reason", "message"}));
        // The text "no" comes from member 4 of the refusal's reason in the `d_failure` fixture,
        // which shows that part 3 was decoded by the service's schema.
        EXPECT_EQ(1, capture.observer().countLinesWith("Authorization request failed {"));
        EXPECT_FALSE(sent.d_identity->isAuthorizedOn(k_P0));
        EXPECT_EQ(std::vector<std::string>{"failure 1"}, sent.d_rig.calls());
        // The queued request went out.
        ASSERT_EQ(2u, sent.d_rig.d_proxy->numSent());
        EXPECT_EQ(1227, sent.d_rig.d_proxy->sentAt(1).d_prolog.messageType());
    });
}

// A response counts only if its handle is still registered, is in the sent state and carries the
// expected context id. Each block breaks one of these conditions and expects its own log line and
// no effect on the identity or the application.
TEST(AuthorizationManagerResponsesTest, ResponsesForAnotherSendChangeNothing)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        // Another context id: ignored, and the right one is still read.
        {
            Sent sent;
            const unsigned int contextId = sent.d_rig.d_proxy->sentAt(0).d_requestId;
            answer(sent.d_rig, 0, RequestResult::FINAL_RESPONSE,
                   responseProlog(1228, defaultUserInfo()), v2Success(), contextId + 100);
            std::ostringstream expected;
            expected << "WARN qvlink.session.authorizationmanager.{7} Authorization response ID "
                        "did not match expected ID { ContextId="
                     << contextId << " ContextId=" << contextId + 100 << " }";
            EXPECT_EQ(1, capture.observer().countLinesWith(expected.str()))
                << capture.observer().namedText();
            EXPECT_TRUE(drain(*sent.d_queue).empty());
            EXPECT_FALSE(sent.d_identity->isAuthorizedOn(k_P0));
            // The handle is still sent after the stray response, so the right answer that follows
            // is accepted. A mismatch must not use up the one answer being awaited.
            EXPECT_EQ(2, handleOn(sent.d_rig, sent.d_identity, k_P0)->d_state);

            answer(sent.d_rig, 0, RequestResult::FINAL_RESPONSE,
                   responseProlog(1228, defaultUserInfo()), v2Success());
            EXPECT_EQ(1u, drain(*sent.d_queue).size());
            EXPECT_TRUE(sent.d_identity->isAuthorizedOn(k_P0));

            // The request failed meanwhile: the handle left the registry
            // (it is still held here, as a delivery in progress holds it).
            const HandlePtr removed = handleOn(sent.d_rig, sent.d_identity, k_P0);
            // `failHandle` is called directly and therefore inside `underMutex`. The response
            // function captured earlier still exists afterwards, which sets up an answer that
            // arrives for a handle no longer in the registry.
            sent.d_rig.d_manager->underMutex([&] {
                sent.d_rig.d_manager->failHandle(removed, true, "gone", foundation::Blob(),
                                                 std::nullopt, std::nullopt);
            });
            // The log is cleared so that the count below covers only the late answer.
            capture.observer().clear();
            answer(sent.d_rig, 0, RequestResult::FINAL_RESPONSE,
                   responseProlog(1228, defaultUserInfo()), v2Success());
            EXPECT_EQ(1, capture.observer().countLinesWith(
                             "INFO qvlink.session.authorizationmanager.{7} [0/1] --> response on "
                             "non-existing authorization"))
                << capture.observer().namedText();
            EXPECT_FALSE(sent.d_identity->isAuthorizedOn(k_P0));
        }
        // A handle waiting again (its connection went down) expects nothing.
        {
            Sent sent;
            // The id in the late answer is the handle's own, so this case cannot be caught by
            // comparing ids. It is the handle's state, back to waiting after the connection went
            // down, that makes the manager drop the response.
            const unsigned int contextId = sent.d_rig.d_proxy->sentAt(0).d_requestId;
            sent.d_rig.d_manager->connectionDown(k_P0);
            capture.observer().clear();
            answer(sent.d_rig, 0, RequestResult::FINAL_RESPONSE,
                   responseProlog(1228, defaultUserInfo()), v2Success());
            EXPECT_EQ(1, capture.observer().countLinesWith(
                             "WARN qvlink.session.authorizationmanager.{7} Authorization response "
                             "was not expected for this request ID { ContextId=" +
                             std::to_string(contextId) + " }"))
                << capture.observer().namedText();
            EXPECT_TRUE(drain(*sent.d_queue).empty());
            EXPECT_TRUE(sent.d_rig.calls().empty());
            EXPECT_FALSE(sent.d_identity->isAuthorizedOn(k_P0));
        }
    });
}

TEST(AuthorizationManagerResponsesTest, WithoutUserInfoTheRequestCompletesUnauthorizedThere)
{
    // Completion of the request and authorization of the identity are separate results. Without
    // the user info option the application still hears a success, but the identity is not marked
    // as authorized on that connection, so a success event alone does not prove `isAuthorizedOn`.
    Sent sent;
    answer(sent.d_rig, 0, RequestResult::FINAL_RESPONSE, responseProlog(1228, ""), v2Success());
    EXPECT_EQ(1u, drain(*sent.d_queue).size());
    EXPECT_EQ(std::vector<std::string>{"success 1"}, sent.d_rig.calls());
    EXPECT_FALSE(sent.d_identity->isAuthorizedOn(k_P0));
    EXPECT_FALSE(sent.d_identity->isAuthorized());
}

// ---- completion over two connections ----

// Answers the identity's request on connection `index` with success: a
// 1228 for V2; for VC a 1058, then the permission response.
void succeedOn(Sent& sent, std::size_t index, bool vc)
{
    // `index` selects the send on the platform proxy. In the VC case the payload is the bare
    // response without the V2 part headers.
    if (!vc) {
        answer(sent.d_rig, index, RequestResult::FINAL_RESPONSE,
               responseProlog(1228, defaultUserInfo()), v2Success());
        return;
    }
    answer(sent.d_rig, index, RequestResult::FINAL_RESPONSE,
           responseProlog(1058, defaultUserInfo()), inputs().d_success);
    // Each VC success asks for permissions anew, so the newest provider entry belongs to the
    // answer just given. Had none been sent, the subtraction would wrap to the largest size_t and
    // the bound check in `answerPermission` would report it.
    answerPermission(sent.d_rig, sent.d_rig.d_requestProvider->sent().size() - 1,
                     RequestResult::FINAL_RESPONSE, permissionResponse("Seq((3, List(1)))"));
}

// The application hears nothing until the last awaited connection has answered; then request 1
// gets the event in its queue and request 2, sent without a queue, through the publisher. The
// event type follows from road and mode: 5 for V2, 6 for VC, 5 again for VC with compat33x, and 11
// for a session-generated identity on either road.
TEST(AuthorizationManagerResponsesTest, TheLastConnectionPublishesOnceToEveryRequestWithItsType)
{
    struct Case {
        const char* d_name;
        bool d_vc;
        bool d_compat33x;
        bool d_sessionGenerated;
        int d_eventType;
    };
    const Case cases[] = {
        {"V2", false, false, false, 5},
        {"VC", true, false, false, 6},
        {"VC compat33x", true, true, false, 5},
        {"V2 authorized identity", false, false, true, 11},
        {"VC authorized identity", true, true, true, 11},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.d_name);
        Sent sent(row.d_vc ? k_VC_SERVICE_ID : 99, 2, row.d_compat33x, row.d_sessionGenerated);
        ASSERT_EQ(0, sent.d_rig.send(sent.d_rig.request(), sent.d_identity, CorrelationId(2)));
        // Two sends for two connections: request 2 adds none, because it waits for the outcome of
        // request 1.
        ASSERT_EQ(2u, sent.d_rig.d_proxy->numSent());

        succeedOn(sent, 0, row.d_vc);
        EXPECT_TRUE(drain(*sent.d_queue).empty());
        EXPECT_TRUE(sent.d_rig.d_publisher->events().empty());
        EXPECT_TRUE(sent.d_rig.calls().empty());
        // After the first answer the success is cached together with its event type, and the map
        // tells which connections are still awaited: false for P0, which has answered, and true
        // for P1. The request is published when no true entry remains.
        sent.d_rig.d_manager->inspect([&](auto&, auto& registry, auto&) {
            const auto record = registry.findByIdentity(sent.d_identity.get());
            ASSERT_TRUE(record->d_cachedSuccess);
            EXPECT_EQ(row.d_eventType, record->d_cachedSuccess->d_eventType);
            EXPECT_EQ((std::map<ConnectionContext, bool>{{k_P0, false}, {k_P1, true}}),
                      record->d_pendingConnections);
        });

        succeedOn(sent, 1, row.d_vc);
        const auto events = drain(*sent.d_queue);
        ASSERT_EQ(1u, events.size());
        ASSERT_EQ(1u, sent.d_rig.d_publisher->events().size());
        // Pairing each event with its request number lets one loop check both delivery roads, and
        // shows that request 1's event is in the queue and request 2's at the publisher.
        for (const auto& [event, id] : {std::make_pair(events[0], 1),
                                        std::make_pair(sent.d_rig.d_publisher->events()[0], 2)}) {
            const auto* response = dynamic_cast<const ResponseEventImpl*>(event.get());
            ASSERT_NE(nullptr, response);
            EXPECT_EQ(row.d_eventType, response->eventType());
            EXPECT_EQ(CorrelationId(static_cast<std::uint64_t>(id)), response->correlationId());
            const auto message = firstMessage(*response);
            ASSERT_TRUE(message);
            EXPECT_EQ("true", valueAt(message->fieldImpl().get(), {"ok"}));
        }
        EXPECT_EQ((std::vector<std::string>{"success 1", "success 2"}), sent.d_rig.calls());
        EXPECT_TRUE(sent.d_identity->isAuthorizedOn(k_P0));
        EXPECT_TRUE(sent.d_identity->isAuthorizedOn(k_P1));

        // A further success on a connection only updates the identity.
        succeedOn(sent, 0, row.d_vc);
        EXPECT_TRUE(drain(*sent.d_queue).empty());
        EXPECT_EQ(1u, sent.d_rig.d_publisher->events().size());
        EXPECT_EQ(2u, sent.d_rig.calls().size());
    }
}

// The same answers that would give a type 4 or 5 event before success now revoke. Requests 1 and 2
// each get a type 11 event from the publisher with category NO_AUTH, in the order they were made,
// and then their failure functions run.
TEST(AuthorizationManagerResponsesTest, AV2FailureAfterSuccessRevokesEveryRequestViaThePublisher)
{
    struct Case {
        const char* d_name;
        RequestResult::Type d_result;
        std::string d_payload;
        const char* d_code;
    };
    // The code in the revocation comes from the refusal when the service sent one, and is -1 when
    // the failure is local and there is no code to pass on.
    const Case cases[] = {
        {"refusal", RequestResult::FINAL_RESPONSE,
         part(1, inputs().d_refusedToken) + part(3, inputs().d_failure), "7"},
        {"local failure", RequestResult::SEND_FAILURE, "", "-1"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.d_name);
        Sent sent;
        succeedOn(sent, 0, false);
        ASSERT_EQ(1u, drain(*sent.d_queue).size());
        ASSERT_EQ(0, sent.d_rig.send(sent.d_rig.request(), sent.d_identity, CorrelationId(2),
                                     sent.d_queue));  // answered at once
        ASSERT_EQ(1u, drain(*sent.d_queue).size());
        std::ostringstream reason;
        // The request id has to be read now, while the handle is still registered, because the
        // reason text names it.
        const HandlePtr handle = handleOn(sent.d_rig, sent.d_identity, k_P0);
        reason << "Authorization request " << handle->d_requestId << " failed for connection [0/1]";

        answer(sent.d_rig, 0, row.d_result, responseProlog(1228, defaultUserInfo()),
               row.d_payload);
        EXPECT_TRUE(drain(*sent.d_queue).empty());  // not the request's queue
        const auto published = sent.d_rig.d_publisher->events();
        ASSERT_EQ(2u, published.size());
        for (std::size_t i = 0; i < published.size(); ++i) {
            EXPECT_EQ(11, published[i]->eventType());
            const auto message = firstMessage(*published[i]);
            ASSERT_TRUE(message);
            EXPECT_EQ(CorrelationId(i + 1), message->correlationId());
            const FieldImpl* root = message->fieldImpl().get();
            EXPECT_EQ(row.d_code, valueAt(root, {"reason", "code"}));
            EXPECT_EQ("AuthorizationManager", valueAt(root, {"reason", "source"}));
            EXPECT_EQ("NO_AUTH", valueAt(root, {"reason", "category"}));
            EXPECT_EQ("N/A", valueAt(root, {"reason", "subcategory"}));
            EXPECT_EQ(reason.str(), valueAt(root, {"reason", "message"}));
        }
        EXPECT_EQ((std::vector<std::string>{"success 1", "success 2", "failure 1", "failure 2"}),
                  sent.d_rig.calls());
        EXPECT_FALSE(sent.d_identity->isAuthorizedOn(k_P0));
        EXPECT_EQ(1u, sent.d_rig.d_proxy->numSent());  // nothing started after it
    }
}

// ---- VC ----

TEST(AuthorizationManagerResponsesTest, AVcSuccessDeliversNothingAndAsksForThePermissions)
{
    struct Case {
        const char* d_name;
        std::string d_userInfo;
        std::string d_request;  // the permission request's BER
    };
    // The names in the user info decide which members are written: a name that is not present is
    // left out instead of being written empty. The binary user info is built with an explicit
    // length because its first byte is zero, and it leads to a request without names.
    const Case cases[] = {
        // UserName "jdoe" [1], AppName "app" [2].
        {"user and application", userInfoText("U=12,A=3,NU=jdoe,NA=app"),
         "30 80 A0 80 A0 80 81 04 6A 64 6F 65 82 03 61 70 70 00 00 00 00 00 00"},
        {"application only", userInfoText("A=3,NA=app"),
         "30 80 A0 80 A0 80 82 03 61 70 70 00 00 00 00 00 00"},
        // The binary form names nobody.
        {"binary", std::string("\x00\x00\x00\x03\x00\x00\x00\x0C", 8),
         "30 80 A0 80 A0 80 00 00 00 00 00 00"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.d_name);
        Sent sent(k_VC_SERVICE_ID);
        api::MessageProlog prolog = responseProlog(1058, row.d_userInfo);
        prolog.setServiceCode(k_VC_SERVICE_ID);
        answer(sent.d_rig, 0, RequestResult::FINAL_RESPONSE, prolog, inputs().d_success);

        // The identity is already authorized on the connection at this point, but the application
        // is told nothing until the permissions have arrived. State 1 marks this stage between the
        // success and the permission answer.
        EXPECT_TRUE(drain(*sent.d_queue).empty());
        EXPECT_TRUE(sent.d_rig.d_publisher->events().empty());
        EXPECT_TRUE(sent.d_rig.calls().empty());
        EXPECT_TRUE(sent.d_identity->isAuthorizedOn(k_P0));
        EXPECT_EQ(k_VC_SERVICE_ID, sent.d_identity->authorizationServiceCode());
        const HandlePtr handle = handleOn(sent.d_rig, sent.d_identity, k_P0);
        EXPECT_EQ(1, handle->d_state);
        // The permission request has a retry strategy of its own; the next test fires its timer
        // directly.
        EXPECT_NE(nullptr, handle->d_retryStrategy);

        const auto requests = sent.d_rig.d_requestProvider->sent();
        ASSERT_EQ(1u, requests.size());
        const auto& request = requests[0];
        EXPECT_EQ(1214, request.d_prolog.messageType());
        EXPECT_EQ(14871u, request.d_prolog.serviceCode());
        EXPECT_EQ(2, request.d_prolog.payloadEncoding());
        // The prolog states the payload's size, so it has to be set from the finished encoding and
        // kept in step with it.
        EXPECT_EQ(request.d_payload.size(), request.d_prolog.payloadNumBytes());
        EXPECT_EQ(k_P0, request.d_context);
        EXPECT_EQ(sent.d_identity, request.d_identity);
        // The provider is told not to repeat this request on a failover. When the connection
        // returns, the manager sends the authorization itself again, as the last test shows.
        EXPECT_FALSE(request.d_retryOnFailover);
        EXPECT_EQ(row.d_request, berPayloadTestUtil::spacedHex(request.d_payload));
        const std::string parsed = berPayloadTestUtil::expectAsn1Parses(row.d_request);
        // Comparing with a std::string compares the characters; two const char pointers would be
        // compared by address.
        if (row.d_name == std::string("user and application")) {
            EXPECT_NE(std::string::npos, parsed.find("cont [ 1 ]")) << parsed;
            EXPECT_NE(std::string::npos, parsed.find("cont [ 2 ]")) << parsed;
        }
    }
}

TEST(AuthorizationManagerResponsesTest, ThePermissionRequestIsResentUnderANewCorrelationId)
{
    Sent sent(k_VC_SERVICE_ID);
    answer(sent.d_rig, 0, RequestResult::FINAL_RESPONSE, responseProlog(1058, defaultUserInfo()),
           inputs().d_success);
    const HandlePtr handle = handleOn(sent.d_rig, sent.d_identity, k_P0);
    // The timer function is called directly instead of through the scheduler, so the resend
    // happens without a failing answer before it.
    auto* delayed = dynamic_cast<DelayedRetry*>(handle->d_retryStrategy.get());
    ASSERT_NE(nullptr, delayed);
    delayed->onTimer();
    const auto requests = sent.d_rig.d_requestProvider->sent();
    ASSERT_EQ(2u, requests.size());
    // Each send needs a new correlation id although payload, type and connection are the same. The
    // second answer is then accepted under the new id and completes the authorization.
    EXPECT_FALSE(requests[0].d_correlationId == requests[1].d_correlationId);
    EXPECT_EQ(requests[0].d_payload, requests[1].d_payload);
    EXPECT_EQ(1214, requests[1].d_prolog.messageType());
    EXPECT_EQ(14871u, requests[1].d_prolog.serviceCode());
    EXPECT_EQ(k_P0, requests[1].d_context);
    EXPECT_EQ(sent.d_identity, requests[1].d_identity);

    // The answer to the resent request completes the authorization.
    answerPermission(sent.d_rig, 1, RequestResult::FINAL_RESPONSE,
                     permissionResponse("Seq((3, List(1)))"));
    EXPECT_EQ(1u, drain(*sent.d_queue).size());
    EXPECT_EQ(std::vector<std::string>{"success 1"}, sent.d_rig.calls());
}

// On the VC road the message type decides: 1058 is a success, 1228 a refusal, and another type is
// logged without being treated as an answer.
TEST(AuthorizationManagerResponsesTest, VcRefusalsAndUnknownAnswers)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        // A 1228 refuses: the application sees the server's answer.
        {
            Sent sent(k_VC_SERVICE_ID);
            answer(sent.d_rig, 0, RequestResult::FINAL_RESPONSE,
                   responseProlog(1228, defaultUserInfo()), inputs().d_failure);
            const auto events = drain(*sent.d_queue);
            ASSERT_EQ(1u, events.size());
            // The refusal arrives as type 5, although a success for this service without compat33x
            // would be type 6. No permission request may follow it.
            EXPECT_EQ(5, events[0]->eventType());
            const auto message = firstMessage(*events[0]);
            ASSERT_TRUE(message);
            EXPECT_EQ("DENIED", valueAt(message->fieldImpl().get(),
                                        {"reason", "category"}));
            EXPECT_EQ(std::vector<std::string>{"failure 1"}, sent.d_rig.calls());
            EXPECT_TRUE(sent.d_rig.d_requestProvider->sent().empty());
            EXPECT_EQ(1, capture.observer().countLinesWith("Authorization request failed {"));
        }
        // Another type: left sent, nothing delivered, no retry left.
        {
            Sent sent(k_VC_SERVICE_ID);
            answer(sent.d_rig, 0, RequestResult::FINAL_RESPONSE,
                   responseProlog(1236, defaultUserInfo()), inputs().d_success);
            EXPECT_EQ(1, capture.observer().countLinesWith(
                             "Message of unknown type received { PrologMessageType=1236"))
                << capture.observer().namedText();
            EXPECT_TRUE(drain(*sent.d_queue).empty());
            EXPECT_TRUE(sent.d_rig.calls().empty());
            const HandlePtr handle = handleOn(sent.d_rig, sent.d_identity, k_P0);
            // The request stays as it was sent: the unknown type does not fail it, but the retry
            // strategy is gone, so no timer will send it again.
            EXPECT_EQ(2, handle->d_state);
            EXPECT_EQ(nullptr, handle->d_retryStrategy);
            EXPECT_FALSE(sent.d_identity->isAuthorizedOn(k_P0));
        }
    });
}

// The answer has two layouts. With service infos, member 9 supplies services and catalogs; without
// them, members 7 and 8 supply the services and the catalog sets stay empty. In both, member 3
// gives the consumed eids and member 4 the published ones.
TEST(AuthorizationManagerResponsesTest, PermissionDataBecomeTheIdentitysEntitlements)
{
    testing_support::runInChild([] {
        struct Case {
            const char* d_name;
            std::string d_payload;
            int d_encoding;
            std::string d_entitlements;  // consumed services, catalogs, eids | published ...
            std::string d_log;
        };
        // Service infos: (catalog, code, consume, publish); only the first
        // UserPermissions counts.
        const std::string withInfos =
            "Seq((3, List(1, 2)), (4, List(3)), (7, List(999)), (9, List("
            "Seq((0, 100), (2, 200), (3, True), (4, False)), "
            "Seq((0, 101), (2, 201), (3, True), (4, True)), "
            "Seq((0, 102), (2, 202), (3, False), (4, True))))), "
            "Seq((3, List(50)), (7, List(60)))";
        const std::string withoutInfos =
            "Seq((0, 'svc'), (3, List(1)), (4, List(2)), (7, List(7, 8)), (8, List(9)))";
        // In the first row the infos (100, 200), (101, 201) and (102, 202) may be consumed, both,
        // and published. That gives consumed services 200 201 with catalogs 100 101, and published
        // services 201 202 with catalogs 101 102. The 999 in member 7 is ignored because infos are
        // present, and 50 and 60 because they stand in the second record. The XML row repeats the
        // BER data without infos and must give the same sets.
        const Case cases[] = {
            {"service infos", permissionResponse(withInfos), 2,
             " 200 201 | 100 101 | 1 2 | 201 202 | 101 102 | 3",
             "DEBUG qvlink.session.authorizationmanager.{7} Catalog IDs present in "
             "permissionresponse. "},
            {"no service infos", permissionResponse(withoutInfos), 2, " 7 8 | | 1 | 9 | | 2",
             "DEBUG qvlink.session.authorizationmanager.{7} No catalog IDs in permission "
             "response. Original protocol assumed."},
            {"no service infos in XML",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Response><PermissionResponse>"
             "<Permissions><ServiceName>svc</ServiceName><ConsumeEids>1</ConsumeEids>"
             "<PublishEids>2</PublishEids><ConsumeServices>7</ConsumeServices>"
             "<ConsumeServices>8</ConsumeServices><PublishServices>9</PublishServices>"
             "</Permissions></PermissionResponse></Response>",
             1, " 7 8 | | 1 | 9 | | 2", "No catalog IDs in permission response."},
            {"no permissions", ber("Choice(0, Seq())"), 2, " | | | | |",
             "WARN qvlink.session.authorizationmanager.{7} Empty permission response {"},
        };
        for (const Case& row : cases) {
            SCOPED_TRACE(row.d_name);
            testing_support::LogCapture capture;
            Sent sent(k_VC_SERVICE_ID);
            answer(sent.d_rig, 0, RequestResult::FINAL_RESPONSE,
                   responseProlog(1058, defaultUserInfo()), inputs().d_success);
            answerPermission(sent.d_rig, 0, RequestResult::FINAL_RESPONSE, row.d_payload,
                             row.d_encoding);
            EXPECT_EQ(row.d_entitlements, entitlements(*sent.d_identity));
            // This holds for the response without permissions too: having received entitlements is
            // not the same as being entitled to something. That response also completes the
            // request with success.
            EXPECT_TRUE(sent.d_identity->hasEntitlements());
            EXPECT_EQ(1, capture.observer().countLinesWith(row.d_log))
                << capture.observer().namedText();
            const auto events = drain(*sent.d_queue);
            ASSERT_EQ(1u, events.size());
            EXPECT_EQ(6, events[0]->eventType());
            EXPECT_EQ(std::vector<std::string>{"success 1"}, sent.d_rig.calls());
            EXPECT_EQ(3, handleOn(sent.d_rig, sent.d_identity, k_P0)->d_state);
            EXPECT_TRUE(sent.d_identity->isAuthorizedOn(k_P0));
        }
    });
}

// An error the server reports reaches the application as a type 5 response with the server's own
// fields. A selection the manager does not know becomes a type 4 failure with the manager's text.
// Neither is resent.
TEST(AuthorizationManagerResponsesTest, PermissionFailuresFailTheRequest)
{
    testing_support::runInChild([] {
        struct Case {
            const char* d_name;
            std::string d_payload;
            int d_eventType;
            std::string d_log;
        };
        const Case cases[] = {
            {"error info",
             ber("Choice(2, Seq((0, 42), (1, 'no perms'), (2, 'CAT'), (3, 'SUB'), (4, 'SRC')))"),
             5, "Permission request failed: "},
            {"another selection", ber("Choice(1, Seq())"), 4,
             "ERROR qvlink.session.authorizationmanager.{7} Wrong permission response! selection "
             "= 1"},
        };
        for (const Case& row : cases) {
            SCOPED_TRACE(row.d_name);
            testing_support::LogCapture capture;
            Sent sent(k_VC_SERVICE_ID);
            answer(sent.d_rig, 0, RequestResult::FINAL_RESPONSE,
                   responseProlog(1058, defaultUserInfo()), inputs().d_success);
            answerPermission(sent.d_rig, 0, RequestResult::FINAL_RESPONSE, row.d_payload);
            EXPECT_EQ(1, capture.observer().countLinesWith(row.d_log))
                << capture.observer().namedText();
            const auto events = drain(*sent.d_queue);
            ASSERT_EQ(1u, events.size());
            EXPECT_EQ(row.d_eventType, events[0]->eventType());
            const auto message = firstMessage(*events[0]);
            ASSERT_TRUE(message);
            EXPECT_EQ(CorrelationId(1), message->correlationId());
            const FieldImpl* root = message->fieldImpl().get();
            if (row.d_eventType == 5) {
                // The members map in this order: 0 to code, 1 to message, 2 to category, 3 to
                // subcategory and 4 to source. This differs from the service's refusal, where
                // member 4 holds the message.
                EXPECT_EQ("42", valueAt(root, {"reason", "code"}));
                EXPECT_EQ("no perms", valueAt(root, {"reason", "message"}));
                EXPECT_EQ("CAT", valueAt(root, {"reason", "category"}));
                EXPECT_EQ("SUB", valueAt(root, {"reason", "subcategory"}));
                EXPECT_EQ("SRC", valueAt(root, {"reason", "source"}));
            }
            else {
                EXPECT_EQ("Wrong permission response! selection = 1",
                          failureDescription(*events[0]));
            }
            EXPECT_EQ(std::vector<std::string>{"failure 1"}, sent.d_rig.calls());
            // The 1058 had already authorized the identity on this connection, so a failure of the
            // permissions must take that back.
            EXPECT_FALSE(sent.d_identity->isAuthorizedOn(k_P0));
        }
    });
}

TEST(AuthorizationManagerResponsesTest, AnUndecodablePermissionResponseIsResentThenFails)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Sent sent(k_VC_SERVICE_ID);
        answer(sent.d_rig, 0, RequestResult::FINAL_RESPONSE,
               responseProlog(1058, defaultUserInfo()), inputs().d_success);
        auto& provider = *sent.d_rig.d_requestProvider;
        // The retry rules are those of V2, but the sends are counted at the request provider: it
        // is the permission request that goes out again, not the authorization request. The
        // payload is a well-formed three-byte value that is not a permission response.
        answerUntilFinal(
            sent, capture.observer(), "authorization failed: Failed to decode permission response",
            [&](std::size_t index) {
                answerPermission(sent.d_rig, index, RequestResult::FINAL_RESPONSE,
                                 std::string("\x04\x01\x00", 3));
            },
            [&] { return provider.sent().size(); });
        // One line for each of the eleven answers, the first and the ten resends.
        EXPECT_EQ(11, capture.observer().countLinesWith(
                          "ERROR qvlink.session.authorizationmanager.{7} Failed to decode "
                          "permission response! { ConnectionContext=[0/1] }"));
        const auto requests = provider.sent();
        for (std::size_t i = 1; i < requests.size(); ++i) {
            EXPECT_EQ(1214, requests[i].d_prolog.messageType());
            EXPECT_EQ(requests[0].d_payload, requests[i].d_payload);
            EXPECT_FALSE(requests[0].d_correlationId == requests[i].d_correlationId);
        }

        const auto events = drain(*sent.d_queue);
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(4, events[0]->eventType());
        EXPECT_EQ("authorization failed: Failed to decode permission response",
                  failureDescription(*events[0]));
        EXPECT_EQ(std::vector<std::string>{"failure 1"}, sent.d_rig.calls());
        EXPECT_FALSE(sent.d_identity->isAuthorizedOn(k_P0));
    });
}

// A request provider that reports a failed send at once, from within the
// send, as the session's provider does when it cannot schedule the report.
class FailingAtOnceProvider : public testing_support::RecordingTokenProvider {
  public:
    int sendRequest(const api::MessageProlog& prolog, const foundation::Blob& payload,
                    const CorrelationId& correlationId, const ResponseCallback& callback,
                    const Identity& identity, bool retryOnFailover,
                    const ConnectionContext& context) override
    {
        // The send is recorded before the failure is reported, so the test can still count it. The
        // return value is 0, which means the failure reaches the manager through the response
        // function alone, while the manager is still inside its own send.
        RecordingTokenProvider::sendRequest(prolog, payload, correlationId, callback, identity,
                                            retryOnFailover, context);
        callback(RequestResult::SEND_FAILURE, api::MessageProlog(), foundation::Blob(), nullptr);
        return 0;
    }
};

TEST(AuthorizationManagerResponsesTest, APermissionSendFailingAtOnceIsDeliveredWithoutTheMutex)
{
    ManagerRig rig(1, k_VC_SERVICE_ID);
    // The provider is replaced before `rebuild()` so that the manager under test is made with it.
    rig.d_requestProvider = std::make_shared<FailingAtOnceProvider>();
    rig.rebuild();
    rig.d_proxy->start(0);
    rig.d_manager->connectionUp(k_P0, [] {});
    const auto identity = rig.newIdentity();
    const auto queue = std::make_shared<EventQueueImpl>();
    // The failure function asks the manager from another thread, which
    // answers only once the mutex is free.
    std::thread other;
    int failures = 0;
    bool mutexFree = false;
    // A second thread is needed because the calling thread may itself hold the mutex, and asking
    // from there would not give a clear answer. If the mutex were held, the other thread would
    // block until this function returned; the wait then ends after five seconds with `mutexFree`
    // false, so the test fails instead of hanging.
    const auto onFailure = [&](const CorrelationId&, const std::shared_ptr<UserHandleImpl>&,
                               const std::optional<RequestGuid>&) {
        ++failures;
        std::promise<void> asked;
        std::future<void> answered = asked.get_future();
        // The promise moves into the thread's function so that it outlives this callback if the
        // wait times out. The lambda is mutable because setting the promise changes it.
        other = std::thread([&rig, asked = std::move(asked)]() mutable {
            rig.d_manager->identityFor(CorrelationId(1));
            asked.set_value();
        });
        mutexFree = answered.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    };
    ASSERT_EQ(0, rig.d_manager->sendAuthorizationRequest(rig.request(), identity,
                                                         CorrelationId(1), {}, onFailure, queue));
    answer(rig, 0, RequestResult::FINAL_RESPONSE, responseProlog(1058, defaultUserInfo()),
           inputs().d_success);
    // The join comes after `answer` has returned, when a blocked thread can get the mutex and
    // finish. It is required because destroying a joinable thread ends the program, and the thread
    // uses `rig` by reference. If the failure function never ran, there is no thread to join.
    if (other.joinable()) {
        other.join();
    }
    EXPECT_EQ(1, failures);
    EXPECT_TRUE(mutexFree);
    // A failed send is not retried, so there is one entry and the request fails straight away with
    // a type 4 event.
    EXPECT_EQ(1u, rig.d_requestProvider->sent().size());
    const auto events = drain(*queue);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(4, events[0]->eventType());
}

TEST(AuthorizationManagerResponsesTest, APermissionResponseForASentHandleIsIgnored)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        // Two connections: losing the first does not complete the request.
        Sent sent(k_VC_SERVICE_ID, 2);
        // This success on P0 makes the permission request that is answered late below. By then the
        // handle has been sent again, and the answer belongs to an authorization that the lost
        // connection ended.
        answer(sent.d_rig, 0, RequestResult::FINAL_RESPONSE,
               responseProlog(1058, defaultUserInfo()), inputs().d_success);
        // The connection went down and came up: the handle is sent again.
        sent.d_rig.d_manager->connectionDown(k_P0);
        sent.d_rig.d_manager->connectionUp(k_P0, [] {});
        const HandlePtr handle = handleOn(sent.d_rig, sent.d_identity, k_P0);
        ASSERT_EQ(2, handle->d_state);

        answerPermission(sent.d_rig, 0, RequestResult::FINAL_RESPONSE,
                         permissionResponse("Seq((3, List(1)))"));
        // The pattern stops after "RequestId=" because the test does not fix that number.
        EXPECT_EQ(1, capture.observer().countLinesWith(
                         "WARN qvlink.session.authorizationmanager.{7} Received an unexpected "
                         "permission response, ignored. { ConnectionContext=[0/1] RequestId="))
            << capture.observer().namedText();
        // The handle must go on waiting for the answer to its new request. Taking the old
        // permissions would complete the authorization without the service having confirmed it on
        // the new connection.
        EXPECT_EQ(2, handle->d_state);
        EXPECT_TRUE(drain(*sent.d_queue).empty());
        EXPECT_TRUE(sent.d_rig.calls().empty());
        EXPECT_FALSE(sent.d_identity->hasEntitlements());
    });
}

}  // namespace
}  // namespace qvlink::authorizationManagerResponsesTest
