// The session's requests and subscriptions (its request templates are in
// sessionimpltemplates.cpp).

#include <cstdint>
#include <sstream>
#include <utility>
#include <vector>

#include "src/common/correlationregistry.h"
#include "src/common/errorutil.h"
#include "src/common/logattributes.h"
#include "src/common/logtext.h"
#include "src/common/userhandleimpl.h"
#include "src/requests/requestimpl.h"
#include "src/services/serviceimpl.h"
#include "src/session/sessionimpl.h"
#include "src/subscriptions/subscriptionlistimpl.h"

namespace qvlink {

// Checks the session state and the list, registers each correlation id, chooses the identity and
// hands everything to the subscription manager, whose result is returned. Nothing is registered
// until the first two checks have passed, and the manager is not called unless all ids could be
// registered.
int SessionImpl::subscribe(const SubscriptionListImpl& list,
                           const std::shared_ptr<UserHandleImpl>& identity,
                           const std::string& requestLabel)
{
    QV_LOG_SET_HOLDER(*d_logger);
    QV_LOG_DEBUG << "Subscribe for " << list.size() << " subscriptions.";
    if (state() != STARTED) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, "Session Not Started");
    }
    if (list.size() == 0) {
        QV_LOG_WARN << "No subscriptions specified ";
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "No subscriptions specified");
    }

    // Each id is registered under the manager's cancel callback. The
    // entries are held by `registrations` until the manager takes them
    // over; whatever it does not take (a refused list) is released when
    // they go, each entry under its own generation, so never an entry that
    // a later call made for a reused id.
    const CancelCallback cancelCallback = d_subscriptionManager->cancelCallback();
    // Keeps the new entries until they are moved into the manager's call. An early return destroys
    // it and so releases them, which is why the error path below has no release of its own.
    CorrelationRegistrations registrations(d_correlationRegistry);
    for (const SubscriptionListImpl::Entry& entry : list.entries()) {
        // One duplicate refuses the whole list. With the ids 1, 2, 1 the first two are added and
        // the third fails; the return then releases both, so no part of the list stays registered.
        if (registrations.add(entry.d_correlationId, cancelCallback) != 0) {
            QV_LOG_WARN << composeLogText("Duplicate correlation id",
                                          correlationIdAttribute(entry.d_correlationId));
            std::ostringstream text;
            text << "Duplicate correlation id: " << entry.d_correlationId;
            return ErrorUtil::setError(QVLINK_ERROR_DUPLICATE_CORRELATIONID, text.str().c_str());
        }
    }

    std::shared_ptr<UserHandleImpl> chosen = identity;
    if (chosen) {
        QV_LOG_DEBUG << "Identity is provided for these subscriptions.";
    }
    else {
        QV_LOG_DEBUG << "Identity is not provided for these subscriptions.";
        if (d_parameters.sessionIdentityOptions().authType() != AuthOptionsImpl::NONE) {
            QV_LOG_DEBUG << "Using default identity.";
            // An unset id makes getAuthorizedIdentity look up the session's own identity. An
            // identity given by the caller takes precedence over it.
            chosen = getAuthorizedIdentity(CorrelationId());
        }
        else {
            QV_LOG_DEBUG << "Using server mode (no identity).";
        }
    }

    ISubscriptionManager::OpenedServices openedServices;
    // The registrations are moved because the manager takes over their ownership; they must not be
    // used after this. The list of opened services is required by the call but not used here.
    return d_subscriptionManager->subscribe(&openedServices, list, chosen, requestLabel,
                                            ConnectionContext::defaultContext(),
                                            std::move(registrations));
}

// Passes the list on to the manager once the state is checked. Unlike subscribe, it neither
// registers correlation ids nor chooses an identity.
int SessionImpl::resubscribe(const SubscriptionListImpl& list, const std::string& requestLabel,
                             const std::optional<int>& resubscriptionId)
{
    if (state() != STARTED) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, "Session Not Started");
    }
    ISubscriptionManager::OpenedServices openedServices;
    // The manager expects a pointer that is null when there is no id. It points into the caller's
    // optional, which lives for the duration of this call.
    return d_subscriptionManager->resubscribe(&openedServices, list, requestLabel,
                                              resubscriptionId ? &*resubscriptionId : nullptr);
}

// Unsubscribes by cancelling the correlation ids of the entries; their other contents play no
// part. An empty list succeeds without doing anything, where subscribe treats it as an error.
int SessionImpl::unsubscribe(const SubscriptionListImpl& list)
{
    if (state() != STARTED) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, "Session Not Started");
    }
    if (list.size() == 0) {
        return 0;
    }
    std::vector<CorrelationId> ids;
    ids.reserve(list.size());
    for (const SubscriptionListImpl::Entry& entry : list.entries()) {
        ids.push_back(entry.d_correlationId);
    }
    return cancel(ids.data(), ids.size());
}

// Sends a request under a newly registered correlation id, with the caller's identity or else the
// session's own. The state and test service checks come first, so a refusal there leaves no entry
// behind. After registration, a failed send is the one path that has to release the id.
int SessionImpl::sendRequest(const RequestImpl& request, const CorrelationId& correlationId,
                             const std::shared_ptr<UserHandleImpl>& identity,
                             const std::shared_ptr<EventQueueImpl>& queue,
                             const std::string& requestLabel)
{
    QV_LOG_SET_HOLDER(*d_logger);
    if (state() != STARTED) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, "Session Not Started");
    }
    if (request.service() && request.service()->isTestService()) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                         "Attempt to send a request from test service '%s'",
                                         request.service()->name().string());
    }
    std::uint64_t generation = 0;
    if (d_correlationRegistry->add(correlationId, d_requestManager->canceller(), &generation) !=
        0) {
        std::ostringstream text;
        text << "Duplicate correlation id: " << correlationId;
        return ErrorUtil::setError(QVLINK_ERROR_DUPLICATE_CORRELATIONID, text.str().c_str());
    }
    // A preferred route names a subscription: the request goes the way of
    // that subscription's first stream. Without such a subscription it goes
    // without a route.
    std::uint64_t route = 0;
    // Says whether a route was found, apart from its value, so that a stream handle of 0 still
    // counts as a route.
    bool routed = false;
    if (request.preferredRoute().valueType() != CorrelationId::e_UNSET) {
        std::int64_t handle = 0;
        if (d_subscriptionManager->subscriptionStreamHandle(&handle, request.preferredRoute()) ==
            0) {
            route = static_cast<std::uint64_t>(handle);
            routed = true;
        }
    }
    std::shared_ptr<UserHandleImpl> chosen = identity;
    if (chosen) {
        QV_LOG_DEBUG << "Identity is provided for this request.";
    }
    else {
        QV_LOG_DEBUG << "Identity is not provided for this request.";
        if (d_parameters.sessionIdentityOptions().authType() != AuthOptionsImpl::NONE) {
            QV_LOG_DEBUG << "Using default identity.";
            chosen = getAuthorizedIdentity(CorrelationId());
        }
        else {
            QV_LOG_DEBUG << "Using server mode (no identity).";
        }
    }
    // Lets the request manager release the id itself once it has taken the request. It is tied to
    // this generation, so it cannot remove a later entry for the same id.
    const std::function<void(const CorrelationId&)> release =
        CorrelationRegistry::releaser(d_correlationRegistry, generation);
    // Taken just for the send; the route and the identity were looked up before it.
    foundation::LockGuard guard(&d_mutex);
    const int rc = d_requestManager->sendRequest(request, correlationId, chosen, queue,
                                                 requestLabel, release,
                                                 routed ? &route : nullptr);
    if (rc != 0) {
        d_correlationRegistry->release(correlationId, generation);
    }
    return rc;
}

// Passes a ready-made message straight to the request provider, with an empty identity. It does
// not check the session state, register the correlation id or take the mutex, so none of
// sendRequest's guarantees hold here.
int SessionImpl::sendRawRequest(const api::MessageProlog& prolog, const foundation::Blob& payload,
                                const CorrelationId& correlationId,
                                const ResponseCallback& callback,
                                const foundation::TimeInterval& timeout)
{
    return d_requestProvider->sendRequestWithTimeout(prolog, payload, correlationId, callback,
                                                     timeout, RequestProvider::Identity(), true,
                                                     ConnectionContext::defaultContext());
}

// Follows a service's status by subscribing to a topic made from its name: "//kvr/apiauth" becomes
// "//kvr/apiauth/__SERVICE_STATUS__". The state check, the registration of the id and the choice
// of identity are those of subscribe, so a null identity can fall back to the session's own.
int SessionImpl::setStatusCorrelationId(const ServiceImpl& service,
                                        const std::shared_ptr<UserHandleImpl>& identity,
                                        const CorrelationId& correlationId)
{
    const std::string topic = std::string(service.name().view()) + "/__SERVICE_STATUS__";
    // A topic the list refuses leaves the list empty, which subscribe
    // refuses in its turn.
    SubscriptionListImpl list;
    list.add(topic.c_str(), correlationId, false);
    return subscribe(list, identity, std::string());
}

}  // namespace qvlink
