// The session's subscriptions, requests and request templates: not built
// yet, each operation refuses as unsupported.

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

int SessionImpl::sendRequest(const RequestImpl&, const CorrelationId&,
                             const std::shared_ptr<UserHandleImpl>&,
                             const std::shared_ptr<EventQueueImpl>&, const std::string&)
{
    return refuseUnsupported("sendRequest");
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
