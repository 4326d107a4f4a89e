#ifndef SRC_SESSION_SINGLESTEPAUTHORIZER_H
#define SRC_SESSION_SINGLESTEPAUTHORIZER_H

// `ISingleStepAuthorizer`: authorizes one identity with one call.
// `SingleStepAuthorizer`: the session's authorizer. It makes sure that the
// authorization service "//kvr/apiauth" is open, obtains a token from the
// token generator unless the options carry one, builds the service's
// "AuthorizationRequest" with the token in its element "token" and hands it
// to the authorization manager.
//
// Every call reports exactly one result code to its result callback:
//
//   0  the authorization manager reported success
//   1  the identity is authorized already; nothing was sent
//   2  the options have mode none
//   3  no token: the token generator refused or reported a failure
//   4  the authorization service did not open
//   5  the request could not be built or its "token" not set
//   6  the authorization manager reported a failure (its failure function
//      delivered what the application sees)
//   7  the authorization manager refused the request at once, or there is
//      none; nothing was delivered
//
// The service is opened before anything else is decided, so code 1 comes
// only once "//kvr/apiauth" is open.
//
// Threads and locks: the authorizer keeps no state of its own between the
// steps of a call, which carry their context in bound functions and run on
// whichever thread ends the previous step (the caller's, the service
// manager's or the token generator's). The codes decided here (1 to 5 and
// 7) reach the callback as jobs on the event dispatcher; when it refuses a
// job (the session is stopping) the ERROR "EventDispatcher has failed to
// dispatch a job." is logged and the callback is called at once on the
// deciding thread, so no outcome is lost. The manager's own outcomes (0
// and 6) reach the callback on the manager's delivery path, except when the
// manager reports one while `authorize` is still running on the caller's
// thread: that one goes to the dispatcher too. So the callback runs inside
// `authorize`, under a lock its caller may hold (the session calls
// `authorize` holding its recursive mutex), only when the dispatcher is
// refusing jobs.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "src/common/correlationid.h"
#include "src/common/requestguid.h"

namespace qvlink {

class AuthOptionsImpl;
class EventDispatcherInt;
class IAuthorizationManager;
class LifetimeGuard;
class ServiceManagerImpl;
class TokenGenerator;
class UserHandleImpl;

class ISingleStepAuthorizer {
  public:
    // The result codes given to the result callback.
    enum Result {
        e_SUCCESS = 0,
        e_ALREADY_AUTHORIZED = 1,
        e_INVALID_OPTIONS = 2,
        e_TOKEN_FAILURE = 3,
        e_SERVICE_NOT_OPENED = 4,
        e_REQUEST_NOT_CREATED = 5,
        e_AUTHORIZATION_FAILURE = 6,
        e_AUTHORIZATION_REFUSED = 7
    };

    // The result callback: (result code, correlation id, identity, request
    // identifier when one is known).
    using Completion = std::function<void(int result, const CorrelationId& correlationId,
                                          const std::shared_ptr<UserHandleImpl>& identity,
                                          const std::optional<RequestGuid>& requestId)>;

    virtual ~ISingleStepAuthorizer();

    // Authorizes `identity` under `correlationId` with `options`, handing
    // `addressHint` to the token generator; `completion` is called exactly
    // once.
    virtual void authorize(const std::shared_ptr<UserHandleImpl>& identity,
                           const CorrelationId& correlationId, const AuthOptionsImpl& options,
                           const std::string& addressHint, const Completion& completion) = 0;
};

class SingleStepAuthorizer : public ISingleStepAuthorizer {
  public:
    // The log category, numbered with the session number.
    static constexpr const char* k_LOG_CATEGORY = "qvlink.session.singlestepauthorizer";

    // The service that authorizes, and its operation.
    static constexpr const char* k_AUTHORIZATION_SERVICE = "//kvr/apiauth";
    static constexpr const char* k_AUTHORIZATION_OPERATION = "AuthorizationRequest";

    // The collaborators are held for the authorizer's life. A null
    // allocator means the process default.
    //
    // The destructor waits for steps running on other threads; steps that
    // end later (the service's open, the token) do nothing, and their calls
    // report nothing. An outcome the authorization manager reports later
    // still reaches the callback, straight from the manager.
    SingleStepAuthorizer(const std::shared_ptr<TokenGenerator>& tokenGenerator,
                         const std::shared_ptr<ServiceManagerImpl>& serviceManager,
                         const std::shared_ptr<IAuthorizationManager>& authorizationManager,
                         const std::shared_ptr<EventDispatcherInt>& eventDispatcher,
                         int sessionNumber, foundation::Allocator* allocator = nullptr);
    ~SingleStepAuthorizer() override;

    SingleStepAuthorizer(const SingleStepAuthorizer&) = delete;
    SingleStepAuthorizer& operator=(const SingleStepAuthorizer&) = delete;

    void authorize(const std::shared_ptr<UserHandleImpl>& identity,
                   const CorrelationId& correlationId, const AuthOptionsImpl& options,
                   const std::string& addressHint, const Completion& completion) override;

  private:
    // What every step of one call carries.
    struct Call;
    using CallPtr = std::shared_ptr<const Call>;

    // With the service's open result: the checks, then the token.
    void serviceOpened(const CallPtr& call, int openResult);

    // With the token generator's outcome (or the options' token): the
    // request, then the authorization manager.
    void tokenObtained(const CallPtr& call, bool failed, const std::string& token,
                       const std::optional<RequestGuid>& requestId);

    // Hands `result` for `call` to the event dispatcher; when it refuses
    // the job, logs the ERROR record and reports the result at once.
    void deliver(const CallPtr& call, int result, const std::optional<RequestGuid>& requestId);

    foundation::Allocator* d_allocator_p;
    std::shared_ptr<TokenGenerator> d_tokenGenerator;
    std::shared_ptr<ServiceManagerImpl> d_serviceManager;
    std::shared_ptr<IAuthorizationManager> d_authorizationManager;
    std::shared_ptr<EventDispatcherInt> d_eventDispatcher;
    foundation::ComponentCategoryHolder d_logger;
    std::shared_ptr<LifetimeGuard> d_lifetime;  // closed first by the destructor
};

}  // namespace qvlink

#endif
