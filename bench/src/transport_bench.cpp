// Sending through a connected platform transport beside writing the same
// framed bytes straight to a connected socket, in one run.
//
// Both roads write to a loopback peer of this process that reads and counts
// every byte; an iteration sends a batch of messages and waits until the
// peer has read all of them, so the figures count delivered bytes. The
// transport road runs the whole client path: the size check, the session's
// framing over the shared payload, the pool channel's write queue and its
// dispatcher thread; the socket road only the blocking writes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/socket/inetstreamsocket.h"
#include "foundation/socket/managedstreamsocket.h"
#include "groups/api/wire/apipreestablishedsessionfactory.h"
#include "groups/api/wire/messageprolog.h"
#include "src/events/eventdispatcherimpl.h"
#include "src/platform/apiinterfaceimpl.h"
#include "src/platform/platformtransportmanager.h"
#include "src/platform/platformtransporttcp.h"
#include "src/platform/sessionpool.h"

namespace qvlink::transportBench {
namespace {

// The wait for the peer comes once per batch, which spreads its cost over 64 messages. A batch
// carries 65,536 payload bytes at the 1,024 size and 4,194,304 at the 65,536 size.
constexpr int k_MESSAGES_PER_ITERATION = 64;
constexpr auto k_PATIENCE = std::chrono::seconds(30);

// A loopback peer that accepts one connection and reads everything.
class Drain {
  public:
    // The address leaves the port at zero, so the system picks a free one and getsockname reads it
    // back. Listening starts before the thread does, so a client may connect as soon as the
    // constructor returns, even if accept has not been reached yet.
    Drain()
    {
        d_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(d_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(d_listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(d_listener, reinterpret_cast<sockaddr*>(&address), &length);
        d_port = ntohs(address.sin_port);
        d_thread = std::thread([this] { run(); });
    }

    // The shutdown is there to wake a thread still waiting in accept. A thread already reading
    // leaves its loop when the client's end closes, so the client must close its socket before
    // this join can return.
    ~Drain()
    {
        ::shutdown(d_listener, SHUT_RDWR);
        ::close(d_listener);
        d_thread.join();
    }

    int port() const { return d_port; }

    long long received() const { return d_received.load(); }

    // Waits until `total` bytes have been read; false after the patience.
    bool waitFor(long long total)
    {
        std::unique_lock<std::mutex> lock(d_mutex);
        // The total is cumulative since the connection opened, not per batch. The condition is
        // tested before sleeping, so a total already reached returns at once.
        return d_changed.wait_for(lock, k_PATIENCE, [&] { return d_received.load() >= total; });
    }

  private:
    void run()
    {
        const int fd = ::accept(d_listener, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            // Zero means the client closed its end and a negative value an error; both end the
            // thread.
            if (n <= 0) {
                break;
            }
            d_received.fetch_add(n);
            // Taking the mutex between the count and the notification prevents a lost wakeup. A
            // waiter holds it while testing the count, so it either sees the new value or is
            // already asleep when the notification comes.
            std::lock_guard<std::mutex> guard(d_mutex);
            d_changed.notify_all();
        }
        ::close(fd);
    }

    int d_listener = -1;
    int d_port = 0;
    std::atomic<long long> d_received{0};
    std::mutex d_mutex;
    std::condition_variable d_changed;
    std::thread d_thread;
};

// Returns a connected descriptor that the caller must close or hand on, or -1 with nothing left
// open.
int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Turns off the delay that gathers small writes. Both benchmarks connect through here, so the
    // option is the same for both.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A session pool whose connect takes over a socket this process connected
// itself, as a negotiated one.
class ImportingPool : public SessionPool {
  public:
    // The channel pool runs from construction to destruction. That is why start() and stop() below
    // just report success: calling them neither starts nor stops it.
    ImportingPool()
    : d_pool(PlatformTransportTcpManager::channelPoolConfiguration(), [](int, int, void*) {})
    , d_sessions(std::make_shared<foundation::PooledBufferChainFactory>(1000),
                 std::make_shared<foundation::PooledBlobBufferFactory>(4096), nullptr,
                 KeepAliveSettings(), 1)
    , d_preEstablished(&d_sessions)
    {
        d_pool.start();
    }

    ~ImportingPool() override { d_pool.stop(); }

    int start() override { return 0; }
    int stop() override { return 0; }
    // Connects synchronously and uses just the port of the address, since the host is the loopback
    // one. The unnamed arguments, among them the caller's session factory and the socket options,
    // have no effect. The result is -1 when the connection fails, otherwise that of the import.
    int connect(int* handle, const SessionStateCallback& callback,
                const foundation::IPv4Address& address, int, const foundation::TimeInterval&,
                foundation::TransportSessionFactory*, void* userData,
                const foundation::SocketOptions*, const foundation::IPv4Address*) override
    {
        const int fd = connectTo(address.portNumber());
        if (fd < 0) {
            return -1;
        }
        foundation::ManagedStreamSocket socket =
            foundation::makeManagedStreamSocket(d_socketFactory.allocate(fd), &d_socketFactory);
        foundation::IPv4Address peer;
        foundation::IPv4Address local;
        socket->peerAddress(&peer);
        socket->localAddress(&local);
        // The session info is filed under both ends' addresses before the import, which receives
        // this same factory for setting up the session.
        d_preEstablished.registerSessionInfo(peer, local, api::SessionInfo());
        return d_pool.import(handle, callback, &socket, &d_preEstablished, userData);
    }
    // Sockets enter this pool through connect(), so a direct import is refused.
    int import(int*, const SessionStateCallback&, foundation::ManagedStreamSocket*,
               foundation::TransportSessionFactory*, void*) override
    {
        return -1;
    }
    int closeHandle(int handle) override { return d_pool.closeHandle(handle); }

    ApiInterfaceImplFactory& sessions() { return d_sessions; }

  private:
    // Declared first and so destroyed last, because the managed sockets made in connect() are
    // given its address.
    foundation::InetStreamSocketFactory d_socketFactory;
    SessionPoolImpl d_pool;
    ApiInterfaceImplFactory d_sessions;
    api::ApiPreEstablishedSessionFactory d_preEstablished;
};

api::MessageProlog prologFor(int length)
{
    api::MessageProlog prolog;
    prolog.setMessageType(1000);
    prolog.setPayloadNumBytes(static_cast<std::uint32_t>(length));
    return prolog;
}

// Fills each data buffer over its whole size, not just up to the data length. With 65,536-byte
// buffers a 1,024-byte payload takes one buffer, of which 1,024 bytes count as data.
foundation::Blob payloadOf(foundation::BlobBufferFactory* factory, int length)
{
    foundation::Blob blob(factory);
    blob.setLength(length);
    for (int i = 0; i < blob.numDataBuffers(); ++i) {
        const foundation::BlobBuffer& buffer = blob.buffer(i);
        std::memset(buffer.data(), 'q', static_cast<std::size_t>(buffer.size()));
    }
    return blob;
}

void BM_TransportSend(benchmark::State& state)
{
    const int length = static_cast<int>(state.range(0));
    // Declared before the pool and so destroyed after it, because the drain's destructor joins a
    // thread that reads until the other end closes.
    Drain drain;
    ImportingPool pool;
    EventDispatcherImpl dispatcher(nullptr, 1);
    dispatcher.start();
    const int queue = dispatcher.createQueue();
    // The factory is a member of the pool, so this pointer has a deleter that does nothing. The
    // pool has to outlive whatever keeps a copy.
    auto factory = std::shared_ptr<ApiInterfaceImplFactory>(&pool.sessions(),
                                                            [](ApiInterfaceImplFactory*) {});
    auto transport = std::make_shared<PlatformTransportTcp>(
        "127.0.0.1", drain.port(), &pool, &dispatcher, factory, 11, "", 0,
        [queue] { return queue; }, 1, 0);
    transport->setSelf(transport);
    std::promise<int> up;
    std::future<int> upResult = up.get_future();
    std::atomic<bool> reported{false};
    transport->start(
        [&](PlatformTransport::EventType event, int) {
            // A promise accepts one value and throws on a second. The exchange lets the first
            // event through and drops later ones, such as a disconnect after the connect.
            if (!reported.exchange(true)) {
                up.set_value(event);
            }
        },
        [](const api::MessageProlog&, const foundation::Blob&) {}, foundation::TimeInterval(5, 0));
    // The order matters: get() would block without limit if it were called before the result is
    // ready.
    if (upResult.wait_for(k_PATIENCE) != std::future_status::ready ||
        upResult.get() != PlatformTransport::CONNECTED) {
        state.SkipWithError("the transport did not connect");
        return;
    }
    foundation::PooledBlobBufferFactory blobs(65536);
    const foundation::Blob payload = payloadOf(&blobs, length);
    const api::MessageProlog prolog = prologFor(length);
    long long expected = 24;  // the session's greeting
    for (auto _ : state) {
        for (int i = 0; i < k_MESSAGES_PER_ITERATION; ++i) {
            if (transport->sendMessage(prolog, payload) != PlatformTransport::SUCCESS) {
                state.SkipWithError("send failed");
                return;
            }
        }
        // The target is a running total because the drain's count is one too. After two batches it
        // stands at 24 plus 128 packets.
        expected += static_cast<long long>(prolog.packetNumBytes()) * k_MESSAGES_PER_ITERATION;
        if (!drain.waitFor(expected)) {
            state.SkipWithError("the peer did not get every byte");
            return;
        }
    }
    // Counts payload bytes without the prologs, as the socket benchmark does, so the two rates can
    // be compared directly.
    state.SetBytesProcessed(state.iterations() * k_MESSAGES_PER_ITERATION * length);
    transport->stop();
    transport->flush();
}

void BM_SocketSend(benchmark::State& state)
{
    const int length = static_cast<int>(state.range(0));
    Drain drain;
    const int fd = connectTo(drain.port());
    if (fd < 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    const api::MessageProlog prolog = prologFor(length);
    std::string framed(reinterpret_cast<const char*>(prolog.data()),
                       static_cast<std::size_t>(prolog.numBytes()));
    // Fills the frame with payload bytes up to the full packet size. It is built once, outside the
    // loop, so the timed part is the writing and the wait.
    framed.append(static_cast<std::size_t>(prolog.packetNumBytes()) - framed.size(), 'q');
    long long expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < k_MESSAGES_PER_ITERATION; ++i) {
            // A send may accept part of the frame, so the loop goes on from the first unsent byte
            // until the whole frame is written.
            std::size_t sent = 0;
            while (sent < framed.size()) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error return instead
                // of a signal that would end the process.
                const ssize_t n =
                    ::send(fd, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    state.SkipWithError("send failed");
                    ::close(fd);
                    return;
                }
                sent += static_cast<std::size_t>(n);
            }
        }
        expected += static_cast<long long>(framed.size()) * k_MESSAGES_PER_ITERATION;
        if (!drain.waitFor(expected)) {
            state.SkipWithError("the peer did not get every byte");
            // Leaves the loop instead of returning, so the descriptor is still closed below.
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * k_MESSAGES_PER_ITERATION * length);
    ::close(fd);
}

// Wall time is used because much of the work happens on other threads, whose processor time the
// benchmark thread's own clock would miss.
BENCHMARK(BM_TransportSend)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_SocketSend)->Arg(1024)->Arg(65536)->UseRealTime();

}  // namespace
}  // namespace qvlink::transportBench
