/*
 * Runs the job manager and the service registry from several threads at once and checks facts that
 * must hold under any interleaving. Jobs report through callbacks into atomics or into counters
 * guarded by one mutex, and the tests compare totals, since the order of events is not fixed. Two
 * latches pin down the one order that matters in the first test, a stop held inside a cancel
 * function. The large test first submits jobs to a live manager, then lets a stop race further
 * submissions, so its totals carry over from one phase to the next.
 */
#include "src/services/servicemanagerimpl_jobmanager.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/log.h"
#include "src/events/eventdispatcherimpl.h"
#include "src/services/serviceimpl.h"
#include "src/services/serviceregistry.h"
#include "testing/logcapture.h"
#include "testing/platformconnectionfakes.h"
#include "testing/threadfixtures.h"

namespace qvlink::serviceManagerImplJobManagerConcurrencyTest {
namespace {

using Job = ServiceManagerImpl_Job;
using JobManager = ServiceManagerImpl_JobManager;

// The capture is allocated on the first call and never deleted, so the returned reference stays
// valid until the process ends.
testing_support::LogRecordingObserver& logs()
{
    static testing_support::LogCapture* const capture = new testing_support::LogCapture();
    return capture->observer();
}

TEST(JobManagerConcurrency, SecondStopReturnsOnlyAfterTheFirstHasFinished)
{
    // Must come before the holder: a holder built earlier never logs, and the count of "stopped"
    // records at the end would be 0.
    logs();
    foundation::ComponentCategoryHolder holder("qvlink.session.servicemanager", 31);
    const auto dispatcher = std::make_shared<testing_support::ManualEventDispatcher>();
    JobManager manager(4, &holder, dispatcher);
    logs().clear();

    testing_support::Latch entered;
    testing_support::Latch release;
    // Written by the body while the dispatcher runs and read later by the cancel function on the
    // first stop's thread; starting that thread after `runJobs` orders the two.
    Job::DoneFunction heldDone;
    std::atomic<int> results{0};
    manager.addJob(
        "//svc/a", Job::e_OPEN,
        [&](const std::shared_ptr<Job>&, const Job::DoneFunction& done) { heldDone = done; },
        [&] {
            // Reports that the first stop is inside the cancel function, then holds it there.
            // Ending the job through `heldDone` yields the one result expected below.
            entered.set();
            EXPECT_TRUE(release.wait());
            heldDone(DetailedResult(1, "Request cancelled", "MetadataManager", "CANCELLED"), {},
                     std::nullopt);
        },
        [&](const DetailedResult&, const std::shared_ptr<ServiceImpl>&,
            const std::optional<RequestGuid>&) { ++results; });
    // The body has to run before the stop. A job that is still pending is cancelled without a call
    // to its cancel function, so `entered` would never be set.
    dispatcher->runJobs();

    std::atomic<bool> firstReturned{false};
    std::atomic<bool> secondReturned{false};
    testing_support::TestThread first([&] {
        manager.stop();
        firstReturned = true;
    });
    // The second thread is created only once the first stop is known to be held, which fixes which
    // stop comes first.
    ASSERT_TRUE(entered.wait());
    testing_support::TestThread second([&] {
        manager.stop();
        secondReturned = true;
    });
    // The second stop waits while the first one is held in the cancel.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A slow machine cannot fail this check: while the second stop waits its flag stays false,
    // however long the pause lasts. The pause only gives a premature return time to show.
    EXPECT_FALSE(secondReturned.load());
    EXPECT_FALSE(firstReturned.load());
    release.set();
    first.join();
    second.join();
    EXPECT_TRUE(firstReturned.load());
    EXPECT_TRUE(secondReturned.load());
    EXPECT_EQ(1, results.load());
    // Each of the two stops logs its own record, although the job was ended and reported just
    // once.
    EXPECT_EQ(2, logs().countLinesWith("TRACE qvlink.session.servicemanager.{31} "
                                       "ServiceManagerImpl_JobManager stopped."));
}

// Jobs submitted from several threads, started on a real dispatcher and
// ended on their own threads or a completer thread: one running job per
// queue, one result per job; then a stop racing further submissions and
// ends: still one result per job, refusals included.
TEST(JobManagerConcurrency, OneRunningJobPerQueueAndOneResultPerJob)
{
    logs();
    foundation::ComponentCategoryHolder holder("qvlink.session.servicemanager", 32);
    const auto dispatcher = std::make_shared<EventDispatcherImpl>(nullptr, 4);
    auto manager = std::make_unique<JobManager>(4, &holder, dispatcher);

    // The first two names differ only in case and so share a queue. The seven names that remain
    // distinct are spread over four queues, so at least two of them share one as well.
    const std::vector<std::string> names = {"//svc/n0", "//SVC/N0", "//svc/n1", "//svc/N2",
                                            "//svc/n3", "//svc/n4", "//Svc/n5", "//svc/n6"};
    // Per queue, the bodies that have started and not yet been ended by `finish`; a starting body
    // must find 0 here.
    std::atomic<int> running[4] = {};
    std::atomic<bool> overlapped{false};

    std::mutex mutex;
    std::deque<std::pair<std::size_t, Job::DoneFunction>> toFinish;  // under `mutex`
    std::map<int, int> resultsById;                                  // under `mutex`
    int refusals = 0;                                                // under `mutex`
    std::atomic<bool> completerStop{false};

    // The count drops before `done` is called, because `done` lets the queue start its next job,
    // perhaps on another thread. In the reverse order that job could find a 1 and be taken for an
    // overlap.
    const auto finish = [&](std::size_t index, const Job::DoneFunction& done) {
        running[index].fetch_sub(1);
        done(DetailedResult(), {}, std::nullopt);
    };

    testing_support::TestThread completer([&] {
        while (!completerStop.load()) {
            std::pair<std::size_t, Job::DoneFunction> next;
            {
                // The lock covers only the removal from the deque. `finish` runs after it is
                // released, because the result callback locks the same mutex and would deadlock.
                std::lock_guard<std::mutex> guard(mutex);
                if (toFinish.empty()) {
                    next.second = nullptr;
                }
                else {
                    next = std::move(toFinish.front());
                    toFinish.pop_front();
                }
            }
            if (next.second) {
                finish(next.first, next.second);
            }
            else {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
    });

    std::atomic<int> submitted{0};
    const auto submit = [&](int thread, int count) {
        for (int i = 0; i < count; ++i) {
            // For example, thread 2 with i = 7 gives 9 % 8 = 1, the name "//SVC/N0". Neighbouring
            // threads thus reach the same names at shifted times.
            const std::string& name = names[std::size_t(thread + i) % names.size()];
            const std::size_t index = JobManager::queueIndex(name, 4);
            // When the sum is divisible by 3 the job ends inside its own body; the other two
            // thirds are left to the completer.
            const bool later = (thread + i) % 3 != 0;
            // The id is known only when `addJob` returns, which may be after the result was
            // delivered. The callback shares this holder and reads 0 until the id is stored.
            auto jobIdHolder = std::make_shared<std::atomic<int>>(0);
            const int id = manager->addJob(
                name, (thread + i) % 2,
                [&, index, later](const std::shared_ptr<Job>&, const Job::DoneFunction& done) {
                    // `fetch_add` returns the earlier value, so anything but 0 means another body
                    // of this queue has not ended yet.
                    if (running[index].fetch_add(1) != 0) {
                        overlapped = true;
                    }
                    if (later) {
                        std::lock_guard<std::mutex> guard(mutex);
                        toFinish.emplace_back(index, done);
                    }
                    else {
                        finish(index, done);
                    }
                },
                {},
                [&, jobIdHolder](const DetailedResult& result, const std::shared_ptr<ServiceImpl>&,
                                 const std::optional<RequestGuid>&) {
                    std::lock_guard<std::mutex> guard(mutex);
                    const int jobId = jobIdHolder->load();
                    // A refused submission is recognised by its text together with an id of 0.
                    // Other results that arrive before their id is stored land in entry 0 of the
                    // map.
                    if (result.description().find("cannot be submitted") != std::string::npos &&
                        jobId == 0) {
                        ++refusals;
                    }
                    else {
                        ++resultsById[jobId];
                    }
                });
            jobIdHolder->store(id);
            ++submitted;
        }
    };
    // Adds refusals and results under all ids, so a job counts once wherever its result was filed.
    const auto totalResults = [&] {
        std::lock_guard<std::mutex> guard(mutex);
        int total = refusals;
        for (const auto& entry : resultsById) {
            total += entry.second;
        }
        return total;
    };

    {
        std::vector<std::unique_ptr<testing_support::TestThread>> threads;
        for (int t = 0; t < 4; ++t) {
            threads.push_back(
                std::make_unique<testing_support::TestThread>([&, t] { submit(t, 60); }));
        }
    }
    // Four threads submit 60 jobs each. The wait is needed because jobs may end on other threads
    // after the last submission.
    EXPECT_TRUE(testing_support::eventually([&] { return totalResults() == 240; }));
    EXPECT_FALSE(overlapped.load());

    // A result may reach its callback before `addJob` returned its id to the
    // submitter: those are counted under id 0, so the check is by totals.
    {
        std::vector<std::unique_ptr<testing_support::TestThread>> threads;
        for (int t = 0; t < 4; ++t) {
            threads.push_back(
                std::make_unique<testing_support::TestThread>([&, t] { submit(t, 60); }));
        }
        testing_support::TestThread stopper([&] {
            // The counter continues from the 240 of the first phase, so the stop comes after at
            // least 60 submissions of this phase and may overlap the remaining 180.
            while (submitted.load() < 300) {
                std::this_thread::yield();
            }
            manager->stop();
        });
    }
    EXPECT_EQ(480, submitted.load());
    EXPECT_TRUE(testing_support::eventually([&] { return totalResults() == 480; }))
        << totalResults();
    EXPECT_EQ(JobManager::e_STOPPED, manager->state());
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (const auto& entry : resultsById) {
            // Entry 0 may hold the early results of several jobs, so only real ids are held to one
            // result.
            if (entry.first != 0) {
                EXPECT_EQ(1, entry.second) << "job " << entry.first;
            }
        }
    }
    // Late ends of interrupted jobs are ignored.
    EXPECT_TRUE(testing_support::eventually([&] {
        std::lock_guard<std::mutex> guard(mutex);
        return toFinish.empty();
    }));
    // Set only after the deque is empty; the join then waits for an end still in progress.
    completerStop = true;
    completer.join();
    // Checked again after the late ends: a second result from an interrupted job would push the
    // total past 480.
    EXPECT_EQ(480, totalResults());
    // The manager was declared before the mutex and the counters, so at the end of the scope it
    // would outlive them. Resetting it here destroys it while everything its callbacks refer to
    // still exists.
    manager.reset();
}

// Eight threads ask for the same 50 derived names. `created` must be true for one caller per name,
// which makes 50 in all and not 400.
TEST(ServiceRegistryConcurrency, OneThreadDerivesAnInstanceAndAllGetIt)
{
    ServiceRegistry registry;
    registry.addService("//svc/base", std::make_shared<ServiceImpl>("//svc/base", 5));
    std::atomic<int> createdCount{0};
    std::vector<std::shared_ptr<ServiceImpl>> found(8);
    {
        std::vector<std::unique_ptr<testing_support::TestThread>> threads;
        for (std::size_t t = 0; t < found.size(); ++t) {
            threads.push_back(std::make_unique<testing_support::TestThread>([&, t] {
                for (int round = 0; round < 50; ++round) {
                    bool created = false;
                    const std::string name = "//svc/base#" + std::to_string(round);
                    std::shared_ptr<ServiceImpl> instance =
                        registry.findServiceInstance(name, &created);
                    createdCount += created ? 1 : 0;
                    // These calls do not enter the checked counts; they make writes and lookups by
                    // id run while other threads derive instances.
                    registry.setService("//svc/other" + std::to_string(t), instance);
                    std::vector<std::shared_ptr<ServiceImpl>> served;
                    registry.findServicesById(round, served);
                    if (round == 49) {
                        // Each thread writes only its own element of a vector that was sized
                        // beforehand, so no lock is needed.
                        found[t] = instance;
                    }
                }
            }));
        }
    }
    EXPECT_EQ(50, createdCount.load());
    for (const std::shared_ptr<ServiceImpl>& instance : found) {
        EXPECT_EQ(found[0], instance);
        // The id comes from the "#49" suffix of the last name, not from the base service, whose id
        // is 5.
        EXPECT_EQ(49, instance->serviceId());
    }
}

}  // namespace
}  // namespace qvlink::serviceManagerImplJobManagerConcurrencyTest
