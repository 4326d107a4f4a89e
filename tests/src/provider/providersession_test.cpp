// The provider session: its engine's configuration and connect text, start,
// stop and destruction with the contribution thread, the "Session Not
// Started" guard, connection loss, registration, topic operations,
// publishing and responses, over fakes (providersessionfixtures.h).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/codec/ber/berencoder.h"
#include "src/common/errorutil.h"
#include "src/auth/authoptionsimpl.h"
#include "src/common/userhandleimpl.h"
#include "src/events/apitimereventscheduler.h"
#include "src/events/eventimpl.h"
#include "src/events/simpleevent.h"
#include "src/elements/fieldimpl.h"
#include "src/messagebuilding/outresponseeventimpl.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/messagebuilding/writablecontributionevent.h"
#include "src/messagebuilding/writablesubscriptionevent.h"
#include "src/provider/topicimplregistry.h"
#include "src/services/serviceregistrationoptionsimpl.h"
#include "src/services/servicemanagerimpl.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "testing/servicedefinitionsamples.h"
#include "testing/sessionfakes.h"
#include "testing/threadrefusal.h"
#include "tests/src/messagebuilding/servicedocumenttestutil.h"
#include "tests/src/messagebuilding/writableeventtestutil.h"
#include "tests/src/provider/providersessionfixtures.h"

namespace qvlink::providerSessionTest {

namespace {

// The text is copied into a string, so it stays valid when a later call sets a new error. The
// tests read it straight after the refused call, before another call can replace it.
std::string lastErrorText()
{
    return ErrorUtil::errorInfo()->text;
}

// The messages of an event as "<type>:<topic element>".
std::vector<std::string> describe(const std::shared_ptr<EventImpl>& event)
{
    // The loop ends when next() returns null. The topic stays empty if a message has no root
    // field, no "topic" element or no string form of it, so such a message still counts and gives,
    // for instance, "TopicCreated:" with nothing after the colon.
    std::vector<std::string> result;
    const std::shared_ptr<MessageIteratorImpl> iterator = event->createMessageIterator();
    while (const std::shared_ptr<MessageImpl> message = iterator->next()) {
        std::string topic;
        if (FieldImpl* root = message->fieldImpl().get()) {
            FieldImpl* element = nullptr;
            const char* text = nullptr;
            std::size_t length = 0;
            if (root->getElement(&element, Name("topic")) == 0 &&
                element->getValueAsString(&text, &length, 0) == 0 && text) {
                // The text comes with its own length and is copied by that length, so nothing here
                // depends on a terminating null.
                topic.assign(text, length);
            }
        }
        result.push_back(std::string(message->messageType().view()) + ":" + topic);
    }
    return result;
}

// The events waiting in a polling session, of `type`.
std::vector<std::shared_ptr<EventImpl>> takeEvents(ProviderSessionImpl& session, int type)
{
    std::vector<std::shared_ptr<EventImpl>> events;
    std::shared_ptr<EventImpl> event;
    // The loop empties the session's queue: events of another type are taken out and dropped, not
    // left for a later call. Tests use this to clear earlier events as well as to collect new
    // ones, so take the events of one step before starting the next.
    while (session.tryNextEvent(&event) == 0) {
        if (event->eventType() == type) {
            events.push_back(event);
        }
    }
    return events;
}

// A service manager that records the registration calls of the session and
// answers registrations when the test says so.
class RegistrationRecorder : public ServiceManagerImpl {
  public:
    // The base receives empty collaborators and nulls. The overrides below get by without them:
    // they use just the journal, this class's own members and the callback or completion they are
    // given.
    explicit RegistrationRecorder(std::shared_ptr<Journal> journal)
    : ServiceManagerImpl({}, {}, {}, {}, {}, {}, nullptr, 0, {}, nullptr)
    , d_journal(std::move(journal))
    {
    }

    // Records the call and its identity, then answers in one of two ways: inside the call when
    // d_answerAtOnce is set, otherwise later through answer(). It returns 0 both times, so a
    // refusal reaches the session through the callback and not through the return value.
    int registerService(const std::string& name, const std::shared_ptr<UserHandleImpl>& identity,
                        const CorrelationId&, const ServiceRegistrationOptionsImpl&,
                        const OpenCallback& callback) override
    {
        d_journal->add("register " + name + (identity ? " with identity" : " without identity"));
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_identities.push_back(identity);
        }
        // The guard's block has ended before the callback runs. The mutex is not recursive, so a
        // callback that came back into the recorder, or woke a thread that reads identities(),
        // would otherwise block on it.
        if (d_answerAtOnce) {
            // The text says "refused" even when d_code is 0. It is the code that counts: the
            // identity test leaves d_code at 0 and expects the registration to return 0.
            callback(DetailedResult(d_code, "refused", "test"), nullptr);
            return 0;
        }
        std::lock_guard<std::mutex> guard(d_mutex);
        d_callbacks.push_back(callback);
        return 0;
    }

    // The completion runs within the call and before "ServiceDeregistered" is recorded, so the
    // session's clean-up for d_service is done by the time this returns. A test that wants the
    // clean-up to have a service must set d_service first; it is null by default.
    int deregisterService(const std::string& name,
                          const DeregistrationCallback& completion) override
    {
        d_journal->add("deregister " + name);
        completion(d_service);
        d_journal->add("ServiceDeregistered");
        return 0;
    }

    void deregisterServices(const std::shared_ptr<UserHandleImpl>& identity,
                            const DeregistrationCallback& completion) override
    {
        // The comparison is by pointer: it holds just for the very object the test stored in
        // d_revoked, not for another handle with equal content.
        d_journal->add(identity == d_revoked ? "deregister services of the revoked identity"
                                             : "deregister services of another identity");
        completion(d_service);
    }

    int updateSubServiceCodes(const std::string& name,
                              const std::vector<SubServiceCodeActivation>& activate,
                              const std::vector<SubServiceCodeDeactivation>& deactivate) override
    {
        // Writes one line per call, activations before deactivations, and adds nothing for an
        // empty list. Activating 16777215 to 16777215 with priority 0 gives "ranges //ns/svc
        // +16777215-16777215/0", and deactivating 5 to 9 gives "ranges //ns/svc -5-9". One call
        // with two ranges would therefore look different from two calls with one range each.
        std::ostringstream text;
        text << "ranges " << name;
        for (const auto& range : activate) {
            text << " +" << range.begin << "-" << range.end << "/" << range.priority;
        }
        for (const auto& range : deactivate) {
            text << " -" << range.begin << "-" << range.end;
        }
        d_journal->add(text.str());
        return 0;
    }

    // Answers the oldest pending registration with `code`.
    void answer(int code)
    {
        // The callback is taken out of the queue under the lock and called after the lock is
        // released, since it may wake a blocked caller or lead to a new registration. With an
        // empty queue the assertion records a failure and leaves this method without calling
        // anything, so wait for numPending() first.
        OpenCallback callback;
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            ASSERT_FALSE(d_callbacks.empty());
            callback = d_callbacks.front();
            d_callbacks.erase(d_callbacks.begin());
        }
        // Code 0 is answered with a default DetailedResult, which the session takes as success;
        // another code carries the "refused" text with it.
        callback(code ? DetailedResult(code, "refused", "test") : DetailedResult(), nullptr);
    }

    // Polled by the test thread while another thread is inside registerService, hence the lock and
    // the mutable mutex.
    std::size_t numPending() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_callbacks.size();
    }

    // The identity of each registration, in order.
    std::vector<std::shared_ptr<UserHandleImpl>> identities() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_identities;
    }

    std::shared_ptr<Journal> d_journal;
    // The mode and the code are read without the lock, so a test sets them before it makes the
    // registration that uses them. The mutex covers just the two vectors below.
    bool d_answerAtOnce = false;
    int d_code = 0;
    std::shared_ptr<ServiceImpl> d_service;
    std::shared_ptr<UserHandleImpl> d_revoked;

  private:
    mutable std::mutex d_mutex;
    std::vector<OpenCallback> d_callbacks;
    std::vector<std::shared_ptr<UserHandleImpl>> d_identities;
};

// A scheduler whose start fails with `code`.
class RefusingScheduler : public ApiTimerEventScheduler {
  public:
    RefusingScheduler(foundation::Allocator* allocator, int code)
    : ApiTimerEventScheduler(allocator), d_code(code)
    {
    }
    // Returns the code without calling the base's start, so the failure does not depend on the
    // state of the machine.
    int start() override { return d_code; }
    int d_code;
};

}  // namespace

// ---- the engine's configuration

// Client code 9, keep-alive value 30 in every endpoint, and the connect
// text with and without keep-alive, its "ID: " line naming the host and
// the session's address.
TEST(ProviderSessionTest, EngineIsConfiguredAsAPublisher)
{
    struct Row {
        bool keepAlive;
        const char* features;
    };
    // The two rows differ in the "DisableKeepAlive: 1" line alone, which shows up when keep-alive
    // is off. The keep-alive value of the endpoints is 30 in both.
    const Row rows[] = {
        {true, "FUNCTION: PUBLISH\r\nQUENDO_SUPPORTED:1\r\n"},
        {false, "FUNCTION: PUBLISH\r\nQUENDO_SUPPORTED:1\r\nDisableKeepAlive: 1\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.keepAlive);
        SessionParametersImpl options;
        options.setKeepAliveEnabled(row.keepAlive);
        Harness harness(options);
        char address[32];
        // The session writes its own address into the connect text, so the expected text can be
        // built just after the session exists. The host name and the address follow each other
        // with no separator, and the address must be printed in the same "%p" form as the session
        // uses.
        std::snprintf(address, sizeof address, "%p",
                      static_cast<const void*>(harness.d_session.get()));
        const std::string expected = std::string(row.features) + "ID: " +
                                     ServiceRegistrationOptionsImplUtil::localHostName() +
                                     address + "\r\n";
        EXPECT_EQ(expected, harness.d_factory.d_settings.d_featureText);
        EXPECT_EQ(expected, harness.d_session->connectText());
        EXPECT_EQ(9, harness.d_factory.d_settings.d_clientType);
        // Without this check an empty address list would let the loop below pass without having
        // compared anything.
        ASSERT_FALSE(harness.d_factory.d_addresses.empty());
        for (const PlatformAddress& endpoint : harness.d_factory.d_addresses) {
            EXPECT_EQ(30, endpoint.d_keepAlive.d_sendInterval);
        }
    }
}

// Two sessions of one process take the instance numbers 1 and 2, and log
// under "qvlink.providersession.{1}" and ".{2}".
TEST(ProviderSessionTest, SessionsAreNumberedFromOne)
{
    // The exact numbers 1 and 2 hold just when no earlier session of the process has taken one,
    // hence the child process. The order of the two harnesses matters for the same reason.
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Harness first;
        Harness second;
        EXPECT_EQ(1, first.d_session->instanceNumber());
        EXPECT_EQ(2, second.d_session->instanceNumber());
        // A refused publish logs under each session's category.
        const auto event = SimpleEventList::create(EventImpl::TOPIC_STATUS);
        // Neither session is started. A topic-status event is refused for its type, and that
        // refusal leaves exactly one record under the category of the session that was called,
        // which shows that the two categories do not mix.
        first.d_session->publish(event);
        second.d_session->publish(event);
        EXPECT_EQ(1u, capture.observer().recordsOf("qvlink.providersession.{1}").size());
        EXPECT_EQ(1u, capture.observer().recordsOf("qvlink.providersession.{2}").size());
    });
}

// ---- start, stop, destruction

// Unstarted, the nine guarded operations refuse with "Session Not Started".
TEST(ProviderSessionTest, GuardedOperationsRefuseUntilStarted)
{
    Harness harness;
    ProviderSessionImpl& session = *harness.d_session;
    const auto message = harness.adminMessage(19, -2);
    auto list = std::make_shared<TopicListImpl>();
    list->add("//ns/svc/a", CorrelationId(1), false, -1);
    std::shared_ptr<TopicImpl> topic;
    const ServiceRegistrationOptionsImpl options;
    const writableEventTestUtil::PublishingService publishing;
    // The service of this response is not registered, which is a refusal of its own in a started
    // session. Getting "Session Not Started" here shows that the guard comes before the other
    // checks.
    const auto response = std::make_shared<OutResponseEventImpl>(CorrelationId(3),
                                                                 publishing.d_service, false);
    // Each call is wrapped in a lambda so that it runs inside the loop, under its own trace, with
    // the error text read before the next row replaces it. The lambdas capture by reference, so
    // the arguments above must outlive the table.
    const std::vector<std::pair<const char*, std::function<int()>>> rows = {
        {"registerService", [&] { return session.registerService("//ns/svc", nullptr, CorrelationId(1), options); }},
        {"registerServiceAsync", [&] { return session.registerServiceAsync("//ns/svc", nullptr, CorrelationId(2), options); }},
        {"createTopic", [&] { return session.createTopic(*message, &topic); }},
        {"getTopic", [&] { return session.getTopic(*message, &topic); }},
        {"createTopics", [&] { return session.createTopics(list, 0, nullptr); }},
        {"createTopicsAsync", [&] { return session.createTopicsAsync(list, 0, nullptr); }},
        {"resolve", [&] { return session.resolve(list, 0, nullptr); }},
        {"resolveAsync", [&] { return session.resolveAsync(list, 0, nullptr); }},
        {"sendResponse", [&] { return session.sendResponse(response, false); }},
    };
    for (const auto& [name, call] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE, call());
        EXPECT_EQ("Session Not Started", lastErrorText());
    }
    // A refused call must have no side effect: none of the fakes was reached, and createTopic and
    // getTopic left the output pointer empty.
    EXPECT_TRUE(harness.d_journal->calls().empty());
    EXPECT_FALSE(topic);
}

// A second start is refused by the engine, logged, and makes no second
// contribution thread; stopAsync leaves the thread to the destruction;
// a second synchronous stop joins nothing.
TEST(ProviderSessionTest, SecondStartStopsAndDestructionKeepOneContributionThread)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Harness harness;
        ProviderSessionImpl& session = *harness.d_session;
        EXPECT_FALSE(session.hasContributionThread());
        harness.start();
        EXPECT_TRUE(session.hasContributionThread());
        EXPECT_EQ(SessionImpl::STARTED, session.engine()->state());

        // Drops the records of the first start, so that the single error counted below can come
        // from the second start alone.
        capture.observer().clear();
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE, session.start(false));
        EXPECT_TRUE(session.hasContributionThread());
        const std::string category =
            "qvlink.providersession.{" + std::to_string(session.instanceNumber()) + "}";
        const auto errors = capture.observer().find(category, foundation::Severity::e_ERROR,
                                                    "Failed to start provider session");
        ASSERT_EQ(1u, errors.size());
        // The log prints the code in decimal: QVLINK_ERROR_ILLEGAL_STATE is 0x10009, which is
        // 65536 + 9 = 65545.
        EXPECT_NE(std::string::npos, errors[0].find("ResultCode=65545"));

        // The argument true asks for the asynchronous stop, which returns without joining the
        // contribution thread. The reset two lines down then has to join it; without that join,
        // the thread would outlive the session it works for.
        EXPECT_EQ(0, session.stop(true));
        EXPECT_TRUE(session.hasContributionThread());  // joined by the destruction
        harness.d_session.reset();
    });
    testing_support::runInChild([] {
        Harness harness;
        harness.start();
        // The synchronous stop joins the thread before it returns, so hasContributionThread() is
        // false at once. The second stop finds no thread and still returns 0, which makes repeated
        // stops harmless to the caller.
        EXPECT_EQ(0, harness.d_session->stop(false));
        EXPECT_FALSE(harness.d_session->hasContributionThread());
        EXPECT_EQ(0, harness.d_session->stop(false));
        // Destroyed unstarted: returns.
        Harness unstarted;
        // The destruction must cope with a session that never made a contribution thread; waiting
        // for one here would hang the child.
        unstarted.d_session.reset();
    });
}

// The three start failures: the contribution thread, the local scheduler,
// the engine; each logged at ERROR with its result code.
TEST(ProviderSessionTest, StartFailuresAreLoggedWithTheirCodes)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        ProviderSessionSeams seams;
        // The seam replaces the factory of the local scheduler, so start() gets a scheduler that
        // fails with 7. That code must come back from start() unchanged and appear in the log, and
        // the engine must not have reached STARTED.
        seams.d_localScheduler = [](foundation::Allocator* allocator) {
            return std::make_shared<RefusingScheduler>(allocator, 7);
        };
        Harness harness(SessionParametersImpl(), nullptr, seams);
        EXPECT_EQ(7, harness.d_session->start(false));
        const std::string category =
            "qvlink.providersession.{" + std::to_string(harness.d_session->instanceNumber()) + "}";
        const auto errors = capture.observer().find(category, foundation::Severity::e_ERROR,
                                                    "Failed to start local TimerEventScheduler");
        ASSERT_EQ(1u, errors.size());
        EXPECT_NE(std::string::npos, errors[0].find("ResultCode=7"));
        EXPECT_NE(SessionImpl::STARTED, harness.d_session->engine()->state());
    });
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Harness harness;
        // The refusal of new threads affects the whole process, so it is switched on in a child,
        // where it cannot disturb other tests. It comes after the harness is built, so that the
        // failure falls into start().
        ASSERT_TRUE(testing_support::refuseNewThreads());
        EXPECT_NE(0, harness.d_session->start(false));
        EXPECT_FALSE(harness.d_session->hasContributionThread());
        const std::string category =
            "qvlink.providersession.{" + std::to_string(harness.d_session->instanceNumber()) + "}";
        // The searched text stops at "errno=", so the number that follows is left open. The result
        // code is fixed at 1.
        const auto errors = capture.observer().find(
            category, foundation::Severity::e_ERROR,
            "Failed to create the contribution thread, errno=");
        ASSERT_EQ(1u, errors.size());
        EXPECT_NE(std::string::npos, errors[0].find("ResultCode=1"));
        // After the failed start there is no thread to join, and the destruction must still
        // return.
        harness.d_session.reset();
    });
}

// A connection that went down reaches the deferred request manager, the
// subscriber manager and the response manager, in that order.
TEST(ProviderSessionTest, ConnectionDownReachesTheManagersInOrder)
{
    Harness harness;
    harness.start();
    // Drops what the start itself recorded, so that the list below holds the calls of the
    // connection loss alone.
    harness.d_journal->take();
    // The engine is told of the change directly, with no real connection. The journal is read
    // straight afterwards, so the three managers must have been called before this returns.
    harness.d_session->engine()->connectionStatusChanged(ConnectionContext(0, 1), 1, 0);
    const std::vector<std::string> expected = {"deferred connection down",
                                               "subscriber connection down",
                                               "response connection down"};
    EXPECT_EQ(expected, harness.d_journal->take());
}

// ---- registration

// Synchronous registration returns the code once the completion ran, also
// when it ran within the call; the identity is the given one, else none
// (no session identity option).
TEST(ProviderSessionTest, SynchronousRegistrationReturnsTheOutcome)
{
    auto journal = std::make_shared<Journal>();
    // The recorder takes the place of the engine's service manager and writes to its own journal,
    // separate from harness.d_journal, where the other fakes write.
    auto manager = std::make_shared<RegistrationRecorder>(journal);
    Harness harness(SessionParametersImpl(), manager);
    harness.start();
    const ServiceRegistrationOptionsImpl options;

    // The completion now runs inside the manager's call, before the session can begin to wait. The
    // outcome has to be kept for that later wait, otherwise registerService would block for good.
    // The code 0x10009 must come back unchanged.
    manager->d_answerAtOnce = true;
    manager->d_code = 0x10009;
    EXPECT_EQ(0x10009, harness.d_session->registerService("//ns/svc", nullptr, CorrelationId(1),
                                                           options));

    manager->d_answerAtOnce = false;
    int result = -1;
    // This registration blocks until it is answered, so it runs on its own thread while the test
    // thread gives the answer. The result is read after the join, which is why a plain int is
    // enough. Id 1 was used by the refused call above and is accepted again.
    std::thread caller([&] {
        result = harness.d_session->registerService(
            "//ns/svc", std::make_shared<UserHandleImpl>(), CorrelationId(1), options);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The callback is queued at an unknown moment on the other thread, and answer() needs it to be
    // there. The wait polls every millisecond and gives up after ten seconds.
    while (manager->numPending() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    manager->answer(0);
    caller.join();
    EXPECT_EQ(0, result);
    const std::vector<std::string> expected = {"register //ns/svc without identity",
                                               "register //ns/svc with identity"};
    EXPECT_EQ(expected, journal->calls());
}

// Both registrations choose the identity alike: the given one, else the
// session identity (under the option's correlation id) when the session
// identity option is set, else none.
TEST(ProviderSessionTest, RegistrationIdentityIsTheGivenElseTheSessionsElseNone)
{
    struct Row {
        const char* name;
        bool sessionIdentityOption;
        bool given;
    };
    const Row rows[] = {
        {"given, no option", false, true},
        {"given, option set", true, true},
        {"the session's", true, false},
        {"none", false, false},
    };
    const CorrelationId sessionIdentityId(77);
    // Four rows in two modes make eight cases. Each one builds its own session, authorizer and
    // recorder, so the recorder must end up with exactly one identity.
    for (const Row& row : rows) {
        for (const bool async : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (async ? ", asynchronous" : ", synchronous"));
            SessionParametersImpl options;
            if (row.sessionIdentityOption) {
                ApplicationImpl application;
                application.setName("app");
                AuthOptionsImpl authOptions;
                authOptions.setAppMode(application);
                ASSERT_EQ(0, options.setSessionIdentityOptions(authOptions, sessionIdentityId));
            }
            auto calls = std::make_shared<testing_support::CallJournal>();
            auto authorizationManager =
                std::make_shared<testing_support::RecordingAuthorizationManager>(calls);
            auto authorizer = std::make_shared<testing_support::HoldingAuthorizer>(calls);
            const auto sessionIdentity = std::make_shared<UserHandleImpl>();
            // The identity is stored under id 77 in all cases, also when the option is off. The
            // "none" row thus shows that the option decides, and not the mere presence of an
            // identity under that id.
            authorizationManager->addIdentity(sessionIdentityId, sessionIdentity);
            ProviderSessionSeams seams;
            seams.d_authorizationManager = authorizationManager;
            seams.d_singleStepAuthorizer = authorizer;
            auto manager = std::make_shared<RegistrationRecorder>(std::make_shared<Journal>());
            // Answering within the call keeps the synchronous registration from blocking the test
            // thread, so both modes can share the code below.
            manager->d_answerAtOnce = true;
            Harness harness(options, manager, seams);

            if (row.sessionIdentityOption) {
                // The start waits for the session identity's authorization.
                ASSERT_EQ(0, harness.d_session->start(true));
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                bool authorized = false;
                while (!(authorized = authorizer->completeNext(0)) &&
                       std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                ASSERT_TRUE(authorized);
            }
            else {
                harness.start();
            }
            ASSERT_EQ(SessionImpl::STARTED, harness.d_session->engine()->state());

            const auto given = std::make_shared<UserHandleImpl>();
            const std::shared_ptr<UserHandleImpl> passed = row.given ? given : nullptr;
            const ServiceRegistrationOptionsImpl registration;
            EXPECT_EQ(0, async ? harness.d_session->registerServiceAsync("//ns/svc", passed,
                                                                          CorrelationId(5),
                                                                          registration)
                               : harness.d_session->registerService("//ns/svc", passed,
                                                                     CorrelationId(5),
                                                                     registration));
            // A given identity wins even when the option is set. The comparison below is by
            // pointer, so the recorder must have received the same object and not a copy.
            const std::shared_ptr<UserHandleImpl> expected =
                row.given ? given : row.sessionIdentityOption ? sessionIdentity : nullptr;
            const auto identities = manager->identities();
            ASSERT_EQ(1u, identities.size());
            EXPECT_EQ(expected.get(), identities[0].get());
        }
    }
}

// An asynchronous registration's id is held while it is pending: the same
// id is refused with 0x20005 and its printed form, and free again after the
// completion.
TEST(ProviderSessionTest, AsynchronousRegistrationHoldsItsIdUntilCompletion)
{
    auto journal = std::make_shared<Journal>();
    auto manager = std::make_shared<RegistrationRecorder>(journal);
    Harness harness(SessionParametersImpl(), manager);
    harness.start();
    const ServiceRegistrationOptionsImpl options;
    const CorrelationId id(7);
    ASSERT_EQ(0, harness.d_session->registerServiceAsync("//ns/svc", nullptr, id, options));
    EXPECT_EQ(QVLINK_ERROR_DUPLICATE_CORRELATIONID,
              harness.d_session->registerServiceAsync("//ns/svc", nullptr, id, options));
    // The expected text is built with the id's own stream output, so the test does not fix how an
    // id is printed.
    std::ostringstream printed;
    printed << id;
    EXPECT_EQ("Duplicate correlation id: " + printed.str(), lastErrorText());
    // One pending registration, not two: the duplicate was refused before it reached the service
    // manager.
    EXPECT_EQ(1u, manager->numPending());
    // The completion carries a failure code, which shows that a refused registration frees its id
    // just as a successful one does. The last call then reuses id 7.
    manager->answer(5);
    EXPECT_EQ(0, harness.d_session->registerServiceAsync("//ns/svc", nullptr, id, options));
}

// Deregistration runs the publisher's clean-up (subscriber, response, topic
// manager) before ServiceDeregistered; a revoked identity withdraws only
// its services; the ranges pass on as one activation or deactivation.
TEST(ProviderSessionTest, DeregistrationCleansUpAndRangesPassOn)
{
    auto journal = std::make_shared<Journal>();
    auto manager = std::make_shared<RegistrationRecorder>(journal);
    const writableEventTestUtil::PublishingService publishing;
    manager->d_service = publishing.d_service;
    manager->d_revoked = std::make_shared<UserHandleImpl>();
    Harness harness(SessionParametersImpl(), manager);

    // The session is not started here. Deregistration, withdrawal and the range calls are not
    // among the guarded operations and have to work all the same.
    EXPECT_EQ(0, harness.d_session->deregisterService("//ns/svc"));
    harness.d_session->withdrawServicesOfIdentity(CorrelationId(), manager->d_revoked,
                                                  std::nullopt);
    EXPECT_EQ(0, harness.d_session->activateSubServiceCodeRange("//ns/svc", 16777215, 16777215, 0));
    EXPECT_EQ(0, harness.d_session->deactivateSubServiceCodeRange("//ns/svc", 5, 9));

    // Both the deregistration and the withdrawal hand the recorder's service to the clean-up, so
    // the same three lines appear twice, in the order subscriber, response, topic manager.
    const std::vector<std::string> managers = harness.d_journal->take();
    const std::vector<std::string> expectedManagers = {
        "subscriber remove service", "response remove service",
        "topic cancel service: Cancelled due to service deregistration",
        "subscriber remove service", "response remove service",
        "topic cancel service: Cancelled due to service deregistration"};
    EXPECT_EQ(expectedManagers, managers);
    // These are the recorder's own lines, kept in the other journal. Each range call of the
    // session arrives as one call with a single range, either activated or deactivated.
    const std::vector<std::string> expected = {
        "deregister //ns/svc", "ServiceDeregistered",
        "deregister services of the revoked identity", "ranges //ns/svc +16777215-16777215/0",
        "ranges //ns/svc -5-9"};
    EXPECT_EQ(expected, journal->take());
}

// ---- topics

namespace {

// A started session whose engine holds "//ns/svc", registered, and a topic
// of it in the registry.
struct TopicHarness {
    Harness d_harness;
    std::shared_ptr<ServiceImpl> d_service;
    std::shared_ptr<TopicImpl> d_topic;

    TopicHarness()
    {
        // The session is started first, with the engine's own service manager, as no recorder is
        // passed in. The service then goes in as an encoded definition through loadService, so the
        // manager decodes it like one it was sent.
        d_harness.start();
        const std::shared_ptr<ServiceManagerImpl> manager =
            d_harness.d_session->engine()->serviceManager();
        api::servicedef::ServiceDefinition definition;
        definition.name() = "provider-fixture";
        definition.version() = "1";
        api::servicedef::Service& entry = definition.service().emplace_back();
        entry.name() = "//ns/svc";
        testing_support::servicedefinitionsamples::setText(&entry.version(), "1.0");
        std::stringbuf out;
        foundation::BerEncoder encoder;
        EXPECT_EQ(0, encoder.encode(&out, definition));
        const std::string bytes = out.str();
        // The blob refers to this factory by pointer and takes its 256-byte buffers from it. Being
        // static, the factory outlives the blob and the fixtures that use it.
        static foundation::PooledBlobBufferFactory factory(256);
        foundation::Blob blob(&factory);
        foundation::BlobUtil::append(&blob, bytes.data(), 0, static_cast<int>(bytes.size()));
        // A constructor cannot use the ASSERT macros, because they return from the function. The
        // checks here record a failure and go on, which is why d_service is tested before it is
        // used.
        EXPECT_EQ(0, manager->loadService("//ns/svc", blob));
        d_service = manager->getService("//ns/svc");
        if (d_service) {
            // The flag is set directly; no registration takes place, so no registration events or
            // identity are involved.
            d_service->setIsRegistered(true);
        }
        auto text = std::make_shared<const std::string>("//ns/svc/a");
        // The topic is now in the registry but has not been created through createTopic. Until
        // that happens, getTopic returns 0 and hands out no topic for it.
        d_topic = d_harness.d_session->topicRegistry()->findOrCreateTopic(text, text);
        EXPECT_TRUE(d_topic);
    }
};

}  // namespace

// createTopic's failures, one row per line of the refusals; getTopic's.
TEST(ProviderSessionTest, CreateTopicAndGetTopicRefusals)
{
    TopicHarness fixture;
    ProviderSessionImpl& session = *fixture.d_harness.d_session;
    const std::int64_t id = fixture.d_topic->id();
    struct Row {
        const char* what;
        int number;
        std::int64_t topicId;
        int code;
        const char* text;
    };
    // The first row has a valid topic id and still fails on its message type, so the type is
    // checked before the id. In the others the type is fine: -1 means that the message carries no
    // topic id, and -77 is an id that the registry does not know.
    const Row rows[] = {
        {"SessionStarted", 1, id, QVLINK_ERROR_ILLEGAL_ARG, "Invalid message type SessionStarted"},
        {"no topic id", 19, -1, QVLINK_ERROR_ILLEGAL_ARG,
         "Create topic request could not complete locally, please use "
         "qvlink_ProviderSession_createTopicsAsync() or ProviderSession::createTopicsAsync()"},
        {"unknown id", 19, -77, QVLINK_ERROR_ILLEGAL_ARG, "Null topic"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::shared_ptr<TopicImpl> topic;
        EXPECT_EQ(row.code,
                  session.createTopic(*fixture.d_harness.adminMessage(row.number, row.topicId),
                                      &topic));
        EXPECT_EQ(row.text, lastErrorText());
        EXPECT_FALSE(topic);
    }

    // getTopic: no id on a topic message, an existing topic never created:
    // 0 and none; no id on another message: 0x10009.
    std::shared_ptr<TopicImpl> topic;
    // Having no topic to hand out is not an error for a topic message: the call returns 0 and the
    // caller has to check the pointer. Just the wrong kind of message gives an error code.
    EXPECT_EQ(0, session.getTopic(*fixture.d_harness.adminMessage(19, -1), &topic));
    EXPECT_EQ(0, session.getTopic(*fixture.d_harness.adminMessage(19, id), &topic));
    EXPECT_FALSE(topic);
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE,
              session.getTopic(*fixture.d_harness.adminMessage(11, -1), &topic));
    EXPECT_EQ("Invalid message type ServiceRegistered for getTopic request", lastErrorText());
}

// The first creation publishes one topic-status event, TopicCreated then
// TopicDeactivated (TopicActivated for an active topic); a second creation
// warns and publishes nothing; of 8 racing creations one publishes.
TEST(ProviderSessionTest, FirstCreationPublishesTheCreationEvents)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        TopicHarness fixture;
        ProviderSessionImpl& session = *fixture.d_harness.d_session;
        // Called for its side effect: it drops the events left by the start, of whatever type, so
        // that the creation's event is the first one taken below.
        takeEvents(session, EventImpl::TOPIC_STATUS);
        const auto message = fixture.d_harness.adminMessage(19, fixture.d_topic->id());
        std::shared_ptr<TopicImpl> topic;
        ASSERT_EQ(0, session.createTopic(*message, &topic));
        EXPECT_EQ(fixture.d_topic, topic);
        auto events = takeEvents(session, EventImpl::TOPIC_STATUS);
        ASSERT_EQ(1u, events.size());
        const std::vector<std::string> expected = {"TopicCreated://ns/svc/a",
                                                   "TopicDeactivated://ns/svc/a"};
        EXPECT_EQ(expected, describe(events[0]));

        // The pointer is cleared so that the check after the second call proves that createTopic
        // filled it again. A repeated creation is still a success for the caller, with the same
        // topic; the difference lies in the warning and in the missing event.
        topic.reset();
        ASSERT_EQ(0, session.createTopic(*message, &topic));
        EXPECT_EQ(fixture.d_topic, topic);
        EXPECT_TRUE(takeEvents(session, EventImpl::TOPIC_STATUS).empty());
        const std::string category =
            "qvlink.providersession.{" + std::to_string(session.instanceNumber()) + "}";
        EXPECT_EQ(1u, capture.observer()
                          .find(category, foundation::Severity::e_WARN,
                                "Duplicate createTopic request for topic: //ns/svc/a")
                          .size());
        // The same topic that getTopic withholds before its creation is handed out now.
        EXPECT_EQ(0, session.getTopic(*message, &topic));
        EXPECT_EQ(fixture.d_topic, topic);

        // An active topic, created by 8 threads at once.
        auto text = std::make_shared<const std::string>("//ns/svc/b");
        const auto active = session.topicRegistry()->findOrCreateTopic(text, text);
        ASSERT_TRUE(active);
        // The active state must be set before the creation, as the creation picks its second
        // message by it: TopicActivated here, TopicDeactivated for the topic above.
        active->setActive(true);
        const auto activeMessage = fixture.d_harness.adminMessage(21, active->id());
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            // The threads share the session and the message, but each has its own output pointer,
            // so what they race for is the session's handling of the first creation.
            threads.emplace_back([&] {
                std::shared_ptr<TopicImpl> mine;
                EXPECT_EQ(0, session.createTopic(*activeMessage, &mine));
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        events = takeEvents(session, EventImpl::TOPIC_STATUS);
        ASSERT_EQ(1u, events.size());
        const std::vector<std::string> activated = {"TopicCreated://ns/svc/b",
                                                    "TopicActivated://ns/svc/b"};
        EXPECT_EQ(activated, describe(events[0]));
        // Every one of the eight calls is counted, although just one of them published the event.
        // The count is read after the joins, when no thread can change it any more.
        EXPECT_EQ(8, active->createCount());
    });
}

// Topic lists: the flags handed to the topic manager, a shared id refused
// with the first entry's id free again, a synchronous call that returns
// after every entry completed, and an empty synchronous list.
TEST(ProviderSessionTest, TopicListsReachTheTopicManager)
{
    SessionParametersImpl compat;
    compat.setClientMode(0x10);
    struct Row {
        bool compat33x;
        int mode;
        bool create;
        const char* expected;
    };
    // Creating and resolving both reach the manager as createTopics and differ in the create flag.
    // Mode 1 gives auto=1, modes 0 and 2 give auto=0. Objects are requested for the creations, and
    // in the last row for a resolve as well, because of that session's client mode.
    const Row rows[] = {
        {false, 1, true, "createTopics 1 auto=1 objects=1 create=1"},
        {false, 0, true, "createTopics 1 auto=0 objects=1 create=1"},
        {false, 2, false, "createTopics 1 auto=0 objects=0 create=0"},
        {true, 1, false, "createTopics 1 auto=1 objects=1 create=0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        Harness harness(row.compat33x ? compat : SessionParametersImpl());
        harness.start();
        harness.d_journal->take();
        auto list = std::make_shared<TopicListImpl>();
        list->add("//ns/svc/a", CorrelationId(11), false, -1);
        const int rc = row.create ? harness.d_session->createTopicsAsync(list, row.mode, nullptr)
                                  : harness.d_session->resolveAsync(list, row.mode, nullptr);
        EXPECT_EQ(0, rc);
        EXPECT_EQ(std::vector<std::string>{row.expected}, harness.d_journal->take());
    }

    Harness harness;
    harness.start();
    ProviderSessionImpl& session = *harness.d_session;
    auto shared = std::make_shared<TopicListImpl>();
    shared->add("//ns/svc/a", CorrelationId(21), false, -1);
    shared->add("//ns/svc/b", CorrelationId(21), false, -1);
    // Id 21 is taken for the first entry and then refused for the second. The whole list fails, so
    // the first entry's id must be released too: a registry size of 1 below would mean that it had
    // leaked.
    EXPECT_EQ(QVLINK_ERROR_DUPLICATE_CORRELATIONID, session.createTopicsAsync(shared, 0, nullptr));
    std::ostringstream printed;
    printed << CorrelationId(21);
    EXPECT_EQ("Duplicate correlation id: " + printed.str(), lastErrorText());
    EXPECT_EQ(0u, session.engine()->correlationRegistry()->size());

    // Synchronous: back once the manager completed both entries (here on
    // another thread), their ids released.
    auto list = std::make_shared<TopicListImpl>();
    list->add("//ns/svc/a", CorrelationId(31), false, -1);
    list->add("//ns/svc/b", CorrelationId(32), false, -1);
    harness.d_journal->take();
    int result = -1;
    std::thread caller([&] { result = session.createTopics(list, 0, nullptr); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The fake manager stores the completion once the list has reached it, on the caller's thread.
    // Waiting for it makes sure that both ids are registered when the size is checked next.
    while (!harness.d_topics->completion() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(2u, session.engine()->correlationRegistry()->size());
    const TopicManager::Completion completion = harness.d_topics->completion();
    ASSERT_TRUE(completion);
    // One completion for each of the two entries. The blocked createTopics may return just after
    // the second, and by then both ids must be out of the registry.
    completion(0);
    completion(1);
    caller.join();
    EXPECT_EQ(0, result);
    EXPECT_EQ(0u, session.engine()->correlationRegistry()->size());

    // A refusal of the manager comes back at once, its ids released; an
    // empty list returns 0.
    harness.d_topics->d_result = QVLINK_ERROR_ILLEGAL_ARG;
    auto other = std::make_shared<TopicListImpl>();
    other->add("//ns/svc/c", CorrelationId(41), false, -1);
    // This synchronous call runs on the test thread itself. The refused manager will not complete
    // any entry, so the call has to return the manager's code instead of waiting for completions.
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, session.resolve(other, 0, nullptr));
    // The refused list's id is free again.
    EXPECT_EQ(0u, session.engine()->correlationRegistry()->size());
    // The fake is still set to refuse, so the 0 shows that the result for an empty list does not
    // come from the manager. There is also no entry whose completion could end a wait.
    EXPECT_EQ(0, session.createTopics(std::make_shared<TopicListImpl>(), 0, nullptr));
}

// ---- publishing and responses

// publish and sendResponse: the kinds of events, registered or not, and
// their codes and texts; an empty contribution is accepted with its TRACE.
TEST(ProviderSessionTest, PublishAndSendResponseChecks)
{
    testing_support::runInChild([] {
        // The library's logging, set up from the environment by the
        // session, passes TRACE.
        ::setenv("QVLINK_LOGLEVEL", "TRACE", 1);
        testing_support::LogCapture capture;
        Harness harness;
        ProviderSessionImpl& session = *harness.d_session;
        const writableEventTestUtil::PublishingService publishing;
        // The contribution has a service of its own, apart from the one that the subscription and
        // the response share, so the two must be marked as registered separately further down.
        const auto contributionService = serviceDocumentTestUtil::makeService();
        ASSERT_TRUE(contributionService);
        const auto subscription = std::make_shared<WritableSubscriptionEvent>(publishing.d_service);
        const auto contribution =
            std::make_shared<WritableContributionEvent>(contributionService);
        const auto response =
            std::make_shared<OutResponseEventImpl>(CorrelationId(3), publishing.d_service, false);
        const auto status = SimpleEventList::create(EventImpl::TOPIC_STATUS);
        // This event has the data type but was not built as a writable event, so it is refused
        // too, with a text that names no type. The 13 in the other refusal is the value of
        // EventImpl::TOPIC_STATUS.
        const auto received = SimpleEventList::create(EventImpl::SUBSCRIPTION_DATA);

        struct Row {
            const char* what;
            std::function<int()> call;
            int code;
            const char* text;
        };
        // The session has not been started yet. publish has no such guard and gets as far as its
        // checks of type and registration, while sendResponse stops at the guard. The texts are
        // compared exactly, including the full stop that the contribution's text has and the
        // data's text lacks.
        const std::vector<Row> unregistered = {
            {"data", [&] { return session.publish(subscription); }, QVLINK_ERROR_ILLEGAL_ARG,
             "Service '//ns/svc' is not registered"},
            {"contribution", [&] { return session.publish(contribution); },
             QVLINK_ERROR_ILLEGAL_ARG, "Service '//ns/svc' is not registered."},
            {"type 13", [&] { return session.publish(status); }, QVLINK_ERROR_ILLEGAL_ARG,
             "Attempted to publish non-publishable event. Event type is '13'"},
            {"received data", [&] { return session.publish(received); },
             QVLINK_ERROR_ILLEGAL_ARG, "Attempted to publish non-publishable event."},
            {"response unstarted", [&] { return session.sendResponse(response, false); },
             QVLINK_ERROR_ILLEGAL_STATE, "Session Not Started"},
        };
        for (const Row& row : unregistered) {
            SCOPED_TRACE(row.what);
            EXPECT_EQ(row.code, row.call());
            EXPECT_EQ(row.text, lastErrorText());
        }
        harness.start();
        // The subscription's service is not registered at this point either, yet the refusal names
        // the event type, so sendResponse checks the type before the registration.
        const std::vector<Row> started = {
            {"response unregistered", [&] { return session.sendResponse(response, false); },
             QVLINK_ERROR_ILLEGAL_ARG, "Service //ns/svc is not registered"},
            {"not a response", [&] { return session.sendResponse(subscription, true); },
             QVLINK_ERROR_ILLEGAL_ARG, "Attempted to use sendResponse() for invalid event type"},
        };
        for (const Row& row : started) {
            SCOPED_TRACE(row.what);
            EXPECT_EQ(row.code, row.call());
            EXPECT_EQ(row.text, lastErrorText());
        }

        publishing.d_service->setIsRegistered(true);
        contributionService->setIsRegistered(true);
        harness.d_journal->take();
        // The subscription and the response are passed on and leave one journal line each; the 1
        // in "sendResponse 1" is the flag true given here.
        EXPECT_EQ(0, session.publish(subscription));
        EXPECT_EQ(0, session.sendResponse(response, true));
        // Clears the log just before the contribution, so that its TRACE message must be the
        // single one found under the session's category.
        capture.observer().clear();
        // An event without messages is a success for the caller, but it goes no further: nothing
        // waits in the contribution queue, and the journal below has no third line.
        EXPECT_EQ(0, session.publish(contribution));
        EXPECT_EQ(0u, session.contributionQueue()->length());
        const std::vector<std::string> expected = {"publish", "sendResponse 1"};
        EXPECT_EQ(expected, harness.d_journal->take());
        const std::string category =
            "qvlink.providersession.{" + std::to_string(session.instanceNumber()) + "}";
        EXPECT_EQ(std::vector<std::string>{"TRACE Received empty event (no messages found). No "
                                           "data will be sent on any connection."},
                  capture.observer().namedMessagesOf(category))
            << capture.observer().namedText();
    });
}

}  // namespace qvlink::providerSessionTest
