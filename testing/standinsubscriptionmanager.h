#ifndef TESTING_STANDINSUBSCRIPTIONMANAGER_H
#define TESTING_STANDINSUBSCRIPTIONMANAGER_H

// `StandInSubscriptionManager`: a subscription manager for tests of the
// session and its neighbours that makes no subscription: subscribe refuses
// with the unsupported-operation code and "subscribe not supported" (and
// resubscribe with "resubscribe not supported"),
// messages and connection events are ignored, and no connection has a
// cluster instance id. Tests derive from it to record the calls they see.

#include <memory>
#include <string>
#include <vector>

#include "src/common/errorutil.h"
#include "src/services/isubscriptionmanager.h"

namespace testing_support {

class StandInSubscriptionManager : public qvlink::ISubscriptionManager {
  public:
    int subscribe(OpenedServices*, const qvlink::SubscriptionListImpl&,
                  const std::shared_ptr<const qvlink::UserHandleImpl>&, const std::string&,
                  const qvlink::ConnectionContext&, qvlink::CorrelationRegistrations) override
    {
        return qvlink::ErrorUtil::setErrorFormat(QVLINK_ERROR_UNSUPPORTED_OPERATION,
                                                 "%s not supported", "subscribe");
    }
    void connectionDown(const qvlink::ConnectionContext&) override {}
    void processSubscriptionDataMessage(const qvlink::ConnectionContext&,
                                        const qvlink::api::MessageProlog&,
                                        const qvlink::foundation::Blob&) override
    {
    }
    void processSubscriptionLostMessage(const qvlink::ConnectionContext&,
                                        const qvlink::api::MessageProlog&,
                                        const qvlink::foundation::Blob&) override
    {
    }
    void processUpdateStreams(const qvlink::ConnectionContext&, const qvlink::api::MessageProlog&,
                              const qvlink::foundation::Blob&) override
    {
    }
    void failover(int) override {}
    void serviceUp(const qvlink::ConnectionContext&, int) override {}
    void serviceDown(const qvlink::ConnectionContext&, int) override {}
    void wakeupHandles(const std::vector<int>&) override {}
    int clusterInstanceId(std::string*, const qvlink::ConnectionContext&) override { return 1; }
};

}  // namespace testing_support

#endif
