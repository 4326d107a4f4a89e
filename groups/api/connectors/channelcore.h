#ifndef GROUPS_API_CONNECTORS_CHANNELCORE_H
#define GROUPS_API_CONNECTORS_CHANNELCORE_H

// `ChannelCore<Derived>`: the machinery that `Channel` (over a raw socket
// handle) and `SslChannel` (over a TLS stream socket) share: the read
// queue and its serving, the write queue with its water marks and its
// draining on WRITE events, the state, the statistics, and the deferred
// work handed to the event manager's dispatcher thread.
//
// `Derived` supplies what differs, as members the core calls (the core is
// its friend):
// - `k_LOG_CATEGORY`, `k_WRITE_LOG_CATEGORY`: the log categories of the
//   channel and of its write event;
// - optionally `k_WARN_PROCESS_READ_WITHOUT_READS`: whether serving reads
//   with none queued logs a warning and does nothing;
// - optionally `k_CANCEL_READ_IGNORED_WHEN_CLOSED`: whether `cancelRead`
//   does nothing on a closed channel;
// - `closeImpl(closeSocket)`: closing (or detaching) the channel;
// - `enqueueRead(numBytes, timeout, exact, callback)` and `readCallback()`:
//   queueing a read and taking bytes off the socket;
// - `writeQueued(vectors, numVectors, blobLength)`: one gathered socket
//   write of the head of the write queue (the socket's result);
// - optionally `traceDelivery`, `traceConsumed`, `traceReadDeregister`,
//   `traceWriteRegistering`, `traceWriteRegistered`, `traceWriteDeregister`:
//   the records the channel writes at those points (by default none).
//
// Threads as described in "channel.h".

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <memory>
#include <new>
#include <utility>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/socket/datamsg.h"
#include "foundation/socket/ipv4address.h"
#include "foundation/socket/socketimputil.h"
#include "foundation/socket/tcptimereventmanager.h"
#include "foundation/threads/mutex.h"
#include "foundation/time/timeinterval.h"
#include "groups/api/connectors/asyncchannel.h"
#include "groups/api/connectors/channelbuffers.h"

namespace qvlink::api {

template <class Derived>
class ChannelCore : public AsyncChannel {
  public:
    // The high-water mark of the data-message write without one.
    static constexpr int k_NO_HIGH_WATER_MARK = 2147483647;

    ChannelCore(const ChannelCore&) = delete;
    ChannelCore& operator=(const ChannelCore&) = delete;

    // Blob-delivering reads are not supported: -1.
    int read(int, const BlobBasedReadCallback&) override { return -1; }
    int timedRead(int, const foundation::TimeInterval&, const BlobBasedReadCallback&) override
    {
        return -1;
    }

    int read(int numBytes, const ReadCallback& callback) override
    {
        return derived().enqueueRead(numBytes, foundation::TimeInterval(), false, callback);
    }
    int timedRead(int numBytes, const foundation::TimeInterval& timeout,
                  const ReadCallback& callback) override
    {
        return derived().enqueueRead(numBytes, timeout, false, callback);
    }
    int readExact(int numBytes, const ReadCallback& callback) override
    {
        return derived().enqueueRead(numBytes, foundation::TimeInterval(), true, callback);
    }
    int timedReadExact(int numBytes, const foundation::TimeInterval& timeout,
                       const ReadCallback& callback) override
    {
        return derived().enqueueRead(numBytes, timeout, true, callback);
    }

    int write(const foundation::DataMsg& data) override
    {
        return write(data, k_NO_HIGH_WATER_MARK);
    }
    using AsyncChannel::write;

    // Always through the queue: 0 (queued), -2 (closed), -4 (more than
    // `highWaterMark` bytes already queued), -6 (the queue limit would be
    // exceeded).
    int write(const std::shared_ptr<foundation::Blob>& blob, int highWaterMark) override
    {
        if (!blob) {
            return write(foundation::Blob(), highWaterMark);
        }
        return write(*blob, highWaterMark);
    }
    int write(const foundation::Blob& blob, int highWaterMark) override
    {
        foundation::LockGuard guard(&d_mutex);
        if (d_closed) {
            return -2;
        }
        foundation::LockGuard writeGuard(&d_writeMutex);
        return enqueueWrite(blob, highWaterMark);
    }

    // Fails the pending reads with status 4.
    void cancelRead() override
    {
        if constexpr (Derived::k_CANCEL_READ_IGNORED_WHEN_CLOSED) {
            foundation::LockGuard guard(&d_mutex);
            if (d_closed) {
                return;
            }
        }
        failReads(foundation::ReadResult::READ_CANCELED);
    }

    // Close the channel: pending reads fail with status 2, queued writes
    // are dropped, the socket events are removed on the dispatcher thread;
    // `close` then releases the socket, `detachSocket` leaves it open. A
    // second call of either does nothing.
    void close() override { derived().closeImpl(true); }
    void detachSocket() override { derived().closeImpl(false); }

    void setExactReadMode(int enabled) override
    {
        foundation::LockGuard guard(&d_mutex);
        d_exactReadMode = enabled;
    }

    foundation::IPv4Address localAddress() const override { return d_localAddress; }
    foundation::IPv4Address peerAddress() const override { return d_peerAddress; }

    // Sequentially consistent loads: ordered after everything before them.
    int numReads() const override { return d_numReads.load(std::memory_order_seq_cst); }
    int numBytesRead() const override { return d_numBytesRead.load(std::memory_order_seq_cst); }
    int numWrites() const override { return d_numWrites.load(std::memory_order_seq_cst); }
    int numBytesWritten() const override
    {
        return d_numBytesWritten.load(std::memory_order_seq_cst);
    }

    foundation::SocketHandle handle() const { return d_handle; }

  protected:
    struct ReadRequest {
        ReadCallback d_callback;
        foundation::TimeInterval d_timeout;
        int d_numBytes;
        bool d_cancelled;
        bool d_exact;
    };

    using ReadQueue = std::list<ReadRequest, foundation::StlAllocator<ReadRequest>>;
    using WriteQueue = std::deque<foundation::Blob, foundation::StlAllocator<foundation::Blob>>;

    // What the event manager's callbacks and deferred functions hold: it
    // names the channel until the derived channel's destructor resets it,
    // so that nothing reaches a destroyed channel.
    struct Life {
        ChannelCore* d_channel_p;
    };

    // The channel id of the read buffer's data message.
    static constexpr int k_READ_BUFFER_CHANNEL_ID = -1;

    ChannelCore(foundation::SocketHandle handle, int writeQueueLimit,
                foundation::TcpTimerEventManager* eventManager,
                foundation::PooledBufferChainFactory* bufferChainFactory,
                foundation::BlobBufferFactory* blobBufferFactory, foundation::Allocator* allocator)
    : d_handle(handle)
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
    , d_life(std::allocate_shared<Life>(foundation::StlAllocator<Life>(d_allocator_p),
                                        Life{this}))
    , d_dispatching(false)
    , d_closed(false)
    , d_exactReadMode(0)
    , d_numReads(0)
    , d_numBytesRead(0)
    , d_numWrites(0)
    , d_numBytesWritten(0)
    {
        const std::weak_ptr<Life> life = d_life;
        d_readEventCallback = [life] {
            if (const std::shared_ptr<Life> alive = life.lock()) {
                static_cast<Derived*>(alive->d_channel_p)->readCallback();
            }
        };
        d_writeEventCallback = [life] {
            if (const std::shared_ptr<Life> alive = life.lock()) {
                alive->d_channel_p->writeCallback();
            }
        };
    }

    ~ChannelCore() override = default;

    // What a channel that does not say otherwise does: no warning for
    // serving reads with none queued, `cancelRead` acts on a closed channel
    // too, and no record at the traced points.
    static constexpr bool k_WARN_PROCESS_READ_WITHOUT_READS = false;
    static constexpr bool k_CANCEL_READ_IGNORED_WHEN_CLOSED = false;
    void traceDelivery(int) {}
    void traceConsumed(int, int) {}
    void traceReadDeregister() {}
    void traceWriteRegistering() {}
    void traceWriteRegistered() {}
    void traceWriteDeregister() {}

    Derived& derived() { return static_cast<Derived&>(*this); }

    // Reads the local and the peer address of the handle; an address whose
    // query fails stays zero.
    void readAddresses()
    {
        if (foundation::SocketImpUtil::getLocalAddress(&d_localAddress, d_handle) != 0) {
            d_localAddress = foundation::IPv4Address();
        }
        if (foundation::SocketImpUtil::getPeerAddress(&d_peerAddress, d_handle) != 0) {
            d_peerAddress = foundation::IPv4Address();
        }
    }

    // Under the lock, for the request just queued first: registers the READ
    // event of the handle. On failure drops that request (its callback is
    // never called) and returns the registration's result.
    int registerReadEvent()
    {
        const int rc = d_eventManager_p->registerSocketEvent(
            d_handle, foundation::SocketEventType::READ, d_readEventCallback);
        if (rc != 0) {
            d_readQueue.pop_back();
            return rc;
        }
        d_readRegistered = true;
        d_everRegistered = true;
        return 0;
    }

    // Has the dispatcher thread serve the requests that the buffered bytes
    // satisfy.
    void deferProcessRead()
    {
        const std::weak_ptr<Life> life = d_life;
        d_eventManager_p->execute([life] {
            if (const std::shared_ptr<Life> alive = life.lock()) {
                alive->d_channel_p->processRead();
            }
        });
    }

    // On the dispatcher thread: serves the requests that the buffered bytes
    // satisfy.
    void processRead()
    {
        QV_LOG_SET_CATEGORY(Derived::k_LOG_CATEGORY);

        foundation::LockGuard guard(&d_mutex);
        if constexpr (Derived::k_WARN_PROCESS_READ_WITHOUT_READS) {
            if (d_readQueue.empty()) {
                QV_LOG_WARN << "called with no read queued!";
                return;
            }
        }
        d_dispatching = true;
        int available = d_numBuffered;
        while (!d_readQueue.empty() &&
               (d_readQueue.front().d_cancelled || d_readQueue.front().d_numBytes <= available)) {
            ReadRequest& head = d_readQueue.front();
            // The values of the two outputs of a read callback before it runs.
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

            derived().traceDelivery(d_readBuffer.length());
            const foundation::DataMsg data = d_readBuffer;
            d_mutex.unlock();
            head.d_callback(foundation::ReadResult::READ_SUCCESS, &numConsumed, &numNeeded, data);
            d_mutex.lock();
            derived().traceConsumed(numConsumed, numNeeded);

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
            derived().traceReadDeregister();
            d_eventManager_p->deregisterSocketEvent(d_handle, foundation::SocketEventType::READ);
            d_readRegistered = false;
        }
        d_dispatching = false;
    }

    // Under both locks, after `numSent` of the `length` raw bytes at `data`
    // went to the socket: queues a copy of the rest (0, -4 or -6 as the
    // blob write). Checked before copying, so that a refused write costs
    // no buffers.
    int queueRawTail(const char* data, int numSent, int length, int highWaterMark)
    {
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

    // Under both locks: hands `blob` to the dispatcher thread for the
    // write queue.
    int enqueueWrite(const foundation::Blob& blob, int highWaterMark)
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
            // The dispatcher cannot be reached: the bytes would never be
            // written.
            return -2;
        }
        ++d_numPendingAppends;
        return 0;
    }

    // On the dispatcher thread: appends a blob handed over by
    // `enqueueWrite`.
    void appendBlob(const foundation::Blob& blob)
    {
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
            derived().traceWriteRegistering();
            if (d_eventManager_p->registerSocketEvent(
                    d_handle, foundation::SocketEventType::WRITE, d_writeEventCallback) == 0) {
                d_writeRegistered = true;
                derived().traceWriteRegistered();
            }
        }
    }

    // On the dispatcher thread: the socket is writable.
    void writeCallback()
    {
        QV_LOG_SET_CATEGORY(Derived::k_WRITE_LOG_CATEGORY);

        foundation::LockGuard guard(&d_mutex);
        if (d_closed) {
            return;
        }
        foundation::LockGuard writeGuard(&d_writeMutex);
        if (d_writeQueue.empty()) {
            if (d_writeRegistered) {
                d_eventManager_p->deregisterSocketEvent(d_handle,
                                                        foundation::SocketEventType::WRITE);
                d_writeRegistered = false;
            }
            return;
        }
        const foundation::Blob& front = d_writeQueue.front();
        const int blobLength = front.dataLength();
        foundation::ConstSocketBuffer vectors[ChannelBuffers::k_MAX_GATHER_BUFFERS];
        const int numVectors = ChannelBuffers::describeBlob(vectors, front, d_frontOffset);
        const int rc = derived().writeQueued(vectors, numVectors, blobLength);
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
                derived().traceWriteDeregister();
                d_eventManager_p->deregisterSocketEvent(d_handle,
                                                        foundation::SocketEventType::WRITE);
                d_writeRegistered = false;
            }
        }
    }

    // True when nothing is queued or on its way into the queue (under the
    // write lock).
    bool writeQueueIdle() const { return d_writeQueue.empty() && d_numPendingAppends == 0; }

    // Calls every queued request back with `status`; the head request of a
    // running `processRead` is only marked cancelled.
    void failReads(int status)
    {
        ReadQueue failed{foundation::StlAllocator<ReadRequest>(d_allocator_p)};
        {
            foundation::LockGuard guard(&d_mutex);
            if (d_dispatching && !d_readQueue.empty()) {
                // The head's callback may be running: `processRead` finishes
                // it.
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

    // Under the lock, once the channel is marked closed: forgets the event
    // registrations and returns whether the handle's events must be
    // removed. Registrations asked for from other threads take effect on
    // the dispatcher thread, after removals made there at once; the flags
    // can therefore miss one. A channel that ever registered an event
    // removes whatever its handle still has.
    bool takeRegistrations()
    {
        const bool deregister = d_readRegistered || d_writeRegistered || d_everRegistered;
        d_readRegistered = false;
        d_writeRegistered = false;
        return deregister;
    }

    // Marks the channel closed; false when it was closed already.
    bool markClosed()
    {
        foundation::LockGuard guard(&d_mutex);
        if (d_closed) {
            return false;
        }
        d_closed = true;
        return true;
    }

    foundation::SocketHandle d_handle;
    foundation::TcpTimerEventManager* d_eventManager_p;
    foundation::Allocator* d_allocator_p;
    foundation::PooledBufferChainFactory* d_bufferChainFactory_p;
    foundation::BlobBufferFactory* d_blobBufferFactory_p;
    bool d_readRegistered;
    bool d_writeRegistered;
    bool d_everRegistered;  // some event of the handle was ever registered
    foundation::DataMsg d_readBuffer;
    int d_numBuffered;
    ReadQueue d_readQueue;
    WriteQueue d_writeQueue;         // under the write lock
    foundation::Mutex d_writeMutex;  // taken only with `d_mutex` held
    int d_frontOffset;               // under the write lock
    int d_writeQueueLimit;
    int d_numQueued;                 // under the write lock
    int d_numPendingAppends;         // under the write lock
    std::shared_ptr<Life> d_life;
    foundation::TimerEventManager::Callback d_readEventCallback;
    foundation::TimerEventManager::Callback d_writeEventCallback;
    foundation::IPv4Address d_localAddress;
    foundation::IPv4Address d_peerAddress;
    mutable foundation::Mutex d_mutex;
    bool d_dispatching;
    bool d_closed;
    int d_exactReadMode;
    std::atomic<int> d_numReads;
    std::atomic<int> d_numBytesRead;
    std::atomic<int> d_numWrites;
    std::atomic<int> d_numBytesWritten;
};

// `ChannelFactoryCore<ChannelType>`: what the factories of both channels
// share: the settings every channel gets, building a channel in memory
// from the allocator and destroying it on the dispatcher thread.
template <class ChannelType>
class ChannelFactoryCore {
  public:
    // Channels get `writeQueueLimit` and work on `eventManager`, with read
    // buffers from `bufferChainFactory` and raw-byte copies from
    // `blobBufferFactory`; none of them is owned and all must outlive the
    // channels. Channels come from `allocator` (null: the default).
    ChannelFactoryCore(int writeQueueLimit, foundation::TcpTimerEventManager* eventManager,
                       foundation::PooledBufferChainFactory* bufferChainFactory,
                       foundation::BlobBufferFactory* blobBufferFactory,
                       foundation::Allocator* allocator = nullptr)
    : d_writeQueueLimit(writeQueueLimit)
    , d_eventManager_p(eventManager)
    , d_bufferChainFactory_p(bufferChainFactory)
    , d_blobBufferFactory_p(blobBufferFactory)
    , d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
    {
    }

    ChannelFactoryCore(const ChannelFactoryCore&) = delete;
    ChannelFactoryCore& operator=(const ChannelFactoryCore&) = delete;

  protected:
    ~ChannelFactoryCore() = default;

    // A new channel from `allocator` memory, built from `leading...`
    // followed by the factory's settings.
    template <class... Leading>
    ChannelType* make(Leading&&... leading)
    {
        void* memory = d_allocator_p->allocate(sizeof(ChannelType));
        try {
            return new (memory) ChannelType(std::forward<Leading>(leading)..., d_writeQueueLimit,
                                            d_eventManager_p, d_bufferChainFactory_p,
                                            d_blobBufferFactory_p, d_allocator_p);
        }
        catch (...) {
            d_allocator_p->deallocate(memory);
            throw;
        }
    }

    // Destroys `channel` (if any) on the dispatcher thread, after any
    // socket callback of it that is running, and frees its memory;
    // `trace(channel)` runs just before.
    template <class Trace>
    void destroy(ChannelType* channel, Trace trace)
    {
        if (!channel) {
            return;
        }
        foundation::Allocator* const allocator = d_allocator_p;
        const auto destroyNow = [channel, allocator, trace] {
            trace(channel);
            channel->~ChannelType();
            allocator->deallocate(channel);
        };
        if (d_eventManager_p->execute(destroyNow) != 0) {
            // The dispatcher cannot be reached, so it runs nothing of this
            // channel any more.
            destroyNow();
        }
    }

    int d_writeQueueLimit;
    foundation::TcpTimerEventManager* d_eventManager_p;
    foundation::PooledBufferChainFactory* d_bufferChainFactory_p;
    foundation::BlobBufferFactory* d_blobBufferFactory_p;
    foundation::Allocator* d_allocator_p;
};

}  // namespace qvlink::api

#endif
