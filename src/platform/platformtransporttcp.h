#ifndef SRC_PLATFORM_PLATFORMTRANSPORTTCP_H
#define SRC_PLATFORM_PLATFORMTRANSPORTTCP_H

// A platform transport over one TCP session of the shared session pool.
//
// `start` posts a connect job on the manager's dispatcher queue; the job
// resolves the server and asks the session pool to connect, with the client
// session factory negotiating the new channel. The pool's events for the
// attempt move the state (IDLE, STARTING, STARTED, STOPPING, STOPPED,
// FAILED, HIWATERMARK, WAITING_TO_CLOSE) and reach the owner as CONNECTED,
// FAILED or TERMINATED; every failure of one attempt after the first is
// ignored.
//
// Sending: a payload of 12 MiB or more is refused, and so is a message type
// outside 900-1999 (0x20002, "sendMessage failed: message type <type> is
// outside 900-1999"), which the server would close the connection on; with
// no session the send fails. A message is written at once unless messages are pending or a
// write in the same call was refused; it is then queued (sharing the
// payload's buffers) and written, in order, when the channel reports its
// write cache drained below the low-water mark. A write reporting the
// connection dead fails the send.
//
// Threads and locks: every callback handed out holds a weak reference to
// the transport and does nothing once it is gone. The reader-writer lock
// (taken for writing only to set and clear the session) comes before the
// mutex; neither is held while writing, while calling the owner, or while
// closing a session.
//
// Logging: the category "qvlink.session.transporttcp.{<session>}.<<host>:<port>>
// { platformId=<id> }".

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "foundation/buffers/blob.h"
#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/socket/ipv4address.h"
#include "foundation/threads/condition.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/readerwriterlock.h"
#include "foundation/time/timeinterval.h"
#include "groups/api/wire/messageprolog.h"
#include "src/events/eventdispatcherint.h"
#include "src/platform/apiinterfaceimpl.h"
#include "src/platform/clientsessionfactory.h"
#include "src/platform/kendroadapter.h"
#include "src/platform/platformtransport.h"
#include "src/platform/sessionpool.h"

namespace qvlink {

class PlatformTransportTcp : public PlatformTransport {
  public:
    enum State {
        IDLE = 0,
        STARTING = 1,
        STARTED = 2,
        STOPPING = 3,
        STOPPED = 4,
        FAILED_STATE = 5,
        HIWATERMARK = 6,
        WAITING_TO_CLOSE = 7
    };

    // The largest payload plus one.
    static constexpr int k_MAX_PAYLOAD_NUM_BYTES = 12582912;

    // The message types a platform server accepts.
    static constexpr int k_MIN_MESSAGE_TYPE = 900;
    static constexpr int k_MAX_MESSAGE_TYPE = 1999;

    // The manager's dispatcher queue at the time of the call.
    using QueueIdFunction = std::function<int()>;

    // `sessionPool`, `dispatcher` and `adapter` (null: the session pool
    // connects) are not owned and must outlive the transport.
    PlatformTransportTcp(const std::string& host, int port, SessionPool* sessionPool,
                         EventDispatcherInt* dispatcher,
                         const std::shared_ptr<ApiInterfaceImplFactory>& sessionFactory,
                         int clientType, const std::string& featureText, int clientMode,
                         const QueueIdFunction& queueId, int sessionInstance, int platformId,
                         KendroAdapter* adapter = nullptr,
                         foundation::Allocator* allocator = nullptr,
                         const ClientSessionFactory::Clock& clock = ClientSessionFactory::Clock());

    // Neither stops the transport nor closes its session; waits until no
    // callback is inside the locks.
    ~PlatformTransportTcp() override;

    PlatformTransportTcp(const PlatformTransportTcp&) = delete;
    PlatformTransportTcp& operator=(const PlatformTransportTcp&) = delete;

    // The owner's shared pointer, to which every callback is bound; set
    // once, right after construction.
    void setSelf(const std::weak_ptr<PlatformTransportTcp>& self) { d_self = self; }

    int start(const StateCallback& stateCallback, const DataCallback& dataCallback,
              const foundation::TimeInterval& connectTimeout) override;
    int stop() override;
    SendResult sendMessage(const api::MessageProlog& prolog,
                           const foundation::Blob& payload) override;
    void flush() override;
    int setAddress(const std::string& address) override;
    int getProperty(std::string* value, const std::string& name) override;
    std::string address() override;
    int getTlsStatus(TlsStatus* status) override;
    bool isCompressed() override;
    int writeQueueSize() override;

    State state() const;

    // "IDLE" ... "WAITING_TO_CLOSE", or "INVALID_STATE".
    static const char* stateName(int state);

    // The session pool's callback of one attempt (public for the tests
    // that play the session pool).
    void onSessionPoolEvent(int event, int handle, foundation::TransportSession* session,
                            const std::shared_ptr<std::atomic<bool>>& attemptFailed);

    // The log category's name.
    const std::string& categoryName() const { return d_categoryName; }

  private:
    struct PendingMessageInfo {
        PendingMessageInfo(const api::MessageProlog& prolog, const foundation::Blob& payload)
        : d_prolog(prolog)
        , d_payload(payload)
        {
        }

        api::MessageProlog d_prolog;
        foundation::Blob d_payload;
    };

    using PendingQueue = std::deque<std::shared_ptr<PendingMessageInfo>>;

    // The connect job, on a dispatcher thread.
    void connect(const std::string& host, int port, const foundation::TimeInterval& timeout);

    // With the mutex held: logs the change and broadcasts it.
    void setState(int newState);

    // With the mutex held: the peer text, or "Not connected".
    std::string peerName() const;

    // With the mutex held: logs an event that does not fit the state.
    void ignored(int severity, const char* reason);

    // With the mutex held (once): writes the pending queue in order until a
    // write fails; the last result.
    int flushPendingMessageQueue();

    // Calls the owner's state callback (no lock held).
    void report(EventType event, int code);

    // The data callback of the session.
    void onData(const api::MessageProlog& prolog, const foundation::Blob& payload);

    // With both locks held: copies the peer properties from `session`.
    void copyPeerProperties(ApiInterfaceImpl* session);

    std::weak_ptr<PlatformTransportTcp> d_self;
    std::string d_host;                     // under the address mutex
    std::atomic<int> d_port;
    foundation::Mutex d_addressMutex;
    std::string d_peer;                     // under the mutex
    SessionPool* d_sessionPool_p;
    EventDispatcherInt* d_dispatcher_p;
    // Shared with the session pool's callback of each attempt, so that the
    // pool can give a session back after the transport is gone.
    std::shared_ptr<ClientSessionFactory> d_clientSessionFactory;
    int d_clientMode;
    ApiInterfaceImpl* d_interface_p = nullptr;  // under the reader-writer lock
    int d_handle = 0;                           // under the mutex
    mutable foundation::ReaderWriterLock d_interfaceLock;
    mutable foundation::Mutex d_mutex;
    int d_state = IDLE;                         // under the mutex
    std::string d_categoryName;
    foundation::ComponentCategoryHolder d_logHolder;
    StateCallback d_stateCallback;              // under the mutex
    DataCallback d_dataCallback;                // under the mutex
    std::map<std::string, std::string> d_properties;  // under the mutex
    PendingQueue d_pending;                     // under the mutex
    foundation::Condition d_stateCondition;
    QueueIdFunction d_queueId;
    KendroAdapter* d_adapter_p;
    foundation::Allocator* d_allocator_p;
};

}  // namespace qvlink

#endif
