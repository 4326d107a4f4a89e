#ifndef FOUNDATION_SOCKET_TCPTIMEREVENTMANAGER_H
#define FOUNDATION_SOCKET_TCPTIMEREVENTMANAGER_H

// The engine every connection runs on: one dispatcher thread that waits for
// socket readiness, runs functions handed to it by other threads and fires
// timers, in that order within each cycle.
//
// The manager wraps one `DefaultEventManager`, which only the dispatcher
// thread touches while the manager is enabled. Other threads reach the
// dispatcher through a queue of functions that it runs on every cycle, and
// wake it from its wait with one byte on a loopback control channel;
// registrations and queries of socket events from other threads travel
// through that queue as requests. While the manager is disabled, other
// threads act on the socket event manager directly under the exclusive
// state lock.
//
// Lock order: the state lock first, then either the function-queue mutex or
// the timer queue's own lock; those two are never held together.

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/memory/concurrentpool.h"
#include "foundation/socket/controlchannel.h"
#include "foundation/socket/defaulteventmanager.h"
#include "foundation/socket/timemetrics.h"
#include "foundation/socket/timereventmanager.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/readerwriterlock.h"
#include "foundation/threads/threadattributes.h"
#include "foundation/threads/threadutil.h"
#include "foundation/threads/timequeue.h"

namespace qvlink::foundation {

class Condition;

class TcpTimerEventManager : public TimerEventManager {
  public:
    enum State { ENABLED = 0, DISABLED = 1 };

    // The requests that other threads send to the dispatcher.
    enum RequestKind {
        NO_OP = 0,
        TERMINATE = 1,
        DEREGISTER_ALL_SOCKET_EVENTS = 2,
        DEREGISTER_ALL_TIMERS = 3,
        DEREGISTER_SOCKET_EVENT = 4,
        DEREGISTER_SOCKET = 5,
        DEREGISTER_TIMER = 6,
        REGISTER_SOCKET_EVENT = 7,
        REGISTER_TIMER = 8,
        RESCHEDULE_TIMER = 9,
        IS_REGISTERED = 10,
        NUM_SOCKET_EVENTS = 11
    };

    // How often a manager may re-create a broken control channel in its
    // life.
    static constexpr int MAX_NUM_RETRIES = 3;

    // Index bits of the timer handles.
    static constexpr int k_TIMER_INDEX_BITS = 17;

    // A disabled manager that collects time metrics.
    explicit TcpTimerEventManager(Allocator* allocator = nullptr);

    // The channel pool's form: `registrationHint` is not used.
    TcpTimerEventManager(int registrationHint, bool collectTimeMetrics,
                         Allocator* allocator = nullptr);

    // Disables the manager; queued functions are destroyed without being
    // called, timers dropped.
    ~TcpTimerEventManager() override;

    TcpTimerEventManager(const TcpTimerEventManager&) = delete;
    TcpTimerEventManager& operator=(const TcpTimerEventManager&) = delete;

    // Starts the dispatcher thread with `attributes` (always joinable):
    // 0 on success, when already enabled, or on the dispatcher thread;
    // non-zero on failure.
    int enable(const ThreadAttributes& attributes = ThreadAttributes());

    // Stops and joins the dispatcher thread: 0 on success or when already
    // disabled; 1 on the dispatcher thread (nothing changes); -1 when the
    // stop request cannot be sent (the manager stays enabled).
    // Registrations and timers survive; the control channel does not.
    int disable();

    // Queues `function` to run on the dispatcher thread, after the socket
    // callbacks of a cycle and in queue order. From the dispatcher thread it
    // runs in the next cycle; while the manager is disabled, in the first
    // cycle after the next `enable`. 0 when queued; the negative status of
    // the wake-up when the dispatcher could not be woken (the function is
    // then dropped).
    int execute(const Callback& function);

    // The recorder of the dispatcher's waiting (0) and busy (1) time.
    TimeMetrics* timeMetrics() { return &d_timeMetrics; }

    bool isEnabled() const { return d_state.load(std::memory_order_relaxed) == ENABLED; }

    // The control channel, for its statistics.
    const ControlChannel& controlChannel() const { return d_controlChannel; }

    int registerSocketEvent(SocketHandle handle, SocketEventType::Value event,
                            const Callback& callback) override;
    TimerHandle registerTimer(const TimeInterval& time, const Callback& callback) override;
    int rescheduleTimer(TimerHandle handle, const TimeInterval& time) override;
    void deregisterSocketEvent(SocketHandle handle, SocketEventType::Value event) override;
    void deregisterSocket(SocketHandle handle) override;
    void deregisterAllSocketEvents() override;
    void deregisterTimer(TimerHandle handle) override;
    void deregisterAllTimers() override;
    void deregisterAll() override;
    bool hasSocketLimit() const override;
    int numTimers() const override;
    int numSocketEvents(SocketHandle handle) override;
    int numEvents() const override;
    int isRegistered(SocketHandle handle, SocketEventType::Value event) override;

  private:
    struct Request {
        int d_kind;
        Mutex* d_mutex_p = nullptr;          // synchronous kinds only
        Condition* d_condition_p = nullptr;  // synchronous kinds only
        SocketHandle d_handle = k_INVALID_SOCKET;
        SocketEventType::Value d_event = SocketEventType::READ;
        TimerHandle d_timer = k_NULL_TIMER;
        TimeInterval d_time;
        Callback d_callback;
        int d_result = -1;

        explicit Request(int kind) : d_kind(kind) {}
    };

    using FunctionQueue = std::vector<Callback, StlAllocator<Callback>>;
    using TimerQueue = TimeQueue<Callback>;
    using TimerBatch = TimerQueue::ItemVector;

    bool isDispatcherThread() const;

    Request* makeRequest(int kind);
    void releaseRequest(Request* request);

    // Queues the request's handling and wakes the dispatcher when the queue
    // was empty or `forceWakeup`: 0, or the wake-up's negative status after
    // taking the request out of the queue and releasing it.
    int sendRequest(Request* request, bool forceWakeup);

    // Sends a synchronous request and waits for its result: the result, or
    // the negative status of a failed send.
    int sendSynchronousRequest(Request* request, bool forceWakeup);

    // The dispatcher's handling of a request.
    void handleRequest(Request* request);

    // Sets the result of a synchronous request and wakes its requester.
    static void signalResult(Request* request, int result);

    // Waits until the dispatcher answers a forced NO_OP: 0, or the send's
    // status.
    int waitUntilRunning();

    // The same from an auxiliary thread, only while the manager is enabled.
    void proveControlChannel();

    void dispatchLoop();

    // Runs the timers due now, in time order.
    void fireTimers();

    // Opens the control channel (logging a failure): 0 or the status.
    int createControlChannel();

    // Re-creates a broken control channel from the dispatcher thread.
    int reinitializeControlChannel();

    int registerControlChannel();
    void onControlChannelRead();

    // On the dispatcher thread (or under the exclusive state lock):
    // recounts the socket events without the control channel.
    void updateNumSocketEvents();

    // On the dispatcher thread: removes the timer from the rest of the
    // batch being fired (every timer when `handle` is k_NULL_TIMER).
    void removeFromBatch(TimerHandle handle);

    // Runs `direct` under the exclusive state lock while the manager is
    // disabled, else `request` under the shared lock (while a `disable` is
    // joining the dispatcher, the request is deferred to it).
    template <class Direct, class ViaRequest>
    auto byState(Direct direct, ViaRequest request) -> decltype(direct());

    Allocator* d_allocator_p;
    ConcurrentPool d_requestPool;
    ThreadHandle d_dispatcherThread;
    std::atomic<std::uint32_t> d_dispatcherThreadId{0};
    // Between ENABLED and DISABLED while `disable` joins the dispatcher
    // without holding the state lock: requests sent meanwhile are kept in
    // `d_deferredRequests` and applied by `disable` once the thread is gone.
    static constexpr int k_DISABLING = 2;

    std::atomic<int> d_state{DISABLED};
    std::atomic<bool> d_terminate{false};
    Mutex d_transitionMutex;  // serializes `enable` and `disable`
    ReaderWriterLock d_stateLock;
    Mutex d_mutex;  // guards both queues and sends on the control channel
    FunctionQueue d_functionQueue;
    std::vector<Request*, StlAllocator<Request*>> d_deferredRequests;
    TimerBatch* d_currentBatch_p = nullptr;  // dispatcher only
    std::size_t d_batchIndex = 0;            // dispatcher only
    TimerQueue d_timerQueue;
    ControlChannel d_controlChannel;
    int d_numControlChannelReinitializations = 0;  // dispatcher only
    ThreadHandle d_auxiliaryThreads[MAX_NUM_RETRIES];
    TimeMetrics d_timeMetrics;
    bool d_collectTimeMetrics;
    std::atomic<int> d_numSocketEvents{0};
    DefaultEventManager d_eventManager;
};

}  // namespace qvlink::foundation

#endif
