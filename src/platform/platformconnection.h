#ifndef SRC_PLATFORM_PLATFORMCONNECTION_H
#define SRC_PLATFORM_PLATFORMCONNECTION_H

// The session's logical connection to one platform.
//
// A platform connection owns the platform's transport and turns its events
// into its own (CONNECTED, FAILED, TERMINATED, passed through with the
// transport's code). Every start takes a new `ConnectionContext` numbered by
// the process-wide connection counter, so contexts of earlier runs become
// stale.
//
// Requests: `sendRequest` gives each request a context id (its handle in the
// request registry: low 23 bits the slot, bit 0x800000 set, a generation in
// the top byte), writes it into the prolog as the one context-id word, a
// big-endian number like every header word (the platform echoes it
// unchanged), and sends it through the outstanding-request limit. Responses (the response message types) and
// ERRORCOMM messages are matched back to their request by that id; a partial
// response keeps the request registered. Every other received message goes
// to the message callback. When the transport terminates, every registered
// request gets IO_ERROR, in slot order, before the TERMINATED event. A
// request that stays unanswered is logged once by its log timer (the
// prolog's time-out option 2 plus 10 seconds, else 610 seconds).
//
// Ownership: the connection must be held by a shared pointer; every callback
// it hands out (to the transport, the dispatcher queue, the timer
// scheduler) holds only a weak reference and does nothing once the
// connection is gone. While such a callback runs it holds the connection
// strongly; a synchronous `stop` returns only once the callbacks running on
// other threads have let it go, so that an owner that drops the connection
// after the stop releases it (with its transport and timer scheduler) on
// its own thread, never on a transport, dispatcher or timer thread.
//
// Threads and locks: the mutex guards the state, the current context, the
// connection kind, the point-of-presence id and each registry change with
// its log-timer cancel. Request, event and message callbacks are never
// called with it held. A synchronous `stop` waits for the transport's
// TERMINATED event and must not be called on the thread that delivers it.
//
// Logging: the category "qvlink.session.platformconnection.{<session>}.<<host>:<port>>".

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "foundation/buffers/blob.h"
#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/condition.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/objectcatalog.h"
#include "foundation/time/timeinterval.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/callsinprogress.h"
#include "src/common/connectioncontext.h"
#include "src/common/detailedresult.h"
#include "src/common/requestguid.h"
#include "src/events/apitimereventscheduler.h"
#include "src/events/eventdispatcherint.h"
#include "src/platform/connectionrequestlimit.h"
#include "src/platform/platformtransport.h"

namespace qvlink::api {
namespace protocol {
class ResultCode;
}
}  // namespace qvlink::api

namespace qvlink {

// The outcome passed to a request's callback.
struct RequestResult {
    enum Type {
        FINAL_RESPONSE = 0,
        PARTIAL_RESPONSE = 1,
        TIMEOUT = 2,
        IO_ERROR = 3,
        ERROR_COMM = 4,
        AUTH_FAILURE = 5,
        SEND_FAILURE = 6
    };

    // The name, or an empty text for any other value.
    static const char* toString(int type);
};

// Writes the name (nothing for other values).
std::ostream& operator<<(std::ostream& stream, RequestResult::Type type);

// The result of sending a request, here and at the platform proxy.
struct SendStatus {
    enum Value {
        SUCCESS = 0,
        INTERNAL_ERROR = 6,          // QVLINK_ERROR_INTERNAL_ERROR
        ILLEGAL_ARG = 0x20002,       // QVLINK_ERROR_ILLEGAL_ARG
        REQUEST_TOO_LARGE = 0x20015, // QVLINK_ERROR_MSG_TOO_LARGE
        IO_ERROR = 0x3000e           // QVLINK_ERROR_IO_ERROR
    };

    // The enumerator's name, or "?" <value> "?".
    static std::string toString(int status);
};

// The failure reason of a result record received from the platform: its
// result, its text (empty when absent), its source ("local" when absent),
// its category ("UNCLASSIFIED" when absent) and its subcategory (empty when
// absent).
DetailedResult makeErrorInfo(const api::protocol::ResultCode& record);

class PlatformConnection : public std::enable_shared_from_this<PlatformConnection> {
  public:
    enum class State : int {
        IDLE = 0,        // created, never started
        STARTING = 1,    // start accepted, the transport connecting
        STARTED = 2,     // connected: requests may be sent
        STOPPING = 3,    // stop requested; waiting for the transport to end
        STOPPED = 4,
        TERMINATED = 5,  // the transport ended without a stop
        FAILED = 6       // the start failed or the transport reported FAILED
    };

    // The connection's events carry the transport's values and codes.
    using EventType = PlatformTransport::EventType;

    // Connection kinds: none before the first CONNECTED; 1 the server named
    // no point of presence; 2 it did ("CLUSTER_INSTANCE_ID").
    enum Kind { k_KIND_NONE = 0, k_KIND_LEGACY = 1, k_KIND_CLUSTER = 2 };

    // Called with every received message that the connection does not
    // handle itself, and the context bound at start.
    using MessageCallback = std::function<void(const api::MessageProlog& prolog,
                                               const foundation::Blob& payload,
                                               const ConnectionContext& context)>;

    // Called with each event and the transport's code.
    using EventCallback = std::function<void(EventType event, int reason)>;

    // Called with a request's outcome: the result, the prolog and payload
    // received (empty ones for IO_ERROR), the context id, the context and
    // the request's id (never null here; other producers may pass null).
    using RequestCallback = std::function<void(
        RequestResult::Type result, const api::MessageProlog& prolog,
        const foundation::Blob& payload, unsigned int contextId, const ConnectionContext& context,
        const RequestGuid* requestId)>;

    // What the platform proxy reads of a connection in one step.
    struct Snapshot {
        bool d_started = false;  // a context exists (the connection was started once)
        ConnectionContext d_context = ConnectionContext::invalidContext();
        int d_connectionKind = k_KIND_NONE;
        std::string d_pointOfPresenceId;
    };

    // The message types matched to requests.
    static constexpr int k_DISCONNECT = 953;
    static constexpr int k_ERRORCOMM = 956;

    // The log-timer delay without a time-out option, and the seconds added
    // to the option's value.
    static constexpr int k_DEFAULT_LOG_DELAY_SECONDS = 610;
    static constexpr int k_LOG_DELAY_MARGIN_SECONDS = 10;

    // The next value of the process-wide connection counter (the first is
    // 1). Platform connections number their contexts with it, and so does
    // the platform controller.
    static int nextContextNumber();

    // `transport` is shared with the transport manager; `dispatcher` (not
    // owned) must outlive the connection; `limit`, when given, replaces the
    // outstanding-request limit built over the transport with `maxPendingRequests`
    // (its request-sent listener is replaced by the connection's).
    PlatformConnection(int platformId, const std::shared_ptr<PlatformTransport>& transport,
                       EventDispatcherInt* dispatcher, int maxPendingRequests,
                       const MessageCallback& messageCallback, int sessionInstance,
                       const std::shared_ptr<ApiTimerEventScheduler>& timerScheduler,
                       std::unique_ptr<ConnectionRequestLimit> limit = nullptr,
                       foundation::Allocator* allocator = nullptr);

    // Warns when the state is neither IDLE nor STOPPED.
    ~PlatformConnection();

    PlatformConnection(const PlatformConnection&) = delete;
    PlatformConnection& operator=(const PlatformConnection&) = delete;

    // Starts the transport with a new context: 0, 0x10009 while STARTING,
    // STARTED or STOPPING, 0x20004 without a dispatcher queue, or the
    // transport's code. The outcome arrives through `eventCallback`.
    int start(const EventCallback& eventCallback, const foundation::TimeInterval& connectTimeout);

    // Stops the connection; unless `asynchronous`, returns once it is
    // STOPPED or FAILED and no callback of the connection runs on another
    // thread.
    void stop(bool asynchronous);

    // Registers and sends a request (the prolog gains the GUID option when
    // it has no valid one, and the context id), storing the id through
    // `contextIdOut` when given, before the request is sent (a failed send
    // restores the value): a `SendStatus`.
    int sendRequest(api::MessageProlog* prolog, const foundation::Blob& payload,
                    const RequestCallback& callback, unsigned int* contextIdOut);

    // Forgets a request and cancels it with the server: 0, 0x20002 for an
    // unknown id, 0x3000e when the CANCEL message could not be sent. The
    // request callback is not called.
    int cancelRequest(unsigned int contextId);

    // The state is STARTED.
    bool isConnected() const;

    // The state is STARTED and `context` is the current context, read
    // together: a context of an earlier start is not connected, whatever
    // the connection's state.
    bool isConnected(const ConnectionContext& context) const;

    State state() const;

    int platformId() const { return d_platformId; }

    // The current context; the invalid context (-2, 0) before the first
    // start.
    ConnectionContext currentContext() const;

    // The current context, connection kind and point-of-presence id, read
    // together.
    Snapshot snapshot() const;

    const std::string& endpointDescription() const { return d_endpointDescription; }
    int connectionKind() const;
    std::string pointOfPresenceId() const;
    const std::shared_ptr<PlatformTransport>& transport() const { return d_transport; }

    // "qvlink.platformconnection" and the platform id.
    const std::string& ownName() const { return d_ownName; }

    // The requests registered now.
    int numRegisteredRequests() const;

    const std::string& categoryName() const { return d_categoryName; }

    // "IDLE" ... "FAILED", or "<Invalid State: " <value> ">".
    static std::string stateName(int state);

    // "CONNECTED", "FAILED", "TERMINATED", or "?" <value> "?".
    static std::string eventTypeName(int event);

  private:
    struct RequestContext {
        RequestContext(const RequestCallback& callback, const unsigned char* guid)
        : d_callback(callback)
        , d_requestId(guid)
        {
        }

        RequestCallback d_callback;
        std::atomic<int> d_outstanding{1};
        RequestGuid d_requestId;
        int d_logTimerHandle = -1;     // under the mutex
        unsigned int d_contextId = 0;  // set once registered
    };

    using RequestContextPtr = std::shared_ptr<RequestContext>;
    using Registry = foundation::ObjectCatalog<RequestContextPtr>;

    void handleTransportEvent(PlatformTransport::EventType event, int reason);
    void handleMessage(const api::MessageProlog& prolog, const foundation::Blob& payload,
                       const ConnectionContext& context);
    void handleResponse(const api::MessageProlog& prolog, const foundation::Blob& payload,
                        const ConnectionContext& context);
    void handleErrorComm(const api::MessageProlog& prolog, const foundation::Blob& payload,
                         const ConnectionContext& context);
    void logErrorComm(const api::MessageProlog& prolog, const foundation::Blob& payload,
                      const ConnectionContext& context, unsigned int contextId);
    void terminated(int reason);

    // True, with an ERROR logged, unless the prolog holds one context-id word.
    bool badContextIdCount(const api::MessageProlog& prolog, const ConnectionContext& context);

    // Gives the request's limit slot back unless it was given already.
    void releaseSlot(RequestContext* request, unsigned int contextId);

    // The limit's callbacks.
    int enqueueJob(const ConnectionRequestLimitImpl::Job& job);
    void onRequestSent(PlatformTransport::SendResult result, unsigned int contextId,
                       const api::MessageProlog& prolog);

    // With the mutex held.
    void scheduleLogTimer(RequestContext* request, unsigned int contextId,
                          const api::MessageProlog& prolog);
    void cancelLogTimer(RequestContext* request, unsigned int contextId);
    void setState(State state, bool broadcast);

    foundation::Allocator* d_allocator_p;
    int d_platformId;
    int d_maxPendingRequests;
    MessageCallback d_messageCallback;
    Registry d_registry;
    EventCallback d_eventCallback;  // under the mutex
    mutable foundation::Mutex d_mutex;
    foundation::Condition d_condition;
    bool d_hasContext = false;                                          // under the mutex
    ConnectionContext d_context = ConnectionContext::invalidContext();  // under the mutex
    State d_state = State::IDLE;                                        // under the mutex
    std::shared_ptr<PlatformTransport> d_transport;
    EventDispatcherInt* d_dispatcher_p;
    int d_queueId = 0;  // under the queue mutex
    foundation::Mutex d_queueMutex;
    std::unique_ptr<ConnectionRequestLimit> d_limit;
    std::string d_categorySuffix;
    std::string d_categoryName;
    foundation::ComponentCategoryHolder d_logHolder;
    std::string d_endpointDescription;
    int d_connectionKind = k_KIND_NONE;  // under the mutex
    std::string d_pointOfPresenceId;     // under the mutex
    std::string d_ownName;
    std::shared_ptr<ApiTimerEventScheduler> d_timerScheduler;
    // The threads running one of the connection's callbacks now; shared
    // with every callback handed out, which may outlive the connection.
    std::shared_ptr<CallsInProgress> d_calls;
};

}  // namespace qvlink

#endif
