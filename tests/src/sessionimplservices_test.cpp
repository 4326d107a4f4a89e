// The session's service opening and the connection and start status events
// it builds, over a session whose platform proxy, platform controller and
// service manager are recording fakes.

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/severity.h"
#include "src/qvlink_adminserviceholder.h"
#include "src/qvlink_errorutil.h"
#include "src/qvlink_eventimpl.h"
#include "src/qvlink_fieldimpl.h"
#include "src/qvlink_messageimpl.h"
#include "src/qvlink_name.h"
#include "src/qvlink_schemafielddefimpl.h"
#include "src/qvlink_sessioneventmanager.h"
#include "src/qvlink_sessionimpl.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "testing/stubplatformproxy.h"
#include "testing/threadfixtures.h"

namespace qvlink::sessionImplServicesTest {
namespace {

// The category text carries the session number, so the two constants change together. If only one
// changed, the captured lines would be looked up under a category this session does not use, and
// the log comparisons would find nothing.
constexpr int k_SESSION_NUMBER = 4107;
const char* const k_LOG_CATEGORY = "qvlink.session.{4107}";

// A platform proxy that answers the status events' queries from its
// fields: per platform an address, optionally a CLUSTER_INSTANCE_ID, a TLS
// status (or a failing query) and whether it is compressed.
class FakeProxy : public testing_support::StubPlatformProxy {
  public:
    // The tests fill this by position, as in {"hostA:8194", std::nullopt, 0, tls(0, ""), false},
    // so the order of the fields matters. An empty `d_serverId` makes the property query fail, and
    // a nonzero `d_tlsResult` makes the TLS query fail with that code.
    struct Platform {
        std::string d_address;
        std::optional<std::string> d_serverId;
        int d_tlsResult = 0;  // the TLS query's result
        TlsStatus d_tls;
        bool d_compressed = false;
    };

    std::string endpointDescription(const ConnectionContext& context) override
    {
        return platform(context).d_address;
    }

    int getProperty(std::string* value, const std::string& name,
                    const ConnectionContext& context) override
    {
        const Platform& entry = platform(context);
        // A platform without a server id answers like an unknown property: the result is 1 and
        // `*value` stays untouched. The session has to read that as "no serverId element", not as
        // an empty one.
        if (name != "CLUSTER_INSTANCE_ID" || !entry.d_serverId) {
            return 1;
        }
        *value = *entry.d_serverId;
        return 0;
    }

    int getTlsStatus(TlsStatus* status, const ConnectionContext& context) override
    {
        // `platform` returns a copy, and binding it to a const reference keeps that copy alive
        // until the end of the method. The mutex is already released by then.
        const Platform& entry = platform(context);
        // On a failing query `*status` is left as the caller had it. The row with result -1 stores
        // state 2 and a cipher here, and neither reaches the session, which is why it can expect
        // "Clear".
        if (entry.d_tlsResult == 0) {
            *status = entry.d_tls;
        }
        return entry.d_tlsResult;
    }

    bool isCompressed(const ConnectionContext& context) override
    {
        return platform(context).d_compressed;
    }

    std::vector<int> platformIds(std::vector<int>* out) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        std::vector<int> ids;
        // The map is walked in ascending key order, so the ids come out sorted however they were
        // set. Platforms 0, 1 and 4 give {0, 1, 4}, and the expected order of the
        // "initialEndpoints" addresses rests on this.
        for (const auto& entry : d_platforms) {
            ids.push_back(entry.first);
        }
        if (out) {
            *out = ids;
        }
        return ids;
    }

    // Each platform's current connection is number 3.
    ConnectionContext connectionContext(int platformId) override
    {
        // The number must equal the one `platform` checks for, and the contexts the tests build by
        // hand use it too. With another number here, queries made with this context would be
        // reported as stale.
        return ConnectionContext(platformId, 3);
    }

    void setPlatform(int platformId, const Platform& entry)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_platforms[platformId] = entry;
    }

  private:
    // Returns a copy so that callers read it without the lock. An id that was not set gets a
    // default entry through `operator[]`, with an empty address, and `platformIds` lists it from
    // then on, so a test sets its platforms before it publishes.
    Platform platform(const ConnectionContext& context)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        // A non-fatal check, because the fatal kind needs a function that returns void. A stale
        // context therefore fails the test, but the query is still answered.
        EXPECT_EQ(3, context.number()) << "a query for a stale context";
        return d_platforms[context.platformId()];
    }

    std::mutex d_mutex;
    std::map<int, Platform> d_platforms;
};

// Hands the same proxy to each `create` call and ignores the settings. This way the test holds the
// very object the session queries and can change the platforms' answers after the session was
// built.
class FakeProxyFactory : public PlatformProxyFactory {
  public:
    explicit FakeProxyFactory(std::shared_ptr<FakeProxy> proxy) : d_proxy(std::move(proxy)) {}

    int create(std::shared_ptr<PlatformProxy>* result, const PlatformProxySettings&,
               const std::vector<PlatformAddress>&, const PlatformConnection::MessageCallback&,
               const std::shared_ptr<foundation::BlobBufferFactory>&,
               const std::shared_ptr<ApiTimerEventScheduler>&, int, const TlsOptionsImpl*,
               foundation::Allocator*) override
    {
        *result = d_proxy;
        return 0;
    }

  private:
    std::shared_ptr<FakeProxy> d_proxy;
};

// A platform controller that keeps the start's completion for the test to
// call.
class FakeController : public IPlatformController {
  public:
    // Reports success without calling the callback, which leaves the session in STARTING until the
    // test calls `completeStart`. A second start would replace the callback kept from the first.
    int start(const SetupCallback& setupCallback) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_setup = setupCallback;
        return 0;
    }
    int stop(bool) override { return 0; }
    void setConnectionStatusCallback(const ConnectionStatusCallback&) override {}
    void setPlatformAddress(int, const ClusterEndpoint&) override {}
    void deactivatePlatform(const std::string&) override {}
    std::shared_ptr<PointOfPresenceIdList> pointOfPresenceIdList() override { return d_list; }
    std::shared_ptr<PointOfPresenceIdMap> pointOfPresenceIdMap() override { return d_map; }
    void isolatedSuccess(const ConnectionContext&) override {}
    void clusterSuccess(const ConnectionContext&) override {}

    // Completes the start with `code`; false when no start was made.
    bool completeStart(int code)
    {
        SetupCallback setup;
        {
            // The callback is copied under the lock and called after it is released. It runs
            // session code, and if that called `start` on this controller while the mutex was
            // held, the thread would lock a non-recursive mutex twice.
            std::lock_guard<std::mutex> guard(d_mutex);
            setup = d_setup;
        }
        if (!setup) {
            return false;
        }
        setup(code, ConnectionContext(0, 3));
        return true;
    }

  private:
    std::mutex d_mutex;
    SetupCallback d_setup;
    // Empty lists rather than null pointers, so the session gets real objects from both getters.
    std::shared_ptr<PointOfPresenceIdList> d_list = std::make_shared<PointOfPresenceIdList>();
    std::shared_ptr<PointOfPresenceIdMap> d_map = std::make_shared<PointOfPresenceIdMap>();
};

// A service manager that records the opens and their completions, and
// the ids its cancel callback receives. An open completes at once with
// `d_inlineOutcome` when that is set (before returning `d_openResult`);
// otherwise the test completes it.
class RecordingServiceManager : public ServiceManagerImpl {
  public:
    struct Open {
        std::string d_name;
        CorrelationId d_id;
        OpenCompletion d_completion;
    };

    // The cancel callback captures `this`, so it must not be called once this manager is
    // destroyed. It appends under the mutex, and `cancelled` shows the ids in the order they
    // arrived.
    RecordingServiceManager()
    : ServiceManagerImpl(nullptr, nullptr, nullptr, ServiceNotification(), nullptr,
                         ServiceCallback(), nullptr, k_SESSION_NUMBER, nullptr, nullptr)
    , d_cancel(std::make_shared<CancelFunction>([this](const std::vector<CorrelationId>& ids) {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_cancelled.insert(d_cancelled.end(), ids.begin(), ids.end());
    }))
    {
    }

    int open(const std::string& name, const CorrelationId& correlationId,
             const OpenCompletion& completion) override
    {
        {
            // The open is recorded before it is completed, and the lock ends with this block. The
            // completion may then look at `opens` or make another open without deadlock, and a
            // thread that polls `opens` sees the entry while the opener is still waiting.
            std::lock_guard<std::mutex> guard(d_mutex);
            d_opens.push_back(Open{name, correlationId, completion});
        }
        if (d_inlineOutcome) {
            // Runs on the opening thread, before the caller has the return value. The outcome and
            // the result are read without the lock, so a test sets both before it makes the open.
            completion(*d_inlineOutcome);
        }
        return d_openResult;
    }

    const CancelCallback& cancelCallback() const override { return d_cancel; }

    std::vector<Open> opens()
    {
        // The copy lets a test call a recorded `d_completion` without holding the mutex. In
        // `opens().back().d_completion(...)` the temporary vector lives until the whole expression
        // ends, so the call is valid.
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_opens;
    }

    std::vector<CorrelationId> cancelled()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_cancelled;
    }

    std::optional<FailureReason> d_inlineOutcome;
    int d_openResult = 0;

  private:
    std::mutex d_mutex;
    std::vector<Open> d_opens;
    std::vector<CorrelationId> d_cancelled;
    CancelCallback d_cancel;
};

// Builds the argument of an open's completion. Code 0 stands for a successful open, whatever the
// description, so the same helper serves both the opened and the failed rows.
FailureReason failure(int code, const char* description)
{
    FailureReason reason;
    reason.d_code = code;
    reason.d_description = description;
    reason.d_source = "ServiceManager";
    reason.d_category = "IO_ERROR";
    return reason;
}

// A polling session over the fakes (admin service from `adminServiceHolder`
// when given).
class ServicesSession {
  public:
    explicit ServicesSession(const std::shared_ptr<AdminServiceHolder>& adminServiceHolder = {})
    {
        PlatformProxyConfig config;
        // The session's configuration holds a raw pointer to this fixture's member, so the factory
        // has to outlive the session. The order of the members below sees to that.
        config.d_factory_p = &d_factory;
        SessionComponents components;
        components.d_sessionNumber = k_SESSION_NUMBER;
        components.d_adminServiceHolder = adminServiceHolder;
        d_session = std::make_unique<SessionImpl>(
            SessionParametersImpl(), nullptr, nullptr, config, SessionImpl::ServiceCallback(),
            nullptr, components, nullptr, nullptr, d_controller, d_serviceManager, nullptr,
            nullptr, nullptr, nullptr, nullptr);
    }

    // Starts the session (the controller completes with 0) and drops the
    // events published so far.
    void start()
    {
        // With `true` the call returns while the controller still holds the callback, so the same
        // thread can complete the start on the next line. A failed ASSERT here leaves only this
        // method, and the calling test goes on.
        ASSERT_EQ(0, d_session->start(true));
        ASSERT_TRUE(d_controller->completeStart(0));
        ASSERT_EQ(SessionImpl::STARTED, d_session->state());
        // Removes the events of the start itself, so that a later `takeEvents` returns only what
        // the test caused.
        takeEvents();
    }

    std::vector<std::shared_ptr<EventImpl>> takeEvents()
    {
        std::vector<std::shared_ptr<EventImpl>> events;
        std::shared_ptr<EventImpl> event;
        // Polls without waiting and stops at the first nonzero result. The events are returned in
        // the order the queue gave them, and the queue is left empty.
        while (d_session->eventManager().tryNextEvent(&event) == 0) {
            events.push_back(event);
        }
        return events;
    }

    // Members are built from top to bottom, so the proxy exists before the factory copies its
    // pointer. They are destroyed in reverse, so the session goes first, while the factory, the
    // controller and the service manager still exist.
    std::shared_ptr<FakeProxy> d_proxy = std::make_shared<FakeProxy>();
    FakeProxyFactory d_factory{d_proxy};
    std::shared_ptr<FakeController> d_controller = std::make_shared<FakeController>();
    std::shared_ptr<RecordingServiceManager> d_serviceManager =
        std::make_shared<RecordingServiceManager>();
    std::unique_ptr<SessionImpl> d_session;
};

// The one message of `event`.
std::shared_ptr<MessageImpl> onlyMessage(const std::shared_ptr<EventImpl>& event)
{
    const std::shared_ptr<MessageIteratorImpl> iterator = event->createMessageIterator();
    std::shared_ptr<MessageImpl> message = iterator->next();
    // Both checks are non-fatal. An event without a message fails the test here and still returns
    // null, which the callers then dereference.
    EXPECT_TRUE(message);
    EXPECT_FALSE(iterator->next());
    return message;
}

// The present text elements of `element` as "name=value", sorted by name.
std::map<std::string, std::string> textElements(FieldImpl* element)
{
    std::map<std::string, std::string> result;
    // A null element gives an empty map. Children that cannot be fetched or have no text value are
    // skipped, so comparing the whole map catches an extra text element as well as a missing one.
    for (std::uint32_t i = 0; element && i < element->numElements(); ++i) {
        IElement* child = nullptr;
        if (element->getElementAt(&child, i) != 0) {
            continue;
        }
        const char* text = nullptr;
        std::size_t length = 0;
        if (child->getValueAsString(&text, &length, 0) == 0) {
            result[child->definition()->name().string()] = std::string(text, length);
        }
    }
    return result;
}

// The "address" of each element of "initialEndpoints".
std::vector<std::string> initialEndpoints(const MessageImpl& message)
{
    std::vector<std::string> addresses;
    IElement* const array = message.fieldImpl()->findElement(Name("initialEndpoints"));
    // If the array was not found the loop does not run and the result is empty, which is what the
    // row with the renamed "initialEndpoints" expects.
    for (std::uint32_t i = 0; array && i < array->numValues(); ++i) {
        IElement* endpoint = nullptr;
        EXPECT_EQ(0, array->getValueAsElement(&endpoint, i));
        const std::map<std::string, std::string> fields =
            textElements(static_cast<FieldImpl*>(endpoint));
        addresses.push_back(fields.count("address") ? fields.at("address") : "<none>");
    }
    return addresses;
}

std::string lastErrorText()
{
    return ErrorUtil::errorInfo()->text;
}

TEST(SessionImplServicesTest, OpensBeforeTheSessionStartedAreRefusedWithoutTheServiceManager)
{
    ServicesSession fixture;
    // CREATED, then STARTING (an asynchronous start whose completion is
    // still to come).
    for (const bool starting : {false, true}) {
        SCOPED_TRACE(starting);
        if (starting) {
            ASSERT_EQ(0, fixture.d_session->start(true));
            ASSERT_EQ(SessionImpl::STARTING, fixture.d_session->state());
        }
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE, fixture.d_session->openService("//svc/ref"));
        EXPECT_EQ("Session Not Started", lastErrorText());
        // Clears the text left by the synchronous call. Without this the next check could pass on
        // the old error even if the asynchronous call set none.
        ErrorUtil::setError(0, "");
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE,
                  fixture.d_session->openServiceAsync("//svc/ref", CorrelationId(5)));
        EXPECT_EQ("Session Not Started", lastErrorText());
        EXPECT_TRUE(fixture.d_serviceManager->opens().empty());
        // The refused open must not leave its id behind. The second pass uses id 5 again and
        // expects the state error, not a duplicate id.
        EXPECT_EQ(0u, fixture.d_session->correlationRegistry()->size());
    }
}

TEST(SessionImplServicesTest, SynchronousOpenReturnsTheOutcomeCodeAndKeepsTheLastError)
{
    struct Row {
        const char* d_label;
        bool d_inline;  // completed inside the open call, before the wait
        int d_code;
    };
    const Row rows[] = {
        {"opened at once", true, 0},
        {"failed at once", true, QVLINK_ERROR_SERVICE_NOT_FOUND},
        {"opened later on another thread", false, 0},
        {"failed later on another thread", false, QVLINK_ERROR_CONNECT_FAILED},
    };
    ServicesSession fixture;
    fixture.start();
    // Counts the opens of the earlier rows. The completing thread captures it by value: in the
    // third row it is 2, so the thread waits until 3 opens are recorded and then completes the
    // last one.
    std::size_t opens = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_label);
        // Plants an error that must survive the call. Even in the failing rows the outcome is
        // expected only in the return code, and the last error has to stay as it was.
        ErrorUtil::setError(QVLINK_ERROR_ITEM_NOT_FOUND, "held before the open");
        std::unique_ptr<testing_support::TestThread> completer;
        if (row.d_inline) {
            // The completion runs before the session begins to wait. A wait that noticed only
            // later completions would hang in these rows.
            fixture.d_serviceManager->d_inlineOutcome = failure(row.d_code, "inline outcome");
        }
        else {
            fixture.d_serviceManager->d_inlineOutcome.reset();
            completer = std::make_unique<testing_support::TestThread>([&fixture, &row, opens] {
                ASSERT_TRUE(testing_support::eventually(
                    [&] { return fixture.d_serviceManager->opens().size() == opens + 1; }));
                // Give the opening thread time to reach its wait.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                fixture.d_serviceManager->opens().back().d_completion(
                    failure(row.d_code, "later outcome"));
            });
        }
        EXPECT_EQ(row.d_code, fixture.d_session->openService("//svc/ref"));
        EXPECT_EQ(QVLINK_ERROR_ITEM_NOT_FOUND, ErrorUtil::errorInfo()->code);
        EXPECT_EQ("held before the open", lastErrorText());
        completer.reset();

        const std::vector<RecordingServiceManager::Open> made = fixture.d_serviceManager->opens();
        ASSERT_EQ(++opens, made.size());
        EXPECT_EQ("//svc/ref", made.back().d_name);
        // A fresh autogenerated id, never registered (so not cancellable).
        EXPECT_EQ(CorrelationId::e_AUTOGEN, made.back().d_id.valueType());
        // `opens` was just incremented, so `opens - 2` is the index of the previous row's open. In
        // the second row made[0] is compared with made[1]; the first row has nothing to compare
        // with.
        if (opens > 1) {
            EXPECT_NE(made[opens - 2].d_id, made.back().d_id);
        }
        EXPECT_EQ(0u, fixture.d_session->correlationRegistry()->size());
    }
}

TEST(SessionImplServicesTest, AsynchronousOpenRefusesAnIdInUseUntilItsOpenCompletes)
{
    testing_support::runInChild([] {
        // Declared before the fixture, so it is destroyed after it and the capture covers the
        // session's whole life.
        testing_support::LogCapture capture;
        ServicesSession fixture;
        fixture.start();
        const CorrelationId five(5);
        ASSERT_EQ(0, fixture.d_session->openServiceAsync("//svc/first", five));
        ASSERT_EQ(1u, fixture.d_serviceManager->opens().size());
        EXPECT_EQ(five, fixture.d_serviceManager->opens()[0].d_id);

        EXPECT_EQ(QVLINK_ERROR_DUPLICATE_CORRELATIONID,
                  fixture.d_session->openServiceAsync("//svc/second", five));
        EXPECT_EQ("Duplicate correlation id: [ valueType=INT classId=0 value=5 ]",
                  lastErrorText());
        EXPECT_EQ(1u, fixture.d_serviceManager->opens().size());
        EXPECT_EQ(
            (std::vector<std::string>{
                "Duplicate correlation id { CorrelationId=[ valueType=INT classId=0 value=5 ] } "}),
            capture.observer().find(k_LOG_CATEGORY, foundation::Severity::e_WARN, "Duplicate"));

        // The id belongs to the service manager while the open runs: the
        // session's cancel reaches its cancel callback.
        ASSERT_EQ(0, fixture.d_session->cancel(five));
        EXPECT_EQ((std::vector<CorrelationId>{five}), fixture.d_serviceManager->cancelled());
        // Accepted although the first open's completion has not run, so the cancel alone freed the
        // id. The manager now holds two opens, and `back()` below is this one.
        ASSERT_EQ(0, fixture.d_session->openServiceAsync("//svc/first", five));

        // The completion frees the id, whatever the outcome.
        fixture.d_serviceManager->opens().back().d_completion(
            failure(QVLINK_ERROR_SERVICE_NOT_FOUND, "not there"));
        EXPECT_EQ(0u, fixture.d_session->correlationRegistry()->size());
        EXPECT_EQ(0, fixture.d_session->openServiceAsync("//svc/third", five));
        // The three are the first open, its repeat after the cancel and "//svc/third". The refused
        // "//svc/second" did not reach the manager.
        EXPECT_EQ(3u, fixture.d_serviceManager->opens().size());
    });
}

TEST(SessionImplServicesTest, AsynchronousOpenReturnsZeroWhateverTheOpenCallReturns)
{
    ServicesSession fixture;
    fixture.start();
    // The manager refuses, having completed the open with the refusal.
    fixture.d_serviceManager->d_inlineOutcome =
        failure(QVLINK_ERROR_UNSUPPORTED_OPERATION, "openService not supported");
    fixture.d_serviceManager->d_openResult = QVLINK_ERROR_UNSUPPORTED_OPERATION;
    EXPECT_EQ(0, fixture.d_session->openServiceAsync("//svc/ref", CorrelationId(9, 2)));
    EXPECT_EQ(1u, fixture.d_serviceManager->opens().size());
    // The completion runs inside the manager's open call, so the id has to be registered before
    // that call is made. If it were registered afterwards, the completion would have nothing to
    // free and the size would stay 1.
    EXPECT_EQ(0u, fixture.d_session->correlationRegistry()->size());
}

TEST(SessionImplServicesTest, ConnectionStatusEventsCarryTheConnectionsProperties)
{
    using Platform = FakeProxy::Platform;
    // The rows below pin how the states are shown: 0 is "Clear", 1 "Verified", 2 "Encrypted" with
    // the cipher, and 7 "Unknown" with an error line. The cipher given with state 7 must not
    // appear in the message.
    auto tls = [](int state, const char* cipher) {
        TlsStatus status;
        status.d_state = state;
        status.d_cipher = cipher;
        return status;
    };
    struct Row {
        const char* d_label;
        int d_number;
        Platform d_platform;
        std::map<std::string, std::string> d_elements;
        std::vector<std::string> d_logLines;  // besides DEBUG
    };
    const std::string up = "SessionConnectionUp";
    const std::string down = "SessionConnectionDown";
    const Row rows[] = {
        {"clear, no server id",
         32,
         {"hostA:8194", std::nullopt, 0, tls(0, ""), false},
         {{"server", "hostA:8194"},
          {"encryptionStatus", "Clear"},
          {"compressionStatus", "Uncompressed"}},
         {}},
        {"verified, server id, compressed",
         32,
         {"hostB:8196", "pop-7", 0, tls(1, ""), true},
         {{"server", "hostB:8196"},
          {"serverId", "pop-7"},
          {"encryptionStatus", "Verified"},
          {"compressionStatus", "Compressed"}},
         {}},
        {"encrypted: the cipher too",
         32,
         {"hostC:8194", "pop-8", 0, tls(2, "TLS_AES_256_GCM_SHA384"), false},
         {{"server", "hostC:8194"},
          {"serverId", "pop-8"},
          {"encryptionStatus", "Encrypted"},
          {"encryptionCipher", "TLS_AES_256_GCM_SHA384"},
          {"compressionStatus", "Uncompressed"}},
         {}},
        {"unknown status",
         32,
         {"hostD:8194", std::nullopt, 0, tls(7, "ignored"), false},
         {{"server", "hostD:8194"},
          {"encryptionStatus", "Unknown"},
          {"compressionStatus", "Uncompressed"}},
         {"ERROR Unknown encryption status: 7"}},
        {"failed query counts as clear",
         32,
         {"hostE:8194", std::nullopt, -1, tls(2, "never read"), false},
         {{"server", "hostE:8194"},
          {"encryptionStatus", "Clear"},
          {"compressionStatus", "Uncompressed"}},
         {"INFO Failed to get connection encryption"}},
        {"down: server and server id only",
         33,
         {"hostF:8194", "pop-9", 0, tls(2, "TLS_AES_256_GCM_SHA384"), true},
         {{"server", "hostF:8194"}, {"serverId", "pop-9"}},
         {}},
        {"down without a server id",
         33,
         {"hostG:8194", std::nullopt, 0, tls(0, ""), false},
         {{"server", "hostG:8194"}},
         {}},
    };
    testing_support::runInChild([&] {
        testing_support::LogCapture capture;
        // The session is not started here, and publishing is expected to work all the same. No
        // start events get mixed in with those of the rows.
        ServicesSession fixture;
        int platformId = 0;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.d_label);
            // Set before publishing, because the event is built from the proxy's answers. Each row
            // takes the next platform id, so no row can see another row's properties.
            fixture.d_proxy->setPlatform(platformId, row.d_platform);
            // Drops the lines of the earlier rows, as the comparison below expects exactly this
            // row's lines.
            capture.observer().clear();
            ASSERT_EQ(0, fixture.d_session->publishConnectionStatus(
                             row.d_number, ConnectionContext(platformId, 3)));
            ++platformId;
            const auto events = fixture.takeEvents();
            ASSERT_EQ(1u, events.size());
            EXPECT_EQ(2, events[0]->eventType());
            const std::shared_ptr<MessageImpl> message = onlyMessage(events[0]);
            EXPECT_EQ(row.d_number == 32 ? up : down, message->messageType().string());
            EXPECT_EQ(CorrelationId(), message->correlationId(0));
            EXPECT_EQ(row.d_elements, textElements(message->fieldImpl().get()));

            std::vector<std::string> lines;
            for (const std::string& line : capture.observer().namedMessagesOf(k_LOG_CATEGORY)) {
                // `rfind` with position 0 tests for a prefix. Only the publishing line is set
                // aside, and it must name the right message; another DEBUG line would land in
                // `lines` and fail the comparison.
                if (line.rfind("DEBUG Publishing message: ", 0) != 0) {
                    lines.push_back(line);
                }
                else {
                    EXPECT_NE(std::string::npos, line.find(row.d_number == 32 ? up : down));
                }
            }
            EXPECT_EQ(row.d_logLines, lines);
        }
        // Any other number publishes nothing.
        for (const int number : {0, 1, 31, 34}) {
            EXPECT_EQ(-1, fixture.d_session->publishConnectionStatus(number,
                                                                     ConnectionContext(0, 3)));
        }
        EXPECT_TRUE(fixture.takeEvents().empty());
    });
}

TEST(SessionImplServicesTest, SessionStartedListsOneAddressPerPlatformInTheProxysOrder)
{
    ServicesSession fixture;
    fixture.d_proxy->setPlatform(0, {"first:8194", std::nullopt, 0, {}, false});
    fixture.d_proxy->setPlatform(1, {"second:8196", std::nullopt, 0, {}, false});
    // The gap between 1 and 4 matters: a session that counted platforms from 0 instead of asking
    // the proxy for its ids would miss this address.
    fixture.d_proxy->setPlatform(4, {"added:9000", std::nullopt, 0, {}, false});
    fixture.d_session->publishSessionStarted();
    const auto events = fixture.takeEvents();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(2, events[0]->eventType());
    const std::shared_ptr<MessageImpl> message = onlyMessage(events[0]);
    EXPECT_EQ(std::string("SessionStarted"), message->messageType().string());
    EXPECT_EQ((std::vector<std::string>{"first:8194", "second:8196", "added:9000"}),
              initialEndpoints(*message));
}

// The embedded admin definition with `from` replaced by `to` (once).
std::shared_ptr<AdminServiceHolder> trimmedAdmin(const std::string& from, const std::string& to)
{
    std::string text(g_adminServiceDefinitionText, g_adminServiceDefinitionLength);
    // Finds the first occurrence only. If the definition names such an element more than once, the
    // later ones keep their name, so `from` has to match the intended element first.
    const std::size_t at = text.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    // The check above does not stop the function, and `replace` throws when the position is past
    // the end. With no match the holder gets the unchanged text.
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return std::make_shared<AdminServiceHolder>(text, nullptr);
}

TEST(SessionImplServicesTest, SessionStartedIsPublishedWithWhatATrimmedSchemaHolds)
{
    struct Row {
        const char* d_label;
        std::string d_from;
        std::string d_to;
        std::string d_warning;
        std::vector<std::string> d_endpoints;
    };
    // Renaming an element takes it out of the schema under the name the session looks for, while
    // the definition stays well formed. The second row sets two platforms but expects a single
    // endpoint, so the list has to end at the first endpoint that cannot take an address.
    const Row rows[] = {
        {"no initialEndpoints",
         "<element name=\"initialEndpoints\"",
         "<element name=\"otherEndpoints\"",
         "WARN SessionStarted schema does not contain 'initialEndpoints' field",
         {}},
        {"no address in an endpoint",
         "<element name=\"address\"",
         "<element name=\"location\"",
         "WARN Endpoint schema does not contain 'address' field",
         {"<none>"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_label);
        testing_support::runInChild([&row] {
            testing_support::LogCapture capture;
            ServicesSession fixture(trimmedAdmin(row.d_from, row.d_to));
            fixture.d_proxy->setPlatform(0, {"first:8194", std::nullopt, 0, {}, false});
            fixture.d_proxy->setPlatform(1, {"second:8196", std::nullopt, 0, {}, false});
            fixture.d_session->publishSessionStarted();
            const auto events = fixture.takeEvents();
            ASSERT_EQ(1u, events.size());
            const std::shared_ptr<MessageImpl> message = onlyMessage(events[0]);
            EXPECT_EQ(std::string("SessionStarted"), message->messageType().string());
            EXPECT_EQ(row.d_endpoints, initialEndpoints(*message));
            std::vector<std::string> warnings;
            for (const std::string& line : capture.observer().namedMessagesOf(k_LOG_CATEGORY)) {
                if (line.rfind("WARN ", 0) == 0) {
                    warnings.push_back(line);
                }
            }
            // Compares with a list of one, so the warning must come once per event and not once
            // per platform, and no other warning may appear.
            EXPECT_EQ(std::vector<std::string>{row.d_warning}, warnings);
        });
    }
}

}  // namespace
}  // namespace qvlink::sessionImplServicesTest
