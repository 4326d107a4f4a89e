// The subscription manager's data path: a received SUBSCRIPTION_DATA
// payload walked for recap events, the snapshot responses of request
// templates, the one SUBSCRIPTION_DATA event made of the payload, and the
// subscription data log written on the manager's logging pool.

#include <memory>
#include <optional>
#include <utility>

#include "foundation/logging/log.h"
#include "foundation/logging/logmessage.h"
#include "foundation/logging/securelogger.h"
#include "foundation/threads/threadattributes.h"
#include "foundation/threads/threadpool.h"
#include "groups/api/ticks/eventheader.h"
#include "groups/api/ticks/subscriptiondatamsgiterator.h"
#include "include/qvlink/qvlink.h"
#include "src/common/logattributes.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventpublisher.h"
#include "src/requests/sessionutil.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "src/ticks/snapshotresponseeventimpl.h"
#include "src/ticks/subscriptiondataeventimpl.h"
#include "src/ticks/throttlestrategypertick.h"

namespace qvlink {

namespace subscriptionManagerData {

// The options word's recap bit and recap sub-type (bits 8 and 9).
constexpr std::uint32_t k_RECAP_BIT = 0x400;
constexpr int k_SUB_TYPE_SHIFT = 8;

// Recap sub-types.
constexpr int k_WHOLE = 0;
// These values steer publishSnapshotResponses(): FIRST opens a round of serving, MIDDLE continues
// it and LAST closes it, while WHOLE opens and closes a round with a single event.
constexpr int k_FIRST = 1;
constexpr int k_MIDDLE = 2;
constexpr int k_LAST = 3;

// The logging pool: no thread kept, at most one, idle for 10 seconds.
constexpr int k_LOGGING_MIN_THREADS = 0;
// With one thread at most, two log jobs never run side by side.
constexpr int k_LOGGING_MAX_THREADS = 1;
constexpr int k_LOGGING_IDLE_MS = 10000;

// A recap event: event id 9999 (recap) or 10000 (forced recap), or an
// options word with the recap bit set.
bool isRecapEvent(api::EventHeader header)
{
    // Either mark is enough. The event id is tested first, so a recap known by its id is accepted
    // even when its header has no options word.
    const std::uint32_t eventId = header.eventId();
    if (eventId == SubscriptionDataEventImpl::k_SOLICITED_RECAP_EVENT_ID ||
        eventId == SubscriptionDataEventImpl::k_UNSOLICITED_RECAP_EVENT_ID) {
        return true;
    }
    // The extension must be checked before its descriptor is read, since a header may come without
    // one.
    return header.hasExtension() && (header.extensionDescriptor() & k_RECAP_BIT) != 0;
}

// The recap sub-type of the options word, 0 without one.
int recapSubType(api::EventHeader header)
{
    // A recap recognised by its event id alone has no options word, so it counts as complete in
    // one event.
    if (!header.hasExtension()) {
        return k_WHOLE;
    }
    // For an options word of 0x600 the recap bit 0x400 is set, and (0x600 >> 8) & 3 is 6 & 3 = 2,
    // a MIDDLE part. The mask keeps the result within 0 to 3.
    return static_cast<int>((header.extensionDescriptor() >> k_SUB_TYPE_SHIFT) & 3u);
}

// The next event of `events` in the form its payload asks for.
bool nextEvent(api::SubscriptionDataMsgIterator* events)
{
    // The compacted form is tested before the buffer layout, so that layout matters for
    // uncompacted payloads only. A false result ends the caller's walk over the payload.
    if (events->isCompacted()) {
        return events->nextCompactedEvent();
    }
    return events->isOneBuffer() ? events->nextEvent() : events->nextBlobEvent();
}

}  // namespace subscriptionManagerData

// The starter replaces the pool's own start() and is consulted when the pool is created, at the
// first message that needs logging. Setting it after that does not affect the existing pool; an
// empty function selects start() again.
void SubscriptionManager::setLoggingPoolStarter(LoggingPoolStarter starter)
{
    foundation::LockGuard guard(&d_mutex);
    d_loggingPoolStarter = std::move(starter);
}

// Walks the payload once, answering snapshot recaps on the way, and then decides whether the
// application gets a data event. That event carries the whole payload: one ordinary tick beside a
// snapshot recap yields both a snapshot response and a data event, while a payload holding nothing
// but snapshot recaps yields responses only.
void SubscriptionManager::processSubscriptionDataMessage(const ConnectionContext& context,
                                                         const api::MessageProlog&,
                                                         const foundation::Blob& payload)
{
    using namespace subscriptionManagerData;
    QV_LOG_SET_HOLDER(d_logger);
    std::shared_ptr<SubscriptionDataEventImpl> event;
    {
        foundation::LockGuard guard(&d_mutex);
        if (isStopped()) {
            QV_LOG_DEBUG << "processSubscriptionDataMessage called after stop()";
            return;
        }
        api::SubscriptionDataMsgIterator events(payload, d_allocator_p);
        QV_LOG_DEBUG << "SubscriptionManager "
                     << "is processing subscription data message with numEvents: "
                     << events.numEvents();

        // Set by any event that is not a recap and by a recap matched to something other than a
        // snapshot template. A recap whose stream id matches no entry leaves it unchanged.
        bool deliver = false;
        SubscriptionManager_DataSetRegistry::Pairs entries;
        while (nextEvent(&events)) {
            const api::EventHeader header = events.header();
            if (!isRecapEvent(header)) {
                deliver = true;
                continue;
            }
            // The container is reused for each recap, so matches of the previous stream are
            // removed before the lookup.
            entries.clear();
            d_dataSetRegistry->findByStreamId(&entries, context,
                                              static_cast<std::int64_t>(header.streamId()));
            // One stream id can match several entries and each is judged by itself, so the same
            // recap may serve a template and also be delivered as data. An entry without a
            // subscription counts as deliverable.
            for (const SubscriptionManager_DataSetRegistry::Pair& entry : entries) {
                if (entry.second && entry.second->isSnapshotSubscription()) {
                    // This call may cancel the template. The local entries hold shared pointers of
                    // their own, so the subscription outlives the cancellation and the loop can go
                    // on.
                    processRecapTickForSnapshot(context, payload, events, entry);
                }
                else {
                    deliver = true;
                }
            }
        }
        if (!deliver) {
            return;
        }

        // Stays empty when recording is off or the clock call fails, so a time that is present was
        // really measured. It is read once and applies to the whole payload.
        std::optional<qvlink_TimePoint> receiveTime;
        if (d_sessionParameters.d_recordSubscriptionDataReceiveTimes) {
            qvlink_TimePoint now;
            if (qvlink_HighResolutionClock_now(&now) == 0) {
                receiveTime = now;
            }
        }

        // The registry's read guard covers just the count and is released before any event is
        // built. The count decides how the event gets its delivery information.
        int loggedCount = 0;
        {
            SubscriptionRegistryReadGuard readGuard(*d_subscriptionRegistry);
            loggedCount = d_subscriptionRegistry->serviceLoggerCount();
        }

        if (loggedCount == 0) {
            // The delivery registry is read when the event is iterated, so
            // that every change queued before this event is in force.
            event = std::allocate_shared<SubscriptionDataEventImpl>(
                foundation::StlAllocator<SubscriptionDataEventImpl>(d_dataEventAllocator_p),
                payload, context, d_deliveryRegistry,
                [registry = d_deliveryRegistry] { return registry->tickDeliveryInfo(); },
                d_sessionParameters.d_allowMultipleCorrelatorsPerMsg, receiveTime, false,
                d_dataEventAllocator_p);
        }
        else {
            // The pool is created at the first message that finds a service logger, so a session
            // without such loggers never starts it from here. Later messages reuse it.
            if (!d_loggingPool) {
                foundation::ThreadAttributes attributes;
                attributes.setThreadName("qvlink.sublog");
                d_loggingPool = std::make_unique<foundation::ThreadPool>(
                    attributes, k_LOGGING_MIN_THREADS, k_LOGGING_MAX_THREADS, k_LOGGING_IDLE_MS);
                // A failed start is reported but does not hold up delivery. The pool object is
                // kept, so this branch does not run again, and the fate of each job then shows in
                // the result of enqueueJob().
                const int rc = d_loggingPoolStarter ? d_loggingPoolStarter(d_loggingPool.get())
                                                    : d_loggingPool->start();
                if (rc != 0) {
                    QV_LOG_SET_CATEGORY("tarnix.subscription");
                    QV_LOG_ERROR << "Failed to start a thread for realtime data service logging.";
                }
            }
            // The log and the application read the same snapshot of the
            // immediate registry, taken now.
            event = std::allocate_shared<SubscriptionDataEventImpl>(
                foundation::StlAllocator<SubscriptionDataEventImpl>(d_dataEventAllocator_p),
                payload, context, d_subscriptionRegistry->tickDeliveryInfo(),
                SubscriptionDataEventImpl::RefreshFunction(),
                d_sessionParameters.d_allowMultipleCorrelatorsPerMsg, receiveTime, false,
                d_dataEventAllocator_p);
            // A job the pool cannot take is dropped, since delivery never
            // waits for the log. Its messages are then missing from the data
            // log, and an ERROR says so: one a minute at most, counting the
            // others, since every message may meet the same refusal.
            const int rc =
                d_loggingPool->enqueueJob([event] { writeSubscriptionDataLog(event); });
            if (rc != 0) {
                QV_LOG_SET_CATEGORY("tarnix.subscription");
                QV_TICK_LOG(foundation::Severity::e_ERROR,
                            qvMessage_ << "Failed to submit a job for realtime data service "
                                          "logging."
                                       << foundation::resultCodeAttribute(rc));
            }
        }
    }
    // Published after the mutex is released, so application code reached from here does not run
    // under the manager's lock. A log job holds its own shared pointer to the event and may run
    // before, during or after this call.
    d_dataEventPublisher->publish(event);
}

// Serves one recap event to one request template. processSubscriptionDataMessage() calls it with
// d_mutex held, so the lock below is a repeated one. Responses go out first, and then the template
// is dropped if it was cancelled and has nothing left to serve.
void SubscriptionManager::processRecapTickForSnapshot(
    const ConnectionContext&, const foundation::Blob& payload,
    const api::SubscriptionDataMsgIterator& events,
    const SubscriptionManager_DataSetRegistry::Pair& entry)
{
    using namespace subscriptionManagerData;
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    const std::shared_ptr<SubscriptionInfo>& subscription = entry.second;
    if (!subscription || !subscription->isSnapshotSubscription()) {
        return;
    }
    SnapshotContext& snapshot = *subscription->d_snapshotContext;
    const CorrelationId statusId = snapshot.statusCorrelationId();
    {
        foundation::LogMessage text;
        text << "Processing recap tick for snapshot with topic: "
             << subscription->subscriptionString() << " and status cid: "
             << correlationIdAttribute(statusId);
        QV_LOG_DEBUG << text;
    }
    // A terminated template answers nothing more, because terminateSnapshotSubscription() has
    // already sent failures to its outstanding requests.
    if (snapshot.state() == SnapshotContext::e_TERMINATED) {
        return;
    }
    const int subType = recapSubType(events.header());
    QV_LOG_DEBUG << "eventSubType = " << subType;
    // This test affects the log alone; the round is closed in publishSnapshotResponses().
    if (subType == k_WHOLE || subType == k_LAST) {
        QV_LOG_DEBUG << "Recap is completed";
    }
    publishSnapshotResponses(payload, events, subscription);
    // Tested after publishing, because the recap just handled may have finished the last requests.
    // A template cancelled in the middle of a split recap thus stays until the closing part has
    // been delivered.
    if (snapshot.isCancelledAndIdle()) {
        QV_LOG_DEBUG << "Canceling snapshot since there are no more requests. Topic: "
                     << subscription->subscriptionString() << ", status cid: " << statusId;
        d_releaseCorrelationCb(statusId);
        cancelSubscription(std::vector<CorrelationId>{statusId});
    }
}

// Sends the current event to every request that the template's context reports for this part of
// the recap. The context keeps track of the round between calls, so the parts have to be handled
// in the order they arrive.
void SubscriptionManager::publishSnapshotResponses(
    const foundation::Blob& payload, const api::SubscriptionDataMsgIterator& events,
    const std::shared_ptr<SubscriptionInfo>& subscription)
{
    using namespace subscriptionManagerData;
    QV_LOG_SET_HOLDER(d_logger);
    if (!subscription || !subscription->isSnapshotSubscription()) {
        return;
    }
    SnapshotContext& snapshot = *subscription->d_snapshotContext;
    const int subType = recapSubType(events.header());
    SnapshotContext::Ids requests;
    switch (subType) {
      case k_FIRST:
        requests = snapshot.startServing();
        break;
      // A middle part reads the set of requests already being served and neither opens nor closes
      // the round.
      case k_MIDDLE:
        requests = snapshot.servedRequests();
        break;
      case k_LAST:
        requests = snapshot.finishServing();
        break;
      // The sub-type has two bits, so WHOLE is the one value left for this case. The round is
      // opened and closed at once, and the ids to answer are those returned by finishServing().
      default:
        snapshot.startServing();
        requests = snapshot.finishServing();
        break;
    }
    QV_LOG_DEBUG << "Found " << requests.size() << " outstanding requests";
    // A recap split into FIRST, MIDDLE and LAST gives 0, 0 and 1 here, and an unsplit one gives 1
    // straight away. A request is complete with the response flagged 1.
    const int isFinal = subType == k_WHOLE || subType == k_LAST ? 1 : 0;
    // Each response is given the whole payload, so it needs this offset to find its own event
    // among the others.
    const int position = static_cast<int>(events.currentEventOffset());
    const std::shared_ptr<ServiceImpl>& service = subscription->firstDataSetService();
    for (const CorrelationId& request : requests) {
        // Each request has its own correlation id, so each gets a separate event, even though
        // payload and position are the same for all of them.
        auto response = std::allocate_shared<SnapshotResponseEventImpl>(
            foundation::StlAllocator<SnapshotResponseEventImpl>(d_eventAllocator_p), payload,
            position, request, isFinal, service, d_eventAllocator_p);
        d_snapshotEventPublisher->publish(response);
        QV_LOG_DEBUG << "Published snapshot response for request CID: " << request;
    }
}

// Runs as a job on the logging pool. The job captures the event and not the manager, so this
// function must keep to the event's own data and needs no manager lock.
void SubscriptionManager::writeSubscriptionDataLog(
    const std::shared_ptr<SubscriptionDataEventImpl>& event)
{
    const std::shared_ptr<MessageIteratorImpl> messages = event->createMessageIterator();
    while (std::shared_ptr<MessageImpl> message = messages->next()) {
        const std::shared_ptr<ServiceImpl>& service = message->service();
        // One payload may mix services with and without a logger. Messages of the latter, or
        // without a service, are passed over.
        if (service && service->secureLogger()) {
            SessionUtil::logMessage(service->secureLogger().get(), *message, true);
        }
    }
}

}  // namespace qvlink
