// The session's status handling over recording fakes: connection status
// changes and the order in which the managers hear of them, termination
// when the last connection drops, the received messages by type (ErrorComm
// service codes built by Python's struct module), the status events the
// session builds (SessionConnectionUp/Down, SessionStarted with its initial
// endpoints, also over trimmed admin schemas), start failure reports and
// the admin category table.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/standinsubscriptionmanager.h"
#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/logging/severity.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/name.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventimpl.h"
#include "src/services/adminserviceholder.h"
#include "src/session/sessioneventmanager.h"
#include "src/session/sessionimpl.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionregistry.h"
#include "testing/childprocess.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "testing/sessionfakes.h"
#include "testing/stubplatformproxy.h"

namespace qvlink::sessionImplStatusTest {
namespace {

// The same number goes to the service manager's base class and to SessionComponents, and
// k_CATEGORY spells it out again inside its braces. Change both constants together: with a
// different number sessionLog() filters on a category this session does not write to, and the log
// expectations find no lines.
constexpr int k_SESSION_NUMBER = 4711;
const std::string k_CATEGORY = "qvlink.session.{4711}";

// The journal shows a connection as "[platform/second number]": ConnectionContext(0, 7) becomes
// "[0/7]". The fakes use this one helper, so the expected call strings in the tests share that
// form.
std::string described(const ConnectionContext& context)
{
    return std::string(context.description());
}

// What the proxy answers about one platform.
struct PlatformAnswers {
    std::string d_endpoint;
    // None makes getProperty() fail with 1, which the tests expect to show up as an event without
    // a "serverId" element.
    std::optional<std::string> d_clusterInstanceId;
    // The return value of getTlsStatus(). With a non-zero value d_tls is not handed out, whatever
    // it holds.
    int d_tlsResult = 0;
    TlsStatus d_tls;
    bool d_compressed = false;
    // True by default, so that a connection-up continuation finds the platform connected. A test
    // sets it to false to play a connection lost while the authorization is pending.
    bool d_connected = true;
};

class FakeProxy : public testing_support::StubPlatformProxy {
  public:
    // Keyed by platform id. The map's ascending key order is the order platformIds() reports,
    // whatever order a test fills it in. Tests change the entries directly between calls, and the
    // next query sees the change.
    std::map<int, PlatformAnswers> d_platforms;

    // The ids are returned and, when the caller passes a vector, also replace that vector's
    // contents. A null `out` is allowed.
    std::vector<int> platformIds(std::vector<int>* out) override
    {
        std::vector<int> ids;
        for (const auto& platform : d_platforms) {
            ids.push_back(platform.first);
        }
        if (out) {
            *out = ids;
        }
        return ids;
    }
    // The second number is fixed at 7, so for platform 0 the session gets the same [0/7] that most
    // tests pass in by hand.
    ConnectionContext connectionContext(int platformId) override
    {
        return ConnectionContext(platformId, 7);
    }
    std::string endpointDescription(const ConnectionContext& context) override
    {
        return answers(context).d_endpoint;
    }
    // Knows the single property CLUSTER_INSTANCE_ID. Any other name, or a platform without an id,
    // gives 1 and leaves `value` as the caller had it.
    int getProperty(std::string* value, const std::string& name,
                    const ConnectionContext& context) override
    {
        const PlatformAnswers& platform = answers(context);
        if (name != "CLUSTER_INSTANCE_ID" || !platform.d_clusterInstanceId) {
            return 1;
        }
        *value = *platform.d_clusterInstanceId;
        return 0;
    }
    // Writes `status` only on result 0. The "failed query" row depends on this: its answers hold
    // state 2 with result -1, so the session does not see state 2 and the event has to say
    // "Clear".
    int getTlsStatus(TlsStatus* status, const ConnectionContext& context) override
    {
        const PlatformAnswers& platform = answers(context);
        if (platform.d_tlsResult == 0) {
            *status = platform.d_tls;
        }
        return platform.d_tlsResult;
    }
    bool isCompressed(const ConnectionContext& context) override
    {
        return answers(context).d_compressed;
    }
    bool isConnected(const ConnectionContext& context) override
    {
        return answers(context).d_connected;
    }
    int start() override { return 0; }
    int stop(bool) override { return 0; }

  private:
    // The map's operator[] creates a default entry for an unknown platform instead of failing.
    // Asking about platform 5 gives an empty endpoint and also adds 5 to what platformIds()
    // returns from then on, so set up platforms before counting endpoints.
    PlatformAnswers& answers(const ConnectionContext& context)
    {
        return d_platforms[context.platformId()];
    }
};

// Derives from the real manager, built over null collaborators and empty arguments. The three
// overrides write to the journal and do not call the base. A method that is not overridden still
// runs the real code over those nulls, so override it here before a test makes the session reach
// it.
class RecordingServiceManager : public ServiceManagerImpl {
  public:
    explicit RecordingServiceManager(testing_support::CallJournal* log)
    : ServiceManagerImpl(nullptr, nullptr, nullptr, {}, nullptr, {}, nullptr, k_SESSION_NUMBER,
                         nullptr, nullptr, nullptr)
    , d_log(log)
    {
    }
    void connectionActive(const ConnectionContext& context) override
    {
        d_log->add("service.connectionActive " + described(context));
    }
    void connectionDown(const ConnectionContext& context) override
    {
        d_log->add("service.connectionDown " + described(context));
    }
    void stop(bool async) override
    {
        // The mode becomes part of the recorded text, so a test can tell an asynchronous stop from
        // a synchronous one by comparing strings.
        d_log->add(std::string("service.stop ") + (async ? "async" : "sync"));
    }

  private:
    // Borrowed, as in the other recording fakes. The harness owns the journal and declares it as
    // its first member, so it is destroyed after them.
    testing_support::CallJournal* d_log;
};

// Records connection changes, the three kinds of subscription message and the stop. Prolog and
// payload are ignored, which lets the tests route empty messages through it.
class RecordingSubscriptionManager : public testing_support::StandInSubscriptionManager {
  public:
    explicit RecordingSubscriptionManager(testing_support::CallJournal* log) : d_log(log) {}
    void connectionUp(const ConnectionContext& context) override
    {
        d_log->add("subscription.connectionUp " + described(context));
    }
    void connectionDown(const ConnectionContext& context) override
    {
        d_log->add("subscription.connectionDown " + described(context));
    }
    void processSubscriptionDataMessage(const ConnectionContext& context,
                                        const api::MessageProlog&,
                                        const foundation::Blob&) override
    {
        d_log->add("subscription.data " + described(context));
    }
    void processSubscriptionLostMessage(const ConnectionContext& context,
                                        const api::MessageProlog&,
                                        const foundation::Blob&) override
    {
        d_log->add("subscription.lost " + described(context));
    }
    void processUpdateStreams(const ConnectionContext& context, const api::MessageProlog&,
                              const foundation::Blob&) override
    {
        d_log->add("subscription.updateStreams " + described(context));
    }
    void stop() override { d_log->add("subscription.stop"); }
    // Returns whatever d_registry holds at the time of the call, so a test can install a registry
    // in a session that already exists. While it is null the session has no stream to look up and
    // publishes no admin data.
    std::shared_ptr<const SubscriptionRegistryTickDeliveryInfo> tickDeliveryRegistry()
        const override
    {
        return d_registry;
    }

    // The registry the session reads admin data with; none by default.
    std::shared_ptr<SubscriptionRegistry> d_registry;

  private:
    testing_support::CallJournal* d_log;
};

// Uses the same wording as the subscription manager's fake but with the prefix "cluster.", so one
// journal shows which of the two heard of a message first. It is also the fake that records failed
// connection attempts.
class RecordingClusterHandler : public IClusterServiceHandler {
  public:
    explicit RecordingClusterHandler(testing_support::CallJournal* log) : d_log(log) {}
    void processSubscriptionDataMessage(const ConnectionContext& context,
                                        const api::MessageProlog&,
                                        const foundation::Blob&) override
    {
        d_log->add("cluster.data " + described(context));
    }
    void processSubscriptionLostMessage(const ConnectionContext& context,
                                        const api::MessageProlog&,
                                        const foundation::Blob&) override
    {
        d_log->add("cluster.lost " + described(context));
    }
    void processUpdateStreams(const ConnectionContext& context, const api::MessageProlog&,
                              const foundation::Blob&) override
    {
        d_log->add("cluster.updateStreams " + described(context));
    }
    void connectionDown(const ConnectionContext& context) override
    {
        d_log->add("cluster.connectionDown " + described(context));
    }
    void connectionFailed(const ConnectionContext& context) override
    {
        d_log->add("cluster.connectionFailed " + described(context));
    }
    void connectionUp(const ConnectionContext& context) override
    {
        d_log->add("cluster.connectionUp " + described(context));
    }

  private:
    testing_support::CallJournal* d_log;
};

// Keeps the connection-up continuation for the test to run.
class RecordingAuthorizationManager : public testing_support::NullAuthorizationManager {
  public:
    explicit RecordingAuthorizationManager(testing_support::CallJournal* log)
    : d_log(log)
    {
    }
    void processAuthorizationUpdate(const api::MessageProlog&, const foundation::Blob&,
                                    const ConnectionContext& context) override
    {
        d_log->add("authorization.update " + described(context));
    }
    void connectionUp(const ConnectionContext& context, const Continuation& continuation) override
    {
        d_log->add("authorization.connectionUp " + described(context));
        // Stored without being run, so the other managers stay silent until the test calls it.
        // Each further connection-up replaces the stored continuation, so a test that needs the
        // earlier one must run it first.
        d_continuation = continuation;
    }
    void connectionDown(const ConnectionContext& context) override
    {
        d_log->add("authorization.connectionDown " + described(context));
    }

    Continuation d_continuation;

  private:
    testing_support::CallJournal* d_log;
};

class RecordingConnectionController : public IServiceConnectionController {
  public:
    explicit RecordingConnectionController(testing_support::CallJournal* log) : d_log(log) {}
    void connectionUp(const ConnectionContext& context) override
    {
        d_log->add("connectionController.connectionUp " + described(context));
    }
    void connectionDown(const ConnectionContext& context) override
    {
        d_log->add("connectionController.connectionDown " + described(context));
    }
    // Left without a journal entry, like addServiceCodes(), so the exact call lists in the tests
    // hold only connection and service code changes.
    void addService(const std::shared_ptr<ServiceImpl>&) override {}
    void serviceUp(const ConnectionContext& context, int serviceCode) override
    {
        // The service code stands before the connection: code 10 on [0/7] reads
        // "connectionController.serviceUp 10 [0/7]".
        d_log->add("connectionController.serviceUp " + std::to_string(serviceCode) + " " +
                   described(context));
    }
    void serviceDown(const ConnectionContext& context, int serviceCode) override
    {
        d_log->add("connectionController.serviceDown " + std::to_string(serviceCode) + " " +
                   described(context));
    }
    void addServiceCodes(std::span<const std::uint32_t>) override {}

  private:
    testing_support::CallJournal* d_log;
};

// Ignores the arguments of create() and hands out the one controller it was built with. That is
// how the recording controller gets into the session, which takes a factory and not a controller.
class RecordingControllerFactory : public ServiceConnectionControllerFactory {
  public:
    explicit RecordingControllerFactory(std::shared_ptr<IServiceConnectionController> controller)
    : ServiceConnectionControllerFactory(ProbeStrategyMaker())
    , d_controller(std::move(controller))
    {
    }
    std::shared_ptr<IServiceConnectionController>
    create(const ServiceConnectionControllerArgs&) override
    {
        return d_controller;
    }

  private:
    std::shared_ptr<IServiceConnectionController> d_controller;
};

// A delivered event: its type and its one message.
struct Delivered {
    int d_eventType;
    // Null when the event gives no iterator or the iterator gives no message. name() then returns
    // an empty text, so check the pointer before reading elements.
    std::shared_ptr<MessageImpl> d_message;

    std::string name() const
    {
        return d_message ? std::string(d_message->messageType().view()) : std::string();
    }
};

// A polling session whose platform side and managers are recording fakes.
class Harness {
  public:
    // Members are initialized in the order of their declaration, not in the order of this list.
    // d_log must stay first because the fakes take its raw pointer, d_proxy must precede
    // d_factory, and d_connectionController must precede d_controllerFactory.
    explicit Harness(std::shared_ptr<AdminServiceHolder> adminServiceHolder = {})
    : d_log(std::make_shared<testing_support::CallJournal>())
    , d_proxy(std::make_shared<FakeProxy>())
    , d_factory(d_proxy)
    , d_controller(testing_support::makeScriptedPlatformController(d_log))
    , d_serviceManager(std::make_shared<RecordingServiceManager>(d_log.get()))
    , d_subscriptionManager(std::make_shared<RecordingSubscriptionManager>(d_log.get()))
    , d_clusterHandler(std::make_shared<RecordingClusterHandler>(d_log.get()))
    , d_authorizationManager(std::make_shared<RecordingAuthorizationManager>(d_log.get()))
    , d_connectionController(std::make_shared<RecordingConnectionController>(d_log.get()))
    , d_controllerFactory(d_connectionController)
    {
        // Each harness begins with platform 0 alone. The expected endpoint texts in the ErrorComm
        // lines and in the SessionStarted list come from this entry.
        d_proxy->d_platforms[0].d_endpoint = "host-a:8194";
        PlatformProxyConfig config;
        config.d_factory_p = &d_factory;
        // Captures `this`, so the harness must stay in place while the session lives. It cannot be
        // copied or moved: the unique_ptr member rules out copying, and the declared destructor
        // suppresses the implicit move.
        config.d_connectionDownObserver = [this](const ConnectionContext& context) {
            d_log->add("observer " + described(context));
        };
        SessionComponents components;
        components.d_adminServiceHolder = std::move(adminServiceHolder);
        components.d_subscriptionManager = d_subscriptionManager;
        components.d_clusterServiceHandler = d_clusterHandler;
        components.d_platformController = d_controller;
        components.d_serviceManager = d_serviceManager;
        // A raw pointer into this harness, like config.d_factory_p above. Both factories are
        // members declared before d_session and so outlive it.
        components.d_serviceConnectionControllerFactory_p = &d_controllerFactory;
        components.d_authorizationManager = d_authorizationManager;
        components.d_sessionNumber = k_SESSION_NUMBER;
        d_session = std::make_unique<SessionImpl>(SessionParametersImpl(), nullptr, nullptr,
                                                  config, components);
    }

    // The session goes first, while the journal, the proxy and the factories it points to still
    // exist. Keep this step if the member order is ever changed.
    ~Harness() { d_session.reset(); }

    // Starts the session and completes the start: STARTED, with the
    // events and calls so far forgotten.
    void startSession()
    {
        // A failing ASSERT in a helper leaves only the helper, and the calling test runs on. Later
        // failures in such a test may therefore just follow from a start that did not complete.
        ASSERT_EQ(0, d_session->start(true));
        ASSERT_TRUE(d_controller->complete(0, ConnectionContext(0, 7)));
        ASSERT_EQ(SessionImpl::STARTED, d_session->state());
        // Both are emptied, so that the exact comparisons in the tests begin after the start and
        // need not list its events and calls.
        takeEvents();
        d_log->take();
    }

    // Drains the queue without waiting: the loop ends at the first non-zero result of
    // tryNextEvent(). An event published later by another thread is not seen. Only the first
    // message of each event is kept, so a second message in the same event would go unnoticed.
    std::vector<Delivered> takeEvents()
    {
        std::vector<Delivered> delivered;
        std::shared_ptr<EventImpl> event;
        while (d_session->eventManager().tryNextEvent(&event) == 0) {
            // Declared inside the loop, so an event without a message is recorded with null and
            // not with the message of the event before it.
            std::shared_ptr<MessageImpl> message;
            if (auto iterator = event->createMessageIterator()) {
                message = iterator->next();
            }
            delivered.push_back(Delivered{event->eventType(), message});
        }
        return delivered;
    }

    // The names of the events taken now, as "<type> <message type>".
    std::vector<std::string> takeEventNames()
    {
        std::vector<std::string> names;
        for (const Delivered& event : takeEvents()) {
            names.push_back(std::to_string(event.d_eventType) + " " + event.name());
        }
        return names;
    }

    // The single journal shared by all the fakes and the observer. Because they write to one list,
    // the tests can check the order of calls across managers and not just within one.
    std::shared_ptr<testing_support::CallJournal> d_log;
    std::shared_ptr<FakeProxy> d_proxy;
    testing_support::FixedProxyFactory d_factory;
    std::shared_ptr<testing_support::ScriptedPlatformController> d_controller;
    std::shared_ptr<RecordingServiceManager> d_serviceManager;
    std::shared_ptr<RecordingSubscriptionManager> d_subscriptionManager;
    std::shared_ptr<RecordingClusterHandler> d_clusterHandler;
    std::shared_ptr<RecordingAuthorizationManager> d_authorizationManager;
    std::shared_ptr<RecordingConnectionController> d_connectionController;
    RecordingControllerFactory d_controllerFactory;
    std::unique_ptr<SessionImpl> d_session;
};

// The text of the sub-element `name` of `element`, or none when absent.
std::optional<std::string> textOf(FieldImpl* element, const char* name)
{
    // None stands for three cases: a null parent, an absent element, and an element whose first
    // value cannot be read as a string. An element that is present but empty gives an empty string
    // instead, so the tests can tell the two apart.
    FieldImpl* child = nullptr;
    if (!element || element->findExistingElement(&child, Name(name)) != 0 || !child) {
        return std::nullopt;
    }
    const char* text = nullptr;
    std::size_t length = 0;
    if (child->getValueAsString(&text, &length, 0) != 0) {
        return std::nullopt;
    }
    // Built from pointer and length, so it does not depend on a terminating zero.
    return std::string(text, length);
}

std::optional<std::int32_t> int32Of(FieldImpl* element, const char* name)
{
    FieldImpl* child = nullptr;
    std::int32_t value = 0;
    // The order of the conditions matters: `child` is tested before it is dereferenced. A stored 0
    // comes back as 0 and not as none.
    if (!element || element->findExistingElement(&child, Name(name)) != 0 || !child ||
        child->getValueAsInt32(&value, 0) != 0) {
        return std::nullopt;
    }
    return value;
}

// The addresses of the "initialEndpoints" items of a SessionStarted root.
std::vector<std::string> initialEndpoints(FieldImpl* root)
{
    // Returned empty when the root is null or the array is absent, so an absent list and an empty
    // list look the same to the caller.
    std::vector<std::string> addresses;
    FieldImpl* array = nullptr;
    if (!root || root->findExistingElement(&array, Name("initialEndpoints")) != 0 || !array) {
        return addresses;
    }
    for (std::uint32_t i = 0; i < array->numValues(); ++i) {
        addresses.push_back(textOf(array->childAt(i), "address").value_or("<none>"));
    }
    return addresses;
}

// Limits the captured output to this session's category, so lines from other components cannot
// disturb exact comparisons. Each line begins with its severity, as in "INFO Session terminated,
// last connection dropped".
std::vector<std::string> sessionLog(testing_support::LogCapture& capture)
{
    return capture.observer().namedMessagesOf(k_CATEGORY);
}

// The session log lines that start with `prefix` (after the severity).
std::vector<std::string> linesStartingWith(testing_support::LogCapture& capture,
                                           const std::string& prefix)
{
    std::vector<std::string> found;
    for (const std::string& line : sessionLog(capture)) {
        // Searching backwards from position 0 can match only at the very start, so this is a
        // starts-with test that does not scan the rest of the line.
        if (line.rfind(prefix, 0) == 0) {
            found.push_back(line);
        }
    }
    return found;
}

}  // namespace

TEST(SessionImplStatus, AdminCategoryTableMapsItsEighteenKeys)
{
    // Nine numbers and nine names, paired so that both spellings give the same event type. The
    // last rows show that the match is exact: lower case, a leading space in " 2" or a trailing
    // space falls back to 1, and so does a number outside the table such as "5".
    const std::vector<std::pair<std::string, int>> rows = {
        {"1", 1},   {"AdminEvents", 1},
        {"2", 2},   {"SessionStatusEvents", 2},
        {"3", 3},   {"SubscriptionStatusEvents", 3},
        {"4", 4},   {"RequestStatusEvents", 4},
        {"9", 9},   {"ServiceStatusEvents", 9},
        {"11", 11}, {"AuthorizationEvents", 11},
        {"12", 12}, {"ResolutionStatusEvents", 12},
        {"13", 13}, {"TopicStatusEvents", 13},
        {"14", 14}, {"TokenStatusEvents", 14},
        // Not in the table: the admin event type.
        {"5", 1},   {"10", 1}, {"", 1}, {"sessionstatusevents", 1}, {" 2", 1},
        {"TokenStatusEvents ", 1},
    };
    for (const auto& [key, eventType] : rows) {
        EXPECT_EQ(eventType, SessionImpl::adminCategoryEventType(key)) << "key '" << key << "'";
    }
}

TEST(SessionImplStatus, ConnectionUpPublishesThenTellsTheManagersOnceAuthorized)
{
    Harness h;
    const ConnectionContext context(0, 7);

    // Status 0 reports a connection as up. The session has not been started here, and the event is
    // still published at once, before the authorization manager has finished.
    h.d_session->connectionStatusChanged(context, 0, 0);
    EXPECT_THAT(h.takeEventNames(), ::testing::ElementsAre("2 SessionConnectionUp"));
    EXPECT_THAT(h.d_log->take(), ::testing::ElementsAre("authorization.connectionUp [0/7]"));

    // The managers hear of the connection only when the authorization
    // manager is done with it, in this order.
    ASSERT_TRUE(h.d_authorizationManager->d_continuation);
    h.d_authorizationManager->d_continuation();
    EXPECT_THAT(h.d_log->take(),
                ::testing::ElementsAre("service.connectionActive [0/7]",
                                       "cluster.connectionUp [0/7]",
                                       "connectionController.connectionUp [0/7]",
                                       "subscription.connectionUp [0/7]"));

    // A connection that is no longer started by then is not announced.
    h.d_session->connectionStatusChanged(context, 0, 0);
    // Drops the second authorization entry, so the final check sees only what the continuation
    // itself causes.
    h.d_log->take();
    // Changed after the status report and before the continuation runs. The expected silence shows
    // that the connection is checked when the continuation runs, not when it was handed over.
    h.d_proxy->d_platforms[0].d_connected = false;
    h.d_authorizationManager->d_continuation();
    EXPECT_THAT(h.d_log->take(), ::testing::IsEmpty());
}

TEST(SessionImplStatus, ConnectionDownTellsTheManagersUnlessStoppingOrTerminated)
{
    // The lists are compared as a whole, so the order counts: the cluster handler first, the
    // observer last. The observer is told in all four states, including those where the managers
    // are left out.
    const std::vector<std::string> managersTold = {
        "cluster.connectionDown [0/7]", "subscription.connectionDown [0/7]",
        "authorization.connectionDown [0/7]", "service.connectionDown [0/7]",
        "connectionController.connectionDown [0/7]", "observer [0/7]"};
    const std::vector<std::string> observerOnly = {"observer [0/7]"};

    struct Row {
        const char* d_state;
        std::vector<std::string> d_calls;
        std::vector<std::string> d_events;
    };
    const std::vector<Row> rows = {
        {"CREATED", managersTold, {"2 SessionConnectionDown"}},
        {"STARTED", managersTold, {"2 SessionConnectionDown"}},
        {"STOPPING", observerOnly, {"2 SessionConnectionDown"}},
        // The final event went before: nothing more is delivered.
        {"TERMINATED", observerOnly, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_state);
        // Each row gets a new session, because the states are reached by moving forward through
        // start, stop and the final drop.
        Harness h;
        const std::string state = row.d_state;
        if (state != "CREATED") {
            h.startSession();
        }
        if (state == "STOPPING" || state == "TERMINATED") {
            // The stop is not completed, so the session stays in STOPPING. Status 3 below, the
            // last connection dropped, is what takes it on to TERMINATED.
            h.d_session->stop(true);
            ASSERT_EQ(SessionImpl::STOPPING, h.d_session->state());
        }
        if (state == "TERMINATED") {
            h.d_session->connectionStatusChanged(ConnectionContext(0, 7), 3, 0);
            ASSERT_EQ(SessionImpl::TERMINATED, h.d_session->state());
            // Also removes the final event from the queue, so the check at the end of the row
            // covers only what the connection-down report adds.
            EXPECT_THAT(h.takeEventNames(), ::testing::ElementsAre("2 SessionTerminated"));
        }
        // Forgets the calls made by the stop and by the final drop. Without this they would stand
        // before the expected calls of the row.
        h.d_log->take();

        h.d_session->connectionStatusChanged(ConnectionContext(0, 7), 1, 0);
        EXPECT_EQ(row.d_calls, h.d_log->take());
        EXPECT_EQ(row.d_events, h.takeEventNames());
    }
}

TEST(SessionImplStatus, LastConnectionDroppedWhileStartedTerminatesAndStopsTheManagers)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Harness h;
        h.startSession();

        // Status 3 says that the last connection is gone. Coming without a stop, it moves the
        // session from STARTED straight to TERMINATED.
        h.d_session->connectionStatusChanged(ConnectionContext(0, 7), 3, 0);
        EXPECT_EQ(SessionImpl::TERMINATED, h.d_session->state());
        EXPECT_THAT(h.takeEventNames(), ::testing::ElementsAre("2 SessionTerminated"));
        EXPECT_THAT(sessionLog(capture),
                    ::testing::Contains("INFO Session terminated, last connection dropped"));

        // The termination job, on the timer scheduler's thread, stops the
        // managers in stop order, asynchronously.
        ASSERT_TRUE(h.d_log->waitForCount(3));
        // Taken only after three entries have arrived, because they are written on another thread
        // and an earlier take() could split them. The awaited count has to match the length of
        // this list if a manager is added.
        EXPECT_THAT(h.d_log->take(),
                    ::testing::ElementsAre("subscription.stop", "controller stop async",
                                           "service.stop async"));

        // Nothing follows the final event, and a second report changes
        // nothing.
        h.d_session->connectionStatusChanged(ConnectionContext(0, 7), 0, 0);
        h.d_session->connectionStatusChanged(ConnectionContext(0, 7), 3, 0);
        EXPECT_THAT(h.takeEventNames(), ::testing::IsEmpty());
        // The capture is not cleared in this test, so the one line counted is the one from the
        // first drop and the repeated report added none.
        EXPECT_EQ(1, capture.observer().countLinesWith("Session terminated"));
    });
}

TEST(SessionImplStatus, LastConnectionDroppedWhileStoppingSchedulesNoJobAndCreatedIgnoresIt)
{
    {
        Harness h;
        h.startSession();
        h.d_session->stop(true);
        // Clears what the stop itself recorded, so the empty journal further down speaks only of
        // the final drop.
        h.d_log->take();
        h.d_session->connectionStatusChanged(ConnectionContext(0, 7), 3, 0);
        EXPECT_EQ(SessionImpl::TERMINATED, h.d_session->state());
        EXPECT_THAT(h.takeEventNames(), ::testing::ElementsAre("2 SessionTerminated"));
        // The empty journal alone would not be enough: a termination job still waiting in the
        // scheduler would also leave it empty at this moment. Checking the scheduler as well rules
        // that out.
        EXPECT_EQ(0, h.d_session->timerScheduler()->numEvents());
        EXPECT_THAT(h.d_log->take(), ::testing::IsEmpty());
    }
    {
        Harness h;
        h.d_session->connectionStatusChanged(ConnectionContext(0, 7), 3, 0);
        // A session that was not started stays in CREATED: no final event goes out and no
        // termination job is queued.
        EXPECT_EQ(SessionImpl::CREATED, h.d_session->state());
        EXPECT_THAT(h.takeEventNames(), ::testing::IsEmpty());
        EXPECT_EQ(0, h.d_session->timerScheduler()->numEvents());
    }
}

TEST(SessionImplStatus, AttemptFailedGoesToTheClusterHandlerAndOtherStatusesAreOnlyLogged)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Harness h;
        // Status 2 reports a failed attempt. Platform 2 has no entry in the proxy, and the cluster
        // handler is still told. The error value 17 does not appear in the recorded call.
        h.d_session->connectionStatusChanged(ConnectionContext(2, 5), 2, 17);
        EXPECT_THAT(h.d_log->take(), ::testing::ElementsAre("cluster.connectionFailed [2/5]"));

        // Status 7 stands for any value without a case of its own. It changes neither the state
        // nor the queue, and its only trace is the DEBUG line checked below.
        h.d_session->connectionStatusChanged(ConnectionContext(0, 7), 7, 0);
        EXPECT_THAT(h.d_log->take(), ::testing::IsEmpty());
        EXPECT_THAT(h.takeEventNames(), ::testing::IsEmpty());
        EXPECT_EQ(SessionImpl::CREATED, h.d_session->state());
        EXPECT_THAT(sessionLog(capture),
                    ::testing::Contains(
                        "DEBUG connectionStatusChanged unhandled status: 7 for connection: [0/7]"));
    });
}

TEST(SessionImplStatus, ReceivedMessagesReachTheirManagers)
{
    // The message type picks the receivers. The three subscription types go to the subscription
    // manager first and then to the cluster handler, while 1235 goes to the authorization manager
    // alone. Types 1 and 1214 have no receiver and are dropped without an event.
    const std::vector<std::pair<int, std::vector<std::string>>> rows = {
        {1212, {"subscription.lost [1/3]", "cluster.lost [1/3]"}},
        {1213, {"subscription.data [1/3]", "cluster.data [1/3]"}},
        {1293, {"subscription.updateStreams [1/3]", "cluster.updateStreams [1/3]"}},
        {1235, {"authorization.update [1/3]"}},
        // Admin data is the session's own: no manager hears of it.
        {1253, {}},
        {1, {}},
        {1214, {}},
    };
    Harness h;
    for (const auto& [messageType, calls] : rows) {
        SCOPED_TRACE(messageType);
        api::MessageProlog prolog;
        prolog.setMessageType(static_cast<std::uint16_t>(messageType));
        // An empty payload is enough because the fakes do not read it. For 1253 it means there is
        // nothing to publish, and this harness has no registry either.
        h.d_session->messageReceived(prolog, foundation::Blob(), ConnectionContext(1, 3));
        EXPECT_EQ(calls, h.d_log->take());
        EXPECT_THAT(h.takeEventNames(), ::testing::IsEmpty());
    }
}

// A subscription-data payload of events on `stream` with the event ids
// `eventIds`, each event a bare 16-byte header.
foundation::Blob adminPayload(std::uint64_t stream, const std::vector<int>& eventIds)
{
    // Eight leading bytes, the last of which holds the number of events. With four ids they are
    // seven zero bytes and a 4. A single byte carries the count, so keep the list short.
    std::string bytes(8, '\0');
    bytes[7] = static_cast<char>(eventIds.size());
    for (const int eventId : eventIds) {
        std::string header(16, '\0');
        for (int i = 0; i < 8; ++i) {
            // Writes the stream number with its highest byte first: i = 0 shifts by 56 and i = 7
            // by 0. Stream 42 becomes seven zero bytes followed by 0x2A.
            header[i] = static_cast<char>(stream >> (8 * (7 - i)));
        }
        // The length counts the header itself: 4 words of 4 bytes are its 16 bytes, so the event
        // carries no data after it.
        header[13] = 4;  // 4 words
        // The id takes two bytes, high byte first: 9999 is 0x270F and becomes 0x27, 0x0F. Ids
        // above 65535 would lose their upper bits.
        header[14] = static_cast<char>(eventId >> 8);
        header[15] = static_cast<char>(eventId & 0xFF);
        bytes += header;
    }
    // The array deleter is needed because shared_ptr<char> would otherwise release the memory with
    // plain delete, which does not match new char[].
    std::shared_ptr<char> buffer(new char[bytes.size()], std::default_delete<char[]>());
    std::copy(bytes.begin(), bytes.end(), buffer.get());
    foundation::Blob blob;
    blob.appendDataBuffer(foundation::BlobBuffer(buffer, int(bytes.size())));
    return blob;
}

// ADMIN_DATA is read through the subscription manager's registry with the
// admin service of the admin stream's service: each message is published
// alone, as the event type of its definition's "categoryMapping" (the
// admin type without one), under the stream's correlation id. Without a
// registry, an admin service or a registered stream nothing is published.
TEST(SessionImplStatus, AdminDataIsPublishedAsTheEventTypeOfItsCategory)
{
    Harness h;
    const ConnectionContext connection(1, 3);
    api::MessageProlog prolog;
    prolog.setMessageType(1253);
    // ServiceAvailable, TopicAvailable (read as SubscriptionDataAvailable),
    // SlowConsumerWarning, and an id the admin service does not define.
    const foundation::Blob payload = adminPayload(42, {5, 1, 101, 9999});

    // First of three steps with the same message, each adding one thing the session needs. Here
    // there is no registry, so all four events are dropped.
    h.d_session->messageReceived(prolog, payload, connection);
    EXPECT_THAT(h.takeEventNames(), ::testing::IsEmpty());

    auto service = std::make_shared<ServiceImpl>("//tk/adminfeed", 12);
    h.d_subscriptionManager->d_registry = std::make_shared<SubscriptionRegistry>();
    // The receiver shares ownership of `service`. That is why the admin service holder set further
    // down takes effect without registering the stream again.
    const auto receiver = std::make_shared<const TickDeliveryInfo>(CorrelationId(77), service);
    // The key is the stream number together with the connection. Both parts must match, which the
    // last two messages of this test make use of.
    ASSERT_EQ(0, h.d_subscriptionManager->d_registry->insert(
                     SubscriptionRegistryStreamId(42, connection), receiver, RequestGuid()));
    // The stream is now found, but its service has no admin service to read the events with, so
    // still nothing comes out.
    h.d_session->messageReceived(prolog, payload, connection);
    EXPECT_THAT(h.takeEventNames(), ::testing::IsEmpty());

    service->setAdminServiceHolder(std::make_shared<const AdminServiceHolder>());
    h.d_session->messageReceived(prolog, payload, connection);
    const std::vector<Delivered> delivered = h.takeEvents();
    std::vector<std::string> names;
    for (const Delivered& event : delivered) {
        names.push_back(std::to_string(event.d_eventType) + " " + event.name());
        ASSERT_TRUE(event.d_message);
        EXPECT_EQ(1u, event.d_message->numCorrelationIds());
        // The id 77 comes from the registered receiver. The payload does not contain it.
        EXPECT_TRUE(event.d_message->correlationId(0) == CorrelationId(77));
    }
    // Three events for four ids: 9999 is skipped without stopping the others. The types 9 and 3
    // come from the category mappings, and 1 is the admin type.
    EXPECT_EQ((std::vector<std::string>{"9 ServiceAvailable", "3 SubscriptionDataAvailable",
                                        "1 SlowConsumerWarning"}),
              names);
    // Three different messages, none rewritten by the next.
    ASSERT_EQ(3u, delivered.size());
    EXPECT_NE(delivered[0].d_message, delivered[1].d_message);
    EXPECT_NE(delivered[1].d_message, delivered[2].d_message);

    // Stream 43 on the right connection, then stream 42 on connection [1/4]. Each differs from the
    // registered key in one part, so neither finds a receiver.
    h.d_session->messageReceived(prolog, adminPayload(43, {5}), connection);
    h.d_session->messageReceived(prolog, payload, ConnectionContext(1, 4));
    EXPECT_THAT(h.takeEventNames(), ::testing::IsEmpty());
}

TEST(SessionImplStatus, ErrorCommServiceCodesReachTheServiceConnectionController)
{
    // Python's struct module builds the option value and the payloads:
    // 8 bytes not read, the entry count, then (code, status, 8 bytes).
    std::string judged;
    ASSERT_TRUE(testing_support::runPython(
        "import struct\n"
        "def payload(count, entries):\n"
        "    body = b'\\xaa' * 8 + struct.pack('>i', count)\n"
        "    for code, status in entries:\n"
        "        body += struct.pack('>ii', code, status) + b'\\xee' * 8\n"
        "    return body.hex()\n"
        "print(struct.pack('>i', -2189).hex())\n"
        "print(struct.pack('>i', -2199).hex())\n"
        "print(payload(2, [(10, 1), (20, 0)]))\n"
        "print(payload(3, [(10, 1), (20, 0)]))\n"
        "print(payload(-1, [(30, 1)]))\n"
        "print(payload(2, [(40, 2), (70000, 1)]))\n",
        &judged));
    // Python printed six values on a line each, in the order in which they are named below. Adding
    // a print means changing both the count and these indexes.
    const auto lines = testing_support::splitLines(judged);
    ASSERT_EQ(6u, lines.size());
    // Checks the helper output once against a known value: -2189 as a four-byte two's complement
    // number, high byte first, is 0xFFFFF773.
    ASSERT_EQ("fffff773", lines[0][0]);
    const std::string routeChange = lines[0][0];
    const std::string backendTimeout = lines[1][0];
    const std::string twoEntries = lines[2][0];
    // Announces three entries but holds two. The row expects the same lines and calls as the
    // correct payload, so reading has to end with the data and not with the count.
    const std::string countBeyondPayload = lines[3][0];
    // Holds one complete entry behind a count of -1. The row expects no lines and no calls, so the
    // entry must not be read.
    const std::string negativeCount = lines[4][0];
    // Status 2 counts as down, since only 1 means up. The code 70000 does not fit into 16 bits and
    // so shows that all four bytes of the code are read.
    const std::string otherStatus = lines[5][0];

    // The endpoint is the answer of the fake proxy for platform 0, so this text is tied to the
    // [0/7] passed to messageReceived() and to the harness's default platform.
    const std::string attributes = " { ConnectionContext=[0/7] Endpoint=host-a:8194 } ";
    const std::vector<std::string> twoEntryLines = {
        "INFO Received ErrorComm Service Code 10 Up" + attributes,
        "INFO Received ErrorComm Service Code 20 Down" + attributes};
    const std::vector<std::string> twoEntryCalls = {
        "connectionController.serviceUp 10 [0/7]", "connectionController.serviceDown 20 [0/7]"};
    const std::vector<std::string> unknown = {"DEBUG Received unknown ErrorComm response prolog: "};

    struct Row {
        const char* d_name;
        std::uint32_t d_serviceCode;
        std::optional<std::string> d_option;  // hex of option 2049's value
        std::string d_payload;
        std::vector<std::string> d_lines;  // the ErrorComm lines; a DEBUG line by prefix
        std::vector<std::string> d_calls;
    };
    // The entries are read only when the service code is 9 and option 2049 holds -2189. The last
    // three rows break one of these conditions at a time while keeping the good payload, and
    // expect the "unknown" line and no calls.
    const std::vector<Row> rows = {
        {"known form", 9, routeChange, twoEntries, twoEntryLines, twoEntryCalls},
        {"count beyond the payload", 9, routeChange, countBeyondPayload, twoEntryLines,
         twoEntryCalls},
        {"negative count", 9, routeChange, negativeCount, {}, {}},
        {"status other than 1", 9, routeChange, otherStatus,
         {"INFO Received ErrorComm Service Code 40 Down" + attributes,
          "INFO Received ErrorComm Service Code 70000 Up" + attributes},
         {"connectionController.serviceDown 40 [0/7]",
          "connectionController.serviceUp 70000 [0/7]"}},
        {"service code 8", 8, routeChange, twoEntries, unknown, {}},
        {"back-end time-out value", 9, backendTimeout, twoEntries, unknown, {}},
        {"no option", 9, std::nullopt, twoEntries, unknown, {}},
    };

    testing_support::runInChild([&] {
        testing_support::LogCapture capture;
        Harness h;
        // Small buffers, so that entries straddle buffer boundaries.
        foundation::PooledBlobBufferFactory smallBuffers(10);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.d_name);
            api::MessageProlog prolog;
            prolog.setMessageType(956);
            prolog.setServiceCode(row.d_serviceCode);
            if (row.d_option) {
                const std::string value = testing_support::bytesFromHex(*row.d_option);
                ASSERT_TRUE(prolog.addOption(2049, value.data(), 1));
            }
            const std::string bytes = testing_support::bytesFromHex(row.d_payload);
            // With 10-byte buffers the count, in bytes 8 to 11, is already split at byte 10. The
            // first entry fills bytes 12 to 27, so the code of the second, in bytes 28 to 31, is
            // split at byte 30.
            foundation::Blob payload(&smallBuffers);
            foundation::BlobUtil::append(&payload, bytes.data(), 0,
                                         static_cast<int>(bytes.size()));

            // The capture serves all rows, so it is emptied before each message. Otherwise the
            // lines of earlier rows would be compared again.
            capture.observer().clear();
            h.d_session->messageReceived(prolog, payload, ConnectionContext(0, 7));

            std::vector<std::string> logged = linesStartingWith(capture, "INFO Received ErrorComm");
            for (const std::string& line : linesStartingWith(capture, unknown[0])) {
                // The printed prolog sits between the text and the attributes.
                EXPECT_THAT(line, ::testing::EndsWith(attributes));
                // Adds the bare prefix and not the full line, because the printed prolog differs
                // between rows. One entry is added per line, so a line logged twice still fails
                // the comparison with d_lines.
                logged.push_back(unknown[0]);
            }
            EXPECT_EQ(row.d_lines, logged);
            EXPECT_EQ(row.d_calls, h.d_log->take());
        }
    });
}

TEST(SessionImplStatus, ConnectionStatusEventsCarryTheConnectionsFacts)
{
    struct Row {
        const char* d_name;
        int d_messageNumber;
        PlatformAnswers d_answers;
        // Element name to expected text, where none means that the element must be absent.
        // Elements not named in a row are not checked, as in "up, encrypted", which looks only at
        // the two encryption fields.
        std::map<std::string, std::optional<std::string>> d_elements;
        std::vector<std::string> d_lines;  // further session log lines
    };
    const auto answers = [](int tlsResult, int tlsState, const char* cipher, bool compressed,
                            std::optional<std::string> clusterId) {
        PlatformAnswers platform;
        // Needed in each row, because the test replaces the whole entry of platform 0, including
        // the endpoint set by the harness.
        platform.d_endpoint = "host-a:8194";
        platform.d_tlsResult = tlsResult;
        platform.d_tls.d_state = tlsState;
        platform.d_tls.d_cipher = cipher;
        platform.d_compressed = compressed;
        platform.d_clusterInstanceId = std::move(clusterId);
        return platform;
    };
    using Elements = std::map<std::string, std::optional<std::string>>;
    // States 0, 1 and 2 read as "Clear", "Verified" and "Encrypted", and another state such as 7
    // as "Unknown" with an ERROR line. State 7 has a cipher in its answers, yet none is published.
    // The "down" row has answers for encryption and compression too, but its event must carry only
    // the server fields.
    const std::vector<Row> rows = {
        {"up, clear", 32, answers(0, 0, "", false, std::nullopt),
         Elements{{"server", "host-a:8194"}, {"serverId", std::nullopt},
                  {"encryptionStatus", "Clear"}, {"encryptionCipher", std::nullopt},
                  {"compressionStatus", "Uncompressed"}},
         {}},
        {"up, verified, compressed, clustered", 32, answers(0, 1, "", true, "instance-9"),
         Elements{{"server", "host-a:8194"}, {"serverId", "instance-9"},
                  {"encryptionStatus", "Verified"}, {"encryptionCipher", std::nullopt},
                  {"compressionStatus", "Compressed"}},
         {}},
        {"up, encrypted", 32, answers(0, 2, "TLS_AES_256_GCM_SHA384", false, std::nullopt),
         Elements{{"encryptionStatus", "Encrypted"},
                  {"encryptionCipher", "TLS_AES_256_GCM_SHA384"}},
         {}},
        {"up, unknown status", 32, answers(0, 7, "x", false, std::nullopt),
         Elements{{"encryptionStatus", "Unknown"}, {"encryptionCipher", std::nullopt}},
         {"ERROR Unknown encryption status: 7"}},
        {"up, failed query", 32, answers(-1, 2, "x", false, std::nullopt),
         Elements{{"encryptionStatus", "Clear"}, {"encryptionCipher", std::nullopt}},
         {"INFO Failed to get connection encryption"}},
        {"down", 33, answers(0, 2, "TLS_AES_256_GCM_SHA384", true, "instance-9"),
         Elements{{"server", "host-a:8194"}, {"serverId", "instance-9"},
                  {"encryptionStatus", std::nullopt}, {"encryptionCipher", std::nullopt},
                  {"compressionStatus", std::nullopt}},
         {}},
    };

    testing_support::runInChild([&rows] {
        testing_support::LogCapture capture;
        Harness h;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.d_name);
            // The session stays the same while the answers change, so each event has to be built
            // from what the proxy says at that moment.
            h.d_proxy->d_platforms[0] = row.d_answers;
            capture.observer().clear();
            EXPECT_EQ(0, h.d_session->publishConnectionStatus(row.d_messageNumber,
                                                              ConnectionContext(0, 7)));
            const std::vector<Delivered> events = h.takeEvents();
            ASSERT_EQ(1u, events.size());
            EXPECT_EQ(2, events[0].d_eventType);
            EXPECT_EQ(row.d_messageNumber == 32 ? "SessionConnectionUp" : "SessionConnectionDown",
                      events[0].name());
            FieldImpl* const root = events[0].d_message->fieldImpl().get();
            for (const auto& [name, value] : row.d_elements) {
                // Compares optionals, so an element that is present but empty does not pass for an
                // absent one.
                EXPECT_EQ(value, textOf(root, name.c_str())) << name;
            }
            std::vector<std::string> others;
            for (const std::string& line : sessionLog(capture)) {
                // The publishing line appears for each row and contains the printed message. It is
                // left out here and counted on its own below, so d_lines need only list the extra
                // ones.
                if (line.rfind("DEBUG Publishing message: ", 0) != 0) {
                    others.push_back(line);
                }
            }
            EXPECT_EQ(row.d_lines, others);
            EXPECT_EQ(1u, linesStartingWith(capture, "DEBUG Publishing message: ").size());
        }

        // Only the two connection messages.
        for (const int number : {1, 31, 34}) {
            // The numbers next to 32 and 33, and 1, are refused with -1. The queue check that
            // follows shows that a refused call publishes nothing.
            EXPECT_EQ(-1, h.d_session->publishConnectionStatus(number, ConnectionContext(0, 7)));
        }
        EXPECT_THAT(h.takeEvents(), ::testing::IsEmpty());
    });
}

TEST(SessionImplStatus, SessionStartedListsOneAddressPerPlatformInTheProxysOrder)
{
    Harness h;
    // Platform 2 is added before platform 1 on purpose. The map still reports 0, 1, 2, so the
    // expected list follows the proxy's ids and not the order of these two lines.
    h.d_proxy->d_platforms[2].d_endpoint = "host-c:8196";
    h.d_proxy->d_platforms[1].d_endpoint = "host-b:8195";

    h.d_session->publishSessionStarted();
    const std::vector<Delivered> events = h.takeEvents();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(2, events[0].d_eventType);
    EXPECT_EQ("SessionStarted", events[0].name());
    EXPECT_THAT(initialEndpoints(events[0].d_message->fieldImpl().get()),
                ::testing::ElementsAre("host-a:8194", "host-b:8195", "host-c:8196"));
}

TEST(SessionImplStatus, SessionStartedOverATrimmedAdminSchemaIsStillPublished)
{
    // Built from pointer and length, and kept unchanged as the base that each row copies and
    // edits.
    const std::string full(g_adminServiceDefinitionText, g_adminServiceDefinitionLength);
    const std::string arrayElement =
        "<element name=\"initialEndpoints\" type=\"Endpoint\" minOccurs=\"0\" "
        "maxOccurs=\"unbounded\">";
    const std::string endpointType =
        "<sequenceType name=\"Endpoint\">\n            <description>A server</description>\n"
        "            <element name=\"address\"";
    // The fragments must match the schema text exactly, line breaks and indentation included. If
    // one is not found the test stops here with a clear failure, since replace() with npos would
    // throw std::out_of_range.
    ASSERT_NE(std::string::npos, full.find(arrayElement));
    ASSERT_NE(std::string::npos, full.find(endpointType));

    struct Row {
        const char* d_name;
        std::string d_from;
        std::string d_to;
        std::string d_warning;
        // The last row expects one item although two platforms exist: the item is added before its
        // address fails, and no second one follows.
        std::size_t d_numItems;
    };
    const std::vector<Row> rows = {
        {"no initialEndpoints", arrayElement,
         "<element name=\"firstEndpoints\" type=\"Endpoint\" minOccurs=\"0\" "
         "maxOccurs=\"unbounded\">",
         "WARN SessionStarted schema does not contain 'initialEndpoints' field", 0},
        {"initialEndpoints not an array", arrayElement,
         "<element name=\"initialEndpoints\" type=\"Endpoint\" minOccurs=\"0\" maxOccurs=\"1\">",
         "WARN Fail to append element to 'initialEndpoints' field", 0},
        {"Endpoint without address", endpointType,
         "<sequenceType name=\"Endpoint\">\n            <description>A server</description>\n"
         "            <element name=\"hostAndPort\"",
         "WARN Endpoint schema does not contain 'address' field", 1},
    };

    testing_support::runInChild([&] {
        testing_support::LogCapture capture;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.d_name);
            // A new copy for each row, so one row's edit does not carry over into the next schema.
            std::string text = full;
            text.replace(text.find(row.d_from), row.d_from.size(), row.d_to);
            Harness h(std::make_shared<AdminServiceHolder>(text, nullptr));
            // With two platforms, a single expected warning also shows that the session gives up
            // after the first failure and does not repeat the warning for each endpoint.
            h.d_proxy->d_platforms[1].d_endpoint = "host-b:8195";
            // Cleared after the harness is built, so that nothing logged while the schema was read
            // and the session created is counted as a warning of the publication.
            capture.observer().clear();

            h.d_session->publishSessionStarted();
            const std::vector<Delivered> events = h.takeEvents();
            ASSERT_EQ(1u, events.size());
            EXPECT_EQ("SessionStarted", events[0].name());
            EXPECT_EQ(std::vector<std::string>{row.d_warning},
                      linesStartingWith(capture, "WARN "));

            FieldImpl* array = nullptr;
            FieldImpl* const root = events[0].d_message->fieldImpl().get();
            // False when the element is absent, in which case `array` must not be dereferenced and
            // the number of items counts as 0.
            const bool present =
                root->findExistingElement(&array, Name("initialEndpoints")) == 0 && array;
            EXPECT_EQ(row.d_numItems, present ? array->numValues() : 0u);
        }
    });
}

TEST(SessionImplStatus, StartFailureIsTheFinalEventWithItsReason)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Harness h;
        h.d_session->reportStartFailure("IO_ERROR", "Failed to connect", -17);
        // Comes after the final event and must leave no trace in the queue. The size check below
        // would see two events if it were still delivered.
        h.d_session->publishConnectionStatus(32, ConnectionContext(0, 7));

        const std::vector<Delivered> events = h.takeEvents();
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(2, events[0].d_eventType);
        EXPECT_EQ("SessionStartupFailure", events[0].name());
        FieldImpl* reason = nullptr;
        ASSERT_EQ(0, events[0].d_message->fieldImpl()->findExistingElement(&reason,
                                                                          Name("reason")));
        ASSERT_NE(nullptr, reason);
        EXPECT_EQ("Session", textOf(reason, "source"));
        EXPECT_EQ("IO_ERROR", textOf(reason, "category"));
        // The error code is read as a signed number, so -17 has to come back with its sign.
        EXPECT_EQ(-17, int32Of(reason, "errorCode"));
        EXPECT_EQ("Failed to connect", textOf(reason, "description"));
        // No subcategory was given, and the element has to be absent, not present with an empty
        // text.
        EXPECT_EQ(std::nullopt, textOf(reason, "subcategory"));
        EXPECT_TRUE(events[0].d_message->requestId().empty());
        // The log line repeats the description. The category and the error code are checked only
        // in the event.
        EXPECT_THAT(sessionLog(capture),
                    ::testing::Contains("ERROR Failed to start session: Failed to connect"));
    });
}

}  // namespace qvlink::sessionImplStatusTest
