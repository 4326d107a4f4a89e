/*
 * Runs sessions over the channels of a channel pool, with one reference-counted handle for each
 * connect or imported socket. The handle's id travels through the channel pool as source id and
 * channel user data, and each event looks it up again, so late events for a removed handle find
 * nothing. An opened channel leads to the factory, then to `onAllocation`, which starts the
 * session and announces it. Closing removes the handle from the catalog, and dropping its last
 * reference runs `releaseHandle`, which frees session, channel and handle. Connecting and
 * importing need an earlier `start`.
 */
#include "foundation/socket/transportsessionpool.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "foundation/memory/sequentialallocator.h"
#include "foundation/platform/processes.h"
#include "foundation/socket/channelpoolchannel.h"
#include "foundation/system/lowlevellog.h"

namespace qvlink::foundation {

// One connection of a transport session pool.
struct TransportSessionPool_Handle {
    TransportSessionPool_Handle(const TransportSessionPool::SessionStateCallback& callback,
                                int kind, void* userData, TransportSessionFactory* factory)
    : d_callback(callback)
    , d_kind(kind)
    , d_userData(userData)
    , d_factory_p(factory)
    {
    }

    Mutex d_mutex;  // guards kind, attemptsLeft, channel, the close callback
    // Set at construction and not changed afterwards, like the user data and the factory, so these
    // are read without the mutex.
    TransportSessionPool::SessionStateCallback d_callback;
    int d_attemptsLeft = 1;       // connect attempts not yet reported as failed
    std::atomic<int> d_handleId{0};  // 0: nothing more is announced
    // Starts as CONNECT_SESSION or IMPORTED_SESSION. A connect becomes CANCELLED_CONNECT in
    // `closeHandle` or FAILED_CONNECT when its attempts run out, and either value keeps
    // `releaseHandle` from announcing CONNECT_ABORTED.
    int d_kind;
    bool d_cancelled = false;     // `closeHandle` came before the channel
    void* d_userData;
    ChannelPoolChannel* d_channel_p = nullptr;  // owned
    // Set only after the session's `start` has succeeded, so a non-null value also means that
    // SESSION_DOWN is due when the handle ends. Atomic because events read it without the mutex.
    std::atomic<TransportSession*> d_session_p{nullptr};  // owned by the factory
    TransportSessionFactory* d_factory_p;
    TransportSessionPool::CloseCallback d_closeCallback;
};

namespace {

constexpr std::size_t k_STOP_ARENA = 512;
// Keeps the low 23 bits of a handle id as its slot; the bits above tell successive users of one
// slot apart. The id 0x800005, for example, has slot 5.
constexpr std::uint32_t k_SLOT_MASK = 0x7FFFFF;

// A channel's user data is the id of its handle, looked up again whenever
// the channel reports something.
void* encodeId(int id)
{
    // The step through an unsigned 32-bit value keeps a negative id from being sign-extended into
    // the upper half of a 64-bit pointer. `decodeId` reverses it, and a null pointer is left to
    // mean that no id was set.
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(id)));
}

int decodeId(void* userData)
{
    return static_cast<int>(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(userData)));
}

}  // namespace

// ----------------------------------------------------------------------------
// Construction and destruction

TransportSessionPool::TransportSessionPool(const ChannelPoolConfiguration& configuration,
                                           const PoolStateCallback& poolStateCallback,
                                           Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
, d_handles(d_allocator_p)
, d_handleIds(StlAllocator<std::pair<const int, int>>(d_allocator_p))
, d_configuration(configuration, d_allocator_p)
, d_poolStateCallback(poolStateCallback)
, d_chainFactory(configuration.maxMessageSizeIn(), d_allocator_p)
{
    if (d_configuration.readTimeout() == ChannelPoolConfiguration().readTimeout()) {
        d_configuration.setReadTimeout(0.0);  // the default means: no read time-outs
    }
    Allocator* factoryAllocator = d_allocator_p;
    void* memory = factoryAllocator->allocate(sizeof(PooledBlobBufferFactory));
    PooledBlobBufferFactory* factory = nullptr;
    try {
        factory = new (memory)
            PooledBlobBufferFactory(d_configuration.maxMessageSizeIn(), factoryAllocator);
    }
    catch (...) {
        // The placement form of `new` does not return memory to the allocator when the constructor
        // throws, so that is done here before the exception goes on.
        factoryAllocator->deallocate(memory);
        throw;
    }
    // The deleter captures the allocator and not the pool, so it needs only the allocator to be
    // alive when the last pointer goes.
    d_blobFactory = BlobFactoryPtr(factory, [factoryAllocator](PooledBlobBufferFactory* p) {
        p->~PooledBlobBufferFactory();
        factoryAllocator->deallocate(p);
    });
}

TransportSessionPool::~TransportSessionPool()
{
    // Every handle's deleter calls back into this pool, so the handles have to be released before
    // the members go. A failed `stop` leaves them registered, and destruction cannot continue from
    // there.
    const int rc = stop();
    if (rc != 0) {
        QV_LLOG_FATAL("(PID: %d) 'stop' failed in the transport session pool's destructor "
                      "(rc = %d).\n",
                      platform::currentProcessId(), rc);
        std::abort();
    }
    if (d_channelPool_p) {
        // Destroyed only after `stop` has cleared the handles, because their channels were built
        // with a pointer to this channel pool.
        d_channelPool_p->~ChannelPool();
        d_allocator_p->deallocate(d_channelPool_p);
        d_channelPool_p = nullptr;
    }
}

// ----------------------------------------------------------------------------
// Handles

TransportSessionPool::HandlePtr TransportSessionPool::makeHandle(
    int kind, const SessionStateCallback& callback, void* userData,
    TransportSessionFactory* factory)
{
    void* memory = d_allocator_p->allocate(sizeof(Handle));
    Handle* handle;
    try {
        handle = new (memory) Handle(callback, kind, userData, factory);
    }
    catch (...) {
        d_allocator_p->deallocate(memory);
        throw;
    }
    // The deleter holds a raw pointer to the pool, so no handle reference may outlive the pool.
    // Whichever thread drops the last reference runs `releaseHandle`, callbacks included; a caller
    // must therefore not hold a lock that those callbacks could need.
    return HandlePtr(handle, [this](Handle* h) { releaseHandle(h); },
                     StlAllocator<char>(d_allocator_p));
}

int TransportSessionPool::addHandle(const HandlePtr& handle)
{
    const int id = d_handles.add(handle);
    LockGuard guard(&d_handleIdsMutex);
    // The map is keyed by slot, so an id that reuses a slot overwrites the entry of its
    // predecessor. `stop` uses the map to list the registered handles.
    d_handleIds[static_cast<int>(static_cast<std::uint32_t>(id) & k_SLOT_MASK)] = id;
    return id;
}

TransportSessionPool::HandlePtr TransportSessionPool::findHandle(int handleId) const
{
    HandlePtr handle;
    d_handles.find(handleId, &handle);
    return handle;
}

TransportSessionPool::HandlePtr TransportSessionPool::removeHandle(int handleId)
{
    HandlePtr handle;
    if (d_handles.remove(handleId, &handle) == 0) {
        LockGuard guard(&d_handleIdsMutex);
        const HandleIds::iterator it =
            d_handleIds.find(static_cast<int>(static_cast<std::uint32_t>(handleId) & k_SLOT_MASK));
        // Between the removal from the catalog and this lock another thread may have added a
        // handle in the same slot. Comparing the full id keeps that newer entry in the map;
        // without it `stop` would miss the new handle.
        if (it != d_handleIds.end() && it->second == handleId) {
            d_handleIds.erase(it);
        }
    }
    return handle;
}

// Without a session this does nothing and leaves the id set, so that `releaseHandle` can still
// announce an aborted connect.
void TransportSessionPool::stopAndAnnounce(Handle* handle)
{
    TransportSession* session = handle->d_session_p.load();
    if (!session) {
        return;
    }
    session->stop();
    handle->d_callback(SessionState::SESSION_DOWN, handle->d_handleId.load(), session,
                       handle->d_userData);
    // Cleared after the callback, which needs the id; the zero then keeps `releaseHandle` from
    // announcing the same session again.
    handle->d_handleId.store(0);
}

// Runs as the deleter of the last reference, so no other holder can touch the handle now and its
// mutex is not taken. A non-zero id means that the end has not been announced yet.
void TransportSessionPool::releaseHandle(Handle* handle)
{
    if (handle->d_handleId.load() != 0) {
        if (handle->d_session_p.load()) {
            stopAndAnnounce(handle);
        }
        else if (handle->d_kind == CONNECT_SESSION) {
            // Reached by a connect that ended without a session and was neither cancelled nor out
            // of attempts, for example one still pending when `stop` removes it. Both the session
            // callback and the pool callback are told.
            handle->d_callback(SessionState::CONNECT_ABORTED, handle->d_handleId.load(), nullptr,
                               handle->d_userData);
            d_poolStateCallback(PoolState::CONNECT_ABORTED, 0, handle->d_userData);
        }
    }
    ChannelPoolChannel* channel = handle->d_channel_p;
    if (channel) {
        // Reads are cancelled and the channel closed while the session still exists, since pending
        // read callbacks may refer to it.
        channel->cancelRead();
        channel->close();
    }
    if (TransportSession* session = handle->d_session_p.load()) {
        // The session goes before the channel it runs over, so its destructor can still use the
        // channel.
        handle->d_factory_p->deallocate(session);
    }
    if (channel) {
        channel->~ChannelPoolChannel();
        d_allocator_p->deallocate(channel);
    }
    handle->d_channel_p = nullptr;
    handle->d_session_p.store(nullptr);
    // Moved out first because the handle is destroyed before the call. The close callback
    // therefore runs when session, channel and handle are already gone.
    CloseCallback closeCallback = std::move(handle->d_closeCallback);
    handle->~Handle();
    d_allocator_p->deallocate(handle);
    if (closeCallback) {
        closeCallback();
    }
}

void TransportSessionPool::closeChannel(const HandlePtr& handle)
{
    ChannelPoolChannel* channel;
    {
        LockGuard guard(&handle->d_mutex);
        // Only the pointer is read under the mutex. The caller's handle reference keeps the
        // channel alive during `close`, which runs unlocked for the reason given in `closeHandle`.
        channel = handle->d_channel_p;
    }
    if (channel) {
        channel->close();
    }
}

// ----------------------------------------------------------------------------
// Lifecycle

int TransportSessionPool::start()
{
    // The channel pool is built once, and later calls start the same object again. It survives
    // `stop` and goes only in the destructor.
    if (d_channelPool_p) {
        return d_channelPool_p->start();
    }
    void* memory = d_allocator_p->allocate(sizeof(ChannelPool));
    try {
        d_channelPool_p = new (memory) ChannelPool(
            [this](int channelId, int sourceId, int event, void* userData) {
                onChannelState(channelId, sourceId, event, userData);
            },
            [this](int* numConsumed, int* numNeeded, const DataMsg& msg, void* userData) {
                onData(numConsumed, numNeeded, msg, userData);
            },
            [this](int event, int sourceId, int platformErrorCode) {
                onPoolState(event, sourceId, platformErrorCode);
            },
            d_configuration, d_allocator_p);
    }
    catch (...) {
        d_allocator_p->deallocate(memory);
        // The member is assigned only when construction has succeeded, so it is still null here
        // and a later `start` can try again.
        throw;
    }
    return d_channelPool_p->start();
}

int TransportSessionPool::stop()
{
    if (d_channelPool_p) {
        // The channel pool stops before any handle is touched. If it fails, the handles stay
        // registered and `stop` may be called again.
        const int rc = d_channelPool_p->stop();
        if (rc != 0) {
            return rc;
        }
    }
    alignas(16) char arena[k_STOP_ARENA];
    // Declared before the two vectors that allocate from it, so it is destroyed after them.
    BufferedSequentialAllocator arenaAllocator(arena, sizeof arena, d_allocator_p);
    std::vector<int, StlAllocator<int>> ids{StlAllocator<int>(&arenaAllocator)};
    {
        // The ids are copied out first because `removeHandle` takes this same mutex and erases
        // from the map being walked.
        LockGuard guard(&d_handleIdsMutex);
        ids.reserve(d_handleIds.size());
        for (const auto& entry : d_handleIds) {
            ids.push_back(entry.second);
        }
    }
    // Entries are removed one by one, so that every removed handle id stays
    // stale for good (the catalog's generations keep counting).
    std::vector<HandlePtr, StlAllocator<HandlePtr>> handles{
        StlAllocator<HandlePtr>(&arenaAllocator)};
    handles.reserve(ids.size());
    for (int id : ids) {
        HandlePtr handle = removeHandle(id);
        // A handle that another thread removed after the ids were copied comes back null and is
        // skipped.
        if (handle) {
            handles.push_back(std::move(handle));
        }
    }
    // Every session is stopped and announced before the first handle is released, so no session is
    // destroyed while others are still running.
    for (const HandlePtr& handle : handles) {
        stopAndAnnounce(handle.get());
    }
    handles.clear();  // each last reference releases its handle, in order
    return 0;
}

// ----------------------------------------------------------------------------
// Connecting, importing, closing

int TransportSessionPool::connect(int* handle, const SessionStateCallback& callback,
                                  const IPv4Address& server, int numAttempts,
                                  const TimeInterval& attemptInterval,
                                  TransportSessionFactory* factory, void* userData,
                                  const SocketOptions* socketOptions,
                                  const IPv4Address* localAddress, int* platformErrorCode)
{
    if (!d_channelPool_p) {
        *handle = 0;
        return -1;
    }
    ConnectParameters parameters(d_allocator_p);
    parameters.setServerAddress(server);
    parameters.setNumAttempts(numAttempts);
    parameters.setAttemptInterval(attemptInterval);
    if (socketOptions) {
        parameters.setSocketOptions(*socketOptions);
    }
    if (localAddress) {
        parameters.setLocalAddress(*localAddress);
    }

    const HandlePtr created = makeHandle(CONNECT_SESSION, callback, userData, factory);
    // Set before the handle is published, since `onPoolState` counts it down. With 3 attempts, the
    // third failure abandons the connect.
    created->d_attemptsLeft = numAttempts;
    const int id = addHandle(created);
    // The id is stored and handed to the caller before the channel pool hears of the connect,
    // because callbacks on a dispatcher thread may report it before `connect` returns.
    created->d_handleId.store(id);
    *handle = id;

    const int rc = d_channelPool_p->connect(id, parameters, platformErrorCode);
    if (rc != 0) {
        const HandlePtr removed = removeHandle(id);
        // `created` still holds a reference, so the release comes when this function returns. With
        // the id at zero it stays silent, and the caller learns of the failure from the return
        // value alone.
        created->d_handleId.store(0);  // its release announces nothing
        return rc;
    }
    return 0;
}

int TransportSessionPool::import(int* handle, const SessionStateCallback& callback,
                                 ManagedStreamSocket* socket, bool allowHalfOpen,
                                 bool writeOnDispatcherOnly, TransportSessionFactory* factory,
                                 void* userData)
{
    if (!d_channelPool_p) {
        *handle = 0;
        return -1;
    }
    const HandlePtr created = makeHandle(IMPORTED_SESSION, callback, userData, factory);
    const int id = addHandle(created);
    created->d_handleId.store(id);
    *handle = id;

    // Reading starts with the session's first read.
    const int rc =
        d_channelPool_p->importSocket(socket, id, false, allowHalfOpen, writeOnDispatcherOnly);
    if (rc != 0) {
        // The id need not be cleared as in `connect`: the release of an imported handle without a
        // session announces nothing.
        const HandlePtr removed = removeHandle(id);
        return rc;
    }
    return 0;
}

// There are two ways out. With a channel, closing it is enough and the CHANNEL_CLOSED event does
// the rest; without one, the handle is marked, removed here and announced through the dispatcher.
// An unknown or already removed id gives -1.
int TransportSessionPool::closeHandle(int handleId, const CloseCallback& closeCallback)
{
    HandlePtr handle = findHandle(handleId);
    if (!handle) {
        return -1;
    }
    handle->d_mutex.lock();
    if (closeCallback) {
        // Stored under the mutex and called by `releaseHandle` once the handle has been destroyed,
        // so it may run well after this function returns.
        handle->d_closeCallback = closeCallback;
    }
    if (ChannelPoolChannel* channel = handle->d_channel_p) {
        // The session ends through CHANNEL_CLOSED; the handle goes after it.
        // The channel lives as long as the handle held here; it is closed
        // without the handle's mutex, which the dispatcher threads take,
        // since closing may wait for a dispatcher's state lock.
        handle->d_mutex.unlock();
        channel->close();
        return 0;
    }
    if (handle->d_kind == CONNECT_SESSION) {
        // From here on `onPoolState` ignores failed attempts of this connect, and `releaseHandle`
        // does not repeat the CONNECT_ABORTED that `announce` makes.
        handle->d_kind = CANCELLED_CONNECT;
    }
    // An imported handle keeps its kind, so this flag is what tells `onChannelState` to shut down
    // a channel that opens late.
    handle->d_cancelled = true;
    handle->d_mutex.unlock();

    // The captured reference keeps the handle, its callback and its id usable after the catalog
    // has dropped it. An imported handle gets no announcement but is kept alive the same way.
    std::function<void()> announce = [this, handle] {
        int kind;
        {
            LockGuard guard(&handle->d_mutex);
            kind = handle->d_kind;
        }
        if (kind == CANCELLED_CONNECT) {
            handle->d_callback(SessionState::CONNECT_ABORTED, handle->d_handleId.load(), nullptr,
                               handle->d_userData);
            d_poolStateCallback(PoolState::CONNECT_ABORTED, 0, handle->d_userData);
        }
    };
    removeHandle(handleId);
    // Drops the local reference so that this function holds the handle only through `announce`.
    handle.reset();
    // The channel pool exists here: handles are made only by `connect` and `import`, which return
    // early without one.
    if (d_channelPool_p->runOnDispatcher(announce) != 0) {
        // The dispatcher cannot be reached: announce here. The handle is
        // released when `announce` goes, on this thread.
        announce();
    }
    return 0;
}

// ----------------------------------------------------------------------------
// The channel pool's callbacks

void TransportSessionPool::onChannelState(int channelId, int sourceId, int event,
                                          void* userData)
{
    switch (event) {
      case ChannelEvents::CHANNEL_OPENED: {
        const HandlePtr handle = findHandle(sourceId);
        if (!handle) {
            // The handle was removed while the channel was opening, so nobody is left to own the
            // channel.
            d_channelPool_p->shutdown(channelId, ShutdownType::SHUTDOWN_BOTH);
            return;
        }
        ChannelPoolChannel* channel;
        {
            // The check for cancelling and the storing of the channel share one lock with
            // `closeHandle`. It either finds the channel and closes it, or sets its mark first and
            // the channel is shut down here.
            LockGuard guard(&handle->d_mutex);
            if (handle->d_kind == CANCELLED_CONNECT || handle->d_cancelled) {
                d_channelPool_p->shutdown(channelId, ShutdownType::SHUTDOWN_BOTH);
                return;
            }
            // Until this call the channel's user data names no handle, and the events below that
            // arrive without user data are ignored.
            d_channelPool_p->setChannelUserData(channelId, encodeId(sourceId));
            void* memory = d_allocator_p->allocate(sizeof(ChannelPoolChannel));
            channel = new (memory) ChannelPoolChannel(channelId, d_channelPool_p, &d_chainFactory,
                                                      d_blobFactory.get(), d_allocator_p);
            channel->setLifetimeOwner(handle);
            handle->d_channel_p = channel;
        }
        // The factory's pointer shares the ownership of the handle.
        const std::shared_ptr<TransportAsyncChannel> shared(handle, channel);
        // Called without the mutex, because the factory may report at once and `onAllocation` can
        // reach `closeChannel`, which locks it. The callback carries the id and not the handle, so
        // it looks up whether the handle is still registered.
        handle->d_factory_p->allocate(shared, [this, sourceId](int result,
                                                               TransportSession* session) {
            onAllocation(sourceId, result, session);
        });
      } break;

      case ChannelEvents::CHANNEL_CLOSED: {
        if (!userData) {
            return;
        }
        const int id = decodeId(userData);
        const HandlePtr handle = findHandle(id);
        if (!handle) {
            return;
        }
        handle->d_mutex.lock();
        TransportSession* session = handle->d_session_p.load();
        if (session) {
            // Takes the id and clears it in one step: the callback still gets the real id, while
            // the later release finds zero and does not announce SESSION_DOWN again.
            const int announced = handle->d_handleId.exchange(0);
            handle->d_mutex.unlock();
            session->stop();
            handle->d_callback(SessionState::SESSION_DOWN, announced, session,
                               handle->d_userData);
        }
        else {
            handle->d_mutex.unlock();
        }
        // The local reference keeps the handle until this case ends. If no session was up, the id
        // is still set, and the release reports a connect as CONNECT_ABORTED.
        removeHandle(id);
      } break;

      case ChannelEvents::WRITE_QUEUE_FULL:
      case ChannelEvents::WRITE_QUEUE_DRAINED:
      case ChannelEvents::READING_ENABLED:
      case ChannelEvents::READING_DISABLED:
      case ChannelEvents::READ_SIDE_CLOSED:
      case ChannelEvents::WRITE_SIDE_CLOSED: {
        if (!userData) {
            return;
        }
        const HandlePtr handle = findHandle(decodeId(userData));
        if (!handle) {
            return;
        }
        TransportSession* session = handle->d_session_p.load();
        // Channel events that come before the session has started or after its handle was removed
        // are not passed on.
        if (!session) {
            return;
        }
        int state;
        switch (event) {
          case ChannelEvents::WRITE_QUEUE_FULL:
            state = SessionState::WRITE_CACHE_HIWAT;
            break;
          case ChannelEvents::WRITE_QUEUE_DRAINED:
            state = SessionState::WRITE_CACHE_LOWWAT;
            break;
          case ChannelEvents::READING_ENABLED:
            state = SessionState::SESSION_READING_ENABLED;
            break;
          case ChannelEvents::READING_DISABLED:
            state = SessionState::SESSION_READING_DISABLED;
            break;
          case ChannelEvents::READ_SIDE_CLOSED:
            state = SessionState::SESSION_READ_CLOSED;
            break;
          // Only WRITE_SIDE_CLOSED is left, since the outer case labels admit just these six
          // events.
          default:
            state = SessionState::SESSION_WRITE_CLOSED;
            break;
        }
        handle->d_callback(state, handle->d_handleId.load(), session, handle->d_userData);
      } break;

      default:
        break;  // READ_TIMED_OUT and WRITE_DATA_DROPPED make no session state
    }
}

void TransportSessionPool::onPoolState(int event, int sourceId, int)
{
    switch (event) {
      case PoolStateEvents::CONNECT_FAILED:
      case PoolStateEvents::LOCAL_BIND_FAILED:
      case PoolStateEvents::SOCKET_OPTIONS_FAILED: {
        const HandlePtr handle = findHandle(sourceId);
        if (!handle) {
            return;
        }
        handle->d_mutex.lock();
        // `closeHandle` has taken over the announcement for this connect, so its remaining
        // failures are not reported.
        if (handle->d_kind == CANCELLED_CONNECT) {
            handle->d_mutex.unlock();
            return;
        }
        // A connect of 0 attempts or less never runs out.
        const bool abandoned = handle->d_attemptsLeft > 0 && --handle->d_attemptsLeft == 0;
        if (abandoned) {
            // Keeps the release after `removeHandle` below from adding a CONNECT_ABORTED to the
            // CONNECT_ABANDONED.
            handle->d_kind = FAILED_CONNECT;
        }
        handle->d_mutex.unlock();
        const int state =
            abandoned ? SessionState::CONNECT_ABANDONED : SessionState::CONNECT_ATTEMPT_FAILED;
        handle->d_callback(state, handle->d_handleId.load(), nullptr, handle->d_userData);
        d_poolStateCallback(state, sourceId, handle->d_userData);
        if (abandoned) {
            removeHandle(sourceId);
        }
      } break;

      case PoolStateEvents::CHANNEL_LIMIT_REACHED:
        // The limit belongs to the pool and not to one connection, so no user data is passed.
        d_poolStateCallback(PoolState::SESSION_LIMIT_REACHED, 0, nullptr);
        break;

      default:
        break;
    }
}

void TransportSessionPool::onData(int* numConsumed, int* numNeeded, const DataMsg& msg,
                                  void* userData)
{
    if (userData) {
        const HandlePtr handle = findHandle(decodeId(userData));
        if (handle) {
            ChannelPoolChannel* channel;
            {
                LockGuard guard(&handle->d_mutex);
                channel = handle->d_channel_p;
            }
            // Data is delivered only if the handle's channel is the one the message came from; a
            // handle that has no channel yet fails the test too.
            if (channel && channel->channelId() == msg.channelId()) {
                channel->deliverData(numConsumed, numNeeded, msg);
                return;
            }
        }
    }
    // Data that no registered handle claims ends its channel; none of it is reported as consumed.
    d_channelPool_p->shutdown(msg.channelId(), ShutdownType::SHUTDOWN_BOTH);
    *numConsumed = 0;
    *numNeeded = 1;
}

void TransportSessionPool::onAllocation(int handleId, int result, TransportSession* session)
{
    const HandlePtr handle = findHandle(handleId);
    if (!handle) {
        return;
    }
    if (result != 0) {
        handle->d_callback(SessionState::SESSION_ALLOC_FAILED, handle->d_handleId.load(), nullptr,
                           handle->d_userData);
        // Closing leads to CHANNEL_CLOSED, which removes the handle; the local reference keeps it
        // valid until then.
        closeChannel(handle);
        return;
    }
    if (session->start() == 0) {
        // Stored before SESSION_UP is announced, so that events arriving during the callback
        // already find the session.
        handle->d_session_p.store(session);
        handle->d_callback(SessionState::SESSION_UP, handle->d_handleId.load(), session,
                           handle->d_userData);
        return;
    }
    handle->d_callback(SessionState::SESSION_STARTUP_FAILED, handle->d_handleId.load(), session,
                       handle->d_userData);
    // The session was not stored in the handle, so `releaseHandle` will not deallocate it and it
    // is given back here. The callback comes first because it receives the pointer.
    handle->d_factory_p->deallocate(session);
    closeChannel(handle);
}

}  // namespace qvlink::foundation
