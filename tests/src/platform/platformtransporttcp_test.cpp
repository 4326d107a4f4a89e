/*
 * Drives PlatformTransportTcp through its public calls, mostly against a session pool that the
 * tests play by hand. A start shows up as a recorded connect; the test then calls the stored
 * callback with session states, and compares the owner's reports, the transport's state and the
 * bytes written to a fake channel. The connect job runs on a dispatcher thread, so the recorders
 * lock and tests wait on them, while callbacks made by the test take effect before they return.
 * The last two tests use a real pool and a simulator process instead, one of them checking that
 * subscription data reads the same in several iterator modes.
 */
#include "src/platform/platformtransporttcp.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/socket/transportsessionpool.h"
#include "groups/api/ticks/fieldrecord.h"
#include "groups/api/ticks/subscriptiondatamsgiterator.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/errorutil.h"
#include "src/events/eventdispatcherimpl.h"
#include "testing/channelpoolfixtures.h"
#include "testing/childprocess.h"
#include "testing/fakeasyncchannel.h"
#include "testing/hexbytes.h"
#include "testing/logcapture.h"
#include "testing/platformsim/platformsimprocess.h"

namespace qvlink::platformTransportTcpTest {
namespace {

using foundation::SessionState;
using foundation::TimeInterval;
using Event = PlatformTransport::EventType;

// A session pool played by the test: it records the connects and closes and
// keeps each connect's callback for the test to call.
class ScriptedPool : public SessionPool {
  public:
    // Arguments of one connect, copied so that a test can check them and call the callback long
    // after connect returned. The session factory, the socket options and the local address are
    // not kept.
    struct Connect {
        foundation::IPv4Address d_address;
        int d_numAttempts;
        TimeInterval d_interval;
        SessionStateCallback d_callback;
    };

    int start() override { return 0; }
    int stop() override { return 0; }
    // Gives out the same handle, 77, for every connect, which is why the tests pass 77 to the
    // callbacks and look for 77 in d_closed. No callback runs from here: the outcome of the
    // attempt is left to the test.
    int connect(int* handle, const SessionStateCallback& callback,
                const foundation::IPv4Address& address, int numAttempts,
                const TimeInterval& attemptInterval, foundation::TransportSessionFactory*, void*,
                const foundation::SocketOptions*, const foundation::IPv4Address*) override
    {
        *handle = 77;
        // The test may end as soon as it sees the connect: touch nothing
        // after recording it.
        const int result = d_connectResult;
        d_connects.add(Connect{address, numAttempts, attemptInterval, callback});
        return result;
    }
    // Import is not played: it fails and leaves the handle unset.
    int import(int*, const SessionStateCallback&, foundation::ManagedStreamSocket*,
               foundation::TransportSessionFactory*, void*) override
    {
        return -1;
    }
    // Only records the handle. No SESSION_DOWN follows by itself, so a test that stops a transport
    // has to deliver that state to complete the stop.
    int closeHandle(int handle) override
    {
        d_closed.add(handle);
        return 0;
    }

    // Result of the next connects. A nonzero value such as -7 plays a pool that refuses; the
    // refused connect is still recorded in d_connects.
    int d_connectResult = 0;
    channelpool_testing::Events<Connect> d_connects;
    channelpool_testing::Events<int> d_closed;
};

// One call of the owner's event callback. In these tests the code is 0 for CONNECTED and
// TERMINATED, and tells the reason for FAILED.
struct Report {
    Event d_event;
    int d_code;
};

// What the owner's callbacks saw, from any thread.
template <class Entry>
class Seen {
  public:
    void add(const Entry& entry)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_entries.push_back(entry);
        // Notifying while the mutex is held keeps a waiter from returning, and perhaps destroying
        // this object, before the notify call is done.
        d_changed.notify_all();
    }
    // Returns a copy, so the caller can walk it without the lock while other threads go on adding.
    std::vector<Entry> entries() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_entries;
    }
    // Restarts the count: a waitForCount after this waits for new entries only, which lets one
    // test run several rounds.
    void clear()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_entries.clear();
    }
    // Waits (at most 10 s) for `count` entries.
    bool waitForCount(std::size_t count) const
    {
        std::unique_lock<std::mutex> lock(d_mutex);
        // The predicate is checked before the first sleep, so entries that came earlier count too.
        // More than `count` entries also satisfy it; the result is false on timeout.
        return d_changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return d_entries.size() >= count; });
    }

  private:
    // Mutable, like the condition variable, so that the const readers can lock and wait.
    mutable std::mutex d_mutex;
    mutable std::condition_variable d_changed;
    std::vector<Entry> d_entries;
};

// Owns what a transport needs and outlives it. The owner's callbacks and the default queue
// function capture the fixture, so a transport made here must not run on after the fixture is
// gone.
class PlatformTransportTcpTest : public ::testing::Test {
  protected:
    // The dispatcher runs and has a queue before the transport is made, because a start puts its
    // connect job on that queue. The transport comes last since it takes the session factory.
    PlatformTransportTcpTest()
    {
        d_dispatcher.start();
        d_queue = d_dispatcher.createQueue();
        KeepAliveSettings settings;
        d_sessionFactory = std::make_shared<ApiInterfaceImplFactory>(
            std::make_shared<foundation::PooledBufferChainFactory>(1024),
            std::make_shared<foundation::PooledBlobBufferFactory>(1024), nullptr, settings, 1);
        d_transport = make("localhost");
    }

    ~PlatformTransportTcpTest() override
    {
        // Jobs the transport queued may still run: they end before the pool
        // and the sessions they use go.
        d_dispatcher.stop();
        d_transport.reset();
        // allocate() gave raw pointers, so they are handed back to the factory here. The channels
        // beneath them are members and go only after this body, so a session does not lose its
        // channel first.
        for (api::ApiSession* session : d_sessions) {
            d_sessionFactory->deallocate(session);
        }
    }

    // Makes a transport on the scripted pool at port 8194. `queue` tells the dispatcher queue when
    // it is called; a test can pass its own to play a dispatcher that has no queue yet.
    std::shared_ptr<PlatformTransportTcp> make(const std::string& host,
                                               std::function<int()> queue = {})
    {
        if (!queue) {
            queue = [this] { return d_queue; };
        }
        auto transport = std::make_shared<PlatformTransportTcp>(
            host, 8194, &d_pool, &d_dispatcher, d_sessionFactory, 11, "", 0, queue, 1, 0);
        // Done before the transport is handed out and started. The transport must not own itself
        // through this for good: CallbacksOfADestroyedTransportDoNothing expects it to expire once
        // the test drops its pointer.
        transport->setSelf(transport);
        return transport;
    }

    // Starts with callbacks that record into the fixture. The result tells only whether the start
    // was accepted; a later failure to connect arrives as a FAILED report. The 5 seconds come back
    // as the attempt interval of the recorded connect.
    int start(PlatformTransportTcp* transport)
    {
        return transport->start([this](Event event, int code) { d_reports.add({event, code}); },
                                [this](const api::MessageProlog&, const foundation::Blob& payload) {
                                    // Only the payload's length is kept, which is enough to tell
                                    // that the message arrived.
                                    d_received.add(payload.dataLength());
                                },
                                TimeInterval(5, 0));
    }

    // Starts the transport and waits for its connect.
    ScriptedPool::Connect startAndConnect()
    {
        // Counted before the start, so that a repeated start waits for its own connect and not for
        // an earlier one. With two connects on record, the wait is for the third.
        const int before = static_cast<int>(d_pool.d_connects.entries().size());
        EXPECT_EQ(0, start(d_transport.get()));
        // The predicate accepts every connect, so the total decides. The wait is needed because
        // the connect is made by a job on the dispatcher's thread, possibly after start has
        // returned.
        EXPECT_TRUE(d_pool.d_connects.waitCount([](const auto&) { return true; }, before + 1));
        return d_pool.d_connects.entries().back();
    }

    // A prolog announcing `length` payload bytes.
    static api::MessageProlog prologFor(int length)
    {
        api::MessageProlog prolog;
        // Lies within 900-1999, the range sendMessage accepts, so tests about other limits are not
        // stopped by the type check. The announced length is not tied to the payload: callers pass
        // the same number to both.
        prolog.setMessageType(1000);
        prolog.setPayloadNumBytes(static_cast<std::uint32_t>(length));
        return prolog;
    }

    // A platform session over `channel` with `features`.
    ApiInterfaceImpl* session(testing_support::FakeAsyncChannel* channel,
                              const std::vector<std::pair<std::string, std::string>>& features = {})
    {
        api::SessionInfo info;
        for (const auto& [name, value] : features) {
            info.addFeature(name, value);
        }
        api::ApiSession* made = d_sessionFactory->allocate(channel, info);
        // Kept for the destructor to give back, and so that a test can reach the newest session as
        // d_sessions.back().
        d_sessions.push_back(made);
        return dynamic_cast<ApiInterfaceImpl*>(made);
    }

    // Starts, connects and brings the session up over `channel`.
    ScriptedPool::Connect up(testing_support::FakeAsyncChannel* channel,
                             const std::vector<std::pair<std::string, std::string>>& features = {})
    {
        ScriptedPool::Connect connect = startAndConnect();
        // Called on the test's own thread, so the transport has its session and has reported
        // CONNECTED by the time this returns; tests can compare reports() without a wait.
        connect.d_callback(SessionState::SESSION_UP, 77, session(channel, features), nullptr);
        return connect;
    }

    // Turns the reports into pairs, which compare with == and print readably in a failed
    // expectation; Report offers neither.
    std::vector<std::pair<int, int>> reports() const
    {
        std::vector<std::pair<int, int>> result;
        for (const Report& r : d_reports.entries()) {
            result.emplace_back(r.d_event, r.d_code);
        }
        return result;
    }

    // A channel that outlives the sessions made over it.
    testing_support::FakeAsyncChannel& newChannel(
        const foundation::IPv4Address& local = foundation::IPv4Address("127.0.0.1", 40001))
    {
        // Held by unique_ptr so that the returned reference stays valid when the vector grows with
        // the next channel.
        d_channels.push_back(std::make_unique<testing_support::FakeAsyncChannel>(16, local));
        return *d_channels.back();
    }

    // Sets the length without filling the bytes, so tests that look at the content write it
    // themselves. With the 4096-byte buffers of d_blobs a 4-byte payload lies wholly in buffer(0),
    // while one of 12582911 bytes spans many buffers.
    static foundation::Blob payloadOf(foundation::BlobBufferFactory* factory, int length)
    {
        foundation::Blob blob(factory);
        blob.setLength(length);
        return blob;
    }

    EventDispatcherImpl d_dispatcher{nullptr, 1};
    // 0 until the constructor creates the queue. The same value serves as "no queue" in
    // ConnectFailuresBeforeThePool.
    int d_queue = 0;
    ScriptedPool d_pool;
    std::shared_ptr<ApiInterfaceImplFactory> d_sessionFactory;
    // Channels are kept until the fixture goes, also when a test is done with them, because
    // sessions still point at them.
    std::vector<std::unique_ptr<testing_support::FakeAsyncChannel>> d_channels;
    std::vector<api::ApiSession*> d_sessions;
    Seen<Report> d_reports;
    Seen<int> d_received;
    std::shared_ptr<PlatformTransportTcp> d_transport;
    foundation::PooledBlobBufferFactory d_blobs{4096};
};

// One full life of a transport: start, session up, properties, a refused second start, a received
// message, stop, session down and a new start.
TEST_F(PlatformTransportTcpTest, SessionUpAndDown)
{
    // The channel's local address is what the transport is expected to give as LOCAL_IPADDRESS
    // below, so it differs from the default of newChannel.
    testing_support::FakeAsyncChannel& channel = newChannel(foundation::IPv4Address("10.1.2.3", 51000));
    const ScriptedPool::Connect connect = up(
        &channel, {{"QUENDO_SUPPORTED", "1"}, {"CLUSTER_INSTANCE_ID", "c7"}, {"OTHER", "x"}});
    // "localhost" has been resolved before the pool is called, and the port is the one make()
    // passes.
    EXPECT_EQ(foundation::IPv4Address("127.0.0.1", 8194), connect.d_address);
    EXPECT_EQ(1, connect.d_numAttempts);
    EXPECT_EQ(TimeInterval(5, 0), connect.d_interval);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{Event::CONNECTED, 0}}), reports());
    EXPECT_EQ(PlatformTransportTcp::STARTED, d_transport->state());

    struct Property {
        const char* d_name;
        int d_result;
        const char* d_value;
    };
    // A feature is not exposed just because the session carries it: OTHER was sent with the value
    // "x" and still gives -1. Known names that the server left out give -1 as well, and in these
    // cases the value stays empty.
    const Property properties[] = {{"QUENDO_SUPPORTED", 0, "1"},
                                   {"CLUSTER_INSTANCE_ID", 0, "c7"},
                                   {"SUBMGMT_SUPPORTED", -1, ""},
                                   {"CLUSTER_INFO_SUPPORTED", -1, ""},
                                   {"OTHER", -1, ""},
                                   {"LOCAL_IPADDRESS", 0, "10.1.2.3"}};
    for (const Property& p : properties) {
        std::string value;
        EXPECT_EQ(p.d_result, d_transport->getProperty(&value, p.d_name)) << p.d_name;
        EXPECT_EQ(p.d_value, value) << p.d_name;
    }
    TlsStatus tls;
    // Preset to a value that is not expected, so that a call returning 0 without writing the state
    // would be noticed.
    tls.d_state = 9;
    EXPECT_EQ(0, d_transport->getTlsStatus(&tls));
    EXPECT_EQ(0, tls.d_state);
    EXPECT_FALSE(d_transport->isCompressed());

    // A second start is refused.
    EXPECT_EQ(0x10009, start(d_transport.get()));
    EXPECT_EQ(0x10009, ErrorUtil::errorInfo()->code);
    EXPECT_STREQ("start of a PlatformConnection that is in STARTED, STARTING, or STOPPING states.",
                 ErrorUtil::errorInfo()->text);

    // Received messages reach the owner.
    dynamic_cast<ApiInterfaceImpl*>(d_sessions.back())
        ->onMessage(api::MessageProlog(), payloadOf(&d_blobs, 12));
    // No wait is needed: the owner's callback runs within onMessage, on this thread.
    EXPECT_EQ(std::vector<int>{12}, d_received.entries());

    EXPECT_EQ(0, d_transport->stop());
    // Stop asks the pool to close the handle and no more. The transport stays in STOPPING, and
    // TERMINATED is not reported, until the pool says that the session is down.
    EXPECT_EQ(std::vector<int>{77}, d_pool.d_closed.entries());
    EXPECT_EQ(PlatformTransportTcp::STOPPING, d_transport->state());
    connect.d_callback(SessionState::SESSION_DOWN, 77, nullptr, nullptr);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{Event::CONNECTED, 0}, {Event::TERMINATED, 0}}),
              reports());
    EXPECT_EQ(PlatformTransportTcp::STOPPED, d_transport->state());
    // With the session gone there is no connection to describe, so the call that gave 0 above now
    // fails, and so does a send.
    EXPECT_EQ(-1, d_transport->getTlsStatus(&tls));
    EXPECT_EQ(PlatformTransport::FAILURE,
              d_transport->sendMessage(api::MessageProlog(), payloadOf(&d_blobs, 4)));

    // A stopped transport starts again.
    EXPECT_EQ(0, start(d_transport.get()));
    // Counts both connects of this test, the first start's and this one's. The new attempt is left
    // unanswered.
    EXPECT_TRUE(d_pool.d_connects.waitCount([](const auto&) { return true; }, 2));
}

// Stops in the gap after the pool took the connect and before it has a session. The transport
// remembers the stop in WAITING_TO_CLOSE and acts on it when the session arrives.
TEST_F(PlatformTransportTcpTest, StopWhileStartingClosesTheSessionThatComesUp)
{
    const ScriptedPool::Connect connect = startAndConnect();
    EXPECT_EQ(0, d_transport->stop());
    EXPECT_EQ(PlatformTransportTcp::WAITING_TO_CLOSE, d_transport->state());
    testing_support::FakeAsyncChannel& channel = newChannel();
    connect.d_callback(SessionState::SESSION_UP, 77, session(&channel), nullptr);
    // The arrival of the session set off the close, and the handle was closed just once over both
    // steps.
    EXPECT_EQ(std::vector<int>{77}, d_pool.d_closed.entries());
    EXPECT_EQ(PlatformTransportTcp::STOPPING, d_transport->state());
    connect.d_callback(SessionState::SESSION_DOWN, 77, nullptr, nullptr);
    // CONNECTED is reported although a stop was already asked for, so the owner still sees a
    // CONNECTED before its TERMINATED.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{Event::CONNECTED, 0}, {Event::TERMINATED, 0}}),
              reports());
    EXPECT_EQ(PlatformTransportTcp::STOPPED, d_transport->state());
}

// Stops before the connect job has run. The job then finds the stop, reports FAILED with code 10
// and leaves the pool alone.
TEST_F(PlatformTransportTcpTest, StopBeforeTheConnectJobFailsWithTen)
{
    // Hold the dispatcher queue so that the connect job waits.
    std::promise<void> release;
    // Shared, because the job is a copyable function object and a plain std::future cannot be
    // copied into it. Should an ASSERT leave the test early, destroying the promise also ends the
    // wait, so the dispatcher is not held up at teardown.
    std::shared_future<void> released = release.get_future().share();
    ASSERT_EQ(0, d_dispatcher.dispatchOnQueue([released] { released.wait(); }, d_queue));
    ASSERT_EQ(0, start(d_transport.get()));
    // Accepted with 0 although nothing is connected yet; the outcome follows as a report once the
    // queue moves on.
    EXPECT_EQ(0, d_transport->stop());
    release.set_value();
    // The report comes from the dispatcher's thread, hence the wait. The state is then read
    // without another one, so the transport has to set it before it reports.
    ASSERT_TRUE(d_reports.waitForCount(1));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{Event::FAILED, 10}}), reports());
    EXPECT_EQ(PlatformTransportTcp::FAILED_STATE, d_transport->state());
    EXPECT_TRUE(d_pool.d_connects.entries().empty());
}

TEST_F(PlatformTransportTcpTest, FailuresOfOneAttemptAreReportedOnce)
{
    // The states that end an attempt. The session state itself is expected as the code of the
    // FAILED report.
    for (int event : {SessionState::SESSION_ALLOC_FAILED, SessionState::SESSION_STARTUP_FAILED,
                      SessionState::CONNECT_ABANDONED, SessionState::CONNECT_ABORTED}) {
        // Each round is judged by its own reports. The start that follows also shows that a
        // transport in FAILED_STATE can be started again.
        d_reports.clear();
        const ScriptedPool::Connect connect = startAndConnect();
        // One failed try does not end the attempt and gives no report; the expected list holds
        // only the state delivered next.
        connect.d_callback(SessionState::CONNECT_ATTEMPT_FAILED, 77, nullptr, nullptr);
        connect.d_callback(event, 77, nullptr, nullptr);
        // After the first final state, a further failure and even a late SESSION_UP of the same
        // attempt change nothing. In the last round this is the very same state delivered twice.
        connect.d_callback(SessionState::CONNECT_ABORTED, 77, nullptr, nullptr);
        testing_support::FakeAsyncChannel& channel = newChannel();
        connect.d_callback(SessionState::SESSION_UP, 77, session(&channel), nullptr);
        EXPECT_EQ((std::vector<std::pair<int, int>>{{Event::FAILED, event}}), reports()) << event;
        EXPECT_EQ(PlatformTransportTcp::FAILED_STATE, d_transport->state());
    }
}

// Covers failures that come before there is a session attempt in the pool: name resolution, a
// refused connect and a dispatcher without a queue.
TEST_F(PlatformTransportTcpTest, ConnectFailuresBeforeThePool)
{
    // An unresolvable host.
    std::shared_ptr<PlatformTransportTcp> unknown = make("no-such-host.invalid");
    // Start still returns 0, since the name is looked up later in the connect job; the failure
    // arrives as a report with code -1. Names under .invalid are reserved and do not resolve.
    ASSERT_EQ(0, start(unknown.get()));
    ASSERT_TRUE(d_reports.waitForCount(1));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{Event::FAILED, -1}}), reports());
    EXPECT_EQ(PlatformTransportTcp::FAILED_STATE, unknown->state());

    // The pool refuses the connect.
    d_reports.clear();
    // The pool's own result is passed on unchanged as the code of the FAILED report.
    d_pool.d_connectResult = -7;
    ASSERT_EQ(0, start(d_transport.get()));
    ASSERT_TRUE(d_reports.waitForCount(1));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{Event::FAILED, -7}}), reports());

    // No dispatcher queue yet: the start itself fails.
    std::shared_ptr<PlatformTransportTcp> early = make("127.0.0.1", [] { return 0; });
    // Here the caller learns of the failure from the return value, because without a queue no
    // connect job can be dispatched. The transport still ends in FAILED_STATE.
    EXPECT_EQ(1, start(early.get()));
    EXPECT_EQ(PlatformTransportTcp::FAILED_STATE, early->state());
}

// The pool may call back after the owner has dropped the transport. The stored callback must
// neither keep the object alive nor touch it once it is gone.
TEST_F(PlatformTransportTcpTest, CallbacksOfADestroyedTransportDoNothing)
{
    const ScriptedPool::Connect connect = startAndConnect();
    // Watches the transport without owning it, so the test can tell when the last strong reference
    // goes.
    const std::weak_ptr<PlatformTransportTcp> gone = d_transport;
    d_transport.reset();
    // The connect job holds the transport until it returns, a moment after
    // the pool saw the connect.
    for (int i = 0; i < 2000 && !gone.expired(); ++i) {
        // Polls for about two seconds in steps of a millisecond; if the transport is still held
        // after that, the ASSERT below ends the test.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(gone.expired());
    testing_support::FakeAsyncChannel& channel = newChannel();
    connect.d_callback(SessionState::SESSION_UP, 77, session(&channel), nullptr);
    connect.d_callback(SessionState::CONNECT_ABANDONED, 77, nullptr, nullptr);
    // A late SESSION_UP leads to no report and no close of the handle.
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(d_pool.d_closed.entries().empty());
}

// Sends without a session, around the size limit and on a dead connection. The result alone does
// not tell the causes apart in detail, so the stored error is checked as well.
TEST_F(PlatformTransportTcpTest, SendingLimitsAndFailures)
{
    // No session.
    EXPECT_EQ(PlatformTransport::FAILURE,
              d_transport->sendMessage(prologFor(4), payloadOf(&d_blobs, 4)));
    EXPECT_EQ(0x3000e, ErrorUtil::errorInfo()->code);
    EXPECT_STREQ("sendMessage failed: not connected", ErrorUtil::errorInfo()->text);

    testing_support::FakeAsyncChannel& channel = newChannel();
    up(&channel);
    // The limit is 12 * 1024 * 1024 = 12582912 bytes and is exclusive: a payload of exactly that
    // size is refused, one byte less goes out.
    EXPECT_EQ(PlatformTransport::MESSAGE_TOO_LARGE,
              d_transport->sendMessage(api::MessageProlog(), payloadOf(&d_blobs, 12582912)));
    EXPECT_EQ(0x20015, ErrorUtil::errorInfo()->code);
    EXPECT_STREQ("Message is too large to send.", ErrorUtil::errorInfo()->text);
    // The size is checked before anything reaches the channel, so the refused message leaves no
    // partial write behind.
    EXPECT_TRUE(channel.writes().empty());
    EXPECT_EQ(PlatformTransport::SUCCESS,
              d_transport->sendMessage(prologFor(12582911), payloadOf(&d_blobs, 12582911)));
    ASSERT_EQ(1u, channel.writes().size());
    // At least the payload's size, because the prolog is written in front of it.
    EXPECT_GE(channel.writes()[0].size(), 12582911u);

    // A dead connection.
    channel.setWriteResult(-3);
    // A write result of -3 plays a dead connection. Unlike -2, which makes the transport queue the
    // message, it fails the send with the same error code as having no session.
    EXPECT_EQ(PlatformTransport::FAILURE,
              d_transport->sendMessage(prologFor(4), payloadOf(&d_blobs, 4)));
    EXPECT_EQ(0x3000e, ErrorUtil::errorInfo()->code);
}

// The server closes the connection on a message type outside 900-1999, so
// such a send is refused before anything is written or queued.
TEST_F(PlatformTransportTcpTest, MessageTypesOutsideThePlatformRangeAreRefused)
{
    testing_support::FakeAsyncChannel& channel = newChannel();
    up(&channel);
    const auto send = [this](int type) {
        api::MessageProlog prolog = prologFor(4);
        prolog.setMessageType(static_cast<std::uint16_t>(type));
        return d_transport->sendMessage(prolog, payloadOf(&d_blobs, 4));
    };
    // 899 and 2000 are the nearest values outside the range, and 65535 is the largest that the
    // 16-bit type can hold.
    for (const int type : {0, 1, 899, 2000, 65535}) {
        SCOPED_TRACE(type);
        // Cleared in each round, so that the error left by the round before cannot satisfy the
        // checks.
        ErrorUtil::setError(0, "");
        EXPECT_EQ(PlatformTransport::FAILURE, send(type));
        EXPECT_EQ(0x20002, ErrorUtil::errorInfo()->code);
        EXPECT_EQ("sendMessage failed: message type " + std::to_string(type) +
                      " is outside 900-1999",
                  std::string(ErrorUtil::errorInfo()->text));
    }
    EXPECT_TRUE(channel.writes().empty());

    // Both ends of the range belong to it.
    for (const int type : {900, 1999}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(PlatformTransport::SUCCESS, send(type));
    }
    ASSERT_EQ(2u, channel.writes().size());
    // The type stands in bytes 2 and 3 of the written message, high byte first: 900 is 0x0384 and
    // 1999 is 0x07cf.
    EXPECT_EQ("0384", testing_support::hexFromBytes(channel.writes()[0].substr(2, 2)));
    EXPECT_EQ("07cf", testing_support::hexFromBytes(channel.writes()[1].substr(2, 2)));
}

// The text a message written for `length` payload bytes starts with: the
// payload's bytes are the fill byte the test gives them.
std::string payloadBytes(const std::string& written, int length)
{
    // The payload is the tail of the written bytes, after the prolog. `written` must hold at least
    // `length` bytes; otherwise the subtraction wraps around and substr throws.
    return written.substr(written.size() - static_cast<std::size_t>(length));
}

// Follows three messages through the transport's write queue: one refused by the channel, one sent
// behind it and one sent at high water. They must leave in that order once the low-water callback
// finds the channel willing.
TEST_F(PlatformTransportTcpTest, RefusedWritesQueueAndLeaveInOrderAtLowWater)
{
    testing_support::FakeAsyncChannel& channel = newChannel();
    const ScriptedPool::Connect connect = up(&channel);
    // Fills the four bytes with one letter, so that a message can be recognised in the written
    // bytes.
    const auto send = [this](char fill) {
        foundation::Blob payload = payloadOf(&d_blobs, 4);
        std::memset(payload.buffer(0).data(), fill, 4);
        return d_transport->sendMessage(prologFor(4), payload);
    };

    // A refused write queues the message; later ones queue behind it, also
    // when writes would pass again.
    channel.setWriteResult(-2);
    // SUCCESS means that the transport has taken the message, not that it was written. A result of
    // -2 from the channel makes it keep the message for later.
    EXPECT_EQ(PlatformTransport::SUCCESS, send('a'));
    channel.setWriteResult(0);
    // Writing 'b' directly would now work, but would put it ahead of 'a'.
    EXPECT_EQ(PlatformTransport::SUCCESS, send('b'));
    EXPECT_TRUE(channel.writes().empty());

    connect.d_callback(SessionState::WRITE_CACHE_HIWAT, 77, nullptr, nullptr);
    EXPECT_EQ(PlatformTransportTcp::HIWATERMARK, d_transport->state());
    TlsStatus tls;
    // At high water the session still exists, yet the TLS status is given only in STARTED, so the
    // call fails here.
    EXPECT_EQ(-1, d_transport->getTlsStatus(&tls));
    EXPECT_FALSE(d_transport->isCompressed());
    EXPECT_EQ(PlatformTransport::SUCCESS, send('c'));

    // Atomic because the flusher thread sets it while this thread reads it.
    std::atomic<bool> flushed{false};
    // flush() blocks until the queue has emptied. It needs a thread of its own, since the
    // low-water callbacks that empty the queue are made from this one.
    std::thread flusher([&] {
        d_transport->flush();
        flushed = true;
    });

    // The first low-water flush stops at a refused write: nothing leaves.
    channel.setWriteResult(-2);
    connect.d_callback(SessionState::WRITE_CACHE_LOWWAT, 77, nullptr, nullptr);
    // The state does not change either: the transport leaves HIWATERMARK only when the queued
    // messages have gone out.
    EXPECT_EQ(PlatformTransportTcp::HIWATERMARK, d_transport->state());
    EXPECT_TRUE(channel.writes().empty());
    EXPECT_FALSE(flushed.load());

    channel.setWriteResult(0);
    connect.d_callback(SessionState::WRITE_CACHE_LOWWAT, 77, nullptr, nullptr);
    // The join doubles as the wait for flush() to return; if the queue were not emptied, it would
    // block here.
    flusher.join();
    EXPECT_TRUE(flushed.load());
    EXPECT_EQ(PlatformTransportTcp::STARTED, d_transport->state());
    ASSERT_EQ(3u, channel.writes().size());
    EXPECT_EQ("aaaa", payloadBytes(channel.writes()[0], 4));
    EXPECT_EQ("bbbb", payloadBytes(channel.writes()[1], 4));
    EXPECT_EQ("cccc", payloadBytes(channel.writes()[2], 4));

    // With the queue empty, a send writes at once again.
    EXPECT_EQ(PlatformTransport::SUCCESS, send('d'));
    EXPECT_EQ(4u, channel.writes().size());
}

// Accepts one colon followed by a decimal port from 1 to 65535; the host part may be empty. A
// refused text leaves the former address in place.
TEST_F(PlatformTransportTcpTest, SetAddress)
{
    struct Row {
        const char* d_text;
        int d_result;
        const char* d_address;
    };
    // The refused rows cover ports just outside the range (0 and 65536), trailing letters, a
    // missing port or colon, signs and a second colon.
    const Row rows[] = {
        {":8194", 0, ":8194"},           {"h:1", 0, "h:1"},
        {"host:65535", 0, "host:65535"}, {"h:0", -1, "localhost:8194"},
        {"h:65536", -1, "localhost:8194"}, {"h:81x", -1, "localhost:8194"},
        {"h", -1, "localhost:8194"},       {"", -1, "localhost:8194"},
        {"h:", -1, "localhost:8194"},      {"h:-1", -1, "localhost:8194"},
        {"h:+1", -1, "localhost:8194"},    {"a:b:1", -1, "localhost:8194"},
    };
    for (const Row& row : rows) {
        // A fresh transport for each row, so that an address accepted in one row cannot pass for
        // the unchanged default in the next.
        std::shared_ptr<PlatformTransportTcp> transport = make("localhost");
        EXPECT_EQ(row.d_result, transport->setAddress(row.d_text)) << row.d_text;
        EXPECT_EQ(row.d_address, transport->address()) << row.d_text;
    }
}

TEST_F(PlatformTransportTcpTest, LogCategoryAndTexts)
{
    // Host and port are part of the category, so the records of one transport can be picked out of
    // the log.
    EXPECT_EQ("qvlink.session.transporttcp.{1}.<localhost:8194> { platformId=0 }",
              d_transport->categoryName());
    // The capture is set up in a child process, so that logging in the other tests is not
    // affected.
    testing_support::runInChild([this] {
        // Set up before the transport is made, so that its first state change is caught too.
        testing_support::LogCapture capture;
        std::shared_ptr<PlatformTransportTcp> transport = make("localhost");
        ASSERT_EQ(0, start(transport.get()));
        ASSERT_TRUE(d_pool.d_connects.waitCount([](const auto&) { return true; }, 1));
        testing_support::FakeAsyncChannel& channel = newChannel();
        d_pool.d_connects.entries().back().d_callback(SessionState::SESSION_UP, 77,
                                                      session(&channel), nullptr);
        transport->sendMessage(api::MessageProlog(), payloadOf(&d_blobs, 12582912));
        const std::string category = transport->categoryName();
        const auto lines = capture.observer().namedLines();
        // Looks for the text anywhere in a line, since a line may carry more than the text asked
        // for.
        const auto has = [&](const std::string& text) {
            for (const std::string& line : lines) {
                if (line.find(text) != std::string::npos) {
                    return true;
                }
            }
            return false;
        };
        // Until a session is up the peer is shown as "Not connected"; the change to STARTED
        // already names the peer's address.
        EXPECT_TRUE(has("INFO " + category + " Connection to Not connected, state IDLE -> STARTING"));
        EXPECT_TRUE(has("INFO " + category + " Connecting to host 127.0.0.1:8194"));
        EXPECT_TRUE(has("INFO " + category + " Connection to 127.0.0.1, state STARTING -> STARTED"));
        // Size and limit print as the same number because a payload of exactly the limit is
        // refused.
        EXPECT_TRUE(has("WARN " + category +
                        " Message is too large to send, size = 12582912 limit = 12582912"));
        EXPECT_TRUE(has("DEBUG " + category + " 127.0.0.1, session pool state=SESSION_UP. "
                                              "Connection started"));
        transport.reset();
    });
}

// The Received, Sent and Fail records carry the message's dump when TRACE
// passes; a message with an authorization option shows its payload only by
// length and the encrypted value as "****".
TEST_F(PlatformTransportTcpTest, TraceRecordsCarryTheMessageDump)
{
    testing_support::runInChild([this] {
        testing_support::LogCapture capture;
        std::shared_ptr<PlatformTransportTcp> transport = make("localhost");
        ASSERT_EQ(0, start(transport.get()));
        ASSERT_TRUE(d_pool.d_connects.waitCount([](const auto&) { return true; }, 1));
        testing_support::FakeAsyncChannel& channel = newChannel();
        d_pool.d_connects.entries().back().d_callback(SessionState::SESSION_UP, 77,
                                                      session(&channel), nullptr);
        // Copies exactly four bytes and no terminator, so `text` needs at least four characters.
        const auto payloadText = [this](const char* text) {
            foundation::Blob payload = payloadOf(&d_blobs, 4);
            std::memcpy(payload.buffer(0).data(), text, 4);
            return payload;
        };
        api::MessageProlog secret = prologFor(4);
        // Option type 4 is what the dump prints as PROTOCOL_ENCRYPTED_AUTH_INFO. It turns on the
        // masking for the whole message, payload included.
        ASSERT_TRUE(secret.addOption(4, "k3y!", 1));

        // The session made just above is the newest one, so this message goes to the local
        // transport and not to the fixture's. It carries no authorization option and is dumped in
        // full.
        dynamic_cast<ApiInterfaceImpl*>(d_sessions.back())
            ->onMessage(prologFor(4), payloadText("abcd"));
        ASSERT_EQ(PlatformTransport::SUCCESS, transport->sendMessage(secret, payloadText("pw!!")));
        channel.setWriteResult(-3);
        // The failed send gives two records, the Fail line and a separate dump, which makes four
        // texts with the Received and Sent ones.
        ASSERT_EQ(PlatformTransport::FAILURE, transport->sendMessage(secret, payloadText("pw!!")));

        std::vector<std::string> texts;
        // Keeps the records about messages and drops state changes and the like. The severity is
        // put in front so that one comparison checks both.
        for (const auto& record : capture.observer().recordsOf(transport->categoryName())) {
            const std::string& m = record.d_message;
            if (m.rfind("Received: ", 0) == 0 || m.rfind("Sent: ", 0) == 0 ||
                m.rfind("Fail: ", 0) == 0 || m.rfind("\nheader dump:\n", 0) == 0) {
                texts.push_back(std::to_string(record.d_severity) + " " + m);
            }
        }
        // "abcd" is 61626364 in hex. Type 1000 has no dumper for its contents, so the TBD line
        // stands in their place.
        const std::string plainPayload =
            "payload dump:\n"
            "     0:   61626364                                |abcd            |\n\n"
            "payload contents:\n-----------------\n"
            "TBD: add message to MessageUtil::MessageHexDumper\n";
        // The option's value becomes "****", and of the payload just the length is left.
        const std::string maskedTail = "option: PROTOCOL_ENCRYPTED_AUTH_INFO(4) payloadLen: 4\n"
                                       "****\n"
                                       "payload dump:\npayloadLen: 4\n\n";
        ASSERT_EQ(4u, texts.size());
        const auto endsWith = [](const std::string& text, const std::string& tail) {
            return text.size() >= tail.size() &&
                   text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
        };
        EXPECT_EQ(0u, texts[0].rfind("192 Received: ", 0));
        EXPECT_TRUE(endsWith(texts[0], plainPayload)) << texts[0];
        EXPECT_EQ(0u, texts[1].rfind("192 Sent: ", 0));
        EXPECT_TRUE(endsWith(texts[1], maskedTail)) << texts[1];
        EXPECT_EQ(0u, texts[2].rfind("96 Fail: ", 0));
        // The Fail line is logged at 96 without any dump; the dump follows as its own record at
        // 192, so a log that leaves out 192 still shows the failure.
        EXPECT_EQ(std::string::npos, texts[2].find("header dump"));
        EXPECT_EQ(0u, texts[3].rfind("192 \nheader dump:\n", 0));
        EXPECT_TRUE(endsWith(texts[3], maskedTail)) << texts[3];
        for (const std::string& text : texts) {
            // The payload must not appear as text or in hex, where "pw!!" is 70772121. 6B337921 is
            // the option's value "k3y!" in hex.
            EXPECT_EQ(std::string::npos, text.find("pw!!"));
            EXPECT_EQ(std::string::npos, text.find("70772121"));
            EXPECT_EQ(std::string::npos, text.find("6B337921"));
        }
        transport.reset();
    });
}

// The direct road over a real session pool to the simulator: the session
// comes up with the server's properties, a stop ends it, and a restart
// reconnects once the simulator serves again.
TEST_F(PlatformTransportTcpTest, DirectRoadToTheSimulator)
{
    // One pool serves both rounds, so the second also shows that it can connect again after a
    // closed session. Its own state callback is ignored.
    SessionPoolImpl pool(foundation::ChannelPoolConfiguration(), [](int, int, void*) {});
    ASSERT_EQ(0, pool.start());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // A new simulator for each round, with its own port. The features are given as name:value
        // lines ending in CR LF.
        testing_support::PlatformSimProcess sim(
            {"--lifetime", "30", "--features", "QUENDO_SUPPORTED:1\r\nSUBMGMT_SUPPORTED:2\r\n"});
        ASSERT_TRUE(sim.ok()) << sim.error();
        // Built directly, because make() ties a transport to the scripted pool and to port 8194.
        auto transport = std::make_shared<PlatformTransportTcp>(
            "127.0.0.1", sim.port(), &pool, &d_dispatcher, d_sessionFactory, 11, "", 0,
            [this] { return d_queue; }, 1, 0);
        transport->setSelf(transport);
        d_reports.clear();
        ASSERT_EQ(0, start(transport.get()));
        // With the real pool, reports come from other threads, so the test waits before it
        // compares.
        ASSERT_TRUE(d_reports.waitForCount(1));
        EXPECT_EQ((std::vector<std::pair<int, int>>{{Event::CONNECTED, 0}}), reports());
        std::string value;
        EXPECT_EQ(0, transport->getProperty(&value, "SUBMGMT_SUPPORTED"));
        EXPECT_EQ("2", value);
        EXPECT_EQ(0, transport->getProperty(&value, "LOCAL_IPADDRESS"));
        EXPECT_EQ("127.0.0.1", value);
        EXPECT_EQ(PlatformTransport::SUCCESS,
                  transport->sendMessage(prologFor(8), payloadOf(&d_blobs, 8)));
        // How much is still queued depends on how far the socket has got, so only the sign can be
        // checked.
        EXPECT_GE(transport->writeQueueSize(), 0);
        EXPECT_EQ(0, transport->stop());
        // Waits for the session's end before the transport and the simulator of this round are
        // destroyed.
        ASSERT_TRUE(d_reports.waitForCount(2));
        EXPECT_EQ((std::vector<std::pair<int, int>>{{Event::CONNECTED, 0}, {Event::TERMINATED, 0}}),
                  reports());
    }
    EXPECT_EQ(0, pool.stop());
}


// Subscription data from the simulator: a 1213 written from a JSON event
// list arrives over 64-byte pool buffers; walked in every mode its events
// and fields are the list's, and the TRACE dump prints them.
namespace subscription_data_sim {

// Seven events that cover formats 0, 1, 2, 3, 4 and 6, among them a null field and an event id too
// large for 16 bits. "COUNT" is no data but a mark that the test replaces with a long hex string.
// An absent streamId or eventTime is expected to read as 0.
const char k_EVENTS[] = R"({"events": [
 {"format": 0, "streamId": 5, "eventTime": 100, "eventId": 1000,
  "extension": {"seqno": 7, "groupId": 9},
  "fields": [{"id": 1, "type": 4, "data": "00000001"}, {"id": 2, "type": 11, "data": "68656c6c6f"}]},
 {"format": 1, "streamId": 5, "eventTime": 100, "eventId": 1, "value": 1.5, "size": 10,
  "trailer": {"short": 3}},
 {"format": 6, "streamId": 6, "eventTime": 101, "eventId": 2, "value": 2.5, "size": 11,
  "fields": [{"id": 3, "type": 7, "data": "4004000000000000"}], "trailer": {"short": 1, "long": 2}},
 {"format": 3, "streamId": 6, "eventTime": 101, "eventId": 3, "prefix": 4, "encoding": 2,
  "body": "3003020101", "fields": [{"id": 4, "type": 4, "data": "00000004"}]},
 {"format": 4, "eventId": 70000, "body": "deadbeef"},
 {"format": 2, "eventId": 1, "value": 0.25, "size": 12, "fields": [{"id": 5, "type": 4, "null": true}]},
 {"format": 0, "streamId": 8, "eventId": 4, "fields": [{"id": 6, "type": 17, "data": "COUNT"}]}
]})";

// One line per event: format, id, stream, time, then its records (or, for
// a schema-based event, its body and records).
std::string summaryOf(api::EventHeader header)
{
    // Formats 1 and 4 get no further text, so such a line ends after the time, as in "1 1 5 100".
    std::string text = std::to_string(header.formatCode()) + " " + std::to_string(header.eventId()) + " " +
                       std::to_string(header.streamId()) + " " + std::to_string(header.eventTime());
    const auto add = [&text](const api::FieldRecord& record) {
        // Writes id/type/data/length, with at most the first 8 data bytes in hex but the full
        // length: the 1100-byte field becomes "6/17/aaaaaaaaaaaaaaaa/1100". The data of a null
        // field is not read.
        text += " " + std::to_string(record.fieldId()) + "/" + std::to_string(record.typeCode()) + "/" +
                (record.isNullValue() ? std::string("null")
                                      : testing_support::hexFromBytes(std::string(
                                            reinterpret_cast<const char*>(record.data()),
                                            std::min<std::uint32_t>(record.dataLength(), 8))) +
                                            "/" + std::to_string(record.dataLength()));
    };
    if (header.formatCode() == api::EventFormat::SCHEMA_BASED) {
        api::SchemaEventReader reader(header);
        // The body's length is taken from the reader as it stands, padding included, before the
        // reader moves on to the records.
        text += " body " + testing_support::hexFromBytes(std::string(
                               reinterpret_cast<const char*>(reader.bodyStart()), reader.bodyLength()));
        while (reader.next()) {
            add(reader.current());
        }
    }
    else if (header.formatCode() == api::EventFormat::SELF_DESCRIBING ||
             header.formatCode() == api::EventFormat::CLASSIC_HYBRID ||
             header.formatCode() == api::EventFormat::CLASSIC64_HYBRID) {
        api::EventFieldIterator fields(header);
        while (fields.next()) {
            add(fields.current());
        }
    }
    return text;
}

// Results of reading one payload in two ways, over its chained buffers and from a single flat one,
// so that the test can compare them. The two blob lists stay empty for a compacted payload.
struct Walks {
    int d_buffers = 0;
    std::vector<std::string> d_blobWalk;     // summaries, in place and gathered
    std::vector<std::string> d_blobBytes;    // whole events
    std::vector<std::string> d_oneBuffer;    // the same payload in one buffer
    std::vector<std::string> d_oneBytes;
};

void walk(Walks* walks, const foundation::Blob& payload, bool compacted)
{
    walks->d_buffers = payload.numDataBuffers();
    // Reads the whole event from one address, so the iterator must present it in one piece even
    // when it spans several pool buffers.
    const auto bytesOf = [](api::EventHeader header) {
        return std::string(reinterpret_cast<const char*>(header.data()), header.eventLength());
    };
    // A compacted payload is walked in the single buffer only.
    if (!compacted) {
        api::SubscriptionDataMsgIterator it(payload);
        // The cap of 20 ends a walk that would otherwise not stop. It is well above the seven
        // events expected, so surplus events still show up in the comparison.
        for (int i = 0; i < 20 && (it.isOneBuffer() ? it.nextEvent() : it.nextBlobEvent()); ++i) {
            walks->d_blobWalk.push_back(summaryOf(it.header()));
            walks->d_blobBytes.push_back(bytesOf(it.header()));
        }
    }
    std::string flat(std::size_t(payload.dataLength()), '\0');
    // Gathers the chained buffers into one run of bytes.
    foundation::BlobUtil::copy(flat.data(), payload, 0, payload.dataLength());
    foundation::Blob one;
    // The array deleter is given explicitly, since a shared_ptr<char> would otherwise release the
    // array with plain delete. The buffer is exactly as long as the payload.
    std::shared_ptr<char> buffer(new char[flat.size()], std::default_delete<char[]>());
    std::memcpy(buffer.get(), flat.data(), flat.size());
    one.appendDataBuffer(foundation::BlobBuffer(buffer, int(flat.size())));
    api::SubscriptionDataMsgIterator it(one);
    // Set before the first step, because it tells the iterator how to read the events.
    it.setCompacted(compacted);
    for (int i = 0; i < 20 && (compacted ? it.nextCompactedEvent() : it.nextEvent()); ++i) {
        walks->d_oneBuffer.push_back(summaryOf(it.header()));
        walks->d_oneBytes.push_back(bytesOf(it.header()));
    }
}

}  // namespace subscription_data_sim

TEST_F(PlatformTransportTcpTest, SubscriptionDataFromTheSimulator)
{
    testing_support::runInChild([this] {
        using namespace subscription_data_sim;
        testing_support::LogCapture capture;
        KeepAliveSettings settings;
        // Buffers of 64 bytes, against the fixture's 1024, so that events are cut at many places
        // on arrival.
        auto smallBuffers = std::make_shared<ApiInterfaceImplFactory>(
            std::make_shared<foundation::PooledBufferChainFactory>(64),
            std::make_shared<foundation::PooledBlobBufferFactory>(64), nullptr, settings, 1);
        foundation::ChannelPoolConfiguration configuration;
        // The channel pool's message sizes are set to 64 as well, to match the small buffers.
        configuration.setMinMessageSizeIn(64);
        configuration.setTypMessageSizeIn(64);
        configuration.setMaxMessageSizeIn(64);
        SessionPoolImpl pool(configuration, [](int, int, void*) {});
        ASSERT_EQ(0, pool.start());
        // Two hex digits for each byte, so the field holds 1100 bytes of 0xaa.
        const std::string big(1100 * 2, 'a');
        std::string events = k_EVENTS;
        events.replace(events.find("COUNT"), 5, big);
        // Strings come back padded: "hello" has 5 bytes but reads as 68656c6c6f000000 with length
        // 8.
        const std::vector<std::string> expected = {
            "0 1000 5 100 1/4/00000001/4 2/11/68656c6c6f000000/8",
            "1 1 5 100",
            "6 2 6 101 3/7/4004000000000000/8",
            // The prefix's length counts the body's padding, so the body
            // read ends with it.
            "3 3 6 101 body 3003020101000000 4/4/00000004/4",
            "4 70000 0 0",
            "2 1 0 0 5/4/null",
            "0 4 8 0 6/17/aaaaaaaaaaaaaaaa/1100",
        };
        // Filled in the plain round and compared in the compacted one, so `false` has to come
        // first in the loop below.
        std::vector<std::string> plainBytes;
        for (const bool compacted : {false, true}) {
            SCOPED_TRACE(compacted);
            // A writable array, because mkstemp replaces the X characters in place.
            char path[] = "/tmp/qv_events_XXXXXX";
            const int fd = ::mkstemp(path);
            ASSERT_GE(fd, 0);
            std::string document = events;
            if (compacted) {
                // Position 1 is just behind the opening brace, so the member is added at the front
                // of the JSON object.
                document.insert(1, "\"compacted\": true, ");
            }
            ASSERT_EQ(ssize_t(document.size()), ::write(fd, document.data(), document.size()));
            ::close(fd);
            // The events file is unlinked right after this constructor, so the simulator has to
            // have opened it by then.
            testing_support::PlatformSimProcess sim(
                {"--lifetime", "30", "--at", std::string("session=events:") + path});
            ::unlink(path);
            ASSERT_TRUE(sim.ok()) << sim.error();
            auto transport = std::make_shared<PlatformTransportTcp>(
                "127.0.0.1", sim.port(), &pool, &d_dispatcher, smallBuffers, 11, "", 0,
                [this] { return d_queue; }, 1, 0);
            transport->setSelf(transport);
            Walks walks;
            Seen<int> received;
            d_reports.clear();
            // The fixture's start() keeps only lengths; this test needs the prolog and the payload
            // themselves.
            ASSERT_EQ(0, transport->start(
                             [this](Event event, int code) { d_reports.add({event, code}); },
                             [&](const api::MessageProlog& prolog, const foundation::Blob& payload) {
                                 if (prolog.messageType() == 1213) {
                                     // Walked inside the callback and before received.add(): the
                                     // test reads `walks` after waitForCount, and the mutex in
                                     // Seen makes the results visible to it.
                                     walk(&walks, payload, compacted);
                                     received.add(1);
                                 }
                             },
                             TimeInterval(5, 0)));
            ASSERT_TRUE(received.waitForCount(1));
            // Makes sure the message really arrived in pieces; the 1100-byte field alone fills
            // more than 17 buffers of 64 bytes. In a single buffer the walk over chained buffers
            // would prove nothing.
            EXPECT_GT(walks.d_buffers, 4);
            EXPECT_EQ(expected, walks.d_oneBuffer);
            if (!compacted) {
                EXPECT_EQ(expected, walks.d_blobWalk);
                // Gathering an event from several buffers must give the same bytes as reading it
                // from one.
                EXPECT_EQ(walks.d_blobBytes, walks.d_oneBytes);
                plainBytes = walks.d_oneBytes;
            }
            else {
                // Rebuilt from the compacted form: the plain events' bytes.
                EXPECT_EQ(plainBytes, walks.d_oneBytes);
            }
            EXPECT_EQ(0, transport->stop());
            // The message callback refers to `walks` and `received`, which go out of scope before
            // `transport` does, so the round must not end while the session is still running.
            ASSERT_TRUE(d_reports.waitForCount(2));
            std::string dump;
            for (const auto& record : capture.observer().recordsOf(transport->categoryName())) {
                // Picks the dump of the data message by its contents and its seven events, since
                // other messages may be logged as received too.
                if (record.d_message.rfind("Received: ", 0) == 0 &&
                    record.d_message.find("payload contents:") != std::string::npos &&
                    record.d_message.find(" numEvents: 7\n") != std::string::npos) {
                    dump = record.d_message;
                }
            }
            if (!compacted) {
                // seqno and groupId come from the event's extension, and extension members that
                // were not given print as "-". The three padding bytes after "hello" show as
                // asterisks.
                EXPECT_NE(std::string::npos,
                          dump.find("     format: SELF_DESCRIBING eventId: 1000 streamID: 5 extended2: 1 "
                                    "traceFlag: 0 eventSubType: 0 initpaintType: 0 seqno: 7 publisherId: - "
                                    "dataSourceId: - groupId: 9 eventTime: 100 eventLength: 48\n"
                                    "         fieldId: 1 datatype: LONG datalength: 4 data: 1\n"
                                    "         fieldId: 2 datatype: STRING datalength: 8 data: hello***\n"))
                    << dump;
                // The field's bytes 4004000000000000 are the IEEE double 2.5. The trailer's short
                // and long values print as flags.
                EXPECT_NE(std::string::npos,
                          dump.find("     format: CLASSIC64_HYBRID eventId: 2 streamID: 6 extended2: 0 "
                                    "traceFlag: 0 seqno: - publisherId: - dataSourceId: - groupId: - "
                                    "eventTime: 101 eventLength: 48 value: 2.5 size: 11\n"
                                    "         short flags: 1\n         long  flags: 2\n"
                                    "         fieldId: 3 datatype: IEEE_DOUBLE datalength: 8 data: 2.5\n"))
                    << dump;
            }
        }
        EXPECT_EQ(0, pool.stop());
    });
}

}  // namespace
}  // namespace qvlink::platformTransportTcpTest
