#ifndef TESTING_SESSIONFAKES_H
#define TESTING_SESSIONFAKES_H

// Recording stand-ins for the collaborators a `SessionImpl` is given by its
// injecting constructor, and a harness that builds a session over them:
//  - `CallJournal`: the calls the fakes saw, in order, from any thread;
//  - `ScriptedPlatformController`: a platform controller whose start is
//    refused, completed at once with a given code, or left pending until
//    the test completes it; its stop can give a pending start up with
//    -1000000, as the real controller does;
//  - `FixedProxyFactory`: hands out a given proxy (or a fresh stub) and
//    records what it was asked for;
//  - `FlushingPlatformProxy`: a proxy whose connections hold published
//    events for a given number of checks (or for ever), recording the
//    scheduler time of every check;
//  - recording subscription manager, service manager, request provider,
//    authorization manager and single-step authorizer that journal the
//    calls the session's start and stop make;
//  - `ScriptedServiceManager`: a service manager holding one service that
//    is open from the start or opens when the test says;
//  - `SessionHarness`: the session over these fakes, polling by default,
//    with its own timer scheduler unless one is given, and its C handle.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/standinsubscriptionmanager.h"
#include "foundation/threads/schedulerclock.h"
#include "foundation/time/timeinterval.h"
#include "include/qvlink/qvlink.h"
#include "src/auth/authoptionsimpl.h"
#include "src/common/correlationid.h"
#include "src/common/sharedhandle.h"
#include "src/common/userhandleimpl.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/apitimereventscheduler.h"
#include "src/events/eventhandlerimpl.h"
#include "src/events/eventimpl.h"
#include "src/platform/platformcontroller.h"
#include "src/platform/platformproxyimpl.h"
#include "src/services/serviceimpl.h"
#include "src/session/sessioneventmanager.h"
#include "src/session/sessionimpl.h"
#include "src/session/sessionparametersimpl.h"
#include "testing/stubplatformproxy.h"

namespace testing_support {

class CallJournal {
  public:
    void add(const std::string& call)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_calls.push_back(call);
        d_changed.notify_all();
    }

    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_calls;
    }

    // The calls so far, which are forgotten.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return std::exchange(d_calls, {});
    }

    // Waits, at most 10 s, until `count` calls are held.
    bool waitForCount(std::size_t count)
    {
        std::unique_lock<std::mutex> guard(d_mutex);
        return d_changed.wait_for(guard, std::chrono::seconds(10),
                                  [&] { return d_calls.size() >= count; });
    }

  private:
    mutable std::mutex d_mutex;
    std::condition_variable d_changed;
    std::vector<std::string> d_calls;
};

class ScriptedPlatformController : public qvlink::IPlatformController {
  public:
    enum class OnStart { e_PENDING, e_COMPLETE, e_REFUSE };

    // Without a journal the calls are not recorded.
    explicit ScriptedPlatformController(std::shared_ptr<CallJournal> journal = nullptr)
    : d_journal(std::move(journal))
    {
    }

    // What `start` does: leave the completion pending, complete at once
    // with `code`, or refuse with `code`.
    void script(OnStart onStart, int code = 0)
    {
        d_onStart = onStart;
        d_code = code;
    }

    // Whether `stop` gives a pending start up with -1000000 on the stopping
    // thread.
    void cancelOnStop(bool cancel) { d_cancelOnStop = cancel; }

    // Answers the point-of-presence queries with empty collections rather
    // than with none.
    void answerEmptyPointsOfPresence()
    {
        d_pointOfPresenceIdList = std::make_shared<qvlink::PointOfPresenceIdList>();
        d_pointOfPresenceIdMap = std::make_shared<qvlink::PointOfPresenceIdMap>();
    }

    int start(const SetupCallback& setupCallback) override
    {
        record("controller start");
        if (d_onStart == OnStart::e_REFUSE) {
            return d_code;
        }
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_pending = setupCallback;
        }
        if (d_onStart == OnStart::e_COMPLETE) {
            complete(d_code);
        }
        return 0;
    }

    int stop(bool asynchronous) override
    {
        record(std::string("controller stop ") + (asynchronous ? "async" : "sync"));
        if (d_cancelOnStop) {
            complete(k_START_CANCELLED);
        }
        return 0;
    }

    // Calls the pending completion with `code` for `context`; false when
    // none is pending.
    bool complete(int code,
                  const qvlink::ConnectionContext& context = qvlink::ConnectionContext(0, 1))
    {
        SetupCallback callback;
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            callback = std::exchange(d_pending, SetupCallback());
        }
        if (!callback) {
            return false;
        }
        callback(code, context);
        return true;
    }

    bool hasPending() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return static_cast<bool>(d_pending);
    }

    // Whether the session registered a connection status callback.
    bool hasStatusCallback() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return static_cast<bool>(d_statusCallback);
    }

    // Reports `status` through the status callback the session registered,
    // as the controller's own threads do; false when none was registered.
    bool reportStatus(ConnectionStatus status,
                      const qvlink::ConnectionContext& context = qvlink::ConnectionContext(0, 1))
    {
        ConnectionStatusCallback callback;
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            callback = d_statusCallback;
        }
        if (!callback) {
            return false;
        }
        callback(status, context);
        return true;
    }

    void setConnectionStatusCallback(const ConnectionStatusCallback& callback) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_statusCallback = callback;
    }
    void setPlatformAddress(int, const qvlink::ClusterEndpoint&) override {}
    void deactivatePlatform(const std::string&) override {}
    std::shared_ptr<qvlink::PointOfPresenceIdList> pointOfPresenceIdList() override
    {
        return d_pointOfPresenceIdList;
    }
    std::shared_ptr<qvlink::PointOfPresenceIdMap> pointOfPresenceIdMap() override
    {
        return d_pointOfPresenceIdMap;
    }
    void isolatedSuccess(const qvlink::ConnectionContext&) override {}
    void clusterSuccess(const qvlink::ConnectionContext&) override {}

  private:
    void record(const std::string& call)
    {
        if (d_journal) {
            d_journal->add(call);
        }
    }

    std::shared_ptr<CallJournal> d_journal;
    mutable std::mutex d_mutex;
    SetupCallback d_pending;
    ConnectionStatusCallback d_statusCallback;
    std::shared_ptr<qvlink::PointOfPresenceIdList> d_pointOfPresenceIdList;
    std::shared_ptr<qvlink::PointOfPresenceIdMap> d_pointOfPresenceIdMap;
    std::atomic<OnStart> d_onStart{OnStart::e_PENDING};
    std::atomic<int> d_code{0};
    std::atomic<bool> d_cancelOnStop{false};
};

// A scripted controller that journals into `journal` (when given), does
// `onStart` with code 0 on each start, and answers the point-of-presence
// queries with empty collections.
inline std::shared_ptr<ScriptedPlatformController>
makeScriptedPlatformController(std::shared_ptr<CallJournal> journal = nullptr,
                               ScriptedPlatformController::OnStart onStart =
                                   ScriptedPlatformController::OnStart::e_PENDING)
{
    auto controller = std::make_shared<ScriptedPlatformController>(std::move(journal));
    controller->script(onStart, 0);
    controller->answerEmptyPointsOfPresence();
    return controller;
}

class FlushingPlatformProxy : public StubPlatformProxy {
  public:
    // Published events wait for `checks` more checks; -1: for ever.
    void holdEventsFor(int checks) { d_heldChecks = checks; }

    // The clock whose time each check records (none: nothing recorded).
    void recordTimesOn(qvlink::foundation::ISchedulerClock* clock) { d_clock = clock; }

    bool hasPendingWrites() override
    {
        if (qvlink::foundation::ISchedulerClock* clock = d_clock.load()) {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_checkTimes.push_back(clock->now());
        }
        ++d_numChecks;
        int held = d_heldChecks.load();
        while (held > 0 && !d_heldChecks.compare_exchange_weak(held, held - 1)) {
        }
        return held != 0;
    }

    int numChecks() const { return d_numChecks.load(); }

    std::vector<qvlink::foundation::TimeInterval> checkTimes() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_checkTimes;
    }

  private:
    std::atomic<int> d_heldChecks{0};
    std::atomic<int> d_numChecks{0};
    std::atomic<qvlink::foundation::ISchedulerClock*> d_clock{nullptr};
    mutable std::mutex d_mutex;
    std::vector<qvlink::foundation::TimeInterval> d_checkTimes;
};

// Hands out the proxy it was given (without one: a fresh stub proxy per
// call) and records what the last call asked for.
class FixedProxyFactory : public qvlink::PlatformProxyFactory {
  public:
    FixedProxyFactory() = default;

    explicit FixedProxyFactory(std::shared_ptr<qvlink::PlatformProxy> proxy)
    : d_proxy(std::move(proxy))
    {
    }

    int create(std::shared_ptr<qvlink::PlatformProxy>* result,
               const qvlink::PlatformProxySettings& settings,
               const std::vector<qvlink::PlatformAddress>& addresses,
               const qvlink::PlatformConnection::MessageCallback& messageCallback,
               const std::shared_ptr<qvlink::foundation::BlobBufferFactory>& blobs,
               const std::shared_ptr<qvlink::ApiTimerEventScheduler>& scheduler,
               int sessionInstance, const qvlink::TlsOptionsImpl*,
               qvlink::foundation::Allocator*) override
    {
        ++d_calls;
        d_settings = settings;
        d_addresses = addresses;
        d_hasMessageCallback = static_cast<bool>(messageCallback);
        d_hasBlobs = blobs != nullptr;
        d_scheduler = scheduler;
        d_sessionInstance = sessionInstance;
        *result = d_proxy ? d_proxy : std::make_shared<StubPlatformProxy>();
        return 0;
    }

    int d_calls = 0;
    qvlink::PlatformProxySettings d_settings;
    std::vector<qvlink::PlatformAddress> d_addresses;
    bool d_hasMessageCallback = false;
    bool d_hasBlobs = false;
    std::shared_ptr<qvlink::ApiTimerEventScheduler> d_scheduler;
    int d_sessionInstance = 0;

  private:
    std::shared_ptr<qvlink::PlatformProxy> d_proxy;
};

class RecordingSubscriptionManager : public testing_support::StandInSubscriptionManager {
  public:
    explicit RecordingSubscriptionManager(std::shared_ptr<CallJournal> journal)
    : d_journal(std::move(journal))
    {
    }

    void stop() override { d_journal->add("subscription manager stop"); }

  private:
    std::shared_ptr<CallJournal> d_journal;
};

class RecordingServiceManager : public qvlink::ServiceManagerImpl {
  public:
    explicit RecordingServiceManager(std::shared_ptr<CallJournal> journal)
    : ServiceManagerImpl({}, {}, {}, {}, {}, {}, nullptr, 0, {}, nullptr)
    , d_journal(std::move(journal))
    {
    }

    void stop(bool async) override
    {
        d_journal->add(std::string("service manager stop ") + (async ? "async" : "sync"));
    }

  private:
    std::shared_ptr<CallJournal> d_journal;
};

// A service manager that holds one service, found by its name while it is
// open: from the start, or once the test ends the open it was asked for
// (`open` records the name and correlation id and keeps the completion).
class ScriptedServiceManager : public qvlink::ServiceManagerImpl {
  public:
    ScriptedServiceManager(std::shared_ptr<qvlink::ServiceImpl> service, bool open)
    : ServiceManagerImpl({}, {}, {}, {}, {}, {}, nullptr, 0, {}, nullptr)
    , d_service(std::move(service))
    , d_open(open)
    {
    }

    std::shared_ptr<qvlink::ServiceImpl> service(const std::string& name) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_open && d_service && name == d_service->name().string() ? d_service : nullptr;
    }

    int open(const std::string& name, const qvlink::CorrelationId& correlationId,
             const OpenCompletion& completion) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_opens.emplace_back(name, correlationId);
        d_completion = completion;
        return 0;
    }

    void setOpen(bool open)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_open = open;
    }

    // Ends the open asked for last with `code` (0: the service is open
    // from now on). Without an open waiting to end, the test fails and
    // nothing changes.
    void endOpen(int code)
    {
        OpenCompletion completion;
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            if (!d_completion) {
                ADD_FAILURE() << "endOpen(" << code << ") without an open waiting to end";
                return;
            }
            d_open = code == 0;
            completion = std::move(d_completion);
            d_completion = nullptr;
        }
        qvlink::FailureReason reason;
        reason.d_code = code;
        completion(reason);
    }

    // The opens asked for: (name, correlation id).
    std::vector<std::pair<std::string, qvlink::CorrelationId>> opens() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_opens;
    }

  private:
    mutable std::mutex d_mutex;
    std::shared_ptr<qvlink::ServiceImpl> d_service;
    bool d_open;
    std::vector<std::pair<std::string, qvlink::CorrelationId>> d_opens;
    OpenCompletion d_completion;
};

class RecordingRequestProvider : public qvlink::RequestProviderImpl {
  public:
    explicit RecordingRequestProvider(std::shared_ptr<CallJournal> journal)
    : RequestProviderImpl({}, {}, {}, 0)
    , d_journal(std::move(journal))
    {
    }

    void stop() override { d_journal->add("request provider stop"); }

  private:
    std::shared_ptr<CallJournal> d_journal;
};

// An authorization manager that does nothing: requests are accepted and
// never answered, cancels and updates are ignored, a connection that comes
// up is done with at once, and no correlation id names an identity. Fakes
// derive from it and override what they observe.
class NullAuthorizationManager : public qvlink::IAuthorizationManager {
  public:
    NullAuthorizationManager()
    : d_canceller(std::make_shared<qvlink::CancelFunction>(
          [](const std::vector<qvlink::CorrelationId>&) {}))
    {
    }

    int sendAuthorizationRequest(const std::shared_ptr<qvlink::RequestImpl>&,
                                 const std::shared_ptr<qvlink::UserHandleImpl>&,
                                 const qvlink::CorrelationId&, const OutcomeFunction&,
                                 const OutcomeFunction&,
                                 const std::shared_ptr<qvlink::EventQueueImpl>&) override
    {
        return 0;
    }
    void cancel(const qvlink::CorrelationId&) override {}
    void processAuthorizationUpdate(const qvlink::api::MessageProlog&, const qvlink::foundation::Blob&,
                                    const qvlink::ConnectionContext&) override
    {
    }
    void connectionUp(const qvlink::ConnectionContext&, const Continuation& onComplete) override
    {
        if (onComplete) {
            onComplete();
        }
    }
    void connectionDown(const qvlink::ConnectionContext&) override {}
    std::shared_ptr<qvlink::UserHandleImpl> identityFor(const qvlink::CorrelationId&) override
    {
        return {};
    }
    const qvlink::CancelCallback& canceller() const override { return d_canceller; }

  private:
    qvlink::CancelCallback d_canceller;
};

class RecordingAuthorizationManager : public NullAuthorizationManager {
  public:
    explicit RecordingAuthorizationManager(std::shared_ptr<CallJournal> journal)
    : d_journal(std::move(journal))
    {
    }

    void cancel(const qvlink::CorrelationId& correlationId) override
    {
        std::ostringstream call;
        call << "authorization cancel " << correlationId;
        d_journal->add(call.str());
    }

    // The identity `identityFor` finds under `correlationId` from now on.
    void addIdentity(const qvlink::CorrelationId& correlationId,
                     const std::shared_ptr<qvlink::UserHandleImpl>& identity)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_identities.emplace_back(correlationId, identity);
    }

    std::shared_ptr<qvlink::UserHandleImpl>
    identityFor(const qvlink::CorrelationId& correlationId) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        for (const auto& [id, identity] : d_identities) {
            if (id == correlationId) {
                return identity;
            }
        }
        return {};
    }

  private:
    std::shared_ptr<CallJournal> d_journal;
    std::mutex d_mutex;
    std::vector<std::pair<qvlink::CorrelationId, std::shared_ptr<qvlink::UserHandleImpl>>>
        d_identities;
};

// Records the authorizations asked for and holds their completions until
// the test completes them.
class HoldingAuthorizer : public qvlink::ISingleStepAuthorizer {
  public:
    explicit HoldingAuthorizer(std::shared_ptr<CallJournal> journal)
    : d_journal(std::move(journal))
    {
    }

    void authorize(const std::shared_ptr<qvlink::UserHandleImpl>& identity,
                   const qvlink::CorrelationId& correlationId, const qvlink::AuthOptionsImpl&,
                   const std::string&, const Completion& completion) override
    {
        std::ostringstream call;
        call << "authorize " << correlationId;
        d_journal->add(call.str());
        std::lock_guard<std::mutex> guard(d_mutex);
        d_held.push_back({identity, correlationId, completion});
    }

    // Completes the earliest authorization still held with `result` (0:
    // authorized); false when none is held.
    bool completeNext(int result)
    {
        Held next;
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            if (d_held.empty()) {
                return false;
            }
            next = std::move(d_held.front());
            d_held.erase(d_held.begin());
        }
        next.d_completion(result, next.d_correlationId, next.d_identity, std::nullopt);
        return true;
    }

  private:
    struct Held {
        std::shared_ptr<qvlink::UserHandleImpl> d_identity;
        qvlink::CorrelationId d_correlationId;
        Completion d_completion;
    };

    std::shared_ptr<CallJournal> d_journal;
    std::mutex d_mutex;
    std::vector<Held> d_held;
};

// An event as "<event type> <message type>" for each of its messages,
// joined by " | "; a message with a reason adds its members as
// " source=<text> category=<text> errorCode=<number> description=<text>"
// (the members present, in that order).
inline std::string describeEvent(const std::shared_ptr<qvlink::EventImpl>& event)
{
    std::ostringstream text;
    text << event->eventType();
    std::shared_ptr<qvlink::MessageIteratorImpl> messages = event->createMessageIterator();
    const char* separator = " ";
    while (std::shared_ptr<qvlink::MessageImpl> message = messages->next()) {
        text << separator << message->messageType().string();
        separator = " | ";
        qvlink::FieldImpl* root = message->fieldImpl().get();
        auto* reason = root ? static_cast<qvlink::FieldImpl*>(
                                  root->findElement(qvlink::Name("reason")))
                            : nullptr;
        if (!reason) {
            continue;
        }
        for (const char* name : {"source", "category", "errorCode", "description"}) {
            auto* member = static_cast<qvlink::FieldImpl*>(reason->findElement(qvlink::Name(name)));
            if (!member) {
                continue;
            }
            text << " " << name << "=";
            if (std::string(name) == "errorCode") {
                text << *member->int32ValueAt(0);
            }
            else {
                const qvlink::FieldImpl::String* value = member->stringValueAt(0);
                text << std::string(value->data(), value->size());
            }
        }
    }
    return text.str();
}

// The events a polling session has queued, taken off its queue.
inline std::vector<std::shared_ptr<qvlink::EventImpl>> takeQueuedEvents(qvlink::SessionImpl& session)
{
    std::vector<std::shared_ptr<qvlink::EventImpl>> events;
    std::shared_ptr<qvlink::EventImpl> event;
    while (session.eventManager().tryNextEvent(&event) == 0) {
        events.push_back(event);
    }
    return events;
}

struct SessionHarnessOptions {
    bool d_withHandler = false;
    bool d_sessionIdentity = false;  // APP mode under a session identity id
    float d_hiWaterMark = 0.75f;
    float d_loWaterMark = 0.5f;
    int d_flushTimeoutMs = 2000;
    std::uint64_t d_maxEventQueueSize = 10000;
    // Given: the session uses it and neither starts nor stops it.
    std::shared_ptr<qvlink::ApiTimerEventScheduler> d_timerScheduler;
    // Given: the session's subscription manager instead of a recording one.
    std::shared_ptr<qvlink::ISubscriptionManager> d_subscriptionManager;
    // Given: the session's request provider instead of a recording one.
    std::shared_ptr<qvlink::RequestProviderImpl> d_requestProvider;
    // Given: the session's request manager instead of one built over the
    // session's provider.
    std::shared_ptr<qvlink::RequestManager> d_requestManager;
    // Given: the session's admin service holder instead of its own.
    std::shared_ptr<qvlink::AdminServiceHolder> d_adminServiceHolder;
};

class SessionHarness {
  public:
    explicit SessionHarness(const SessionHarnessOptions& options = SessionHarnessOptions())
    : d_journal(std::make_shared<CallJournal>())
    , d_proxy(std::make_shared<FlushingPlatformProxy>())
    , d_factory(d_proxy)
    , d_controller(std::make_shared<ScriptedPlatformController>(d_journal))
    , d_authorizer(std::make_shared<HoldingAuthorizer>(d_journal))
    , d_authorizationManager(std::make_shared<RecordingAuthorizationManager>(d_journal))
    {
        qvlink::SessionParametersImpl parameters;
        parameters.setSlowConsumerWarningHiWaterMark(options.d_hiWaterMark);
        parameters.setSlowConsumerWarningLoWaterMark(options.d_loWaterMark);
        parameters.setFlushPublishedEventsTimeout(options.d_flushTimeoutMs);
        parameters.setMaxEventQueueSize(options.d_maxEventQueueSize);
        if (options.d_sessionIdentity) {
            qvlink::ApplicationImpl application;
            application.setName("app");
            qvlink::AuthOptionsImpl authOptions;
            authOptions.setAppMode(application);
            parameters.setSessionIdentityOptions(authOptions, qvlink::CorrelationId(77));
        }
        if (options.d_withHandler) {
            d_handler = std::make_shared<EventCollector>();
        }
        qvlink::PlatformProxyConfig config;
        config.d_factory_p = &d_factory;
        qvlink::SessionComponents components;
        components.d_timerScheduler = options.d_timerScheduler;
        components.d_adminServiceHolder = options.d_adminServiceHolder;
        components.d_sessionNumber = 1;
        std::shared_ptr<qvlink::ISubscriptionManager> subscriptionManager =
            options.d_subscriptionManager;
        if (!subscriptionManager) {
            subscriptionManager = std::make_shared<RecordingSubscriptionManager>(d_journal);
        }
        components.d_subscriptionManager = subscriptionManager;
        components.d_platformController = d_controller;
        components.d_serviceManager = std::make_shared<RecordingServiceManager>(d_journal);
        components.d_requestProvider = options.d_requestProvider
                                           ? options.d_requestProvider
                                           : std::make_shared<RecordingRequestProvider>(d_journal);
        components.d_requestManager = options.d_requestManager;
        components.d_authorizationManager = d_authorizationManager;
        components.d_singleStepAuthorizer = d_authorizer;
        d_session = std::make_shared<qvlink::SessionImpl>(parameters, d_handler, nullptr, config,
                                                          components);
    }

    qvlink::SessionImpl& session() { return *d_session; }

    // The session's handle of the C interface, without a reference.
    qvlink_Session* sessionHandle()
    {
        return qvlink::handleOf<qvlink_Session>(qvlink::SharedHandle::share(d_session, false));
    }

    // Starts the session with a controller whose connections come up at
    // once: start's result.
    int startConnected(bool async = true)
    {
        d_controller->script(ScriptedPlatformController::OnStart::e_COMPLETE, 0);
        return d_session->start(async);
    }
    ScriptedPlatformController& controller() { return *d_controller; }
    HoldingAuthorizer& authorizer() { return *d_authorizer; }
    RecordingAuthorizationManager& authorizationManager() { return *d_authorizationManager; }
    FlushingPlatformProxy& proxy() { return *d_proxy; }
    CallJournal& journal() { return *d_journal; }

    // The events a polling session has queued, described.
    std::vector<std::string> takeEvents()
    {
        std::vector<std::string> events;
        for (const std::shared_ptr<qvlink::EventImpl>& event : takeQueuedEvents(*d_session)) {
            events.push_back(describeEvent(event));
        }
        return events;
    }

    // The events a handler session has been handed, described.
    std::vector<std::string> handledEvents() const
    {
        return d_handler ? d_handler->events() : std::vector<std::string>();
    }

    // Destroys the session (a synchronous stop) before the fakes go.
    void destroySession() { d_session.reset(); }
    bool hasSession() const { return d_session != nullptr; }

  private:
    class EventCollector : public qvlink::EventHandlerImpl {
      public:
        void processEvent(const std::shared_ptr<qvlink::EventImpl>& event) override
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_events.push_back(describeEvent(event));
        }

        std::vector<std::string> events() const
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            return d_events;
        }

      private:
        mutable std::mutex d_mutex;
        std::vector<std::string> d_events;
    };

    std::shared_ptr<CallJournal> d_journal;
    std::shared_ptr<FlushingPlatformProxy> d_proxy;
    FixedProxyFactory d_factory;
    std::shared_ptr<ScriptedPlatformController> d_controller;
    std::shared_ptr<HoldingAuthorizer> d_authorizer;
    std::shared_ptr<RecordingAuthorizationManager> d_authorizationManager;
    std::shared_ptr<EventCollector> d_handler;
    std::shared_ptr<qvlink::SessionImpl> d_session;
};

}  // namespace testing_support

#endif
