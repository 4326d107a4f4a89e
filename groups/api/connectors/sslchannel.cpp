#include "groups/api/connectors/sslchannel.h"

#include <algorithm>
#include <new>
#include <utility>

#include "foundation/buffers/blobutil.h"
#include "foundation/logging/log.h"
#include "groups/api/connectors/channelbuffers.h"
#include "groups/api/connectors/sslstreamsocketfactory.h"

namespace api {

namespace {

// The channel id of the TLS channel's read buffer.
constexpr int k_SSL_READ_BUFFER_ID = -1;

}  // namespace

SslChannel::SslChannel(SslStreamSocket* socket, const DisposalFunction& dispose,
                       int writeQueueLimit, foundation::TcpTimerEventManager* eventManager,
                       foundation::PooledBufferChainFactory* bufferChainFactory,
                       foundation::BlobBufferFactory* blobBufferFactory,
                       foundation::Allocator* allocator)
: d_socket_p(socket)
, d_handle(socket->handle())
, d_dispose(dispose)
, d_eventManager_p(eventManager)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_bufferChainFactory_p(bufferChainFactory)
, d_blobBufferFactory_p(blobBufferFactory)
, d_readRegistered(false)
, d_writeRegistered(false)
, d_everRegistered(false)
, d_readBuffer(nullptr, k_SSL_READ_BUFFER_ID)
, d_numBuffered(0)
, d_readQueue(foundation::StlAllocator<ReadRequest>(d_allocator_p))
, d_writeQueue(foundation::StlAllocator<foundation::Blob>(d_allocator_p))
, d_frontOffset(0)
, d_writeQueueLimit(writeQueueLimit)
, d_numQueued(0)
, d_numPendingAppends(0)
, d_life(std::allocate_shared<Life>(foundation::StlAllocator<Life>(d_allocator_p), Life{this}))
, d_dispatching(false)
, d_closed(false)
, d_exactReadMode(0)
, d_numReads(0)
, d_numBytesRead(0)
, d_numWrites(0)
, d_numBytesWritten(0)
{
    QV_LOG_SET_CATEGORY("SslChannel");
    if (foundation::SocketImpUtil::getLocalAddress(&d_localAddress, d_handle) != 0) {
        d_localAddress = foundation::IPv4Address();
    }
    if (foundation::SocketImpUtil::getPeerAddress(&d_peerAddress, d_handle) != 0) {
        d_peerAddress = foundation::IPv4Address();
    }
    foundation::SocketImpUtil::setBlockingMode(d_handle, 1);
    const std::weak_ptr<Life> life = d_life;
    d_readEventCallback = [life] {
        if (const std::shared_ptr<Life> alive = life.lock()) {
            alive->d_channel_p->readCallback();
        }
    };
    d_writeEventCallback = [life] {
        if (const std::shared_ptr<Life> alive = life.lock()) {
            alive->d_channel_p->writeCallback();
        }
    };
    QV_LOG_TRACE << "creating sslchannel for handle " << d_handle;
}

SslChannel::~SslChannel()
{
    QV_LOG_SET_CATEGORY("SslChannel");
    QV_LOG_TRACE << "destruct sslchannel, cancelRead...";
    failReads(foundation::ReadResult::READ_CANCELED);
    QV_LOG_TRACE << "closing channel...";
    closeImpl(true);
    QV_LOG_TRACE << "done.";
    d_life.reset();
}

SslStreamSocket* SslChannel::releaseSocket()
{
    SslStreamSocket* socket;
    {
        foundation::LockGuard guard(&d_mutex);
        socket = d_socket_p;
    }
    detachSocket();
    return socket;
}

int SslChannel::read(int, const BlobBasedReadCallback&)
{
    return -1;
}

int SslChannel::timedRead(int, const foundation::TimeInterval&, const BlobBasedReadCallback&)
{
    return -1;
}

int SslChannel::read(int numBytes, const ReadCallback& callback)
{
    return enqueueRead(numBytes, foundation::TimeInterval(), false, callback);
}

int SslChannel::timedRead(int numBytes, const foundation::TimeInterval& timeout,
                          const ReadCallback& callback)
{
    return enqueueRead(numBytes, timeout, false, callback);
}

int SslChannel::readExact(int numBytes, const ReadCallback& callback)
{
    return enqueueRead(numBytes, foundation::TimeInterval(), true, callback);
}

int SslChannel::timedReadExact(int numBytes, const foundation::TimeInterval& timeout,
                               const ReadCallback& callback)
{
    return enqueueRead(numBytes, timeout, true, callback);
}

int SslChannel::enqueueRead(int numBytes, const foundation::TimeInterval& timeout, bool exact,
                            const ReadCallback& callback)
{
    QV_LOG_SET_CATEGORY("SslChannel");

    foundation::LockGuard guard(&d_mutex);
    if (d_closed) {
        return -2;
    }
    d_readQueue.push_back(ReadRequest{callback, timeout, numBytes, false, exact});
    if (d_readQueue.size() != 1) {
        return 0;
    }
    const std::weak_ptr<Life> life = d_life;
    if (d_numBuffered >= numBytes) {
        QV_LOG_TRACE << "enqueueRead: Process data already available";
        d_eventManager_p->execute([life] {
            if (const std::shared_ptr<Life> alive = life.lock()) {
                alive->d_channel_p->processRead();
            }
        });
    }
    else if (d_socket_p->pendingBytes() > 0) {
        // Bytes decrypted inside the TLS library already: no READ event
        // announces them.
        d_eventManager_p->execute([life] {
            if (const std::shared_ptr<Life> alive = life.lock()) {
                alive->d_channel_p->readCallback();
            }
        });
    }
    const int rc = d_eventManager_p->registerSocketEvent(
        d_handle, foundation::SocketEventType::READ, d_readEventCallback);
    if (rc != 0) {
        QV_LOG_WARN << "Failed to register Socket " << d_handle << ", error = " << rc;
        d_readQueue.pop_back();
        return -1;
    }
    d_readRegistered = true;
    d_everRegistered = true;
    return 0;
}

void SslChannel::readCallback()
{
    while (readOnce()) {
    }
}

bool SslChannel::readOnce()
{
    QV_LOG_SET_CATEGORY("SslChannel.readCallback");

    foundation::LockGuard guard(&d_mutex);
    if (d_closed) {
        return false;
    }
    if (d_readQueue.empty() && d_exactReadMode != 0) {
        // Nobody asked for bytes: in exact-read mode they stay where they
        // are for the socket's next owner.
        d_eventManager_p->deregisterSocketEvent(d_handle, foundation::SocketEventType::READ);
        d_readRegistered = false;
        return false;
    }
    const bool exact = !d_readQueue.empty() &&
                       (d_exactReadMode != 0 || d_readQueue.front().d_exact);
    int wanted = 0;
    if (exact) {
        wanted = d_readQueue.front().d_numBytes - d_numBuffered;
        if (wanted < 1) {
            // The buffered bytes satisfy the head request already: serve it
            // without taking anything more off the socket.
            QV_LOG_WARN << "d_pendingDataLen: " << d_numBuffered
                        << " entry.d_numBytesNeeded: " << d_readQueue.front().d_numBytes
                        << " resulted in invalid exactNumBytesNeeded: " << wanted
                        << " resetting to numBytesNeeded.";
            guard.release()->unlock();
            processRead();
            return false;
        }
    }
    if (!d_readBuffer.data()) {
        d_readBuffer.setData(d_bufferChainFactory_p->allocate(1));
    }
    foundation::PooledBufferChain& chain = *d_readBuffer.data();
    const int bufferSize = chain.bufferSize();

    while (true) {
        int room = chain.numBuffers() * bufferSize - d_numBuffered;
        bool grew = false;
        if (room == 0) {
            chain.setLength(d_numBuffered + bufferSize);
            room = bufferSize;
            grew = true;
        }
        if (exact) {
            room = std::min(room, wanted);
        }
        char* const destination =
            chain.buffer(d_numBuffered / bufferSize) + d_numBuffered % bufferSize;
        const int rc = d_socket_p->read(destination, room);
        d_numReads.fetch_add(1, std::memory_order_relaxed);
        if (rc > 0) {
            d_numBuffered += rc;
            chain.setLength(d_numBuffered);
            d_numBytesRead.fetch_add(rc, std::memory_order_relaxed);
        }
        else if (grew && d_numBuffered > 0) {
            chain.setLength(d_numBuffered);
            QV_LOG_TRACE << "Shrinking chain, setting to length " << d_numBuffered;
        }
        QV_LOG_TRACE << "Socket " << d_handle << " Read(" << room << ") returned " << rc
                     << " pendingDataLen=" << d_numBuffered;

        if (rc > 0 && !exact) {
            // Draining: the library may hold more decrypted bytes than this
            // read took, and no READ event will announce them.
            continue;
        }
        if (rc >= 0 || rc == foundation::SocketStatus::e_ERROR_WOULDBLOCK) {
            if (d_numBuffered == 0) {
                d_readBuffer.setData(nullptr);
                return false;
            }
            guard.release()->unlock();
            processRead();
            if (!exact || rc <= 0) {
                return false;
            }
            // An exact read took what the head needed; the rest of the
            // record may sit decrypted in the library. Read again while a
            // read is queued for it.
            foundation::LockGuard again(&d_mutex);
            return !d_closed && d_socket_p && !d_readQueue.empty() &&
                   !d_readQueue.front().d_cancelled && d_socket_p->pendingBytes() > 0;
        }
        guard.release()->unlock();
        close();
        return false;
    }
}

void SslChannel::processRead()
{
    QV_LOG_SET_CATEGORY("SslChannel");

    foundation::LockGuard guard(&d_mutex);
    if (d_readQueue.empty()) {
        QV_LOG_WARN << "called with no read queued!";
        return;
    }
    d_dispatching = true;
    int available = d_numBuffered;
    while (!d_readQueue.empty() &&
           (d_readQueue.front().d_cancelled || d_readQueue.front().d_numBytes <= available)) {
        ReadRequest& head = d_readQueue.front();
        int numConsumed = 0;
        int numNeeded = 0;
        if (head.d_cancelled) {
            d_mutex.unlock();
            head.d_callback(foundation::ReadResult::READ_CANCELED, &numConsumed, &numNeeded,
                            foundation::DataMsg());
            d_mutex.lock();
            d_readQueue.pop_front();
            available = d_numBuffered;
            continue;
        }
        const foundation::DataMsg data = d_readBuffer;
        d_mutex.unlock();
        head.d_callback(foundation::ReadResult::READ_SUCCESS, &numConsumed, &numNeeded, data);
        d_mutex.lock();
        QV_LOG_TRACE << "Socket " << d_handle << " nConsumed = " << numConsumed
                     << " nNeeded = " << numNeeded;

        numConsumed = std::clamp(numConsumed, 0, available);
        if (numConsumed != 0) {
            const int remaining = available - numConsumed;
            if (remaining > 0) {
                std::shared_ptr<foundation::PooledBufferChain> rest =
                    d_bufferChainFactory_p->allocate(remaining);
                rest->replace(0, *data.data(), numConsumed, remaining);
                d_readBuffer.setData(std::move(rest));
            }
            else {
                d_readBuffer.setData(nullptr);
            }
            d_numBuffered = remaining;
        }
        if (numNeeded != 0) {
            d_readQueue.front().d_numBytes = numNeeded;
        }
        else {
            d_readQueue.pop_front();
        }
        available = d_numBuffered;
    }
    if (d_readQueue.empty() && d_readRegistered) {
        d_eventManager_p->deregisterSocketEvent(d_handle, foundation::SocketEventType::READ);
        d_readRegistered = false;
    }
    d_dispatching = false;
}

int SslChannel::write(const foundation::DataMsg& data, int highWaterMark)
{
    foundation::LockGuard guard(&d_mutex);
    if (d_closed) {
        return -2;
    }
    foundation::LockGuard writeGuard(&d_writeMutex);
    if (d_numQueued > highWaterMark) {
        return -4;
    }
    if (d_numQueued + data.length() > d_writeQueueLimit) {
        return -2;
    }
    if (!data.data()) {
        return 0;
    }
    // The blob shares the message's buffers: nothing is copied.
    return enqueueWrite(data.data()->blob(), highWaterMark);
}

int SslChannel::write(const foundation::DataMsg& data)
{
    return write(data, k_NO_HIGH_WATER_MARK);
}

int SslChannel::write(const std::shared_ptr<foundation::Blob>& blob, int highWaterMark)
{
    if (!blob) {
        return write(foundation::Blob(), highWaterMark);
    }
    return write(*blob, highWaterMark);
}

int SslChannel::write(const foundation::Blob& blob, int highWaterMark)
{
    foundation::LockGuard guard(&d_mutex);
    if (d_closed) {
        return -2;
    }
    foundation::LockGuard writeGuard(&d_writeMutex);
    return enqueueWrite(blob, highWaterMark);
}

int SslChannel::write(const char* data, int length, int highWaterMark)
{
    foundation::LockGuard guard(&d_mutex);
    if (d_closed) {
        return -2;
    }
    foundation::LockGuard writeGuard(&d_writeMutex);
    int numSent = 0;
    if (writeQueueIdle() && length > 0) {
        const int rc = d_socket_p->write(data, length);
        if (rc < 0 && rc != foundation::SocketStatus::e_ERROR_WOULDBLOCK) {
            return -1;
        }
        if (rc > 0) {
            d_numWrites.fetch_add(1, std::memory_order_relaxed);
            d_numBytesWritten.fetch_add(rc, std::memory_order_relaxed);
            numSent = rc;
        }
    }
    const int remaining = length - numSent;
    if (remaining <= 0) {
        return 0;
    }
    if (d_numQueued > highWaterMark) {
        return -4;
    }
    if (d_numQueued + remaining > d_writeQueueLimit) {
        return -6;
    }
    foundation::Blob copy(d_blobBufferFactory_p, d_allocator_p);
    copy.setLength(remaining);
    foundation::BlobUtil::copy(&copy, 0, data + numSent, remaining);
    return enqueueWrite(copy, highWaterMark);
}

int SslChannel::enqueueWrite(const foundation::Blob& blob, int highWaterMark)
{
    if (d_numQueued > highWaterMark) {
        return -4;
    }
    if (d_numQueued + blob.dataLength() > d_writeQueueLimit) {
        return -6;
    }
    if (blob.dataLength() == 0) {
        return 0;
    }
    const std::weak_ptr<Life> life = d_life;
    if (d_eventManager_p->execute([life, blob] {
            if (const std::shared_ptr<Life> alive = life.lock()) {
                alive->d_channel_p->appendBlob(blob);
            }
        }) != 0) {
        return -2;
    }
    ++d_numPendingAppends;
    return 0;
}

void SslChannel::appendBlob(const foundation::Blob& blob)
{
    QV_LOG_SET_CATEGORY("SslChannel");

    foundation::LockGuard guard(&d_mutex);
    foundation::LockGuard writeGuard(&d_writeMutex);
    --d_numPendingAppends;
    if (d_closed) {
        return;
    }
    d_writeQueue.push_back(blob);
    d_numQueued += blob.dataLength();
    if (d_writeQueue.size() == 1) {
        d_everRegistered = true;
        if (d_eventManager_p->registerSocketEvent(d_handle, foundation::SocketEventType::WRITE,
                                                  d_writeEventCallback) == 0) {
            d_writeRegistered = true;
            QV_LOG_TRACE << "registered socket " << d_handle << " for WRITE";
        }
    }
}

void SslChannel::writeCallback()
{
    QV_LOG_SET_CATEGORY("SslChannel.writeCallback");

    foundation::LockGuard guard(&d_mutex);
    if (d_closed) {
        return;
    }
    foundation::LockGuard writeGuard(&d_writeMutex);
    if (d_writeQueue.empty()) {
        if (d_writeRegistered) {
            d_eventManager_p->deregisterSocketEvent(d_handle, foundation::SocketEventType::WRITE);
            d_writeRegistered = false;
        }
        return;
    }
    const foundation::Blob& front = d_writeQueue.front();
    const int blobLength = front.dataLength();
    foundation::ConstSocketBuffer vectors[ChannelBuffers::k_MAX_GATHER_BUFFERS];
    const int numVectors = ChannelBuffers::describeBlob(vectors, front, d_frontOffset);
    const int rc = d_socket_p->writev(vectors, numVectors);
    if (rc < 0 && rc != foundation::SocketStatus::e_ERROR_WOULDBLOCK) {
        QV_LOG_INFO << "socket(" << d_handle << ")->write(" << numVectors << ") = " << rc
                    << " d_closed = " << d_closed;
    }
    QV_LOG_DEBUG << "socket(" << d_handle << ")->writev(" << (blobLength - d_frontOffset)
                 << ") = " << rc << " offset = " << d_frontOffset;
    if (rc <= 0) {
        return;
    }
    d_numWrites.fetch_add(1, std::memory_order_relaxed);
    d_numBytesWritten.fetch_add(rc, std::memory_order_relaxed);
    d_frontOffset += rc;
    d_numQueued -= rc;
    if (d_frontOffset >= blobLength) {
        d_writeQueue.pop_front();
        d_frontOffset = 0;
        if (d_writeQueue.empty()) {
            QV_LOG_TRACE << "de-registering socket " << d_handle << " for WRITE";
            d_eventManager_p->deregisterSocketEvent(d_handle, foundation::SocketEventType::WRITE);
            d_writeRegistered = false;
        }
    }
}

int SslChannel::setSocketOption(int option, int level, int value)
{
    foundation::LockGuard guard(&d_mutex);
    if (d_closed || !d_socket_p) {
        return -1;
    }
    return d_socket_p->setOption(level, option, value);
}

void SslChannel::failReads(int status)
{
    ReadQueue failed{foundation::StlAllocator<ReadRequest>(d_allocator_p)};
    {
        foundation::LockGuard guard(&d_mutex);
        if (d_dispatching && !d_readQueue.empty()) {
            // The head's callback may be running: `processRead` finishes it.
            d_readQueue.front().d_cancelled = true;
            failed.splice(failed.end(), d_readQueue, std::next(d_readQueue.begin()),
                          d_readQueue.end());
        }
        else {
            failed.splice(failed.end(), d_readQueue);
        }
    }
    for (ReadRequest& request : failed) {
        int consumed = 0;
        int needed = 0;
        request.d_callback(status, &consumed, &needed, foundation::DataMsg());
    }
}

void SslChannel::cancelRead()
{
    failReads(foundation::ReadResult::READ_CANCELED);
}

void SslChannel::close()
{
    closeImpl(true);
}

void SslChannel::detachSocket()
{
    closeImpl(false);
}

void SslChannel::closeImpl(bool closeSocket)
{
    QV_LOG_SET_CATEGORY("SslChannel");
    {
        foundation::LockGuard guard(&d_mutex);
        if (d_closed) {
            return;
        }
        d_closed = true;
    }
    failReads(foundation::ReadResult::READ_CLOSED);

    foundation::LockGuard guard(&d_mutex);
    const bool deregister = d_readRegistered || d_writeRegistered || d_everRegistered;
    d_readRegistered = false;
    d_writeRegistered = false;
    SslStreamSocket* const socket = d_socket_p;
    d_socket_p = nullptr;
    foundation::TcpTimerEventManager* const eventManager = d_eventManager_p;
    const foundation::SocketHandle handle = d_handle;
    if (closeSocket) {
        const DisposalFunction dispose = d_dispose;
        d_eventManager_p->execute([eventManager, handle, deregister, dispose, socket] {
            QV_LOG_SET_CATEGORY("SslChannel");
            QV_LOG_TRACE << "processClose for handle " << handle << " deregister=" << deregister
                         << " closeHandle=" << 1;
            if (deregister) {
                eventManager->deregisterSocket(handle);
            }
            if (dispose && socket) {
                dispose(socket, true);
            }
        });
    }
    else if (deregister) {
        d_eventManager_p->execute([eventManager, handle] {
            QV_LOG_SET_CATEGORY("SslChannel");
            QV_LOG_TRACE << "deregisterSocket for handle " << handle;
            eventManager->deregisterSocket(handle);
        });
    }
}

void SslChannel::setExactReadMode(int enabled)
{
    foundation::LockGuard guard(&d_mutex);
    d_exactReadMode = enabled;
}

foundation::IPv4Address SslChannel::localAddress() const
{
    return d_localAddress;
}

foundation::IPv4Address SslChannel::peerAddress() const
{
    return d_peerAddress;
}

int SslChannel::numReads() const
{
    return d_numReads.load();
}

int SslChannel::numBytesRead() const
{
    return d_numBytesRead.load();
}

int SslChannel::numWrites() const
{
    return d_numWrites.load();
}

int SslChannel::numBytesWritten() const
{
    return d_numBytesWritten.load();
}

// ---------------------------------------------------------------------------
// SslChannelFactory
// ---------------------------------------------------------------------------

SslChannelFactory::SslChannelFactory(int writeQueueLimit,
                                     foundation::TcpTimerEventManager* eventManager,
                                     foundation::PooledBufferChainFactory* bufferChainFactory,
                                     foundation::BlobBufferFactory* blobBufferFactory,
                                     foundation::Allocator* allocator)
: d_writeQueueLimit(writeQueueLimit)
, d_eventManager_p(eventManager)
, d_bufferChainFactory_p(bufferChainFactory)
, d_blobBufferFactory_p(blobBufferFactory)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
}

SslChannel* SslChannelFactory::create(SslStreamSocket* socket,
                                      SslStreamSocketFactory* socketFactory)
{
    const SslChannel::DisposalFunction dispose = [socketFactory](SslStreamSocket* s,
                                                                 bool closeHandle) {
        socketFactory->disposeSocket(s, closeHandle);
    };
    void* memory = d_allocator_p->allocate(sizeof(SslChannel));
    try {
        return new (memory) SslChannel(socket, dispose, d_writeQueueLimit, d_eventManager_p,
                                       d_bufferChainFactory_p, d_blobBufferFactory_p,
                                       d_allocator_p);
    }
    catch (...) {
        d_allocator_p->deallocate(memory);
        throw;
    }
}

void SslChannelFactory::deallocate(SslChannel* channel)
{
    if (!channel) {
        return;
    }
    foundation::Allocator* const allocator = d_allocator_p;
    const auto destroy = [channel, allocator] {
        channel->~SslChannel();
        allocator->deallocate(channel);
    };
    if (d_eventManager_p->execute(destroy) != 0) {
        destroy();
    }
}

}  // namespace api
