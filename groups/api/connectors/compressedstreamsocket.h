#ifndef GROUPS_API_CONNECTORS_COMPRESSEDSTREAMSOCKET_H
#define GROUPS_API_CONNECTORS_COMPRESSEDSTREAMSOCKET_H

// The stream sockets that replace a connection's socket once the session
// negotiation has settled its compression scheme. `CompressedStreamSocket`,
// the base of both wrappers, adds eight traffic counters to
// `foundation::StreamSocket` and passes to the socket it wraps every call
// that neither compressing nor counting changes; `ForwardingStreamSocket`
// is the wrapper without compression (scheme 0), which passes every call on
// and counts the reads and writes. The zlib wrapper is `ZlibStreamSocket`;
// both are made and destroyed by `CompressedStreamSocketFactory`.
//
// A wrapper owns the wrapped socket through a managed pointer; destroying
// the wrapper gives the wrapped socket back through that pointer's deleter.
//
// A compressing socket has no lock and is used by one thread at a time;
// its counters change by atomic additions so that `statistics` may be read
// from any thread.

#include <atomic>
#include <cstdint>

#include "foundation/socket/managedstreamsocket.h"
#include "foundation/socket/streamsocket.h"

namespace qvlink::api {

// Eight 64-bit traffic counters, each changed by atomic additions.
class CompressedStreamSocketCounters {
  public:
    enum Index {
        BYTES_DELIVERED = 0,          // bytes delivered to readers
        BYTES_READ_FROM_SOCKET = 1,   // bytes read from the wrapped socket
        READ_CALLS = 2,               // read calls
        SOCKET_READS = 3,             // reads of the wrapped socket
        BYTES_ACCEPTED = 4,           // bytes accepted from writers
        BYTES_WRITTEN_TO_SOCKET = 5,  // bytes written to the wrapped socket
        WRITE_CALLS = 6,              // write calls
        SOCKET_WRITES = 7,            // writes to the wrapped socket
        NUM_COUNTERS = 8
    };

    void add(Index index, std::uint64_t amount)
    {
        d_values[index].fetch_add(amount, std::memory_order_relaxed);
    }

    std::uint64_t value(Index index) const
    {
        return d_values[index].load(std::memory_order_relaxed);
    }

    // The first of the eight counters, in `Index` order.
    const std::atomic<std::uint64_t>* values() const { return d_values; }

  private:
    std::atomic<std::uint64_t> d_values[NUM_COUNTERS] = {};
};

class CompressedStreamSocket : public foundation::StreamSocket {
  public:
    using Counters = CompressedStreamSocketCounters;

    // Gives the wrapped socket back through its deleter.
    ~CompressedStreamSocket() override;

    CompressedStreamSocket(const CompressedStreamSocket&) = delete;
    CompressedStreamSocket& operator=(const CompressedStreamSocket&) = delete;

    // Passed to the wrapped socket.
    int bind(const foundation::IPv4Address& address) override;
    int connect(const foundation::IPv4Address& address) override;
    int listen(int backlog) override;
    int awaitConnect(const foundation::TimeInterval& deadline) override;
    int setLinger(const foundation::SocketLinger& linger) override;
    int setOption(int level, int option, int value) override;
    int checkConnected() const override;
    foundation::SocketHandle handle() const override;
    int localAddress(foundation::IPv4Address* result) const override;
    int peerAddress(foundation::IPv4Address* result) const override;
    int getLinger(foundation::SocketLinger* result) const override;
    int getOption(int* result, int level, int option) const override;

    // The address of the socket's eight counters, in `Counters::Index`
    // order.
    virtual const std::atomic<std::uint64_t>* statistics() const { return d_counters.values(); }

    // The wrapped socket.
    foundation::StreamSocket* wrappedSocket() const { return d_socket.get(); }

  protected:
    // Takes `*socket` over, leaving it empty.
    explicit CompressedStreamSocket(foundation::ManagedStreamSocket* socket);

    Counters& counters() { return d_counters; }

  private:
    foundation::ManagedStreamSocket d_socket;
    Counters d_counters;
};

class ForwardingStreamSocket : public CompressedStreamSocket {
  public:
    // Takes `*socket` over (leaving it empty) and sets its blocking mode to
    // `mode` (the result is ignored).
    ForwardingStreamSocket(foundation::ManagedStreamSocket* socket,
                           foundation::BlockingMode::Value mode);

    ~ForwardingStreamSocket() override;

    int accept(foundation::StreamSocket** result, foundation::IPv4Address* peer) override;
    int accept(foundation::StreamSocket** result) override;

    // Forwarded and counted.
    int read(char* buffer, int numBytes) override;
    int readv(const foundation::SocketBuffer* buffers, int numBuffers) override;
    int write(const char* buffer, int numBytes) override;
    int writev(const foundation::ConstSocketBuffer* buffers, int numBuffers) override;
    int writev(const foundation::SocketBuffer* buffers, int numBuffers) override;

    int setBlockingMode(foundation::BlockingMode::Value mode) override;
    int shutdown(foundation::ShutdownType::Value direction) override;
    int awaitAccept(const foundation::TimeInterval& deadline) override;
    int awaitIo(foundation::IoWaitKind::Value kind) override;
    int awaitIo(foundation::IoWaitKind::Value kind,
                const foundation::TimeInterval& deadline) override;
    int getBlockingMode(foundation::BlockingMode::Value* result) const override;

  private:
    // Counts one call passed on, and its result when positive: the call in
    // `calls` and `socketCalls`, the bytes in `bytes` and `socketBytes`.
    int count(int result, Counters::Index calls, Counters::Index socketCalls,
              Counters::Index bytes, Counters::Index socketBytes);
    // Counts one read call and its result.
    int countRead(int result);
    // Counts one write call and its result.
    int countWrite(int result);
};

}  // namespace qvlink::api

#endif
