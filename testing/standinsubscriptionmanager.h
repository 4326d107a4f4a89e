#ifndef TESTING_STANDINSUBSCRIPTIONMANAGER_H
#define TESTING_STANDINSUBSCRIPTIONMANAGER_H

// `StandInSubscriptionManager`: a subscription manager for tests of the
// session and its neighbours that makes no subscription. Every operation
// that would subscribe refuses with the unsupported-operation code and
// "<operation> not supported" ("subscribe", "resubscribe",
// "startSnapshotSubscription", "requestRecap"; subscribing terminating on
// failover refuses as "subscribe"); messages, connection and service events
// and the session's calls are ignored; no subscription has a stream handle,
// no connection a cluster instance id; there is no cancellation entry, no
// registry and no subscription to list. Tests derive from it to record the
// calls they see, overriding only those.

#include <cstdint>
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
        return refuse("subscribe");
    }
    int resubscribe(OpenedServices*, const qvlink::SubscriptionListImpl&, const std::string&,
                    const int*) override
    {
        return refuse("resubscribe");
    }
    int subscribeTerminatingOnFailover(OpenedServices*, const qvlink::CorrelationId&,
                                       const std::string&,
                                       const qvlink::ConnectionContext&) override
    {
        return refuse("subscribe");
    }
    int startSnapshotSubscription(const std::string&, const qvlink::CorrelationId&,
                                  const std::shared_ptr<const qvlink::UserHandleImpl>&,
                                  const std::shared_ptr<qvlink::SnapshotContext>&,
                                  qvlink::CorrelationRegistrations) override
    {
        return refuse("startSnapshotSubscription");
    }
    int requestRecap(const qvlink::CorrelationId&) override { return refuse("requestRecap"); }
    int subscriptionStreamHandle(std::int64_t*, const qvlink::CorrelationId&) const override
    {
        return 1;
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
    void stop() override {}
    void connectionUp(const qvlink::ConnectionContext&) override {}
    void cancelSubscriptionsByIdentity(const std::shared_ptr<const qvlink::UserHandleImpl>&) override
    {
    }
    qvlink::CancelCallback cancelCallback() const override { return qvlink::CancelCallback(); }
    std::shared_ptr<const qvlink::SubscriptionRegistryTickDeliveryInfo> tickDeliveryRegistry()
        const override
    {
        return nullptr;
    }
    void subscriptions(
        std::vector<std::shared_ptr<const qvlink::SubscriptionSummary>>*) const override
    {
    }

  private:
    // Sets the last-error record to "`operation` not supported".
    static int refuse(const char* operation)
    {
        return qvlink::ErrorUtil::setErrorFormat(QVLINK_ERROR_UNSUPPORTED_OPERATION,
                                                 "%s not supported", operation);
    }
};

}  // namespace testing_support

#endif
