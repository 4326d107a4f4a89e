/*
 * Exercises an event manager that waits on registered sockets and runs a callback for each ready
 * registration, and the time metrics it reports to. A test registers callbacks by socket and event
 * type, makes real loopback sockets ready, calls dispatch with or without a deadline, and checks
 * the returned count against the callbacks that ran. Callbacks may change the registrations while
 * a dispatch is under way. The metrics split elapsed time between waiting and busy, and their own
 * test replaces the clock with a global that it moves by hand.
 */
#include "foundation/socket/defaulteventmanager.h"

#include "testing/lowlevellogcapture.h"
#include "tests/foundation/socket/sockettesthelpers.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "foundation/platform/processes.h"
#include "foundation/socket/timemetrics.h"
#include "foundation/time/systemtime.h"
#include "testing/deadline.h"

namespace qvlink::foundation {
namespace {

using testing_support::millisecondsFromNow;
using testing::TcpPair;

// In nanoseconds, the unit of the second argument of addInterval.
constexpr std::int64_t k_MILLISECOND = 1000000;

TEST(DefaultEventManagerTest, EachGroupHoldsAtMost256Sockets)
{
    // Registration does not look at the handles, so plain numbers do.
    struct Case {
        // Shown in the trace, so a failure inside the loop names the row it came from.
        int line;
        SocketEventType::Value filled;
        SocketEventType::Value sameGroup;
        SocketEventType::Value otherGroup;
    };
    // READ and ACCEPT share one limit, WRITE and CONNECT the other. Each type takes a turn at
    // filling its group.
    const Case cases[] = {
        {__LINE__, SocketEventType::READ, SocketEventType::ACCEPT, SocketEventType::WRITE},
        {__LINE__, SocketEventType::ACCEPT, SocketEventType::READ, SocketEventType::CONNECT},
        {__LINE__, SocketEventType::WRITE, SocketEventType::CONNECT, SocketEventType::READ},
        {__LINE__, SocketEventType::CONNECT, SocketEventType::WRITE, SocketEventType::ACCEPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        DefaultEventManager manager;
        EXPECT_TRUE(manager.hasSocketLimit());
        for (int i = 0; i < 256; ++i) {
            ASSERT_EQ(0, manager.registerSocketEvent(1000 + i, c.filled, [] {}));
        }
        EXPECT_EQ(-1, manager.registerSocketEvent(2000, c.filled, [] {}));
        EXPECT_EQ(-1, manager.registerSocketEvent(2000, c.sameGroup, [] {}));
        // Even replacing a callback is refused while the group is full.
        EXPECT_EQ(-1, manager.registerSocketEvent(1000, c.filled, [] {}));
        EXPECT_FALSE(manager.isRegistered(2000, c.filled));
        // The other group still takes sockets, the same ones included.
        EXPECT_EQ(0, manager.registerSocketEvent(2000, c.otherGroup, [] {}));
        EXPECT_EQ(0, manager.registerSocketEvent(1000, c.otherGroup, [] {}));
        // The 256 that filled the group plus the two in the other group; the refused calls added
        // nothing.
        EXPECT_EQ(258, manager.numEvents());

        // Room again after one deregistration.
        manager.deregisterSocketEvent(1000, c.filled);
        // The group went down to 255, so this registration fills it again.
        EXPECT_EQ(0, manager.registerSocketEvent(2000, c.filled, [] {}));
        EXPECT_EQ(0, manager.deregisterAll());
        EXPECT_EQ(0, manager.numEvents());
        // deregisterAll must also reset the group's count, or the manager would stay full while
        // holding no events.
        EXPECT_EQ(0, manager.registerSocketEvent(3000, c.filled, [] {}));
    }
}

TEST(DefaultEventManagerTest, RegistrationBookkeeping)
{
    DefaultEventManager manager;
    int calls = 0;
    // Registering again replaces the callback.
    ASSERT_EQ(0, manager.registerSocketEvent(5, SocketEventType::READ, [&] { calls += 1; }));
    ASSERT_EQ(0, manager.registerSocketEvent(5, SocketEventType::READ, [&] { calls += 10; }));
    // A replacement keeps the count at 1, since socket and event type together form the key.
    EXPECT_EQ(1, manager.numEvents());
    EXPECT_EQ(1, manager.numSocketEvents(5));
    ASSERT_EQ(0, manager.registerSocketEvent(5, SocketEventType::WRITE, [] {}));
    ASSERT_EQ(0, manager.registerSocketEvent(6, SocketEventType::ACCEPT, [] {}));
    EXPECT_EQ(3, manager.numEvents());
    EXPECT_EQ(2, manager.numSocketEvents(5));
    EXPECT_TRUE(manager.isRegistered(5, SocketEventType::WRITE));
    EXPECT_FALSE(manager.isRegistered(5, SocketEventType::CONNECT));
    EXPECT_FALSE(manager.isRegistered(7, SocketEventType::READ));

    // Read and write: 2 removed, numEvents 2 lower.
    EXPECT_EQ(2, manager.deregisterSocket(5));
    EXPECT_EQ(1, manager.numEvents());
    EXPECT_EQ(0, manager.numSocketEvents(5));
    EXPECT_EQ(0, manager.deregisterSocket(5));
    // Removing what is absent changes nothing.
    manager.deregisterSocketEvent(6, SocketEventType::READ);
    manager.deregisterSocketEvent(9, SocketEventType::READ);
    EXPECT_EQ(1, manager.numEvents());
    EXPECT_EQ(0, calls);
}

TEST(DefaultEventManagerTest, DispatchCallsTheReadyCallbacks)
{
    TcpPair a;
    TcpPair b;
    DefaultEventManager manager;
    std::vector<std::string> calls;
    // Replaced by the next call. Its separate text would show up in the results if the old
    // callback were still run.
    ASSERT_EQ(0, manager.registerSocketEvent(a.server(), SocketEventType::READ,
                                             [&] { calls.push_back("a read (first)"); }));
    ASSERT_EQ(0, manager.registerSocketEvent(a.server(), SocketEventType::READ,
                                             [&] { calls.push_back("a read"); }));
    ASSERT_EQ(0, manager.registerSocketEvent(a.server(), SocketEventType::WRITE,
                                             [&] { calls.push_back("a write"); }));
    ASSERT_EQ(0, manager.registerSocketEvent(b.server(), SocketEventType::READ,
                                             [&] { calls.push_back("b read"); }));

    // Only "a" is writable: nothing is readable yet.
    EXPECT_EQ(1, manager.dispatch(millisecondsFromNow(5000), 0));
    EXPECT_EQ(std::vector<std::string>{"a write"}, calls);
    // Without this the socket would stay writable and the next dispatch would return 1 at once,
    // with no time-out to observe.
    manager.deregisterSocketEvent(a.server(), SocketEventType::WRITE);

    // Nothing ready: the wait times out.
    calls.clear();
    EXPECT_EQ(0, manager.dispatch(millisecondsFromNow(20), 0));
    EXPECT_TRUE(calls.empty());

    ASSERT_EQ(1, ::send(a.client(), "x", 1, 0));
    ASSERT_EQ(1, ::send(b.client(), "y", 1, 0));
    // Waits until both bytes have arrived. Otherwise dispatch could return after the first one and
    // report 1 in place of 2.
    ASSERT_TRUE(testing::eventually([&] {
        char c;
        return ::recv(a.server(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1 &&
               ::recv(b.server(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    }));
    // Each ready registration once.
    EXPECT_EQ(2, manager.dispatch(millisecondsFromNow(5000), 0));
    // The order in which ready sockets are served isn't part of the contract, so the names are
    // sorted before the comparison.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ((std::vector<std::string>{"a read", "b read"}), calls);

    // The untimed form; and with nothing registered it returns at once.
    calls.clear();
    // The callbacks never read the bytes, so both sockets are still ready and both are reported
    // again.
    EXPECT_EQ(2, manager.dispatch(0));
    EXPECT_EQ(0, manager.deregisterAll());
    EXPECT_EQ(0, manager.dispatch(0));
}

TEST(DefaultEventManagerTest, ACallbackCanSuppressAnotherSignalledCallback)
{
    TcpPair a;
    TcpPair b;
    DefaultEventManager manager;
    std::vector<int> called;
    // Whichever runs first deregisters the other.
    ASSERT_EQ(0, manager.registerSocketEvent(a.server(), SocketEventType::READ, [&] {
        called.push_back(a.server());
        manager.deregisterSocketEvent(b.server(), SocketEventType::READ);
    }));
    ASSERT_EQ(0, manager.registerSocketEvent(b.server(), SocketEventType::READ, [&] {
        called.push_back(b.server());
        manager.deregisterSocketEvent(a.server(), SocketEventType::READ);
    }));
    ASSERT_EQ(1, ::send(a.client(), "x", 1, 0));
    ASSERT_EQ(1, ::send(b.client(), "y", 1, 0));
    ASSERT_TRUE(testing::eventually([&] {
        char c;
        return ::recv(a.server(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1 &&
               ::recv(b.server(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    }));
    // Both sockets are signalled, but the result counts only callbacks that ran. The manager must
    // therefore look a registration up again just before calling it.
    EXPECT_EQ(1, manager.dispatch(0));
    EXPECT_EQ(1u, called.size());
    EXPECT_EQ(1, manager.numEvents());
    // The callback that ran is the one whose registration is left, whichever of the two it was.
    EXPECT_TRUE(manager.isRegistered(called[0], SocketEventType::READ));
}

TEST(DefaultEventManagerTest, ACallbackMayDeregisterItselfAndRegisterOthers)
{
    TcpPair a;
    DefaultEventManager manager;
    int calls = 0;
    ASSERT_EQ(0, manager.registerSocketEvent(a.server(), SocketEventType::WRITE, [&] {
        ++calls;
        // The callback removes its own registration and goes on using its captures on the next
        // line, so the manager has to keep the callable alive until it returns.
        manager.deregisterSocket(a.server());
        manager.registerSocketEvent(a.client(), SocketEventType::WRITE, [&] { calls += 100; });
    }));
    // The client end is writable already, but a registration added during a dispatch waits for the
    // next one: calls is 1 here and 101 after the second round.
    EXPECT_EQ(1, manager.dispatch(0));
    EXPECT_EQ(1, calls);
    EXPECT_EQ(1, manager.dispatch(0));
    EXPECT_EQ(101, calls);
}

TEST(DefaultEventManagerTest, FailedNonBlockingConnectCallsConnect)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const sockaddr_in address = testing::loopback(testing::closedPort());
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // A non-blocking connect usually reports that it is in progress, but over loopback the outcome
    // may also be known at once.
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS || errno == ECONNREFUSED);
    DefaultEventManager manager;
    int connects = 0;
    ASSERT_EQ(0, manager.registerSocketEvent(fd, SocketEventType::CONNECT, [&] { ++connects; }));
    // A failed attempt is reported through the same callback as a successful one; the callback's
    // owner learns the outcome from SO_ERROR.
    EXPECT_EQ(1, manager.dispatch(millisecondsFromNow(5000), 0));
    EXPECT_EQ(1, connects);
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    // Reading SO_ERROR clears it, so finding the error here also shows that the manager left it
    // for the caller.
    EXPECT_EQ(ECONNREFUSED, error);
    ::close(fd);
}

TEST(DefaultEventManagerTest, AHandleThatIsNotOpenIsDroppedNotSpunOn)
{
    testing_support::LowLevelLogCapture capture;
    TcpPair a;
    DefaultEventManager manager;
    int calls = 0;
    // A duplicate can be closed on its own, which leaves the pair's descriptors open for the pair
    // to close.
    const int fd = ::dup(a.server());
    ASSERT_EQ(0, manager.registerSocketEvent(fd, SocketEventType::READ, [&] { ++calls; }));
    ASSERT_EQ(0, manager.registerSocketEvent(fd, SocketEventType::WRITE, [&] { ++calls; }));
    ASSERT_EQ(0, manager.registerSocketEvent(a.client(), SocketEventType::READ, [&] { ++calls; }));
    ::close(fd);

    // The closed handle ends the wait early, but no callback runs, so the result is 0 although the
    // deadline is far off.
    EXPECT_EQ(0, manager.dispatch(millisecondsFromNow(5000), 0));
    EXPECT_EQ(0, calls);
    // Both registrations of the closed handle are gone and the client's is left. The two removals
    // share one log message.
    EXPECT_EQ(1, manager.numEvents());
    EXPECT_FALSE(manager.isRegistered(fd, SocketEventType::READ));
    const auto messages = capture.messages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(LowLevelLog::e_ERROR, messages[0].severity);
    EXPECT_EQ("(PID: " + std::to_string(platform::currentProcessId()) + ") Socket handle " +
                  std::to_string(fd) +
                  " is not open; its 2 registrations are removed from the event manager.\n",
              messages[0].text);

    // The next wait blocks as usual.
    EXPECT_EQ(0, manager.dispatch(millisecondsFromNow(20), 0));
}

TEST(DefaultEventManagerTest, EmptyDispatchSleepsUntilTheDeadline)
{
    DefaultEventManager manager;
    const TimeInterval deadline = millisecondsFromNow(30);
    EXPECT_EQ(0, manager.dispatch(deadline, 0));
    // Sleeping must not end early: the clock has reached the deadline by the time dispatch
    // returns.
    EXPECT_LE(deadline, CurrentTime::now());

    // A past deadline sleeps 1 millisecond and returns.
    EXPECT_EQ(0, manager.dispatch(TimeInterval(0, 0), 0));
}

TEST(DefaultEventManagerTest, ADeadlineUnder10MillisecondsWaits10)
{
    TcpPair a;
    DefaultEventManager manager;
    ASSERT_EQ(0, manager.registerSocketEvent(a.server(), SocketEventType::READ, [] {}));
    // Still ahead when the manager reads the clock, whatever the load.
    const auto start = std::chrono::steady_clock::now();
    // No byte is sent, so only the time-out can end the wait. With 9 milliseconds left the manager
    // must still wait at least 10.
    EXPECT_EQ(0, manager.dispatch(millisecondsFromNow(9), 0));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
}

TEST(DefaultEventManagerTest, MetricsRecordWaitingAndBusy)
{
    // Two categories, starting as busy, the state the manager has to restore after each wait.
    TimeMetrics metrics(2, TimeMetrics::e_BUSY);
    TcpPair a;
    DefaultEventManager manager(&metrics);
    ASSERT_EQ(0, manager.registerSocketEvent(a.server(), SocketEventType::READ, [&] {
        // While a callback runs the manager is busy.
        EXPECT_EQ(TimeMetrics::e_BUSY, metrics.currentCategory());
    }));
    ASSERT_EQ(1, ::send(a.client(), "x", 1, 0));
    EXPECT_EQ(1, manager.dispatch(millisecondsFromNow(5000), 0));
    // The switch back to busy has to happen after a wait that ran callbacks and, below, after a
    // sleep with nothing registered.
    EXPECT_EQ(TimeMetrics::e_BUSY, metrics.currentCategory());
    manager.deregisterAll();
    EXPECT_EQ(0, manager.dispatch(TimeInterval(0, 0), 0));
    EXPECT_EQ(TimeMetrics::e_BUSY, metrics.currentCategory());
}

// ---------------------------------------------------------------------------
// TimeMetrics, on a clock the test moves.

TimeInterval g_now(1000, 0);

// TimeMetrics is given the address of this function as its clock, so the time has to live in a
// global.
TimeInterval testNow()
{
    return g_now;
}

void advanceMilliseconds(int milliseconds)
{
    g_now.addInterval(0, std::int64_t(milliseconds) * k_MILLISECOND);
}

TEST(TimeMetricsTest, Percentages)
{
    // The clock is shared state, so it is set before the metrics object takes its starting time
    // from it.
    g_now = TimeInterval(1000, 0);
    TimeMetrics metrics(2, TimeMetrics::e_WAITING, nullptr, &testNow);
    // Nothing charged yet.
    EXPECT_EQ(0, metrics.percentage(0));
    EXPECT_EQ(0, metrics.percentage(1));

    advanceMilliseconds(750);
    metrics.switchTo(TimeMetrics::e_BUSY);  // 750 ms waiting
    advanceMilliseconds(250);
    // The busy period is still running, so percentage must count time up to now: 250 of 1000 is
    // 25.
    EXPECT_EQ(25, metrics.percentage(1));   // 250 ms busy
    EXPECT_EQ(75, metrics.percentage(0));

    // Truncated: 1 of 3 is 33.
    metrics.resetAll();
    // resetAll clears the times but keeps the current category, so these 100 milliseconds count as
    // busy.
    advanceMilliseconds(100);
    metrics.switchTo(TimeMetrics::e_WAITING);
    advanceMilliseconds(200);
    // 200 of 300 gives 66 and 100 of 300 gives 33, so the percentages need not add up to 100.
    EXPECT_EQ(66, metrics.percentage(0));
    EXPECT_EQ(33, metrics.percentage(1));

    // Right after resetAll, a category other than the current one has 0.
    metrics.resetAll();
    advanceMilliseconds(40);
    EXPECT_EQ(0, metrics.percentage(1));
    EXPECT_EQ(100, metrics.percentage(0));
    EXPECT_EQ(TimeMetrics::e_WAITING, metrics.currentCategory());

    // Sub-millisecond time is dropped at each charge.
    metrics.resetAll();
    // One nanosecond short of a millisecond, so the charge is 0 and the total stays 0.
    g_now.addInterval(0, 999999);
    EXPECT_EQ(0, metrics.percentage(0));
}

}  // namespace
}  // namespace qvlink::foundation
