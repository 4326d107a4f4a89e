#ifndef SRC_PROVIDER_TOPICMANAGER_H
#define SRC_PROVIDER_TOPICMANAGER_H

// `TopicManager`: the provider session's topic creation and resolution.
//
// A call (createTopics, createTopicsAsync, resolve, resolveAsync) hands in
// a topic list. Each entry becomes a `TopicInfo` and is classified: settled
// at once (resolved to its own string, or failed on a reserved topic or an
// unfit service), or put in a group that waits for an automatic service
// registration or a resolution request. When the last topic of a call is
// settled, the entries are filled, the callback runs once per entry, the
// RESOLUTION_STATUS and TOPIC_STATUS events are published and the resolved
// topics become `TopicImpl` objects, each announced with TopicCreated and
// to the subscriber manager.
//
// Every topic and every call is settled exactly once: a topic leaves the
// pending status once, and a call's counter reaches its size once.
//
// Concurrency: one recursive mutex serialises creation, registration
// completions, answers, deletion, termination and cancellation; events
// are published and callbacks run with it held (so a callback may call
// back into the manager on the same thread). The subscriber manager is
// called with it held (this manager first, then the subscriber manager).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "src/common/correlationid.h"
#include "src/common/detailedresult.h"
#include "src/common/requestguid.h"
#include "src/platform/platformconnection.h"


namespace qvlink {

namespace api {
class MessageProlog;
}

class AdminServiceHolder;
class EventPublisher;
class MessageImpl;
class RequestProvider;
class ServiceImpl;
class ServiceManagerImpl;
class SimpleEventList;
class SubscriberManager;
class TopicImpl;
class TopicImplRegistry;
class TopicListImpl;
class UserHandleImpl;
struct ProviderCollaborators;

class TopicManager : public std::enable_shared_from_this<TopicManager> {
  public:
    // Called with an entry's index once that entry of a list has completed.
    using Completion = std::function<void(std::uint64_t entry)>;
    using TopicPtr = std::shared_ptr<TopicImpl>;
    using Topics = std::vector<TopicPtr>;

    // Status values of a topic (and the codes of the reasons built here).
    enum Status { e_PENDING = 0, e_RESOLVED = 1, e_BAD_SERVICE = 2, e_REGISTRATION_FAILED = 3,
                  e_BAD_TOPIC = 4 };

    struct TopicInfo {
        std::shared_ptr<const std::string> d_topicString;
        CorrelationId d_correlationId;
        std::int64_t d_topicId = -1;
        std::shared_ptr<MessageImpl> d_message;
        int d_status = e_PENDING;
        std::shared_ptr<const std::string> d_resolvedTopic;
        std::shared_ptr<ServiceImpl> d_service;
        bool d_isGroupFailed = false;
    };
    using TopicGroup = std::shared_ptr<std::vector<std::shared_ptr<TopicInfo>>>;
    // A topic string of a resolve-request group to its indexes in the group.
    using IndexMap = std::unordered_map<std::string, std::vector<int>>;

    struct ResolutionInfo {
        std::shared_ptr<TopicListImpl> d_topicList;
        std::shared_ptr<UserHandleImpl> d_identity;
        bool d_createTopicObjects = false;
        bool d_isCreateTopics = false;
        Completion d_callback;
        TopicGroup d_topics;
        std::shared_ptr<std::atomic<int>> d_completedCount;
    };

    explicit TopicManager(const ProviderCollaborators& collaborators);
    virtual ~TopicManager();

    TopicManager(const TopicManager&) = delete;
    TopicManager& operator=(const TopicManager&) = delete;

    // 0 when accepted; 0x20002 (with the thread's last error) when a topic
    // string cannot be parsed, and then nothing else happened.
    virtual int createTopics(const std::shared_ptr<TopicListImpl>& list, bool autoRegister,
                             bool createObjects, bool create,
                             const std::shared_ptr<UserHandleImpl>& identity,
                             const Completion& completion);

    // Deletes the topics whose creation count this brings to 0: announced
    // unavailable and TopicDeleted. Always 0.
    virtual int deleteTopics(const Topics& topics);

    // Ends the subscriptions on the topics whose creation count this brings
    // to 0, with `message`, and announces them deleted. Always 0.
    virtual int terminateSubscriptionsOnTopics(const Topics& topics, const std::string& message);

    // Fails the resolutions pending for `service` (gone away) and deletes
    // its topics from the registry; created ones get TopicDeleted.
    virtual void cancelService(const std::shared_ptr<ServiceImpl>& service,
                               const std::string& reason);

    // The topic of `id` in the session's registry; empty when none.
    std::shared_ptr<TopicImpl> findTopic(std::int64_t id) const;

    // True when the registry holds a topic of `id` created at least once.
    bool isTopicCreated(std::int64_t id) const;

    // Number of groups waiting for an answer or a registration.
    std::size_t numPendingGroups() const;

    // ---- settling (called with the mutex held; public for the answers'
    // completions and for tests) ---------------------------------------------
    void finishGroup(const DetailedResult& reason, const TopicGroup& group, int status,
                     const std::optional<RequestGuid>& guid);
    void checkResolvedTopic(const std::shared_ptr<TopicInfo>& topic, const DetailedResult& reason,
                            const std::shared_ptr<const std::string>& resolved, int status,
                            const ResolutionInfo& info, const std::optional<RequestGuid>& guid);

    // The completion of a ResolveRequest: every partial and final answer,
    // and the request's failure.
    void onResolveResponse(RequestResult::Type type, const api::MessageProlog& prolog,
                           const foundation::Blob& payload, const TopicGroup& group,
                           const IndexMap& indexes, const ResolutionInfo& info,
                           const std::optional<RequestGuid>& guid);

    // The completion of a group's ObjectIdResolveRequests: every partial
    // and final answer, and the request's failure.
    void onObjectIdResolveResponse(RequestResult::Type type, const api::MessageProlog& prolog,
                                   const foundation::Blob& payload, const TopicGroup& group,
                                   const ResolutionInfo& info,
                                   const std::optional<RequestGuid>& guid);

  protected:
    void onServiceRegistered(const DetailedResult& result,
                             const std::shared_ptr<ServiceImpl>& service, const TopicGroup& group,
                             const ResolutionInfo& info);
    // 0 when the group was handed on or finished; non-zero when it could
    // not be sent (the request paths go through the request provider).
    virtual int sendResolveRequest(int serviceId, const TopicGroup& group,
                                   const ResolutionInfo& info);
    virtual int sendObjectIdResolveRequests(const std::shared_ptr<ServiceImpl>& resolutionService,
                                            const TopicGroup& group, const ResolutionInfo& info);

    std::shared_ptr<ServiceImpl> lookUpService(const std::string& name) const;
    void recordResolutionOutcome(TopicInfo& topic, const DetailedResult& reason,
                                 const std::shared_ptr<const std::string>& resolved,
                                 const std::optional<RequestGuid>& guid);
    void failGroup(const DetailedResult& reason, int status, const TopicGroup& group,
                   const ResolutionInfo& info, const std::optional<RequestGuid>& guid);
    void completeTopic(const ResolutionInfo& info, const std::optional<RequestGuid>& guid);
    void failUnsent(const TopicGroup& group, const ResolutionInfo& info);
    void createTopicObjects(const std::vector<std::shared_ptr<TopicInfo>>& topics,
                            const std::vector<std::shared_ptr<const std::string>>& resolved,
                            const ResolutionInfo& info, const std::optional<RequestGuid>& guid);
    void publishTopicsDeleted(const Topics& topics, const char* reason);

    // The TopicDeleted message of `topic` with `reason`, or null when the
    // admin schema makes none.
    std::shared_ptr<MessageImpl> topicDeletedMessage(const TopicImpl& topic, const char* reason);
    void collectTopics(Topics* output, const Topics& topics);
    std::shared_ptr<MessageImpl> reasonMessage(int number, const DetailedResult& reason,
                                               const char* source, const char* category,
                                               const CorrelationId& correlationId,
                                               const std::optional<RequestGuid>& guid) const;
    std::shared_ptr<MessageImpl> adminMessage(int number, const CorrelationId& correlationId,
                                              const std::optional<RequestGuid>& guid) const;
    void publish(const std::shared_ptr<SimpleEventList>& event);

    foundation::Allocator* d_allocator_p;
    std::shared_ptr<ServiceManagerImpl> d_serviceManager_sp;
    std::shared_ptr<RequestProvider> d_requestProvider_sp;
    std::shared_ptr<EventPublisher> d_eventPublisher_sp;
    std::shared_ptr<AdminServiceHolder> d_adminServiceHolder_sp;
    foundation::BlobBufferFactory* d_blobBufferFactory_p;
    std::shared_ptr<SubscriberManager> d_subscriberManager_sp;
    std::shared_ptr<TopicImplRegistry> d_topicRegistry;
    std::unordered_map<const void*, std::pair<TopicGroup, ResolutionInfo>> d_pendingResolutions;
    mutable foundation::Mutex d_lock;
    foundation::ComponentCategoryHolder d_logger;
};

}  // namespace qvlink

#endif
