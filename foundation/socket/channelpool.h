#ifndef FOUNDATION_SOCKET_CHANNELPOOL_H
#define FOUNDATION_SOCKET_CHANNELPOOL_H

// A set of connected TCP channels and the dispatcher threads that serve
// them. The pool connects to servers itself (retrying on a fixed schedule)
// or takes over sockets connected elsewhere; each connection becomes a pool
// channel with its own write queue, addressed by an integer channel id. The
// pool reads every channel's data into buffer chains and hands them to the
// data read callback, and reports what happens to channels and to the pool
// through the channel state and pool state callbacks.
//
// Dispatchers: `maxThreads` timer event managers, one thread each. Every
// channel, connector and clock is bound to one of them, and every callback
// of a channel runs on its dispatcher thread. A new channel goes to the
// dispatcher with the fewest channels, the lowest index on a tie.
//
// Channel ids are the handles of the pool's object catalog: the slot index
// in the low 23 bits, bit 23 set, a generation in the top byte; an id whose
// channel has closed never reaches a later channel of the same slot. Every
// operation on an unknown id returns its own no-channel result.
//
// Every operation may be called from any thread, callbacks included. No
// callback runs while the pool holds one of its locks, except
// CHANNEL_LIMIT_REACHED for a connection made by a connector, which is
// raised while the connector mutex is held.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/memory/allocator.h"
#include "foundation/memory/concurrentpool.h"
#include "foundation/socket/channelevents.h"
#include "foundation/socket/channelpoolconfiguration.h"
#include "foundation/socket/connectparameters.h"
#include "foundation/socket/datamsg.h"
#include "foundation/socket/inetstreamsocket.h"
#include "foundation/socket/ipv4address.h"
#include "foundation/socket/managedstreamsocket.h"
#include "foundation/socket/socketbuffer.h"
#include "foundation/socket/tcptimereventmanager.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/objectcatalog.h"
#include "foundation/threads/threadattributes.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::foundation {

class PoolChannel;
struct PoolConnector;

class ChannelPool {
  public:
    using ChannelStateChangeCallback = foundation::ChannelStateChangeCallback;
    using PoolStateChangeCallback = foundation::PoolStateChangeCallback;
    using DataReadCallback = foundation::DataReadCallback;

    // The mode argument of the second `shutdown`; it has no effect.
    enum ShutdownMode { e_IMMEDIATE = 0 };

    // Copies the callbacks and the configuration; creates the dispatchers
    // (disabled: no thread runs before `start`) and, when time metrics are
    // collected, takes the first sample of the dispatchers' busy time and
    // registers the sampling timer on the first dispatcher.
    ChannelPool(const ChannelStateChangeCallback& channelStateCallback,
                const DataReadCallback& dataReadCallback,
                const PoolStateChangeCallback& poolStateCallback,
                const ChannelPoolConfiguration& configuration, Allocator* allocator = nullptr);

    // Stops the pool; when that fails, writes "(PID: <pid>) 'stop' failed in
    // the channel pool's destructor (rc = <rc>)." to the low-level log and
    // aborts the process. Then removes every channel and destroys the
    // connectors, the dispatchers (queued work is dropped) and the rest.
    ~ChannelPool();

    ChannelPool(const ChannelPool&) = delete;
    ChannelPool& operator=(const ChannelPool&) = delete;

    // Starts every dispatcher thread: 0 on success or when started; else
    // the failing dispatcher's result, after stopping the ones started.
    int start();

    // Stops every dispatcher thread: 0 on success or when not started; -1
    // when a dispatcher could not be stopped (those stopped before it are
    // started again). Channels, connectors and clocks stay; their work
    // waits for the next `start`. Fails when called on a dispatcher thread.
    int stop();

    // Connecting and importing -------------------------------------------

    // Starts connecting for `sourceId`: 0 when the first attempt is queued
    // (the outcome arrives as CHANNEL_OPENED or as pool events); 1 when a
    // connect for `sourceId` is pending (*platformErrorCode = 0); -2 when a
    // host name given to be resolved once cannot be resolved; -7 when the
    // given socket cannot be made non-blocking (*platformErrorCode = the
    // native error). `platformErrorCode` may be null.
    int connect(int sourceId, const ConnectParameters& parameters,
                int* platformErrorCode = nullptr);

    // Takes over a connected socket: 0 when its admission is queued (the
    // socket is taken out of `*socket`); -1 when the pool holds
    // `maxConnections` channels; the negative status of the dispatcher's
    // wake-up when the admission cannot be queued. On failure the socket
    // stays in `*socket`.
    int importSocket(ManagedStreamSocket* socket, int sourceId, bool readEnabled = true,
                     bool allowHalfOpen = false, bool writeOnDispatcherOnly = false);

    // Operations on one channel -------------------------------------------

    // Queue or write data: 0 accepted; -2 refused, the configured
    // `writeQueueHighWater` was the smaller limit; -4 refused, the caller's
    // `highWaterMark` was (also when both are equal); -3 the write side is
    // closed or closing, or the write failed; -5 no such channel. The queue
    // may exceed the limit by one message: a write is refused only when the
    // bytes already outstanding exceed the limit. Blobs and chains are
    // queued by reference (their bytes must not change until written);
    // vectors are copied.
    int write(int channelId, const Blob& blob, int highWaterMark);
    int write(int channelId, const std::shared_ptr<Blob>& blob, int highWaterMark);
    int write(int channelId, const DataMsg& msg, int highWaterMark);
    // With no limit of the caller's (2147483647).
    int write(int channelId, const ConstSocketBuffer* buffers, int numBuffers);

    // Closes the directions of `type`: -1 no such channel; 1 they were
    // closed already; 0 closing started (the events follow on the
    // dispatcher thread, after the call).
    int shutdown(int channelId, ShutdownType::Value type);

    // Closes both directions.
    int shutdown(int channelId, ShutdownMode mode);

    // -1 no such channel; 0 reading starts on the dispatcher thread.
    int enableReading(int channelId);

    // -1 no such channel; 0 reading stops (at once on the channel's
    // dispatcher thread, else there); READING_DISABLED follows after the
    // call, also when reading was disabled already.
    int disableReading(int channelId);

    // The pointer passed to the channel's later callbacks; nothing for an
    // unknown id. Set it from a callback of the channel (or before the
    // channel can report anything else).
    void setChannelUserData(int channelId, void* userData);

    // 1 no such channel; else the socket's `setOption` result, with the
    // native error in *platformErrorCode (when given) on failure.
    int setChannelSocketOption(int option, int level, int value, int channelId,
                               int* platformErrorCode = nullptr);

    // -1 no such channel; else the socket's `localAddress` result, with the
    // native error in *platformErrorCode (when given) on failure.
    int channelLocalAddress(IPv4Address* result, int channelId,
                            int* platformErrorCode = nullptr);

    // 1 no such channel; 0 and the peer address recorded at admission.
    int channelPeerAddress(IPv4Address* result, int channelId);

    // 1 no such channel; 0 and the bytes read, the bytes of every write
    // call made while the write side was open, and the bytes written.
    int channelByteCounts(std::int64_t* bytesRead, std::int64_t* bytesRequested,
                          std::int64_t* bytesWritten, int channelId);

    // 1 no such channel; 0, the largest queue size an accepted write saw
    // and the bytes now queued or being written, each at most 2147483647.
    int channelWriteQueueSizes(int* maxQueued, int* currentQueued, int channelId);

    // Clocks --------------------------------------------------------------

    // Calls `function` on the channel's dispatcher at `startTime` (absolute,
    // real time since 1970) and, when `period` is positive, every `period`
    // after it, on the schedule start + k x period. 0 added; 1 `clockId`
    // is in use (the existing clock is untouched); 2 no such channel; -1 the
    // dispatcher could not take the timer (nothing is added).
    int addClock(const std::function<void()>& function, const TimeInterval& startTime,
                 const TimeInterval& period, int clockId, int channelId);

    // Cancels and removes a clock; nothing for an unknown id. A firing that
    // has already begun on another thread still completes.
    void removeClock(int clockId);

    // Runs `function` on the dispatcher with the fewest channels: the result
    // of its `execute`.
    int runOnDispatcher(const std::function<void()>& function);

    // Time metrics (0 when they are not collected) --------------------------

    // The average of the dispatchers' last busy percentages.
    int busyMetrics() const;

    // The last busy percentage of dispatcher `index` (0-based).
    int dispatcherBusyMetrics(int index) const;

    // The thread attributes of dispatcher `index` (1-based): the stack size
    // of `configuration`, and its thread name, followed by the index in
    // decimal when `addManagerIndexToThreadName` is set; no name when the
    // configured name is empty.
    static void dispatcherThreadAttributes(ThreadAttributes* result,
                                           const ChannelPoolConfiguration& configuration,
                                           int index);

  private:
    friend class PoolChannel;

    using ChannelPtr = std::shared_ptr<PoolChannel>;
    using ConnectorPtr = std::shared_ptr<PoolConnector>;

    struct Dispatcher {
        TcpTimerEventManager* d_manager_p;
        int d_numChannels;
        std::atomic<std::uint32_t> d_threadId{0};  // 0 while not known
    };

    struct Clock {
        TcpTimerEventManager* d_dispatcher_p;
        TimerEventManager::TimerHandle d_timer;  // null while being registered
        TimeInterval d_next;
        TimeInterval d_period;
        std::function<void()> d_function;
        std::uint64_t d_serial;  // tells this clock's timers from those of an earlier one
    };

    using ConnectorMap =
        std::unordered_map<int, ConnectorPtr, std::hash<int>, std::equal_to<int>,
                           StlAllocator<std::pair<const int, ConnectorPtr>>>;
    using ClockMap = std::unordered_map<int, Clock, std::hash<int>, std::equal_to<int>,
                                        StlAllocator<std::pair<const int, Clock>>>;

    // The channel of `channelId`, or null.
    ChannelPtr findChannel(int channelId) const;

    // Chooses the dispatcher with the fewest channels (lowest index on a
    // tie) under the spin flag; with `increase`, counts one more channel on
    // it, unless the pool already holds `maxConnections` channels: then -1.
    int chooseDispatcher(bool increase);

    // Counts a channel less on dispatcher `index`.
    void releaseDispatcher(int index);

    // True when the caller is the thread of dispatcher `index`.
    bool isDispatcherThread(int index) const;

    // Makes and announces a channel on dispatcher `index` (counted already).
    void admit(ManagedStreamSocket socket, const IPv4Address& peer, int index, int sourceId,
               bool readEnabled, bool allowHalfOpen, bool writeOnDispatcherOnly);

    // Called by a channel whose both directions have just closed.
    void removeChannel(int channelId, int dispatcherIndex);

    // Connector steps, on the connector's dispatcher.
    void attempt(const ConnectorPtr& connector);
    void onConnectEvent(const ConnectorPtr& connector);
    void onSlotEnd(const ConnectorPtr& connector);
    void scheduleSlotEnd(const ConnectorPtr& connector);
    bool admitFromConnector(const ConnectorPtr& connector);
    void removeConnector(const ConnectorPtr& connector);
    void dropSocket(const ConnectorPtr& connector);

    void fireClock(int clockId, std::uint64_t serial);

    // Samples the dispatchers' busy time and registers the next sample.
    void sampleMetrics();

    Allocator* d_allocator_p;
    ObjectCatalog<ChannelPtr> d_channels;
    Dispatcher* d_dispatchers_p;  // array of maxThreads
    int d_numDispatchers;
    Mutex d_startStopMutex;
    std::atomic_flag d_countsFlag = ATOMIC_FLAG_INIT;
    std::atomic<int> d_numChannels{0};   // channels bound to dispatchers
    std::atomic<int> d_numAdmitted{0};   // channels in the catalog
    ConnectorMap d_connectors;
    Mutex d_connectorMutex;
    PooledBufferChainFactory d_readChainFactory;
    ClockMap d_clocks;
    std::uint64_t d_clockSerial = 0;  // under the clock mutex
    Mutex d_clockMutex;
    ChannelPoolConfiguration d_configuration;
    bool d_started = false;  // under the start/stop mutex
    ChannelStateChangeCallback d_channelStateCallback;
    DataReadCallback d_dataReadCallback;
    PoolStateChangeCallback d_poolStateCallback;
    InetStreamSocketFactory d_socketFactory;
    ConcurrentPool d_channelBlocks;
    std::atomic<int>* d_busyMetrics_p = nullptr;  // one per dispatcher, when collected
    std::atomic<int> d_averageBusyMetrics{0};
    std::atomic<TimerEventManager::TimerHandle> d_metricsTimer{TimerEventManager::k_NULL_TIMER};
    PooledBlobBufferFactory d_writeBufferFactory;
};

}  // namespace qvlink::foundation

#endif
