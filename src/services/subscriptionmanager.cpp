/*
 * Stopping, connection-up handling, cancelling by identity and listing subscriptions do nothing
 * here, the output vector staying untouched, and the cancel callback handed out is a
 * default-constructed one.
 */
#include "src/services/subscriptionmanager.h"

namespace qvlink {

SubscriptionManager::~SubscriptionManager() = default;

void SubscriptionManager::stop() {}

void SubscriptionManager::connectionUp(const ConnectionContext&) {}

void SubscriptionManager::cancelSubscriptionsByIdentity(const std::shared_ptr<const UserHandleImpl>&)
{
}

CancelCallback SubscriptionManager::cancelCallback() const
{
    return CancelCallback();
}

void SubscriptionManager::subscriptions(
    std::vector<std::shared_ptr<const SubscriptionInfo>>*) const
{
}

}  // namespace qvlink
