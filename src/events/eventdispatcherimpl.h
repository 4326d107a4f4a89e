#ifndef SRC_EVENTS_EVENTDISPATCHERIMPL_H
#define SRC_EVENTS_EVENTDISPATCHERIMPL_H

// An event dispatcher over a foundation `ThreadPool` (no thread until the
// first job, at most the given count, idle threads end after 10 s) and a
// `MultiQueueThreadPool` whose serial queues run on that pool. The thread
// pool starts at construction, so `dispatch` works before `start`; the
// serial queues, the default one included, work between `start` and `stop`.
// Every job runs with its thread marked as this dispatcher's, so that a
// stop or a wait made from a job can tell that it must not wait for the
// dispatcher's own threads.

#include <atomic>

#include "foundation/memory/allocator.h"
#include "foundation/threads/multiqueuethreadpool.h"
#include "foundation/threads/threadpool.h"
#include "src/events/eventdispatcherint.h"

namespace qvlink {

class EventDispatcherImpl : public EventDispatcherInt {
  public:
    // Milliseconds after which an idle thread ends.
    static constexpr int k_MAX_IDLE_TIME_MS = 10000;

    EventDispatcherImpl(foundation::Allocator* allocator, int numThreads);

    // `stop`, then ends every thread once the queued jobs have run.
    ~EventDispatcherImpl() override;

    EventDispatcherImpl(const EventDispatcherImpl&) = delete;
    EventDispatcherImpl& operator=(const EventDispatcherImpl&) = delete;

    int start() override;
    int stop() override;
    int createQueue() override;
    int deleteQueue(int id) override;
    int dispatch(const Job& job) override;
    int dispatchOnQueue(const Job& job, int id) override;
    int dispatchOnDefaultQueue(const Job& job) override;
    bool isStarted() const override;
    int numPendingJobs() const override;
    foundation::Allocator* allocator() const override;
    int numThreads() const override;
    bool isDispatcherThread() const override;

  protected:
    // The id of the default queue; 0 when there is none.
    int defaultQueue() const { return d_defaultQueue.load(std::memory_order_seq_cst); }

    foundation::ThreadPool& threadPool() { return d_threadPool; }
    const foundation::ThreadPool& threadPool() const { return d_threadPool; }
    foundation::Allocator* allocator_p() const { return d_allocator_p; }

  private:
    // `job`, run with the calling thread marked as this dispatcher's.
    Job marked(const Job& job) const;

    foundation::ThreadPool d_threadPool;
    foundation::MultiQueueThreadPool d_multiQueuePool;
    std::atomic<int> d_started{0};
    std::atomic<int> d_defaultQueue{0};
    foundation::Allocator* d_allocator_p;
    bool d_poolRunning;
};

}  // namespace qvlink

#endif
