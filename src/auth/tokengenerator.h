#ifndef SRC_AUTH_TOKENGENERATOR_H
#define SRC_AUTH_TOKENGENERATOR_H

// `TokenGenerator`: obtains user tokens from the platform's token service
// and asks it for copies of an existing token. A session makes one and
// shares it between its own token generation for the application and the
// authorization manager, which clones tokens so that one token-based
// authorization request can go out on every connection.
//
// Both kinds of request are service requests (message type 1214) for the
// token service (service code 113) with a BER payload, sent through the
// session's request provider, which chooses the connection by the service
// code and reports the answer through a callback.
//
// - generate: the outcome is an event of type 14 (TOKEN_STATUS) holding
//   one admin message, TokenGenerationSuccess with the element "token" or
//   TokenGenerationFailure with a reason, appended to the event queue given
//   with the request or else published through the session's event
//   publisher; then the caller's completion is called.
// - clone: the outcome goes to the caller's success or failure function,
//   never to an event queue.
//
// A request is pending from its send until its answer is handled or it is
// cancelled (by `cancel`, by the canceller, or by purging the event queue
// it was sent with); a cancelled request delivers nothing afterwards. The
// pending set maps each id to the request that holds it, so that a request
// sent again under an id freed by a cancel is never ended by the answer,
// the completion or the queue purge of the one cancelled: each of those
// touches only its own request's entry.
//
// Concurrency: one mutex guards the pending set and is held across every
// send and every cancel at the request provider (lock order: the caller's
// locks, then this mutex, then the request provider's). The response
// handlers run on the request provider's threads; they release the mutex
// before they deliver an event or call a caller's function.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "groups/api/messages/token.h"
#include "groups/api/wire/messageprolog.h"
#include "src/auth/authoptionsimpl.h"
#include "src/common/correlationid.h"
#include "src/common/correlationregistry.h"
#include "src/common/lifetimeguard.h"
#include "src/common/requestguid.h"
#include "src/platform/platformconnection.h"
#include "src/services/requestprovider.h"

namespace qvlink {

class AdminServiceHolder;
class EventImpl;
class EventPublisher;
class EventQueueImpl;

// A failure handed between components: the failure function of a clone
// request receives one.
struct ErrorRecord {
    std::int32_t d_code = 0;
    std::string d_message;
    std::string d_source;
    std::string d_category;
    std::string d_subcategory;
};

class TokenGenerator {
  public:
    // The log category, numbered with the session number.
    static constexpr const char* k_LOG_CATEGORY = "qvlink.session.tokengenerator";

    // The token service's code and the message type of its requests.
    static constexpr std::uint32_t k_TOKEN_SERVICE_CODE = 113;
    static constexpr int k_SERVICE_REQUEST = 1214;

    // Called once when a generate request ends, unless it was cancelled by
    // id: (correlation id, failed, the token on success, the request
    // identifier when known).
    using Completion =
        std::function<void(const CorrelationId& correlationId, bool failed,
                           const std::string& token, const std::optional<RequestGuid>& requestId)>;

    // A clone's success: (correlation id, the cloned tokens in the order
    // received, the request identifier).
    using CloneSuccess =
        std::function<void(const CorrelationId& correlationId,
                           const std::vector<std::string>& tokens,
                           const std::optional<RequestGuid>& requestId)>;

    // A clone's failure: (correlation id, why, the request identifier).
    using CloneFailure =
        std::function<void(const CorrelationId& correlationId, const ErrorRecord& error,
                           const std::optional<RequestGuid>& requestId)>;

    // `eventPublisher` receives the events of generate requests sent
    // without an event queue. A null allocator means the default. The
    // generator must be owned by a shared pointer: the event queues'
    // purge hooks hold it weakly.
    TokenGenerator(int sessionNumber,
                   const std::shared_ptr<AdminServiceHolder>& adminServiceHolder,
                   const std::shared_ptr<foundation::BlobBufferFactory>& blobBufferFactory,
                   const std::shared_ptr<RequestProvider>& requestProvider,
                   const std::shared_ptr<EventPublisher>& eventPublisher,
                   foundation::Allocator* allocator = nullptr);

    // Neither cancels nor completes the requests still pending; waits for
    // the answer handlers and queue purge hooks running on other threads,
    // and makes later ones do nothing.
    virtual ~TokenGenerator();

    TokenGenerator(const TokenGenerator&) = delete;
    TokenGenerator& operator=(const TokenGenerator&) = delete;

    // Builds a token request from `authOptions` and `ipAddressHint`
    // (`TokenUtil::createTokenRequest`) and sends it under `correlationId`;
    // the outcome goes to `eventQueue` when given, else to the event
    // publisher, and then `completion` is called. Returns 0 once the request
    // was handed to the request provider; otherwise the code of the request
    // builder, or 6 when the request could not be encoded or the request
    // provider refused it (it is stopping), with the last-error text set:
    // nothing was registered and `completion` is never called.
    virtual int generateToken(const CorrelationId& correlationId,
                              const std::shared_ptr<EventQueueImpl>& eventQueue,
                              const AuthOptionsImpl& authOptions,
                              const std::string& ipAddressHint, const Completion& completion);

    // Asks for `numCopies` copies of `token` under `correlationId`; exactly
    // one of `onSuccess` and `onFailure` is called with the outcome unless
    // the request is cancelled. Returns 0 once the request was handed to the
    // request provider, or 6 with the last-error text set when it could not
    // be encoded or the request provider refused it (neither function is
    // then called).
    virtual int cloneToken(const std::string& token, int numCopies,
                           const CorrelationId& correlationId, const CloneSuccess& onSuccess,
                           const CloneFailure& onFailure);

    // Cancels the pending request of `correlationId`, of either kind; an id
    // that is not pending is ignored. Nothing is called for the cancelled
    // request afterwards, not even a generate request's completion: the
    // canceller's caller has already given up the id, which may belong to
    // a new request by the time the old answer arrives.
    virtual void cancel(const CorrelationId& correlationId);

    // The shared function that cancels a list of correlation ids as
    // `cancel` does; the same function on every call. The session registers
    // it under each token request's correlation id.
    const CancelCallback& canceller() const { return d_canceller; }

    // The number of requests pending (for tests and diagnostics).
    std::size_t numPendingRequests() const;

  protected:
    // Encodes `request` into `*payload` with `*prolog` set up for the token
    // service: 0, or the encoder's result.
    virtual int encodeRequest(foundation::Blob* payload, api::MessageProlog* prolog,
                              const api::token::Request& request) const;

  private:
    // One request sent and not yet ended: the holder of its id's entry in
    // the pending set. A generate request's is shared by its answer handler
    // and the purge hook of its event queue, and whichever ends it calls the
    // completion, once; a cancel by id marks it completed, so that nothing
    // is called for it afterwards. A clone request's has no completion.
    struct PendingRequest {
        CorrelationId d_correlationId;
        Completion d_completion;
        std::atomic<bool> d_completed{false};

        // Calls the completion unless it was called before or the request
        // was cancelled.
        void complete(bool failed, const std::string& token,
                      const std::optional<RequestGuid>& requestId);
    };

    // Keys hashed by the id's value; equal when kind, class id and value
    // are. Each entry holds the request that owns the id.
    using PendingRequests = std::unordered_map<
        CorrelationId, std::shared_ptr<PendingRequest>, std::hash<CorrelationId>,
        std::equal_to<CorrelationId>,
        foundation::StlAllocator<std::pair<const CorrelationId, std::shared_ptr<PendingRequest>>>>;

    // Forgets those of `correlationIds` that are pending, marks their
    // requests cancelled and has the request provider drop them: the ids
    // that were pending.
    std::vector<CorrelationId> cancelCorrelationIds(const std::vector<CorrelationId>& correlationIds);

    // Forgets `request`'s entry when it still owns its id and has the
    // request provider drop it: whether it did. Does not mark the request.
    bool cancelOwn(const std::shared_ptr<PendingRequest>& request);

    // Removes `request`'s entry when it owns its id (mutex held): whether
    // it did.
    bool eraseOwn(const PendingRequest* request);

    // Registers `request` as pending under its id unless the id is held
    // already, and sends with `handler` (the mutex is taken here). With
    // `eventQueue`, the queue remembers `request` with a purge hook that
    // cancels it and, when it still held its id, completes it as failed.
    // Returns the provider's result; a provider that refuses (it is stopping
    // and will never call the handler) leaves nothing registered.
    int send(const api::MessageProlog& prolog, const foundation::Blob& payload,
             const std::shared_ptr<PendingRequest>& request,
             const std::shared_ptr<EventQueueImpl>& eventQueue, const ResponseCallback& handler);

    // A new pending request for `correlationId`, with no completion.
    std::shared_ptr<PendingRequest> newPendingRequest(const CorrelationId& correlationId) const;

    // One answer to a request as the response handlers take it: what the
    // request provider delivered, the request id copied out of its pointer.
    struct Answer {
        RequestResult::Type d_result;
        const api::MessageProlog& d_prolog;
        const foundation::Blob& d_payload;
        std::optional<RequestGuid> d_requestId;
    };

    // The handler of a request's answers: `onAnswer` with each answer while
    // this generator lives; an answer that arrives after it is gone is
    // ignored.
    ResponseCallback whileAlive(std::function<void(const Answer& answer)> onAnswer) const;

    // Logs `logText` for a request that could not be encoded or sent, with
    // its result code `rc`, and stores the failure as the last error
    // (INTERNAL_ERROR, the printf format `errorFormat` applied to `rc`):
    // the code stored.
    int refuseRequest(int rc, const char* logText, const char* errorFormat);

    void onGenerateTokenResponse(const std::shared_ptr<PendingRequest>& generate,
                                 const std::shared_ptr<EventQueueImpl>& eventQueue,
                                 const Answer& answer);

    void onCloneTokenResponse(const std::shared_ptr<PendingRequest>& clone,
                              const CloneSuccess& onSuccess, const CloneFailure& onFailure,
                              const Answer& answer);

    // A TokenGenerationFailure event for `correlationId` with the reason
    // (no subcategory when `subcategory` is null).
    std::shared_ptr<EventImpl> failureEvent(const CorrelationId& correlationId,
                                            const std::optional<RequestGuid>& requestId,
                                            std::int32_t code, const std::string& source,
                                            const std::string& category,
                                            const std::string* subcategory,
                                            const std::string& description);

    // Appends `event` to `eventQueue` (after the queue forgot `generate`)
    // or publishes it; no lock held.
    void deliver(const std::shared_ptr<EventImpl>& event,
                 const std::shared_ptr<EventQueueImpl>& eventQueue,
                 const std::shared_ptr<PendingRequest>& generate);

    foundation::Allocator* d_allocator_p;
    std::shared_ptr<AdminServiceHolder> d_adminServiceHolder;
    std::shared_ptr<foundation::BlobBufferFactory> d_blobBufferFactory;
    std::shared_ptr<RequestProvider> d_requestProvider;
    std::shared_ptr<EventPublisher> d_eventPublisher;
    mutable foundation::Mutex d_mutex;
    PendingRequests d_pendingRequests;  // guarded by d_mutex
    CancelCallback d_canceller;
    foundation::ComponentCategoryHolder d_logger;
    std::shared_ptr<LifetimeGuard> d_lifetime;  // closed first by the destructor
};

}  // namespace qvlink

#endif
