// The session's service opening, over a session whose platform controller
// and service manager are recording fakes.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/severity.h"
#include "src/common/errorutil.h"
#include "src/events/eventimpl.h"
#include "src/session/sessioneventmanager.h"
#include "src/session/sessionimpl.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "testing/sessionfakes.h"
#include "testing/stubplatformproxy.h"
#include "testing/threadfixtures.h"

namespace qvlink::sessionImplServicesTest {
namespace {

// The log category below repeats this number as text, so the two have to be changed together or
// the log search finds nothing.
constexpr int k_SESSION_NUMBER = 4107;
const char* const k_LOG_CATEGORY = "qvlink.session.{4107}";

// A service manager that records the opens and their completions, and
// the ids its cancel callback receives. An open completes at once with
// `d_inlineOutcome` when that is set (before returning `d_openResult`);
// otherwise the test completes it.
class RecordingServiceManager : public ServiceManagerImpl {
  public:
    // Holds its own copy of the completion, so a test can call it long after open has returned,
    // from another thread or out of order.
    struct Open {
        std::string d_name;
        CorrelationId d_id;
        OpenCompletion d_completion;
    };

    // The cancel function captures this, so it may run only while this object lives. It merely
    // records the ids and completes nothing: a cancelled open stays open until the test completes
    // it.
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
            std::lock_guard<std::mutex> guard(d_mutex);
            d_opens.push_back(Open{name, correlationId, completion});
        }
        // Runs after the inner block has released the mutex. The completion goes into the
        // session's code, and anything there that came back to this object would block on a mutex
        // that is not recursive.
        if (d_inlineOutcome) {
            completion(*d_inlineOutcome);
        }
        // Independent of the inline outcome, so a test can have an open that both completes with a
        // refusal and returns one.
        return d_openResult;
    }

    const CancelCallback& cancelCallback() const override { return d_cancel; }

    std::vector<Open> opens()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_opens;
    }

    std::vector<CorrelationId> cancelled()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_cancelled;
    }

    // While this is empty, open only records, and the test has to complete the open itself through
    // the recorded completion.
    std::optional<FailureReason> d_inlineOutcome;
    int d_openResult = 0;

  private:
    std::mutex d_mutex;
    std::vector<Open> d_opens;
    std::vector<CorrelationId> d_cancelled;
    CancelCallback d_cancel;
};

// Code 0 stands for success, so this also builds the outcome of an open that worked, as the rows
// with code 0 do.
FailureReason failure(int code, const char* description)
{
    FailureReason reason;
    reason.d_code = code;
    reason.d_description = description;
    reason.d_source = "ServiceManager";
    reason.d_category = "IO_ERROR";
    return reason;
}

// A polling session over the fakes.
class ServicesSession {
  public:
    // The session is built but not started, which lets a test look at the states before STARTED;
    // the others call start() first.
    ServicesSession()
    {
        PlatformProxyConfig config;
        config.d_factory_p = &d_factory;
        SessionComponents components;
        components.d_platformController = d_controller;
        components.d_serviceManager = d_serviceManager;
        components.d_sessionNumber = k_SESSION_NUMBER;
        d_session = std::make_unique<SessionImpl>(SessionParametersImpl(), nullptr, nullptr,
                                                  config, components);
    }

    // Starts the session (the controller completes with 0) and drops the
    // events published so far.
    void start()
    {
        // With true the start is asynchronous: it returns 0 with the session still STARTING, and
        // the controller's completion then brings it to STARTED.
        ASSERT_EQ(0, d_session->start(true));
        ASSERT_TRUE(d_controller->complete(0, ConnectionContext(0, 3)));
        ASSERT_EQ(SessionImpl::STARTED, d_session->state());
        takeEvents();
    }

    std::vector<std::shared_ptr<EventImpl>> takeEvents()
    {
        return testing_support::takeQueuedEvents(*d_session);
    }

    std::shared_ptr<testing_support::StubPlatformProxy> d_proxy =
        std::make_shared<testing_support::StubPlatformProxy>();
    // Initialised from d_proxy, which therefore has to stay declared above it. The session's
    // configuration holds this member's address.
    testing_support::FixedProxyFactory d_factory{d_proxy};
    // Keeps the start's completion for the test to call.
    std::shared_ptr<testing_support::ScriptedPlatformController> d_controller =
        testing_support::makeScriptedPlatformController();
    std::shared_ptr<RecordingServiceManager> d_serviceManager =
        std::make_shared<RecordingServiceManager>();
    // Declared last so that it is destroyed first, while the factory it was given by address and
    // the other fakes still exist.
    std::unique_ptr<SessionImpl> d_session;
};

std::string lastErrorText()
{
    return ErrorUtil::errorInfo()->text;
}

// A single session serves both passes. The second pass starts it but does not complete the
// controller, so it stays in STARTING.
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
        // Clears the text left by the synchronous open; otherwise the next check could pass on the
        // old error even if openServiceAsync set none.
        ErrorUtil::setError(0, "");
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE,
                  fixture.d_session->openServiceAsync("//svc/ref", CorrelationId(5)));
        EXPECT_EQ("Session Not Started", lastErrorText());
        EXPECT_TRUE(fixture.d_serviceManager->opens().empty());
        // The refused open did not keep id 5, which is why the second pass can use it again and
        // still get the state error.
        EXPECT_EQ(0u, fixture.d_session->correlationRegistry()->size());
    }
}

TEST(SessionImplServicesTest, SynchronousOpenReturnsTheOutcomeCodeAndKeepsTheLastError)
{
    // Covers both ways for an outcome to arrive, before openService starts to wait and during the
    // wait, each with a success and a failure.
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
    std::size_t opens = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_label);
        // Seeds the last error with a code that no row uses. openService reports a failed outcome
        // only through its return value, so the seed has to survive the failing rows too.
        ErrorUtil::setError(QVLINK_ERROR_ITEM_NOT_FOUND, "held before the open");
        std::unique_ptr<testing_support::TestThread> completer;
        if (row.d_inline) {
            fixture.d_serviceManager->d_inlineOutcome = failure(row.d_code, "inline outcome");
        }
        else {
            fixture.d_serviceManager->d_inlineOutcome.reset();
            // The count is copied into the thread as it stood before this open. In the third row
            // it is 2, so the thread waits for a third record and cannot complete an open left
            // from an earlier row.
            completer = std::make_unique<testing_support::TestThread>([&fixture, &row, opens] {
                ASSERT_TRUE(testing_support::eventually(
                    [&] { return fixture.d_serviceManager->opens().size() == opens + 1; }));
                // Give the opening thread time to reach its wait.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                fixture.d_serviceManager->opens().back().d_completion(
                    failure(row.d_code, "later outcome"));
            });
        }
        // Returns only when the outcome is there: already inside the open call in the inline rows,
        // or once the other thread has called the completion.
        EXPECT_EQ(row.d_code, fixture.d_session->openService("//svc/ref"));
        EXPECT_EQ(QVLINK_ERROR_ITEM_NOT_FOUND, ErrorUtil::errorInfo()->code);
        EXPECT_EQ("held before the open", lastErrorText());
        // The thread refers to the row and the fixture, so it is disposed of before the loop moves
        // on.
        completer.reset();

        const std::vector<RecordingServiceManager::Open> made = fixture.d_serviceManager->opens();
        // Exactly one more open than before, so one openService call makes one call to the service
        // manager.
        ASSERT_EQ(++opens, made.size());
        EXPECT_EQ("//svc/ref", made.back().d_name);
        // A fresh autogenerated id, never registered (so not cancellable).
        EXPECT_EQ(CorrelationId::e_AUTOGEN, made.back().d_id.valueType());
        // Compares with the open of the row before: after the second row opens is 2, so made[0] is
        // set against made[1].
        if (opens > 1) {
            EXPECT_NE(made[opens - 2].d_id, made.back().d_id);
        }
        EXPECT_EQ(0u, fixture.d_session->correlationRegistry()->size());
    }
}

TEST(SessionImplServicesTest, AsynchronousOpenRefusesAnIdInUseUntilItsOpenCompletes)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        ServicesSession fixture;
        fixture.start();
        const CorrelationId five(5);
        // No inline outcome is set, so the open stays pending and keeps id 5 registered.
        ASSERT_EQ(0, fixture.d_session->openServiceAsync("//svc/first", five));
        ASSERT_EQ(1u, fixture.d_serviceManager->opens().size());
        EXPECT_EQ(five, fixture.d_serviceManager->opens()[0].d_id);

        EXPECT_EQ(QVLINK_ERROR_DUPLICATE_CORRELATIONID,
                  fixture.d_session->openServiceAsync("//svc/second", five));
        EXPECT_EQ("Duplicate correlation id: [ valueType=INT classId=0 value=5 ]",
                  lastErrorText());
        // Still one open: the duplicate was refused before the service manager was called.
        EXPECT_EQ(1u, fixture.d_serviceManager->opens().size());
        EXPECT_EQ(
            (std::vector<std::string>{
                "Duplicate correlation id { CorrelationId=[ valueType=INT classId=0 value=5 ] } "}),
            capture.observer().find(k_LOG_CATEGORY, foundation::Severity::e_WARN, "Duplicate"));

        // The id belongs to the service manager while the open runs: the
        // session's cancel reaches its cancel callback.
        ASSERT_EQ(0, fixture.d_session->cancel(five));
        // The cancel also gives the id back at once. The open after it succeeds with the same id
        // although the first one was never completed.
        EXPECT_EQ((std::vector<CorrelationId>{five}), fixture.d_serviceManager->cancelled());
        ASSERT_EQ(0, fixture.d_session->openServiceAsync("//svc/first", five));

        // The completion frees the id, whatever the outcome.
        fixture.d_serviceManager->opens().back().d_completion(
            failure(QVLINK_ERROR_SERVICE_NOT_FOUND, "not there"));
        // The open completed with an error, yet nothing stays registered.
        EXPECT_EQ(0u, fixture.d_session->correlationRegistry()->size());
        EXPECT_EQ(0, fixture.d_session->openServiceAsync("//svc/third", five));
        // The three are "//svc/first" twice and "//svc/third"; the refused "//svc/second" was not
        // passed on.
        EXPECT_EQ(3u, fixture.d_serviceManager->opens().size());
    });
}

// The same id is registered several times in turn here. A completion may release only the
// registration of its own open, so comparing the id alone would not be enough to decide what to
// free.
TEST(SessionImplServicesTest, LateCompletionOfACancelledOpenLeavesTheIdsNewOpenRegistered)
{
    ServicesSession fixture;
    fixture.start();
    const CorrelationId five(5);
    ASSERT_EQ(0, fixture.d_session->openServiceAsync("//svc/old", five));
    ASSERT_EQ(0, fixture.d_session->cancel(five));
    // Free again: the application reuses it while the old open still runs.
    ASSERT_EQ(0, fixture.d_session->openServiceAsync("//svc/new", five));
    // Record 0 is the old open, which was cancelled but not completed, and record 1 is the new
    // one.
    ASSERT_EQ(2u, fixture.d_serviceManager->opens().size());

    // The cancelled open ends late.
    fixture.d_serviceManager->opens()[0].d_completion(
        failure(QVLINK_ERROR_SERVICE_NOT_FOUND, "cancelled"));

    // The id still belongs to the new open: a third open with it is a
    // duplicate, and a cancel reaches the service manager again.
    EXPECT_EQ(1u, fixture.d_session->correlationRegistry()->size());
    // Had the late completion removed whatever stood under id 5, this open would be accepted,
    // although "//svc/new" is still running with that id.
    EXPECT_EQ(QVLINK_ERROR_DUPLICATE_CORRELATIONID,
              fixture.d_session->openServiceAsync("//svc/third", five));
    ASSERT_EQ(0, fixture.d_session->cancel(five));
    // One entry for the cancel of the old open and one for the cancel of the new.
    EXPECT_EQ((std::vector<CorrelationId>{five, five}), fixture.d_serviceManager->cancelled());

    // The new open's own completion frees nothing that is not its own.
    ASSERT_EQ(0, fixture.d_session->openServiceAsync("//svc/fourth", five));
    // Record 1 is "//svc/new", cancelled just above, so id 5 now belongs to "//svc/fourth" and has
    // to stay registered.
    fixture.d_serviceManager->opens()[1].d_completion(
        failure(QVLINK_ERROR_SERVICE_NOT_FOUND, "cancelled"));
    EXPECT_EQ(1u, fixture.d_session->correlationRegistry()->size());
    // The last record is "//svc/fourth", as the refused third open left none. This completion
    // matches the current registration and so empties the registry.
    fixture.d_serviceManager->opens().back().d_completion(
        failure(QVLINK_ERROR_SERVICE_NOT_FOUND, "not there"));
    EXPECT_EQ(0u, fixture.d_session->correlationRegistry()->size());
}

TEST(SessionImplServicesTest, AsynchronousOpenReturnsZeroWhateverTheOpenCallReturns)
{
    ServicesSession fixture;
    fixture.start();
    // The manager refuses, having completed the open with the refusal.
    fixture.d_serviceManager->d_inlineOutcome =
        failure(QVLINK_ERROR_UNSUPPORTED_OPERATION, "openService not supported");
    // With both set, the open completes with the refusal first and then returns the same code to
    // the session.
    fixture.d_serviceManager->d_openResult = QVLINK_ERROR_UNSUPPORTED_OPERATION;
    // Gives 0 all the same, because the outcome of an asynchronous open travels through its
    // completion and not through the return value.
    EXPECT_EQ(0, fixture.d_session->openServiceAsync("//svc/ref", CorrelationId(9, 2)));
    EXPECT_EQ(1u, fixture.d_serviceManager->opens().size());
    // The completion ran before the open call returned, and the id must not be left registered
    // after that.
    EXPECT_EQ(0u, fixture.d_session->correlationRegistry()->size());
}

}  // namespace
}  // namespace qvlink::sessionImplServicesTest
