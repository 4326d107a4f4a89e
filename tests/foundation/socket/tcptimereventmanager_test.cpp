#include "foundation/socket/tcptimereventmanager.h"

#include "testing/lowlevellogcapture.h"
#include "tests/foundation/socket/sockettesthelpers.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/platform/processes.h"
#include "foundation/threads/threadutil.h"
#include "foundation/time/systemtime.h"
#include "testing/deadline.h"

namespace qvlink::foundation {
namespace {

using testing_support::millisecondsFromNow;
using testing::TcpPair;
using testing_support::Latch;

// What the callbacks did, in order, from any thread.
class Recorder {
  public:
    void add(const std::string& entry)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_entries.push_back(entry);
    }
    std::vector<std::string> entries()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_entries;
    }

  private:
    std::mutex d_mutex;
    std::vector<std::string> d_entries;
};

std::string pidPrefix()
{
    return "(PID: " + std::to_string(platform::currentProcessId()) + ") ";
}

// Runs `function` on the dispatcher and waits until it has run.
void runOnDispatcher(TcpTimerEventManager& manager, const std::function<void()>& function)
{
    auto done = std::make_shared<Latch>();
    ASSERT_EQ(0, manager.execute([function, done] {
        function();
        done->set();
    }));
    ASSERT_TRUE(done->wait());
}

// Breaks the control channel from the dispatcher thread, where its ends do
// not change under the caller, by ending its writing direction.
void breakControlChannel(TcpTimerEventManager& manager)
{
    runOnDispatcher(manager, [&manager] {
        ASSERT_EQ(0, ::shutdown(manager.controlChannel().clientEnd(), SHUT_WR));
    });
}

// Waits until the dispatcher runs work from this thread over a control
// channel whose server end is not at its end of stream.
bool recovered(TcpTimerEventManager& manager)
{
    return testing::eventually([&manager] {
        auto healthy = std::make_shared<std::atomic<bool>>(false);
        auto done = std::make_shared<Latch>();
        if (manager.execute([&manager, healthy, done] {
                char c;
                *healthy = ::recv(manager.controlChannel().serverEnd(), &c, 1,
                                  MSG_PEEK | MSG_DONTWAIT) != 0;
                done->set();
            }) != 0) {
            return false;
        }
        return done->wait() && healthy->load();
    });
}

TEST(TcpTimerEventManagerTest, RequestKindsAndStates)
{
    using M = TcpTimerEventManager;
    const int kinds[] = {M::NO_OP,
                         M::TERMINATE,
                         M::DEREGISTER_ALL_SOCKET_EVENTS,
                         M::DEREGISTER_ALL_TIMERS,
                         M::DEREGISTER_SOCKET_EVENT,
                         M::DEREGISTER_SOCKET,
                         M::DEREGISTER_TIMER,
                         M::REGISTER_SOCKET_EVENT,
                         M::REGISTER_TIMER,
                         M::RESCHEDULE_TIMER,
                         M::IS_REGISTERED,
                         M::NUM_SOCKET_EVENTS};
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(i, kinds[i]);
    }
    EXPECT_EQ(0, M::ENABLED);
    EXPECT_EQ(1, M::DISABLED);
    EXPECT_EQ(3, M::MAX_NUM_RETRIES);
    EXPECT_EQ('S', ControlChannel::k_WAKEUP_BYTE);
}

TEST(TcpTimerEventManagerTest, EnableAndDisable)
{
    TcpTimerEventManager manager;
    EXPECT_FALSE(manager.isEnabled());
    EXPECT_EQ(0, manager.disable());
    EXPECT_EQ(0, manager.enable());
    EXPECT_TRUE(manager.isEnabled());
    EXPECT_EQ(0, manager.enable());
    EXPECT_TRUE(manager.hasSocketLimit());

    // On the dispatcher thread: disable refuses, enable has nothing to do.
    const std::uint32_t self = ThreadUtil::self().d_id;
    std::uint32_t dispatcher = 0;
    int disableRc = 0;
    int enableRc = -1;
    runOnDispatcher(manager, [&] {
        dispatcher = ThreadUtil::self().d_id;
        disableRc = manager.disable();
        enableRc = manager.enable();
    });
    EXPECT_NE(self, dispatcher);
    EXPECT_EQ(1, disableRc);
    EXPECT_EQ(0, enableRc);
    EXPECT_TRUE(manager.isEnabled());

    EXPECT_EQ(0, manager.disable());
    EXPECT_FALSE(manager.isEnabled());
    EXPECT_EQ(k_INVALID_SOCKET, manager.controlChannel().clientEnd());

    // Again, with thread attributes asking for a detached thread: the
    // dispatcher is joined all the same.
    ThreadAttributes attributes;
    attributes.setDetachedState(ThreadAttributes::e_CREATE_DETACHED);
    attributes.setThreadName("dispatcher");
    EXPECT_EQ(0, manager.enable(attributes));
    runOnDispatcher(manager, [] {});
    EXPECT_EQ(0, manager.disable());
    EXPECT_EQ(0, manager.enable());
    // Destroyed while enabled.
}

// `disable` joins the dispatcher without holding the state lock: a thread
// that holds a lock the dispatcher's last callback waits for can still call
// into the manager, and what it asked for is applied once the dispatcher is
// gone.
TEST(TcpTimerEventManagerTest, DisableDoesNotBlockCallersWhileJoining)
{
    TcpTimerEventManager manager;
    ASSERT_EQ(0, manager.enable());
    TcpPair pair;

    std::mutex channelLock;  // stands for a channel's own mutex
    Latch callbackStarted;
    Latch callerDone;
    std::unique_lock<std::mutex> held(channelLock);
    ASSERT_EQ(0, manager.execute([&] {
        callbackStarted.set();
        std::lock_guard<std::mutex> waitForCaller(channelLock);
    }));
    ASSERT_TRUE(callbackStarted.wait());

    std::atomic<int> disableRc{-1};
    std::thread disabler([&] { disableRc = manager.disable(); });
    // Wait (bounded) until the dispatcher has been told to terminate.
    for (int i = 0; i < 5000 && manager.isEnabled(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(manager.isEnabled());

    // Still holding the lock the dispatcher waits for.
    std::thread caller([&] {
        manager.registerSocketEvent(pair.server(), SocketEventType::READ, [] {});
        manager.registerTimer(TimeInterval(4000000000LL, 0), [] {});  // far ahead
        callerDone.set();
    });
    const bool callerReturned = callerDone.wait();
    held.unlock();
    caller.join();
    disabler.join();
    EXPECT_TRUE(callerReturned);
    EXPECT_EQ(0, disableRc.load());
    EXPECT_FALSE(manager.isEnabled());
    EXPECT_EQ(1, manager.isRegistered(pair.server(), SocketEventType::READ));
    EXPECT_EQ(1, manager.numTimers());
}

TEST(TcpTimerEventManagerTest, FunctionsQueuedWhileDisabledRunAfterEnable)
{
    auto token = std::make_shared<int>(0);
    std::atomic<bool> dropped{false};
    {
        TcpTimerEventManager manager;
        bool ran = false;
        EXPECT_EQ(0, manager.execute([&ran] { ran = true; }));
        EXPECT_FALSE(ran);
        // enable returns once the dispatcher has answered; the function was
        // queued before that answer.
        ASSERT_EQ(0, manager.enable());
        EXPECT_TRUE(ran);
        ASSERT_EQ(0, manager.disable());

        // Queued functions of a manager destroyed while disabled are never
        // called, and are released.
        EXPECT_EQ(0, manager.execute([token, &dropped] { dropped = true; }));
        EXPECT_EQ(2, token.use_count());
    }
    EXPECT_FALSE(dropped);
    EXPECT_EQ(1, token.use_count());
}

TEST(TcpTimerEventManagerTest, CycleOrderSocketsThenFunctionsThenTimers)
{
    TcpPair pair;
    ASSERT_EQ(1, ::send(pair.client(), "x", 1, 0));
    ASSERT_TRUE(testing::eventually([&] {
        char c;
        return ::recv(pair.server(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    }));

    TcpTimerEventManager manager;
    Recorder recorder;
    Latch timerFired;
    // Everything set up while disabled, so that the first cycle sees it all.
    ASSERT_EQ(0, manager.registerTimer(millisecondsFromNow(-1000), [&] {
        recorder.add("timer");
        timerFired.set();
    }) > 0 ? 0 : 1);
    ASSERT_EQ(0, manager.registerSocketEvent(pair.server(), SocketEventType::READ, [&] {
        recorder.add("socket");
        manager.deregisterSocket(pair.server());
    }));
    ASSERT_EQ(0, manager.execute([&] { recorder.add("function"); }));
    EXPECT_EQ(2, manager.numEvents());

    ASSERT_EQ(0, manager.enable());
    ASSERT_TRUE(timerFired.wait());
    EXPECT_EQ((std::vector<std::string>{"socket", "function", "timer"}), recorder.entries());
    EXPECT_EQ(0, manager.numEvents());
}

TEST(TcpTimerEventManagerTest, TimerBatches)
{
    TcpTimerEventManager manager;
    ASSERT_EQ(0, manager.enable());
    Recorder recorder;
    Latch done;
    TimerEventManager::TimerHandle c = 0;
    runOnDispatcher(manager, [&] {
        // Registered on the dispatcher: all due in the timer phase of this
        // cycle, as one batch.
        const TimeInterval due = millisecondsFromNow(-10);
        manager.registerTimer(due, [&] {
            recorder.add("a");
            manager.deregisterTimer(c);
        });
        manager.registerTimer(due, [&] { recorder.add("b"); });
        c = manager.registerTimer(due, [&] { recorder.add("c"); });
        manager.registerTimer(due, [&] {
            recorder.add("d");
            done.set();
        });
        EXPECT_EQ(4, manager.numTimers());
    });
    ASSERT_TRUE(done.wait());
    // Equal times fire in registration order; a timer removed by an earlier
    // one of the same batch does not fire.
    EXPECT_EQ((std::vector<std::string>{"a", "b", "d"}), recorder.entries());
    EXPECT_EQ(0, manager.numTimers());

    // Removing every timer drops the rest of the batch.
    Recorder second;
    runOnDispatcher(manager, [&] {
        const TimeInterval due = millisecondsFromNow(-10);
        manager.registerTimer(due, [&] {
            second.add("e");
            manager.deregisterAllTimers();
        });
        manager.registerTimer(due, [&] { second.add("f"); });
    });
    // A function queued from here runs after that cycle's timers.
    runOnDispatcher(manager, [] {});
    runOnDispatcher(manager, [] {});
    EXPECT_EQ(std::vector<std::string>{"e"}, second.entries());
}

TEST(TcpTimerEventManagerTest, TimersFromAnotherThread)
{
    TcpTimerEventManager manager;
    ASSERT_EQ(0, manager.enable());

    // The dispatcher waits without a limit; a new earliest timer wakes it.
    const TimerEventManager::TimerHandle far = manager.registerTimer(millisecondsFromNow(3600000), [] {});
    EXPECT_GT(far, 0);
    Latch fired;
    const TimerEventManager::TimerHandle soon = manager.registerTimer(millisecondsFromNow(0), [&] {
        fired.set();
    });
    EXPECT_GT(soon, 0);
    EXPECT_NE(far, soon);
    ASSERT_TRUE(fired.wait());
    EXPECT_EQ(1, manager.numTimers());

    // Moving the far timer to now makes it fire.
    Latch moved;
    const TimerEventManager::TimerHandle later =
        manager.registerTimer(millisecondsFromNow(7200000), [&] { moved.set(); });
    EXPECT_EQ(0, manager.rescheduleTimer(later, millisecondsFromNow(0)));
    ASSERT_TRUE(moved.wait());
    // A fired or unknown timer cannot be moved or removed.
    EXPECT_NE(0, manager.rescheduleTimer(later, millisecondsFromNow(0)));
    EXPECT_NE(0, manager.rescheduleTimer(12345, millisecondsFromNow(0)));
    manager.deregisterTimer(later);

    manager.deregisterTimer(far);
    EXPECT_EQ(0, manager.numTimers());
    manager.registerTimer(millisecondsFromNow(3600000), [] {});
    manager.registerTimer(millisecondsFromNow(3600000), [] {});
    EXPECT_EQ(2, manager.numTimers());
    manager.deregisterAllTimers();
    EXPECT_EQ(0, manager.numTimers());
}

TEST(TcpTimerEventManagerTest, NumEventsLeavesOutTheControlChannel)
{
    TcpPair a;
    TcpPair b;
    TcpTimerEventManager manager;
    ASSERT_EQ(0, manager.enable());
    EXPECT_EQ(0, manager.numEvents());
    EXPECT_EQ(0, manager.registerSocketEvent(a.server(), SocketEventType::READ, [] {}));
    EXPECT_EQ(0, manager.registerSocketEvent(b.server(), SocketEventType::READ, [] {}));
    for (int i = 0; i < 3; ++i) {
        manager.registerTimer(millisecondsFromNow(3600000), [] {});
    }
    // The synchronous queries come after the registrations in the queue.
    EXPECT_EQ(1, manager.numSocketEvents(a.server()));
    EXPECT_EQ(1, manager.isRegistered(b.server(), SocketEventType::READ));
    EXPECT_EQ(0, manager.isRegistered(b.server(), SocketEventType::WRITE));
    EXPECT_EQ(0, manager.numSocketEvents(a.client()));
    EXPECT_EQ(5, manager.numEvents());

    // Registrations and timers survive a disable.
    ASSERT_EQ(0, manager.disable());
    EXPECT_EQ(5, manager.numEvents());
    EXPECT_EQ(1, manager.isRegistered(a.server(), SocketEventType::READ));
    EXPECT_EQ(1, manager.numSocketEvents(b.server()));
    ASSERT_EQ(0, manager.enable());
    EXPECT_EQ(1, manager.isRegistered(a.server(), SocketEventType::READ));

    manager.deregisterSocketEvent(a.server(), SocketEventType::READ);
    EXPECT_EQ(0, manager.isRegistered(a.server(), SocketEventType::READ));
    EXPECT_EQ(4, manager.numEvents());
    manager.deregisterAll();
    EXPECT_EQ(0, manager.numSocketEvents(b.server()));
    EXPECT_EQ(0, manager.numEvents());

    // The control channel is still registered: cross-thread work still runs.
    runOnDispatcher(manager, [] {});
}

TEST(TcpTimerEventManagerTest, SocketCallbacksRunOnTheDispatcher)
{
    TcpPair pair;
    TcpTimerEventManager manager;
    ASSERT_EQ(0, manager.enable());
    Latch readable;
    std::uint32_t thread = 0;
    ASSERT_EQ(0, manager.registerSocketEvent(pair.server(), SocketEventType::READ, [&] {
        char c;
        ::recv(pair.server(), &c, 1, 0);
        thread = ThreadUtil::self().d_id;
        manager.deregisterSocketEvent(pair.server(), SocketEventType::READ);
        readable.set();
    }));
    ASSERT_EQ(1, ::send(pair.client(), "x", 1, 0));
    ASSERT_TRUE(readable.wait());
    EXPECT_NE(ThreadUtil::self().d_id, thread);
    EXPECT_EQ(0, manager.isRegistered(pair.server(), SocketEventType::READ));

    // Removing every socket event on the dispatcher keeps the channel.
    ASSERT_EQ(0, manager.registerSocketEvent(pair.client(), SocketEventType::WRITE, [] {}));
    runOnDispatcher(manager, [&] { manager.deregisterAllSocketEvents(); });
    EXPECT_EQ(0, manager.numEvents());
    runOnDispatcher(manager, [] {});
}

TEST(TcpTimerEventManagerTest, ReadGroupHolds255SocketsBesideTheControlChannel)
{
    TcpPair idle;
    std::vector<int> handles;
    for (int i = 0; i < 256; ++i) {
        handles.push_back(::dup(idle.server()));
        ASSERT_GE(handles.back(), 0);
    }
    TcpTimerEventManager manager;
    ASSERT_EQ(0, manager.enable());
    for (int i = 0; i < 256; ++i) {
        // From another thread the result only tells that the request went
        // out: the 256th is refused by the dispatcher but reported as 0.
        EXPECT_EQ(0, manager.registerSocketEvent(handles[static_cast<std::size_t>(i)],
                                                 SocketEventType::READ, [] {}));
    }
    EXPECT_EQ(1, manager.isRegistered(handles[254], SocketEventType::READ));
    EXPECT_EQ(0, manager.isRegistered(handles[255], SocketEventType::READ));
    EXPECT_EQ(255, manager.numEvents());
    // The write group is unaffected.
    EXPECT_EQ(0, manager.registerSocketEvent(handles[255], SocketEventType::WRITE, [] {}));
    EXPECT_EQ(1, manager.isRegistered(handles[255], SocketEventType::WRITE));

    manager.deregisterAllSocketEvents();
    EXPECT_EQ(0, manager.numSocketEvents(handles[0]));
    EXPECT_EQ(0, manager.numEvents());
    runOnDispatcher(manager, [] {});
    ASSERT_EQ(0, manager.disable());
    for (int fd : handles) {
        ::close(fd);
    }
}

TEST(TcpTimerEventManagerTest, WakeupBytes)
{
    TcpTimerEventManager manager;
    ASSERT_EQ(0, manager.enable());
    const ControlChannel& channel = manager.controlChannel();

    // Two calls from another thread in quick succession write one byte.
    Latch blocked;
    Latch release;
    Latch secondRan;
    ASSERT_EQ(0, manager.execute([&] {
        blocked.set();
        release.wait();
    }));
    ASSERT_TRUE(blocked.wait());
    const std::uint32_t before = channel.numBytesRead();
    ASSERT_EQ(0, manager.execute([] {}));
    ASSERT_EQ(0, manager.execute([&] { secondRan.set(); }));
    release.set();
    ASSERT_TRUE(secondRan.wait());
    EXPECT_EQ(before + 1, channel.numBytesRead());

    // A function queued on the dispatcher runs in the next cycle and writes
    // no byte.
    std::uint32_t atFirst = 0;
    std::uint32_t atSecond = 0;
    Latch nestedRan;
    ASSERT_EQ(0, manager.execute([&] {
        atFirst = channel.numBytesRead();
        manager.execute([&] {
            atSecond = channel.numBytesRead();
            nestedRan.set();
        });
    }));
    ASSERT_TRUE(nestedRan.wait());
    EXPECT_EQ(atFirst, atSecond);
    EXPECT_EQ(0, channel.pendingCount());
}

TEST(TcpTimerEventManagerTest, FailedWakeupsAreReported)
{
    testing_support::LowLevelLogCapture capture;
    TcpPair pair;
    TcpTimerEventManager manager;
    ASSERT_EQ(0, manager.enable());
    const TimerEventManager::TimerHandle far = manager.registerTimer(millisecondsFromNow(3600000), [] {});
    ASSERT_GT(far, 0);

    Latch blocked;
    Latch release;
    ASSERT_EQ(0, manager.execute([&] {
        blocked.set();
        release.wait();
    }));
    ASSERT_TRUE(blocked.wait());
    capture.clear();
    // Break the channel while the dispatcher is busy: every wake-up fails.
    ASSERT_EQ(0, ::shutdown(manager.controlChannel().clientEnd(), SHUT_WR));

    bool dropped = false;
    EXPECT_EQ(-3, manager.execute([&] { dropped = true; }));
    EXPECT_EQ(-1, manager.registerSocketEvent(pair.server(), SocketEventType::READ, [] {}));
    EXPECT_EQ(TimerEventManager::k_NULL_TIMER, manager.registerTimer(millisecondsFromNow(0), [] {}));
    EXPECT_EQ(1, manager.numTimers());
    EXPECT_NE(0, manager.rescheduleTimer(far, millisecondsFromNow(0)));
    EXPECT_EQ(0, manager.numTimers());  // the timer was removed
    EXPECT_EQ(-1, manager.isRegistered(pair.server(), SocketEventType::READ));
    EXPECT_EQ(-1, manager.numSocketEvents(pair.server()));

    const std::string expected = pidPrefix() +
                                 "Failed to communicate request to control channel "
                                 "(platformErrorCode = 32, rc = -3).\n";
    const auto messages = capture.messages();
    ASSERT_EQ(6u, messages.size());
    for (const auto& message : messages) {
        EXPECT_EQ(LowLevelLog::e_ERROR, message.severity);
        EXPECT_EQ(expected, message.text);
    }

    // Released, the dispatcher finds the channel's end and re-creates it.
    release.set();
    auto done = std::make_shared<Latch>();
    ASSERT_TRUE(testing::eventually([&] { return manager.execute([done] { done->set(); }) == 0; }));
    ASSERT_TRUE(done->wait());
    EXPECT_FALSE(dropped);
    EXPECT_EQ(0, manager.registerSocketEvent(pair.server(), SocketEventType::READ, [] {}));
    EXPECT_EQ(1, manager.isRegistered(pair.server(), SocketEventType::READ));
    EXPECT_EQ(0, manager.disable());
}

TEST(TcpTimerEventManagerTest, BrokenControlChannelIsRecreatedThreeTimes)
{
    testing_support::LowLevelLogCapture capture;
    TcpTimerEventManager manager;
    ASSERT_EQ(0, manager.enable());
    for (int i = 0; i < TcpTimerEventManager::MAX_NUM_RETRIES; ++i) {
        SCOPED_TRACE(i);
        breakControlChannel(manager);
        ASSERT_TRUE(recovered(manager));
    }
    EXPECT_EQ(0, manager.disable());
    // A new channel comes with the next enable.
    EXPECT_EQ(0, manager.enable());
    runOnDispatcher(manager, [] {});
}

TEST(TcpTimerEventManagerDeathTest, AFourthBreakageIsAnAssertion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            testing_support::LowLevelLogCapture quiet;
            TcpTimerEventManager manager;
            if (manager.enable() != 0) {
                std::_Exit(1);
            }
            for (int i = 0; i < TcpTimerEventManager::MAX_NUM_RETRIES; ++i) {
                breakControlChannel(manager);
                if (!recovered(manager)) {
                    std::_Exit(2);
                }
            }
            // Failed-wake-up lines went to the capture; the assertion goes
            // to standard error.
            LowLevelLog::setHandler(&LowLevelLog::defaultHandler);
            breakControlChannel(manager);
            testing::eventually([] { return false; });
            std::_Exit(0);
        },
        "d_numControlChannelReinitializations <= MAX_NUM_RETRIES");
}

TEST(TcpTimerEventManagerTest, EnableFailsWhenTheReadGroupIsFull)
{
    testing_support::LowLevelLogCapture capture;
    TcpTimerEventManager manager;
    // While disabled registrations act directly; no wait looks at them.
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(0, manager.registerSocketEvent(100000 + i, SocketEventType::READ, [] {}));
    }
    EXPECT_EQ(256, manager.numEvents());
    EXPECT_EQ(-1, manager.registerSocketEvent(200000, SocketEventType::READ, [] {}));
    EXPECT_EQ(-1, manager.enable());
    EXPECT_FALSE(manager.isEnabled());
    const auto messages = capture.messages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(LowLevelLog::e_ERROR, messages[0].severity);
    EXPECT_EQ(pidPrefix() +
                  "Failed to register controlChannel for READ events in TcpTimerEventManager "
                  "enable() (rc = -1).\n",
              messages[0].text);

    manager.deregisterSocket(100000);
    EXPECT_EQ(255, manager.numEvents());
    EXPECT_EQ(0, manager.enable());
    // The first wait finds that the remaining handles are not open and drops
    // them, one line each; the dispatcher does not spin on them.
    EXPECT_EQ(0, manager.numEvents());
    EXPECT_EQ(0, manager.isRegistered(100001, SocketEventType::READ));
    const auto later = capture.messages();
    ASSERT_EQ(256u, later.size());
    EXPECT_EQ(pidPrefix() +
                  "Socket handle 100255 is not open; its 1 registrations are removed from the "
                  "event manager.\n",
              later.back().text);
    runOnDispatcher(manager, [] {});
}

TEST(TcpTimerEventManagerDeathTest, FailingToCreateTheControlChannelIsLogged)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            testing_support::LowLevelLogCapture capture;
            TcpTimerEventManager manager;
            // No descriptor can be opened any more.
            const rlim_t open = static_cast<rlim_t>(testing::numOpenDescriptors() - 1);
            rlimit limit;
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = open;
            ::setrlimit(RLIMIT_NOFILE, &limit);
            const int rc = manager.enable();
            const auto messages = capture.messages();
            const std::string expected =
                pidPrefix() +
                "Failed to create control channel (platformErrorCode = 24, rc = -5).\n";
            const bool ok = rc == -1 && !manager.isEnabled() && messages.size() == 1 &&
                            messages[0].text == expected && messages[0].severity == 1;
            if (!ok) {
                std::fprintf(stderr, "rc %d, %zu messages: %s", rc, messages.size(),
                             messages.empty() ? "" : messages[0].text.c_str());
            }
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(TcpTimerEventManagerTest, TimeMetricsAreCollected)
{
    TcpTimerEventManager manager;
    ASSERT_NE(nullptr, manager.timeMetrics());
    ASSERT_EQ(0, manager.enable());
    runOnDispatcher(manager, [] {});
    const int busy = manager.timeMetrics()->percentage(TimeMetrics::e_BUSY);
    const int waiting = manager.timeMetrics()->percentage(TimeMetrics::e_WAITING);
    EXPECT_GE(busy, 0);
    EXPECT_LE(busy + waiting, 100);
    ASSERT_EQ(0, manager.disable());
    EXPECT_EQ(TimeMetrics::e_WAITING, manager.timeMetrics()->currentCategory());

    // The channel pool's form, without metrics.
    TcpTimerEventManager quiet(0, false);
    ASSERT_EQ(0, quiet.enable());
    runOnDispatcher(quiet, [] {});
    EXPECT_EQ(TimeMetrics::e_WAITING, quiet.timeMetrics()->currentCategory());
}

}  // namespace
}  // namespace qvlink::foundation
