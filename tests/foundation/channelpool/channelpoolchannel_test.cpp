// The asynchronous channel over a pool channel: queued reads and their
// results, leftovers, cancelling, closing, time-outs and clock ids.

#include "foundation/socket/channelpoolchannel.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/buffers/blobutil.h"
#include "foundation/socket/channelpool.h"
#include "foundation/time/systemtime.h"
#include "testing/channelpoolfixtures.h"
#include "testing/channelpoolharness.h"
#include "testing/deadline.h"

namespace qvlink::foundation {
namespace {

using testing_support::millisecondsFromNow;
using namespace channelpool_testing;

struct ReadEvent {
    int d_result;
    std::string d_bytes;
    int d_channelId;  // the message's, or the blob callback's argument
    bool d_hasChain;
    int d_consumedIn;  // *numConsumed on entry (-99 for blob callbacks)
    int d_neededIn;
    std::uint32_t d_thread;
    int d_pass;
    std::string d_tag;
};

std::string blobBytes(const Blob& blob)
{
    std::string bytes(static_cast<std::size_t>(blob.dataLength()), '\0');
    if (blob.dataLength() > 0) {
        BlobUtil::copy(&bytes[0], blob, 0, blob.dataLength());
    }
    return bytes;
}

class ChannelPoolChannelTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ChannelPoolConfiguration config;
        config.setReadTimeout(0.0);
        d_harness = std::make_unique<PoolHarness>(config);
        // The pool's data goes to the channel under test, as the session
        // pool's data handler does it.
        d_harness->setReader([this](int* consumed, int* needed, const DataMsg& msg) {
            std::shared_ptr<ChannelPoolChannel> channel;
            {
                std::lock_guard<std::mutex> guard(d_mutex);
                channel = d_channel;
            }
            ++d_pass;
            if (channel) {
                channel->deliverData(consumed, needed, msg);
            }
            else {
                *consumed = 0;
                *needed = 1;
            }
        });
        ASSERT_EQ(0, d_harness->pool().start());
        const int fd = connectTo(d_peer.port());
        ASSERT_EQ("0", d_peer.command("accept"));
        // As the session pool imports: reading starts with the first read.
        ASSERT_EQ(0, d_harness->importFd(fd, 1, false));
        d_id = d_harness->waitOpened(1);
        ASSERT_NE(0, d_id);
        auto channel = std::make_shared<ChannelPoolChannel>(d_id, &d_harness->pool(),
                                                            &d_chains, &d_blobBuffers);
        channel->setLifetimeOwner(channel);
        std::lock_guard<std::mutex> guard(d_mutex);
        d_channel = channel;
    }

    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_channel.reset();
        }
        d_harness.reset();
    }

    ChannelPoolChannel& channel() { return *d_channel; }
    ChannelPool& pool() { return d_harness->pool(); }

    // A reader that records its call under `tag` and answers with
    // (consumed, needed).
    TransportAsyncChannel::ReadCallback reader(const std::string& tag, int consumed, int needed,
                                               std::function<void()> during = nullptr)
    {
        return [this, tag, consumed, needed, during](int result, int* numConsumed, int* numNeeded,
                                                     const DataMsg& data) {
            d_reads.add(ReadEvent{result, chainBytes(data), data.channelId(),
                                  static_cast<bool>(data.data()), *numConsumed, *numNeeded,
                                  currentThreadId(), d_pass.load(), tag});
            if (during) {
                during();
            }
            if (result == ReadResult::READ_SUCCESS) {
                *numConsumed = consumed;
                *numNeeded = needed;
            }
        };
    }

    // A blob reader that takes `consumed` bytes off the front.
    TransportAsyncChannel::BlobBasedReadCallback blobReader(const std::string& tag, int consumed,
                                                            int needed)
    {
        return [this, tag, consumed, needed](int result, int* numNeeded, Blob* data,
                                             int channelId) {
            d_reads.add(ReadEvent{result, blobBytes(*data), channelId,
                                  data->factory() != &InvalidBlobBufferFactory::singleton(),
                                  -99, *numNeeded, currentThreadId(), d_pass.load(), tag});
            if (result == ReadResult::READ_SUCCESS) {
                BlobUtil::erase(data, 0, consumed);
                *numNeeded = needed;
            }
        };
    }

    // Waits until the pool has read `n` bytes in all and the deliveries of
    // them have run.
    void waitRead(std::int64_t n)
    {
        ASSERT_TRUE(eventually([&] {
            std::int64_t r, q, w;
            pool().channelByteCounts(&r, &q, &w, d_id);
            return r == n;
        }));
        ASSERT_TRUE(d_harness->barrier(d_id));
    }

    PooledBufferChainFactory d_chains{8};
    PooledBlobBufferFactory d_blobBuffers{4};
    PythonPeer d_peer;
    std::unique_ptr<PoolHarness> d_harness;
    std::mutex d_mutex;
    std::shared_ptr<ChannelPoolChannel> d_channel;
    std::atomic<int> d_pass{0};
    int d_id = 0;
    Events<ReadEvent> d_reads;
};

TEST_F(ChannelPoolChannelTest, ResultValues)
{
    EXPECT_EQ(0, ReadResult::READ_SUCCESS);
    EXPECT_EQ(1, ReadResult::READ_TIMEOUT);
    EXPECT_EQ(2, ReadResult::READ_CLOSED);
    EXPECT_EQ(4, ReadResult::READ_CANCELED);
}

// A reader that takes nothing and asks for no more than it was given is
// called again only when more bytes arrive (it must not spin the
// dispatcher).
TEST_F(ChannelPoolChannelTest, AReaderThatTakesNothingWaitsForMoreBytes)
{
    ASSERT_EQ(0, channel().read(2, reader("stuck", 0, 2)));
    ASSERT_EQ("OK", d_peer.command("send 0 616263"));
    ASSERT_TRUE(d_reads.waitCount([](const ReadEvent&) { return true; }, 1));
    ASSERT_TRUE(d_harness->barrier(d_id));
    EXPECT_EQ(1u, d_reads.entries().size());
    ASSERT_EQ("OK", d_peer.command("send 0 64"));
    ASSERT_TRUE(d_reads.waitCount([](const ReadEvent&) { return true; }, 2));
    ASSERT_TRUE(d_harness->barrier(d_id));
    const std::vector<ReadEvent> reads = d_reads.entries();
    ASSERT_EQ(2u, reads.size());
    EXPECT_EQ("abc", reads[0].d_bytes);
    EXPECT_EQ("abcd", reads[1].d_bytes);
}

// A read of 10 bytes with 4 received: no callback, the pool keeps the 4;
// the read completes when the next data makes 10.
TEST_F(ChannelPoolChannelTest, PartialDataIsHeldWithoutCallback)
{
    ASSERT_EQ(0, channel().read(10, reader("ten", 10, 0)));
    ASSERT_EQ("OK", d_peer.command("send 0 61626364"));
    waitRead(4);
    EXPECT_EQ(0u, d_reads.entries().size());
    ASSERT_EQ("OK", d_peer.command("send 0 656667686970"));
    ASSERT_TRUE(d_reads.waitCount([](const ReadEvent&) { return true; }, 1));
    const ReadEvent event = d_reads.entries().front();
    EXPECT_EQ(ReadResult::READ_SUCCESS, event.d_result);
    EXPECT_EQ("abcdefghip", event.d_bytes);
    EXPECT_EQ(0, event.d_consumedIn);
    EXPECT_EQ(0, event.d_neededIn);
    EXPECT_EQ(d_id, event.d_channelId);
    // The pool presented the 4 bytes again with the 6 new ones.
    const std::vector<DataEvent> data = d_harness->data.entries();
    ASSERT_EQ(2u, data.size());
    EXPECT_EQ("abcd", data[0].d_bytes);
    EXPECT_EQ("abcdefghip", data[1].d_bytes);
    // The finished read emptied the queue: reading stops.
    EXPECT_TRUE(d_harness->waitEvent(d_id, ChannelEvents::READING_DISABLED));
}

// Bytes a reader leaves behind are served to the next read as soon as they
// suffice, without waiting for new data.
TEST_F(ChannelPoolChannelTest, LeftoversServeTheNextRead)
{
    ASSERT_EQ(0, channel().read(10, reader("first", 6, 0)));
    ASSERT_EQ("OK", d_peer.command("send 0 30313233343536373839"));
    ASSERT_TRUE(d_reads.waitCount([](const ReadEvent&) { return true; }, 1));
    EXPECT_EQ("0123456789", d_reads.entries()[0].d_bytes);

    ASSERT_EQ(0, channel().read(4, reader("second", 2, 0)));
    ASSERT_TRUE(d_reads.waitCount([](const ReadEvent&) { return true; }, 2));
    EXPECT_EQ("6789", d_reads.entries()[1].d_bytes);
    EXPECT_EQ(1u, d_harness->data.entries().size());  // no new data was needed

    // Two left; a read of 5 waits for 3 more.
    ASSERT_EQ(0, channel().read(5, reader("third", 5, 0)));
    ASSERT_TRUE(d_harness->barrier(d_id));
    EXPECT_EQ(2u, d_reads.entries().size());
    ASSERT_EQ("OK", d_peer.command("send 0 616263"));
    ASSERT_TRUE(d_reads.waitCount([](const ReadEvent&) { return true; }, 3));
    EXPECT_EQ("89abc", d_reads.entries()[2].d_bytes);
}

TEST_F(ChannelPoolChannelTest, TwoQueuedReadsAreServedInOnePass)
{
    ASSERT_EQ(0, channel().read(5, reader("five", 5, 0)));
    ASSERT_EQ(0, channel().read(10, reader("ten", 10, 0)));
    ASSERT_EQ("OK", d_peer.command("send 0 616161616162626262626262626262"));
    ASSERT_TRUE(d_reads.waitCount([](const ReadEvent&) { return true; }, 2));
    const std::vector<ReadEvent> reads = d_reads.entries();
    EXPECT_EQ("five", reads[0].d_tag);
    EXPECT_EQ("aaaaabbbbbbbbbb", reads[0].d_bytes);
    EXPECT_EQ("ten", reads[1].d_tag);
    EXPECT_EQ("bbbbbbbbbb", reads[1].d_bytes);
    EXPECT_EQ(reads[0].d_pass, reads[1].d_pass);
    EXPECT_EQ(reads[0].d_thread, reads[1].d_thread);
}

TEST_F(ChannelPoolChannelTest, BlobBasedReads)
{
    ASSERT_EQ(0, channel().read(3, blobReader("blob", 3, 0)));
    ASSERT_EQ("OK", d_peer.command("send 0 616263646566"));
    ASSERT_TRUE(d_reads.waitCount([](const ReadEvent&) { return true; }, 1));
    EXPECT_EQ("abcdef", d_reads.entries()[0].d_bytes);
    EXPECT_EQ(d_id, d_reads.entries()[0].d_channelId);

    // The rest comes from the pending message; a reader that needs more
    // than there is waits for it.
    ASSERT_EQ(0, channel().read(2, [this](int result, int* numNeeded, Blob* data, int channelId) {
        d_reads.add(ReadEvent{result, blobBytes(*data), channelId, true, -99, *numNeeded,
                              currentThreadId(), d_pass.load(), "again"});
        if (data->dataLength() >= 5) {
            BlobUtil::erase(data, 0, 5);
            *numNeeded = 0;
        }
        else {
            *numNeeded = 5;
        }
    }));
    ASSERT_TRUE(d_reads.waitCount([](const ReadEvent&) { return true; }, 2));
    EXPECT_EQ("def", d_reads.entries()[1].d_bytes);
    ASSERT_EQ("OK", d_peer.command("send 0 6768"));
    ASSERT_TRUE(d_reads.waitCount([](const ReadEvent&) { return true; }, 3));
    EXPECT_EQ("defgh", d_reads.entries()[2].d_bytes);
}

// `cancelRead` with three queued reads: the READ_CANCELED notices run on
// the dispatcher thread after `cancelRead` returned, in request order.
TEST_F(ChannelPoolChannelTest, CancelDeliversNoticesInRequestOrder)
{
    ASSERT_EQ(0, channel().read(100, reader("a", 0, 0)));
    ASSERT_EQ(0, channel().timedRead(100, millisecondsFromNow(60000), blobReader("b", 0, 0)));
    ASSERT_EQ(0, channel().read(100, reader("c", 0, 0)));

    std::atomic<bool> returned{false};
    std::atomic<int> seenBeforeReturn{-1};
    Latch done;
    ChannelPoolChannel* ch = &channel();
    ASSERT_EQ(0, pool().runOnDispatcher([&, ch] {
        ch->cancelRead();
        seenBeforeReturn = int(d_reads.entries().size());
        returned = true;
        done.set();
    }));
    ASSERT_TRUE(done.wait());
    ASSERT_TRUE(d_reads.waitCount([](const ReadEvent&) { return true; }, 3));
    EXPECT_EQ(0, seenBeforeReturn.load());
    const std::vector<ReadEvent> reads = d_reads.entries();
    const std::uint32_t dispatcher = d_harness->channelEvents.entries().front().d_thread;
    const char* order[] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(order[i], reads[std::size_t(i)].d_tag);
        EXPECT_EQ(ReadResult::READ_CANCELED, reads[std::size_t(i)].d_result);
        EXPECT_EQ(d_id, reads[std::size_t(i)].d_channelId);
        EXPECT_EQ("", reads[std::size_t(i)].d_bytes);
        EXPECT_EQ(dispatcher, reads[std::size_t(i)].d_thread);
    }
    EXPECT_FALSE(reads[0].d_hasChain);
    EXPECT_EQ(0, reads[0].d_consumedIn);
    EXPECT_EQ(0, reads[0].d_neededIn);
    EXPECT_FALSE(reads[1].d_hasChain);  // an empty blob without a factory

    // From another thread too, in order; reading stays enabled.
    ASSERT_EQ(0, channel().read(100, reader("d", 0, 0)));
    ASSERT_EQ(0, channel().read(100, reader("e", 0, 0)));
    channel().cancelRead();
    ASSERT_TRUE(d_reads.waitCount([](const ReadEvent&) { return true; }, 5));
    EXPECT_EQ("d", d_reads.entries()[3].d_tag);
    EXPECT_EQ("e", d_reads.entries()[4].d_tag);
    ASSERT_TRUE(d_harness->barrier(d_id));
    EXPECT_EQ(0, d_harness->countEvents(d_id, ChannelEvents::READING_DISABLED));
}

// A read cancelled while its callback runs gets its notice from the pass
// right after the callback, unless the callback finished the read.
TEST_F(ChannelPoolChannelTest, CancelWhileTheCallbackRuns)
{
    ChannelPoolChannel* ch = &channel();
    ASSERT_EQ(0, channel().read(1, reader("running", 1, 5, [ch] { ch->cancelRead(); })));
    ASSERT_EQ(0, channel().read(100, reader("queued", 0, 0)));
    ASSERT_EQ("OK", d_peer.command("send 0 616263"));
    ASSERT_TRUE(d_reads.waitCount([](const ReadEvent&) { return true; }, 3));
    const std::vector<ReadEvent> reads = d_reads.entries();
    EXPECT_EQ("running", reads[0].d_tag);
    EXPECT_EQ(ReadResult::READ_SUCCESS, reads[0].d_result);
    EXPECT_EQ("running", reads[1].d_tag);
    EXPECT_EQ(ReadResult::READ_CANCELED, reads[1].d_result);
    EXPECT_EQ(reads[0].d_pass, reads[1].d_pass);  // in the same pass
    EXPECT_EQ(-1, reads[1].d_channelId);
    EXPECT_EQ("queued", reads[2].d_tag);
    EXPECT_EQ(ReadResult::READ_CANCELED, reads[2].d_result);

    // Finished by the callback: no notice for it.
    ASSERT_EQ(0, channel().read(1, reader("finishing", 1, 0, [ch] { ch->cancelRead(); })));
    ASSERT_EQ("OK", d_peer.command("send 0 64"));
    ASSERT_TRUE(d_reads.waitCount([](const ReadEvent&) { return true; }, 4));
    ASSERT_TRUE(d_harness->barrier(d_id));
    ASSERT_TRUE(d_harness->barrier(d_id));
    EXPECT_EQ(4u, d_reads.entries().size());
}

// `close` with queued reads calls nothing back, now or later; later reads
// return -6.
TEST_F(ChannelPoolChannelTest, CloseWithQueuedReads)
{
    ASSERT_EQ(0, channel().read(100, reader("a", 0, 0)));
    // b's time-out lies well after the close even on a slow, emulated run.
    ASSERT_EQ(0, channel().timedRead(100, millisecondsFromNow(1000), reader("b", 0, 0)));
    channel().close();
    channel().close();  // once is enough
    EXPECT_EQ(-6, channel().read(1, reader("c", 0, 0)));
    EXPECT_EQ(-6, channel().timedRead(1, millisecondsFromNow(10), blobReader("d", 0, 0)));
    ASSERT_TRUE(d_harness->waitEvent(d_id, ChannelEvents::CHANNEL_CLOSED));
    EXPECT_EQ("EOF", d_peer.command("eof 0"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past b's time-out
    channel().cancelRead();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0u, d_reads.entries().size());

    // Writes and options reach a pool that no longer holds the channel.
    Blob blob(&d_blobBuffers);
    EXPECT_EQ(-5, channel().write(blob, INT_MAX));
    EXPECT_EQ(1, channel().setSocketOption(TCP_NODELAY, IPPROTO_TCP, 1));
    EXPECT_EQ(IPv4Address("127.0.0.1", d_peer.port()), channel().peerAddress());
}

TEST_F(ChannelPoolChannelTest, TimeOuts)
{
    // Both callback forms, with their empty data.
    ASSERT_EQ(0, channel().timedRead(10, millisecondsFromNow(30), reader("msg", 0, 0)));
    ASSERT_EQ(0, channel().timedRead(10, millisecondsFromNow(30), blobReader("blob", 0, 0)));
    ASSERT_TRUE(d_reads.waitCount([](const ReadEvent&) { return true; }, 2));
    std::vector<ReadEvent> reads = d_reads.entries();
    EXPECT_EQ(ReadResult::READ_TIMEOUT, reads[0].d_result);
    EXPECT_EQ(-1, reads[0].d_channelId);
    EXPECT_FALSE(reads[0].d_hasChain);
    EXPECT_EQ(0, reads[0].d_consumedIn);
    EXPECT_EQ(0, reads[0].d_neededIn);
    EXPECT_EQ(ReadResult::READ_TIMEOUT, reads[1].d_result);
    EXPECT_EQ(d_id, reads[1].d_channelId);
    EXPECT_EQ("", reads[1].d_bytes);

    // 500 ns count as no time-out; 1 microsecond (long past) as one.
    ASSERT_EQ(0, channel().timedRead(1, TimeInterval(0, 500), reader("none", 1, 0)));
    ASSERT_TRUE(d_harness->barrier(d_id));
    ASSERT_TRUE(d_harness->barrier(d_id));
    EXPECT_EQ(2u, d_reads.entries().size());
    // A later entry times out before the one ahead of it.
    ASSERT_EQ(0, channel().timedRead(1, TimeInterval(0, 1000), reader("past", 1, 0)));
    ASSERT_TRUE(d_reads.waitCount([](const ReadEvent&) { return true; }, 3));
    EXPECT_EQ("past", d_reads.entries()[2].d_tag);
    EXPECT_EQ(ReadResult::READ_TIMEOUT, d_reads.entries()[2].d_result);

    ASSERT_EQ("OK", d_peer.command("send 0 7a"));
    ASSERT_TRUE(d_reads.waitCount([](const ReadEvent&) { return true; }, 4));
    EXPECT_EQ("none", d_reads.entries()[3].d_tag);
    EXPECT_EQ(ReadResult::READ_SUCCESS, d_reads.entries()[3].d_result);
    EXPECT_EQ("z", d_reads.entries()[3].d_bytes);
    // Time-outs leave reading enabled; the finished read disabled it.
    EXPECT_TRUE(d_harness->waitEvent(d_id, ChannelEvents::READING_DISABLED));
    EXPECT_EQ(1, d_harness->countEvents(d_id, ChannelEvents::READING_DISABLED));
}

// A time-out that fires while the same read's callback runs is delivered
// right after the callback returns with needed not 0.
TEST_F(ChannelPoolChannelTest, TimeOutDuringTheSameReadsCallback)
{
    const TimeInterval deadline = millisecondsFromNow(200);
    Latch timeoutFired;
    ASSERT_EQ(0, channel().timedRead(3, deadline, reader("slow", 0, 10, [&] {
        EXPECT_TRUE(timeoutFired.wait());
    })));
    // Fires after the read's time-out (same dispatcher, later time).
    TimeInterval marker = deadline;
    marker.addInterval(0, 10000000);
    ASSERT_EQ(0, pool().addClock([&] { timeoutFired.set(); }, marker, TimeInterval(), 0x7e000000,
                                 d_id));

    // The delivery runs here, on this thread, as a data handler would.
    std::shared_ptr<PooledBufferChain> chain = d_chains.allocate(0);
    chain->append("12345", 5);
    int consumed = -1;
    int needed = -1;
    channel().deliverData(&consumed, &needed, DataMsg(chain, d_id));
    const std::vector<ReadEvent> reads = d_reads.entries();
    ASSERT_EQ(2u, reads.size());
    EXPECT_EQ(ReadResult::READ_SUCCESS, reads[0].d_result);
    EXPECT_EQ("12345", reads[0].d_bytes);
    EXPECT_EQ(ReadResult::READ_TIMEOUT, reads[1].d_result);
    EXPECT_EQ(currentThreadId(), reads[1].d_thread);
    EXPECT_EQ(0, consumed);  // nothing was taken: the caller keeps the data
}

// Clock ids of a channel start at its id + 0x800001; an id in use is
// skipped by adding 0x1000001.
TEST_F(ChannelPoolChannelTest, ClockIds)
{
    const std::uint32_t base = std::uint32_t(d_id);
    auto inUse = [&](std::uint32_t clockId) {
        return pool().addClock([] {}, millisecondsFromNow(60000), TimeInterval(), int(clockId), d_id) == 1;
    };
    ASSERT_EQ(0, channel().timedRead(100, millisecondsFromNow(60000), reader("a", 0, 0)));
    EXPECT_TRUE(inUse(base + 0x800001));
    ASSERT_EQ(0, channel().timedRead(100, millisecondsFromNow(60000), reader("b", 0, 0)));
    EXPECT_TRUE(inUse(base + 0x800002));

    ASSERT_EQ(0, pool().addClock([] {}, millisecondsFromNow(60000), TimeInterval(), int(base + 0x800003), d_id));
    ASSERT_EQ(0, channel().timedRead(100, millisecondsFromNow(60000), reader("c", 0, 0)));
    EXPECT_TRUE(inUse(base + 0x800003 + 0x1000001));

    // Cancelling removes the time-outs: the ids are free again.
    channel().cancelRead();
    ASSERT_TRUE(d_reads.waitCount([](const ReadEvent&) { return true; }, 3));
    EXPECT_FALSE(inUse(base + 0x800002));
}

TEST_F(ChannelPoolChannelTest, WritesAndOptionsGoToThePool)
{
    Blob blob(&d_blobBuffers);
    BlobUtil::append(&blob, "blob-", 0, 5);
    EXPECT_EQ(0, channel().write(blob, INT_MAX));
    auto shared = std::make_shared<Blob>(blob);
    EXPECT_EQ(0, channel().write(shared, INT_MAX));
    std::shared_ptr<PooledBufferChain> chain = d_chains.allocate(0);
    chain->append("chain-", 6);
    EXPECT_EQ(0, channel().write(DataMsg(chain, d_id), INT_MAX));
    EXPECT_EQ(0, channel().write(DataMsg(chain, d_id)));
    EXPECT_EQ(toHex("blob-blob-chain-chain-"), d_peer.command("recv 0 22"));
    EXPECT_EQ(0, channel().setSocketOption(TCP_NODELAY, IPPROTO_TCP, 1));

    IPv4Address local;
    ASSERT_EQ(0, pool().channelLocalAddress(&local, d_id));
    EXPECT_EQ(local, channel().localAddress());
    EXPECT_EQ(IPv4Address("127.0.0.1", d_peer.port()), channel().peerAddress());
    EXPECT_EQ(d_id, channel().channelId());
}

}  // namespace
}  // namespace qvlink::foundation
