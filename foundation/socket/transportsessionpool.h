#ifndef FOUNDATION_SOCKET_TRANSPORTSESSIONPOOL_H
#define FOUNDATION_SOCKET_TRANSPORTSESSIONPOOL_H

// Turns connections into sessions. The pool owns one channel pool; for
// every channel that it connects or imports there it wraps the channel in
// a `ChannelPoolChannel`, asks the connection's `TransportSessionFactory`
// for a session over it, starts the session and reports every step to the
// connection's owner through its session state callback. Each connection is
// addressed by an integer handle (an object-catalog handle: never 0).
//
// The channel state, pool state and data handlers run on the channel pool's
// dispatcher threads, and so do the announcements made from them. Work
// queued for a handle holds a shared reference to it or its id, looked up
// again when the work runs: a handle that `stop` or `closeHandle` removed is
// never reached through a stale pointer, and events for it are ignored.
//
// Lock order: the handle's mutex, then the channel's mutex, then the
// channel pool's locks. No owner's callback runs while a handle's mutex or
// the catalog's lock is held.

#include <functional>
#include <map>
#include <memory>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/memory/allocator.h"
#include "foundation/socket/channelpool.h"
#include "foundation/socket/channelpoolconfiguration.h"
#include "foundation/socket/ipv4address.h"
#include "foundation/socket/managedstreamsocket.h"
#include "foundation/socket/socketoptions.h"
#include "foundation/socket/transportsession.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/objectcatalog.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::foundation {

// The state argument of the session state callback.
struct SessionState {
    enum Value {
        SESSION_UP = 1,                // the session was built and started
        SESSION_DOWN = 2,              // the session was stopped
        SESSION_ALLOC_FAILED = 3,      // the factory failed (no session)
        SESSION_STARTUP_FAILED = 4,    // the session's start failed
        WRITE_CACHE_LOWWAT = 5,        // the channel's write queue drained
        WRITE_CACHE_HIWAT = 6,         // the channel's write queue is full
        CONNECT_ATTEMPT_FAILED = 8,    // one attempt failed, others remain
        CONNECT_ABANDONED = 9,         // the last attempt failed
        CONNECT_ABORTED = 10,          // a connect without a session was ended
        SESSION_READ_CLOSED = 11,
        SESSION_WRITE_CLOSED = 12,
        SESSION_READING_ENABLED = 13,
        SESSION_READING_DISABLED = 14
    };
};

// The state argument of the pool state callback.
struct PoolState {
    enum Value {
        SESSION_LIMIT_REACHED = 1,
        CONNECT_ATTEMPT_FAILED = 8,
        CONNECT_ABANDONED = 9,
        CONNECT_ABORTED = 10
    };
};

struct TransportSessionPool_Handle;

class TransportSessionPool {
  public:
    // (SessionState value, handle, session or null, the handle's user data).
    using SessionStateCallback =
        std::function<void(int state, int handle, TransportSession* session, void* userData)>;

    // (PoolState value, source, user data).
    using PoolStateCallback = std::function<void(int state, int source, void* userData)>;

    // Called once after the handle has been destroyed.
    using CloseCallback = std::function<void()>;

    enum HandleKind {
        CONNECT_SESSION = 3,
        IMPORTED_SESSION = 4,
        FAILED_CONNECT = 5,
        CANCELLED_CONNECT = 6
    };

    // Copies the configuration, turning a read time-out of exactly the
    // default 30 seconds into none; creates no channel pool and no thread.
    TransportSessionPool(const ChannelPoolConfiguration& configuration,
                         const PoolStateCallback& poolStateCallback,
                         Allocator* allocator = nullptr);

    // Stops the pool; when that fails, writes "(PID: <pid>) 'stop' failed in
    // the transport session pool's destructor (rc = <rc>)." to the low-level
    // log and aborts the process. Then destroys the channel pool and the
    // rest.
    ~TransportSessionPool();

    TransportSessionPool(const TransportSessionPool&) = delete;
    TransportSessionPool& operator=(const TransportSessionPool&) = delete;

    // The first call creates the channel pool; every call starts it: its
    // `start` result.
    int start();

    // Stops the channel pool (its non-zero result is returned, nothing else
    // done), then takes every handle out: sessions are stopped and announce
    // SESSION_DOWN now, pending connects CONNECT_ABORTED when released. 0.
    int stop();

    // Connects to `server` and builds a session over the channel: the
    // channel pool's `connect` result (0 when started). *handle is set
    // before the channel pool is called, also when the call fails (it then
    // names nothing). `socketOptions`, `localAddress` and
    // `platformErrorCode` may be null. The outcome arrives through
    // `callback`: SESSION_UP (or SESSION_ALLOC_FAILED, SESSION_STARTUP_
    // FAILED), or CONNECT_ATTEMPT_FAILED per failed attempt and
    // CONNECT_ABANDONED after the last; numAttempts 0 or less never runs
    // out. -1 before the first `start`.
    int connect(int* handle, const SessionStateCallback& callback, const IPv4Address& server,
                int numAttempts, const TimeInterval& attemptInterval,
                TransportSessionFactory* factory, void* userData,
                const SocketOptions* socketOptions = nullptr,
                const IPv4Address* localAddress = nullptr, int* platformErrorCode = nullptr);

    // Takes over a connected socket and builds a session over it: the
    // channel pool's `importSocket` result (0, or -1 when the channel pool
    // is full and the socket stays in `*socket`). *handle is set as for
    // `connect`. Reading starts with the session's first read. -1 before
    // the first `start`.
    int import(int* handle, const SessionStateCallback& callback, ManagedStreamSocket* socket,
               bool allowHalfOpen, bool writeOnDispatcherOnly, TransportSessionFactory* factory,
               void* userData);

    // Ends a connection: -1 for an unknown handle, else 0. A live channel is
    // closed (SESSION_DOWN follows when it has closed); a connect still
    // waiting for its channel announces CONNECT_ABORTED from a dispatcher
    // thread, and a channel that opens for it later is shut down at once.
    // `closeCallback` (may be empty) is called once the handle has been
    // destroyed.
    int closeHandle(int handle, const CloseCallback& closeCallback = CloseCallback());

    // The configuration the channel pool is (or will be) created with.
    const ChannelPoolConfiguration& configuration() const { return d_configuration; }

  private:
    using Handle = TransportSessionPool_Handle;
    using HandlePtr = std::shared_ptr<Handle>;

    HandlePtr makeHandle(int kind, const SessionStateCallback& callback, void* userData,
                         TransportSessionFactory* factory);
    int addHandle(const HandlePtr& handle);
    HandlePtr findHandle(int handleId) const;

    // Takes the handle out of the catalog and returns it, so that the
    // caller releases it outside the catalog's lock; null when unknown.
    HandlePtr removeHandle(int handleId);

    // The shared pointer's deleter.
    void releaseHandle(Handle* handle);

    void stopAndAnnounce(Handle* handle);
    void closeChannel(const HandlePtr& handle);

    void onChannelState(int channelId, int sourceId, int event, void* userData);
    void onPoolState(int event, int sourceId, int platformErrorCode);
    void onData(int* numConsumed, int* numNeeded, const DataMsg& msg, void* userData);
    void onAllocation(int handleId, int result, TransportSession* session);

    using HandleIds = std::map<int, int, std::less<int>, StlAllocator<std::pair<const int, int>>>;
    using BlobFactoryPtr =
        std::unique_ptr<PooledBlobBufferFactory, std::function<void(PooledBlobBufferFactory*)>>;

    Allocator* d_allocator_p;
    ObjectCatalog<HandlePtr> d_handles;
    Mutex d_handleIdsMutex;
    HandleIds d_handleIds;  // slot index -> handle, for `stop`'s catalog order
    ChannelPoolConfiguration d_configuration;
    ChannelPool* d_channelPool_p = nullptr;
    PoolStateCallback d_poolStateCallback;
    PooledBufferChainFactory d_chainFactory;
    BlobFactoryPtr d_blobFactory;
};

}  // namespace qvlink::foundation

#endif
