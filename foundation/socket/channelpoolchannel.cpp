/*
 * Turns the pool's stream of arriving bytes into a queue of read requests on one channel, each
 * served by a callback once enough bytes are there. A request enters through `enqueue`, which
 * turns on the pool's reading for the first one; `deliverData` then offers data to the front
 * request and keeps what readers leave in `d_pending` for later ones. Time-outs, leftovers and
 * cancel notices travel as one-shot pool clocks, so they run on the channel's dispatcher thread.
 * `d_mutex` guards the queue and the `d_closed` and `d_delivering` flags, and is released around
 * reader callbacks. While a delivery pass runs, other methods mark the front entry instead of
 * erasing it.
 */
#include "foundation/socket/channelpoolchannel.h"

#include <climits>
#include <utility>
#include <vector>

#include "foundation/memory/sequentialallocator.h"
#include "foundation/socket/channelpool.h"
#include "foundation/socket/streamsocket.h"
#include "foundation/system/assert.h"
#include "foundation/time/systemtime.h"

namespace qvlink::foundation {

namespace {

// The room on the stack for the callbacks that `cancelRead` collects.
constexpr std::size_t k_CANCEL_ARENA = 2048;

}  // namespace

// The pool must already know `channelId`, since the addresses are fetched from it here.
ChannelPoolChannel::ChannelPoolChannel(int channelId, ChannelPool* pool,
                                       PooledBufferChainFactory* chainFactory,
                                       BlobBufferFactory* blobFactory, Allocator* allocator)
: d_channelId(channelId)
, d_pool_p(pool)
, d_chainFactory_p(chainFactory)
, d_blobFactory_p(blobFactory)
, d_allocator_p(AllocatorDefaults::choose(allocator))
, d_queue(StlAllocator<ReadQueueEntry>(d_allocator_p))
, d_nextClockId(static_cast<std::uint32_t>(channelId) + k_CLOCK_ID_BASE)
{
    d_pending.setChannelId(channelId);
    // Both addresses are fetched once and kept, so the accessors still answer after the pool has
    // dropped the channel. A failed lookup leaves a default address.
    if (pool->channelLocalAddress(&d_localAddress, channelId) != 0) {
        d_localAddress = IPv4Address();
    }
    pool->channelPeerAddress(&d_peerAddress, channelId);
}

ChannelPoolChannel::~ChannelPoolChannel()
{
    // Waiting reads are cancelled, but the connection is not shut down; that takes `close`.
    cancelRead();
}

// Clocks registered from now on check `owner` before they run. Clocks registered earlier carry no
// such check, and no lock is taken here, so this belongs before the first read and before other
// threads use the channel.
void ChannelPoolChannel::setLifetimeOwner(const std::weak_ptr<void>& owner)
{
    d_owner = owner;
    d_hasOwner = true;
}

// ----------------------------------------------------------------------------
// Reads

int ChannelPoolChannel::read(int numBytes, const BlobBasedReadCallback& callback)
{
    // A zero interval means no time-out: `enqueue` registers no clock for it.
    return timedRead(numBytes, TimeInterval(), callback);
}

int ChannelPoolChannel::read(int numBytes, const ReadCallback& callback)
{
    return timedRead(numBytes, TimeInterval(), callback);
}

int ChannelPoolChannel::timedRead(int numBytes, const TimeInterval& timeout,
                                  const BlobBasedReadCallback& callback)
{
    QV_ASSERT_OPT(callback);
    return enqueue(ReadQueueEntry{e_BLOB, ReadCallback(), callback, timeout, 0, numBytes, 0, 0});
}

int ChannelPoolChannel::timedRead(int numBytes, const TimeInterval& timeout,
                                  const ReadCallback& callback)
{
    QV_ASSERT_OPT(callback);
    return enqueue(
        ReadQueueEntry{e_DATA_MSG, callback, BlobBasedReadCallback(), timeout, 0, numBytes, 0, 0});
}

// Returns 0 when the read is queued and -6 after `close`. The callback is not called from inside
// this method; it comes later from a delivery pass, a time-out or a cancellation.
int ChannelPoolChannel::enqueue(ReadQueueEntry&& entry)
{
    const TimeInterval timeout = entry.d_timeout;
    // Only tests whether there is a time-out: 1.5 s gives 1500000, while 999 ns gives 0 and counts
    // as none. The clock gets the interval itself as its start time, so a time-out is an absolute
    // time since 1970, not a duration.
    const std::int64_t microseconds = timeout.seconds() * 1000000 + timeout.nanoseconds() / 1000;
    std::uint64_t serial;
    bool first;
    bool serveLeftovers;
    {
        LockGuard guard(&d_mutex);
        if (d_closed) {
            return -6;
        }
        // The serial identifies the read after the mutex is released, when its place in the queue
        // may have changed or it may be gone.
        serial = ++d_serialCounter;
        entry.d_serial = serial;
        const int numBytes = entry.d_numBytes;
        d_queue.push_back(std::move(entry));
        first = d_queue.size() == 1;
        // Bytes left over by earlier readers are served without waiting for
        // new data; a running delivery pass serves them itself.
        serveLeftovers = first && !d_delivering && d_pendingLength.load() >= numBytes;
    }

    // The pool is called without the channel's mutex: from this thread it
    // may wait for a dispatcher's state lock, which a `stop` holds while it
    // waits for the dispatcher, and the dispatcher delivers under the mutex.
    // An enable that comes after the read was served only leaves reading on.
    if (first) {
        d_pool_p->enableReading(d_channelId);
    }
    if (microseconds != 0) {
        int clockId = 0;
        // The clock id is known only after registration, which happens without the mutex, so the
        // entry is looked up again by serial to store the id.
        if (registerClock([this, serial] { onTimeout(serial); }, timeout, &clockId) == 0) {
            bool gone = true;
            {
                LockGuard guard(&d_mutex);
                for (ReadQueueEntry& queued : d_queue) {
                    if (queued.d_serial == serial) {
                        queued.d_timerId = clockId;
                        gone = false;
                        break;
                    }
                }
            }
            if (gone) {
                d_pool_p->removeClock(clockId);  // served, cancelled or closed meanwhile
            }
        }
    }
    // A clock due now moves the delivery to the dispatcher thread, so the reader is not called
    // back from within its own `read` call.
    if (serveLeftovers) {
        int clockId = 0;
        registerClock([this] { deliverPending(); }, CurrentTime::now(), &clockId);
    }
    return 0;
}

// Registers a one-shot clock on the channel's dispatcher and returns the result of `addClock`.
// Only 1 (id in use) is retried; the other failures go to the caller.
int ChannelPoolChannel::registerClock(const std::function<void()>& function,
                                      const TimeInterval& time, int* clockId)
{
    std::function<void()> bound = function;
    if (d_hasOwner) {
        // The weak pointer is locked for the length of the call, so the owner cannot be destroyed
        // while `function` runs; if it is already gone, the call is dropped.
        bound = [owner = d_owner, function] {
            if (const std::shared_ptr<void> alive = owner.lock()) {
                function();
            }
        };
    }
    // Clock ids are shared by the whole pool, so another channel may hold this one. With the
    // counter at N the first try is N + 1; if that is taken, the next is N + 1 +
    // `k_CLOCK_ID_COLLISION_STEP`, and so on until one is free.
    std::uint32_t id = d_nextClockId.fetch_add(1) + 1;
    int rc = d_pool_p->addClock(bound, time, TimeInterval(), static_cast<int>(id), d_channelId);
    while (rc == 1) {
        id = d_nextClockId.fetch_add(k_CLOCK_ID_COLLISION_STEP) + k_CLOCK_ID_COLLISION_STEP;
        rc = d_pool_p->addClock(bound, time, TimeInterval(), static_cast<int>(id), d_channelId);
    }
    *clockId = static_cast<int>(id);
    return rc;
}

// Calls the reader with a result and no data. What it reports as consumed or needed is ignored,
// because its entry has already left the queue. Call it without the mutex, since the reader may
// call back into the channel.
void ChannelPoolChannel::notify(const ReadQueueEntry& entry, int result, int msgChannelId,
                                int blobChannelId)
{
    int numConsumed = 0;
    int numNeeded = 0;
    if (entry.d_tag == e_DATA_MSG) {
        DataMsg empty;
        empty.setChannelId(msgChannelId);
        entry.d_readCallback(result, &numConsumed, &numNeeded, empty);
    }
    else {
        Blob empty;
        entry.d_blobCallback(result, &numNeeded, &empty, blobChannelId);
    }
}

// Needs the mutex held and a non-empty queue, and returns with the mutex held. It is released in
// between for the pool and the callback, so the caller must look at the queue afresh afterwards.
void ChannelPoolChannel::removeFirst(bool withNotification)
{
    ReadQueueEntry entry = std::move(d_queue.front());
    d_queue.pop_front();
    d_mutex.unlock();
    if (entry.d_timerId != 0) {
        d_pool_p->removeClock(entry.d_timerId);
    }
    if (withNotification) {
        notify(entry, entry.d_progress, -1, 0);
    }
    d_mutex.lock();
}

// Runs when a read's clock fires. A serial that is no longer queued means the read was finished
// first, and nothing happens.
void ChannelPoolChannel::onTimeout(std::uint64_t serial)
{
    d_mutex.lock();
    ReadQueue::iterator it = d_queue.begin();
    while (it != d_queue.end() && it->d_serial != serial) {
        ++it;
    }
    if (it == d_queue.end()) {
        d_mutex.unlock();
        return;
    }
    it->d_timerId = 0;  // the clock has fired and is gone
    if (d_closed) {
        // Nothing is called back after `close`.
        d_queue.erase(it);
        d_mutex.unlock();
        return;
    }
    if (d_delivering && it == d_queue.begin()) {
        // The running pass delivers it after the callback returns.
        if (it->d_progress == 0) {
            // A mark set earlier, such as `READ_CANCELED`, is kept: the first reason wins.
            it->d_progress = ReadResult::READ_TIMEOUT;
        }
        d_mutex.unlock();
        return;
    }
    // The entry leaves the queue before its callback runs, so the reader can queue, cancel or
    // close from there without meeting it again.
    ReadQueueEntry entry = std::move(*it);
    d_queue.erase(it);
    d_mutex.unlock();
    notify(entry, ReadResult::READ_TIMEOUT, -1, d_channelId);
}

// Empties the queue, except for a front entry that a delivery pass is using. The readers are told
// through clocks rather than from this call, unless a clock cannot be registered.
void ChannelPoolChannel::cancelRead()
{
    alignas(16) char arena[k_CANCEL_ARENA];
    BufferedSequentialAllocator arenaAllocator(arena, sizeof arena, d_allocator_p);
    std::vector<ReadQueueEntry, StlAllocator<ReadQueueEntry>> cancelled{
        StlAllocator<ReadQueueEntry>(&arenaAllocator)};
    bool closed;
    {
        LockGuard guard(&d_mutex);
        if (d_queue.empty()) {
            return;
        }
        ReadQueue::iterator first = d_queue.begin();
        if (d_delivering) {
            // The running pass delivers the mark after the callback returns.
            first->d_progress = ReadResult::READ_CANCELED;
            ++first;
        }
        closed = d_closed;
        for (ReadQueue::iterator it = first; it != d_queue.end(); ++it) {
            if (!closed) {
                cancelled.push_back(*it);
            }
            // A read whose clock is still being registered has id 0 here; `enqueue` then finds the
            // entry gone and removes the clock itself.
            if (it->d_timerId != 0) {
                d_pool_p->removeClock(it->d_timerId);
            }
        }
        d_queue.erase(first, d_queue.end());
    }
    if (closed) {
        return;
    }
    // The notices run on the dispatcher thread, in request order (equal
    // times fire in registration order).
    const TimeInterval now = CurrentTime::now();
    const int channelId = d_channelId;
    for (const ReadQueueEntry& entry : cancelled) {
        std::function<void()> notice;
        if (entry.d_tag == e_DATA_MSG) {
            // The notice holds copies of the callback and the id, not `this`, so it needs no
            // member of the channel when it runs.
            notice = [callback = entry.d_readCallback, channelId] {
                int numConsumed = 0;
                int numNeeded = 0;
                DataMsg empty;
                empty.setChannelId(channelId);
                callback(ReadResult::READ_CANCELED, &numConsumed, &numNeeded, empty);
            };
        }
        else {
            notice = [callback = entry.d_blobCallback, channelId] {
                int numNeeded = 0;
                Blob empty;
                callback(ReadResult::READ_CANCELED, &numNeeded, &empty, channelId);
            };
        }
        int clockId = 0;
        if (registerClock(notice, now, &clockId) != 0) {
            // Without a clock the reader is told at once on the calling thread, so the
            // cancellation is not lost.
            notice();
        }
    }
}

// Ends reading for good: queued reads are dropped without a callback, and later ones get -6. A
// second call does nothing.
void ChannelPoolChannel::close()
{
    {
        LockGuard guard(&d_mutex);
        if (d_closed) {
            return;
        }
        d_closed = true;
        if (!d_queue.empty()) {
            ReadQueue::iterator first = d_queue.begin();
            if (d_delivering) {
                // `deliverData` still holds a reference to this entry, so it must stay in the
                // queue. Its loop stops once `d_closed` is set, so the mark itself is not called
                // back.
                first->d_progress = ReadResult::READ_CLOSED;
                ++first;
            }
            for (ReadQueue::iterator it = first; it != d_queue.end(); ++it) {
                if (it->d_timerId != 0) {
                    d_pool_p->removeClock(it->d_timerId);
                }
            }
            d_queue.erase(first, d_queue.end());
        }
    }
    // Outside the mutex, for the reason given in `enqueue`.
    d_pool_p->shutdown(d_channelId, ShutdownType::SHUTDOWN_GRACEFUL);
}

// ----------------------------------------------------------------------------
// Data delivery

void ChannelPoolChannel::setPending(std::shared_ptr<PooledBufferChain> chain)
{
    // The length is kept apart from the chain so that `enqueue` can compare it on another thread
    // without touching the chain. It must be read before the chain is moved away.
    d_pendingLength.store(chain ? chain->length() : 0);
    d_pending.setData(std::move(chain));
}

// Offers leftover bytes to a read that was queued after they arrived. The empty message adds
// nothing; an earlier pass may have used up the bytes, which the check covers.
void ChannelPoolChannel::deliverPending()
{
    if (!d_pending.data()) {
        return;
    }
    int numConsumed;
    int numNeeded;
    deliverData(&numConsumed, &numNeeded, DataMsg());
}

// Runs one delivery pass: the front read is served while enough bytes are there, then the next.
// `*numConsumed` tells the pool how many bytes of `msg` it may drop, and `*numNeeded` how many
// more are wanted.
void ChannelPoolChannel::deliverData(int* numConsumed, int* numNeeded, const DataMsg& msg)
{
    *numNeeded = 1;
    const bool hadPending = static_cast<bool>(d_pending.data());
    const DataMsg* current = &msg;
    int available = msg.length();
    if (hadPending) {
        PooledBufferChain& chain = *d_pending.data();
        if (available > 0) {
            // New bytes go behind the kept ones, so readers see one stream in arrival order.
            chain.replace(chain.length(), *msg.data(), 0, available);
        }
        current = &d_pending;
        available = chain.length();
        d_pendingLength.store(available);
    }

    int totalConsumed = 0;
    d_mutex.lock();
    d_delivering = true;
    while (!d_closed && !d_queue.empty()) {
        ReadQueueEntry& entry = d_queue.front();
        // A marked entry goes on regardless of length, since its notice needs no data.
        if (entry.d_progress == 0 && available < entry.d_numBytes) {
            break;
        }
        if (entry.d_progress != 0) {
            removeFirst(true);
            continue;
        }

        // The entry stays first while the pass runs: `cancelRead`, `close`
        // and time-outs only mark it.
        int consumed = 0;
        int needed = 0;
        d_mutex.unlock();
        if (entry.d_tag == e_DATA_MSG) {
            entry.d_readCallback(ReadResult::READ_SUCCESS, &consumed, &needed, *current);
        }
        else {
            Blob blob(d_blobFactory_p, d_allocator_p);
            DataMsgUtil::copyToBlob(&blob, *current, available);
            const int before = blob.dataLength();
            entry.d_blobCallback(ReadResult::READ_SUCCESS, &needed, &blob, d_channelId);
            // A blob reader consumes by shortening the blob: 10 bytes before and 7 after means 3
            // were taken.
            consumed = before - blob.dataLength();
        }
        d_mutex.lock();
        QV_ASSERT_OPT(0 <= consumed && consumed <= available);

        if (consumed != 0) {
            totalConsumed += consumed;
            available -= consumed;
            if (available == 0) {
                setPending(nullptr);
            }
            else {
                std::shared_ptr<PooledBufferChain> rest = d_chainFactory_p->allocate(available);
                // `current` may be the pending message itself, so the rest is copied out before
                // `setPending` lets go of the old chain. With 10 bytes and 4 consumed, `available`
                // is now 6, and bytes 4 to 9 are copied to the start of the new chain.
                rest->replace(0, *current->data(), consumed, available);
                setPending(std::move(rest));
            }
            current = &d_pending;
        }
        if (needed == 0) {
            removeFirst(false);
            // `removeFirst` let go of the mutex, so a read may have been queued meanwhile, and
            // reading then stays on. The mutex is held across the disable, so the enable of a
            // later first read comes after it.
            if (d_queue.empty()) {
                d_pool_p->disableReading(d_channelId);
            }
        }
        else {
            // The same read stays in front with its new demand. If it needs 8 and 6 are left, the
            // pool is asked for 2 more and the loop ends; if enough are left and it consumed some,
            // it is called again at once.
            entry.d_numBytes = needed;
            if (available < needed) {
                *numNeeded = needed - available;
            }
            else if (consumed == 0) {
                // The reader took nothing from bytes that already meet what
                // it asks for: it is called again once more bytes arrive,
                // not again and again at once.
                entry.d_numBytes = available + 1;
                *numNeeded = 1;
            }
        }
    }
    // Cleared under the same lock hold as the last look at the queue, so a read is either seen by
    // this pass or finds the flag down and arranges its own delivery.
    d_delivering = false;
    d_mutex.unlock();

    // With nothing consumed and nothing pending, the bytes stay with the pool. Otherwise all of
    // `msg` is reported consumed: if readers took 4 of 10, the answer is 10, as the other 6 are in
    // `d_pending`.
    if (!hadPending && totalConsumed == 0) {
        // The pool keeps the data and presents it again with more.
        setPending(nullptr);
        *numConsumed = 0;
    }
    else {
        // Every unconsumed byte now lives in the pending message.
        *numConsumed = msg.length();
    }
}

// ----------------------------------------------------------------------------
// Writes and the rest

int ChannelPoolChannel::write(const DataMsg& data, int highWaterMark)
{
    // `d_closed` is not consulted for writes; the pool's result, such as -3 for a closed write
    // side, is returned unchanged.
    return d_pool_p->write(d_channelId, data, highWaterMark);
}

int ChannelPoolChannel::write(const DataMsg& data)
{
    // `INT_MAX` sets no limit of the caller's, which leaves the pool's configured
    // `writeQueueHighWater` to decide.
    return d_pool_p->write(d_channelId, data, INT_MAX);
}

int ChannelPoolChannel::write(const std::shared_ptr<Blob>& blob, int highWaterMark)
{
    return d_pool_p->write(d_channelId, blob, highWaterMark);
}

int ChannelPoolChannel::write(const Blob& blob, int highWaterMark)
{
    return d_pool_p->write(d_channelId, blob, highWaterMark);
}

int ChannelPoolChannel::setSocketOption(int option, int level, int value)
{
    // The null pointer drops the native error code; the caller sees only the result, 1 when the
    // channel is unknown.
    return d_pool_p->setChannelSocketOption(option, level, value, d_channelId, nullptr);
}

IPv4Address ChannelPoolChannel::localAddress() const
{
    return d_localAddress;
}

IPv4Address ChannelPoolChannel::peerAddress() const
{
    return d_peerAddress;
}

}  // namespace qvlink::foundation
