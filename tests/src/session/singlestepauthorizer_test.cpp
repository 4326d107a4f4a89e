// The single-step authorizer over scripted collaborators: a service manager
// whose "//kvr/apiauth" is open or opens when the test says, a token
// generator and an authorization manager that record what they are asked
// and answer when the test says, and an event dispatcher whose jobs the
// test runs by hand. One table walks the result codes 0 to 7 through every
// road that reaches them.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/standinsubscriptionmanager.h"
#include "groups/api/messages/servicedefinition.h"
#include "src/auth/authoptionsimpl.h"
#include "src/auth/tokengenerator.h"
#include "src/common/userhandleimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventimpl.h"
#include "src/requests/requestimpl.h"
#include "src/services/adminserviceholder.h"
#include "src/services/dictionaryutil.h"
#include "src/services/serviceimpl.h"
#include "src/session/sessionimpl.h"
#include "src/session/sessionparametersimpl.h"
#include "src/session/singlestepauthorizer.h"
#include "testing/authorizationmanagerfakes.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "testing/platformconnectionfakes.h"
#include "testing/servicedefinitionsamples.h"
#include "testing/sessionfakes.h"

namespace qvlink::singleStepAuthorizerTest {
namespace {

// The token generator, the authorizers and the session are all built with this number. The log
// test relies on it too, because it spells the number out as the ".{7}" at the end of the category
// it searches.
constexpr int k_SESSION_NUMBER = 7;
// One name serves for loading the service, for checking what the authorizer opens and for checking
// the service of the request it sends.
constexpr const char* k_SERVICE = "//kvr/apiauth";

namespace sd = qvlink::api::servicedef;
namespace samples = testing_support::servicedefinitionsamples;

// The two partial shapes let the road reach the point where the request is built and then make
// that step fail, which the table expects as result 5.
enum class ServiceShape { e_WHOLE, e_NO_OPERATION, e_NO_TOKEN_ELEMENT };

// "//kvr/apiauth" whole (as the authorization manager's tests know it), or
// without the operation "AuthorizationRequest", or with a request that has
// no element "token".
std::shared_ptr<ServiceImpl> apiauthService(ServiceShape shape)
{
    if (shape == ServiceShape::e_WHOLE) {
        return testing_support::authorizationService();
    }
    sd::ServiceDefinition definition;
    definition.name() = "apiauth-definitions";
    definition.version() = "1.0";
    sd::Schema& schema = definition.schema();
    // Both partial shapes share this schema, so neither has an element "token" in its request. The
    // request type holds just "appName".
    samples::addSimpleSequence(&schema, "Authorize", "appName", "String");
    samples::addSimpleSequence(&schema, "Success", "ok", "Boolean");
    sd::ChoiceType& request = schema.choiceType().emplace_back();
    request.name() = "Request";
    samples::addElement(&request.element(), "AuthorizationRequest", "Authorize");
    sd::ChoiceType& response = schema.choiceType().emplace_back();
    response.name() = "Response";
    samples::addElement(&response.element(), "AuthorizationSuccess", "Success");

    sd::Service& service = definition.service().emplace_back();
    service.name() = k_SERVICE;
    samples::setText(&service.version(), "1.0");
    service.defaultServiceId().makeValue(99);
    sd::Operation& operation = service.operation().emplace_back();
    // The operation's name is the only thing in which the two partial shapes differ. Under
    // "Lookup" a search for "AuthorizationRequest" finds nothing, while the other shape gets as
    // far as the missing element.
    operation.name() =
        shape == ServiceShape::e_NO_OPERATION ? "Lookup" : "AuthorizationRequest";
    operation.serviceId().makeValue(99);
    operation.request() = "Request";
    samples::setText(&operation.requestSelection(), "AuthorizationRequest");
    samples::setText(&operation.response(), "Response");
    operation.responseSelection().emplace_back("AuthorizationSuccess");
    operation.isAuthorizationRequest().makeValue(true);

    ServiceList list(nullptr);
    // A definition that does not load gives a null service instead of a test failure at this
    // place.
    if (DictionaryUtil::loadServices(&list, definition, {}) != 0) {
        return {};
    }
    return list.findService(k_SERVICE);
}

using testing_support::ScriptedServiceManager;

// A token generator that records its requests, answers them with `d_rc`
// and keeps the completion of an accepted one for the test.
class ScriptedTokenGenerator : public TokenGenerator {
  public:
    // The queue is reduced to whether there was one, since the tests only check that the
    // authorizer passes none.
    struct Asked {
        CorrelationId d_correlationId;
        bool d_withQueue;
        int d_authType;
        std::string d_hint;
    };

    // The base class gets null collaborators. That is enough here because the override below
    // answers from its own fields and never calls the base.
    ScriptedTokenGenerator() : TokenGenerator(k_SESSION_NUMBER, nullptr, nullptr, nullptr, nullptr)
    {
    }

    // The request is recorded whatever the answer is, so a refused one still counts as asked. The
    // completion is never called from in here. The test calls `d_completion` itself, which lets it
    // change the service between the request for a token and the token's arrival.
    int generateToken(const CorrelationId& correlationId,
                      const std::shared_ptr<EventQueueImpl>& eventQueue,
                      const AuthOptionsImpl& authOptions, const std::string& ipAddressHint,
                      const Completion& completion) override
    {
        d_asked.push_back(
            {correlationId, eventQueue != nullptr, authOptions.authType(), ipAddressHint});
        // A refused request gets no completion. With `d_rc` 6, `d_completion` stays as it was, and
        // `walk` does not call it for such a road.
        if (d_rc == 0) {
            d_completion = completion;
        }
        return d_rc;
    }

    std::vector<Asked> d_asked;
    Completion d_completion;
    int d_rc = 0;
};

// An authorization manager that records its requests and answers them with
// `d_rc`; with `d_answerAtOnce` it reports that outcome to the success (0)
// or failure function from within the send.
class ScriptedAuthorizationManager : public testing_support::NullAuthorizationManager {
  public:
    // Both outcome functions are kept together with the identity and the id, so that a test can
    // report an outcome long after the send has returned.
    struct Sent {
        std::shared_ptr<RequestImpl> d_request;
        std::shared_ptr<UserHandleImpl> d_identity;
        CorrelationId d_correlationId;
        OutcomeFunction d_onSuccess;
        OutcomeFunction d_onFailure;
        bool d_withQueue;
    };

    int sendAuthorizationRequest(const std::shared_ptr<RequestImpl>& request,
                                 const std::shared_ptr<UserHandleImpl>& identity,
                                 const CorrelationId& correlationId,
                                 const OutcomeFunction& onSuccess,
                                 const OutcomeFunction& onFailure,
                                 const std::shared_ptr<EventQueueImpl>& eventQueue) override
    {
        // The record is made before any outcome is reported, so it is in place when the callback
        // runs and also when the request is refused.
        d_sent.push_back(
            {request, identity, correlationId, onSuccess, onFailure, eventQueue != nullptr});
        // Only an accepted request is answered at once. The value just selects the function, 0 for
        // success and anything else for failure, and is not passed on. A result 6 seen by a test
        // is therefore the authorizer's own code for a reported failure.
        if (d_rc == 0 && d_answerAtOnce) {
            (*d_answerAtOnce == 0 ? onSuccess : onFailure)(correlationId, identity, std::nullopt);
        }
        return d_rc;
    }

    std::vector<Sent> d_sent;
    int d_rc = 0;
    // Left empty, the manager stays silent after the send and the test calls the functions kept in
    // `d_sent`.
    std::optional<int> d_answerAtOnce;
};

// One entry is added for each call of the authorizer's callback, so the size of `d_reported` shows
// whether a result was lost or reported twice.
struct Reported {
    int d_result;
    CorrelationId d_correlationId;
    std::shared_ptr<UserHandleImpl> d_identity;
    std::optional<RequestGuid> d_requestId;
    bool d_inJob;  // reported while the test ran the dispatcher's jobs
};

// Members are initialized in the order they are declared, not in the order of the constructor's
// list. The generator, the manager, the dispatcher and the service manager must stay above
// `d_authorizer`, whose construction reads all four. The service starts closed, so a test that
// wants it open calls `setOpen(true)` before `authorize`.
struct Rig {
    explicit Rig(ServiceShape shape = ServiceShape::e_WHOLE)
    : d_serviceManager(std::make_shared<ScriptedServiceManager>(apiauthService(shape), false))
    , d_authorizer(std::make_shared<SingleStepAuthorizer>(
          d_tokenGenerator, d_serviceManager, d_manager, d_dispatcher, k_SESSION_NUMBER))
    {
    }

    void authorize(const AuthOptionsImpl& options)
    {
        // The callback captures the rig by pointer, so the rig has to stay in place for as long as
        // a result can still arrive. It reads `d_inJobs` at the moment of the call, which is how
        // each result is marked as coming from a job or from a direct call.
        d_authorizer->authorize(d_identity, d_correlationId, options, "10.0.0.9",
                                [this](int result, const CorrelationId& correlationId,
                                       const std::shared_ptr<UserHandleImpl>& identity,
                                       const std::optional<RequestGuid>& requestId) {
                                    d_reported.push_back(
                                        {result, correlationId, identity, requestId, d_inJobs});
                                });
    }

    // The jobs run on the test's own thread between the two assignments, so a plain flag is enough
    // to tell a dispatched result from a direct one. The count returned lets tests check that
    // exactly one job, or none, was waiting.
    int runJobs()
    {
        d_inJobs = true;
        const int count = d_dispatcher->runJobs();
        d_inJobs = false;
        return count;
    }

    std::shared_ptr<ScriptedTokenGenerator> d_tokenGenerator =
        std::make_shared<ScriptedTokenGenerator>();
    std::shared_ptr<ScriptedAuthorizationManager> d_manager =
        std::make_shared<ScriptedAuthorizationManager>();
    std::shared_ptr<testing_support::ManualEventDispatcher> d_dispatcher =
        std::make_shared<testing_support::ManualEventDispatcher>();
    std::shared_ptr<ScriptedServiceManager> d_serviceManager;
    std::shared_ptr<SingleStepAuthorizer> d_authorizer;
    // A fresh identity is not yet authorized. `walk` marks it valid on all connections for the
    // roads that need that.
    std::shared_ptr<UserHandleImpl> d_identity = std::make_shared<UserHandleImpl>();
    CorrelationId d_correlationId = CorrelationId(42);
    std::vector<Reported> d_reported;
    bool d_inJobs = false;
};

// User mode sends the authorizer to the token generator before it can build a request.
AuthOptionsImpl userOptions()
{
    UserImpl user;
    user.setLogonName();
    AuthOptionsImpl options;
    options.setUserMode(user);
    return options;
}

// Token mode carries the token with it, so the authorizer can go on to the manager without asking
// the generator.
AuthOptionsImpl tokenOptions(const std::string& value)
{
    TokenImpl token;
    token.setValue(value);
    AuthOptionsImpl options;
    options.setToken(token);
    return options;
}

// The value of the request's element "token", "<absent>" without one.
std::string tokenOf(const RequestImpl& request)
{
    return testing_support::valueAt(request.requestElement(), {"token"});
}

// ---- the result codes ------------------------------------------------------

enum class Mode { e_NONE, e_USER, e_TOKEN };
// The value e_NONE also stands for a manager that refuses the send, since neither outcome function
// is called then.
enum class Answer { e_NONE, e_SUCCESS, e_FAILURE };

// The first part of a row scripts the collaborators and the second part states what must be seen.
// `walk` reads a row from top to bottom in the order in which the steps happen.
struct Road {
    const char* d_name;
    // The service: open from the start, else the open's result.
    bool d_openAtStart;
    // This is read only if the service is closed at the start, because only then does `walk` end
    // an open.
    int d_openResult;
    ServiceShape d_shape;
    bool d_closedAfterToken;  // the service is closed once the token is there
    bool d_authorized;        // the identity is authorized already
    Mode d_mode;
    // Any value but 0 means that no completion follows, so `d_tokenFailed` matters only when this
    // is 0.
    int d_tokenRc;      // the generator's answer to the request
    bool d_tokenFailed;  // its completion reports failure
    int d_managerRc;
    Answer d_managerAnswer;  // reported by the manager after the send
    // Expected:
    int d_result;
    // The id expected is the manager's if the request was sent, otherwise the one that came with
    // the token's completion.
    bool d_withRequestId;
    bool d_opened;           // the service manager was asked to open
    bool d_tokenRequested;   // the token generator was asked
    // Being asked is what counts, not being accepted: the road "manager refuses" has this set and
    // still ends in 7.
    bool d_sent;             // the authorization manager was asked
    // False marks the roads where the manager reports its outcome after `authorize` has returned.
    // That outcome goes straight to the callback, while the results the authorizer decides itself
    // go through a job.
    bool d_throughDispatcher;
};

constexpr bool T = true;
constexpr bool F = false;
constexpr ServiceShape k_WHOLE = ServiceShape::e_WHOLE;

// The rows also pin down which condition wins. An authorized identity gives 1 when the open
// succeeds but 4 when it fails, so the open's result comes first. As an example, "token generation
// fails" starts with an open service in user mode: the generator accepts with 0, its completion
// reports failure, the manager is never asked, and result 3 arrives through a job with the token
// request's id.
const Road k_ROADS[] = {
    // name                                  open  res shape  clsd auth mode            tokRc fail mRc answer            result id  open tok  sent disp
    {"success after a generated token",       T,    0, k_WHOLE, F, F, Mode::e_USER,  0,    F,   0, Answer::e_SUCCESS, 0,     F,  F,   T,   T,   F},
    {"success with the options' token",       T,    0, k_WHOLE, F, F, Mode::e_TOKEN, 0,    F,   0, Answer::e_SUCCESS, 0,     F,  F,   F,   T,   F},
    {"success once the service opened",       F,    0, k_WHOLE, F, F, Mode::e_USER,  0,    F,   0, Answer::e_SUCCESS, 0,     F,  T,   T,   T,   F},
    {"already authorized, service open",      T,    0, k_WHOLE, F, T, Mode::e_USER,  0,    F,   0, Answer::e_NONE,    1,     F,  F,   F,   F,   T},
    {"already authorized, after the open",    F,    0, k_WHOLE, F, T, Mode::e_TOKEN, 0,    F,   0, Answer::e_NONE,    1,     F,  T,   F,   F,   T},
    {"mode none",                             T,    0, k_WHOLE, F, F, Mode::e_NONE,  0,    F,   0, Answer::e_NONE,    2,     F,  F,   F,   F,   T},
    {"mode none, after the open",             F,    0, k_WHOLE, F, F, Mode::e_NONE,  0,    F,   0, Answer::e_NONE,    2,     F,  T,   F,   F,   T},
    {"token generator refuses",               T,    0, k_WHOLE, F, F, Mode::e_USER,  6,    F,   0, Answer::e_NONE,    3,     F,  F,   T,   F,   T},
    {"token generation fails",                T,    0, k_WHOLE, F, F, Mode::e_USER,  0,    T,   0, Answer::e_NONE,    3,     T,  F,   T,   F,   T},
    {"open fails",                            F,    9, k_WHOLE, F, F, Mode::e_USER,  0,    F,   0, Answer::e_NONE,    4,     F,  T,   F,   F,   T},
    {"open fails for an authorized identity", F,    9, k_WHOLE, F, T, Mode::e_USER,  0,    F,   0, Answer::e_NONE,    4,     F,  T,   F,   F,   T},
    {"no AuthorizationRequest operation",     T,    0, ServiceShape::e_NO_OPERATION,
                                                                  F, F, Mode::e_TOKEN, 0,    F,   0, Answer::e_NONE,    5,     F,  F,   F,   F,   T},
    {"no token element",                      T,    0, ServiceShape::e_NO_TOKEN_ELEMENT,
                                                                  F, F, Mode::e_USER,  0,    F,   0, Answer::e_NONE,    5,     F,  F,   T,   F,   T},
    {"service closed before the request",     T,    0, k_WHOLE, T, F, Mode::e_USER,  0,    F,   0, Answer::e_NONE,    5,     F,  F,   T,   F,   T},
    {"manager refuses",                       T,    0, k_WHOLE, F, F, Mode::e_TOKEN, 0,    F, 0x20002, Answer::e_NONE, 7,  F,  F,   F,   T,   T},
    {"manager reports failure",               T,    0, k_WHOLE, F, F, Mode::e_USER,  0,    F,   0, Answer::e_FAILURE, 6,     T,  F,   T,   T,   F},
};

// Walks one road. With `refusingDispatcher` the event dispatcher refuses
// every job, as it does while the session stops: the result code is still
// reported exactly once, then straight from the step that decided it.
void walk(const Road& road, bool refusingDispatcher)
{
    Rig rig(road.d_shape);
    // This must be set before `authorize`, which can already hand a job to the dispatcher, as it
    // does for mode none with the service open.
    rig.d_dispatcher->setRefuseJobs(refusingDispatcher);
    rig.d_serviceManager->setOpen(road.d_openAtStart);
    rig.d_tokenGenerator->d_rc = road.d_tokenRc;
    rig.d_manager->d_rc = road.d_managerRc;
    if (road.d_authorized) {
        rig.d_identity->setValidOnAllConnections(true);
    }
    const AuthOptionsImpl options = road.d_mode == Mode::e_USER    ? userOptions()
                                    : road.d_mode == Mode::e_TOKEN ? tokenOptions("given")
                                                                   : AuthOptionsImpl();
    rig.authorize(options);
    // Nothing is reported from within `authorize` while the dispatcher
    // takes jobs.
    if (!refusingDispatcher) {
        EXPECT_TRUE(rig.d_reported.empty());
    }

    if (!road.d_openAtStart) {
        // Nothing is decided before the service opened.
        EXPECT_TRUE(rig.d_reported.empty());
        EXPECT_EQ(0, rig.d_dispatcher->numQueued());
        EXPECT_TRUE(rig.d_tokenGenerator->d_asked.empty());
        // The open must name the service and carry the caller's correlation id. The size is
        // asserted first so that reading the first entry is valid.
        const auto opens = rig.d_serviceManager->opens();
        ASSERT_EQ(1u, opens.size());
        EXPECT_EQ(k_SERVICE, opens[0].first);
        EXPECT_EQ(rig.d_correlationId, opens[0].second);
        // The road goes on from within this call. A result of 0 leads to the same steps as a
        // service open from the start, and 9 ends the road with 4.
        rig.d_serviceManager->endOpen(road.d_openResult);
    }
    // The comparison works both ways: a service that is open at the start must not be opened
    // again.
    EXPECT_EQ(road.d_opened, !rig.d_serviceManager->opens().empty());

    // This id is handed over with the completion and compared at the end by its text.
    const RequestGuid tokenRequestId;
    ASSERT_EQ(road.d_tokenRequested ? 1u : 0u, rig.d_tokenGenerator->d_asked.size());
    if (road.d_tokenRequested && road.d_tokenRc == 0) {
        // Closing the service after the token was asked for but before it arrives shows that the
        // authorizer looks the service up again when it builds the request. The road then ends in
        // 5 although a token was generated.
        if (road.d_closedAfterToken) {
            rig.d_serviceManager->setOpen(false);
        }
        // The id goes along with a successful completion too. The roads that succeed, and the one
        // without a token element, expect no id in the result, so it may be passed on only when
        // the generation failed.
        rig.d_tokenGenerator->d_completion(rig.d_correlationId, road.d_tokenFailed,
                                           road.d_tokenFailed ? "" : "generated",
                                           tokenRequestId);
    }

    // The size is asserted before the first entry is used below. It also proves that the roads
    // which end early never reach the manager.
    ASSERT_EQ(road.d_sent ? 1u : 0u, rig.d_manager->d_sent.size());
    const RequestGuid managerRequestId;
    if (road.d_sent && road.d_managerAnswer != Answer::e_NONE) {
        const ScriptedAuthorizationManager::Sent& sent = rig.d_manager->d_sent[0];
        const auto& report =
            road.d_managerAnswer == Answer::e_SUCCESS ? sent.d_onSuccess : sent.d_onFailure;
        // The manager names the request only in a failure.
        std::optional<RequestGuid> reportedId;
        if (road.d_managerAnswer == Answer::e_FAILURE) {
            reportedId = managerRequestId;
        }
        // The outcome is reported here, after `authorize` has returned, so the dispatcher is not
        // involved and a refusing one makes no difference.
        report(sent.d_correlationId, sent.d_identity, reportedId);
    }
    // Every road runs the jobs, including those that expect a direct result. A second result
    // waiting in the dispatcher would thus come out and break the count that follows.
    rig.runJobs();

    ASSERT_EQ(1u, rig.d_reported.size());
    const Reported& reported = rig.d_reported[0];
    EXPECT_EQ(road.d_result, reported.d_result);
    EXPECT_EQ(rig.d_correlationId, reported.d_correlationId);
    EXPECT_EQ(rig.d_identity, reported.d_identity);
    // A refused job cannot run, so with a refusing dispatcher each result has to come from outside
    // the jobs, whatever the row says.
    EXPECT_EQ(road.d_throughDispatcher && !refusingDispatcher, reported.d_inJob);
    if (road.d_withRequestId) {
        ASSERT_TRUE(reported.d_requestId);
        const RequestGuid& expected = road.d_sent ? managerRequestId : tokenRequestId;
        EXPECT_EQ(expected.text(), reported.d_requestId->text());
    }
    else {
        EXPECT_FALSE(reported.d_requestId);
    }
}

// The 16 roads are walked twice, which makes 32 walks. A fatal assertion leaves only the current
// `walk`, so the remaining roads still run, and the trace names the road and the dispatcher's mode
// in a failure.
TEST(SingleStepAuthorizerTest, EveryRoadEndsInOneResultCode)
{
    for (const bool refusing : {false, true}) {
        for (const Road& road : k_ROADS) {
            SCOPED_TRACE(std::string(road.d_name) +
                         (refusing ? ", dispatcher refusing" : ", dispatcher running"));
            walk(road, refusing);
        }
    }
}

// ---- what the collaborators are asked ---------------------------------------

TEST(SingleStepAuthorizerTest, AGeneratedTokenIsAskedForWithoutAQueueAndTravelsInTheRequest)
{
    // The two halves of the road are checked apart: what the generator is asked, and then what the
    // manager receives once the completion has run.
    Rig rig;
    rig.d_serviceManager->setOpen(true);
    rig.authorize(userOptions());

    ASSERT_EQ(1u, rig.d_tokenGenerator->d_asked.size());
    const ScriptedTokenGenerator::Asked& asked = rig.d_tokenGenerator->d_asked[0];
    EXPECT_EQ(rig.d_correlationId, asked.d_correlationId);
    EXPECT_FALSE(asked.d_withQueue);
    EXPECT_EQ(AuthOptionsImpl::USER, asked.d_authType);
    EXPECT_EQ("10.0.0.9", asked.d_hint);
    // The request must wait for the token, so nothing may have been sent at this point.
    EXPECT_TRUE(rig.d_manager->d_sent.empty());

    rig.d_tokenGenerator->d_completion(rig.d_correlationId, false, "generated-token",
                                       std::nullopt);
    ASSERT_EQ(1u, rig.d_manager->d_sent.size());
    const ScriptedAuthorizationManager::Sent& sent = rig.d_manager->d_sent[0];
    ASSERT_TRUE(sent.d_request);
    EXPECT_EQ(k_SERVICE, std::string(sent.d_request->service()->name().string()));
    EXPECT_EQ("AuthorizationRequest", sent.d_request->operationName());
    EXPECT_EQ("generated-token", tokenOf(*sent.d_request));
    // Only the token is set.
    EXPECT_EQ("<absent>", testing_support::valueAt(sent.d_request->requestElement(), {"appName"}));
    EXPECT_EQ(rig.d_identity, sent.d_identity);
    EXPECT_EQ(rig.d_correlationId, sent.d_correlationId);
    EXPECT_FALSE(sent.d_withQueue);
}

TEST(SingleStepAuthorizerTest, TokenModeSkipsTheGeneratorAndSendsTheOptionsToken)
{
    Rig rig;
    rig.d_serviceManager->setOpen(true);
    rig.authorize(tokenOptions("options-token"));

    // The service is open and the token is given, so the request has already been sent when
    // `authorize` returns. No completion or open has to be played by the test.
    EXPECT_TRUE(rig.d_tokenGenerator->d_asked.empty());
    ASSERT_EQ(1u, rig.d_manager->d_sent.size());
    EXPECT_EQ("options-token", tokenOf(*rig.d_manager->d_sent[0].d_request));
}

// ---- threads and locks -----------------------------------------------------

TEST(SingleStepAuthorizerTest, AnOutcomeTheManagerReportsWithinAuthorizeGoesToTheDispatcher)
{
    // Service open and a token in the options: the whole call runs on the
    // caller's thread, which may hold locks (the session's mutex).
    for (const int answer : {0, 6}) {
        SCOPED_TRACE(answer);
        Rig rig;
        rig.d_serviceManager->setOpen(true);
        // The manager now calls an outcome function inside its send, which itself runs inside
        // `authorize`. In `walk` the same outcomes come after the return and reach the callback
        // directly.
        rig.d_manager->d_answerAtOnce = answer;
        rig.authorize(tokenOptions("t"));
        EXPECT_TRUE(rig.d_reported.empty());
        // Exactly one job carries the outcome, and the callback runs only when the test runs that
        // job.
        EXPECT_EQ(1, rig.runJobs());
        ASSERT_EQ(1u, rig.d_reported.size());
        EXPECT_EQ(answer, rig.d_reported[0].d_result);
        EXPECT_TRUE(rig.d_reported[0].d_inJob);
    }
}

TEST(SingleStepAuthorizerTest, WithoutAnAuthorizationManagerTheRequestIsRefused)
{
    Rig rig;
    rig.d_serviceManager->setOpen(true);
    // The authorizer built by the rig is replaced before it is used. The new one shares the other
    // collaborators and has a null manager, which must lead to a reported refusal instead of a
    // call through the null pointer.
    rig.d_authorizer = std::make_shared<SingleStepAuthorizer>(
        rig.d_tokenGenerator, rig.d_serviceManager, nullptr, rig.d_dispatcher, k_SESSION_NUMBER);
    rig.authorize(tokenOptions("t"));
    EXPECT_EQ(1, rig.runJobs());
    ASSERT_EQ(1u, rig.d_reported.size());
    EXPECT_EQ(ISingleStepAuthorizer::e_AUTHORIZATION_REFUSED, rig.d_reported[0].d_result);
}

TEST(SingleStepAuthorizerTest, AManagerOutcomeTheDispatcherRefusesReachesTheCallbackAtOnce)
{
    // The manager's own outcome, reported from within `authorize`, is
    // reported at once when the dispatcher refuses its job.
    for (const int answer : {0, 6}) {
        SCOPED_TRACE(answer);
        Rig rig;
        rig.d_serviceManager->setOpen(true);
        rig.d_dispatcher->setRefuseJobs(true);
        rig.d_manager->d_answerAtOnce = answer;
        rig.authorize(tokenOptions("t"));
        ASSERT_EQ(1u, rig.d_reported.size());
        EXPECT_EQ(answer, rig.d_reported[0].d_result);
        EXPECT_FALSE(rig.d_reported[0].d_inJob);
        // The refused job must not have been kept as well, since running it would report the
        // outcome a second time.
        EXPECT_EQ(0, rig.runJobs());
        EXPECT_EQ(1u, rig.d_reported.size());
    }
}

TEST(SingleStepAuthorizerTest, ARefusedResultJobIsLoggedAndReportedAtOnce)
{
    testing_support::runInChild([] {
        // The capture is set up before the rig, so it is already in place for whatever the
        // authorizer logs from its construction on.
        testing_support::LogCapture capture;
        Rig rig;
        rig.d_serviceManager->setOpen(true);
        rig.d_dispatcher->setRefuseJobs(true);
        rig.authorize(AuthOptionsImpl());  // mode none: result 2
        ASSERT_EQ(1u, rig.d_reported.size());
        EXPECT_EQ(ISingleStepAuthorizer::e_INVALID_OPTIONS, rig.d_reported[0].d_result);
        EXPECT_EQ(0, rig.runJobs());
        EXPECT_EQ(1u, rig.d_reported.size());

        const std::string category =
            std::string(SingleStepAuthorizer::k_LOG_CATEGORY) + ".{7}";
        // The result alone would not show that the job was refused, so the error record is checked
        // too: once by its severity and text, and then by the number of records in the category.
        EXPECT_EQ(1u, capture.observer()
                          .find(category, foundation::Severity::e_ERROR,
                                "EventDispatcher has failed to dispatch a job.")
                          .size());
        // That is the authorizer's only record.
        EXPECT_EQ(1u, capture.observer().recordsOf(category).size());
    });
}

TEST(SingleStepAuthorizerTest, StepsEndingAfterTheAuthorizerWentReportNothing)
{
    Rig rig;
    rig.authorize(userOptions());
    ASSERT_EQ(1u, rig.d_serviceManager->opens().size());
    // The open is still waiting when the rig gives up its reference to the authorizer. The service
    // manager still holds the function to call at its end, and that function must cope with an
    // authorizer that no longer exists.
    rig.d_authorizer.reset();

    // A successful open would normally lead to a request to the token generator, since the options
    // are in user mode. Neither that request nor a result may follow here.
    rig.d_serviceManager->endOpen(0);
    rig.runJobs();
    EXPECT_TRUE(rig.d_tokenGenerator->d_asked.empty());
    EXPECT_TRUE(rig.d_reported.empty());
}

// This checks the scripted service manager itself. The other tests rely on it to fail loudly when
// a test ends an open that the authorizer never asked for.
TEST(SingleStepAuthorizerTest, TheScriptedServiceManagerFailsAnEndWithoutAWaitingOpen)
{
    ScriptedServiceManager manager(apiauthService(ServiceShape::e_WHOLE), false);
    // The macro passes only if the statement produces exactly one non-fatal failure with this
    // text. Ending an open that nobody waits for must also leave the service closed, as the next
    // line checks.
    EXPECT_NONFATAL_FAILURE(manager.endOpen(0), "without an open waiting to end");
    EXPECT_FALSE(manager.service(k_SERVICE));

    int ended = 0;
    manager.open(k_SERVICE, CorrelationId(1), [&ended](const FailureReason&) { ++ended; });
    manager.endOpen(0);
    // The first end used up the waiting open, so a second one has nothing to end. It neither calls
    // the function again nor closes the service, although it passes 9.
    EXPECT_NONFATAL_FAILURE(manager.endOpen(9), "without an open waiting to end");
    EXPECT_EQ(1, ended);
    EXPECT_TRUE(manager.service(k_SERVICE));
}

// ---- in the session --------------------------------------------------------

// A session built over the scripted service and authorization managers,
// whose own single-step authorizer authorizes the session identity (token
// mode under the id 900) once the start completes, with the session mutex
// held; without `managerAnswer` the session has no identity of its own.
struct SessionRig {
    // The manager's answer is set before the session exists, so it is in place when the start
    // completes. Without an answer the manager stays silent and the session gets no identity
    // options, which leaves a test free to script the manager itself.
    explicit SessionRig(std::optional<int> managerAnswer)
    {
        d_manager->d_answerAtOnce = managerAnswer;
        SessionParametersImpl options;
        if (managerAnswer) {
            EXPECT_EQ(0, options.setSessionIdentityOptions(tokenOptions("session-token"),
                                                           CorrelationId(900)));
        }
        PlatformProxyConfig config;
        // The configuration holds a plain pointer to the rig's proxy factory, so the factory has
        // to outlive the session.
        config.d_factory_p = &d_proxyFactory;
        SessionComponents components;
        components.d_adminServiceHolder = std::make_shared<AdminServiceHolder>();
        components.d_subscriptionManager =
            std::make_shared<testing_support::StandInSubscriptionManager>();
        components.d_platformController = testing_support::makeScriptedPlatformController(
            nullptr, testing_support::ScriptedPlatformController::OnStart::e_COMPLETE);
        components.d_serviceManager = d_serviceManager;
        components.d_authorizationManager = d_manager;
        components.d_sessionNumber = k_SESSION_NUMBER;
        d_session = std::make_unique<SessionImpl>(options, nullptr, nullptr, config, components);
    }

    // The session goes first, while the proxy factory and the scripted managers it was built over
    // are still there.
    ~SessionRig() { d_session.reset(); }

    // The session's state once it left STARTING, waiting at most 10 s.
    int settledState()
    {
        // The state changes outside this loop, so it is polled: 1000 waits of 10 ms make the 10 s.
        // If the time runs out, the method returns STARTING, which matches no expected state and
        // fails the test instead of hanging it.
        for (int i = 0; i < 1000 && d_session->state() == SessionImpl::STARTING; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return d_session->state();
    }

    testing_support::FixedProxyFactory d_proxyFactory;
    // The service is open from the beginning, so no open has to be ended by hand during the
    // session's start.
    std::shared_ptr<ScriptedServiceManager> d_serviceManager =
        std::make_shared<ScriptedServiceManager>(apiauthService(ServiceShape::e_WHOLE), true);
    std::shared_ptr<ScriptedAuthorizationManager> d_manager =
        std::make_shared<ScriptedAuthorizationManager>();
    std::unique_ptr<SessionImpl> d_session;
};

TEST(SingleStepAuthorizerTest, TheSessionsOwnAuthorizerEndsTheStartWithTheManagersAnswer)
{
    // The manager answers within its send, so within the session's start
    // completion: the outcome reaches the session through its dispatcher.
    struct Row {
        int d_answer;
        int d_state;
    };
    // An answer of 0 selects the success function and lets the session start. With 6 the failure
    // function is called and the session ends as terminated.
    const Row rows[] = {{0, SessionImpl::STARTED}, {6, SessionImpl::TERMINATED}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_answer);
        SessionRig rig(row.d_answer);
        // The 0 says only that the start was accepted. Whether the authorization succeeded shows
        // later, in the settled state.
        ASSERT_EQ(0, rig.d_session->start(true));
        EXPECT_EQ(row.d_state, rig.settledState());
        // The manager's records are read only after the state has settled, when the send is over.
        ASSERT_EQ(1u, rig.d_manager->d_sent.size());
        const ScriptedAuthorizationManager::Sent& sent = rig.d_manager->d_sent[0];
        EXPECT_EQ(CorrelationId(900), sent.d_correlationId);
        ASSERT_TRUE(sent.d_identity);
        EXPECT_TRUE(sent.d_identity->isSessionGenerated());
        EXPECT_EQ("session-token", tokenOf(*sent.d_request));
    }
}

TEST(SingleStepAuthorizerTest, AnIdentityTheManagerRefusesAtOnceGetsOneFailureEvent)
{
    // The manager refuses the request and delivers nothing itself: the
    // session reports the failure, once, and frees the id.
    SessionRig rig(std::nullopt);
    // The session has no identity of its own here, so the refusal first takes effect with the
    // identity requested below.
    rig.d_manager->d_rc = 0x20002;
    ASSERT_EQ(0, rig.d_session->start(false));
    ASSERT_EQ(SessionImpl::STARTED, rig.d_session->state());
    // The events of the start are taken out first, so that the statuses counted at the end belong
    // to the identity request.
    testing_support::takeQueuedEvents(*rig.d_session);
    // The size before the request is the measure for the id being freed: the registry has to come
    // back to this number.
    const std::size_t registered = rig.d_session->correlationRegistry()->size();

    const CorrelationId id(31);
    // The call itself succeeds with 0 even though the manager refuses the request. The refusal
    // reaches the caller only as an event.
    ASSERT_EQ(0, rig.d_session->generateAuthorizedIdentityAsync(id, tokenOptions("t")));
    // The outcome travels through the session's dispatcher thread.
    for (int i = 0; i < 1000 && rig.d_session->correlationRegistry()->size() != registered; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The loop also ends when its time is up, so the size is checked once more to tell a freed id
    // from a timeout.
    EXPECT_EQ(registered, rig.d_session->correlationRegistry()->size());
    EXPECT_EQ(1u, rig.d_manager->d_sent.size());

    std::vector<std::shared_ptr<MessageImpl>> statuses;
    for (const auto& event : testing_support::takeQueuedEvents(*rig.d_session)) {
        // Events of other types are passed over, so they do not disturb the count of statuses.
        if (event->eventType() != 11) {
            continue;
        }
        const std::shared_ptr<MessageIteratorImpl> messages = event->createMessageIterator();
        while (const std::shared_ptr<MessageImpl> message = messages->next()) {
            statuses.push_back(message);
        }
    }
    // Exactly one status is required. None would mean that the refusal was lost, and two that it
    // was reported twice.
    ASSERT_EQ(1u, statuses.size());
    EXPECT_EQ("AuthorizationFailure", statuses[0]->messageType().view());
    EXPECT_EQ(id, statuses[0]->correlationId());
    EXPECT_EQ("Failed to authorize",
              testing_support::valueAt(statuses[0]->fieldImpl().get(), {"reason", "message"}));
}

}  // namespace
}  // namespace qvlink::singleStepAuthorizerTest
