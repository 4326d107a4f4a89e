// The session's identity operations over recording managers: one-step
// authorization with its outcomes (the AuthorizationFailure event, the last
// error, the cancellation of the identity's work, the default identity
// ending the start), manual authorization requests, tokens, identity
// lookups and the token address hint.
//
// The logger manager is process-wide, so tests that read the log run in a
// fresh child process.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/standinsubscriptionmanager.h"
#include "foundation/buffers/blob.h"
#include "foundation/logging/loggingutil.h"
#include "foundation/logging/severity.h"
#include "src/auth/authoptionsimpl.h"
#include "src/auth/tokengenerator.h"
#include "src/common/errorutil.h"
#include "src/common/userhandleimpl.h"
#include "src/elements/ielement.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventimpl.h"
#include "src/events/eventqueueimpl.h"
#include "src/platform/useragentinfo.h"
#include "src/requests/requestimpl.h"
#include "src/services/adminserviceholder.h"
#include "src/services/dictionaryutil.h"
#include "src/services/serviceimpl.h"
#include "src/session/sessioneventmanager.h"
#include "src/session/sessionimpl.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "testing/servicedefinitionsamples.h"
#include "testing/sessionfakes.h"
#include "testing/stubplatformproxy.h"
#include "testing/tokenfakes.h"

namespace qvlink::sessionImplIdentityTest {
namespace {

namespace sd = qvlink::api::servicedef;
namespace samples = testing_support::servicedefinitionsamples;

// The same number goes into the request provider's constructor and into SessionComponents, and it
// is spelled out again in the log category below. Change both together: with a mismatch
// `sessionLog` finds no records, so checks for a logged line fail and checks that a line is absent
// pass without testing anything.
constexpr int k_SESSION_NUMBER = 41;
const char k_SESSION_CATEGORY[] = "qvlink.session.{41}";

// ---- recording collaborators -------------------------------------------

// Answers LOCAL_IPADDRESS with `d_address` unless it is empty.
class HintProxy : public testing_support::StubPlatformProxy {
  public:
    // Notes the question before deciding on the answer, so refused lookups are recorded too. With
    // the default empty `d_address` it returns -1 for LOCAL_IPADDRESS as for other names, and
    // `*value` is left untouched.
    int getProperty(std::string* value, const std::string& name,
                    const ConnectionContext& context) override
    {
        // Name and connection context are joined without a separator, so a recorded entry reads
        // like "LOCAL_IPADDRESS[-1/0]". The hint test compares against exactly this form.
        d_asked.push_back(name + std::string(context.description()));
        if (name == "LOCAL_IPADDRESS" && !d_address.empty()) {
            *value = d_address;
            return 0;
        }
        return -1;
    }

    std::string d_address;
    std::vector<std::string> d_asked;
};

class RecordingAuthorizationManager : public testing_support::NullAuthorizationManager {
  public:
    // The arguments of one send. The two outcome functions are kept so that a test can call them
    // later in the manager's place and choose when, and in which order, success and revocation
    // arrive.
    struct Sent {
        std::shared_ptr<RequestImpl> d_request;
        std::shared_ptr<UserHandleImpl> d_identity;
        CorrelationId d_correlationId;
        OutcomeFunction d_onSuccess;
        OutcomeFunction d_onRevocation;
        std::shared_ptr<EventQueueImpl> d_queue;
    };

    RecordingAuthorizationManager() = default;

    // A linear search in which the first entry with an equal id wins. The lookup is recorded even
    // when nothing matches, which lets a test prove that the session did not ask at all.
    std::shared_ptr<UserHandleImpl> identityFor(const CorrelationId& correlationId) override
    {
        d_lookups.push_back(correlationId);
        for (const auto& entry : d_identities) {
            if (entry.first == correlationId) {
                return entry.second;
            }
        }
        return {};
    }

    // The send is recorded before the result is looked at, so `d_sent` counts refused sends as
    // well as accepted ones. The outcome functions are stored and not called here.
    int sendAuthorizationRequest(const std::shared_ptr<RequestImpl>& request,
                                 const std::shared_ptr<UserHandleImpl>& identity,
                                 const CorrelationId& correlationId,
                                 const OutcomeFunction& onSuccess,
                                 const OutcomeFunction& onRevocation,
                                 const std::shared_ptr<EventQueueImpl>& queue) override
    {
        d_sent.push_back({request, identity, correlationId, onSuccess, onRevocation, queue});
        // A refusal also sets the last error, with the refusal's own code, so the session meets a
        // failing manager that has already reported why.
        if (d_sendResult != 0) {
            ErrorUtil::setError(d_sendResult, "refused by the manager");
        }
        return d_sendResult;
    }

    std::vector<std::pair<CorrelationId, std::shared_ptr<UserHandleImpl>>> d_identities;
    std::vector<CorrelationId> d_lookups;
    std::vector<Sent> d_sent;
    // Zero accepts a send. Another value is both returned and set as the last error code, and it
    // stays in force for later sends until a test resets it.
    int d_sendResult = 0;
};

// Stands in for the one-step authorizer in two ways. With `d_immediateResult` set, the outcome
// arrives inside `authorize`, on the caller's stack. Without it the call is only stored, and a
// test completes it later from a thread of its choice.
class RecordingAuthorizer : public ISingleStepAuthorizer {
  public:
    struct Call {
        std::shared_ptr<UserHandleImpl> d_identity;
        CorrelationId d_correlationId;
        AuthOptionsImpl d_options;
        std::string d_hint;
        Completion d_completion;
    };

    void authorize(const std::shared_ptr<UserHandleImpl>& identity,
                   const CorrelationId& correlationId, const AuthOptionsImpl& options,
                   const std::string& hint, const Completion& completion) override
    {
        {
            // The lock covers only the append and is released before the notification and the
            // completion. The mutex is not recursive, so a completion that led back into
            // `authorize` or `waitForFirstCall` on this thread would block forever if the lock
            // were still held.
            std::lock_guard<std::mutex> guard(d_mutex);
            d_calls.push_back({identity, correlationId, options, hint, completion});
        }
        d_called.notify_all();
        // Read without the lock, so tests set the result and the request id before they start the
        // session or ask for an identity.
        if (d_immediateResult) {
            completion(*d_immediateResult, correlationId, identity, d_requestId);
        }
    }

    // The first call, once it was made (from any thread); empty after 10
    // seconds without one.
    std::optional<Call> waitForFirstCall()
    {
        // The predicate looks at `d_calls` itself, so a call made before the wait began is not
        // missed and a spurious wake-up does not end the wait. The result is a copy, which stays
        // usable after the lock is gone even if the vector grows.
        std::unique_lock<std::mutex> lock(d_mutex);
        if (!d_called.wait_for(lock, std::chrono::seconds(10), [this] { return !d_calls.empty(); })) {
            return std::nullopt;
        }
        return d_calls.front();
    }

    std::vector<Call> d_calls;             // under d_mutex while another thread may call
    std::optional<int> d_immediateResult;  // completes inside `authorize` when set
    // Handed to the completion only when `d_immediateResult` is set. Tests that call a stored
    // completion themselves pass the request id as its last argument.
    std::optional<RequestGuid> d_requestId;

  private:
    std::mutex d_mutex;
    std::condition_variable d_called;
};

class RecordingSubscriptionManager : public testing_support::StandInSubscriptionManager {
  public:
    // Only records the identity. The tests count these entries, so one entry means the session
    // asked for the cancellation exactly once.
    void cancelSubscriptionsByIdentity(const std::shared_ptr<const UserHandleImpl>& identity) override
    {
        d_cancelled.push_back(identity);
    }

    std::vector<std::shared_ptr<const UserHandleImpl>> d_cancelled;
};

class RecordingRequestProvider : public RequestProviderImpl {
  public:
    // The base is built without collaborators. The token requests these tests make are caught in
    // `sendRequest` below and do not get as far as the base.
    RecordingRequestProvider()
    : RequestProviderImpl(nullptr, nullptr, nullptr, k_SESSION_NUMBER)
    {
    }

    void cancelRequestsForIdentity(const std::shared_ptr<const UserHandleImpl>& identity) override
    {
        d_cancelled.push_back(identity);
    }

    // Token-service requests are kept with their handlers, never sent.
    int sendRequest(const api::MessageProlog& prolog, const foundation::Blob& payload,
                    const CorrelationId& correlationId, const ResponseCallback& callback,
                    const Identity& identity, bool retryOnFailover,
                    const ConnectionContext& context) override
    {
        // The service code in the prolog tells token requests apart. Requests with another code
        // take the base class's normal path unchanged.
        if (prolog.serviceCode() != TokenGenerator::k_TOKEN_SERVICE_CODE) {
            return RequestProviderImpl::sendRequest(prolog, payload, correlationId, callback,
                                                    identity, retryOnFailover, context);
        }
        // Returning 0 reports the request as accepted, so it stays pending until a test calls the
        // stored callback with a response or cancels the id.
        d_tokenRequests.push_back({correlationId, callback});
        return 0;
    }

    void cancelRequest(const CorrelationId& correlationId) override
    {
        // Recorded before the base is called, because the base was never given the token requests
        // and so cannot show that their cancellation arrived.
        d_cancelledRequests.push_back(correlationId);
        RequestProviderImpl::cancelRequest(correlationId);
    }

    std::vector<std::shared_ptr<const UserHandleImpl>> d_cancelled;
    std::vector<std::pair<CorrelationId, ResponseCallback>> d_tokenRequests;
    std::vector<CorrelationId> d_cancelledRequests;
};

// "//kvr/apiauth" with the operation AuthorizationRequest answered by
// AuthorizationSuccess or AuthorizationFailure (a reason of source,
// category, subcategory, code and message).
std::shared_ptr<ServiceImpl> authorizationService()
{
    // The definition is built bottom-up and its types refer to each other by name: "Failure" has a
    // "reason" of type "Reason", and the choice "Response" offers "Failure" under the name
    // AuthorizationFailure. A renamed type has to be renamed wherever it is mentioned as text.
    sd::ServiceDefinition definition;
    definition.name() = "apiauth-definitions";
    definition.version() = "1.0";
    sd::Schema& schema = definition.schema();
    sd::SequenceType& reason = schema.sequenceType().emplace_back();
    reason.name() = "Reason";
    samples::addElement(&reason.element(), "source", "String");
    samples::addElement(&reason.element(), "category", "String");
    samples::addElement(&reason.element(), "subcategory", "String");
    // The code is the one numeric field of the reason. `readFailure` reads it as Int32, so the
    // type here and the getter there belong together.
    samples::addElement(&reason.element(), "code", "Int32");
    samples::addElement(&reason.element(), "message", "String");
    samples::addSimpleSequence(&schema, "Failure", "reason", "Reason");
    samples::addSimpleSequence(&schema, "Success", "ok", "Boolean");
    samples::addSimpleSequence(&schema, "Authorize", "token", "String");
    sd::ChoiceType& response = schema.choiceType().emplace_back();
    response.name() = "Response";
    samples::addElement(&response.element(), "AuthorizationSuccess", "Success");
    samples::addElement(&response.element(), "AuthorizationFailure", "Failure");
    sd::ChoiceType& request = schema.choiceType().emplace_back();
    request.name() = "Request";
    samples::addElement(&request.element(), "AuthorizationRequest", "Authorize");

    sd::Service& service = definition.service().emplace_back();
    service.name() = "//kvr/apiauth";
    samples::setText(&service.version(), "1.0");
    service.defaultServiceId().makeValue(99);
    // The operation names its request and response types and also the alternatives it uses of
    // them. Both outcomes are listed as response selections, since one request can be answered by
    // either message.
    sd::Operation& operation = service.operation().emplace_back();
    operation.name() = "AuthorizationRequest";
    operation.request() = "Request";
    samples::setText(&operation.requestSelection(), "AuthorizationRequest");
    samples::setText(&operation.response(), "Response");
    operation.responseSelection().emplace_back("AuthorizationSuccess");
    operation.responseSelection().emplace_back("AuthorizationFailure");

    // The list is local to this function. The returned shared pointer is what keeps the service
    // alive for the caller.
    ServiceList list(nullptr);
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and so
    // do not compile in a function that returns one. A failed load therefore still reaches the
    // lookup and yields whatever that finds.
    EXPECT_EQ(0, DictionaryUtil::loadServices(&list, definition, {}));
    std::shared_ptr<ServiceImpl> result = list.findService("//kvr/apiauth");
    EXPECT_TRUE(result);
    return result;
}

// A session over the recording collaborators, made by the injecting
// constructor, optionally with a session identity.
struct Harness {
    // Member order matters. The factory is built from the proxy and the service manager from the
    // service, so each source has to be declared before its user. The session comes last because
    // it is created from all of them and has to be destroyed first.
    std::shared_ptr<HintProxy> d_proxy = std::make_shared<HintProxy>();
    testing_support::FixedProxyFactory d_proxyFactory{d_proxy};
    std::shared_ptr<RecordingAuthorizationManager> d_authorizationManager =
        std::make_shared<RecordingAuthorizationManager>();
    std::shared_ptr<RecordingAuthorizer> d_authorizer = std::make_shared<RecordingAuthorizer>();
    std::shared_ptr<RecordingSubscriptionManager> d_subscriptionManager =
        std::make_shared<RecordingSubscriptionManager>();
    std::shared_ptr<RecordingRequestProvider> d_requestProvider =
        std::make_shared<RecordingRequestProvider>();
    std::shared_ptr<ServiceImpl> d_authService = authorizationService();
    // The authorization service is open.
    std::shared_ptr<testing_support::ScriptedServiceManager> d_serviceManager =
        std::make_shared<testing_support::ScriptedServiceManager>(d_authService, true);
    std::unique_ptr<SessionImpl> d_session;

    explicit Harness(const SessionParametersImpl& options = SessionParametersImpl())
    {
        PlatformProxyConfig config;
        // The configuration holds a plain pointer to the harness's own factory, so the factory has
        // to outlive the session.
        config.d_factory_p = &d_proxyFactory;
        SessionComponents components;
        components.d_adminServiceHolder = std::make_shared<AdminServiceHolder>();
        components.d_subscriptionManager = d_subscriptionManager;
        // Every start completes at once with success.
        components.d_platformController = testing_support::makeScriptedPlatformController(
            nullptr, testing_support::ScriptedPlatformController::OnStart::e_COMPLETE);
        components.d_serviceManager = d_serviceManager;
        components.d_requestProvider = d_requestProvider;
        components.d_authorizationManager = d_authorizationManager;
        // The authorizer is injected, so the session hands authorizations to the recorder. The
        // outcome is then entirely the test's choice.
        components.d_singleStepAuthorizer = d_authorizer;
        components.d_sessionNumber = k_SESSION_NUMBER;
        d_session = std::make_unique<SessionImpl>(options, nullptr, nullptr, config, components);
    }

    // Ends the session while the proxy factory and the recorders still exist, so whatever its
    // destructor still calls on them finds them alive.
    ~Harness() { d_session.reset(); }

    SessionImpl& session() { return *d_session; }

    // Starts the session synchronously; without a session identity it is
    // then STARTED.
    void start() { ASSERT_EQ(0, d_session->start(false)); }

    // The events queued so far.
    std::vector<std::shared_ptr<EventImpl>> drain()
    {
        return testing_support::takeQueuedEvents(*d_session);
    }
};

// Options whose session identity authorizes the application "app" under
// the id 900.
SessionParametersImpl optionsWithSessionIdentity()
{
    // The id 900 is what tests look for: the authorizer receives it with the default identity, and
    // a lookup with an unset id is expected to resolve to it. The APP type distinguishes this
    // authorization from those made with `tokenOptions`.
    SessionParametersImpl options;
    ApplicationImpl application;
    EXPECT_EQ(0, application.setName("app"));
    AuthOptionsImpl identityOptions;
    EXPECT_EQ(0, identityOptions.setAppMode(application));
    EXPECT_EQ(0, options.setSessionIdentityOptions(identityOptions, CorrelationId(900)));
    return options;
}

// Token options whose token text must never reach the log.
AuthOptionsImpl tokenOptions()
{
    // The masking test searches the log for the beginning of this text. If the value changes, that
    // search has to change with it, or the test would look for something that can no longer occur.
    TokenImpl token;
    EXPECT_EQ(0, token.setValue("s3cr3t-t0ken"));
    AuthOptionsImpl options;
    EXPECT_EQ(0, options.setToken(token));
    return options;
}

// Reads the last error as it stands, so it belongs directly after the call under test, before
// another failing call can replace it. The ASSERT leaves this helper when there is no error, so
// the null pointer is not read.
void expectLastError(int code, const std::string& text)
{
    const ErrorUtil_ErrorInfo* info = ErrorUtil::errorInfo();
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(code, info->code);
    EXPECT_EQ(text, info->text);
}

// The messages that the session logged at `severity`.
std::vector<std::string> sessionLog(const testing_support::LogRecordingObserver& observer,
                                    int severity)
{
    // Keeps the records' order and filters twice, by this session's category and by exact
    // severity. A message logged at a neighbouring severity is therefore not found, and the tests
    // check the level along with the text.
    std::vector<std::string> result;
    for (const auto& record : observer.recordsOf(k_SESSION_CATEGORY)) {
        if (record.d_severity == severity) {
            result.push_back(record.d_message);
        }
    }
    return result;
}

bool logged(const testing_support::LogRecordingObserver& observer, int severity,
            const std::string& prefix)
{
    for (const std::string& message : sessionLog(observer, severity)) {
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test that does not scan the rest of the message.
        if (message.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// The library's logging set up from the environment to pass every
// severity, and a capture of what it writes.
void traceLogging()
{
    ::setenv("QVLINK_LOGLEVEL", "TRACE", 1);
    // Reads the environment, so the variable has to be set first. Both settings are process-wide,
    // which is why callers do this inside a child process, before they create the capture and the
    // harness.
    foundation::LoggingUtil::initializeFromEnvironment();
}

std::shared_ptr<MessageImpl> onlyMessage(const std::shared_ptr<EventImpl>& event)
{
    // Without an iterator the message is null and the expectation fails, but the null is still
    // returned, so a caller that dereferences the result has to check it. The second `next` proves
    // that there is no further message in the event.
    std::shared_ptr<MessageIteratorImpl> iterator = event->createMessageIterator();
    std::shared_ptr<MessageImpl> message = iterator ? iterator->next() : nullptr;
    EXPECT_TRUE(message);
    EXPECT_FALSE(iterator && iterator->next());
    return message;
}

std::string textOf(const IElement* parent, const char* name)
{
    IElement* child = nullptr;
    // Missing or unreadable elements come back as marker text naming the element. A failed
    // comparison then shows what was absent, and the remaining fields can still be compared.
    if (parent->lookupElement(&child, name, false) != 0 || !child) {
        return "<missing " + std::string(name) + ">";
    }
    const char* text = nullptr;
    std::size_t length = 0;
    if (child->getValueAsString(&text, &length, 0) != 0) {
        return "<unreadable " + std::string(name) + ">";
    }
    // Built from pointer and length, so the text need not end in a null character and may contain
    // one.
    return std::string(text, length);
}

// What an AuthorizationFailure message says.
struct FailureSeen {
    std::string d_source;
    std::string d_category;
    std::string d_subcategory;
    // Stays 0 when the message has no code. No test expects 0 here, so a missing code also shows
    // up as a mismatch in the caller's comparison.
    std::int32_t d_code = 0;
    std::string d_message;
};

FailureSeen readFailure(const MessageImpl& message)
{
    FailureSeen seen;
    // The type check does not end the function. A message of another type usually has no "reason"
    // element either, in which case the blank result is returned and the caller's comparisons fail
    // instead of a null pointer being used.
    EXPECT_EQ("AuthorizationFailure", message.messageType().view());
    IElement* reason = nullptr;
    EXPECT_EQ(0, message.elements()->lookupElement(&reason, "reason", false));
    if (!reason) {
        return seen;
    }
    seen.d_source = textOf(reason, "source");
    seen.d_category = textOf(reason, "category");
    seen.d_subcategory = textOf(reason, "subcategory");
    seen.d_message = textOf(reason, "message");
    IElement* code = nullptr;
    EXPECT_EQ(0, reason->lookupElement(&code, "code", false));
    if (code) {
        EXPECT_EQ(0, code->getValueAsInt32(&seen.d_code, 0));
    }
    return seen;
}

// The events of `type` among `events`.
std::vector<std::shared_ptr<EventImpl>> ofType(const std::vector<std::shared_ptr<EventImpl>>& events,
                                               int type)
{
    // The order of the events is kept, and the list may be empty, which is how tests check that no
    // event of a type was published.
    std::vector<std::shared_ptr<EventImpl>> result;
    for (const auto& event : events) {
        if (event->eventType() == type) {
            result.push_back(event);
        }
    }
    return result;
}

// ---- outcomes --------------------------------------------------------------

struct OutcomeRow {
    // One result number from the authorizer and what the session makes of it: the code and text of
    // the last error, and whether an AuthorizationFailure event is published as well.
    int d_result;
    int d_code;
    const char* d_text;
    bool d_failureEvent;
};

// Several results share a code: 1 and 2 give 0x20002, 3 to 7 give 6. Results 6 and 7 even share
// their text and differ only in the event. Results 4 and 6 set the last error without publishing
// an event, so the last error alone does not tell whether one follows.
const OutcomeRow k_OUTCOMES[] = {
    {1, 0x20002, "Identity already authorized", true},
    {2, 0x20002, "Invalid authorization options", true},
    {3, 6, "Failed to generate token", true},
    {4, 6, "Failed to open authorization service", false},
    {5, 6, "Failed to create authorization request", true},
    {6, 6, "Failed to authorize", false},
    {7, 6, "Failed to authorize", true},
};

TEST(SessionImplIdentityTest, OneStepOutcomesPublishFailuresSetTheLastErrorAndCancelTheIdentitysWork)
{
    for (const OutcomeRow& row : k_OUTCOMES) {
        SCOPED_TRACE(row.d_text);
        // A fresh harness for each row keeps the recorders empty at the start, which the checks
        // for exactly one call and one cancellation depend on.
        Harness harness;
        // The ASSERT inside `start` leaves only that helper, so after a failed start the test goes
        // on with a session that is not started and the later checks fail as well.
        harness.start();
        // Throws away the events of the start, so the later drain returns only what the completion
        // caused.
        harness.drain();
        // Compared against later instead of a fixed number, so the test does not depend on what
        // the start itself registers.
        const std::size_t registered = harness.session().correlationRegistry()->size();

        // Gives the ids 71 to 77, one for each row.
        const CorrelationId id(70 + row.d_result);
        ASSERT_EQ(0, harness.session().generateAuthorizedIdentityAsync(id, tokenOptions()));
        ASSERT_EQ(1u, harness.d_authorizer->d_calls.size());
        // A copy, so the identity and the completion do not depend on the recorder's vector, which
        // reallocates if another call is recorded.
        const RecordingAuthorizer::Call call = harness.d_authorizer->d_calls[0];
        ASSERT_TRUE(call.d_identity);
        EXPECT_TRUE(call.d_identity->isSessionGenerated());
        EXPECT_EQ(id, call.d_correlationId);
        EXPECT_EQ(AuthOptionsImpl::TOKEN, call.d_options.authType());
        EXPECT_EQ(registered + 1, harness.session().correlationRegistry()->size());

        const RequestGuid requestId;
        // Plays the authorizer's answer on the test's own thread, so its effects can be checked as
        // soon as the call returns. The request id is made here to prove that it reappears in the
        // published message.
        call.d_completion(row.d_result, id, call.d_identity, requestId);

        // Checked before the events are drained, so the last error is still the one the completion
        // left.
        expectLastError(row.d_code, row.d_text);
        // 11 is the event type under which AuthorizationFailure is delivered. Filtering by it
        // keeps the check independent of other events that the outcome may cause.
        const std::vector<std::shared_ptr<EventImpl>> failures = ofType(harness.drain(), 11);
        if (row.d_failureEvent) {
            ASSERT_EQ(1u, failures.size());
            const std::shared_ptr<MessageImpl> message = onlyMessage(failures[0]);
            ASSERT_TRUE(message);
            EXPECT_EQ(id, message->correlationId());
            EXPECT_EQ(requestId.text(), message->requestId());
            const FailureSeen seen = readFailure(*message);
            EXPECT_EQ("Session", seen.d_source);
            EXPECT_EQ("NO_AUTH", seen.d_category);
            EXPECT_EQ("N/A", seen.d_subcategory);
            EXPECT_EQ(row.d_code, seen.d_code);
            EXPECT_EQ(row.d_text, seen.d_message);
        }
        else {
            EXPECT_TRUE(failures.empty());
        }
        // The identity's subscriptions and requests are cancelled, its id
        // released, and the session keeps running.
        ASSERT_EQ(1u, harness.d_subscriptionManager->d_cancelled.size());
        EXPECT_EQ(call.d_identity, harness.d_subscriptionManager->d_cancelled[0]);
        ASSERT_EQ(1u, harness.d_requestProvider->d_cancelled.size());
        EXPECT_EQ(call.d_identity, harness.d_requestProvider->d_cancelled[0]);
        EXPECT_EQ(registered, harness.session().correlationRegistry()->size());
        EXPECT_EQ(SessionImpl::STARTED, harness.session().state());
    }
}

TEST(SessionImplIdentityTest, OneStepSuccessOfAnotherIdentityKeepsItsIdAndChangesNothing)
{
    Harness harness;
    harness.start();
    harness.drain();
    const CorrelationId id(80);
    ASSERT_EQ(0, harness.session().generateAuthorizedIdentityAsync(id, tokenOptions()));
    // `at` throws when no call was recorded, which fails the test cleanly where plain indexing
    // would be undefined.
    const RecordingAuthorizer::Call call = harness.d_authorizer->d_calls.at(0);
    // Result 0 is success, here without a request id. For an identity other than the default one
    // the session publishes nothing of its own and leaves the identity's work alone.
    call.d_completion(0, id, call.d_identity, std::nullopt);
    EXPECT_TRUE(harness.drain().empty());
    EXPECT_TRUE(harness.d_subscriptionManager->d_cancelled.empty());
    EXPECT_EQ(SessionImpl::STARTED, harness.session().state());
    // The id stays registered while the authorization lasts.
    EXPECT_EQ(QVLINK_ERROR_DUPLICATE_CORRELATIONID,
              harness.session().generateAuthorizedIdentityAsync(id, tokenOptions()));
}

TEST(SessionImplIdentityTest, TheDefaultIdentitysFailureEndsTheStart)
{
    // `d_startResult` is what `start` returns, while `d_errorCode` is what the
    // SessionStartupFailure message carries. The two are separate because they differ for some
    // results.
    struct Row {
        int d_result;
        int d_startResult;
        const char* d_text;
        bool d_failureEvent;
        int d_errorCode;  // of the SessionStartupFailure
    };
    // Result 2 makes `start` return 0x20002 but appears as plain 2 in the startup failure. Result
    // 7 appears as 6 in both places, so only the additional AuthorizationFailure event
    // distinguishes it from result 6.
    const Row rows[] = {
        {2, 0x20002, "Invalid authorization options", true, 2},
        {6, 6, "Failed to authorize", false, 6},
        // A manager's refusal: the session reports the failure, and the
        // start fails as for any authorization failure.
        {7, 6, "Failed to authorize", true, 6},
    };
    for (const Row& row : rows) {
        // The row is captured by value, so the child's work does not depend on the loop variable.
        testing_support::runInChild([row] {
            traceLogging();
            // Created before the harness and therefore destroyed after it, so the capture covers
            // the session's whole life, including its construction.
            testing_support::CallbackLogCapture capture;
            Harness harness(optionsWithSessionIdentity());
            // Has to be set before the start. The completion then runs inside `authorize`, during
            // `start`, so the failure needs no second thread.
            harness.d_authorizer->d_immediateResult = row.d_result;
            const RequestGuid requestId;
            harness.d_authorizer->d_requestId = requestId;

            EXPECT_EQ(row.d_startResult, harness.session().start(false));
            EXPECT_EQ(SessionImpl::TERMINATED, harness.session().state());
            ASSERT_EQ(1u, harness.d_authorizer->d_calls.size());
            const RecordingAuthorizer::Call& call = harness.d_authorizer->d_calls[0];
            EXPECT_EQ(CorrelationId(900), call.d_correlationId);
            EXPECT_EQ(AuthOptionsImpl::APP, call.d_options.authType());
            EXPECT_TRUE(call.d_identity->isSessionGenerated());

            // AuthorizationFailure (not for 6), then SessionStartupFailure
            // with the result number as its code (6 for a refusal).
            const std::vector<std::shared_ptr<EventImpl>> events = harness.drain();
            // Type number and message name are joined into one string per event, so a single
            // comparison checks the number of events, their kinds and their order.
            std::vector<std::string> seen;
            for (const auto& event : events) {
                const std::shared_ptr<MessageImpl> message = onlyMessage(event);
                // A missing message becomes an empty name, so the comparison below fails with
                // readable text instead of reading a null pointer.
                seen.push_back(std::to_string(event->eventType()) + " " +
                               std::string(message ? message->messageType().view() : ""));
            }
            std::vector<std::string> expected;
            if (row.d_failureEvent) {
                expected.push_back("11 AuthorizationFailure");
            }
            expected.push_back("2 SessionStartupFailure");
            EXPECT_EQ(expected, seen);
            // The last event is examined only when the sequence is as expected. Otherwise the list
            // could be empty, and `back` on an empty vector is undefined.
            if (seen == expected) {
                const std::shared_ptr<MessageImpl> failure = onlyMessage(events.back());
                IElement* reason = nullptr;
                ASSERT_EQ(0, failure->elements()->lookupElement(&reason, "reason", false));
                EXPECT_EQ("NOT_AUTHORIZED", textOf(reason, "category"));
                EXPECT_EQ(row.d_text, textOf(reason, "description"));
                IElement* code = nullptr;
                ASSERT_EQ(0, reason->lookupElement(&code, "errorCode", false));
                std::int32_t value = 0;
                EXPECT_EQ(0, code->getValueAsInt32(&value, 0));
                EXPECT_EQ(row.d_errorCode, value);
            }

            // The id of the session identity is released and the session
            // stops itself.
            EXPECT_EQ(0u, harness.session().correlationRegistry()->size());
            EXPECT_TRUE(logged(capture, foundation::Severity::e_INFO,
                               "Default identity revoked or failed to be authorized. Proceeding "
                               "to terminate the session."));
        });
    }
}

TEST(SessionImplIdentityTest, TheDefaultIdentitysSuccessStartsTheSession)
{
    Harness harness(optionsWithSessionIdentity());
    // The outcome arrives while `start` is still running, so the synchronous start can return 0
    // without help from another thread.
    harness.d_authorizer->d_immediateResult = 0;
    EXPECT_EQ(0, harness.session().start(false));
    EXPECT_EQ(SessionImpl::STARTED, harness.session().state());
    // Its id stays registered for the cancellation at stop.
    EXPECT_EQ(1u, harness.session().correlationRegistry()->size());
}

TEST(SessionImplIdentityTest, ADefaultIdentityOutcomeFromAnotherThreadWakesTheSynchronousStart)
{
    // The outcome races with the starting thread's wait; each round must
    // end with the outcome's result and state.
    for (int round = 0; round < 20; ++round) {
        // Even rounds succeed and odd rounds fail with result 2, so the 20 rounds run each outcome
        // ten times.
        const int result = round % 2 == 0 ? 0 : 2;
        SCOPED_TRACE(round);
        Harness harness(optionsWithSessionIdentity());
        // Started before the session is, so the outcome can arrive at any moment after the
        // authorizer is called, including before the starting thread has begun to wait.
        std::thread authorizerThread([&harness, result] {
            const std::optional<RecordingAuthorizer::Call> call =
                harness.d_authorizer->waitForFirstCall();
            ASSERT_TRUE(call);
            call->d_completion(result, call->d_correlationId, call->d_identity, std::nullopt);
        });
        // No immediate result is set, so this blocks until the other thread delivers the outcome.
        // A lost wake-up would show as a test that hangs.
        const int started = harness.session().start(false);
        // Joined before the state is read. The start can return while the completion is still
        // finishing on the other thread, and that thread uses the harness, which ends with this
        // round.
        authorizerThread.join();
        EXPECT_EQ(result == 0 ? 0 : 0x20002, started);
        EXPECT_EQ(result == 0 ? SessionImpl::STARTED : SessionImpl::TERMINATED,
                  harness.session().state());
    }
}

TEST(SessionImplIdentityTest, AStopWhileTheDefaultIdentityIsPendingLetsItsOutcomeEndTheStart)
{
    // Without this the waiting start, and a synchronous stop of a handler
    // session waiting for the final event, would never return.
    struct Row {
        int d_result;
        int d_startResult;
        const char* d_category;
    };
    // A success that arrives after the stop no longer starts the session: `start` returns -1000000
    // and the reason is CANCELLED. A failure keeps its ordinary meaning, so result 6 gives 6 and
    // NOT_AUTHORIZED even though a stop was requested.
    const Row rows[] = {
        {0, -1000000, "CANCELLED"},
        {6, 6, "NOT_AUTHORIZED"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_category);
        Harness harness(optionsWithSessionIdentity());
        // Begins with 1, which neither row expects, so a result that was never assigned cannot
        // pass for a correct one.
        int started = 1;
        std::thread starter([&harness, &started] { started = harness.session().start(false); });
        // Waiting for the authorizer's call fixes the order: the start is certain to have reached
        // the pending authorization before the stop is requested.
        const std::optional<RecordingAuthorizer::Call> call =
            harness.d_authorizer->waitForFirstCall();
        if (!call) {
            starter.detach();
            FAIL() << "the default identity's authorization never began";
        }
        // The stop returns at once and the session remains in CANCELLING, because the pending
        // authorization still has to report its outcome.
        EXPECT_EQ(0, harness.session().stop(true));
        EXPECT_EQ(SessionImpl::CANCELLING, harness.session().state());
        // Delivered on the test's thread while the starter thread is blocked in `start`. This is
        // what lets that thread finish.
        call->d_completion(row.d_result, call->d_correlationId, call->d_identity, std::nullopt);
        // The join orders the other thread's write to `started` before the read below.
        starter.join();

        EXPECT_EQ(row.d_startResult, started);
        EXPECT_EQ(SessionImpl::TERMINATED, harness.session().state());
        const std::vector<std::shared_ptr<EventImpl>> events = harness.drain();
        // Exactly one event: the stop adds none of its own to the startup failure, and neither 0
        // nor 6 is a result that publishes an AuthorizationFailure.
        ASSERT_EQ(1u, events.size());
        const std::shared_ptr<MessageImpl> failure = onlyMessage(events[0]);
        ASSERT_TRUE(failure);
        EXPECT_EQ("SessionStartupFailure", failure->messageType().view());
        IElement* reason = nullptr;
        ASSERT_EQ(0, failure->elements()->lookupElement(&reason, "reason", false));
        EXPECT_EQ(row.d_category, textOf(reason, "category"));
    }
}

TEST(SessionImplIdentityTest, AFailureEventNeedsTheServicesFailureDefinition)
{
    const std::shared_ptr<ServiceImpl> service = authorizationService();
    const CorrelationId id(5);
    // No service means no definition to build the message from, so the result is empty rather than
    // an event without content.
    EXPECT_FALSE(SessionImpl::buildAuthorizationFailureEvent(nullptr, 6, "x", id, std::nullopt,
                                                             nullptr));
    // Called on the class, without a session. The negative code shows that the number is passed
    // through the Int32 field unchanged, and the absent request id becomes the empty text checked
    // below.
    const std::shared_ptr<EventImpl> event =
        SessionImpl::buildAuthorizationFailureEvent(service, -7, "why", id, std::nullopt, nullptr);
    ASSERT_TRUE(event);
    EXPECT_EQ(11, event->eventType());
    const std::shared_ptr<MessageImpl> message = onlyMessage(event);
    ASSERT_TRUE(message);
    EXPECT_EQ("", message->requestId());
    EXPECT_EQ(-7, readFailure(*message).d_code);
    EXPECT_EQ("why", readFailure(*message).d_message);

    // A service without the operation yields nothing.
    ServiceList list(nullptr);
    // A service that loads properly but has no AuthorizationRequest operation. This differs from
    // the null case above: the service is there, and only the definition of the failure message is
    // lacking.
    sd::ServiceDefinition bare;
    bare.name() = "bare";
    bare.version() = "1.0";
    sd::Service& other = bare.service().emplace_back();
    other.name() = "//kvr/other";
    samples::setText(&other.version(), "1.0");
    other.defaultServiceId().makeValue(3);
    ASSERT_EQ(0, DictionaryUtil::loadServices(&list, bare, {}));
    EXPECT_FALSE(SessionImpl::buildAuthorizationFailureEvent(list.findService("//kvr/other"), 6,
                                                             "x", id, std::nullopt, nullptr));
}

// ---- identities --------------------------------------------------------------

TEST(SessionImplIdentityTest, CreateIdentityNamesThisHostAndStartsUnauthorized)
{
    Harness harness;
    // The session has not been started, so creating an identity does not depend on the session's
    // state.
    const std::shared_ptr<UserHandleImpl> identity = harness.session().createIdentity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(UserAgentUtil::hostName(), std::string(identity->identification().hostName()));
    EXPECT_TRUE(identity->identification().instanceName().empty());
    EXPECT_FALSE(identity->isAuthorized());
    // Only identities that the session makes for its own authorizations carry this mark. One
    // created here is for the application to authorize by hand.
    EXPECT_FALSE(identity->isSessionGenerated());
    // Compares the handles themselves: each call makes a new identity, even though the
    // identification describes the same host.
    EXPECT_NE(identity, harness.session().createIdentity());
}

TEST(SessionImplIdentityTest, GetAuthorizedIdentityTakesTheSessionIdentityForAnUnsetId)
{
    const std::shared_ptr<UserHandleImpl> sessionIdentity = std::make_shared<UserHandleImpl>();
    const std::shared_ptr<UserHandleImpl> other = std::make_shared<UserHandleImpl>();
    {
        Harness harness(optionsWithSessionIdentity());
        // The manager knows the session identity only under 900. An unset id can therefore find it
        // only if the session replaces it with its own identity's id before asking.
        harness.d_authorizationManager->d_identities = {{CorrelationId(900), sessionIdentity},
                                                        {CorrelationId(3), other}};
        EXPECT_EQ(sessionIdentity, harness.session().getAuthorizedIdentity(CorrelationId()));
        EXPECT_EQ(other, harness.session().getAuthorizedIdentity(CorrelationId(3)));
        // An id that the manager does not know gives an empty handle and does not fall back to the
        // session identity.
        EXPECT_FALSE(harness.session().getAuthorizedIdentity(CorrelationId(4)));
    }
    {
        // Mode 0: an unset id finds nothing, without asking the manager.
        Harness harness;
        // An entry is planted under the unset id on purpose. If the session did pass the id on,
        // the manager would return `other`, so the empty result shows that the session decides
        // this by itself.
        harness.d_authorizationManager->d_identities = {{CorrelationId(), other}};
        EXPECT_FALSE(harness.session().getAuthorizedIdentity(CorrelationId()));
        EXPECT_TRUE(harness.d_authorizationManager->d_lookups.empty());
    }
}

TEST(SessionImplIdentityTest, GenerateAuthorizedIdentityLogsMaskedOptionsThenRefusesUnstartedOrDuplicate)
{
    testing_support::runInChild([] {
        traceLogging();
        testing_support::CallbackLogCapture capture;
        Harness harness;
        // The options are logged before the state is checked, so even this refused call leaves a
        // line in the log. It registers no id and does not reach the authorizer.
        EXPECT_EQ(0x10009,
                  harness.session().generateAuthorizedIdentityAsync(CorrelationId(1), tokenOptions()));
        expectLastError(0x10009, "Session Not Started");
        EXPECT_EQ(0u, harness.session().correlationRegistry()->size());
        EXPECT_TRUE(harness.d_authorizer->d_calls.empty());
        const std::vector<std::string> debug = sessionLog(capture, foundation::Severity::e_DEBUG);
        // Without this flag the search for the token text would also pass on an empty log. It
        // makes sure that the line with the options was really written and examined.
        bool found = false;
        for (const std::string& line : debug) {
            // Applied to every captured debug line and not only to the options line, so the token
            // must not leak through another message either.
            EXPECT_EQ(std::string::npos, line.find("s3cr3t")) << line;
            if (line.rfind("Generating authorized identity, AuthOptions: ", 0) == 0) {
                found = true;
                EXPECT_NE(std::string::npos, line.find("****")) << line;
            }
        }
        EXPECT_TRUE(found);

        harness.start();
        // The id 1 was used in the refused call above. Its acceptance now shows that the earlier
        // refusal left nothing behind.
        ASSERT_EQ(0, harness.session().generateAuthorizedIdentityAsync(CorrelationId(1),
                                                                        tokenOptions()));
        EXPECT_EQ(QVLINK_ERROR_DUPLICATE_CORRELATIONID,
                  harness.session().generateAuthorizedIdentityAsync(CorrelationId(1),
                                                                     tokenOptions()));
        expectLastError(0x20005, "Duplicate correlation id specified for identity authorization");
        EXPECT_TRUE(logged(capture, foundation::Severity::e_WARN,
                           "Duplicate correlation id specified for identity authorization"));
        // Of the three attempts only the accepted one reached the authorizer. The duplicate was
        // stopped by the registry check before it.
        EXPECT_EQ(1u, harness.d_authorizer->d_calls.size());
    });
}

TEST(SessionImplIdentityTest, TheTokenAddressHintComesFromTheDefaultConnection)
{
    struct Row {
        const char* d_address;
        int d_severity;
        const char* d_line;
    };
    // With an address the hint is logged at DEBUG. With an empty one the proxy answers -1, and the
    // session goes on without a hint, says so at INFO and passes an empty text to the authorizer.
    const Row rows[] = {
        {"10.1.2.3", foundation::Severity::e_DEBUG,
         "IP address hint for token generation: '10.1.2.3'"},
        {"", foundation::Severity::e_INFO, "No IP address hint for token generation"},
    };
    for (const Row& row : rows) {
        testing_support::runInChild([row] {
            traceLogging();
            testing_support::CallbackLogCapture capture;
            Harness harness;
            // Set before the start, so the address is in place whenever the session asks for it.
            harness.d_proxy->d_address = row.d_address;
            harness.start();
            ASSERT_EQ(0, harness.session().generateAuthorizedIdentityAsync(CorrelationId(2),
                                                                            tokenOptions()));
            ASSERT_EQ(1u, harness.d_authorizer->d_calls.size());
            EXPECT_EQ(row.d_address, harness.d_authorizer->d_calls[0].d_hint);
            // The whole list is compared, so the address was asked for once and nothing else was,
            // not even during the start.
            EXPECT_EQ(std::vector<std::string>{"LOCAL_IPADDRESS[-1/0]"},
                      harness.d_proxy->d_asked);
            const std::vector<std::string> lines = sessionLog(capture, row.d_severity);
            // Unlike `logged`, this looks for the exact line, so extra text after the address
            // would fail the test.
            EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), row.d_line));
        });
    }
}

TEST(SessionImplIdentityTest, GenerateTokenRefusesUnstartedBeforeAnyIdCheckAndFreesARefusedId)
{
    testing_support::runInChild([] {
        traceLogging();
        testing_support::CallbackLogCapture capture;
        SessionParametersImpl options;
        // The mode is one that the parser does not know. The refusal shows only when
        // `generateToken` parses the text, which lets the session itself start normally.
        options.setAuthenticationOptions("AuthenticationMode=NOT_A_MODE");
        Harness harness(options);
        // Registered already, yet the state is what refuses.
        ASSERT_EQ(0, harness.session().correlationRegistry()->add(
                         CorrelationId(7), std::make_shared<CancelFunction>()));
        EXPECT_EQ(0x10009, harness.session().generateToken(CorrelationId(7), nullptr, nullptr,
                                                           nullptr));
        expectLastError(0x10009, "Session Not Started");
        EXPECT_TRUE(logged(capture, foundation::Severity::e_ERROR,
                           "Generate token failed: session not established"));

        harness.start();
        // The options text is just as invalid here, yet the answer is the duplicate error. The id
        // is therefore checked before the options are parsed.
        EXPECT_EQ(0x20005, harness.session().generateToken(CorrelationId(7), nullptr, nullptr,
                                                           nullptr));
        expectLastError(0x20005, "Duplicate correlation id specified for request");
        EXPECT_TRUE(logged(capture, foundation::Severity::e_WARN,
                           "Duplicate correlation id specified for request"));

        // The options parser refuses: its code, an ERROR naming the options
        // text, and the id free again (a second call is no duplicate).
        const std::size_t registered = harness.session().correlationRegistry()->size();
        // The parser's code is not spelled out. The test demands only that it is nonzero, is not
        // the duplicate error, matches the last error and comes back the same on the second call.
        const int refused =
            harness.session().generateToken(CorrelationId(8), nullptr, nullptr, nullptr);
        EXPECT_NE(0, refused);
        EXPECT_NE(0x20005, refused);
        EXPECT_EQ(refused, ErrorUtil::errorInfo()->code);
        EXPECT_TRUE(logged(capture, foundation::Severity::e_ERROR,
                           "Invalid authentication options: AuthenticationMode=NOT_A_MODE"));
        EXPECT_EQ(registered, harness.session().correlationRegistry()->size());
        EXPECT_EQ(refused,
                  harness.session().generateToken(CorrelationId(8), nullptr, nullptr, nullptr));
    });
}

TEST(SessionImplIdentityTest, GeneratedTokensReachTheGivenQueueAndFreeTheirIds)
{
    // Declared first and therefore destroyed last, so the replaced queries stay in place for as
    // long as the session exists.
    testing_support::InstalledTokenQueries queries(&testing_support::oneAddressMachine());
    SessionParametersImpl options;
    options.setAuthenticationOptions("AuthenticationMode=APPLICATION_ONLY;ApplicationName=app");
    Harness harness(options);
    harness.start();
    harness.drain();
    SessionImpl& session = harness.session();
    // A queue separate from the session's own. The test can then show that the token event goes to
    // this queue and not to the session's.
    const auto queue = std::make_shared<EventQueueImpl>();

    ASSERT_EQ(0, session.generateToken(CorrelationId(8), nullptr, nullptr, queue));
    // The request was caught by the recording provider, so the token stays pending until the
    // stored callback is called below.
    ASSERT_EQ(1u, harness.d_requestProvider->d_tokenRequests.size());
    EXPECT_EQ(CorrelationId(8), harness.d_requestProvider->d_tokenRequests[0].first);
    // Registered while pending.
    EXPECT_EQ(0x20005, session.generateToken(CorrelationId(8), nullptr, nullptr, queue));
    // A manual user and address need the MANUAL type.
    EXPECT_EQ(0x20002, session.generateToken(CorrelationId(9), "u", "10.0.0.1", queue));
    // The refused call used id 9, so this error comes from the options and not from the pending id
    // 8.
    expectLastError(0x20002, "User id and ip address are only required for MANUAL authentication");

    api::token::Response response;
    response.makeGenerateTokenResponse().makeToken() = "t0k3n";
    const foundation::Blob payload =
        testing_support::blobHolding(testing_support::tokenResponseBytes(response));
    api::MessageProlog prolog;
    prolog.setPayloadEncoding(2);
    // Plays the token service's final response by calling the handler kept from the first request.
    // This completes the pending id 8 and puts the event on the queue.
    harness.d_requestProvider->d_tokenRequests[0].second(RequestResult::FINAL_RESPONSE, prolog,
                                                          payload, nullptr);
    std::shared_ptr<EventImpl> event;
    ASSERT_EQ(0, queue->tryNextEvent(&event));
    EXPECT_EQ(EventImpl::TOKEN_STATUS, event->eventType());
    EXPECT_EQ("TokenGenerationSuccess",
              std::string(onlyMessage(event)->messageType().string()));
    // A nonzero result means that the queue is empty, so the completion produced exactly one
    // event.
    EXPECT_NE(0, queue->tryNextEvent(&event));
    EXPECT_TRUE(harness.drain().empty());

    // The completion freed the id; the session's cancel reaches the
    // generator, which has the provider drop the request, and frees it too.
    ASSERT_EQ(0, session.generateToken(CorrelationId(8), nullptr, nullptr, nullptr));
    ASSERT_EQ(0, session.cancel(CorrelationId(8)));
    EXPECT_EQ(std::vector<CorrelationId>{CorrelationId(8)},
              harness.d_requestProvider->d_cancelledRequests);
    EXPECT_EQ(0, session.generateToken(CorrelationId(8), nullptr, nullptr, nullptr));
}

TEST(SessionImplIdentityTest, SendAuthorizationRequestRefusals)
{
    testing_support::runInChild([] {
        traceLogging();
        testing_support::CallbackLogCapture capture;
        Harness harness(optionsWithSessionIdentity());
        const std::shared_ptr<UserHandleImpl> sessionIdentity = std::make_shared<UserHandleImpl>();
        // The manager has to know the default identity under 900, since this is how the session
        // can recognise the handle when somebody tries to authorize it by hand.
        harness.d_authorizationManager->d_identities = {{CorrelationId(900), sessionIdentity}};
        const std::shared_ptr<UserHandleImpl> identity = harness.session().createIdentity();
        const auto request =
            std::make_shared<RequestImpl>(harness.d_authService, "AuthorizationRequest");
        SessionImpl& session = harness.session();

        // The request and the identity are valid here, so the state of the session is the only
        // reason for the refusal.
        EXPECT_EQ(0x10009, session.sendAuthorizationRequest(request, identity, CorrelationId(1),
                                                            nullptr));
        expectLastError(0x10009, "Session Not Started");

        // Set just before the start, because the session has a default identity and the
        // synchronous start would otherwise wait for its outcome.
        harness.d_authorizer->d_immediateResult = 0;
        harness.start();
        // This count already includes the default identity's id, which stays registered while the
        // session runs.
        const std::size_t registered = session.correlationRegistry()->size();

        // Only the id registered before the refusal matters: each refusal
        // after the registration releases it again.
        EXPECT_EQ(0x20002, session.sendAuthorizationRequest(request, sessionIdentity,
                                                            CorrelationId(1), nullptr));
        expectLastError(0x20002, "Attempt to manually authorize the default identity");
        EXPECT_EQ(registered, session.correlationRegistry()->size());

        // Now the manager itself refuses. The session returns the manager's code unchanged and
        // releases the id it had registered for the send.
        harness.d_authorizationManager->d_sendResult = 0x20002;
        EXPECT_EQ(0x20002, session.sendAuthorizationRequest(request, identity, CorrelationId(1),
                                                            nullptr));
        EXPECT_EQ(registered, session.correlationRegistry()->size());

        harness.d_authorizationManager->d_sendResult = 0;
        // The third use of id 1 after the start, and the first to succeed. The two refusals before
        // it must have released the id, or this would be a duplicate.
        EXPECT_EQ(0, session.sendAuthorizationRequest(request, identity, CorrelationId(1),
                                                      nullptr));
        EXPECT_EQ(0x20005, session.sendAuthorizationRequest(request, identity, CorrelationId(1),
                                                            nullptr));
        expectLastError(0x20005, "Duplicate correlation id specified for request");
        EXPECT_TRUE(logged(capture, foundation::Severity::e_WARN,
                           "Duplicate correlation id specified for request"));

        // Changes the service object that the request already refers to, so the same request is
        // refused from here on. The new id 2 rules out the duplicate check as the reason.
        harness.d_authService->setIsTestService(true);
        EXPECT_EQ(0x20002, session.sendAuthorizationRequest(request, identity, CorrelationId(2),
                                                            nullptr));
        expectLastError(0x20002,
                        "Attempt to send an authorization request from test service "
                        "'//kvr/apiauth'");
        // The one additional id is 1, from the accepted send. The refused id 2 is not among the
        // registered ones.
        EXPECT_EQ(registered + 1, session.correlationRegistry()->size());
        // The manager saw the refused send and the accepted one only.
        EXPECT_EQ(2u, harness.d_authorizationManager->d_sent.size());
    });
}

TEST(SessionImplIdentityTest, ManualAuthorizationHandsTheOutcomeFunctionsToTheManager)
{
    testing_support::runInChild([] {
        traceLogging();
        testing_support::CallbackLogCapture capture;
        Harness harness;
        harness.start();
        const std::shared_ptr<UserHandleImpl> identity = harness.session().createIdentity();
        const auto request =
            std::make_shared<RequestImpl>(harness.d_authService, "AuthorizationRequest");
        const std::size_t registered = harness.session().correlationRegistry()->size();
        ASSERT_EQ(0, harness.session().sendAuthorizationRequest(request, identity,
                                                                CorrelationId(12), nullptr));
        ASSERT_EQ(1u, harness.d_authorizationManager->d_sent.size());
        // Copied so that the outcome functions can be called after further activity in the
        // recorder.
        const RecordingAuthorizationManager::Sent sent = harness.d_authorizationManager->d_sent[0];
        EXPECT_EQ(request, sent.d_request);
        EXPECT_EQ(identity, sent.d_identity);
        EXPECT_EQ(CorrelationId(12), sent.d_correlationId);
        // Its outcomes are response events, not authorization status ones.
        EXPECT_FALSE(identity->isSessionGenerated());
        EXPECT_EQ(registered + 1, harness.session().correlationRegistry()->size());

        // Called in the manager's place. Success is only logged, and the id remains registered
        // because a later revocation still has to refer to it.
        sent.d_onSuccess(CorrelationId(12), identity, std::nullopt);
        EXPECT_TRUE(logged(capture, foundation::Severity::e_DEBUG,
                           "Authorization succeeded for correlation id: [ valueType=INT "
                           "classId=0 value=12 ]"));
        EXPECT_EQ(registered + 1, harness.session().correlationRegistry()->size());

        // A later revocation cancels the identity's work and frees the id.
        sent.d_onRevocation(CorrelationId(12), identity, std::nullopt);
        EXPECT_EQ(1u, harness.d_subscriptionManager->d_cancelled.size());
        EXPECT_EQ(1u, harness.d_requestProvider->d_cancelled.size());
        EXPECT_EQ(registered, harness.session().correlationRegistry()->size());
        EXPECT_EQ(SessionImpl::STARTED, harness.session().state());
        // This identity is not the session's default one, so its revocation must not lead to the
        // termination that the default identity's loss causes. The prefix is the beginning of the
        // line that the default identity's failure test expects.
        EXPECT_FALSE(logged(capture, foundation::Severity::e_INFO, "Default identity revoked"));
    });
}

}  // namespace
}  // namespace qvlink::sessionImplIdentityTest
