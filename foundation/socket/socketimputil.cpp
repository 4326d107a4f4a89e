/*
 * Wraps the IPv4 socket system calls so that each outcome becomes a byte count, 0 or a negative
 * status. A typical wrapper clears `errno`, makes one call and hands a failed result to `failure`,
 * which stores the native error and maps it through `mapErrorCode`; `setBlockingMode` and
 * `getHostName` return an unmapped -1 instead. Addresses cross to and from the system's form in
 * `toNative` and `fromNative`. The two pair builders are composed from the public wrappers and own
 * the handles they open until both are stored in the result.
 */
#include "foundation/socket/socketimputil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace qvlink::foundation {

// The buffer descriptors are handed to the vectored calls as I/O vectors.
static_assert(std::is_standard_layout_v<SocketBuffer> && sizeof(SocketBuffer) == sizeof(iovec) &&
              alignof(SocketBuffer) == alignof(iovec));
static_assert(std::is_standard_layout_v<ConstSocketBuffer> &&
              sizeof(ConstSocketBuffer) == sizeof(iovec) &&
              alignof(ConstSocketBuffer) == alignof(iovec));
// The address-then-length order checked here for `iovec` is the order in which both descriptor
// classes must keep declaring their fields. Swapping those fields would still pass the size and
// alignment checks above.
static_assert(offsetof(iovec, iov_base) == 0 && offsetof(iovec, iov_len) == sizeof(void*));

namespace {

// The status of the call that just failed on this thread, with its native
// error stored. A failure that left no error number is still a failure.
int failure(int* errorCode)
{
    // Read first, because a later library call may overwrite `errno`. The wrappers zero it before
    // their system call, so 0 here means that this call set nothing, and a non-zero value is not
    // left over from an older failure.
    const int error = errno;
    if (errorCode) {
        *errorCode = error;
    }
    // Mapping 0 would yield 0, which callers take for success, so that case becomes -1.
    // ECONNRESET, by contrast, gives -3.
    return error == 0 ? int(SocketStatus::e_ERROR_EOF) : SocketImpUtil::mapErrorCode(error);
}

sockaddr_in toNative(const IPv4Address& address)
{
    sockaddr_in native;
    std::memset(&native, 0, sizeof native);
    native.sin_family = AF_INET;
    // Only the port is converted: port 80 (0x0050) is stored as the bytes 00 50 on any machine.
    // The address is copied as it stands, so `IPv4Address` has to hold it in network byte order;
    // `fromNative` relies on the same convention.
    native.sin_port = htons(static_cast<std::uint16_t>(address.portNumber()));
    native.sin_addr.s_addr = address.ipAddress();
    return native;
}

IPv4Address fromNative(const sockaddr_in& native)
{
    return IPv4Address(native.sin_addr.s_addr, ntohs(native.sin_port));
}

// The vectored receive and send over descriptors laid out as I/O vectors.
int receiveVector(const void* buffers, SocketHandle handle, int numBuffers, int* errorCode)
{
    msghdr message;
    std::memset(&message, 0, sizeof message);
    // The zeroed header asks for no peer address and no control data. The cast drops `const` only
    // to fit the field's type: the system writes to the memory the descriptors point to, not to
    // the descriptors themselves.
    message.msg_iov = static_cast<iovec*>(const_cast<void*>(buffers));
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(numBuffers);
    errno = 0;
    const ssize_t rc = ::recvmsg(handle, &message, 0);
    if (rc < 0) {
        return failure(errorCode);
    }
    // On a stream, 0 can mean that the peer has closed or that the buffers have no room; the
    // caller has to tell these apart by the lengths it passed.
    return static_cast<int>(rc);
}

int sendVector(SocketHandle handle, const void* buffers, int numBuffers, int* errorCode)
{
    msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_iov = static_cast<iovec*>(const_cast<void*>(buffers));
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(numBuffers);
    errno = 0;
    // With this flag a closed connection makes the call fail with EPIPE, which maps to -3, instead
    // of raising a signal whose default action ends the process.
    const ssize_t rc = ::sendmsg(handle, &message, MSG_NOSIGNAL);
    if (rc < 0) {
        return failure(errorCode);
    }
    return static_cast<int>(rc);
}

void closeQuietly(SocketHandle handle)
{
    // Accepting the invalid handle lets cleanup paths pass handles that were never opened. The
    // close resets `errno`, so the error being reported must already have been saved by `failure`.
    if (handle != k_INVALID_SOCKET) {
        SocketImpUtil::close(handle);
    }
}

int streamPair(SocketHandle result[2], int protocol, int* errorCode)
{
    SocketHandle acceptor = k_INVALID_SOCKET;
    int rc = SocketImpUtil::open(&acceptor, SocketImpUtil::e_STREAM, protocol, errorCode);
    if (rc != 0) {
        return rc;
    }
    IPv4Address listening("127.0.0.1", 0);
    // Port 0 lets the system pick a free port in `bind`; `getLocalAddress` then overwrites
    // `listening` with the real one, which the client needs for its connect below.
    if ((rc = SocketImpUtil::bind(acceptor, listening, errorCode)) != 0 ||
        (rc = SocketImpUtil::getLocalAddress(&listening, acceptor, errorCode)) != 0 ||
        (rc = SocketImpUtil::listen(acceptor, 1, errorCode)) != 0) {
        closeQuietly(acceptor);
        return rc;
    }
    SocketHandle client = k_INVALID_SOCKET;
    if ((rc = SocketImpUtil::open(&client, SocketImpUtil::e_STREAM, protocol, errorCode)) != 0) {
        closeQuietly(acceptor);
        return rc;
    }
    // One thread can play both ends because the system completes the connection into the
    // listener's queue, so this blocking connect does not wait for the accept that follows.
    if ((rc = SocketImpUtil::connect(client, listening, errorCode)) != 0) {
        closeQuietly(client);
        closeQuietly(acceptor);
        return rc;
    }
    SocketHandle server = k_INVALID_SOCKET;
    rc = SocketImpUtil::accept(&server, acceptor, errorCode);
    // The listener has served its purpose whether or not the accept worked, so closing it before
    // testing `rc` covers both paths.
    closeQuietly(acceptor);
    if (rc != 0) {
        closeQuietly(client);
        return rc;
    }
    // Someone else may have connected to the listening socket first: the
    // two ends must name each other.
    IPv4Address clientAddress;
    IPv4Address serverPeer;
    if (SocketImpUtil::getLocalAddress(&clientAddress, client) != 0 ||
        SocketImpUtil::getPeerAddress(&serverPeer, server) != 0 || clientAddress != serverPeer) {
        closeQuietly(client);
        closeQuietly(server);
        return SocketStatus::e_ERROR_EOF;
    }
    result[0] = client;
    result[1] = server;
    return 0;
}

int datagramPair(SocketHandle result[2], int protocol, int* errorCode)
{
    SocketHandle first = k_INVALID_SOCKET;
    SocketHandle second = k_INVALID_SOCKET;
    IPv4Address firstAddress("127.0.0.1", 0);
    IPv4Address secondAddress("127.0.0.1", 0);
    int rc;
    // The chain stops at the first failure and `rc` keeps that status. Both sockets must be bound
    // and their chosen ports read back before either connect, since each one connects to the
    // other's actual address.
    if ((rc = SocketImpUtil::open(&first, SocketImpUtil::e_DATAGRAM, protocol, errorCode)) != 0 ||
        (rc = SocketImpUtil::open(&second, SocketImpUtil::e_DATAGRAM, protocol, errorCode)) !=
            0 ||
        (rc = SocketImpUtil::bind(first, firstAddress, errorCode)) != 0 ||
        (rc = SocketImpUtil::bind(second, secondAddress, errorCode)) != 0 ||
        (rc = SocketImpUtil::getLocalAddress(&firstAddress, first, errorCode)) != 0 ||
        (rc = SocketImpUtil::getLocalAddress(&secondAddress, second, errorCode)) != 0 ||
        (rc = SocketImpUtil::connect(second, firstAddress, errorCode)) != 0 ||
        (rc = SocketImpUtil::connect(first, secondAddress, errorCode)) != 0) {
        // Both handles start out invalid, so this one exit serves a failure at any step, including
        // one before the second socket exists.
        closeQuietly(first);
        closeQuietly(second);
        return rc;
    }
    result[0] = first;
    result[1] = second;
    return 0;
}

}  // namespace

int SocketImpUtil::startup(int*)
{
    return 0;
}

int SocketImpUtil::cleanup(int*)
{
    return 0;
}

int SocketImpUtil::open(SocketHandle* result, int type, int protocol, int* errorCode)
{
    // Clearing `errno` keeps an earlier call's error from being reported for this one; the other
    // wrappers do so for the same reason.
    errno = 0;
    *result = ::socket(AF_INET, type, protocol);
    if (*result < 0) {
        *result = k_INVALID_SOCKET;
        return failure(errorCode);
    }
    return 0;
}

int SocketImpUtil::bind(SocketHandle handle, const IPv4Address& address, int* errorCode)
{
    const sockaddr_in native = toNative(address);
    errno = 0;
    if (::bind(handle, reinterpret_cast<const sockaddr*>(&native), sizeof native) != 0) {
        return failure(errorCode);
    }
    return 0;
}

int SocketImpUtil::connect(SocketHandle handle, const IPv4Address& address, int* errorCode)
{
    const sockaddr_in native = toNative(address);
    errno = 0;
    if (::connect(handle, reinterpret_cast<const sockaddr*>(&native), sizeof native) != 0) {
        return failure(errorCode);
    }
    return 0;
}

int SocketImpUtil::listen(SocketHandle handle, int backlog, int* errorCode)
{
    errno = 0;
    if (::listen(handle, backlog) != 0) {
        return failure(errorCode);
    }
    return 0;
}

int SocketImpUtil::accept(SocketHandle* result, SocketHandle listening, int* errorCode)
{
    sockaddr_in peer;
    // The system reads this as the room available and writes back the address length, so it must
    // be set before each call.
    socklen_t length = sizeof peer;
    errno = 0;
    *result = ::accept(listening, reinterpret_cast<sockaddr*>(&peer), &length);
    if (*result < 0) {
        *result = k_INVALID_SOCKET;
        return failure(errorCode);
    }
    return 0;
}

int SocketImpUtil::getLocalAddress(IPv4Address* result, SocketHandle handle, int* errorCode)
{
    sockaddr_in native;
    socklen_t length = sizeof native;
    std::memset(&native, 0, sizeof native);
    errno = 0;
    // The result is assigned only after success, so a failed query leaves the caller's address as
    // it was.
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(&native), &length) != 0) {
        return failure(errorCode);
    }
    *result = fromNative(native);
    return 0;
}

int SocketImpUtil::getPeerAddress(IPv4Address* result, SocketHandle handle, int* errorCode)
{
    sockaddr_in native;
    socklen_t length = sizeof native;
    std::memset(&native, 0, sizeof native);
    errno = 0;
    if (::getpeername(handle, reinterpret_cast<sockaddr*>(&native), &length) != 0) {
        return failure(errorCode);
    }
    *result = fromNative(native);
    return 0;
}

int SocketImpUtil::read(char* buffer, SocketHandle handle, int numBytes, int* errorCode)
{
    errno = 0;
    const ssize_t rc = ::recv(handle, buffer, static_cast<std::size_t>(numBytes), 0);
    if (rc < 0) {
        return failure(errorCode);
    }
    // A closed peer shows up as 0 here, whereas `StreamSocket::read` specifies -1 for it, so an
    // implementation built on this has to translate.
    return static_cast<int>(rc);
}

int SocketImpUtil::readv(const SocketBuffer* buffers, SocketHandle handle, int numBuffers,
                         int* errorCode)
{
    return receiveVector(buffers, handle, numBuffers, errorCode);
}

int SocketImpUtil::write(SocketHandle handle, const char* buffer, int numBytes, int* errorCode)
{
    errno = 0;
    const ssize_t rc = ::send(handle, buffer, static_cast<std::size_t>(numBytes), MSG_NOSIGNAL);
    if (rc < 0) {
        return failure(errorCode);
    }
    // The count may be less than `numBytes`, notably on a non-blocking socket; sending the rest is
    // up to the caller.
    return static_cast<int>(rc);
}

int SocketImpUtil::writev(SocketHandle handle, const ConstSocketBuffer* buffers, int numBuffers,
                          int* errorCode)
{
    return sendVector(handle, buffers, numBuffers, errorCode);
}

int SocketImpUtil::writev(SocketHandle handle, const SocketBuffer* buffers, int numBuffers,
                          int* errorCode)
{
    return sendVector(handle, buffers, numBuffers, errorCode);
}

int SocketImpUtil::shutDown(SocketHandle handle, int how, int* errorCode)
{
    // Equal values let `how` go to the system unconverted. `SHUTDOWN_GRACEFUL` (3) has no native
    // counterpart.
    static_assert(int(SHUT_RD) == int(e_SHUTDOWN_RECEIVE) && int(SHUT_WR) == int(e_SHUTDOWN_SEND) &&
                  int(SHUT_RDWR) == int(e_SHUTDOWN_BOTH));
    errno = 0;
    if (::shutdown(handle, how) != 0) {
        return failure(errorCode);
    }
    return 0;
}

int SocketImpUtil::close(SocketHandle handle, int* errorCode)
{
    errno = 0;
    if (::close(handle) != 0) {
        return failure(errorCode);
    }
    return 0;
}

int SocketImpUtil::setBlockingMode(SocketHandle handle, int mode, int* errorCode)
{
    // The request takes a pointer to an int, hence the local copy.
    int argument = mode;
    errno = 0;
    if (::ioctl(handle, FIONBIO, &argument) != 0) {
        if (errorCode) {
            *errorCode = errno;
        }
        return -1;
    }
    return 0;
}

int SocketImpUtil::socketPair(SocketHandle result[2], int type, int protocol, int* errorCode)
{
    // These equalities let `open` hand its type straight to the system.
    static_assert(int(SOCK_STREAM) == int(e_STREAM) && int(SOCK_DGRAM) == int(e_DATAGRAM));
    switch (type) {
      case e_STREAM:
        return streamPair(result, protocol, errorCode);
      case e_DATAGRAM:
        return datagramPair(result, protocol, errorCode);
      default:
        return SocketStatus::e_ERROR_EOF;
    }
}

int SocketImpUtil::getHostName(std::string* result)
{
    char buffer[257];
    std::memset(buffer, 0, sizeof buffer);
    // One byte stays zero, so a name cut short is still terminated.
    const int rc = ::gethostname(buffer, sizeof buffer - 1);
    if (rc != 0) {
        return rc;
    }
    // Reached only on success, so a failure leaves the caller's string alone.
    result->assign(buffer);
    return 0;
}

int SocketImpUtil::lastError()
{
    // Meaningful only right after the failure: the next wrapper call, even a successful one, may
    // reset the value to 0.
    return errno;
}

int SocketImpUtil::mapErrorCode(int nativeError)
{
    switch (nativeError) {
      case 0:
        return 0;
      case EINTR:
        return SocketStatus::e_ERROR_INTERRUPTED;
      // The two names often share one value, and a duplicate case label would not compile, hence
      // the condition.
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
      case EINPROGRESS:
        return SocketStatus::e_ERROR_WOULDBLOCK;
      case ENETDOWN:
      case ENETUNREACH:
      case ENETRESET:
      case ECONNABORTED:
      case ECONNRESET:
      case ENOTCONN:
      // A connection that timed out in the system counts as dead (-3); `e_ERROR_TIMEDOUT` is not
      // produced by this mapping.
      case ETIMEDOUT:
      case ECONNREFUSED:
      case EHOSTDOWN:
      case EHOSTUNREACH:
      case EPIPE:
        return SocketStatus::e_ERROR_CONNDEAD;
      case EACCES:
      case EMFILE:
      case ENOTSOCK:
      case EMSGSIZE:
      case EADDRINUSE:
      case EADDRNOTAVAIL:
      case EISCONN:
      case ELOOP:
      case ESTALE:
        return SocketStatus::e_ERROR_INVALID;
      // EBADF and EINVAL end up here as -2, although ENOTSOCK gives -5.
      default:
        return SocketStatus::e_ERROR_UNCLASSIFIED;
    }
}

}  // namespace qvlink::foundation
