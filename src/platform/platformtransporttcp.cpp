/*
 * Runs one TCP session to a platform server as a state machine, driven by start and stop on one
 * side and by session-pool events on the other. start queues a connect job on the dispatcher;
 * connect resolves the host and asks the adapter or the pool for a session; onSessionPoolEvent
 * then moves the state and reports the outcome. d_addressMutex covers the host and port,
 * d_interfaceLock the session pointer, and d_mutex the state, callbacks, properties and pending
 * messages. Where both are needed, d_interfaceLock is taken before d_mutex. The client's callbacks
 * are called after d_mutex is released.
 */
#include "src/platform/platformtransporttcp.h"

#include <charconv>
#include <sstream>
#include <string_view>
#include <utility>

#include "foundation/logging/logmessage.h"
#include "foundation/logging/severity.h"
#include "foundation/platform/threads.h"
#include "foundation/socket/resolveutil.h"
#include "foundation/socket/transportsessionpool.h"
#include "groups/api/wire/messagehexdumper.h"
#include "src/common/errorutil.h"
#include "src/platform/kesksupadapter.h"

namespace qvlink {
namespace {

const int k_ILLEGAL_STATE = 0x10009;
const int k_INVALID_ARGUMENT = 0x20002;
const int k_MESSAGE_TOO_LARGE = 0x20015;
const int k_NOT_CONNECTED = 0x3000e;

const char* const k_PEER_PROPERTIES[] = {"QUENDO_SUPPORTED", "CLUSTER_INSTANCE_ID",
                                         "SUBMGMT_SUPPORTED", "CLUSTER_INFO_SUPPORTED"};

std::string dotted(const foundation::IPv4Address& address)
{
    char text[foundation::IPv4Address::k_MAX_IP_TEXT];
    address.formatIpAddress(text);
    return text;
}

std::string categoryFor(int sessionInstance, const std::string& host, int port, int platformId)
{
    std::ostringstream name;
    name << "qvlink.session.transporttcp.{" << sessionInstance << "}.<" << host << ":" << port
         << "> { platformId=" << platformId << " }";
    return name.str();
}

}  // namespace

// The pool, dispatcher and adapter are plain pointers that must outlive the transport; a null
// adapter makes connect go straight to the session pool. The owner must call setSelf before start:
// the connect job and the session callbacks lock that weak pointer and do nothing when it is
// empty.
PlatformTransportTcp::PlatformTransportTcp(
    const std::string& host, int port, SessionPool* sessionPool, EventDispatcherInt* dispatcher,
    const std::shared_ptr<ApiInterfaceImplFactory>& sessionFactory, int clientType,
    const std::string& featureText, int clientMode, const QueueIdFunction& queueId,
    int sessionInstance, int platformId, KendroAdapter* adapter, foundation::Allocator* allocator,
    const ClientSessionFactory::Clock& clock)
: d_host(host)
, d_port(port)
, d_sessionPool_p(sessionPool)
, d_dispatcher_p(dispatcher)
, d_clientSessionFactory(std::make_shared<ClientSessionFactory>(sessionFactory, clientType,
                                                                featureText, clock, allocator))
, d_clientMode(clientMode)
, d_categoryName(categoryFor(sessionInstance, host, port, platformId))
, d_logHolder(d_categoryName.c_str())
, d_queueId(queueId)
, d_adapter_p(adapter)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
}

PlatformTransportTcp::~PlatformTransportTcp()
{
    foundation::ReaderWriterLockGuard read(&d_interfaceLock,
                                           foundation::ReaderWriterLockGuard::e_READ);
    foundation::LockGuard guard(&d_mutex);
}

const char* PlatformTransportTcp::stateName(int state)
{
    switch (state) {
      case IDLE: return "IDLE";
      case STARTING: return "STARTING";
      case STARTED: return "STARTED";
      case STOPPING: return "STOPPING";
      case STOPPED: return "STOPPED";
      case FAILED_STATE: return "FAILED";
      case HIWATERMARK: return "HIWATERMARK";
      case WAITING_TO_CLOSE: return "WAITING_TO_CLOSE";
      default: return "INVALID_STATE";
    }
}

PlatformTransportTcp::State PlatformTransportTcp::state() const
{
    foundation::LockGuard guard(&d_mutex);
    return static_cast<State>(d_state);
}

// The caller holds d_mutex. d_peer keeps the address of the last attempt after its session ends,
// so the "Not connected" text appears only until a first attempt gets past name resolution.
std::string PlatformTransportTcp::peerName() const
{
    return d_peer.empty() ? std::string("Not connected") : d_peer;
}

// The caller holds d_mutex. State changes have to go through here, because the broadcast is what
// wakes threads blocked in flush.
void PlatformTransportTcp::setState(int newState)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    QV_LOG_INFO << "Connection to " << peerName() << ", state " << stateName(d_state) << " -> "
                << stateName(newState);
    d_state = newState;
    d_stateCondition.broadcast();
}

void PlatformTransportTcp::ignored(int severity, const char* reason)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    QV_LOG_STREAM(severity) << "Connection to " << peerName() << ", state=" << stateName(d_state)
                            << ", the event is being ignored" << ", reason: " << reason;
}

// Takes d_mutex itself, so callers release it first. The callback is copied and called unlocked,
// which lets it call start, stop or sendMessage on this transport without a deadlock.
void PlatformTransportTcp::report(EventType event, int code)
{
    StateCallback callback;
    {
        foundation::LockGuard guard(&d_mutex);
        callback = d_stateCallback;
    }
    if (callback) {
        callback(event, code);
    }
}

// Only issues the attempt: 0 means that the connect job is queued, and its outcome follows through
// stateCallback. A second start is refused until the earlier attempt or session has ended in
// STOPPED or FAILED.
int PlatformTransportTcp::start(const StateCallback& stateCallback,
                                const DataCallback& dataCallback,
                                const foundation::TimeInterval& connectTimeout)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    // One snapshot of the address serves the whole attempt; a setAddress after it affects the next
    // start.
    std::string host;
    int port = 0;
    {
        foundation::LockGuard guard(&d_addressMutex);
        host = d_host;
        port = d_port.load();
    }
    // Takes pointers and so may replace the host and port; it runs before d_mutex is taken, so it
    // holds up neither senders nor events.
    KeskSupAdapter::startNuvrelIfNeeded(&host, &port, d_clientMode);

    foundation::LockGuard guard(&d_mutex);
    if (d_state != IDLE && d_state != STOPPED && d_state != FAILED_STATE) {
        return ErrorUtil::setError(
            k_ILLEGAL_STATE,
            "start of a PlatformConnection that is in STARTED, STARTING, or STOPPING states.");
    }
    d_stateCallback = stateCallback;
    d_dataCallback = dataCallback;
    const int queue = d_queueId ? d_queueId() : 0;
    std::weak_ptr<PlatformTransportTcp> weak = d_self;
    // d_mutex is held across the dispatch, so a job that begins at once waits in connect until
    // STARTING is set below. The job has only a weak pointer and does nothing if the transport is
    // gone.
    const int result = d_dispatcher_p->dispatchOnQueue(
        [weak, host, port, connectTimeout] {
            if (std::shared_ptr<PlatformTransportTcp> self = weak.lock()) {
                self->connect(host, port, connectTimeout);
            }
        },
        queue);
    // Nothing was queued, so no state callback follows: the caller learns of this failure from the
    // return value alone.
    if (result != 0) {
        setState(FAILED_STATE);
        guard.release()->unlock();
        foundation::LogMessage message;
        message << "Failed to issue connect" << foundation::resultCodeAttribute(result);
        QV_LOG_ERROR << message;
        return result;
    }
    setState(STARTING);
    return 0;
}

// Runs as a dispatcher job and may block in name resolution. Each failure sets FAILED under the
// mutex and is reported after releasing it.
void PlatformTransportTcp::connect(const std::string& host, int port,
                                   const foundation::TimeInterval& timeout)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    // True when stop has turned STARTING into WAITING_TO_CLOSE; the attempt then ends as FAILED
    // without a session. It is asked before and again after the resolution, because a stop can
    // arrive while that blocks.
    const auto closingBeforeConnect = [this] {
        foundation::LockGuard guard(&d_mutex);
        if (d_state != WAITING_TO_CLOSE) {
            return false;
        }
        setState(FAILED_STATE);
        return true;
    };
    if (closingBeforeConnect()) {
        report(FAILED, 10);
        return;
    }

    foundation::IPv4Address address;
    address.setPortNumber(port);
    int result = 0;
    if (!address.setIpAddress(host.c_str())) {
        foundation::IPv4Address resolved;
        result = foundation::ResolveUtil::getAddress(&resolved, host.c_str());
        address.setIpAddress(resolved.ipAddress());
    }
    if (result != 0) {
        QV_LOG_ERROR << "Unable to resolve host '" << host << "'";
        {
            foundation::LockGuard guard(&d_mutex);
            setState(FAILED_STATE);
        }
        report(FAILED, result);
        return;
    }
    if (closingBeforeConnect()) {
        report(FAILED, 10);
        return;
    }

    QV_LOG_INFO << "Connecting to host " << address;
    {
        foundation::LockGuard guard(&d_mutex);
        d_peer = dotted(address);
    }
    d_clientSessionFactory->setTimeout(timeout);

    // One flag per attempt, shared by the copies of its callback. Once it is set, later events of
    // this attempt are dropped, while a new start gets a fresh flag.
    const std::shared_ptr<std::atomic<bool>> attemptFailed =
        std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<PlatformTransportTcp> weak = d_self;
    // keeper holds the session factory, which the pool gets only as a raw pointer, for as long as
    // the callback exists. The transport itself is held weakly, so a waiting event does not keep
    // it alive.
    const SessionPool::SessionStateCallback callback =
        [weak, attemptFailed, keeper = d_clientSessionFactory](
            int event, int handle, foundation::TransportSession* session, void*) {
            if (std::shared_ptr<PlatformTransportTcp> self = weak.lock()) {
                self->onSessionPoolEvent(event, handle, session, attemptFailed);
            }
        };
    if (d_adapter_p) {
        result = d_adapter_p->connect(callback, host, dotted(address), port);
    }
    else {
        int handle = 0;
        result = d_sessionPool_p->connect(&handle, callback, address, 1, timeout,
                                          d_clientSessionFactory.get(), nullptr);
    }
    if (result != 0) {
        {
            foundation::LockGuard guard(&d_mutex);
            setState(FAILED_STATE);
        }
        report(FAILED, result);
    }
}

// The cases decide the new state under the locks, note the outcome in local variables, and call
// report or closeHandle after the locks are gone. Cases that change d_interface_p take the write
// lock, which waits for senders to leave; the low-water case only uses it and takes the read lock.
void PlatformTransportTcp::onSessionPoolEvent(
    int event, int handle, foundation::TransportSession* session,
    const std::shared_ptr<std::atomic<bool>>& attemptFailed)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    using foundation::SessionState;
    // Takes d_mutex for the peer name, so a case must call it before locking that mutex.
    const auto eventLog = [&](int severity, const char* text) {
        std::string peer;
        {
            foundation::LockGuard guard(&d_mutex);
            peer = peerName();
        }
        QV_LOG_STREAM(severity) << peer << ", session pool state=" << text;
    };

    // A failed attempt can still deliver events, for instance the end of a session that was closed
    // below; they must neither be reported again nor disturb a new attempt.
    if (attemptFailed->load()) {
        foundation::LockGuard guard(&d_mutex);
        ignored(foundation::Severity::e_DEBUG, "Ignoring redundant connection failure");
        return;
    }

    switch (event) {
      case SessionState::SESSION_UP: {
        eventLog(foundation::Severity::e_DEBUG, "SESSION_UP. Connection started");
        QV_LOG_DEBUG << "I/O thread id = " << foundation::platform::currentThreadId();
        int closeHandle = 0;
        bool connected = false;
        {
            foundation::ReaderWriterLockGuard write(&d_interfaceLock,
                                                    foundation::ReaderWriterLockGuard::e_WRITE);
            foundation::LockGuard guard(&d_mutex);
            if (d_state == STARTING) {
                auto* api = dynamic_cast<ApiInterfaceImpl*>(session);
                if (!api) {
                    // Only the transport-session factories' sessions can
                    // carry messages: the attempt fails.
                    attemptFailed->store(true);
                    QV_LOG_WARN << "Session of handle " << handle
                                << " is not a platform session";
                    closeHandle = handle;
                    setState(FAILED_STATE);
                }
                else {
                    d_interface_p = api;
                    d_handle = handle;
                    std::weak_ptr<PlatformTransportTcp> weak = d_self;
                    api->setMessageCallback(
                        [weak](const api::MessageProlog& prolog, const foundation::Blob& payload) {
                            if (std::shared_ptr<PlatformTransportTcp> self = weak.lock()) {
                                self->onData(prolog, payload);
                            }
                        });
                    api->enableNoDelay();
                    setState(STARTED);
                    copyPeerProperties(api);
                    connected = true;
                }
            }
            else if (d_state == WAITING_TO_CLOSE) {
                // stop was called during the attempt. CONNECTED is still reported, and the close
                // then leads to SESSION_DOWN, which reports TERMINATED from STOPPING: the client
                // sees a complete pair of events.
                d_handle = 0;
                setState(STOPPING);
                closeHandle = handle;
                connected = true;
            }
            else {
                ignored(foundation::Severity::e_WARN, "unexpected callback");
            }
        }
        if (connected) {
            report(CONNECTED, 0);
        }
        else if (closeHandle != 0) {
            report(FAILED, SessionState::SESSION_ALLOC_FAILED);
        }
        // Closed last, so CONNECTED is reported before the close can lead to TERMINATED, and
        // without the locks that the down event needs.
        if (closeHandle != 0) {
            d_sessionPool_p->closeHandle(closeHandle);
        }
        break;
      }
      case SessionState::SESSION_DOWN: {
        eventLog(foundation::Severity::e_INFO, "SESSION_DOWN. Connection terminated");
        bool terminated = false;
        {
            foundation::ReaderWriterLockGuard write(&d_interfaceLock,
                                                    foundation::ReaderWriterLockGuard::e_WRITE);
            foundation::LockGuard guard(&d_mutex);
            if (d_state == STARTED || d_state == STOPPING || d_state == HIWATERMARK) {
                // Messages still waiting are dropped with the session and not carried over to the
                // next one. The change to STOPPED also wakes threads in flush and lets start be
                // called again.
                d_pending.clear();
                setState(STOPPED);
                d_handle = 0;
                d_interface_p = nullptr;
                terminated = true;
            }
            else {
                ignored(foundation::Severity::e_WARN, "unexpected callback");
            }
        }
        if (terminated) {
            report(TERMINATED, 0);
        }
        break;
      }
      case SessionState::SESSION_ALLOC_FAILED:
      case SessionState::SESSION_STARTUP_FAILED:
      case SessionState::CONNECT_ABANDONED:
      case SessionState::CONNECT_ABORTED: {
        eventLog(foundation::Severity::e_WARN,
                 event == SessionState::CONNECT_ABORTED ? "Aborted" : "Failed");
        // Set first, so that a further failure event of the same attempt stops at the check at the
        // top, and FAILED is reported once with the first event's number as its code.
        attemptFailed->store(true);
        bool failed = false;
        {
            foundation::LockGuard guard(&d_mutex);
            if (d_state == STARTING || d_state == WAITING_TO_CLOSE) {
                setState(FAILED_STATE);
                d_handle = 0;
                failed = true;
            }
            else if (d_state == FAILED_STATE) {
                ignored(foundation::Severity::e_DEBUG, "connection state already FAILED");
            }
            else {
                ignored(foundation::Severity::e_WARN, "unexpected callback");
            }
        }
        if (failed) {
            report(FAILED, event);
        }
        break;
      }
      case SessionState::WRITE_CACHE_LOWWAT: {
        eventLog(foundation::Severity::e_INFO, "WRITE_CACHE_LOWWAT reached");
        // Held for the whole drain: flushPendingMessageQueue drops d_mutex around each send, and
        // this lock is what keeps SESSION_DOWN from clearing d_interface_p meanwhile.
        foundation::ReaderWriterLockGuard read(&d_interfaceLock,
                                               foundation::ReaderWriterLockGuard::e_READ);
        foundation::LockGuard guard(&d_mutex);
        if (d_state == HIWATERMARK) {
            const int result = d_pending.empty() ? 0 : flushPendingMessageQueue();
            // A send error leaves HIWATERMARK in place and the rest queued for the next low-water
            // event. The state is tested again because stop may have set STOPPING while the drain
            // had d_mutex released.
            if (result == 0 && d_state == HIWATERMARK) {
                setState(STARTED);
            }
        }
        else if (d_state == STOPPING) {
            ignored(foundation::Severity::e_DEBUG, "waiting for a DOWN");
        }
        else {
            ignored(foundation::Severity::e_WARN, "unexpected callback");
        }
        break;
      }
      case SessionState::WRITE_CACHE_HIWAT: {
        eventLog(foundation::Severity::e_INFO, "WRITE_CACHE_HIWAT reached");
        foundation::LockGuard guard(&d_mutex);
        // From here on flush blocks. sendMessage does not look at this state; it goes on sending
        // until the session refuses.
        if (d_state == STARTED) {
            setState(HIWATERMARK);
        }
        else if (d_state == STOPPING) {
            ignored(foundation::Severity::e_DEBUG, "waiting for a DOWN");
        }
        else if (d_state == HIWATERMARK) {
            ignored(foundation::Severity::e_DEBUG, "already in high waterMark");
        }
        else {
            ignored(foundation::Severity::e_WARN, "unexpected callback");
        }
        break;
      }
      case 7: {
        QV_LOG_WARN << "Unexpected session state=" << event << " for handle=" << handle;
        foundation::LockGuard guard(&d_mutex);
        ignored(foundation::Severity::e_DEBUG, "unexpected session state update");
        break;
      }
      case SessionState::CONNECT_ATTEMPT_FAILED: {
        // The attempt stays open: neither the state nor attemptFailed changes, so a later
        // SESSION_UP is still accepted.
        eventLog(foundation::Severity::e_WARN, "CONNECT_ATTEMPT_FAILED");
        foundation::LockGuard guard(&d_mutex);
        ignored(foundation::Severity::e_DEBUG, "no action needed");
        break;
      }
      default:
        QV_LOG_INFO << "Received unexpected SessionPool state " << event << " for handle "
                    << handle;
        break;
    }
}

// The caller holds d_mutex, which guards d_properties. A listed feature that the new server does
// not announce is erased, so its value from an earlier session does not survive a reconnect; after
// a mere disconnect the old values stay readable.
void PlatformTransportTcp::copyPeerProperties(ApiInterfaceImpl* session)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    const api::SessionInfo& info = session->sessionInformation();
    for (const char* name : k_PEER_PROPERTIES) {
        const auto found = info.features().find(std::string_view(name));
        if (found != info.features().end()) {
            d_properties[name] = std::string(found->second.data(), found->second.size());
        }
        else {
            d_properties.erase(name);
        }
    }
    d_properties["LOCAL_IPADDRESS"] = dotted(session->channel()->localAddress());
    const auto& version = info.protocolVersion();
    QV_LOG_DEBUG << "ProtocolVersion: " << int(version[0]) << "." << int(version[1]);
}

void PlatformTransportTcp::onData(const api::MessageProlog& prolog,
                                  const foundation::Blob& payload)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    DataCallback callback;
    std::string peer;
    {
        foundation::LockGuard guard(&d_mutex);
        callback = d_dataCallback;
        peer = d_peer;
    }
    QV_LOG_TRACE << "Received: " << prolog << ", peer: " << peer
                 << api::MessageUtil::MessageHexDumper(prolog, payload, true);
    if (callback) {
        callback(prolog, payload);
    }
}

// Sends the queue front to back. The caller holds d_interfaceLock for reading and d_mutex; the
// latter is released around each send and held again on return. A message leaves the queue only
// after its send succeeded, and while one is there sendMessage appends behind it, which keeps the
// order. With three queued and the second refused, one is removed, two stay and the error is
// returned.
int PlatformTransportTcp::flushPendingMessageQueue()
{
    QV_LOG_SET_HOLDER(d_logHolder);
    const std::size_t queued = d_pending.size();
    std::size_t sent = 0;
    int result = 0;
    while (!d_pending.empty() && d_interface_p) {
        const std::shared_ptr<PendingMessageInfo> front = d_pending.front();
        d_mutex.unlock();
        result = d_interface_p->sendMessageNoLimit(front->d_prolog, front->d_payload);
        d_mutex.lock();
        if (result != 0) {
            break;
        }
        ++sent;
        // The queue was unlocked during the send, so the front is removed only if it is still the
        // message just sent.
        if (!d_pending.empty() && d_pending.front() == front) {
            d_pending.pop_front();
        }
    }
    foundation::LogMessage message;
    message << "PlatformTransportTcp::flushPendingMessageQueue: sent " << sent << " of " << queued
            << " messages" << foundation::resultCodeAttribute(result);
    QV_LOG_DEBUG << message;
    return result;
}

// Tries a direct send first and queues only behind waiting messages or after a refusal. SUCCESS
// can therefore mean queued, and a queued message is lost if the session goes down before it is
// written.
PlatformTransport::SendResult PlatformTransportTcp::sendMessage(const api::MessageProlog& prolog,
                                                                const foundation::Blob& payload)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    if (payload.dataLength() >= k_MAX_PAYLOAD_NUM_BYTES) {
        QV_LOG_WARN << "Message is too large to send, size = " << payload.dataLength()
                    << " limit = " << k_MAX_PAYLOAD_NUM_BYTES;
        ErrorUtil::setError(k_MESSAGE_TOO_LARGE, "Message is too large to send.");
        return MESSAGE_TOO_LARGE;
    }
    // The server closes the connection on any other type: nothing would
    // arrive, so the send fails here.
    const int type = prolog.messageType();
    if (type < k_MIN_MESSAGE_TYPE || type > k_MAX_MESSAGE_TYPE) {
        QV_LOG_WARN << "sendMessage failed: message type " << type << " is outside "
                    << k_MIN_MESSAGE_TYPE << "-" << k_MAX_MESSAGE_TYPE;
        ErrorUtil::setErrorFormat(k_INVALID_ARGUMENT,
                                  "sendMessage failed: message type %d is outside %d-%d", type,
                                  k_MIN_MESSAGE_TYPE, k_MAX_MESSAGE_TYPE);
        return FAILURE;
    }
    // Held to the end, so the session pointer stays valid through the send, which runs without
    // d_mutex; as a read lock it lets several threads send at once.
    foundation::ReaderWriterLockGuard read(&d_interfaceLock,
                                           foundation::ReaderWriterLockGuard::e_READ);
    if (!d_interface_p) {
        QV_LOG_WARN << "sendMessage failed: not connected";
        ErrorUtil::setError(k_NOT_CONNECTED, "sendMessage failed: not connected");
        return FAILURE;
    }
    bool refused = false;
    for (;;) {
        std::string peer;
        {
            foundation::LockGuard guard(&d_mutex);
            // On the first pass an empty queue leads to a direct send. If that is refused with a
            // code other than -3, the second pass ends here by appending the message. A non-empty
            // queue is joined at once, since a direct send would overtake the messages in it.
            if (!d_pending.empty() || refused) {
                d_pending.push_back(std::allocate_shared<PendingMessageInfo>(
                    foundation::StlAllocator<PendingMessageInfo>(d_allocator_p), prolog,
                    payload));
                return SUCCESS;
            }
            peer = d_peer;
        }
        const int result = d_interface_p->sendMessageNoLimit(prolog, payload);
        if (result == 0) {
            QV_LOG_TRACE << "Sent: " << prolog << ", peer: " << peer
                         << api::MessageUtil::MessageHexDumper(prolog, payload, true);
            return SUCCESS;
        }
        // This code counts as a lost connection and fails the send; other errors lead to the
        // queue.
        if (result == -3) {
            QV_LOG_WARN << "Fail: " << prolog << ", peer: " << peer;
            QV_LOG_TRACE << api::MessageUtil::MessageHexDumper(prolog, payload, true);
            ErrorUtil::setError(k_NOT_CONNECTED, "sendMessage failed: not connected");
            return FAILURE;
        }
        refused = true;
    }
}

// Waits while HIWATERMARK lasts; the wait releases d_mutex, so events can still change the state.
// It also returns when the state moves to STOPPING or STOPPED, so a return does not prove that the
// data was written.
void PlatformTransportTcp::flush()
{
    QV_LOG_SET_HOLDER(d_logHolder);
    foundation::LockGuard guard(&d_mutex);
    while (d_state == HIWATERMARK) {
        QV_LOG_DEBUG << "Blocking on flush";
        d_stateCondition.wait(&d_mutex);
    }
}

// Only begins the shutdown. STARTING becomes WAITING_TO_CLOSE, which the connect job or a session
// event completes; a running session becomes STOPPING until SESSION_DOWN. In other states nothing
// happens, so a repeated call changes nothing.
int PlatformTransportTcp::stop()
{
    int handle = 0;
    {
        foundation::ReaderWriterLockGuard read(&d_interfaceLock,
                                               foundation::ReaderWriterLockGuard::e_READ);
        foundation::LockGuard guard(&d_mutex);
        if (d_state == STARTING) {
            setState(WAITING_TO_CLOSE);
        }
        else if (d_state == STARTED || d_state == HIWATERMARK) {
            // Taken out under the locks but closed after them, because the down event needs the
            // write lock.
            handle = d_handle;
            d_handle = 0;
            setState(STOPPING);
        }
    }
    if (handle != 0) {
        d_sessionPool_p->closeHandle(handle);
    }
    return 0;
}

// Splits at the first colon and wants nothing but a decimal port from 1 to 65535 after it.
// host:8194 is accepted; host:, host:0, host:80x and host:70000 give -1 and leave the stored
// address alone.
int PlatformTransportTcp::setAddress(const std::string& address)
{
    const std::size_t colon = address.find(':');
    if (address.empty() || colon == std::string::npos) {
        return -1;
    }
    const char* begin = address.data() + colon + 1;
    const char* end = address.data() + address.size();
    unsigned int port = 0;
    const std::from_chars_result parsed = std::from_chars(begin, end, port, 10);
    // For 80x the parser stops at the x without an error, which shows only in ptr; a number too
    // big for the type shows in ec.
    if (begin == end || parsed.ec != std::errc() || parsed.ptr != end || port < 1 ||
        port > 65535) {
        return -1;
    }
    foundation::LockGuard guard(&d_addressMutex);
    d_host = address.substr(0, colon);
    d_port.store(static_cast<int>(port));
    return 0;
}

// Knows the listed server features and LOCAL_IPADDRESS once a session has been up; on -1 the value
// is left unchanged.
int PlatformTransportTcp::getProperty(std::string* value, const std::string& name)
{
    foundation::LockGuard guard(&d_mutex);
    const auto found = d_properties.find(name);
    if (found == d_properties.end()) {
        return -1;
    }
    *value = found->second;
    return 0;
}

std::string PlatformTransportTcp::address()
{
    foundation::LockGuard guard(&d_addressMutex);
    return d_host + ":" + std::to_string(d_port.load());
}

int PlatformTransportTcp::getTlsStatus(TlsStatus* status)
{
    // Keeps the session in place until the cipher name is copied; on -1 the status is left
    // unchanged.
    foundation::ReaderWriterLockGuard read(&d_interfaceLock,
                                           foundation::ReaderWriterLockGuard::e_READ);
    foundation::LockGuard guard(&d_mutex);
    if (d_state != STARTED || !d_interface_p) {
        return -1;
    }
    // The TLS negotiator records the state and the cipher.
    const api::SessionInfo& info = d_interface_p->sessionInformation();
    status->d_state = info.sslState();
    status->d_cipher = info.sslState() == 2
                           ? std::string(info.negotiatedCipher().data(),
                                         info.negotiatedCipher().size())
                           : std::string();
    return 0;
}

bool PlatformTransportTcp::isCompressed()
{
    foundation::ReaderWriterLockGuard read(&d_interfaceLock,
                                           foundation::ReaderWriterLockGuard::e_READ);
    foundation::LockGuard guard(&d_mutex);
    // Evaluated left to right, so the session is asked only when there is one; every state but
    // STARTED gives false.
    return d_state == STARTED && d_interface_p &&
           d_interface_p->sessionInformation().compressionUsed() != 0;
}

// Counts the session's own cache, without the messages in d_pending.
int PlatformTransportTcp::writeQueueSize()
{
    foundation::ReaderWriterLockGuard read(&d_interfaceLock,
                                           foundation::ReaderWriterLockGuard::e_READ);
    return d_interface_p ? d_interface_p->writeCacheSize() : 0;
}

}  // namespace qvlink
