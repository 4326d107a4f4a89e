#ifndef FOUNDATION_SOCKET_POOLCHANNEL_H
#define FOUNDATION_SOCKET_POOLCHANNEL_H

// One connection inside a channel pool: a non-blocking stream socket bound
// to one dispatcher, the buffer chain it reads into, the two queues it
// writes from (pending, and in progress), its counters and its copies of
// the pool's callbacks. Reached only through the pool, by channel id.
//
// Reading, the read buffers, the read time-out and every callback belong to
// the dispatcher thread. Writers on any thread serialise on the channel
// mutex, which guards the queues, the queued byte count, the write-active
// flag and the largest-queue counter; only the thread that set write-active
// writes to the socket until it is cleared. The in-flight count, the byte
// counters, the closed-directions word and the queue-full state are atomic.
// Work queued for a channel holds a shared reference to it, so the channel
// outlives its removal from the pool until that work has run. The socket is
// given back only when the channel is destroyed; closing a direction never
// shuts the socket down.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/memory/allocator.h"
#include "foundation/socket/channelevents.h"
#include "foundation/socket/channelpoolconfiguration.h"
#include "foundation/socket/datamsg.h"
#include "foundation/socket/ipv4address.h"
#include "foundation/socket/managedstreamsocket.h"
#include "foundation/socket/socketbuffer.h"
#include "foundation/socket/tcptimereventmanager.h"
#include "foundation/threads/mutex.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::foundation {

class ChannelPool;

class PoolChannel : public std::enable_shared_from_this<PoolChannel> {
  public:
    // The most vectors passed to one vectored read or write.
    static constexpr int k_MAX_VECTORS = 16;

    // Bits of the closed-directions word.
    enum { e_WRITE_CLOSED = 1, e_READ_CLOSED = 2, e_BOTH_CLOSED = 3 };

    // Queue-full states.
    enum {
        e_QUEUE_NORMAL = 0,
        e_QUEUE_FULL_QUEUED = 1,     // WRITE_QUEUE_FULL is queued for delivery
        e_QUEUE_DRAINED_QUEUED = 2,  // the queue drained; WRITE_QUEUE_DRAINED follows
        e_QUEUE_FULL_DELIVERED = 3
    };

    // A message to write: vectors (copied when queued) or the data of a
    // blob (queued by reference).
    struct Message {
        const ConstSocketBuffer* d_vectors_p = nullptr;
        int d_numVectors = 0;
        const Blob* d_blob_p = nullptr;
        std::int64_t d_length = 0;
    };

    // Switches the socket to non-blocking mode. The channel id is set by
    // `setChannelId` before the channel is announced.
    PoolChannel(ManagedStreamSocket socket, int sourceId,
                const ChannelPoolConfiguration& configuration, bool allowHalfOpen,
                bool writeOnDispatcherOnly, const ChannelStateChangeCallback& channelStateCallback,
                const DataReadCallback& dataReadCallback, PooledBufferChainFactory* readChainFactory,
                BlobBufferFactory* writeBufferFactory, TcpTimerEventManager* dispatcher,
                int dispatcherIndex, ChannelPool* pool, const IPv4Address& peerAddress,
                Allocator* allocator = nullptr);

    ~PoolChannel();

    PoolChannel(const PoolChannel&) = delete;
    PoolChannel& operator=(const PoolChannel&) = delete;

    void setChannelId(int channelId) { d_channelId.store(channelId, std::memory_order_relaxed); }
    int channelId() const { return d_channelId.load(std::memory_order_relaxed); }
    int sourceId() const { return d_sourceId; }

    void setUserData(void* userData) { d_userData.store(userData, std::memory_order_relaxed); }

    // From any thread: 0, -2, -3 or -4 as the pool's `write` says.
    int write(const Message& message, int highWaterMark);

    // Closes the directions of `type`: 1 when they were all closed already,
    // else 0 with the events dispatched.
    int shutdown(int type);

    // On the dispatcher thread: delivers CHANNEL_OPENED and marks the
    // channel opened.
    void notifyOpened();

    // On the dispatcher thread.
    void enableReading();

    // Stops reading: at once when `onDispatcher`, else dispatched there.
    void disableReading(bool onDispatcher);

    StreamSocket* socket() const { return d_socket.get(); }
    TcpTimerEventManager* dispatcher() const { return d_dispatcher_p; }
    int dispatcherIndex() const { return d_dispatcherIndex; }
    const IPv4Address& peerAddress() const { return d_peerAddress; }

    std::int64_t bytesRead() const { return d_bytesRead.load(std::memory_order_relaxed); }
    std::int64_t bytesRequested() const
    {
        return d_bytesRequested.load(std::memory_order_relaxed);
    }
    std::int64_t bytesWritten() const { return d_bytesWritten.load(std::memory_order_relaxed); }
    std::int64_t maxQueued() const { return d_maxQueued.load(std::memory_order_relaxed); }
    // Queued plus in flight.
    std::int64_t currentQueued() const;

  private:
    // A queue of buffer references; the bytes of copied messages go into
    // buffers of the queue's own, filled one after the other.
    class WriteQueue {
      public:
        explicit WriteQueue(Allocator* allocator);

        bool empty() const { return d_numBytes == 0; }
        std::int64_t numBytes() const { return d_numBytes; }

        // Appends the message's bytes from `offset` on.
        void append(const Message& message, std::int64_t offset,
                    BlobBufferFactory* bufferFactory);

        // Up to k_MAX_VECTORS vectors over the bytes not yet written;
        // returns how many.
        int gather(ConstSocketBuffer* vectors) const;

        // Drops `numBytes` written bytes from the front.
        void drop(std::int64_t numBytes);

        void swap(WriteQueue& other);
        void clear();

      private:
        struct Entry {
            std::shared_ptr<char> d_buffer;
            int d_length;
        };

        void appendShared(const std::shared_ptr<char>& buffer, int length);
        void appendCopy(const char* bytes, int length, BlobBufferFactory* bufferFactory);

        std::deque<Entry, StlAllocator<Entry>> d_entries;
        int d_offset = 0;        // bytes already written of the first entry
        int d_ownCapacity = 0;   // size of the last entry's own buffer; 0 when not own
        std::int64_t d_numBytes = 0;
    };

    using Ptr = std::shared_ptr<PoolChannel>;

    bool isWriteClosed() const;
    bool isReadClosed() const;
    bool onDispatcherThread() const;

    // Queues `function` on the dispatcher, holding a reference to this
    // channel.
    template <class Function>
    void dispatch(Function function);

    void deliverEvent(int event);

    // The dispatcher's reading.
    void readHandler();
    void deliver(int numNewBytes);
    void readTimeoutHandler();
    void armReadTimeout(const TimeInterval& deadline);
    void cancelReadTimeout();

    // The dispatcher's writing.
    void registerForWrite();
    void writeHandler(bool eventForm);

    // Under the channel mutex: moves the pending queue to the in-progress
    // queue and returns true when it held bytes; else clears write-active
    // and returns false, with *closeWrite set when a graceful close waits
    // for the queue to drain.
    bool takePending(bool* closeWrite);

    // What a drain to the low-water mark asks for.
    enum { e_DRAIN_NOTHING, e_DRAIN_DELIVER, e_DRAIN_DISPATCH };

    // Under the channel mutex, after bytes were written: the queue-full
    // transitions at the low-water mark. A drain while WRITE_QUEUE_FULL is
    // still queued is left to that notice; after it was delivered, the drain
    // is delivered at once (`atOnce`, on the dispatcher thread) or
    // dispatched.
    int noteDrained(bool atOnce);

    // Without the channel mutex: carries out what `noteDrained` asked for.
    void notifyDrained(int action);

    // The dispatched WRITE_QUEUE_FULL notice; delivers WRITE_QUEUE_DRAINED
    // right after it when the queue drained meanwhile.
    void notifyFull();

    // Closes the directions of `type` (a ShutdownType), delivering the
    // events at once (on the dispatcher thread) or dispatched.
    void closeDirections(int type, bool atOnce);

    // The closed bits of a shutdown of `type`; a graceful one closes only
    // the read side while data waits to be written, which its callers
    // decide.
    static int closedBits(int type);
    void deliverClosingEvent(int event);

    ManagedStreamSocket d_socket;
    std::atomic<int> d_channelId{0};
    int d_sourceId;
    std::atomic<void*> d_userData{nullptr};
    ChannelStateChangeCallback d_channelStateCallback;
    DataReadCallback d_dataReadCallback;
    ChannelPool* d_pool_p;
    TcpTimerEventManager* d_dispatcher_p;
    int d_dispatcherIndex;
    PooledBufferChainFactory* d_readChainFactory_p;
    BlobBufferFactory* d_writeBufferFactory_p;
    IPv4Address d_peerAddress;

    // Settings fixed at admission.
    bool d_allowHalfOpen;
    bool d_writeOnDispatcherOnly;
    bool d_roundRobin;
    bool d_readTimeoutEnabled;
    TimeInterval d_readTimeout;
    std::int64_t d_lowWater;
    std::int64_t d_highWater;
    int d_minMessageSizeIn;

    std::atomic<int> d_closed{0};
    std::atomic<bool> d_opened{false};
    std::atomic<bool> d_gracefulPending{false};

    // Dispatcher only.
    bool d_readingEnabled = false;
    bool d_readRegistered = false;
    bool d_writeRegistered = false;
    SocketBuffer d_readVectors[k_MAX_VECTORS];
    int d_numReadVectors = 0;
    DataMsg d_readMsg;  // the chain of unconsumed data
    int d_numHeld = 0;
    int d_threshold = 0;
    TimerEventManager::TimerHandle d_readTimer = TimerEventManager::k_NULL_TIMER;

    // Writing.
    Mutex d_mutex;
    bool d_writeActive = false;     // under the mutex
    WriteQueue d_pending;           // under the mutex
    WriteQueue d_inProgress;        // owned by the thread that set write-active
    std::atomic<std::int64_t> d_numQueued{0};  // the pending queue's bytes, changed under the mutex
    std::atomic<std::int64_t> d_inFlight{0};
    std::atomic<int> d_queueFull{e_QUEUE_NORMAL};

    std::atomic<std::int64_t> d_bytesRead{0};
    std::atomic<std::int64_t> d_bytesWritten{0};
    std::atomic<std::int64_t> d_bytesRequested{0};
    std::atomic<std::int64_t> d_maxQueued{0};
};

}  // namespace qvlink::foundation

#endif
