/*
 * Checks how PlatformController starts, restarts, merges, retires and stops platforms, with a
 * scripted proxy and a clock moved by hand. Each test builds a Harness around a FakeProxy and
 * drives the controller through its own calls, events queued on the proxy's thread or clock steps.
 * Results come back as recorded proxy calls, start counts, setup and status strings and captured
 * log lines. Work hops between the proxy, timer and dispatcher threads, so a test settles or polls
 * before it checks such a result, and sets a script before the start or event that reads it.
 */
#include "src/platform/platformcontroller.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <set>
#include <stdexcept>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/severity.h"
#include "foundation/threads/schedulerclock.h"
#include "foundation/threads/threadutil.h"
#include "src/common/errorutil.h"
#include "src/events/eventdispatcherimpl.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "testing/threadfixtures.h"

namespace qvlink::platformControllerTest {
namespace {

// The 7 in braces is the number Harness passes as the controller's last constructor argument. The
// log checks in the tests are built on this text.
const char* const k_CATEGORY = "qvlink.session.platformcontroller.{7}";
// Reason reported with FAILED when a script refuses. A failed start hands it on to the setup
// callback, recorded in decimal: 0x30008 is 3 * 65536 + 8, so the expected text is "196616
// [-1/0]".
constexpr int k_REFUSED = 0x30008;

// What a platform's server does when its connection starts.
struct Script {
    // REFUSE queues FAILED and CONNECT queues CONNECTED as soon as the start is accepted. HOLD
    // queues nothing, which leaves the platform running but unconnected until a test delivers an
    // event or a stop ends it.
    enum Outcome { REFUSE, CONNECT, HOLD } d_outcome = CONNECT;
    // A nonzero value is returned straight from startConnection, with no callback stored and no
    // event queued, so the failure is known on the thread that made the start.
    int d_startResult = 0;
    // The tests use 1 for a legacy connection and 2 for a routed one. Only with 2 do they expect
    // the point of presence id to be registered.
    int d_kind = 1;
    std::string d_pointOfPresenceId;
    // Answered through getProperty. For a routed connection, true makes the controller hold the
    // start back until clusterSuccess is called for it.
    bool d_clusterInfo = false;
    // The proxy's stop ends a held start without reporting it, as a stop
    // that discards a connect still queued on the transport does.
    bool d_silentStop = false;
};

// A platform proxy whose connections follow scripts and report their events
// on the proxy's own thread, never from inside a call, as the real proxy's
// transports do. A synchronous stop returns once the events it caused have
// been handled, as the real proxy's does. The thread is started through the thread utility, as the
// library's own threads are, so that the per-thread state the controller's
// lock leaves on it is released when it ends.
class FakeProxy : public PlatformProxy {
  public:
    // The platforms are sized before the thread exists, so this needs no lock. The thread is
    // started in the body, when the mutex, the condition and the queue it uses have been
    // constructed.
    explicit FakeProxy(int numPlatforms)
    : d_numPlatforms(numPlatforms)
    {
        d_platforms.resize(static_cast<std::size_t>(numPlatforms));
        const int rc = foundation::ThreadUtil::createFunctorThread(&d_worker, [this] { run(); });
        if (rc != 0) {
            throw std::runtime_error("FakeProxy: no worker thread");
        }
    }

    // The flag is set under the mutex so that the worker cannot test its condition, miss the
    // notification and then sleep for good. The join lets run() finish the jobs still queued while
    // the members they use are alive.
    ~FakeProxy() override
    {
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_done = true;
        }
        d_condition.notify_all();
        foundation::ThreadUtil::join(&d_worker);
    }

    // Accepts an id that addPlatform has not given out yet. Storage grows but d_numPlatforms
    // stays, so with one platform setScript(1, ...) prepares the platform that the next
    // addPlatform call creates. For a running platform the kind, id and property queries answer
    // from the new script at once, while the outcome applies from the next start.
    void setScript(int id, const Script& script)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        if (d_platforms.size() <= static_cast<std::size_t>(id)) {
            d_platforms.resize(static_cast<std::size_t>(id) + 1);
        }
        d_platforms[static_cast<std::size_t>(id)].d_script = script;
    }

    // Reports `event` for the current run of platform `id`.
    void deliver(int id, PlatformTransport::EventType event, int reason = 0)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        deliverLocked(id, event, reason);
    }

    int starts(int id)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_platforms[static_cast<std::size_t>(id)].d_starts;
    }

    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_calls;
    }

    ConnectionContext defaultConnection()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_default;
    }

    // Waits until every queued event has been handled.
    void settle()
    {
        // An empty queue alone is not enough, because a job already taken off it may still be
        // inside the controller's callback. The wait is bounded, so a stuck callback shows up in
        // the checks that follow instead of hanging here. Not for use on the worker thread, where
        // it would wait for the job that called it.
        std::unique_lock<std::mutex> guard(d_mutex);
        d_condition.wait_for(guard, testing_support::k_PATIENCE,
                             [this] { return d_jobs.empty() && !d_busy; });
    }

    int addPlatform(const PlatformAddress& address) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        const int id = d_numPlatforms++;
        // The slot may exist already because a test scripted this id in advance. Resizing only
        // when it is missing keeps that script.
        if (d_platforms.size() <= static_cast<std::size_t>(id)) {
            d_platforms.resize(static_cast<std::size_t>(id) + 1);
        }
        Platform& platform = d_platforms[static_cast<std::size_t>(id)];
        platform.d_address = address.d_host + ":" + std::to_string(address.d_port);
        d_calls.push_back("addPlatform " + std::to_string(id) + " " + platform.d_address);
        return id;
    }

    int start() override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_calls.push_back("start");
        return 0;
    }

    // Only queues the outcome, so the caller gets its result before the event is handled. The lock
    // is held to the end, which keeps the worker from updating the platform before its new context
    // and running flag are in place.
    int startConnection(int id, const EventCallback& callback,
                        const foundation::TimeInterval&) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        Platform& platform = d_platforms[static_cast<std::size_t>(id)];
        // Counted before the scripted result is looked at, so starts() also includes attempts that
        // fail at once.
        ++platform.d_starts;
        if (platform.d_script.d_startResult != 0) {
            return platform.d_script.d_startResult;
        }
        // Has to be stored before an outcome is queued, because deliverLocked copies the callback
        // at that moment.
        platform.d_callback = callback;
        // Each accepted start takes another context number. A test that wants to name a lost
        // connection must save its context before the restart replaces it.
        platform.d_context = ConnectionContext(id, PlatformConnection::nextContextNumber());
        platform.d_running = true;
        if (platform.d_script.d_outcome == Script::REFUSE) {
            deliverLocked(id, PlatformTransport::FAILED, k_REFUSED);
        }
        else if (platform.d_script.d_outcome == Script::CONNECT) {
            deliverLocked(id, PlatformTransport::CONNECTED, 0);
        }
        return 0;
    }

    void stopConnection(int id, bool asynchronous) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_calls.push_back("stopConnection " + std::to_string(id) + " " +
                          (asynchronous ? "async" : "sync"));
        // The request is logged above in either case, but a run already marked as ended gets no
        // further TERMINATED.
        if (d_platforms[static_cast<std::size_t>(id)].d_running) {
            deliverLocked(id, PlatformTransport::TERMINATED, 0);
        }
    }

    int stop(bool asynchronous) override
    {
        std::unique_lock<std::mutex> guard(d_mutex);
        d_calls.push_back(std::string("stop ") + (asynchronous ? "async" : "sync"));
        for (std::size_t id = 0; id < d_platforms.size(); ++id) {
            Platform& platform = d_platforms[id];
            // Only a run that has not connected can end silently; a connected one is still
            // reported as TERMINATED. Clearing the flag makes later stops skip this run too.
            if (platform.d_running && !platform.d_connected && platform.d_script.d_silentStop) {
                platform.d_running = false;
            }
            else if (platform.d_running) {
                deliverLocked(static_cast<int>(id), PlatformTransport::TERMINATED, 0);
            }
        }
        // On the worker's own thread this would wait for the calling job, whose busy flag is
        // cleared only after it returns, so the wait is left out there.
        if (!asynchronous && std::this_thread::get_id() != d_workerId) {
            d_condition.wait_for(guard, testing_support::k_PATIENCE,
                                 [this] { return d_jobs.empty() && !d_busy; });
        }
        return 0;
    }

    void setDefaultConnection(const ConnectionContext& context) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_default = context;
    }

    int sendMessageSync(const api::MessageProlog&, const foundation::Blob&,
                        const ConnectionContext&) override
    {
        return 1;
    }

    int sendMessageAsync(const api::MessageProlog&, const foundation::Blob&,
                         const ConnectionContext&) override
    {
        return 1;
    }

    int sendRequest(api::MessageProlog*, const foundation::Blob&,
                    const std::shared_ptr<const UserHandleImpl>&, const RequestCallback&,
                    unsigned int*, const ConnectionContext&) override
    {
        return QVLINK_ERROR_IO_ERROR;
    }

    int setPlatformAddress(int id, const std::string& host, std::uint16_t port) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_platforms[static_cast<std::size_t>(id)].d_address = host + ":" + std::to_string(port);
        d_calls.push_back("setPlatformAddress " + std::to_string(id) + " " + host + ":" +
                          std::to_string(port));
        return 0;
    }

    ConnectionContext connectionContext(int id) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_platforms[static_cast<std::size_t>(id)].d_context;
    }

    std::string endpointDescription(const ConnectionContext& context) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_platforms[static_cast<std::size_t>(context.platformId())].d_address;
    }

    std::string pointOfPresenceId(std::string* out, const ConnectionContext& context) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        *out = d_platforms[static_cast<std::size_t>(context.platformId())]
                   .d_script.d_pointOfPresenceId;
        return *out;
    }

    int connectionKind(const ConnectionContext& context) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_platforms[static_cast<std::size_t>(context.platformId())].d_script.d_kind;
    }

    // Returns 0 only when it has set the value. For another name, or a script without cluster
    // info, it returns 1 and leaves the value as it was.
    int getProperty(std::string* value, const std::string& name,
                    const ConnectionContext& context) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        if (name == "CLUSTER_INFO_SUPPORTED" &&
            d_platforms[static_cast<std::size_t>(context.platformId())].d_script.d_clusterInfo) {
            *value = "1";
            return 0;
        }
        return 1;
    }

    std::vector<int> platformIds(std::vector<int>* out) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        out->clear();
        // Counts up to d_numPlatforms, not to the size of the storage, so a platform that was only
        // scripted in advance is not listed before it is added.
        for (int i = 0; i < d_numPlatforms; ++i) {
            out->push_back(i);
        }
        return *out;
    }

    int getTlsStatus(TlsStatus*, const ConnectionContext&) override { return -1; }
    bool isCompressed(const ConnectionContext&) override { return false; }
    bool hasPendingWrites() override { return false; }

    int numConnected(int* numPlatforms) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        *numPlatforms = d_numPlatforms;
        int count = 0;
        for (const Platform& platform : d_platforms) {
            count += platform.d_connected ? 1 : 0;
        }
        return count;
    }

  private:
    // State of one platform, guarded by d_mutex. A run begins with an accepted start and lasts
    // until the worker handles FAILED or TERMINATED, or until a silent stop ends it. Between start
    // and CONNECTED it is running but not connected.
    struct Platform {
        Script d_script;
        std::string d_address = "host:8194";
        EventCallback d_callback;
        ConnectionContext d_context = ConnectionContext::invalidContext();
        int d_starts = 0;
        bool d_running = false;
        bool d_connected = false;
    };

    // The caller must hold d_mutex. The callback is copied here rather than read by the worker, so
    // an event goes to the callback of the run it was queued for even if a later start has stored
    // another one by then.
    void deliverLocked(int id, PlatformTransport::EventType event, int reason)
    {
        Platform& platform = d_platforms[static_cast<std::size_t>(id)];
        EventCallback callback = platform.d_callback;
        d_jobs.push_back([this, id, event, reason, callback] {
            {
                // The lock covers only the flags and is gone before the callback runs. The
                // controller may answer an event by calling startConnection or stopConnection,
                // which take the same non-recursive mutex and would deadlock.
                std::lock_guard<std::mutex> guard(d_mutex);
                Platform& target = d_platforms[static_cast<std::size_t>(id)];
                // Both flags must be updated before the callback. On TERMINATED the controller may
                // restart the platform from inside it, which sets d_running to true; clearing the
                // flag afterwards would mark the new run as ended, and a later stop would not
                // report it.
                target.d_connected = event == PlatformTransport::CONNECTED;
                target.d_running = event == PlatformTransport::CONNECTED;
            }
            callback(event, reason);
        });
        d_condition.notify_all();
    }

    // Runs the jobs one at a time, in the order they were queued. d_done ends the loop only once
    // the queue is empty, so events queued before the destructor are still handled.
    void run()
    {
        std::unique_lock<std::mutex> guard(d_mutex);
        d_workerId = std::this_thread::get_id();
        for (;;) {
            d_condition.wait(guard, [this] { return d_done || !d_jobs.empty(); });
            if (d_jobs.empty()) {
                return;
            }
            // Taking the job and raising d_busy happen under one hold of the lock. Otherwise
            // settle() could see an empty queue and an idle worker while this job had yet to run.
            std::function<void()> job = std::move(d_jobs.front());
            d_jobs.pop_front();
            d_busy = true;
            // The job locks d_mutex itself and then enters the controller, so it must run
            // unlocked.
            guard.unlock();
            job();
            guard.lock();
            d_busy = false;
            // Wakes settle() and a synchronous stop, which wait on the same condition for the
            // worker to become idle.
            d_condition.notify_all();
        }
    }

    // Guards the platforms, the job queue, the call log and the flags. It is not held while a
    // controller callback runs.
    std::mutex d_mutex;
    std::condition_variable d_condition;
    std::deque<Platform> d_platforms;
    int d_numPlatforms;
    std::deque<std::function<void()>> d_jobs;
    // Requests in the order they came, as text such as "stopConnection 1 async". Connection starts
    // are not logged here but counted in d_starts, so a start does not disturb a check on the last
    // entry.
    std::vector<std::string> d_calls;
    ConnectionContext d_default = ConnectionContext::invalidContext();
    bool d_busy = false;
    bool d_done = false;
    std::thread::id d_workerId;
    foundation::ThreadHandle d_worker;
};

// The outcome stays CONNECT. Tests also put this script on a platform that is already held, just
// before delivering CONNECTED, so that the controller reads the routed answers.
Script routedScript(const std::string& pointOfPresenceId, bool clusterInfo)
{
    Script script;
    script.d_kind = 2;
    script.d_pointOfPresenceId = pointOfPresenceId;
    script.d_clusterInfo = clusterInfo;
    return script;
}

Script scriptOf(Script::Outcome outcome)
{
    Script script;
    script.d_outcome = outcome;
    return script;
}

// The attempt limit includes the first start: with these defaults a refused platform is started at
// 0, 3 and 6 seconds and then given up.
struct Options {
    int d_platforms = 1;
    int d_attempts = 3;
    bool d_autoRestart = true;
    foundation::TimeInterval d_interval{3, 0};
};

// A controller over a fake proxy, a timer scheduler on a manual clock and a
// one-thread dispatcher, recording the setup callback's and the status
// callback's calls.
class Harness {
  public:
    // The scheduler and dispatcher are running before the controller receives them. The status
    // callback is set here, before a test can call start(), so the first connection's status is
    // recorded as well.
    explicit Harness(const Options& options)
    : d_scheduler(std::make_shared<ApiTimerEventScheduler>(&d_clock))
    , d_dispatcher(std::make_shared<EventDispatcherImpl>(nullptr, 1))
    , d_proxy(std::make_shared<FakeProxy>(options.d_platforms))
    , d_list(std::make_shared<PointOfPresenceIdList>())
    , d_map(std::make_shared<PointOfPresenceIdMap>())
    {
        d_scheduler->start();
        d_dispatcher->start();
        d_controller = std::make_shared<PlatformController>(
            d_proxy, d_scheduler, d_dispatcher, d_list, d_map, options.d_platforms,
            foundation::TimeInterval(5, 0), options.d_interval, options.d_autoRestart,
            KeepAliveSettings(), options.d_attempts, 7);
        d_controller->setConnectionStatusCallback(
            [this](IPlatformController::ConnectionStatus status, const ConnectionContext& context) {
                std::lock_guard<std::mutex> guard(d_mutex);
                // Kept as number and context. The tests expect 0 when a connection comes up, 1
                // when it is lost, and "3 [-1/0]" when the controller ends.
                d_statuses.push_back(std::to_string(status) + " " +
                                     std::string(context.description()));
            });
    }

    // The controller is let go first. Events still queued on the proxy are then drained while the
    // scheduler and dispatcher can take the work these cause, and only after that are those two
    // stopped.
    ~Harness()
    {
        d_controller.reset();
        d_proxy->settle();
        d_scheduler->stop();
        d_dispatcher->stop();
    }

    // Returns void because ASSERT_EQ needs it. It checks only that the start was accepted; whether
    // it completes is seen later through waitForSetups and waitStarted.
    void start()
    {
        ASSERT_EQ(0, d_controller->start([this](int code, const ConnectionContext& context) {
            std::function<void()> during;
            {
                std::lock_guard<std::mutex> guard(d_mutex);
                // Recorded before the callback answers, so waitForSetups can return while it is
                // still running. A test that needs the session started has to use waitStarted as
                // well.
                d_setups.push_back(std::to_string(code) + " " +
                                   std::string(context.description()));
                d_setupThreads.push_back(std::this_thread::get_id());
                // Copied so that it can run without the lock. It may wait for a proxy event whose
                // handling reports a status, and the status callback needs the same mutex.
                during = d_duringSetup;
            }
            if (during) {
                during();
            }
            std::lock_guard<std::mutex> guard(d_mutex);
            if (d_setupThrows) {
                throw std::runtime_error("setup");
            }
            return d_setupResult;
        }));
    }

    // Moves the clock by `seconds` and lets the due starts run.
    void advance(int seconds)
    {
        d_clock.advance(foundation::TimeInterval(seconds, 0));
        settle();
    }

    // Lets the queued connection events, timers and dispatcher jobs run.
    void settle()
    {
        // Only the proxy's queue can be waited for exactly; the sleep gives the timer and
        // dispatcher threads their turn. Several rounds let a chain finish, such as a timer's
        // start that queues a proxy event, which in turn queues a setup call.
        for (int i = 0; i < 3; ++i) {
            d_proxy->settle();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Applies from the next setup call on. When `throws` is true, the callback throws and `result`
    // is not used.
    void setSetupOutcome(int result, bool throws)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_setupResult = result;
        d_setupThrows = throws;
    }

    bool waitStarted()
    {
        return testing_support::eventually([this] { return d_controller->isStarted(); });
    }

    std::vector<std::string> setups()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_setups;
    }

    std::vector<std::string> statuses()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_statuses;
    }

    bool waitForSetups(std::size_t count)
    {
        // Uses "at least", so a test that allows a single setup call also compares the recorded
        // list or its size.
        return testing_support::eventually([&] { return setups().size() >= count; });
    }

    // Describes the latest accepted start, so the text for a platform changes when it is
    // restarted.
    std::string contextOf(int id) { return std::string(d_proxy->connectionContext(id).description()); }

    // Declared before the scheduler, which takes its address in the constructor: the clock is
    // built first and destroyed last.
    foundation::ManualSchedulerClock d_clock;
    std::shared_ptr<ApiTimerEventScheduler> d_scheduler;
    std::shared_ptr<EventDispatcherImpl> d_dispatcher;
    std::shared_ptr<FakeProxy> d_proxy;
    std::shared_ptr<PointOfPresenceIdList> d_list;
    std::shared_ptr<PointOfPresenceIdMap> d_map;
    std::shared_ptr<PlatformController> d_controller;
    // Guards the recorded calls and the setup outcome, which callbacks use on other threads while
    // the test reads or changes them.
    std::mutex d_mutex;
    std::vector<std::string> d_setups;
    std::vector<std::thread::id> d_setupThreads;
    std::vector<std::string> d_statuses;
    int d_setupResult = 0;
    bool d_setupThrows = false;
    // Runs inside the setup callback, before it answers.
    std::function<void()> d_duringSetup;
};

// Keeps the list's order, so comparing with {"P", "Q"} also checks which id was registered first.
std::vector<std::string> ids(const std::shared_ptr<PointOfPresenceIdList>& list)
{
    std::vector<std::string> result;
    for (const PointOfPresenceId& id : *list->ids()) {
        result.push_back(id.d_id);
    }
    return result;
}

// A platform that keeps refusing is started again after each interval until its attempts are used
// up. Then the warning is logged, the setup callback gets the refusal code and the last status is
// the termination.
TEST(PlatformControllerTest, RefusingServer)
{
    struct Row {
        const char* d_name;
        int d_attempts;
        bool d_autoRestart;
        int d_intervalSeconds;
        int d_expectedStarts;  // before giving up; -1: still retrying after 8 intervals
    };
    // Zero attempts still allows the first start. With an interval of zero, three starts happen
    // without the clock moving, which is why the stepping loop below is skipped for that row.
    const Row rows[] = {
        {"defaults", 3, true, 3, 3},
        {"no limit", INT_MAX, true, 3, -1},
        {"zero attempts", 0, true, 3, 1},
        {"restart off", 3, false, 3, 1},
        {"interval zero", 3, true, 0, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_name);
        testing_support::runInChild([&row] {
            testing_support::LogCapture capture;
            Options options;
            options.d_attempts = row.d_attempts;
            options.d_autoRestart = row.d_autoRestart;
            options.d_interval = foundation::TimeInterval(row.d_intervalSeconds, 0);
            Harness harness(options);
            harness.d_proxy->setScript(0, scriptOf(Script::REFUSE));
            harness.start();
            harness.settle();
            // The number of retries to watch, one less than the starts: two for the default row.
            // The row without a limit is followed for eight retries, which makes nine starts.
            const int rounds = row.d_expectedStarts < 0 ? 8 : row.d_expectedStarts - 1;
            for (int round = 0; round < rounds && row.d_intervalSeconds != 0; ++round) {
                EXPECT_EQ(round + 1, harness.d_proxy->starts(0));
                // Exactly one retry timer is pending between attempts.
                EXPECT_EQ(1, harness.d_scheduler->numEvents());
                // Not before the interval has passed.
                harness.advance(row.d_intervalSeconds - 1);
                EXPECT_EQ(round + 1, harness.d_proxy->starts(0));
                // The last second makes the retry due. It is started on the scheduler's thread, so
                // its count is polled before the next round relies on it.
                harness.d_clock.advance(foundation::TimeInterval(1, 0));
                EXPECT_TRUE(testing_support::eventually(
                    [&] { return harness.d_proxy->starts(0) == round + 2; }));
                harness.settle();
            }
            harness.settle();
            const std::string warn = "Platform failed " + std::to_string(row.d_expectedStarts) +
                                     " consecutive connect attempts, stopped trying to "
                                     "reconnect. { PlatformId=0 }";
            // With no limit reached, nothing has been given up: the setup callback has not been
            // called and the next retry is still scheduled.
            if (row.d_expectedStarts < 0) {
                EXPECT_EQ(9, harness.d_proxy->starts(0));
                EXPECT_TRUE(harness.setups().empty());
                EXPECT_EQ(1, harness.d_scheduler->numEvents());
                return;
            }
            EXPECT_EQ(0, harness.d_scheduler->numEvents());
            EXPECT_EQ(row.d_expectedStarts, harness.d_proxy->starts(0));
            EXPECT_EQ(1u, capture.observer().find(k_CATEGORY, 96, warn).size())
                << capture.observer().namedText();
            ASSERT_TRUE(harness.waitForSetups(1));
            // The failed start carries the reason of the refusal and, having no connection to
            // name, the context [-1/0].
            EXPECT_EQ(std::vector<std::string>{std::to_string(k_REFUSED) + " [-1/0]"},
                      harness.setups());
            const std::vector<std::string> statuses = harness.statuses();
            ASSERT_FALSE(statuses.empty());
            EXPECT_EQ("3 [-1/0]", statuses.back());
            // Each scheduled retry was reported as a failed attempt.
            EXPECT_EQ(static_cast<std::size_t>(row.d_autoRestart ? row.d_expectedStarts : 1),
                      statuses.size());
        });
    }
}

// A connection completes the start by itself unless it is routed and supports cluster info; then
// the controller waits for clusterSuccess with that connection's context.
TEST(PlatformControllerTest, StartByConnectionKind)
{
    struct Row {
        const char* d_name;
        int d_kind;
        bool d_clusterInfo;
        bool d_startsAtOnce;
    };
    const Row rows[] = {
        {"legacy", 1, false, true},
        {"routed without cluster info", 2, false, true},
        {"routed with cluster info waits for the cluster service", 2, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_name);
        Harness harness(Options{});
        Script script;
        script.d_kind = row.d_kind;
        // Given to each row, the legacy one too, so the last check shows that the kind decides
        // whether the id is registered.
        script.d_pointOfPresenceId = "P";
        script.d_clusterInfo = row.d_clusterInfo;
        harness.d_proxy->setScript(0, script);
        harness.start();
        harness.settle();
        const std::string context = harness.contextOf(0);
        if (!row.d_startsAtOnce) {
            EXPECT_TRUE(harness.setups().empty());
            EXPECT_FALSE(harness.d_controller->isStarted());
            // Stands in for the cluster service's answer. The context must be that of the current
            // run, so it is read from the proxy after the connection came up.
            harness.d_controller->clusterSuccess(harness.d_proxy->connectionContext(0));
        }
        ASSERT_TRUE(harness.waitForSetups(1));
        EXPECT_EQ(std::vector<std::string>{"0 " + context}, harness.setups());
        // The setup callback must not run inside the caller's start(), so its thread differs from
        // the test's.
        EXPECT_NE(std::this_thread::get_id(), harness.d_setupThreads[0]);
        EXPECT_TRUE(harness.waitStarted());
        EXPECT_EQ(context, std::string(harness.d_proxy->defaultConnection().description()));
        EXPECT_EQ("0 " + context, harness.statuses().at(0));
        EXPECT_EQ(row.d_kind == 2 ? std::vector<std::string>{"P"} : std::vector<std::string>{},
                  ids(harness.d_list));
    }
}

// A setup callback that returns nonzero or throws leaves the controller unstarted, but does not
// use up the start.
TEST(PlatformControllerTest, SetupCallbackOutcomes)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        for (bool throws : {false, true}) {
            SCOPED_TRACE(throws);
            Options options;
            options.d_platforms = 2;
            Harness harness(options);
            // Platform 0 connects and is enough for the first offer. Platform 1 is held back so
            // that its success can trigger the second one later.
            harness.d_proxy->setScript(1, scriptOf(Script::HOLD));
            harness.setSetupOutcome(throws ? 0 : 5, throws);
            harness.start();
            ASSERT_TRUE(harness.waitForSetups(1));
            harness.settle();
            EXPECT_FALSE(harness.d_controller->isStarted());
            if (throws) {
                EXPECT_TRUE(capture.observer().contains(std::string(k_CATEGORY) +
                                                        "|128|Exception thrown in SetupCallback"));
            }
            harness.setSetupOutcome(0, false);
            // The callback was kept: the next success offers the start again.
            harness.d_proxy->deliver(1, PlatformTransport::CONNECTED);
            ASSERT_TRUE(harness.waitForSetups(2));
            // Both offers name platform 0's connection, although it was platform 1 that triggered
            // the second.
            EXPECT_EQ(harness.setups()[0], harness.setups()[1]);
            EXPECT_TRUE(harness.waitStarted());
        }
    });
}

TEST(PlatformControllerTest, PrimaryAndRestartAfterStart)
{
    Options options;
    options.d_platforms = 2;
    Harness harness(options);
    harness.start();
    ASSERT_TRUE(harness.waitStarted());
    harness.settle();
    // Saved now, because the restart below gives platform 0 another context.
    const std::string first = harness.contextOf(0);
    const std::string second = harness.contextOf(1);
    EXPECT_EQ(first, std::string(harness.d_proxy->defaultConnection().description()));

    // The primary goes down: the oldest remaining connection takes over, and
    // the lost one is restarted at once.
    harness.d_proxy->deliver(0, PlatformTransport::TERMINATED);
    harness.settle();
    EXPECT_EQ(second, std::string(harness.d_proxy->defaultConnection().description()));
    // The clock has not moved, so this second start did not come from a retry timer.
    EXPECT_EQ(2, harness.d_proxy->starts(0));
    const std::vector<std::string> statuses = harness.statuses();
    EXPECT_EQ((std::vector<std::string>{"0 " + first, "0 " + second, "1 " + first,
                                        "0 " + harness.contextOf(0)}),
              statuses);
    // Neither the change of primary nor the restart calls the setup callback again.
    EXPECT_EQ(1u, harness.setups().size());
}

// The setup callback starts the session and lets its caller go on before it
// returns: a connection lost from then on is lost after the start. With one
// start attempt allowed it is restarted at once, not counted as a failed
// attempt that ends the controller.
TEST(PlatformControllerTest, AConnectionLostWhileTheSetupCallbackRunsIsRestarted)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Options options;
        options.d_attempts = 1;
        Harness harness(options);
        std::string lost;
        // Runs on the thread of the setup callback, before it answers. Waiting for the proxy makes
        // sure the controller has handled the loss while the start is still unanswered.
        harness.d_duringSetup = [&harness, &lost] {
            lost = harness.contextOf(0);
            harness.d_proxy->deliver(0, PlatformTransport::TERMINATED);
            harness.d_proxy->settle();
        };
        harness.start();
        ASSERT_TRUE(harness.waitForSetups(1));
        EXPECT_TRUE(harness.waitStarted());
        harness.settle();
        EXPECT_EQ(2, harness.d_proxy->starts(0));
        // The loss and the new connection are reported as status changes only; no termination is
        // among them.
        EXPECT_EQ((std::vector<std::string>{"0 " + lost, "1 " + lost, "0 " + harness.contextOf(0)}),
                  harness.statuses());
        EXPECT_EQ(1u, harness.setups().size());
        EXPECT_FALSE(capture.observer().contains("consecutive connect attempts"))
            << capture.observer().namedText();
    });
}

// With restart off, losing the only connection ends the controller. The start had completed, so
// the end is told through the status callback and not by a second setup call.
TEST(PlatformControllerTest, RestartOffEndsWhenTheConnectionIsLost)
{
    Options options;
    options.d_autoRestart = false;
    Harness harness(options);
    harness.start();
    ASSERT_TRUE(harness.waitForSetups(1));
    ASSERT_TRUE(harness.waitStarted());
    const std::string context = harness.contextOf(0);
    harness.d_proxy->deliver(0, PlatformTransport::TERMINATED);
    harness.settle();
    EXPECT_EQ(1, harness.d_proxy->starts(0));
    EXPECT_EQ((std::vector<std::string>{"0 " + context, "1 " + context, "3 [-1/0]"}),
              harness.statuses());
    EXPECT_EQ(1u, harness.setups().size());
}

TEST(PlatformControllerTest, SamePointOfPresence)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        // Platform 0 waits for the cluster service; platform 1 reaches the
        // same point of presence and is dropped and merged into 0.
        {
            Options options;
            options.d_platforms = 2;
            Harness harness(options);
            const Script routed = routedScript("P", true);
            const Script hold = scriptOf(Script::HOLD);
            harness.d_proxy->setScript(0, routed);
            harness.d_proxy->setScript(1, hold);
            harness.start();
            harness.settle();
            // The held script is legacy and has no id. It is replaced before CONNECTED is
            // delivered, because the controller asks for kind, id and cluster support when it
            // handles that event.
            harness.d_proxy->setScript(1, routed);
            harness.d_proxy->deliver(1, PlatformTransport::CONNECTED);
            harness.settle();
            EXPECT_TRUE(capture.observer().contains(
                std::string(k_CATEGORY) +
                "|128|Dropping connection to platform 1 with same point of presence id (P) as "
                "platform 0"));
            // After the merge the strategy no longer has an entry of its own for platform 1.
            EXPECT_EQ(-1, harness.d_controller->strategy().status(1).d_platformId);
            const auto calls = harness.d_proxy->calls();
            EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "stopConnection 1 async"));
            EXPECT_EQ(std::vector<std::string>{"P"}, ids(harness.d_list));
            // Platform 0 was still waiting for the cluster service, so the merge alone did not
            // complete the start; this does.
            harness.d_controller->clusterSuccess(harness.d_proxy->connectionContext(0));
            ASSERT_TRUE(harness.waitForSetups(1));
            EXPECT_EQ("0 " + harness.contextOf(0), harness.setups()[0]);
        }
        // Platform 1 has succeeded but waits for platform 0, which reaches
        // the same point of presence: the merge completes the start while
        // the controller's lock is held.
        {
            Options options;
            options.d_platforms = 2;
            Harness harness(options);
            // Without cluster info a success counts at once, so platform 1 is held back only by
            // platform 0, which is still connecting.
            const Script routed = routedScript("P", false);
            const Script hold = scriptOf(Script::HOLD);
            harness.d_proxy->setScript(0, hold);
            harness.d_proxy->setScript(1, routed);
            harness.start();
            harness.settle();
            EXPECT_TRUE(harness.setups().empty());
            harness.d_proxy->setScript(0, routed);
            harness.d_proxy->deliver(0, PlatformTransport::CONNECTED);
            ASSERT_TRUE(harness.waitForSetups(1));
            // The connection that was up first is kept: the start is offered with platform 1's
            // context, although platform 0 caused it.
            EXPECT_EQ("0 " + harness.contextOf(1), harness.setups()[0]);
        }
    });
}

TEST(PlatformControllerTest, PointOfPresenceMismatch)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Harness harness(Options{});
        harness.start();
        ASSERT_TRUE(harness.waitStarted());
        // The controller starts with one platform, so the endpoint below becomes platform 1. Its
        // server says it is P while the cluster service names it Q.
        harness.d_proxy->setScript(1, routedScript("P", false));
        harness.d_controller->setPlatformAddress(-1, ClusterEndpoint{"Q", "10.0.0.2", 8196});
        harness.settle();
        EXPECT_TRUE(capture.observer().contains(
            std::string(k_CATEGORY) +
            "|96|Point of presence id (P) does not match the id (Q) specified by the cluster "
            "service for endpoint [10.0.0.2:8196].Terminating the connection."))
            << capture.observer().namedText();
        const auto calls = harness.d_proxy->calls();
        EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "stopConnection 1 async"));
        // Inactive: not restarted after it ended.
        EXPECT_EQ(1, harness.d_proxy->starts(1));
        // Platform 0 is legacy and registers no id, and the rejected connection leaves neither P
        // nor Q behind.
        EXPECT_TRUE(ids(harness.d_list).empty());
    });
}

// Stopping while the only platform waits for its retry cancels the timer and ends the start with
// the cancelled code, the value other tests name k_START_CANCELLED.
TEST(PlatformControllerTest, StopWithRestartPending)
{
    Harness harness(Options{});
    harness.d_proxy->setScript(0, scriptOf(Script::REFUSE));
    harness.start();
    harness.settle();
    ASSERT_EQ(1, harness.d_scheduler->numEvents());
    EXPECT_EQ(0, harness.d_controller->stop(false));
    EXPECT_EQ(0, harness.d_scheduler->numEvents());
    ASSERT_TRUE(harness.waitForSetups(1));
    EXPECT_EQ(std::vector<std::string>{"-1000000 [-1/0]"}, harness.setups());
    EXPECT_EQ("3 [-1/0]", harness.statuses().back());
    // A full retry interval passes, so a timer that had survived the stop would show up as a
    // second start.
    harness.advance(3);
    EXPECT_EQ(1, harness.d_proxy->starts(0));
}

// A lost connection is restarted at once; a synchronous stop while that
// restart is still connecting ends the controller (its last status is the
// termination, given once) even when the proxy's stop ends the attempt
// without reporting it. A proxy that does report it ends the controller the
// same way.
TEST(PlatformControllerTest, SynchronousStopEndsARestartStillConnecting)
{
    for (const bool silent : {true, false}) {
        SCOPED_TRACE(silent ? "silent stop" : "reporting stop");
        Harness harness(Options{});
        harness.start();
        ASSERT_TRUE(harness.waitStarted());
        Script held = scriptOf(Script::HOLD);
        held.d_silentStop = silent;
        // Set only after the first connection is up, so that it is the restart and not the initial
        // start that hangs.
        harness.d_proxy->setScript(0, held);
        harness.d_proxy->deliver(0, PlatformTransport::TERMINATED);
        harness.d_proxy->settle();
        // The restart is made while the loss is being handled, so waiting for the proxy's queue is
        // enough; no timer is involved.
        ASSERT_EQ(2, harness.d_proxy->starts(0));

        EXPECT_EQ(0, harness.d_controller->stop(false));
        const std::vector<std::string> statuses = harness.statuses();
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ('3', statuses.back().front()) << statuses.back();
        // Exactly one termination: the controller must not report its end both from the stop and
        // from the event that a reporting proxy sends.
        EXPECT_EQ(1, std::count_if(statuses.begin(), statuses.end(),
                                   [](const std::string& s) { return s.front() == '3'; }));
        harness.advance(3);
        EXPECT_EQ(2, harness.d_proxy->starts(0));
    }
}

// A stopped controller starts no platform again, so its start is refused
// with the cancelled start's code rather than accepted and never completed.
TEST(PlatformControllerTest, StartAfterStopIsRefusedAsCancelled)
{
    Harness harness(Options{});
    EXPECT_EQ(0, harness.d_controller->stop(false));
    std::atomic<int> setups{0};
    EXPECT_EQ(IPlatformController::k_START_CANCELLED,
              harness.d_controller->start([&setups](int, const ConnectionContext&) {
                  ++setups;
                  return 0;
              }));
    harness.settle();
    EXPECT_EQ(0, harness.d_proxy->starts(0));
    EXPECT_EQ(0, setups.load());
}

TEST(PlatformControllerTest, SynchronousStopWaitsForCallbacksOnOtherThreads)
{
    // A callback of the controller still running on another thread holds
    // the controller. Once a synchronous stop returns, the owner's reference
    // is the last one: dropping it releases the controller on the owner's
    // thread, not on the dispatcher's or the timer scheduler's.
    enum Path { SETUP_ON_DISPATCHER, DELAYED_START_ON_SCHEDULER };
    for (const Path path : {SETUP_ON_DISPATCHER, DELAYED_START_ON_SCHEDULER}) {
        SCOPED_TRACE(path);
        testing_support::runInChild([path] {
            testing_support::LogCapture capture;
            testing_support::Latch inCallback;
            testing_support::Latch released;
            // In the timer case this stays false until the retry is set up. Platform 1's first
            // refusal is reported as a failed connection too and must not enter hold().
            std::atomic<bool> armed{path == SETUP_ON_DISPATCHER};
            // Returns once the owner let go of the controller, or once the
            // stop reports that it waits for this call.
            const auto hold = [&] {
                inCallback.set();
                EXPECT_TRUE(testing_support::eventually([&] {
                    return released.isSet() ||
                           !capture.observer().find(k_CATEGORY, 160, "Stop waits for ").empty();
                }));
            };
            Options options;
            options.d_platforms = path == SETUP_ON_DISPATCHER ? 1 : 2;
            options.d_autoRestart = path != SETUP_ON_DISPATCHER;
            // Declared after the latches and hold(), so it is destroyed before them and the
            // callbacks it still serves keep valid references.
            Harness harness(options);
            // This is the last platform: number 0 in the setup case, where restart is off and one
            // refusal fails the start, and number 1 in the timer case.
            harness.d_proxy->setScript(options.d_platforms - 1, scriptOf(Script::REFUSE));
            if (path == SETUP_ON_DISPATCHER) {
                // The only platform refuses: the failed start is reported
                // through the setup callback on the dispatcher's thread.
                ASSERT_EQ(0, harness.d_controller->start([&](int, const ConnectionContext&) {
                    hold();
                    return 0;
                }));
            }
            else {
                // Platform 0 connects and the session starts; platform 1
                // refuses and is retried by a timer, whose start fails at
                // once and is reported on the scheduler's thread.
                harness.d_controller->setConnectionStatusCallback(
                    [&](IPlatformController::ConnectionStatus status, const ConnectionContext&) {
                        if (status == IPlatformController::CONNECTION_FAILED && armed.load()) {
                            hold();
                        }
                    });
                harness.start();
                ASSERT_TRUE(harness.waitStarted());
                ASSERT_TRUE(testing_support::eventually(
                    [&] { return harness.d_scheduler->numEvents() == 1; }));
                // The timer may be visible before the refusal's event has been fully handled.
                // Waiting here keeps that first report from arriving after `armed` is set, on the
                // wrong thread.
                harness.d_proxy->settle();
                Script failing;
                // The start must fail by its return value. A refusal sent as an event would be
                // reported on the proxy's thread instead of the scheduler's.
                failing.d_startResult = 1;
                harness.d_proxy->setScript(1, failing);
                armed = true;
                harness.d_clock.advance(options.d_interval);
            }
            // The stop must come while the callback is running, or there would be nothing for it
            // to wait for.
            ASSERT_TRUE(inCallback.wait());
            EXPECT_EQ(0, harness.d_controller->stop(false));
            const std::weak_ptr<PlatformController> weak = harness.d_controller;
            harness.d_controller.reset();
            // Checked before `released` is set. If the stop had returned early, the callback would
            // still be inside hold() and its reference would keep the controller alive.
            EXPECT_TRUE(weak.expired());
            released.set();
        });
    }
}

// The setup callback that reports the failed start is queued behind a
// busy dispatcher when the synchronous stop comes: the stop counts it and
// returns only after it has run, so it does not run on a stopped controller
// after the stop returned.
TEST(PlatformControllerTest, SynchronousStopWaitsForTheQueuedSetupCallback)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Harness harness(Options{});
        harness.d_proxy->setScript(0, scriptOf(Script::REFUSE));
        // The dispatcher's only thread is busy until released.
        testing_support::Latch busy;
        testing_support::Latch release;
        // Occupies the dispatcher's one thread, so the setup call that the stop causes has to stay
        // in the queue.
        ASSERT_EQ(0, harness.d_dispatcher->dispatch([&] {
            busy.set();
            EXPECT_TRUE(release.wait());
        }));
        ASSERT_TRUE(busy.wait());
        std::atomic<bool> stopReturned{false};
        std::atomic<bool> setupAfterStop{false};
        std::atomic<int> setupCode{0};
        ASSERT_EQ(0, harness.d_controller->start([&](int code, const ConnectionContext&) {
            // Read inside the callback, which shows whether the stop had already returned when the
            // callback ran.
            setupAfterStop = stopReturned.load();
            setupCode = code;
            return 0;
        }));
        // The refused platform waits for its retry; the stop cancels it and
        // gives the start up through the setup callback.
        ASSERT_TRUE(testing_support::eventually(
            [&] { return harness.d_scheduler->numEvents() == 1; }));

        // The stop blocks until the dispatcher is free, so it needs its own thread; the test's
        // thread has to release the dispatcher.
        testing_support::TestThread stopper([&] {
            EXPECT_EQ(0, harness.d_controller->stop(false));
            stopReturned = true;
        });
        EXPECT_TRUE(testing_support::eventually([&] {
            // Seeing this message proves the stop has counted the queued call and is waiting. The
            // space after the 1 keeps larger counts such as 10 from matching.
            return !capture.observer().find(k_CATEGORY, 160, "Stop waits for 1 ").empty();
        }));
        EXPECT_FALSE(stopReturned.load());
        // Must come before the join, since the stop cannot return until the dispatcher has run the
        // setup call.
        release.set();
        stopper.join();
        EXPECT_EQ(IPlatformController::k_START_CANCELLED, setupCode.load());
        EXPECT_FALSE(setupAfterStop.load());
    });
}

// Follows endpoints named by the cluster service through their life: a changed address, a new
// platform, deactivation and a return to use.
TEST(PlatformControllerTest, ClusterEndpoints)
{
    Options options;
    options.d_platforms = 2;
    Harness harness(options);
    const Script routed = routedScript("P", true);
    const Script hold = scriptOf(Script::HOLD);
    harness.d_proxy->setScript(0, routed);
    harness.d_proxy->setScript(1, hold);
    harness.start();
    harness.settle();

    // A known, connected point of presence: only its address changes.
    harness.d_controller->setPlatformAddress(0, ClusterEndpoint{"P", "10.0.0.1", 8194});
    harness.settle();
    EXPECT_EQ(1, harness.d_proxy->starts(0));
    // No further request follows the address change, and the start count above shows that the
    // connection was not started again.
    EXPECT_EQ("setPlatformAddress 0 10.0.0.1:8194", harness.d_proxy->calls().back());

    // A new one: a platform is added, associated with its master before the
    // start, and started.
    harness.d_proxy->setScript(2, routedScript("Q", true));
    harness.d_controller->setPlatformAddress(0, ClusterEndpoint{"Q", "10.0.0.2", 8196});
    harness.settle();
    EXPECT_EQ(1, harness.d_proxy->starts(2));
    // The master passed was platform 0, so the new platform joins the consideration set of 0.
    EXPECT_EQ(std::set<int>({0, 2}), harness.d_controller->strategy().considerationSets()[0]);
    EXPECT_EQ((std::vector<std::string>{"P", "Q"}), ids(harness.d_list));

    // Deactivated: out of the registry at once, the connection is kept, and
    // it is not restarted once it ends.
    harness.d_controller->deactivatePlatform("Q");
    EXPECT_EQ(std::vector<std::string>{"P"}, ids(harness.d_list));
    ConnectionContext found = ConnectionContext::invalidContext();
    EXPECT_EQ(-1, harness.d_map->findConnection(PointOfPresenceId("Q"), &found));
    for (const std::string& call : harness.d_proxy->calls()) {
        EXPECT_NE("stopConnection 2 async", call);
    }
    harness.d_proxy->deliver(2, PlatformTransport::TERMINATED);
    // A whole retry interval passes after the connection ended, which rules out a delayed restart
    // as well as an immediate one.
    harness.advance(3);
    EXPECT_EQ(1, harness.d_proxy->starts(2));

    // Named again: active again and started.
    harness.d_controller->setPlatformAddress(-1, ClusterEndpoint{"Q", "10.0.0.3", 8196});
    harness.settle();
    // The same platform 2 is started again, with its script for Q still in place, instead of a
    // further platform being added for the id.
    EXPECT_EQ(2, harness.d_proxy->starts(2));
}

}  // namespace
}  // namespace qvlink::platformControllerTest
