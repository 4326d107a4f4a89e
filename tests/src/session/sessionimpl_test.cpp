// The session object's construction: the session numbers and numbered log
// categories, the platform proxy's connection settings and endpoints (the
// connect header, keep-alive times bounded by the dead-peer time-out, one
// host in KESK mode), the injected components, the service codes the
// service connection controller watches, the session identity's
// registration, and the destructor.
//
// Session numbers, the dead-peer time-out and the logger manager are
// process-wide, so every test builds its sessions in a fresh child process.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/standinsubscriptionmanager.h"
#include "foundation/logging/loggingutil.h"
#include "foundation/logging/severity.h"
#include "src/auth/authoptionsimpl.h"
#include "src/events/eventhandlerimpl.h"
#include "src/requests/sessionutil.h"
#include "src/services/adminserviceholder.h"
#include "src/session/sessionimpl.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventpublisher.h"
#include "src/session/sessioneventmanager.h"
#include "src/ticks/subscriptiondataeventimpl.h"
#include "src/ticks/subscriptiondatalosseventimpl.h"
#include "src/ticks/subscriptionregistrytickdeliveryinfo.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "testing/sessionfakes.h"

namespace qvlink::sessionImplTest {
namespace {

// Only the service codes are kept, the connection and service calls being ignored, so a test can
// read what the session asked to watch and in what order.
class RecordingController : public IServiceConnectionController {
  public:
    void connectionUp(const ConnectionContext&) override {}
    void connectionDown(const ConnectionContext&) override {}
    void addService(const std::shared_ptr<ServiceImpl>&) override {}
    void serviceUp(const ConnectionContext&, int) override {}
    void serviceDown(const ConnectionContext&, int) override {}
    void addServiceCodes(std::span<const std::uint32_t> serviceCodes) override
    {
        // Codes are appended, so several calls add up in call order: one call with three codes and
        // three calls with one code each leave the same vector.
        d_serviceCodes.insert(d_serviceCodes.end(), serviceCodes.begin(), serviceCodes.end());
    }

    std::vector<std::uint32_t> d_serviceCodes;
};

// Stands in for the factory that a session calls while it is constructed. It keeps the arguments
// and the controller of the latest create() call, so it should serve one session at a time; a
// second call would overwrite both.
class RecordingControllerFactory : public ServiceConnectionControllerFactory {
  public:
    RecordingControllerFactory()
    : ServiceConnectionControllerFactory(ProbeStrategyMaker())
    {
    }

    std::shared_ptr<IServiceConnectionController>
    create(const ServiceConnectionControllerArgs& args) override
    {
        d_args = args;
        // The controller is shared between the caller and this factory, which lets a test read the
        // recorded codes through d_controller after the session has taken its own reference.
        d_controller = std::make_shared<RecordingController>();
        return d_controller;
    }

    ServiceConnectionControllerArgs d_args;
    std::shared_ptr<RecordingController> d_controller;
};

// A handler that drops its events. Tests pass it only to construct a session that has a handler.
class SilentHandler : public EventHandlerImpl {
  public:
    void processEvent(const std::shared_ptr<EventImpl>&) override {}
};

// The braces are part of the category name: session 77 logs under "qvlink.session.{77}".
std::string numberedCategory(int sessionNumber)
{
    return std::string("qvlink.session.{") + std::to_string(sessionNumber) + "}";
}

// The messages of `category` logged at `severity`.
std::vector<std::string> messagesAt(const testing_support::LogRecordingObserver& observer,
                                    const std::string& category, int severity)
{
    std::vector<std::string> result;
    // Records keep their logged order, which callers rely on when they index the result. The
    // severity must match exactly; it is not a threshold, so a warning is not returned to a caller
    // asking for INFO.
    for (const auto& record : observer.recordsOf(category)) {
        if (record.d_severity == severity) {
            result.push_back(record.d_message);
        }
    }
    return result;
}

// Options with the given server hosts (port 8194 + position).
SessionParametersImpl optionsWithServers(const std::vector<std::string>& hosts)
{
    SessionParametersImpl options;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        // With {"alpha", "beta"} this sets alpha:8194 at index 0 and beta:8195 at index 1. EXPECT
        // is used because the fatal ASSERT macros need a function returning void.
        EXPECT_EQ(0, options.setServerAddress(hosts[i].c_str(), 8194 + static_cast<int>(i), i));
    }
    return options;
}

// The library's logging set up from the environment to pass every
// severity (a session sets it up on construction otherwise, at WARN).
void traceLogging()
{
    ::setenv("QVLINK_LOGLEVEL", "TRACE", 1);
    foundation::LoggingUtil::initializeFromEnvironment();
}

// Null removes the variable, which is a different input from "0", although the tests expect a
// receive time-out of 0 from both. Call this before constructing the session whose time-out is to
// be affected.
void setDeadPeerTimeout(const char* seconds)
{
    // Removing the variable matters even for default values, as the child process may have
    // inherited a setting from the environment the tests run in.
    if (seconds) {
        ::setenv("QVLINK_DEAD_PEER_TIMEOUT", seconds, 1);
    }
    else {
        ::unsetenv("QVLINK_DEAD_PEER_TIMEOUT");
    }
}

// An injecting construction over `factory` and `controllerFactory` with
// recording collaborators where the test reads them.
struct InjectedSession {
    // The two factories are handed over by raw pointer and stay owned here. Members are destroyed
    // in reverse order, so declaring them ahead of d_session keeps them alive until the session is
    // gone.
    testing_support::FixedProxyFactory d_proxyFactory;
    RecordingControllerFactory d_controllerFactory;
    // The journal is shared with the scripted platform controller and held here too, so the calls
    // made during the session's destruction can still be read afterwards.
    std::shared_ptr<testing_support::CallJournal> d_journal =
        std::make_shared<testing_support::CallJournal>();
    std::shared_ptr<testing_support::ScriptedPlatformController> d_platformController =
        testing_support::makeScriptedPlatformController(d_journal);
    std::shared_ptr<ApiTimerEventScheduler> d_scheduler =
        std::make_shared<ApiTimerEventScheduler>();
    std::shared_ptr<AdminServiceHolder> d_adminServiceHolder =
        std::make_shared<AdminServiceHolder>();
    std::shared_ptr<ISubscriptionManager> d_subscriptionManager =
        std::make_shared<testing_support::StandInSubscriptionManager>();
    std::shared_ptr<AuthorizationManager> d_authorizationManager;
    // Declared last, so it is destroyed first, while its collaborators still exist. A test can
    // also reset it alone to observe the destructor.
    std::unique_ptr<SessionImpl> d_session;

    InjectedSession(const SessionParametersImpl& options, int sessionNumber)
    {
        // Made in the constructor body because it needs the session number; the same number goes
        // into the components below, so both agree.
        d_authorizationManager = std::make_shared<AuthorizationManager>(
            AuthorizationManager::Collaborators(), nullptr, false, sessionNumber);
        PlatformProxyConfig config;
        // The address of a member is passed on, so this object has to stay in place while the
        // session may use the factory.
        config.d_factory_p = &d_proxyFactory;
        // Client type 9 and the PROVIDE text differ from the 11 and CONSUME that the other
        // constructor sends, so a test can tell that the given settings were passed through.
        config.d_settings.d_clientType = 9;
        config.d_settings.d_featureText = "FUNCTION: PROVIDE\r\n";
        SessionComponents components;
        components.d_timerScheduler = d_scheduler;
        components.d_adminServiceHolder = d_adminServiceHolder;
        components.d_subscriptionManager = d_subscriptionManager;
        components.d_platformController = d_platformController;
        components.d_serviceConnectionControllerFactory_p = &d_controllerFactory;
        components.d_authorizationManager = d_authorizationManager;
        components.d_sessionNumber = sessionNumber;
        // The struct keeps its own reference to each shared collaborator, which is what allows
        // tests to compare them by identity with what the session returns.
        d_session = std::make_unique<SessionImpl>(options, nullptr, nullptr, config, components);
    }
};

TEST(SessionImplTest, SessionsAreNumberedFromTheCounterAndLogUnderNumberedCategories)
{
    testing_support::runInChild([] {
        traceLogging();
        // Capturing has to begin before any session is built, because the records checked below
        // are written by the constructors.
        testing_support::CallbackLogCapture capture;
        setDeadPeerTimeout(nullptr);
        // Taking a number here also advances the counter, so the next session gets the following
        // one. If this returned 1, the first session would be 2, the injected one 77 and the
        // second one 3.
        const int before = SessionUtil::nextSessionNumber();

        testing_support::FixedProxyFactory factoryA;
        testing_support::FixedProxyFactory factoryB;
        SessionImpl first(SessionParametersImpl(), nullptr, nullptr, &factoryA);
        // The injecting constructor neither reads nor advances the counter.
        InjectedSession injected(SessionParametersImpl(), 77);
        // Built after the injected session on purpose: its number is before + 2 only if session 77
        // left the counter alone.
        SessionImpl second(SessionParametersImpl(), nullptr, nullptr, &factoryB);

        EXPECT_EQ(before + 1, first.sessionNumber());
        EXPECT_EQ(77, injected.d_session->sessionNumber());
        EXPECT_EQ(before + 2, second.sessionNumber());
        EXPECT_EQ(before + 1, factoryA.d_sessionInstance);
        EXPECT_EQ(before + 2, factoryB.d_sessionInstance);
        EXPECT_EQ(SessionImpl::CREATED, first.state());
        EXPECT_EQ(SessionImpl::CREATED, injected.d_session->state());

        // Each logs its user-agent text, then its options, under its own
        // numbered category.
        for (int number : {before + 1, 77, before + 2}) {
            const std::vector<std::string> infos =
                messagesAt(capture, numberedCategory(number),
                           foundation::Severity::e_INFO);
            // Exactly two INFO records are expected, and the fatal check protects the two index
            // accesses that follow.
            ASSERT_EQ(2u, infos.size()) << number;
            EXPECT_NE(std::string::npos, infos[0].find("C++")) << infos[0];
            // Searching backwards from position 0 can only match at the start, so this is a prefix
            // test.
            EXPECT_EQ(0u, infos[1].rfind("SessionParameters: ", 0)) << infos[1];
        }
    });
}

TEST(SessionImplTest, TheProxyReceivesTheConsumerSettingsAndOneEndpointPerServer)
{
    struct Row {
        bool keepAliveEnabled;
        const char* connectHeader;
    };
    // The header is compared as a whole, so line endings and the blank after a colon count.
    // Turning keep-alive off adds a DisableKeepAlive line.
    const Row rows[] = {
        {true, "FUNCTION: CONSUME\r\nQUENDO_SUPPORTED:1\r\n"},
        {false, "FUNCTION: CONSUME\r\nQUENDO_SUPPORTED: 1\r\nDisableKeepAlive: 1\r\n"},
    };
    for (const Row& row : rows) {
        // The row is captured by value, giving each child its own copy. One child per row also
        // keeps process-wide state from leaking between rows.
        testing_support::runInChild([row] {
            setDeadPeerTimeout(nullptr);
            SessionParametersImpl options = optionsWithServers({"alpha", "beta"});
            options.setKeepAliveEnabled(row.keepAliveEnabled);
            options.setMaxPendingRequests(37);
            testing_support::FixedProxyFactory factory;
            SessionImpl session(options, nullptr, nullptr, &factory);

            ASSERT_EQ(1, factory.d_calls);
            EXPECT_EQ(row.connectHeader, factory.d_settings.d_featureText);
            EXPECT_EQ(11, factory.d_settings.d_clientType);
            EXPECT_EQ(37, factory.d_settings.d_maxPendingRequests);
            EXPECT_EQ(0, factory.d_settings.d_clientMode);
            EXPECT_TRUE(factory.d_hasMessageCallback);
            EXPECT_TRUE(factory.d_hasBlobs);
            // The proxy has to run its timers on the session's own scheduler, not on a second one.
            EXPECT_EQ(session.timerScheduler(), factory.d_scheduler);

            ASSERT_EQ(2u, factory.d_addresses.size());
            const char* hosts[] = {"alpha", "beta"};
            for (std::size_t i = 0; i < 2; ++i) {
                const PlatformAddress& endpoint = factory.d_addresses[i];
                EXPECT_EQ(hosts[i], endpoint.d_host);
                EXPECT_EQ(8194 + static_cast<int>(i), endpoint.d_port);
                EXPECT_EQ(row.keepAliveEnabled, endpoint.d_keepAlive.d_enabled);
                EXPECT_EQ(0, endpoint.d_keepAlive.d_sendInterval);
                // Zero because the dead-peer time-out was unset above; with a value set, this
                // field carries it.
                EXPECT_EQ(0, endpoint.d_keepAlive.d_receiveTimeout);
                // The times are filled in even in the row where keep-alive is disabled; only
                // d_enabled and the header change.
                EXPECT_EQ(20000, endpoint.d_keepAlive.d_inactivityInterval);
                EXPECT_EQ(5000, endpoint.d_keepAlive.d_aliveResponseTimeout);
                EXPECT_EQ(1, endpoint.d_keepAlive.d_inactivityRetries);
            }
            // The session returns the controller through a more general type, so the cast is
            // needed to reach the configured platform count.
            auto* controller = dynamic_cast<PlatformController*>(session.platformController().get());
            ASSERT_NE(nullptr, controller);
            EXPECT_EQ(2, controller->numConfiguredPlatforms());
        });
    }
}

TEST(SessionImplTest, TheDeadPeerTimeoutBoundsTheKeepAliveTimes)
{
    struct Row {
        const char* deadPeerSeconds;  // null: unset
        int inactivityOption;         // 0: the default
        int responseOption;           // 0: the default
        int inactivity;
        int response;
        int deadPeer;
    };
    // For "2" the inactivity bound is 2 x 1000 = 2000, below the default 20000, and the response
    // bound is 2000 / 4 = 500. For "100" the bounds are 100000 and 25000, so both defaults stand.
    // For "3" the option 1000 is under 3000 and stays, while 900 is cut to 750. Zero sets no
    // bound.
    const Row rows[] = {
        {nullptr, 0, 0, 20000, 5000, 0},
        {"2", 0, 0, 2000, 500, 2},
        {"100", 0, 0, 20000, 5000, 100},
        // Options below the bound are kept; D x 1000 / 4 is integer division.
        {"3", 1000, 900, 1000, 750, 3},
        {"0", 1000, 900, 1000, 900, 0},
    };
    for (const Row& row : rows) {
        testing_support::runInChild([row] {
            setDeadPeerTimeout(row.deadPeerSeconds);
            SessionParametersImpl options;
            // Zero in a row means the setter is not called at all, so the option keeps its
            // built-in default.
            if (row.inactivityOption) {
                ASSERT_EQ(0, options.setDefaultKeepAliveInactivityTime(row.inactivityOption));
            }
            if (row.responseOption) {
                ASSERT_EQ(0, options.setDefaultKeepAliveResponseTimeout(row.responseOption));
            }
            testing_support::FixedProxyFactory factory;
            SessionImpl session(options, nullptr, nullptr, &factory);
            // No server address was set, yet one endpoint is expected: default options already
            // supply one.
            ASSERT_EQ(1u, factory.d_addresses.size());
            const KeepAliveSettings& keepAlive = factory.d_addresses[0].d_keepAlive;
            // Gives the row with a null value a readable name in failure messages.
            const char* label = row.deadPeerSeconds ? row.deadPeerSeconds : "unset";
            EXPECT_EQ(row.inactivity, keepAlive.d_inactivityInterval) << label;
            EXPECT_EQ(row.response, keepAlive.d_aliveResponseTimeout) << label;
            EXPECT_EQ(row.deadPeer, keepAlive.d_receiveTimeout) << label;
        });
    }
}

TEST(SessionImplTest, KeskModeConnectsToTheFirstHostOnly)
{
    struct Row {
        int clientMode;
        std::size_t endpoints;
        bool warned;
    };
    // Only client mode 1 is limited to a single endpoint and warns; modes 0 and 2 on either side
    // of it keep all three hosts.
    const Row rows[] = {{1, 1, true}, {0, 3, false}, {2, 3, false}};
    for (const Row& row : rows) {
        testing_support::runInChild([row] {
            traceLogging();
        testing_support::CallbackLogCapture capture;
            SessionParametersImpl options = optionsWithServers({"first", "second", "third"});
            options.setClientMode(row.clientMode);
            testing_support::FixedProxyFactory factory;
            SessionImpl session(options, nullptr, nullptr, &factory);

            ASSERT_EQ(row.endpoints, factory.d_addresses.size());
            EXPECT_EQ("first", factory.d_addresses[0].d_host);
            EXPECT_EQ(8194, factory.d_addresses[0].d_port);
            EXPECT_EQ(row.clientMode, factory.d_settings.d_clientMode);

            // The complete list of warnings is compared, so the rows without a warning also prove
            // that nothing else was logged at WARN.
            std::vector<std::string> warnings;
            if (row.warned) {
                warnings.push_back(
                    "Multiple hosts are not supported for KESK mode. Using host first");
            }
            EXPECT_EQ(warnings, messagesAt(capture,
                                           numberedCategory(session.sessionNumber()),
                                           foundation::Severity::e_WARN));

            // The controller is told of every configured address.
            auto* controller = dynamic_cast<PlatformController*>(session.platformController().get());
            ASSERT_NE(nullptr, controller);
            // This stays 3 even in mode 1, where the proxy received a single endpoint, so the two
            // counts must not be assumed equal.
            EXPECT_EQ(3, controller->numConfiguredPlatforms());
        });
    }
}

TEST(SessionImplTest, TheInjectingConstructorKeepsWhatItIsGiven)
{
    testing_support::runInChild([] {
        InjectedSession injected(SessionParametersImpl(), 5);
        SessionImpl& session = *injected.d_session;

        // The proxy is made with the provider's settings.
        EXPECT_EQ(9, injected.d_proxyFactory.d_settings.d_clientType);
        // The provider's text has to arrive unchanged, with none of the consumer header's lines
        // added.
        EXPECT_EQ("FUNCTION: PROVIDE\r\n", injected.d_proxyFactory.d_settings.d_featureText);
        EXPECT_EQ(5, injected.d_proxyFactory.d_sessionInstance);

        EXPECT_EQ(injected.d_platformController, session.platformController());
        EXPECT_EQ(injected.d_scheduler, session.timerScheduler());
        EXPECT_EQ(injected.d_subscriptionManager, session.subscriptionManager());
        EXPECT_EQ(injected.d_authorizationManager, session.authorizationManager());
        EXPECT_NE(nullptr, session.serviceManager());
        EXPECT_NE(nullptr, session.messageAllocator());

        // The session registered its connection status handler.
        EXPECT_TRUE(injected.d_platformController->hasStatusCallback());

        // The controller is made from the session's collaborators and then
        // watches service codes 90, 0 and 113, in that order.
        const ServiceConnectionControllerArgs& args = injected.d_controllerFactory.d_args;
        // The arguments were copied when the factory was called, so these comparisons show that
        // the session's collaborators already existed at that point.
        EXPECT_EQ(session.platformProxy(), args.d_platformProxy);
        EXPECT_EQ(injected.d_scheduler, args.d_timerScheduler);
        EXPECT_EQ(injected.d_subscriptionManager, args.d_subscriptionManager);
        EXPECT_EQ(session.serviceManager(), args.d_serviceManager);
        EXPECT_EQ(session.eventPublisher(), args.d_eventPublisher);
        EXPECT_EQ(nullptr, args.d_subscriptionFailover);
        EXPECT_EQ(5, args.d_sessionInstance);
        ASSERT_NE(nullptr, injected.d_controllerFactory.d_controller);
        // The vector comparison checks order and count as well as values, so a repeated or
        // additional code would fail.
        EXPECT_EQ((std::vector<std::uint32_t>{90, 0, 113}),
                  injected.d_controllerFactory.d_controller->d_serviceCodes);
    });
}

TEST(SessionImplTest, TheSessionIdentityIsRegisteredOnlyWhenItHasAMode)
{
    testing_support::runInChild([] {
        testing_support::FixedProxyFactory factory;
        SessionImpl withoutIdentity(SessionParametersImpl(), nullptr, nullptr, &factory);
        // Default options carry no identity, so construction must leave the registry empty. This
        // is the baseline for the count of 1 below.
        EXPECT_EQ(0u, withoutIdentity.correlationRegistry()->size());

        TokenImpl token;
        ASSERT_EQ(0, token.setValue("secret"));
        AuthOptionsImpl identityOptions;
        // Setting a token is what gives these identity options a mode; the session built from them
        // is expected to register id 42.
        ASSERT_EQ(0, identityOptions.setToken(token));
        SessionParametersImpl options;
        const CorrelationId cid(42);
        ASSERT_EQ(0, options.setSessionIdentityOptions(identityOptions, cid));

        SessionImpl withIdentity(options, nullptr, nullptr, &factory);
        EXPECT_EQ(1u, withIdentity.correlationRegistry()->size());
        // Cancelling the id cancels the session identity's authorization.
        CancelCallback callback;
        // Removal hands back the callback stored with the id. Comparing it with the authorization
        // manager's canceller shows who would be told about a cancellation.
        ASSERT_EQ(0, withIdentity.correlationRegistry()->remove(cid, &callback));
        EXPECT_EQ(withIdentity.authorizationManager()->canceller(), callback);
    });
}

TEST(SessionImplTest, DestroyingAnUnstartedSessionStopsItSynchronouslyWithoutWaiting)
{
    testing_support::runInChild([] {
        traceLogging();
        testing_support::CallbackLogCapture capture;

        // A handler session that never started: nothing is waited for.
        int number = 0;
        {
            // Declared before the session in the same scope, so the factory is destroyed after it.
            testing_support::FixedProxyFactory factory;
            SessionImpl session(SessionParametersImpl(), std::make_shared<SilentHandler>(),
                                nullptr, &factory);
            // Saved outside the scope because the log category is looked up once the session no
            // longer exists.
            number = session.sessionNumber();
            // Discards what construction logged, so the first record left belongs to the
            // destructor.
            capture.clear();
        }
        std::vector<std::string> messages;
        // Records of every severity are collected here, which is why the test turned on TRACE: the
        // first and last messages need not share a level.
        for (const auto& record : capture.recordsOf(numberedCategory(number))) {
            messages.push_back(record.d_message);
        }
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ("In destructor", messages.front());
        EXPECT_EQ("Stop for synchronous session has completed", messages.back());

        // The stop is synchronous: the platform controller is told so.
        InjectedSession injected(SessionParametersImpl(), 12);
        capture.clear();
        // Destroys the session alone; the journal and the platform controller live on in the
        // struct.
        injected.d_session.reset();
        // The whole journal is compared, so construction must have added no entry and the
        // destructor exactly one.
        EXPECT_EQ(std::vector<std::string>{"controller stop sync"}, injected.d_journal->calls());
        const std::vector<std::string> infos =
            messagesAt(capture, numberedCategory(12), foundation::Severity::e_INFO);
        ASSERT_FALSE(infos.empty());
        EXPECT_EQ("In destructor", infos.front());
    });
}

TEST(SessionImplTest, TheDefaultProxyFactoryServesTheConsumerConstructor)
{
    testing_support::runInChild([] {
        SessionParametersImpl options = optionsWithServers({"127.0.0.1"});
        // With the factory argument left out, the session makes a real proxy. It is never started,
        // so the test checks only the configured platform and the CREATED state.
        SessionImpl session(options, nullptr, nullptr);
        ASSERT_NE(nullptr, session.platformProxy());
        EXPECT_EQ(1, session.platformProxy()->numPlatforms());
        EXPECT_EQ(SessionImpl::CREATED, session.state());
    });
}

// Subscription data of `events` events of stream 7 received on
// connection [1/1].
std::shared_ptr<EventImpl> streamData(
    int events, std::shared_ptr<const SubscriptionRegistryTickDeliveryInfo> registry)
{
    // The last of the eight leading bytes carries the event count, so `events` must not exceed
    // 255. Each event adds 16 bytes: three events make 8 + 3 x 16 = 56.
    std::vector<unsigned char> bytes{0, 0, 0, 0, 0, 0, 0, static_cast<unsigned char>(events)};
    for (int i = 0; i < events; ++i) {
        const unsigned char event[16] = {0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 4, 0, 1};
        bytes.insert(bytes.end(), event, event + sizeof event);
    }
    // The array deleter is required, since memory from new[] must not be released with plain
    // delete.
    std::shared_ptr<char> buffer(new char[bytes.size()], std::default_delete<char[]>());
    std::copy(bytes.begin(), bytes.end(), buffer.get());
    foundation::Blob payload;
    payload.appendDataBuffer(foundation::BlobBuffer(buffer, int(bytes.size())));
    return std::make_shared<SubscriptionDataEventImpl>(
        payload, ConnectionContext(1, 1), std::move(registry),
        SubscriptionDataEventImpl::RefreshFunction(), false, std::nullopt, false);
}

class OneStreamRegistry : public SubscriptionRegistryTickDeliveryInfo {
  public:
    OneStreamRegistry()
    {
        // The key must name the same stream and connection as streamData(), or the dropped events
        // could not be matched to this receiver. Id 11 is what the loss message is later checked
        // for.
        d_map[SubscriptionRegistryStreamId(7, ConnectionContext(1, 1))].d_receivers.push_back(
            std::make_shared<TickDeliveryInfo>(CorrelationId(11), nullptr));
    }
};

TEST(SessionImplTest, AFullQueueCountsDroppedSubscriptionDataIntoADataLossEvent)
{
    testing_support::SessionHarnessOptions options;
    // A small limit, so that a few publishes without any reader fill the queue.
    options.d_maxEventQueueSize = 4;
    testing_support::SessionHarness harness(options);
    SessionEventManager& manager = harness.session().eventManager();
    const std::shared_ptr<EventPublisher> data = manager.subscriptionDataPublisher();
    const auto registry = std::make_shared<OneStreamRegistry>();

    int dropped = 0;
    // Nothing is read from the queue meanwhile, so it fills up and publish() starts returning -1.
    // The loop ends at the second refusal; the limit of 20 stops it if refusals never come.
    for (int i = 0; i < 20 && dropped < 2; ++i) {
        if (data->publish(streamData(3, registry)) == -1) {
            ++dropped;
        }
    }
    ASSERT_EQ(2, dropped);

    std::vector<std::shared_ptr<MessageImpl>> lossMessages;
    std::shared_ptr<EventImpl> event;
    // Drains the queue until tryNextEvent() reports no event. The limits here and on the message
    // loop keep a faulty queue or iterator from hanging the test.
    for (int i = 0; i < 30 && manager.tryNextEvent(&event) == 0; ++i) {
        // The queue also holds the subscription data that was accepted; those events are skipped.
        if (dynamic_cast<SubscriptionDataLossEventImpl*>(event.get())) {
            EXPECT_EQ(EventImpl::ADMIN, event->eventType());
            const std::shared_ptr<MessageIteratorImpl> iterator = event->createMessageIterator();
            for (int j = 0; j < 10; ++j) {
                std::shared_ptr<MessageImpl> message = iterator->next();
                if (!message) {
                    break;
                }
                lossMessages.push_back(std::move(message));
            }
        }
    }
    // Both drops in one loss event: 6 events of stream 7 for its one
    // subscription.
    ASSERT_EQ(1u, lossMessages.size());
    EXPECT_EQ(11u, lossMessages[0]->correlationId().asInteger());
    FieldImpl* count = nullptr;
    std::int32_t value = 0;
    ASSERT_EQ(0, lossMessages[0]->fieldImpl()->findExistingElement(
                     &count, Name("numMessagesDropped")));
    ASSERT_TRUE(count);
    EXPECT_EQ(0, count->getValueAsInt32(&value, 0));
    // Two refused publishes of three events each give 2 x 3 = 6. The count is of events, not of
    // refused publishes, which would give 2.
    EXPECT_EQ(6, value);
}

}  // namespace
}  // namespace qvlink::sessionImplTest
