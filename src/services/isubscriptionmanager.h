#ifndef SRC_SERVICES_ISUBSCRIPTIONMANAGER_H
#define SRC_SERVICES_ISUBSCRIPTIONMANAGER_H

// The subscription manager's operations that the routing components call:
// the cluster service handler subscribes through a private manager and
// hands it connection losses and subscription messages; the service
// connection controller tells it of service codes coming up and going down
// and asks it to fail subscriptions over; the session stops it and lists
// its subscriptions. `SubscriptionManager` (src/subscriptions/) implements
// it.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "src/common/connectioncontext.h"
#include "src/common/correlationid.h"
#include "src/common/correlationregistry.h"
#include "src/services/isubscriptionmessagereceiver.h"

namespace qvlink {

class SnapshotContext;
class SubscriptionListImpl;
class SubscriptionRegistryTickDeliveryInfo;
class SubscriptionSummary;
class UserHandleImpl;

// The subscription messages and connection losses arrive through the
// `ISubscriptionMessageReceiver` base.
class ISubscriptionManager : public ISubscriptionMessageReceiver {
  public:
    // The caller's set of services opened on behalf of a subscribe.
    using OpenedServices = std::set<std::string>;

    ~ISubscriptionManager() override;

    // The error code of a stopped manager.
    static constexpr int k_ILLEGAL_STATE = 0x10009;

    // Makes the subscriptions of `list` (each entry's correlation id,
    // subscription string and flags) for `identity` (may be null) with
    // `requestLabel` on the connection of `context`: 0, or non-zero with
    // the last-error record set, e.g. `k_ILLEGAL_STATE` "SubscriptionManager
    // is stopped." once stopped. `openedServices` is the caller's, empty
    // set. `registrations` holds the caller's registry entries of the
    // list's ids (or none): the manager takes them over when it takes the
    // ids, and releases them as their subscriptions end; whatever it does
    // not take over is released when `registrations` goes.
    virtual int subscribe(OpenedServices* openedServices, const SubscriptionListImpl& list,
                          const std::shared_ptr<const UserHandleImpl>& identity,
                          const std::string& requestLabel, const ConnectionContext& context,
                          CorrelationRegistrations registrations) = 0;

    // Resubscribes the existing subscriptions that the correlation ids of
    // `list` name, to the entries' subscription strings, with
    // `requestLabel`; `resubscriptionId` is the caller's resubscription id,
    // null when it has none. 0, or non-zero with the last-error record set.
    virtual int resubscribe(OpenedServices* openedServices, const SubscriptionListImpl& list,
                            const std::string& requestLabel, const int* resubscriptionId) = 0;

    // `subscribe` of a one-entry list: `subscriptionString` under
    // `correlationId`, the entry marked terminate-on-failover (the
    // subscription ends instead of moving when its connection goes), for
    // no identity and with no label, on the connection of `context`. The
    // cluster service handler subscribes so.
    virtual int subscribeTerminatingOnFailover(OpenedServices* openedServices,
                                               const CorrelationId& correlationId,
                                               const std::string& subscriptionString,
                                               const ConnectionContext& context) = 0;

    // Starts the snapshot subscription of a request template: the
    // subscription of `subscriptionString` under `statusCorrelationId` for
    // `identity` (may be null), whose stream serves the requests that
    // `snapshotContext` collects; `registration` holds the caller's
    // registry entry of the id, taken over as by `subscribe`. 0, or
    // non-zero with the last-error record set.
    virtual int startSnapshotSubscription(const std::string& subscriptionString,
                                          const CorrelationId& statusCorrelationId,
                                          const std::shared_ptr<const UserHandleImpl>& identity,
                                          const std::shared_ptr<SnapshotContext>& snapshotContext,
                                          CorrelationRegistrations registration) = 0;

    // Asks for a recap of the streams of the subscription of
    // `correlationId`: 0 when the subscription was found.
    virtual int requestRecap(const CorrelationId& correlationId) = 0;

    // The stream handle of the first data set of the subscription of
    // `correlationId` into `*handle`: 0, or 1 when there is none.
    virtual int subscriptionStreamHandle(std::int64_t* handle,
                                         const CorrelationId& correlationId) const = 0;

    // Fails over the subscriptions that depend on `serviceCode`.
    virtual void failover(int serviceCode) = 0;

    // `serviceCode` came up or went down on the connection of `context`.
    virtual void serviceUp(const ConnectionContext& context, int serviceCode) = 0;
    virtual void serviceDown(const ConnectionContext& context, int serviceCode) = 0;

    // The endpoint selector's wake-up callback, with the woken handles.
    virtual void wakeupHandles(const std::vector<int>& handles) = 0;

    // The connection property "CLUSTER_INSTANCE_ID" of `context`: 0 when
    // present (its value copied to `*out` when `out` is not null), else
    // non-zero.
    virtual int clusterInstanceId(std::string* out, const ConnectionContext& context) = 0;

    // The session's calls: stop, the connection of `context` coming up, the
    // cancellation of every subscription of `identity`, and the entry that
    // cancels subscriptions by their correlation ids.
    virtual void stop() = 0;
    virtual void connectionUp(const ConnectionContext& context) = 0;
    virtual void cancelSubscriptionsByIdentity(
        const std::shared_ptr<const UserHandleImpl>& identity) = 0;
    virtual CancelCallback cancelCallback() const = 0;

    // The live registry of the manager's streams, which the session reads
    // to deliver the platform's admin data.
    virtual std::shared_ptr<const SubscriptionRegistryTickDeliveryInfo> tickDeliveryRegistry()
        const = 0;

    // Appends every subscription of the session to `subscriptions`, in
    // the order in which the manager keeps them.
    virtual void subscriptions(
        std::vector<std::shared_ptr<const SubscriptionSummary>>* subscriptions) const = 0;
};

}  // namespace qvlink

#endif
