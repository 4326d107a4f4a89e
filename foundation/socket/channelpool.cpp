/*
 * Spreads socket channels over a fixed set of dispatchers, each with its own event manager and
 * thread, and keeps them in a catalog under integer ids. A socket enters through `importSocket` or
 * at the end of a `connect`; both reserve a place with `chooseDispatcher` and pass the socket to
 * `admit`, which builds the channel and queues its first event. A pending connect is a small state
 * machine of `attempt`, `onConnectEvent` and `onSlotEnd` that stays on one dispatcher. Calls on a
 * channel find it by id and hold a shared reference while they work, so it may leave the catalog
 * meanwhile. Connectors, clocks and start/stop have a mutex each, and the channel counts a spin
 * flag. Dispatcher threads run only between `start` and `stop`.
 */
#include "foundation/socket/channelpool.h"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <new>
#include <utility>

#include "foundation/platform/processes.h"
#include "foundation/socket/poolchannel.h"
#include "foundation/socket/resolveutil.h"
#include "foundation/system/assert.h"
#include "foundation/system/lowlevellog.h"
#include "foundation/threads/threadutil.h"
#include "foundation/time/systemtime.h"

namespace qvlink::foundation {

// One pending connect: its attempts run on one dispatcher, which alone
// touches everything here but the socket handed over at `connect` (moved
// in before the first attempt is queued).
struct PoolConnector {
    PoolConnector(int sourceId, const ConnectParameters& parameters, Allocator* allocator)
    : d_sourceId(sourceId)
    , d_parameters(parameters, allocator)
    {
    }

    int d_sourceId;
    // The connector's own parameters, since the attempts go on after `connect` has returned to its
    // caller.
    ConnectParameters d_parameters;
    ManagedStreamSocket d_socket;  // the current attempt's socket, if any
    // Set before the first attempt is queued and not changed afterwards. The connector does not
    // own it.
    TcpTimerEventManager* d_dispatcher_p = nullptr;
    // The address of the next attempt, and the peer address given to the channel once it is
    // admitted.
    IPv4Address d_server;
    TimeInterval d_slotEnd;  // the end of the current attempt's time slot
    // The timer that ends the current slot, or `k_NULL_TIMER` when none is registered. `onSlotEnd`
    // clears it first, because by then it has fired or been deregistered.
    TimerEventManager::TimerHandle d_timer = TimerEventManager::k_NULL_TIMER;
    // Stays true when `onConnectEvent` sees a failed connect, which is how `onSlotEnd` knows that
    // a CONNECT_FAILED is still owed. A failure that has already been reported leaves it false, so
    // it is not reported twice.
    bool d_attemptPending = false;  // an asynchronous connect is outstanding
    bool d_resolveEachAttempt = false;
    bool d_unlimited = false;       // attempts never run out
    // Counted down at the start of an attempt, so during the last one it is already 0. It has no
    // meaning when `d_unlimited` is set.
    int d_attemptsLeft = 0;

    // With 3 attempts the counter reads 2, 1 and 0 while they run, so this first holds during the
    // third.
    bool noAttemptsLeft() const { return !d_unlimited && d_attemptsLeft <= 0; }
};

namespace {

// Carries a socket into a queued admission. It is shared by the queued function and
// `importSocket`, so that the socket can be taken back when the queue refuses the function.
struct ImportRequest {
    ManagedStreamSocket d_socket;
};

// Returns an absolute time on the same clock as the connect slots, which is what `registerTimer`
// takes.
TimeInterval nowPlus(double seconds)
{
    TimeInterval time = CurrentTime::now();
    const TimeInterval interval(seconds);
    time.addInterval(interval.seconds(), interval.nanoseconds());
    return time;
}

// Guards only the upper end, so `value` must not lie below INT_MIN. For instance 3000000000
// becomes 2147483647 instead of wrapping to a negative size.
int clampToInt(std::int64_t value)
{
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

}  // namespace

// ----------------------------------------------------------------------------
// Construction and destruction

ChannelPool::ChannelPool(const ChannelStateChangeCallback& channelStateCallback,
                         const DataReadCallback& dataReadCallback,
                         const PoolStateChangeCallback& poolStateCallback,
                         const ChannelPoolConfiguration& configuration, Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
, d_channels(d_allocator_p)
, d_dispatchers_p(nullptr)
, d_numDispatchers(0)
, d_connectors(StlAllocator<std::pair<const int, ConnectorPtr>>(d_allocator_p))
, d_readChainFactory(configuration.maxMessageSizeIn(), d_allocator_p)
, d_clocks(StlAllocator<std::pair<const int, Clock>>(d_allocator_p))
, d_configuration(configuration, d_allocator_p)
, d_channelStateCallback(channelStateCallback)
, d_dataReadCallback(dataReadCallback)
, d_poolStateCallback(poolStateCallback)
, d_socketFactory(d_allocator_p)
, d_channelBlocks(sizeof(PoolChannel), d_allocator_p)
, d_writeBufferFactory(configuration.maxMessageSizeOut(), d_allocator_p)
{
    QV_ASSERT_OPT(configuration.maxThreads() >= 1);
    QV_ASSERT_OPT(configuration.maxMessageSizeIn() > 0);
    QV_ASSERT_OPT(configuration.maxMessageSizeOut() > 0);

    // The array is raw memory filled by placement new, so the destructor must destroy and
    // deallocate each manager and each element by hand.
    const int numDispatchers = configuration.maxThreads();
    d_dispatchers_p = static_cast<Dispatcher*>(
        d_allocator_p->allocate(sizeof(Dispatcher) * std::uint64_t(numDispatchers)));
    for (int i = 0; i < numDispatchers; ++i) {
        void* memory = d_allocator_p->allocate(sizeof(TcpTimerEventManager));
        TcpTimerEventManager* manager = new (memory)
            TcpTimerEventManager(0, configuration.collectTimeMetrics(), d_allocator_p);
        manager->disable();  // no dispatcher thread runs before `start`
        Dispatcher* dispatcher = new (&d_dispatchers_p[i]) Dispatcher;
        dispatcher->d_manager_p = manager;
        dispatcher->d_numChannels = 0;
        d_numDispatchers = i + 1;
    }

    // A non-null `d_busyMetrics_p` also serves as the sign that metrics are collected; the
    // destructor and `dispatcherBusyMetrics` test it.
    if (configuration.collectTimeMetrics()) {
        d_busyMetrics_p = static_cast<std::atomic<int>*>(
            d_allocator_p->allocate(sizeof(std::atomic<int>) * std::uint64_t(numDispatchers)));
        for (int i = 0; i < numDispatchers; ++i) {
            new (&d_busyMetrics_p[i]) std::atomic<int>(0);
        }
        // The first sample also registers the timer for the next one. It must come after the loops
        // above, as it visits all dispatchers and divides by their number.
        sampleMetrics();
    }
}

// Stops the threads first, then takes the pool apart in dependency order: channels and connectors
// hold pointers to the managers, so they are let go before the managers are destroyed.
ChannelPool::~ChannelPool()
{
    const int rc = stop();
    // A dispatcher that could not be stopped may still run functions that use this pool, so
    // destruction cannot go on.
    if (rc != 0) {
        QV_LLOG_FATAL("(PID: %d) 'stop' failed in the channel pool's destructor (rc = %d).\n",
                      platform::currentProcessId(), rc);
        std::abort();
    }
    // The timer's function captures the pool, so it is taken off dispatcher 0 before anything it
    // reads is destroyed.
    const TimerEventManager::TimerHandle timer = d_metricsTimer.load();
    if (d_busyMetrics_p && timer != TimerEventManager::k_NULL_TIMER) {
        d_dispatchers_p[0].d_manager_p->deregisterTimer(timer);
    }

    d_channels.removeAll();
    {
        LockGuard guard(&d_connectorMutex);
        d_connectors.clear();
    }
    // Work still queued on a dispatcher (and its references to channels and
    // connectors) goes with it; the sockets go back to the socket factory,
    // the channels to the block pool, both still alive here.
    for (int i = 0; i < d_numDispatchers; ++i) {
        TcpTimerEventManager* manager = d_dispatchers_p[i].d_manager_p;
        manager->~TcpTimerEventManager();
        d_allocator_p->deallocate(manager);
        d_dispatchers_p[i].~Dispatcher();
    }
    d_allocator_p->deallocate(d_dispatchers_p);
    if (d_busyMetrics_p) {
        for (int i = 0; i < d_numDispatchers; ++i) {
            d_busyMetrics_p[i].~atomic<int>();
        }
        d_allocator_p->deallocate(d_busyMetrics_p);
    }
    LockGuard guard(&d_clockMutex);
    d_clocks.clear();
}

// Fills in the stack size and, if one is configured, the thread name. With the index option on,
// the name "pool" and index 2 give "pool2"; without it all dispatchers share one name.
void ChannelPool::dispatcherThreadAttributes(ThreadAttributes* result,
                                             const ChannelPoolConfiguration& configuration,
                                             int index)
{
    result->setStackSize(configuration.threadStackSize());
    if (configuration.threadName().empty()) {
        return;
    }
    ThreadAttributes::String name(configuration.threadName(),
                                  StlAllocator<char>(result->allocator()));
    if (configuration.addManagerIndexToThreadName()) {
        // An int needs at most 11 characters, sign included, so the conversion cannot run out of
        // room.
        char digits[16];
        const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, index);
        name.append(digits, end.ptr);
    }
    result->setThreadName(name);
}

// ----------------------------------------------------------------------------
// Starting and stopping

int ChannelPool::start()
{
    LockGuard guard(&d_startStopMutex);
    if (d_started) {
        return 0;
    }
    for (int i = 0; i < d_numDispatchers; ++i) {
        Dispatcher& dispatcher = d_dispatchers_p[i];
        ThreadAttributes attributes(d_allocator_p);
        // Thread names count from 1 while the dispatcher array counts from 0.
        dispatcherThreadAttributes(&attributes, d_configuration, i + 1);
        const int rc = dispatcher.d_manager_p->enable(attributes);
        if (rc != 0) {
            // Undoes the dispatchers already enabled, so a failed `start` leaves `d_started` false
            // and can be tried again. If dispatcher 2 fails, dispatchers 1 and 0 are disabled.
            for (int j = i - 1; j >= 0; --j) {
                d_dispatchers_p[j].d_manager_p->disable();
                d_dispatchers_p[j].d_threadId.store(0);
            }
            return rc;
        }
        // Learn the thread, so that calls made on it can be told apart.
        std::atomic<std::uint32_t>* threadId = &dispatcher.d_threadId;
        dispatcher.d_manager_p->execute([threadId] { threadId->store(ThreadUtil::self().d_id); });
    }
    d_started = true;
    return 0;
}

// Disables the dispatchers in order but keeps channels, connectors and clocks, so a later `start`
// finds them in place. Returns 0 at once when the pool is not started.
int ChannelPool::stop()
{
    LockGuard guard(&d_startStopMutex);
    if (!d_started) {
        return 0;
    }
    for (int i = 0; i < d_numDispatchers; ++i) {
        Dispatcher& dispatcher = d_dispatchers_p[i];
        if (dispatcher.d_manager_p->disable() != 0) {
            // Brings back the dispatchers that were already disabled, under their former names.
            // `d_started` stays true, so the next `stop` visits all of them again.
            for (int j = i - 1; j >= 0; --j) {
                Dispatcher& restarted = d_dispatchers_p[j];
                ThreadAttributes attributes(d_allocator_p);
                dispatcherThreadAttributes(&attributes, d_configuration, j + 1);
                restarted.d_manager_p->enable(attributes);
                std::atomic<std::uint32_t>* threadId = &restarted.d_threadId;
                restarted.d_manager_p->execute(
                    [threadId] { threadId->store(ThreadUtil::self().d_id); });
            }
            return -1;
        }
        // Forgets the thread, because the system may give its id to an unrelated thread, which
        // `isDispatcherThread` would then take for this dispatcher.
        dispatcher.d_threadId.store(0);
    }
    d_started = false;
    return 0;
}

// ----------------------------------------------------------------------------
// Dispatchers and the catalog

bool ChannelPool::isDispatcherThread(int index) const
{
    const std::uint32_t id = d_dispatchers_p[index].d_threadId.load();
    return id != 0 && id == ThreadUtil::self().d_id;
}

// Picks the dispatcher with the fewest channels. With `increase` it also reserves a place there,
// or returns -1 if the pool is at its maximum; the caller must then either have the channel
// admitted or call `releaseDispatcher`. Without `increase` the counts stay as they are and the
// result is a valid index.
int ChannelPool::chooseDispatcher(bool increase)
{
    // A spin lock: the flag is held for one short scan and no call out. The acquire here pairs
    // with the release at the end, so each holder sees the counts left by the one before.
    while (d_countsFlag.test_and_set(std::memory_order_acquire)) {
    }
    int chosen = 0;
    for (int i = 1; i < d_numDispatchers; ++i) {
        // The strict comparison gives ties to the lowest index: counts of 3, 1 and 1 choose
        // dispatcher 1.
        if (d_dispatchers_p[i].d_numChannels < d_dispatchers_p[chosen].d_numChannels) {
            chosen = i;
        }
    }
    if (increase) {
        // The check and the increment happen under the same flag, so two threads cannot both take
        // the last place.
        if (d_numChannels.load() >= d_configuration.maxConnections()) {
            chosen = -1;
        }
        else {
            ++d_dispatchers_p[chosen].d_numChannels;
            d_numChannels.fetch_add(1);
        }
    }
    d_countsFlag.clear(std::memory_order_release);
    return chosen;
}

// Gives back one place reserved by `chooseDispatcher(true)`. It must be called once per
// reservation, or the limit check and the balancing drift.
void ChannelPool::releaseDispatcher(int index)
{
    while (d_countsFlag.test_and_set(std::memory_order_acquire)) {
    }
    --d_dispatchers_p[index].d_numChannels;
    d_numChannels.fetch_sub(1);
    d_countsFlag.clear(std::memory_order_release);
}

// Returns an empty pointer for an unknown id. Otherwise the result keeps the channel alive even if
// it is removed from the catalog right afterwards.
ChannelPool::ChannelPtr ChannelPool::findChannel(int channelId) const
{
    ChannelPtr channel;
    d_channels.find(channelId, &channel);
    return channel;
}

void ChannelPool::removeChannel(int channelId, int dispatcherIndex)
{
    // Declared out here so that the last reference, if this is it, is dropped at the end of the
    // method and the channel's destructor does not run inside the catalog's `remove`.
    ChannelPtr removed;
    if (d_channels.remove(channelId, &removed) == 0) {
        // `d_numAdmitted` counts channels in the catalog, while `d_numChannels` also counts places
        // reserved for sockets still on their way in. Hence it goes down only if the id was really
        // there.
        d_numAdmitted.fetch_sub(1);
    }
    releaseDispatcher(dispatcherIndex);
    // `removed` goes after the catalog's lock was given back.
}

// ----------------------------------------------------------------------------
// Admission

void ChannelPool::admit(ManagedStreamSocket socket, const IPv4Address& peer, int index,
                        int sourceId, bool readEnabled, bool allowHalfOpen,
                        bool writeOnDispatcherOnly)
{
    TcpTimerEventManager* manager = d_dispatchers_p[index].d_manager_p;
    ChannelPtr channel;
    void* block = nullptr;
    try {
        block = d_channelBlocks.allocate();
        PoolChannel* raw = new (block) PoolChannel(
            std::move(socket), sourceId, d_configuration, allowHalfOpen, writeOnDispatcherOnly,
            d_channelStateCallback, d_dataReadCallback, &d_readChainFactory,
            &d_writeBufferFactory, manager, index, this, peer, d_allocator_p);
        // From here the object answers for its memory: if the shared pointer's constructor throws,
        // it calls the deleter itself, and the handler below must not free the block a second
        // time.
        block = nullptr;
        channel = ChannelPtr(
            raw,
            [this](PoolChannel* p) {
                // The channel lives in the block pool, so it is destroyed in place and its block
                // returned there, not deleted. The deleter uses the pool, which must therefore
                // outlive each channel reference.
                p->~PoolChannel();
                d_channelBlocks.deallocate(p);
            },
            StlAllocator<char>(d_allocator_p));
    }
    catch (const std::bad_alloc&) {
        // `block` is still set here only if the constructor of the channel threw; the memory then
        // holds no object and is just given back.
        d_channelBlocks.deallocate(block);
        releaseDispatcher(index);
        QV_LLOG_ERROR("(PID: %d) Failed to admit a channel for source %d: out of memory.\n",
                      platform::currentProcessId(), sourceId);
        return;
    }

    const int channelId = d_channels.add(channel);
    // The id exists only after the channel was added, so it is set here, before any of the
    // channel's events is queued.
    channel->setChannelId(channelId);
    const int numAdmitted = d_numAdmitted.fetch_add(1) + 1;

    // CHANNEL_OPENED is the channel's first event, ahead of any reading.
    manager->execute([channel] { channel->notifyOpened(); });
    // Queued behind `notifyOpened` on the same dispatcher. The functions hold a reference, so the
    // channel survives until they have run.
    if (readEnabled) {
        manager->execute([channel] { channel->enableReading(); });
    }
    // Equality makes the event mark the step to the maximum. With a limit of 3 the third admission
    // reports it, and if one channel leaves and another enters, it is reported again.
    if (numAdmitted == d_configuration.maxConnections()) {
        d_poolStateCallback(PoolStateEvents::CHANNEL_LIMIT_REACHED, sourceId, 0);
    }
}

// Takes over a connected socket and admits it on the least loaded dispatcher. Returns -1 when the
// pool is full, or the error of `execute`; in both cases the caller has the socket back. On 0 the
// admission is only queued, and the channel id first becomes known through the state callback.
int ChannelPool::importSocket(ManagedStreamSocket* socket, int sourceId, bool readEnabled,
                              bool allowHalfOpen, bool writeOnDispatcherOnly)
{
    QV_ASSERT_OPT(socket && *socket);
    const int index = chooseDispatcher(true);
    if (index < 0) {
        return -1;
    }
    std::shared_ptr<ImportRequest> request =
        std::allocate_shared<ImportRequest>(StlAllocator<ImportRequest>(d_allocator_p));
    request->d_socket = std::move(*socket);
    IPv4Address peer;
    // Asked now because the address is needed for the channel. A failure does not stop the import:
    // the channel then reports a default address.
    if (request->d_socket->peerAddress(&peer) != 0) {
        peer = IPv4Address();
    }
    const int rc = d_dispatchers_p[index].d_manager_p->execute(
        [this, request, peer, index, sourceId, readEnabled, allowHalfOpen,
         writeOnDispatcherOnly] {
            admit(std::move(request->d_socket), peer, index, sourceId, readEnabled,
                  allowHalfOpen, writeOnDispatcherOnly);
        });
    if (rc != 0) {
        // The admission was dropped: the socket goes back to the caller.
        releaseDispatcher(index);
        *socket = std::move(request->d_socket);
        return rc;
    }
    return 0;
}

// ----------------------------------------------------------------------------
// Connecting

int ChannelPool::connect(int sourceId, const ConnectParameters& parameters,
                         int* platformErrorCode)
{
    ManagedStreamSocket* given = parameters.socket();
    if (given && *given && (*given)->setBlockingMode(BlockingMode::NONBLOCKING) != 0) {
        if (platformErrorCode) {
            *platformErrorCode = SocketImpUtil::lastError();
        }
        return -7;
    }

    ConnectorPtr connector;
    {
        // Held from the lookup to the insertion, so two calls with the same source cannot both
        // find it free.
        LockGuard guard(&d_connectorMutex);
        if (d_connectors.find(sourceId) != d_connectors.end()) {
            if (platformErrorCode) {
                *platformErrorCode = 0;
            }
            return 1;
        }
        // Only a choice, not a reservation: a pending connect takes no place in the pool. The
        // place is reserved in `admitFromConnector`, perhaps on another dispatcher.
        const int index = chooseDispatcher(false);

        IPv4Address server;
        const bool byName = parameters.serverKind() == ConnectParameters::e_HOST_NAME;
        if (byName) {
            // A name resolved here is used for all attempts. With `resolveEachAttempt` the lookup
            // waits for `attempt`, and a failed lookup then costs one attempt instead of failing
            // this call.
            if (!parameters.resolveEachAttempt()) {
                int errorCode = 0;
                if (ResolveUtil::getAddress(&server, parameters.hostName().c_str(), &errorCode) !=
                    0) {
                    if (platformErrorCode) {
                        *platformErrorCode = errorCode;
                    }
                    return -2;
                }
            }
            server.setPortNumber(parameters.port());
        }
        else {
            server = parameters.serverAddress();
        }

        connector = std::allocate_shared<PoolConnector>(StlAllocator<PoolConnector>(d_allocator_p),
                                                        sourceId, parameters, d_allocator_p);
        connector->d_dispatcher_p = d_dispatchers_p[index].d_manager_p;
        connector->d_server = server;
        connector->d_resolveEachAttempt = byName && parameters.resolveEachAttempt();
        // Zero or a negative number of attempts means no limit.
        connector->d_unlimited = parameters.numAttempts() <= 0;
        connector->d_attemptsLeft = parameters.numAttempts();
        // The slots are laid end to end from this moment. With an interval of 5 seconds they end
        // 5, 10 and 15 seconds from now, however long the individual attempts take.
        connector->d_slotEnd = CurrentTime::now();
        // Moved only after the checks that can still return, so until then the socket is the
        // caller's.
        if (given && *given) {
            connector->d_socket = std::move(*given);
        }
        d_connectors.emplace(sourceId, connector);
    }

    const int rc = connector->d_dispatcher_p->execute([this, connector] { attempt(connector); });
    if (rc != 0) {
        // The first attempt could not be queued: nothing is pending.
        removeConnector(connector);
        if (given && connector->d_socket) {
            *given = std::move(connector->d_socket);
        }
        if (platformErrorCode) {
            *platformErrorCode = SocketImpUtil::lastError();
        }
        return rc;
    }
    return 0;
}

void ChannelPool::removeConnector(const ConnectorPtr& connector)
{
    LockGuard guard(&d_connectorMutex);
    const ConnectorMap::iterator it = d_connectors.find(connector->d_sourceId);
    // Compares the connector as well as the id, since the source may by now have a newer connect
    // that must stay registered.
    if (it != d_connectors.end() && it->second == connector) {
        d_connectors.erase(it);
    }
}

void ChannelPool::dropSocket(const ConnectorPtr& connector)
{
    connector->d_socket.reset();
}

// Runs one connect attempt on the connector's dispatcher. It ends in one of four ways: pending,
// with a connect event and a slot timer registered; admitted; abandoned, after a failure of the
// socket options or the local bind; or failed and reported, in which case the next attempt waits
// for the slot to end.
void ChannelPool::attempt(const ConnectorPtr& connector)
{
    PoolConnector& c = *connector;
    if (!c.d_unlimited) {
        --c.d_attemptsLeft;
    }
    const ConnectParameters& parameters = c.d_parameters;
    // Not a loop: `break` leaves it for the common handling of a failed attempt below, while
    // `return` skips that handling.
    do {
        if (c.d_resolveEachAttempt) {
            int errorCode = 0;
            if (ResolveUtil::getAddress(&c.d_server, parameters.hostName().c_str(), &errorCode) !=
                0) {
                d_poolStateCallback(PoolStateEvents::CONNECT_FAILED, c.d_sourceId, errorCode);
                break;
            }
        }
        // A socket given to `connect` serves the first attempt only. It is dropped when that
        // attempt fails, and later attempts come here for a new one.
        if (!c.d_socket) {
            StreamSocket* socket = d_socketFactory.allocate();
            if (!socket) {
                d_poolStateCallback(PoolStateEvents::CONNECT_FAILED, c.d_sourceId,
                                    SocketImpUtil::lastError());
                break;
            }
            if (socket->setBlockingMode(BlockingMode::NONBLOCKING) != 0) {
                // The error is read before the socket is released, because closing it may change
                // the system's last error.
                const int errorCode = SocketImpUtil::lastError();
                d_socketFactory.deallocate(socket);
                d_poolStateCallback(PoolStateEvents::CONNECT_FAILED, c.d_sourceId, errorCode);
                break;
            }
            c.d_socket = makeManagedStreamSocket(socket, &d_socketFactory);
        }
        if (parameters.socketOptions() &&
            parameters.socketOptions()->apply(c.d_socket->handle()) != 0) {
            const int errorCode = SocketImpUtil::lastError();
            // Unlike a failed connect, this ends the whole request however many attempts are left.
            // The connector is removed only after the callback, so a `connect` for the same source
            // made inside it returns 1.
            dropSocket(connector);
            d_poolStateCallback(PoolStateEvents::SOCKET_OPTIONS_FAILED, c.d_sourceId, errorCode);
            removeConnector(connector);
            return;
        }
        if (parameters.localAddress() && c.d_socket->bind(*parameters.localAddress()) != 0) {
            const int errorCode = SocketImpUtil::lastError();
            dropSocket(connector);
            d_poolStateCallback(PoolStateEvents::LOCAL_BIND_FAILED, c.d_sourceId, errorCode);
            removeConnector(connector);
            return;
        }

        const int rc = c.d_socket->connect(c.d_server);
        if (rc == SocketStatus::e_ERROR_WOULDBLOCK) {
            // Nothing has failed yet. The result comes through `onConnectEvent`, or the slot timer
            // ends the attempt, whichever is first.
            c.d_attemptPending = true;
            c.d_dispatcher_p->registerSocketEvent(c.d_socket->handle(), SocketEventType::CONNECT,
                                                  [this, connector] { onConnectEvent(connector); });
            scheduleSlotEnd(connector);
            return;
        }
        // The connect finished at once, as can happen for a local peer, so no event is awaited and
        // the socket goes straight to admission.
        if (rc == 0 && c.d_socket->checkConnected() == 0) {
            if (admitFromConnector(connector)) {
                return;
            }
            dropSocket(connector);
            c.d_attemptPending = false;
            // The connection itself succeeded but the pool is full. No system call failed, so the
            // error code is 0.
            d_poolStateCallback(PoolStateEvents::CONNECT_FAILED, c.d_sourceId, 0);
        }
        else {
            const int errorCode = SocketImpUtil::lastError();
            dropSocket(connector);
            d_poolStateCallback(PoolStateEvents::CONNECT_FAILED, c.d_sourceId, errorCode);
        }
    } while (false);

    // There is no next attempt to wait for, so the connector is finished off now instead of at the
    // end of its slot.
    if (c.noAttemptsLeft()) {
        onSlotEnd(connector);
        return;
    }
    scheduleSlotEnd(connector);
}

// Moves the slot's end on by one interval and registers the timer for it. It adds to the previous
// end, not to the current time, so delays do not add up over the attempts.
void ChannelPool::scheduleSlotEnd(const ConnectorPtr& connector)
{
    PoolConnector& c = *connector;
    const TimeInterval& interval = c.d_parameters.attemptInterval();
    c.d_slotEnd.addInterval(interval.seconds(), interval.nanoseconds());
    const TimerEventManager::TimerHandle timer =
        c.d_dispatcher_p->registerTimer(c.d_slotEnd, [this, connector] { onSlotEnd(connector); });
    c.d_timer = timer > 0 ? timer : TimerEventManager::k_NULL_TIMER;
}

void ChannelPool::onConnectEvent(const ConnectorPtr& connector)
{
    PoolConnector& c = *connector;
    // The slot may have ended already and taken the socket with it.
    if (!c.d_socket) {
        return;
    }
    // The connect event is done with, and the handle is about to be closed or passed to a channel,
    // perhaps on another dispatcher.
    c.d_dispatcher_p->deregisterSocket(c.d_socket->handle());
    if (c.d_socket->checkConnected() != 0) {
        // Reported when the slot ends (or below, after the last attempt).
        dropSocket(connector);
    }
    else if (admitFromConnector(connector)) {
        return;
    }
    else {
        dropSocket(connector);
        // This failure is reported here, so the flag is cleared to keep `onSlotEnd` from reporting
        // it again.
        c.d_attemptPending = false;
        d_poolStateCallback(PoolStateEvents::CONNECT_FAILED, c.d_sourceId, 0);
    }
    // After the last attempt the end of the slot is brought forward. Otherwise the timer stays,
    // and the next attempt starts when it fires.
    if (c.noAttemptsLeft()) {
        if (c.d_timer != TimerEventManager::k_NULL_TIMER) {
            c.d_dispatcher_p->deregisterTimer(c.d_timer);
        }
        onSlotEnd(connector);
    }
}

// Closes the current attempt, then starts the next or gives up. It is the timer's function, but is
// also called directly when the last attempt has failed early.
void ChannelPool::onSlotEnd(const ConnectorPtr& connector)
{
    PoolConnector& c = *connector;
    c.d_timer = TimerEventManager::k_NULL_TIMER;
    // A socket still here means the attempt did not finish in time, so its connect event is
    // withdrawn before the socket is dropped.
    if (c.d_socket) {
        c.d_dispatcher_p->deregisterSocket(c.d_socket->handle());
        dropSocket(connector);
    }
    const bool attemptsLeft = !c.noAttemptsLeft();
    // After the last attempt the connector goes before the callback below, so that the callback
    // can start a new `connect` for the same source.
    if (!attemptsLeft) {
        removeConnector(connector);
    }
    if (c.d_attemptPending) {
        d_poolStateCallback(PoolStateEvents::CONNECT_FAILED, c.d_sourceId, 0);
    }
    if (attemptsLeft) {
        c.d_attemptPending = false;
        attempt(connector);
    }
}

// Hands the connected socket to `admit` and ends the connect. Returns false when the pool is full,
// with the socket and the connector untouched, so that the caller can report the failure and go on
// with its attempts. On true the socket is gone from the connector.
bool ChannelPool::admitFromConnector(const ConnectorPtr& connector)
{
    PoolConnector& c = *connector;
    LockGuard guard(&d_connectorMutex);
    const int index = chooseDispatcher(true);
    if (index < 0) {
        return false;
    }
    ManagedStreamSocket socket = std::move(c.d_socket);
    const ConnectParameters& parameters = c.d_parameters;
    const ConnectorMap::iterator it = d_connectors.find(c.d_sourceId);
    if (it != d_connectors.end() && it->second == connector) {
        d_connectors.erase(it);
    }
    // The timer's function would otherwise run `onSlotEnd` for a connect that is already finished
    // and start another attempt.
    if (c.d_timer != TimerEventManager::k_NULL_TIMER) {
        c.d_dispatcher_p->deregisterTimer(c.d_timer);
        c.d_timer = TimerEventManager::k_NULL_TIMER;
    }
    admit(std::move(socket), c.d_server, index, c.d_sourceId, parameters.readEnabled(),
          parameters.allowHalfOpen(), parameters.writeOnDispatcherOnly());
    return true;
}

// ----------------------------------------------------------------------------
// Operations on one channel

int ChannelPool::write(int channelId, const Blob& blob, int highWaterMark)
{
    const ChannelPtr channel = findChannel(channelId);
    if (!channel) {
        return -5;
    }
    PoolChannel::Message message;
    message.d_blob_p = &blob;
    message.d_length = blob.dataLength();
    return channel->write(message, highWaterMark);
}

int ChannelPool::write(int channelId, const std::shared_ptr<Blob>& blob, int highWaterMark)
{
    QV_ASSERT_OPT(blob);
    return write(channelId, *blob, highWaterMark);
}

int ChannelPool::write(int channelId, const DataMsg& msg, int highWaterMark)
{
    const ChannelPtr channel = findChannel(channelId);
    if (!channel) {
        return -5;
    }
    PoolChannel::Message message;
    // A message without data leaves `message` at its defaults. Otherwise the length is the one the
    // message states, which is not asked of the blob.
    if (msg.data()) {
        message.d_blob_p = &msg.data()->blob();
        message.d_length = msg.data()->length();
    }
    return channel->write(message, highWaterMark);
}

int ChannelPool::write(int channelId, const ConstSocketBuffer* buffers, int numBuffers)
{
    const ChannelPtr channel = findChannel(channelId);
    if (!channel) {
        return -5;
    }
    PoolChannel::Message message;
    message.d_vectors_p = buffers;
    message.d_numVectors = numBuffers;
    for (int i = 0; i < numBuffers; ++i) {
        message.d_length += std::uint32_t(buffers[i].length());
    }
    // This overload takes no high-water mark and passes the largest int instead.
    return channel->write(message, INT_MAX);
}

int ChannelPool::shutdown(int channelId, ShutdownType::Value type)
{
    const ChannelPtr channel = findChannel(channelId);
    if (!channel) {
        return -1;
    }
    return channel->shutdown(type);
}

// The mode has no influence: whatever its value, both directions are shut down.
int ChannelPool::shutdown(int channelId, ShutdownMode)
{
    return shutdown(channelId, ShutdownType::SHUTDOWN_BOTH);
}

int ChannelPool::enableReading(int channelId)
{
    const ChannelPtr channel = findChannel(channelId);
    if (!channel) {
        return -1;
    }
    // Passed to the channel's dispatcher, so 0 tells that the channel was found, not that reading
    // has begun.
    channel->dispatcher()->execute([channel] { channel->enableReading(); });
    return 0;
}

int ChannelPool::disableReading(int channelId)
{
    const ChannelPtr channel = findChannel(channelId);
    if (!channel) {
        return -1;
    }
    // The channel is told whether the caller is on its dispatcher thread, for example inside one
    // of its callbacks.
    channel->disableReading(isDispatcherThread(channel->dispatcherIndex()));
    return 0;
}

void ChannelPool::setChannelUserData(int channelId, void* userData)
{
    const ChannelPtr channel = findChannel(channelId);
    if (channel) {
        channel->setUserData(userData);
    }
}

int ChannelPool::setChannelSocketOption(int option, int level, int value, int channelId,
                                        int* platformErrorCode)
{
    const ChannelPtr channel = findChannel(channelId);
    if (!channel) {
        return 1;
    }
    // The socket takes the level before the option, the reverse of this method's parameters. Both
    // are ints, so a mix-up would compile.
    const int rc = channel->socket()->setOption(level, option, value);
    if (rc != 0 && platformErrorCode) {
        *platformErrorCode = SocketImpUtil::lastError();
    }
    return rc;
}

int ChannelPool::channelLocalAddress(IPv4Address* result, int channelId, int* platformErrorCode)
{
    const ChannelPtr channel = findChannel(channelId);
    if (!channel) {
        return -1;
    }
    const int rc = channel->socket()->localAddress(result);
    if (rc != 0 && platformErrorCode) {
        *platformErrorCode = SocketImpUtil::lastError();
    }
    return rc;
}

// Returns the address recorded at admission without asking the system. For a channel made by
// `connect` it is the server address.
int ChannelPool::channelPeerAddress(IPv4Address* result, int channelId)
{
    const ChannelPtr channel = findChannel(channelId);
    if (!channel) {
        return 1;
    }
    *result = channel->peerAddress();
    return 0;
}

// The three counters are read one after another, so on a busy channel they need not belong to the
// same moment.
int ChannelPool::channelByteCounts(std::int64_t* bytesRead, std::int64_t* bytesRequested,
                                   std::int64_t* bytesWritten, int channelId)
{
    const ChannelPtr channel = findChannel(channelId);
    if (!channel) {
        return 1;
    }
    *bytesRead = channel->bytesRead();
    *bytesRequested = channel->bytesRequested();
    *bytesWritten = channel->bytesWritten();
    return 0;
}

int ChannelPool::channelWriteQueueSizes(int* maxQueued, int* currentQueued, int channelId)
{
    const ChannelPtr channel = findChannel(channelId);
    if (!channel) {
        return 1;
    }
    *maxQueued = clampToInt(channel->maxQueued());
    *currentQueued = clampToInt(channel->currentQueued());
    return 0;
}

// ----------------------------------------------------------------------------
// Clocks

int ChannelPool::addClock(const std::function<void()>& function, const TimeInterval& startTime,
                          const TimeInterval& period, int clockId, int channelId)
{
    const ChannelPtr channel = findChannel(channelId);
    if (!channel) {
        return 2;
    }
    TcpTimerEventManager* dispatcher = channel->dispatcher();
    std::uint64_t serial;
    {
        LockGuard guard(&d_clockMutex);
        if (d_clocks.find(clockId) != d_clocks.end()) {
            return 1;
        }
        // The serial tells this clock from a later one with the same id. A timer set for clock 7
        // with serial 1 does nothing once clock 7 was removed and added again with serial 2.
        serial = ++d_clockSerial;
        d_clocks.emplace(clockId, Clock{dispatcher, TimerEventManager::k_NULL_TIMER, startTime,
                                        period, function, serial});
    }
    // Registered without the clock mutex: from another thread the
    // dispatcher's state lock is taken, which a `stop` holds while it waits
    // for the dispatcher, and the dispatcher fires clocks under the mutex.
    const TimerEventManager::TimerHandle timer = dispatcher->registerTimer(
        startTime, [this, clockId, serial] { fireClock(clockId, serial); });

    // The mutex was free while the timer was registered, so the clock may have fired, been removed
    // or been replaced. The entry is looked up again, as an iterator from before could be invalid.
    LockGuard guard(&d_clockMutex);
    const ClockMap::iterator it = d_clocks.find(clockId);
    const bool ours = it != d_clocks.end() && it->second.d_serial == serial;
    if (!TimerEventManager::isTimer(timer)) {
        if (ours) {
            d_clocks.erase(it);
        }
        return -1;
    }
    // A single-shot clock that has already fired also ends here, since `fireClock` erases its
    // entry. The call still returns 0.
    if (!ours) {
        dispatcher->deregisterTimer(timer);  // removed meanwhile
    }
    else if (it->second.d_timer == TimerEventManager::k_NULL_TIMER) {
        it->second.d_timer = timer;  // unless a firing has registered the next one
    }
    return 0;
}

// An unknown id is ignored. If `addClock` has not stored its timer yet, erasing the entry is
// enough: `addClock` then finds it missing and deregisters the timer itself.
void ChannelPool::removeClock(int clockId)
{
    LockGuard guard(&d_clockMutex);
    const ClockMap::iterator it = d_clocks.find(clockId);
    if (it == d_clocks.end()) {
        return;
    }
    if (it->second.d_timer != TimerEventManager::k_NULL_TIMER) {
        it->second.d_dispatcher_p->deregisterTimer(it->second.d_timer);
    }
    d_clocks.erase(it);
}

// The timer function of all clocks. It sets up the next firing or erases the entry under the
// mutex, and calls the user's function only after the mutex is released.
void ChannelPool::fireClock(int clockId, std::uint64_t serial)
{
    std::function<void()> function;
    {
        LockGuard guard(&d_clockMutex);
        const ClockMap::iterator it = d_clocks.find(clockId);
        if (it == d_clocks.end() || it->second.d_serial != serial) {
            return;  // removed (and perhaps replaced by another clock)
        }
        Clock& clock = it->second;
        // Copied, because the entry may be erased below or by another thread before the call.
        function = clock.d_function;
        if (clock.d_period > TimeInterval()) {
            // The next firing follows the schedule, not the moment of this
            // one. On the dispatcher thread the timer is added directly.
            clock.d_next.addInterval(clock.d_period.seconds(), clock.d_period.nanoseconds());
            const TimerEventManager::TimerHandle timer = clock.d_dispatcher_p->registerTimer(
                clock.d_next, [this, clockId, serial] { fireClock(clockId, serial); });
            if (!TimerEventManager::isTimer(timer)) {
                // Without a next timer the clock is over and its id is free again, but the firing
                // in progress still calls the function.
                d_clocks.erase(it);
            }
            else {
                clock.d_timer = timer;
            }
        }
        else {
            d_clocks.erase(it);
        }
    }
    // Outside the mutex, so the function may itself add or remove clocks, this one included.
    function();
}

// Uses the least loaded dispatcher without reserving a place on it, so successive calls may land
// on different threads.
int ChannelPool::runOnDispatcher(const std::function<void()>& function)
{
    return d_dispatchers_p[chooseDispatcher(false)].d_manager_p->execute(function);
}

// ----------------------------------------------------------------------------
// Time metrics

void ChannelPool::sampleMetrics()
{
    int sum = 0;
    for (int i = 0; i < d_numDispatchers; ++i) {
        TimeMetrics* metrics = d_dispatchers_p[i].d_manager_p->timeMetrics();
        const int busy = metrics->percentage(TimeMetrics::e_BUSY);
        // Starts the measurement afresh, so each sample covers only the time since the one before.
        metrics->resetAll();
        d_busyMetrics_p[i].store(busy);
        sum += busy;
    }
    // Integer division drops the fraction: 33 and 34 percent average to 33.
    d_averageBusyMetrics.store(sum / d_numDispatchers);
    const TimerEventManager::TimerHandle timer = d_dispatchers_p[0].d_manager_p->registerTimer(
        nowPlus(d_configuration.metricsInterval()), [this] { sampleMetrics(); });
    // Kept so that the destructor can deregister it; a failed registration is stored as the null
    // timer, which the destructor skips.
    d_metricsTimer.store(timer > 0 ? timer : TimerEventManager::k_NULL_TIMER);
}

int ChannelPool::busyMetrics() const
{
    return d_averageBusyMetrics.load();
}

// Returns 0 when metrics are not collected. `index` is not checked and must be that of an existing
// dispatcher.
int ChannelPool::dispatcherBusyMetrics(int index) const
{
    return d_busyMetrics_p ? d_busyMetrics_p[index].load() : 0;
}

}  // namespace qvlink::foundation
