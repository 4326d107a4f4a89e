/*
 * Runs socket callbacks, queued functions and timers on one dispatcher thread, and lets other
 * threads change or query its registrations. Calls that register, remove or count a socket's
 * events take one of three paths: on the dispatcher thread they act at once, while the manager is
 * disabled they act under the exclusive state lock, and otherwise they queue a Request that
 * handleRequest() runs inside dispatchLoop(). Timers go straight into the timer queue from
 * whichever thread calls, with a request sent just to cut short a wait that would now end too
 * late. Calls made on the dispatcher thread must stay off the state lock, because enable() holds
 * it exclusively while it waits for that thread.
 */
#include "foundation/socket/tcptimereventmanager.h"

#include <climits>
#include <cstdlib>
#include <new>
#include <utility>

#include "foundation/memory/sequentialallocator.h"
#include "foundation/platform/processes.h"
#include "foundation/system/assert.h"
#include "foundation/system/lowlevellog.h"
#include "foundation/threads/condition.h"
#include "foundation/time/systemtime.h"

namespace qvlink::foundation {

namespace {

// The room of the arena on which a batch of due timers is built.
constexpr std::size_t k_TIMER_BATCH_ARENA = 3584;

// Starting capacity of both vectors that dispatchLoop() swaps, so a cycle with up to four queued
// functions does not make either of them grow.
constexpr std::size_t k_RESERVED_FUNCTIONS = 4;

}  // namespace

// ----------------------------------------------------------------------------
// Construction

TcpTimerEventManager::TcpTimerEventManager(Allocator* allocator)
: TcpTimerEventManager(0, true, allocator)
{
}

// The event manager receives the address of d_timeMetrics, so d_timeMetrics must stay declared
// before d_eventManager: it is then built first and destroyed last.
TcpTimerEventManager::TcpTimerEventManager(int, bool collectTimeMetrics, Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
, d_requestPool(sizeof(Request), d_allocator_p)
, d_functionQueue(StlAllocator<Callback>(d_allocator_p))
, d_deferredRequests(StlAllocator<Request*>(d_allocator_p))
, d_timerQueue(k_TIMER_INDEX_BITS, d_allocator_p)
, d_timeMetrics(2, TimeMetrics::e_WAITING, d_allocator_p)
, d_collectTimeMetrics(collectTimeMetrics)
, d_eventManager(collectTimeMetrics ? &d_timeMetrics : nullptr, d_allocator_p)
{
    d_functionQueue.reserve(k_RESERVED_FUNCTIONS);
}

TcpTimerEventManager::~TcpTimerEventManager()
{
    // The dispatcher is the thread that starts auxiliary threads, so it has to be gone before they
    // are joined. The joins must in turn finish before the members that proveControlChannel() uses
    // are destroyed.
    disable();
    for (ThreadHandle& thread : d_auxiliaryThreads) {
        ThreadUtil::join(&thread);
    }
}

// ----------------------------------------------------------------------------
// Threads and requests

bool TcpTimerEventManager::isDispatcherThread() const
{
    // Zero means that no dispatcher exists, and the answer is then false for the calling thread.
    const std::uint32_t id = d_dispatcherThreadId.load(std::memory_order_relaxed);
    return id != 0 && id == ThreadUtil::self().d_id;
}

TcpTimerEventManager::Request* TcpTimerEventManager::makeRequest(int kind)
{
    return new (d_requestPool.allocate()) Request(kind);
}

// Counterpart of makeRequest(): the record was built by placement new in pool memory, so its
// destructor must be called by hand to release what d_callback holds before the block goes back.
void TcpTimerEventManager::releaseRequest(Request* request)
{
    request->~Request();
    d_requestPool.deallocate(request);
}

// Takes over the request. On failure it is already released here, so a caller must not touch it
// after a non-zero result.
int TcpTimerEventManager::sendRequest(Request* request, bool forceWakeup)
{
    LockGuard guard(&d_mutex);
    if (d_state.load(std::memory_order_relaxed) == k_DISABLING) {
        // The dispatcher is terminating; `disable` applies the request.
        d_deferredRequests.push_back(request);
        return 0;
    }
    d_functionQueue.push_back([this, request] { handleRequest(request); });
    // A non-empty queue means the dispatcher will not block before running it, so one wake-up
    // serves a burst: of five requests queued while a cycle is busy, the first one sends and the
    // other four find a size above 1.
    if (forceWakeup || d_functionQueue.size() == 1) {
        const int rc = d_controlChannel.sendWakeup(forceWakeup);
        if (rc < 0) {
            // d_mutex has been held since the push, so the last element is still this request.
            d_functionQueue.pop_back();
            releaseRequest(request);
            return rc;
        }
    }
    return 0;
}

// Must not be called on the dispatcher thread, which would wait for an answer that it has to give
// itself. The mutex and condition live on this stack frame, and the request borrows them until the
// result is in.
int TcpTimerEventManager::sendSynchronousRequest(Request* request, bool forceWakeup)
{
    Mutex mutex;
    Condition condition;
    request->d_mutex_p = &mutex;
    request->d_condition_p = &condition;
    const int rc = sendRequest(request, forceWakeup);
    if (rc != 0) {
        return rc;
    }
    int result;
    {
        LockGuard guard(&mutex);
        // -1 stands for "no answer yet", so a handler must not signal -1 as a result. The loop
        // also covers wake-ups that come without a result.
        while (request->d_result == -1) {
            condition.wait(&mutex);
        }
        result = request->d_result;
    }
    releaseRequest(request);
    return result;
}

void TcpTimerEventManager::signalResult(Request* request, int result)
{
    // The signal is given with the mutex held: the requester cannot leave its wait, and so destroy
    // the condition, until this guard lets go.
    LockGuard guard(request->d_mutex_p);
    request->d_result = result;
    request->d_condition_p->signal();
}

// Ownership depends on the kind. Cases that call signalResult() return at once, because the
// requester still reads the record and releases it; cases that break have no one waiting and are
// released at the end. A new kind must follow exactly one of these two ways.
void TcpTimerEventManager::handleRequest(Request* request)
{
    switch (request->d_kind) {
      case NO_OP:
        signalResult(request, 0);
        return;  // the requester gives the record back
      case TERMINATE:
        d_terminate.store(true, std::memory_order_relaxed);
        signalResult(request, 0);
        return;
      case DEREGISTER_ALL_SOCKET_EVENTS: {
        // This also drops the control channel's own registration. Without registering it again at
        // once, no other thread could wake the dispatcher from its wait, which is why a failure
        // here ends the process.
        d_eventManager.deregisterAll();
        const int rc = registerControlChannel();
        if (rc != 0) {
            QV_LLOG_ERROR("(PID: %d) Failed to register controlChannel after "
                          "'deregisterAllSocketEvents' (platformErrorCode: %d, rc = %d),\n",
                          platform::currentProcessId(), SocketImpUtil::lastError(), rc);
            std::abort();
        }
        d_numSocketEvents.store(0, std::memory_order_relaxed);
      } break;
      case DEREGISTER_ALL_TIMERS:
        d_timerQueue.removeAll();
        break;
      case DEREGISTER_SOCKET_EVENT:
        d_eventManager.deregisterSocketEvent(request->d_handle, request->d_event);
        updateNumSocketEvents();
        break;
      case DEREGISTER_SOCKET:
        d_eventManager.deregisterSocket(request->d_handle);
        updateNumSocketEvents();
        break;
      case DEREGISTER_TIMER:
        d_timerQueue.remove(request->d_timer);
        break;
      case REGISTER_SOCKET_EVENT:
        d_eventManager.registerSocketEvent(request->d_handle, request->d_event,
                                           request->d_callback);
        updateNumSocketEvents();
        break;
      case REGISTER_TIMER:
      case RESCHEDULE_TIMER:
        break;  // the wake-up was the purpose
      case IS_REGISTERED:
        signalResult(request,
                     d_eventManager.isRegistered(request->d_handle, request->d_event) ? 1 : 0);
        return;
      case NUM_SOCKET_EVENTS:
        signalResult(request, d_eventManager.numSocketEvents(request->d_handle));
        return;
      default:
        break;
    }
    releaseRequest(request);
}

int TcpTimerEventManager::waitUntilRunning()
{
    // Forced, because the queue may already hold functions from the time the manager was disabled,
    // and the size test in sendRequest() would then send nothing.
    return sendSynchronousRequest(makeRequest(NO_OP), true);
}

void TcpTimerEventManager::proveControlChannel()
{
    // The shared hold lasts for the whole wait. disable() needs the exclusive hold to queue
    // TERMINATE, so the dispatcher is sure to be there to answer the NO_OP.
    ReaderWriterLockGuard guard(&d_stateLock, ReaderWriterLockGuard::e_READ);
    if (d_state.load(std::memory_order_relaxed) == ENABLED) {
        waitUntilRunning();
    }
}

template <class Direct, class ViaRequest>
auto TcpTimerEventManager::byState(Direct direct, ViaRequest request) -> decltype(direct())
{
    while (true) {
        {
            // The shared hold is kept while request() runs, so the state cannot become DISABLED
            // between the test and the queueing. A request deferred during a disable is therefore
            // in the list before disable() gets its last exclusive hold and applies the list.
            ReaderWriterLockGuard guard(&d_stateLock, ReaderWriterLockGuard::e_READ);
            if (d_state.load(std::memory_order_relaxed) != DISABLED) {
                return request();
            }
        }
        // The manager may be enabled again before the exclusive hold is
        // granted; the dispatcher then owns the socket event manager.
        ReaderWriterLockGuard guard(&d_stateLock, ReaderWriterLockGuard::e_WRITE);
        if (d_state.load(std::memory_order_relaxed) == DISABLED) {
            return direct();
        }
    }
}

// ----------------------------------------------------------------------------
// Enabling and disabling

int TcpTimerEventManager::createControlChannel()
{
    int errorCode = 0;
    const int rc = d_controlChannel.open(&errorCode);
    if (rc != 0) {
        QV_LLOG_ERROR("(PID: %d) Failed to create control channel (platformErrorCode = %d, "
                      "rc = %d).\n",
                      platform::currentProcessId(), errorCode, rc);
    }
    return rc;
}

int TcpTimerEventManager::registerControlChannel()
{
    return d_eventManager.registerSocketEvent(d_controlChannel.serverEnd(), SocketEventType::READ,
                                              [this] { onControlChannelRead(); });
}

int TcpTimerEventManager::enable(const ThreadAttributes& attributes)
{
    // Tested before the transition mutex is taken: disable() holds that mutex while it joins the
    // dispatcher, so a callback that blocked on it here would keep the join from ending.
    if (isDispatcherThread()) {
        return 0;
    }
    LockGuard transition(&d_transitionMutex);
    ReaderWriterLockGuard guard(&d_stateLock, ReaderWriterLockGuard::e_WRITE);
    if (d_state.load(std::memory_order_relaxed) == ENABLED) {
        return 0;
    }
    {
        LockGuard queueGuard(&d_mutex);
        createControlChannel();
    }
    if (d_controlChannel.serverEnd() == k_INVALID_SOCKET) {
        return -1;
    }
    int rc = registerControlChannel();
    if (rc != 0) {
        QV_LLOG_ERROR("(PID: %d) Failed to register controlChannel for READ events in "
                      "TcpTimerEventManager enable() (rc = %d).\n",
                      platform::currentProcessId(), rc);
        return rc;
    }
    d_terminate.store(false, std::memory_order_relaxed);
    // The dispatcher is always joined by `disable`.
    ThreadAttributes joinable(attributes, d_allocator_p);
    joinable.setDetachedState(ThreadAttributes::e_CREATE_JOINABLE);
    rc = ThreadUtil::createFunctorThread(&d_dispatcherThread, joinable,
                                         [this] { dispatchLoop(); });
    if (rc != 0) {
        // The state is still DISABLED, since dispatchLoop() is what stores ENABLED. The direct
        // paths count numEvents() without subtracting the control channel, so its registration
        // must not stay behind.
        d_eventManager.deregisterSocket(d_controlChannel.serverEnd());
        return rc;
    }
    d_dispatcherThreadId.store(d_dispatcherThread.d_id, std::memory_order_relaxed);
    // The exclusive state lock is still held here. The dispatcher stores ENABLED before it runs
    // its first function, so once the NO_OP is answered the state is set for the threads waiting
    // on the lock.
    return waitUntilRunning();
}

int TcpTimerEventManager::disable()
{
    if (isDispatcherThread()) {
        return 1;
    }
    LockGuard transition(&d_transitionMutex);
    // Nobody waits on this condition, as the join takes the place of the wait. Both objects must
    // still exist, because signalResult() uses them when the dispatcher handles TERMINATE.
    Mutex mutex;
    Condition condition;
    Request* request = nullptr;
    {
        ReaderWriterLockGuard guard(&d_stateLock, ReaderWriterLockGuard::e_WRITE);
        if (d_state.load(std::memory_order_relaxed) == DISABLED) {
            return 0;
        }
        request = makeRequest(TERMINATE);
        request->d_mutex_p = &mutex;
        request->d_condition_p = &condition;
        if (sendRequest(request, false) != 0) {
            return -1;
        }
        // Set under the same exclusive hold that queued TERMINATE, so no request from another
        // thread can land in the function queue behind it and be left there when the loop ends.
        d_state.store(k_DISABLING, std::memory_order_relaxed);
    }
    // The dispatcher is joined without the state lock: its last callbacks
    // may wait for locks held by threads that are calling into this manager
    // at the same moment, and those calls must not wait for the join.
    ThreadUtil::join(&d_dispatcherThread);
    // Released only after the join, since the dispatcher writes the result into this record.
    releaseRequest(request);

    ReaderWriterLockGuard guard(&d_stateLock, ReaderWriterLockGuard::e_WRITE);
    // Cleared because the system may give the same id to a later thread, which would then be taken
    // for the dispatcher.
    d_dispatcherThreadId.store(0, std::memory_order_relaxed);
    std::vector<Request*, StlAllocator<Request*>> deferred{StlAllocator<Request*>(d_allocator_p)};
    {
        LockGuard queueGuard(&d_mutex);
        deferred.swap(d_deferredRequests);
    }
    // Nothing else touches the socket event manager now: the requests sent
    // while the dispatcher terminated are applied here, in order.
    for (Request* deferredRequest : deferred) {
        // The control channel must still be registered at this point: updateNumSocketEvents()
        // subtracts one for it, and DEREGISTER_ALL_SOCKET_EVENTS registers it anew. It is removed
        // only after this loop.
        handleRequest(deferredRequest);
    }
    d_state.store(DISABLED, std::memory_order_relaxed);
    d_eventManager.deregisterSocket(d_controlChannel.serverEnd());
    LockGuard queueGuard(&d_mutex);
    d_controlChannel.close();
    return 0;
}

// ----------------------------------------------------------------------------
// The dispatcher

void TcpTimerEventManager::dispatchLoop()
{
    // Stored by the thread itself as well as by enable(), because a callback may ask
    // isDispatcherThread() before enable() gets to its own store.
    d_dispatcherThreadId.store(ThreadUtil::self().d_id, std::memory_order_relaxed);
    if (d_collectTimeMetrics) {
        d_timeMetrics.switchTo(TimeMetrics::e_BUSY);
    }
    FunctionQueue spare{StlAllocator<Callback>(d_allocator_p)};
    spare.reserve(k_RESERVED_FUNCTIONS);
    d_state.store(ENABLED, std::memory_order_relaxed);

    // The flag is read only between cycles. After TERMINATE is handled, the other functions of the
    // same swap and the timers then due still run; functions queued later stay for the next
    // enable().
    while (!d_terminate.load(std::memory_order_relaxed)) {
        bool hasFunctions;
        {
            LockGuard guard(&d_mutex);
            hasFunctions = !d_functionQueue.empty();
        }

        // Wait for sockets: only poll while functions wait, else until the
        // earliest timer, else until a socket (the control channel among
        // them) is signalled.
        int rc;
        if (hasFunctions) {
            // The limit is an absolute time on the clock of CurrentTime::now(), as the timer
            // branch shows by passing a timer's own time. (0, 0) is therefore long past, and the
            // call does not wait.
            rc = d_eventManager.dispatch(TimeInterval(0, 0), 0);
        }
        else if (d_timerQueue.length() > 0) {
            TimeInterval earliest(0, 0);
            // Asks for at most 0 items, so nothing is popped; the call is made to learn the time
            // of the earliest timer.
            d_timerQueue.popDue(TimeInterval(0, 0), 0, nullptr, nullptr, &earliest);
            rc = d_eventManager.dispatch(earliest, 0);
        }
        else {
            rc = d_eventManager.dispatch(0);
        }
        // The wait may have dropped sockets that were no longer open.
        updateNumSocketEvents();

        // A negative status alone does not condemn the control channel. It is rebuilt only if its
        // server end no longer has a peer.
        if (rc < 0) {
            IPv4Address peer;
            if (SocketImpUtil::getPeerAddress(&peer, d_controlChannel.serverEnd()) != 0 &&
                reinitializeControlChannel() != 0) {
                QV_ASSERT_INVOKE("0 == rc");
            }
        }

        {
            LockGuard guard(&d_mutex);
            // The functions run from `spare` without d_mutex, so they may call execute(), which
            // locks it. What they add lands in the other vector and waits for the next cycle.
            d_functionQueue.swap(spare);
        }
        for (Callback& function : spare) {
            function();
        }
        // Without this, the next swap would put functions that have already run back into the
        // queue. Clearing keeps the capacity for reuse.
        spare.clear();

        if (d_timerQueue.length() > 0) {
            fireTimers();
        }
    }

    if (d_collectTimeMetrics) {
        d_timeMetrics.switchTo(TimeMetrics::e_WAITING);
    }
}

void TcpTimerEventManager::fireTimers()
{
    const TimeInterval now = CurrentTime::now();
    alignas(16) char arena[k_TIMER_BATCH_ARENA];
    BufferedSequentialAllocator batchAllocator(arena, sizeof arena, d_allocator_p);
    TimerBatch batch{StlAllocator<TimerQueue::Item>(&batchAllocator)};
    // INT_MAX sets no practical limit, so every due timer moves into the batch. From here on the
    // timer queue no longer holds them, and d_currentBatch_p is the way for a callback to cancel
    // one that has not fired yet.
    d_timerQueue.popDue(now, INT_MAX, &batch);
    d_currentBatch_p = &batch;
    // A callback that removes timers removes them from the rest of the
    // batch too, so the size is read again after every call.
    for (d_batchIndex = 0; d_batchIndex < batch.size(); ++d_batchIndex) {
        batch[d_batchIndex].data()();
    }
    // The batch is a local object, so the pointer must not outlive this call. Null also tells
    // removeFromBatch() that no timers are being fired.
    d_currentBatch_p = nullptr;
    batch.clear();
}

void TcpTimerEventManager::removeFromBatch(TimerHandle handle)
{
    if (!d_currentBatch_p) {
        return;
    }
    TimerBatch& batch = *d_currentBatch_p;
    // Walks backwards so that an erase does not shift entries still to be checked, and stops short
    // of the callback now running. With five entries and d_batchIndex 1, removing all erases
    // positions 4, 3 and 2, and the index stays valid.
    for (std::size_t i = batch.size(); i > d_batchIndex + 1; --i) {
        if (handle == k_NULL_TIMER || batch[i - 1].handle() == handle) {
            batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(i - 1));
        }
    }
}

// Only takes the wake-up off the channel. The functions it announced run later in the same cycle,
// when dispatchLoop() swaps the queue.
void TcpTimerEventManager::onControlChannelRead()
{
    if (d_controlChannel.readWakeup() < 0 && reinitializeControlChannel() != 0) {
        QV_ASSERT_INVOKE("0 == rc");
    }
}

int TcpTimerEventManager::reinitializeControlChannel()
{
    // Counts over the manager's whole life and also picks the thread slot below: the second
    // re-creation makes it 2 and uses slot 1.
    if (++d_numControlChannelReinitializations > MAX_NUM_RETRIES) {
        QV_ASSERT_INVOKE("d_numControlChannelReinitializations <= MAX_NUM_RETRIES");
    }
    // Has to come before the channel is reopened, while serverEnd() still names the old socket.
    d_eventManager.deregisterSocket(d_controlChannel.serverEnd());
    {
        // Other threads send on the channel under the same mutex.
        LockGuard guard(&d_mutex);
        if (d_controlChannel.close() != 0) {
            QV_ASSERT_INVOKE("0 == rc");
        }
        if (d_controlChannel.open() != 0) {
            QV_ASSERT_INVOKE("0 == rc");
        }
    }
    const int rc = registerControlChannel();
    if (rc != 0) {
        QV_LLOG_ERROR("(PID: %d) Failed to register controlChannel for READ events in "
                      "TcpTimerEventManager constructor (platformErrorCode: %d, rc = %d).\n",
                      platform::currentProcessId(), SocketImpUtil::lastError(), rc);
        return rc;
    }
    // Prove the new channel from another thread. The thread is joined when
    // the manager is destroyed, and asks only while the manager is enabled.
    ThreadHandle& thread = d_auxiliaryThreads[d_numControlChannelReinitializations - 1];
    if (ThreadUtil::createFunctorThread(&thread, [this] { proveControlChannel(); }) != 0) {
        QV_ASSERT_INVOKE("0 == rc");
    }
    return 0;
}

// With three registrations by callers the event manager holds four, and three is stored. It is
// valid only while the control channel is registered; the direct paths of a disabled manager store
// the plain count.
void TcpTimerEventManager::updateNumSocketEvents()
{
    // The control channel's own registration is not counted.
    d_numSocketEvents.store(d_eventManager.numEvents() - 1, std::memory_order_relaxed);
}

// ----------------------------------------------------------------------------
// Functions

int TcpTimerEventManager::execute(const Callback& function)
{
    // No wake-up is needed here, since the loop looks at the queue before its next wait.
    if (isDispatcherThread()) {
        LockGuard guard(&d_mutex);
        d_functionQueue.push_back(function);
        return 0;
    }
    ReaderWriterLockGuard stateGuard(&d_stateLock, ReaderWriterLockGuard::e_READ);
    LockGuard guard(&d_mutex);
    d_functionQueue.push_back(function);
    // While the manager is not enabled the function just stays queued. The first cycle after
    // enable() finds the queue filled and polls instead of waiting.
    if (d_state.load(std::memory_order_relaxed) == ENABLED && d_functionQueue.size() == 1) {
        const int rc = d_controlChannel.sendWakeup(false);
        if (rc < 0) {
            d_functionQueue.pop_back();
            return rc;
        }
    }
    return 0;
}

// ----------------------------------------------------------------------------
// Socket events

int TcpTimerEventManager::registerSocketEvent(SocketHandle handle, SocketEventType::Value event,
                                              const Callback& callback)
{
    if (isDispatcherThread()) {
        const int rc = d_eventManager.registerSocketEvent(handle, event, callback);
        updateNumSocketEvents();
        return rc;
    }
    return byState(
        [&] {
            const int rc = d_eventManager.registerSocketEvent(handle, event, callback);
            d_numSocketEvents.store(d_eventManager.numEvents(), std::memory_order_relaxed);
            return rc;
        },
        [&] {
            Request* request = makeRequest(REGISTER_SOCKET_EVENT);
            request->d_handle = handle;
            request->d_event = event;
            request->d_callback = callback;
            // 0 says that the request was queued or deferred. The status of the registration
            // itself, made later by handleRequest(), does not come back to this caller.
            return sendRequest(request, false) == 0 ? 0 : -1;
        });
}

void TcpTimerEventManager::deregisterSocketEvent(SocketHandle handle,
                                                 SocketEventType::Value event)
{
    if (isDispatcherThread()) {
        d_eventManager.deregisterSocketEvent(handle, event);
        updateNumSocketEvents();
        return;
    }
    byState(
        [&] {
            d_eventManager.deregisterSocketEvent(handle, event);
            d_numSocketEvents.store(d_eventManager.numEvents(), std::memory_order_relaxed);
        },
        [&] {
            Request* request = makeRequest(DEREGISTER_SOCKET_EVENT);
            request->d_handle = handle;
            request->d_event = event;
            sendRequest(request, false);
        });
}

void TcpTimerEventManager::deregisterSocket(SocketHandle handle)
{
    if (isDispatcherThread()) {
        d_eventManager.deregisterSocket(handle);
        updateNumSocketEvents();
        return;
    }
    byState(
        [&] {
            d_eventManager.deregisterSocket(handle);
            d_numSocketEvents.store(d_eventManager.numEvents(), std::memory_order_relaxed);
        },
        [&] {
            Request* request = makeRequest(DEREGISTER_SOCKET);
            request->d_handle = handle;
            sendRequest(request, false);
        });
}

void TcpTimerEventManager::deregisterAllSocketEvents()
{
    if (isDispatcherThread()) {
        Request* request = makeRequest(DEREGISTER_ALL_SOCKET_EVENTS);
        // Goes through handleRequest() so that the control channel is registered again. This kind
        // has no requester waiting, so the record is released there.
        handleRequest(request);
        return;
    }
    byState(
        [&] {
            d_eventManager.deregisterAll();
            d_numSocketEvents.store(0, std::memory_order_relaxed);
        },
        [&] { sendRequest(makeRequest(DEREGISTER_ALL_SOCKET_EVENTS), false); });
}

int TcpTimerEventManager::numSocketEvents(SocketHandle handle)
{
    if (isDispatcherThread()) {
        return d_eventManager.numSocketEvents(handle);
    }
    return byState([&] { return d_eventManager.numSocketEvents(handle); },
                   [&] {
                       Request* request = makeRequest(NUM_SOCKET_EVENTS);
                       request->d_handle = handle;
                       const int rc = sendSynchronousRequest(request, false);
                       // Folds the different negative statuses of a failed wake-up into -1, which
                       // cannot be mistaken for a count.
                       return rc < 0 ? -1 : rc;
                   });
}

int TcpTimerEventManager::isRegistered(SocketHandle handle, SocketEventType::Value event)
{
    if (isDispatcherThread()) {
        return d_eventManager.isRegistered(handle, event) ? 1 : 0;
    }
    return byState([&] { return d_eventManager.isRegistered(handle, event) ? 1 : 0; },
                   [&] {
                       Request* request = makeRequest(IS_REGISTERED);
                       request->d_handle = handle;
                       request->d_event = event;
                       const int rc = sendSynchronousRequest(request, false);
                       return rc < 0 ? -1 : rc;
                   });
}

bool TcpTimerEventManager::hasSocketLimit() const
{
    return d_eventManager.hasSocketLimit();
}

int TcpTimerEventManager::numEvents() const
{
    // Adds two counts read one after the other, without a lock or a trip through the dispatcher,
    // so the sum may mix two moments while other threads change registrations.
    return numTimers() + d_numSocketEvents.load(std::memory_order_relaxed);
}

// ----------------------------------------------------------------------------
// Timers

TimerEventManager::TimerHandle TcpTimerEventManager::registerTimer(const TimeInterval& time,
                                                                   const Callback& callback)
{
    if (isDispatcherThread()) {
        return d_timerQueue.add(time, callback);
    }
    ReaderWriterLockGuard guard(&d_stateLock, ReaderWriterLockGuard::e_READ);
    bool earliest = false;
    const TimerHandle handle = d_timerQueue.add(time, callback, nullptr, &earliest);
    // Only a new earliest timer needs a wake-up: if the dispatcher sleeps until 10:05, a timer for
    // 10:02 must interrupt it, while one for 10:09 is found when the loop next looks up the
    // earliest time.
    if (handle != -1 && earliest && d_state.load(std::memory_order_relaxed) == ENABLED) {
        if (sendRequest(makeRequest(REGISTER_TIMER), false) != 0) {
            d_timerQueue.remove(handle);
            return k_NULL_TIMER;
        }
    }
    return handle;
}

int TcpTimerEventManager::rescheduleTimer(TimerHandle handle, const TimeInterval& time)
{
    if (isDispatcherThread()) {
        return d_timerQueue.update(handle, nullptr, time);
    }
    ReaderWriterLockGuard guard(&d_stateLock, ReaderWriterLockGuard::e_READ);
    bool earliest = false;
    const int rc = d_timerQueue.update(handle, nullptr, time, &earliest);
    if (rc != 0) {
        return rc;
    }
    if (earliest && d_state.load(std::memory_order_relaxed) == ENABLED) {
        if (sendRequest(makeRequest(RESCHEDULE_TIMER), false) != 0) {
            // If the dispatcher cannot be woken, the timer is removed altogether rather than left
            // to fire late, so after a result of 1 from here the handle no longer names a pending
            // timer.
            d_timerQueue.remove(handle);
            return 1;
        }
    }
    return 0;
}

void TcpTimerEventManager::deregisterTimer(TimerHandle handle)
{
    // The batch belongs to the dispatcher thread and is pruned only there. A call from another
    // thread does not take back a timer that has already moved into the batch.
    d_timerQueue.remove(handle);
    if (isDispatcherThread()) {
        removeFromBatch(handle);
    }
}

void TcpTimerEventManager::deregisterAllTimers()
{
    d_timerQueue.removeAll();
    if (isDispatcherThread()) {
        // The null handle matches every entry, so all timers of the batch that have not yet fired
        // are dropped.
        removeFromBatch(k_NULL_TIMER);
    }
}

void TcpTimerEventManager::deregisterAll()
{
    deregisterAllTimers();
    deregisterAllSocketEvents();
}

int TcpTimerEventManager::numTimers() const
{
    return d_timerQueue.length();
}

}  // namespace qvlink::foundation
