/*
 * Plays the three parties around a platform connection and puts the test in control of when
 * anything happens. The code under test calls the overridden methods, which store callbacks, jobs
 * or timer requests and return a scripted or fixed result. The test then moves things on by
 * calling the deliver methods or `runJobs`, or by invoking a callback copied out of the timer
 * records. Each class guards its records with its own non-recursive mutex, and callbacks, hooks
 * and jobs run with that mutex released, so they may call back into the same fake.
 */
#ifndef TESTING_PLATFORMCONNECTIONFAKES_H
#define TESTING_PLATFORMCONNECTIONFAKES_H

// Stand-ins for what a platform connection talks to, driven by the test:
//  - `FakePlatformTransport`: records what is sent, answers sends with a
//    chosen result, keeps the start's callbacks so the test can deliver
//    events and messages;
//  - `ManualEventDispatcher`: serial queues whose jobs run only when the
//    test says so;
//  - `RecordingTimerScheduler`: a timer scheduler on a manual clock that
//    records the events scheduled and cancelled without running them.

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/threads/schedulerclock.h"
#include "foundation/time/timeinterval.h"
#include "groups/api/wire/messageprolog.h"
#include "src/events/apitimereventscheduler.h"
#include "src/events/eventdispatcherint.h"
#include "src/platform/platformtransport.h"

namespace testing_support {

// A blob holding a copy of `size` bytes.
inline qvlink::foundation::Blob blobOfBytes(const void* bytes, int size)
{
    qvlink::foundation::Blob blob;
    // A size of zero or less gives a blob with no buffer at all, and `bytes` is then not read.
    if (size > 0) {
        // The array deleter is needed because a `shared_ptr<char>` would otherwise release the
        // array with plain `delete`, which is undefined for `new char[]`.
        std::shared_ptr<char> buffer(new char[size], std::default_delete<char[]>());
        std::memcpy(buffer.get(), bytes, static_cast<std::size_t>(size));
        blob.appendDataBuffer(qvlink::foundation::BlobBuffer(buffer, size));
    }
    return blob;
}

class FakePlatformTransport : public qvlink::PlatformTransport {
  public:
    // Keeps the whole prolog but only the length of the payload, so a test can check a message's
    // size here, not its content.
    struct Sent {
        qvlink::api::MessageProlog d_prolog;
        int d_payloadLength;
    };

    // The callbacks are stored even when the scripted result is a failure, and a second start
    // replaces those of the first. The time interval is ignored.
    int start(const StateCallback& stateCallback, const DataCallback& dataCallback,
              const qvlink::foundation::TimeInterval&) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        ++d_numStarts;
        d_stateCallback = stateCallback;
        d_dataCallback = dataCallback;
        return d_startResult;
    }

    // The callbacks stay in place, so a test can still deliver an event or message that arrives
    // after the stop.
    int stop() override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        ++d_numStops;
        return 0;
    }

    SendResult sendMessage(const qvlink::api::MessageProlog& prolog,
                           const qvlink::foundation::Blob& payload) override
    {
        std::function<void(const qvlink::api::MessageProlog&)> onSend;
        SendResult result;
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            // With recording off, `sent()` and `numSent()` stay as they were, so memory does not
            // grow however many messages a benchmark sends.
            if (d_recordSends) {
                d_sent.push_back(Sent{prolog, payload.dataLength()});
            }
            else {
                ++d_numUnrecordedSends;
            }
            // The hook and the result are both taken under the lock before the hook runs. A hook
            // that calls `setSendResult` therefore changes the next send, not this one.
            onSend = d_onSend;
            result = d_sendResult;
        }
        // Called without the lock, as the hook may call `deliverMessage` or `sent()`, which lock
        // the same mutex. The message is already recorded by then, so with recording on the hook
        // finds it in `sent()`.
        if (onSend) {
            onSend(prolog);
        }
        return result;
    }

    void flush() override {}
    int setAddress(const std::string&) override { return 0; }

    int getProperty(std::string* value, const std::string& name) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        auto found = d_properties.find(name);
        // An unknown name gives -1 and leaves `*value` as the caller had it.
        if (found == d_properties.end()) {
            return -1;
        }
        *value = found->second;
        return 0;
    }

    std::string address() override { return "127.0.0.1:8194"; }
    int writeQueueSize() override { return 0; }

    // --- driven by the test

    void setSendResult(SendResult result)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_sendResult = result;
    }
    void setStartResult(int result) { d_startResult = result; }
    void setProperty(const std::string& name, const std::string& value)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_properties[name] = value;
    }
    // Runs `onSend` with each message sent, before `sendMessage` returns:
    // a peer that answers faster than the sender gets on.
    void setOnSend(std::function<void(const qvlink::api::MessageProlog&)> onSend)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_onSend = std::move(onSend);
    }
    // Counts sends instead of keeping them (benchmarks).
    void setRecordSends(bool record) { d_recordSends = record; }

    // Runs the state callback on the calling thread and returns when it does. Before the first
    // `start` there is no callback and the event is dropped.
    void deliverEvent(EventType event, int code = 0)
    {
        StateCallback callback;
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            callback = d_stateCallback;
        }
        if (callback) {
            callback(event, code);
        }
    }

    void deliverMessage(const qvlink::api::MessageProlog& prolog, const qvlink::foundation::Blob& payload)
    {
        // Copied under the lock and called outside it, since handling a message may well send
        // another, and `sendMessage` takes the same mutex.
        DataCallback callback;
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            callback = d_dataCallback;
        }
        if (callback) {
            callback(prolog, payload);
        }
    }

    // Returns a copy, so a test can walk through it while other threads go on sending.
    std::vector<Sent> sent() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_sent;
    }
    int numSent() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return static_cast<int>(d_sent.size());
    }
    // Forgets the messages only; the start and stop counts carry on.
    void clearSent()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_sent.clear();
    }
    int numStarts() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_numStarts;
    }
    int numStops() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_numStops;
    }

  private:
    mutable std::mutex d_mutex;
    StateCallback d_stateCallback;
    DataCallback d_dataCallback;
    std::vector<Sent> d_sent;
    std::map<std::string, std::string> d_properties;
    SendResult d_sendResult = SUCCESS;
    std::function<void(const qvlink::api::MessageProlog&)> d_onSend;
    int d_startResult = 0;
    int d_numStarts = 0;
    int d_numStops = 0;
    bool d_recordSends = true;
    long long d_numUnrecordedSends = 0;
};

// Keeps the jobs of all queues in one list in the order of dispatch, whatever queue they were
// meant for. Nothing here starts a thread: a job runs on the thread that calls `runJobs`.
class ManualEventDispatcher : public qvlink::EventDispatcherInt {
  public:
    int start() override { return 0; }
    int stop() override { return 0; }
    int createQueue() override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        // Ids count up from 1 and 0 means refused. A refusal does not use up an id: after 1 and 2,
        // a refused call returns 0 and the next accepted one returns 3.
        return d_refuseQueues ? 0 : ++d_lastQueue;
    }
    int deleteQueue(int id) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        // Only notes the id. Jobs already dispatched to that queue stay in the list and still run.
        d_deleted.push_back(id);
        return 0;
    }
    // Turns any refusal into -1, whereas `dispatchOnQueue` itself reports a refused job as 1.
    int dispatch(const Job& job) override { return dispatchOnQueue(job, 0) == 0 ? 0 : -1; }
    int dispatchOnQueue(const Job& job, int) override
    {
        std::function<void()> onDispatch;
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            onDispatch = d_onDispatch;
        }
        // Runs unlocked and before the refusal check, so the hook can call `setRefuseJobs(true)`
        // and have this very dispatch refused. If it calls `runJobs`, only jobs queued earlier
        // run, as this one is not in the list yet. A hook that dispatches calls itself again.
        if (onDispatch) {
            onDispatch();
        }
        std::lock_guard<std::mutex> guard(d_mutex);
        if (d_refuseJobs) {
            return 1;
        }
        d_jobs.push_back(job);
        return 0;
    }
    int dispatchOnDefaultQueue(const Job& job) override { return dispatchOnQueue(job, 0); }
    bool isStarted() const override { return true; }
    int numPendingJobs() const override { return numQueued(); }
    qvlink::foundation::Allocator* allocator() const override { return nullptr; }
    int numThreads() const override { return 1; }

    // Runs queued jobs, those they queue included, until none is left: the
    // number run.
    int runJobs()
    {
        int count = 0;
        for (;;) {
            // Declared inside the loop so that whatever a job captured is released before the next
            // job starts.
            Job job;
            {
                std::lock_guard<std::mutex> guard(d_mutex);
                if (d_jobs.empty()) {
                    return count;
                }
                job = std::move(d_jobs.front());
                d_jobs.pop_front();
            }
            // Runs without the lock so that the job can dispatch more. With one job that queues a
            // second, the loop runs both and returns 2; a job that always queues itself again
            // would keep it from ending.
            job();
            ++count;
        }
    }

    int numQueued() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return static_cast<int>(d_jobs.size());
    }
    void setRefuseQueues(bool refuse) { d_refuseQueues = refuse; }
    // Called on the dispatching thread by every dispatch, before the job is
    // queued (whatever a caller does before it learns the dispatch's
    // result happens after it).
    void setOnDispatch(std::function<void()> onDispatch)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_onDispatch = std::move(onDispatch);
    }
    // Makes every dispatch refuse its job, as a stopped dispatcher does.
    void setRefuseJobs(bool refuse)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_refuseJobs = refuse;
    }
    std::vector<int> deletedQueues() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_deleted;
    }

  private:
    mutable std::mutex d_mutex;
    std::deque<Job> d_jobs;
    std::vector<int> d_deleted;
    int d_lastQueue = 0;
    bool d_refuseQueues = false;
    bool d_refuseJobs = false;
    std::function<void()> d_onDispatch;
};

// Nothing fires by itself, even when the clock moves: a test makes a timer expire by calling the
// `d_callback` of an entry from `scheduled()`.
class RecordingTimerScheduler : public qvlink::ApiTimerEventScheduler {
  public:
    struct Scheduled {
        qvlink::foundation::TimeInterval d_time;
        Callback d_callback;
        Handle d_handle;
    };

    explicit RecordingTimerScheduler(qvlink::foundation::ISchedulerClock* clock)
    : ApiTimerEventScheduler(clock)
    {
    }

    // Handles count up from 1, so the first event gets 1 and the second 2. `handle` is written
    // without a check and must not be null.
    int scheduleEvent(const qvlink::foundation::TimeInterval& time, const Callback& callback,
                      Handle* handle) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        *handle = ++d_lastHandle;
        d_scheduled.push_back(Scheduled{time, callback, *handle});
        return 0;
    }

    // Notes the handle and leaves the entry in `scheduled()`, so a test must compare the two lists
    // to learn which timers are still pending. Unknown or repeated handles are noted as well, and
    // the result is still 0.
    int cancelEvent(Handle handle, bool) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_cancelled.push_back(handle);
        return 0;
    }

    std::vector<Scheduled> scheduled() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_scheduled;
    }
    std::vector<Handle> cancelled() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_cancelled;
    }

  private:
    mutable std::mutex d_mutex;
    std::vector<Scheduled> d_scheduled;
    std::vector<Handle> d_cancelled;
    Handle d_lastHandle = 0;
};

}  // namespace testing_support

#endif
