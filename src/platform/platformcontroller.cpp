/*
 * Starts a session's platform connections through the proxy, restarts lost ones and ends the
 * controller when no platform is left to try. Transport events enter through handleConnectionEvent
 * and go to the connected, terminated or failure path, which updates the platform's entry under
 * d_lock, informs the strategy and the status callback, and may start the platform again. The
 * strategy's success travels through the dispatcher to runSetupCallback, which marks the session
 * started. Platforms are addressed by position in d_platforms; the list grows here but does not
 * shrink, so a position held by a pending callback stays valid.
 */
#include "src/platform/platformcontroller.h"

#include <climits>
#include <sstream>

#include "foundation/logging/logmessage.h"
#include "src/common/errorutil.h"

namespace qvlink {

namespace {

// Returns null for a value outside the three events; handleConnectionEvent then logs the number
// between question marks, so an unlisted 42 appears as ?42?.
const char* eventName(int event)
{
    switch (event) {
      case PlatformTransport::CONNECTED: return "CONNECTED";
      case PlatformTransport::FAILED: return "FAILED";
      case PlatformTransport::TERMINATED: return "TERMINATED";
      default: return nullptr;
    }
}

// Both parts must be zero: 0 s and 1 ns still goes through the timer. A zero interval makes
// startPlatformDelayed start the platform at once on the calling thread.
bool isZero(const foundation::TimeInterval& interval)
{
    return interval.seconds() == 0 && interval.nanoseconds() == 0;
}

// A text followed by the "PlatformId" attribute.
struct WithPlatformId {
    std::string d_text;
    int d_platformId;
};

std::ostream& operator<<(std::ostream& stream, const WithPlatformId& value)
{
    foundation::LogMessage message;
    message << value.d_text << foundation::LogAttribute("PlatformId", value.d_platformId);
    return stream << message;
}

}  // namespace

// For id east, host node1 and port 8000 this writes east|node1:8000.
std::ostream& operator<<(std::ostream& stream, const ClusterEndpoint& endpoint)
{
    return stream << endpoint.d_pointOfPresenceId << "|" << endpoint.d_host << ":"
                  << endpoint.d_port;
}

IPlatformController::~IPlatformController() = default;

// Positions in d_platforms follow the order in which the proxy lists its ids, and the strategy
// gets the same ids. Nothing is started here: the connection, timer and setup callbacks lock a
// weak reference to the controller, so it must be held by a shared pointer before start is called,
// or they would do nothing.
PlatformController::PlatformController(
    const std::shared_ptr<PlatformProxy>& proxy,
    const std::shared_ptr<ApiTimerEventScheduler>& scheduler,
    const std::shared_ptr<EventDispatcherInt>& dispatcher,
    const std::shared_ptr<PointOfPresenceIdList>& pointOfPresenceIdList,
    const std::shared_ptr<PointOfPresenceIdMap>& pointOfPresenceIdMap, int numConfiguredPlatforms,
    const foundation::TimeInterval& connectTimeout,
    const foundation::TimeInterval& reconnectionInterval, bool autoRestartOnDisconnection,
    const KeepAliveSettings& keepAlive, int numStartAttempts, int sessionInstance,
    foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_proxy(proxy)
, d_scheduler(scheduler)
, d_pointOfPresenceIdList(pointOfPresenceIdList)
, d_pointOfPresenceIdMap(pointOfPresenceIdMap)
, d_numConfiguredPlatforms(numConfiguredPlatforms)
, d_connectTimeout(connectTimeout)
, d_reconnectionInterval(reconnectionInterval)
, d_numStartAttempts(numStartAttempts)
, d_autoRestartOnDisconnection(autoRestartOnDisconnection)
, d_keepAlive(keepAlive)
, d_dispatcher(dispatcher)
, d_logHolder("qvlink.session.platformcontroller", sessionInstance)
, d_calls(std::make_shared<CallsInProgress>())
{
    std::vector<int> ids;
    d_proxy->platformIds(&ids);
    for (int id : ids) {
        d_platforms.emplace_back(id);
    }
    // The strategy lives and dies with the controller, so its callback may
    // refer to the controller directly.
    d_strategy = std::make_unique<SessionStartedStrategy>(
        ids, [this] { onSessionStarted(); }, numStartAttempts, sessionInstance);
}

// By now the weak references held by callbacks can no longer be locked, so the synchronous stop
// mainly closes connections and waits for callbacks on other threads. The strategy is destroyed
// next, while the members that its callback reaches still exist.
PlatformController::~PlatformController()
{
    stop(false);
    d_strategy.reset();
}

// A return of 0 means the attempts were begun, not that a connection exists; the outcome arrives
// through the setup callback. A non-zero return comes from the stopped check or the proxy, and in
// both cases the setup callback is not stored.
int PlatformController::start(const SetupCallback& setupCallback)
{
    std::size_t count;
    {
        foundation::QLockGuard guard(&d_lock);
        if (d_stopped) {
            // A stopped controller starts no platform again: its start
            // would never complete.
            QV_LOG_SET_HOLDER(d_logHolder);
            QV_LOG_DEBUG << "Start refused due to stopped controller";
            return k_START_CANCELLED;
        }
        const int rc = d_proxy->start();
        if (rc != 0) {
            return rc;
        }
        // Stored before the first platform starts, because a start that fails at once can end the
        // controller and dispatch this callback.
        d_setupCallback = setupCallback;
        count = d_platforms.size();
    }
    // The loop runs without the lock, since startPlatform takes it itself and may go on into
    // handlePlatformFailure. Platforms appended later by setPlatformAddress are started there.
    for (std::size_t i = 0; i < count; ++i) {
        startPlatform(static_cast<int>(i), false);
    }
    return 0;
}

// A start is accepted only for an active, idle platform of a running controller with no delayed
// start pending. Callers may therefore ask for a start freely: handleConnected does so for the
// whole list, and platforms that are already connected, connecting or waiting are left alone.
void PlatformController::startPlatform(int position, bool fromTimer)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    foundation::QLockGuard guard(&d_lock);
    PlatformEntry& platform = entry(position);
    const int platformId = platform.d_platformId;
    QV_LOG_DEBUG << WithPlatformId{"Starting platform", platformId};
    // The timer's own call clears the handle before the other checks, so that even a refused start
    // leaves no handle behind. For other callers a set handle means that a delayed start is
    // pending, and starting now would bypass the reconnection interval.
    if (fromTimer) {
        platform.d_timerHandle = -1;
    }
    else if (platform.d_timerHandle != -1) {
        QV_LOG_DEBUG << "Already starting, started or scheduled starting";
        return;
    }
    if (platform.d_state != e_IDLE) {
        QV_LOG_DEBUG << "Already starting, started or scheduled starting";
        return;
    }
    if (!platform.d_active) {
        QV_LOG_DEBUG << "Platform is not active.";
        return;
    }
    if (d_stopped) {
        guard.unlock();
        QV_LOG_DEBUG << "Start refused due to stopped controller";
        return;
    }
    std::weak_ptr<PlatformController> weak = weak_from_this();
    // The lock stays held across this call. An event delivered on another thread has to wait in
    // handleConnectionEvent until the state and context below are stored; otherwise a quick
    // failure could set the platform idle and then be overwritten with e_STARTING.
    const int rc = d_proxy->startConnection(
        platformId,
        [weak, calls = d_calls, position](PlatformTransport::EventType event, int reason) {
            // Declared before the strong reference, so it is destroyed after it. A synchronous
            // stop thus still counts this thread while it lets the controller go.
            const CallsInProgress::Scope scope(calls);
            if (std::shared_ptr<PlatformController> self = weak.lock()) {
                self->handleConnectionEvent(event, reason, position);
            }
        },
        d_connectTimeout);
    if (rc != 0) {
        // The lock is released first because handlePlatformFailure takes it again. A connection
        // that could not be started delivers no event to count, so the failure is reported from
        // here.
        guard.unlock();
        foundation::LogMessage message;
        message << "Failed to start platform" << foundation::LogAttribute("PlatformId", platformId)
                << foundation::LogAttribute("ResultCode", rc);
        QV_LOG_DEBUG << message;
        handlePlatformFailure(position, QVLINK_ERROR_IO_ERROR);
        return;
    }
    platform.d_state = e_STARTING;
    platform.d_connection = d_proxy->connectionContext(platformId);
}

// Schedules startPlatform at an absolute clock time: at 100 s with an interval of 10 s it is due
// at 110 s. With a zero interval no timer is used, and the call may run the whole start, including
// an immediate failure, before it returns.
void PlatformController::startPlatformDelayed(int position,
                                              const foundation::TimeInterval& interval)
{
    if (isZero(interval)) {
        startPlatform(position, false);
        return;
    }
    QV_LOG_SET_HOLDER(d_logHolder);
    std::ostringstream text;
    text << "Delay start platform with interval " << interval;
    {
        foundation::QLockGuard guard(&d_lock);
        QV_LOG_DEBUG << WithPlatformId{text.str(), entry(position).d_platformId};
        if (d_stopped) {
            return;
        }
        foundation::TimeInterval when = d_scheduler->clock()->now();
        when.addInterval(interval.seconds(), interval.nanoseconds());
        std::weak_ptr<PlatformController> weak = weak_from_this();
        ApiTimerEventScheduler::Handle handle = -1;
        // Scheduled with the lock held, so a timer that fires at once waits in startPlatform until
        // the handle is stored below. Otherwise it could clear the handle first, and the late
        // store would make the platform look scheduled and block later starts.
        const int rc = d_scheduler->scheduleEvent(
            when,
            [weak, calls = d_calls, position] {
                const CallsInProgress::Scope scope(calls);
                if (std::shared_ptr<PlatformController> self = weak.lock()) {
                    self->startPlatform(position, true);
                }
            },
            &handle);
        // If scheduling fails, the handle stays -1: no start counts as pending, and a later direct
        // start is accepted.
        entry(position).d_timerHandle = rc == 0 ? static_cast<int>(handle) : -1;
    }
}

void PlatformController::handleConnectionEvent(int event, int reason, int position)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    ConnectionContext context = ConnectionContext::invalidContext();
    {
        foundation::QLockGuard guard(&d_lock);
        PlatformEntry& platform = entry(position);
        if (platform.d_connection) {
            // Copied under the lock because the failure and termination paths reset the entry's
            // context, while handleConnected and the log text need the value that belonged to this
            // event.
            context = *platform.d_connection;
        }
        std::ostringstream text;
        text << "Connection: " << context << " received event: ";
        if (const char* name = eventName(event)) {
            text << name;
        }
        else {
            text << "?" << event << "?";
        }
        text << " with reason: " << reason << " current connection state: " << platform.d_state;
        QV_LOG_INFO << WithPlatformId{text.str(), platform.d_platformId};
    }
    switch (event) {
      case PlatformTransport::FAILED: handlePlatformFailure(position, reason); break;
      case PlatformTransport::TERMINATED: handleTerminated(position); break;
      case PlatformTransport::CONNECTED: handleConnected(position, context); break;
      default: break;
    }
}

// Undoes what handleConnected set up, reports the loss, chooses another primary and then decides
// between a restart, a counted failure and the end of the controller. The entry is cleared before
// the status callback runs, so the callback sees a controller that no longer lists the connection.
void PlatformController::handleTerminated(int position)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    ConnectionContext context = ConnectionContext::invalidContext();
    std::optional<std::string> routedId;
    bool wasConnected;
    {
        foundation::QLockGuard guard(&d_lock);
        PlatformEntry& platform = entry(position);
        if (d_primary == position) {
            d_primary = -1;
        }
        removeFromConnected(position);
        // A connection dropped in handleConnected as a duplicate or mismatch did not reach
        // e_CONNECTED. It is then neither subtracted from the count nor reported as
        // CONNECTION_DOWN.
        wasConnected = platform.d_state == e_CONNECTED;
        if (wasConnected) {
            --d_numConnected;
        }
        if (platform.d_connection) {
            context = *platform.d_connection;
        }
        platform.d_state = e_IDLE;
        platform.d_connection.reset();
        // An inactive platform has no routing entry left to remove: deactivatePlatform removed it,
        // or handleConnected dropped the connection before adding it.
        if (platform.d_active) {
            routedId = platform.d_pointOfPresenceId;
        }
        // A configured platform learns its id from the server on each connection, so it forgets it
        // here and may come back under another one. Platforms added by setPlatformAddress with
        // higher ids keep theirs, and handleConnected compares the next connection with it.
        if (platform.d_platformId < d_numConfiguredPlatforms) {
            platform.d_pointOfPresenceId.reset();
        }
    }
    if (routedId) {
        removeRoutingConnection(*routedId, context);
    }
    if (wasConnected) {
        notifyConnection(CONNECTION_DOWN, context);
    }

    std::optional<ConnectionContext> newPrimary;
    {
        foundation::QLockGuard guard(&d_lock);
        // The front of the list is the connection that has been up longest, because
        // handleConnected appends and removal keeps the order. If nothing is connected, the
        // primary stays -1 until the next connection takes the place.
        if (!d_stopped && d_primary == -1 && !d_connected.empty()) {
            d_primary = d_connected.front();
            newPrimary = entry(d_primary).d_connection;
        }
    }
    if (newPrimary) {
        QV_LOG_DEBUG << "Connection: " << *newPrimary << " is primary";
        d_proxy->setDefaultConnection(*newPrimary);
    }

    // A connection lost before the session started counts as a failed start attempt, with the
    // limits and the delay of handlePlatformFailure. After the start, the platform is restarted at
    // once instead.
    if (!isStarted()) {
        handlePlatformFailure(position, QVLINK_ERROR_SERVICE_NOT_FOUND);
        return;
    }
    foundation::QLockGuard guard(&d_lock);
    if (!d_stopped && d_autoRestartOnDisconnection) {
        guard.unlock();
        startPlatform(position, false);
        // A stop that came between the check above and the start refused
        // the restart: the platform stays idle and no connection of it will
        // report again, so the stopped controller ends here.
        guard.lock();
        if (d_stopped && allIdle()) {
            guard.unlock();
            terminate(-1);
        }
        return;
    }
    // Reached when the controller is stopped or does not restart platforms. Without restarts the
    // loss is counted, and a count of 1 is enough for allPlatformsExhausted; with two active
    // platforms the controller therefore ends after the second one is lost. A loss caused by a
    // stop with restarts enabled is not counted.
    if (!(d_stopped && d_autoRestartOnDisconnection)) {
        ++entry(position).d_consecutiveFailures;
    }
    if ((d_stopped && allIdle()) || allPlatformsExhausted()) {
        d_stopped = true;
        guard.unlock();
        terminate(-1);
    }
}

// For a cluster connection, checks the point-of-presence id before the platform counts as
// connected. Each early return leaves the state at e_STARTING and asks the proxy to stop the
// connection; the later TERMINATED event then sets the entry idle.
void PlatformController::handleConnected(int position, const ConnectionContext& context)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    const int platformId = lockedEntry(position).d_platformId;
    const int kind = d_proxy->connectionKind(context);
    if (kind == PlatformConnection::k_KIND_CLUSTER) {
        std::string id;
        d_proxy->pointOfPresenceId(&id, context);
        foundation::QLockGuard guard(&d_lock);
        PlatformEntry& platform = entry(position);
        // The platform may have been deactivated while it was connecting.
        if (!platform.d_active) {
            guard.unlock();
            d_proxy->stopConnection(platformId, true);
            return;
        }
        for (const PlatformEntry& other : d_platforms) {
            // The other platform need not be connected: an id assigned by setPlatformAddress is
            // enough to claim the point of presence. Without this check two connections would be
            // routed under one id.
            if (&other != &platform && other.d_active && other.d_pointOfPresenceId &&
                *other.d_pointOfPresenceId == id) {
                QV_LOG_INFO << "Dropping connection to platform " << platformId
                            << " with same point of presence id (" << id << ") as platform "
                            << other.d_platformId;
                if (!isStarted()) {
                    // Called with the lock held, so whatever the merge triggers must not take the
                    // lock; onSessionStarted keeps to this by only dispatching a job.
                    d_strategy->mergePlatforms(platformId, other.d_platformId);
                }
                // Cleared before the stop, so that when the connection ends startPlatform refuses
                // to restart the platform and allPlatformsExhausted leaves it out.
                platform.d_active = false;
                guard.unlock();
                d_proxy->stopConnection(platformId, true);
                return;
            }
        }
        // An empty id is learned from this connection; a stored one must match what the server
        // reports. With east stored, a server reporting west is dropped and the platform becomes
        // inactive.
        if (!platform.d_pointOfPresenceId || *platform.d_pointOfPresenceId == id) {
            platform.d_pointOfPresenceId = id;
            addRoutingConnection(id, context);
        }
        else {
            QV_LOG_WARN << "Point of presence id (" << id << ") does not match"
                        << " the id (" << *platform.d_pointOfPresenceId
                        << ") specified by the cluster service for endpoint ["
                        << d_proxy->endpointDescription(context) << "].Terminating the connection.";
            platform.d_active = false;
            guard.unlock();
            d_proxy->stopConnection(platformId, true);
            return;
        }
    }
    if (!isStarted()) {
        QV_LOG_DEBUG << "First successful connection: " << context;
    }
    {
        foundation::QLockGuard guard(&d_lock);
        entry(position).d_state = e_CONNECTED;
        // Appending keeps the list in order of connection, which decides the next primary and the
        // context given to the setup callback.
        d_connected.push_back(position);
    }
    ++d_numConnected;
    notifyConnection(CONNECTION_UP, context);

    bool primary = false;
    {
        foundation::QLockGuard guard(&d_lock);
        if (d_primary == -1) {
            d_primary = position;
            primary = true;
        }
    }
    if (primary) {
        QV_LOG_DEBUG << "Connection: " << context << " is primary";
        d_proxy->setDefaultConnection(context);
    }

    if (!isStarted()) {
        if (kind == PlatformConnection::k_KIND_CLUSTER) {
            d_strategy->subscriptionManagementConnected(platformId);
            std::string value;
            // When the property cannot be read, the platform counts as an isolated success right
            // away. Otherwise its result is left to a later call of isolatedSuccess or
            // clusterSuccess.
            if (d_proxy->connectionProperty(&value, PlatformProxy::CLUSTER_INFO_SUPPORTED,
                                            context) != 0) {
                d_strategy->isolatedSuccess(platformId);
            }
        }
        else {
            d_strategy->legacySuccess(platformId);
        }
    }

    // One success gives the other platforms a fresh set of attempts, including those that had used
    // theirs up. The platform that has just connected is in the list too, but startPlatform
    // refuses it because it is not idle.
    if (d_autoRestartOnDisconnection) {
        std::size_t count;
        {
            foundation::QLockGuard guard(&d_lock);
            resetFailureCounts();
            count = d_platforms.size();
        }
        for (std::size_t i = 0; i < count; ++i) {
            startPlatform(static_cast<int>(i), false);
        }
    }
}

// Handles a failed connect, a start the proxy refused and a connection lost before the session
// started. It sets the platform idle, tells the strategy, and then either schedules another
// attempt or gives the platform up, ending the controller if no active platform has attempts left.
void PlatformController::handlePlatformFailure(int position, int code)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    PlatformEntry& platform = lockedEntry(position);
    const int platformId = platform.d_platformId;
    {
        foundation::QLockGuard guard(&d_lock);
        platform.d_state = e_IDLE;
        platform.d_connection.reset();
        // After a stop, a failure is neither counted nor retried. The last platform to become idle
        // ends the controller.
        if (d_stopped) {
            if (allIdle()) {
                guard.unlock();
                terminate(code);
            }
            return;
        }
    }
    if (!isStarted()) {
        d_strategy->fail(platformId);
    }
    const bool unlimited = d_numStartAttempts == INT_MAX;
    // While the started session still has a connection, failing platforms are retried without a
    // limit and without counting. If platform 0 is up and platform 1 keeps failing, platform 1
    // stays at its old count and is tried again after each interval.
    const bool keptUp = isStarted() && d_numConnected.load() != 0;
    if (!(d_autoRestartOnDisconnection && (keptUp || unlimited))) {
        ++platform.d_consecutiveFailures;
    }
    const int failures = platform.d_consecutiveFailures.load();
    // With a limit of 3 and no connection up, failures 1 and 2 schedule another attempt; the third
    // gives 3 < 3, which is false, so the platform is given up.
    if (d_autoRestartOnDisconnection &&
        (keptUp || unlimited || failures < d_numStartAttempts)) {
        startPlatformDelayed(position, d_reconnectionInterval);
        // The failed attempt's own context was cleared above, so the notification carries the
        // platform id with a fresh number from the process-wide counter, which sets it apart from
        // earlier contexts.
        notifyConnection(CONNECTION_FAILED,
                         ConnectionContext(platformId, PlatformConnection::nextContextNumber()));
        return;
    }
    QV_LOG_WARN << WithPlatformId{"Platform failed " + std::to_string(failures) +
                                      " consecutive connect " +
                                      "attempts, stopped trying to reconnect.",
                                  platformId};
    foundation::QLockGuard guard(&d_lock);
    if (allPlatformsExhausted()) {
        d_stopped = true;
        guard.unlock();
        terminate(code);
    }
}

// The reference is used after the lock is released, so appending to d_platforms must not move
// existing entries. Through it, callers read the platform id, which is not changed here once the
// entry exists, and the failure count without the lock; other fields still need it.
PlatformController::PlatformEntry& PlatformController::lockedEntry(int position)
{
    foundation::QLockGuard guard(&d_lock);
    return entry(position);
}

// To be called with the lock held. With restarts and a limit of 3, counts of 3 and 3 are
// exhausted, but 3 and 1 are not; without restarts one failure per platform suffices. Inactive
// platforms are skipped, so a list with no active platform counts as exhausted.
bool PlatformController::allPlatformsExhausted() const
{
    for (const PlatformEntry& platform : d_platforms) {
        const int failures = platform.d_consecutiveFailures.load();
        if (platform.d_active &&
            (failures == 0 || (d_autoRestartOnDisconnection && failures < d_numStartAttempts))) {
            return false;
        }
    }
    return true;
}

// To be called with the lock held. A platform waiting for a delayed start is idle too, which is
// why stop cancels the timers before it relies on this result.
bool PlatformController::allIdle() const
{
    for (const PlatformEntry& platform : d_platforms) {
        if (platform.d_state != e_IDLE) {
            return false;
        }
    }
    return true;
}

// To be called with the lock held. Without restarts the counts are kept, because a non-zero count
// is what marks a platform as finished.
void PlatformController::resetFailureCounts()
{
    if (!d_autoRestartOnDisconnection) {
        return;
    }
    for (PlatformEntry& platform : d_platforms) {
        platform.d_consecutiveFailures = 0;
    }
}

// To be called with the lock held. The whole context is compared, so after a reconnect the context
// of the platform's earlier connection no longer matches.
bool PlatformController::isConnectedContext(const ConnectionContext& context) const
{
    for (int position : d_connected) {
        const PlatformEntry& platform = d_platforms[static_cast<std::size_t>(position)];
        if (platform.d_connection && *platform.d_connection == context) {
            return true;
        }
    }
    return false;
}

// To be called with the lock held. The order of the remaining positions is kept, since the front
// becomes the next primary. A position that is not listed, such as that of a platform that did not
// get connected, changes nothing.
void PlatformController::removeFromConnected(int position)
{
    for (auto it = d_connected.begin(); it != d_connected.end(); ++it) {
        if (*it == position) {
            d_connected.erase(it);
            return;
        }
    }
}

// Must be called without the lock, which it takes itself and releases before the status callback
// runs. The code reaches the setup callback only if the session has not started; after the start,
// the status callback alone is told.
void PlatformController::terminate(int code)
{
    ConnectionStatusCallback callback;
    {
        foundation::QLockGuard guard(&d_lock);
        // Several paths may find the stopped controller idle; it ends once.
        if (d_terminated) {
            return;
        }
        d_terminated = true;
        callback = std::move(d_statusCallback);
        d_statusCallback = nullptr;
    }
    if (callback) {
        callback(CONTROLLER_TERMINATED, ConnectionContext::defaultContext());
    }
    if (!isStarted()) {
        dispatchSetupCallback(code, ConnectionContext::defaultContext());
    }
}

void PlatformController::onSessionStarted()
{
    // This may run with the lock held (the strategy's merge), so the
    // connected list is read by the dispatched job.
    if (!isStarted()) {
        dispatchSetupCallback(0, std::nullopt);
    }
}

// Without a context, the job picks the first connected platform when it runs. A non-zero code must
// come with a context, because runSetupCallback dereferences it without choosing one.
void PlatformController::dispatchSetupCallback(int code, std::optional<ConnectionContext> context)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    std::weak_ptr<PlatformController> weak = weak_from_this();
    // The job counts as queued until it runs: a synchronous stop waits for
    // it, so the setup callback is not left to run after the stop returned.
    const int rc = d_dispatcher->dispatch(
        [weak, ticket = CallsInProgress::Ticket(d_calls), code, context] {
            const CallsInProgress::Scope scope(ticket);
            if (std::shared_ptr<PlatformController> self = weak.lock()) {
                self->runSetupCallback(code, context);
            }
        });
    if (rc != 0) {
        QV_LOG_ERROR << "EventDispatcher has failed to dispatch a job.";
    }
}

// Runs on the dispatcher. A success is dropped if the session has already started or the
// connection has gone since the job was queued, so a repeated success does not start the session
// twice. A failure code skips these checks and is handed on.
void PlatformController::runSetupCallback(int code, std::optional<ConnectionContext> context)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    foundation::QLockGuard guard(&d_lock);
    if (code == 0) {
        if (!context) {
            if (d_connected.empty()) {
                return;
            }
            context = entry(d_connected.front()).d_connection;
        }
        if (isStarted() || !context || !isConnectedContext(*context)) {
            return;
        }
    }
    // A success counts as the start before the callback runs: the callback
    // starts the session and lets its caller go on at once, so a connection
    // lost from then on is lost after the start (restarted at once), not a
    // failed start attempt. A callback that refuses takes the start back.
    if (code == 0) {
        d_started.store(1);
    }
    int result = 0;
    if (d_setupCallback) {
        // A copy is called with the lock released, so the callback can call back into the
        // controller. The member stays set until the result is known.
        SetupCallback callback = d_setupCallback;
        guard.unlock();
        try {
            result = callback(code, *context);
        }
        catch (...) {
            QV_LOG_INFO << "Exception thrown in SetupCallback";
            // An exception counts as a refusal: after a success code, the start is taken back
            // below.
            result = -1;
        }
        guard.lock();
    }
    // A callback that refuses a success is kept, so that a later success or the end of the
    // controller can still be reported to it.
    if (code != 0 || result == 0) {
        d_setupCallback = nullptr;
    }
    if (code != 0) {
        return;
    }
    if (result != 0) {
        d_started.store(0);
    }
    if (!d_stopped && isConnectedContext(*context)) {
        resetFailureCounts();
    }
}

void PlatformController::setConnectionStatusCallback(const ConnectionStatusCallback& callback)
{
    foundation::QLockGuard guard(&d_lock);
    d_statusCallback = callback;
}

// Called without the lock, which is held only to copy the callback and the stopped flag. The
// connectivity messages are skipped for failed attempts, which change no connection count, and
// during a stop, when losing connections is expected.
void PlatformController::notifyConnection(ConnectionStatus status,
                                          const ConnectionContext& context)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    ConnectionStatusCallback callback;
    bool stopped;
    {
        foundation::QLockGuard guard(&d_lock);
        callback = d_statusCallback;
        stopped = d_stopped;
    }
    if (callback) {
        callback(status, context);
    }
    if (status == CONNECTION_FAILED || stopped) {
        return;
    }
    int numPlatforms = 0;
    // Restored means that the count is 1 after a connection came up in a started session. The
    // session's first connection comes before the start and so gets the debug line instead.
    const int numConnected = d_proxy->numConnected(&numPlatforms);
    if (status == CONNECTION_UP && isStarted() && numConnected == 1) {
        QV_LOG_WARN << "Connectivity restored.";
    }
    else if (status == CONNECTION_DOWN && isStarted() && numConnected == 0) {
        QV_LOG_WARN << "Connectivity lost, no connected endpoints.";
    }
    else {
        QV_LOG_DEBUG << numConnected << " out of " << numPlatforms << " connections are connected.";
    }
}

void PlatformController::addRoutingConnection(const std::string& id,
                                              const ConnectionContext& context)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    QV_LOG_DEBUG << "Adding connection: " << context << ", router id: " << id
                 << " for subscription routing";
    d_pointOfPresenceIdList->add(PointOfPresenceId(id));
    d_pointOfPresenceIdMap->add(PointOfPresenceId(id), context);
}

// Called both with the lock held, by deactivatePlatform, and without it, by handleTerminated, so
// it must not take the lock itself.
void PlatformController::removeRoutingConnection(const std::string& id,
                                                 const ConnectionContext& context)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    QV_LOG_DEBUG << "Removing " << context << " from subscription routing";
    d_pointOfPresenceIdList->remove(PointOfPresenceId(id));
    d_pointOfPresenceIdMap->remove(PointOfPresenceId(id), context);
}

// Looks the endpoint up by its point-of-presence id. A known platform is made active again and
// gets the new address; an unknown one is added to the proxy and to the end of the list. Either is
// started if it was idle, while a platform already connecting or connected keeps its connection.
void PlatformController::setPlatformAddress(int master, const ClusterEndpoint& endpoint)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    int position = -1;
    bool wasIdle = false;
    int platformId = -1;
    {
        foundation::QLockGuard guard(&d_lock);
        for (std::size_t i = 0; i < d_platforms.size(); ++i) {
            const PlatformEntry& platform = d_platforms[i];
            if (platform.d_pointOfPresenceId &&
                *platform.d_pointOfPresenceId == endpoint.d_pointOfPresenceId) {
                position = static_cast<int>(i);
                break;
            }
        }
        if (position >= 0) {
            PlatformEntry& platform = entry(position);
            wasIdle = platform.d_state == e_IDLE;
            // Puts back the routing entry that deactivatePlatform removed while the connection
            // stayed up. It has to be tested before the platform is marked active below.
            if (platform.d_state == e_CONNECTED && !platform.d_active && platform.d_connection) {
                addRoutingConnection(*platform.d_pointOfPresenceId, *platform.d_connection);
            }
            platform.d_active = true;
            const int rc = d_proxy->setPlatformAddress(
                platform.d_platformId, endpoint.d_host,
                static_cast<std::uint16_t>(endpoint.d_port));
            if (rc != 0) {
                QV_LOG_WARN << "Failed to set address of platform " << platform.d_platformId
                            << " to " << endpoint.d_host << ":" << endpoint.d_port;
            }
        }
        else {
            PlatformAddress address;
            address.d_host = endpoint.d_host;
            address.d_port = endpoint.d_port;
            address.d_keepAlive = d_keepAlive;
            const int id = d_proxy->addPlatform(address);
            d_platforms.emplace_back(id);
            position = static_cast<int>(d_platforms.size() - 1);
            // Set in advance so that handleConnected can compare the server's id with it and drop
            // a connection that reached a different instance.
            entry(position).d_pointOfPresenceId = endpoint.d_pointOfPresenceId;
            wasIdle = true;
        }
        platformId = entry(position).d_platformId;
    }
    // Done before the platform is started, because a start that fails at once reports to the
    // strategy, which should know the association by then. A negative master means there is none.
    if (master >= 0 && !isStarted()) {
        d_strategy->addAssociated(master, platformId);
    }
    if (wasIdle) {
        startPlatform(position, false);
    }
}

// Takes the platform out of subscription routing without closing its connection. From then on it
// is not restarted, and when the connection ends handleTerminated does not remove the routing
// entry again. An unknown id changes nothing.
void PlatformController::deactivatePlatform(const std::string& id)
{
    foundation::QLockGuard guard(&d_lock);
    for (PlatformEntry& platform : d_platforms) {
        if (platform.d_pointOfPresenceId && *platform.d_pointOfPresenceId == id) {
            platform.d_active = false;
            if (platform.d_state == e_CONNECTED && platform.d_connection) {
                removeRoutingConnection(id, *platform.d_connection);
            }
        }
    }
}

// The stopped flag and the timers are handled on the first call only, but each call stops the
// proxy and, when synchronous, waits for callbacks on other threads. Platforms that are still up
// normally end the controller later, when the last of them reports its end.
int PlatformController::stop(bool asynchronous)
{
    bool terminateNow = false;
    {
        foundation::QLockGuard guard(&d_lock);
        if (!d_stopped) {
            d_stopped = true;
            bool cancelled = false;
            for (PlatformEntry& platform : d_platforms) {
                if (platform.d_timerHandle != -1) {
                    // A delayed start that is already running finds the
                    // controller stopped and does nothing, so it counts as
                    // cancelled too.
                    d_scheduler->cancelEvent(platform.d_timerHandle, false);
                    platform.d_timerHandle = -1;
                    cancelled = true;
                }
            }
            // If a delayed start was the only thing pending, no connection event will follow to
            // end the controller, so it is ended from here.
            terminateNow = cancelled && allIdle();
        }
    }
    if (terminateNow) {
        terminate(k_START_CANCELLED);
    }
    // Called without the lock, since connection events caused by the proxy's stop need it to be
    // handled.
    const int rc = d_proxy->stop(asynchronous);
    if (!asynchronous) {
        // A connection event, a delayed start or the setup callback may
        // still run on another thread and hold the controller; wait until
        // they have let it go, without the lock.
        const int others = d_calls->numOthers();
        if (others > 0) {
            QV_LOG_SET_HOLDER(d_logHolder);
            QV_LOG_DEBUG << "Stop waits for " << others << " callback(s) in progress";
            d_calls->waitForOthers();
        }
        // Once the proxy has stopped synchronously no connection reports
        // again. A start still in progress then (a restart begun just
        // before the stop, whose connect the proxy's stop discarded) would
        // keep the controller from ending: it counts as cancelled. A
        // controller being destroyed reports nothing any more.
        bool cancelled = false;
        if (!weak_from_this().expired()) {
            foundation::QLockGuard guard(&d_lock);
            for (PlatformEntry& platform : d_platforms) {
                if (platform.d_state == e_STARTING) {
                    platform.d_state = e_IDLE;
                    platform.d_connection.reset();
                    cancelled = true;
                }
            }
            cancelled = cancelled && allIdle() && !d_terminated;
        }
        if (cancelled) {
            terminate(k_START_CANCELLED);
        }
    }
    return rc;
}

std::shared_ptr<PointOfPresenceIdList> PlatformController::pointOfPresenceIdList()
{
    return d_pointOfPresenceIdList;
}

std::shared_ptr<PointOfPresenceIdMap> PlatformController::pointOfPresenceIdMap()
{
    return d_pointOfPresenceIdMap;
}

// Entry point for a result found outside this class; the strategy is told by platform id. After
// the start the result no longer matters and is ignored.
void PlatformController::isolatedSuccess(const ConnectionContext& context)
{
    if (!isStarted()) {
        d_strategy->isolatedSuccess(context.platformId());
    }
}

void PlatformController::clusterSuccess(const ConnectionContext& context)
{
    if (!isStarted()) {
        d_strategy->clusterSuccess(context.platformId());
    }
}

}  // namespace qvlink
