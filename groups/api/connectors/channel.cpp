/*
 * Moves bytes between one TCP socket and the users of a channel. Read requests wait in a queue; on
 * the dispatcher thread `readCallback` fills the read chain from the socket and `processRead`
 * serves the requests from it. Writes try the socket first on the caller's thread and leave the
 * rest to the write queue. `closeImpl` ends both directions: it fails the waiting reads and queues
 * `processClose`, which lets go of the handle. `d_mutex` covers the closed state and the reads;
 * writers take `d_writeMutex` after it.
 */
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

namespace qvlink::api {

Channel::Channel(foundation::SocketHandle socketHandle, int writeQueueLimit,
                 foundation::TcpTimerEventManager* eventManager,
                 foundation::PooledBufferChainFactory* bufferChainFactory,
                 foundation::BlobBufferFactory* blobBufferFactory, foundation::Allocator* allocator)
: ChannelCore<Channel>(socketHandle, writeQueueLimit, eventManager, bufferChainFactory,
                       blobBufferFactory, allocator)
{
    // Direct writes run on the caller's thread with both mutexes held, and reads run on the
    // dispatcher thread, so a blocking handle could stall either.
    foundation::SocketImpUtil::setBlockingMode(d_handle, 1);
    readAddresses();
}

Channel::~Channel()
{
    // Must come before `closeImpl`, which would fail the waiting reads as closed instead of
    // cancelled.
    cancelRead();
    closeImpl(true);
    // From here on no callback or deferred function reaches this channel.
    d_life.reset();
}

int Channel::enqueueRead(int numBytes, const foundation::TimeInterval& timeout, bool exact,
                         const ReadCallback& callback)
{
    QV_LOG_SET_CATEGORY(k_LOG_CATEGORY);

    foundation::LockGuard guard(&d_mutex);
    QV_LOG_TRACE << "enqueueRead for " << numBytes
                 << " bytes, status = " << (d_closed ? "closed" : "open");
    if (d_closed) {
        return -2;
    }
    d_readQueue.push_back(ReadRequest{callback, timeout, numBytes, false, exact});
    // Only the request that becomes the head needs the READ event; later ones wait behind it under
    // the same registration.
    if (d_readQueue.size() == 1) {
        // Enough bytes may be left over from an earlier read, and the socket might never become
        // readable again. Serving is deferred because the mutex is held here and read callbacks
        // run without a lock.
        if (d_numBuffered >= numBytes) {
            deferProcessRead();
        }
        QV_LOG_TRACE << "register socket " << d_handle << " for READ, d_closed = " << d_closed;
        if (registerReadEvent() != 0) {
            return -3;
        }
    }
    return 0;
}

void Channel::readCallback()
{
    QV_LOG_SET_CATEGORY(k_LOG_CATEGORY);

    foundation::LockGuard guard(&d_mutex);
    if (d_closed) {
        // The events of a closed channel are being removed; the socket's
        // bytes are no longer this channel's.
        return;
    }
    // Either the channel's mode or the head request alone can make this read exact. Past the next
    // check `exact` implies a non-empty queue, so `front()` is valid below. A read that is not
    // exact may run with no request waiting and buffers bytes ahead.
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
        // With 100 bytes asked for and 40 buffered, 60 are wanted. Taking more would keep bytes
        // from the socket's next owner after `detachSocket`.
        wanted = d_readQueue.front().d_numBytes - d_numBuffered;
        if (wanted < 1) {
            // The buffered bytes already satisfy the head request: serve it
            // without taking anything more off the socket.
            QV_LOG_WARN << "numBytesToRead is <=0, setting to numBytesNeeded"
                        << d_readQueue.front().d_numBytes;
            // `release` takes the mutex away from the guard, so it is unlocked once, here, and
            // callbacks run without it.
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
    // Space left behind the buffered bytes. With 4096-byte buffers, one buffer and 1000 bytes
    // held, it is 3096 and the read starts at offset 1000 of buffer 0. With 4096 held it is 0, so
    // the chain grows to 8192 and the read starts at offset 0 of buffer 1.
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
        // Sets the length to the bytes really received, as the growth above asked for a whole
        // buffer.
        chain.setLength(d_numBuffered);
        guard.release()->unlock();
        processRead();
        return;
    }
    if (d_numBuffered == 0) {
        // Keep no chain that holds no data.
        d_readBuffer.setData(nullptr);
    }
    // Nothing to read for now: the channel stays open and waits for the next event. Other results
    // without data close it.
    if (rc == foundation::SocketStatus::e_ERROR_WOULDBLOCK) {
        return;
    }
    // Closing locks `d_mutex` again and fails the waiting reads through their callbacks, so it
    // must not be held.
    guard.release()->unlock();
    close();
}

// This and the trace methods below are private and non-virtual; the friend declaration opens them
// to the base `ChannelCore<Channel>`.
void Channel::traceDelivery(int length)
{
    QV_LOG_SET_CATEGORY(k_LOG_CATEGORY);
    QV_LOG_TRACE << "calling readCallback with data of length " << length;
}

void Channel::traceConsumed(int numConsumed, int numNeeded)
{
    QV_LOG_SET_CATEGORY(k_LOG_CATEGORY);
    QV_LOG_TRACE << "callback returned: nConsumed = " << numConsumed
                 << " nNeeded = " << numNeeded;
}

void Channel::traceReadDeregister()
{
    QV_LOG_SET_CATEGORY(k_LOG_CATEGORY);
    QV_LOG_TRACE << "de-register socket " << d_handle << " for READ, d_closed = " << d_closed;
}

void Channel::traceWriteRegistering()
{
    QV_LOG_SET_CATEGORY(k_LOG_CATEGORY);
    QV_LOG_TRACE << "register socket " << d_handle << " for WRITE, d_closed = " << d_closed;
}

// Logs under the write event's category, as `writeQueued` does, unlike the other trace methods.
void Channel::traceWriteDeregister()
{
    QV_LOG_SET_CATEGORY(k_WRITE_LOG_CATEGORY);
    QV_LOG_TRACE << "de-register socket " << d_handle << " for WRITE, d_closed = " << d_closed;
}

int Channel::write(const foundation::DataMsg& data, int highWaterMark)
{
    QV_LOG_SET_CATEGORY(k_LOG_CATEGORY);

    foundation::LockGuard guard(&d_mutex);
    if (d_closed) {
        return -2;
    }
    // Both `write` overloads take the two mutexes in this order; reversing it in one place could
    // deadlock.
    foundation::LockGuard writeGuard(&d_writeMutex);

    const int length = data.length();
    int numWritten = 0;
    // Bytes may go straight to the socket only while nothing is queued, or they would overtake
    // earlier ones.
    if (writeQueueIdle() && data.data()) {
        foundation::ConstSocketBuffer vectors[ChannelBuffers::k_MAX_GATHER_BUFFERS];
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
    // The mark is compared with what is already queued, the limit with the total including this
    // message. With 700 queued, a mark of 700 passes, but 400 more bytes under a limit of 1000
    // give -2.
    if (d_numQueued > highWaterMark) {
        return -4;
    }
    if (d_numQueued + remaining > d_writeQueueLimit) {
        return -2;
    }
    std::shared_ptr<foundation::PooledBufferChain> chain = data.data();
    // After 600 of 1000 bytes were sent, the last 400 are copied from offset 600 into a new chain;
    // the message's own chain would send the first 600 again.
    if (numWritten > 0) {
        chain = d_bufferChainFactory_p->allocate(remaining);
        chain->replace(0, *data.data(), numWritten, remaining);
    }
    return enqueueWrite(chain->blob(), highWaterMark);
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
        // A failed send is not reported here, not even for a dead connection: `numSent` stays 0
        // and all bytes go to `queueRawTail`. If 30 of 100 were sent, the last 70 remain.
        const int rc = foundation::SocketImpUtil::write(d_handle, data, length);
        if (rc > 0) {
            d_numWrites.fetch_add(1, std::memory_order_relaxed);
            d_numBytesWritten.fetch_add(rc, std::memory_order_relaxed);
            numSent = rc;
        }
    }
    return queueRawTail(data, numSent, length, highWaterMark);
}

// Hands the result of `writev` back without touching the counters. With no vectors the log record
// reads the front entry, so the write queue must not be empty then.
int Channel::writeQueued(const foundation::ConstSocketBuffer* vectors, int numVectors,
                         int blobLength)
{
    QV_LOG_SET_CATEGORY(k_WRITE_LOG_CATEGORY);
    if (numVectors == 0) {
        QV_LOG_ERROR << "writeCallback: numVecs is zero! blobLen=" << blobLength
                     << " numDataBuffers=" << d_writeQueue.front().numDataBuffers()
                     << " offset=" << d_frontOffset;
    }
    return foundation::SocketImpUtil::writev(d_handle, vectors, numVectors);
}

int Channel::setSocketOption(int option, int level, int value)
{
    // Held during the call because `closeImpl` needs the same mutex before it queues the closing
    // of the handle.
    foundation::LockGuard guard(&d_mutex);
    if (d_closed) {
        return -1;
    }
    foundation::InetStreamSocket socket(d_handle, d_allocator_p);
    return socket.setOption(level, option, value) == 0 ? 0 : -1;
}

void Channel::closeImpl(bool closeSocket)
{
    // Only the first close or detach gets past this point, so destroying a detached channel does
    // not close the socket that now has another owner.
    if (!markClosed()) {
        return;
    }
    // Runs before the lock below is taken, since it calls the read callbacks.
    failReads(foundation::ReadResult::READ_CLOSED);

    foundation::LockGuard guard(&d_mutex);
    const bool deregister = takeRegistrations();
    foundation::TcpTimerEventManager* const eventManager = d_eventManager_p;
    const foundation::SocketHandle handle = d_handle;
    // The function captures copies and not `this`, because the channel may be gone when the
    // dispatcher thread runs it.
    d_eventManager_p->execute([eventManager, handle, deregister, closeSocket] {
        processClose(eventManager, handle, deregister, closeSocket);
    });
}

void Channel::processClose(foundation::TcpTimerEventManager* eventManager,
                           foundation::SocketHandle handle, bool deregister, bool closeSocket)
{
    QV_LOG_SET_CATEGORY(k_LOG_CATEGORY);
    QV_LOG_TRACE << "processClose for handle " << handle << " deregister=" << deregister
                 << " closeSocket=" << closeSocket;
    // Deregistering comes before closing: the system may reuse a closed handle's number at once,
    // and the events removed could then be another socket's. A detached socket is deregistered
    // too, but stays open.
    if (deregister) {
        eventManager->deregisterSocket(handle);
    }
    if (closeSocket) {
        foundation::SocketImpUtil::close(handle);
    }
}

// ---------------------------------------------------------------------------
// ChannelFactory
// ---------------------------------------------------------------------------

Channel* ChannelFactory::allocate(foundation::SocketHandle socketHandle)
{
    QV_LOG_SET_CATEGORY("varlo.Channel");

    Channel* const channel = make(socketHandle);
    QV_LOG_DEBUG << "Allocated channel at " << static_cast<const void*>(channel);
    return channel;
}

void ChannelFactory::deallocate(Channel* channel)
{
    // The lambda captures nothing, so it sets the log category itself; it uses only the channel's
    // address.
    destroy(channel, [](const Channel* dying) {
        QV_LOG_SET_CATEGORY("varlo.Channel");
        QV_LOG_TRACE << "Deallocating channel at " << static_cast<const void*>(dying);
    });
}

}  // namespace qvlink::api
