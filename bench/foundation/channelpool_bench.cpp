// Loopback figures of the channel pool: read throughput of one imported
// channel, write throughput through its write queue, and the round trip of
// a small message echoed by the pool.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/socket/channelevents.h"
#include "foundation/socket/channelpool.h"
#include "foundation/socket/channelpoolconfiguration.h"
#include "foundation/socket/inetstreamsocket.h"
#include "foundation/socket/managedstreamsocket.h"

namespace qvlink::channelpoolBench {

namespace {

using namespace qvlink::foundation;

// A pool with one channel imported from a socket pair; the benchmark owns
// the other end.
class EchoFixture {
  public:
    // With `echo`, every delivery is written back whole; otherwise it is
    // counted and consumed.
    explicit EchoFixture(bool echo)
    : d_bufferFactory(16384)
    , d_echo(echo)
    {
        // fds[0] goes to the pool and fds[1] stays with the fixture as the peer end.
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        d_peer = fds[1];
        ChannelPoolConfiguration configuration;
        d_pool = std::make_unique<ChannelPool>(
            [this](int channelId, int, int event, void*) {
                // Other events are ignored. The id is stored under the mutex because the
                // constructor waits for it on another thread.
                if (event == ChannelEvents::CHANNEL_OPENED) {
                    std::lock_guard<std::mutex> guard(d_mutex);
                    d_channelId = channelId;
                    d_opened.notify_all();
                }
            },
            [this](int* numConsumed, int* numNeeded, const DataMsg& msg, void*) {
                *numConsumed = msg.length();
                *numNeeded = 1;
                if (d_echo) {
                    // INT_MAX as the queue mark means that the amount already queued does not hold
                    // back an echo.
                    d_pool->write(msg.channelId(), msg, INT_MAX);
                }
                // The release pairs with the acquire in bytesRead(), which the benchmark thread
                // polls. The count rises after the echo has been handed to write().
                d_bytesRead.fetch_add(msg.length(), std::memory_order_release);
            },
            [](int, int, int) {}, configuration);
        // The pool is started before the import, and d_pool is already assigned by then, so the
        // data callback can use it for echoing.
        if (d_pool->start() != 0) {
            throw std::runtime_error("pool start failed");
        }
        // From here fds[0] belongs to the socket object; the destructor closes just the peer
        // descriptor.
        ManagedStreamSocket socket = makeManagedStreamSocket(d_factory.allocate(fds[0]),
                                                             &d_factory);
        if (d_pool->importSocket(&socket, 1) != 0) {
            throw std::runtime_error("import failed");
        }
        // The open event may come before or after this point. The predicate covers both: an id
        // that is already nonzero ends the wait at once, and one set later is announced by
        // notify_all. Zero stands for "not open yet".
        std::unique_lock<std::mutex> lock(d_mutex);
        if (!d_opened.wait_for(lock, std::chrono::seconds(10), [this] { return d_channelId != 0; })) {
            throw std::runtime_error("channel did not open");
        }
    }

    ~EchoFixture()
    {
        // The callbacks capture this and touch the mutex, the counter and d_pool, so the pool is
        // stopped and destroyed while those members still exist.
        d_pool->stop();
        d_pool.reset();
        ::close(d_peer);
    }

    ChannelPool& pool() { return *d_pool; }
    // Read without the mutex: the constructor returns only after it has seen the id under the
    // lock.
    int channelId() const { return d_channelId; }
    int peer() const { return d_peer; }
    std::int64_t bytesRead() const { return d_bytesRead.load(std::memory_order_acquire); }
    PooledBlobBufferFactory& buffers() { return d_bufferFactory; }

  private:
    InetStreamSocketFactory d_factory;
    PooledBlobBufferFactory d_bufferFactory;
    bool d_echo;
    int d_peer = -1;
    std::mutex d_mutex;
    std::condition_variable d_opened;
    int d_channelId = 0;
    std::atomic<std::int64_t> d_bytesRead{0};
    // Declared last, so the factories above it would outlive the pool even without the explicit
    // reset.
    std::unique_ptr<ChannelPool> d_pool;
};

void writeAll(int fd, const char* data, std::size_t size)
{
    // send may accept part of the data, so the pointer and the remaining size advance by what was
    // taken. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
    // end the process.
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            throw std::runtime_error("send failed");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void readAll(int fd, char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        // Zero means that the other end closed. It counts as a failure here because the caller
        // needs the full size.
        if (n <= 0) {
            throw std::runtime_error("recv failed");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The peer writes blocks; the pool reads and consumes them.
void BM_PoolReadThroughput(benchmark::State& state)
{
    EchoFixture fixture(false);
    const std::string block(static_cast<std::size_t>(state.range(0)), 'r');
    std::int64_t sent = 0;
    for (auto _ : state) {
        // The descriptor is blocking, so a full socket buffer holds the loop back to the speed at
        // which the pool reads.
        writeAll(fixture.peer(), block.data(), block.size());
        sent += static_cast<std::int64_t>(block.size());
    }
    // Count the time until the pool has read everything.
    while (fixture.bytesRead() < sent) {
        std::this_thread::yield();
    }
    state.SetBytesProcessed(sent);
}
BENCHMARK(BM_PoolReadThroughput)->Arg(1024)->Arg(65536)->UseRealTime();

// The pool writes blobs through its write queue; a thread drains the peer.
void BM_PoolWriteThroughput(benchmark::State& state)
{
    EchoFixture fixture(false);
    const int size = static_cast<int>(state.range(0));
    Blob blob(&fixture.buffers());
    // The length is set first so that copy has bytes to overwrite. The same blob is then written
    // in each iteration, which keeps filling it out of the timing.
    blob.setLength(size);
    const std::string bytes(static_cast<std::size_t>(size), 'w');
    BlobUtil::copy(&blob, 0, bytes.data(), size);

    std::atomic<std::int64_t> expected{-1};
    std::thread drain([&] {
        std::vector<char> sink(1 << 16);
        std::int64_t received = 0;
        while (true) {
            const std::int64_t target = expected.load(std::memory_order_acquire);
            if (target >= 0 && received >= target) {
                return;
            }
            const ssize_t n = ::recv(fixture.peer(), sink.data(), sink.size(), 0);
            if (n <= 0) {
                return;
            }
            received += n;
        }
    });
    std::int64_t written = 0;
    for (auto _ : state) {
        int rc;
        // The codes -4 and -2 are retried after a yield; another nonzero code ends the benchmark.
        // The mark is 1 << 22, or 4194304 bytes, which is 64 blobs of 65536 bytes.
        while ((rc = fixture.pool().write(fixture.channelId(), blob, 1 << 22)) == -4 ||
               rc == -2) {
            std::this_thread::yield();  // queue above the mark: let it drain
        }
        if (rc != 0) {
            state.SkipWithError("write failed");
            // Leaves the loop instead of returning, because the drain thread must still be joined:
            // destroying a joinable std::thread terminates the process.
            break;
        }
        written += size;
    }
    expected.store(written, std::memory_order_release);
    drain.join();
    state.SetBytesProcessed(written);
}
BENCHMARK(BM_PoolWriteThroughput)->Arg(1024)->Arg(65536)->UseRealTime();

// A small message to the pool and its echo back: the round trip.
void BM_PoolEchoRoundTrip(benchmark::State& state)
{
    EchoFixture fixture(true);
    const std::string message(static_cast<std::size_t>(state.range(0)), 'e');
    // Sized like the message, so readAll collects the whole echo even if it arrives in pieces. One
    // message is in flight at a time, which makes an iteration one round trip.
    std::string reply(message.size(), '\0');
    for (auto _ : state) {
        writeAll(fixture.peer(), message.data(), message.size());
        readAll(fixture.peer(), &reply[0], reply.size());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolEchoRoundTrip)->Arg(64)->Arg(4096)->UseRealTime();

}  // namespace
}  // namespace qvlink::channelpoolBench
