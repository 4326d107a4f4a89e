// The session's identities: creating one, finding the authorized one,
// authorizing in one step, manual authorization requests, tokens, and the
// outcome of the authorizations the session makes itself (the default
// identity's among them).

#include "src/qvlink_sessionimpl.h"

#include "src/qvlink_eventimpl.h"
#include "src/qvlink_userhandleimpl.h"

namespace qvlink {

// The result is an empty pointer, so a caller must test it before dereferencing.
std::shared_ptr<UserHandleImpl> SessionImpl::createIdentity()
{
    return {};
}

// The result is empty whatever correlation id is passed, so the id does not affect the answer.
std::shared_ptr<UserHandleImpl> SessionImpl::getAuthorizedIdentity(const CorrelationId&)
{
    return {};
}

// Hands back the code from `refuseUnsupported`, which is given the method name as text. Neither
// the correlation id nor the options are read.
int SessionImpl::generateAuthorizedIdentityAsync(const CorrelationId&, const AuthOptionsImpl&)
{
    return refuseUnsupported("generateAuthorizedIdentityAsync");
}

// Returns the refusal code without touching the request, the identity or the event queue, so this
// call places nothing in that queue.
int SessionImpl::sendAuthorizationRequest(const std::shared_ptr<RequestImpl>&,
                                          const std::shared_ptr<UserHandleImpl>&,
                                          const CorrelationId&,
                                          const std::shared_ptr<EventQueueImpl>&)
{
    return refuseUnsupported("sendAuthorizationRequest");
}

// The refusal reaches the caller through the return code alone; the queue argument is not used.
int SessionImpl::generateToken(const CorrelationId&, const char*, const char*,
                               const std::shared_ptr<EventQueueImpl>&)
{
    return refuseUnsupported("generateToken");
}

std::string SessionImpl::tokenAddressHint()
{
    return std::string();
}

// Returns an empty pointer, so a caller must check for an event before publishing it.
std::shared_ptr<EventImpl> SessionImpl::buildAuthorizationFailureEvent(
    const std::shared_ptr<ServiceImpl>&, int, const std::string&, const CorrelationId&,
    const std::optional<RequestGuid>&, foundation::Allocator*)
{
    return {};
}

// Does not invoke the completion it is given.
void SessionImpl::authorizeDefaultIdentity(const StartCompletion&) {}

// Ignores the result code and calls neither `authorizationSucceeded` nor
// `identityAuthorizationFailed`.
void SessionImpl::authorizationOutcome(const StartCompletion&, int, const CorrelationId&,
                                       const std::shared_ptr<UserHandleImpl>&,
                                       const std::optional<RequestGuid>&)
{
}

void SessionImpl::authorizationSucceeded(const StartCompletion&, const CorrelationId&,
                                         const std::shared_ptr<UserHandleImpl>&,
                                         const std::optional<RequestGuid>&)
{
}

void SessionImpl::identityAuthorizationFailed(const CorrelationId&,
                                              const std::shared_ptr<UserHandleImpl>&,
                                              const std::optional<RequestGuid>&)
{
}

}  // namespace qvlink
