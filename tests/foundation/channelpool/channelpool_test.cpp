// The channel pool itself: channel ids, dispatchers, starting and stopping,
// clocks, time metrics, importing and admission.

#include "foundation/socket/channelpool.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "foundation/buffers/blobutil.h"
#include "foundation/socket/channelpoolchannel.h"
#include "foundation/time/systemtime.h"
#include "testing/channelpoolfixtures.h"
#include "testing/channelpoolharness.h"
#include "testing/deadline.h"

namespace qvlink::foundation {
namespace {

using testing_support::millisecondsFromNow;
using namespace channelpool_testing;

// Drives a real pool over loopback TCP connections and checks what its dispatcher threads report.
// A typical test connects a socket to the peer, imports it under a source id, has the peer accept
// it, and waits for the opening event, which yields the channel id used by later calls. Callbacks
// run on dispatcher threads and store what they see in shared event lists or latches, which the
// test thread waits on before it compares. Waiting for a close or passing a barrier before the
// next step keeps the expected order of events definite.
ChannelPoolConfiguration smallConfig(int maxThreads = 1)
{
    ChannelPoolConfiguration config;
    config.setMaxThreads(maxThreads);
    config.setReadTimeout(0.0);
    return config;
}

// Gives one number that can be subtracted and compared with a margin: 2 s and 500000000 ns become
// 2.5. For times counted from the epoch a double still resolves well under a microsecond, far
// finer than the margins used here.
double secondsOf(const TimeInterval& t)
{
    return double(t.seconds()) + double(t.nanoseconds()) / 1e9;
}

// The three checks on the first id cover all 32 bits, so it is exactly 0x800000. The second id has
// the same low 23 bits but 1 in the top eight, which makes it 0x1800000 with the busy bit. Code
// that kept the old number can thus never address the new channel in the same slot.
TEST(ChannelPoolTest, ChannelIdsCarryTheBusyBitAndAGeneration)
{
    PythonPeer peer;
    PoolHarness harness(smallConfig());
    ASSERT_EQ(0, harness.pool().start());

    ASSERT_EQ(0, harness.importFd(connectTo(peer.port()), 7));
    ASSERT_EQ("0", peer.command("accept"));
    const int first = harness.waitOpened(7);
    ASSERT_NE(0, first);
    EXPECT_EQ(0x800000, std::uint32_t(first) & 0x800000u);
    EXPECT_EQ(0u, std::uint32_t(first) & 0x7fffffu);  // slot 0
    EXPECT_EQ(0u, std::uint32_t(first) >> 24);        // generation 0

    ASSERT_EQ(0, harness.pool().shutdown(first, ShutdownType::SHUTDOWN_BOTH));
    // The slot has to be released before the next import, or the second channel could land in
    // another slot and the generation check would test nothing.
    ASSERT_TRUE(harness.waitEvent(first, ChannelEvents::CHANNEL_CLOSED));
    // The peer numbers its connections from 0 in the order it accepts them. End of stream there
    // shows that the shutdown reached the socket and not just the pool's own records.
    EXPECT_EQ("EOF", peer.command("eof 0"));

    // The slot is reused under the next generation; the old id is stale.
    ASSERT_EQ(0, harness.importFd(connectTo(peer.port()), 8));
    ASSERT_EQ("1", peer.command("accept"));
    const int second = harness.waitOpened(8);
    EXPECT_EQ(0u, std::uint32_t(second) & 0x7fffffu);
    EXPECT_EQ(1u, std::uint32_t(second) >> 24);

    // Every operation on the stale id gives its own no-channel result.
    ChannelPool& pool = harness.pool();
    char byte = 'x';
    const ConstSocketBuffer vector(&byte, 1);
    Blob blob;
    IPv4Address address;
    std::int64_t a, b, c;
    int q1, q2;
    int error = 0;
    // The no-channel code depends on the call: writes give -5, shutdown, reading and the local
    // address -1, options, peer address and counters 1, and addClock 2. A caller that tests only
    // for negative values would miss the last two groups. An empty payload still gives -5, so the
    // missing channel decides the result.
    EXPECT_EQ(-5, pool.write(first, blob, 100));
    EXPECT_EQ(-5, pool.write(first, std::make_shared<Blob>(), 100));
    EXPECT_EQ(-5, pool.write(first, DataMsg(), 100));
    EXPECT_EQ(-5, pool.write(first, &vector, 1));
    EXPECT_EQ(-1, pool.shutdown(first, ShutdownType::SHUTDOWN_BOTH));
    EXPECT_EQ(-1, pool.shutdown(first, ChannelPool::e_IMMEDIATE));
    EXPECT_EQ(-1, pool.enableReading(first));
    EXPECT_EQ(-1, pool.disableReading(first));
    EXPECT_EQ(1, pool.setChannelSocketOption(TCP_NODELAY, IPPROTO_TCP, 1, first, &error));
    EXPECT_EQ(-1, pool.channelLocalAddress(&address, first, &error));
    EXPECT_EQ(1, pool.channelPeerAddress(&address, first));
    EXPECT_EQ(1, pool.channelByteCounts(&a, &b, &c, first));
    EXPECT_EQ(1, pool.channelWriteQueueSizes(&q1, &q2, first));
    EXPECT_EQ(2, pool.addClock([] {}, CurrentTime::now(), TimeInterval(), 1, first));
    pool.setChannelUserData(first, &byte);  // nothing happens

    // The live id still works.
    EXPECT_EQ(0, pool.write(second, &vector, 1));
    // The arguments are the peer's connection number and the byte count; the reply is in hex, and
    // 'x' is 0x78.
    EXPECT_EQ("78", peer.command("recv 1 1"));
    EXPECT_EQ(0, pool.channelPeerAddress(&address, second));
    EXPECT_EQ(IPv4Address("127.0.0.1", peer.port()), address);
    EXPECT_EQ(0, pool.setChannelSocketOption(TCP_NODELAY, IPPROTO_TCP, 1, second, &error));
}

TEST(ChannelPoolTest, StartAndStopAreIdempotent)
{
    PoolHarness harness(smallConfig(2));
    EXPECT_EQ(0, harness.pool().stop());  // never started
    EXPECT_EQ(0, harness.pool().start());
    EXPECT_EQ(0, harness.pool().start());
    EXPECT_EQ(0, harness.pool().stop());
    EXPECT_EQ(0, harness.pool().stop());
    EXPECT_EQ(0, harness.pool().start());

    // A result of 0 from the last start does not prove that a thread is running again; a job that
    // really executes does.
    Latch ran;
    EXPECT_EQ(0, harness.pool().runOnDispatcher([&ran] { ran.set(); }));
    EXPECT_TRUE(ran.wait());
}

TEST(ChannelPoolTest, WorkQueuedWhileStoppedRunsAfterStart)
{
    PythonPeer peer;
    PoolHarness harness(smallConfig());
    // The import is accepted with no dispatcher running. The peer can accept as well, because the
    // connection was made by connectTo and not by the pool.
    ASSERT_EQ(0, harness.importFd(connectTo(peer.port()), 3));
    ASSERT_EQ("0", peer.command("accept"));
    // Opening is announced from a dispatcher thread, so nothing can be on record before the start.
    EXPECT_EQ(0, harness.channelEvents.entries().size());
    ASSERT_EQ(0, harness.pool().start());
    EXPECT_NE(0, harness.waitOpened(3));
}

// A new channel goes to the dispatcher with the fewest channels, the lowest
// index on a tie; the dispatchers are told apart by their threads.
TEST(ChannelPoolTest, NewChannelsGoToTheLeastLoadedDispatcher)
{
    PythonPeer peer;
    PoolHarness harness(smallConfig(3));
    ASSERT_EQ(0, harness.pool().start());

    // Opens one channel and waits until it is open, so that the next choice of dispatcher sees
    // settled loads. It returns the id with the thread of the channel's first recorded event,
    // which stands for its dispatcher; a thread of 0 means that no event was found.
    auto openOne = [&](int sourceId) {
        EXPECT_EQ(0, harness.importFd(connectTo(peer.port()), sourceId));
        peer.command("accept");
        const int channelId = harness.waitOpened(sourceId);
        EXPECT_NE(0, channelId);
        for (const ChannelEvent& e : harness.channelEvents.entries()) {
            if (e.d_channelId == channelId) {
                return std::make_pair(channelId, e.d_thread);
            }
        }
        return std::make_pair(channelId, std::uint32_t(0));
    };
    const auto a = openOne(1);  // dispatcher 1
    const auto b = openOne(2);  // dispatcher 2
    const auto c = openOne(3);  // dispatcher 3
    // A set drops duplicates, so a size of 3 means three different threads.
    EXPECT_EQ(3u, std::set<std::uint32_t>({a.second, b.second, c.second}).size());
    const auto d = openOne(4);  // all hold one: the first again
    EXPECT_EQ(a.second, d.second);

    // The loads are 2, 1, 1 before this close and 2, 0, 1 after it. The fifth channel makes them
    // 2, 1, 1 and the sixth 2, 2, 1. The wait for the close matters: an import made earlier could
    // still count the old channel and go elsewhere.
    ASSERT_EQ(0, harness.pool().shutdown(b.first, ShutdownType::SHUTDOWN_BOTH));
    ASSERT_TRUE(harness.waitEvent(b.first, ChannelEvents::CHANNEL_CLOSED));
    const auto e = openOne(5);  // dispatcher 2 holds none now
    EXPECT_EQ(b.second, e.second);
    const auto f = openOne(6);  // 2, 1, 1: the lowest index with one is 2
    EXPECT_EQ(b.second, f.second);
    EXPECT_NE(currentThreadId(), a.second);
}

TEST(ChannelPoolTest, ShutdownResults)
{
    PythonPeer peer;
    PoolHarness harness(smallConfig());
    ASSERT_EQ(0, harness.pool().start());
    ASSERT_EQ(0, harness.importFd(connectTo(peer.port()), 1, true, true));
    peer.command("accept");
    const int id = harness.waitOpened(1);
    ASSERT_NE(0, id);

    // This number has bit 23 clear, so it cannot be the id of a live channel, and the answer is
    // the one for an unknown channel.
    EXPECT_EQ(-1, harness.pool().shutdown(0x12345, ShutdownType::SHUTDOWN_SEND));
    // Here the channel outlives the loss of its sending side. That is why the repeat gives 1, for
    // a direction already shut, and only the receiving side's shutdown brings the close.
    EXPECT_EQ(0, harness.pool().shutdown(id, ShutdownType::SHUTDOWN_SEND));
    EXPECT_EQ(1, harness.pool().shutdown(id, ShutdownType::SHUTDOWN_SEND));
    EXPECT_EQ(0, harness.pool().shutdown(id, ShutdownType::SHUTDOWN_RECEIVE));
    ASSERT_TRUE(harness.waitEvent(id, ChannelEvents::CHANNEL_CLOSED));
    // Once the channel is gone the same request gives -1 and no longer 1, because the id is looked
    // up before the direction matters.
    EXPECT_EQ(-1, harness.pool().shutdown(id, ShutdownType::SHUTDOWN_RECEIVE));
}

TEST(ChannelPoolTest, ClockWithAnIdInUseIsRefusedAndTheFirstKept)
{
    PythonPeer peer;
    PoolHarness harness(smallConfig());
    ASSERT_EQ(0, harness.pool().start());
    ASSERT_EQ(0, harness.importFd(connectTo(peer.port()), 1));
    peer.command("accept");
    const int id = harness.waitOpened(1);

    Events<int> fired;
    // The long delay keeps the first clock pending while the second is offered; had it fired
    // already, id 42 would be free and the second accepted. The second would be due at once, so if
    // it were wrongly taken, 2 would be recorded before 1.
    EXPECT_EQ(0, harness.pool().addClock([&fired] { fired.add(1); }, millisecondsFromNow(1000),
                                         TimeInterval(), 42, id));
    EXPECT_EQ(1, harness.pool().addClock([&fired] { fired.add(2); }, millisecondsFromNow(0), TimeInterval(),
                                         42, id));
    ASSERT_TRUE(fired.waitCount([](int) { return true; }, 1));
    // The barrier sends work through the same dispatcher, so a stray firing that was already due
    // would be on record before the comparison.
    ASSERT_TRUE(harness.barrier(id));
    EXPECT_EQ(std::vector<int>{1}, fired.entries());
}

TEST(ChannelPoolTest, ZeroPeriodClockFiresOnceAndIsThenUnknown)
{
    PythonPeer peer;
    PoolHarness harness(smallConfig());
    ASSERT_EQ(0, harness.pool().start());
    ASSERT_EQ(0, harness.importFd(connectTo(peer.port()), 1));
    peer.command("accept");
    const int id = harness.waitOpened(1);

    Events<std::uint32_t> fired;
    ASSERT_EQ(0, harness.pool().addClock([&fired] { fired.add(currentThreadId()); },
                                         CurrentTime::now(), TimeInterval(), 5, id));
    ASSERT_TRUE(fired.waitCount([](std::uint32_t) { return true; }, 1));
    harness.pool().removeClock(5);  // unknown by now: nothing happens
    // The round trips give the dispatcher the chance to fire a second time before the count is
    // taken; a period of zero must not mean a clock that repeats without pause.
    ASSERT_TRUE(harness.barrier(id));
    ASSERT_TRUE(harness.barrier(id));
    EXPECT_EQ(1u, fired.entries().size());
    // It ran on the channel's dispatcher.
    EXPECT_EQ(harness.channelEvents.entries().front().d_thread, fired.entries().front());
    // The id is free again.
    EXPECT_EQ(0, harness.pool().addClock([] {}, millisecondsFromNow(0), TimeInterval(), 5, id));

    // A removed clock never fires.
    Events<int> removed;
    ASSERT_EQ(0, harness.pool().addClock([&removed] { removed.add(1); }, millisecondsFromNow(200),
                                         TimeInterval(), 6, id));
    // Removal frees the id at once, which the next addClock with id 6 shows by returning 0 and not
    // 1.
    harness.pool().removeClock(6);
    EXPECT_EQ(0, harness.pool().addClock([] {}, millisecondsFromNow(0), TimeInterval(), 6, id));
}

// Timer handles carry a generation count in their high bits: once a reused
// timer slot has been retired 16,384 times its handles are negative, and
// clocks must still be taken.
TEST(ChannelPoolTest, ClocksAreTakenWhenTimerHandlesTurnNegative)
{
    PythonPeer peer;
    PoolHarness harness(smallConfig());
    ASSERT_EQ(0, harness.pool().start());
    ASSERT_EQ(0, harness.importFd(connectTo(peer.port()), 1));
    peer.command("accept");
    const int id = harness.waitOpened(1);

    // Each clock is due in 100 seconds, so it is removed before it can fire, and one timer slot is
    // retired and reused round after round. With 20000 rounds against a limit of 16384, more than
    // 3000 additions run with a negative handle. Code that takes any negative handle for a failure
    // would be caught here.
    for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(0, harness.pool().addClock([] {}, millisecondsFromNow(100000), TimeInterval(), 7, id))
            << i;
        // Without the removal the next round would find id 7 in use and get 1.
        harness.pool().removeClock(7);
    }
    // Being accepted is not enough: this clock must also fire, which shows that a negative handle
    // is scheduled like any other.
    Events<int> fired;
    ASSERT_EQ(0, harness.pool().addClock([&fired] { fired.add(1); }, CurrentTime::now(),
                                         TimeInterval(), 7, id));
    EXPECT_TRUE(fired.waitCount([](int) { return true; }, 1));
}

// A periodic clock fires at start + k x period: a late firing does not move
// the later ones.
TEST(ChannelPoolTest, PeriodicClockKeepsItsSchedule)
{
    // Declared before the pool: a firing may still run while the clock is
    // removed.
    Events<TimeInterval> fired;
    // Hands the end time from the dispatcher to the test thread. The plain TimeInterval is written
    // first and the pointer stored after it, so a reader that loads a non-null pointer also sees
    // the finished value.
    std::atomic<TimeInterval*> firstEnd{nullptr};
    TimeInterval endOfFirst;
    PythonPeer peer;
    PoolHarness harness(smallConfig());
    ASSERT_EQ(0, harness.pool().start());
    ASSERT_EQ(0, harness.importFd(connectTo(peer.port()), 1));
    peer.command("accept");
    const int id = harness.waitOpened(1);

    // The period is passed as nanoseconds alone: 300 ms become 300000000, which fits 32 bits. It
    // has to stay below 1000 ms for the nanosecond part to remain under one second.
    const std::int64_t periodMs = 300;
    const TimeInterval start = millisecondsFromNow(50);
    ASSERT_EQ(0, harness.pool().addClock(
                     [&] {
                         // The time is taken on entry, before the delay, so it tells when the
                         // firing began. With instants at 0, 300, 600 and 900 ms after the start
                         // and a first firing that lasts until at least 700, the second and third
                         // are overdue and follow at once, and the fourth is back on schedule.
                         fired.add(CurrentTime::now());
                         if (fired.entries().size() == 1) {
                             // Late by more than two periods.
                             std::this_thread::sleep_for(std::chrono::milliseconds(700));
                             endOfFirst = CurrentTime::now();
                             firstEnd.store(&endOfFirst);
                         }
                     },
                     start, TimeInterval(0, std::int32_t(periodMs * 1000000)), 77, id));
    ASSERT_TRUE(fired.waitCount([](const TimeInterval&) { return true; }, 4));
    harness.pool().removeClock(77);
    // More than four firings may have been recorded before the removal took effect, so the loop
    // goes by the size of the list.
    const std::vector<TimeInterval> times = fired.entries();
    for (std::size_t k = 0; k < times.size(); ++k) {
        // Never before its scheduled instant.
        EXPECT_GE(secondsOf(times[k]) + 1e-3, secondsOf(start) + double(k) * periodMs / 1000.0)
            << k;
    }
    // This load must come before endOfFirst is read. The limit below is 0.8 of a period, 0.24 s; a
    // clock that counted its next period from the end of the late firing would need at least 0.3 s
    // and fail.
    ASSERT_NE(nullptr, firstEnd.load());
    // The second instant (start + 1 period) had passed when the first
    // firing ended: it follows at once instead of a period later.
    EXPECT_LT(secondsOf(times[1]) - secondsOf(endOfFirst), periodMs / 1000.0 * 0.8);
}

TEST(ChannelPoolTest, RunOnDispatcherUsesADispatcherThread)
{
    PoolHarness harness(smallConfig());
    ASSERT_EQ(0, harness.pool().start());
    Events<std::uint32_t> threads;
    ASSERT_EQ(0, harness.pool().runOnDispatcher([&threads] { threads.add(currentThreadId()); }));
    ASSERT_TRUE(threads.waitCount([](std::uint32_t) { return true; }, 1));
    EXPECT_NE(currentThreadId(), threads.entries().front());
}

TEST(ChannelPoolTest, BusyTimeIsSampledOnTheFirstDispatcher)
{
    ChannelPoolConfiguration config = smallConfig(2);
    config.setMetricsInterval(0.05);
    PoolHarness harness(config);
    ASSERT_EQ(0, harness.pool().start());

    // Keep the first dispatcher busy across several samples.
    Latch done;
    // The job spins for 400 ms, which spans about eight sampling intervals of 50 ms.
    harness.pool().runOnDispatcher([&done] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
        while (std::chrono::steady_clock::now() < end) {
        }
        done.set();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_TRUE(eventually([&] { return harness.pool().dispatcherBusyMetrics(0) > 0; }));
    // The average is the integer mean of the dispatchers' percentages.
    EXPECT_TRUE(eventually([&] {
        // The three figures are read one after another and a new sample can fall between the
        // reads, so the comparison is retried until they agree. The division drops the fraction:
        // 80 and 5 average to 42.
        const int d0 = harness.pool().dispatcherBusyMetrics(0);
        const int d1 = harness.pool().dispatcherBusyMetrics(1);
        const int average = harness.pool().busyMetrics();
        return d0 > 0 && average == (d0 + d1) / 2;
    }));

    ChannelPoolConfiguration off = smallConfig();
    off.setCollectTimeMetrics(false);
    off.setMetricsInterval(0.01);
    PoolHarness quiet(off);
    ASSERT_EQ(0, quiet.pool().start());
    EXPECT_EQ(0, quiet.pool().busyMetrics());
    EXPECT_EQ(0, quiet.pool().dispatcherBusyMetrics(0));
}

// Stopping from a dispatcher thread fails: that dispatcher cannot join
// itself. The dispatchers stopped before it are started again.
TEST(ChannelPoolTest, StopFromADispatcherThreadFailsAndRollsBack)
{
    PythonPeer peer;
    PoolHarness harness(smallConfig(2));
    ASSERT_EQ(0, harness.pool().start());
    ASSERT_EQ(0, harness.importFd(connectTo(peer.port()), 1));  // dispatcher 1
    peer.command("accept");
    const int first = harness.waitOpened(1);
    ASSERT_EQ(0, harness.importFd(connectTo(peer.port()), 2));  // dispatcher 2
    peer.command("accept");
    const int second = harness.waitOpened(2);
    ASSERT_NE(0, second);

    // The start value 99 is no result of stop, so a callback that never ran cannot be mistaken for
    // one that got -1.
    std::atomic<int> result{99};
    Latch ran;
    // A clock of the second channel runs on dispatcher 2. By the time stop reaches that dispatcher
    // it has already stopped dispatcher 1, so the failure leaves something to roll back; with the
    // clock on the first channel the restart would not be exercised.
    ASSERT_EQ(0, harness.pool().addClock(
                     [&] {
                         result = harness.pool().stop();
                         ran.set();
                     },
                     CurrentTime::now(), TimeInterval(), 1, second));
    ASSERT_TRUE(ran.wait());
    EXPECT_EQ(-1, result.load());

    // Both dispatchers still run.
    EXPECT_TRUE(harness.barrier(first));
    EXPECT_TRUE(harness.barrier(second));
}

TEST(ChannelPoolDeathTest, DestructorAbortsWhenStopFails)
{
    // This style runs the statement in a freshly executed process. A plain fork copies only the
    // calling thread, which does not suit a test that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pool is a raw pointer because its own dispatcher deletes it. The sleep keeps the child
    // process alive until the abort; if none came, the statement would simply end and the test
    // would fail. The pattern also fixes the code -1, the same one that stop gives on a dispatcher
    // thread.
    EXPECT_DEATH(
        {
            auto* pool = new ChannelPool([](int, int, int, void*) {},
                                         [](int* c, int*, const DataMsg& m, void*) {
                                             *c = m.length();
                                         },
                                         [](int, int, int) {}, smallConfig());
            pool->start();
            // Destroyed on its own dispatcher thread, `stop` cannot succeed.
            pool->runOnDispatcher([pool] { delete pool; });
            std::this_thread::sleep_for(k_PATIENCE);
        },
        "'stop' failed in the channel pool's destructor \\(rc = -1\\)");
}

TEST(ChannelPoolTest, ImportIntoAFullPoolFailsAndLeavesTheSocket)
{
    PythonPeer peer;
    ChannelPoolConfiguration config = smallConfig();
    config.setMaxConnections(2);
    PoolHarness harness(config);
    ASSERT_EQ(0, harness.pool().start());

    ASSERT_EQ(0, harness.importFd(connectTo(peer.port()), 1));
    peer.command("accept");
    ASSERT_EQ(0, harness.importFd(connectTo(peer.port()), 2));
    peer.command("accept");
    ASSERT_NE(0, harness.waitOpened(2));

    const int fd = connectTo(peer.port());
    ASSERT_GE(fd, 0);
    ManagedStreamSocket socket = harness.sockets.make(fd);
    StreamSocket* raw = socket.get();
    // The owner is passed by address so that the pool can empty it on success only. After a
    // refusal the caller still holds an open socket and can offer it again, as happens further
    // down.
    EXPECT_EQ(-1, harness.pool().importSocket(&socket, 3));
    EXPECT_EQ(raw, socket.get());  // still the caller's
    EXPECT_TRUE(isOpen(fd));
    peer.command("accept");

    // Exactly one CHANNEL_LIMIT_REACHED, for the admission that filled the
    // pool.
    ASSERT_TRUE(harness.poolEvents.waitCount(
        [](const PoolEvent& e) { return e.d_event == PoolStateEvents::CHANNEL_LIMIT_REACHED; },
        1));
    // The barrier lets pending dispatcher work finish before the snapshot, so a second event
    // raised by the refused import would be seen.
    const int first = harness.waitOpened(1);
    ASSERT_TRUE(harness.barrier(first));
    const std::vector<PoolEvent> events = harness.poolEvents.entries();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(PoolStateEvents::CHANNEL_LIMIT_REACHED, events[0].d_event);
    // The event names source 2, whose admission took the last place, and not source 3, which was
    // turned away.
    EXPECT_EQ(2, events[0].d_sourceId);
    EXPECT_EQ(0, events[0].d_error);

    // A channel closes: the socket can be imported, and filling the pool
    // again raises the event again.
    ASSERT_EQ(0, harness.pool().shutdown(first, ShutdownType::SHUTDOWN_BOTH));
    // The place is free only once the close is reported. The count then goes from 2 to 1, and the
    // next import takes it back to 2, which raises the limit event a second time.
    ASSERT_TRUE(harness.waitEvent(first, ChannelEvents::CHANNEL_CLOSED));
    EXPECT_EQ(0, harness.pool().importSocket(&socket, 3));
    EXPECT_FALSE(socket);
    ASSERT_NE(0, harness.waitOpened(3));
    EXPECT_TRUE(harness.poolEvents.waitCount(
        [](const PoolEvent& e) { return e.d_event == PoolStateEvents::CHANNEL_LIMIT_REACHED; },
        2));
}

// For every admitted channel, CHANNEL_OPENED comes first, then
// READING_ENABLED, then data, also when the peer sends at once.
TEST(ChannelPoolTest, OpenedComesBeforeReadingEnabledAndData)
{
    PythonPeer peer;
    PoolHarness harness(smallConfig());
    ASSERT_EQ(0, harness.pool().start());
    for (int source = 1; source <= 5; ++source) {
        // The order here sets up the hard case: the five bytes of "hello" already wait in the
        // kernel before the pool gets the socket, so data is readable as soon as reading is
        // enabled.
        const int fd = connectTo(peer.port());
        const std::string index = peer.command("accept");
        peer.command("send " + index + " 68656c6c6f");
        ASSERT_TRUE(eventually([&] { return bytesWaiting(fd) == 5; }));
        ASSERT_EQ(0, harness.importFd(fd, source));
    }
    for (int source = 1; source <= 5; ++source) {
        const int id = harness.waitOpened(source);
        ASSERT_TRUE(eventually([&] { return harness.bytesOf(id) == "hello"; }));
        const std::vector<int> events = harness.eventsOf(id);
        // Guards the three index accesses below; further events may follow and are not checked.
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(ChannelEvents::CHANNEL_OPENED, events[0]);
        EXPECT_EQ(ChannelEvents::READING_ENABLED, events[1]);
        EXPECT_EQ(k_DATA_EVENT, events[2]);
    }
}

// Stopping and starting the pool while other threads write (through the
// water marks), add and remove clocks, and queue and cancel reads: nothing
// waits for ever.
TEST(ChannelPoolTest, StopAndStartWhileOtherThreadsUseThePool)
{
    // The factories, the mutex and the channel pointer are declared before the harness, so they
    // are destroyed after it, when no dispatcher can use them any more.
    PooledBlobBufferFactory buffers(1024);
    PooledBufferChainFactory chains(64);
    std::mutex asyncMutex;
    std::shared_ptr<ChannelPoolChannel> async;
    PythonPeer peer(4096);
    ChannelPoolConfiguration config = smallConfig(2);
    // The writers send blobs of 3000 bytes: six queued make 18000, and a seventh would pass this
    // mark. The queue then has to fall to the low mark of 5000, so the writers can cross both
    // marks again and again.
    config.setWriteQueueHighWater(20000);
    config.setWriteQueueLowWater(5000);
    PoolHarness harness(config);
    // The pointer is copied under the lock and used outside it. The copy keeps the channel alive
    // during the delivery, and no read callback runs with the mutex held. Data of other channels
    // is taken whole, since unconsumed bytes would stay in the pool and be presented again.
    harness.setReader([&](int* consumed, int* needed, const DataMsg& msg) {
        std::shared_ptr<ChannelPoolChannel> channel;
        {
            std::lock_guard<std::mutex> guard(asyncMutex);
            channel = async;
        }
        if (channel && channel->channelId() == msg.channelId()) {
            channel->deliverData(consumed, needed, msg);
        }
        else {
            *consumed = msg.length();
        }
    });
    ASSERT_EQ(0, harness.pool().start());
    ASSERT_EQ(0, harness.importFd(connectTo(peer.port(), 4096), 1));
    ASSERT_EQ("0", peer.command("accept"));
    ASSERT_EQ("OK", peer.command("drain 0"));
    const int writeId = harness.waitOpened(1);
    // Reading is off at import, so it starts only when the first read is queued.
    ASSERT_EQ(0, harness.importFd(connectTo(peer.port()), 2, false));
    ASSERT_EQ("1", peer.command("accept"));
    const int readId = harness.waitOpened(2);
    {
        auto channel = std::make_shared<ChannelPoolChannel>(readId, &harness.pool(), &chains,
                                                            &buffers);
        channel->setLifetimeOwner(channel);
        std::lock_guard<std::mutex> guard(asyncMutex);
        async = channel;
    }
    ChannelPool& pool = harness.pool();
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            Blob blob(&buffers);
            blob.setLength(3000);
            while (!done.load()) {
                // The result is ignored on purpose: a write may be refused while the pool stops or
                // its queue is full, and the test only asks that the call returns.
                pool.write(writeId, blob, INT_MAX);
            }
        });
    }
    threads.emplace_back([&] {
        for (int k = 0; !done.load(); ++k) {
            // The ids run from 1000 to 1049 and then start over. No other thread uses them, and
            // each is removed before it comes round again.
            const int clockId = 1000 + k % 50;
            pool.addClock([] {}, millisecondsFromNow(1), TimeInterval(0, 1000000), clockId, writeId);
            pool.removeClock(clockId);
        }
    });
    threads.emplace_back([&] {
        // The thread takes its own reference once, so the channel lives at least until this thread
        // ends.
        std::shared_ptr<ChannelPoolChannel> channel;
        {
            std::lock_guard<std::mutex> guard(asyncMutex);
            channel = async;
        }
        while (!done.load()) {
            // The peer sends nothing on this connection, so the 100 bytes never come and the read
            // ends by its 2 ms time-out or by the cancel, whichever is first.
            channel->timedRead(100, millisecondsFromNow(2), [](int, int*, int*, const DataMsg&) {});
            channel->cancelRead();
        }
    });
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(0, pool.stop());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(0, pool.start());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The flag is set after the last start, so the threads make their final calls on a running
    // pool. They must be joined before this scope ends, because they refer to its local variables.
    done = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Each channel must still get work through its dispatcher, which shows that both dispatchers
    // survived the last restart.
    EXPECT_TRUE(harness.barrier(writeId));
    EXPECT_TRUE(harness.barrier(readId));
    {
        // The pointer is cleared under the mutex the reader takes, so a later delivery either
        // holds its own copy or finds null and discards the data.
        std::lock_guard<std::mutex> guard(asyncMutex);
        async->close();
        async.reset();
    }
}

}  // namespace
}  // namespace qvlink::foundation
