#ifndef SRC_EVENTS_EVENTDISPATCHERINT_H
#define SRC_EVENTS_EVENTDISPATCHERINT_H

// The threads on which events and other deferred work run. Jobs go straight
// to the dispatcher's threads (`dispatch`), where any free thread runs them
// in the order they were queued, or into a serial queue (`dispatchOnQueue`),
// whose jobs run one at a time and in order. Every operation may be called
// from any thread.

#include <functional>

#include "foundation/memory/allocator.h"
#include "src/common/sharedhandle.h"

namespace qvlink {

class EventDispatcherInt : public SharedHandle {
  public:
    using Job = std::function<void()>;

    virtual ~EventDispatcherInt();

    // Makes the serial queues usable and creates the default queue: 0, or
    // -1 when the dispatcher has no running threads.
    virtual int start() = 0;

    // Drains and deletes the default queue and stops the serial queues: 0,
    // or 1 when the dispatcher was not started.
    virtual int stop() = 0;

    // The id of a new serial queue.
    virtual int createQueue() = 0;

    // Deletes the serial queue `id`: 0 on success.
    virtual int deleteQueue(int id) = 0;

    // Queues `job` on the dispatcher's threads: 0, or -1 when they stopped.
    virtual int dispatch(const Job& job) = 0;

    // Appends `job` to the serial queue `id`: 0, or 1 when the queues are
    // stopped or the queue is unknown, disabled or being deleted.
    virtual int dispatchOnQueue(const Job& job, int id) = 0;

    // As `dispatchOnQueue` on the default queue made by `start`: 1 before
    // `start` and after `stop`.
    virtual int dispatchOnDefaultQueue(const Job& job) = 0;

    // True between a successful `start` and `stop`.
    virtual bool isStarted() const = 0;

    // The number of jobs waiting for a thread.
    virtual int numPendingJobs() const = 0;

    // The allocator the dispatcher was built with.
    virtual foundation::Allocator* allocator() const = 0;

    // The most threads the dispatcher runs at once.
    virtual int numThreads() const = 0;

    // True when called from one of this dispatcher's jobs: a wait there for
    // work that only this dispatcher can do may wait for the calling thread
    // itself. A dispatcher that cannot tell answers false.
    virtual bool isDispatcherThread() const;
};

}  // namespace qvlink

#endif
