// Pool channels: reading with thresholds and policies, writing with water
// marks, closing one or both directions.

#include "foundation/socket/channelpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/time/systemtime.h"
#include "testing/channelpoolfixtures.h"
#include "testing/channelpoolharness.h"
#include "testing/judge.h"

namespace qvlink::foundation {
namespace poolchannel_test {
namespace {

using namespace channelpool_testing;

ChannelPoolConfiguration config()
{
    ChannelPoolConfiguration config;
    config.setReadTimeout(0.0);
    return config;
}

// A blob of `bytes` over buffers of `bufferSize` bytes.
Blob makeBlob(const std::string& bytes, BlobBufferFactory* factory)
{
    Blob blob(factory);
    blob.setLength(static_cast<int>(bytes.size()));
    BlobUtil::copy(&blob, 0, bytes.data(), static_cast<int>(bytes.size()));
    return blob;
}

// The SHA-256 of the peer's pattern of `n` bytes, by an independent judge.
std::string patternDigest(int n)
{
    std::string digest = testing_support::runPython(
        "import hashlib\n"
        "print('%d %s' % (" + std::to_string(n) + ", hashlib.sha256(bytes(k % 251 for k in range(" +
        std::to_string(n) + "))).hexdigest()))\n");
    while (!digest.empty() && digest.back() == '\n') {
        digest.pop_back();
    }
    return digest;
}

std::vector<int> onlyEvents(const std::vector<int>& events, std::initializer_list<int> wanted)
{
    std::vector<int> result;
    for (int e : events) {
        for (int w : wanted) {
            if (e == w) {
                result.push_back(e);
            }
        }
    }
    return result;
}

class PoolChannelTest : public ::testing::Test {
  protected:
    // Buffer factories outlive every pool of a test: queued blobs hold
    // their buffers until written.
    PooledBlobBufferFactory d_buffers{8192};
    PooledBlobBufferFactory d_threes{3};
    PooledBlobBufferFactory d_fives{5};

    // A channel to the peer, imported under `sourceId`; the peer's side of it
    // is connection `*peerIndex`.
    int open(PoolHarness* harness, PythonPeer* peer, int sourceId, bool readEnabled = true,
             bool allowHalfOpen = false, bool writeOnDispatcherOnly = false, int sendBuffer = 0,
             std::string* peerIndex = nullptr)
    {
        const int fd = connectTo(peer->port(), sendBuffer);
        const std::string index = peer->command("accept");
        if (peerIndex) {
            *peerIndex = index;
        }
        EXPECT_EQ(0, harness->importFd(fd, sourceId, readEnabled, allowHalfOpen,
                                       writeOnDispatcherOnly));
        return harness->waitOpened(sourceId);
    }
};

// Refused writes: -2 when the configured mark is the smaller limit, -4 when
// the caller's is (also when both are equal); the queue may exceed the limit
// by one message. One WRITE_QUEUE_FULL per episode, then
// WRITE_QUEUE_DRAINED once everything is written (low-water mark 0).
TEST_F(PoolChannelTest, WriteResultsAndWaterMarks)
{
    Events<int> queuedAtDrain;  // outlives the pool, whose callbacks fill it
    PythonPeer peer(4096);
    ChannelPoolConfiguration cfg = config();
    cfg.setWriteQueueHighWater(100000);
    PoolHarness harness(cfg);
    ASSERT_EQ(0, harness.pool().start());
    const int id = open(&harness, &peer, 1, false, false, false, 4096);
    ASSERT_NE(0, id);

    harness.setChannelHook([&](int channelId, int, int event) {
        if (event == ChannelEvents::WRITE_QUEUE_DRAINED) {
            int maxQueued = -1;
            int current = -1;
            harness.pool().channelWriteQueueSizes(&maxQueued, &current, channelId);
            queuedAtDrain.add(current);
        }
    });
    const Blob big = makeBlob(patternBytes(1000000), &d_buffers);
    const Blob small = makeBlob("0123456789", &d_buffers);
    char byte = 'v';
    const ConstSocketBuffer vector(&byte, 1);

    for (int episode = 0; episode < 2; ++episode) {
        // Nothing outstanding: a message far above the limit is accepted.
        ASSERT_EQ(0, harness.pool().write(id, big, INT_MAX));
        EXPECT_EQ(-2, harness.pool().write(id, small, INT_MAX));
        EXPECT_EQ(-4, harness.pool().write(id, small, 50));
        EXPECT_EQ(-4, harness.pool().write(id, small, 100000));
        EXPECT_EQ(-2, harness.pool().write(id, &vector, 1));

        int maxQueued = -1;
        int current = -1;
        ASSERT_EQ(0, harness.pool().channelWriteQueueSizes(&maxQueued, &current, id));
        EXPECT_EQ(0, maxQueued);  // the accepted write saw an empty queue
        EXPECT_GT(current, 100000);

        EXPECT_EQ(patternDigest(1000000), peer.command("recvsum 0 1000000"));
        ASSERT_TRUE(harness.waitEvent(id, ChannelEvents::WRITE_QUEUE_DRAINED, episode + 1));
    }
    ASSERT_TRUE(harness.barrier(id));
    EXPECT_EQ(std::vector<int>({ChannelEvents::WRITE_QUEUE_FULL,
                                ChannelEvents::WRITE_QUEUE_DRAINED,
                                ChannelEvents::WRITE_QUEUE_FULL,
                                ChannelEvents::WRITE_QUEUE_DRAINED}),
              onlyEvents(harness.eventsOf(id), {ChannelEvents::WRITE_QUEUE_FULL,
                                                ChannelEvents::WRITE_QUEUE_DRAINED}));
    EXPECT_EQ(std::vector<int>({0, 0}), queuedAtDrain.entries());

    std::int64_t bytesRead = -1;
    std::int64_t bytesRequested = -1;
    std::int64_t bytesWritten = -1;
    ASSERT_EQ(0, harness.pool().channelByteCounts(&bytesRead, &bytesRequested, &bytesWritten, id));
    EXPECT_EQ(0, bytesRead);
    EXPECT_EQ(2 * (1000000 + 3 * 10 + 1), bytesRequested);  // refused writes count
    EXPECT_EQ(2 * 1000000, bytesWritten);
}

TEST_F(PoolChannelTest, ByteCountsAndPeerAddress)
{
    PythonPeer peer;
    PoolHarness harness(config());
    ASSERT_EQ(0, harness.pool().start());
    const int id = open(&harness, &peer, 1);
    ASSERT_NE(0, id);

    const std::string out = patternBytes(1000);
    const ConstSocketBuffer vectors[] = {ConstSocketBuffer(out.data(), 600),
                                         ConstSocketBuffer(out.data() + 600, 400)};
    ASSERT_EQ(0, harness.pool().write(id, vectors, 2));
    EXPECT_EQ(toHex(out), peer.command("recv 0 1000"));
    ASSERT_EQ("OK", peer.command("sendn 0 500"));
    ASSERT_TRUE(eventually([&] { return harness.bytesOf(id).size() == 500; }));
    EXPECT_EQ(patternBytes(500), harness.bytesOf(id));

    std::int64_t r, q, w;
    ASSERT_EQ(0, harness.pool().channelByteCounts(&r, &q, &w, id));
    EXPECT_EQ(500, r);
    EXPECT_EQ(1000, q);
    EXPECT_EQ(1000, w);

    IPv4Address local;
    int error = 0;
    ASSERT_EQ(0, harness.pool().channelLocalAddress(&local, id, &error));
    EXPECT_EQ(IPv4Address("127.0.0.1", 0).ipAddress(), local.ipAddress());
    EXPECT_NE(0, local.portNumber());
}

// At most 16 vectors reach one vectored write, and the number of read
// vectors grows by one per read that fills all of them, up to 16.
TEST_F(PoolChannelTest, AtMostSixteenVectorsPerCall)
{
    PythonPeer peer;
    ChannelPoolConfiguration cfg = config();
    cfg.setMaxMessageSizeIn(16);
    PoolHarness harness(cfg);
    ASSERT_EQ(0, harness.pool().start());

    const int fd = connectTo(peer.port());
    ASSERT_EQ("0", peer.command("accept"));
    ASSERT_EQ("OK", peer.command("sendn 0 10000"));
    ASSERT_TRUE(eventually([&] { return bytesWaiting(fd) == 10000; }));
    RecordingSocket* recorder = nullptr;
    ManagedStreamSocket socket = harness.sockets.makeRecording(fd, &recorder);
    ASSERT_EQ(0, harness.pool().importSocket(&socket, 1, false));
    const int id = harness.waitOpened(1);
    ASSERT_EQ(0, harness.pool().enableReading(id));
    ASSERT_TRUE(eventually([&] { return harness.bytesOf(id).size() == 10000; }));
    EXPECT_EQ(patternBytes(10000), harness.bytesOf(id));

    const std::vector<RecordingSocket::Call> reads = recorder->reads();
    int index = 0;
    for (const RecordingSocket::Call& call : reads) {
        if (call.d_result <= 0) {
            continue;
        }
        EXPECT_EQ(std::min(index + 1, 16), call.d_numBuffers) << index;
        EXPECT_LE(call.d_result, 16 * call.d_numBuffers);
        ++index;
    }
    // 16 + 32 + ... + 256 = 2176 bytes in the first 16 reads, then 256 a read.
    EXPECT_EQ(16 + (10000 - 2176 + 255) / 256, index);

    // 40 one-byte vectors: 16 go to the first call, the rest is copied and
    // written from the dispatcher.
    const std::string text = patternBytes(40);
    std::vector<ConstSocketBuffer> vectors;
    for (int i = 0; i < 40; ++i) {
        vectors.emplace_back(text.data() + i, 1);
    }
    ASSERT_EQ(0, harness.pool().write(id, vectors.data(), 40));
    EXPECT_EQ(toHex(text), peer.command("recv 0 40"));

    // A blob of 20 buffers: 16 in the first call.
        const std::string blobBytes = patternBytes(60);
    const Blob blob = makeBlob(blobBytes, &d_threes);
    ASSERT_EQ(20, blob.numDataBuffers());
    ASSERT_EQ(0, harness.pool().write(id, blob, INT_MAX));
    EXPECT_EQ(toHex(blobBytes), peer.command("recv 0 60"));

    // Every call carries at most 16 vectors; the first and one of the
    // blob's (alone, or behind what was still queued) carry 16.
    // The last call is recorded just after the peer may have read its bytes.
    auto total = [recorder] {
        int sum = 0;
        for (const RecordingSocket::Call& call : recorder->writes()) {
            sum += call.d_result > 0 ? call.d_result : 0;
        }
        return sum;
    };
    ASSERT_TRUE(eventually([&] { return total() == 100; }));
    const std::vector<RecordingSocket::Call> writes = recorder->writes();
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(16, writes[0].d_numBuffers);
    EXPECT_EQ(16, writes[0].d_result);
    int written = 0;
    int fullCalls = 0;
    for (const RecordingSocket::Call& call : writes) {
        EXPECT_LE(call.d_numBuffers, 16);
        written += call.d_result > 0 ? call.d_result : 0;
        fullCalls += call.d_numBuffers == 16 ? 1 : 0;
    }
    EXPECT_EQ(100, written);
    EXPECT_EQ(2, fullCalls);
}

// With writeOnDispatcherOnly every socket write runs on the dispatcher;
// without it, a write with nothing queued goes to the socket on the calling
// thread.
TEST_F(PoolChannelTest, WriteOnDispatcherOnly)
{
    PythonPeer peer;
    PoolHarness harness(config());
    ASSERT_EQ(0, harness.pool().start());
    for (bool dispatcherOnly : {true, false}) {
        const int fd = connectTo(peer.port());
        const std::string index = peer.command("accept");
        RecordingSocket* recorder = nullptr;
        ManagedStreamSocket socket = harness.sockets.makeRecording(fd, &recorder);
        const int source = dispatcherOnly ? 1 : 2;
        ASSERT_EQ(0, harness.pool().importSocket(&socket, source, true, false, dispatcherOnly));
        const int id = harness.waitOpened(source);
        const std::uint32_t dispatcherThread = harness.channelEvents.entries().front().d_thread;
        for (int i = 0; i < 5; ++i) {
            const std::string bytes = patternBytes(100 + i);
            ASSERT_EQ(0, harness.pool().write(id, makeBlob(bytes, &d_buffers), INT_MAX));
            EXPECT_EQ(toHex(bytes), peer.command("recv " + index + " " + std::to_string(100 + i)));
        }
        const std::vector<RecordingSocket::Call> writes = recorder->writes();
        ASSERT_FALSE(writes.empty());
        for (const RecordingSocket::Call& call : writes) {
            if (dispatcherOnly) {
                EXPECT_EQ(dispatcherThread, call.d_thread);
            }
            else {
                EXPECT_EQ(currentThreadId(), call.d_thread);
            }
        }
    }
}

// The first callback waits for `MinMessageSizeIn` bytes; later ones for the
// chain's length plus numNeeded; consumed bytes leave the chain.
TEST_F(PoolChannelTest, ReadThresholds)
{
    // The reader's answers outlive the pool.
    std::vector<std::pair<int, int>> answers;
    std::mutex answersMutex;
    std::size_t nextAnswer = 0;
    PythonPeer peer;
    ChannelPoolConfiguration cfg = config();
    cfg.setMinMessageSizeIn(10);
    cfg.setMaxMessageSizeIn(8);  // messages span several buffers
    PoolHarness harness(cfg);
    ASSERT_EQ(0, harness.pool().start());

    struct Step {
        const char* d_send;       // hex the peer sends
        const char* d_delivered;  // the whole message presented, or "" for none
        int d_consumed;
        int d_needed;
    };
    const Step steps[] = {
        {"61616161", "", 0, 0},                                  // 4 < 10
        {"626262626262", "61616161626262626262", 0, 5},         // 10: keep all, need 5 more
        {"636363", "", 0, 0},                                    // 13 < 15
        {"6464", "616161616262626262626363636464", 4, 3},        // 15: take 4, need 3 more
        {"6565", "", 0, 0},                                      // 13 < 14
        {"66", "62626262626263636364646565 66", 14, -1},         // 14: take all
        {"67", "67", 1, -1},                                     // any size now
    };
    harness.setReader([&](int* consumed, int* needed, const DataMsg&) {
        std::lock_guard<std::mutex> guard(answersMutex);
        *consumed = answers[nextAnswer].first;
        *needed = answers[nextAnswer].second;
        ++nextAnswer;
    });
    for (const Step& step : steps) {
        if (*step.d_delivered) {
            std::lock_guard<std::mutex> guard(answersMutex);
            answers.emplace_back(step.d_consumed, step.d_needed);
        }
    }

    std::string peerIndex;
    const int id = open(&harness, &peer, 1, true, false, false, 0, &peerIndex);
    std::int64_t received = 0;
    std::size_t deliveries = 0;
    for (const Step& step : steps) {
        ASSERT_EQ("OK", peer.command(std::string("send 0 ") + step.d_send));
        received += std::int64_t(std::string(step.d_send).size() / 2);
        ASSERT_TRUE(eventually([&] {
            std::int64_t r, q, w;
            harness.pool().channelByteCounts(&r, &q, &w, id);
            return r == received;
        }));
        ASSERT_TRUE(harness.barrier(id));
        std::string expected = step.d_delivered;
        expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
        if (!expected.empty()) {
            ++deliveries;
        }
        const std::vector<DataEvent> data = harness.data.entries();
        ASSERT_EQ(deliveries, data.size()) << step.d_send;
        if (!expected.empty()) {
            EXPECT_EQ(expected, toHex(data.back().d_bytes)) << step.d_send;
        }
    }
}

// GREEDY drains one channel before the next; ROUND_ROBIN reads once per
// notification, so two busy channels alternate. Any policy value other than
// 1 reads greedily.
TEST_F(PoolChannelTest, GreedyAndRoundRobinPolicies)
{
    struct Row {
        int d_policy;
        bool d_greedy;
    };
    for (const Row& row : {Row{ReadDataPolicy::GREEDY, true}, Row{ReadDataPolicy::ROUND_ROBIN, false},
                           Row{2, true}}) {
        PythonPeer peer;
        ChannelPoolConfiguration cfg = config();
        cfg.setMaxMessageSizeIn(64);
        cfg.setReadDataPolicy(row.d_policy);
        PoolHarness harness(cfg);
        ASSERT_EQ(0, harness.pool().start());
        int ids[2];
        for (int i = 0; i < 2; ++i) {
            const int fd = connectTo(peer.port());
            const std::string index = peer.command("accept");
            ASSERT_EQ("OK", peer.command("sendn " + index + " 20000"));
            ASSERT_TRUE(eventually([&] { return bytesWaiting(fd) == 20000; }));
            ASSERT_EQ(0, harness.importFd(fd, i + 1, false));
            ids[i] = harness.waitOpened(i + 1);
        }
        // Both start reading in the same dispatcher cycle.
        ChannelPool& pool = harness.pool();
        ASSERT_EQ(0, pool.runOnDispatcher([&pool, ids] {
            pool.enableReading(ids[0]);
            pool.enableReading(ids[1]);
        }));
        ASSERT_TRUE(eventually([&] {
            return harness.bytesOf(ids[0]).size() == 20000 &&
                   harness.bytesOf(ids[1]).size() == 20000;
        }));
        int runs = 0;
        int last = 0;
        for (const DataEvent& e : harness.data.entries()) {
            if (e.d_channelId != last) {
                ++runs;
                last = e.d_channelId;
            }
        }
        if (row.d_greedy) {
            EXPECT_EQ(2, runs) << row.d_policy;
        }
        else {
            EXPECT_GE(runs, 20) << row.d_policy;
        }
    }
}

// Enabling an enabled channel reports nothing; every disable reports
// READING_DISABLED, after the call returned, also from a callback.
TEST_F(PoolChannelTest, ReadingEnabledAndDisabledEvents)
{
    std::atomic<int> eventsInCallback{-1};  // outlives the pool
    PythonPeer peer;
    ChannelPoolConfiguration cfg = config();
    cfg.setMaxMessageSizeIn(10);
    PoolHarness harness(cfg);
    ASSERT_EQ(0, harness.pool().start());
    const int id = open(&harness, &peer, 1, false);

    ASSERT_EQ(0, harness.pool().enableReading(id));
    ASSERT_EQ(0, harness.pool().enableReading(id));
    ASSERT_TRUE(harness.barrier(id));
    EXPECT_EQ(1, harness.countEvents(id, ChannelEvents::READING_ENABLED));
    ASSERT_EQ(0, harness.pool().disableReading(id));
    ASSERT_EQ(0, harness.pool().disableReading(id));
    ASSERT_TRUE(harness.waitEvent(id, ChannelEvents::READING_DISABLED, 2));

    // Disabled inside the data callback: the event follows the callback and
    // nothing more is read until reading is enabled again.
    harness.setReader([&](int* consumed, int*, const DataMsg& msg) {
        *consumed = msg.length();
        if (eventsInCallback.load() == -1) {
            harness.pool().disableReading(id);
            eventsInCallback = harness.countEvents(id, ChannelEvents::READING_DISABLED);
        }
    });
    ASSERT_EQ(0, harness.pool().enableReading(id));
    ASSERT_EQ("OK", peer.command("sendn 0 100"));
    ASSERT_TRUE(harness.waitEvent(id, ChannelEvents::READING_DISABLED, 3));
    EXPECT_EQ(2, eventsInCallback.load());
    ASSERT_TRUE(harness.barrier(id));
    EXPECT_EQ(10u, harness.bytesOf(id).size());
    const std::vector<int> events = harness.eventsOf(id);
    EXPECT_EQ(ChannelEvents::READING_DISABLED, events.back());
    EXPECT_EQ(k_DATA_EVENT, events[events.size() - 2]);

    harness.setReader(nullptr);
    ASSERT_EQ(0, harness.pool().enableReading(id));
    ASSERT_TRUE(eventually([&] { return harness.bytesOf(id).size() == 100; }));
    EXPECT_EQ(patternBytes(100), harness.bytesOf(id));
}

// READ_TIMED_OUT repeats every ReadTimeout while reading is enabled, never
// while it is disabled; a time-out of 0 disables it and any positive one
// enables it.
TEST_F(PoolChannelTest, ReadTimeoutRepeatsWhileReadingIsEnabled)
{
    PythonPeer peer;
    ChannelPoolConfiguration cfg = config();
    cfg.setReadTimeout(0.1);
    PoolHarness harness(cfg);
    PoolHarness none(config());
    ChannelPoolConfiguration tinyCfg = config();
    tinyCfg.setReadTimeout(0.000001);
    PoolHarness tiny(tinyCfg);
    ASSERT_EQ(0, harness.pool().start());
    ASSERT_EQ(0, none.pool().start());
    ASSERT_EQ(0, tiny.pool().start());
    const int id = open(&harness, &peer, 1);
    const int quietId = open(&none, &peer, 1);
    const int tinyId = open(&tiny, &peer, 1);

    ASSERT_TRUE(harness.waitEvent(id, ChannelEvents::READ_TIMED_OUT, 3));
    ASSERT_TRUE(tiny.waitEvent(tinyId, ChannelEvents::READ_TIMED_OUT, 1));
    ASSERT_EQ(0, tiny.pool().shutdown(tinyId, ShutdownType::SHUTDOWN_BOTH));

    ASSERT_EQ(0, harness.pool().disableReading(id));
    ASSERT_TRUE(harness.waitEvent(id, ChannelEvents::READING_DISABLED));
    const int count = harness.countEvents(id, ChannelEvents::READ_TIMED_OUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // five time-outs' worth
    ASSERT_TRUE(harness.barrier(id));
    EXPECT_EQ(count, harness.countEvents(id, ChannelEvents::READ_TIMED_OUT));
    EXPECT_EQ(0, none.countEvents(quietId, ChannelEvents::READ_TIMED_OUT));

    ASSERT_EQ(0, harness.pool().enableReading(id));
    EXPECT_TRUE(harness.waitEvent(id, ChannelEvents::READ_TIMED_OUT, count + 2));
}

// Half-open channels: a graceful shutdown with queued data closes the read
// side at once, refuses writes meanwhile, and closes the write side and the
// channel once the queue has been written.
TEST_F(PoolChannelTest, GracefulShutdownWithQueuedData)
{
    PythonPeer peer(4096);
    PoolHarness harness(config());
    ASSERT_EQ(0, harness.pool().start());
    const int id = open(&harness, &peer, 1, true, true, false, 4096);
    ASSERT_EQ(0, harness.pool().write(id, makeBlob(patternBytes(500000), &d_buffers), INT_MAX));
    int maxQueued, current;
    ASSERT_EQ(0, harness.pool().channelWriteQueueSizes(&maxQueued, &current, id));
    ASSERT_GT(current, 0);

    ASSERT_EQ(0, harness.pool().shutdown(id, ShutdownType::SHUTDOWN_GRACEFUL));
    ASSERT_TRUE(harness.waitEvent(id, ChannelEvents::READ_SIDE_CLOSED));
    const Blob more = makeBlob("x", &d_buffers);
    EXPECT_EQ(-3, harness.pool().write(id, more, INT_MAX));
    ASSERT_TRUE(harness.barrier(id));
    EXPECT_EQ(0, harness.countEvents(id, ChannelEvents::WRITE_SIDE_CLOSED));
    EXPECT_EQ(0, harness.countEvents(id, ChannelEvents::CHANNEL_CLOSED));

    // Everything queued arrives, then the end of the stream.
    EXPECT_EQ(patternDigest(500000), peer.command("recvall 0"));
    ASSERT_TRUE(harness.waitEvent(id, ChannelEvents::CHANNEL_CLOSED));
    EXPECT_EQ(std::vector<int>({ChannelEvents::READ_SIDE_CLOSED, ChannelEvents::WRITE_SIDE_CLOSED,
                                ChannelEvents::CHANNEL_CLOSED}),
              onlyEvents(harness.eventsOf(id),
                         {ChannelEvents::READ_SIDE_CLOSED, ChannelEvents::WRITE_SIDE_CLOSED,
                          ChannelEvents::CHANNEL_CLOSED}));
}

TEST_F(PoolChannelTest, PeerHalfCloseClosesTheReadSideOnly)
{
    PythonPeer peer;
    PoolHarness harness(config());
    ASSERT_EQ(0, harness.pool().start());
    const int id = open(&harness, &peer, 1, true, true);

    ASSERT_EQ("OK", peer.command("send 0 6869"));
    ASSERT_EQ("OK", peer.command("shutwr 0"));
    ASSERT_TRUE(harness.waitEvent(id, ChannelEvents::READ_SIDE_CLOSED));
    EXPECT_EQ("hi", harness.bytesOf(id));

    // The write side still works.
    ASSERT_EQ(0, harness.pool().write(id, makeBlob("abc", &d_buffers), INT_MAX));
    EXPECT_EQ("616263", peer.command("recv 0 3"));
    ASSERT_TRUE(harness.barrier(id));
    EXPECT_EQ(0, harness.countEvents(id, ChannelEvents::CHANNEL_CLOSED));
    EXPECT_EQ(0, harness.countEvents(id, ChannelEvents::WRITE_SIDE_CLOSED));

    ASSERT_EQ(0, harness.pool().shutdown(id, ShutdownType::SHUTDOWN_SEND));
    ASSERT_TRUE(harness.waitEvent(id, ChannelEvents::CHANNEL_CLOSED));
    EXPECT_EQ("EOF", peer.command("eof 0"));
    EXPECT_EQ(std::vector<int>({ChannelEvents::CHANNEL_OPENED, ChannelEvents::READING_ENABLED,
                                k_DATA_EVENT, ChannelEvents::READ_SIDE_CLOSED,
                                ChannelEvents::WRITE_SIDE_CLOSED, ChannelEvents::CHANNEL_CLOSED}),
              harness.eventsOf(id));
}

// Without half-open channels any close of either side closes the channel,
// and CHANNEL_CLOSED is the only closing event.
TEST_F(PoolChannelTest, WithoutHalfOpenEveryCloseClosesTheChannel)
{
    PythonPeer peer;
    PoolHarness harness(config());
    ASSERT_EQ(0, harness.pool().start());
    const std::vector<std::string> closers = {"peer-shutwr", "peer-close", "SHUTDOWN_RECEIVE",
                                              "SHUTDOWN_SEND", "SHUTDOWN_GRACEFUL", "SHUTDOWN_BOTH",
                                              "IMMEDIATE"};
    int source = 0;
    for (const std::string& closer : closers) {
        ++source;
        std::string index;
        const int id = open(&harness, &peer, source, true, false, false, 0, &index);
        ASSERT_TRUE(harness.waitEvent(id, ChannelEvents::READING_ENABLED));
        if (closer == "peer-shutwr") {
            peer.command("shutwr " + index);
        }
        else if (closer == "peer-close") {
            peer.command("close " + index);
        }
        else if (closer == "SHUTDOWN_RECEIVE") {
            EXPECT_EQ(0, harness.pool().shutdown(id, ShutdownType::SHUTDOWN_RECEIVE));
        }
        else if (closer == "SHUTDOWN_SEND") {
            EXPECT_EQ(0, harness.pool().shutdown(id, ShutdownType::SHUTDOWN_SEND));
        }
        else if (closer == "SHUTDOWN_GRACEFUL") {
            EXPECT_EQ(0, harness.pool().shutdown(id, ShutdownType::SHUTDOWN_GRACEFUL));
        }
        else if (closer == "SHUTDOWN_BOTH") {
            EXPECT_EQ(0, harness.pool().shutdown(id, ShutdownType::SHUTDOWN_BOTH));
        }
        else {
            EXPECT_EQ(0, harness.pool().shutdown(id, ChannelPool::e_IMMEDIATE));
        }
        ASSERT_TRUE(harness.waitEvent(id, ChannelEvents::CHANNEL_CLOSED)) << closer;
        EXPECT_EQ(std::vector<int>({ChannelEvents::CHANNEL_OPENED, ChannelEvents::READING_ENABLED,
                                    ChannelEvents::CHANNEL_CLOSED}),
                  harness.eventsOf(id))
            << closer;
        if (closer.rfind("peer", 0) != 0) {
            EXPECT_EQ("EOF", peer.command("eof " + index)) << closer;
        }
    }
}

// A peer that resets the connection while the channel writes: the channel
// closes and the process goes on (no SIGPIPE).
TEST_F(PoolChannelTest, PeerResetWhileWriting)
{
    PythonPeer peer;
    PoolHarness harness(config());
    ASSERT_EQ(0, harness.pool().start());
    const int id = open(&harness, &peer, 1);

    std::atomic<bool> stop{false};
    std::atomic<int> lastResult{0};
    std::thread writer([&] {
        const Blob blob = makeBlob(patternBytes(20000), &d_buffers);
        const auto end = std::chrono::steady_clock::now() + k_PATIENCE;
        while (!stop.load() && std::chrono::steady_clock::now() < end) {
            lastResult = harness.pool().write(id, blob, INT_MAX);
            if (lastResult.load() == -5) {
                break;
            }
        }
    });
    ASSERT_EQ("OK", peer.command("reset 0"));
    EXPECT_TRUE(harness.waitEvent(id, ChannelEvents::CHANNEL_CLOSED));
    stop = true;
    writer.join();
    const int after = harness.pool().write(id, makeBlob("x", &d_buffers), INT_MAX);
    EXPECT_EQ(-5, after);
}

// Sizes beyond 2147483647 are reported as 2147483647. Two writes of a blob
// of 2147483647 bytes that shares one buffer are queued by reference.
TEST_F(PoolChannelTest, WriteQueueSizesAreClamped)
{
    PythonPeer peer(4096);
    ChannelPoolConfiguration cfg = config();
    cfg.setWriteQueueHighWater(INT_MAX);
    PoolHarness harness(cfg);
    ASSERT_EQ(0, harness.pool().start());
    const int id = open(&harness, &peer, 1, false, false, false, 4096);

    const int mebibyte = 1 << 20;
    std::shared_ptr<char> shared(new char[std::size_t(mebibyte)](), std::default_delete<char[]>());
    Blob blob;
    for (int i = 0; i < 2047; ++i) {
        blob.appendDataBuffer(BlobBuffer(shared, mebibyte));
    }
    blob.appendDataBuffer(BlobBuffer(shared, mebibyte - 1));
    ASSERT_EQ(INT_MAX, blob.dataLength());

    ASSERT_EQ(0, harness.pool().write(id, blob, INT_MAX));
    ASSERT_EQ(0, harness.pool().write(id, blob, INT_MAX));
    int maxQueued = 0;
    int current = 0;
    ASSERT_EQ(0, harness.pool().channelWriteQueueSizes(&maxQueued, &current, id));
    EXPECT_EQ(INT_MAX, current);
    EXPECT_GT(maxQueued, INT_MAX - 64 * mebibyte);  // the second write saw the first queued
    EXPECT_LT(maxQueued, INT_MAX);
    std::int64_t r, q, w;
    ASSERT_EQ(0, harness.pool().channelByteCounts(&r, &q, &w, id));
    EXPECT_EQ(2 * std::int64_t(INT_MAX), q);

    ASSERT_EQ(0, harness.pool().shutdown(id, ShutdownType::SHUTDOWN_BOTH));
    ASSERT_TRUE(harness.waitEvent(id, ChannelEvents::CHANNEL_CLOSED));
}

// Writers on several threads: every message arrives whole, and each
// thread's messages arrive in the order it wrote them.
TEST_F(PoolChannelTest, ConcurrentWritersKeepMessagesWhole)
{
    for (bool dispatcherOnly : {false, true}) {
        PythonPeer peer;
        PoolHarness harness(config());
        ASSERT_EQ(0, harness.pool().start());
        const int id = open(&harness, &peer, 1, true, false, dispatcherOnly, 8192);
        const int numThreads = 4;
        const int numMessages = 300;
        const int size = 16;
        std::vector<std::thread> threads;
        for (int t = 0; t < numThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int m = 0; m < numMessages; ++m) {
                    std::string message(std::size_t(size), char('a' + t));
                    message[1] = char(m >> 8);
                    message[2] = char(m & 0xff);
                    int rc;
                    if (m % 2) {
                        const ConstSocketBuffer vectors[] = {ConstSocketBuffer(message.data(), 3),
                                                             ConstSocketBuffer(message.data() + 3,
                                                                               size - 3)};
                        rc = harness.pool().write(id, vectors, 2);
                    }
                    else {
                        rc = harness.pool().write(id, makeBlob(message, &d_fives), INT_MAX);
                    }
                    EXPECT_EQ(0, rc);
                }
            });
        }
        const std::string hex = peer.command("recv 0 " +
                                             std::to_string(numThreads * numMessages * size));
        for (std::thread& thread : threads) {
            thread.join();
        }
        ASSERT_EQ(std::size_t(numThreads * numMessages * size * 2), hex.size());
        std::vector<int> next(numThreads, 0);
        for (std::size_t offset = 0; offset < hex.size(); offset += std::size_t(size) * 2) {
            const std::string record = hex.substr(offset, std::size_t(size) * 2);
            const int t = std::stoi(record.substr(0, 2), nullptr, 16) - 'a';
            ASSERT_GE(t, 0);
            ASSERT_LT(t, numThreads);
            const int m = std::stoi(record.substr(2, 4), nullptr, 16);
            EXPECT_EQ(next[std::size_t(t)], m);
            next[std::size_t(t)] = m + 1;
            for (int k = 3; k < size; ++k) {
                ASSERT_EQ(record.substr(std::size_t(k) * 2, 2), record.substr(0, 2));
            }
        }
    }
}

}  // namespace
}  // namespace poolchannel_test
}  // namespace qvlink::foundation
