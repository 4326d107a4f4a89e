#ifndef SRC_PLATFORM_PLATFORMCONTROLLER_H
#define SRC_PLATFORM_PLATFORMCONTROLLER_H

// Keeps one session's platform connections alive: starts every platform
// through the platform proxy, receives every connection event, restarts a
// failed platform after the reconnection interval until its consecutive
// failures reach the limit, chooses the primary (default) connection,
// keeps the point-of-presence registry of routed connections, reports
// connection status changes, and decides with the session-started strategy
// when the session counts as started; the setup callback then runs on the
// event dispatcher.
//
// Create it with `std::make_shared`: the callbacks it hands to the proxy,
// the timer scheduler and the dispatcher hold weak references to it and do
// nothing once it is gone. While such a callback runs it holds the
// controller strongly; a synchronous `stop` returns only once the callbacks
// running on other threads have let it go, so that an owner that drops the
// controller after the stop releases it (with its dispatcher and timer
// scheduler) on its own thread, never on a dispatcher, timer or connection
// thread.
//
// Locking: one first-come-first-served queue lock guards the platform list,
// the connected list, the primary, the stopped flag and the callbacks; it
// is held across the proxy's start of a connection, add-platform and
// set-address, the timer scheduler's schedule and cancel, the registry and
// the strategy's merge, and never while a callback, the strategy's other
// operations or the proxy's stop run. The lock is not recursive: the proxy
// delivers connection events on other threads. The strategy's
// session-started notification may arrive with the lock held (from a
// merge); it only queues a job on the dispatcher.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/qlock.h"
#include "foundation/time/timeinterval.h"
#include "src/common/callsinprogress.h"
#include "src/common/connectioncontext.h"
#include "src/events/apitimereventscheduler.h"
#include "src/events/eventdispatcherint.h"
#include "src/platform/platformproxy.h"
#include "src/platform/platformtransportmanager.h"
#include "src/platform/pointofpresenceid.h"
#include "src/platform/sessionstartedstrategy.h"

namespace qvlink {

// An endpoint named by the cluster service: the point of presence it
// stands for and its address. Prints as "<id>|<host>:<port>".
struct ClusterEndpoint {
    std::string d_pointOfPresenceId;
    std::string d_host;
    int d_port = 0;
};

std::ostream& operator<<(std::ostream& stream, const ClusterEndpoint& endpoint);

class IPlatformController {
  public:
    enum ConnectionStatus {
        CONNECTION_UP = 0,
        CONNECTION_DOWN = 1,
        CONNECTION_FAILED = 2,
        CONTROLLER_TERMINATED = 3
    };

    // Called with 0 and the connection on which the session counts as
    // started, or with the reason why the start failed; returns 0 to accept.
    using SetupCallback = std::function<int(int code, const ConnectionContext& context)>;

    using ConnectionStatusCallback =
        std::function<void(ConnectionStatus status, const ConnectionContext& context)>;

    // The code of a start cancelled by stop.
    static constexpr int k_START_CANCELLED = -1000000;

    virtual ~IPlatformController();

    // Starts the proxy (its error is returned) and every platform: 0.
    // `k_START_CANCELLED` once the controller was stopped: it starts no
    // platform again, so the setup callback would never be called.
    virtual int start(const SetupCallback& setupCallback) = 0;

    // The proxy's stop result. Unless `asynchronous`, returns once the
    // proxy stopped and no callback of the controller runs on another
    // thread.
    virtual int stop(bool asynchronous) = 0;

    virtual void setConnectionStatusCallback(const ConnectionStatusCallback& callback) = 0;

    // Names the address of the platform that stands for the endpoint's
    // point of presence, adding a platform for a new one; `master` (-1 for
    // none) is the platform whose addresses the endpoint came from.
    virtual void setPlatformAddress(int master, const ClusterEndpoint& endpoint) = 0;

    // The platforms of the point of presence `id` are no longer kept up.
    virtual void deactivatePlatform(const std::string& id) = 0;

    virtual std::shared_ptr<PointOfPresenceIdList> pointOfPresenceIdList() = 0;
    virtual std::shared_ptr<PointOfPresenceIdMap> pointOfPresenceIdMap() = 0;

    // Confirmations for the connection's platform, before the start only.
    virtual void isolatedSuccess(const ConnectionContext& context) = 0;
    virtual void clusterSuccess(const ConnectionContext& context) = 0;
};

class PlatformController : public IPlatformController,
                           public std::enable_shared_from_this<PlatformController> {
  public:
    // `numStartAttempts` of INT_MAX means no limit.
    PlatformController(const std::shared_ptr<PlatformProxy>& proxy,
                       const std::shared_ptr<ApiTimerEventScheduler>& scheduler,
                       const std::shared_ptr<EventDispatcherInt>& dispatcher,
                       const std::shared_ptr<PointOfPresenceIdList>& pointOfPresenceIdList,
                       const std::shared_ptr<PointOfPresenceIdMap>& pointOfPresenceIdMap,
                       int numConfiguredPlatforms, const foundation::TimeInterval& connectTimeout,
                       const foundation::TimeInterval& reconnectionInterval,
                       bool autoRestartOnDisconnection, const KeepAliveSettings& keepAlive,
                       int numStartAttempts, int sessionInstance,
                       foundation::Allocator* allocator = nullptr);

    // `stop(false)`.
    ~PlatformController() override;

    PlatformController(const PlatformController&) = delete;
    PlatformController& operator=(const PlatformController&) = delete;

    int start(const SetupCallback& setupCallback) override;
    int stop(bool asynchronous) override;
    void setConnectionStatusCallback(const ConnectionStatusCallback& callback) override;
    void setPlatformAddress(int master, const ClusterEndpoint& endpoint) override;
    void deactivatePlatform(const std::string& id) override;
    std::shared_ptr<PointOfPresenceIdList> pointOfPresenceIdList() override;
    std::shared_ptr<PointOfPresenceIdMap> pointOfPresenceIdMap() override;
    void isolatedSuccess(const ConnectionContext& context) override;
    void clusterSuccess(const ConnectionContext& context) override;

    // True once the setup callback accepted a connection, and while the
    // setup callback of a success runs (until it refuses).
    bool isStarted() const { return d_started.load() != 0; }

    // The number of configured platforms the controller was given, for
    // tests and diagnostics.
    int numConfiguredPlatforms() const { return d_numConfiguredPlatforms; }

    // The strategy, for tests and diagnostics.
    SessionStartedStrategy& strategy() { return *d_strategy; }

  private:
    enum EntryState { e_IDLE = 0, e_STARTING = 1, e_CONNECTED = 2 };

    struct PlatformEntry {
        int d_platformId;
        int d_state = e_IDLE;
        std::optional<ConnectionContext> d_connection;
        int d_timerHandle = -1;
        std::atomic<int> d_consecutiveFailures{0};
        std::optional<std::string> d_pointOfPresenceId;
        bool d_active = true;

        explicit PlatformEntry(int platformId) : d_platformId(platformId) {}
    };

    // Each takes the position of an entry in the platform list.
    void startPlatform(int position, bool fromTimer);
    void startPlatformDelayed(int position, const foundation::TimeInterval& interval);
    void handleConnectionEvent(int event, int reason, int position);
    void handleConnected(int position, const ConnectionContext& context);
    void handleTerminated(int position);
    void handlePlatformFailure(int position, int code);
    void terminate(int code);
    void onSessionStarted();
    // With no context: the first entry of the connected list, if any.
    void runSetupCallback(int code, std::optional<ConnectionContext> context);
    void dispatchSetupCallback(int code, std::optional<ConnectionContext> context);
    void notifyConnection(ConnectionStatus status, const ConnectionContext& context);
    void addRoutingConnection(const std::string& id, const ConnectionContext& context);
    void removeRoutingConnection(const std::string& id, const ConnectionContext& context);

    // With the lock held.
    bool allPlatformsExhausted() const;
    bool allIdle() const;
    void resetFailureCounts();
    bool isConnectedContext(const ConnectionContext& context) const;
    void removeFromConnected(int position);

    // With the lock held. An element's address never changes, so the
    // reference may be kept; the list itself is read under the lock only.
    PlatformEntry& entry(int position) { return d_platforms[static_cast<std::size_t>(position)]; }
    // The same, taking the lock for the look-up.
    PlatformEntry& lockedEntry(int position);

    foundation::Allocator* d_allocator_p;
    std::shared_ptr<PlatformProxy> d_proxy;
    std::shared_ptr<ApiTimerEventScheduler> d_scheduler;
    std::shared_ptr<PointOfPresenceIdList> d_pointOfPresenceIdList;
    std::shared_ptr<PointOfPresenceIdMap> d_pointOfPresenceIdMap;
    std::deque<PlatformEntry> d_platforms;  // element positions stay put
    std::vector<int> d_connected;
    int d_primary = -1;
    std::atomic<int> d_started{0};
    bool d_stopped = false;
    bool d_terminated = false;  // the controller reported its end
    std::atomic<int> d_numConnected{0};
    int d_numConfiguredPlatforms;
    foundation::TimeInterval d_connectTimeout;
    foundation::TimeInterval d_reconnectionInterval;
    int d_numStartAttempts;
    bool d_autoRestartOnDisconnection;
    KeepAliveSettings d_keepAlive;
    SetupCallback d_setupCallback;
    ConnectionStatusCallback d_statusCallback;
    mutable foundation::QLock d_lock;
    std::shared_ptr<EventDispatcherInt> d_dispatcher;
    foundation::ComponentCategoryHolder d_logHolder;
    std::unique_ptr<SessionStartedStrategy> d_strategy;
    // The threads running one of the controller's callbacks now; shared
    // with every callback handed out, which may outlive the controller.
    std::shared_ptr<CallsInProgress> d_calls;
};

}  // namespace qvlink

#endif
