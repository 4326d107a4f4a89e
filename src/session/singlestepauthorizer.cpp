#include "src/session/singlestepauthorizer.h"

#include "src/auth/authoptionsimpl.h"
#include "src/auth/authorizationmanager.h"
#include "src/auth/tokengenerator.h"
#include "src/common/failurereason.h"
#include "src/common/lifetimeguard.h"
#include "src/common/nameconstants.h"
#include "src/common/userhandleimpl.h"
#include "src/elements/fieldimpl.h"
#include "src/events/eventdispatcherint.h"
#include "src/requests/requestimpl.h"
#include "src/services/serviceimpl.h"
#include "src/services/servicemanagerimpl.h"

namespace qvlink {

namespace {

// How many `authorize` calls the current thread is inside. An outcome that
// the authorization manager reports while it is positive was reported from
// within `authorize`, where the caller may hold locks: it goes to the event
// dispatcher instead of straight to the callback.
thread_local int t_authorizeDepth = 0;

struct AuthorizeScope {
    AuthorizeScope() { ++t_authorizeDepth; }
    ~AuthorizeScope() { --t_authorizeDepth; }
    AuthorizeScope(const AuthorizeScope&) = delete;
    AuthorizeScope& operator=(const AuthorizeScope&) = delete;
};

}  // namespace

ISingleStepAuthorizer::~ISingleStepAuthorizer() = default;

struct SingleStepAuthorizer::Call {
    std::shared_ptr<UserHandleImpl> d_identity;
    CorrelationId d_correlationId;
    AuthOptionsImpl d_options;
    std::string d_addressHint;
    Completion d_completion;
    // Reaches the authorizer only while it lives.
    std::weak_ptr<LifetimeGuard> d_life;
};

SingleStepAuthorizer::SingleStepAuthorizer(
    const std::shared_ptr<TokenGenerator>& tokenGenerator,
    const std::shared_ptr<ServiceManagerImpl>& serviceManager,
    const std::shared_ptr<IAuthorizationManager>& authorizationManager,
    const std::shared_ptr<EventDispatcherInt>& eventDispatcher, int sessionNumber,
    foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_tokenGenerator(tokenGenerator)
, d_serviceManager(serviceManager)
, d_authorizationManager(authorizationManager)
, d_eventDispatcher(eventDispatcher)
, d_logger(k_LOG_CATEGORY, sessionNumber)
, d_lifetime(std::make_shared<LifetimeGuard>())
{
}

SingleStepAuthorizer::~SingleStepAuthorizer()
{
    d_lifetime->close();
}

void SingleStepAuthorizer::authorize(const std::shared_ptr<UserHandleImpl>& identity,
                                     const CorrelationId& correlationId,
                                     const AuthOptionsImpl& options,
                                     const std::string& addressHint, const Completion& completion)
{
    const AuthorizeScope scope;
    const CallPtr call = std::allocate_shared<Call>(
        foundation::StlAllocator<Call>(d_allocator_p),
        Call{identity, correlationId, options, addressHint, completion, d_lifetime});

    if (d_serviceManager && d_serviceManager->service(k_AUTHORIZATION_SERVICE)) {
        serviceOpened(call, 0);
        return;
    }
    if (!d_serviceManager) {
        serviceOpened(call, -1);
        return;
    }
    // The open's completion runs on whichever thread ends the open (this
    // one when the manager ends it at once). `open` always answers 0 and
    // always calls the completion.
    d_serviceManager->open(k_AUTHORIZATION_SERVICE, correlationId,
                           [this, call](const FailureReason& reason) {
                               LifetimeGuard::runIfOpen(call->d_life, [&] {
                                   serviceOpened(call, reason.d_code);
                               });
                           });
}

void SingleStepAuthorizer::serviceOpened(const CallPtr& call, int openResult)
{
    if (openResult != 0) {
        deliver(call, e_SERVICE_NOT_OPENED, std::nullopt);
        return;
    }
    if (call->d_identity && call->d_identity->isAuthorized()) {
        deliver(call, e_ALREADY_AUTHORIZED, std::nullopt);
        return;
    }
    const AuthOptionsImpl& options = call->d_options;
    if (options.authType() == AuthOptionsImpl::NONE) {
        deliver(call, e_INVALID_OPTIONS, std::nullopt);
        return;
    }
    if (options.authType() == AuthOptionsImpl::TOKEN) {
        tokenObtained(call, false, options.token() ? options.token()->value() : std::string(),
                      std::nullopt);
        return;
    }
    if (!d_tokenGenerator) {
        deliver(call, e_TOKEN_FAILURE, std::nullopt);
        return;
    }
    const int rc = d_tokenGenerator->generateToken(
        call->d_correlationId, nullptr, options, call->d_addressHint,
        [this, call](const CorrelationId&, bool failed, const std::string& token,
                     const std::optional<RequestGuid>& requestId) {
            LifetimeGuard::runIfOpen(call->d_life,
                                     [&] { tokenObtained(call, failed, token, requestId); });
        });
    if (rc != 0) {
        deliver(call, e_TOKEN_FAILURE, std::nullopt);
    }
}

void SingleStepAuthorizer::tokenObtained(const CallPtr& call, bool failed,
                                         const std::string& token,
                                         const std::optional<RequestGuid>& requestId)
{
    if (failed) {
        deliver(call, e_TOKEN_FAILURE, requestId);
        return;
    }
    const std::shared_ptr<ServiceImpl> service =
        d_serviceManager ? d_serviceManager->service(k_AUTHORIZATION_SERVICE) : nullptr;
    if (!service) {
        deliver(call, e_REQUEST_NOT_CREATED, std::nullopt);
        return;
    }
    const std::shared_ptr<RequestImpl> request = std::allocate_shared<RequestImpl>(
        foundation::StlAllocator<RequestImpl>(d_allocator_p), service, k_AUTHORIZATION_OPERATION,
        std::nullopt, d_allocator_p);
    if (request->init() != 0 || !request->requestElement() ||
        request->requestElement()->setElementString(AuthorizationNames::k_TOKEN, token.c_str(),
                                                    true) != 0) {
        deliver(call, e_REQUEST_NOT_CREATED, std::nullopt);
        return;
    }
    if (!d_authorizationManager) {
        deliver(call, e_AUTHORIZATION_REFUSED, std::nullopt);
        return;
    }

    // The manager's outcomes go straight to the callback, on the manager's
    // delivery path, unless the manager reports one from within
    // `authorize` (see `t_authorizeDepth`): that one is delivered as the
    // authorizer's own results are (at once when the dispatcher refuses
    // it), or, when the authorizer is going, given to the callback at once.
    const auto report = [this, call](int result) {
        return [this, call, result](const CorrelationId&, const std::shared_ptr<UserHandleImpl>&,
                                    const std::optional<RequestGuid>& reportedId) {
            if (t_authorizeDepth > 0 &&
                LifetimeGuard::runIfOpen(call->d_life,
                                         [&] { deliver(call, result, reportedId); })) {
                return;
            }
            if (call->d_completion) {
                call->d_completion(result, call->d_correlationId, call->d_identity, reportedId);
            }
        };
    };
    const int rc = d_authorizationManager->sendAuthorizationRequest(
        request, call->d_identity, call->d_correlationId, report(e_SUCCESS),
        report(e_AUTHORIZATION_FAILURE), nullptr);
    if (rc != 0) {
        // The manager delivered nothing: the caller must report the failure.
        deliver(call, e_AUTHORIZATION_REFUSED, std::nullopt);
    }
}

void SingleStepAuthorizer::deliver(const CallPtr& call, int result,
                                   const std::optional<RequestGuid>& requestId)
{
    // The job holds its own copies: the correlation id (copied as every
    // correlation id is) and a shared reference to the identity.
    EventDispatcherInt::Job job = [completion = call->d_completion,
                                   correlationId = call->d_correlationId,
                                   identity = call->d_identity, result, requestId]() {
        if (completion) {
            completion(result, correlationId, identity, requestId);
        }
    };
    if (d_eventDispatcher && d_eventDispatcher->dispatch(job) == 0) {
        return;
    }
    // The dispatcher is not running (the session is stopping): the caller
    // still gets its one outcome, on this thread.
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_ERROR << "EventDispatcher has failed to dispatch a job.";
    job();
}

}  // namespace qvlink
