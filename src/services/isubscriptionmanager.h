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

#include "foundation/buffers/blob.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/connectioncontext.h"
#include "src/common/correlationid.h"
#include "src/common/correlationregistry.h"

namespace qvlink {

class SnapshotContext;
class SubscriptionListImpl;
class SubscriptionRegistryTickDeliveryInfo;
class SubscriptionSummary;
class UserHandleImpl;

class ISubscriptionManager {
  public:
    // The caller's set of services opened on behalf of a subscribe.
    using OpenedServices = std::set<std::string>;

    virtual ~ISubscriptionManager();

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
    // Unless a manager overrides it, it refuses with 0x80013 "resubscribe
    // not supported".
    virtual int resubscribe(OpenedServices* openedServices, const SubscriptionListImpl& list,
                            const std::string& requestLabel, const int* resubscriptionId);

    // `subscribe` of a one-entry list: `subscriptionString` under
    // `correlationId`, the entry marked terminate-on-failover (the
    // subscription ends instead of moving when its connection goes), for
    // no identity and with no label, on the connection of `context`. The
    // cluster service handler subscribes so. Unless a manager overrides it,
    // it refuses with 0x80013 "subscribe not supported".
    virtual int subscribeTerminatingOnFailover(OpenedServices* openedServices,
                                               const CorrelationId& correlationId,
                                               const std::string& subscriptionString,
                                               const ConnectionContext& context);

    // Starts the snapshot subscription of a request template: the
    // subscription of `subscriptionString` under `statusCorrelationId` for
    // `identity` (may be null), whose stream serves the requests that
    // `snapshotContext` collects; `registration` holds the caller's
    // registry entry of the id, taken over as by `subscribe`. 0, or
    // non-zero with the last-error record set. Unless a manager overrides
    // it, it refuses with 0x80013 "startSnapshotSubscription not supported".
    virtual int startSnapshotSubscription(const std::string& subscriptionString,
                                          const CorrelationId& statusCorrelationId,
                                          const std::shared_ptr<const UserHandleImpl>& identity,
                                          const std::shared_ptr<SnapshotContext>& snapshotContext,
                                          CorrelationRegistrations registration);

    // Asks for a recap of the streams of the subscription of
    // `correlationId`: 0 when the subscription was found. Unless a manager
    // overrides it, it refuses with 0x80013 "requestRecap not supported".
    virtual int requestRecap(const CorrelationId& correlationId);

    // The stream handle of the first data set of the subscription of
    // `correlationId` into `*handle`: 0, or 1 when there is none. Unless a
    // manager overrides it there is none.
    virtual int subscriptionStreamHandle(std::int64_t* handle,
                                         const CorrelationId& correlationId) const;

    // The loss of the connection of `context`.
    virtual void connectionDown(const ConnectionContext& context) = 0;

    // Received subscription-data (1213), subscription-lost (1212) and
    // update-streams (1293) messages, as the session received them.
    virtual void processSubscriptionDataMessage(const ConnectionContext& context,
                                                const api::MessageProlog& prolog,
                                                const foundation::Blob& payload) = 0;
    virtual void processSubscriptionLostMessage(const ConnectionContext& context,
                                                const api::MessageProlog& prolog,
                                                const foundation::Blob& payload) = 0;
    virtual void processUpdateStreams(const ConnectionContext& context,
                                      const api::MessageProlog& prolog,
                                      const foundation::Blob& payload) = 0;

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

    // The session's calls. Unless a manager overrides them they do
    // nothing: stop, the connection of `context` coming up, the cancellation
    // of every subscription of `identity`; and there is no cancellation
    // entry for subscription correlation ids (an empty callback).
    virtual void stop();
    virtual void connectionUp(const ConnectionContext& context);
    virtual void cancelSubscriptionsByIdentity(const std::shared_ptr<const UserHandleImpl>& identity);
    virtual CancelCallback cancelCallback() const;

    // The live registry of the manager's streams, which the session reads
    // to deliver the platform's admin data; unless a manager overrides it
    // there is none.
    virtual std::shared_ptr<const SubscriptionRegistryTickDeliveryInfo> tickDeliveryRegistry() const;

    // Appends every subscription of the session to `subscriptions`, in
    // the order in which the manager keeps them; unless a manager
    // overrides it there are none.
    virtual void subscriptions(
        std::vector<std::shared_ptr<const SubscriptionSummary>>* subscriptions) const;
};

}  // namespace qvlink

#endif
