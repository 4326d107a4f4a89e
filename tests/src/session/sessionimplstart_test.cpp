// The session's start, stop and state over recording fakes: the state
// table with its failure rows, the order in which stop takes the managers
// down, the flush of published events on a manual clock, the log lines of
// stop, the stops that must not wait for a final event, and cancel.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/threads/mutex.h"
#include "foundation/threads/schedulerclock.h"
#include "src/common/correlationregistry.h"
#include "src/common/errorutil.h"
#include "src/session/sessionimpl.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "testing/sessionfakes.h"
#include "testing/threadfixtures.h"

namespace qvlink::sessionImplStartTest {
namespace {

using testing_support::ScriptedPlatformController;
using testing_support::SessionHarness;
using testing_support::SessionHarnessOptions;
using OnStart = ScriptedPlatformController::OnStart;

constexpr int k_IO = QVLINK_ERROR_IO_ERROR;
constexpr int k_CANCELLED = SessionImpl::k_START_CANCELLED;

const std::string k_STARTED = "2 SessionStarted";

std::string startupFailure(const std::string& category, int code, const std::string& description)
{
    return "2 SessionStartupFailure source=Session category=" + category +
           " errorCode=" + std::to_string(code) + " description=" + description;
}

std::string lastErrorText(int code)
{
    return qvlink_getLastErrorDescription(code);
}

// From now on no thread of this process can be created: every clone
// fails with EAGAIN, as when the system is out of threads. For child
// processes of a native x86-64 build only (false elsewhere, and where the
// filter cannot be installed).
bool forbidNewThreads()
{
#if defined(__x86_64__)
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])),
                          filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    return false;
#endif
}

// One row: how the session is made and its controller scripted, what is
// done to it after `start`, and what must follow.
struct StateRow {
    const char* d_name;
    SessionHarnessOptions d_options;
    OnStart d_onStart;
    int d_startCode;  // the controller's completion or refusal code
    bool d_async;
    std::function<void(SessionHarness&)> d_then;  // after start; may be empty
    int d_result;                                 // of start
    SessionImpl::State d_state;
    std::vector<std::string> d_events;
    std::vector<std::string> d_calls;  // the fakes' calls, stop excluded
};

SessionHarnessOptions waterMarks(float hi, float lo)
{
    SessionHarnessOptions options;
    options.d_hiWaterMark = hi;
    options.d_loWaterMark = lo;
    return options;
}

SessionHarnessOptions withSessionIdentity()
{
    SessionHarnessOptions options;
    options.d_sessionIdentity = true;
    return options;
}

void stopAsync(SessionHarness& harness)
{
    EXPECT_EQ(0, harness.session().stop(true));
}

void completeWith(int code, SessionHarness& harness)
{
    EXPECT_TRUE(harness.controller().complete(code));
}

TEST(SessionImplStartTest, StateTable)
{
    const std::string hiLoText =
        "Specified slowConsumerHiwatermark should be sufficiently greater than "
        "slowConsumerLoWatermark.";
    const std::vector<StateRow> rows = {
        {"synchronous start, connections up", {}, OnStart::e_COMPLETE, 0, false, {}, 0,
         SessionImpl::STARTED, {k_STARTED}, {"controller start"}},
        {"asynchronous start, completed later", {}, OnStart::e_PENDING, 0, true,
         [](SessionHarness& h) { completeWith(0, h); }, 0, SessionImpl::STARTED, {k_STARTED},
         {"controller start"}},
        {"asynchronous start, nothing completed yet", {}, OnStart::e_PENDING, 0, true, {}, 0,
         SessionImpl::STARTING, {}, {"controller start"}},
        {"connections fail", {}, OnStart::e_COMPLETE, k_IO, false, {}, k_IO,
         SessionImpl::TERMINATED, {startupFailure("IO_ERROR", k_IO, "Failed to connect")},
         {"controller start"}},
        {"controller gives the start up", {}, OnStart::e_COMPLETE, k_CANCELLED, false, {},
         k_CANCELLED, SessionImpl::TERMINATED,
         {startupFailure("CANCELLED", k_CANCELLED, "Failed to connect")}, {"controller start"}},
        {"water marks 0.5/0.5: the event manager refuses", waterMarks(0.5f, 0.5f),
         OnStart::e_COMPLETE, 0, false, {}, QVLINK_ERROR_ILLEGAL_ARG, SessionImpl::STARTING,
         {startupFailure("UNCLASSIFIED", QVLINK_ERROR_ILLEGAL_ARG, hiLoText)}, {}},
        {"controller refuses to start", {}, OnStart::e_REFUSE, k_IO, false, {}, k_IO,
         SessionImpl::STARTING,
         {startupFailure("IO_ERROR", k_IO, "PlatformController failed to start")},
         {"controller start"}},
        {"controller refuses with the cancel code", {}, OnStart::e_REFUSE, k_CANCELLED, true, {},
         k_CANCELLED, SessionImpl::STARTING,
         {startupFailure("CANCELLED", k_CANCELLED, "PlatformController failed to start")},
         {"controller start"}},
        {"stopped while starting, then given up", {}, OnStart::e_PENDING, 0, true,
         [](SessionHarness& h) {
             stopAsync(h);
             EXPECT_EQ(SessionImpl::CANCELLING, h.session().state());
             completeWith(k_CANCELLED, h);
         },
         0, SessionImpl::TERMINATED,
         {startupFailure("CANCELLED", k_CANCELLED, "Failed to connect")}, {"controller start"}},
        {"stopped while starting, then failed", {}, OnStart::e_PENDING, 0, true,
         [](SessionHarness& h) {
             stopAsync(h);
             completeWith(k_IO, h);
         },
         0, SessionImpl::TERMINATED, {startupFailure("IO_ERROR", k_IO, "Failed to connect")},
         {"controller start"}},
        // A success that arrives once the start was cancelled does not start
        // the session: it ends as a cancelled start.
        {"stopped while starting, then connected", {}, OnStart::e_PENDING, 0, true,
         [](SessionHarness& h) {
             stopAsync(h);
             completeWith(0, h);
         },
         0, SessionImpl::TERMINATED,
         {startupFailure("CANCELLED", k_CANCELLED, "Failed to connect")}, {"controller start"}},
        {"stopped once started", {}, OnStart::e_COMPLETE, 0, true, stopAsync, 0,
         SessionImpl::STOPPING, {k_STARTED}, {"controller start"}},
        {"default identity pending after the connections are up", withSessionIdentity(),
         OnStart::e_COMPLETE, 0, true, {}, 0, SessionImpl::STARTING, {},
         {"controller start",
          "authorize [ valueType=INT classId=0 value=77 ]"}},
    };

    for (const StateRow& row : rows) {
        SCOPED_TRACE(row.d_name);
        SessionHarness harness(row.d_options);
        harness.controller().script(row.d_onStart, row.d_startCode);

        EXPECT_EQ(row.d_result, harness.session().start(row.d_async));
        if (row.d_then) {
            row.d_then(harness);
        }
        EXPECT_EQ(row.d_state, harness.session().state());
        EXPECT_EQ(row.d_events, harness.takeEvents());

        std::vector<std::string> calls;
        for (const std::string& call : harness.journal().take()) {
            if (call.find("stop") == std::string::npos &&
                call.find("authorization cancel") == std::string::npos) {
                calls.push_back(call);
            }
        }
        EXPECT_EQ(row.d_calls, calls);

        // Nothing follows the final event: a late completion changes
        // nothing and publishes nothing.
        if (row.d_state == SessionImpl::TERMINATED) {
            harness.session().startCompleted(0, [](int) { ADD_FAILURE() << "completed twice"; });
            harness.session().startCompleted(k_IO, [](int) { ADD_FAILURE() << "completed twice"; });
            EXPECT_EQ(SessionImpl::TERMINATED, harness.session().state());
            EXPECT_TRUE(harness.takeEvents().empty());
        }
    }
}

// The session's own timer scheduler cannot start its thread: the session
// ends at once with its final event, and a later start is refused.
TEST(SessionImplStartTest, OwnTimerSchedulerFailingToStartTerminatesTheSession)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "thread creation is made to fail on native x86-64 only";
#endif
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        // Never destroyed: with no thread to be had, stopping the session's
        // internal dispatcher (whose start failed unnoticed) cannot finish.
        auto* harness = new SessionHarness();
        ASSERT_TRUE(forbidNewThreads());

        const int rc = harness->session().start(false);
        EXPECT_NE(0, rc);
        EXPECT_EQ(SessionImpl::TERMINATED, harness->session().state());
        EXPECT_TRUE(harness->journal().take().empty());  // the controller was not started
        EXPECT_EQ(1u, capture.observer()
                          .find("qvlink.session.{1}", foundation::Severity::e_ERROR,
                                "Failed to start local TimerEventScheduler")
                          .size());
        EXPECT_EQ((std::vector<std::string>{startupFailure(
                      "UNCLASSIFIED", rc, "Failed to start local TimerEventScheduler")}),
                  harness->takeEvents());
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE, harness->session().start(false));
        EXPECT_EQ(SessionImpl::TERMINATED, harness->session().state());
    });
}

TEST(SessionImplStartTest, SecondStartIsRefusedInEveryStateButCreated)
{
    struct Row {
        const char* d_name;
        OnStart d_onStart;
        int d_code;
        SessionImpl::State d_state;
    };
    const Row rows[] = {
        {"starting", OnStart::e_PENDING, 0, SessionImpl::STARTING},
        {"started", OnStart::e_COMPLETE, 0, SessionImpl::STARTED},
        {"terminated", OnStart::e_COMPLETE, k_IO, SessionImpl::TERMINATED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_name);
        SessionHarness harness;
        harness.controller().script(row.d_onStart, row.d_code);
        harness.session().start(true);
        ASSERT_EQ(row.d_state, harness.session().state());
        harness.journal().take();
        harness.takeEvents();

        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE, harness.session().start(false));
        EXPECT_EQ("Session is starting or started", lastErrorText(QVLINK_ERROR_ILLEGAL_STATE));
        EXPECT_EQ(row.d_state, harness.session().state());
        EXPECT_TRUE(harness.journal().take().empty());
        EXPECT_TRUE(harness.takeEvents().empty());
    }
}

TEST(SessionImplStartTest, SynchronousStartWaitsForACompletionFromAnotherThread)
{
    for (int code : {0, k_IO}) {
        SCOPED_TRACE(code);
        SessionHarness harness;
        std::thread completer([&harness, code] {
            ASSERT_TRUE(testing_support::eventually([&] { return harness.controller().hasPending(); }));
            // Give the starting thread time to be waiting, most of the time.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            harness.controller().complete(code);
        });
        EXPECT_EQ(code, harness.session().start(false));
        completer.join();
        EXPECT_EQ(code == 0 ? SessionImpl::STARTED : SessionImpl::TERMINATED,
                  harness.session().state());
    }
}

// A synchronous start that fails returns a code of the C interface's table
// and leaves its reason in the caller's last-error record, whichever thread
// ended the start. The platform layer's own failure reasons (session-pool
// and resolver codes) are not such codes: the start reports them as a
// failed connect, while SessionStartupFailure still carries the reason.
TEST(SessionImplStartTest, AFailedSynchronousStartReturnsAnInterfaceCodeWithItsText)
{
    struct Case {
        int d_completion;  // the controller's code
        int d_result;      // of start
        const char* d_category;
    };
    const Case cases[] = {
        {9, QVLINK_ERROR_CONNECT_FAILED, "IO_ERROR"},   // connect refused
        {10, QVLINK_ERROR_CONNECT_FAILED, "IO_ERROR"},  // attempt aborted
        {-1, QVLINK_ERROR_CONNECT_FAILED, "IO_ERROR"},  // no platform left to restart
        {k_IO, k_IO, "IO_ERROR"},
        {QVLINK_ERROR_SERVICE_NOT_FOUND, QVLINK_ERROR_SERVICE_NOT_FOUND, "IO_ERROR"},
        {k_CANCELLED, k_CANCELLED, "CANCELLED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_completion);
        SessionHarness harness;
        harness.controller().script(OnStart::e_PENDING, 0);
        std::thread completer([&harness, code = c.d_completion] {
            ASSERT_TRUE(testing_support::eventually([&] { return harness.controller().hasPending(); }));
            harness.controller().complete(code);
        });
        ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, "an earlier failure");
        EXPECT_EQ(c.d_result, harness.session().start(false));
        completer.join();
        EXPECT_EQ(SessionImpl::TERMINATED, harness.session().state());
        EXPECT_EQ(c.d_result, ErrorUtil::errorInfo()->code);
        EXPECT_EQ("Failed to connect", lastErrorText(c.d_result));
        EXPECT_EQ((std::vector<std::string>{
                      startupFailure(c.d_category, c.d_completion, "Failed to connect")}),
                  harness.takeEvents());
    }
}

TEST(SessionImplStartTest, StopTakesTheManagersDownInOrder)
{
    struct Row {
        const char* d_name;
        bool d_sessionIdentity;
        bool d_async;
    };
    const Row rows[] = {
        {"synchronous, with a session identity", true, false},
        {"asynchronous, with a session identity", true, true},
        {"synchronous, without a session identity", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_name);
        SessionHarnessOptions options;
        options.d_sessionIdentity = row.d_sessionIdentity;
        SessionHarness harness(options);
        ASSERT_EQ(0, harness.startConnected());
        harness.journal().take();

        EXPECT_EQ(0, harness.session().stop(row.d_async));

        const std::string mode = row.d_async ? "async" : "sync";
        std::vector<std::string> expected;
        if (row.d_sessionIdentity) {
            expected.push_back("authorization cancel [ valueType=INT classId=0 value=77 ]");
        }
        expected.insert(expected.end(),
                        {"subscription manager stop", "controller stop " + mode,
                         "service manager stop " + mode, "request provider stop"});
        EXPECT_EQ(expected, harness.journal().take());
    }
}

TEST(SessionImplStartTest, StopOfASessionNeverStartedStopsTheManagersOnly)
{
    SessionHarnessOptions options;
    options.d_withHandler = true;
    SessionHarness harness(options);

    EXPECT_EQ(0, harness.session().stop(false));
    EXPECT_EQ(SessionImpl::CREATED, harness.session().state());
    EXPECT_EQ((std::vector<std::string>{"subscription manager stop", "controller stop sync",
                                        "service manager stop sync", "request provider stop"}),
              harness.journal().take());
    EXPECT_EQ(0, harness.proxy().numChecks());
}

// Stops that would wait for a final event nobody can deliver return: a
// handler session whose event manager refused to start, and a second stop
// after the final event was delivered.
TEST(SessionImplStartTest, SynchronousStopWaitsOnlyForAFinalEventThatCanCome)
{
    {
        SCOPED_TRACE("handler session, event manager never started");
        SessionHarnessOptions options = waterMarks(0.5f, 0.5f);
        options.d_withHandler = true;
        SessionHarness harness(options);
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, harness.session().start(false));
        testing_support::Latch stopped;
        std::thread stopper([&] {
            harness.session().stop(false);
            stopped.set();
        });
        const bool returned = stopped.wait();
        EXPECT_TRUE(returned);
        if (!returned) {
            std::abort();  // the stopper can never be joined
        }
        stopper.join();
        EXPECT_EQ(SessionImpl::CANCELLING, harness.session().state());
    }
    {
        SCOPED_TRACE("handler session, start cancelled by the stop");
        SessionHarnessOptions options;
        options.d_withHandler = true;
        SessionHarness harness(options);
        harness.controller().cancelOnStop(true);
        ASSERT_EQ(0, harness.session().start(true));

        EXPECT_EQ(0, harness.session().stop(false));
        EXPECT_EQ(SessionImpl::TERMINATED, harness.session().state());
        // The synchronous stop returned after the final event was taken for
        // delivery.
        EXPECT_EQ((std::vector<std::string>{
                      startupFailure("CANCELLED", k_CANCELLED, "Failed to connect")}),
                  harness.handledEvents());
        EXPECT_EQ(0, harness.session().stop(false));
    }
}

// The flush polls every 100 ms of the scheduler's clock until the time-out,
// and one check decides an asynchronous stop.
TEST(SessionImplStartTest, FlushPollsUntilTheEventsLeaveOrTheTimeOutPasses)
{
    struct Row {
        const char* d_name;
        int d_timeoutMs;
        int d_heldChecks;
        bool d_async;
        std::vector<int> d_checkTimesMs;
    };
    const Row rows[] = {
        {"events leave on the third check", 2000, 2, false, {0, 100, 200}},
        {"events stay until the time-out", 350, -1, false, {0, 100, 200, 300, 350}},
        {"asynchronous stop checks once", 2000, -1, true, {0}},
        {"nothing waiting", 2000, 0, false, {0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_name);
        const foundation::TimeInterval start(1000, 0);
        foundation::ManualSchedulerClock clock(start);
        auto scheduler = std::make_shared<ApiTimerEventScheduler>(&clock);
        ASSERT_EQ(0, scheduler->start());
        {
            SessionHarnessOptions options;
            options.d_timerScheduler = scheduler;
            options.d_flushTimeoutMs = row.d_timeoutMs;
            SessionHarness harness(options);
            ASSERT_EQ(0, harness.startConnected());
            harness.proxy().holdEventsFor(row.d_heldChecks);
            harness.proxy().recordTimesOn(&clock);

            testing_support::Latch stopped;
            std::thread stopper([&] {
                harness.session().stop(row.d_async);
                stopped.set();
            });
            // Move the clock to each next check once the previous one ran and
            // scheduled its successor: moved earlier, the clock would put the
            // successor a poll interval later than the row expects.
            for (std::size_t i = 1; i < row.d_checkTimesMs.size(); ++i) {
                ASSERT_TRUE(testing_support::eventually([&] {
                    return harness.proxy().checkTimes().size() >= i &&
                           scheduler->numEvents() == 1;
                }));
                foundation::TimeInterval next = start;
                next.addInterval(0, std::int64_t{row.d_checkTimesMs[i]} * 1000000);
                clock.advanceTo(next);
            }
            EXPECT_TRUE(stopped.wait());
            stopper.join();

            std::vector<int> checkTimesMs;
            for (const foundation::TimeInterval& time : harness.proxy().checkTimes()) {
                checkTimesMs.push_back(static_cast<int>((time.seconds() - start.seconds()) * 1000 +
                                                        time.nanoseconds() / 1000000));
            }
            EXPECT_EQ(row.d_checkTimesMs, checkTimesMs);
            harness.destroySession();
        }
        scheduler->stop();
    }
}

TEST(SessionImplStartTest, FlushDoesNotHangWhenTheSchedulerNeverRunsTheChecks)
{
    // The scheduler is given and never started: the scheduled check cannot
    // run, and the caller decides after the time-out and its grace.
    SessionHarnessOptions options;
    options.d_timerScheduler = std::make_shared<ApiTimerEventScheduler>();
    SessionHarness harness(options);
    harness.proxy().holdEventsFor(-1);
    EXPECT_FALSE(harness.session().flushPublishedEvents(10));
    harness.proxy().holdEventsFor(0);
    EXPECT_TRUE(harness.session().flushPublishedEvents(10));
}

TEST(SessionImplStartTest, StopLogsItsFlushOutcomeAndSynchronousCompletion)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        const std::string category = "qvlink.session.{1}";
        struct Row {
            const char* d_name;
            bool d_async;
            int d_heldChecks;
            int d_timeoutMs;
            std::vector<std::string> d_lines;
        };
        const Row rows[] = {
            {"synchronous, delivered", false, 0, 2000,
             {"DEBUG Stop called with async: false",
              "INFO SYNC stop: all published events delivered to the network.",
              "INFO Waiting for delivery of last event...", "INFO Last event has been delivered.\n",
              "INFO Stop for synchronous session has completed"}},
            {"synchronous, discarded", false, -1, 0,
             {"DEBUG Stop called with async: false",
              "INFO SYNC stop: pending published events discarded.",
              "INFO Waiting for delivery of last event...", "INFO Last event has been delivered.\n",
              "INFO Stop for synchronous session has completed"}},
            {"asynchronous, discarded", true, -1, 2000,
             {"DEBUG Stop called with async: true",
              "INFO ASYNC stop: pending published events discarded."}},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.d_name);
            SessionHarnessOptions options;
            options.d_flushTimeoutMs = row.d_timeoutMs;
            SessionHarness harness(options);
            ASSERT_EQ(0, harness.startConnected());
            harness.proxy().holdEventsFor(row.d_heldChecks);
            capture.observer().clear();

            harness.session().stop(row.d_async);
            EXPECT_EQ(row.d_lines, capture.observer().namedMessagesOf(category));
            harness.destroySession();
        }
        {
            SCOPED_TRACE("never started");
            SessionHarness harness;
            capture.observer().clear();
            harness.session().stop(false);
            EXPECT_EQ((std::vector<std::string>{"DEBUG Stop called with async: false",
                                                "INFO Stop for synchronous session has completed"}),
                      capture.observer().namedMessagesOf(category));
        }
    });
}

TEST(SessionImplStartTest, CancelGroupsTheRegisteredIdsByOwnerOutsideTheSessionMutex)
{
    SessionHarness harness;
    SessionImpl& session = harness.session();

    // Before the session is started nothing is cancelled.
    const CorrelationId a(1), b(2), c(3), unknown(4);
    std::map<std::string, std::vector<CorrelationId>> received;
    std::vector<bool> mutexFree;
    auto owner = [&](const std::string& name) {
        return std::make_shared<CancelFunction>([&, name](const std::vector<CorrelationId>& ids) {
            received[name].insert(received[name].end(), ids.begin(), ids.end());
            // Another thread can take the session mutex only when this
            // call does not hold it.
            testing_support::Latch locked;
            std::thread other([&] {
                foundation::LockGuard guard(&session.mutex());
                locked.set();
            });
            mutexFree.push_back(locked.wait(std::chrono::milliseconds(5000)));
            other.join();
        });
    };
    const CancelCallback first = owner("first");
    const CancelCallback second = owner("second");
    ASSERT_EQ(0, session.correlationRegistry()->add(a, first));
    ASSERT_EQ(0, session.correlationRegistry()->add(b, second));
    ASSERT_EQ(0, session.correlationRegistry()->add(c, first));
    const std::size_t registered = session.correlationRegistry()->size();

    const CorrelationId ids[] = {c, unknown, b, a};
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE, session.cancel(ids, 4));
    EXPECT_EQ("Session Not Started", lastErrorText(QVLINK_ERROR_ILLEGAL_STATE));
    EXPECT_EQ(registered, session.correlationRegistry()->size());
    EXPECT_TRUE(received.empty());

    ASSERT_EQ(0, harness.startConnected(false));
    EXPECT_EQ(0, session.cancel(ids, 4));
    EXPECT_EQ((std::vector<CorrelationId>{c, a}), received["first"]);
    EXPECT_EQ((std::vector<CorrelationId>{b}), received["second"]);
    EXPECT_EQ(2u, received.size());
    EXPECT_EQ((std::vector<bool>{true, true}), mutexFree);
    EXPECT_EQ(registered - 3, session.correlationRegistry()->size());

    // A cancelled id is no longer registered: cancelling it again reaches
    // nobody.
    EXPECT_EQ(0, session.cancel(a));
    EXPECT_EQ(2u, received["first"].size());
    harness.session().stop(true);
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_STATE, session.cancel(b));
}

// The last connection drops while the start waits for the default
// identity's authorization: an authorization that succeeds afterwards does
// not start a session whose controller has terminated; the start fails with
// its final event, so a synchronous stop that follows does not wait for ever.
TEST(SessionImplStartTest, ConnectionLostWhileTheDefaultIdentityIsAuthorizedFailsTheStart)
{
    SessionHarnessOptions options;
    options.d_sessionIdentity = true;
    SessionHarness harness(options);
    ASSERT_EQ(0, harness.startConnected());
    ASSERT_EQ(SessionImpl::STARTING, harness.session().state());

    ASSERT_TRUE(harness.controller().reportStatus(IPlatformController::CONTROLLER_TERMINATED));
    EXPECT_EQ(SessionImpl::STARTING, harness.session().state());
    ASSERT_TRUE(harness.authorizer().completeNext(0));

    EXPECT_EQ(SessionImpl::TERMINATED, harness.session().state());
    EXPECT_EQ((std::vector<std::string>{startupFailure("IO_ERROR", SessionImpl::k_CONNECTION_LOST,
                                                       "Failed to connect")}),
              harness.takeEvents());
    EXPECT_EQ(0, harness.session().stop(false));
}

// Components handed in by the caller may outlive the session: what they
// hold of it (the status callback, an authorization's completion) reaches
// nothing once the session is gone.
TEST(SessionImplStartTest, CallbacksHeldByInjectedComponentsOutliveTheSessionHarmlessly)
{
    SessionHarnessOptions options;
    options.d_sessionIdentity = true;
    SessionHarness harness(options);
    ASSERT_EQ(0, harness.startConnected());
    // The authorization stays pending while the session goes.
    ASSERT_EQ(SessionImpl::STARTING, harness.session().state());
    harness.destroySession();

    EXPECT_TRUE(harness.controller().reportStatus(IPlatformController::CONNECTION_UP));
    EXPECT_TRUE(harness.controller().reportStatus(IPlatformController::CONTROLLER_TERMINATED));
    EXPECT_TRUE(harness.authorizer().completeNext(0));
}

}  // namespace
}  // namespace qvlink::sessionImplStartTest
