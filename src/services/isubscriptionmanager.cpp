#include "src/services/isubscriptionmanager.h"

#include "include/qvlink/qvlink.h"
#include "src/common/errorutil.h"

namespace qvlink {

ISubscriptionManager::~ISubscriptionManager() = default;

int ISubscriptionManager::resubscribe(OpenedServices*, const SubscriptionListImpl&,
                                      const std::string&, const int*)
{
    return ErrorUtil::setErrorFormat(QVLINK_ERROR_UNSUPPORTED_OPERATION, "%s not supported",
                                     "resubscribe");
}

int ISubscriptionManager::subscribeTerminatingOnFailover(OpenedServices*, const CorrelationId&,
                                                         const std::string&,
                                                         const ConnectionContext&)
{
    return ErrorUtil::setErrorFormat(QVLINK_ERROR_UNSUPPORTED_OPERATION, "%s not supported",
                                     "subscribe");
}

int ISubscriptionManager::startSnapshotSubscription(const std::string&, const CorrelationId&,
                                                    const std::shared_ptr<const UserHandleImpl>&,
                                                    const std::shared_ptr<SnapshotContext>&,
                                                    CorrelationRegistrations)
{
    return ErrorUtil::setErrorFormat(QVLINK_ERROR_UNSUPPORTED_OPERATION, "%s not supported",
                                     "startSnapshotSubscription");
}

int ISubscriptionManager::requestRecap(const CorrelationId&)
{
    return ErrorUtil::setErrorFormat(QVLINK_ERROR_UNSUPPORTED_OPERATION, "%s not supported",
                                     "requestRecap");
}

int ISubscriptionManager::subscriptionStreamHandle(std::int64_t*, const CorrelationId&) const
{
    return 1;
}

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
