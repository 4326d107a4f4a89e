// The zlib socket against Python's zlib over loopback TCP: the bytes it
// writes, the streams it reads, the owed-byte rule, shutdowns, waits,
// blocking behaviour and counters.

#include "groups/api/connectors/zlibstreamsocket.h"

#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/socket/inetstreamsocket.h"
#include "foundation/time/timeinterval.h"
#include "testing/logcapture.h"
#include "tests/groups/api/connectors/compressiontestutil.h"

namespace {

using qvlink::api::CompressedStreamSocketCounters;
using qvlink::api::ZlibStreamSocket;
using compression_test::ControlledSocket;
using compression_test::LoopbackPair;
using compression_test::plainSocket;
using compression_test::pythonDeflate;
using compression_test::pythonInflate;
using compression_test::randomBytes;
using compression_test::textBytes;
using qvlink::foundation::BlockingMode;
using qvlink::foundation::IoWaitKind;
using qvlink::foundation::ManagedStreamSocket;
using qvlink::foundation::ShutdownType;
using testing::HasSubstr;
using testing_support::LogCapture;

const std::string k_SYNC_MARKER("\x00\x00\xff\xff", 4);

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::uint64_t counter(const ZlibStreamSocket& socket, CompressedStreamSocketCounters::Index index)
{
    return socket.statistics()[index].load();
}

// A zlib socket over the local end of a loopback pair.
struct ZlibFixture {
    explicit ZlibFixture(int bufferSize = 0, BlockingMode::Value mode = BlockingMode::NONBLOCKING,
                         int level = -1)
    : d_pair(bufferSize)
    {
        ManagedStreamSocket plain = plainSocket(d_pair.local(), &d_factory);
        d_socket = std::make_unique<ZlibStreamSocket>(&plain, mode, level);
    }

    // Reads until `size` bytes arrived or the socket reports something
    // other than data; at most `attempts` reads.
    std::string readAvailable(int chunk = 4096, int attempts = 100000)
    {
        std::string result;
        std::vector<char> buffer(std::size_t(chunk) + 1);
        for (int i = 0; i < attempts; ++i) {
            const int rc = d_socket->read(buffer.data(), chunk);
            if (rc <= 0) {
                d_lastRead = rc;
                break;
            }
            result.append(buffer.data(), std::size_t(rc));
        }
        return result;
    }

    qvlink::foundation::InetStreamSocketFactory d_factory;
    LoopbackPair d_pair;
    std::unique_ptr<ZlibStreamSocket> d_socket;
    int d_lastRead = 0;
};

// --- Writing --------------------------------------------------------------

TEST(ZlibStreamSocketWrite, EachWriteIsASyncFlushedPieceOfOneUnfinishedZlibStream)
{
    ZlibFixture fixture;
    const std::vector<std::string> writes = {
        "hello",
        std::string(1, '\0'),
        textBytes(100),
        randomBytes(5000, 1),
        textBytes(70000),
        randomBytes(40000, 2),
    };

    std::string wire;
    std::string logical;
    for (const std::string& data : writes) {
        ASSERT_EQ(int(data.size()), fixture.d_socket->write(data.data(), int(data.size())));
        logical += data;
        // The whole write has reached the peer: nothing waits.
        EXPECT_EQ(0, fixture.d_socket->pendingCompressedBytes());
        std::string received;
        for (int i = 0; i < 1000 && !endsWith(received, k_SYNC_MARKER); ++i) {
            if (fixture.d_pair.peerDrain(&received) == 0) {
                compression_test::waitFor(fixture.d_pair.peer(), POLLIN, 1000);
            }
        }
        EXPECT_TRUE(endsWith(received, k_SYNC_MARKER))
            << "write of " << data.size() << " bytes ends in "
            << testing_support::toHex(received.substr(received.size() - 4));
        wire += received;
    }

    // zlib header at the default level: 78 9C.
    ASSERT_GE(wire.size(), 2u);
    EXPECT_EQ("789c", testing_support::toHex(wire.substr(0, 2)));

    const compression_test::Inflated inflated = pythonInflate(wire);
    ASSERT_TRUE(inflated.d_ok);
    EXPECT_TRUE(inflated.d_data == logical) << inflated.d_data.size() << " vs " << logical.size();
    EXPECT_FALSE(inflated.d_eof);  // no trailer: the stream is never finished
    EXPECT_EQ(0u, inflated.d_unconsumed);
}

TEST(ZlibStreamSocketWrite, TheLevelChoosesTheHeader)
{
    // RFC 1950 FLEVEL: level 1 gives 78 01, levels 2 to 5 78 5E, 6 78 9C,
    // 7 to 9 78 DA.
    const struct {
        int d_level;
        const char* d_header;
    } k_CASES[] = {{1, "7801"}, {5, "785e"}, {6, "789c"}, {9, "78da"}, {-1, "789c"}};
    for (const auto& c : k_CASES) {
        ZlibFixture fixture(0, BlockingMode::NONBLOCKING, c.d_level);
        ASSERT_EQ(3, fixture.d_socket->write("abc", 3));
        std::string received;
        ASSERT_TRUE(compression_test::waitFor(fixture.d_pair.peer(), POLLIN));
        fixture.d_pair.peerDrain(&received);
        EXPECT_EQ(c.d_header, testing_support::toHex(received.substr(0, 2))) << c.d_level;
        EXPECT_EQ("abc", pythonInflate(received).d_data);
    }
}

TEST(ZlibStreamSocketWrite, WritevCompressesEveryBufferAndFlushesAfterTheLast)
{
    ZlibFixture fixture;
    // More buffers than fit in the local descriptor array, some empty.
    std::vector<std::string> pieces;
    std::vector<qvlink::foundation::ConstSocketBuffer> buffers;
    std::string logical;
    for (int i = 0; i < 70; ++i) {
        pieces.push_back(i % 9 == 0 ? std::string() : textBytes(std::size_t(i * 37)));
    }
    for (const std::string& piece : pieces) {
        buffers.emplace_back(piece.data(), int(piece.size()));
        logical += piece;
    }
    ASSERT_EQ(int(logical.size()), fixture.d_socket->writev(buffers.data(), int(buffers.size())));

    std::vector<qvlink::foundation::SocketBuffer> mutableBuffers;
    std::string second = "second";
    mutableBuffers.emplace_back(second.data(), 3);
    mutableBuffers.emplace_back(second.data() + 3, 3);
    ASSERT_EQ(6, fixture.d_socket->writev(mutableBuffers.data(), 2));
    logical += second;

    ASSERT_EQ(0, fixture.d_socket->shutdown(ShutdownType::SHUTDOWN_SEND));
    std::string wire;
    ASSERT_TRUE(fixture.d_pair.peerReadToEnd(&wire));
    EXPECT_TRUE(endsWith(wire, k_SYNC_MARKER));
    EXPECT_EQ(logical, pythonInflate(wire).d_data);
}

// A peer that stops reading: the first write whose compressed bytes cannot
// all be handed on reports one byte less and owes it; writing that byte
// again reports 1 once what waits could be flushed, and the byte reaches
// the peer exactly once.
TEST(ZlibStreamSocketWrite, OwedByteAgainstAPeerThatStopsReading)
{
    ZlibFixture fixture(4096);
    std::string logical;
    std::string chunk;
    int rc = 100;
    int writes = 0;
    for (std::uint32_t seed = 1; rc == 100 && writes < 1000000; ++seed, ++writes) {
        chunk = randomBytes(100, seed);
        rc = fixture.d_socket->write(chunk.data(), 100);
        if (rc == 100) {
            logical += chunk;
        }
    }
    ASSERT_EQ(99, rc) << "after " << writes << " writes";
    EXPECT_TRUE(fixture.d_socket->owesByte());
    EXPECT_GT(fixture.d_socket->pendingCompressedBytes(), 0);
    logical += chunk.substr(0, 99);

    // While the peer still does not read, the byte cannot be taken (unless
    // the kernel found room in the meantime).
    std::string wire;
    int last = fixture.d_socket->write(chunk.data() + 99, 1);
    if (last == -4) {
        EXPECT_TRUE(fixture.d_socket->owesByte());
    }

    // The peer reads again; the byte is then accepted without being
    // compressed again.
    for (int i = 0; i < 1000 && last == -4; ++i) {
        fixture.d_pair.peerDrain(&wire);
        last = fixture.d_socket->write(chunk.data() + 99, 1);
        if (last == -4) {
            compression_test::waitFor(fixture.d_pair.peer(), POLLIN, 100);
        }
    }
    ASSERT_EQ(1, last);
    EXPECT_FALSE(fixture.d_socket->owesByte());
    EXPECT_EQ(0, fixture.d_socket->pendingCompressedBytes());
    logical += chunk.substr(99);

    // One more write after the owed byte was settled.
    ASSERT_EQ(6, fixture.d_socket->write("finish", 6));
    logical += "finish";

    ASSERT_EQ(0, fixture.d_socket->shutdown(ShutdownType::SHUTDOWN_SEND));
    ASSERT_TRUE(fixture.d_pair.peerReadToEnd(&wire));
    const compression_test::Inflated inflated = pythonInflate(wire);
    ASSERT_TRUE(inflated.d_ok);
    EXPECT_EQ(logical.size(), inflated.d_data.size());
    EXPECT_TRUE(inflated.d_data == logical);
    EXPECT_EQ(std::uint64_t(logical.size()),
              counter(*fixture.d_socket, CompressedStreamSocketCounters::BYTES_ACCEPTED));
}

// The same rule with a wrapped socket that takes a chosen number of bytes:
// the owed byte is skipped even when the caller's next write carries more
// data after it.
TEST(ZlibStreamSocketWrite, OwedByteIsSkippedAtTheStartOfALongerWrite)
{
    LoopbackPair pair;
    auto* controlled = new ControlledSocket(pair.local());
    ManagedStreamSocket managed(controlled, [](qvlink::foundation::StreamSocket* s) { delete s; });
    ZlibStreamSocket socket(&managed, BlockingMode::NONBLOCKING, -1);

    const std::string first = textBytes(300);
    controlled->d_writeBudget = 10;  // takes 10 compressed bytes, then would block
    ASSERT_EQ(299, socket.write(first.data(), 300));
    EXPECT_TRUE(socket.owesByte());

    const std::string second = first.substr(299) + "and more";
    controlled->d_writeBudget = -1;
    ASSERT_EQ(int(second.size()), socket.write(second.data(), int(second.size())));
    EXPECT_FALSE(socket.owesByte());

    ASSERT_EQ(0, socket.shutdown(ShutdownType::SHUTDOWN_SEND));
    std::string wire;
    ASSERT_TRUE(pair.peerReadToEnd(&wire));
    EXPECT_EQ(first + "and more", pythonInflate(wire).d_data);
}

// A write whose input zlib took in whole but whose output did not fit: the
// caller repeats only the owed byte, and that write still moves out and
// hands on everything zlib held, ending with the sync marker.
TEST(ZlibStreamSocketWrite, RepeatingOnlyTheOwedByteFlushesWhatZlibStillHolds)
{
    LoopbackPair pair;
    auto* controlled = new ControlledSocket(pair.local());
    ManagedStreamSocket managed(controlled, [](qvlink::foundation::StreamSocket* s) { delete s; });
    ZlibStreamSocket socket(&managed, BlockingMode::NONBLOCKING, -1);

    // Incompressible: more output than the 16,384-byte buffer holds.
    const std::string data = randomBytes(20000, 11);
    controlled->d_writeBudget = 0;
    ASSERT_EQ(19999, socket.write(data.data(), 20000));
    ASSERT_TRUE(socket.owesByte());

    controlled->d_writeBudget = -1;
    ASSERT_EQ(1, socket.write(data.data() + 19999, 1));
    EXPECT_EQ(0, socket.pendingCompressedBytes());

    std::string wire;
    for (int i = 0; i < 20 && !endsWith(wire, k_SYNC_MARKER); ++i) {
        if (pair.peerDrain(&wire) == 0) {
            compression_test::waitFor(pair.peer(), POLLIN, 100);
        }
    }
    EXPECT_TRUE(endsWith(wire, k_SYNC_MARKER));
    EXPECT_TRUE(pythonInflate(wire).d_data == data);
}

// Random write sizes against a peer that reads at random moments: every
// byte the writer saw accepted is decompressed once, in order.
TEST(ZlibStreamSocketWrite, RandomSizesDecompressToTheLogicalStream)
{
    ZlibFixture fixture(8192);
    std::mt19937 generator(20240607);
    const std::string source = textBytes(300000) + randomBytes(300000, 3);
    std::string wire;
    std::size_t position = 0;
    int partialWrites = 0;
    int wouldBlock = 0;
    for (int step = 0; step < 200000 && position < source.size(); ++step) {
        const std::size_t want =
            std::min<std::size_t>(1 + generator() % 40000, source.size() - position);
        const int rc = fixture.d_socket->write(source.data() + position, int(want));
        if (rc > 0) {
            partialWrites += std::size_t(rc) < want ? 1 : 0;
            position += std::size_t(rc);
        }
        else {
            ASSERT_EQ(-4, rc);
            ++wouldBlock;
        }
        if (generator() % 3 == 0 || rc <= 0) {
            fixture.d_pair.peerDrain(&wire);
        }
    }
    ASSERT_EQ(source.size(), position);
    ASSERT_EQ(0, fixture.d_socket->shutdown(ShutdownType::SHUTDOWN_BOTH));
    ASSERT_TRUE(fixture.d_pair.peerReadToEnd(&wire));
    EXPECT_GT(partialWrites, 0);  // the owed-byte rule was exercised

    const compression_test::Inflated inflated = pythonInflate(wire);
    ASSERT_TRUE(inflated.d_ok);
    EXPECT_EQ(source.size(), inflated.d_data.size());
    EXPECT_TRUE(inflated.d_data == source);
}

// Writes whose sync flush needs more room than the output buffer has left:
// around each size the flush runs into the end of the buffer at a
// different point, and zlib must be called again until the flush is
// complete, or the write's tail would stay inside zlib.
TEST(ZlibStreamSocketWrite, AFlushThatFillsTheOutputBufferIsCompleted)
{
    std::vector<std::string> inputs;
    std::vector<std::string> wires;
    for (int size = ZlibStreamSocket::k_BUFFER_SIZE - 80;
         size <= ZlibStreamSocket::k_BUFFER_SIZE + 40; ++size) {
        ZlibFixture fixture;
        inputs.push_back(randomBytes(std::size_t(size), std::uint32_t(size)));
        ASSERT_EQ(size, fixture.d_socket->write(inputs.back().data(), size));
        std::string wire;
        for (int i = 0; i < 20 && !endsWith(wire, k_SYNC_MARKER); ++i) {
            if (fixture.d_pair.peerDrain(&wire) == 0) {
                compression_test::waitFor(fixture.d_pair.peer(), POLLIN, 100);
            }
        }
        EXPECT_TRUE(endsWith(wire, k_SYNC_MARKER)) << "size " << size;
        wires.push_back(wire);
    }
    const std::vector<std::string> inflated = compression_test::pythonInflateEach(wires);
    ASSERT_EQ(inputs.size(), inflated.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_TRUE(inflated[i] == inputs[i]) << "size " << inputs[i].size();
    }
}

// --- Reading --------------------------------------------------------------

// A stream from an independent deflater, delivered at arbitrary
// boundaries, is read back exactly, message by message.
TEST(ZlibStreamSocketRead, DeliversExactlyWhatAnIndependentDeflaterWrote)
{
    const std::vector<std::string> messages = {
        "a",
        textBytes(100),
        randomBytes(16384, 4),
        randomBytes(16385, 5),
        randomBytes(70000, 6),
        textBytes(200000),
        std::string(3, '\0'),
    };
    const std::string wire = pythonDeflate(messages);
    std::string logical;
    for (const std::string& message : messages) {
        logical += message;
    }

    ZlibFixture fixture;
    std::mt19937 generator(7);
    std::string received;
    std::size_t sent = 0;
    std::vector<char> buffer(70000);
    for (int step = 0; step < 1000000 && received.size() < logical.size(); ++step) {
        if (sent < wire.size()) {
            const std::size_t piece =
                std::min<std::size_t>(generator() % 3 == 0 ? 1 : 1 + generator() % 9000,
                                      wire.size() - sent);
            ASSERT_TRUE(fixture.d_pair.peerWrite(wire.substr(sent, piece)));
            sent += piece;
        }
        const int want = 1 + int(generator() % 65000);
        const int rc = fixture.d_socket->read(buffer.data(), want);
        if (rc > 0) {
            ASSERT_LE(rc, want);
            received.append(buffer.data(), std::size_t(rc));
        }
        else {
            ASSERT_EQ(-4, rc) << "after " << received.size() << " bytes";
            if (sent == wire.size()) {
                // The rest is on its way.
                ASSERT_TRUE(compression_test::waitFor(fixture.d_pair.local(), POLLIN, 1000))
                    << "after " << received.size() << " bytes";
            }
        }
    }
    EXPECT_EQ(logical.size(), received.size());
    EXPECT_TRUE(received == logical);

    // Nothing more.
    EXPECT_EQ(-4, fixture.d_socket->read(buffer.data(), 100));
    EXPECT_EQ(std::uint64_t(logical.size()),
              counter(*fixture.d_socket, CompressedStreamSocketCounters::BYTES_DELIVERED));
    EXPECT_EQ(std::uint64_t(wire.size()),
              counter(*fixture.d_socket, CompressedStreamSocketCounters::BYTES_READ_FROM_SOCKET));
}

TEST(ZlibStreamSocketRead, ReadvFillsBuffersInOrder)
{
    const std::string message = textBytes(5000);
    const std::string wire = pythonDeflate({message});
    ZlibFixture fixture;
    ASSERT_TRUE(fixture.d_pair.peerWrite(wire));
    ASSERT_TRUE(compression_test::waitFor(fixture.d_pair.local(), POLLIN));

    std::vector<std::string> storage;
    std::vector<qvlink::foundation::SocketBuffer> buffers;
    for (int i = 0; i < 80; ++i) {
        storage.emplace_back(std::size_t(i % 5 == 0 ? 0 : 50), '\0');
    }
    for (std::string& s : storage) {
        buffers.emplace_back(s.data(), int(s.size()));
    }
    // 64 non-empty buffers of 50 bytes.
    ASSERT_EQ(3200, fixture.d_socket->readv(buffers.data(), int(buffers.size())));
    std::string joined;
    for (const std::string& s : storage) {
        joined += s;
    }
    EXPECT_EQ(message.substr(0, 3200), joined);
    EXPECT_EQ(message.substr(3200), fixture.readAvailable());
}

TEST(ZlibStreamSocketRead, APeerCloseEndsTheStreamAfterTheLastByte)
{
    ZlibFixture fixture;
    ASSERT_TRUE(fixture.d_pair.peerWrite(pythonDeflate({"hello"})));
    fixture.d_pair.closePeer();
    ASSERT_TRUE(compression_test::waitFor(fixture.d_pair.local(), POLLIN));
    char buffer[64];
    EXPECT_EQ(5, fixture.d_socket->read(buffer, sizeof buffer));
    EXPECT_EQ("hello", std::string(buffer, 5));
    EXPECT_EQ(-1, fixture.d_socket->read(buffer, sizeof buffer));
}

TEST(ZlibStreamSocketRead, NothingToReadWouldBlock)
{
    ZlibFixture fixture;
    char buffer[16];
    EXPECT_EQ(-4, fixture.d_socket->read(buffer, sizeof buffer));
    EXPECT_EQ(0, fixture.d_socket->read(buffer, 0));
}

TEST(ZlibStreamSocketRead, InputThatIsNotZlibFailsWithTheInflateWarning)
{
    testing_support::runInChild([] {
        LogCapture log;
        ZlibFixture fixture;
        ASSERT_TRUE(fixture.d_pair.peerWrite("GET / HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(compression_test::waitFor(fixture.d_pair.local(), POLLIN));
        char buffer[64];
        EXPECT_EQ(-2, fixture.d_socket->read(buffer, sizeof buffer));

        qvlink::foundation::IPv4Address local;
        qvlink::foundation::IPv4Address peer;
        fixture.d_socket->localAddress(&local);
        fixture.d_socket->peerAddress(&peer);
        std::ostringstream expected;
        // zlib's Z_DATA_ERROR (-3): "incorrect header check".
        expected << "inflate: error return code: -3 (local = " << local << " peer = " << peer
                 << " handle = " << fixture.d_pair.local() << ")";
        const auto records = log.observer().recordsOf("ZlibStreamSocket::decompressToBuffer");
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(expected.str(), records[0].d_message);
        EXPECT_EQ(96, records[0].d_severity);  // WARN
    });
}

// A blocking read waits for data instead of returning -4, and returns what
// it could deliver instead of waiting for its whole buffer.
TEST(ZlibStreamSocketRead, BlockingReadWaitsForDataButNotForAFullBuffer)
{
    std::vector<std::string> pieces;
    pythonDeflate({"hello", " world"}, &pieces);
    ASSERT_EQ(2u, pieces.size());

    ZlibFixture fixture;
    ASSERT_EQ(0, fixture.d_socket->setBlockingMode(BlockingMode::BLOCKING));
    BlockingMode::Value mode = BlockingMode::NONBLOCKING;
    ASSERT_EQ(0, fixture.d_socket->getBlockingMode(&mode));
    EXPECT_EQ(BlockingMode::BLOCKING, mode);
    // The wrapped socket stays non-blocking.
    EXPECT_TRUE(compression_test::isNonBlocking(fixture.d_pair.local()));

    std::mutex mutex;
    std::condition_variable condition;
    bool readReturned = false;
    bool watchdogFired = false;
    std::thread peer([&] {
        // Sends the first message; if the read has not returned within
        // the patience, sends the second one and ends the stream, so that a
        // read waiting for a full buffer comes back (with the wrong count)
        // instead of hanging.
        EXPECT_TRUE(fixture.d_pair.peerWrite(pieces[0]));
        std::unique_lock<std::mutex> lock(mutex);
        if (!condition.wait_for(lock, std::chrono::milliseconds(compression_test::k_PATIENCE_MS),
                                [&] { return readReturned; })) {
            watchdogFired = true;
            lock.unlock();
            EXPECT_TRUE(fixture.d_pair.peerWrite(pieces[1]));
            ::shutdown(fixture.d_pair.peer(), SHUT_WR);
        }
    });
    char buffer[1000];
    const int rc = fixture.d_socket->read(buffer, sizeof buffer);
    {
        std::lock_guard<std::mutex> guard(mutex);
        readReturned = true;
    }
    condition.notify_all();
    peer.join();
    EXPECT_FALSE(watchdogFired);
    ASSERT_EQ(5, rc);
    EXPECT_EQ("hello", std::string(buffer, 5));
}

TEST(ZlibStreamSocketWrite, BlockingWriteWaitsUntilEverythingIsHandedOn)
{
    ZlibFixture fixture(4096, BlockingMode::BLOCKING);
    const std::string data = randomBytes(1 << 20, 8);
    std::string wire;
    std::thread peer([&] { EXPECT_TRUE(fixture.d_pair.peerReadToEnd(&wire)); });
    const int rc = fixture.d_socket->write(data.data(), int(data.size()));
    EXPECT_EQ(0, fixture.d_socket->shutdown(ShutdownType::SHUTDOWN_SEND));
    peer.join();
    ASSERT_EQ(int(data.size()), rc);
    EXPECT_FALSE(fixture.d_socket->owesByte());
    EXPECT_TRUE(pythonInflate(wire).d_data == data);
}

// --- Shutdown, waits, modes ------------------------------------------------

TEST(ZlibStreamSocketShutdown, EachDirectionEndsItsOwnStream)
{
    const struct {
        ShutdownType::Value d_direction;
        int d_write;  // result of writing 5 bytes afterwards
        int d_read;   // result of reading 5 sent bytes afterwards
    } k_CASES[] = {
        {ShutdownType::SHUTDOWN_RECEIVE, 5, -1},
        {ShutdownType::SHUTDOWN_SEND, -3, 5},
        {ShutdownType::SHUTDOWN_BOTH, -3, -1},
        {ShutdownType::SHUTDOWN_GRACEFUL, 5, 5},
    };
    for (const auto& c : k_CASES) {
        SCOPED_TRACE(ShutdownType::toAscii(c.d_direction));
        LoopbackPair pair;
        auto* controlled = new ControlledSocket(pair.local());
        controlled->d_swallowShutdown = true;  // only the streams change
        ManagedStreamSocket managed(controlled, [](qvlink::foundation::StreamSocket* s) { delete s; });
        ZlibStreamSocket socket(&managed, BlockingMode::NONBLOCKING, -1);

        EXPECT_EQ(0, socket.shutdown(c.d_direction));
        EXPECT_EQ(std::vector<int>{c.d_direction}, controlled->d_shutdowns);

        EXPECT_EQ(c.d_write, socket.write("hello", 5));
        ASSERT_TRUE(pair.peerWrite(pythonDeflate({"world"})));
        ASSERT_TRUE(compression_test::waitFor(pair.local(), POLLIN));
        char buffer[16];
        EXPECT_EQ(c.d_read, socket.read(buffer, sizeof buffer));
    }
}

TEST(ZlibStreamSocketShutdown, ShutdownHandsOnWhatWaitsOnce)
{
    LoopbackPair pair;
    auto* controlled = new ControlledSocket(pair.local());
    ManagedStreamSocket managed(controlled, [](qvlink::foundation::StreamSocket* s) { delete s; });
    ZlibStreamSocket socket(&managed, BlockingMode::NONBLOCKING, -1);

    const std::string data = textBytes(2000);
    controlled->d_writeBudget = 0;
    ASSERT_EQ(1999, socket.write(data.data(), int(data.size())));
    EXPECT_GT(socket.pendingCompressedBytes(), 0);

    controlled->d_writeBudget = -1;
    const int writesBefore = controlled->d_writes;
    EXPECT_EQ(0, socket.shutdown(ShutdownType::SHUTDOWN_BOTH));
    EXPECT_EQ(writesBefore + 1, controlled->d_writes);
    std::string wire;
    ASSERT_TRUE(pair.peerReadToEnd(&wire));
    EXPECT_EQ(data, pythonInflate(wire).d_data);
}

TEST(ZlibStreamSocketWait, WritableAtOnceWhileNothingWaits)
{
    ZlibFixture fixture;
    // The wrapped socket itself cannot take anything.
    ASSERT_GT(fixture.d_pair.fillLocalSendBuffer(), 0u);
    const qvlink::foundation::TimeInterval past(0, 0);
    EXPECT_EQ(-7, fixture.d_socket->wrappedSocket()->awaitIo(IoWaitKind::WAIT_WRITE, past));

    EXPECT_EQ(1, fixture.d_socket->awaitIo(IoWaitKind::WAIT_WRITE));
    EXPECT_EQ(1, fixture.d_socket->awaitIo(IoWaitKind::WAIT_WRITE, past));
    // Reading still waits on the wrapped socket.
    EXPECT_EQ(-7, fixture.d_socket->awaitIo(IoWaitKind::WAIT_READ, past));
}

TEST(ZlibStreamSocketWait, WaitsForTheWrappedSocketWhileBytesWait)
{
    ZlibFixture fixture;
    const std::string data = textBytes(500);
    // The kernel may free room in the wrapped socket's buffer just after it
    // was filled (acknowledgements in flight, a peer queue collapsed), and
    // then the compressed bytes all go out; fill again until some wait.
    int accepted = 0;
    for (int attempt = 0; attempt < 50 && accepted != 499; ++attempt) {
        ASSERT_GT(fixture.d_pair.fillLocalSendBuffer(), 0u);
        accepted = fixture.d_socket->write(data.data(), 500);
        if (accepted == 499) {
            break;
        }
        ASSERT_EQ(500, accepted);
    }
    ASSERT_EQ(499, accepted);
    const qvlink::foundation::TimeInterval past(0, 0);
    EXPECT_EQ(-7, fixture.d_socket->awaitIo(IoWaitKind::WAIT_WRITE, past));
}

TEST(ZlibStreamSocketCounters, CountCallsBytesAndSocketOperations)
{
    ZlibFixture fixture;
    ASSERT_EQ(100, fixture.d_socket->write(textBytes(100).data(), 100));
    std::string wire;
    ASSERT_TRUE(compression_test::waitFor(fixture.d_pair.peer(), POLLIN));
    fixture.d_pair.peerDrain(&wire);

    const std::string incoming = pythonDeflate({"0123456789"});
    ASSERT_TRUE(fixture.d_pair.peerWrite(incoming));
    ASSERT_TRUE(compression_test::waitFor(fixture.d_pair.local(), POLLIN));
    char buffer[64];
    ASSERT_EQ(10, fixture.d_socket->read(buffer, sizeof buffer));

    using C = CompressedStreamSocketCounters;
    const ZlibStreamSocket& s = *fixture.d_socket;
    EXPECT_EQ(10u, counter(s, C::BYTES_DELIVERED));
    EXPECT_EQ(std::uint64_t(incoming.size()), counter(s, C::BYTES_READ_FROM_SOCKET));
    EXPECT_EQ(1u, counter(s, C::READ_CALLS));
    // One read with data, one that would block.
    EXPECT_EQ(2u, counter(s, C::SOCKET_READS));
    EXPECT_EQ(100u, counter(s, C::BYTES_ACCEPTED));
    EXPECT_EQ(std::uint64_t(wire.size()), counter(s, C::BYTES_WRITTEN_TO_SOCKET));
    EXPECT_EQ(1u, counter(s, C::WRITE_CALLS));
    EXPECT_EQ(1u, counter(s, C::SOCKET_WRITES));
}

TEST(ZlibStreamSocketDeathTest, AcceptIsNotSupported)
{
    ZlibFixture fixture;
    qvlink::foundation::StreamSocket* accepted = nullptr;
    EXPECT_DEATH(fixture.d_socket->accept(&accepted), "false && \"not implemented\"");
    EXPECT_DEATH(fixture.d_socket->awaitAccept(qvlink::foundation::TimeInterval(0, 0)),
                 "false && \"not implemented\"");
}

}  // namespace
