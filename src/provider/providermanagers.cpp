#include "src/provider/providermanagers.h"

#include "src/common/errorutil.h"
#include "src/provider/topicimplregistry.h"
#include "src/session/sessionmanagers.h"

namespace qvlink {

namespace {

// The stand-ins' refusal of a request from the platform: WARN under the
// manager's category.
void warnProviderUnsupported(const foundation::ComponentCategoryHolder& logger, const char* operation)
{
    QV_LOG_SET_HOLDER(logger);
    QV_LOG_WARN << operation << " not supported";
}

}  // namespace

DeferredRequestManagerImpl::DeferredRequestManagerImpl(const ProviderCollaborators& collaborators)
: d_logger("qvlink.deferredrequestmanager", collaborators.d_instanceNumber)
{
}

DeferredRequestManagerImpl::~DeferredRequestManagerImpl() = default;

void DeferredRequestManagerImpl::handleConnectionDown(const ConnectionContext&) {}

void DeferredRequestManagerImpl::handleServiceRegistration(int, const std::shared_ptr<ServiceImpl>&,
                                                           const ConnectionContext&,
                                                           const std::optional<RequestGuid>&)
{
}

SubscriberManager::SubscriberManager(const ProviderCollaborators& collaborators)
: d_logger("qvlink.subscribermanager", collaborators.d_instanceNumber)
{
}

SubscriberManager::~SubscriberManager() = default;

void SubscriberManager::handleConnectionDown(const ConnectionContext&) {}

void SubscriberManager::handleSubscriptionRequest(const ConnectionContext&,
                                                  const api::protocol::SubscriptionRequest&,
                                                  const ContextIds&, const RequestCredentials&)
{
    warnProviderUnsupported(d_logger, "handleSubscriptionRequest");
}

void SubscriberManager::handleResubscriptionRequest(const ConnectionContext&,
                                                    const api::protocol::ResubscriptionRequest&,
                                                    const ContextIds&, const RequestCredentials&)
{
    warnProviderUnsupported(d_logger, "handleResubscriptionRequest");
}

void SubscriberManager::handleUnsubscriptionRequest(const ConnectionContext&,
                                                    const api::protocol::DesubscriptionRequest&,
                                                    const ContextIds&, const RequestCredentials&)
{
    warnProviderUnsupported(d_logger, "handleUnsubscriptionRequest");
}

int SubscriberManager::publish(const std::shared_ptr<WritableSubscriptionEvent>&)
{
    return refuseUnsupported("publish");
}

void SubscriberManager::removeService(const std::shared_ptr<ServiceImpl>&) {}

TopicManager::TopicManager(const ProviderCollaborators& collaborators)
: d_topicRegistry(collaborators.d_topicRegistry)
, d_logger("qvlink.providersession.topicmanager", collaborators.d_instanceNumber)
{
}

TopicManager::~TopicManager() = default;

int TopicManager::createTopics(const std::shared_ptr<TopicListImpl>&, bool, bool, bool,
                               const std::shared_ptr<UserHandleImpl>&, const Completion&)
{
    return refuseUnsupported("createTopics");
}

int TopicManager::deleteTopics(const std::vector<std::shared_ptr<TopicImpl>>&)
{
    return refuseUnsupported("deleteTopics");
}

int TopicManager::terminateSubscriptionsOnTopics(const std::vector<std::shared_ptr<TopicImpl>>&,
                                                 const std::string&)
{
    return refuseUnsupported("terminateSubscriptionsOnTopics");
}

void TopicManager::cancelService(const std::shared_ptr<ServiceImpl>&, const std::string&) {}

std::shared_ptr<TopicImpl> TopicManager::findTopic(std::int64_t id) const
{
    return d_topicRegistry ? d_topicRegistry->findTopic(id) : std::shared_ptr<TopicImpl>();
}

ResponseManager::ResponseManager(const ProviderCollaborators& collaborators)
: d_logger("qvlink.responsemanager", collaborators.d_instanceNumber)
{
}

ResponseManager::~ResponseManager() = default;

void ResponseManager::handleConnectionDown(const ConnectionContext&) {}

void ResponseManager::handlePermissionRequest(const api::protocol::ResolveRequest&,
                                              const ResolveIdentity&, const RequestCredentials&,
                                              std::uint32_t, const ContextIds&,
                                              const std::optional<RequestGuid>&,
                                              const ConnectionContext&)
{
    warnProviderUnsupported(d_logger, "handlePermissionRequest");
}

void ResponseManager::handleServiceRequest(const std::shared_ptr<FieldImpl>&,
                                           const std::shared_ptr<ServiceImpl>&,
                                           const ServiceImplOperation&, const ContextIds&,
                                           const std::optional<RequestGuid>&,
                                           const std::optional<std::vector<unsigned char>>&,
                                           const RequestCredentials&, const ConnectionContext&)
{
    warnProviderUnsupported(d_logger, "handleServiceRequest");
}

void ResponseManager::handleRequestCancelled(const ContextIds&, const ConnectionContext&)
{
    warnProviderUnsupported(d_logger, "handleRequestCancelled");
}

int ResponseManager::sendResponse(const std::shared_ptr<OutResponseEventImpl>&, bool)
{
    return refuseUnsupported("sendResponse");
}

void ResponseManager::removeService(const std::shared_ptr<ServiceImpl>&) {}

}  // namespace qvlink
