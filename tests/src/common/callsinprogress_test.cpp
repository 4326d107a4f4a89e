// The record of an object's callbacks in progress and jobs queued, which a
// synchronous stop waits on: whom a stop waits for, from outside every
// callback and from inside one, and two stops from callbacks on two threads.

#include "src/common/callsinprogress.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "testing/childprocess.h"
#include "testing/threadfixtures.h"

namespace qvlink::callsInProgressTest {
namespace {

using testing_support::eventually;
using testing_support::Latch;

// Runs `body` on a detached thread; `done` is set when it returns.
void detached(std::function<void()> body, std::shared_ptr<std::atomic<bool>> done)
{
    std::thread([body = std::move(body), done = std::move(done)] {
        body();
        *done = true;
    }).detach();
}

// A stop from outside every callback waits for the calls in progress on
// other threads and for the queued jobs until each has begun and ended or
// was dropped unrun; a stop from inside a callback waits for neither itself
// nor the queued jobs.
TEST(CallsInProgressTest, WhomAStopWaitsFor)
{
    auto calls = std::make_shared<CallsInProgress>();
    EXPECT_EQ(0, calls->numOthers());

    auto queued = std::make_unique<CallsInProgress::Ticket>(calls);
    auto copy = std::make_unique<CallsInProgress::Ticket>(*queued);
    auto dropped = std::make_unique<CallsInProgress::Ticket>(calls);
    EXPECT_EQ(2, calls->numOthers());
    dropped.reset();
    EXPECT_EQ(1, calls->numOthers());

    // Inside a callback on this thread: the queued job does not count.
    {
        const CallsInProgress::Scope scope(calls);
        EXPECT_EQ(0, calls->numOthers());
        calls->waitForOthers();
    }

    // The queued job begins on another thread and holds on.
    Latch begun;
    Latch release;
    std::atomic<bool> stopReturned{false};
    std::atomic<bool> returnedWhileRunning{false};
    {
        testing_support::TestThread job([&, ticket = *queued] {
            const CallsInProgress::Scope scope(ticket);
            begun.set();
            EXPECT_TRUE(release.wait());
            returnedWhileRunning = stopReturned.load();
        });
        queued.reset();
        copy.reset();
        ASSERT_TRUE(begun.wait());
        EXPECT_EQ(1, calls->numOthers());
        testing_support::TestThread stopper([&] {
            calls->waitForOthers();
            stopReturned = true;
        });
        release.set();
    }
    EXPECT_TRUE(stopReturned.load());
    EXPECT_FALSE(returnedWhileRunning.load());
    EXPECT_EQ(0, calls->numOthers());
}

// Two threads inside the object's callbacks each stop it synchronously:
// neither waits for the other, so both return.
TEST(CallsInProgressTest, StopsFromCallbacksOnTwoThreadsDoNotWaitForEachOther)
{
    testing_support::runInChild([] {
        auto calls = std::make_shared<CallsInProgress>();
        std::atomic<int> inside{0};
        std::atomic<int> stopped{0};
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto otherDone = std::make_shared<std::atomic<bool>>(false);
        const auto callback = [calls, &inside, &stopped] {
            const CallsInProgress::Scope scope(calls);
            ++inside;
            EXPECT_TRUE(eventually([&] { return inside.load() == 2; }));
            calls->waitForOthers();
            ++stopped;
        };
        detached(callback, done);
        detached(callback, otherDone);
        if (!eventually([&] { return done->load() && otherDone->load(); })) {
            // The two threads wait for each other and cannot be ended.
            ADD_FAILURE() << "the two stops wait for each other";
            std::fflush(nullptr);
            std::_Exit(1);
        }
        EXPECT_EQ(2, stopped.load());
        EXPECT_EQ(0, calls->numOthers());
    });
}

}  // namespace
}  // namespace qvlink::callsInProgressTest
