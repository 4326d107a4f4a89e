#include "groups/api/connectors/channel.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>

#include "foundation/buffers/blobutil.h"
#include "foundation/logging/log.h"
#include "foundation/socket/inetstreamsocket.h"
#include "foundation/system/assert.h"
#include "groups/api/connectors/channelbuffers.h"

namespace api {

namespace {

// The most buffers of one gathered socket write.
constexpr int k_MAX_GATHER_BUFFERS = ChannelBuffers::k_MAX_GATHER_BUFFERS;

// The channel id of the read buffer's data message.
constexpr int k_READ_BUFFER_CHANNEL_ID = -1;

// The values of the two outputs of a read callback before it runs.
constexpr int k_NOTHING_CONSUMED = 0;
constexpr int k_NOTHING_NEEDED = 0;

}  // namespace

// ---------------------------------------------------------------------------
// Channel
// ---------------------------------------------------------------------------

Channel::Channel(foundation::SocketHandle socketHandle, int writeQueueLimit,
                 foundation::TcpTimerEventManager* eventManager,
                 foundation::PooledBufferChainFactory* bufferChainFactory,
                 foundation::BlobBufferFactory* blobBufferFactory, foundation::Allocator* allocator)
: d_handle(socketHandle)
, d_eventManager_p(eventManager)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_bufferChainFactory_p(bufferChainFactory)
, d_blobBufferFactory_p(blobBufferFactory)
, d_readRegistered(false)
, d_writeRegistered(false)
, d_everRegistered(false)
, d_readBuffer(nullptr, k_READ_BUFFER_CHANNEL_ID)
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
    foundation::SocketImpUtil::setBlockingMode(d_handle, 1);
    if (foundation::SocketImpUtil::getLocalAddress(&d_localAddress, d_handle) != 0) {
        d_localAddress = foundation::IPv4Address();
    }
    if (foundation::SocketImpUtil::getPeerAddress(&d_peerAddress, d_handle) != 0) {
        d_peerAddress = foundation::IPv4Address();
    }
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
}

Channel::~Channel()
{
    cancelRead();
    closeImpl(true);
    // From here on no callback or deferred function reaches this channel.
    d_life.reset();
}

int Channel::read(int, const BlobBasedReadCallback&)
{
    return -1;
}

int Channel::timedRead(int, const foundation::TimeInterval&, const BlobBasedReadCallback&)
{
    return -1;
}

int Channel::read(int numBytes, const ReadCallback& callback)
{
    return timedRead(numBytes, foundation::TimeInterval(), callback);
}

int Channel::timedRead(int numBytes, const foundation::TimeInterval& timeout,
                       const ReadCallback& callback)
{
    return enqueueRead(numBytes, timeout, false, callback);
}

int Channel::readExact(int numBytes, const ReadCallback& callback)
{
    return timedReadExact(numBytes, foundation::TimeInterval(), callback);
}

int Channel::timedReadExact(int numBytes, const foundation::TimeInterval& timeout,
                            const ReadCallback& callback)
{
    return enqueueRead(numBytes, timeout, true, callback);
}

int Channel::enqueueRead(int numBytes, const foundation::TimeInterval& timeout, bool exact,
                         const ReadCallback& callback)
{
    QV_LOG_SET_CATEGORY("varlo.Channel");

    foundation::LockGuard guard(&d_mutex);
    QV_LOG_TRACE << "enqueueRead for " << numBytes
                 << " bytes, status = " << (d_closed ? "closed" : "open");
    if (d_closed) {
        return -2;
    }
    d_readQueue.push_back(ReadRequest{callback, timeout, numBytes, false, exact});
    if (d_readQueue.size() == 1) {
        if (d_numBuffered >= numBytes) {
            const std::weak_ptr<Life> life = d_life;
            d_eventManager_p->execute([life] {
                if (const std::shared_ptr<Life> alive = life.lock()) {
                    alive->d_channel_p->processRead();
                }
            });
        }
        QV_LOG_TRACE << "register socket " << d_handle << " for READ, d_closed = " << d_closed;
        if (d_eventManager_p->registerSocketEvent(d_handle, foundation::SocketEventType::READ,
                                                  d_readEventCallback) != 0) {
            d_readQueue.pop_back();
            return -3;
        }
        d_readRegistered = true;
        d_everRegistered = true;
    }
    return 0;
}

void Channel::readCallback()
{
    QV_LOG_SET_CATEGORY("varlo.Channel");

    foundation::LockGuard guard(&d_mutex);
    if (d_closed) {
        // The events of a closed channel are being removed; the socket's
        // bytes are no longer this channel's.
        return;
    }
    const bool exact = d_exactReadMode != 0 || (!d_readQueue.empty() && d_readQueue.front().d_exact);
    if (d_exactReadMode != 0 && d_readQueue.empty()) {
        // Nobody asked for bytes: in exact-read mode they stay in the socket.
        // The registration may be one that another thread asked for before
        // the request it was for was served, so it goes whatever the flag
        // says (a readable socket would otherwise call back every cycle).
        QV_LOG_TRACE << "de-register socket " << d_handle << " for READ, d_closed = " << d_closed;
        d_eventManager_p->deregisterSocketEvent(d_handle, foundation::SocketEventType::READ);
        d_readRegistered = false;
        return;
    }

    int wanted = 0;
    if (exact) {
        wanted = d_readQueue.front().d_numBytes - d_numBuffered;
        if (wanted < 1) {
            // The buffered bytes already satisfy the head request: serve it
            // without taking anything more off the socket.
            QV_LOG_WARN << "numBytesToRead is <=0, setting to numBytesNeeded"
                        << d_readQueue.front().d_numBytes;
            guard.release()->unlock();
            processRead();
            return;
        }
    }

    if (!d_readBuffer.data()) {
        d_readBuffer.setData(d_bufferChainFactory_p->allocate(1));
    }
    foundation::PooledBufferChain& chain = *d_readBuffer.data();
    const int bufferSize = chain.bufferSize();
    int room = chain.numBuffers() * bufferSize - d_numBuffered;
    if (room == 0) {
        chain.setLength(d_numBuffered + bufferSize);
        room = bufferSize;
    }
    char* const destination = chain.buffer(d_numBuffered / bufferSize) + d_numBuffered % bufferSize;
    const int numToRead = exact ? std::min(room, wanted) : room;

    int errorCode = 0;
    const int rc = foundation::SocketImpUtil::read(destination, d_handle, numToRead, &errorCode);
    QV_LOG_TRACE << "read(" << d_handle << ") = " << rc << ", errorCode = " << errorCode;

    if (rc > 0) {
        d_numReads.fetch_add(1, std::memory_order_relaxed);
        d_numBytesRead.fetch_add(rc, std::memory_order_relaxed);
        d_numBuffered += rc;
        chain.setLength(d_numBuffered);
        guard.release()->unlock();
        processRead();
        return;
    }
    if (d_numBuffered == 0) {
        // Keep no chain that holds no data.
        d_readBuffer.setData(nullptr);
    }
    if (rc == foundation::SocketStatus::e_ERROR_WOULDBLOCK) {
        return;
    }
    guard.release()->unlock();
    close();
}

void Channel::processRead()
{
    QV_LOG_SET_CATEGORY("varlo.Channel");

    foundation::LockGuard guard(&d_mutex);
    d_dispatching = true;
    int available = d_numBuffered;
    while (!d_readQueue.empty() &&
           (d_readQueue.front().d_cancelled || d_readQueue.front().d_numBytes <= available)) {
        ReadRequest& head = d_readQueue.front();
        if (head.d_cancelled) {
            d_mutex.unlock();
            int consumed = k_NOTHING_CONSUMED;
            int needed = k_NOTHING_NEEDED;
            head.d_callback(foundation::ReadResult::READ_CANCELED, &consumed, &needed,
                            foundation::DataMsg());
            d_mutex.lock();
            d_readQueue.pop_front();
            available = d_numBuffered;
            continue;
        }

        QV_LOG_TRACE << "calling readCallback with data of length " << d_readBuffer.length();
        const foundation::DataMsg data = d_readBuffer;
        int numConsumed = k_NOTHING_CONSUMED;
        int numNeeded = k_NOTHING_NEEDED;
        d_mutex.unlock();
        head.d_callback(foundation::ReadResult::READ_SUCCESS, &numConsumed, &numNeeded, data);
        d_mutex.lock();
        QV_LOG_TRACE << "callback returned: nConsumed = " << numConsumed
                     << " nNeeded = " << numNeeded;

        // A callback cannot take more than it was given.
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
        QV_LOG_TRACE << "de-register socket " << d_handle << " for READ, d_closed = " << d_closed;
        d_eventManager_p->deregisterSocketEvent(d_handle, foundation::SocketEventType::READ);
        d_readRegistered = false;
    }
    d_dispatching = false;
}

int Channel::write(const foundation::DataMsg& data, int highWaterMark)
{
    QV_LOG_SET_CATEGORY("varlo.Channel");

    foundation::LockGuard guard(&d_mutex);
    if (d_closed) {
        return -2;
    }
    foundation::LockGuard writeGuard(&d_writeMutex);

    const int length = data.length();
    int numWritten = 0;
    if (writeQueueIdle() && data.data()) {
        foundation::ConstSocketBuffer vectors[k_MAX_GATHER_BUFFERS];
        const int numVectors = ChannelBuffers::describeChain(vectors, *data.data());
        const int rc = foundation::SocketImpUtil::writev(d_handle, vectors, numVectors);
        if (rc > 0) {
            d_numWrites.fetch_add(1, std::memory_order_relaxed);
            d_numBytesWritten.fetch_add(rc, std::memory_order_relaxed);
            numWritten = rc;
        }
        else if (rc == foundation::SocketStatus::e_ERROR_CONNDEAD) {
            QV_LOG_INFO << "Failed to write to socket buffer, rc from "
                        << "SocketImpUtil::writev" << " = " << rc
                        << ". Return to caller instead of enqueue write.";
            return k_WRITE_CONNECTION_DEAD;
        }
    }
    if (numWritten == length) {
        return 0;
    }

    // Queue what is left: the message itself, sharing its buffers, or a copy
    // of its unsent tail.
    const int remaining = length - numWritten;
    if (d_numQueued > highWaterMark) {
        return -4;
    }
    if (d_numQueued + remaining > d_writeQueueLimit) {
        return -2;
    }
    std::shared_ptr<foundation::PooledBufferChain> chain = data.data();
    if (numWritten > 0) {
        chain = d_bufferChainFactory_p->allocate(remaining);
        chain->replace(0, *data.data(), numWritten, remaining);
    }
    return enqueueWrite(chain->blob(), highWaterMark);
}

int Channel::write(const foundation::DataMsg& data)
{
    return write(data, k_NO_HIGH_WATER_MARK);
}

int Channel::write(const std::shared_ptr<foundation::Blob>& blob, int highWaterMark)
{
    if (!blob) {
        return write(foundation::Blob(), highWaterMark);
    }
    return write(*blob, highWaterMark);
}

int Channel::write(const foundation::Blob& blob, int highWaterMark)
{
    foundation::LockGuard guard(&d_mutex);
    if (d_closed) {
        return -2;
    }
    foundation::LockGuard writeGuard(&d_writeMutex);
    return enqueueWrite(blob, highWaterMark);
}

int Channel::write(const char* data, int length, int highWaterMark)
{
    foundation::LockGuard guard(&d_mutex);
    if (d_closed) {
        return -2;
    }
    foundation::LockGuard writeGuard(&d_writeMutex);
    QV_ASSERT_OPT(length >= 0);

    int numSent = 0;
    if (writeQueueIdle() && length > 0) {
        const int rc = foundation::SocketImpUtil::write(d_handle, data, length);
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
    // Checked before copying, so that a refused write costs no buffers.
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

int Channel::enqueueWrite(const foundation::Blob& blob, int highWaterMark)
{
    if (d_numQueued > highWaterMark) {
        return -4;
    }
    if (d_numQueued + blob.dataLength() > d_writeQueueLimit) {
        return -6;
    }
    if (blob.dataLength() == 0) {
        // Nothing to write; an empty blob would only stall the queue.
        return 0;
    }
    const std::weak_ptr<Life> life = d_life;
    const int rc = d_eventManager_p->execute([life, blob] {
        if (const std::shared_ptr<Life> alive = life.lock()) {
            alive->d_channel_p->appendBlob(blob);
        }
    });
    if (rc != 0) {
        // The dispatcher cannot be reached: the bytes would never be written.
        return -2;
    }
    ++d_numPendingAppends;
    return 0;
}

void Channel::appendBlob(const foundation::Blob& blob)
{
    QV_LOG_SET_CATEGORY("varlo.Channel");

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
        QV_LOG_TRACE << "register socket " << d_handle << " for WRITE, d_closed = " << d_closed;
        if (d_eventManager_p->registerSocketEvent(d_handle, foundation::SocketEventType::WRITE,
                                                  d_writeEventCallback) == 0) {
            d_writeRegistered = true;
        }
    }
}

void Channel::writeCallback()
{
    QV_LOG_SET_CATEGORY("varlo.Channel.writeCallback");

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
    foundation::ConstSocketBuffer vectors[k_MAX_GATHER_BUFFERS];
    const int numVectors = ChannelBuffers::describeBlob(vectors, front, d_frontOffset);
    if (numVectors == 0) {
        QV_LOG_ERROR << "writeCallback: numVecs is zero! blobLen=" << blobLength
                     << " numDataBuffers=" << front.numDataBuffers()
                     << " offset=" << d_frontOffset;
    }
    const int rc = foundation::SocketImpUtil::writev(d_handle, vectors, numVectors);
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
            QV_LOG_TRACE << "de-register socket " << d_handle
                         << " for WRITE, d_closed = " << d_closed;
            d_eventManager_p->deregisterSocketEvent(d_handle, foundation::SocketEventType::WRITE);
            d_writeRegistered = false;
        }
    }
}

int Channel::setSocketOption(int option, int level, int value)
{
    foundation::LockGuard guard(&d_mutex);
    if (d_closed) {
        return -1;
    }
    foundation::InetStreamSocket socket(d_handle, d_allocator_p);
    return socket.setOption(level, option, value) == 0 ? 0 : -1;
}

void Channel::failReads(int status)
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
        int consumed = k_NOTHING_CONSUMED;
        int needed = k_NOTHING_NEEDED;
        request.d_callback(status, &consumed, &needed, foundation::DataMsg());
    }
}

void Channel::cancelRead()
{
    {
        foundation::LockGuard guard(&d_mutex);
        if (d_closed) {
            return;
        }
    }
    failReads(foundation::ReadResult::READ_CANCELED);
}

void Channel::close()
{
    closeImpl(true);
}

void Channel::detachSocket()
{
    closeImpl(false);
}

void Channel::closeImpl(bool closeSocket)
{
    {
        foundation::LockGuard guard(&d_mutex);
        if (d_closed) {
            return;
        }
        d_closed = true;
    }
    failReads(foundation::ReadResult::READ_CLOSED);

    foundation::LockGuard guard(&d_mutex);
    // Registrations asked for from other threads take effect on the
    // dispatcher thread, after removals made there at once; the flags can
    // therefore miss one. A channel that ever registered an event removes
    // whatever its handle still has.
    const bool deregister = d_readRegistered || d_writeRegistered || d_everRegistered;
    d_readRegistered = false;
    d_writeRegistered = false;
    foundation::TcpTimerEventManager* const eventManager = d_eventManager_p;
    const foundation::SocketHandle handle = d_handle;
    d_eventManager_p->execute([eventManager, handle, deregister, closeSocket] {
        processClose(eventManager, handle, deregister, closeSocket);
    });
}

void Channel::processClose(foundation::TcpTimerEventManager* eventManager,
                           foundation::SocketHandle handle, bool deregister, bool closeSocket)
{
    QV_LOG_SET_CATEGORY("varlo.Channel");
    QV_LOG_TRACE << "processClose for handle " << handle << " deregister=" << deregister
                 << " closeSocket=" << closeSocket;
    if (deregister) {
        eventManager->deregisterSocket(handle);
    }
    if (closeSocket) {
        foundation::SocketImpUtil::close(handle);
    }
}

void Channel::setExactReadMode(int enabled)
{
    foundation::LockGuard guard(&d_mutex);
    d_exactReadMode = enabled;
}

foundation::IPv4Address Channel::localAddress() const
{
    return d_localAddress;
}

foundation::IPv4Address Channel::peerAddress() const
{
    return d_peerAddress;
}

int Channel::numReads() const
{
    // A sequentially consistent load: ordered after everything before it.
    return d_numReads.load(std::memory_order_seq_cst);
}

int Channel::numBytesRead() const
{
    // A sequentially consistent load: ordered after everything before it.
    return d_numBytesRead.load(std::memory_order_seq_cst);
}

int Channel::numWrites() const
{
    // A sequentially consistent load: ordered after everything before it.
    return d_numWrites.load(std::memory_order_seq_cst);
}

int Channel::numBytesWritten() const
{
    // A sequentially consistent load: ordered after everything before it.
    return d_numBytesWritten.load(std::memory_order_seq_cst);
}

// ---------------------------------------------------------------------------
// ChannelFactory
// ---------------------------------------------------------------------------

ChannelFactory::ChannelFactory(int writeQueueLimit, foundation::TcpTimerEventManager* eventManager,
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

Channel* ChannelFactory::allocate(foundation::SocketHandle socketHandle)
{
    QV_LOG_SET_CATEGORY("varlo.Channel");

    void* memory = d_allocator_p->allocate(sizeof(Channel));
    Channel* channel;
    try {
        channel = new (memory) Channel(socketHandle, d_writeQueueLimit, d_eventManager_p,
                                       d_bufferChainFactory_p, d_blobBufferFactory_p,
                                       d_allocator_p);
    }
    catch (...) {
        d_allocator_p->deallocate(memory);
        throw;
    }
    QV_LOG_DEBUG << "Allocated channel at " << static_cast<const void*>(channel);
    return channel;
}

void ChannelFactory::deallocate(Channel* channel)
{
    if (!channel) {
        return;
    }
    foundation::Allocator* const allocator = d_allocator_p;
    const auto destroy = [channel, allocator] {
        QV_LOG_SET_CATEGORY("varlo.Channel");
        QV_LOG_TRACE << "Deallocating channel at " << static_cast<const void*>(channel);
        channel->~Channel();
        allocator->deallocate(channel);
    };
    if (d_eventManager_p->execute(destroy) != 0) {
        // The dispatcher cannot be reached, so it runs nothing of this
        // channel any more.
        destroy();
    }
}

}  // namespace api
