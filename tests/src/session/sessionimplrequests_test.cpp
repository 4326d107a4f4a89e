// The session's sendRequest and sendRawRequest over the session harness:
// the refusals in their order, the correlation id's registration and
// release, the identity chosen (with its log lines), the preferred route
// taken from the subscription it names (option 20, read back by Python's
// struct), and the raw send's pass-through to the request provider.

#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/logging/severity.h"
#include "groups/api/wire/messageprolog.h"
#include "include/qvlink/qvlink.h"
#include "src/common/errorutil.h"
#include "src/common/userhandleimpl.h"
#include "src/events/eventqueueimpl.h"
#include "src/requests/requestmanager.h"
#include "src/services/adminserviceholder.h"
#include "src/session/sessionimpl.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "testing/requestmanagerfakes.h"
#include "testing/sessionfakes.h"
#include "testing/standinsubscriptionmanager.h"

namespace qvlink::sessionImplRequestsTest {

using namespace requestManagerFakes;
using testing_support::SessionHarness;
using testing_support::SessionHarnessOptions;

// Records the raw sends; sends nothing and stops quietly.
class RawRecordingProvider : public RequestProviderImpl {
  public:
    // The base gets empty collaborators because the raw test reaches this provider through
    // sendRequestWithTimeout, which is overridden below.
    RawRecordingProvider() : RequestProviderImpl({}, {}, {}, 0) {}

    // One recorded call. The callback and the identity are reduced to whether they were set, and
    // the prolog to its message type; the payload is not kept.
    struct Raw {
        std::uint16_t messageType;
        CorrelationId correlationId;
        bool hasCallback;
        foundation::TimeInterval timeout;
        bool hasIdentity;
        bool retryOnFailover;
        ConnectionContext context;
    };

    int sendRequestWithTimeout(const api::MessageProlog& prolog, const foundation::Blob&,
                               const CorrelationId& correlationId,
                               const ResponseCallback& callback,
                               const foundation::TimeInterval& timeout, const Identity& identity,
                               bool retryOnFailover, const ConnectionContext& context) override
    {
        // The call is recorded before d_result is returned, so a send told to fail is counted as
        // well: the raw test gets two records from one send answered 0 and one answered -1.
        std::lock_guard<std::mutex> guard(d_mutex);
        d_raws.push_back(Raw{prolog.messageType(), correlationId, bool(callback), timeout,
                             identity != nullptr, retryOnFailover, context});
        return d_result;
    }

    void stop() override {}

    std::vector<Raw> raws()
    {
        // Returns a copy made under the lock, so the caller can go through it without holding the
        // mutex.
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_raws;
    }

    // What the sends return from now on; the test sets it between two sends to play a provider
    // that refuses.
    int d_result = 0;

  private:
    std::mutex d_mutex;
    std::vector<Raw> d_raws;
};

// A harness whose session sends through a request manager over a
// recording provider.
struct RequestSession {
    // Declared first so that it is destroyed last: the manager is built over its provider and
    // publisher, and the harness's session sends through that manager.
    Fixture fixture;  // the manager's provider, publisher and service
    std::shared_ptr<RequestManager> manager;
    std::unique_ptr<SessionHarness> harness;

    // With sessionIdentity true, starting the session also takes an authorization, which the test
    // has to complete itself before the session is STARTED (see IdentityChoice).
    explicit RequestSession(bool sessionIdentity = false,
                            std::shared_ptr<ISubscriptionManager> subscriptionManager = nullptr)
    {
        manager = std::make_shared<RequestManager>(fixture.provider,
                                                   std::make_shared<AdminServiceHolder>(),
                                                   fixture.blobs, fixture.publisher, 1);
        // The options have to be complete before the harness is built from them; the manager goes
        // in here so that the session's sends end in the fixture's recording provider.
        SessionHarnessOptions options;
        options.d_requestManager = manager;
        options.d_sessionIdentity = sessionIdentity;
        options.d_subscriptionManager = std::move(subscriptionManager);
        harness = std::make_unique<SessionHarness>(options);
    }

    SessionImpl& session() { return harness->session(); }

    // Sends with an integer correlation id, which is why the duplicate error below reads
    // valueType=INT value=5. The last two arguments are fixed, so the tests vary only the request,
    // the id and the identity.
    int send(const RequestImpl& request, long id,
             const std::shared_ptr<UserHandleImpl>& identity = nullptr)
    {
        return session().sendRequest(request, CorrelationId(id), identity, nullptr, "");
    }
};

// Pairs the code with the text so that one comparison checks both. Read it straight after the
// refused call, since a later refusal replaces the held error.
inline std::pair<int, std::string> lastError()
{
    return {ErrorUtil::errorInfo()->code, ErrorUtil::errorInfo()->text};
}

// One session is taken past each refusal in turn, and a request that breaks two rules at once
// shows which rule is checked first.
TEST(SessionRequests, RefusalsComeInTheirOrder)
{
    RequestSession s;
    std::unique_ptr<RequestImpl> request = s.fixture.request("Lookup", 3);
    std::string definition = k_DEFINITION;
    // Swaps five characters for five, giving a second service that differs from the fixture's in
    // its name. The name has to occur in the definition: if find returned npos, replace would
    // throw.
    definition.replace(definition.find("//s/x"), 5, "//t/x");
    const std::shared_ptr<ServiceImpl> testService =
        testing_support::responseeventfixtures::serviceOf(definition.c_str(), "//t/x");
    ASSERT_TRUE(testService);
    testService->setIsTestService(true);
    RequestImpl testRequest(testService, "Lookup");
    // The request has to be sound in itself, so that its refusal after the start can only come
    // from the service's test flag.
    ASSERT_EQ(0, testRequest.init());

    // Not started: refused before anything else, the test service too.
    for (const RequestImpl* sent : {static_cast<const RequestImpl*>(request.get()),
                                    static_cast<const RequestImpl*>(&testRequest)}) {
        // The test service's request gets the state error here and ILLEGAL_ARG once the session
        // has started, which proves that the state is checked before the service.
        EXPECT_EQ(s.send(*sent, 5), QVLINK_ERROR_ILLEGAL_STATE);
        EXPECT_EQ(lastError(), std::make_pair(QVLINK_ERROR_ILLEGAL_STATE,
                                              std::string("Session Not Started")));
    }
    ASSERT_EQ(0, s.harness->startConnected());
    ASSERT_EQ(SessionImpl::STARTED, s.session().state());
    // The counts below are relative to this one, so the test does not depend on what the session
    // itself may have registered while starting.
    const std::size_t registered = s.session().correlationRegistry()->size();

    // Uses id 5, which the next accepted send uses again: a refusal that left the id registered
    // would turn that send into a duplicate.
    EXPECT_EQ(s.send(testRequest, 5), QVLINK_ERROR_ILLEGAL_ARG);
    EXPECT_EQ(lastError(),
              std::make_pair(QVLINK_ERROR_ILLEGAL_ARG,
                             std::string("Attempt to send a request from test service '//t/x'")));
    EXPECT_EQ(s.session().correlationRegistry()->size(), registered);

    ASSERT_EQ(0, s.send(*request, 5));
    EXPECT_EQ(s.session().correlationRegistry()->size(), registered + 1);
    // No answer has been reported for the first send, so id 5 is still held. The single send
    // counted by the provider below shows that the duplicate was stopped before it got there.
    EXPECT_EQ(s.send(*request, 5), QVLINK_ERROR_DUPLICATE_CORRELATIONID);
    EXPECT_EQ(lastError(),
              std::make_pair(QVLINK_ERROR_DUPLICATE_CORRELATIONID,
                             std::string("Duplicate correlation id: [ valueType=INT classId=0 "
                                         "value=5 ]")));
    EXPECT_EQ(s.fixture.provider->numSent(), 1u);

    // A refusal of the manager frees the id again.
    s.fixture.provider->d_result = -1;
    // The provider's -1 reaches the caller as INTERNAL_ERROR. The one id above the baseline is
    // still 5; id 6 was registered for this attempt and released again.
    EXPECT_EQ(s.send(*request, 6), QVLINK_ERROR_INTERNAL_ERROR);
    EXPECT_EQ(s.session().correlationRegistry()->size(), registered + 1);
    RequestImpl invalid(s.fixture.service, "Missing");
    // The provider would still answer -1, which showed up as INTERNAL_ERROR just above.
    // ILLEGAL_ARG therefore means that this request, on which init was not called, was turned down
    // before the provider's answer counted.
    EXPECT_EQ(s.send(invalid, 6), QVLINK_ERROR_ILLEGAL_ARG);
    EXPECT_EQ(s.session().correlationRegistry()->size(), registered + 1);
    s.fixture.provider->d_result = 0;
    // Id 6 has now been refused twice; had either attempt kept it, this send would fail as a
    // duplicate.
    EXPECT_EQ(s.send(*request, 6), 0);
    // Ids 5 and 6 are still pending here. The session is ended explicitly while the fixture and
    // the manager are alive.
    s.harness->destroySession();
}

TEST(SessionRequests, TheEndOfARequestAndItsCancelReleaseTheId)
{
    RequestSession s;
    ASSERT_EQ(0, s.harness->startConnected());
    ASSERT_EQ(SessionImpl::STARTED, s.session().state());
    std::unique_ptr<RequestImpl> request = s.fixture.request("Lookup", 1);
    const std::size_t registered = s.session().correlationRegistry()->size();

    ASSERT_EQ(0, s.send(*request, 7));
    // A final response ends the request, so the registry is back at its baseline and id 7 can be
    // sent again at once.
    report(*s.fixture.provider, RequestResult::FINAL_RESPONSE);
    EXPECT_EQ(s.session().correlationRegistry()->size(), registered);
    ASSERT_EQ(0, s.send(*request, 7));

    // The session's cancel reaches the request manager, which cancels the
    // request in its provider; a later answer makes no event.
    ASSERT_EQ(0, s.session().cancel(CorrelationId(7)));
    // Exactly one cancel arrived, for id 7: the first request with that id had already ended and
    // is not cancelled along with the second.
    EXPECT_EQ(s.fixture.provider->cancels(), std::vector<CorrelationId>{CorrelationId(7)});
    EXPECT_EQ(s.manager->numPendingRequests(), 0u);
    report(*s.fixture.provider, RequestResult::FINAL_RESPONSE);
    // The one event comes from the first request's final response. The second report arrives after
    // the cancel and adds none, so the count stays at 1 and not 2.
    EXPECT_EQ(s.fixture.publisher->events().size(), 1u);
    // The cancel freed the id without waiting for an answer, so a third send with 7 is accepted.
    ASSERT_EQ(0, s.send(*request, 7));
    s.harness->destroySession();
}

TEST(SessionRequests, IdentityChoice)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        const std::string category = "qvlink.session.{1}|160|";
        struct Row {
            bool sessionIdentity;
            bool given;
            std::vector<std::string> lines;
        };
        // The last line of each row also serves as its trace label. An identity given with the
        // request logs one line; otherwise a second line tells what was used in its place.
        const Row rows[] = {
            {false, true, {"Identity is provided for this request."}},
            {true, false, {"Identity is not provided for this request.", "Using default identity."}},
            {false, false,
             {"Identity is not provided for this request.", "Using server mode (no identity)."}},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.lines.back());
            RequestSession s(row.sessionIdentity);
            const auto sessionIdentity = std::make_shared<UserHandleImpl>();
            // Added in every row, also where the session runs without an identity: the last row
            // then shows that an identity merely known to the authorization manager is not picked
            // up by a send.
            s.harness->authorizationManager().addIdentity(CorrelationId(77), sessionIdentity);
            ASSERT_EQ(0, s.harness->startConnected());
            if (row.sessionIdentity) {
                // The session's own identity has to be authorized before the start can finish;
                // without this step the STARTED check below would fail for that row.
                ASSERT_TRUE(s.harness->authorizer().completeNext(0));
            }
            ASSERT_EQ(SessionImpl::STARTED, s.session().state());
            std::unique_ptr<RequestImpl> request = s.fixture.request("Lookup", 1);
            const auto given = std::make_shared<UserHandleImpl>();
            // Drops what the start logged, so that only the lines of the send are compared.
            capture.observer().clear();
            ASSERT_EQ(0, s.send(*request, 3, row.given ? given : nullptr));
            std::vector<std::string> lines;
            for (const std::string& line : capture.observer().lines()) {
                // The search for "Using" is needed besides "Identity" because the second lines
                // spell identity in lower case: "Using default identity." does not contain
                // "Identity". Calling rfind with position 0 matches the category at the start of
                // the line only.
                if (line.rfind(category, 0) == 0 &&
                    (line.find("Identity") != std::string::npos ||
                     line.find("Using") != std::string::npos)) {
                    lines.push_back(line.substr(category.size()));
                }
            }
            EXPECT_EQ(lines, row.lines);
            const RecordingProvider::Sent sent = s.fixture.provider->last();
            // Compares addresses, so the provider must have received this very object and not an
            // equal one. Null stands for server mode.
            const void* expected = row.given             ? static_cast<const void*>(given.get())
                                   : row.sessionIdentity ? sessionIdentity.get()
                                                         : nullptr;
            EXPECT_EQ(static_cast<const void*>(sent.identity.get()), expected);
            s.harness->destroySession();
        }
    });
}

// Answers the stream handle lookups from a table of subscriptions (id to
// the handles of its data sets, in order) and records each id looked up.
class StreamTableManager : public testing_support::StandInSubscriptionManager {
  public:
    // Has to be filled before the session sends, since the lookup reads it under d_mutex but the
    // test writes it without. Only the first handle of an entry is ever answered.
    std::map<std::uint64_t, std::vector<std::int64_t>> d_streams;

    int subscriptionStreamHandle(std::int64_t* handle,
                                 const CorrelationId& correlationId) const override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        // Recorded before the table is searched, so a lookup that finds nothing is counted too.
        d_lookups.push_back(correlationId.asInteger());
        const auto found = d_streams.find(correlationId.asInteger());
        // An unknown id and a known one without data sets get the same answer, 1, with *handle
        // left untouched. For {1, {h, 77}} a lookup of 1 gives h and returns 0.
        if (found == d_streams.end() || found->second.empty()) {
            return 1;
        }
        *handle = found->second.front();
        return 0;
    }

    std::vector<std::uint64_t> lookups() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_lookups;
    }

  private:
    // Mutable because the overridden lookup is const and yet has to lock and record.
    mutable std::mutex d_mutex;
    mutable std::vector<std::uint64_t> d_lookups;
};

TEST(SessionRequests, APreferredRouteCarriesTheFirstStreamOfItsSubscription)
{
    struct Row {
        const char* d_name;
        std::optional<std::uint64_t> d_route;  // the preferred route's id
        std::optional<std::int64_t> d_handle;  // option 20's value; none: no option 20
    };
    // The handle -5 is FFFFFFFFFFFFFFFB in its 64 bits, so it reads back as -5 only if all eight
    // bytes are carried and taken as signed.
    const Row rows[] = {
        {"a subscription with two streams", 1, 0x0123456789ABCDEF},
        {"a handle with the top bit set", 3, -5},
        {"an id no subscription holds", 2, std::nullopt},
        {"a subscription without data sets", 4, std::nullopt},
        {"no preferred route", std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_name);
        const auto streams = std::make_shared<StreamTableManager>();
        streams->d_streams = {{1, {0x0123456789ABCDEF, 77}}, {3, {-5}}, {4, {}}};
        // A new session and table for each row, so the lookups and the provider's record start
        // empty and id 9 can be used every time.
        RequestSession s(false, streams);
        ASSERT_EQ(0, s.harness->startConnected());
        std::unique_ptr<RequestImpl> request = s.fixture.request("Lookup", 1);
        if (row.d_route) {
            request->setPreferredRoute(CorrelationId(*row.d_route));
        }
        // Succeeds in every row, also for ids 2 and 4, where the lookup returns 1: a route without
        // a stream costs the request its option, not the send.
        ASSERT_EQ(0, s.send(*request, 9));
        // Exactly one lookup, for the id named, or none when the request names no route.
        EXPECT_EQ(streams->lookups(),
                  row.d_route ? std::vector<std::uint64_t>{*row.d_route}
                              : std::vector<std::uint64_t>{});
        const RecordingProvider::Sent sent = s.fixture.provider->last();
        ASSERT_EQ(sent.prologs.size(), 1u);
        std::vector<std::string> routes;
        for (const std::string& option : optionsOf(sent.prologs[0])) {
            // Each option comes as its type, a colon and its bytes in hex. The prefix "20:" is
            // three characters long, so substr(3) leaves the hex, which still holds the option's
            // own header.
            if (option.rfind("20:", 0) == 0) {
                routes.push_back(option.substr(3));
            }
        }
        if (!row.d_handle) {
            EXPECT_TRUE(routes.empty()) << ::testing::PrintToString(routes);
            s.harness->destroySession();
            continue;
        }
        ASSERT_EQ(routes.size(), 1u);
        // Python's struct reads the option: its type, its length in words
        // and the signed handle.
        std::string output;
        // Two bytes of type, two of length and eight of handle make 12 bytes, or 3 words of four,
        // all big-endian. struct.unpack('>q') accepts exactly eight bytes, so a shorter or longer
        // option makes the script fail rather than print a wrong number.
        ASSERT_TRUE(testing_support::runPython(
            "import struct\n"
            "o = bytes.fromhex('" + routes[0] + "')\n"
            "print('%d %d %d' % (struct.unpack('>HH', o[:4]) + struct.unpack('>q', o[4:])))\n",
            &output))
            << output;
        EXPECT_EQ(output, "20 3 " + std::to_string(*row.d_handle) + "\n");
        s.harness->destroySession();
    }
}

TEST(SessionRequests, RawRequestGoesStraightToTheProvider)
{
    const auto provider = std::make_shared<RawRecordingProvider>();
    SessionHarnessOptions options;
    // The provider is handed to the session directly, with no request manager set up by the test.
    options.d_requestProvider = provider;
    SessionHarness harness(options);
    // Not started, and nothing is registered.
    const std::size_t registered = harness.session().correlationRegistry()->size();
    api::MessageProlog prolog(1214, 30);
    foundation::Blob payload;
    // The callback does nothing; the provider records only that one was passed.
    const ResponseCallback callback = [](RequestResult::Type, const api::MessageProlog&,
                                         const foundation::Blob&, const RequestGuid*) {};
    EXPECT_EQ(0, harness.session().sendRawRequest(prolog, payload, CorrelationId(9), callback,
                                                  foundation::TimeInterval(60, 0)));
    provider->d_result = -1;
    // The provider's -1 comes back unchanged, where sendRequest would have made it INTERNAL_ERROR.
    // Id 9 is used a second time without a duplicate error, as raw sends do not register their
    // ids.
    EXPECT_EQ(-1, harness.session().sendRawRequest(prolog, payload, CorrelationId(9), callback,
                                                   foundation::TimeInterval(60, 0)));
    const auto raws = provider->raws();
    ASSERT_EQ(raws.size(), 2u);
    EXPECT_EQ(raws[0].messageType, 1214);
    EXPECT_EQ(raws[0].correlationId, CorrelationId(9));
    EXPECT_TRUE(raws[0].hasCallback);
    EXPECT_EQ(raws[0].timeout, foundation::TimeInterval(60, 0));
    // The caller passed no identity, retry flag or context: the session fills in a null identity,
    // retry on failover and the default context.
    EXPECT_FALSE(raws[0].hasIdentity);
    EXPECT_TRUE(raws[0].retryOnFailover);
    EXPECT_EQ(raws[0].context, ConnectionContext::defaultContext());
    EXPECT_EQ(harness.session().correlationRegistry()->size(), registered);
}

}  // namespace qvlink::sessionImplRequestsTest
