#ifndef SRC_PROVIDER_PROVIDERMANAGERS_H
#define SRC_PROVIDER_PROVIDERMANAGERS_H

// The four managers of a provider session whose work is not built yet, as
// the provider session calls them: the subscriber manager, the topic
// manager, the deferred request manager and the response manager. Each is
// a stand-in with the operations the provider session uses:
//
// - an operation with a result refuses: it stores
//   QVLINK_ERROR_UNSUPPORTED_OPERATION with "<operation> not supported"
//   in the calling thread's last-error record and returns that code;
// - a request handed in from the platform is logged at WARN with that
//   same text under the manager's category, and dropped;
// - every other call does nothing;
// - the topic manager's `findTopic` reads the session's topic registry.
//
// The operations are virtual so that tests can record them and the real
// managers can take the stand-ins' place; `ProviderManagerMakers` is how
// a provider session is given other managers than these.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "groups/api/messages/protocol.h"
#include "src/common/connectioncontext.h"
#include "src/common/requestguid.h"
#include "src/elements/messageimpl.h"

namespace qvlink {

class FieldImpl;
class OutResponseEventImpl;
class ServiceImpl;
class ServiceImplOperation;
class ServiceManagerImpl;
class TopicImpl;
class TopicImplRegistry;
class TopicListImpl;
class UserHandleImpl;
class WritableSubscriptionEvent;

// The requester's credentials taken from a request's prolog: the
// identification (present when it could be read) and the scoped user id of
// the auth-user-info option (present when valid).
using RequestCredentials = MessageUserCredentials;

// The context-id bytes of a request's prolog, in network order.
using ContextIds = std::vector<unsigned char>;

// The requester's identity fields of a resolve request; each absent until
// found.
struct ResolveIdentity {
    std::optional<std::int32_t> d_uuid;
    std::optional<std::int32_t> d_applicationId;
    std::optional<std::int32_t> d_seatType;
    std::optional<std::string> d_userName;
    std::optional<std::string> d_appName;
    std::optional<std::string> d_serviceName;
    std::optional<std::string> d_deviceName;
};

// What a provider session hands every manager it makes.
struct ProviderCollaborators {
    std::shared_ptr<ServiceManagerImpl> d_serviceManager;
    std::shared_ptr<TopicImplRegistry> d_topicRegistry;
    int d_instanceNumber = 0;
    foundation::Allocator* d_allocator_p = nullptr;
};

// Holds the requests of services whose registration is still outstanding
// on a connection.
class DeferredRequestManagerImpl {
  public:
    explicit DeferredRequestManagerImpl(const ProviderCollaborators& collaborators);
    virtual ~DeferredRequestManagerImpl();

    virtual void handleConnectionDown(const ConnectionContext& connection);

    // One connection's registration response was handled: `status` 0 for
    // success.
    virtual void handleServiceRegistration(int status, const std::shared_ptr<ServiceImpl>& service,
                                           const ConnectionContext& connection,
                                           const std::optional<RequestGuid>& requestId);

  protected:
    foundation::ComponentCategoryHolder d_logger;
};

// The subscribers of the session's topics.
class SubscriberManager {
  public:
    explicit SubscriberManager(const ProviderCollaborators& collaborators);
    virtual ~SubscriberManager();

    virtual void handleConnectionDown(const ConnectionContext& connection);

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

    // Publishes subscription data: 0, or non-zero when refused.
    virtual int publish(const std::shared_ptr<WritableSubscriptionEvent>& event);

    // Drops what is held for a service that went away.
    virtual void removeService(const std::shared_ptr<ServiceImpl>& service);

  protected:
    foundation::ComponentCategoryHolder d_logger;
};

// Topic creation and resolution.
class TopicManager {
  public:
    // Called with an entry's index once that entry of a list has completed.
    using Completion = std::function<void(std::uint64_t entry)>;

    explicit TopicManager(const ProviderCollaborators& collaborators);
    virtual ~TopicManager();

    // 0 when accepted.
    virtual int createTopics(const std::shared_ptr<TopicListImpl>& list, bool autoRegister,
                             bool createObjects, bool create,
                             const std::shared_ptr<UserHandleImpl>& identity,
                             const Completion& completion);

    virtual int deleteTopics(const std::vector<std::shared_ptr<TopicImpl>>& topics);

    virtual int terminateSubscriptionsOnTopics(
        const std::vector<std::shared_ptr<TopicImpl>>& topics, const std::string& message);

    // Cancels the creations and resolutions pending for a service that
    // went away, with `reason`.
    virtual void cancelService(const std::shared_ptr<ServiceImpl>& service,
                               const std::string& reason);

    // The topic of `id` in the session's registry; empty when none.
    std::shared_ptr<TopicImpl> findTopic(std::int64_t id) const;

  protected:
    std::shared_ptr<TopicImplRegistry> d_topicRegistry;
    foundation::ComponentCategoryHolder d_logger;
};

// The requests the platform forwarded to the publisher, and their answers.
class ResponseManager {
  public:
    explicit ResponseManager(const ProviderCollaborators& collaborators);
    virtual ~ResponseManager();

    virtual void handleConnectionDown(const ConnectionContext& connection);

    virtual void handlePermissionRequest(const api::protocol::ResolveRequest& request,
                                         const ResolveIdentity& identity,
                                         const RequestCredentials& credentials,
                                         std::uint32_t serviceCode, const ContextIds& contextIds,
                                         const std::optional<RequestGuid>& requestId,
                                         const ConnectionContext& connection);

    virtual void handleServiceRequest(const std::shared_ptr<FieldImpl>& request,
                                      const std::shared_ptr<ServiceImpl>& service,
                                      const ServiceImplOperation& operation,
                                      const ContextIds& contextIds,
                                      const std::optional<RequestGuid>& requestId,
                                      const std::optional<std::vector<unsigned char>>& requestInfo,
                                      const RequestCredentials& credentials,
                                      const ConnectionContext& connection);

    virtual void handleRequestCancelled(const ContextIds& contextIds,
                                        const ConnectionContext& connection);

    // Sends the application's response: 0 or a code.
    virtual int sendResponse(const std::shared_ptr<OutResponseEventImpl>& event, bool isPartial);

    virtual void removeService(const std::shared_ptr<ServiceImpl>& service);

  protected:
    foundation::ComponentCategoryHolder d_logger;
};

// Makers of the managers a provider session builds; an empty maker means
// the stand-in above.
struct ProviderManagerMakers {
    std::function<std::shared_ptr<DeferredRequestManagerImpl>(const ProviderCollaborators&)>
        d_deferredRequestManager;
    std::function<std::shared_ptr<SubscriberManager>(const ProviderCollaborators&)>
        d_subscriberManager;
    std::function<std::shared_ptr<TopicManager>(const ProviderCollaborators&)> d_topicManager;
    std::function<std::shared_ptr<ResponseManager>(const ProviderCollaborators&)>
        d_responseManager;
};

}  // namespace qvlink

#endif
