// The session's identities: creating one, finding the authorized one,
// authorizing in one step, manual authorization requests, tokens, and the
// outcome of the authorizations the session makes itself (the default
// identity's among them).

#include "src/session/sessionimpl.h"

#include <iterator>
#include <sstream>

#include "foundation/logging/logmessage.h"
#include "src/auth/authoptionsimpl.h"
#include "src/auth/tokengenerator.h"
#include "src/auth/tokenutil.h"
#include "src/common/errorutil.h"
#include "src/common/logattributes.h"
#include "src/common/name.h"
#include "src/common/userhandleimpl.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventimpl.h"
#include "src/events/simpleevent.h"
#include "src/platform/useragentinfo.h"
#include "src/requests/requestimpl.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/services/serviceimpl.h"

namespace qvlink {

namespace {

// The service whose schema defines the AuthorizationFailure response.
constexpr const char* k_IDENTITY_AUTHORIZATION_SERVICE = "//kvr/apiauth";

// The event type of authorization status events.
constexpr int k_IDENTITY_AUTHORIZATION_STATUS_EVENT = 11;

// Shared by the entry points below that refuse to work in any state but STARTED, so that the
// refusal carries the same text whichever call was made.
const char k_IDENTITY_NOT_STARTED[] = "Session Not Started";

// What the session makes of each failed one-step authorization's result:
// the error code and text, and whether the authorizer's own components
// delivered the failure already (the service manager's open failure, the
// authorization manager's failure), so that the session builds no
// AuthorizationFailure of its own.
struct IdentityOutcomeText {
    // Compared with the authorizer's result in identityOutcomeText. Zero has no row, because
    // authorizationOutcome handles success before it looks anything up.
    int d_result;
    int d_code;
    const char* d_text;
    // When true, authorizationOutcome publishes no event of its own, as the application would
    // otherwise get the same failure twice. The error code and text are still set.
    bool d_deliveredAlready;
};

// The order matters for the last row alone, since identityOutcomeText falls back to it by
// position. A new result belongs above that row; appended after it, it would become the answer for
// undefined results.
constexpr IdentityOutcomeText k_IDENTITY_OUTCOMES[] = {
    {ISingleStepAuthorizer::e_ALREADY_AUTHORIZED, QVLINK_ERROR_ILLEGAL_ARG,
     "Identity already authorized", false},
    {ISingleStepAuthorizer::e_INVALID_OPTIONS, QVLINK_ERROR_ILLEGAL_ARG,
     "Invalid authorization options", false},
    {ISingleStepAuthorizer::e_TOKEN_FAILURE, QVLINK_ERROR_INTERNAL_ERROR,
     "Failed to generate token", false},
    {ISingleStepAuthorizer::e_SERVICE_NOT_OPENED, QVLINK_ERROR_INTERNAL_ERROR,
     "Failed to open authorization service", true},
    {ISingleStepAuthorizer::e_REQUEST_NOT_CREATED, QVLINK_ERROR_INTERNAL_ERROR,
     "Failed to create authorization request", false},
    // The manager refused the request at once and delivered nothing.
    {ISingleStepAuthorizer::e_AUTHORIZATION_REFUSED, QVLINK_ERROR_INTERNAL_ERROR,
     "Failed to authorize", false},
    // Last: also taken for any result the authorizer does not define, as
    // the identity was not authorized.
    {ISingleStepAuthorizer::e_AUTHORIZATION_FAILURE, QVLINK_ERROR_INTERNAL_ERROR,
     "Failed to authorize", true},
};

// Searches the table from the top and returns a reference into it, which stays valid for the life
// of the program. With the seven rows here, e_TOKEN_FAILURE stops at index 2, while a result
// without a row runs through all of them and gets index 6, the plain "Failed to authorize" that
// counts as delivered already.
const IdentityOutcomeText& identityOutcomeText(int result)
{
    for (const IdentityOutcomeText& outcome : k_IDENTITY_OUTCOMES) {
        if (outcome.d_result == result) {
            return outcome;
        }
    }
    return k_IDENTITY_OUTCOMES[std::size(k_IDENTITY_OUTCOMES) - 1];
}

// An AuthorizationFailure element that keeps the service (and so the
// definition it is built on) alive as long as the element lives.
struct IdentityFailureElement {
    IdentityFailureElement(const std::shared_ptr<ServiceImpl>& service,
                   const SchemaFieldDefImpl* definition, foundation::Allocator* allocator)
    : d_service(service)
    , d_element(definition, false, allocator)
    {
    }

    // Declared before the element on purpose: members are destroyed in reverse order, so the
    // element goes first, while the definition it refers to still exists.
    std::shared_ptr<ServiceImpl> d_service;
    FieldImpl d_element;
};

}  // namespace

// Makes a fresh handle that is not yet authorized and is not marked as session generated, unlike
// those of the one-step paths. Its identification carries the host name; authorizing it is left to
// a later sendAuthorizationRequest.
std::shared_ptr<UserHandleImpl> SessionImpl::createIdentity()
{
    std::shared_ptr<UserHandleImpl> identity = std::allocate_shared<UserHandleImpl>(
        foundation::StlAllocator<UserHandleImpl>(d_allocator_p), d_allocator_p);
    api::CreatorInfo identification(d_allocator_p);
    const std::string& hostName = UserAgentUtil::hostName();
    identification.hostName().assign(hostName.data(), hostName.size());
    identity->setIdentification(identification);
    return identity;
}

// Looks an identity up by the id it was authorized under. An unset id stands for the session's own
// identity, which is how subscribe and sendRequest ask for it. If the session options name no
// default identity, that lookup gives null without asking the authorization manager.
std::shared_ptr<UserHandleImpl> SessionImpl::getAuthorizedIdentity(const CorrelationId& correlationId)
{
    if (correlationId.valueType() != CorrelationId::e_UNSET) {
        return d_authorizationManager->identityFor(correlationId);
    }
    if (d_parameters.sessionIdentityOptions().authType() == AuthOptionsImpl::NONE) {
        return {};
    }
    return d_authorizationManager->identityFor(d_parameters.sessionIdentityCid());
}

// Starts a one-step authorization and returns before its outcome is known. A nonzero return means
// that nothing was started: the session is not running or the id is taken. Zero means just that
// the attempt was handed to the authorizer; later trouble, such as a token that cannot be
// generated, arrives through the completion and authorizationOutcome.
int SessionImpl::generateAuthorizedIdentityAsync(const CorrelationId& correlationId,
                                                  const AuthOptionsImpl& options)
{
    QV_LOG_SET_HOLDER(*d_logger);
    {
        std::ostringstream printed;
        options.print(printed, 0, -1);
        foundation::LogMessage message;
        message << "Generating authorized identity, AuthOptions: " << printed.str()
                << correlationIdAttribute(correlationId);
        QV_LOG_DEBUG << message;
    }
    if (state() != STARTED) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, k_IDENTITY_NOT_STARTED);
    }
    // The generation tells this registration from a later one under the same id. It travels with
    // the completion, so that a late failure releases this entry and not one the application made
    // after reusing the id.
    std::uint64_t generation = 0;
    if (d_correlationRegistry->add(correlationId, d_authorizationManager->canceller(),
                                   &generation) != 0) {
        static const char k_DUPLICATE[] =
            "Duplicate correlation id specified for identity authorization";
        QV_LOG_WARN << k_DUPLICATE;
        return ErrorUtil::setError(QVLINK_ERROR_DUPLICATE_CORRELATIONID, k_DUPLICATE);
    }
    std::shared_ptr<UserHandleImpl> identity = std::allocate_shared<UserHandleImpl>(
        foundation::StlAllocator<UserHandleImpl>(d_allocator_p), d_allocator_p);
    identity->setSessionGenerated(true);
    // The completion may run after this call has returned, so it holds a weak reference to the
    // lifetime guard besides the raw session pointer. If the session has closed the guard by then,
    // the body is skipped and the pointer is not used.
    ISingleStepAuthorizer::Completion completion =
        [this, generation, life = std::weak_ptr<LifetimeGuard>(d_lifetime)](
            int result, const CorrelationId& id, const std::shared_ptr<UserHandleImpl>& who,
            const std::optional<RequestGuid>& requestId) {
            LifetimeGuard::runIfOpen(life, [&] {
                // The empty StartCompletion says that no session start waits for this identity;
                // the outcome methods test it before calling it.
                authorizationOutcome(StartCompletion(), result, id, who, requestId, generation);
            });
        };
    const std::string hint = tokenAddressHint();
    d_singleStepAuthorizer->authorize(identity, correlationId, options, hint, completion);
    return 0;
}

// Authorizes an identity with a request the application filled in itself. The state and test
// service checks come before the id is registered, so their refusals have nothing to undo. Each
// refusal after registration has to release the id. Success and revocation arrive later through
// the two callbacks.
int SessionImpl::sendAuthorizationRequest(const std::shared_ptr<RequestImpl>& request,
                                          const std::shared_ptr<UserHandleImpl>& identity,
                                          const CorrelationId& correlationId,
                                          const std::shared_ptr<EventQueueImpl>& queue)
{
    QV_LOG_SET_HOLDER(*d_logger);
    if (state() != STARTED) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, k_IDENTITY_NOT_STARTED);
    }
    if (request && request->service() && request->service()->isTestService()) {
        return ErrorUtil::setErrorFormat(
            QVLINK_ERROR_ILLEGAL_ARG,
            "Attempt to send an authorization request from test service '%s'",
            request->service()->name().string());
    }
    std::uint64_t generation = 0;
    if (d_correlationRegistry->add(correlationId, d_authorizationManager->canceller(),
                                   &generation) != 0) {
        static const char k_DUPLICATE[] = "Duplicate correlation id specified for request";
        QV_LOG_WARN << k_DUPLICATE;
        return ErrorUtil::setError(QVLINK_ERROR_DUPLICATE_CORRELATIONID, k_DUPLICATE);
    }
    // Both refusals below release the id again, so that the application
    // may use it for its next attempt.
    if (identity && d_parameters.sessionIdentityOptions().authType() != AuthOptionsImpl::NONE &&
        d_authorizationManager->identityFor(d_parameters.sessionIdentityCid()) == identity) {
        // The condition above tests the identity for null first; otherwise a null identity would
        // compare equal to an empty lookup result and be refused as the default one.
        d_correlationRegistry->release(correlationId, generation);
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG,
                                   "Attempt to manually authorize the default identity");
    }
    const std::weak_ptr<LifetimeGuard> life = d_lifetime;
    // No start waits for a manual authorization, so the completion passed on is empty. For an id
    // other than the session identity's, authorizationSucceeded does no more than log, and the id
    // stays registered.
    IAuthorizationManager::OutcomeFunction onSuccess =
        [this, life](const CorrelationId& id, const std::shared_ptr<UserHandleImpl>& who,
                     const std::optional<RequestGuid>& requestId) {
            LifetimeGuard::runIfOpen(life, [&] {
                authorizationSucceeded(StartCompletion(), id, who, requestId);
            });
        };
    // This goes straight to identityAuthorizationFailed and not through authorizationOutcome, so
    // the session adds no failure event and no error text here. What remains is the clean-up: the
    // identity's subscriptions and requests are cancelled and the id is released under its
    // generation.
    IAuthorizationManager::OutcomeFunction onRevocation =
        [this, life, generation](const CorrelationId& id,
                                 const std::shared_ptr<UserHandleImpl>& who,
                                 const std::optional<RequestGuid>& requestId) {
            LifetimeGuard::runIfOpen(
                life, [&] { identityAuthorizationFailed(id, who, requestId, generation); });
        };
    const int rc = d_authorizationManager->sendAuthorizationRequest(
        request, identity, correlationId, onSuccess, onRevocation, queue);
    // The manager did not take the request on, so the id is given back and can be used for another
    // attempt.
    if (rc != 0) {
        d_correlationRegistry->release(correlationId, generation);
    }
    return rc;
}

// Asks the token generator for a token, built from the session's authentication options with the
// given user and address. The id is registered first, so both later failures, unusable options and
// a refusal by the generator, must release it before returning. The error is returned as it came.
int SessionImpl::generateToken(const CorrelationId& correlationId, const char* userId,
                               const char* ipAddress, const std::shared_ptr<EventQueueImpl>& queue)
{
    QV_LOG_SET_HOLDER(*d_logger);
    if (state() != STARTED) {
        QV_LOG_ERROR << "Generate token failed: session not established";
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, k_IDENTITY_NOT_STARTED);
    }
    // Held until the method returns, so registering the id, reading the options and handing over
    // to the generator form one step under the session mutex.
    foundation::LockGuard guard(&d_mutex);
    std::uint64_t generation = 0;
    if (d_correlationRegistry->add(correlationId, d_tokenGenerator->canceller(), &generation) !=
        0) {
        static const char k_DUPLICATE[] = "Duplicate correlation id specified for request";
        QV_LOG_WARN << k_DUPLICATE;
        return ErrorUtil::setError(QVLINK_ERROR_DUPLICATE_CORRELATIONID, k_DUPLICATE);
    }
    AuthOptionsImpl options;
    const std::string optionsText = d_parameters.authenticationOptions();
    const int parsed =
        TokenUtil::parseAuthenticationOptions(&options, optionsText, userId, ipAddress);
    if (parsed != 0) {
        QV_LOG_ERROR << "Invalid authentication options: " << optionsText;
        d_correlationRegistry->release(correlationId, generation);
        return parsed;
    }
    const std::string hint = tokenAddressHint();
    // The releaser works on the registry and this generation and does not use the session, which
    // is why the callback below needs no lifetime guard.
    const std::function<void(const CorrelationId&)> release =
        CorrelationRegistry::releaser(d_correlationRegistry, generation);
    // The callback ignores whether a token was made: the id is registered for this one answer, so
    // success and failure both free it.
    const int rc = d_tokenGenerator->generateToken(
        correlationId, queue, options, hint,
        [release](const CorrelationId& id, bool, const std::string&,
                  const std::optional<RequestGuid>&) { release(id); });
    if (rc != 0) {
        d_correlationRegistry->release(correlationId, generation);
    }
    return rc;
}

// Gives the local address of the default connection, or an empty string if the platform cannot
// supply it. A missing address is logged and is no error, so callers pass the result on without
// testing it.
std::string SessionImpl::tokenAddressHint()
{
    QV_LOG_SET_HOLDER(*d_logger);
    std::string address;
    if (d_platformProxy->connectionProperty(&address, PlatformProxy::LOCAL_IPADDRESS,
                                            ConnectionContext::defaultContext()) == 0) {
        QV_LOG_DEBUG << "IP address hint for token generation: '" << address << "'";
        return address;
    }
    QV_LOG_INFO << "No IP address hint for token generation";
    return std::string();
}

// Builds the AuthorizationFailure event for failures that no other component delivered. The
// message has to follow the service's schema, so the method finds the response definition by name
// and fills its "reason" element. If the service, the operation, the definition or a field is
// missing, it returns null and the caller publishes nothing.
std::shared_ptr<EventImpl> SessionImpl::buildAuthorizationFailureEvent(
    const std::shared_ptr<ServiceImpl>& service, int code, const std::string& description,
    const CorrelationId& correlationId, const std::optional<RequestGuid>& requestId,
    foundation::Allocator* allocator)
{
    if (!service) {
        return {};
    }
    const ServiceImplOperation* operation = service->findOperation("AuthorizationRequest");
    if (!operation) {
        return {};
    }
    const SchemaFieldDefImpl* definition = nullptr;
    // An operation can have several responses, so the definition is picked by name and not by
    // position. Null entries are passed over.
    for (std::size_t i = 0; i < operation->numResponseSelections(); ++i) {
        const SchemaFieldDefImpl* candidate = operation->responseDefinitionAt(i);
        if (candidate && candidate->name().equals("AuthorizationFailure")) {
            definition = candidate;
            break;
        }
    }
    if (!definition) {
        return {};
    }
    std::shared_ptr<IdentityFailureElement> holder = std::allocate_shared<IdentityFailureElement>(
        foundation::StlAllocator<IdentityFailureElement>(allocator), service, definition, allocator);
    FieldImpl* reason = nullptr;
    if (holder->d_element.getElementByString(&reason, "reason") != 0 || !reason) {
        return {};
    }
    // The chain stops at the first field that cannot be set. The half-filled element is then
    // dropped with its holder, so no incomplete message gets out.
    if (reason->setElementString(Name("source"), "Session", true) != 0 ||
        reason->setElementString(Name("category"), "NO_AUTH", true) != 0 ||
        reason->setElementString(Name("subcategory"), "N/A", true) != 0 ||
        reason->setElementInt32(Name("code"), code, true) != 0 ||
        reason->setElementString(Name("message"), description.c_str(), true) != 0) {
        return {};
    }
    // The pointer refers to the element but shares ownership of the whole holder. As long as the
    // message keeps it, the service and its schema definition stay alive too; a pointer that owned
    // the element alone would lose that.
    std::shared_ptr<IElement> element(holder, &holder->d_element);
    std::shared_ptr<MessageImpl> message =
        createMessageImpl(std::move(element), correlationId, std::nullopt, requestId);
    message->setService(service);
    return std::allocate_shared<SimpleEvent>(foundation::StlAllocator<SimpleEvent>(allocator),
                                             k_IDENTITY_AUTHORIZATION_STATUS_EVENT, std::move(message),
                                             SimpleEvent::Callback(), allocator);
}

// Starts the one-step authorization of the session's own identity, as part of the session start.
// The start's completion is stored in the callback and called once the outcome has settled the
// session state. Unlike generateAuthorizedIdentityAsync, this neither checks the state nor
// registers the id.
void SessionImpl::authorizeDefaultIdentity(const StartCompletion& inner)
{
    std::shared_ptr<UserHandleImpl> identity = std::allocate_shared<UserHandleImpl>(
        foundation::StlAllocator<UserHandleImpl>(d_allocator_p), d_allocator_p);
    identity->setSessionGenerated(true);
    ISingleStepAuthorizer::Completion completion =
        [this, inner, life = std::weak_ptr<LifetimeGuard>(d_lifetime)](
            int result, const CorrelationId& id, const std::shared_ptr<UserHandleImpl>& who,
            const std::optional<RequestGuid>& requestId) {
            LifetimeGuard::runIfOpen(life, [&] {
                // The generation is read from the member when the outcome arrives, not captured
                // when the authorization begins.
                authorizationOutcome(inner, result, id, who, requestId,
                                     d_sessionIdentityGeneration);
            });
        };
    const std::string hint = tokenAddressHint();
    d_singleStepAuthorizer->authorize(identity, d_parameters.sessionIdentityCid(),
                                      d_parameters.sessionIdentityOptions(), hint, completion);
}

// Receives the results of both one-step paths. Success goes to authorizationSucceeded. A failure
// is published if nobody has done so, set as the error, used to end a pending start if it concerns
// the session identity, and then cleaned up. For example, e_AUTHORIZATION_REFUSED has its flag
// false, so an event is built here, and the start's observers are told e_AUTHORIZATION_FAILURE.
void SessionImpl::authorizationOutcome(const StartCompletion& inner, int result,
                                       const CorrelationId& correlationId,
                                       const std::shared_ptr<UserHandleImpl>& identity,
                                       const std::optional<RequestGuid>& requestId,
                                       std::uint64_t generation)
{
    if (result == 0) {
        authorizationSucceeded(inner, correlationId, identity, requestId);
        return;
    }
    const IdentityOutcomeText& outcome = identityOutcomeText(result);
    if (!outcome.d_deliveredAlready) {
        const std::shared_ptr<EventImpl> event = buildAuthorizationFailureEvent(
            d_serviceManager->service(k_IDENTITY_AUTHORIZATION_SERVICE), outcome.d_code, outcome.d_text,
            correlationId, requestId, d_messageAllocator_p);
        // Null means that the event could not be built, for instance because the authorization
        // service is not available. The failure is still handled by the steps below.
        if (event) {
            d_eventPublisher->publish(event);
        }
    }
    ErrorUtil::setError(outcome.d_code, outcome.d_text);
    if (isSessionIdentity(correlationId)) {
        // The state changes, the final event and the wake-up of a waiting
        // synchronous start happen under the session mutex, so the waiter
        // cannot miss them.
        foundation::LockGuard guard(&d_mutex);
        d_defaultIdentityRequestId = requestId;
        // A stop while the authorization was pending left CANCELLING: this
        // outcome is the last the start gets, so it ends the start too.
        int expected = STARTING;
        // If the session is neither STARTING nor CANCELLING, both exchanges fail and no start
        // failure is reported. A session that is already STARTED is instead brought down by the
        // stop in identityAuthorizationFailed.
        bool terminated = d_state.compare_exchange_strong(expected, TERMINATED);
        if (!terminated) {
            // The failed exchange has overwritten `expected` with the state it found, so it must
            // be set again before the second try.
            expected = CANCELLING;
            terminated = d_state.compare_exchange_strong(expected, TERMINATED);
        }
        if (terminated) {
            // A refusal is an authorization failure to the start's
            // observers, whichever component delivered it.
            reportStartFailure("NOT_AUTHORIZED", outcome.d_text,
                               result == ISingleStepAuthorizer::e_AUTHORIZATION_REFUSED
                                   ? ISingleStepAuthorizer::e_AUTHORIZATION_FAILURE
                                   : result);
            if (inner) {
                inner(outcome.d_code);
            }
        }
    }
    // Runs after the block above has let go of the session mutex, because for the session identity
    // this call goes on to stop the session.
    identityAuthorizationFailed(correlationId, identity, requestId, generation);
}

// Completes a pending start when the session identity is authorized; other identities are just
// logged. The start ends in one of three ways: STARTED with code 0, TERMINATED with
// k_CONNECTION_LOST, or TERMINATED with k_START_CANCELLED. Each depends on a state exchange that
// succeeds, so if another thread has already moved the state on, nothing is reported twice.
void SessionImpl::authorizationSucceeded(const StartCompletion& inner,
                                         const CorrelationId& correlationId,
                                         const std::shared_ptr<UserHandleImpl>&,
                                         const std::optional<RequestGuid>&)
{
    QV_LOG_SET_HOLDER(*d_logger);
    QV_LOG_DEBUG << "Authorization succeeded for correlation id: " << correlationId;
    if (!isSessionIdentity(correlationId)) {
        return;
    }
    // The flag, the state change, the event and the completion are handled under one lock, so a
    // thread waiting for the start sees them together.
    foundation::LockGuard guard(&d_mutex);
    int expected = STARTING;
    if (d_controllerTerminatedWhileStarting) {
        // The last connection dropped while the authorization was pending:
        // the controller reports nothing more, so the start fails here,
        // with the session's final event.
        if (d_state.compare_exchange_strong(expected, TERMINATED)) {
            reportStartFailure("IO_ERROR", "Failed to connect", k_CONNECTION_LOST);
            if (inner) {
                inner(k_CONNECTION_LOST);
            }
            return;
        }
    }
    else if (d_state.compare_exchange_strong(expected, STARTED)) {
        // The session started event is published before the completion reports success.
        publishSessionStarted();
        if (inner) {
            inner(0);
        }
        return;
    }
    // Stopped while the authorization was pending: the start ends as a
    // cancelled one, with its final event, never as a success.
    expected = CANCELLING;
    // Both branches above come here when the state was no longer STARTING. `expected` was reset
    // because the failed exchange had changed it. In any state other than CANCELLING, nothing more
    // happens.
    if (d_state.compare_exchange_strong(expected, TERMINATED)) {
        reportStartFailure("CANCELLED", "Failed to connect", k_START_CANCELLED);
        if (inner) {
            inner(k_START_CANCELLED);
        }
    }
}

// Withdraws an identity, whether its authorization failed or was revoked later. The handler, if
// one is set, hears of it before the subscriptions and requests are cancelled, and the id is
// released after that. Losing an ordinary identity leaves the session running; losing the session
// identity stops it.
void SessionImpl::identityAuthorizationFailed(const CorrelationId& correlationId,
                                              const std::shared_ptr<UserHandleImpl>& identity,
                                              const std::optional<RequestGuid>& requestId,
                                              std::uint64_t generation)
{
    QV_LOG_SET_HOLDER(*d_logger);
    if (d_identityWithdrawalHandler) {
        d_identityWithdrawalHandler(correlationId, identity, requestId);
    }
    d_subscriptionManager->cancelSubscriptionsByIdentity(identity);
    d_requestProvider->cancelRequestsForIdentity(identity);
    d_correlationRegistry->release(correlationId, generation);
    if (isSessionIdentity(correlationId)) {
        std::string requestText;
        if (requestId) {
            requestText.assign(requestId->text());
        }
        QV_LOG_INFO << "Default identity revoked or failed to be authorized. Proceeding to "
                       "terminate the session."
                    << requestText;
        stop(true);
    }
}

}  // namespace qvlink
