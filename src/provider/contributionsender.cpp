/*
 * Sends queued contribution requests, merging neighbours that belong together so that one message
 * carries the events of several. `send` walks the batch in order: the first request of a run
 * absorbs the "events" items of those after it for as long as `belongTogether` holds and the items
 * can be taken, and then it alone goes to the send function. An empty reference ends the walk,
 * after the run before it has been sent.
 */
#include "src/provider/contributionsender.h"

#include <utility>

#include "foundation/logging/logmessage.h"
#include "src/common/name.h"
#include "src/elements/fieldimpl.h"
#include "src/events/eventqueueimpl.h"
#include "src/requests/requestimpl.h"
#include "src/services/serviceimpl.h"

namespace qvlink {
namespace {

// The "events" array of `request`'s request element, when it has one whose
// items are elements; null otherwise.
FieldImpl* eventsOf(const RequestImpl& request)
{
    static const Name k_EVENTS("events");
    FieldImpl* element = request.requestElement();
    if (!element) {
        return nullptr;
    }
    FieldImpl* events = static_cast<FieldImpl*>(element->findElement(k_EVENTS));
    return events && events->isArray() ? events : nullptr;
}

// Whether `next` may join the run that `first` starts.
bool belongTogether(const RequestImpl& first, const RequestImpl& next)
{
    // Services are compared by identity, not by name. Requests that differ in any of these four
    // must go out separately, since the merged message is sent as `first`.
    return first.service().get() == next.service().get() &&
           first.operation() == next.operation() &&
           first.operationName() == next.operationName() &&
           first.preferredRoute() == next.preferredRoute();
}

}  // namespace

ContributionSender::ContributionSender(SendFunction send, int instanceNumber,
                                       foundation::Allocator* allocator)
: d_send(std::move(send))
, d_logger("qvlink.providersession", instanceNumber)
, d_allocator_p(allocator)
{
}

ContributionSender::~ContributionSender() = default;

bool ContributionSender::send(const Batch& batch)
{
    QV_LOG_SET_HOLDER(d_logger);
    const std::size_t n = batch.size();
    std::size_t i = 0;
    std::size_t start = 0;
    // For A1, A2, B1, end marker: A1 takes A2's items and is sent with i - start = 2, then B1 is
    // sent alone with 1, and the marker makes the result false.
    while (i < n) {
        const std::shared_ptr<RequestImpl>& first = batch[i];
        // Only a batch that begins with the marker gets here; a marker further on is found by the
        // inner loop.
        if (!first) {
            return false;
        }
        FieldImpl* events = eventsOf(*first);
        ++i;
        bool stop = false;
        while (i < n) {
            const std::shared_ptr<RequestImpl>& next = batch[i];
            if (!next) {
                stop = true;
                break;
            }
            if (!events || !belongTogether(*first, *next)) {
                break;
            }
            FieldImpl* theirs = eventsOf(*next);
            if (!theirs || events->takeArrayItems(theirs) != 0) {
                break;  // sent on its own, as it is
            }
            ++i;
        }

        if (!d_eventQueue) {
            d_eventQueue = std::make_shared<EventQueueImpl>(d_allocator_p);
        }
        else {
            // The queue is reused from run to run, so whatever an earlier send left in it must go
            // first.
            d_eventQueue->events().removeAll();
        }
        const std::shared_ptr<UserHandleImpl> identity =
            first->service() ? first->service()->registeredIdentity()
                             : std::shared_ptr<UserHandleImpl>();
        QV_LOG_TRACE << "Sending contribution event containing " << (i - start)
                     << " user events.";
        start = i;
        const int rc = d_send(*first, makeAutogenCorrelationId(), identity, d_eventQueue,
                              d_requestLabel);
        // A failed run is logged and not retried; the walk goes on with the next one.
        if (rc != 0) {
            foundation::LogMessage message;
            message << "Failed to send contribution request"
                    << foundation::LogAttribute("ResultCode", rc);
            QV_LOG_WARN << message;
        }
        if (stop) {
            return false;
        }
    }
    return true;
}

}  // namespace qvlink
