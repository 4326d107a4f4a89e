// The platform session's liveness schemes, driven by a manual clock that
// moves the session's timer scheduler and the time cache together (no test
// waits for real intervals): the alive check's requests and dead-peer
// verdict, what counts as activity (packets, the handler at work, the
// channel pool's byte counters), the legacy heartbeat and receive clocks,
// round-trip sampling, disabled settings, and that no liveness callback
// runs after `stop` has returned.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/socket/channelpoolchannel.h"
#include "foundation/socket/channelpoolconfiguration.h"
#include "foundation/socket/inetstreamsocket.h"
#include "foundation/socket/managedstreamsocket.h"
#include "foundation/socket/transportsessionpool.h"
#include "foundation/time/systemtime.h"
#include "groups/api/wire/alivecheckconfig.h"
#include "groups/api/wire/apisession.h"
#include "groups/api/wire/sessioninfo.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "tests/groups/api/wire/packettestutil.h"
#include "tests/groups/api/wire/sessiontestutil.h"

namespace {

using qvlink::api::AliveCheckConfig;
using qvlink::api::ApiSession;
using qvlink::api::SessionInfo;
using qvlink::foundation::Blob;
using packettest::Deliveries;
using packettest::pythonBytes;
using sessiontest::ManualTime;
using sessiontest::RecordingChannel;
using sessiontest::TestSession;
using testing_support::CallbackLogCapture;
using testing_support::toHex;

// The heartbeat: a 24-byte legacy ALIVE with the short-form bit and
// service code 9.
const char k_HEARTBEAT[] = "000003d80000001800000000000001000000000000000009";

// A session over a recording channel on a manual clock.
struct Clocked {
    // The alive check's settings, in milliseconds. `rttSamplingMs` is an argument separate from
    // the sampling field inside `config`. The session receives pointers to the members below,
    // which are already constructed because `d_session` is declared last.
    explicit Clocked(const AliveCheckConfig& config, int rttSamplingMs = 0)
    : d_session(std::make_unique<TestSession>(&d_channel, SessionInfo(), &d_chains, &d_blobs,
                                              nullptr, config, rttSamplingMs, d_time.scheduler()))
    {
    }

    // The legacy scheme: mode 1 sends heartbeats, mode 2 checks for received data, mode 3 does
    // both. Unlike the alive check's settings, the two intervals are in seconds.
    Clocked(int mode, int sendSeconds, int receiveSeconds)
    : d_session(std::make_unique<TestSession>(&d_channel, SessionInfo(), &d_chains, &d_blobs,
                                              nullptr, mode, sendSeconds, receiveSeconds,
                                              d_time.scheduler()))
    {
    }

    // The session goes first, while the channel, the factories and the scheduler it points to
    // still exist.
    ~Clocked() { d_session.reset(); }

    // A packet delivered to the read handler now.
    void receive(const std::string& bytes)
    {
        const qvlink::foundation::DataMsg delivery = d_deliveries.make(bytes, 1024);
        // Output arguments that `readCB` requires; the tests judge a delivery by its effect on the
        // session instead.
        int consumed = 0;
        int needed = 0;
        d_session->readCB(0, &consumed, &needed, delivery);
    }

    // Must be declared before `d_session`, whose constructor asks it for the scheduler.
    ManualTime d_time;
    RecordingChannel d_channel;
    qvlink::foundation::PooledBufferChainFactory d_chains{1024};
    qvlink::foundation::PooledBlobBufferFactory d_blobs{1024};
    Deliveries d_deliveries;
    // Last on purpose: it is built from the members above and must not outlive them.
    std::unique_ptr<TestSession> d_session;
};

// ----------------------------------------------------------------------------
// The alive check

// With 20 s, 5 s and 3 retries a silent peer gets requests 20, 25 and 30 s
// after the start and is declared dead at 35 s; nothing follows.
TEST(AliveCheckTest, SilentPeer)
{
    testing_support::runInChild([] {
        CallbackLogCapture logs(sessiontest::isSessionCategory);
        // The expected packet is built by Python, independently of the session's own encoding.
        // Type 1280 is the alive request; type 1281 is its answer.
        const std::string request = pythonBytes("packet(1280, 0, b'')");
        // In order: 20 s of inactivity, 5 s to wait for a response, 3 retries, no sampling. The
        // verdict is thus due at 20 + 3 * 5 = 35 s.
        Clocked c(AliveCheckConfig{20000, 5000, 3, 0});
        TestSession& session = *c.d_session;
        ASSERT_EQ(0, session.start());
        EXPECT_EQ(
            1, logs.countLinesWith("DEBUG ApiSession::startKeepAlives AliveCheckConfig: [ "
                                   "d_inactivityIntervalMS = 20000 d_aliveResponseTimeoutMS = 5000 "
                                   "d_inactivityRetries = 3 d_rttSamplingIntervalMS = 0 ]. "
                                   "Scheduling clock every 5000 milliseconds "))
            << logs.namedText();

        // (time in ms, requests written by then)
        const std::pair<int, std::size_t> steps[] = {
            {19999, 0}, {20000, 1}, {24999, 1}, {25000, 2}, {29999, 2}, {30000, 3}, {34999, 3}};
        // Looks 1 ms before each due time and exactly at it, so a request that is early or late by
        // a single tick fails. The counters are read right after each move without waiting, which
        // relies on the due callbacks having run by then.
        for (const auto& step : steps) {
            c.d_time.advanceToMs(step.first);
            EXPECT_EQ(step.second, c.d_channel.numWrites()) << step.first;
            EXPECT_EQ(0, session.numFailures()) << step.first;
        }
        for (const RecordingChannel::Write& w : c.d_channel.writes()) {
            EXPECT_EQ(toHex(request), toHex(w.d_bytes));
            EXPECT_EQ(INT_MAX, w.d_highWaterMark);
        }
        // The time in the text is that of the manual clock, which therefore starts at 1700000000:
        // the first check at 20 s reports 1700000020.
        EXPECT_EQ(1, logs.countLinesWith(
                         "DEBUG Apisession.aliveCheck No read activity on [127.0.0.1:40001 "
                         "-> localhost:8194], Time: (1700000020, 0), "
                         "InactivityRetryCount: 1! Sending an Alive Request..."))
            << logs.namedText();
        EXPECT_EQ(3, logs.countLinesWith("DEBUG Apisession.sendAliveRequest 127.0.0.1:40001 -> "
                                         "localhost:8194: Sending Alive Request "));

        // 5 s after the third request, the next check finds the retries used up and closes the
        // channel instead of writing a fourth.
        c.d_time.advanceToMs(35000);
        EXPECT_EQ(1, session.numFailures());
        EXPECT_EQ(1, c.d_channel.numCloses());
        EXPECT_EQ(ApiSession::e_DEAD_PEER, session.channelState());
        // The 4 is the retry count after this check has raised it past the 3 allowed retries.
        EXPECT_EQ(
            1, logs.countLinesWith("WARN Apisession.aliveCheck Alive Request Retries exhausted (4) "
                                   "on [127.0.0.1:40001 -> localhost:8194]"))
            << logs.namedText();
        EXPECT_EQ(1, logs.countLinesWith(
                         "INFO Apisession.keepAliveFailureCallback  dead peer detected. "
                         "closing connection from peer: localhost:8194 channel ID: 0 prev "
                         "channel state: Open"))
            << logs.namedText();

        // The check has ended.
        c.d_time.advanceToMs(200000);
        // Far beyond several further intervals there is no new request and no second failure, and
        // the scheduler holds no event that could cause one.
        EXPECT_EQ(3U, c.d_channel.numWrites());
        EXPECT_EQ(1, session.numFailures());
        EXPECT_EQ(0, c.d_time.scheduler()->numEvents());

        // Declared dead again: a warning that says so.
        session.keepAliveFailureCallback();
        EXPECT_EQ(1, logs.countLinesWith(
                         "WARN Apisession.keepAliveFailureCallback  dead peer detected. "
                         "closing connection from peer: localhost:8194 channel ID: 0 prev "
                         "channel state: Dead Peer"))
            << logs.namedText();
    });
}

// Data after the first request resets the count; the next check is due 20 s
// after that data.
TEST(AliveCheckTest, DataResetsTheCount)
{
    testing_support::runInChild([] {
        CallbackLogCapture logs(sessiontest::isSessionCategory);
        Clocked c(AliveCheckConfig{20000, 5000, 3, 0});
        TestSession& session = *c.d_session;
        ASSERT_EQ(0, session.start());
        c.d_time.advanceToMs(20000);
        EXPECT_EQ(1U, c.d_channel.numWrites());
        // 1 s after the first request, inside its 5 s response time.
        c.d_time.advanceToMs(21000);
        c.receive(pythonBytes("packet(1208, 9, b'abc')"));
        EXPECT_EQ(std::vector<int>{1208}, session.messageTypes());

        // The check that would have sent the second request finds the data from 21 s and writes
        // nothing.
        c.d_time.advanceToMs(25000);
        EXPECT_EQ(1U, c.d_channel.numWrites());
        // The data is 4 s old at 25 s, so 20 - 4 = 16 s remain until the peer has been silent for
        // a full interval, at 41 s.
        EXPECT_EQ(
            1, logs.countLinesWith("DEBUG Apisession.aliveCheck Read activity happened in the last "
                                   "interval [127.0.0.1:40001 -> localhost:8194]. Next Alive Check "
                                   "at 16000 milliseconds from now..."))
            << logs.namedText();
        // 1 ms before 21 + 20 = 41 s.
        c.d_time.advanceToMs(40999);
        EXPECT_EQ(1U, c.d_channel.numWrites());
        // A fresh round: three requests, then the verdict.
        const std::pair<int, std::size_t> steps[] = {{41000, 2}, {46000, 3}, {51000, 4}};
        for (const auto& step : steps) {
            c.d_time.advanceToMs(step.first);
            EXPECT_EQ(step.second, c.d_channel.numWrites()) << step.first;
        }
        // Once at 20 s and once at 41 s: the second round counted from 1 again and did not go on
        // with 2.
        EXPECT_EQ(2, logs.countLinesWith("InactivityRetryCount: 1! Sending an Alive Request..."))
            << logs.namedText();
        c.d_time.advanceToMs(55999);
        EXPECT_EQ(0, session.numFailures());
        // 41 + 3 * 5 = 56 s, the same distance from the first request to the verdict as with a
        // peer silent from the start.
        c.d_time.advanceToMs(56000);
        EXPECT_EQ(1, session.numFailures());
        EXPECT_EQ(ApiSession::e_DEAD_PEER, session.channelState());
    });
}

// An answer to a request is data too.
TEST(AliveCheckTest, AnsweredRequestsKeepThePeerAlive)
{
    Clocked c(AliveCheckConfig{20000, 5000, 3, 0});
    TestSession& session = *c.d_session;
    ASSERT_EQ(0, session.start());
    const std::string response = pythonBytes("packet(1281, 0, b'')");
    // Each round lasts 21 s: the request goes out 20 s after the last data and the answer arrives
    // 1 s later. The requests therefore fall at 20, 41, 62, 83 and 104 s.
    for (int round = 1; round <= 5; ++round) {
        c.d_time.advanceByMs(20000);
        ASSERT_EQ(static_cast<std::size_t>(round), c.d_channel.numWrites());
        c.d_time.advanceByMs(1000);
        c.receive(response);
    }
    // Reaches 109 s, 5 s after the fifth request, when an unanswered one would be repeated. The
    // answer at 105 s prevents that.
    c.d_time.advanceByMs(4000);
    EXPECT_EQ(5U, c.d_channel.numWrites());
    EXPECT_EQ(0, session.numFailures());
    // The answers count as activity but are not handed to the message handler.
    EXPECT_TRUE(session.messages().empty());
}

// A message handler still at work when the check is due counts as activity.
TEST(AliveCheckTest, BusyMessageHandlerCountsAsActivity)
{
    testing_support::runInChild([] {
        CallbackLogCapture logs(sessiontest::isSessionCategory);
        Clocked c(AliveCheckConfig{20000, 5000, 3, 0});
        TestSession& session = *c.d_session;
        // `entered` tells the test that the handler is running; `release` lets the handler go. A
        // promise can be fulfilled only once, so this handler is good for a single message, the
        // one packet sent below.
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        session.d_inHandler = [&] {
            entered.set_value();
            // The wait is bounded, so a test that fails to release the handler does not hang for
            // good.
            released.wait_for(sessiontest::k_PATIENCE);
        };
        ASSERT_EQ(0, session.start());
        const std::string packet = pythonBytes("packet(1208, 9, b'abc')");
        // The delivery needs a thread of its own because it stays inside the handler until the
        // release, while this thread has to move the clock.
        std::thread reader([&] { c.receive(packet); });
        // The clock may move only once the handler is known to be at work; otherwise the check at
        // 20 s could run before the packet had arrived.
        ASSERT_EQ(std::future_status::ready,
                  entered.get_future().wait_for(sessiontest::k_PATIENCE));
        // Two checks fall due while the handler is blocked. The packet arrived at 0 s, so without
        // the rule for a busy handler the first would already send a request.
        c.d_time.advanceToMs(20000);
        c.d_time.advanceToMs(40000);
        EXPECT_EQ(0U, c.d_channel.numWrites());
        EXPECT_GE(
            logs.countLinesWith("DEBUG Apisession.channelActivityCheck In message callback wait "
                                "until next timeout"),
            2)
            << logs.namedText();
        release.set_value();
        // Joined before the clock goes on, so the handler has certainly returned when the next
        // check runs.
        reader.join();
        // A full interval after 40 s, the last time the handler was found at work, silence counts
        // again and a request goes out.
        c.d_time.advanceToMs(60000);
        EXPECT_EQ(1U, c.d_channel.numWrites());
        EXPECT_EQ(0, session.numFailures());
    });
}

// Round-trip sampling: a time-stamped request every interval; its echo gives
// the round-trip time.
TEST(AliveCheckTest, RoundTripSampling)
{
    Clocked c(AliveCheckConfig{20000, 5000, 3, 0}, 1000);
    TestSession& session = *c.d_session;
    ASSERT_EQ(0, session.start());
    // The time stamps are compared with the real clock and not the manual one, so the real time is
    // taken on both sides of the sampling.
    const qvlink::foundation::TimeInterval before = qvlink::foundation::SystemTime::realtimeNow();
    c.d_time.advanceToMs(1000);
    c.d_time.advanceToMs(2000);
    const qvlink::foundation::TimeInterval after = qvlink::foundation::SystemTime::realtimeNow();
    ASSERT_EQ(2U, c.d_channel.numWrites());
    const std::string request = c.d_channel.writes()[0].d_bytes;
    // 28 octets precede the time stamp, which is 8 octets long: 28 + 8 = 36. A plain request has
    // only 24.
    ASSERT_EQ(36U, request.size());
    // The request without its time stamp, judged by Python.
    EXPECT_EQ(toHex(pythonBytes("packet(1280, 0, b'', options=opt(22, [0, 0]))").substr(0, 28)),
              toHex(request.substr(0, 28)));
    std::int64_t stamp = 0;
    // Puts the number together from its most significant octet on; each round shifts by 8 bits, so
    // octets 01 02 would give 0x0102 = 258.
    for (int i = 28; i < 36; ++i) {
        stamp = (stamp << 8) | static_cast<unsigned char>(request[i]);
    }
    // The stamp is in microseconds: seconds times 1000000 plus nanoseconds divided by 1000.
    EXPECT_GE(stamp, before.seconds() * 1000000 + before.nanoseconds() / 1000);
    EXPECT_LE(stamp, after.seconds() * 1000000 + after.nanoseconds() / 1000);

    // The peer's answer: the request's prolog as type 1281.
    std::string response = request;
    // The type is stored with its most significant octet first: 1280 is 00 00 05 00, and setting
    // octet 3 to 01 gives 1281. The echoed time stamp stays untouched, as the round-trip time is
    // derived from it.
    response[3] = 0x01;
    c.receive(response);
    const std::int64_t rtt = session.lastRoundTripTimeMicros();
    // The duration depends on the real clock, so only a range is checked: not negative and less
    // than a minute.
    EXPECT_GE(rtt, 0);
    EXPECT_LT(rtt, 60000000);
    EXPECT_EQ(2U, c.d_channel.numWrites());
    EXPECT_TRUE(session.messages().empty());
}

// Settings that disable the scheme schedule nothing and log nothing.
TEST(AliveCheckTest, DisabledSettings)
{
    testing_support::runInChild([] {
        CallbackLogCapture logs(sessiontest::isSessionCategory);
        // Each row has one zero or negative value among the interval, the response time and the
        // retries. The first three also have 1000 in the sampling field, and still nothing is
        // scheduled.
        const AliveCheckConfig configs[] = {
            {0, 5000, 3, 1000},  {20000, 0, 3, 1000}, {20000, 5000, 0, 1000},
            {-1, 5000, 3, 0},    {20000, -5, 3, 0},
        };
        for (const AliveCheckConfig& config : configs) {
            SCOPED_TRACE(::testing::PrintToString(config.d_inactivityIntervalMS) + " " +
                         ::testing::PrintToString(config.d_aliveResponseTimeoutMS) + " " +
                         ::testing::PrintToString(config.d_inactivityRetries));
            Clocked c(config);
            ASSERT_EQ(0, c.d_session->start());
            EXPECT_EQ(0, c.d_time.scheduler()->numEvents());
            EXPECT_EQ(0, c.d_time.scheduler()->numClocks());
            c.d_time.advanceToMs(3600000);
            EXPECT_EQ(0U, c.d_channel.numWrites());
            EXPECT_EQ(0, c.d_session->numFailures());
        }
        // (mode, send interval, receive time-out) in seconds
        const int legacy[][3] = {{0, 1, 1}, {4, 1, 1}, {8, 1, 1}, {1, 0, 5}, {2, 5, 0},
                                 {3, 0, -1}};
        for (const auto& setting : legacy) {
            SCOPED_TRACE(setting[0]);
            Clocked c(setting[0], setting[1], setting[2]);
            ASSERT_EQ(0, c.d_session->start());
            EXPECT_EQ(0, c.d_time.scheduler()->numEvents());
            EXPECT_EQ(0, c.d_time.scheduler()->numClocks());
            // An hour of manual time, far longer than the intervals given above.
            c.d_time.advanceToMs(3600000);
            EXPECT_EQ(0U, c.d_channel.numWrites());
            EXPECT_EQ(0, c.d_session->numFailures());
        }
        {
            // No scheduler.
            RecordingChannel channel;
            qvlink::foundation::PooledBufferChainFactory chains(1024);
            qvlink::foundation::PooledBlobBufferFactory blobs(1024);
            // The settings are valid here; the null scheduler alone disables the scheme. Starting
            // and stopping must still succeed.
            TestSession session(&channel, SessionInfo(), &chains, &blobs, nullptr,
                                AliveCheckConfig{20000, 5000, 3, 1000}, 1000, nullptr);
            EXPECT_EQ(0, session.start());
            EXPECT_EQ(0, session.stop());
        }
        // Checked once at the end, so it covers each configuration above.
        EXPECT_EQ("", logs.namedText());
    });
}

// ----------------------------------------------------------------------------
// The legacy keep-alive

// Mode 1: the heartbeat goes out when nothing else was sent in the interval.
TEST(LegacyKeepAliveTest, Heartbeat)
{
    // Mode 1 uses the 30 s for sending; the 60 s for receiving have no effect, which is why only
    // one clock exists.
    Clocked c(1, 30, 60);
    TestSession& session = *c.d_session;
    ASSERT_EQ(0, session.start());
    EXPECT_EQ(1, c.d_time.scheduler()->numClocks());
    c.d_time.advanceToMs(29999);
    EXPECT_EQ(0U, c.d_channel.numWrites());
    c.d_time.advanceToMs(30000);
    ASSERT_EQ(1U, c.d_channel.numWrites());
    EXPECT_EQ(k_HEARTBEAT, toHex(c.d_channel.writes()[0].d_bytes));
    EXPECT_EQ(INT_MAX, c.d_channel.writes()[0].d_highWaterMark);

    // Something sent in the next interval: no heartbeat at its end.
    c.d_time.advanceToMs(40000);
    // Sent at 40 s, between the heartbeats due at 30 and 60 s, so it counts as traffic for that
    // interval.
    EXPECT_EQ(0, session.sendMessageWithProlog(qvlink::api::MessageProlog(1208, 9), Blob(), INT_MAX));
    c.d_time.advanceToMs(60000);
    // The heartbeat from 30 s and the message from 40 s; none was added at 60 s.
    EXPECT_EQ(2U, c.d_channel.numWrites());
    // Nothing was sent between 60 and 90 s, so the heartbeat returns as the third write.
    c.d_time.advanceToMs(90000);
    ASSERT_EQ(3U, c.d_channel.numWrites());
    EXPECT_EQ(k_HEARTBEAT, toHex(c.d_channel.writes()[2].d_bytes));

    // Data received is not something sent; a refused keep-alive sends nothing.
    c.receive(pythonBytes("packet(1208, 9, b'')"));
    // The packet received at 90 s does not hold back the heartbeat; only outgoing traffic does.
    c.d_time.advanceToMs(120000);
    EXPECT_EQ(4U, c.d_channel.numWrites());
    session.setKeepAliveAllowed(false);
    c.d_time.advanceToMs(150000);
    EXPECT_EQ(4U, c.d_channel.numWrites());
    // At 150 s the last data is 60 s old, the receive time-out, but mode 1 does not check for it.
    EXPECT_EQ(0, session.numFailures());
}

// Mode 2: a full interval without data closes the connection as a dead peer.
TEST(LegacyKeepAliveTest, ReceiveCheck)
{
    Clocked c(2, 30, 60);
    TestSession& session = *c.d_session;
    ASSERT_EQ(0, session.start());
    c.d_time.advanceToMs(30000);
    // Falls in the first interval, 0 to 60 s, and so satisfies the check at 60 s.
    c.receive(pythonBytes("packet(1208, 9, b'')"));
    c.d_time.advanceToMs(60000);
    EXPECT_EQ(0, session.numFailures());
    // The check looks at whole intervals, not at the age of the last data: the peer has been
    // silent for almost 90 s, yet nothing happens until the second interval ends at 120 s.
    c.d_time.advanceToMs(119999);
    EXPECT_EQ(0, session.numFailures());
    c.d_time.advanceToMs(120000);
    EXPECT_EQ(1, session.numFailures());
    EXPECT_EQ(1, c.d_channel.numCloses());
    EXPECT_EQ(ApiSession::e_DEAD_PEER, session.channelState());
    // Mode 2 sends no heartbeats, although a send interval was given.
    EXPECT_EQ(0U, c.d_channel.numWrites());
}

// Mode 3 runs both clocks.
TEST(LegacyKeepAliveTest, BothClocks)
{
    Clocked c(3, 10, 60);
    ASSERT_EQ(0, c.d_session->start());
    EXPECT_EQ(2, c.d_time.scheduler()->numClocks());
    // Stops at 50 s, after five heartbeats. At 60 s both clocks are due at once, so the test
    // checks only the failure there and not the number of writes.
    for (int t = 10000; t <= 50000; t += 10000) {
        c.d_time.advanceToMs(t);
    }
    EXPECT_EQ(5U, c.d_channel.numWrites());
    EXPECT_EQ(0, c.d_session->numFailures());
    c.d_time.advanceToMs(60000);
    EXPECT_EQ(1, c.d_session->numFailures());
    c.d_session->stop();
    EXPECT_EQ(0, c.d_time.scheduler()->numClocks());
}

// ----------------------------------------------------------------------------
// Stopping

// Once `stop` has returned (or the session is gone) no liveness callback
// runs, however busy the schemes are while it stops. Run under
// ThreadSanitizer as well.
TEST(KeepAliveStopTest, NoCallbackAfterStop)
{
    // What ends the session: `stop` with the alive check, `stop` with the legacy clocks, or
    // destruction without a call to `stop`.
    enum Kind { e_ALIVE_CHECK, e_LEGACY, e_DESTROY };
    for (Kind kind : {e_ALIVE_CHECK, e_LEGACY, e_DESTROY}) {
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(std::to_string(kind) + "/" + std::to_string(round));
            ManualTime time;
            RecordingChannel channel;
            qvlink::foundation::PooledBufferChainFactory chains(1024);
            qvlink::foundation::PooledBlobBufferFactory blobs(1024);
            // Short intervals keep callbacks frequent: legacy clocks of 1 and 2 s, or an alive
            // check after 2 ms with a response time of 1 ms and sampling each millisecond. The
            // million retries put the dead-peer verdict out of reach for the alive check.
            std::unique_ptr<TestSession> session =
                kind == e_LEGACY
                    ? std::make_unique<TestSession>(&channel, SessionInfo(), &chains, &blobs,
                                                    nullptr, 3, 1, 2, time.scheduler())
                    : std::make_unique<TestSession>(&channel, SessionInfo(), &chains, &blobs,
                                                    nullptr, AliveCheckConfig{2, 1, 1000000, 0},
                                                    1, time.scheduler());
            std::atomic<bool> stopped{false};
            // Counts callbacks that ran too late: each adds `stopped`, which is 0 before the stop
            // has returned and 1 after it.
            std::atomic<int> late{0};
            channel.onWrite([&] { late += stopped.load(); });
            session->d_onFailure = [&] { late += stopped.load(); };
            ASSERT_EQ(0, session->start());

            std::atomic<bool> done{false};
            // Milliseconds of manual time for each move: the legacy intervals are whole seconds,
            // so smaller steps would take too long to reach them.
            const int step = kind == e_LEGACY ? 100 : 1;
            std::thread driver([&] {
                // The bound ends the thread even when a failed check leaves `done` unset.
                for (int i = 0; i < 200000 && !done.load(); ++i) {
                    // The second argument is in nanoseconds: 100 * 1000000 is a tenth of a second.
                    time.clock().advance(qvlink::foundation::TimeInterval(0, step * 1000000));
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            });
            // Waits until the scheme is really at work, so that the stop meets callbacks that are
            // due or running.
            ASSERT_TRUE(sessiontest::eventually([&] { return channel.numWrites() >= 3; }));
            if (kind == e_DESTROY) {
                session.reset();
            }
            else {
                session->stop();
            }
            // Set only after the stop has returned, since a callback that finishes while the stop
            // is in progress is allowed.
            stopped.store(true);
            // The clock goes on for a while.
            const std::size_t writes = channel.numWrites();
            // Moves the clock by 50 s in total, well past each interval in use, so a timer left
            // behind would fire and be counted.
            for (int i = 0; i < 50; ++i) {
                time.clock().advance(qvlink::foundation::TimeInterval(1, 0));
            }
            time.barrier();
            done.store(true);
            driver.join();
            EXPECT_EQ(0, late.load());
            // Compares the number of writes as well, independently of the `late` counter.
            EXPECT_EQ(writes, channel.numWrites());
            EXPECT_EQ(0, time.scheduler()->numEvents());
            EXPECT_EQ(0, time.scheduler()->numClocks());
            // The session is released while the channel, the factories and the clock still exist.
            // After `e_DESTROY` the pointer is already empty and this does nothing.
            session.reset();
        }
    }
}

// ----------------------------------------------------------------------------
// The channel pool's byte counters

// A connected loopback pair made with the plain system calls: the client end
// for the pool, the server end for the test.
struct LoopbackPair {
    LoopbackPair()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, which lets the system choose a free one; `getsockname` below reads it
        // back for the client.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
        EXPECT_EQ(0, ::listen(listener, 1));
        EXPECT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
        d_client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Succeeds before `accept` is called because the system completes the connection in the
        // listener's queue, so one thread can make both ends.
        EXPECT_EQ(0, ::connect(d_client, reinterpret_cast<sockaddr*>(&address), sizeof address));
        d_server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
    }
    // Closes the server end only; the client end belongs to the pool.
    ~LoopbackPair()
    {
        if (d_server >= 0) {
            ::close(d_server);
        }
    }

    // Exactly `n` bytes from the server end, or fewer when the patience runs
    // out or the stream ends.
    std::string receive(std::size_t n)
    {
        std::string bytes;
        const auto end = std::chrono::steady_clock::now() + sessiontest::k_PATIENCE;
        while (bytes.size() < n && std::chrono::steady_clock::now() < end) {
            pollfd event = {d_server, POLLIN, 0};
            // Wakes at least every 100 ms, so the loop looks at its deadline even when no data
            // arrives.
            if (::poll(&event, 1, 100) <= 0) {
                continue;
            }
            char buffer[256];
            // Asks for no more than is still missing: with n = 24 and 20 bytes read, at most 4.
            // Bytes of a following packet stay in the socket for the next call.
            const ssize_t got = ::recv(d_server, buffer, std::min(sizeof buffer, n - bytes.size()), 0);
            if (got <= 0) {
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        return bytes;
    }

    int d_client = -1;  // handed to the pool
    int d_server = -1;
};

class CountingFactory : public qvlink::foundation::TransportSessionFactory {
  public:
    using TransportSessionFactory::allocate;

    explicit CountingFactory(qvlink::foundation::TimerEventScheduler* scheduler)
    : d_scheduler_p(scheduler)
    {
    }

    // Runs the callback before returning, with status 0 and the new session. Each session gets the
    // 20 s, 5 s and 3 retries that the test's times rest on.
    void allocate(qvlink::foundation::TransportAsyncChannel* channel,
                  const AllocationCallback& callback) override
    {
        callback(0, new TestSession(channel, SessionInfo(), &d_chains, &d_blobs, nullptr,
                                    AliveCheckConfig{20000, 5000, 3, 0}, 0, d_scheduler_p));
    }

    // Matches the `new` in `allocate`.
    void deallocate(qvlink::foundation::TransportSession* session) override { delete session; }

  private:
    // Not owned; the scheduler must outlive the sessions made here.
    qvlink::foundation::TimerEventScheduler* d_scheduler_p;
    // The sessions hold pointers to both buffer factories, so this object must outlive them too.
    // The test declares it before the pool for that reason.
    qvlink::foundation::PooledBufferChainFactory d_chains{1024};
    qvlink::foundation::PooledBlobBufferFactory d_blobs{1024};
};

// An alive request (24 bytes) written and nothing read is no activity; 25
// bytes written, or 1 byte read, is.
TEST(AliveCheckTest, ChannelPoolCountersAsActivity)
{
    // The judge runs before the pool's threads start: a child process
    // started from a threaded process can hang under user-mode emulation
    // (the 32-bit tests).
    const std::string request = pythonBytes("packet(1280, 0, b'')");
    ManualTime time;
    CountingFactory factory(time.scheduler());
    qvlink::foundation::InetStreamSocketFactory sockets;
    qvlink::foundation::ChannelPoolConfiguration configuration;
    configuration.setMaxConnections(4);
    qvlink::foundation::TransportSessionPool pool(configuration, [](int, int, void*) {});
    ASSERT_EQ(0, pool.start());

    LoopbackPair pair;
    qvlink::foundation::ManagedStreamSocket socket =
        qvlink::foundation::makeManagedStreamSocket(sockets.allocate(pair.d_client), &sockets);
    std::promise<TestSession*> up;
    int handle = 0;
    ASSERT_EQ(0, pool.import(
                     &handle,
                     [&](int state, int, qvlink::foundation::TransportSession* session, void*) {
                         // Other states may be reported as well, but the promise can be fulfilled
                         // only once, so it reacts to the start of the session alone. The cast
                         // holds because `CountingFactory` creates nothing but `TestSession`.
                         if (state == qvlink::foundation::SessionState::SESSION_UP) {
                             up.set_value(static_cast<TestSession*>(session));
                         }
                     },
                     &socket, false, false, &factory, nullptr));
    std::future<TestSession*> ready = up.get_future();
    ASSERT_EQ(std::future_status::ready, ready.wait_for(sessiontest::k_PATIENCE));
    TestSession* session = ready.get();
    // The byte counters are reached through the pool's own channel type, so the test cannot go on
    // with another kind of channel.
    auto* channel = dynamic_cast<qvlink::foundation::ChannelPoolChannel*>(session->channel());
    ASSERT_NE(nullptr, channel);
    // Returns bytes read, requested for writing and written, at indexes 0, 1 and 2.
    auto counts = [&] {
        std::int64_t read = 0;
        std::int64_t requested = 0;
        std::int64_t written = 0;
        channel->channelPool()->channelByteCounts(&read, &requested, &written,
                                                  channel->channelId());
        return std::vector<std::int64_t>{read, requested, written};
    };
    // Waits instead of comparing once, because the counters change in the pool's threads and not
    // in step with the manual clock.
    auto writtenIs = [&](std::int64_t n) {
        return sessiontest::eventually([&] { return counts()[2] == n; });
    };
    time.advanceToMs(20000);
    EXPECT_EQ(toHex(request), toHex(pair.receive(24)));
    // The count must have settled before the clock moves on, since the next check judges activity
    // by how far the counters have grown.
    ASSERT_TRUE(writtenIs(24));
    // 24 bytes written since the last check, nothing read: a second request.
    time.advanceToMs(25000);
    EXPECT_EQ(toHex(request), toHex(pair.receive(24)));
    ASSERT_TRUE(writtenIs(48));

    // 25 bytes written: activity, no request; the next check 20 s later.
    qvlink::foundation::PooledBlobBufferFactory blobFactory(64);
    // The content is no valid packet; only its size matters, one byte more than an alive request.
    Blob blob(&blobFactory);
    qvlink::foundation::BlobUtil::append(&blob, std::string(25, 'y').data(), 0, 25);
    EXPECT_EQ(0, session->write(blob, INT_MAX));
    EXPECT_EQ(25U, pair.receive(25).size());
    // 48 bytes of requests plus these 25.
    ASSERT_TRUE(writtenIs(73));
    time.advanceToMs(30000);
    // Still 73: a request sent at 30 s would have raised the count by 24 to 97.
    EXPECT_EQ(73, counts()[1]);

    // One byte read (not yet a packet): activity.
    ASSERT_EQ(1, ::send(pair.d_server, "x", 1, 0));
    // The byte must be counted before the clock reaches the check at 50 s, or that check would see
    // silence and send a request.
    ASSERT_TRUE(sessiontest::eventually([&] { return counts()[0] == 1; }));
    time.advanceToMs(50000);
    EXPECT_EQ(73, counts()[1]);

    // Silence again: a request 20 s after that.
    time.advanceToMs(69999);
    EXPECT_EQ(73, counts()[1]);
    // 20 s after the check at 50 s, the last one that found activity.
    time.advanceToMs(70000);
    EXPECT_EQ(toHex(request), toHex(pair.receive(24)));
    // 73 + 24: exactly one request since the activity ended.
    EXPECT_EQ(97, counts()[1]);
    EXPECT_EQ(0, session->numFailures());

    // Stops the pool while the factory, the clock and the server end still exist, as its session
    // uses them.
    pool.stop();
}

}  // namespace
