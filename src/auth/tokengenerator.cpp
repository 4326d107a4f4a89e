/*
 * Asks the token service for new tokens and for copies of a token, and turns its answers into
 * callbacks and, for new tokens, token status events. Each request waits in a map under its
 * correlation id until an answer, a cancel or its event queue claims it by removing the entry
 * under d_mutex; whoever removes it decides how it ends. The send path registers a request before
 * handing it to the provider and undoes that when the provider refuses. Callbacks given to the
 * provider, the queue and the canceller run through a lifetime guard, since they may outlast the
 * generator.
 */
#include "src/auth/tokengenerator.h"

#include <functional>
#include <sstream>
#include <utility>

#include "foundation/buffers/blobstreambuf.h"
#include "foundation/logging/logmessage.h"
#include "groups/api/wire/messageutil.h"
#include "src/auth/tokenutil.h"
#include "src/common/errorutil.h"
#include "src/common/logattributes.h"
#include "src/common/logtext.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventpublisher.h"
#include "src/events/eventqueueimpl.h"
#include "src/events/simpleevent.h"
#include "src/services/admindictionaryutil.h"
#include "src/services/adminserviceholder.h"

namespace qvlink {

namespace tokenGeneratorDetail {
namespace {

// Admin message numbers of the outcomes of a generate request.
constexpr int k_TOKEN_GENERATION_FAILURE = 25;
constexpr int k_TOKEN_GENERATION_SUCCESS = 26;

constexpr std::size_t k_INITIAL_PENDING_CAPACITY = 100;

constexpr const char* k_SESSION = "Session";
constexpr const char* k_UNCLASSIFIED = "UNCLASSIFIED";
constexpr const char* k_IO_ERROR = "IO_ERROR";

// Copies the identifier, so the answer does not depend on the caller's pointer; null becomes an
// empty optional.
std::optional<RequestGuid> optionalGuid(const RequestGuid* requestId)
{
    return requestId ? std::optional<RequestGuid>(*requestId) : std::nullopt;
}

// An absent identifier still gives an attribute, built over a null value, so callers can log it
// without a check of their own.
foundation::LogAttribute requestIdOf(const std::optional<RequestGuid>& requestId)
{
    return requestId ? requestIdAttribute(foundation::NullableValue<RequestGuid>(*requestId))
                     : requestIdAttribute(foundation::NullableValue<RequestGuid>());
}

using api::message_util_detail::OneLine;

// `prefix` followed by `value` in its one-line print form.
template <class T>
std::string printed(const char* prefix, const T& value)
{
    std::ostringstream stream;
    stream << prefix << OneLine<T>{value};
    return stream.str();
}

// Decodes a token service answer in the encoding its prolog names: 0, or
// -1 when it cannot be read.
int decodeResponse(api::token::Response* response, const api::MessageProlog& prolog,
                   const foundation::Blob& payload)
{
    foundation::InBlobStreamBuf streamBuf(&payload);
    return api::MessageUtil::decodePayload(response, prolog.payloadEncoding(), &streamBuf);
}

// Copies by length, so the result does not depend on a terminating null in the source.
std::string text(const api::String& value)
{
    return std::string(value.data(), value.size());
}

// For failures found on this side: the source is the session, and the subcategory is left as the
// record's default. Errors reported by the service are copied field by field in
// onCloneTokenResponse instead.
ErrorRecord errorRecord(std::int32_t code, const char* message, const char* category)
{
    ErrorRecord record;
    record.d_code = code;
    record.d_message = message;
    record.d_source = k_SESSION;
    record.d_category = category;
    return record;
}

}  // namespace
}  // namespace tokenGeneratorDetail

TokenGenerator::TokenGenerator(int sessionNumber,
                               const std::shared_ptr<AdminServiceHolder>& adminServiceHolder,
                               const std::shared_ptr<foundation::BlobBufferFactory>& blobBufferFactory,
                               const std::shared_ptr<RequestProvider>& requestProvider,
                               const std::shared_ptr<EventPublisher>& eventPublisher,
                               foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_adminServiceHolder(adminServiceHolder)
, d_blobBufferFactory(blobBufferFactory)
, d_requestProvider(requestProvider)
, d_eventPublisher(eventPublisher)
, d_pendingRequests(PendingRequests::allocator_type(d_allocator_p))
, d_logger(k_LOG_CATEGORY, sessionNumber)
, d_lifetime(std::make_shared<LifetimeGuard>())
{
    d_pendingRequests.max_load_factor(1.0f);
    // With a load factor of 1, this makes room for 100 pending requests before the table has to
    // rehash.
    d_pendingRequests.reserve(tokenGeneratorDetail::k_INITIAL_PENDING_CAPACITY);
    const std::weak_ptr<LifetimeGuard> life = d_lifetime;
    // The canceller is shared and may be called after the generator is gone; the weak guard turns
    // such a call into nothing. The list of ids that were really cancelled is dropped here.
    d_canceller = std::make_shared<CancelFunction>(
        [this, life](const std::vector<CorrelationId>& correlationIds) {
            LifetimeGuard::runIfOpen(life, [&] { cancelCorrelationIds(correlationIds); });
        });
}

TokenGenerator::~TokenGenerator()
{
    // Closed in the destructor's body, before the members are destroyed, so that callbacks still
    // held elsewhere find the guard closed and do not use this object.
    d_lifetime->close();
}

std::size_t TokenGenerator::numPendingRequests() const
{
    foundation::LockGuard guard(&d_mutex);
    return d_pendingRequests.size();
}

// Fills both outputs for sending and returns 0, or returns the encoder's code. After a failure the
// prolog has no payload length set and neither output should be sent.
int TokenGenerator::encodeRequest(foundation::Blob* payload, api::MessageProlog* prolog,
                                  const api::token::Request& request) const
{
    // Service request for the token service, payload in BER.
    *prolog = api::MessageProlog(k_SERVICE_REQUEST, k_TOKEN_SERVICE_CODE, d_allocator_p);
    prolog->setPayloadEncoding(api::MessageUtil::e_BER);
    {
        // The block ends the stream buffer's life before the payload length is read below, so the
        // length is taken from the finished blob.
        foundation::OutBlobStreamBuf streamBuf(payload);
        const int rc =
            api::MessageUtil::encodePayload(&streamBuf, prolog->payloadEncoding(), request);
        if (rc != 0) {
            return rc;
        }
    }
    prolog->setPayloadNumBytes(static_cast<std::uint32_t>(payload->dataLength()));
    return 0;
}

// Runs the completion at most once, whichever of the answer and the queue's cancellation gets here
// first.
void TokenGenerator::PendingRequest::complete(bool failed, const std::string& token,
                                              const std::optional<RequestGuid>& requestId)
{
    // The exchange comes first, so the flag is raised even when there is no completion to call.
    // cancelCorrelationIds raises the same flag without calling anything, which silences every
    // later call of this method.
    if (!d_completed.exchange(true) && d_completion) {
        d_completion(d_correlationId, failed, token, requestId);
    }
}

// Removes the request only if the map entry is this very object. The caller must hold d_mutex, and
// a true result makes the caller the one that finishes the request.
bool TokenGenerator::eraseOwn(const PendingRequest* request)
{
    const auto found = d_pendingRequests.find(request->d_correlationId);
    // Comparing the id alone is not enough. If A is pending under id 7 and B was sent with id 7
    // too, the map still holds A; eraseOwn for B finds A, answers false and leaves A waiting.
    if (found == d_pendingRequests.end() || found->second.get() != request) {
        return false;
    }
    d_pendingRequests.erase(found);
    return true;
}

// Claims the request for cancellation and tells the provider to drop it. On false the request was
// already answered, cancelled or never held its id, and the provider is not told, since the id may
// belong to another request by now.
bool TokenGenerator::cancelOwn(const std::shared_ptr<PendingRequest>& request)
{
    foundation::LockGuard guard(&d_mutex);
    if (!eraseOwn(request.get())) {
        return false;
    }
    // Both the shared pointer and the function inside it can be empty, so each is checked before
    // the call.
    const CancelCallback providerCancel = d_requestProvider->cancelFunction();
    if (providerCancel && *providerCancel) {
        (*providerCancel)({request->d_correlationId});
    }
    return true;
}

// Registers the request with the map and, if there is one, the event queue, then sends it. Returns
// the provider's code; on a nonzero code both registrations are undone and the completion is not
// run, so the caller must report the failure.
int TokenGenerator::send(const api::MessageProlog& prolog, const foundation::Blob& payload,
                         const std::shared_ptr<PendingRequest>& request,
                         const std::shared_ptr<EventQueueImpl>& eventQueue,
                         const ResponseCallback& handler)
{
    const CorrelationId& correlationId = request->d_correlationId;
    // Held through registration and sending alike. An answer arriving on another thread waits for
    // this mutex before it looks up its request, so it cannot find a half-registered one.
    foundation::LockGuard guard(&d_mutex);
    d_pendingRequests.reserve(d_pendingRequests.size() + 1);
    // An id held by another request stays with it.
    d_pendingRequests.emplace(correlationId, request);
    if (eventQueue) {
        // The queue may call back after the generator is gone, so the callback goes through the
        // guard. The queue stores the request as an untyped item, which is why it is cast back
        // below.
        const std::weak_ptr<LifetimeGuard> life = d_lifetime;
        eventQueue->addPendingRequest(
            this, request, [this, life](void*, const std::shared_ptr<void>& item) {
                const auto pending = std::static_pointer_cast<PendingRequest>(item);
                LifetimeGuard::runIfOpen(life, [&] {
                    {
                        QV_LOG_SET_CATEGORY("qvlink.AuthorizationManager");
                        QV_LOG_TRACE << "Cancel called";
                    }
                    // Only a request still holding its id completes here: one
                    // whose answer is being handled completes there, and a
                    // later request under the same id is not this one's.
                    if (cancelOwn(pending)) {
                        pending->complete(true, std::string(), std::nullopt);
                    }
                });
            });
    }
    // The provider chooses the connection by the service code; a request it
    // cannot send comes back through the handler.
    const int rc = d_requestProvider->sendRequest(prolog, payload, correlationId, handler,
                                                  RequestProvider::Identity(), true,
                                                  ConnectionContext::defaultContext());
    // The erase compares objects, so when the id was already taken, the refusal of this request
    // does not remove the earlier one.
    if (rc != 0) {
        // Refused: the handler will never run, so nothing may wait for it.
        eraseOwn(request.get());
        if (eventQueue) {
            eventQueue->removePendingRequest(request.get());
        }
    }
    return rc;
}

// The request starts without a completion. generateToken adds one; cloneToken does not, because
// its result goes to the two callbacks bound into its handler.
std::shared_ptr<TokenGenerator::PendingRequest>
TokenGenerator::newPendingRequest(const CorrelationId& correlationId) const
{
    const auto pending = std::allocate_shared<PendingRequest>(
        foundation::StlAllocator<PendingRequest>(d_allocator_p));
    pending->d_correlationId = correlationId;
    return pending;
}

// Wraps an answer function as a provider callback that does nothing once the generator has closed
// its guard. The functions passed in are bound to a raw this pointer, so they must not reach the
// provider without this wrapper.
ResponseCallback
TokenGenerator::whileAlive(std::function<void(const Answer& answer)> onAnswer) const
{
    const std::weak_ptr<LifetimeGuard> life = d_lifetime;
    return [life, onAnswer = std::move(onAnswer)](
               RequestResult::Type result, const api::MessageProlog& prolog,
               const foundation::Blob& payload, const RequestGuid* requestId) {
        LifetimeGuard::runIfOpen(life, [&] {
            onAnswer(
                Answer{result, prolog, payload, tokenGeneratorDetail::optionalGuid(requestId)});
        });
    };
}

// Logs a request that could not be encoded or sent and records the error text. The caller gets the
// value of setErrorFormat, not rc; rc appears only in the log and in the text, so errorFormat
// needs exactly one integer placeholder.
int TokenGenerator::refuseRequest(int rc, const char* logText, const char* errorFormat)
{
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_ERROR << composeLogText(logText, foundation::LogAttribute("ResultCode", rc));
    return ErrorUtil::setErrorFormat(QVLINK_ERROR_INTERNAL_ERROR, errorFormat, rc);
}

// Returns 0 once the request is handed to the provider; the token itself arrives later through an
// event and the completion. On a nonzero return the method has neither published an event nor run
// the completion, so the return value is the only report.
int TokenGenerator::generateToken(const CorrelationId& correlationId,
                                  const std::shared_ptr<EventQueueImpl>& eventQueue,
                                  const AuthOptionsImpl& authOptions,
                                  const std::string& ipAddressHint, const Completion& completion)
{
    QV_LOG_SET_HOLDER(d_logger);
    using tokenGeneratorDetail::OneLine;

    api::token::Request request(d_allocator_p);
    api::token::GenerateTokenRequest& generate = request.makeGenerateTokenRequest();
    const TokenUtil::SystemQueries& queries = TokenUtil::systemQueries();
    const int built = TokenUtil::createTokenRequest(&generate, authOptions, ipAddressHint,
                                                    queries.d_logonInfo,
                                                    queries.d_directoryProperty);
    // This code goes back as it is, without the logging and error text that refuseRequest adds for
    // the encoding and sending steps.
    if (built != 0) {
        return built;
    }

    api::MessageProlog prolog(d_allocator_p);
    foundation::Blob payload(d_blobBufferFactory.get(), d_allocator_p);
    if (const int rc = encodeRequest(&payload, &prolog, request); rc != 0) {
        return refuseRequest(rc, "Unable to encode GenerateToken request",
                             "Unable to encode GenerateToken request, rc = %d");
    }

    const std::shared_ptr<PendingRequest> pending = newPendingRequest(correlationId);
    // Set before the send, because the answer may be handled on another thread as soon as send
    // releases the mutex.
    pending->d_completion = completion;
    QV_LOG_DEBUG << " <-- token request " << OneLine<api::token::Request>{request}
                 << " with cid=" << correlationId;
    // The handler holds its own shared references to the request and the queue, so both remain
    // valid for the answer even after the map entry is gone.
    const ResponseCallback handler = whileAlive(
        std::bind_front(&TokenGenerator::onGenerateTokenResponse, this, pending, eventQueue));
    if (const int rc = send(prolog, payload, pending, eventQueue, handler); rc != 0) {
        return refuseRequest(rc, "Unable to send GenerateToken request",
                             "Unable to send GenerateToken request, rc = %d");
    }
    return 0;
}

// Like generateToken, but without an event queue or any event: the result goes to onSuccess or
// onFailure alone. A nonzero return means that the request was not sent and neither is called.
int TokenGenerator::cloneToken(const std::string& token, int numCopies,
                               const CorrelationId& correlationId,
                               const CloneSuccess& onSuccess, const CloneFailure& onFailure)
{
    QV_LOG_SET_HOLDER(d_logger);
    using tokenGeneratorDetail::printed;

    api::token::Request request(d_allocator_p);
    api::token::CloneTokenRequest& clone = request.makeCloneTokenRequest();
    clone.original().assign(token.data(), token.size());
    clone.numCopies() = numCopies;

    api::MessageProlog prolog(d_allocator_p);
    foundation::Blob payload(d_blobBufferFactory.get(), d_allocator_p);
    if (const int rc = encodeRequest(&payload, &prolog, request); rc != 0) {
        return refuseRequest(rc, "Unable to encode CloneToken request, ",
                             "Unable to encode CloneToken request, rcode = %d");
    }

    QV_LOG_DEBUG << composeLogText(printed(" <-- clone token request ", request),
                                   correlationIdAttribute(correlationId));
    const std::shared_ptr<PendingRequest> pending = newPendingRequest(correlationId);
    const ResponseCallback handler = whileAlive(std::bind_front(
        &TokenGenerator::onCloneTokenResponse, this, pending, onSuccess, onFailure));
    // The null queue means that no queue can cancel this request; only its correlation id can,
    // through cancel or the shared canceller.
    if (const int rc = send(prolog, payload, pending, nullptr, handler); rc != 0) {
        return refuseRequest(rc, "Unable to send CloneToken request, ",
                             "Unable to send CloneToken request, rcode = %d");
    }
    return 0;
}

// Ends the request quietly: no event is published and the completion does not run. This differs
// from a cancellation by the event queue, which completes the request as failed.
void TokenGenerator::cancel(const CorrelationId& correlationId)
{
    cancelCorrelationIds({correlationId});
}

// Returns the ids that were really pending, in the order given. A repeated id counts once, as its
// first occurrence removes the entry: for 7, 9, 7 with only 7 pending, the result is just 7. Ids
// that are not found are skipped without an error.
std::vector<CorrelationId>
TokenGenerator::cancelCorrelationIds(const std::vector<CorrelationId>& correlationIds)
{
    std::vector<CorrelationId> cancelled;
    foundation::LockGuard guard(&d_mutex);
    for (const CorrelationId& id : correlationIds) {
        const auto found = d_pendingRequests.find(id);
        if (found == d_pendingRequests.end()) {
            continue;
        }
        // Its answer, if one is being handled, ends nothing now: the id may
        // be given to a new request at once.
        found->second->d_completed.store(true);
        d_pendingRequests.erase(found);
        cancelled.push_back(id);
    }
    // The provider is told only of ids that were pending here, and is not called at all when there
    // were none.
    if (!cancelled.empty()) {
        const CancelCallback providerCancel = d_requestProvider->cancelFunction();
        if (providerCancel && *providerCancel) {
            (*providerCancel)(cancelled);
        }
    }
    return cancelled;
}

// Builds the failure event but does not deliver it. A null subcategory is handed on as null, which
// is how failures found on this side differ from those the service describes. Without a service
// holder the message is made with a null dictionary.
std::shared_ptr<EventImpl> TokenGenerator::failureEvent(
    const CorrelationId& correlationId, const std::optional<RequestGuid>& requestId,
    std::int32_t code, const std::string& source, const std::string& category,
    const std::string* subcategory, const std::string& description)
{
    QV_LOG_SET_HOLDER(d_logger);
    const std::shared_ptr<MessageImpl> message = AdminDictionaryUtil::createMessageWithReason(
        d_adminServiceHolder ? d_adminServiceHolder->adminDictionary() : nullptr, d_allocator_p,
        tokenGeneratorDetail::k_TOKEN_GENERATION_FAILURE, source.c_str(), category.c_str(),
        subcategory ? subcategory->c_str() : nullptr, code, description.c_str(), correlationId,
        std::nullopt, requestId);
    QV_LOG_DEBUG << "Publishing message: " << *message;
    return std::make_shared<SimpleEvent>(EventImpl::TOKEN_STATUS, message, SimpleEvent::Callback(),
                                         d_allocator_p);
}

// Sends the event to one place only: the request's queue when it has one, otherwise the event
// publisher. With neither, the event is dropped.
void TokenGenerator::deliver(const std::shared_ptr<EventImpl>& event,
                             const std::shared_ptr<EventQueueImpl>& eventQueue,
                             const std::shared_ptr<PendingRequest>& generate)
{
    if (eventQueue) {
        // A later purge of the queue must not touch a finished request.
        eventQueue->removePendingRequest(generate.get());
        eventQueue->events().pushBack(event);
    }
    else if (d_eventPublisher) {
        d_eventPublisher->publish(event);
    }
}

// Claims the request first, then checks the status, the decoding and the kind of answer in turn.
// Each path after the claim hands one event to deliver and then runs the completion, so the event
// is already on its way when the completion is called.
void TokenGenerator::onGenerateTokenResponse(const std::shared_ptr<PendingRequest>& generate,
                                             const std::shared_ptr<EventQueueImpl>& eventQueue,
                                             const Answer& answer)
{
    QV_LOG_SET_HOLDER(d_logger);
    using namespace tokenGeneratorDetail;
    const std::optional<RequestGuid>& requestId = answer.d_requestId;
    const CorrelationId& correlationId = generate->d_correlationId;
    const auto complete = [&](bool failed, const std::string& token) {
        generate->complete(failed, token, requestId);
    };
    // For failures that the service did not describe: code -1, the session as source and no
    // subcategory, with only the description varying.
    const auto fail = [&](const std::string& description) {
        deliver(failureEvent(correlationId, requestId, -1, k_SESSION, k_UNCLASSIFIED, nullptr,
                             description),
                eventQueue, generate);
        complete(true, std::string());
    };

    {
        // The lock covers only the claim. Delivery and completion follow without it, so a
        // completion may start a new request, even under the same id, although send takes this
        // mutex.
        foundation::LockGuard guard(&d_mutex);
        if (!eraseOwn(generate.get())) {
            // Cancelled meanwhile (the completion then does nothing), or the
            // id was held by another request when this one was sent.
            foundation::LogMessage message;
            message << "Token response ignored: CorrelationId " << " doesn't exist."
                    << correlationIdAttribute(correlationId) << requestIdOf(requestId);
            QV_LOG_DEBUG << message;
            complete(true, std::string());
            return;
        }
    }

    // Only a final response counts here; a partial one fails the request too, unlike in
    // onCloneTokenResponse. The status goes to the log, while the event just says that the error
    // is unknown.
    if (answer.d_result != RequestResult::FINAL_RESPONSE) {
        QV_LOG_DEBUG << composeLogText(std::string("GenerateToken request failed with status '") +
                                           RequestResult::toString(answer.d_result) + "'.",
                                       correlationIdAttribute(correlationId),
                                       requestIdOf(requestId));
        fail("Unknown error");
        return;
    }

    api::token::Response response(d_allocator_p);
    if (decodeResponse(&response, answer.d_prolog, answer.d_payload) != 0) {
        static const char k_UNDECODABLE[] = "Failed to decode token generation response.";
        QV_LOG_INFO << composeLogText(k_UNDECODABLE, requestIdOf(requestId));
        fail(k_UNDECODABLE);
        return;
    }
    QV_LOG_DEBUG << composeLogText(printed(" --> token response ", response),
                                   correlationIdAttribute(correlationId), requestIdOf(requestId));

    // An answer can decode well and still be of another kind, such as a clone answer, so the kind
    // is checked before the value is read.
    if (!response.isGenerateTokenResponseValue()) {
        static const char k_INVALID[] = "Invalid generateToken response received.";
        QV_LOG_INFO << composeLogText(k_INVALID, requestIdOf(requestId));
        fail(k_INVALID);
        return;
    }
    const api::token::GenerateTokenResponse& generated = response.generateTokenResponse();
    if (generated.isTokenValue()) {
        const std::string token = text(generated.token());
        const std::shared_ptr<MessageImpl> message = AdminDictionaryUtil::createMessage(
            d_adminServiceHolder ? d_adminServiceHolder->adminDictionary() : nullptr,
            d_allocator_p, k_TOKEN_GENERATION_SUCCESS, correlationId, requestId);
        // If the message has no root field, it is still delivered, only without the token element;
        // the completion gets the token either way.
        if (FieldImpl* root = message->fieldImpl().get()) {
            root->setElementString(Name("token"), token.c_str(), true);
        }
        QV_LOG_DEBUG << "Publishing message: " << *message;
        deliver(std::make_shared<SimpleEvent>(EventImpl::TOKEN_STATUS, message,
                                              SimpleEvent::Callback(), d_allocator_p),
                eventQueue, generate);
        complete(false, token);
        return;
    }

    // These values stand when the answer holds neither a token nor error information. When it
    // holds error information, all five are replaced by what the service sent.
    std::int32_t code = -1;
    std::string source = k_SESSION;
    std::string category = k_UNCLASSIFIED;
    std::string subcategory;
    std::string description = "Failed to generate token response.";
    if (generated.isErrorInfoValue()) {
        const api::token::ErrorInfo& error = generated.errorInfo();
        code = error.code();
        source = text(error.source());
        category = text(error.category());
        subcategory = text(error.subcategory());
        description = text(error.message());
    }
    QV_LOG_INFO << composeLogText("Token generation failed: '" + description + "'",
                                  requestIdOf(requestId));
    deliver(failureEvent(correlationId, requestId, code, source, category, &subcategory,
                         description),
            eventQueue, generate);
    complete(true, std::string());
}

// Ends a clone request through exactly one of the two callbacks, either of which may be empty, in
// which case the result is only logged. A request that no longer holds its id calls neither.
void TokenGenerator::onCloneTokenResponse(const std::shared_ptr<PendingRequest>& clone,
                                          const CloneSuccess& onSuccess,
                                          const CloneFailure& onFailure, const Answer& answer)
{
    QV_LOG_SET_HOLDER(d_logger);
    using namespace tokenGeneratorDetail;
    const std::optional<RequestGuid>& requestId = answer.d_requestId;
    const CorrelationId& correlationId = clone->d_correlationId;
    const auto failWith = [&](const ErrorRecord& error) {
        if (onFailure) {
            onFailure(correlationId, error, requestId);
        }
    };

    {
        // The claim removes the entry whatever the status is, so the first answer settles the
        // request and a further one for it is ignored. The lock is released before the callbacks
        // run.
        foundation::LockGuard guard(&d_mutex);
        if (!eraseOwn(clone.get())) {
            foundation::LogMessage message;
            message << "Could not find" << correlationIdAttribute(correlationId) << "for request"
                    << requestIdOf(requestId);
            QV_LOG_DEBUG << message;
            return;
        }
    }

    api::token::Response response(d_allocator_p);
    switch (answer.d_result) {
      case RequestResult::FINAL_RESPONSE:
      // A partial response is decoded and treated as the whole answer.
      case RequestResult::PARTIAL_RESPONSE:
        if (decodeResponse(&response, answer.d_prolog, answer.d_payload) != 0) {
            QV_LOG_DEBUG << "Error while decoding cloneToken response";
            failWith(errorRecord(-1, "Failed to decode cloneToken response message.",
                                 k_IO_ERROR));
            return;
        }
        break;
      case RequestResult::IO_ERROR:
        QV_LOG_DEBUG << "cloneToken request failed with status "
                     << RequestResult::toString(answer.d_result);
        failWith(errorRecord(-1, "Failed: Most likely due to connection down", k_IO_ERROR));
        return;
      // Reported with the same code and category as a lost connection, so the receiver can tell
      // the two apart only by the message.
      case RequestResult::ERROR_COMM:
        QV_LOG_DEBUG << "cloneToken request failed with status "
                     << RequestResult::toString(answer.d_result);
        failWith(
            errorRecord(-1, "Failed: Most likely due to timeout in the back-end", k_IO_ERROR));
        return;
      // There is no return here: the response was never decoded and goes through the checks below,
      // which end in the invalid-response failure unless it holds a clone answer.
      default:
        QV_LOG_ERROR << "Unexpected clone token response status: "
                     << RequestResult::toString(answer.d_result);
        break;
    }

    QV_LOG_DEBUG << composeLogText(printed(" --> clone token response ", response),
                                   correlationIdAttribute(correlationId), requestIdOf(requestId));
    if (response.isCloneTokenResponseValue() && response.cloneTokenResponse().isTokenValue()) {
        // Holds as many tokens as the service sent, in its order, each copied out because the
        // response ends with this method.
        std::vector<std::string> tokens;
        for (const api::String& token : response.cloneTokenResponse().token()) {
            tokens.push_back(text(token));
        }
        if (onSuccess) {
            onSuccess(correlationId, tokens, requestId);
        }
        return;
    }
    if (response.isCloneTokenResponseValue() &&
        response.cloneTokenResponse().isErrorInfoValue()) {
        const api::token::ErrorInfo& info = response.cloneTokenResponse().errorInfo();
        // Filled by hand rather than with errorRecord, because the service supplies its own source
        // and subcategory.
        ErrorRecord error;
        error.d_code = info.code();
        error.d_message = text(info.message());
        error.d_source = text(info.source());
        error.d_category = text(info.category());
        error.d_subcategory = text(info.subcategory());
        failWith(error);
        return;
    }
    // Reached when the answer is of another kind, or is a clone answer with neither tokens nor
    // error information.
    failWith(errorRecord(-1, "Invalid cloneToken response received.", k_UNCLASSIFIED));
}

}  // namespace qvlink
