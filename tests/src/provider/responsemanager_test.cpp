// The response manager: incoming permission and service requests become
// REQUEST events with pending contexts; cancels, lost connections and
// deregistrations end them; responses are matched, translated and sent as
// 1207 or 1215, and failures leave the context as it was.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blobstreambuf.h"
#include "groups/api/wire/messageutil.h"
#include "groups/api/wire/providerpayloads.h"
#include "include/qvlink/qvlink.h"
#include "src/common/errorutil.h"
#include "testing/judge.h"
#include "tests/src/provider/responsemanagerfixtures.h"

namespace qvlink::responseManagerTest {

namespace {

using subscriberManagerTest::k_A;
using subscriberManagerTest::k_B;

constexpr int k_WARN = 96;
constexpr int k_DEBUG = 160;
constexpr int k_TRACE = 192;

// Streams the connection through its own operator, so the expected log prefixes follow whatever
// text that operator prints instead of repeating it by hand.
std::string describe(const ConnectionContext& connection)
{
    std::ostringstream out;
    out << connection;
    return out.str();
}

// Gives an empty string both when no error is recorded and when the recorded text is empty. Read
// it straight after the call under test, since a later error replaces the text.
std::string lastErrorText()
{
    const ErrorUtil_ErrorInfo* info = ErrorUtil::errorInfo();
    return info ? std::string(info->text) : std::string();
}

// Turns the payload of a captured 1207 frame back into a ResolveResponse. A decoding failure is
// recorded but doesn't stop the test, so callers assert the number of results before they index
// into them.
api::protocol::ResolveResponse decodeResolve(const SentFrame& frame)
{
    // The blob keeps a pointer to this factory, so the factory has to outlive it; being static, it
    // also serves every later call. The stream buffer below likewise reads from the blob by
    // pointer.
    static foundation::PooledBlobBufferFactory factory(256);
    foundation::Blob payload(&factory);
    foundation::BlobUtil::append(&payload, frame.payload.data(), 0,
                                 static_cast<int>(frame.payload.size()));
    foundation::InBlobStreamBuf in(&payload);
    api::protocol::ResolveResponse response;
    // The 2 names the payload's encoding. It is the value that ResponsesCarryTheRequestsPrologData
    // expects in the low four bits of prolog byte 16, so the two must change together.
    EXPECT_EQ(0, api::MessageUtil::decodePayload(&response, 2, &in));
    return response;
}

// Built from data and size, so the text needs no terminator and embedded zero bytes are kept.
std::string str(const api::String& text) { return std::string(text.data(), text.size()); }

// An absent value prints as "<null>", which keeps it apart from one that is present but empty. The
// expected strings of the translation table rely on this.
std::string str(const api::Optional<api::String>& text)
{
    return text.isNull() ? "<null>" : str(text.value());
}

// Reads four bytes, most significant first: DE AD BE EF gives 0xDEADBEEF. The cast to unsigned
// char is needed where char is signed: 0xAD would otherwise widen to 0xFFFFFFAD and overwrite the
// byte above it. The caller ensures that at + 3 lies inside the string.
std::uint32_t be32(const std::string& bytes, std::size_t at)
{
    return (std::uint32_t(static_cast<unsigned char>(bytes[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           std::uint32_t(static_cast<unsigned char>(bytes[at + 3]));
}

// The RequestFailure of a REQUEST_STATUS event as "cid|source|category|
// errorCode|description|subcategory".
std::string failureOf(const std::shared_ptr<EventImpl>& event)
{
    // A wrong event type is recorded without stopping. The cast and null check below then return a
    // readable placeholder instead of dereferencing a null pointer.
    EXPECT_EQ(EventImpl::REQUEST_STATUS, event->eventType());
    auto single = std::dynamic_pointer_cast<SimpleEvent>(event);
    if (!single) {
        return "<not a single event>";
    }
    const MessageImpl& message = *single->message();
    // The text starts with the message type: a cancel of the request with id 12 reads
    // "RequestFailure|12||CANCELLED|0|Request is cancelled|<absent>". There the source is present
    // but empty, while the subcategory is not set at all.
    std::ostringstream out;
    out << message.messageType().string() << "|" << message.correlationId().asInteger() << "|"
        << elementText(message, "reason.source") << "|" << elementText(message, "reason.category")
        << "|" << elementText(message, "reason.errorCode") << "|"
        << elementText(message, "reason.description") << "|"
        << elementText(message, "reason.subcategory");
    return out.str();
}

}  // namespace

// ---- incoming requests ------------------------------------------------------

TEST(ResponseManagerIncoming, PermissionRequestsBecomeEventsWithPendingContexts)
{
    ResponseFixture t;
    // Taking the logs also empties the record. Dropping the setup's lines here lets the later
    // comparisons be exact instead of searches.
    t.takeLogs();
    ResolveIdentity identity;
    identity.d_uuid = 1234;
    identity.d_applicationId = 56;
    identity.d_seatType = 1;
    identity.d_userName = "jdoe";
    identity.d_appName = "pricer";
    identity.d_serviceName = "//ns/svc";
    identity.d_deviceName = "10.1.2.3";
    // The malformed topic sits between two good ones, which shows that it is skipped on its own
    // and doesn't end the processing of the list.
    t.permissionRequest({"//ns/svc/A", "bad", "//ns/svc/B"}, {7}, guidOf(1), k_A,
                        k_SERVICE_CODE, identity);

    const auto events = t.takeEvents();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(15, events[0]->eventType());
    auto list = std::dynamic_pointer_cast<SimpleEventList>(events[0]);
    ASSERT_TRUE(list);
    const MessageImpl& message = *list->messages().at(0);
    EXPECT_STREQ("PermissionRequest", message.messageType().string());
    // The manager assigns the correlation id itself. The application has to quote it in its
    // answer, since that is how a response finds its context.
    EXPECT_EQ(CorrelationId::e_AUTOGEN, message.correlationId().valueType());
    EXPECT_EQ(std::string(guidOf(1).text()), message.requestId());
    EXPECT_TRUE(message.userCredentials().has_value());
    // The topics element still lists "bad": the event shows the request as it came, and only the
    // set of topics awaiting an answer leaves the malformed one out.
    const std::vector<std::pair<const char*, std::string>> elements = {
        {"topics", "//ns/svc/A,bad,//ns/svc/B"}, {"uuid", "1234"},     {"applicationId", "56"},
        {"seatType", "1"},      {"userName", "jdoe"},  {"appName", "pricer"},
        {"serviceName", "//ns/svc"},            {"deviceAddress", "10.1.2.3"}};
    for (const auto& [name, value] : elements) {
        EXPECT_EQ(value, elementText(message, name)) << name;
    }
    const auto logs = t.takeLogs();
    // Each captured line is the severity, a space and the message: 96 is the value of k_WARN, 160
    // of k_DEBUG and 192 of k_TRACE.
    const std::vector<std::string> expected = {
        "96 Ignoring invalid resolve(permission) request because of bad topic bad",
        "160 Associate correlationId  with permission request contextId 7"};
    EXPECT_EQ(expected, logs);
    // The context waits for the two good topics: a third is refused.
    auto response = t.permissionResponse(message.correlationId());
    // Order matters here. A and B are accepted first, so when "bad" is refused there are two
    // results to undo, and the trace lines below name them in the order they were added.
    addTopic(response, "//ns/svc/A");
    addTopic(response, "//ns/svc/B");
    addTopic(response, "bad");
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, t.d_manager->sendResponse(response, false));
    EXPECT_EQ("Invalid original topic specified bad", lastErrorText());
    const std::vector<std::string> rolledBack = {"192 Rolling back for topic = //ns/svc/A",
                                                 "192 Rolling back for topic = //ns/svc/B"};
    EXPECT_EQ(rolledBack, t.takeLogs());

    // Requests that are dropped: every topic malformed; an unregistered
    // service code; each logs and publishes nothing.
    t.permissionRequest({"x", "//ns/svc/"}, {8});
    // The topic is well formed, so the service code 77 is the only reason for this request to be
    // dropped.
    t.permissionRequest({"//ns/svc/A"}, {9}, guidOf(1), k_A, 77);
    EXPECT_TRUE(t.takeEvents().empty());
    const std::vector<std::string> dropped = {
        "96 Ignoring invalid resolve(permission) request because of bad topic x",
        "96 Ignoring invalid resolve(permission) request because of bad topic //ns/svc/",
        "96 Ignore resolve(permission) request on unregistered service 77"};
    EXPECT_EQ(dropped, t.takeLogs());
    // Just the first request is counted: the refused response did not end it, and the dropped
    // requests left no context behind.
    EXPECT_EQ(1u, t.d_manager->numPending());
}

TEST(ResponseManagerIncoming, RequestWithoutIdGetsARandomVersion4Guid)
{
    ResponseFixture t;
    t.takeLogs();
    // Both kinds of request arrive without an id, so that the assignment is checked on the
    // permission path and on the service path.
    t.permissionRequest({"//ns/svc/A"}, {7}, std::nullopt);
    t.serviceRequest({8}, std::nullopt);
    const auto events = t.takeEvents();
    ASSERT_EQ(2u, events.size());
    // A set merges equal ids, so the final size of 2 shows that the two requests got different
    // ones.
    std::set<std::string> ids;
    for (const auto& event : events) {
        auto list = std::dynamic_pointer_cast<SimpleEventList>(event);
        ASSERT_TRUE(list);
        const std::string id = list->messages().at(0)->requestId();
        ids.insert(id);
        // Python's uuid module reads the text: version 4, RFC 4122 variant.
        int status = -1;
        // An independent reader checks the form of the id, so an error shared by the library's own
        // formatting and parsing could not hide.
        const std::string judged = testing_support::runCommand(
            "/usr/bin/python3 -c \"import uuid; u = uuid.UUID('" + id +
                "'); print(u.version, u.variant == uuid.RFC_4122)\"",
            &status);
        EXPECT_EQ(0, status);
        EXPECT_EQ("4 True\n", judged) << id;
    }
    EXPECT_EQ(2u, ids.size());
    int assigned = 0;
    for (const std::string& line : t.takeLogs()) {
        // The comparison adds 1 for each matching line. Counting, instead of comparing the whole
        // log, leaves room for the other lines these requests produce.
        assigned += line == "160 Assigning new requestIdto request without a requestId";
    }
    EXPECT_EQ(2, assigned);
}

TEST(ResponseManagerIncoming, ServiceRequestsBecomeEventsUnlessDeregistered)
{
    ResponseFixture t;
    t.takeLogs();
    const std::vector<unsigned char> info(16, 0xAB);
    // Of the two context words, just the first is used as the context id, which is why the log
    // line below says contextId=7 and doesn't mention the 9.
    t.serviceRequest({7, 9}, guidOf(3), info);
    const auto events = t.takeEvents();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(15, events[0]->eventType());
    auto list = std::dynamic_pointer_cast<SimpleEventList>(events[0]);
    ASSERT_TRUE(list);
    const MessageImpl& message = *list->messages().at(0);
    EXPECT_EQ(CorrelationId::e_AUTOGEN, message.correlationId().valueType());
    EXPECT_TRUE(message.timeReceived().has_value());
    // Compares pointers: the message must refer to the registered service object itself, not to an
    // equal copy.
    EXPECT_EQ(t.f.d_service, message.service());
    EXPECT_TRUE(message.userCredentials().has_value());
    EXPECT_EQ(std::string(guidOf(3).text()), message.requestId());
    const auto logs = t.takeLogs();
    ASSERT_EQ(1u, logs.size());
    // Only the start of the line is fixed here; what follows the closing parenthesis is left open,
    // hence the comparison by prefix length.
    const std::string prefix = "160 " + describe(k_A) +
                               " --> Service request (service=//ns/svc "
                               "operation=ReferenceDataRequest contextId=7) ";
    EXPECT_EQ(prefix, logs[0].substr(0, prefix.size()));

    // Clearing the flag affects new requests only. The request already pending stays, as the count
    // of 1 at the end shows; ending it takes handleServiceDeregistered.
    t.f.d_service->setIsRegistered(false);
    t.serviceRequest({8});
    EXPECT_TRUE(t.takeEvents().empty());
    EXPECT_EQ(std::vector<std::string>{"160 Ignore service request on deregistered service"},
              t.takeLogs());
    EXPECT_EQ(1u, t.d_manager->numPending());
}

TEST(ResponseManagerIncoming, CancelsReachTheFirstOfEqualContextIds)
{
    ResponseFixture t;
    // Both requests use context id 7 on the same connection, so they compete for one key although
    // they are of different kinds.
    t.permissionRequest({"//ns/svc/A"}, {7});
    t.serviceRequest({7});
    auto events = t.takeEvents();
    ASSERT_EQ(2u, events.size());
    const CorrelationId first = ResponseFixture::requestId(events[0]);
    const CorrelationId second = ResponseFixture::requestId(events[1]);
    EXPECT_FALSE(first == second);
    EXPECT_EQ(2u, t.d_manager->numPending());
    // Two contexts but one key: the second request finds the key taken and is filed by its
    // correlation id alone. A cancel, which knows just the key, can therefore reach only the
    // first.
    EXPECT_EQ(1u, t.d_manager->numKeyed());
    t.takeLogs();

    // Neither of these two cancels finds a request: 5 was never used, and 7 is known on k_A but
    // not on k_B, since the connection is part of the key.
    t.d_manager->handleRequestCancelled(wordsToBytes({5}), k_A);
    t.d_manager->handleRequestCancelled(wordsToBytes({7}), k_B);
    EXPECT_TRUE(t.takeEvents().empty());
    // The extra word 1 makes no difference, as the lookup uses the first context word alone.
    t.d_manager->handleRequestCancelled(wordsToBytes({7, 1}), k_A);
    events = t.takeEvents();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("RequestFailure|" + std::to_string(first.asInteger()) +
                  "||CANCELLED|0|Request is cancelled|<absent>",
              failureOf(events[0]));
    const std::vector<std::string> expected = {
        "160 " + describe(k_A) + "Request cancelled does not exist contextId=5",
        "160 " + describe(k_B) + "Request cancelled does not exist contextId=7",
        "160 " + describe(k_A) + " --> Incoming request cancelled contextId=7"};
    const auto logs = t.takeLogs(true);
    ASSERT_EQ(3u, logs.size());
    EXPECT_EQ(expected[0], logs[0]);
    EXPECT_EQ(expected[1], logs[1]);
    // The successful cancel names the request id in its line. The two misses above have no such
    // suffix, because no request was found whose id could be given.
    EXPECT_EQ(expected[2] + " { RequestId=" + std::string(guidOf(1).text()) + " } ", logs[2]);

    // The second is still answerable, though no cancel reaches it.
    EXPECT_EQ(1u, t.d_manager->numPending());
    // The key is not handed on when its owner ends, so a second cancel for 7 finds nothing. The
    // remaining request is still found by correlation id, and the final answer below removes it.
    t.d_manager->handleRequestCancelled(wordsToBytes({7}), k_A);
    EXPECT_TRUE(t.takeEvents().empty());
    EXPECT_EQ(0, t.d_manager->sendResponse(t.serviceResponse(second), false));
    EXPECT_EQ(0u, t.d_manager->numPending());
}

// One request's end leaves another's bookkeeping whole: the final answer to
// the second of two equal keys keeps the first cancellable; a lost
// connection ends requests filed by correlation id only too.
TEST(ResponseManagerIncoming, EqualKeysKeepTheirOwnBookkeeping)
{
    ResponseFixture t;
    t.serviceRequest({7});
    t.serviceRequest({7});
    auto events = t.takeEvents();
    ASSERT_EQ(2u, events.size());
    const CorrelationId first = ResponseFixture::requestId(events[0]);
    const CorrelationId second = ResponseFixture::requestId(events[1]);
    // The second request doesn't own the key, so its removal must leave the key alone. If removal
    // erased by key without checking the owner, the cancel on the next line would find nothing and
    // the first request would stay pending.
    EXPECT_EQ(0, t.d_manager->sendResponse(t.serviceResponse(second), false));
    t.d_manager->handleRequestCancelled(wordsToBytes({7}), k_A);
    events = t.takeEvents();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("RequestFailure|" + std::to_string(first.asInteger()) +
                  "||CANCELLED|0|Request is cancelled|<absent>",
              failureOf(events[0]));

    // Three pending requests are set up with a single key between them: one owns key 9, one shares
    // its words without owning it, and one has no words to form a key from.
    t.serviceRequest({9});
    t.serviceRequest({9});
    t.serviceRequest({});  // no context id: filed by correlation id only
    events = t.takeEvents();
    ASSERT_EQ(3u, events.size());
    t.takeLogs();
    t.d_manager->handleConnectionDown(k_A);
    const auto lost = t.takeEvents();
    ASSERT_EQ(3u, lost.size());
    // The failures come in the order in which the requests arrived, so lost[i] belongs to
    // events[i] whether or not the request has a key.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ("RequestFailure|" +
                      std::to_string(ResponseFixture::requestId(events[i]).asInteger()) +
                      "||CANCELLED|0|Request is cancelled due to lost connection|<absent>",
                  failureOf(lost[i]));
    }
    const std::vector<std::string> expected = {
        "160 Incoming request cancelled contextId=9 due to lost connection",
        "160 Incoming request cancelled contextId=9 due to lost connection",
        "160 Incoming request cancelled contextId=none due to lost connection"};
    // A request without context words is logged as contextId=none.
    EXPECT_EQ(expected, t.takeLogs());
    // Both counts must reach zero: a leftover key would point at an ended request and could catch
    // a cancel meant for a later one with the same words.
    EXPECT_EQ(0u, t.d_manager->numPending());
    EXPECT_EQ(0u, t.d_manager->numKeyed());
}

TEST(ResponseManagerIncoming, LossesAndDeregistrationsEndTheirContexts)
{
    ResponseFixture t;
    // Context id 7 is used on both connections. Losing k_A must end its two requests and leave the
    // third, on k_B, untouched.
    t.permissionRequest({"//ns/svc/A"}, {7}, guidOf(1), k_A);
    t.serviceRequest({8}, guidOf(2), std::nullopt, k_A);
    t.serviceRequest({7}, guidOf(3), std::nullopt, k_B);
    auto events = t.takeEvents();
    ASSERT_EQ(3u, events.size());
    t.takeLogs();
    t.d_manager->handleConnectionDown(k_A);
    auto lost = t.takeEvents();
    ASSERT_EQ(2u, lost.size());
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ("RequestFailure|" +
                      std::to_string(ResponseFixture::requestId(events[i]).asInteger()) +
                      "||CANCELLED|0|Request is cancelled due to lost connection|<absent>",
                  failureOf(lost[i]));
        auto single = std::dynamic_pointer_cast<SimpleEvent>(lost[i]);
        // The seeds are 1 and 2 for i = 0 and 1. The failure message carries the id of the request
        // that it ends, so the application can match it that way too.
        EXPECT_EQ(std::string(guidOf(static_cast<unsigned char>(i + 1)).text()),
                  single->message()->requestId());
    }
    const std::vector<std::string> expected = {
        "160 Incoming request cancelled contextId=7 due to lost connection",
        "160 Incoming request cancelled contextId=8 due to lost connection"};
    EXPECT_EQ(expected, t.takeLogs());
    EXPECT_EQ(1u, t.d_manager->numPending());

    // The service goes: its remaining request (on the other connection) too.
    t.d_manager->handleServiceDeregistered(t.f.d_services->getService("//ns/other"));
    EXPECT_TRUE(t.takeEvents().empty());
    t.d_manager->handleServiceDeregistered(t.f.d_service);
    lost = t.takeEvents();
    ASSERT_EQ(1u, lost.size());
    // The text is the plain "Request is cancelled", the same as for a cancel from the platform;
    // only a dropped connection adds its cause.
    EXPECT_EQ("RequestFailure|" +
                  std::to_string(ResponseFixture::requestId(events[2]).asInteger()) +
                  "||CANCELLED|0|Request is cancelled|<absent>",
              failureOf(lost[0]));
    EXPECT_EQ(0u, t.d_manager->numPending());
}

// ---- responses --------------------------------------------------------------

TEST(ResponseManagerResponses, PermissionsAnsweredTopicByTopic)
{
    ResponseFixture t;
    t.permissionRequest({"//ns/svc/A", "//ns/svc/B"}, {7, 0xDEADBEEF}, guidOf(4));
    const CorrelationId id = ResponseFixture::requestId(t.takeEvents().at(0));
    t.takeLogs();

    auto first = t.permissionResponse(id);
    addTopic(first, "//ns/svc/A");
    // B is still unanswered, so the partial flag is kept and the frame goes out with flags 1.
    EXPECT_EQ(0, t.d_manager->sendResponse(first, true));
    auto frames = t.d_proxy->take();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(1207, frames[0].prolog.messageType());
    EXPECT_EQ(1, frames[0].prolog.flags());
    auto decoded = decodeResolve(frames[0]);
    ASSERT_EQ(1u, decoded.resolveResult().size());
    EXPECT_EQ("//ns/svc/A", str(decoded.resolveResult()[0].topicString()));
    auto logs = t.takeLogs();
    ASSERT_EQ(1u, logs.size());
    const std::string prefix = "160 " + describe(k_A) + " <-- ResolveResponse = ";
    EXPECT_EQ(prefix, logs[0].substr(0, prefix.size()));
    // The ending ", isPartial = 1" is 15 characters long, and comparing from the back avoids
    // fixing the printed response in between.
    EXPECT_EQ(", isPartial = 1", logs[0].substr(logs[0].size() - 15));

    // B, said to be partial, is the last topic: sent final.
    auto second = t.permissionResponse(id);
    addTopic(second, "//ns/svc/B");
    // The caller's partial flag is overridden once no topic is left: the frame has flags 0 and the
    // context is removed, though true was passed.
    EXPECT_EQ(0, t.d_manager->sendResponse(second, true));
    frames = t.d_proxy->take();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(0, frames[0].prolog.flags());
    logs = t.takeLogs();
    ASSERT_EQ(2u, logs.size());
    EXPECT_EQ(", isPartial = 0", logs[0].substr(logs[0].size() - 15));
    EXPECT_EQ("160 Removing completed request from pendingPermissionRequests map.", logs[1]);
    EXPECT_EQ(0u, t.d_manager->numPending());

    // The context no longer exists, so a late answer is refused just as one with an unknown id
    // would be, before its topics are looked at.
    auto third = t.permissionResponse(id);
    addTopic(third, "//ns/svc/B");
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, t.d_manager->sendResponse(third, false));
    EXPECT_EQ("No matching permission requests for response", lastErrorText());
    logs = t.takeLogs();
    ASSERT_EQ(1u, logs.size());
    EXPECT_EQ("96 No matching permission requests for response [ valueType=AUTOGEN classId=0 value=" +
                  std::to_string(id.asInteger()) + " ]",
              logs[0]);

    // A twice in one response: the earlier result is rolled back.
    t.permissionRequest({"//ns/svc/A", "//ns/svc/B"}, {8});
    const CorrelationId again = ResponseFixture::requestId(t.takeEvents().at(0));
    t.takeLogs();
    auto twice = t.permissionResponse(again);
    addTopic(twice, "//ns/svc/A");
    // The first entry already took A off the waiting topics, so the second finds it missing and is
    // refused as an invalid topic. The whole response then fails and nothing is sent, not even the
    // first entry.
    addTopic(twice, "//ns/svc/A");
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, t.d_manager->sendResponse(twice, false));
    EXPECT_EQ("Invalid original topic specified //ns/svc/A", lastErrorText());
    EXPECT_EQ(std::vector<std::string>{"192 Rolling back for topic = //ns/svc/A"}, t.takeLogs());
    EXPECT_TRUE(t.d_proxy->take().empty());
    auto both = t.permissionResponse(again);
    // Topics may be answered in another order than they were requested. That A is accepted here
    // also proves that the rollback gave it back.
    addTopic(both, "//ns/svc/B");
    addTopic(both, "//ns/svc/A");
    EXPECT_EQ(0, t.d_manager->sendResponse(both, false));
    EXPECT_EQ(1u, t.d_proxy->take().size());
    EXPECT_EQ(0u, t.d_manager->numPending());
}

// One TopicPermission entry and what it becomes, or the error it raises.
TEST(ResponseManagerResponses, TopicPermissionTranslation)
{
    // A row fills one entry for //ns/svc/A and states the outcome:
    // "result|category|subcategory|source|text|unique topic" for a sent response, or "error: " and
    // the last-error text for a refused one.
    struct Row {
        const char* label;
        std::function<void(FieldImpl* entry)> fill;
        // Zero is success, and any other value used here is a failure. The number itself isn't
        // passed on: the rows with 1 and 2 get their outcome from the reason's category.
        std::int32_t result;
        std::string expected;  // the ResolveResult printed below, or the error text
    };
    const auto reason = [](FieldImpl* entry, const char* category) {
        FieldImpl* r = child(entry, "reason");
        if (category) {
            setText(r, "category", category);
        }
        return r;
    };
    // The category is matched without regard to case: bad_topic gives 3, Not_Authorized gives 7
    // and other names give 11, while the text is passed on as written. A failure without a reason
    // becomes 11 with UNCLASSIFIED. Failures have no unique topic; successes have no category.
    const std::vector<Row> rows = {
        {"bad topic", [&](FieldImpl* e) { reason(e, "bad_topic"); }, 1,
         "3|bad_topic|<null>|<null>|<null>|<null>"},
        {"not authorized", [&](FieldImpl* e) { reason(e, "Not_Authorized"); }, 2,
         "7|Not_Authorized|<null>|<null>|<null>|<null>"},
        {"other", [&](FieldImpl* e) { reason(e, "TIMEOUT"); }, 1,
         "11|TIMEOUT|<null>|<null>|<null>|<null>"},
        {"no reason", [](FieldImpl*) {}, 1, "11|UNCLASSIFIED|<null>|<null>|<null>|<null>"},
        {"reason texts",
         [&](FieldImpl* e) {
             // The texts land in their own fields, but errorCode 42 appears nowhere in the result;
             // the check that resultCode is null below covers this.
             FieldImpl* r = reason(e, "NOT_AUTHORIZED");
             setText(r, "subcategory", "seat");
             setText(r, "source", "entitlements");
             setText(r, "description", "no access");
             setInt(r, "errorCode", 42);
         },
         1, "7|NOT_AUTHORIZED|seat|entitlements|no access|<null>"},
        {"plain success", [](FieldImpl*) {}, 0, "0|<null>|<null>|<null>|<null>|//ns/svc/A"},
        {"resolved with code",
         [](FieldImpl* e) {
             // The code is appended to the resolved topic as an option. With no options present it
             // starts with "?", giving //ns/svc/XYZ?API::SSC=5.
             setText(e, "resolvedTopic", "//ns/svc/XYZ");
             setInt(e, "subServiceCode", 5);
         },
         0, "0|<null>|<null>|<null>|<null>|//ns/svc/XYZ?API::SSC=5"},
        {"resolved with options and code",
         [](FieldImpl* e) {
             // This topic already has an option, so the code is joined with "&". When no resolved
             // topic is set, as in the next row, the requested topic is extended instead; 0 is a
             // valid code there, while -1 is refused.
             setText(e, "resolvedTopic", "//ns/svc/XYZ?x=1");
             setInt(e, "subServiceCode", 5);
         },
         0, "0|<null>|<null>|<null>|<null>|//ns/svc/XYZ?x=1&API::SSC=5"},
        {"code on the topic", [](FieldImpl* e) { setInt(e, "subServiceCode", 0); }, 0,
         "0|<null>|<null>|<null>|<null>|//ns/svc/A?API::SSC=0"},
        {"negative code", [](FieldImpl* e) { setInt(e, "subServiceCode", -1); }, 0,
         "error: Invalid subservice code -1 specified for topic //ns/svc/A"},
        {"malformed resolved topic", [](FieldImpl* e) { setText(e, "resolvedTopic", "abc"); },
         0, "error: Invalid resolve topic specified abc"},
        {"exception without reason",
         [](FieldImpl* e) {
             // Each of the last three rows leaves out exactly one required member of an otherwise
             // started item, so the error text must name that member.
             FieldImpl* item = nullptr;
             child(e, "exceptions")->appendElement(&item);
             setText(item, "fieldId", "BID");
         },
         0, "error: Invalid permission response: 'reason' not set"},
        {"permission without service",
         [](FieldImpl* e) {
             FieldImpl* item = nullptr;
             child(e, "permissions")->appendElement(&item);
             child(item, "eids")->setValueInt32(1, FieldImpl::k_APPEND);
         },
         0, "error: Invalid permission response: 'permissionService' not set"},
        {"permission without eids",
         [](FieldImpl* e) {
             FieldImpl* item = nullptr;
             child(e, "permissions")->appendElement(&item);
             setText(item, "permissionService", "//ns/perm");
         },
         0, "error: Invalid permission response: 'eids' not set"},
    };
    // One fixture serves all rows, and each row uses context id 7 again. A row must therefore end
    // with its request answered, or its key would still be taken in the next one.
    ResponseFixture t;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        t.permissionRequest({"//ns/svc/A"}, {7});
        const CorrelationId id = ResponseFixture::requestId(t.takeEvents().at(0));
        auto response = t.permissionResponse(id);
        row.fill(addTopic(response, "//ns/svc/A", row.result));
        const int rc = t.d_manager->sendResponse(response, false);
        // Taken before the branch, so the refused case can show that nothing was sent and the
        // later count of 1 belongs to the good answer alone.
        const auto frames = t.d_proxy->take();
        // A match at position 0 makes this a test for the prefix; the substr(7) below skips the
        // seven characters of "error: ".
        if (row.expected.rfind("error: ", 0) == 0) {
            EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, rc);
            EXPECT_EQ(row.expected.substr(7), lastErrorText());
            EXPECT_TRUE(frames.empty());
            // The context is untouched: a good answer still goes.
            auto good = t.permissionResponse(id);
            addTopic(good, "//ns/svc/A");
            EXPECT_EQ(0, t.d_manager->sendResponse(good, false));
            EXPECT_EQ(1u, t.d_proxy->take().size());
            continue;
        }
        ASSERT_EQ(0, rc);
        ASSERT_EQ(1u, frames.size());
        const auto decoded = decodeResolve(frames[0]);
        ASSERT_EQ(1u, decoded.resolveResult().size());
        const api::protocol::ResolveResult& result = decoded.resolveResult()[0];
        const api::protocol::ResultCode& code = result.responseCode();
        EXPECT_EQ("//ns/svc/A", str(result.topicString()));
        EXPECT_TRUE(code.resultCode().isNull());  // the error code is not carried
        const std::string got = std::to_string(code.result().toBaseValue()) + "|" +
                                str(code.category()) + "|" + str(code.subcategory()) + "|" +
                                str(code.sourceId()) + "|" + str(code.resultText()) + "|" +
                                str(result.uniqueTopicString());
        EXPECT_EQ(row.expected, got);
    }
    t.takeLogs();
}

TEST(ResponseManagerResponses, ExceptionsAndPermissionsFieldByField)
{
    ResponseFixture t;
    t.permissionRequest({"//ns/svc/A"}, {7});
    const CorrelationId id = ResponseFixture::requestId(t.takeEvents().at(0));
    auto response = t.permissionResponse(id);
    FieldImpl* entry = addTopic(response, "//ns/svc/A");
    FieldImpl* exception = nullptr;
    child(entry, "exceptions")->appendElement(&exception);
    setText(exception, "fieldId", "BID");
    FieldImpl* reason = child(exception, "reason");
    setText(reason, "source", "src");
    setInt(reason, "errorCode", 17);
    setText(reason, "category", "FIELD");
    setText(reason, "description", "not served");
    setText(reason, "subcategory", "sub");
    FieldImpl* bare = nullptr;
    child(entry, "exceptions")->appendElement(&bare);
    // Fetching the child creates an empty reason, which is enough to pass the check that 'reason'
    // is set. Its absent texts and the absent fieldId must then arrive as nulls, not as empty
    // strings.
    child(bare, "reason");
    for (const char* service : {"//ns/perm1", "//ns/perm2"}) {
        FieldImpl* permission = nullptr;
        child(entry, "permissions")->appendElement(&permission);
        setText(permission, "permissionService", service);
        // The same two values go to both permissions, one of them negative, to check order and
        // sign and that each permission keeps its own list.
        for (std::int32_t eid : {3, -4}) {
            child(permission, "eids")->setValueInt32(eid, FieldImpl::k_APPEND);
        }
    }
    ASSERT_EQ(0, t.d_manager->sendResponse(response, false));
    const auto decoded = decodeResolve(t.d_proxy->take().at(0));
    const api::protocol::ResolveResult& result = decoded.resolveResult().at(0);
    const auto& exceptions = result.responseCode().exceptions();
    ASSERT_EQ(2u, exceptions.size());
    EXPECT_EQ("BID", str(exceptions[0].field()));
    EXPECT_EQ("src", str(exceptions[0].errorInfo().source()));
    EXPECT_EQ(17, exceptions[0].errorInfo().code());
    EXPECT_EQ("FIELD", str(exceptions[0].errorInfo().category()));
    EXPECT_EQ("not served", str(exceptions[0].errorInfo().errorMessage()));
    EXPECT_EQ("sub", str(exceptions[0].errorInfo().subcategory()));
    EXPECT_EQ("<null>", str(exceptions[1].field()));
    EXPECT_EQ("<null>", str(exceptions[1].errorInfo().subcategory()));
    ASSERT_EQ(2u, result.permissions().size());
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(i ? "//ns/perm2" : "//ns/perm1", str(result.permissions()[i].permissionService()));
        ASSERT_EQ(2u, result.permissions()[i].eids().size());
        EXPECT_EQ(3, result.permissions()[i].eids()[0]);
        EXPECT_EQ(-4, result.permissions()[i].eids()[1]);
    }
    EXPECT_TRUE(result.alternateTopicStrings().empty());
}

TEST(ResponseManagerResponses, ResponsesCarryTheRequestsPrologData)
{
    ResponseFixture t;
    std::vector<unsigned char> info;
    // The bytes run from A0 to AF and all differ, so a swapped or shifted copy of the request info
    // would be noticed.
    for (int i = 0; i < 16; ++i) {
        info.push_back(static_cast<unsigned char>(0xA0 + i));
    }
    const std::vector<std::uint32_t> words = {7, 0xDEADBEEF, 3};
    t.permissionRequest({"//ns/svc/A", "//ns/svc/B"}, words, guidOf(0x10));
    t.serviceRequest(words, guidOf(0x20), info);
    t.serviceRequest({11}, guidOf(0x30));
    const auto events = t.takeEvents();
    ASSERT_EQ(3u, events.size());
    t.takeLogs();

    auto permission = t.permissionResponse(ResponseFixture::requestId(events[0]));
    // Only A is answered. With both topics the manager would send the response as final, and the
    // expected flags of 1 would not hold.
    addTopic(permission, "//ns/svc/A");
    ASSERT_EQ(0, t.d_manager->sendResponse(permission, true));
    ASSERT_EQ(0, t.d_manager->sendResponse(t.serviceResponse(ResponseFixture::requestId(events[1])), false));
    ASSERT_EQ(0, t.d_manager->sendResponse(t.serviceResponse(ResponseFixture::requestId(events[2])), true));
    const auto frames = t.d_proxy->take();
    ASSERT_EQ(3u, frames.size());

    struct Expected {
        std::uint16_t type;
        std::uint16_t flags;
        std::vector<std::uint32_t> words;
        unsigned char guidSeed;
        bool hasInfo;
    };
    const Expected expected[] = {{1207, 1, words, 0x10, false},
                                 {1215, 0, words, 0x20, true},
                                 {1215, 1, {11}, 0x30, false}};
    // The fixed fields are read from the raw bytes, independently of the library's prolog reader,
    // which is used only for the options further down.
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string& p = frames[i].prologBytes;
        EXPECT_EQ(k_A, frames[i].connection);
        // Multi-byte fields are big-endian: bytes 04 B7 give 4 * 256 + 183 = 1207.
        EXPECT_EQ(expected[i].type, (static_cast<unsigned char>(p[2]) << 8) |
                                        static_cast<unsigned char>(p[3]));
        EXPECT_EQ(2, p[16] & 0x0F);
        EXPECT_EQ(expected[i].flags, (static_cast<unsigned char>(p[18]) << 8) |
                                         static_cast<unsigned char>(p[19]));
        // Bytes 8 and 9 hold the prolog's length in words of four bytes, so the value times 4 must
        // equal the bytes captured.
        const std::size_t prologWords = (static_cast<unsigned char>(p[8]) << 8) |
                                        static_cast<unsigned char>(p[9]);
        EXPECT_EQ(prologWords * 4, p.size());
        // The top two bits of byte 10 hold the number of padding bytes, from 0 to 3; its low six
        // bits hold the number of context words, read below.
        const std::size_t padding = (static_cast<unsigned char>(p[10]) >> 6) & 3;
        // The total counts prolog, payload and padding. With a prolog of 15 words and a payload of
        // 50 bytes it would be 60 + 50 + 2 = 112, the 2 rounding the payload up to whole words.
        EXPECT_EQ(prologWords * 4 + frames[i].payload.size() + padding, be32(p, 4));
        EXPECT_EQ(0u, (frames[i].payload.size() + padding) % 4);
        const std::size_t count = static_cast<unsigned char>(p[10]) & 0x3F;
        // Asserted, not just expected, because the loop below indexes the expected words by this
        // count.
        ASSERT_EQ(expected[i].words.size(), count);
        // Byte 11 gives the header's length in words, and the context words start right behind it:
        // after a header of 20 bytes, word 1 is at offset 24.
        const std::size_t header = static_cast<unsigned char>(p[11]) * 4;
        for (std::size_t w = 0; w < count; ++w) {
            EXPECT_EQ(expected[i].words[w], be32(p, header + 4 * w));
        }
        const api::MessageProlog& prolog = frames[i].prolog;
        // Option 26 carries the request's GUID back, four words for its 16 bytes. The check
        // against the end must come before the iterator is read.
        const api::OptionIterator guid = prolog.findOption(26);
        ASSERT_NE(prolog.endOptions(), guid);
        ASSERT_EQ(4, guid.numWords());
        EXPECT_EQ(0, std::memcmp(guidOf(expected[i].guidSeed).bytes(), guid.value(), 16));
        const api::OptionIterator option8 = prolog.findOption(8);
        // Option 8 returns the request info and must be missing when the request brought none,
        // instead of being sent empty.
        EXPECT_EQ(expected[i].hasInfo, option8 != prolog.endOptions());
        if (expected[i].hasInfo) {
            ASSERT_EQ(4, option8.numWords());
            EXPECT_EQ(0, std::memcmp(info.data(), option8.value(), 16));
        }
        // openssl reads each payload as one whole DER/BER value.
        bool accepted = false;
        const std::string parsed = subscriberManagerTest::asn1parse(frames[i].payload, &accepted);
        EXPECT_TRUE(accepted) << parsed;
    }
    const auto logs = t.takeLogs();
    ASSERT_EQ(3u, logs.size());
    const std::string service = "160 " + describe(k_A) + " <-- Service response (isPartial=0 contextId=7) ";
    // The line names the first context word only, 7 of the three. Index 0 is the permission
    // response, which has its own log format.
    EXPECT_EQ(service, logs[1].substr(0, service.size()));
    const std::string partial = "160 " + describe(k_A) + " <-- Service response (isPartial=1 contextId=11) ";
    EXPECT_EQ(partial, logs[2].substr(0, partial.size()));
    EXPECT_EQ(2u, t.d_manager->numPending());  // the permission (B) and 11 stay
}

TEST(ResponseManagerResponses, FailuresLeaveTheContextPending)
{
    ResponseFixture t;
    t.permissionRequest({"//ns/svc/A", "//ns/svc/B"}, {7});
    t.serviceRequest({8});
    const auto events = t.takeEvents();
    const CorrelationId permissionId = ResponseFixture::requestId(events[0]);
    const CorrelationId serviceId = ResponseFixture::requestId(events[1]);
    t.takeLogs();

    // Mismatched kinds, another operation, an empty event.
    auto asPermission = t.permissionResponse(serviceId);
    // The topic is one the permission request does wait for, so the refusal comes from the kind of
    // request behind the id and not from the topic.
    addTopic(asPermission, "//ns/svc/A");
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, t.d_manager->sendResponse(asPermission, false));
    EXPECT_EQ("No matching permission requests for response", lastErrorText());
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
              t.d_manager->sendResponse(t.serviceResponse(permissionId), false));
    EXPECT_EQ("No matching service requests for response", lastErrorText());
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
              t.d_manager->sendResponse(
                  t.serviceResponse(serviceId, "UserEntitlementsAuthorization"), false));
    EXPECT_EQ("Invalid response event for service request", lastErrorText());
    // No response message is set on this event, unlike on those the fixture builds, which is what
    // makes it empty.
    auto empty = std::make_shared<OutResponseEventImpl>(serviceId, t.f.d_service, false);
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, t.d_manager->sendResponse(empty, false));
    EXPECT_EQ("Attempted to send empty response", lastErrorText());
    auto noTopics = t.permissionResponse(permissionId);
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, t.d_manager->sendResponse(noTopics, false));
    EXPECT_EQ("Invalid permission response: 'topicPermissions' not set", lastErrorText());
    EXPECT_TRUE(t.d_proxy->take().empty());
    const auto logs = t.takeLogs();
    // Five responses were refused but four lines are logged: the missing topicPermissions sets the
    // last-error text only.
    ASSERT_EQ(4u, logs.size());
    const std::string id = " [ valueType=AUTOGEN classId=0 value=";
    EXPECT_EQ("96 No matching permission requests for response" + id +
                  std::to_string(serviceId.asInteger()) + " ]",
              logs[0]);
    EXPECT_EQ("96 No matching service requests for response" + id +
                  std::to_string(permissionId.asInteger()) + " ]",
              logs[1]);
    EXPECT_EQ("96 Invalid response event for service request[ valueType=AUTOGEN classId=0 value=" +
                  std::to_string(serviceId.asInteger()) + " ]",
              logs[2]);
    EXPECT_EQ("96 Attempted to send empty response", logs[3]);

    // Send results: 1, 2 and any other map to codes without a last-error
    // text; the context stays, its topics given back.
    struct Row {
        int sendResult;
        int code;
    };
    for (const Row row : {Row{1, QVLINK_ERROR_IO_ERROR}, Row{2, QVLINK_ERROR_MSG_TOO_LARGE},
                          Row{7, 1}}) {
        SCOPED_TRACE(row.sendResult);
        // Clears the text left by the refusals above; otherwise the later check for an empty text
        // would tell nothing about the send failures.
        ErrorUtil::setError(0, "");
        // One result for each of the two sends in this pass: the service response takes the first,
        // the permission response the second.
        t.d_proxy->script({row.sendResult, row.sendResult});
        EXPECT_EQ(row.code, t.d_manager->sendResponse(t.serviceResponse(serviceId), false));
        auto permission = t.permissionResponse(permissionId);
        addTopic(permission, "//ns/svc/A");
        // Answering both topics in every pass tests the rollback: were they not given back after a
        // failed send, the next pass would get an illegal-argument error instead of the row's
        // code.
        addTopic(permission, "//ns/svc/B");
        EXPECT_EQ(row.code, t.d_manager->sendResponse(permission, false));
        EXPECT_EQ("", lastErrorText());
        // The proxy records a frame even when it reports a failure, so two frames show that both
        // responses got as far as the send.
        EXPECT_EQ(2u, t.d_proxy->take().size());
        EXPECT_EQ(2u, t.d_manager->numPending());
    }
    t.takeLogs();

    // A partial service response, then a final one: removed after the second.
    EXPECT_EQ(0, t.d_manager->sendResponse(t.serviceResponse(serviceId), true));
    EXPECT_EQ(2u, t.d_manager->numPending());
    EXPECT_EQ(0, t.d_manager->sendResponse(t.serviceResponse(serviceId), false));
    EXPECT_EQ(1u, t.d_manager->numPending());
    const auto frames = t.d_proxy->take();
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(1, frames[0].prolog.flags());
    EXPECT_EQ(0, frames[1].prolog.flags());
    // The permission request still has both topics.
    auto both = t.permissionResponse(permissionId);
    addTopic(both, "//ns/svc/A");
    addTopic(both, "//ns/svc/B");
    // Accepted only if both topics are still waiting after the three failed sends; as the last
    // pending request, it brings the count to zero.
    EXPECT_EQ(0, t.d_manager->sendResponse(both, false));
    EXPECT_EQ(0u, t.d_manager->numPending());
}

}  // namespace qvlink::responseManagerTest
