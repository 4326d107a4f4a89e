// The subscriber manager's publishing, recaps and wholesale terminations.

#include <sstream>

#include "foundation/logging/logmessage.h"
#include "foundation/threads/readerwriterlock.h"
#include "groups/api/ticks/subscriptiondatamsgformatter.h"
#include "groups/api/wire/messageprolog.h"
#include "include/qvlink/qvlink.h"
#include "src/common/errorutil.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventpublisher.h"
#include "src/events/simpleevent.h"
#include "src/messagebuilding/publishmessageinfo.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/messagebuilding/writablesubscriptionevent.h"
#include "src/platform/platformproxy.h"
#include "src/provider/deferredrequestmanager.h"
#include "src/provider/pendingrecaprequestsmap.h"
#include "src/provider/providermessageutil.h"
#include "src/provider/recapcorrelationidutil.h"
#include "src/provider/subscribermanager.h"
#include "src/provider/subscribermanagerutil.h"
#include "src/provider/tickbuffercache.h"
#include "src/provider/topicimplregistry.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"

namespace qvlink {

using namespace subscriber_manager_detail;

namespace {

// Event ids a recap message carries on the wire. publishMessage turns 9999 into 10000 when the
// stored request has isForced equal to 1; every other event id passes through unchanged.
constexpr int k_RECAP_EVENT_ID = 9999;
constexpr int k_FORCED_RECAP_EVENT_ID = 10000;

std::string printed(const CorrelationId& id)
{
    std::ostringstream stream;
    stream << id;
    return stream.str();
}

foundation::LogAttribute cidAttribute(const CorrelationId& id)
{
    return foundation::LogAttribute("CorrelationId", printed(id));
}

// Turns a correlation key into an integer for log lines. The pointer is not dereferenced, so this
// also works for a key whose object is already being destroyed, as in clearRecapState.
std::uint64_t keyNumber(const void* key)
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
}

// A message counts as a recap as soon as its correlation id is set, whatever kind of value the id
// holds. Ids that hold no pointer are classed as recaps here too and are then refused by
// checkRecapContexts.
bool isRecap(const PublishMessageInfo& message)
{
    return message.correlationId().valueType() != CorrelationId::e_UNSET;
}

// The frame header of a subscription-data payload of `length` bytes.
api::MessageProlog dataProlog(std::uint16_t messageType, int length,
                              foundation::Allocator* allocator)
{
    // The length must not be negative: it is cast to an unsigned 32-bit value, so -1 would become
    // 4294967295.
    api::MessageProlog prolog(allocator);
    prolog.setMessageType(messageType);
    prolog.setServiceCode(0);
    prolog.setPayloadEncoding(0);
    prolog.setPayloadNumBytes(static_cast<std::uint32_t>(length));
    return prolog;
}

}  // namespace

// Validates the recaps first, then builds at most one outgoing message per connection under the
// locks, and sends them once the locks are released. Returns 1 when a recap is refused, in which
// case nothing of the event is cached or sent, not even its ordinary ticks. Returns 0 otherwise,
// also when no connection was there to receive anything.
int SubscriberManager::publish(const std::shared_ptr<WritableSubscriptionEvent>& event)
{
    QV_LOG_SET_HOLDER(d_logger);
    const auto& messages = event->messageArray();
    QV_LOG_TRACE << "Received event for publish with num Messages = " << messages.size();
    RecapContexts contexts;
    bool hasRecap = false;
    for (const auto& message : messages) {
        hasRecap = hasRecap || isRecap(*message);
    }
    if (hasRecap) {
        // The order matters. checkRecapContexts only reads the pending map and keeps a pointer to
        // each context, while checkRecapFragments removes finished requests from that map. Run the
        // other way round, a completed recap could no longer be matched to the connection that
        // asked for it.
        if (checkRecapContexts(*event, &contexts) != 0 || checkRecapFragments(*event) != 0) {
            return 1;
        }
    }
    ConnectionMessages connectionMessages;
    {
        // d_mutex is taken before the cache lock, and any code that needs both should keep that
        // order. The write lock spans the whole event, so replayTicks, which holds the read lock
        // while it iterates, sees either none or all of the ticks this event adds to the cache.
        foundation::LockGuard guard(&d_mutex);
        std::unique_ptr<foundation::ReaderWriterLockGuard> cacheGuard;
        if (d_tickBufferCache_p) {
            cacheGuard = std::make_unique<foundation::ReaderWriterLockGuard>(
                &d_tickBufferCache_p->lock(), foundation::ReaderWriterLockGuard::e_WRITE);
        }
        // Read once, so that all ticks cached from this event carry the same time.
        const foundation::TimeInterval now = d_clock();
        RecapContexts::size_type position = 0;
        for (const auto& message : messages) {
            // The position counts recaps, not messages. For an event of recap A, tick, recap B, it
            // goes 0 to 1 after A, stays 1 over the tick, and B then picks contexts[1].
            position = publishMessage(connectionMessages, contexts, position, message, now);
        }
    }
    // Entries are created only when a tick is addressed to a connection, so an empty map means
    // that no message had a recipient.
    if (connectionMessages.empty()) {
        QV_LOG_TRACE << "Received event with " << messages.size()
                     << " ticks. Sent 0 ticks on the wire.";
        return 0;
    }
    for (const auto& [connection, formatter] : connectionMessages) {
        QV_LOG_DEBUG << connection << " <-- publishing " << formatter->eventCount()
                     << " events out of " << messages.size();
        const foundation::Blob& payload = *formatter->blob();
        const api::MessageProlog prolog =
            dataProlog(k_SUBSCRIPTION_DATA, payload.dataLength(), d_allocator_p);
        if (d_platformProxy_sp) {
            d_platformProxy_sp->sendMessageSync(prolog, payload, connection);
        }
    }
    return 0;
}

// Returns the formatter that gathers all ticks of the current event for one connection, making it
// on first use. Indexing the map inserts a null pointer for a new connection, which the test below
// then fills in.
SubscriberManager::Formatter& SubscriberManager::connectionMessage(
    ConnectionMessages& messages, const ConnectionContext& connection)
{
    Formatter& formatter = messages[connection];
    if (!formatter) {
        formatter = std::make_shared<api::SubscriptionDataMsgFormatter>(
            false, 0, d_blobBufferFactory_p, d_allocator_p);
    }
    return formatter;
}

// Numbers one message, caches it if its topic asks for that, and appends it to the formatters of
// its recipients. The caller must hold d_mutex, and the cache's write lock if there is a cache.
// The return value is the position of the next recap in contexts and must be fed into the next
// call.
SubscriberManager::RecapContexts::size_type SubscriberManager::publishMessage(
    ConnectionMessages& messages, const RecapContexts& contexts,
    RecapContexts::size_type position, const std::shared_ptr<PublishMessageInfo>& message,
    const foundation::TimeInterval& now)
{
    QV_LOG_SET_HOLDER(d_logger);
    const TopicPtr& topic = message->topic();
    const bool recap = isRecap(*message);
    if (!topic || topic->createCount() == 0) {
        QV_LOG_WARN << "Trying to publish on topic that has not been created. "
                    << "Topic = " << (topic ? *topic->topicString() : std::string());
        // A skipped recap still uses up its context. Without the increment, the recaps after it
        // would be sent to the connection of the wrong request.
        return recap ? position + 1 : position;
    }
    // Recaps are kept out of the cache, so a replay consists of ordinary ticks only.
    const bool caching = !recap && topic->cachingMode() == 2;
    // In mode 2 the sequence number is the one already on the message. In other modes it is taken
    // from the topic here, with an argument of 0 for a recap and 1 for a tick. This has to come
    // before the number is read below and before the message is encoded.
    if (topic->cachingMode() != 2) {
        message->setSequenceNumber(
            static_cast<int>(topic->nextSequenceNumber(recap ? 0u : 1u)));
    }
    const auto sequence = static_cast<std::uint32_t>(message->sequenceNumber().value_or(0));
    std::shared_ptr<RecapRequestContext> context;
    if (recap) {
        if (position < contexts.size()) {
            context = contexts[position];
        }
        ++position;
        if (context && message->eventId() == k_RECAP_EVENT_ID && context->isForced == 1) {
            message->setEventId(k_FORCED_RECAP_EVENT_ID);
        }
    }
    QV_LOG_TRACE << "Received Tick. Topic = " << *topic->topicString()
                 << " Sequence number = " << sequence
                 << " publishEventId = " << message->eventId()
                 << " should cache = " << (caching ? "true" : "false");
    static const char* const k_APPEND_ERROR =
        "Error appending tick. Likely cause is an attempt to publish a malformed event. All "
        "preceding and future behavior is undefined.";
    // Caching comes before the subscriber lookup, so a tick on a topic nobody is subscribed to is
    // still stored and can be replayed to a later subscriber.
    if (caching && d_tickBufferCache_p) {
        // The cached copy gets a blob of its own, separate from the per-connection formatters,
        // because those can hold several ticks while the cache stores each tick under its own
        // topic id and sequence number.
        auto blob = std::make_shared<foundation::Blob>(d_blobBufferFactory_p, d_allocator_p);
        {
            api::SubscriptionDataMsgFormatter formatter(blob.get(), false, 0, d_allocator_p);
            if (message->encodeInto(formatter) != 0) {
                QV_LOG_ERROR << "Error caching tick. Likely cause is an attempt to publish a "
                                "malformed event. All preceding and future behavior is "
                                "undefined.";
            }
        }
        d_tickBufferCache_p->add({{static_cast<std::uint64_t>(topic->id()), sequence}},
                                 static_cast<std::uint16_t>(k_SUBSCRIPTION_DATA), blob, now);
    }
    // An ordinary tick fans out to all subscribers of the topic. A recap skips this lookup and
    // goes solely to the connection stored in its request context.
    if (!recap) {
        auto found = d_topicSubscribers.find(topic->id());
        if (found == d_topicSubscribers.end()) {
            foundation::LogMessage log;
            log << "Publishing data on unsubscribed topic uts = " << *topic->topicString()
                << foundation::LogAttribute("TopicId", static_cast<std::uint64_t>(topic->id()));
            QV_LOG_DEBUG << log;
            return position;
        }
        for (const ConnectionContext& connection : found->second) {
            if (message->encodeInto(*connectionMessage(messages, connection)) != 0) {
                QV_LOG_ERROR << k_APPEND_ERROR;
            }
        }
        return position;
    }
    if (context && message->encodeInto(*connectionMessage(messages, context->connection)) != 0) {
        QV_LOG_ERROR << k_APPEND_ERROR;
    }
    return position;
}

// ---- recap checks ----------------------------------------------------------

int SubscriberManager::checkRecapContexts(const WritableSubscriptionEvent& event,
                                          RecapContexts* contexts)
{
    QV_LOG_SET_HOLDER(d_logger);
    RecapContexts found;
    for (const auto& message : event.messageArray()) {
        if (!isRecap(*message)) {
            continue;
        }
        const CorrelationId& id = message->correlationId();
        const std::string text = "InvalidCorrelationId = " + printed(id) +
                                 " specified for recap message inside of event to be published.";
        const void* key = RecapCorrelationIdUtil::pointerValue(id);
        if (!key) {
            foundation::LogMessage log;
            log << "Invalid CorrelationId specified, 'cid' does not contain "
                   "valueType='CorrelationId::POINTER_VALUE'."
                << cidAttribute(id);
            QV_LOG_WARN << log;
            return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, text.c_str());
        }
        std::shared_ptr<RecapRequestContext> context = d_pendingRecapRequests_sp->find(key);
        if (!context) {
            foundation::LogMessage log;
            log << "The specified CorrelationId could not be found in the"
                << " pending requests map." << cidAttribute(id);
            QV_LOG_WARN << log;
            return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, text.c_str());
        }
        found.push_back(std::move(context));
    }
    contexts->swap(found);
    return 0;
}

// Checks one recap against its pending request and moves that request forward. Type 0 is a whole
// response and removes the request, 1 starts a response, 2 continues it, and 3 ends it and removes
// the request. A sequence of 1, 2, 3 passes, while 2 or 3 without an earlier 1, or a second 1, is
// refused. A refusal changes neither the map nor the started flag, so the caller has to undo only
// the messages that passed before it.
int SubscriberManager::checkRecapFragment(const PublishMessageInfo& message,
                                          std::shared_ptr<RecapRequestContext>* context)
{
    QV_LOG_SET_HOLDER(d_logger);
    const CorrelationId& id = message.correlationId();
    const std::string text = "InvalidCorrelationId = " + printed(id) +
                             " specified for recap message inside of event to be published.";
    const void* key = RecapCorrelationIdUtil::pointerValue(id);
    // Logs the warning with the correlation id and records a separate text as the caller's error.
    // The two differ for fragment errors, where the reason names the exact rule that was broken.
    auto refuse = [&](const char* warning, const std::string& reason) {
        foundation::LogMessage log;
        log << warning << cidAttribute(id);
        QV_LOG_WARN << log;
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, reason.c_str());
    };
    if (!key) {
        return refuse("Invalid CorrelationId specified, 'cid' does not contain "
                      "valueType='CorrelationId::POINTER_VALUE'.",
                      text);
    }
    *context = d_pendingRecapRequests_sp->find(key);
    if (!*context) {
        return refuse("The specified CorrelationId could not be found in the pending requests "
                      "map.",
                      text);
    }
    const auto& topic = message.topic();
    // Topics are compared by id, not by pointer, so two objects for the same topic match. A
    // missing topic on either side is refused.
    if (!(*context)->topic || !topic || (*context)->topic->id() != topic->id()) {
        return refuse("The specified CorrelationId references a different topic than the one "
                      "referenced in the recap context.",
                      text);
    }
    const bool started = (*context)->isResponseStarted;
    switch (message.fragmentType()) {
      case 0:
        // With the request gone from the map, the later clean-up through clearRecapState finds
        // nothing and returns quietly. The same holds for the end fragment below.
        d_pendingRecapRequests_sp->remove(key);
        return 0;
      case 1:
        if (started) {
            return refuse("Attempted to publish multiple start fragments for:",
                          "Trying to publish multiple start fragments for CorrelationId = " +
                              printed(id));
        }
        (*context)->isResponseStarted = true;
        return 0;
      case 2:
        if (!started) {
            return refuse("Attempted to publish an intermediate fragment for a CorrelationId "
                          "without publishing a start fragment.",
                          "Trying to publish an intermediate fragment for recap Message with "
                          "CorrelationId = " +
                              printed(id) + " without publishing a start fragment first.");
        }
        return 0;
      case 3:
        if (!started) {
            return refuse("Attempted to publish an end fragment for CorrelationId without "
                          "publishing a start fragment.",
                          "Trying to publish an end fragment for a recap message for "
                          "CorrelationId = " +
                              printed(id) + " without publishing a start fragment first.");
        }
        d_pendingRecapRequests_sp->remove(key);
        return 0;
      default:
        return 0;
    }
}

// Applies checkRecapFragment to the recaps in order and makes the result all or nothing. Later
// messages see the effect of earlier ones, so start and end may sit in one event. Two whole
// responses with the same correlation id do not pass: the first removes the request, the second
// fails to find it, and the first removal is then undone.
int SubscriberManager::checkRecapFragments(const WritableSubscriptionEvent& event)
{
    // What is needed to put a request back: its key, and the context, which this copy keeps alive
    // after the map has let go of it.
    struct Passed {
        const void* key;
        std::shared_ptr<RecapRequestContext> context;
    };
    std::vector<Passed> passed;
    std::vector<std::shared_ptr<RecapRequestContext>> started;
    for (const auto& message : event.messageArray()) {
        if (!isRecap(*message)) {
            continue;
        }
        std::shared_ptr<RecapRequestContext> context;
        if (const int rc = checkRecapFragment(*message, &context)) {
            // Only flags set by this event are cleared. A response started by an earlier event
            // stays started, so its next fragment is still accepted after this refusal.
            for (const auto& start : started) {
                start->isResponseStarted = false;
            }
            // Goes over all messages that passed, including start and intermediate fragments whose
            // requests never left the map; those are inserted again under the same key with the
            // same context.
            for (const Passed& earlier : passed) {
                d_pendingRecapRequests_sp->insert(earlier.key, earlier.context);
            }
            return rc;
        }
        passed.push_back({RecapCorrelationIdUtil::pointerValue(message->correlationId()), context});
        if (message->fragmentType() == 1) {
            started.push_back(context);
        }
    }
    return 0;
}

// ---- recaps ----------------------------------------------------------------

void SubscriberManager::requestUserRecap(const TopicPtr& topic,
                                         const ConnectionContext& connection, int isForced)
{
    QV_LOG_SET_HOLDER(d_logger);
    // The callback inside the id holds a weak pointer, so an id that outlives the manager neither
    // keeps it alive nor calls into a destroyed object.
    const std::weak_ptr<SubscriberManager> self = weak_from_this();
    const CorrelationId id = RecapCorrelationIdUtil::makeCorrelationId(
        [self](const void* key) {
            if (const auto manager = self.lock()) {
                manager->clearRecapState(key);
            }
        },
        d_pendingRecapRequests_sp);
    {
        foundation::LogMessage log;
        log << "Requesting user recap for topic = " << *topic->topicString() << cidAttribute(id);
        QV_LOG_DEBUG << log;
    }
    auto context = std::allocate_shared<RecapRequestContext>(
        foundation::StlAllocator<RecapRequestContext>(d_allocator_p));
    context->topic = topic;
    context->isForced = isForced;
    context->connection = connection;
    // Registered before the message is published, so that a publisher answering at once already
    // finds its request in the pending map.
    d_pendingRecapRequests_sp->insert(RecapCorrelationIdUtil::pointerValue(id), context);

    std::shared_ptr<MessageImpl> message;
    if (d_adminServiceHolder_sp) {
        d_adminServiceHolder_sp->createMessage(&message, k_ADMIN_TOPIC_RECAP, id);
    }
    if (!message) {
        return;
    }
    ProviderMessageUtil::setStringElement(d_logger, *message, "topic", *topic->topicString());
    // A forced recap is reported to the publisher as not solicited. The same isForced value, when
    // 1, later selects event id 10000 in publishMessage.
    ProviderMessageUtil::setBoolElement(d_logger, *message, "isSolicited", isForced == 0);
    if (d_topicOptionsEnabled) {
        const auto uts = topic->subscriptionTopicString();
        ProviderMessageUtil::setStringElement(d_logger, *message, "topicWithOptions",
                                              uts ? *uts : std::string());
    }
    message->setTopicId(topic->id());
    if (d_eventPublisher_sp) {
        d_eventPublisher_sp->publish(std::allocate_shared<SimpleEvent>(
            foundation::StlAllocator<SimpleEvent>(d_allocator_p), k_TOPIC_STATUS, message,
            SimpleEvent::Callback(), d_allocator_p));
    }
}

// Resends cached ticks to one connection, starting from the requested sequence number. A false
// result means nothing was replayed, because there is no cache, no matching entry, or a gap that a
// recap can cover better. A true result means the replay was attempted, not that each send
// succeeded.
bool SubscriberManager::replayTicks(const TopicPtr& topic, std::uint32_t fromSequence,
                                    const ConnectionContext& connection)
{
    QV_LOG_SET_HOLDER(d_logger);
    if (!d_tickBufferCache_p) {
        return false;
    }
    // Held for the lookup and the iteration together, so the entry found cannot be changed by
    // publish before it is replayed. iterateLocked is called with this lock already taken.
    foundation::ReaderWriterLockGuard guard(&d_tickBufferCache_p->lock(),
                                            foundation::ReaderWriterLockGuard::e_READ);
    const auto topicId = static_cast<std::uint64_t>(topic->id());
    const TickBufferCache::FindResult found =
        d_tickBufferCache_p->find(topicId, fromSequence, TickBufferCache::FindResult());
    if (!found.payloadInfo || !found.topicSeqNo) {
        QV_LOG_DEBUG << "Failed to find requested cache info for topic: " << *topic->key()
                     << " seqNo: " << fromSequence << " ctx: " << connection;
        return false;
    }
    const bool supportsRecap = topic->service() && topic->service()->publisherSupportsRecap();
    // A higher number than requested means the start of the range is not in the cache. If 5 is
    // requested and 8 is found, the function declines when the publisher supports recaps. Without
    // recap support it goes on and replays from what is there, since a partial replay is then the
    // best on offer.
    if (*found.topicSeqNo > fromSequence && supportsRecap) {
        QV_LOG_DEBUG << "Found tickbuffercache entry sequence number: " << *found.topicSeqNo
                     << " is higher than requested sequence: " << fromSequence;
        return false;
    }
    QV_LOG_TRACE << "Starting tick buffer cache replay from sequence number: "
                 << found.payloadInfo->payloadSeqNo << " requested sequence: " << fromSequence
                 << " found topic sequence number: " << *found.topicSeqNo;
    const std::uint64_t count = d_tickBufferCache_p->iterateLocked(
        topicId, fromSequence,
        [this, connection](std::uint16_t messageType,
                           const std::shared_ptr<foundation::Blob>& blob) {
            QV_LOG_SET_HOLDER(d_logger);
            const api::MessageProlog prolog =
                dataProlog(messageType, blob ? blob->dataLength() : 0, d_allocator_p);
            const foundation::Blob empty(d_allocator_p);
            const int rc = d_platformProxy_sp
                               ? d_platformProxy_sp->sendMessageAsync(prolog, blob ? *blob : empty,
                                                                      connection)
                               : 1;
            if (rc != 0) {
                foundation::LogMessage log;
                log << "Failed to resend event" << foundation::LogAttribute("ResultCode", rc);
                QV_LOG_WARN << log;
            }
            // Returned whatever the send gave back: a failed send is logged and does not change
            // the answer to the iteration.
            return true;
        });
    foundation::LogMessage log;
    log << "Ticks replayed = " << count
        << foundation::LogAttribute("TopicId", static_cast<std::uint64_t>(topic->id()));
    QV_LOG_DEBUG << log;
    return true;
}

// Callback for a correlation id that is destroyed, set up in requestUserRecap. If the request is
// still pending, the publisher dropped the id without finishing its response. A response that had
// begun leaves the subscriber with an incomplete recap, so that connection is told its
// subscription is lost; one that never began is only logged.
void SubscriberManager::clearRecapState(const void* key)
{
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_TRACE << "Inside clearRecapState with cid_key = " << keyNumber(key);
    foundation::LockGuard guard(&d_mutex);
    // Removing and testing in one step covers the normal case as well: a whole response or an end
    // fragment has already taken the entry out, and the result is null.
    const std::shared_ptr<RecapRequestContext> context = d_pendingRecapRequests_sp->remove(key);
    if (!context) {
        return;
    }
    QV_LOG_WARN << "CorrelationId " << keyNumber(key)
                << " destroyed without completing a recap response";
    if (context->isResponseStarted) {
        QV_LOG_WARN << "Publisher started responding to recap for CorrelationId: "
                    << keyNumber(key) << " without sending a Message::FRAGMENT_END."
                    << " Terminating subscription.";
        std::map<ConnectionContext, Termination> lost;
        lost[context->connection].d_topics.push_back(context->topic);
        sendSubscriptionLost(lost, "Subscription terminated due to bad publisher");
    }
}

// ---- terminations ----------------------------------------------------------

void SubscriberManager::sendSubscriptionLost(
    const std::map<ConnectionContext, Termination>& terminations, const char* reason)
{
    for (const auto& [connection, entry] : terminations) {
        api::protocol::SubscriptionLost message(d_allocator_p);
        fillSubscriptionLost(&message, entry, reason);
        sendAnswer(connection, message, k_SUBSCRIPTION_LOST, "SUBSCRIPTION_LOST", ContextIds(),
                   false);
    }
}

// Ends everything tied to a service: deferred requests, subscriptions, its context entry and
// pending recaps. The whole sequence runs under d_mutex, and the admin messages are collected in
// one event that is published after the state has been updated. A null service is ignored.
void SubscriberManager::deregisterService(const std::shared_ptr<ServiceImpl>& service)
{
    if (!service) {
        return;
    }
    foundation::LockGuard guard(&d_mutex);
    if (d_deferredRequestManager_sp) {
        d_deferredRequestManager_sp->dropRequests(std::string(service->name().view()));
    }
    std::vector<TopicPtr> topics;
    if (d_topicImplRegistry_sp) {
        d_topicImplRegistry_sp->topicsOfService(&topics, service);
    }
    const auto event = SimpleEventList::create(k_TOPIC_STATUS, d_allocator_p);
    std::unordered_set<std::int64_t> ids;
    const std::string& reason = reasonText(Reason::e_SERVICE_DEREGISTERED);
    // Fetched before the loop because the loop needs the control topic's subscribers and the entry
    // is erased further down.
    const ServiceContextPtr context = findServiceContext(service);
    for (const TopicPtr& topic : topics) {
        // Topics of a service with contributor type 1 get just a deactivation message. Their ids
        // are not collected, so their subscribers and pending recaps are left alone here.
        if (service->contributorType() == 1) {
            appendAdmin(*event, makeTopicDeactivatedMessage(topic, reason));
            continue;
        }
        ids.insert(topic->id());
        // A copy, not a reference, so that the loop stays valid if unsubscribeTopic alters the
        // stored set while it runs.
        std::set<ConnectionContext> subscribers;
        auto found = d_topicSubscribers.find(topic->id());
        if (found != d_topicSubscribers.end()) {
            subscribers = found->second;
        }
        else if (context && context->d_controlTopic_sp == topic) {
            subscribers = context->d_controlTopicSubscribers;
        }
        for (const ConnectionContext& connection : subscribers) {
            unsubscribeTopic(*event, connection, topic->id(), RequestCredentials(), reason);
        }
    }
    d_serviceContexts.erase(service.get());
    if (!event->messages().empty() && d_eventPublisher_sp) {
        d_eventPublisher_sp->publish(event);
    }
    if (!ids.empty()) {
        // Clears the requests of the collected topics, so that a correlation id destroyed later
        // does not make clearRecapState report a loss for a service that is already gone.
        d_pendingRecapRequests_sp->removeTopics(ids);
    }
}

// Removes all subscribers from the given topics and sends each affected connection a single
// message listing its own topics. The admin messages are published first, then the connections are
// told, and last the topics are made unavailable. The given reason goes to the connections, while
// the admin messages use the fixed text for a deleted topic.
void SubscriberManager::terminateSubscriptionsOnTopics(const Termination& request,
                                                       const char* reason)
{
    foundation::LockGuard guard(&d_mutex);
    const auto event = SimpleEventList::create(k_TOPIC_STATUS, d_allocator_p);
    std::map<ConnectionContext, Termination> lost;
    for (std::size_t i = 0; i < request.d_topics.size(); ++i) {
        const TopicPtr& topic = request.d_topics[i];
        // Null topics, topics of a contributor type 1 service and topics without subscribers are
        // passed over here, yet they stay in the list handed to topicsUnavailableLocked at the
        // end.
        if (!topic || (topic->service() && topic->service()->contributorType() == 1)) {
            continue;
        }
        auto found = d_topicSubscribers.find(topic->id());
        if (found == d_topicSubscribers.end()) {
            continue;
        }
        // Copied because unsubscribeTopic may change or erase the set being walked.
        const std::set<ConnectionContext> subscribers = found->second;
        for (const ConnectionContext& connection : subscribers) {
            unsubscribeTopic(*event, connection, topic->id(), RequestCredentials(),
                             reasonText(Reason::e_TOPIC_DELETED));
            Termination& entry = lost[connection];
            entry.d_kind = request.d_kind;
            entry.d_topics.push_back(topic);
            // New names are matched to topics by index in the request, and the list may be
            // shorter. With three topics and two names, a connection on the first and third topics
            // gets two topics and one name. Names still line up with the leading topics, since
            // indexes are visited in rising order.
            if (request.d_kind == 2 && i < request.d_newTopicStrings.size()) {
                entry.d_newTopicStrings.push_back(request.d_newTopicStrings[i]);
            }
        }
    }
    if (!event->messages().empty() && d_eventPublisher_sp) {
        d_eventPublisher_sp->publish(event);
    }
    sendSubscriptionLost(lost, reason);
    // Takes the full request, not the per-connection lists, and runs while d_mutex is still held.
    topicsUnavailableLocked(request.d_topics);
}

}  // namespace qvlink
