// The response manager on several threads: responses racing cancels, new
// requests and lost connections end every request exactly once; a send
// that blocks holds a cancel back until it completes (the cancel is seen
// waiting meanwhile), without deadlock.

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/threadfixtures.h"
#include "tests/src/provider/responsemanagerfixtures.h"

namespace qvlink::responseManagerTest {

namespace {

using subscriberManagerTest::k_A;
using subscriberManagerTest::k_B;

// The correlation ids of the REQUEST events published from index `*seen`.
std::vector<CorrelationId> newRequests(ResponseFixture& t, std::size_t* seen)
{
    const auto events = t.f.d_publisher->events();
    std::vector<CorrelationId> ids;
    for (; *seen < events.size(); ++*seen) {
        if (events[*seen]->eventType() == EventImpl::REQUEST) {
            ids.push_back(ResponseFixture::requestId(events[*seen]));
        }
    }
    return ids;
}

}  // namespace

TEST(ResponseManagerConcurrency, ResponsesRaceCancelsRequestsAndLosses)
{
    ResponseFixture t;
    constexpr int k_REQUESTS = 150;
    std::atomic<bool> requestsDone{false};
    std::mutex endedMutex;
    std::map<std::uint64_t, int> endedByResponse;

    std::thread requester([&] {
        for (int i = 0; i < k_REQUESTS; ++i) {
            const ConnectionContext& connection = i % 3 == 0 ? k_B : k_A;
            if (i % 2 == 0) {
                t.serviceRequest({static_cast<std::uint32_t>(i % 20)}, guidOf(1), std::nullopt,
                                 connection);
            }
            else {
                t.permissionRequest({"//ns/svc/A"}, {static_cast<std::uint32_t>(i % 20)},
                                    guidOf(2), connection);
            }
        }
        requestsDone = true;
    });
    std::thread canceller([&] {
        for (int i = 0; i < 300 && !requestsDone; ++i) {
            t.d_manager->handleRequestCancelled(
                wordsToBytes({static_cast<std::uint32_t>(i % 20)}), i % 2 ? k_A : k_B);
            if (i % 50 == 0) {
                t.d_manager->handleConnectionDown(k_B);
            }
        }
    });
    std::thread responder([&] {
        // The publisher's events are read on this thread only.
        std::size_t seen = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            const bool last = requestsDone;
            for (const CorrelationId& id : newRequests(t, &seen)) {
                // Service requests: a partial answer, then the final one.
                int rc = t.d_manager->sendResponse(t.serviceResponse(id), true);
                if (rc == QVLINK_ERROR_ILLEGAL_ARG) {
                    auto permission = t.permissionResponse(id);
                    addTopic(permission, "//ns/svc/A");
                    rc = t.d_manager->sendResponse(permission, false);
                }
                else {
                    rc = t.d_manager->sendResponse(t.serviceResponse(id), false);
                }
                if (rc == 0) {
                    std::lock_guard<std::mutex> guard(endedMutex);
                    ++endedByResponse[id.asInteger()];
                }
            }
            if (last) {
                break;
            }
            std::this_thread::yield();
        }
    });
    requester.join();
    canceller.join();
    responder.join();
    t.d_manager->handleConnectionDown(k_A);
    t.d_manager->handleConnectionDown(k_B);
    EXPECT_EQ(0u, t.d_manager->numPending());
    EXPECT_EQ(0u, t.d_manager->numKeyed());

    // Every request ended exactly once: by its final response or by one
    // RequestFailure.
    std::map<std::uint64_t, int> ended = endedByResponse;
    int requests = 0;
    for (const auto& event : t.f.d_publisher->events()) {
        if (event->eventType() == EventImpl::REQUEST) {
            ++requests;
            ended.emplace(ResponseFixture::requestId(event).asInteger(), 0);
        }
        else if (event->eventType() == EventImpl::REQUEST_STATUS) {
            auto single = std::dynamic_pointer_cast<SimpleEvent>(event);
            ASSERT_TRUE(single);
            ++ended[single->message()->correlationId().asInteger()];
        }
    }
    EXPECT_EQ(k_REQUESTS, requests);
    EXPECT_EQ(static_cast<std::size_t>(k_REQUESTS), ended.size());
    for (const auto& [id, count] : ended) {
        EXPECT_EQ(1, count) << id;
    }
    providerTestUtil::providerLogs().take();
}

// The manager's mutex is held through a synchronous send: a cancel that
// comes while the peer holds the send back waits for the send, and ends
// the request only once the partial response went out.
TEST(ResponseManagerConcurrency, BlockedSendDelaysACancelWithoutDeadlock)
{
    ResponseFixture t;
    t.serviceRequest({7});
    const auto events = t.takeEvents();
    ASSERT_EQ(1u, events.size());
    const CorrelationId id = ResponseFixture::requestId(events[0]);
    t.d_proxy->setGate(false);
    auto response = std::async(std::launch::async, [&] {
        return t.d_manager->sendResponse(t.serviceResponse(id), true);
    });
    ASSERT_TRUE(t.d_proxy->waitEntered(1));
    std::atomic<bool> started{false};
    std::atomic<bool> cancelled{false};
    testing_support::TestThread cancel([&] {
        started = true;
        t.d_manager->handleRequestCancelled(wordsToBytes({7}), k_A);
        cancelled = true;
    });
    // The cancel runs until it either ends or sleeps, as it does waiting for
    // the manager: it must still wait, with nothing published. (No early
    // return before the gate opens: the threads wait for it.)
    EXPECT_TRUE(testing_support::eventually([&] {
        return cancelled || (started && testing_support::threadSleeps(cancel.id()));
    }));
    EXPECT_FALSE(cancelled);
    EXPECT_TRUE(t.takeEvents().empty());
    EXPECT_EQ(std::future_status::timeout, response.wait_for(std::chrono::seconds(0)));
    t.d_proxy->setGate(true);
    ASSERT_EQ(std::future_status::ready, response.wait_for(std::chrono::seconds(10)));
    cancel.join();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(0, response.get());
    // The partial response went out; the cancel then ended the request.
    EXPECT_EQ(1u, t.d_proxy->take().size());
    const auto after = t.takeEvents();
    ASSERT_EQ(1u, after.size());
    EXPECT_EQ(EventImpl::REQUEST_STATUS, after[0]->eventType());
    EXPECT_EQ(0u, t.d_manager->numPending());
    providerTestUtil::providerLogs().take();
}

}  // namespace qvlink::responseManagerTest
