// The transport session pool: sessions over pool channels, connect
// announcements, closing handles, factory failures and stopping.

#include "foundation/socket/transportsessionpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/buffers/blobutil.h"
#include "foundation/time/systemtime.h"
#include "testing/channelpoolfixtures.h"
#include "testing/channelpoolharness.h"

namespace qvlink::foundation {
namespace transportsessionpool_test {
namespace {

using namespace channelpool_testing;

// Session states and pool states in one stream, in the order reported.
struct Announcement {
    bool d_pool;  // from the pool state callback
    int d_state;
    int d_handle;  // the handle, or the pool event's source
    TransportSession* d_session;
    void* d_userData;
    std::uint32_t d_thread;
};

class TestSession : public TransportSession {
  public:
    TestSession(TransportAsyncChannel* channel, int startResult)
    : d_channel_p(channel)
    , d_startResult(startResult)
    {
    }
    int start() override { return d_startResult; }
    int stop() override
    {
        ++d_stops;
        return 0;
    }
    TransportAsyncChannel* channel() override { return d_channel_p; }

    std::atomic<int> d_stops{0};

  private:
    TransportAsyncChannel* d_channel_p;
    int d_startResult;
};

class TestFactory : public TransportSessionFactory {
  public:
    using TransportSessionFactory::allocate;

    // `allocResult` non-zero: every allocation fails with it; `startResult`
    // is what the sessions' `start` returns.
    explicit TestFactory(int allocResult = 0, int startResult = 0)
    : d_allocResult(allocResult)
    , d_startResult(startResult)
    {
    }

    void allocate(TransportAsyncChannel* channel, const AllocationCallback& callback) override
    {
        ++d_allocations;
        if (d_allocResult != 0) {
            callback(d_allocResult, nullptr);
            return;
        }
        callback(0, new TestSession(channel, d_startResult));
    }

    void deallocate(TransportSession* session) override
    {
        ++d_deallocations;
        delete session;
    }

    std::atomic<int> d_allocations{0};
    std::atomic<int> d_deallocations{0};

  private:
    int d_allocResult;
    int d_startResult;
};

ChannelPoolConfiguration config(int maxConnections = 1024)
{
    ChannelPoolConfiguration config;
    config.setMaxConnections(maxConnections);
    return config;
}

class TransportSessionPoolTest : public ::testing::Test {
  protected:
    void makePool(const ChannelPoolConfiguration& configuration)
    {
        d_pool = std::make_unique<TransportSessionPool>(
            configuration, [this](int state, int source, void* userData) {
                d_announcements.add(
                    Announcement{true, state, source, nullptr, userData, currentThreadId()});
            });
    }

    void TearDown() override { d_pool.reset(); }

    // A factory that outlives the pool (handles give their sessions back to
    // it when released).
    TestFactory* makeFactory(int allocResult = 0, int startResult = 0)
    {
        d_factories.push_back(std::make_unique<TestFactory>(allocResult, startResult));
        return d_factories.back().get();
    }

    TransportSessionPool::SessionStateCallback callback()
    {
        return [this](int state, int handle, TransportSession* session, void* userData) {
            d_announcements.add(
                Announcement{false, state, handle, session, userData, currentThreadId()});
            if (d_hook) {
                d_hook(state, handle, session);
            }
        };
    }

    // The announcements of one handle (its session states, then matching
    // pool states by user data).
    std::vector<std::pair<bool, int>> of(void* userData)
    {
        std::vector<std::pair<bool, int>> result;
        for (const Announcement& a : d_announcements.entries()) {
            if (a.d_userData == userData) {
                result.emplace_back(a.d_pool, a.d_state);
            }
        }
        return result;
    }

    bool waitState(int state, int n = 1)
    {
        return d_announcements.waitCount(
            [state](const Announcement& a) { return !a.d_pool && a.d_state == state; }, n);
    }

    // Imports a connection to `peer`; returns the handle.
    int importOne(PythonPeer* peer, TestFactory* factory, void* userData, std::string* index,
                  bool allowHalfOpen = false, int sendBuffer = 0)
    {
        const int fd = connectTo(peer->port(), sendBuffer);
        *index = peer->command("accept");
        ManagedStreamSocket socket = d_sockets.make(fd);
        int handle = 0;
        EXPECT_EQ(0, d_pool->import(&handle, callback(), &socket, allowHalfOpen, false, factory,
                                    userData));
        return handle;
    }

    SocketSource d_sockets;
    std::vector<std::unique_ptr<TestFactory>> d_factories;
    Events<Announcement> d_announcements;
    std::function<void(int, int, TransportSession*)> d_hook;
    std::unique_ptr<TransportSessionPool> d_pool;
};

TEST_F(TransportSessionPoolTest, StateNumbers)
{
    const int sessionStates[][2] = {
        {SessionState::SESSION_UP, 1},
        {SessionState::SESSION_DOWN, 2},
        {SessionState::SESSION_ALLOC_FAILED, 3},
        {SessionState::SESSION_STARTUP_FAILED, 4},
        {SessionState::WRITE_CACHE_LOWWAT, 5},
        {SessionState::WRITE_CACHE_HIWAT, 6},
        {SessionState::CONNECT_ATTEMPT_FAILED, 8},
        {SessionState::CONNECT_ABANDONED, 9},
        {SessionState::CONNECT_ABORTED, 10},
        {SessionState::SESSION_READ_CLOSED, 11},
        {SessionState::SESSION_WRITE_CLOSED, 12},
        {SessionState::SESSION_READING_ENABLED, 13},
        {SessionState::SESSION_READING_DISABLED, 14},
    };
    for (const auto& row : sessionStates) {
        EXPECT_EQ(row[1], row[0]);
    }
    EXPECT_EQ(1, PoolState::SESSION_LIMIT_REACHED);
    EXPECT_EQ(8, PoolState::CONNECT_ATTEMPT_FAILED);
    EXPECT_EQ(9, PoolState::CONNECT_ABANDONED);
    EXPECT_EQ(10, PoolState::CONNECT_ABORTED);
    EXPECT_EQ(3, TransportSessionPool::CONNECT_SESSION);
    EXPECT_EQ(4, TransportSessionPool::IMPORTED_SESSION);
    EXPECT_EQ(5, TransportSessionPool::FAILED_CONNECT);
    EXPECT_EQ(6, TransportSessionPool::CANCELLED_CONNECT);
}

// A read time-out of exactly the default 30 seconds means none.
TEST_F(TransportSessionPoolTest, DefaultReadTimeoutMeansNone)
{
    const double rows[][2] = {{30.0, 0.0}, {30.5, 30.5}, {0.000001, 0.000001}, {0.0, 0.0},
                              {29.999, 29.999}};
    for (const auto& row : rows) {
        ChannelPoolConfiguration c;
        c.setReadTimeout(row[0]);
        TransportSessionPool pool(c, [](int, int, void*) {});
        EXPECT_EQ(row[1], pool.configuration().readTimeout()) << row[0];
    }
    TransportSessionPool pool(ChannelPoolConfiguration(), [](int, int, void*) {});
    EXPECT_EQ(0.0, pool.configuration().readTimeout());
}

TEST_F(TransportSessionPoolTest, ConnectBeforeStartFails)
{
    makePool(config());
    TestFactory& factory = *makeFactory();
    int handle = 77;
    EXPECT_EQ(-1, d_pool->connect(&handle, callback(), IPv4Address("127.0.0.1", 1), 1,
                                  TimeInterval(1.0), &factory, nullptr));
    EXPECT_EQ(0, handle);
}

// Connect announcements for 1, 3 and 0 attempts against a refusing port.
TEST_F(TransportSessionPoolTest, ConnectAnnouncements)
{
    makePool(config());
    ASSERT_EQ(0, d_pool->start());
    TestFactory& factory = *makeFactory();
    const IPv4Address refusing("127.0.0.1", closedPort());
    using A = std::pair<bool, int>;

    int one = 0;
    int tag1 = 1;
    ASSERT_EQ(0, d_pool->connect(&one, callback(), refusing, 1, TimeInterval(0.05), &factory,
                                 &tag1));
    ASSERT_NE(0, one);
    ASSERT_TRUE(d_announcements.waitCount(
        [&](const Announcement& a) { return a.d_pool && a.d_userData == &tag1; }, 1));
    EXPECT_EQ(std::vector<A>({A(false, SessionState::CONNECT_ABANDONED),
                              A(true, PoolState::CONNECT_ABANDONED)}),
              of(&tag1));
    for (const Announcement& a : d_announcements.entries()) {
        EXPECT_EQ(one, a.d_handle);  // the handle, and the pool event's source
        EXPECT_EQ(nullptr, a.d_session);
    }
    EXPECT_TRUE(eventually([&] { return d_pool->closeHandle(one) == -1; }));

    int three = 0;
    int tag3 = 3;
    ASSERT_EQ(0, d_pool->connect(&three, callback(), refusing, 3, TimeInterval(0.05), &factory,
                                 &tag3));
    ASSERT_TRUE(d_announcements.waitCount(
        [&](const Announcement& a) {
            return a.d_pool && a.d_userData == &tag3 && a.d_state == PoolState::CONNECT_ABANDONED;
        },
        1));
    EXPECT_EQ(std::vector<A>({A(false, SessionState::CONNECT_ATTEMPT_FAILED),
                              A(true, PoolState::CONNECT_ATTEMPT_FAILED),
                              A(false, SessionState::CONNECT_ATTEMPT_FAILED),
                              A(true, PoolState::CONNECT_ATTEMPT_FAILED),
                              A(false, SessionState::CONNECT_ABANDONED),
                              A(true, PoolState::CONNECT_ABANDONED)}),
              of(&tag3));

    // 0 attempts never run out; closing the handle aborts the connect.
    int zero = 0;
    int tag0 = 0;
    ASSERT_EQ(0, d_pool->connect(&zero, callback(), refusing, 0, TimeInterval(0.02), &factory,
                                 &tag0));
    ASSERT_TRUE(d_announcements.waitCount(
        [&](const Announcement& a) { return !a.d_pool && a.d_userData == &tag0; }, 3));
    EXPECT_EQ(0, d_pool->closeHandle(zero));
    ASSERT_TRUE(d_announcements.waitCount(
        [&](const Announcement& a) {
            return a.d_userData == &tag0 && a.d_state == SessionState::CONNECT_ABORTED;
        },
        2));
    bool aborted = false;
    for (const std::pair<bool, int>& a : of(&tag0)) {
        if (a.second == SessionState::CONNECT_ABORTED) {
            aborted = true;
        }
        else {
            EXPECT_EQ(SessionState::CONNECT_ATTEMPT_FAILED, a.second);
            EXPECT_FALSE(aborted);
        }
    }
    for (const Announcement& a : d_announcements.entries()) {
        if (a.d_pool && a.d_state == PoolState::CONNECT_ABORTED) {
            EXPECT_EQ(0, a.d_handle);  // the source of CONNECT_ABORTED is 0
        }
    }
    EXPECT_EQ(0, factory.d_allocations.load());
}

// A session comes up over the channel, reads and writes through it, and
// goes down when the peer closes.
TEST_F(TransportSessionPoolTest, SessionOverAConnectedChannel)
{
    PythonPeer peer;
    makePool(config());
    ASSERT_EQ(0, d_pool->start());
    TestFactory& factory = *makeFactory();
    int tag = 5;
    int handle = 0;
    ASSERT_EQ(0, d_pool->connect(&handle, callback(), IPv4Address("127.0.0.1", peer.port()), 1,
                                 TimeInterval(10.0), &factory, &tag));
    ASSERT_EQ("0", peer.command("accept"));
    ASSERT_TRUE(waitState(SessionState::SESSION_UP));
    const Announcement up = d_announcements.entries().back();
    ASSERT_NE(nullptr, up.d_session);
    EXPECT_EQ(handle, up.d_handle);
    EXPECT_EQ(&tag, up.d_userData);
    TransportAsyncChannel* channel = up.d_session->channel();
    EXPECT_EQ(IPv4Address("127.0.0.1", peer.port()), channel->peerAddress());

    PooledBlobBufferFactory buffers(16);
    Blob blob(&buffers);
    BlobUtil::append(&blob, "hello", 0, 5);
    EXPECT_EQ(0, channel->write(blob, INT_MAX));
    EXPECT_EQ(toHex("hello"), peer.command("recv 0 5"));

    Events<std::string> received;
    ASSERT_EQ(0, channel->read(3, [&](int result, int* consumed, int* needed, const DataMsg& m) {
        EXPECT_EQ(ReadResult::READ_SUCCESS, result);
        received.add(chainBytes(m));
        *consumed = 3;
        *needed = 0;
    }));
    ASSERT_EQ("OK", peer.command("send 0 616263"));
    ASSERT_TRUE(received.waitCount([](const std::string&) { return true; }, 1));
    EXPECT_EQ("abc", received.entries().front());
    ASSERT_TRUE(waitState(SessionState::SESSION_READING_DISABLED));

    // A read is outstanding when the peer closes: the channel sees the end.
    ASSERT_EQ(0, channel->read(1, [](int, int*, int*, const DataMsg&) {}));
    ASSERT_EQ("OK", peer.command("close 0"));
    ASSERT_TRUE(waitState(SessionState::SESSION_DOWN));
    using A = std::pair<bool, int>;
    // Reading starts at admission (this factory reports at once, so the
    // session is up by then), stops with the finished read and starts with
    // the next; an enable still queued when a read finishes may come first.
    const std::vector<A> states = of(&tag);
    ASSERT_GE(states.size(), 4u);
    EXPECT_EQ(A(false, SessionState::SESSION_UP), states.front());
    EXPECT_EQ(A(false, SessionState::SESSION_DOWN), states.back());
    for (std::size_t i = 1; i + 1 < states.size(); ++i) {
        EXPECT_TRUE(states[i] == A(false, SessionState::SESSION_READING_ENABLED) ||
                    states[i] == A(false, SessionState::SESSION_READING_DISABLED));
    }
    EXPECT_EQ(1, std::count(states.begin(), states.end(),
                            A(false, SessionState::SESSION_READING_DISABLED)));
    const Announcement down = d_announcements.entries().back();
    EXPECT_EQ(up.d_session, down.d_session);
    EXPECT_EQ(handle, down.d_handle);
    EXPECT_TRUE(eventually([&] { return factory.d_deallocations.load() == 1; }));
    EXPECT_EQ(-1, d_pool->closeHandle(handle));
}

// closeHandle on a connect still in progress: CONNECT_ABORTED once, from a
// dispatcher thread, then the close callback; the connection that completes
// afterwards is shut down at once.
TEST_F(TransportSessionPoolTest, CloseHandleOnAPendingConnect)
{
    PythonPeer peer(1 << 20, 0);
    ASSERT_EQ("OK", peer.command("fill"));  // further SYNs wait
    makePool(config());
    ASSERT_EQ(0, d_pool->start());
    TestFactory& factory = *makeFactory();
    int tag = 1;
    int handle = 0;
    ASSERT_EQ(0, d_pool->connect(&handle, callback(), IPv4Address("127.0.0.1", peer.port()), 1,
                                 TimeInterval(10.0), &factory, &tag));
    Latch closed;
    std::atomic<int> announcedBeforeClose{-1};
    ASSERT_EQ(0, d_pool->closeHandle(handle, [&] {
        announcedBeforeClose = int(d_announcements.entries().size());
        closed.set();
    }));
    EXPECT_EQ(-1, d_pool->closeHandle(handle));
    ASSERT_TRUE(closed.wait());
    EXPECT_EQ(2, announcedBeforeClose.load());
    const std::vector<Announcement> a = d_announcements.entries();
    ASSERT_EQ(2u, a.size());
    EXPECT_FALSE(a[0].d_pool);
    EXPECT_EQ(SessionState::CONNECT_ABORTED, a[0].d_state);
    EXPECT_EQ(handle, a[0].d_handle);
    EXPECT_NE(currentThreadId(), a[0].d_thread);
    EXPECT_TRUE(a[1].d_pool);
    EXPECT_EQ(PoolState::CONNECT_ABORTED, a[1].d_state);
    EXPECT_EQ(0, a[1].d_handle);
    EXPECT_EQ(&tag, a[1].d_userData);

    // The connect completes now and is shut down.
    ASSERT_EQ("OK", peer.command("drainfill"));
    ASSERT_EQ("0", peer.command("accept"));
    EXPECT_EQ("EOF", peer.command("eof 0"));
    EXPECT_EQ(2u, d_announcements.entries().size());
    EXPECT_EQ(0, factory.d_allocations.load());
}

TEST_F(TransportSessionPoolTest, CloseHandleOnALiveSession)
{
    PythonPeer peer;
    makePool(config());
    ASSERT_EQ(0, d_pool->start());
    TestFactory& factory = *makeFactory();
    int tag = 2;
    std::string index;
    const int handle = importOne(&peer, &factory, &tag, &index);
    ASSERT_TRUE(waitState(SessionState::SESSION_UP));

    Latch closed;
    std::atomic<int> announcedBeforeClose{-1};
    ASSERT_EQ(0, d_pool->closeHandle(handle, [&] {
        announcedBeforeClose = int(d_announcements.entries().size());
        closed.set();
    }));
    ASSERT_TRUE(closed.wait());
    using A = std::pair<bool, int>;
    EXPECT_EQ(std::vector<A>({A(false, SessionState::SESSION_UP),
                              A(false, SessionState::SESSION_DOWN)}),
              of(&tag));
    EXPECT_EQ(2, announcedBeforeClose.load());
    EXPECT_EQ("EOF", peer.command("eof " + index));
    EXPECT_EQ(1, factory.d_deallocations.load());
    EXPECT_EQ(-1, d_pool->closeHandle(handle));
}

// A factory that fails: SESSION_ALLOC_FAILED, then for a connect handle
// CONNECT_ABORTED once the channel has closed; a session whose start fails:
// SESSION_STARTUP_FAILED, and the session goes back to the factory.
TEST_F(TransportSessionPoolTest, FactoryFailures)
{
    PythonPeer peer;
    makePool(config());
    ASSERT_EQ(0, d_pool->start());
    using A = std::pair<bool, int>;
    struct Row {
        bool d_connect;
        int d_allocResult;
        int d_startResult;
        std::vector<A> d_expected;
    };
    const std::vector<Row> rows = {
        {true, 7, 0,
         {A(false, SessionState::SESSION_ALLOC_FAILED), A(false, SessionState::CONNECT_ABORTED),
          A(true, PoolState::CONNECT_ABORTED)}},
        {false, 7, 0, {A(false, SessionState::SESSION_ALLOC_FAILED)}},
        {true, 0, 5,
         {A(false, SessionState::SESSION_STARTUP_FAILED), A(false, SessionState::CONNECT_ABORTED),
          A(true, PoolState::CONNECT_ABORTED)}},
        {false, 0, 5, {A(false, SessionState::SESSION_STARTUP_FAILED)}},
    };
    int tags[4];
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        TestFactory& factory = *makeFactory(row.d_allocResult, row.d_startResult);
        std::string index;
        int handle = 0;
        if (row.d_connect) {
            ASSERT_EQ(0, d_pool->connect(&handle, callback(),
                                         IPv4Address("127.0.0.1", peer.port()), 1,
                                         TimeInterval(10.0), &factory, &tags[i]));
            index = peer.command("accept");
        }
        else {
            handle = importOne(&peer, &factory, &tags[i], &index);
        }
        // The channel is closed: the peer sees the end.
        EXPECT_EQ("EOF", peer.command("eof " + index)) << i;
        ASSERT_TRUE(eventually([&] { return of(&tags[i]).size() == row.d_expected.size(); }))
            << i;
        EXPECT_EQ(row.d_expected, of(&tags[i])) << i;
        for (const Announcement& a : d_announcements.entries()) {
            if (a.d_userData == &tags[i] && !a.d_pool) {
                EXPECT_EQ(handle, a.d_handle);
                EXPECT_EQ(a.d_state == SessionState::SESSION_STARTUP_FAILED, a.d_session != nullptr);
            }
        }
        EXPECT_EQ(row.d_startResult != 0 ? 1 : 0, factory.d_deallocations.load()) << i;
        EXPECT_EQ(-1, d_pool->closeHandle(handle));
    }
}

// `stop` with two live sessions and one pending connect: SESSION_DOWN for
// both during `stop`, CONNECT_ABORTED (source 0 to the pool callback) when
// the pending handle is released.
TEST_F(TransportSessionPoolTest, StopEndsEveryHandle)
{
    PythonPeer peer;
    PythonPeer stalled(1 << 20, 0);
    ASSERT_EQ("OK", stalled.command("fill"));
    makePool(config());
    ASSERT_EQ(0, d_pool->start());
    TestFactory& factory = *makeFactory();
    int tags[3] = {0, 1, 2};
    std::string index0;
    std::string index1;
    const int h0 = importOne(&peer, &factory, &tags[0], &index0);
    const int h1 = importOne(&peer, &factory, &tags[1], &index1);
    ASSERT_TRUE(waitState(SessionState::SESSION_UP, 2));
    int h2 = 0;
    ASSERT_EQ(0, d_pool->connect(&h2, callback(), IPv4Address("127.0.0.1", stalled.port()), 1,
                                 TimeInterval(10.0), &factory, &tags[2]));

    const std::size_t before = d_announcements.entries().size();
    ASSERT_EQ(0, d_pool->stop());
    const std::vector<Announcement> all = d_announcements.entries();
    ASSERT_EQ(before + 4, all.size());
    std::vector<Announcement> during(all.begin() + std::ptrdiff_t(before), all.end());
    EXPECT_EQ(SessionState::SESSION_DOWN, during[0].d_state);
    EXPECT_EQ(SessionState::SESSION_DOWN, during[1].d_state);
    EXPECT_EQ(h0, during[0].d_handle);  // in catalog order
    EXPECT_EQ(h1, during[1].d_handle);
    EXPECT_EQ(SessionState::CONNECT_ABORTED, during[2].d_state);
    EXPECT_EQ(h2, during[2].d_handle);
    EXPECT_TRUE(during[3].d_pool);
    EXPECT_EQ(PoolState::CONNECT_ABORTED, during[3].d_state);
    EXPECT_EQ(0, during[3].d_handle);
    EXPECT_EQ(&tags[2], during[3].d_userData);
    for (const Announcement& a : during) {
        EXPECT_EQ(currentThreadId(), a.d_thread);
    }
    EXPECT_EQ(2, factory.d_deallocations.load());
    for (int h : {h0, h1, h2}) {
        EXPECT_EQ(-1, d_pool->closeHandle(h));
    }

    // Started again: the old channels end, new connections work.
    ASSERT_EQ(0, d_pool->start());
    EXPECT_EQ("EOF", peer.command("eof " + index0));
    EXPECT_EQ("EOF", peer.command("eof " + index1));
    int tag = 9;
    std::string index;
    importOne(&peer, &factory, &tag, &index);
    ASSERT_TRUE(waitState(SessionState::SESSION_UP, 3));
    EXPECT_EQ(before + 5, d_announcements.entries().size());
}

TEST_F(TransportSessionPoolTest, ImportIntoAFullPool)
{
    PythonPeer peer;
    makePool(config(1));
    ASSERT_EQ(0, d_pool->start());
    TestFactory& factory = *makeFactory();
    int tag = 1;
    std::string index;
    importOne(&peer, &factory, &tag, &index);
    ASSERT_TRUE(waitState(SessionState::SESSION_UP));
    ASSERT_TRUE(d_announcements.waitCount(
        [](const Announcement& a) {
            return a.d_pool && a.d_state == PoolState::SESSION_LIMIT_REACHED;
        },
        1));
    for (const Announcement& a : d_announcements.entries()) {
        if (a.d_pool) {
            EXPECT_EQ(0, a.d_handle);
            EXPECT_EQ(nullptr, a.d_userData);
        }
    }

    const int fd = connectTo(peer.port());
    peer.command("accept");
    ManagedStreamSocket socket = d_sockets.make(fd);
    int handle = 0;
    int other = 2;
    EXPECT_EQ(-1, d_pool->import(&handle, callback(), &socket, false, false, &factory, &other));
    EXPECT_NE(0, handle);
    EXPECT_TRUE(socket);
    EXPECT_TRUE(isOpen(fd));
    EXPECT_EQ(-1, d_pool->closeHandle(handle));
    EXPECT_TRUE(of(&other).empty());
}

// The channel's write-queue and half-close events reach the session.
TEST_F(TransportSessionPoolTest, ChannelEventsBecomeSessionStates)
{
    PythonPeer peer(4096);
    ChannelPoolConfiguration c = config();
    c.setWriteQueueHighWater(100000);
    makePool(c);
    ASSERT_EQ(0, d_pool->start());
    TestFactory& factory = *makeFactory();
    int tag = 1;
    std::string index;
    const int handle = importOne(&peer, &factory, &tag, &index, true, 4096);
    ASSERT_TRUE(waitState(SessionState::SESSION_UP));
    TransportSession* session = d_announcements.entries().back().d_session;
    TransportAsyncChannel* channel = session->channel();

    PooledBlobBufferFactory buffers(8192);
    Blob big(&buffers);
    big.setLength(1000000);
    Blob small(&buffers);
    small.setLength(10);
    ASSERT_EQ(0, channel->write(big, INT_MAX));
    EXPECT_EQ(-2, channel->write(small, INT_MAX));
    ASSERT_TRUE(waitState(SessionState::WRITE_CACHE_HIWAT));
    const std::string sum = peer.command("recvsum " + index + " 1000000");
    EXPECT_EQ(0u, sum.rfind("1000000 ", 0));
    ASSERT_TRUE(waitState(SessionState::WRITE_CACHE_LOWWAT));

    ASSERT_EQ(0, channel->read(1, [](int, int*, int*, const DataMsg&) {}));
    ASSERT_TRUE(waitState(SessionState::SESSION_READING_ENABLED));
    ASSERT_EQ("OK", peer.command("shutwr " + index));
    ASSERT_TRUE(waitState(SessionState::SESSION_READ_CLOSED));
    ASSERT_EQ(0, d_pool->closeHandle(handle));
    ASSERT_TRUE(waitState(SessionState::SESSION_DOWN));
    using A = std::pair<bool, int>;
    EXPECT_EQ(std::vector<A>({A(false, SessionState::SESSION_UP),
                              A(false, SessionState::WRITE_CACHE_HIWAT),
                              A(false, SessionState::WRITE_CACHE_LOWWAT),
                              A(false, SessionState::SESSION_READING_ENABLED),
                              A(false, SessionState::SESSION_READ_CLOSED),
                              A(false, SessionState::SESSION_WRITE_CLOSED),
                              A(false, SessionState::SESSION_DOWN)}),
              of(&tag));
}

TEST(TransportSessionPoolDeathTest, DestructorAbortsWhenStopFails)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            PythonPeer peer;
            TestFactory factory;
            auto* pool = new TransportSessionPool(config(), [](int, int, void*) {});
            pool->start();
            int handle = 0;
            // Destroyed on a dispatcher thread, `stop` cannot succeed.
            pool->connect(&handle,
                          [pool](int state, int, TransportSession*, void*) {
                              if (state == SessionState::SESSION_UP) {
                                  delete pool;
                              }
                          },
                          IPv4Address("127.0.0.1", peer.port()), 1, TimeInterval(10.0), &factory,
                          nullptr);
            peer.command("accept");
            std::this_thread::sleep_for(k_PATIENCE);
        },
        "'stop' failed in the transport session pool's destructor \\(rc = -1\\)");
}

}  // namespace
}  // namespace transportsessionpool_test
}  // namespace qvlink::foundation
