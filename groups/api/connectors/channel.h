#ifndef GROUPS_API_CONNECTORS_CHANNEL_H
#define GROUPS_API_CONNECTORS_CHANNEL_H

// `Channel`: the asynchronous channel over one connected, non-blocking TCP
// socket handle while a connection is being established, and
// `ChannelFactory`, which makes channels for one `TcpTimerEventManager`.
//
// Reads are requests queued in arrival order; the READ event of the socket
// is registered while requests wait. A socket read fills at most the rest of
// the last buffer of the read chain. In exact-read mode (and for exact
// requests) a read takes no more bytes than the head request still needs,
// so that after `detachSocket` every byte the channel was not asked for is
// still in the socket for its next owner.
//
// Writes of data messages and raw bytes go to the socket at once on the
// caller's thread when nothing is queued; what is left, and every blob,
// goes through the write queue, which the dispatcher thread drains on WRITE
// events.
//
// Threads: the socket events, the deferred work and the destruction of a
// channel run on the event manager's dispatcher thread; the interface may
// be called from any thread, also from inside a read callback. Read
// callbacks are called with no lock held. A channel must be destroyed on
// the dispatcher thread, which `ChannelFactory::deallocate` ensures.
//
// Every record is logged under "varlo.Channel", except those of the write
// event, which use "varlo.Channel.writeCallback".

#include <memory>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/memory/allocator.h"
#include "foundation/socket/datamsg.h"
#include "foundation/socket/socketimputil.h"
#include "foundation/socket/tcptimereventmanager.h"
#include "foundation/time/timeinterval.h"
#include "groups/api/connectors/channelcore.h"

namespace qvlink::api {

class Channel : public ChannelCore<Channel> {
  public:
    // The write result when the first direct write found the connection
    // dead.
    static constexpr int k_WRITE_CONNECTION_DEAD = -300;

    // A channel over `socketHandle`, which it owns from now on: switches the
    // handle to non-blocking mode and reads the local and the peer address
    // (an address whose query fails stays zero). Reports no failure.
    Channel(foundation::SocketHandle socketHandle, int writeQueueLimit,
            foundation::TcpTimerEventManager* eventManager,
            foundation::PooledBufferChainFactory* bufferChainFactory,
            foundation::BlobBufferFactory* blobBufferFactory,
            foundation::Allocator* allocator = nullptr);

    // Fails pending reads with status 4, then closes the channel (an open
    // socket is deregistered and closed on the dispatcher thread, a
    // detached one stays open). Runs on the dispatcher thread.
    ~Channel() override;

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Reads of at least `numBytes` (`read`, `timedRead`, `readExact`,
    // `timedReadExact`): 0 when queued, -2 when the channel is closed, -3
    // when the READ event could not be registered (the request is dropped
    // and its callback never called). The time-out is kept with the
    // request and not acted on: the establishment as a whole is bounded by
    // its owner's deadline. Blob-delivering reads are not supported: -1.

    // 0 (sent or queued), -2 (closed, or the bytes would take the queue
    // above its limit), -4 (more than `highWaterMark` bytes already
    // queued), or k_WRITE_CONNECTION_DEAD.
    using ChannelCore<Channel>::write;
    int write(const foundation::DataMsg& data, int highWaterMark) override;

    // 0 (sent or queued), -2 (closed), -4 or -6 as the blob write.
    int write(const char* data, int length, int highWaterMark) override;

    // `setsockopt` on the handle (note the argument order): 0, or -1 on
    // failure and when the channel is closed.
    int setSocketOption(int option, int level, int value) override;

    // `close` closes the socket on the dispatcher thread, `detachSocket`
    // leaves it open for its next owner.

  private:
    friend class ChannelCore<Channel>;

    static constexpr const char* k_LOG_CATEGORY = "varlo.Channel";
    static constexpr const char* k_WRITE_LOG_CATEGORY = "varlo.Channel.writeCallback";
    static constexpr bool k_CANCEL_READ_IGNORED_WHEN_CLOSED = true;

    int enqueueRead(int numBytes, const foundation::TimeInterval& timeout, bool exact,
                    const ReadCallback& callback);

    // On the dispatcher thread: the socket is readable.
    void readCallback();

    int writeQueued(const foundation::ConstSocketBuffer* vectors, int numVectors,
                    int blobLength);

    void traceDelivery(int length);
    void traceConsumed(int numConsumed, int numNeeded);
    void traceReadDeregister();
    void traceWriteRegistering();
    void traceWriteDeregister();

    void closeImpl(bool closeSocket);

    // Queued by `closeImpl`; uses only its arguments.
    static void processClose(foundation::TcpTimerEventManager* eventManager,
                             foundation::SocketHandle handle, bool deregister, bool closeSocket);
};

class ChannelFactory : public ChannelFactoryCore<Channel> {
  public:
    using ChannelFactoryCore<Channel>::ChannelFactoryCore;

    // A new channel over `socketHandle` (which it owns from now on); logs
    // at DEBUG "Allocated channel at " and the channel's address.
    Channel* allocate(foundation::SocketHandle socketHandle);

    // Destroys `channel` on the event manager's dispatcher thread, after
    // any socket callback of it that is running, and frees its memory.
    void deallocate(Channel* channel);
};

}  // namespace qvlink::api

#endif
