#ifndef SRC_SERVICES_SERVICEMANAGERIMPL_H
#define SRC_SERVICES_SERVICEMANAGERIMPL_H

// `ServiceManagerImpl`: the session's owner of every service it opens or
// loads.
//
// Opening a service is a job of the job manager (four queues chosen by a
// hash of the lower-cased name; one running job per queue, so the opens of
// one service run one after another). When the job starts, its body asks
// the metadata manager to resolve the name and, when the platform holds a
// newer schema than the one held (or none is held), to download it; the
// downloaded BER definition becomes a `ServiceImpl`, which is stored in
// the service registry under the name the caller gave and announced with
// the admin message ServiceOpened (9); a failure is announced with
// ServiceOpenFailure (10) carrying the result as its reason. The cluster
// service "//kvr/apiclstr" is opened the same way without any message.
// The caller's callback receives the result exactly once, on whichever
// thread ends the job.
//
// Loading a service builds it at once from BER bytes the caller hands
// over: 0 loaded, 1 refused as a duplicate, -1 unusable bytes. Loading
// "//kvr/admin" installs the service into the admin service holder unless
// it holds one already.
//
// Failures the manager makes itself (source "ServiceManager", code 1):
//   "Service <name> has already been register()-ed"           UNCLASSIFIED
//   "Failed to parse schema. Bad Schema for service <name>"   UNCLASSIFIED
// together with the job manager's refusal, pending-job cancellation and
// active-job interruption; the metadata manager's results pass unchanged.
//
// Registering a service is a job of the same queues (kind 1): it opens the
// service's schema when the registry lacks it, resolves and checks the
// parts, reserves their service codes for the session, and registers the
// parts through the registration messenger on one active connection at a
// time (connections where the identity is authorized first) until one
// succeeds; ServiceRegistered (11) or ServiceRegisterFailure (12) follows.
// The same parts are then registered at once on every other active
// connection and on every connection that becomes active later. A
// request-response contribution service is registered in the manager
// alone. `deregisterService` withdraws every registered part of a name,
// `updateSubServiceCodes` changes the active sub-service code ranges of a
// registered service, and connection events keep the bookkeeping and
// publish ServiceAvailabilityInfo (34) for publishing registrations.
//
// Threads and locks: `d_mutex` guards the pending opens by correlation id,
// `d_registrationMutex` the registration and connection bookkeeping, a
// small mutex per open its outstanding metadata request id (never held
// while the metadata manager is called: its answer may come at once, on
// the caller's thread). Under
// `d_registrationMutex` only the job manager's queue lookups, the
// registry's lookups, the messenger and the event publisher (which only
// queues) are called, so that registration events keep the order of the
// bookkeeping; no lock of the manager is held while the metadata manager,
// the registry's writers or a callback is called. A registration's end
// stands only when, under `d_registrationMutex`, its job is still queued
// and nothing withdrew what it registered: a deregistration or a cancel
// that overtakes the answer ends it as interrupted, with nothing left
// registered. Work handed to other threads reaches the manager through a
// lifetime guard that the destructor closes, so a job or answer that
// outlives the manager does nothing.
//
// Logging: "qvlink.session.servicemanager.{<session>}"; the message
// factory's warnings: "qvlink.session.servicemanager".

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "src/common/connectioncontext.h"
#include "src/common/correlationid.h"
#include "src/common/correlationregistry.h"
#include "src/common/detailedresult.h"
#include "src/common/failurereason.h"
#include "src/common/requestguid.h"
#include "src/common/versionnumber.h"
#include "src/events/eventdispatcherint.h"
#include "src/services/servicemanager.h"
#include "src/services/servicemanagercomm.h"
#include "src/services/servicemanagerimpl_jobmanager.h"
#include "src/services/serviceregistrationoptionsimpl.h"

namespace qvlink {

class AdminServiceHolder;
class EventImpl;
class EventPublisher;
class LifetimeGuard;
class MessageImpl;
class MetadataManager;
class PlatformProxy;
class ServiceImpl;
class ServiceRegistrationOptionsImpl;
class ServiceRegistry;
class UserHandleImpl;

// Decodes `schema` as a BER service definition into services (the
// dictionary utility calls `defaultServiceId` for every service whose
// definition names no service id) and returns the one named `serviceName`
// (ASCII case ignored); empty when the bytes do not decode, the services
// cannot be built, or none has that name.
std::shared_ptr<ServiceImpl> loadServiceFromBlob(
    const std::string& serviceName, const foundation::Blob& schema,
    const std::function<int()>& defaultServiceId,
    foundation::Allocator* allocator = nullptr);

// Builds the admin messages of the service manager that are not tied to
// one open.
class ServiceManagerMsgFactory {
  public:
    virtual ~ServiceManagerMsgFactory();

    // ServiceAvailabilityInfo (admin message 34) in `*out`: "serviceName",
    // `servers` appended in order to "servers", and the "address" of
    // "serverAdded" and "serverRemoved" when the texts are given.
    virtual void createServiceAvailabilityInfo(std::shared_ptr<MessageImpl>* out,
                                               const std::string& serviceName,
                                               const std::optional<std::string>& serverAdded,
                                               const std::optional<std::string>& serverRemoved,
                                               const std::vector<std::string>& servers) = 0;
};

// The factory over the admin service holder's dictionary. An element the
// admin schema lacks is skipped with a WARN: "ServiceAvailabilityInfo
// schema does not contain '<element>' field", or "Endpoint schema does not
// contain 'address' field".
class ServiceManagerImplMsgFactory : public ServiceManagerMsgFactory {
  public:
    explicit ServiceManagerImplMsgFactory(
        const std::shared_ptr<const AdminServiceHolder>& adminServiceHolder);
    ~ServiceManagerImplMsgFactory() override;

    void createServiceAvailabilityInfo(std::shared_ptr<MessageImpl>* out,
                                       const std::string& serviceName,
                                       const std::optional<std::string>& serverAdded,
                                       const std::optional<std::string>& serverRemoved,
                                       const std::vector<std::string>& servers) override;

  private:
    std::shared_ptr<const AdminServiceHolder> d_adminServiceHolder;
};

class ServiceManagerImpl : public ServiceManager {
  public:
    // Forwards a service code's status on a connection (up when `up`) to
    // the service connection controller.
    using ServiceNotification =
        std::function<void(const ConnectionContext& context, int serviceCode, bool up)>;

    // Called with every service that an open or a load adds; may be empty.
    using ServiceCallback = std::function<void(const std::shared_ptr<ServiceImpl>& service)>;

    using ServiceManager::OpenCallback;

    // The session's form of an open's completion: called once with the
    // outcome.
    using OpenCompletion = std::function<void(const FailureReason& reason)>;

    // Called with a service name and the schema just downloaded for it.
    using SchemaDownloadCallback =
        std::function<void(const std::string& serviceName, const foundation::Blob& schema)>;

    // What an open shares between the pending map and its job's functions.
    struct JobContext {
        std::atomic<int> jobId{0};  // 0 until submitted
        // Set by a cancel: one that comes before the job id is stored is
        // carried out by the submitter once it has stored the id.
        std::atomic<bool> cancelRequested{false};
        std::string serviceName;
        foundation::Mutex mutex;     // guards the three fields below
        int metadataRequestId = 0;   // the outstanding metadata request, 0 none
        bool cancelled = false;      // the running job was cancelled
        bool answered = false;       // the metadata answer has come
    };

    // The admin service's name, and the cluster service's (opened without
    // any admin message).
    static constexpr const char* k_ADMIN_SERVICE_NAME = "//kvr/admin";
    static constexpr const char* k_CLUSTER_SERVICE_NAME = "//kvr/apiclstr";

    // The collaborators as the session hands them over; every shared one
    // may be empty for a manager that opens nothing. `metadataManager` must
    // outlive the manager. A null allocator means the process default; a
    // null `auxAllocator` means `allocator`.
    ServiceManagerImpl(const std::shared_ptr<PlatformProxy>& platformProxy,
                       const std::shared_ptr<AdminServiceHolder>& adminServiceHolder,
                       const std::shared_ptr<foundation::BlobBufferFactory>& blobBufferFactory,
                       const ServiceNotification& serviceNotification,
                       const std::shared_ptr<EventPublisher>& eventPublisher,
                       const ServiceCallback& serviceCallback, MetadataManager* metadataManager,
                       int sessionNumber,
                       const std::shared_ptr<EventDispatcherInt>& internalDispatcher,
                       foundation::Allocator* auxAllocator,
                       foundation::Allocator* allocator = nullptr);

    // Stops nothing: jobs still queued are dropped without a call, and work
    // still running elsewhere no longer reaches the manager.
    ~ServiceManagerImpl() override;

    ServiceManagerImpl(const ServiceManagerImpl&) = delete;
    ServiceManagerImpl& operator=(const ServiceManagerImpl&) = delete;

    // --- Opening and loading

    // Submits an open of `serviceName` under `correlationId`; `callback`
    // (may be empty) is called exactly once with the outcome.
    void openService(const std::string& serviceName, const CorrelationId& correlationId,
                     const OpenCallback& callback) override;

    // The session's open: `openService` with `completion` given the result
    // as a `FailureReason`. Returns 0.
    virtual int open(const std::string& name, const CorrelationId& correlationId,
                     const OpenCompletion& completion);

    // Builds the service `serviceName` from the BER definition in `schema`:
    // 0 loaded, 1 refused as a duplicate, -1 the bytes give no such service.
    virtual int loadService(const std::string& serviceName, const foundation::Blob& schema);

    // Replaces the function called after a downloaded schema was loaded.
    void setSchemaDownloadCallback(const SchemaDownloadCallback& callback);

    // Cancels the open submitted under `correlationId`; an unknown id, or
    // one whose open has ended, does nothing.
    virtual void cancel(const CorrelationId& correlationId);

    // The cancel entry of the session's correlation registry: cancels each
    // id of the vector in order.
    virtual const CancelCallback& cancelCallback() const { return d_canceller; }
    CancelCallback cancelFunctor() const { return d_canceller; }

    // Stops the job manager: the running job of every queue is cancelled,
    // the queued ones report their pending-job cancellation, and later
    // opens are refused. `async` is accepted for the session and changes
    // nothing.
    virtual void stop(bool async = false);

    // --- Registration

    // Told of every answer to a registration request (first and later
    // phases): the detail, the service, the connection and the answer's id.
    using RegistrationObserver =
        std::function<void(const DetailedResult& detail, const std::shared_ptr<ServiceImpl>& service,
                           const ConnectionContext& connection,
                           const std::optional<RequestGuid>& requestId)>;

    // Called with the service (empty when unknown) once a deregistration
    // has withdrawn what it found.
    using DeregistrationCallback = std::function<void(const std::shared_ptr<ServiceImpl>& service)>;

    // Submits the registration of `serviceName` under `correlationId` with
    // a private copy of `options` (its empty group id replaced by the
    // session's unique id); `callback` (may be empty) is called once with
    // the outcome. Returns 0 when submitted, else the job manager's refusal
    // (the callback then has been called with it).
    virtual int registerService(const std::string& serviceName,
                                const std::shared_ptr<UserHandleImpl>& identity,
                                const CorrelationId& correlationId,
                                const ServiceRegistrationOptionsImpl& options,
                                const OpenCallback& callback);

    // Withdraws every registration of `serviceName` (ASCII case ignored):
    // 0 when a registration job was removed or a registered part withdrawn,
    // 1 when the service was registered in the manager alone, 0x10009
    // (with "Deregistering an unregistered service <name>") otherwise.
    // `completion` must be set; it is not called for 0x10009. It runs with
    // the service outside the manager's locks, before ServiceDeregistered
    // is published.
    virtual int deregisterService(const std::string& serviceName,
                                  const DeregistrationCallback& completion);

    // `deregisterService` of every service registered with `identity`.
    virtual void deregisterServices(const std::shared_ptr<UserHandleImpl>& identity,
                                    const DeregistrationCallback& completion);

    // Changes the active sub-service code ranges of a registered service
    // and announces the change on every connection carrying it: 0, or
    // 0x10009 with a last-error text when the service is unknown, not
    // registered or registered on no connection.
    virtual int updateSubServiceCodes(const std::string& serviceName,
                                      const std::vector<SubServiceCodeActivation>& activate,
                                      const std::vector<SubServiceCodeDeactivation>& deactivate);

    // Replaces the provider's observer of registration answers.
    void setRegistrationObserver(const RegistrationObserver& observer);

    // Replaces the messenger (before the first `connectionActive`; tests).
    void setServiceManagerComm(std::unique_ptr<ServiceManagerComm> comm);

    // Test seams. The points where another thread may step into a
    // registration: just after a first success was recorded and the lock
    // released, before the job is ended with it; just after
    // `deregisterService` took the registration jobs and released the lock,
    // before it cancels them; and just after `cancel` took a job out of its
    // queue, before it cancels it.
    enum class TestPoint {
        e_FIRST_SUCCESS_RECORDED,
        e_REGISTRATION_JOBS_TAKEN,
        e_JOB_REMOVED
    };
    using TestHook = std::function<void(TestPoint point)>;
    // Called, when set, at each test point on the thread that reaches it.
    void setTestHook(const TestHook& hook);
    // Replaces the maker of the session's unique group id (by default
    // `ServiceRegistrationOptionsImplUtil::makeUniqueId`).
    using UniqueIdMaker = std::function<std::string()>;
    void setUniqueIdMaker(const UniqueIdMaker& maker);

    // Whether a registration of `serviceName` is in progress on `context`
    // with a part already registered there.
    bool isPartlyRegisteredOn(const std::string& serviceName, const ConnectionContext& context);

    // The service name of the partial registration that holds the
    // resolution service id on `context`; empty when none.
    std::string partlyRegisteredServiceName(int resolutionServiceId,
                                            const ConnectionContext& context);

    // --- Connections

    // A connection became usable: creates the messenger when missing,
    // resumes registrations waiting for a connection and registers every
    // registered part again on it.
    virtual void connectionActive(const ConnectionContext& context);
    // A connection was lost: forgets it in the bookkeeping and publishes
    // ServiceAvailabilityInfo for the publishing registrations it carried.
    virtual void connectionDown(const ConnectionContext& context);

    // The connections between their `connectionActive` and
    // `connectionDown`, in order.
    std::vector<ConnectionContext> activeConnections() const;

    // ServiceAvailabilityInfo for `serviceName` in `*out`: each connection
    // turned into its platform's address text, `connections` in their
    // order into "servers".
    void makeAvailabilityMessage(std::shared_ptr<MessageImpl>* out,
                                 const std::string& serviceName,
                                 const std::optional<ConnectionContext>& added,
                                 const std::optional<ConnectionContext>& removed,
                                 const std::set<ConnectionContext>& connections);

    // --- Lookups (the service registry's)

    std::shared_ptr<ServiceImpl> findServiceById(int serviceId) override;
    std::vector<std::shared_ptr<ServiceImpl>> findServicesById(int serviceId) override;

    // The service stored under `serviceName` (ASCII case ignored), or empty.
    std::shared_ptr<ServiceImpl> getService(const std::string& serviceName);

    // The session's lookup by name: `getService`.
    std::shared_ptr<ServiceImpl> service(const std::string& name) override;

    // The service under `serviceName`, else a numbered instance derived
    // from "<base>#<number>"; `*created` tells whether it was derived.
    std::shared_ptr<ServiceImpl> findServiceInstance(const std::string& serviceName,
                                                     bool* created) override;

    std::shared_ptr<ServiceImpl> findRegisteredServiceById(int serviceId);

    // The session's dictionary text, kept for the reader of definitions.
    void setDictionaryText(const std::string& text) { d_dictionaryText = text; }
    const std::string& dictionaryText() const { return d_dictionaryText; }

    // The next default service id (the first is -2147483648).
    int generateDefaultServiceId();

  private:
    using JobPointer = std::shared_ptr<ServiceManagerImpl_Job>;
    using DoneFunction = ServiceManagerImpl_Job::DoneFunction;
    using Options = ServiceRegistrationOptionsImpl;
    using OptionsPtr = std::shared_ptr<const ServiceRegistrationOptionsImpl>;

    // Service names compared without regard to ASCII letter case.
    struct NameLess {
        bool operator()(const std::string& lhs, const std::string& rhs) const;
    };

    // (service name, parts): by name ignoring ASCII case, then parts.
    struct RegistrationKey {
        std::string name;
        int parts = 0;
    };
    struct KeyLess {
        bool operator()(const RegistrationKey& lhs, const RegistrationKey& rhs) const;
    };

    struct PendingRegistration {
        std::shared_ptr<ServiceImpl> service;
        std::shared_ptr<UserHandleImpl> identity;
        OptionsPtr options;  // as the user asked, sent to every candidate
        JobPointer job;
        std::deque<ConnectionContext> candidates;  // not yet tried, next first
    };

    struct OutstandingRequest {
        ConnectionContext connection = ConnectionContext::invalidContext();
        int requestId = 0;
        std::shared_ptr<ServiceImpl> service;
    };

    // What a running registration job registered (a first success, whose
    // key is in `d_registeredParts`) or reserved (a contribution service's
    // codes) until its end confirms it; `withdrawn` once a cancel or a
    // deregistration took it back.
    struct UnconfirmedRegistration {
        RegistrationKey key;
        std::shared_ptr<ServiceImpl> service;
        bool registered = false;
        std::shared_ptr<const Options> heldBefore;  // the service's options before the merge
        bool withdrawn = false;
    };

    // The service codes reserved by registrations of this session.
    struct ServiceIdMap {
        foundation::Mutex mutex;
        std::unordered_map<int, std::string> codes;  // code -> service name
    };

    // --- the registration road (the job's body and its continuations)

    // Ends a registration job cancelled while running: its waiting keys are
    // forgotten, their requests withdrawn and their codes freed.
    void cancelRegistration(const JobPointer& job);
    void registrationJobBody(const JobPointer& job,
                             const std::shared_ptr<UserHandleImpl>& identity,
                             const OptionsPtr& options);
    void onRegistrationSchemaReady(const JobPointer& job,
                                   const std::shared_ptr<UserHandleImpl>& identity,
                                   const OptionsPtr& options, const DetailedResult& status,
                                   const std::shared_ptr<ServiceImpl>& service);
    void doRegister(const JobPointer& job, const std::shared_ptr<UserHandleImpl>& identity,
                    const OptionsPtr& options, const DetailedResult& status,
                    const std::shared_ptr<ServiceImpl>& service);
    void startRegistration(const std::shared_ptr<ServiceImpl>& service,
                           const std::shared_ptr<UserHandleImpl>& identity,
                           const OptionsPtr& options, const JobPointer& job);
    void sendToNextCandidate(const std::shared_ptr<ServiceImpl>& service,
                             const std::shared_ptr<UserHandleImpl>& identity,
                             const OptionsPtr& options, const JobPointer& job);
    void sendToRemainingCandidates(const std::string& name,
                                   const std::shared_ptr<ServiceImpl>& service,
                                   const std::shared_ptr<UserHandleImpl>& identity,
                                   const OptionsPtr& options, const JobPointer& job);
    int issueRegistrationRequest(int requestId, const std::string& name,
                                 const std::shared_ptr<ServiceImpl>& service,
                                 const std::shared_ptr<UserHandleImpl>& identity,
                                 const OptionsPtr& options,
                                 const ServiceManagerComm::RegistrationCallback& callback,
                                 const ConnectionContext& connection);
    ServiceManagerComm::RegistrationCallback bindRegistrationResponse(
        int requestId, const std::string& name, const std::shared_ptr<ServiceImpl>& service,
        const std::shared_ptr<UserHandleImpl>& identity, const OptionsPtr& options,
        const ConnectionContext& connection, const JobPointer& job);
    void handleRegistrationResponse(int requestId, const std::string& name,
                                    const std::shared_ptr<ServiceImpl>& service,
                                    const std::shared_ptr<UserHandleImpl>& identity,
                                    const OptionsPtr& options,
                                    const ConnectionContext& connection, const JobPointer& job,
                                    ServiceManagerComm::ResultTypes result,
                                    const DetailedResult& detail, int part,
                                    const std::optional<RequestGuid>& requestId2);
    void completeRegistrationJob(const JobPointer& job, const DetailedResult& detail,
                                 const std::shared_ptr<ServiceImpl>& service,
                                 const std::optional<RequestGuid>& requestId);
    // Forgets the waiting registration of `key` when `job` owns it and the
    // key is not registered yet: its requests withdrawn, its codes freed.
    void forgetWaitingKey(const RegistrationKey& key, const JobPointer& job);
    // Withdraws every request of `key` still out and forgets it.
    void withdrawOutstanding(const RegistrationKey& key,
                             const std::shared_ptr<ServiceImpl>& service);
    // Takes back what `registration` holds (once): the key withdrawn on
    // every connection and for every request still out, the service's
    // earlier options restored, the codes freed.
    void withdrawUnconfirmed(UnconfirmedRegistration* registration);
    // Under `d_registrationMutex`: whether the success that ends `job` (may
    // be empty) stands; forgets the job's unconfirmed registration and
    // withdraws it when it does not.
    bool confirmRegistration(const JobPointer& job);
    void runTestHook(TestPoint point);
    // The session's unique group id, made on first need.
    std::string uniqueGroupId();
    // The registration job's end: confirms or takes back what it holds,
    // announces the outcome and calls the caller. `identity` is the one the
    // job registers with.
    void onRegistrationJobDone(const JobPointer& job,
                               const std::shared_ptr<UserHandleImpl>& identity,
                               const std::string& serviceName,
                               const CorrelationId& correlationId, const OpenCallback& callback,
                               const DetailedResult& detail,
                               const std::shared_ptr<ServiceImpl>& service,
                               const std::optional<RequestGuid>& requestId);

    // --- bookkeeping shared by first registrations and re-registrations

    // Records a PARTIAL_SUCCESS of `part` on `connection` while the
    // request is still outstanding.
    void notePartialSuccess(const RegistrationKey& key, int requestId,
                            const std::shared_ptr<ServiceImpl>& service, int part,
                            const ConnectionContext& connection);
    // Takes the request out of the outstanding ones: false when it was not
    // there.
    bool takeOutstanding(const RegistrationKey& key, int requestId);
    void withdrawUnclaimed(const RegistrationKey& key,
                           const std::shared_ptr<ServiceImpl>& service,
                           const ConnectionContext& connection);
    void forgetPartial(const std::string& name, const ConnectionContext& connection);
    // The first step of every answer to a registration request, with the
    // registration mutex held: a PARTIAL_SUCCESS is noted, and an answer
    // whose request is no longer outstanding is dropped (a success it
    // brought is withdrawn from `connection`). True only for the final
    // answer of a request still outstanding, now taken out of the
    // outstanding ones, which the caller goes on to handle.
    bool takeFinalAnswer(const RegistrationKey& key, int requestId,
                         const std::shared_ptr<ServiceImpl>& service, int part,
                         const ConnectionContext& connection,
                         ServiceManagerComm::ResultTypes result);
    void addCandidate(std::deque<ConnectionContext>* candidates,
                      const std::shared_ptr<UserHandleImpl>& identity,
                      const ConnectionContext& connection);
    void ensureServiceManagerComm();
    void sendRegistrationRequest(const std::shared_ptr<ServiceImpl>& service, int parts,
                                 const ConnectionContext& connection);
    void handleReregistrationResponse(int requestId, const OptionsPtr& options,
                                      const std::shared_ptr<ServiceImpl>& service, int parts,
                                      const ConnectionContext& connection,
                                      ServiceManagerComm::ResultTypes result,
                                      const DetailedResult& detail, int part,
                                      const std::optional<RequestGuid>& guid);
    void syncSubServiceCodes(const Options& options, const std::shared_ptr<ServiceImpl>& service,
                             const ConnectionContext& connection);
    void notifyObserver(const DetailedResult& detail, const std::shared_ptr<ServiceImpl>& service,
                        const ConnectionContext& connection,
                        const std::optional<RequestGuid>& requestId);
    // ServiceAvailabilityInfo for `name` in a new SERVICE_STATUS event.
    std::shared_ptr<EventImpl> availabilityEvent(const std::string& name,
                                                 const std::optional<ConnectionContext>& added,
                                                 const std::optional<ConnectionContext>& removed,
                                                 const std::set<ConnectionContext>& servers);
    void publish(const std::shared_ptr<EventImpl>& event);

    // --- the session's codes
    bool reserveServiceCodes(const ServiceImpl& service, int parts);
    void releaseServiceCodes(const ServiceImpl& service, int parts);
    void releaseServiceCodesOf(const std::string& name);

    // The open's job body: refuses a registered service, else asks the
    // metadata manager.
    void openBody(const std::string& serviceName, const std::shared_ptr<JobContext>& context,
                  const DoneFunction& done);

    // Issues the resolve (and download) for an open; ends the job at once
    // when the request cannot be issued.
    void requestMetadata(const std::string& serviceName,
                         const std::shared_ptr<JobContext>& context,
                         const std::optional<VersionNumber>& heldVersion,
                         const DoneFunction& done);

    // The metadata manager's outcome for an open.
    void onMetadata(const std::string& serviceName, const std::shared_ptr<JobContext>& context,
                    const DoneFunction& done, const DetailedResult& result,
                    const foundation::Blob* schema, const std::optional<int>& serviceCatalogId,
                    const std::optional<RequestGuid>& requestId);

    // The open's cancel function: cancels its outstanding metadata request.
    void cancelOpen(const std::shared_ptr<JobContext>& context);

    // Stores the job id `addJob` gave `context`'s job, and cancels the job
    // when a cancel came while the id was not stored yet.
    void jobSubmitted(const std::shared_ptr<JobContext>& context, int jobId);

    // Removes the job of `context` and cancels it, when it is still held.
    void cancelJob(const std::shared_ptr<JobContext>& context, int jobId);

    // The open's result callback: forgets the pending open, stores the
    // service, publishes the admin message and calls the caller.
    void completeOpen(const std::string& serviceName, const CorrelationId& correlationId,
                      const OpenCallback& callback, const DetailedResult& result,
                      const std::shared_ptr<ServiceImpl>& service,
                      const std::optional<RequestGuid>& requestId);

    // ServiceOpened (success) or ServiceOpenFailure for an open's outcome,
    // published in a SERVICE_STATUS event.
    void publishOpenOutcome(const std::string& serviceName, const CorrelationId& correlationId,
                            const DetailedResult& result,
                            const std::optional<RequestGuid>& requestId);

    foundation::Allocator* d_allocator_p;
    foundation::Allocator* d_auxAllocator_p;
    int d_sessionId;
    std::shared_ptr<ServiceRegistry> d_serviceRegistry;
    std::shared_ptr<AdminServiceHolder> d_adminServiceHolder;
    std::shared_ptr<PlatformProxy> d_platformProxy;
    std::unique_ptr<ServiceManagerMsgFactory> d_msgFactory_mp;
    std::shared_ptr<EventPublisher> d_eventPublisher;
    std::shared_ptr<foundation::BlobBufferFactory> d_blobBufferFactory;
    MetadataManager* d_metadataManager_p;
    ServiceNotification d_serviceNotification;
    foundation::ComponentCategoryHolder d_logger;
    foundation::Mutex d_mutex;  // guards d_pendingJobs
    std::unordered_map<CorrelationId, std::shared_ptr<JobContext>> d_pendingJobs;
    CancelCallback d_canceller;
    std::atomic<int> d_nextDefaultServiceId;
    mutable foundation::Mutex d_registrationMutex;  // guards the maps below
    std::map<std::string, std::set<ConnectionContext>, NameLess> d_partialRegistrations;
    std::map<int, std::pair<std::string, std::set<ConnectionContext>>> d_partialResolutionIds;
    std::set<ConnectionContext> d_activeConnections;
    std::map<RegistrationKey, PendingRegistration, KeyLess> d_pendingRegistrations;
    std::map<RegistrationKey, std::unordered_map<int, OutstandingRequest>, KeyLess>
        d_outstandingRequests;
    std::map<RegistrationKey, std::set<ConnectionContext>, KeyLess> d_registeredParts;
    std::unordered_map<int, UnconfirmedRegistration> d_unconfirmed;  // by job id
    std::unique_ptr<ServiceManagerComm> d_serviceManagerComm_mp;
    std::string d_uniqueGroupId;  // made on first need
    std::atomic<int> d_nextRegistrationRequestId{0};
    std::shared_ptr<ServiceIdMap> d_serviceIdMap;
    foundation::Mutex d_observerMutex;  // guards the three below
    RegistrationObserver d_registrationObserver;
    TestHook d_testHook;
    UniqueIdMaker d_uniqueIdMaker;
    foundation::Mutex d_callbackMutex;  // guards d_schemaDownloadCallback
    SchemaDownloadCallback d_schemaDownloadCallback;
    ServiceCallback d_serviceCallback;
    std::string d_dictionaryText;
    std::shared_ptr<LifetimeGuard> d_lifetime;
    // Released by the destructor once the lifetime guard is closed; it
    // drops its queued jobs without calling them.
    std::unique_ptr<ServiceManagerImpl_JobManager> d_jobManager_mp;
};

}  // namespace qvlink

#endif
