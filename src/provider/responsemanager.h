#ifndef SRC_PROVIDER_RESPONSEMANAGER_H
#define SRC_PROVIDER_RESPONSEMANAGER_H

// `ResponseManager`: the provider session's bookkeeper for the requests the
// platform forwards to the application and that the application answers:
// resolve (permission) requests and service requests.
//
// Each accepted request becomes a pending context with a fresh AUTOGEN
// correlation id and reaches the application as a REQUEST event. A context
// is filed twice: by its correlation id, and by (connection, first
// context-id word) so that the platform's cancel can find it. A second
// request with an equal (connection, word) key is filed by correlation id
// only, as is a request whose prolog carried no context id (logged as
// "contextId=none"). A context ends with the platform's cancel (RequestFailure
// "Request is cancelled"), the loss of its connection ("Request is cancelled
// due to lost connection", published after the lock is released), the
// deregistration of its service ("Request is cancelled"), or the successful
// send of the application's final response.
//
// Responses: a "PermissionResponse" answers a permission request topic by
// topic and goes out as a ResolveResponse (1207); any other response is the
// operation's response element in BER (1215). Both echo the request's
// context-id words and carry its request id (option 26; 16 zero bytes when
// it has none); a 1215 also carries the request info (option 8) the request
// brought. A failed response leaves the context as it was: the topics a
// permission response had taken are put back.
//
// Lookups of the bookkeeping never remove another request's entry: a final
// response removes the (connection, word) entry only when it holds that very
// context, and a lost connection or a deregistered service also ends the
// contexts filed by correlation id only.
//
// Concurrency: one mutex guards both tables; it is held while incoming
// requests, cancels and deregistrations publish their events and while a
// response is encoded and sent synchronously (so a peer that stops reading
// delays the other entry points, which wait). A permission request whose
// service's registration is still partial on its connection is run later by
// the deferred request manager, holding only a weak reference to this
// manager.

#include <cstdint>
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
#include "src/common/connectioncontext.h"
#include "src/common/correlationid.h"
#include "src/common/requestguid.h"
#include "src/provider/pendingrequestkey.h"
#include "src/provider/providermanagers.h"

namespace qvlink {

// A pending incoming request.
class ResponseManager_RequestContext {
  public:
    ResponseManager_RequestContext(const CorrelationId& correlationId,
                                   const ContextIds& contextIds,
                                   const std::optional<RequestGuid>& requestGuid,
                                   const ConnectionContext& connection,
                                   std::shared_ptr<ServiceImpl> service);
    virtual ~ResponseManager_RequestContext();

    const CorrelationId& correlationId() const { return d_correlationId; }
    const std::shared_ptr<ServiceImpl>& service() const { return d_service; }
    virtual bool isServiceRequest() const = 0;
    // The request's context-id words, big-endian as they stood in its prolog.
    const std::vector<std::uint32_t>& contextIds() const { return d_contextIds; }
    const std::optional<RequestGuid>& requestGuid() const { return d_requestGuid; }
    const ConnectionContext& connectionContext() const { return d_connection; }

    // The (connection, first word) key; empty when the request had no
    // context id.
    const std::optional<PendingRequestKey>& key() const { return d_key; }

  private:
    CorrelationId d_correlationId;
    std::vector<std::uint32_t> d_contextIds;
    std::optional<RequestGuid> d_requestGuid;
    ConnectionContext d_connection;
    std::shared_ptr<ServiceImpl> d_service;
    std::optional<PendingRequestKey> d_key;
};

class ResponseManager : public std::enable_shared_from_this<ResponseManager> {
  public:
    static constexpr const char* k_LOG_CATEGORY = "qvlink.responsemanager";

    explicit ResponseManager(const ProviderCollaborators& collaborators);
    virtual ~ResponseManager();

    ResponseManager(const ResponseManager&) = delete;
    ResponseManager& operator=(const ResponseManager&) = delete;

    // A decoded resolve (permission) request with at least one topic: run
    // now, or once the registration of its service is complete on
    // `connection`.
    virtual void handlePermissionRequest(const api::protocol::ResolveRequest& request,
                                         const ResolveIdentity& identity,
                                         const RequestCredentials& credentials,
                                         std::uint32_t serviceCode, const ContextIds& contextIds,
                                         const std::optional<RequestGuid>& requestId,
                                         const ConnectionContext& connection);

    // The body of `handlePermissionRequest` (`requestId` is always set).
    void processPermissionRequest(const std::vector<std::string>& topics,
                                  const ResolveIdentity& identity,
                                  const RequestCredentials& credentials, std::uint32_t serviceCode,
                                  const ContextIds& contextIds, const RequestGuid& requestId,
                                  const ConnectionContext& connection);

    virtual void handleServiceRequest(const std::shared_ptr<FieldImpl>& request,
                                      const std::shared_ptr<ServiceImpl>& service,
                                      const ServiceImplOperation& operation,
                                      const ContextIds& contextIds,
                                      const std::optional<RequestGuid>& requestId,
                                      const std::optional<std::vector<unsigned char>>& requestInfo,
                                      const RequestCredentials& credentials,
                                      const ConnectionContext& connection);

    // The platform cancelled the request of these context ids.
    virtual void handleRequestCancelled(const ContextIds& contextIds,
                                        const ConnectionContext& connection);

    virtual void handleConnectionDown(const ConnectionContext& connection);

    // `service` was deregistered: its pending requests are cancelled.
    virtual void handleServiceDeregistered(const std::shared_ptr<ServiceImpl>& service);

    // Sends the application's response: 0, or a code (most with the calling
    // thread's last error).
    virtual int sendResponse(const std::shared_ptr<OutResponseEventImpl>& event, bool isPartial);

    // For tests: the numbers of entries in the correlation table and in the
    // context table.
    std::size_t numPending() const;
    std::size_t numKeyed() const;

  private:
    class ServiceRequestContext;
    class PermissionRequestContext;
    using ContextPtr = std::shared_ptr<ResponseManager_RequestContext>;
    using CorrelationTable = std::unordered_map<CorrelationId, ContextPtr>;
    using ContextTable = PendingRequestMap<ResponseManager_RequestContext>;

    // Files `context` in both tables (the context table only when its key
    // is new there). Called with the mutex held.
    void file(const ContextPtr& context);
    // Removes `context` from both tables; the context table's entry only
    // when it holds this context. Called with the mutex held.
    void forget(const ContextPtr& context);

    void notifyRequestCancelled(const CorrelationId& correlationId,
                                const std::optional<RequestGuid>& requestGuid,
                                const char* description);

    int sendPermissionResponse(FieldImpl* root, const CorrelationId& correlationId,
                               bool isPartial);
    int sendServiceResponse(const OutResponseEventImpl& event, bool isPartial);
    int sendResolveResponse(const api::protocol::ResolveResponse& response,
                            const ResponseManager_RequestContext& context, bool isPartial);
    int sendFrame(int messageType, const ResponseManager_RequestContext& context,
                  const std::vector<unsigned char>* requestInfo, bool isPartial,
                  const foundation::Blob& payload);

    std::shared_ptr<ServiceManagerImpl> d_serviceManager;
    std::shared_ptr<AdminServiceHolder> d_adminServiceHolder;
    std::shared_ptr<EventPublisher> d_eventPublisher;
    std::shared_ptr<DeferredRequestManager> d_deferredRequestManager;
    std::shared_ptr<PlatformProxy> d_platformProxy;
    foundation::BlobBufferFactory* d_blobBufferFactory_p;
    foundation::Allocator* d_allocator_p;
    foundation::ComponentCategoryHolder d_logger;

    mutable foundation::Mutex d_mutex;
    CorrelationTable d_correlationTable;
    ContextTable d_contextTable;
};

}  // namespace qvlink

#endif
