// The session's start, stop and state, its cancellation of correlation ids
// and the flush of published events.
//
// The state word moves CREATED -> STARTING -> STARTED -> STOPPING ->
// TERMINATED, or from STARTING (through CANCELLING when stopped) to
// TERMINATED; every change that `start`, `stop` and `startCompleted` make
// is a compare-and-swap under the session mutex, and every move to
// TERMINATED goes with the session's final event.
//
// A synchronous start waits, with the session mutex as the condition's
// mutex, until the start's inner completion has run. The completion records
// its result and signals under the session mutex (it takes the mutex itself,
// which is recursive for its owner), so a completion that changes the state
// without the mutex still cannot slip between the waiter's check and its
// wait, and the waiter never returns before the result is stored.

#include "src/session/sessionimpl.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/logging/logmessage.h"
#include "foundation/time/systemtime.h"
#include "src/common/errorutil.h"
#include "src/session/sessioneventmanager.h"

namespace qvlink {

namespace {

// How long a flushing caller waits beyond the flush deadline for the last
// scheduled check before it makes that check itself (a scheduler that is not
// running never runs the check).
constexpr int k_FLUSH_GRACE_MS = 1000;

// The interval between two flush checks.
constexpr int k_FLUSH_POLL_MS = 100;

// The caller's side of one synchronous start, shared with the completion
// that the platform controller keeps.
struct SyncStart {
    foundation::Condition d_condition;
    bool d_done = false;
    int d_result = 0;
    std::string d_text;  // why the start failed
};

// The description of a start that failed without one of its own: that of
// the SessionStartupFailure the failure published.
constexpr const char* k_FAILED_TO_CONNECT = "Failed to connect";

// The result a failed connect gives a synchronous start. The platform
// controller ends a start with its connection's own failure reason (a
// resolver result or a session-pool event code such as 9 or 10, or -1),
// which SessionStartupFailure carries as it is; those numbers would read
// as other codes of the C interface (9 is the number of
// QVLINK_ERROR_ILLEGAL_STATE, 10 is QVLINK_ERROR_CODEC_FAILURE), so the
// caller gets QVLINK_ERROR_CONNECT_FAILED instead. The interface's codes
// with a class (such as QVLINK_ERROR_IO_ERROR) and the cancelled start's
// code stay as they are.
int connectFailureResult(int result)
{
    const bool classified = (result & 0xFF0000) != 0 && ErrorUtil::isKnownCode(result);
    if (result == SessionImpl::k_START_CANCELLED || classified) {
        return result;
    }
    return QVLINK_ERROR_CONNECT_FAILED;
}

bool hasSessionIdentity(const SessionParametersImpl& parameters)
{
    return parameters.sessionIdentityOptions().authType() != AuthOptionsImpl::NONE;
}

const char* flagText(bool flag)
{
    return flag ? "true" : "false";
}

foundation::TimeInterval afterMilliseconds(const foundation::TimeInterval& from, int ms)
{
    foundation::TimeInterval result = from;
    result.addInterval(ms / 1000, static_cast<std::int64_t>(ms % 1000) * 1000000);
    return result;
}

}  // namespace

int SessionImpl::start(bool async)
{
    QV_LOG_SET_HOLDER(*d_logger);
    QV_LOG_DEBUG << "Start called with async: " << flagText(async);

    std::shared_ptr<SyncStart> sync;
    if (!async) {
        sync = std::make_shared<SyncStart>();
    }

    if (d_ownDispatcher) {
        d_ownDispatcher->start();
    }

    // The session mutex is held from the state change until the platform
    // controller holds the completion: a stop that finds the session
    // STARTING then always finds a controller that can give the start up,
    // never one that is started after it was stopped and so never completes.
    {
        foundation::LockGuard guard(&d_mutex);
        int expected = CREATED;
        if (!d_state.compare_exchange_strong(expected, STARTING)) {
            return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE,
                                       "Session is starting or started");
        }
        StartCompletion inner;
        if (sync) {
            inner = [this, sync](int result) {
                foundation::LockGuard resultGuard(&d_mutex);
                sync->d_result = result;
                // Whoever ends a start with a failure stores its code and
                // text on its own thread first; the waiter stores them again
                // on the caller's thread.
                const ErrorUtil_ErrorInfo* info = ErrorUtil::errorInfo();
                sync->d_text = info && result != 0 && info->code == result ? info->text
                                                                           : k_FAILED_TO_CONNECT;
                sync->d_done = true;
                sync->d_condition.signal();
            };
        }
        else {
            inner = [](int) {};
        }

        if (d_ownTimerScheduler) {
            const int rc = d_ownTimerScheduler->start();
            if (rc != 0) {
                foundation::LogMessage message;
                message << "Failed to start local TimerEventScheduler"
                        << foundation::LogAttribute("ResultCode", rc);
                QV_LOG_ERROR << message;
                // Nothing runs yet and nothing can complete this start: the
                // session ends here, with its final event, so that neither a
                // later start nor a stop waits for an outcome that cannot
                // come.
                d_state.store(TERMINATED);
                reportStartFailure("UNCLASSIFIED", "Failed to start local TimerEventScheduler",
                                   rc);
                return rc;
            }
        }

        int rc = d_eventManager_mp->start();
        if (rc != 0) {
            const ErrorUtil_ErrorInfo* info = ErrorUtil::errorInfo();
            const std::string description = info && info->code == rc ? info->text : "";
            reportStartFailure("UNCLASSIFIED", description, rc);
            return rc;
        }
        d_eventManagerStarted = true;

        rc = d_platformController->start(
            [this, inner, life = std::weak_ptr<LifetimeGuard>(d_lifetime)](
                int code, const ConnectionContext&) {
                LifetimeGuard::runIfOpen(life, [&] { startCompleted(code, inner); });
                return 0;
            });
        if (rc != 0) {
            reportStartFailure(rc == k_START_CANCELLED ? "CANCELLED" : "IO_ERROR",
                               "PlatformController failed to start", rc);
            return rc;
        }
    }

    if (async) {
        return 0;
    }

    foundation::LockGuard guard(&d_mutex);
    while (!sync->d_done) {
        sync->d_condition.wait(&d_mutex);
    }
    if (sync->d_result == 0) {
        return 0;
    }
    return ErrorUtil::setError(sync->d_result, sync->d_text.c_str());
}

void SessionImpl::startCompleted(int result, const StartCompletion& inner)
{
    foundation::LockGuard guard(&d_mutex);

    int expected = STARTING;
    bool failed = result != 0 && d_state.compare_exchange_strong(expected, TERMINATED);
    if (!failed) {
        expected = CANCELLING;
        failed = d_state.compare_exchange_strong(expected, TERMINATED);
        // A start that the controller completed with success while the
        // session was being stopped did not start the session: it ends as
        // a cancelled start, never with a success code.
        if (failed && result == 0) {
            result = k_START_CANCELLED;
        }
    }
    if (failed) {
        reportStartFailure(result == k_START_CANCELLED ? "CANCELLED" : "IO_ERROR",
                           k_FAILED_TO_CONNECT, result);
        const int code = connectFailureResult(result);
        ErrorUtil::setError(code, k_FAILED_TO_CONNECT);
        inner(code);
        return;
    }

    if (d_state.load() != STARTING) {
        return;
    }
    if (hasSessionIdentity(d_parameters)) {
        // The authorization's outcome moves the state on and calls `inner`.
        authorizeDefaultIdentity(inner);
        return;
    }
    d_state.store(STARTED);
    inner(0);
    publishSessionStarted();
}

int SessionImpl::stop(bool async)
{
    QV_LOG_SET_HOLDER(*d_logger);
    QV_LOG_DEBUG << "Stop called with async: " << flagText(async);

    int oldState;
    {
        foundation::LockGuard guard(&d_mutex);
        oldState = d_state.load();
        int expected = STARTING;
        if (!d_state.compare_exchange_strong(expected, CANCELLING)) {
            expected = STARTED;
            d_state.compare_exchange_strong(expected, STOPPING);
        }
    }

    if (oldState == STARTED) {
        const bool flushed =
            flushPublishedEvents(async ? 0 : d_parameters.flushPublishedEventsTimeout());
        QV_LOG_INFO << (async ? "ASYNC" : "SYNC") << " stop: "
                    << (flushed ? "all published events delivered to the network."
                                : "pending published events discarded.");
    }

    if (hasSessionIdentity(d_parameters)) {
        d_authorizationManager->cancel(d_parameters.sessionIdentityCid());
    }

    stopManagers(async);

    if (!async && oldState != CREATED) {
        if (d_eventManagerStarted.load()) {
            QV_LOG_INFO << "Waiting for delivery of last event...";
            d_eventManager_mp->waitForFinalEventDelivery();
            QV_LOG_INFO << "Last event has been delivered.\n";
        }
        else {
            // A handler session's final event is delivered only by the
            // event manager's dispatcher, which never ran.
            QV_LOG_DEBUG << "Event manager never started: not waiting for a last event";
        }
    }

    // A stop asked for from one of the session's own threads (a timer
    // callback, a job of the session's dispatcher) leaves that thread
    // running: stopping it here would join or drain the calling thread
    // itself. The next stop from another thread, at the latest the
    // destructor's, stops it.
    if (d_ownTimerScheduler) {
        if (d_ownTimerScheduler->isDispatcherThread()) {
            QV_LOG_DEBUG << "Stop called on the timer scheduler's thread: the scheduler is "
                            "stopped later";
        }
        else {
            d_ownTimerScheduler->stop();
        }
    }

    if (async) {
        return 0;
    }
    if (d_ownDispatcher) {
        if (d_ownDispatcher->isDispatcherThread()) {
            QV_LOG_DEBUG << "Stop called on the session's dispatcher: the dispatcher is "
                            "stopped later";
        }
        else {
            d_ownDispatcher->stop();
        }
    }
    QV_LOG_INFO << "Stop for synchronous session has completed";
    return 0;
}

void SessionImpl::stopManagers(bool async)
{
    d_subscriptionManager->stop();
    d_platformController->stop(async);
    d_serviceManager->stop(async);
    d_metadataManager_mp->stop();
    d_requestProvider->stop();
}

int SessionImpl::cancel(const CorrelationId* correlationIds, std::size_t count)
{
    QV_LOG_SET_HOLDER(*d_logger);
    QV_LOG_DEBUG << "Cancel " << count << " correlation IDs";

    if (d_state.load() != STARTED) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, "Session Not Started");
    }

    // Ordered by the callback, so that each owner gets its ids in one call;
    // within one list the ids keep the caller's order.
    std::map<CancelCallback, std::vector<CorrelationId>> byCallback;
    {
        foundation::LockGuard guard(&d_mutex);
        for (std::size_t i = 0; i < count; ++i) {
            QV_LOG_DEBUG << "Cancelling " << correlationIds[i];
            CancelCallback callback;
            if (d_correlationRegistry->remove(correlationIds[i], &callback) == 0 && callback &&
                *callback) {
                byCallback[callback].push_back(correlationIds[i]);
            }
        }
    }
    for (const auto& [callback, ids] : byCallback) {
        (*callback)(ids);
    }
    return 0;
}

int SessionImpl::cancel(const CorrelationId& correlationId)
{
    return cancel(&correlationId, 1);
}

bool SessionImpl::flushPublishedEvents(int timeoutMs)
{
    auto context = std::make_shared<FlushContext>();
    context->d_platformProxy = d_platformProxy;
    context->d_timerScheduler = d_timerScheduler;
    context->d_deadline = afterMilliseconds(d_timerScheduler->clock()->now(), timeoutMs);

    flushCheck(context);

    // The checks after the first run on the timer scheduler's thread. Should
    // none come by well after the deadline (the scheduler is not running),
    // the caller makes the last check itself.
    const foundation::TimeInterval giveUp = afterMilliseconds(
        foundation::SystemTime::now(foundation::e_REALTIME), timeoutMs + k_FLUSH_GRACE_MS);
    foundation::LockGuard guard(&context->d_mutex);
    while (!context->d_done) {
        if (context->d_condition.timedWait(&context->d_mutex, giveUp) != 0 &&
            !context->d_done) {
            const std::shared_ptr<PlatformProxy> proxy = context->d_platformProxy.lock();
            context->d_outcome = proxy && !proxy->hasPendingWrites();
            context->d_done = true;
        }
    }
    return context->d_outcome;
}

void SessionImpl::flushCheck(const std::shared_ptr<FlushContext>& context)
{
    {
        foundation::LockGuard guard(&context->d_mutex);
        if (context->d_done) {
            return;
        }
    }
    const std::shared_ptr<ApiTimerEventScheduler> scheduler = context->d_timerScheduler.lock();
    const std::shared_ptr<PlatformProxy> proxy = context->d_platformProxy.lock();
    // Once the session's proxy is gone, nothing more leaves.
    const bool waiting = !proxy || proxy->hasPendingWrites();
    if (waiting && proxy && scheduler) {
        const foundation::TimeInterval now = scheduler->clock()->now();
        if (now < context->d_deadline) {
            foundation::TimeInterval next = afterMilliseconds(now, k_FLUSH_POLL_MS);
            if (context->d_deadline < next) {
                next = context->d_deadline;
            }
            ApiTimerEventScheduler::Handle handle;
            if (scheduler->scheduleEvent(
                    next, [context] { flushCheck(context); }, &handle) == 0) {
                return;
            }
            // No further check can be scheduled: the events still wait.
        }
    }
    foundation::LockGuard guard(&context->d_mutex);
    if (!context->d_done) {
        context->d_outcome = !waiting;
        context->d_done = true;
        context->d_condition.signal();
    }
}

}  // namespace qvlink
