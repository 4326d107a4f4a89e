#ifndef FOUNDATION_SOCKET_INETSTREAMSOCKET_H
#define FOUNDATION_SOCKET_INETSTREAMSOCKET_H

// The plain TCP stream socket over one native handle, and the factory that
// hands such sockets out.
//
// A socket does not own its handle: destroying it leaves the handle open.
// Closing is the factory's business (`deallocate`). A socket has no lock of
// its own; its users serialise their calls on it. The factory may be called
// from any thread.

#include "foundation/memory/allocator.h"
#include "foundation/socket/streamsocket.h"

namespace qvlink::foundation {

class InetStreamSocket : public StreamSocket {
  public:
    // A socket over `handle`; sockets accepted from it are created from
    // `allocator` (null means the default allocator).
    explicit InetStreamSocket(SocketHandle handle, Allocator* allocator = nullptr);

    // Leaves the handle open.
    ~InetStreamSocket() override;

    InetStreamSocket(const InetStreamSocket&) = delete;
    InetStreamSocket& operator=(const InetStreamSocket&) = delete;

    int accept(StreamSocket** result, IPv4Address* peer) override;
    int accept(StreamSocket** result) override;
    int bind(const IPv4Address& address) override;
    int connect(const IPv4Address& address) override;
    int listen(int backlog) override;
    int read(char* buffer, int numBytes) override;
    int readv(const SocketBuffer* buffers, int numBuffers) override;
    int write(const char* buffer, int numBytes) override;
    int writev(const ConstSocketBuffer* buffers, int numBuffers) override;
    int writev(const SocketBuffer* buffers, int numBuffers) override;
    int setBlockingMode(BlockingMode::Value mode) override;

    // SHUTDOWN_GRACEFUL shuts the sending direction down, as SHUTDOWN_SEND
    // does: the peer reads what was sent and then the end of the stream,
    // and this side can still read. Any other unknown value gives -1.
    int shutdown(ShutdownType::Value direction) override;

    int awaitConnect(const TimeInterval& deadline) override;
    int awaitAccept(const TimeInterval& deadline) override;
    int awaitIo(IoWaitKind::Value kind) override;
    int awaitIo(IoWaitKind::Value kind, const TimeInterval& deadline) override;
    int setLinger(const SocketLinger& linger) override;
    int setOption(int level, int option, int value) override;
    int getBlockingMode(BlockingMode::Value* result) const override;
    int checkConnected() const override;
    SocketHandle handle() const override;
    int localAddress(IPv4Address* result) const override;
    int peerAddress(IPv4Address* result) const override;
    int getLinger(SocketLinger* result) const override;
    int getOption(int* result, int level, int option) const override;

    Allocator* allocator() const { return d_allocator_p; }

  private:
    // A new socket over an accepted handle; the handle is closed when the
    // object cannot be made.
    StreamSocket* makeAccepted(SocketHandle handle);

    SocketHandle d_handle;
    Allocator* d_allocator_p;
};

class InetStreamSocketFactory : public StreamSocketFactory {
  public:
    // Sockets come from `allocator` (null means the default allocator).
    explicit InetStreamSocketFactory(Allocator* allocator = nullptr);

    ~InetStreamSocketFactory() override;

    InetStreamSocketFactory(const InetStreamSocketFactory&) = delete;
    InetStreamSocketFactory& operator=(const InetStreamSocketFactory&) = delete;

    // A new TCP socket, or null when none can be opened.
    StreamSocket* allocate() override;

    // Closes the handle (errors ignored) and destroys the socket.
    void deallocate(StreamSocket* socket) override;

    // A new socket over an existing handle, without any check.
    virtual StreamSocket* allocate(SocketHandle handle);

    // Destroys the socket; closes its handle only when `closeHandle`.
    virtual void deallocate(StreamSocket* socket, bool closeHandle);

    Allocator* allocator() const { return d_allocator_p; }

  private:
    Allocator* d_allocator_p;
};

}  // namespace qvlink::foundation

#endif
