// The authorization manager's token cloning: a request that carries a token
// is spread over every platform connection through copies of its token, one
// back-end request per copy.

#include "src/auth/authorizationmanager.h"

#include <sstream>
#include <utility>

#include "foundation/logging/logmessage.h"
#include "src/auth/tokengenerator.h"
#include "src/common/errorutil.h"
#include "src/common/logattributes.h"
#include "src/common/logtext.h"
#include "src/common/name.h"
#include "src/common/userhandleimpl.h"
#include "src/elements/fieldimpl.h"
#include "src/requests/requestimpl.h"
#include "src/requests/sessionutil.h"
#include "src/services/serviceimpl.h"

namespace qvlink {

namespace authorizationManagerClone {

// Stands before the cause in each failure that failClonedRequest publishes: a short count reads
// "Error getting additional tokens for authorization: Token cloning returned 2 tokens, but
// expected 3 tokens".
constexpr char k_CLONE_FAILURE_PREFIX[] = "Error getting additional tokens for authorization: ";

// Bridges the two optional types: an absent id becomes a null value, so callers can log it without
// checking it first.
foundation::LogAttribute requestIdOf(const std::optional<RequestGuid>& requestId)
{
    return requestId ? requestIdAttribute(foundation::NullableValue<RequestGuid>(*requestId))
                     : requestIdAttribute(foundation::NullableValue<RequestGuid>());
}

}  // namespace authorizationManagerClone

// Takes the mutex itself, so a caller that holds it must release it first, as
// requestCloneForNewConnection does. Zero means either that the generator accepted the request or
// that the user's request had already ended and nothing was sent. Once accepted, the outcome
// arrives through onTokensCloned or onTokenCloneError.
int AuthorizationManager::requestClonedTokens(const std::shared_ptr<UserHandleImpl>& identity,
                                              int count, const std::string& token,
                                              const CorrelationId& correlationId)
{
    // Names the clone request alone, while correlationId keeps naming the user's request. An
    // identity can have several clone requests pending, each with its own count, and the answer is
    // matched by this id.
    const CorrelationId cloneCorrelationId = makeAutogenCorrelationId();
    std::shared_ptr<AuthorizationManager_CloneTokenRegistry> registry;
    RecordPtr userVisibleRequests;
    {
        foundation::LockGuard guard(&d_mutex);
        // A request cancelled or failed since its caller released the
        // mutex awaits no tokens: a clone-token request for it would keep
        // its count pending for good.
        const RecordPtr record = d_userRequestRegistry->findByCorrelationId(correlationId);
        if (!record || !record->findRequest(correlationId)) {
            return 0;
        }
        // The lookup creates an empty slot for an identity seen for the first time, and the
        // reference lets it be filled in place. Later clone requests of the identity share the
        // registry, so connectionUp finds their counts in one place.
        std::shared_ptr<AuthorizationManager_CloneTokenRegistry>& entry =
            d_cloneTokenRegistries[identity.get()];
        if (!entry) {
            entry = std::allocate_shared<AuthorizationManager_CloneTokenRegistry>(
                foundation::StlAllocator<AuthorizationManager_CloneTokenRegistry>(d_allocator_p));
            entry->d_userVisibleRequests = d_userRequestRegistry->findByIdentity(identity.get());
        }
        registry = entry;
        userVisibleRequests = registry->d_userVisibleRequests;
        // Registered before the generator is called: both callbacks ignore an id without a pending
        // count, so a quick answer would be lost if the count were added afterwards.
        registry->add(cloneCorrelationId, count);
    }

    // An answer may come after the manager has gone. The callbacks capture a plain `this` and
    // therefore use it only through runIfOpen; the weak pointer does not prolong the life of the
    // guard.
    const std::weak_ptr<LifetimeGuard> life = d_lifetime;
    const TokenGenerator::CloneSuccess onSuccess =
        [this, life, correlationId, userVisibleRequests](
            const CorrelationId& cloneId, const std::vector<std::string>& tokens,
            const std::optional<RequestGuid>& requestId) {
            LifetimeGuard::runIfOpen(life, [&] {
                onTokensCloned(cloneId, tokens, requestId, correlationId, userVisibleRequests);
            });
        };
    const TokenGenerator::CloneFailure onFailure =
        [this, life, correlationId, userVisibleRequests](
            const CorrelationId& cloneId, const ErrorRecord& error,
            const std::optional<RequestGuid>& requestId) {
            LifetimeGuard::runIfOpen(life, [&] {
                onTokenCloneError(cloneId, error, requestId, correlationId, userVisibleRequests);
            });
        };
    const std::shared_ptr<TokenGenerator>& generator = d_collaborators.d_tokenGenerator;
    // Called with the mutex released, because both callbacks lock it: an answer given from inside
    // cloneToken would otherwise find it held by its own thread.
    const int rc = generator
                       ? generator->cloneToken(token, count, cloneCorrelationId, onSuccess,
                                               onFailure)
                       : ErrorUtil::setError(QVLINK_ERROR_INTERNAL_ERROR,
                                             "No token generator to clone tokens");
    if (rc != 0) {
        // Neither function will be called: the tokens are not awaited, so
        // they must not count as coming when a connection comes up.
        foundation::LockGuard guard(&d_mutex);
        registry->withdraw(cloneCorrelationId);
    }
    return rc;
}

// Entered and left with the mutex held, but it is released in between, so what the caller read
// earlier may be out of date. Returns 0 when the tokens were requested or no request is active, 1
// when the identity has no clone token registry, 4 when the active request has no token, and
// otherwise the result of requestClonedTokens.
int AuthorizationManager::requestCloneForNewConnection(
    const std::shared_ptr<UserHandleImpl>& identity, int count)
{
    QV_LOG_SET_HOLDER(d_logger);
    const auto found = d_cloneTokenRegistries.find(identity.get());
    if (found == d_cloneTokenRegistries.end()) {
        QV_LOG_ERROR << "There is no active token based auth requests for identity "
                     << identity->sequenceNumber() << ", clone token request not sent.";
        return 1;
    }
    const RecordPtr& record = found->second->d_userVisibleRequests;
    const RequestPtr active = record ? record->activeRequest() : RequestPtr();
    if (!active) {
        QV_LOG_INFO << "There is no active authorization request for identity "
                    << identity->sequenceNumber() << ", clone token request not sent.";
        return 0;
    }
    if (!active->d_request.d_token) {
        foundation::LogMessage message;
        message << "Active auth request " << correlationIdAttribute(active->d_correlationId)
                << "is not a token based request, clone token request not sent";
        QV_LOG_ERROR << message;
        return 4;
    }
    // Copied while the mutex is still held, since the request may end as soon as it is released.
    // requestClonedTokens looks the id up again for the same reason.
    const std::string token = *active->d_request.d_token;
    const CorrelationId correlationId = active->d_correlationId;
    d_mutex.unlock();
    const int rc = requestClonedTokens(identity, count, token, correlationId);
    d_mutex.lock();
    return rc;
}

void AuthorizationManager::withdrawRefusedRequest(const std::shared_ptr<UserHandleImpl>& identity,
                                                  const CorrelationId& correlationId)
{
    // The caller learns of the refusal from the result; nothing is
    // delivered. Left in place the request would stay the identity's active
    // one, and every later request would wait behind it for good.
    foundation::LockGuard guard(&d_mutex);
    // The request may have ended before the refusal is handled here. Nothing is left to undo then,
    // and the early return leaves the identity's queue alone.
    const RecordPtr record = d_userRequestRegistry->findByCorrelationId(correlationId);
    if (!record || !record->findRequest(correlationId)) {
        return;
    }
    d_userRequestRegistry->dropRequest(correlationId);
    d_userRequestRegistry->forget(correlationId);
    sendQueuedRequest(identity);
}

// Unlike withdrawRefusedRequest, which drops the request silently, this one reports the refusal:
// failClonedRequest publishes the failure and runs the failure callback. Call it without the
// mutex.
void AuthorizationManager::failRefusedRequest(const CorrelationId& correlationId, int code,
                                              const std::string& text)
{
    // Locked by hand instead of with a guard, because failClonedRequest takes over the locked
    // mutex and releases it. Only the early return has to unlock here.
    d_mutex.lock();
    const RecordPtr record = d_userRequestRegistry->findByCorrelationId(correlationId);
    const RequestPtr request = record ? record->findRequest(correlationId) : RequestPtr();
    if (!request) {
        d_mutex.unlock();
        return;
    }
    failClonedRequest(code, text, std::nullopt, request, record);
}

// Works in three phases. Under the mutex it checks that the answer is still awaited and has the
// right number of tokens; with the mutex released it builds one handle per token; under the mutex
// again it repeats the check and sends. Call it without the mutex.
void AuthorizationManager::onTokensCloned(const CorrelationId& cloneCorrelationId,
                                          const std::vector<std::string>& tokens,
                                          const std::optional<RequestGuid>& requestId,
                                          const CorrelationId& correlationId,
                                          const RecordPtr& userVisibleRequests)
{
    using authorizationManagerClone::requestIdOf;
    QV_LOG_SET_HOLDER(d_logger);
    const std::size_t received = tokens.size();
    QV_LOG_DEBUG << composeLogText("Cloned " + std::to_string(received) +
                                       " tokens for auth request with",
                                   correlationIdAttribute(correlationId), requestIdOf(requestId));

    d_mutex.lock();
    const std::shared_ptr<UserHandleImpl> identity =
        userVisibleRequests ? userVisibleRequests->d_identity : nullptr;
    const auto found = d_cloneTokenRegistries.find(identity.get());
    const std::shared_ptr<AuthorizationManager_CloneTokenRegistry> registry =
        found == d_cloneTokenRegistries.end() ? nullptr : found->second;
    // A missing registry and a clone request that was withdrawn meanwhile both give zero, so a
    // late answer to either is logged and dropped in the same way.
    const std::int64_t expected = registry ? registry->pendingCount(cloneCorrelationId) : 0;
    if (expected == 0) {
        foundation::LogMessage message;
        message << "Clone token request " << correlationIdAttribute(cloneCorrelationId)
                << " for auth request " << correlationIdAttribute(correlationId)
                << "is not pending, response ignored" << requestIdOf(requestId);
        QV_LOG_INFO << message;
        d_mutex.unlock();
        return;
    }
    const RequestPtr request = userVisibleRequests->findRequest(correlationId);
    // Too many tokens are refused just like too few: with 3 expected, both 2 and 4 fail the
    // request, and none of the tokens received is used.
    if (static_cast<std::int64_t>(received) != expected) {
        std::ostringstream counts;
        counts << "Token cloning returned " << received << " tokens, but expected " << expected
               << " tokens";
        QV_LOG_ERROR << composeLogText(counts.str() + "; response being ignored for",
                                       correlationIdAttribute(correlationId),
                                       requestIdOf(requestId));
        if (!request) {
            d_mutex.unlock();
            return;
        }
        // The missing connections would never be authorized: the request
        // fails, so that the identity's later requests do not wait behind
        // it.
        registry->withdraw(cloneCorrelationId);
        // The call takes over the locked mutex and releases it, which is why no unlock follows.
        failClonedRequest(-1, counts.str(), requestId, request, userVisibleRequests);
        return;
    }
    if (!request) {
        foundation::LogMessage message;
        message << "Authorization request " << correlationIdAttribute(correlationId)
                << "that created the clone token request " << requestIdOf(requestId)
                << correlationIdAttribute(cloneCorrelationId) << "is not pending, response ignored.";
        QV_LOG_INFO << message;
        d_mutex.unlock();
        return;
    }
    // Copied out for the phase without the mutex, in which the request may be dropped. The service
    // is held next to the operation, which is only a plain pointer.
    const std::shared_ptr<ServiceImpl> service = request->d_request.d_service;
    const ServiceImplOperation* operation = request->d_request.d_operation_p;
    const std::shared_ptr<EventQueueImpl> eventQueue =
        userVisibleRequests->d_requests.front()->d_eventQueue;
    d_mutex.unlock();

    // Only the token travels: a new request of the same operation carries
    // each clone in turn.
    const auto handles = std::make_shared<HandleList>();
    // One request object serves all tokens: each turn overwrites its token element and encodes it
    // anew. A request without an operation gets an empty operation name.
    RequestImpl cloned(service, operation ? operation->name().c_str() : "", std::nullopt,
                       d_allocator_p);
    cloned.init();
    for (const std::string& token : tokens) {
        if (FieldImpl* element = cloned.requestElement()) {
            element->setElementString(Name("token"), token.c_str(), true);
        }
        // Each handle has an id of its own, which tells the back-end requests apart. The user's id
        // goes into d_userCorrelationId, by which failHandle finds the request the handle belongs
        // to.
        const CorrelationId handleRequestId = makeAutogenCorrelationId();
        const EncodedAuthorizationRequest encoded =
            encodeAuthorizationRequest(cloned, d_collaborators.d_blobBufferFactory.get());
        HandlePtr handle;
        makeHandle(&handle, encoded, handleRequestId, identity, eventQueue);
        handle->d_userCorrelationId = correlationId;
        QV_LOG_DEBUG << composeLogText("Created back-end auth request " + encoded.d_requestText,
                                       correlationIdAttribute(handleRequestId),
                                       requestIdOf(requestId));
        SessionUtil::logRequest(cloned, handleRequestId);
        handles->push_back(std::move(handle));
    }

    // The mutex is held across the check and the sending, so that a request
    // that ended while its tokens were turned into requests sends nothing.
    foundation::LockGuard guard(&d_mutex);
    // Read before complete() settles the entry. cancelCloneTokenRequests may have withdrawn the
    // tokens while the handles were being built, and a zero count is the sign of that.
    const bool awaited = registry->pendingCount(cloneCorrelationId) != 0;
    registry->complete(cloneCorrelationId);
    // Compares the request object and not just its presence: a request that took over the same
    // correlation id meanwhile is not the one these tokens were cloned for.
    if (!awaited || userVisibleRequests->findRequest(correlationId) != request) {
        QV_LOG_DEBUG << composeLogText("Authorization request ended while its tokens were cloned",
                                       correlationIdAttribute(correlationId));
        return;
    }
    sendHandles(handles, identity, eventQueue);
}

// Makes the same checks as onTokensCloned, then fails the user's request with the generator's own
// code and text. Call it without the mutex; it is released again on return.
void AuthorizationManager::onTokenCloneError(const CorrelationId& cloneCorrelationId,
                                             const ErrorRecord& error,
                                             const std::optional<RequestGuid>& requestId,
                                             const CorrelationId& correlationId,
                                             const RecordPtr& userVisibleRequests)
{
    using authorizationManagerClone::requestIdOf;
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_WARN << composeLogText("Error while cloning tokens for auth request" +
                                      std::string(": ") + error.d_message,
                                  correlationIdAttribute(correlationId), requestIdOf(requestId));

    d_mutex.lock();
    const std::shared_ptr<UserHandleImpl> identity =
        userVisibleRequests ? userVisibleRequests->d_identity : nullptr;
    const auto found = d_cloneTokenRegistries.find(identity.get());
    const std::int64_t count = found == d_cloneTokenRegistries.end()
                                   ? 0
                                   : found->second->pendingCount(cloneCorrelationId);
    if (count == 0) {
        foundation::LogMessage message;
        message << "Clone token request " << correlationIdAttribute(cloneCorrelationId)
                << " for auth request " << correlationIdAttribute(correlationId)
                << "is not pending, error response ignored." << requestIdOf(requestId);
        QV_LOG_INFO << message;
        d_mutex.unlock();
        return;
    }
    const RequestPtr request = userVisibleRequests->findRequest(correlationId);
    if (!request) {
        foundation::LogMessage message;
        message << "Auth request " << correlationIdAttribute(correlationId)
                << "that created the clone token request " << requestIdOf(requestId)
                << correlationIdAttribute(cloneCorrelationId)
                << "is not pending, error response ignored.";
        QV_LOG_INFO << message;
        d_mutex.unlock();
        return;
    }
    // Withdrawn before the request is failed: failing the identity's last request cancels its
    // pending clone requests at the generator, and this one has already been answered.
    found->second->withdraw(cloneCorrelationId);
    failClonedRequest(error.d_code, error.d_message, requestId, request, userVisibleRequests);
}

// Entered with the mutex held and left with it released. The registries are settled under the
// mutex, the event and callbacks go out without it, and only then is the next queued request sent,
// so that the user learns of the failure first. Callers keep their own pointers to the request and
// record, since settling drops the request from the registry.
void AuthorizationManager::failClonedRequest(std::int32_t code, const std::string& message,
                                             const std::optional<RequestGuid>& requestId,
                                             const RequestPtr& request,
                                             const RecordPtr& userVisibleRequests)
{
    const std::shared_ptr<UserHandleImpl> identity = userVisibleRequests->d_identity;
    // The scheduled resends of the handles cancelled here are cancelled
    // with their strategies.
    std::vector<std::shared_ptr<Authorization_RetryStrategy>> strategies =
        takeRetryStrategies(d_handleRegistry.allHandles(identity.get()));
    RequestList failed;
    failIdentityByCorrelationId(request->d_correlationId, &failed);
    // Cancelling the handles may have removed the last one a connection was waiting for. This runs
    // the completions that became due and releases the mutex meanwhile.
    runReadyCompletions();
    d_mutex.unlock();
    // Dropped only after the unlock, so that whatever destroying a strategy sets off happens
    // without the mutex.
    strategies.clear();

    publishRequestFailure(noticeEventType(*identity, k_REQUEST_STATUS_EVENT),
                          k_REQUEST_FAILURE_ADMIN_MESSAGE, code,
                          authorizationManagerClone::k_CLONE_FAILURE_PREFIX + message, requestId,
                          request->d_correlationId, request->d_eventQueue,
                          request->d_request.d_service);
    // The list holds all of the identity's requests if the failed one was already authorized, and
    // just the failed one otherwise.
    notifyFailureCallbacks(failed, identity, requestId);

    d_mutex.lock();
    sendQueuedRequest(identity);
    d_mutex.unlock();
}

std::vector<std::shared_ptr<Authorization_RetryStrategy>>
AuthorizationManager::takeRetryStrategies(const HandleList& handles)
{
    std::vector<std::shared_ptr<Authorization_RetryStrategy>> strategies;
    for (const HandlePtr& handle : handles) {
        if (handle->d_retryStrategy) {
            strategies.push_back(std::move(handle->d_retryStrategy));
            handle->d_retryStrategy.reset();
        }
    }
    return strategies;
}

}  // namespace qvlink
