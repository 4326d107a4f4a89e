#ifndef TESTS_GROUPS_API_WIRE_SESSIONTESTUTIL_H
#define TESTS_GROUPS_API_WIRE_SESSIONTESTUTIL_H

// What the platform session tests share:
//  - `RecordingChannel`: an asynchronous channel that records, from any
//    thread, every write (its bytes and high-water mark), every socket
//    option, the reads asked for and the closes; reads are served by the
//    test calling the session's read handler itself;
//  - `TestSession`: a platform session whose message handler records the
//    messages it gets and whose liveness operations are reachable;
//  - `ManualTime`: a manual clock that drives a timer scheduler and the time
//    cache together, with a barrier that waits until the scheduler has run
//    everything due;
//  - `isSessionCategory`: which log categories are the session's.
// Every wait is bounded.

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/socket/datamsg.h"
#include "foundation/socket/transportasyncchannel.h"
#include "foundation/threads/schedulerclock.h"
#include "foundation/threads/timereventscheduler.h"
#include "foundation/time/timeinterval.h"
#include "groups/api/wire/apisession.h"
#include "groups/api/wire/timecache.h"
#include "testing/judge.h"
#include "testing/threadfixtures.h"

namespace sessiontest {

using testing_support::eventually;
using testing_support::k_PATIENCE;

class RecordingChannel : public qvlink::foundation::TransportAsyncChannel {
  public:
    struct Write {
        std::string d_bytes;
        int d_highWaterMark;
    };

    explicit RecordingChannel(
        const qvlink::foundation::IPv4Address& local = qvlink::foundation::IPv4Address("127.0.0.1", 40001),
        const qvlink::foundation::IPv4Address& peer = qvlink::foundation::IPv4Address("127.0.0.1", 8194))
    : d_local(local)
    , d_peer(peer)
    {
    }

    // The results of the next writes and socket options.
    void setWriteResult(int result)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_writeResult = result;
    }
    void setOptionResult(int result)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_optionResult = result;
    }

    // Called (without the lock) on every write after it was recorded.
    void onWrite(std::function<void()> hook)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_onWrite = std::move(hook);
    }

    std::vector<Write> writes() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_writes;
    }
    std::size_t numWrites() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_writes.size();
    }
    std::string written() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        std::string all;
        for (const Write& w : d_writes) {
            all += w.d_bytes;
        }
        return all;
    }
    void clearWrites()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_writes.clear();
    }
    bool waitForWrites(std::size_t count) const
    {
        std::unique_lock<std::mutex> lock(d_mutex);
        return d_condition.wait_for(lock, k_PATIENCE, [&] { return d_writes.size() >= count; });
    }
    int numCloses() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_closes;
    }
    std::vector<std::tuple<int, int, int>> socketOptions() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_options;
    }
    // The byte counts of the reads asked for.
    std::vector<int> reads() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_reads;
    }

    // --- TransportAsyncChannel

    int read(int, const BlobBasedReadCallback&) override { return -1; }
    int read(int numBytes, const ReadCallback&) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_reads.push_back(numBytes);
        return 0;
    }
    int timedRead(int, const qvlink::foundation::TimeInterval&, const BlobBasedReadCallback&) override
    {
        return -1;
    }
    int timedRead(int, const qvlink::foundation::TimeInterval&, const ReadCallback&) override
    {
        return -1;
    }

    int write(const qvlink::foundation::DataMsg& data, int highWaterMark) override
    {
        std::string bytes(static_cast<std::size_t>(data.length()), '\0');
        if (!bytes.empty()) {
            data.data()->copyOut(&bytes[0], data.length(), 0);
        }
        return record(bytes, highWaterMark);
    }
    int write(const qvlink::foundation::DataMsg& data) override { return write(data, INT_MAX); }
    int write(const std::shared_ptr<qvlink::foundation::Blob>& blob, int highWaterMark) override
    {
        return write(*blob, highWaterMark);
    }
    int write(const qvlink::foundation::Blob& blob, int highWaterMark) override
    {
        std::string bytes(static_cast<std::size_t>(blob.dataLength()), '\0');
        if (!bytes.empty()) {
            qvlink::foundation::BlobUtil::copy(&bytes[0], blob, 0, blob.dataLength());
        }
        return record(bytes, highWaterMark);
    }

    int setSocketOption(int option, int level, int value) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_options.emplace_back(option, level, value);
        return d_optionResult;
    }

    void cancelRead() override {}

    void close() override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        ++d_closes;
    }

    qvlink::foundation::IPv4Address localAddress() const override { return d_local; }
    qvlink::foundation::IPv4Address peerAddress() const override { return d_peer; }

  private:
    int record(const std::string& bytes, int highWaterMark)
    {
        std::function<void()> hook;
        int result;
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            result = d_writeResult;
            if (result == 0) {
                d_writes.push_back(Write{bytes, highWaterMark});
            }
            hook = d_onWrite;
        }
        d_condition.notify_all();
        if (hook) {
            hook();
        }
        return result;
    }

    qvlink::foundation::IPv4Address d_local;
    qvlink::foundation::IPv4Address d_peer;
    mutable std::mutex d_mutex;
    mutable std::condition_variable d_condition;
    std::vector<Write> d_writes;
    std::vector<std::tuple<int, int, int>> d_options;
    std::vector<int> d_reads;
    std::function<void()> d_onWrite;
    int d_writeResult = 0;
    int d_optionResult = 0;
    int d_closes = 0;
};

inline std::string blobText(const qvlink::foundation::Blob& blob)
{
    std::string bytes(static_cast<std::size_t>(blob.dataLength()), '\0');
    if (!bytes.empty()) {
        qvlink::foundation::BlobUtil::copy(&bytes[0], blob, 0, blob.dataLength());
    }
    return bytes;
}

class TestSession : public qvlink::api::ApiSession {
  public:
    struct Message {
        int d_type;
        int d_majorVersion;
        std::string d_payload;
        std::string d_prolog;  // the prolog's bytes
    };

    using ApiSession::ApiSession;
    using ApiSession::channelActivityCheck;
    using ApiSession::inMessageHandler;
    using ApiSession::sendAliveRequest;

    ~TestSession() override { stop(); }

    std::vector<Message> messages() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_messages;
    }
    std::vector<int> messageTypes() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        std::vector<int> types;
        for (const Message& m : d_messages) {
            types.push_back(m.d_type);
        }
        return types;
    }
    int numFailures() const { return d_failures.load(); }
    void setKeepAliveAllowed(bool allowed) { d_allowed.store(allowed); }

    // Runs inside the message handler (after the message was recorded).
    std::function<void()> d_inHandler;
    // Runs inside the failure callback (before the channel is closed).
    std::function<void()> d_onFailure;

    void keepAliveFailureCallback() override
    {
        ++d_failures;
        if (d_onFailure) {
            d_onFailure();
        }
        ApiSession::keepAliveFailureCallback();
    }

  protected:
    void onMessage(const qvlink::api::MessageProlog& prolog, const qvlink::foundation::Blob& payload) override
    {
        {
            std::lock_guard<std::mutex> guard(d_mutex);
            std::string prologBytes(static_cast<std::size_t>(prolog.numBytes()), '\0');
            prolog.write(prologBytes.data());
            d_messages.push_back(Message{prolog.messageType(), prolog.majorVersion(),
                                         blobText(payload), std::move(prologBytes)});
        }
        if (d_inHandler) {
            d_inHandler();
        }
    }

    bool keepAliveAllowed() override { return d_allowed.load(); }

  private:
    mutable std::mutex d_mutex;
    std::vector<Message> d_messages;
    std::atomic<int> d_failures{0};
    std::atomic<bool> d_allowed{true};
};

// A manual clock at a fixed start that drives a timer scheduler (started)
// and every time cache's readings while the object lives.
class ManualTime {
  public:
    // 2023-11-14 22:13:20 UTC.
    static constexpr std::int64_t k_START_SECONDS = 1700000000;

    ManualTime()
    : d_clock(qvlink::foundation::TimeInterval(k_START_SECONDS, 0))
    , d_scheduler(&d_clock)
    {
        qvlink::api::TimeCache::setTimeSourceForTesting(&d_clock);
        d_scheduler.start();
    }

    ~ManualTime()
    {
        d_scheduler.stop();
        qvlink::api::TimeCache::setTimeSourceForTesting(nullptr);
    }

    ManualTime(const ManualTime&) = delete;
    ManualTime& operator=(const ManualTime&) = delete;

    qvlink::foundation::TimerEventScheduler* scheduler() { return &d_scheduler; }
    qvlink::foundation::ManualSchedulerClock& clock() { return d_clock; }

    // Milliseconds since the start.
    std::int64_t elapsedMs()
    {
        const qvlink::foundation::TimeInterval now = d_clock.now();
        return (now.seconds() - k_START_SECONDS) * 1000 + now.nanoseconds() / 1000000;
    }

    // Moves the clock to `ms` after the start and waits until the scheduler
    // has run everything due by then.
    void advanceToMs(std::int64_t ms)
    {
        d_clock.advanceTo(qvlink::foundation::TimeInterval(k_START_SECONDS + ms / 1000,
                                                   static_cast<std::int32_t>(ms % 1000) * 1000000));
        barrier();
    }

    void advanceByMs(std::int64_t ms) { advanceToMs(elapsedMs() + ms); }

    // Waits until the dispatcher has run what is due now: a marker event at
    // the current time runs in a pass after every item due before it was
    // queued; three markers in a row also cover what those items queued
    // for the same instant.
    void barrier()
    {
        for (int i = 0; i < 3; ++i) {
            auto done = std::make_shared<std::promise<void>>();
            std::future<void> ran = done->get_future();
            const int handle =
                d_scheduler.scheduleEvent(d_clock.now(), [done] { done->set_value(); });
            ASSERT_NE(-1, handle);
            ASSERT_EQ(std::future_status::ready, ran.wait_for(k_PATIENCE));
        }
    }

  private:
    qvlink::foundation::ManualSchedulerClock d_clock;
    qvlink::foundation::TimerEventScheduler d_scheduler;
};

// The session's log categories.
inline bool isSessionCategory(const std::string& category)
{
    return category.rfind("ApiSession", 0) == 0 || category.rfind("Apisession", 0) == 0;
}

}  // namespace sessiontest

#endif
