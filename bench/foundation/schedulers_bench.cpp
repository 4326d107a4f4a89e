#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/threads/skiplistscheduler.h"
#include "foundation/threads/threadattributes.h"
#include "foundation/threads/threadpool.h"
#include "foundation/threads/timereventscheduler.h"
#include "foundation/time/systemtime.h"

namespace qvlink::schedulersBench {

namespace {

using namespace qvlink::foundation;

// Waits until `counter` reaches `target`.
void awaitCount(const std::atomic<int>& counter, int target)
{
    while (counter.load(std::memory_order_acquire) < target) {
        std::this_thread::yield();
    }
}

// Schedules range(0) events an hour ahead on a stopped timer scheduler and
// cancels them again: the cost of the time queue's add and remove.
void BM_TimerScheduleCancel(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    TimerEventScheduler scheduler;
    TimeInterval when = SystemTime::now(e_REALTIME);
    when.addSeconds(3600);
    std::vector<int> handles(static_cast<std::size_t>(count));
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            TimeInterval time = when;
            time.addInterval(0, i);
            handles[static_cast<std::size_t>(i)] = scheduler.scheduleEvent(time, [] {});
        }
        for (int handle : handles) {
            scheduler.cancelEvent(handle);
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_TimerScheduleCancel)->Arg(64)->Arg(4096)->Arg(65536);

// Schedules range(0) events that are already due and waits until the
// dispatcher has run them all: scheduling plus dispatch, 64 per pass.
void BM_TimerDispatch(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    TimerEventScheduler scheduler;
    scheduler.start();
    std::atomic<int> runs{0};
    int target = 0;
    for (auto _ : state) {
        const TimeInterval due = SystemTime::now(e_REALTIME);
        for (int i = 0; i < count; ++i) {
            scheduler.scheduleEvent(due, [&runs] { runs.fetch_add(1, std::memory_order_release); });
        }
        target += count;
        awaitCount(runs, target);
    }
    scheduler.stop();
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_TimerDispatch)->Arg(64)->Arg(4096)->UseRealTime();

// The same on the skip-list scheduler, for comparison.
void BM_SkipListDispatch(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    SkipListScheduler scheduler;
    scheduler.start();
    std::atomic<int> runs{0};
    int target = 0;
    for (auto _ : state) {
        const TimeInterval due = SystemTime::now(e_REALTIME);
        for (int i = 0; i < count; ++i) {
            scheduler.scheduleEvent(nullptr, due,
                                    [&runs] { runs.fetch_add(1, std::memory_order_release); });
        }
        target += count;
        awaitCount(runs, target);
    }
    scheduler.stop();
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_SkipListDispatch)->Arg(64)->Arg(4096)->UseRealTime();

// Enqueues 4096 small jobs on a thread pool of at most range(0) threads and
// waits until all have run.
void BM_ThreadPoolEnqueueAndRun(benchmark::State& state)
{
    constexpr int k_JOBS = 4096;
    ThreadPool pool(ThreadAttributes(), 0, static_cast<int>(state.range(0)), 10000);
    pool.start();
    std::atomic<int> runs{0};
    int target = 0;
    for (auto _ : state) {
        for (int i = 0; i < k_JOBS; ++i) {
            pool.enqueueJob([&runs] { runs.fetch_add(1, std::memory_order_release); });
        }
        target += k_JOBS;
        awaitCount(runs, target);
    }
    pool.stop();
    state.SetItemsProcessed(state.iterations() * k_JOBS);
}
BENCHMARK(BM_ThreadPoolEnqueueAndRun)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

}  // namespace
}  // namespace qvlink::schedulersBench
