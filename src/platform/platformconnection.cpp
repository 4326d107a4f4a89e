/*
 * Carries requests and their answers over one transport that can be started again after it has
 * ended. `start` gives the attempt a new context and subscribes to the transport's events and
 * messages; `sendRequest` files the request in the registry, whose handle becomes the context id,
 * and passes it to the limit, which sends it now or later. Answers find their request by that id,
 * and the path that removes the entry settles how the request ends, so it ends once. `d_mutex`
 * guards the state and the context, `d_queueMutex` the dispatcher queue. Owner and request
 * callbacks run with neither held.
 */
#include "src/platform/platformconnection.h"

#include <sstream>
#include <utility>
#include <vector>

#include "foundation/logging/logmessage.h"
#include "foundation/system/guid.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/wire/errorcommpayload.h"
#include "groups/api/wire/errorcommutil.h"
#include "groups/api/wire/guidoption.h"
#include "groups/api/wire/optiontype.h"
#include "groups/api/wire/wirenames.h"
#include "src/common/errorutil.h"
#include "src/common/logattributes.h"
#include "src/common/logtext.h"

namespace qvlink {
namespace platformconnection_detail {

// One counter shared by all connections, not one for each.
std::atomic<int> g_contextCounter{0};

// The response message types matched to requests by their context id.
bool isResponseType(int type)
{
    // A type that is not listed goes to the general message callback, and its request stays
    // registered. Type 1058 is also treated as partial by `handleResponse`, whatever its flag
    // says.
    switch (type) {
      case 962: case 1058: case 1207: case 1209: case 1211: case 1215: case 1217: case 1219:
      case 1221: case 1225: case 1228: case 1248: case 1259: case 1261: case 1263: case 1275:
      case 1277: case 1279: case 1283: case 1285: case 1287: case 1289: case 1291: case 1295:
        return true;
      default:
        return false;
    }
}

// A partial response with this service code gives its limit slot back at
// once.
bool releasesSlotWhenPartial(std::uint32_t serviceCode)
{
    // The mask keeps bits 8 to 15: 0x2005 gives 0x2000 and matches, while 0x2105 gives 0x2100 and
    // does not. Codes from 0x10000 to 0x1FFFF match as a whole. A match frees the slot, but the
    // request stays registered for further responses.
    const std::uint32_t family = serviceCode & 0xFF00;
    return family == 0x2000 || family == 0x2600 ||
           (serviceCode >= 0x10000 && serviceCode <= 0x1FFFF);
}

std::string categorySuffixFor(int sessionInstance, const std::string& endpoint)
{
    // Instance 2 and endpoint "alpha:80" give ".{2}.<alpha:80>", which ends the connection's
    // category name and is also handed to the default limit.
    std::ostringstream suffix;
    suffix << ".{" << sessionInstance << "}.<" << endpoint << ">";
    return suffix.str();
}

std::string printed(const api::MessageProlog& prolog)
{
    std::ostringstream text;
    text << prolog;
    return text.str();
}

foundation::LogAttribute messageTypeAttribute(const api::MessageProlog& prolog)
{
    return foundation::prologMessageTypeAttribute(
        std::string_view(api::MessageType::toString(prolog.messageType())));
}

}  // namespace platformconnection_detail

namespace pcd = platformconnection_detail;

// --- names ------------------------------------------------------------------

const char* RequestResult::toString(int type)
{
    // An unknown value gives an empty text, unlike the other name functions here, which print the
    // number.
    switch (type) {
      case FINAL_RESPONSE: return "FINAL_RESPONSE";
      case PARTIAL_RESPONSE: return "PARTIAL_RESPONSE";
      case TIMEOUT: return "TIMEOUT";
      case IO_ERROR: return "IO_ERROR";
      case ERROR_COMM: return "ERROR_COMM";
      case AUTH_FAILURE: return "AUTH_FAILURE";
      case SEND_FAILURE: return "SEND_FAILURE";
      default: return "";
    }
}

std::ostream& operator<<(std::ostream& stream, RequestResult::Type type)
{
    return stream << RequestResult::toString(type);
}

std::string SendStatus::toString(int status)
{
    switch (status) {
      case SUCCESS: return "SUCCESS";
      case INTERNAL_ERROR: return "INTERNAL_ERROR";
      case ILLEGAL_ARG: return "ILLEGAL_ARG";
      case REQUEST_TOO_LARGE: return "REQUEST_TOO_LARGE";
      case IO_ERROR: return "IO_ERROR";
      default: return "?" + std::to_string(status) + "?";
    }
}

std::string PlatformConnection::stateName(int state)
{
    // The numbers have to follow the enumerators of `State`, because callers cast the state to
    // int; otherwise a state would be logged under another's name.
    switch (state) {
      case 0: return "IDLE";
      case 1: return "STARTING";
      case 2: return "STARTED";
      case 3: return "STOPPING";
      case 4: return "STOPPED";
      case 5: return "TERMINATED";
      case 6: return "FAILED";
      default: return "<Invalid State: " + std::to_string(state) + ">";
    }
}

std::string PlatformConnection::eventTypeName(int event)
{
    switch (event) {
      case PlatformTransport::CONNECTED: return "CONNECTED";
      case PlatformTransport::FAILED: return "FAILED";
      case PlatformTransport::TERMINATED: return "TERMINATED";
      default: return "?" + std::to_string(event) + "?";
    }
}

DetailedResult makeErrorInfo(const api::protocol::ResultCode& record)
{
    // Takes the field's text when it is present and the given default when it is not. A record
    // with nothing but a result code becomes that code with empty text, source "local", category
    // "UNCLASSIFIED" and an empty subcategory.
    auto text = [](const auto& optional, const char* absent) {
        return optional.isNull() ? std::string(absent)
                                 : std::string(optional.value().data(), optional.value().size());
    };
    return DetailedResult(record.result().toBaseValue(), text(record.resultText(), ""),
                          text(record.sourceId(), "local"),
                          text(record.category(), "UNCLASSIFIED"),
                          text(record.subcategory(), ""));
}

// --- PlatformConnection -------------------------------------------------------

int PlatformConnection::nextContextNumber()
{
    // The atomic increment gives concurrent starts different numbers, the first being 1. If
    // platform 7 makes the first two starts, its contexts are (7, 1) and (7, 2), so messages of
    // the old attempt can be told from those of the new one.
    return ++pcd::g_contextCounter;
}

PlatformConnection::PlatformConnection(
    int platformId, const std::shared_ptr<PlatformTransport>& transport,
    EventDispatcherInt* dispatcher, int maxPendingRequests, const MessageCallback& messageCallback,
    int sessionInstance, const std::shared_ptr<ApiTimerEventScheduler>& timerScheduler,
    std::unique_ptr<ConnectionRequestLimit> limit, foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_platformId(platformId)
, d_maxPendingRequests(maxPendingRequests)
, d_messageCallback(messageCallback)
, d_registry(allocator)
, d_transport(transport)
, d_dispatcher_p(dispatcher)
, d_limit(std::move(limit))
, d_categorySuffix(pcd::categorySuffixFor(sessionInstance, transport->address()))
, d_categoryName("qvlink.session.platformconnection" + d_categorySuffix)
, d_logHolder(d_categoryName.c_str())
, d_endpointDescription(transport->address())
, d_ownName("qvlink.platformconnection" + std::to_string(platformId))
, d_timerScheduler(timerScheduler)
, d_calls(std::make_shared<CallsInProgress>())
{
    QV_LOG_SET_HOLDER(d_logHolder);
    // The listener holds a plain `this`, since no shared pointer owns the object during
    // construction and `weak_from_this` would be empty here. The limit that receives the listener
    // belongs to this connection.
    auto listener = [this](PlatformTransport::SendResult result, unsigned int contextId,
                           const api::MessageProlog& prolog) {
        onRequestSent(result, contextId, prolog);
    };
    // A limit passed in is only given the listener. The default one also gets the transport, the
    // pending bound and `enqueueJob`, through which its jobs reach the dispatcher queue.
    if (d_limit) {
        d_limit->setRequestSentListener(listener);
    }
    else {
        d_limit = std::make_unique<ConnectionRequestLimitImpl>(
            d_transport.get(),
            [this](const ConnectionRequestLimitImpl::Job& job) { return enqueueJob(job); },
            listener, d_categorySuffix, d_maxPendingRequests, allocator);
    }
    QV_LOG_DEBUG << composeLogText("platform connection created",
                                   foundation::platformIdAttribute(d_platformId));
}

// Requests that are still registered are dropped without a callback. For them to be reported as
// aborted, the transport has to end first, so that `terminated` runs.
PlatformConnection::~PlatformConnection()
{
    QV_LOG_SET_HOLDER(d_logHolder);
    State state;
    {
        foundation::LockGuard guard(&d_mutex);
        state = d_state;
    }
    if (state != State::IDLE && state != State::STOPPED) {
        QV_LOG_WARN << "Potential resource leak: destructor called in with state = "
                    << stateName(static_cast<int>(state));
    }
    // Pending log timers refer to the connection only weakly; take them out
    // so that they do not fire for a connection that is gone.
    Registry::ValueVector requests{foundation::StlAllocator<RequestContextPtr>(d_allocator_p)};
    d_registry.removeAll(&requests);
    for (const RequestContextPtr& request : requests) {
        // A handle of -1 means that no timer was set for the request.
        if (request->d_logTimerHandle != -1 && d_timerScheduler) {
            d_timerScheduler->cancelEvent(request->d_logTimerHandle, false);
        }
    }
}

// The caller holds `d_mutex`. The broadcast wakes the threads waiting in `stop`, which then test
// the state again.
void PlatformConnection::setState(State state, bool broadcast)
{
    d_state = state;
    if (broadcast) {
        d_condition.broadcast();
    }
}

PlatformConnection::State PlatformConnection::state() const
{
    foundation::LockGuard guard(&d_mutex);
    return d_state;
}

bool PlatformConnection::isConnected() const
{
    foundation::LockGuard guard(&d_mutex);
    return d_state == State::STARTED;
}

bool PlatformConnection::isConnected(const ConnectionContext& context) const
{
    // A context from before a restart does not match, even though the connection itself is
    // started.
    foundation::LockGuard guard(&d_mutex);
    return d_state == State::STARTED && d_context == context;
}

ConnectionContext PlatformConnection::currentContext() const
{
    foundation::LockGuard guard(&d_mutex);
    return d_context;
}

PlatformConnection::Snapshot PlatformConnection::snapshot() const
{
    // One lock for all fields, so they are read at the same moment; separate getter calls could
    // fall on both sides of a restart. `d_started` says that a start has assigned a context, which
    // is not the same as being in STARTED.
    foundation::LockGuard guard(&d_mutex);
    Snapshot result;
    result.d_started = d_hasContext;
    result.d_context = d_context;
    result.d_connectionKind = d_connectionKind;
    result.d_pointOfPresenceId = d_pointOfPresenceId;
    return result;
}

int PlatformConnection::connectionKind() const
{
    foundation::LockGuard guard(&d_mutex);
    return d_connectionKind;
}

std::string PlatformConnection::pointOfPresenceId() const
{
    foundation::LockGuard guard(&d_mutex);
    return d_pointOfPresenceId;
}

int PlatformConnection::numRegisteredRequests() const
{
    return d_registry.length();
}

// Allowed from IDLE, FAILED, TERMINATED and STOPPED. A result of 0 says that the transport has
// begun; whether it connects is told later through `eventCallback`. When the queue or the
// transport fails, the state becomes FAILED, from which another start is possible.
int PlatformConnection::start(const EventCallback& eventCallback,
                              const foundation::TimeInterval& connectTimeout)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    ConnectionContext context = ConnectionContext::invalidContext();
    {
        foundation::LockGuard guard(&d_mutex);
        if (d_state == State::STARTING || d_state == State::STARTED ||
            d_state == State::STOPPING) {
            return ErrorUtil::setError(
                QVLINK_ERROR_ILLEGAL_STATE,
                "start of a PlatformConnection that is in STARTED, STARTING, or STOPPING states.");
        }
        d_eventCallback = eventCallback;
        // The context changes together with the state, under one lock and before the transport
        // starts, so the new attempt's events do not meet the context of the one before.
        context = ConnectionContext(d_platformId, nextContextNumber());
        d_context = context;
        d_hasContext = true;
        setState(State::STARTING, false);
    }
    {
        foundation::LockGuard queueGuard(&d_queueMutex);
        // A queue left by a start that failed is used again; `terminated` deletes the queue and
        // sets the id back to 0.
        if (d_queueId == 0) {
            d_queueId = d_dispatcher_p->createQueue();
        }
        if (d_queueId == 0) {
            // The queue mutex is let go before `d_mutex` is taken, so this path does not wait for
            // one while it holds the other.
            queueGuard.release()->unlock();
            QV_LOG_ERROR << "Failed to create a thread pool queue";
            {
                foundation::LockGuard guard(&d_mutex);
                setState(State::FAILED, true);
            }
            return ErrorUtil::setError(
                QVLINK_ERROR_INVALID_SESSION,
                "start failed: internal error, failed to create a thread pool queue");
        }
    }
    // The transport gets a weak pointer, so its callbacks do not keep the connection alive and do
    // nothing once it is gone.
    std::weak_ptr<PlatformConnection> weak = weak_from_this();
    const int rc = d_transport->start(
        [weak, calls = d_calls](PlatformTransport::EventType event, int reason) {
            // Opened before the weak pointer is locked and closed after `self` is released, so
            // that `stop` can wait until this thread has let go of the connection.
            const CallsInProgress::Scope scope(calls);
            if (std::shared_ptr<PlatformConnection> self = weak.lock()) {
                self->handleTransportEvent(event, reason);
            }
        },
        [weak, calls = d_calls, context](const api::MessageProlog& prolog,
                                         const foundation::Blob& payload) {
            const CallsInProgress::Scope scope(calls);
            if (std::shared_ptr<PlatformConnection> self = weak.lock()) {
                // The context is the one captured at the start, not the current one, so a late
                // message is still labelled with the attempt it came from.
                self->handleMessage(prolog, payload, context);
            }
        },
        connectTimeout);
    if (rc != 0) {
        foundation::LockGuard guard(&d_mutex);
        setState(State::FAILED, true);
        return rc;
    }
    return 0;
}

// The synchronous form returns when the state is STOPPED or FAILED and callbacks in progress on
// other threads have let go of the connection. The asynchronous form returns as soon as the stop
// has been requested and waits for neither.
void PlatformConnection::stop(bool asynchronous)
{
    {
        foundation::LockGuard guard(&d_mutex);
        switch (d_state) {
          // No transport is running in these two states, so no event would bring STOPPED later; it
          // is set directly.
          case State::IDLE:
          case State::FAILED:
            setState(State::STOPPED, false);
            break;
          case State::STOPPED:
            break;
          // The transport has ended, but `terminated` has not yet marked the connection. Setting
          // STOPPED here spares this caller and other waiters the rest of that work, and
          // `terminated` then leaves the state as it finds it.
          case State::TERMINATED:
            setState(State::STOPPED, true);
            break;
          case State::STARTING:
          case State::STARTED:
            // Requested with the mutex held, so `terminated`, which takes the same mutex, finds
            // STOPPING already set.
            d_transport->stop();
            setState(State::STOPPING, false);
            break;
          case State::STOPPING:
            break;
        }
        if (asynchronous) {
            return;
        }
        // The wait gives up the mutex, which the event thread needs to change the state. The loop
        // tests again because a wake-up alone does not prove that the end was reached.
        while (d_state != State::STOPPED && d_state != State::FAILED) {
            d_condition.wait(&d_mutex);
        }
    }
    // The thread that reported the end (or any other callback) may still
    // hold the connection; wait until it has let go, without the mutex.
    const int others = d_calls->numOthers();
    if (others > 0) {
        QV_LOG_SET_HOLDER(d_logHolder);
        QV_LOG_DEBUG << "Stop waits for " << others << " callback(s) in progress";
        d_calls->waitForOthers();
    }
}

// The state changes first and the owner's callback follows without the mutex, so the callback sees
// the new state and can use methods that lock it.
void PlatformConnection::handleTransportEvent(PlatformTransport::EventType event, int reason)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    switch (event) {
      case PlatformTransport::CONNECTED: {
        EventCallback callback;
        {
            foundation::LockGuard guard(&d_mutex);
            // Woken threads cannot look before the mutex is free, so the kind and the point of
            // presence are set by the time they see STARTED.
            setState(State::STARTED, true);
            // A router id is never stored by the transport; the cluster
            // instance id names the point of presence.
            std::string value;
            if (d_transport->getProperty(&value, "ROUTER_ID") == 0 ||
                d_transport->getProperty(&value, "CLUSTER_INSTANCE_ID") == 0) {
                d_connectionKind = k_KIND_CLUSTER;
                d_pointOfPresenceId = value;
            }
            else {
                // With neither property the connection goes by its own name: platform id 7 gives
                // "qvlink.platformconnection7".
                d_connectionKind = k_KIND_LEGACY;
                d_pointOfPresenceId = d_ownName;
            }
            callback = d_eventCallback;
        }
        if (callback) {
            callback(event, reason);
        }
        return;
      }
      case PlatformTransport::FAILED: {
        EventCallback callback;
        {
            foundation::LockGuard guard(&d_mutex);
            // `stop` accepts FAILED as an end, so the broadcast lets its waiters go on.
            setState(State::FAILED, true);
            callback = d_eventCallback;
        }
        if (callback) {
            callback(event, reason);
        }
        return;
      }
      case PlatformTransport::TERMINATED:
        terminated(reason);
        return;
      default: {
        const ConnectionContext context = currentContext();
        QV_LOG_ERROR << context << " -> Received unknown notification EventType = "
                     << static_cast<int>(event) << ". Ignoring notification";
        return;
      }
    }
}

// Winds up the attempt in a fixed order: take out the requests, abort them, reset the limit,
// delete the queue, tell the owner and mark the connection STOPPED last. A thread that waits in
// `stop` during STOPPING therefore goes on after the owner has been told, not before.
void PlatformConnection::terminated(int reason)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    Registry::ValueVector requests{foundation::StlAllocator<RequestContextPtr>(d_allocator_p)};
    ConnectionContext context = ConnectionContext::invalidContext();
    EventCallback callback;
    {
        foundation::LockGuard guard(&d_mutex);
        // STOPPING is kept, which tells a requested stop from an end that came by itself; both
        // become STOPPED below.
        if (d_state != State::STOPPING) {
            setState(State::TERMINATED, false);
        }
        // Every entry leaves the registry in slot order.
        d_registry.removeAll(&requests);
        for (const RequestContextPtr& request : requests) {
            cancelLogTimer(request.get(), request->d_contextId);
        }
        context = d_context;
        callback = d_eventCallback;
    }
    for (const RequestContextPtr& request : requests) {
        QV_LOG_INFO << composeLogText(std::string(context.description()) + " X-- request aborted",
                                      foundation::contextIdAttribute(request->d_contextId));
        if (request->d_callback) {
            // The entry has already left the registry, so a late answer cannot report this request
            // again. The prolog and the payload are empty because no message belongs to this
            // result.
            request->d_callback(RequestResult::IO_ERROR, api::MessageProlog(d_allocator_p),
                                foundation::Blob(), request->d_contextId, context,
                                &request->d_requestId);
        }
    }
    // The limit's mutex comes before the queue mutex (a drain is queued with
    // it held), so the limit is reset before the queue mutex is taken.
    d_limit->reset();
    {
        foundation::LockGuard queueGuard(&d_queueMutex);
        // With the id at 0, `enqueueJob` refuses further jobs and the next `start` makes a new
        // queue.
        if (d_queueId != 0) {
            d_dispatcher_p->deleteQueue(d_queueId);
            d_queueId = 0;
        }
    }
    if (callback) {
        // The requests, the limit and the queue of the old attempt are cleared by now, so the
        // callback may call `start` again, unless a stop was under way: `start` refuses STOPPING.
        callback(PlatformTransport::TERMINATED, reason);
    }
    foundation::LockGuard guard(&d_mutex);
    // The callback may have started a new attempt (and even stopped it):
    // that attempt's transport still runs, and only its own end may mark
    // the connection STOPPED.
    if ((d_state == State::STOPPING || d_state == State::TERMINATED) && d_context == context) {
        setState(State::STOPPED, false);
    }
    // Sent even when the state was left alone, since the waiters test it for themselves.
    d_condition.broadcast();
}

// Sorts what comes in: DISCONNECT is dealt with here, ErrorComm and the listed response types are
// matched to a request, and the rest goes to the general message callback.
void PlatformConnection::handleMessage(const api::MessageProlog& prolog,
                                       const foundation::Blob& payload,
                                       const ConnectionContext& context)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    const int type = prolog.messageType();
    if (type == k_DISCONNECT) {
        QV_LOG_INFO << "Received DISCONNECT Message on : " << context;
        foundation::LockGuard guard(&d_mutex);
        // The state is not changed here. The transport's end arrives later as TERMINATED, and
        // `terminated` does the clean-up; a stop that is already under way is not requested again.
        if (d_state != State::STOPPING && d_state != State::STOPPED) {
            d_transport->stop();
        }
        return;
    }
    if (type == k_ERRORCOMM) {
        handleErrorComm(prolog, payload, context);
        return;
    }
    if (pcd::isResponseType(type)) {
        handleResponse(prolog, payload, context);
        return;
    }
    if (d_messageCallback) {
        d_messageCallback(prolog, payload, context);
    }
}

bool PlatformConnection::badContextIdCount(const api::MessageProlog& prolog,
                                           const ConnectionContext& context)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    // The context id is the registry key, so a message with none or with two does not name one
    // request, and the callers drop it. `sendRequest` puts in exactly one.
    if (prolog.contextIdNumWords() == 1) {
        return false;
    }
    QV_LOG_ERROR << "Received response with invalid contextIdNumWords: "
                 << prolog.contextIdNumWords() << " on ConnectionCtx: " << context
                 << ". Full prolog: " << prolog;
    return true;
}

void PlatformConnection::releaseSlot(RequestContext* request, unsigned int contextId)
{
    // The exchange lets one caller win. A partial response that frees the slot turns 1 into 0; the
    // final response then finds 0 and does not free it a second time.
    if (request->d_outstanding.exchange(0) == 1) {
        d_limit->requestCompleted(contextId);
    }
}

void PlatformConnection::handleResponse(const api::MessageProlog& prolog,
                                        const foundation::Blob& payload,
                                        const ConnectionContext& context)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    if (badContextIdCount(prolog, context)) {
        return;
    }
    const unsigned int id = prolog.contextId();
    const bool partial = (prolog.flags() & api::MessageProlog::e_PARTIAL) != 0 ||
                         prolog.messageType() == 1058;
    RequestContextPtr request;
    {
        foundation::LockGuard guard(&d_mutex);
        // A partial response just looks the entry up, because more may follow. A final one removes
        // it together with its log timer, so no other path can end the request again. Both happen
        // under the mutex, while the callback below runs without it.
        if (partial) {
            d_registry.find(static_cast<int>(id), &request);
        }
        else if (d_registry.remove(static_cast<int>(id), &request) == 0) {
            cancelLogTimer(request.get(), id);
        }
    }
    if (!request) {
        // Happens when a cancel, an ErrorComm or a termination removed the entry before this
        // response came.
        QV_LOG_DEBUG << composeLogText("Received response for unknown request on " +
                                           std::string(context.description()) +
                                           ". Full prolog: " + pcd::printed(prolog),
                                       foundation::contextIdAttribute(id));
        return;
    }

    // A copy: an id received in the response replaces it for the callback, while the one saved in
    // the request stays.
    RequestGuid requestId = request->d_requestId;
    foundation::Guid guid;
    // Result 0 brings an id, 2 means that the option is missing, and other values mean that it is
    // malformed. None of these holds up the response, which is matched by its context id alone.
    const int guidResult = api::loadGuidOption(&guid, prolog);
    if (guidResult == 2) {
        QV_LOG_DEBUG << "Response is missing a requestId";
    }
    else if (guidResult != 0) {
        QV_LOG_WARN << "Response has an invalid requestId";
    }
    else {
        const RequestGuid received(guid.d_bytes);
        if (received != requestId) {
            QV_LOG_INFO << composeLogText("Response",
                                          foundation::LogAttribute("RequestId", received))
                        << composeLogText("did not match the saved request",
                                          foundation::LogAttribute("RequestId", requestId));
            requestId = received;
        }
    }
    QV_LOG_DEBUG << composeLogText(std::string(context.description()) + " --> response for request",
                                   foundation::contextIdAttribute(id),
                                   pcd::messageTypeAttribute(prolog),
                                   foundation::LogAttribute("RequestId", requestId));

    // A final response gives its slot back, a partial one just for certain service codes: 0x2001
    // does so at once, 0x2101 keeps the slot until the final response. It comes before the
    // callback, so the slot does not stay taken while the caller's code runs.
    if (!partial || pcd::releasesSlotWhenPartial(prolog.serviceCode())) {
        releaseSlot(request.get(), id);
    }
    if (request->d_callback) {
        request->d_callback(partial ? RequestResult::PARTIAL_RESPONSE
                                    : RequestResult::FINAL_RESPONSE,
                            prolog, payload, id, context, &requestId);
    }
}

// An ErrorComm for a registered request ends it, as a final response would. One that matches no
// request is passed to the general message callback, whereas an unmatched response is just logged.
void PlatformConnection::handleErrorComm(const api::MessageProlog& prolog,
                                         const foundation::Blob& payload,
                                         const ConnectionContext& context)
{
    if (badContextIdCount(prolog, context)) {
        return;
    }
    const unsigned int id = prolog.contextId();
    RequestContextPtr request;
    {
        foundation::LockGuard guard(&d_mutex);
        if (d_registry.remove(static_cast<int>(id), &request) == 0) {
            cancelLogTimer(request.get(), id);
        }
    }
    if (!request) {
        if (d_messageCallback) {
            d_messageCallback(prolog, payload, context);
        }
        return;
    }
    logErrorComm(prolog, payload, context, id);
    releaseSlot(request.get(), id);
    if (request->d_callback) {
        request->d_callback(RequestResult::ERROR_COMM, prolog, payload, id, context,
                            &request->d_requestId);
    }
}

void PlatformConnection::logErrorComm(const api::MessageProlog& prolog,
                                      const foundation::Blob& payload,
                                      const ConnectionContext& context, unsigned int contextId)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    static constexpr int k_ROUTE_CHANGE = -2189;
    int misc = 0;
    const bool hasMisc = api::ErrorCommUtil::miscValue(&misc, prolog);
    // The level for a message with no misc value or with 0. The branches raise it to WARN for a
    // backend time-out or a route change and to INFO for other values.
    int severity = foundation::Severity::e_TRACE;
    std::string text;
    if (hasMisc && misc == api::ErrorCommUtil::k_BACKEND_TIMEOUT) {
        severity = foundation::Severity::e_WARN;
        text = "ErrorComm received for request BACKEND.TIMEOUT ";
    }
    else if (hasMisc && misc == k_ROUTE_CHANGE) {
        severity = foundation::Severity::e_WARN;
        text = "ErrorComm received for request ROUTE.CHANGE\n";
        api::ErrorCommPayload records(payload, d_allocator_p);
        // An entry begins with two big-endian 32-bit numbers, the service code and its status: the
        // bytes 0, 1, 0, 2 give 65536 + 2 = 65538. Status 1 is printed as up and 0 as down;
        // another value adds no status text.
        for (const unsigned char* entry = records.begin(); entry != records.end();
             entry += api::ErrorCommPayload::k_ENTRY_NUM_BYTES) {
            const std::uint32_t code = (std::uint32_t(entry[0]) << 24) |
                                       (std::uint32_t(entry[1]) << 16) |
                                       (std::uint32_t(entry[2]) << 8) | entry[3];
            const std::uint32_t status = (std::uint32_t(entry[4]) << 24) |
                                         (std::uint32_t(entry[5]) << 16) |
                                         (std::uint32_t(entry[6]) << 8) | entry[7];
            text += " serviceName: ";
            text += api::ServiceCode::toString(static_cast<int>(code));
            text += " serviceCode: ";
            text += std::to_string(code);
            if (status == 1) {
                text += "Status: UP\n";
            }
            else if (status == 0) {
                text += "Status: DOWN\n";
            }
        }
    }
    else if (hasMisc && misc != 0) {
        severity = foundation::Severity::e_INFO;
        text = "ErrorComm received for request (MessageOptionMiscValue: " + std::to_string(misc) +
               ") ";
    }
    QV_LOG_STREAM(severity) << composeLogText(text + ". Full prolog: " + pcd::printed(prolog),
                                              foundation::contextIdAttribute(contextId),
                                              foundation::platformIdAttribute(d_platformId),
                                              connectionContextAttribute(context));
}

// A result of 0 says that the limit has accepted the request, which may still wait for its turn;
// what happens later is told through `callback`. With a nonzero result no entry stays in the
// registry and this function has not called the callback.
int PlatformConnection::sendRequest(api::MessageProlog* prolog, const foundation::Blob& payload,
                                    const RequestCallback& callback, unsigned int* contextIdOut)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    // Held to the end of the call. `terminated` empties the registry under the same mutex, so it
    // either comes before the state check or finds the new entry and aborts it; no request can
    // slip in between and stay unanswered.
    foundation::LockGuard guard(&d_mutex);
    if (d_state != State::STARTED) {
        QV_LOG_WARN << "Cannot sendRequest when Connection is not started. State: "
                    << stateName(static_cast<int>(d_state));
        return ErrorUtil::setError(QVLINK_ERROR_IO_ERROR,
                                   "Cannot sendRequest when Connection is not started");
    }
    foundation::Guid guid;
    // A readable id from the caller is kept. A missing option gets a random id, just as a
    // malformed one does.
    if (api::loadGuidOption(&guid, *prolog) != 0) {
        // A malformed GUID option goes, so that the server echoes ours.
        foundation::Guid::generateRandom(&guid);
        api::setGuidOption(prolog, &guid);
    }
    auto request = std::make_shared<RequestContext>(callback, guid.d_bytes);
    // The handle serves as registry key and as context id on the wire; 0 is not a handle but the
    // sign of failure.
    const int handle = d_registry.add(request);
    if (handle == 0) {
        QV_LOG_ERROR << "Failed to generate a request ID.";
        return ErrorUtil::setError(QVLINK_ERROR_INTERNAL_ERROR, "Failed to generate a request ID.");
    }
    const unsigned int id = static_cast<unsigned int>(handle);
    request->d_contextId = id;
    // Written as one word, the count that `badContextIdCount` requires of the answers.
    prolog->setContextId(&id, 1);
    QV_LOG_DEBUG << composeLogText(std::string(d_context.description()) + " <-- request",
                                   foundation::contextIdAttribute(id),
                                   pcd::messageTypeAttribute(*prolog),
                                   foundation::LogAttribute("RequestId", request->d_requestId));

    // The caller learns the id before the request goes out: the answer, and
    // its callback on another thread, can come before the send returns. A
    // failed send leaves the caller's value as it was.
    const unsigned int previousId = contextIdOut ? *contextIdOut : 0;
    if (contextIdOut) {
        *contextIdOut = id;
    }
    const int rc = d_limit->sendRequest(id, *prolog, payload);
    if (rc != 0) {
        if (contextIdOut) {
            *contextIdOut = previousId;
        }
        // `d_mutex` has been held since the entry was added, so `terminated` cannot have reported
        // this request too. The caller learns of the failure from the result alone.
        d_registry.remove(handle);
        const std::string text =
            composeLogText("Error sending request", foundation::contextIdAttribute(id)) +
            "to server id '" + std::to_string(d_platformId) + "'. Error code: '" +
            std::to_string(rc) + "'";
        QV_LOG_WARN << text;
        return ErrorUtil::setError(rc == PlatformTransport::MESSAGE_TOO_LARGE
                                       ? QVLINK_ERROR_MSG_TOO_LARGE
                                       : QVLINK_ERROR_IO_ERROR,
                                   text.c_str());
    }
    return 0;
}

// The entry goes first, so an answer that arrives later finds no request, and the cancel itself
// does not call the request's callback. An id that is unknown or whose request has already ended
// gives QVLINK_ERROR_ILLEGAL_ARG.
int PlatformConnection::cancelRequest(unsigned int contextId)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    RequestContextPtr request;
    ConnectionContext context = ConnectionContext::invalidContext();
    {
        foundation::LockGuard guard(&d_mutex);
        if (d_registry.remove(static_cast<int>(contextId), &request) != 0) {
            return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                             "ContextId '%d' not found in request registry",
                                             static_cast<int>(contextId));
        }
        cancelLogTimer(request.get(), contextId);
        context = d_context;
    }
    int rc;
    // The exchange shows whether the slot is still to be given back. After a partial response with
    // service code 0x2001 the value is already 0, so the cancel takes the other branch; lowering
    // the limit's count twice would let out more requests than the bound allows.
    if (request->d_outstanding.exchange(0) == 1) {
        QV_LOG_DEBUG << composeLogText(std::string(context.description()) +
                                           " X-- request cancelled",
                                       foundation::contextIdAttribute(contextId));
        rc = d_limit->cancelRequest(contextId);
    }
    else {
        QV_LOG_DEBUG << composeLogText(std::string(context.description()) +
                                           " X-- request cancelled. Not outstanding",
                                       foundation::contextIdAttribute(contextId));
        rc = d_limit->sendCancel(contextId);
    }
    // The limit's own code is not passed on, and the request stays removed even when the cancel
    // could not be sent.
    return rc != 0 ? QVLINK_ERROR_IO_ERROR : 0;
}

// The limit may call this with its own mutex held, and `sendRequest` enters the limit with
// `d_mutex` held. So `d_mutex` must not be taken here: that would reverse the order and could
// deadlock.
int PlatformConnection::enqueueJob(const ConnectionRequestLimitImpl::Job& job)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    std::weak_ptr<PlatformConnection> weak = weak_from_this();
    foundation::LockGuard guard(&d_queueMutex);
    // Without a queue, before the first start or after a termination, the job is refused with -1.
    const int rc = d_queueId == 0 ? -1
                                  : d_dispatcher_p->dispatchOnQueue(
                                        [weak, ticket = CallsInProgress::Ticket(d_calls),
                                         job] {
                                            const CallsInProgress::Scope scope(ticket);
                                            if (std::shared_ptr<PlatformConnection> self =
                                                    weak.lock()) {
                                                // `self` keeps the connection, and so the limit it
                                                // owns, alive while the job runs. A job still queued
                                                // when the connection has gone does nothing.
                                                job();
                                            }
                                        },
                                        d_queueId);
    if (rc != 0) {
        QV_LOG_ERROR << "Failed to enqueue a job into the eventDispatcher";
    }
    return rc;
}

// Hears from the limit what became of a send. Success sets the log timer, a message that is too
// large ends the request with SEND_FAILURE, and other failures leave the entry for `terminated` to
// abort.
void PlatformConnection::onRequestSent(PlatformTransport::SendResult result,
                                       unsigned int contextId, const api::MessageProlog& prolog)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    RequestContextPtr request;
    ConnectionContext context = ConnectionContext::invalidContext();
    {
        foundation::LockGuard guard(&d_mutex);
        // An answer, a cancel or a termination can remove the entry before this report comes; then
        // there is nothing left to time or to report.
        if (d_registry.find(static_cast<int>(contextId), &request) != 0) {
            QV_LOG_DEBUG << composeLogText("Request is not in the registry",
                                           foundation::contextIdAttribute(contextId));
            return;
        }
        if (result == PlatformTransport::SUCCESS) {
            scheduleLogTimer(request.get(), contextId, prolog);
            return;
        }
        // A request that waited behind the bound and was then refused: its
        // count was never raised, so no cancel may lower it.
        request->d_outstanding.store(0);
        if (result != PlatformTransport::MESSAGE_TOO_LARGE) {
            // The connection is failing; the termination aborts the request.
            return;
        }
        // Too large never succeeds: the caller hears of it now, once.
        d_registry.remove(static_cast<int>(contextId));
        cancelLogTimer(request.get(), contextId);
        context = d_context;
    }
    if (request->d_callback) {
        request->d_callback(RequestResult::SEND_FAILURE, api::MessageProlog(d_allocator_p),
                            foundation::Blob(), contextId, context, &request->d_requestId);
    }
}

// The caller holds `d_mutex`, under which the timer handle is read and written. The timer writes a
// log line when the request has been outstanding for the delay; it does not end the request.
void PlatformConnection::scheduleLogTimer(RequestContext* request, unsigned int contextId,
                                          const api::MessageProlog& prolog)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    // A request gets one timer at most, and none when the connection has no scheduler.
    if (request->d_logTimerHandle != -1 || !d_timerScheduler) {
        return;
    }
    long long delay = k_DEFAULT_LOG_DELAY_SECONDS;
    const api::OptionIterator option =
        prolog.findOption(api::OptionType::PROTOCOL_OPTION_TIMEOUT);
    // An option of at least one word replaces the default delay. It is read as big-endian seconds:
    // the bytes 0, 0, 1, 44 give 256 + 44 = 300, to which the margin is added. The sum is made in
    // the wider type, so a value near the 32-bit maximum does not wrap.
    if (!(option == prolog.endOptions()) && option.numWords() >= 1) {
        const unsigned char* value = option.value();
        const std::uint32_t seconds = (std::uint32_t(value[0]) << 24) |
                                      (std::uint32_t(value[1]) << 16) |
                                      (std::uint32_t(value[2]) << 8) | value[3];
        delay = static_cast<long long>(seconds) + k_LOG_DELAY_MARGIN_SECONDS;
    }
    std::weak_ptr<PlatformConnection> weak = weak_from_this();
    const RequestGuid requestId = request->d_requestId;
    const std::string category = d_categoryName;
    ApiTimerEventScheduler::Handle handle = -1;
    // Read from the scheduler's own clock, so that the due time fits the scheduler that waits for
    // it.
    foundation::TimeInterval when = d_timerScheduler->clock()->now();
    when.addSeconds(delay);
    // The event captures a weak pointer and copies of the delay and the request id, so a pending
    // timer keeps neither the connection nor the request alive.
    const int rc = d_timerScheduler->scheduleEvent(
        when,
        [weak, calls = d_calls, delay, requestId] {
            const CallsInProgress::Scope scope(calls);
            std::shared_ptr<PlatformConnection> self = weak.lock();
            if (!self) {
                return;
            }
            QV_LOG_SET_HOLDER(self->d_logHolder);
            QV_LOG_INFO << composeLogText("Request is outstanding for " + std::to_string(delay) +
                                              " seconds.",
                                          foundation::LogAttribute("RequestId", requestId));
        },
        &handle);
    if (rc != 0) {
        // Keeps `cancelLogTimer` from cancelling an event that was not scheduled.
        handle = -1;
    }
    request->d_logTimerHandle = handle;
    if (handle == -1) {
        QV_LOG_INFO << composeLogText("Failed to schedule log timer.",
                                      foundation::contextIdAttribute(contextId),
                                      foundation::LogAttribute("RequestId", requestId));
    }
    else {
        QV_LOG_TRACE << composeLogText("Scheduled log timer with " + std::to_string(delay) + "s.",
                                       foundation::contextIdAttribute(contextId),
                                       foundation::LogAttribute("RequestId", requestId));
    }
}

// The callers hold `d_mutex`. A request without a timer is left as it is, so this may be called
// for an entry whether or not its timer was ever set.
void PlatformConnection::cancelLogTimer(RequestContext* request, unsigned int contextId)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    if (request->d_logTimerHandle == -1 || !d_timerScheduler) {
        return;
    }
    const int rc = d_timerScheduler->cancelEvent(request->d_logTimerHandle, false);
    // Cleared whatever the result, so the same handle is not cancelled twice.
    request->d_logTimerHandle = -1;
    if (rc != 0) {
        QV_LOG_INFO << composeLogText("Failed to cancel log timer.",
                                      foundation::LogAttribute("RequestId", request->d_requestId));
    }
    else {
        QV_LOG_TRACE << composeLogText("Cancelled log timer.",
                                       foundation::contextIdAttribute(contextId),
                                       foundation::LogAttribute("RequestId", request->d_requestId));
    }
}

}  // namespace qvlink
