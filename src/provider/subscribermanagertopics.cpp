// The subscriber manager's topic availability: control-topic
// subscriptions, topics that became available or unavailable, and the
// topic-list records sent on a service's control topic.

#include <sstream>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berencoder.h"
#include "foundation/logging/logmessage.h"
#include "groups/api/ticks/eventbuilders.h"
#include "groups/api/ticks/subscriptiondatamsgformatter.h"
#include "groups/api/ticks/tickbytes.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/providerpayloads.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventpublisher.h"
#include "src/events/simpleevent.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/platform/platformproxy.h"
#include "src/provider/pendingrecaprequestsmap.h"
#include "src/provider/subscribermanager.h"
#include "src/provider/subscribermanagerutil.h"
#include "src/provider/topicimplregistry.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/topicstringutil.h"

namespace qvlink {

using namespace subscriber_manager_detail;

namespace {

// The name of a topic in the availability lists: the topic part of its
// latest subscription string, else of its resolved topic string.
std::string entryText(const TopicImpl& topic)
{
    // A topic that has neither string gets an empty name, and the callers still put that name in
    // their list.
    std::shared_ptr<const std::string> text = topic.subscriptionTopicString();
    if (!text) {
        text = topic.resolvedTopic();
    }
    return text ? TopicStringUtil::topic(text) : std::string();
}

// Builds text for the debug log only: two entries "a" and "b" give "[ a b ]", and an empty list
// gives "[ ]".
std::string listText(const std::vector<std::string>& entries)
{
    std::ostringstream stream;
    stream << "[";
    for (const std::string& entry : entries) {
        stream << " " << entry;
    }
    stream << " ]";
    return stream.str();
}

// Works for a RECORD whose list() takes TopicEventEntry items, which is what the three topic
// events have in common. The result is the encoder's own code, and the caller takes anything but 0
// as a failure. An empty list is encoded like any other.
template <class RECORD>
int encodeRecord(foundation::MemOutStreamBuf* body, const std::vector<std::string>& entries,
                 foundation::Allocator* allocator)
{
    RECORD record(allocator);
    for (const std::string& entry : entries) {
        api::protocol::TopicEventEntry item(allocator);
        item.topic() = api::String(entry.c_str(), allocator);
        record.list().push_back(std::move(item));
    }
    foundation::BerEncoder encoder(nullptr, allocator);
    return encoder.encode(body, record);
}

// Indexed by the kind given to sendTopicRecord, so the order must match the cases of its switch
// and kind must stay within 0 to 2.
const char* const k_RECORD_NAMES[] = {"AvailableTopicListEvent", "TopicAvailableEvent",
                                      "TopicUnavailableEvent"};

}  // namespace

// Encodes the entries once and sends the same bytes to each connection: kind 0 is the full list, 1
// an addition and 2 a removal. It returns -1 when the record or event cannot be built, and then
// nothing has been sent. Failed sends are logged but still give 0. It takes no lock itself:
// makeAvailable calls it after releasing d_mutex, the other two callers while holding it.
int SubscriberManager::sendTopicRecord(int kind, const std::vector<std::string>& entries,
                                       const TopicPtr& controlTopic,
                                       const std::vector<ConnectionContext>& connections)
{
    QV_LOG_SET_HOLDER(d_logger);
    foundation::MemOutStreamBuf body(d_allocator_p);
    body.reserveCapacity(64);
    int rc = 0;
    switch (kind) {
      case 0:
        rc = encodeRecord<api::protocol::AvailableTopicListEvent>(&body, entries, d_allocator_p);
        break;
      case 1:
        rc = encodeRecord<api::protocol::TopicAvailableEvent>(&body, entries, d_allocator_p);
        break;
      default:
        rc = encodeRecord<api::protocol::TopicUnavailableEvent>(&body, entries, d_allocator_p);
        break;
    }
    if (rc != 0) {
        QV_LOG_ERROR << "BER encoding error for " << k_RECORD_NAMES[kind] << " event";
        return -1;
    }
    // The event takes the 64-bit stream id as two words, high half first: 0x0000000500000007 is
    // passed as 5 and 7.
    const std::uint64_t streamId = controlTopic->streamId();
    // Kinds 0 and 1 share one event id, so the full list and a later addition differ by the record
    // inside the body.
    const api::SchemaEventBuilder event(
        static_cast<std::uint32_t>(streamId >> 32), static_cast<std::uint32_t>(streamId), 0u,
        kind == 2 ? k_UNAVAILABLE_EVENT_ID : k_AVAILABLE_EVENT_ID, 0xF0, false, 2, body.data(),
        static_cast<std::uint32_t>(body.length()), d_allocator_p);
    if (!event.isValid()) {
        QV_LOG_ERROR << "BER encoding error for " << k_RECORD_NAMES[kind] << " event";
        return -1;
    }
    // The number is drawn after the validity check, so a record that fails to encode uses none up.
    // It is drawn once per record rather than per connection, so all receivers of this record see
    // the same number.
    const std::uint32_t sequence = controlTopic->nextSequenceNumber(1);
    // The number is written into the finished event in place, which has to happen before
    // appendEvent below puts the event into the payload. Without that extension word the event
    // goes out unnumbered.
    if (unsigned char* word = event.extension().wordOf(api::EventExtension::e_FLAG_10)) {
        api::tick_bytes::put32(word, sequence);
    }
    foundation::Blob payload(d_blobBufferFactory_p, d_allocator_p);
    {
        // The inner scope destroys the formatter before dataLength() is read, so the size in the
        // prolog is taken after the formatter has finished with the payload.
        api::SubscriptionDataMsgFormatter formatter(&payload, false, 0, d_allocator_p);
        formatter.appendEvent(event.header(), false, true);
    }
    api::MessageProlog prolog(d_allocator_p);
    prolog.setMessageType(static_cast<std::uint16_t>(k_SUBSCRIPTION_DATA));
    prolog.setPayloadEncoding(0);
    prolog.setPayloadNumBytes(static_cast<std::uint32_t>(payload.dataLength()));
    for (const ConnectionContext& connection : connections) {
        // A missing platform proxy counts as a failed send, so it shows up in the log for each
        // connection instead of passing silently.
        const int sent =
            d_platformProxy_sp ? d_platformProxy_sp->sendMessageAsync(prolog, payload, connection)
                               : 1;
        if (sent != 0) {
            // The other subscribers still get the change.
            QV_LOG_WARN << "Failed to send " << k_RECORD_NAMES[kind] << " to " << connection;
        }
    }
    return 0;
}

// Answers the subscription, sends the topics available now, and then enters the connection among
// the control topic's subscribers. d_mutex is held throughout, and makeAvailable and
// topicsUnavailable change the available set under the same mutex. A topic that changes meanwhile
// is therefore either in the list sent here or announced later to the new subscriber, with no gap
// between the two.
void SubscriberManager::handleControlTopicSubscription(const std::shared_ptr<ServiceImpl>& service,
                                                       const std::string& key,
                                                       const TopicPtr& controlTopic,
                                                       const ConnectionContext& connection,
                                                       const ContextIds& contextIds,
                                                       bool moreToCome)
{
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_TRACE << "Handling ControlTopic subscription request on topic " << key
                 << " over connection " << connection;
    foundation::LockGuard guard(&d_mutex);
    SubscriberManager_ServiceContext& context = serviceContext(service);
    // makeAvailable and topicsUnavailableLocked read the control topic from the service context,
    // so it has to be stored before they can notify anyone.
    context.d_controlTopic_sp = controlTopic;
    d_connectionTopics[connection].insert(controlTopic->id());
    {
        api::protocol::SubscriptionResponse response(d_allocator_p);
        api::protocol::SubscriptionResult entry(d_allocator_p);
        // The topic id serves as both stream id and handle in the answer.
        entry.subscriptionStreamId() = controlTopic->id();
        entry.subscriptionHandle() = controlTopic->id();
        if (const auto uts = controlTopic->subscriptionTopicString()) {
            entry.uts() = api::String(uts->c_str(), d_allocator_p);
        }
        entry.resultCode().result().fromBaseValue(0);
        response.subscriptionResult().push_back(entry);
        sendAnswer(connection, response, k_SUBSCRIPTION_RESPONSE, "SUBSCRIPTION_RESPONSE",
                   contextIds, moreToCome);
    }
    std::vector<std::string> all;
    all.reserve(context.d_availableTopics.size());
    for (const TopicPtr& topic : context.d_availableTopics) {
        all.push_back(entryText(*topic));
    }
    const std::vector<ConnectionContext> to{connection};
    std::size_t next = 0;
    // The body runs at least once, so a service without topics still sends one empty full list.
    // With more than two batches' worth of topics, the first batch goes as kind 0 and each later
    // one as kind 1, adding to what the receiver already has. The std::min above lets the last
    // batch be shorter.
    do {
        const std::size_t end = std::min(all.size(), next + k_TOPIC_BATCH);
        const std::vector<std::string> batch(all.begin() + static_cast<std::ptrdiff_t>(next),
                                             all.begin() + static_cast<std::ptrdiff_t>(end));
        QV_LOG_DEBUG << connection << " <-- topics available " << listText(batch);
        if (sendTopicRecord(next == 0 ? 0 : 1, batch, controlTopic, to) != 0) {
            return;
        }
        next = end;
    } while (next < all.size());
    // Reached only after each batch was built. The connection joins last, so change notices start
    // after the full list.
    context.d_controlTopicSubscribers.insert(connection);
}

// Without a creation event, makeAvailable creates one only if the topic has to be activated.
void SubscriberManager::topicsAvailable(const TopicPtr& topic)
{
    makeAvailable(topic, nullptr);
}

// The caller's event list is extended with a message about the topic's state and published as one
// event, so creation and state arrive together.
void SubscriberManager::topicCreated(const TopicPtr& topic,
                                     const std::shared_ptr<SimpleEventList>& event)
{
    makeAvailable(topic, event);
}

// Works in two phases. Under d_mutex it publishes the status event, updates the available set and
// copies the connections concerned. After the lock is released it requests recaps and notifies the
// control topic's subscribers from those copies, so sending does not hold up other users of the
// mutex.
void SubscriberManager::makeAvailable(const TopicPtr& topic,
                                      const std::shared_ptr<SimpleEventList>& creation)
{
    QV_LOG_SET_HOLDER(d_logger);
    const std::shared_ptr<ServiceImpl>& service = topic->service();
    const bool requestResponse = service && service->contributorType() == 1;
    std::vector<ConnectionContext> recaps;
    TopicPtr controlTopic;
    std::vector<ConnectionContext> subscribers;
    {
        foundation::LockGuard guard(&d_mutex);
        auto found = d_topicSubscribers.find(topic->id());
        const bool hasSubscribers = found != d_topicSubscribers.end();
        std::shared_ptr<SimpleEventList> event = creation;
        // An inactive topic is activated if it has subscribers or belongs to a request/response
        // service. Otherwise a status message is added only when a creation event was passed in.
        // An inactive topic without subscribers, coming from topicsAvailable, thus produces no
        // event at all.
        if ((requestResponse || hasSubscribers) && !topic->isActive()) {
            if (!event) {
                event = SimpleEventList::create(k_TOPIC_STATUS, d_allocator_p);
            }
            appendAdmin(*event, makeTopicActivatedMessage(topic));
        }
        else if (event) {
            // A creation tells the state the topic is in.
            appendAdmin(*event, topicMessage(topic->isActive() ? k_ADMIN_TOPIC_ACTIVATED
                                                               : k_ADMIN_TOPIC_DEACTIVATED,
                                             topic));
        }
        if (event && !event->messages().empty() && d_eventPublisher_sp) {
            d_eventPublisher_sp->publish(event);
        }
        // Request/response topics stop here: they have had their status event, but they are not
        // listed as available and control-topic subscribers are not told of them.
        if (requestResponse) {
            return;
        }
        SubscriberManager_ServiceContext& context = serviceContext(service);
        context.d_availableTopics.insert(topic);
        // The subscribers are copied because `found` points into a map guarded by d_mutex and must
        // not be used once the lock is gone.
        if (hasSubscribers && service && service->publisherSupportsRecap()) {
            recaps.assign(found->second.begin(), found->second.end());
        }
        controlTopic = context.d_controlTopic_sp;
        subscribers.assign(context.d_controlTopicSubscribers.begin(),
                           context.d_controlTopicSubscribers.end());
    }
    for (const ConnectionContext& connection : recaps) {
        requestUserRecap(topic, connection, 1);
    }
    if (controlTopic && !subscribers.empty()) {
        const auto uts = controlTopic->subscriptionTopicString();
        QV_LOG_DEBUG << "Notifying topic availability to " << subscribers.size()
                     << " platforms subscribed to " << (uts ? *uts : std::string());
        const std::vector<std::string> entries{entryText(*topic)};
        for (const ConnectionContext& connection : subscribers) {
            QV_LOG_DEBUG << connection << " <-- topics available " << listText(entries);
        }
        // The record is built once with a single name and goes to all subscribers in one call.
        sendTopicRecord(1, entries, controlTopic, subscribers);
    }
    else {
        QV_LOG_TRACE << "No active subscribers for control topic of topic = "
                     << *topic->topicString();
    }
}

// Takes the lock for callers that do not hold it. Code already holding d_mutex calls
// topicsUnavailableLocked directly.
void SubscriberManager::topicsUnavailable(const Topics& topics)
{
    foundation::LockGuard guard(&d_mutex);
    topicsUnavailableLocked(topics);
}

// The caller must hold d_mutex. One pass over the topics updates the state and collects what to
// report. After it come one status event for all deactivated topics, one record per affected
// service, and the removal of pending recap requests.
void SubscriberManager::topicsUnavailableLocked(const Topics& topics)
{
    QV_LOG_SET_HOLDER(d_logger);
    std::unordered_set<std::int64_t> forget;
    std::vector<std::pair<ServiceContextPtr, Topics>> removed;
    std::shared_ptr<SimpleEventList> event;
    for (const TopicPtr& topic : topics) {
        if (!topic) {
            continue;
        }
        if (topic->isActive()) {
            if (!event) {
                event = SimpleEventList::create(k_TOPIC_STATUS, d_allocator_p);
            }
            appendAdmin(*event, makeTopicDeactivatedMessage(topic, std::string()));
        }
        const auto& service = topic->service();
        // Request/response topics were never put in the available set by makeAvailable, so the
        // deactivation message is all they need.
        if (service && service->contributorType() == 1) {
            continue;
        }
        // A topic that still has subscribers stays in the registry.
        if (d_topicSubscribers.find(topic->id()) == d_topicSubscribers.end() &&
            d_topicImplRegistry_sp) {
            d_topicImplRegistry_sp->removeTopic(topic->id());
        }
        forget.insert(topic->id());
        const ServiceContextPtr context = findServiceContext(service);
        // A topic that was not listed as available is not reported. This also covers duplicates:
        // for {A, A} the second erase returns 0, so A is named once.
        if (context && context->d_availableTopics.erase(topic) != 0) {
            // Groups topics by service context in order of first appearance: A and C of one
            // service and B of another, given as A, B, C, become [A, C] and [B]. Each service then
            // gets a single record.
            auto entry = std::find_if(removed.begin(), removed.end(),
                                      [&](const auto& item) { return item.first == context; });
            if (entry == removed.end()) {
                removed.emplace_back(context, Topics());
                entry = std::prev(removed.end());
            }
            entry->second.push_back(topic);
        }
    }
    if (event && !event->messages().empty() && d_eventPublisher_sp) {
        d_eventPublisher_sp->publish(event);
    }
    for (const auto& [context, gone] : removed) {
        const TopicPtr controlTopic = context->d_controlTopic_sp;
        const std::vector<ConnectionContext> subscribers(context->d_controlTopicSubscribers.begin(),
                                                         context->d_controlTopicSubscribers.end());
        if (controlTopic && !subscribers.empty()) {
            const auto uts = controlTopic->subscriptionTopicString();
            QV_LOG_DEBUG << "Notifying topic unavailability to " << subscribers.size()
                         << " platforms subscribed to " << (uts ? *uts : std::string());
            std::vector<std::string> entries;
            for (const TopicPtr& topic : gone) {
                entries.push_back(entryText(*topic));
            }
            for (const ConnectionContext& connection : subscribers) {
                QV_LOG_DEBUG << connection << " <-- topics unavailable " << listText(entries);
            }
            sendTopicRecord(2, entries, controlTopic, subscribers);
        }
        else {
            // A group is created right before its first topic is added, so front() has an element.
            const auto& service = gone.front()->service();
            QV_LOG_TRACE << "No active subscribers for control topic on service "
                         << (service ? std::string(service->name().view()) : std::string());
        }
    }
    // Ids are collected even for topics that were not listed as available, so their recap requests
    // are dropped too.
    if (!forget.empty()) {
        d_pendingRecapRequests_sp->removeTopics(forget);
    }
}

}  // namespace qvlink
