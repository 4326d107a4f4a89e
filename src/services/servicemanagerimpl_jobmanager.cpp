/*
 * Serialises jobs by service: a hash of the service name picks one of a fixed set of queues, and
 * only the front job of a queue is handed to the event dispatcher. When a job ends, its completion
 * leads back into the shared state, which pops it and dispatches the next one. An atomic state in
 * the job settles races between starting, finishing and cancelling, while one mutex guards the
 * queues, the dispatcher pointer and the manager's state. Jobs are cancelled or failed with that
 * mutex released, because ending a job locks it again. Completions hold the shared state weakly,
 * so they may arrive after the manager is gone.
 */
#include "src/services/servicemanagerimpl_jobmanager.h"

#include <iterator>
#include <list>
#include <string>
#include <utility>

#include "foundation/logging/log.h"
#include "foundation/system/spookyhash.h"
#include "foundation/system/textutil.h"
#include "foundation/threads/condition.h"
#include "foundation/threads/mutex.h"
#include "src/events/eventdispatcherint.h"

namespace qvlink {

namespace jobManagerDetail {
namespace {

const char k_SOURCE[] = "ServiceManager";

// The holder of a manager built without one.
const foundation::CategoryHolder& fallbackHolder()
{
    // Static, because a manager keeps only a pointer to its holder; this one is built on first use
    // and outlives the managers that point to it.
    static foundation::ComponentCategoryHolder holder("qvlink.session.servicemanager");
    return holder;
}

// Shared by the two ways a submission fails: the manager is no longer running, or the dispatcher
// did not accept the job. Type 3 for service "abc" gives "Job 3 for service abc cannot be
// submitted."
DetailedResult submissionRefusal(int jobType, std::string_view serviceName)
{
    return DetailedResult(1,
                          "Job " + std::to_string(jobType) + " for service " +
                              std::string(serviceName) + " cannot be submitted.",
                          k_SOURCE, "UNCLASSIFIED");
}

}  // namespace
}  // namespace jobManagerDetail

// ---------------------------------------------------------------------------
// ServiceManagerImpl_Job

ServiceManagerImpl_Job::ServiceManagerImpl_Job(PrivateTag, int jobId, std::string_view serviceName,
                                               int jobType, Body body,
                                               CancelFunction cancelFunction,
                                               ResultCallback resultCallback,
                                               Completion completion)
: d_jobId(jobId)
, d_serviceName(serviceName)
, d_jobType(jobType)
, d_body(std::move(body))
, d_cancelFunction(std::move(cancelFunction))
, d_resultCallback(std::move(resultCallback))
, d_completion(std::move(completion))
{
}

std::shared_ptr<ServiceManagerImpl_Job> ServiceManagerImpl_Job::create(
    int jobId, std::string_view serviceName, int jobType, Body body,
    CancelFunction cancelFunction, ResultCallback resultCallback, Completion completion,
    foundation::Allocator* allocator)
{
    std::shared_ptr<ServiceManagerImpl_Job> job = std::allocate_shared<ServiceManagerImpl_Job>(
        foundation::StlAllocator<ServiceManagerImpl_Job>(allocator), PrivateTag(), jobId,
        serviceName, jobType, std::move(body), std::move(cancelFunction),
        std::move(resultCallback), std::move(completion));
    // The job keeps only a weak pointer to itself, since a strong one would keep it alive for
    // ever. It must be set before `run`, which locks it to hand the body a strong reference.
    job->d_self = job;
    return job;
}

// Called through the dispatcher. Whoever changes `d_state` first decides the outcome: from
// e_PENDING the body starts, from e_CANCELLED only the completion is left to run, and in any other
// state the call does nothing.
void ServiceManagerImpl_Job::run()
{
    int expected = e_PENDING;
    if (!d_state.compare_exchange_strong(expected, e_RUNNING)) {
        expected = e_CANCELLED;
        if (d_state.compare_exchange_strong(expected, e_FINISHED)) {
            // Cancelled before it started: its result was reported then.
            if (d_completion) {
                // Still needed for a cancelled job: it holds its place in the queue until this
                // call pops it and lets the next one start.
                d_completion();
            }
        }
        return;
    }
    const std::shared_ptr<ServiceManagerImpl_Job> self = d_self.lock();
    // The strong reference in the callback keeps the job alive for as long as the body holds on to
    // it, so the body may return first and report its result later.
    const DoneFunction doneFunction = [self](const DetailedResult& result,
                                             const std::shared_ptr<ServiceImpl>& service,
                                             const std::optional<RequestGuid>& requestGuid) {
        self->done(result, service, requestGuid);
    };
    d_body(self, doneFunction);
}

// Ends a started job, whether or not it was cancelled meanwhile. A second call finds e_FINISHED,
// fails both exchanges and is ignored.
void ServiceManagerImpl_Job::done(const DetailedResult& result,
                                  const std::shared_ptr<ServiceImpl>& service,
                                  const std::optional<RequestGuid>& requestGuid)
{
    int expected = e_RUNNING;
    // e_RUNNING has to be tried before e_CANCELLED. If `cancel` steps in between the two attempts,
    // the second one still catches it; in the reverse order both could fail and the result would
    // be lost.
    if (!d_state.compare_exchange_strong(expected, e_FINISHED)) {
        expected = e_CANCELLED;
        if (!d_state.compare_exchange_strong(expected, e_FINISHED)) {
            return;
        }
    }
    finish(result, service, requestGuid);
}

// Acts on the state it finds. A pending job reports its cancellation at once, a running one is
// told to stop or is ended here, and a finished or already cancelled one is left alone.
void ServiceManagerImpl_Job::cancel()
{
    int expected = e_PENDING;
    if (d_state.compare_exchange_strong(expected, e_CANCELLED)) {
        // The completion follows when the dispatcher runs the job.
        if (d_resultCallback) {
            d_resultCallback(DetailedResult(1,
                                            "Pending job " + std::to_string(d_jobType) +
                                                " for service " + d_serviceName + " cancelled.",
                                            jobManagerDetail::k_SOURCE, "CANCELLED"),
                             std::shared_ptr<ServiceImpl>(), std::nullopt);
        }
        return;
    }
    expected = e_RUNNING;
    // Fails when the body has finished in the meantime or another thread has cancelled first;
    // either way there is nothing left to do.
    if (!d_state.compare_exchange_strong(expected, e_CANCELLED)) {
        return;
    }
    // The job becomes e_RUNNING just before its body is called, so a cancel function must cope
    // with being called before the body has done any work.
    if (d_cancelFunction) {
        // The body ends the job through `done`.
        d_cancelFunction();
        return;
    }
    expected = e_CANCELLED;
    // The body may report through `done` between the two exchanges. Only the side that reaches
    // e_FINISHED calls `finish`; if it is this one, a later `done` is ignored.
    if (!d_state.compare_exchange_strong(expected, e_FINISHED)) {
        return;
    }
    finish(DetailedResult(1,
                          "Active job " + std::to_string(d_jobType) + " for service " +
                              d_serviceName + " interrupted.",
                          jobManagerDetail::k_SOURCE, "CANCELLED"),
           std::shared_ptr<ServiceImpl>(), std::nullopt);
}

// Ends a job that the dispatcher did not accept, so `run` will not do it. The caller must not hold
// the manager's mutex, because the completion locks it.
void ServiceManagerImpl_Job::failStart(const DetailedResult& result)
{
    int expected = e_PENDING;
    if (d_state.compare_exchange_strong(expected, e_FINISHED)) {
        finish(result, std::shared_ptr<ServiceImpl>(), std::nullopt);
        return;
    }
    // Cancelled between the refusal and this call: the result callback has already been told, so
    // only the completion runs, to free the queue.
    expected = e_CANCELLED;
    if (d_state.compare_exchange_strong(expected, e_FINISHED)) {
        if (d_completion) {
            d_completion();
        }
    }
}

// Each caller has just moved `d_state` to e_FINISHED, which can succeed only once, so this runs at
// most once per job. The result goes out before the completion, because the completion may start
// the next job in the queue.
void ServiceManagerImpl_Job::finish(const DetailedResult& result,
                                    const std::shared_ptr<ServiceImpl>& service,
                                    const std::optional<RequestGuid>& requestGuid)
{
    if (d_resultCallback) {
        d_resultCallback(result, service, requestGuid);
    }
    if (d_completion) {
        d_completion();
    }
}

// ---------------------------------------------------------------------------
// ServiceManagerImpl_JobManager

struct ServiceManagerImpl_JobManager::Shared {
    // A count of zero or less becomes one queue, so -3 gives 1 and there is always a queue to
    // index. Members are initialised in the order they are declared: `allocator` must stay ahead
    // of `stopCondition`, and `numQueues` ahead of `queues`.
    Shared(int queueCount, const foundation::CategoryHolder* logHolder,
           std::shared_ptr<EventDispatcherInt> eventDispatcher, foundation::Allocator* alloc)
    : allocator(foundation::AllocatorDefaults::choose(alloc))
    , numQueues(std::size_t(queueCount > 0 ? queueCount : 1))
    , stopCondition(foundation::e_REALTIME, allocator)
    , queues(this->numQueues)
    , logger(logHolder ? logHolder : &jobManagerDetail::fallbackHolder())
    , dispatcher(std::move(eventDispatcher))
    {
    }

    // Hands the front job of queue `index` to the dispatcher; returns the
    // job when the dispatcher refused it (the caller ends it once the mutex
    // is released). Called with the mutex held.
    JobPtr startFront(std::size_t index);

    // Cancels every job on stop (the mutex held once; released around each
    // cancel).
    void cancelAll();

    // Takes the mutex itself, so it must be called without it.
    void jobCompleted(std::size_t index, int jobId);

    foundation::Allocator* allocator;
    const std::size_t numQueues;
    foundation::Mutex mutex;
    foundation::Condition stopCondition;
    // The front job of a queue is the one given to the dispatcher; those behind it wait. The
    // vector is not resized after construction, so an index stays valid while the mutex is
    // released.
    std::vector<std::list<JobPtr>> queues;  // under `mutex`
    // Not owned: the holder has to outlive its use here.
    const foundation::CategoryHolder* logger;
    // Moves from e_RUNNING through e_STOPPING to e_STOPPED within `stop`, and never back.
    int state = e_RUNNING;  // under `mutex`
    std::atomic<int> lastJobId{0};
    std::shared_ptr<EventDispatcherInt> dispatcher;  // under `mutex`
    bool detached = false;  // under `mutex`: the manager was destroyed
};

ServiceManagerImpl_JobManager::JobPtr ServiceManagerImpl_JobManager::Shared::startFront(
    std::size_t index)
{
    const JobPtr job = queues[index].front();
    // The mutex is held here, so the dispatcher must queue the call and not run it on the spot: a
    // job that ended inside `dispatch` would try to lock the mutex again. The lambda's copy of the
    // pointer keeps the job alive even if it leaves the queue. Without a dispatcher the job counts
    // as refused.
    const int rc = dispatcher ? dispatcher->dispatch([job] { job->run(); }) : -1;
    if (rc == 0) {
        return {};
    }
    QV_LOG_SET_HOLDER(*logger);
    QV_LOG_DEBUG << "Job " << job->jobType() << " for service " << job->serviceName()
                 << " cannot be submitted.";
    // The refused job stays at the front. The caller's `failStart` runs its completion, which pops
    // it and tries the next one.
    return job;
}

void ServiceManagerImpl_JobManager::Shared::cancelAll()
{
    QV_LOG_SET_HOLDER(*logger);

    // Jobs that were never dispatched move to a private list, which can be walked without the
    // mutex. From a queue A, B, C this takes B and C and leaves A. They need no completion, as
    // they no longer occupy a queue.
    std::list<JobPtr> queued;
    for (std::list<JobPtr>& queue : queues) {
        if (queue.size() > 1) {
            queued.splice(queued.end(), queue, std::next(queue.begin()), queue.end());
        }
    }
    for (std::size_t index = 0; index < queues.size(); ++index) {
        if (queues[index].empty()) {
            continue;
        }
        // The copy keeps the job alive while the mutex is released, when its completion may pop
        // it. It is not popped here; that is left to `jobCompleted`, which starts nothing more
        // once the state has left e_RUNNING.
        const JobPtr front = queues[index].front();
        mutex.unlock();
        QV_LOG_DEBUG << "Job " << front->jobType() << " for service " << front->serviceName()
                     << " cancelled on stop.";
        front->cancel();
        mutex.lock();
    }
    mutex.unlock();
    for (const JobPtr& job : queued) {
        job->cancel();
    }
    // The caller's guard expects to own the mutex when this returns.
    mutex.lock();
}

void ServiceManagerImpl_JobManager::Shared::jobCompleted(std::size_t index, int jobId)
{
    // Declared outside the locked block so that `failStart` runs after the mutex is released; it
    // leads back into this method.
    JobPtr refused;
    {
        foundation::LockGuard guard(&mutex);
        // After the manager's destruction the queues are empty and the dispatcher is gone, so a
        // late completion has nothing to update.
        if (detached || index >= numQueues) {
            return;
        }
        QV_LOG_SET_HOLDER(*logger);
        std::list<JobPtr>& queue = queues[index];
        if (queue.empty()) {
            QV_LOG_DEBUG << "No more pending Jobs in queue " << index;
            return;
        }
        // The ids differ when the finished job was taken out earlier, for example by `removeJob`.
        // Nothing is popped then, but the job now at the front is still started below. With A
        // removed from A, B while running, A's completion is what starts B.
        if (queue.front()->jobId() == jobId) {
            QV_LOG_DEBUG << "Completed Job " << queue.front()->jobType() << " for service "
                         << queue.front()->serviceName() << " in queue : " << index;
            queue.pop_front();
        }
        if (state != e_RUNNING) {
            QV_LOG_DEBUG << "Not starting next pending Job in queue" << index;
        }
        else if (!queue.empty()) {
            QV_LOG_DEBUG << "Starting next pending Job " << queue.front()->jobType()
                         << " for service " << queue.front()->serviceName()
                         << " in queue : " << index;
            refused = startFront(index);
        }
        else {
            QV_LOG_DEBUG << "No more pending Jobs in queue " << index;
        }
    }
    if (refused) {
        // If the dispatcher refuses the next job too, this repeats through that job's completion,
        // until one is accepted or the queue is empty.
        refused->failStart(
            jobManagerDetail::submissionRefusal(refused->jobType(), refused->serviceName()));
    }
}

ServiceManagerImpl_JobManager::ServiceManagerImpl_JobManager(
    int numQueues, const foundation::CategoryHolder* logger,
    std::shared_ptr<EventDispatcherInt> dispatcher, foundation::Allocator* allocator)
: d_shared(std::allocate_shared<Shared>(foundation::StlAllocator<Shared>(allocator), numQueues,
                                        logger, std::move(dispatcher), allocator))
{
}

// Does not cancel anything: jobs still waiting in a queue are dropped without a call to their
// result callback. `stop` is what reports them.
ServiceManagerImpl_JobManager::~ServiceManagerImpl_JobManager()
{
    std::vector<std::list<JobPtr>> dropped(d_shared->numQueues);
    std::shared_ptr<EventDispatcherInt> dispatcher;
    {
        foundation::LockGuard guard(&d_shared->mutex);
        // A completion may already have locked its weak pointer and be waiting for the mutex; this
        // flag makes it return.
        d_shared->detached = true;
        for (std::size_t index = 0; index < d_shared->numQueues; ++index) {
            dropped[index].swap(d_shared->queues[index]);
        }
        dispatcher.swap(d_shared->dispatcher);
    }
    // The jobs and the dispatcher are released here, outside the mutex.
}

// Names that differ only in case give the same queue, because the hash is taken over the lowered
// copy. Different services can share a queue as well: with 4 queues, hashes 6 and 10 both give
// index 2.
std::size_t ServiceManagerImpl_JobManager::queueIndex(std::string_view serviceName,
                                                      std::size_t numQueues)
{
    std::string lowered(serviceName);
    foundation::toLower(lowered.data(), lowered.size());
    const std::uint64_t hash = foundation::DefaultHash()(std::string_view(lowered));
    return std::size_t(hash % std::uint64_t(numQueues ? numQueues : 1));
}

int ServiceManagerImpl_JobManager::nextJobId(std::atomic<int>& lastJobId)
{
    // The counter wraps: after 2147483647 comes -2147483648 (the sum is
    // taken unsigned, where wrapping is defined).
    const auto increment = [&lastJobId] {
        // `fetch_add` returns the value before the addition, so one is added again to get this
        // caller's own id.
        return static_cast<int>(static_cast<unsigned>(lastJobId.fetch_add(1)) + 1u);
    };
    int jobId = increment();
    // Zero is skipped because `addJob` returns it for a refused job. With the counter at -1 the
    // first call gives 0 and the second gives 1.
    if (jobId == 0) {
        jobId = increment();
    }
    return jobId;
}

// Returns the new job's id, or 0 if the manager is no longer running. A nonzero id does not mean
// the job was accepted by the dispatcher: on a refusal the result callback has already run by the
// time the id is returned.
int ServiceManagerImpl_JobManager::addJob(std::string_view serviceName, int jobType,
                                          ServiceManagerImpl_Job::Body body,
                                          ServiceManagerImpl_Job::CancelFunction cancelFunction,
                                          ServiceManagerImpl_Job::ResultCallback resultCallback)
{
    Shared& shared = *d_shared;
    QV_LOG_SET_HOLDER(*shared.logger);

    const std::size_t index = queueIndex(serviceName, shared.numQueues);
    const int jobId = nextJobId(shared.lastJobId);
    QV_LOG_DEBUG << "Adding Job " << jobType << " Job ID " << jobId << " for service "
                 << serviceName << " to queue : " << index;

    // A strong pointer in the completion would form a cycle, since the shared state owns the
    // queues, these own the jobs, and each job owns its completion.
    const std::weak_ptr<Shared> weakShared = d_shared;
    JobPtr refused;
    {
        foundation::LockGuard guard(&shared.mutex);
        if (shared.state != e_RUNNING) {
            // The guard gives up the mutex, so it is unlocked once, here, and the callback runs
            // without it. The callbacks are moved only after this check, so `resultCallback` is
            // still intact.
            guard.release()->unlock();
            // The job is dropped before it exists: only its result callback
            // hears of it.
            if (resultCallback) {
                const DetailedResult refusal =
                    jobManagerDetail::submissionRefusal(jobType, serviceName);
                QV_LOG_DEBUG << refusal.description();
                resultCallback(refusal, std::shared_ptr<ServiceImpl>(), std::nullopt);
            }
            return 0;
        }
        const JobPtr job = ServiceManagerImpl_Job::create(
            jobId, serviceName, jobType, std::move(body), std::move(cancelFunction),
            std::move(resultCallback),
            [weakShared, index, jobId] {
                if (const std::shared_ptr<Shared> alive = weakShared.lock()) {
                    alive->jobCompleted(index, jobId);
                }
            },
            shared.allocator);
        std::list<JobPtr>& queue = shared.queues[index];
        queue.push_back(job);
        // A size of 1 means the queue was empty, so no completion is due that would start this
        // job. Otherwise it waits for `jobCompleted`.
        if (queue.size() == 1) {
            QV_LOG_DEBUG << "Starting first Job " << jobType << " for service " << serviceName
                         << " Job ID " << jobId << " in queue : " << index;
            refused = shared.startFront(index);
        }
        else {
            QV_LOG_DEBUG << "Deferring Job " << jobType << " for service " << serviceName
                         << " Job ID " << jobId << " due to " << queue.front()->jobType()
                         << " for service " << queue.front()->serviceName();
        }
    }
    if (refused) {
        refused->failStart(
            jobManagerDetail::submissionRefusal(refused->jobType(), refused->serviceName()));
    }
    return jobId;
}

// Takes the job out without cancelling or completing it, and returns null if the id is not found.
// The service name picks the queue, so it must match the one given to `addJob`, apart from case.
// The next job is not started here.
ServiceManagerImpl_JobManager::JobPtr
ServiceManagerImpl_JobManager::removeJob(int jobId, std::string_view serviceName)
{
    Shared& shared = *d_shared;
    const std::size_t index = queueIndex(serviceName, shared.numQueues);
    foundation::LockGuard guard(&shared.mutex);
    std::list<JobPtr>& queue = shared.queues[index];
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        if ((*it)->jobId() == jobId) {
            JobPtr job = *it;
            queue.erase(it);
            return job;
        }
    }
    return {};
}

// The job stays in its queue, and may finish as soon as the mutex is released; the returned
// pointer only keeps the object alive.
ServiceManagerImpl_JobManager::JobPtr
ServiceManagerImpl_JobManager::findJob(int jobId, std::string_view serviceName) const
{
    Shared& shared = *d_shared;
    const std::size_t index = queueIndex(serviceName, shared.numQueues);
    foundation::LockGuard guard(&shared.mutex);
    for (const JobPtr& job : shared.queues[index]) {
        if (job->jobId() == jobId) {
            return job;
        }
    }
    return {};
}

// Appends to `out` in queue order without clearing it, and takes a front job that was already
// dispatched too. The jobs are not cancelled here.
void ServiceManagerImpl_JobManager::takeRegistrationJobs(std::string_view serviceName,
                                                         std::vector<JobPtr>& out)
{
    Shared& shared = *d_shared;
    const std::size_t index = queueIndex(serviceName, shared.numQueues);
    foundation::LockGuard guard(&shared.mutex);
    std::list<JobPtr>& queue = shared.queues[index];
    for (auto it = queue.begin(); it != queue.end();) {
        // The name is compared as well, because other services may hash to the same queue;
        // ignoring case matches how `queueIndex` picks it.
        if ((*it)->jobType() == ServiceManagerImpl_Job::e_REGISTRATION &&
            foundation::equalsIgnoreCaseN((*it)->serviceName().data(),
                                          (*it)->serviceName().size(), serviceName.data(),
                                          serviceName.size())) {
            out.push_back(*it);
            it = queue.erase(it);
        }
        else {
            ++it;
        }
    }
}

void ServiceManagerImpl_JobManager::jobCompleted(std::size_t queueIndex, int jobId)
{
    d_shared->jobCompleted(queueIndex, jobId);
}

// The first caller cancels the jobs, and others wait until it is done. Returning does not mean
// that running bodies have ended: those with a cancel function still finish through `done`. It
// must not be called from a result callback or cancel function that `cancelAll` is running, as it
// would wait for itself.
void ServiceManagerImpl_JobManager::stop()
{
    Shared& shared = *d_shared;
    QV_LOG_SET_HOLDER(*shared.logger);

    foundation::LockGuard guard(&shared.mutex);
    if (shared.state == e_RUNNING) {
        // Set before `cancelAll` releases the mutex, so that `addJob` refuses new jobs and
        // `jobCompleted` starts none during the cancelling.
        shared.state = e_STOPPING;
        shared.cancelAll();
        shared.state = e_STOPPED;
        shared.stopCondition.broadcast();
    }
    else {
        // The wait releases the mutex, which the stopping thread needs to finish. The loop checks
        // the state again after each wake-up, and is skipped if the manager has already stopped.
        while (shared.state != e_STOPPED) {
            shared.stopCondition.wait(&shared.mutex);
        }
    }
    QV_LOG_TRACE << "ServiceManagerImpl_JobManager stopped.";
}

// A snapshot: the state may have moved on once the mutex is released.
int ServiceManagerImpl_JobManager::state() const
{
    foundation::LockGuard guard(&d_shared->mutex);
    return d_shared->state;
}

std::size_t ServiceManagerImpl_JobManager::numQueues() const
{
    // Needs no lock, as the count is constant after construction.
    return d_shared->numQueues;
}

}  // namespace qvlink
