// The subscription manager's recaps: a RecapRequest per data set of a
// subscription, sent on the data set's own connection through the request
// provider, and the logging of the platform's RecapResponse. The recap
// itself arrives later as ordinary subscription data.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/codec/nullablevalue.h"
#include "foundation/logging/log.h"
#include "foundation/logging/logmessage.h"
#include "foundation/logging/severity.h"
#include "foundation/system/guid.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/wire/guidoption.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/lifetimeguard.h"
#include "src/common/logattributes.h"
#include "src/requests/sessionutil.h"
#include "src/services/requestprovider.h"
#include "src/subscriptions/subscriptionmanager.h"

namespace qvlink {

namespace subscriptionManagerRecap {

constexpr std::uint16_t k_RECAP_MESSAGE_TYPE = 1294;

// The printed form of a generated message on one line.
template <class T>
std::string printed(const T& value)
{
    std::ostringstream text;
    value.print(text, 0, -1);
    return text.str();
}

}  // namespace subscriptionManagerRecap

// Returns -2 after stop, otherwise the result of requestRecapWhileLocked. The stop test is made
// only here, so code that calls the locked variant directly has to make it itself.
int SubscriptionManager::requestRecap(const CorrelationId& correlationId)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    if (isStopped()) {
        QV_LOG_DEBUG << "requestRecap called after stop()";
        return -2;
    }
    return requestRecapWhileLocked(correlationId);
}

// Locks again although the caller may already hold the mutex, which relies on the mutex being
// recursive. The 0 result means only that the subscription was found, even if it has no data sets
// and nothing is sent. The list is copied before sending, so a change to the subscription's own
// list cannot upset the loop, though the data sets themselves are shared.
int SubscriptionManager::requestRecapWhileLocked(const CorrelationId& correlationId)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    {
        foundation::LogMessage text;
        text << "requestRecapWhileLocked: " << correlationIdAttribute(correlationId);
        QV_LOG_TRACE << text;
    }
    std::shared_ptr<SubscriptionInfo> subscription;
    if (!d_subscriptionCorrelation->find(&subscription, correlationId) || !subscription) {
        foundation::LogMessage text;
        text << "Failed to send recap request: " << " Cannot find subscription by correlation id"
             << correlationIdAttribute(correlationId);
        QV_LOG_WARN << text;
        return -1;
    }
    // A send that fails leaves the later data sets without a recap; the
    // caller is still told the subscription was found.
    const std::vector<std::shared_ptr<DataSetInfo>> dataSets = subscription->d_dataSets;
    (void)sendRecapRequests(dataSets);
    return 0;
}

// Stops at the first failure and returns -1; an empty list returns 0. With three data sets and a
// failure on the second, the first request is already out and the third is never tried.
int SubscriptionManager::sendRecapRequests(
    const std::vector<std::shared_ptr<DataSetInfo>>& dataSets)
{
    using namespace subscriptionManagerRecap;
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    for (const std::shared_ptr<DataSetInfo>& dataSet : dataSets) {
        const std::int64_t streamHandle = dataSet->d_streamHandle;
        const ConnectionContext connection = dataSet->d_connectionContext;

        api::protocol::RecapRequest request(d_allocator_p);
        // Each message carries a single recap entry, because the connection is chosen per data set
        // and two data sets of one subscription may sit on different connections.
        request.recapList().resize(1);
        request.recapList()[0].subscriptionHandle() = streamHandle;
        QV_LOG_TRACE << "Encoding and sending RecapRequest: " << printed(request)
                     << " to context: " << connection;

        api::MessageProlog prolog(d_allocator_p);
        foundation::Blob payload(d_blobBufferFactory.get(), d_allocator_p);
        if (SessionUtil::encodeBer(&payload, request) != 0) {
            QV_LOG_WARN << "Failed to encode recap request "
                        << "for stream handle: " << streamHandle;
            return -1;
        }
        // The prolog is completed only after encoding, since the payload length it carries is not
        // known before then.
        prolog.setMessageType(k_RECAP_MESSAGE_TYPE);
        prolog.setPayloadEncoding(SessionUtil::k_BER_ENCODING);
        prolog.setPayloadNumBytes(static_cast<std::uint32_t>(payload.dataLength()));

        // The completion reaches the manager only while it lives.
        const ResponseCallback callback =
            [this, life = std::weak_ptr<LifetimeGuard>(d_lifetime)](
                RequestResult::Type type, const api::MessageProlog& responseProlog,
                const foundation::Blob& responsePayload, const RequestGuid*) {
                // The callback holds only a weak pointer to the guard, so a pending request does
                // not keep it alive, and the raw this pointer is used only inside runIfOpen. The
                // inner lambda captures by reference, so it must run before the outer callback
                // returns.
                LifetimeGuard::runIfOpen(life, [&] {
                    recapRequestCb(type, responseProlog, responsePayload);
                });
            };
        // A missing request provider is turned into -1 and so takes the same path as a send that
        // fails.
        const int rc = d_requestProvider
                           ? d_requestProvider->sendRequest(prolog, payload,
                                                            makeAutogenCorrelationId(), callback,
                                                            nullptr, false, connection)
                           : -1;
        if (rc != 0) {
            QV_LOG_WARN << "Failed to send recap request for stream handle: " << streamHandle
                        << " to connection: " << connection;
            return -1;
        }
    }
    return 0;
}

// The response is only logged: no subscription or data set changes here, and the mutex is not
// taken. A failed recap therefore shows up in the log and nowhere else in this callback.
void SubscriptionManager::recapRequestCb(RequestResult::Type type,
                                         const api::MessageProlog& prolog,
                                         const foundation::Blob& payload)
{
    using namespace subscriptionManagerRecap;
    QV_LOG_SET_HOLDER(d_logger);
    if (isStopped()) {
        QV_LOG_DEBUG << "recapRequestCb called after stop()";
        return;
    }
    // The request id is named only when the response carries it.
    foundation::Guid guid;
    const bool hasRequestId = api::loadGuidOption(&guid, prolog) == 0;
    foundation::NullableValue<RequestGuid> requestId;
    if (hasRequestId) {
        requestId = RequestGuid(guid.d_bytes);
    }
    foundation::LogMessage text;
    // The severity starts as a warning and drops to trace only once a response has been decoded,
    // so both an error result and an undecodable payload are logged as warnings.
    int severity = foundation::Severity::e_WARN;
    if (type == RequestResult::FINAL_RESPONSE || type == RequestResult::PARTIAL_RESPONSE) {
        api::protocol::RecapResponse response(d_allocator_p);
        // The encoding is read from the response's own prolog instead of assuming the BER used for
        // the request.
        if (SessionUtil::decodeBer(&response, prolog.payloadEncoding(), payload) != 0) {
            text << "Failed to decode recap response";
        }
        else {
            severity = foundation::Severity::e_TRACE;
            text << "RecapResponse " << printed(response);
        }
    }
    else {
        text << "Recap request error response";
    }
    if (hasRequestId) {
        text << requestIdAttribute(requestId);
    }
    // The branch is needed because each log macro has a fixed level, while the severity is known
    // only at run time.
    if (severity == foundation::Severity::e_TRACE) {
        QV_LOG_TRACE << text;
    }
    else {
        QV_LOG_WARN << text;
    }
}

}  // namespace qvlink
