/*
 * Wraps a stream socket taken over from the caller and passes calls on to it. The base class
 * handles addresses, connecting, options and the handle; the forwarding class adds the data path,
 * accepting, blocking mode, shutdown and waiting. Bytes pass through unchanged and nothing is
 * buffered here. Each read or write goes to the wrapped socket first, and its result then runs
 * through one shared counting step before it reaches the caller.
 */
#include "groups/api/connectors/compressedstreamsocket.h"

#include <utility>

namespace qvlink::api {

using foundation::BlockingMode;
using foundation::ConstSocketBuffer;
using foundation::IoWaitKind;
using foundation::IPv4Address;
using foundation::ShutdownType;
using foundation::SocketBuffer;
using foundation::SocketHandle;
using foundation::SocketLinger;
using foundation::StreamSocket;
using foundation::TimeInterval;

// --- CompressedStreamSocket ---------------------------------------------------

CompressedStreamSocket::CompressedStreamSocket(foundation::ManagedStreamSocket* socket)
: d_socket(std::move(*socket))
{
}

CompressedStreamSocket::~CompressedStreamSocket() = default;

int CompressedStreamSocket::bind(const IPv4Address& address)
{
    return d_socket->bind(address);
}

int CompressedStreamSocket::connect(const IPv4Address& address)
{
    return d_socket->connect(address);
}

int CompressedStreamSocket::listen(int backlog)
{
    return d_socket->listen(backlog);
}

int CompressedStreamSocket::awaitConnect(const TimeInterval& deadline)
{
    return d_socket->awaitConnect(deadline);
}

int CompressedStreamSocket::setLinger(const SocketLinger& linger)
{
    return d_socket->setLinger(linger);
}

int CompressedStreamSocket::setOption(int level, int option, int value)
{
    return d_socket->setOption(level, option, value);
}

int CompressedStreamSocket::checkConnected() const
{
    return d_socket->checkConnected();
}

// Reads or writes made directly on this handle bypass the counters.
SocketHandle CompressedStreamSocket::handle() const
{
    return d_socket->handle();
}

int CompressedStreamSocket::localAddress(IPv4Address* result) const
{
    return d_socket->localAddress(result);
}

int CompressedStreamSocket::peerAddress(IPv4Address* result) const
{
    return d_socket->peerAddress(result);
}

int CompressedStreamSocket::getLinger(SocketLinger* result) const
{
    return d_socket->getLinger(result);
}

int CompressedStreamSocket::getOption(int* result, int level, int option) const
{
    return d_socket->getOption(result, level, option);
}

// --- ForwardingStreamSocket ---------------------------------------------------

ForwardingStreamSocket::ForwardingStreamSocket(foundation::ManagedStreamSocket* socket,
                                               BlockingMode::Value mode)
: CompressedStreamSocket(socket)
{
    // The mode is kept by the wrapped socket alone; `getBlockingMode` asks it again rather than a
    // copy held here.
    wrappedSocket()->setBlockingMode(mode);
}

ForwardingStreamSocket::~ForwardingStreamSocket() = default;

// Books one finished socket call under both the caller's view and the socket's view. As one call
// here makes exactly one socket call and no byte is altered, both sides grow by the same amounts:
// a result of 100 adds 1 to both call counters and 100 to both byte counters.
int ForwardingStreamSocket::count(int result, Counters::Index calls, Counters::Index socketCalls,
                                  Counters::Index bytes, Counters::Index socketBytes)
{
    // Calls are counted whatever the result, so failed ones and those that moved no bytes show up
    // too.
    counters().add(calls, 1);
    counters().add(socketCalls, 1);
    // Zero and negative results carry no byte count. Without this test, -1 cast to the unsigned
    // type would add 2^64 - 1.
    if (result > 0) {
        counters().add(bytes, std::uint64_t(result));
        counters().add(socketBytes, std::uint64_t(result));
    }
    // Handed back untouched, so callers see the wrapped socket's own status codes.
    return result;
}

int ForwardingStreamSocket::countRead(int result)
{
    // The order matters: the two call counters come first, then the two byte counters, and all
    // share one type, so the compiler would not notice a swap.
    return count(result, Counters::READ_CALLS, Counters::SOCKET_READS, Counters::BYTES_DELIVERED,
                 Counters::BYTES_READ_FROM_SOCKET);
}

int ForwardingStreamSocket::countWrite(int result)
{
    return count(result, Counters::WRITE_CALLS, Counters::SOCKET_WRITES, Counters::BYTES_ACCEPTED,
                 Counters::BYTES_WRITTEN_TO_SOCKET);
}

int ForwardingStreamSocket::accept(StreamSocket** result, IPv4Address* peer)
{
    // The accepted socket is passed on as the wrapped socket supplies it, without a forwarding
    // wrapper, so its traffic does not enter these counters.
    return wrappedSocket()->accept(result, peer);
}

int ForwardingStreamSocket::accept(StreamSocket** result)
{
    return wrappedSocket()->accept(result);
}

int ForwardingStreamSocket::read(char* buffer, int numBytes)
{
    return countRead(wrappedSocket()->read(buffer, numBytes));
}

int ForwardingStreamSocket::readv(const SocketBuffer* buffers, int numBuffers)
{
    // A scattered read counts as one call, however many buffers it fills.
    return countRead(wrappedSocket()->readv(buffers, numBuffers));
}

int ForwardingStreamSocket::write(const char* buffer, int numBytes)
{
    // After a partial write only the bytes the socket took are counted; sending the rest is up to
    // the caller.
    return countWrite(wrappedSocket()->write(buffer, numBytes));
}

int ForwardingStreamSocket::writev(const ConstSocketBuffer* buffers, int numBuffers)
{
    return countWrite(wrappedSocket()->writev(buffers, numBuffers));
}

int ForwardingStreamSocket::writev(const SocketBuffer* buffers, int numBuffers)
{
    return countWrite(wrappedSocket()->writev(buffers, numBuffers));
}

int ForwardingStreamSocket::setBlockingMode(BlockingMode::Value mode)
{
    return wrappedSocket()->setBlockingMode(mode);
}

int ForwardingStreamSocket::shutdown(ShutdownType::Value direction)
{
    // No bytes are held back in this class, so there is nothing to flush first.
    return wrappedSocket()->shutdown(direction);
}

int ForwardingStreamSocket::awaitAccept(const TimeInterval& deadline)
{
    return wrappedSocket()->awaitAccept(deadline);
}

int ForwardingStreamSocket::awaitIo(IoWaitKind::Value kind)
{
    // With no data buffered here, the readiness of the wrapped socket is the whole answer.
    return wrappedSocket()->awaitIo(kind);
}

int ForwardingStreamSocket::awaitIo(IoWaitKind::Value kind, const TimeInterval& deadline)
{
    return wrappedSocket()->awaitIo(kind, deadline);
}

int ForwardingStreamSocket::getBlockingMode(BlockingMode::Value* result) const
{
    return wrappedSocket()->getBlockingMode(result);
}

}  // namespace qvlink::api
