/*
 * Holds requests back once the count of sent, unfinished ones reaches the bound, and lets them go
 * as that count falls. sendRequest() either calls sendRaw() at once or appends to the waiting
 * list; requestCompleted() and cancelRequest() lower the count and queue a drain() job, which
 * feeds waiting requests through sendRaw() too. Both paths thus share one place where the request
 * is sent, the count rises and the listener job is queued. The listener has a mutex of its own,
 * apart from the one for the list.
 */
#include "src/platform/connectionrequestlimit.h"

#include <utility>

#include "foundation/logging/logmessage.h"
#include "src/common/logtext.h"

namespace qvlink {

ConnectionRequestLimit::~ConnectionRequestLimit() = default;

// d_logHolder is built from a pointer into d_categoryName, so the name must stay declared ahead of
// it in the class: members are built in declaration order.
ConnectionRequestLimitImpl::ConnectionRequestLimitImpl(PlatformTransport* transport,
                                                       const JobEnqueuer& enqueuer,
                                                       const RequestSentListener& listener,
                                                       const std::string& categorySuffix,
                                                       int bound, foundation::Allocator* allocator)
: d_transport_p(transport)
, d_pending(foundation::StlAllocator<PendingRequest>(allocator))
, d_bound(bound)
, d_enqueuer(enqueuer)
, d_categoryName("qvlink.session.ConnectionRequestLimitImpl" + categorySuffix)
, d_logHolder(d_categoryName.c_str())
, d_listener(listener)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
}

ConnectionRequestLimitImpl::~ConnectionRequestLimitImpl() = default;

int ConnectionRequestLimitImpl::numPending() const
{
    foundation::LockGuard guard(&d_mutex);
    return static_cast<int>(d_pending.size());
}

int ConnectionRequestLimitImpl::sendRequest(unsigned int contextId,
                                            const api::MessageProlog& prolog,
                                            const foundation::Blob& payload)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    // Without a bound nothing ever enters the waiting list, so the mutex is not needed on this
    // path.
    if (d_bound <= 0) {
        return sendRaw(contextId, prolog, payload);
    }
    {
        foundation::LockGuard guard(&d_mutex);
        // A non-empty list makes a new request wait even when a slot is free, so that it cannot
        // overtake those already queued. With a bound of 2 and a count of 1, it is still appended
        // if another is waiting.
        if (!d_pending.empty() || d_outstandingCount.load() >= d_bound) {
            QV_LOG_TRACE << composeLogText("Adding request to pending list.",
                                           foundation::contextIdAttribute(contextId),
                                           foundation::prologMessageTypeAttribute(
                                               static_cast<std::int16_t>(prolog.messageType())));
            d_pending.emplace_back(contextId, prolog, payload);
            return 0;
        }
    }
    return sendRaw(contextId, prolog, payload);
}

int ConnectionRequestLimitImpl::sendRaw(unsigned int contextId, const api::MessageProlog& prolog,
                                        const foundation::Blob& payload)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    const std::int16_t messageType = static_cast<std::int16_t>(prolog.messageType());
    QV_LOG_TRACE << composeLogText("Sending raw request. ",
                                   foundation::prologMessageTypeAttribute(messageType));
    const PlatformTransport::SendResult rc = d_transport_p->sendMessage(prolog, payload);
    if (rc == PlatformTransport::SUCCESS) {
        // Only a successful send takes a slot; a failed one leaves the count alone and is reported
        // through the result and the listener.
        ++d_outstandingCount;
    }
    else {
        QV_LOG_INFO << composeLogText("Sending raw request failed. ",
                                      foundation::LogAttribute("SendResult", static_cast<int>(rc)),
                                      foundation::contextIdAttribute(contextId),
                                      foundation::prologMessageTypeAttribute(messageType));
    }

    // The listener is copied under its mutex and the copy goes into the job, so a later
    // setRequestSentListener() does not affect jobs already queued.
    RequestSentListener listener;
    {
        foundation::LockGuard guard(&d_listenerMutex);
        listener = d_listener;
    }
    int queued = -1;
    if (listener) {
        // The job owns a copy of the prolog because it may run after the caller's is gone;
        // drain(), for one, passes a local that dies after the send.
        queued = d_enqueuer([listener, rc, contextId, copy = api::MessageProlog(prolog)] {
            listener(rc, contextId, copy);
        });
    }
    QV_LOG_TRACE << composeLogText("Enqueued requestSentListener on request sent",
                                   foundation::resultCodeAttribute(queued));
    return rc;
}

// Several drain jobs may be queued for the same list; a surplus one finds no request or no free
// slot and ends at once. The enqueuer must not run the job inside this call, since drain() takes
// the mutex the caller holds.
void ConnectionRequestLimitImpl::scheduleDrain()
{
    QV_LOG_SET_HOLDER(d_logHolder);
    if (d_pending.empty()) {
        return;
    }
    const int queued = d_enqueuer([this] { drain(); });
    QV_LOG_TRACE << composeLogText("enqueueJob", foundation::resultCodeAttribute(queued));
}

void ConnectionRequestLimitImpl::drain()
{
    QV_LOG_SET_HOLDER(d_logHolder);
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_TRACE << "Start draining queue";
    // Both conditions are read again after each send, because other threads may cancel, reset or
    // complete requests while the mutex is released. With a bound of 2, a count of 1 and three
    // waiting, one successful send raises the count to 2 and two stay queued. A failed send takes
    // no slot, so the loop goes on to the next request.
    while (!d_pending.empty() && d_outstandingCount.load() < d_bound) {
        // The request is taken off the list before the mutex is released, so no other thread can
        // erase it or send it again meanwhile.
        PendingRequest request = std::move(d_pending.front());
        d_pending.pop_front();
        d_mutex.unlock();
        sendRaw(request.d_contextId, request.d_prolog, request.d_payload);
        d_mutex.lock();
    }
}

int ConnectionRequestLimitImpl::cancelRequest(unsigned int contextId)
{
    {
        foundation::LockGuard guard(&d_mutex);
        for (auto it = d_pending.begin(); it != d_pending.end(); ++it) {
            if (it->d_contextId == contextId) {
                d_pending.erase(it);
                // A waiting request never took a slot, so the count stays as it is.
                return 0;
            }
        }
    }
    // The CANCEL goes out before the slot is given back, so that the server
    // never sees the next request before it.
    const int rc = sendCancel(contextId);
    --d_outstandingCount;
    {
        foundation::LockGuard guard(&d_mutex);
        scheduleDrain();
    }
    return rc;
}

// Goes straight to the transport: a CANCEL takes no slot, never waits behind the bound and does
// not reach the request-sent listener.
int ConnectionRequestLimitImpl::sendCancel(unsigned int contextId)
{
    api::MessageProlog prolog(k_CANCEL_MESSAGE_TYPE, 0, d_allocator_p);
    prolog.setContextId(&contextId, 1);
    prolog.setPayloadNumBytes(0);
    return d_transport_p->sendMessage(prolog, foundation::Blob());
}

void ConnectionRequestLimitImpl::requestCompleted(unsigned int)
{
    // The slot is freed before the drain is scheduled, so that the job finds room under the bound.
    --d_outstandingCount;
    foundation::LockGuard guard(&d_mutex);
    scheduleDrain();
}

void ConnectionRequestLimitImpl::reset()
{
    // Declared outside the locked block, so the dropped requests are destroyed after the mutex is
    // released.
    PendingList dropped{foundation::StlAllocator<PendingRequest>(d_allocator_p)};
    {
        foundation::LockGuard guard(&d_mutex);
        dropped.swap(d_pending);
        d_outstandingCount.store(0);
    }
}

void ConnectionRequestLimitImpl::setRequestSentListener(const RequestSentListener& listener)
{
    foundation::LockGuard guard(&d_listenerMutex);
    d_listener = listener;
}

}  // namespace qvlink
