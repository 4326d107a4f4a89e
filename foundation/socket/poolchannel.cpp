/*
 * Runs the reading, writing and closing of one connection on a non-blocking socket, driven by a
 * dispatcher's events and timers. readHandler fills a buffer chain and passes it through deliver
 * to the data callback. A write normally tries the socket first; what is left goes to the
 * in-progress queue, messages arriving meanwhile go to the pending queue, and writeHandler empties
 * both. d_mutex guards the pending queue and the write-active flag, and the in-progress queue
 * belongs to whoever set that flag. Closing sets bits in d_closed, and the call that sets a bit
 * first reports it.
 */
#include "foundation/socket/poolchannel.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "foundation/socket/channelpool.h"
#include "foundation/system/assert.h"
#include "foundation/threads/threadutil.h"
#include "foundation/time/systemtime.h"

namespace qvlink::foundation {

namespace {

// How often the read handler checks the opened flag before it yields
// between checks.
constexpr int k_OPENED_SPINS = 1000;

// The length of data buffer `index` of `blob`: the last one holds only its
// used part.
int dataBufferLength(const Blob& blob, int index)
{
    return index == blob.numDataBuffers() - 1 ? blob.lastDataBufferLength()
                                               : blob.buffer(index).size();
}

// Up to k_MAX_VECTORS vectors over the start of `message`; returns how many.
int gatherMessage(const PoolChannel::Message& message, ConstSocketBuffer* vectors)
{
    // A message with more pieces than k_MAX_VECTORS is cut short here without an error. The writer
    // compares the bytes written with the message length and queues the rest.
    int count = 0;
    if (message.d_blob_p) {
        const Blob& blob = *message.d_blob_p;
        const int numData = blob.numDataBuffers();
        for (int i = 0; i < numData && count < PoolChannel::k_MAX_VECTORS; ++i) {
            vectors[count++].setBuffer(blob.buffer(i).data(), dataBufferLength(blob, i));
        }
    }
    else {
        for (int i = 0; i < message.d_numVectors && count < PoolChannel::k_MAX_VECTORS; ++i) {
            vectors[count++] = message.d_vectors_p[i];
        }
    }
    return count;
}

}  // namespace

// ----------------------------------------------------------------------------
// WriteQueue

PoolChannel::WriteQueue::WriteQueue(Allocator* allocator)
: d_entries(StlAllocator<Entry>(allocator))
{
}

void PoolChannel::WriteQueue::appendShared(const std::shared_ptr<char>& buffer, int length)
{
    if (length <= 0) {
        return;
    }
    d_entries.push_back(Entry{buffer, length});
    // Zero marks the last entry as not open for filling, so a later appendCopy takes a fresh
    // buffer instead of writing into memory shared with a blob.
    d_ownCapacity = 0;
    d_numBytes += length;
}

// Packs the bytes into buffers the queue allocated itself, topping up the last one before taking
// another. With a 4096-byte buffer that holds 4000, a copy of 200 puts 96 bytes there and 104 into
// a new buffer.
void PoolChannel::WriteQueue::appendCopy(const char* bytes, int length,
                                         BlobBufferFactory* bufferFactory)
{
    while (length > 0) {
        // The capacity is zero whenever the queue is empty, so testing it first keeps back() from
        // being called without an entry.
        if (d_ownCapacity == 0 || d_entries.back().d_length == d_ownCapacity) {
            BlobBuffer buffer;
            bufferFactory->allocate(&buffer);
            d_entries.push_back(Entry{buffer.buffer(), 0});
            d_ownCapacity = buffer.size();
        }
        Entry& last = d_entries.back();
        const int n = std::min(length, d_ownCapacity - last.d_length);
        std::memcpy(last.d_buffer.get() + last.d_length, bytes, static_cast<std::size_t>(n));
        last.d_length += n;
        bytes += n;
        length -= n;
        d_numBytes += n;
    }
}

// Queues the message from byte `offset` on. Blob buffers are shared, while plain vectors are
// copied because the queue holds no ownership of the caller's memory. With blob buffers of 100 and
// 50 bytes and an offset of 120, the first is skipped, 20 remains, and the second is shared from
// its byte 20 for 30 bytes.
void PoolChannel::WriteQueue::append(const Message& message, std::int64_t offset,
                                     BlobBufferFactory* bufferFactory)
{
    if (message.d_blob_p) {
        const Blob& blob = *message.d_blob_p;
        const int numData = blob.numDataBuffers();
        for (int i = 0; i < numData; ++i) {
            const int length = dataBufferLength(blob, i);
            // This also skips an empty buffer when the offset is zero.
            if (offset >= length) {
                offset -= length;
                continue;
            }
            const BlobBuffer& buffer = blob.buffer(i);
            if (offset == 0) {
                appendShared(buffer.buffer(), length);
            }
            else {
                // Shares the buffer's ownership from the first unwritten byte.
                appendShared(std::shared_ptr<char>(buffer.buffer(), buffer.data() + offset),
                             length - static_cast<int>(offset));
                offset = 0;
            }
        }
        return;
    }
    for (int i = 0; i < message.d_numVectors; ++i) {
        const ConstSocketBuffer& vector = message.d_vectors_p[i];
        if (offset >= vector.length()) {
            offset -= vector.length();
            continue;
        }
        appendCopy(static_cast<const char*>(vector.buffer()) + offset,
                   vector.length() - static_cast<int>(offset), bufferFactory);
        offset = 0;
    }
}

// Only describes the unwritten bytes; they leave the queue in `drop`, once the socket has taken
// them. Just the front entry can be partly written, so d_offset applies to index 0 alone. The
// vectors point into the entries and must not be used after those are dropped.
int PoolChannel::WriteQueue::gather(ConstSocketBuffer* vectors) const
{
    int count = 0;
    const std::size_t size = d_entries.size();
    for (std::size_t i = 0; i < size && count < k_MAX_VECTORS; ++i) {
        const Entry& entry = d_entries[i];
        const int start = i == 0 ? d_offset : 0;
        if (entry.d_length > start) {
            vectors[count++].setBuffer(entry.d_buffer.get() + start, entry.d_length - start);
        }
    }
    return count;
}

void PoolChannel::WriteQueue::drop(std::int64_t numBytes)
{
    // d_numBytes is the total of unwritten bytes in the entries, so this bound keeps the loop from
    // reaching front() on an empty queue.
    QV_ASSERT_OPT(numBytes <= d_numBytes);
    d_numBytes -= numBytes;
    // With entries of 100 and 50 bytes and d_offset at 30, dropping 90 removes the 70 left in the
    // first entry and moves d_offset to 20 in the second.
    while (numBytes > 0) {
        const int left = d_entries.front().d_length - d_offset;
        if (numBytes >= left) {
            numBytes -= left;
            d_entries.pop_front();
            d_offset = 0;
            // With no last entry there is nothing to top up, and a stale capacity would lead
            // appendCopy to call back() on an empty queue.
            if (d_entries.empty()) {
                d_ownCapacity = 0;
            }
        }
        else {
            d_offset += static_cast<int>(numBytes);
            numBytes = 0;
        }
    }
}

void PoolChannel::WriteQueue::swap(WriteQueue& other)
{
    d_entries.swap(other.d_entries);
    std::swap(d_offset, other.d_offset);
    std::swap(d_ownCapacity, other.d_ownCapacity);
    std::swap(d_numBytes, other.d_numBytes);
}

void PoolChannel::WriteQueue::clear()
{
    d_entries.clear();
    d_offset = 0;
    d_ownCapacity = 0;
    d_numBytes = 0;
}

// ----------------------------------------------------------------------------
// PoolChannel

PoolChannel::PoolChannel(ManagedStreamSocket socket, int sourceId,
                         const ChannelPoolConfiguration& configuration, bool allowHalfOpen,
                         bool writeOnDispatcherOnly,
                         const ChannelStateChangeCallback& channelStateCallback,
                         const DataReadCallback& dataReadCallback,
                         PooledBufferChainFactory* readChainFactory,
                         BlobBufferFactory* writeBufferFactory, TcpTimerEventManager* dispatcher,
                         int dispatcherIndex, ChannelPool* pool, const IPv4Address& peerAddress,
                         Allocator* allocator)
: d_socket(std::move(socket))
, d_sourceId(sourceId)
, d_channelStateCallback(channelStateCallback)
, d_dataReadCallback(dataReadCallback)
, d_pool_p(pool)
, d_dispatcher_p(dispatcher)
, d_dispatcherIndex(dispatcherIndex)
, d_readChainFactory_p(readChainFactory)
, d_writeBufferFactory_p(writeBufferFactory)
, d_peerAddress(peerAddress)
, d_allowHalfOpen(allowHalfOpen)
, d_writeOnDispatcherOnly(writeOnDispatcherOnly)
, d_roundRobin(configuration.readDataPolicy() == ReadDataPolicy::ROUND_ROBIN)
, d_readTimeoutEnabled(configuration.readTimeout() > 0)
, d_readTimeout(d_readTimeoutEnabled ? TimeInterval(configuration.readTimeout()) : TimeInterval())
, d_lowWater(configuration.writeQueueLowWater())
, d_highWater(configuration.writeQueueHighWater())
, d_minMessageSizeIn(configuration.minMessageSizeIn())
, d_pending(allocator)
, d_inProgress(allocator)
{
    // The handlers run on the dispatcher thread and rely on e_ERROR_WOULDBLOCK to stop; a blocking
    // call would hold up everything else on that thread.
    d_socket->setBlockingMode(BlockingMode::NONBLOCKING);
}

PoolChannel::~PoolChannel() = default;

bool PoolChannel::isWriteClosed() const
{
    return (d_closed.load() & e_WRITE_CLOSED) != 0;
}

bool PoolChannel::isReadClosed() const
{
    return (d_closed.load() & e_READ_CLOSED) != 0;
}

bool PoolChannel::onDispatcherThread() const
{
    return d_pool_p->isDispatcherThread(d_dispatcherIndex);
}

std::int64_t PoolChannel::currentQueued() const
{
    // Pending bytes plus bytes taken over for writing but not yet accepted by the socket. The two
    // loads are separate, so without d_mutex the sum is only a snapshot.
    return d_numQueued.load() + d_inFlight.load();
}

template <class Function>
void PoolChannel::dispatch(Function function)
{
    // The captured pointer keeps the channel alive until the dispatcher has run the function. The
    // channel must therefore already be owned by a shared pointer.
    Ptr self = shared_from_this();
    d_dispatcher_p->execute([self, function] { function(self.get()); });
}

void PoolChannel::deliverEvent(int event)
{
    d_channelStateCallback(channelId(), d_sourceId, event,
                           d_userData.load(std::memory_order_relaxed));
}

void PoolChannel::notifyOpened()
{
    // The flag goes up only after the callback returns. readHandler waits for it, so no data is
    // delivered ahead of CHANNEL_OPENED.
    deliverEvent(ChannelEvents::CHANNEL_OPENED);
    d_opened.store(true);
}

// ----------------------------------------------------------------------------
// Reading

void PoolChannel::enableReading()
{
    if (d_closed.load() == e_BOTH_CLOSED || d_readingEnabled) {
        return;
    }
    Ptr self = shared_from_this();
    if (d_dispatcher_p->registerSocketEvent(d_socket->handle(), SocketEventType::READ,
                                            [self] { self->readHandler(); }) != 0) {
        closeDirections(ShutdownType::SHUTDOWN_RECEIVE, true);
        return;
    }
    d_readRegistered = true;
    d_readingEnabled = true;
    deliverEvent(ChannelEvents::READING_ENABLED);
    // Bytes held over from before reading was disabled may already meet the threshold, and no
    // further data need arrive to trigger their delivery.
    if (d_numHeld > 0) {
        deliver(0);
    }
    // The callbacks above may have disabled reading or closed the read side, so both are checked
    // again before a timer is started.
    if (d_readTimeoutEnabled && d_readingEnabled && !isReadClosed()) {
        TimeInterval deadline = CurrentTime::now();
        deadline.addInterval(d_readTimeout.seconds(), d_readTimeout.nanoseconds());
        armReadTimeout(deadline);
    }
}

// On the dispatcher thread reading stops before this returns. From another thread the work is only
// queued, so data callbacks can still arrive until it runs.
void PoolChannel::disableReading(bool onDispatcher)
{
    // The event always reaches the callback after the pool's call returns.
    auto work = [](PoolChannel* self, bool inlineCall) {
        self->d_dispatcher_p->deregisterSocketEvent(self->d_socket->handle(),
                                                    SocketEventType::READ);
        self->d_readRegistered = false;
        self->cancelReadTimeout();
        self->d_readingEnabled = false;
        if (inlineCall) {
            self->dispatch(
                [](PoolChannel* channel) { channel->deliverEvent(ChannelEvents::READING_DISABLED); });
        }
        else {
            self->deliverEvent(ChannelEvents::READING_DISABLED);
        }
    };
    if (onDispatcher) {
        work(this, true);
    }
    else {
        dispatch([work](PoolChannel* self) { work(self, false); });
    }
}

// Runs for read events and again after each read time-out. It reads until the socket would block
// or a read comes back short; under the round-robin policy it stops after one successful read,
// which gives other work on the dispatcher its turn.
void PoolChannel::readHandler()
{
    if (isReadClosed() || !d_readingEnabled) {
        return;
    }
    // Zero vectors marks the first run, when neither a chain nor a threshold exists yet.
    if (d_numReadVectors == 0) {
        d_readMsg.setData(d_readChainFactory_p->allocate(d_readChainFactory_p->bufferSize()));
        d_numHeld = 0;
        d_threshold = d_minMessageSizeIn;
        d_numReadVectors = 1;
    }
    // CHANNEL_OPENED is queued ahead of any reading, so this normally ends
    // at once.
    for (int i = 0; !d_opened.load(); ++i) {
        if (i >= k_OPENED_SPINS) {
            ThreadUtil::yield();
        }
    }

    TimeInterval lastData;
    // Starting from now gives a run that finds no data, as after a time-out, a deadline still in
    // the future.
    if (d_readTimeoutEnabled) {
        lastData = CurrentTime::now();
    }
    const int bufferSize = d_readChainFactory_p->bufferSize();
    while (true) {
        // The data callback of the previous round may have closed the read side.
        if (isReadClosed()) {
            return;
        }
        std::shared_ptr<PooledBufferChain> chain = d_readMsg.data();
        const int needed = d_numHeld / bufferSize + d_numReadVectors;
        if (chain->numBuffers() < needed) {
            chain->setLength(needed * bufferSize);
        }

        // The first vector covers the free part of the buffer holding the
        // end of the data, each further one a whole following buffer.
        const int first = d_numHeld / bufferSize;
        // With 4096-byte buffers, 5000 bytes held and two vectors, reading resumes in buffer 1 at
        // offset 904. The vectors then offer 3192 and 4096 bytes, 7288 in all, and the chain needs
        // three buffers.
        const int offset = d_numHeld % bufferSize;
        int offered = 0;
        for (int i = 0; i < d_numReadVectors; ++i) {
            const int skip = i == 0 ? offset : 0;
            d_readVectors[i].setBuffer(chain->buffer(first + i) + skip, bufferSize - skip);
            offered += bufferSize - skip;
        }
        // d_readMsg still holds the chain, so the vectors stay valid during the read.
        chain.reset();

        const int rc = d_socket->readv(d_readVectors, d_numReadVectors);
        if (rc == SocketStatus::e_ERROR_WOULDBLOCK) {
            break;
        }
        if (rc <= 0) {
            // The peer closed the connection, or the read failed.
            closeDirections(ShutdownType::SHUTDOWN_RECEIVE, true);
            return;
        }
        d_bytesRead.fetch_add(rc);
        if (d_readTimeoutEnabled) {
            lastData = CurrentTime::now();
        }
        deliver(rc);
        // A read that filled all the space offered suggests that more is waiting, so the next one
        // offers another buffer. The count never goes down again.
        if (rc == offered && d_numReadVectors < k_MAX_VECTORS) {
            ++d_numReadVectors;
        }
        // deliver may have trimmed the chain to the held bytes or replaced it, so room for the
        // next read is made again.
        const int wanted = d_numHeld / bufferSize + d_numReadVectors;
        if (d_readMsg.data()->numBuffers() < wanted) {
            d_readMsg.data()->setLength(wanted * bufferSize);
        }
        // The callback disabled reading, which cancelled the timer; falling through could arm it
        // again.
        if (!d_readingEnabled) {
            return;
        }
        if (rc < offered || d_roundRobin) {
            break;
        }
    }
    if (d_readTimeoutEnabled) {
        lastData.addInterval(d_readTimeout.seconds(), d_readTimeout.nanoseconds());
        armReadTimeout(lastData);
    }
}

// Adds the new bytes to those held and calls the data callback once the threshold is reached.
// Passing 0 offers the held bytes again.
void PoolChannel::deliver(int numNewBytes)
{
    d_numHeld += numNewBytes;
    if (d_numHeld < d_threshold) {
        return;
    }
    std::shared_ptr<PooledBufferChain> chain = d_readMsg.data();
    // The chain was grown to make room for reading; the callback must see only the bytes that
    // arrived.
    chain->setLength(d_numHeld);
    d_readMsg.setUserDataField1(d_numHeld);
    d_readMsg.setUserDataField2(d_threshold);
    d_readMsg.setChannelId(channelId());

    int numConsumed = -1;
    int numNeeded = -1;
    d_dataReadCallback(&numConsumed, &numNeeded, d_readMsg,
                       d_userData.load(std::memory_order_relaxed));
    // The callback has to set the consumed count, since the initial -1 fails this check.
    QV_ASSERT_OPT(0 <= numConsumed && numConsumed <= d_numHeld);

    // When nothing is consumed the chain stays in place and further bytes are added behind the
    // held ones. Otherwise the unread tail is copied to the front of a new chain.
    if (numConsumed != 0) {
        // The old chain stays with whoever kept the message.
        const int left = d_numHeld - numConsumed;
        std::shared_ptr<PooledBufferChain> next = d_readChainFactory_p->allocate(left);
        if (left > 0) {
            next->replace(0, *chain, numConsumed, left);
        }
        d_readMsg.setData(std::move(next));
        d_numHeld = left;
    }
    // The next callback waits for numNeeded bytes beyond those still held: with 100 held, 60
    // consumed and 20 needed, the threshold is 40 + 20 = 60. Left at -1, the need puts the
    // threshold below the held count, so any new byte triggers a delivery. The 64-bit sum lets a
    // huge request stop at INT_MAX instead of overflowing.
    const std::int64_t threshold = std::int64_t(d_readMsg.data()->length()) + numNeeded;
    d_threshold = static_cast<int>(std::min<std::int64_t>(threshold, INT_MAX));
}

void PoolChannel::readTimeoutHandler()
{
    d_readTimer = TimerEventManager::k_NULL_TIMER;  // it has fired
    if (isReadClosed()) {
        return;
    }
    deliverEvent(ChannelEvents::READ_TIMED_OUT);
    // Reads whatever has arrived and arms the time-out again.
    readHandler();
}

void PoolChannel::armReadTimeout(const TimeInterval& deadline)
{
    // A pending timer is moved to the new deadline; if there is none, or moving it fails, a new
    // one is registered.
    if (d_readTimer != TimerEventManager::k_NULL_TIMER &&
        d_dispatcher_p->rescheduleTimer(d_readTimer, deadline) == 0) {
        return;
    }
    Ptr self = shared_from_this();
    const TimerEventManager::TimerHandle timer =
        d_dispatcher_p->registerTimer(deadline, [self] { self->readTimeoutHandler(); });
    d_readTimer = TimerEventManager::isTimer(timer) ? timer : TimerEventManager::k_NULL_TIMER;
}

void PoolChannel::cancelReadTimeout()
{
    if (d_readTimer != TimerEventManager::k_NULL_TIMER) {
        d_dispatcher_p->deregisterTimer(d_readTimer);
        d_readTimer = TimerEventManager::k_NULL_TIMER;
    }
}

// ----------------------------------------------------------------------------
// Writing

bool PoolChannel::takePending(bool* closeWrite)
{
    // Callers hold d_mutex and have an empty in-progress queue, so the swap takes over the whole
    // backlog at once.
    if (!d_pending.empty()) {
        d_inProgress.swap(d_pending);
        d_pending.clear();
        // The bytes are added to the in-flight count before they leave the queued count. A reader
        // without the lock may count them twice for a moment but cannot miss them, which would
        // make a busy channel look drained.
        d_inFlight.fetch_add(d_numQueued.load());
        d_numQueued.store(0);
        return true;
    }
    // The flag is cleared under the same lock that found the pending queue empty. A concurrent
    // write therefore either was seen here or finds the flag clear and sends its own data;
    // otherwise its bytes could wait with nobody to send them.
    d_writeActive = false;
    if (d_gracefulPending.exchange(false)) {
        *closeWrite = true;
    }
    return false;
}

// Called with d_mutex held after bytes have left. An episode begins when a refused write moves the
// state from normal to full-queued; notifyFull moves it on to full-delivered, and the drain brings
// it back to normal. The result tells the caller what to pass to notifyDrained after unlocking.
int PoolChannel::noteDrained(bool atOnce)
{
    if (d_numQueued.load() + d_inFlight.load() > d_lowWater) {
        return e_DRAIN_NOTHING;
    }
    switch (d_queueFull.load()) {
      case e_QUEUE_FULL_QUEUED:
        // The queued WRITE_QUEUE_FULL notice delivers the drain after it.
        d_queueFull.store(e_QUEUE_DRAINED_QUEUED);
        return e_DRAIN_NOTHING;
      case e_QUEUE_FULL_DELIVERED:
        if (atOnce) {
            d_queueFull.store(e_QUEUE_NORMAL);
            return e_DRAIN_DELIVER;
        }
        // No new episode starts before the dispatched notice has run.
        d_queueFull.store(e_QUEUE_DRAINED_QUEUED);
        return e_DRAIN_DISPATCH;
      default:
        return e_DRAIN_NOTHING;
    }
}

void PoolChannel::notifyDrained(int action)
{
    if (action == e_DRAIN_DELIVER) {
        deliverEvent(ChannelEvents::WRITE_QUEUE_DRAINED);
    }
    else if (action == e_DRAIN_DISPATCH) {
        dispatch([](PoolChannel* self) {
            // The state returns to normal before the callback, so a write refused inside it can
            // start a new episode.
            self->d_queueFull.store(e_QUEUE_NORMAL);
            self->deliverEvent(ChannelEvents::WRITE_QUEUE_DRAINED);
        });
    }
}

void PoolChannel::notifyFull()
{
    deliverEvent(ChannelEvents::WRITE_QUEUE_FULL);
    int state = e_QUEUE_FULL_QUEUED;
    // A failed exchange puts the actual state into `state`, which shows whether noteDrained left
    // the drain notice to this call.
    if (!d_queueFull.compare_exchange_strong(state, e_QUEUE_FULL_DELIVERED) &&
        state == e_QUEUE_DRAINED_QUEUED) {
        // The queue drained before this notice ran.
        d_queueFull.store(e_QUEUE_NORMAL);
        deliverEvent(ChannelEvents::WRITE_QUEUE_DRAINED);
    }
}

// Returns 0 once the message is sent or queued, -3 when the write side is closed, closing or has
// failed, -4 when the caller's mark refused it and -2 when the channel's lower mark did.
int PoolChannel::write(const Message& message, int highWaterMark)
{
    if (isWriteClosed() || d_gracefulPending.load()) {
        return -3;
    }
    const std::int64_t length = message.d_length;
    d_bytesRequested.fetch_add(length);

    d_mutex.lock();
    // The check looks at what is already outstanding, not at the new message. With a limit of 1000
    // and 1000 bytes outstanding, a message of 500 is still accepted, and the next one is refused
    // at 1500.
    const std::int64_t limit = std::min<std::int64_t>(d_highWater, highWaterMark);
    const std::int64_t outstanding = d_numQueued.load() + d_inFlight.load();
    if (outstanding > limit) {
        // Only the first refusal of an episode finds the normal state, so repeated refusals queue
        // a single notice.
        int expected = e_QUEUE_NORMAL;
        const bool notify = d_queueFull.compare_exchange_strong(expected, e_QUEUE_FULL_QUEUED);
        d_mutex.unlock();
        // Dispatched without the channel mutex, which a dispatcher thread
        // being stopped may be waiting for.
        if (notify) {
            dispatch([](PoolChannel* self) { self->notifyFull(); });
        }
        return limit == highWaterMark ? -4 : -2;
    }
    if (outstanding > d_maxQueued.load()) {
        d_maxQueued.store(outstanding);
    }
    // An empty message is tested after the limit, so it still reports a full queue.
    if (length == 0) {
        d_mutex.unlock();
        return 0;
    }
    // The active writer empties the pending queue before it gives up the flag, so messages keep
    // the order in which they were accepted.
    if (d_writeActive) {
        d_pending.append(message, 0, d_writeBufferFactory_p);
        d_numQueued.fetch_add(length);
        d_mutex.unlock();
        return 0;
    }
    d_writeActive = true;
    d_inFlight.fetch_add(length);
    d_mutex.unlock();

    // This thread now owns the in-progress queue until it hands it to the
    // dispatcher or write-active is cleared.
    if (d_writeOnDispatcherOnly && !onDispatcherThread()) {
        d_inProgress.append(message, 0, d_writeBufferFactory_p);
        dispatch([](PoolChannel* self) { self->writeHandler(false); });
        return 0;
    }

    ConstSocketBuffer vectors[k_MAX_VECTORS];
    const int numVectors = gatherMessage(message, vectors);
    const int rc = d_socket->writev(vectors, numVectors);
    std::int64_t written = 0;
    if (rc > 0) {
        written = rc;
        d_bytesWritten.fetch_add(rc);
    }
    else if (rc != SocketStatus::e_ERROR_WOULDBLOCK) {
        // A result of zero counts as a failure too. The bytes of this message stay in the
        // in-flight count, and later calls are refused by the closed bit.
        closeDirections(ShutdownType::SHUTDOWN_SEND, false);
        return -3;
    }
    d_inFlight.fetch_sub(written);

    if (written < length) {
        // The rest goes to the in-progress queue because it must precede whatever other threads
        // have put in the pending queue meanwhile.
        d_inProgress.append(message, written, d_writeBufferFactory_p);
        dispatch([](PoolChannel* self) { self->registerForWrite(); });
        return 0;
    }

    bool more;
    bool closeWrite = false;
    int drained;
    {
        LockGuard guard(&d_mutex);
        // A write refused while this one was in flight ends its episode
        // here when nothing else remains.
        drained = noteDrained(false);
        more = takePending(&closeWrite);
    }
    notifyDrained(drained);
    if (more) {
        dispatch([](PoolChannel* self) { self->registerForWrite(); });
    }
    else if (closeWrite) {
        closeDirections(ShutdownType::SHUTDOWN_SEND, false);
    }
    return 0;
}

void PoolChannel::registerForWrite()
{
    if (isWriteClosed()) {
        return;
    }
    Ptr self = shared_from_this();
    if (d_dispatcher_p->registerSocketEvent(d_socket->handle(), SocketEventType::WRITE,
                                            [self] { self->writeHandler(true); }) != 0) {
        // Another thread can close the write side after the check above. Closing it again would
        // report nothing new, so the lost data gets its own event.
        if (isWriteClosed()) {
            deliverEvent(ChannelEvents::WRITE_DATA_DROPPED);
        }
        else {
            closeDirections(ShutdownType::SHUTDOWN_SEND, true);
        }
        return;
    }
    d_writeRegistered = true;
}

// `eventForm` is true when the registered write event makes the call; that registration stays in
// place while the socket would block. The dispatched form has none yet and registers itself at
// that point.
void PoolChannel::writeHandler(bool eventForm)
{
    if (d_closed.load() == e_BOTH_CLOSED) {
        return;
    }
    bool closeWrite = false;
    while (true) {
        if (d_inProgress.empty()) {
            // A graceful close leaves the write bit clear while data is queued, so pending
            // messages are still taken over in that case.
            if (isWriteClosed()) {
                break;
            }
            bool more;
            {
                LockGuard guard(&d_mutex);
                more = takePending(&closeWrite);
            }
            if (!more) {
                break;
            }
        }
        ConstSocketBuffer vectors[k_MAX_VECTORS];
        const int numVectors = d_inProgress.gather(vectors);
        const int rc = d_socket->writev(vectors, numVectors);
        if (rc == SocketStatus::e_ERROR_WOULDBLOCK) {
            if (!eventForm) {
                registerForWrite();
            }
            return;
        }
        if (rc <= 0) {
            if (isWriteClosed()) {
                deliverEvent(ChannelEvents::WRITE_DATA_DROPPED);
            }
            else {
                closeDirections(ShutdownType::SHUTDOWN_SEND, true);
            }
            return;
        }
        int drained;
        {
            // write judges the limit and marks the queue full under this same mutex. Counting and
            // checking together here keeps a refusal from slipping in after the drain check and
            // waiting for a notice that never comes.
            LockGuard guard(&d_mutex);
            d_bytesWritten.fetch_add(rc);
            d_inFlight.fetch_sub(rc);
            drained = noteDrained(true);
        }
        // The callback may write again. The write-active flag is still set, so such a message goes
        // to the pending queue and the drop below still applies to the bytes just sent.
        notifyDrained(drained);
        d_inProgress.drop(rc);
    }
    if (d_writeRegistered) {
        d_dispatcher_p->deregisterSocketEvent(d_socket->handle(), SocketEventType::WRITE);
        d_writeRegistered = false;
    }
    if (closeWrite) {
        closeDirections(ShutdownType::SHUTDOWN_SEND, true);
    }
}

// ----------------------------------------------------------------------------
// Closing

int PoolChannel::closedBits(int type)
{
    switch (type) {
      case ShutdownType::SHUTDOWN_RECEIVE:
        return e_READ_CLOSED;
      case ShutdownType::SHUTDOWN_SEND:
        return e_WRITE_CLOSED;
      default:
        return e_BOTH_CLOSED;
    }
}

// Returns 1 when the requested directions are closed already, else 0. For a graceful request with
// bytes still queued only the read side counts, so a second one made while the queue drains
// returns 1.
int PoolChannel::shutdown(int type)
{
    const int bits = type == ShutdownType::SHUTDOWN_GRACEFUL
                         ? e_READ_CLOSED | (currentQueued() == 0 ? e_WRITE_CLOSED : 0)
                         : closedBits(type);
    if ((d_closed.load() & bits) == bits) {
        return 1;
    }
    closeDirections(type, false);
    return 0;
}

// `atOnce` is passed as true by the handlers running on the dispatcher thread; write and shutdown
// pass false, so their events go through the dispatcher.
void PoolChannel::closeDirections(int type, bool atOnce)
{
    // Without half-open support every request closes both directions, a graceful one included, and
    // queued data is not waited for.
    if (!d_allowHalfOpen) {
        type = ShutdownType::SHUTDOWN_BOTH;
    }
    int bits = closedBits(type);
    if (type == ShutdownType::SHUTDOWN_GRACEFUL) {
        // Decided under the channel mutex, so that the writer that empties
        // the queue sees the pending close and closes the write side.
        LockGuard guard(&d_mutex);
        if (currentQueued() == 0) {
            bits = e_BOTH_CLOSED;
        }
        else {
            d_gracefulPending.store(true);
            bits = e_READ_CLOSED;
        }
    }

    // The atomic update gives each bit to exactly one caller, so concurrent closes report a
    // direction once. If the read side is closed already, SHUTDOWN_SEND finds only the write bit
    // fresh and then also completes the channel.
    const int old = d_closed.fetch_or(bits);
    const int fresh = bits & ~old;
    auto emit = [this, atOnce](int event) {
        if (atOnce) {
            deliverClosingEvent(event);
        }
        else {
            dispatch([event](PoolChannel* self) { self->deliverClosingEvent(event); });
        }
    };
    if (d_allowHalfOpen && (fresh & e_READ_CLOSED)) {
        emit(ChannelEvents::READ_SIDE_CLOSED);
    }
    if (d_allowHalfOpen && (fresh & e_WRITE_CLOSED)) {
        emit(ChannelEvents::WRITE_SIDE_CLOSED);
    }
    // True only for the call that sets the last missing bit, so the channel is removed from the
    // pool once.
    if (old != e_BOTH_CLOSED && (old | bits) == e_BOTH_CLOSED) {
        d_pool_p->removeChannel(channelId(), d_dispatcherIndex);
        emit(ChannelEvents::CHANNEL_CLOSED);
    }
}

void PoolChannel::deliverClosingEvent(int event)
{
    const bool readEnds =
        event == ChannelEvents::READ_SIDE_CLOSED || event == ChannelEvents::CHANNEL_CLOSED;
    // Registrations and the read timer are removed before the callback runs, so the dispatcher has
    // no read event or time-out left to deliver after the closing event.
    if (event == ChannelEvents::READ_SIDE_CLOSED && d_readRegistered) {
        d_dispatcher_p->deregisterSocketEvent(d_socket->handle(), SocketEventType::READ);
        d_readRegistered = false;
    }
    if (event == ChannelEvents::CHANNEL_CLOSED) {
        d_dispatcher_p->deregisterSocket(d_socket->handle());
        d_readRegistered = false;
        d_writeRegistered = false;
    }
    if (readEnds) {
        cancelReadTimeout();
    }
    deliverEvent(event);
    if (readEnds) {
        d_opened.store(false);
    }
}

}  // namespace qvlink::foundation
