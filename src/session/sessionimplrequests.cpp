// The session's requests; its subscriptions and request templates are not
// built yet, each of those operations refuses as unsupported.

#include <sstream>

#include "src/common/errorutil.h"
#include "src/common/userhandleimpl.h"
#include "src/requests/requestimpl.h"
#include "src/services/serviceimpl.h"
#include "src/session/sessionimpl.h"

namespace qvlink {

int SessionImpl::subscribe(const SubscriptionListImpl&, const std::shared_ptr<UserHandleImpl>&,
                           const std::string&)
{
    return refuseUnsupported("subscribe");
}

int SessionImpl::resubscribe(const SubscriptionListImpl&, const std::string&,
                             const std::optional<int>&)
{
    return refuseUnsupported("resubscribe");
}

int SessionImpl::unsubscribe(const SubscriptionListImpl&)
{
    return refuseUnsupported("unsubscribe");
}

int SessionImpl::sendRequest(const RequestImpl& request, const CorrelationId& correlationId,
                             const std::shared_ptr<UserHandleImpl>& identity,
                             const std::shared_ptr<EventQueueImpl>& queue,
                             const std::string& requestLabel)
{
    QV_LOG_SET_HOLDER(*d_logger);
    if (state() != STARTED) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, "Session Not Started");
    }
    if (request.service() && request.service()->isTestService()) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                         "Attempt to send a request from test service '%s'",
                                         request.service()->name().string());
    }
    std::uint64_t generation = 0;
    if (d_correlationRegistry->add(correlationId, d_requestManager->canceller(), &generation) !=
        0) {
        std::ostringstream text;
        text << "Duplicate correlation id: " << correlationId;
        return ErrorUtil::setError(QVLINK_ERROR_DUPLICATE_CORRELATIONID, text.str().c_str());
    }
    // No subscription can name a route yet, so no preferred route is
    // passed.
    std::shared_ptr<UserHandleImpl> chosen = identity;
    if (chosen) {
        QV_LOG_DEBUG << "Identity is provided for this request.";
    }
    else {
        QV_LOG_DEBUG << "Identity is not provided for this request.";
        if (d_parameters.sessionIdentityOptions().authType() != AuthOptionsImpl::NONE) {
            QV_LOG_DEBUG << "Using default identity.";
            chosen = getAuthorizedIdentity(CorrelationId());
        }
        else {
            QV_LOG_DEBUG << "Using server mode (no identity).";
        }
    }
    const std::function<void(const CorrelationId&)> release =
        CorrelationRegistry::releaser(d_correlationRegistry, generation);
    foundation::LockGuard guard(&d_mutex);
    const int rc = d_requestManager->sendRequest(request, correlationId, chosen, queue,
                                                 requestLabel, release, nullptr);
    if (rc != 0) {
        d_correlationRegistry->release(correlationId, generation);
    }
    return rc;
}

int SessionImpl::sendRawRequest(const api::MessageProlog& prolog, const foundation::Blob& payload,
                                const CorrelationId& correlationId,
                                const ResponseCallback& callback,
                                const foundation::TimeInterval& timeout)
{
    return d_requestProvider->sendRequestWithTimeout(prolog, payload, correlationId, callback,
                                                     timeout, RequestProvider::Identity(), true,
                                                     ConnectionContext::defaultContext());
}

int SessionImpl::sendRequestTemplate(const std::shared_ptr<RequestTemplateImpl>&,
                                     const CorrelationId&)
{
    return refuseUnsupported("sendRequestTemplate");
}

int SessionImpl::createSnapshotRequestTemplate(std::shared_ptr<RequestTemplateImpl>*,
                                               const std::string&, const CorrelationId&,
                                               const std::shared_ptr<UserHandleImpl>&)
{
    return refuseUnsupported("createSnapshotRequestTemplate");
}

int SessionImpl::setStatusCorrelationId(const ServiceImpl&,
                                        const std::shared_ptr<UserHandleImpl>&,
                                        const CorrelationId&)
{
    return refuseUnsupported("setStatusCorrelationId");
}

}  // namespace qvlink
