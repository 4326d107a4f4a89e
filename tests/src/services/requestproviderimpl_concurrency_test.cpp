/*
 * Puts one RequestProviderImpl under load from many threads and then checks what each request
 * group's callback counted. In the first test four threads send, two answer requests already sent,
 * and one cancels, fails over and revokes an identity, all over one recording proxy. The callbacks
 * assert nothing themselves: they add to per-group counters, which the main thread reads after the
 * provider has stopped, the threads are joined and the scheduler is drained. The second test
 * replaces chance by two latches that hold a callback open while another thread stops the
 * provider.
 */
#include "src/services/requestproviderimpl.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "src/common/userhandleimpl.h"
#include "src/events/apitimereventscheduler.h"
#include "src/services/serviceconnectionviewimpl.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "testing/platformconnectionfakes.h"
#include "testing/stubplatformproxy.h"
#include "testing/threadfixtures.h"

namespace qvlink::requestProviderImplConcurrencyTest {
namespace {

using testing_support::RequestRecordingPlatformProxy;

// What one request group's callback saw.
struct Track {
    std::atomic<int> d_inCallback{0};
    std::atomic<int> d_finals{0};
    std::atomic<int> d_afterFinal{0};
    std::atomic<int> d_overlaps{0};
    std::atomic<int> d_underMutex{0};
    // Starts at 1, a value no check accepts, so a send whose result was not stored fails the final
    // comparison with 0.
    int d_sendResult = 1;  // set by the sender once the send returned
    // Says that a cancel was tried, not that it found the group: the cancel may come before the
    // send or after the final report.
    bool d_cancelled = false;  // under the test's mutex
};

constexpr int k_SENDERS = 4;
constexpr int k_GROUPS_PER_SENDER = 150;
constexpr int k_ANSWERS = 3000;

TEST(RequestProviderImplConcurrencyTest, EveryAcceptedGroupEndsOnceNeverUnderTheMutexNeverTwoAtOnce)
{
    auto scheduler = std::make_shared<ApiTimerEventScheduler>();
    ASSERT_EQ(0, scheduler->start());
    auto proxy = std::make_shared<RequestRecordingPlatformProxy>();
    auto view = std::make_shared<ServiceConnectionViewImpl>();
    view->setConnection(ConnectionContext(0, 1), 90);
    // Codes 90 and 91 get a connection and 92 none, though pieces draw from all three.
    view->setConnection(ConnectionContext(1, 2), 91);
    auto provider = std::make_shared<RequestProviderImpl>(proxy, scheduler, view, 3);
    auto revoked = std::make_shared<UserHandleImpl>();

    const int total = k_SENDERS * k_GROUPS_PER_SENDER;
    // Sized once and not grown, since the atomics make Track immovable and the callbacks index
    // into it from other threads.
    std::vector<Track> tracks(total);
    std::mutex trackMutex;
    // At most 38 groups qualify for a probe (indexes 0, 16, up to 592), so the cap of 40 matters
    // only if groups end more than once.
    std::atomic<int> probes{0};

    const auto callbackFor = [&](int index) {
        return ResponseCallback([&, index](RequestResult::Type type, const api::MessageProlog&,
                                           const foundation::Blob&, const RequestGuid*) {
            Track& track = tracks[index];
            // fetch_add gives the count before this call, so anything but 0 means another call for
            // this group is still running.
            if (track.d_inCallback.fetch_add(1) != 0) {
                ++track.d_overlaps;
            }
            // Read before this report counts itself below, so a group's first final report is not
            // held against it.
            if (track.d_finals.load() != 0) {
                ++track.d_afterFinal;
            }
            std::this_thread::yield();
            if (type != RequestResult::PARTIAL_RESPONSE) {
                ++track.d_finals;
                // A sample of final reports checks that another thread can
                // take the provider's mutex meanwhile.
                if (index % 16 == 0 && probes.fetch_add(1) < 40) {
                    // Destroying a future made by std::async blocks until its task ends. It lives
                    // on the heap so that a stuck probe can be leaked by release() and the test
                    // still gets to its checks.
                    auto probe = std::make_unique<std::future<int>>(std::async(
                        std::launch::async, [&provider] { return provider->numGroups(); }));
                    if (probe->wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                        ++track.d_underMutex;
                        static_cast<void>(probe.release());  // it waits for the mutex forever
                    }
                }
            }
            track.d_inCallback.fetch_sub(1);
        });
    };

    std::atomic<int> sendersDone{0};
    std::vector<std::unique_ptr<testing_support::TestThread>> threads;
    for (int s = 0; s < k_SENDERS; ++s) {
        threads.push_back(std::make_unique<testing_support::TestThread>([&, s] {
            // Fixed seeds repeat each sender's choices from run to run; the interleaving still
            // varies.
            std::mt19937 random(1000 + s);
            for (int g = 0; g < k_GROUPS_PER_SENDER; ++g) {
                // Gives every group its own slot: sender 2 with g = 5 has index 305 and, one
                // higher, correlation id 306.
                const int index = s * k_GROUPS_PER_SENDER + g;
                const int pieces = 1 + static_cast<int>(random() % 3);
                std::vector<api::MessageProlog> prologs;
                std::vector<foundation::Blob> payloads;
                for (int p = 0; p < pieces; ++p) {
                    prologs.emplace_back(1214, 90 + static_cast<std::uint32_t>(random() % 3));
                    payloads.push_back(testing_support::blobOfBytes("payload", 1 + p));
                }
                if (random() % 8 == 0) {
                    // The proxy is shared, so another sender's request may meet this scripted
                    // result.
                    proxy->script({random() % 2 ? 0x3000e : 0x20002});
                }
                // A retrying group can be left waiting for a failover, and may then last until the
                // stop below.
                const bool retry = random() % 2 == 0;
                const RequestProvider::Identity identity =
                    random() % 4 == 0 ? RequestProvider::Identity(revoked) : nullptr;
                int result = 0;
                if (pieces == 1 && random() % 2 == 0) {
                    // The time-outs run from 1 to 5 milliseconds, short enough to race with the
                    // answers and cancels.
                    result = provider->sendRequestWithTimeout(
                        prologs[0], payloads[0], CorrelationId(index + 1), callbackFor(index),
                        foundation::TimeInterval(0, 1000000 * (1 + random() % 5)), identity,
                        retry, ConnectionContext::defaultContext());
                }
                else {
                    result = provider->sendSplitRequest(prologs, payloads, CorrelationId(index + 1),
                                                        callbackFor(index), identity, retry,
                                                        ConnectionContext::defaultContext());
                }
                std::lock_guard<std::mutex> guard(trackMutex);
                tracks[index].d_sendResult = result;
            }
            ++sendersDone;
        }));
    }
    for (int a = 0; a < 2; ++a) {
        threads.push_back(std::make_unique<testing_support::TestThread>([&, a] {
            std::mt19937 random(2000 + a);
            const RequestResult::Type types[] = {
                RequestResult::PARTIAL_RESPONSE, RequestResult::FINAL_RESPONSE,
                RequestResult::FINAL_RESPONSE, RequestResult::ERROR_COMM, RequestResult::IO_ERROR};
            for (int i = 0; i < k_ANSWERS; ++i) {
                const std::size_t sent = proxy->numSent();
                // Nothing sent yet: the remainder by zero below would be undefined.
                if (sent == 0) {
                    std::this_thread::yield();
                    continue;
                }
                // Picks among all requests sent so far, including those already answered or
                // cancelled, so late and repeated answers are part of the load.
                const std::size_t which = random() % sent;
                if (random() % 20 == 0) {
                    // Message type 1225 makes the provider send the request again instead of
                    // reporting a final answer.
                    api::MessageProlog resubmit(1225, 90);
                    proxy->answer(which, RequestResult::FINAL_RESPONSE, resubmit);
                }
                else {
                    proxy->answer(which, types[random() % 5], api::MessageProlog(1215, 90));
                }
            }
        }));
    }
    threads.push_back(std::make_unique<testing_support::TestThread>([&] {
        std::mt19937 random(3000);
        for (int i = 0; i < 400; ++i) {
            const int which = static_cast<int>(random() % total);
            switch (random() % 4) {
              case 0: {
                {
                    std::lock_guard<std::mutex> guard(trackMutex);
                    tracks[which].d_cancelled = true;
                }
                provider->cancelRequest(CorrelationId(which + 1));
              } break;
              case 1:
                provider->failover(90 + static_cast<std::uint32_t>(random() % 3));
                break;
              case 2:
                if (i % 50 == 0) {
                    provider->cancelRequestsForIdentity(revoked);
                }
                break;
              default:
                std::this_thread::yield();
            }
        }
    }));

    // A stopped provider refuses sends with -1, so the stop waits for the senders; the answerers
    // and the canceller may still be running into it.
    ASSERT_TRUE(testing_support::eventually([&] { return sendersDone.load() == k_SENDERS; }));
    provider->stop();
    threads.clear();  // joins the answerers and the canceller

    // Deferred send failures run on the scheduler: wait until a marker
    // scheduled now has run.
    testing_support::Latch drained;
    ApiTimerEventScheduler::Handle handle = -1;
    // An empty interval is already due, so the marker runs once the events before it are done.
    ASSERT_EQ(0, scheduler->scheduleEvent(foundation::TimeInterval(), [&] { drained.set(); },
                                          &handle));
    ASSERT_TRUE(drained.wait());

    int accepted = 0;
    for (int i = 0; i < total; ++i) {
        SCOPED_TRACE(i);
        const Track& track = tracks[i];
        EXPECT_EQ(0, track.d_overlaps.load());
        EXPECT_EQ(0, track.d_afterFinal.load());
        EXPECT_EQ(0, track.d_underMutex.load());
        EXPECT_EQ(0, track.d_sendResult);  // every send came before the stop
        // A cancel that wins reports nothing, hence 0 or 1 final reports here; without a cancel
        // the count must be exactly 1.
        if (track.d_cancelled) {
            EXPECT_GE(1, track.d_finals.load());
        }
        else {
            EXPECT_EQ(1, track.d_finals.load());
        }
        accepted += track.d_sendResult == 0 ? 1 : 0;
    }
    EXPECT_EQ(total, accepted);
    EXPECT_EQ(0, provider->numGroups());
    provider.reset();
    scheduler->stop();
}

// A stop while another thread delivers a report of a group: the stop's
// IO_ERROR for that group is delivered by that thread, after the report in
// hand, and the stop returns only once it has been: nothing reaches the
// callback after the stop returned.
TEST(RequestProviderImplConcurrencyTest, StopReturnsAfterTheIoErrorAnotherThreadDelivers)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        auto proxy = std::make_shared<RequestRecordingPlatformProxy>();
        auto view = std::make_shared<ServiceConnectionViewImpl>();
        view->setConnection(ConnectionContext(0, 1), 90);
        // Without a scheduler no timer can report; 5 is the session number that appears in the log
        // category searched below.
        auto provider = std::make_shared<RequestProviderImpl>(proxy, nullptr, view, 5);

        testing_support::Latch inPartial;
        testing_support::Latch release;
        std::atomic<bool> stopReturned{false};
        std::atomic<int> afterStop{0};
        std::vector<RequestResult::Type> types;
        std::mutex typesMutex;
        const ResponseCallback callback = [&](RequestResult::Type type, const api::MessageProlog&,
                                              const foundation::Blob&, const RequestGuid*) {
            if (stopReturned.load()) {
                ++afterStop;
            }
            {
                std::lock_guard<std::mutex> guard(typesMutex);
                types.push_back(type);
            }
            // Holds the answering thread inside the callback until the main thread has seen what
            // the stop does.
            if (type == RequestResult::PARTIAL_RESPONSE) {
                inPartial.set();
                EXPECT_TRUE(release.wait());
            }
        };
        ASSERT_EQ(0, provider->sendRequest(api::MessageProlog(1214, 90),
                                           testing_support::blobOfBytes("payload", 1),
                                           CorrelationId(1), callback, nullptr, false,
                                           ConnectionContext::defaultContext()));
        testing_support::TestThread answerer(
            [&] { proxy->answer(0, RequestResult::PARTIAL_RESPONSE, api::MessageProlog(1215, 90)); });
        ASSERT_TRUE(inPartial.wait());

        // The stop is meant to block until the latch is released, so it needs a thread of its own;
        // on the main thread release.set() would not be reached.
        testing_support::TestThread stopper([&] {
            provider->stop();
            stopReturned = true;
        });
        // Either the stop waits for the other thread's delivery, or it
        // returned without it.
        EXPECT_TRUE(testing_support::eventually([&] {
            return stopReturned.load() ||
                   !capture.observer()
                        .find("qvlink.session.requestproviderimpl.{5}", 160,
                              "Stop waits for reports delivered on another thread")
                        .empty();
        }));
        // Set after the check above, so the stop has begun while the partial report was still in
        // hand.
        release.set();
        stopper.join();
        answerer.join();
        EXPECT_EQ(0, afterStop.load());
        std::lock_guard<std::mutex> guard(typesMutex);
        EXPECT_EQ((std::vector<RequestResult::Type>{RequestResult::PARTIAL_RESPONSE,
                                                    RequestResult::IO_ERROR}),
                  types);
    });
}

}  // namespace
}  // namespace qvlink::requestProviderImplConcurrencyTest
