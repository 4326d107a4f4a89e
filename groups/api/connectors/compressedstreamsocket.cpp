#include "groups/api/connectors/compressedstreamsocket.h"

#include <utility>

namespace api {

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

CompressedStreamSocket::~CompressedStreamSocket() = default;

ForwardingStreamSocket::ForwardingStreamSocket(foundation::ManagedStreamSocket* socket,
                                               BlockingMode::Value mode)
: d_socket(std::move(*socket))
{
    d_socket->setBlockingMode(mode);
}

ForwardingStreamSocket::~ForwardingStreamSocket() = default;

int ForwardingStreamSocket::countRead(int result)
{
    d_counters.add(Counters::READ_CALLS, 1);
    d_counters.add(Counters::SOCKET_READS, 1);
    if (result > 0) {
        d_counters.add(Counters::BYTES_DELIVERED, std::uint64_t(result));
        d_counters.add(Counters::BYTES_READ_FROM_SOCKET, std::uint64_t(result));
    }
    return result;
}

int ForwardingStreamSocket::countWrite(int result)
{
    d_counters.add(Counters::WRITE_CALLS, 1);
    d_counters.add(Counters::SOCKET_WRITES, 1);
    if (result > 0) {
        d_counters.add(Counters::BYTES_ACCEPTED, std::uint64_t(result));
        d_counters.add(Counters::BYTES_WRITTEN_TO_SOCKET, std::uint64_t(result));
    }
    return result;
}

int ForwardingStreamSocket::accept(StreamSocket** result, IPv4Address* peer)
{
    return d_socket->accept(result, peer);
}

int ForwardingStreamSocket::accept(StreamSocket** result)
{
    return d_socket->accept(result);
}

int ForwardingStreamSocket::bind(const IPv4Address& address)
{
    return d_socket->bind(address);
}

int ForwardingStreamSocket::connect(const IPv4Address& address)
{
    return d_socket->connect(address);
}

int ForwardingStreamSocket::listen(int backlog)
{
    return d_socket->listen(backlog);
}

int ForwardingStreamSocket::read(char* buffer, int numBytes)
{
    return countRead(d_socket->read(buffer, numBytes));
}

int ForwardingStreamSocket::readv(const SocketBuffer* buffers, int numBuffers)
{
    return countRead(d_socket->readv(buffers, numBuffers));
}

int ForwardingStreamSocket::write(const char* buffer, int numBytes)
{
    return countWrite(d_socket->write(buffer, numBytes));
}

int ForwardingStreamSocket::writev(const ConstSocketBuffer* buffers, int numBuffers)
{
    return countWrite(d_socket->writev(buffers, numBuffers));
}

int ForwardingStreamSocket::writev(const SocketBuffer* buffers, int numBuffers)
{
    return countWrite(d_socket->writev(buffers, numBuffers));
}

int ForwardingStreamSocket::setBlockingMode(BlockingMode::Value mode)
{
    return d_socket->setBlockingMode(mode);
}

int ForwardingStreamSocket::shutdown(ShutdownType::Value direction)
{
    return d_socket->shutdown(direction);
}

int ForwardingStreamSocket::awaitConnect(const TimeInterval& deadline)
{
    return d_socket->awaitConnect(deadline);
}

int ForwardingStreamSocket::awaitAccept(const TimeInterval& deadline)
{
    return d_socket->awaitAccept(deadline);
}

int ForwardingStreamSocket::awaitIo(IoWaitKind::Value kind)
{
    return d_socket->awaitIo(kind);
}

int ForwardingStreamSocket::awaitIo(IoWaitKind::Value kind, const TimeInterval& deadline)
{
    return d_socket->awaitIo(kind, deadline);
}

int ForwardingStreamSocket::setLinger(const SocketLinger& linger)
{
    return d_socket->setLinger(linger);
}

int ForwardingStreamSocket::setOption(int level, int option, int value)
{
    return d_socket->setOption(level, option, value);
}

int ForwardingStreamSocket::getBlockingMode(BlockingMode::Value* result) const
{
    return d_socket->getBlockingMode(result);
}

int ForwardingStreamSocket::checkConnected() const
{
    return d_socket->checkConnected();
}

SocketHandle ForwardingStreamSocket::handle() const
{
    return d_socket->handle();
}

int ForwardingStreamSocket::localAddress(IPv4Address* result) const
{
    return d_socket->localAddress(result);
}

int ForwardingStreamSocket::peerAddress(IPv4Address* result) const
{
    return d_socket->peerAddress(result);
}

int ForwardingStreamSocket::getLinger(SocketLinger* result) const
{
    return d_socket->getLinger(result);
}

int ForwardingStreamSocket::getOption(int* result, int level, int option) const
{
    return d_socket->getOption(result, level, option);
}

}  // namespace api
