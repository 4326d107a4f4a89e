/*
 * Checks a queue that delivers its own events: the first push or accepted drop on an idle queue
 * hands one drain job to a dispatcher, and that job passes the events to the handler one at a
 * time. ManualEventDispatcher keeps jobs until runJobs(), which lets a test count them, while the
 * threaded tests use EventDispatcherImpl, often held by BlockedDispatcher until the events are
 * lined up. RecordingEventHandler keeps the numbers that were delivered and DequeueLog those that
 * left the queue. The later tests cover removeAll(), which empties the queue and ends delivery,
 * called from another thread and from inside the handler.
 */
#include "src/events/activeeventimplqueue.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "src/events/eventdispatcherimpl.h"
#include "testing/eventqueuefixtures.h"
#include "testing/platformconnectionfakes.h"
#include "testing/threadfixtures.h"

namespace qvlink::activeEventImplQueueTest {
namespace {

using testing_support::numberedEvent;
using testing_support::numberOf;
using testing_support::RecordingEventHandler;

// The numbers of the events a queue's dequeue notification saw.
class DequeueLog {
  public:
    // The returned callback holds a pointer to this log, so the log must outlive the queue that
    // calls it. The test declares the log first for that reason.
    EventImplQueue::DequeueNotification notification()
    {
        return [this](const std::shared_ptr<EventImpl>& event) {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_numbers.push_back(numberOf(event));
        };
    }

    std::vector<int> numbers()
    {
        // Returns a copy made under the lock, since a drain on another thread may still be adding
        // numbers.
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_numbers;
    }

  private:
    std::mutex d_mutex;
    std::vector<int> d_numbers;
};

std::shared_ptr<ActiveEventImplQueue> makeQueue(
    const std::shared_ptr<EventHandlerImpl>& handler,
    const std::shared_ptr<EventDispatcherInt>& dispatcher,
    const EventImplQueue::DequeueNotification& notification =
        [](const std::shared_ptr<EventImpl>&) {})
{
    // The 4 matches the turn length that DrainYieldsAfterFourEventsWhenOtherJobsWait expects, so
    // the two must change together.
    return std::make_shared<ActiveEventImplQueue>(handler, notification, dispatcher, 4, nullptr);
}

// Holds the only thread of a one-thread dispatcher until released, so
// that the test can line jobs up behind it.
class BlockedDispatcher {
  public:
    BlockedDispatcher()
    {
        // Both members are initialized before this body runs, so the job may use d_release at
        // once. It occupies the only thread, and later jobs wait behind it.
        d_dispatcher->dispatch([this] { d_release.wait(); });
    }

    // Lets the thread go even when a failed ASSERT leaves the test before its own release() call.
    ~BlockedDispatcher() { release(); }

    void release() { d_release.set(); }

    // Waits (bounded) until every job dispatched so far has run.
    bool settle()
    {
        // The latch is shared with the job because the wait is bounded: if it gives up first, the
        // job must still find a live latch when it runs.
        auto done = std::make_shared<testing_support::Latch>();
        d_dispatcher->dispatch([done] { done->set(); });
        return done->wait();
    }

    const std::shared_ptr<EventDispatcherImpl>& dispatcher() const { return d_dispatcher; }

  private:
    // One thread is essential: with a second one, jobs would run past the blocked job and the
    // order of the jobs would no longer be fixed.
    std::shared_ptr<EventDispatcherImpl> d_dispatcher =
        std::make_shared<EventDispatcherImpl>(nullptr, 1);
    testing_support::Latch d_release;
};

TEST(ActiveEventImplQueueTest, OneJobPerBurstDeliversInOrderAndSkipsInternalEvents)
{
    auto dispatcher = std::make_shared<testing_support::ManualEventDispatcher>();
    auto handler = std::make_shared<RecordingEventHandler>();
    DequeueLog dequeued;
    auto queue = makeQueue(handler, dispatcher, dequeued.notification());

    // The first push hands the drain job over (its result is the
    // dispatcher's); the others of the burst only count.
    queue->pushBack(numberedEvent(5, 2));
    // This event goes ahead of the one already queued. No job is handed over, so the 2 is the
    // queue's own answer, unlike the 0 that the dispatcher gives for the new job further down.
    EXPECT_EQ(2, queue->pushFront(numberedEvent(1, 1)));
    queue->pushBack(numberedEvent(5, 99, true));
    queue->pushBack(numberedEvent(5, 3));
    EXPECT_EQ(1, dispatcher->numQueued());

    EXPECT_EQ(1, dispatcher->runJobs());
    // Event 99 is internal: the dequeue notification sees it leave the queue, but the handler does
    // not get it.
    EXPECT_EQ((std::vector<int>{1, 2, 3}), handler->numbers());
    EXPECT_EQ((std::vector<int>{1, 2, 99, 3}), dequeued.numbers());

    // The queue is idle again: the next push dispatches a new job.
    EXPECT_EQ(0, queue->pushFront(numberedEvent(1, 4)));
    EXPECT_EQ(1, dispatcher->numQueued());
    dispatcher->runJobs();
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), handler->numbers());
}

TEST(ActiveEventImplQueueTest, DropsCountAsWorkAndTheirDataLossEventIsDelivered)
{
    auto dispatcher = std::make_shared<testing_support::ManualEventDispatcher>();
    auto handler = std::make_shared<RecordingEventHandler>();
    testing_support::CountingDataLossFactory factory;
    auto queue = makeQueue(handler, dispatcher);

    // An event of kind 5 is refused with -1 and causes no job. Of the two accepted drops, only the
    // first dispatches; the second joins the same data loss event, which arrives once and counts 2
    // dropped events.
    EXPECT_EQ(-1, queue->dropEvent(numberedEvent(5, 1), factory));
    EXPECT_EQ(0, dispatcher->numQueued());
    EXPECT_EQ(1, queue->dropEvent(numberedEvent(8, 2), factory));
    EXPECT_EQ(0, queue->dropEvent(numberedEvent(8, 3), factory));
    EXPECT_EQ(1, dispatcher->numQueued());
    dispatcher->runJobs();
    EXPECT_EQ((std::vector<int>{-2}), handler->numbers());
    EXPECT_EQ(2, factory.last()->dropped());
}

TEST(ActiveEventImplQueueTest, RefusedDispatchKeepsEventsUntilDeactivation)
{
    auto dispatcher = std::make_shared<testing_support::ManualEventDispatcher>();
    auto handler = std::make_shared<RecordingEventHandler>();
    auto queue = makeQueue(handler, dispatcher);
    dispatcher->setRefuseJobs(true);
    // The dispatcher turns the job down, but the event stays in the queue.
    queue->pushBack(numberedEvent(5, 1));
    dispatcher->setRefuseJobs(false);

    // The work count stays up, so later pushes hand over nothing.
    EXPECT_EQ(2, queue->pushFront(numberedEvent(5, 2)));
    EXPECT_EQ(0, dispatcher->numQueued());
    EXPECT_EQ(2, queue->length());
    EXPECT_TRUE(queue->isActive());

    // With no job on its way, these events would stay queued; deactivation discards them without
    // delivery.
    queue->removeAll();
    EXPECT_FALSE(queue->isActive());
    EXPECT_EQ(0, queue->length());
    EXPECT_TRUE(handler->numbers().empty());
}

TEST(ActiveEventImplQueueTest, JobOfAReleasedQueueDoesNothing)
{
    auto dispatcher = std::make_shared<testing_support::ManualEventDispatcher>();
    auto handler = std::make_shared<RecordingEventHandler>();
    auto event = numberedEvent(5, 1);
    auto queue = makeQueue(handler, dispatcher);
    queue->pushBack(event);
    queue.reset();
    // A count of 1 means the queue and its reference to the event are gone, so the pending job
    // does not keep the queue alive.
    EXPECT_EQ(1, event.use_count());
    // The job still runs and is counted, but it finds no queue to drain.
    EXPECT_EQ(1, dispatcher->runJobs());
    EXPECT_TRUE(handler->numbers().empty());
}

TEST(ActiveEventImplQueueTest, DrainYieldsAfterFourEventsWhenOtherJobsWait)
{
    // One queue: its drain lets a waiting job run after 4 events.
    {
        BlockedDispatcher blocked;
        auto handler = std::make_shared<RecordingEventHandler>();
        auto queue = makeQueue(handler, blocked.dispatcher());
        for (int i = 0; i < 10; ++i) {
            queue->pushBack(numberedEvent(8, i));
        }
        // This job stands behind the drain job that the first push dispatched. After events 0 to 3
        // the drain goes to the back of the line, so the mark -100 comes before event 4.
        blocked.dispatcher()->dispatch([handler] { handler->mark(-100); });
        blocked.release();
        ASSERT_TRUE(handler->waitForCount(11));
        EXPECT_EQ((std::vector<int>{0, 1, 2, 3, -100, 4, 5, 6, 7, 8, 9}), handler->numbers());
    }

    // Two sessions' queues on one thread take turns of 4 events.
    {
        BlockedDispatcher blocked;
        auto handler = std::make_shared<RecordingEventHandler>();
        auto first = makeQueue(handler, blocked.dispatcher());
        auto second = makeQueue(handler, blocked.dispatcher());
        // The pushes alternate, but each queue has one job and the first queue's job was
        // dispatched earlier. The turns are therefore 0-3, 100-103, 4-7 and 104-107, whatever the
        // order of the pushes.
        for (int i = 0; i < 8; ++i) {
            first->pushBack(numberedEvent(8, i));
            second->pushBack(numberedEvent(8, 100 + i));
        }
        blocked.release();
        ASSERT_TRUE(handler->waitForCount(16));
        std::vector<int> expected;
        for (const auto& [base, from] : {std::pair{0, 0}, {100, 0}, {0, 4}, {100, 4}}) {
            for (int i = from; i < from + 4; ++i) {
                expected.push_back(base + i);
            }
        }
        EXPECT_EQ(expected, handler->numbers());
        EXPECT_FALSE(handler->overlapped());
    }
}

TEST(ActiveEventImplQueueTest, ConcurrentPushersGetOneEventAtATimeInTheirOrder)
{
    constexpr int k_PUSHERS = 4;
    constexpr int k_EACH = 400;
    // Three threads could run jobs side by side, so the overlap check shows that the queue itself
    // keeps its events apart.
    auto dispatcher = std::make_shared<EventDispatcherImpl>(nullptr, 3);
    auto handler = std::make_shared<RecordingEventHandler>();
    testing_support::CountingDataLossFactory factory;
    auto queue = makeQueue(handler, dispatcher);
    {
        std::vector<std::unique_ptr<testing_support::TestThread>> pushers;
        for (int p = 0; p < k_PUSHERS; ++p) {
            pushers.push_back(std::make_unique<testing_support::TestThread>([&, p] {
                for (int i = 0; i < k_EACH; ++i) {
                    // The number holds both the pusher and its index: pusher 2 at index 50 gives 2
                    // * 400 + 50 = 850, and dividing by 400 gives back 2 with remainder 50.
                    const int number = p * k_EACH + i;
                    if (i % 50 == 0) {
                        // Not subscription data: refused, then queued.
                        auto event = numberedEvent(5, number);
                        ASSERT_EQ(-1, queue->dropEvent(event, factory));
                        queue->pushBack(event);
                    }
                    else if (i % 7 == 0) {
                        queue->pushFront(numberedEvent(5, number));
                    }
                    else {
                        queue->pushBack(numberedEvent(8, number));
                    }
                }
            }));
        }
    }
    ASSERT_TRUE(handler->waitForCount(k_PUSHERS * k_EACH));
    EXPECT_FALSE(handler->overlapped());

    // Each pusher's back-pushed events arrive in its order.
    std::vector<int> last(k_PUSHERS, -1);
    for (const int number : handler->numbers()) {
        const int p = number / k_EACH;
        const int i = number % k_EACH;
        // Events pushed to the front may overtake others, so they are skipped. The test mirrors
        // the branches above: index 350 divides by both 50 and 7, but it was pushed to the back
        // and is checked.
        if (i % 50 != 0 && i % 7 == 0) {
            continue;
        }
        // The strict comparison also catches an event delivered twice. Starting from -1 lets index
        // 0 pass.
        EXPECT_LT(last[p], i) << "pusher " << p;
        last[p] = i;
    }
    EXPECT_EQ(k_PUSHERS * k_EACH, static_cast<int>(handler->numbers().size()));
}

TEST(ActiveEventImplQueueTest, DeactivationWaitsForTheEventBeingHandledThenStopsDelivery)
{
    BlockedDispatcher blocked;
    testing_support::Latch inHandler;
    testing_support::Latch letGo;
    // Stops inside the first event, so the test can call removeAll() while a delivery is in
    // progress.
    auto handler = std::make_shared<RecordingEventHandler>([&](const auto&) {
        inHandler.set();
        letGo.wait();
    });
    auto queue = makeQueue(handler, blocked.dispatcher());
    for (int i = 0; i < 5; ++i) {
        queue->pushBack(numberedEvent(8, i));
    }
    blocked.release();
    ASSERT_TRUE(inHandler.wait());

    std::atomic<bool> deactivated{false};
    // removeAll() needs a thread of its own: it waits for the handler, and the handler waits for
    // letGo, which the test thread sets further down.
    testing_support::TestThread stopper([&] {
        queue->removeAll();
        deactivated = true;
    });
    // The queue turns inactive before removeAll() returns. Waiting for that shows that the call
    // has begun, so the check of deactivated means something.
    ASSERT_TRUE(testing_support::eventually([&] { return !queue->isActive(); }));
    EXPECT_FALSE(deactivated.load());  // still handling event 0
    letGo.set();
    stopper.join();
    EXPECT_TRUE(deactivated.load());
    EXPECT_EQ(0, queue->length());

    // Later events stay queued, undelivered.
    queue->pushBack(numberedEvent(8, 5));
    // Gives a wrongly dispatched drain job the time to run before the test concludes that nothing
    // was delivered.
    ASSERT_TRUE(blocked.settle());
    EXPECT_EQ((std::vector<int>{0}), handler->numbers());
    EXPECT_EQ(1, queue->length());
}

TEST(ActiveEventImplQueueTest, HandlerThatDeactivatesItsOwnQueueDoesNotHang)
{
    BlockedDispatcher blocked;
    // Declared before the handler because the handler's lambda refers to it. It is filled in
    // before the first push, so the handler does not meet a null queue.
    std::shared_ptr<ActiveEventImplQueue> queue;
    std::atomic<bool> wasDraining{false};
    auto handler = std::make_shared<RecordingEventHandler>([&](const auto& event) {
        if (numberOf(event) == 1) {
            wasDraining = queue->isDrainingOnThisThread();
            // Called from the drain itself, so waiting for the current event to finish would mean
            // waiting for this very call. Events 2 and 3 are discarded, which leaves 0 and 1 as
            // the delivered ones.
            queue->removeAll();
        }
    });
    queue = makeQueue(handler, blocked.dispatcher());
    EXPECT_FALSE(queue->isDrainingOnThisThread());
    for (int i = 0; i < 4; ++i) {
        queue->pushBack(numberedEvent(8, i));
    }
    blocked.release();
    ASSERT_TRUE(blocked.settle());
    EXPECT_TRUE(wasDraining.load());
    EXPECT_EQ((std::vector<int>{0, 1}), handler->numbers());
    EXPECT_FALSE(queue->isActive());
    EXPECT_EQ(0, queue->length());

    queue->pushBack(numberedEvent(8, 9));
    ASSERT_TRUE(blocked.settle());
    EXPECT_EQ(2u, handler->numbers().size());
    queue.reset();  // destruction after an inner deactivation returns
}

}  // namespace
}  // namespace qvlink::activeEventImplQueueTest
