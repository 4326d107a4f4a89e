/*
 * Answers the platform's subscription, resubscription and unsubscription requests, tracks which
 * connection subscribes to which topic, and reports the changes to the application as admin
 * messages in TOPIC_STATUS events. A subscription request is split into one piece of work per
 * topic, which the deferred request manager may run later; that work finds or creates the topic,
 * answers the platform, publishes, and then records the connection. Two tables, topic to
 * connections and connection to topics, are changed together under `d_mutex`. A control topic's
 * subscribers sit in its service's context instead of the first table. Emptied sets are removed at
 * once, so a topic's presence in the first table means that it has a subscriber. A lost connection
 * goes through the same removal step as an unsubscription, but sends no answers.
 */
#include "src/provider/subscribermanager.h"

#include <sstream>

#include "foundation/buffers/blobstreambuf.h"
#include "foundation/logging/logmessage.h"
#include "foundation/time/systemtime.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/messageutil.h"
#include "groups/api/wire/providerpayloads.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventpublisher.h"
#include "src/events/simpleevent.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/platform/platformproxy.h"
#include "src/provider/deferredrequestmanager.h"
#include "src/provider/pendingrecaprequestsmap.h"
#include "src/provider/providermessageutil.h"
#include "src/provider/subscribermanagerutil.h"
#include "src/provider/topicimplregistry.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/topicstringutil.h"

namespace qvlink {

namespace subscriber_manager_detail {

// Rebuilds the words from big-endian bytes by shifting, so the result does not depend on the
// host's byte order. The bytes 00 00 01 02 become 258.
std::vector<std::uint32_t> contextWords(const ContextIds& contextIds)
{
    // Integer division drops an incomplete word at the end: 10 bytes give 2 words, and the last 2
    // bytes are not read. Fewer than 4 bytes give an empty vector, which `sendAnswer` treats as no
    // context id.
    std::vector<std::uint32_t> words(contextIds.size() / 4);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const unsigned char* b = contextIds.data() + i * 4;
        words[i] = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
                   (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
    }
    return words;
}

// The returned reference points into a static array, so callers may keep it without copying.
const std::string& reasonText(Reason reason)
{
    static const std::string texts[] = {
        "Received unsubscription request for the topic from subscriber",
        "Connection on which the topic is available has gone down",
        "Received subscription request for the same topic from subscriber",
        "Received resubscription request for the topic from subscriber",
        "Topic has been deleted by publisher",
        "Service that has been deregistered by publisher",
    };
    // The enumerator's value is the array index. The texts must therefore stay in the order of the
    // `Reason` values, and a new reason needs its text at the matching position.
    return texts[static_cast<int>(reason)];
}

}  // namespace subscriber_manager_detail

using namespace subscriber_manager_detail;

SubscriberManager::SubscriberManager(const Parts& parts)
: d_logger(k_LOG_CATEGORY, parts.d_instanceNumber)
, d_platformProxy_sp(parts.d_platformProxy)
, d_adminServiceHolder_sp(parts.d_adminServiceHolder)
, d_eventPublisher_sp(parts.d_eventPublisher)
, d_topicImplRegistry_sp(parts.d_topicRegistry)
, d_deferredRequestManager_sp(parts.d_deferredRequestManager)
, d_pendingRecapRequests_sp(parts.d_pendingRecapRequests)
, d_tickBufferCache_p(parts.d_tickBufferCache_p)
, d_blobBufferFactory_p(parts.d_blobBufferFactory_p)
, d_clock(parts.d_clock)
, d_topicOptionsEnabled(parts.d_topicOptionsEnabled)
, d_allocator_p(foundation::AllocatorDefaults::choose(parts.d_allocator_p))
{
    // Reserves room up front so that the first topics do not cause repeated rehashing; it does not
    // limit their number.
    d_topicSubscribers.reserve(100);
    // Without a factory from the caller the manager makes its own pool and keeps it in
    // `d_ownFactory`. `d_blobBufferFactory_p` is a plain pointer in both cases, so a factory that
    // was passed in must outlive the manager.
    if (!d_blobBufferFactory_p) {
        d_ownFactory = std::make_unique<foundation::PooledBlobBufferFactory>(1000, d_allocator_p);
        d_blobBufferFactory_p = d_ownFactory.get();
    }
    // A supplied clock is kept, which lets a caller control the time; the real-time clock is the
    // fallback.
    if (!d_clock) {
        d_clock = [] { return foundation::SystemTime::realtimeNow(); };
    }
}

namespace {

// Leaves `d_clock` and `d_topicOptionsEnabled` as `Parts` initialises them, because neither is
// taken from the collaborators. A collaborator added later has to be copied here too, or the
// manager built through this path will not receive it.
SubscriberManager::Parts partsOf(const ProviderCollaborators& collaborators)
{
    SubscriberManager::Parts parts;
    parts.d_platformProxy = collaborators.d_platformProxy;
    parts.d_adminServiceHolder = collaborators.d_adminServiceHolder;
    parts.d_eventPublisher = collaborators.d_eventPublisher;
    parts.d_topicRegistry = collaborators.d_topicRegistry;
    parts.d_deferredRequestManager = collaborators.d_deferredRequestManager;
    parts.d_tickBufferCache_p = collaborators.d_tickBufferCache_p;
    parts.d_blobBufferFactory_p = collaborators.d_blobBufferFactory_p;
    parts.d_instanceNumber = collaborators.d_instanceNumber;
    parts.d_pendingRecapRequests = collaborators.d_pendingRecapRequests;
    parts.d_allocator_p = collaborators.d_allocator_p;
    return parts;
}

}  // namespace

SubscriberManager::SubscriberManager(const ProviderCollaborators& collaborators)
: SubscriberManager(partsOf(collaborators))
{
}

SubscriberManager::~SubscriberManager() = default;

// ---- helpers ---------------------------------------------------------------

SubscriberManager_ServiceContext& SubscriberManager::serviceContext(
    const std::shared_ptr<ServiceImpl>& service)
{
    // The index operator inserts an empty entry for a service not met before, and the null context
    // pointer marks it as new. Later calls find the pointer set and return the same context. Use
    // `findServiceContext` where a lookup must not create an entry.
    auto& entry = d_serviceContexts[service.get()];
    if (!entry.second) {
        entry.first = service;
        entry.second = std::allocate_shared<SubscriberManager_ServiceContext>(
            foundation::StlAllocator<SubscriberManager_ServiceContext>(d_allocator_p));
    }
    return *entry.second;
}

// Returns null for a service that has no context yet and leaves the table unchanged. It takes no
// lock itself; the callers here already hold `d_mutex`.
SubscriberManager::ServiceContextPtr SubscriberManager::findServiceContext(
    const std::shared_ptr<ServiceImpl>& service) const
{
    auto found = d_serviceContexts.find(service.get());
    return found == d_serviceContexts.end() ? nullptr : found->second.second;
}

// The result is null when there is no admin service holder or when the holder leaves the message
// unset. The functions that build on this one pass the null on, so their callers must test for it
// before setting fields.
std::shared_ptr<MessageImpl> SubscriberManager::adminMessage(int number) const
{
    std::shared_ptr<MessageImpl> message;
    if (d_adminServiceHolder_sp) {
        d_adminServiceHolder_sp->createMessage(&message, number, CorrelationId());
    }
    return message;
}

// Accepts a null message and skips it, so the result of a make function can be passed straight in.
// An event may therefore stay empty, which is why the callers test `messages()` before publishing.
void SubscriberManager::appendAdmin(SimpleEventList& event,
                                    const std::shared_ptr<MessageImpl>& message)
{
    QV_LOG_SET_HOLDER(d_logger);
    if (!message) {
        return;
    }
    QV_LOG_DEBUG << "Publishing message: " << *message;
    event.appendMessage(message);
}

// Common base of the topic status messages: it fills in the topic string and the topic's id, and
// the callers add reason, options and credentials. Null when the admin message cannot be made.
std::shared_ptr<MessageImpl> SubscriberManager::topicMessage(int number, const TopicPtr& topic)
{
    std::shared_ptr<MessageImpl> message = adminMessage(number);
    if (message) {
        ProviderMessageUtil::setStringElement(d_logger, *message, "topic", *topic->topicString());
        message->setTopicId(topic->id());
    }
    return message;
}

// Marks the topic active before building the message, and does so even if no message results.
// `handleTopicSubscription` relies on the new state later in the same call when it decides whether
// to request a recap.
std::shared_ptr<MessageImpl> SubscriberManager::makeTopicActivatedMessage(const TopicPtr& topic)
{
    topic->setActive(true);
    return topicMessage(k_ADMIN_TOPIC_ACTIVATED, topic);
}

// The counterpart of `makeTopicActivatedMessage`: the topic becomes inactive even when the message
// comes back null. Call it only when the topic is really to be deactivated, not merely to obtain a
// message.
std::shared_ptr<MessageImpl> SubscriberManager::makeTopicDeactivatedMessage(
    const TopicPtr& topic, const std::string& reason)
{
    topic->setActive(false);
    std::shared_ptr<MessageImpl> message = topicMessage(k_ADMIN_TOPIC_DEACTIVATED, topic);
    if (message) {
        ProviderMessageUtil::setStringElement(d_logger, *message, "reason", reason);
    }
    return message;
}

// Unlike the activated and deactivated messages, this one leaves the topic's active state alone,
// since a resubscription changes only the options of a running subscription.
std::shared_ptr<MessageImpl> SubscriberManager::makeTopicResubscribedMessage(
    const TopicPtr& topic, const std::string& topicWithOptions, const std::string& reason,
    const RequestCredentials& credentials)
{
    std::shared_ptr<MessageImpl> message = topicMessage(k_ADMIN_TOPIC_RESUBSCRIBED, topic);
    if (message) {
        ProviderMessageUtil::setStringElement(d_logger, *message, "topicWithOptions",
                                              topicWithOptions);
        ProviderMessageUtil::setStringElement(d_logger, *message, "reason", reason);
        message->setUserCredentials(credentials);
    }
    return message;
}

// Encodes `answer` in BER, puts the request's context-id words back into the prolog so that the
// platform can match the answer to its request, and hands both to the platform proxy. There is no
// return value: a failure to encode is logged and the caller carries on as if the answer had gone
// out.
template <class ANSWER>
void SubscriberManager::sendAnswer(const ConnectionContext& connection, const ANSWER& answer,
                                   int messageType, const char* typeName,
                                   const ContextIds& contextIds, bool moreToCome)
{
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_DEBUG << connection << " <-- " << api::message_util_detail::OneLine<ANSWER>{answer};
    api::MessageProlog prolog(d_allocator_p);
    prolog.setMessageType(static_cast<std::uint16_t>(messageType));
    prolog.setPayloadEncoding(api::MessageUtil::e_BER);
    const std::vector<std::uint32_t> words = contextWords(contextIds);
    // A request without context-id words gets an answer without them; the prolog field is left
    // untouched rather than set to a list of length zero.
    if (!words.empty()) {
        prolog.setContextId(words.data(), static_cast<int>(words.size()));
    }
    // A request for several topics is answered by several messages. The flag is set on those that
    // are not for the last topic of the request.
    if (moreToCome) {
        prolog.setFlags(1);
    }
    foundation::Blob payload(d_blobBufferFactory_p, d_allocator_p);
    const int rc = ProviderMessageUtil::encodeBer(&payload, answer);
    // Nothing has been sent at this point, so returning here avoids a prolog that announces a
    // payload which does not exist.
    if (rc != 0) {
        foundation::LogMessage message;
        message << "Failed to encode " << typeName << foundation::LogAttribute("ResultCode", rc);
        QV_LOG_ERROR << message;
        return;
    }
    // The length is known only after encoding, so it has to be set here, between encoding and
    // sending.
    prolog.setPayloadNumBytes(static_cast<std::uint32_t>(payload.dataLength()));
    if (d_platformProxy_sp) {
        d_platformProxy_sp->sendMessageAsync(prolog, payload, connection);
    }
}

// The other sources of the manager send these two.
template void SubscriberManager::sendAnswer(const ConnectionContext&,
                                            const api::protocol::SubscriptionLost&, int,
                                            const char*, const ContextIds&, bool);
// The template's body is in this source file, so other sources can link only to the types
// instantiated explicitly here. A further answer type sent from another source needs its own line;
// those sent from this file are instantiated by their use.
template void SubscriberManager::sendAnswer(const ConnectionContext&,
                                            const api::protocol::SubscriptionResponse&, int,
                                            const char*, const ContextIds&, bool);

// Sends a response with a single failed entry. It echoes the topic string as the platform sent it,
// options included, and sets no stream id or handle because no subscription came about.
void SubscriberManager::failSubscription(const std::string& topicString, const char* text,
                                         int result, const ConnectionContext& connection,
                                         const ContextIds& contextIds, bool moreToCome)
{
    api::protocol::SubscriptionResponse response(d_allocator_p);
    api::protocol::SubscriptionResult entry(d_allocator_p);
    entry.uts() = api::String(topicString.c_str(), d_allocator_p);
    entry.resultCode().result().fromBaseValue(result);
    entry.resultCode().resultText() = api::String(text, d_allocator_p);
    response.subscriptionResult().push_back(entry);
    sendAnswer(connection, response, k_SUBSCRIPTION_RESPONSE, "SUBSCRIPTION_RESPONSE", contextIds,
               moreToCome);
}

// ---- subscriptions ---------------------------------------------------------

void SubscriberManager::handleSubscriptionRequest(
    const ConnectionContext& connection, const api::protocol::SubscriptionRequest& request,
    const ContextIds& contextIds, const RequestCredentials& credentials)
{
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_DEBUG << connection << " --> SubscriptionRequest = "
                 << api::message_util_detail::OneLine<api::protocol::SubscriptionRequest>{
                        request};
    const auto& topics = request.topicStringList();
    const auto& contexts = request.contextList();
    // Entry i of the context list belongs to topic i, so lists of different length cannot be
    // paired. The whole request is then dropped and no topic in it is answered.
    if (topics.size() != contexts.size()) {
        QV_LOG_ERROR << "Ignoring invalid subscription request.";
        return;
    }
    for (std::size_t i = 0; i < topics.size(); ++i) {
        // For three topics this is true, true, false. It is worked out from the position in the
        // request and captured in the work, so a deferred topic keeps its value however late it
        // runs.
        const bool moreToCome = i + 1 < topics.size();
        const std::string topicString(topics[i].data(), topics[i].size());
        if (!TopicStringUtil::hasTopic(topicString.c_str())) {
            QV_LOG_ERROR << "Failing invalid subscription topic: " << topicString;
            failSubscription(topicString, "Invalid subscription topic.", 5, connection,
                             contextIds, moreToCome);
            // One bad topic fails alone; the remaining topics of the request are still handled.
            continue;
        }
        // `full` keeps the options after the topic and `key` is the string without them. The topic
        // is looked up by `key`, so subscriptions that differ only in their options share one
        // topic, while `full` is what the answers echo.
        const auto full = std::make_shared<const std::string>(topicString);
        const auto key = TopicStringUtil::stripQuery(full);
        const std::string serviceName = TopicStringUtil::serviceName(key);
        const auto sequence = static_cast<std::uint32_t>(contexts[i].sequenceNumber());
        // A deferred subscription may run after the manager is gone: it
        // then does nothing. A manager not held by a shared owner (a test
        // fixture) runs its subscriptions within this call's life only.
        const std::weak_ptr<SubscriberManager> self = weak_from_this();
        // Worked out before the work is created, because inside it an expired pointer could mean
        // either that the manager is gone or that it never had a shared owner. Only the first case
        // must stop the work.
        const bool owned = !self.expired();
        // The arguments are captured by value, since the references passed to this function may no
        // longer be valid when deferred work runs.
        auto work = [self, owned, this, key, full, sequence, connection, contextIds, credentials,
                     moreToCome] {
            // Holding the locked pointer until the work ends keeps the manager alive while
            // `subscribeTopic` uses `this`.
            std::shared_ptr<SubscriberManager> alive = self.lock();
            if (owned && !alive) {
                return;
            }
            subscribeTopic(key, full, sequence, connection, contextIds, credentials, moreToCome);
        };
        if (d_deferredRequestManager_sp) {
            // Deferral is decided per topic from its service name and the connection, so topics of
            // one request may run at different times.
            d_deferredRequestManager_sp->executeOrDefer(work, serviceName, connection);
        }
        else {
            work();
        }
    }
}

// Runs once per topic, at once or deferred. It resolves the topic, then branches: a control topic
// is recorded with its service, and an ordinary topic goes into the two subscription tables.
void SubscriberManager::subscribeTopic(const std::shared_ptr<const std::string>& key,
                                       const std::shared_ptr<const std::string>& full,
                                       std::uint32_t sequence,
                                       const ConnectionContext& connection,
                                       const ContextIds& contextIds,
                                       const RequestCredentials& credentials, bool moreToCome)
{
    QV_LOG_SET_HOLDER(d_logger);
    TopicPtr topic = d_topicImplRegistry_sp ? d_topicImplRegistry_sp->findOrCreateTopic(key, key)
                                            : nullptr;
    // Without a registry, or when it returns no topic, the platform still gets a failure answer,
    // so the subscription does not stay open on its side.
    if (!topic) {
        QV_LOG_DEBUG << "Error creating TopicImpl for topic: " << *key;
        failSubscription(*full, "Cannot find the corresponding registered service", 5,
                         connection, contextIds, moreToCome);
        return;
    }
    // Must come before the handlers below: `handleTopicSubscription` reads this string for its
    // answer and for "topicWithOptions". The topic holds one such string, so with several
    // subscribers it is the latest one's.
    topic->setSubscriptionTopicString(full);
    if (topic->isControlTopic()) {
        handleControlTopicSubscription(topic->service(), *key, topic, connection, contextIds,
                                       moreToCome);
    }
    else {
        handleTopicSubscription(sequence, topic, connection, contextIds, credentials,
                                moreToCome);
    }
}

// Answers the platform first, then, under the lock, publishes the status messages, replays ticks
// and records the connection. Only the first subscriber of a topic causes a subscribed message; a
// later one gives a resubscribed message, and that only with topic options enabled.
void SubscriberManager::handleTopicSubscription(std::uint32_t sequence, const TopicPtr& topic,
                                                const ConnectionContext& connection,
                                                const ContextIds& contextIds,
                                                const RequestCredentials& credentials,
                                                bool moreToCome)
{
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_TRACE << "Handling topic subscription request on topic " << *topic->topicString()
                 << " from Sequence Number " << sequence << " over connection " << connection;
    {
        api::protocol::SubscriptionResponse response(d_allocator_p);
        api::protocol::SubscriptionResult entry(d_allocator_p);
        // The topic's id serves as both stream id and handle. Later requests name the subscription
        // by this handle, and `findTopic` can then look it up directly.
        entry.subscriptionStreamId() = topic->id();
        entry.subscriptionHandle() = topic->id();
        if (const auto uts = topic->subscriptionTopicString()) {
            entry.uts() = api::String(uts->c_str(), d_allocator_p);
        }
        entry.resultCode().result().fromBaseValue(0);
        response.subscriptionResult().push_back(entry);
        // Handed to the proxy before ticks are replayed, so the platform is told the handle before
        // data for it is sent.
        sendAnswer(connection, response, k_SUBSCRIPTION_RESPONSE, "SUBSCRIPTION_RESPONSE",
                   contextIds, moreToCome);
    }
    const auto event = SimpleEventList::create(k_TOPIC_STATUS, d_allocator_p);
    bool replayed = false;
    {
        foundation::LockGuard guard(&d_mutex);
        // Tests for the first subscriber. This works because `unsubscribeTopic` erases a topic's
        // entry when its last connection goes. The connection is inserted further down; inserting
        // it earlier would make this test fail for the first subscriber as well.
        if (d_topicSubscribers.find(topic->id()) == d_topicSubscribers.end()) {
            // With the topic's id whether or not the application created
            // the topic: createTopic on this message creates it.
            std::shared_ptr<MessageImpl> subscribed = topicMessage(k_ADMIN_TOPIC_SUBSCRIBED, topic);
            if (subscribed) {
                // With options disabled the element is left out altogether, not sent as an empty
                // string.
                if (d_topicOptionsEnabled) {
                    const auto uts = topic->subscriptionTopicString();
                    ProviderMessageUtil::setStringElement(d_logger, *subscribed,
                                                          "topicWithOptions",
                                                          uts ? *uts : std::string());
                }
                subscribed->setUserCredentials(credentials);
                appendAdmin(*event, subscribed);
            }
            // Applies when the application had already created the topic before a subscriber came:
            // it becomes active at once, and the activated message follows the subscribed one in
            // the same event. Otherwise only the subscribed message goes out.
            if (topic->createCount() != 0 && !topic->isActive()) {
                std::shared_ptr<MessageImpl> activated = makeTopicActivatedMessage(topic);
                if (activated) {
                    activated->setUserCredentials(credentials);
                    appendAdmin(*event, activated);
                }
            }
        }
        else if (d_topicOptionsEnabled) {
            const auto uts = topic->subscriptionTopicString();
            appendAdmin(*event, makeTopicResubscribedMessage(topic, uts ? *uts : std::string(),
                                                             reasonText(Reason::e_SAME_TOPIC),
                                                             credentials));
        }
        // The event is empty for a further subscriber with options disabled, and also when no
        // admin message could be made.
        if (!event->messages().empty() && d_eventPublisher_sp) {
            d_eventPublisher_sp->publish(event);
        }
        // Starts one past the number the subscriber sent, so a sequence number of 41 asks for a
        // replay from 42. It runs under the same lock that covers the insertion below.
        replayed = replayTicks(topic, sequence + 1, connection);
        QV_LOG_TRACE << "Adding connection context " << connection << " for topic "
                     << *topic->topicString();
        // Both tables are updated under one lock, as `indexesAgree` expects. They hold sets, so a
        // repeated subscription from the same connection adds nothing, and a single unsubscription
        // removes it.
        d_connectionTopics[connection].insert(topic->id());
        d_topicSubscribers[topic->id()].insert(connection);
    }
    // Without a replay the topic's sequence number is brought up to the subscriber's, and a recap
    // is requested from the publisher if it supports that. An inactive topic gets no recap
    // request. This part runs after the lock is released.
    if (!replayed) {
        topic->raiseSequenceNumber(sequence);
        const auto& service = topic->service();
        if (service && service->publisherSupportsRecap() && topic->isActive()) {
            requestUserRecap(topic, connection, 1);
        }
    }
}

// Changes the options of existing subscriptions. Topics are found by the handle given at
// subscription, not by their string, and the subscription tables are neither read nor changed, so
// `d_mutex` is not taken here.
void SubscriberManager::handleResubscriptionRequest(
    const ConnectionContext& connection, const api::protocol::ResubscriptionRequest& request,
    const ContextIds& contextIds, const RequestCredentials& credentials)
{
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_DEBUG << connection << " --> ResubscriptionRequest = "
                 << api::message_util_detail::OneLine<api::protocol::ResubscriptionRequest>{
                        request};
    const auto& list = request.resubscriptionList();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& entry = list[i];
        const std::int64_t handle = entry.subscriptionHandle();
        const std::string topicString(entry.topicString().data(), entry.topicString().size());
        {
            foundation::LogMessage message;
            message << "Handling ResubscriptionRequest on topic " << topicString
                    << foundation::LogAttribute("TopicId", static_cast<std::uint64_t>(handle));
            QV_LOG_TRACE << message;
        }
        api::protocol::ResubscriptionResponse response(d_allocator_p);
        api::protocol::ResubscriptionResult result(d_allocator_p);
        result.uts() = api::String(topicString.c_str(), d_allocator_p);
        TopicPtr topic = d_topicImplRegistry_sp ? d_topicImplRegistry_sp->findTopic(handle)
                                                : nullptr;
        // An unknown handle and a control topic get the same result, 11. The entry is still
        // answered, with the topic string echoed but no stream id or handle.
        if (!topic || topic->isControlTopic()) {
            foundation::LogMessage message;
            message << "Ignoring ResubscriptionRequest for "
                    << (topic ? "control topic." : "unknown topicId")
                    << foundation::LogAttribute("TopicId", static_cast<std::uint64_t>(handle));
            QV_LOG_DEBUG << message;
            result.resultCode().result().fromBaseValue(11);
        }
        else {
            result.subscriptionStreamId() = handle;
            result.subscriptionHandle() = handle;
            // From here on the topic reports the new options, also in later messages that read its
            // subscription string.
            topic->setSubscriptionTopicString(std::make_shared<const std::string>(topicString));
            result.resultCode().result().fromBaseValue(0);
            if (d_topicOptionsEnabled) {
                // Each entry gets its own event, published before that entry's answer is sent;
                // `handleTopicSubscription` does it the other way round.
                const auto event = SimpleEventList::create(k_TOPIC_STATUS, d_allocator_p);
                appendAdmin(*event,
                            makeTopicResubscribedMessage(topic, topicString,
                                                         reasonText(Reason::e_RESUBSCRIPTION),
                                                         credentials));
                if (!event->messages().empty() && d_eventPublisher_sp) {
                    d_eventPublisher_sp->publish(event);
                }
            }
        }
        response.resubscriptionResult().push_back(result);
        // Sent for failed entries too, so the platform receives one answer per entry, with the
        // more-to-come flag clear on the last.
        sendAnswer(connection, response, k_RESUBSCRIPTION_RESPONSE, "RESUBSCRIPTION_RESPONSE",
                   contextIds, i + 1 < list.size());
        // The conditions are tested again because failed entries also reach this point, and for
        // those `topic` is null or a control topic.
        if (topic && !topic->isControlTopic() && topic->isActive() && topic->service() &&
            topic->service()->publisherSupportsRecap()) {
            requestUserRecap(topic, connection, 0);
        }
    }
}

// Answers handle by handle but collects the status messages of all of them in one event, published
// after the last answer and outside the lock.
void SubscriberManager::handleUnsubscriptionRequest(
    const ConnectionContext& connection, const api::protocol::DesubscriptionRequest& request,
    const ContextIds& contextIds, const RequestCredentials& credentials)
{
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_DEBUG << connection << " --> UnsubscriptionRequest = "
                 << api::message_util_detail::OneLine<api::protocol::DesubscriptionRequest>{
                        request};
    const auto event = SimpleEventList::create(k_TOPIC_STATUS, d_allocator_p);
    const auto& handles = request.subscriptionHandle();
    for (std::size_t i = 0; i < handles.size(); ++i) {
        int rc = 0;
        {
            // The lock covers one removal at a time and is released before the answer is encoded
            // and sent, so other callers may get in between two handles of the same request.
            foundation::LockGuard guard(&d_mutex);
            rc = unsubscribeTopic(*event, connection, handles[i], credentials,
                                  reasonText(Reason::e_UNSUBSCRIPTION));
        }
        api::protocol::DesubscriptionResponse response(d_allocator_p);
        api::protocol::DesubscriptionResult result(d_allocator_p);
        result.subscriptionHandle() = handles[i];
        // The internal failure code 6 is not passed on: the platform sees 0 for success and 11 for
        // whatever else `unsubscribeTopic` returns.
        result.resultCode().result().fromBaseValue(rc == 0 ? 0 : 11);
        response.desubscriptionResult().push_back(result);
        sendAnswer(connection, response, k_UNSUBSCRIPTION_RESPONSE, "UNSUBSCRIPTION_RESPONSE",
                   contextIds, i + 1 < handles.size());
    }
    if (!event->messages().empty() && d_eventPublisher_sp) {
        d_eventPublisher_sp->publish(event);
    }
}

// Removes one connection from one topic and appends the resulting messages to `event`, which the
// caller publishes. Call it with `d_mutex` held. Returns 0 when the subscription was removed, and
// 6 when the topic, the connection or the subscription is not known. Shared by unsubscription
// requests and lost connections, which differ in `credentials` and `reason`.
int SubscriberManager::unsubscribeTopic(SimpleEventList& event,
                                        const ConnectionContext& connection,
                                        std::int64_t topicId,
                                        const RequestCredentials& credentials,
                                        const std::string& reason)
{
    QV_LOG_SET_HOLDER(d_logger);
    const foundation::LogAttribute idAttribute("TopicId", static_cast<std::uint64_t>(topicId));
    TopicPtr topic = d_topicImplRegistry_sp ? d_topicImplRegistry_sp->findTopic(topicId) : nullptr;
    if (!topic) {
        foundation::LogMessage message;
        message << connection << " --> " << "Received UnsubscriptionRequest for unknown topic"
                << idAttribute;
        QV_LOG_INFO << message;
        return 6;
    }
    {
        foundation::LogMessage message;
        message << "Handling UnsubscriptionRequest on topic = " << *topic->topicString()
                << idAttribute;
        QV_LOG_TRACE << message;
    }
    auto byConnection = d_connectionTopics.find(connection);
    // The erase does the test and the removal in one step: a count of 0 means this connection was
    // not subscribed to the topic, so a second unsubscription for the same handle ends here with
    // 6.
    if (byConnection == d_connectionTopics.end() || byConnection->second.erase(topicId) == 0) {
        QV_LOG_INFO << "Received UnsubscriptionRequest for topic = " << *topic->topicString()
                    << " from unknown connection " << connection;
        return 6;
    }
    // Keeps the rule that a connection in the table has at least one topic; `indexesAgree` reports
    // an empty set as an error.
    if (byConnection->second.empty()) {
        d_connectionTopics.erase(byConnection);
    }
    // A control topic's subscribers are kept in the service's context, so the topic table is not
    // consulted. The application gets no status message for it, even when the last subscriber
    // leaves.
    if (topic->isControlTopic()) {
        const ServiceContextPtr context = findServiceContext(topic->service());
        if (!context) {
            QV_LOG_ERROR << "Received UnsubscriptionRequest before SubscriptionRequest for "
                            "control topic = "
                         << *topic->topicString();
            return 6;
        }
        context->d_controlTopicSubscribers.erase(connection);
        return 0;
    }
    auto subscribers = d_topicSubscribers.find(topicId);
    if (subscribers == d_topicSubscribers.end() || subscribers->second.erase(connection) == 0) {
        foundation::LogMessage message;
        message << "Received UnsubscriptionRequest before SubscriptionRequest for topic"
                << idAttribute;
        QV_LOG_ERROR << message;
        return 6;
    }
    // Other connections still subscribe, so the topic stays active and the application is told
    // nothing. With two subscribers, the first to leave ends here and the second goes on to the
    // messages below.
    if (!subscribers->second.empty()) {
        return 0;
    }
    // Removing the entry, not just emptying it, makes the next subscription count as the first
    // again and produce a new subscribed message.
    d_topicSubscribers.erase(subscribers);
    // The deactivated message comes before the unsubscribed one, mirroring the subscribed and
    // activated order at the start. A topic that was not active gets only the unsubscribed
    // message.
    if (topic->isActive()) {
        std::shared_ptr<MessageImpl> deactivated =
            makeTopicDeactivatedMessage(topic, reasonText(Reason::e_UNSUBSCRIPTION));
        if (deactivated) {
            deactivated->setUserCredentials(credentials);
            appendAdmin(event, deactivated);
        }
    }
    std::shared_ptr<MessageImpl> unsubscribed = topicMessage(k_ADMIN_TOPIC_UNSUBSCRIBED, topic);
    if (unsubscribed) {
        ProviderMessageUtil::setStringElement(d_logger, *unsubscribed, "reason", reason);
        unsubscribed->setUserCredentials(credentials);
        appendAdmin(event, unsubscribed);
    }
    return 0;
}

// Ends the connection's subscriptions as if it had unsubscribed from each topic, but sends no
// answers, since there is no connection left to send them on. The lock is held throughout,
// including the publishing, so no other subscription change can fall between the removals.
void SubscriberManager::handleConnectionDown(const ConnectionContext& connection)
{
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_DEBUG << connection << " --> ConnectionDown";
    foundation::LockGuard guard(&d_mutex);
    auto found = d_connectionTopics.find(connection);
    if (found == d_connectionTopics.end()) {
        QV_LOG_DEBUG << "No subscriptions found over connection " << connection;
        return;
    }
    // A copy is needed: `unsubscribeTopic` erases ids from the original set and removes the whole
    // table entry once it is empty, which would invalidate the loop's iterators.
    const std::set<std::int64_t> ids = found->second;
    const auto event = SimpleEventList::create(k_TOPIC_STATUS, d_allocator_p);
    for (const std::int64_t id : ids) {
        foundation::LogMessage message;
        message << connection << " --> " << "generated Unsubscribe request for topic"
                << foundation::LogAttribute("TopicId", static_cast<std::uint64_t>(id));
        QV_LOG_DEBUG << message;
        // There is no request behind this removal, hence the empty credentials. The return value
        // is not used, so a failure on one topic does not stop the others.
        unsubscribeTopic(*event, connection, id, RequestCredentials(),
                         reasonText(Reason::e_CONNECTION_DOWN));
    }
    // One event carries the messages of all the topics. It stays empty when other connections
    // still subscribe to them or when they were control topics.
    if (!event->messages().empty() && d_eventPublisher_sp) {
        d_eventPublisher_sp->publish(event);
    }
}

// Appends to `message` without clearing it, so existing entries are kept. The kind selects how the
// reason is expressed: 0 by a text, 1 and 2 by a result code, and another value leaves just the
// common result 11 and the source id.
void SubscriberManager::fillSubscriptionLost(api::protocol::SubscriptionLost* message,
                                             const Termination& entry, const char* text)
{
    api::protocol::ResultCode result;
    result.result().fromBaseValue(11);
    result.sourceId() = api::String("qvlink.SubscriberManager");
    switch (entry.d_kind) {
      case 0:
        // `text` matters for this kind alone; null selects the default wording.
        result.resultText() = api::String(text ? text : "Subscription terminated by publisher");
        break;
      case 1:
        result.resultCode() = 102;
        break;
      case 2:
        result.resultCode() = 101;
        // The new topic strings accompany kind 2 only. Their number is not compared with that of
        // `d_topics`, so the caller must supply lists that fit together.
        for (const std::string& uts : entry.d_newTopicStrings) {
            message->newUTS().push_back(api::String(uts.c_str()));
        }
        break;
      default:
        break;
    }
    // The three lists are parallel: position i in each describes the same topic, so they must be
    // extended together. Topics 7 and 9 give handles 7, 9, stream ids 7, 9 and two equal results.
    for (const TopicPtr& topic : entry.d_topics) {
        message->subscriptionHandles().push_back(topic->id());
        message->subscriptionStreamId().push_back(topic->id());
        message->result().push_back(result);
    }
}

// ---- inspection ------------------------------------------------------------

std::vector<ConnectionContext> SubscriberManager::subscribersOf(std::int64_t topicId) const
{
    // The lock is held while the set is copied, so the caller gets a snapshot that later changes
    // do not affect. Unknown topics and topics without subscribers both give an empty vector.
    foundation::LockGuard guard(&d_mutex);
    auto found = d_topicSubscribers.find(topicId);
    return found == d_topicSubscribers.end()
               ? std::vector<ConnectionContext>()
               : std::vector<ConnectionContext>(found->second.begin(), found->second.end());
}

// Includes the ids of control topics, because the connection table holds both kinds. The ids come
// in ascending order, as in the set they are copied from.
std::vector<std::int64_t> SubscriberManager::topicsOf(const ConnectionContext& connection) const
{
    foundation::LockGuard guard(&d_mutex);
    auto found = d_connectionTopics.find(connection);
    return found == d_connectionTopics.end()
               ? std::vector<std::int64_t>()
               : std::vector<std::int64_t>(found->second.begin(), found->second.end());
}

// Reads the service's context rather than the topic table. A service without a context gives an
// empty vector, and asking does not create one.
std::vector<ConnectionContext> SubscriberManager::controlTopicSubscribers(
    const std::shared_ptr<ServiceImpl>& service) const
{
    foundation::LockGuard guard(&d_mutex);
    const ServiceContextPtr context = findServiceContext(service);
    return context ? std::vector<ConnectionContext>(context->d_controlTopicSubscribers.begin(),
                                                    context->d_controlTopicSubscribers.end())
                   : std::vector<ConnectionContext>();
}

// Gives 0 both for a service without a context and for one whose context has no available topics.
std::size_t SubscriberManager::numAvailableTopics(
    const std::shared_ptr<ServiceImpl>& service) const
{
    foundation::LockGuard guard(&d_mutex);
    const ServiceContextPtr context = findServiceContext(service);
    return context ? context->d_availableTopics.size() : 0;
}

// Checks the rules that link the tables, in both directions: no empty sets, each topic's
// subscriber lists that topic, and each connection's topic leads back to the connection. Takes
// `d_mutex`, so it must not be called from code that already holds it.
bool SubscriberManager::indexesAgree() const
{
    foundation::LockGuard guard(&d_mutex);
    // First direction. If topic 7 lists connection A, then A's set must contain 7.
    for (const auto& [id, connections] : d_topicSubscribers) {
        if (connections.empty()) {
            return false;
        }
        for (const ConnectionContext& connection : connections) {
            auto found = d_connectionTopics.find(connection);
            if (found == d_connectionTopics.end() || found->second.count(id) == 0) {
                return false;
            }
        }
    }
    for (const auto& [connection, ids] : d_connectionTopics) {
        if (ids.empty()) {
            return false;
        }
        for (const std::int64_t id : ids) {
            auto found = d_topicSubscribers.find(id);
            // Second direction. When the topic has an entry in the topic table, the connection
            // must be in it; there is then no need to look among the control topics.
            if (found != d_topicSubscribers.end()) {
                if (found->second.count(connection) == 0) {
                    return false;
                }
                continue;
            }
            // Otherwise a control-topic subscription: its service's
            // subscriber set holds the connection.
            bool isControl = false;
            // An id does not tell which service it belongs to, so the contexts are searched one by
            // one. A context may have no control topic yet, hence the null test before its id is
            // read.
            for (const auto& entry : d_serviceContexts) {
                const auto& context = entry.second.second;
                if (context->d_controlTopic_sp && context->d_controlTopic_sp->id() == id &&
                    context->d_controlTopicSubscribers.count(connection) != 0) {
                    isControl = true;
                }
            }
            if (!isControl) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace qvlink
