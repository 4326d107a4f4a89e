/*
 * Moves bytes between callers and a TLS stream socket, queueing reads and writes that cannot
 * finish at once. Reads gather in one buffer chain: enqueueRead registers for READ events,
 * readCallback pulls decrypted bytes until the socket runs dry or the head request is met, and
 * processRead is then run with the mutex released. Writes go straight to the socket when nothing
 * is queued, otherwise behind what waits. d_mutex guards the socket pointer and read state, and is
 * taken before d_writeMutex. Closing happens once and leaves deregistration and disposal to the
 * event manager, so these can run after the channel is gone.
 */
#include "groups/api/connectors/sslchannel.h"

#include <algorithm>
#include <new>
#include <utility>

#include "foundation/logging/log.h"
#include "groups/api/connectors/channelbuffers.h"
#include "groups/api/connectors/sslstreamsocketfactory.h"

namespace qvlink::api {

SslChannel::SslChannel(SslStreamSocket* socket, const DisposalFunction& dispose,
                       int writeQueueLimit, foundation::TcpTimerEventManager* eventManager,
                       foundation::PooledBufferChainFactory* bufferChainFactory,
                       foundation::BlobBufferFactory* blobBufferFactory,
                       foundation::Allocator* allocator)
: ChannelCore<SslChannel>(socket->handle(), writeQueueLimit, eventManager, bufferChainFactory,
                          blobBufferFactory, allocator)
, d_socket_p(socket)
, d_dispose(dispose)
{
    // The read loop and the direct write count on e_ERROR_WOULDBLOCK coming back when the socket
    // can do no more, hence the blocking mode set here.
    QV_LOG_SET_CATEGORY(k_LOG_CATEGORY);
    readAddresses();
    foundation::SocketImpUtil::setBlockingMode(d_handle, 1);
    QV_LOG_TRACE << "creating sslchannel for handle " << d_handle;
}

// Pending reads are failed first so that they report READ_CANCELED, not the READ_CLOSED that
// closeImpl passes. After releaseSocket has closed the channel, closeImpl returns at once and the
// socket stays with its new owner. Dropping d_life last turns callbacks still queued in the event
// manager into no-ops.
SslChannel::~SslChannel()
{
    QV_LOG_SET_CATEGORY(k_LOG_CATEGORY);
    QV_LOG_TRACE << "destruct sslchannel, cancelRead...";
    failReads(foundation::ReadResult::READ_CANCELED);
    QV_LOG_TRACE << "closing channel...";
    closeImpl(true);
    QV_LOG_TRACE << "done.";
    d_life.reset();
}

// Hands the open socket to the caller. The pointer is copied out before detaching because closing
// sets d_socket_p to null; for a channel already closed the result is therefore null.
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

// Returns 0 once the request is queued and reading is arranged, -2 on a closed channel and -1 if
// the READ event cannot be registered. Only a request that becomes the head sets anything in
// motion; one queued behind others returns early.
int SslChannel::enqueueRead(int numBytes, const foundation::TimeInterval& timeout, bool exact,
                            const ReadCallback& callback)
{
    QV_LOG_SET_CATEGORY(k_LOG_CATEGORY);

    foundation::LockGuard guard(&d_mutex);
    if (d_closed) {
        return -2;
    }
    d_readQueue.push_back(ReadRequest{callback, timeout, numBytes, false, exact});
    if (d_readQueue.size() != 1) {
        return 0;
    }
    if (d_numBuffered >= numBytes) {
        QV_LOG_TRACE << "enqueueRead: Process data already available";
        deferProcessRead();
    }
    else if (d_socket_p->pendingBytes() > 0) {
        // Bytes decrypted inside the TLS library already: no READ event
        // announces them.
        const std::weak_ptr<Life> life = d_life;
        // The callback can run after the channel is destroyed, so it holds a weak reference to
        // d_life and does nothing once that has expired.
        d_eventManager_p->execute([life] {
            if (const std::shared_ptr<Life> alive = life.lock()) {
                static_cast<SslChannel*>(alive->d_channel_p)->readCallback();
            }
        });
    }
    // Registration is needed even when bytes were at hand, since they may not cover this request
    // or those queued later.
    const int rc = registerReadEvent();
    if (rc != 0) {
        QV_LOG_WARN << "Failed to register Socket " << d_handle << ", error = " << rc;
        return -1;
    }
    return 0;
}

void SslChannel::readCallback()
{
    while (readOnce()) {
    }
}

// One pass over the socket; true asks readCallback for another. Reads that are not exact drain
// everything available, while an exact read takes at most what the head still lacks, leaving the
// rest in the socket.
bool SslChannel::readOnce()
{
    QV_LOG_SET_CATEGORY("SslChannel.readCallback");

    foundation::LockGuard guard(&d_mutex);
    if (d_closed) {
        return false;
    }
    // Without deregistering, the unread bytes would keep raising READ events. Clearing
    // d_readRegistered lets a later enqueueRead register again.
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
        // With a head request for 10 bytes and 4 buffered, 6 are wanted. With 12 buffered the
        // result is -2, and the head is served without a read.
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
    // The chain is allocated on demand and given back below when a pass ends with nothing
    // buffered, so an idle channel holds no read buffer.
    if (!d_readBuffer.data()) {
        d_readBuffer.setData(d_bufferChainFactory_p->allocate(1));
    }
    foundation::PooledBufferChain& chain = *d_readBuffer.data();
    const int bufferSize = chain.bufferSize();

    while (true) {
        // Free space behind the buffered bytes. With 4096-byte buffers, two in the chain and 5000
        // bytes held, room is 3192 and reading resumes in buffer 1 at offset 904. At 8192 bytes
        // room is 0, so a third buffer is added, and dropped again if the read yields nothing.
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
        // Nothing more can be had now, or an exact read got its share, possibly only part of it.
        // Any other negative result closes the channel.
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
            // processRead ran without the mutex, so the channel may have been closed or the queue
            // changed meanwhile; everything is checked afresh. The next pass works out the wanted
            // count anew for whichever request is then the head.
            return !d_closed && d_socket_p && !d_readQueue.empty() &&
                   !d_readQueue.front().d_cancelled && d_socket_p->pendingBytes() > 0;
        }
        guard.release()->unlock();
        close();
        return false;
    }
}

void SslChannel::traceConsumed(int numConsumed, int numNeeded)
{
    QV_LOG_SET_CATEGORY(k_LOG_CATEGORY);
    QV_LOG_TRACE << "Socket " << d_handle << " nConsumed = " << numConsumed
                 << " nNeeded = " << numNeeded;
}

void SslChannel::traceWriteRegistered()
{
    QV_LOG_SET_CATEGORY(k_LOG_CATEGORY);
    QV_LOG_TRACE << "registered socket " << d_handle << " for WRITE";
}

void SslChannel::traceWriteDeregister()
{
    QV_LOG_SET_CATEGORY(k_WRITE_LOG_CATEGORY);
    QV_LOG_TRACE << "de-registering socket " << d_handle << " for WRITE";
}

// Queues a message without trying the socket first. -4 means the queue already exceeds
// highWaterMark, whatever the message's size; -2 means the channel is closed or the message would
// pass the limit: 900 queued plus 200 against a limit of 1000 is refused. A message without data
// counts as written.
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

int SslChannel::write(const char* data, int length, int highWaterMark)
{
    foundation::LockGuard guard(&d_mutex);
    if (d_closed) {
        return -2;
    }
    foundation::LockGuard writeGuard(&d_writeMutex);
    int numSent = 0;
    // Sending directly while older data is queued would put bytes out of order. If 600 of 1000
    // bytes go out here, the tail from offset 600 is queued; on e_ERROR_WOULDBLOCK numSent stays 0
    // and all of it is.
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
    return queueRawTail(data, numSent, length, highWaterMark);
}

int SslChannel::writeQueued(const foundation::ConstSocketBuffer* vectors, int numVectors, int)
{
    QV_LOG_SET_CATEGORY(k_WRITE_LOG_CATEGORY);
    const int rc = d_socket_p->writev(vectors, numVectors);
    if (rc < 0 && rc != foundation::SocketStatus::e_ERROR_WOULDBLOCK) {
        QV_LOG_INFO << "socket(" << d_handle << ")->write(" << numVectors << ") = " << rc
                    << " d_closed = " << d_closed;
    }
    return rc;
}

// The parameters come as option, then level, whereas the socket's setOption takes the level first.
int SslChannel::setSocketOption(int option, int level, int value)
{
    foundation::LockGuard guard(&d_mutex);
    if (d_closed || !d_socket_p) {
        return -1;
    }
    return d_socket_p->setOption(level, option, value);
}

// markClosed lets only the first call through, which makes repeated closing harmless. With
// closeSocket false the socket is neither closed nor disposed of, only its events are
// deregistered.
void SslChannel::closeImpl(bool closeSocket)
{
    QV_LOG_SET_CATEGORY(k_LOG_CATEGORY);
    if (!markClosed()) {
        return;
    }
    failReads(foundation::ReadResult::READ_CLOSED);

    foundation::LockGuard guard(&d_mutex);
    const bool deregister = takeRegistrations();
    SslStreamSocket* const socket = d_socket_p;
    d_socket_p = nullptr;
    foundation::TcpTimerEventManager* const eventManager = d_eventManager_p;
    const foundation::SocketHandle handle = d_handle;
    if (closeSocket) {
        const DisposalFunction dispose = d_dispose;
        // Captures copies rather than the channel, which may be gone when this runs. The handle is
        // deregistered before disposal, since a closed handle's number can be reused by a new
        // socket.
        d_eventManager_p->execute([eventManager, handle, deregister, dispose, socket] {
            QV_LOG_SET_CATEGORY(k_LOG_CATEGORY);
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
            QV_LOG_SET_CATEGORY(k_LOG_CATEGORY);
            QV_LOG_TRACE << "deregisterSocket for handle " << handle;
            eventManager->deregisterSocket(handle);
        });
    }
}

// ---------------------------------------------------------------------------
// SslChannelFactory
// ---------------------------------------------------------------------------

SslChannel* SslChannelFactory::create(SslStreamSocket* socket,
                                      SslStreamSocketFactory* socketFactory)
{
    // The factory is captured as a plain pointer and used when the queued close runs, so it must
    // outlive the channel and that pending work.
    const SslChannel::DisposalFunction dispose = [socketFactory](SslStreamSocket* s,
                                                                 bool closeHandle) {
        socketFactory->disposeSocket(s, closeHandle);
    };
    return make(socket, dispose);
}

void SslChannelFactory::deallocate(SslChannel* channel)
{
    destroy(channel, [](const SslChannel*) {});
}

}  // namespace qvlink::api
