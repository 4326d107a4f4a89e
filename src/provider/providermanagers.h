#ifndef SRC_PROVIDER_PROVIDERMANAGERS_H
#define SRC_PROVIDER_PROVIDERMANAGERS_H

// What a provider session hands the managers it makes, the records it
// passes them, and `ProviderManagerMakers`: how a provider session is given
// other managers than its own (tests record the calls).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "groups/api/messages/protocol.h"
#include "src/common/connectioncontext.h"
#include "src/common/requestguid.h"
#include "src/elements/messageimpl.h"

namespace qvlink {

class AdminServiceHolder;
class DeferredRequestManager;
class DeferredRequestManagerImpl;
class EventPublisher;
class FieldImpl;
class OutResponseEventImpl;
class PendingRecapRequestsMap;
class PlatformProxy;
class RequestProvider;
class SubscriberManager;
class TickBufferCache;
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
    // What the subscriber manager works with (the deferred request manager
    // is the one the session made just before it).
    std::shared_ptr<PlatformProxy> d_platformProxy;
    std::shared_ptr<AdminServiceHolder> d_adminServiceHolder;
    std::shared_ptr<EventPublisher> d_eventPublisher;
    std::shared_ptr<DeferredRequestManager> d_deferredRequestManager;
    std::shared_ptr<PendingRecapRequestsMap> d_pendingRecapRequests;
    TickBufferCache* d_tickBufferCache_p = nullptr;
    foundation::BlobBufferFactory* d_blobBufferFactory_p = nullptr;
    // What the topic manager works with besides (the subscriber manager is
    // the one the session made just before it; the request provider sends
    // resolution requests and may be empty).
    std::shared_ptr<SubscriberManager> d_subscriberManager;
    std::shared_ptr<RequestProvider> d_requestProvider;
};

}  // namespace qvlink

#include "src/provider/topicmanager.h"

namespace qvlink {

class ResponseManager;

// Makers of the managers a provider session builds; an empty maker means
// the session's own.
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
