#ifndef FOUNDATION_SOCKET_SOCKETIMPUTIL_H
#define FOUNDATION_SOCKET_SOCKETIMPUTIL_H

// The socket system calls of the transport, on one native handle each, with
// every failure reported as one of a few negative status codes. The native
// error of a failed call goes to the optional `errorCode` out-parameter,
// which is written only on failure; success leaves it untouched.
//
// Sends never raise SIGPIPE: a write to a connection the peer has closed
// fails with the "connection dead" status instead. A failed call always
// returns a failure status, even when the system left no error number.
//
// Stateless: every function may be called from any thread.

#include <string>

#include "foundation/socket/ipv4address.h"
#include "foundation/socket/socketbuffer.h"

namespace qvlink::foundation {

// A native socket handle; k_INVALID_SOCKET marks no socket.
using SocketHandle = int;
inline constexpr SocketHandle k_INVALID_SOCKET = -1;

// Status codes of every socket operation that can fail; operations that
// transfer data return the byte count on success instead of 0.
struct SocketStatus {
    enum Value {
        e_SUCCESS = 0,
        e_ERROR_EOF = -1,            // peer closed, nothing found, no native error
        e_ERROR_UNCLASSIFIED = -2,   // any other native error
        e_ERROR_CONNDEAD = -3,       // connection dead or peer unreachable
        e_ERROR_WOULDBLOCK = -4,     // would block, or still in progress
        e_ERROR_INVALID = -5,        // invalid use or resources exhausted
        e_ERROR_INTERRUPTED = -6,
        e_ERROR_TIMEDOUT = -7
    };
};

struct SocketImpUtil {
    // Socket types of `open` and `socketPair`.
    enum SocketType { e_STREAM = 1, e_DATAGRAM = 2 };

    // Native shutdown directions.
    enum Direction { e_SHUTDOWN_RECEIVE = 0, e_SHUTDOWN_SEND = 1, e_SHUTDOWN_BOTH = 2 };

    // Prepares the process for sockets: 0 (nothing is needed here).
    static int startup(int* errorCode = nullptr);

    // Undoes `startup`: 0.
    static int cleanup(int* errorCode = nullptr);

    // An IPv4 socket of `type` and `protocol` in `*result`: 0, or a status
    // with `*result` set to k_INVALID_SOCKET.
    static int open(SocketHandle* result, int type, int protocol, int* errorCode = nullptr);

    static int bind(SocketHandle handle, const IPv4Address& address, int* errorCode = nullptr);

    // -4 while a non-blocking connect is in progress.
    static int connect(SocketHandle handle, const IPv4Address& address,
                       int* errorCode = nullptr);

    static int listen(SocketHandle handle, int backlog, int* errorCode = nullptr);

    // The accepted handle in `*result` (the peer's address is dropped): 0,
    // or a status with `*result` set to k_INVALID_SOCKET.
    static int accept(SocketHandle* result, SocketHandle listening, int* errorCode = nullptr);

    static int getLocalAddress(IPv4Address* result, SocketHandle handle,
                               int* errorCode = nullptr);
    static int getPeerAddress(IPv4Address* result, SocketHandle handle,
                              int* errorCode = nullptr);

    // The number of bytes received, 0 when the peer closed the connection,
    // or a status.
    static int read(char* buffer, SocketHandle handle, int numBytes, int* errorCode = nullptr);

    // The same over several buffers.
    static int readv(const SocketBuffer* buffers, SocketHandle handle, int numBuffers,
                     int* errorCode = nullptr);

    // The number of bytes sent, or a status.
    static int write(SocketHandle handle, const char* buffer, int numBytes,
                     int* errorCode = nullptr);

    // The number of bytes sent (0 when nothing was sent without an error),
    // or a status.
    static int writev(SocketHandle handle, const ConstSocketBuffer* buffers, int numBuffers,
                      int* errorCode = nullptr);
    static int writev(SocketHandle handle, const SocketBuffer* buffers, int numBuffers,
                      int* errorCode = nullptr);

    // `how` is a native direction (Direction).
    static int shutDown(SocketHandle handle, int how, int* errorCode = nullptr);

    static int close(SocketHandle handle, int* errorCode = nullptr);

    // `mode` 0 makes the socket blocking, any other value non-blocking.
    // 0, or -1 (not mapped) with the native error stored.
    static int setBlockingMode(SocketHandle handle, int mode, int* errorCode = nullptr);

    // Two connected sockets of `type`: for e_STREAM the connecting end and
    // the accepted end over 127.0.0.1, in that order; for e_DATAGRAM two
    // sockets on 127.0.0.1 connected to each other. 0, or a status after
    // closing whatever was opened; -1 without opening anything for any
    // other type, and -1 when the stream ends' addresses do not match.
    static int socketPair(SocketHandle result[2], int type, int protocol,
                          int* errorCode = nullptr);

    // The host's name in `*result`: 0, or -1 with `*result` unchanged.
    static int getHostName(std::string* result);

    // The native error of the last failed call on this thread (errno).
    static int lastError();

    // The status of a native error:
    //   0 -> 0; EINTR -> -6; EWOULDBLOCK/EAGAIN, EINPROGRESS -> -4;
    //   ENETDOWN, ENETUNREACH, ENETRESET, ECONNABORTED, ECONNRESET,
    //   ENOTCONN, ETIMEDOUT, ECONNREFUSED, EHOSTDOWN, EHOSTUNREACH,
    //   EPIPE -> -3;
    //   EACCES, EMFILE, ENOTSOCK, EMSGSIZE, EADDRINUSE, EADDRNOTAVAIL,
    //   EISCONN, ELOOP, ESTALE -> -5;
    //   anything else -> -2.
    static int mapErrorCode(int nativeError);
};

}  // namespace qvlink::foundation

#endif
