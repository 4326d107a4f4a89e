/*
 * Opens services by name for a session, loads others straight from schema blobs, and builds the
 * admin messages that report on them. An open runs as a job: openBody asks the metadata manager
 * for a schema, onMetadata turns the answer into a service, and completeOpen registers it,
 * publishes the outcome and calls the opener back. These steps share a JobContext with cancel,
 * holding the job id, the metadata request id and the cancel flags, so that cancel and progress
 * may meet in either order. Deferred callbacks hold a weak LifetimeGuard beside `this` and run
 * through it, so destruction begins by closing the guard.
 */
#include "src/services/servicemanagerimpl.h"

#include <climits>
#include <utility>

#include "foundation/buffers/blobstreambuf.h"
#include "src/common/errorutil.h"
#include "src/common/lifetimeguard.h"
#include "src/common/name.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventimpl.h"
#include "src/events/eventpublisher.h"
#include "src/events/simpleevent.h"
#include "src/platform/platformproxy.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/admindictionaryutil.h"
#include "src/services/adminserviceholder.h"
#include "src/services/dictionaryutil.h"
#include "src/services/metadatamanagerimpl.h"
#include "src/services/serviceimpl.h"
#include "src/services/serviceregistry.h"

namespace qvlink {
namespace {
// Unity builds put other sources in this translation unit: the helpers
// keep to a namespace of their own.
namespace serviceManagerImpl {

constexpr int k_NUM_QUEUES = 4;
constexpr int k_OPEN_JOB = 0;
// Message ids handed to the admin dictionary helpers and the admin service holder to pick which
// admin message is built.
constexpr int k_SERVICE_OPENED = 9;
constexpr int k_SERVICE_OPEN_FAILURE = 10;
constexpr int k_SERVICE_AVAILABILITY_INFO = 34;
// Source and category of the failures this manager raises itself. Failures from the metadata
// manager are passed on with their own, so a published reason tells the two apart.
constexpr char k_SOURCE[] = "ServiceManager";
constexpr char k_UNCLASSIFIED[] = "UNCLASSIFIED";

// The element names the manager writes, interned once.
struct ElementNames {
    Name serviceName{"serviceName"};
    Name serverAdded{"serverAdded"};
    Name serverRemoved{"serverRemoved"};
    Name servers{"servers"};
    Name address{"address"};
};

const ElementNames& elementNames()
{
    // A function-local static: built on first use, with initialisation that is thread-safe by the
    // language, and shared by all later calls.
    static const ElementNames names;
    return names;
}

// Whether the sequence `element` defines a sub-element `name`; asking so
// leaves no last-error text.
bool defines(const FieldImpl& element, Name name)
{
    // The check walks the schema definition and touches no value. An element without a definition,
    // one whose definition has no type, and an array all give false, so callers can ask before
    // they write.
    const SchemaFieldDefImpl* const definition = element.definition();
    const SchemaTypeDefImpl* const type = definition ? definition->typeDefinition() : nullptr;
    return !element.isArray() && type && type->findElementDefinition(name) != nullptr;
}

// "Failed to parse schema. Bad Schema for service <name>".
std::string badSchemaText(const std::string& serviceName)
{
    return "Failed to parse schema. Bad Schema for service " + serviceName;
}

}  // namespace serviceManagerImpl
}  // namespace

// Parses the whole blob into a temporary service list and returns the entry called `serviceName`.
// The result is null both when the blob does not parse and when it parses but holds no service of
// that name; callers report the two alike. `defaultServiceId` is passed on to the parser as its
// source of ids. The stream is given the address of `schema`, so the blob must stay unchanged
// during the call.
std::shared_ptr<ServiceImpl> loadServiceFromBlob(
    const std::string& serviceName, const foundation::Blob& schema,
    const std::function<int()>& defaultServiceId,
    foundation::Allocator* allocator)
{
    foundation::InBlobStreamBuf stream(&schema);
    ServiceList services(nullptr, allocator);
    if (DictionaryUtil::loadServices(&services, &stream, defaultServiceId, allocator) != 0) {
        return {};
    }
    return services.findService(serviceName);
}

// ---- ServiceManagerMsgFactory, ServiceManagerImplMsgFactory ----

ServiceManagerMsgFactory::~ServiceManagerMsgFactory() = default;

ServiceManagerImplMsgFactory::ServiceManagerImplMsgFactory(
    const std::shared_ptr<const AdminServiceHolder>& adminServiceHolder)
: d_adminServiceHolder(adminServiceHolder)
{
}

ServiceManagerImplMsgFactory::~ServiceManagerImplMsgFactory() = default;

// Builds the message and then fills in just those elements the loaded schema defines, so an admin
// schema lacking some of them still yields a message. `*out` is null on return when there is no
// admin service holder or the holder created nothing.
void ServiceManagerImplMsgFactory::createServiceAvailabilityInfo(
    std::shared_ptr<MessageImpl>* out, const std::string& serviceName,
    const std::optional<std::string>& serverAdded,
    const std::optional<std::string>& serverRemoved, const std::vector<std::string>& servers)
{
    QV_LOG_SET_CATEGORY("qvlink.session.servicemanager");
    using serviceManagerImpl::defines;
    const serviceManagerImpl::ElementNames& names = serviceManagerImpl::elementNames();

    // Reset before the first early return, so a caller's old message cannot be mistaken for a new
    // one.
    out->reset();
    if (!d_adminServiceHolder) {
        return;
    }
    d_adminServiceHolder->createMessage(out, serviceManagerImpl::k_SERVICE_AVAILABILITY_INFO,
                                        CorrelationId());
    FieldImpl* const root = *out ? (*out)->fieldImpl().get() : nullptr;
    if (!root) {
        return;
    }
    if (defines(*root, names.serviceName)) {
        root->setElementString(names.serviceName, serviceName.c_str(), true);
    }
    if (!servers.empty()) {
        FieldImpl* array = nullptr;
        if (defines(*root, names.servers) && root->getElement(&array, names.servers) == 0) {
            // One append per address, in the order given: {"a", "b"} becomes servers[0] = "a" and
            // servers[1] = "b". With an empty list the element is not touched at all.
            for (const std::string& server : servers) {
                array->setValueString(server.c_str(), FieldImpl::k_APPEND);
            }
        }
    }
    // Both endpoints take the same path, so the table pairs each element name with a pointer to
    // its optional text. With serverAdded = "a" and no serverRemoved, the first pass writes "a"
    // into serverAdded.address and the second is skipped without a warning.
    const std::pair<Name, const std::optional<std::string>*> endpoints[] = {
        {names.serverAdded, &serverAdded}, {names.serverRemoved, &serverRemoved}};
    for (const auto& [name, text] : endpoints) {
        if (!*text) {
            continue;
        }
        FieldImpl* endpoint = nullptr;
        if (!defines(*root, name) || root->getElement(&endpoint, name) != 0) {
            QV_LOG_WARN << "ServiceAvailabilityInfo schema does not contain '" << name.string()
                        << "' field";
            // A missing endpoint element drops that endpoint alone; the other one and the fields
            // already set stay in the message.
            continue;
        }
        if (!defines(*endpoint, names.address) ||
            endpoint->setElementString(names.address, (*text)->c_str(), true) != 0) {
            QV_LOG_WARN << "Endpoint schema does not contain '"
                        << "address"
                        << "' field";
        }
    }
}

// ---- ServiceManagerImpl ----

ServiceManagerImpl::ServiceManagerImpl(
    const std::shared_ptr<PlatformProxy>& platformProxy,
    const std::shared_ptr<AdminServiceHolder>& adminServiceHolder,
    const std::shared_ptr<foundation::BlobBufferFactory>& blobBufferFactory,
    const ServiceNotification& serviceNotification,
    const std::shared_ptr<EventPublisher>& eventPublisher, const ServiceCallback& serviceCallback,
    MetadataManager* metadataManager, int sessionNumber,
    const std::shared_ptr<EventDispatcherInt>& internalDispatcher,
    foundation::Allocator* auxAllocator, foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_auxAllocator_p(auxAllocator ? auxAllocator : d_allocator_p)
, d_sessionId(sessionNumber)
, d_serviceRegistry(std::make_shared<ServiceRegistry>(d_allocator_p))
, d_adminServiceHolder(adminServiceHolder)
, d_platformProxy(platformProxy)
, d_msgFactory_mp(std::make_unique<ServiceManagerImplMsgFactory>(adminServiceHolder))
, d_eventPublisher(eventPublisher)
, d_blobBufferFactory(blobBufferFactory)
, d_metadataManager_p(metadataManager)
, d_serviceNotification(serviceNotification)
, d_logger("qvlink.session.servicemanager", sessionNumber)
, d_nextDefaultServiceId(INT_MIN)
, d_serviceIdMap(std::make_shared<ServiceIdMap>())
, d_serviceCallback(serviceCallback)
, d_lifetime(std::make_shared<LifetimeGuard>())
{
    // The callbacks hold the guard weakly: they capture a raw `this`, and need the guard to tell
    // them whether that pointer may still be used.
    std::weak_ptr<LifetimeGuard> life = d_lifetime;
    // Cancels a batch of correlation ids as one guarded run, so the manager cannot finish closing
    // its guard halfway through the list. Ids with no pending open are ignored by cancel.
    d_canceller = std::make_shared<CancelFunction>(
        [this, life](const std::vector<CorrelationId>& correlationIds) {
            LifetimeGuard::runIfOpen(life, [&] {
                for (const CorrelationId& correlationId : correlationIds) {
                    cancel(correlationId);
                }
            });
        });
    // Created last, once the guard and the logger exist. The job manager keeps to the address of
    // `d_logger`, and the destructor resets it explicitly while the other members are still alive.
    d_jobManager_mp = std::make_unique<ServiceManagerImpl_JobManager>(
        serviceManagerImpl::k_NUM_QUEUES, &d_logger, internalDispatcher, d_allocator_p);
}

ServiceManagerImpl::~ServiceManagerImpl()
{
    // From here on no job body, metadata answer or cancel still on its way
    // reaches this manager (those in progress finish first); then the job
    // manager goes, dropping its queued jobs uncalled.
    d_lifetime->close();
    d_jobManager_mp.reset();
}

// ---- opening

void ServiceManagerImpl::openService(const std::string& serviceName,
                                     const CorrelationId& correlationId,
                                     const OpenCallback& callback)
{
    // Three callbacks are built for the job: the body that starts the open, the canceller that
    // stops its metadata request, and the completion that ends in completeOpen. Each goes through
    // the guard, as the job manager may run them on other threads after this call has returned.
    const std::weak_ptr<LifetimeGuard> life = d_lifetime;
    ServiceManagerImpl_Job::ResultCallback completion =
        [this, life, serviceName, correlationId, callback](
            const DetailedResult& result, const std::shared_ptr<ServiceImpl>& service,
            const std::optional<RequestGuid>& requestId) {
            LifetimeGuard::runIfOpen(life, [&] {
                completeOpen(serviceName, correlationId, callback, result, service, requestId);
            });
        };

    const std::shared_ptr<JobContext> context = std::make_shared<JobContext>();
    context->serviceName = serviceName;
    {
        // The context is entered before the job is added. The job may finish before addJob
        // returns, and completeOpen erases this entry; entered later, it would stay behind for an
        // open already over.
        foundation::LockGuard guard(&d_mutex);
        d_pendingJobs[correlationId] = context;
    }

    ServiceManagerImpl_Job::Body body = [this, life, serviceName, context](
                                            const std::shared_ptr<ServiceManagerImpl_Job>&,
                                            const DoneFunction& done) {
        LifetimeGuard::runIfOpen(life, [&] { openBody(serviceName, context, done); });
    };
    ServiceManagerImpl_Job::CancelFunction canceller = [this, life, context] {
        LifetimeGuard::runIfOpen(life, [&] { cancelOpen(context); });
    };
    // The service name goes along with the job and is needed again to remove it, which is why
    // JobContext stores it for cancelJob.
    jobSubmitted(context, d_jobManager_mp->addJob(serviceName, serviceManagerImpl::k_OPEN_JOB,
                                                  body, canceller, completion));
}

void ServiceManagerImpl::jobSubmitted(const std::shared_ptr<JobContext>& context, int jobId)
{
    // Store the id first, then read the flag; cancel does the reverse, setting the flag and then
    // reading the id. Whatever the interleaving, at least one side sees the other's write, so a
    // cancel arriving during submission is not lost. An id of 0 stands for "no job id", and
    // nothing is removed for it.
    context->jobId.store(jobId);
    // A cancel that found no id yet left the job to this thread; one that
    // comes from now on finds the id. Whichever removes the job cancels it.
    if (jobId != 0 && context->cancelRequested.load()) {
        cancelJob(context, jobId);
    }
}

void ServiceManagerImpl::cancelJob(const std::shared_ptr<JobContext>& context, int jobId)
{
    // removeJob hands back a job only if there was one to remove. When cancel and jobSubmitted
    // both get here for the same id, the one left with null does nothing.
    if (const JobPointer job = d_jobManager_mp->removeJob(jobId, context->serviceName)) {
        runTestHook(TestPoint::e_JOB_REMOVED);
        job->cancel();
    }
}

// Adapts openService to the OpenCompletion form: the detailed result is copied field by field into
// a FailureReason, also on success, and the service pointer is dropped. The return value is 0 in
// every case; the outcome comes through `completion`, which may be empty.
int ServiceManagerImpl::open(const std::string& name, const CorrelationId& correlationId,
                             const OpenCompletion& completion)
{
    openService(name, correlationId,
                [completion](const DetailedResult& result, const std::shared_ptr<ServiceImpl>&) {
                    if (completion) {
                        FailureReason reason;
                        reason.d_code = result.errorCode();
                        reason.d_description = result.description();
                        reason.d_source = result.source();
                        reason.d_category = result.category();
                        reason.d_subcategory = result.subcategory();
                        completion(reason);
                    }
                });
    return 0;
}

void ServiceManagerImpl::openBody(const std::string& serviceName,
                                  const std::shared_ptr<JobContext>& context,
                                  const DoneFunction& done)
{
    // A service registered by this session as a provider is not opened again: the job ends with
    // error code 1 and no metadata request is made. One that is held but not registered goes on,
    // and its version is sent along with the request.
    const std::shared_ptr<ServiceImpl> held = d_serviceRegistry->findService(serviceName);
    if (held && held->isRegistered()) {
        done(DetailedResult(1, "Service " + serviceName + " has already been register()-ed",
                            serviceManagerImpl::k_SOURCE, serviceManagerImpl::k_UNCLASSIFIED),
             nullptr, std::nullopt);
        return;
    }
    // A name the registry lacks has no held version: whatever the platform
    // resolves, 0.0.0.0 included, is downloaded.
    std::optional<VersionNumber> heldVersion;
    if (held) {
        heldVersion = held->version();
    }
    requestMetadata(serviceName, context, heldVersion, done);
}

// Issues the metadata request and records its id in the context for cancelOpen. `done` is called
// here if the request could not be issued, otherwise from onMetadata once the answer comes.
void ServiceManagerImpl::requestMetadata(const std::string& serviceName,
                                         const std::shared_ptr<JobContext>& context,
                                         const std::optional<VersionNumber>& heldVersion,
                                         const DoneFunction& done)
{
    const std::weak_ptr<LifetimeGuard> life = d_lifetime;
    const MetadataCallback callback = [this, life, serviceName, context, done](
                                          const DetailedResult& result,
                                          const foundation::Blob* schema,
                                          const std::optional<int>& serviceCatalogId,
                                          const std::optional<RequestGuid>& requestId) {
        LifetimeGuard::runIfOpen(life, [&] {
            onMetadata(serviceName, context, done, result, schema, serviceCatalogId, requestId);
        });
    };
    // No lock is held while the request is issued: the metadata manager
    // may answer at once on this thread (a failure it cannot defer), and
    // that answer, and what follows it, must not run under the open's
    // lock. The id is stored afterwards unless the answer came meanwhile;
    // a cancel that came meanwhile cancels the request here.
    int requestId = 0;
    const DetailedResult issued =
        d_metadataManager_p->resolveAndDownload(&requestId, serviceName, callback, heldVersion);
    if (issued.errorCode() != 0) {
        done(issued, nullptr, std::nullopt);
        return;
    }
    // Settles the race with cancelOpen. If a cancel ran while the request was being issued, it
    // found id 0 and only set `cancelled`; for a request with id 7, this thread then cancels 7
    // itself. Without such a cancel, 7 is stored for a later one. If the answer has already come,
    // the id is dropped, because there is nothing left to cancel.
    bool cancelNow = false;
    {
        foundation::LockGuard guard(&context->mutex);
        if (!context->answered) {
            if (context->cancelled) {
                cancelNow = true;
            }
            else {
                context->metadataRequestId = requestId;
            }
        }
    }
    if (cancelNow && requestId != 0) {
        d_metadataManager_p->cancel(requestId);
    }
}

// Marks the open as cancelled and takes the request id out of the context in one locked step. The
// swap leaves 0 behind, so a second call does not cancel the same request again. The metadata
// manager is called after the lock is released, since an answer given inside that call would need
// the same mutex in onMetadata.
void ServiceManagerImpl::cancelOpen(const std::shared_ptr<JobContext>& context)
{
    int requestId = 0;
    {
        foundation::LockGuard guard(&context->mutex);
        context->cancelled = true;
        std::swap(requestId, context->metadataRequestId);
    }
    if (requestId != 0) {
        d_metadataManager_p->cancel(requestId);
    }
}

// Turns the metadata answer into the job's result. There are three ways to go: an error is passed
// on unchanged, a success without a schema means the registry's own service is used, and a success
// with a schema builds a new service from it.
void ServiceManagerImpl::onMetadata(const std::string& serviceName,
                                    const std::shared_ptr<JobContext>& context,
                                    const DoneFunction& done, const DetailedResult& result,
                                    const foundation::Blob* schema,
                                    const std::optional<int>& serviceCatalogId,
                                    const std::optional<RequestGuid>& requestId)
{
    QV_LOG_SET_HOLDER(d_logger);
    {
        // Setting `answered` and clearing the id under the lock tells requestMetadata, if it has
        // not yet returned from issuing, not to store the id, and leaves cancelOpen nothing to
        // cancel.
        foundation::LockGuard guard(&context->mutex);
        context->answered = true;
        context->metadataRequestId = 0;
    }
    if (result.errorCode() != 0) {
        done(result, nullptr, requestId);
        return;
    }
    if (!schema) {
        // The held schema is the same or newer.
        QV_LOG_DEBUG << "SCHEMA already present";
        done(result, d_serviceRegistry->findService(serviceName), requestId);
        return;
    }
    const std::shared_ptr<ServiceImpl> service = loadServiceFromBlob(
        serviceName, *schema, [this] { return generateDefaultServiceId(); }, d_allocator_p);
    if (!service) {
        const std::string text = serviceManagerImpl::badSchemaText(serviceName);
        QV_LOG_ERROR << text;
        done(DetailedResult(1, text, serviceManagerImpl::k_SOURCE,
                            serviceManagerImpl::k_UNCLASSIFIED),
             nullptr, requestId);
        return;
    }
    SchemaDownloadCallback downloadCallback;
    {
        // The callback is copied under the lock and called outside it, so it may itself call
        // setSchemaDownloadCallback without blocking on `d_callbackMutex`. It sees just those
        // blobs that yielded the requested service.
        foundation::LockGuard guard(&d_callbackMutex);
        downloadCallback = d_schemaDownloadCallback;
    }
    if (downloadCallback) {
        downloadCallback(serviceName, *schema);
    }
    // The service is given its admin holder and catalog id before `done` passes it on, so the
    // service callback and the registry receive it complete.
    service->setAdminServiceHolder(d_adminServiceHolder);
    service->setRequestedServiceId(serviceCatalogId);
    done(DetailedResult::success(), service, requestId);
}

// Last step of an open, for success and failure alike. The order is: forget the pending entry,
// register the service, publish the status event, call the opener. By the time `callback` runs,
// the registry has been updated, and a cancel for this correlation id no longer finds the open.
void ServiceManagerImpl::completeOpen(const std::string& serviceName,
                                      const CorrelationId& correlationId,
                                      const OpenCallback& callback, const DetailedResult& result,
                                      const std::shared_ptr<ServiceImpl>& service,
                                      const std::optional<RequestGuid>& requestId)
{
    QV_LOG_SET_HOLDER(d_logger);
    // The cluster service's outcome is logged instead of published, so the application gets no
    // SERVICE_STATUS event for it. Its `callback` is still called.
    const bool isCluster = serviceName == k_CLUSTER_SERVICE_NAME;
    {
        foundation::LockGuard guard(&d_mutex);
        d_pendingJobs.erase(correlationId);
    }
    if (result.errorCode() != 0) {
        if (isCluster) {
            QV_LOG_WARN << "Cluster service has failed to be opened";
        }
        else {
            publishOpenOutcome(serviceName, correlationId, result, requestId);
        }
    }
    else {
        // Runs before the registry is handed the service, so a callback that needs the service
        // should use its argument and not look it up by name.
        if (d_serviceCallback) {
            d_serviceCallback(service);
        }
        d_serviceRegistry->setService(serviceName, service);
        if (isCluster) {
            QV_LOG_INFO << "Cluster service has been successfully opened";
        }
        else {
            publishOpenOutcome(serviceName, correlationId, result, requestId);
        }
    }
    if (callback) {
        // On failure the opener gets null, whatever service pointer came with the result.
        callback(result, result.errorCode() == 0 ? service : nullptr);
    }
}

// Publishes a SERVICE_STATUS event with one message: the failure type with its reason when the
// error code is non-zero, the opened type otherwise. Without an admin holder, or if the message
// cannot be created, nothing is published and the open's result is unaffected.
void ServiceManagerImpl::publishOpenOutcome(const std::string& serviceName,
                                            const CorrelationId& correlationId,
                                            const DetailedResult& result,
                                            const std::optional<RequestGuid>& requestId)
{
    QV_LOG_SET_HOLDER(d_logger);
    if (!d_adminServiceHolder) {
        return;
    }
    const std::shared_ptr<DataDictionaryImpl>& dictionary =
        d_adminServiceHolder->adminDictionary();
    std::shared_ptr<MessageImpl> message;
    if (result.errorCode() != 0) {
        // An empty subcategory is passed as null, so that "none given" differs from an empty text.
        message = AdminDictionaryUtil::createMessageWithReason(
            dictionary, d_allocator_p, serviceManagerImpl::k_SERVICE_OPEN_FAILURE,
            result.source().c_str(), result.category().c_str(),
            result.subcategory().empty() ? nullptr : result.subcategory().c_str(),
            result.errorCode(), result.description().c_str(), correlationId, std::nullopt,
            requestId);
    }
    else {
        message = AdminDictionaryUtil::createMessage(
            dictionary, d_allocator_p, serviceManagerImpl::k_SERVICE_OPENED, correlationId,
            requestId);
    }
    if (!message) {
        return;
    }
    const Name serviceNameElement = serviceManagerImpl::elementNames().serviceName;
    if (FieldImpl* const root = message->fieldImpl().get();
        root && serviceManagerImpl::defines(*root, serviceNameElement)) {
        root->setElementString(serviceNameElement, serviceName.c_str(), true);
    }
    const std::shared_ptr<EventImpl> event = std::make_shared<SimpleEvent>(
        EventImpl::SERVICE_STATUS, message, SimpleEvent::Callback(), d_allocator_p);
    QV_LOG_DEBUG << "Publishing message: " << *message;
    if (d_eventPublisher) {
        d_eventPublisher->publish(event);
    }
}

// Makes a service from a blob at once, with no job, metadata request or status event. Returns 0
// when it was taken in, -1 when the blob does not yield the named service, and 1 when it was
// refused, for instance as a duplicate.
int ServiceManagerImpl::loadService(const std::string& serviceName,
                                    const foundation::Blob& schema)
{
    QV_LOG_SET_HOLDER(d_logger);
    const std::shared_ptr<ServiceImpl> service = loadServiceFromBlob(
        serviceName, schema, [this] { return generateDefaultServiceId(); }, d_allocator_p);
    if (!service) {
        QV_LOG_ERROR << serviceManagerImpl::badSchemaText(serviceName);
        return -1;
    }
    // The admin service goes into the holder, not into the registry, and the service callback is
    // not told of it. It is accepted once: with an admin service already in place, or no holder to
    // put it in, the call returns 1.
    if (serviceName == k_ADMIN_SERVICE_NAME) {
        if (!d_adminServiceHolder || d_adminServiceHolder->adminService()) {
            QV_LOG_WARN << "Duplicate loadService request for service " << serviceName
                        << " refused";
            return 1;
        }
        d_adminServiceHolder->setAdminService(service, service->dataDictionary());
        QV_LOG_INFO << "Service " << serviceName << " instantiated from metadata blob";
        return 0;
    }
    service->setAdminServiceHolder(d_adminServiceHolder);
    if (d_serviceCallback) {
        d_serviceCallback(service);
    }
    // addService decides and inserts in one call, so its result, not an earlier lookup, tells
    // whether the name was already taken.
    if (!d_serviceRegistry->addService(serviceName, service)) {
        QV_LOG_WARN << "Duplicate loadService request for service " << serviceName
                    << " refused";
        return 1;
    }
    QV_LOG_INFO << "Service " << serviceName << " instantiated from metadata blob";
    return 0;
}

void ServiceManagerImpl::setSchemaDownloadCallback(const SchemaDownloadCallback& callback)
{
    foundation::LockGuard guard(&d_callbackMutex);
    d_schemaDownloadCallback = callback;
}

int ServiceManagerImpl::generateDefaultServiceId()
{
    QV_LOG_SET_HOLDER(d_logger);
    // fetch_add returns the value before the increment, and concurrent loads get different ids.
    // Counting starts at INT_MIN, so the first ids are -2147483648 and -2147483647, far from the
    // positive range.
    const int id = d_nextDefaultServiceId.fetch_add(1);
    QV_LOG_DEBUG << "Generating default Service Id: " << id;
    return id;
}

// ---- cancel and stop

void ServiceManagerImpl::cancel(const CorrelationId& correlationId)
{
    // The shared context is copied out and `d_mutex` released before the job is cancelled, because
    // a completion set off by the cancel takes that mutex in completeOpen. An unknown id, or an
    // open already completed, is a no-op.
    std::shared_ptr<JobContext> context;
    {
        foundation::LockGuard guard(&d_mutex);
        const auto found = d_pendingJobs.find(correlationId);
        if (found == d_pendingJobs.end()) {
            return;
        }
        context = found->second;
    }
    // Must come before the id is read; see jobSubmitted for the other half. If the id is still 0,
    // the submitting thread finds this flag and does the cancelling.
    context->cancelRequested.store(true);
    const int jobId = context->jobId.load();
    if (jobId != 0) {
        cancelJob(context, jobId);
    }
}

// Stops the job manager but leaves the lifetime guard open, so callbacks already on their way can
// still reach this manager. Closing the guard is left to the destructor. The argument has no
// effect.
void ServiceManagerImpl::stop(bool)
{
    d_jobManager_mp->stop();
}

// ---- registration

bool ServiceManagerImpl::isPartlyRegisteredOn(const std::string& serviceName,
                                              const ConnectionContext& context)
{
    // True needs both a partial registration under this name and this very connection in its
    // entry; being partly registered on another connection does not count.
    foundation::LockGuard guard(&d_registrationMutex);
    const auto found = d_partialRegistrations.find(serviceName);
    return found != d_partialRegistrations.end() && found->second.count(context) != 0;
}

std::string ServiceManagerImpl::partlyRegisteredServiceName(int resolutionServiceId,
                                                            const ConnectionContext& context)
{
    // Each entry pairs a service name with the connections it is partly registered on. An empty
    // string means that the id is unknown or that the connection is not among them.
    foundation::LockGuard guard(&d_registrationMutex);
    const auto found = d_partialResolutionIds.find(resolutionServiceId);
    if (found == d_partialResolutionIds.end() || found->second.second.count(context) == 0) {
        return std::string();
    }
    return found->second.first;
}

// ---- connections

std::vector<ConnectionContext> ServiceManagerImpl::activeConnections() const
{
    // Returns a copy taken under the lock, so callers can iterate without holding it; connections
    // that come or go afterwards do not show in it.
    foundation::LockGuard guard(&d_registrationMutex);
    return std::vector<ConnectionContext>(d_activeConnections.begin(),
                                          d_activeConnections.end());
}

void ServiceManagerImpl::makeAvailabilityMessage(std::shared_ptr<MessageImpl>* out,
                                                 const std::string& serviceName,
                                                 const std::optional<ConnectionContext>& added,
                                                 const std::optional<ConnectionContext>& removed,
                                                 const std::set<ConnectionContext>& connections)
{
    // Without a platform proxy the address is an empty string, not absent: an added connection
    // still sets `serverAdded`, and the message gets an endpoint with an empty address.
    const auto addressOf = [this](const ConnectionContext& context) {
        return d_platformProxy ? d_platformProxy->endpointDescription(context) : std::string();
    };
    std::vector<std::string> servers;
    servers.reserve(connections.size());
    // Addresses follow the set's ordering of the connections, not the order in which they came up.
    for (const ConnectionContext& context : connections) {
        servers.push_back(addressOf(context));
    }
    std::optional<std::string> serverAdded;
    std::optional<std::string> serverRemoved;
    if (added) {
        serverAdded = addressOf(*added);
    }
    if (removed) {
        serverRemoved = addressOf(*removed);
    }
    d_msgFactory_mp->createServiceAvailabilityInfo(out, serviceName, serverAdded, serverRemoved,
                                                   servers);
}

// ---- lookups

std::shared_ptr<ServiceImpl> ServiceManagerImpl::findServiceById(int serviceId)
{
    return d_serviceRegistry->findServiceById(serviceId);
}

// Several services can share one id, so this returns all that the registry reports, and an empty
// vector if it adds none.
std::vector<std::shared_ptr<ServiceImpl>> ServiceManagerImpl::findServicesById(int serviceId)
{
    std::vector<std::shared_ptr<ServiceImpl>> services;
    d_serviceRegistry->findServicesById(serviceId, services);
    return services;
}

std::shared_ptr<ServiceImpl> ServiceManagerImpl::getService(const std::string& serviceName)
{
    return d_serviceRegistry->findService(serviceName);
}

std::shared_ptr<ServiceImpl> ServiceManagerImpl::service(const std::string& name)
{
    return getService(name);
}

std::shared_ptr<ServiceImpl> ServiceManagerImpl::findServiceInstance(
    const std::string& serviceName, bool* created)
{
    return d_serviceRegistry->findServiceInstance(serviceName, created);
}

std::shared_ptr<ServiceImpl> ServiceManagerImpl::findRegisteredServiceById(int serviceId)
{
    return d_serviceRegistry->findRegisteredServiceById(serviceId);
}

}  // namespace qvlink
