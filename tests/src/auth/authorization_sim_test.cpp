// Authorization end to end through the C functions, against the platform
// simulator serving "//kvr/apiauth" beside the golden definition: the
// authorization service opens with its operation and its notice, a token
// asked for on a private queue comes back as one token-status event
// holding the simulator's token (which names the user the library sent,
// judged by `id -un`) or the failure its scripted answers make, and an
// authorization request goes out once on each
// of two connections carrying only the fields that travel (the
// simulators' records read by Python's json). An identity generated in
// one step is announced by one authorization-status event, is then found
// by its correlation id, and a revocation the simulator pushes brings one
// more. Requests without a token get the simulator's V2 and VC answers,
// refusals and permission data as events of their protocol.

#include <chrono>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include <gtest/gtest.h>

#include "src/capi/capi.h"
#include "src/common/errorutil.h"
#include "src/elements/element.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/platformsim/platformsimprocess.h"

#ifndef QV_TESTING_DIR
#error "QV_TESTING_DIR names the testing folder"
#endif

namespace qvlink::authorizationSimTest {
namespace {

using testing_support::PlatformSimProcess;
using testing_support::TemporaryDirectory;

constexpr const char k_AUTHORIZATION_SERVICE[] = "//kvr/apiauth";
constexpr int k_TOKEN_STATUS = 14;
constexpr int k_TIMEOUT = 10;
constexpr int k_AUTHORIZATION_STATUS = 11;
// Bound of every wait for something the simulator or the library sends.
constexpr int k_PATIENCE_MS = 20000;

std::vector<std::string> simulatorArguments()
{
    const std::string definitions = std::string(QV_TESTING_DIR) + "/servicedefinitions";
    return {"--lifetime", "120", "--definitions", definitions, "--definitions",
            definitions + "/authorization"};
}

std::vector<std::string> withRecord(const std::string& path)
{
    std::vector<std::string> arguments = simulatorArguments();
    arguments.push_back("--authorization-record");
    arguments.push_back(path);
    return arguments;
}

std::string trimmed(const std::string& text)
{
    std::string result = text;
    while (!result.empty() && (result.back() == '\n' || result.back() == ' ')) {
        result.pop_back();
    }
    return result;
}

// "name=value" pieces of a simulator token ("sim-token:" then pieces
// joined by ';').
std::map<std::string, std::string> tokenPieces(const std::string& token)
{
    std::map<std::string, std::string> pieces;
    const std::string prefix = "sim-token:";
    if (token.rfind(prefix, 0) != 0) {
        return pieces;
    }
    std::istringstream in(token.substr(prefix.size()));
    for (std::string piece; std::getline(in, piece, ';');) {
        const std::size_t equals = piece.find('=');
        if (equals != std::string::npos) {
            pieces[piece.substr(0, equals)] = piece.substr(equals + 1);
        }
    }
    return pieces;
}

// A started polling session over the given simulators, in their order.
struct StartedSession {
    explicit StartedSession(const std::vector<const PlatformSimProcess*>& sims)
    {
        d_options = qvlink_SessionOptions_create();
        for (std::size_t i = 0; i < sims.size(); ++i) {
            EXPECT_EQ(0, qvlink_SessionOptions_setServerAddress(d_options, "127.0.0.1",
                                                                sims[i]->port() & 0xffff, i));
        }
        qvlink_SessionOptions_setAuthenticationOptions(d_options, "");
        d_session = qvlink_Session_create(d_options, nullptr, nullptr, nullptr);
        if (d_session) {
            d_abstract = qvlink_Session_getAbstractSession(d_session);
            d_started = qvlink_Session_start(d_session) == 0;
        }
    }

    ~StartedSession()
    {
        if (d_session) {
            qvlink_Session_destroy(d_session);
        }
        qvlink_SessionOptions_destroy(d_options);
    }

    StartedSession(const StartedSession&) = delete;
    StartedSession& operator=(const StartedSession&) = delete;

    qvlink_SessionOptions* d_options = nullptr;
    qvlink_Session* d_session = nullptr;
    qvlink_AbstractSession* d_abstract = nullptr;
    bool d_started = false;
};

TEST(AuthorizationSimTest, TheAuthorizationServiceOpensWithItsOperationAndNotice)
{
    testing_support::runInChild([] {
        PlatformSimProcess sim(simulatorArguments());
        ASSERT_TRUE(sim.ok()) << sim.error();
        StartedSession session({&sim});
        ASSERT_TRUE(session.d_started);
        const int opened =
            qvlink_AbstractSession_openService(session.d_abstract, k_AUTHORIZATION_SERVICE);
        ASSERT_EQ(0, opened) << qvlink_getLastErrorDescription(opened);
        qvlink_Service* service = nullptr;
        ASSERT_EQ(0, qvlink_AbstractSession_getService(session.d_abstract, &service,
                                                       k_AUTHORIZATION_SERVICE));

        qvlink_Operation* operation = nullptr;
        ASSERT_EQ(0, qvlink_Service_getOperation(service, &operation, "AuthorizationRequest",
                                                 nullptr));
        EXPECT_EQ(2, qvlink_Operation_numResponseDefinitions(operation));
        qvlink_SchemaElementDefinition* notice = nullptr;
        EXPECT_EQ(0, qvlink_Service_getEventDefinition(service, &notice, "AuthorizationRevoked",
                                                       nullptr));

        // The default authorization request takes each of the seven
        // elements, all optional.
        qvlink_Request* request = nullptr;
        ASSERT_EQ(0, qvlink_Service_createAuthorizationRequest(service, &request, nullptr));
        qvlink_Element* elements = qvlink_Request_elements(request);
        ASSERT_NE(elements, nullptr);
        EXPECT_EQ(0, qvlink_Element_setElementInt32(elements, "uuid", nullptr, 7));
        EXPECT_EQ(0, qvlink_Element_setElementBool(elements, "requireAsidEquivalence", nullptr,
                                                   1));
        for (const char* name : {"ipAddress", "token", "authId", "appName", "kadexId"}) {
            EXPECT_EQ(0, qvlink_Element_setElementString(elements, name, nullptr, "x")) << name;
        }
        EXPECT_NE(0, qvlink_Element_setElementString(elements, "userName", nullptr, "x"));
        qvlink_Request_destroy(request);
        qvlink_Service_release(service);
    });
}

// What a token-status event holds: its messages' types, and the token or
// the failure reason ("code|source|category|subcategory|description") of
// the last message that has one.
struct TokenOutcome {
    int d_eventType = -1;
    std::vector<std::string> d_types;
    std::string d_token;
    std::string d_reason;
};

std::string textOf(qvlink_Element* parent, const char* name)
{
    qvlink_Element* element = nullptr;
    const char* text = nullptr;
    if (qvlink_Element_getElement(parent, &element, name, nullptr) != 0 ||
        qvlink_Element_getValueAsString(element, &text, 0) != 0) {
        return "(absent)";
    }
    return text;
}

// Takes the next event of `queue` (waiting at most k_PATIENCE_MS) apart.
TokenOutcome nextTokenOutcome(qvlink_EventQueue* queue)
{
    TokenOutcome outcome;
    qvlink_Event* event = qvlink_EventQueue_nextEvent(queue, k_PATIENCE_MS);
    if (!event) {
        return outcome;
    }
    outcome.d_eventType = qvlink_Event_eventType(event);
    qvlink_MessageIterator* messages = qvlink_MessageIterator_create(event);
    qvlink_Message* message = nullptr;
    while (messages && qvlink_MessageIterator_next(messages, &message) == 0) {
        outcome.d_types.push_back(qvlink_Message_typeString(message));
        qvlink_Element* elements = qvlink_Message_elements(message);
        qvlink_Element* reason = nullptr;
        if (qvlink_Element_getElement(elements, &reason, "reason", nullptr) == 0) {
            outcome.d_reason = textOf(reason, "errorCode") + "|" + textOf(reason, "source") +
                               "|" + textOf(reason, "category") + "|" +
                               textOf(reason, "subcategory") + "|" +
                               textOf(reason, "description");
        }
        else {
            outcome.d_token = textOf(elements, "token");
        }
    }
    if (messages) {
        qvlink_MessageIterator_destroy(messages);
    }
    qvlink_Event_release(event);
    return outcome;
}

TEST(AuthorizationSimTest, GenerateTokenGivesOneTokenStatusEventWithTheSimulatorsToken)
{
    int status = -1;
    const std::string user = trimmed(testing_support::runCommand("id -un", &status));
    ASSERT_EQ(status, 0);
    ASSERT_FALSE(user.empty());
    testing_support::runInChild([&] {
        PlatformSimProcess sim(simulatorArguments());
        ASSERT_TRUE(sim.ok()) << sim.error();
        StartedSession session({&sim});
        ASSERT_TRUE(session.d_started);
        qvlink_EventQueue* queue = qvlink_EventQueue_create();
        ASSERT_NE(queue, nullptr);

        qvlink_CorrelationId id = {};
        const int rc = qvlink_AbstractSession_generateToken(session.d_abstract, &id, queue);
        ASSERT_EQ(0, rc) << qvlink_getLastErrorDescription(rc);

        const TokenOutcome outcome = nextTokenOutcome(queue);
        ASSERT_EQ(k_TOKEN_STATUS, outcome.d_eventType);
        EXPECT_EQ(outcome.d_types, std::vector<std::string>{"TokenGenerationSuccess"});
        const std::map<std::string, std::string> pieces = tokenPieces(outcome.d_token);
        EXPECT_EQ(pieces.count("kind") ? pieces.at("kind") : "", "logon") << outcome.d_token;
        EXPECT_EQ(pieces.count("user") ? pieces.at("user") : "", user) << outcome.d_token;

        // Nothing more on the private queue, and no token status on the
        // session's own.
        qvlink_Event* after = qvlink_EventQueue_nextEvent(queue, 500);
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(k_TIMEOUT, qvlink_Event_eventType(after));
        qvlink_Event_release(after);
        for (int i = 0; i < 100; ++i) {
            qvlink_Event* other = nullptr;
            if (qvlink_Session_tryNextEvent(session.d_session, &other) != 0) {
                break;
            }
            EXPECT_NE(k_TOKEN_STATUS, qvlink_Event_eventType(other));
            qvlink_Event_release(other);
        }
        qvlink_EventQueue_destroy(queue);
    });
}

TEST(AuthorizationSimTest, ScriptedTokenAnswersBecomeTokenGenerationFailures)
{
    struct Row {
        const char* d_action;
        std::string d_reason;
    };
    const std::vector<Row> rows = {
        {"error",
         "101|platformsim|NOT_AUTHORIZED|TOKEN_REFUSED|The simulator refuses this token request"},
        {"empty", "-1|Session|UNCLASSIFIED||Failed to generate token response."},
        // The failures made without an answer to read carry no subcategory.
        {"partial", "-1|Session|UNCLASSIFIED|(absent)|Unknown error"},
        {"bad", "-1|Session|UNCLASSIFIED|(absent)|Failed to decode token generation response."},
    };
    testing_support::runInChild([&] {
        std::vector<std::string> arguments = simulatorArguments();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            arguments.push_back("--token");
            arguments.push_back(std::to_string(i + 1) + "=" + rows[i].d_action);
        }
        PlatformSimProcess sim(arguments);
        ASSERT_TRUE(sim.ok()) << sim.error();
        StartedSession session({&sim});
        ASSERT_TRUE(session.d_started);
        qvlink_EventQueue* queue = qvlink_EventQueue_create();
        for (const Row& row : rows) {
            qvlink_CorrelationId id = {};
            const int rc = qvlink_AbstractSession_generateToken(session.d_abstract, &id, queue);
            ASSERT_EQ(0, rc) << qvlink_getLastErrorDescription(rc);
            const TokenOutcome outcome = nextTokenOutcome(queue);
            EXPECT_EQ(k_TOKEN_STATUS, outcome.d_eventType) << row.d_action;
            EXPECT_EQ(outcome.d_types, std::vector<std::string>{"TokenGenerationFailure"})
                << row.d_action;
            EXPECT_EQ(outcome.d_reason, row.d_reason) << row.d_action;
        }
        qvlink_EventQueue_destroy(queue);
    });
}

// The authorization requests a simulator recorded, one line each of three
// fields: service code, SRC_ADDR and the members, as Python's json reads
// the record.
std::vector<std::vector<std::string>> recordedRequests(const std::string& path)
{
    const std::string script =
        "import json\n"
        "for line in open('" + path + "', encoding='utf-8'):\n"
        "    entry = json.loads(line)\n"
        "    print(entry['service_code'], entry['src_addr'],\n"
        "          json.dumps(entry['members'], sort_keys=True, separators=(',', ':')))\n";
    std::string output;
    EXPECT_TRUE(testing_support::runPython(script, &output)) << output;
    return testing_support::splitLines(output);
}

std::size_t lineCount(const std::string& path)
{
    const std::string text = testing_support::readWholeFile(path);
    std::size_t count = 0;
    for (char c : text) {
        count += c == '\n' ? 1 : 0;
    }
    return count;
}

TEST(AuthorizationSimTest, AnAuthorizationRequestGoesOncePerConnectionWithUuidAndAuthIdOnly)
{
    TemporaryDirectory folder;
    const std::vector<std::string> records = {folder.file("first"), folder.file("second")};
    testing_support::runInChild([&] {
        PlatformSimProcess first(withRecord(records[0]));
        PlatformSimProcess second(withRecord(records[1]));
        ASSERT_TRUE(first.ok()) << first.error();
        ASSERT_TRUE(second.ok()) << second.error();
        StartedSession session({&first, &second});
        ASSERT_TRUE(session.d_started);
        ASSERT_EQ(0, qvlink_AbstractSession_openService(session.d_abstract,
                                                        k_AUTHORIZATION_SERVICE));
        qvlink_Service* service = nullptr;
        ASSERT_EQ(0, qvlink_AbstractSession_getService(session.d_abstract, &service,
                                                       k_AUTHORIZATION_SERVICE));
        qvlink_Request* request = nullptr;
        ASSERT_EQ(0, qvlink_Service_createAuthorizationRequest(service, &request, nullptr));
        qvlink_Element* elements = qvlink_Request_elements(request);
        ASSERT_EQ(0, qvlink_Element_setElementInt32(elements, "uuid", nullptr, 7));
        ASSERT_EQ(0, qvlink_Element_setElementString(elements, "kadexId", nullptr, "k"));
        qvlink_Identity* identity = qvlink_AbstractSession_createIdentity(session.d_abstract);
        ASSERT_NE(identity, nullptr);

        qvlink_CorrelationId id = {};
        const int rc = qvlink_AbstractSession_sendAuthorizationRequest(session.d_abstract,
                                                                       request, identity, &id,
                                                                       nullptr);
        EXPECT_EQ(0, rc) << qvlink_getLastErrorDescription(rc);
        if (rc == 0) {
            // Each connection sends its request once it is up.
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(k_PATIENCE_MS);
            while ((lineCount(records[0]) < 1 || lineCount(records[1]) < 1) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // Room for a second request, which must not come.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const std::vector<std::vector<std::string>> got = recordedRequests(records[0]);
            const std::vector<std::vector<std::string>> alsoGot = recordedRequests(records[1]);
            ASSERT_EQ(got.size(), 1u);
            ASSERT_EQ(alsoGot.size(), 1u);
            ASSERT_EQ(got[0].size(), 3u);
            EXPECT_EQ(got[0][0], "99");
            EXPECT_EQ(got[0][2], R"({"authId":"k","uuid":7})");
            // One identity: the same address element on both connections.
            EXPECT_EQ(got[0], alsoGot[0]);
        }
        qvlink_Identity_release(identity);
        qvlink_Request_destroy(request);
        qvlink_Service_release(service);
    });
}

// The message types of the authorization-status events that reach the
// session's queue within `waitMs` (polled in 100 ms steps), stopping after
// the first message of type `until`.
std::vector<std::string> authorizationStatusTypes(qvlink_Session* session, int waitMs,
                                                  const std::string& until)
{
    std::vector<std::string> types;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        qvlink_Event* event = nullptr;
        if (qvlink_Session_nextEvent(session, &event, 100) != 0 || !event) {
            continue;
        }
        bool done = false;
        if (qvlink_Event_eventType(event) == k_AUTHORIZATION_STATUS) {
            qvlink_MessageIterator* messages = qvlink_MessageIterator_create(event);
            qvlink_Message* message = nullptr;
            while (messages && qvlink_MessageIterator_next(messages, &message) == 0) {
                types.push_back(qvlink_Message_typeString(message));
                done = done || types.back() == until;
            }
            if (messages) {
                qvlink_MessageIterator_destroy(messages);
            }
        }
        qvlink_Event_release(event);
        if (done) {
            break;
        }
    }
    return types;
}

TEST(AuthorizationSimTest, AnIdentityGeneratedInOneStepIsAnnouncedFoundAndRevoked)
{
    testing_support::runInChild([] {
        PlatformSimProcess sim(simulatorArguments());
        ASSERT_TRUE(sim.ok()) << sim.error();
        StartedSession session({&sim});
        ASSERT_TRUE(session.d_started);
        // User mode with the logon name: the simulator serves tokens for
        // the account running the test.
        qvlink_AuthUser* user = nullptr;
        ASSERT_EQ(0, qvlink_AuthUser_createWithLogonName(&user));
        qvlink_AuthOptions* options = nullptr;
        const int created = qvlink_AuthOptions_create_forUserMode(&options, user);
        qvlink_AuthUser_destroy(user);
        ASSERT_EQ(0, created);
        qvlink_CorrelationId id = {};
        const int rc =
            qvlink_AbstractSession_generateAuthorizedIdentityAsync(session.d_abstract, options, &id);
        qvlink_AuthOptions_destroy(options);
        ASSERT_EQ(0, rc) << qvlink_getLastErrorDescription(rc);

        EXPECT_EQ(authorizationStatusTypes(session.d_session, k_PATIENCE_MS, "AuthorizationSuccess"),
                  std::vector<std::string>{"AuthorizationSuccess"});
        qvlink_Identity* identity = nullptr;
        const int found = qvlink_AbstractSession_getAuthorizedIdentity(session.d_abstract, &id,
                                                                       &identity);
        EXPECT_EQ(0, found) << qvlink_getLastErrorDescription(found);
        EXPECT_NE(identity, nullptr);

        // One signal: the simulator revokes the identity it authorized
        // last, at once, however idle the connection is.
        ASSERT_EQ(0, ::kill(sim.pid(), SIGHUP));
        EXPECT_EQ(
            authorizationStatusTypes(session.d_session, k_PATIENCE_MS, "AuthorizationRevoked"),
            std::vector<std::string>{"AuthorizationRevoked"});
        // Nothing more comes.
        EXPECT_EQ(authorizationStatusTypes(session.d_session, 500, ""), std::vector<std::string>{});
        if (identity) {
            qvlink_Identity_release(identity);
        }
    });
}

// The first answer on the session's queue (an event of type 4, 5 or 6
// holding a message) within k_PATIENCE_MS: "<event type> <message type>",
// then " <reason message>" when the message has a reason; "none" when
// nothing came.
std::string firstAnswer(qvlink_Session* session)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(k_PATIENCE_MS);
    while (std::chrono::steady_clock::now() < deadline) {
        qvlink_Event* event = nullptr;
        if (qvlink_Session_nextEvent(session, &event, 100) != 0 || !event) {
            continue;
        }
        const int type = qvlink_Event_eventType(event);
        std::string answer;
        if (type == 4 || type == 5 || type == 6) {
            qvlink_MessageIterator* messages = qvlink_MessageIterator_create(event);
            qvlink_Message* message = nullptr;
            if (messages && qvlink_MessageIterator_next(messages, &message) == 0) {
                answer = std::to_string(type) + " " + qvlink_Message_typeString(message);
                qvlink_Element* reason = nullptr;
                if (qvlink_Element_getElement(qvlink_Message_elements(message), &reason, "reason",
                                              nullptr) == 0) {
                    answer += " " + textOf(reason, "message");
                }
            }
            if (messages) {
                qvlink_MessageIterator_destroy(messages);
            }
        }
        qvlink_Event_release(event);
        if (!answer.empty()) {
            return answer;
        }
    }
    return "none";
}

// Requests without a token (no cloning): the simulator's V2 parts and VC
// messages, its refusals and the permission service's answers reach the
// application as the protocol says.
TEST(AuthorizationSimTest, TheSimulatorsAnswersReachTheApplication)
{
    struct Row {
        const char* d_folder;  // the authorization service's definitions
        std::vector<std::string> d_rules;
        std::string d_answer;
    };
    const std::string refused = "The simulator refuses this authorization";
    const std::vector<Row> rows = {
        {"authorization", {}, "5 AuthorizationSuccess"},
        {"authorization", {"--authorize", "*=refuse"}, "5 AuthorizationFailure " + refused},
        // VC: the success is announced once the permission data came.
        {"authorization-vc", {}, "6 AuthorizationSuccess"},
        {"authorization-vc", {"--authorize", "*=refuse"}, "5 AuthorizationFailure " + refused},
        {"authorization-vc", {"--permission", "*=error"}, "5 AuthorizationFailure " + refused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.d_folder) + " " + row.d_answer);
        testing_support::runInChild([&] {
            const std::string definitions = std::string(QV_TESTING_DIR) + "/servicedefinitions";
            std::vector<std::string> arguments = {"--lifetime", "120", "--definitions",
                                                  definitions, "--definitions",
                                                  definitions + "/" + row.d_folder};
            arguments.insert(arguments.end(), row.d_rules.begin(), row.d_rules.end());
            PlatformSimProcess sim(arguments);
            ASSERT_TRUE(sim.ok()) << sim.error();
            StartedSession session({&sim});
            ASSERT_TRUE(session.d_started);
            ASSERT_EQ(0, qvlink_AbstractSession_openService(session.d_abstract,
                                                            k_AUTHORIZATION_SERVICE));
            qvlink_Service* service = nullptr;
            ASSERT_EQ(0, qvlink_AbstractSession_getService(session.d_abstract, &service,
                                                           k_AUTHORIZATION_SERVICE));
            qvlink_Request* request = nullptr;
            ASSERT_EQ(0, qvlink_Service_createAuthorizationRequest(service, &request, nullptr));
            ASSERT_EQ(0, qvlink_Element_setElementInt32(qvlink_Request_elements(request), "uuid",
                                                        nullptr, 7));
            qvlink_Identity* identity = qvlink_AbstractSession_createIdentity(session.d_abstract);
            qvlink_CorrelationId id = {};
            const int rc = qvlink_AbstractSession_sendAuthorizationRequest(
                session.d_abstract, request, identity, &id, nullptr);
            EXPECT_EQ(0, rc) << qvlink_getLastErrorDescription(rc);
            EXPECT_EQ(firstAnswer(session.d_session), row.d_answer);
            qvlink_Identity_release(identity);
            qvlink_Request_destroy(request);
            qvlink_Service_release(service);
        });
    }
}

}  // namespace
}  // namespace qvlink::authorizationSimTest
