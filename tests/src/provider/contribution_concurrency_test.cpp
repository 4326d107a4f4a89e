// The contribution loop on a thread of its own: batches of at most 32
// queued requests, the end marker, and producers that never wait for it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/provider/contributionloop.h"
#include "src/provider/contributionqueue.h"
#include "src/provider/contributionsender.h"
#include "src/requests/requestimpl.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "testing/threadfixtures.h"
#include "tests/src/provider/contributionfixtures.h"

namespace qvlink::providerContributionConcurrencyTest {

using namespace contributionFixtures;
using Clock = std::chrono::steady_clock;

// Runs the loop on a thread; `finished` tells whether it returned within
// `limit` (the thread is joined either way once the queue holds an end
// marker).
struct LoopThread {
    std::shared_ptr<ContributionQueue> d_queue = std::make_shared<ContributionQueue>();
    std::shared_ptr<ContributionSender> d_sender;
    std::mutex d_mutex;
    std::condition_variable d_done;
    bool d_returned = false;
    std::thread d_thread;

    explicit LoopThread(ContributionSender::SendFunction send)
    : d_sender(std::make_shared<ContributionSender>(std::move(send), 3))
    {
    }

    void start()
    {
        d_thread = std::thread([this] {
            ContributionLoop::run(d_queue, d_sender);
            std::lock_guard<std::mutex> guard(d_mutex);
            d_returned = true;
            d_done.notify_all();
        });
    }

    bool finished(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(d_mutex);
        return d_done.wait_until(lock, Clock::now() + limit, [this] { return d_returned; });
    }

    ~LoopThread()
    {
        if (d_thread.joinable()) {
            d_queue->pushBack(nullptr);
            d_thread.join();
        }
    }
};

// 40 requests that belong together, queued before the thread starts, then
// an end marker: one send with the events of the first 32, one with the
// other 8, then DEBUG "Done contributing." and the thread returns.
TEST(ContributionLoopTest, FortyQueuedGoAsThirtyTwoThenEightAndTheEndMarkerEndsTheThread)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        const auto service = contributionService();
        RecordingSend recording;
        LoopThread loop(recording.function());
        for (int k = 0; k < 40; ++k) {
            loop.d_queue->pushBack(contribution(service, "Contribute", {k}));
        }
        loop.d_queue->pushBack(nullptr);
        loop.start();
        ASSERT_TRUE(loop.finished(std::chrono::seconds(60)));
        loop.d_thread.join();

        const std::vector<SentRequest> sent = recording.sent();
        ASSERT_EQ(2u, sent.size());
        std::vector<int> first;
        std::vector<int> second;
        for (int k = 0; k < 32; ++k) {
            first.push_back(k);
        }
        for (int k = 32; k < 40; ++k) {
            second.push_back(k);
        }
        EXPECT_EQ(first, sent[0].d_eventIds);
        EXPECT_EQ(second, sent[1].d_eventIds);
        EXPECT_EQ((std::vector<std::string>{
                      "TRACE Sending contribution event containing 32 user events.",
                      "TRACE Sending contribution event containing 8 user events.",
                      "DEBUG Done contributing."}),
                  capture.observer().namedMessagesOf("qvlink.providersession.{3}"));
        EXPECT_EQ(0, loop.d_queue->length());
    });
}

// Four producers push 25,000 requests each while the loop is held inside
// its first send: every producer finishes without waiting for it (none is
// ever among the queue's blocked writers), and the ring grows to hold all
// of their requests. Released, the loop sends every request (each has its
// own preferred route, so none joins another), each producer's in the
// order it pushed them.
TEST(ContributionLoopTest, ProducersNeverWaitAndEachOnesOrderIsKept)
{
    constexpr int k_PRODUCERS = 4;
    constexpr int k_PUSHES = 25'000;
    std::mutex mutex;
    std::condition_variable changed;
    bool held = true;
    bool sending = false;
    std::vector<std::uint64_t> routes;  // under `mutex`
    routes.reserve(k_PRODUCERS * k_PUSHES);
    LoopThread loop([&](const RequestImpl& request, const CorrelationId&,
                        const std::shared_ptr<UserHandleImpl>&,
                        const std::shared_ptr<EventQueueImpl>&, const std::string&) {
        std::unique_lock<std::mutex> lock(mutex);
        sending = true;
        changed.notify_all();
        changed.wait_until(lock, Clock::now() + std::chrono::seconds(120), [&] { return !held; });
        routes.push_back(request.preferredRoute().asInteger());
        return 0;
    });
    const auto service = contributionService();
    loop.d_queue->pushBack(std::make_shared<RequestImpl>(service, "Contribute"));
    loop.start();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_until(lock, Clock::now() + std::chrono::seconds(60),
                                       [&] { return sending; }));
    }

    std::atomic<int> producersDone{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < k_PRODUCERS; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < k_PUSHES; ++i) {
                auto request = std::make_shared<RequestImpl>(service, "Contribute");
                request->setPreferredRoute(
                    CorrelationId((std::uint64_t(p + 1) << 32) | std::uint64_t(i)));
                loop.d_queue->pushBack(std::move(request));
            }
            producersDone.fetch_add(1);
        });
    }
    // Until every producer is done or one waits for room: none may wait,
    // and every request pushed is in the ring, which grew to hold them (the
    // loop, held in its first send, has taken none).
    EXPECT_TRUE(testing_support::eventually([&] {
        return producersDone == k_PRODUCERS || loop.d_queue->numBlockedWriters() > 0;
    }));
    EXPECT_EQ(0, loop.d_queue->numBlockedWriters());
    EXPECT_EQ(k_PRODUCERS, producersDone.load());
    EXPECT_EQ(k_PRODUCERS * k_PUSHES, loop.d_queue->length());
    EXPECT_GE(loop.d_queue->capacity(), std::size_t(k_PRODUCERS * k_PUSHES));
    {
        std::lock_guard<std::mutex> guard(mutex);
        held = false;
        changed.notify_all();
    }
    for (std::thread& producer : producers) {
        producer.join();
    }
    loop.d_queue->pushBack(nullptr);
    ASSERT_TRUE(loop.finished(std::chrono::seconds(120)));
    loop.d_thread.join();

    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_EQ(std::size_t(1 + k_PRODUCERS * k_PUSHES), routes.size());
    std::vector<std::uint64_t> next(k_PRODUCERS + 1, 0);
    for (std::size_t r = 1; r < routes.size(); ++r) {
        const std::uint64_t producer = routes[r] >> 32;
        ASSERT_TRUE(producer >= 1 && producer <= k_PRODUCERS) << r;
        ASSERT_EQ(next[producer], routes[r] & 0xffffffffu) << "producer " << producer;
        ++next[producer];
    }
}

}  // namespace qvlink::providerContributionConcurrencyTest
