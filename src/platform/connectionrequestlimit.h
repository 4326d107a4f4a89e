#ifndef SRC_PLATFORM_CONNECTIONREQUESTLIMIT_H
#define SRC_PLATFORM_CONNECTIONREQUESTLIMIT_H

// The bound on the requests a platform connection has in flight.
//
// The limit counts the requests handed to the transport and not yet
// answered, cancelled or aborted. While that count has reached the bound
// (0 or less: no bound), further requests wait, oldest first, and are sent
// one by one as answers come back. A request cancelled while waiting is
// dropped without a word to the server; one cancelled after it was sent
// gives its slot back and is followed by a CANCEL message (type 1226,
// service code 0, one context-id word: the request's id, no payload).
//
// The limit runs no thread of its own: draining the waiting requests and
// telling the connection that a request really went out (the request-sent
// listener, called with the transport's result, the id and the prolog) are
// jobs handed to the job enqueuer, which must run the jobs of one limit one
// at a time.
//
// Threads and locks: the mutex guards the waiting list; the count changes by
// atomic steps. The transport is never called with the mutex held; the
// enqueuer is (when a drain is scheduled). The check of the count against
// the bound and the increment after a send are not one step, so the count
// may pass the bound briefly by the sends in progress.
//
// Logging: the category "qvlink.session.ConnectionRequestLimitImpl" followed
// by the connection's suffix (".{<session>}.<<host>:<port>>").

#include <atomic>
#include <functional>
#include <list>
#include <string>

#include "foundation/buffers/blob.h"
#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "groups/api/wire/messageprolog.h"
#include "src/platform/platformtransport.h"

namespace qvlink {

class ConnectionRequestLimit {
  public:
    // Called with the transport's send result, the request's context id and
    // its prolog once the request was handed to the transport.
    using RequestSentListener = std::function<void(PlatformTransport::SendResult result,
                                                   unsigned int contextId,
                                                   const api::MessageProlog& prolog)>;

    virtual ~ConnectionRequestLimit();

    // Sends the request now, or keeps it waiting behind the bound: 0 when
    // sent or kept, else the transport's send result.
    virtual int sendRequest(unsigned int contextId, const api::MessageProlog& prolog,
                            const foundation::Blob& payload) = 0;

    // Drops a waiting request (0, nothing sent), or gives a sent request's
    // slot back and sends its CANCEL message (that send's result).
    virtual int cancelRequest(unsigned int contextId) = 0;

    // Sends the CANCEL message of `contextId`: the transport's result.
    virtual int sendCancel(unsigned int contextId) = 0;

    // Gives one slot back (the request was answered) and lets the next
    // waiting request go.
    virtual void requestCompleted(unsigned int contextId) = 0;

    // Drops every waiting request and sets the count to 0.
    virtual void reset() = 0;

    // Replaces the request-sent listener.
    virtual void setRequestSentListener(const RequestSentListener& listener) = 0;
};

class ConnectionRequestLimitImpl : public ConnectionRequestLimit {
  public:
    using Job = std::function<void()>;
    // Queues a job: 0 when it was queued.
    using JobEnqueuer = std::function<int(const Job& job)>;

    // The CANCEL message type.
    static constexpr int k_CANCEL_MESSAGE_TYPE = 1226;

    // `transport` is not owned and must outlive the limit. `categorySuffix`
    // follows the category name; `bound` 0 or less means no bound.
    ConnectionRequestLimitImpl(PlatformTransport* transport, const JobEnqueuer& enqueuer,
                               const RequestSentListener& listener,
                               const std::string& categorySuffix, int bound,
                               foundation::Allocator* allocator = nullptr);
    ~ConnectionRequestLimitImpl() override;

    ConnectionRequestLimitImpl(const ConnectionRequestLimitImpl&) = delete;
    ConnectionRequestLimitImpl& operator=(const ConnectionRequestLimitImpl&) = delete;

    int sendRequest(unsigned int contextId, const api::MessageProlog& prolog,
                    const foundation::Blob& payload) override;
    int cancelRequest(unsigned int contextId) override;
    int sendCancel(unsigned int contextId) override;
    void requestCompleted(unsigned int contextId) override;
    void reset() override;
    void setRequestSentListener(const RequestSentListener& listener) override;

    // Requests handed to the transport and not given back.
    int outstandingCount() const { return d_outstandingCount.load(); }

    // Requests waiting behind the bound.
    int numPending() const;

    const std::string& categoryName() const { return d_categoryName; }

  private:
    struct PendingRequest {
        PendingRequest(unsigned int contextId, const api::MessageProlog& prolog,
                       const foundation::Blob& payload)
        : d_contextId(contextId)
        , d_prolog(prolog)
        , d_payload(payload)
        {
        }

        unsigned int d_contextId;
        api::MessageProlog d_prolog;
        foundation::Blob d_payload;
    };

    using PendingList = std::list<PendingRequest, foundation::StlAllocator<PendingRequest>>;

    // Sends without the mutex and tells the listener through a job.
    int sendRaw(unsigned int contextId, const api::MessageProlog& prolog,
                const foundation::Blob& payload);

    // With the mutex held: queues a drain job when requests are waiting.
    void scheduleDrain();

    // The drain job.
    void drain();

    PlatformTransport* d_transport_p;
    PendingList d_pending;           // under the mutex
    mutable foundation::Mutex d_mutex;
    std::atomic<int> d_outstandingCount{0};
    int d_bound;
    JobEnqueuer d_enqueuer;
    std::string d_categoryName;
    foundation::ComponentCategoryHolder d_logHolder;
    RequestSentListener d_listener;  // under the listener mutex
    mutable foundation::Mutex d_listenerMutex;
    foundation::Allocator* d_allocator_p;
};

}  // namespace qvlink

#endif
