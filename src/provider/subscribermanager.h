#ifndef SRC_PROVIDER_SUBSCRIBERMANAGER_H
#define SRC_PROVIDER_SUBSCRIBERMANAGER_H

// `SubscriberManager`: the provider session's record of who subscribes to
// what, and the work done on it.
//
// Indexes (all under `d_mutex`): the connections subscribing each topic id
// (`d_topicSubscribers`; an entry only while it has a subscriber), the
// topic ids each connection subscribes, control topics included
// (`d_connectionTopics`), and per service its available topics, its
// control topic and the control topic's subscribers (`d_serviceContexts`).
//
// - The platform's subscription (1208), resubscription (1216) and
//   unsubscription (1210) requests are answered with 1209, 1217 and 1211
//   on the connection they came over, echoing the request's context-id
//   words; every answer but the one for the last entry carries the prolog
//   flag "partial". A subscription runs through the deferred request
//   manager, so it waits while its service's registration is outstanding
//   on that connection. The application learns of subscribed, activated,
//   deactivated and unsubscribed topics through TOPIC_STATUS events; every
//   admin message about a topic carries the topic's id, so that the
//   application can create a topic from the message that first names it.
// - A lost connection unsubscribes everything it held (no answers).
// - `publish` numbers each tick per topic and sends every receiving
//   connection one 1213 frame holding all its ticks of the event; recap
//   answers go only to the connection that asked, after checks that
//   refuse the whole event (result 1, last error 0x20002).
// - Control topics: a subscriber gets the service's available topics in
//   messages of at most 1000 entries, then every availability change.
// - `deregisterService` and `terminateSubscriptionsOnTopics` end
//   subscriptions wholesale; a recap correlation id released before its
//   answer completed is cleaned up by `clearRecapState`.
//
// Lock order: `d_mutex`, then the tick buffer cache's lock, then a topic's
// mutex or the pending recap map's. Callbacks of the deferred request
// manager run without `d_mutex`. A broadcast to control-topic subscribers
// goes on past a connection whose send is refused (WARN "Failed to send
// <record> to <connection>"), so the live connections after it still learn
// of the change.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "foundation/time/timeinterval.h"
#include "groups/api/messages/protocol.h"
#include "src/common/connectioncontext.h"
#include "src/provider/providermanagers.h"
#include "src/provider/recaprequestcontext.h"

namespace qvlink::api {
class SubscriptionDataMsgFormatter;
}  // namespace qvlink::api

namespace qvlink {

class AdminServiceHolder;
class DeferredRequestManager;
class EventPublisher;
class MessageImpl;
class PendingRecapRequestsMap;
class PlatformProxy;
class ServiceImpl;
class SimpleEventList;
class TickBufferCache;
class TopicImpl;
class TopicImplRegistry;
class PublishMessageInfo;
class WritableSubscriptionEvent;

// One service's control-topic state.
struct SubscriberManager_ServiceContext {
    using TopicPtr = std::shared_ptr<TopicImpl>;
    std::set<TopicPtr, std::owner_less<TopicPtr>> d_availableTopics;
    std::set<ConnectionContext> d_controlTopicSubscribers;
    TopicPtr d_controlTopic_sp;
};

// Subscriptions the publisher ends on one connection: kind 0 lost with a
// text, 1 and 2 the other kinds (2 carries a new topic string per topic).
struct SubscriberManager_Termination {
    int d_kind = 0;
    std::vector<std::shared_ptr<TopicImpl>> d_topics;
    std::vector<std::string> d_newTopicStrings;
};

class SubscriberManager : public std::enable_shared_from_this<SubscriberManager> {
  public:
    using TopicPtr = std::shared_ptr<TopicImpl>;
    using Topics = std::vector<TopicPtr>;
    using Clock = std::function<foundation::TimeInterval()>;
    using Termination = SubscriberManager_Termination;

    static constexpr const char* k_LOG_CATEGORY = "qvlink.subscribermanager";
    static constexpr std::size_t k_TOPIC_BATCH = 1000;

    struct Parts {
        std::shared_ptr<PlatformProxy> d_platformProxy;
        std::shared_ptr<AdminServiceHolder> d_adminServiceHolder;
        std::shared_ptr<EventPublisher> d_eventPublisher;
        std::shared_ptr<TopicImplRegistry> d_topicRegistry;
        std::shared_ptr<DeferredRequestManager> d_deferredRequestManager;
        TickBufferCache* d_tickBufferCache_p = nullptr;
        foundation::BlobBufferFactory* d_blobBufferFactory_p = nullptr;
        int d_instanceNumber = 0;
        bool d_topicOptionsEnabled = false;
        Clock d_clock;
        std::shared_ptr<PendingRecapRequestsMap> d_pendingRecapRequests;
        foundation::Allocator* d_allocator_p = nullptr;
    };

    explicit SubscriberManager(const Parts& parts);
    explicit SubscriberManager(const ProviderCollaborators& collaborators);
    virtual ~SubscriberManager();

    SubscriberManager(const SubscriberManager&) = delete;
    SubscriberManager& operator=(const SubscriberManager&) = delete;

    // ---- from the platform ------------------------------------------------
    virtual void handleSubscriptionRequest(const ConnectionContext& connection,
                                           const api::protocol::SubscriptionRequest& request,
                                           const ContextIds& contextIds,
                                           const RequestCredentials& credentials);
    virtual void handleResubscriptionRequest(const ConnectionContext& connection,
                                             const api::protocol::ResubscriptionRequest& request,
                                             const ContextIds& contextIds,
                                             const RequestCredentials& credentials);
    virtual void handleUnsubscriptionRequest(const ConnectionContext& connection,
                                             const api::protocol::DesubscriptionRequest& request,
                                             const ContextIds& contextIds,
                                             const RequestCredentials& credentials);
    virtual void handleConnectionDown(const ConnectionContext& connection);

    // ---- publishing and termination ---------------------------------------
    // 0 when processed, 1 when its recap messages were refused.
    virtual int publish(const std::shared_ptr<WritableSubscriptionEvent>& event);
    virtual void deregisterService(const std::shared_ptr<ServiceImpl>& service);
    virtual void terminateSubscriptionsOnTopics(const Termination& request,
                                                const char* reason);

    // ---- availability -----------------------------------------------------
    virtual void topicsAvailable(const TopicPtr& topic);
    virtual void topicsUnavailable(const Topics& topics);
    // The application created `topic` from an admin message, for the first
    // time: the topic becomes available as `topicsAvailable` makes it, and
    // `event` (the caller's TopicCreated) is published with the topic's
    // state after it: TopicActivated when the topic is active (a topic with
    // subscribers is activated here), else TopicDeactivated.
    void topicCreated(const TopicPtr& topic, const std::shared_ptr<SimpleEventList>& event);

    // ---- recaps -----------------------------------------------------------
    void requestUserRecap(const TopicPtr& topic, const ConnectionContext& connection,
                          int isForced);
    void clearRecapState(const void* key);

    // Fills `message` for `entry` with `text` (may be null).
    static void fillSubscriptionLost(api::protocol::SubscriptionLost* message,
                                     const Termination& entry, const char* text);

    // ---- inspection for tests ---------------------------------------------
    std::vector<ConnectionContext> subscribersOf(std::int64_t topicId) const;
    std::vector<std::int64_t> topicsOf(const ConnectionContext& connection) const;
    std::vector<ConnectionContext> controlTopicSubscribers(
        const std::shared_ptr<ServiceImpl>& service) const;
    std::size_t numAvailableTopics(const std::shared_ptr<ServiceImpl>& service) const;
    // True when the topic and connection indexes mirror each other.
    bool indexesAgree() const;

  protected:
    foundation::ComponentCategoryHolder d_logger;

  private:
    using Formatter = std::shared_ptr<api::SubscriptionDataMsgFormatter>;
    using ConnectionMessages = std::map<ConnectionContext, Formatter>;
    using RecapContexts = std::vector<std::shared_ptr<RecapRequestContext>>;
    using ServiceContextPtr = std::shared_ptr<SubscriberManager_ServiceContext>;

    // Helpers.
    SubscriberManager_ServiceContext& serviceContext(const std::shared_ptr<ServiceImpl>& service);
    ServiceContextPtr findServiceContext(const std::shared_ptr<ServiceImpl>& service) const;
    std::shared_ptr<MessageImpl> adminMessage(int number) const;
    // Admin message `number` about `topic`: "topic" holds the topic's
    // string and the message's topic id is the topic's id.
    std::shared_ptr<MessageImpl> topicMessage(int number, const TopicPtr& topic);
    std::shared_ptr<MessageImpl> makeTopicActivatedMessage(const TopicPtr& topic);
    std::shared_ptr<MessageImpl> makeTopicDeactivatedMessage(const TopicPtr& topic,
                                                             const std::string& reason);
    std::shared_ptr<MessageImpl> makeTopicResubscribedMessage(
        const TopicPtr& topic, const std::string& topicWithOptions, const std::string& reason,
        const RequestCredentials& credentials);
    void appendAdmin(SimpleEventList& event, const std::shared_ptr<MessageImpl>& message);
    void failSubscription(const std::string& topicString, const char* text, int result,
                          const ConnectionContext& connection, const ContextIds& contextIds,
                          bool moreToCome);

    // Subscriptions.
    void subscribeTopic(const std::shared_ptr<const std::string>& key,
                        const std::shared_ptr<const std::string>& full, std::uint32_t sequence,
                        const ConnectionContext& connection, const ContextIds& contextIds,
                        const RequestCredentials& credentials, bool moreToCome);
    void handleTopicSubscription(std::uint32_t sequence, const TopicPtr& topic,
                                 const ConnectionContext& connection, const ContextIds& contextIds,
                                 const RequestCredentials& credentials, bool moreToCome);
    int unsubscribeTopic(SimpleEventList& event, const ConnectionContext& connection,
                         std::int64_t topicId, const RequestCredentials& credentials,
                         const std::string& reason);
    template <class ANSWER>
    void sendAnswer(const ConnectionContext& connection, const ANSWER& answer, int messageType,
                    const char* typeName, const ContextIds& contextIds, bool moreToCome);

    // Control topics.
    void handleControlTopicSubscription(const std::shared_ptr<ServiceImpl>& service,
                                        const std::string& key, const TopicPtr& controlTopic,
                                        const ConnectionContext& connection,
                                        const ContextIds& contextIds, bool moreToCome);
    // `topicsAvailable`; given a `creation` event, the topic's state goes
    // into it (TopicActivated, or TopicDeactivated for an inactive topic)
    // and it is published in place of the activation's own event.
    void makeAvailable(const TopicPtr& topic, const std::shared_ptr<SimpleEventList>& creation);
    void topicsUnavailableLocked(const Topics& topics);
    // Sends one record of `kind` (0 AvailableTopicListEvent, 1
    // TopicAvailableEvent, 2 TopicUnavailableEvent) to every connection of
    // `connections`: 0, or -1 when it cannot be encoded.
    int sendTopicRecord(int kind, const std::vector<std::string>& entries,
                        const TopicPtr& controlTopic,
                        const std::vector<ConnectionContext>& connections);

    // Publishing and recaps (23.113, 23.114).
    RecapContexts::size_type publishMessage(ConnectionMessages& messages,
                                            const RecapContexts& contexts,
                                            RecapContexts::size_type position,
                                            const std::shared_ptr<PublishMessageInfo>& message,
                                            const foundation::TimeInterval& now);
    Formatter& connectionMessage(ConnectionMessages& messages, const ConnectionContext& connection);
    void sendSubscriptionLost(const std::map<ConnectionContext, Termination>& terminations,
                              const char* reason);
    int checkRecapContexts(const WritableSubscriptionEvent& event, RecapContexts* contexts);
    int checkRecapFragments(const WritableSubscriptionEvent& event);
    int checkRecapFragment(const PublishMessageInfo& message,
                           std::shared_ptr<RecapRequestContext>* context);
    bool replayTicks(const TopicPtr& topic, std::uint32_t fromSequence,
                     const ConnectionContext& connection);

    std::shared_ptr<PlatformProxy> d_platformProxy_sp;
    std::shared_ptr<AdminServiceHolder> d_adminServiceHolder_sp;
    std::shared_ptr<EventPublisher> d_eventPublisher_sp;
    std::shared_ptr<TopicImplRegistry> d_topicImplRegistry_sp;
    std::shared_ptr<DeferredRequestManager> d_deferredRequestManager_sp;
    std::map<const ServiceImpl*, std::pair<std::shared_ptr<ServiceImpl>, ServiceContextPtr>>
        d_serviceContexts;
    std::unordered_map<std::int64_t, std::set<ConnectionContext>> d_topicSubscribers;
    std::map<ConnectionContext, std::set<std::int64_t>> d_connectionTopics;
    mutable foundation::Mutex d_mutex;
    std::shared_ptr<PendingRecapRequestsMap> d_pendingRecapRequests_sp;
    TickBufferCache* d_tickBufferCache_p;
    foundation::BlobBufferFactory* d_blobBufferFactory_p;
    std::unique_ptr<foundation::BlobBufferFactory> d_ownFactory;
    Clock d_clock;
    bool d_topicOptionsEnabled;
    foundation::Allocator* d_allocator_p;
};

}  // namespace qvlink

#endif
