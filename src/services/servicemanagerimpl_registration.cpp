// The registration road of `ServiceManagerImpl`: the registration job,
// its checks and code reservation, the choice of connections, the answers
// of the registration messenger, deregistration, connection events and
// sub-service code changes.

#include "src/services/servicemanagerimpl.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "foundation/logging/logmessage.h"
#include "src/common/errorutil.h"
#include "src/common/lifetimeguard.h"
#include "src/common/logattributes.h"
#include "src/common/name.h"
#include "src/common/userhandleimpl.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventimpl.h"
#include "src/events/eventpublisher.h"
#include "src/events/simpleevent.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/admindictionaryutil.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "src/services/serviceregistry.h"

namespace qvlink {
namespace {
namespace serviceManagerRegistration {

using Options = ServiceRegistrationOptionsImpl;

// This must equal `ServiceManagerImpl_Job::e_REGISTRATION`: `registerService` submits its jobs
// with it, and `deregisterService` finds them again through `takeRegistrationJobs`, which selects
// registration jobs. It is also the number printed in the text of `interrupted`.
constexpr int k_REGISTRATION_JOB = 1;
// These three choose the admin message that is created: `onRegistrationJobDone` announces the
// first two as the end of a job, and `deregisterService` announces the third when it has withdrawn
// something that was registered.
constexpr int k_SERVICE_REGISTERED = 11;
constexpr int k_SERVICE_REGISTER_FAILURE = 12;
constexpr int k_SERVICE_DEREGISTERED = 13;
constexpr char k_SOURCE[] = "ServiceManager";
constexpr char k_UNCLASSIFIED[] = "UNCLASSIFIED";
constexpr char k_BAD_ARGS[] = "BAD_ARGS";
constexpr char k_NOT_AUTHORIZED[] = "NOT_AUTHORIZED";
constexpr char k_ALREADY_REGISTERED[] =
    "A part of requested service registration already registered";
// Applied to the generated id in `uniqueGroupId` and to the held id whenever `optionsForParts`
// builds a re-registration.
constexpr std::size_t k_MAX_GROUP_ID_LENGTH = 64;

// Maps the 26 ASCII capitals and leaves other bytes alone, independent of the locale, so the order
// built on it does not change with the process's settings.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// -1, 0 or 1 as `lhs` sorts before, with or after `rhs` ignoring ASCII
// case, bytes compared unsigned, a proper prefix first.
int compareNames(std::string_view lhs, std::string_view rhs)
{
    const std::size_t n = std::min(lhs.size(), rhs.size());
    for (std::size_t i = 0; i < n; ++i) {
        // The casts keep the order the same on platforms where plain `char` is signed. There a
        // byte such as 0xE9 would be negative and sort before 'a' instead of after 'z'.
        const unsigned char a = static_cast<unsigned char>(lower(lhs[i]));
        const unsigned char b = static_cast<unsigned char>(lower(rhs[i]));
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
    // Reached when the common part is equal. For "ab" and "ABC", n is 2, both bytes match after
    // lowering, and 2 < 3 gives -1; "AB" and "ab" give 0.
    return lhs.size() < rhs.size() ? -1 : (lhs.size() > rhs.size() ? 1 : 0);
}

// Equality under the same rule as `compareNames`; names of different length are settled by the
// size test without looking at their bytes.
bool sameName(std::string_view lhs, std::string_view rhs)
{
    return lhs.size() == rhs.size() && compareNames(lhs, rhs) == 0;
}

// A registration job once its body has started, and whether it was
// cancelled before that.
struct RunningJob {
    // Guards both fields below. The body stores `job` and reads `cancelled` in one locked step,
    // while the cancel function sets `cancelled` and reads `job` in another, so whichever runs
    // second sees what the first one left.
    foundation::Mutex mutex;
    // Weak because the job owns the functions that own this record; a shared pointer here would
    // close a cycle and keep the job alive.
    std::weak_ptr<ServiceManagerImpl_Job> job;
    // Set by the cancel function even when the job is already known; the body reads it once, at
    // its start.
    bool cancelled = false;
};

// True while the job is pending or running. The answer is a snapshot that another thread can
// outdate at once, so `doRegister` asks again under `d_registrationMutex` before it starts or
// records anything.
bool isLive(const ServiceManagerImpl_Job& job)
{
    const int state = job.state();
    return state != ServiceManagerImpl_Job::e_CANCELLED &&
           state != ServiceManagerImpl_Job::e_FINISHED;
}

// Builds a failure that comes from this manager and not from the platform. The code has to be
// nonzero, because `onRegistrationJobDone` takes an error code of 0 as success.
DetailedResult managerFailure(int code, const std::string& description, const char* category)
{
    return DetailedResult(code, description, k_SOURCE, category);
}

// The end of a registration job that a cancel or a deregistration took back.
DetailedResult interrupted(const std::string& serviceName)
{
    // Code 1 sends this result down the failure branch of `onRegistrationJobDone`. For a service
    // "abc" the text reads "Active job 1 for service abc interrupted."
    return DetailedResult(1,
                          "Active job " + std::to_string(k_REGISTRATION_JOB) + " for service " +
                              serviceName + " interrupted.",
                          k_SOURCE, "CANCELLED");
}

// The codes of `parts` of `service`: publishing its service id, operations
// their distinct ids, resolution parts their ids when set.
std::vector<int> codesOfParts(const ServiceImpl& service, int parts)
{
    // Reserving and releasing both derive their list here, so they agree as long as they get the
    // same parts. `PART_DEFAULT` contributes no code, which is why the parts have to be resolved
    // first.
    std::vector<int> codes;
    if (parts & Options::PART_PUBLISHING) {
        codes.push_back(service.serviceId());
    }
    if (parts & Options::PART_OPERATIONS) {
        service.collectOperationServiceIds(codes);
    }
    if ((parts & Options::PART_SUBSCRIBER_RESOLUTION) && service.subscriberResolutionServiceId()) {
        codes.push_back(*service.subscriberResolutionServiceId());
    }
    if ((parts & Options::PART_PUBLISHER_RESOLUTION) && service.publisherResolutionServiceId()) {
        codes.push_back(*service.publisherResolutionServiceId());
    }
    return codes;
}

// Resolves `PART_DEFAULT` from the service, else checks the requested
// parts: 0, or -2 (operations), -3, -4 (resolution ids), -5 (no part).
int resolveParts(Options* options, const ServiceImpl& service)
{
    // The options are rewritten only in the default branch. Parts requested explicitly alongside
    // `PART_DEFAULT` are kept and skip the checks of the other branch.
    int parts = options->partsToRegister();
    if (parts & Options::PART_DEFAULT) {
        if (service.numEventDefinitions() > 0) {
            parts |= Options::PART_PUBLISHING;
        }
        if (service.numOperations() > 0) {
            parts |= Options::PART_OPERATIONS;
        }
        // The default adds the resolution parts only for contributor type 0. An explicit request
        // for them is tested for the id alone.
        if (service.subscriberResolutionServiceId() && service.contributorType() == 0) {
            parts |= Options::PART_SUBSCRIBER_RESOLUTION;
        }
        if (service.publisherResolutionServiceId() && service.contributorType() == 0) {
            parts |= Options::PART_PUBLISHER_RESOLUTION;
        }
        // The resolved value becomes part of the `RegistrationKey`, so the flag must not stay in
        // it. A service with event definitions, no operations and no resolution ids resolves to
        // `PART_PUBLISHING` alone.
        parts &= ~Options::PART_DEFAULT;
        options->setPartsToRegister(parts);
    }
    else {
        if ((parts & Options::PART_OPERATIONS) && service.numOperations() == 0) {
            return -2;
        }
        if ((parts & Options::PART_SUBSCRIBER_RESOLUTION) &&
            !service.subscriberResolutionServiceId()) {
            return -3;
        }
        if ((parts & Options::PART_PUBLISHER_RESOLUTION) &&
            !service.publisherResolutionServiceId()) {
            return -4;
        }
    }
    // Also reached after the default branch: a service that offers nothing to register resolves to
    // 0 and is refused with -5.
    return parts == 0 ? -5 : 0;
}

// The options a service holds; the defaults for one that holds none.
std::shared_ptr<const Options> heldOptions(const ServiceImpl& service)
{
    // The result is never null, so callers can dereference it directly. For a service without
    // options it is a fresh object that is not stored in the service.
    std::shared_ptr<const Options> held = service.registrationOptions();
    return held ? held : std::make_shared<const Options>();
}

// 0 register the parts, 1 already registered as asked, 2 only the ranges
// differ, 3 in conflict.
int compareWithRegistration(const Options& options, const ServiceImpl& service)
{
    // Works on a copy because `resolveParts` writes the expanded parts back. Parts that cannot be
    // resolved count as a conflict, so the caller reports the service as already registered.
    Options copy(options);
    if (resolveParts(&copy, service) != 0) {
        return 3;
    }
    const std::shared_ptr<const Options> held = heldOptions(service);
    const int n = copy.partsToRegister();
    const int h = held->partsToRegister();
    // Group id and priority matter only when both sides include publishing; a request for other
    // parts may differ in them without causing a conflict.
    if ((n & h & Options::PART_PUBLISHING) &&
        (copy.groupId() != held->groupId() ||
         copy.servicePriority() != held->servicePriority())) {
        return 3;
    }
    // With publishing and operations held, a request for publishing alone is fully covered and
    // yields 1 or 2. With publishing held, a request for operations shares nothing and yields 0,
    // while a request for both overlaps in part and yields 3.
    if ((n & h) == n) {
        return copy.activeSubServiceCodeRanges() == held->activeSubServiceCodeRanges() ? 1 : 2;
    }
    return (n & h) == 0 ? 0 : 3;
}

// New options from the held ones (group id cut to 64 characters, priority,
// ranges) with `parts`.
std::shared_ptr<const Options> optionsForParts(const ServiceImpl& service, int parts)
{
    // Copies the held options before changing them, as other holders share the same object.
    // Narrowing the parts to one key keeps the key of the new request equal to the registered key
    // it renews.
    const std::shared_ptr<const Options> held = heldOptions(service);
    auto options = std::make_shared<Options>(*held);
    options->setGroupId(std::string_view(held->groupId()).substr(0, k_MAX_GROUP_ID_LENGTH));
    options->setPartsToRegister(parts);
    return options;
}

// Merges a successful registration's options into the service's held
// ones: with publishing, `options` with the held parts added; otherwise
// the held options with the new parts added; `PART_DEFAULT` cleared.
void mergeRegistrationOptions(ServiceImpl* service, const Options& options)
{
    // A new object replaces the held one instead of changing it, because
    // `UnconfirmedRegistration::heldBefore` may still point to the old one for a later restore.
    // With publishing held and operations added, the held group id, priority and ranges stay and
    // both part bits are set.
    const std::shared_ptr<const Options> held = heldOptions(*service);
    std::shared_ptr<Options> merged;
    if (options.partsToRegister() & Options::PART_PUBLISHING) {
        merged = std::make_shared<Options>(options);
    }
    else {
        merged = std::make_shared<Options>(*held);
    }
    merged->setPartsToRegister((options.partsToRegister() | held->partsToRegister()) &
                               ~Options::PART_DEFAULT);
    service->setRegistrationOptions(merged);
}

// Whether the identity may publish to `code`: authorized and the code one
// of its published service codes.
bool mayPublishTo(const UserHandleImpl* identity, int code)
{
    // A null identity may publish to no code, so a service of contributor type 1 with at least one
    // operation code cannot be registered without an authorized identity.
    if (!identity || !identity->isAuthorized()) {
        return false;
    }
    const UserHandleImpl::IntList codes =
        identity->entitlements(UserHandleImpl::e_PUBLISHED_SERVICE_CODES);
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Fills the element only when the root is a non-array whose schema defines `serviceName`; a
// message of another shape is left as it was and is still published by the callers.
void setServiceNameElement(MessageImpl& message, const std::string& serviceName)
{
    static const Name k_SERVICE_NAME("serviceName");
    FieldImpl* const root = message.fieldImpl().get();
    if (!root || root->isArray()) {
        return;
    }
    const SchemaFieldDefImpl* const definition = root->definition();
    const SchemaTypeDefImpl* const type = definition ? definition->typeDefinition() : nullptr;
    if (type && type->findElementDefinition(k_SERVICE_NAME)) {
        root->setElementString(k_SERVICE_NAME, serviceName.c_str(), true);
    }
}

}  // namespace serviceManagerRegistration
}  // namespace

namespace smr = serviceManagerRegistration;

// Under this order "Abc" and "ABC" are one key, in line with the job queues, which also ignore
// ASCII case.
bool ServiceManagerImpl::NameLess::operator()(const std::string& lhs,
                                              const std::string& rhs) const
{
    return smr::compareNames(lhs, rhs) < 0;
}

// The name decides first, so the keys of one service lie next to each other whatever their parts.
// The range scans from `{name, INT_MIN}` to `{name, INT_MAX}` depend on that.
bool ServiceManagerImpl::KeyLess::operator()(const RegistrationKey& lhs,
                                             const RegistrationKey& rhs) const
{
    const int byName = smr::compareNames(lhs.name, rhs.name);
    return byName != 0 ? byName < 0 : lhs.parts < rhs.parts;
}

// ---- submission

int ServiceManagerImpl::registerService(const std::string& serviceName,
                                        const std::shared_ptr<UserHandleImpl>& identity,
                                        const CorrelationId& correlationId,
                                        const ServiceRegistrationOptionsImpl& options,
                                        const OpenCallback& callback)
{
    // The body runs later on a dispatcher thread, so it needs its own copy of the options. An
    // empty group id is replaced by the manager's shared one before the job is queued.
    auto copy = std::make_shared<Options>(options);
    if (copy->groupId().empty()) {
        copy->setGroupId(uniqueGroupId());
    }
    const OptionsPtr shared = copy;

    // The functions below capture a raw `this`, which they use only inside
    // `LifetimeGuard::runIfOpen`. A new callback that touches the manager needs the same wrapping.
    const std::weak_ptr<LifetimeGuard> life = d_lifetime;
    // A running job's cancellation may come before its body has started:
    // whichever of the two comes second ends the job.
    const auto running = std::make_shared<smr::RunningJob>();
    // Runs at the job's end, whatever ended it. `job` is null when the body never ran, for
    // instance after a refused submission or a cancel while pending, and `onRegistrationJobDone`
    // has to cope with that.
    ServiceManagerImpl_Job::ResultCallback completion =
        [this, life, running, identity, serviceName, correlationId, callback](
            const DetailedResult& result, const std::shared_ptr<ServiceImpl>& service,
            const std::optional<RequestGuid>& requestId) {
            JobPointer job;
            {
                foundation::LockGuard guard(&running->mutex);
                job = running->job.lock();
            }
            LifetimeGuard::runIfOpen(life, [&] {
                onRegistrationJobDone(job, identity, serviceName, correlationId, callback, result,
                                      service, requestId);
            });
        };
    const std::shared_ptr<JobContext> context = std::make_shared<JobContext>();
    context->serviceName = serviceName;
    {
        // Stored before `addJob`, since the job may run and end on another thread before that call
        // returns. Its end erases the entry, and an entry added afterwards would stay behind.
        foundation::LockGuard guard(&d_mutex);
        d_pendingJobs[correlationId] = context;
    }
    // The done function is left unused: the registration paths end the job through `job->done` or
    // `completeRegistrationJob`, often long after this body has returned.
    ServiceManagerImpl_Job::Body body = [this, life, identity, shared, running](
                                            const std::shared_ptr<ServiceManagerImpl_Job>& job,
                                            const DoneFunction&) {
        bool cancelled = false;
        {
            foundation::LockGuard guard(&running->mutex);
            running->job = job;
            cancelled = running->cancelled;
        }
        LifetimeGuard::runIfOpen(life, [&] {
            if (cancelled) {
                cancelRegistration(job);
            }
            else {
                registrationJobBody(job, identity, shared);
            }
        });
    };
    ServiceManagerImpl_Job::CancelFunction cancelFunction = [this, life, running] {
        JobPointer job;
        {
            foundation::LockGuard guard(&running->mutex);
            running->cancelled = true;
            job = running->job.lock();
        }
        // Without a job the body has not started yet; the flag set above makes the body call
        // `cancelRegistration` itself.
        if (job) {
            LifetimeGuard::runIfOpen(life, [&] { cancelRegistration(job); });
        }
    };
    const int jobId = d_jobManager_mp->addJob(serviceName, smr::k_REGISTRATION_JOB, body,
                                              cancelFunction, completion);
    jobSubmitted(context, jobId);
    // 0 means that the job was queued, not that the service is registered; that outcome arrives
    // through the callback. A refused submission is reported both ways, by the callback and by the
    // error returned here.
    return jobId != 0 ? 0 : QVLINK_ERROR_ILLEGAL_STATE;
}

// Replaces the observer, and an empty function switches it off. `notifyObserver` copies the
// function before calling it, so a call already under way can still reach the previous observer.
void ServiceManagerImpl::setRegistrationObserver(const RegistrationObserver& observer)
{
    foundation::LockGuard guard(&d_observerMutex);
    d_registrationObserver = observer;
}

// Takes ownership. The registration mutex is the right one here because the registration paths use
// the messenger while holding it. `ensureServiceManagerComm` keeps a messenger set here, as it
// creates one only when there is none.
void ServiceManagerImpl::setServiceManagerComm(std::unique_ptr<ServiceManagerComm> comm)
{
    foundation::LockGuard guard(&d_registrationMutex);
    d_serviceManagerComm_mp = std::move(comm);
}

void ServiceManagerImpl::setTestHook(const TestHook& hook)
{
    foundation::LockGuard guard(&d_observerMutex);
    d_testHook = hook;
}

void ServiceManagerImpl::setUniqueIdMaker(const UniqueIdMaker& maker)
{
    foundation::LockGuard guard(&d_observerMutex);
    d_uniqueIdMaker = maker;
}

// The hook is copied under the lock and called outside it, so the hook itself may use the setters
// that take `d_observerMutex`.
void ServiceManagerImpl::runTestHook(TestPoint point)
{
    TestHook hook;
    {
        foundation::LockGuard guard(&d_observerMutex);
        hook = d_testHook;
    }
    if (hook) {
        hook(point);
    }
}

std::string ServiceManagerImpl::uniqueGroupId()
{
    {
        // Registrations without a group id share one id for the manager's lifetime, and once it is
        // stored this first check answers alone.
        foundation::LockGuard guard(&d_registrationMutex);
        if (!d_uniqueGroupId.empty()) {
            return d_uniqueGroupId;
        }
    }
    // Made outside the lock: the first id looks the host up, and answers
    // and connection events must not wait for that.
    UniqueIdMaker maker;
    {
        foundation::LockGuard guard(&d_observerMutex);
        maker = d_uniqueIdMaker;
    }
    const std::string made =
        (maker ? maker() : ServiceRegistrationOptionsImplUtil::makeUniqueId())
            .substr(0, smr::k_MAX_GROUP_ID_LENGTH);
    foundation::LockGuard guard(&d_registrationMutex);
    // Two threads may both have made an id meanwhile. The first one stored wins and the other is
    // dropped, so both callers return the same value.
    if (d_uniqueGroupId.empty()) {
        d_uniqueGroupId = made;
    }
    return d_uniqueGroupId;
}

// ---- the job's body

void ServiceManagerImpl::cancelRegistration(const JobPointer& job)
{
    // Ends a running job early: gives up the keys it still waits for, takes back a first success
    // that is not confirmed, then finishes the job as interrupted. Must be called without
    // `d_registrationMutex`, which it takes itself.
    QV_LOG_SET_HOLDER(d_logger);
    const std::string& name = job->serviceName();
    {
        foundation::LockGuard guard(&d_registrationMutex);
        const RegistrationKey first{name, INT_MIN};
        const RegistrationKey last{name, INT_MAX};
        // Visits the waiting keys of this name for any combination of parts. `forgetWaitingKey`
        // compares the job, so an entry that belongs to a different job stays.
        for (auto it = d_pendingRegistrations.lower_bound(first);
             it != d_pendingRegistrations.end() && !KeyLess()(last, it->first);) {
            // Copies the key and moves on before the call, because `forgetWaitingKey` may erase
            // this entry, which would invalidate both the iterator and a reference to its key.
            const RegistrationKey key = (it++)->first;
            forgetWaitingKey(key, job);
        }
        // A first success the job's end has not confirmed yet is taken back
        // too: the job ends interrupted, so nothing of it may stay.
        if (const auto found = d_unconfirmed.find(job->jobId()); found != d_unconfirmed.end()) {
            withdrawUnconfirmed(&found->second);
        }
    }
    // Called after the mutex is released, because the job's result callback leads to
    // `onRegistrationJobDone`, which locks `d_registrationMutex` again.
    job->done(smr::interrupted(name), std::shared_ptr<ServiceImpl>(), std::nullopt);
}

void ServiceManagerImpl::registrationJobBody(const JobPointer& job,
                                             const std::shared_ptr<UserHandleImpl>& identity,
                                             const OptionsPtr& options)
{
    // Picks the road for the job: load an unknown service first, settle a repeated registration
    // locally where possible, or go on to `doRegister`. A job that is no longer live is left to
    // whoever ended it.
    if (!smr::isLive(*job)) {
        return;
    }
    const std::string& name = job->serviceName();
    const std::shared_ptr<ServiceImpl> service = d_serviceRegistry->findService(name);
    if (!service) {
        // The schema has to be fetched before the parts and codes can be known. The job stays
        // running meanwhile and continues in `onRegistrationSchemaReady`.
        const std::weak_ptr<LifetimeGuard> life = d_lifetime;
        const auto context = std::make_shared<JobContext>();
        context->serviceName = name;
        requestMetadata(name, context, std::nullopt,
                        [this, life, job, identity, options](
                            const DetailedResult& status,
                            const std::shared_ptr<ServiceImpl>& opened,
                            const std::optional<RequestGuid>&) {
                            LifetimeGuard::runIfOpen(life, [&] {
                                onRegistrationSchemaReady(job, identity, options, status, opened);
                            });
                        });
        return;
    }
    if (service->isRegistered()) {
        // Identities are compared by pointer, so a second handle counts as a different identity
        // even if it stands for the same user.
        if (service->registeredIdentity() != identity) {
            completeRegistrationJob(
                job, smr::managerFailure(1, smr::k_ALREADY_REGISTERED, smr::k_UNCLASSIFIED),
                service, std::nullopt);
            return;
        }
        switch (smr::compareWithRegistration(*options, *service)) {
          case 0:
            // Nothing requested overlaps with what is held, so the new parts are registered under
            // a key of their own beside the existing one.
            doRegister(job, identity, options, DetailedResult::success(), service);
            return;
          case 1:
            completeRegistrationJob(job, DetailedResult::success(), service, std::nullopt);
            return;
          case 2:
            // The parts are registered already, so no registration request is needed. The
            // requested ranges go out as activations with an empty list of deactivations.
            // `updateSubServiceCodes` locks `d_registrationMutex`, which is not held here.
            updateSubServiceCodes(name, ServiceRegistrationOptionsImplUtil::activeRangeList(*options),
                                  {});
            completeRegistrationJob(job, DetailedResult::success(), service, std::nullopt);
            return;
          default:
            completeRegistrationJob(
                job, smr::managerFailure(1, smr::k_ALREADY_REGISTERED, smr::k_UNCLASSIFIED),
                service, std::nullopt);
            return;
        }
    }
    doRegister(job, identity, options, DetailedResult::success(), service);
}

void ServiceManagerImpl::onRegistrationSchemaReady(const JobPointer& job,
                                                   const std::shared_ptr<UserHandleImpl>& identity,
                                                   const OptionsPtr& options,
                                                   const DetailedResult& status,
                                                   const std::shared_ptr<ServiceImpl>& service)
{
    if (status.errorCode() == 0 && service) {
        const Name resolution = service->resolutionServiceName();
        // A service can name a different service that does its resolution, and that one is loaded
        // first. If it names itself, its schema has just arrived and a second request would be
        // pointless.
        if (resolution.length() != 0 && !smr::sameName(resolution.view(), job->serviceName())) {
            const std::string resolutionName(resolution.view());
            const std::weak_ptr<LifetimeGuard> life = d_lifetime;
            const auto context = std::make_shared<JobContext>();
            context->serviceName = resolutionName;
            requestMetadata(
                resolutionName, context, std::nullopt,
                [this, life, job, identity, options, service, resolutionName](
                    const DetailedResult& resolutionStatus,
                    const std::shared_ptr<ServiceImpl>& resolutionService,
                    const std::optional<RequestGuid>&) {
                    LifetimeGuard::runIfOpen(life, [&] {
                        if (resolutionStatus.errorCode() == 0 && resolutionService) {
                            if (d_serviceCallback) {
                                d_serviceCallback(resolutionService);
                            }
                            // Stored before `doRegister` continues, so the resolution service can
                            // be found by name from then on. If loading it failed, its status is
                            // passed on and fails the registration of the main service too.
                            d_serviceRegistry->setService(resolutionName, resolutionService);
                        }
                        doRegister(job, identity, options, resolutionStatus, service);
                    });
                });
            return;
        }
    }
    // A success status without a service would pass the status check in `doRegister` and be
    // dereferenced there, so it is turned into a failure first.
    if (status.errorCode() == 0 && !service) {
        doRegister(job, identity, options,
                   smr::managerFailure(-1, "Invalid service", smr::k_BAD_ARGS), service);
        return;
    }
    doRegister(job, identity, options, status, service);
}

void ServiceManagerImpl::doRegister(const JobPointer& job,
                                    const std::shared_ptr<UserHandleImpl>& identity,
                                    const OptionsPtr& options, const DetailedResult& status,
                                    const std::shared_ptr<ServiceImpl>& service)
{
    QV_LOG_SET_HOLDER(d_logger);
    if (!smr::isLive(*job)) {
        return;
    }
    if (status.errorCode() != 0) {
        completeRegistrationJob(job, status, service, std::nullopt);
        return;
    }
    // `resolveParts` writes into the options while the original is shared and const. From here on
    // the resolved copy is used, and its parts form the key of the registration.
    auto copy = std::make_shared<Options>(*options);
    if (const int rc = smr::resolveParts(copy.get(), *service); rc != 0) {
        foundation::LogMessage message;
        message << "Service registration failed due to "
                << "invalid service or registration parts"
                << foundation::LogAttribute("ResultCode", rc);
        // The number that tells which check failed goes only to the log; the application gets the
        // same "Invalid service" result for all of them.
        QV_LOG_WARN << message;
        completeRegistrationJob(job, smr::managerFailure(-1, "Invalid service", smr::k_BAD_ARGS),
                                service, std::nullopt);
        return;
    }
    const int parts = copy->partsToRegister();
    // Reserved before anything is sent, so two registrations in this session cannot claim the same
    // code. From here on, each exit of this method that does not go ahead has to release the codes
    // again.
    if (!reserveServiceCodes(*service, parts)) {
        QV_LOG_WARN << "Service registration failed because "
                    << "some service codes are already registered.";
        completeRegistrationJob(
            job, smr::managerFailure(-1, "Service code already registered", smr::k_BAD_ARGS),
            service, std::nullopt);
        return;
    }
    // Needed before the job ends: the first success may call `syncSubServiceCodes`, which sends
    // with the service's registered identity. `onRegistrationJobDone` removes it again if the
    // registration does not stand.
    service->setRegisteredIdentity(identity);

    // For contributor type 1 no request is sent to the platform. The identity's published service
    // codes decide, and the job ends right here.
    if (service->contributorType() == 1) {
        std::vector<int> codes;
        service->collectOperationServiceIds(codes);
        // The set removes duplicates and sorts. Refused codes 7, 3 and 7 give "Service Ids: 3, 7
        // not Authorized".
        std::set<int> refused;
        for (int code : codes) {
            if (!smr::mayPublishTo(identity.get(), code)) {
                refused.insert(code);
            }
        }
        if (!refused.empty()) {
            std::ostringstream text;
            text << "Service Ids: ";
            const char* separator = "";
            for (int code : refused) {
                text << separator << code;
                separator = ", ";
            }
            text << " not Authorized";
            // Nothing will use the codes: they are free again.
            releaseServiceCodes(*service, parts);
            completeRegistrationJob(
                job, smr::managerFailure(-1, text.str(), smr::k_NOT_AUTHORIZED), service,
                std::nullopt);
            return;
        }
        // The reserved codes are all this registration holds: a cancel or a
        // deregistration before the job's end frees them.
        bool current = false;
        {
            foundation::LockGuard guard(&d_registrationMutex);
            // Test and record share one locked step with `deregisterService`, which takes jobs
            // under the same mutex. Either it took the job first and `findJob` fails here, or it
            // finds the recorded entry and frees the codes.
            current = smr::isLive(*job) &&
                      d_jobManager_mp->findJob(job->jobId(), job->serviceName()) == job;
            if (current) {
                UnconfirmedRegistration& reserved = d_unconfirmed[job->jobId()];
                reserved.key = RegistrationKey{std::string(service->name().view()), parts};
                reserved.service = service;
            }
        }
        if (!current) {
            releaseServiceCodes(*service, parts);
            return;
        }
        // Outside the mutex, because ending the job leads to `onRegistrationJobDone`, which takes
        // it. The entry recorded above is confirmed and removed there.
        completeRegistrationJob(job, DetailedResult::success(), service, std::nullopt);
        return;
    }

    bool started = false;
    {
        foundation::LockGuard guard(&d_registrationMutex);
        // Tested again under the mutex that `cancelRegistration` takes. If the job is still live
        // here, a later cancel finds the waiting key and forgets it; if it was cancelled first,
        // nothing is started and the codes are freed below.
        if (smr::isLive(*job)) {
            startRegistration(service, identity, copy, job);
            started = true;
        }
    }
    if (!started) {
        QV_LOG_DEBUG << "registration aborted due to cancellation";
        releaseServiceCodes(*service, parts);
    }
}

void ServiceManagerImpl::addCandidate(std::deque<ConnectionContext>* candidates,
                                      const std::shared_ptr<UserHandleImpl>& identity,
                                      const ConnectionContext& connection)
{
    // Connections the identity is authorized on go to the front, so the one added last is tried
    // first. Without an identity, or with one authorized nowhere, the order of arrival is kept: A,
    // B, C stays A, B, C.
    if (identity && identity->isAuthorizedOn(connection)) {
        candidates->push_front(connection);
    }
    else if (identity && identity->isAuthorized()) {
        // Authorized elsewhere only: not a candidate.
    }
    else {
        candidates->push_back(connection);
    }
}

void ServiceManagerImpl::startRegistration(const std::shared_ptr<ServiceImpl>& service,
                                           const std::shared_ptr<UserHandleImpl>& identity,
                                           const OptionsPtr& options, const JobPointer& job)
{
    QV_LOG_SET_HOLDER(d_logger);
    // Opens the first phase of a registration and expects `d_registrationMutex` to be held. The
    // entry made here keeps what is needed to continue when a connection comes up later.
    PendingRegistration pending;
    pending.service = service;
    pending.identity = identity;
    pending.options = options;
    pending.job = job;
    // With no active connection, or none that suits the identity, the list stays empty. The entry
    // then waits until `connectionActive` adds a candidate.
    for (const ConnectionContext& connection : d_activeConnections) {
        addCandidate(&pending.candidates, identity, connection);
    }
    const std::string name(service->name().view());
    const RegistrationKey key{name, options->partsToRegister()};
    // `emplace` leaves an entry that is already present unchanged, and the call below then draws
    // on that entry's candidates.
    if (!d_pendingRegistrations.emplace(key, std::move(pending)).second) {
        QV_LOG_WARN << "Service " << name << ", part " << key.parts
                    << ", is already present in the pending connections map";
    }
    sendToNextCandidate(service, identity, options, job);
}

ServiceManagerComm::RegistrationCallback ServiceManagerImpl::bindRegistrationResponse(
    int requestId, const std::string& name, const std::shared_ptr<ServiceImpl>& service,
    const std::shared_ptr<UserHandleImpl>& identity, const OptionsPtr& options,
    const ConnectionContext& connection, const JobPointer& job)
{
    // The answer itself does not carry the request id, key or connection, so they are bound by
    // value here. The id has to be drawn before sending, because `handleRegistrationResponse` uses
    // it to find the outstanding request.
    const std::weak_ptr<LifetimeGuard> life = d_lifetime;
    return [this, life, requestId, name, service, identity, options, connection, job](
               ServiceManagerComm::ResultTypes result, const DetailedResult& detail, int part,
               const std::optional<RequestGuid>& guid) {
        LifetimeGuard::runIfOpen(life, [&] {
            handleRegistrationResponse(requestId, name, service, identity, options, connection,
                                       job, result, detail, part, guid);
        });
    };
}

void ServiceManagerImpl::sendToNextCandidate(const std::shared_ptr<ServiceImpl>& service,
                                             const std::shared_ptr<UserHandleImpl>& identity,
                                             const OptionsPtr& options, const JobPointer& job)
{
    QV_LOG_SET_HOLDER(d_logger);
    // In the first phase one connection is asked at a time: this returns after the first request
    // that could be sent, and a `FAILED_TO_SEND` answer calls it again for the next candidate.
    // `d_registrationMutex` must be held.
    const std::string name(service->name().view());
    const auto found = d_pendingRegistrations.find(RegistrationKey{name, options->partsToRegister()});
    if (found == d_pendingRegistrations.end()) {
        return;
    }
    while (true) {
        std::deque<ConnectionContext>& candidates = found->second.candidates;
        // The job is not ended here. Its entry stays in `d_pendingRegistrations`, and a connection
        // that becomes active later resumes the registration.
        if (candidates.empty()) {
            QV_LOG_WARN << "Could not send Registration Request over any connection";
            return;
        }
        // A copy, because a reference to the front element would dangle after `pop_front`.
        const ConnectionContext connection = candidates.front();
        candidates.pop_front();
        // Each attempt gets a new id, so an answer to an earlier attempt cannot be mistaken for
        // one to this attempt.
        const int requestId = d_nextRegistrationRequestId.fetch_add(1);
        if (issueRegistrationRequest(
                requestId, name, service, identity, options,
                bindRegistrationResponse(requestId, name, service, identity, options, connection,
                                         job),
                connection) == 0) {
            return;
        }
    }
}

int ServiceManagerImpl::issueRegistrationRequest(
    int requestId, const std::string& name, const std::shared_ptr<ServiceImpl>& service,
    const std::shared_ptr<UserHandleImpl>& identity, const OptionsPtr& options,
    const ServiceManagerComm::RegistrationCallback& callback, const ConnectionContext& connection)
{
    QV_LOG_SET_HOLDER(d_logger);
    // This only warns; the request is still sent with the ranges in its options.
    if (!service->subscriberResolutionServiceId() && options->numActiveSubServiceCodeRanges() > 0) {
        QV_LOG_WARN << "User specified sub service codes may not be"
                    << " applicable for service " << name
                    << " because the service may not support this feature."
                    << "Reason: missing subscriberResolutionServiceId";
    }
    if (!d_serviceManagerComm_mp) {
        return -1;
    }
    QV_LOG_DEBUG << "d_serviceManagerComm_mp " << d_serviceManagerComm_mp.get()
                 << " service: " << service.get() << " identity: " << identity.get();
    const int rc = d_serviceManagerComm_mp->registerService(service, identity, *options, callback,
                                                            connection);
    if (rc != 0) {
        return rc;
    }
    // Recorded after the send succeeded, so a refused send leaves nothing to clean up. The caller
    // holds `d_registrationMutex`, so an answer arriving on another thread waits in its handler
    // until this entry exists.
    d_outstandingRequests[RegistrationKey{name, options->partsToRegister()}][requestId] =
        OutstandingRequest{connection, requestId, service};
    return 0;
}

void ServiceManagerImpl::notePartialSuccess(const RegistrationKey& key, int requestId,
                                            const std::shared_ptr<ServiceImpl>& service, int part,
                                            const ConnectionContext& connection)
{
    // The request stays outstanding, as its final answer is still to come. A partial answer to a
    // request that was already answered or withdrawn is ignored.
    const auto outstanding = d_outstandingRequests.find(key);
    if (outstanding == d_outstandingRequests.end() ||
        outstanding->second.count(requestId) == 0) {
        return;
    }
    d_partialRegistrations[key.name].insert(connection);
    // 0 stands for no resolution id, in which case only the name is noted. If `part` holds both
    // resolution bits and the service has both ids, the publisher resolution id is used.
    int id = 0;
    if ((part & Options::PART_PUBLISHER_RESOLUTION) && service->publisherResolutionServiceId()) {
        id = *service->publisherResolutionServiceId();
    }
    else if ((part & Options::PART_SUBSCRIBER_RESOLUTION) &&
             service->subscriberResolutionServiceId()) {
        id = *service->subscriberResolutionServiceId();
    }
    if (id != 0) {
        auto& entry = d_partialResolutionIds[id];
        entry.first = key.name;
        entry.second.insert(connection);
    }
}

bool ServiceManagerImpl::takeOutstanding(const RegistrationKey& key, int requestId)
{
    // Hands a request to its first final answer: a second answer with the same id, or one after a
    // withdrawal, gets false.
    const auto outstanding = d_outstandingRequests.find(key);
    if (outstanding == d_outstandingRequests.end() || outstanding->second.erase(requestId) == 0) {
        return false;
    }
    // An empty inner map must not stay, because `connectionActive` reads a missing key as no
    // request being under way.
    if (outstanding->second.empty()) {
        d_outstandingRequests.erase(outstanding);
    }
    return true;
}

// A success answering a request that was withdrawn meanwhile: the key is
// registered on the platform with nothing here to account for it, so it is
// withdrawn again -- unless a newer request or registration of the same key
// on that connection now owns it.
void ServiceManagerImpl::withdrawUnclaimed(const RegistrationKey& key,
                                           const std::shared_ptr<ServiceImpl>& service,
                                           const ConnectionContext& connection)
{
    QV_LOG_SET_HOLDER(d_logger);
    // The test is per connection: a key registered on A does not keep a late success on B from
    // being withdrawn.
    if (const auto registered = d_registeredParts.find(key);
        registered != d_registeredParts.end() && registered->second.count(connection) != 0) {
        return;
    }
    if (const auto outstanding = d_outstandingRequests.find(key);
        outstanding != d_outstandingRequests.end()) {
        for (const auto& request : outstanding->second) {
            if (request.second.connection == connection) {
                return;
            }
        }
    }
    QV_LOG_DEBUG << "Withdrawing a late registration of " << key.name << " on " << connection;
    if (d_serviceManagerComm_mp && service) {
        d_serviceManagerComm_mp->deregisterService(service, key.parts, connection);
    }
}

void ServiceManagerImpl::forgetPartial(const std::string& name,
                                       const ConnectionContext& connection)
{
    // Drops what partial answers noted for this name on this connection, once a final answer
    // arrived or the request was withdrawn. Names and ids left without a connection are removed as
    // well.
    if (const auto found = d_partialRegistrations.find(name);
        found != d_partialRegistrations.end()) {
        found->second.erase(connection);
        if (found->second.empty()) {
            d_partialRegistrations.erase(found);
        }
    }
    for (auto it = d_partialResolutionIds.begin(); it != d_partialResolutionIds.end();) {
        if (it->second.first == name) {
            it->second.second.erase(connection);
            if (it->second.second.empty()) {
                // `erase` already returns the next element, so the `continue` skips the increment
                // at the end of the loop, which would otherwise jump over one entry.
                it = d_partialResolutionIds.erase(it);
                continue;
            }
        }
        ++it;
    }
}

bool ServiceManagerImpl::takeFinalAnswer(const RegistrationKey& key, int requestId,
                                         const std::shared_ptr<ServiceImpl>& service, int part,
                                         const ConnectionContext& connection,
                                         ServiceManagerComm::ResultTypes result)
{
    // The common entrance for answers to first registrations and re-registrations. True means the
    // caller now owns the final answer of an outstanding request; partial answers and late ones
    // are dealt with here and end with false.
    if (result == ServiceManagerComm::PARTIAL_SUCCESS) {
        notePartialSuccess(key, requestId, service, part, connection);
        return false;
    }
    if (!takeOutstanding(key, requestId)) {
        // A late failure needs nothing, since the platform holds no registration from it. A late
        // success does hold one and has to be taken back.
        if (result == ServiceManagerComm::SUCCESS) {
            withdrawUnclaimed(key, service, connection);
        }
        return false;
    }
    return true;
}

void ServiceManagerImpl::handleRegistrationResponse(
    int requestId, const std::string& name, const std::shared_ptr<ServiceImpl>& service,
    const std::shared_ptr<UserHandleImpl>& identity, const OptionsPtr& options,
    const ConnectionContext& connection, const JobPointer& job,
    ServiceManagerComm::ResultTypes result, const DetailedResult& detail, int part,
    const std::optional<RequestGuid>& guid)
{
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_TRACE << "handleRegistrationResponse called";
    // `options` are the resolved ones from `doRegister`, so this key matches the one under which
    // the request was recorded.
    const RegistrationKey key{name, options->partsToRegister()};
    // A first-phase answer belongs to the job only while the job is still
    // queued; otherwise a cancel took it and has not cancelled it yet.
    bool claimed = true;
    bool jobCurrent = false;
    {
        foundation::LockGuard guard(&d_registrationMutex);
        if (!takeFinalAnswer(key, requestId, service, part, connection, result)) {
            return;
        }
        // The first answer decides the job and later ones only add connections. If A succeeds, the
        // key gets an entry; B's answer then finds it, leaves `jobCurrent` false and does not
        // touch the job.
        if (d_registeredParts.count(key) == 0) {
            // A request that could not be sent is not logged as a failure, because the next
            // candidate is tried instead.
            if (detail.errorCode() != 0 && result != ServiceManagerComm::FAILED_TO_SEND) {
                foundation::LogMessage message;
                foundation::NullableValue<RequestGuid> id;
                if (guid) {
                    id.makeValue(*guid);
                }
                message << "Service Register Failed for " << name << " With DetailedResult = "
                        << detail << connectionContextAttribute(connection)
                        << requestIdAttribute(id);
                QV_LOG_ERROR << message;
            }
            jobCurrent = d_jobManager_mp->findJob(job->jobId(), job->serviceName()) == job;
            claimed = jobCurrent;
        }
        forgetPartial(name, connection);

        if (!claimed) {
            // Nothing is registered for a job that is being cancelled: what
            // it holds is given up here (its cancel then finds nothing left)
            // and a success is withdrawn again on its connection.
            QV_LOG_DEBUG << "Registration of " << name << " on " << connection
                         << " answered after its job was taken";
            forgetWaitingKey(key, job);
            if (result == ServiceManagerComm::SUCCESS) {
                withdrawUnclaimed(key, service, connection);
            }
        }
        else if (result == ServiceManagerComm::FAILED_TO_SEND) {
            // The job goes on: the next candidate is asked, or the entry waits for a new
            // connection if none is left.
            sendToNextCandidate(service, identity, options, job);
        }
        else if (result == ServiceManagerComm::SUCCESS) {
            QV_LOG_DEBUG << "Registration Success";
            d_registeredParts[key].insert(connection);
            if (jobCurrent) {
                // Recorded in the same locked step as the registered key, so a cancel or
                // deregistration that comes before the job's end knows what to undo.
                UnconfirmedRegistration& first = d_unconfirmed[job->jobId()];
                first.key = key;
                first.service = service;
                first.registered = true;
                // Must be read before the merge below replaces the options; `withdrawUnconfirmed`
                // puts this value back.
                first.heldBefore = service->registrationOptions();
                smr::mergeRegistrationOptions(service.get(), *options);
            }
            // Comes after the merge because it compares what the request carried with what the
            // service holds now. The ranges may have changed while a later connection's answer was
            // on its way.
            syncSubServiceCodes(*options, service, connection);
            sendToRemainingCandidates(name, service, identity, options, job);
        }
        else {
            QV_LOG_DEBUG << "Erasing " << name << " from pendingRegistration Map."
                         << " Registration failed with result code not FAILED_TO_SEND."
                         << " result: " << detail;
            // A refusal by the platform is final for the key: remaining candidates are not asked.
            // For an answer after the first success the entry is already gone and this does
            // nothing.
            d_pendingRegistrations.erase(key);
        }
    }
    if (claimed && result == ServiceManagerComm::SUCCESS) {
        if (jobCurrent) {
            runTestHook(TestPoint::e_FIRST_SUCCESS_RECORDED);
            // Without the mutex, as the job's end confirms the registration under it. After this
            // call the registration either stands or has been withdrawn.
            job->done(detail, service, guid);
        }
        if (key.parts & Options::PART_PUBLISHING) {
            // Announced after the job's end, only while the key stands on
            // that connection (a deregistration or cancel may have taken it
            // back meanwhile), with the servers carrying it now.
            foundation::LockGuard guard(&d_registrationMutex);
            const auto registered = d_registeredParts.find(key);
            if (registered != d_registeredParts.end() &&
                registered->second.count(connection) != 0) {
                publish(availabilityEvent(name, connection, std::nullopt, registered->second));
            }
        }
    }
    else if (result != ServiceManagerComm::FAILED_TO_SEND && jobCurrent) {
        // Freed before the failure is reported, so a registration that follows the report finds
        // the codes available.
        releaseServiceCodes(*service, key.parts);
        job->done(detail, service, guid);
    }
    // Reached for every final answer that was still outstanding, including `FAILED_TO_SEND` and
    // answers for a job already taken. Partial and late answers returned earlier.
    notifyObserver(detail, service, connection, guid);
}

void ServiceManagerImpl::sendToRemainingCandidates(const std::string& name,
                                                   const std::shared_ptr<ServiceImpl>& service,
                                                   const std::shared_ptr<UserHandleImpl>& identity,
                                                   const OptionsPtr& options,
                                                   const JobPointer& job)
{
    QV_LOG_SET_HOLDER(d_logger);
    // The second phase: after the first success the other candidates are asked without waiting for
    // one another. For the answer of such a later connection the entry is gone and this returns at
    // once.
    const auto found = d_pendingRegistrations.find(RegistrationKey{name, options->partsToRegister()});
    if (found == d_pendingRegistrations.end()) {
        return;
    }
    std::deque<ConnectionContext>& candidates = found->second.candidates;
    while (!candidates.empty()) {
        const ConnectionContext connection = candidates.front();
        candidates.pop_front();
        QV_LOG_DEBUG << "Sending Registration Request on " << connection;
        const int requestId = d_nextRegistrationRequestId.fetch_add(1);
        // The first success has already settled the job, so a send that is refused simply leaves
        // this connection without the registration.
        issueRegistrationRequest(requestId, name, service, identity, options,
                                 bindRegistrationResponse(requestId, name, service, identity,
                                                          options, connection, job),
                                 connection);
    }
    QV_LOG_DEBUG << "Erasing service name from pendingRegistration Map";
    // `found` is still valid, because issuing requests changes `d_outstandingRequests` and not
    // this map. With the entry gone, connections that come up later are served through
    // `d_registeredParts`.
    d_pendingRegistrations.erase(found);
}

void ServiceManagerImpl::completeRegistrationJob(const JobPointer& job,
                                                 const DetailedResult& detail,
                                                 const std::shared_ptr<ServiceImpl>& service,
                                                 const std::optional<RequestGuid>& requestId)
{
    // Ends a job whose outcome was settled without a platform answer. A job no longer queued was
    // taken by `deregisterService`, which cancels it itself, so its result must not be reported
    // from here.
    if (d_jobManager_mp->findJob(job->jobId(), job->serviceName()) != job) {
        return;
    }
    job->done(detail, service, requestId);
}

void ServiceManagerImpl::withdrawOutstanding(const RegistrationKey& key,
                                             const std::shared_ptr<ServiceImpl>& service)
{
    const auto outstanding = d_outstandingRequests.find(key);
    if (outstanding == d_outstandingRequests.end()) {
        return;
    }
    // A request on its way may still be accepted by the platform, so a deregistration is sent on
    // its connection. If a success arrives afterwards, its id is unknown and `withdrawUnclaimed`
    // handles it.
    for (const auto& request : outstanding->second) {
        if (d_serviceManagerComm_mp) {
            d_serviceManagerComm_mp->deregisterService(service, key.parts,
                                                       request.second.connection);
        }
        forgetPartial(key.name, request.second.connection);
    }
    d_outstandingRequests.erase(outstanding);
}

void ServiceManagerImpl::forgetWaitingKey(const RegistrationKey& key, const JobPointer& job)
{
    const auto found = d_pendingRegistrations.find(key);
    // A key registered already belongs to the answer that registered it.
    if (found == d_pendingRegistrations.end() || found->second.job != job ||
        d_registeredParts.count(key) != 0) {
        return;
    }
    // Kept before the erase because the entry's own pointer goes away with it, and the two steps
    // below still need the service.
    const std::shared_ptr<ServiceImpl> service = found->second.service;
    d_pendingRegistrations.erase(found);
    withdrawOutstanding(key, service);
    releaseServiceCodes(*service, key.parts);
}

void ServiceManagerImpl::withdrawUnconfirmed(UnconfirmedRegistration* registration)
{
    // A cancel, a deregistration and the job's end can all come here for one registration. The
    // flag stops a second pass, which could free codes that a newer registration has reserved
    // since.
    if (registration->withdrawn) {
        return;
    }
    registration->withdrawn = true;
    const RegistrationKey& key = registration->key;
    const std::shared_ptr<ServiceImpl>& service = registration->service;
    // Not set for a registration that only reserved its codes, as with contributor type 1; then
    // releasing the codes is all there is to undo.
    if (registration->registered) {
        if (const auto registered = d_registeredParts.find(key);
            registered != d_registeredParts.end()) {
            for (const ConnectionContext& connection : registered->second) {
                if (d_serviceManagerComm_mp) {
                    d_serviceManagerComm_mp->deregisterService(service, key.parts, connection);
                }
            }
            d_registeredParts.erase(registered);
        }
        // The requests sent to the remaining candidates after the first success may still be open,
        // so they are withdrawn along with the registered connections.
        withdrawOutstanding(key, service);
        // Undoes `mergeRegistrationOptions`, so parts registered earlier keep the options they
        // had.
        service->setRegistrationOptions(registration->heldBefore);
    }
    releaseServiceCodes(*service, key.parts);
}

bool ServiceManagerImpl::confirmRegistration(const JobPointer& job)
{
    // Decides whether a successful job's registration counts, and must run under
    // `d_registrationMutex`. Without a job there is nothing that could be confirmed.
    if (!job) {
        return false;
    }
    // A job that is no longer queued was taken by a deregistration or a
    // cancel before its end.
    const bool current = d_jobManager_mp->findJob(job->jobId(), job->serviceName()) == job;
    const auto found = d_unconfirmed.find(job->jobId());
    // Nothing was recorded for a job that found its service already registered as asked; then
    // being queued is enough.
    if (found == d_unconfirmed.end()) {
        return current;
    }
    const bool stands = current && !found->second.withdrawn;
    // A job taken from the queue whose registration nobody has undone yet is undone here. One
    // already marked as withdrawn passes through without effect.
    if (!stands) {
        withdrawUnconfirmed(&found->second);
    }
    d_unconfirmed.erase(found);
    return stands;
}

void ServiceManagerImpl::onRegistrationJobDone(const JobPointer& job,
                                               const std::shared_ptr<UserHandleImpl>& identity,
                                               const std::string& serviceName,
                                               const CorrelationId& correlationId,
                                               const OpenCallback& callback,
                                               const DetailedResult& detail,
                                               const std::shared_ptr<ServiceImpl>& service,
                                               const std::optional<RequestGuid>& requestId)
{
    QV_LOG_SET_HOLDER(d_logger);
    {
        foundation::LockGuard guard(&d_mutex);
        d_pendingJobs.erase(correlationId);
    }
    // Without an admin dictionary no status events are made, but the callback at the end still
    // reports the outcome.
    const std::shared_ptr<DataDictionaryImpl> dictionary =
        d_adminServiceHolder ? d_adminServiceHolder->adminDictionary() : nullptr;
    const auto announce = [&](const std::shared_ptr<MessageImpl>& message) {
        if (message) {
            smr::setServiceNameElement(*message, serviceName);
            QV_LOG_DEBUG << "Publishing message: " << message.get();
            publish(std::make_shared<SimpleEvent>(EventImpl::SERVICE_STATUS, message,
                                                  SimpleEvent::Callback(), d_allocator_p));
        }
    };
    const auto announceFailure = [&](const DetailedResult& failure) {
        if (dictionary) {
            announce(AdminDictionaryUtil::createMessageWithReason(
                dictionary, d_allocator_p, smr::k_SERVICE_REGISTER_FAILURE,
                failure.source().c_str(), failure.category().c_str(),
                failure.subcategory().empty() ? nullptr : failure.subcategory().c_str(),
                failure.errorCode(),
                failure.description().empty() ? nullptr : failure.description().c_str(),
                correlationId, std::nullopt, requestId));
        }
    };

    // The registering identity is set on the service before the platform
    // answers; a registration that does not stand leaves an unregistered
    // service without it, so that the registry does not list the service as
    // registered under that identity. (A cancelled job ends without the
    // service.) Under `d_registrationMutex`.
    const auto dropIdentity = [&] {
        // The registry is asked first, because a cancelled job passes no service. The identity is
        // cleared only if the service is unregistered and still carries this job's identity, so
        // another one that has replaced it stays.
        const std::shared_ptr<ServiceImpl> held = d_serviceRegistry->findService(serviceName);
        ServiceImpl* const target = held ? held.get() : service.get();
        if (target && !target->isRegistered() && target->registeredIdentity() == identity) {
            target->setRegisteredIdentity(nullptr);
        }
    };

    DetailedResult outcome = detail;
    if (detail.errorCode() != 0) {
        {
            // A failed job keeps nothing it may have held.
            foundation::LockGuard guard(&d_registrationMutex);
            // A job that never started has no entry and may be null here, so it must not be
            // dereferenced for the lookup.
            if (const auto found = job ? d_unconfirmed.find(job->jobId()) : d_unconfirmed.end();
                found != d_unconfirmed.end()) {
                withdrawUnconfirmed(&found->second);
                d_unconfirmed.erase(found);
            }
            dropIdentity();
        }
        announceFailure(detail);
    }
    else {
        // The first registration of a name makes its service known to the manager. The allocator
        // and the service callback come before `setService`, so a service found in the registry is
        // already prepared.
        if (!d_serviceRegistry->findService(serviceName)) {
            service->setEventAllocator(d_auxAllocator_p);
            if (d_serviceCallback) {
                d_serviceCallback(service);
            }
            d_serviceRegistry->setService(serviceName, service);
        }
        bool stands = false;
        {
            foundation::LockGuard guard(&d_registrationMutex);
            // Confirming, marking as registered and announcing form one step under the mutex. A
            // deregistration therefore comes wholly before it, and the job does not stand, or
            // wholly after it, and finds a registered service.
            stands = confirmRegistration(job);
            if (stands) {
                service->setIsRegistered(true);
                // Set again: the end of an earlier registration of the name
                // that was taken back may have cleared it meanwhile.
                service->setRegisteredIdentity(identity);
                // Announced under the lock: a deregistration that follows
                // announces itself after this.
                if (dictionary) {
                    announce(AdminDictionaryUtil::createMessage(dictionary, d_allocator_p,
                                                                smr::k_SERVICE_REGISTERED,
                                                                correlationId, requestId));
                }
            }
            else {
                dropIdentity();
            }
        }
        if (!stands) {
            QV_LOG_DEBUG << "Registration of " << serviceName
                         << " was taken back before its end";
            // The platform reported success, but the registration was undone in between, so the
            // application sees code 1 with category "CANCELLED" instead.
            outcome = smr::interrupted(serviceName);
            announceFailure(outcome);
        }
    }
    // Runs last and outside the locks, so the application can call the manager again from it.
    // After an interruption found here the service is still passed along with the failed outcome.
    if (callback) {
        callback(outcome, service);
    }
}

// ---- deregistration

int ServiceManagerImpl::deregisterService(const std::string& serviceName,
                                          const DeregistrationCallback& completion)
{
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_DEBUG << "Deregistering service " << serviceName;
    std::vector<JobPointer> jobs;
    std::shared_ptr<ServiceImpl> service;
    // `jobTaken` tells that an unfinished or unconfirmed registration job was stopped, `withdrew`
    // that something registered with the platform was taken back. Together they decide the event
    // and the return value.
    bool jobTaken = false;
    bool withdrew = false;
    {
        foundation::LockGuard guard(&d_registrationMutex);
        // Taking the jobs out of their queue already keeps them from registering anything:
        // `findJob` no longer finds them, so their answers and their ends count as withdrawn. The
        // cancel itself follows later, outside the mutex.
        d_jobManager_mp->takeRegistrationJobs(serviceName, jobs);
        QV_LOG_DEBUG << "Cancelled job number " << jobs.size();
        // A job stays queued until its completion has run, after its end
        // reported the outcome; an ended job whose end is confirmed (or that
        // failed) registers nothing more and does not count here. The end
        // confirms under this mutex: an ended job that still holds an
        // unconfirmed registration is taken back by this call.
        jobTaken = std::any_of(jobs.begin(), jobs.end(), [&](const JobPointer& job) {
            return job->state() != ServiceManagerImpl_Job::e_FINISHED ||
                   d_unconfirmed.count(job->jobId()) != 0;
        });
        service = d_serviceRegistry->findService(serviceName);
        if (!jobTaken && (!service || !service->isRegistered())) {
            QV_LOG_WARN << "Deregistering an unregistered service " << serviceName;
            ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_STATE,
                                      "Deregistering an unregistered service %s",
                                      serviceName.c_str());
            return QVLINK_ERROR_ILLEGAL_STATE;
        }
        if (service) {
            service->setIsRegistered(false);
        }
        // What the jobs registered or reserved before their end is taken
        // back with the service they registered (which the registry may not
        // hold yet).
        for (const JobPointer& job : jobs) {
            if (const auto found = d_unconfirmed.find(job->jobId());
                found != d_unconfirmed.end()) {
                // Evaluated before the withdrawal, which sets `withdrawn` and erases the key,
                // after which this test would come out false.
                withdrew = withdrew || (found->second.registered && !found->second.withdrawn &&
                                        d_registeredParts.count(found->second.key) != 0);
                withdrawUnconfirmed(&found->second);
            }
        }
        const RegistrationKey first{serviceName, INT_MIN};
        const RegistrationKey last{serviceName, INT_MAX};
        // Waiting entries of the name are dropped without ending their jobs; those are in `jobs`
        // and are cancelled at the end.
        d_pendingRegistrations.erase(d_pendingRegistrations.lower_bound(first),
                                     d_pendingRegistrations.upper_bound(last));
        d_partialRegistrations.erase(serviceName);
        releaseServiceCodesOf(serviceName);
        for (auto it = d_partialResolutionIds.begin(); it != d_partialResolutionIds.end();) {
            it = it->second.first == serviceName ? d_partialResolutionIds.erase(it) : std::next(it);
        }
        for (auto it = d_outstandingRequests.lower_bound(first);
             it != d_outstandingRequests.end() && !KeyLess()(last, it->first);) {
            // Uses the service kept with the request, since the registry may not hold the service
            // of a first registration yet.
            for (const auto& request : it->second) {
                if (d_serviceManagerComm_mp) {
                    d_serviceManagerComm_mp->deregisterService(
                        request.second.service, it->first.parts, request.second.connection);
                }
            }
            it = d_outstandingRequests.erase(it);
        }
        // What is left here was confirmed earlier; the unconfirmed key has been erased by
        // `withdrawUnconfirmed`. Each connection that carries the key gets its own deregistration.
        for (auto it = d_registeredParts.lower_bound(first);
             it != d_registeredParts.end() && !KeyLess()(last, it->first);) {
            withdrew = true;
            for (const ConnectionContext& connection : it->second) {
                if (d_serviceManagerComm_mp && service) {
                    d_serviceManagerComm_mp->deregisterService(service, it->first.parts,
                                                               connection);
                }
            }
            it = d_registeredParts.erase(it);
        }
    }
    // The caller's clean-up runs first, outside the lock: it takes the
    // locks of the caller's own components, which come before this
    // manager's, and what it drops for the service is gone before the
    // application learns of the deregistration.
    if (completion) {
        // `service` is null when a job was stopped before its service reached the registry, so the
        // completion has to accept that.
        completion(service);
    }
    {
        // Announced under the lock: a registration of the same name that
        // follows this call announces itself after this. The jobs taken
        // above report their end after it.
        foundation::LockGuard guard(&d_registrationMutex);
        // The event goes out only if a registration was really taken back; stopping a job that had
        // registered nothing yet is reported through that job's own failure.
        if (withdrew && d_adminServiceHolder && d_adminServiceHolder->adminDictionary()) {
            const std::shared_ptr<MessageImpl> message = AdminDictionaryUtil::createMessage(
                d_adminServiceHolder->adminDictionary(), d_allocator_p,
                smr::k_SERVICE_DEREGISTERED, CorrelationId());
            smr::setServiceNameElement(*message, serviceName);
            publish(std::make_shared<SimpleEvent>(EventImpl::SERVICE_STATUS, message,
                                                  SimpleEvent::Callback(), d_allocator_p));
        }
    }
    if (!jobs.empty()) {
        runTestHook(TestPoint::e_REGISTRATION_JOBS_TAKEN);
    }
    for (const JobPointer& job : jobs) {
        // `cancel` can lead to `cancelRegistration`, which locks `d_registrationMutex`, so it is
        // called without it. For a job that has already finished it does nothing.
        job->cancel();
    }
    // 1 is left for a service that was marked as registered without a key in `d_registeredParts`,
    // as a confirmed contributor of type 1 is.
    return jobTaken || withdrew ? 0 : 1;
}

void ServiceManagerImpl::deregisterServices(const std::shared_ptr<UserHandleImpl>& identity,
                                            const DeregistrationCallback& completion)
{
    // The names are gathered before the first deregistration, because each one changes the
    // registered state that this query looks at. The completion runs separately for each name that
    // is not refused.
    std::vector<std::string> names;
    d_serviceRegistry->serviceNamesRegisteredBy(identity, names);
    for (const std::string& name : names) {
        deregisterService(name, completion);
    }
}

// ---- the session's codes

bool ServiceManagerImpl::reserveServiceCodes(const ServiceImpl& service, int parts)
{
    const std::vector<int> codes = smr::codesOfParts(service, parts);
    foundation::LockGuard guard(&d_serviceIdMap->mutex);
    // Checks the whole list before adding to the map, so the reservation is all or nothing: with
    // 11 taken, a request for 10 and 11 fails and 10 stays free. A code listed twice does not
    // block itself.
    for (int code : codes) {
        if (d_serviceIdMap->codes.count(code) != 0) {
            return false;
        }
    }
    for (int code : codes) {
        d_serviceIdMap->codes.emplace(code, std::string(service.name().view()));
    }
    return true;
}

void ServiceManagerImpl::releaseServiceCodes(const ServiceImpl& service, int parts)
{
    // Erases by code without comparing the name, so the caller must hold the codes of these parts.
    // This mutex is also taken while `d_registrationMutex` is held, so that one must not be locked
    // inside it.
    const std::vector<int> codes = smr::codesOfParts(service, parts);
    foundation::LockGuard guard(&d_serviceIdMap->mutex);
    for (int code : codes) {
        d_serviceIdMap->codes.erase(code);
    }
}

void ServiceManagerImpl::releaseServiceCodesOf(const std::string& name)
{
    foundation::LockGuard guard(&d_serviceIdMap->mutex);
    // Finds the codes by their owner's name, so a deregistration also frees those reserved by a
    // job whose parts it does not know.
    for (auto it = d_serviceIdMap->codes.begin(); it != d_serviceIdMap->codes.end();) {
        it = smr::sameName(it->second, name) ? d_serviceIdMap->codes.erase(it) : std::next(it);
    }
}

// ---- connections

void ServiceManagerImpl::ensureServiceManagerComm()
{
    // Called with `d_registrationMutex` held. The messenger is made when the first connection
    // comes up, unless one was set before.
    if (!d_serviceManagerComm_mp) {
        d_serviceManagerComm_mp = std::make_unique<ServiceManagerCommV3>(
            d_platformProxy, d_blobBufferFactory, d_sessionId, d_allocator_p);
    }
}

void ServiceManagerImpl::connectionActive(const ConnectionContext& context)
{
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_DEBUG << "ServiceManagerImpl::connectionActive(" << context << ")";
    foundation::LockGuard guard(&d_registrationMutex);
    ensureServiceManagerComm();
    d_activeConnections.insert(context);
    for (auto& [key, pending] : d_pendingRegistrations) {
        // Keys that are already registered are handled by the second loop, which asks for them on
        // the new connection directly.
        if (d_registeredParts.count(key) != 0) {
            continue;
        }
        addCandidate(&pending.candidates, pending.identity, context);
        // Sends only if the new connection is the sole candidate and no request is under way. If
        // one is already open on A, B is just queued and gets its turn when A fails to send or
        // after A succeeds.
        if (pending.candidates.size() == 1 && d_outstandingRequests.count(key) == 0) {
            sendToNextCandidate(pending.service, pending.identity, pending.options, pending.job);
        }
    }
    // Includes keys whose last connection went down: `connectionDown` keeps them with an empty
    // set, so they are registered again here.
    for (const auto& [key, servers] : d_registeredParts) {
        QV_LOG_DEBUG << "sendRegistrationRequest for already registered service " << key.name;
        const std::shared_ptr<ServiceImpl> service = d_serviceRegistry->findService(key.name);
        if (service) {
            sendRegistrationRequest(service, key.parts, context);
        }
    }
}

void ServiceManagerImpl::sendRegistrationRequest(const std::shared_ptr<ServiceImpl>& service,
                                                 int parts, const ConnectionContext& connection)
{
    // Renews one registered key on one connection without a job: the answer goes to
    // `handleReregistrationResponse`, and no application callback waits for it. The caller holds
    // `d_registrationMutex`.
    const int requestId = d_nextRegistrationRequestId.fetch_add(1);
    const OptionsPtr options = smr::optionsForParts(*service, parts);
    const std::weak_ptr<LifetimeGuard> life = d_lifetime;
    const ServiceManagerComm::RegistrationCallback callback =
        [this, life, requestId, options, service, parts, connection](
            ServiceManagerComm::ResultTypes result, const DetailedResult& detail, int part,
            const std::optional<RequestGuid>& guid) {
            LifetimeGuard::runIfOpen(life, [&] {
                handleReregistrationResponse(requestId, options, service, parts, connection,
                                             result, detail, part, guid);
            });
        };
    issueRegistrationRequest(requestId, std::string(service->name().view()), service,
                             service->registeredIdentity(), options, callback, connection);
}

void ServiceManagerImpl::handleReregistrationResponse(
    int requestId, const OptionsPtr& options, const std::shared_ptr<ServiceImpl>& service,
    int parts, const ConnectionContext& connection, ServiceManagerComm::ResultTypes result,
    const DetailedResult& detail, int part, const std::optional<RequestGuid>& guid)
{
    QV_LOG_SET_HOLDER(d_logger);
    const std::string name(service->name().view());
    const RegistrationKey key{name, parts};
    {
        foundation::LockGuard guard(&d_registrationMutex);
        // A deregistration erases the outstanding request together with the registered key, so an
        // answer that comes after it stops here and cannot bring the key back.
        if (!takeFinalAnswer(key, requestId, service, part, connection, result)) {
            return;
        }
        if (result == ServiceManagerComm::SUCCESS) {
            QV_LOG_DEBUG << "Registration succeed again. on " << connection;
            std::set<ConnectionContext>& servers = d_registeredParts[key];
            // Inserted before the event is built, so the set of servers passed along already
            // contains this connection.
            servers.insert(connection);
            if (parts & Options::PART_PUBLISHING) {
                publish(availabilityEvent(name, connection, std::nullopt, servers));
            }
            syncSubServiceCodes(*options, service, connection);
        }
        // Done for failures as well, since either way the final answer ends the partial state of
        // this connection.
        forgetPartial(name, connection);
    }
    notifyObserver(detail, service, connection, guid);
}

void ServiceManagerImpl::connectionDown(const ConnectionContext& context)
{
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_DEBUG << "ServiceManagerImpl::connectionDown(" << context << ")";
    foundation::LockGuard guard(&d_registrationMutex);
    d_activeConnections.erase(context);
    // Collects the messages of all affected services into one event. It is created with the first
    // message, so nothing is published if no publishing key was carried by this connection.
    std::shared_ptr<SimpleEventList> event;
    for (auto& [key, servers] : d_registeredParts) {
        QV_LOG_DEBUG << "Removing Connection " << context << " for service " << key.name
                     << " on part " << key.parts;
        // The erase stands first so that the connection is removed from keys without publishing
        // too. The key itself remains even when its set becomes empty, which lets
        // `connectionActive` restore it.
        if (servers.erase(context) == 0 || !(key.parts & Options::PART_PUBLISHING)) {
            continue;
        }
        std::shared_ptr<MessageImpl> message;
        // Built after the erase, so `servers` holds just the connections that still carry the key.
        makeAvailabilityMessage(&message, key.name, std::nullopt, context, servers);
        if (!message) {
            continue;
        }
        if (!event) {
            event = SimpleEventList::create(EventImpl::SERVICE_STATUS, d_allocator_p);
        }
        event->appendMessage(message);
    }
    if (event) {
        publish(event);
    }
}

// ---- sub-service codes

int ServiceManagerImpl::updateSubServiceCodes(
    const std::string& serviceName, const std::vector<SubServiceCodeActivation>& activate,
    const std::vector<SubServiceCodeDeactivation>& deactivate)
{
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_DEBUG << "sendSubServiceCodeStatus service " << serviceName;
    // Held until the updates are sent, so the options and the set of connections cannot change in
    // between. Callers must not hold it already.
    foundation::LockGuard guard(&d_registrationMutex);
    const std::shared_ptr<ServiceImpl> service = d_serviceRegistry->findService(serviceName);
    if (!service) {
        QV_LOG_WARN << "Cannot change SubServiceCode, unknown service " << serviceName;
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_STATE,
                                         "SubServiceCode update on unknown service %s",
                                         serviceName.c_str());
    }
    if (!service->isRegistered()) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_STATE,
                                         "SubServiceCode update on unregistered service %s",
                                         serviceName.c_str());
    }
    // Only a warning; the change is still applied and sent.
    if (!service->subscriberResolutionServiceId()) {
        QV_LOG_WARN << "User specified sub service codes may not be"
                    << " applicable for service " << serviceName
                    << " because the service may not support this feature."
                    << "Reason: missing subscriberResolutionServiceId";
    }
    const RegistrationKey first{serviceName, INT_MIN};
    const RegistrationKey last{serviceName, INT_MAX};
    const auto begin = d_registeredParts.lower_bound(first);
    const auto end = d_registeredParts.upper_bound(last);
    // A service can be marked as registered without a key here, as with contributor type 1; there
    // is then no connection to send the change to, and the call is refused.
    if (begin == end) {
        QV_LOG_WARN << "User specified sub service code update cannot be"
                    << " applied for un-registered service " << serviceName;
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_STATE,
                                         "SubServiceCode update on non-registered service %s",
                                         serviceName.c_str());
    }
    auto copy = std::make_shared<Options>(*smr::heldOptions(*service));
    std::vector<SubServiceCodeActivation> activated;
    std::vector<SubServiceCodeDeactivation> deactivated;
    ServiceRegistrationOptionsImplUtil::applyChange(copy.get(), &activated, &deactivated, activate,
                                                    deactivate);
    // Stored even if nothing can be sent now. A connection that registers later receives the new
    // ranges through `optionsForParts` or `syncSubServiceCodes`.
    service->setRegistrationOptions(copy);
    if ((!activated.empty() || !deactivated.empty()) && d_serviceManagerComm_mp) {
        // The set merges the connections of the service's keys: one that carries both a publishing
        // key and an operations key gets a single update.
        std::set<ConnectionContext> connections;
        for (auto it = begin; it != end; ++it) {
            connections.insert(it->second.begin(), it->second.end());
        }
        for (const ConnectionContext& connection : connections) {
            d_serviceManagerComm_mp->sendSubServiceCodeStatus(
                service->serviceId(), activated, deactivated, service->registeredIdentity(),
                connection);
        }
    }
    return 0;
}

void ServiceManagerImpl::syncSubServiceCodes(const Options& options,
                                             const std::shared_ptr<ServiceImpl>& service,
                                             const ConnectionContext& connection)
{
    QV_LOG_SET_HOLDER(d_logger);
    // Evens out a connection whose request was built from older ranges, and does nothing if they
    // match. For example, ranges changed by `updateSubServiceCodes` while the request was under
    // way are brought up to date here, after its success.
    const std::shared_ptr<const Options> held = smr::heldOptions(*service);
    if (held->activeSubServiceCodeRanges() == options.activeSubServiceCodeRanges() ||
        !d_serviceManagerComm_mp) {
        return;
    }
    QV_LOG_TRACE << connection << " <-- Sending sub service code update for service "
                 << service->name().view();
    std::vector<SubServiceCodeActivation> activate;
    std::vector<SubServiceCodeDeactivation> deactivate;
    // Goes from the ranges the connection was registered with to those held now, so what is sent
    // is the change and not the full list.
    ServiceRegistrationOptionsImplUtil::difference(&activate, &deactivate,
                                                   options.activeSubServiceCodeRanges(),
                                                   held->activeSubServiceCodeRanges());
    d_serviceManagerComm_mp->sendSubServiceCodeStatus(service->serviceId(), activate, deactivate,
                                                      service->registeredIdentity(), connection);
}

// ---- helpers

void ServiceManagerImpl::notifyObserver(const DetailedResult& detail,
                                        const std::shared_ptr<ServiceImpl>& service,
                                        const ConnectionContext& connection,
                                        const std::optional<RequestGuid>& requestId)
{
    // Copied under the lock and called outside it, so an observer that is slow or that sets a new
    // observer does not block on this mutex.
    RegistrationObserver observer;
    {
        foundation::LockGuard guard(&d_observerMutex);
        observer = d_registrationObserver;
    }
    if (observer) {
        observer(detail, service, connection, requestId);
    }
}

std::shared_ptr<EventImpl> ServiceManagerImpl::availabilityEvent(
    const std::string& name, const std::optional<ConnectionContext>& added,
    const std::optional<ConnectionContext>& removed, const std::set<ConnectionContext>& servers)
{
    QV_LOG_SET_HOLDER(d_logger);
    std::shared_ptr<MessageImpl> message;
    makeAvailabilityMessage(&message, name, added, removed, servers);
    // Without a message there is no event; `publish` accepts the null result, so callers pass it
    // on unchecked.
    if (!message) {
        return nullptr;
    }
    QV_LOG_DEBUG << "Publishing message: " << message.get();
    return std::make_shared<SimpleEvent>(EventImpl::SERVICE_STATUS, message,
                                         SimpleEvent::Callback(), d_allocator_p);
}

void ServiceManagerImpl::publish(const std::shared_ptr<EventImpl>& event)
{
    // Several callers publish while holding `d_registrationMutex` to keep the order of
    // announcements, so the work done here delays other registrations and answers.
    if (event && d_eventPublisher) {
        d_eventPublisher->publish(event);
    }
}

}  // namespace qvlink
