#ifndef FOUNDATION_SOCKET_CHANNELPOOLCHANNEL_H
#define FOUNDATION_SOCKET_CHANNELPOOLCHANNEL_H

// The asynchronous channel over one channel of a channel pool. Reads are
// queued in request order and fed by `deliverData`, which the owner calls
// from the pool's data callback on the channel's dispatcher thread; writes,
// the socket option and closing go to the pool by channel id.
//
// Reading on the pool channel is enabled when the read queue goes from
// empty to one entry and disabled when a finished read empties it.
// Received bytes that no read has consumed yet stay with the pool while it
// can keep them (the reader consumed nothing); once a reader has consumed
// part of them, the rest moves into this channel's pending message, and a
// read queued while the pending message already holds enough bytes is
// served by a delivery pass on the dispatcher without waiting for new data.
//
// Time-outs, cancellation notices and those delivery passes are one-shot
// clocks of the pool on the channel's dispatcher, with ids from
// channelId + 0x800001 upward (0x1000001 is added on a collision). When the
// channel has a lifetime owner, each such clock holds a weak reference to
// it and does nothing once the owner is gone; without one, the caller
// keeps the channel alive until its clocks have run or been removed.
//
// Reads, writes, `cancelRead` and `close` may come from any thread; no read
// callback runs while the channel's mutex is held, so a callback may queue
// the next read, cancel or close. Lock order: the owner's locks, then the
// channel's mutex, then the pool's locks. Pool calls that may wait for a
// dispatcher (enabling reading, adding clocks, shutting down) are made
// without the mutex, since the dispatcher delivers data under it.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/memory/allocator.h"
#include "foundation/socket/datamsg.h"
#include "foundation/socket/ipv4address.h"
#include "foundation/socket/transportasyncchannel.h"
#include "foundation/threads/mutex.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::foundation {

class ChannelPool;

class ChannelPoolChannel : public TransportAsyncChannel {
  public:
    // The first clock id of a channel is its id plus this plus 1.
    static constexpr std::uint32_t k_CLOCK_ID_BASE = 0x800000;

    // Added to the clock id when the id is in use.
    static constexpr std::uint32_t k_CLOCK_ID_COLLISION_STEP = 0x1000001;

    // Over channel `channelId` of `pool`; new pending chains come from
    // `chainFactory`, the blobs of blob-based reads from `blobFactory`
    // (neither owned). Reads the channel's local address (errors ignored:
    // it stays 0.0.0.0:0) and peer address from the pool.
    ChannelPoolChannel(int channelId, ChannelPool* pool, PooledBufferChainFactory* chainFactory,
                       BlobBufferFactory* blobFactory, Allocator* allocator = nullptr);

    // Cancels the queued reads (their notices follow unless the channel was
    // closed).
    ~ChannelPoolChannel() override;

    ChannelPoolChannel(const ChannelPoolChannel&) = delete;
    ChannelPoolChannel& operator=(const ChannelPoolChannel&) = delete;

    // The object whose life bounds this channel's (the channel is destroyed
    // only after it): clocks queued for the channel hold a weak reference
    // to it. Set before the first read.
    void setLifetimeOwner(const std::weak_ptr<void>& owner);

    // 0 queued; -6 the channel is closed.
    int read(int numBytes, const BlobBasedReadCallback& callback) override;
    int read(int numBytes, const ReadCallback& callback) override;
    int timedRead(int numBytes, const TimeInterval& timeout,
                  const BlobBasedReadCallback& callback) override;
    int timedRead(int numBytes, const TimeInterval& timeout,
                  const ReadCallback& callback) override;

    // The pool's write results: 0 accepted; -2 or -4 refused at the
    // high-water mark; -3 the write side is closed or closing; -5 the
    // channel is no longer in the pool.
    int write(const DataMsg& data, int highWaterMark) override;
    // With no limit of the caller's (2147483647).
    int write(const DataMsg& data) override;
    int write(const std::shared_ptr<Blob>& blob, int highWaterMark) override;
    int write(const Blob& blob, int highWaterMark) override;

    // The pool's `setChannelSocketOption` result.
    int setSocketOption(int option, int level, int value) override;

    // Removes every queued read and delivers READ_CANCELED to each, on the
    // dispatcher thread after this call returns, in request order. A read
    // whose callback is running gets its notice after the callback returns,
    // unless the callback finished it. Reading stays enabled.
    void cancelRead() override;

    // Closes the pool channel gracefully; queued reads are dropped without
    // any callback, and later reads return -6.
    void close() override;

    // As read at construction.
    IPv4Address localAddress() const override;
    IPv4Address peerAddress() const override;

    int channelId() const { return d_channelId; }

    // The pool that holds the channel.
    ChannelPool* channelPool() const { return d_pool_p; }

    // The pool's data for this channel, on its dispatcher thread: serves the
    // queued reads in order. *numConsumed is 0 when the pool should keep the
    // data (no reader took anything and nothing was pending), else the whole
    // length of `msg`; *numNeeded is the further bytes the first read waits
    // for (at least 1).
    void deliverData(int* numConsumed, int* numNeeded, const DataMsg& msg);

  private:
    enum CallbackTag { e_DATA_MSG = 1, e_BLOB = 2 };

    struct ReadQueueEntry {
        int d_tag;
        ReadCallback d_readCallback;
        BlobBasedReadCallback d_blobCallback;
        TimeInterval d_timeout;
        int d_timerId;
        int d_numBytes;
        int d_progress;  // 0 pending; else the ReadResult to deliver
        std::uint64_t d_serial;  // tells the entry to its time-out
    };

    using ReadQueue = std::list<ReadQueueEntry, StlAllocator<ReadQueueEntry>>;

    int enqueue(ReadQueueEntry&& entry);

    // Registers `function` as a one-shot clock at `time`, bound to this
    // channel's lifetime owner; the pool's result, with the id used in
    // `*clockId`.
    int registerClock(const std::function<void()>& function, const TimeInterval& time,
                      int* clockId);

    // Calls the entry's callback with `result` and no data: a message
    // carrying `msgChannelId`, or an empty blob and `blobChannelId`.
    static void notify(const ReadQueueEntry& entry, int result, int msgChannelId,
                       int blobChannelId);

    // With the mutex held: erases the first entry, then (without the mutex)
    // removes its clock and, with `withNotification`, delivers its mark.
    void removeFirst(bool withNotification);

    void onTimeout(std::uint64_t serial);

    // A delivery pass over the pending message alone.
    void deliverPending();

    void setPending(std::shared_ptr<PooledBufferChain> chain);

    int d_channelId;
    ChannelPool* d_pool_p;
    PooledBufferChainFactory* d_chainFactory_p;
    BlobBufferFactory* d_blobFactory_p;
    Allocator* d_allocator_p;
    mutable Mutex d_mutex;
    bool d_delivering = false;  // under the mutex
    bool d_closed = false;      // under the mutex
    ReadQueue d_queue;          // under the mutex
    std::uint64_t d_serialCounter = 0;  // under the mutex
    DataMsg d_pending;          // the dispatcher's delivery only
    std::atomic<int> d_pendingLength{0};
    std::atomic<std::uint32_t> d_nextClockId;
    std::weak_ptr<void> d_owner;
    bool d_hasOwner = false;
    IPv4Address d_localAddress;
    IPv4Address d_peerAddress;
};

}  // namespace qvlink::foundation

#endif
