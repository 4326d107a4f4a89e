#ifndef SRC_SERVICES_REQUESTPROVIDERIMPL_H
#define SRC_SERVICES_REQUESTPROVIDERIMPL_H

// `RequestProviderImpl`: the session's request provider (see
// `RequestProvider`).
//
// For every piece of a request group the provider chooses a connection by
// the piece's service code (the service connection view's connection of the
// code, else its default connection; a caller that names a context bypasses
// the view and the identity check), checks that the group's identity is
// authorized there, and sends the piece through the platform proxy with
// prolog version 1.2, the process's user-agent text as option 9 and the
// payload's length. Results are matched to the group by correlation id and
// to the piece by the platform's request id. The final answers of a split
// group's pieces become PARTIAL_RESPONSE until the last piece answers; a
// RESUBMIT (1225) answer is resent at once as a request (1214) carrying the
// returned payload, unseen by the callback; an I/O error of a group that
// retries on failover keeps the piece for the next `failover`; a time-out
// ends the group with TIMEOUT and the GUID of its lowest outstanding piece.
//
// Send results and failures: a send returns -1 once the provider is
// stopping (no callback). Otherwise it returns 0, and a request that cannot
// be accepted is reported later, on the timer scheduler's dispatcher:
// SEND_FAILURE for empty or unequal vectors ("Sending empty or wrong
// request"), a correlation id in use ("Failed to send request: duplicate
// CorrelationId ") and a piece that cannot be sent while the group may not
// wait; IO_ERROR when that piece failed with the platform's I/O error.
// The platform codes 0x20002 and 0x20015 end a group even when it retries
// on failover; any other failure leaves the piece waiting for a failover.
//
// Reports: no callback is ever called with the provider's mutex held. The
// reports of one group are delivered one at a time, in the order in which
// the provider handled them, and none after the group's final report or
// after it was cancelled: each group queues its reports under the mutex and
// one thread at a time drains the queue, outside the mutex (a thread that
// finds the queue being drained leaves its report to the draining thread).
//
// Lifetime: the callbacks the provider hands to the platform proxy and the
// timer scheduler reach it only while it lives; the destructor waits for
// those that are running. The destructor neither stops the provider nor
// calls any callback (the session calls `stop` first).
//
// Locks: the provider's mutex is held while it calls the service
// connection view, the identity, the platform proxy and the timer
// scheduler, never while it calls a `ResponseCallback`. A group's timer is
// cancelled without waiting under the mutex; only `stop` waits for a
// running timer callback, after releasing the mutex.
//
// Logging: the category "qvlink.session.requestproviderimpl.{<session>}";
// the identity message goes to "qvlink.session.requestproviderimpl".

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/condition.h"
#include "foundation/threads/mutex.h"
#include "foundation/time/timeinterval.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/connectioncontext.h"
#include "src/common/correlationid.h"
#include "src/common/lifetimeguard.h"
#include "src/common/requestguid.h"
#include "src/events/apitimereventscheduler.h"
#include "src/platform/platformconnection.h"
#include "src/services/requestprovider.h"

namespace qvlink {

class PlatformProxy;
class ServiceConnectionView;
class UserHandleImpl;

class RequestProviderImpl_RequestGroupHandle;

class RequestProviderImpl : public RequestProvider {
  public:
    // The states, in the order the provider moves through them, once.
    enum State { e_RUNNING = 0, e_STOPPING = 1, e_STOPPED = 2 };

    // The results of `sendGroup`.
    enum SendGroupResult {
        k_SEND_OK = 0,
        k_SEND_STOPPED = -1,           // stopping or stopped: no callback
        k_SEND_BAD_REQUEST = -2,       // empty or unequal vectors
        k_SEND_DUPLICATE_ID = -3,      // the correlation id is in use
        k_SEND_FAILED = -4,            // a piece could not be sent, may not wait
        k_SEND_FAILED_IO_ERROR = -5    // the same, with the platform's 0x3000e
    };

    // The results of `selectConnection`.
    enum SelectResult { k_SELECTED = 0, k_NO_CONNECTION = -1, k_NOT_AUTHORIZED = -2 };

    // The connection's own callback of a piece: the result, the response
    // prolog and payload, the platform request id, the connection and the
    // request's GUID (may be null).
    using PlatformResponseCallback = std::function<void(
        RequestResult::Type type, const api::MessageProlog& prolog,
        const foundation::Blob& payload, unsigned int requestId,
        const ConnectionContext& context, const RequestGuid* requestGuid)>;

    // Holds shares of the three pointers (any may be null in tests that
    // never send); `sessionNumber` names the log category.
    RequestProviderImpl(const std::shared_ptr<PlatformProxy>& platformProxy,
                        const std::shared_ptr<ApiTimerEventScheduler>& timerScheduler,
                        const std::shared_ptr<ServiceConnectionView>& serviceConnectionView,
                        int sessionNumber, foundation::Allocator* allocator = nullptr);

    // Waits for the provider's callbacks running on other threads; calls
    // no `ResponseCallback` and does not stop the provider.
    ~RequestProviderImpl() override;

    RequestProviderImpl(const RequestProviderImpl&) = delete;
    RequestProviderImpl& operator=(const RequestProviderImpl&) = delete;

    int sendRequest(const api::MessageProlog& prolog, const foundation::Blob& payload,
                    const CorrelationId& correlationId, const ResponseCallback& callback,
                    const Identity& identity, bool retryOnFailover,
                    const ConnectionContext& context) override;

    int sendRequestWithTimeout(const api::MessageProlog& prolog, const foundation::Blob& payload,
                               const CorrelationId& correlationId,
                               const ResponseCallback& callback,
                               const foundation::TimeInterval& timeout, const Identity& identity,
                               bool retryOnFailover, const ConnectionContext& context) override;

    int sendSplitRequest(const std::vector<api::MessageProlog>& prologs,
                         const std::vector<foundation::Blob>& payloads,
                         const CorrelationId& correlationId, const ResponseCallback& callback,
                         const Identity& identity, bool retryOnFailover,
                         const ConnectionContext& context) override;

    void cancelRequest(const CorrelationId& correlationId) override;

    void failover(std::uint32_t serviceCode) override;

    void cancelRequestsForIdentity(const Identity& identity) override;

    // A second call returns at once once the first has finished, or waits
    // for it ("RequestProviderImpl was already stopped").
    void stop() override;

    CancelCallback cancelFunction() override;

    bool findOutstandingRequestIdentity(Identity* identity, std::uint32_t serviceCode) override;

    // The state (for tests and diagnostics).
    State state() const;

    // The number of open request groups (for tests and diagnostics).
    int numGroups() const;

  private:
    // Under the mutex: whether the calling thread delivers a group's
    // reports, and whether another thread does.
    bool isDrainingThread() const;
    bool hasOtherDrains() const;

    using GroupPtr = std::shared_ptr<RequestProviderImpl_RequestGroupHandle>;
    using GroupList = std::list<GroupPtr, foundation::StlAllocator<GroupPtr>>;
    using GroupsByCorrelationId =
        std::unordered_map<CorrelationId, GroupPtr, std::hash<CorrelationId>,
                           std::equal_to<CorrelationId>,
                           foundation::StlAllocator<std::pair<const CorrelationId, GroupPtr>>>;
    using GroupsByServiceCode =
        std::map<std::uint32_t, GroupList, std::less<std::uint32_t>,
                 foundation::StlAllocator<std::pair<const std::uint32_t, GroupList>>>;

    int sendGroup(const std::vector<api::MessageProlog>& prologs,
                  const std::vector<foundation::Blob>& payloads,
                  const CorrelationId& correlationId, const ResponseCallback& callback,
                  const Identity& identity, bool retryOnFailover,
                  const foundation::TimeInterval& timeout, const ConnectionContext& context);

    // Turns a non-zero `sendGroup` result into the deferred report the
    // send operations promise, and returns the send operation's result.
    int finishSend(int sendResult, const ResponseCallback& callback);

    // Calls a copy of `callback` with `type`, a default prolog, an empty
    // blob and a null GUID on the timer scheduler's dispatcher.
    void failGroupLater(const ResponseCallback& callback, RequestResult::Type type);

    int transmitPiece(const api::MessageProlog& prolog, const foundation::Blob& payload,
                      const PlatformResponseCallback& callback, unsigned int* requestId,
                      const Identity& identity, const ConnectionContext& context);

    int selectConnection(std::uint32_t serviceCode, const Identity& identity,
                         ConnectionContext* context);

    PlatformResponseCallback makePlatformCallback(const CorrelationId& correlationId);

    // A piece's answer: `requestId` on `context` (ids are per connection).
    void onResponse(RequestResult::Type type, const api::MessageProlog& prolog,
                    const foundation::Blob& payload, unsigned int requestId,
                    const ConnectionContext& context, const CorrelationId& correlationId,
                    const RequestGuid* requestGuid);

    // Resends the piece `answered` (its request id and connection).
    void resubmit(const GroupPtr& group, std::pair<unsigned int, ConnectionContext> answered,
                  const api::MessageProlog& prolog, const foundation::Blob& payload);

    void onTimeout(const std::weak_ptr<RequestProviderImpl_RequestGroupHandle>& group);

    // Takes the group out of the three indexes and cancels its timer
    // without waiting; under the mutex.
    void unlinkGroup(const GroupPtr& group);

    // `unlinkGroup` and cancels every outstanding piece at the platform
    // proxy, in request id order; no report.
    void removeGroup(const GroupPtr& group);

    // Cancels the outstanding pieces of `group` at the platform proxy.
    void cancelOutstanding(const GroupPtr& group);

    // Queues a report of `group` (under the mutex); a final report closes
    // the group's queue.
    void queueReport(const GroupPtr& group, RequestResult::Type type,
                     const api::MessageProlog& prolog, const foundation::Blob& payload,
                     const RequestGuid* requestGuid, bool isFinal);

    // Drops whatever `group` has queued and closes its queue: nothing more
    // is reported (under the mutex).
    void silenceGroup(const GroupPtr& group);

    // Delivers the queued reports of `group`, one at a time, unless another
    // thread delivers them; called without the mutex.
    void drainReports(const GroupPtr& group);

    void scheduleDrain(const GroupPtr& group);

    foundation::TimeInterval now() const;

    foundation::Allocator* d_allocator_p;
    std::shared_ptr<PlatformProxy> d_platformProxy;
    GroupsByCorrelationId d_groupsByCorrelationId;
    GroupsByServiceCode d_groupsByServiceCode;
    std::shared_ptr<ApiTimerEventScheduler> d_timerScheduler;
    std::shared_ptr<ServiceConnectionView> d_serviceConnectionView;
    GroupList d_groups;
    CancelCallback d_cancelFunction;
    State d_state = e_RUNNING;
    std::thread::id d_stoppingThread;  // the thread that runs `stop`
    // One entry per drain of a group's reports in progress: the thread that
    // delivers them. `stop` returns only once the other threads' drains
    // have ended, so no report is delivered after it returned.
    std::vector<std::thread::id> d_drainingThreads;
    foundation::Condition d_stopCondition;  // also broadcast when a drain ends
    mutable foundation::Mutex d_mutex;
    foundation::ComponentCategoryHolder d_logger;
    std::shared_ptr<LifetimeGuard> d_lifetime;
};

}  // namespace qvlink

#endif
