// The subscription manager's probe interface and route selection:
// failover of a service code, the probe query and probe subscription of a
// service, the connection of a routed data set, the connection of a direct
// subscription honouring the identity's authorization, and the stream
// handle of a subscription for the session's preferred route.

#include <algorithm>
#include <sstream>
#include <string>

#include "groups/api/wire/optiontype.h"
#include "src/common/labelutil.h"
#include "src/common/logattributes.h"
#include "src/common/userhandleimpl.h"
#include "src/events/simpleevent.h"
#include "src/platform/endpointselector.h"
#include "src/platform/pointofpresenceid.h"
#include "src/requests/sessionutil.h"
#include "src/services/requestprovider.h"
#include "src/services/serviceconnectionviewimpl.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "src/subscriptions/topicstringutil.h"

namespace qvlink {

namespace {

// This is the result that means no usable connection. It differs from the ConnectionContext(-1, 0)
// that the lookups here start from, so a value that was never filled in can be told from a
// deliberate "none".
const ConnectionContext k_NULL_CONNECTION(-2, 0);

constexpr std::uint16_t k_SUBSCRIPTION_REQUEST_TYPE = 1208;

}  // namespace

// The work is split in two by failoverSubscriptions: direct subscriptions are sent again at once,
// while routed data sets go through preprocessReroute with resetStreams false, so their old
// streams stay registered while replacements are routed. The mutex must be recursive, because
// failoverSubscriptions locks it again on the same thread.
void SubscriptionManager::failover(int serviceCode)
{
    foundation::LockGuard guard(&d_mutex);
    if (refuseAfterStop("failover")) {
        return;
    }
    std::map<IdentityLabelKey, SubscriptionMultimap> direct;
    std::map<std::shared_ptr<SubscriptionInfo>, std::vector<std::shared_ptr<DataSetInfo>>>
        dataSets;
    failoverSubscriptions(&direct, &dataSets, serviceCode);
    // Each group shares one identity and one label, the two halves of its key, so subscriptions
    // that differ in either are sent by separate calls.
    for (const auto& group : direct) {
        sendSubscriptionRequests(group.second, group.first.first, group.first.second);
    }
    if (!dataSets.empty()) {
        StatusEventCollector collector = makeStatusEventCollector();
        preprocessReroute(&collector, dataSets, e_FAILOVER, false);
        // Published with the mutex held.
        publishCollector(&collector);
    }
}

// True needs two things: the code must belong to the service, and a live subscription must use
// that service. With service id 90 and subscriber resolution id 91, both 90 and 91 pass the first
// test, while 92 returns false before any subscription is looked at.
bool SubscriptionManager::probeQuery(int serviceCode,
                                     const std::shared_ptr<const ServiceImpl>& service)
{
    foundation::LockGuard guard(&d_mutex);
    if (!service) {
        return false;
    }
    const bool codeMatches = service->serviceId() == serviceCode ||
                             (service->subscriberResolutionServiceId() &&
                              *service->subscriberResolutionServiceId() == serviceCode);
    if (!codeMatches) {
        return false;
    }
    std::vector<std::shared_ptr<SubscriptionInfo>> live;
    d_subscriptionCorrelation->collect(&live);
    for (const std::shared_ptr<SubscriptionInfo>& subscription : live) {
        // The service is looked up anew from the topic string for each subscription, and the match
        // is by object rather than by id, so the caller must pass the instance that findService
        // returns.
        const std::shared_ptr<ServiceImpl> found =
            findService(TopicStringUtil::serviceNameOf(subscription->subscriptionString().c_str()));
        if (found && found == service) {
            return true;
        }
    }
    return false;
}

// Returns 0 with content filled in, 1 when no live subscription uses the service, and -1 when
// encoding fails. The caller's content is written only on the 0 path, so after 1 or -1 it still
// holds what it held before.
int SubscriptionManager::probeSubscription(RequestContent* content,
                                           const std::shared_ptr<const ServiceImpl>& service)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    std::vector<std::shared_ptr<SubscriptionInfo>> live;
    d_subscriptionCorrelation->collect(&live);
    std::shared_ptr<SubscriptionInfo> probe;
    for (const std::shared_ptr<SubscriptionInfo>& subscription : live) {
        const std::shared_ptr<ServiceImpl> found =
            findService(TopicStringUtil::serviceNameOf(subscription->subscriptionString().c_str()));
        // The null test on service matters: a topic whose service is unknown gives a null found,
        // which would equal a null service, and the code below would then dereference it.
        if (service && found == service) {
            probe = subscription;
            break;
        }
    }
    if (!probe) {
        return 1;
    }

    api::protocol::SubscriptionRequest request(d_allocator_p);
    request.topicStringList().push_back(api::String(probe->subscriptionString()));
    // A request already marked resolved is not resolved a second time; otherwise the service
    // decides. A subscription without request info counts as unresolved.
    const bool resolved = probe->d_requestInfo && probe->d_requestInfo->d_resolved != 0;
    request.resolveRequired() = resolved ? false : isResolutionRequired(*service);
    foundation::Blob blob(d_blobBufferFactory.get(), d_allocator_p);
    if (SessionUtil::encodeBer(&blob, request) != 0) {
        QV_LOG_ERROR << "Internal error: failed to encode probe subscription";
        return -1;
    }

    api::MessageProlog prolog(k_SUBSCRIPTION_REQUEST_TYPE,
                              static_cast<std::uint32_t>(service->serviceId()), d_allocator_p);
    prolog.setPayloadEncoding(SessionUtil::k_BER_ENCODING);
    prolog.setPayloadNumBytes(static_cast<std::uint32_t>(blob.dataLength()));
    std::string featureUsage;
    if (probe->d_requestInfo && probe->d_requestInfo->d_label) {
        LabelUtil::getFeatureUsage(&featureUsage, *probe->d_requestInfo->d_label);
    }
    if (!featureUsage.empty()) {
        // The option length is counted in 4-byte words, so the text is padded with zero bytes to a
        // multiple of four. 5 bytes become (5 + 3) / 4 * 4 = 8, passed as 2 words; 8 bytes stay 8.
        featureUsage.resize((featureUsage.size() + 3) / 4 * 4, '\0');
        prolog.addOption(api::OptionType::TAIL_OPTION_FEATURE_USAGE, featureUsage.data(),
                         static_cast<std::uint16_t>(featureUsage.size() / 4));
    }
    content->prolog = prolog;
    content->payload = blob;
    return 0;
}

// A true result does not promise a connection: a named route that is disconnected gives true
// together with k_NULL_CONNECTION. False can come only from the empty-route branch, where
// routeReachable decides.
bool SubscriptionManager::selectDataSetConnection(
    ConnectionContext* connection, const SubscriptionInfo& subscription, const std::string& uts,
    const std::string& routerId, const std::vector<std::string>& connectivity,
    const std::optional<std::uint64_t>& selectorHandles,
    const std::optional<RequestGuid>& requestGuid)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    const std::string items = " Topic: " + subscription.subscriptionString() +
                              " Dataset UTS: " + uts;
    if (routerId.empty()) {
        std::ostringstream requestId;
        if (requestGuid) {
            requestId << ' ' << *requestGuid;
        }
        QV_LOG_DEBUG << "DataSet contains empty route." << items << requestId.str();
        *connection = k_NULL_CONNECTION;
        return routeReachable(connectivity, d_endpointSelector.get(), selectorHandles);
    }
    const std::string routed = " Suggested routedId: " + routerId + items;
    // A route outside the connectivity list is only logged; the lookup below still decides whether
    // it can be used.
    if (std::find(connectivity.begin(), connectivity.end(), routerId) == connectivity.end()) {
        QV_LOG_WARN << "Suggested DataSet route is not in connectivity." << routed;
    }
    ConnectionContext found(-1, 0);
    if (!d_pointOfPresenceIdMap ||
        d_pointOfPresenceIdMap->findConnection(PointOfPresenceId(routerId), &found) != 0) {
        QV_LOG_DEBUG << "Suggested DataSet route is disconnected." << routed;
        *connection = k_NULL_CONNECTION;
        return true;
    }
    QV_LOG_DEBUG << "DataSet will be opened on " << found << routed;
    *connection = found;
    return true;
}

// Looks for one id that is both in the connectivity list and among those the endpoint selector
// reports. Without handles or a selector, or when the selector answers anything but SELECTED, the
// answer is false.
bool SubscriptionManager::routeReachable(const std::vector<std::string>& connectivity,
                                         EndpointSelector* endpointSelector,
                                         const std::optional<std::uint64_t>& selectorHandles)
{
    if (!selectorHandles || !endpointSelector) {
        return false;
    }
    std::vector<PointOfPresenceId> available;
    // The connectivity handle is the upper half of the 64-bit value: 0x0000000500000007 shifted
    // right by 32 gives 5. The lower half is not used here.
    const int connectivityHandle =
        static_cast<int>(static_cast<std::uint32_t>(*selectorHandles >> 32));
    if (endpointSelector->fillConnectivity(&available, connectivityHandle) !=
        EndpointSelector::SELECTED) {
        return false;
    }
    for (const PointOfPresenceId& id : available) {
        if (std::find(connectivity.begin(), connectivity.end(), id.d_id) != connectivity.end()) {
            return true;
        }
    }
    return false;
}

// Takes no lock itself. Both a failed lookup and a refused identity end in k_NULL_CONNECTION, so
// callers cannot tell them apart except through the log.
ConnectionContext SubscriptionManager::findConnectionForService(
    const std::shared_ptr<ServiceImpl>& service, const Identity& identity) const
{
    QV_LOG_SET_HOLDER(d_logger);
    ConnectionContext connection(-1, 0);
    if (!service || !d_serviceConnectionView ||
        d_serviceConnectionView->connectionForService(&connection, service) != 0) {
        QV_LOG_INFO << "No connection found for the specified service: "
                    << (service ? std::string(service->name().view()) : std::string());
        return k_NULL_CONNECTION;
    }
    // The null test comes first, so a call without an identity, as failoverSubscriptions makes,
    // gets the connection with no authorization test.
    if (!identity || !identity->isAuthorized() || identity->isAuthorizedForEverything() ||
        identity->isAuthorizedOn(connection)) {
        return connection;
    }
    QV_LOG_WARN << "User not authorized for connection: " << connection;
    return k_NULL_CONNECTION;
}

// Gives the handle of the first data set only. On 1 the output is left untouched. On 0 the handle
// can still be -1, since preprocessReroute writes that value when it resets streams.
int SubscriptionManager::subscriptionStreamHandle(std::int64_t* handle,
                                                  const CorrelationId& correlationId) const
{
    // Read under the mutex: the result handlers change the data sets.
    foundation::LockGuard guard(&d_mutex);
    std::shared_ptr<SubscriptionInfo> subscription;
    if (!d_subscriptionCorrelation->find(&subscription, correlationId) || !subscription ||
        subscription->d_dataSets.empty()) {
        return 1;
    }
    *handle = subscription->d_dataSets.front()->d_streamHandle;
    return 0;
}

}  // namespace qvlink
