#ifndef FOUNDATION_SOCKET_STREAMSOCKET_H
#define FOUNDATION_SOCKET_STREAMSOCKET_H

// The abstract stream socket through which the channel pool, connectors,
// proxies and the TLS and compression layers talk to a connection, and the
// abstract source of stream sockets. Every operation that can fail returns
// 0 (or a byte count) on success and a negative status of `SocketStatus`
// on failure.

#include <cstdint>
#include <iosfwd>

#include "foundation/socket/ipv4address.h"
#include "foundation/socket/socketbuffer.h"
#include "foundation/socket/socketimputil.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::foundation {

// The direction of a shutdown. The enumerator names are also the printed
// names of the values. Callers may pass any int (an unknown one is refused
// or printed as unknown), so the type holds every int value.
struct ShutdownType {
    enum Value : int { SHUTDOWN_RECEIVE = 0, SHUTDOWN_SEND = 1, SHUTDOWN_BOTH = 2, SHUTDOWN_GRACEFUL = 3 };

    // "SHUTDOWN_RECEIVE", "SHUTDOWN_SEND", "SHUTDOWN_BOTH",
    // "SHUTDOWN_GRACEFUL"; "(* UNKNOWN *)" for any other value.
    static const char* toAscii(int value);
};

// Writes the printed name of `value`.
std::ostream& operator<<(std::ostream& stream, ShutdownType::Value value);

// What a wait waits for, and what it reports; like ShutdownType, any int
// value may arrive and is refused.
struct IoWaitKind {
    enum Value : int { WAIT_READ = 0, WAIT_WRITE = 1, WAIT_EITHER = 2 };
};

struct BlockingMode {
    enum Value { BLOCKING = 0, NONBLOCKING = 1 };
};

// The system's linger record, passed to and from the system unchanged.
struct SocketLinger {
    std::int32_t d_onOff = 0;    // non-zero: linger on close
    std::int32_t d_seconds = 0;  // how long
};

class StreamSocket {
  public:
    virtual ~StreamSocket();

    // Accepts a connection: the new socket in `*result` and the peer's
    // address in `*peer`; on failure both are left untouched.
    virtual int accept(StreamSocket** result, IPv4Address* peer) = 0;
    virtual int accept(StreamSocket** result) = 0;

    virtual int bind(const IPv4Address& address) = 0;

    // -4 while a non-blocking connect is in progress.
    virtual int connect(const IPv4Address& address) = 0;

    virtual int listen(int backlog) = 0;

    // The byte count; -1 when the peer has closed the connection and
    // `numBytes` is positive.
    virtual int read(char* buffer, int numBytes) = 0;

    // The byte count; when nothing was read, -1 if any buffer has room and
    // 0 if every buffer has length 0.
    virtual int readv(const SocketBuffer* buffers, int numBuffers) = 0;

    virtual int write(const char* buffer, int numBytes) = 0;
    virtual int writev(const ConstSocketBuffer* buffers, int numBuffers) = 0;
    virtual int writev(const SocketBuffer* buffers, int numBuffers) = 0;

    // 0, or -1.
    virtual int setBlockingMode(BlockingMode::Value mode) = 0;

    virtual int shutdown(ShutdownType::Value direction) = 0;

    // Waits until a connect in progress has completed or failed, at most
    // until the absolute `deadline` (real time since 1970): 0, -7 when the
    // deadline passed, -6 when interrupted, -2 on another failure.
    virtual int awaitConnect(const TimeInterval& deadline) = 0;

    // Waits until a connection can be accepted; results as `awaitIo`.
    virtual int awaitAccept(const TimeInterval& deadline) = 0;

    // Waits for `kind` without a time limit, or until the absolute
    // `deadline`: the IoWaitKind that is ready (WAIT_EITHER only when both
    // directions are), -7 when the deadline passed, -6 when interrupted, -2
    // on another failure or for an unknown kind.
    virtual int awaitIo(IoWaitKind::Value kind) = 0;
    virtual int awaitIo(IoWaitKind::Value kind, const TimeInterval& deadline) = 0;

    // 0, or -2 on any failure.
    virtual int setLinger(const SocketLinger& linger) = 0;
    virtual int setOption(int level, int option, int value) = 0;

    // -1 when the platform cannot tell (the result is untouched).
    virtual int getBlockingMode(BlockingMode::Value* result) const = 0;

    // 0 when the socket has a peer, else -3.
    virtual int checkConnected() const = 0;

    virtual SocketHandle handle() const = 0;

    virtual int localAddress(IPv4Address* result) const = 0;
    virtual int peerAddress(IPv4Address* result) const = 0;

    // 0, or -2 on any failure.
    virtual int getLinger(SocketLinger* result) const = 0;
    virtual int getOption(int* result, int level, int option) const = 0;
};

class StreamSocketFactory {
  public:
    virtual ~StreamSocketFactory();

    // A new socket, or null.
    virtual StreamSocket* allocate() = 0;

    // Closes the socket's handle and destroys the socket.
    virtual void deallocate(StreamSocket* socket) = 0;
};

}  // namespace qvlink::foundation

#endif
