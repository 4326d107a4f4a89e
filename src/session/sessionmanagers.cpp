#include "src/session/sessionmanagers.h"

#include "src/common/errorutil.h"

namespace qvlink {

int refuseUnsupported(const char* operation)
{
    return ErrorUtil::setErrorFormat(QVLINK_ERROR_UNSUPPORTED_OPERATION, "%s not supported",
                                     operation);
}

// ---- StandInSubscriptionManager ----

StandInSubscriptionManager::StandInSubscriptionManager() = default;

StandInSubscriptionManager::~StandInSubscriptionManager() = default;

int StandInSubscriptionManager::subscribe(OpenedServices*, const SubscriptionList&,
                                          const std::shared_ptr<const UserHandleImpl>&,
                                          const std::string&, const ConnectionContext&)
{
    return refuseUnsupported("subscribe");
}

void StandInSubscriptionManager::connectionDown(const ConnectionContext&) {}

void StandInSubscriptionManager::processSubscriptionDataMessage(const ConnectionContext&,
                                                                const api::MessageProlog&,
                                                                const foundation::Blob&)
{
}

void StandInSubscriptionManager::processSubscriptionLostMessage(const ConnectionContext&,
                                                                const api::MessageProlog&,
                                                                const foundation::Blob&)
{
}

void StandInSubscriptionManager::processUpdateStreams(const ConnectionContext&,
                                                      const api::MessageProlog&,
                                                      const foundation::Blob&)
{
}

void StandInSubscriptionManager::failover(int) {}

void StandInSubscriptionManager::serviceUp(const ConnectionContext&, int) {}

void StandInSubscriptionManager::serviceDown(const ConnectionContext&, int) {}

void StandInSubscriptionManager::wakeupHandles(const std::vector<int>&) {}

int StandInSubscriptionManager::clusterInstanceId(std::string*, const ConnectionContext&)
{
    return 1;
}

}  // namespace qvlink
