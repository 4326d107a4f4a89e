// The authorization manager delivers with its mutex released: a delivery
// that waits (a full bounded event queue, a publisher that blocks) leaves
// the manager usable from other threads, and a success function may call
// back into the manager from another thread.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/auth/authorizationmanager.h"
#include "src/events/eventqueueimpl.h"
#include "src/services/responseeventimpl.h"
#include "testing/authorizationmanagerfakes.h"

namespace qvlink::authorizationManagerConcurrencyTest {
namespace {

using testing_support::ManagerRig;

// The tests swap these two contexts as the connection that goes down and the one that stays or
// comes up; they differ only in the first argument.
const ConnectionContext k_P0(0, 1);
const ConnectionContext k_P1(1, 1);

// Limits the waits on the gate and on another thread's answer, so a manager that stays locked
// shows up as a failed expectation after 20 seconds.
constexpr auto k_BOUND = std::chrono::seconds(20);

// A publisher whose `publish` announces itself and waits until released.
class GatePublisher : public EventPublisher {
  public:
    int publish(const std::shared_ptr<EventImpl>& event) override
    {
        std::unique_lock<std::mutex> lock(d_mutex);
        d_events.push_back(event);
        // Set under the mutex and never cleared, so waitEntered also succeeds when it is called
        // after publish has begun.
        d_entered = true;
        d_changed.notify_all();
        // Waiting releases d_mutex, which lets waitEntered, open and numEvents run while a publish
        // is held here. Once d_open is set it stays set, so later publishes pass straight through;
        // after k_BOUND the call goes on even without open.
        d_changed.wait_for(lock, k_BOUND, [this] { return d_open; });
        return 0;
    }

    bool waitEntered()
    {
        std::unique_lock<std::mutex> lock(d_mutex);
        return d_changed.wait_for(lock, k_BOUND, [this] { return d_entered; });
    }

    void open()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_open = true;
        d_changed.notify_all();
    }

    std::size_t numEvents()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_events.size();
    }

  private:
    std::mutex d_mutex;
    std::condition_variable d_changed;
    bool d_entered = false;
    bool d_open = false;
    std::vector<std::shared_ptr<EventImpl>> d_events;
};

// Whether `identityFor` of another thread answers within the bound.
bool managerAnswers(const std::shared_ptr<AuthorizationManager>& manager)
{
    // The launch policy forces a real second thread; a deferred task would never become ready in
    // wait_for. What identityFor returns is ignored, only that it returns counts. The future joins
    // its task when destroyed, so a late answer gives false only after the call has ended.
    auto answer = std::async(std::launch::async,
                             [manager] { return manager->identityFor(CorrelationId(999)); });
    return answer.wait_for(k_BOUND) == std::future_status::ready;
}

// Two requests of an identity waiting for P1, the last pending connection,
// with a cached success: losing P1 delivers to both, the first through a
// publisher that blocks, the second onto a full bounded queue.
TEST(AuthorizationManagerConcurrencyTest, DeliveriesThatWaitLeaveTheManagerFree)
{
    ManagerRig rig(2);
    auto gate = std::make_shared<GatePublisher>();
    {
        AuthorizationManager::Collaborators collaborators;
        collaborators.d_platformProxy = rig.d_proxy;
        collaborators.d_tokenGenerator = rig.d_tokenGenerator;
        collaborators.d_adminServiceHolder = rig.d_adminServiceHolder;
        collaborators.d_blobBufferFactory = rig.d_blobBufferFactory;
        collaborators.d_timerScheduler = rig.d_scheduler;
        // Swaps in a manager that shares the rig's collaborators but publishes through the gate.
        // This comes before the first request, so the requests and connectionDown all act on the
        // same manager.
        rig.d_manager =
            std::make_shared<AuthorizationManager>(collaborators, gate, false, 8);
    }
    rig.d_proxy->start(1);
    const auto identity = rig.newIdentity();
    const auto queue = std::make_shared<EventQueueImpl>();
    // With a mark of 1 and one event already inside, the queue is full before any delivery. Id 500
    // tells this filler from the event of request 2.
    queue->events().setHighWaterMark(1);
    queue->events().pushBack(std::make_shared<ResponseEventImpl>(
        2, foundation::Blob(), CorrelationId(500), 5, nullptr, nullptr, std::nullopt));

    std::mutex callsMutex;
    std::vector<std::string> calls;
    bool reentered = true;
    auto onSuccess = [&](const CorrelationId& id, const std::shared_ptr<UserHandleImpl>&,
                         const std::optional<RequestGuid>&) {
        // Asked before callsMutex is taken and from inside the delivery, so it would time out if
        // the manager still held its mutex while calling back.
        const bool answered = managerAnswers(rig.d_manager);
        std::lock_guard<std::mutex> guard(callsMutex);
        reentered = reentered && answered;
        calls.push_back("success " + std::to_string(id.asInteger()));
    };
    ASSERT_EQ(0, rig.d_manager->sendAuthorizationRequest(rig.request(), identity, CorrelationId(1),
                                                         onSuccess, {}, nullptr));
    // Passing a queue sends this answer there, while request 1, with a null queue, goes through
    // the gate.
    ASSERT_EQ(0, rig.d_manager->sendAuthorizationRequest(rig.request(), identity, CorrelationId(2),
                                                         onSuccess, {}, queue));
    // Plants the success directly, once for the identity; both requests are expected to be
    // answered from it.
    rig.d_manager->inspect([&](auto&, auto& requests, auto&) {
        AuthorizationManager_UserVisibleRequests::CachedSuccess cached;
        cached.d_eventType = 5;
        cached.d_service = rig.d_service;
        requests.findByIdentity(identity.get())->d_cachedSuccess = cached;
    });

    // Needs its own thread because the call blocks twice, and this thread has to open the gate and
    // then empty the queue.
    std::thread deliverer([&] { rig.d_manager->connectionDown(k_P1); });
    ASSERT_TRUE(gate->waitEntered());
    EXPECT_TRUE(managerAnswers(rig.d_manager));  // blocked in the publisher
    gate->open();

    // The second delivery waits for room on the full queue.
    for (int i = 0; i < 2000 && queue->events().numBlockedWriters() == 0; ++i) {
        // Polls at most 2000 times 10 ms, about 20 seconds, and stops as soon as the push is
        // counted as blocked.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(1, queue->events().numBlockedWriters());
    EXPECT_TRUE(managerAnswers(rig.d_manager));
    std::shared_ptr<EventImpl> event;
    // Taking the filler out makes the room the blocked push waits for, so this must precede the
    // join.
    ASSERT_EQ(0, queue->nextEvent(&event, 20000));
    EXPECT_EQ(CorrelationId(500), dynamic_cast<const ResponseEventImpl&>(*event).correlationId());
    deliverer.join();
    // After the join the push is complete, so no waiting read is needed.
    ASSERT_EQ(0, queue->tryNextEvent(&event));
    EXPECT_EQ(CorrelationId(2), dynamic_cast<const ResponseEventImpl&>(*event).correlationId());
    EXPECT_EQ(1u, gate->numEvents());
    std::lock_guard<std::mutex> guard(callsMutex);
    EXPECT_EQ((std::vector<std::string>{"success 1", "success 2"}), calls);
    EXPECT_TRUE(reentered);
}

// Requests of many identities sent while connections come and go: every
// handle ends either waiting or assigned to a connection that is up.
TEST(AuthorizationManagerConcurrencyTest, RequestsAndConnectionEventsInterleave)
{
    ManagerRig rig(2);
    constexpr int k_THREADS = 4;
    constexpr int k_REQUESTS = 25;
    // Sized up front, so each sender appends only to its own inner vector and needs no lock.
    std::vector<std::vector<std::shared_ptr<UserHandleImpl>>> identities(k_THREADS);
    std::vector<std::thread> senders;
    for (int t = 0; t < k_THREADS; ++t) {
        senders.emplace_back([&rig, &identities, t] {
            for (int i = 0; i < k_REQUESTS; ++i) {
                identities[t].push_back(rig.newIdentity());
                // Ids stay distinct across threads while k_REQUESTS is below 1000: t = 2 and i = 4
                // give 2005.
                EXPECT_EQ(0, rig.send(rig.request(), identities[t].back(),
                                      CorrelationId(std::uint64_t(t * 1000 + i + 1))));
            }
        });
    }
    std::thread connections([&rig] {
        for (int i = 0; i < 20; ++i) {
            // Odd rounds bring P1 up and take P0 down, even rounds the reverse. The last round, i
            // = 19, is odd, so P1 alone remains; the checks below depend on the round count being
            // even.
            rig.d_manager->connectionUp(i % 2 ? k_P1 : k_P0, [] {});
            rig.d_manager->connectionDown(i % 2 ? k_P0 : k_P1);
        }
    });
    for (std::thread& sender : senders) {
        sender.join();
    }
    connections.join();
    rig.d_manager->inspect([&](auto& handles, auto&, auto&) {
        EXPECT_EQ(std::set<ConnectionContext>{k_P1}, handles.connections());
        // Two handles per identity: 2 * 4 * 25 = 200.
        EXPECT_EQ(std::size_t(2 * k_THREADS * k_REQUESTS), handles.numHandles());
        for (const auto& list : identities) {
            for (const auto& identity : list) {
                const auto* pool = handles.pool(identity.get());
                ASSERT_NE(nullptr, pool);
                // A handle missing from both groups, or held in both, makes the sum differ from
                // the total.
                EXPECT_EQ(pool->d_allHandles.size(),
                          pool->d_waitingHandles.size() + pool->d_handlesByConnection.size());
                for (const auto& [connection, handle] : pool->d_handlesByConnection) {
                    // A handle still under P0 would mean a send racing with connectionDown had
                    // left it on a lost connection.
                    EXPECT_EQ(k_P1, connection);
                    EXPECT_EQ(2, handle->d_state);
                }
            }
        }
    });
}

}  // namespace
}  // namespace qvlink::authorizationManagerConcurrencyTest
