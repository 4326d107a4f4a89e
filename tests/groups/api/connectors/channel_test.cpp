// The socket channel: reads driven by (numConsumed, numNeeded), exact reads
// and the hand-over of the socket, closing, cancelling, the write paths and
// their results, socket options, counters and the log categories.

#include "groups/api/connectors/channel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/socket/datamsg.h"
#include "groups/api/connectors/negotiationmessage.h"
#include "testing/childprocess.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "tests/groups/api/connectors/channeltestutil.h"

namespace {

using qvlink::api::Channel;
using qvlink::api::ChannelFactory;
using channel_test::PythonPeer;
using channel_test::Recorder;
using channel_test::RunningEventManager;
using channel_test::SocketPair;
using testing_support::LogCapture;
using testing_support::runInChild;

// The read results as the socket transport numbers them.
constexpr int k_DATA = 0;
// Reported to pending reads when the peer closes, and also when close or detachSocket is called on
// this side.
constexpr int k_CLOSED = 2;
// Reported to pending reads by cancelRead and by deallocating a channel that is still open.
constexpr int k_CANCELLED = 4;

// Small buffers, so that reads and writes cross buffer boundaries.
constexpr int k_CHAIN_BUFFER_SIZE = 8;
// Set apart from the chain size, so a 20 byte message spans three chain buffers (8 + 8 + 4) but
// only two blob buffers.
constexpr int k_BLOB_BUFFER_SIZE = 16;
// The limit is 1048576 bytes. The queue limit test offers writes of exactly this size while other
// bytes are already queued, so the sum is over the limit.
constexpr int k_WRITE_QUEUE_LIMIT = 1 << 20;

// Flattens a message that may be spread over several 8 byte buffers into one string. The read
// callbacks use it to keep their own copy of the bytes, since the channel goes on using its read
// buffer after they return.
std::string chainText(const qvlink::foundation::DataMsg& data)
{
    std::string text(static_cast<std::size_t>(data.length()), '\0');
    // Closed and cancelled callbacks carry no bytes. The chain is not touched for them, so the
    // message need not have one.
    if (data.length() > 0) {
        data.data()->copyOut(text.data(), data.length(), 0);
    }
    return text;
}

// What a read callback saw.
struct Seen {
    std::string d_name;
    int d_status;
    std::string d_data;
};

// Compares name, status and bytes together, so one comparison of two vectors checks which
// callbacks ran, in which order and with what data.
bool operator==(const Seen& lhs, const Seen& rhs)
{
    return lhs.d_name == rhs.d_name && lhs.d_status == rhs.d_status && lhs.d_data == rhs.d_data;
}

// Lets a failed comparison print readable records, for example {first, 0, "abc"}.
std::ostream& operator<<(std::ostream& stream, const Seen& seen)
{
    return stream << "{" << seen.d_name << ", " << seen.d_status << ", \"" << seen.d_data << "\"}";
}

// A read callback that records what it sees and answers (numConsumed,
// numNeeded) from a fixed list, one entry per call with data. The callback
// shares its state, so it may outlive the reader object.
class ScriptedReader {
  public:
    // One reply to the channel. {2, 5} takes two bytes and asks to be called again once five are
    // available; a needed count of 0 ends the request, and {0, 0} ends it with all the bytes left
    // in the channel.
    struct Answer {
        int d_consumed;
        int d_needed;
    };

    // The answers and the recorder move into a shared state block, with the position at the first
    // answer. Several readers can be given the same recorder, which then shows the order of
    // callbacks across requests.
    ScriptedReader(std::string name, std::vector<Answer> answers,
                   std::shared_ptr<Recorder<Seen>> seen)
    : d_state(std::make_shared<State>(State{std::move(name), std::move(answers), 0,
                                            std::move(seen)}))
    {
    }

    // The returned function holds a shared pointer to the state and no pointer to the reader.
    // Copies of the function share one position in the answer list.
    qvlink::api::ReadCallback callback()
    {
        std::shared_ptr<State> state = d_state;
        return [state](int status, int* consumed, int* needed, const qvlink::foundation::DataMsg& data) {
            // On a closed or cancelled status, or once the answers have run out, the two output
            // values are left as the channel set them. Readers that expect no data can therefore
            // be given an empty list.
            if (status == k_DATA && state->d_next < state->d_answers.size()) {
                *consumed = state->d_answers[state->d_next].d_consumed;
                *needed = state->d_answers[state->d_next].d_needed;
                // A request that asked for more is called again through the same function, and
                // that call has to get the next answer.
                ++state->d_next;
            }
            // Recorded last: the test goes on once it sees the record.
            state->d_seen->add(Seen{state->d_name, status, chainText(data)});
        };
    }

  private:
    // Kept apart from the reader so that the callback alone can keep it alive. d_next is the index
    // of the answer for the next call with data.
    struct State {
        std::string d_name;
        std::vector<Answer> d_answers;
        std::size_t d_next;
        std::shared_ptr<Recorder<Seen>> d_seen;
    };

    std::shared_ptr<State> d_state;
};

// Gives each test a running event manager, a connected socket pair and a channel on the local end.
// The test thread issues requests and waits on d_seen for the callbacks. Draining the event
// manager is what makes it valid to look at descriptors, counters and registrations afterwards,
// because work may still be queued there when a callback has been recorded.
class ChannelTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(d_manager.ok());
        ASSERT_TRUE(d_pair.ok());
        // From here on the channel is in charge of the descriptor. The number is kept so that
        // tests can check whether it is still open, and close it themselves after a detach.
        d_handle = d_pair.releaseLocal();
        d_channel = d_factory.allocate(d_handle);
        ASSERT_NE(nullptr, d_channel);
    }

    void TearDown() override
    {
        // Does nothing if the test has already destroyed the channel.
        destroyChannel();
        EXPECT_TRUE(d_manager.drain());
    }

    // Deallocates the channel at most once, lets the event manager finish, and checks that no
    // socket event remains registered. Tests call it directly when they need to look at the socket
    // after the channel is gone.
    void destroyChannel()
    {
        if (d_channel) {
            d_factory.deallocate(d_channel);
            // Cleared before the assertion below, which may return early, so that TearDown cannot
            // deallocate the same channel twice.
            d_channel = nullptr;
            ASSERT_TRUE(d_manager.drain());
            // Nothing of the channel is left with the event manager.
            EXPECT_EQ(0, d_manager.get()->numSocketEvents(d_handle));
        }
    }

    // Builds a data message over a pooled chain. Of the write overloads, this is the one that can
    // send directly on the calling thread when nothing is queued ahead of it.
    qvlink::foundation::DataMsg message(const std::string& bytes)
    {
        std::shared_ptr<qvlink::foundation::PooledBufferChain> chain =
            d_chains.allocate(static_cast<int>(bytes.size()));
        chain->replace(0, bytes.data(), static_cast<int>(bytes.size()));
        return qvlink::foundation::DataMsg(chain, 0);
    }

    // Builds a blob from the fixture's own buffer factory.
    qvlink::foundation::Blob blob(const std::string& bytes)
    {
        qvlink::foundation::Blob result(&d_blobs);
        // The length comes first: it makes the blob obtain the buffers that the copy then fills.
        result.setLength(static_cast<int>(bytes.size()));
        qvlink::foundation::BlobUtil::copy(&result, 0, bytes.data(), static_cast<int>(bytes.size()));
        return result;
    }

    RunningEventManager d_manager;
    qvlink::foundation::PooledBufferChainFactory d_chains{k_CHAIN_BUFFER_SIZE};
    qvlink::foundation::PooledBlobBufferFactory d_blobs{k_BLOB_BUFFER_SIZE};
    // The initializer uses the event manager and the addresses of both buffer factories, so those
    // three members must stay declared above this one. Members are destroyed in reverse order,
    // which also keeps them alive until the channel factory is gone.
    ChannelFactory d_factory{k_WRITE_QUEUE_LIMIT, d_manager.get(), &d_chains, &d_blobs};
    SocketPair d_pair;
    int d_handle = -1;
    Channel* d_channel = nullptr;
    // Shared with the callbacks, which may hold on to it longer than the test body does.
    std::shared_ptr<Recorder<Seen>> d_seen = std::make_shared<Recorder<Seen>>();
};

// ---- Reads ------------------------------------------------------------------

TEST_F(ChannelTest, BufferedBytesServeAReadWithoutAnotherSocketRead)
{
    // Exactly one read buffer's worth: the first socket read takes it all.
    ASSERT_TRUE(channel_test::writeAll(d_pair.peer(), "ABCDEFGH"));
    // Takes four of the eight bytes and ends, so "EFGH" stays in the channel's buffer.
    ScriptedReader first("first", {{4, 0}}, d_seen);
    ASSERT_EQ(0, d_channel->read(4, first.callback()));
    ASSERT_TRUE(d_seen->waitForCount(1));
    EXPECT_EQ(1, d_channel->numReads());
    EXPECT_EQ(8, d_channel->numBytesRead());

    // The four bytes left are enough: no socket event, no socket read.
    ScriptedReader second("second", {{4, 0}}, d_seen);
    // No bytes have been sent since the first read, so only the buffered ones can complete this
    // request.
    ASSERT_EQ(0, d_channel->read(4, second.callback()));
    ASSERT_TRUE(d_seen->waitForCount(2));
    EXPECT_EQ(1, d_channel->numReads());

    // Now the socket is needed again.
    ScriptedReader third("third", {{3, 0}}, d_seen);
    // The buffer is empty now, so the request is queued before its bytes arrive and has to wait
    // for the socket.
    ASSERT_EQ(0, d_channel->read(3, third.callback()));
    ASSERT_TRUE(channel_test::writeAll(d_pair.peer(), "XYZ"));
    ASSERT_TRUE(d_seen->waitForCount(3));
    EXPECT_EQ(2, d_channel->numReads());
    // Eight bytes from the first socket read and three from the second.
    EXPECT_EQ(11, d_channel->numBytesRead());

    // A callback is given everything that is buffered, not just the amount asked for: the first
    // request asked for four bytes and sees eight.
    const std::vector<Seen> expected = {
        {"first", k_DATA, "ABCDEFGH"}, {"second", k_DATA, "EFGH"}, {"third", k_DATA, "XYZ"}};
    EXPECT_EQ(expected, d_seen->values());
}

TEST_F(ChannelTest, ConsumedAndNeededDriveTheHeadRequest)
{
    // Exact reads make every socket read deterministic.
    d_channel->setExactReadMode(1);
    ASSERT_TRUE(channel_test::writeAll(d_pair.peer(), "abcdefghij"));

    // Takes 2 of 3 and asks for 5: called again with "c" plus four more;
    // then takes nothing and ends, leaving the bytes for the next request.
    ScriptedReader first("first", {{2, 5}, {0, 0}}, d_seen);
    ASSERT_EQ(0, d_channel->read(3, first.callback()));
    // Two records from one request: the first answer asks for more, the second ends it.
    ASSERT_TRUE(d_seen->waitForCount(2));
    ScriptedReader second("second", {{5, 0}}, d_seen);
    // Asks for two bytes but sees all five that the first request left behind.
    ASSERT_EQ(0, d_channel->read(2, second.callback()));
    ASSERT_TRUE(d_seen->waitForCount(3));
    ScriptedReader third("third", {{3, 0}}, d_seen);
    // The buffer is empty again, so exact mode reads just the three bytes this request needs.
    ASSERT_EQ(0, d_channel->read(3, third.callback()));
    ASSERT_TRUE(d_seen->waitForCount(4));

    const std::vector<Seen> expected = {{"first", k_DATA, "abc"},
                                        {"first", k_DATA, "cdefg"},
                                        {"second", k_DATA, "cdefg"},
                                        {"third", k_DATA, "hij"}};
    EXPECT_EQ(expected, d_seen->values());
    // Socket reads of 3, 4 and 3 bytes.
    EXPECT_EQ(3, d_channel->numReads());
    EXPECT_EQ(10, d_channel->numBytesRead());
}

TEST_F(ChannelTest, ExactReadsTakeOnlyWhatTheHeadRequestStillNeeds)
{
    d_channel->setExactReadMode(1);
    ASSERT_TRUE(channel_test::writeAll(d_pair.peer(), "0123456789ABCDEFGHIJ"));

    // 4 buffered and left there; a request of 12 then reads at most 8.
    ScriptedReader first("first", {{0, 0}}, d_seen);
    ASSERT_EQ(0, d_channel->read(4, first.callback()));
    ASSERT_TRUE(d_seen->waitForCount(1));
    ScriptedReader second("second", {{12, 0}}, d_seen);
    // Twelve needed less four buffered leaves eight to read from the socket. Reading any more
    // would take bytes that the check after the detach expects to find there.
    ASSERT_EQ(0, d_channel->read(12, second.callback()));
    ASSERT_TRUE(d_seen->waitForCount(2));
    const std::vector<Seen> expected = {{"first", k_DATA, "0123"},
                                        {"second", k_DATA, "0123456789AB"}};
    EXPECT_EQ(expected, d_seen->values());
    // Four bytes for the first request and eight for the second; the first four are not read
    // again.
    EXPECT_EQ(12, d_channel->numBytesRead());

    // Everything else is still in the socket for its next owner.
    d_channel->detachSocket();
    // The test reads the descriptor itself next, so the channel's work on it has to be finished
    // first.
    ASSERT_TRUE(d_manager.drain());
    // Twenty bytes were sent and twelve were read, which leaves the last eight.
    EXPECT_EQ("CDEFGHIJ", channel_test::readBytes(d_handle, 8));
    destroyChannel();
    // Deallocating a channel after a detach must leave the descriptor open. The test owns it now
    // and closes it.
    EXPECT_TRUE(channel_test::isOpen(d_handle));
    ::close(d_handle);
}

TEST_F(ChannelTest, ExactRequestsAreExactOutsideExactReadMode)
{
    ASSERT_TRUE(channel_test::writeAll(d_pair.peer(), "0123456789"));
    ScriptedReader reader("exact", {{3, 0}}, d_seen);
    // An ordinary read could fill the whole 8 byte buffer here. The exact request stops at three
    // bytes although the channel's exact mode was never switched on.
    ASSERT_EQ(0, d_channel->readExact(3, reader.callback()));
    ASSERT_TRUE(d_seen->waitForCount(1));
    EXPECT_EQ((std::vector<Seen>{{"exact", k_DATA, "012"}}), d_seen->values());
    d_channel->detachSocket();
    ASSERT_TRUE(d_manager.drain());
    // Ten bytes sent less three read: none of the seven was read ahead.
    EXPECT_EQ("3456789", channel_test::readBytes(d_handle, 7));
    destroyChannel();
    ::close(d_handle);
}

TEST_F(ChannelTest, PeerCloseFailsQueuedReadsInOrderAndClosesTheSocket)
{
    ScriptedReader first("first", {}, d_seen);
    ScriptedReader second("second", {}, d_seen);
    ASSERT_EQ(0, d_channel->read(4, first.callback()));
    // The timed read is queued behind the plain one. It has to end with the closed status in its
    // turn, well before its five seconds are over.
    ASSERT_EQ(0, d_channel->timedRead(4, qvlink::foundation::TimeInterval(5, 0), second.callback()));
    d_pair.closePeer();
    ASSERT_TRUE(d_seen->waitForCount(2));
    // The callbacks may be recorded before the descriptor is closed, so the check on the
    // descriptor waits for the remaining work.
    ASSERT_TRUE(d_manager.drain());
    const std::vector<Seen> expected = {{"first", k_CLOSED, ""}, {"second", k_CLOSED, ""}};
    EXPECT_EQ(expected, d_seen->values());
    EXPECT_FALSE(channel_test::isOpen(d_handle));

    // A closed channel refuses everything.
    ScriptedReader late("late", {}, d_seen);
    // The refusal is the return value alone; the callback is not called. The count at the end of
    // the test checks this.
    EXPECT_EQ(-2, d_channel->read(1, late.callback()));
    EXPECT_EQ(-2, d_channel->readExact(1, late.callback()));
    EXPECT_EQ(-2, d_channel->write(message("x")));
    EXPECT_EQ(-2, d_channel->write(blob("x"), INT_MAX));
    EXPECT_EQ(-2, d_channel->write(std::make_shared<qvlink::foundation::Blob>(blob("x")), INT_MAX));
    EXPECT_EQ(-2, d_channel->write("x", 1, INT_MAX));
    EXPECT_EQ(-1, d_channel->setSocketOption(TCP_NODELAY, IPPROTO_TCP, 1));
    // Still only the two reads that were queued before the close.
    EXPECT_EQ(2u, d_seen->size());
}

// Calls cancelRead while a callback is running. The requests queued behind it are cancelled first.
// The running request gets its own cancellation only if it then asks for more, and gets it last;
// if it ends with a needed count of 0, it hears nothing further.
TEST_F(ChannelTest, CancelReadFromInsideACallback)
{
    const struct {
        const char* d_name;
        int d_needed;  // what the running callback asks for
        std::vector<Seen> d_expected;
    } k_CASES[] = {
        {"asks for more", 8,
         {{"running", k_DATA, "abcd"},
          {"second", k_CANCELLED, ""},
          {"third", k_CANCELLED, ""},
          {"running", k_CANCELLED, ""}}},
        {"finished", 0,
         {{"running", k_DATA, "abcd"}, {"second", k_CANCELLED, ""}, {"third", k_CANCELLED, ""}}},
    };
    for (const auto& c : k_CASES) {
        SocketPair pair;
        ASSERT_TRUE(pair.ok());
        Channel* channel = d_factory.allocate(pair.releaseLocal());
        auto seen = std::make_shared<Recorder<Seen>>();
        // Captured by reference, like the channel pointer. Both stay valid because the channel is
        // deallocated and the event manager drained before the loop body ends.
        bool first = true;
        const int needed = c.d_needed;
        ASSERT_EQ(0, channel->read(4, [&, seen, needed](int status, int* consumed, int* need,
                                                        const qvlink::foundation::DataMsg& data) {
            seen->add(Seen{"running", status, chainText(data)});
            // Only the first call with data cancels and answers. The later call with the cancelled
            // status is just recorded.
            if (status == k_DATA && first) {
                first = false;
                channel->cancelRead();
                *consumed = 0;
                *need = needed;
            }
        }));
        ScriptedReader second("second", {}, seen);
        ScriptedReader third("third", {}, seen);
        // Both requests are queued before any byte is sent, so they are certainly waiting when the
        // first callback cancels.
        ASSERT_EQ(0, channel->read(1, second.callback()));
        ASSERT_EQ(0, channel->read(1, third.callback()));
        ASSERT_TRUE(channel_test::writeAll(pair.peer(), "abcd"));
        ASSERT_TRUE(seen->waitForCount(c.d_expected.size())) << c.d_name;
        ASSERT_TRUE(d_manager.drain());
        EXPECT_EQ(c.d_expected, seen->values()) << c.d_name;
        d_factory.deallocate(channel);
        ASSERT_TRUE(d_manager.drain());
        // Deallocating the channel must not report a cancelled request a second time.
        EXPECT_EQ(c.d_expected.size(), seen->size()) << c.d_name;
    }
}

TEST_F(ChannelTest, DestroyingTheChannelCancelsPendingReadsAndClosesTheSocket)
{
    ScriptedReader reader("pending", {}, d_seen);
    // No byte is ever sent, so the request is still pending when the channel is destroyed.
    ASSERT_EQ(0, d_channel->read(4, reader.callback()));
    destroyChannel();
    EXPECT_EQ((std::vector<Seen>{{"pending", k_CANCELLED, ""}}), d_seen->values());
    EXPECT_FALSE(channel_test::isOpen(d_handle));
}

TEST_F(ChannelTest, BlobDeliveringReadsAreNotSupported)
{
    // The declared type selects the blob overloads of read and timedRead. Both refuse at once, so
    // the empty body never has to run.
    const qvlink::foundation::TransportAsyncChannel::BlobBasedReadCallback callback =
        [](int, int*, qvlink::foundation::Blob*, int) {};
    EXPECT_EQ(-1, d_channel->read(4, callback));
    EXPECT_EQ(-1, d_channel->timedRead(4, qvlink::foundation::TimeInterval(1, 0), callback));
}

// ---- Closing ----------------------------------------------------------------

TEST_F(ChannelTest, CloseAndDetachActOnce)
{
    // Whichever call comes first decides what happens to the descriptor, and the second changes
    // nothing: "close, detach" leaves it closed and "detach, close" leaves it open.
    const struct {
        const char* d_name;
        bool d_detachFirst;
        bool d_detachSecond;
        bool d_handleOpen;
    } k_CASES[] = {
        {"close, close", false, false, false},
        {"close, detach", false, true, false},
        {"detach, close", true, false, true},
        {"detach, detach", true, true, true},
    };
    for (const auto& c : k_CASES) {
        SocketPair pair;
        ASSERT_TRUE(pair.ok());
        const int handle = pair.releaseLocal();
        Channel* channel = d_factory.allocate(handle);
        auto seen = std::make_shared<Recorder<Seen>>();
        ScriptedReader reader("pending", {}, seen);
        // One pending read, to show that either kind of ending reports the closed status exactly
        // once.
        ASSERT_EQ(0, channel->read(4, reader.callback()));
        c.d_detachFirst ? channel->detachSocket() : channel->close();
        c.d_detachSecond ? channel->detachSocket() : channel->close();
        // The read has already been ended by the first call, so this must not add a cancelled
        // record.
        channel->cancelRead();
        ASSERT_TRUE(d_manager.drain());
        EXPECT_EQ((std::vector<Seen>{{"pending", k_CLOSED, ""}}), seen->values()) << c.d_name;
        EXPECT_EQ(c.d_handleOpen, channel_test::isOpen(handle)) << c.d_name;
        d_factory.deallocate(channel);
        ASSERT_TRUE(d_manager.drain());
        // Checked again after deallocation, because the destruction of the channel must not close
        // a descriptor that was handed over.
        EXPECT_EQ(c.d_handleOpen, channel_test::isOpen(handle)) << c.d_name;
        if (c.d_handleOpen) {
            // The detached socket still works for its next owner.
            ASSERT_TRUE(channel_test::writeAll(pair.peer(), "next"));
            EXPECT_EQ("next", channel_test::readBytes(handle, 4)) << c.d_name;
            ::close(handle);
        }
    }
}

// ---- Writes -----------------------------------------------------------------

TEST_F(ChannelTest, DataMessageAcceptedWholeIsSentAtOnce)
{
    const std::string bytes = "twenty bytes message";
    ASSERT_EQ(0, d_channel->write(message(bytes)));
    // Sent on this thread before `write` returned: one gathered write.
    EXPECT_EQ(1, d_channel->numWrites());
    // Twenty bytes lie in three chain buffers but count as a single write.
    EXPECT_EQ(20, d_channel->numBytesWritten());
    EXPECT_EQ(bytes, channel_test::readBytes(d_pair.peer(), bytes.size()));
}

TEST_F(ChannelTest, QueuedWritesKeepTheirOrder)
{
    // A blob always takes the queue; what follows it must not overtake it,
    // also when the queue has not received it yet.
    std::string raw(100, '\0');
    // A repeating alphabet, so that a lost, repeated or misplaced piece shows up in the
    // comparison.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        raw[i] = static_cast<char>('A' + i % 26);
    }
    ASSERT_EQ(0, d_channel->write(blob("first"), INT_MAX));
    ASSERT_EQ(0, d_channel->write(raw.data(), static_cast<int>(raw.size()), INT_MAX));
    // A data message could go straight to the socket. Here it has to line up behind the blob and
    // the raw bytes.
    ASSERT_EQ(0, d_channel->write(message("tail")));
    ASSERT_EQ(0, d_channel->write(std::make_shared<qvlink::foundation::Blob>(blob("!")), INT_MAX));
    const std::string expected = "first" + raw + "tail!";
    EXPECT_EQ(expected, channel_test::readBytes(d_pair.peer(), expected.size()));
    // The peer can have the last bytes before the channel has counted them, so the counter is read
    // only after a drain.
    ASSERT_TRUE(d_manager.drain());
    // 5 + 100 + 4 + 1 = 110 bytes.
    EXPECT_EQ(static_cast<int>(expected.size()), d_channel->numBytesWritten());
}

TEST_F(ChannelTest, WriteQueueLimitsAndHighWaterMarks)
{
    // Small socket buffers, and a peer that reads nothing: most of a large
    // raw write has to wait in the queue.
    ASSERT_EQ(0, d_channel->setSocketOption(SO_SNDBUF, SOL_SOCKET, 4096));
    const int small = 4096;
    ASSERT_EQ(0, ::setsockopt(d_pair.peer(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
    const std::string large(256 * 1024, 'L');
    // 262144 bytes are well within the queue limit, so the write is accepted although the socket
    // cannot take them all.
    ASSERT_EQ(0, d_channel->write(large.data(), static_cast<int>(large.size()), INT_MAX));
    ASSERT_TRUE(d_manager.drain());
    // The rest of the test depends on this: with bytes still waiting, a high-water mark of 0 is
    // exceeded by any write.
    ASSERT_LT(d_channel->numBytesWritten(), static_cast<int>(large.size()));

    const std::string full(k_WRITE_QUEUE_LIMIT, 'F');
    // Each case writes to the same channel, so the order matters: the refused writes come first
    // and the three accepted ones last. The result depends on the kind of write. Above the
    // high-water mark all give -4; beyond the queue limit blobs and raw bytes give -6, while a
    // data message gives -2, the same value as on a closed channel.
    const struct {
        const char* d_name;
        std::function<int()> d_write;
        int d_expected;
    } k_CASES[] = {
        {"blob above the high-water mark", [&] { return d_channel->write(blob("b"), 0); }, -4},
        {"data message above the high-water mark",
         [&] { return d_channel->write(message("d"), 0); }, -4},
        {"raw bytes above the high-water mark", [&] { return d_channel->write("r", 1, 0); }, -4},
        {"blob beyond the queue limit",
         [&] {
             // The size alone equals the limit; the bytes already waiting push the total over it.
             // The contents do not matter, since the blob is refused.
             qvlink::foundation::Blob big(&d_blobs);
             big.setLength(k_WRITE_QUEUE_LIMIT);
             return d_channel->write(big, INT_MAX);
         },
         -6},
        {"data message beyond the queue limit",
         [&] { return d_channel->write(message(full), INT_MAX); }, -2},
        {"raw bytes beyond the queue limit",
         [&] { return d_channel->write(full.data(), static_cast<int>(full.size()), INT_MAX); },
         -6},
        {"small blob", [&] { return d_channel->write(blob("+blob"), INT_MAX); }, 0},
        {"small data message", [&] { return d_channel->write(message("+msg")); }, 0},
        {"small raw bytes", [&] { return d_channel->write("+raw", 4, INT_MAX); }, 0},
    };
    for (const auto& c : k_CASES) {
        EXPECT_EQ(c.d_expected, c.d_write()) << c.d_name;
    }

    // The refused writes queued nothing: the peer gets the large write and
    // then the three small ones, in order.
    const std::string expected = large + "+blob+msg+raw";
    // Only now does the peer start to read, which makes room for the queue to empty: 262144 + 5 +
    // 4 + 4 = 262157 bytes.
    EXPECT_EQ(expected, channel_test::readBytes(d_pair.peer(), expected.size()));
    ASSERT_TRUE(d_manager.drain());
    // Waits 100 ms for anything further; a byte from a refused write would show up here.
    EXPECT_FALSE(channel_test::waitFor(d_pair.peer(), POLLIN, 100));
    EXPECT_EQ(static_cast<int>(expected.size()), d_channel->numBytesWritten());
}

TEST_F(ChannelTest, DirectWriteToADeadConnectionReturnsMinus300)
{
    d_pair.closePeer(true);
    // The write must not run before the local socket has noticed the end of the connection, or it
    // could still succeed.
    ASSERT_TRUE(channel_test::waitFor(d_handle, POLLIN | POLLERR | POLLHUP));
    // With an empty queue the data message is written directly, so the failure comes back to the
    // caller as the return value.
    EXPECT_EQ(Channel::k_WRITE_CONNECTION_DEAD, d_channel->write(message("lost")));
    EXPECT_EQ(-300, Channel::k_WRITE_CONNECTION_DEAD);
    // A failed attempt is not counted as a write.
    EXPECT_EQ(0, d_channel->numWrites());
}

// ---- Options and addresses --------------------------------------------------

TEST_F(ChannelTest, SetSocketOptionTakesTheOptionBeforeTheLevel)
{
    // The rows give option and then level, the reverse of the system call's order. The 0x7fff row
    // is an option the system refuses, which must come back as -1.
    const struct {
        int d_option;
        int d_level;
        int d_value;
        int d_expected;
    } k_CASES[] = {
        {TCP_NODELAY, IPPROTO_TCP, 1, 0},
        {TCP_NODELAY, IPPROTO_TCP, 0, 0},
        {SO_KEEPALIVE, SOL_SOCKET, 1, 0},
        {0x7fff, SOL_SOCKET, 1, -1},
    };
    for (const auto& c : k_CASES) {
        EXPECT_EQ(c.d_expected, d_channel->setSocketOption(c.d_option, c.d_level, c.d_value))
            << c.d_option;
        // Reads the option back from the socket itself, so that a call returning 0 without any
        // effect would fail here.
        if (c.d_expected == 0) {
            int value = -1;
            socklen_t length = sizeof value;
            ASSERT_EQ(0, ::getsockopt(d_handle, c.d_level, c.d_option, &value, &length));
            // The system may report an enabled flag as some nonzero value other than 1, so only on
            // or off is compared.
            EXPECT_EQ(c.d_value, value != 0 ? 1 : 0) << c.d_option;
        }
    }
    // The literal form of the first case: TCP_NODELAY (1) at IPPROTO_TCP (6).
    EXPECT_EQ(0, d_channel->setSocketOption(1, 6, 1));
    d_channel->close();
    // The same call that has just succeeded fails once the channel is closed.
    EXPECT_EQ(-1, d_channel->setSocketOption(1, 6, 1));
}

TEST_F(ChannelTest, AddressesAreThoseOfTheConnection)
{
    sockaddr_in peerLocal{};
    sockaddr_in peerRemote{};
    socklen_t length = sizeof peerLocal;
    ASSERT_EQ(0, ::getsockname(d_pair.peer(), reinterpret_cast<sockaddr*>(&peerLocal), &length));
    length = sizeof peerRemote;
    ASSERT_EQ(0, ::getpeername(d_pair.peer(), reinterpret_cast<sockaddr*>(&peerRemote), &length));
    // The two ends mirror each other: the peer's local address is the channel's peer address. The
    // IP address is compared as stored in the socket structure, in network byte order, while the
    // port is converted to host order.
    EXPECT_EQ(peerLocal.sin_addr.s_addr, d_channel->peerAddress().ipAddress());
    EXPECT_EQ(ntohs(peerLocal.sin_port), d_channel->peerAddress().portNumber());
    EXPECT_EQ(peerRemote.sin_addr.s_addr, d_channel->localAddress().ipAddress());
    EXPECT_EQ(ntohs(peerRemote.sin_port), d_channel->localAddress().portNumber());
    // The handle was switched to non-blocking mode.
    EXPECT_NE(0, ::fcntl(d_handle, F_GETFL) & O_NONBLOCK);
}

// ---- The hand-over, against an independent peer ------------------------------

TEST(ChannelHandOverTest, EveryByteAfterTheNegotiationStaysForTheNextOwner)
{
    // The peer sends one negotiation message of 43 bytes (not a multiple of
    // the read buffer size) and 3000 more bytes at once, then ends its
    // side.
    const std::string script = std::string(channel_test::k_PYTHON_LISTENER) +
                               "conn, _ = listener.accept()\n"
                               "conn.settimeout(20)\n"
                               "msg = struct.pack('>BBHIH', 1, 6, 951, 43, 6) + bytes(14)\n"
                               "msg += os.urandom(43 - len(msg))\n"
                               "extra = os.urandom(3000)\n"
                               "conn.sendall(msg + extra)\n"
                               "conn.shutdown(socket.SHUT_WR)\n"
                               "print(extra.hex(), flush=True)\n"
                               "try:\n"
                               "    conn.recv(1)\n"
                               "except OSError:\n"
                               "    pass\n";
    // With exact reads all 3000 extra bytes must still be in the socket. Without them the channel
    // reads ahead: 43 is five buffers of 8 and three bytes more, so a read that fills its buffer
    // goes past the end of the message.
    const struct {
        int d_exactReadMode;
        bool d_allExtraBytes;
    } k_CASES[] = {{1, true}, {0, false}};
    for (const auto& c : k_CASES) {
        RunningEventManager manager;
        ASSERT_TRUE(manager.ok());
        qvlink::foundation::PooledBufferChainFactory chains(k_CHAIN_BUFFER_SIZE);
        qvlink::foundation::PooledBlobBufferFactory blobs(k_BLOB_BUFFER_SIZE);
        ChannelFactory factory(k_WRITE_QUEUE_LIMIT, manager.get(), &chains, &blobs);

        PythonPeer peer(script);
        ASSERT_NE(0, peer.port());
        int handle = -1;
        ASSERT_EQ(0, qvlink::foundation::SocketImpUtil::open(&handle, qvlink::foundation::SocketImpUtil::e_STREAM,
                                                     0));
        ASSERT_EQ(0, qvlink::foundation::SocketImpUtil::connect(
                         handle, qvlink::foundation::IPv4Address("127.0.0.1", peer.port())));
        // The peer prints this line after sending everything, so the message and the extra bytes
        // are already on their way as one stream before the channel exists. Any reading ahead then
        // has bytes to find.
        const std::string extra = testing_support::bytesFromHex(peer.readLine());
        ASSERT_EQ(3000u, extra.size());

        Channel* channel = factory.allocate(handle);
        channel->setExactReadMode(c.d_exactReadMode);
        testing_support::Latch done;
        int consumedTotal = 0;
        // Asks for the minimum length first and lets the message parser say how much more is
        // needed. The callback uses locals by reference, so the test waits for the latch and
        // drains the manager before they go out of scope.
        ASSERT_EQ(0, channel->read(qvlink::api::NegotiationMessage::k_MIN_LENGTH,
                                   [&](int status, int* consumed, int* needed,
                                       const qvlink::foundation::DataMsg& data) {
                                       qvlink::api::NegotiationMessage message;
                                       // A closed or cancelled read also releases the waiting
                                       // test, which then fails on the consumed count of 0 and
                                       // does not hang.
                                       if (status != k_DATA) {
                                           done.set();
                                           return;
                                       }
                                       // An incomplete message stores the number of bytes it needs
                                       // in the output value. Returning with nothing consumed
                                       // keeps the bytes buffered for the next call.
                                       if (!message.load(data, needed)) {
                                           return;
                                       }
                                       *consumed = message.packetLength();
                                       consumedTotal = *consumed;
                                       *needed = 0;
                                       // The socket is given up inside the callback that completes
                                       // the message, so no later read request can take bytes from
                                       // it. The latch is set only afterwards.
                                       channel->detachSocket();
                                       done.set();
                                   }));
        ASSERT_TRUE(done.wait());
        factory.deallocate(channel);
        ASSERT_TRUE(manager.drain());
        EXPECT_EQ(43, consumedTotal);
        EXPECT_EQ(0, manager.get()->numSocketEvents(handle));

        // The peer has shut down its sending side, so reading to the end finishes by itself.
        const std::string rest = channel_test::readToEnd(handle);
        if (c.d_allExtraBytes) {
            EXPECT_EQ(testing_support::toHex(extra), testing_support::toHex(rest));
        }
        else {
            // How far the channel reads ahead is not fixed, so the test only requires that some of
            // the extra bytes are missing.
            EXPECT_LT(rest.size(), extra.size());
        }
        ::close(handle);
        // The script stays in its last receive until the descriptor is closed just above; only
        // then can it exit.
        EXPECT_EQ(0, peer.finish());
    }
}

// ---- Log categories ------------------------------------------------------------

TEST(ChannelLogDeathTest, RecordsUseTheChannelCategories)
{
    runInChild([] {
        // Set up before the factory is used, so that the record of the channel's allocation is
        // captured as well.
        LogCapture log;
        RunningEventManager manager;
        ASSERT_TRUE(manager.ok());
        qvlink::foundation::PooledBufferChainFactory chains(k_CHAIN_BUFFER_SIZE);
        qvlink::foundation::PooledBlobBufferFactory blobs(k_BLOB_BUFFER_SIZE);
        ChannelFactory factory(k_WRITE_QUEUE_LIMIT, manager.get(), &chains, &blobs);
        SocketPair pair;
        ASSERT_TRUE(pair.ok());
        const int handle = pair.releaseLocal();
        const std::string h = std::to_string(handle);
        Channel* channel = factory.allocate(handle);
        channel->setExactReadMode(1);

        // Four bytes buffered and kept; then a read of 4 issued on the
        // dispatcher thread: the socket is readable again before the
        // queued service of the request runs, and nothing more is read.
        ASSERT_TRUE(channel_test::writeAll(pair.peer(), "abcd"));
        auto seen = std::make_shared<Recorder<Seen>>();
        ScriptedReader keep("keep", {{0, 0}}, seen);
        ASSERT_EQ(0, channel->read(4, keep.callback()));
        ASSERT_TRUE(seen->waitForCount(1));
        ASSERT_TRUE(manager.drain());
        ASSERT_TRUE(channel_test::writeAll(pair.peer(), "efgh"));
        // The new bytes must be visible on the socket before the next read is issued; the case
        // tested here is a socket that is already readable.
        ASSERT_TRUE(channel_test::waitFor(handle, POLLIN));
        ScriptedReader take("take", {{4, 0}}, seen);
        // Runs the call on the dispatcher thread. The event for the socket and the service of the
        // request can then only follow once this function has returned.
        ASSERT_TRUE(manager.run([&] { ASSERT_EQ(0, channel->read(4, take.callback())); }));
        ASSERT_TRUE(seen->waitForCount(2));
        ASSERT_TRUE(manager.drain());
        EXPECT_EQ((std::vector<Seen>{{"keep", k_DATA, "abcd"}, {"take", k_DATA, "abcd"}}),
                  seen->values());

        // A queued write.
        ASSERT_EQ(0, channel->write(qvlink::foundation::Blob(), INT_MAX));
        // Five bytes, to match the length in the expected writev record.
        qvlink::foundation::Blob five(&blobs);
        five.setLength(5);
        qvlink::foundation::BlobUtil::copy(&five, 0, "12345", 5);
        ASSERT_EQ(0, channel->write(five, INT_MAX));
        EXPECT_EQ("12345", channel_test::readBytes(pair.peer(), 5));
        ASSERT_TRUE(manager.drain());

        // A detach and not a close, which is why the expected processClose record ends with
        // closeSocket=0.
        channel->detachSocket();
        ASSERT_TRUE(manager.drain());
        factory.deallocate(channel);
        ASSERT_TRUE(manager.drain());

        const std::string c = "varlo.Channel";
        const std::string w = "varlo.Channel.writeCallback";
        using channel_test::k_DEBUG;
        using channel_test::k_TRACE;
        using channel_test::k_WARN;
        // Each record is looked up on its own, so neither the order nor the number of records is
        // checked by this table. The warning belongs to the second read: four bytes asked for and
        // four already buffered leave 0 to read from the socket.
        const struct {
            std::string d_category;
            int d_severity;
            std::string d_text;
        } k_EXPECTED[] = {
            {c, k_TRACE, "enqueueRead for 4 bytes, status = open"},
            {c, k_TRACE, "register socket " + h + " for READ, d_closed = 0"},
            {c, k_TRACE, "read(" + h + ") = 4, errorCode = 0"},
            {c, k_TRACE, "calling readCallback with data of length 4"},
            {c, k_TRACE, "callback returned: nConsumed = 0 nNeeded = 0"},
            {c, k_TRACE, "callback returned: nConsumed = 4 nNeeded = 0"},
            {c, k_TRACE, "de-register socket " + h + " for READ, d_closed = 0"},
            {c, k_WARN, "numBytesToRead is <=0, setting to numBytesNeeded4"},
            {c, k_TRACE, "register socket " + h + " for WRITE, d_closed = 0"},
            {w, k_DEBUG, "socket(" + h + ")->writev(5) = 5 offset = 0"},
            {w, k_TRACE, "de-register socket " + h + " for WRITE, d_closed = 0"},
            {c, k_TRACE, "processClose for handle " + h + " deregister=1 closeSocket=0"},
        };
        for (const auto& e : k_EXPECTED) {
            // The observer joins category, severity and text with a bar, so a record with the
            // right text under another category does not match.
            EXPECT_TRUE(log.observer().contains(e.d_category + "|" + std::to_string(e.d_severity) +
                                                "|" + e.d_text))
                << e.d_text;
        }
        // Exactly one socket read of 4 bytes: the second four stay unread.
        EXPECT_EQ(1u, log.observer().find(c, k_TRACE, "read(").size());
        EXPECT_EQ(1u, log.observer().find(c, k_DEBUG, "Allocated channel at 0x").size());
        EXPECT_EQ(1u, log.observer().find(c, k_TRACE, "Deallocating channel at 0x").size());
        // Registering for writes is logged under the channel's category and only the
        // de-registering under the write callback's. The search matches the start of the text, so
        // the expected "de-register socket" record does not count here.
        EXPECT_TRUE(log.observer().find(w, k_TRACE, "register socket").empty());
        // The second four bytes are still in the socket after the hand-over.
        EXPECT_EQ("efgh", channel_test::readBytes(handle, 4));
        ::close(handle);
    });
}

TEST(ChannelLogDeathTest, DeadConnectionIsReportedAtInfo)
{
    runInChild([] {
        LogCapture log;
        RunningEventManager manager;
        ASSERT_TRUE(manager.ok());
        qvlink::foundation::PooledBufferChainFactory chains(k_CHAIN_BUFFER_SIZE);
        qvlink::foundation::PooledBlobBufferFactory blobs(k_BLOB_BUFFER_SIZE);
        ChannelFactory factory(k_WRITE_QUEUE_LIMIT, manager.get(), &chains, &blobs);
        SocketPair pair;
        ASSERT_TRUE(pair.ok());
        const int handle = pair.releaseLocal();
        Channel* channel = factory.allocate(handle);
        pair.closePeer(true);
        // As in the direct write test, the end of the connection has to be visible locally before
        // the write is tried.
        ASSERT_TRUE(channel_test::waitFor(handle, POLLIN | POLLERR | POLLHUP));
        std::shared_ptr<qvlink::foundation::PooledBufferChain> chain = chains.allocate(4);
        chain->replace(0, "dead", 4);
        // The caller gets -300, while the log record below names the -3 that the socket layer
        // returned. Nothing is queued for a retry.
        EXPECT_EQ(-300, channel->write(qvlink::foundation::DataMsg(chain, 0)));
        EXPECT_TRUE(
            log.observer().contains("varlo.Channel|128|Failed to write to socket buffer, rc from "
                                    "SocketImpUtil::writev = -3. Return to caller instead of "
                                    "enqueue write."));
        // The failed write did not detach the socket, so the channel is deallocated in the usual
        // way and the event manager drained before the locals go away.
        factory.deallocate(channel);
        ASSERT_TRUE(manager.drain());
    });
}

}  // namespace
