// Races of the session's start, stop and start completion over recording
// fakes, repeated so that the thread sanitizer sees their interleavings:
// a completion against a stop, a synchronous start against a stop that
// gives it up, a completion from another thread against a synchronous
// start's wait, and two starts at once. Each round checks that the state
// and the events agree and that exactly one outcome was reported.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/time/timeinterval.h"
#include "src/common/correlationid.h"
#include "src/common/errorutil.h"
#include "src/common/userhandleimpl.h"
#include "src/events/apitimereventscheduler.h"
#include "src/session/sessionimpl.h"
#include "testing/sessionfakes.h"
#include "testing/threadfixtures.h"

namespace qvlink::sessionImplStartConcurrencyTest {
namespace {

using testing_support::ScriptedPlatformController;
using testing_support::SessionHarness;
using testing_support::SessionHarnessOptions;
using OnStart = ScriptedPlatformController::OnStart;

constexpr int k_ROUNDS = 40;
constexpr int k_IO = QVLINK_ERROR_IO_ERROR;
constexpr int k_CANCELLED = SessionImpl::k_START_CANCELLED;

std::string startupFailure(const std::string& category, int code)
{
    return "2 SessionStartupFailure source=Session category=" + category +
           " errorCode=" + std::to_string(code) + " description=Failed to connect";
}

// Both functions run together, released at the same moment.
template <class First, class Second>
void race(First first, Second second)
{
    std::atomic<int> ready{0};
    auto gate = [&ready] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
            std::this_thread::yield();
        }
    };
    std::thread other([&] {
        gate();
        second();
    });
    gate();
    first();
    other.join();
}

TEST(SessionImplStartConcurrencyTest, CompletionRacesWithStop)
{
    for (int code : {0, k_IO}) {
        for (int round = 0; round < k_ROUNDS; ++round) {
            SCOPED_TRACE(code);
            SessionHarness harness;
            ASSERT_EQ(0, harness.session().start(true));

            race([&] { harness.controller().complete(code); },
                 [&] { harness.session().stop(true); });

            const SessionImpl::State state = harness.session().state();
            const std::vector<std::string> events = harness.takeEvents();
            if (state == SessionImpl::STOPPING) {
                // The completion came first and started the session.
                EXPECT_EQ(0, code);
                EXPECT_EQ(std::vector<std::string>{"2 SessionStarted"}, events);
            }
            else {
                ASSERT_EQ(SessionImpl::TERMINATED, state);
                const std::string expected =
                    code == 0 ? startupFailure("CANCELLED", k_CANCELLED)
                              : startupFailure("IO_ERROR", code);
                EXPECT_EQ(std::vector<std::string>{expected}, events);
            }
        }
    }
}

TEST(SessionImplStartConcurrencyTest, SynchronousStartRacesWithAStopThatGivesItUp)
{
    for (int round = 0; round < k_ROUNDS; ++round) {
        SessionHarnessOptions options;
        options.d_withHandler = round % 2 == 1;
        SessionHarness harness(options);
        harness.controller().cancelOnStop(true);

        int result = 0;
        race([&] { result = harness.session().start(false); },
             [&] {
                 // Once the start was accepted the stop cannot come before
                 // the controller holds the completion.
                 ASSERT_TRUE(testing_support::eventually(
                     [&] { return harness.session().state() != SessionImpl::CREATED; }));
                 harness.session().stop(false);
             });

        EXPECT_EQ(k_CANCELLED, result);
        EXPECT_EQ(SessionImpl::TERMINATED, harness.session().state());
        const std::vector<std::string> expected{startupFailure("CANCELLED", k_CANCELLED)};
        if (options.d_withHandler) {
            // The synchronous stop returned once the final event was taken
            // for delivery.
            EXPECT_EQ(expected, harness.handledEvents());
        }
        else {
            EXPECT_EQ(expected, harness.takeEvents());
        }
    }
}

TEST(SessionImplStartConcurrencyTest, CompletionFromAnotherThreadWakesTheSynchronousStart)
{
    for (int round = 0; round < 2 * k_ROUNDS; ++round) {
        const int code = round % 2 == 0 ? 0 : k_IO;
        SessionHarness harness;
        int result = -1;
        race([&] { result = harness.session().start(false); },
             [&] {
                 ASSERT_TRUE(
                     testing_support::eventually([&] { return harness.controller().hasPending(); }));
                 harness.controller().complete(code);
             });
        EXPECT_EQ(code, result);
        EXPECT_EQ(code == 0 ? SessionImpl::STARTED : SessionImpl::TERMINATED,
                  harness.session().state());
    }
}

TEST(SessionImplStartConcurrencyTest, OneOfTwoStartsIsAccepted)
{
    for (int round = 0; round < k_ROUNDS; ++round) {
        SessionHarness harness;
        int first = -1;
        int second = -1;
        race([&] { first = harness.session().start(true); },
             [&] { second = harness.session().start(true); });
        EXPECT_THAT((std::vector<int>{first, second}),
                    ::testing::UnorderedElementsAre(0, QVLINK_ERROR_ILLEGAL_STATE));
        EXPECT_EQ(std::vector<std::string>{"controller start"}, harness.journal().take());
        EXPECT_EQ(SessionImpl::STARTING, harness.session().state());
    }
}

constexpr int k_SESSION_IDENTITY = 77;

// Runs `job` on the session's own timer scheduler, as the session's timer
// callbacks run; false when it could not be scheduled.
bool onTimerThread(SessionHarness& harness, std::function<void()> job)
{
    ApiTimerEventScheduler::Handle handle = -1;
    return harness.session().timerScheduler()->scheduleEvent(foundation::TimeInterval(),
                                                             std::move(job), &handle) == 0;
}

// The revocation of the default identity as the authorization manager
// reports it. Generation 0 matches no registry entry (generations count from
// 1): the identity's entry stays for the stop to clear, which is all these
// tests need of it.
void revokeSessionIdentity(SessionHarness& harness)
{
    harness.session().identityAuthorizationFailed(CorrelationId(k_SESSION_IDENTITY),
                                                  std::make_shared<UserHandleImpl>(),
                                                  std::nullopt, 0);
}

// A revocation handled on the session's timer thread stops the session
// from that thread. The stop does not stop the scheduler under its own
// callback (that would join the calling thread): the scheduler keeps
// running until the application's stop, which joins its thread; the
// application still gets its final event.
TEST(SessionImplStartConcurrencyTest, ARevocationOnTheTimerThreadStopsWithoutJoiningIt)
{
    SessionHarnessOptions options;
    options.d_sessionIdentity = true;
    SessionHarness harness(options);
    ASSERT_EQ(0, harness.startConnected());
    ASSERT_TRUE(harness.authorizer().completeNext(0));
    ASSERT_EQ(SessionImpl::STARTED, harness.session().state());
    ASSERT_EQ((std::vector<std::string>{"2 SessionStarted"}), harness.takeEvents());

    testing_support::Latch revoked;
    ASSERT_TRUE(onTimerThread(harness, [&] {
        revokeSessionIdentity(harness);
        revoked.set();
    }));
    ASSERT_TRUE(revoked.wait());
    EXPECT_EQ(SessionImpl::STOPPING, harness.session().state());
    EXPECT_THAT(harness.journal().take(),
                ::testing::Contains("controller stop async"));

    // The scheduler still runs its callbacks.
    testing_support::Latch later;
    ASSERT_TRUE(onTimerThread(harness, [&] { later.set(); }));
    EXPECT_TRUE(later.wait());

    // The last connection drops: the session ends with its final event.
    ASSERT_TRUE(harness.controller().reportStatus(IPlatformController::CONTROLLER_TERMINATED));
    EXPECT_EQ(SessionImpl::TERMINATED, harness.session().state());
    EXPECT_EQ((std::vector<std::string>{"2 SessionTerminated"}), harness.takeEvents());

    // The application's stop stops the scheduler: nothing runs any more.
    EXPECT_EQ(0, harness.session().stop(false));
    std::atomic<int> runs{0};
    ASSERT_TRUE(onTimerThread(harness, [&] { ++runs; }));
    EXPECT_EQ(1, harness.session().timerScheduler()->numEvents());
    harness.destroySession();
    EXPECT_EQ(0, runs.load());
}

// The session's start, stop and revocation road, raced round after round:
// the default identity's outcome, a revocation on the timer thread and the
// application's stop (either kind) meet in every order. Every round ends
// with exactly one final event, and nothing waits for ever.
TEST(SessionImplStartConcurrencyTest, StartStopAndRevocationRoadUnderRaces)
{
    constexpr int k_STRESS_ROUNDS = 300;
    for (int round = 0; round < k_STRESS_ROUNDS; ++round) {
        SCOPED_TRACE(round);
        SessionHarnessOptions options;
        options.d_sessionIdentity = true;
        SessionHarness harness(options);
        ASSERT_EQ(0, harness.startConnected());
        const int outcome = round % 3 == 0 ? ISingleStepAuthorizer::e_AUTHORIZATION_FAILURE : 0;
        const bool asyncStop = round % 2 == 0;
        // The revocation runs unless the application's stop stopped the
        // scheduler first.
        race([&] { harness.authorizer().completeNext(outcome); },
             [&] {
                 EXPECT_TRUE(onTimerThread(harness, [&] { revokeSessionIdentity(harness); }));
                 harness.session().stop(asyncStop);
             });
        // Whatever is still up goes down now.
        harness.controller().complete(k_CANCELLED);
        harness.controller().reportStatus(IPlatformController::CONTROLLER_TERMINATED);
        EXPECT_EQ(SessionImpl::TERMINATED, harness.session().state());
        const std::vector<std::string> events = harness.takeEvents();
        int finals = 0;
        for (const std::string& event : events) {
            finals += event.find("SessionTerminated") != std::string::npos ||
                              event.find("SessionStartupFailure") != std::string::npos
                          ? 1
                          : 0;
        }
        EXPECT_EQ(1, finals) << ::testing::PrintToString(events);
        harness.destroySession();
    }
}

}  // namespace
}  // namespace qvlink::sessionImplStartConcurrencyTest
