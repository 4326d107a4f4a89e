// The authorization manager over a recording platform proxy: its handle and
// request registries, the request road (checks, the back-end request's
// prolog and options octet for octet, its payload read back by openssl
// asn1parse and by the element codec, one request per platform sent where
// the identity has none yet, the rest waiting, queueing, immediate success,
// refused sends), the connection events, outcome delivery
// (success in queue order, failure and revocation notices, the
// NODE_STATUS withdrawal of the identity's other requests) and its
// lifecycle.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/auth/authorizationmanager.h"
#include "src/common/errorutil.h"
#include "src/elements/elementberutil.h"
#include "src/events/eventqueueimpl.h"
#include "src/platform/useragentinfo.h"
#include "src/requests/sessionutil.h"
#include "src/services/responseeventimpl.h"
#include "testing/authorizationmanagerfakes.h"
#include "testing/childprocess.h"
#include "testing/hexbytes.h"
#include "testing/logcapture.h"
#include "tests/src/requests/berpayload_testutil.h"

namespace qvlink::authorizationManagerTest {
namespace {

using testing_support::blobBytes;
using testing_support::firstMessage;
using testing_support::ManagerRig;
using testing_support::valueAt;
using HandlePtr = AuthorizationManager_HandleRegistry::HandlePtr;

// The first number is the platform's index. The second matches the context PlatformsProxy gives a
// platform that was started once: the request registry test starts platforms 0 and 2 and expects
// k_P0 and k_P2 among the pending connections.
const ConnectionContext k_P0(0, 1);
const ConnectionContext k_P1(1, 1);
const ConnectionContext k_P2(2, 1);

// Builds a handle without the manager, for tests that drive the handle registry directly. The
// generated correlation id keeps several handles of one identity apart; the other fields stay at
// their defaults, including state 0, which is also the state of a waiting handle.
HandlePtr newHandle(const std::shared_ptr<UserHandleImpl>& identity)
{
    auto handle = std::make_shared<AuthorizationHandle>();
    handle->d_requestId = makeAutogenCorrelationId();
    handle->d_identity = identity;
    return handle;
}

std::string hexOf(const unsigned char* bytes, std::size_t length)
{
    return berPayloadTestUtil::spacedHex(
        std::string_view(reinterpret_cast<const char*>(bytes), length));
}

// The prolog's bytes from offset `from`, `count` of them, in spaced hex.
std::string prologHex(const api::MessageProlog& prolog, int from, int count)
{
    // The whole prolog is written out and then sliced, so offsets count from its first byte. The
    // slice is not checked: `from + count` must stay within numBytes(). Offset 2 with count 2
    // gives the message type, so type 1227 (0x04CB) reads "04 CB".
    std::vector<unsigned char> bytes(static_cast<std::size_t>(prolog.numBytes()));
    prolog.write(bytes.data());
    return hexOf(bytes.data() + from, static_cast<std::size_t>(count));
}

// The option of `type` with its header, in spaced hex; empty when absent.
std::string optionHex(const api::MessageProlog& prolog, int type)
{
    const api::OptionIterator option = prolog.findOption(type);
    if (option == prolog.endOptions()) {
        return "";
    }
    // position() points at the option's 4-byte header while numWords() counts the words of the
    // value alone, hence 4 + 4 per word. The timeout option has one value word, so 8 bytes are
    // printed: "00 02 00 02 00 00 00 1E" for 30 seconds' worth of timeout value.
    return hexOf(option.position(), static_cast<std::size_t>(4 + option.numWords() * 4));
}

std::string tagHex(const UserHandleImpl& identity)
{
    return hexOf(identity.tag().data(), identity.tag().size());
}

// Makes the identity's active request authorized with a cached success, as
// the response handling does.
void authorizeActive(ManagerRig& rig, const std::shared_ptr<UserHandleImpl>& identity,
                     const foundation::Blob& success)
{
    rig.authorizeActive(identity, success);
    // Checks that the identity has a record at all. An ASSERT inside a lambda returns from the
    // lambda alone, so a failure here is reported but the calling test carries on.
    rig.d_manager->inspect([&](auto&, auto& requests, auto&) {
        ASSERT_TRUE(requests.findByIdentity(identity.get()));
    });
}

// ---- registries ----

TEST(AuthorizationManagerRecordsTest, AssignTakesConnectionsInOrderAndTheLastWaitingFirst)
{
    // Connections are announced as (2,7) and then (1,9), yet the first handle gets (1,9): free
    // connections are handed out in the order of their contexts, not of their arrival. With both
    // taken, the third handle has to wait.
    AuthorizationManager_HandleRegistry registry;
    const auto identity = std::make_shared<UserHandleImpl>();
    registry.connectionUp(ConnectionContext(2, 7));
    registry.connectionUp(ConnectionContext(1, 9));
    const HandlePtr first = newHandle(identity);
    const HandlePtr second = newHandle(identity);
    const HandlePtr third = newHandle(identity);
    // In assign's result `first` tells whether the handle was left waiting, and `second` holds the
    // connection it got otherwise.
    EXPECT_EQ(std::make_pair(false, ConnectionContext(1, 9)), registry.assign(first));
    EXPECT_EQ(std::make_pair(false, ConnectionContext(2, 7)), registry.assign(second));
    EXPECT_TRUE(registry.assign(third).first);
    // State 2 marks a handle that holds a connection, state 0 one that waits for a connection.
    EXPECT_EQ(2, first->d_state);
    EXPECT_EQ(0, third->d_state);

    // Waiting A, B, C: the next connections get C, then B.
    AuthorizationManager_HandleRegistry waiting;
    // One identity owns all three handles, so they share one pool and its order of waiting is what
    // gets tested.
    const auto other = std::make_shared<UserHandleImpl>();
    const HandlePtr a = newHandle(other);
    const HandlePtr b = newHandle(other);
    const HandlePtr c = newHandle(other);
    for (const HandlePtr& handle : {a, b, c}) {
        EXPECT_TRUE(waiting.assign(handle).first);
    }
    // connectionUp returns the handles that were just given the new connection, one for this
    // identity. New waiters join at the back of the list and are taken from the back, so C leaves
    // first and A, the oldest, is still at the front after two connections.
    EXPECT_EQ(AuthorizationManager_HandleRegistry::HandleList{c}, waiting.connectionUp(k_P0));
    EXPECT_EQ(AuthorizationManager_HandleRegistry::HandleList{b}, waiting.connectionUp(k_P1));
    EXPECT_EQ(a, waiting.pool(other.get())->d_waitingHandles.front());
}

// One of two handles gets P0 and the other waits. The `first` of remove's result says where the
// handle was: 0 for on a connection (named by `second`), 1 for waiting, 2 for not found. In the
// last two cases `second` is the default context.
TEST(AuthorizationManagerRecordsTest, RemoveReportsWhereTheHandleWasAndDropsTheLastPool)
{
    AuthorizationManager_HandleRegistry registry;
    const auto identity = std::make_shared<UserHandleImpl>();
    registry.connectionUp(k_P0);
    const HandlePtr assigned = newHandle(identity);
    const HandlePtr waiting = newHandle(identity);
    registry.assign(assigned);
    registry.assign(waiting);
    EXPECT_EQ(assigned, registry.find(identity->sequenceNumber(), k_P0));

    EXPECT_EQ(std::make_pair(1, ConnectionContext::defaultContext()), registry.remove(waiting));
    EXPECT_EQ(assigned, registry.find(identity->sequenceNumber(), k_P0));
    // Removing the same handle twice is harmless: the second call reports 2, and the assigned
    // handle stays where it was.
    EXPECT_EQ(std::make_pair(2, ConnectionContext::defaultContext()), registry.remove(waiting));
    EXPECT_EQ(std::make_pair(0, k_P0), registry.remove(assigned));
    // Taking out the last handle drops the identity's pool, so a lookup by identity, or by
    // sequence number and connection, gives null and the handle count returns to zero. The handle
    // object itself lives on and is back in state 0.
    EXPECT_EQ(nullptr, registry.pool(identity.get()));
    EXPECT_EQ(nullptr, registry.find(identity->sequenceNumber(), k_P0));
    EXPECT_EQ(0u, registry.numHandles());
    EXPECT_EQ(0, assigned->d_state);
}

TEST(AuthorizationManagerRecordsTest, RequestRegistryQueuesKeepsPendingConnectionsAndSettlesLast)
{
    // Platform 3 went down: it keeps its last context but has no answer to
    // wait for.
    auto proxy = std::make_shared<testing_support::PlatformsProxy>(4);
    proxy->start(0);
    proxy->start(2);
    proxy->start(3);
    proxy->stop(3);
    AuthorizationManager_UserRequestRegistry registry(proxy);
    const auto identity = std::make_shared<UserHandleImpl>();
    // Makes a new object on each call, even for an id used before. That matters for the duplicate
    // below: the registry must recognise it by its correlation id, not by its pointer.
    auto request = [](std::uint64_t id, bool token) {
        auto made = std::make_shared<AuthorizationManager_Request>();
        made->d_correlationId = CorrelationId(id);
        if (token) {
            made->d_request.d_token = "t";
        }
        return made;
    };
    // add returns 0 for the request that becomes the identity's active one and 1 for a request
    // queued behind it.
    EXPECT_EQ(0, registry.add(identity, request(1, false)));
    EXPECT_EQ(1, registry.add(identity, request(2, true)));
    // A repeated id also returns 1 but is not stored a second time, which is why the record holds
    // two requests after three calls.
    EXPECT_EQ(1, registry.add(identity, request(2, true)));
    const auto record = registry.findByIdentity(identity.get());
    EXPECT_EQ(CorrelationId(1), *record->d_activeCorrelationId);
    // The first request has no token and the record is e_CLONABLE; queueing a second request that
    // does carry a token leaves that kind as it was.
    EXPECT_EQ(AuthorizationManager_UserVisibleRequests::e_CLONABLE, record->d_kind);
    EXPECT_EQ(2u, record->d_requests.size());
    EXPECT_EQ(record, registry.findByCorrelationId(CorrelationId(2)));

    // Fixed at creation: a platform started later never becomes pending.
    proxy->start(1);
    registry.add(identity, request(3, false));
    EXPECT_EQ((std::map<ConnectionContext, bool>{{k_P0, true}, {k_P2, true}}),
              record->d_pendingConnections);

    // P1 was not pending, so losing it settles nothing. Losing P0 still leaves P2 to answer.
    // Losing P2 empties the set of pending connections, and only that call returns the identity;
    // the manager's test of the cached success relies on this signal.
    EXPECT_TRUE(registry.connectionDown(k_P1).empty());
    EXPECT_TRUE(registry.connectionDown(k_P0).empty());
    EXPECT_EQ(std::vector<std::shared_ptr<UserHandleImpl>>{identity}, registry.connectionDown(k_P2));
    EXPECT_TRUE(record->nothingPending());
}

// ---- the request road ----

// Parts are 40-byte headers (length at 0, type at 8) and their data; the
// payload sits in 7-byte buffers, so headers and data straddle buffers.
TEST(AuthorizationManagerPartsTest, SplitsPartsInOrderAndCutsThePartPastTheEnd)
{
    const auto part = [](std::uint32_t length, std::uint32_t type, const std::string& data) {
        // All 40 bytes start as a non-zero filler and only the length and type are overwritten, so
        // a splitter that read any other header byte would produce a visibly wrong part.
        std::string header(AuthorizationManager::k_MESSAGE_PART_HEADER_LENGTH, '\x5a');
        for (int i = 0; i < 4; ++i) {
            // Writes both numbers big-endian: for i = 0 the shift is 24 and for i = 3 it is 0, and
            // the cast keeps the low eight bits. A type of 3 becomes 00 00 00 03 at offsets 8 to
            // 11.
            header[i] = static_cast<char>(length >> (24 - 8 * i));
            header[8 + i] = static_cast<char>(type >> (24 - 8 * i));
        }
        // The stated length is not derived from the data, so a row can claim more bytes than it
        // supplies.
        return header + data;
    };
    struct Row {
        const char* d_name;
        std::string d_payload;
        std::vector<std::pair<std::uint32_t, std::string>> d_expected;
    };
    // The rows after "three parts" have wrong ends. A part claiming 10 bytes with 5 left yields
    // those 5. The length 0xFFFFFFF0 plus the 40-byte header would wrap to 24 in 32-bit
    // arithmetic, and the row demands the data up to the end instead. A trailing header of 10
    // bytes lacks a full type field, which must give type 0 and no data. That string is built with
    // an explicit length because it contains zero bytes.
    const Row rows[] = {
        {"empty", "", {}},
        {"three parts", part(3, 3, "abc") + part(0, 1, "") + part(2, 2, "xy"),
         {{3, "abc"}, {1, ""}, {2, "xy"}}},
        {"cut at the end", part(1, 7, "q") + part(10, 3, "short"), {{7, "q"}, {3, "short"}}},
        {"length near 2^32", part(0xFFFFFFF0u, 3, "data"), {{3, "data"}}},
        {"short header", part(1, 1, "z") + std::string("\0\0\0\x09\0\0\0\0\0\0", 10),
         {{1, "z"}, {0, ""}}},
    };
    for (const Row& row : rows) {
        berPayloadTestUtil::PayloadBlob payload(row.d_payload);
        std::vector<std::pair<std::uint32_t, std::string>> parts;
        for (const AuthorizationManager::MessagePart& p :
             AuthorizationManager::splitMessageParts(payload.blob())) {
            // The data is copied into plain strings, so the comparison is about content and not
            // about how the bytes are spread over buffers.
            parts.emplace_back(p.d_type, blobBytes(p.d_data));
        }
        EXPECT_EQ(row.d_expected, parts) << row.d_name;
    }
}

// Each refused send returns 0x20002 and leaves its reason in ErrorUtil, where the test reads it
// straight after the call. A refusal must have no side effects: nothing is sent, and correlation
// id 1, used by all three cases, stays unknown to the manager.
TEST(AuthorizationManagerTest, RequestsAreRefusedWithoutOperationAuthorizationOrIdentity)
{
    ManagerRig rig(1);
    const auto identity = rig.newIdentity();
    struct Case {
        const char* name;
        std::shared_ptr<RequestImpl> request;
        std::shared_ptr<UserHandleImpl> identity;
        const char* text;
    };
    const Case cases[] = {
        {"no request", nullptr, identity, "Attempt to send an invalid request."},
        {"not an authorization operation", rig.request("Lookup"), identity,
         "Attempt to send authorization request for non authorization operation 'Lookup' on "
         "service '//kvr/apiauth'."},
        {"no identity", rig.request(), nullptr,
         "Attempt to send authorization request with an invalid user handle"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(0x20002, rig.send(c.request, c.identity, CorrelationId(1))) << c.name;
        EXPECT_EQ(std::string(c.text), ErrorUtil::errorInfo()->text) << c.name;
    }
    EXPECT_EQ(0u, rig.d_proxy->numSent());
    EXPECT_EQ(nullptr, rig.d_manager->identityFor(CorrelationId(1)));
}

TEST(AuthorizationManagerTest, TheBackEndRequestCarriesItsPrologAndOptions)
{
    struct Case {
        int serviceId;
        int timeout;
        std::string timeoutOption;
    };
    // A timeout of 0 means that the option is left out, not sent as zero. The third service id has
    // four different bytes, so a swapped or truncated code would not compare equal.
    const Case cases[] = {{99, 30, "00 02 00 02 00 00 00 1E"},
                          {4242, 0, ""},
                          {0x01020304, 1, "00 02 00 02 00 00 00 01"}};
    for (const Case& c : cases) {
        ManagerRig rig(1, c.serviceId, c.timeout);
        // The connection must be up before the request is sent; otherwise the handle would wait
        // and the proxy would have nothing to inspect.
        rig.d_manager->connectionUp(k_P0, [] {});
        const auto identity = rig.newIdentity();
        ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(1)));
        ASSERT_EQ(1u, rig.d_proxy->numSent());
        const auto sent = rig.d_proxy->sentAt(0);
        const api::MessageProlog& prolog = sent.d_prolog;
        EXPECT_EQ(1, prolog.majorVersion());
        EXPECT_EQ(6, prolog.minorVersion());
        // 0x04CB is 1227, the message type of the back-end authorization request. The failure
        // tests below recognise requests by the same number.
        EXPECT_EQ("04 CB", prologHex(prolog, 2, 2));
        EXPECT_EQ(static_cast<std::uint32_t>(c.serviceId), prolog.serviceCode());
        // Takes the last hex digit of byte 16, that is its low four bits, and turns it into a
        // number; the high four bits are not checked. The subtraction works for the digits 0 to 9
        // only, which is enough for the expected 2.
        EXPECT_EQ(2, prologHex(prolog, 16, 1).back() - '0');
        EXPECT_EQ("00 10", prologHex(prolog, 18, 2));
        // Option 5 carries the identity's tag. Its header gives a length of 4 words, 16 bytes with
        // the header included: 4 bytes of header, 4 bytes "00 03 00 00" and 8 bytes of tag. The
        // tag differs between identities, so it is read from the identity and not written out
        // here.
        EXPECT_EQ("00 05 00 04 00 03 00 00 " + tagHex(*identity), optionHex(prolog, 5));
        EXPECT_EQ(c.timeoutOption, optionHex(prolog, 2)) << c.serviceId;
        EXPECT_EQ(static_cast<std::uint32_t>(sent.d_payload.dataLength()),
                  prolog.payloadNumBytes());
        EXPECT_EQ(k_P0, sent.d_context);
        // The option's value is the session's user-agent text.
        const std::string& userAgent = UserAgentUtil::userAgent();
        const api::OptionIterator agent = prolog.findOption(9);
        // The two conditions must agree: no option when the user-agent text is empty, and an
        // option when it is not.
        ASSERT_EQ(userAgent.empty(), agent == prolog.endOptions());
        if (!userAgent.empty()) {
            // The value is read in whole 4-byte words with nothing trimmed, so the comparison
            // holds when the text itself fills whole words.
            EXPECT_EQ(userAgent, std::string(reinterpret_cast<const char*>(agent.value()),
                                             static_cast<std::size_t>(agent.numWords()) * 4));
        }
    }
}

// Builds the payload directly, without a connection or a send, and checks it twice: openssl must
// accept the bytes as ASN.1, and the element codec must read back the expected values. kadexId
// itself does not travel; its value is sent as authId when authId is unset, so "both" sends "a"
// and "kadexId alone" sends "k".
TEST(AuthorizationManagerTest, OnlyTheListedElementsTravelAndKadexIdStandsInForAuthId)
{
    struct Case {
        const char* name;
        const char* authId;  // null: unset
        const char* kadexId;
        const char* sentAuthId;
    };
    const Case cases[] = {{"kadexId alone", nullptr, "k", "k"},
                          {"both", "a", "k", "a"},
                          {"authId alone", "a", nullptr, "a"},
                          {"neither", nullptr, nullptr, "<absent>"}};
    for (const Case& c : cases) {
        ManagerRig rig(1);
        const auto request = rig.request();
        FieldImpl* element = request->requestElement();
        element->setElementString(Name("ipAddress"), "10.1.2.3", true);
        element->setElementBool(Name("requireAsidEquivalence"), true, true);
        element->setElementString(Name("token"), "secret", true);
        element->setElementString(Name("appName"), "app", true);
        // This element is set on the request but must not travel. Its value "never" is a marker:
        // the parsed dump is searched for it, and the decoded element is checked for the name.
        element->setElementString(Name("extra"), "never", true);
        if (c.authId) {
            element->setElementString(Name("authId"), c.authId, true);
        }
        if (c.kadexId) {
            element->setElementString(Name("kadexId"), c.kadexId, true);
        }
        // The factory supplies the payload's buffers and is declared first, so it is destroyed
        // after the payload. With 64-byte buffers a longer encoding spans several of them.
        foundation::PooledBlobBufferFactory factory(64);
        foundation::Blob payload(&factory);
        ASSERT_EQ(0, AuthorizationManager::buildBackEndRequest(&payload, *request)) << c.name;

        bool accepted = false;
        const std::string parsed = berPayloadTestUtil::asn1parse(blobBytes(payload), &accepted);
        EXPECT_TRUE(accepted) << parsed;
        EXPECT_EQ(std::string::npos, parsed.find("never")) << parsed;

        // Decoding needs the schema, which comes from the operation's own request definition. The
        // result is a wrapper: the sent fields sit one level down, under the element named
        // AuthorizationRequest.
        FieldImpl decoded(rig.d_service->findOperation("AuthorizationRequest")
                              ->requestDefinitionHolder(),
                          false, nullptr);
        ASSERT_EQ(0, SessionUtil::decodeBer(&decoded, 2, payload)) << c.name;
        FieldImpl* sent = nullptr;
        ASSERT_EQ(0, decoded.findExistingElement(&sent, Name("AuthorizationRequest")));
        // The uuid is not set in this test; it comes with the request that the rig makes.
        EXPECT_EQ("7", valueAt(sent, {"uuid"}));
        EXPECT_EQ("10.1.2.3", valueAt(sent, {"ipAddress"}));
        EXPECT_EQ("secret", valueAt(sent, {"token"}));
        EXPECT_EQ("app", valueAt(sent, {"appName"}));
        // An unset authId with no kadexId must be missing altogether, which valueAt shows as
        // "<absent>", and not present as an empty string.
        EXPECT_EQ(c.sentAuthId, valueAt(sent, {"authId"})) << c.name;
        EXPECT_EQ("<absent>", valueAt(sent, {"kadexId"}));
        EXPECT_EQ("<absent>", valueAt(sent, {"extra"}));
        bool flag = false;
        FieldImpl* asid = nullptr;
        ASSERT_EQ(0, sent->findExistingElement(&asid, Name("requireAsidEquivalence")));
        ASSERT_EQ(0, asid->getValueAsBool(&flag, 0));
        EXPECT_TRUE(flag);
    }
}

// The rig's last argument is what makes the encoding fail here. The failure does not stop the
// request: send still returns 0, one error is logged, and the message goes out with no payload and
// a prolog that says 0 payload bytes, so that the two agree.
TEST(AuthorizationManagerTest, AnUnencodableRequestGoesOnWithAnEmptyPayload)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        ManagerRig rig(1, 99, 30, true);
        rig.d_manager->connectionUp(k_P0, [] {});
        ASSERT_EQ(0, rig.send(rig.request(), rig.newIdentity(), CorrelationId(1)));
        const auto errors = capture.observer().find("qvlink.session.authorizationmanager", 64,
                                                    "Error encoding request");
        EXPECT_EQ(std::vector<std::string>{"Error encoding request for service '//kvr/apiauth' "
                                           "operation 'AuthorizationRequest'."},
                  errors);
        ASSERT_EQ(1u, rig.d_proxy->numSent());
        EXPECT_EQ(0, rig.d_proxy->sentAt(0).d_payload.dataLength());
        EXPECT_EQ(0u, rig.d_proxy->sentAt(0).d_prolog.payloadNumBytes());
    });
}

TEST(AuthorizationManagerTest, OneRequestPerPlatformIsSentWhereUpAndTheRestOnLaterConnections)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        // Three platforms mean three handles for the identity, though a single connection is up.
        // One is sent and two wait, which is why the message about a missing connection is
        // expected twice. Service 4242 makes the identity use the VC protocol.
        ManagerRig rig(3, 4242);
        rig.d_manager->connectionUp(k_P0, [] {});
        const auto identity = rig.newIdentity();
        ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(1)));
        // The count is that of the handles made, 3, not of the one request that can go out now.
        EXPECT_EQ(1, capture.observer().countLinesWith("Sending 3VC authorization protocol requests"));
        EXPECT_EQ(2, capture.observer().countLinesWith(
                         "No connection is available for this authorization request. It may "
                         "be because there are no connections or all connections are "
                         "authorized for this identity."));
        ASSERT_EQ(1u, rig.d_proxy->numSent());
        EXPECT_EQ(k_P0, rig.d_proxy->sentAt(0).d_context);
        EXPECT_TRUE(identity->usesVcProtocol());
        EXPECT_EQ(identity, rig.d_manager->identityFor(CorrelationId(1)));

        int completed = 0;
        rig.d_manager->connectionUp(k_P1, [&] { ++completed; });
        rig.d_manager->connectionUp(k_P2, [&] { ++completed; });
        ASSERT_EQ(3u, rig.d_proxy->numSent());
        EXPECT_EQ(k_P1, rig.d_proxy->sentAt(1).d_context);
        EXPECT_EQ(k_P2, rig.d_proxy->sentAt(2).d_context);
        EXPECT_EQ(0, completed);  // kept until the requests are answered
        rig.d_manager->inspect([&](auto& handles, auto&, auto& failover) {
            // Still three handles after two more connections: the waiting ones were used up and no
            // clones were made. The failover map holds P1 and P2 but not P0, because P0 came up
            // before there was any request and so had nothing to wait for.
            EXPECT_EQ(3u, handles.numHandles());
            EXPECT_EQ(2u, failover.size());
            EXPECT_TRUE(handles.pool(identity.get())->d_waitingHandles.empty());
        });
        // All payloads are the one encoding.
        EXPECT_EQ(blobBytes(rig.d_proxy->sentAt(0).d_payload),
                  blobBytes(rig.d_proxy->sentAt(2).d_payload));

        // A V2 operation names V2; one request has no plural.
        ManagerRig v2(1, 99);
        // This rig has no connection up, yet the line is still logged: it counts the requests made
        // for the platforms, whether or not they can be sent at once.
        ASSERT_EQ(0, v2.send(v2.request(), v2.newIdentity(), CorrelationId(2)));
        EXPECT_EQ(1, capture.observer().countLinesWith("Sending 1V2 authorization protocol request"));
    });
}

// One request at a time is active for an identity. Request 2 comes while request 1 is unanswered,
// so it is queued without another send. Request 3 comes after the identity was authorized, so it
// gets the cached success without any traffic to the back end.
TEST(AuthorizationManagerTest, ASecondRequestOfAnIdentityWaitsAndAnAuthorizedOneAnswersAtOnce)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        ManagerRig rig(1);
        rig.d_manager->connectionUp(k_P0, [] {});
        const auto identity = rig.newIdentity();
        ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(1)));
        ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(2)));
        EXPECT_EQ(1u, rig.d_proxy->numSent());

        foundation::Blob success(rig.d_blobBufferFactory.get());
        // The length is given as 2 because the second byte is zero and would end a C string.
        foundation::BlobUtil::append(&success, "\x30\x00", 0, 2);
        authorizeActive(rig, identity, success);
        const auto queue = std::make_shared<EventQueueImpl>();
        // The event goes to the queue passed with the request, so it can be read from there as
        // soon as send returns, and the publisher sees nothing.
        ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(3), queue));
        EXPECT_EQ(1u, rig.d_proxy->numSent());
        EXPECT_EQ(1, capture.observer().countLinesWith(
                         "Immediate success delivered for authorization (identity already "
                         "authorized)"));
        std::shared_ptr<EventImpl> event;
        ASSERT_EQ(0, queue->tryNextEvent(&event));
        const auto* response = dynamic_cast<const ResponseEventImpl*>(event.get());
        ASSERT_NE(nullptr, response);
        EXPECT_EQ(CorrelationId(3), response->correlationId());
        EXPECT_EQ(5, response->eventType());
        // Neither request 1 nor request 2 appears: authorizeActive changes the records without
        // delivering anything, so the one success function that ran is that of request 3.
        EXPECT_EQ(std::vector<std::string>{"success 3"}, rig.calls());
        EXPECT_TRUE(rig.d_publisher->events().empty());
        rig.d_manager->inspect([&](auto&, auto& requests, auto&) {
            // State 1 marks a request that has had its success. A later failure would then reach
            // it as a revocation and not as a request failure.
            EXPECT_EQ(1, requests.findByIdentity(identity.get())
                             ->findRequest(CorrelationId(3))
                             ->d_state);
        });
    });
}

TEST(AuthorizationManagerTest, ARefusedSendLeavesTheHandleWaitingForTheNextConnection)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        ManagerRig rig(1);
        rig.d_manager->connectionUp(k_P0, [] {});
        // The scripted code is the result of the next send. A refused message is not counted by
        // numSent, which therefore stays at 0.
        rig.d_proxy->script({0x3000e});
        const auto identity = rig.newIdentity();
        // send still returns 0: a refusal by one connection is not a failure of the request, since
        // a later connection may take it.
        ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(1)));
        EXPECT_EQ(0u, rig.d_proxy->numSent());
        EXPECT_EQ(1, capture.observer().countLinesWith(
                         "Failed to send request { RequestStatus=IO_ERROR }"));
        rig.d_manager->inspect([&](auto& handles, auto&, auto&) {
            const auto* pool = handles.pool(identity.get());
            ASSERT_EQ(1u, pool->d_waitingHandles.size());
            EXPECT_EQ(0, pool->d_waitingHandles.front()->d_state);
            // A retry strategy belongs to a handle that is out on a connection, so the refusal has
            // to clear it along with the state and the connection entry. Otherwise a later timer
            // could resend a handle that holds no connection.
            EXPECT_EQ(nullptr, pool->d_waitingHandles.front()->d_retryStrategy);
            EXPECT_TRUE(pool->d_handlesByConnection.empty());
        });
        EXPECT_TRUE(rig.calls().empty());
        EXPECT_TRUE(rig.d_publisher->events().empty());

        // P0 is up all along, and nothing retries the handle by itself. It takes a fresh
        // connectionUp to pick it from the waiting list, so the connection is taken down and
        // brought up again. The user has heard nothing up to this point.
        rig.d_manager->connectionDown(k_P0);
        rig.d_manager->connectionUp(k_P0, [] {});
        EXPECT_EQ(1u, rig.d_proxy->numSent());
    });
}

TEST(AuthorizationManagerTest, ASendRefusedOnAConnectionComingUpDoesNotHoldUpItsCompletion)
{
    // Two platforms give the identity two handles. The first goes out on P0, and the second is
    // already waiting when P1 comes up, so P1 uses that handle and makes no clone.
    ManagerRig rig(2, 4242);
    rig.d_manager->connectionUp(k_P0, [] {});
    const auto identity = rig.newIdentity();
    ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(1)));
    ASSERT_EQ(1u, rig.d_proxy->numSent());

    // The identity's handle for a second connection is refused there: it is
    // not awaited, so the connection's completion runs at once.
    rig.d_proxy->script({0x3000e});
    int completed = 0;
    rig.d_manager->connectionUp(k_P1, [&] { ++completed; });
    EXPECT_EQ(1u, rig.d_proxy->numSent());
    EXPECT_EQ(1, completed) << "the refused handle held up the failover's completion";
    rig.d_manager->inspect([&](auto& handles, auto&, auto& failover) {
        // The refused handle must be back in the waiting list and out of the failover entry. If
        // the entry stayed, its completion would wait for an answer to a message that was not
        // sent.
        EXPECT_TRUE(failover.empty());
        EXPECT_EQ(1u, handles.pool(identity.get())->d_waitingHandles.size());
    });

    // The next time the connection comes up the handle is sent, and the
    // completion waits for its answer.
    rig.d_manager->connectionDown(k_P1);
    rig.d_manager->connectionUp(k_P1, [&] { ++completed; });
    ASSERT_EQ(2u, rig.d_proxy->numSent());
    EXPECT_EQ(k_P1, rig.d_proxy->sentAt(1).d_context);
    // The 1 is left from the first time P1 came up. The second completion is held back in the
    // failover map until the handle's answer arrives.
    EXPECT_EQ(1, completed);
    rig.d_manager->inspect([&](auto&, auto&, auto& failover) { EXPECT_EQ(1u, failover.size()); });
}

TEST(AuthorizationManagerTest, TheRetryStrategyOfASentHandleResendsItOnItsConnection)
{
    ManagerRig rig(2);
    // P1 is used and not P0, so that a resend choosing the first platform instead of the handle's
    // own connection would be noticed.
    rig.d_manager->connectionUp(k_P1, [] {});
    const auto identity = rig.newIdentity();
    ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(1)));
    // Copied out of the pool as a shared pointer, so the strategy can outlive both the handle's
    // use of it and the manager, which the last step needs.
    std::shared_ptr<Authorization_RetryStrategy> strategy;
    rig.d_manager->inspect([&](auto& handles, auto&, auto&) {
        const auto* pool = handles.pool(identity.get());
        ASSERT_EQ(1u, pool->d_handlesByConnection.size());
        strategy = pool->d_handlesByConnection.at(k_P1)->d_retryStrategy;
        // A waiting handle has none.
        EXPECT_EQ(nullptr, pool->d_waitingHandles.front()->d_retryStrategy);
    });
    auto* delayed = dynamic_cast<DelayedRetry*>(strategy.get());
    ASSERT_NE(nullptr, delayed);
    // No timer is armed and no retry counted right after the first send. The test calls onTimer
    // itself, in place of a scheduler, so it does not depend on time.
    EXPECT_EQ(-1, delayed->pendingTimer());
    EXPECT_EQ(0, delayed->retryCount());
    delayed->onTimer();
    ASSERT_EQ(2u, rig.d_proxy->numSent());
    EXPECT_EQ(k_P1, rig.d_proxy->sentAt(1).d_context);
    EXPECT_EQ(blobBytes(rig.d_proxy->sentAt(0).d_payload),
              blobBytes(rig.d_proxy->sentAt(1).d_payload));

    // A resend that the proxy refuses returns the handle to waiting.
    rig.d_proxy->script({0x20002});
    delayed->onTimer();
    rig.d_manager->inspect([&](auto& handles, auto&, auto&) {
        // Two are waiting now: the handle made for the second platform, which has had no
        // connection so far, and the one whose resend was just refused.
        EXPECT_EQ(2u, handles.pool(identity.get())->d_waitingHandles.size());
    });
    // Once the manager is gone the strategy reaches nothing.
    rig.d_manager.reset();
    delayed->onTimer();
    EXPECT_EQ(2u, rig.d_proxy->numSent());
}

// ---- connection events ----

TEST(AuthorizationManagerTest, AConnectionWithNothingToSendCompletesAtOnce)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        ManagerRig rig(2);
        int completed = 0;
        rig.d_manager->connectionUp(k_P0, [&] { ++completed; });
        EXPECT_EQ(1, completed);
        EXPECT_EQ(1, capture.observer().countLinesWith(
                         "Session not authorized. Sending authorization is not needed."));
        EXPECT_EQ(1, capture.observer().countLinesWith("Authorization (or failover) starting."));
    });
}

TEST(AuthorizationManagerTest, ANewConnectionGetsAHandleClonedFromTheFirstRequest)
{
    // With one platform the identity has one handle, and P0 takes it. P1 then comes up with no
    // handle waiting, so the manager makes a new one from the identity's first request. The
    // payload must be the same, since both connections have to authorize the same thing.
    ManagerRig rig(1);
    rig.d_manager->connectionUp(k_P0, [] {});
    const auto identity = rig.newIdentity();
    ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(1)));
    ASSERT_EQ(1u, rig.d_proxy->numSent());
    int completed = 0;
    rig.d_manager->connectionUp(k_P1, [&] { ++completed; });
    ASSERT_EQ(2u, rig.d_proxy->numSent());
    EXPECT_EQ(k_P1, rig.d_proxy->sentAt(1).d_context);
    EXPECT_EQ(blobBytes(rig.d_proxy->sentAt(0).d_payload),
              blobBytes(rig.d_proxy->sentAt(1).d_payload));
    EXPECT_EQ(0, completed);
    rig.d_manager->inspect([&](auto& handles, auto&, auto& failover) {
        EXPECT_EQ(2u, handles.allHandles(identity.get()).size());
        ASSERT_EQ(1u, failover.count(k_P1));
        // The failover entry for P1 tracks the cloned handle alone. The handle on P0 is unanswered
        // too, but it does not belong to this connection's wait.
        EXPECT_EQ(1u, failover.at(k_P1)->d_handles.size());
    });

    // Going down drops the completion and returns the handle to waiting.
    rig.d_manager->connectionDown(k_P1);
    rig.d_manager->inspect([&](auto& handles, auto&, auto& failover) {
        EXPECT_EQ(0u, failover.count(k_P1));
        EXPECT_EQ(1u, handles.pool(identity.get())->d_waitingHandles.size());
    });
    EXPECT_EQ(0, completed);
}

TEST(AuthorizationManagerTest, AFailoverCompletesOnceItsLastRequestEndsAndOutsideTheMutex)
{
    // X's request went out on P0; P1 comes up and gets a handle cloned for
    // X. Either handle failing ends P1's wait: the one on P1 is answered,
    // the one on P0 withdraws the one on P1 (which is never answered).
    for (const int failedOn : {1, 0}) {
        SCOPED_TRACE(failedOn);
        ManagerRig rig(1);
        rig.d_manager->connectionUp(k_P0, [] {});
        const auto identity = rig.newIdentity();
        ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(1)));

        // The completion tells other components about the connection, which
        // may call into the manager from other threads: it must run with the
        // manager's mutex free.
        std::future<std::shared_ptr<UserHandleImpl>> lookup;
        // The future is declared outside the completion on purpose. The destructor of a future
        // from std::async blocks until its task ends, so a local one would hang the test whenever
        // the mutex was held; here the completion can return and report the result.
        int completed = 0;
        bool mutexFree = false;
        rig.d_manager->connectionUp(k_P1, [&] {
            ++completed;
            lookup = std::async(std::launch::async,
                                [&] { return rig.d_manager->identityFor(CorrelationId(1)); });
            // identityFor on the other thread needs the manager's mutex. If the completion ran
            // with the mutex held, the lookup could not finish, and the wait would give up after
            // five seconds with mutexFree false.
            mutexFree = lookup.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        });
        ASSERT_EQ(2u, rig.d_proxy->numSent());
        ASSERT_EQ(0, completed);

        HandlePtr failed;
        rig.d_manager->inspect([&](auto& handles, auto&, auto& failover) {
            failed = handles.find(identity->sequenceNumber(), failedOn == 0 ? k_P0 : k_P1);
            ASSERT_EQ(1u, failover.count(k_P1));
        });
        ASSERT_TRUE(failed);
        // failHandle is called with the manager's mutex held, as the response handling would. The
        // completions it triggers have to be put off until underMutex has released the mutex, and
        // they have run by the time it returns.
        rig.d_manager->underMutex([&] {
            rig.d_manager->failHandle(failed, true, "no way", foundation::Blob(), std::nullopt,
                                      std::nullopt);
        });
        EXPECT_EQ(1, completed);
        EXPECT_TRUE(mutexFree);
        // If the completion did not run, the future has no state, and calling get on it would be
        // undefined.
        if (lookup.valid()) {
            lookup.get();
        }
        rig.d_manager->inspect([&](auto&, auto&, auto& failover) { EXPECT_TRUE(failover.empty()); });
        // The user hears of the failure once, although the identity had a handle on each of two
        // connections.
        EXPECT_EQ(std::vector<std::string>{"failure 1"}, rig.calls());
    }
}

// Runs a hook once, on the publishing thread, when armed and a message
// starting with the prefix is published.
class HookingObserver : public testing_support::LogRecordingObserver {
  public:
    HookingObserver(std::string prefix, std::function<void()> hook)
    : d_prefix(std::move(prefix))
    , d_hook(std::move(hook))
    {
    }

    // Arming is separate from construction, so matching messages logged while the test sets itself
    // up do not fire the hook.
    void arm() { d_armed = true; }

    using LogRecordingObserver::publish;

    void publish(const std::shared_ptr<const foundation::Record>& record,
                 const foundation::Context& context) override
    {
        LogRecordingObserver::publish(record, context);
        // rfind at position 0 tests for the prefix alone. The order of the two conditions matters:
        // the flag is cleared only by a matching message. Because exchange clears it before the
        // hook runs, messages logged by the hook, or by threads it starts, cannot fire it again.
        if (std::string(record->fixedFields().messageText()).rfind(d_prefix, 0) == 0 &&
            d_armed.exchange(false)) {
            d_hook();
        }
    }

  private:
    std::string d_prefix;
    std::function<void()> d_hook;
    // Atomic because publish may be called from any thread that logs, while the test arms the hook
    // from its own.
    std::atomic<bool> d_armed{false};
};

TEST(AuthorizationManagerTest, ARequestEndingWhileANewConnectionClonesItSendsNothingThere)
{
    testing_support::runInChild([] {
        // The hook is made before the rig, since logging must be in place first, so it refers to
        // these pointers and sees the values they get further down. They must be set before the
        // observer is armed.
        AuthorizationManager* manager = nullptr;
        const HandlePtr* first = nullptr;
        // While connectionUp makes P1's handle with the mutex released,
        // another thread fails the identity's only request.
        auto observer = std::make_shared<HookingObserver>("Created request", [&] {
            std::thread failing([&] {
                manager->underMutex([&] {
                    manager->failHandle(*first, true, "no way", foundation::Blob(), std::nullopt,
                                        std::nullopt);
                });
            });
            // The logging thread waits here for the other one, which needs the manager's mutex.
            // This works only because connectionUp logs the message with the mutex released, and
            // it ensures the request is gone before connectionUp goes on.
            failing.join();
        });
        // Installs the observer as long as the object lives. It is declared before the rig, so it
        // is destroyed after it, and the manager can still log while it is torn down.
        struct Logging {
            explicit Logging(const std::shared_ptr<HookingObserver>& observer)
            {
                foundation::LoggerManager::createSingleton(observer);
                // The second level is the one at which records are passed to the observer. It is
                // opened to TRACE so that the "Created request" message reaches the hook.
                foundation::LoggerManager::singleton().setDefaultLevels(
                    0, foundation::Severity::e_TRACE, 0, 0);
            }
            ~Logging() { foundation::LoggerManager::destroySingleton(); }
        } logging(observer);
        ManagerRig rig(1);
        manager = rig.d_manager.get();
        HandlePtr failed;
        first = &failed;
        rig.d_manager->connectionUp(k_P0, [] {});
        const auto identity = rig.newIdentity();
        ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(1)));
        ASSERT_EQ(1u, rig.d_proxy->numSent());
        rig.d_manager->inspect([&](auto& handles, auto&, auto&) {
            failed = handles.find(identity->sequenceNumber(), k_P0);
        });
        ASSERT_TRUE(failed);

        // Armed only now, so that requests created by the first send cannot fire the hook; the
        // next match comes from the handle made for P1.
        observer->arm();
        int completed = 0;
        rig.d_manager->connectionUp(k_P1, [&] { ++completed; });
        EXPECT_EQ(std::vector<std::string>{"failure 1"}, rig.calls());
        // The handle made for the gone request is dropped: nothing is sent on
        // P1, so the connection has nothing to wait for.
        EXPECT_EQ(1u, rig.d_proxy->numSent());
        // The completion still has to run once. Without a handle to wait for, a failover entry
        // left behind for P1 would have nothing to end it.
        EXPECT_EQ(1, completed);
        rig.d_manager->inspect([&](auto& handles, auto& requests, auto& failover) {
            EXPECT_TRUE(handles.allHandles(identity.get()).empty());
            EXPECT_FALSE(handles.pool(identity.get()));
            const auto record = requests.findByIdentity(identity.get());
            // Either form is accepted: the record may be gone or merely have no requests left.
            EXPECT_TRUE(!record || record->d_requests.empty());
            EXPECT_TRUE(failover.empty());
        });
    });
}

TEST(AuthorizationManagerTest, LosingTheLastPendingConnectionDeliversTheCachedSuccess)
{
    ManagerRig rig(2);
    // The platforms are started in the proxy before any request is made, because an identity's
    // pending connections are fixed when its record is created. Here they are P0 and P1.
    rig.d_proxy->start(0);
    rig.d_proxy->start(1);
    rig.d_manager->connectionUp(k_P0, [] {});
    const auto identity = rig.newIdentity();
    const auto other = rig.newIdentity();
    ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(1)));
    ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(2)));
    ASSERT_EQ(0, rig.send(rig.request(), other, CorrelationId(3)));
    foundation::Blob success(rig.d_blobBufferFactory.get());
    foundation::BlobUtil::append(&success, "\x30\x00", 0, 2);
    authorizeActive(rig, identity, success);
    // With P0 marked as done, P1 is the one connection left that the success waits for.
    rig.d_manager->inspect([&](auto&, auto& requests, auto&) {
        requests.findByIdentity(identity.get())->markConnectionDone(k_P0);
    });

    // The manager was not told that P1 came up. Losing it counts all the same, because P1 is in
    // the record's pending set.
    rig.d_manager->connectionDown(k_P1);
    const auto events = rig.d_publisher->events();
    // Neither request of the identity has a queue, so both events go to the publisher, in the
    // order the requests were made.
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(CorrelationId(1),
              dynamic_cast<const ResponseEventImpl&>(*events[0]).correlationId());
    EXPECT_EQ(CorrelationId(2),
              dynamic_cast<const ResponseEventImpl&>(*events[1]).correlationId());
    EXPECT_EQ((std::vector<std::string>{"success 1", "success 2"}), rig.calls());
    rig.d_manager->inspect([&](auto&, auto& requests, auto&) {
        for (const auto& request : requests.findByIdentity(identity.get())->d_requests) {
            EXPECT_EQ(1, request->d_state);
        }
        // Without a cached success nothing is delivered.
        EXPECT_EQ(0, requests.findByIdentity(other.get())->d_requests.front()->d_state);
    });
}

// ---- outcome delivery ----

TEST(AuthorizationManagerTest, SuccessReachesEachQueuedRequestInOrderThenItsFunction)
{
    ManagerRig rig(1);
    const auto identity = rig.newIdentity();
    const auto queue = std::make_shared<EventQueueImpl>();
    ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(1), queue));
    ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(2)));
    AuthorizationManager::RequestList requests;
    // Copies the list out, so that publishSuccess can be called outside inspect with the same
    // request objects.
    rig.d_manager->inspect([&](auto&, auto& registry, auto&) {
        requests = registry.findByIdentity(identity.get())->d_requests;
    });
    foundation::Blob success(rig.d_blobBufferFactory.get());
    foundation::BlobUtil::append(&success, "\x30\x00", 0, 2);
    std::vector<std::string> order;
    for (const auto& request : requests) {
        request->d_onSuccess = [&order, queue, publisher = rig.d_publisher](
                                   const CorrelationId& id, const std::shared_ptr<UserHandleImpl>&,
                                   const std::optional<RequestGuid>&) {
            // Records how many events the queue and the publisher hold when the function runs.
            // "success 1 after 1+0" means that the event of request 1 was already on its queue and
            // that of request 2 not yet published, so each request gets its event, then its
            // function, before the next one's turn.
            order.push_back("success " + std::to_string(id.asInteger()) + " after " +
                            std::to_string(queue->events().length()) + "+" +
                            std::to_string(publisher->events().size()));
        };
    }
    rig.d_manager->publishSuccess(success, rig.d_service,
                                  rig.d_service->findOperation("AuthorizationRequest"), 5,
                                  requests, identity);
    EXPECT_EQ((std::vector<std::string>{"success 1 after 1+0", "success 2 after 1+1"}), order);
    std::shared_ptr<EventImpl> event;
    ASSERT_EQ(0, queue->tryNextEvent(&event));
    EXPECT_EQ(CorrelationId(1), dynamic_cast<const ResponseEventImpl&>(*event).correlationId());
}

// A local failure before success reaches the active request alone as a
// request failure (4, or 11 for an authorized-identity-mode identity); the
// identity's other handles are cancelled, and where the identity was
// authorized over V2 a NODE_STATUS withdraws it.
TEST(AuthorizationManagerTest, ALocalFailureNotifiesTheRequestAndWithdrawsTheOtherHandles)
{
    for (const bool sessionGenerated : {false, true}) {
        ManagerRig rig(2);
        rig.d_manager->connectionUp(k_P0, [] {});
        rig.d_manager->connectionUp(k_P1, [] {});
        const auto identity = rig.newIdentity();
        identity->setSessionGenerated(sessionGenerated);
        const auto queue = std::make_shared<EventQueueImpl>();
        // Both connections are up, so this request goes out twice. Request 2 is queued behind it
        // without a send and has no event queue.
        ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(1), queue));
        ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(2)));
        ASSERT_EQ(2u, rig.d_proxy->numSent());
        // Both belong to request 1, one for each handle sent. The count must drop to 0 once the
        // request has failed, or the queue would go on expecting answers.
        EXPECT_EQ(2u, queue->numPendingRequests());

        // The identity is authorized on P1 by a response carrying its user
        // information under service code 77.
        api::MessageProlog authorized(1228, 77);
        // Four bytes make the one word that addOption is told to take.
        const unsigned char info[4] = {1, 2, 3, 4};
        authorized.addOption(UserHandleImpl::k_AUTH_USER_INFO_OPTION, info, 1);
        identity->setAuthorization(k_P1, authorized);
        ASSERT_TRUE(identity->isAuthorizedOn(k_P1));

        HandlePtr failed;
        rig.d_manager->inspect([&](auto& handles, auto&, auto&) {
            failed = handles.find(identity->sequenceNumber(), k_P0);
        });
        ASSERT_TRUE(failed);
        // The handle on P0 fails while its sibling on P1 is still out. One call has to notify the
        // user, cancel the sibling, withdraw the authorization on P1 and start the queued request.
        rig.d_manager->underMutex([&] {
            rig.d_manager->failHandle(failed, true, "no way", foundation::Blob(), std::nullopt,
                                      std::nullopt);
        });

        std::shared_ptr<EventImpl> event;
        ASSERT_EQ(0, queue->tryNextEvent(&event));
        EXPECT_EQ(sessionGenerated ? 11 : 4, event->eventType());
        const auto message = firstMessage(*event);
        ASSERT_TRUE(message);
        EXPECT_EQ(CorrelationId(1), message->correlationId());
        const FieldImpl* root = message->fieldImpl().get();
        // No error details are passed to failHandle beyond the text, so the notice falls back to
        // the manager as source, UNCLASSIFIED and the code -1.
        EXPECT_EQ("AuthorizationManager", valueAt(root, {"reason", "source"}));
        EXPECT_EQ("UNCLASSIFIED", valueAt(root, {"reason", "category"}));
        EXPECT_EQ("-1", valueAt(root, {"reason", "errorCode"}));
        EXPECT_EQ("no way", valueAt(root, {"reason", "description"}));
        // The result 1 means the queue is empty: the user gets one event, not one for each handle.
        EXPECT_EQ(1, queue->tryNextEvent(&event));

        // The other handle: cancelled on P1, and the withdrawal sent there.
        const auto cancelled = rig.d_proxy->cancelled();
        // The cancel is for P1 alone; the handle on P0 has already ended, so there is nothing left
        // to cancel there.
        ASSERT_EQ(1u, cancelled.size());
        EXPECT_EQ(k_P1, cancelled[0].d_context);
        EXPECT_FALSE(identity->isAuthorizedOn(k_P1));
        EXPECT_EQ(0u, queue->numPendingRequests());
        // The failure function ran; the queued request became active and
        // was sent on both connections.
        EXPECT_EQ(std::vector<std::string>{"failure 1"}, rig.calls());
        const auto sent = rig.d_proxy->sent();
        // Two sends for request 1, then the withdrawal on P1, then two for request 2. The
        // withdrawal has to come before the new requests, because it carries the same identity tag
        // and would otherwise withdraw the one that follows it on P1.
        ASSERT_EQ(5u, sent.size());
        const api::MessageProlog& nodeStatus = sent[2].d_prolog;
        EXPECT_EQ(k_P1, sent[2].d_context);
        EXPECT_EQ("04 D4", prologHex(nodeStatus, 2, 2));
        // The service code is the 77 of the message that authorized the identity on P1, not the id
        // of the service the request was made for.
        EXPECT_EQ(77u, nodeStatus.serviceCode());
        EXPECT_EQ(2, nodeStatus.payloadEncoding());
        EXPECT_EQ(16, nodeStatus.flags());
        EXPECT_EQ("00 05 00 04 00 03 00 00 " + tagHex(*identity), optionHex(nodeStatus, 5));
        EXPECT_EQ("30 80 80 01 00 00 00", berPayloadTestUtil::spacedHex(blobBytes(sent[2].d_payload)));
        berPayloadTestUtil::expectAsn1Parses("30 80 80 01 00 00 00");
        EXPECT_EQ(1227, sent[3].d_prolog.messageType());
        EXPECT_EQ(1227, sent[4].d_prolog.messageType());
        rig.d_manager->inspect([&](auto&, auto& requests, auto&) {
            EXPECT_EQ(CorrelationId(2),
                      *requests.findByIdentity(identity.get())->d_activeCorrelationId);
        });
    }
}

TEST(AuthorizationManagerTest, AFailureAfterSuccessRevokesEveryRequestOfTheIdentity)
{
    // Both kinds of identity are tried because the event type depends on it: 11 for a
    // session-generated identity and 5 otherwise. Before success the second value would be 4.
    for (const bool sessionGenerated : {false, true}) {
        ManagerRig rig(1);
        rig.d_manager->connectionUp(k_P0, [] {});
        const auto identity = rig.newIdentity();
        identity->setSessionGenerated(sessionGenerated);
        const auto queue = std::make_shared<EventQueueImpl>();
        ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(1), queue));
        foundation::Blob success(rig.d_blobBufferFactory.get());
        foundation::BlobUtil::append(&success, "\x30\x00", 0, 2);
        authorizeActive(rig, identity, success);
        // The identity is already authorized, so this request is answered inside send. It has no
        // queue, so its success becomes the publisher's first event, and the revocation that
        // follows is found at index 1.
        ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(2)));  // at once
        ASSERT_EQ(1u, rig.d_publisher->events().size());

        HandlePtr failed;
        rig.d_manager->inspect([&](auto& handles, auto&, auto&) {
            failed = handles.find(identity->sequenceNumber(), k_P0);
        });
        rig.d_manager->underMutex([&] {
            rig.d_manager->failHandle(failed, true, "revoked", foundation::Blob(), std::nullopt,
                                      std::nullopt);
        });
        std::shared_ptr<EventImpl> onQueue;
        ASSERT_EQ(0, queue->tryNextEvent(&onQueue));  // the first success was not queued
        ASSERT_EQ(2u, rig.d_publisher->events().size());
        const std::shared_ptr<EventImpl> published = rig.d_publisher->events()[1];
        const int expected = sessionGenerated ? 11 : 5;
        // The revocation follows the route of each request: request 1 gets it on its own queue and
        // request 2 through the publisher, with the same content and its own correlation id.
        for (const auto& [event, id] :
             {std::make_pair(onQueue, 1), std::make_pair(published, 2)}) {
            EXPECT_EQ(expected, event->eventType());
            const auto message = firstMessage(*event);
            ASSERT_TRUE(message) << id;
            EXPECT_EQ(CorrelationId(id), message->correlationId());
            const FieldImpl* root = message->fieldImpl().get();
            EXPECT_EQ("1", valueAt(root, {"reason", "code"}));
            EXPECT_EQ("AuthorizationManager", valueAt(root, {"reason", "source"}));
            EXPECT_EQ("NO_AUTH", valueAt(root, {"reason", "category"}));
            EXPECT_EQ("N/A", valueAt(root, {"reason", "subcategory"}));
            EXPECT_EQ("revoked", valueAt(root, {"reason", "message"}));
        }
        // "success 1" is missing because authorizeActive set the state without calling the
        // function. Both failure functions run, in the order of the requests.
        EXPECT_EQ((std::vector<std::string>{"success 2", "failure 1", "failure 2"}),
                  rig.calls());
        // A revocation ends the identity's requests, so the correlation id no longer leads to an
        // identity.
        EXPECT_EQ(nullptr, rig.d_manager->identityFor(CorrelationId(2)));
    }
}

// Calls deliverAuthorizationRevoked directly, with the handle and requests taken from the
// registries. Unlike the revocation in the test above, this notice ignores the request's own queue
// and has type 11 even though the identity is not session-generated. The given code 17 and the
// text arrive unchanged in the reason.
TEST(AuthorizationManagerTest, TheRevocationAfterAV2RefusalAlwaysGoesToThePublisher)
{
    ManagerRig rig(1);
    rig.d_manager->connectionUp(k_P0, [] {});
    const auto identity = rig.newIdentity();
    const auto queue = std::make_shared<EventQueueImpl>();
    ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(1), queue));
    AuthorizationManager::RequestList requests;
    HandlePtr handle;
    rig.d_manager->inspect([&](auto& handles, auto& registry, auto&) {
        requests = registry.findByIdentity(identity.get())->d_requests;
        handle = handles.find(identity->sequenceNumber(), k_P0);
    });
    rig.d_manager->deliverAuthorizationRevoked(handle, requests, 17, "gone", std::nullopt);
    EXPECT_EQ(0, queue->events().length());
    ASSERT_EQ(1u, rig.d_publisher->events().size());
    const auto event = rig.d_publisher->events()[0];
    EXPECT_EQ(11, event->eventType());
    const auto message = firstMessage(*event);
    ASSERT_TRUE(message);
    EXPECT_EQ(CorrelationId(1), message->correlationId());
    const FieldImpl* root = message->fieldImpl().get();
    EXPECT_EQ("17", valueAt(root, {"reason", "code"}));
    EXPECT_EQ("AuthorizationManager", valueAt(root, {"reason", "source"}));
    EXPECT_EQ("NO_AUTH", valueAt(root, {"reason", "category"}));
    EXPECT_EQ("N/A", valueAt(root, {"reason", "subcategory"}));
    EXPECT_EQ("gone", valueAt(root, {"reason", "message"}));
}

// ---- lifecycle ----

class CancelRecordingManager : public AuthorizationManager {
  public:
    using AuthorizationManager::AuthorizationManager;
    // Replaces the real cancellation, so the ids are recorded and the empty collaborators this
    // manager is built with are not needed.
    void cancel(const CorrelationId& correlationId) override
    {
        d_cancelled.push_back(correlationId.asInteger());
    }
    std::vector<std::uint64_t> d_cancelled;
};

TEST(AuthorizationManagerTest, TheCancellerCancelsInListOrder)
{
    // Owned by a shared pointer, as the function from canceller() must be able to tell whether the
    // manager still exists; a later test calls such a function after the manager is gone.
    auto manager = std::make_shared<CancelRecordingManager>(AuthorizationManager::Collaborators(),
                                                            nullptr, false, 1);
    (*manager->canceller())({CorrelationId(3), CorrelationId(1), CorrelationId(2)});
    EXPECT_EQ((std::vector<std::uint64_t>{3, 1, 2}), manager->d_cancelled);
}

TEST(AuthorizationManagerTest, DestructionSendsNothingAndCallsNoFunction)
{
    // With two platforms and one connection, each identity has one handle out and one waiting, so
    // destruction meets both kinds, with and without an event queue.
    ManagerRig rig(2);
    rig.d_manager->connectionUp(k_P0, [] {});
    const auto queue = std::make_shared<EventQueueImpl>();
    ASSERT_EQ(0, rig.send(rig.request(), rig.newIdentity(), CorrelationId(1), queue));
    ASSERT_EQ(0, rig.send(rig.request(), rig.newIdentity(), CorrelationId(2)));
    auto unpurged = std::make_shared<EventQueueImpl>();
    ASSERT_EQ(0, rig.send(rig.request(), rig.newIdentity(), CorrelationId(3), unpurged));
    const std::weak_ptr<EventQueueImpl> watched = unpurged;
    // Drops the test's own reference. From here on the queue lives only as long as something
    // inside the manager's requests holds it, so `watched` expires with the manager unless the
    // queue and its requests keep each other alive.
    unpurged.reset();
    // Taken while the manager exists, to be called after it is gone. It must not keep the manager
    // alive, or the reset below would not destroy it.
    const CancelCallback canceller = rig.d_manager->canceller();
    const std::size_t sent = rig.d_proxy->numSent();
    rig.d_manager.reset();
    EXPECT_EQ(sent, rig.d_proxy->numSent());
    EXPECT_TRUE(rig.d_proxy->cancelled().empty());
    EXPECT_TRUE(rig.calls().empty());
    EXPECT_TRUE(rig.d_publisher->events().empty());
    // Functions handed out earlier no longer reach it.
    (*canceller)({CorrelationId(1)});
    // The first request was still registered with this queue, so purging runs what the manager
    // left there. That must find the manager gone and call none of the request's functions.
    queue->purge();
    EXPECT_TRUE(rig.calls().empty());
    // A queue and the requests registered with it do not keep each other.
    EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace qvlink::authorizationManagerTest
