/*
 * Puts the stream-socket interface over one IPv4 socket handle. The factory opens or takes a
 * handle and builds the socket object in allocator memory; most operations then forward to
 * SocketImpUtil, with a zero-byte read turned into an end-of-stream status. The waits go through
 * one ppoll helper that converts an absolute deadline into the time left. Accepted sockets inherit
 * the listening socket's allocator. Destroying an object does not close its handle, so a socket
 * should end in the factory's deallocate, which closes, destroys and frees in that order.
 */
#include "foundation/socket/inetstreamsocket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <new>

#include "foundation/socket/pollreadiness.h"
#include "foundation/time/systemtime.h"

namespace qvlink::foundation {

// setLinger and getLinger pass a SocketLinger straight to the system calls, so its layout must
// equal that of the native structure.
static_assert(sizeof(SocketLinger) == sizeof(::linger) &&
              offsetof(::linger, l_onoff) == offsetof(SocketLinger, d_onOff) &&
              offsetof(::linger, l_linger) == offsetof(SocketLinger, d_seconds));

namespace {

using pollreadiness::k_EXCEPTION;
using pollreadiness::k_READABLE;
using pollreadiness::k_WRITABLE;

// Waits for `events` on `handle` until the absolute `deadline` (none: no
// limit). 0 with the reported events in `*revents`, or -7 (time-out), -6
// (interrupted) or -2 (other failure, an invalid handle included).
int waitFor(SocketHandle handle, short events, const TimeInterval* deadline, short* revents)
{
    // poll skips negative descriptors without an error, so waiting on one would last until the
    // deadline, or without end when there is none.
    if (handle < 0) {
        return SocketStatus::e_ERROR_UNCLASSIFIED;  // no socket to wait on
    }
    timespec timeout;
    timespec* timeoutPointer = nullptr;
    if (deadline) {
        // Whole seconds and microseconds rounded up; a time already passed
        // only polls.
        TimeInterval left = *deadline;
        const TimeInterval now = CurrentTime::now();
        left.addInterval(-now.seconds(), -std::int64_t(now.nanoseconds()));
        std::int64_t seconds = left.seconds();
        // Adding 999 before the division rounds up: 200000500 ns left become 200001 microseconds,
        // so the wait does not end just short of the deadline.
        std::int64_t microseconds = (std::int64_t(left.nanoseconds()) + 999) / 1000;
        // ppoll rejects a negative timeout as invalid; zero makes it report the present state and
        // return at once.
        if (seconds < 0 || microseconds < 0) {
            seconds = 0;
            microseconds = 0;
        }
        // With 999999500 ns left the rounding gives 1000000 microseconds. That must carry into the
        // seconds, since ppoll rejects a nanosecond field of a full second.
        if (microseconds >= 1000000) {  // rounded up to a whole second
            seconds += 1;
            microseconds -= 1000000;
        }
        if (seconds > INT_MAX) {
            seconds = INT_MAX;
        }
        timeout.tv_sec = static_cast<decltype(timeout.tv_sec)>(seconds);
        timeout.tv_nsec = static_cast<decltype(timeout.tv_nsec)>(microseconds * 1000);
        timeoutPointer = &timeout;
    }
    pollfd entry;
    entry.fd = handle;
    entry.events = events;
    entry.revents = 0;
    // A null timeout waits without limit, and the null signal mask leaves the thread's mask
    // unchanged.
    const int rc = ::ppoll(&entry, 1, timeoutPointer, nullptr);
    // An interrupted wait is not resumed here; it has its own status so that the caller can
    // decide. Because deadlines are absolute, calling again with the same one does not lengthen
    // the total wait.
    if (rc < 0) {
        return errno == EINTR ? SocketStatus::e_ERROR_INTERRUPTED
                              : SocketStatus::e_ERROR_UNCLASSIFIED;
    }
    if (rc == 0) {
        return SocketStatus::e_ERROR_TIMEDOUT;
    }
    // ppoll counts an entry with a bad descriptor as ready, so this must be sorted out before the
    // events are passed on as a success.
    if (entry.revents & POLLNVAL) {
        return SocketStatus::e_ERROR_UNCLASSIFIED;
    }
    *revents = entry.revents;
    return 0;
}

// Returns the kind that is ready, or the failure status of waitFor. WAIT_EITHER as a result means
// that both directions are ready at once, while as a request it means that one is enough.
int awaitKind(SocketHandle handle, IoWaitKind::Value kind, const TimeInterval* deadline)
{
    short events;
    switch (kind) {
      case IoWaitKind::WAIT_READ:
        events = POLLIN;
        break;
      case IoWaitKind::WAIT_WRITE:
        events = POLLOUT;
        break;
      case IoWaitKind::WAIT_EITHER:
        events = POLLIN | POLLOUT;
        break;
      default:
        return SocketStatus::e_ERROR_UNCLASSIFIED;
    }
    short revents = 0;
    const int rc = waitFor(handle, events, deadline, &revents);
    if (rc != 0) {
        return rc;
    }
    // Errors and hang-ups are reported unasked, so a direction counts only when it was requested.
    const bool readable = (events & POLLIN) && (revents & k_READABLE);
    const bool writable = (events & POLLOUT) && (revents & k_WRITABLE);
    if (readable && writable) {
        return IoWaitKind::WAIT_EITHER;
    }
    return readable ? IoWaitKind::WAIT_READ : IoWaitKind::WAIT_WRITE;
}

// A socket over `handle` in `allocator` memory; the handle is closed when
// that memory cannot be had.
StreamSocket* newSocket(SocketHandle handle, Allocator* allocator)
{
    void* memory = nullptr;
    try {
        memory = allocator->allocate(sizeof(InetStreamSocket));
    }
    catch (...) {
        SocketImpUtil::close(handle);
        throw;
    }
    // Built by placement, so a plain delete must not be used: deallocate runs the destructor and
    // returns the memory to the same allocator.
    return new (memory) InetStreamSocket(handle, allocator);
}

}  // namespace

// ----------------------------------------------------------------------------
// InetStreamSocket

InetStreamSocket::InetStreamSocket(SocketHandle handle, Allocator* allocator)
: d_handle(handle)
, d_allocator_p(AllocatorDefaults::choose(allocator))
{
}

// Leaves the handle open; closing it is up to the factory's deallocate or to whoever else holds
// it.
InetStreamSocket::~InetStreamSocket() = default;

StreamSocket* InetStreamSocket::makeAccepted(SocketHandle handle)
{
    return newSocket(handle, d_allocator_p);
}

// Both results are written only on success. If memory for the new socket cannot be had, the
// exception passes through after newSocket has closed the accepted handle.
int InetStreamSocket::accept(StreamSocket** result, IPv4Address* peer)
{
    sockaddr_in native;
    socklen_t length = sizeof native;
    std::memset(&native, 0, sizeof native);
    // Cleared so that a failure that sets no error code can be told apart below, where it becomes
    // the end-of-stream status.
    errno = 0;
    const SocketHandle accepted = ::accept(d_handle, reinterpret_cast<sockaddr*>(&native), &length);
    if (accepted < 0) {
        const int error = errno;
        return error == 0 ? int(SocketStatus::e_ERROR_EOF) : SocketImpUtil::mapErrorCode(error);
    }
    *result = makeAccepted(accepted);
    *peer = IPv4Address(native.sin_addr.s_addr, ntohs(native.sin_port));
    return 0;
}

int InetStreamSocket::accept(StreamSocket** result)
{
    SocketHandle accepted = k_INVALID_SOCKET;
    const int rc = SocketImpUtil::accept(&accepted, d_handle);
    if (rc != 0) {
        return rc;
    }
    *result = makeAccepted(accepted);
    return 0;
}

int InetStreamSocket::bind(const IPv4Address& address)
{
    return SocketImpUtil::bind(d_handle, address);
}

int InetStreamSocket::connect(const IPv4Address& address)
{
    return SocketImpUtil::connect(d_handle, address);
}

int InetStreamSocket::listen(int backlog)
{
    return SocketImpUtil::listen(d_handle, backlog);
}

int InetStreamSocket::read(char* buffer, int numBytes)
{
    const int rc = SocketImpUtil::read(buffer, d_handle, numBytes);
    // A zero result for a non-empty request means the peer has ended its stream. A request for 0
    // bytes keeps the plain 0, as it says nothing about the stream.
    if (rc == 0 && numBytes > 0) {
        return SocketStatus::e_ERROR_EOF;
    }
    return rc;
}

int InetStreamSocket::readv(const SocketBuffer* buffers, int numBuffers)
{
    const int rc = SocketImpUtil::readv(buffers, d_handle, numBuffers);
    if (rc == 0) {
        // The same rule as in read, applied to the buffers together: lengths 0 and 16 with nothing
        // read give the end-of-stream status, lengths 0 and 0 give 0.
        for (int i = 0; i < numBuffers; ++i) {
            if (buffers[i].length() != 0) {
                return SocketStatus::e_ERROR_EOF;
            }
        }
    }
    return rc;
}

int InetStreamSocket::write(const char* buffer, int numBytes)
{
    return SocketImpUtil::write(d_handle, buffer, numBytes);
}

int InetStreamSocket::writev(const ConstSocketBuffer* buffers, int numBuffers)
{
    return SocketImpUtil::writev(d_handle, buffers, numBuffers);
}

int InetStreamSocket::writev(const SocketBuffer* buffers, int numBuffers)
{
    return SocketImpUtil::writev(d_handle, buffers, numBuffers);
}

int InetStreamSocket::setBlockingMode(BlockingMode::Value mode)
{
    // The helper's flag is 1 for non-blocking, and every mode other than BLOCKING selects it.
    return SocketImpUtil::setBlockingMode(d_handle, mode == BlockingMode::BLOCKING ? 0 : 1);
}

int InetStreamSocket::shutdown(ShutdownType::Value direction)
{
    int how;
    switch (direction) {
      case ShutdownType::SHUTDOWN_RECEIVE:
        how = SocketImpUtil::e_SHUTDOWN_RECEIVE;
        break;
      case ShutdownType::SHUTDOWN_SEND:
      // A graceful shutdown closes just the sending side: the peer sees the end of the stream, and
      // data it still sends can be read.
      case ShutdownType::SHUTDOWN_GRACEFUL:
        how = SocketImpUtil::e_SHUTDOWN_SEND;
        break;
      case ShutdownType::SHUTDOWN_BOTH:
        how = SocketImpUtil::e_SHUTDOWN_BOTH;
        break;
      default:
        return SocketStatus::e_ERROR_EOF;
    }
    return SocketImpUtil::shutDown(d_handle, how);
}

// A result of 0 means that the attempt has ended, not that it succeeded; checkConnected can tell
// the two apart.
int InetStreamSocket::awaitConnect(const TimeInterval& deadline)
{
    // A failed connect shows as an error, which the wait reports too.
    short revents = 0;
    const int rc = waitFor(d_handle, POLLOUT | POLLPRI, &deadline, &revents);
    if (rc != 0) {
        return rc;
    }
    return (revents & (k_WRITABLE | k_EXCEPTION)) ? 0 : int(SocketStatus::e_ERROR_UNCLASSIFIED);
}

int InetStreamSocket::awaitAccept(const TimeInterval& deadline)
{
    // A listening socket becomes readable when a connection is waiting to be accepted.
    return awaitIo(IoWaitKind::WAIT_READ, deadline);
}

int InetStreamSocket::awaitIo(IoWaitKind::Value kind)
{
    return awaitKind(d_handle, kind, nullptr);
}

int InetStreamSocket::awaitIo(IoWaitKind::Value kind, const TimeInterval& deadline)
{
    return awaitKind(d_handle, kind, &deadline);
}

int InetStreamSocket::setLinger(const SocketLinger& linger)
{
    if (::setsockopt(handle(), SOL_SOCKET, SO_LINGER, &linger, sizeof linger) != 0) {
        return SocketStatus::e_ERROR_UNCLASSIFIED;
    }
    return 0;
}

int InetStreamSocket::setOption(int level, int option, int value)
{
    if (::setsockopt(handle(), level, option, &value, sizeof value) != 0) {
        return SocketStatus::e_ERROR_UNCLASSIFIED;
    }
    return 0;
}

// The mode is not read back: the status is fixed and the argument stays unwritten.
int InetStreamSocket::getBlockingMode(BlockingMode::Value*) const
{
    return SocketStatus::e_ERROR_EOF;
}

int InetStreamSocket::checkConnected() const
{
    IPv4Address peer;
    // A socket has a peer address only once it is connected, so the lookup serves as the test and
    // the address itself is dropped.
    return peerAddress(&peer) == 0 ? 0 : int(SocketStatus::e_ERROR_CONNDEAD);
}

SocketHandle InetStreamSocket::handle() const
{
    return d_handle;
}

int InetStreamSocket::localAddress(IPv4Address* result) const
{
    return SocketImpUtil::getLocalAddress(result, d_handle);
}

int InetStreamSocket::peerAddress(IPv4Address* result) const
{
    return SocketImpUtil::getPeerAddress(result, d_handle);
}

int InetStreamSocket::getLinger(SocketLinger* result) const
{
    socklen_t length = sizeof *result;
    if (::getsockopt(handle(), SOL_SOCKET, SO_LINGER, result, &length) != 0) {
        return SocketStatus::e_ERROR_UNCLASSIFIED;
    }
    return 0;
}

// Suits options whose value is an int; the length the system reports back is not looked at.
int InetStreamSocket::getOption(int* result, int level, int option) const
{
    socklen_t length = sizeof *result;
    if (::getsockopt(handle(), level, option, result, &length) != 0) {
        return SocketStatus::e_ERROR_UNCLASSIFIED;
    }
    return 0;
}

// ----------------------------------------------------------------------------
// InetStreamSocketFactory

InetStreamSocketFactory::InetStreamSocketFactory(Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
{
    // Paired with the cleanup in the destructor, so the factory should outlive the sockets it
    // made, which also need it for their deallocation.
    SocketImpUtil::startup();
}

InetStreamSocketFactory::~InetStreamSocketFactory()
{
    SocketImpUtil::cleanup();
}

StreamSocket* InetStreamSocketFactory::allocate()
{
    SocketHandle handle = k_INVALID_SOCKET;
    // Failure to open gives null, whereas failure to get memory for the object throws, with the
    // new handle closed by newSocket.
    if (SocketImpUtil::open(&handle, SocketImpUtil::e_STREAM, 0) != 0) {
        return nullptr;
    }
    return newSocket(handle, d_allocator_p);
}

void InetStreamSocketFactory::deallocate(StreamSocket* socket)
{
    deallocate(socket, true);
}

StreamSocket* InetStreamSocketFactory::allocate(SocketHandle handle)
{
    // Does not go through newSocket: if the allocation throws, the handle stays open and remains
    // the caller's.
    return new (d_allocator_p->allocate(sizeof(InetStreamSocket)))
        InetStreamSocket(handle, d_allocator_p);
}

void InetStreamSocketFactory::deallocate(StreamSocket* socket, bool closeHandle)
{
    if (!socket) {
        return;
    }
    if (closeHandle) {
        // The handle and the allocator are both read from the object, so these steps must come
        // before its destructor.
        SocketImpUtil::close(socket->handle());
    }
    // A socket accepted from one of ours came from that socket's allocator.
    Allocator* allocator = d_allocator_p;
    if (const auto* inet = dynamic_cast<InetStreamSocket*>(socket)) {
        allocator = inet->allocator();
    }
    // Yields the start of the complete object, the address the allocator gave out, even where the
    // StreamSocket part lies elsewhere in it. The cast needs a live object and so cannot follow
    // the destructor call.
    void* memory = dynamic_cast<void*>(socket);
    socket->~StreamSocket();
    allocator->deallocate(memory);
}

}  // namespace qvlink::foundation
