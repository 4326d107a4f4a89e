#include "src/events/eventimplqueue.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/threads/mutex.h"
#include "foundation/time/systemtime.h"
#include "src/events/functoreventpublisher.h"
#include "src/events/notifyingeventwrapper.h"
#include "src/events/simpleevent.h"
#include "testing/countingallocator.h"
#include "testing/eventqueuefixtures.h"
#include "testing/threadfixtures.h"

namespace qvlink::eventImplQueueTest {
namespace {

using testing_support::numberedEvent;
using testing_support::numberOf;

// A queue whose dequeue notification records the numbers of the events.
class NotedQueue {
  public:
    explicit NotedQueue(foundation::Allocator* allocator = nullptr)
    : d_queue(std::make_shared<EventImplQueue>(
          [this](const std::shared_ptr<EventImpl>& event) { note(event); }, allocator))
    {
    }

    EventImplQueue& operator*() { return *d_queue; }
    EventImplQueue* operator->() { return d_queue.get(); }
    const std::shared_ptr<EventImplQueue>& shared() const { return d_queue; }

    std::vector<int> notified()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_notified;
    }

    // Numbers of every queued event, taken out with `tryPopFront`.
    std::vector<int> popAll()
    {
        std::vector<int> numbers;
        std::shared_ptr<EventImpl> event;
        while (d_queue->tryPopFront(&event) == 0) {
            numbers.push_back(numberOf(event));
        }
        return numbers;
    }

    // Runs `check` for each notification, with the notified event.
    void onNotify(std::function<void(const std::shared_ptr<EventImpl>&)> check)
    {
        d_check = std::move(check);
    }

  private:
    void note(const std::shared_ptr<EventImpl>& event)
    {
        if (d_check) {
            d_check(event);
        }
        std::lock_guard<std::mutex> guard(d_mutex);
        d_notified.push_back(numberOf(event));
    }

    std::mutex d_mutex;
    std::vector<int> d_notified;
    std::function<void(const std::shared_ptr<EventImpl>&)> d_check;
    std::shared_ptr<EventImplQueue> d_queue;
};

TEST(EventImplQueueTest, RingGrowsOnceAtThe513thEventAndKeepsTheOrder)
{
    testing_support::CountingAllocator allocator;
    NotedQueue queue(&allocator);
    const std::size_t madeWithQueue = allocator.allocations();
    std::vector<int> expected;
    for (int i = 0; i < 512; ++i) {
        queue->pushBack(numberedEvent(8, i));
        expected.push_back(i);
    }
    EXPECT_EQ(madeWithQueue, allocator.allocations());
    queue->pushBack(numberedEvent(8, 512));
    expected.push_back(512);
    EXPECT_EQ(madeWithQueue + 1, allocator.allocations());
    {
        foundation::LockGuard guard(queue->mutex());
        EXPECT_EQ(513, queue->length());
        EXPECT_EQ(0, numberOf(queue->front()));
    }
    EXPECT_EQ(expected, queue.popAll());
    EXPECT_EQ(expected, queue.notified());
}

TEST(EventImplQueueTest, EveryTakingOperationNotifiesOutsideTheQueueMutex)
{
    // The notification asks another thread to read the length, which takes
    // the queue's mutex: it only answers when the mutex is free.
    NotedQueue queue;
    queue.onNotify([&](const std::shared_ptr<EventImpl>&) {
        auto length = std::async(std::launch::async, [&] { return queue->length(); });
        ASSERT_EQ(std::future_status::ready, length.wait_for(testing_support::k_PATIENCE));
    });
    for (int i = 1; i <= 3; ++i) {
        queue->pushBack(numberedEvent(5, i));
    }
    std::shared_ptr<EventImpl> event;
    queue->popFront(&event);
    EXPECT_EQ(1, numberOf(event));
    foundation::TimeInterval deadline = foundation::SystemTime::realtimeNow();
    deadline.addInterval(30, 0);
    ASSERT_EQ(0, queue->timedPopFront(&event, deadline));
    EXPECT_EQ(2, numberOf(event));
    ASSERT_EQ(0, queue->tryPopFront(&event));
    EXPECT_EQ(3, numberOf(event));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), queue.notified());

    // Nothing queued: no event, no notification, the output untouched.
    deadline = foundation::SystemTime::realtimeNow();
    deadline.addInterval(0, 20'000'000);
    EXPECT_NE(0, queue->timedPopFront(&event, deadline));
    EXPECT_NE(0, queue->tryPopFront(&event));
    EXPECT_EQ(3, numberOf(event));
    EXPECT_EQ(3u, queue.notified().size());
}

TEST(EventImplQueueTest, DropsFoldIntoOneDataLossEventUntilAnotherEventIsAppended)
{
    testing_support::CountingDataLossFactory factory;
    NotedQueue queue;
    int number = 100;
    auto drop = [&] { return queue->dropEvent(numberedEvent(8, ++number), factory); };

    // Only subscription data is dropped; anything else is left to the caller.
    EXPECT_EQ(-1, queue->dropEvent(numberedEvent(EventImpl::RESPONSE, 1), factory));
    EXPECT_EQ(0, queue->length());
    EXPECT_EQ(0, factory.created());

    // The first drop queues a data-loss event; the next ones fold into it,
    // also across a slow-consumer event put at the front.
    EXPECT_EQ(1, drop());
    const auto first = factory.last();
    EXPECT_EQ(0, drop());
    EXPECT_EQ(0, queue->pushFront(numberedEvent(1, 1)));
    EXPECT_EQ(0, drop());
    EXPECT_EQ(3, first->dropped());

    // An event appended at the back starts a new run behind it.
    queue->pushBack(numberedEvent(8, 2));
    EXPECT_EQ(1, drop());
    const auto second = factory.last();
    EXPECT_NE(first, second);

    // A data-loss event the application has started reading takes no more.
    second->close();
    EXPECT_EQ(1, drop());
    const auto third = factory.last();
    EXPECT_EQ(3, first->dropped());
    EXPECT_EQ(1, second->dropped());
    EXPECT_EQ(1, third->dropped());

    std::vector<std::shared_ptr<EventImpl>> events;
    std::shared_ptr<EventImpl> event;
    while (queue->tryPopFront(&event) == 0) {
        events.push_back(event);
    }
    ASSERT_EQ(5u, events.size());
    EXPECT_EQ(1, numberOf(events[0]));
    EXPECT_EQ(first, events[1]);
    EXPECT_EQ(2, numberOf(events[2]));
    EXPECT_EQ(second, events[3]);
    EXPECT_EQ(third, events[4]);
    EXPECT_EQ((std::vector<int>{1, -2, 2, -2, -2}), queue.notified());

    // An emptied queue forgets its pending data-loss event: the next drop
    // is not counted into one the application will never see.
    third->close();  // the application reads what it took
    EXPECT_EQ(1, drop());
    const auto fourth = factory.last();
    queue->removeAll();
    EXPECT_EQ(1, drop());
    EXPECT_NE(fourth, factory.last());
    EXPECT_EQ(1, fourth->dropped());
    EXPECT_EQ(1, queue->length());
}

TEST(EventImplQueueTest, RemoveAllAndDestructionReleaseEventsWithoutNotification)
{
    auto event = numberedEvent(5, 1);
    {
        NotedQueue queue;
        queue->pushBack(event);
        queue->pushFront(event);
        EXPECT_EQ(3, event.use_count());
        queue->removeAll();
        EXPECT_EQ(1, event.use_count());
        EXPECT_EQ(0, queue->length());
        queue->pushBack(event);
        EXPECT_EQ(2, event.use_count());
        EXPECT_TRUE(queue.notified().empty());
    }
    EXPECT_EQ(1, event.use_count());
}

TEST(FunctorEventPublisherTest, HandsEventAndQueueToItsFunctionAndReturnsItsResult)
{
    NotedQueue queue;
    for (const int result : {0, 1, -1, -2}) {
        std::shared_ptr<EventImpl> seenEvent;
        std::shared_ptr<EventImplQueue> seenQueue;
        FunctorEventPublisher publisher(
            queue.shared(),
            [&](const std::shared_ptr<EventImpl>& e, const std::shared_ptr<EventImplQueue>& q) {
                seenEvent = e;
                seenQueue = q;
                return result;
            });
        const auto event = numberedEvent(8, result);
        EventPublisher& asPublisher = publisher;
        EXPECT_EQ(result, asPublisher.publish(event));
        EXPECT_EQ(event, seenEvent);
        EXPECT_EQ(queue.shared(), seenQueue);
    }
}

TEST(NotifyingEventWrapperTest, ForwardsTheEventAndNotifiesOnceAfterItsCallbacks)
{
    testing_support::CountingAllocator allocator;
    std::vector<std::string> calls;
    auto status = SimpleEventList::create(EventImpl::SESSION_STATUS);
    status->addCallback([&] { calls.push_back("callback 1"); });
    status->addCallback([&] { calls.push_back("callback 2"); });
    {
        auto wrapper =
            NotifyingEventWrapper::create(status, [&] { calls.push_back("notify"); }, &allocator);
        EXPECT_EQ(1u, allocator.allocations());  // wrapper and its count together
        EXPECT_EQ(2, wrapper->eventType());
        EXPECT_FALSE(wrapper->isInternal());
        ASSERT_NE(nullptr, wrapper->createMessageIterator());
        EXPECT_EQ(nullptr, wrapper->createMessageIterator()->next());

        wrapper->runCallbacks();
        EXPECT_EQ((std::vector<std::string>{"callback 1", "callback 2", "notify"}), calls);
        wrapper->runCallbacks();
        EXPECT_EQ(5u, calls.size());
        EXPECT_EQ("callback 2", calls.back());
    }
    EXPECT_EQ(0u, allocator.outstanding());

    // An internal event stays internal when wrapped; no notification set
    // only runs the callbacks.
    auto internal = status->createInternalEvent();
    NotifyingEventWrapper quiet(internal, NotifyingEventWrapper::Notification());
    EXPECT_TRUE(quiet.isInternal());
    calls.clear();
    quiet.runCallbacks();
    EXPECT_EQ((std::vector<std::string>{"callback 1", "callback 2"}), calls);
}

}  // namespace
}  // namespace qvlink::eventImplQueueTest
