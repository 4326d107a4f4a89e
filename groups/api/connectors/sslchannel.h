#ifndef GROUPS_API_CONNECTORS_SSLCHANNEL_H
#define GROUPS_API_CONNECTORS_SSLCHANNEL_H

// `SslChannel`: the asynchronous channel of a connection once TLS is in
// force, over a TLS stream socket instead of a raw handle, and
// `SslChannelFactory`, which makes them for the TLS negotiator.
//
// It behaves as `Channel` (queued reads, exact reads, the write queue
// drained on WRITE events), with these differences:
// - Every socket read and write goes through the TLS socket. The TLS
//   library may hold decrypted bytes that no READ event announces, so a
//   READ event without a wanted count drains the socket until it would
//   block, and after an exact read the channel reads again at once while
//   the library holds decrypted bytes and a read is queued (each time no
//   more than the head request still needs).
// - A data-message write never writes on the caller's thread: it is
//   queued as a blob that shares the message's buffers (0, -2 closed or
//   over the queue limit, -4 over the high-water mark). A raw-bytes write
//   on an idle channel writes at once and queues only what is left; a
//   failed direct write returns -1.
// - Reads return -1 (not -3) when the READ event cannot be registered.
// - `close` gives the socket to the disposal function (which shuts TLS
//   down, closes the handle and frees the socket), `detachSocket` forgets
//   it (the socket and its handle stay with the caller, see
//   `releaseSocket`).
//
// Threads as `Channel`'s: socket events, deferred work and destruction on
// the event manager's dispatcher thread, which `SslChannelFactory::
// deallocate` ensures; the interface may be called from any thread.
//
// Records go under "SslChannel", those of the read and write events under
// "SslChannel.readCallback" and "SslChannel.writeCallback".

#include <functional>
#include <memory>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/memory/allocator.h"
#include "foundation/socket/datamsg.h"
#include "foundation/socket/socketimputil.h"
#include "foundation/socket/tcptimereventmanager.h"
#include "foundation/time/timeinterval.h"
#include "groups/api/connectors/channelcore.h"
#include "groups/api/connectors/sslstreamsocket.h"

namespace qvlink::api {

class SslStreamSocketFactory;

class SslChannel : public ChannelCore<SslChannel> {
  public:
    // (socket, close handle): releases the channel's socket.
    using DisposalFunction = std::function<void(SslStreamSocket* socket, bool closeHandle)>;

    // A channel over `socket` (not owned; released through `dispose` when
    // the channel closes it): switches its handle to non-blocking mode and
    // reads the local and peer address.
    SslChannel(SslStreamSocket* socket, const DisposalFunction& dispose, int writeQueueLimit,
               foundation::TcpTimerEventManager* eventManager,
               foundation::PooledBufferChainFactory* bufferChainFactory,
               foundation::BlobBufferFactory* blobBufferFactory,
               foundation::Allocator* allocator = nullptr);

    // Fails pending reads with status 4, then closes as `close` does
    // (nothing when closed or detached already). Dispatcher thread.
    ~SslChannel() override;

    SslChannel(const SslChannel&) = delete;
    SslChannel& operator=(const SslChannel&) = delete;

    // Takes the socket back: detaches it and returns it (null when the
    // channel was closed or detached before). Its handle stays open.
    SslStreamSocket* releaseSocket();

    // Reads: 0 queued, -2 closed, -1 the READ event could not be registered
    // (the request is dropped, its callback never called).

    using ChannelCore<SslChannel>::write;
    int write(const foundation::DataMsg& data, int highWaterMark) override;
    int write(const char* data, int length, int highWaterMark) override;

    // `setOption` (level, option, value) of the socket; -1 when closed.
    int setSocketOption(int option, int level, int value) override;

    // The statistics count socket read attempts, bytes read, successful
    // socket writes, bytes written.

  private:
    friend class ChannelCore<SslChannel>;

    static constexpr const char* k_LOG_CATEGORY = "SslChannel";
    static constexpr const char* k_WRITE_LOG_CATEGORY = "SslChannel.writeCallback";
    static constexpr bool k_WARN_PROCESS_READ_WITHOUT_READS = true;

    int enqueueRead(int numBytes, const foundation::TimeInterval& timeout, bool exact,
                    const ReadCallback& callback);

    // Dispatcher thread: the socket is readable.
    void readCallback();

    // One pass of `readCallback`; true when the library still holds
    // decrypted bytes that a queued exact read wants.
    bool readOnce();

    int writeQueued(const foundation::ConstSocketBuffer* vectors, int numVectors,
                    int blobLength);

    void traceConsumed(int numConsumed, int numNeeded);
    void traceWriteRegistered();
    void traceWriteDeregister();

    void closeImpl(bool closeSocket);

    SslStreamSocket* d_socket_p;  // under `d_mutex`; null once closed or detached
    DisposalFunction d_dispose;
};

class SslChannelFactory : public ChannelFactoryCore<SslChannel> {
  public:
    using ChannelFactoryCore<SslChannel>::ChannelFactoryCore;

    // A channel over `socket` whose disposal goes to
    // `socketFactory->disposeSocket`.
    SslChannel* create(SslStreamSocket* socket, SslStreamSocketFactory* socketFactory);

    // Destroys `channel` on the dispatcher thread and frees its memory.
    void deallocate(SslChannel* channel);
};

}  // namespace qvlink::api

#endif
