#ifndef SRC_REQUESTS_REQUESTMANAGER_H
#define SRC_REQUESTS_REQUESTMANAGER_H

// `RequestManager`: sends the requests an application builds from a
// service's operation and hands to the session's `sendRequest`, and turns
// their results into the application's events.
//
// A request is checked (it must have an operation, and not an
// authorization one), cut into pieces along the operation's pivot element
// (at most the operation's maximum number of pivot values per piece; a
// non-positive maximum means no cut), each piece BER-encoded from the
// request's element tree (which is only read: a piece neither copies nor
// changes it) with a prolog of message type 1214 on the operation's service
// id, and all pieces handed to the request provider as one split request
// that retries on failover. Each piece's prolog carries, in this order:
//   26    the request GUID (the request's own, else a fresh version-4 one
//         per send; the same on every piece);
//   8     00 01 00 00 00 00 00 00, the piece's pivot offset and the pivot's
//         total number of values (32-bit each), when the request's top
//         element has the pivot member;
//   20    the preferred route (64 bits), when one is passed;
//   2     the operation's time-out (32 bits), unless 0;
//   1047  the feature usage of the request label, NUL-terminated and
//         padded with 1 to 4 NULs, unless empty;
//   24    the service's catalog id (`requestedServiceId`) as a BER
//         `ServiceIdentificationOption` padded to whole words, when the
//         service has one.
//
// Results: partial and final responses become response events (PARTIAL_
// RESPONSE 6, RESPONSE 5); every failure a REQUEST_STATUS (4) event holding
// a RequestFailure admin message (source "Session", error code -1, the
// category and description of the failure). Events go to the request's own
// event queue when it has one, otherwise to the session's publisher.
//
// A request ends exactly once: with its final response, with a failure,
// when its queue is purged (no event), or when the session cancels its
// correlation id (no event). One atomic claim decides which of these that
// may race wins; the loser does nothing. Ending a request removes it from
// the manager and from its queue's pending requests and calls its
// completion once (the session's, which releases the correlation id); a
// final response or a failure ends the request before its event is
// delivered, so that the id may be used again as soon as the event is seen.
// A purge or a cancel first cancels the request in the request provider,
// then completes it.
//
// The manager keeps, per request, a share of its service (which keeps the
// operation alive), never the `RequestImpl`: the application may destroy or
// resend the request as soon as `sendRequest` returns.
//
// Thread safety: `sendRequest` may be called from any thread; results,
// purges and cancels arrive on other threads. Work handed out (the
// response callbacks, the queue's cancel hooks, the cancel function) reaches
// the manager through a lifetime guard and does nothing once it is gone.
//
// Logging: "qvlink.session.requestmanager.{<session>}"; the purge's TRACE
// "Cancel called" under "qvlink.RequestManager".

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/correlationid.h"
#include "src/common/correlationregistry.h"
#include "src/common/lifetimeguard.h"
#include "src/common/requestguid.h"
#include "src/platform/platformconnection.h"

namespace qvlink {

class AdminServiceHolder;
class EventImpl;
class EventPublisher;
class EventQueueImpl;
class RequestImpl;
class RequestProvider;
class ServiceImpl;
class ServiceImplOperation;
class UserHandleImpl;

class RequestManager {
  public:
    // Called once when an accepted request ends, with its correlation id.
    using Completion = std::function<void(const CorrelationId& correlationId)>;

    static constexpr const char* k_LOG_CATEGORY = "qvlink.session.requestmanager";
    static constexpr std::uint16_t k_REQUEST_MESSAGE_TYPE = 1214;
    static constexpr std::uint16_t k_PREFERRED_ROUTE_OPTION = 20;
    static constexpr std::uint16_t k_ERRORCOMM_MESSAGE_TYPE = 956;
    static constexpr std::uint32_t k_ERRORCOMM_SERVICE_CODE = 9;
    static constexpr int k_BACKEND_TIMEOUT = -2199;
    static constexpr int k_REQUEST_FAILURE = 4;        // the admin message number
    static constexpr int k_REQUEST_STATUS_EVENT = 4;   // the event type
    static constexpr int k_MESSAGE_LOG_SEVERITY = 128;

    // Keeps shares of the provider, the admin service holder, the blob
    // buffer factory and the publisher; a null allocator means the default.
    RequestManager(const std::shared_ptr<RequestProvider>& requestProvider,
                   const std::shared_ptr<AdminServiceHolder>& adminServiceHolder,
                   const std::shared_ptr<foundation::BlobBufferFactory>& blobBufferFactory,
                   const std::shared_ptr<EventPublisher>& eventPublisher, int sessionNumber,
                   foundation::Allocator* allocator = nullptr);

    // Closes the lifetime guard (waiting for work in progress); a request
    // still open is left to the provider, which reports to nobody.
    virtual ~RequestManager();

    RequestManager(const RequestManager&) = delete;
    RequestManager& operator=(const RequestManager&) = delete;

    // 0 when the request was handed to the request provider; otherwise the
    // C-interface code, with the calling thread's last error set and the
    // completion never called:
    //   0x20002 "Invalid Request" (no operation),
    //   0x20002 "Attempt to send non authorization request for a
    //            authorization operation '<op>' on service '<service>'.",
    //   6 "Internal error: failed to encode request",
    //   6 "Internal error: failed to encode service ident",
    //   6 "Internal error: failed to append service ident",
    //   6 "Internal error: failed to send request" (provider stopped).
    // `identity` and `eventQueue` may be null; `preferredRoute` is null
    // unless the session found a route.
    virtual int sendRequest(const RequestImpl& request, const CorrelationId& correlationId,
                            const std::shared_ptr<const UserHandleImpl>& identity,
                            const std::shared_ptr<EventQueueImpl>& eventQueue,
                            const std::string& requestLabel, const Completion& completion,
                            const std::uint64_t* preferredRoute);

    // The cancel function that the session registers with every request's
    // correlation id: it ends the named requests here (no event, completion
    // once) and cancels them in the request provider. The same function for
    // the manager's whole life.
    const CancelCallback& canceller() const { return d_canceller; }

    // The number of requests sent and not ended yet.
    std::size_t numPendingRequests() const;

  private:
    struct PendingRequest;
    using PendingRequests = std::unordered_map<CorrelationId, std::shared_ptr<PendingRequest>>;

    // Builds the pieces of `request` into `prologs` and `payloads`: 0, or
    // the refusal's code (last error set).
    int buildPieces(std::vector<api::MessageProlog>* prologs,
                    std::vector<foundation::Blob>* payloads, const RequestImpl& request,
                    const RequestGuid& guid, const std::string& featureUsage,
                    const std::uint64_t* preferredRoute);

    // One result of the request `pending`.
    void onResult(const std::shared_ptr<PendingRequest>& pending, RequestResult::Type type,
                  const api::MessageProlog& prolog, const foundation::Blob& payload,
                  const RequestGuid* requestGuid);

    // The queue's cancel hook of `pending` (a purge).
    void onEventQueueCancel(const std::shared_ptr<PendingRequest>& pending);

    // The session's cancel of `correlationIds`.
    void cancelCorrelationIds(const std::vector<CorrelationId>& correlationIds);

    // Removes `pending` from the manager (when it still holds it under its
    // id) and from its queue, then calls its completion; the caller won
    // the request's claim.
    void finish(const std::shared_ptr<PendingRequest>& pending);

    // Removes `pending` from the map when the map holds it; under the mutex.
    bool eraseOwn(const PendingRequest* pending);

    void deliverRequestFailure(const std::shared_ptr<PendingRequest>& pending,
                               const char* category, const char* description);

    void deliver(const std::shared_ptr<PendingRequest>& pending,
                 const std::shared_ptr<EventImpl>& event);

    foundation::Allocator* d_allocator_p;
    std::shared_ptr<RequestProvider> d_requestProvider;
    std::shared_ptr<AdminServiceHolder> d_adminServiceHolder;
    std::shared_ptr<foundation::BlobBufferFactory> d_blobBufferFactory;
    std::shared_ptr<EventPublisher> d_eventPublisher;
    foundation::ComponentCategoryHolder d_logger;
    mutable foundation::Mutex d_mutex;
    PendingRequests d_pendingRequests;  // under d_mutex
    CancelCallback d_canceller;
    std::shared_ptr<LifetimeGuard> d_lifetime = std::make_shared<LifetimeGuard>();
};

}  // namespace qvlink

#endif
