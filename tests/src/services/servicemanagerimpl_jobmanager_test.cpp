/*
 * Checks the job manager step by step without starting threads. A manual dispatcher keeps
 * submitted starts until `runJobs` is called, so a test can act on a job before its start, while
 * it runs or after its end. The `Jobs` recorder supplies the body, cancel and result functions and
 * notes what each labelled job did; its `finish` plays the part of the asynchronous end. The tests
 * then compare the order of starts, the rendered results and the manager's log records. Queue
 * choice, job ids and the states of a single job are tested on their own, without a manager
 * object.
 */
#include "src/services/servicemanagerimpl_jobmanager.h"

#include <atomic>
#include <cctype>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/log.h"
#include "foundation/logging/severity.h"
#include "foundation/system/spookyhash.h"
#include "src/services/serviceimpl.h"
#include "testing/logcapture.h"
#include "testing/platformconnectionfakes.h"

namespace qvlink::serviceManagerImplJobManagerTest {
namespace {

using Job = ServiceManagerImpl_Job;
using JobManager = ServiceManagerImpl_JobManager;

// The number in braces is the one the fixture passes to its category holder. If the two differ,
// `managerLines` finds no records.
const char k_CATEGORY[] = "qvlink.session.servicemanager.{7}";

// One logger manager for the whole executable (a component holder built
// before it exists never logs), recording every record from TRACE up.
testing_support::LogRecordingObserver& logs()
{
    static testing_support::LogCapture* const capture = new testing_support::LogCapture();
    return capture->observer();
}

// The manager's records as "SEVERITY message", in order.
std::vector<std::string> managerLines()
{
    return logs().namedMessagesOf(k_CATEGORY);
}

// A result as "code|description|source|category|subcategory", followed by
// "|service" when a service came with it and "|guid" when a request id did.
std::string render(const DetailedResult& result, const std::shared_ptr<ServiceImpl>& service,
                   const std::optional<RequestGuid>& guid)
{
    // The bar before the subcategory is written even when that is empty. A plain success with a
    // service and a guid therefore reads "0|Success|local|UNCLASSIFIED||service|guid", with two
    // bars in a row.
    std::string text = std::to_string(result.errorCode()) + "|" + result.description() + "|" +
                       result.source() + "|" + result.category() + "|" + result.subcategory();
    if (service) {
        text += "|service";
    }
    if (guid) {
        text += "|guid";
    }
    return text;
}

// What the jobs of a test did, by label: the results they reported, the
// bodies that started (with their done functions), and the cancel
// functions called. Thread-safe.
class Jobs {
  public:
    // The callback locks `d_mutex`, so no method here may hold that mutex while it ends or cancels
    // a job. It also keeps `this`, which ties it to the lifetime of the recorder.
    Job::ResultCallback resultCallback(const std::string& label)
    {
        return [this, label](const DetailedResult& result,
                             const std::shared_ptr<ServiceImpl>& service,
                             const std::optional<RequestGuid>& guid) {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_results.push_back(label + ": " + render(result, service, guid));
        };
    }

    // A body that records its start and keeps its done function.
    Job::Body body(const std::string& label)
    {
        // The body returns without ending the job, which therefore stays running until `finish` is
        // called with its label. Using a label twice would replace the earlier done function.
        return [this, label](const std::shared_ptr<Job>& job, const Job::DoneFunction& done) {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_started.push_back(label);
            d_done[label] = done;
            // This reference keeps the job alive even after the manager has let go of it.
            d_jobs[label] = job;
        };
    }

    // A cancel function that records its call and, when `endsJob`, ends the
    // job with the cancellation result an open's metadata request reports.
    Job::CancelFunction cancelFunction(const std::string& label, bool endsJob = true)
    {
        return [this, label, endsJob] {
            {
                // Released before `finish`, which takes the same non-recursive mutex.
                std::lock_guard<std::mutex> guard(d_mutex);
                d_cancelled.push_back(label);
            }
            if (endsJob) {
                finish(label, DetailedResult(1, "Request cancelled", "MetadataManager",
                                             "CANCELLED"));
            }
        };
    }

    // Ends the started job `label` through its done function.
    void finish(const std::string& label, const DetailedResult& result = DetailedResult())
    {
        Job::DoneFunction done;
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            done = d_done.at(label);
        }
        // Called outside the lock because it leads back into the result callback. A service and a
        // guid are passed each time, so results that came through here end in "|service|guid" and
        // can be told from those the manager makes up itself.
        done(result, std::make_shared<ServiceImpl>("//svc/done", 1), RequestGuid());
    }

    // The accessors return copies taken under the lock, so a test can compare them while jobs go
    // on reporting.
    std::vector<std::string> results()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_results;
    }
    std::vector<std::string> started()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_started;
    }
    std::vector<std::string> cancelled()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_cancelled;
    }
    std::shared_ptr<Job> job(const std::string& label)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_jobs.at(label);
    }

  private:
    // Guards all the containers below.
    std::mutex d_mutex;
    std::vector<std::string> d_results;
    std::vector<std::string> d_started;
    std::vector<std::string> d_cancelled;
    // Entries are not erased when a job ends, so a test may also end a job late, for instance
    // after its manager is gone.
    std::map<std::string, Job::DoneFunction> d_done;
    std::map<std::string, std::shared_ptr<Job>> d_jobs;
};

// A name whose queue (of four) differs from that of `other`.
std::string nameInOtherQueue(const std::string& other)
{
    // The queue follows from a hash of the name, so a suitable name is searched for rather than
    // written down.
    for (int i = 0; i < 100; ++i) {
        const std::string name = "//svc/other" + std::to_string(i);
        if (JobManager::queueIndex(name, 4) != JobManager::queueIndex(other, 4)) {
            return name;
        }
    }
    // The failure is recorded without leaving the test, so some name still has to be returned.
    ADD_FAILURE() << "no name in another queue";
    return other;
}

// A name in the queue of `other` that differs from it ignoring case.
std::string otherNameInSameQueue(const std::string& other)
{
    // Jobs under such a name wait behind those of `other` although the names do not match, which
    // separates a match by name from a match by queue.
    for (int i = 0; i < 100; ++i) {
        const std::string name = "//svc/same" + std::to_string(i);
        if (JobManager::queueIndex(name, 4) == JobManager::queueIndex(other, 4)) {
            return name;
        }
    }
    ADD_FAILURE() << "no other name in the same queue";
    return other;
}

// Builds a manager with four queues on a manual dispatcher. Members are destroyed in reverse
// order, so the manager goes first, then the dispatcher, the holder it was given as a raw pointer,
// and last the recorder. Reordering the fields would break this.
class JobManagerTest : public ::testing::Test {
  protected:
    JobManagerTest()
    {
        logs();  // before the holder, which takes its threshold when built
        d_holder = std::make_unique<foundation::ComponentCategoryHolder>(
            "qvlink.session.servicemanager", 7);
        d_dispatcher = std::make_shared<testing_support::ManualEventDispatcher>();
        d_manager = std::make_unique<JobManager>(4, d_holder.get(), d_dispatcher);
        // Drops whatever was logged during construction, so that `managerLines` begins with the
        // first job a test adds.
        logs().clear();
    }

    // Returns the job's id, or 0 when the manager has stopped. Without a cancel function an empty
    // one is passed, and the manager treats such a job differently when it is cancelled while
    // running.
    int add(const std::string& name, const std::string& label, int jobType = Job::e_OPEN,
            bool withCancelFunction = false)
    {
        return d_manager->addJob(
            name, jobType, d_jobs.body(label),
            withCancelFunction ? d_jobs.cancelFunction(label) : Job::CancelFunction(),
            d_jobs.resultCallback(label));
    }

    // Gives the queue number as it appears in log records, so that expected lines need no fixed
    // hash values.
    static std::string queueOf(const std::string& name)
    {
        return std::to_string(JobManager::queueIndex(name, 4));
    }

    Jobs d_jobs;  // outlives the jobs that report into it
    std::unique_ptr<foundation::ComponentCategoryHolder> d_holder;
    std::shared_ptr<testing_support::ManualEventDispatcher> d_dispatcher;
    std::unique_ptr<JobManager> d_manager;
};

TEST(JobManagerQueueChoice, HashOfTheLowerCasedNameModuloTheQueueCount)
{
    // The default string hash feeds the bytes and then the length as 8
    // little-endian bytes: the lowered name through the hash's own
    // incremental interface.
    for (const char* name : {"//zelqor/mktdata", "//Zelqor/MktData", "//ZELQOR/REFDATA", "",
                             "//kvr/apiclstr", "Ab#7"}) {
        std::string lowered(name);
        for (char& c : lowered) {
            // The cast matters because `tolower` is undefined for negative values, which a plain
            // `char` may hold.
            c = char(std::tolower(static_cast<unsigned char>(c)));
        }
        foundation::SpookyHash hash(1, 2);
        hash.update(lowered.data(), lowered.size());
        const std::uint64_t length = lowered.size();
        unsigned char lengthBytes[8];
        for (int i = 0; i < 8; ++i) {
            // Byte i takes bits 8i to 8i + 7 of the length. For "Ab#7" the length is 4, which
            // gives a 4 followed by seven zeros on any platform.
            lengthBytes[i] = static_cast<unsigned char>(length >> (8 * i));
        }
        // For the empty name the first update adds nothing, so these eight zero bytes are the
        // whole input.
        hash.update(lengthBytes, 8);
        std::uint64_t first = 0;
        std::uint64_t second = 0;
        hash.finalize(&first, &second);
        // Only the first of the two 64-bit halves decides the queue.
        EXPECT_EQ(first % 4, JobManager::queueIndex(name, 4)) << name;
    }
    EXPECT_EQ(JobManager::queueIndex("//zelqor/mktdata", 4),
              JobManager::queueIndex("//ZELQOR/MKTDATA", 4));
}

// An id of 0 is what `addJob` returns for a refused submission, so the counter must never hand it
// out.
TEST(JobManagerJobIds, IdsCountFromOneAndSkipZeroWhenTheCounterWraps)
{
    const struct {
        // The counter's value before the call; the next id is derived from it.
        int d_last;
        int d_expected;
    } rows[] = {
        {0, 1},
        {1, 2},
        {-2, -1},
        {-1, 1},  // 0 is skipped
        {INT_MAX, INT_MIN},
    };
    // The counter must end on the id that was returned. From -1 both are 1, so the following id is
    // 2. From INT_MAX the counter goes on at INT_MIN, and negative ids are valid.
    for (const auto& row : rows) {
        std::atomic<int> last{row.d_last};
        EXPECT_EQ(row.d_expected, JobManager::nextJobId(last)) << row.d_last;
        EXPECT_EQ(row.d_expected, last.load()) << row.d_last;
    }
}

// Two names that differ only in case share a queue, so the second job waits for the end of the
// first, while a job in another queue runs beside them.
TEST_F(JobManagerTest, JobsOfOneNameIgnoringCaseRunOneAfterAnother)
{
    const std::string first = "//Zelqor/MktData";
    const std::string second = "//zelqor/mktdata";
    const std::string other = nameInOtherQueue(first);
    const std::string q = queueOf(first);
    const std::string qOther = queueOf(other);

    EXPECT_EQ(1, add(first, "a"));
    EXPECT_EQ(2, add(second, "b"));
    EXPECT_EQ(3, add(other, "c", Job::e_REGISTRATION));
    EXPECT_EQ(2, d_dispatcher->numQueued());  // "a" and "c" start at once
    d_dispatcher->runJobs();
    EXPECT_EQ((std::vector<std::string>{"a", "c"}), d_jobs.started());

    // Ending "a" only hands "b" to the dispatcher; its body starts with the next `runJobs`.
    d_jobs.finish("a");
    d_dispatcher->runJobs();
    EXPECT_EQ((std::vector<std::string>{"a", "c", "b"}), d_jobs.started());
    d_jobs.finish("b");
    d_jobs.finish("c");
    EXPECT_EQ((std::vector<std::string>{"a: 0|Success|local|UNCLASSIFIED||service|guid",
                                        "b: 0|Success|local|UNCLASSIFIED||service|guid",
                                        "c: 0|Success|local|UNCLASSIFIED||service|guid"}),
              d_jobs.results());

    // The number after "Job" is the job type: 0 for the opens and 1 for the registration. The
    // "Deferring" record names the waiting job first and then the type and service of the one it
    // waits for. Each record keeps the spelling its own job was submitted with.
    EXPECT_EQ((std::vector<std::string>{
                  "DEBUG Adding Job 0 Job ID 1 for service " + first + " to queue : " + q,
                  "DEBUG Starting first Job 0 for service " + first + " Job ID 1 in queue : " + q,
                  "DEBUG Adding Job 0 Job ID 2 for service " + second + " to queue : " + q,
                  "DEBUG Deferring Job 0 for service " + second +
                      " Job ID 2 due to 0 for service " + first,
                  "DEBUG Adding Job 1 Job ID 3 for service " + other + " to queue : " + qOther,
                  "DEBUG Starting first Job 1 for service " + other + " Job ID 3 in queue : " +
                      qOther,
                  "DEBUG Completed Job 0 for service " + first + " in queue : " + q,
                  "DEBUG Starting next pending Job 0 for service " + second + " in queue : " + q,
                  "DEBUG Completed Job 0 for service " + second + " in queue : " + q,
                  "DEBUG No more pending Jobs in queue " + q,
                  "DEBUG Completed Job 1 for service " + other + " in queue : " + qOther,
                  "DEBUG No more pending Jobs in queue " + qOther,
              }),
              managerLines());
}

// The six transitions of a job, and the calls that change nothing, on a
// job of its own (its completion counted).
TEST(JobManagerJobStates, EveryTransitionReportsOnceAndCompletesOnce)
{
    const std::string ok = "0|Success|local|UNCLASSIFIED||service|guid";
    const std::string body = "5|body result|MetadataManager|IO_ERROR||service|guid";
    // Results made up by the job itself carry neither a service nor a guid, so they end with the
    // bar of the empty subcategory.
    const std::string pending =
        "1|Pending job 0 for service s cancelled.|ServiceManager|CANCELLED|";
    const std::string interrupted =
        "1|Active job 1 for service s interrupted.|ServiceManager|CANCELLED|";
    const std::string refused =
        "1|Job 0 for service s cannot be submitted.|ServiceManager|UNCLASSIFIED|";

    // Each row plays its steps on a new job and lists what must be seen afterwards. Take "rcd" for
    // type 0 with a cancel function: r runs the body, c calls the cancel function once and leaves
    // the job cancelled without a result, d delivers the body's result and finishes it, with one
    // completion.
    const struct {
        const char* d_steps;  // r run, c cancel, d done (body result), f failStart
        int d_jobType;
        // Decides how a running job is cancelled. With a cancel function the job waits for its
        // done call; the type 1 rows without one end at once as interrupted and ignore a later d.
        bool d_cancelFunction;
        int d_state;
        int d_bodyCalls;
        int d_cancelCalls;
        std::vector<std::string> d_results;
        // Completion is separate from the result. A pending job that is cancelled reports at once
        // but completes only when it is run: "c" gives 0 completions, "cr" gives 1.
        int d_completions;
    } rows[] = {
        {"r", 0, false, Job::e_RUNNING, 1, 0, {}, 0},
        {"rd", 0, false, Job::e_FINISHED, 1, 0, {body}, 1},
        {"rddcr", 0, true, Job::e_FINISHED, 1, 0, {body}, 1},
        {"c", 0, false, Job::e_CANCELLED, 0, 0, {pending}, 0},
        {"cc", 0, true, Job::e_CANCELLED, 0, 0, {pending}, 0},
        {"cr", 0, false, Job::e_FINISHED, 0, 0, {pending}, 1},
        {"crrd", 0, false, Job::e_FINISHED, 0, 0, {pending}, 1},
        {"rc", 0, true, Job::e_CANCELLED, 1, 1, {}, 0},
        {"rcd", 0, true, Job::e_FINISHED, 1, 1, {body}, 1},
        {"rcdc", 0, true, Job::e_FINISHED, 1, 1, {body}, 1},
        {"rc", 1, false, Job::e_FINISHED, 1, 0, {interrupted}, 1},
        {"rcd", 1, false, Job::e_FINISHED, 1, 0, {interrupted}, 1},
        {"f", 0, false, Job::e_FINISHED, 0, 0, {refused}, 1},
        {"cf", 0, false, Job::e_FINISHED, 0, 0, {pending}, 1},
        {"rf", 0, false, Job::e_RUNNING, 1, 0, {}, 0},
    };
    for (const auto& row : rows) {
        std::vector<std::string> results;
        int bodyCalls = 0;
        int cancelCalls = 0;
        int completions = 0;
        // Stays empty until the body has run, which decides how step d ends the job.
        Job::DoneFunction done;
        std::shared_ptr<Job> bodyJob;
        // The functions refer to the variables of this iteration, so no row sees the counts of
        // another.
        const std::shared_ptr<Job> job = Job::create(
            9, "s", row.d_jobType,
            [&](const std::shared_ptr<Job>& self, const Job::DoneFunction& doneFunction) {
                ++bodyCalls;
                bodyJob = self;
                done = doneFunction;
            },
            row.d_cancelFunction ? Job::CancelFunction([&] { ++cancelCalls; })
                                 : Job::CancelFunction(),
            [&](const DetailedResult& result, const std::shared_ptr<ServiceImpl>& service,
                const std::optional<RequestGuid>& guid) {
                results.push_back(render(result, service, guid));
            },
            [&] { ++completions; });
        for (const char* step = row.d_steps; *step; ++step) {
            switch (*step) {
              case 'r': job->run(); break;
              case 'c': job->cancel(); break;
              case 'f':
                // Takes effect only on a job that has not started. A running job ignores it, as in
                // "rf", and a cancelled one merely completes, as in "cf".
                job->failStart(DetailedResult(1, "Job 0 for service s cannot be submitted.",
                                              "ServiceManager", "UNCLASSIFIED"));
                break;
              case 'd':
                // If the body never ran there is no done function, so the job is ended directly.
                // In "crrd" that call meets a finished job and adds nothing.
                if (done) {
                    done(DetailedResult(5, "body result", "MetadataManager", "IO_ERROR"),
                         std::make_shared<ServiceImpl>("s", 1), RequestGuid());
                }
                else {
                    job->done(DetailedResult(5, "body result", "MetadataManager", "IO_ERROR"),
                              std::make_shared<ServiceImpl>("s", 1), RequestGuid());
                }
                break;
            }
        }
        // The steps alone do not identify a row, since "rc" and "rcd" occur with both types; type
        // and cancel function make the label unique.
        const std::string label = std::string(row.d_steps) + " type " +
                                  std::to_string(row.d_jobType) +
                                  (row.d_cancelFunction ? " with cancel function" : "");
        EXPECT_EQ(row.d_state, job->state()) << label;
        EXPECT_EQ(row.d_bodyCalls, bodyCalls) << label;
        EXPECT_EQ(row.d_cancelCalls, cancelCalls) << label;
        EXPECT_EQ(row.d_results, results) << label;
        EXPECT_EQ(row.d_completions, completions) << label;
        // `bodyJob` is set only by the body, which must have been handed this very job.
        if (bodyCalls) {
            EXPECT_EQ(job, bodyJob) << label;
        }
    }
}

// Covers the three situations a stop can meet: a running job, a front job whose start still waits
// in the dispatcher, and jobs queued behind another.
TEST_F(JobManagerTest, StopCancelsTheRunningJobAndReportsTheQueuedOnesInOrder)
{
    const std::string name = "//zelqor/mktdata";
    const std::string other = nameInOtherQueue(name);
    const std::string q = queueOf(name);
    add(name, "running", Job::e_OPEN, true);
    add(name, "second");
    add("//ZELQOR/MKTDATA", "third");
    // Must come before "elsewhere" is added, so that only "running" has started when the manager
    // stops and "elsewhere" is still pending.
    d_dispatcher->runJobs();
    add(other, "elsewhere", Job::e_REGISTRATION);  // started, not yet run
    logs().clear();

    d_manager->stop();
    EXPECT_EQ(JobManager::e_STOPPED, d_manager->state());
    EXPECT_EQ((std::vector<std::string>{"running"}), d_jobs.cancelled());
    // The front jobs in queue order, then the queued ones in their order.
    std::vector<std::string> fronts = {
        "running: 1|Request cancelled|MetadataManager|CANCELLED||service|guid",
        "elsewhere: 1|Pending job 1 for service " + other +
            " cancelled.|ServiceManager|CANCELLED|"};
    // The stop goes through the queues by index, and the hash decides which of the two is lower.
    // If `other` is in queue 0 and `name` in queue 2, the result of "elsewhere" comes first.
    if (JobManager::queueIndex(other, 4) < JobManager::queueIndex(name, 4)) {
        std::swap(fronts[0], fronts[1]);
    }
    EXPECT_EQ((std::vector<std::string>{
                  fronts[0],
                  fronts[1],
                  "second: 1|Pending job 0 for service " + name +
                      " cancelled.|ServiceManager|CANCELLED|",
                  "third: 1|Pending job 0 for service //ZELQOR/MKTDATA "
                  "cancelled.|ServiceManager|CANCELLED|",
              }),
              d_jobs.results());

    // The pending front job completes when the dispatcher runs it; nothing
    // further starts.
    d_dispatcher->runJobs();
    // Nothing was queued in the meantime: the completion of "elsewhere" brought no further start.
    EXPECT_EQ(0, d_dispatcher->numQueued());
    EXPECT_EQ((std::vector<std::string>{"running"}), d_jobs.started());
    // "second" has the same service name, so a count of 1 shows that the queued jobs are not
    // logged with this text.
    EXPECT_EQ(1, logs().countLinesWith("DEBUG qvlink.session.servicemanager.{7} Job 0 for "
                                       "service " + name + " cancelled on stop."));
    EXPECT_EQ(1, logs().countLinesWith("Not starting next pending Job in queue" + q));
    EXPECT_EQ(1, logs().countLinesWith("TRACE qvlink.session.servicemanager.{7} "
                                       "ServiceManagerImpl_JobManager stopped."));

    // Every later stop logs again; every later submission is refused.
    d_manager->stop();
    EXPECT_EQ(2, logs().countLinesWith("ServiceManagerImpl_JobManager stopped."));
    // A refused submission returns 0 but still calls its result callback, so the caller gets an
    // answer either way.
    EXPECT_EQ(0, add(name, "late"));
    EXPECT_EQ("late: 1|Job 0 for service " + name +
                  " cannot be submitted.|ServiceManager|UNCLASSIFIED|",
              d_jobs.results().back());
    // With an empty result callback the refusal shows only in the returned 0.
    EXPECT_EQ(0, d_manager->addJob(name, Job::e_REGISTRATION, d_jobs.body("silent"), {}, {}));
    // The five are "running", "elsewhere", "second", "third" and "late"; "silent" added none.
    EXPECT_EQ(5u, d_jobs.results().size());
    EXPECT_EQ(0, d_dispatcher->numQueued());
}

TEST_F(JobManagerTest, CancelledFrontJobOnlyCompletesAndTheNextStarts)
{
    const std::string name = "//svc/a";
    const int first = add(name, "first");
    add(name, "second");
    // The result is reported at once, yet the job keeps its place at the front until the
    // dispatcher gets to its start.
    d_manager->findJob(first, name)->cancel();  // its start is queued, not run
    EXPECT_EQ((std::vector<std::string>{
                  "first: 1|Pending job 0 for service //svc/a "
                  "cancelled.|ServiceManager|CANCELLED|"}),
              d_jobs.results());
    // Running the cancelled job completes it without calling its body, and that completion hands
    // over "second". `runJobs` also runs this start, which was queued while it was working.
    d_dispatcher->runJobs();
    EXPECT_EQ((std::vector<std::string>{"second"}), d_jobs.started());
    EXPECT_FALSE(d_manager->findJob(first, name));
}

TEST_F(JobManagerTest, JobTakenOutWhileRunningDoesNotRestartItsSuccessor)
{
    const std::string name = "//svc/a";
    const int first = add(name, "first", Job::e_OPEN, false);
    d_dispatcher->runJobs();
    // Removal neither cancels nor ends the job: it goes on running outside the queue, and a second
    // removal with the same id finds nothing.
    const std::shared_ptr<Job> removed = d_manager->removeJob(first, name);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(d_manager->removeJob(first, name));

    // With the queue empty, the next job starts at once.
    const int second = add(name, "second");
    d_dispatcher->runJobs();
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), d_jobs.started());

    // The removed job ends: its completion hands the current front job to
    // the dispatcher again, and that second start does nothing.
    d_jobs.finish("first");
    // The one entry is a further start of "second", which is already running.
    EXPECT_EQ(1, d_dispatcher->numQueued());
    d_dispatcher->runJobs();
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), d_jobs.started());
    const std::shared_ptr<Job> secondJob = d_manager->findJob(second, name);
    ASSERT_TRUE(secondJob);
    // A second start that took effect would have added another "second" to the started list or
    // changed this state.
    EXPECT_EQ(Job::e_RUNNING, secondJob->state());
    d_jobs.finish("second");
    EXPECT_FALSE(d_manager->findJob(second, name));
    // The removed job still reported its own result, so there is one from each.
    EXPECT_EQ(2u, d_jobs.results().size());
}

// None of these jobs is run; the test concerns only what the queues hold. Lookups need the id and
// a name that leads to the right queue, in any case.
TEST_F(JobManagerTest, FindRemoveAndTakeRegistrationJobs)
{
    const std::string name = "//Svc/Pub";
    // Shares the queue but not the name, so its registration job must survive the call that takes
    // those of `name`.
    const std::string sibling = otherNameInSameQueue(name);
    const std::string other = nameInOtherQueue(name);
    const int front = add(name, "front", Job::e_REGISTRATION);
    const int open = add("//svc/pub", "open", Job::e_OPEN);
    const int upper = add("//SVC/PUB", "upper", Job::e_REGISTRATION);
    const int siblingId = add(sibling, "sibling", Job::e_REGISTRATION);
    const int otherId = add(other, "other", Job::e_REGISTRATION);

    EXPECT_TRUE(d_manager->findJob(open, "//SVC/pub"));
    EXPECT_FALSE(d_manager->findJob(open, other));  // looked up in another queue
    EXPECT_FALSE(d_manager->findJob(999, name));

    std::vector<std::shared_ptr<Job>> taken;
    // Takes a job only if both name and type match. "front" and "upper" go, in queue order, while
    // "open" stays for its type and "sibling" for its name.
    d_manager->takeRegistrationJobs("//svc/PUB", taken);
    ASSERT_EQ(2u, taken.size());
    EXPECT_EQ(front, taken[0]->jobId());
    EXPECT_EQ(upper, taken[1]->jobId());
    EXPECT_FALSE(d_manager->findJob(front, name));
    EXPECT_FALSE(d_manager->findJob(upper, name));
    EXPECT_TRUE(d_manager->findJob(open, name));
    EXPECT_TRUE(d_manager->findJob(siblingId, sibling));
    EXPECT_TRUE(d_manager->findJob(otherId, other));

    const std::shared_ptr<Job> removed = d_manager->removeJob(siblingId, sibling);
    ASSERT_TRUE(removed);
    EXPECT_EQ(sibling, removed->serviceName());
    EXPECT_FALSE(d_manager->findJob(siblingId, sibling));
    EXPECT_TRUE(d_jobs.results().empty());  // taking and removing report nothing
}

TEST_F(JobManagerTest, JobTheDispatcherRefusesEndsAtOnceAndItsQueueMovesOn)
{
    const std::string name = "//svc/a";
    const std::string other = nameInOtherQueue(name);
    add(name, "first");
    add(name, "second");
    add(name, "third");
    // "first" must be running before the dispatcher starts to refuse, so that its end is what
    // brings the next starts.
    d_dispatcher->runJobs();
    d_dispatcher->setRefuseJobs(true);

    // The manager accepted this job and gave it an id; only its start failed. That differs from a
    // stopped manager, which returns 0.
    EXPECT_NE(0, add(other, "refused"));
    EXPECT_EQ((std::vector<std::string>{"refused: 1|Job 0 for service " + other +
                                        " cannot be submitted.|ServiceManager|UNCLASSIFIED|"}),
              d_jobs.results());

    // The next two starts are refused one after the other; the queue ends
    // empty.
    d_jobs.finish("first");
    EXPECT_EQ((std::vector<std::string>{
                  "refused: 1|Job 0 for service " + other +
                      " cannot be submitted.|ServiceManager|UNCLASSIFIED|",
                  "first: 0|Success|local|UNCLASSIFIED||service|guid",
                  "second: 1|Job 0 for service //svc/a cannot be "
                  "submitted.|ServiceManager|UNCLASSIFIED|",
                  "third: 1|Job 0 for service //svc/a cannot be "
                  "submitted.|ServiceManager|UNCLASSIFIED|",
              }),
              d_jobs.results());
    EXPECT_EQ("DEBUG No more pending Jobs in queue " + queueOf(name), managerLines().back());

    // Shows that the emptied queue is still usable: "fourth" starts at once as a first job.
    d_dispatcher->setRefuseJobs(false);
    add(name, "fourth");
    d_dispatcher->runJobs();
    // The refused jobs are absent because their bodies were never called.
    EXPECT_EQ((std::vector<std::string>{"first", "fourth"}), d_jobs.started());
}

TEST_F(JobManagerTest, DestroyedManagerDropsItsJobsAndIgnoresLateEnds)
{
    const std::string name = "//svc/a";
    add(name, "running");
    add(name, "queued");
    d_dispatcher->runJobs();
    // Destroying the manager reports nothing for "queued", unlike a stop, which gives waiting jobs
    // a cancellation result.
    d_manager.reset();

    // The running job still reports its own result; nothing else happens.
    d_jobs.finish("running");
    EXPECT_EQ(0, d_dispatcher->numQueued());
    EXPECT_EQ((std::vector<std::string>{"running: 0|Success|local|UNCLASSIFIED||service|guid"}),
              d_jobs.results());
    EXPECT_EQ((std::vector<std::string>{"running"}), d_jobs.started());
}

}  // namespace
}  // namespace qvlink::serviceManagerImplJobManagerTest
