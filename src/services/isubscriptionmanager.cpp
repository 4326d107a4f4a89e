#include "src/services/isubscriptionmanager.h"

namespace qvlink {

ISubscriptionManager::~ISubscriptionManager() = default;

void ISubscriptionManager::stop() {}

void ISubscriptionManager::connectionUp(const ConnectionContext&) {}

void ISubscriptionManager::cancelSubscriptionsByIdentity(const std::shared_ptr<const UserHandleImpl>&)
{
}

CancelCallback ISubscriptionManager::cancelCallback() const
{
    return CancelCallback();
}

std::shared_ptr<const SubscriptionRegistryTickDeliveryInfo>
ISubscriptionManager::tickDeliveryRegistry() const
{
    return nullptr;
}

void ISubscriptionManager::subscriptions(
    std::vector<std::shared_ptr<const SubscriptionSummary>>*) const
{
}

}  // namespace qvlink
