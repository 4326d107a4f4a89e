#ifndef SRC_SERVICES_SERVICEMANAGERIMPL_JOBMANAGER_H
#define SRC_SERVICES_SERVICEMANAGERIMPL_JOBMANAGER_H

// The jobs of the service manager and the queues that run them:
//  - `ServiceManagerImpl_Job`: one unit of work for one service name (an
//    open, type 0, or a registration, type 1) with its life cycle: pending
//    (0), running (1), cancelled (-1) and finished (2), changed only by
//    compare-and-swap so that its start, its end and a cancellation decide
//    once which of them ends it; every job reports one result (a refused
//    submission without result callback excepted) and calls its
//    completion once;
//  - `ServiceManagerImpl_JobManager`: a number of queues (the service
//    manager uses four); a job goes to the queue chosen by the default
//    string hash of its lower-cased name, and only the front job of a queue
//    is handed to the session's event dispatcher; the next one starts when
//    the front job has completed. Jobs of one service name (ignoring ASCII
//    case) therefore run one after another in submission order.
//
// The manager's queues and state live in a shared record that the jobs'
// completions reach through a weak pointer: a job that ends after the
// manager was destroyed changes nothing. Result callbacks and cancel
// functions never run under the manager's mutex.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/memory/allocator.h"
#include "src/common/detailedresult.h"
#include "src/common/requestguid.h"

namespace qvlink::foundation {
class CategoryHolder;
}

namespace qvlink {

class EventDispatcherInt;
class ServiceImpl;

class ServiceManagerImpl_Job {
  public:
    enum JobType {
        e_OPEN = 0,
        e_REGISTRATION = 1,
    };

    enum State {
        e_CANCELLED = -1,
        e_PENDING = 0,
        e_RUNNING = 1,
        e_FINISHED = 2,
    };

    // Receives the job's one result: the outcome, the service (may be
    // empty) and the request id of the answer that ended it (may be absent).
    using ResultCallback = std::function<void(const DetailedResult& result,
                                              const std::shared_ptr<ServiceImpl>& service,
                                              const std::optional<RequestGuid>& requestGuid)>;

    // The function handed to the body: ends the job with its result.
    using DoneFunction = ResultCallback;

    // The work: called once, with the job and its done function, on a
    // dispatcher thread; it may end the job at once or later on any thread.
    using Body = std::function<void(const std::shared_ptr<ServiceManagerImpl_Job>& job,
                                    const DoneFunction& done)>;

    // Stops the work of a running job; the body then ends it through `done`.
    using CancelFunction = std::function<void()>;

    // Tells the job manager that the job is over.
    using Completion = std::function<void()>;

    // A pending job. `body` and `completion` are required; `cancelFunction`
    // and `resultCallback` may be empty. Its self pointer is set, so `run`
    // can hand the body a shared pointer to the job.
    static std::shared_ptr<ServiceManagerImpl_Job> create(
        int jobId, std::string_view serviceName, int jobType, Body body,
        CancelFunction cancelFunction, ResultCallback resultCallback, Completion completion,
        foundation::Allocator* allocator = nullptr);

    ServiceManagerImpl_Job(const ServiceManagerImpl_Job&) = delete;
    ServiceManagerImpl_Job& operator=(const ServiceManagerImpl_Job&) = delete;

    // Pending to running, then calls the body. A job cancelled before it
    // started only calls its completion; otherwise nothing happens.
    void run();

    // Running (or cancelled while running) to finished: calls the result
    // callback with these values, then the completion. Ignored once the job
    // is finished.
    void done(const DetailedResult& result, const std::shared_ptr<ServiceImpl>& service,
              const std::optional<RequestGuid>& requestGuid);

    // A pending job reports the pending-job cancellation; a running job
    // calls its cancel function, or without one ends at once with the
    // active-job interruption. Nothing for a job already cancelled or
    // finished.
    void cancel();

    // Ends a job that was never started because the dispatcher refused it:
    // a pending job reports `result` and completes; a job cancelled before
    // its start only completes; nothing otherwise.
    void failStart(const DetailedResult& result);

    int jobId() const { return d_jobId; }
    const std::string& serviceName() const { return d_serviceName; }
    int jobType() const { return d_jobType; }
    int state() const { return d_state.load(); }

  private:
    struct PrivateTag {};

  public:
    // Use `create`.
    ServiceManagerImpl_Job(PrivateTag, int jobId, std::string_view serviceName, int jobType,
                           Body body, CancelFunction cancelFunction,
                           ResultCallback resultCallback, Completion completion);

  private:
    // Calls the result callback (when set) with these values, then the
    // completion.
    void finish(const DetailedResult& result, const std::shared_ptr<ServiceImpl>& service,
                const std::optional<RequestGuid>& requestGuid);

    int d_jobId;
    std::string d_serviceName;
    int d_jobType;
    Body d_body;
    CancelFunction d_cancelFunction;
    ResultCallback d_resultCallback;
    Completion d_completion;
    std::atomic<int> d_state{e_PENDING};
    std::weak_ptr<ServiceManagerImpl_Job> d_self;
};

class ServiceManagerImpl_JobManager {
  public:
    using JobPtr = std::shared_ptr<ServiceManagerImpl_Job>;

    enum State {
        e_RUNNING = 0,
        e_STOPPING = 1,
        e_STOPPED = 2,
    };

    // A running manager with `numQueues` empty queues (at least one) and no
    // job id given yet. It logs through `logger` (the service manager's
    // per-session holder, which must outlive this manager) and hands job
    // starts to `dispatcher`.
    ServiceManagerImpl_JobManager(int numQueues, const foundation::CategoryHolder* logger,
                                  std::shared_ptr<EventDispatcherInt> dispatcher,
                                  foundation::Allocator* allocator = nullptr);

    // Stops nothing: releases the dispatcher and drops every queued job
    // without calling any of its functions; completions of jobs that end
    // later change nothing.
    ~ServiceManagerImpl_JobManager();

    ServiceManagerImpl_JobManager(const ServiceManagerImpl_JobManager&) = delete;
    ServiceManagerImpl_JobManager& operator=(const ServiceManagerImpl_JobManager&) = delete;

    // Queues a job of `jobType` for `serviceName` and returns its id (never
    // 0). When the manager is stopping or stopped, the job is dropped, the
    // result callback (when set) gets "Job <type> for service <name> cannot
    // be submitted." and 0 is returned.
    int addJob(std::string_view serviceName, int jobType, ServiceManagerImpl_Job::Body body,
               ServiceManagerImpl_Job::CancelFunction cancelFunction,
               ServiceManagerImpl_Job::ResultCallback resultCallback);

    // Takes the job `jobId` out of the queue of `serviceName` (front or
    // pending) and returns it; empty when that queue holds no such job.
    JobPtr removeJob(int jobId, std::string_view serviceName);

    // The job `jobId` in the queue of `serviceName`, left queued; empty
    // when none.
    JobPtr findJob(int jobId, std::string_view serviceName) const;

    // Appends to `out`, in queue order, every registration job of the
    // queue of `serviceName` whose name equals it ignoring ASCII case (the
    // front job included) and takes them out of the queue. The caller
    // cancels them.
    void takeRegistrationJobs(std::string_view serviceName, std::vector<JobPtr>& out);

    // The completion bound into the job `jobId` of queue `queueIndex`:
    // removes it from the front and starts the next job unless stopping.
    void jobCompleted(std::size_t queueIndex, int jobId);

    // Cancels the running job of every queue and every queued job (in queue
    // order) and refuses later submissions; a second call waits until the
    // first has finished.
    void stop();

    // The queue of `serviceName`: the default string hash of its lower-cased
    // copy modulo `numQueues`.
    static std::size_t queueIndex(std::string_view serviceName, std::size_t numQueues);

    // Increments `lastJobId` and returns the new value, incrementing once
    // more when that is 0 (the counter wrapped from -1): never 0.
    static int nextJobId(std::atomic<int>& lastJobId);

    // 0 running, 1 stopping, 2 stopped.
    int state() const;

    std::size_t numQueues() const;

  private:
    struct Shared;

    std::shared_ptr<Shared> d_shared;
};

}  // namespace qvlink

#endif
